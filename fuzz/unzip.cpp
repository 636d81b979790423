// Extraction of arbitrary bytes as an archive: whatever the input, nothing may appear outside
// the destination directory, a failed extraction leaves the destination empty, and nothing
// may leak or crash.
#include <dirent.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <set>
#include <string>

#include "zip_facade.h"

namespace {

std::string root;  // <tmp>/fuzz_unzip_XXXXXX holding in.zip and d/x

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Removes the contents of path (and path itself when remove_self), links included and never
// followed. (The library's own cleaner keeps dangling links, which archives can make.)
void remove_tree(const std::string& path, bool remove_self) {
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (!remove_self) mkdir(path.c_str(), 0755);
}

void remove_root() {
  if (!root.empty()) remove_tree(root, true);
}

// Memory-backed when the machine has it: every run creates and removes files.
void make_root() {
  const char* tmp = getenv("TMPDIR");
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
  std::string pattern = base + "/fuzz_unzip_XXXXXX";
  char buf[4096];
  snprintf(buf, sizeof buf, "%s", pattern.c_str());
  if (!mkdtemp(buf)) abort();
  root = buf;
  mkdir((root + "/d").c_str(), 0755);
  atexit(remove_root);
}

std::set<std::string> names_in(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

enum INPUT_KIND { UNREADABLE, TOO_LARGE, READABLE };

// The facade opens the archive with the same library and flags before it looks at any entry,
// so bytes that cannot be opened here stop there too. Entries that claim more than 16 MB in
// all are skipped: writing them out would only measure the disk, and the free-space check is
// covered by the tests.
INPUT_KIND classify(const uint8_t* data, size_t size) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &error);
  if (!src) {
    zip_error_fini(&error);
    return UNREADABLE;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(src);
    return UNREADABLE;
  }
  zip_uint64_t total = 0;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    if (zip_stat_index(za, (zip_uint64_t)i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      total += st.size;
    }
  }
  zip_discard(za);
  return total <= 16u * 1024 * 1024 ? READABLE : TOO_LARGE;
}

// Most mutated inputs are unreadable; going to disk for each of them would cost several times
// the rest of the run. One in sixteen (chosen by content, so a run repeats) still takes the
// whole way, so the facade's own handling of an unreadable archive stays exercised.
bool sampled(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
  return (h & 15u) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (root.empty()) make_root();
  INPUT_KIND kind = classify(data, size);
  if (kind == TOO_LARGE || (kind == UNREADABLE && !sampled(data, size))) return 0;
  std::string archive = root + "/in.zip";
  FILE* f = fopen(archive.c_str(), "wb");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);

  ZipFileList dest{root + "/d/x"};
  int rc = nuvix_zip(ZIP_EXTRACT, archive, &dest);

  if (names_in(root) != std::set<std::string>{"d", "in.zip"}) abort();
  if (rc != 0 && !names_in(root + "/d/x").empty()) abort();
  std::set<std::string> in_d = names_in(root + "/d");
  if (in_d.empty()) return 0;
  if (in_d != std::set<std::string>{"x"}) abort();
  remove_tree(root + "/d", false);
  return 0;
}
