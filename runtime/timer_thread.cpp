// The timer thread: ten ticks a second it reads the client's channels; once
// a second it counts the checkpoint down, checks that the client lives and
// sends status messages and announcements. Also the worker's SIGALRM
// handler, through which the timer thread ends the process and, with direct
// control, holds the worker while suspended; the signal is sent only when
// the worker must act, so the worker sleeps and computes undisturbed
// otherwise. And the status reports and progress accessors.
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "c_numbers.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "runtime_internal.h"
#include "signal_safe.h"
#include "str_util.h"
#include "xml_util.h"

using namespace nuvix_rt;

namespace {

// Appends a formatted piece to a fixed buffer, never past its end.
void append_fmt(char* buf, size_t size, const char* fmt, double value) {
    size_t len = strlen(buf);
    if (len + 1 >= size) return;
    c_snprintf(buf + len, size - len, fmt, value);
}

void append_int(char* buf, size_t size, const char* fmt, int value) {
    size_t len = strlen(buf);
    if (len + 1 >= size) return;
    snprintf(buf + len, size - len, fmt, value);
}

// Reads the number right after tag; false when absent, unconvertible or
// not finite, so the caller keeps its previous value.
bool parse_number_after(const char* text, const char* tag, double& out) {
    const char* p = strstr(text, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double v = c_strtod(p, &end);
    if (errno || end == p || !nuvix_is_finite(v)) return false;
    out = v;
    return true;
}

// Two digits of value into p.
void put_two_digits(char* p, long value) {
    p[0] = (char)('0' + value / 10 % 10);
    p[1] = (char)('0' + value % 10);
}

// Appends text to buf (size bytes, kept terminated) without the C library.
void append_text(char* buf, size_t size, size_t& len, const char* text) {
    if (!text) return;
    while (*text && len + 1 < size) buf[len++] = *text++;
    buf[len] = 0;
}

}  // namespace

double nuvix_rt::process_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru)) return 0;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1000000.0 +
           ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1000000.0;
}

void nuvix_rt::handle_heartbeat_msg() {
    char msg[MSG_BUF_SIZE];
    if (!app_client_shm->block->heartbeat_in.get_msg(msg)) return;
    nuvix_status.suspend_network = 0;
    if (strstr(msg, "<heartbeat/>")) {
        heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    double v;
    if (parse_number_after(msg, "<wss>", v)) nuvix_status.wss = v;
    if (parse_number_after(msg, "<max_wss>", v)) nuvix_status.max_wss = v;
    bool b;
    if (parse_bool(msg, "suspend_network", b)) nuvix_status.suspend_network = b ? 1 : 0;
}

// A channel file cut short under the mapping would raise SIGBUS on the next
// access, from this thread or the application's. The client that did it is
// as good as gone: the mapping is swapped, in one step, for private zeroed
// memory (where no message ever arrives) and the job ends as on client death.
void nuvix_rt::check_channel_file() {
    if (channel_file_fd < 0 || !app_client_shm) return;
    struct stat sb;
    if (fstat(channel_file_fd, &sb) == 0 && sb.st_size >= (off_t)sizeof(CHANNEL_SET)) return;
    void* p = mmap(app_client_shm->block, sizeof(CHANNEL_SET), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) return;  // unreachable for a range already mapped
    close(channel_file_fd);
    channel_file_fd = -1;
    close_channel_watch();
    channel_lost = true;
}

// Looking at the file every tick would cost an idle process a system call ten
// times a second; the watch instead raises CHANNEL_WATCH_SIGNAL on the timer
// thread, which waits for it in its sleep, as soon as the file is written to
// or cut short, and the file is looked at then. SIGURG is ignored by default,
// so that no stray copy can ever end the process; one that is not the watch's
// goes on to the application.
static const int CHANNEL_WATCH_SIGNAL = SIGURG;

void nuvix_rt::open_channel_watch() {
    if (channel_file_fd < 0) return;
    char path[64] = "/proc/self/fd/";
    char digits[24];
    nuvix_strlcat(path, ss_format_long(channel_file_fd, digits), sizeof(path));
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (inotify_add_watch(fd, path, IN_MODIFY) < 0) {
        close(fd);
        return;
    }
    channel_watch_fd = fd;
}

void nuvix_rt::close_channel_watch() {
    if (channel_watch_fd >= 0) close(channel_watch_fd);
    channel_watch_fd = -1;
}

namespace {

void channel_watch_signals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, CHANNEL_WATCH_SIGNAL);
}

