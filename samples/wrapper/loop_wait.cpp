// The task loop's one second: its wait for the keeper's news or the runtime's tick, and the
// status report retried within it.
#include "loop_wait.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "nuvix_api.h"
#include "signal_safe.h"
#include "str_util.h"

static void send_pending_report(STATUS_REPORT& report) {
    if (!report.pending) return;
    if (nuvix_report_app_status(report.cpu_time, report.checkpoint_cpu_time, report.fraction_done) == 0) {
        report.pending = false;
    }
}

void report_status(STATUS_REPORT& report, double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    report.cpu_time = cpu_time;
    report.checkpoint_cpu_time = checkpoint_cpu_time;
    report.fraction_done = fraction_done;
    report.pending = true;
    send_pending_report(report);
}

void flush_status_report(STATUS_REPORT& report, double seconds) {
    double deadline = dtime() + seconds;
    for (send_pending_report(report); report.pending && dtime() < deadline; send_pending_report(report)) {
        nuvix_sleep(0.05);
    }
}

// The loop's wait may end at the runtime timer thread's once-a-second tick: the main thread
// then wakes just after that thread, on a CPU already awake, instead of at a moment of its
// own (each wake-up from idle costs a virtual machine about as much as a tick). The tick is a
// signal sent only while the loop waits, so that none pile up. The timer's callback takes no
// argument: what it needs is here, read by nothing outside this file.
static int loop_tick_signal = 0;  // 0: no ticks
static pthread_t loop_thread;
static std::atomic<bool> loop_waiting{false};

// On the runtime's timer thread.
static void tick_loop() {
    if (loop_waiting.load()) pthread_kill(loop_thread, loop_tick_signal);
}

void pace_waits_by_runtime_ticks() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    loop_thread = pthread_self();
    loop_tick_signal = SIGRTMIN;
    nuvix_register_timer_callback(tick_loop);
}

void begin_task_wait(LOOP_WAIT& wait) { wait.watched_fd = -1; }

static bool readable_now(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

static void sigio_set(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
}

// Takes a SIGIO already pending (an earlier pipe's, or this one's news the caller will look
// at anyway), so that it cannot end a later wait early.
static void drop_pending_sigio() {
    sigset_t set;
    sigio_set(set);
    struct timespec none = {0, 0};
    while (sigtimedwait(&set, nullptr, &none) == SIGIO) {
    }
}

// The running task's report pipe raises SIGIO on the thread that waits (O_ASYNC, owner that
// thread), which sleeps in sigtimedwait with SIGIO blocked: on a virtual machine an idle
// second costs less there than in poll(2) or epoll_wait(2). Armed once per task; a signal
// comes whenever the keeper writes or goes.
enum WATCH { WATCH_FAILED, WATCH_ARMED, WATCH_ARMED_NOW };

static WATCH watch_reports(LOOP_WAIT& wait, const TASK& task) {
    if (wait.watched_fd == task.report_fd) return WATCH_ARMED;
    wait.watched_fd = -1;
    sigset_t set;
    sigio_set(set);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 || !ss_signal_io_to_thread(task.report_fd, 0)) {
        return WATCH_FAILED;
    }
    drop_pending_sigio();
    wait.watched_fd = task.report_fd;
    return WATCH_ARMED_NOW;
}

enum WAKE { WAKE_NOTHING, WAKE_NEWS, WAKE_TICK };

// Up to seconds for the report pipe: news when it is readable (or must be looked at).
static WAKE wait_readable(const TASK& task, double seconds, bool armed) {
    int ms = (int)(seconds * 1000) + 1;
    if (!armed) {
        struct pollfd p = {task.report_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, ms);
        if (ready < 0 && errno != EINTR) {
            nuvix_sleep(seconds);  // no busy loop; the next poll looks at the pipe itself
            return WAKE_NEWS;
        }
        return ready > 0 ? WAKE_NEWS : WAKE_NOTHING;
    }
    sigset_t set;
    sigio_set(set);
    if (loop_tick_signal) sigaddset(&set, loop_tick_signal);
    struct timespec timeout = {ms / 1000, (ms % 1000) * 1000000L};
    int sig = sigtimedwait(&set, nullptr, &timeout);
    if (sig > 0 && sig == loop_tick_signal) return WAKE_TICK;
    if (sig != SIGIO) return WAKE_NOTHING;
    // A signal may announce news already read; only a readable pipe ends the wait.
    return readable_now(task.report_fd) ? WAKE_NEWS : WAKE_NOTHING;
}

// Reads what the pipe holds; true when that was more than stops (kept in news for the poll).
static bool take_news(TASK& task, TASK_NEWS& news) {
    KEEPER_REPORT report;
    int got = read_task_news(task, report);
    if (got < 0) return false;
    news.kind = TASK_NEWS_REPORT;
    news.got = got;
    news.report = report;
    return true;
}

LOOP_WAKE wait_for_task_news(LOOP_WAIT& wait, TASK& task, double seconds) {
    LOOP_WAKE wake;
    if (task.report_fd < 0) {
        nuvix_sleep(seconds);
        return wake;
    }
    WATCH watch = watch_reports(wait, task);
    // What came before the pipe was armed raised no signal.
    if (watch == WATCH_ARMED_NOW && readable_now(task.report_fd) && take_news(task, wake.news)) {
        wake.event = LOOP_TASK_NEWS;
        return wake;
    }
    double start = dtime();
    double deadline = start + (wait.ticking ? seconds * 1.5 : seconds);
    bool early_tick = false;
    wait.ticking = false;
    loop_waiting = true;
    for (;;) {
        double left = deadline - dtime();
        if (left <= 0) break;
        WAKE woke = wait_readable(task, left, watch != WATCH_FAILED);
        // A stop is acted on and the wait goes on: the second still counts whole.
        if (woke == WAKE_NEWS && take_news(task, wake.news)) {
            wake.event = LOOP_TASK_NEWS;
            break;
        }
        if (woke != WAKE_TICK) continue;
        if (dtime() - start >= seconds / 2) {
            wait.ticking = true;
            wake.event = LOOP_TICK;
            break;
        }
        // A tick early in the wait: it ends at the next one instead, so that the waits fall
        // in step with the ticks (each second of the loop then counts one of the timer's).
        if (!early_tick) deadline = start + seconds * 1.5;
        early_tick = true;
    }
    loop_waiting = false;
    if (wake.event == LOOP_TASK_NEWS) {
        wait.ticking = early_tick;
        return wake;
    }
    // Nothing came: the poll that follows need not look again.
    if (wait.watched_fd == task.report_fd) wake.news.kind = TASK_NEWS_NONE;
    return wake;
}

// A report the client has not taken yet is tried again every PENDING_RETRY_SECONDS
// meanwhile, so that it does not wait for the next report to replace it.
static const double PENDING_RETRY_SECONDS = 0.1;

LOOP_WAKE wait_one_second(LOOP_WAIT& wait, STATUS_REPORT& report, TASK& task) {
    double deadline = dtime() + 1.0;
    LOOP_WAKE wake;
    for (;;) {
        double left = deadline - dtime();
        if (left <= 0) return wake;
        if (!report.pending) return wait_for_task_news(wait, task, left);
        wake = wait_for_task_news(wait, task, std::min(left, PENDING_RETRY_SECONDS));
        if (wake.event == LOOP_TASK_NEWS) return wake;
        send_pending_report(report);
    }
}
