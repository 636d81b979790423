// Cost of one process-tree query (tree CPU time, descendants) from /proc,
// beside the same query answered from a process listing read through a pipe
// from `ps`. The benchmark process gets 50 extra processes below it in a
// three-level tree: 5 children with 9 children each.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proc_tree_bench.h"
#include "proc_util.h"
#include "str_util.h"

namespace {

std::vector<pid_t> children;

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

// Every extra process dies with its parent, so nothing outlives the run.
void start_tree() {
    for (int i = 0; i < 5; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int j = 0; j < 9; j++) {
                if (fork() == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    wait_forever();
                }
            }
            wait_forever();
        }
        children.push_back(pid);
    }
    wait_for_tree(getpid(), 50, 30);
}

void stop_tree() {
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

void BM_process_tree_cpu_time(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        cpu = process_tree_cpu_time(getpid());
        benchmark::DoNotOptimize(cpu);
    }
}
BENCHMARK(BM_process_tree_cpu_time)->Unit(benchmark::kMicrosecond);

void BM_get_descendants(benchmark::State& state) {
    std::vector<int> pids;
    for (auto _ : state) {
        get_descendants(getpid(), pids);
        benchmark::DoNotOptimize(pids.data());
    }
    state.counters["descendants"] = (double)pids.size();
}
BENCHMARK(BM_get_descendants)->Unit(benchmark::kMicrosecond);

// The whole-table snapshot that the signalling operations take.
void BM_procinfo_setup(benchmark::State& state) {
    PROC_MAP table;
    for (auto _ : state) {
        procinfo_setup(table);
        benchmark::DoNotOptimize(table.size());
    }
    state.counters["processes"] = (double)table.size();
}
BENCHMARK(BM_procinfo_setup)->Unit(benchmark::kMicrosecond);

void BM_listing_tree_cpu_time(benchmark::State& state) { listing_tree_cpu_loop(state, getpid()); }
BENCHMARK(BM_listing_tree_cpu_time)->Unit(benchmark::kMicrosecond);

void BM_listing_descendants(benchmark::State& state) {
    PROC_MAP table;
    std::vector<int> pids;
    for (auto _ : state) {
        if (listing_setup(table)) {
            state.SkipWithError("ps could not be run");
            break;
        }
        pids.clear();
        // Same depth-first pre-order as get_descendants.
        std::function<void(int)> visit = [&](int pid) {
            auto it = table.find(pid);
            if (it == table.end()) return;
            for (int c : it->second.child_ids) {
                pids.push_back(c);
                visit(c);
            }
        };
        visit(getpid());
        benchmark::DoNotOptimize(pids.data());
    }
    state.counters["descendants"] = (double)pids.size();
}
BENCHMARK(BM_listing_descendants)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    start_tree();
    benchmark::RunSpecifiedBenchmarks();
    stop_tree();
    benchmark::Shutdown();
    return 0;
}
