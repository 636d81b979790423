// Everything in this file runs in signal handlers or between fork and exec: async-signal-safe
// calls only, on stack buffers, and errno restored before returning.
#include "signal_safe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// The caller's errno is put back because a handler can run between a failed call and the code that
// checks its errno. A short write moves data forward and lowers len, so the loop continues with
// the unwritten rest.
void ss_write_n(int fd, const char* data, size_t len) {
    int saved_errno = errno;
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        len -= (size_t)n;
    }
    errno = saved_errno;
}

void ss_write(int fd, const char* text) {
    if (text) ss_write_n(fd, text, strlen(text));
}

void ss_write_parts(int fd, const char* a, const char* b, const char* c, const char* d) {
    ss_write(fd, a);
    ss_write(fd, b);
    ss_write(fd, c);
    ss_write(fd, d);
}

char* ss_format_long(long value, char* buf) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic gives the magnitude even for the most negative long, which
    // has no positive counterpart: -5 becomes 5.
    unsigned long v = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    // Digits come out lowest first and are reversed below: 120 is stored as 0, 2, 1. Testing after
    // the first round makes zero yield one digit.
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 22);
    int len = 0;
    if (value < 0) buf[len++] = '-';
    while (n > 0) buf[len++] = digits[--n];
    buf[len] = 0;
    return buf;
}

// Moves p past the digits it consumes, so callers can look at what follows the number. value is
// set only on success; a number above limit fails with p left on the digit that exceeded it.
static bool parse_uint(const char*& p, unsigned long long& value, unsigned long long limit) {
    if (*p < '0' || *p > '9') return false;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (unsigned long long)(*p - '0');
        if (v > limit) return false;
        p++;
    }
    value = v;
    return true;
}

static bool parse_pid(const char*& p, int& pid) {
    unsigned long long v;
    // The limit is the largest int, so the cast keeps the value; 2147483648 is refused.
    if (!parse_uint(p, v, 0x7fffffff)) return false;
    pid = (int)v;
    return true;
}

// size must be at least 1, since size - 1 would wrap for 0. Content beyond the buffer is cut
// without notice, and a read error after some bytes returns what arrived so far.
int ss_read_small_file(const char* path, char* buf, size_t size) {
    int saved_errno = errno;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved_errno;
        return -1;
    }
    size_t n = 0;
    while (n < size - 1) {
        ssize_t got = read(fd, buf + n, size - 1 - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += (size_t)got;
    }
    close(fd);
    buf[n] = 0;
    errno = saved_errno;
    return (int)n;
}

// An optionally negative decimal field (tpgid and priority may be below zero).
static bool parse_signed(const char*& p, long long& value) {
    bool negative = *p == '-';
    if (negative) p++;
    unsigned long long v;
    if (!parse_uint(p, v, ~0ULL / 10)) return false;
    value = negative ? (long long)(0ULL - v) : (long long)v;
    return true;
}

