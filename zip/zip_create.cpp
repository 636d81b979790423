// Archive creation: the listed files deflated into one archive, on the calling thread or, for
// larger lists, in parts on threads that are then joined in list order.
#include "zip_create.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>

#include <zip.h>  // the ZIP_ER_* codes, which the facade's results carry

#include "confined_open.h"
#include "zip_engine.h"
#include "zip_facade.h"
#include "zip_writer.h"

namespace {

// Below this much data per thread, starting a thread and copying its part costs more than
// the parallel deflate saves.
const uint64_t BYTES_PER_THREAD = 1024 * 1024;

const uint64_t MIN_PART_BYTES = 256 * 1024;
const uint64_t PARTS_PER_THREAD = 8;

const char PART_INFIX[] = ".nuvix_part_";

// Where the listed names are opened: below a directory without leaving it, or as given.
struct LISTED_ROOT {
  int dirfd;      // AT_FDCWD when the names are opened as given
  bool confined;  // open_beneath(dirfd, ...)
};

// A listed file as it was looked at: one put in its place since is not read.
struct LOOKED_AT {
  uint64_t size;
  time_t mtime;
  mode_t mode;
  dev_t dev;
  ino_t ino;  // 0: it could not be looked at, and is read if it can be, as a regular file
};

int open_listed(const LISTED_ROOT& root, const char* path, int flags) {
  flags |= O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
  return root.confined ? open_beneath(root.dirfd, path, flags) : openat(root.dirfd, path, flags);
}

// What the name is, looked at without reading it: a regular file (0, with its record in
// f), or the reason it is left out.
int look_at(const LISTED_ROOT& root, const std::string& path, LOOKED_AT& f, mode_t& type) {
  type = 0;
  // O_PATH: a device or a FIFO is looked at, never opened.
  int fd = open_listed(root, path.c_str(), O_PATH);
  if (fd < 0) {
    int err = errno;
    struct stat sb;
    bool link = fstatat(root.dirfd, path.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode);
    if (link) type = S_IFLNK;
    if (err == EXDEV) return ZIP_SKIP_LINK_OUTSIDE;
    if (link && (err == ENOENT || err == ELOOP || err == ENOTDIR)) return ZIP_SKIP_LINK_TO_NOTHING;
    if (err == ENOENT) return ZIP_SKIP_MISSING;
    // Anything else (no search permission...) is the read's to meet and report.
    f = LOOKED_AT{0, 0, 0644, 0, 0};
    return 0;
  }
  struct stat sb;
  int rc = fstat(fd, &sb) == 0 ? 0 : ZIP_SKIP_MISSING;
  close(fd);
  if (rc) return rc;
  if (!S_ISREG(sb.st_mode)) {
    type = sb.st_mode & S_IFMT;
    return ZIP_SKIP_NOT_REGULAR;
  }
  f = LOOKED_AT{(uint64_t)sb.st_size, sb.st_mtime, sb.st_mode, sb.st_dev, sb.st_ino};
  return 0;
}

// The listed file's data, opened only if it is still the regular file that was looked at.
// Non-blocking: whatever took the name since must not hang the job runner.
int open_looked_at(const LISTED_ROOT& root, const std::string& path, const LOOKED_AT& f, int& fd) {
  fd = open_listed(root, path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_OPEN);
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) ||
      (f.ino != 0 && (sb.st_dev != f.dev || sb.st_ino != f.ino))) {
    close(fd);
    fd = -1;
    return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_CHANGED);
  }
  return 0;
}

const char* base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// A run of neighbouring names of the list and the entries made of them, in a part file of its
// own, or (one part for the whole list) in the archive's temporary file.
struct PART {
  size_t first;  // names [first, last) of the list
  size_t last;
  std::string path;  // of the file the entries go to; empty: the archive's temporary
  int fd;            // -1 until the first entry
  ZIP_WRITER writer;
  std::vector<ZIP_SKIPPED> skipped;
  int rc;
};

struct PACK_JOB {
  const std::vector<std::string>* list;
  const LISTED_ROOT* root;
  const std::string* archive;
  bool keep_skipped;
  std::vector<PART>* parts;
  std::atomic<size_t> next;  // the parts are handed out one at a time to whichever thread is
                             // free: files of one kind of data cannot pile up on one thread
};

// A file that no other run can have open: O_EXCL, so that nothing planted under the name (a
// link above all) is written through.
int create_exclusive(const std::string& path, mode_t mode, int& fd) {
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  return fd >= 0 ? 0 : errno;
}

// archive, "." and six letters or digits, beside it, as libzip names its temporary; the mode
// is the one a new archive gets under the umask.
int create_temporary(const std::string& archive, std::string& path, int& fd) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = ((uint64_t)ts.tv_nsec << 20) ^ (uint64_t)ts.tv_sec ^ ((uint64_t)getpid() << 40);
  for (int attempt = 0; attempt < 100; attempt++) {
    path = archive + ".";
    for (int i = 0; i < 6; i++) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      path += letters[(x >> 33) % (sizeof letters - 1)];
    }
    int err = create_exclusive(path, 0666, fd);
    if (!err) return 0;
    if (err != EEXIST) break;
  }
  return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_TMPOPEN);
}

