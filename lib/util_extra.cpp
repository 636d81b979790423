/*
 * Gathers stand-alone helpers that turn times, sizes, URLs, files and state codes into text or
 * parsed values. Most work on caller-owned buffers or strings and report trouble through a return
 * code, a fallback text or a shortened result. The calendar formatters share one local-time
 * conversion, the percent-coding functions share the ASCII and hex tests, and the code-to-text
 * functions each own a constant table searched by one template. State that survives a call is
 * confined to the static buffers of two time formatters, the spare value of the normal generator
 * and the list of held lock files; a text returned from one of those buffers lasts until the same
 * function runs again.
 */
#include "util_extra.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "error_numbers.h"
#include "filesys.h"
#include "str_util.h"

// Explicit ranges keep the result independent of the locale, so bytes of 0x80 and above always
// count as non-alphanumeric and get escaped by the URL functions.
static bool is_ascii_alnum(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Cuts the clock back to a multiple of 86400 seconds: 100000 has a remainder of 13600 and gives
// 86400.
double dday() {
    double now = dtime();
    return now - fmod(now, 86400);
}

// Converts to whole hundredths first and then splits with integer arithmetic, so no field can
// round up to 60. For 3725.5 seconds cs is 372550, which prints as 1h02m05s50.
void secs_to_hmsf(double secs, char* buf) {
    // The negated test also catches NaN, which would fail a plain secs < 0 check and reach the
    // integer cast.
    if (!(secs > 0)) secs = 0;
    unsigned long cs = static_cast<unsigned long>(secs * 100);
    unsigned hundredths = static_cast<unsigned>(cs % 100);
    unsigned long s = cs / 100;
    sprintf(buf, "%uh%02um%02us%02u", static_cast<unsigned>(s / 3600),
            static_cast<unsigned>((s / 60) % 60), static_cast<unsigned>(s % 60),
            hundredths);
}

int ndays_to_string(double days, int smallest_unit, char* buf) {
    if (!buf || days < 0) return ERR_UNEXPECTED_NULL_POINTER;
    buf[0] = 0;
    // Pieces are bounded so that five of them fit the caller's 256 bytes.
    char piece[48];
    // A million years is the ceiling; it keeps y within int range and bounds the length of each
    // piece.
    if (days > 365.25e6) days = 365.25e6;
    double years = days / 365.25;
    if (smallest_unit >= 4) {
        snprintf(piece, sizeof(piece), "%.2f yr ", years);
        strcat(buf, piece);
        return 0;
    }
    int y = static_cast<int>(years);
    // From here on days holds only the remainder below one year; the later steps depend on that.
    days -= y * 365.25;
    if (y) {
        snprintf(piece, sizeof(piece), "%d yr ", y);
        strcat(buf, piece);
    }
    if (smallest_unit == 3) {
        snprintf(piece, sizeof(piece), "%.2f day%s ", days, days == 1 ? "" : "s");
        strcat(buf, piece);
        return 0;
    }
    // Each further step takes the whole part as an integer and scales the fraction to the next
    // unit. For 1.5 days down to seconds, d is 1, hours is 12 and the minutes are 0, giving "1 day
    // 12 hr 0.00 sec ".
    int d = static_cast<int>(days);
    double hours = (days - d) * 24;
    if (d) {
        snprintf(piece, sizeof(piece), "%d day%s ", d, d == 1 ? "" : "s");
        strcat(buf, piece);
    }
    if (smallest_unit == 2) {
        snprintf(piece, sizeof(piece), "%.2f hr ", hours);
        strcat(buf, piece);
        return 0;
    }
    int h = static_cast<int>(hours);
    double minutes = (hours - h) * 60;
    if (h) {
        snprintf(piece, sizeof(piece), "%d hr ", h);
        strcat(buf, piece);
    }
    if (smallest_unit == 1) {
        snprintf(piece, sizeof(piece), "%.2f min ", minutes);
        strcat(buf, piece);
        return 0;
    }
    int m = static_cast<int>(minutes);
    double seconds = (minutes - m) * 60;
    if (m) {
        snprintf(piece, sizeof(piece), "%d min ", m);
        strcat(buf, piece);
    }
    // Seconds are written even when zero, so a zero duration still yields "0.00 sec " and not an
    // empty text.
    snprintf(piece, sizeof(piece), "%.2f sec ", seconds);
    strcat(buf, piece);
    return 0;
}

// A byte count cut to a whole number as an int conversion would cut it,
// without its range: with a small total, nbytes may be far beyond an int.
// Adding 0 turns -0 (from -0.5) into 0.
static double whole_bytes(double x) { return trunc(x) + 0.0; }

// Picks one unit for both numbers so that they can be compared directly. A total of zero means
// that no total is known, and then nbytes alone is printed.
void nbytes_to_string(double nbytes, double total, char* buf, int len) {
    if (!buf || len <= 0) return;
    const double kilo = 1024.0, mega = kilo * 1024, giga = mega * 1024,
                 tera = giga * 1024;
    // The total decides the unit when there is one: 12288 of 102400 gives "12.00/100.00 KB". Below
    // 1024 name stays null, which selects the whole-byte format.
    double basis = total ? total : nbytes;
    double unit = 1;
    const char* name = nullptr;
    if (basis >= tera) { unit = tera; name = "TB"; }
    else if (basis >= giga) { unit = giga; name = "GB"; }
    else if (basis >= mega) { unit = mega; name = "MB"; }
    else if (basis >= kilo) { unit = kilo; name = "KB"; }
    if (total) {
        if (name) snprintf(buf, len, "%0.2f/%0.2f %s", nbytes / unit, total / unit, name);
        else snprintf(buf, len, "%.0f/%.0f bytes", whole_bytes(nbytes), whole_bytes(total));
    } else {
        if (name) snprintf(buf, len, "%0.2f %s", nbytes / unit, name);
        else snprintf(buf, len, "%.0f bytes", whole_bytes(nbytes));
    }
}

// Uses localtime_r so that the result lands in the caller's struct and not in the C library's
// shared one. The cast drops the fraction of a second; false means that the time has no calendar
// form.
static bool local_time(double t, struct tm& out) {
    time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, &out) != nullptr;
}

