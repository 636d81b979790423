// Compiler and matcher of the regular-expression engine.
//
// Compilation runs the same recursive-descent parser twice: a sizing pass
// that only counts bytes, then a code pass into a block of exactly that size.
// Links between nodes are 15-bit distances, set after the fact by walking a
// chain to its last node ("tail"), so nothing needs a fix-up table.
#include "regexp.h"

#include <stdio.h>
#include <string.h>

// ---- character classes -----------------------------------------------------
// ASCII only: bytes 128..255 belong to no class, whatever the locale.

static bool in_range(int c, int lo, int hi) { return c >= lo && c <= hi; }
static bool is_upper(int c) { return in_range(c, 'A', 'Z'); }
static bool is_lower(int c) { return in_range(c, 'a', 'z'); }
static bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
static bool is_digit(int c) { return in_range(c, '0', '9'); }
static bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
static bool is_blank(int c) { return c == ' ' || c == '\t'; }
static bool is_cntrl(int c) { return in_range(c, 0, 31) || c == 127; }
static bool is_graph(int c) { return in_range(c, 33, 126); }
static bool is_print(int c) { return in_range(c, 32, 126); }
static bool is_punct(int c) { return is_graph(c) && !is_alnum(c); }
static bool is_space(int c) { return c == ' ' || in_range(c, '\t', '\r'); }
static bool is_xdigit(int c) {
  return is_digit(c) || in_range(c, 'a', 'f') || in_range(c, 'A', 'F');
}
static bool is_word(int c) { return is_alnum(c) || c == '_'; }

// The class code of a node is the index in these two tables.
static const char class_table[] = "mabcdglpnsuxw";
static bool (*const class_table_f[])(int) = {
    is_alnum, is_alpha, is_blank, is_cntrl,  is_digit, is_graph, is_lower,
    is_print, is_punct, is_space, is_upper, is_xdigit, is_word};
static const int CLASS_COUNT = 13;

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
  return map[byte >> 3] & (1u << (byte & 7));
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

// ---- matcher -------------------------------------------------------------------

// Bounds that keep a hostile pattern/subject pair from exhausting the stack
// or running for hours; real file names stay far below both.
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

static bool char_matches(const unsigned char* node, unsigned char ch) {
  switch (op_of(node)) {
    case RX_ANY:
      return true;
    case RX_ANY_OF:
      return strchr(reinterpret_cast<const char*>(operand(node)), ch) != nullptr;
    case RX_ANY_BUT:
      return strchr(reinterpret_cast<const char*>(operand(node)), ch) == nullptr;
    case RX_LITERAL:
      return *operand(node) == ch;
    case RX_CLASS: {
      int code = *operand(node) & ~RX_CLASS_COMPLEMENT;
      bool in = code < CLASS_COUNT && class_table_f[code](ch);
      return (*operand(node) & RX_CLASS_COMPLEMENT) ? !in : in;
    }
    default:
      return false;
  }
}

// How many characters from pos the one-character node matches in a row.
static int repeat_count(const char* pos, const unsigned char* node) {
  int n = 0;
  if (op_of(node) == RX_ANY) return static_cast<int>(strlen(pos));
  while (pos[n] && char_matches(node, static_cast<unsigned char>(pos[n]))) n++;
  return n;
}

static int repeat(exec& ex, const unsigned char* node, const unsigned char* next) {
  int min = op_of(node) == RX_STAR ? 0 : 1;
  int nextch = next && op_of(next) == RX_LITERAL ? *operand(next) : -1;
  const char* save = ex.pos;
  for (int n = repeat_count(save, operand(node)); n >= min; n--) {
    if (nextch >= 0 && static_cast<unsigned char>(save[n]) != nextch) continue;
    ex.pos = save + n;
    int r = recurse(ex, next);
    if (r) return r;
  }
  return 0;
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

static int run(exec& ex, const unsigned char* node) {
  while (node) {
    if (++ex.steps > MAX_STEPS) {
      if (!ex.exhausted) re_report("match too complex");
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
        if ((ex.pos != ex.start &&
             is_word(static_cast<unsigned char>(ex.pos[-1]))) ||
            !is_word(ch)) {
          return 0;
        }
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
        if (op == RX_OPEN || (op > RX_OPEN_N && op <= RX_OPEN_N + 9)) {
          return mark(ex, node, next, true);
        }
        if (op == RX_CLOSE || (op > RX_CLOSE_N && op <= RX_CLOSE_N + 9)) {
          return mark(ex, node, next, false);
        }
        re_report("regexp corruption");
        return RX_ERR_INTERNAL;
    }
    node = next;
  }
  re_report("corrupted pointers");
  return RX_ERR_INTERNAL;
}

static int try_at(tag_regexp* re, exec& ex, const char* at) {
  for (int i = 0; i < ex.count; i++) ex.matches[i].start = ex.matches[i].end = -1;
  ex.pos = at;
  ex.depth = 0;
  int r = run(ex, re->program + 1);
  if (r == 1 && ex.count > 0) {
    ex.matches[0].start = static_cast<int32_t>(at - ex.start);
    ex.matches[0].end = static_cast<int32_t>(ex.pos - ex.start);
  }
  return r;
}

int re_exec_w(tag_regexp* compiled, const char* subject, int count,
              regmatch* matches) {
  if (!compiled || !subject) {
    re_report("NULL argument to regexec");
    return RX_ERR_ARGUMENT;
  }
  if (compiled->program[0] != RX_MAGIC) {
    re_report("corrupted regexp");
    return RX_ERR_ARGUMENT;
  }
  if (compiled->must && !strstr(subject, compiled->must)) return 0;
  exec ex = {subject, subject, matches, matches && count > 0 ? count : 0, 0, 0,
             false};
  if (compiled->anchored) return try_at(compiled, ex, subject);
  // A failed search leaves every record unset, also when the start map or
  // first_char lets it skip every position (a try would have reset them).
  for (int i = 0; i < ex.count; i++) matches[i].start = matches[i].end = -1;
  if (compiled->first_char) {
    for (const char* s = strchr(subject, compiled->first_char); s;
         s = strchr(s + 1, compiled->first_char)) {
      int r = try_at(compiled, ex, s);
      if (r == 1) return 1;
      if (ex.exhausted) return r;
    }
    return 0;
  }
  const uint8_t* map = compiled->start_map;
  const char* s = subject;
  for (;;) {
    if (map_has(map, static_cast<unsigned char>(*s))) {
      int r = try_at(compiled, ex, s);
      if (r) return r;
    }
    if (!*s) return 0;
    s++;
  }
}
