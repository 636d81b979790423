// Plain matcher: recursive backtracking without memory, the reference for
// the search order and the records. Exponential on nested repetitions,
// hence its bounds. Also the front of re_exec_w, which runs it on a small
// budget before it hands a search to the matcher with memory of failures.
#include "regexp.h"

#include <string.h>

#include "regexp_program.h"
#include "regsearch.h"

// Keeps a hostile pattern/subject pair from exhausting the stack, as
// MAX_STEPS keeps it from running for hours.
static const int MAX_DEPTH = 4000;

struct exec {
  const char* pos;    // current position in the subject
  const char* start;  // start of the subject
  regmatch* matches;
  int count;          // usable entries of matches
  int depth;
  long steps;
  bool exhausted;     // a bound was hit: the answer is unknown
  long step_limit;
  bool quiet;         // the limit is a budget: no report when it is spent
};

static int run(exec& ex, const unsigned char* node);

static int recurse(exec& ex, const unsigned char* node) {
  if (++ex.depth > MAX_DEPTH) {
    ex.depth--;
    if (!ex.exhausted) re_report("match too deep");
    ex.exhausted = true;
    return RX_ERR_TOO_BIG;
  }
  int r = run(ex, node);
  ex.depth--;
  return r;
}

static int repeat(exec& ex, const unsigned char* node, const unsigned char* next) {
  int min = op_of(node) == RX_STAR ? 0 : 1;
  int nextch = literal_after(next);
  const char* save = ex.pos;
  for (int n = repeat_count(save, operand(node)); n >= min; n--) {
    if (nextch >= 0 && static_cast<unsigned char>(save[n]) != nextch) continue;
    ex.pos = save + n;
    int r = recurse(ex, next);
    if (r) return r;
  }
  return 0;
}

static int mark(exec& ex, const unsigned char* node, const unsigned char* next,
                bool open) {
  int n = subexp_number(node, open ? RX_OPEN : RX_CLOSE);
  int offset = static_cast<int>(ex.pos - ex.start);
  int r = recurse(ex, next);
  if (r == 1 && n < ex.count) {
    int32_t& slot = open ? ex.matches[n].start : ex.matches[n].end;
    if (slot == -1) slot = offset;
  }
  return r;
}

static int run(exec& ex, const unsigned char* node) {
  while (node) {
    if (++ex.steps > ex.step_limit) {
      if (!ex.exhausted && !ex.quiet) re_report("match too complex");
      ex.exhausted = true;
      return RX_ERR_TOO_BIG;
    }
    const unsigned char* next = next_node(node);
    unsigned char ch = static_cast<unsigned char>(*ex.pos);
    int op = op_of(node);
    switch (op) {
      case RX_END:
        return 1;
      case RX_AT_START:
        if (ex.pos != ex.start) return 0;
        break;
      case RX_AT_END:
        if (ch) return 0;
        break;
      case RX_WORD_START:
        if (!word_start_at(ex.start, ex.pos)) return 0;
        break;
      case RX_WORD_END:
        if (is_word(ch)) return 0;
        break;
      case RX_ANY:
      case RX_ANY_OF:
      case RX_ANY_BUT:
      case RX_CLASS:
        if (!ch || !char_matches(node, ch)) return 0;
        ex.pos++;
        break;
      case RX_LITERAL: {
        const char* lit = reinterpret_cast<const char*>(operand(node));
        if (*lit != *ex.pos) return 0;
        size_t len = strlen(lit);
        if (len > 1 && strncmp(lit, ex.pos, len) != 0) return 0;
        ex.pos += len;
        break;
      }
      case RX_NOTHING:
      case RX_BACK:
        break;
      case RX_BRANCH: {
        if (!next || op_of(next) != RX_BRANCH) {
          next = operand(node);  // only one alternative: no choice to undo
          break;
        }
        const char* save = ex.pos;
        for (const unsigned char* b = node; b && op_of(b) == RX_BRANCH;
             b = next_node(b)) {
          int r = recurse(ex, operand(b));
          if (r) return r;
          ex.pos = save;
        }
        return 0;
      }
      case RX_STAR:
      case RX_PLUS:
        return repeat(ex, node, next);
      default:
        if (is_open(op)) return mark(ex, node, next, true);
        if (is_close(op)) return mark(ex, node, next, false);
        re_report("regexp corruption");
        return RX_ERR_INTERNAL;
    }
    node = next;
  }
  re_report("corrupted pointers");
  return RX_ERR_INTERNAL;
}

static int try_plain(tag_regexp* re, exec& ex, const char* at) {
  clear_records(ex.matches, ex.count);
  ex.pos = at;
  ex.depth = 0;
  int r = run(ex, re->program + 1);
  if (r == 1 && ex.count > 0) {
    ex.matches[0].start = static_cast<int32_t>(at - ex.start);
    ex.matches[0].end = static_cast<int32_t>(ex.pos - ex.start);
  }
  return r;
}

// Budget of the plain first run: ordinary file names against ordinary
// patterns finish well within it (none of the easy benchmark set comes near).
static const long STEPS_BEFORE_MEMO = 200;

static int plain_search(tag_regexp* compiled, const char* subject, int count,
                        regmatch* matches, long budget, bool* spent) {
  int retval = check_exec_args(compiled, subject);
  if (retval) return retval;
  if (compiled->must && !strstr(subject, compiled->must)) return 0;
  exec ex = {subject, subject, matches, matches && count > 0 ? count : 0, 0, 0,
             false, budget > 0 ? budget : MAX_STEPS, budget > 0};
  if (!compiled->anchored) clear_records(ex.matches, ex.count);
  retval = search(compiled, subject,
                  [&](const char* at) { return try_plain(compiled, ex, at); },
                  [&ex] { return ex.exhausted; });
  // A spent budget, not a depth or a corruption, sends the search on.
  if (spent) *spent = ex.exhausted && ex.steps > ex.step_limit;
  return retval;
}

int re_exec_plain_w(tag_regexp* compiled, const char* subject, int count,
                    regmatch* matches) {
  return plain_search(compiled, subject, count, matches, 0, nullptr);
}

// A search first runs as plain backtracking on a small budget of steps:
// most names are settled well within it, at no cost beyond the search
// itself. Only a search that outruns the budget starts again with the
// automaton and the memory of failures; the steps spent are few.
int re_exec_w(tag_regexp* compiled, const char* subject, int count,
              regmatch* matches) {
  bool spent = false;
  int retval = plain_search(compiled, subject, count, matches, STEPS_BEFORE_MEMO, &spent);
  if (!spent) return retval;
  return re_exec_tuned_w(compiled, subject, count, matches, 1, true);
}

