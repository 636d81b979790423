// Compiling a pattern of job.xml (an output-file pattern, a fraction_done_pattern) with the
// regular-expression engine, quietly: the engine's own reason for a failure ("unterminated
// ()") comes back to the caller, who says it where it belongs (the slot's log, the check).
#ifndef NUVIX_PATTERN_COMPILE_H
#define NUVIX_PATTERN_COMPILE_H

#include <string>

struct tag_regexp;

// 0 with *compiled set (free it with re_free), or the engine's error code with reason set to
// its own message, else to the code's text.
int compile_pattern(const char* pattern, tag_regexp** compiled, std::string& reason);

#endif
