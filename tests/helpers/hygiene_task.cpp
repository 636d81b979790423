// A task (or daemon) for the process-hygiene tests: it leaves behind the
// processes a careless application would, so the tests can show that none of
// them outlives the job. Actions, carried out in order:
//   leftovers FILE   start a child in a new session, a double-forked detached
//                    grandchild that ignores SIGTERM, a new process group whose
//                    leader ignores SIGTERM and has a child, and a child that
//                    stops itself; write their IDs to FILE, one a line
//   ignore_term      ignore SIGTERM from here on
//   pid FILE         write this process's ID
//   signals FILE     copy the SigBlk and SigIgn lines of /proc/self/status
//   churn N FILE     N times: start a child that starts a short-lived
//                    grandchild and exits at once (the grandchild ends as an
//                    orphan); reap the child; then create FILE
//   wait FILE        wait (120 s at most) until FILE exists
//   sleep            sleep until killed
//   exit N           exit with status N
// Every file is written to a temporary name first and renamed into place.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

static void write_file(const char* path, const std::string& text) {
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) _exit(90);
    fputs(text.c_str(), f);
    fclose(f);
    if (rename(tmp.c_str(), path)) _exit(91);
}

[[noreturn]] static void sleep_forever() {
    for (;;) pause();
}

// Runs `body` in a child; returns the child's ID.
template <typename F>
static pid_t start_child(F body) {
    pid_t pid = fork();
    if (pid < 0) _exit(92);
    if (pid == 0) body();
    return pid;
}

// Each leftover reports its own ID through a pipe once it is in place.
static int report_fd = -1;

static void report_self() {
    int pid = getpid();
    if (write(report_fd, &pid, sizeof(pid)) != sizeof(pid)) _exit(93);
}

static void leftovers(const char* file) {
    int fds[2];
    if (pipe(fds)) _exit(94);
    report_fd = fds[1];
    start_child([] {
        setsid();
        report_self();
        sleep_forever();
    });
    pid_t middle = start_child([] {
        setsid();
        start_child([] {
            signal(SIGTERM, SIG_IGN);
            report_self();
            sleep_forever();
        });
        _exit(0);
    });
    waitpid(middle, nullptr, 0);
    start_child([] {
        setpgid(0, 0);
        signal(SIGTERM, SIG_IGN);
        start_child([] {
            report_self();
            sleep_forever();
        });
        report_self();
        sleep_forever();
    });
    start_child([] {
        report_self();
        raise(SIGSTOP);
        sleep_forever();
    });
    close(fds[1]);
    std::string ids;
    for (int i = 0; i < 5; i++) {
        int pid;
        if (read(fds[0], &pid, sizeof(pid)) != sizeof(pid)) _exit(95);
        ids += std::to_string(pid) + "\n";
    }
    close(fds[0]);
    write_file(file, ids);
}

static void copy_signal_state(const char* file) {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) _exit(96);
    char line[256];
    std::string out;
    while (fgets(line, sizeof(line), f)) {
        if (!strncmp(line, "SigBlk:", 7) || !strncmp(line, "SigIgn:", 7)) out += line;
    }
    fclose(f);
    write_file(file, out);
}

static void churn(int n, const char* file) {
    for (int i = 0; i < n; i++) {
        pid_t child = start_child([] {
            start_child([] { _exit(0); });
            _exit(0);
        });
        waitpid(child, nullptr, 0);
    }
    write_file(file, "done\n");
}

static void wait_for(const char* file) {
    for (int i = 0; i < 12000 && access(file, F_OK) != 0; i++) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string action = argv[i];
        const char* a1 = i + 1 < argc ? argv[i + 1] : "";
        const char* a2 = i + 2 < argc ? argv[i + 2] : "";
        if (action == "leftovers") {
            leftovers(a1);
            i++;
        } else if (action == "ignore_term") {
            signal(SIGTERM, SIG_IGN);
        } else if (action == "pid") {
            write_file(a1, std::to_string(getpid()) + "\n");
            i++;
        } else if (action == "signals") {
            copy_signal_state(a1);
            i++;
        } else if (action == "churn") {
            churn(atoi(a1), a2);
            i += 2;
        } else if (action == "wait") {
            wait_for(a1);
            i++;
        } else if (action == "sleep") {
            sleep_forever();
        } else if (action == "exit") {
            return atoi(a1);
        } else {
            fprintf(stderr, "unknown action %s\n", action.c_str());
            return 2;
        }
    }
    return 0;
}
