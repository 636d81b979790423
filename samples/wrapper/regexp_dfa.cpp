// Existence check by a lazily built automaton.
//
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
#include "regexp_dfa.h"

#include <string.h>

#include <algorithm>

#include "regexp_program.h"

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
long dfa_first_start(const unsigned char* prog, int size, const unsigned char* s,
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
