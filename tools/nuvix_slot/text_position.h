// Where a byte offset of a text file stands, as line and column, and text shown safely on a
// terminal. For nuvix-slot's check, which gets offsets from the job runner's reader.
#ifndef NUVIX_SLOT_TEXT_POSITION_H
#define NUVIX_SLOT_TEXT_POSITION_H

#include <stddef.h>

#include <string>
#include <vector>

class TEXT_POSITIONS {
 public:
  explicit TEXT_POSITIONS(const std::string& text);
  // Line and column (from 1, columns in bytes) of offset; with skip_to_token, of the first
  // byte after it that is neither white space nor inside a comment (where a token begins).
  void locate(long offset, bool skip_to_token, int& line, int& column) const;

 private:
  const std::string& text;
  std::vector<size_t> line_starts;
};

#endif
