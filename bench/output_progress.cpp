// Cost of one poll of a task's output for its fraction_done_pattern, with an output file of
// 4 KB, 1 MB and 1 GB (the last sparse, made with ftruncate in the benchmark's own temporary
// directory). "Steady": the task has added one line since the last poll. "FirstPoll": a fresh
// read state, as after a restart, which reads the file's last 64 KB. Both must not depend on
// the file's size.
// Run: build/bin/bench_output_progress --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "output_progress.h"

namespace {

// A temporary directory with an output file of the given size: text lines for the small one,
// a sparse gigabyte followed by a last line for the large one.
struct OutputFile {
    std::string dir;
    std::string path;
    explicit OutputFile(long long size) {
        char tmpl[] = "/tmp/nuvix-bench-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        path = dir + "/out.txt";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) abort();
        if (size >= (1LL << 30)) {
            if (ftruncate(fd, size) != 0) abort();
            if (lseek(fd, 0, SEEK_END) < 0) abort();
        } else {
            std::string text;
            for (int i = 0; (long long)text.size() < size; i++) {
                text += "step " + std::to_string(i) + " of 1000000 (energy -12.5 eV)\n";
            }
            if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) abort();
        }
        const char last[] = "\nstep 1 of 2\n";
        if (write(fd, last, strlen(last)) != (ssize_t)strlen(last)) abort();
        close(fd);
    }
    ~OutputFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

OUTPUT_PROGRESS make_progress() {
    OUTPUT_PROGRESS p;
    std::string problem;
    if (set_output_pattern(p, "step ([0-9]+) of ([0-9]+)", "", problem)) abort();
    return p;
}

void Steady(benchmark::State& state) {
    OutputFile file(state.range(0));
    OUTPUT_PROGRESS p = make_progress();
    output_fraction_done(p, file.path);
    int fd = open(file.path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) abort();
    const char line[] = "step 500000 of 1000000 (energy -12.5 eV)\n";
    double f = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (write(fd, line, strlen(line)) != (ssize_t)strlen(line)) abort();
        state.ResumeTiming();
        f = output_fraction_done(p, file.path);
        benchmark::DoNotOptimize(f);
    }
    close(fd);
    if (f != 0.5) abort();
    state.counters["file_bytes"] = benchmark::Counter((double)state.range(0), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}

void FirstPoll(benchmark::State& state) {
    OutputFile file(state.range(0));
    OUTPUT_PROGRESS p = make_progress();
    double f = 0;
    for (auto _ : state) {
        p.offset = 0;
        p.at_line_start = true;
        p.value = 0;
        p.resolved = false;
        f = output_fraction_done(p, file.path);
        benchmark::DoNotOptimize(f);
    }
    if (f != 0.5) abort();
    state.counters["file_bytes"] = benchmark::Counter((double)state.range(0), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}

BENCHMARK(Steady)->Arg(4096)->Arg(1 << 20)->Arg(1LL << 30)->Unit(benchmark::kMicrosecond);
BENCHMARK(FirstPoll)->Arg(4096)->Arg(1 << 20)->Arg(1LL << 30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
