// Extracted files put in place: a side directory for the files that replace others, and
// names traded atomically with whatever is at them.
#include "zip_place.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zip_facade.h"

void side_begin(SIDE_DIR& s, int rootfd) {
  s.rootfd = rootfd;
  s.fd = -1;
  s.name[0] = '\0';
  struct stat sb;
  s.dev = fstat(rootfd, &sb) == 0 ? sb.st_dev : 0;
}

int side_fd(SIDE_DIR& s) {
  if (s.fd != -1) return s.fd < 0 ? -1 : s.fd;
  s.fd = -2;
  snprintf(s.name, sizeof s.name, ".nuvix_unzip_%d_x", (int)getpid());
  if (mkdirat(s.rootfd, s.name, 0700) != 0) return -1;
  int fd = openat(s.rootfd, s.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    unlinkat(s.rootfd, s.name, AT_REMOVEDIR);
    return -1;
  }
  s.fd = fd;
  return fd;
}

void side_end(SIDE_DIR& s) {
  if (s.fd >= 0) {
    close(s.fd);
    unlinkat(s.rootfd, s.name, AT_REMOVEDIR);
  }
  s.fd = -1;
}

// Trading names rather than renaming over the old file: ext4 writes a file renamed over
// another out at once, a disk wait per entry.
int swap_into_place(int tmpdir, const char* tmp, int dirfd, const char* name, bool& old_kept) {
  old_kept = false;
  if (renameat2(tmpdir, tmp, dirfd, name, RENAME_EXCHANGE) == 0) {
    old_kept = true;
    return 0;
  }
  if (errno == ENOENT) {  // nothing at the name
    if (renameat2(tmpdir, tmp, dirfd, name, RENAME_NOREPLACE) == 0) return 0;
    // Without RENAME_NOREPLACE: a plain rename, the name having been free just now.
    if (errno != EINVAL) return NUVIX_ZIP_WRITE_FAILED;
    return renameat(tmpdir, tmp, dirfd, name) == 0 ? 0 : NUVIX_ZIP_WRITE_FAILED;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return NUVIX_ZIP_WRITE_FAILED;
  // A directory at the name stays (unlinkat refuses it) and fails the rename.
  unlinkat(dirfd, name, 0);
  return renameat(tmpdir, tmp, dirfd, name) == 0 ? 0 : NUVIX_ZIP_WRITE_FAILED;
}
