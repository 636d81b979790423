// Whole-archive extraction, checked before anything is written.
#include "zip_extract.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "zip_engine.h"
#include "zip_facade.h"
#include "zip_place.h"

namespace {

enum ENTRY_KIND { ENTRY_FILE, ENTRY_DIR, ENTRY_LINK };

enum WHERE {
  NOT_WRITTEN,
  AT_NAME,  // at the entry's own name: a new name, or below a staged directory
  IN_SIDE,  // replacing a file, under a temporary name in the side directory
  AT_TEMP,  // under a temporary name in the entry's own directory
};

struct ENTRY_PLAN {
  zip_uint64_t index;
  std::vector<std::string> parts;  // path below the destination, "." and empty parts dropped
  ENTRY_KIND kind;
  zip_uint64_t size;        // uncompressed size as recorded in the archive
  zip_uint32_t crc;         // checksum as recorded in the archive
  bool inflate_here;        // deflated, with a recorded checksum
  mode_t mode;              // permission bits from a Unix archiver; 0 = none recorded
  time_t mtime;             // 0 = none recorded
  std::string link_target;  // ENTRY_LINK only
  bool staged = false;      // below a new top-level directory written under a temporary name
  WHERE where = NOT_WRITTEN;  // ENTRY_FILE, ENTRY_LINK: where it is while the archive is written
  bool swapped = false;     // placed, the file it replaced waiting at the temporary name
};

// A top-level directory of the archive that the destination lacks, written under a temporary
// name and renamed into place whole.
struct STAGE {
  std::string name;   // as the archive names it
  std::string stage;  // the temporary name, parts[0] of its entries while written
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

int engine_code(int code, int fallback) { return NUVIX_ZIP_ENGINE_ERROR(code ? code : fallback); }

int archive_error(zip_t* za) {
  return engine_code(zip_engine()->zip_error_code_zip(zip_engine()->zip_get_error(za)),
                     ZIP_ER_INTERNAL);
}

int file_error(zip_file_t* zf) {
  return engine_code(zip_engine()->zip_error_code_zip(zip_engine()->zip_file_get_error(zf)),
                     ZIP_ER_READ);
}

int read_link_target(zip_t* za, ENTRY_PLAN& e) {
  if (e.size > MAX_LINK_TARGET) return NUVIX_ZIP_UNSAFE_ENTRY;
  zip_file_t* zf = zip_engine()->zip_fopen_index(za, e.index, 0);
  if (!zf) return archive_error(za);
  char buf[MAX_LINK_TARGET + 1];
  zip_int64_t n = zip_engine()->zip_fread(zf, buf, sizeof buf);
  int rc = 0;
  if (n < 0) {
    rc = file_error(zf);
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
    return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_INCONS);
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return NUVIX_ZIP_ENCRYPTED_ENTRY;
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) &&
      !zip_engine()->zip_compression_method_supported(st.comp_method, 0)) {
    return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_COMPNOTSUPP);
  }
  e.index = i;
  e.size = st.size;
  e.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  e.inflate_here = (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_COMP_METHOD) &&
                   st.comp_method == ZIP_CM_DEFLATE;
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

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string s;
  for (size_t k = 0; k < count; k++) {
    if (k) s += '/';
    s += parts[k];
  }
  return s;
}

// Files and links are only renamed into place once every entry is written, so a directory
// path running through one of them would be made as a plain directory first. Such an archive
// fails here instead: through a link as unsafe, through a file as unwritable.
int check_paths_through_entries(const std::vector<ENTRY_PLAN>& plan,
                                const std::unordered_map<std::string, ENTRY_KIND>& leaves,
                                zip_int64_t& failed) {
  for (const ENTRY_PLAN& e : plan) {
    failed = (zip_int64_t)e.index;
    size_t dirs = e.kind == ENTRY_DIR ? e.parts.size() : e.parts.size() - 1;
    std::string path;
    for (size_t k = 0; k < dirs; k++) {
      if (k) path += '/';
      path += e.parts[k];
      auto it = leaves.find(path);
      if (it != leaves.end()) {
        return it->second == ENTRY_LINK ? NUVIX_ZIP_UNSAFE_ENTRY : NUVIX_ZIP_WRITE_FAILED;
      }
    }
  }
  failed = -1;
  return 0;
}

