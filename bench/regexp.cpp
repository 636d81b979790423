// Output-pattern matching: 100,000 generated slot file names against ten
// typical output patterns (literals, anchors, sets, alternation, digit runs),
// with re_exec_w and with the C library's regcomp/regexec (POSIX extended)
// on the same names in the same run. Both must agree on every name.
// Then a pathological set (nested repetitions, overlapping alternatives) on
// one worst-case name per length from 16 to 4096 bytes, per name, for
// re_exec_w, the C library, and two alternatives of the matcher: failures
// remembered from the first step, and plain backtracking (bounded, so its
// figures on long names are the time to give up).
// Run: build/bin/bench_regexp --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <regex.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "regexp.h"

namespace {

// Also the numerator of the names_per_s rate, so the rate follows when the list's size changes.
const int NAME_COUNT = 100000;

// One pattern in both syntaxes. The two texts must accept exactly the same names, since
// BM_agreement reports any difference as an error. They differ where POSIX extended syntax lacks a
// shorthand: \d becomes [0-9].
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

// Built on the first call and shared by the easy-set benchmarks, so all the engines see the same
// names. The fixed seed, with plain remainders instead of a library distribution, gives the same
// list in every run.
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
      // Four shapes before the extension: "task_48213", "core.17", a stem with 0 to 11 random
      // letters, or the bare stem. One extension in the table is empty, so some names end right
      // after this part.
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

// One pass is 100,000 names times 10 patterns, a million calls. No match record is requested, so
// an engine only has to answer yes or no. Comparing with 1 keeps a negative result (gave up) from
// counting as a hit.
template <typename Exec>
long count_ours(tag_regexp** res, Exec exec) {
  long hits = 0;
  for (const std::string& n : names()) {
    for (int p = 0; p < PATTERN_COUNT; p++) {
      if (exec(res[p], n.c_str(), 0, nullptr) == 1) hits++;
    }
  }
  return hits;
}

// The same pass as count_ours, but regexec returns 0 for a match, hence the opposite test.
long count_posix(regex_t* res) {
  long hits = 0;
  for (const std::string& n : names()) {
    for (int p = 0; p < PATTERN_COUNT; p++) {
      if (regexec(&res[p], n.c_str(), 0, nullptr, 0) == 0) hits++;
    }
  }
  return hits;
}

// Compiles the ten patterns before the timed loop, so the figure is matching alone. Exec is any
// callable with re_exec_w's parameters, which lets both matchers share this code.
template <typename Exec>
void easy_set(benchmark::State& state, Exec exec) {
  tag_regexp* res[PATTERN_COUNT];
  for (int p = 0; p < PATTERN_COUNT; p++) {
    if (re_comp_w(&res[p], patterns[p].ours) != 0) {
      state.SkipWithError("compile failed");
      return;
    }
  }
  long hits = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hits = count_ours(res, exec));
  // The library multiplies this value by the iterations and divides by the time: a pass of 0.05 s
  // gives 2,000,000 names a second. A name counts once, though it is tried against ten patterns.
  state.counters["names_per_s"] = benchmark::Counter(
      static_cast<double>(NAME_COUNT), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["hits"] = static_cast<double>(hits);
  for (tag_regexp* re : res) re_free(re);
}

void BM_re_exec_w(benchmark::State& state) { easy_set(state, re_exec_w); }

// The recursive matcher without memory that re_exec_w replaced.
void BM_plain_backtracking(benchmark::State& state) {
  easy_set(state, re_exec_plain_w);
}

// REG_NOSUB matches what easy_set asks of the other engines: whether a name matches, not where.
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
    // Reset at each pass, so the counter holds the disagreements of one pass and not a sum over
    // iterations.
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

// ---- pathological set ----

struct HardPattern {
  const char* ours;
  const char* posix;
  const char* fill;    // repeated to the name's length...
  const char* suffix;  // ...then this, so that the search fails late or not at all
};

// The position in this table matters: it is the first benchmark argument, and BM_hard_agreement
// picks entry 3 by index. Nested repetitions make the work explode for a backtracking matcher:
// (a+)+ can split a run of n letters in 2^(n-1) ways, 8 for "aaaa". In "cb" the b is there but
// never follows an a, so (a+)+b fails only after those splits.
const HardPattern hard_patterns[] = {
    {"(a+)+b", "(a+)+b", "a", "cb"},
    {"(a+)+b|c", "(a+)+b|c", "a", "c"},
    {"(a|aa)*(a|aa)*(a|aa)*b", "(a|aa)*(a|aa)*(a|aa)*b", "a", "cb"},
    {"^([a-z0-9]+_?)*\\.dat$", "^([a-z0-9]+_?)*\\.dat$", "data_3_result_checkpoint_00042_",
     ".txt"},
    {"(x+x+)+y", "(x+x+)+y", "x", "zy"},
    {"(ab|a)*c", "(ab|a)*c", "a", "xc"},
    {"^(\\w+\\s?)*$", "^([[:alnum:]_]+[[:space:]]?)*$", "word ", "!"},
    {"(.+)+\\.log$", "(.+)+\\.log$", "run.", ".log.txt"},
    {"(a|ab|abc)*d", "(a|ab|abc)*d", "abc", "xd"},
    {"(\\d+|\\d+_)+\\.out$", "([0-9]+|[0-9]+_)+\\.out$", "12_", ".out.tx"},
};
const int HARD_COUNT = sizeof(hard_patterns) / sizeof(hard_patterns[0]);

// Returns exactly `length` bytes: the fill is repeated until there is enough, cut to leave room,
// then the suffix is added. Entry 3 at length 16 keeps 12 bytes of fill and gives
// "data_3_resul.txt".
std::string hard_name(const HardPattern& p, int length) {
  std::string suffix = p.suffix;
  // Too short for the whole suffix: only its start is returned, ".lo" for ".log.txt" at length 3.
  // Without this the unsigned subtraction in the resize below would wrap to a huge size.
  // BM_hard_agreement gets here, as its lengths start at 1.
  if (static_cast<size_t>(length) < suffix.size()) return suffix.substr(0, static_cast<size_t>(length));
  std::string fill = p.fill;
  std::string n;
  while (n.size() + suffix.size() < static_cast<size_t>(length)) n += fill;
  n.resize(static_cast<size_t>(length) - suffix.size());
  return n + suffix;
}

// The two EAGER engines call the same re_exec_tuned_w and differ only in its last argument.
enum Engine { OURS, GLIBC, EAGER_MEMO, EAGER_AUTOMATON, PLAIN };

// The first argument of the benchmark is the index in hard_patterns, the second the length of the
// name. Pattern and name are prepared outside the timed loop.
void hard_case(benchmark::State& state, Engine engine) {
  const HardPattern& p = hard_patterns[state.range(0)];
  std::string name = hard_name(p, static_cast<int>(state.range(1)));
  FILE* saved = stderr;  // the plain matcher reports every give-up
  int result = 0;
  if (engine == GLIBC) {
    regex_t re;
    if (regcomp(&re, p.posix, REG_EXTENDED | REG_NOSUB) != 0) {
      state.SkipWithError("regcomp failed");
      return;
    }
    // The comparison is evaluated before the assignment, so result is 1 for a match, as with the
    // other engines. Only a yes or no is asked here, while the branch below also asks for the
    // position.
    for (auto _ : state) benchmark::DoNotOptimize(result = regexec(&re, name.c_str(), 0, nullptr, 0) == 0);
    regfree(&re);
  } else {
    tag_regexp* re = nullptr;
    if (re_comp_w(&re, p.ours) != 0) {
      state.SkipWithError("compile failed");
      return;
    }
    // glibc lets stderr be assigned, so this silences what is printed through that stream; file
    // descriptor 2 itself is untouched.
    if (engine == PLAIN) stderr = fopen("/dev/null", "w");
    // One record, as the job runner asks: a match found by the automaton
    // still needs the search for its position.
    regmatch m[1];
    for (auto _ : state) {
      if (engine == OURS) result = re_exec_w(re, name.c_str(), 1, m);
      if (engine == EAGER_MEMO) result = re_exec_tuned_w(re, name.c_str(), 1, m, 0, false);
      if (engine == EAGER_AUTOMATON) result = re_exec_tuned_w(re, name.c_str(), 1, m, 0, true);
      if (engine == PLAIN) result = re_exec_plain_w(re, name.c_str(), 1, m);
      benchmark::DoNotOptimize(result);
      benchmark::DoNotOptimize(m[0]);
    }
    // The order matters: stderr still names the /dev/null stream when it is closed, and only then
    // gets the real one back.
    if (engine == PLAIN) {
      fclose(stderr);
      stderr = saved;
    }
    re_free(re);
  }
  state.counters["result"] = result;  // 1 match, 0 none, negative: gave up
  state.SetLabel(p.ours);
}

void BM_hard_re_exec_w(benchmark::State& state) { hard_case(state, OURS); }
void BM_hard_glibc_regexec(benchmark::State& state) { hard_case(state, GLIBC); }
void BM_hard_eager_memo(benchmark::State& state) { hard_case(state, EAGER_MEMO); }
void BM_hard_eager_automaton(benchmark::State& state) { hard_case(state, EAGER_AUTOMATON); }
void BM_hard_plain(benchmark::State& state) { hard_case(state, PLAIN); }

// 10 patterns by 6 lengths, 60 runs per engine. This is called while the benchmarks are
// registered, before main, and relies only on HARD_COUNT, a compile-time constant.
void hard_args(benchmark::internal::Benchmark* b) {
  for (int p = 0; p < HARD_COUNT; p++) {
    for (int len : {16, 32, 64, 256, 1024, 4096}) b->Args({p, len});
  }
}

// Stops at 64 bytes, because each further character can double the work of plain backtracking.
void hard_short_args(benchmark::internal::Benchmark* b) {
  for (int p = 0; p < HARD_COUNT; p++) {
    for (int len : {16, 32, 64}) b->Args({p, len});
  }
}

// The plausible output pattern over 10,000 generated names of that shape.
const std::vector<std::string>& output_names() {
  static std::vector<std::string> list = [] {
    std::mt19937 rng(777);
    const char* words[] = {"data", "result", "checkpoint", "run", "out", "part"};
    const char* exts[] = {".txt", ".dat", ".log", ".out"};
    std::vector<std::string> v;
    for (int i = 0; i < 10000; i++) {
      std::string n;
      // Two to six "word_number_" groups; the last underscore is dropped before the extension, as
      // in "data_17_run_4052.dat". OUTPUT_PATTERN therefore matches exactly the names that end in
      // .dat, about a quarter of them.
      for (int k = 2 + rng() % 5; k > 0; k--) {
        n += words[rng() % 6];
        n += "_" + std::to_string(rng() % 100000) + "_";
      }
      n.pop_back();
      n += exts[rng() % 4];
      v.push_back(n);
    }
    return v;
  }();
  return list;
}

// Valid as it stands in both syntaxes, so both engines compile this one string. It is the same
// text as entry 3 of hard_patterns.
const char OUTPUT_PATTERN[] = "^([a-z0-9]+_?)*\\.dat$";

void BM_output_pattern_re_exec_w(benchmark::State& state) {
  tag_regexp* re = nullptr;
  re_comp_w(&re, OUTPUT_PATTERN);
  long hits = 0;
  for (auto _ : state) {
    hits = 0;
    regmatch m[1];
    // Adds the outcome of the comparison, 0 or 1, so a negative result cannot lower the count.
    for (const std::string& n : output_names()) hits += re_exec_w(re, n.c_str(), 1, m) == 1;
  }
  state.counters["hits"] = static_cast<double>(hits);
  re_free(re);
}

void BM_output_pattern_glibc_regexec(benchmark::State& state) {
  regex_t re;
  regcomp(&re, OUTPUT_PATTERN, REG_EXTENDED | REG_NOSUB);
  long hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const std::string& n : output_names()) hits += regexec(&re, n.c_str(), 0, nullptr, 0) == 0;
  }
  state.counters["hits"] = static_cast<double>(hits);
  regfree(&re);
}

