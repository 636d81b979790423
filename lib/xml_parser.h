// XML_PARSER: the small pull parser through which every XML file is read.
// It hands out one token at a time (a tag name or a run of text) from a
// MIOFILE and offers typed reads of simple elements. It knows start, end and
// self-closing tags, text, comments, CDATA and a leading XML declaration; it
// does not check nesting or interpret attributes, and prints nothing except
// skip_unexpected's optional message. Reads nothing beyond the token it
// returns, so a caller may read the same stream directly between tokens.
#ifndef NUVIX_XML_PARSER_H
#define NUVIX_XML_PARSER_H

#include <string>

#include "error_numbers.h"
#include "miofile.h"

enum TOKEN_KIND {
    TOKEN_COMMENT = 1,   // a comment was read and discarded
    TOKEN_EOF = 2,       // end of stream, stream error or a NUL character
    TOKEN_CDATA = 3,     // a CDATA section; its content is the token (text)
    TOKEN_TAG = 4,
    TOKEN_TEXT = 5,      // text up to (not including) the next '<'
    TOKEN_OVERFLOW = 6   // the tag name or text did not fit its buffer
};

#define XML_TOKEN_SIZE 4096          // token buffer of get_tag
#define XML_TOKEN_KEPT 246           // longer tokens are cut to this
#define XML_VALUE_SIZE 256           // numeric values, end tags, root tag
#define XML_STRING_SIZE 262144       // temporary buffer of parse_string
#define XML_COPY_ELEMENT_MAX 1023    // content read by copy_element

class XML_PARSER {
public:
    // Tag: name as written, without attributes, every '/' kept ("/a", "a/").
    char token[XML_TOKEN_SIZE];
    bool token_is_tag;
    MIOFILE* source;     // not owned

    explicit XML_PARSER(MIOFILE* f) : token_is_tag(false), source(f) { token[0] = 0; }
    XML_PARSER(const XML_PARSER&) = delete;
    XML_PARSER& operator=(const XML_PARSER&) = delete;

    // Reads the next token. true means end of input or an over-long token.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    bool match_tag(const char* name) const;
    bool parse_start(const char* root);

    // Typed reads: false at once (reading nothing) when token is not `name`.
    bool parse_str(const char* name, char* buf, int len);
    bool parse_string(const char* name, std::string& s);
    bool parse_int(const char* name, int& x);
    bool parse_double(const char* name, double& x);
    bool parse_ulong(const char* name, unsigned long& x);
    bool parse_ulonglong(const char* name, unsigned long long& x);
    bool parse_bool(const char* name, bool& b);

    // Skips the element whose start tag `name` was just read.
    void skip_unexpected(const char* name, bool verbose, const char* where);
    // Copies the current element verbatim into out; 0 or ERR_XML_SYNTAX.
    int copy_element(std::string& out);

    // Scanners under the public operations.
    bool get(char* buf, int len, bool& tag_flag, char* attr_buf = nullptr,
             int attr_len = 0);
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);
    bool scan_nonws(int& c);
    int scan_tag(char* buf, int len, char* attr_buf = nullptr,
                 int attr_len = 0);
    int copy_until_tag(char* buf, int len);
    int scan_comment();
    int scan_cdata(char* buf, int len);
    bool parse_str_aux(const char* name, char* buf, int len);
    // Reads the token after a value; true when it is end_tag.
    bool expect_end_tag(const char* end_tag);
};

// Decodes &lt; &gt; &quot; &apos; &amp; and decimal &#N; in place.
void xml_unescape(char* s);

#endif
