#include "xml_util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "c_numbers.h"
#include "str_util.h"

#define XML_LINE_SIZE 256              // lines of up to 255 characters
#define XML_PARSE_STR_SIZE 1024
// Starting size in bytes of the block in dup_element_contents, which doubles when needed: 4000000,
// then 8000000.
#define DUP_CONTENTS_INITIAL 4000000

// Takes the text from the first '>' at or after the match up to the next '<', so a child element
// ends the value. A value too long for out is cut to len - 1 characters and still counts as found.
bool parse_str(const char* text, const char* start_tag, char* out, int len) {
    if (len <= 0) return false;
    const char* p = strstr(text, start_tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    const char* value = p + 1;
    const char* end = strchr(value, '<');
    if (!end) return false;
    size_t n = static_cast<size_t>(end - value);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, value, n);
    out[n] = 0;
    // Trimming comes before decoding, so whitespace written as a reference, such as "&#32;", is
    // not trimmed.
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

// A value of more than 1023 characters is cut, and out is unchanged when nothing is found.
bool parse_str(const char* text, const char* start_tag, std::string& out) {
    char buf[XML_PARSE_STR_SIZE];
    if (!parse_str(text, start_tag, buf, sizeof(buf))) return false;
    out = buf;
    return true;
}

// The result says whether the element was found; its value goes to b. Searching for the bare name
// first spares text without it the formatting. A self-closing form anywhere in the text wins over
// a <name> form with a number.
bool parse_bool(const char* text, const char* name, bool& b) {
    if (!strstr(text, name)) return false;
    char tag[XML_LINE_SIZE];
    snprintf(tag, sizeof(tag), "<%s/>", name);
    if (strstr(text, tag)) {
        b = true;
        return true;
    }
    snprintf(tag, sizeof(tag), "<%s />", name);
    if (strstr(text, tag)) {
        b = true;
        return true;
    }
    snprintf(tag, sizeof(tag), "<%s>", name);
    const char* p = strstr(text, tag);
    if (!p) return false;
    errno = 0;
    // No end pointer is asked for, because the number is normally followed by the end tag.
    long v = c_strtol(p + strlen(tag), nullptr, 0);
    if (errno) return false;
    b = (v != 0);
    return true;
}

// Copies what lies between the first two double quotes from the match on: attr "name" in <app
// name="x1"> gives "x1". attr is matched as a substring and references are not decoded. out is
// empty when the attribute or a quote is missing.
void parse_attr(const char* text, const char* attr, char* out, int len) {
    if (len <= 0) return;
    out[0] = 0;
    const char* p = strstr(text, attr);
    if (!p) return;
    const char* q1 = strchr(p, '"');
    if (!q1) return;
    const char* q2 = strchr(q1 + 1, '"');
    if (!q2) return;
    size_t n = static_cast<size_t>(q2 - q1 - 1);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, q1 + 1, n);
    out[n] = 0;
}

// Takes a null p as an empty text. When realloc fails, p still points to the old block, which
// stays the caller's. s must not point into p, since realloc may move the block.
int strcatdup(char*& p, const char* s) {
    size_t old_len = p ? strlen(p) : 0;
    size_t add = strlen(s);
    char* q = static_cast<char*>(realloc(p, old_len + add + 1));
    if (!q) return ERR_MALLOC_FAILED;
    memcpy(q + old_len, s, add + 1);
    p = q;
    return 0;
}

// A heap text that knows its length and grows by doubling, so that copying
// a block line by line costs time in proportion to its length (strcatdup
// measures the whole text at every append).
namespace {
struct GrowingText {
    char* text = nullptr;
    size_t len = 0;
    size_t cap = 0;

