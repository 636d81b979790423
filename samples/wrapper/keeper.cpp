// The keeper process. Everything from keeper_main on runs in a fork of a multi-threaded
// process that never execs: async-signal-safe calls only (no allocation, no stdio, no locks),
// on fixed buffers prepared here.
#include "keeper.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "signal_safe.h"
#include "tree_end.h"

namespace {

// Longest sleep of the keeper while its program runs.
const int KEEPER_IDLE_WAIT_SECONDS = 10;

struct KEEPER_STATE {
    int report_fd;
    int program;
    bool program_reaped;
    bool report_stops;
    SS_TRACKED tracked[KEEPER_TREE_ROOM];
    int listed[KEEPER_TREE_ROOM];
};

void send_report(int fd, const KEEPER_REPORT& report) {
    ss_write_n(fd, (const char*)&report, sizeof(report));
}

// Reaps every exited child; the program's end is reported at once, and so are its stops when
// they are wanted (each stop is returned by wait4 once). False once the keeper has no child left.
bool reap(KEEPER_STATE& s) {
    for (;;) {
        int status = 0;
        struct rusage ru;
        memset(&ru, 0, sizeof(ru));
        pid_t pid = wait4(-1, &status, WNOHANG | (s.report_stops ? WUNTRACED : 0), &ru);
        if (pid > 0 && WIFSTOPPED(status)) {
            if (pid == s.program && !s.program_reaped) {
                KEEPER_REPORT report;
                memset(&report, 0, sizeof(report));
                report.kind = KEEPER_STOPPED;
                report.pid = pid;
                report.status = status;
                send_report(s.report_fd, report);
            }
            continue;
        }
        if (pid > 0) {
            if (pid == s.program && !s.program_reaped) {
                s.program_reaped = true;
                KEEPER_REPORT report;
                memset(&report, 0, sizeof(report));
                report.kind = KEEPER_EXITED;
                report.pid = pid;
                report.status = status;
                report.user_sec = ru.ru_utime.tv_sec;
                report.user_usec = ru.ru_utime.tv_usec;
                send_report(s.report_fd, report);
            }
            continue;
        }
        if (pid == 0) return true;
        if (errno == EINTR) continue;
        return false;
    }
}

void reap_for_ending(void* state) { reap(*(KEEPER_STATE*)state); }

// Up to ms for a child to change state (SIGCHLD is blocked in the keeper and taken here).
void wait_child_signal(long ms, void*) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    sigtimedwait(&chld, nullptr, &ts);
}

// The whole tree: SIGTERM and SIGCONT to every process in it, up to KEEPER_GRACE_SECONDS while
// a signalled one lives, then SIGKILL to whatever is left, processes started meanwhile
// included. The program's end is reported the moment it is reaped.
void end_tree(KEEPER_STATE& s) {
    SS_TREE_ENDING plan = ss_tree_ending(getpid(), true, KEEPER_GRACE_SECONDS, true, KEEPER_KILL_WAIT_SECONDS,
                                         {s.listed, KEEPER_TREE_ROOM, s.tracked, KEEPER_TREE_ROOM});
    plan.reap = reap_for_ending;
    plan.wait = wait_child_signal;
    plan.context = &s;
    ss_end_tree(plan);
}

// The program starts in a child that shares the keeper's memory until its exec, the keeper
// waiting meanwhile: no copy of the page tables and no copy-on-write faults lie between the
// keeper and the task's exec. The child runs on this stack; it writes nothing the keeper reads.
#if defined(__SANITIZE_ADDRESS__)
alignas(64) char program_stack[256 * 1024];
#else
alignas(64) char program_stack[64 * 1024];
#endif

struct PROGRAM_START {
    void (*start_program)(void*, int*, int*);
    void* arg;
    // Written by the child before it exits, read once the clone has returned.
    int failure;
    int failure_errno;
};

int run_program(void* p) {
    PROGRAM_START& start = *(PROGRAM_START*)p;
    start.start_program(start.arg, &start.failure, &start.failure_errno);
    _exit(127);
}

// The terminal's signals a shell leaves ignored for its background and nohup jobs.
const int INHERITABLE_IGNORED[] = {SIGHUP, SIGINT, SIGQUIT};
// Bit sig of the signals above that the job runner was started ignoring.
unsigned long inherited_ignored = 0;

bool inherited_as_ignored(int sig) { return sig > 0 && sig < 64 && (inherited_ignored & (1UL << sig)); }

