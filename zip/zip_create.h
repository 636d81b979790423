// Archive creation for the ZIP facade (nuvix_zip with ZIP_CREATE), through zip_writer.
// A small list is compressed on the calling thread straight into the archive's temporary. A
// larger one is cut into runs of neighbouring files that up to `threads` threads (the
// caller's included) take in turn, each run's entries written into a part file beside the
// target; the parts are then joined in list order, without recompressing, under one central
// directory, so the archive's bytes are the same whatever the thread count.
#ifndef NUVIX_ZIP_CREATE_H
#define NUVIX_ZIP_CREATE_H

#include <string>
#include <vector>

struct ZIP_CREATE_OPTIONS;  // zip_facade.h

// Builds archive (replacing nothing: the caller removes an old one first) from the regular
// files of files. Returns 0 or one of the NUVIX_ZIP_* results of zip_facade.h.
int zip_create_archive(const std::string& archive, const std::vector<std::string>* files,
                       const ZIP_CREATE_OPTIONS& options);

// True when name, in the archive's directory, is what an interrupted zip_create_archive of
// the archive named archive_base there can leave behind.
bool zip_is_create_temporary(const char* name, const std::string& archive_base);

#endif
