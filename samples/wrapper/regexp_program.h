// The compiled program as every part of the engine reads it: the node
// layout, the ASCII character classes, and the small tests on nodes and
// bytes that the compiler, the start-map scan and the matchers share. All
// inline: these run in the matchers' inner loops. Nothing here allocates,
// reports or knows about a search.
#ifndef NUVIX_REGEXP_PROGRAM_H
#define NUVIX_REGEXP_PROGRAM_H

#include <stdint.h>
#include <string.h>

#include "regexp.h"

// ---- character classes -----------------------------------------------------
// ASCII only: bytes 128..255 belong to no class, whatever the locale.

constexpr bool in_range(int c, int lo, int hi) { return c >= lo && c <= hi; }
constexpr bool is_upper(int c) { return in_range(c, 'A', 'Z'); }
constexpr bool is_lower(int c) { return in_range(c, 'a', 'z'); }
constexpr bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(int c) { return in_range(c, '0', '9'); }
constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_blank(int c) { return c == ' ' || c == '\t'; }
constexpr bool is_cntrl(int c) { return in_range(c, 0, 31) || c == 127; }
constexpr bool is_graph(int c) { return in_range(c, 33, 126); }
constexpr bool is_print(int c) { return in_range(c, 32, 126); }
constexpr bool is_punct(int c) { return is_graph(c) && !is_alnum(c); }
constexpr bool is_space(int c) { return c == ' ' || in_range(c, '\t', '\r'); }
constexpr bool is_xdigit(int c) {
  return is_digit(c) || in_range(c, 'a', 'f') || in_range(c, 'A', 'F');
}
constexpr bool is_word(int c) { return is_alnum(c) || c == '_'; }

// The class code of a node is the index in this table and in
// the compiler's table of class letters.
inline constexpr bool (*const class_table_f[])(int) = {
    is_alnum, is_alpha, is_blank, is_cntrl,  is_digit, is_graph, is_lower,
    is_print, is_punct, is_space, is_upper, is_xdigit, is_word};
const int CLASS_COUNT = 13;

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
inline constexpr class_bitmaps class_maps;

// ---- program layout ----------------------------------------------------------

const int NODE_SIZE = 3;

inline int op_of(const unsigned char* node) { return node[0]; }
inline const unsigned char* operand(const unsigned char* node) {
  return node + NODE_SIZE;
}
inline const unsigned char* next_node(const unsigned char* node) {
  int offset = ((node[1] & 0x7f) << 8) | node[2];
  if (offset == 0) return nullptr;
  return op_of(node) == RX_BACK ? node - offset : node + offset;
}

// ---- tests on nodes and bytes ----------------------------------------------------

inline void map_add(uint8_t* map, int byte) {
  map[byte >> 3] = static_cast<uint8_t>(map[byte >> 3] | (1u << (byte & 7)));
}

inline bool map_has(const uint8_t* map, int byte) {
  return (map[byte >> 3] & (1u << (byte & 7))) != 0;
}

// Sets are a few bytes long: a plain loop beats a library call. Never
// called for the subject's terminating NUL.
inline bool in_set(const unsigned char* set, unsigned char ch) {
  for (; *set; set++) {
    if (*set == ch) return true;
  }
  return false;
}

inline bool char_matches(const unsigned char* node, unsigned char ch) {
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
inline int repeat_count(const char* pos, const unsigned char* node) {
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
inline int literal_after(const unsigned char* next) {
  return next && op_of(next) == RX_LITERAL ? *operand(next) : -1;
}

inline bool is_open(int op) {
  return op == RX_OPEN || (op > RX_OPEN_N && op <= RX_OPEN_N + 9);
}
inline bool is_close(int op) {
  return op == RX_CLOSE || (op > RX_CLOSE_N && op <= RX_CLOSE_N + 9);
}

inline int subexp_number(const unsigned char* node, int base) {
  int op = op_of(node);
  return op == base ? *operand(node) : op - base;
}

// Zero-width tests shared by both matchers.
inline bool word_start_at(const char* start, const char* pos) {
  return (pos == start || !is_word(static_cast<unsigned char>(pos[-1]))) &&
         is_word(static_cast<unsigned char>(*pos));
}

#endif
