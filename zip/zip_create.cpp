// Archive creation: direct for small lists, parallel parts copied into place for larger ones.
#include "zip_create.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>

#include "zip_engine.h"
#include "zip_facade.h"

namespace {

// Below this much data per thread, starting a thread and copying its part costs more than
// the parallel deflate saves.
const zip_uint64_t BYTES_PER_THREAD = 1024 * 1024;

const zip_uint64_t MIN_PART_BYTES = 256 * 1024;
const zip_uint64_t PARTS_PER_THREAD = 8;

const char PART_INFIX[] = ".nuvix_part_";

struct PACK_FILE {
  std::string path;
  const char* name;   // base name, inside path
  zip_uint64_t size;
  size_t part;        // which part archive holds it (parallel packing)
  zip_uint64_t index; // its entry index there
};

struct PART {
  std::string path;
  size_t first;  // files [first, last) of the list, in list order
  size_t last;
  const std::vector<PACK_FILE>* files;
  int rc;
};

// The parts, handed out one at a time to whichever thread is free: files of one kind of data
// (slow text, fast noise) cannot pile up on one thread.
struct PART_QUEUE {
  std::vector<PART>* parts;
  std::atomic<size_t> next;
};

const char* base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

int engine_error(zip_t* za) {
  int code = zip_engine()->zip_error_code_zip(zip_engine()->zip_get_error(za));
  return NUVIX_ZIP_ENGINE_ERROR(code ? code : ZIP_ER_INTERNAL);
}

int open_new(const std::string& path, zip_t*& za) {
  int err = 0;
  za = zip_engine()->zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  return za ? 0 : NUVIX_ZIP_ENGINE_ERROR(err ? err : ZIP_ER_OPEN);
}

// Adds src under name with the strongest Deflate level; src is freed on failure.
int add_source(zip_t* za, const char* name, zip_source_t* src, zip_uint64_t* index) {
  if (!src) return engine_error(za);
  zip_int64_t i = zip_engine()->zip_file_add(za, name, src, ZIP_FL_ENC_GUESS);
  if (i < 0) {
    zip_engine()->zip_source_free(src);
    return engine_error(za);
  }
  if (zip_engine()->zip_set_file_compression(za, (zip_uint64_t)i, ZIP_CM_DEFLATE, 9) != 0) {
    return engine_error(za);
  }
  if (index) *index = (zip_uint64_t)i;
  return 0;
}

// libzip reads and compresses each file only while closing, one at a time, so memory stays
// bounded by its buffers whatever the files add up to. Nothing is written on failure: libzip
// builds the archive in a temporary file until the close.
int close_or_discard(zip_t* za, int rc) {
  if (!rc && zip_engine()->zip_close(za) != 0) rc = engine_error(za);
  if (rc) zip_engine()->zip_discard(za);
  return rc;
}

int pack_direct(const std::string& archive, const std::vector<PACK_FILE>& files) {
  zip_t* za = nullptr;
  int rc = open_new(archive, za);
  if (rc) return rc;
  for (size_t i = 0; !rc && i < files.size(); i++) {
    zip_source_t* src = zip_engine()->zip_source_file(za, files[i].path.c_str(), 0, 0);
    rc = add_source(za, files[i].name, src, nullptr);
  }
  return close_or_discard(za, rc);
}

void pack_part(PART& part) {
  zip_t* za = nullptr;
  part.rc = open_new(part.path, za);
  if (part.rc) return;
  for (size_t i = part.first; i < part.last; i++) {
    const PACK_FILE& f = (*part.files)[i];
    zip_source_t* src = zip_engine()->zip_source_file(za, f.path.c_str(), 0, 0);
    part.rc = add_source(za, f.name, src, nullptr);
    if (part.rc) break;
  }
  part.rc = close_or_discard(za, part.rc);
}

void* pack_parts(void* arg) {
  PART_QUEUE& queue = *static_cast<PART_QUEUE*>(arg);
  for (;;) {
    size_t k = queue.next.fetch_add(1);
    if (k >= queue.parts->size()) return nullptr;
    pack_part((*queue.parts)[k]);
  }
}

// Runs of neighbouring files of about chunk bytes each: the split depends only on the list and
// the sizes. Several parts per thread keep the threads busy to the end.
void split_into_parts(std::vector<PACK_FILE>& files, zip_uint64_t chunk,
                      const std::string& archive, std::vector<PART>& parts) {
  size_t first = 0;
  zip_uint64_t bytes = 0;
  for (size_t i = 0; i < files.size(); i++) {
    files[i].part = parts.size();
    files[i].index = i - first;
    bytes += files[i].size + 1;  // + 1: empty files still cost a little
    if (bytes >= chunk || i + 1 == files.size()) {
      PART part;
      part.path = archive + PART_INFIX + std::to_string(parts.size());
      part.first = first;
      part.last = i + 1;
      part.files = &files;
      part.rc = 0;
      parts.push_back(part);
      first = i + 1;
      bytes = 0;
    }
  }
}

// Workers get no asynchronous signal: the job runner's timer signal and the client's requests
// are handled on the thread that called, as without workers. Faults still reach the handlers.
void block_async_signals(sigset_t& saved) {
  sigset_t all;
  sigfillset(&all);
  const int synchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
  for (int sig : synchronous) sigdelset(&all, sig);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
}

int copy_parts_into(const std::string& archive, const std::vector<PACK_FILE>& files,
                    std::vector<PART>& parts) {
  std::vector<zip_t*> opened(parts.size(), nullptr);
  int rc = 0;
  for (size_t k = 0; !rc && k < parts.size(); k++) {
    int err = 0;
    opened[k] = zip_engine()->zip_open(parts[k].path.c_str(), ZIP_RDONLY, &err);
    if (!opened[k]) rc = NUVIX_ZIP_ENGINE_ERROR(err ? err : ZIP_ER_OPEN);
  }
  zip_t* za = nullptr;
  if (!rc) rc = open_new(archive, za);
  if (!rc) {
    for (size_t i = 0; !rc && i < files.size(); i++) {
      // Compressed data as it is: libzip copies it since the method already matches.
      zip_source_t* src = zip_engine()->zip_source_zip(za, opened[files[i].part], files[i].index,
                                                       ZIP_FL_COMPRESSED, 0, -1);
      rc = add_source(za, files[i].name, src, nullptr);
    }
    rc = close_or_discard(za, rc);
  }
  for (zip_t* part : opened) {
    if (part) zip_engine()->zip_discard(part);
  }
  return rc;
}

int pack_parallel(const std::string& archive, std::vector<PACK_FILE>& files, size_t threads,
                  zip_uint64_t total) {
  std::vector<PART> parts;
  zip_uint64_t chunk = std::max(MIN_PART_BYTES, total / (threads * PARTS_PER_THREAD));
  split_into_parts(files, chunk, archive, parts);
  threads = std::min(threads, parts.size());

  PART_QUEUE queue;
  queue.parts = &parts;
  queue.next = 0;
  std::vector<pthread_t> workers(threads);
  std::vector<bool> started(threads, false);
  sigset_t saved;
  block_async_signals(saved);
  // A thread that cannot be started costs time, not the archive: the others take its parts.
  for (size_t k = 1; k < threads; k++) {
    started[k] = pthread_create(&workers[k], nullptr, pack_parts, &queue) == 0;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  pack_parts(&queue);
  for (size_t k = 1; k < threads; k++) {
    if (started[k]) pthread_join(workers[k], nullptr);
  }
  int rc = 0;
  for (const PART& part : parts) {
    if (!rc) rc = part.rc;
  }
  if (!rc) rc = copy_parts_into(archive, files, parts);
  for (const PART& part : parts) unlink(part.path.c_str());
  return rc;
}

// glibc gives the top of the heap back after every free that leaves more than 128 KiB there,
// which is what freeing one file's compression state does: without a higher threshold each
// small file pays for faulting those pages in again.
struct HEAP_TRIM_DEFERRAL {
  HEAP_TRIM_DEFERRAL() {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
  }
  ~HEAP_TRIM_DEFERRAL() {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    malloc_trim(0);
#endif
  }
};

bool is_alnum_tail(const char* s, size_t n) {
  if (strlen(s) != n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// libzip's temporary file beside path: path, "." and six letters or digits.
bool is_engine_temporary(const char* rest) { return rest[0] == '.' && is_alnum_tail(rest + 1, 6); }

// rest follows the archive's own name: ".XXXXXX", ".nuvix_part_N" or ".nuvix_part_N.XXXXXX".
bool is_create_temporary(const char* rest) {
  if (is_engine_temporary(rest)) return true;
  size_t infix = sizeof PART_INFIX - 1;
  if (strncmp(rest, PART_INFIX, infix) != 0) return false;
  const char* p = rest + infix;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') p++;
  return *p == '\0' || is_engine_temporary(p);
}

}  // namespace

int zip_create_archive(const std::string& archive, const std::vector<std::string>* list,
                       int threads) {
  std::vector<PACK_FILE> files;
  zip_uint64_t total = 0;
  if (list) {
    for (const std::string& path : *list) {
      // Only regular files are stored, each under its own name; reading a pipe could block.
      struct stat sb;
      if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
      PACK_FILE f;
      f.path = path;
      f.size = (zip_uint64_t)sb.st_size;
      f.part = 0;
      f.index = 0;
      files.push_back(f);
      total += f.size;
    }
  }
  if (files.empty()) return NUVIX_ZIP_NOTHING_TO_DO;
  for (PACK_FILE& f : files) f.name = base_name(f.path);  // the vector no longer moves

  size_t count = threads > 1 ? (size_t)threads : 1;
  count = std::min(count, files.size());
  count = std::min(count, (size_t)std::max<zip_uint64_t>(1, total / BYTES_PER_THREAD));
  HEAP_TRIM_DEFERRAL deferral;
  return count > 1 ? pack_parallel(archive, files, count, total) : pack_direct(archive, files);
}

void zip_remove_create_temporaries(const std::string& archive) {
  size_t slash = archive.rfind('/');
  std::string dir = slash == std::string::npos ? "." : archive.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? archive : archive.substr(slash + 1);
  if (base.empty()) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> doomed;
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, base.c_str(), base.size()) != 0) continue;
    if (is_create_temporary(e->d_name + base.size())) doomed.push_back(e->d_name);
  }
  closedir(d);
  std::string prefix = slash == std::string::npos ? "" : dir;
  for (const std::string& name : doomed) unlink((prefix + name).c_str());
}
