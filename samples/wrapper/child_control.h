// Keeping the job runner's child processes in hand: it becomes a child subreaper so that
// processes a task double-forks stay its descendants, it reaps adopted processes without ever
// taking a task's own exit status, and it ends every descendant before the process exits.
// end_all_descendants uses only async-signal-safe calls (raw /proc reads, kill, waitpid,
// nanosleep), because the runtime may call the job runner's exit hook from a signal handler.
#ifndef NUVIX_CHILD_CONTROL_H
#define NUVIX_CHILD_CONTROL_H

// Seconds a descendant has to handle SIGTERM before end_all_descendants sends SIGKILL.
const double DESCENDANT_GRACE_SECONDS = 5.0;

// Makes orphaned descendants children of this process (Linux); 0 or ERR_INVALID_PARAMETER.
int become_subreaper();

// Reaps exited children other than keep_pid, at most max_pids of them; their ids go to
// reaped. Returns how many were reaped. Stops when keep_pid is the next waitable child, so
// its status stays for the caller's own wait.
int reap_adopted_children(int keep_pid, int* reaped, int max_pids);

// Ids of the living descendants of pid (pid excluded), at most max_pids; returns the count.
int list_descendants(int pid, int* pids, int max_pids);

// SIGTERM and SIGCONT (a stopped process must run to handle SIGTERM) to every descendant
// of this process, waits up to grace_seconds for them to end, SIGKILLs what is left and
// reaps. Nothing the job started survives it.
void end_all_descendants(double grace_seconds);

#endif
