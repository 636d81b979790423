// MIOFILE: the character stream under the XML parser and the record writers.
// It reads from a stdio file or a caller's NUL-terminated text, and writes to
// a stdio file, an MFILE or a caller's fixed buffer (cut and terminated).
// It never opens, flushes or closes what it is given. A stream and the FILE
// it reads belong to one thread at a time (reads take no stdio lock).
// printf formats numbers in the C conventions whatever the locale: records
// written through it are read back by other processes.
#ifndef NUVIX_MIOFILE_H
#define NUVIX_MIOFILE_H

#include <stdarg.h>
#include <stdio.h>

#include "mfile.h"

class MIOFILE {
public:
    MFILE* mfile_sink;      // when set, all output goes here (not owned)
    char* write_buf;        // caller's output buffer (not owned)
    int write_buf_size;     // capacity of write_buf, NUL included
    const char* read_pos;   // next character of a caller's text (not owned)
    FILE* file;             // stdio stream for reading and writing (not owned)

    MIOFILE();
    ~MIOFILE() {}

    void init_file(FILE* f);
    void init_mfile(MFILE* m);
    void init_buf_read(const char* text);
    void init_buf_write(char* buf, int size);

    // Next character, -1 at the end. In memory mode bytes 0x80-0xFF come
    // back negative (so 0xFF reads as the end).
    int _getc();
    int _ungetc(int c);
    char* fgets(char* buf, int size);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list ap);
    bool eof() const;
};

#endif
