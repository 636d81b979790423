// The ZIP library, loaded on first use. Jobs without archives never map it, nor the
// compression and crypto libraries it pulls in, so the job runner stays small and starts fast.
// zip_engine() returns the library's entry points, or null when it cannot be loaded.
// zlib_engine() returns those of the compression library the ZIP library is built on, loaded
// on its own (packing needs nothing else), or null: extraction then leaves decompression to
// the ZIP library, and packing cannot be done.
#ifndef NUVIX_ZIP_ENGINE_H
#define NUVIX_ZIP_ENGINE_H

#include <zip.h>
#include <zlib.h>

#define NUVIX_ZIP_ENTRY_POINTS(X)                                                           \
    X(zip_open) X(zip_close) X(zip_discard) X(zip_get_error) X(zip_error_code_zip)          \
    X(zip_source_file) X(zip_source_free) X(zip_file_add) X(zip_set_file_compression)       \
    X(zip_stat_init) X(zip_stat) X(zip_stat_index) X(zip_get_num_entries) X(zip_fopen)      \
    X(zip_fopen_index) X(zip_fread) X(zip_fclose) X(zip_file_get_error)                     \
    X(zip_compression_method_supported) X(zip_file_get_external_attributes)               \
    X(zip_source_zip) X(zip_source_function_create) X(zip_open_from_source)                 \
    X(zip_error_init) X(zip_error_fini)

struct ZIP_ENGINE {
#define NUVIX_ZIP_POINTER(name) decltype(&::name) name;
    NUVIX_ZIP_ENTRY_POINTS(NUVIX_ZIP_POINTER)
#undef NUVIX_ZIP_POINTER
};

const ZIP_ENGINE* zip_engine();

#define NUVIX_ZLIB_ENTRY_POINTS(X)                                                \
    X(inflateInit2_) X(inflate) X(inflateReset) X(inflateEnd)                     \
    X(deflateInit2_) X(deflate) X(deflateReset) X(deflateEnd) X(crc32)

struct ZLIB_ENGINE {
#define NUVIX_ZIP_POINTER(name) decltype(&::name) name;
    NUVIX_ZLIB_ENTRY_POINTS(NUVIX_ZIP_POINTER)
#undef NUVIX_ZIP_POINTER
};

const ZLIB_ENGINE* zlib_engine();

#endif
