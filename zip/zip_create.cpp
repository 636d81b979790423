// Archive creation: direct for small lists, parallel parts copied into place for larger ones.
#include "zip_create.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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
#include <new>

#include "confined_open.h"
#include "zip_engine.h"
#include "zip_facade.h"

namespace {

// Below this much data per thread, starting a thread and copying its part costs more than
// the parallel deflate saves.
const zip_uint64_t BYTES_PER_THREAD = 1024 * 1024;

const zip_uint64_t MIN_PART_BYTES = 256 * 1024;
const zip_uint64_t PARTS_PER_THREAD = 8;

const char PART_INFIX[] = ".nuvix_part_";

// Where the listed names are opened: below a directory without leaving it, or as given.
struct LISTED_ROOT {
  int dirfd;      // AT_FDCWD when the names are opened as given
  bool confined;  // open_beneath(dirfd, ...)
};

struct PACK_FILE {
  std::string path;
  const char* name;   // base name, inside path
  zip_uint64_t size;
  time_t mtime;
  mode_t mode;
  dev_t dev;          // the file as listed: one put in its place since is not read
  ino_t ino;
  size_t part;        // which part archive holds it (parallel packing)
  zip_uint64_t index; // its entry index there
};

int open_listed(const LISTED_ROOT& root, const char* path, int flags) {
  flags |= O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
  return root.confined ? open_beneath(root.dirfd, path, flags) : openat(root.dirfd, path, flags);
}

// A listed file's data, opened when libzip reads it (one at a time while it closes the
// archive, so a hundred thousand files never hold a hundred thousand descriptors) and only
// if it is still the regular file that was listed.
struct FILE_SOURCE {
  const LISTED_ROOT* root;
  const PACK_FILE* file;
  int fd;
  int zip_err;
  int sys_err;
};

zip_int64_t source_fail(FILE_SOURCE& s, int zip_err, int sys_err) {
  s.zip_err = zip_err;
  s.sys_err = sys_err;
  return -1;
}

zip_int64_t source_open(FILE_SOURCE& s) {
  // Non-blocking: whatever took the name since the listing must not hang the job runner.
  s.fd = open_listed(*s.root, s.file->path.c_str(), O_RDONLY | O_NONBLOCK);
  if (s.fd < 0) return source_fail(s, ZIP_ER_OPEN, errno);
  struct stat sb;
  // ino 0: the file could not be looked at; it is read if it can be, as a regular file.
  if (fstat(s.fd, &sb) != 0 || !S_ISREG(sb.st_mode) ||
      (s.file->ino != 0 && (sb.st_dev != s.file->dev || sb.st_ino != s.file->ino))) {
    close(s.fd);
    s.fd = -1;
    return source_fail(s, ZIP_ER_CHANGED, 0);
  }
  return 0;
}

zip_int64_t source_read(FILE_SOURCE& s, void* data, zip_uint64_t len) {
  for (;;) {
    ssize_t n = read(s.fd, data, (size_t)std::min<zip_uint64_t>(len, SSIZE_MAX));
    if (n >= 0) return n;
    if (errno != EINTR) return source_fail(s, ZIP_ER_READ, errno);
  }
}

zip_int64_t source_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  FILE_SOURCE& s = *static_cast<FILE_SOURCE*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      return source_open(s);
    case ZIP_SOURCE_READ:
      return source_read(s, data, len);
    case ZIP_SOURCE_CLOSE:
      if (s.fd >= 0) close(s.fd);  // read only: nothing a close could report
      s.fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return source_fail(s, ZIP_ER_INVAL, 0);
      zip_stat_t* st = static_cast<zip_stat_t*>(data);
      zip_engine()->zip_stat_init(st);
      st->size = s.file->size;
      st->mtime = s.file->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      if (len < sizeof(zip_file_attributes_t)) return source_fail(s, ZIP_ER_INVAL, 0);
      zip_file_attributes_t* a = static_cast<zip_file_attributes_t*>(data);
      // The permission bits, so that an unpacked program is still executable.
      a->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
      a->host_system = ZIP_OPSYS_UNIX;
      a->external_file_attributes = ((zip_uint32_t)(S_IFREG | (s.file->mode & 07777)) << 16) |
                                    ((s.file->mode & S_IWUSR) ? 0 : 1);
      return sizeof(zip_file_attributes_t);
    }
    case ZIP_SOURCE_ERROR: {
      if (len < 2 * sizeof(int)) return -1;
      int* codes = static_cast<int*>(data);
      codes[0] = s.zip_err;
      codes[1] = s.sys_err;
      return 2 * sizeof(int);
    }
    case ZIP_SOURCE_FREE:
      if (s.fd >= 0) close(s.fd);
      delete &s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_OPEN) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_READ) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_CLOSE) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_STAT) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_GET_FILE_ATTRIBUTES) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ERROR) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_FREE) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_SUPPORTS);
    default:
      return source_fail(s, ZIP_ER_OPNOTSUPP, 0);
  }
}