// Zero stands for "no time" and gives "---", as does a time that cannot be converted. The other
// texts live in the static buffer, so two results cannot be used in one expression.
const char* time_to_string(double t) {
    static char buf[100];
    if (t == 0) return "---";
    struct tm tm;
    if (!local_time(t, tm)) return "---";
    strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm);
    return buf;
}

// Appends four decimals of the second, cut and not rounded: a fraction of 0.56789 gives .5678. An
// unconvertible time yields an empty text.
const char* precision_time_to_string(double t) {
    static char buf[100];
    struct tm tm;
    buf[0] = 0;
    if (!local_time(t, tm)) return buf;
    char base[80];
    strftime(base, sizeof(base), "%Y-%m-%d %H:%M:%S", &tm);
    int frac = static_cast<int>((t - floor(t)) * 10000);
    if (frac > 9999) frac = 9999;
    snprintf(buf, sizeof(buf), "%s.%04d", base, frac);
    return buf;
}

// Drops the fraction, treats negative spans as zero and adds the day count only when it is
// non-zero. 93784 seconds are 1 day, 2 hours, 3 minutes and 4 seconds, so the text is "1 days
// 02:03:04".
std::string timediff_format(double secs) {
    char buf[128];
    long s = static_cast<long>(secs);
    if (s < 0) s = 0;
    int sec = static_cast<int>(s % 60);
    long mins = s / 60;
    if (!mins) {
        snprintf(buf, sizeof(buf), "00:00:%02d", sec);
        return buf;
    }
    int min = static_cast<int>(mins % 60);
    long hours = mins / 60;
    if (!hours) {
        snprintf(buf, sizeof(buf), "00:%02d:%02d", min, sec);
        return buf;
    }
    int hr = static_cast<int>(hours % 24);
    long days = hours / 24;
    if (!days) {
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d", hr, min, sec);
        return buf;
    }
    snprintf(buf, sizeof(buf), "%ld days %02d:%02d:%02d", days, hr, min, sec);
    return buf;
}

