// Extraction of many small entries, three ways side by side in one run: the ZIP facade,
// Info-ZIP `unzip -oq` (a child process) and a floor probe that makes the facade's system
// calls for the same files without any of our code or libzip's (the data, taken from the
// files the archive was made of, is in memory before the clock starts; the archive itself is
// read through in the facade's 128 KB windows). Each round runs the three ways in an order
// rotated from round to round, each into a directory of its own, after a sync of the scratch
// file system, so that one way's writeback does not land on the next. Where files are
// replaced, two more probes run beside them: one trading within the entry's own directory, and
// one removing the old files one after another rather than several at a time.
// Cases (second argument): 0 an archive of one top-level directory into a destination that
// does not exist yet, 1 the same over the files of an untimed first extraction (every entry
// replaces a file), 2 a flat archive into a destination that does not exist yet, 3 the flat
// archive into a destination that exists and is emptied before each round, as a slot is.
// Figures: mean wall time per way (ms) and the ratios of the means; each round's times go
// to standard error.
// Run: build/bin/bench_zip_extract_small --benchmark_counters_tabular=true
// (NUVIX_EXTRACT_ROUNDS rounds per case, 6 when unset; NUVIX_EXTRACT_SYNC=0 leaves out the
// syncs, so that the files a round replaces may still be unwritten in the page cache).
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "filesys.h"
#include "zip_facade.h"
#include "zip_inspect.h"
#include "bench_util.h"

namespace {

using bench_util::now_ms;
using bench_util::read_bytes;
using bench_util::run;
using bench_util::write_bytes;

std::string root;  // private scratch directory of this run





// An archive of count entries of 100 to 300 bytes made by Info-ZIP zip, all in one directory
// "many_<count>" or, when flat, at the top.
std::string small_archive(int count, bool flat) {
  std::string name = "many_" + std::to_string(count);
  std::string archive = root + "/" + name + (flat ? "_flat.zip" : ".zip");
  struct stat sb;
  if (stat(archive.c_str(), &sb) == 0) return archive;
  std::string dir = root + "/" + name;
  if (stat(dir.c_str(), &sb) != 0) {
    mkdir(dir.c_str(), 0755);
    std::mt19937_64 gen((unsigned)count);
    for (int i = 0; i < count; i++) {
      std::string data = "entry " + std::to_string(i) + "\n";
      size_t size = 100 + gen() % 200;
      while (data.size() < size) data += std::to_string(gen() % 1000) + " ";
      write_bytes(dir + "/e_" + std::to_string(i) + ".dat", data);
    }
  }
  if (flat) {
    run({"zip", "-r9q", archive, "."}, dir);
  } else {
    run({"zip", "-r9q", archive, name}, root);
  }
  return archive;
}

void remove_dir(const std::string& dir) {
  clean_out_dir(dir.c_str());
  rmdir(dir.c_str());
}

// The probe's picture of the archive: each entry's path below the destination, data and time.
struct PROBE_ENTRY {
  std::vector<std::string> parts;
  bool dir;
  std::string data;
  time_t mtime;
};

struct PROBE {
  std::string archive;
  std::vector<PROBE_ENTRY> entries;
  char window[128 * 1024];
};

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Entries in the archive's order, data from the files the archive was made of.
void load_probe(PROBE& p, const std::string& archive, const std::string& source_root) {
  p.archive = archive;
  std::vector<std::string> names;
  if (nuvix_zip_entry_names(archive, names) != 0) abort();
  for (const std::string& name : names) {
    PROBE_ENTRY e;
    e.parts = split(name);
    e.dir = !name.empty() && name.back() == '/';
    std::string path = source_root + "/" + name;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) abort();
    e.mtime = sb.st_mtime;
    if (!e.dir) e.data = read_bytes(path);
    p.entries.push_back(std::move(e));
  }
}

const int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
const int DIR_OPEN = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void write_and_stamp(int fd, const PROBE_ENTRY& e) {
  if (write(fd, e.data.data(), e.data.size()) != (ssize_t)e.data.size()) abort();
  struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
  futimens(fd, times);
  close(fd);
}

// The old files go as the facade removes them: up to 8 threads (the caller one of them), one
// per 128 files, each taking the next name; helpers block every signal.
struct REMOVAL {
  int dirfd;
  const std::vector<std::string>* names;
  std::atomic<size_t> next;
};

void* remove_some(void* arg) {
  REMOVAL& r = *static_cast<REMOVAL*>(arg);
  for (size_t i; (i = r.next.fetch_add(1, std::memory_order_relaxed)) < r.names->size();) {
    unlinkat(r.dirfd, (*r.names)[i].c_str(), 0);
  }
  return nullptr;
}

