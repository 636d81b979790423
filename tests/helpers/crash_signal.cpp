// A runtime-style application that dies of (or survives) a signal, for the
// diagnostics and crash-report tests.
//   helper_crash_signal <dir> <what> [exit_code]
// It changes to <dir>, starts the diagnostics with the runtime's flags (so its
// standard error goes to <dir>/stderr.txt) and then: "segv", "bus", "ill",
// "abrt" fault for real; "pipe" writes to a pipe without reader; "hup" raises
// SIGHUP with the handler installed; "usr1" raises an unlisted signal with the
// handler installed; "ignored_pipe" raises SIGPIPE that was ignored beforehand.
// Survivors write "carried on" and exit 0. An exit_code replaces 193.
// Harder ends, each with a second thread running as in the job runner:
//   "heap"             overruns a heap block and frees it (the allocator aborts
//                      holding its lock)
//   "overflow"         overflows the main thread's stack
//   "thread_overflow"  overflows a 32 KB thread's stack (with an alternate stack)
//   "timer_overflow"   starts the runtime, then overflows its timer thread's stack
//   "hook"             registers a fatal hook, then faults
//   "hanging_hook"     registers a hook that never returns, then faults
//   "faulting_hook"    registers a hook that faults itself, then faults
//   "stuck_report"     the report's version file is a FIFO nobody writes: the
//                      report blocks until its watchdog ends it
//   "runtime_start"    starts the runtime (lock file and all), writes
//                      "<prefix> start line" and finishes
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash_report.h"
#include "diagnostics.h"
#include "nuvix_api.h"
#include "signal_safe.h"

static void fault_segv() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) _exit(2);
    *(volatile int*)page = 1;
}

static void fault_bus() {
    int fd = open("empty_file", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(2);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) _exit(2);
    *(volatile int*)p = 1; // past the end of the file
}

static void write_to_closed_pipe() {
    int fds[2];
    if (pipe(fds)) _exit(2);
    close(fds[0]);
    if (write(fds[1], "x", 1) < 0) {
        // EPIPE after the signal handler returned
    }
}

[[noreturn]] static void* idle_thread(void*) {
    for (;;) pause();
}

static void start_idle_thread() {
    pthread_t t;
    if (pthread_create(&t, nullptr, idle_thread, nullptr)) _exit(2);
}

// A block overrun into the next chunk's header: the allocator notices at the
// free, with its arena lock held, and aborts.
static void corrupt_heap() {
    start_idle_thread(); // with one thread only, the allocator takes no lock
    // Volatile, so that the compiler cannot drop the unused blocks.
    char* volatile block = (char*)malloc(4096);
    char* volatile next = (char*)malloc(4096);
    // Through the end of the block and the size word of the chunk after it.
    memset(block, 'A', malloc_usable_size(block) + sizeof(size_t));
    free(block);
    free(next);
}

static volatile int depth_limit = -1; // never reached: the stack ends first

static int recurse(int depth) {
    volatile char frame[512];
    frame[depth % 512] = (char)depth;
    if (depth == depth_limit) return 0;
    return recurse(depth + 1) + frame[(depth + 1) % 512];
}

static void* overflow_thread(void*) {
    if (diagnostics_use_alt_stack()) _exit(2);
    recurse(0);
    return nullptr;
}

static void overflow_small_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 32768 + 65536); // room for the C library's TLS
    pthread_t t;
    if (pthread_create(&t, &attr, overflow_thread, nullptr)) _exit(2);
    pthread_join(t, nullptr);
}

static void overflow_in_callback() { recurse(0); }

// The runtime's timer thread runs the timer callback on its own stack.
static void overflow_timer_thread() {
    if (nuvix_register_timer_callback(overflow_in_callback)) _exit(2);
    for (;;) pause();
}

static void write_hook_line(int signo) {
    char digits[24];
    ss_write_parts(2, "hook ran for signal ", ss_format_long(signo, digits), "\n");
}

static void hang_in_hook(int signo) {
    write_hook_line(signo);
    for (;;) pause();
}

static void fault_in_hook(int signo) {
    write_hook_line(signo);
    fault_segv();
}

static void block_the_report() {
    if (mkfifo("nobody_writes", 0600)) _exit(2);
    static char fifo[1024];
    if (!getcwd(fifo, sizeof(fifo) - 20)) _exit(2);
    strcat(fifo, "/nobody_writes");
    crash_report_set_sources({"", "", fifo, "/proc/self"});
}

int main(int argc, char** argv) {
    if (argc < 3 || chdir(argv[1])) return 2;
    const char* what = argv[2];
    if (!strcmp(what, "ignored_pipe")) signal(SIGPIPE, SIG_IGN);
    if (!strcmp(what, "runtime_start") || !strcmp(what, "timer_overflow")) {
        if (nuvix_init()) return 3;
    } else if (nuvix_init_diagnostics(NUVIX_DIAG_DEFAULTS)) {
        return 3;
    }
    if (argc > 3) set_signal_exit_code(atoi(argv[3]));

    if (!strcmp(what, "runtime_start")) {
        char prefix[256];
        fprintf(stderr, "%s start line\n", nuvix_msg_prefix(prefix, sizeof(prefix)));
        _exit(0); // the finish would only add a second of waiting
    }
    if (!strcmp(what, "heap")) corrupt_heap();
    else if (!strcmp(what, "overflow")) {
        start_idle_thread();
        recurse(0);
    } else if (!strcmp(what, "thread_overflow")) overflow_small_thread();
    else if (!strcmp(what, "timer_overflow")) overflow_timer_thread();
    else if (!strcmp(what, "hook") || !strcmp(what, "hanging_hook") ||
             !strcmp(what, "faulting_hook")) {
        diagnostics_set_fatal_hook(!strcmp(what, "hook")           ? write_hook_line
                                   : !strcmp(what, "hanging_hook") ? hang_in_hook
                                                                   : fault_in_hook);
        fault_segv();
    } else if (!strcmp(what, "stuck_report")) {
        block_the_report();
        fault_segv();
    } else if (!strcmp(what, "segv")) fault_segv();
    else if (!strcmp(what, "bus")) fault_bus();
    else if (!strcmp(what, "ill")) __builtin_trap();
    else if (!strcmp(what, "abrt")) abort();
    else if (!strcmp(what, "pipe") || !strcmp(what, "ignored_pipe")) write_to_closed_pipe();
    else if (!strcmp(what, "hup")) {
        nuvix_set_signal_handler(SIGHUP, nuvix_catch_signal);
        raise(SIGHUP);
    } else if (!strcmp(what, "usr1")) {
        nuvix_set_signal_handler(SIGUSR1, nuvix_catch_signal);
        raise(SIGUSR1);
    } else {
        return 4;
    }
    fputs("carried on\n", stderr);
    return 0;
}
