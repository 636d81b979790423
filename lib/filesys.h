// Filesystem helpers used instead of the raw OS file API everywhere in nuvix.
// Adds what callers rely on: opens that never leak descriptors into children,
// deletes and renames that retry for a few seconds, a one-process lock file,
// and two directory iterators (dir_scan shows hidden names, DirScanner skips
// them). Paths are NUL-terminated bytes, relative to the current directory.
// Failures are reported by return value only (ERR_* of error_numbers.h).
#ifndef NUVIX_LIB_FILESYS_H
#define NUVIX_LIB_FILESYS_H

#include <dirent.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

// Path of the last file that nuvix_delete_file finally failed to delete.
extern char nuvix_failed_file[1024];

typedef DIR* DIRREF;

// Opening, deleting, renaming, copying.
FILE* nuvix_fopen(const char* path, const char* mode);
int nuvix_delete_file(const char* path);
int nuvix_rename(const char* old_path, const char* new_path);
int nuvix_copy(const char* src, const char* dst);
int nuvix_mkdir(const char* path);
int nuvix_rmdir(const char* path);
int nuvix_truncate(const char* path, double size);
int nuvix_touch_file(const char* path);
int nuvix_chown(const char* path, gid_t gid);

// Predicates: 1 or 0. The non-follow forms examine the path itself (lstat).
int nuvix_file_exists(const char* path);
int nuvix_file_or_symlink_exists(const char* path);
int is_file(const char* path);
int is_dir(const char* path);
int is_symlink(const char* path);
int is_file_follow_symlinks(const char* path);
int is_dir_follow_symlinks(const char* path);
int is_dir_empty(const char* path);

// Size in bytes (following links); ERR_NOT_FOUND if the path is missing.
int file_size(const char* path, double& size);

// Directory scanning: dir_scan skips only "." and ".."; name may be null.
DIRREF dir_open(const char* path);
int dir_scan(char* name, DIRREF dir, int name_size);
void dir_close(DIRREF dir);

// Empties a directory recursively; the directory itself stays.
int clean_out_dir(const char* dirpath);
// Sum of regular-file sizes, subdirectories only when recurse is set.
int dir_size(const char* dirpath, double& size, bool recurse = true);
// Creates under dirpath every directory component of the relative filepath.
int nuvix_make_dirs(const char* dirpath, const char* filepath);

// Path buffers below hold 1024 bytes.
void relative_to_absolute(const char* relname, char* path);
int nuvix_getcwd(char* path);
int get_filesystem_info(double& total_space, double& free_space,
                        const char* path = ".");

// Iterator over a directory that never returns names starting with '.'.
class DirScanner {
 public:
  DIR* dir;  // null when the directory could not be opened
  explicit DirScanner(const std::string& path);
  ~DirScanner();
  DirScanner(const DirScanner&) = delete;
  DirScanner& operator=(const DirScanner&) = delete;
  bool scan(std::string& name);
};

// Advisory record lock held through an open descriptor: it excludes other
// processes and vanishes when the holder closes it or dies.
struct FILE_LOCK {
  int fd;       // open lock file, -1 when none
  bool locked;  // the lock is held
  FILE_LOCK();
  ~FILE_LOCK();
  FILE_LOCK(const FILE_LOCK&) = delete;
  FILE_LOCK& operator=(const FILE_LOCK&) = delete;
  int lock(const char* filename);
  int unlock(const char* filename);
};

#endif
