// A task program for the fault-injection tests. It carries out its arguments as a list of
// actions, in order:
//   pid FILE             write the process id
//   wait FILE            wait (120 s at most) until FILE exists
//   sleep SECS           sleep
//   ignore_term          ignore SIGTERM from here on
//   spawn FILE           fork a child that ignores SIGTERM, sleeps and writes its pid to FILE
//   stop_self            stop this process with SIGSTOP
//   random FILE N SEED   write N pseudo-random bytes made from SEED; exit 90 on a write error
//   fill FILE            append 4 KiB blocks until the filesystem refuses one; exit 97 if
//                        64 MiB went in without an error (so it never fills a real disk)
//   exit N               exit with status N
// After the last action it exits with status 0.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <stdint.h>

static double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

static void write_pid(const char* path) {
    char text[32];
    int len = snprintf(text, sizeof(text), "%d\n", (int)getpid());
    // Whole or not at all: tests read the file as soon as it appears.
    char part[4096];
    if (snprintf(part, sizeof(part), "%s.part", path) >= (int)sizeof(part)) exit(91);
    int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !write_all(fd, text, (size_t)len) || close(fd) != 0) exit(91);
    if (rename(part, path) != 0) exit(91);
}

static void spawn_stubborn_child(const char* pid_file) {
    pid_t child = fork();
    if (child < 0) exit(92);
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);
        write_pid(pid_file);
        for (int i = 0; i < 600; i++) sleep(1);
        _exit(0);
    }
}

static void write_random(const char* path, long count, unsigned long seed) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) exit(90);
    uint64_t x = seed * 2654435761u + 1;
    char block[4096];
    while (count > 0) {
        for (size_t i = 0; i < sizeof(block); i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            block[i] = (char)(x >> 24);
        }
        size_t len = count < (long)sizeof(block) ? (size_t)count : sizeof(block);
        if (!write_all(fd, block, len)) exit(90);
        count -= (long)len;
    }
    if (close(fd) != 0) exit(90);
}

static void fill(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        fprintf(stderr, "fault_task: fill: open: %s\n", strerror(errno));
        return;
    }
    char block[4096];
    memset(block, 'f', sizeof(block));
    for (long total = 0; total < 64L * 1024 * 1024; total += (long)sizeof(block)) {
        if (!write_all(fd, block, sizeof(block))) {
            fprintf(stderr, "fault_task: fill: %s\n", strerror(errno));
            close(fd);
            return;
        }
    }
    close(fd);
    exit(97);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* action = argv[i];
        const char* a1 = i + 1 < argc ? argv[i + 1] : "";
        const char* a2 = i + 2 < argc ? argv[i + 2] : "";
        const char* a3 = i + 3 < argc ? argv[i + 3] : "";
        if (!strcmp(action, "pid")) {
            write_pid(a1);
            i += 1;
        } else if (!strcmp(action, "wait")) {
            double end = monotonic() + 120;
            while (access(a1, F_OK) != 0) {
                if (monotonic() > end) return 95;
                usleep(10000);
            }
            i += 1;
        } else if (!strcmp(action, "sleep")) {
            double end = monotonic() + atof(a1);
            while (monotonic() < end) usleep(10000);
            i += 1;
        } else if (!strcmp(action, "ignore_term")) {
            signal(SIGTERM, SIG_IGN);
        } else if (!strcmp(action, "spawn")) {
            spawn_stubborn_child(a1);
            i += 1;
        } else if (!strcmp(action, "stop_self")) {
            raise(SIGSTOP);
        } else if (!strcmp(action, "random")) {
            write_random(a1, atol(a2), strtoul(a3, nullptr, 10));
            i += 3;
        } else if (!strcmp(action, "fill")) {
            fill(a1);
            i += 1;
        } else if (!strcmp(action, "exit")) {
            return atoi(a1);
        } else {
            fprintf(stderr, "fault_task: unknown action %s\n", action);
            return 96;
        }
    }
    return 0;
}
