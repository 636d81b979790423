// Checkpoint timing and critical sections, and every orderly end of the
// process: finishing with the "nuvix_finish_called" marker, the temporary
// exit with "nuvix_temporary_exit", and the exit routine that releases the
// slot's lock and ends the process without exit handlers.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "diagnostics.h"
#include "error_numbers.h"
#include "proc_util.h"
#include "runtime_internal.h"
#include "str_util.h"

using namespace nuvix_rt;

int nuvix_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    in_critical_section = in_critical_section + 1;
    return 1;
}

// The countdown and its reset take `mutex`, which the timer thread holds
// while it counts: a reset is never undone by a decrement read before it.
int nuvix_checkpoint_completed() {
    double cpu = process_cpu_time() + initial_wu_cpu_time;
    last_wu_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    sigset_t saved;
    worker_lock_mutex(saved);
    time_until_checkpoint = checkpoint_period_in_force();
    worker_unlock_mutex(saved);
    nuvix_end_critical_section();
    worker_lock_mutex(saved);
    ready_to_checkpoint = false;
    worker_unlock_mutex(saved);
    return 0;
}

int nuvix_begin_critical_section() {
    in_critical_section = in_critical_section + 1;
    return 0;
}

int nuvix_end_critical_section() {
    int depth = in_critical_section - 1;
    if (depth < 0) depth = 0;
    in_critical_section = depth;
    if (depth > 0) return 0;

    // What the timer thread asked for while the section was open (a quit,
    // an abort, a dead client) is carried out here.
    if (worker_thread_exit_flag) exit_on_request(worker_thread_exit_status);
    if (nuvix_status.quit_requested) exit_on_request(0);
    if (nuvix_status.abort_requested) exit_on_request(EXIT_ABORTED_BY_CLIENT);
    if (!options.direct_control) return 0;

    sigset_t saved;
    worker_lock_mutex(saved);
    bool stop_descendants = false;
    if (suspend_request) {
        suspend_request = false;
        hold_released = false;
        nuvix_status.suspended = 1;
        stop_descendants = options.control_descendants != 0;
    }
    worker_unlock_mutex(saved);
    if (stop_descendants) suspend_or_resume_descendants(false);
    // Also a suspension that came while the section was closing.
    if (nuvix_status.suspended) {
        hold_while_suspended();
        if (worker_thread_exit_flag) exit_on_request(worker_thread_exit_status);
    }
    return 0;
}

int nuvix_set_min_checkpoint_period(int seconds) {
    sigset_t saved;
    worker_lock_mutex(saved);
    app_min_checkpoint_period = seconds;
    if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
    worker_unlock_mutex(saved);
    return 0;
}

void nuvix_finish_message(int status, const char* msg, bool is_notice) {
    char buf[256];
    fraction_done = 1;
    fprintf(stderr, "%s called nuvix_finish(%d)\n", nuvix_msg_prefix(buf, sizeof(buf)), status);
    finishing = true;
    nuvix_sleep(2);
    nuvix_disable_timer_thread = true;
    if (options.is_main_program) {
        // A marker the client cannot read (a full disk) is worse than none: say why.
        FILE* f = fopen("nuvix_finish_called", "w");
        bool written = f != nullptr;
        if (f) {
            fprintf(f, "%d\n", status);
            if (msg) fprintf(f, "%s\n%s\n", msg, is_notice ? "notice" : "");
            if (fflush(f) != 0 || ferror(f)) written = false;
            if (fclose(f) != 0) written = false;
        }
        if (!written) {
            fprintf(stderr, "%s can't write nuvix_finish_called: %s\n", nuvix_msg_prefix(buf, sizeof(buf)),
                    strerror(errno));
        }
    }
    nuvix_exit(status);
}

void nuvix_finish(int status) {
    nuvix_finish_message(status, nullptr, false);
}

int nuvix_temporary_exit(int delay, const char* reason, bool is_notice) {
    FILE* f = fopen("nuvix_temporary_exit", "w");
    if (!f) return ERR_FOPEN_FAILED;
    fprintf(f, "%d\n", delay);
    if (reason) {
        fprintf(f, "%s\n", reason);
        if (is_notice) fputs("notice\n", f);
    }
    fclose(f);
    nuvix_exit(0);
}

void nuvix_exit(int status) {
    end_process(status, false);
}

// From the signal handler only async-signal-safe steps: the lock file is
// closed and removed directly, the descendants are found by reading /proc
// into fixed buffers, and buffered streams are left alone (the worker may
// have been stopped inside one of them).
void nuvix_rt::end_process(int status, bool from_handler) {
    // Only a main program takes the lock, possibly before its options are set.
    if (file_lock.locked) {
        if (from_handler) {
            if (file_lock.fd >= 0) close(file_lock.fd);
            file_lock.fd = -1;
            file_lock.locked = false;
            unlink("nuvix_lockfile");
        } else {
            char buf[256];
            int retval = file_lock.unlock("nuvix_lockfile");
            if (retval) {
                fprintf(stderr, "%s Can't unlock lockfile (%d)\n",
                        nuvix_msg_prefix(buf, sizeof(buf)), retval);
                perror("file unlock failed");
            }
        }
    }
    if (options.control_descendants) kill_descendants(0);
    nuvix_finish_diag();
    nuvix_info("Exit Status: %d", status);
    if (!from_handler) fflush(nullptr);
    _exit(status);
}

void nuvix_rt::exit_on_request(int status, bool from_handler) {
    void (*hook)() = before_exit_hook.exchange(nullptr);
    if (hook) hook();
    end_process(status, from_handler);
}
