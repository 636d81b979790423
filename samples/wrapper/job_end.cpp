// The job runner's endings, each through the one round of child_control.
#include "job_end.h"

#include <signal.h>
#include <string.h>

#include "child_control.h"
#include "diagnostics.h"
#include "job_end_handlers.h"
#include "keeper.h"
#include "nuvix_api.h"
#include "task.h"

void install_job_end_handlers() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = end_on_signal;
    sigfillset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal the client started us ignoring stays ignored, as it always was.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &action, nullptr);
    }
    // Keepers are reaped by waitpid; an inherited SIG_IGN would reap them unseen.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);
    nuvix_set_before_exit_hook(end_children_before_exit);
    // A crash exits with its own status at once; the keepers end the trees meanwhile.
    diagnostics_set_fatal_hook(end_keepers_on_crash);
}

static void end_job_processes_now() {
    kill_daemons();
    end_job_processes(KEEPER_GRACE_SECONDS);
    release_slot_claim();
}

void exit_job_runner(int status) {
    end_job_processes_now();
    nuvix_exit(status);
}

void finish_job_runner(int status) {
    end_job_processes_now();
    nuvix_finish(status);
}
