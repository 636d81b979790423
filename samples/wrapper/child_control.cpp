// The keeper registry and the job runner's one-round ending.
#include "child_control.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error_numbers.h"
#include "keeper.h"
#include "signal_safe.h"

namespace {

// Upper bound of the keepers alive at one time (one per daemon, the running task's, and
// those of finished tasks that still hold leftovers).
const int MAX_KEEPERS = 1024;
// Upper bound of the processes one sweep handles.
const int MAX_SWEEP_PIDS = 4096;
// Seconds the final SIGKILL sweep may take. A killed process still needs the CPU to exit, and
// a task at nice 19 on a busy machine may get little of it: the bound is generous, and what
// outlives it is said in the log.
const double SWEEP_SECONDS = 5;

volatile int keepers[MAX_KEEPERS];

int keeper_count() {
    int n = 0;
    for (int i = 0; i < MAX_KEEPERS; i++) {
        if (keepers[i]) n++;
    }
    return n;
}

// Reaps registered keepers that have exited and drops entries that are no child of this
// process (any more).
void forget_gone_keepers() {
    for (int i = 0; i < MAX_KEEPERS; i++) {
        int pid = keepers[i];
        if (!pid) continue;
        int status;
        pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD)) keepers[i] = 0;
    }
}

}  // namespace

void register_keeper(int pid) {
    for (int i = 0; i < MAX_KEEPERS; i++) {
        if (keepers[i] == 0) {
            keepers[i] = pid;
            return;
        }
    }
}

void forget_keeper(int pid) {
    for (int i = 0; i < MAX_KEEPERS; i++) {
        if (keepers[i] == pid) keepers[i] = 0;
    }
}

bool is_keeper(int pid) {
    for (int i = 0; i < MAX_KEEPERS; i++) {
        if (keepers[i] == pid) return true;
    }
    return false;
}

int reap_children(int* reaped, int max_pids) {
    int saved_errno = errno;
    int count = 0;
    while (count < max_pids) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) break;
        forget_keeper(pid);
        reaped[count++] = pid;
    }
    errno = saved_errno;
    return count;
}

int list_descendants(int pid, int* pids, int max_pids) {
    return ss_list_descendants(pid, pids, max_pids);
}

void signal_job_processes(int sig) {
    int pids[MAX_SWEEP_PIDS];
    int count = list_descendants(getpid(), pids, MAX_SWEEP_PIDS);
    for (int i = 0; i < count; i++) {
        if (!is_keeper(pids[i])) kill(pids[i], sig);
    }
}

void signal_keepers_to_end() {
    int saved_errno = errno;
    // Only a child that has not been reaped is signalled: its id cannot have been reused.
    forget_gone_keepers();
    for (int i = 0; i < MAX_KEEPERS; i++) {
        if (keepers[i]) ss_terminate(keepers[i]);
    }
    errno = saved_errno;
}

void end_job_processes(double grace_seconds) {
    int saved_errno = errno;
    int reaped[64];
    signal_keepers_to_end();
    double deadline = ss_monotonic_seconds() + grace_seconds + KEEPER_KILL_WAIT_SECONDS + KEEPER_EXIT_SLACK_SECONDS;
    for (;;) {
        forget_gone_keepers();
        while (reap_children(reaped, 64) == 64) {
        }
        if (keeper_count() == 0 || ss_monotonic_seconds() >= deadline) break;
        ss_sleep_ms(10);
    }
    // What is left: a keeper that did not end in time, or processes adopted from a keeper
    // that died. Ids are read with their start times, so no reused id is signalled.
    int pids[MAX_SWEEP_PIDS];
    deadline = ss_monotonic_seconds() + SWEEP_SECONDS;
    for (;;) {
        int count = list_descendants(getpid(), pids, MAX_SWEEP_PIDS);
        if (count > 0 && ss_monotonic_seconds() >= deadline) {
            char number[24];
            ss_write_parts(2, "job runner: ", ss_format_long(count, number),
                           " processes of the job are still ending (killed) at its exit\n");
            break;
        }
        for (int i = 0; i < count; i++) {
            int ppid;
            char state;
            unsigned long long start_time;
            if (ss_read_stat(pids[i], ppid, state, start_time)) {
                ss_signal_if_same(pids[i], start_time, SIGKILL);
            }
        }
        while (reap_children(reaped, 64) == 64) {
        }
        if (count == 0) break;
        ss_sleep_ms(10);
    }
    errno = saved_errno;
}