// failed: the index of the entry that fails the archive, when one does.
int plan_entries(zip_t* za, std::vector<ENTRY_PLAN>& plan, zip_uint64_t& total_size,
                 zip_int64_t& failed) {
  zip_int64_t n = zip_engine()->zip_get_num_entries(za, 0);
  if (n < 0) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_INCONS);
  std::unordered_map<std::string, ENTRY_KIND> leaves;
  total_size = 0;
  for (zip_uint64_t i = 0; i < (zip_uint64_t)n; i++) {
    ENTRY_PLAN e;
    bool skip = false;
    failed = (zip_int64_t)i;
    int rc = plan_entry(za, i, e, skip);
    if (rc) return rc;
    if (skip) continue;
    if (e.kind != ENTRY_DIR) {
      if (!leaves.emplace(joined(e.parts, e.parts.size()), e.kind).second) {
        return NUVIX_ZIP_DUPLICATE_ENTRY;
      }
      // Recorded sizes are what is written at most (more data fails the entry), so their sum
      // bounds the extraction; it cannot wrap, each being below 2^64 and counted once.
      total_size = e.size > ~total_size ? ~(zip_uint64_t)0 : total_size + e.size;
    }
    plan.push_back(std::move(e));
  }
  failed = -1;
  return check_paths_through_entries(plan, leaves, failed);
}

// Opens the subdirectory name of dirfd, refusing to follow a link; creates it when missing
// and allowed to, and says so in created.
int open_subdir(int dirfd, const char* name, bool create, int& fd, bool& created) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  created = false;
  fd = openat(dirfd, name, flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(dirfd, name, 0777) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return NUVIX_ZIP_WRITE_FAILED;
    }
    fd = openat(dirfd, name, flags);
  }
  if (fd >= 0) return 0;
  struct stat sb;
  if (fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode)) {
    return NUVIX_ZIP_UNSAFE_ENTRY;
  }
  return NUVIX_ZIP_WRITE_FAILED;
}

// The directory that the entries are being written into. Archives list a directory's entries
// together, so keeping the last one open saves walking the path again for each entry.
struct DIR_CURSOR {
  int rootfd;
  int fd;            // rootfd or a directory below it
  std::string path;  // fd's path below rootfd; "" for rootfd
  std::vector<std::string> created;  // directories made by this extraction, parents first
  int same_dev = -1;  // fd is on the destination's file system: 1, 0, or -1 not known yet
};

void cursor_reset(DIR_CURSOR& c) {
  if (c.fd != c.rootfd) close(c.fd);
  c.fd = c.rootfd;
  c.path.clear();
  c.same_dev = -1;
}

// Points the cursor at the first count parts below the root (created when create is set).
int cursor_enter(DIR_CURSOR& c, const std::vector<std::string>& parts, size_t count, bool create) {
  std::string path = joined(parts, count);
  if (path == c.path) return 0;
  cursor_reset(c);
  int fd = c.rootfd;
  for (size_t k = 0; k < count; k++) {
    int next = -1;
    bool created = false;
    int rc = open_subdir(fd, parts[k].c_str(), create, next, created);
    if (fd != c.rootfd) close(fd);
    if (rc) return rc;
    if (created) c.created.push_back(joined(parts, k + 1));
    fd = next;
  }
  c.fd = fd;
  c.path.swap(path);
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

// Reads entry data. Deflated entries are read raw through libzip and inflated here with one
// decompression state kept across entries: libzip sets one up per entry, with its 32 KB
// window, which cost more than inflating a small entry. The size and the checksum are then
// checked here as libzip checks them: data past the end of the stream is ignored, and a
// stream cut short passes only when the data it gave has the recorded size and checksum.
// Stored entries and other methods are read, and checked, by libzip.
struct ENTRY_READER {
  const ZLIB_ENGINE* z;  // null: libzip decompresses and checks every entry
  z_stream zs;
  bool zs_ready;
  char* in;   // COPY_BUFFER_SIZE bytes of data as libzip reads it
  char* out;  // COPY_BUFFER_SIZE bytes of inflated data
};

void reader_begin(ENTRY_READER& r, char* in, char* out) {
  r.z = zlib_engine();
  memset(&r.zs, 0, sizeof r.zs);
  r.zs_ready = false;
  r.in = in;
  r.out = out;
}

void reader_end(ENTRY_READER& r) {
  if (r.zs_ready) r.z->inflateEnd(&r.zs);
  r.zs_ready = false;
}

// Counts, checksums and writes one piece of an entry's data.
struct DATA_SINK {
  const ENTRY_PLAN& e;
  const ZLIB_ENGINE* z;  // null: libzip checks the checksum
  int fd;
  zip_uint64_t total;
  uLong crc;
};

int sink_put(DATA_SINK& s, const char* data, size_t len) {
  s.total += len;
  if (s.total > s.e.size) return NUVIX_ZIP_SIZE_MISMATCH;
  if (s.z) s.crc = s.z->crc32(s.crc, reinterpret_cast<const Bytef*>(data), (uInt)len);
  return write_all(s.fd, data, len) ? 0 : write_failure();
}

// Inflates the len raw bytes at r.in into s; stream_end is set once the stream has ended.
int inflate_piece(ENTRY_READER& r, DATA_SINK& s, size_t len, bool& stream_end) {
  r.zs.next_in = reinterpret_cast<Bytef*>(r.in);
  r.zs.avail_in = (uInt)len;
  do {
    r.zs.next_out = reinterpret_cast<Bytef*>(r.out);
    r.zs.avail_out = (uInt)COPY_BUFFER_SIZE;
    int z = r.z->inflate(&r.zs, Z_NO_FLUSH);
    if (z == Z_STREAM_END) {
      stream_end = true;
    } else if (z == Z_MEM_ERROR) {
      return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_MEMORY);
    } else if (z != Z_OK && z != Z_BUF_ERROR) {
      return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_COMPRESSED_DATA);
    }
    size_t produced = COPY_BUFFER_SIZE - r.zs.avail_out;
    if (produced > 0) {
      int rc = sink_put(s, r.out, produced);
      if (rc) return rc;
    } else if (z == Z_BUF_ERROR) {
      break;  // wants more input
    }
  } while (!stream_end && (r.zs.avail_in > 0 || r.zs.avail_out == 0));
  return 0;
}

