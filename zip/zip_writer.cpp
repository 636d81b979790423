// The archive's records, written as libzip writes them for the facade's settings. Ours rather
// than libzip's own writing because libzip keeps every added entry's full record (its source,
// its dirent, the names in several encodings: about 650 bytes) until the archive is closed,
// and only compresses at the close; there is no way to hand it an entry and let it go.
#include "zip_writer.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include <zip.h>  // the ZIP_ER_* codes, which the facade's results carry

#include "zip_engine.h"
#include "zip_facade.h"

namespace {

// Holds any one header or central record (a name is at most 65,535 bytes) with room to spare.
const size_t OUT_BUFFER = 128 * 1024;
const size_t IN_BUFFER = 64 * 1024;
const size_t ARENA_CHUNK = 1024 * 1024;

const uint32_t LOCAL_SIGNATURE = 0x04034b50;
const uint32_t CENTRAL_SIGNATURE = 0x02014b50;
const uint32_t END_SIGNATURE = 0x06054b50;
const uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
const uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;

const uint16_t VERSION_DEFLATE = 20;
const uint16_t VERSION_ZIP64 = 45;
const uint16_t MADE_BY_UNIX = (3 << 8) | 63;
const uint16_t METHOD_DEFLATE = 8;
const uint16_t FLAG_MAXIMUM_COMPRESSION = 0x0002;
const uint16_t FLAG_UTF8 = 0x0800;
const uint16_t ZIP64_EXTRA_ID = 0x0001;

const size_t LOCAL_HEADER = 30;
const size_t CENTRAL_HEADER = 46;

// A 32-bit field that holds this says the value is in the zip64 extra field.
const uint64_t ZIP64_MARK = 0xFFFFFFFFu;

// What the central directory needs of an entry; stored unaligned in the arena, name after.
struct CENTRAL_RECORD {
  uint64_t offset;  // of the local header, from the writer's start
  uint64_t compressed;
  uint64_t size;
  uint32_t crc;
  uint32_t external;
  uint16_t time;
  uint16_t date;
  uint16_t flags;
  uint16_t name_length;
};

int engine_error(int code) { return NUVIX_ZIP_ENGINE_ERROR(code); }

unsigned char* put16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  return p + 2;
}
unsigned char* put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
  return p + 4;
}
unsigned char* put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
  return p + 8;
}
uint32_t field32(uint64_t v) { return v >= ZIP64_MARK ? (uint32_t)ZIP64_MARK : (uint32_t)v; }

// libzip's guess of a name's encoding: UTF-8 when it has bytes above ASCII, all in well-formed
// sequences (overlong forms and surrogates pass), and no control character but tab, line feed
// and carriage return; otherwise the name is taken as it is, without the UTF-8 flag.
bool guessed_utf8(const unsigned char* s, size_t n) {
  bool beyond_ascii = false;
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      i++;
      continue;
    }
    beyond_ascii = true;
    size_t follow = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    if (!follow || i + follow >= n) return false;
    for (size_t k = 1; k <= follow; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return beyond_ascii;
}

// MS-DOS date and time in local time, as libzip makes them: years before 1980 count as 1980
// (month, day and time kept), later ones are cut to the field's 16 bits.
void dos_time(time_t t, uint16_t& time, uint16_t& date) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  int year = std::max(tm.tm_year + 1900, 1980) - 1980;
  time = (uint16_t)((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1));
  date = (uint16_t)((year << 9) + ((tm.tm_mon + 1) << 5) + tm.tm_mday);
}

int write_at(int fd, const unsigned char* p, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t k = pwrite(fd, p, n, (off_t)at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return engine_error(ZIP_ER_WRITE);
    p += k;
    n -= (size_t)k;
    at += (uint64_t)k;
  }
  return 0;
}

int flush_out(ZIP_WRITER& w) {
  int rc = write_at(w.fd, w.out.get(), w.used, w.written);
  if (rc) return rc;
  w.written += w.used;
  w.used = 0;
  return 0;
}

// Room for n (at most OUT_BUFFER) more bytes in the buffer.
int make_room(ZIP_WRITER& w, size_t n) {
  return OUT_BUFFER - w.used >= n ? 0 : flush_out(w);
}

ssize_t read_some(int fd, unsigned char* p, size_t n) {
  for (;;) {
    ssize_t k = read(fd, p, n);
    if (k >= 0 || errno != EINTR) return k;
  }
}

