// Extracted files put in place: a side directory for the files that replace others, names
// traded atomically with whatever is at them, and the old files removed in parallel.
#include "zip_place.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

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

void side_file_name(char (&name)[24], unsigned long long index) {
  snprintf(name, sizeof name, "%llu", index);
}

namespace {

// A thread is worth its start only with this many files to remove. Past 8 threads the
// disk's discards overlap little more (5,000 files: 103 ms with 8, 83 ms with 16).
const size_t FILES_PER_REMOVER = 128;
const size_t MAX_REMOVERS = 8;

// The files to remove, handed out one at a time to whichever thread is free.
struct REMOVAL {
  int dirfd;
  const unsigned long long* indices;
  size_t count;
  std::atomic<size_t> next;
};

void* remove_some(void* arg) {
  REMOVAL& r = *static_cast<REMOVAL*>(arg);
  char name[24];
  for (;;) {
    size_t i = r.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= r.count) break;
    side_file_name(name, r.indices[i]);
    unlinkat(r.dirfd, name, 0);  // one left stays with the side directory (see the header)
  }
  return nullptr;
}

}  // namespace

void side_remove_files(SIDE_DIR& s, const unsigned long long* indices, size_t count) {
  if (s.fd < 0 || count == 0) return;
  REMOVAL r;
  r.dirfd = s.fd;
  r.indices = indices;
  r.count = count;
  r.next.store(0);
  pthread_t helpers[MAX_REMOVERS - 1];
  const size_t wanted = std::min(MAX_REMOVERS, count / FILES_PER_REMOVER);
  size_t started = 0;
  // The helpers take no signal: every signal of the process stays with its own threads, as
  // when there are no helpers. A thread that cannot start leaves its share to the others.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  while (started + 1 < wanted &&
         pthread_create(&helpers[started], nullptr, remove_some, &r) == 0) {
    started++;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  remove_some(&r);
  for (size_t k = 0; k < started; k++) pthread_join(helpers[k], nullptr);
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
