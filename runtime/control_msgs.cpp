// The client's process-control requests: the timer thread takes them from
// control_in and either records them in the status record (the job runner's
// way) or, with direct_control, suspends and ends the process itself.
#include <string.h>

#include "crash_report.h"
#include "diagnostics.h"
#include "proc_util.h"
#include "runtime_internal.h"

using namespace nuvix_rt;

void nuvix_rt::handle_process_control_msg() {
    char msg[MSG_BUF_SIZE];
    if (!app_client_shm->block->control_in.get_msg(msg)) return;
    pthread_mutex_lock(&mutex);
    if (strstr(msg, "<suspend/>")) {
        nuvix_info("Received suspend message");
        if (!options.direct_control) {
            nuvix_status.suspended = 1;
        } else if (in_critical_section) {
            suspend_request = true;
        } else {
            nuvix_status.suspended = 1;
            suspend_request = false;
            if (options.control_descendants) suspend_or_resume_descendants(false);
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
    }
    if (nuvix_status.quit_requested || strstr(msg, "<quit/>")) {
        nuvix_info("Received quit message");
        nuvix_status.quit_requested = 1;
        if (!in_critical_section && options.direct_control) {
            pthread_mutex_unlock(&mutex);
            exit_from_timer_thread(0);
        }
    }
    if (nuvix_status.abort_requested || strstr(msg, "<abort/>")) {
        nuvix_info("Received abort message");
        nuvix_status.abort_requested = 1;
        if (!in_critical_section && options.direct_control) {
            diagnostics_set_aborted_via_gui();
            PrintBacktrace();
            pthread_mutex_unlock(&mutex);
            exit_from_timer_thread(EXIT_ABORTED_BY_CLIENT);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) nuvix_status.reread_app_info = 1;
    if (strstr(msg, "<network_available/>")) have_network = false;
    pthread_mutex_unlock(&mutex);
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
