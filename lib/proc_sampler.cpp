// Process-tree CPU samples through descriptors kept open between samples.

#include "proc_sampler.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "proc_util.h"
#include "signal_safe.h"

namespace {

const int MAX_DESCRIPTORS = 4096;

unsigned long long ticks_to_ns(unsigned long long ticks) {
    static const long hz = sysconf(_SC_CLK_TCK);
    return ticks * (1000000000ULL / (unsigned long long)(hz > 0 ? hz : 100));
}

// User plus system CPU of the whole process (ended threads included), its thread count and
// its start time (which tells a reused process id apart).
bool read_stat_cpu(int pid, unsigned long long& ns, int& nthreads, unsigned long long& start) {
    char path[64], buf[1024];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (ss_read_small_file(path, buf, sizeof(buf)) <= 0) return false;
    // The command name may hold blanks and parentheses: it ends at the last ')'.
    const char* p = strrchr(buf, ')');
    if (!p) return false;
    p++;
    // Field 3 (state) is next; fields 14, 15 are utime and stime, 20 the thread count, 22 the
    // start time.
    unsigned long long utime = 0, stime = 0;
    long threads = 0;
    for (int field = 3; field <= 22; field++) {
        while (*p == ' ') p++;
        if (!*p) return false;
        const char* text = p;
        while (*p && *p != ' ') p++;
        if (field == 14) utime = strtoull(text, nullptr, 10);
        if (field == 15) stime = strtoull(text, nullptr, 10);
        if (field == 20) threads = strtol(text, nullptr, 10);
        if (field == 22) start = strtoull(text, nullptr, 10);
    }
    ns = ticks_to_ns(utime + stime);
    nthreads = (int)threads;
    return true;
}

// "runtime run-delay timeslices" of one thread, through its open descriptor.
bool pread_schedstat(int fd, unsigned long long& runtime, unsigned long long& timeslices) {
    char buf[128];
    ssize_t n;
    do {
        n = pread(fd, buf, sizeof(buf) - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;  // ESRCH: the thread has ended
    buf[n] = 0;
    unsigned long long delay;
    return sscanf(buf, "%llu %llu %llu", &runtime, &delay, &timeslices) == 3;
}

// Children of one thread, ascending, through its open children file when there is one;
// empty when the thread has gone.
void read_children(int pid, int tid, int fd, std::vector<int>& kids) {
    kids.clear();
    char buf[8192];
    if (fd >= 0) {
        ssize_t n;
        do {
            n = pread(fd, buf, sizeof(buf) - 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return;
        buf[n] = 0;
    } else {
        char path[96];
        snprintf(path, sizeof(path), "/proc/%d/task/%d/children", pid, tid);
        if (ss_read_small_file(path, buf, sizeof(buf)) <= 0) return;
    }
    append_pid_list(buf, kids);
    std::sort(kids.begin(), kids.end());
}

void list_threads(int pid, int nthreads, std::vector<int>& tids) {
    tids.clear();
    if (nthreads <= 1) {
        tids.push_back(pid);
        return;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (!dir) return;
    while (struct dirent* de = readdir(dir)) {
        if (isdigit((unsigned char)de->d_name[0])) tids.push_back(atoi(de->d_name));
    }
    closedir(dir);
    std::sort(tids.begin(), tids.end());
}

// The kernel counts a process's threads in the link count of its task directory.
int thread_count(int pid, int task_dir_fd) {
    struct stat sb;
    if (task_dir_fd >= 0) {
        if (fstat(task_dir_fd, &sb) != 0) return -1;
    } else {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/task", pid);
        if (stat(path, &sb) != 0) return -1;
    }
    return (int)sb.st_nlink - 2;
}

// The last field of /proc/loadavg is the process id handed out last in the reader's process-id
// namespace; every new process or thread, in this namespace or one nested in it, moves it.
// -1 when it cannot be read.
long read_last_pid(int fd) {
    if (fd < 0) return -1;
    char buf[128];
    ssize_t n;
    do {
        n = pread(fd, buf, sizeof(buf) - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    buf[n] = 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) buf[--n] = 0;
    const char* last = strrchr(buf, ' ');
    if (!last || !isdigit((unsigned char)last[1])) return -1;
    return strtol(last + 1, nullptr, 10);
}

// CPU time of a whole process, ended threads included, from its CPU clock (the kernel's
// clock id of a process's scheduler clock, read by process id). False when it has gone.
bool process_clock_ns(int pid, unsigned long long& ns) {
    clockid_t clock = (clockid_t)((~(unsigned)pid << 3) | 2);
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return false;
    ns = (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
    return true;
}

// A descriptor of the process itself: it polls readable once the process has ended, whatever
// then holds its id. -1 where the kernel has none.
int open_pid_fd(int pid) {
#ifdef SYS_pidfd_open
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

bool any_ended(std::vector<struct pollfd>& fds) {
    if (fds.empty()) return false;
    int n;
    do {
        n = poll(fds.data(), fds.size(), 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;
}

// Kernels built without scheduler statistics print zeros there.
bool schedstat_works() {
    static const bool works = [] {
        int fd = open("/proc/self/schedstat", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        unsigned long long runtime = 0, slices = 0;
        bool ok = pread_schedstat(fd, runtime, slices) && runtime > 0;
        close(fd);
        return ok;
    }();
    return works;
}

void close_fd(int& fd, int& count) {
    if (fd < 0) return;
    close(fd);
    fd = -1;
    count--;
}

}  // namespace

int PROC_SAMPLER::descriptor_cap() const {
    struct rlimit rl;
    long cap = MAX_DESCRIPTORS;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        cap = std::min(cap, (long)(rl.rlim_cur / 4));
    }
    if (descriptor_cap_override >= 0) cap = std::min(cap, (long)descriptor_cap_override);
    return (int)cap;
}

void PROC_SAMPLER::reset() {
    for (PROCESS& p : procs) {
        for (THREAD& t : p.threads) {
            close_fd(t.fd, open_descriptors);
            close_fd(t.children_fd, open_descriptors);
        }
        close_fd(p.task_dir_fd, open_descriptors);
        close_fd(p.pid_fd, open_descriptors);
    }
    procs.clear();
    pid_polls.clear();
    open_descriptors = 0;
    root_pid = 0;
    if (last_pid_fd >= 0) close(last_pid_fd);
    last_pid_fd = -1;
    last_pid = -1;
    last_pid_settled = false;
}

// The id counter, read before the tree is. Unchanged since the previous sample means that no
// process or thread has been created since then, so the tree can only have lost members.
// A fork that had taken its id just before a sample may join its parent's children only
// after that sample has read them; so a rebuild, and the first sample that finds the counter
// unchanged, still check in full.
bool PROC_SAMPLER::nothing_created_since_last_sample(bool rebuilding) {
    if (last_pid_fd < 0) last_pid_fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    long now = read_last_pid(last_pid_fd);
    bool unchanged = !rebuilding && now >= 0 && now == last_pid;
    bool quiet = unchanged && last_pid_settled;
    last_pid_settled = unchanged;
    last_pid = now;
    return quiet;
}

double PROC_SAMPLER::tree_cpu_time(int root) {
    if (root <= 0) return 0.0;
    if (root != root_pid) {
        reset();
        root_pid = root;
    } else {
        double seconds;
        if (!procs.empty() && sample_known(seconds)) return seconds;
    }
    return rebuild();
}

// Reads the known set; false when the tree has changed since it was built.
bool PROC_SAMPLER::sample_known(double& seconds) {
    // With nothing created the children and thread counts cannot have grown: no check. The run
    // counts the checks compare with stay as they were, so a later check still sees every run.
    bool quiet = nothing_created_since_last_sample(false);
    unsigned long long total = 0;
    if (quiet) quiet_count++;
    if (quiet && clocks_work && pid_polls.size() == procs.size()) {
        // Each process's clock is read by its id, one call for all its threads. A process
        // still there after the reads was the one read; one that has ended (its id perhaps
        // handed out again, should the counter have come round to where it was) rebuilds.
        bool read_all = true;
        for (const PROCESS& p : procs) {
            unsigned long long ns;
            if (!process_clock_ns(p.pid, ns)) {
                read_all = false;
                break;
            }
            total += ns;
        }
        if (any_ended(pid_polls)) return false;
        if (read_all) {
            seconds = (double)total / 1e9;
            return true;
        }
        // Every process is there, yet a clock did not read: this system refuses them.
        clocks_work = false;
        total = 0;
    }
    std::vector<int> scratch;
    for (PROCESS& p : procs) {
        if (p.by_path) {
            unsigned long long ns, start;
            int nthreads;
            if (!read_stat_cpu(p.pid, ns, nthreads, start) || nthreads != p.nthreads ||
                start != p.start_ticks) {
                return false;
            }
            for (const THREAD& t : p.threads) {
                read_children(p.pid, t.tid, -1, scratch);
                if (scratch != t.children) return false;
            }
            p.stat_ns = ns;
            total += ns;
            continue;
        }
        bool any_ran = false;
        unsigned long long sum = p.gone_threads_ns;
        for (THREAD& t : p.threads) {
            unsigned long long runtime, slices;
            if (!pread_schedstat(t.fd, runtime, slices)) return false;
            if (runtime != t.runtime_ns || slices != t.timeslices) {
                // It ran, so it may have forked or started a thread.
                read_children(p.pid, t.tid, t.children_fd, scratch);
                if (scratch != t.children) return false;
                any_ran = true;
                t.runtime_ns = runtime;
                t.timeslices = slices;
            }
            sum += runtime;
        }
        if (any_ran && thread_count(p.pid, p.task_dir_fd) != p.nthreads) return false;
        total += sum;
    }
    seconds = (double)total / 1e9;
    return true;
}

double PROC_SAMPLER::rebuild() {
    rebuild_count++;
    nothing_created_since_last_sample(true);  // the counter as the set is read
    // Schedstat descriptors of threads still present are kept; one that no longer reads has
    // lost its thread, whatever process now holds the id.
    std::unordered_map<int, int> old_fds;
    for (PROCESS& p : procs) {
        for (THREAD& t : p.threads) {
            if (t.fd >= 0) old_fds[t.tid] = t.fd;
            if (t.children_fd >= 0) close(t.children_fd);
        }
        if (p.task_dir_fd >= 0) close(p.task_dir_fd);
        if (p.pid_fd >= 0) close(p.pid_fd);
    }
    procs.clear();
    pid_polls.clear();
    open_descriptors = 0;  // the old schedstat ones are counted through old_fds
    int cap = descriptor_cap();
    bool use_schedstat = schedstat_works();
    auto room = [&]() { return open_descriptors + (int)old_fds.size() < cap; };
    auto open_at = [&](const char* path, int flags) -> int {
        if (!room()) return -1;
        int fd = open(path, flags | O_CLOEXEC);
        if (fd >= 0) open_descriptors++;
        return fd;
    };
    auto take_schedstat = [&](int pid, int tid) -> int {
        auto old = old_fds.find(tid);
        if (old != old_fds.end()) {
            int fd = old->second;
            old_fds.erase(old);
            unsigned long long r, s;
            if (pread_schedstat(fd, r, s)) {
                open_descriptors++;
                return fd;
            }
            close(fd);
        }
        char path[96];
        snprintf(path, sizeof(path), "/proc/%d/task/%d/schedstat", pid, tid);
        return open_at(path, O_RDONLY);
    };

    unsigned long long total = 0;
    std::vector<int> pending = {root_pid};
    std::vector<int> tids;
    std::unordered_set<int> seen;
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        if (!seen.insert(pid).second) continue;
        PROCESS p;
        p.pid = pid;
        p.gone_threads_ns = 0;
        p.task_dir_fd = -1;
        p.pid_fd = -1;
        if (!read_stat_cpu(pid, p.stat_ns, p.nthreads, p.start_ticks)) continue;
        list_threads(pid, p.nthreads, tids);
        if (tids.empty()) continue;
        p.nthreads = (int)tids.size();
        p.by_path = !use_schedstat;
        char path[96];
        if (!p.by_path) {
            snprintf(path, sizeof(path), "/proc/%d/task", pid);
            p.task_dir_fd = open_at(path, O_RDONLY | O_DIRECTORY);
        }
        unsigned long long live = 0;
        for (int tid : tids) {
            THREAD t;
            t.tid = tid;
            t.fd = p.by_path ? -1 : take_schedstat(pid, tid);
            t.children_fd = -1;
            t.runtime_ns = 0;
            t.timeslices = 0;
            if (t.fd < 0) p.by_path = true;
            // The run count is taken before the children: a fork after this read shows as a
            // run at the next sample.
            if (t.fd >= 0 && !pread_schedstat(t.fd, t.runtime_ns, t.timeslices)) {
                t.runtime_ns = 0;  // ended just now: its time is in stat_ns
            }
            live += t.runtime_ns;
            if (!p.by_path) {
                snprintf(path, sizeof(path), "/proc/%d/task/%d/children", pid, tid);
                t.children_fd = open_at(path, O_RDONLY);
            }
            read_children(pid, tid, t.children_fd, t.children);
            pending.insert(pending.end(), t.children.rbegin(), t.children.rend());
            p.threads.push_back(std::move(t));
        }
        // A thread started while the threads were being read was not seen; read the
        // process by path then, so that the next sample notices the new count.
        if (!p.by_path && thread_count(pid, p.task_dir_fd) != p.nthreads) p.by_path = true;
        if (p.by_path) {
            // Nothing of this process is held: give its descriptors back to the cap.
            for (THREAD& t : p.threads) {
                close_fd(t.fd, open_descriptors);
                close_fd(t.children_fd, open_descriptors);
            }
            close_fd(p.task_dir_fd, open_descriptors);
            total += p.stat_ns;
        } else {
            // stat counts the process's ended threads too, in clock ticks; the live ones are
            // counted exactly from schedstat.
            p.gone_threads_ns = p.stat_ns > live ? p.stat_ns - live : 0;
            total += p.gone_threads_ns + live;
        }
        // Quiet samples need one of every process; a process that has ended already (a
        // zombie) gets none, so that they are not rebuilt for it again and again.
        if (room() && (p.pid_fd = open_pid_fd(pid)) >= 0) {
            open_descriptors++;
            std::vector<struct pollfd> one = {{p.pid_fd, POLLIN, 0}};
            if (any_ended(one)) {
                close_fd(p.pid_fd, open_descriptors);
            } else {
                pid_polls.push_back(one[0]);
            }
        }
        procs.push_back(std::move(p));
    }
    for (auto& old : old_fds) close(old.second);
    return (double)total / 1e9;
}
