// Filesystem helpers: retrying open/delete/rename, copy, directories, lock.
#include "filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error_numbers.h"
#include "str_util.h"

extern char** environ;

char nuvix_failed_file[1024];

// Deletes and renames may hit a file another process (a virus scanner, the
// client) holds for a moment: keep retrying this long after the first failure.
static const double RETRY_SECONDS = 5.0;
static const int FOPEN_ATTEMPTS = 6;
static const int COPY_CHUNK = 65536;
static const int FILESYSTEM_INFO_FAILED = -236;

static double random_fraction() { return rand() / 2147483647.0; }

// ---- predicates ----------------------------------------------------------

int nuvix_file_exists(const char* path) {
  struct stat sb;
  return stat(path, &sb) == 0 ? 1 : 0;
}

int nuvix_file_or_symlink_exists(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 ? 1 : 0;
}

static int lstat_mode_is(const char* path, mode_t type) {
  struct stat sb;
  if (lstat(path, &sb) != 0) return 0;
  return (sb.st_mode & S_IFMT) == type ? 1 : 0;
}

static int stat_mode_is(const char* path, mode_t type) {
  struct stat sb;
  if (stat(path, &sb) != 0) return 0;
  return (sb.st_mode & S_IFMT) == type ? 1 : 0;
}

int is_file(const char* path) { return lstat_mode_is(path, S_IFREG); }
int is_dir(const char* path) { return lstat_mode_is(path, S_IFDIR); }
int is_symlink(const char* path) { return lstat_mode_is(path, S_IFLNK); }
int is_file_follow_symlinks(const char* path) {
  return stat_mode_is(path, S_IFREG);
}
int is_dir_follow_symlinks(const char* path) {
  return stat_mode_is(path, S_IFDIR);
}

int is_dir_empty(const char* path) {
  DIRREF dir = dir_open(path);
  if (!dir) return 1;
  int empty = dir_scan(nullptr, dir, 0) == 0 ? 0 : 1;
  dir_close(dir);
  return empty;
}

int file_size(const char* path, double& size) {
  struct stat sb;
  if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
  size = static_cast<double>(sb.st_size);
  return 0;
}

// ---- open, delete, rename, copy -----------------------------------------

FILE* nuvix_fopen(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !nuvix_file_exists(path)) return nullptr;
  // "e" asks for O_CLOEXEC at open, closing the window in which another
  // thread could fork a task between fopen and the fcntl below.
  char mode_cloexec[16];
  snprintf(mode_cloexec, sizeof(mode_cloexec), "%se", mode);
  const char* open_mode = strlen(mode) + 2 <= sizeof(mode_cloexec) ? mode_cloexec : mode;
  FILE* f = nullptr;
  for (int attempt = 0; attempt < FOPEN_ATTEMPTS; attempt++) {
    if (attempt > 0) {
      int saved = errno;
      nuvix_sleep(random_fraction());
      errno = saved;
    }
    f = fopen(path, open_mode);
    if (f) {
      int fd = fileno(f);
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      return f;
    }
    if (errno != EINTR) break;
  }
  return nullptr;
}

// Runs attempt() until it returns 0 or RETRY_SECONDS have passed since the
// first failure, with random pauses so that competing processes spread out.
template <typename Attempt>
static int retry_for_a_while(Attempt attempt) {
  int retval = attempt();
  if (retval == 0) return 0;
  double start = dtime();
  for (;;) {
    nuvix_sleep(2.0 * random_fraction());
    retval = attempt();
    if (retval == 0) return 0;
    if (dtime() >= start + RETRY_SECONDS) return retval;
  }
}

int nuvix_delete_file(const char* path) {
  // lstat: a dangling link does not "exist" for stat, yet it is a name to remove.
  struct stat sb;
  if (lstat(path, &sb) != 0) return 0;
  int retval = retry_for_a_while(
      [path]() { return unlink(path) == 0 ? 0 : ERR_UNLINK_FAILED; });
  if (retval) {
    snprintf(nuvix_failed_file, sizeof(nuvix_failed_file), "%s", path);
  }
  return retval;
}

static const char* move_utility() {
  static const char* const candidates[] = {"/bin/mv", "/usr/bin/mv"};
  for (const char* c : candidates) {
    if (access(c, X_OK) == 0) return c;
  }
  return nullptr;
}