bool ss_parse_stat_line(const char* line, SS_STAT& st) {
    const char* open_paren = strchr(line, '(');
    const char* close_paren = strrchr(line, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return false;
    if (close_paren[1] != ' ' || !close_paren[2] || close_paren[3] != ' ') return false;
    size_t len = (size_t)(close_paren - open_paren - 1);
    if (len >= sizeof(st.comm)) len = sizeof(st.comm) - 1;
    memcpy(st.comm, open_paren + 1, len);
    st.comm[len] = 0;
    st.state = close_paren[2];
    // Fields 4 (the parent) to 24 (rss) follow the state, one blank apart.
    long long v[25];
    const char* p = close_paren + 4;
    for (int field = 4; field <= 24; field++) {
        if (field > 4) {
            if (*p != ' ') return false;
            p++;
        }
        if (!parse_signed(p, v[field])) return false;
    }
    if (v[4] < 0 || v[4] > 0x7fffffff) return false;
    st.ppid = (int)v[4];
    st.session = (int)v[6];
    st.majflt = (unsigned long)v[12];
    st.utime = (unsigned long long)v[14];
    st.stime = (unsigned long long)v[15];
    st.cutime = (unsigned long long)v[16];
    st.cstime = (unsigned long long)v[17];
    st.priority = (long)v[18];
    st.num_threads = (long)v[20];
    st.start_time = (unsigned long long)v[22];
    st.vsize = (unsigned long long)v[23];
    st.rss = v[24];
    return true;
}

bool ss_read_stat_fields_fd(int fd, SS_STAT& st) {
    int saved_errno = errno;
    char buf[1024];
    ssize_t got;
    do {
        got = pread(fd, buf, sizeof(buf) - 1, 0);
    } while (got < 0 && errno == EINTR);
    errno = saved_errno;
    if (got <= 0) return false;
    buf[got] = 0;
    return ss_parse_stat_line(buf, st);
}

bool ss_read_stat_fd(int fd, int& ppid, char& state, unsigned long long& start_time) {
    SS_STAT st;
    if (!ss_read_stat_fields_fd(fd, st)) return false;
    ppid = st.ppid;
    state = st.state;
    start_time = st.start_time;
    return true;
}

int ss_open_stat(int pid) {
    int saved_errno = errno;
    char path[40] = "/proc/";
    char digits[24];
    ss_format_long(pid, digits);
    size_t len = 6 + strlen(digits);
    memcpy(path + 6, digits, strlen(digits));
    memcpy(path + len, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    errno = saved_errno;
    return fd;
}

bool ss_read_stat_fields(int pid, SS_STAT& st) {
    int fd = ss_open_stat(pid);
    if (fd < 0) return false;
    bool read = ss_read_stat_fields_fd(fd, st);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return read;
}

bool ss_read_stat(int pid, int& ppid, char& state, unsigned long long& start_time) {
    SS_STAT st;
    if (!ss_read_stat_fields(pid, st)) return false;
    ppid = st.ppid;
    state = st.state;
    start_time = st.start_time;
    return true;
}

static bool contains(const int* pids, int count, int pid) {
    for (int i = 0; i < count; i++) {
        if (pids[i] == pid) return true;
    }
    return false;
}

// Calls each(number) for every entry of the open directory whose name is a number (process ids
// in /proc, descriptors in /proc/self/fd); getdents64 on a stack buffer, nothing allocated.
template <typename EACH>
static void each_numbered_entry(int dir, EACH each) {
    alignas(8) char buf[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, dir, buf, sizeof(buf));
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            struct dirent64* entry = (struct dirent64*)(buf + off);
            off += entry->d_reclen;
            const char* name = entry->d_name;
            int number;
            // parse_pid has moved name past the digits, so anything left over rejects an entry
            // such as 12ab, while self or .. fails at its first character.
            if (!parse_pid(name, number) || *name) continue;
            each(number);
        }
    }
}

// One pass over /proc: adds every living process whose parent is root or already listed.
static bool scan_once(int root, int* pids, int& count, int max_pids) {
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool added = false;
    each_numbered_entry(dir, [&](int pid) {
        int ppid;
        char state;
        unsigned long long start_time;
        if (!ss_read_stat(pid, ppid, state, start_time) || state == 'Z' || state == 'X') return;
        if (ppid != root && !contains(pids, count, ppid)) return;
        if (contains(pids, count, pid) || count >= max_pids) return;
        pids[count++] = pid;
        added = true;
    });
    close(dir);
    return added;
}

// "/proc/<pid>/task/<tid>/children" into path (at least 64 bytes).
static void children_path(int pid, int tid, char* path, size_t size) {
    char number[24];
    ss_copy(path, size, "/proc/");
    ss_append(path, size, ss_format_long(pid, number));
    ss_append(path, size, "/task/");
    if (tid > 0) {
        ss_append(path, size, ss_format_long(tid, number));
        ss_append(path, size, "/children");
    }
}

