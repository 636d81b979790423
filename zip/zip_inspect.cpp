// Entry names of an archive and the meanings of the facade's result codes.
#include "zip_inspect.h"

#include "filesys.h"
#include "zip_engine.h"
#include "zip_facade.h"

// Reads an archive's directory through libzip without extracting any data, reduces an entry name
// to its top component, and turns result codes into text. The three functions share no state. A
// caller can pass each name gathered by the first to the second, and a non-zero result of the
// first to the third. Names are appended as the walk goes, so a failure part way leaves the
// earlier ones, and their sizes in the total, with the caller.
int nuvix_zip_entry_names(const std::string& archive, std::vector<std::string>& names,
                          unsigned long long* recorded_bytes) {
  if (!nuvix_file_exists(archive.c_str())) return NUVIX_ZIP_MISSING_ARCHIVE;
  const ZIP_ENGINE* engine = zip_engine();
  if (!engine) return NUVIX_ZIP_ENGINE_MISSING;
  int err = 0;
  zip_t* za = engine->zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // With err left at 0 the result would be the code whose text is "no error", so ZIP_ER_OPEN
  // stands in.
  if (!za) return NUVIX_ZIP_ENGINE_ERROR(err ? err : ZIP_ER_OPEN);
  int rc = 0;
  zip_int64_t n = engine->zip_get_num_entries(za, 0);
  if (n < 0) rc = NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_INCONS);
  for (zip_int64_t i = 0; !rc && i < n; i++) {
    zip_stat_t st;
    engine->zip_stat_init(&st);
    // A stat field holds a value only when its bit in valid is set, hence the test before name is
    // used; a missing size is merely left out of the total.
    if (engine->zip_stat_index(za, (zip_uint64_t)i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      rc = NUVIX_ZIP_ENGINE_ERROR(ZIP_ER_INCONS);
      break;
    }
    names.push_back(st.name);
    if (recorded_bytes && (st.valid & ZIP_STAT_SIZE)) {
      // The total sticks at the maximum instead of wrapping: with 10 left and a size of 25, a
      // plain sum would come out as 14 and pass for a tiny archive.
      unsigned long long room = ~0ULL - *recorded_bytes;
      *recorded_bytes = st.size > room ? ~0ULL : *recorded_bytes + st.size;
    }
  }
  engine->zip_discard(za);
  return rc;
}

std::string zip_entry_top_name(const std::string& entry) {
  if (entry.empty() || entry[0] == '/') return "";
  std::string top;
  size_t start = 0;
  // The walk goes on after top is found, because a later ".." still refuses the whole name:
  // "a/../b" gives "". For "a/" the last pass starts at the name's end, where substr yields an
  // empty part.
  while (start <= entry.size()) {
    size_t slash = entry.find('/', start);
    if (slash == std::string::npos) slash = entry.size();
    std::string part = entry.substr(start, slash - start);
    if (part == "..") return "";
    if (top.empty() && !part.empty() && part != ".") top = part;
    start = slash + 1;
  }
  return top;
}

const char* nuvix_zip_error_text(int code) {
  // The engine's own codes, worded for the log reader.
  static const char* const engine_texts[] = {
      "no error",
      "multi-disk ZIP archives are not supported",
      "renaming a temporary file failed",
      "closing the archive failed",
      "seek error",
      "read error",
      "write error",
      "CRC error: an entry's data is damaged",
      "the containing archive was closed",
      "no such file",
      "the file already exists",
      "can't open the file",
      "can't create a temporary file",
      "decompression error",
      "out of memory",
      "the entry has been changed",
      "compression method not supported",
      "premature end of file: the archive is cut short",
      "invalid argument",
      "not a ZIP archive",
      "internal error of the ZIP library",
      "the archive is inconsistent",
      "can't remove a file",
      "the entry has been deleted",
      "encryption method not supported",
      "the archive is read-only",
      "no password given",
      "wrong password",
      "operation not supported",
      "resource still in use",
      "tell error",
      "compressed data invalid",
      "operation cancelled",
  };
  const int engine_count = (int)(sizeof(engine_texts) / sizeof(engine_texts[0]));
  switch (code) {
    case NUVIX_ZIP_MISSING_ARCHIVE: return "the archive does not exist";
    case NUVIX_ZIP_UNSAFE_ENTRY:
      return "an entry would be written outside the directory or over a file it must not replace";
    case NUVIX_ZIP_DUPLICATE_ENTRY: return "two entries have the same name";
    case NUVIX_ZIP_ENCRYPTED_ENTRY: return "an entry is encrypted";
    case NUVIX_ZIP_SIZE_MISMATCH: return "an entry's data differs from its recorded size";
    case NUVIX_ZIP_WRITE_FAILED: return "a file or directory could not be written";
    case NUVIX_ZIP_NO_SPACE: return "the entries do not fit the free disk space";
    case NUVIX_ZIP_NOTHING_TO_DO: return "no file to pack";
    case NUVIX_ZIP_DELETE_FAILED: return "the old archive could not be removed";
    case NUVIX_ZIP_ENGINE_MISSING: return "the ZIP library could not be loaded";
    case NUVIX_ZIP_OVER_ALLOWANCE:
      return "the entries' recorded sizes add up to more than the slot's disk allowance";
    case NUVIX_ZIP_EXPANSION:
      return "the entries' recorded sizes add up to more than 1 GiB and 1,000 times the archive's size";
    case NUVIX_ZIP_LINK_OUTSIDE: return "a link leads outside the slot";
    default: break;
  }
  int engine_code = code - NUVIX_ZIP_ENGINE_ERROR_BASE;
  // The table is indexed by libzip's code, so its order must follow the ZIP_ER_* numbers: 211
  // gives 11, "can't open the file". Success, 0, falls below the range and reads as unknown.
  if (engine_code >= 0 && engine_code < engine_count) return engine_texts[engine_code];
  return "unknown ZIP error";
}