void mysql_timestamp(double t, char* buf) {
    struct tm tm;
    if (!local_time(t, tm)) {
        buf[0] = 0;
        return;
    }
    char tmp[80];
    snprintf(tmp, sizeof(tmp), "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // 15 bytes hold the 14 digits of a four-digit year stamp plus the terminator; anything longer
    // is cut to fit the caller's buffer.
    nuvix_strlcpy(buf, tmp, 15);
}

// Scans once from left to right. Inserted text is not searched again, so a new_text that contains
// old_text cannot loop. On overflow out keeps the part that fitted, terminated, and the error is
// returned.
int string_substitute(const char* in, char* out, int out_len,
                      const char* old_text, const char* new_text) {
    if (out_len <= 0) return ERR_BUFFER_OVERFLOW;
    size_t old_len = strlen(old_text), new_len = strlen(new_text);
    size_t n = 0, cap = static_cast<size_t>(out_len);
    while (*in) {
        // An empty old_text would match everywhere without advancing in; the length test turns
        // that case into a plain copy.
        if (old_len && !strncmp(in, old_text, old_len)) {
            // The comparison is >= because one byte must stay free for the terminator. A
            // replacement goes in whole or not at all.
            if (n + new_len >= cap) { out[n] = 0; return ERR_BUFFER_OVERFLOW; }
            memcpy(out + n, new_text, new_len);
            n += new_len;
            in += old_len;
        } else {
            if (n + 1 >= cap) { out[n] = 0; return ERR_BUFFER_OVERFLOW; }
            out[n++] = *in++;
        }
    }
    out[n] = 0;
    return 0;
}

// Unwraps each _("text") in place, leaving text. The closing mark is searched from where the
// opening one stood, so an earlier quote and parenthesis are left alone; if none follows, the
// opening mark is already gone and the loop ends.
void strip_translation(char* s) {
    for (;;) {
        char* p = strstr(s, "_(\"");
        if (!p) break;
        strcpy_overlap(p, p + 3);
        char* q = strstr(p, "\")");
        if (!q) break;
        strcpy_overlap(q, q + 2);
    }
}

// The block may move, so the caller must go on with the returned pointer and drop s. If realloc
// fails, the old block is still valid and comes back without the line feed.
char* lf_terminate(char* s) {
    size_t n = strlen(s);
    if (n && s[n - 1] == '\n') return s;
    char* p = static_cast<char*>(realloc(s, n + 2));
    if (!p) return s;
    p[n] = '\n';
    p[n + 1] = 0;
    return p;
}

// Copies the bytes from b up to but not including e, cut to size - 1, and terminates them. size
// must be at least 1, or size - 1 would wrap around.
static void copy_range(char* out, size_t size, const char* b, const char* e) {
    size_t n = static_cast<size_t>(e - b);
    if (n > size - 1) n = size - 1;
    memcpy(out, b, n);
    out[n] = 0;
}

void parse_url(const char* url, PARSED_URL& p) {
    memset(&p, 0, sizeof(p));
    const char* s = url;
    if (!strncmp(s, "http://", 7)) { p.protocol = URL_PROTOCOL_HTTP; s += 7; }
    else if (!strncmp(s, "https://", 8)) { p.protocol = URL_PROTOCOL_HTTPS; s += 8; }
    else if (!strncmp(s, "socks://", 8)) { p.protocol = URL_PROTOCOL_SOCKS; s += 8; }
    else p.protocol = URL_PROTOCOL_NONE;
    const char* slash = strchr(s, '/');
    // host_end limits the searches below to the part before the first slash, so an @ or a colon
    // inside the path is not mistaken for a login or a port.
    const char* host_end = slash ? slash : s + strlen(s);
    const char* at = static_cast<const char*>(memchr(s, '@', static_cast<size_t>(host_end - s)));
    if (at) {
        const char* colon = static_cast<const char*>(memchr(s, ':', static_cast<size_t>(at - s)));
        if (colon) {
            copy_range(p.user, sizeof(p.user), s, colon);
            copy_range(p.passwd, sizeof(p.passwd), colon + 1, at);
        } else {
            copy_range(p.user, sizeof(p.user), s, at);
        }
        // Must come before the port search, or the colon between user and password would be found
        // as the port separator.
        s = at + 1;
    }
    const char* colon = static_cast<const char*>(memchr(s, ':', static_cast<size_t>(host_end - s)));
    if (colon) {
        copy_range(p.host, sizeof(p.host), s, colon);
        p.port = atoi(colon + 1);
    } else {
        copy_range(p.host, sizeof(p.host), s, host_end);
        // Every protocol other than HTTPS falls back to 80, SOCKS and a missing scheme included.
        // path is stored without its leading slash.
        p.port = p.protocol == URL_PROTOCOL_HTTPS ? 443 : 80;
    }
    if (slash) nuvix_strlcpy(p.path, slash + 1, sizeof(p.path));
}

// Encodes everything except ASCII letters and digits, so "a b" becomes "a%20b". When the buffer
// runs short it stops before the character that does not fit, never in the middle of an escape:
// with out_len 4 the same input gives "a".
void escape_url(const char* in, char* out, int out_len) {
    if (out_len <= 0) return;
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;
    for (; *in; in++) {
        // The unsigned type matters: a negative char would make c >> 4 a negative index into hex.
        unsigned char c = static_cast<unsigned char>(*in);
        if (is_ascii_alnum(c)) {
            if (n + 1 >= out_len) break;
            out[n++] = static_cast<char>(c);
        } else {
            if (n + 3 >= out_len) break;
            out[n++] = '%';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 15];
        }
    }
    out[n] = 0;
}

