// Subreaper set-up, reaping of adopted processes and the final sweep of descendants.
#include "child_control.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "error_numbers.h"

// Upper bound of the processes one sweep handles; a job with more is broken anyway.
static const int MAX_SWEEP_PIDS = 4096;

int become_subreaper() {
#ifdef PR_SET_CHILD_SUBREAPER
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) return 0;
#endif
    return ERR_INVALID_PARAMETER;
}

int reap_adopted_children(int keep_pid, int* reaped, int max_pids) {
    int count = 0;
    while (count < max_pids) {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        // WNOWAIT peeks, so the task's own status is never consumed here.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
        if (info.si_pid == 0 || info.si_pid == keep_pid) break;
        int status;
        if (waitpid(info.si_pid, &status, WNOHANG) <= 0) break;
        reaped[count++] = info.si_pid;
    }
    return count;
}

static bool parse_uint(const char*& p, int& value) {
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (v > 0x7fffffff) return false;
        p++;
    }
    value = (int)v;
    return true;
}

// Parent and state of a process from /proc/<pid>/stat, with raw system calls only.
static bool read_parent(int pid, int& ppid, char& state) {
    char path[64] = "/proc/";
    char digits[16];
    int n = 0;
    for (int v = pid; v > 0 && n < 15; v /= 10) digits[n++] = (char)('0' + v % 10);
    int len = 6;
    while (n > 0) path[len++] = digits[--n];
    memcpy(path + len, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t got = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (got <= 0) return false;
    buf[got] = 0;
    // The command name may hold blanks and parentheses: the fields follow the last ')'.
    char* close_paren = strrchr(buf, ')');
    if (!close_paren || close_paren[1] != ' ' || !close_paren[2] || close_paren[3] != ' ') return false;
    state = close_paren[2];
    const char* p = close_paren + 4;
    return parse_uint(p, ppid);
}

static bool contains(const int* pids, int count, int pid) {
    for (int i = 0; i < count; i++) {
        if (pids[i] == pid) return true;
    }
    return false;
}

// One pass over /proc: adds every living process whose parent is root or already listed.
static bool scan_once(int root, int* pids, int& count, int max_pids) {
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool added = false;
    alignas(8) char buf[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, dir, buf, sizeof(buf));
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            struct dirent64* entry = (struct dirent64*)(buf + off);
            off += entry->d_reclen;
            const char* name = entry->d_name;
            int pid;
            if (!parse_uint(name, pid) || *name) continue;
            int ppid;
            char state;
            if (!read_parent(pid, ppid, state) || state == 'Z' || state == 'X') continue;
            if (ppid != root && !contains(pids, count, ppid)) continue;
            if (contains(pids, count, pid) || count >= max_pids) continue;
            pids[count++] = pid;
            added = true;
        }
    }
    close(dir);
    return added;
}

int list_descendants(int pid, int* pids, int max_pids) {
    int count = 0;
    // A pass can meet a child before its parent; repeat until nothing new turns up.
    while (scan_once(pid, pids, count, max_pids)) {
    }
    return count;
}

static double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void reap_all_exited() {
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// Waits until this process has no living descendant or the deadline passes.
static int wait_descendants_gone(double deadline, int* pids) {
    for (;;) {
        reap_all_exited();
        int count = list_descendants(getpid(), pids, MAX_SWEEP_PIDS);
        if (count == 0 || monotonic_seconds() >= deadline) return count;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void end_all_descendants(double grace_seconds) {
    int saved_errno = errno;
    int pids[MAX_SWEEP_PIDS];
    int count = list_descendants(getpid(), pids, MAX_SWEEP_PIDS);
    for (int i = 0; i < count; i++) {
        kill(pids[i], SIGTERM);
        kill(pids[i], SIGCONT);
    }
    count = wait_descendants_gone(monotonic_seconds() + grace_seconds, pids);
    // What ignored SIGTERM gets SIGKILL; a killed process can leave children a new pass finds.
    double deadline = monotonic_seconds() + grace_seconds;
    while (count > 0) {
        for (int i = 0; i < count; i++) kill(pids[i], SIGKILL);
        if (monotonic_seconds() >= deadline) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        reap_all_exited();
        count = list_descendants(getpid(), pids, MAX_SWEEP_PIDS);
    }
    reap_all_exited();
    errno = saved_errno;
}
