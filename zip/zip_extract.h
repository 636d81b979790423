// Whole-archive extraction for the ZIP facade (nuvix_zip with ZIP_EXTRACT).
// The archive is checked entry by entry before anything is written: an absolute name, a ".."
// component, a duplicate name, an encrypted entry or a symbolic link that would point outside
// makes the whole archive fail. New names are created exclusively, never through an existing
// link, a new top-level directory whole under a temporary name, and a file that replaces one
// under a temporary name, sizes and checksums checked as they are written; only when every
// entry has passed are the replacements traded in and the new directories renamed, so an
// archive failing midway, or an entry that cannot be put in place, leaves none of its entries.
// Permission bits come from the archive as far as the umask allows, set-id bits never.
#ifndef NUVIX_ZIP_EXTRACT_H
#define NUVIX_ZIP_EXTRACT_H

struct ZIP_EXTRACT_OPTIONS;  // zip_facade.h

// Extracts every entry of archive below destination (created if missing). The sizes the
// entries record are held against options' allowance (or the expansion limit) first.
// Returns 0, a libzip error code or one of the NUVIX_ZIP_* codes of zip_facade.h.
int zip_extract_all(const char* archive, const char* destination,
                    const ZIP_EXTRACT_OPTIONS& options);

// True for the names an extraction stages in its directories while it writes:
// ".nuvix_unzip_<pid>_" and "d<n>" (a new top-level directory), "x" (the side directory),
// "r" (a new destination) or "<n>" (a file or link under a temporary name).
bool zip_is_extract_temporary(const char* name);

#endif