bool is_termination(int sig) {
    if (inherited_as_ignored(sig)) return false;
    return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}

// The job runner's command line, one block of terminated strings, which a keeper's copy
// overwrites with its own name.
char* command_line_area = nullptr;
size_t command_line_size = 0;

void take_own_name() {
    prctl(PR_SET_NAME, KEEPER_PROCESS_NAME, 0, 0, 0);
    if (!command_line_area || command_line_size == 0) return;
    memset(command_line_area, 0, command_line_size);
    ss_copy(command_line_area, command_line_size, KEEPER_PROCESS_NAME);
}

}  // namespace

void prepare_keepers(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        char* end = argv[0] + strlen(argv[0]) + 1;
        bool contiguous = true;
        for (int i = 1; i < argc && contiguous; i++) {
            contiguous = argv[i] == end;
            if (contiguous) end = argv[i] + strlen(argv[i]) + 1;
        }
        if (contiguous) {
            command_line_area = argv[0];
            command_line_size = (size_t)(end - argv[0]);
        }
    }
    for (int sig : INHERITABLE_IGNORED) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) {
            inherited_ignored |= 1UL << sig;
        }
    }
}

void keeper_main(int parent, int report_fd, const int* keep_fds, int count, bool report_stops,
                 void (*start_program)(void*, int*, int*), void* arg) {
    // Everything blocked first: the signals the keeper acts on are taken with sigtimedwait,
    // and none may run a handler of the job runner's that this copy inherited.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // The program inherits these dispositions over its exec: the defaults, but for the
    // signals the client had us ignore.
    struct sigaction dfl, ign;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    memset(&ign, 0, sizeof(ign));
    ign.sa_handler = SIG_IGN;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, inherited_as_ignored(sig) ? &ign : &dfl, nullptr);
    }
    take_own_name();
    // A group of its own, which the program inherits: a stop or kill a task sends to its
    // group never reaches the job runner, and one sent to the job runner's group (a client
    // killing it) leaves the keepers to end their trees.
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    // The job runner may have died before the parent-death signal was armed.
    if (getppid() != parent) _exit(1);
    ss_close_fds_from(3, keep_fds, count);

    static KEEPER_STATE s;  // a fork's private copy; too large for the stack of a thread
    s.report_fd = report_fd;
    s.program_reaped = false;
    s.report_stops = report_stops;
    KEEPER_REPORT report;
    memset(&report, 0, sizeof(report));
    PROGRAM_START start = {start_program, arg, 0, 0};
    s.program = clone(run_program, program_stack + sizeof(program_stack), CLONE_VM | CLONE_VFORK | SIGCHLD,
                      &start);
    if (s.program < 0) {
        report.kind = KEEPER_FORK_FAILED;
        report.status = errno;
        send_report(report_fd, report);
        _exit(1);
    }
    int ppid;
    char state;
    unsigned long long start_time = 0;
    ss_read_stat(s.program, ppid, state, start_time);
    report.kind = KEEPER_STARTED;
    report.status = start.failure;
    report.exec_errno = start.failure_errno;
    report.pid = s.program;
    report.start_time = start_time;
    send_report(report_fd, report);

    sigset_t wanted;
    sigemptyset(&wanted);
    const int wanted_signals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    for (int sig : wanted_signals) {
        if (!inherited_as_ignored(sig)) sigaddset(&wanted, sig);
    }
    for (;;) {
        // Every event arrives as a signal (a blocked SIGCHLD stays pending, the job runner's
        // end raises the parent-death SIGTERM): the timeout only bounds the wait, and is long,
        // since the keeper runs beside the task all the time.
        struct timespec bound = {KEEPER_IDLE_WAIT_SECONDS, 0};
        int sig = sigtimedwait(&wanted, nullptr, &bound);
        if (is_termination(sig) || getppid() != parent) {
            end_tree(s);
            _exit(0);
        }
        if (!reap(s) && s.program_reaped) _exit(0);
    }
}

int read_keeper_report(int fd, KEEPER_REPORT& report, double timeout_seconds) {
    char* into = (char*)&report;
    size_t have = 0;
    double deadline = ss_monotonic_seconds() + timeout_seconds;
    while (have < sizeof(report)) {
        double left = deadline - ss_monotonic_seconds();
        if (left < 0) left = 0;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)(left * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        ssize_t n = read(fd, into + have, sizeof(report) - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        have += (size_t)n;
    }
    return 1;
}
