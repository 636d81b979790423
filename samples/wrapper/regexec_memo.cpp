// Matcher with memory of failures, behind re_exec_tuned_w.
//
// The same depth-first search as the plain matcher (regexec_plain.cpp),
// driven by an explicit stack of choice frames instead of recursion, so a
// long subject cannot exhaust the thread's stack. With no back-references,
// whether the program succeeds from node N at position P depends on (N, P)
// alone (anchors look at the subject's start, not the try's), so a pair that
// failed once fails again, in this try and in every later one. Such pairs go
// into a bitmap, one row of subject length + 1 bits per program byte, and
// each pair is then expanded at most once. Only failures are remembered, so
// the successful path, and with it every record, is the one plain
// backtracking finds. Searches settled within the plain budget never come
// here.
//
// A repetition node's row means something else: bit Q is set when the node's
// continuation has failed at every end position from Q to the end of the run
// of matching characters through Q. A later visit inside that run stops its
// scan there, so runs are not rescanned from every start position.
#include "regexp.h"

#include <string.h>

#include <algorithm>

#include "regexp_dfa.h"
#include "regexp_program.h"
#include "regsearch.h"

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

