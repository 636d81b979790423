// Putting the files of an extraction (zip_extract.cpp) in place once the whole archive has
// passed. A file that replaces another is written under a temporary name, in a small side
// directory of the destination where it can be (so the entry's own directory sees no
// temporary come and go), and trades places with the old one, which then waits under the
// temporary name until every entry is in place: a failure can still put each old file back.
// The old files then go several at a time. No link at a name is followed; a directory at a
// name stays.
#ifndef NUVIX_ZIP_PLACE_H
#define NUVIX_ZIP_PLACE_H

#include <sys/types.h>

struct SIDE_DIR {
  int rootfd;  // the destination, where the side directory is made
  int fd;      // the side directory once made; -1: not yet; -2: not to be had
  dev_t dev;   // rootfd's file system: names are traded within one only
  char name[48];
};

// rootfd must stay open until side_end.
void side_begin(SIDE_DIR& s, int rootfd);

// The side directory, made on first need (fresh: one left by a killed run with the same
// process id is not used); -1 when it cannot be had.
int side_fd(SIDE_DIR& s);

// Removes the side directory, which the caller has emptied.
void side_end(SIDE_DIR& s);

// The name in the side directory of the file of an entry (its index in the archive): the
// directory is fresh, so the index is name enough.
void side_file_name(char (&name)[24], unsigned long long index);

// Removes the files of these entries from the side directory, a few threads at once, all of
// them ended on return: where the file system discards freed blocks as each file goes, every
// removal waits on the disk, and the waits overlap. One that cannot be removed stays, and the
// side directory with it, for the next start to remove.
void side_remove_files(SIDE_DIR& s, const unsigned long long* indices, size_t count);

// Trades the file (or link) at tmp in tmpdir with what is at name in dirfd, so that name
// holds one of the two throughout and the old one ends at tmp (old_kept); with nothing at the
// name it is a plain move. On a file system that cannot trade names the old one is removed
// first (old_kept false; a directory stays and fails it). The caller refuses a directory at
// the name beforehand: traded away, it would wait at tmp. 0 or NUVIX_ZIP_WRITE_FAILED.
int swap_into_place(int tmpdir, const char* tmp, int dirfd, const char* name, bool& old_kept);

#endif
