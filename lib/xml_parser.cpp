/*
 * Turns a character stream into tags and runs of text, and reads typed element values on top of
 * that. get_aux is the centre: it skips whitespace and comments, and sends a '<' to scan_tag and
 * other input to copy_until_tag. get_tag stores the result in token, which the typed reads compare
 * with the wanted name before they take the value and the end tag from the same source. The calls
 * therefore depend on order: get_tag first, then one read, skip or copy for that token.
 * skip_unexpected and copy_element go past get_aux and read the source themselves.
 */
#include "xml_parser.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "c_numbers.h"
#include "str_util.h"

// The scanners treat both 0 and -1 as the end of input.
static inline bool is_end(int c) { return c == 0 || c == -1; }

// Builds the end tag the way scan_tag reports it, with a leading '/' and no brackets, so that it
// compares directly with a token: "a" gives "/a".
static inline void make_end_tag(char* out, size_t size, const char* name) {
    snprintf(out, size, "/%s", name);
}

// The result means end of input, not success. On false, c holds the first character that is not
// whitespace, already consumed from the source.
bool XML_PARSER::scan_nonws(int& c) {
    for (;;) {
        c = source->_getc();
        if (is_end(c)) return true;
        if (!nuvix_is_space(c)) return false;
    }
}

// Entered once scan_tag has consumed "!--". The window starts empty, so those two dashes cannot
// serve as part of the closing "-->".
int XML_PARSER::scan_comment() {
    // Constant memory for any length of comment: at most 33 characters are
    // held, enough to see a "-->" that straddles the discarded part.
    char window[256];
    int n = 0;
    window[0] = 0;
    for (;;) {
        int c = source->_getc();
        if (is_end(c)) return TOKEN_EOF;
        window[n++] = static_cast<char>(c);
        window[n] = 0;
        if (strstr(window, "-->")) return TOKEN_COMMENT;
        if (n > 32) {
            // At n = 33 this keeps the last 17 characters and the NUL (18 bytes), so n becomes 17
            // and a half-read "-->" survives the shift.
            memmove(window, window + 16, static_cast<size_t>(n - 16) + 1);
            n -= 16;
        }
    }
}

// Overwrites the "![CDATA[" that scan_tag left in buf. len is what remains after those 8
// characters: for a 256-byte buffer it is 248, so up to 247 characters are stored, counting the
// closing "]]>" that is cut off at the end.
int XML_PARSER::scan_cdata(char* buf, int len) {
    int n = 0;
    if (len > 0) buf[0] = 0;
    for (;;) {
        int c = source->_getc();
        if (is_end(c)) {
            if (len > 0) buf[n] = 0;
            return TOKEN_EOF;
        }
        bool stored = false;
        if (n < len - 1) {
            buf[n++] = static_cast<char>(c);
            stored = true;
        }
        if (c == '>' && len > 0) {
            buf[n] = 0;
            // An earlier "]]>" would have been found at its own '>', so
            // only the end of the stored text needs looking at.
            if (stored && n >= 3 && !memcmp(buf + n - 3, "]]>", 3)) {
                buf[n - 3] = 0;
                return TOKEN_CDATA;
            }
        }
    }
}

