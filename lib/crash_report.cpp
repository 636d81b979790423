// The crash report written to standard error before the process ends.
//
// The report is mostly made inside a fatal-signal handler, often after the
// heap has been corrupted, with a lock of the allocator or of stdio held by
// the crashed thread. So everything from PrintBacktrace down uses only
// async-signal-safe calls on fixed buffers and on what crash_report_prepare
// set up beforehand: raw write(2) to descriptor 2, open/read of /proc,
// backtrace_symbols_fd into a memory file, and the translation tools started
// vfork-style (clone sharing memory, parent held until execve) and read with
// a time limit. No malloc, no stdio, no
// locks taken.

#include "crash_report.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

#include "crash_report_kit.h"
#include "signal_safe.h"

static const CRASH_REPORT_SOURCES default_sources = {
    "/usr/bin/addr2line", "/usr/bin/c++filt", "/etc/os-release", "/proc/self"};
static CRASH_REPORT_SOURCES sources = default_sources;

static const int MAX_FRAMES = 128;
static const int LINE_SIZE = 1024;
// All translation of one report, however many lines, ends within this time;
// the lines not yet translated are written as the system gave them.
static const int TOOLS_BUDGET_MS = 3000;
// How long a tool whose input was closed gets to exit before SIGKILL, and how
// long its end is then awaited.
static const int TOOL_EXIT_MS = 200;
static const int TOOL_KILL_MS = 500;

// ---- state made ready before any signal ----

static bool prepared = false;
static int prepared_pid = 0;
static long utc_offset_seconds = 0;  // local time minus UTC when prepared
static int lines_fd = -1;            // memory file that takes backtrace_symbols_fd's lines
static int null_fd = -1;             // standard error of the tools
static std::atomic<bool> lines_busy{false};
static bool exe_known = false;
static uintptr_t exe_bias = 0;       // load bias of the executable (0 when not relocatable)
static uintptr_t exe_low = 0, exe_high = 0;
static std::atomic<int> tool_pids[2];

void crash_report_set_sources(const CRASH_REPORT_SOURCES& s) { sources = s; }
void crash_report_reset_sources() { sources = default_sources; }

// Return addresses of the calling thread's frames, the caller's first, as backtrace() gives
// them. The unwinder is called directly: it is linked into the program (or already loaded
// with the C++ runtime), whereas backtrace() loads a shared copy of it on first use.
struct FRAME_WALK {
    void** frames;
    int max;
    int count;  // -1 while on the walker's own frame
};

static _Unwind_Reason_Code record_frame(struct _Unwind_Context* context, void* arg) {
    FRAME_WALK* walk = static_cast<FRAME_WALK*>(arg);
    if (walk->count >= 0) walk->frames[walk->count] = (void*)_Unwind_GetIP(context);
    if (++walk->count >= walk->max) return _URC_END_OF_STACK;
    return _URC_NO_REASON;
}

static __attribute__((noinline)) int walk_frames(void** frames, int max) {
    if (max <= 0) return 0;
    FRAME_WALK walk = {frames, max, -1};
    _Unwind_Backtrace(record_frame, &walk);
    int count = walk.count < 0 ? 0 : walk.count;
    // The outermost frame has no return address.
    if (count > 1 && frames[count - 1] == nullptr) count--;
    return count;
}

static int note_executable(struct dl_phdr_info* info, size_t, void*) {
    exe_bias = (uintptr_t)info->dlpi_addr;
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = exe_bias + (uintptr_t)ph.p_vaddr;
        if (start < low) low = start;
        if (start + ph.p_memsz > high) high = start + (uintptr_t)ph.p_memsz;
    }
    exe_low = low;
    exe_high = high;
    exe_known = high > low;
    return 1; // the first entry is the executable
}

void crash_report_prepare() {
    // localtime takes a lock and reads files; the report adds this offset instead.
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) utc_offset_seconds = local.tm_gmtoff;

    dl_iterate_phdr(note_executable, nullptr);

    if (null_fd < 0) null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // After a fork the memory file would be shared with the parent.
    int pid = (int)getpid();
    if (lines_fd >= 0 && prepared_pid != pid) {
        close(lines_fd);
        lines_fd = -1;
    }
    if (lines_fd < 0) lines_fd = memfd_create("crash_report_lines", MFD_CLOEXEC);
    prepared_pid = pid;
    prepared = true;
}

