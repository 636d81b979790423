// The job runner's own cost beside a task, in a slot with the channels attached and a live
// client (heartbeat every second, status read every 0.1 s):
//  - CPU of the wrapper's own threads (not its children) while a CPU-bound task runs
//    (goal: at most 0.1 % of the task's CPU time; NUVIX_TASK_SECONDS, default 60);
//  - the wrapper's peak resident memory, VmHWM (goal: at most 4 MiB);
//  - the latency from the start of the wrapper to the start of the task's program
//    (goal: under 5 ms);
//  - the task-to-task latency of a job of trivial tasks: from one task's start to the next
//    one's, the end being noticed, checkpointed and reported in between (NUVIX_TRIVIAL_TASKS,
//    default 50).
// The task programs are this binary itself, re-run with --task-spin or --task-stamp.
#include <dirent.h>
#include <pthread.h>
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
#include "str_util.h"

namespace {

std::string wrapper_binary() {
    std::string self = self_path();
    return self.substr(0, self.rfind('/') + 1) + "wrapper";
}

std::string job_with_task(const std::string& command_line) {
    return "<job_desc><task><application>" + self_path() + "</application><command_line>" + command_line +
           "</command_line></task></job_desc>\n";
}

int start_wrapper(const std::string& dir) {
    std::string wrapper = wrapper_binary();
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(2);
        char* argv[] = {const_cast<char*>(wrapper.c_str()), nullptr};
        execv(argv[0], argv);
        _exit(3);
    }
    return pid;
}

void end_wrapper(int pid) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

// CPU seconds of the wrapper's own threads from schedstat (nanoseconds; children excluded);
// main_thread gets the share of the thread that runs the job runner's loop.
double own_threads_cpu(int pid, double* main_thread = nullptr) {
    double total = 0;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return -1;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = fopen((base + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (!f) continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1) {
            total += ns / 1e9;
            if (main_thread && atoi(e->d_name) == pid) *main_thread = ns / 1e9;
        }
        fclose(f);
    }
    closedir(d);
    return total;
}

// A field of /proc/<pid>/status in KiB ("VmHWM:", "RssAnon:", "RssFile:"); -1 when gone.
double status_kib(int pid, const char* field) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    double kib = -1;
    size_t len = strlen(field);
    while (fgets(line, sizeof(line), f)) {
        if (!strncmp(line, field, len)) kib = atof(line + len);
    }
    fclose(f);
    return kib;
}

bool wait_for_file(const std::string& path, double seconds) {
    double end = monotonic() + seconds;
    while (access(path.c_str(), F_OK) != 0) {
        if (monotonic() > end) return false;
        nuvix_sleep(0.001);
    }
    return true;
}

void BM_WrapperOwnCpuBesideTask(benchmark::State& state) {
    const char* env = getenv("NUVIX_TASK_SECONDS");
    double seconds = env ? atof(env) : 60;
    if (seconds <= 0) seconds = 60;
    for (auto _ : state) {
        BENCH_CLIENT client;
        if (!client.create(job_with_task("--task-spin " + std::to_string(seconds) + " done"))) {
            state.SkipWithError("cannot lay out the slot");
            return;
        }
        double t0 = monotonic();
        int pid = start_wrapper(client.dir);
        double cpu = 0, rss = 0, main_cpu = 0, anon = 0;
        // Sample until the task says it is done; the last sample is the wrapper's total.
        while (access(client.file("done").c_str(), F_OK) != 0 && monotonic() < t0 + seconds * 3 + 30) {
            double c = own_threads_cpu(pid);
            if (c >= 0) cpu = c;
            double r = status_kib(pid, "VmHWM:");
            if (r >= 0) rss = r;
            double a = status_kib(pid, "RssAnon:");
            if (a > anon) anon = a;
            nuvix_sleep(0.2);
        }
        double c = own_threads_cpu(pid, &main_cpu);
        if (c >= 0) cpu = c;
        double r = status_kib(pid, "VmHWM:");
        if (r >= 0) rss = r;
        double elapsed = monotonic() - t0;
        end_wrapper(pid);
        state.SetIterationTime(elapsed);
        state.counters["task_cpu_s"] = seconds;
        state.counters["wrapper_cpu_ms"] = cpu * 1000;
        state.counters["wrapper_cpu_pct_of_task"] = cpu / seconds * 100;
        state.counters["main_thread_ms"] = main_cpu * 1000;
        state.counters["peak_rss_kib"] = rss;
        // The part that is the wrapper's own; the rest is shared-library pages.
        state.counters["max_rss_anon_kib"] = anon;
    }
}
BENCHMARK(BM_WrapperOwnCpuBesideTask)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The test suite's task program when it is built (it starts as fast as a small program does);
// else this binary, whose own start-up then counts too.
std::string stamp_task() {
    std::string self = self_path();
    std::string helper = self.substr(0, self.rfind('/') + 1) + "helper_task_prog";
    if (access(helper.c_str(), X_OK) == 0) {
        return "<job_desc><task><application>" + helper +
               "</application><command_line>stamp stamp write stamp.done x</command_line></task></job_desc>\n";
    }
    return job_with_task("--task-stamp stamp");
}

