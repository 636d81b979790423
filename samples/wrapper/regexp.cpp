// Compiler and matcher of the regular-expression engine.
//
// Compilation runs the same recursive-descent parser twice: a sizing pass
// that only counts bytes, then a code pass into a block of exactly that size.
// Links between nodes are 15-bit distances, set after the fact by walking a
// chain to its last node ("tail"), so nothing needs a fix-up table.
#include "regexp.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

// ---- character classes -----------------------------------------------------
// ASCII only: bytes 128..255 belong to no class, whatever the locale.

static constexpr bool in_range(int c, int lo, int hi) { return c >= lo && c <= hi; }
static constexpr bool is_upper(int c) { return in_range(c, 'A', 'Z'); }
static constexpr bool is_lower(int c) { return in_range(c, 'a', 'z'); }
static constexpr bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
static constexpr bool is_digit(int c) { return in_range(c, '0', '9'); }
static constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
static constexpr bool is_blank(int c) { return c == ' ' || c == '\t'; }
static constexpr bool is_cntrl(int c) { return in_range(c, 0, 31) || c == 127; }
static constexpr bool is_graph(int c) { return in_range(c, 33, 126); }
static constexpr bool is_print(int c) { return in_range(c, 32, 126); }
static constexpr bool is_punct(int c) { return is_graph(c) && !is_alnum(c); }
static constexpr bool is_space(int c) { return c == ' ' || in_range(c, '\t', '\r'); }
static constexpr bool is_xdigit(int c) {
  return is_digit(c) || in_range(c, 'a', 'f') || in_range(c, 'A', 'F');
}
static constexpr bool is_word(int c) { return is_alnum(c) || c == '_'; }

// The class code of a node is the index in these two tables.
static const char class_table[] = "mabcdglpnsuxw";
static constexpr bool (*const class_table_f[])(int) = {
    is_alnum, is_alpha, is_blank, is_cntrl,  is_digit, is_graph, is_lower,
    is_print, is_punct, is_space, is_upper, is_xdigit, is_word};
static const int CLASS_COUNT = 13;

