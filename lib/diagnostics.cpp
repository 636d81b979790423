// Log redirection, fatal-signal handling and the init_data.xml quick scan.

#include "diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "crash_report.h"
#include "crash_report_kit.h"
#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "signal_safe.h"
#include "str_util.h"
#include "xml_util.h"

static bool diagnostics_initialized = false;
static int flags = 0;
static char stdout_log[1024];
static char stdout_archive[1024];
static char stderr_log[1024];
static char stderr_archive[1024];
static FILE* stderr_file = nullptr;
static FILE* stdout_file = nullptr;
static double stderr_file_size = 0;
static double stdout_file_size = 0;
static double max_stderr_file_size = 2048 * 1024;
static double max_stdout_file_size = 2048 * 1024;
static char nuvix_dir[1024];
static char nuvix_install_dir[1024];
static char symstore[256];
static bool nuvix_proxy_enabled = false;
static char nuvix_proxy[256];
static bool aborted_via_gui = false;
static int signal_exit_code = EXIT_SIGNAL;

// The fatal-signal path. The thread that reports (its kernel thread ID, 0
// while none does): a fault inside its own report ends the process at once, a
// fault on another thread meanwhile waits for the report to end the process.
static std::atomic<int> reporting_thread{0};
static volatile sig_atomic_t fatal_signal = 0;
static std::atomic<bool> ending{false};        // "Exiting..." written or being written
static std::atomic<bool> hook_started{false};
static std::atomic<NUVIX_FATAL_HOOK> fatal_hook{nullptr};

// A report that has not ended this long after the signal is given up (its
// tools have their own, shorter limit); the pre-exit hook then gets its own
// time. Together they stay well within the ten seconds a crash may take.
static const unsigned REPORT_WATCHDOG_SECONDS = 5;
static const unsigned HOOK_WATCHDOG_SECONDS = 3;

// Room for the handler, the report and the unwinder, on top of the system's minimum.
#if defined(__SANITIZE_ADDRESS__)
static const size_t ALT_STACK_SIZE = 1024 * 1024;
#else
static const size_t ALT_STACK_SIZE = 128 * 1024;
#endif

// Paths too long for their buffers are cut, as every text of the module is.
static void log_path(char* out, const char* dir, const char* base, const char* ext) {
    int n = dir ? snprintf(out, 1024, "%s/%s.%s", dir, base, ext)
                : snprintf(out, 1024, "%s.%s", base, ext);
    if (n < 0) out[0] = 0;
}

static void build_log_paths(const char* stdout_prefix, const char* stderr_prefix) {
    char dir[1024];
    const char* log_dir = nullptr;
    if (flags & DIAGF_USER_LOG_DIR) {
        // Without a home directory the logs stay in the slot directory.
        const char* home = getenv("HOME");
        if (home && *home && snprintf(dir, sizeof(dir), "%s%s", home, NUVIX_USER_LOG_SUBDIR) > 0) {
            if (!is_dir(dir)) nuvix_mkdir(dir);
            log_dir = dir;
        }
    }
    log_path(stdout_log, log_dir, stdout_prefix, "txt");
    log_path(stdout_archive, log_dir, stdout_prefix, "old");
    log_path(stderr_log, log_dir, stderr_prefix, "txt");
    log_path(stderr_archive, log_dir, stderr_prefix, "old");
}

// The log is opened on its own first: a failed freopen would have closed the
// stream, and every later message would be lost instead of reaching the
// stream the client gave us.
static FILE* move_onto(const char* path, int append, FILE* stream) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return nullptr;
    fflush(stream);
    int target = fileno(stream);
    // With the stream's descriptor free, the log itself may have opened on it.
    if (fd == target) return stream;
    int moved = dup2(fd, target);
    close(fd);
    if (moved < 0) return nullptr;
    return stream;
}

