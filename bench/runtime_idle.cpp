// The runtime's own cost, side by side in one window with its floor:
//  - BM_SideBySide starts three processes at once, each in its own slot with a live client
//    (heartbeat every second, status read every 0.1 s), and measures them over the same window:
//      bare:    one thread sleeping 0.1 s in a loop (the floor of a 0.1 s tick), nothing else;
//      runtime: an application that initialises the runtime (the job runner's options plus
//               auto_status_msgs) and then only sleeps;
//      wrapper: the job runner beside a CPU-bound task (this binary re-run with --task-spin).
//    For each: CPU of the process's own threads (schedstat, children excluded) and wake-ups
//    (voluntary context switches of its threads), per second of the window.
//    Goals: the job runner at most 11 wake-ups a second and at most 1.2x the bare thread's CPU.
//  - BM_AppSleepAfterInit: an application with the default options (direct control) sleeps
//    usleep(300000) ten times right after nuvix_init; the mean slept time and the sleeps cut
//    short (goal: every one the whole 0.3 s).
// The three measured processes share one CPU (the last one this process may use), so that
// their wake-ups meet the same conditions on a busy machine; the task spins on the others.
// The window is 60 s; NUVIX_IDLE_SECONDS changes it.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_client.h"
#include "bench_self.h"
#include "channel.h"
#include "filesys.h"
#include "init_data.h"
#include "nuvix_api.h"
#include "str_util.h"

namespace {

// Totals over a process's own threads.
struct THREAD_TOTALS {
    double cpu = 0;          // seconds, from schedstat (nanoseconds)
    double main_cpu = 0;     // the main thread's share
    long wakeups = 0;        // voluntary context switches: each sleep ends in a wake-up
    long preemptions = 0;    // involuntary ones
    int threads = 0;
};

long status_field(const std::string& path, const char* field) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    long value = 0;
    size_t len = strlen(field);
    while (fgets(line, sizeof(line), f)) {
        if (!strncmp(line, field, len)) value = atol(line + len);
    }
    fclose(f);
    return value;
}

THREAD_TOTALS thread_totals(int pid) {
    THREAD_TOTALS t;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return t;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = base + "/" + e->d_name;
        FILE* f = fopen((dir + "/schedstat").c_str(), "r");
        if (f) {
            unsigned long long ns = 0;
            if (fscanf(f, "%llu", &ns) == 1) {
                t.cpu += ns / 1e9;
                if (atoi(e->d_name) == pid) t.main_cpu = ns / 1e9;
            }
            fclose(f);
        }
        t.wakeups += status_field(dir + "/status", "voluntary_ctxt_switches:");
        t.preemptions += status_field(dir + "/status", "nonvoluntary_ctxt_switches:");
        t.threads++;
    }
    closedir(d);
    return t;
}

void* bare_ticker(void*) {
    for (;;) nuvix_sleep(0.1);
    return nullptr;
}

[[noreturn]] void run_bare_thread() {
    pthread_t t;
    pthread_create(&t, nullptr, bare_ticker, nullptr);
    for (;;) sleep(3600);
}

[[noreturn]] void run_runtime_idle() {
    NUVIX_OPTIONS o = {};
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.handle_control_msgs = 1;
    o.auto_status_msgs = 1;
    if (nuvix_init_options(&o)) _exit(3);
    for (;;) sleep(3600);
}

// The CPU the measured processes share, and the mask of all the others for the task.
int shared_cpu = -1;

void pin_to_shared_cpu() {
    if (shared_cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(shared_cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

void choose_shared_cpu() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) || CPU_COUNT(&set) < 2) return;
    for (int c = CPU_SETSIZE - 1; c >= 0; c--) {
        if (CPU_ISSET(c, &set)) {
            shared_cpu = c;
            return;
        }
    }
}

int start_in(const std::string& dir, void (*body)()) {
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) {
        pin_to_shared_cpu();
        if (chdir(dir.c_str())) _exit(2);
        body();
        _exit(0);
    }
    return pid;
}

int start_wrapper(const std::string& dir) {
    std::string self = self_path();
    std::string wrapper = self.substr(0, self.rfind('/') + 1) + "wrapper";
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) {
        pin_to_shared_cpu();
        if (chdir(dir.c_str())) _exit(2);
        char* argv[] = {const_cast<char*>(wrapper.c_str()), nullptr};
        execv(argv[0], argv);
        _exit(3);
    }
    return pid;
}

