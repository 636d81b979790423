// Fuzz target: compile a random pattern and match it against a random
// subject. Input: pattern, a NUL byte, subject. Lengths are capped so that
// the plain backtracking reference stays cheap; its step and depth bounds
// cover the rest. Wherever the reference finishes, the matcher must give
// the same answer and the same records, remembering failures from the first
// step and after its usual delay. Compile errors are expected; crashes,
// leaks and overruns are not.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "regexp.h"

static const size_t MAX_PATTERN = 128;
static const size_t MAX_SUBJECT = 256;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine reports every compile error through the stderr stream. Point
  // that stream elsewhere; the fuzzer and the sanitizers keep descriptor 2.
  FILE* quiet = fopen("/dev/null", "w");
  if (quiet) stderr = quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* sep = static_cast<const char*>(memchr(text, 0, size));
  size_t pattern_len = sep ? static_cast<size_t>(sep - text) : size;
  if (pattern_len > MAX_PATTERN) return 0;
  std::string pattern(text, pattern_len);
  std::string subject;
  if (sep) {
    size_t rest = size - pattern_len - 1;
    subject.assign(sep + 1, rest < MAX_SUBJECT ? rest : MAX_SUBJECT);
    subject = subject.c_str();  // up to an embedded NUL
  }
  tag_regexp* re = nullptr;
  if (re_comp_w(&re, pattern.c_str()) != 0) return 0;
  regmatch m[12];
  for (regmatch& rec : m) rec = regmatch{7, 7};  // a search cut short leaves them
  int n = re_nsubexp(re);
  int r = re_exec_w(re, subject.c_str(), 12, m);
  // A subject this short is well inside the range where the matcher never
  // gives up.
  if (r < 0 && r != RX_ERR_INTERNAL) __builtin_trap();
  // The variants: failures remembered from the first step, the automaton
  // asked at once with records wanted, and without.
  regmatch plain[12], memory[12], automaton[12];
  for (int i = 0; i < 12; i++) plain[i] = memory[i] = automaton[i] = m[i];
  int rp = re_exec_plain_w(re, subject.c_str(), 12, plain);
  if (re_exec_tuned_w(re, subject.c_str(), 12, memory, 0, false) != r) __builtin_trap();
  if (re_exec_tuned_w(re, subject.c_str(), 12, automaton, 0, true) != r) __builtin_trap();
  if (re_exec_tuned_w(re, subject.c_str(), 0, nullptr, 0, true) != r) __builtin_trap();
  for (int i = 0; i < 12; i++) {
    if (memory[i].start != m[i].start || memory[i].end != m[i].end) __builtin_trap();
    if (automaton[i].start != m[i].start || automaton[i].end != m[i].end) __builtin_trap();
  }
  if (rp != RX_ERR_TOO_BIG) {
    if (rp != r) __builtin_trap();
    for (int i = 0; i < 12; i++) {
      if (plain[i].start != m[i].start || plain[i].end != m[i].end) __builtin_trap();
    }
  }
  if (r == 0) {
    memset(re->start_map, 0xff, sizeof(re->start_map));
    if (re_exec_w(re, subject.c_str(), 0, nullptr) == 1) __builtin_trap();
  } else if (r == 1) {
    int len = static_cast<int>(subject.size());
    for (int i = 0; i < 12 && i < n; i++) {
      bool unset = m[i].start == -1 && m[i].end == -1;
      bool inside = m[i].start >= 0 && m[i].start <= m[i].end && m[i].end <= len;
      if (!unset && !inside) __builtin_trap();
    }
    // The start map may only skip positions that cannot match.
    memset(re->start_map, 0xff, sizeof(re->start_map));
    regmatch unmapped[1];
    if (re_exec_w(re, subject.c_str(), 1, unmapped) != 1 ||
        unmapped[0].start != m[0].start || unmapped[0].end != m[0].end) {
      __builtin_trap();
    }
    char* out = nullptr;
    if (re_sub_w(re, subject.c_str(), "<&|\\1\\2\\\\>", &out) == 1) re_cfree(out);
  }
  re_free(re);
  return 0;
}