int start_inflate(ENTRY_READER& r) {
  if (r.zs_ready) return r.z->inflateReset(&r.zs) == Z_OK ? 0 : NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_ZLIB);
  // Raw deflate, as entries hold it.
  int z = r.z->inflateInit2_(&r.zs, -MAX_WBITS, ZLIB_VERSION, (int)sizeof(z_stream));
  if (z != Z_OK) {
    return NUVIX_ZIP_ENGINE_ERROR(z == Z_MEM_ERROR ? ZIP_ER_MEMORY : ZIP_ER_ZLIB);
  }
  r.zs_ready = true;
  return 0;
}

int copy_entry_data(zip_t* za, const ENTRY_PLAN& e, int fd, ENTRY_READER& r) {
  const bool deflated = r.z && e.inflate_here;
  DATA_SINK sink = {e, deflated ? r.z : nullptr, fd, 0, 0};
  int rc = deflated ? start_inflate(r) : 0;
  if (rc) return rc;
  zip_file_t* zf = zip_engine()->zip_fopen_index(za, e.index, deflated ? ZIP_FL_COMPRESSED : 0);
  if (!zf) return archive_error(za);
  bool stream_end = false;
  while (!stream_end) {
    // Where libzip decompresses, or the entry is stored, it checks the checksum when the last
    // byte has been read, so a damaged entry fails here.
    zip_int64_t n = zip_engine()->zip_fread(zf, r.in, COPY_BUFFER_SIZE);
    if (n < 0) {
      rc = file_error(zf);
      break;
    }
    if (n == 0) break;
    rc = deflated ? inflate_piece(r, sink, (size_t)n, stream_end)
                  : sink_put(sink, r.in, (size_t)n);
    if (rc) break;
  }
  int close_rc = zip_engine()->zip_fclose(zf);
  if (!rc && close_rc) rc = engine_code(close_rc, ZIP_ER_READ);
  if (!rc && sink.total != e.size) rc = NUVIX_ZIP_SIZE_MISMATCH;
  if (!rc && deflated && sink.crc != e.crc) rc = NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_CRC);
  return rc;
}

struct TEMP_NAMES {
  int pid;  // asked once: the names only need to differ from another run's
  char buf[64];
  char side[24];
};

const char* temp_name(TEMP_NAMES& t, const ENTRY_PLAN& e) {
  snprintf(t.buf, sizeof t.buf, ".nuvix_unzip_%d_%llu", t.pid, (unsigned long long)e.index);
  return t.buf;
}

const char* side_name(TEMP_NAMES& t, const ENTRY_PLAN& e) {
  side_file_name(t.side, e.index);
  return t.side;
}

// What one extraction writes with: the directory it is in, the temporary names, the side
// directory and the entry reader.
struct EXTRACTION {
  zip_t* za;
  DIR_CURSOR cursor;
  TEMP_NAMES names;
  SIDE_DIR side;
  ENTRY_READER reader;
};

const int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A fresh file, never an existing one: a name left by an earlier run with the same process
// id is removed and the creation tried once more.
int create_exclusive(int dirfd, const char* name, mode_t mode) {
  int fd = openat(dirfd, name, CREATE_FLAGS, mode);
  if (fd < 0 && errno == EEXIST && unlinkat(dirfd, name, 0) == 0) {
    fd = openat(dirfd, name, CREATE_FLAGS, mode);
  }
  return fd;
}

int write_file_data(zip_t* za, const ENTRY_PLAN& e, int fd, ENTRY_READER& r) {
  int rc = copy_entry_data(za, e, fd, r);
  if (!rc && e.mtime) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = e.mtime;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    futimens(fd, times);  // a missing time stamp is not worth failing the job for
  }
  return rc;
}

