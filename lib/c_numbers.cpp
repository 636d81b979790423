// The C locale object is made once and never freed: readers on other threads may hold it.
#include "c_numbers.h"

#include <locale.h>
#include <stdlib.h>

// Converts numbers to and from text by two routes around one shared locale object. The parsing
// calls hand it to the _l variants and leave the thread's locale alone, while the formatting and
// scanning calls switch the thread for one call through CLocaleScope. If newlocale fails, both
// routes work in whatever locale is already in force.
static locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

// Puts the C locale in force for this thread only, for the lifetime of the object.
namespace {
struct CLocaleScope {
    locale_t previous;
    // A successful uselocale returns the previous locale, never null, so a null here means nothing
    // was switched and the destructor has nothing to restore.
    CLocaleScope() : previous(c_locale() ? uselocale(c_locale()) : (locale_t)0) {}
    ~CLocaleScope() {
        if (previous) uselocale(previous);
    }
};
}  // namespace

double c_strtod(const char* text, char** end) {
    locale_t loc = c_locale();
    if (!loc) return strtod(text, end);
    return strtod_l(text, end, loc);
}

double c_atof(const char* text) { return c_strtod(text, nullptr); }

long c_strtol(const char* text, char** end, int base) {
    locale_t loc = c_locale();
    if (!loc) return strtol(text, end, base);
    return strtol_l(text, end, base, loc);
}

unsigned long c_strtoul(const char* text, char** end, int base) {
    locale_t loc = c_locale();
    if (!loc) return strtoul(text, end, base);
    return strtoul_l(text, end, base, loc);
}

unsigned long long c_strtoull(const char* text, char** end, int base) {
    locale_t loc = c_locale();
    if (!loc) return strtoull(text, end, base);
    return strtoull_l(text, end, base, loc);
}

const char* c_real_text(double x, char* buf, size_t size) {
    c_snprintf(buf, size, "%.15g", x);
    // Reading the text back decides the precision: 0.1 survives at 15 digits and stays "0.1", but
    // 0.1 + 0.2 gives "0.3", a different double, so it is rewritten as 0.30000000000000004.
    if (c_strtod(buf, nullptr) != x) c_snprintf(buf, size, "%.17g", x);
    return buf;
}

int c_vsnprintf(char* buf, size_t size, const char* format, va_list args) {
    CLocaleScope scope;
    return vsnprintf(buf, size, format, args);
}

int c_snprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = c_vsnprintf(buf, size, format, args);
    va_end(args);
    return n;
}

int c_vfprintf(FILE* f, const char* format, va_list args) {
    CLocaleScope scope;
    return vfprintf(f, format, args);
}

int c_fprintf(FILE* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = c_vfprintf(f, format, args);
    va_end(args);
    return n;
}

int c_sscanf(const char* text, const char* format, ...) {
    CLocaleScope scope;
    va_list args;
    va_start(args, format);
    int n = vsscanf(text, format, args);
    va_end(args);
    return n;
}
