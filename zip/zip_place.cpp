// Extracted files put in place: unnamed files within a descriptor budget, named temporaries,
// and the atomic replacement of whatever is at the name.
#include "zip_place.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "zip_facade.h"

namespace {

// Each held file pins a kernel file record; past this many the rest go by temporary names.
const size_t MAX_HELD = 65536;

int link_as(UNNAMED_LINK_WAY way, int fd, int dirfd, const char* name) {
  if (way == UNNAMED_EMPTY_PATH) return linkat(fd, "", dirfd, name, AT_EMPTY_PATH);
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, dirfd, name, AT_SYMLINK_FOLLOW);
}

// Linking through the descriptor needs a kernel that lets the file's opener do it (or a
// privilege); /proc needs a mounted /proc. "." can never be created, so EEXIST tells that the
// file itself was accepted, without leaving any name behind.
UNNAMED_LINK_WAY probe_link_way(int dirfd) {
  int fd = openat(dirfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) return UNNAMED_NONE;
  UNNAMED_LINK_WAY way = UNNAMED_NONE;
  for (UNNAMED_LINK_WAY candidate : {UNNAMED_EMPTY_PATH, UNNAMED_PROC_PATH}) {
    if (link_as(candidate, fd, dirfd, ".") != 0 && errno == EEXIST) {
      way = candidate;
      break;
    }
  }
  close(fd);
  return way;
}

// The file at tmp in tmpdir trades places with what is at name in dirfd, so that name always
// holds one of the two, and the old one is removed under tmp. (Renaming over the old file
// would make ext4 write the new file's data out at once, a disk wait per entry.) On failure
// tmp holds the new file.
int exchange_into_place(int tmpdir, const char* tmp, int dirfd, const char* name) {
  if (renameat2(tmpdir, tmp, dirfd, name, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return NUVIX_ZIP_WRITE_FAILED;
    // A file system that cannot exchange names: the old name goes first. A directory there
    // stays (unlinkat refuses it) and fails the rename.
    unlinkat(dirfd, name, 0);
    return renameat(tmpdir, tmp, dirfd, name) == 0 ? 0 : NUVIX_ZIP_WRITE_FAILED;
  }
  if (unlinkat(tmpdir, tmp, 0) == 0) return 0;
  // A directory was at the name (unlinkat refuses it): it goes back.
  renameat2(tmpdir, tmp, dirfd, name, RENAME_EXCHANGE);
  return NUVIX_ZIP_WRITE_FAILED;
}

// The side directory holds one name at a time: the new file for the moment before the
// exchange, then the old one until it is removed. Made on first need, fresh (a name left by a
// killed run with the same process id is not used), and not used on another file system.
const char SIDE_ENTRY[] = "r";

int side_directory(UNNAMED_FILES& u) {
  if (u.side_fd != -1) return u.side_fd;
  u.side_fd = -2;
  snprintf(u.side_name, sizeof u.side_name, ".nuvix_unzip_%d_x", (int)getpid());
  if (mkdirat(u.rootfd, u.side_name, 0700) != 0) return u.side_fd;
  int fd = openat(u.rootfd, u.side_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    unlinkat(u.rootfd, u.side_name, AT_REMOVEDIR);
    return u.side_fd;
  }
  u.side_fd = fd;
  return fd;
}

// Replaces what is at name in dirfd by the unnamed file fd through the side directory.
// 1: the side directory cannot be had or is on another file system (the caller goes another
// way), else 0 or NUVIX_ZIP_WRITE_FAILED.
int replace_through_side(UNNAMED_FILES& u, int fd, int dirfd, const char* name) {
  int side = side_directory(u);
  if (side < 0) return 1;
  if (link_as(u.way, fd, side, SIDE_ENTRY) != 0) {
    // EEXIST: an old file whose removal failed; it is not needed any more.
    if (errno != EEXIST || unlinkat(side, SIDE_ENTRY, 0) != 0 ||
        link_as(u.way, fd, side, SIDE_ENTRY) != 0) {
      return 1;
    }
  }
  int rc = exchange_into_place(side, SIDE_ENTRY, dirfd, name);
  if (rc) unlinkat(side, SIDE_ENTRY, 0);
  return rc;
}

}  // namespace

