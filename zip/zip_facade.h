// ZIP facade: the job runner creates and unpacks ZIP archives only through nuvix_zip and its
// forms with options. Creating stores each listed file under its base name with the strongest
// Deflate level and replaces an existing archive, reading the files, on request, without
// leaving a given directory; extracting writes every entry below the working (or a given
// destination) directory, refuses entries that would land outside it and archives that claim
// more than they may. Archives are written by zip_writer and read by libzip, both private to
// this module. Prints nothing: results are integer codes, and the names left out or at fault
// are handed back.
#ifndef NUVIX_ZIP_FACADE_H
#define NUVIX_ZIP_FACADE_H

#include <sys/types.h>

#include <string>
#include <vector>

// Request kinds. Spelled as macros with libzip's own token for ZIP_CREATE (also 1), so that a
// file seeing both headers gets a harmless identical redefinition instead of a clash.
#ifndef ZIP_CREATE
#define ZIP_CREATE 1
#endif
#define ZIP_EXTRACT 0  // any value other than ZIP_CREATE extracts

// Results. 0 is success and 2 a missing archive to extract; the facade's own failures are 100
// to 199; a failure that libzip reports is 200 plus its ZIP_ER_* code (219: not a zip archive),
// so that no two causes share a number.
#define NUVIX_ZIP_MISSING_ARCHIVE 2    // extraction of an archive that does not exist
#define NUVIX_ZIP_UNSAFE_ENTRY 100     // absolute name, ".." or a link leading outside
#define NUVIX_ZIP_DUPLICATE_ENTRY 101  // two entries with the same name
#define NUVIX_ZIP_ENCRYPTED_ENTRY 102  // an encrypted entry (no password is ever given)
#define NUVIX_ZIP_SIZE_MISMATCH 103    // an entry's data differs from its recorded size
#define NUVIX_ZIP_WRITE_FAILED 104     // a file or directory could not be written
#define NUVIX_ZIP_NO_SPACE 105         // the entries do not fit the free disk space
#define NUVIX_ZIP_NOTHING_TO_DO 106    // create: no regular file in the list
#define NUVIX_ZIP_DELETE_FAILED 107    // create: the old archive could not be removed
#define NUVIX_ZIP_ENGINE_MISSING 108   // the ZIP library could not be loaded
#define NUVIX_ZIP_OVER_ALLOWANCE 109   // extract: the entries' recorded sizes exceed the allowance
#define NUVIX_ZIP_EXPANSION 110        // extract: over 1 GiB, at more than 1,000 times the archive
#define NUVIX_ZIP_LINK_OUTSIDE 111     // a link leads outside the directory it must stay in
#define NUVIX_ZIP_ENGINE_ERROR_BASE 200
#define NUVIX_ZIP_ENGINE_ERROR(code) (NUVIX_ZIP_ENGINE_ERROR_BASE + (code))

// Sort flags of nuvix_filelist, kept in g_ucSort for StringVectorSort.
#define SORT_ASCENDING 0x01
#define SORT_DESCENDING 0x02
#define SORT_TIME 0x10
#define SORT_NAME 0x20

typedef std::vector<std::string> ZipFileList;

// Why creating left a listed name out of the archive.
enum ZIP_SKIP_REASON {
  ZIP_SKIP_MISSING = 1,      // nothing by that name
  ZIP_SKIP_NOT_REGULAR,      // a directory, FIFO, socket or device (type says which)
  ZIP_SKIP_LINK_OUTSIDE,     // a link (on the way) leads outside the confining directory
  ZIP_SKIP_LINK_TO_NOTHING,  // a link that leads to no file (dangling, or a loop)
};

struct ZIP_SKIPPED {
  std::string name;  // as listed
  ZIP_SKIP_REASON reason;
  mode_t type;       // S_IFDIR, S_IFIFO... of what is there; S_IFLNK for a link; 0 unknown
};

struct ZIP_CREATE_OPTIONS {
  int threads = 1;                          // compressing threads, the calling one included
  const char* beneath = nullptr;            // the listed names are opened inside this
                                            // directory only, links followed only while they
                                            // stay in it; null: as given, links followed
  std::vector<ZIP_SKIPPED>* skipped = nullptr;  // receives the names left out, in list order
};

// The most that extracting writes. Without an allowance an archive may expand 1,000 times,
// or to 1 GiB, whichever is more.
const unsigned long long NUVIX_ZIP_EXPANSION_FREE_BYTES = 1ULL << 30;
const unsigned long long NUVIX_ZIP_EXPANSION_RATIO = 1000;

struct ZIP_EXTRACT_OPTIONS {
  unsigned long long allowance = 0;     // bytes the entries' recorded sizes may add up to;
                                        // 0: none given, the expansion limit above applies
  std::string* failed_entry = nullptr;  // receives the name of the entry that failed the
                                        // archive, when one did (a refused or damaged entry)
};

// The list form, the one the job runner calls. files may be null (no files / no destination).
// Creating skips listed names that are missing or not regular files (directories included),
// as a zip run with junked paths does; a list with no regular file is NUVIX_ZIP_NOTHING_TO_DO.
// Creating compresses on up to threads threads (the calling one included, so 1 starts none);
// the archive's bytes are the same whatever the count.
// Returns 0 on success, 2 for a missing archive to extract, another non-zero value on failure.
int nuvix_zip(int type, const std::string& archive, const ZipFileList* files, int threads = 1);

// Creating with options: names that stay out are listed in options.skipped instead of being
// passed over silently. Results as for nuvix_zip.
int nuvix_zip_create(const std::string& archive, const ZipFileList& files,
                     const ZIP_CREATE_OPTIONS& options);

// Extracting with options; the sizes the entries record are checked before anything is
// written. Results as for nuvix_zip.
int nuvix_zip_extract(const std::string& archive, const std::string& destination,
                      const ZIP_EXTRACT_OPTIONS& options);

// Removes the temporary files that creating archive leaves behind when the process is killed
// midway (libzip's "archive.XXXXXX" and the per-thread parts). The archive itself stays.
void nuvix_zip_remove_temporaries(const std::string& archive);

// True when name, an entry of a directory, is what a killed run of the facade leaves there:
// the staging names of an extraction into it, or (archive not empty) the temporaries of
// creating the archive named archive in it.
bool nuvix_zip_is_leftover(const std::string& name, const std::string& archive);

// Removes every such leftover of directory, staged directories with all they hold (links are
// removed, never followed), in one scan of the directory.
void nuvix_zip_remove_leftovers(const std::string& directory, const std::string& archive);

// One file name: a one-entry list (so extracting treats it as the destination directory).
int nuvix_zip(int type, const std::string& archive, const std::string& file);

// The same with two C strings, exported under a plain symbol name for C callers.
extern "C" int nuvix_zip(int type, const char* archive, const char* file);

// Fills files with "directory/name" of every regular, non-hidden file of directory whose name
// holds the "|"-separated parts of pattern in order ("*", "*.*" or "" accept every name).
// Clears the list first when clear is true; sorts it with StringVectorSort. Returns true when
// a list was given.
bool nuvix_filelist(const std::string& directory, const std::string& pattern,
                    ZipFileList* files,
                    unsigned char sort_flags = SORT_NAME | SORT_ASCENDING,
                    bool clear = true);

// Ordering of nuvix_filelist, steered by the flags of its last call.
extern unsigned char g_ucSort;
bool StringVectorSort(const std::string& a, const std::string& b);

// Extracts the entry named entry of archive into result. Non-zero on success, 0 on failure.
int nuvix_UnzipToMemory(const char* archive, const char* entry, std::string& result);

#endif