// Both engines must agree on every pathological name, as on the easy set.
void BM_hard_agreement(benchmark::State& state) {
  long disagreements = 0;
  for (auto _ : state) {
    disagreements = 0;
    for (const HardPattern& p : hard_patterns) {
      tag_regexp* ours = nullptr;
      regex_t posix;
      re_comp_w(&ours, p.ours);
      regcomp(&posix, p.posix, REG_EXTENDED | REG_NOSUB);
      // Every length from 1 to 80, then doubling: 160, 320, 640, 1280 and 2560. The next, 5120,
      // ends the loop.
      for (int len = 1; len <= 4096; len = len < 80 ? len + 1 : len * 2) {
        for (int cut = 0; cut < 2; cut++) {
          std::string n = hard_name(p, len);
          // For ^(\w+\s?)*$ this removes the "!" and turns a failure into a match. At length 1 it
          // leaves the empty name, so that is compared too.
          if (cut) n.pop_back();  // the other outcome for most patterns
          regmatch m[1];
          int a = re_exec_w(ours, n.c_str(), 0, nullptr);
          int a1 = re_exec_w(ours, n.c_str(), 1, m);
          bool b = regexec(&posix, n.c_str(), 0, nullptr, 0) == 0;
          // Stricter than BM_agreement: giving up counts as a disagreement, and so does an answer
          // that changes when a match record is asked for.
          if (a < 0 || a1 != a || (a == 1) != b) disagreements++;
        }
      }
      for (const std::string& n : output_names()) {
        int a = re_exec_w(ours, n.c_str(), 0, nullptr);
        bool b = regexec(&posix, n.c_str(), 0, nullptr, 0) == 0;
        // Only entry 3, the pattern written for names of this shape, is counted here. The test
        // compares pointers, not text, which works because p refers to the table's own element.
        if (p.ours == hard_patterns[3].ours && (a < 0 || (a == 1) != b)) disagreements++;
      }
      re_free(ours);
      regfree(&posix);
    }
  }
  state.counters["disagreements"] = static_cast<double>(disagreements);
  if (disagreements) state.SkipWithError("engines disagree");
}

BENCHMARK(BM_re_exec_w)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_glibc_regexec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_backtracking)->Unit(benchmark::kMillisecond);
// One pass is enough, since the names and patterns are fixed; the result is the disagreements
// counter, not the time.
BENCHMARK(BM_agreement)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hard_re_exec_w)->Apply(hard_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hard_glibc_regexec)->Apply(hard_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hard_eager_memo)->Apply(hard_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hard_eager_automaton)->Apply(hard_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hard_plain)->Apply(hard_short_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_output_pattern_re_exec_w)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_output_pattern_glibc_regexec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hard_agreement)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
