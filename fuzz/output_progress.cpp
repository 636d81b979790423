// Fuzz target: the progress-pattern reader. Input: a fraction_done_pattern, a newline, then
// the lines a task printed. Each line is handed over in a heap block of exactly its length,
// so a read before or past it is caught; a fraction given must lie in [0, 1]. Patterns that
// do not compile or have the wrong number of groups are expected.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "output_progress.h"
#include "regexp.h"

static const size_t MAX_PATTERN = 128;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine reports compile errors on the stderr stream; the fuzzer keeps descriptor 2.
  FILE* quiet = fopen("/dev/null", "w");
  if (quiet) stderr = quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* newline = static_cast<const char*>(memchr(text, '\n', size));
  size_t pattern_len = newline ? static_cast<size_t>(newline - text) : size;
  if (pattern_len > MAX_PATTERN) return 0;
  std::string pattern(text, pattern_len);
  if (pattern.find('\0') != std::string::npos) return 0;
  OUTPUT_PROGRESS progress;
  std::string problem;
  if (set_output_pattern(progress, pattern.c_str(), "", problem) != 0) return 0;
  size_t at = newline ? pattern_len + 1 : size;
  while (at < size) {
    const char* start = text + at;
    const char* end = static_cast<const char*>(memchr(start, '\n', size - at));
    size_t len = end ? static_cast<size_t>(end - start) : size - at;
    at += len + 1;
    std::unique_ptr<char[]> line(new char[len + 1]);
    memcpy(line.get(), start, len);
    line[len] = '\0';  // an embedded NUL ends the line early, as it does in the reader
    double fraction = -1;
    if (fraction_from_line(progress.pattern.get(), line.get(), fraction) &&
        !(fraction >= 0 && fraction <= 1)) {
      __builtin_trap();
    }
  }
  return 0;
}
