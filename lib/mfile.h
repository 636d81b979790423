// MFILE: an output file whose text is gathered in memory and written to its
// stdio stream in one piece on flush or close, so a reader never sees half a
// record. Used as a MIOFILE sink. Allocation failure ends the process with
// status 1 after a message on standard error. printf formats numbers in the
// C conventions whatever the process's locale.
#ifndef NUVIX_MFILE_H
#define NUVIX_MFILE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

class MFILE {
public:
    char* data;     // pending output, NUL-terminated after the pending bytes
    int data_len;   // number of pending bytes
    FILE* file;     // destination, owned after open()

    MFILE();
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    int open(const char* path, const char* mode);
    int vprintf(const char* format, va_list ap);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    size_t write(const void* p, size_t size, size_t nitems);
    int _putchar(char c);
    int puts(const char* s);
    int flush();
    int close();
    long tell() const;
    // Hands data and data_len to the caller, who then owns (and frees) it.
    void get_buf(char*& buf, int& len);

private:
    int capacity_;  // bytes allocated for data
    bool reserve(size_t needed);
};

#endif
