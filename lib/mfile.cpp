/*
 * Every append goes through reserve for room, is copied in behind the data_len pending bytes and
 * leaves a terminating NUL that data_len does not count. Flush passes the pending bytes to the
 * stream and empties the buffer but keeps its memory, while close and get_buf give the memory up,
 * after which open or the next append allocates afresh. Appending needs no open file, so the
 * object can also build text purely in memory for get_buf to take away.
 */
#include "mfile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_numbers.h"
#include "error_numbers.h"
#include "filesys.h"

#define MFILE_INITIAL_SIZE 65536
#define MFILE_FORMAT_BUFSIZE 100000

MFILE::MFILE() : data(nullptr), data_len(0), file(nullptr), capacity_(0) {
    data = static_cast<char*>(malloc(MFILE_INITIAL_SIZE));
    if (data) {
        data[0] = 0;
        capacity_ = MFILE_INITIAL_SIZE;
    }
}

MFILE::~MFILE() {
    free(data);
}

// Grows data so it holds `needed` bytes; doubles to keep appends amortised.
bool MFILE::reserve(size_t needed) {
    if (data && needed <= static_cast<size_t>(capacity_)) return true;
    size_t cap = capacity_ > 0 ? static_cast<size_t>(capacity_) : MFILE_INITIAL_SIZE;
    while (cap < needed) cap *= 2;
    // Capacity is kept in an int. Doubling from 65536 goes up to 2^30, and the next step, 2^31, is
    // refused here. A request for 70000 bytes ends at 131072.
    if (cap > 0x7fffffff) return false;
    char* p = static_cast<char*>(realloc(data, cap));
    if (!p) return false;
    // With data null, realloc acts as malloc and the new block holds garbage, so the terminator
    // has to be set.
    if (!data) p[0] = 0;
    data = p;
    capacity_ = static_cast<int>(cap);
    return true;
}

int MFILE::open(const char* path, const char* mode) {
    file = nuvix_fopen(path, mode);
    if (!file) return ERR_FOPEN_FAILED;
    if (!data) {
        data = static_cast<char*>(malloc(MFILE_INITIAL_SIZE));
        if (data) {
            data[0] = 0;
            capacity_ = MFILE_INITIAL_SIZE;
        }
    }
    return 0;
}

int MFILE::vprintf(const char* format, va_list ap) {
    char* buf = static_cast<char*>(malloc(MFILE_FORMAT_BUFSIZE));
    if (!buf) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n",
                data_len, MFILE_FORMAT_BUFSIZE);
        exit(1);
    }
    int k = c_vsnprintf(buf, MFILE_FORMAT_BUFSIZE, format, ap);
    // The result excludes the NUL, so 99999 characters is the longest text that fits. Longer text
    // is rejected whole, leaving the pending bytes untouched.
    if (k < 0 || k >= MFILE_FORMAT_BUFSIZE) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, MFILE_FORMAT_BUFSIZE);
        free(buf);
        return -1;
    }
    if (!reserve(static_cast<size_t>(data_len) + k + 1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n",
                data_len, k);
        exit(1);
    }
    memcpy(data + data_len, buf, static_cast<size_t>(k) + 1);
    data_len += k;
    free(buf);
    return k;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

size_t MFILE::write(const void* p, size_t size, size_t nitems) {
    size_t n = size * nitems;
    // Dividing back detects a product that wrapped around; testing nitems first avoids dividing by
    // zero.
    if ((nitems && n / nitems != size) ||
        !reserve(static_cast<size_t>(data_len) + n + 1)) {
        fprintf(stderr,
                "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                data_len, static_cast<unsigned long>(size),
                static_cast<unsigned long>(nitems));
        exit(1);
    }
    if (n) memcpy(data + data_len, p, n);
    data_len += static_cast<int>(n);
    data[data_len] = 0;
    return nitems;
}

int MFILE::_putchar(char c) {
    if (!reserve(static_cast<size_t>(data_len) + 2)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", data_len);
        exit(1);
    }
    data[data_len++] = c;
    data[data_len] = 0;
    // Going through unsigned char makes byte 0xFF return 255 rather than -1, which would look like
    // EOF.
    return static_cast<unsigned char>(c);
}

int MFILE::puts(const char* s) {
    size_t n = strlen(s);
    if (!reserve(static_cast<size_t>(data_len) + n + 1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n",
                data_len, static_cast<int>(n));
        exit(1);
    }
    memcpy(data + data_len, s, n + 1);
    data_len += static_cast<int>(n);
    return static_cast<int>(n);
}

int MFILE::flush() {
    if (!file) {
        data_len = 0;
        if (data) data[0] = 0;
        return 0;
    }
    size_t want = static_cast<size_t>(data_len);
    size_t n = want ? fwrite(data, 1, want, file) : 0;
    // Emptied before the result is checked, so bytes from a failed write are dropped and a later
    // flush cannot write part of them twice.
    data_len = 0;
    if (data) data[0] = 0;
    if (n != want) return ERR_FWRITE_FAILED;
    if (fflush(file) != 0) return ERR_FFLUSH_FAILED;
    // EINVAL: a pipe or terminal has nothing to sync, which is no failure.
    if (fsync(fileno(file)) != 0 && errno != EINVAL) return ERR_FSYNC_FAILED;
    return 0;
}

int MFILE::close() {
    if (file) {
        flush();  // close reports success whatever the flush gave
        fclose(file);
        file = nullptr;
    }
    free(data);
    data = nullptr;
    data_len = 0;
    capacity_ = 0;
    return 0;
}

// Counts only what has reached the stream; pending bytes are not included.
long MFILE::tell() const {
    return file ? ftell(file) : -1;
}

void MFILE::get_buf(char*& buf, int& len) {
    buf = data;
    len = data_len;
    // Forgetting the block keeps the destructor from freeing what the caller now owns.
    data = nullptr;
    data_len = 0;
    capacity_ = 0;
}
