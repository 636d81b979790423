// The job runner's ending from a signal handler, and the runtime's before-exit hook: code that
// runs where only async-signal-safe calls may be made, and nothing else.
#ifndef NUVIX_JOB_END_HANDLERS_H
#define NUVIX_JOB_END_HANDLERS_H

// SIGTERM, SIGINT and SIGHUP: the job's processes are ended, then the signal takes its default
// action, so the client sees the ending it always saw.
void end_on_signal(int sig);
// The fatal-signal handler's last step: it only asks the keepers to end their trees.
void end_keepers_on_crash(int sig);
// Removes the slot's claim file once nothing of the job is left below this process (the lock
// itself goes with the process); a restart then finds the slot as the client left it.
void release_slot_claim();
// The runtime's exits of its own (the end of a critical section, the client's loss).
void end_children_before_exit();

#endif
