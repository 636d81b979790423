// Compiler of the regular-expression engine: re_comp_w and the calls on a
// compiled expression that need no subject.
//
// Compilation runs the same recursive-descent parser twice: a sizing pass
// that only counts bytes, then a code pass into a block of exactly that size.
// Links between nodes are 15-bit distances, set after the fact by walking a
// chain to its last node ("tail"), so nothing needs a fix-up table.
#include <string.h>

#include "regexp.h"
#include "regexp_hints.h"
#include "regexp_program.h"

// The class code of a node is the index in this table and in class_table_f.
static const char class_table[] = "mabcdglpnsuxw";

static int class_code(char letter) {
  const char* p = strchr(class_table, letter);
  return letter && p ? static_cast<int>(p - class_table) : -1;
}

static const int MAX_PROGRAM = 32767;  // links are 15 bits
static const int MAX_SUBEXP = 32766;
static const int MAX_RECORDED_SUBEXP = 255;  // operand byte of RX_OPEN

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
  find_search_hints(re, (code.top_flags & SPSTART) != 0);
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

