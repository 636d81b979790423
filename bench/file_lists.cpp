// Memory of the archive steps' file lists in a slot of 100,000 input files and 100,000 new
// outputs: recording the initial list (get_initial_file_list) and selecting the outputs
// (get_zip_inputs), and for comparison the whole packing step, each in a fresh process, which reports its peak resident size (VmHWM)
// and its peak heap (counted by this binary's own operator new). Beside them, in the same
// run, the same steps as they were written before, with a std::vector<std::string> list and
// a std::unordered_set<std::string> of the initial names.
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "archive_steps.h"
#include "filesys.h"
#include "job_file.h"
#include "regexp.h"
#include "str_util.h"

// Heap in use and its peak, for the child processes' reports.
static std::atomic<long> heap_now{0}, heap_peak{0};

static void* counted_alloc(size_t n) {
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    long now = heap_now += (long)malloc_usable_size(p);
    long peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {}
    return p;
}
static void counted_free(void* p) {
    if (!p) return;
    heap_now -= (long)malloc_usable_size(p);
    free(p);
}
void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

const int INPUTS = 100000;
const int OUTPUTS = 100000;
std::string slot;

std::string input_name(int i) {
    char b[64];
    snprintf(b, sizeof b, "input_%06d.dat", i);
    return b;
}
std::string output_name(int i) {
    char b[64];
    snprintf(b, sizeof b, "result_%06d.out", i);
    return b;
}

// The steps as they were before the compact lists.
void initial_list_before() {
    std::vector<std::string> names;
    DIRREF dir = dir_open(".");
    char name[256];
    while (dir && dir_scan(name, dir, sizeof name) == 0) names.push_back(name);
    if (dir) dir_close(dir);
    FILE* f = fopen("initial_file_list_temp", "w");
    for (const std::string& n : names) fprintf(f, "%s\n", n.c_str());
    fclose(f);
    rename("initial_file_list_temp", "initial_file_list");
}

void select_before(std::vector<std::string>& files) {
    std::vector<std::string> initial;
    FILE* f = fopen("initial_file_list", "r");
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
        strip_whitespace(line);
        initial.push_back(line);
    }
    if (f) fclose(f);
    std::unordered_set<std::string> known(initial.begin(), initial.end());
    DIRREF dir = dir_open(".");
    char name[256];
    while (dir && dir_scan(name, dir, sizeof name) == 0) {
        if (known.count(name)) continue;
        regmatch match;
        if (re_exec_w(zip_patterns[0], name, 1, &match) == 1) files.push_back(name);
    }
    if (dir) dir_close(dir);
}

long vm_hwm_kib() {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof line, f)) {
        if (!strncmp(line, "VmHWM:", 6)) kib = atol(line + 6);
    }
    if (f) fclose(f);
    return kib;
}

// In the child: one step, then "peak_rss_kib peak_heap_bytes heap_at_start names" on stdout.
int run_step(const char* step) {
    if (chdir(slot.c_str()) != 0) return 2;
    tag_regexp* pattern = nullptr;
    re_comp_w(&pattern, "^result_");
    zip_patterns.push_back(pattern);
    long start = heap_now.load();
    heap_peak = start;
    size_t selected = 0;
    if (!strcmp(step, "pack")) {
        zip_filename = "outputs.zip";
        do_zip_outputs();
        unlink("outputs.zip");
    }
    if (!strcmp(step, "initial")) get_initial_file_list();
    if (!strcmp(step, "initial_before")) initial_list_before();
    if (!strcmp(step, "select") || !strcmp(step, "select_before")) {
        std::vector<std::string> files;
        if (!strcmp(step, "select")) get_zip_inputs(files);
        else select_before(files);
        selected = files.size();
    }
    printf("%ld %ld %ld %zu\n", vm_hwm_kib(), heap_peak.load(), start, selected);
    return 0;
}

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

bool spawn_step(const char* step, long& rss_kib, long& peak, long& start, size_t& selected) {
    int fds[2];
    if (pipe(fds)) return false;
    std::string self = self_path();
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(self.c_str(), self.c_str(), "--step", step, slot.c_str(), (char*)nullptr);
        _exit(3);
    }
    close(fds[1]);
    char buf[256] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return n > 0 && sscanf(buf, "%ld %ld %ld %zu", &rss_kib, &peak, &start, &selected) == 4;
}

void touch(const std::string& name) {
    int fd = open((slot + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
}

// Runs a step in a child and reports its memory per name held beyond the name's length.
void measure_list_step(benchmark::State& state, const char* step, double names, double mean_length,
                       bool selects) {
    for (auto _ : state) {
        long rss, peak, start;
        size_t selected;
        if (!spawn_step(step, rss, peak, start, selected)) {
            state.SkipWithError("step failed");
            return;
        }
        state.counters["peak_rss_MB"] = rss / 1024.0;
        state.counters["peak_heap_MB"] = (peak - start) / 1048576.0;
        state.counters["bytes_per_name_beyond_length"] = (double)(peak - start) / names - mean_length;
        if (selects) state.counters["selected"] = (double)selected;
    }
}

// arg 0: the compact lists; arg 1: as before.
void BM_InitialList(benchmark::State& state) {
    // 100,000 inputs plus the checkpoint-less slot's own entries, 16 characters each.
    measure_list_step(state, state.range(0) ? "initial_before" : "initial", INPUTS, 16, false);
}

void BM_SelectOutputs(benchmark::State& state) {
    // Names held: the initial list's 100,000 (16 characters) and the 100,000 selected (17).
    measure_list_step(state, state.range(0) ? "select_before" : "select", INPUTS + OUTPUTS, 16.5, true);
}

// The whole output step with the archive engine: its own memory per entry comes on top.
void BM_PackOutputs(benchmark::State& state) {
    for (auto _ : state) {
        long rss, peak, start;
        size_t selected;
        if (!spawn_step("pack", rss, peak, start, selected)) {
            state.SkipWithError("step failed");
            return;
        }
        state.counters["peak_rss_MB"] = rss / 1024.0;
        state.counters["peak_heap_MB"] = (peak - start) / 1048576.0;
    }
}

// The initial list is recorded with only the inputs present; the outputs come after.
void BM_MakeOutputs(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < OUTPUTS; i++) touch(output_name(i));
    }
}

BENCHMARK(BM_InitialList)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeOutputs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectOutputs)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackOutputs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && !strcmp(argv[1], "--step")) {
        slot = argv[3];
        return run_step(argv[2]);
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_file_lists_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return 1;
    slot = buf.data();
    for (int i = 0; i < INPUTS; i++) touch(input_name(i));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    clean_out_dir(slot.c_str());
    rmdir(slot.c_str());
    return 0;
}