static int redirect_streams() {
    if (flags & DIAGF_ERR_TO_FILE) {
        file_size(stderr_log, stderr_file_size); // unchanged when the log is new
        stderr_file = move_onto(stderr_log, 1, stderr);
        if (!stderr_file) return ERR_FOPEN_FAILED;
        setbuf(stderr_file, nullptr);
    }
    if (flags & DIAGF_ERR_TO_NEW_FILE) {
        stderr_file = move_onto(stderr_log, 0, stderr);
        if (!stderr_file) return ERR_FOPEN_FAILED;
        setbuf(stderr_file, nullptr);
    }
    if (flags & DIAGF_OUT_TO_FILE) {
        file_size(stdout_log, stdout_file_size);
        stdout_file = move_onto(stdout_log, 1, stdout);
        if (!stdout_file) return ERR_FOPEN_FAILED;
    }
    if (flags & DIAGF_OUT_TO_NEW_FILE) {
        stdout_file = move_onto(stdout_log, 0, stdout);
        if (!stdout_file) return ERR_FOPEN_FAILED;
    }
    return 0;
}

// The whole text of init_data.xml, read here for the runtime, which reads the file next:
// one open instead of two at every start. Larger files are scanned as a stream and not kept.
static std::string init_data_text;
static bool init_data_kept = false;
static const size_t INIT_DATA_KEEP_MAX = 1 << 20;

