// Checks an output-file pattern of job.xml the way the job runner will compile it, and names
// the syntax of other regular-expression dialects that this engine reads differently (braces
// taken literally, \b a blank rather than a word boundary, and the like).
#ifndef NUVIX_SLOT_PATTERN_CHECK_H
#define NUVIX_SLOT_PATTERN_CHECK_H

#include <string>
#include <vector>

struct PATTERN_CHECK {
  int compile_error = 0;            // 0, or the engine's negative error code
  std::string compile_message;      // the engine's text for it, with a hint where one helps
  std::vector<std::string> notes;   // syntax that compiles but means something else here
};

PATTERN_CHECK check_output_pattern(const std::string& pattern);

#endif