    bool append(const char* s, size_t n) {
        // The extra byte is for the NUL. With 4000 characters held and 200 to add, 4201 bytes are
        // needed, so 4096 doubles to 8192.
        if (len + n + 1 > cap) {
            size_t new_cap = cap ? cap : 4096;
            while (new_cap < len + n + 1) new_cap *= 2;
            char* p = static_cast<char*>(realloc(text, new_cap));
            if (!p) return false;
            text = p;
            cap = new_cap;
        }
        memcpy(text + len, s, n);
        len += n;
        text[len] = 0;
        return true;
    }
    bool append(const std::string& s) { return append(s.data(), s.size()); }
    // Hands the text over, trimmed to its length.
    char* release() {
        // If the trimming fails, the old block is still valid and is returned instead. Clearing
        // text keeps the destructor from freeing it. cap is not reset, so release must be the last
        // call on the object.
        char* p = static_cast<char*>(realloc(text, len + 1));
        char* out = p ? p : text;
        text = nullptr;
        return out;
    }
    ~GrowingText() { free(text); }
};
}  // namespace

// Expects the start tag to have been read already and writes it anew, without attributes. The line
// holding the end tag contributes just the tag, not the text before it. out is set only on
// success; otherwise the destructor of GrowingText frees the text.
int dup_element(FILE* in, const char* name, char** out) {
    char line[XML_LINE_SIZE];
    std::string end_tag = std::string("</") + name + ">";
    GrowingText text;
    if (!text.append(std::string("<") + name + ">\n")) return ERR_MALLOC_FAILED;
    while (fgets(line, sizeof(line), in)) {
        if (strstr(line, end_tag.c_str())) {
            if (!text.append(end_tag + "\n")) return ERR_MALLOC_FAILED;
            *out = text.release();
            return 0;
        }
        if (!text.append(line, strlen(line))) return ERR_MALLOC_FAILED;
    }
    return ERR_XML_SYNTAX;
}

// Shared by xml_escape and non_ascii_escape: `all` selects the full set.
static void escape_text(const char* in, char* out, int len, bool all) {
    if (len <= 0) return;
    int n = 0;
    for (; *in; in++) {
        unsigned char x = static_cast<unsigned char>(*in);
        char piece[16];
        if (all && x == '&') {
            strcpy(piece, "&amp;");
        } else if (all && x == '<') {
            strcpy(piece, "&lt;");
        } else if (x >= 0x80 || (all && (x == '\t' || x == '\n' || x == '\r'))) {
            // Each byte gets its own reference, so the two-byte UTF-8 character C3 A9 becomes
            // "&#195;&#169;", which xml_unescape turns back into the same bytes.
            snprintf(piece, sizeof(piece), "&#%d;", x);
        } else if (all && x < 0x20) {
            // Tab, newline and carriage return were handled above; the remaining control
            // characters are left out of the output.
            continue;
        } else {
            piece[0] = static_cast<char>(x);
            piece[1] = 0;
        }
        int k = static_cast<int>(strlen(piece));
        if (n + k > len - 1) break;  // only matters for tiny buffers
        memcpy(out + n, piece, static_cast<size_t>(k));
        n += k;
        // Going on requires 8 free bytes. The longest piece, such as "&#255;", takes 6 plus the
        // NUL, so no piece is ever split.
        if (n > len - 8) break;
    }
    out[n] = 0;
}

// '>' and quotes pass through unchanged.
void xml_escape(const char* in, char* out, int len) {
    escape_text(in, out, len, true);
}

// Leaves '&' and '<' alone, so markup and references already in the text survive.
void non_ascii_escape(const char* in, char* out, int len) {
    escape_text(in, out, len, false);
}

// The in-place version needs a writable text with a NUL, hence the copy. Assigning from a C string
// ends s at the first NUL, including one decoded from a reference.
void xml_unescape(std::string& s) {
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back(0);
    xml_unescape(buf.data());
    s = buf.data();
}

// Copies whole lines up to the one holding end_tag; nothing on that line is copied. When a line
// does not fit, the call fails with the earlier lines still in out.
int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int len) {
    char line[XML_LINE_SIZE];
    if (len <= 0) return ERR_XML_SYNTAX;
    out[0] = 0;
    size_t n = 0;
    while (in.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        size_t k = strlen(line);
        if (n + k >= static_cast<size_t>(len)) return ERR_XML_SYNTAX;
        memcpy(out + n, line, k + 1);
        n += k;
    }
    return ERR_XML_SYNTAX;
}

