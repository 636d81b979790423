// Pattern advice for the job check.
#include "pattern_check.h"

#include <ctype.h>

namespace {

// "{3}", "{2,}", "{1,4}" right at i.
bool brace_quantifier(const std::string& p, size_t i) {
  // p[i] is read without a bounds test, so i must lie inside the pattern.
  if (p[i] != '{') return false;
  size_t j = i + 1;
  // Digits on both sides of the comma are counted together, so "{2,}" and "{,4}" are accepted,
  // while "{}" and "{,}" are not.
  size_t digits = 0;
  while (j < p.size() && isdigit((unsigned char)p[j])) j++, digits++;
  if (j < p.size() && p[j] == ',') {
    j++;
    while (j < p.size() && isdigit((unsigned char)p[j])) j++, digits++;
  }
  return digits > 0 && j < p.size() && p[j] == '}';
}

// One pass over the pattern with two states, inside and outside a set, because the same character
// can need a different note in each.
void dialect_notes(const std::string& p, std::vector<std::string>& notes) {
  bool in_set = false;
  // These flags limit their three notes to one per pattern. The notes on escapes outside a set
  // have no such limit and repeat with each occurrence.
  bool noted_set_backslash = false, noted_braces = false, noted_posix = false;
  for (size_t i = 0; i < p.size(); i++) {
    char c = p[i];
    if (in_set) {
      if (c == '\\' && !noted_set_backslash) {
        notes.push_back("inside [...] a backslash is an ordinary character here: [\\d] matches "
                        "a backslash or a d; write [0-9]");
        noted_set_backslash = true;
      }
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':' && !noted_posix) {
        notes.push_back("[[:name:]] classes are not known here: the set holds the characters "
                        "':', the letters of the name and '['; use \\a, \\d, \\s, \\w and the "
                        "like outside a set");
        noted_posix = true;
      }
      // The first character (after a '^') may be a ']' that belongs to the set.
      if (c == ']') in_set = false;
      continue;
    }
    if (c == '[') {
      in_set = true;
      // j steps over a leading '^' and a ']' that belongs to the set. In "[^]a]" it ends at 3, the
      // 'a', so the set is closed by the last bracket and not by the one at 2.
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') j++;
      if (j < p.size() && p[j] == ']') j++;
      if (j < p.size() && p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':' && !noted_posix) {
        notes.push_back("[[:name:]] classes are not known here: the set holds the characters "
                        "':', the letters of the name and '['; use \\a, \\d, \\s, \\w and the "
                        "like outside a set");
        noted_posix = true;
      }
      // The loop's own i++ follows, so scanning resumes exactly at j.
      i = j - 1;
      continue;
    }
    if (c == '{' && brace_quantifier(p, i) && !noted_braces) {
      // The search cannot fail, since brace_quantifier has just found the closing brace. In
      // "a{2,3}" i is 1 and close is 5, which quotes "{2,3}".
      size_t close = p.find('}', i);
      notes.push_back("braces are ordinary characters here: " + p.substr(i, close - i + 1) +
                      " matches that text itself, not a repeat count; repeat the atom or use "
                      "+ and *");
      noted_braces = true;
      continue;
    }
    // A backslash that ends the pattern has no character to judge, so it gets no note here.
    if (c != '\\' || i + 1 >= p.size()) continue;
    // Advancing i consumes the escaped character too. Without that, the bracket in "\[" would be
    // taken for the start of a set.
    char e = p[++i];
    switch (e) {
      case 'b':
        notes.push_back("\\b is a blank (space or tab) here, not a word boundary; use \\< or \\>");
        break;
      case 'B':
        notes.push_back("\\B is any character but a blank here, not a non-boundary");
        break;
      case 'n':
        notes.push_back("\\n is a punctuation character here, not a newline");
        break;
      case 't':
      case 'r':
      case 'f':
      case 'v':
        notes.push_back(std::string("\\") + e + " is the letter " + e + " here, not a control "
                        "character");
        break;
      case 'A':
        notes.push_back("\\A is any character but a letter here, not the start; use ^");
        break;
      case 'Z':
      case 'z':
        notes.push_back(std::string("\\") + e + " is the letter " + e + " here, not the end; use $");
        break;
      default:
        // The cast matters because isdigit is undefined for the negative values that a plain char
        // may hold.
        if (isdigit((unsigned char)e)) {
          notes.push_back(std::string("\\") + e + " is the digit " + e + " here, not a "
                          "back-reference");
        }
        break;
    }
  }
}

}  // namespace

std::vector<std::string> pattern_dialect_notes(const std::string& pattern) {
  std::vector<std::string> notes;
  dialect_notes(pattern, notes);
  return notes;
}

// The first hint that fits is returned, and "" means none does. A leading * or ? is tested first,
// so "*.txt" gets the shell pattern hint, while ".*?x" reaches the lazy repeat test and "(?i)x"
// the group test.
std::string pattern_compile_hint(const std::string& pattern) {
  if (!pattern.empty() && (pattern[0] == '*' || pattern[0] == '?')) {
    return "this looks like a shell pattern, but patterns are regular expressions: for *.txt "
           "write \\.txt$";
  }
  if (pattern.find("*?") != std::string::npos || pattern.find("+?") != std::string::npos) {
    return "lazy repeats (*? +?) are not known here";
  }
  if (pattern.find("(?") != std::string::npos) return "(?...) groups are not known here";
  return "";
}