// The same classes as bitmaps, one bit per byte, for the matcher's inner
// loops: a lookup instead of a call through the table per character.
// Built at compile time, so no static initialisation order is involved.
struct class_bitmaps {
  uint8_t bits[13][32];
  constexpr class_bitmaps() : bits() {
    for (int code = 0; code < 13; code++) {
      for (int b = 0; b < 256; b++) {
        if (class_table_f[code](b)) bits[code][b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
      }
    }
  }
};
static constexpr class_bitmaps class_maps;

static int class_code(char letter) {
  const char* p = strchr(class_table, letter);
  return letter && p ? static_cast<int>(p - class_table) : -1;
}

// ---- program layout ----------------------------------------------------------

static const int NODE_SIZE = 3;
static const int MAX_PROGRAM = 32767;  // links are 15 bits
static const int MAX_SUBEXP = 32766;
static const int MAX_RECORDED_SUBEXP = 255;  // operand byte of RX_OPEN

static inline int op_of(const unsigned char* node) { return node[0]; }
static inline const unsigned char* operand(const unsigned char* node) {
  return node + NODE_SIZE;
}
static const unsigned char* next_node(const unsigned char* node) {
  int offset = ((node[1] & 0x7f) << 8) | node[2];
  if (offset == 0) return nullptr;
  return op_of(node) == RX_BACK ? node - offset : node + offset;
}

// ---- compiler ------------------------------------------------------------------

// Properties of a parsed piece.
enum {
  HAS_WIDTH = 1,   // cannot match the empty string (grammar's view)
  SIMPLE = 2,      // exactly one character wide
  SPSTART = 4,     // starts with * or +
  CONSUMES = 8     // really consumes input: word boundaries do not
};

struct comp {
  const char* parse;    // read position in the pattern
  int npar;             // next subexpression number
  unsigned char* code;  // null during the sizing pass
  int pos;              // write position (offset into the program)
  int size;             // bytes counted, or allocated in the code pass
  int error;            // first error code, 0 while none
  int top_flags;        // flags of the first top-level branch
};

static int fail(comp& c, int code, const char* text) {
  if (!c.error) {
    re_report(text);
    c.error = code;
  }
  return -1;
}

static void emit_byte(comp& c, int b) {
  if (c.code && c.pos < c.size) c.code[c.pos] = static_cast<unsigned char>(b);
  c.pos++;
}

static int emit_node(comp& c, int op) {
  int at = c.pos;
  emit_byte(c, op);
  emit_byte(c, 0);
  emit_byte(c, 0);
  return at;
}

// Opens a gap of one node before the operand at opnd (which ends at pos).
static void insert_node(comp& c, int op, int opnd) {
  if (c.code && c.pos + NODE_SIZE <= c.size) {
    memmove(c.code + opnd + NODE_SIZE, c.code + opnd, c.pos - opnd);
    c.code[opnd] = static_cast<unsigned char>(op);
    c.code[opnd + 1] = 0;
    c.code[opnd + 2] = 0;
  }
  c.pos += NODE_SIZE;
}

// Links the last node of the chain starting at p to val.
static void link_tail(comp& c, int p, int val) {
  if (!c.code || p < 0 || val < 0) return;
  int scan = p;
  for (;;) {
    const unsigned char* next = next_node(c.code + scan);
    if (!next) break;
    scan = static_cast<int>(next - c.code);
  }
  int offset = c.code[scan] == RX_BACK ? scan - val : val - scan;
  c.code[scan + 1] = static_cast<unsigned char>((offset >> 8) & 0x7f);
  c.code[scan + 2] = static_cast<unsigned char>(offset & 0xff);
}

// link_tail on the operand of a branch node; anything else is left alone.
static void link_operand_tail(comp& c, int p, int val) {
  if (!c.code || p < 0 || c.code[p] != RX_BRANCH) return;
  link_tail(c, p + NODE_SIZE, val);
}

static bool is_quantifier(char ch) { return ch == '*' || ch == '+' || ch == '?'; }
static const char META[] = "^$.[()|?+*\\";

static int parse_expression(comp& c, bool paren, int& flags);
static bool char_matches(const unsigned char* node, unsigned char ch);

static int emit_subexp_mark(comp& c, int base, int n) {
  // Numbers above 255 do not fit the operand byte: such subexpressions
  // still group and match, their positions are just not recorded.
  if (n > MAX_RECORDED_SUBEXP) return emit_node(c, RX_NOTHING);
  if (n <= 9) return emit_node(c, base + n);
  int at = emit_node(c, base);
  emit_byte(c, n);
  return at;
}

static int parse_set(comp& c) {
  int ret;
  if (*c.parse == '^') {
    ret = emit_node(c, RX_ANY_BUT);
    c.parse++;
  } else {
    ret = emit_node(c, RX_ANY_OF);
  }
  if (*c.parse == ']' || *c.parse == '-') emit_byte(c, *c.parse++);
  while (*c.parse && *c.parse != ']') {
    if (*c.parse != '-') {
      emit_byte(c, *c.parse++);
      continue;
    }
    c.parse++;
    if (*c.parse == ']' || *c.parse == 0) {
      emit_byte(c, '-');
      continue;
    }
    int from = static_cast<unsigned char>(c.parse[-2]) + 1;
    int to = static_cast<unsigned char>(c.parse[0]);
    if (from > to + 1) return fail(c, RX_ERR_RANGE, "invalid [] range");
    for (; from <= to; from++) emit_byte(c, from);
    c.parse++;
  }
  emit_byte(c, 0);
  if (*c.parse != ']') return fail(c, RX_ERR_BRACKET, "unmatched []");
  c.parse++;
  return ret;
}

static int parse_escape(comp& c, int& flags) {
  char ch = *c.parse;
  if (ch == 0) return fail(c, RX_ERR_ESCAPE, "trailing \\");
  c.parse++;
  if (ch == '<' || ch == '>') {
    flags |= HAS_WIDTH;
    return emit_node(c, ch == '<' ? RX_WORD_START : RX_WORD_END);
  }
  flags |= HAS_WIDTH | SIMPLE | CONSUMES;
  int code = class_code(ch);
  bool complement = false;
  if (code < 0 && is_upper(ch)) {
    code = class_code(static_cast<char>(ch - 'A' + 'a'));
    complement = code >= 0;
  }
  if (code >= 0) {
    int ret = emit_node(c, RX_CLASS);
    emit_byte(c, code | (complement ? RX_CLASS_COMPLEMENT : 0));
    return ret;
  }
  int ret = emit_node(c, RX_LITERAL);
  emit_byte(c, ch);
  emit_byte(c, 0);
  return ret;
}

static int parse_literal_run(comp& c, int& flags) {
  int len = static_cast<int>(strcspn(c.parse, META));
  if (len <= 0) return fail(c, RX_ERR_INTERNAL, "internal error: strcspn 0");
  // An operator after a run applies to its last character only.
  if (len > 1 && is_quantifier(c.parse[len])) len--;
  flags |= HAS_WIDTH | CONSUMES;
  if (len == 1) flags |= SIMPLE;
  int ret = emit_node(c, RX_LITERAL);
  for (int i = 0; i < len; i++) emit_byte(c, *c.parse++);
  emit_byte(c, 0);
  return ret;
}

static int parse_atom(comp& c, int& flags) {
  flags = 0;
  char ch = *c.parse++;
  switch (ch) {
    case '^':
      return emit_node(c, RX_AT_START);
    case '$':
      return emit_node(c, RX_AT_END);
    case '.':
      flags |= HAS_WIDTH | SIMPLE | CONSUMES;
      return emit_node(c, RX_ANY);
    case '[': {
      flags |= HAS_WIDTH | SIMPLE | CONSUMES;
      return parse_set(c);
    }
    case '(': {
      int sub = 0;
      int ret = parse_expression(c, true, sub);
      flags |= sub & (HAS_WIDTH | SPSTART | CONSUMES);
      return ret;
    }
    case 0:
    case '|':
    case ')':
      return fail(c, RX_ERR_INTERNAL, "internal error: \\0|) unexpected");
    case '?':
    case '+':
    case '*':
      return fail(c, RX_ERR_QUANTIFIER, "?+* follows nothing");
    case '\\':
      return parse_escape(c, flags);
    default:
      c.parse--;
      return parse_literal_run(c, flags);
  }
}

// x? as (x|nothing); also used for a zero-width x under * (see below).
static void build_optional(comp& c, int ret) {
  insert_node(c, RX_BRANCH, ret);
  link_tail(c, ret, emit_node(c, RX_BRANCH));
  int nothing = emit_node(c, RX_NOTHING);
  link_tail(c, ret, nothing);
  link_operand_tail(c, ret, nothing);
}

static int parse_piece(comp& c, int& flags) {
  int atom_flags = 0;
  int ret = parse_atom(c, atom_flags);
  if (ret < 0) return -1;
  char op = *c.parse;
  if (!is_quantifier(op)) {
    flags = atom_flags;
    return ret;
  }
  if (!(atom_flags & HAS_WIDTH) && op != '?') {
    return fail(c, RX_ERR_QUANTIFIER, "*+ operand could be empty");
  }
  flags = op == '+' ? (SPSTART | HAS_WIDTH | (atom_flags & CONSUMES))
                    : (op == '*' ? SPSTART : 0);
  bool simple = atom_flags & SIMPLE;
  // An atom the grammar accepts under * or + that still matches without
  // consuming (word boundaries) would loop forever: x* becomes x? and
  // x+ stays x, which is what repeating an assertion means.
  bool zero_width = !(atom_flags & CONSUMES);
  if (op == '*' && simple) {
    insert_node(c, RX_STAR, ret);
  } else if (op == '*' && !zero_width) {
    insert_node(c, RX_BRANCH, ret);
    link_operand_tail(c, ret, emit_node(c, RX_BACK));
    link_operand_tail(c, ret, ret);
    link_tail(c, ret, emit_node(c, RX_BRANCH));
    link_tail(c, ret, emit_node(c, RX_NOTHING));
  } else if (op == '+' && simple) {
    insert_node(c, RX_PLUS, ret);
  } else if (op == '+' && !zero_width) {
    int next = emit_node(c, RX_BRANCH);
    link_tail(c, ret, next);
    link_tail(c, emit_node(c, RX_BACK), ret);
    link_tail(c, next, emit_node(c, RX_BRANCH));
    link_tail(c, ret, emit_node(c, RX_NOTHING));
  } else if (op == '?' || op == '*') {
    build_optional(c, ret);
  }
  c.parse++;
  if (is_quantifier(*c.parse)) {
    return fail(c, RX_ERR_QUANTIFIER, "nested *?+");
  }
  return ret;
}

static int parse_branch(comp& c, int& flags) {
  flags = 0;
  int ret = emit_node(c, RX_BRANCH);
  int chain = -1;
  while (*c.parse && *c.parse != '|' && *c.parse != ')') {
    int piece_flags = 0;
    int latest = parse_piece(c, piece_flags);
    if (latest < 0) return -1;
    flags |= piece_flags & (HAS_WIDTH | CONSUMES);
    if (chain < 0) {
      flags |= piece_flags & SPSTART;
    } else {
      link_tail(c, chain, latest);
    }
    chain = latest;
  }
  if (chain < 0) emit_node(c, RX_NOTHING);
  return ret;
}

static int parse_expression(comp& c, bool paren, int& flags) {
  flags = HAS_WIDTH | CONSUMES;
  int parno = 0;
  int ret = -1;
  if (paren) {
    // A program this far along is too big already; stopping here also keeps
    // deeply nested parentheses from exhausting the stack.
    if (c.pos >= MAX_PROGRAM) return fail(c, RX_ERR_TOO_BIG, "regexp too big");
    if (c.npar > MAX_SUBEXP) return fail(c, RX_ERR_INTERNAL, "Too many ()");
    parno = c.npar++;
    ret = emit_subexp_mark(c, RX_OPEN, parno);
  }
  for (bool first = true;; first = false) {
    if (!first) c.parse++;  // the '|'
    int branch_flags = 0;
    int br = parse_branch(c, branch_flags);
    if (br < 0) return -1;
    if (ret < 0) {
      ret = br;
    } else {
      link_tail(c, ret, br);
    }
    if (!paren && first) c.top_flags = branch_flags;
    if (!(branch_flags & HAS_WIDTH)) flags &= ~HAS_WIDTH;
    if (!(branch_flags & CONSUMES)) flags &= ~CONSUMES;
    flags |= branch_flags & SPSTART;
    if (*c.parse != '|') break;
  }
  int ender = paren ? emit_subexp_mark(c, RX_CLOSE, parno) : emit_node(c, RX_END);
  link_tail(c, ret, ender);
  if (c.code) {
    for (const unsigned char* br = c.code + ret; br; br = next_node(br)) {
      link_operand_tail(c, static_cast<int>(br - c.code), ender);
    }
  }
  if (paren) {
    if (*c.parse != ')') return fail(c, RX_ERR_PAREN, "unterminated ()");
    c.parse++;
  } else if (*c.parse) {
    if (*c.parse == ')') return fail(c, RX_ERR_PAREN, "unmatched ()");
    return fail(c, RX_ERR_INTERNAL, "internal error: junk on end");
  }
  return ret;
}

static int run_pass(comp& c, const char* pattern) {
  c.parse = pattern;
  c.npar = 1;
  c.pos = 0;
  c.error = 0;
  emit_byte(c, RX_MAGIC);
  int flags = 0;
  if (parse_expression(c, false, flags) < 0) return c.error ? c.error : RX_ERR_INTERNAL;
  return 0;
}

// ---- start map -------------------------------------------------------------

struct start_scan {
  uint8_t* map;
  int budget;    // node visits left; exhausted means "not known"
  bool unknown;
};

static void map_add(uint8_t* map, int byte) {
  map[byte >> 3] = static_cast<uint8_t>(map[byte >> 3] | (1u << (byte & 7)));
}

static bool map_has(const uint8_t* map, int byte) {
  return (map[byte >> 3] & (1u << (byte & 7))) != 0;
}

// Adds the bytes the one-character node can consume.
static void map_add_char_node(uint8_t* map, const unsigned char* node) {
  if (op_of(node) == RX_LITERAL) {
    map_add(map, *operand(node));
    return;
  }
  if (op_of(node) == RX_ANY_OF) {
    // A set is walked once instead of searched 255 times.
    for (const unsigned char* p = operand(node); *p; p++) map_add(map, *p);
    return;
  }
  for (int b = 1; b < 256; b++) {
    if (char_matches(node, static_cast<unsigned char>(b))) map_add(map, b);
  }
}

// Collects the bytes with which the program from node can begin a match.
// Zero-width tests are passed over: the map only needs to be a superset.
static void scan_start(start_scan& st, const unsigned char* node) {
  while (node && !st.unknown) {
    if (--st.budget < 0) {
      st.unknown = true;
      return;
    }
    const unsigned char* next = next_node(node);
    int op = op_of(node);
    switch (op) {
      case RX_END:
      case RX_BACK:
        st.unknown = true;  // an empty match, or a loop: anything goes
        return;
      case RX_AT_END:
        map_add(st.map, 0);
        return;
      case RX_ANY:
      case RX_ANY_OF:
      case RX_ANY_BUT:
      case RX_CLASS:
      case RX_LITERAL:
        map_add_char_node(st.map, node);
        return;
      case RX_PLUS:
        map_add_char_node(st.map, operand(node));
        return;
      case RX_STAR:
        map_add_char_node(st.map, operand(node));
        break;
      case RX_BRANCH:
        if (!next || op_of(next) != RX_BRANCH) {
          next = operand(node);
          break;
        }
        for (const unsigned char* b = node; b && op_of(b) == RX_BRANCH;
             b = next_node(b)) {
          scan_start(st, operand(b));
        }
        return;
      default:
        break;  // position tests, NOTHING, subexpression marks
    }
    node = next;
  }
  if (!node) st.unknown = true;
}

static void find_start_map(tag_regexp* re) {
  memset(re->start_map, 0, sizeof(re->start_map));
  start_scan st = {re->start_map, 2000, false};
  scan_start(st, re->program + 1);
  if (st.unknown) memset(re->start_map, 0xff, sizeof(re->start_map));
}

static void find_optimisations(tag_regexp* re, int first_flags) {
  find_start_map(re);
  re->first_char = 0;
  re->anchored = 0;
  re->must = nullptr;
  re->must_len = 0;
  const unsigned char* branch = re->program + 1;
  const unsigned char* after = next_node(branch);
  if (!after || op_of(after) != RX_END) return;  // several top-level branches
  const unsigned char* scan = operand(branch);
  if (op_of(scan) == RX_LITERAL) re->first_char = static_cast<char>(*operand(scan));
  if (op_of(scan) == RX_AT_START) re->anchored = 1;
  if (!(first_flags & SPSTART)) return;
  const unsigned char* longest = nullptr;
  size_t len = 0;
  for (; scan; scan = next_node(scan)) {
    if (op_of(scan) != RX_LITERAL) continue;
    size_t n = strlen(reinterpret_cast<const char*>(operand(scan)));
    if (n >= len) {
      longest = operand(scan);
      len = n;
    }
  }
  if (longest) {
    re->must = const_cast<char*>(reinterpret_cast<const char*>(longest));
    re->must_len = static_cast<int32_t>(len);
  }
}

int re_comp_w(tag_regexp** result, const char* pattern) {
  if (!result) {
    re_report("Invalid out regexp pointer");
    return RX_ERR_ARGUMENT;
  }
  if (!pattern) {
    re_report("Invalid expression");
    return RX_ERR_ARGUMENT;
  }
  comp sizing = {pattern, 1, nullptr, 0, 0, 0, 0};
  int retval = run_pass(sizing, pattern);
  if (retval) return retval;
  if (sizing.pos >= MAX_PROGRAM) {
    re_report("regexp too big");
    return RX_ERR_TOO_BIG;
  }
  void* block = re_malloc(sizeof(tag_regexp) + sizing.pos);
  if (!block) {
    re_report("out of space");
    return RX_ERR_NO_MEMORY;
  }
  tag_regexp* re = static_cast<tag_regexp*>(block);
  re->program = reinterpret_cast<unsigned char*>(re + 1);
  comp code = {pattern, 1, re->program, 0, sizing.pos, 0, 0};
  retval = run_pass(code, pattern);
  if (!retval && code.pos != sizing.pos) {
    re_report("internal error: junk on end");
    retval = RX_ERR_INTERNAL;
  }
  if (retval) {
    re_cfree(block);
    return retval;
  }
  re->nsubexp = code.npar;
  re->program_size = sizing.pos;
  find_optimisations(re, code.top_flags);
  *result = re;
  return 0;
}

int re_nsubexp(tag_regexp* compiled) {
  if (!compiled) {
    re_report("NULL argument to re_nsubexp");
    return -1;
  }
  if (compiled->program[0] != RX_MAGIC) {
    re_report("corrupted regexp");
    return -1;
  }
  return compiled->nsubexp;
}

void re_free(tag_regexp* compiled) { re_cfree(compiled); }

// ---- plain matcher -------------------------------------------------------------
// Recursive backtracking without memory: the reference for the search order
// and the records. Exponential on nested repetitions, hence its bounds.

// Bounds that keep a hostile pattern/subject pair from exhausting the stack
// or running for hours.
static const int MAX_DEPTH = 4000;
static const long MAX_STEPS = 1000000;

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

// Sets are a few bytes long: a plain loop beats a library call. Never
// called for the subject's terminating NUL.
static bool in_set(const unsigned char* set, unsigned char ch) {
  for (; *set; set++) {
    if (*set == ch) return true;
  }
  return false;
}

static bool char_matches(const unsigned char* node, unsigned char ch) {
  switch (op_of(node)) {
    case RX_ANY:
      return true;
    case RX_ANY_OF:
      return in_set(operand(node), ch);
    case RX_ANY_BUT:
      return !in_set(operand(node), ch);
    case RX_LITERAL:
      return *operand(node) == ch;
    case RX_CLASS: {
      int code = *operand(node) & ~RX_CLASS_COMPLEMENT;
      bool in = code < CLASS_COUNT &&
                (class_maps.bits[code][ch >> 3] & (1u << (ch & 7))) != 0;
      return (*operand(node) & RX_CLASS_COMPLEMENT) ? !in : in;
    }
    default:
      return false;
  }
}

// How many characters from pos the one-character node matches in a row.
static int repeat_count(const char* pos, const unsigned char* node) {
  int n = 0;
  int op = op_of(node);
  if (op == RX_ANY) return static_cast<int>(strlen(pos));
  if (op == RX_ANY_OF || op == RX_ANY_BUT) {
    // A run under a set such as [a-z] tests every byte: one pass over the
    // set into a bitmap makes each test a lookup.
    // Most sets are one range, such as [0-9]: two comparisons then.
    const unsigned char* set = operand(node);
    bool want = op == RX_ANY_OF;
    int len = 1;
    while (set[len] && set[len] == set[len - 1] + 1) len++;
    if (set[0] && !set[len]) {
      unsigned lo = set[0], width = static_cast<unsigned>(len - 1);
      while (pos[n] && (static_cast<unsigned char>(pos[n]) - lo <= width) == want) n++;
      return n;
    }
    uint8_t map[32] = {};
    for (const unsigned char* p = set; *p; p++) map_add(map, *p);
    while (pos[n] && map_has(map, static_cast<unsigned char>(pos[n])) == want) n++;
    return n;
  }
  while (pos[n] && char_matches(node, static_cast<unsigned char>(pos[n]))) n++;
  return n;
}

// First character of the literal after a repetition, or -1: only counts
// that leave it next are worth trying.
static int literal_after(const unsigned char* next) {
  return next && op_of(next) == RX_LITERAL ? *operand(next) : -1;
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

static bool is_open(int op) {
  return op == RX_OPEN || (op > RX_OPEN_N && op <= RX_OPEN_N + 9);
}
static bool is_close(int op) {
  return op == RX_CLOSE || (op > RX_CLOSE_N && op <= RX_CLOSE_N + 9);
}

static int subexp_number(const unsigned char* node, int base) {
  int op = op_of(node);
  return op == base ? *operand(node) : op - base;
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

// Zero-width tests shared by both matchers.
static bool word_start_at(const char* start, const char* pos) {
  return (pos == start || !is_word(static_cast<unsigned char>(pos[-1]))) &&
         is_word(static_cast<unsigned char>(*pos));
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

static void clear_records(regmatch* matches, int count) {
  for (int i = 0; i < count; i++) matches[i].start = matches[i].end = -1;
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

// ---- matcher with memory of failures -------------------------------------------
// The same depth-first search as above, driven by an explicit stack of choice
// frames instead of recursion, so a long subject cannot exhaust the thread's
// stack. With no back-references, whether the program succeeds from node N at
// position P depends on (N, P) alone (anchors look at the subject's start,
// not the try's), so a pair that failed once fails again, in this try and in
// every later one. Such pairs go into a bitmap, one row of subject length + 1
// bits per program byte, and each pair is then expanded at most once. Only
// failures are remembered, so the successful path, and with it every
// record, is the one plain backtracking finds. Searches settled within the
// plain budget never come here.
//
// A repetition node's row means something else: bit Q is set when the node's
// continuation has failed at every end position from Q to the end of the run
// of matching characters through Q. A later visit inside that run stops its
// scan there, so runs are not rescanned from every start position.

namespace {

enum frame_kind : uint8_t {
  FRAME_VISITED,  // a node passed through: fails at pos when popped
  FRAME_RECORD,   // a subexpression record set at node: restore on pop
  FRAME_BRANCH,   // alternatives: node is the current one, first the first
  FRAME_REPEAT    // a repetition: next end to try, lowest end, highest end
};

struct frame {
  uint8_t kind;
  uint16_t node;  // program offset
  int32_t pos;    // position at node; for FRAME_REPEAT the end being tried
  int32_t a;      // FRAME_RECORD: record index * 2 + (1 for an end);
                  // FRAME_BRANCH: offset of the first alternative;
                  // FRAME_REPEAT: lowest end to try
  int32_t b;      // FRAME_RECORD: the value before; FRAME_REPEAT: highest end
};

// Frames and bitmap outlive one search so that matching many names costs no
// allocation; one set per thread keeps the engine usable from several.
struct match_buffers {
  frame* frames = nullptr;
  size_t frame_cap = 0;
  uint8_t* memo = nullptr;
  size_t memo_cap = 0;
  ~match_buffers() {
    re_cfree(frames);
    re_cfree(memo);
  }
};

thread_local match_buffers buffers;

}  // namespace

// Budget of the plain first run: ordinary file names against ordinary
// patterns finish well within it (none of the easy benchmark set comes near).
static const long STEPS_BEFORE_MEMO = 200;
// Largest bitmap: a program of the largest size against a 4096-byte name fits.
static const size_t MAX_MEMO_BYTES = 24u << 20;
// Frames on the stack at once (16 bytes each).
static const size_t MAX_FRAMES = 4u << 20;
// Buffers above this are given back after the search that needed them.
static const size_t KEEP_BYTES = 1u << 20;
static const long long NEVER = 1LL << 62;
// Internal results: the automaton settled the search.
static const int DECIDED_NO_MATCH = -1000;
static const int DECIDED_MATCH = -1001;
static const int DECIDED_START = -1002;  // at first_start

struct matcher {
  const unsigned char* program;
  int32_t program_size;
  const unsigned char* subject;
  regmatch* matches;
  int count;
  size_t depth;          // frames in use
  long long steps;
  long long step_limit;
  long long memo_at;     // steps at which memory of failures begins
  long long check_at;    // next step count that needs attention
  bool memo_on;
  bool exhausted;
  bool amortise;         // wait until the bitmap costs less than the steps
  bool anchored;
  bool use_automaton;    // ask the automaton before remembering failures
  long first_start;      // where the automaton found the first match
  size_t row;            // bits per program byte: subject length + 1
  match_buffers* buf;    // this thread's
};

static bool memo_failed(const matcher& m, int node, int pos) {
  size_t bit = static_cast<size_t>(node) * m.row + static_cast<size_t>(pos);
  return m.buf->memo[bit >> 3] & (1u << (bit & 7));
}

static void memo_mark(const matcher& m, int node, int pos) {
  size_t bit = static_cast<size_t>(node) * m.row + static_cast<size_t>(pos);
  m.buf->memo[bit >> 3] = static_cast<uint8_t>(m.buf->memo[bit >> 3] | (1u << (bit & 7)));
}

static void memo_mark_range(const matcher& m, int node, int from, int to) {
  for (int q = from; q <= to; q++) memo_mark(m, node, q);
}

static bool grow(void** block, size_t* cap, size_t need, size_t unit) {
  if (need <= *cap) return true;
  size_t n = std::max(need, *cap * 2);
  if (n < 64) n = 64;
  void* fresh = re_malloc(n * unit);
  if (!fresh) return false;
  // The frames in use must survive; the bitmap is cleared by its caller.
  if (*block && unit == sizeof(frame)) memcpy(fresh, *block, *cap * unit);
  re_cfree(*block);
  *block = fresh;
  *cap = n;
  return true;
}

static void release_large_buffers(match_buffers& buf) {
  if (buf.frame_cap * sizeof(frame) > KEEP_BYTES) {
    re_cfree(buf.frames);
    buf.frames = nullptr;
    buf.frame_cap = 0;
  }
  if (buf.memo_cap > KEEP_BYTES) {
    re_cfree(buf.memo);
    buf.memo = nullptr;
    buf.memo_cap = 0;
  }
}

// ---- existence check by a lazily built automaton --------------------------------
// Whether a subject matches at all does not depend on the search order, so a
// search that has run for a while first asks a deterministic automaton built
// from the program as it goes: each state is the set of places in the
// program that are alive before a character, and each transition is worked
// out once per (state, byte). On a subject that cannot match this settles
// the search at a few nanoseconds per byte, where even a search that never
// repeats a pair visits every node at every position. When a match exists
// and records are wanted, the backtracking search goes on and finds the
// same match it always would. A program this cannot read, or one that needs
// more states than the tables hold, just leaves the decision to the search.

namespace {

// A place in the program: kind in the top two bits, then the node offset
// and, for a literal, the offset of the literal's next byte.
enum item_kind : uint32_t {
  ITEM_NODE = 0,    // before a node, not yet expanded
  ITEM_REPEAT = 1,  // after one more character of a repetition
  ITEM_LITERAL = 2  // inside a literal: consumes the byte at its offset
};
// Places that consume a character, after expansion.
enum consumer_kind : uint32_t {
  TAKE_SINGLE = 0,  // a one-character node
  TAKE_LITERAL = 1, // a literal's byte
  TAKE_LOOP = 2,    // another character of a repetition
  TAKE_FIRST = 3    // the first, required character of a "+" repetition
};

inline uint32_t make_item(uint32_t kind, int node, int byte = 0) {
  return (kind << 30) | (static_cast<uint32_t>(node) << 15) | static_cast<uint32_t>(byte);
}
inline uint32_t item_kind_of(uint32_t it) { return it >> 30; }
inline int item_node(uint32_t it) { return static_cast<int>((it >> 15) & 0x7fff); }
inline int item_byte(uint32_t it) { return static_cast<int>(it & 0x7fff); }

const int DFA_MAX_STATES = 512;
const size_t DFA_MAX_ITEMS = 1u << 16;  // items of all states together
const int16_t DFA_UNKNOWN = -1;
const int16_t DFA_ACCEPT = -2;  // a match ends before this byte
const int16_t DFA_DEAD = -3;    // at the end: no match

struct dfa_state {
  uint32_t first;  // into items
  uint32_t count;
  uint32_t hash;
  int16_t chain;   // next state in the same hash bucket, or -1
  bool prev_word;  // the byte before is a word character
};

const int DFA_BUCKETS = 1024;

struct dfa_tables {
  dfa_state* states = nullptr;
  int16_t* next = nullptr;      // DFA_MAX_STATES x 2 x 256: without, with a
                                // new start at the position
  int16_t bucket[DFA_BUCKETS];  // first state of each hash bucket, or -1
  uint32_t* items = nullptr;    // DFA_MAX_ITEMS
  uint32_t* work = nullptr;     // scratch: two lists of work_cap, a stack of 4 x
                                // work_cap
  uint32_t* stamp = nullptr;    // 3 x stamp_cap: expanded nodes, repeats, consumers
  size_t work_cap = 0;
  size_t stamp_cap = 0;
  uint32_t generation = 0;
  // The states depend on the program bytes alone, so they serve every
  // subject until another program comes: a copy of the program they were
  // built for tells.
  unsigned char* built_for = nullptr;
  int built_size = 0;
  int nstates = 0;
  size_t nitems = 0;
  ~dfa_tables() {
    re_cfree(built_for);
    re_cfree(states);
    re_cfree(next);
    re_cfree(items);
    re_cfree(work);
    re_cfree(stamp);
  }
};

thread_local dfa_tables dfa_buffers;

struct dfa_run {
  dfa_tables* t;
  const unsigned char* prog;
  int size;
  int nstates;
  size_t nitems;
  bool anchored;
  long budget;  // transitions still to work out, each costing one expansion
};

}  // namespace

// Operand bytes of a node, or -1 when the node runs past the program.
static int operand_size(const unsigned char* prog, int size, int at) {
  int op = prog[at];
  if (op == RX_LITERAL || op == RX_ANY_OF || op == RX_ANY_BUT) {
    const void* end = memchr(prog + at + NODE_SIZE, 0, static_cast<size_t>(size - at - NODE_SIZE));
    return end ? static_cast<int>(static_cast<const unsigned char*>(end) - (prog + at + NODE_SIZE)) + 1 : -1;
  }
  if (op == RX_CLASS || op == RX_OPEN || op == RX_CLOSE) return 1;
  return 0;
}

static bool known_op(int op) {
  return op <= RX_WORD_END || is_open(op) || is_close(op);
}

static bool single_char_op(int op) {
  return op == RX_ANY || op == RX_ANY_OF || op == RX_ANY_BUT || op == RX_CLASS ||
         op == RX_LITERAL;
}

// The automaton only runs on programs the compiler could have written:
// known opcodes, operands inside the program, links to node starts.
static bool program_is_sound(const unsigned char* prog, int size, uint32_t* starts) {
  memset(starts, 0, static_cast<size_t>(size) * sizeof(uint32_t));
  int at = 1;
  while (at < size) {
    if (at + NODE_SIZE > size || !known_op(prog[at]) || (prog[at + 1] & 0x80)) return false;
    int extra = operand_size(prog, size, at);
    if (extra < 0) return false;
    starts[at] = 1;
    at += NODE_SIZE + extra;
  }
  if (at != size) return false;
  for (at = 1; at < size;) {
    const unsigned char* next = next_node(prog + at);
    if (next) {
      long to = next - prog;
      if (to < 1 || to >= size || !starts[to]) return false;
    } else if (prog[at] != RX_END) {
      // Only the end has no successor; a repetition's unit is never followed.
      if (!(at >= 1 + NODE_SIZE && starts[at - NODE_SIZE] &&
            (prog[at - NODE_SIZE] == RX_STAR || prog[at - NODE_SIZE] == RX_PLUS))) {
        return false;
      }
    }
    if ((prog[at] == RX_STAR || prog[at] == RX_PLUS) &&
        (at + NODE_SIZE >= size || !single_char_op(prog[at + NODE_SIZE]))) {
      return false;
    }
    at += NODE_SIZE + operand_size(prog, size, at);
  }
  return true;
}

// Expands the places in list (count n) in the context of one position into
// the consumers at out; returns -1 if the program cannot be read this way,
// 1 if a match ends here, else 0. Each node is expanded once, so the stack
// holds at most the list plus every link: 4 x work_cap.
static int dfa_expand(dfa_run& r, const uint32_t* list, uint32_t n, bool at_start,
                      bool prev_word, unsigned char cur, uint32_t* out,
                      uint32_t* nout) {
  dfa_tables& t = *r.t;
  if (++t.generation == 0) {
    memset(t.stamp, 0, 3 * t.stamp_cap * sizeof(uint32_t));
    t.generation = 1;
  }
  const uint32_t gen = t.generation;
  uint32_t* seen_node = t.stamp;
  uint32_t* seen_repeat = t.stamp + t.stamp_cap;
  uint32_t* seen_take = t.stamp + 2 * t.stamp_cap;
  uint32_t* stack = t.work + 2 * t.work_cap;
  size_t top = 0;
  uint32_t found = 0;
  bool accept = false;
  auto take = [&](uint32_t kind, int node, int index, int byte) {
    if (seen_take[index] == gen) return;
    seen_take[index] = gen;
    out[found++] = make_item(kind, node, byte);
  };
  for (uint32_t i = 0; i < n; i++) stack[top++] = list[i];
  const bool cur_word = is_word(cur);
  while (top > 0) {
    uint32_t it = stack[--top];
    int node = item_node(it);
    if (item_kind_of(it) == ITEM_LITERAL) {
      take(TAKE_LITERAL, node, item_byte(it), item_byte(it));
      continue;
    }
    if (item_kind_of(it) == ITEM_REPEAT) {
      if (seen_repeat[node] == gen) continue;
      seen_repeat[node] = gen;
      take(TAKE_LOOP, node, node + 1, 0);
      const unsigned char* next = next_node(r.prog + node);
      if (!next) return -1;
      stack[top++] = make_item(ITEM_NODE, static_cast<int>(next - r.prog));
      continue;
    }
    if (seen_node[node] == gen) continue;
    seen_node[node] = gen;
    const unsigned char* p = r.prog + node;
    const unsigned char* next = next_node(p);
    int op = op_of(p);
    bool go_on = true;
    switch (op) {
      case RX_END:
        accept = true;
        go_on = false;
        break;
      case RX_AT_START:
        go_on = at_start;
        break;
      case RX_AT_END:
        go_on = cur == 0;
        break;
      case RX_WORD_START:
        go_on = !prev_word && cur_word;
        break;
      case RX_WORD_END:
        go_on = !cur_word;
        break;
      case RX_ANY:
      case RX_ANY_OF:
      case RX_ANY_BUT:
      case RX_CLASS:
        take(TAKE_SINGLE, node, node, 0);
        go_on = false;
        break;
      case RX_LITERAL:
        take(TAKE_LITERAL, node, node + NODE_SIZE, node + NODE_SIZE);
        go_on = false;
        break;
      case RX_BRANCH:
        if (!next || op_of(next) != RX_BRANCH) {
          next = operand(p);
          break;
        }
        for (const unsigned char* b = p; b && op_of(b) == RX_BRANCH; b = next_node(b)) {
          stack[top++] = make_item(ITEM_NODE, static_cast<int>(operand(b) - r.prog));
        }
        go_on = false;
        break;
      case RX_STAR:
        take(TAKE_LOOP, node, node + 1, 0);
        break;
      case RX_PLUS:
        take(TAKE_FIRST, node, node + 2, 0);
        go_on = false;
        break;
      default:
        break;  // marks and NOTHING, BACK: pass through
    }
    if (go_on) {
      if (!next) return -1;
      stack[top++] = make_item(ITEM_NODE, static_cast<int>(next - r.prog));
    }
  }
  *nout = found;
  return accept ? 1 : 0;
}

// The places after consuming ch from the consumers in take (count n), sorted
// so that equal sets compare equal.
static int dfa_step(dfa_run& r, const uint32_t* take, uint32_t n, unsigned char ch,
                    uint32_t* out, uint32_t* nout) {
  uint32_t found = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t it = take[i];
    int node = item_node(it);
    const unsigned char* p = r.prog + node;
    switch (item_kind_of(it)) {
      case TAKE_SINGLE:
        if (char_matches(p, ch)) {
          const unsigned char* next = next_node(p);
          if (!next) return -1;
          out[found++] = make_item(ITEM_NODE, static_cast<int>(next - r.prog));
        }
        break;
      case TAKE_LITERAL: {
        int byte = item_byte(it);
        if (r.prog[byte] != ch) break;
        if (r.prog[byte + 1]) {
          out[found++] = make_item(ITEM_LITERAL, node, byte + 1);
        } else {
          const unsigned char* next = next_node(p);
          if (!next) return -1;
          out[found++] = make_item(ITEM_NODE, static_cast<int>(next - r.prog));
        }
        break;
      }
      default:  // TAKE_LOOP, TAKE_FIRST
        if (char_matches(operand(p), ch)) out[found++] = make_item(ITEM_REPEAT, node);
        break;
    }
  }
  std::sort(out, out + found);
  *nout = static_cast<uint32_t>(std::unique(out, out + found) - out);
  return 0;
}

// Index of the state with these places, made if new; -1 when the tables
// are full.
static int dfa_state_of(dfa_run& r, const uint32_t* list, uint32_t n, bool prev_word) {
  dfa_tables& t = *r.t;
  uint32_t h = 2166136261u ^ (prev_word ? 1u : 0u);
  for (uint32_t i = 0; i < n; i++) h = (h ^ list[i]) * 16777619u;
  int16_t* head = &t.bucket[h % DFA_BUCKETS];
  for (int s = *head; s >= 0; s = t.states[s].chain) {
    const dfa_state& st = t.states[s];
    if (st.hash == h && st.count == n && st.prev_word == prev_word &&
        memcmp(t.items + st.first, list, n * sizeof(uint32_t)) == 0) {
      return s;
    }
  }
  if (r.nstates >= DFA_MAX_STATES || r.nitems + n > DFA_MAX_ITEMS) return -1;
  dfa_state& st = t.states[r.nstates];
  st.first = static_cast<uint32_t>(r.nitems);
  st.count = n;
  st.hash = h;
  st.chain = *head;
  st.prev_word = prev_word;
  *head = static_cast<int16_t>(r.nstates);
  memcpy(t.items + r.nitems, list, n * sizeof(uint32_t));
  r.nitems += n;
  for (int c = 0; c < 512; c++) t.next[r.nstates * 512 + c] = DFA_UNKNOWN;
  return r.nstates++;
}

static bool dfa_prepare(dfa_tables& t, int size) {
  // Every list holds at most one entry per program byte, plus the start.
  size_t need = static_cast<size_t>(size) + 4;
  if (!t.states) {
    t.states = static_cast<dfa_state*>(re_malloc(DFA_MAX_STATES * sizeof(dfa_state)));
    t.next = static_cast<int16_t*>(re_malloc(DFA_MAX_STATES * 512 * sizeof(int16_t)));
    t.items = static_cast<uint32_t*>(re_malloc(DFA_MAX_ITEMS * sizeof(uint32_t)));
    if (!t.states || !t.next || !t.items) return false;
  }
  if (t.work_cap < need) {
    re_cfree(t.work);
    t.work = static_cast<uint32_t*>(re_malloc(6 * need * sizeof(uint32_t)));
    t.work_cap = t.work ? need : 0;
    if (!t.work) return false;
  }
  if (t.stamp_cap < need) {
    re_cfree(t.stamp);
    t.stamp = static_cast<uint32_t*>(re_malloc(3 * need * sizeof(uint32_t)));
    t.stamp_cap = t.stamp ? need : 0;
    if (!t.stamp) return false;
    memset(t.stamp, 0, 3 * need * sizeof(uint32_t));
    t.generation = 0;
  }
  return true;
}

// 1 when a match starts at some position up to last_start, 0 when none
// does, -1 when the automaton cannot tell (the search must decide). The
// states found stay valid for further calls on the same program and subject
// (r.nstates > 0).
static int dfa_matches(dfa_run& r, const unsigned char* s, size_t last_start) {
  dfa_tables& t = *r.t;
  uint32_t* list = t.work;                // places before the byte
  uint32_t* take = t.work + t.work_cap;   // consumers there
  const uint32_t start = make_item(ITEM_NODE, 1);
  // Position 0 is the only one where "^" holds: worked out apart.
  uint32_t n = 0, ntake = 0;
  list[n++] = start;
  int e = dfa_expand(r, list, n, true, false, s[0], take, &ntake);
  if (e != 0) return e;
  if (!s[0]) return 0;
  if (dfa_step(r, take, ntake, s[0], list, &n) < 0) return -1;
  int state = dfa_state_of(r, list, n, is_word(s[0]));
  if (state < 0) return -1;
  for (size_t pos = 1;; pos++) {
    unsigned char ch = s[pos];
    bool inject = pos <= last_start;
    int16_t* slot = &t.next[state * 512 + (inject ? 256 : 0) + ch];
    int16_t to = *slot;
    if (to == DFA_UNKNOWN) {
      if (--r.budget < 0) return -1;
      const dfa_state& st = t.states[state];
      n = st.count;
      memcpy(list, t.items + st.first, n * sizeof(uint32_t));
      if (inject) list[n++] = start;
      e = dfa_expand(r, list, n, false, st.prev_word, ch, take, &ntake);
      if (e < 0) return -1;
      if (e == 1) {
        to = DFA_ACCEPT;
      } else if (!ch) {
        to = DFA_DEAD;
      } else {
        if (dfa_step(r, take, ntake, ch, list, &n) < 0) return -1;
        int made = dfa_state_of(r, list, n, is_word(ch));
        if (made < 0) return -1;
        to = static_cast<int16_t>(made);
      }
      *slot = to;  // states are never moved, so the slot is still valid
    }
    if (to == DFA_ACCEPT) return 1;
    if (to == DFA_DEAD) return 0;
    if (pos >= last_start && t.states[to].count == 0) return 0;
    state = to;
  }
}

// Where the first match starts: -1 when there is none, -2 when the
// automaton cannot tell. Whether a match starts at or before a position
// only grows with it, so a few passes find the first start.
static long dfa_first_start(const unsigned char* prog, int size, const unsigned char* s,
                            bool anchored, bool need_start) {
  dfa_tables& t = dfa_buffers;
  if (size < 2 || !dfa_prepare(t, size)) return -2;
  bool same = t.built_for && t.built_size == size &&
              memcmp(t.built_for, prog, static_cast<size_t>(size)) == 0;
  if (!same) {
    if (!program_is_sound(prog, size, t.work)) return -2;
    re_cfree(t.built_for);
    t.built_for = static_cast<unsigned char*>(re_malloc(static_cast<size_t>(size)));
    t.built_size = t.built_for ? size : 0;
    if (t.built_for) memcpy(t.built_for, prog, static_cast<size_t>(size));
    t.nstates = 0;
    t.nitems = 0;
  }
  if (t.nstates == 0) memset(t.bucket, 0xff, sizeof(t.bucket));
  size_t len = strlen(reinterpret_cast<const char*>(s));
  // Each new transition costs an expansion of up to the whole program; as
  // many as the subject has bytes keeps this within program size x subject
  // length, the bound the search without the automaton keeps as well.
  dfa_run r = {&t, prog, size, t.nstates, t.nitems, anchored,
               2 * static_cast<long>(len) + 64};
  size_t high = anchored ? 0 : len;
  int any = dfa_matches(r, s, high);
  if (any < 0 && r.nstates > 0 && same) {
    r.nstates = 0;  // full of states of other subjects: start afresh once
    r.nitems = 0;
    memset(t.bucket, 0xff, sizeof(t.bucket));
    any = dfa_matches(r, s, high);
  }
  long result = any < 0 ? -2 : (any == 0 ? -1 : 0);
  if (any > 0 && need_start && !anchored) {
    size_t low = 0;  // a match starts in [low, high]
    while (low < high) {
      size_t mid = low + (high - low) / 2;
      int found = dfa_matches(r, s, mid);
      if (found < 0) {
        low = high + 1;
        break;
      }
      if (found) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    result = low <= high ? static_cast<long>(low) : -2;
  }
  t.nstates = r.nstates;
  t.nitems = r.nitems;
  if (!t.built_for) t.nstates = 0;  // nothing to tell the next program by
  return result;
}

// Called when the step count reaches check_at: turns the memory on, or
// gives up when the search has outrun every bound it can have.
static int step_check(matcher& m) {
  if (m.steps > m.step_limit) {
    if (!m.exhausted) re_report("match too complex");
    m.exhausted = true;
    return RX_ERR_TOO_BIG;
  }
  if (!m.memo_on && m.steps >= m.memo_at && m.use_automaton) {
    m.use_automaton = false;
    long first = dfa_first_start(m.program, m.program_size, m.subject, m.anchored,
                                 m.count > 0);
    if (first == -1 || (first >= 0 && m.count == 0)) {
      m.exhausted = true;  // ends the search, whatever start it was trying
      return first >= 0 ? DECIDED_MATCH : DECIDED_NO_MATCH;
    }
    if (first >= 0) {
      // Every earlier start fails: the search goes on from the first one
      // that matches, which it would have reached after them.
      m.first_start = first;
      m.exhausted = true;
      m.memo_at = m.steps;  // remember failures from here on
      return DECIDED_START;
    }
  }
  if (!m.memo_on && m.steps >= m.memo_at) {
    size_t len = strlen(reinterpret_cast<const char*>(m.subject));
    size_t bits = static_cast<size_t>(m.program_size) * (len + 1);
    size_t bytes = (bits + 7) / 8;
    long long amortised = static_cast<long long>(bytes / 8);
    // Each pair is expanded once and each expansion takes a few steps, so
    // this limit is out of reach once the bitmap is in use; it only guards
    // against a damaged program.
    long long bound = 4LL * (m.program_size + 1) * static_cast<long long>(len + 2);
    if (bytes > MAX_MEMO_BYTES || m.program_size <= 0) {
      m.memo_at = NEVER;  // beyond the range it is sized for: plain bounds
    } else if (m.amortise && m.steps < amortised) {
      m.memo_at = amortised;  // clearing a big bitmap early would dominate
      m.step_limit = std::max(m.step_limit, amortised + bound);
    } else if (!grow(reinterpret_cast<void**>(&m.buf->memo), &m.buf->memo_cap,
                     bytes, 1)) {
      m.memo_at = NEVER;
    } else {
      memset(m.buf->memo, 0, bytes);
      m.row = len + 1;
      m.memo_on = true;
      m.step_limit = std::max(m.step_limit, m.steps + bound);
    }
  }
  m.check_at = m.memo_on ? m.step_limit : std::min(m.memo_at, m.step_limit);
  return 0;
}

static frame* push(matcher& m) {
  if (m.depth < m.buf->frame_cap) return &m.buf->frames[m.depth++];
  if (m.depth >= MAX_FRAMES ||
      !grow(reinterpret_cast<void**>(&m.buf->frames), &m.buf->frame_cap,
            m.depth + 1, sizeof(frame))) {
    if (!m.exhausted) re_report("match too deep");
    m.exhausted = true;
    return nullptr;
  }
  return &m.buf->frames[m.depth++];
}

static int32_t& record_slot(matcher& m, int index) {
  return (index & 1) ? m.matches[index >> 1].end : m.matches[index >> 1].start;
}

// Runs the program from its first node at pos; on success *end is the
// position reached and the records hold the successful path's marks.
static int match_from(matcher& m, int pos, int* end) {
  const unsigned char* prog = m.program;
  const unsigned char* s = m.subject;
  const unsigned char* node = prog + 1;
  m.depth = 0;

  for (;;) {
    // Forward: follow nodes until success or a failure.
    bool failed = false;
    while (!failed) {
      if (!node) {
        re_report("corrupted pointers");
        return RX_ERR_INTERNAL;
      }
      if (++m.steps >= m.check_at) {
        int r = step_check(m);
        if (r) return r;
      }
      int off = static_cast<int>(node - prog);
      int op = op_of(node);
      const unsigned char* next = next_node(node);
      unsigned char ch = s[pos];
      int at = pos;
      if (op == RX_STAR || op == RX_PLUS) {
        const unsigned char* unit = operand(node);
        int low = pos;
        if (op == RX_PLUS) {
          if (!ch || !char_matches(unit, ch)) {
            failed = true;
            continue;
          }
          low = pos + 1;
        }
        int high;
        if (m.memo_on) {
          if (memo_failed(m, off, low)) {
            failed = true;
            continue;
          }
          int q = low;
          for (;;) {
            if (!s[q] || !char_matches(unit, s[q])) {
              high = q;
              break;
            }
            q++;
            if (memo_failed(m, off, q)) {
              high = q - 1;
              break;
            }
          }
        } else {
          high = low + repeat_count(reinterpret_cast<const char*>(s + low), unit);
        }
        int nextch = literal_after(next);
        int q = high;
        while (q >= low && nextch >= 0 && s[q] != nextch) q--;
        if (q < low) {
          if (m.memo_on) memo_mark_range(m, off, low, high);
          failed = true;
          continue;
        }
        frame* f = push(m);
        if (!f) return RX_ERR_TOO_BIG;
        *f = {FRAME_REPEAT, static_cast<uint16_t>(off), q, low, high};
        node = next;
        pos = q;
        continue;
      }
      if (m.memo_on && memo_failed(m, off, pos)) {
        failed = true;
        continue;
      }
      switch (op) {
        case RX_END:
          *end = pos;
          return 1;
        case RX_AT_START:
          failed = pos != 0;
          break;
        case RX_AT_END:
          failed = ch != 0;
          break;
        case RX_WORD_START:
          failed = !word_start_at(reinterpret_cast<const char*>(s),
                                  reinterpret_cast<const char*>(s + pos));
          break;
        case RX_WORD_END:
          failed = is_word(ch);
          break;
        case RX_ANY:
        case RX_ANY_OF:
        case RX_ANY_BUT:
        case RX_CLASS:
          failed = !ch || !char_matches(node, ch);
          if (!failed) pos++;
          break;
        case RX_LITERAL: {
          // Literals are short: compare in place. The subject's NUL stops
          // the loop, since no literal contains one.
          const unsigned char* lit = operand(node);
          int i = 0;
          while (lit[i] && lit[i] == s[pos + i]) i++;
          failed = lit[i] != 0;
          if (!failed) pos += i;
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
          frame* f = push(m);
          if (!f) return RX_ERR_TOO_BIG;
          *f = {FRAME_BRANCH, static_cast<uint16_t>(off), pos, off, 0};
          node = operand(node);
          continue;
        }
        default:
          if (is_open(op) || is_close(op)) {
            bool open = is_open(op);
            int n = subexp_number(node, open ? RX_OPEN : RX_CLOSE);
            if (n < m.count) {
              frame* f = push(m);
              if (!f) return RX_ERR_TOO_BIG;
              int index = n * 2 + (open ? 0 : 1);
              int32_t& slot = record_slot(m, index);
              *f = {FRAME_RECORD, static_cast<uint16_t>(off), pos, index, slot};
              slot = pos;
              node = next;
              continue;
            }
            break;
          }
          re_report("regexp corruption");
          return RX_ERR_INTERNAL;
      }
      if (failed) continue;
      // The node passed: if what follows fails, the node fails here too.
      if (m.memo_on) {
        frame* f = push(m);
        if (!f) return RX_ERR_TOO_BIG;
        *f = {FRAME_VISITED, static_cast<uint16_t>(off), at, 0, 0};
      }
      node = next;
    }
    // Backward: undo frames until one offers another way.
    bool resumed = false;
    while (!resumed) {
      if (m.depth == 0) return 0;
      frame& f = m.buf->frames[m.depth - 1];
      switch (f.kind) {
        case FRAME_VISITED:
          if (m.memo_on) memo_mark(m, f.node, f.pos);
          m.depth--;
          break;
        case FRAME_RECORD:
          record_slot(m, f.a) = f.b;
          if (m.memo_on) memo_mark(m, f.node, f.pos);
          m.depth--;
          break;
        case FRAME_BRANCH: {
          const unsigned char* alt = next_node(prog + f.node);
          if (alt && op_of(alt) == RX_BRANCH) {
            f.node = static_cast<uint16_t>(alt - prog);
            node = operand(alt);
            pos = f.pos;
            resumed = true;
            break;
          }
          if (m.memo_on) memo_mark(m, f.a, f.pos);
          m.depth--;
          break;
        }
        case FRAME_REPEAT: {
          const unsigned char* rep = prog + f.node;
          int nextch = literal_after(next_node(rep));
          int q = f.pos - 1;
          while (q >= f.a && nextch >= 0 && s[q] != nextch) q--;
          if (q >= f.a) {
            f.pos = q;
            node = next_node(rep);
            pos = q;
            resumed = true;
            break;
          }
          if (m.memo_on) memo_mark_range(m, f.node, f.a, f.b);
          m.depth--;
          break;
        }
      }
    }
  }
}

static int try_memo(matcher& m, const char* at) {
  clear_records(m.matches, m.count);
  int start = static_cast<int>(at - reinterpret_cast<const char*>(m.subject));
  int end = 0;
  int r = match_from(m, start, &end);
  if (r == 1 && m.count > 0) {
    m.matches[0].start = start;
    m.matches[0].end = end;
  }
  return r;
}

// ---- search ----------------------------------------------------------------------

// The start positions worth a try, in order, shared by both matchers: try(at)
// gives 1, 0 or an error; exhausted() tells whether a bound was hit.
template <typename Try, typename Exhausted>
static int search(tag_regexp* re, const char* subject, Try try_at,
                  Exhausted exhausted) {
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

static int check_exec_args(tag_regexp* compiled, const char* subject) {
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

int re_exec_tuned_w(tag_regexp* compiled, const char* subject, int count,
                    regmatch* matches, long memo_after_steps, bool use_automaton) {
  int retval = check_exec_args(compiled, subject);
  if (retval) return retval;
  if (compiled->must && !strstr(subject, compiled->must)) return 0;
  // Field by field: a zeroing of the whole record costs more than a short
  // search.
  matcher m;
  m.program = compiled->program;
  m.program_size = compiled->program_size;
  m.subject = reinterpret_cast<const unsigned char*>(subject);
  m.matches = matches;
  m.count = matches && count > 0 ? count : 0;
  m.depth = 0;
  m.steps = 0;
  m.step_limit = MAX_STEPS;
  m.memo_at = std::max(0L, memo_after_steps);
  m.check_at = m.memo_at;
  m.memo_on = false;
  m.exhausted = false;
  m.amortise = memo_after_steps > 0;
  m.anchored = compiled->anchored != 0;
  m.use_automaton = use_automaton;
  m.first_start = 0;
  m.row = 0;
  m.buf = &buffers;
  // A failed search leaves every record unset, also when the start map or
  // first_char lets it skip every position (a try would have reset them).
  if (!compiled->anchored) clear_records(m.matches, m.count);
  retval = search(compiled, subject, [&m](const char* at) { return try_memo(m, at); },
                  [&m] { return m.exhausted; });
  if (retval == DECIDED_START) {
    m.exhausted = false;
    m.check_at = m.steps + 1;  // turns the memory on at once
    retval = try_memo(m, subject + m.first_start);
    if (retval == 0) {
      // Only if the automaton were wrong: the whole search decides then.
      release_large_buffers(*m.buf);
      return re_exec_tuned_w(compiled, subject, count, matches, memo_after_steps, false);
    }
  }
  release_large_buffers(*m.buf);
  if (retval == DECIDED_MATCH) return 1;
  if (retval == DECIDED_NO_MATCH) {
    clear_records(m.matches, m.count);  // the try under way may have set some
    return 0;
  }
  return retval;
}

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

