// Packing and unpacking through the ZIP facade against Info-ZIP zip and unzip on the same data,
// in the same run: 2,000 files of 200 MB in all, half text, half incompressible bytes, packed
// on 1 to 8 threads; 500 files of 1 KB (also as names opened below their directory, as the job
// runner packs a slot); extraction of 500, 5,000 and 50,000 small entries,
// into a fresh directory, over the files of an earlier round, and flat into a fresh or an
// existing empty directory.
// Also the output selection of a slot of 100,000 files against an initial list of the same size.
// cpu_s is the CPU time of this process (packing threads included) or of the Info-ZIP child;
// peak_rss_MB the resident peak of this process during the runs; faults its minor page faults.
// Run: build/bin/bench_zip --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "archive_steps.h"
#include "filesys.h"
#include "job_file.h"
#include "regexp.h"
#include "zip_facade.h"
#include "bench_util.h"

namespace {

using bench_util::run;
using bench_util::write_bytes;

const int FILE_COUNT = 2000;
const size_t TOTAL_BYTES = 200u * 1000 * 1000;
const int SLOT_FILES = 100000;

std::string root;  // private scratch directory of this run
ZipFileList inputs;



void make_inputs() {
  std::string dir = root + "/in";
  mkdir(dir.c_str(), 0755);
  std::mt19937_64 gen(42);
  const size_t each = TOTAL_BYTES / FILE_COUNT;
  std::string text;
  for (int line = 0; text.size() < each * 2; line++) {
    text += "step " + std::to_string(line) + " energy " + std::to_string(gen() % 100000) +
            " converged\n";
  }
  for (int i = 0; i < FILE_COUNT; i++) {
    std::string data;
    if (i % 2 == 0) {
      size_t start = gen() % each;
      data = text.substr(start, each);
    } else {
      data.resize(each);
      for (size_t k = 0; k + 8 <= each; k += 8) {
        uint64_t v = gen();
        memcpy(&data[k], &v, 8);
      }
    }
    std::string path = dir + "/file_" + std::to_string(i) + (i % 2 ? ".bin" : ".txt");
    write_bytes(path, data);
    inputs.push_back(path);
  }
}

double file_bytes(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? (double)sb.st_size : 0;
}

double seconds(const struct timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// CPU time and minor faults of this process (self) or of its waited-for children.
struct USAGE_MARK {
  double cpu;
  long faults;
};

USAGE_MARK usage_now(int who) {
  struct rusage u;
  getrusage(who, &u);
  return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_minflt};
}

// Resets the kernel's resident peak of this process, so that each benchmark reports its own.
void reset_peak_rss() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    if (write(fd, "5", 1) != 1) {
    }
    close(fd);
  }
}

double peak_rss_mb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmHWM:", 6) == 0) kb = atof(line + 6);
  }
  fclose(f);
  return kb / 1024.0;
}

void report(benchmark::State& state, const USAGE_MARK& before, const USAGE_MARK& after,
            const std::string& archive) {
  double runs = (double)state.iterations();
  state.counters["cpu_s"] = (after.cpu - before.cpu) / runs;
  state.counters["faults"] = (double)(after.faults - before.faults) / runs;
  if (!archive.empty()) state.counters["archive_MB"] = file_bytes(archive) / 1e6;
}

