// The client's suspend, resume, quit and abort, and its loss, applied to the running task.
#include "client_requests.h"

#include <stdio.h>
#include <string.h>

#include "job_end.h"
#include "nuvix_api.h"

static void log_event(const char* what, const TASK& task) {
    char prefix[256];
    fprintf(stderr, "%s %s; task %s\n", nuvix_msg_prefix(prefix, sizeof(prefix)), what, task.application.c_str());
}

void poll_nuvix_messages(TASK& task) {
    NUVIX_STATUS status;
    // Zeroed first, so a field the call leaves untouched reads as no request.
    memset(&status, 0, sizeof(status));
    nuvix_get_status(&status);
    if (status.client_gone || status.quit_requested || status.abort_requested) {
        // Several flags may be set at once; the line names one, abort before quit before client
        // loss.
        log_event(status.abort_requested ? "abort requested" : status.quit_requested ? "quit requested" : "client gone",
                  task);
        task.kill();
        exit_job_runner(0);
    }
    // Acts only when the client's state and task.suspended differ: with both true or both false,
    // this poll neither signals nor logs.
    if (status.suspended && !task.suspended) {
        log_event("suspended", task);
        task.stop();
    } else if (!status.suspended && task.suspended) {
        log_event("resumed", task);
        task.resume();
    }
}
