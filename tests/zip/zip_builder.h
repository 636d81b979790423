// Test-only ZIP writer that makes archives no well-behaved archiver would: names that climb
// out, links, duplicate names, encrypted flags, wrong sizes and checksums. Entries are stored,
// or wrapped in a single uncompressed Deflate block when deflate is set, or given as the
// Deflate bytes in raw.
#ifndef NUVIX_TEST_ZIP_BUILDER_H
#define NUVIX_TEST_ZIP_BUILDER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zip_builder {

struct ENTRY_RECIPE {
  std::string name;
  std::string data;
  uint32_t unix_mode = 0100644;  // S_IFREG | 0644; 0120777 for a link (data = target)
  bool encrypted = false;        // general-purpose flag bit 0 only
  bool deflate = false;
  int64_t declared_size = -1;    // uncompressed size written; -1 = the real one
  bool bad_crc = false;
  bool raw_given = false;  // raw holds the entry's Deflate bytes, written as they are
  std::string raw = {};
};

inline uint32_t crc32_of(const std::string& s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void put16(std::string& out, uint32_t v) {
  out += (char)(v & 0xFF);
  out += (char)((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline void put64(std::string& out, uint64_t v) {
  put32(out, (uint32_t)v);
  put32(out, (uint32_t)(v >> 32));
}

inline std::string stored_deflate_block(const std::string& data) {
  std::string out;
  out += (char)0x01;  // final block, no compression
  put16(out, (uint32_t)data.size());
  put16(out, (uint32_t)(~data.size() & 0xFFFF));
  return out + data;
}

inline std::string build(const std::vector<ENTRY_RECIPE>& entries) {
  std::string out;
  std::string central;
  for (const ENTRY_RECIPE& e : entries) {
    std::string payload = e.raw_given ? e.raw : e.deflate ? stored_deflate_block(e.data) : e.data;
    uint64_t size = e.declared_size < 0 ? e.data.size() : (uint64_t)e.declared_size;
    bool zip64 = size >= 0xFFFFFFFFu;
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 8);
      put64(extra, size);
    }
    uint32_t crc = crc32_of(e.data) ^ (e.bad_crc ? 1u : 0u);
    uint32_t flags = e.encrypted ? 1 : 0;
    uint32_t method = e.deflate || e.raw_given ? 8 : 0;
    uint32_t size32 = zip64 ? 0xFFFFFFFFu : (uint32_t)size;
    uint32_t offset = (uint32_t)out.size();
    put32(out, 0x04034b50);
    put16(out, zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, method);
    put16(out, 0);       // time
    put16(out, 0x5921);  // date: 2024-09-01
    put32(out, crc);
    put32(out, (uint32_t)payload.size());
    put32(out, size32);
    put16(out, (uint32_t)e.name.size());
    put16(out, (uint32_t)extra.size());
    out += e.name + extra + payload;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 45);  // made on Unix
    put16(central, zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x5921);
    put32(central, crc);
    put32(central, (uint32_t)payload.size());
    put32(central, size32);
    put16(central, (uint32_t)e.name.size());
    put16(central, (uint32_t)extra.size());
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name + extra;
  }
  uint32_t central_offset = (uint32_t)out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, (uint32_t)entries.size());
  put16(out, (uint32_t)entries.size());
  put32(out, (uint32_t)central.size());
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace zip_builder

#endif
