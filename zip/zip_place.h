// Putting the files of an extraction (zip_extract.cpp) in place once the whole archive has
// passed. A file is written either unnamed (in no directory, so a failure before linking
// leaves nothing, and linking costs one directory insertion) or under a temporary name.
// Unnamed files are held descriptors, so a budget bounds how many are held; beyond it, or
// where the file system has no unnamed files, the caller names them. An existing file at the
// name is replaced atomically; a directory there stays; no link at the name is followed.
// A file that replaces one trades places with it through a small side directory of the
// destination's, so the entry's own directory sees no temporary name come and go.
#ifndef NUVIX_ZIP_PLACE_H
#define NUVIX_ZIP_PLACE_H

#include <stddef.h>
#include <sys/resource.h>
#include <sys/types.h>

enum UNNAMED_LINK_WAY {
  UNNAMED_NONE,        // no unnamed files here: every file gets a temporary name
  UNNAMED_EMPTY_PATH,  // linked through the descriptor itself
  UNNAMED_PROC_PATH,   // linked through /proc/self/fd
};

struct UNNAMED_FILES {
  UNNAMED_LINK_WAY way;
  size_t budget;              // descriptors that may still be held
  bool limit_raised;          // the descriptor limit is raised until unnamed_end
  struct rlimit saved_limit;  // the limit to restore
  int rootfd;                 // the destination, where the side directory is made
  int side_fd;                // the side directory once made; -1: not yet; -2: not to be had
  char side_name[48];
};

// Finds out whether unnamed files can be made and linked below dirfd, and sets the budget
// for up to wanted files held at once, raising the soft descriptor limit within the hard one
// if needed. Half of the limit the process had stays free for everything else. dirfd is the
// destination and must stay open until unnamed_end.
void unnamed_begin(UNNAMED_FILES& u, int dirfd, size_t wanted);

// A new file in dirfd with the permission bits mode (the umask applies), open for writing.
// -1 when no unnamed file can be held (budget spent, or refused here): write a named one.
int unnamed_create(UNNAMED_FILES& u, int dirfd, mode_t mode);

// Closes a file of unnamed_create, placed or not (one never placed is gone).
void unnamed_close(UNNAMED_FILES& u, int fd);

// Removes the side directory and restores the descriptor limit. Every file of unnamed_create
// must be closed first.
void unnamed_end(UNNAMED_FILES& u);

// Gives the unnamed file fd the name name in dirfd, by way of the free name tmp there when
// something is at name already. 0 or NUVIX_ZIP_WRITE_FAILED (the file stays unnamed).
int place_unnamed(UNNAMED_FILES& u, int fd, int dirfd, const char* name, const char* tmp);

// Moves the file (or link) at tmp in dirfd to name. 0 or NUVIX_ZIP_WRITE_FAILED (tmp may
// remain).
int place_named(int dirfd, const char* tmp, const char* name);

#endif
