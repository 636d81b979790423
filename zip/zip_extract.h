// Whole-archive extraction for the ZIP facade (nuvix_zip with ZIP_EXTRACT).
// The archive is checked entry by entry before anything is written: an absolute name, a ".."
// component, a duplicate name, an encrypted entry or a symbolic link that would point outside
// makes the whole archive fail. Files are written under a temporary name and renamed into
// place, never through an existing link, and their sizes are checked against the record.
#ifndef NUVIX_ZIP_EXTRACT_H
#define NUVIX_ZIP_EXTRACT_H

// Extracts every entry of archive below destination (created if missing).
// Returns 0, a libzip error code or one of the NUVIX_ZIP_* codes of zip_facade.h.
int zip_extract_all(const char* archive, const char* destination);

#endif
