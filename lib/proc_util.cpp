// Process table snapshots from /proc and the tree operations built on them.

#include "proc_util.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "error_numbers.h"
#include "signal_safe.h"
#include "tree_end.h"
#include "str_util.h"

const char* client_process_names[4] = {"", "", "", ""};

static long iBrandID = -1;
static std::once_flag brand_once;

// A Linux "pri" (39 minus the stat priority field, 19 at nice 0) below this
// value counts as low-priority work: nice 7 or more.
static const int LOW_PRIORITY_PRI = 13;

// How long kill_descendants(pid) lets a task's tree handle SIGTERM before SIGKILL, and then
// waits for it to vanish.
static const double TERM_GRACE_SECONDS = 10;
static const double KILL_WAIT_SECONDS = 5;

void PROCINFO::clear() {
    process_id = 0;
    parent_id = 0;
    virtual_size = 0;
    resident_size = 0;
    page_ins = 0;
    user_cpu = 0;
    kernel_cpu = 0;
    is_platform_process = false;
    low_priority = false;
    name[0] = 0;
    counted = false;
    child_ids.clear();
}

typedef SS_STAT STAT_FIELDS;

// A process that exits mid-scan simply drops out of the snapshot.
static bool read_stat(int pid, STAT_FIELDS& f) {
    return ss_read_stat_fields(pid, f);
}

static double clock_ticks_per_second() {
    static long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? (double)ticks : 100.0;
}

static void read_brand_id() {
    iBrandID = 0;
    FILE* f = fopen(NUVIX_BRANDING_FILE, "r");
    if (!f) return;
    long id;
    if (fscanf(f, "BrandId=%ld\n", &id) == 1) iBrandID = id;
    fclose(f);
}

static bool is_platform_name(const char* name) {
    if (strcasestr(name, "nuvix")) return true;
    if (iBrandID >= 1 && iBrandID <= 3) {
        const char* client = client_process_names[iBrandID];
        if (client && *client && strcasestr(name, client)) return true;
    }
    return false;
}

static bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; s++) {
        if (!isdigit((unsigned char)*s)) return false;
    }
    return true;
}

// The kernel keeps at most this many characters of a command name.
static const size_t KERNEL_COMM_MAX = 15;

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// How a candidate for the full name compares with a stat name of full length.
enum NAME_MATCH { NAME_OTHER, NAME_SAME, NAME_LONGER };

static NAME_MATCH match_name(const char* candidate, const char* comm) {
    if (strncmp(candidate, comm, KERNEL_COMM_MAX)) return NAME_OTHER;
    return strlen(candidate) > KERNEL_COMM_MAX ? NAME_LONGER : NAME_SAME;
}

// Base name of the executable, without the mark of a deleted file; empty
// when the link cannot be read (another user's process).
static __attribute__((noinline)) void read_exe_name(int pid, char* out, size_t size) {
    char path[64], target[1024];
    out[0] = 0;
    snprintf(path, sizeof(path), "/proc/%d/exe", pid);
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n <= 0 || (size_t)n >= sizeof(target) - 1) return;
    target[n] = 0;
    static const char deleted[] = " (deleted)";
    size_t dl = sizeof(deleted) - 1;
    if ((size_t)n > dl && !strcmp(target + n - dl, deleted)) target[n - dl] = 0;
    nuvix_strlcpy(out, base_name(target), size);
}

// The stat name is cut at 15 characters. When it is that long, the whole
// name is the program file's: the first argument, or the executable itself,
// when its base name begins with the stat name. A script's name, which is
// what the kernel takes for a script, comes after its interpreter's path among
// the arguments. `name` is left alone when nothing longer fits.
static __attribute__((noinline)) void complete_name(int pid, char* name, size_t size) {
    if (strlen(name) != KERNEL_COMM_MAX) return;
    char path[64], args[1024];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    int n = ss_read_small_file(path, args, sizeof(args));
    const char* argv[3] = {nullptr, nullptr, nullptr};
    for (int i = 0, at = 0; n > 0 && i < 3 && at < n; i++) {
        int len = (int)strlen(args + at);
        // An argument that runs into the end of a full buffer may be cut.
        if (at + len >= n && n >= (int)sizeof(args) - 1) break;
        argv[i] = args + at;
        at += len + 1;
    }
    NAME_MATCH m = argv[0] ? match_name(base_name(argv[0]), name) : NAME_OTHER;
    if (m == NAME_SAME) return;
    if (m == NAME_LONGER) {
        nuvix_strlcpy(name, base_name(argv[0]), size);
        return;
    }
    char exe[256];
    read_exe_name(pid, exe, sizeof(exe));
    m = exe[0] ? match_name(exe, name) : NAME_OTHER;
    if (m == NAME_SAME) return;
    if (m == NAME_LONGER) {
        nuvix_strlcpy(name, exe, size);
        return;
    }
    // Only an interpreter, readable and of another name, points to a script.
    if (!exe[0]) return;
    for (int i = 1; i < 3 && argv[i]; i++) {
        m = match_name(base_name(argv[i]), name);
        if (m == NAME_SAME) return;  // the script's own name, whole
        if (m == NAME_LONGER) {
            nuvix_strlcpy(name, base_name(argv[i]), size);
            return;
        }
    }
}