// rename() cannot cross filesystems; the move utility copies in that case.
// Started without a shell, with "--" so that a path beginning with '-' is
// never taken for an option.
static int move_with_utility(const char* old_path, const char* new_path) {
  const char* mv = move_utility();
  if (!mv) return ERR_RENAME_FAILED;
  // -T: a directory standing at the new path is a failure, never a target to move into
  // (that would report success while the new path still is not the file).
  char* const argv[] = {const_cast<char*>("mv"), const_cast<char*>("-T"), const_cast<char*>("--"),
                        const_cast<char*>(old_path),
                        const_cast<char*>(new_path), nullptr};
  // The utility's standard streams go to /dev/null: its complaints (about a
  // missing source, once per retry) would otherwise land in the job's log,
  // and a terminal on its input could make it stop and ask.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_t* use_actions = nullptr;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0 && posix_spawn_file_actions_init(&actions) == 0) {
    use_actions = &actions;
    for (int fd = 0; fd <= 2; fd++) {
      posix_spawn_file_actions_adddup2(&actions, null_fd, fd);
    }
  }
  pid_t pid;
  int spawned = posix_spawn(&pid, mv, use_actions, nullptr, argv, environ);
  if (use_actions) posix_spawn_file_actions_destroy(use_actions);
  if (null_fd >= 0) close(null_fd);
  if (spawned != 0) return ERR_RENAME_FAILED;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ERR_RENAME_FAILED;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_RENAME_FAILED;
}

int nuvix_rename(const char* old_path, const char* new_path) {
  return retry_for_a_while([old_path, new_path]() {
    if (rename(old_path, new_path) == 0) return 0;
    return move_with_utility(old_path, new_path);
  });
}

