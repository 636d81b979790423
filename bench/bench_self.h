// For benchmarks that time themselves and re-run their own binary as a task: the monotonic
// clock in seconds and the path of this executable.
#ifndef NUVIX_BENCH_SELF_H
#define NUVIX_BENCH_SELF_H

#include <time.h>
#include <unistd.h>

#include <string>

inline double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Empty when /proc/self/exe cannot be read.
inline std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
}

#endif
