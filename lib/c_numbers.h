// Numbers as files and messages carry them: read and written in the C conventions (a '.'
// decimal point, no grouping) whatever locale the process has set. Every reader or writer of
// init_data.xml, job.xml, checkpoints, status messages and the like goes through these.
// They keep one C locale object, made on first use; all are safe from several threads.
#ifndef NUVIX_C_NUMBERS_H
#define NUVIX_C_NUMBERS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

// strtod in the C locale.
double c_strtod(const char* text, char** end);

// atof in the C locale: 0 where text holds no number.
double c_atof(const char* text);

// strtol, strtoul and strtoull in the C locale (errno as the standard ones set it).
long c_strtol(const char* text, char** end, int base);
unsigned long c_strtoul(const char* text, char** end, int base);
unsigned long long c_strtoull(const char* text, char** end, int base);

// A real as records store it: "%.15g", or "%.17g" when that is what reads back
// as the same value. Returns buf.
const char* c_real_text(double x, char* buf, size_t size);

// snprintf, vsnprintf, fprintf and vfprintf with the C locale in force for the call.
int c_snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int c_vsnprintf(char* buf, size_t size, const char* format, va_list args);
int c_fprintf(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
int c_vfprintf(FILE* f, const char* format, va_list args);

// sscanf with the C locale in force for the call.
int c_sscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

#endif
