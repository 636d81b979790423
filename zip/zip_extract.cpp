// Whole-archive extraction, checked before anything is written.
#include "zip_extract.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "zip_engine.h"
#include "zip_facade.h"

namespace {

enum ENTRY_KIND { ENTRY_FILE, ENTRY_DIR, ENTRY_LINK };

struct ENTRY_PLAN {
  zip_uint64_t index;
  std::vector<std::string> parts;  // path below the destination, "." and empty parts dropped
  ENTRY_KIND kind;
  zip_uint64_t size;        // uncompressed size as recorded in the archive
  mode_t mode;              // permission bits from a Unix archiver; 0 = none recorded
  time_t mtime;             // 0 = none recorded
  std::string link_target;  // ENTRY_LINK only
};

// A link target longer than this is not a path anyone meant.
const size_t MAX_LINK_TARGET = 4096;
const size_t COPY_BUFFER_SIZE = 256 * 1024;

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// False when the name leaves the destination (absolute, or a ".." component).
bool clean_entry_name(const char* name, std::vector<std::string>& parts) {
  if (name[0] == '/') return false;
  parts.clear();
  for (const std::string& part : split_path(name)) {
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return true;
}

// A link may climb only with leading ".." parts, no higher than its own directory's depth,
// and never climb again after descending: a ".." after a component that is itself a link
// would be resolved from wherever that link points.
bool link_stays_inside(const std::string& target, size_t parent_depth) {
  if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) {
    return false;
  }
  size_t ups = 0;
  bool descended = false;
  for (const std::string& part : split_path(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descended) return false;
      ups++;
    } else {
      descended = true;
    }
  }
  return ups <= parent_depth;
}

int archive_error(zip_t* za) {
  int code = zip_engine()->zip_error_code_zip(zip_engine()->zip_get_error(za));
  return code ? code : ZIP_ER_INTERNAL;
}

int read_link_target(zip_t* za, ENTRY_PLAN& e) {
  if (e.size > MAX_LINK_TARGET) return NUVIX_ZIP_UNSAFE_ENTRY;
  zip_file_t* zf = zip_engine()->zip_fopen_index(za, e.index, 0);
  if (!zf) return archive_error(za);
  char buf[MAX_LINK_TARGET + 1];
  zip_int64_t n = zip_engine()->zip_fread(zf, buf, sizeof buf);
  int rc = 0;
  if (n < 0) {
    rc = zip_engine()->zip_error_code_zip(zip_engine()->zip_file_get_error(zf));
    if (!rc) rc = ZIP_ER_READ;
  } else if ((zip_uint64_t)n != e.size) {
    rc = NUVIX_ZIP_SIZE_MISMATCH;
  }
  zip_engine()->zip_fclose(zf);
  if (rc) return rc;
  e.link_target.assign(buf, (size_t)n);
  if (!link_stays_inside(e.link_target, e.parts.size() - 1)) return NUVIX_ZIP_UNSAFE_ENTRY;
  return 0;
}

int plan_entry(zip_t* za, zip_uint64_t i, ENTRY_PLAN& e, bool& skip) {
  skip = false;
  zip_stat_t st;
  zip_engine()->zip_stat_init(&st);
  if (zip_engine()->zip_stat_index(za, i, 0, &st) != 0) return archive_error(za);
  if (!(st.valid & ZIP_STAT_NAME) || !st.name || !(st.valid & ZIP_STAT_SIZE)) {
    return ZIP_ER_INCONS;
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return NUVIX_ZIP_ENCRYPTED_ENTRY;
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) &&
      !zip_engine()->zip_compression_method_supported(st.comp_method, 0)) {
    return ZIP_ER_COMPNOTSUPP;
  }
  e.index = i;
  e.size = st.size;
  e.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
  e.mode = 0;
  mode_t type = 0;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_engine()->zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    mode_t recorded = (mode_t)(attributes >> 16);
    type = recorded & S_IFMT;
    e.mode = recorded & 0777;  // set-id and sticky bits are never taken from an archive
  }
  size_t name_len = strlen(st.name);
  bool dir_name = name_len > 0 && st.name[name_len - 1] == '/';
  if (!clean_entry_name(st.name, e.parts)) return NUVIX_ZIP_UNSAFE_ENTRY;
  if (type == S_IFLNK && !dir_name) {
    e.kind = ENTRY_LINK;
  } else if (dir_name || type == S_IFDIR) {
    e.kind = ENTRY_DIR;
  } else {
    e.kind = ENTRY_FILE;
  }
  if (e.parts.empty()) {
    // "./" names the destination itself; a file cannot.
    if (e.kind == ENTRY_DIR) {
      skip = true;
      return 0;
    }
    return NUVIX_ZIP_UNSAFE_ENTRY;
  }
  if (e.kind == ENTRY_LINK) return read_link_target(za, e);
  return 0;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

