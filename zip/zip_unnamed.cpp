// Unnamed files linked into place, within a descriptor budget.
#include "zip_unnamed.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

// Without an exchange on this file system the old name goes first, as for a named
// temporary: renaming over a file makes ext4 write the new data out at once.
int move_over(int dirfd, const char* tmp, const char* name) {
  unlinkat(dirfd, name, 0);  // a directory stays, and fails the rename
  if (renameat(dirfd, tmp, dirfd, name) == 0) return 0;
  unlinkat(dirfd, tmp, 0);
  return NUVIX_ZIP_WRITE_FAILED;
}

// The new file gets the temporary name, trades places with what is at name (so name always
// holds one of the two), and the old one is removed under the temporary name.
int replace_existing(const UNNAMED_FILES& u, int fd, int dirfd, const char* name,
                     const char* tmp) {
  if (link_as(u.way, fd, dirfd, tmp) != 0) {
    // A temporary left by a killed run with the same process id.
    if (errno != EEXIST || unlinkat(dirfd, tmp, 0) != 0 || link_as(u.way, fd, dirfd, tmp) != 0) {
      return NUVIX_ZIP_WRITE_FAILED;
    }
  }
  if (renameat2(dirfd, tmp, dirfd, name, RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL) return move_over(dirfd, tmp, name);
    unlinkat(dirfd, tmp, 0);
    return NUVIX_ZIP_WRITE_FAILED;
  }
  if (unlinkat(dirfd, tmp, 0) == 0) return 0;
  // A directory was at the name (unlinkat refuses it): it goes back, the new file goes.
  renameat2(dirfd, tmp, dirfd, name, RENAME_EXCHANGE);
  unlinkat(dirfd, tmp, 0);
  return NUVIX_ZIP_WRITE_FAILED;
}

}  // namespace

void unnamed_begin(UNNAMED_FILES& u, int dirfd, size_t wanted) {
  u.way = UNNAMED_NONE;
  u.budget = 0;
  u.limit_raised = false;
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
  close(fd);  // nothing to report: the data is checked, and a file never linked is dropped
  u.budget++;
}

int unnamed_link(const UNNAMED_FILES& u, int fd, int dirfd, const char* name, const char* tmp) {
  if (link_as(u.way, fd, dirfd, name) == 0) return 0;
  if (errno != EEXIST) return NUVIX_ZIP_WRITE_FAILED;
  return replace_existing(u, fd, dirfd, name, tmp);
}

void unnamed_end(UNNAMED_FILES& u) {
  if (u.limit_raised) setrlimit(RLIMIT_NOFILE, &u.saved_limit);  // lowering cannot fail
  u.limit_raised = false;
}