// Ends pid and its children (the wrapper's task).
void end_tree(int pid) {
    std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    FILE* f = fopen(children.c_str(), "r");
    std::vector<int> kids;
    int kid;
    while (f && fscanf(f, "%d", &kid) == 1) kids.push_back(kid);
    if (f) fclose(f);
    kill(pid, SIGKILL);
    for (int k : kids) kill(k, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

double window_seconds() {
    const char* env = getenv("NUVIX_IDLE_SECONDS");
    double window = env ? atof(env) : 60;
    return window > 0 ? window : 60;
}

void BM_SideBySide(benchmark::State& state) {
    double window = window_seconds();
    choose_shared_cpu();
    for (auto _ : state) {
        // The task spins a little longer than the whole measurement, then ends by itself.
        std::string job = "<job_desc><task><application>" + self_path() +
                          "</application><command_line>--task-spin " +
                          std::to_string((int)window + 30) + " " + std::to_string(shared_cpu) +
                          "</command_line></task></job_desc>\n";
        BENCH_CLIENT bare_slot, runtime_slot, wrapper_slot;
        if (!bare_slot.create() || !runtime_slot.create() || !wrapper_slot.create(job)) {
            state.SkipWithError("cannot lay out the slots");
            return;
        }
        int pids[3];
        pids[0] = start_in(bare_slot.dir, run_bare_thread);
        pids[1] = start_in(runtime_slot.dir, run_runtime_idle);
        pids[2] = start_wrapper(wrapper_slot.dir);
        // Let start-up settle, then measure the steady state only.
        double settle = monotonic() + 10;
        while ((!runtime_slot.statuses || !wrapper_slot.statuses) && monotonic() < settle) nuvix_sleep(0.05);
        nuvix_sleep(1);
        THREAD_TOTALS before[3], after[3];
        for (int i = 0; i < 3; i++) before[i] = thread_totals(pids[i]);
        double t0 = monotonic();
        nuvix_sleep(window);
        for (int i = 0; i < 3; i++) after[i] = thread_totals(pids[i]);
        double elapsed = monotonic() - t0;
        for (int i = 0; i < 3; i++) end_tree(pids[i]);
        state.SetIterationTime(elapsed);
        const char* names[3] = {"bare", "runtime", "wrapper"};
        for (int i = 0; i < 3; i++) {
            std::string n = names[i];
            double cpu = after[i].cpu - before[i].cpu;
            state.counters[n + "_cpu_ms_per_min"] = cpu / elapsed * 60 * 1000;
            state.counters[n + "_main_ms_per_min"] = (after[i].main_cpu - before[i].main_cpu) / elapsed * 60 * 1000;
            state.counters[n + "_wakeups_per_s"] = (after[i].wakeups - before[i].wakeups) / elapsed;
            state.counters[n + "_preempt_per_s"] = (after[i].preemptions - before[i].preemptions) / elapsed;
            state.counters[n + "_threads"] = after[i].threads;
        }
        double bare_cpu = after[0].cpu - before[0].cpu;
        if (bare_cpu > 0) {
            state.counters["runtime_cpu_x_bare"] = (after[1].cpu - before[1].cpu) / bare_cpu;
            state.counters["wrapper_cpu_x_bare"] = (after[2].cpu - before[2].cpu) / bare_cpu;
        }
        state.counters["wrapper_status_msgs"] = wrapper_slot.statuses;
    }
}
BENCHMARK(BM_SideBySide)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_AppSleepAfterInit(benchmark::State& state) {
    const int SLEEPS = 10;
    for (auto _ : state) {
        BENCH_CLIENT slot;
        int report[2];
        if (!slot.create() || pipe(report)) {
            state.SkipWithError("cannot lay out the slot");
            return;
        }
        fflush(nullptr);
        int pid = fork();
        if (pid == 0) {
            if (chdir(slot.dir.c_str()) || nuvix_init()) _exit(3);
            double slept[2] = {0, 0};  // total seconds, sleeps cut short
            for (int i = 0; i < SLEEPS; i++) {
                double t0 = monotonic();
                if (usleep(300000)) slept[1] += 1;
                slept[0] += monotonic() - t0;
            }
            ssize_t n = write(report[1], slept, sizeof(slept));
            _exit(n == (ssize_t)sizeof(slept) ? 0 : 4);
        }
        close(report[1]);
        double slept[2] = {0, -1};
        ssize_t n = read(report[0], slept, sizeof(slept));
        close(report[0]);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        if (n != (ssize_t)sizeof(slept)) {
            state.SkipWithError("the application did not report");
            return;
        }
        state.SetIterationTime(slept[0]);
        state.counters["mean_sleep_ms"] = slept[0] / SLEEPS * 1000;
        state.counters["cut_short"] = slept[1];
    }
}
BENCHMARK(BM_AppSleepAfterInit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Re-run as the wrapper's CPU-bound task.
    if (argc >= 4 && !strcmp(argv[1], "--task-spin")) {
        // Off the CPU the measured processes share.
        int avoid = atoi(argv[3]);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0; c < CPU_SETSIZE && avoid >= 0; c++) {
            if (c != avoid) CPU_SET(c, &set);
        }
        if (avoid >= 0) sched_setaffinity(0, sizeof(set), &set);
        double end = monotonic() + atof(argv[2]);
        volatile unsigned long n = 0;
        while (monotonic() < end) {
            for (int i = 0; i < 1000000; i++) n = n + 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
