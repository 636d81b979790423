// Opening a name below a directory without ever leaving it: every step of the resolution,
// the links met on the way included, stays inside the directory. The ZIP facade reads the
// files it packs this way, so a link in a slot cannot make the job runner read a file of the
// host for the archive. Uses openat2 where the kernel has it, and walks the name one
// component at a time where it does not; no other module's opens change.
#ifndef NUVIX_CONFINED_OPEN_H
#define NUVIX_CONFINED_OPEN_H

#include <sys/types.h>

// As openat(dirfd, name, flags, mode), except that an absolute name or link, or a ".." that
// climbs above dirfd, fails with EXDEV, and links of /proc's kind are not followed (ELOOP).
// A link as the last component is followed unless flags hold O_NOFOLLOW. -1 and errno on
// failure, the new descriptor otherwise.
int open_beneath(int dirfd, const char* name, int flags, mode_t mode = 0);

// The same by the component walk alone, as where openat2 is missing; for tests.
int open_beneath_by_walk(int dirfd, const char* name, int flags, mode_t mode = 0);

#endif
