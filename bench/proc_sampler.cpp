// Cost of one process-tree CPU sample as the job runner takes it, with 50 and with 1,000
// descendants, side by side in one run:
//  - PROC_SAMPLER::total_cpu_time (living and ended descendants; the ids handed out since the
//    last sample looked at, each member's CPU clock read), and the same with every sample
//    walking the tree (always_walk, the fallback);
//  - process_tree_cpu_time (a fresh walk of the tree through /proc at every sample);
//  - one `env -i ps -axo pid,ppid,rss,vsz,majflt,pri,time,comm` listing read through a pipe.
// The second argument makes every descendant wake up briefly ten times a second, so that at
// every sample each of them has run. BM_SamplerBesidePs takes a sample and a listing in each
// round, in turn and in rotated order, and reports the medians and their ratio;
// BM_SampleFloor makes the system calls of a sample without the sampler (the counters'
// files and one CPU clock read per member), the floor the design cannot go below.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proc_sampler.h"
#include "proc_tree_bench.h"
#include "proc_util.h"
#include "str_util.h"

namespace {

int tree_root = 0;
int tree_size = 0;
bool tree_waking = false;

[[noreturn]] void descendant_loop(bool waking) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        if (!waking) {
            pause();
            continue;
        }
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

// A root below the benchmark process with `size` descendants: ten children, the others
// spread evenly below them.
void stop_tree() {
    if (!tree_root) return;
    kill(tree_root, SIGKILL);
    waitpid(tree_root, nullptr, 0);
    tree_root = 0;
}

void start_tree(int size, bool waking) {
    if (tree_root && tree_size == size && tree_waking == waking) return;
    stop_tree();
    fflush(nullptr);
    tree_root = fork();
    if (tree_root == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int children = size < 10 ? size : 10;
        int rest = size - children;
        for (int i = 0; i < children; i++) {
            int below = rest / children + (i < rest % children ? 1 : 0);
            if (fork() == 0) {
                for (int j = 0; j < below; j++) {
                    if (fork() == 0) descendant_loop(waking);
                }
                descendant_loop(waking);
            }
        }
        descendant_loop(false);
    }
    tree_size = size;
    tree_waking = waking;
    wait_for_tree(tree_root, size, 60);
}

void pause_between_samples(benchmark::State& state) {
    // The job runner samples every ten seconds; a tenth of a second apart the waking tree
    // has still run everywhere.
    if (!state.range(1)) return;
    state.PauseTiming();
    struct timespec ts = {0, 150 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    state.ResumeTiming();
}

void sampler_counters(benchmark::State& state, const PROC_SAMPLER& sampler, long first_builds) {
    state.counters["processes"] = sampler.processes();
    state.counters["rebuilds"] = (double)(sampler.rebuilds() - first_builds);
    state.counters["window"] = (double)sampler.window_samples() / (double)state.iterations();
    state.counters["quiet"] = (double)sampler.quiet_samples() / (double)state.iterations();
    state.counters["child_time_reads"] = (double)sampler.child_time_reads() / (double)state.iterations();
    state.counters["ids"] = (double)sampler.ids_looked_at() / (double)state.iterations();
    state.counters["new_procs"] = (double)sampler.new_process_reads() / (double)state.iterations();
}

void BM_SamplerTreeCpu(benchmark::State& state) {
    start_tree((int)state.range(0), state.range(1) != 0);
    PROC_SAMPLER sampler;
    sampler.total_cpu_time(tree_root);  // the first sample builds the set
    long first_builds = sampler.rebuilds();
    for (auto _ : state) {
        pause_between_samples(state);
        benchmark::DoNotOptimize(sampler.total_cpu_time(tree_root));
    }
    sampler_counters(state, sampler, first_builds);
}

void BM_SamplerWalkTreeCpu(benchmark::State& state) {
    start_tree((int)state.range(0), state.range(1) != 0);
    PROC_SAMPLER sampler;
    sampler.always_walk(true);
    for (auto _ : state) {
        pause_between_samples(state);
        benchmark::DoNotOptimize(sampler.total_cpu_time(tree_root));
    }
}

double seconds_since(const struct timespec& t0) {
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A sample and a listing per round, the order turned each round; the iteration's time is the
// sample's.
void BM_SamplerBesidePs(benchmark::State& state) {
    start_tree((int)state.range(0), true);
    PROC_SAMPLER sampler;
    sampler.total_cpu_time(tree_root);
    long first_builds = sampler.rebuilds();
    std::vector<double> sample_s, listing_s, ratios;
    PROC_MAP table;
    int round = 0;
    for (auto _ : state) {
        struct timespec ts = {0, 150 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        double sample = 0, listing = 0;
        for (int way = 0; way < 2; way++) {
            struct timespec t0;
            clock_gettime(CLOCK_MONOTONIC, &t0);
            if ((way + round) % 2 == 0) {
                benchmark::DoNotOptimize(sampler.total_cpu_time(tree_root));
                sample = seconds_since(t0);
            } else {
                if (listing_setup(table)) {
                    state.SkipWithError("ps could not be run");
                    return;
                }
                PROCINFO totals;
                totals.process_id = tree_root;
                procinfo_app(totals, nullptr, table, nullptr);
                benchmark::DoNotOptimize(totals.user_cpu);
                listing = seconds_since(t0);
            }
        }
        round++;
        state.SetIterationTime(sample);
        sample_s.push_back(sample);
        listing_s.push_back(listing);
        ratios.push_back(listing / sample);
    }
    sampler_counters(state, sampler, first_builds);
    state.counters["sample_us"] = median(sample_s) * 1e6;
    state.counters["ps_us"] = median(listing_s) * 1e6;
    state.counters["ratio_median"] = median(ratios);
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_p10"] = ratios.empty() ? 0 : ratios[ratios.size() / 10];
    state.counters["ps_processes"] = (double)table.size();
}

// The sample's system calls without the sampler: the fork count, the id counter and the
// id limit read as it reads them, then one process CPU clock per member.
void BM_SampleFloor(benchmark::State& state) {
    start_tree((int)state.range(0), state.range(1) != 0);
    std::vector<int> pids;
    get_descendants(tree_root, pids);
    pids.push_back(tree_root);
    int stat_fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    int loadavg_fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    int pid_max_fd = open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC);
    char buf[8192];
    for (auto _ : state) {
        pause_between_samples(state);
        if (lseek(stat_fd, 0, SEEK_SET) == 0) benchmark::DoNotOptimize(read(stat_fd, buf, sizeof(buf)));
        benchmark::DoNotOptimize(pread(loadavg_fd, buf, sizeof(buf), 0));
        benchmark::DoNotOptimize(pread(pid_max_fd, buf, sizeof(buf), 0));
        for (int pid : pids) {
            struct timespec ts;
            benchmark::DoNotOptimize(clock_gettime((clockid_t)((~(unsigned)pid << 3) | 2), &ts));
        }
        benchmark::DoNotOptimize(pread(loadavg_fd, buf, sizeof(buf), 0));
    }
    close(stat_fd);
    close(loadavg_fd);
    close(pid_max_fd);
    state.counters["processes"] = (double)pids.size();
}

// The first process of a namespace of its own, with its own /proc: builds the tree there and
// answers each byte on `in` with one timed sample (nanoseconds, then the quiet count) on `out`.
[[noreturn]] void namespace_sampler(int size, int in, int out) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        _exit(2);
    }
    tree_root = 0;  // the outer tree is not ours to stop here
    start_tree(size, true);
    // The tree is walked, then the ids handed out last are looked at once more: the figures
    // are those of the samples that follow.
    PROC_SAMPLER sampler;
    sampler.total_cpu_time(tree_root);
    struct timespec settle = {0, 150 * 1000 * 1000};
    nanosleep(&settle, nullptr);
    sampler.total_cpu_time(tree_root);
    char c;
    while (read(in, &c, 1) == 1) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        benchmark::DoNotOptimize(sampler.total_cpu_time(tree_root));
        clock_gettime(CLOCK_MONOTONIC, &t1);
        long long answer[3] = {(t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec),
                               sampler.quiet_samples(), sampler.processes()};
        if (write(out, answer, sizeof(answer)) != (ssize_t)sizeof(answer)) break;
    }
    stop_tree();
    _exit(0);
}

