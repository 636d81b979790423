// Start-up latency of the job runner: from the exec of `wrapper` in a laid-out slot (job.xml,
// init_data.xml, the channel file and a live client) until the task program's main runs,
// beside the same task started through tini (a minimal process supervisor from Debian, when
// installed) and started directly, in interleaved rounds of one run. The task program is the
// test suite's helper_task_prog, which writes CLOCK_MONOTONIC as its first act.
// NUVIX_START_ROUNDS sets the number of rounds (default 30); NUVIX_WRAPPER_BEFORE may name
// another build of `wrapper` (an earlier one), which then joins the rounds as "before". The
// "confined" series is the same job with <confine> (the helper's directory granted), where the
// kernel offers Landlock.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_client.h"
#include "str_util.h"

namespace {

std::string bin_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    std::string self = buf;
    return self.substr(0, self.rfind('/') + 1);
}

long long monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

const char* find_tini() {
    for (const char* p : {"/usr/bin/tini", "/usr/bin/tini-static", "/sbin/tini"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return nullptr;
}

enum WAY { BY_WRAPPER, BY_WRAPPER_CONFINED, BY_TINI, DIRECT };

bool kernel_confines() { return syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U) >= 1; }

// Starts the task one way in the slot; seconds from the exec to the task's stamp, -1 on failure.
double one_start(WAY way, const std::string& helper, const char* tini,
                 const char* other_wrapper = nullptr) {
    BENCH_CLIENT client;
    std::string confine = way == BY_WRAPPER_CONFINED ? "<confine><read>" + bin_dir() + "</read></confine>" : "";
    if (way == BY_WRAPPER_CONFINED) way = BY_WRAPPER;
    std::string job = "<job_desc>" + confine + "<task><application>" + helper +
                      "</application><command_line>stamp stamp write stamp.done x</command_line>"
                      "</task></job_desc>\n";
    if (!client.create(way == BY_WRAPPER ? job : "")) return -1;
    std::string wrapper = other_wrapper ? other_wrapper : bin_dir() + "wrapper";
    std::string stamp = client.file("stamp");
    fflush(nullptr);
    long long t0 = monotonic_ns();
    int pid = fork();
    if (pid == 0) {
        if (chdir(client.dir.c_str()) != 0) _exit(2);
        if (way == BY_WRAPPER) {
            execl(wrapper.c_str(), wrapper.c_str(), (char*)nullptr);
        } else if (way == BY_TINI) {
            execl(tini, tini, "-s", "--", helper.c_str(), "stamp", "stamp", (char*)nullptr);
        } else {
            execl(helper.c_str(), helper.c_str(), "stamp", "stamp", (char*)nullptr);
        }
        _exit(3);
    }
    // The wrapper keeps running once its task has stamped: wait for the stamp, then end it.
    double deadline = dtime() + 20;
    std::string done = way == BY_WRAPPER ? client.file("stamp.done") : stamp;
    long long t1 = 0;
    while (dtime() < deadline) {
        if (access(done.c_str(), F_OK) == 0) {
            FILE* f = fopen(stamp.c_str(), "r");
            bool ok = f && fscanf(f, "%lld", &t1) == 1;
            if (f) fclose(f);
            if (ok) break;
        }
        nuvix_sleep(0.0005);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return t1 ? (t1 - t0) / 1e9 : -1;
}

void set_figures(benchmark::State& state, const char* name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_median_ms"] = v[v.size() / 2] * 1000;
    state.counters[std::string(name) + "_max_ms"] = v.back() * 1000;
}

void BM_StartLatencies(benchmark::State& state) {
    std::string helper = bin_dir() + "helper_task_prog";
    if (access(helper.c_str(), X_OK) != 0) {
        state.SkipWithError("helper_task_prog not built");
        return;
    }
    const char* tini = find_tini();
    const char* env = getenv("NUVIX_START_ROUNDS");
    int rounds = env && atoi(env) > 0 ? atoi(env) : 30;
    const char* before_path = getenv("NUVIX_WRAPPER_BEFORE");
    if (before_path && access(before_path, X_OK) != 0) before_path = nullptr;
    std::vector<double> wrapper, by_tini, direct, before, confined;
    bool confines = kernel_confines();
    for (auto _ : state) {
        for (int i = 0; i < rounds; i++) {
            double w = one_start(BY_WRAPPER, helper, tini);
            double t = tini ? one_start(BY_TINI, helper, tini) : -1;
            double d = one_start(DIRECT, helper, tini);
            if (w < 0 || d < 0 || (tini && t < 0)) {
                state.SkipWithError("a start failed");
                return;
            }
            if (before_path) {
                double b = one_start(BY_WRAPPER, helper, tini, before_path);
                if (b < 0) {
                    state.SkipWithError("the earlier wrapper failed");
                    return;
                }
                before.push_back(b);
            }
            if (confines) {
                double c = one_start(BY_WRAPPER_CONFINED, helper, tini);
                if (c < 0) {
                    state.SkipWithError("a confined start failed");
                    return;
                }
                confined.push_back(c);
            }
            wrapper.push_back(w);
            if (tini) by_tini.push_back(t);
            direct.push_back(d);
        }
    }
    set_figures(state, "wrapper", wrapper);
    set_figures(state, "tini", by_tini);
    set_figures(state, "direct", direct);
    set_figures(state, "before", before);
    set_figures(state, "confined", confined);
}
BENCHMARK(BM_StartLatencies)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