int plan_entries(zip_t* za, std::vector<ENTRY_PLAN>& plan, zip_uint64_t& total_size) {
  zip_int64_t n = zip_engine()->zip_get_num_entries(za, 0);
  if (n < 0) return ZIP_ER_INCONS;
  std::unordered_set<std::string> names;
  total_size = 0;
  for (zip_uint64_t i = 0; i < (zip_uint64_t)n; i++) {
    ENTRY_PLAN e;
    bool skip = false;
    int rc = plan_entry(za, i, e, skip);
    if (rc) return rc;
    if (skip) continue;
    if (e.kind != ENTRY_DIR) {
      if (!names.insert(joined(e.parts)).second) return NUVIX_ZIP_DUPLICATE_ENTRY;
      total_size += e.size;
    }
    plan.push_back(std::move(e));
  }
  return 0;
}

// Opens (creating if missing) the subdirectory name of dirfd, refusing to follow a link.
int open_subdir(int dirfd, const char* name, int& fd) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  fd = openat(dirfd, name, flags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(dirfd, name, 0777) != 0 && errno != EEXIST) return NUVIX_ZIP_WRITE_FAILED;
    fd = openat(dirfd, name, flags);
  }
  if (fd >= 0) return 0;
  struct stat sb;
  if (fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode)) {
    return NUVIX_ZIP_UNSAFE_ENTRY;
  }
  return NUVIX_ZIP_WRITE_FAILED;
}

// Walks the first count parts below rootfd; fd is rootfd itself when count is 0.
int open_parent(int rootfd, const std::vector<std::string>& parts, size_t count, int& fd) {
  fd = rootfd;
  for (size_t k = 0; k < count; k++) {
    int next = -1;
    int rc = open_subdir(fd, parts[k].c_str(), next);
    if (fd != rootfd) close(fd);
    if (rc) {
      fd = -1;
      return rc;
    }
    fd = next;
  }
  return 0;
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= (size_t)n;
  }
  return true;
}

int write_failure() {
  return (errno == ENOSPC || errno == EDQUOT) ? NUVIX_ZIP_NO_SPACE : NUVIX_ZIP_WRITE_FAILED;
}

int copy_entry_data(zip_t* za, const ENTRY_PLAN& e, int fd, char* buf) {
  zip_file_t* zf = zip_engine()->zip_fopen_index(za, e.index, 0);
  if (!zf) return archive_error(za);
  zip_uint64_t total = 0;
  int rc = 0;
  for (;;) {
    zip_int64_t n = zip_engine()->zip_fread(zf, buf, COPY_BUFFER_SIZE);
    if (n < 0) {
      rc = zip_engine()->zip_error_code_zip(zip_engine()->zip_file_get_error(zf));
      if (!rc) rc = ZIP_ER_READ;
      break;
    }
    if (n == 0) break;
    total += (zip_uint64_t)n;
    if (total > e.size) {
      rc = NUVIX_ZIP_SIZE_MISMATCH;
      break;
    }
    if (!write_all(fd, buf, (size_t)n)) {
      rc = write_failure();
      break;
    }
  }
  int close_rc = zip_engine()->zip_fclose(zf);
  if (!rc && close_rc) rc = close_rc;
  if (!rc && total != e.size) rc = NUVIX_ZIP_SIZE_MISMATCH;
  return rc;
}

void temp_name(const ENTRY_PLAN& e, char* out, size_t size) {
  snprintf(out, size, ".nuvix_unzip_%d_%llu", (int)getpid(), (unsigned long long)e.index);
}

