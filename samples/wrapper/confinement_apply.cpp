// Applying a prepared confinement in the child, between fork and exec. Only async-signal-safe
// calls on the plan made before the fork: the job runner is multi-threaded, and its other
// threads' locks (malloc, stdio) may be held in the copy the child has.
#include "confinement.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

// Between fork and exec. Without no_new_privs the kernel refuses an unprivileged ruleset, and
// a set-user-id program started by the task could shed the rules anyway.
int confinement_apply(const CONFINE_PLAN& plan) {
    if (plan.ruleset_fd < 0) return 0;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (syscall(__NR_landlock_restrict_self, plan.ruleset_fd, 0) != 0) return errno;
    return 0;
}
