// Running the programs of the job, each under a keeper process (keeper.h): starting and
// stopping the daemons, reaping keepers, reading the keeper's reports of the running task
// (the loop's wait for them is loop_wait.h), and what a finished task left running. The TASK
// operations themselves are declared with the record in job_file.h (run, poll, kill, stop,
// resume, cpu_time, set_up_env_vars). TASK::kill only asks the task's keeper to end its
// tree; TASK::poll at the time limit and the job's ending (job_end.h) wait for it.
#ifndef NUVIX_TASK_H
#define NUVIX_TASK_H

#include <sys/time.h>

#include "job_file.h"
#include "keeper.h"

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

// What the loop's last wait learned of the task's keeper (loop_wait.h), for poll_task.
enum TASK_NEWS_KIND {
    TASK_NEWS_UNKNOWN,  // not looked: the poll reads the pipe
    TASK_NEWS_NONE,     // the pipe was empty at the wait's end: the poll need not look again
    TASK_NEWS_REPORT,   // what the wait read, more than stops
};
struct TASK_NEWS {
    TASK_NEWS_KIND kind = TASK_NEWS_UNKNOWN;
    int got = -1;  // as read_keeper_report returns it
    KEEPER_REPORT report = KEEPER_REPORT();
};

// TASK::poll given what the last wait learned: the end, the time limit, a keeper gone.
bool poll_task(TASK& task, const TASK_NEWS& news, int& status);
// Reads what the keeper's pipe holds now without waiting: as read_keeper_report, -1 when it
// held only stops (acted on: notice_self_stop) or nothing.
int read_task_news(TASK& task, KEEPER_REPORT& report);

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