void escape_url(std::string& url) {
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : url) {
        if (is_ascii_alnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    url = out;
}

static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in place, which works because out never overtakes in. A % without two hex digits after
// it is copied as it is.
void unescape_url(char* url) {
    char* in = url;
    char* out = url;
    while (*in) {
        int h, l;
        // The order of the tests protects the end of the text: if in[1] is the terminator,
        // hex_value gives -1 and in[2] is not read.
        if (in[0] == '%' && (h = hex_value(in[1])) >= 0 && (l = hex_value(in[2])) >= 0) {
            *out++ = static_cast<char>(h * 16 + l);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

void unescape_url(std::string& url) {
    std::string out;
    for (size_t i = 0; i < url.size(); i++) {
        int h, l;
        // The bound requires both digits to lie inside the string, so "%4" at the end is kept
        // literally.
        if (url[i] == '%' && i + 2 < url.size() + 0 && (h = hex_value(url[i + 1])) >= 0 &&
            (l = hex_value(url[i + 2])) >= 0) {
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += url[i];
        }
    }
    url = out;
}

// Makes a name that can serve as a file name component: the scheme is dropped, and characters
// other than ASCII letters, digits, dash, dot and underscore become underscores. The mapping is
// not reversible, since different characters end up the same.
void escape_url_readable(const char* in, char* out) {
    const char* p = strstr(in, "://");
    if (p) in = p + 3;
    char* o = out;
    for (; *in; in++) {
        unsigned char c = static_cast<unsigned char>(*in);
        *o++ = (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '_';
    }
    *o = 0;
}

void escape_project_url(const char* in, char* out) {
    escape_url_readable(in, out);
    size_t n = strlen(out);
    if (n && out[n - 1] == '_') out[n - 1] = 0;
}

void canonicalize_master_url(std::string& url) {
    bool https = false;
    size_t p = url.find("://");
    std::string rest = url;
    if (p != std::string::npos) {
        https = (p == 5);
        rest = url.substr(p + 3);
    }
    size_t q;
    while ((q = rest.find("//")) != std::string::npos) rest.erase(q, 1);
    if (rest.empty() || rest.back() != '/') rest += '/';
    url = (https ? "https://" : "http://") + rest;
}

void canonicalize_master_url(char* url, int len) {
    std::string s = url;
    canonicalize_master_url(s);
    nuvix_strlcpy(url, s.c_str(), static_cast<size_t>(len));
}

// Checks the shape only: an http or https scheme in lower case, a dot that is not the first
// character after it, at least one character between that dot and the next slash, and a slash at
// the very end. The output of canonicalize_master_url meets the scheme and final slash conditions.
bool valid_master_url(const char* url) {
    const char* p;
    if (!strncmp(url, "http://", 7)) p = url + 7;
    else if (!strncmp(url, "https://", 8)) p = url + 8;
    else return false;
    const char* dot = strchr(p, '.');
    if (!dot || dot == p) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    size_t n = strlen(url);
    return url[n - 1] == '/';
}

// Items keep their brackets. The first item without "vbox" becomes the platform and later ones are
// joined in others, while a later vbox item replaces an earlier one. "[a][b vbox][c]" gives [a],
// [b vbox] and [c]; an item that is not closed ends the scan.
void parse_serialnum(const char* serialnum, std::string& platform,
                     std::string& vbox, std::string& others) {
    platform.clear();
    vbox.clear();
    others.clear();
    const char* p = serialnum;
    while ((p = strchr(p, '['))) {
        const char* q = strchr(p, ']');
        if (!q) break;
        std::string item(p, static_cast<size_t>(q - p + 1));
        if (item.find("vbox") != std::string::npos) vbox = item;
        else if (platform.empty()) platform = item;
        else others += item;
        p = q + 1;
    }
}

void push_unique(const std::string& s, std::vector<std::string>& v) {
    for (const std::string& x : v) {
        if (x == s) return;
    }
    v.push_back(s);
}

// Keeps an exponentially decaying average of work per day, with times and half_life in seconds.
// The old average is weighted by 2^(-diff / half_life) and the rate since the last update gets the
// rest. With half_life 86400 and one day elapsed, both weigh one half. avg_time 0 means that there
// is no earlier update, and then the rate since work_start is the start value.
void update_average(double now, double work_start, double work,
                    double half_life, double& avg, double& avg_time) {
    if (avg_time) {
        double diff = now - avg_time;
        // A clock that was set back counts as no time passed, so the weight cannot exceed 1.
        if (diff < 0) diff = 0;
        double diff_days = diff / 86400;
        double weight = exp(-diff * M_LN2 / half_life);
        avg *= weight;
        // For tiny intervals work / diff_days would divide by nearly zero or zero. The other
        // branch uses the limit of the same product, since 1 - weight approaches diff * ln 2 /
        // half_life and diff cancels out.
        if ((1.0 - weight) > 1.e-6) {
            avg += (1 - weight) * (work / diff_days);
        } else {
            avg += M_LN2 * work * 86400 / half_life;
        }
    } else if (work) {
        double dd = (now - work_start) / 86400;
        if (dd > 0) avg = work / dd;
    }
    avg_time = now;
}

void nuvix_crash() {
    abort();
}

// Takes the size from the open descriptor, so the size and the data belong to the same file. buf
// is assigned only on success, and the caller then owns it.
int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    FILE* f = fopen(path, "rb");
    if (!f) return ERR_FOPEN_FAILED;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        return ERR_FOPEN_FAILED;
    }
    size_t size = static_cast<size_t>(st.st_size);
    if (max_len && size > max_len) {
        // Without tail the read starts at the beginning and keeps the first max_len bytes; with
        // it, the position moves so that exactly the last max_len remain.
        if (tail && fseek(f, static_cast<long>(size - max_len), SEEK_SET) != 0) {
            fclose(f);
            return ERR_FOPEN_FAILED;
        }
        size = max_len;
    }
    char* p = static_cast<char*>(malloc(size + 1));
    if (!p) {
        fclose(f);
        return ERR_MALLOC_FAILED;
    }
    size_t n = fread(p, 1, size, f);
    // Terminates at the count really read, which is below size if the file shrank in the meantime.
    // The extra byte allocated above makes room for this even in an empty file.
    p[n] = 0;
    fclose(f);
    buf = p;
    return 0;
}

// Leaves out untouched on failure. The assignment reads buf as a C string, so the text ends at the
// first NUL byte.
int read_file_string(const char* path, std::string& out, size_t max_len, bool tail) {
    char* buf = nullptr;
    int retval = read_file_malloc(path, buf, max_len, tail);
    if (retval) return retval;
    out = buf;
    free(buf);
    return 0;
}

// Tries at least once, even with a timeout of 0, and returns the last error when time runs out.
// Because the deadline is tested before each one-second sleep, the wait can exceed timeout by
// about a second.
int wait_client_mutex(const char* dir, double timeout) {
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s", dir, "lockfile");
    FILE_LOCK* lock = new FILE_LOCK;
    double start = dtime();
    int retval = 0;
    for (;;) {
        retval = lock->lock(path);
        if (!retval) {
            // Held until the process ends: the lock dies with its descriptor.
            // Never destroyed, so the locks stay reachable at exit.
            static std::vector<FILE_LOCK*>* held = new std::vector<FILE_LOCK*>;
            held->push_back(lock);
            return 0;
        }
        // A failed lock attempt is reported as another instance already running; other errors pass
        // through unchanged but are retried in the same way.
        if (retval == ERR_FCNTL_FAILED) retval = ERR_ALREADY_RUNNING;
        if (dtime() - start >= timeout) break;
        nuvix_sleep(1.0);
    }
    delete lock;
    return retval;
}

// Box-Muller method: two uniform numbers give two independent values with mean 0 and variance 1.
// One is returned and the other kept for the next call, so rand() is consumed on every second call
// only. The shared spare makes this unsuitable for concurrent calls without a lock.
double rand_normal() {
    static bool have_spare = false;
    static double spare;
    if (have_spare) {
        have_spare = false;
        return spare;
    }
    double u1, u2;
    do {
        // Dividing by RAND_MAX + 1.0 gives a value from 0 up to but not including 1. Zero is drawn
        // again because log(0) is minus infinity.
        u1 = rand() / (RAND_MAX + 1.0);
    } while (u1 <= 0);
    u2 = rand() / (RAND_MAX + 1.0);
    double r = sqrt(-2 * log(u1));
    spare = r * sin(2 * M_PI * u2);
    have_spare = true;
    return r * cos(2 * M_PI * u2);
}

struct CODE_TEXT {
    int code;
    const char* text;
};

// Compares codes exactly in table order and returns other when none matches. N comes from the
// array type, so a table can grow without a count to maintain.
template <size_t N>
static const char* lookup(const CODE_TEXT (&table)[N], int code, const char* other) {
    for (const CODE_TEXT& e : table) {
        if (e.code == code) return e.text;
    }
    return other;
}

const char* network_status_string(int n) {
    static const CODE_TEXT t[] = {{0, "online"}, {1, "need connection"},
                                  {2, "don't need connection"},
                                  {3, "reference site lookup pending"}};
    return lookup(t, n, "unknown");
}

const char* rpc_reason_string(int reason) {
    static const CODE_TEXT t[] = {
        {1, "Requested by user"}, {2, "To report completed tasks"},
        {3, "To fetch work"}, {4, "To send trickle-up message"},
        {5, "Requested by account manager"}, {6, "Project initialization"},
        {7, "Requested by project"}};
    return lookup(t, reason, "Unknown reason");
}

// Codes up to 4096 are single bits but are matched as whole values: a combination such as 3 gives
// "unknown reason". From 4096 on the codes simply count upwards, so 4097 is an entry of its own
// and not 4096 plus 1.
const char* suspend_reason_string(int reason) {
    static const CODE_TEXT t[] = {
        {1, "on batteries"}, {2, "computer is in use"}, {4, "user request"},
        {8, "time of day"}, {16, "CPU benchmarks in progress"},
        {32, "need disk space - check preferences"},
        {128, "no recent user activity"}, {256, "initial delay"},
        {512, "an exclusive app is running"}, {1024, "CPU is busy"},
        {2048, "network transfer limit exceeded"},
        {4096, "requested by operating system"},
        {4097, "not connected to WiFi network"}, {4098, "battery low"},
        {4099, "battery thermal protection"}, {4100, "GUI not active"}};
    return lookup(t, reason, "unknown reason");
}

const char* run_mode_string(int mode) {
    static const CODE_TEXT t[] = {{1, "always"}, {2, "according to prefs"}, {3, "never"}};
    return lookup(t, mode, "unknown");
}

const char* battery_state_string(int state) {
    static const CODE_TEXT t[] = {{1, "discharging"}, {2, "charging"}, {3, "full"},
                                  {4, "overheated"}};
    return lookup(t, state, "unknown");
}

const char* result_client_state_string(int state) {
    static const CODE_TEXT t[] = {{0, "new"}, {1, "downloading"}, {2, "downloaded"},
                                  {3, "compute error"}, {4, "uploading"},
                                  {5, "uploaded"}, {6, "aborted"}, {7, "upload failed"}};
    return lookup(t, state, "unknown");
}

const char* result_scheduler_state_string(int state) {
    static const CODE_TEXT t[] = {{0, "uninitialized"}, {1, "preempted"}, {2, "scheduled"}};
    return lookup(t, state, "unknown");
}

// Falls back to "Unknown" with a capital letter, unlike the neighbouring state functions; code
// that compares the text must allow for that.
const char* active_task_state_string(int state) {
    static const CODE_TEXT t[] = {
        {0, "UNINITIALIZED"}, {1, "EXECUTING"}, {2, "EXITED"}, {3, "WAS_SIGNALED"},
        {4, "EXIT_UNKNOWN"}, {5, "ABORT_PENDING"}, {6, "ABORTED"},
        {7, "COULDNT_START"}, {8, "QUIT_PENDING"}, {9, "SUSPENDED"},
        {10, "COPY_PENDING"}};
    return lookup(t, state, "Unknown");
}

const char* batch_state_string(int state) {
    static const CODE_TEXT t[] = {{0, "uninitialized"}, {1, "in progress"},
                                  {2, "completed"}, {3, "aborted"}, {4, "retired"}};
    return lookup(t, state, "unknown");
}
