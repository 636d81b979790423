// What the two matchers share around a search: the step cap, the argument
// check, the reset of the records and the walk over the start positions
// worth a try. Used by regexec_plain.cpp and regexec_memo.cpp; the walk
// knows nothing of how a try runs.
#ifndef NUVIX_REGSEARCH_H
#define NUVIX_REGSEARCH_H

#include <string.h>

#include "regexp_program.h"

// Steps after which a search gives up: bounds a hostile pattern/subject
// pair when nothing smarter applies.
const long MAX_STEPS = 1000000;

inline void clear_records(regmatch* matches, int count) {
  for (int i = 0; i < count; i++) matches[i].start = matches[i].end = -1;
}

// The start positions worth a try, in order, shared by both matchers: try(at)
// gives 1, 0 or an error; exhausted() tells whether a bound was hit.
template <typename Try, typename Exhausted>
int search(tag_regexp* re, const char* subject, Try try_at, Exhausted exhausted) {
  if (re->anchored) return try_at(subject);
  if (re->first_char) {
    for (const char* s = strchr(subject, re->first_char); s;
         s = strchr(s + 1, re->first_char)) {
      int r = try_at(s);
      if (r == 1) return 1;
      if (exhausted()) return r;
    }
    return 0;
  }
  const uint8_t* map = re->start_map;
  const char* s = subject;
  for (;;) {
    if (map_has(map, static_cast<unsigned char>(*s))) {
      int r = try_at(s);
      if (r) return r;
    }
    if (!*s) return 0;
    s++;
  }
}

inline int check_exec_args(tag_regexp* compiled, const char* subject) {
  if (!compiled || !subject) {
    re_report("NULL argument to regexec");
    return RX_ERR_ARGUMENT;
  }
  if (compiled->program[0] != RX_MAGIC) {
    re_report("corrupted regexp");
    return RX_ERR_ARGUMENT;
  }
  return 0;
}

#endif
