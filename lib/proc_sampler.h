// Repeated CPU-time samples of one process tree, cheap enough for a job runner that samples a
// tree of a thousand processes. A sample checks only what can have changed since the one
// before: a new member can only hold a process id handed out since then, and the namespace's
// id counter (/proc/loadavg) says which ids those are; each member's CPU is read from its
// process CPU clock. Where the id ring could have come round (the fork count of /proc/stat
// says how far it can have moved) the tree is walked again in full through /proc.
// Besides the living members' time it counts the time of ended descendants, through the
// child times of the members that reaped them; or, when given a control group that holds the
// whole tree, that group's CPU total. Holds three /proc files open, and the stat files of up
// to 256 members that have had children.
#ifndef NUVIX_PROC_SAMPLER_H
#define NUVIX_PROC_SAMPLER_H

#include <stddef.h>

#include <unordered_map>
#include <vector>

struct JOB_CGROUP;

class PROC_SAMPLER {
public:
    PROC_SAMPLER() {}
    ~PROC_SAMPLER() { reset(); }
    PROC_SAMPLER(const PROC_SAMPLER&) = delete;
    PROC_SAMPLER& operator=(const PROC_SAMPLER&) = delete;

    // CPU seconds of root and its living descendants (user plus system time, as
    // process_tree_cpu_time counts it); 0.0 when root is gone. A new root starts afresh.
    double tree_cpu_time(int root);
    // CPU seconds of root and every descendant it has had since the first sample of this
    // root, living or ended (an ended one counts once its parent has reaped it, through the
    // parent's child times; one reaped by a process outside the tree is lost). Never falls
    // for one root; stays at its last value once root has gone.
    double total_cpu_time(int root);
    // From now on total_cpu_time reads the group's CPU total (every process ever in it),
    // and the tree only where the group cannot be read. The group must outlive its use;
    // nullptr goes back to the tree.
    void count_by_group(const JOB_CGROUP* group) { cgroup = group; }
    // Closes the /proc files and forgets the tree.
    void reset();

    int processes() const { return (int)members.size(); }
    // Full walks of the tree, the first one included.
    long rebuilds() const { return rebuild_count; }
    // Of those, the walks the rest of the machine made necessary: it created so many processes
    // since the last sample that the id counter could have come round, or it holds so many
    // tasks that the ids to look at outnumber what a walk reads.
    long busy_rebuilds() const { return busy_rebuild_count; }
    // Samples that found the id counter where it was (nothing created since the one before).
    long quiet_samples() const { return quiet_count; }
    // Samples that looked only at the ids handed out since the one before.
    long window_samples() const { return window_count; }
    // Reads of members' stat files after they were first found (their child times).
    long child_time_reads() const { return child_time_read_count; }
    // New ids looked at, and the stat files read of those that were processes.
    long ids_looked_at() const { return id_count; }
    long new_process_reads() const { return new_process_count; }
    // Every sample walks the whole tree (the fallback), as when the ids could have wrapped.
    void always_walk(bool on) { walk_always = on; }

private:
    struct MEMBER {
        int pid;
        int ppid;
        int session;
        unsigned long long start_ticks;  // tells a reused id apart
        unsigned long long clock_ns;     // its own CPU, ended threads included
        unsigned long long children_ns;  // of its reaped children (cutime + cstime)
        unsigned long long clock_at_read;  // clock_ns when children_ns was read
        bool parent;                     // has had children: it may reap again
        bool reread;                     // children_ns is due now (a child was reaped)
        int stat_fd = -1;                // its stat file, kept open while it has children
    };
    struct COUNTERS {
        long last_pid = -1;       // the namespace's last handed-out id
        long threads = -1;        // the system's tasks
        long long forks = -1;     // since boot, all namespaces
        long pid_max = -1;
    };

    bool read_counters(COUNTERS& now);
    bool ids_could_have_wrapped(const COUNTERS& now) const;
    void sample(int root);
    void rebuild(const COUNTERS& now);
    bool sample_window(const COUNTERS& now);
    bool session_may_hold_members(int id, int sid, const std::vector<int>& before) const;
    void look_at_id(int id, bool first_look, bool known_may_be_reused, const std::vector<int>& before,
                    bool& ended_hint);
    bool add_member(int pid, int ppid, int session, unsigned long long start, unsigned long long children);
    void remove_member(int pid);
    void drop_subtree_of(int pid);
    void reread_child_times(bool ended_hint);
    bool read_child_times(MEMBER& m);
    void total_up();
    void forget_members();

    int root_pid = 0;
    std::vector<MEMBER> members;
    std::unordered_map<int, int> index_of;  // pid to its place in members
    std::unordered_map<int, int> sessions;  // the members' sessions, with their counts
    std::vector<int> second_look;           // ids that read as gone at their first look
    size_t wrap_start = (size_t)-1;         // where second_look starts again from id 1
    std::vector<int> removed;               // scratch of one sample
    COUNTERS last;
    long window_floor = 0;    // ids above it and up to last.last_pid have been looked at;
                              // below last.last_pid, a known member is known for sure
    size_t rotation = 0;      // where the childless members' rereads go on
    unsigned long long living_ns = 0;
    unsigned long long total_ns = 0;  // the highest living-and-ended total so far
    const JOB_CGROUP* cgroup = nullptr;
    double group_seconds = 0;
    int loadavg_fd = -1, stat_fd = -1, pid_max_fd = -1;
    int stat_fds = 0;  // members' stat files open
    long rebuild_count = 0, busy_rebuild_count = 0, quiet_count = 0, window_count = 0, child_time_read_count = 0;
    long id_count = 0, new_process_count = 0;
    bool walk_always = false;
    bool clocks_work = true;  // other processes' CPU clocks can be read here
};

#endif