// Not used by the report itself (stdio); for callers that read a tool's output.
char* BT_PersistentFGets(char* buf, int size, FILE* f) {
    if (size <= 0) return nullptr;
    buf[0] = 0;
    if (size == 1) return nullptr;
    for (;;) {
        int len = (int)strlen(buf);
        if (len >= size - 1 || strchr(buf, '\n')) break;
        // An interrupted fgets returns null but may have stored part of the line
        // without terminating it; the zeroed rest keeps that part readable.
        memset(buf + len, 0, (size_t)(size - len));
        if (!fgets(buf + len, size - len, f)) {
            if (feof(f)) break;
            if (ferror(f) && errno == EINTR) {
                clearerr(f);
                continue;
            }
            break;
        }
    }
    return buf[0] ? buf : nullptr;
}

// ---- everything below runs in signal handlers: async-signal-safe only ----

// The kernel's short name (comm) is cut to 15 characters, so the name is taken
// from the executable's path when that can be read.
void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size) {
    if (name_size > 0) name[0] = 0;
    if (path_size > 0) path[0] = 0;
    if (name_size <= 1 || path_size <= 1) return;
    int saved_errno = errno;
    char file[1024];
    ss_copy(file, sizeof(file), sources.proc_self);
    ss_append(file, sizeof(file), "/comm");
    if (ss_read_small_file(file, name, (size_t)name_size) < 0) {
        errno = saved_errno;
        return;
    }
    char* nl = strchr(name, '\n');
    if (nl) *nl = 0;

    ss_copy(file, sizeof(file), sources.proc_self);
    ss_append(file, sizeof(file), "/exe");
    ssize_t n = readlink(file, path, (size_t)path_size - 1);
    path[n > 0 ? n : 0] = 0;
    errno = saved_errno;
    // An executable replaced while running is shown with this suffix.
    static const char deleted[] = " (deleted)";
    size_t len = strlen(path);
    if (len > sizeof(deleted) - 1 && !strcmp(path + len - (sizeof(deleted) - 1), deleted)) {
        path[len - (sizeof(deleted) - 1)] = 0;
    }
    const char* slash = strrchr(path, '/');
    if (slash && slash[1]) ss_copy(name, (size_t)name_size, slash + 1);
}

// Value of `key` ("PRETTY_NAME=") in an os-release text, quotes removed.
static bool os_release_value(const char* text, const char* key, char* out, size_t size) {
    size_t key_len = strlen(key);
    for (const char* line = text; line && *line; ) {
        if (!strncmp(line, key, key_len)) {
            const char* v = line + key_len;
            const char* end = strchr(v, '\n');
            if (!end) end = v + strlen(v);
            if (*v == '"' || *v == '\'') {
                v++;
                if (end > v && (end[-1] == '"' || end[-1] == '\'')) end--;
            }
            size_t n = (size_t)(end - v);
            if (n >= size) n = size - 1;
            memcpy(out, v, n);
            out[n] = 0;
            return true;
        }
        line = strchr(line, '\n');
        if (line) line++;
    }
    return false;
}

static void print_system_version() {
    char text[1024];
    if (ss_read_small_file(sources.version_file, text, sizeof(text)) < 0) return;
    char version[256], build[256];
    if (os_release_value(text, "PRETTY_NAME=", version, sizeof(version))) {
        ss_write_parts(2, "System version: ", version);
        if (os_release_value(text, "BUILD_ID=", build, sizeof(build))) {
            ss_write_parts(2, " build ", build);
        }
    }
    ss_write(2, "\n");
}

static void two_digits(char* out, int v, char lead) {
    out[0] = v >= 10 ? (char)('0' + v / 10) : lead;
    out[1] = (char)('0' + v % 10);
}

