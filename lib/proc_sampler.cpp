// Process-tree CPU samples that look only at the process ids handed out since the last one.

#include "proc_sampler.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "job_cgroup.h"
#include "proc_util.h"
#include "signal_safe.h"

namespace {

// The lowest id the kernel hands out again once its counter has come round.
const long RESERVED_IDS = 300;
// Childless members whose child times are reread per sample while something may have ended:
// a tree with up to this many is exact at every sample; in a bigger one, a member first seen
// to reap is counted within members / CHILDLESS_REREADS samples.
const int CHILDLESS_REREADS = 8;
// Stat files kept open, of members that have had children.
const int MAX_STAT_FDS = 256;
// window_floor when the next sample must walk the tree.
const long NO_WINDOW = -(1L << 40);

unsigned long long ticks_to_ns(unsigned long long ticks) {
    static const long hz = sysconf(_SC_CLK_TCK);
    return ticks * (1000000000ULL / (unsigned long long)(hz > 0 ? hz : 100));
}

struct STAT {
    int ppid;
    int session;
    int threads;
    unsigned long long own_ns;       // utime + stime
    unsigned long long children_ns;  // cutime + cstime
    unsigned long long start_ticks;
};

void from_stat_fields(const SS_STAT& f, STAT& st) {
    st.ppid = f.ppid;
    st.session = f.session;
    st.own_ns = ticks_to_ns(f.utime + f.stime);
    st.children_ns = ticks_to_ns(f.cutime + f.cstime);
    st.threads = (int)f.num_threads;
    st.start_ticks = f.start_time;
}

bool read_stat(int pid, STAT& st) {
    SS_STAT f;
    if (!ss_read_stat_fields(pid, f)) return false;
    from_stat_fields(f, st);
    return true;
}

// Through a descriptor of the file kept open: it stays bound to its process, so once that
// has gone it reads nothing, whatever process holds the id then.
bool read_stat_fd(int fd, STAT& st) {
    SS_STAT f;
    if (!ss_read_stat_fields_fd(fd, f)) return false;
    from_stat_fields(f, st);
    return true;
}

// The kernel's CPU clock of a process (every thread, ended ones included) or of one thread,
// read by id; false when no such process or thread lives (a zombie still reads).
bool cpu_clock_ns(int id, bool thread, unsigned long long& ns) {
    clockid_t clock = (clockid_t)((~(unsigned)id << 3) | (thread ? 6 : 2));
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return false;
    ns = (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
    return true;
}

ssize_t pread_text(int fd, char* buf, size_t size) {
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = pread(fd, buf, size - 1, 0);
    } while (n < 0 && errno == EINTR);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

// "0.00 0.01 0.05 2/270 9032": the system's tasks after the '/', and the id handed out last
// in the reader's process-id namespace (which every process or thread created in it, or in
// a namespace nested in it, moves).
bool read_loadavg(int fd, long& threads, long& last_pid) {
    char buf[128];
    if (pread_text(fd, buf, sizeof(buf)) <= 0) return false;
    const char* slash = strchr(buf, '/');
    const char* last = strrchr(buf, ' ');
    if (!slash || !last || !isdigit((unsigned char)last[1])) return false;
    threads = strtol(slash + 1, nullptr, 10);
    last_pid = strtol(last + 1, nullptr, 10);
    return true;
}

// The "processes" line of /proc/stat: processes and threads created since boot. The file
// can be long (an interrupt count per line), so it is read in pieces.
bool read_fork_count(int fd, long long& forks) {
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    static const char KEY[] = "\nprocesses ";
    char buf[8192];
    size_t kept = 0;
    for (;;) {
        ssize_t n;
        do {
            n = read(fd, buf + kept, sizeof(buf) - 1 - kept);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        size_t len = kept + (size_t)n;
        buf[len] = 0;
        const char* at = strstr(buf, KEY);
        if (at) {
            // The number must be whole: keep reading when the line runs past the piece.
            const char* digits = at + sizeof(KEY) - 1;
            if (strchr(digits, '\n')) {
                forks = strtoll(digits, nullptr, 10);
                return true;
            }
            kept = len - (size_t)(at - buf);
            memmove(buf, at, kept);
        } else {
            kept = std::min(len, sizeof(KEY) - 1);
            memmove(buf, buf + len - kept, kept);
        }
        if (kept >= sizeof(buf) - 1) return false;
    }
}

int open_read_only(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

// Living threads of a process, the leader's id first.
void list_threads(int pid, int nthreads, std::vector<int>& tids) {
    tids.assign(1, pid);
    if (nthreads <= 1) return;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (!dir) return;
    while (struct dirent* de = readdir(dir)) {
        if (isdigit((unsigned char)de->d_name[0]) && atoi(de->d_name) != pid) tids.push_back(atoi(de->d_name));
    }
    closedir(dir);
}

void read_children(int pid, int tid, std::vector<int>& kids) {
    char path[96], buf[8192];
    snprintf(path, sizeof(path), "/proc/%d/task/%d/children", pid, tid);
    if (ss_read_small_file(path, buf, sizeof(buf)) > 0) append_pid_list(buf, kids);
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

void PROC_SAMPLER::forget_members() {
    for (MEMBER& m : members) {
        if (m.stat_fd >= 0) close(m.stat_fd);
    }
    stat_fds = 0;
    members.clear();
}

void PROC_SAMPLER::reset() {
    forget_members();
    index_of.clear();
    sessions.clear();
    second_look.clear();
    root_pid = 0;
    last = COUNTERS();
    window_floor = NO_WINDOW;
    rotation = 0;
    living_ns = total_ns = 0;
    group_seconds = 0;
    close_fd(loadavg_fd);
    close_fd(stat_fd);
    close_fd(pid_max_fd);
}

bool PROC_SAMPLER::read_counters(COUNTERS& now) {
    if (loadavg_fd < 0) loadavg_fd = open_read_only("/proc/loadavg");
    if (stat_fd < 0) stat_fd = open_read_only("/proc/stat");
    if (pid_max_fd < 0) pid_max_fd = open_read_only("/proc/sys/kernel/pid_max");
    // The fork count first: a process created between the two reads is counted in the next
    // sample's difference, and the slack in ids_could_have_wrapped covers forks in flight.
    if (!read_fork_count(stat_fd, now.forks)) return false;
    if (!read_loadavg(loadavg_fd, now.threads, now.last_pid)) return false;
    char buf[32];
    if (pread_text(pid_max_fd, buf, sizeof(buf)) <= 0) return false;
    now.pid_max = strtol(buf, nullptr, 10);
    return now.pid_max > RESERVED_IDS;
}

// To come round past where it was, the counter must pass every id from RESERVED_IDS to
// pid_max. Each created process or thread moves it to the next free id, skipping ids in use,
// which lived already at the last sample (at most that many tasks); the fork count bounds
// the creations (with as much again for forks in flight). Short of that, the counter may
// have come round once, from the top of the ring to its bottom, and the ids between are new.
bool PROC_SAMPLER::ids_could_have_wrapped(const COUNTERS& now) const {
    if (last.last_pid < 0) return true;
    long long created = now.forks - last.forks;
    long long tasks = std::max(now.threads, last.threads);
    return created < 0 || created + 2 * tasks + RESERVED_IDS >= now.pid_max;
}

double PROC_SAMPLER::tree_cpu_time(int root) {
    if (root <= 0) return 0.0;
    sample(root);
    return (double)living_ns / 1e9;
}

double PROC_SAMPLER::total_cpu_time(int root) {
    if (root <= 0) return 0.0;
    if (root != root_pid) {
        reset();
        root_pid = root;
    }
    double group;
    if (cgroup && job_cgroup_cpu_seconds(*cgroup, group) == 0) {
        group_seconds = std::max(group_seconds, group);
        return group_seconds;
    }
    sample(root);
    return std::max((double)total_ns / 1e9, group_seconds);
}

void PROC_SAMPLER::sample(int root) {
    if (root != root_pid) {
        reset();
        root_pid = root;
    }
    COUNTERS now;
    bool counted = read_counters(now);
    if (!counted) now = COUNTERS();
    bool window_allowed = counted && clocks_work && !walk_always && !members.empty() &&
                          window_floor != NO_WINDOW;
    bool wrap = window_allowed && ids_could_have_wrapped(now);
    if (!window_allowed || wrap || !sample_window(now)) {
        if (wrap) busy_rebuild_count++;
        rebuild(now);
    }
    last = now;
    total_up();
}

void PROC_SAMPLER::total_up() {
    unsigned long long living = 0, all = 0;
    for (const MEMBER& m : members) {
        living += m.clock_ns;
        all += m.clock_ns + m.children_ns;
    }
    living_ns = living;
    total_ns = std::max(total_ns, all);
}

bool PROC_SAMPLER::add_member(int pid, int ppid, int session, unsigned long long start,
                              unsigned long long children) {
    unsigned long long ns = 0;
    if (!cpu_clock_ns(pid, false, ns)) return false;
    MEMBER m;
    m.pid = pid;
    m.ppid = ppid;
    m.session = session;
    m.start_ticks = start;
    m.clock_ns = ns;
    m.children_ns = children;
    m.clock_at_read = ns;
    m.parent = pid == root_pid || children > 0;
    m.reread = false;
    m.stat_fd = -1;
    index_of[pid] = (int)members.size();
    members.push_back(m);
    sessions[session]++;
    auto parent = index_of.find(ppid);
    if (parent != index_of.end()) members[parent->second].parent = true;
    return true;
}

void PROC_SAMPLER::remove_member(int pid) {
    auto it = index_of.find(pid);
    if (it == index_of.end()) return;
    int at = it->second;
    index_of.erase(it);
    auto session = sessions.find(members[at].session);
    if (session != sessions.end() && --session->second == 0) sessions.erase(session);
    if (members[at].stat_fd >= 0) {
        close(members[at].stat_fd);
        stat_fds--;
    }
    auto parent = index_of.find(members[at].ppid);
    // Its time has gone into its parent's child times, if the parent has reaped it.
    if (parent != index_of.end()) members[parent->second].reread = true;
    if (at != (int)members.size() - 1) {
        members[at] = members.back();
        index_of[members[at].pid] = at;
    }
    members.pop_back();
}

// The full check: the tree walked from its root through the children files.
void PROC_SAMPLER::rebuild(const COUNTERS& now) {
    rebuild_count++;
    // Child times already counted stay counted in total_ns, which never falls.
    forget_members();
    index_of.clear();
    sessions.clear();
    second_look.clear();
    std::vector<int> pending = {root_pid}, tids, kids;
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        STAT st;
        if (index_of.count(pid) || !read_stat(pid, st)) continue;
        if (clocks_work && !add_member(pid, st.ppid, st.session, st.start_ticks, st.children_ns)) {
            // Gone between the reads, or this system keeps other processes' clocks to itself.
            STAT again;
            if (!read_stat(pid, again) || again.start_ticks != st.start_ticks) continue;
            clocks_work = false;
        }
        if (!clocks_work) {
            MEMBER m = {pid, st.ppid, st.session, st.start_ticks, st.own_ns, st.children_ns, st.own_ns,
                        pid == root_pid || st.children_ns > 0, false};
            index_of[pid] = (int)members.size();
            members.push_back(m);
            sessions[st.session]++;
        }
        list_threads(pid, st.threads, tids);
        kids.clear();
        for (int tid : tids) read_children(pid, tid, kids);
        if (!kids.empty()) members[index_of[pid]].parent = true;
        pending.insert(pending.end(), kids.begin(), kids.end());
    }
    // A fork that took its id before the counter was read may join its parent's children
    // only after the walk read them: the next sample looks again at the ids handed out
    // last, as many as could be in flight (and in use between them); below the ring's first
    // id they continue from its top.
    window_floor = now.last_pid < 0 ? NO_WINDOW : now.last_pid - 2 * now.threads;
}

// Whether a process or thread of session `sid` can belong to the tree. A process inherits its
// session and can only leave it for one of its own (its id): so a descendant's session is a
// member's, or a member's id, or the id of a process made since the last sample (ended by
// now, perhaps), or its own.
bool PROC_SAMPLER::session_may_hold_members(int id, int sid, const std::vector<int>& before) const {
    // second_look grows in the order of the window: ascending, but for a counter that came
    // round, where a second ascending run starts at wrap_start.
    auto run_end = second_look.begin() + (long)std::min(wrap_start, second_look.size());
    return sid == id || sessions.count(sid) || index_of.count(sid) ||
           std::binary_search(before.begin(), before.end(), sid) ||
           std::binary_search(second_look.begin(), run_end, sid) ||
           std::binary_search(run_end, second_look.end(), sid);
}

// One id handed out since the last sample (or one that read as gone at its first look,
// seen again in case its fork was still in flight then). `before`: the ids of the last
// window that read as gone, ascending.
void PROC_SAMPLER::look_at_id(int id, bool first_look, bool known_may_be_reused,
                              const std::vector<int>& before, bool& ended_hint) {
    id_count++;
    auto known = index_of.find(id);
    if (known != index_of.end()) {
        if (!known_may_be_reused) return;
        STAT st;
        if (read_stat(id, st) && st.start_ticks == members[known->second].start_ticks) return;
        remove_member(id);  // it ended and its id went to a new process
        ended_hint = true;
    }
    // The session first: it costs far less than a stat file and rules out most processes
    // of other programs.
    errno = 0;
    int sid = (int)getsid(id);
    if (sid < 0 && errno == ESRCH) {
        // Gone (or its fork still in flight): what reads as gone the second time has ended,
        // and was counted as a possible ending at its first look.
        if (!first_look) return;
        ended_hint = true;
        second_look.push_back(id);
        return;
    }
    if (sid >= 0 && !session_may_hold_members(id, sid, before)) return;
    unsigned long long ns;
    if (!cpu_clock_ns(id, false, ns)) return;  // a thread: its process's clock counts it
    new_process_count++;
    STAT st;
    if (!read_stat(id, st)) {
        ended_hint = ended_hint || first_look;
    } else if (index_of.count(st.ppid)) {
        add_member(id, st.ppid, st.session, st.start_ticks, st.children_ns);
    }
}

// False when the tree must be walked in full after all.
bool PROC_SAMPLER::sample_window(const COUNTERS& now) {
    window_count++;
    if (now.last_pid == last.last_pid) quiet_count++;
    bool ended_hint = false;
    // Older ids first, so that a parent is always seen before its children.
    std::vector<int> again;
    again.swap(second_look);
    // The ids to look at, in the order they were handed out: those above the floor (below
    // the ring's first id, a floor continues from its top) up to the counter, which may have
    // come round once. Ids up to last.last_pid were looked at before; a known member among
    // the others may have ended and left its id to a new process.
    struct RANGE {
        long from, to;
        bool new_ids;
    } ranges[4];
    int nranges = 0;
    long floor = window_floor;
    if (floor < 0) {
        ranges[nranges++] = {floor + now.pid_max + 1, now.pid_max - 1, false};
        floor = 0;
    }
    if (now.last_pid >= last.last_pid) {
        ranges[nranges++] = {floor + 1, last.last_pid, false};
        ranges[nranges++] = {last.last_pid + 1, now.last_pid, true};
    } else {
        ranges[nranges++] = {floor + 1, last.last_pid, false};
        ranges[nranges++] = {last.last_pid + 1, now.pid_max - 1, true};
        ranges[nranges++] = {1, now.last_pid, true};
    }
    // Far more ids than members: the walk costs less.
    long ids = 0;
    for (int i = 0; i < nranges; i++) ids += std::max(0L, ranges[i].to - ranges[i].from + 1);
    if (ids > 64 * (long)members.size() + 4096) {
        busy_rebuild_count++;
        return false;
    }
    std::sort(again.begin(), again.end());
    for (int id : again) look_at_id(id, false, false, again, ended_hint);
    wrap_start = (size_t)-1;
    for (int i = 0; i < nranges; i++) {
        if (ranges[i].from == 1) wrap_start = second_look.size();
        for (long id = ranges[i].from; id <= ranges[i].to; id++) {
            look_at_id((int)id, true, ranges[i].new_ids, again, ended_hint);
        }
    }
    window_floor = now.last_pid;

    removed.clear();
    for (MEMBER& m : members) {
        unsigned long long ns;
        if (cpu_clock_ns(m.pid, false, ns)) {
            m.clock_ns = std::max(m.clock_ns, ns);
        } else {
            removed.push_back(m.pid);  // reaped
        }
    }
    // A member with an id above the counter could have been reaped and its id handed out
    // again while the clocks were read: those read once more by stat.
    long threads, after;
    if (!read_loadavg(loadavg_fd, threads, after) || after < now.last_pid) return false;
    for (const MEMBER& m : members) {
        if (m.pid <= now.last_pid || m.pid > after) continue;
        STAT st;
        if (!read_stat(m.pid, st) || st.start_ticks != m.start_ticks) removed.push_back(m.pid);
    }
    if (!removed.empty()) ended_hint = true;
    for (int pid : removed) remove_member(pid);
    // Members whose parent has gone were handed to a subreaper or to init: they stay only if
    // their new parent is in the tree.
    bool dropped = !removed.empty();
    while (dropped) {
        dropped = false;
        for (size_t i = 0; i < members.size(); i++) {
            MEMBER& m = members[i];
            if (m.pid == root_pid || index_of.count(m.ppid)) continue;
            STAT st;
            if (read_stat(m.pid, st) && st.start_ticks == m.start_ticks && index_of.count(st.ppid)) {
                m.ppid = st.ppid;
                members[index_of[st.ppid]].parent = true;
                continue;
            }
            remove_member(m.pid);
            dropped = true;
            break;
        }
    }
    if (!index_of.count(root_pid)) return true;  // the root is gone: nothing left
    reread_child_times(ended_hint);
    return true;
}

bool PROC_SAMPLER::read_child_times(MEMBER& m) {
    child_time_read_count++;
    STAT st;
    // Members that reap are read at most samples: a kept descriptor spares the path's lookup.
    if (m.stat_fd < 0 && m.parent && stat_fds < MAX_STAT_FDS) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/stat", m.pid);
        m.stat_fd = open_read_only(path);
        if (m.stat_fd >= 0) stat_fds++;
    }
    bool read = m.stat_fd >= 0 ? read_stat_fd(m.stat_fd, st) : read_stat(m.pid, st);
    if (!read || st.start_ticks != m.start_ticks) return false;
    if (st.children_ns > m.children_ns) {
        m.children_ns = st.children_ns;
        m.parent = true;
    }
    m.clock_at_read = m.clock_ns;
    m.reread = false;
    return true;
}

// A member's child times grow only when it reaps a child, and it must run to do so. One that
// a known member ended under is reread at once; when something unknown may have ended (an id
// of the window that reads as gone), every member that has had children and has run since its
// last reread is reread, and the childless ones that ran in turns, a few per sample, so that
// one which starts and reaps children between samples is counted within a few samples.
void PROC_SAMPLER::reread_child_times(bool ended_hint) {
    for (MEMBER& m : members) {
        bool ran = m.clock_ns != m.clock_at_read;
        if (m.reread || (ended_hint && m.parent && ran)) read_child_times(m);
    }
    if (!ended_hint || members.empty()) return;
    int budget = CHILDLESS_REREADS;
    for (size_t seen = 0; seen < members.size() && budget > 0; seen++) {
        MEMBER& m = members[rotation++ % members.size()];
        if (m.parent || m.clock_ns == m.clock_at_read) continue;
        read_child_times(m);
        budget--;
    }
}
