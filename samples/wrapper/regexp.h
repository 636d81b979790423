// Small backtracking regular-expression engine: patterns compile into a
// compact byte program (links are 15-bit distances, so a program stays under
// 32767 bytes) matched against NUL-terminated byte strings, unanchored unless
// the pattern says otherwise. Answers and records are those of plain
// first-match backtracking; a search that outruns a small budget of steps
// asks a lazily built automaton whether and where a match starts, and
// remembers which (node, position) pairs have failed, so no search costs
// more than program size x subject length. The job runner uses it for
// output-file patterns; substitution is provided but has no caller here.
// Every failure is written to stderr by re_report and returned as a
// negative RX_ERR_* code.
#ifndef NUVIX_REGEXP_H
#define NUVIX_REGEXP_H

#include <stddef.h>
#include <stdint.h>

// First byte of every program; a compiled expression without it is damaged.
const unsigned char RX_MAGIC = 156;

// Error codes; re_error gives their texts.
enum {
  RX_OK = 0,
  RX_ERR_ARGUMENT = -1,
  RX_ERR_TOO_BIG = -2,
  RX_ERR_NO_MEMORY = -3,
  RX_ERR_PAREN = -4,
  RX_ERR_RANGE = -5,
  RX_ERR_BRACKET = -6,
  RX_ERR_QUANTIFIER = -7,
  RX_ERR_ESCAPE = -8,
  RX_ERR_INTERNAL = -99
};

// Node opcodes of the program. A node is the opcode, a two-byte distance to
// the next node (high byte first, 0 = none) and the opcode's operand.
enum {
  RX_END = 0,
  RX_AT_START = 1,
  RX_AT_END = 2,
  RX_ANY = 3,
  RX_ANY_OF = 4,
  RX_ANY_BUT = 5,
  RX_BRANCH = 6,
  RX_BACK = 7,
  RX_LITERAL = 8,
  RX_NOTHING = 9,
  RX_STAR = 10,
  RX_PLUS = 11,
  RX_CLASS = 12,
  RX_WORD_START = 13,
  RX_WORD_END = 14,
  RX_OPEN = 20,    // operand: subexpression number 10..255
  RX_OPEN_N = 20,  // 21..29: subexpressions 1..9
  RX_CLOSE = 30,   // operand: subexpression number 10..255
  RX_CLOSE_N = 30  // 31..39: subexpressions 1..9
};

// Complement mark in the operand byte of an RX_CLASS node (class codes are
// 0..12, so the high bit is free).
const unsigned char RX_CLASS_COMPLEMENT = 0x80;

// Compiled expression: one block from re_malloc, released with re_free.
struct tag_regexp {
  int32_t nsubexp;         // parenthesised subexpressions + 1
  char first_char;         // every match begins with it; 0 = unknown
  char anchored;           // 1: matches only at the start of the subject
  char* must;              // literal every match contains (in program), or null
  int32_t must_len;        // length of must
  // Bytes a match can begin with, one bit each; byte 0 stands for a match
  // at the end of the subject. All bits set when not known. Lets the search
  // skip start positions without running the program.
  uint8_t start_map[32];
  int32_t program_size;    // bytes of program, check byte included
  unsigned char* program;  // points just past this record, same block
};

// Position of a match or subexpression: byte offsets, end one past the last
// byte; both -1 when unset.
struct regmatch {
  int32_t start;
  int32_t end;
};

int re_comp_w(tag_regexp** result, const char* pattern);
// 1 match, 0 no match, negative error. matches may be null.
int re_exec_w(tag_regexp* compiled, const char* subject, int count,
              regmatch* matches);
// The search behind re_exec_w once the budget is spent, with its two
// devices set by hand: after memo_after_steps steps it asks the automaton
// (when use_automaton) and starts to remember failed pairs. re_exec_w calls
// it with 1 and true; tests and fuzzing call it with 0 to exercise each
// device on small cases.
int re_exec_tuned_w(tag_regexp* compiled, const char* subject, int count,
                    regmatch* matches, long memo_after_steps, bool use_automaton);
// The same search by plain recursive backtracking, without memory of failed
// pairs: exponential on some patterns, so it gives up after 1,000,000 steps
// or 4000 levels with RX_ERR_TOO_BIG. Kept as the reference that re_exec_w
// is checked against in tests and fuzzing.
int re_exec_plain_w(tag_regexp* compiled, const char* subject, int count,
                    regmatch* matches);
int re_nsubexp(tag_regexp* compiled);
void re_free(tag_regexp* compiled);
// Text of an error code into buffer (always terminated); context is unused.
void re_error(int code, const tag_regexp* context, char* buffer, int size);

// Substitution: "&" whole match, "\0".."\9" subexpressions, "\\" and "\&"
// literal. matches must hold 10 records.
int re_subcount_w(tag_regexp* compiled, const char* subject,
                  const char* templ, regmatch* matches);
int re_dosub_w(const char* subject, const char* templ, regmatch* matches,
               char* destination);
int re_sub_w(tag_regexp* compiled, const char* subject, const char* templ,
             char** result);

void* re_malloc(size_t size);
void re_cfree(void* block);
// Writes "REGEXP ERROR: <text>" to stderr, or keeps the first text in the capture buffer.
void re_report(const char* text);
// While a buffer is set, re_report keeps its first message there (terminated) instead of
// writing it; null stops that. Per thread.
void re_capture_reports(char* buffer, int size);

#endif