// Makes the watch and directs its signal to the calling thread, which keeps it blocked and
// takes it in sleep_watching_channel. False (and no watch) where that fails.
bool arm_channel_watch() {
    if (channel_watch_fd < 0) open_channel_watch();
    if (channel_watch_fd < 0) return false;
    sigset_t set;
    channel_watch_signals(set);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 ||
        !ss_signal_io_to_thread(channel_watch_fd, CHANNEL_WATCH_SIGNAL)) {
        close_channel_watch();
        return false;
    }
    // A change before the watch was armed raised no signal.
    check_channel_file();
    return true;
}

void take_channel_changes() {
    char events[512];
    while (channel_watch_fd >= 0 && read(channel_watch_fd, events, sizeof(events)) > 0) {
    }
    check_channel_file();
}

bool from_channel_watch(const siginfo_t& info) {
    return info.si_code >= POLL_IN && info.si_code <= POLL_HUP && info.si_fd == channel_watch_fd;
}

// The wait takes any SIGURG meant for the process (socket out-of-band data, a
// kill). One the application handles is sent on to the process while this
// thread blocks it, so another thread takes it; true when it was sent.
bool hand_back_to_application() {
    struct sigaction current;
    if (sigaction(CHANNEL_WATCH_SIGNAL, nullptr, &current) != 0) return false;
    bool handled = (current.sa_flags & SA_SIGINFO) ||
                   (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!handled) return false;
    kill(getpid(), CHANNEL_WATCH_SIGNAL);
    return true;
}

// Sleeps as nuvix_sleep does, looking at the channel file whenever its watch
// signals a change.
void sleep_watching_channel(double seconds) {
    sigset_t set;
    channel_watch_signals(set);
    double end = dtime() + seconds - 0.01;
    double remaining = seconds;
    for (;;) {
        struct timespec ts;
        ts.tv_sec = (time_t)remaining;
        ts.tv_nsec = (long)((remaining - (double)ts.tv_sec) * 1e9);
        if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
        siginfo_t info;
        if (sigtimedwait(&set, &info, &ts) == CHANNEL_WATCH_SIGNAL) {
            if (from_channel_watch(info)) {
                take_channel_changes();
            } else if (hand_back_to_application()) {
                // Blocked by every other thread, it would come straight back here:
                // the rest of the tick sleeps without the watch, and the file is
                // looked at as it is without one.
                remaining = end - dtime();
                if (remaining > 0) nuvix_sleep(remaining);
                check_channel_file();
                return;
            }
        }
        remaining = end - dtime();
        if (!(remaining > 0)) return;
    }
}

}  // namespace

bool nuvix_rt::client_dead() {
    if (channel_lost) {
        log_line_safe(" channel file cut short - exiting\n");
        return true;
    }
    bool dead = false;
    if (aid.client_pid) {
        if (interrupt_count % CLIENT_PROBE_TICKS == 0) {
            dead = kill(aid.client_pid, 0) < 0 && errno == ESRCH;
        }
    } else {
        dead = interrupt_count > heartbeat_giveup_count;
    }
    if (dead) {
        log_line_safe(aid.client_pid ? " NUVIX client no longer exists - exiting\n"
                                     : " No heartbeat from client for 30 sec - exiting\n");
    }
    return dead;
}

