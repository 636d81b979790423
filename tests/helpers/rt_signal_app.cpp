// Applications on the runtime with the runtime acting by itself (direct
// control), for the tests of its signal model. Each writes its progress into
// "progress", a file of PROGRESS_FIELDS longs that it maps shared, so the test
// can watch it without disturbing it:
//   [0] work counter, [1] 1 while inside a critical section, [2] worker pid,
//   [3] and [4] the children's pids (malloc_kids).
// Usage: helper_rt_signal_app MODE
//   sections     loops in and out of critical sections
//   stderr_lock  logs to stderr, keeping stderr's lock most of the time
//   malloc_kids  control_descendants on; starts two children, then allocates
//                and frees without a pause
//   parallel     nuvix_init_parallel; the worker computes
//   usleep       usleep(300000) three times; writes "slept" with one line per
//                call: return value, errno, seconds slept
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "nuvix_api.h"

namespace {

const int PROGRESS_FIELDS = 6;
volatile long* progress = nullptr;

bool map_progress() {
    int fd = open("progress", O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ftruncate(fd, PROGRESS_FIELDS * sizeof(long))) return false;
    void* p = mmap(nullptr, PROGRESS_FIELDS * sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    progress = (volatile long*)p;
    return true;
}

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void spin(double seconds) {
    double end = now() + seconds;
    while (now() < end) progress[0] = progress[0] + 1;
}

NUVIX_OPTIONS default_options() {
    NUVIX_OPTIONS o = {};
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.handle_control_msgs = 1;
    o.auto_status_msgs = 1;
    o.direct_control = 1;
    return o;
}

void touch(const char* name) {
    FILE* f = fopen(name, "w");
    if (f) fclose(f);
}

// In and out of sections: long ones (50 to 150 ms, spent mostly asleep, as
// in writing a checkpoint) with short gaps (10 to 40 ms) between them, so
// that a request taken outside a section is often followed by a new section
// before the worker acts on it. The flag is set only while the depth is 1.
[[noreturn]] void run_sections() {
    unsigned seed = (unsigned)getpid();
    for (;;) {
        nuvix_begin_critical_section();
        progress[1] = 1;
        spin(0.001);
        usleep(50000 + rand_r(&seed) % 100000);
        progress[1] = 0;
        nuvix_end_critical_section();
        spin(0.001);
        usleep(10000 + rand_r(&seed) % 30000);
    }
}

// Owns stderr's lock nearly all the time, as a program that logs heavily
// does: a hold then stops it inside stdio.
[[noreturn]] void run_stderr_lock() {
    for (long line = 0;; line++) {
        flockfile(stderr);
        fprintf(stderr, "work line %ld\n", line);
        spin(0.02);
        funlockfile(stderr);
        spin(0.0005);
    }
}

[[noreturn]] void run_malloc_kids() {
    for (int i = 0; i < 2; i++) {
        int child = fork();
        if (child == 0) {
            for (;;) pause();
        }
        progress[3 + i] = child;
    }
    unsigned seed = (unsigned)getpid();
    void* blocks[64] = {};
    for (;;) {
        int i = rand_r(&seed) % 64;
        free(blocks[i]);
        blocks[i] = malloc(16 + rand_r(&seed) % 70000);
        progress[0] = progress[0] + 1;
    }
}

[[noreturn]] void run_usleep() {
    FILE* f = fopen("slept.tmp", "w");
    if (!f) _exit(5);
    for (int i = 0; i < 3; i++) {
        double t0 = now();
        int rc = usleep(300000);
        int err = rc ? errno : 0;
        fprintf(f, "%d %d %.3f\n", rc, err, now() - t0);
    }
    fclose(f);
    rename("slept.tmp", "slept");
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* mode = argv[1];
    if (!map_progress()) return 3;
    int rc;
    if (!strcmp(mode, "parallel")) {
        rc = nuvix_init_parallel();
    } else {
        NUVIX_OPTIONS o = default_options();
        if (!strcmp(mode, "malloc_kids")) o.control_descendants = 1;
        rc = nuvix_init_options(&o);
    }
    if (rc) return 4;
    progress[2] = getpid();
    touch("started");
    if (!strcmp(mode, "sections")) run_sections();
    if (!strcmp(mode, "stderr_lock")) run_stderr_lock();
    if (!strcmp(mode, "malloc_kids")) run_malloc_kids();
    if (!strcmp(mode, "usleep")) run_usleep();
    if (!strcmp(mode, "parallel")) {
        for (;;) {
            spin(0.001);
            usleep(1000);
        }
    }
    return 2;
}
