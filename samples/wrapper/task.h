// Running the programs of the job, each under a keeper process (keeper.h): starting and
// stopping the daemons, reaping keepers, waiting for the running task's end, and what a
// finished task left running. The TASK
// operations themselves are declared with the record in job_file.h (run, poll, kill, stop,
// resume, cpu_time, set_up_env_vars). TASK::kill only asks the task's keeper to end its
// tree; TASK::poll at the time limit and the job's ending (job_end.h) wait for it.
#ifndef NUVIX_TASK_H
#define NUVIX_TASK_H

#include <sys/time.h>

#include "job_file.h"

// Entries of the argument vector: the application path, at most 254 arguments, the null.
const int TASK_ARGV_SIZE = 256;
// The longest command line split into arguments: the limit of the macro-expanded text.
// A longer one (appended arguments) is refused, never cut.
const int TASK_COMMAND_LINE_MAX = JOB_TEXT_BUF_SIZE - 1;

// Starts every daemon in file order; 0 or the first error of TASK::run (later ones not started).
int start_daemons(int argc, char** argv);
// SIGTERM to the keeper of every started daemon, which ends the daemon's tree; does not wait.
void kill_daemons();

// Waits up to seconds for the task's keeper to report the program's start: TASK::run does not
// wait for it, the loop's polls take it. True once the program's id is known.
bool wait_for_task_start(TASK& task, double seconds);

// CPU seconds that the processes a finished task left running (still under its keeper, ended
// with the job) have used since the task ended; never decreasing. Sampled at each call.
double leftover_cpu_time();

// Reaps exited keepers; a daemon's pid is then forgotten, so it is never signalled again.
void reap_keepers();

// Sleeps up to seconds, less when the task's keeper reports its end (kept for TASK::poll);
// true then. A stop the keeper reports meanwhile is acted on (notice_self_stop) and the wait
// goes on. With the waits paced by the runtime's ticks (below), a tick after half the time
// ends the wait; after an earlier tick the wait lasts until the next one (at most 1.5x).
bool wait_for_task_report(TASK& task, double seconds);
// Paces the calling thread's waits by the runtime timer thread's once-a-second tick (a
// signal blocked on this thread); call once, after the runtime has started.
void pace_waits_by_runtime_ticks();

// A task found stopped while the job is not suspended is continued (logged once). Called when
// the keeper reports a stop of the program.
void notice_self_stop(TASK& task);

// A keeper found stopped (a task's kill of its parent or of its group) is continued and
// logged once: stopped, it would see nothing of its program. The running task's keeper is
// looked at on every call, the daemons' with daemons_too.
void continue_stopped_keepers(TASK& task, bool daemons_too);

// A user CPU time of getrusage in seconds, whole seconds and fraction each in single precision.
double rusage_user_seconds(const struct timeval& tv);
// User CPU seconds of this process's finished and waited-for children.
double children_user_cpu_time();

#endif
