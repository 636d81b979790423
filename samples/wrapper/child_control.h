// Keeping the job runner's child processes in hand. Every task and daemon runs under a
// keeper (keeper.h); the keepers are registered here so that every ending of the job
// runner reaches them in one round: end_job_processes asks all keepers at once to end their
// trees, waits only for them, and SIGKILLs what is still below the job runner after that.
// end_job_processes, signal_keepers_to_end, is_keeper and signal_job_processes use only async-signal-safe calls on
// the fixed registry, because the signal handlers of the job runner call them.
#ifndef NUVIX_CHILD_CONTROL_H
#define NUVIX_CHILD_CONTROL_H

// The registry of living keepers (children of this process). Registering fails silently
// when it is full; such a keeper is still ended by the final sweep and its parent-death signal.
void register_keeper(int pid);
void forget_keeper(int pid);
bool is_keeper(int pid);

// Reaps exited children of this process, at most max_pids; their ids go to reaped and they
// leave the registry. Returns how many were reaped.
int reap_children(int* reaped, int max_pids);

// Ids of the living descendants of pid (pid excluded), at most max_pids; returns the count.
int list_descendants(int pid, int* pids, int max_pids);

// sig to every descendant of this process that is not a keeper (a multi-process task's
// stop and resume; the keepers must stay able to act).
void signal_job_processes(int sig);

// SIGTERM and SIGCONT to every keeper, without waiting: each ends its tree by itself.
void signal_keepers_to_end();

// Ends everything below this process in one round (tree_end.h): SIGTERM (and SIGCONT) to
// every keeper, at once SIGKILL to a keeper's child that has not reached its exec, a wait of at
// most grace_seconds plus the keepers' own margin for them to end their trees and exit, then
// SIGKILL to every descendant left, and reaping. Bounded: returns within grace_seconds + 8 s;
// what is still there then is said on stderr.
void end_job_processes(double grace_seconds);

#endif
