// Runs in signal handlers and the runtime's before-exit hook: async-signal-safe calls only.
#include "job_end_handlers.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "child_control.h"
#include "keeper.h"
#include "signal_safe.h"
#include "slot_claim.h"

static volatile sig_atomic_t ending_on_signal = 0;

void release_slot_claim() {
    if (slot_claim_fd() < 0) return;
    int left[1];
    // A process still below us keeps the claim, and so does the file.
    if (ss_list_descendants(getpid(), left, 1) != 0) return;
    int saved_errno = errno;
    unlink(SLOT_CLAIM_FILE);
    errno = saved_errno;
}

void end_on_signal(int sig) {
    // A second signal leaves the ending to the first one's handler, on its own thread.
    if (ending_on_signal) return;
    ending_on_signal = 1;
    end_job_processes(KEEPER_GRACE_SECONDS);
    release_slot_claim();
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void end_keepers_on_crash(int) { signal_keepers_to_end(); }

void end_children_before_exit() {
    end_job_processes(KEEPER_GRACE_SECONDS);
    release_slot_claim();
}
