// Fraction done from the lines a task prints, matched with the system's regular expressions.
#include "output_progress.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "c_numbers.h"
#include "error_numbers.h"
#include "logical_names.h"
#include "pattern_compile.h"
#include "regexp.h"
#include "xml_util.h"

int set_output_pattern(OUTPUT_PROGRESS& progress, const char* text, const char* attributes,
                       std::string& problem) {
    char stream[32];
    parse_attr(attributes ? attributes : "", "stream", stream, sizeof(stream));
    if (!stream[0] || !strcmp(stream, "stdout")) {
        progress.from_stderr = false;
    } else if (!strcmp(stream, "stderr")) {
        progress.from_stderr = true;
    } else {
        problem = std::string("stream \"") + stream + "\" is neither stdout nor stderr";
        return ERR_INVALID_PARAMETER;
    }
    tag_regexp* compiled = nullptr;
    std::string reason;
    int retval = compile_pattern(text, &compiled, reason);
    if (retval) {
        problem = "pattern does not compile: " + reason;
        return retval;
    }
    int groups = re_nsubexp(compiled) - 1;
    if (groups != 1 && groups != 2) {
        re_free(compiled);
        problem = "pattern has " + std::to_string(groups) +
                  " parenthesised groups; it needs 1 (a fraction or a percent) or 2 (done and total)";
        return ERR_INVALID_PARAMETER;
    }
    progress.pattern = std::shared_ptr<tag_regexp>(compiled, re_free);
    progress.pattern_text = text;
    return 0;
}

// A group's text as a decimal number: digits with an optional sign, point and exponent, and
// nothing else (so no "inf", "nan" or hexadecimal that strtod would take).
static bool group_number(const char* line, const regmatch& m, double& value) {
    if (m.start < 0 || m.end <= m.start) return false;
    const char* begin = line + m.start;
    const char* end = line + m.end;
    while (begin < end && (*begin == ' ' || *begin == '\t')) begin++;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) end--;
    char text[64];
    size_t len = (size_t)(end - begin);
    if (len == 0 || len >= sizeof(text)) return false;
    bool digit = false;
    for (const char* p = begin; p < end; p++) {
        if (*p >= '0' && *p <= '9') {
            digit = true;
        } else if (!strchr("+-.eE", *p)) {
            return false;
        }
    }
    if (!digit) return false;
    memcpy(text, begin, len);
    text[len] = 0;
    char* stop = nullptr;
    double v = c_strtod(text, &stop);
    if (stop != text + len || !std::isfinite(v)) return false;
    value = v;
    return true;
}

bool fraction_from_line(tag_regexp* pattern, const char* line, double& fraction) {
    regmatch m[3];
    if (re_exec_w(pattern, line, 3, m) != 1) return false;
    double v;
    regmatch first = m[1];
    // A group that took no part in the match (one side of "|") has no position in the line.
    if (first.start < 0 || first.end < first.start) return false;
    // A percent sign right after the number, inside the group or just after it.
    bool percent = first.end > first.start && line[first.end - 1] == '%';
    if (percent) first.end--;
    percent = percent || line[m[1].end] == '%';
    if (!group_number(line, first, v)) return false;
    if (re_nsubexp(pattern) == 3) {
        double total;
        if (!group_number(line, m[2], total) || !(total > 0)) return false;
        v = v / total;
    } else if (percent) {
        v = v / 100;
    }
    if (!std::isfinite(v)) return false;
    fraction = v < 0 ? 0 : (v > 1 ? 1 : v);
    return true;
}

static bool line_end(char c) { return c == '\n' || c == '\r'; }

// Reads len bytes at offset; the count read (less at the file's end or on an error).
static long long read_at(int fd, char* buf, long long len, long long offset) {
    long long got = 0;
    while (got < len) {
        ssize_t n = pread(fd, buf + got, (size_t)(len - got), (off_t)(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    return got;
}

// The last line of buf[begin, end) that gives a fraction, tried from the end backwards so
// that a poll stops at the first match. Each line ends at buf's terminator, made a NUL here.
static bool last_fraction(tag_regexp* pattern, char* buf, long long begin, long long end,
                          double& fraction) {
    long long stop = end;  // one past the last line's terminator
    while (stop > begin) {
        long long term = stop - 1;
        long long start = term;
        while (start > begin && !line_end(buf[start - 1])) start--;
        buf[term] = 0;
        if (term > start && fraction_from_line(pattern, buf + start, fraction)) return true;
        stop = start;
    }
    return false;
}

double output_fraction_done(OUTPUT_PROGRESS& progress, const std::string& logical_name) {
    if (!progress.pattern || logical_name.empty()) return progress.value;
    if (!progress.resolved) {
        // Resolving reads the file, so a FIFO in its place would hang the poll: such a name
        // is left unresolved (and unread) until it is a regular file or gone.
        struct stat named;
        if (stat(logical_name.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return progress.value;
        // Resolved like the task's stream was, once: the soft-link file does not change.
        if (nuvix_resolve_filename_s(logical_name.c_str(), progress.path)) progress.path = logical_name;
        progress.resolved = true;
    }
    // Non-blocking: a FIFO in the file's place must not hang the poll.
    int fd = open(progress.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return progress.value;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return progress.value;
    }
    long long size = st.st_size;
    // Shorter than what was read, or another file: read it as new. (A file truncated and
    // written past its old size between two polls is read on from the old end.)
    bool other_file = progress.offset > 0 && (st.st_ino != progress.inode || st.st_dev != progress.device);
    progress.inode = st.st_ino;
    progress.device = st.st_dev;
    if (size < progress.offset || other_file) {
        progress.offset = 0;
        progress.at_line_start = true;
    }
    long long start = progress.offset;
    bool line_start = progress.at_line_start;
    if (size - start > OUTPUT_TAIL_MAX) {
        // Only the tail counts; it begins a line when the byte before it ends one.
        start = size - OUTPUT_TAIL_MAX;
        char before = 0;
        line_start = read_at(fd, &before, 1, start - 1) == 1 && line_end(before);
    }
    progress.buffer.resize((size_t)OUTPUT_TAIL_MAX);
    char* buf = progress.buffer.data();
    long long n = read_at(fd, buf, size - start, start);
    close(fd);

    long long begin = 0;
    if (!line_start) {  // a fragment of a line begun before the window: not a line of its own
        while (begin < n && !line_end(buf[begin])) begin++;
        if (begin == n) {
            progress.offset = start + n;
            progress.at_line_start = false;
            return progress.value;
        }
        begin++;
    }
    long long end = n;  // one past the last complete line's terminator
    while (end > begin && !line_end(buf[end - 1])) end--;
    double fraction;
    if (end > begin && last_fraction(progress.pattern.get(), buf, begin, end, fraction)) {
        progress.value = fraction;
    }
    progress.offset = start + end;
    progress.at_line_start = true;
    return progress.value;
}
