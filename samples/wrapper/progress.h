// The job runner's side of progress and restart: the task's fraction-done and checkpoint files
// (the TASK operations are declared in job_file.h; only regular files are read, never blocking),
// the job runner's own checkpoint "wrapper_checkpoint.txt" (replaced atomically), the
// arithmetic that keeps the fraction sent to the client finite, in [0, 1] and never falling,
// and the periodic trickle-up message. Numbers in files follow the C conventions.
#ifndef NUVIX_PROGRESS_H
#define NUVIX_PROGRESS_H

#include <vector>

#include "job_file.h"

// The periodic "cpu_time" trickle-up, kept by the loop.
struct TRICKLE_PACE {
    double period = 0;            // seconds; 0 = none ("--trickle")
    double last_report_time = 0;  // the job's runtime at the last one; not checkpointed
};

// Writes "%d %f %f\n" (C conventions) to a temporary file, syncs it and renames it over
// "wrapper_checkpoint.txt" inside a critical section. 0, or an error code when nothing was
// replaced: the reason is logged, the old checkpoint stays intact, no checkpoint is reported.
int write_checkpoint(int ntasks_completed, double cpu, double runtime);
// 0 (garbage counts as no progress: n = 0, cpu = 0, runtime kept; so does a count beyond the
// int range or a negative or non-finite time) or ERR_FOPEN_FAILED (missing, or not a regular
// file, which is never opened so that it cannot block).
int read_checkpoint(int& ntasks_completed, double& cpu, double& runtime);

// Sum of the task weights. Where the plain sum is not finite, every weight is first divided by
// the largest, so shares keep their proportions and the sum stays finite.
double total_task_weight(std::vector<TASK>& tasks);
// The fraction to send: never below the last one sent in this process, never above 1, and
// the last one again for NaN. reset_reported_fraction starts over at 0 (tests).
double reported_fraction(double fraction);
void reset_reported_fraction();

// Sends "<cpu_time>runtime</cpu_time>" when the job's runtime (elapsed seconds) has advanced
// a period since the last one.
void check_trickle_period(TRICKLE_PACE& trickle, double runtime);

#endif
