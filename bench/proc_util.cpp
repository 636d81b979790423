// Cost of one process-tree query (tree CPU time, descendants) from /proc,
// beside the same query answered from a process listing read through a pipe
// from `ps`. The benchmark process gets 50 extra processes below it in a
// three-level tree: 5 children with 9 children each.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proc_util.h"
#include "str_util.h"

extern char** environ;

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
    double deadline = dtime() + 30;
    std::vector<int> pids;
    do {
        get_descendants(getpid(), pids);
    } while (pids.size() < 50 && dtime() < deadline);
    if (pids.size() != 50) fprintf(stderr, "tree has %zu processes, not 50\n", pids.size());
}

void stop_tree() {
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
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

// The listing approach: one `ps` run with the columns the snapshot needs.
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
                    (char*)"-axo", (char*)"pid,ppid,rss,vsz,maj_flt,pri,time,comm", nullptr};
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

void BM_listing_tree_cpu_time(benchmark::State& state) {
    PROC_MAP table;
    for (auto _ : state) {
        if (listing_setup(table)) {
            state.SkipWithError("ps could not be run");
            break;
        }
        PROCINFO totals;
        totals.process_id = getpid();
        procinfo_app(totals, nullptr, table, nullptr);
        benchmark::DoNotOptimize(totals.user_cpu);
    }
    state.counters["processes"] = (double)table.size();
}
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