// The data goes to a fresh temporary file that then replaces the name, so an existing link or
// hard link at that name is replaced rather than written through, and a failure leaves no
// half-written file behind.
int write_file_entry(zip_t* za, const ENTRY_PLAN& e, int dirfd, char* buf) {
  char tmp[64];
  temp_name(e, tmp, sizeof tmp);
  unlinkat(dirfd, tmp, 0);  // a leftover of an interrupted run with the same process id
  int fd = openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return write_failure();
  int rc = copy_entry_data(za, e, fd, buf);
  if (!rc && e.mode && fchmod(fd, e.mode) != 0) rc = NUVIX_ZIP_WRITE_FAILED;
  if (!rc && e.mtime) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = e.mtime;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    futimens(fd, times);  // a missing time stamp is not worth failing the job for
  }
  if (close(fd) != 0 && !rc) rc = write_failure();
  if (!rc && renameat(dirfd, tmp, dirfd, e.parts.back().c_str()) != 0) {
    rc = NUVIX_ZIP_WRITE_FAILED;
  }
  if (rc) unlinkat(dirfd, tmp, 0);
  return rc;
}

int write_link_entry(const ENTRY_PLAN& e, int dirfd) {
  char tmp[64];
  temp_name(e, tmp, sizeof tmp);
  unlinkat(dirfd, tmp, 0);
  if (symlinkat(e.link_target.c_str(), dirfd, tmp) != 0) return write_failure();
  if (renameat(dirfd, tmp, dirfd, e.parts.back().c_str()) != 0) {
    unlinkat(dirfd, tmp, 0);
    return NUVIX_ZIP_WRITE_FAILED;
  }
  return 0;
}

int write_entry(zip_t* za, const ENTRY_PLAN& e, int rootfd, char* buf) {
  size_t depth = e.kind == ENTRY_DIR ? e.parts.size() : e.parts.size() - 1;
  int dirfd = -1;
  int rc = open_parent(rootfd, e.parts, depth, dirfd);
  if (rc) return rc;
  if (e.kind == ENTRY_FILE) {
    rc = write_file_entry(za, e, dirfd, buf);
  } else if (e.kind == ENTRY_LINK) {
    rc = write_link_entry(e, dirfd);
  }
  if (dirfd != rootfd) close(dirfd);
  return rc;
}

// The destination is the caller's (the slot directory or a directory it names), so its own
// path is created plainly, like a mkdir -p.
int make_destination(const char* destination) {
  std::string path;
  for (const std::string& part : split_path(destination)) {
    path += part;
    if (!part.empty() && part != "." && part != "..") {
      if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return NUVIX_ZIP_WRITE_FAILED;
    }
    path += '/';
  }
  return 0;
}

int check_free_space(int rootfd, zip_uint64_t needed) {
  struct statvfs vfs;
  if (fstatvfs(rootfd, &vfs) != 0) return 0;  // unknown: the writes will tell
  unsigned long long available = (unsigned long long)vfs.f_bavail * vfs.f_frsize;
  return needed > available ? NUVIX_ZIP_NO_SPACE : 0;
}

}  // namespace

int zip_extract_all(const char* archive, const char* destination) {
  if (!zip_engine()) return NUVIX_ZIP_ENGINE_MISSING;
  int err = 0;
  zip_t* za = zip_engine()->zip_open(archive, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) return err ? err : ZIP_ER_OPEN;
  std::vector<ENTRY_PLAN> plan;
  zip_uint64_t total_size = 0;
  int rc = plan_entries(za, plan, total_size);
  int rootfd = -1;
  if (!rc) rc = make_destination(destination);
  if (!rc) {
    rootfd = open(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) rc = NUVIX_ZIP_WRITE_FAILED;
  }
  if (!rc) rc = check_free_space(rootfd, total_size);
  if (!rc) {
    // Not zero-filled: only what libzip has just read into it is ever written out.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[COPY_BUFFER_SIZE]);
    if (!buf) rc = ZIP_ER_MEMORY;
    for (size_t i = 0; !rc && i < plan.size(); i++) {
      rc = write_entry(za, plan[i], rootfd, buf.get());
    }
  }
  if (rootfd >= 0) close(rootfd);
  zip_engine()->zip_discard(za);
  return rc;
}