// Appends the children every thread of pid names in its children file (ids separated by
// spaces, read in pieces). False when the kernel offers no such file.
static bool append_children(int pid, int* pids, int& count, int max_pids) {
    char path[96];
    children_path(pid, 0, path, sizeof(path));
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno == ENOENT || errno == ESRCH;  // the process has gone meanwhile
    bool offered = true;
    each_numbered_entry(dir, [&](int tid) {
        children_path(pid, tid, path, sizeof(path));
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT && errno != ESRCH) offered = false;
            return;
        }
        char buf[512];
        long value = -1;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] >= '0' && buf[i] <= '9') {
                    value = (value < 0 ? 0 : value * 10) + (buf[i] - '0');
                } else if (value >= 0) {
                    if (count < max_pids) pids[count++] = (int)value;
                    value = -1;
                }
            }
        }
        if (value >= 0 && count < max_pids) pids[count++] = (int)value;
        close(fd);
    });
    close(dir);
    return offered;
}

// The tree by its children files, generation by generation down to depth (0: all): work in
// proportion to the tree, not to every process of the host. False when the kernel offers no
// children files.
static bool list_by_children(int root, int* pids, int& count, int max_pids, int depth, bool& full) {
    int listed = 0;
    if (!append_children(root, pids, listed, max_pids)) return false;
    int generation_end = listed;
    for (int next = 0, generation = 1; next < listed; next++) {
        if (next == generation_end) {
            generation_end = listed;
            generation++;
        }
        if (depth > 0 && generation >= depth) break;
        if (!append_children(pids[next], pids, listed, max_pids)) return false;
    }
    full = listed >= max_pids;
    // Zombies are no living descendants; a child that ended meanwhile is left out too.
    count = 0;
    for (int i = 0; i < listed; i++) {
        int ppid;
        char state;
        unsigned long long start_time;
        if (ss_read_stat(pids[i], ppid, state, start_time) && state != 'Z' && state != 'X') pids[count++] = pids[i];
    }
    return true;
}

int ss_list_descendants(int pid, int* pids, int max_pids) {
    bool full;
    return ss_list_descendants_to_depth(pid, pids, max_pids, 0, full);
}

int ss_list_descendants_to_depth(int pid, int* pids, int max_pids, int depth, bool& full) {
    int saved_errno = errno;
    int count = 0;
    if (!list_by_children(pid, pids, count, max_pids, depth, full)) {
        count = 0;
        // A pass can meet a child before its parent; repeat until nothing new turns up.
        while (scan_once(pid, pids, count, max_pids)) {
        }
        full = count >= max_pids;
    }
    errno = saved_errno;
    return count;
}

void ss_signal_all(const int* pids, int count, int sig) {
    int saved_errno = errno;
    for (int i = 0; i < count; i++) {
        // kill treats 0 as the caller's process group and negative numbers as groups or every
        // reachable process, so such ids are skipped.
        if (pids[i] > 0) kill(pids[i], sig);
    }
    errno = saved_errno;
}

