// Start-up latency of the job runner: from the starting process's execve of `wrapper` in a
// laid-out slot (job.xml, init_data.xml, the channel file and a live client) until the task's
// first instruction, beside the same task started through tini (a minimal process supervisor
// from Debian, when installed), through the floor probe (the job runner's system calls without
// its code, linked dynamically and static) and directly, in one run. The launcher's fork is
// not counted: its child stamps CLOCK_MONOTONIC into shared memory just before the execve. The
// task is start_stamp_task, a static program without a C library that stamps the clock with a
// raw system call first. Each round starts every way once, the order rotated from round to
// round; a way's addition is its time less the direct start's of the same round, and
// `*_x_tini_*` is its addition over tini's (median and 90th percentile of the rounds).
// NUVIX_START_ROUNDS sets the number of rounds (default 30); NUVIX_WRAPPER_BEFORE may name
// another build of `wrapper` (an earlier one), which then joins the rounds as "before". The
// "confined" series is the same job with <confine> (the task's directory granted), where the
// kernel offers Landlock.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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

const char* find_tini() {
    for (const char* p : {"/usr/bin/tini", "/usr/bin/tini-static", "/sbin/tini"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return nullptr;
}

enum WAY {
    DIRECT, BY_TINI, BY_WRAPPER, BY_WRAPPER_CONFINED, BY_BEFORE, BY_PROBE, BY_PROBE_STATIC, BY_PROBE_KEEPER_FIRST,
    NWAYS
};
const char* const WAY_NAMES[NWAYS] = {"direct", "tini",         "wrapper",           "confined",
                                      "before", "probe",        "probe_static",      "probe_keeper_first"};

bool kernel_confines() { return syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U) >= 1; }

struct STARTERS {
    std::string task;  // start_stamp_task
    const char* tini = nullptr;
    std::string wrapper, before, probe, probe_static;
};

// The command line that starts the task one way; the slot is the working directory.
std::vector<std::string> command_of(WAY way, const STARTERS& s) {
    switch (way) {
    case BY_TINI: return {s.tini, "-s", "--", s.task, "stamp"};
    case BY_WRAPPER:
    case BY_WRAPPER_CONFINED: return {s.wrapper};
    case BY_BEFORE: return {s.before};
    case BY_PROBE: return {s.probe, s.task, "stamp"};
    case BY_PROBE_STATIC: return {s.probe_static, s.task, "stamp"};
    case BY_PROBE_KEEPER_FIRST: return {s.probe, "--keeper-first", s.task, "stamp"};
    default: return {s.task, "stamp"};
    }
}

// Starts the task one way in a fresh slot; seconds from the execve to the task's stamp, -1
// on failure. exec_stamp is a shared page the launcher's child writes before its execve.
double one_start(WAY way, const STARTERS& s, volatile long long* exec_stamp) {
    BENCH_CLIENT client;
    std::string confine = way == BY_WRAPPER_CONFINED ? "<confine><read>" + bin_dir() + "</read></confine>" : "";
    std::string job = "<job_desc>" + confine + "<task><application>" + s.task +
                      "</application><command_line>stamp</command_line></task></job_desc>\n";
    if (!client.create(job)) return -1;
    // Made before the fork: the client's thread may hold the allocator's lock then.
    std::vector<std::string> words = command_of(way, s);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::string stamp = client.file("stamp");
    *exec_stamp = 0;
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) {
        if (chdir(client.dir.c_str()) != 0) _exit(2);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        *exec_stamp = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        execv(argv[0], argv.data());
        _exit(3);
    }
    // The starters keep running once the task has stamped: wait for the stamp, then end them.
    double deadline = dtime() + 20;
    long long t1 = 0;
    while (dtime() < deadline) {
        FILE* f = fopen(stamp.c_str(), "r");
        bool ok = f && fscanf(f, "%lld", &t1) == 1;
        if (f) fclose(f);
        if (ok) break;
        t1 = 0;
        nuvix_sleep(0.0005);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    long long t0 = *exec_stamp;
    return t1 && t0 ? (t1 - t0) / 1e9 : -1;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[(size_t)(q * (v.size() - 1) + 0.5)];
}

void BM_StartLatencies(benchmark::State& state) {
    STARTERS s;
    std::string bin = bin_dir();
    s.task = bin + "start_stamp_task";
    s.wrapper = bin + "wrapper";
    s.probe = bin + "start_floor_probe";
    s.probe_static = bin + "start_floor_probe_static";
    if (access(s.task.c_str(), X_OK) != 0) {
        state.SkipWithError("start_stamp_task not built");
        return;
    }
    s.tini = find_tini();
    const char* env = getenv("NUVIX_START_ROUNDS");
    int rounds = env && atoi(env) > 0 ? atoi(env) : 30;
    const char* before_path = getenv("NUVIX_WRAPPER_BEFORE");
    if (before_path && access(before_path, X_OK) == 0) s.before = before_path;

    std::vector<WAY> ways = {DIRECT, BY_WRAPPER};
    if (s.tini) ways.push_back(BY_TINI);
    if (kernel_confines()) ways.push_back(BY_WRAPPER_CONFINED);
    if (!s.before.empty()) ways.push_back(BY_BEFORE);
    if (access(s.probe.c_str(), X_OK) == 0) {
        ways.push_back(BY_PROBE);
        ways.push_back(BY_PROBE_KEEPER_FIRST);
    }
    if (access(s.probe_static.c_str(), X_OK) == 0) ways.push_back(BY_PROBE_STATIC);

    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        state.SkipWithError("no shared page");
        return;
    }
    volatile long long* exec_stamp = (volatile long long*)page;
    std::vector<double> times[NWAYS], added[NWAYS];
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++) {
            double t[NWAYS] = {};
            for (size_t k = 0; k < ways.size(); k++) {
                WAY way = ways[(k + round) % ways.size()];
                t[way] = one_start(way, s, exec_stamp);
                if (t[way] < 0) {
                    state.SkipWithError((std::string("a start failed: ") + WAY_NAMES[way]).c_str());
                    munmap(page, 4096);
                    return;
                }
            }
            for (WAY way : ways) {
                times[way].push_back(t[way]);
                if (way != DIRECT) added[way].push_back(t[way] - t[DIRECT]);
            }
        }
    }
    munmap(page, 4096);
    for (WAY way : ways) {
        std::string name = WAY_NAMES[way];
        state.counters[name + "_median_ms"] = quantile(times[way], 0.5) * 1000;
        state.counters[name + "_p90_ms"] = quantile(times[way], 0.9) * 1000;
        state.counters[name + "_max_ms"] = quantile(times[way], 1.0) * 1000;
        if (way == DIRECT) continue;
        state.counters[name + "_added_median_ms"] = quantile(added[way], 0.5) * 1000;
        state.counters[name + "_added_p90_ms"] = quantile(added[way], 0.9) * 1000;
        if (!s.tini || way == BY_TINI) continue;
        state.counters[name + "_x_tini_median"] = quantile(added[way], 0.5) / quantile(added[BY_TINI], 0.5);
        state.counters[name + "_x_tini_p90"] = quantile(added[way], 0.9) / quantile(added[BY_TINI], 0.9);
    }
}
BENCHMARK(BM_StartLatencies)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
