// Streaming ZIP writer for archive creation (zip_create): each entry's local header and its
// Deflate data go out as the file is read, and per entry only what the central directory
// needs stays in memory (40 bytes and the name, in one arena), so an archive of a hundred
// thousand files costs a few megabytes. The records are those the facade has always written
// (level 9, names' encoding guessed, Unix permissions, zip64 end records past 65,535 entries).
// Several writers may fill part files on threads; zip_writer_finish then writes one central
// directory over all of them. Knows nothing of lists, confinement or temporary names.
#ifndef NUVIX_ZIP_WRITER_H
#define NUVIX_ZIP_WRITER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <vector>

#include <zlib.h>

// One thread's compression state, reused from entry to entry.
struct ZIP_DEFLATER {
  z_stream stream;
  bool ready = false;
  std::unique_ptr<unsigned char[]> in;  // read buffer, left uninitialised: only the pages
                                        // that small files touch are ever faulted in
};

// Compact per-entry records, chunk after chunk; a record never spans two chunks.
struct ZIP_CENTRAL_ARENA {
  std::vector<std::unique_ptr<unsigned char[]>> chunks;
  std::vector<size_t> used;  // bytes used in each chunk
  uint64_t entries = 0;
};

struct ZIP_WRITER {
  int fd = -1;                     // written from offset 0; not owned
  std::unique_ptr<unsigned char[]> out;  // bytes not yet written to fd (uninitialised)
  size_t used = 0;                       // of out
  uint64_t written = 0;            // bytes already written to fd
  ZIP_CENTRAL_ARENA central;       // offsets relative to this writer's start
};

// What an entry records of its file, as looked at before reading it.
struct ZIP_ENTRY_INFO {
  const char* name;
  size_t name_length;
  time_t mtime;
  mode_t mode;
  uint64_t listed_size;  // decides whether the local header makes room for zip64 sizes
};

// Both return 0 or a NUVIX_ZIP_* result (zip_facade.h).
int zip_deflater_start(ZIP_DEFLATER& d);
void zip_deflater_release(ZIP_DEFLATER& d);

// Starts writing entries at offset 0 of fd, a regular file open for reading and writing.
int zip_writer_start(ZIP_WRITER& w, int fd);

// Appends name's entry with the data read from in_fd to its end.
int zip_writer_add(ZIP_WRITER& w, ZIP_DEFLATER& d, const ZIP_ENTRY_INFO& info, int in_fd);

// Writes out what is buffered and releases the buffer; the records stay.
int zip_writer_flush(ZIP_WRITER& w);

// Bytes of entries written so far (all of them once flushed).
uint64_t zip_writer_size(const ZIP_WRITER& w);

// True when two entries of the writers share a name.
bool zip_writers_share_a_name(const ZIP_WRITER* const* writers, size_t count);

// Writes, at offset `at` of fd, the central directory of the writers' entries in order (the
// entries of writers[k] begin at bases[k] in fd) and the end records.
int zip_writer_finish(int fd, uint64_t at, const ZIP_WRITER* const* writers,
                      const uint64_t* bases, size_t count);

#endif
