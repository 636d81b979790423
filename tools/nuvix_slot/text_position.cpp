// Line and column of offsets; terminal-safe text.
#include "text_position.h"

#include <stdio.h>

#include <algorithm>

// Keeps a reference to t, so the caller's string must outlive this object.
TEXT_POSITIONS::TEXT_POSITIONS(const std::string& t) : text(t) {
  line_starts.push_back(0);
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n') line_starts.push_back(i + 1);
  }
}

void TEXT_POSITIONS::locate(long offset, bool skip_to_token, int& line, int& column) const {
  // A negative offset counts as 0, one past the end as the end.
  size_t at = offset < 0 ? 0 : std::min((size_t)offset, text.size());
  while (skip_to_token && at < text.size()) {
    char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      at++;
    } else if (text.compare(at, 4, "<!--") == 0) {
      size_t end = text.find("-->", at + 4);
      at = end == std::string::npos ? text.size() : end + 3;
    } else {
      break;
    }
  }
  size_t index = (size_t)(std::upper_bound(line_starts.begin(), line_starts.end(), at) -
                          line_starts.begin()) - 1;
  line = (int)index + 1;
  column = (int)(at - line_starts[index]) + 1;
}

