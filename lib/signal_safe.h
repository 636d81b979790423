// Pieces for the rare paths: code that runs in a signal handler or between fork and exec.
// Every function here uses only async-signal-safe calls on the caller's fixed buffers (raw
// write(2), open/read of /proc, getdents64, kill, waitpid, nanosleep): no allocation, no
// stdio, no locks. Shared by the runtime, diagnostics and the job runner; errno is preserved.
#ifndef NUVIX_SIGNAL_SAFE_H
#define NUVIX_SIGNAL_SAFE_H

#include <stddef.h>

// Writes all of text to fd, retrying short writes and EINTR; stops silently on an error.
void ss_write(int fd, const char* text);
void ss_write_n(int fd, const char* data, size_t len);

// Writes up to four pieces to fd one after another (null pieces are skipped).
void ss_write_parts(int fd, const char* a, const char* b = nullptr, const char* c = nullptr,
                    const char* d = nullptr);

// Decimal text of value into buf (at least 24 bytes), terminated; returns buf.
char* ss_format_long(long value, char* buf);

// Up to size - 1 bytes of a small file (a /proc entry) into buf, terminated; the count read,
// -1 when it cannot be opened.
int ss_read_small_file(const char* path, char* buf, size_t size);

// The fields of a /proc/<pid>/stat line the system uses; times in clock ticks.
struct SS_STAT {
    char state;
    int ppid;
    int session;
    unsigned long majflt;
    unsigned long long utime, stime;    // the process's own
    unsigned long long cutime, cstime;  // of its reaped children
    long priority;
    long num_threads;
    unsigned long long start_time;
    unsigned long long vsize;  // bytes
    long long rss;             // pages
    char comm[64];             // the name between the parentheses, cut to fit
};

// The one reader of a stat line (the fields up to rss): false when it is not as the kernel
// writes it. The name may hold blanks and parentheses, so the fields follow the last ')'.
bool ss_parse_stat_line(const char* line, SS_STAT& st);
// The stat line of pid, or through a descriptor of /proc/<pid>/stat kept open; false when
// the process is gone or the line cannot be read.
bool ss_read_stat_fields(int pid, SS_STAT& st);
bool ss_read_stat_fields_fd(int fd, SS_STAT& st);

// Parent, state letter and start time (clock ticks after boot) of pid from /proc/<pid>/stat.
// False when the process is gone or the file cannot be read.
bool ss_read_stat(int pid, int& ppid, char& state, unsigned long long& start_time);
// The same through a descriptor of /proc/<pid>/stat kept open (ss_open_stat: -1 when the
// process is gone); it stays bound to that process, so a later one that reuses the id never
// reads through it.
int ss_open_stat(int pid);
bool ss_read_stat_fd(int fd, int& ppid, char& state, unsigned long long& start_time);

// Ids of the living descendants of pid (pid excluded; zombies left out), at most max_pids;
// returns the count. Read through the tree's children files where the kernel has them (work in
// proportion to the tree), else by passes over all of /proc.
int ss_list_descendants(int pid, int* pids, int max_pids);
// The same down to depth generations below pid (1: its children; 0: all); full tells that the
// room ran out, so that more may be there (zombies take room before they are left out).
// Without children files every generation is listed.
int ss_list_descendants_to_depth(int pid, int* pids, int max_pids, int depth, bool& full);

// Sends sig to each of the count processes.
void ss_signal_all(const int* pids, int count, int sig);

// Seconds of CLOCK_MONOTONIC.
double ss_monotonic_seconds();

// Sleeps for the given milliseconds (nanosleep, resumed after interruptions).
void ss_sleep_ms(long ms);

// ---- crash report pieces ----

// Lower-case hexadecimal digits of value into buf (at least 17 bytes), no "0x", at least
// min_digits of them (zero-padded, at most 16); terminated; returns buf.
char* ss_format_hex(unsigned long long value, int min_digits, char* buf);

// Copies or appends text into the terminated string in buf of size bytes, cutting what does
// not fit.
void ss_copy(char* buf, size_t size, const char* text);
void ss_append(char* buf, size_t size, const char* text);

// Closes every descriptor from lowest up except the count listed in keep (close_range, or a
// scan of /proc/self/fd where the kernel lacks it).
void ss_close_fds_from(int lowest, const int* keep = nullptr, int count = 0);

// True when pid is alive (not a zombie) and started at start_time: the same process as when
// the time was read, not a later one that reused the id.
bool ss_same_process_alive(int pid, unsigned long long start_time);

// Asks pid to end: SIGTERM, then SIGCONT, since a stopped process acts on SIGTERM only once
// continued. The _if_same form first checks that pid is still the process that started at
// start_time; false if not.
void ss_terminate(int pid);
bool ss_terminate_if_same(int pid, unsigned long long start_time);

// Sends sig to pid only if it is still the process that started at start_time; false if not.
bool ss_signal_if_same(int pid, unsigned long long start_time, int sig);

// Has fd raise sig (0: SIGIO) on the calling thread whenever it has news (O_ASYNC, the thread
// its owner), so that the thread can sleep in sigtimedwait with sig blocked. False when the
// kernel refuses.
bool ss_signal_io_to_thread(int fd, int sig);

#endif
