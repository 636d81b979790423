// Lists the entries of a ZIP archive from its central directory, for nuvix-slot's summary.
// Reads only the directory records (names, sizes, methods); never extracts anything.
#ifndef NUVIX_SLOT_ZIP_LISTING_H
#define NUVIX_SLOT_ZIP_LISTING_H

#include <stdint.h>

#include <string>
#include <vector>

struct ZIP_LISTING_ENTRY {
  std::string name;
  uint64_t size;             // uncompressed bytes
  uint64_t compressed_size;
  int method;                // 0 stored, 8 deflated
};

// The compression method's name as an administrator reads it: "stored", "deflated", or
// "method N" for one this listing does not know.
std::string zip_method_name(int method);

// 0 and the entries, or -1 when the file is not a readable archive.
int list_zip_entries(const std::string& path, std::vector<ZIP_LISTING_ENTRY>& entries);

#endif
