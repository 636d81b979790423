// Whole-archive extraction for the ZIP facade (nuvix_zip with ZIP_EXTRACT).
// The archive is checked entry by entry before anything is written: an absolute name, a ".."
// component, a duplicate name, an encrypted entry or a symbolic link that would point outside
// makes the whole archive fail. Files are written without a name (or under temporary names),
// a new top-level directory whole under a temporary name, never through an existing link,
// their sizes and checksums checked; only when every entry has been written are they put in
// place, so an archive failing midway leaves none of its entries.
// Permission bits come from the archive as far as the umask allows, set-id bits never.
#ifndef NUVIX_ZIP_EXTRACT_H
#define NUVIX_ZIP_EXTRACT_H

// Extracts every entry of archive below destination (created if missing).
// Returns 0, a libzip error code or one of the NUVIX_ZIP_* codes of zip_facade.h.
int zip_extract_all(const char* archive, const char* destination);

#endif