// A part's file; one left by a killed run is replaced, never written through.
int create_part_file(const std::string& path, int& fd) {
  int err = create_exclusive(path, 0600, fd);
  if (err == EEXIST && unlink(path.c_str()) == 0) err = create_exclusive(path, 0600, fd);
  return err ? NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_TMPOPEN) : 0;
}

int pack_one(PART& part, ZIP_DEFLATER& d, const PACK_JOB& job, const std::string& path) {
  LOOKED_AT f;
  mode_t type = 0;
  int why = look_at(*job.root, path, f, type);
  if (why) {
    if (job.keep_skipped) part.skipped.push_back({path, (ZIP_SKIP_REASON)why, type});
    return 0;
  }
  int rc = 0;
  if (part.fd < 0) {
    rc = part.path.empty() ? create_temporary(*job.archive, part.path, part.fd)
                           : create_part_file(part.path, part.fd);
    if (rc) return rc;
    if ((rc = zip_writer_start(part.writer, part.fd)) != 0) return rc;
  }
  if (!d.ready && (rc = zip_deflater_start(d)) != 0) return rc;
  int fd = -1;
  rc = open_looked_at(*job.root, path, f, fd);
  if (rc) return rc;
  const char* name = base_name(path);
  ZIP_ENTRY_INFO info = {name, strlen(name), f.mtime, f.mode, f.size};
  rc = zip_writer_add(part.writer, d, info, fd);
  close(fd);  // read only: nothing a close could report
  return rc;
}

void pack_part(PART& part, ZIP_DEFLATER& d, const PACK_JOB& job) {
  part.rc = 0;
  for (size_t i = part.first; !part.rc && i < part.last; i++) {
    part.rc = pack_one(part, d, job, (*job.list)[i]);
  }
  if (part.fd >= 0) {
    int rc = zip_writer_flush(part.writer);
    if (!part.rc) part.rc = rc;
  }
}

void* pack_parts(void* arg) {
  PACK_JOB& job = *static_cast<PACK_JOB*>(arg);
  ZIP_DEFLATER d;
  for (;;) {
    size_t k = job.next.fetch_add(1);
    if (k >= job.parts->size()) break;
    pack_part((*job.parts)[k], d, job);
  }
  zip_deflater_release(d);
  return nullptr;
}