void nuvix_rt::update_app_progress(double cpu_time, double checkpoint_cpu_time) {
    if (standalone || !app_client_shm) return;
    char msg[MSG_BUF_SIZE];
    c_snprintf(msg, sizeof(msg),
               "<current_cpu_time>%e</current_cpu_time>\n"
               "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
               cpu_time, checkpoint_cpu_time);
    if (want_network) nuvix_strlcat(msg, "<want_network>1</want_network>\n", sizeof(msg));
    double fd = fraction_done;
    if (fd >= 0) {
        double range = aid.fraction_done_end - aid.fraction_done_start;
        append_fmt(msg, sizeof(msg), "<fraction_done>%e</fraction_done>\n",
                   fd * range + aid.fraction_done_start);
    }
    double sent = bytes_sent, received = bytes_received;
    if (sent) append_fmt(msg, sizeof(msg), "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received) append_fmt(msg, sizeof(msg), "<bytes_received>%f</bytes_received>\n", received);
    app_client_shm->block->status_out.send_msg(msg);
}

void nuvix_rt::refresh_utc_offset() {
    time_t now = time(nullptr);
    struct tm tm;
    if (now != (time_t)-1 && localtime_r(&now, &tm)) utc_offset_seconds = tm.tm_gmtoff;
}

// Safe in signal handlers and beside a held worker: see runtime_internal.h.
void nuvix_rt::log_line_safe(const char* a, const char* b, const char* c) {
    char line[MSG_BUF_SIZE];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long day_seconds = (long)((now.tv_sec + utc_offset_seconds.load()) % 86400);
    if (day_seconds < 0) day_seconds += 86400;
    put_two_digits(line, day_seconds / 3600);
    line[2] = ':';
    put_two_digits(line + 3, day_seconds / 60 % 60);
    line[5] = ':';
    put_two_digits(line + 6, day_seconds % 60);
    line[8] = 0;
    size_t len = 8;
    char pid[24];
    append_text(line, sizeof(line), len, " (");
    append_text(line, sizeof(line), len, ss_format_long(getpid(), pid));
    append_text(line, sizeof(line), len, "):");
    append_text(line, sizeof(line), len, a);
    append_text(line, sizeof(line), len, b);
    append_text(line, sizeof(line), len, c);
    ss_write_n(STDERR_FILENO, line, len);  // one write: the line stays whole
}

void nuvix_rt::signal_worker() {
    int saved_errno = errno;
    pthread_kill(worker_thread_handle, SIGALRM);
    errno = saved_errno;
}

void nuvix_rt::wake_held_worker() {
    if (hold_wake_fd[1] < 0) return;
    int saved_errno = errno;
    char byte = 1;
    ssize_t ignored = write(hold_wake_fd[1], &byte, 1);  // a full pipe wakes it as well
    (void)ignored;
    errno = saved_errno;
}

void nuvix_rt::exit_from_timer_thread(int status) {
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
    wake_held_worker();
    signal_worker();
}

// Async-signal-safe: runs in the worker's SIGALRM handler.
void nuvix_rt::hold_while_suspended() {
    int saved_errno = errno;
    worker_held = true;
    while (nuvix_status.suspended && !worker_thread_exit_flag && !hold_released) {
        struct pollfd p;
        p.fd = hold_wake_fd[0];  // poll ignores -1: then a plain one-second sleep
        p.events = POLLIN;
        p.revents = 0;
        poll(&p, 1, 1000);
        char drain[64];
        if (hold_wake_fd[0] >= 0) {
            while (read(hold_wake_fd[0], drain, sizeof(drain)) > 0) {
            }
        }
    }
    worker_held = false;
    errno = saved_errno;
}

// Async-signal-safe. Runs on the worker only when the timer thread asked it
// to act; nothing happens while a critical section is open, whose end then
// carries the request out.
void nuvix_rt::worker_signal_handler(int) {
    int saved_errno = errno;
    // Another thread of the application may take a process-wide SIGALRM;
    // the exit and the hold belong on the worker.
    if (!pthread_equal(pthread_self(), worker_thread_handle)) {
        pthread_kill(worker_thread_handle, SIGALRM);
        errno = saved_errno;
        return;
    }
    if (in_critical_section == 0) {
        if (worker_thread_exit_flag) exit_on_request(worker_thread_exit_status, true);
        if (options.direct_control && nuvix_status.suspended) {
            hold_while_suspended();
            // A quit or abort while held must still end the process.
            if (worker_thread_exit_flag) exit_on_request(worker_thread_exit_status, true);
        }
    }
    errno = saved_errno;
}

void* nuvix_rt::timer_thread(void*) {
    diagnostics_use_alt_stack(); // an overflow of the 32 KB stack still gets its report
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    refresh_utc_offset();
    arm_channel_watch();
    for (;;) {
        if (channel_watch_fd >= 0) {
            sleep_watching_channel(0.1);
        } else {
            nuvix_sleep(0.1);
        }
        if (nuvix_disable_timer_thread) continue;
        if (finishing) {
            if (options.auto_status_msgs) {
                last_wu_cpu_time = process_cpu_time() + initial_wu_cpu_time;
                update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
            }
            nuvix_disable_timer_thread = true;
            continue;
        }
        interrupt_count++;
        if (!nuvix_status.suspended) running_interrupt_count++;
        if (channel_watch_fd < 0) check_channel_file();

        // A held worker may be stopped inside any library call, owning its
        // locks (stdio, allocator, time zone). Meanwhile this thread keeps to
        // the channels, its counters and write(2): the file scans of the
        // trickle channel wait in their channel, and the application's
        // callback waits, until the worker runs again.
        bool worker_stopped = worker_held || (options.direct_control && nuvix_status.suspended);
        if (app_client_shm) {
            if (options.watch_heartbeat) handle_heartbeat_msg();
            if (handle_trickle_downs && !worker_stopped) handle_trickle_down_msg();
            if (options.handle_control_msgs) handle_process_control_msg();
            if (worker_thread_exit_flag) return nullptr;
        }
        if (interrupt_count % 10) continue;

        pthread_mutex_lock(&mutex);
        if (!ready_to_checkpoint) {
            time_until_checkpoint = time_until_checkpoint - 1;
            if (time_until_checkpoint <= 0) ready_to_checkpoint = true;
        }
        pthread_mutex_unlock(&mutex);
        // Once gone the client stays gone: the job runner's ending may take seconds, and the
        // log says so once.
        if (in_critical_section == 0 && !nuvix_status.client_gone &&
            (options.watch_heartbeat || channel_lost) && client_dead()) {
            log_line_safe(" timer handler: client dead, exiting\n");
            if (options.direct_control) {
                exit_from_timer_thread(0);
                return nullptr;
            }
            nuvix_status.client_gone = 1;
        }
        worker_stopped = worker_held || (options.direct_control && nuvix_status.suspended);
        if (!worker_stopped && interrupt_count % 100 == 0) refresh_utc_offset();
        if (options.auto_status_msgs && !nuvix_status.suspended) {
            last_wu_cpu_time = process_cpu_time() + initial_wu_cpu_time;
            update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
        }
        send_trickle_announcement();
        void (*cb)() = timer_callback;
        if (cb && !worker_stopped) cb();
        send_graphics_msgs();
    }
    return nullptr;
}

int nuvix_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return nuvix_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

namespace {

// The last status an application thread formatted: a job runner reports the same figures
// second after second, and formatting them costs more than the rest of its idle second.
struct STATUS_TEXT {
    double inputs[6];
    char msg[MSG_BUF_SIZE];
    bool valid;
};
thread_local STATUS_TEXT last_status_text = {{0, 0, 0, 0, 0, 0}, "", false};

}  // namespace

int nuvix_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received) {
    if (standalone || !app_client_shm) return 0;
    const double inputs[6] = {cpu_time, checkpoint_cpu_time, fraction_done, (double)other_pid, bytes_sent,
                              bytes_received};
    STATUS_TEXT& last = last_status_text;
    if (!last.valid || memcmp(inputs, last.inputs, sizeof(inputs)) != 0) {
        char* msg = last.msg;
        size_t size = sizeof(last.msg);
        c_snprintf(msg, size,
                   "<current_cpu_time>%e</current_cpu_time>\n"
                   "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                   "<fraction_done>%e</fraction_done>\n",
                   cpu_time, checkpoint_cpu_time, fraction_done);
        if (other_pid) append_int(msg, size, "<other_pid>%d</other_pid>\n", other_pid);
        if (bytes_sent) append_fmt(msg, size, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
        if (bytes_received) append_fmt(msg, size, "<bytes_received>%f</bytes_received>\n", bytes_received);
        memcpy(last.inputs, inputs, sizeof(inputs));
        last.valid = true;
    }
    if (!app_client_shm->block->status_out.send_msg(last.msg)) return ERR_WRITE_FAILED;
    return 0;
}

int nuvix_register_timer_callback(void (*callback)()) {
    timer_callback = callback;
    return 0;
}

int nuvix_fraction_done(double fraction) {
    fraction_done = fraction;
    return 0;
}

double nuvix_get_fraction_done() {
    return fraction_done;
}

int nuvix_wu_cpu_time(double& cpu_time) {
    cpu_time = last_wu_cpu_time;
    return 0;
}

double nuvix_elapsed_time() {
    return running_interrupt_count * 0.1;
}

double nuvix_worker_thread_cpu_time() {
    return process_cpu_time();
}
