// Small string, time and error-text utilities that every module leans on:
// the wall clock as seconds, an interruption-proof sleep, whitespace
// stripping, splitting a command line into arguments, a finiteness test,
// bounded string copies and the texts of the error codes of error_numbers.h.
// None of these keep state except nuvixerror's buffer for unknown codes.
#ifndef NUVIX_STR_UTIL_H
#define NUVIX_STR_UTIL_H

#include <stddef.h>

#include <string>

#include "error_numbers.h"

// Seconds since the Unix epoch, microseconds as the fraction.
double dtime();

// Sleeps `seconds`, resuming after early wake-ups; returns within 10 ms of
// the requested end. Safe from several threads at once.
void nuvix_sleep(double seconds);

// ASCII whitespace only: a byte of 0x80 or above is never whitespace.
bool nuvix_is_space(int c);

// Removes whitespace from both ends, in place.
void strip_whitespace(char* s);
void strip_whitespace(std::string& s);

// text with control characters and DEL written as \xNN, so that a name from a task, an archive
// or a job file cannot forge a log line or steer the terminal that shows it.
std::string printable_text(const std::string& text);

// Splits `line` in place into arguments separated by whitespace; '...' and
// "..." group an argument, each closed only by its own kind (an unclosed one
// runs to the end); there is no escape character, and a quote inside a plain
// argument is an ordinary character. Fills argv and closes it with a null
// entry; argv needs room for (strlen(line) + 1) / 2 + 1 entries. Returns the
// number of arguments.
int parse_command_line(char* line, char** argv);

// Copies src to dst front to back, correct when dst lies before src in the
// same buffer.
void strcpy_overlap(char* dst, const char* src);

bool nuvix_is_finite(double x);

// Text of an error code. Unknown codes give "Error %d" in one static buffer
// that the next such call overwrites.
const char* nuvixerror(int code);

// Bounded copies: copy/append at most size-1 bytes, always terminate (when
// size > 0); return the length of the text they tried to create.
size_t nuvix_strlcpy(char* dst, const char* src, size_t size);
size_t nuvix_strlcat(char* dst, const char* src, size_t size);

// Array forms that take the capacity from the array type.
template <size_t N>
inline size_t safe_strcpy(char (&dst)[N], const char* src) {
    return nuvix_strlcpy(dst, src, N);
}
template <size_t N>
inline size_t safe_strcat(char (&dst)[N], const char* src) {
    return nuvix_strlcat(dst, src, N);
}

#endif