// The local time in asctime's form ("Thu Dec 24 21:48:05 2026\n"), from the
// offset found when the report was prepared.
static void print_time() {
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long t = (long long)ts.tv_sec + utc_offset_seconds;
    long long day_count = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    long long secs = t - day_count * 86400;
    int weekday = (int)(((day_count + 4) % 7 + 7) % 7);
    // Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
    long long z = day_count + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int mday = (int)(doy - (153 * mp + 2) / 5 + 1);
    int month = (int)(mp < 10 ? mp + 3 : mp - 9);
    long year = (long)(yoe + era * 400 + (month <= 2));

    char text[32];
    memcpy(text, days + weekday * 3, 3);
    text[3] = ' ';
    memcpy(text + 4, months + (month - 1) * 3, 3);
    text[7] = ' ';
    two_digits(text + 8, mday, ' ');
    text[10] = ' ';
    two_digits(text + 11, (int)(secs / 3600), '0');
    text[13] = ':';
    two_digits(text + 14, (int)(secs / 60 % 60), '0');
    text[16] = ':';
    two_digits(text + 17, (int)(secs % 60), '0');
    text[19] = ' ';
    text[20] = 0;
    char digits[24];
    ss_write_parts(2, text, ss_format_long(year, digits), "\n\n");
}

// A translation tool running beside the report, fed and read one line at a
// time through a socket (send with MSG_NOSIGNAL: a tool that dies raises no
// SIGPIPE in the dying process).
struct TOOL {
    int slot;        // index in tool_pids
    int pid;
    int fd;
    bool alive;
};

static char* const tool_env[] = {(char*)"LC_ALL=C", nullptr};

// What the child needs between its start and execve.
struct TOOL_START {
    int socket_fd;
    char* const* argv;
    sigset_t mask;  // the caller's signal mask, for the tool
};

// The child's own stack: the report may run on an alternate signal stack,
// which the child must not share. Only one tool starts at a time, and the
// parent waits until the child has called execve, so one stack serves all.
#if defined(__SANITIZE_ADDRESS__)
alignas(64) static char child_stack[256 * 1024];
#else
alignas(64) static char child_stack[64 * 1024];
#endif

// The child, between clone and execve: async-signal-safe calls only, and
// nothing written that the parent reads (the memory is shared).
static int exec_tool(void* arg) {
    const TOOL_START& start = *(const TOOL_START*)arg;
    // No handler of ours may run in the child before execve replaces it.
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) || sa.sa_handler == SIG_IGN ||
            sa.sa_handler == SIG_DFL) {
            continue;
        }
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
    }
    dup2(start.socket_fd, 0);
    dup2(start.socket_fd, 1);
    if (null_fd >= 0) dup2(null_fd, 2); // its complaints are not the report's
    sigprocmask(SIG_SETMASK, &start.mask, nullptr);
    execve(start.argv[0], start.argv, tool_env);
    _exit(127);
}

static bool start_tool(TOOL& t, char* const argv[]) {
    t.pid = 0;
    t.fd = -1;
    t.alive = false;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) return false;
    TOOL_START start;
    start.socket_fd = sv[1];
    start.argv = argv;
    // fork would take the allocator's locks (held, perhaps, by the crashed
    // thread) and run fork handlers; a vfork-style clone takes none.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &start.mask);
    int saved_errno = errno;
    int pid = clone(exec_tool, child_stack + sizeof(child_stack), CLONE_VM | CLONE_VFORK | SIGCHLD,
                    &start);
    errno = saved_errno;
    pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        return false;
    }
    t.pid = pid;
    t.fd = sv[0];
    t.alive = true;
    tool_pids[t.slot].store(pid);
    return true;
}

// True once the tool has ended (or is no child of ours); does not reap it.
static bool tool_ended(int pid) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT)) return errno != EINTR;
    return info.si_pid == pid;
}

static bool await_tool_end(int pid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (tool_ended(pid)) return true;
        ss_sleep_ms(10);
    }
    return tool_ended(pid);
}

static void stop_tool(TOOL& t) {
    if (!t.pid) return;
    int saved_errno = errno;
    close(t.fd);
    t.alive = false;
    // A tool that hangs must not hold the dying process up.
    if (!await_tool_end(t.pid, TOOL_EXIT_MS)) {
        kill(t.pid, SIGKILL);
        await_tool_end(t.pid, TOOL_KILL_MS);
    }
    // Cleared before the reaping wait, so the watchdog never signals a reused ID.
    tool_pids[t.slot].store(0);
    waitpid(t.pid, nullptr, WNOHANG);
    t.pid = 0;
    errno = saved_errno;
}

void crash_report_stop_tools() {
    for (std::atomic<int>& pid : tool_pids) {
        int p = pid.exchange(0);
        if (p > 0) kill(p, SIGKILL);
    }
}

