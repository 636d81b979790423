// Confined opens: openat2 with RESOLVE_BENEATH, or a component walk that does the same.
#include "confined_open.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// The kernel's own limit on links followed in one resolution.
const int MAX_LINKS = 40;

void push_components(std::deque<std::string>& todo, const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  for (size_t k = parts.size(); k-- > 0;) todo.push_front(parts[k]);
}

int fail(std::vector<int>& opened, int err) {
  for (int fd : opened) close(fd);
  errno = err;
  return -1;
}

}  // namespace

int open_beneath_by_walk(int dirfd, const char* name, int flags, mode_t mode) {
  if (name[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  std::deque<std::string> todo;
  push_components(todo, name);
  std::vector<int> opened;  // the directories entered below dirfd, innermost last
  int links = 0;
  while (!todo.empty()) {
    std::string part = todo.front();
    todo.pop_front();
    int cur = opened.empty() ? dirfd : opened.back();
    if (part == ".") continue;
    if (part == "..") {
      if (opened.empty()) return fail(opened, EXDEV);
      close(opened.back());
      opened.pop_back();
      continue;
    }
    const bool last = todo.empty();
    struct stat sb;
    if (fstatat(cur, part.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last || !(flags & O_CREAT)) return fail(opened, errno);
    } else if (S_ISLNK(sb.st_mode) && !(last && (flags & O_NOFOLLOW))) {
      if (++links > MAX_LINKS) return fail(opened, ELOOP);
      char target[PATH_MAX];
      ssize_t n = readlinkat(cur, part.c_str(), target, sizeof target - 1);
      if (n < 0) return fail(opened, errno);
      target[n] = '\0';
      if (n == 0) return fail(opened, ENOENT);
      if (target[0] == '/') return fail(opened, EXDEV);
      push_components(todo, target);
      continue;
    }
    if (last) {
      // O_NOFOLLOW: a link put there since the look is refused, not followed.
      int fd = openat(cur, part.c_str(), flags | O_NOFOLLOW, mode);
      int err = errno;
      for (int d : opened) close(d);
      errno = err;
      return fd;
    }
    int next = openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(opened, errno);
    opened.push_back(next);
  }
  // The name leads back to a directory ("." or "sub/.."): opened as such.
  int cur = opened.empty() ? dirfd : opened.back();
  int fd = openat(cur, ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
  int err = errno;
  for (int d : opened) close(d);
  errno = err;
  return fd;
}

int open_beneath(int dirfd, const char* name, int flags, mode_t mode) {
#ifdef SYS_openat2
  struct open_how how = {};
  // openat2 refuses what openat ignores beside O_PATH.
  if (flags & O_PATH) flags &= O_PATH | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
  how.flags = (unsigned long long)flags;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
    if (fd >= 0) return (int)fd;
    if (errno == EINTR) continue;
    // EAGAIN: a rename raced the resolution; the walk has no such limit.
    // ENOSYS: an older kernel; EPERM: a sandbox's filter that refuses unknown calls.
    if (errno != ENOSYS && errno != EPERM && errno != EAGAIN) return -1;
    break;
  }
#endif
  return open_beneath_by_walk(dirfd, name, flags, mode);
}
