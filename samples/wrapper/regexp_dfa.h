// Existence check by a lazily built automaton: whether, and from which
// position on, a compiled program matches a subject, without the search
// order or any record. The matcher with memory of failures asks it once a
// search has run for a while. Its states live in per-thread tables that
// serve every subject until another program comes.
#ifndef NUVIX_REGEXP_DFA_H
#define NUVIX_REGEXP_DFA_H

// Where the first match of the program (size bytes, check byte included)
// starts in the NUL-terminated subject s: -1 when there is none, -2 when the
// automaton cannot tell (the search must decide). With need_start false,
// any non-negative answer only says that a match exists. anchored: only a
// match at position 0 counts.
long dfa_first_start(const unsigned char* prog, int size, const unsigned char* s,
                     bool anchored, bool need_start);

#endif