// Reads from just after '<' through '>'. The name goes to buf and what follows the first
// whitespace goes to attr_buf, if one is given. A name that does not fit ends the scan with
// TOKEN_OVERFLOW, while attributes that do not fit are silently cut.
int XML_PARSER::scan_tag(char* buf, int len, char* attr_buf, int attr_len) {
    bool attrs_begun = false;
    bool have_attr_buf = attr_buf && attr_len > 0;
    int nread = 0;
    int nbuf = 0;
    int nattr = 0;
    if (len <= 0) return TOKEN_OVERFLOW;
    buf[0] = 0;
    if (have_attr_buf) attr_buf[0] = 0;
    for (;;) {
        int c = source->_getc();
        if (is_end(c)) {
            buf[nbuf] = 0;
            if (have_attr_buf) attr_buf[nattr] = 0;
            return TOKEN_EOF;
        }
        nread++;
        if (c == '>') {
            buf[nbuf] = 0;
            if (have_attr_buf) attr_buf[nattr] = 0;
            return TOKEN_TAG;
        }
        if (nuvix_is_space(c)) {
            // The whitespace that ends the name is stored nowhere; later whitespace belongs to the
            // attributes.
            if (attrs_begun && have_attr_buf && attr_len > 0) {
                if (--attr_len > 0) attr_buf[nattr++] = static_cast<char>(c);
            }
            attrs_begun = true;
        } else if (c == '/' || !attrs_begun) {
            // A '/' joins the name even after attributes have begun, so <a x="1" /> yields "a/"
            // and can be recognised as self-closing. Decrementing before the test reserves the
            // NUL: len 4 stores three characters.
            if (--len > 0) {
                buf[nbuf++] = static_cast<char>(c);
            } else {
                buf[nbuf] = 0;
                if (have_attr_buf) attr_buf[nattr] = 0;
                return TOKEN_OVERFLOW;
            }
        } else if (have_attr_buf && attr_len > 0) {
            if (--attr_len > 0) attr_buf[nattr++] = static_cast<char>(c);
        }
        // nread counts every character and nbuf only the stored ones. With both at 3, nothing was
        // left out, so "!--" is recognised only directly after the '<'. The CDATA test below works
        // the same way.
        if (nread == 3 && nbuf >= 3 && !memcmp(buf, "!--", 3)) {
            return scan_comment();
        }
        if (nread == 8 && nbuf >= 8 && !memcmp(buf, "![CDATA[", 8)) {
            return scan_cdata(buf, len);
        }
    }
}

// Needs a len of at least 1, which get_aux ensures. Text counts as TOKEN_TEXT only when a '<'
// follows it; text cut short by the end of input gives TOKEN_EOF.
int XML_PARSER::copy_until_tag(char* buf, int len) {
    int n = 0;
    for (;;) {
        int c = source->_getc();
        if (is_end(c)) {
            if (len > 0) buf[n] = 0;
            return TOKEN_EOF;
        }
        if (c == '<') {
            // Put back so that the next get_aux call sees the '<' and recognises a tag.
            source->_ungetc(c);
            buf[n] = 0;
            return TOKEN_TEXT;
        }
        if (--len > 0) {
            buf[n++] = static_cast<char>(c);
        } else {
            // Keep what was read a valid string for parse_str's callers.
            buf[n] = 0;
            return TOKEN_OVERFLOW;
        }
    }
}

// Comments are hidden here: the loop goes on until something else turns up. On TOKEN_EOF or
// TOKEN_OVERFLOW buf may hold a partial, unstripped piece, so callers have to go by the returned
// kind.
int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    if (len <= 0) return TOKEN_OVERFLOW;
    for (;;) {
        int c;
        if (scan_nonws(c)) return TOKEN_EOF;
        if (c == '<') {
            int kind = scan_tag(buf, len, attr_buf, attr_len);
            if (kind == TOKEN_COMMENT) continue;
            if (kind == TOKEN_TAG || kind == TOKEN_CDATA) strip_whitespace(buf);
            return kind;
        }
        if (len < 2) {
            // No room for even one character of text and its NUL.
            buf[0] = 0;
            return TOKEN_OVERFLOW;
        }
        // scan_nonws has already consumed the first character, so it is stored here and the rest
        // follows from buf + 1 with one byte less room.
        buf[0] = static_cast<char>(c);
        int kind = copy_until_tag(buf + 1, len - 1);
        if (kind == TOKEN_TEXT) strip_whitespace(buf);
        return kind;
    }
}

// Reduces the token kinds to a failure result and a tag-or-text flag. On failure tag_flag keeps
// its old value, and end of input cannot be told from overflow.
bool XML_PARSER::get(char* buf, int len, bool& tag_flag, char* attr_buf,
                     int attr_len) {
    switch (get_aux(buf, len, attr_buf, attr_len)) {
    case TOKEN_TAG:
        tag_flag = true;
        return false;
    case TOKEN_TEXT:
    case TOKEN_CDATA:
        tag_flag = false;
        return false;
    default:
        return true;
    }
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    if (get(token, XML_TOKEN_SIZE, token_is_tag, attr_buf, attr_len)) return true;
    // A '/', 246 characters and the NUL make 248 bytes, so the end tag built from a cut token
    // still fits the XML_VALUE_SIZE buffers of the typed reads.
    if (strlen(token) > XML_TOKEN_KEPT) token[XML_TOKEN_KEPT] = 0;
    return false;
}

// The comparison is exact, slashes included: "a", "/a" and "a/" are three different tokens.
bool XML_PARSER::match_tag(const char* name) const {
    return !strcmp(token, name);
}

