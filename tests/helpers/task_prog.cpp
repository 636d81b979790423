// A small task program for the job runner's tests. It carries out its arguments as a list
// of actions, in order, so one binary plays every task a test needs:
//   args FILE          append all arguments after argv[0], one per line, then "--"; exit 0
//   env FILE           write the environment, one entry per line
//   cwd FILE           write the working directory
//   stdin FILE         copy standard input to FILE
//   say TEXT           write TEXT and a newline to standard output
//   append FILE TEXT   append TEXT and a newline to FILE
//   write FILE TEXT    replace FILE with TEXT and a newline
//   mtime FILE SECS    create FILE and set its modification time to SECS since the epoch
//   pid FILE           write the process id
//   wait FILE          wait (60 s at most) until FILE exists
//   sleep SECS         sleep
//   spin SECS          use SECS of CPU time
//   stamp FILE         write CLOCK_MONOTONIC in nanoseconds
//   ignore_term        ignore SIGTERM from here on
//   orphan FILE        double-fork a sleeper that detaches (setsid); write its pid to FILE
//   burner FILE        the same with a process that spins until killed
//   crowd N FILE       start N children that ignore SIGTERM and wait; then write FILE
//   workers FILE       run short CPU workers (20 ms each), one after another, until FILE exists
//   stop_parent        SIGSTOP to the parent process
//   stop_group         SIGSTOP to the own process group (itself included)
//   fifo FILE          create FILE as a FIFO (replacing what is there)
//   exit N             exit with status N
// After the last action it exits with status 0.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

extern char** environ;

static double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void write_text(const char* path, const char* mode, const char* text) {
    FILE* f = fopen(path, mode);
    if (!f) exit(90);
    fputs(text, f);
    fclose(f);
}

// Tests wait for a pid file to appear and read it at once: it appears whole, by a rename.
static void write_whole(const char* path, const char* text) {
    std::string temp = std::string(path) + ".part";
    write_text(temp.c_str(), "w", text);
    if (rename(temp.c_str(), path) != 0) exit(90);
}

static double cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void orphan(const char* pid_file, bool burn = false) {
    pid_t first = fork();
    if (first < 0) exit(91);
    if (first == 0) {
        setsid();
        pid_t second = fork();
        if (second < 0) _exit(92);
        if (second == 0) {
            char text[32];
            snprintf(text, sizeof(text), "%d\n", (int)getpid());
            write_text(pid_file, "w", text);
            if (burn) {
                for (;;) {
                }
            }
            for (int i = 0; i < 600; i++) sleep(1);
            _exit(0);
        }
        _exit(0);
    }
    waitpid(first, nullptr, 0);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* action = argv[i];
        const char* a1 = i + 1 < argc ? argv[i + 1] : "";
        const char* a2 = i + 2 < argc ? argv[i + 2] : "";
        if (!strcmp(action, "args")) {
            FILE* f = fopen(a1, "a");
            if (!f) return 90;
            for (int k = 1; k < argc; k++) fprintf(f, "%s\n", argv[k]);
            fputs("--\n", f);
            fclose(f);
            return 0;
        } else if (!strcmp(action, "env")) {
            FILE* f = fopen(a1, "w");
            if (!f) return 90;
            for (char** e = environ; *e; e++) fprintf(f, "%s\n", *e);
            fclose(f);
            i += 1;
        } else if (!strcmp(action, "cwd")) {
            char dir[4096];
            if (!getcwd(dir, sizeof(dir))) return 93;
            strcat(dir, "\n");
            write_text(a1, "w", dir);
            i += 1;
        } else if (!strcmp(action, "stdin")) {
            FILE* f = fopen(a1, "w");
            if (!f) return 90;
            int c;
            while ((c = getchar()) != EOF) fputc(c, f);
            fclose(f);
            i += 1;
        } else if (!strcmp(action, "say")) {
            printf("%s\n", a1);
            fflush(stdout);
            i += 1;
        } else if (!strcmp(action, "append") || !strcmp(action, "write")) {
            char text[4096];
            snprintf(text, sizeof(text), "%s\n", a2);
            write_text(a1, action[0] == 'a' ? "a" : "w", text);
            i += 2;
        } else if (!strcmp(action, "mtime")) {
            write_text(a1, "a", "");
            struct timespec times[2];
            times[0].tv_sec = times[1].tv_sec = atol(a2);
            times[0].tv_nsec = times[1].tv_nsec = 0;
            if (utimensat(AT_FDCWD, a1, times, 0) != 0) return 94;
            i += 2;
        } else if (!strcmp(action, "pid")) {
            char text[32];
            snprintf(text, sizeof(text), "%d\n", (int)getpid());
            write_whole(a1, text);
            i += 1;
        } else if (!strcmp(action, "wait")) {
            double end = monotonic() + 60;
            while (access(a1, F_OK) != 0) {
                if (monotonic() > end) return 95;
                usleep(10000);
            }
            i += 1;
        } else if (!strcmp(action, "sleep")) {
            double end = monotonic() + atof(a1);
            while (monotonic() < end) usleep(10000);
            i += 1;
        } else if (!strcmp(action, "spin")) {
            double end = cpu_seconds() + atof(a1);
            volatile unsigned long x = 0;
            while (cpu_seconds() < end) {
                for (int k = 0; k < 100000; k++) x = x + k;
            }
            i += 1;
        } else if (!strcmp(action, "stamp")) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            char text[64];
            snprintf(text, sizeof(text), "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
            write_text(a1, "w", text);
            i += 1;
        } else if (!strcmp(action, "ignore_term")) {
            signal(SIGTERM, SIG_IGN);
        } else if (!strcmp(action, "orphan")) {
            orphan(a1);
            i += 1;
        } else if (!strcmp(action, "crowd")) {
            int n = atoi(a1);
            for (int k = 0; k < n; k++) {
                pid_t child = fork();
                if (child < 0) return 95;
                if (child == 0) {
                    signal(SIGTERM, SIG_IGN);
                    for (;;) pause();
                }
            }
            write_text(a2, "w", "started\n");
            i += 2;
        } else if (!strcmp(action, "workers")) {
            // At any moment only one worker lives, so the tree's living members hold
            // little of the CPU it has used.
            double end = monotonic() + 600;
            while (access(a1, F_OK) != 0 && monotonic() < end) {
                pid_t child = fork();
                if (child < 0) return 95;
                if (child == 0) {
                    double stop = cpu_seconds() + 0.02;
                    volatile unsigned long x = 0;
                    while (cpu_seconds() < stop) {
                        for (int k = 0; k < 10000; k++) x = x + k;
                    }
                    _exit(0);
                }
                if (waitpid(child, nullptr, 0) != child) return 98;
            }
            i += 1;
        } else if (!strcmp(action, "stop_parent")) {
            kill(getppid(), SIGSTOP);
        } else if (!strcmp(action, "stop_group")) {
            kill(0, SIGSTOP);
        } else if (!strcmp(action, "burner")) {
            orphan(a1, true);
            i += 1;
        } else if (!strcmp(action, "fifo")) {
            unlink(a1);
            if (mkfifo(a1, 0644) != 0) return 97;
            i += 1;
        } else if (!strcmp(action, "exit")) {
            return atoi(a1);
        } else {
            fprintf(stderr, "task_prog: unknown action %s\n", action);
            return 96;
        }
    }
    return 0;
}
