// The ZIP facade: request handling, archive creation, file lists, extraction to memory.

#include "zip_facade.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "filesys.h"
#include "zip_create.h"
#include "zip_engine.h"
#include "zip_extract.h"

// Turns integer-coded requests into calls on the create and extract modules, checking before each
// call that the library it needs can be had. The other nuvix_zip forms funnel into the list form,
// which picks creation or extraction and supplies default options. Reading one entry to memory
// bypasses the extraction module and drives the ZIP library directly. Cleanup after killed runs
// asks the two modules which names are theirs and deletes those. g_ucSort is process-wide state:
// nuvix_filelist sets it just before sorting and StringVectorSort reads it at each comparison,
// because the comparator has no other way to receive the flags.
unsigned char g_ucSort = SORT_NAME | SORT_ASCENDING;

namespace {

// "a|b|c": every part occurs in the name, each after the previous one.
bool name_matches(const std::string& name, const std::string& pattern) {
  if (pattern.empty() || pattern == "*" || pattern == "*.*") return true;
  const size_t MAX_PARTS = 4;
  const size_t MAX_PART_LEN = 31;
  size_t from = 0;
  size_t start = 0;
  // A part that ends the pattern sets start to size() + 1, which ends the loop.
  for (size_t k = 0; k < MAX_PARTS && start <= pattern.size(); k++) {
    size_t bar = pattern.find('|', start);
    if (bar == std::string::npos) bar = pattern.size();
    std::string part = pattern.substr(start, std::min(bar - start, MAX_PART_LEN));
    start = bar + 1;
    if (part.empty()) continue;
    size_t at = name.find(part, from);
    if (at == std::string::npos) return false;
    // The next search begins behind this match, so parts cannot overlap: "ab|c" accepts "xabyc"
    // (ab at 1, then c sought from 3), while "aa|a" refuses "aa".
    from = at + part.size();
  }
  return true;
}

// Removes name in dirfd, a directory with everything below it; links are removed as links.
// Trees deeper than this are left (an extraction's staging tree is as deep as an archive's
// paths, and each level holds a descriptor here).
const int MAX_TREE_DEPTH = 256;

void remove_tree(int dirfd, const char* name, int depth) {
  // Plain unlink comes first, so files and links go without being opened. EISDIR (Linux) or EPERM
  // (POSIX) means a directory and leads on to the recursive part; other errors give up.
  if (unlinkat(dirfd, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (depth < MAX_TREE_DEPTH) {
    // On success the stream owns fd and closedir closes it; only the failure path closes it by
    // hand.
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      return;
    }
    // Names are gathered before anything is deleted, as readdir makes no promise about entries
    // removed during a scan.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    // The parameter dirfd hides the library function, hence the "::". The stream stays open during
    // the recursion because the children are removed relative to it.
    for (const std::string& n : names) remove_tree(::dirfd(d), n.c_str(), depth + 1);
    closedir(d);
  } else {
    close(fd);
  }
  unlinkat(dirfd, name, AT_REMOVEDIR);  // fails, harmlessly, where something was left
}

void remove_leftovers(const std::string& directory, const std::string& archive,
                      bool extraction_too) {
  int dirfd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  // The stream gets a duplicate descriptor, since closedir closes its own while dirfd is still
  // needed for the removals below.
  DIR* d = fdopendir(dup(dirfd));
  std::vector<std::string> doomed;
  if (d) {
    while (struct dirent* e = readdir(d)) {
      if (zip_is_create_temporary(e->d_name, archive) ||
          (extraction_too && zip_is_extract_temporary(e->d_name))) {
        doomed.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  for (const std::string& name : doomed) remove_tree(dirfd, name.c_str(), 0);
  close(dirfd);
}

time_t modification_time(const std::string& path) {
  struct stat sb;
  // A file that cannot be examined counts as time 0, so it sorts among the oldest.
  return stat(path.c_str(), &sb) == 0 ? sb.st_mtime : 0;
}

}  // namespace

int nuvix_zip(int type, const std::string& archive, const ZipFileList* files, int threads) {
  if (type == ZIP_CREATE) {
    ZIP_CREATE_OPTIONS options;
    options.threads = threads;
    static const ZipFileList none;
    return nuvix_zip_create(archive, files ? *files : none, options);
  }
  // Only a list of exactly one name gives a destination; null, empty or longer lists extract into
  // the working directory.
  const char* destination = (files && files->size() == 1) ? (*files)[0].c_str() : ".";
  return nuvix_zip_extract(archive, destination, ZIP_EXTRACT_OPTIONS());
}

int nuvix_zip_create(const std::string& archive, const ZipFileList& files,
                     const ZIP_CREATE_OPTIONS& options) {
  // Creating needs the compression library only; the ZIP library is left unmapped.
  if (!zlib_engine()) return NUVIX_ZIP_ENGINE_MISSING;
  // Paths are used whole: nothing is cut or refused for its length.
  if (nuvix_file_exists(archive.c_str()) && nuvix_delete_file(archive.c_str()) != 0) {
    return NUVIX_ZIP_DELETE_FAILED;
  }
  return zip_create_archive(archive, &files, options);
}

int nuvix_zip_extract(const std::string& archive, const std::string& destination,
                      const ZIP_EXTRACT_OPTIONS& options) {
  // A missing archive is the facade's own answer; the library is not even loaded for it.
  if (!nuvix_file_exists(archive.c_str())) return NUVIX_ZIP_MISSING_ARCHIVE;
  if (!zip_engine()) return NUVIX_ZIP_ENGINE_MISSING;
  return zip_extract_all(archive.c_str(), destination.c_str(), options);
}

int nuvix_zip(int type, const std::string& archive, const std::string& file) {
  ZipFileList files(1, file);
  return nuvix_zip(type, archive, &files);
}

extern "C" int nuvix_zip(int type, const char* archive, const char* file) {
  if (!archive || !file) return NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_INVAL);
  // The explicit std::string arguments select the C++ overload; passing the raw pointers would
  // match this function again and recurse without end.
  return nuvix_zip(type, std::string(archive), std::string(file));
}

void nuvix_zip_remove_temporaries(const std::string& archive) {
  size_t slash = archive.rfind('/');
  // The slash is kept, so "/a.zip" splits into "/" and "a.zip" rather than an empty directory.
  std::string dir = slash == std::string::npos ? "." : archive.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? archive : archive.substr(slash + 1);
  if (!base.empty()) remove_leftovers(dir, base, false);
}

bool nuvix_zip_is_leftover(const std::string& name, const std::string& archive) {
  return zip_is_extract_temporary(name.c_str()) || zip_is_create_temporary(name.c_str(), archive);
}

void nuvix_zip_remove_leftovers(const std::string& directory, const std::string& archive) {
  remove_leftovers(directory, archive, true);
}

bool StringVectorSort(const std::string& a, const std::string& b) {
  // Name outranks time and ascending outranks descending when several flags are set. With neither
  // key set all names compare equal, and the stable sort keeps their order.
  if ((g_ucSort & SORT_NAME) && (g_ucSort & SORT_ASCENDING)) return a < b;
  if ((g_ucSort & SORT_NAME) && (g_ucSort & SORT_DESCENDING)) return a > b;
  if (g_ucSort & SORT_TIME) {
    time_t ta = modification_time(a);
    time_t tb = modification_time(b);
    return (g_ucSort & SORT_ASCENDING) ? ta < tb : ta > tb;
  }
  return false;
}

bool nuvix_filelist(const std::string& directory, const std::string& pattern, ZipFileList* files,
                    unsigned char sort_flags, bool clear) {
  g_ucSort = sort_flags;
  if (!files) return false;
  if (clear) files->clear();
  std::string dir = directory;
  std::replace(dir.begin(), dir.end(), '\\', '/');
  // For "/" this leaves dir empty: the scanner is handed "/" again, while paths come out as
  // "/name" with a single slash.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  DirScanner scanner(dir.empty() ? std::string("/") : dir);
  std::string name;
  while (scanner.scan(name)) {
    std::string path = dir + "/" + name;
    if (is_file(path.c_str()) && name_matches(name, pattern)) files->push_back(path);
  }
  // Sorts the whole list, so with clear false earlier entries are mixed in with the new ones.
  std::stable_sort(files->begin(), files->end(), StringVectorSort);
  return true;
}

int nuvix_UnzipToMemory(const char* archive, const char* entry, std::string& result) {
  if (!archive || !entry || !zip_engine()) return 0;
  int err = 0;
  zip_t* za = zip_engine()->zip_open(archive, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) return 0;
  int ok = 0;
  zip_stat_t st;
  zip_engine()->zip_stat_init(&st);
  // An entry without a recorded size is refused, because the reading below is measured against it.
  if (zip_engine()->zip_stat(za, entry, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      !((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)) {
    zip_file_t* zf = zip_engine()->zip_fopen(za, entry, 0);
    if (zf) {
      std::string data;
      char buf[65536];
      zip_int64_t n;
      bool too_long = false;
      while ((n = zip_engine()->zip_fread(zf, buf, sizeof buf)) > 0) {
        // Checked before appending, so data never grows beyond the recorded size, however much the
        // entry expands to.
        if (data.size() + (size_t)n > st.size) {
          too_long = true;
          break;
        }
        data.append(buf, (size_t)n);
      }
      int close_rc = zip_engine()->zip_fclose(zf);
      // n is 0 only at a proper end of data and negative on a read error. An empty entry passes
      // with 0 bytes against size 0. The caller's string is replaced only here, so a failure
      // leaves it as it was.
      if (n == 0 && !too_long && close_rc == 0 && data.size() == st.size) {
        result.swap(data);
        ok = 1;
      }
    }
  }
  zip_engine()->zip_discard(za);
  return ok;
}
