// The task loop's one second: a wait that ends when the second is over (paced by the runtime's
// tick), or early when the running task's keeper has news, and the status report, which is
// retried within the second until the client takes it. A stop the keeper reports is acted on
// and the wait goes on. What happened is returned to the loop, which passes the news on to
// poll_task; the state kept between waits is the caller's LOOP_WAIT, one per run of the loop.
#ifndef NUVIX_LOOP_WAIT_H
#define NUVIX_LOOP_WAIT_H

#include "job_file.h"
#include "task.h"

enum LOOP_EVENT {
    LOOP_SECOND_OVER,  // the time passed with no news
    LOOP_TICK,         // the runtime's tick ended the wait
    LOOP_TASK_NEWS,    // the keeper reported more than a stop (the program's end) or went
};

struct LOOP_WAKE {
    LOOP_EVENT event = LOOP_SECOND_OVER;
    TASK_NEWS news;  // for poll_task
};

// Kept by the loop from one wait to the next.
struct LOOP_WAIT {
    int watched_fd = -1;  // the report pipe armed to signal this thread; -1: none yet
    // The last wait ended at a tick: the next one waits for the next tick, a little past its
    // time if need be (ticks come a little more than a second apart).
    bool ticking = false;
};

// The status channel holds one message until the client reads it. Tasks that end within a
// second of each other would have their reports dropped there: the newest report waits
// instead and replaces an older one not yet sent, so the client always gets the latest.
struct STATUS_REPORT {
    double cpu_time = 0, checkpoint_cpu_time = 0, fraction_done = 0;
    bool pending = false;  // not taken by the client yet
};

void report_status(STATUS_REPORT& report, double cpu_time, double checkpoint_cpu_time, double fraction_done);
// Tries the pending report for up to seconds; at the job's end.
void flush_status_report(STATUS_REPORT& report, double seconds);

// A new task's report pipe is armed by its first wait.
void begin_task_wait(LOOP_WAIT& wait);

// Waits up to seconds for the task's keeper. With the waits paced by the runtime's ticks
// (below), a tick after half the time ends the wait; after an earlier tick the wait lasts
// until the next one (at most 1.5x).
LOOP_WAKE wait_for_task_news(LOOP_WAIT& wait, TASK& task, double seconds);
// The loop's second: as wait_for_task_news, the pending report tried again meanwhile.
LOOP_WAKE wait_one_second(LOOP_WAIT& wait, STATUS_REPORT& report, TASK& task);

// Paces the calling thread's waits by the runtime timer thread's once-a-second tick (a
// signal blocked on this thread); call once, after the runtime has started.
void pace_waits_by_runtime_ticks();

#endif