void unnamed_begin(UNNAMED_FILES& u, int dirfd, size_t wanted) {
  u.way = UNNAMED_NONE;
  u.budget = 0;
  u.limit_raised = false;
  u.rootfd = dirfd;
  u.side_fd = -1;
  u.side_name[0] = '\0';
  if (wanted == 0) return;
  if (getrlimit(RLIMIT_NOFILE, &u.saved_limit) != 0) return;
  u.way = probe_link_way(dirfd);
  if (u.way == UNNAMED_NONE) return;
  wanted = std::min(wanted, MAX_HELD);
  rlim_t soft = u.saved_limit.rlim_cur;
  const rlim_t hard = u.saved_limit.rlim_max;
  if (soft == RLIM_INFINITY) {
    u.budget = wanted;
    return;
  }
  const rlim_t keep_free = soft / 2;
  const rlim_t needed = (rlim_t)wanted + keep_free;
  if (needed > soft && hard > soft) {
    struct rlimit raised = u.saved_limit;
    raised.rlim_cur = std::min(needed, hard);
    // Refused (a hard limit above the kernel's ceiling): the budget stays within today's.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      u.limit_raised = true;
      soft = raised.rlim_cur;
    }
  }
  u.budget = soft > keep_free ? (size_t)std::min((rlim_t)wanted, soft - keep_free) : 0;
}

int unnamed_create(UNNAMED_FILES& u, int dirfd, mode_t mode) {
  if (u.way == UNNAMED_NONE || u.budget == 0) return -1;
  int fd = openat(dirfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
  if (fd >= 0) {
    u.budget--;
    return fd;
  }
  // Other failures (a directory on a file system without unnamed files, no space) are the
  // named file's to meet or report.
  if (errno == EMFILE || errno == ENFILE) u.budget = 0;
  return -1;
}

void unnamed_close(UNNAMED_FILES& u, int fd) {
  // Nothing to report: on the local file systems that have unnamed files a close reports no
  // write error, and one never placed is meant to go.
  close(fd);
  u.budget++;
}

void unnamed_end(UNNAMED_FILES& u) {
  if (u.side_fd >= 0) {
    unlinkat(u.side_fd, SIDE_ENTRY, 0);
    close(u.side_fd);
    unlinkat(u.rootfd, u.side_name, AT_REMOVEDIR);
  }
  u.side_fd = -1;
  if (u.limit_raised) setrlimit(RLIMIT_NOFILE, &u.saved_limit);  // lowering cannot fail
  u.limit_raised = false;
}

int place_unnamed(UNNAMED_FILES& u, int fd, int dirfd, const char* name, const char* tmp) {
  if (link_as(u.way, fd, dirfd, name) == 0) return 0;
  if (errno != EEXIST) return NUVIX_ZIP_WRITE_FAILED;
  int rc = replace_through_side(u, fd, dirfd, name);
  if (rc != 1) return rc;
  if (link_as(u.way, fd, dirfd, tmp) != 0) {
    // A temporary left by a killed run with the same process id.
    if (errno != EEXIST || unlinkat(dirfd, tmp, 0) != 0 || link_as(u.way, fd, dirfd, tmp) != 0) {
      return NUVIX_ZIP_WRITE_FAILED;
    }
  }
  rc = exchange_into_place(dirfd, tmp, dirfd, name);
  if (rc) unlinkat(dirfd, tmp, 0);
  return rc;
}

int place_named(int dirfd, const char* tmp, const char* name) {
  if (renameat2(dirfd, tmp, dirfd, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return exchange_into_place(dirfd, tmp, dirfd, name);
  // A file system without RENAME_NOREPLACE: a plain rename, atomic as well.
  return renameat(dirfd, tmp, dirfd, name) == 0 ? 0 : NUVIX_ZIP_WRITE_FAILED;
}