void BM_StartToTaskLatency(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        BENCH_CLIENT client;
        if (!client.create(stamp_task())) {
            state.SkipWithError("cannot lay out the slot");
            return;
        }
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        long long t0 = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        int pid = start_wrapper(client.dir);
        bool ok = wait_for_file(client.file("stamp.done"), 20);
        end_wrapper(pid);
        if (!ok) {
            state.SkipWithError("the task did not start");
            return;
        }
        FILE* f = fopen(client.file("stamp").c_str(), "r");
        long long t1 = 0;
        if (!f || fscanf(f, "%lld", &t1) != 1) t1 = t0;
        if (f) fclose(f);
        double latency = (t1 - t0) / 1e9;
        samples.push_back(latency);
        state.SetIterationTime(latency);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_ms"] = samples[samples.size() / 2] * 1000;
        state.counters["max_ms"] = samples.back() * 1000;
    }
}
BENCHMARK(BM_StartToTaskLatency)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// A job of trivial tasks, each writing its start time; the figure is the median gap between
// consecutive starts, and the whole job's wall time per task.
void BM_TaskToTaskLatency(benchmark::State& state) {
    std::string self = self_path();
    std::string helper = self.substr(0, self.rfind('/') + 1) + "helper_task_prog";
    if (access(helper.c_str(), X_OK) != 0) {
        state.SkipWithError("helper_task_prog not built");
        return;
    }
    const char* env = getenv("NUVIX_TRIVIAL_TASKS");
    int ntasks = env ? atoi(env) : 50;
    if (ntasks < 2) ntasks = 50;
    for (auto _ : state) {
        std::string job = "<job_desc>";
        for (int i = 0; i < ntasks; i++) {
            job += "<task><application>" + helper + "</application><command_line>stamp s" +
                   std::to_string(i) + "</command_line></task>";
        }
        job += "</job_desc>\n";
        BENCH_CLIENT client;
        if (!client.create(job)) {
            state.SkipWithError("cannot lay out the slot");
            return;
        }
        double t0 = monotonic();
        int pid = start_wrapper(client.dir);
        int status = 0;
        bool ended = false;
        while (monotonic() < t0 + 30.0 * ntasks + 30) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            nuvix_sleep(0.01);
        }
        double job_seconds = monotonic() - t0;
        if (!ended) end_wrapper(pid);
        std::vector<double> gaps;
        long long previous = 0;
        for (int i = 0; i < ntasks; i++) {
            std::string stamp = "s" + std::to_string(i);
            FILE* f = fopen(client.file(stamp.c_str()).c_str(), "r");
            long long t = 0;
            if (!f || fscanf(f, "%lld", &t) != 1) t = 0;
            if (f) fclose(f);
            if (t && previous) gaps.push_back((t - previous) / 1e9);
            previous = t;
        }
        if (!ended || (int)gaps.size() != ntasks - 1) {
            state.SkipWithError("the job did not run every task");
            return;
        }
        std::sort(gaps.begin(), gaps.end());
        state.SetIterationTime(job_seconds);
        state.counters["tasks"] = ntasks;
        state.counters["median_gap_ms"] = gaps[gaps.size() / 2] * 1000;
        state.counters["max_gap_ms"] = gaps.back() * 1000;
        state.counters["job_s"] = job_seconds;
    }
}
BENCHMARK(BM_TaskToTaskLatency)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

// Floors for the latency above, same run and machine: the time to start a program directly
// (arg 0: the small task program; arg 1: this binary, which loads the wrapper's libraries).
void BM_DirectStartFloor(benchmark::State& state) {
    std::string self = self_path();
    std::string helper = self.substr(0, self.rfind('/') + 1) + "helper_task_prog";
    bool small = state.range(0) == 0;
    if (small && access(helper.c_str(), X_OK) != 0) {
        state.SkipWithError("helper_task_prog not built");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        BENCH_CLIENT client;
        if (!client.create("")) {
            state.SkipWithError("cannot lay out the slot");
            return;
        }
        std::string stamp = client.file("stamp");
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        long long t0 = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        fflush(nullptr);
        int pid = fork();
        if (pid == 0) {
            if (small) {
                execl(helper.c_str(), helper.c_str(), "stamp", stamp.c_str(), (char*)nullptr);
            } else {
                execl(self.c_str(), self.c_str(), "--task-stamp", stamp.c_str(), (char*)nullptr);
            }
            _exit(3);
        }
        int status;
        waitpid(pid, &status, 0);
        FILE* f = fopen(stamp.c_str(), "r");
        long long t1 = t0;
        if (!f || fscanf(f, "%lld", &t1) != 1) t1 = t0;
        if (f) fclose(f);
        samples.push_back((t1 - t0) / 1e9);
        state.SetIterationTime(samples.back());
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) state.counters["median_ms"] = samples[samples.size() / 2] * 1000;
}
BENCHMARK(BM_DirectStartFloor)->Arg(0)->Arg(1)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// Task programs: burn CPU, then create the named file; or write the monotonic time.
int task_spin(double seconds, const char* done) {
    struct timespec ts;
    double end = 0;
    do {
        volatile unsigned long x = 0;
        for (int k = 0; k < 1000000; k++) x = x + k;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        if (end == 0) end = ts.tv_sec + ts.tv_nsec / 1e9 + seconds;
    } while (ts.tv_sec + ts.tv_nsec / 1e9 < end);
    FILE* f = fopen(done, "w");
    if (f) fclose(f);
    return 0;
}

int task_stamp(const char* path) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    FILE* f = fopen(path, "w");
    if (!f) return 1;
    fprintf(f, "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    fclose(f);
    std::string done = std::string(path) + ".done";
    f = fopen(done.c_str(), "w");
    if (f) fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && !strcmp(argv[1], "--task-spin")) return task_spin(atof(argv[2]), argv[3]);
    if (argc == 3 && !strcmp(argv[1], "--task-stamp")) return task_stamp(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
