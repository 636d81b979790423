// Packing and unpacking through the ZIP facade against Info-ZIP zip and unzip on the same data,
// in the same run: 2,000 files of 200 MB in all, half text, half incompressible bytes. Also the
// output selection of a slot of 100,000 files against an initial list of the same size.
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

namespace {

const int FILE_COUNT = 2000;
const size_t TOTAL_BYTES = 200u * 1000 * 1000;
const int SLOT_FILES = 100000;

std::string root;  // private scratch directory of this run
ZipFileList inputs;

int run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_bytes(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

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

void BM_PackNuvix(benchmark::State& state) {
  std::string archive = root + "/nuvix.zip";
  for (auto _ : state) {
    if (nuvix_zip(ZIP_CREATE, archive, &inputs) != 0) state.SkipWithError("nuvix_zip failed");
  }
  state.counters["archive_MB"] = file_bytes(archive) / 1e6;
  // Peak resident size of this whole process: bounded by libzip's buffers, not the 200 MB.
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_MB"] = usage.ru_maxrss / 1024.0;
}

void BM_PackInfoZip(benchmark::State& state) {
  std::string archive = root + "/infozip.zip";
  std::vector<std::string> args{"zip", "-j9q", archive};
  args.insert(args.end(), inputs.begin(), inputs.end());
  for (auto _ : state) {
    unlink(archive.c_str());  // zip adds to an existing archive; the facade replaces it
    if (run(args) != 0) state.SkipWithError("zip failed");
  }
  state.counters["archive_MB"] = file_bytes(archive) / 1e6;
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

}  // namespace

BENCHMARK(BM_PackNuvix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PackInfoZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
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
  make_inputs();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  clean_out_dir(root.c_str());
  rmdir(root.c_str());
  return 0;
}
