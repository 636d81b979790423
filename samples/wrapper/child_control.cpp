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
#include "tree_end.h"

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

namespace {

// Keepers are asked to end their trees; a keeper's child that has not reached its exec yet
// (it still carries the keeper's name) runs our own code, holds nothing to save, and blocks
// its keeper until it execs or ends (a stdin FIFO nobody opens): it is ended at once. The
// rest belongs to the keepers, or is left to the sweep.
SS_TREE_ROLE keeper_role(int pid, const SS_STAT& st, void*) {
    if (is_keeper(pid)) return SS_TREE_TERMINATE;
    if (st.ppid != getpid() && strcmp(st.comm, KEEPER_PROCESS_NAME) == 0) return SS_TREE_KILL_AT_ONCE;
    return SS_TREE_LEAVE;
}

void reap_for_ending(void*) {
    int reaped[64];
    forget_gone_keepers();
    while (reap_children(reaped, 64) == 64) {
    }
}

// Room for one ending; an ending that starts while another runs (a signal handler, the
// runtime's timer thread) takes a smaller one from its stack, which still ends the tree
// whole, a listing at a time.
int ending_listed[MAX_SWEEP_PIDS];
SS_TRACKED ending_tracked[MAX_KEEPERS];
volatile sig_atomic_t ending_area_taken = 0;

int end_below_this_process(double grace_seconds, const SS_TREE_ROOM& room) {
    // A keeper's own budget and the time to report and exit on top of it; then what is left
    // (a keeper that did not end in time, processes adopted from a keeper that died) is killed.
    SS_TREE_ENDING plan = ss_tree_ending(getpid(), true,
                                         grace_seconds + KEEPER_KILL_WAIT_SECONDS + KEEPER_EXIT_SLACK_SECONDS,
                                         true, SWEEP_SECONDS, room);
    // Keepers and their children only: below them, each keeper ends its own tree.
    plan.terminate_depth = 2;
    plan.role = keeper_role;
    plan.reap = reap_for_ending;
    return ss_end_tree(plan);
}

}  // namespace

void end_job_processes(double grace_seconds) {
    int saved_errno = errno;
    int left;
    if (__sync_lock_test_and_set(&ending_area_taken, 1) == 0) {
        left = end_below_this_process(grace_seconds, {ending_listed, MAX_SWEEP_PIDS, ending_tracked, MAX_KEEPERS});
        __sync_lock_release(&ending_area_taken);
    } else {
        int listed[512];
        SS_TRACKED tracked[32];
        left = end_below_this_process(grace_seconds, {listed, 512, tracked, 32});
    }
    if (left > 0) {
        char number[24];
        ss_write_parts(2, "job runner: ", ss_format_long(left, number),
                       " processes of the job are still ending (killed) at its exit\n");
    }
    errno = saved_errno;
}