// Opens dst for writing as fopen's "w" does, except that a dst that is the
// file already open as in (the same path, a hard or symbolic link to it) is
// refused before anything is truncated: the copy would empty the source.
static FILE* open_copy_destination(FILE* in, const char* dst) {
  struct stat src_sb;
  if (fstat(fileno(in), &src_sb) != 0) return nullptr;
  int fd;
  do {
    fd = open(dst, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat dst_sb;
  if (fstat(fd, &dst_sb) != 0 ||
      (dst_sb.st_dev == src_sb.st_dev && dst_sb.st_ino == src_sb.st_ino) ||
      (S_ISREG(dst_sb.st_mode) && ftruncate(fd, 0) != 0)) {
    close(fd);
    return nullptr;
  }
  FILE* out = fdopen(fd, "w");
  if (!out) close(fd);
  return out;
}

int nuvix_copy(const char* src, const char* dst) {
  FILE* in = nuvix_fopen(src, "r");
  if (!in) return ERR_FOPEN_FAILED;
  FILE* out = open_copy_destination(in, dst);
  if (!out) {
    fclose(in);
    return ERR_FOPEN_FAILED;
  }
  int retval = 0;
  // On the heap: a 64 KB buffer fits neither the timer thread's small stack
  // nor, as thread-local storage, every thread's static TLS. Should the
  // allocation fail, a small stack buffer still makes the copy.
  char fallback[4096];
  char* heap = static_cast<char*>(malloc(COPY_CHUNK));
  char* buf = heap ? heap : fallback;
  size_t chunk = heap ? COPY_CHUNK : sizeof(fallback);
  for (;;) {
    size_t n = fread(buf, 1, chunk, in);
    if (n == 0) break;
    if (fwrite(buf, 1, n, out) != n) {
      retval = ERR_FWRITE_FAILED;
      break;
    }
  }
  // A read error (the source is a directory, an I/O fault) must not pass
  // for a complete copy.
  if (retval == 0 && ferror(in)) retval = ERR_FREAD_FAILED;
  free(heap);
  // The attributes of the file actually read: a source that is a symbolic
  // link would otherwise give the copy the link's own 0777 bits.
  struct stat sb;
  bool have_attributes = fstat(fileno(in), &sb) == 0;
  fclose(in);
  // Buffered data reaches the disk only here; a full disk shows up now.
  if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE_FAILED;
  if (have_attributes) {
    // Best effort: an ordinary user may not give the copy another owner.
    if (chown(dst, sb.st_uid, sb.st_gid) != 0) { /* ignored */ }
    if (chmod(dst, sb.st_mode & 0777) != 0) { /* ignored */ }
  }
  return retval;
}

// ---- directories ---------------------------------------------------------

int nuvix_mkdir(const char* path) {
  if (is_dir(path)) return 0;
  // Setting the mode after creation gives exactly 0771 without touching the
  // process umask, which another thread may be relying on meanwhile.
  if (mkdir(path, 0771) != 0) return ERR_MKDIR_FAILED;
  if (chmod(path, 0771) != 0) return ERR_MKDIR_FAILED;
  return 0;
}

int nuvix_rmdir(const char* path) {
  return rmdir(path) == 0 ? 0 : ERR_RMDIR_FAILED;
}

int nuvix_truncate(const char* path, double size) {
  return truncate(path, static_cast<off_t>(size)) == 0 ? 0
                                                       : ERR_TRUNCATE_FAILED;
}

int nuvix_touch_file(const char* path) {
  if (nuvix_file_exists(path)) return 0;
  FILE* f = nuvix_fopen(path, "w");
  if (!f) return -1;
  fclose(f);
  return 0;
}

int nuvix_chown(const char* path, gid_t gid) {
  if (gid == 0) return 0;
  return chown(path, static_cast<uid_t>(-1), gid) == 0 ? 0 : ERR_CHOWN_FAILED;
}

DIRREF dir_open(const char* path) { return opendir(path); }

int dir_scan(char* name, DIRREF dir, int name_size) {
  if (!dir) return ERR_READDIR_FAILED;
  for (;;) {
    struct dirent* de = readdir(dir);
    if (!de) return ERR_READDIR_FAILED;
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    if (name && name_size > 0) {
      snprintf(name, static_cast<size_t>(name_size), "%s", de->d_name);
    }
    return 0;
  }
}

void dir_close(DIRREF dir) {
  if (dir) closedir(dir);
}

DirScanner::DirScanner(const std::string& path) : dir(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
  if (dir) closedir(dir);
}

bool DirScanner::scan(std::string& name) {
  if (!dir) return false;
  for (;;) {
    struct dirent* de = readdir(dir);
    if (!de) return false;
    if (de->d_name[0] == '.') continue;
    name = de->d_name;
    return true;
  }
}

// The directory walks below share one path buffer of PATH_SIZE bytes: each
// level appends "/name" and takes it off again, so a level costs a few words
// of stack, and since every level lengthens the path by two bytes or more the
// depth is bounded too. A path that does not fit is an error: cut, it could
// name the directory being walked and make the walk endless.
static const size_t PATH_SIZE = 1024;

static bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Appends "/name" to the len bytes of path; false when it would not fit.
static bool push_name(char* path, size_t len, const char* name, size_t& new_len) {
  size_t n = strlen(name);
  if (len + 1 + n >= PATH_SIZE) return false;
  path[len] = '/';
  memcpy(path + len + 1, name, n + 1);
  new_len = len + 1 + n;
  return true;
}

static int clean_out_walk(char* path, size_t len) {
  DIR* dir = opendir(path);
  if (!dir) return 0;
  int retval = 0;
  struct dirent* de;
  while ((de = readdir(dir)) != nullptr) {
    if (is_dot_or_dotdot(de->d_name)) continue;
    size_t sub_len;
    if (!push_name(path, len, de->d_name, sub_len)) {
      retval = ERR_BUFFER_OVERFLOW;
      break;
    }
    if (is_dir(path)) {
      retval = clean_out_walk(path, sub_len);
      // A directory that could not be emptied ends the walk at once:
      // deleting it would only fail, after seconds of retrying.
      if (retval == 0) nuvix_rmdir(path);
    }
    if (retval == 0) retval = nuvix_delete_file(path);
    path[len] = 0;
    if (retval) break;
  }
  path[len] = 0;
  closedir(dir);
  return retval;
}

int clean_out_dir(const char* dirpath) {
  char path[PATH_SIZE];
  if (strlen(dirpath) >= PATH_SIZE) return ERR_BUFFER_OVERFLOW;
  strcpy(path, dirpath);
  return clean_out_walk(path, strlen(path));
}

// What dir_size needs of an entry; lstat's large record stays off the
// walk's frames.
enum ENTRY_KIND { ENTRY_OTHER, ENTRY_DIR, ENTRY_FILE };
static __attribute__((noinline)) ENTRY_KIND entry_kind(const char* path, double& bytes) {
  struct stat sb;
  // lstat: a symbolic link is neither counted nor followed, so a link to
  // a parent directory cannot make the walk endless.
  if (lstat(path, &sb) != 0) return ENTRY_OTHER;
  if (S_ISDIR(sb.st_mode)) return ENTRY_DIR;
  if (!S_ISREG(sb.st_mode)) return ENTRY_OTHER;
  bytes = static_cast<double>(sb.st_size);
  return ENTRY_FILE;
}

static int dir_size_walk(char* path, size_t len, double& size, bool recurse) {
  size = 0;
  DIR* dir = opendir(path);
  if (!dir) return ERR_OPENDIR_FAILED;
  int retval = 0;
  struct dirent* de;
  while ((de = readdir(dir)) != nullptr) {
    if (is_dot_or_dotdot(de->d_name)) continue;
    size_t sub_len;
    if (!push_name(path, len, de->d_name, sub_len)) {
      retval = ERR_BUFFER_OVERFLOW;
      break;
    }
    double bytes = 0;
    ENTRY_KIND kind = entry_kind(path, bytes);
    if (kind == ENTRY_DIR && recurse) {
      // A subdirectory that cannot be opened adds nothing; one that holds a
      // path too long is the whole walk's failure, not a smaller sum.
      int sub = dir_size_walk(path, sub_len, bytes, true);
      if (sub == 0) size += bytes;
      else if (sub == ERR_BUFFER_OVERFLOW) retval = sub;
    } else if (kind == ENTRY_FILE) {
      size += bytes;
    }
    path[len] = 0;
    if (retval) break;
  }
  path[len] = 0;
  closedir(dir);
  return retval;
}

int dir_size(const char* dirpath, double& size, bool recurse) {
  size = 0;
  char path[PATH_SIZE];
  if (strlen(dirpath) >= PATH_SIZE) return ERR_BUFFER_OVERFLOW;
  strcpy(path, dirpath);
  return dir_size_walk(path, strlen(path), size, recurse);
}

int nuvix_make_dirs(const char* dirpath, const char* filepath) {
  if (strlen(dirpath) + strlen(filepath) >= 1024) return ERR_BUFFER_OVERFLOW;
  char path[1024];
  snprintf(path, sizeof(path), "%s", dirpath);
  const char* component = filepath;
  for (;;) {
    const char* slash = strchr(component, '/');
    if (!slash) return 0;  // what remains is the file name
    size_t len = strlen(path);
    snprintf(path + len, sizeof(path) - len, "/%.*s",
             static_cast<int>(slash - component), component);
    int retval = nuvix_mkdir(path);
    if (retval) return retval;
    component = slash + 1;
  }
}

// ---- paths and filesystem -----------------------------------------------

int nuvix_getcwd(char* path) {
  if (getcwd(path, 1024)) return 0;
  path[0] = 0;
  return errno == ERANGE ? ERR_BUFFER_OVERFLOW : ERR_NOT_FOUND;
}

void relative_to_absolute(const char* relname, char* path) {
  nuvix_getcwd(path);
  if (relname[0]) {
    size_t len = strlen(path);
    snprintf(path + len, 1024 - len, "/%s", relname);
  }
}

int get_filesystem_info(double& total_space, double& free_space,
                        const char* path) {
  struct statvfs fs;
  if (statvfs(path, &fs) != 0) {
    perror("statvfs");
    return FILESYSTEM_INFO_FAILED;
  }
  double block = static_cast<double>(fs.f_frsize);
  total_space = block * static_cast<double>(fs.f_blocks);
  free_space = block * static_cast<double>(fs.f_bavail);
  return 0;
}

// ---- lock file -----------------------------------------------------------

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
  if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* filename) {
  if (fd < 0) {
    // Close-on-exec: task processes have no business holding the lock file.
    fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    if (fd < 0) return ERR_OPEN_FAILED;
  }
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL_FAILED;
  locked = true;
  return 0;
}

int FILE_LOCK::unlock(const char* filename) {
  if (fd >= 0) close(fd);
  fd = -1;
  nuvix_delete_file(filename);
  locked = false;
  return 0;
}
