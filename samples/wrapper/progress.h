// The job runner's side of progress and restart: relaying the client's suspend, resume, quit
// and abort requests to the running task, the task's fraction-done and checkpoint files (the
// TASK operations are declared in job_file.h), the job runner's own checkpoint
// "wrapper_checkpoint.txt" (replaced atomically), and the periodic trickle-up message.
#ifndef NUVIX_PROGRESS_H
#define NUVIX_PROGRESS_H

#include "job_file.h"

// Elapsed running time of the whole job, seconds; restored from the checkpoint.
extern double runtime;
// Period of the "cpu_time" trickle-up, seconds; 0 = none ("--trickle").
extern double trickle_period;
// runtime at the last trickle-up; 0 at process start, not checkpointed.
extern double last_trickle_report_time;

// Applies the client's requests to the task; quit, abort or a lost client end the process
// with status 0 (task and daemons ended first, no finish marker).
void poll_nuvix_messages(TASK& task);

// Writes "%d %f %f\n" to a temporary file, syncs it and renames it over
// "wrapper_checkpoint.txt" inside a critical section. 0, or an error code when nothing was
// replaced (the old checkpoint then stays intact and no checkpoint is reported).
int write_checkpoint(int ntasks_completed, double cpu, double runtime);
// 0 (garbage counts as no progress: n = 0, cpu = 0, runtime kept) or ERR_FOPEN_FAILED.
int read_checkpoint(int& ntasks_completed, double& cpu, double& runtime);

// Sends "<cpu_time>runtime</cpu_time>" when runtime has advanced a period since the last one.
void check_trickle_period();

#endif