// Checks the first tag, past an optional XML declaration, against root. It works in a local
// buffer, so token keeps its former content and only token_is_tag changes. Attributes are
// discarded, so a root tag that has some still matches.
bool XML_PARSER::parse_start(const char* root) {
    char buf[XML_VALUE_SIZE];
    int kind = get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind != TOKEN_TAG) {
        if (kind == TOKEN_TEXT || kind == TOKEN_CDATA) token_is_tag = false;
        return false;
    }
    token_is_tag = true;
    // The substring test also accepts a declaration without a space, whose name is read as
    // "?xml?".
    if (strstr(buf, "?xml")) {
        kind = get_aux(buf, sizeof(buf), nullptr, 0);
        if (kind != TOKEN_TAG) {
            if (kind == TOKEN_TEXT || kind == TOKEN_CDATA) token_is_tag = false;
            return false;
        }
        token_is_tag = true;
    }
    return !strcmp(buf, root);
}

// Expects the start tag to have been consumed, and reads the value and then the end tag. buf also
// receives the end tag of an empty element, so it needs room for that: for the name "abc", "/abc"
// and its NUL take 5 bytes. buf can be changed even when the result is false.
bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
    char end_tag[XML_VALUE_SIZE];
    make_end_tag(end_tag, sizeof(end_tag), name);
    int kind = get_aux(buf, len, nullptr, 0);
    if (kind == TOKEN_EOF || kind == TOKEN_OVERFLOW) return false;
    if (kind == TOKEN_TAG) {
        if (strcmp(buf, end_tag)) return false;
        buf[0] = 0;
        return true;
    }
    char tail[XML_VALUE_SIZE];
    // A second piece of text here, for instance after a comment inside the value, makes the read
    // fail; pieces are not joined.
    int kind2 = get_aux(tail, sizeof(tail), nullptr, 0);
    if (kind2 == TOKEN_TAG) {
        token_is_tag = true;
        if (strcmp(tail, end_tag)) return false;
        // CDATA content is literal, so an "&lt;" inside it must stay as it is.
        if (kind != TOKEN_CDATA) xml_unescape(buf);
        return true;
    }
    if (kind2 == TOKEN_TEXT || kind2 == TOKEN_CDATA) token_is_tag = false;
    return false;
}

// token is `name` followed by one '/': a self-closing <name/> or <name />.
static bool is_self_closing(const char* token, const char* name) {
    size_t n = strlen(name);
    // A match of n characters proves that token is at least that long, so token[n] is at worst its
    // NUL, and token[n + 1] is looked at only after a '/'.
    return !strncmp(token, name, n) && token[n] == '/' && token[n + 1] == 0;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (is_self_closing(token, name)) {
        if (len > 0) buf[0] = 0;
        return true;
    }
    if (strcmp(token, name)) return false;
    return parse_str_aux(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    if (is_self_closing(token, name)) {
        s.clear();
        return true;
    }
    if (strcmp(token, name)) return false;
    // Kept from call to call: a buffer this large is a fresh mapping at each allocation.
    static thread_local std::unique_ptr<char[]> buf;
    if (!buf) buf.reset(new (std::nothrow) char[XML_STRING_SIZE]);
    if (!buf) return false;
    bool ok = parse_str_aux(name, buf.get(), XML_STRING_SIZE);
    // Assigned only after the end tag has matched, so a failed read leaves s as it was.
    if (ok) s = buf.get();
    return ok;
}

// Reads the token after a value and tells whether it is the end tag.
bool XML_PARSER::expect_end_tag(const char* end_tag) {
    char buf[XML_VALUE_SIZE];
    int kind = get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == TOKEN_TAG) {
        token_is_tag = true;
        return !strcmp(buf, end_tag);
    }
    if (kind == TOKEN_TEXT || kind == TOKEN_CDATA) token_is_tag = false;
    return false;
}

// First half of the number scheme. Returns 1 with the value text in `value`,
// 0 for <name></name>, -1 for failure.
static int read_value(XML_PARSER& p, const char* end_tag, char* value) {
    // An empty element shows up as its end tag arriving where the value should be; any other tag
    // in that place is a failure.
    int kind = p.get_aux(value, XML_VALUE_SIZE, nullptr, 0);
    if (kind == TOKEN_EOF || kind == TOKEN_OVERFLOW) return -1;
    if (kind == TOKEN_TAG) {
        p.token_is_tag = true;
        return strcmp(value, end_tag) ? -1 : 0;
    }
    p.token_is_tag = false;
    return 1;
}