static int ms_left(double deadline) {
    double left = deadline - ss_monotonic_seconds();
    return left > 0 ? (int)(left * 1000) + 1 : 0;
}

// Sends `query` and reads one answer line (newline dropped); a tool that
// fails or stays silent past the deadline is not asked again.
static bool ask_tool(TOOL& t, const char* query, char* answer, size_t size, double deadline) {
    answer[0] = 0;
    if (!t.alive) return false;
    int saved_errno = errno;
    size_t len = strlen(query);
    while (len) {
        ssize_t w = send(t.fd, query, len, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t.alive = false;
            errno = saved_errno;
            return false;
        }
        query += w;
        len -= (size_t)w;
    }
    size_t n = 0;
    while (n < size - 1) {
        struct pollfd pfd = {t.fd, POLLIN, 0};
        int r = poll(&pfd, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR) continue;
        char c;
        ssize_t got = r > 0 ? read(t.fd, &c, 1) : 0;
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            t.alive = false;
            errno = saved_errno;
            return false;
        }
        if (c == '\n') break;
        answer[n++] = c;
    }
    answer[n] = 0;
    errno = saved_errno;
    return true;
}

static bool tool_present(const char* path) {
    if (!path || !*path) return false;
    int saved_errno = errno;
    bool present = access(path, X_OK) == 0;
    errno = saved_errno;
    return present;
}

// Address to ask the address tool about, when `addr` lies in the executable;
// a position-independent executable is asked about its offset.
static bool executable_address(void* addr, unsigned long long& out) {
    uintptr_t a = (uintptr_t)addr;
    if (!exe_known || a < exe_low || a >= exe_high) return false;
    out = (unsigned long long)(a - exe_bias);
    return true;
}

// "file(_Z3foov+0x12) [0x4005d6]" becomes "file(foo()+0x12) [0x4005d6]".
static void demangle_line(TOOL& demangler, char* line, size_t size, double deadline) {
    char* open_paren = strrchr(line, '('); // the file's own path may hold one too
    if (!open_paren || open_paren[1] != '_') return;
    char* name = open_paren + 1;
    size_t name_len = strcspn(name, "+)");
    char mangled[LINE_SIZE];
    if (name_len + 2 > sizeof(mangled)) return;
    memcpy(mangled, name, name_len);
    mangled[name_len] = '\n';
    mangled[name_len + 1] = 0;
    char readable[LINE_SIZE];
    if (!ask_tool(demangler, mangled, readable, sizeof(readable), deadline) || !readable[0]) {
        return;
    }
    char rest[LINE_SIZE];
    ss_copy(rest, sizeof(rest), name + name_len);
    *name = 0;
    ss_append(line, size, readable);
    ss_append(line, size, rest);
}

// An address the tool could not place comes back as a number ("0x...") or,
// from addr2line, as "??:0".
static bool resolved(const char* answer) {
    return answer[0] && !strstr(answer, "0x") && strncmp(answer, "??", 2) != 0;
}

// The answer takes the place of the bracketed address at the line's end:
// "file(foo()+0x12) [0x4005d6]" becomes "file(foo()+0x12)  a.cpp:7". The file is
// the program's path as started, which may hold blanks and "0x" of its own.
static void append_location(char* line, size_t size, const char* answer) {
    char* blank = nullptr;
    for (char* at = strstr(line, " [0x"); at; at = strstr(at + 1, " [0x")) blank = at;
    if (blank) blank[1] = 0;
    ss_append(line, size, " ");
    ss_append(line, size, answer);
    char* nl = strchr(line, '\n');
    if (nl) *nl = 0;
}

// backtrace_symbols_fd writes "file(sym+0x12)[0x4005d6]"; the report's lines
// keep the usual form with a blank before the address.
static void separate_address(char* line, size_t size) {
    char* at = strstr(line, ")[0x");
    if (!at) return;
    char rest[LINE_SIZE];
    ss_copy(rest, sizeof(rest), at + 1);
    at[1] = 0;
    ss_append(line, size, " ");
    ss_append(line, size, rest);
}

// Lines read back from the memory file; a line longer than the buffer is cut.
struct LINE_READER {
    int fd;
    char buf[4096];
    size_t start;
    size_t end;
};

