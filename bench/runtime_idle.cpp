// The runtime's own cost, side by side in one run with its floor:
//  - BM_SideBySide measures, in several rounds, processes started at once, each in its own slot
//    with a live client (heartbeat every second, status read every 0.1 s), over the same window:
//      bare:    one thread sleeping 0.1 s in a loop (the floor of a 0.1 s tick), nothing else;
//               two copies, whose mean is the reference and whose ratio shows the noise;
//      runtime: an application that initialises the runtime (the job runner's options plus
//               auto_status_msgs) and then only sleeps;
//      wrapper: the job runner beside a CPU-bound task (this binary re-run with --task-spin);
//      other:   with NUVIX_IDLE_COMPARE=<path of another wrapper build>, that one the same way.
//    For each: CPU of the process's own threads (schedstat, children excluded) and wake-ups
//    (voluntary context switches of its threads), per second of the windows; for a job runner
//    also its keeper's (the process between it and the task), given apart. The ratios to the
//    bare reference are given over all rounds (x_bare) and as the median of the rounds'.
//    Goals: the job runner at most 11 wake-ups a second and at most 1.2x the bare thread's CPU.
//  - BM_AppSleepAfterInit: an application with the default options (direct control) sleeps
//    usleep(300000) ten times right after nuvix_init; the mean slept time and the sleeps cut
//    short (goal: every one the whole 0.3 s).
// Each measured process has a CPU of its own (the last ones this process may use) where there
// are enough, so that every wake-up finds its CPU idle: processes sharing one CPU wake up on a
// CPU that another one's wake-up may just have woken, a phase that varies the cost of a
// wake-up (two identical sleepers sharing a CPU differed by up to 2x in one run on a virtual
// machine, against 5 % on CPUs of their own). NUVIX_IDLE_CPUS=shared puts them all on the last
// CPU instead. The task spins on the other CPUs. Fresh processes each round, started in a
// rotated order, on CPUs rotated too (no CPU of its own is faster than another's for good).
// NUVIX_IDLE_SECONDS is the measured time in all (60 s), NUVIX_IDLE_ROUNDS the number of rounds
// it is split into (as many as there are kinds of process, 4 or 5).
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

#include <algorithm>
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

// The CPUs of the measured processes, by kind (all the same one when shared; -1: unpinned);
// the task spins on the CPUs below the lowest of them.
int measured_cpu[5] = {-1, -1, -1, -1, -1};
int task_cpu_limit = -1;

void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

void choose_cpus(int kinds) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) || CPU_COUNT(&set) < 2) return;
    const char* mode = getenv("NUVIX_IDLE_CPUS");
    bool shared = (mode && !strcmp(mode, "shared")) || CPU_COUNT(&set) < kinds + 1;
    int k = 0;
    for (int c = CPU_SETSIZE - 1; c >= 0 && k < kinds; c--) {
        if (!CPU_ISSET(c, &set)) continue;
        task_cpu_limit = c;
        if (shared) {
            for (; k < kinds; k++) measured_cpu[k] = c;
        } else {
            measured_cpu[k++] = c;
        }
    }
}

int start_in(const std::string& dir, int cpu, void (*body)()) {
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) {
        pin_to(cpu);
        if (chdir(dir.c_str())) _exit(2);
        body();
        _exit(0);
    }
    return pid;
}

std::string wrapper_path() {
    std::string self = self_path();
    return self.substr(0, self.rfind('/') + 1) + "wrapper";
}

int start_wrapper(const std::string& dir, int cpu, const std::string& wrapper) {
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) {
        pin_to(cpu);
        if (chdir(dir.c_str())) _exit(2);
        char* argv[] = {const_cast<char*>(wrapper.c_str()), nullptr};
        execv(argv[0], argv);
        _exit(3);
    }
    return pid;
}

