// Looking into an archive without unpacking it, and saying what a result of nuvix_zip means.
// The job runner uses the entry names to refuse an input archive before anything is written,
// and the texts to follow every ZIP error number in its log with its meaning.
#ifndef NUVIX_ZIP_INSPECT_H
#define NUVIX_ZIP_INSPECT_H

#include <string>
#include <vector>

// The engine's code for a file it cannot open (ZIP_ER_OPEN, 11, as nuvix_zip reports it), for
// callers that refuse an archive themselves, such as one that is no regular file.
#define NUVIX_ZIP_CANT_OPEN 211

// Appends the name of every entry of archive, as recorded, and adds the sizes the entries
// record to recorded_bytes when given. 0, or the same non-zero codes as nuvix_zip for an
// archive that cannot be opened or read.
int nuvix_zip_entry_names(const std::string& archive, std::vector<std::string>& names,
                          unsigned long long* recorded_bytes = nullptr);

// First path component of an entry name as extraction would write it ("." and empty parts
// dropped): "./a//b" gives "a". Empty for a name that extraction refuses or that names no file.
std::string zip_entry_top_name(const std::string& entry);

// What a result of nuvix_zip means, in a few words ("not a ZIP archive"). Never null.
const char* nuvix_zip_error_text(int code);

#endif