static bool read_line(LINE_READER& r, char* line, size_t size) {
    size_t n = 0;
    bool any = false;
    for (;;) {
        if (r.start == r.end) {
            ssize_t got = read(r.fd, r.buf, sizeof(r.buf));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            r.start = 0;
            r.end = (size_t)got;
        }
        char c = r.buf[r.start++];
        any = true;
        if (c == '\n') break;
        if (n < size - 1) line[n++] = c;
    }
    line[n] = 0;
    return any;
}

// The system's text line of every frame, in a memory file, rewound; -1 when
// no memory file can be had (then the caller writes the lines straight out).
static int frame_lines(void** frames, int count) {
    int fd = lines_fd;
    if (fd >= 0 && prepared_pid != (int)getpid()) fd = -1; // a forked child's own file
    if (fd < 0) fd = memfd_create("crash_report_lines", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, 0) || lseek(fd, 0, SEEK_SET) != 0) return -1;
    backtrace_symbols_fd(frames, count, fd);
    if (lseek(fd, 0, SEEK_SET) != 0) return -1;
    return fd;
}

static void print_frames(void** frames, int count, const char* exe_path) {
    int saved_errno = errno;
    // A second report at the same time (a client abort racing a crash) does
    // without the translation rather than share the memory file.
    bool own_lines = !lines_busy.exchange(true);
    int fd = own_lines ? frame_lines(frames, count) : -1;
    if (fd < 0) {
        backtrace_symbols_fd(frames, count, 2);
        if (own_lines) lines_busy.store(false);
        errno = saved_errno;
        return;
    }
    double deadline = ss_monotonic_seconds() + TOOLS_BUDGET_MS / 1000.0;
    TOOL address_tool = {0, 0, -1, false};
    TOOL demangler = {1, 0, -1, false};
    char exe[LINE_SIZE];
    ss_copy(exe, sizeof(exe), exe_path);
    if (tool_present(sources.address_tool) && exe[0]) {
        char* argv[] = {(char*)sources.address_tool, (char*)"-e", exe, nullptr};
        start_tool(address_tool, argv);
    }
    if (tool_present(sources.demangler)) {
        char* argv[] = {(char*)sources.demangler, (char*)"-s", (char*)"gnu-v3", (char*)"-n",
                        nullptr};
        start_tool(demangler, argv);
    }
    LINE_READER reader;
    reader.fd = fd;
    reader.start = reader.end = 0;
    char line[LINE_SIZE];
    for (int i = 0; i < count && read_line(reader, line, sizeof(line)); i++) {
        separate_address(line, sizeof(line));
        if (demangler.alive) demangle_line(demangler, line, sizeof(line), deadline);
        unsigned long long address;
        if (address_tool.alive && executable_address(frames[i], address)) {
            char query[32] = "0x", hex[24], answer[LINE_SIZE];
            ss_append(query, sizeof(query), ss_format_hex(address, 1, hex));
            ss_append(query, sizeof(query), "\n");
            if (ask_tool(address_tool, query, answer, sizeof(answer), deadline) &&
                resolved(answer)) {
                append_location(line, sizeof(line), answer);
            }
        }
        ss_write_parts(2, line, "\n");
    }
    stop_tool(address_tool);
    stop_tool(demangler);
    if (fd != lines_fd) close(fd);
    lines_busy.store(false);
    errno = saved_errno;
}

void PrintBacktrace() {
    // Only a direct call before any handler was installed lands here.
    if (!prepared) crash_report_prepare();
    int saved_errno = errno;
    char name[256], path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    if (name[0]) ss_write_parts(2, "\nCrashed executable name: ", name, "\n");
    ss_write_parts(2, "built using NUVIX library version ", NUVIX_LIBRARY_VERSION, "\n");

    struct utsname u;
    char bits[24];
    ss_write_parts(2, "Machine type ", uname(&u) == 0 ? u.machine : "unknown", " (",
                   ss_format_long((long)(sizeof(void*) * 8), bits));
    ss_write(2, "-bit executable)\n");

    print_system_version();
    print_time();

    QCRRef report = QCRCreateFromSelf();

    void* frames[MAX_FRAMES];
    int count = walk_frames(frames, MAX_FRAMES);
    if (count > 0) print_frames(frames, count, path);

    ss_write(2, "\n");
    QCRPrintThreadState(report, 2);
    QCRPrintImages(report, 2);
    errno = saved_errno;
}