// Read straight from the descriptor in the size fstat gives (one read and the one that sees
// the end, where a stream would read in 4 KB pieces): this runs at every start.
static bool read_whole(int fd, std::string& text) {
    struct stat st;
    text.clear();
    if (fstat(fd, &st) != 0 || st.st_size > (off_t)INIT_DATA_KEEP_MAX) return false;
    // One more byte than the size, so a file that grew meanwhile (or a pipe, of size 0) is
    // read on to its end.
    size_t room = (size_t)st.st_size + 1;
    for (;;) {
        if (text.size() == room) room = text.size() + 4096;
        if (room > INIT_DATA_KEEP_MAX + 1) return false;
        size_t used = text.size();
        text.resize(room);
        ssize_t n = read(fd, &text[used], room - used);
        text.resize(used + (n > 0 ? (size_t)n : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
    }
    return text.size() <= INIT_DATA_KEEP_MAX && !memchr(text.data(), 0, text.size());
}

bool diagnostics_take_init_data_text(std::string& text) {
    if (!init_data_kept) return false;
    init_data_kept = false;
    text.swap(init_data_text);
    std::string().swap(init_data_text);
    return true;
}

// Only the settings below are taken; nothing else of the file (passwords, the
// authenticator) is printed.
static void scan_init_data(char* proxy_host, int host_size, int& proxy_port) {
    init_data_kept = false;
    std::string().swap(init_data_text);
    int fd = open("init_data.xml", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    FILE* f = nullptr;
    MIOFILE mf;
    if (read_whole(fd, init_data_text)) {
        init_data_kept = true;
        mf.init_buf_read(init_data_text.c_str());
        close(fd);
    } else {
        std::string().swap(init_data_text);
        f = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "r") : nullptr;
        if (!f) {
            close(fd);
            return;
        }
        mf.init_file(f);
    }
    char line[256];
    while (mf.fgets(line, sizeof(line))) {
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<nuvix_dir>", nuvix_dir, sizeof(nuvix_dir))) continue;
        if (parse_str(line, "<symstore>", symstore, sizeof(symstore))) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            nuvix_proxy_enabled = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", proxy_host, host_size)) continue;
        const char* port = strstr(line, "<http_server_port>");
        if (port) {
            errno = 0;
            long v = strtol(port + strlen("<http_server_port>"), nullptr, 0);
            if (!errno && v >= 0 && v <= 65535) proxy_port = (int)v;
        }
    }
    if (f) fclose(f);
}

// A proxy host given as "user:password@host" keeps only the host.
static const char* host_without_credentials(const char* host) {
    const char* at = strrchr(host, '@');
    return at ? at + 1 : host;
}

// A process started with descriptor 0, 1 or 2 closed would open its next
// file there: the log moved onto standard error would be closed again and
// every later line would land in whatever file opened next (the lock file).
// /dev/null takes each free one, before main opens anything.
void diagnostics_claim_standard_descriptors() {
    int saved_errno = errno;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    errno = saved_errno;
}

__attribute__((constructor)) static void claim_descriptors_at_start() {
    diagnostics_claim_standard_descriptors();
}

int diagnostics_init(int in_flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized) return ERR_INVALID_PARAMETER;
    diagnostics_claim_standard_descriptors();
    diagnostics_initialized = true;
    flags = in_flags;
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = 0;
    nuvix_dir[0] = nuvix_install_dir[0] = symstore[0] = nuvix_proxy[0] = 0;
    nuvix_proxy_enabled = false;

    if ((flags & DIAGF_ERR_TO_FILE) && (flags & DIAGF_ERR_TO_NEW_FILE)) return ERR_INVALID_PARAMETER;
    if ((flags & DIAGF_OUT_TO_FILE) && (flags & DIAGF_OUT_TO_NEW_FILE)) return ERR_INVALID_PARAMETER;

    build_log_paths(stdout_prefix, stderr_prefix);
    if (flags & DIAGF_ARCHIVE_ERR) nuvix_copy(stderr_log, stderr_archive); // may not exist yet
    if (flags & DIAGF_ARCHIVE_OUT) nuvix_copy(stdout_log, stdout_archive);

    int retval = redirect_streams();
    if (retval) return retval;

    nuvix_install_signal_handlers();

    char proxy_host[256] = "";
    int proxy_port = 0;
    if (flags & DIAGF_RUNTIME_APP) scan_init_data(proxy_host, sizeof(proxy_host), proxy_port);
    if (nuvix_proxy_enabled) {
        snprintf(nuvix_proxy, sizeof(nuvix_proxy), "%s:%d",
                 host_without_credentials(proxy_host), proxy_port);
    }
    return 0;
}

int nuvix_init_diagnostics(int in_flags) {
    return diagnostics_init(in_flags | DIAGF_RUNTIME_APP, "stdout", "stderr");
}

int nuvix_init_graphics_diagnostics(int in_flags) {
    return diagnostics_init(in_flags | DIAGF_RUNTIME_APP, "stdoutgfx", "stderrgfx");
}

int diagnostics_is_initialized() { return diagnostics_initialized; }

int nuvix_finish_diag() {
    diagnostics_initialized = false;
    init_data_kept = false;
    std::string().swap(init_data_text);
    return 0;
}

int diagnostics_finish() {
    diagnostics_initialized = false;
    init_data_kept = false;
    std::string().swap(init_data_text);
    return 0;
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
    return 0;
}

void nuvix_info(const char*, ...) {}

// ---- the fatal-signal path: async-signal-safe calls only, on state prepared at start ----

static void run_hook_and_exit() {
    if (!hook_started.exchange(true)) {
        NUVIX_FATAL_HOOK hook = fatal_hook.load();
        if (hook) {
            alarm(HOOK_WATCHDOG_SECONDS);
            hook(fatal_signal);
        }
    }
    _exit(signal_exit_code);
}

static void write_ending_and_exit() {
    if (!ending.exchange(true)) ss_write(2, "\nExiting...\n");
    run_hook_and_exit();
}

// A report stuck on a lock or a tool, or a hook that overran: end now.
static void watchdog_expired(int) {
    if (!ending.load()) {
        crash_report_stop_tools();
        ss_write(2, "\n(crash report cut short: not finished in time)\n");
    }
    write_ending_and_exit();
}

static void arm_watchdog() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = watchdog_expired;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigaction(SIGALRM, &sa, nullptr);
    // The runtime's timer thread blocks SIGALRM; the reporting thread takes it.
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_set, nullptr);
    alarm(REPORT_WATCHDOG_SECONDS); // also ends the runtime's 0.1-second ticks
}

static void report_and_exit(int signum) {
    int self = (int)syscall(SYS_gettid);
    int expected = 0;
    if (!reporting_thread.compare_exchange_strong(expected, self)) {
        if (expected == self) write_ending_and_exit(); // a fault inside the report
        for (;;) pause(); // the reporting thread, or its watchdog, ends the process
    }
    fatal_signal = signum;
    arm_watchdog();
    PrintBacktrace();
    write_ending_and_exit();
}