// Second half of the number scheme. x is written last, so a bad value or a wrong end tag leaves it
// unchanged, while an empty element sets it to 0. A self-closing tag is not accepted, since its
// token "n/" differs from "n". After a failed conversion the end tag is still unread.
template <typename T, typename CONVERT>
static bool parse_number(XML_PARSER& p, const char* name, T& x, CONVERT conv) {
    if (strcmp(p.token, name)) return false;
    char end_tag[XML_VALUE_SIZE];
    make_end_tag(end_tag, sizeof(end_tag), name);
    char value[XML_VALUE_SIZE];
    int r = read_value(p, end_tag, value);
    if (r < 0) return false;
    if (r == 0) {
        x = 0;
        return true;
    }
    T v;
    if (!conv(value, v)) return false;
    if (!p.expect_end_tag(end_tag)) return false;
    x = v;
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& x) {
    return parse_number(*this, name, x, [](const char* s, int& v) {
        char* end;
        // Cleared first, because a value left by an earlier call would be taken for a failed
        // conversion.
        errno = 0;
        long l = c_strtol(s, &end, 0);
        // *end is nonzero when text remains after the number, so "12abc" is refused.
        if (errno || *end) return false;
        // Where long is wider than int, 2147483648 fits a long but exceeds INT_MAX, so it has to
        // be refused before the cast.
        if (l < INT_MIN || l > INT_MAX) return false;
        v = static_cast<int>(l);
        return true;
    });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(*this, name, x, [](const char* s, double& v) {
        char* end;
        errno = 0;
        v = c_strtod(s, &end);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& x) {
    return parse_number(*this, name, x, [](const char* s, unsigned long& v) {
        char* end;
        errno = 0;
        v = c_strtoul(s, &end, 0);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
    return parse_number(*this, name, x, [](const char* s, unsigned long long& v) {
        char* end;
        errno = 0;
        v = c_strtoull(s, &end, 0);
        return !errno && !*end;
    });
}

// Unlike the numeric reads, this accepts a self-closing tag, as true. Otherwise any nonzero number
// is true. b is written only on success.
bool XML_PARSER::parse_bool(const char* name, bool& b) {
    if (is_self_closing(token, name)) {
        b = true;
        return true;
    }
    if (strcmp(token, name)) return false;
    char end_tag[XML_VALUE_SIZE];
    make_end_tag(end_tag, sizeof(end_tag), name);
    char value[XML_VALUE_SIZE];
    int kind = get_aux(value, sizeof(value), nullptr, 0);
    if (kind == TOKEN_EOF || kind == TOKEN_OVERFLOW) return false;
    if (kind == TOKEN_TAG) {
        // <name></name> is consumed but sets nothing.
        token_is_tag = true;
        return false;
    }
    token_is_tag = false;
    char* end;
    long v = c_strtol(value, &end, 0);
    if (*end) return false;
    if (!expect_end_tag(end_tag)) return false;
    b = (v != 0);
    return true;
}

// Reads the source character by character, so text of any length passes without a buffer and only
// tags are collected. A name containing '/' is an end tag or self-closing, with no content to
// skip.
void XML_PARSER::skip_unexpected(const char* name, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", name,
                where ? where : "");
    }
    if (strchr(name, '/')) return;
    // An explicit stack instead of recursion: deeply nested input must not
    // exhaust the thread's stack (the timer thread's is only 32 KB). The
    // stack is one flat text, the end tags of the open elements one after
    // another ("/a/b/c"): names never hold a '/', so each '/' starts an
    // entry, and the memory is the names' total length plus one byte each.
    std::string open_tags = std::string("/") + name;
    size_t top = 0;  // where the innermost end tag starts
    char buf[XML_VALUE_SIZE];
    for (;;) {
        int c = source->_getc();
        bool pop = false;
        if (is_end(c)) {
            // Only the innermost element ends here; its parent goes on
            // reading, since a NUL (or 0xFF from memory) is consumed and the
            // text after it is still there.
            pop = true;
        } else if (c == '<') {
            // Comments and CDATA sections are consumed inside scan_tag, so tags written within
            // them do not reach the stack.
            if (scan_tag(buf, sizeof(buf), nullptr, 0) != TOKEN_TAG) continue;
            if (!open_tags.compare(top, std::string::npos, buf)) {
                pop = true;
            } else if (!strchr(buf, '/')) {
                // With "/a" open, <b> gives "/a/b" and top 2. </b> then matches from offset 2, the
                // text shrinks back to "/a" and top returns to 0.
                top = open_tags.size();
                open_tags += '/';
                open_tags += buf;
            }
        }
        if (!pop) continue;
        // The outermost entry starts at offset 0, so popping it ends the skip.
        if (top == 0) return;
        open_tags.resize(top);
        top = open_tags.rfind('/');
    }
}

// Works on the start tag held in token and consumes input through the end tag. The start tag is
// rebuilt from token, so its attributes do not appear in out. The first matching end tag closes
// the copy, even that of a nested element with the same name. On an error out may already hold the
// start tag.
int XML_PARSER::copy_element(std::string& out) {
    size_t n = strlen(token);
    if (n > 0 && token[n - 1] == '/') {
        out = std::string("<") + token + ">";
        return 0;
    }
    if (strchr(token, '/')) return ERR_XML_SYNTAX;
    out = std::string("<") + token + ">";
    char end_tag[XML_TOKEN_SIZE + 4];
    snprintf(end_tag, sizeof(end_tag), "</%s>", token);
    size_t end_len = strlen(end_tag);
    char buf[XML_COPY_ELEMENT_MAX + 1];
    size_t k = 0;
    // The limit of 1023 characters includes the end tag: "</a>" takes 4, which leaves at most 1019
    // for the content.
    while (k < XML_COPY_ELEMENT_MAX) {
        int c = source->_getc();
        if (is_end(c)) return ERR_XML_SYNTAX;
        buf[k++] = static_cast<char>(c);
        if (k >= end_len && !memcmp(buf + k - end_len, end_tag, end_len)) {
            // Cuts the end tag off so that strip_whitespace sees just the content; the tag is
            // appended again below.
            buf[k - end_len] = 0;
            strip_whitespace(buf);
            out += buf;
            out += end_tag;
            return 0;
        }
    }
    return ERR_XML_SYNTAX;
}

// Reads a decimal number as atoi does (leading whitespace, a sign, digits),
// keeping the low bits instead of overflowing.
static unsigned int atoi_low_bits(const char* s) {
    while (nuvix_is_space(static_cast<unsigned char>(*s))) s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    unsigned int v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10u + static_cast<unsigned int>(*s++ - '0');
    // Unsigned arithmetic wraps by definition, so "-1" gives all bits set and a low byte of 255.
    return neg ? 0u - v : v;
}

// Works in place because each reference is longer than the one character it yields, so out never
// overtakes in. Output is not examined again: "&amp;lt;" becomes "&lt;", not "<". An '&' that
// starts no known reference is copied as it is.
void xml_unescape(char* s) {
    if (!s) return;
    char* in = s;
    char* out = s;
    const char* next_semi = nullptr;  // first ';' at or after in, cached
    bool semi_known = false;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        if (!strncmp(in, "&lt;", 4)) {
            *out++ = '<';
            in += 4;
        } else if (!strncmp(in, "&gt;", 4)) {
            *out++ = '>';
            in += 4;
        } else if (!strncmp(in, "&quot;", 6)) {
            *out++ = '"';
            in += 6;
        } else if (!strncmp(in, "&apos;", 6)) {
            *out++ = '\'';
            in += 6;
        } else if (!strncmp(in, "&amp;", 5)) {
            *out++ = '&';
            in += 5;
        } else if (in[1] == '#') {
            in += 2;
            // Only the low byte counts: "&#321;" gives 321 - 256 = 65, which is 'A'.
            char byte = static_cast<char>(atoi_low_bits(in) & 0xff);
            // Searched again only when the cached ';' lies behind in. Once strchr has found none,
            // none can follow later, so a text with many unfinished references is not scanned to
            // its end for each of them.
            if (!semi_known || (next_semi && next_semi < in)) {
                next_semi = strchr(in, ';');
                semi_known = true;
            }
            // With a ';' ahead, input resumes after it. With none, only the digits are skipped, so
            // "&#72x" becomes "Hx".
            if (next_semi) {
                in = const_cast<char*>(next_semi) + 1;
            } else {
                while (*in >= '0' && *in <= '9') in++;
            }
            *out++ = byte;
            if (byte == 0) return;  // a NUL ends the text
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}
