// Central-directory reader for archive listings.
#include "zip_listing.h"

#include <stdio.h>

namespace {

uint32_t get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }
uint64_t get64(const unsigned char* p) { return get32(p) | ((uint64_t)get32(p + 4) << 32); }

bool read_file(const std::string& path, std::string& data) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Sizes of 0xFFFFFFFF are in the Zip64 extra field, in this order.
void apply_zip64(const unsigned char* extra, size_t len, ZIP_LISTING_ENTRY& e,
                 bool size_in_extra, bool comp_in_extra) {
  size_t at = 0;
  while (at + 4 <= len) {
    uint32_t id = get16(extra + at);
    uint32_t size = get16(extra + at + 2);
    if (at + 4 + size > len) return;
    if (id == 1) {
      size_t k = at + 4;
      if (size_in_extra && k + 8 <= at + 4 + size) {
        e.size = get64(extra + k);
        k += 8;
      }
      if (comp_in_extra && k + 8 <= at + 4 + size) e.compressed_size = get64(extra + k);
      return;
    }
    at += 4 + size;
  }
}

}  // namespace

int list_zip_entries(const std::string& path, std::vector<ZIP_LISTING_ENTRY>& entries) {
  std::string data;
  if (!read_file(path, data) || data.size() < 22) return -1;
  const unsigned char* p = (const unsigned char*)data.data();
  size_t eocd = std::string::npos;
  size_t lowest = data.size() > 22 + 65535 ? data.size() - 22 - 65535 : 0;
  for (size_t at = data.size() - 22 + 1; at-- > lowest;) {
    if (get32(p + at) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string::npos) return -1;
  uint32_t count = get16(p + eocd + 10);
  uint64_t offset = get32(p + eocd + 16);
  for (uint32_t i = 0; i < count; i++) {
    if (offset + 46 > data.size() || get32(p + offset) != 0x02014b50) return -1;
    const unsigned char* h = p + offset;
    ZIP_LISTING_ENTRY e;
    e.method = (int)get16(h + 10);
    e.compressed_size = get32(h + 20);
    e.size = get32(h + 24);
    uint32_t name_len = get16(h + 28);
    uint32_t extra_len = get16(h + 30);
    uint32_t comment_len = get16(h + 32);
    if (offset + 46 + name_len + extra_len + comment_len > data.size()) return -1;
    e.name.assign((const char*)h + 46, name_len);
    apply_zip64(h + 46 + name_len, extra_len, e, e.size == 0xFFFFFFFFu,
                e.compressed_size == 0xFFFFFFFFu);
    entries.push_back(e);
    offset += 46 + name_len + extra_len + comment_len;
  }
  return 0;
}
