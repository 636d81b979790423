// Archive creation for the ZIP facade (nuvix_zip with ZIP_CREATE).
// A small list is compressed on the calling thread. A larger one is cut into runs of
// neighbouring files that up to `threads` threads (the caller's included) take in turn, each
// run deflated into a part archive beside the target; the parts' compressed entries are then
// copied in list order, without recompressing, into the archive, so its bytes are the same
// whatever the thread count.
#ifndef NUVIX_ZIP_CREATE_H
#define NUVIX_ZIP_CREATE_H

#include <string>
#include <vector>

// Builds archive (replacing nothing: the caller removes an old one first) from the regular
// files of files. Returns 0 or one of the NUVIX_ZIP_* results of zip_facade.h.
int zip_create_archive(const std::string& archive, const std::vector<std::string>* files,
                       int threads);

// Removes what an interrupted zip_create_archive(archive, ...) can leave beside archive.
void zip_remove_create_temporaries(const std::string& archive);

#endif
