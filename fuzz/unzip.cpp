// Extraction of arbitrary bytes as an archive: whatever the input, nothing may appear outside
// the destination directory, and nothing may leak or crash.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <set>
#include <string>

#include "filesys.h"
#include "zip_facade.h"

namespace {

std::string root;  // <tmp>/fuzz_unzip_XXXXXX holding in.zip and d/x

void remove_root() {
  if (root.empty()) return;
  clean_out_dir(root.c_str());
  rmdir(root.c_str());
}

void make_root() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_unzip_XXXXXX";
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

// Inputs whose entries claim more than this are skipped: writing them out would only measure
// the disk, and the free-space check is covered by the tests.
bool declared_size_is_small(const uint8_t* data, size_t size) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &error);
  if (!src) return false;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(src);
    return true;  // not readable as an archive: the facade must fail cleanly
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
  return total <= 16u * 1024 * 1024;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (root.empty()) make_root();
  if (!declared_size_is_small(data, size)) return 0;
  std::string archive = root + "/in.zip";
  FILE* f = fopen(archive.c_str(), "wb");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);

  ZipFileList dest{root + "/d/x"};
  nuvix_zip(ZIP_EXTRACT, archive, &dest);

  if (names_in(root) != std::set<std::string>{"d", "in.zip"}) abort();
  std::set<std::string> in_d = names_in(root + "/d");
  if (!in_d.empty() && in_d != std::set<std::string>{"x"}) abort();
  clean_out_dir((root + "/d").c_str());
  return 0;
}
