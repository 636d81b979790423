// Search hints of a compiled program: see regexp_hints.h.
#include "regexp_hints.h"

#include <string.h>

#include "regexp_program.h"

struct start_scan {
  uint8_t* map;
  int budget;    // node visits left; exhausted means "not known"
  bool unknown;
};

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

void find_search_hints(tag_regexp* re, bool starts_with_repeat) {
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
  if (!starts_with_repeat) return;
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
