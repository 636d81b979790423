// The runtime's own CPU cost while the application idles: a child process
// initialises the runtime in an emulated slot (channels attached, a live
// client sending heartbeats and reading status) and sleeps; its threads'
// CPU time is read from /proc/<pid>/task/<tid>/schedstat over the window.
// Goal: at most 0.05 % of one core. The window is 60 s; set
// NUVIX_IDLE_SECONDS to change it.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_client.h"
#include "channel.h"
#include "filesys.h"
#include "init_data.h"
#include "nuvix_api.h"
#include "str_util.h"

namespace {

// CPU seconds of one thread; schedstat has nanoseconds, stat only ticks.
double thread_cpu_seconds(int pid, const std::string& tid) {
    std::string base = "/proc/" + std::to_string(pid) + "/task/" + tid;
    FILE* f = fopen((base + "/schedstat").c_str(), "r");
    if (f) {
        unsigned long long ns = 0;
        int n = fscanf(f, "%llu", &ns);
        fclose(f);
        if (n == 1) return ns / 1e9;
    }
    f = fopen((base + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    size_t len = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[len] = 0;
    const char* p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return (utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Sum over the process's threads: the worker (idle in its sleep, woken by
// every SIGALRM) and the timer thread.
double process_threads_cpu(int pid, int& threads, double& worker) {
    threads = 0;
    worker = 0;
    double total = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        threads++;
        double t = thread_cpu_seconds(pid, e->d_name);
        if (atoi(e->d_name) == pid) worker = t;
        total += t;
    }
    closedir(d);
    return total;
}

// The floor under any design with these timings: a bare thread waking ten
// times a second and a main thread taking an empty SIGALRM handler ten
// times a second, nothing else.
void empty_handler(int) {}

void* bare_ticker(void*) {
    for (;;) nuvix_sleep(0.1);
    return nullptr;
}

[[noreturn]] void run_bare_floor() {
    pthread_t t;
    pthread_create(&t, nullptr, bare_ticker, nullptr);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = empty_handler;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval v;
    v.it_value.tv_sec = 0;
    v.it_value.tv_usec = 100000;
    v.it_interval = v.it_value;
    setitimer(ITIMER_REAL, &v, nullptr);
    for (;;) nuvix_sleep(3600);
}

[[noreturn]] void run_runtime_idle() {
    NUVIX_OPTIONS o = {};
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.handle_control_msgs = 1;
    o.auto_status_msgs = 1;
    if (nuvix_init_options(&o)) _exit(3);
    for (;;) nuvix_sleep(3600);
}

void measure_idle(benchmark::State& state, bool bare) {
    const char* env = getenv("NUVIX_IDLE_SECONDS");
    double window = env ? atof(env) : 60;
    if (window <= 0) window = 60;
    for (auto _ : state) {
        BENCH_CLIENT emu;
        if (!emu.create()) {
            state.SkipWithError("cannot lay out the slot");
            return;
        }
        fflush(nullptr);
        int pid = fork();
        if (pid == 0) {
            if (chdir(emu.dir.c_str())) _exit(2);
            if (bare) run_bare_floor();
            run_runtime_idle();
        }
        // Let start-up settle, then measure the steady state only.
        double settle = dtime() + 10;
        while (!bare && !emu.statuses && dtime() < settle) nuvix_sleep(0.05);
        if (bare) nuvix_sleep(1);
        int threads = 0;
        double w0 = 0, w1 = 0;
        double cpu0 = process_threads_cpu(pid, threads, w0);
        double t0 = dtime();
        nuvix_sleep(window);
        double cpu1 = process_threads_cpu(pid, threads, w1);
        double elapsed = dtime() - t0;
        int statuses = emu.statuses;
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        state.SetIterationTime(elapsed);
        state.counters["cpu_share_pct"] = (cpu1 - cpu0) / elapsed * 100;
        state.counters["cpu_ms"] = (cpu1 - cpu0) * 1000;
        state.counters["worker_ms"] = (w1 - w0) * 1000;
        state.counters["threads"] = threads;
        state.counters["status_msgs"] = (double)statuses;
    }
}
void BM_RuntimeIdle(benchmark::State& state) {
    measure_idle(state, false);
}
void BM_BareTickFloor(benchmark::State& state) {
    measure_idle(state, true);
}
BENCHMARK(BM_RuntimeIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BareTickFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