static void fill_procinfo(int pid, const STAT_FIELDS& st, int self, PROCINFO& p) {
    static const double page_size = (double)sysconf(_SC_PAGESIZE);
    p.clear();
    p.process_id = pid;
    p.parent_id = st.ppid;
    p.resident_size = (double)st.rss * page_size;
    p.virtual_size = (double)st.vsize;
    p.page_ins = st.majflt;
    p.user_cpu = (double)(st.utime + st.stime) / clock_ticks_per_second();
    p.kernel_cpu = 0;
    safe_strcpy(p.name, st.comm);
    complete_name(pid, p.name, sizeof(p.name));
    p.is_platform_process = pid == self || is_platform_name(p.name);
    p.low_priority = 39 - st.priority < LOW_PRIORITY_PRI;
}

int procinfo_setup(PROC_MAP& table) {
    std::call_once(brand_once, read_brand_id);
    table.clear();
    DIR* dir = opendir("/proc");
    if (!dir) return ERR_FOPEN_FAILED;
    int self = getpid();
    STAT_FIELDS st;
    struct dirent* de;
    while ((de = readdir(dir)) != nullptr) {
        if (!all_digits(de->d_name)) continue;
        int pid = atoi(de->d_name);
        if (!read_stat(pid, st)) continue;
        PROCINFO& p = table[pid];
        fill_procinfo(pid, st, self, p);
    }
    closedir(dir);
    if (table.empty()) return ERR_FGETS_FAILED;
    find_children(table);
    return 0;
}

void find_children(PROC_MAP& table) {
    for (auto& entry : table) {
        auto parent = table.find(entry.second.parent_id);
        if (parent != table.end() && parent->first != entry.first) {
            parent->second.child_ids.push_back(entry.first);
        }
    }
}

// Walked with a stack of its own rather than by recursion: a deep chain of
// processes must not overflow the runtime's small timer-thread stack.
struct WALK_FRAME {
    PROCINFO* proc;
    size_t next_child;  // index in proc->child_ids
};

void add_child_totals(PROCINFO& totals, PROC_MAP& table, PROC_MAP::iterator parent) {
    std::vector<WALK_FRAME> stack = {{&parent->second, 0}};
    while (!stack.empty()) {
        WALK_FRAME& top = stack.back();
        if (top.next_child >= top.proc->child_ids.size()) {
            stack.pop_back();
            continue;
        }
        auto it = table.find(top.proc->child_ids[top.next_child++]);
        if (it == table.end()) continue;
        PROCINFO& child = it->second;
        if (child.counted) {
            stack.pop_back(); // stop walking this parent's children
            continue;
        }
        totals.kernel_cpu += child.kernel_cpu;
        totals.user_cpu += child.user_cpu;
        child.counted = true;
        if (child.virtual_size > totals.virtual_size) totals.virtual_size = child.virtual_size;
        if (child.resident_size > totals.resident_size) totals.resident_size = child.resident_size;
        child.is_platform_process = true;
        stack.push_back({&child, 0});
    }
}

static bool list_holds(const std::vector<int>* pids, int pid) {
    if (!pids) return false;
    for (int p : *pids) {
        if (p == pid) return true;
    }
    return false;
}

void procinfo_app(PROCINFO& totals, const std::vector<int>* pids, PROC_MAP& table,
                  const char* app_name) {
    for (auto it = table.begin(); it != table.end(); ++it) {
        PROCINFO& p = it->second;
        if (p.process_id == totals.process_id || list_holds(pids, p.process_id)) {
            totals.kernel_cpu += p.kernel_cpu;
            totals.user_cpu += p.user_cpu;
            totals.virtual_size += p.virtual_size;
            totals.resident_size += p.resident_size;
            p.is_platform_process = true;
            p.counted = true;
            add_child_totals(totals, table, it);
        }
        if (app_name && !strcmp(app_name, p.name)) p.is_platform_process = true;
    }
}

