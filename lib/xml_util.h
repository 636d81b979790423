// Line-oriented XML helpers: find an element's text by substring search in
// one line or message (heartbeats, soft links, a quick scan of a file),
// copy a whole element verbatim from a stream, and escape text for output.
// They do not tokenise: each element must stand whole in the given text.
// Heap results are the caller's, freed with free().
#ifndef NUVIX_XML_UTIL_H
#define NUVIX_XML_UTIL_H

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "xml_parser.h"

// start_tag includes the brackets, as "<soft_link>".
bool parse_str(const char* text, const char* start_tag, char* out, int len);
bool parse_str(const char* text, const char* start_tag, std::string& out);
// name is the bare element name.
bool parse_bool(const char* text, const char* name, bool& b);
void parse_attr(const char* text, const char* attr, char* out, int len);

int dup_element(FILE* in, const char* name, char** out);
int strcatdup(char*& p, const char* s);

void xml_escape(const char* in, char* out, int len);
void non_ascii_escape(const char* in, char* out, int len);
void xml_unescape(std::string& s);
// in as the text of an element that the reader decodes back to the same bytes: '&', '<' and
// '>' as entities, control characters and white space at either end (which the reader strips)
// as character references; bytes of 0x80 and above as they are.
std::string xml_escape_text(const std::string& in);

int copy_element_contents(MIOFILE& in, const char* end_tag, char* out,
                          int len);
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out);
int copy_element_contents(FILE* in, const char* end_tag, char* out, int len);
int copy_element_contents(FILE* in, const char* end_tag, std::string& out);
int dup_element_contents(FILE* in, const char* end_tag, char** out);
int skip_unrecognized(char* line, MIOFILE& in);

// These two grow `text` in place; text_size is its capacity. They change
// nothing and return false when the result would not fit.
bool replace_element_contents(char* text, const char* start, const char* end,
                              const char* replacement, size_t text_size);
bool remove_element(char* text, const char* start, const char* end);
bool str_replace(char* text, const char* old_text, const char* new_text,
                 size_t text_size);
void extract_venue(const char* in, const char* venue, char* out, int len);
char* sgets(char* buf, int len, char*& in);
int copy_stream(FILE* in, FILE* out);

#endif
