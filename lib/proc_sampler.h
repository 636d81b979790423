// Repeated CPU-time samples of one process tree, cheap enough for a job runner that samples
// a tree of a thousand processes. The tree's threads are found once and their /proc schedstat
// files stay open; a sample reads each with pread. Only a thread that has run since the last
// sample can have started a process or a thread, so only those have their children and their
// process's thread count checked (through descriptors too, where the cap leaves room). While
// the namespace's last handed-out process id (/proc/loadavg) stays put, no id can have been
// reused: a sample then reads each process's CPU clock by its id and checks nothing.
// Any change, or a descriptor that reads ESRCH because its thread has gone (so a reused
// process id is never counted), rebuilds the set. Descriptors are capped at a quarter of the
// open-file limit (at most 4096); processes beyond the cap, and systems without schedstat,
// are read through their stat files by path at every sample (their start times checked).
#ifndef NUVIX_PROC_SAMPLER_H
#define NUVIX_PROC_SAMPLER_H

#include <poll.h>

#include <vector>

class PROC_SAMPLER {
public:
    PROC_SAMPLER() {}
    ~PROC_SAMPLER() { reset(); }
    PROC_SAMPLER(const PROC_SAMPLER&) = delete;
    PROC_SAMPLER& operator=(const PROC_SAMPLER&) = delete;

    // CPU seconds of root and its living descendants (user plus system time, as
    // process_tree_cpu_time counts it); 0.0 when root is gone. A new root starts afresh.
    double tree_cpu_time(int root);
    // Closes every descriptor and forgets the tree.
    void reset();

    int descriptors() const { return open_descriptors; }
    int processes() const { return (int)procs.size(); }
    // How often the set was built, the first time included.
    long rebuilds() const { return rebuild_count; }
    // Samples taken while no process or thread had been created since the one before.
    long quiet_samples() const { return quiet_count; }
    // Lowers the descriptor cap (tests of the fallback); never raises it above the default.
    void limit_descriptors(int cap) { descriptor_cap_override = cap; }

private:
    struct THREAD {
        int tid;
        int fd;                          // schedstat; -1 when the process is read by path
        int children_fd;                 // -1: read by path
        unsigned long long runtime_ns;   // at the last sample
        unsigned long long timeslices;
        std::vector<int> children;       // ascending
    };
    struct PROCESS {
        int pid;
        bool by_path;                    // no descriptors: stat and children read by path
        unsigned long long gone_threads_ns;  // CPU of threads that ended before the last build
        unsigned long long stat_ns;      // by_path: CPU at the last sample
        unsigned long long start_ticks;  // when it started: a reused id starts later
        int nthreads;
        int task_dir_fd;                 // its link count is the thread count; -1: by path
        int pid_fd;                      // the process itself (polls readable once ended); -1: none
        std::vector<THREAD> threads;
    };

    bool nothing_created_since_last_sample(bool rebuilding);
    bool sample_known(double& seconds);
    double rebuild();
    int descriptor_cap() const;

    int root_pid = 0;
    std::vector<PROCESS> procs;
    std::vector<struct pollfd> pid_polls;  // of every process's pid_fd, when all have one
    int open_descriptors = 0;
    long rebuild_count = 0;
    int descriptor_cap_override = -1;
    int last_pid_fd = -1;                // /proc/loadavg, not counted in descriptors()
    long last_pid = -1;
    bool last_pid_settled = false;       // unchanged at the last sample too
    long quiet_count = 0;
    bool clocks_work = true;             // other processes' CPU clocks can be read here
};

#endif
