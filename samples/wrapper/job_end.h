// The one way the job runner ends. Every ending goes through here: job-file, pattern and
// archive errors, a task's failure, quit, abort, the client's loss, the time-limit-free normal
// end, the runtime's own exits (its before-exit hook), SIGTERM, SIGINT and SIGHUP, and a crash.
// Each ends the job's processes in one round (every keeper ends its tree: SIGTERM, up to
// KEEPER_GRACE_SECONDS while a signalled process lives, then SIGKILL; a sweep after that), then
// the runtime removes the slot's lock and exits with the status. A signal then takes its
// default action; a crash only asks the keepers to end and exits with its own status at once.
#ifndef NUVIX_JOB_END_H
#define NUVIX_JOB_END_H

// Installs the ending's signal handlers (a signal the client had ignored stays ignored), the
// runtime's before-exit hook and the fatal-signal hook; call early in main.
void install_job_end_handlers();

// The job's processes ended, then the runtime's plain exit (no finish marker).
[[noreturn]] void exit_job_runner(int status);
// The same, ending through the runtime's finish (the finish marker) instead.
[[noreturn]] void finish_job_runner(int status);

#endif