// Deflates fd to its end into the writer's buffer.
int deflate_data(ZIP_WRITER& w, ZIP_DEFLATER& d, int fd, uint32_t& crc, uint64_t& size,
                 uint64_t& compressed) {
  const ZLIB_ENGINE* z = zlib_engine();
  z_stream& s = d.stream;
  uint64_t start = w.written + w.used;
  crc = 0;
  size = 0;
  bool end = false;
  int rc = 0;
  for (;;) {
    if (s.avail_in == 0 && !end) {
      ssize_t n = read_some(fd, d.in.get(), IN_BUFFER);
      if (n < 0) {
        rc = engine_error(ZIP_ER_READ);
        break;
      }
      end = n == 0;
      crc = (uint32_t)z->crc32(crc, d.in.get(), (uInt)n);
      size += (uint64_t)n;
      s.next_in = d.in.get();
      s.avail_in = (uInt)n;
    }
    if (w.used == OUT_BUFFER && (rc = flush_out(w)) != 0) break;
    s.next_out = w.out.get() + w.used;
    s.avail_out = (uInt)(OUT_BUFFER - w.used);
    int r = z->deflate(&s, end ? Z_FINISH : Z_NO_FLUSH);
    w.used = OUT_BUFFER - s.avail_out;
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) {
      rc = engine_error(ZIP_ER_ZLIB);
      break;
    }
  }
  compressed = w.written + w.used - start;
  s.avail_in = 0;
  z->deflateReset(&s);
  return rc;
}

// The sizes and checksum, known once the data is out, go into the header left for them.
int patch_local_header(ZIP_WRITER& w, uint64_t header_at, size_t name_length, bool zip64,
                       uint32_t crc, uint64_t size, uint64_t compressed) {
  if (!zip64 && (size >= ZIP64_MARK || compressed >= ZIP64_MARK)) {
    return engine_error(ZIP_ER_CHANGED);  // grew past 4 GiB after it was looked at
  }
  unsigned char fields[12];
  unsigned char* p = put32(fields, crc);
  p = put32(p, zip64 ? (uint32_t)ZIP64_MARK : (uint32_t)compressed);
  put32(p, zip64 ? (uint32_t)ZIP64_MARK : (uint32_t)size);
  unsigned char sizes[16];
  put64(put64(sizes, size), compressed);
  uint64_t fields_at = header_at + 14;
  uint64_t sizes_at = header_at + LOCAL_HEADER + name_length + 4;
  if (header_at >= w.written) {
    memcpy(w.out.get() + (fields_at - w.written), fields, sizeof fields);
    if (zip64) memcpy(w.out.get() + (sizes_at - w.written), sizes, sizeof sizes);
    return 0;
  }
  int rc = write_at(w.fd, fields, sizeof fields, fields_at);
  if (!rc && zip64) rc = write_at(w.fd, sizes, sizeof sizes, sizes_at);
  return rc;
}

int add_central(ZIP_CENTRAL_ARENA& a, const CENTRAL_RECORD& r, const char* name) {
  size_t n = sizeof r + r.name_length;
  if (a.chunks.empty() || ARENA_CHUNK - a.used.back() < n) {
    unsigned char* chunk = new (std::nothrow) unsigned char[ARENA_CHUNK];
    if (!chunk) return engine_error(ZIP_ER_MEMORY);
    a.chunks.emplace_back(chunk);
    a.used.push_back(0);
  }
  unsigned char* p = a.chunks.back().get() + a.used.back();
  memcpy(p, &r, sizeof r);
  memcpy(p + sizeof r, name, r.name_length);
  a.used.back() += n;
  a.entries++;
  return 0;
}

// Calls f(record, name) for every entry of the arena in order.
template <typename F>
int each_central(const ZIP_CENTRAL_ARENA& a, F f) {
  for (size_t c = 0; c < a.chunks.size(); c++) {
    const unsigned char* p = a.chunks[c].get();
    const unsigned char* end = p + a.used[c];
    while (p < end) {
      CENTRAL_RECORD r;
      memcpy(&r, p, sizeof r);
      int rc = f(r, p + sizeof r);
      if (rc) return rc;
      p += sizeof r + r.name_length;
    }
  }
  return 0;
}