void pack_nuvix(benchmark::State& state, const ZipFileList& files, const std::string& archive) {
  int threads = (int)state.range(0);
  reset_peak_rss();
  USAGE_MARK before = usage_now(RUSAGE_SELF);
  for (auto _ : state) {
    if (nuvix_zip(ZIP_CREATE, archive, &files, threads) != 0) {
      state.SkipWithError("nuvix_zip failed");
    }
  }
  report(state, before, usage_now(RUSAGE_SELF), archive);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void pack_infozip(benchmark::State& state, const ZipFileList& files, const std::string& archive) {
  std::vector<std::string> args{"zip", "-j9q", archive};
  args.insert(args.end(), files.begin(), files.end());
  USAGE_MARK before = usage_now(RUSAGE_CHILDREN);
  for (auto _ : state) {
    unlink(archive.c_str());  // zip adds to an existing archive; the facade replaces it
    if (run(args) != 0) state.SkipWithError("zip failed");
  }
  report(state, before, usage_now(RUSAGE_CHILDREN), archive);
}

void BM_PackNuvix(benchmark::State& state) {
  pack_nuvix(state, inputs, root + "/nuvix_" + std::to_string(state.range(0)) + ".zip");
}

void BM_PackInfoZip(benchmark::State& state) { pack_infozip(state, inputs, root + "/infozip.zip"); }

// The same archive bytes from every thread count.
void BM_PackSameBytes(benchmark::State& state) {
  std::string first;
  bool same = true;
  for (auto _ : state) {
    for (int threads : {1, 2, 4, 8}) {
      std::string archive = root + "/nuvix_" + std::to_string(threads) + ".zip";
      FILE* f = fopen(archive.c_str(), "rb");
      std::string bytes;
      char buf[65536];
      size_t n;
      while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      if (f) fclose(f);
      if (first.empty()) first = bytes;
      same = same && !bytes.empty() && bytes == first;
    }
  }
  state.counters["identical"] = same ? 1 : 0;
}

ZipFileList small_inputs;  // 500 files of 1 KB

void make_small_inputs() {
  std::string dir = root + "/small";
  mkdir(dir.c_str(), 0755);
  std::mt19937_64 gen(7);
  for (int i = 0; i < 500; i++) {
    std::string data;
    while (data.size() < 1000) data += "value " + std::to_string(gen() % 100000) + "\n";
    data.resize(1000);
    std::string path = dir + "/small_" + std::to_string(i) + ".txt";
    write_bytes(path, data);
    small_inputs.push_back(path);
  }
}

void BM_PackSmallNuvix(benchmark::State& state) {
  pack_nuvix(state, small_inputs, root + "/small_nuvix.zip");
}

// The job runner's way: names of the slot, each opened without leaving it (openat2 with
// RESOLVE_BENEATH), links included.
void BM_PackSmallConfined(benchmark::State& state) {
  ZipFileList names;
  for (const std::string& path : small_inputs) names.push_back(path.substr(path.rfind('/') + 1));
  std::string dir = root + "/small";
  std::string archive = root + "/small_confined.zip";
  ZIP_CREATE_OPTIONS options;
  options.threads = (int)state.range(0);
  options.beneath = dir.c_str();
  reset_peak_rss();
  USAGE_MARK before = usage_now(RUSAGE_SELF);
  for (auto _ : state) {
    if (nuvix_zip_create(archive, names, options) != 0) state.SkipWithError("nuvix_zip_create failed");
  }
  report(state, before, usage_now(RUSAGE_SELF), archive);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_PackSmallInfoZip(benchmark::State& state) {
  pack_infozip(state, small_inputs, root + "/small_infozip.zip");
}

// Both extract the same archive, made by Info-ZIP zip, into a directory that already holds
// the files from the previous round (so both overwrite).
void BM_ExtractNuvix(benchmark::State& state) {
  std::string archive = root + "/infozip.zip";
  ZipFileList dest{root + "/out_nuvix"};
  for (auto _ : state) {
    if (nuvix_zip(ZIP_EXTRACT, archive, &dest) != 0) state.SkipWithError("extract failed");
  }
}

void BM_ExtractInfoZip(benchmark::State& state) {
  std::string archive = root + "/infozip.zip";
  std::string dest = root + "/out_infozip";
  for (auto _ : state) {
    if (run({"unzip", "-oq", archive, "-d", dest}) != 0) state.SkipWithError("unzip failed");
  }
}

// An archive of count entries of 100 to 300 bytes, made once by Info-ZIP zip, all in one
// directory "many_<count>" or, when flat, at the top.
std::string small_archive(int count, bool flat = false) {
  std::string name = "many_" + std::to_string(count);
  std::string archive = root + "/" + name + (flat ? "_flat.zip" : ".zip");
  struct stat sb;
  if (stat(archive.c_str(), &sb) == 0) return archive;
  if (flat) {
    small_archive(count);
    run({"zip", "-r9q", archive, "."}, root + "/" + name);
    return archive;
  }
  std::string dir = root + "/" + name;
  mkdir(dir.c_str(), 0755);
  std::mt19937_64 gen((unsigned)count);
  for (int i = 0; i < count; i++) {
    std::string data = "entry " + std::to_string(i) + "\n";
    size_t size = 100 + gen() % 200;
    while (data.size() < size) data += std::to_string(gen() % 1000) + " ";
    write_bytes(dir + "/e_" + std::to_string(i) + ".dat", data);
  }
  run({"zip", "-r9q", archive, name}, root);
  return archive;
}

void remove_dir(const std::string& dir) {
  clean_out_dir(dir.c_str());
  rmdir(dir.c_str());
}

// Extracts the small archive of range(0) entries with extract_to; with range(1) = 0 into a
// directory removed before each round (outside the timing), with 1 over the files of an
// untimed first round, with 2 as 0 but from the flat archive, with 3 the flat archive into a
// directory that exists and is emptied before each round (as a slot is).
template <typename EXTRACT>
void extract_small(benchmark::State& state, const std::string& tool, EXTRACT extract_to) {
  std::string archive = small_archive((int)state.range(0), state.range(1) >= 2);
  std::string dest = root + "/out_many_" + tool + "_" + std::to_string(state.range(0));
  bool replace = state.range(1) == 1;
  bool existing = state.range(1) == 3;
  remove_dir(dest);
  if (replace && !extract_to(archive, dest)) state.SkipWithError("extract failed");
  if (existing) mkdir(dest.c_str(), 0755);
  for (auto _ : state) {
    if (!replace) {
      state.PauseTiming();
      if (existing) {
        clean_out_dir(dest.c_str());
      } else {
        remove_dir(dest);
      }
      state.ResumeTiming();
    }
    if (!extract_to(archive, dest)) state.SkipWithError("extract failed");
  }
  remove_dir(dest);  // the timing has stopped with the loop
}

void BM_ExtractSmallNuvix(benchmark::State& state) {
  extract_small(state, "nuvix", [](const std::string& archive, const std::string& dest) {
    ZipFileList list{dest};
    return nuvix_zip(ZIP_EXTRACT, archive, &list) == 0;
  });
}

void BM_ExtractSmallInfoZip(benchmark::State& state) {
  extract_small(state, "infozip", [](const std::string& archive, const std::string& dest) {
    return run({"unzip", "-oq", archive, "-d", dest}) == 0;
  });
}

// Output selection in a slot of 100,000 files, all on the initial list but for 100 outputs.
void BM_ZipInputsLargeSlot(benchmark::State& state) {
  std::string slot = root + "/slot";
  mkdir(slot.c_str(), 0755);
  char old_cwd[4096];
  if (!getcwd(old_cwd, sizeof old_cwd) || chdir(slot.c_str()) != 0) {
    state.SkipWithError("no slot");
    return;
  }
  static bool prepared = false;  // the library may call this function more than once
  if (!prepared) {
    for (int i = 0; i < SLOT_FILES; i++) {
      FILE* f = fopen(("input_" + std::to_string(i) + ".dat").c_str(), "w");
      if (f) fclose(f);
    }
    get_initial_file_list();
    for (int i = 0; i < 100; i++) {
      FILE* f = fopen(("output_" + std::to_string(i) + ".dat").c_str(), "w");
      if (f) fclose(f);
    }
    prepared = true;
  }
  clear_job_description();
  tag_regexp* pattern = nullptr;
  re_comp_w(&pattern, "\\.dat$");
  zip_patterns.push_back(pattern);
  size_t found = 0;
  for (auto _ : state) {
    std::vector<std::string> files;
    get_zip_inputs(files);
    found = files.size();
  }
  state.counters["selected"] = (double)found;
  clear_job_description();
  if (chdir(old_cwd) != 0) state.SkipWithError("chdir back failed");
}

// Args: entries, then 0 (into a fresh directory), 1 (over the files of the round before), 2
// (the flat archive into a fresh directory) or 3 (the flat archive into an empty directory).
// Both tools take each case in turn, so that a change of machine load hits both alike.
void register_small_extraction() {
  for (int entries : {500, 5000, 50000}) {
    for (int replace : {0, 1, 2, 3}) {
      for (auto* b : {benchmark::RegisterBenchmark("BM_ExtractSmallNuvix", BM_ExtractSmallNuvix),
                      benchmark::RegisterBenchmark("BM_ExtractSmallInfoZip",
                                                   BM_ExtractSmallInfoZip)}) {
        b->Args({entries, replace})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
      }
    }
  }
}

}  // namespace

BENCHMARK(BM_PackNuvix)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);
BENCHMARK(BM_PackInfoZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PackSameBytes)->Iterations(1);
BENCHMARK(BM_PackSmallNuvix)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_PackSmallConfined)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_PackSmallInfoZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ExtractNuvix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractInfoZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZipInputsLargeSlot)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_zip_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return 1;
  root = buf.data();
  benchmark::Initialize(&argc, argv);
  register_small_extraction();
  make_inputs();
  make_small_inputs();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  clean_out_dir(root.c_str());
  rmdir(root.c_str());
  return 0;
}