double ss_monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void ss_sleep_ms(long ms) {
    int saved_errno = errno;
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
    // nanosleep stores the unslept time back into pause, so an interrupted sleep resumes with the
    // rest instead of starting over.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

// Digits are collected lowest first, padded with zeros and then reversed: 0x1a with min_digits 4
// gives 001a.
char* ss_format_hex(unsigned long long value, int min_digits, char* buf) {
    static const char digits[] = "0123456789abcdef";
    if (min_digits > 16) min_digits = 16;
    char rev[16];
    int n = 0;
    do {
        rev[n++] = digits[value & 0xf];
        value >>= 4;
    } while (value && n < 16);
    while (n < min_digits) rev[n++] = '0';
    int len = 0;
    while (n > 0) buf[len++] = rev[--n];
    buf[len] = 0;
    return buf;
}

void ss_copy(char* buf, size_t size, const char* text) {
    if (size == 0) return;
    buf[0] = 0;
    ss_append(buf, size, text);
}

void ss_append(char* buf, size_t size, const char* text) {
    if (size == 0 || !text) return;
    size_t len = strnlen(buf, size);
    if (len >= size) {
        buf[size - 1] = 0;
        return;
    }
    size_t n = strlen(text);
    // One byte stays reserved for the terminator: 5 characters in a buffer of 8 leave room for 2
    // more.
    if (n > size - 1 - len) n = size - 1 - len;
    memmove(buf + len, text, n);
    buf[len + n] = 0;
}

static bool kept(const int* keep, int count, int fd) {
    for (int i = 0; i < count; i++) {
        if (keep[i] == fd) return true;
    }
    return false;
}

// Without close_range: the open descriptors are read from /proc/self/fd first and closed
// afterwards, so that closing never disturbs the directory listing in progress.
static void close_listed_fds(int lowest, const int* keep, int count) {
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    int fds[1024];
    int nfds = 0;
    each_numbered_entry(dir, [&](int fd) {
        if (fd >= lowest && fd != dir && !kept(keep, count, fd) && nfds < 1024) fds[nfds++] = fd;
    });
    close(dir);
    for (int i = 0; i < nfds; i++) close(fds[i]);
}

// With lowest 3 and keep holding 9 and 5, the ranges are 3 to 4, 6 to 8 and 10 upward. Each round
// picks the smallest kept descriptor at or above from, so keep needs no order and may hold
// duplicates.
void ss_close_fds_from(int lowest, const int* keep, int count) {
    int saved_errno = errno;
    // Ranges between the kept descriptors, lowest first.
    int from = lowest;
    bool done = true;
    for (;;) {
        int next = -1;
        for (int i = 0; i < count; i++) {
            if (keep[i] >= from && (next < 0 || keep[i] < next)) next = keep[i];
        }
        unsigned int last = next < 0 ? ~0U : (unsigned int)next - 1;
        if (next < 0 || next > from) {
#ifdef SYS_close_range
            if (syscall(SYS_close_range, (unsigned int)from, last, 0) != 0) done = false;
#else
            done = false;
#endif
        }
        if (next < 0 || !done) break;
        from = next + 1;
    }
    if (!done) close_listed_fds(lowest, keep, count);
    errno = saved_errno;
}

bool ss_same_process_alive(int pid, unsigned long long start_time) {
    int ppid;
    char state;
    unsigned long long now_start;
    if (pid <= 0 || !ss_read_stat(pid, ppid, state, now_start)) return false;
    return now_start == start_time && state != 'Z' && state != 'X';
}

void ss_terminate(int pid) {
    if (pid <= 0) return;  // never the process group
    int saved_errno = errno;
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
    errno = saved_errno;
}

bool ss_terminate_if_same(int pid, unsigned long long start_time) {
    if (!ss_same_process_alive(pid, start_time)) return false;
    ss_terminate(pid);
    return true;
}

bool ss_signal_if_same(int pid, unsigned long long start_time, int sig) {
    if (!ss_same_process_alive(pid, start_time)) return false;
    int saved_errno = errno;
    bool sent = kill(pid, sig) == 0;
    errno = saved_errno;
    return sent;
}

bool ss_signal_io_to_thread(int fd, int sig) {
    int saved_errno = errno;
    struct f_owner_ex owner = {F_OWNER_TID, (pid_t)syscall(SYS_gettid)};
    int flags = fcntl(fd, F_GETFL);
    // Owner and signal are set before O_ASYNC switches delivery on, so the first event already
    // reaches this thread with sig. The other status flags are kept by the OR.
    bool armed = flags >= 0 && fcntl(fd, F_SETOWN_EX, &owner) == 0 && fcntl(fd, F_SETSIG, sig) == 0 &&
                 fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
    errno = saved_errno;
    return armed;
}
