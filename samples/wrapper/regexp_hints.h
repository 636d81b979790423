// What the compiler works out about a finished program so that a search
// can skip start positions without running it: the start map, the first
// character, anchoring and a literal every match contains. Called once by
// re_comp_w; reads the program, never changes it.
#ifndef NUVIX_REGEXP_HINTS_H
#define NUVIX_REGEXP_HINTS_H

#include "regexp.h"

// Fills start_map, first_char, anchored, must and must_len of a compiled
// expression. starts_with_repeat: the first top-level branch starts with
// * or +, the only case where a literal is worth looking for first.
void find_search_hints(tag_regexp* re, bool starts_with_repeat);

#endif
