// A task (or daemon) for the process-hygiene tests: it leaves behind the
// processes a careless application would, so the tests can show that none of
// them outlives the job. Actions, carried out in order:
//   leftovers FILE   start a child in a new session, a double-forked detached
//                    grandchild that ignores SIGTERM, a new process group whose
//                    leader ignores SIGTERM and has a child, and a child that
//                    stops itself; write their IDs to FILE, one a line
//   ignore_term      ignore SIGTERM from here on
//   save_on_term SECS FILE  on SIGTERM, take SECS seconds to save (a decimal
//                    number), then write FILE and exit 0
//   pid FILE         write this process's ID
//   signals FILE     copy the SigBlk and SigIgn lines of /proc/self/status
//   churn N FILE     N times: start a child that starts a short-lived
//                    grandchild and exits at once (the grandchild ends as an
//                    orphan); reap the child; then create FILE
//   wait FILE        wait (120 s at most) until FILE exists
//   exclusive FILE   hold an exclusive lock on FILE from here on (inherited by every
//                    process started later); if another process holds it, append
//                    "overlap FILE" to overlaps.log: a process of an earlier run lives
//   append FILE TEXT append TEXT and a newline to FILE in one write
//   nap SECS         sleep SECS (a decimal number)
//   fds FILE         write the open descriptors, one a line
//   stop             stop itself with SIGSTOP (and go on once continued)
//   sleep            sleep until killed
//   exit N           exit with status N
// Every file is written to a temporary name first and renamed into place.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

static void append_line(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) _exit(97);
    std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) _exit(98);
    close(fd);
}

static void exclusive(const char* file) {
    int fd = open(file, O_RDWR | O_CREAT, 0644);  // deliberately inherited
    if (fd < 0) _exit(99);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) append_line("overlaps.log", std::string("overlap ") + file);
}

// What the SIGTERM handler of save_on_term uses, prepared beforehand.
static struct timespec save_time;
static char save_file[4096];

static void save_then_exit(int) {
    nanosleep(&save_time, nullptr);
    int fd = open(save_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (write(fd, "saved\n", 6) != 6) _exit(101);
        close(fd);
    }
    _exit(0);
}

static void save_on_term(const char* secs_text, const char* file) {
    double secs = atof(secs_text);
    save_time = {(time_t)secs, (long)((secs - (long)secs) * 1e9)};
    snprintf(save_file, sizeof(save_file), "%s", file);
    struct sigaction action = {};
    action.sa_handler = save_then_exit;
    sigfillset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
}

static void list_fds(const char* file) {
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) _exit(100);
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
        out += std::string(e->d_name) + "\n";
    }
    closedir(d);
    write_file(file, out);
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
        } else if (action == "save_on_term") {
            save_on_term(a1, a2);
            i += 2;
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
        } else if (action == "exclusive") {
            exclusive(a1);
            i++;
        } else if (action == "append") {
            append_line(a1, a2);
            i += 2;
        } else if (action == "nap") {
            double secs = atof(a1);
            struct timespec ts = {(time_t)secs, (long)((secs - (long)secs) * 1e9)};
            nanosleep(&ts, nullptr);
            i++;
        } else if (action == "stop") {
            raise(SIGSTOP);
        } else if (action == "fds") {
            list_fds(a1);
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
