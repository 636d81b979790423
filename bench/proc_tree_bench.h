// Shared by the process-tree benchmarks: a wait until a test tree has all its descendants,
// and the process listing of a `ps` run read through a pipe (with its tree CPU loop), the
// way to compare /proc with.
#ifndef NUVIX_PROC_TREE_BENCH_H
#define NUVIX_PROC_TREE_BENCH_H

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "proc_util.h"
#include "str_util.h"

extern char** environ;

// Waits up to `seconds` for `root` to have `size` descendants; says so on stderr when it
// has not.
inline void wait_for_tree(int root, int size, double seconds) {
    double deadline = dtime() + seconds;
    std::vector<int> pids;
    do {
        get_descendants(root, pids);
    } while ((int)pids.size() < size && dtime() < deadline);
    if ((int)pids.size() != size) fprintf(stderr, "tree has %zu descendants, not %d\n", pids.size(), size);
}

// "[DD-]hh:mm:ss" or "mm:ss" as Linux ps prints its time column.
inline double parse_ps_time(const char* text) {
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

// The listing: one `ps` run with the columns of a snapshot, parsed and linked; -1 when ps
// cannot be run.
inline int listing_setup(PROC_MAP& table) {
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

// The benchmark loop of a tree CPU query answered from the listing: a fresh listing each time.
inline void listing_tree_cpu_loop(benchmark::State& state, int root) {
    PROC_MAP table;
    for (auto _ : state) {
        if (listing_setup(table)) {
            state.SkipWithError("ps could not be run");
            break;
        }
        PROCINFO totals;
        totals.process_id = root;
        procinfo_app(totals, nullptr, table, nullptr);
        benchmark::DoNotOptimize(totals.user_cpu);
    }
    state.counters["processes"] = (double)table.size();
}

#endif
