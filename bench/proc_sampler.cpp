// Cost of one process-tree CPU sample as the job runner takes it every ten seconds, with 50
// and with 1,000 descendants, side by side in one run:
//  - PROC_SAMPLER (descriptors kept open between samples, read with pread);
//  - process_tree_cpu_time (a fresh walk of the tree through /proc at every sample);
//  - one `env -i ps -axo pid,ppid,rss,vsz,majflt,pri,time,comm` listing read through a pipe.
// The second argument makes every descendant wake up briefly ten times a second, so that at
// every sample each of them has run and has its children checked (the sampler's worst case).
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proc_sampler.h"
#include "proc_util.h"
#include "str_util.h"

extern char** environ;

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
    double deadline = dtime() + 60;
    std::vector<int> pids;
    do {
        get_descendants(tree_root, pids);
    } while ((int)pids.size() < size && dtime() < deadline);
    if ((int)pids.size() != size) fprintf(stderr, "tree has %zu descendants, not %d\n", pids.size(), size);
}

// "[DD-]hh:mm:ss" or "mm:ss" as Linux ps prints its time column.
double parse_ps_time(const char* text) {
    long days = 0, a = 0, b = 0, c = 0;
    const char* dash = strchr(text, '-');
    if (dash) {
        days = atol(text);
        text = dash + 1;
    }
    int n = sscanf(text, "%ld:%ld:%ld", &a, &b, &c);
    if (n == 3) return days * 86400.0 + a * 3600.0 + b * 60.0 + c;
    if (n == 2) return a * 60.0 + b;
    return 0;
}

// The listing: one `ps` run with the columns of a snapshot, parsed and linked.
int listing_setup(PROC_MAP& table) {
    table.clear();
    int fds[2];
    if (pipe(fds)) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char* argv[] = {(char*)"/usr/bin/env", (char*)"-i", (char*)"ps",
                    (char*)"-axo", (char*)"pid,ppid,rss,vsz,majflt,pri,time,comm", nullptr};
    pid_t pid;
    int rv = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rv) {
        close(fds[0]);
        return -1;
    }
    FILE* f = fdopen(fds[0], "r");
    char line[512];
    if (!fgets(line, sizeof(line), f)) {
        fclose(f);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    while (fgets(line, sizeof(line), f)) {
        PROCINFO p;
        int rss, vsz, pri;
        char time_text[32];
        int consumed = 0;
        if (sscanf(line, "%d%d%d%d%lu%d%31s %n", &p.process_id, &p.parent_id, &rss, &vsz,
                   &p.page_ins, &pri, time_text, &consumed) < 7) {
            break;
        }
        p.resident_size = rss * 1024.0;
        p.virtual_size = vsz * 1024.0;
        p.user_cpu = parse_ps_time(time_text);
        p.low_priority = pri < 13;
        snprintf(p.name, sizeof(p.name), "%s", line + consumed);
        p.name[strcspn(p.name, "\n")] = 0;
        table.emplace(p.process_id, p);
    }
    fclose(f);
    waitpid(pid, nullptr, 0);
    find_children(table);
    return 0;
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
    state.counters["descriptors"] = sampler.descriptors();
    state.counters["rebuilds"] = (double)(sampler.rebuilds() - first_builds);
}

void BM_TreeWalkCpu(benchmark::State& state) {
    start_tree((int)state.range(0), state.range(1) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(tree_root));
}

void BM_PsListingTreeCpu(benchmark::State& state) {
    start_tree((int)state.range(0), state.range(1) != 0);
    PROC_MAP table;
    for (auto _ : state) {
        if (listing_setup(table)) {
            state.SkipWithError("ps could not be run");
            break;
        }
        PROCINFO totals;
        totals.process_id = tree_root;
        procinfo_app(totals, nullptr, table, nullptr);
        benchmark::DoNotOptimize(totals.user_cpu);
    }
    state.counters["processes"] = (double)table.size();
}

// Side by side for each tree: the three ways on the same tree, one after another.
void register_all() {
    for (int waking : {0, 1}) {
        for (int size : {50, 1000}) {
            auto* sampler = benchmark::RegisterBenchmark("BM_SamplerTreeCpu", BM_SamplerTreeCpu)
                ->Args({size, waking})->Unit(benchmark::kMicrosecond)->UseRealTime();
            if (waking) sampler->Iterations(30);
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
