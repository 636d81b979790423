// The client's process-control requests: the timer thread takes them from
// control_in and either records them in the status record (the job runner's
// way) or, with direct_control, suspends and ends the process itself.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "crash_report.h"
#include "diagnostics.h"
#include "proc_util.h"
#include "runtime_internal.h"
#include "signal_safe.h"

using namespace nuvix_rt;

namespace {

// The abort's crash report, printed by the timer thread. A held worker may be
// stopped inside a library call that owns its locks (stderr's among them), so
// it is let go first; the report then waits a bounded time for standard error.
void print_abort_report() {
    if (nuvix_status.suspended || worker_held) {
        hold_released = true;
        wake_held_worker();
        double end = ss_monotonic_seconds() + 2;
        while (worker_held && ss_monotonic_seconds() < end) ss_sleep_ms(10);
    }
    // Tried often: a program that logs heavily leaves the lock free only in
    // short gaps between its lines.
    double end = ss_monotonic_seconds() + 3;
    do {
        if (ftrylockfile(stderr) == 0) {
            PrintBacktrace();
            funlockfile(stderr);
            return;
        }
        struct timespec pause = {0, 200 * 1000};
        nanosleep(&pause, nullptr);
    } while (ss_monotonic_seconds() < end);
    log_line_safe(" crash report left out: standard error stayed busy\n");
}

}  // namespace

void nuvix_rt::handle_process_control_msg() {
    char msg[MSG_BUF_SIZE];
    if (!app_client_shm->block->control_in.get_msg(msg)) return;
    bool hold_due = false;
    bool resumed = false;
    pthread_mutex_lock(&mutex);
    if (strstr(msg, "<suspend/>")) {
        nuvix_info("Received suspend message");
        if (!options.direct_control) {
            nuvix_status.suspended = 1;
        } else if (in_critical_section) {
            suspend_request = true;
        } else {
            hold_released = false;
            nuvix_status.suspended = 1;
            suspend_request = false;
            if (options.control_descendants) suspend_or_resume_descendants(false);
            hold_due = true;
        }
    }
    if (strstr(msg, "<resume/>")) {
        nuvix_info("Received resume message");
        if (options.direct_control) {
            if (nuvix_status.suspended) {
                if (options.control_descendants) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        nuvix_status.suspended = 0;
        hold_due = false;
        resumed = true;
    }
    // The depth is read after the flag is stored, and the section's end reads
    // the flag after it stores the depth: one of the two sees the other.
    if (nuvix_status.quit_requested || strstr(msg, "<quit/>")) {
        nuvix_info("Received quit message");
        nuvix_status.quit_requested = 1;
        if (!in_critical_section && options.direct_control) {
            pthread_mutex_unlock(&mutex);
            exit_from_timer_thread(0);
            return;
        }
    }
    if (nuvix_status.abort_requested || strstr(msg, "<abort/>")) {
        nuvix_info("Received abort message");
        nuvix_status.abort_requested = 1;
        if (!in_critical_section && options.direct_control) {
            diagnostics_set_aborted_via_gui();
            print_abort_report();
            pthread_mutex_unlock(&mutex);
            exit_from_timer_thread(EXIT_ABORTED_BY_CLIENT);
            return;
        }
    }
    if (strstr(msg, "<reread_app_info/>")) nuvix_status.reread_app_info = 1;
    if (strstr(msg, "<network_available/>")) have_network = false;
    pthread_mutex_unlock(&mutex);
    if (resumed) wake_held_worker();
    if (hold_due) signal_worker();
}

int nuvix_get_status(NUVIX_STATUS* out) {
    out->client_gone = nuvix_status.client_gone;
    out->suspended = nuvix_status.suspended;
    out->quit_requested = nuvix_status.quit_requested;
    out->reread_app_info = nuvix_status.reread_app_info;
    out->abort_requested = nuvix_status.abort_requested;
    out->wss = nuvix_status.wss;
    out->max_wss = nuvix_status.max_wss;
    out->suspend_network = nuvix_status.suspend_network;
    return 0;
}
