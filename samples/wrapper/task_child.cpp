// Runs in the keeper's child before the exec, sharing the keeper's memory: async-signal-safe
// calls only, on what the plan prepared; the failure fields are all it writes that the
// keeper reads, once the clone has returned there.
#include "task_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "error_numbers.h"
#include "signal_safe.h"

// Writes the pieces to standard error with write(2) only.
static void child_message(const char* a, const char* b = "", const char* c = "", const char* d = "") {
    ss_write_parts(STDERR_FILENO, a, b, c, d);
}

// Reopens fd on path; on failure the child ends as the client expects of a bad stream file.
static void child_redirect(int fd, const char* path, int flags, const char* which) {
    int opened = open(path, flags | O_CLOEXEC, 0666);
    if (opened < 0) {
        child_message("Can't open ", path, " for ", which);
        child_message("; exiting\n");
        _exit(ERR_FOPEN_FAILED);
    }
    if (dup2(opened, fd) < 0) _exit(ERR_FOPEN_FAILED);
    close(opened);
}

void start_program(void* arg, int* failure, int* failure_errno) {
    const CHILD_PLAN& plan = *(const CHILD_PLAN*)arg;
    // A keeper that dies without ending its program must not leave it running.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != plan.parent) _exit(1);
    // A task starts as it would from a shell: nothing blocked, every signal at its default
    // but the terminal's signals the client had ignored (set so by the keeper).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.stdout_file) child_redirect(STDOUT_FILENO, plan.stdout_file, O_WRONLY | O_CREAT | O_APPEND, "stdout");
    if (plan.stdin_file) child_redirect(STDIN_FILENO, plan.stdin_file, O_RDONLY, "stdin");
    if (plan.stderr_file) child_redirect(STDERR_FILENO, plan.stderr_file, O_WRONLY | O_CREAT | O_APPEND, "stderr");
    setpriority(PRIO_PROCESS, 0, plan.nice_value);
    if (plan.exec_dir && chdir(plan.exec_dir) != 0) {
        *failure_errno = errno;
        *failure = CHILD_STEP_CHDIR;
        _exit(1);
    }
    // The ruleset's descriptor is closed by the exec (close-on-exec), never by the program.
    if (int err = confinement_apply(plan.confine)) {
        *failure_errno = err;
        *failure = CHILD_STEP_CONFINE;
        _exit(1);
    }
    // Descriptors the client or the job runner left open are none of the program's business.
    ss_close_fds_from(3);
    if (plan.env) {
        execve(plan.exec_file, plan.argv_data, plan.env);
    } else {
        execv(plan.exec_file, plan.argv_data);
    }
    *failure_errno = errno;
    *failure = CHILD_STEP_EXEC;
    _exit(ERR_EXEC_FAILED);
}
