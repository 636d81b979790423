// A runtime-style application that dies of (or survives) a signal, for the
// diagnostics and crash-report tests.
//   helper_crash_signal <dir> <what> [exit_code]
// It changes to <dir>, starts the diagnostics with the runtime's flags (so its
// standard error goes to <dir>/stderr.txt) and then: "segv", "bus", "ill",
// "abrt" fault for real; "pipe" writes to a pipe without reader; "hup" raises
// SIGHUP with the handler installed; "usr1" raises an unlisted signal with the
// handler installed; "ignored_pipe" raises SIGPIPE that was ignored beforehand.
// Survivors write "carried on" and exit 0. An exit_code replaces 193.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "diagnostics.h"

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

int main(int argc, char** argv) {
    if (argc < 3 || chdir(argv[1])) return 2;
    const char* what = argv[2];
    if (!strcmp(what, "ignored_pipe")) signal(SIGPIPE, SIG_IGN);
    if (nuvix_init_diagnostics(NUVIX_DIAG_DEFAULTS)) return 3;
    if (argc > 3) set_signal_exit_code(atoi(argv[3]));

    if (!strcmp(what, "segv")) fault_segv();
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