void procinfo_non_nuvix(PROCINFO& totals, PROC_MAP& table) {
    totals.clear();
    for (auto& entry : table) {
        const PROCINFO& p = entry.second;
        if (p.is_platform_process || p.low_priority) continue;
        if (strstr(p.name, "VBoxSVC") || strstr(p.name, "VBoxXPCOMIPCD")) continue;
        totals.kernel_cpu += p.kernel_cpu;
        totals.user_cpu += p.user_cpu;
        totals.virtual_size += p.virtual_size;
        totals.resident_size += p.resident_size;
    }
}

// Depth-first pre-order: a child, then all of its descendants, then the next
// child. Iterative for the same reason as add_child_totals.
static void visit_descendants(PROC_MAP& table, int pid, std::vector<int>& pids) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.counted) return;
    it->second.counted = true;
    std::vector<WALK_FRAME> stack = {{&it->second, 0}};
    while (!stack.empty()) {
        WALK_FRAME& top = stack.back();
        if (top.next_child >= top.proc->child_ids.size()) {
            stack.pop_back();
            continue;
        }
        int child_id = top.proc->child_ids[top.next_child++];
        pids.push_back(child_id);
        auto child = table.find(child_id);
        if (child == table.end() || child->second.counted) continue;
        child->second.counted = true;
        stack.push_back({&child->second, 0});
    }
}

void append_pid_list(const char* text, std::vector<int>& pids) {
    for (const char* p = text; *p;) {
        char* end;
        long pid = strtol(p, &end, 10);
        if (end == p) break;
        pids.push_back((int)pid);
        p = end;
    }
}

// Appends the process IDs listed in a "children" file of /proc.
static bool read_children_file(const char* path, std::vector<int>& kids) {
    char buf[8192];
    int n = ss_read_small_file(path, buf, sizeof(buf));
    if (n < 0) return false;
    append_pid_list(buf, kids);
    return true;
}

// Children of every thread of `pid`, ascending; none when it has gone.
static void read_children(int pid, long num_threads, std::vector<int>& kids) {
    kids.clear();
    char path[96];
    if (num_threads <= 1) {
        snprintf(path, sizeof(path), "/proc/%d/task/%d/children", pid, pid);
        read_children_file(path, kids);
    } else {
        snprintf(path, sizeof(path), "/proc/%d/task", pid);
        DIR* dir = opendir(path);
        if (!dir) return; // gone meanwhile
        struct dirent* de;
        while ((de = readdir(dir)) != nullptr) {
            if (!all_digits(de->d_name)) continue;
            snprintf(path, sizeof(path), "/proc/%d/task/%d/children", pid, atoi(de->d_name));
            read_children_file(path, kids);
        }
        closedir(dir);
    }
    std::sort(kids.begin(), kids.end());
    kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
}

// The kernel's children lists exist on most but not all configurations.
static bool children_files_exist() {
    static const bool exist = [] {
        char path[96];
        snprintf(path, sizeof(path), "/proc/%d/task/%d/children", (int)getpid(), (int)getpid());
        return access(path, R_OK) == 0;
    }();
    return exist;
}

// A snapshot of `root` and its descendants only, found through the kernel's
// children lists: its cost follows the size of the tree, not of the whole
// process table. Those lists can skip a child while a sibling is being
// reaped, so whatever sends signals uses the full snapshot instead.
static int subtree_setup(int root, PROC_MAP& table) {
    if (!children_files_exist()) return procinfo_setup(table);
    std::call_once(brand_once, read_brand_id);
    table.clear();
    int self = getpid();
    std::vector<int> pending = {root};
    std::vector<int> kids;
    STAT_FIELDS st;
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        if (table.count(pid) || !read_stat(pid, st)) continue;
        fill_procinfo(pid, st, self, table[pid]);
        read_children(pid, st.num_threads, kids);
        pending.insert(pending.end(), kids.begin(), kids.end());
    }
    if (table.empty()) return ERR_FGETS_FAILED;
    find_children(table);
    return 0;
}