// The first child of pid (a job runner's keeper); 0 when there is none.
int first_child(int pid) {
    std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    FILE* f = fopen(children.c_str(), "r");
    int kid = 0;
    if (f && fscanf(f, "%d", &kid) != 1) kid = 0;
    if (f) fclose(f);
    return kid;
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

double env_number(const char* name, double fallback) {
    const char* env = getenv(name);
    double value = env ? atof(env) : fallback;
    return value > 0 ? value : fallback;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

enum { BARE_A, BARE_B, RUNTIME, WRAPPER, OTHER, KINDS };

// What one process of a kind used over a round's window.
struct USE {
    double cpu = 0, main_cpu = 0;
    long wakeups = 0, preemptions = 0;
    int threads = 0;
    void add(const THREAD_TOTALS& before, const THREAD_TOTALS& after) {
        cpu += after.cpu - before.cpu;
        main_cpu += after.main_cpu - before.main_cpu;
        wakeups += after.wakeups - before.wakeups;
        preemptions += after.preemptions - before.preemptions;
        threads = after.threads;
    }
};

struct ROUND {
    USE use[KINDS];
    USE keeper[KINDS];
    double elapsed = 0;
    int wrapper_statuses = 0;
};

std::string spin_job(double seconds) {
    return "<job_desc><task><application>" + self_path() + "</application><command_line>--task-spin " +
           std::to_string((int)seconds + 30) + " " + std::to_string(task_cpu_limit) +
           "</command_line></task></job_desc>\n";
}

// One round: every kind started at once (in an order rotated by first), measured over the
// same window, then ended. False when a slot cannot be laid out.
bool run_round(double window, int first, const std::string& other_wrapper, ROUND& round) {
    int kinds = other_wrapper.empty() ? OTHER : KINDS;
    BENCH_CLIENT slots[KINDS];
    for (int k = 0; k < kinds; k++) {
        bool with_job = k == WRAPPER || k == OTHER;
        if (!slots[k].create(with_job ? spin_job(window) : "")) return false;
    }
    int pids[KINDS] = {0};
    int cpu[KINDS];
    for (int k = 0; k < kinds; k++) cpu[k] = measured_cpu[(k + first) % kinds];
    for (int i = 0; i < kinds; i++) {
        int k = (first + i) % kinds;
        if (k == BARE_A || k == BARE_B) pids[k] = start_in(slots[k].dir, cpu[k], run_bare_thread);
        if (k == RUNTIME) pids[k] = start_in(slots[k].dir, cpu[k], run_runtime_idle);
        if (k == WRAPPER) pids[k] = start_wrapper(slots[k].dir, cpu[k], wrapper_path());
        if (k == OTHER) pids[k] = start_wrapper(slots[k].dir, cpu[k], other_wrapper);
    }
    // Let start-up settle, then measure the steady state only.
    double settle = monotonic() + 10;
    auto reporting = [&] {
        for (int k = RUNTIME; k < kinds; k++) {
            if (!slots[k].statuses) return false;
        }
        return true;
    };
    while (!reporting() && monotonic() < settle) nuvix_sleep(0.05);
    nuvix_sleep(1);
    THREAD_TOTALS before[KINDS], after[KINDS], keeper_before[KINDS], keeper_after[KINDS];
    int keepers[KINDS] = {0};
    for (int k = WRAPPER; k < kinds; k++) keepers[k] = first_child(pids[k]);
    for (int k = 0; k < kinds; k++) {
        before[k] = thread_totals(pids[k]);
        if (keepers[k]) keeper_before[k] = thread_totals(keepers[k]);
    }
    double t0 = monotonic();
    nuvix_sleep(window);
    for (int k = 0; k < kinds; k++) {
        after[k] = thread_totals(pids[k]);
        if (keepers[k]) keeper_after[k] = thread_totals(keepers[k]);
    }
    round.elapsed = monotonic() - t0;
    for (int k = 0; k < kinds; k++) end_tree(pids[k]);
    for (int k = 0; k < kinds; k++) {
        round.use[k].add(before[k], after[k]);
        if (keepers[k]) round.keeper[k].add(keeper_before[k], keeper_after[k]);
    }
    round.wrapper_statuses = slots[WRAPPER].statuses;
    return true;
}

void BM_SideBySide(benchmark::State& state) {
    double total = env_number("NUVIX_IDLE_SECONDS", 60);
    int rounds = (int)env_number("NUVIX_IDLE_ROUNDS", 0);
    const char* compare = getenv("NUVIX_IDLE_COMPARE");
    std::string other_wrapper = compare ? compare : "";
    int kinds = other_wrapper.empty() ? OTHER : KINDS;
    if (rounds <= 0) rounds = kinds;  // each kind on each CPU once
    choose_cpus(kinds);
    for (auto _ : state) {
        std::vector<ROUND> done;
        for (int r = 0; r < rounds; r++) {
            ROUND round;
            if (!run_round(total / rounds, r, other_wrapper, round)) {
                state.SkipWithError("cannot lay out the slots");
                return;
            }
            // Each round's CPU in ms a minute, so that the spread can be judged.
            fprintf(stderr, "round %d:", r + 1);
            const char* labels[KINDS] = {"bare", "bare", "runtime", "wrapper", "other"};
            for (int k = 0; k < kinds; k++) {
                fprintf(stderr, " %s %.1f", labels[k], round.use[k].cpu / round.elapsed * 60 * 1000);
            }
            fprintf(stderr, "\n");
            done.push_back(round);
        }
        USE sum[KINDS], keeper_sum[KINDS];
        double elapsed = 0;
        int statuses = 0;
        std::vector<double> ratio[KINDS];
        for (const ROUND& round : done) {
            elapsed += round.elapsed;
            statuses += round.wrapper_statuses;
            double reference = (round.use[BARE_A].cpu + round.use[BARE_B].cpu) / 2;
            for (int k = 0; k < kinds; k++) {
                const USE& u = round.use[k];
                sum[k].cpu += u.cpu;
                sum[k].main_cpu += u.main_cpu;
                sum[k].wakeups += u.wakeups;
                sum[k].preemptions += u.preemptions;
                sum[k].threads = u.threads;
                keeper_sum[k].cpu += round.keeper[k].cpu;
                keeper_sum[k].wakeups += round.keeper[k].wakeups;
                if (reference > 0) ratio[k].push_back(u.cpu / reference);
            }
        }
        state.SetIterationTime(elapsed);
        double per_minute = 60 * 1000 / elapsed;
        // The reference: the mean of the two bare copies.
        USE bare;
        bare.cpu = (sum[BARE_A].cpu + sum[BARE_B].cpu) / 2;
        bare.wakeups = (sum[BARE_A].wakeups + sum[BARE_B].wakeups) / 2;
        state.counters["bare_cpu_ms_per_min"] = bare.cpu * per_minute;
        state.counters["bare_wakeups_per_s"] = bare.wakeups / elapsed;
        if (sum[BARE_A].cpu > 0) state.counters["bare_b_x_a"] = sum[BARE_B].cpu / sum[BARE_A].cpu;
        const char* names[KINDS] = {"", "", "runtime", "wrapper", "other"};
        for (int k = RUNTIME; k < kinds; k++) {
            std::string n = names[k];
            state.counters[n + "_cpu_ms_per_min"] = sum[k].cpu * per_minute;
            state.counters[n + "_main_ms_per_min"] = sum[k].main_cpu * per_minute;
            state.counters[n + "_wakeups_per_s"] = sum[k].wakeups / elapsed;
            state.counters[n + "_preempt_per_s"] = sum[k].preemptions / elapsed;
            state.counters[n + "_threads"] = sum[k].threads;
            if (bare.cpu > 0) state.counters[n + "_cpu_x_bare"] = sum[k].cpu / bare.cpu;
            state.counters[n + "_x_bare_median"] = median(ratio[k]);
            if (k >= WRAPPER) {
                state.counters[n + "_keeper_ms_per_min"] = keeper_sum[k].cpu * per_minute;
                state.counters[n + "_keeper_wakeups_per_s"] = keeper_sum[k].wakeups / elapsed;
            }
        }
        state.counters["rounds"] = rounds;
        state.counters["own_cpus"] = measured_cpu[BARE_A] != measured_cpu[BARE_B];
        state.counters["wrapper_status_msgs"] = statuses;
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
        // Below the CPUs of the measured processes.
        int limit = atoi(argv[3]);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0; c < limit; c++) CPU_SET(c, &set);
        if (limit > 0) sched_setaffinity(0, sizeof(set), &set);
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
