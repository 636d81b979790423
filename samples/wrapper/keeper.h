// The keeper: a small process of the job runner's own between it and every task or daemon,
// in a process group of its own that the program shares ("nuvix-keeper" in ps). It is the
// program's parent and the subreaper of everything the program starts (double forks and new
// sessions included), it dies with the job runner's main thread (parent-death
// signal), and on SIGTERM, SIGINT, SIGHUP or SIGQUIT, or when the job runner is gone, it ends
// its whole tree: SIGTERM and SIGCONT, SIGKILL after KEEPER_GRACE_SECONDS, then exits.
// It reports to the job runner through a pipe: the program's id once started, each stop of the
// program when asked to (so that the job runner need not look for one), and its wait status
// and CPU time the moment it has been reaped. The keeper is a fork of the
// (multi-threaded) job runner that never execs, so it makes async-signal-safe calls only.
#ifndef NUVIX_KEEPER_H
#define NUVIX_KEEPER_H

#include <stdint.h>

// Seconds the processes of a tree have to handle SIGTERM before SIGKILL; the ending goes on
// as soon as every signalled process has gone.
const double KEEPER_GRACE_SECONDS = 10.0;
// Seconds the keeper then waits for the SIGKILLed tree to disappear before it gives up and
// exits (what is left is adopted by the job runner, which sweeps it).
const double KEEPER_KILL_WAIT_SECONDS = 1.5;
// What the job runner allows a keeper beyond its own budget (grace plus kill wait) to report
// and exit, so that its wait always outlasts what the keeper itself waits for.
const double KEEPER_EXIT_SLACK_SECONDS = 1.5;

// Processes of one tree a keeper lists and tracks at a time (and the job runner, when it
// kills a keeper's tree itself); a larger tree is ended a listing at a time.
const int KEEPER_TREE_ROOM = 8192;

// The keeper's name in ps (its command line and process name).
#define KEEPER_PROCESS_NAME "nuvix-keeper"

// Call first in main, with main's arguments. Notes which of SIGHUP, SIGINT and SIGQUIT the job
// runner was started ignoring (a client started with nohup, or in the background of a
// script): those stay ignored in the keepers, the tasks and the daemons, and no keeper ends
// its tree on them. Notes where the command line lies, for the keeper's own name.
void prepare_keepers(int argc, char** argv);

enum KEEPER_REPORT_KIND : int32_t {
    KEEPER_STARTED = 1,      // pid and start_time of the program; status: the step of its start
                             // that failed (0: none), exec_errno: that step's errno
    KEEPER_EXITED = 2,       // status: wait status; user_sec/user_usec: its user CPU time
    KEEPER_FORK_FAILED = 3,  // status: errno of fork
    KEEPER_STOPPED = 4,      // status: the wait status of the program's stop
};

// One message; smaller than PIPE_BUF, so each write arrives whole.
struct KEEPER_REPORT {
    int32_t kind;
    int32_t pid;
    int32_t status;
    int32_t exec_errno;
    uint64_t start_time;  // clock ticks after boot, as in /proc/<pid>/stat
    int64_t user_sec;
    int64_t user_usec;
};

// Runs in the child of fork: becomes the keeper of the program that start_program(arg, ...)
// execs. start_program runs in the keeper's own child, which shares the keeper's memory until
// it execs or exits (async-signal-safe calls only; every signal is blocked there) and must not
// return; a failed step it leaves in the two ints (step, errno) goes with KEEPER_STARTED. parent is the
// job runner's id; report_fd the pipe's write end; the keep_fds (count) stay open in the
// keeper, every other descriptor from 3 up is closed. With report_stops, every stop of the
// program is reported (the pipe must then be read). Never returns.
[[noreturn]] void keeper_main(int parent, int report_fd, const int* keep_fds, int count, bool report_stops,
                              void (*start_program)(void*, int*, int*), void* arg);

// Reads one report from fd within timeout_seconds (EINTR resumed). 1 when one was read,
// 0 at end of file (the keeper has gone), -1 at the timeout or on an error.
int read_keeper_report(int fd, KEEPER_REPORT& report, double timeout_seconds);

#endif