// The directory and name where the entry's file or link is while the archive is written.
int written_dir(EXTRACTION& x, const ENTRY_PLAN& e) {
  return e.where == IN_SIDE ? x.side.fd : x.cursor.fd;
}

const char* written_name(EXTRACTION& x, const ENTRY_PLAN& e) {
  switch (e.where) {
    case IN_SIDE: return side_name(x.names, e);
    case AT_TEMP: return temp_name(x.names, e);
    default: return e.parts.back().c_str();
  }
}

// Something is at the entry's name: the new file goes to a temporary name and trades places
// with it once the whole archive is written, in the side directory when that is on the
// entry's file system. A directory at the name fails the archive now, before more is written.
int create_replacement(EXTRACTION& x, ENTRY_PLAN& e, mode_t mode, int& fd) {
  DIR_CURSOR& c = x.cursor;
  struct stat sb;
  if (fstatat(c.fd, e.parts.back().c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(sb.st_mode)) {
    return NUVIX_ZIP_WRITE_FAILED;
  }
  if (c.same_dev < 0) {
    struct stat dir;
    c.same_dev = fstat(c.fd, &dir) == 0 && dir.st_dev == x.side.dev;
  }
  if (c.same_dev && side_fd(x.side) >= 0) {
    e.where = IN_SIDE;
    fd = openat(x.side.fd, side_name(x.names, e), CREATE_FLAGS, mode);
  } else {
    e.where = AT_TEMP;
    fd = create_exclusive(c.fd, temp_name(x.names, e), mode);
  }
  return 0;
}

// A new name is created at once with its entry's data, exclusively, so an existing link or
// hard link there is never written through; a failing archive removes it again. (Only a
// kill midway can leave a half-written file under it, and the job runner extracts the
// archive once more before any task runs, since it deletes the archive only after success.)
// A file that replaces one is written under a temporary name. The recorded permission bits
// are given at creation, where the umask applies to them.
int write_file_entry(EXTRACTION& x, ENTRY_PLAN& e) {
  const mode_t mode = e.mode ? e.mode : 0666;
  const int dirfd = x.cursor.fd;
  e.where = AT_NAME;
  int fd = e.staged ? create_exclusive(dirfd, e.parts.back().c_str(), mode)
                    : openat(dirfd, e.parts.back().c_str(), CREATE_FLAGS, mode);
  if (fd < 0 && errno == EEXIST && !e.staged) {
    int rc = create_replacement(x, e, mode, fd);
    if (rc) {
      e.where = NOT_WRITTEN;
      return rc;
    }
  }
  if (fd < 0) {
    e.where = NOT_WRITTEN;
    return write_failure();
  }
  int rc = write_file_data(x.za, e, fd, x.reader);
  if (close(fd) != 0 && !rc) rc = write_failure();
  if (rc) {
    unlinkat(written_dir(x, e), written_name(x, e), 0);
    e.where = NOT_WRITTEN;
  }
  return rc;
}

// Links keep a temporary name until they are placed (below a staged directory, their own).
int write_link_entry(EXTRACTION& x, ENTRY_PLAN& e) {
  e.where = e.staged ? AT_NAME : AT_TEMP;
  const int dirfd = x.cursor.fd;
  const char* tmp = written_name(x, e);
  if (symlinkat(e.link_target.c_str(), dirfd, tmp) == 0) return 0;
  if (errno == EEXIST && unlinkat(dirfd, tmp, 0) == 0 &&
      symlinkat(e.link_target.c_str(), dirfd, tmp) == 0) {
    return 0;
  }
  e.where = NOT_WRITTEN;
  return write_failure();
}

size_t parent_depth(const ENTRY_PLAN& e) {
  return e.kind == ENTRY_DIR ? e.parts.size() : e.parts.size() - 1;
}

int write_entry(EXTRACTION& x, ENTRY_PLAN& e) {
  int rc = cursor_enter(x.cursor, e.parts, parent_depth(e), true);
  if (rc || e.kind == ENTRY_DIR) return rc;
  return e.kind == ENTRY_FILE ? write_file_entry(x, e) : write_link_entry(x, e);
}

// Takes back a failed extraction: the old files that were traded out go back to their names,
// the new files and links go, and so do the directories it made.
void remove_written(std::vector<ENTRY_PLAN>& plan, EXTRACTION& x) {
  DIR_CURSOR& c = x.cursor;
  for (ENTRY_PLAN& e : plan) {
    if (e.kind == ENTRY_DIR || e.where == NOT_WRITTEN) continue;
    if (e.where == IN_SIDE && !e.swapped) {  // the side directory needs no cursor
      unlinkat(x.side.fd, written_name(x, e), 0);
      e.where = NOT_WRITTEN;
      continue;
    }
    if (cursor_enter(c, e.parts, parent_depth(e), false) != 0) continue;
    const char* name = e.parts.back().c_str();
    if (e.swapped) {
      renameat2(written_dir(x, e), written_name(x, e), c.fd, name, RENAME_EXCHANGE);
      e.swapped = false;
    }
    unlinkat(written_dir(x, e), written_name(x, e), 0);
    e.where = NOT_WRITTEN;
  }
  cursor_reset(c);
  for (size_t k = c.created.size(); k-- > 0;) {
    unlinkat(c.rootfd, c.created[k].c_str(), AT_REMOVEDIR);
  }
}

// The name was free when the stage was made; whatever took it since is not replaced.
int place_stage(int rootfd, const STAGE& s) {
  if (renameat2(rootfd, s.stage.c_str(), rootfd, s.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Without RENAME_NOREPLACE a plain rename can replace only an empty directory.
  if (errno == EINVAL && renameat(rootfd, s.stage.c_str(), rootfd, s.name.c_str()) == 0) return 0;
  return NUVIX_ZIP_WRITE_FAILED;
}

// Puts a written file or link at its name; one that replaces another leaves the old one at
// its temporary name. A directory at a link's name stays (a file's was refused when it was
// written).
int place_entry(EXTRACTION& x, ENTRY_PLAN& e) {
  if (e.where == AT_NAME) return 0;
  int rc = cursor_enter(x.cursor, e.parts, parent_depth(e), false);
  if (rc) return rc;
  const char* name = e.parts.back().c_str();
  struct stat sb;
  if (e.kind == ENTRY_LINK && fstatat(x.cursor.fd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(sb.st_mode)) {
    return NUVIX_ZIP_WRITE_FAILED;
  }
  bool old_kept = false;
  rc = swap_into_place(written_dir(x, e), written_name(x, e), x.cursor.fd, name, old_kept);
  if (!rc && !old_kept) e.where = AT_NAME;  // nothing left at the temporary name
  e.swapped = !rc && old_kept;
  return rc;
}

// Only renames are left once every entry has been written and checked. Until the last one is
// done, a failure (a name that cannot be replaced) takes all of them back: staged trees go
// back to their temporary names, old files to theirs. Then the old files go.
int move_all_into_place(std::vector<ENTRY_PLAN>& plan, const std::vector<STAGE>& stages,
                        EXTRACTION& x, zip_int64_t& failed) {
  cursor_reset(x.cursor);
  size_t placed = 0;
  int rc = 0;
  for (; !rc && placed < stages.size(); placed++) rc = place_stage(x.cursor.rootfd, stages[placed]);
  if (rc) placed--;
  for (size_t i = 0; !rc && i < plan.size(); i++) {
    ENTRY_PLAN& e = plan[i];
    if (e.kind == ENTRY_DIR || e.staged) continue;
    rc = place_entry(x, e);
    if (rc) failed = (zip_int64_t)e.index;
  }
  if (rc) {
    cursor_reset(x.cursor);
    for (size_t k = placed; k-- > 0;) {
      renameat2(x.cursor.rootfd, stages[k].name.c_str(), x.cursor.rootfd,
                stages[k].stage.c_str(), RENAME_NOREPLACE);
    }
    remove_written(plan, x);
    return rc;
  }
  std::vector<unsigned long long> in_side;
  for (ENTRY_PLAN& e : plan) {
    if (!e.swapped) continue;
    e.swapped = false;
    if (e.where == IN_SIDE) {
      in_side.push_back(e.index);
    } else if (cursor_enter(x.cursor, e.parts, parent_depth(e), false) == 0) {
      unlinkat(written_dir(x, e), written_name(x, e), 0);
    }
  }
  side_remove_files(x.side, in_side.data(), in_side.size());
  return 0;
}

// Below a top-level directory that the destination lacks, the entries are written at their
// own names into a fresh directory under a temporary name, renamed into place whole once
// every entry has passed: one directory insertion per entry instead of a temporary's two and
// a removal. The fresh directory is made here, recorded as created so a failure removes it.
void plan_stages(std::vector<ENTRY_PLAN>& plan, DIR_CURSOR& c, int pid,
                 std::vector<STAGE>& stages) {
  std::unordered_map<std::string, int> tops;  // top-level name -> index in stages, -1: none
  for (ENTRY_PLAN& e : plan) {
    if (e.parts.size() < 2 && e.kind != ENTRY_DIR) continue;  // a top-level file or link
    auto it = tops.find(e.parts[0]);
    if (it == tops.end()) {
      int index = -1;
      struct stat sb;
      if (fstatat(c.rootfd, e.parts[0].c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT) {
        char name[64];
        snprintf(name, sizeof name, ".nuvix_unzip_%d_d%zu", pid, stages.size());
        // A name left by a killed run with the same process id is never reused: what it holds
        // is not this archive's.
        if (mkdirat(c.rootfd, name, 0777) == 0) {
          c.created.push_back(name);
          stages.push_back({e.parts[0], name});
          index = (int)stages.size() - 1;
        }
      }
      it = tops.emplace(e.parts[0], index).first;
    }
    if (it->second >= 0) {
      e.parts[0] = stages[(size_t)it->second].stage;
      e.staged = true;
    }
  }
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

// A destination that does not exist yet is made under a temporary name in its parent, its
// entries written at their own names in it, and renamed into place whole once every entry
// has passed, as a new top-level directory of the archive is.
struct DESTINATION {
  int rootfd = -1;
  int parentfd = -1;     // open while staged
  std::string name;      // the destination's last component, while staged
  char stage[64] = "";   // the temporary name in the parent; "": not staged
};

int open_destination(const char* destination, int pid, DESTINATION& d) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  d.rootfd = open(destination, flags);
  if (d.rootfd >= 0) return 0;
  if (errno == ENOENT) {
    std::string path = destination;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0                 ? "/"
                                                      : path.substr(0, slash);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!last.empty() && last != "." && last != ".." && make_destination(parent.c_str()) == 0) {
      d.parentfd = open(parent.c_str(), flags);
      snprintf(d.stage, sizeof d.stage, ".nuvix_unzip_%d_r", pid);
      // A name left by a killed run with the same process id is never reused.
      if (d.parentfd >= 0 && mkdirat(d.parentfd, d.stage, 0777) == 0) {
        d.rootfd = openat(d.parentfd, d.stage, flags | O_NOFOLLOW);
        if (d.rootfd >= 0) {
          d.name = last;
          return 0;
        }
        unlinkat(d.parentfd, d.stage, AT_REMOVEDIR);
      }
      d.stage[0] = '\0';
      if (d.parentfd >= 0) close(d.parentfd);
      d.parentfd = -1;
    }
  }
  // Made plainly where it cannot be staged ("..", a parent that cannot be opened).
  int rc = make_destination(destination);
  if (rc) return rc;
  d.rootfd = open(destination, flags);
  return d.rootfd >= 0 ? 0 : NUVIX_ZIP_WRITE_FAILED;
}

// The name was free when the stage was made; whatever took it since is not replaced.
int place_destination(const DESTINATION& d) {
  STAGE s = {d.name, d.stage};
  return place_stage(d.parentfd, s);
}

// Before anything is written: a small archive whose entries claim gigabytes would fill the
// slot's disk and only then fail, with all of it written in vain.
int check_recorded_sizes(zip_uint64_t total, zip_uint64_t archive_size,
                         const ZIP_EXTRACT_OPTIONS& options) {
  if (options.allowance > 0) return total > options.allowance ? NUVIX_ZIP_OVER_ALLOWANCE : 0;
  zip_uint64_t limit = NUVIX_ZIP_EXPANSION_FREE_BYTES;
  if (archive_size > limit / NUVIX_ZIP_EXPANSION_RATIO) {
    limit = archive_size > ~(zip_uint64_t)0 / NUVIX_ZIP_EXPANSION_RATIO
                ? ~(zip_uint64_t)0
                : archive_size * NUVIX_ZIP_EXPANSION_RATIO;
  }
  return total > limit ? NUVIX_ZIP_EXPANSION : 0;
}

int check_free_space(int rootfd, zip_uint64_t needed) {
  struct statvfs vfs;
  if (fstatvfs(rootfd, &vfs) != 0) return 0;  // unknown: the writes will tell
  unsigned long long available = (unsigned long long)vfs.f_bavail * vfs.f_frsize;
  return needed > available ? NUVIX_ZIP_NO_SPACE : 0;
}

// The archive as libzip reads it: positioned reads through a window, so that the headers and
// data of neighbouring small entries come in one read instead of a seek and a read each.
struct ARCHIVE_READER {
  int fd;
  zip_uint64_t size;
  zip_uint64_t offset;
  char* window;
  zip_uint64_t window_start;
  zip_uint64_t window_len;
  int zip_err;
  int sys_err;
};

const zip_uint64_t READ_WINDOW = 128 * 1024;

zip_int64_t reader_fail(ARCHIVE_READER& r, int zip_err, int sys_err) {
  r.zip_err = zip_err;
  r.sys_err = sys_err;
  return -1;
}

// Reads up to len bytes at off; 0 only at the end of the file.
ssize_t read_at(int fd, char* data, size_t len, zip_uint64_t off) {
  for (;;) {
    ssize_t n = pread(fd, data, len, (off_t)off);
    if (n >= 0 || errno != EINTR) return n;
  }
}

zip_int64_t reader_read(ARCHIVE_READER& r, char* data, zip_uint64_t len) {
  zip_uint64_t done = 0;
  while (done < len && r.offset < r.size) {
    zip_uint64_t want = std::min(len - done, r.size - r.offset);
    ssize_t n;
    if (r.offset >= r.window_start && r.offset < r.window_start + r.window_len) {
      n = (ssize_t)std::min(want, r.window_start + r.window_len - r.offset);
      memcpy(data + done, r.window + (r.offset - r.window_start), (size_t)n);
    } else if (want >= READ_WINDOW) {
      n = read_at(r.fd, data + done, (size_t)want, r.offset);
      if (n < 0) return reader_fail(r, ZIP_ER_READ, errno);
      if (n == 0) break;  // shorter than it was when opened
    } else {
      n = read_at(r.fd, r.window, (size_t)std::min(READ_WINDOW, r.size - r.offset), r.offset);
      if (n < 0) return reader_fail(r, ZIP_ER_READ, errno);
      if (n == 0) break;
      r.window_start = r.offset;
      r.window_len = (zip_uint64_t)n;
      continue;
    }
    r.offset += (zip_uint64_t)n;
    done += (zip_uint64_t)n;
  }
  return (zip_int64_t)done;
}

zip_int64_t reader_seek(ARCHIVE_READER& r, void* data, zip_uint64_t len) {
  if (len < sizeof(zip_source_args_seek_t)) return reader_fail(r, ZIP_ER_INVAL, 0);
  const zip_source_args_seek_t* args = static_cast<const zip_source_args_seek_t*>(data);
  zip_int64_t base;
  switch (args->whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = (zip_int64_t)r.offset; break;
    case SEEK_END: base = (zip_int64_t)r.size; break;
    default: return reader_fail(r, ZIP_ER_INVAL, 0);
  }
  if ((args->offset < 0 && -args->offset > base) ||
      (args->offset > 0 && (zip_uint64_t)args->offset > r.size - (zip_uint64_t)base)) {
    return reader_fail(r, ZIP_ER_INVAL, 0);
  }
  r.offset = (zip_uint64_t)(base + args->offset);
  return 0;
}

zip_int64_t reader_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  ARCHIVE_READER& r = *static_cast<ARCHIVE_READER*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      r.offset = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return reader_read(r, static_cast<char*>(data), len);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the reader belongs to zip_extract_all
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return reader_fail(r, ZIP_ER_INVAL, 0);
      zip_stat_t* st = static_cast<zip_stat_t*>(data);
      zip_engine()->zip_stat_init(st);
      st->size = r.size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: {
      if (len < 2 * sizeof(int)) return -1;
      int* codes = static_cast<int*>(data);
      codes[0] = r.zip_err;
      codes[1] = r.sys_err;
      return 2 * sizeof(int);
    }
    case ZIP_SOURCE_SEEK:
      return reader_seek(r, data, len);
    case ZIP_SOURCE_TELL:
      return (zip_int64_t)r.offset;
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // an empty file is no archive, not an empty one
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_OPEN) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_READ) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_CLOSE) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_STAT) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ERROR) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_FREE) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_SEEK) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_TELL) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY) |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_SUPPORTS);
    default:
      return reader_fail(r, ZIP_ER_OPNOTSUPP, 0);
  }
}

