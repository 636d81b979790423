// Cost of one process-tree CPU sample as the job runner takes it every ten seconds, with 50
// and with 1,000 descendants, side by side in one run:
//  - PROC_SAMPLER (descriptors kept open between samples, read with pread);
//  - process_tree_cpu_time (a fresh walk of the tree through /proc at every sample);
//  - one `env -i ps -axo pid,ppid,rss,vsz,majflt,pri,time,comm` listing read through a pipe.
// The second argument makes every descendant wake up briefly ten times a second, so that at
// every sample each of them has run and has its children checked (the sampler's worst case),
// unless no process or thread was created since the sample before: the counter "quiet" is the
// share of such samples. On a shared machine other programs create processes all the time;
// BM_SamplerTreeCpuOwnNamespace takes the same samples with the tree and the sampler in a
// process-id namespace of their own (as in a container), where only the tree could.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

void BM_SamplerTreeCpu(benchmark::State& state) {
    start_tree((int)state.range(0), state.range(1) != 0);
    PROC_SAMPLER sampler;
    sampler.tree_cpu_time(tree_root);  // the first sample builds the set
    long first_builds = sampler.rebuilds();
    for (auto _ : state) {
        // The job runner samples every ten seconds; a tenth of a second apart the
        // waking tree has still run everywhere.
        if (state.range(1)) {
            state.PauseTiming();
            struct timespec ts = {0, 150 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(sampler.tree_cpu_time(tree_root));
    }
    state.counters["processes"] = sampler.processes();
    state.counters["child_time_reads"] = (double)sampler.child_time_reads();
    state.counters["rebuilds"] = (double)(sampler.rebuilds() - first_builds);
    state.counters["quiet"] = (double)sampler.quiet_samples() / (double)state.iterations();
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
    // The set is built, then checked in full once more before samples skip the checks: the
    // figures are those of the samples that follow.
    PROC_SAMPLER sampler;
    sampler.tree_cpu_time(tree_root);
    struct timespec settle = {0, 150 * 1000 * 1000};
    nanosleep(&settle, nullptr);
    sampler.tree_cpu_time(tree_root);
    char c;
    while (read(in, &c, 1) == 1) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        benchmark::DoNotOptimize(sampler.tree_cpu_time(tree_root));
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

// Side by side for each tree: the three ways on the same tree, one after another.
void register_all() {
    for (int waking : {0, 1}) {
        for (int size : {50, 1000}) {
            auto* sampler = benchmark::RegisterBenchmark("BM_SamplerTreeCpu", BM_SamplerTreeCpu)
                ->Args({size, waking})->Unit(benchmark::kMicrosecond)->UseRealTime();
            if (waking) {
                sampler->Iterations(30);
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