// wide_seen: set when the record needs the zip64 extra field.
int put_central(ZIP_WRITER& out, const CENTRAL_RECORD& r, const unsigned char* name,
                uint64_t base, bool& wide_seen) {
  uint64_t offset = base + r.offset;
  uint64_t wide[3];
  size_t n_wide = 0;
  if (r.size >= ZIP64_MARK) wide[n_wide++] = r.size;
  if (r.compressed >= ZIP64_MARK) wide[n_wide++] = r.compressed;
  if (offset >= ZIP64_MARK) wide[n_wide++] = offset;
  size_t extra = n_wide ? 4 + 8 * n_wide : 0;
  wide_seen = wide_seen || n_wide > 0;
  int rc = make_room(out, CENTRAL_HEADER + r.name_length + extra);
  if (rc) return rc;
  unsigned char* p = out.out.get() + out.used;
  p = put32(p, CENTRAL_SIGNATURE);
  p = put16(p, MADE_BY_UNIX);
  p = put16(p, n_wide ? VERSION_ZIP64 : VERSION_DEFLATE);
  p = put16(p, r.flags);
  p = put16(p, METHOD_DEFLATE);
  p = put16(p, r.time);
  p = put16(p, r.date);
  p = put32(p, r.crc);
  p = put32(p, field32(r.compressed));
  p = put32(p, field32(r.size));
  p = put16(p, r.name_length);
  p = put16(p, (uint16_t)extra);
  p = put16(p, 0);  // comment
  p = put16(p, 0);  // disk
  p = put16(p, 0);  // internal attributes
  p = put32(p, r.external);
  p = put32(p, field32(offset));
  memcpy(p, name, r.name_length);
  p += r.name_length;
  if (n_wide) {
    p = put16(p, ZIP64_EXTRA_ID);
    p = put16(p, (uint16_t)(8 * n_wide));
    for (size_t i = 0; i < n_wide; i++) p = put64(p, wide[i]);
  }
  out.used = (size_t)(p - out.out.get());
  return 0;
}

// The zip64 end records come whenever anything needed zip64, an entry's record included.
int put_end_records(ZIP_WRITER& out, uint64_t entries, uint64_t directory_at,
                    uint64_t directory_size, bool wide_seen) {
  int rc = make_room(out, 56 + 20 + 22);
  if (rc) return rc;
  unsigned char* p = out.out.get() + out.used;
  if (wide_seen || entries > 0xFFFF || directory_at >= ZIP64_MARK || directory_size >= ZIP64_MARK) {
    uint64_t zip64_end_at = directory_at + directory_size;
    p = put32(p, ZIP64_END_SIGNATURE);
    p = put64(p, 44);  // the record's size after this field
    p = put16(p, VERSION_ZIP64);
    p = put16(p, VERSION_ZIP64);
    p = put32(p, 0);
    p = put32(p, 0);
    p = put64(p, entries);
    p = put64(p, entries);
    p = put64(p, directory_size);
    p = put64(p, directory_at);
    p = put32(p, ZIP64_LOCATOR_SIGNATURE);
    p = put32(p, 0);
    p = put64(p, zip64_end_at);
    p = put32(p, 1);
  }
  uint16_t entries16 = entries > 0xFFFF ? 0xFFFF : (uint16_t)entries;
  p = put32(p, END_SIGNATURE);
  p = put16(p, 0);
  p = put16(p, 0);
  p = put16(p, entries16);
  p = put16(p, entries16);
  p = put32(p, field32(directory_size));
  p = put32(p, field32(directory_at));
  p = put16(p, 0);  // comment
  out.used = (size_t)(p - out.out.get());
  return 0;
}

bool name_less(const unsigned char* a, const unsigned char* b) {
  CENTRAL_RECORD ra, rb;
  memcpy(&ra, a, sizeof ra);
  memcpy(&rb, b, sizeof rb);
  int c = memcmp(a + sizeof ra, b + sizeof rb, std::min(ra.name_length, rb.name_length));
  return c < 0 || (c == 0 && ra.name_length < rb.name_length);
}

}  // namespace

int zip_deflater_start(ZIP_DEFLATER& d) {
  const ZLIB_ENGINE* z = zlib_engine();
  if (!z) return NUVIX_ZIP_ENGINE_MISSING;
  d.in.reset(new (std::nothrow) unsigned char[IN_BUFFER]);
  if (!d.in) return engine_error(ZIP_ER_MEMORY);
  memset(&d.stream, 0, sizeof d.stream);
  // Raw Deflate at level 9 with the largest window and hash table: libzip's parameters,
  // found by comparing its archives' bytes, so the entries come out as they always did.
  int r = z->deflateInit2_(&d.stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY,
                           ZLIB_VERSION, (int)sizeof(z_stream));
  if (r != Z_OK) return engine_error(r == Z_MEM_ERROR ? ZIP_ER_MEMORY : ZIP_ER_ZLIB);
  d.ready = true;
  return 0;
}

void zip_deflater_release(ZIP_DEFLATER& d) {
  if (d.ready) zlib_engine()->deflateEnd(&d.stream);
  d.ready = false;
  d.in.reset();
}