void nuvix_catch_signal(int signum) {
    int saved_errno = errno;
    switch (signum) {
    case SIGHUP:
        ss_write(2, "SIGHUP: terminal line hangup\n");
        errno = saved_errno;
        return;
    case SIGINT: ss_write(2, "SIGINT: interrupt program\n"); break;
    case SIGILL: ss_write(2, "SIGILL: illegal instruction\n"); break;
    case SIGABRT: ss_write(2, "SIGABRT: abort called\n"); break;
    case SIGBUS: ss_write(2, "SIGBUS: bus error\n"); break;
    case SIGSEGV: ss_write(2, "SIGSEGV: segmentation violation\n"); break;
    case SIGSYS: ss_write(2, "SIGSYS: system call given invalid argument\n"); break;
    case SIGPIPE:
        ss_write(2, "SIGPIPE: write on a pipe with no reader\n");
        errno = saved_errno;
        return;
    default: {
        char digits[24];
        ss_write_parts(2, "unknown signal ", ss_format_long(signum, digits), "\n");
        break;
    }
    }
    report_and_exit(signum);
}

// Keeps the signal's context for the crash report's register dump. SIGHUP and
// SIGPIPE let the process go on, so a later report (a client abort) must not
// show their registers as those of a crash.
static void catch_signal_with_context(int signum, siginfo_t*, void* ucontext) {
    if (!reporting_thread.load() && signum != SIGHUP && signum != SIGPIPE) {
        QCRSetSignalContext(signum, ucontext);
    }
    nuvix_catch_signal(signum);
}

// ---- end of the fatal-signal path ----

void diagnostics_set_fatal_hook(NUVIX_FATAL_HOOK hook) { fatal_hook.store(hook); }

static pthread_key_t alt_stack_key;
static pthread_once_t alt_stack_key_once = PTHREAD_ONCE_INIT;

static size_t page_size() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? (size_t)page : 4096;
}

static size_t alt_stack_bytes() {
    long minimum = sysconf(_SC_MINSIGSTKSZ);
    size_t size = ALT_STACK_SIZE + (minimum > 0 ? (size_t)minimum : (size_t)MINSIGSTKSZ);
    size_t page = page_size();
    return (size + page - 1) / page * page;
}

// At the thread's end: the stack is no longer the thread's, then given back.
static void release_alt_stack(void* mem) {
    stack_t now;
    size_t page = page_size();
    if (sigaltstack(nullptr, &now) == 0 && now.ss_sp == (char*)mem + page) {
        stack_t off;
        memset(&off, 0, sizeof(off));
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    munmap(mem, alt_stack_bytes() + page);
}

static void make_alt_stack_key() { pthread_key_create(&alt_stack_key, release_alt_stack); }

int diagnostics_use_alt_stack() {
    stack_t now;
    if (sigaltstack(nullptr, &now)) return ERR_SIGNAL_OP;
    size_t size = alt_stack_bytes();
    if (!(now.ss_flags & SS_DISABLE) && now.ss_size >= size) return 0; // has one already
    size_t page = page_size();
    // A guard page below: an overflow of the handler itself faults instead of
    // writing over other memory.
    void* mem = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return ERR_MALLOC_FAILED;
    mprotect(mem, page, PROT_NONE); // without the guard the stack still works
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = (char*)mem + page;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr)) {
        munmap(mem, size + page);
        return ERR_SIGNAL_OP;
    }
    pthread_once(&alt_stack_key_once, make_alt_stack_key);
    void* previous = pthread_getspecific(alt_stack_key);
    pthread_setspecific(alt_stack_key, mem);
    if (previous) munmap(previous, size + page);
    return 0;
}

