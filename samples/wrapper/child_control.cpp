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
#include "signal_safe.h"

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

int list_descendants(int pid, int* pids, int max_pids) {
    return ss_list_descendants(pid, pids, max_pids);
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
        if (count == 0 || ss_monotonic_seconds() >= deadline) return count;
        ss_sleep_ms(10);
    }
}

void end_all_descendants(double grace_seconds) {
    int saved_errno = errno;
    int pids[MAX_SWEEP_PIDS];
    int count = list_descendants(getpid(), pids, MAX_SWEEP_PIDS);
    ss_signal_all(pids, count, SIGTERM);
    ss_signal_all(pids, count, SIGCONT);
    count = wait_descendants_gone(ss_monotonic_seconds() + grace_seconds, pids);
    // What ignored SIGTERM gets SIGKILL; a killed process can leave children a new pass finds.
    double deadline = ss_monotonic_seconds() + grace_seconds;
    while (count > 0) {
        ss_signal_all(pids, count, SIGKILL);
        if (ss_monotonic_seconds() >= deadline) break;
        ss_sleep_ms(10);
        reap_all_exited();
        count = list_descendants(getpid(), pids, MAX_SWEEP_PIDS);
    }
    reap_all_exited();
    errno = saved_errno;
}
