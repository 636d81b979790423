// Output-pattern matching: 100,000 generated slot file names against ten
// typical output patterns (literals, anchors, sets, alternation, digit runs),
// with re_exec_w and with the C library's regcomp/regexec (POSIX extended)
// on the same names in the same run. Both must agree on every name.
// Run: build/bin/bench_regexp --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <regex.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "regexp.h"

namespace {

const int NAME_COUNT = 100000;

struct Pattern {
  const char* ours;
  const char* posix;  // the same in POSIX extended syntax
};

const Pattern patterns[] = {
    {"out", "out"},
    {"^stdout", "^stdout"},
    {"\\.txt$", "\\.txt$"},
    {"[0-9]+\\.log$", "[0-9]+\\.log$"},
    {"^(result|output)_", "^(result|output)_"},
    {"\\d+", "[0-9]+"},
    {"^checkpoint_[0-9]+\\.dat$", "^checkpoint_[0-9]+\\.dat$"},
    {"(png|jpg|gif)$", "(png|jpg|gif)$"},
    {"^[a-z]+_[0-9]+\\.(out|err)$", "^[a-z]+_[0-9]+\\.(out|err)$"},
    {"core\\.[0-9]+", "core\\.[0-9]+"},
};
const int PATTERN_COUNT = sizeof(patterns) / sizeof(patterns[0]);

const std::vector<std::string>& names() {
  static std::vector<std::string> list = [] {
    std::mt19937 rng(12345);
    const char* stems[] = {"stdout", "stderr", "result", "output", "task",
                           "checkpoint", "img", "core", "slot", "frame"};
    const char* exts[] = {".txt", ".log", ".out", ".err", ".dat",
                          ".png", ".jpg", ".zip", "", ".xml"};
    std::vector<std::string> v;
    v.reserve(NAME_COUNT);
    for (int i = 0; i < NAME_COUNT; i++) {
      std::string n = stems[rng() % 10];
      switch (rng() % 4) {
        case 0: n += "_" + std::to_string(rng() % 100000); break;
        case 1: n += "." + std::to_string(rng() % 1000); break;
        case 2:
          for (int k = rng() % 12; k > 0; k--) n += static_cast<char>('a' + rng() % 26);
          break;
        default: break;
      }
      n += exts[rng() % 10];
      v.push_back(n);
    }
    return v;
  }();
  return list;
}

long count_ours(tag_regexp** res) {
  long hits = 0;
  for (const std::string& n : names()) {
    for (int p = 0; p < PATTERN_COUNT; p++) {
      if (re_exec_w(res[p], n.c_str(), 0, nullptr) == 1) hits++;
    }
  }
  return hits;
}

long count_posix(regex_t* res) {
  long hits = 0;
  for (const std::string& n : names()) {
    for (int p = 0; p < PATTERN_COUNT; p++) {
      if (regexec(&res[p], n.c_str(), 0, nullptr, 0) == 0) hits++;
    }
  }
  return hits;
}

void BM_re_exec_w(benchmark::State& state) {
  tag_regexp* res[PATTERN_COUNT];
  for (int p = 0; p < PATTERN_COUNT; p++) {
    if (re_comp_w(&res[p], patterns[p].ours) != 0) {
      state.SkipWithError("compile failed");
      return;
    }
  }
  long hits = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hits = count_ours(res));
  state.counters["names_per_s"] = benchmark::Counter(
      static_cast<double>(NAME_COUNT), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["hits"] = static_cast<double>(hits);
  for (tag_regexp* re : res) re_free(re);
}

void BM_glibc_regexec(benchmark::State& state) {
  regex_t res[PATTERN_COUNT];
  for (int p = 0; p < PATTERN_COUNT; p++) {
    if (regcomp(&res[p], patterns[p].posix, REG_EXTENDED | REG_NOSUB) != 0) {
      state.SkipWithError("regcomp failed");
      return;
    }
  }
  long hits = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hits = count_posix(res));
  state.counters["names_per_s"] = benchmark::Counter(
      static_cast<double>(NAME_COUNT), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["hits"] = static_cast<double>(hits);
  for (regex_t& re : res) regfree(&re);
}

// Agreement check, once per run: a faster engine that disagrees is no win.
void BM_agreement(benchmark::State& state) {
  tag_regexp* ours[PATTERN_COUNT];
  regex_t posix[PATTERN_COUNT];
  for (int p = 0; p < PATTERN_COUNT; p++) {
    re_comp_w(&ours[p], patterns[p].ours);
    regcomp(&posix[p], patterns[p].posix, REG_EXTENDED | REG_NOSUB);
  }
  long disagreements = 0;
  for (auto _ : state) {
    disagreements = 0;
    for (const std::string& n : names()) {
      for (int p = 0; p < PATTERN_COUNT; p++) {
        bool a = re_exec_w(ours[p], n.c_str(), 0, nullptr) == 1;
        bool b = regexec(&posix[p], n.c_str(), 0, nullptr, 0) == 0;
        if (a != b) disagreements++;
      }
    }
  }
  state.counters["disagreements"] = static_cast<double>(disagreements);
  if (disagreements) state.SkipWithError("engines disagree");
  for (int p = 0; p < PATTERN_COUNT; p++) {
    re_free(ours[p]);
    regfree(&posix[p]);
  }
}

BENCHMARK(BM_re_exec_w)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_glibc_regexec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_agreement)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