void BM_SamplerTreeCpuOwnNamespace(benchmark::State& state) {
    int down[2], up[2];
    if (pipe(down) || pipe(up)) {
        state.SkipWithError("pipe");
        return;
    }
    fflush(nullptr);
    int outer = fork();
    if (outer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(down[1]);
        close(up[0]);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(2);
        int first = fork();
        if (first == 0) namespace_sampler((int)state.range(0), down[0], up[1]);
        waitpid(first, nullptr, 0);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    long long answer[3] = {0, 0, 0};
    for (auto _ : state) {
        struct timespec ts = {0, 150 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        if (write(down[1], "s", 1) != 1 || read(up[0], answer, sizeof(answer)) != (ssize_t)sizeof(answer)) {
            state.SkipWithError("no namespace of our own here (needs privilege)");
            break;
        }
        state.SetIterationTime((double)answer[0] / 1e9);
    }
    close(down[1]);
    close(up[0]);
    waitpid(outer, nullptr, 0);
    state.counters["processes"] = (double)answer[2];
    state.counters["quiet"] = (double)answer[1] / (double)state.iterations();
}

void BM_TreeWalkCpu(benchmark::State& state) {
    start_tree((int)state.range(0), state.range(1) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(tree_root));
}

void BM_PsListingTreeCpu(benchmark::State& state) {
    start_tree((int)state.range(0), state.range(1) != 0);
    listing_tree_cpu_loop(state, tree_root);
}

// Side by side for each tree: the ways on the same tree, one after another.
void register_all() {
    for (int waking : {0, 1}) {
        for (int size : {50, 1000}) {
            auto* sampler = benchmark::RegisterBenchmark("BM_SamplerTreeCpu", BM_SamplerTreeCpu)
                ->Args({size, waking})->Unit(benchmark::kMicrosecond)->UseRealTime();
            auto* floor = benchmark::RegisterBenchmark("BM_SampleFloor", BM_SampleFloor)
                ->Args({size, waking})->Unit(benchmark::kMicrosecond)->UseRealTime();
            auto* walk = benchmark::RegisterBenchmark("BM_SamplerWalkTreeCpu", BM_SamplerWalkTreeCpu)
                ->Args({size, waking})->Unit(benchmark::kMicrosecond)->UseRealTime();
            if (waking) {
                sampler->Iterations(30);
                floor->Iterations(30);
                walk->Iterations(30);
                benchmark::RegisterBenchmark("BM_SamplerBesidePs", BM_SamplerBesidePs)
                    ->Args({size, waking})->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(30);
                benchmark::RegisterBenchmark("BM_SamplerTreeCpuOwnNamespace", BM_SamplerTreeCpuOwnNamespace)
                    ->Args({size, waking})->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(30);
            }
            benchmark::RegisterBenchmark("BM_TreeWalkCpu", BM_TreeWalkCpu)
                ->Args({size, waking})->Unit(benchmark::kMicrosecond)->UseRealTime();
            benchmark::RegisterBenchmark("BM_PsListingTreeCpu", BM_PsListingTreeCpu)
                ->Args({size, waking})->Unit(benchmark::kMicrosecond)->UseRealTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    stop_tree();
    benchmark::Shutdown();
    return 0;
}
