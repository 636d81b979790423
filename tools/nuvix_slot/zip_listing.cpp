// Central-directory reader for archive listings.
#include "zip_listing.h"

#include <stdio.h>

#include <algorithm>

namespace {

// Assembled byte by byte, low byte first, so p needs no alignment and the host's byte order does
// not matter.
uint32_t get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }
uint64_t get64(const unsigned char* p) { return get32(p) | ((uint64_t)get32(p + 4) << 32); }

// Reads len bytes at offset; false when the file is shorter.
bool read_at(FILE* f, uint64_t offset, size_t len, std::string& out) {
  out.resize(len);
  if (fseeko(f, (off_t)offset, SEEK_SET) != 0) return false;
  return len == 0 || fread(&out[0], 1, len, f) == len;
}

// Sizes of 0xFFFFFFFF are in the Zip64 extra field, in this order.
void apply_zip64(const unsigned char* extra, size_t len, ZIP_LISTING_ENTRY& e,
                 bool size_in_extra, bool comp_in_extra) {
  size_t at = 0;
  while (at + 4 <= len) {
    uint32_t id = get16(extra + at);
    uint32_t size = get16(extra + at + 2);
    // A record that claims more bytes than remain ends the walk; e keeps its 32-bit values.
    if (at + 4 + size > len) return;
    if (id == 1) {
      size_t k = at + 4;
      // Only the values flagged by the caller are present, packed without gaps: with both, the
      // compressed size is 8 bytes into the record's data; alone, it comes first.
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

// On -1, entries still holds the records read before the bad one.
int parse_directory(const std::string& data, uint64_t count,
                    std::vector<ZIP_LISTING_ENTRY>& entries) {
  const unsigned char* p = (const unsigned char*)data.data();
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (offset + 46 > data.size() || get32(p + offset) != 0x02014b50) return -1;
    const unsigned char* h = p + offset;
    ZIP_LISTING_ENTRY e;
    e.method = (int)get16(h + 10);
    e.compressed_size = get32(h + 20);
    e.size = get32(h + 24);
    uint32_t name_len = get16(h + 28);
    uint32_t extra_len = get16(h + 30);
    uint32_t comment_len = get16(h + 32);
    // Must precede the name and extra field reads below, which trust these lengths. Each is at
    // most 65535, so the sum cannot overflow.
    if (offset + 46 + name_len + extra_len + comment_len > data.size()) return -1;
    e.name.assign((const char*)h + 46, name_len);
    // Both flags are worked out before the call, so overwriting e.size inside does not disturb
    // them.
    apply_zip64(h + 46 + name_len, extra_len, e, e.size == 0xFFFFFFFFu,
                e.compressed_size == 0xFFFFFFFFu);
    entries.push_back(e);
    offset += 46 + name_len + extra_len + comment_len;
  }
  return 0;
}

}  // namespace

// Only the end record and the central directory are read, so a large archive costs little.
int list_zip_entries(const std::string& path, std::vector<ZIP_LISTING_ENTRY>& entries) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  int rc = -1;
  std::string tail, dir;
  off_t file_size = (fseeko(f, 0, SEEK_END) == 0) ? ftello(f) : -1;
  if (file_size >= 22) {
    // The end record is 22 bytes plus a comment of at most 65535, so it must start within this
    // tail.
    size_t tail_len = (size_t)std::min<off_t>(file_size, 22 + 65535);
    if (read_at(f, (uint64_t)file_size - tail_len, tail_len, tail)) {
      const unsigned char* t = (const unsigned char*)tail.data();
      // Searches backwards, since a comment may follow the record. The decrement comes before the
      // body: a 22-byte tail starts at 1 and tests only position 0.
      for (size_t at = tail_len - 22 + 1; at-- > 0;) {
        if (get32(t + at) != 0x06054b50) continue;
        uint64_t count = get16(t + at + 10);
        uint64_t dir_size = get32(t + at + 12);
        uint64_t dir_offset = get32(t + at + 16);
        // Large archives keep the real values in the Zip64 end record, found through the
        // locator just before this one.
        std::string z64;
        // The locator takes the 20 bytes before the end record; its 64-bit offset field is 8 bytes
        // in, hence at - 12.
        if ((count == 0xFFFF || dir_offset == 0xFFFFFFFFu) && at >= 20 &&
            get32(t + at - 20) == 0x07064b50 && read_at(f, get64(t + at - 12), 56, z64) &&
            get32((const unsigned char*)z64.data()) == 0x06064b50) {
          const unsigned char* z = (const unsigned char*)z64.data();
          count = get64(z + 32);
          dir_size = get64(z + 40);
          dir_offset = get64(z + 48);
        }
        if (dir_offset + dir_size <= (uint64_t)file_size &&
            read_at(f, dir_offset, (size_t)dir_size, dir)) {
          rc = parse_directory(dir, count, entries);
        }
        // Only the last signature found is tried; if its directory cannot be read, rc stays -1.
        break;
      }
    }
  }
  fclose(f);
  return rc;
}

std::string zip_method_name(int method) {
  // The numbers of the ZIP format's "compression method" field.
  static const struct {
    int method;
    const char* name;
  } names[] = {{0, "stored"}, {8, "deflated"}, {9, "deflate64"}, {12, "bzip2"},
               {14, "lzma"},  {93, "zstd"},    {95, "xz"}};
  for (const auto& n : names) {
    if (n.method == method) return n.name;
  }
  // An unlisted number still gives usable text: 1 becomes "method 1".
  return "method " + std::to_string(method);
}