void remove_in_parallel(int dirfd, const std::vector<std::string>& names) {
  REMOVAL r;
  r.dirfd = dirfd;
  r.names = &names;
  r.next.store(0);
  const size_t threads = std::min<size_t>(8, names.size() / 128);
  std::vector<pthread_t> helpers;
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  for (size_t k = 1; k < threads; k++) {
    pthread_t t;
    if (pthread_create(&t, nullptr, remove_some, &r) == 0) helpers.push_back(t);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  remove_some(&r);
  for (pthread_t t : helpers) pthread_join(t, nullptr);
}

// The facade's calls: the archive read through, the destination staged when it is new, a
// new name created at once, a replaced file written in the side directory and traded with
// the old one at the end, the old ones removed last, several at a time.
// serial: the old files are removed one after another instead, as before they were shared.
// same_dir: a replacing file is written under a temporary name in its own directory and
// traded there instead (the side directory is then made but not used).
bool probe_extract(PROBE& p, const std::string& dest, bool same_dir, bool serial) {
  int afd = open(p.archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat asb;
  if (afd < 0 || fstat(afd, &asb) != 0) return false;
  for (off_t off = 0; off < asb.st_size; off += (off_t)sizeof p.window) {
    if (pread(afd, p.window, sizeof p.window, off) < 0) return false;
  }
  int rootfd = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int parentfd = -1;
  std::string stage, last;
  if (rootfd < 0) {
    size_t slash = dest.rfind('/');
    parentfd = open(dest.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    last = dest.substr(slash + 1);
    stage = ".probe_" + std::to_string(getpid()) + "_r";
    if (parentfd < 0 || mkdirat(parentfd, stage.c_str(), 0777) != 0) return false;
    rootfd = openat(parentfd, stage.c_str(), DIR_OPEN);
  }
  if (rootfd < 0) return false;
  int sidefd = -1;
  const char* side = ".probe_side";
  std::vector<size_t> replaced;
  std::vector<int> replaced_dir;
  int dirfd = rootfd;
  std::string dir_path;
  char tmp[32];
  for (size_t i = 0; i < p.entries.size(); i++) {
    const PROBE_ENTRY& e = p.entries[i];
    size_t depth = e.dir ? e.parts.size() : e.parts.size() - 1;
    std::string path;
    for (size_t k = 0; k < depth; k++) path += e.parts[k] + "/";
    if (path != dir_path) {
      if (dirfd != rootfd && std::find(replaced_dir.begin(), replaced_dir.end(), dirfd) ==
                                 replaced_dir.end()) {
        close(dirfd);
      }
      dirfd = rootfd;
      for (size_t k = 0; k < depth; k++) {
        int next = openat(dirfd, e.parts[k].c_str(), DIR_OPEN);
        if (next < 0 && errno == ENOENT && mkdirat(dirfd, e.parts[k].c_str(), 0777) == 0) {
          next = openat(dirfd, e.parts[k].c_str(), DIR_OPEN);
        }
        if (dirfd != rootfd) close(dirfd);
        if (next < 0) return false;
        dirfd = next;
      }
      dir_path = path;
    }
    if (e.dir) continue;
    int fd = openat(dirfd, e.parts.back().c_str(), CREATE, 0644);
    if (fd < 0 && errno == EEXIST) {
      struct stat sb;
      if (fstatat(dirfd, e.parts.back().c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (sidefd < 0) {
        if (mkdirat(rootfd, side, 0700) != 0) return false;
        sidefd = openat(rootfd, side, DIR_OPEN);
      }
      snprintf(tmp, sizeof tmp, "%zu", i);
      if (same_dir) {
        fd = openat(dirfd, (std::string(".t") + tmp).c_str(), CREATE, 0644);
      } else {
        fd = openat(sidefd, tmp, CREATE, 0644);
      }
      replaced.push_back(i);
      if (replaced_dir.empty() || replaced_dir.back() != dirfd) replaced_dir.push_back(dirfd);
    }
    if (fd < 0) return false;
    write_and_stamp(fd, e);
  }
  // All entries of these archives are in one directory, so one descriptor serves the trades.
  int trade_dir = replaced_dir.empty() ? -1 : replaced_dir.back();
  for (size_t i : replaced) {
    snprintf(tmp, sizeof tmp, "%zu", i);
    if (same_dir) {
      std::string t = std::string(".t") + tmp;
      if (renameat2(trade_dir, t.c_str(), trade_dir, p.entries[i].parts.back().c_str(),
                    RENAME_EXCHANGE) != 0) {
        return false;
      }
    } else if (renameat2(sidefd, tmp, trade_dir, p.entries[i].parts.back().c_str(),
                         RENAME_EXCHANGE) != 0) {
      return false;
    }
  }
  std::vector<std::string> old_names;
  for (size_t i : replaced) {
    snprintf(tmp, sizeof tmp, "%zu", i);
    old_names.push_back(same_dir ? std::string(".t") + tmp : std::string(tmp));
  }
  if (serial) {
    for (const std::string& name : old_names) unlinkat(same_dir ? trade_dir : sidefd, name.c_str(), 0);
  } else {
    remove_in_parallel(same_dir ? trade_dir : sidefd, old_names);
  }
  if (dirfd != rootfd && dirfd != trade_dir) close(dirfd);
  if (trade_dir >= 0) close(trade_dir);
  if (sidefd >= 0) {
    close(sidefd);
    unlinkat(rootfd, side, AT_REMOVEDIR);
  }
  close(rootfd);
  if (parentfd >= 0) {
    if (renameat2(parentfd, stage.c_str(), parentfd, last.c_str(), RENAME_NOREPLACE) != 0) {
      return false;
    }
    close(parentfd);
  }
  close(afd);
  return true;
}

// The last two ways, the probe replacing within the entry's own directory and the probe
// removing the old files one after another, run only where files are replaced.
enum WAY { WAY_NUVIX, WAY_UNZIP, WAY_PROBE, WAY_PROBE_SAME_DIR, WAY_PROBE_SERIAL, WAYS };
const char* const WAY_NAMES[WAYS] = {"nuvix", "unzip", "probe", "probe_same_dir",
                                     "probe_serial"};

bool extract_way(WAY way, PROBE& p, const std::string& dest) {
  switch (way) {
    case WAY_NUVIX: {
      ZIP_EXTRACT_OPTIONS options;
      return nuvix_zip_extract(p.archive, dest, options) == 0;
    }
    case WAY_UNZIP:
      return run({"unzip", "-oq", p.archive, "-d", dest}) == 0;
    case WAY_PROBE:
      return probe_extract(p, dest, false, false);
    case WAY_PROBE_SAME_DIR:
      return probe_extract(p, dest, true, false);
    default:
      return probe_extract(p, dest, false, true);
  }
}

void sync_scratch() {
  const char* env = getenv("NUVIX_EXTRACT_SYNC");
  if (env && strcmp(env, "0") == 0) return;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
}

// Args: entries, case (see the top of the file).
void BM_ExtractSmallSideBySide(benchmark::State& state) {
  const int count = (int)state.range(0);
  const int kind = (int)state.range(1);
  const bool flat = kind >= 2;
  const bool replace = kind == 1;
  const bool existing = kind == 3;
  const char* env = getenv("NUVIX_EXTRACT_ROUNDS");
  const int rounds = env && atoi(env) > 0 ? atoi(env) : 6;
  static PROBE probes[2];  // the one-directory and the flat archive, kept between cases
  static int probe_count[2] = {0, 0};
  PROBE& p = probes[flat];
  std::string archive = small_archive(count, flat);
  if (probe_count[flat] != count) {
    p.entries.clear();
    std::string name = "many_" + std::to_string(count);
    load_probe(p, archive, flat ? root + "/" + name : root);
    probe_count[flat] = count;
  }
  const int ways = replace ? WAYS : WAY_PROBE_SAME_DIR;
  std::string dests[WAYS];
  for (int w = 0; w < ways; w++) {
    dests[w] = root + "/out_" + WAY_NAMES[w];
    remove_dir(dests[w]);
    if (existing) mkdir(dests[w].c_str(), 0755);
    if (replace && !extract_way((WAY)w, p, dests[w])) state.SkipWithError("first round failed");
  }
  double total[WAYS] = {0, 0, 0, 0, 0};
  for (auto _ : state) {
    for (int r = 0; r < rounds; r++) {
      double ms[WAYS] = {0, 0, 0, 0, 0};
      for (int k = 0; k < ways; k++) {
        WAY w = (WAY)((r + k) % ways);
        if (existing) clean_out_dir(dests[w].c_str());
        if (!replace && !existing) remove_dir(dests[w]);
        sync_scratch();
        double start = now_ms();
        if (!extract_way(w, p, dests[w])) state.SkipWithError("extraction failed");
        ms[w] = now_ms() - start;
        total[w] += ms[w];
      }
      fprintf(stderr,
              "%d entries, case %d, round %d: nuvix %.1f ms, unzip %.1f ms, probe %.1f ms, "
              "probe in the same directory %.1f ms, probe removing serially %.1f ms\n",
              count, kind, r, ms[WAY_NUVIX], ms[WAY_UNZIP], ms[WAY_PROBE],
              ms[WAY_PROBE_SAME_DIR], ms[WAY_PROBE_SERIAL]);
    }
  }
  for (int w = 0; w < ways; w++) {
    state.counters[std::string(WAY_NAMES[w]) + "_ms"] = total[w] / rounds;
    remove_dir(dests[w]);
  }
  state.counters["nuvix_x_unzip"] = total[WAY_NUVIX] / total[WAY_UNZIP];
  state.counters["probe_x_unzip"] = total[WAY_PROBE] / total[WAY_UNZIP];
  state.counters["nuvix_x_probe"] = total[WAY_NUVIX] / total[WAY_PROBE];
  if (replace) {
    state.counters["same_dir_x_unzip"] = total[WAY_PROBE_SAME_DIR] / total[WAY_UNZIP];
    state.counters["serial_x_unzip"] = total[WAY_PROBE_SERIAL] / total[WAY_UNZIP];
  }
}

}  // namespace

BENCHMARK(BM_ExtractSmallSideBySide)
    ->ArgsProduct({{500, 5000, 50000}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_zip_extract_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return 1;
  root = buf.data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  clean_out_dir(root.c_str());
  rmdir(root.c_str());
  return 0;
}