double process_tree_cpu_time(int pid) {
    PROC_MAP table;
    if (subtree_setup(pid, table)) return 0.0;
    PROCINFO totals;
    totals.process_id = pid;
    procinfo_app(totals, nullptr, table, nullptr);
    return totals.user_cpu + totals.kernel_cpu;
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP table;
    if (subtree_setup(pid, table)) return;
    visit_descendants(table, pid, pids);
}

bool any_process_exists(const std::vector<int>& pids) {
    for (int pid : pids) {
        int status;
        if (waitpid(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

void kill_all(const std::vector<int>& pids) {
    for (int pid : pids) ss_terminate(pid);
}

// Most descendants one listing of kill_descendants(0) reaches; the list lives on the caller's
// stack (the runtime's timer thread has 32 KB).
static const int MAX_SIGNALLED_DESCENDANTS = 1024;
// Room of one listing, and of the tracked processes, when a task's tree is ended.
static const int TASK_TREE_LISTING = 8192;

// The task, our child, is reaped as soon as it has ended.
static void reap_task(void* task) {
    int status;
    waitpid(*(int*)task, &status, WNOHANG);
}

// With pid 0 this runs in the runtime's signal handler: async-signal-safe (the one ending on
// a stack buffer, no allocation).
void kill_descendants(int pid) {
    if (pid == 0) {
        int listed[MAX_SIGNALLED_DESCENDANTS];
        ss_end_tree(ss_tree_ending(getpid(), true, 0, false, 0, {listed, MAX_SIGNALLED_DESCENDANTS, nullptr, 0}));
        return;
    }
    std::vector<int> listed(TASK_TREE_LISTING);
    std::vector<SS_TRACKED> tracked(TASK_TREE_LISTING);
    SS_TREE_ENDING plan = ss_tree_ending(getpid(), true, TERM_GRACE_SECONDS, true, KILL_WAIT_SECONDS,
                                         {listed.data(), TASK_TREE_LISTING, tracked.data(), TASK_TREE_LISTING});
    plan.reap = reap_task;
    plan.context = &pid;
    ss_end_tree(plan);
}

// Async-signal-safe, like kill_descendants(0): the runtime calls it beside a
// worker that may be held inside the allocator.
void suspend_or_resume_descendants(bool resume) {
    int pids[MAX_SIGNALLED_DESCENDANTS];
    int count = ss_list_descendants(getpid(), pids, MAX_SIGNALLED_DESCENDANTS);
    ss_signal_all(pids, count, resume ? SIGCONT : SIGSTOP);
}

int become_subreaper() {
#ifdef PR_SET_CHILD_SUBREAPER
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) return 0;
#endif
    return ERR_INVALID_PARAMETER;
}

int suspend_or_resume_process(int pid, bool resume) {
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}

int process_priority_value(int priority_class) {
    switch (priority_class) {
    case 1: return 19;
    case 2: return 10;
    case 3: return 0;
    case 4: return -10;
    case 5: return -16;
    }
    return 0;
}

int nuvix_calling_thread_cpu_time(double& cpu) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru)) return ERR_GETRUSAGE_FAILED;
    cpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6
        + (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    return 0;
}

double linux_cpu_time(int pid) {
    STAT_FIELDS st;
    if (!read_stat(pid, st)) return 0;
    return (double)(st.utime + st.stime) / clock_ticks_per_second();
}

int run_program(const char* dir, const char* file, int argc, char* const argv[],
                double wait, int& pid) {
    (void)argc; // argv is null-terminated
    int child = fork();
    if (child < 0) return ERR_FORK_FAILED;
    if (child == 0) {
        // Never run the program somewhere other than where it was asked to run.
        if (dir && *dir && chdir(dir)) {
            int e = errno;
            perror("chdir");
            _exit(e);
        }
        execv(file, argv);
        int e = errno;
        perror("execv");
        _exit(e);
    }
    if (wait) {
        // An early exit is seen as soon as it happens; a healthy child costs 3 s.
        double end = dtime() + 3;
        while (dtime() < end) {
            int status;
            if (waitpid(child, &status, WNOHANG) == child) return -1;
            nuvix_sleep(0.05);
        }
    }
    pid = child;
    return 0;
}

int kill_program(int pid) {
    if (kill(pid, SIGKILL)) return ERR_KILL_FAILED;
    return 0;
}

int get_exit_status(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

bool process_exists(int pid) {
    if (kill(pid, 0) == 0) return true;
    return errno != ESRCH;
}