int zip_writer_start(ZIP_WRITER& w, int fd) {
  w.fd = fd;
  w.out.reset(new (std::nothrow) unsigned char[OUT_BUFFER]);
  w.used = 0;
  w.written = 0;
  return w.out ? 0 : engine_error(ZIP_ER_MEMORY);
}

int zip_writer_add(ZIP_WRITER& w, ZIP_DEFLATER& d, const ZIP_ENTRY_INFO& info, int in_fd) {
  if (info.name_length > 0xFFFF) return engine_error(ZIP_ER_INVAL);
  const unsigned char* name = reinterpret_cast<const unsigned char*>(info.name);
  bool zip64 = info.listed_size >= ZIP64_MARK;
  CENTRAL_RECORD r;
  r.flags = FLAG_MAXIMUM_COMPRESSION | (guessed_utf8(name, info.name_length) ? FLAG_UTF8 : 0);
  dos_time(info.mtime, r.time, r.date);
  r.name_length = (uint16_t)info.name_length;
  // The permission bits, so that an unpacked program is still executable; the low byte
  // carries the read-only attribute of other systems.
  r.external = ((uint32_t)(S_IFREG | (info.mode & 07777)) << 16) | ((info.mode & S_IWUSR) ? 0 : 1);
  size_t header = LOCAL_HEADER + info.name_length + (zip64 ? 20 : 0);
  int rc = make_room(w, header);
  if (rc) return rc;
  r.offset = w.written + w.used;
  unsigned char* p = w.out.get() + w.used;
  p = put32(p, LOCAL_SIGNATURE);
  p = put16(p, zip64 ? VERSION_ZIP64 : VERSION_DEFLATE);
  p = put16(p, r.flags);
  p = put16(p, METHOD_DEFLATE);
  p = put16(p, r.time);
  p = put16(p, r.date);
  memset(p, 0, 12);  // checksum and sizes, once known
  p += 12;
  p = put16(p, r.name_length);
  p = put16(p, zip64 ? 20 : 0);
  memcpy(p, name, info.name_length);
  p += info.name_length;
  if (zip64) {
    p = put16(p, ZIP64_EXTRA_ID);
    p = put16(p, 16);
    memset(p, 0, 16);
    p += 16;
  }
  w.used += header;
  rc = deflate_data(w, d, in_fd, r.crc, r.size, r.compressed);
  if (!rc) rc = patch_local_header(w, r.offset, info.name_length, zip64, r.crc, r.size, r.compressed);
  if (!rc) rc = add_central(w.central, r, info.name);
  return rc;
}

int zip_writer_flush(ZIP_WRITER& w) {
  int rc = w.used ? flush_out(w) : 0;
  w.out.reset();
  w.used = 0;
  return rc;
}

uint64_t zip_writer_size(const ZIP_WRITER& w) { return w.written + w.used; }

bool zip_writers_share_a_name(const ZIP_WRITER* const* writers, size_t count) {
  std::vector<const unsigned char*> records;
  uint64_t entries = 0;
  for (size_t k = 0; k < count; k++) entries += writers[k]->central.entries;
  records.reserve((size_t)entries);  // no doubling: this runs at the memory peak of a pack
  for (size_t k = 0; k < count; k++) {
    const ZIP_CENTRAL_ARENA& a = writers[k]->central;
    for (size_t c = 0; c < a.chunks.size(); c++) {
      const unsigned char* p = a.chunks[c].get();
      const unsigned char* end = p + a.used[c];
      while (p < end) {
        records.push_back(p);
        CENTRAL_RECORD r;
        memcpy(&r, p, sizeof r);
        p += sizeof r + r.name_length;
      }
    }
  }
  std::sort(records.begin(), records.end(), name_less);
  for (size_t i = 1; i < records.size(); i++) {
    if (!name_less(records[i - 1], records[i])) return true;
  }
  return false;
}

int zip_writer_finish(int fd, uint64_t at, const ZIP_WRITER* const* writers,
                      const uint64_t* bases, size_t count) {
  ZIP_WRITER out;
  int rc = zip_writer_start(out, fd);
  out.written = at;
  uint64_t entries = 0;
  bool wide_seen = false;
  for (size_t k = 0; !rc && k < count; k++) {
    entries += writers[k]->central.entries;
    rc = each_central(writers[k]->central, [&](const CENTRAL_RECORD& r, const unsigned char* name) {
      return put_central(out, r, name, bases[k], wide_seen);
    });
  }
  if (!rc) rc = put_end_records(out, entries, at, out.written + out.used - at, wide_seen);
  if (!rc) rc = zip_writer_flush(out);
  return rc;
}
