// Advice about a pattern of job.xml beyond what the job runner's reader finds (which compiles
// it): the syntax of other regular-expression dialects that this engine reads differently
// (braces taken literally, \b a blank rather than a word boundary, and the like), and a hint
// for a pattern that does not compile.
#ifndef NUVIX_SLOT_PATTERN_CHECK_H
#define NUVIX_SLOT_PATTERN_CHECK_H

#include <string>
#include <vector>

// Syntax that compiles but means something else here, one note each.
std::vector<std::string> pattern_dialect_notes(const std::string& pattern);

// For a pattern that does not compile: what it looks like it was meant as, or "".
std::string pattern_compile_hint(const std::string& pattern);

#endif
