// The job runner's own CPU beside a task that keeps many sleeping descendants, against a
// task that keeps none, in one run (the two in turn, the order turned each round): the
// wrapper's threads and the keeper's, from their schedstat, over NUVIX_TREE_SECONDS (default
// 30) once the task's tree is complete and NUVIX_TREE_SETTLE seconds more have passed (default
// 0: the first samples of the new tree, which find its members, are in the figure). The
// figure is milliseconds per ten seconds of the job.
// With NUVIX_TREE_HOLD=1 the first round with descendants prints the pids of the wrapper and
// the keeper and holds the run for a profiler (perf record -p, strace -c -p) for its length.
// NUVIX_WRAPPER_BEFORE=<path of another build's wrapper> runs that one too, in the same turns.
// The task program is this binary, re-run with --task-tree.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_client.h"
#include "bench_self.h"
#include "str_util.h"

namespace {

// CPU seconds of every thread of pid (schedstat, nanoseconds); -1 when it has gone.
double threads_cpu(int pid) {
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return -1;
    double total = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = fopen((base + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (!f) continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1) total += ns / 1e9;
        fclose(f);
    }
    closedir(d);
    return total;
}

int first_child(int pid) {
    std::string text;
    char path[96];
    snprintf(path, sizeof(path), "/proc/%d/task/%d/children", pid, pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    int kid = 0;
    if (fscanf(f, "%d", &kid) != 1) kid = 0;
    fclose(f);
    return kid;
}

bool wait_for_file(const std::string& path, double seconds) {
    double end = monotonic() + seconds;
    while (access(path.c_str(), F_OK) != 0) {
        if (monotonic() > end) return false;
        nuvix_sleep(0.01);
    }
    return true;
}

struct RUN {
    double wrapper_ms = -1, keeper_ms = -1;  // per ten seconds
};

RUN run_job(const std::string& wrapper, int descendants, double settle, double seconds, bool hold) {
    RUN run;
    BENCH_CLIENT client;
    std::string job = "<job_desc><task><application>" + self_path() + "</application><command_line>--task-tree " +
                      std::to_string(descendants) + " " + std::to_string(settle + seconds + 2) +
                      " ready done</command_line></task></job_desc>\n";
    if (!client.create(job)) return run;
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) {
        if (chdir(client.dir.c_str()) != 0) _exit(2);
        char* argv[] = {const_cast<char*>(wrapper.c_str()), nullptr};
        execv(argv[0], argv);
        _exit(3);
    }
    if (wait_for_file(client.file("ready"), 120)) {
        nuvix_sleep(settle);
        int keeper = first_child(pid);
        if (hold) fprintf(stderr, "wrapper %d keeper %d: profile now for %.0f s\n", pid, keeper, seconds);
        double w0 = threads_cpu(pid), k0 = threads_cpu(keeper);
        nuvix_sleep(seconds);
        double w1 = threads_cpu(pid), k1 = threads_cpu(keeper);
        if (w0 >= 0 && w1 >= 0) run.wrapper_ms = (w1 - w0) * 1000 * 10 / seconds;
        if (k0 >= 0 && k1 >= 0) run.keeper_ms = (k1 - k0) * 1000 * 10 / seconds;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return run;
}

void BM_WrapperBesideSleepingTree(benchmark::State& state) {
    const char* env = getenv("NUVIX_TREE_SECONDS");
    double seconds = env && atof(env) > 0 ? atof(env) : 30;
    const char* hold_env = getenv("NUVIX_TREE_HOLD");
    bool hold = hold_env && *hold_env == '1';
    const char* settle_env = getenv("NUVIX_TREE_SETTLE");
    double settle = settle_env && atof(settle_env) > 0 ? atof(settle_env) : 0;
    std::string self = self_path();
    std::vector<std::string> wrappers = {self.substr(0, self.rfind('/') + 1) + "wrapper"};
    const char* before = getenv("NUVIX_WRAPPER_BEFORE");
    if (before && *before) wrappers.push_back(before);
    int size = (int)state.range(0);
    int ways = 2 * (int)wrappers.size();
    int round = 0;
    // [wrapper][with tree][wrapper's threads, keeper's]
    double sums[2][2][2] = {};
    for (auto _ : state) {
        for (int way = 0; way < ways; way++) {
            int which = (way + round) % ways;
            bool tree = which % 2 == 0;
            int w = which / 2;
            RUN r = run_job(wrappers[w], tree ? size : 0, settle, seconds, hold && tree && w == 0 && round == 0);
            if (r.wrapper_ms < 0) {
                state.SkipWithError("the job did not start");
                return;
            }
            sums[w][tree][0] += r.wrapper_ms;
            sums[w][tree][1] += r.keeper_ms;
        }
        round++;
        state.SetIterationTime(ways * seconds);
    }
    const char* names[2] = {"", "before_"};
    for (size_t w = 0; w < wrappers.size(); w++) {
        std::string n = names[w];
        state.counters[n + "wrapper_tree_ms"] = sums[w][1][0] / round;
        state.counters[n + "wrapper_none_ms"] = sums[w][0][0] / round;
        state.counters[n + "keeper_tree_ms"] = sums[w][1][1] / round;
        state.counters[n + "extra_ms"] = (sums[w][1][0] + sums[w][1][1] - sums[w][0][0] - sums[w][0][1]) / round;
    }
}
BENCHMARK(BM_WrapperBesideSleepingTree)->Arg(1000)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// The task: `descendants` processes that sleep (ten children, the rest below them), then
// the file `ready`; after `seconds` the file `done`, and its end takes the tree with it.
int task_tree(int descendants, double seconds, const char* ready, const char* done) {
    int children = descendants < 10 ? descendants : 10;
    int rest = descendants - children;
    int me = getpid();
    for (int i = 0; i < children; i++) {
        int below = rest / children + (i < rest % children ? 1 : 0);
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != me) _exit(0);
            int parent = getpid();
            for (int j = 0; j < below; j++) {
                if (fork() == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    if (getppid() != parent) _exit(0);
                    for (;;) pause();
                }
            }
            for (;;) pause();
        }
    }
    // Complete when every descendant is there: the children lists hold them all.
    double end = monotonic() + 60;
    for (;;) {
        int count = 0;
        std::vector<int> level = {me};
        while (!level.empty()) {
            std::vector<int> next;
            for (int p : level) {
                char path[96];
                snprintf(path, sizeof(path), "/proc/%d/task/%d/children", p, p);
                FILE* f = fopen(path, "r");
                if (!f) continue;
                int kid;
                while (fscanf(f, "%d", &kid) == 1) next.push_back(kid);
                fclose(f);
            }
            count += (int)next.size();
            level.swap(next);
        }
        if (count >= descendants || monotonic() > end) break;
        nuvix_sleep(0.01);
    }
    FILE* f = fopen(ready, "w");
    if (f) fclose(f);
    nuvix_sleep(seconds);
    f = fopen(done, "w");
    if (f) fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && !strcmp(argv[1], "--task-tree")) return task_tree(atoi(argv[2]), atof(argv[3]), argv[4], argv[5]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
