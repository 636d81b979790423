// The archive libzip makes of a list of files with the facade's settings (each file under its
// base name, Deflate level 9, names' encoding guessed, size and time as looked at, Unix
// permissions), the reference that the facade's own writer must equal byte for byte; and the
// checks of an archive by other readers: `unzip -t`, and libzip reading every entry back.
#ifndef NUVIX_TEST_ZIP_WRITER_REFERENCE_H
#define NUVIX_TEST_ZIP_WRITER_REFERENCE_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zip_engine.h"

extern "C" char** environ;

namespace zip_reference {

struct SOURCE {
  std::string path;
  struct stat sb;
  int fd;
};

inline zip_int64_t source_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  SOURCE& s = *static_cast<SOURCE*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s.fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
      return s.fd >= 0 ? 0 : -1;
    case ZIP_SOURCE_READ:
      return read(s.fd, data, len);
    case ZIP_SOURCE_CLOSE:
      close(s.fd);
      s.fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = static_cast<zip_stat_t*>(data);
      zip_engine()->zip_stat_init(st);
      st->size = (zip_uint64_t)s.sb.st_size;
      st->mtime = s.sb.st_mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      zip_file_attributes_t* a = static_cast<zip_file_attributes_t*>(data);
      a->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
      a->host_system = ZIP_OPSYS_UNIX;
      a->external_file_attributes = ((zip_uint32_t)(S_IFREG | (s.sb.st_mode & 07777)) << 16) |
                                    ((s.sb.st_mode & S_IWUSR) ? 0 : 1);
      return sizeof(zip_file_attributes_t);
    }
    case ZIP_SOURCE_ERROR:
      return 0;
    case ZIP_SOURCE_FREE:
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
      return -1;
  }
}

// Writes libzip's archive of paths to archive; true on success.
inline bool make_archive(const std::string& archive, const std::vector<std::string>& paths) {
  const ZIP_ENGINE* z = zip_engine();
  if (!z) return false;
  int err = 0;
  zip_t* za = z->zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (const std::string& path : paths) {
    SOURCE* s = new SOURCE{path, {}, -1};
    zip_source_t* src = nullptr;
    if (stat(path.c_str(), &s->sb) == 0) {
      src = z->zip_source_function_create(source_callback, s, nullptr);
    }
    if (!src) {
      delete s;
      z->zip_discard(za);
      return false;
    }
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    zip_int64_t i = z->zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (i < 0) {
      z->zip_source_free(src);
      z->zip_discard(za);
      return false;
    }
    if (z->zip_set_file_compression(za, (zip_uint64_t)i, ZIP_CM_DEFLATE, 9) != 0) {
      z->zip_discard(za);
      return false;
    }
  }
  if (z->zip_close(za) != 0) {
    z->zip_discard(za);
    return false;
  }
  return true;
}

// `unzip -tq archive`, without a shell; -1 when it could not be run.
inline int unzip_test(const std::string& archive) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {"unzip", "-tq", archive.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "unzip", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The entries' data in archive order, read by libzip (by index: libzip gives names that are
// not UTF-8 back converted, so they cannot be looked up as written).
inline std::vector<std::string> read_back(const std::string& archive) {
  const ZIP_ENGINE* z = zip_engine();
  std::vector<std::string> out;
  zip_t* za = z->zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, nullptr);
  if (!za) return out;
  for (zip_int64_t i = 0; i < z->zip_get_num_entries(za, 0); i++) {
    zip_file_t* f = z->zip_fopen_index(za, (zip_uint64_t)i, 0);
    std::string data;
    char buf[65536];
    zip_int64_t n = 0;
    while (f && (n = z->zip_fread(f, buf, sizeof buf)) > 0) data.append(buf, (size_t)n);
    if (!f || n < 0 || z->zip_fclose(f) != 0) data = "(unreadable)";
    out.push_back(data);
  }
  z->zip_discard(za);
  return out;
}

}  // namespace zip_reference

#endif