// The same line rule without a size limit. On failure out holds everything read so far.
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out) {
    char line[XML_LINE_SIZE];
    out.clear();
    while (in.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_SYNTAX;
}

// Wraps the FILE in a MIOFILE and then keeps the rules of the fixed-buffer version above.
int copy_element_contents(FILE* in, const char* end_tag, char* out, int len) {
    MIOFILE mf;
    mf.init_file(in);
    char line[XML_LINE_SIZE];
    if (len <= 0) return ERR_XML_SYNTAX;
    out[0] = 0;
    size_t n = 0;
    while (mf.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        size_t k = strlen(line);
        if (n + k >= static_cast<size_t>(len)) return ERR_XML_SYNTAX;
        memcpy(out + n, line, k + 1);
        n += k;
    }
    return ERR_XML_SYNTAX;
}

// Reads by character, so text before the end tag on the same line is kept and nothing after the
// tag is consumed.
int copy_element_contents(FILE* in, const char* end_tag, std::string& out) {
    size_t end_len = strlen(end_tag);
    out.clear();
    for (;;) {
        int c = fgetc(in);
        if (c == EOF) return ERR_XML_SYNTAX;
        out += static_cast<char>(c);
        if (out.size() >= end_len &&
            !out.compare(out.size() - end_len, end_len, end_tag)) {
            out.erase(out.size() - end_len);
            return 0;
        }
    }
}

// The caller receives the block untrimmed, at its full capacity. out is untouched on failure, and
// a failed allocation gives ERR_XML_SYNTAX as well.
int dup_element_contents(FILE* in, const char* end_tag, char** out) {
    char line[XML_LINE_SIZE];
    size_t cap = DUP_CONTENTS_INITIAL;
    char* buf = static_cast<char*>(malloc(cap));
    if (!buf) return ERR_XML_SYNTAX;
    size_t n = 0;
    buf[0] = 0;
    while (fgets(line, sizeof(line), in)) {
        if (strstr(line, end_tag)) {
            *out = buf;
            return 0;
        }
        size_t k = strlen(line);
        // One doubling is enough: a line adds at most 255 characters, and cap is at least 4000000.
        if (n + k + 1 > cap) {
            char* p = static_cast<char*>(realloc(buf, cap * 2));
            if (!p) {
                free(buf);
                return ERR_XML_SYNTAX;
            }
            buf = p;
            cap *= 2;
        }
        memcpy(buf + n, line, k + 1);
        n += k;
    }
    free(buf);
    return ERR_XML_SYNTAX;
}

// line holds the start tag that was just read. For an element that goes on, lines are dropped
// through the first one that contains the end tag.
int skip_unrecognized(char* line, MIOFILE& in) {
    char* p = strchr(line, '<');
    if (!p) return ERR_XML_SYNTAX;
    // A second '<' means the element also ends on this line; that is known
    // before looking for the end of the start tag.
    if (strchr(p + 1, '<')) return 0;
    char* q = strchr(p, '>');
    if (!q) return ERR_XML_SYNTAX;
    if (q[-1] == '/') return 0;
    // The element's name ends at the first whitespace (attributes follow).
    const char* name_end = p + 1;
    while (name_end < q && !nuvix_is_space(static_cast<unsigned char>(*name_end))) name_end++;
    std::string end_tag = "</" + std::string(static_cast<const char*>(p + 1), name_end) + ">";
    char buf[XML_LINE_SIZE];
    while (in.fgets(buf, sizeof(buf))) {
        if (strstr(buf, end_tag.c_str())) return 0;
    }
    return ERR_XML_SYNTAX;
}

// Replaces what lies between the first start and the next end after it; both markers stay.
bool replace_element_contents(char* text, const char* start, const char* end,
                              const char* replacement, size_t text_size) {
    char* p = strstr(text, start);
    if (!p) return false;
    p += strlen(start);
    char* q = strstr(p, end);
    if (!q) return false;
    size_t head = static_cast<size_t>(p - text);
    size_t rep = strlen(replacement);
    size_t tail = strlen(q);
    if (head + rep + tail + 1 > text_size) return false;
    // The tail moves first, since a longer replacement would overwrite it. Putting "123" into
    // <a>xy</a> gives head 3, rep 3 and tail 4, so 11 bytes are needed with the NUL.
    memmove(p + rep, q, tail + 1);
    memcpy(p, replacement, rep);
    return true;
}

// Removes the first such element together with both markers. The text only gets shorter, so no
// capacity is asked for.
bool remove_element(char* text, const char* start, const char* end) {
    char* p = strstr(text, start);
    if (!p) return false;
    char* q = strstr(p + strlen(start), end);
    if (!q) return false;
    strcpy_overlap(p, q + strlen(end));
    return true;
}

bool str_replace(char* text, const char* old_text, const char* new_text,
                 size_t text_size) {
    char* p = strstr(text, old_text);
    if (!p) return false;
    size_t old_len = strlen(old_text);
    size_t new_len = strlen(new_text);
    // Cannot wrap below zero, because old_text was found inside text. Only this first occurrence
    // is replaced.
    size_t total = strlen(text) - old_len + new_len;
    if (total + 1 > text_size) return false;
    memmove(p + new_len, p + old_len, strlen(p + old_len) + 1);
    memcpy(p, new_text, new_len);
    return true;
}

// The opening tag must match to the character, with name as its only attribute. A section without
// an end tag runs to the end of the text.
void extract_venue(const char* in, const char* venue, char* out, int len) {
    if (len <= 0) return;
    std::string tag = std::string("<venue name=\"") + venue + "\">";
    const char* p = strstr(in, tag.c_str());
    if (p) {
        p += tag.size();
        const char* q = strstr(p, "</venue");
        size_t n = q ? static_cast<size_t>(q - p) : strlen(p);
        if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
        memcpy(out, p, n);
        out[n] = 0;
        return;
    }
    // Venue absent: the general part, with every venue section removed.
    nuvix_strlcpy(out, in, static_cast<size_t>(len));
    for (;;) {
        char* s = strstr(out, "<venue");
        if (!s) break;
        char* e = strstr(s, "</venue>");
        // Without an end tag the section stays in out, and the loop has to stop or it would find
        // the same one forever.
        if (!e) break;
        strcpy_overlap(s, e + strlen("</venue>"));
    }
}

// Resembles fgets on a string, but the newline is not stored and text after the last newline is
// not returned. in moves only on success, and past the whole line even when buf received a cut
// one.
char* sgets(char* buf, int len, char*& in) {
    if (len <= 0 || !in) return nullptr;
    char* nl = strchr(in, '\n');
    if (!nl) return nullptr;
    size_t n = static_cast<size_t>(nl - in);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(buf, in, n);
    buf[n] = 0;
    in = nl + 1;
    return buf;
}

// Copies from the current positions until fread delivers nothing, and leaves both streams open. A
// short write is an error.
int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (n == 0) return 0;
        if (fwrite(buf, 1, n, out) != n) return ERR_FWRITE_FAILED;
    }
}

// Bytes of 0x80 and above are kept as they are, so that a UTF-8 name still fits the 255
// characters a reader takes.
std::string xml_escape_text(const std::string& in) {
    std::string out;
    size_t n = in.size();
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)in[i];
        bool at_end = i == 0 || i == n - 1;
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c < 0x20 || (at_end && nuvix_is_space(c))) {
            char ref[8];
            snprintf(ref, sizeof(ref), "&#%d;", c);
            out += ref;
        } else {
            out += (char)c;
        }
    }
    return out;
}
