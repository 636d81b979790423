#include "miofile.h"

#include <string.h>

#include "c_numbers.h"

MIOFILE::MIOFILE()
    : mfile_sink(nullptr), write_buf(nullptr), write_buf_size(0),
      read_pos(nullptr), file(nullptr) {}

void MIOFILE::init_file(FILE* f) { file = f; }

void MIOFILE::init_mfile(MFILE* m) { mfile_sink = m; }

void MIOFILE::init_buf_read(const char* text) { read_pos = text; }

void MIOFILE::init_buf_write(char* buf, int size) {
    write_buf = buf;
    write_buf_size = size;
    if (buf && size > 0) buf[0] = 0;
}

int MIOFILE::_getc() {
    // A stream belongs to one thread (see the header), so the per-call lock
    // of fgetc buys nothing here.
    if (file) return getc_unlocked(file);
    if (!read_pos || *read_pos == 0) return -1;
    // Memory mode widens a signed byte: 0x80-0xFF come back negative.
    return static_cast<signed char>(*read_pos++);
}

int MIOFILE::_ungetc(int c) {
    if (file) return ungetc(c, file);
    if (read_pos) read_pos--;
    return c;
}

char* MIOFILE::fgets(char* buf, int size) {
    if (file) return ::fgets(buf, size, file);
    if (!read_pos || size <= 0) return nullptr;
    const char* nl = strchr(read_pos, '\n');
    // A last line without a line feed is never returned in memory mode.
    if (!nl) return nullptr;
    size_t line_len = static_cast<size_t>(nl - read_pos) + 1;
    size_t n = line_len < static_cast<size_t>(size - 1) ? line_len : size - 1;
    memcpy(buf, read_pos, n);
    buf[n] = 0;
    read_pos += line_len;
    return buf;
}

int MIOFILE::vprintf(const char* format, va_list ap) {
    if (mfile_sink) return mfile_sink->vprintf(format, ap);
    if (file) return c_vfprintf(file, format, ap);
    if (!write_buf || write_buf_size <= 0) return 0;
    size_t cur = strnlen(write_buf, static_cast<size_t>(write_buf_size));
    if (cur >= static_cast<size_t>(write_buf_size)) {
        write_buf[write_buf_size - 1] = 0;
        return 0;
    }
    return c_vsnprintf(write_buf + cur, write_buf_size - cur, format, ap);
}

int MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

bool MIOFILE::eof() const {
    if (!file) return true;
    return feof(file) != 0;
}