// Runs of neighbouring names of about chunk bytes each. Several parts per thread keep the
// threads busy to the end.
void split_into_parts(const std::vector<uint64_t>& sizes, uint64_t chunk,
                      const std::string& archive, std::vector<PART>& parts) {
  size_t first = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < sizes.size(); i++) {
    bytes += sizes[i] + 1;  // + 1: empty files still cost a little
    if (bytes >= chunk || i + 1 == sizes.size()) {
      PART part;
      part.first = first;
      part.last = i + 1;
      part.path = archive + PART_INFIX + std::to_string(parts.size());
      part.fd = -1;
      part.rc = 0;
      parts.push_back(std::move(part));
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

void run_threads(PACK_JOB& job, size_t threads) {
  std::vector<pthread_t> workers(threads);
  std::vector<bool> started(threads, false);
  sigset_t saved;
  block_async_signals(saved);
  // A thread that cannot be started costs time, not the archive: the others take its parts.
  for (size_t k = 1; k < threads; k++) {
    started[k] = pthread_create(&workers[k], nullptr, pack_parts, &job) == 0;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  pack_parts(&job);
  for (size_t k = 1; k < threads; k++) {
    if (started[k]) pthread_join(workers[k], nullptr);
  }
}

// Appends all of from to `to` at `at`: in the kernel where it can, through a buffer otherwise.
int append_file(int to, uint64_t& at, int from, uint64_t n) {
  off_t in_at = 0;
  off_t out_at = (off_t)at;
  while (n > 0) {
    ssize_t k = copy_file_range(from, &in_at, to, &out_at, (size_t)std::min<uint64_t>(n, 1 << 30), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    n -= (uint64_t)k;
  }
  std::vector<unsigned char> buf(n > 0 ? 256 * 1024 : 0);
  while (n > 0) {
    ssize_t k = pread(from, buf.data(), (size_t)std::min<uint64_t>(n, buf.size()), in_at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_READ);
    for (ssize_t done = 0; done < k;) {
      ssize_t w = pwrite(to, buf.data() + done, (size_t)(k - done), out_at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_WRITE);
      done += w;
      out_at += w;
    }
    in_at += k;
    n -= (uint64_t)k;
  }
  at = (uint64_t)out_at;
  return 0;
}

// The parts' results in list order: the first failure, the names left out, and whether there
// is anything to store at all.
int gather(std::vector<PART>& parts, const ZIP_CREATE_OPTIONS& options) {
  int rc = 0;
  uint64_t entries = 0;
  for (PART& part : parts) {
    if (!rc) rc = part.rc;
    entries += part.writer.central.entries;
    if (options.skipped) {
      for (ZIP_SKIPPED& s : part.skipped) options.skipped->push_back(std::move(s));
    }
  }
  if (!rc && entries == 0) rc = NUVIX_ZIP_NOTHING_TO_DO;
  return rc;
}

// Joins the parts (one part: the archive's temporary itself) into the archive: entries, one
// central directory, end records, and the rename that makes it appear whole.
int finish_archive(const std::string& archive, std::vector<PART>& parts) {
  std::vector<const ZIP_WRITER*> writers;
  for (const PART& part : parts) writers.push_back(&part.writer);
  // libzip refused a second entry of a name when it was added; here it is found at the end,
  // and the archive, as then, never appears.
  if (zip_writers_share_a_name(writers.data(), writers.size())) {
    return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_EXISTS);
  }
  bool single = parts.size() == 1;
  std::string temporary = single ? parts[0].path : std::string();
  int fd = single ? parts[0].fd : -1;
  int rc = single ? 0 : create_temporary(archive, temporary, fd);
  std::vector<uint64_t> bases(parts.size(), 0);
  uint64_t at = single ? zip_writer_size(parts[0].writer) : 0;
  for (size_t k = 0; !rc && !single && k < parts.size(); k++) {
    bases[k] = at;
    if (parts[k].fd >= 0) rc = append_file(fd, at, parts[k].fd, zip_writer_size(parts[k].writer));
  }
  if (!rc) rc = zip_writer_finish(fd, at, writers.data(), bases.data(), writers.size());
  if (fd >= 0) {
    if (close(fd) != 0 && !rc) rc = NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_CLOSE);
    if (single) parts[0].fd = -1;
  }
  if (!rc && rename(temporary.c_str(), archive.c_str()) != 0) rc = NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_RENAME);
  if (rc && !temporary.empty()) unlink(temporary.c_str());
  return rc;
}

void remove_parts(std::vector<PART>& parts) {
  for (PART& part : parts) {
    if (part.fd < 0) continue;  // made no file, or the archive's, now closed
    close(part.fd);
    unlink(part.path.c_str());
  }
}

int pack(const std::string& archive, const std::vector<std::string>& list,
         const LISTED_ROOT& root, std::vector<PART>& parts, size_t threads,
         const ZIP_CREATE_OPTIONS& options) {
  PACK_JOB job;
  job.list = &list;
  job.root = &root;
  job.archive = &archive;
  job.keep_skipped = options.skipped != nullptr;
  job.parts = &parts;
  job.next = 0;
  run_threads(job, std::min(threads, parts.size()));
  int rc = gather(parts, options);
  if (!rc) rc = finish_archive(archive, parts);
  remove_parts(parts);
  return rc;
}

// Sizes of the listed names, looked at without following a last link, only to share the
// work out: the packing itself looks at every name again.
uint64_t listed_sizes(const LISTED_ROOT& root, const std::vector<std::string>& list,
                      std::vector<uint64_t>& sizes, size_t& regular) {
  uint64_t total = 0;
  regular = 0;
  sizes.resize(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    struct stat sb;
    bool file = fstatat(root.dirfd, list[i].c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(sb.st_mode);
    sizes[i] = file ? (uint64_t)sb.st_size : 0;
    regular += file ? 1 : 0;
    total += sizes[i];
  }
  return total;
}

// glibc gives the top of the heap back after every free that leaves more than 128 KiB there;
// a higher threshold for the duration of a pack keeps small files from faulting the same
// pages in again and again.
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
                       const ZIP_CREATE_OPTIONS& options) {
  static const std::vector<std::string> none;
  if (!list) list = &none;
  LISTED_ROOT root = {AT_FDCWD, false};
  if (options.beneath) {
    root.dirfd = open(options.beneath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root.dirfd < 0) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_OPEN);
    root.confined = true;
  }
  std::vector<PART> parts;
  size_t threads = options.threads > 1 ? (size_t)options.threads : 1;
  if (threads > 1) {
    std::vector<uint64_t> sizes;
    size_t regular = 0;
    uint64_t total = listed_sizes(root, *list, sizes, regular);
    threads = std::min(threads, regular);
    threads = std::min(threads, (size_t)std::max<uint64_t>(1, total / BYTES_PER_THREAD));
    if (threads > 1) {
      split_into_parts(sizes, std::max(MIN_PART_BYTES, total / (threads * PARTS_PER_THREAD)),
                       archive, parts);
    }
    if (parts.size() == 1) parts.clear();  // packed as a whole: no part file to copy
  }
  if (parts.empty()) {
    PART whole;
    whole.first = 0;
    whole.last = list->size();
    whole.fd = -1;
    whole.rc = 0;
    parts.push_back(std::move(whole));
    threads = 1;
  }
  int rc;
  {
    HEAP_TRIM_DEFERRAL deferral;
    rc = pack(archive, *list, root, parts, threads, options);
  }
  if (root.confined) close(root.dirfd);
  return rc;
}

bool zip_is_create_temporary(const char* name, const std::string& archive_base) {
  if (archive_base.empty() || strncmp(name, archive_base.c_str(), archive_base.size()) != 0) {
    return false;
  }
  return is_create_temporary(name + archive_base.size());
}