// True when this process has one thread, read from /proc/self/stat (false when unknown).
bool single_threaded() {
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The name in parentheses may hold anything; the fields after it are plain. The thread
  // count is the 18th of them (field 20 of the line).
  const char* p = strrchr(buf, ')');
  for (int field = 0; p && field < 18; field++) p = strchr(p + 1, ' ');
  return p && strtol(p + 1, nullptr, 10) == 1;
}

// libzip converts every entry's DOS time with mktime twice while it opens an archive, and
// glibc's mktime looks at /etc/localtime again on every call while TZ is unset: two system
// calls per entry. With TZ naming that same file the zone is read once and the times are the
// same. The environment is changed only while no other thread exists to read it and no child
// is started, and put back as soon as the archive is open.
struct TZ_PIN {
  bool pinned = false;
};

void pin_time_zone(TZ_PIN& pin) {
  if (getenv("TZ") || !single_threaded()) return;
  pin.pinned = setenv("TZ", ":/etc/localtime", 0) == 0;
}

void unpin_time_zone(TZ_PIN& pin) {
  if (pin.pinned) unsetenv("TZ");
  pin.pinned = false;
}

// Opens archive through r (whose window the caller owns); every entry's local header is
// checked against the central directory before anything is written.
int open_archive(const char* archive, ARCHIVE_READER& r, zip_t*& za) {
  za = nullptr;
  // Non-blocking: a FIFO at the archive's name must not hang the job.
  r.fd = open(archive, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (r.fd < 0) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_OPEN);
  struct stat sb;
  if (fstat(r.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_OPEN);
  r.size = (zip_uint64_t)sb.st_size;
  zip_error_t error;
  zip_engine()->zip_error_init(&error);
  zip_source_t* src = zip_engine()->zip_source_function_create(reader_callback, &r, &error);
  int rc = 0;
  if (!src) {
    rc = engine_code(zip_engine()->zip_error_code_zip(&error), ZIP_ER_MEMORY);
  } else {
    TZ_PIN pin;
    pin_time_zone(pin);
    za = zip_engine()->zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    unpin_time_zone(pin);
    if (!za) {
      rc = engine_code(zip_engine()->zip_error_code_zip(&error), ZIP_ER_OPEN);
      zip_engine()->zip_source_free(src);
    }
  }
  zip_engine()->zip_error_fini(&error);
  return rc;
}

// The name of entry index as the archive records it, for the caller's message.
void name_failed_entry(zip_t* za, zip_int64_t index, std::string* name) {
  if (!name || index < 0) return;
  zip_stat_t st;
  zip_engine()->zip_stat_init(&st);
  if (zip_engine()->zip_stat_index(za, (zip_uint64_t)index, 0, &st) == 0 &&
      (st.valid & ZIP_STAT_NAME) && st.name) {
    name->assign(st.name);
  }
}

int extract_all(const char* archive, const char* destination, const ZIP_EXTRACT_OPTIONS& options) {
  zip_int64_t failed = -1;  // the entry that failed the archive, when one did
  if (!zip_engine()) return NUVIX_ZIP_ENGINE_MISSING;
  // Not zero-filled: only what has just been read into them is ever used.
  std::unique_ptr<char[]> window(new (std::nothrow) char[READ_WINDOW]);
  std::unique_ptr<char[]> in(new (std::nothrow) char[COPY_BUFFER_SIZE]);
  std::unique_ptr<char[]> out(new (std::nothrow) char[COPY_BUFFER_SIZE]);
  if (!window || !in || !out) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_MEMORY);
  ARCHIVE_READER reader = {-1, 0, 0, window.get(), 0, 0, 0, 0};
  zip_t* za = nullptr;
  int rc = open_archive(archive, reader, za);
  std::vector<ENTRY_PLAN> plan;
  zip_uint64_t total_size = 0;
  if (!rc) rc = plan_entries(za, plan, total_size, failed);
  if (!rc) rc = check_recorded_sizes(total_size, reader.size, options);
  DESTINATION dest;
  const int pid = (int)getpid();
  if (!rc) rc = open_destination(destination, pid, dest);
  const int rootfd = dest.rootfd;
  if (!rc) rc = check_free_space(rootfd, total_size);
  if (!rc) {
    EXTRACTION x;
    x.za = za;
    x.cursor.rootfd = x.cursor.fd = rootfd;
    x.names.pid = pid;
    std::vector<STAGE> stages;
    if (dest.stage[0]) {
      for (ENTRY_PLAN& e : plan) e.staged = true;
    } else {
      plan_stages(plan, x.cursor, pid, stages);
    }
    side_begin(x.side, rootfd);
    reader_begin(x.reader, in.get(), out.get());
    size_t written = 0;
    for (; !rc && written < plan.size(); written++) rc = write_entry(x, plan[written]);
    reader_end(x.reader);
    if (rc) {
      failed = (zip_int64_t)plan[written - 1].index;
      remove_written(plan, x);
    } else {
      rc = move_all_into_place(plan, stages, x, failed);
      if (!rc && dest.stage[0]) {
        rc = place_destination(dest);
        if (rc) remove_written(plan, x);
      }
    }
    cursor_reset(x.cursor);
    side_end(x.side);
  }
  if (rootfd >= 0) close(rootfd);
  if (dest.parentfd >= 0) {
    if (rc) unlinkat(dest.parentfd, dest.stage, AT_REMOVEDIR);
    close(dest.parentfd);
  }
  if (za) {
    if (rc) name_failed_entry(za, failed, options.failed_entry);
    zip_engine()->zip_discard(za);
  }
  if (reader.fd >= 0) close(reader.fd);
  return rc;
}

}  // namespace

bool zip_is_extract_temporary(const char* name) {
  static const char prefix[] = ".nuvix_unzip_";
  if (strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
  const char* p = name + sizeof prefix - 1;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') p++;
  if (*p++ != '_') return false;
  if ((*p == 'x' || *p == 'r') && p[1] == '\0') return true;
  if (*p == 'd') p++;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') p++;
  return *p == '\0';
}

int zip_extract_all(const char* archive, const char* destination,
                    const ZIP_EXTRACT_OPTIONS& options) {
  return extract_all(archive, destination, options);
}