zip_source_t* file_source(const LISTED_ROOT& root, const PACK_FILE& f) {
  FILE_SOURCE* s = new (std::nothrow) FILE_SOURCE{&root, &f, -1, 0, 0};
  if (!s) return nullptr;
  zip_error_t error;
  zip_engine()->zip_error_init(&error);
  zip_source_t* src = zip_engine()->zip_source_function_create(source_callback, s, &error);
  zip_engine()->zip_error_fini(&error);
  if (!src) delete s;
  return src;
}

struct PART {
  std::string path;
  size_t first;  // files [first, last) of the list, in list order
  size_t last;
  const std::vector<PACK_FILE>* files;
  const LISTED_ROOT* root;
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
  if (!src) {
    int rc = engine_error(za);
    return rc == NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_INTERNAL) ? NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_MEMORY) : rc;
  }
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

int pack_direct(const std::string& archive, const std::vector<PACK_FILE>& files,
                const LISTED_ROOT& root) {
  zip_t* za = nullptr;
  int rc = open_new(archive, za);
  if (rc) return rc;
  for (size_t i = 0; !rc && i < files.size(); i++) {
    rc = add_source(za, files[i].name, file_source(root, files[i]), nullptr);
  }
  return close_or_discard(za, rc);
}

void pack_part(PART& part) {
  zip_t* za = nullptr;
  part.rc = open_new(part.path, za);
  if (part.rc) return;
  for (size_t i = part.first; i < part.last; i++) {
    const PACK_FILE& f = (*part.files)[i];
    part.rc = add_source(za, f.name, file_source(*part.root, f), nullptr);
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
                      const std::string& archive, const LISTED_ROOT& root,
                      std::vector<PART>& parts) {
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
      part.root = &root;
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

int pack_parallel(const std::string& archive, std::vector<PACK_FILE>& files,
                  const LISTED_ROOT& root, size_t threads, zip_uint64_t total) {
  std::vector<PART> parts;
  zip_uint64_t chunk = std::max(MIN_PART_BYTES, total / (threads * PARTS_PER_THREAD));
  split_into_parts(files, chunk, archive, root, parts);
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

// What the name is, looked at without reading it: a regular file (0, with its record in
// f), or the reason it is left out.
int look_at(const LISTED_ROOT& root, const std::string& path, PACK_FILE& f, mode_t& type) {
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
    f.path = path;
    f.size = 0;
    f.mtime = 0;
    f.mode = 0644;
    f.dev = 0;
    f.ino = 0;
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
  f.path = path;
  f.size = (zip_uint64_t)sb.st_size;
  f.mtime = sb.st_mtime;
  f.mode = sb.st_mode;
  f.dev = sb.st_dev;
  f.ino = sb.st_ino;
  return 0;
}

}  // namespace

int zip_create_archive(const std::string& archive, const std::vector<std::string>* list,
                       const ZIP_CREATE_OPTIONS& options) {
  LISTED_ROOT root = {AT_FDCWD, false};
  if (options.beneath) {
    root.dirfd = open(options.beneath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root.dirfd < 0) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_OPEN);
    root.confined = true;
  }
  std::vector<PACK_FILE> files;
  zip_uint64_t total = 0;
  if (list) {
    for (const std::string& path : *list) {
      // Only regular files are stored, each under its own name; reading a pipe could block.
      PACK_FILE f;
      mode_t type = 0;
      int why = look_at(root, path, f, type);
      if (why) {
        if (options.skipped) options.skipped->push_back({path, (ZIP_SKIP_REASON)why, type});
        continue;
      }
      f.part = 0;
      f.index = 0;
      files.push_back(f);
      total += f.size;
    }
  }
  int rc = NUVIX_ZIP_NOTHING_TO_DO;
  if (!files.empty()) {
    for (PACK_FILE& f : files) f.name = base_name(f.path);  // the vector no longer moves
    size_t count = options.threads > 1 ? (size_t)options.threads : 1;
    count = std::min(count, files.size());
    count = std::min(count, (size_t)std::max<zip_uint64_t>(1, total / BYTES_PER_THREAD));
    HEAP_TRIM_DEFERRAL deferral;
    rc = count > 1 ? pack_parallel(archive, files, root, count, total)
                   : pack_direct(archive, files, root);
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
