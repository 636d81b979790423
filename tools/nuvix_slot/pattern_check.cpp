// Output-pattern checks: the job runner's own engine compiles the pattern, quietly.
#include "pattern_check.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "regexp.h"

namespace {

// The engine reports every failure on standard error as well; the check says it in its own words.
int compile_quietly(const std::string& pattern) {
  // Descriptor 2 points at /dev/null while the engine compiles and is then put back. Text buffered
  // earlier is flushed first so that it still reaches the real standard error. The swap holds for
  // the whole process, so output of another thread would vanish meanwhile.
  fflush(stderr);
  int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Without a saved copy the original could not be restored, so the swap happens only when both
  // descriptors are valid; otherwise the engine's messages simply show.
  if (saved >= 0 && null_fd >= 0) dup2(null_fd, 2);
  tag_regexp* compiled = nullptr;
  int rc = re_comp_w(&compiled, pattern.c_str());
  fflush(stderr);
  if (saved >= 0) {
    dup2(saved, 2);
    close(saved);
  }
  if (null_fd >= 0) close(null_fd);
  if (rc == 0) re_free(compiled);
  return rc;
}

// "{3}", "{2,}", "{1,4}" right at i.
bool brace_quantifier(const std::string& p, size_t i) {
  if (p[i] != '{') return false;
  size_t j = i + 1;
  size_t digits = 0;
  while (j < p.size() && isdigit((unsigned char)p[j])) j++, digits++;
  if (j < p.size() && p[j] == ',') {
    j++;
    while (j < p.size() && isdigit((unsigned char)p[j])) j++, digits++;
  }
  // One digit on either side of the comma is enough, so "{,4}" counts as a quantifier while "{}"
  // and "{,}" do not.
  return digits > 0 && j < p.size() && p[j] == '}';
}

// Walks the pattern once, with in_set telling whether the position lies inside [...]. Backslashes
// in sets, [: :] classes and braces are noted once per pattern; the escapes outside a set are
// noted at each occurrence.
void dialect_notes(const std::string& p, std::vector<std::string>& notes) {
  bool in_set = false;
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
      // A '^' and then a ']' right after the '[' are stepped over, so that this ']' does not end
      // the set. In "[^]a]" j becomes 3 and i is set to 2; the loop's i++ goes on at the 'a', and
      // the ']' at index 4 closes the set.
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') j++;
      if (j < p.size() && p[j] == ']') j++;
      if (j < p.size() && p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':' && !noted_posix) {
        notes.push_back("[[:name:]] classes are not known here: the set holds the characters "
                        "':', the letters of the name and '['; use \\a, \\d, \\s, \\w and the "
                        "like outside a set");
        noted_posix = true;
      }
      i = j - 1;
      continue;
    }
    if (c == '{' && brace_quantifier(p, i) && !noted_braces) {
      // brace_quantifier has already seen the closing brace, so find succeeds: in "a{2,3}" i is 1
      // and close is 5, and the note quotes "{2,3}".
      size_t close = p.find('}', i);
      notes.push_back("braces are ordinary characters here: " + p.substr(i, close - i + 1) +
                      " matches that text itself, not a repeat count; repeat the atom or use "
                      "+ and *");
      noted_braces = true;
      continue;
    }
    if (c != '\\' || i + 1 >= p.size()) continue;
    // The escaped character is consumed together with its backslash. Otherwise the bracket of "\["
    // would open a set, and the second backslash of "\\b" would pair with the b and bring a false
    // note.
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
        if (isdigit((unsigned char)e)) {
          notes.push_back(std::string("\\") + e + " is the digit " + e + " here, not a "
                          "back-reference");
        }
        break;
    }
  }
}

}  // namespace

PATTERN_CHECK check_output_pattern(const std::string& pattern) {
  PATTERN_CHECK result;
  result.compile_error = compile_quietly(pattern);
  if (result.compile_error) {
    char text[256];
    re_error(result.compile_error, nullptr, text, sizeof text);
    result.compile_message = text;
    // At most one hint is added, the first that fits: "*.txt" gets the shell hint, and "a*?(?:b)"
    // gets the one on lazy repeats, not the one on groups.
    if (!pattern.empty() && (pattern[0] == '*' || pattern[0] == '?')) {
      result.compile_message += "; this looks like a shell pattern, but patterns are regular "
                                "expressions: for *.txt write \\.txt$";
    } else if (pattern.find("*?") != std::string::npos || pattern.find("+?") != std::string::npos) {
      result.compile_message += "; lazy repeats (*? +?) are not known here";
    } else if (pattern.find("(?") != std::string::npos) {
      result.compile_message += "; (?...) groups are not known here";
    }
  }
  // The notes are gathered whether or not the pattern compiled, so an error and notes can come
  // back together.
  dialect_notes(pattern, result.notes);
  return result;
}
