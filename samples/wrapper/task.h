// Running the programs of the job as child processes: starting and stopping the daemons,
// reaping what the tasks leave behind, and the job runner's own ways of ending, which never
// leave a task or daemon process running. The TASK operations themselves are declared with
// the record in job_file.h (run, poll, kill, stop, resume, cpu_time, set_up_env_vars).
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
// SIGTERM to every started daemon; does not wait.
void kill_daemons();

// Reaps exited processes adopted from the running task's tree (and exited daemons, whose pid
// is then forgotten), never the running task itself.
void reap_adopted_processes(const TASK& running);

// A user CPU time of getrusage in seconds, whole seconds and fraction each in single precision.
double rusage_user_seconds(const struct timeval& tv);
// User CPU seconds of this process's finished and waited-for children.
double children_user_cpu_time();

// Plain exit: daemons and every other descendant ended, then the runtime's exit routine.
[[noreturn]] void exit_job_runner(int status);
// The same, ending through nuvix_finish (finish marker) instead.
[[noreturn]] void finish_job_runner(int status);
// Hook for the runtime's own exits (end of a critical section): ends every descendant.
void end_children_before_exit();

#endif