static int install_handler(int signum, NUVIX_SIGNAL_HANDLER handler, bool force) {
    struct sigaction old_action;
    if (sigaction(signum, nullptr, &old_action)) return ERR_INVALID_PARAMETER;
    if (!force && !(old_action.sa_flags & SA_SIGINFO) && old_action.sa_handler == SIG_IGN) {
        return 0;
    }
    struct sigaction action = old_action;
    if (handler == nuvix_catch_signal) {
        action.sa_sigaction = catch_signal_with_context;
        // On the alternate stack, so that a stack overflow is reported too; not
        // deferred, so that a fault inside the report reaches the handler again
        // and ends the process with the crash status instead of the kernel's.
        action.sa_flags |= SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    } else {
        action.sa_handler = handler;
        action.sa_flags &= ~SA_SIGINFO;
    }
    if (sigaction(signum, &action, nullptr)) return ERR_INVALID_PARAMETER;
    return 0;
}

void nuvix_set_signal_handler(int signum, NUVIX_SIGNAL_HANDLER handler) {
    install_handler(signum, handler, false);
}

int nuvix_set_signal_handler_force(int signum, NUVIX_SIGNAL_HANDLER handler) {
    return install_handler(signum, handler, true);
}

int nuvix_install_signal_handlers() {
    static const int fatal[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    crash_report_prepare();
    diagnostics_use_alt_stack();
    for (int sig : fatal) nuvix_set_signal_handler(sig, nuvix_catch_signal);
    return 0;
}

int diagnostics_thread_init() {
    nuvix_install_signal_handlers();
    return 0;
}

void set_signal_exit_code(int code) { signal_exit_code = code; }

int diagnostics_cycle_logs() {
    if ((flags & DIAGF_ERR_TO_FILE) && stderr_file_size > max_stderr_file_size) {
        if (!stderr_file) return ERR_FOPEN_FAILED;
        fflush(stderr_file);
        nuvix_copy(stderr_log, stderr_archive);
        stderr_file_size = 0;
        stderr_file = move_onto(stderr_log, 0, stderr);
        if (!stderr_file) return ERR_FOPEN_FAILED;
        setbuf(stderr_file, nullptr);
    }
    if ((flags & DIAGF_OUT_TO_FILE) && stdout_file_size > max_stdout_file_size) {
        if (!stdout_file) return ERR_FOPEN_FAILED;
        fflush(stdout_file);
        nuvix_copy(stdout_log, stdout_archive);
        stdout_file_size = 0;
        stdout_file = move_onto(stdout_log, 0, stdout);
        if (!stdout_file) return ERR_FOPEN_FAILED;
    }
    return 0;
}

void diagnostics_set_max_file_sizes(int max_stdout, int max_stderr) {
    if (max_stdout) max_stdout_file_size = max_stdout;
    if (max_stderr) max_stderr_file_size = max_stderr;
}

void nuvix_trace(const char* format, ...) {
    if (!(flags & (DIAGF_TRACE_ERR | DIAGF_TRACE_OUT))) return;
    char when[64];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    char asc[64];
    safe_strcpy(when, asctime_r(&tm_now, asc));
    char* nl = strchr(when, '\n');
    if (nl) *nl = 0;

    char message[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);

    if (flags & DIAGF_TRACE_ERR) {
        int n = fprintf(stderr, "[%s] TRACE: %s\n", when, message);
        if (n > 0) stderr_file_size += n;
    }
    if (flags & DIAGF_TRACE_OUT) {
        int n = fprintf(stdout, "[%s] TRACE: %s\n", when, message);
        if (n > 0) stdout_file_size += n;
    }
}

int diagnostics_is_flag_set(int bits) { return flags & bits; }
const char* diagnostics_get_nuvix_dir() { return nuvix_dir; }
const char* diagnostics_get_nuvix_install_dir() { return nuvix_install_dir; }
const char* diagnostics_get_symstore() { return symstore; }
const char* diagnostics_get_proxy() { return nuvix_proxy; }

int diagnostics_set_symstore(const char* text) {
    if (!symstore[0]) safe_strcpy(symstore, text);
    return 0;
}

int diagnostics_is_proxy_enabled() { return nuvix_proxy_enabled; }
int diagnostics_is_aborted_via_gui() { return aborted_via_gui; }
int diagnostics_trace_to_debugger() { return 0; }
