// Texts of the engine's error codes.
#include <stdio.h>

#include "regexp.h"

// Turns an engine error code into text by scanning a fixed table and writing the match, cut to
// fit, into the caller's buffer.
struct error_text {
  int code;
  const char* text;
};

static const error_text errors[] = {
    {RX_ERR_ARGUMENT, "invalid argument"},
    {RX_ERR_TOO_BIG, "regular expression too big"},
    {RX_ERR_NO_MEMORY, "out of memory"},
    {RX_ERR_PAREN, "parenteses () not balanced"},
    {RX_ERR_RANGE, "invalid character range"},
    {RX_ERR_BRACKET, "brackets [] not balanced"},
    {RX_ERR_QUANTIFIER, "quantifier operator invalid"},
    {RX_ERR_ESCAPE, "invalid escape \\ sequence"},
    {RX_ERR_INTERNAL, "internal error!"},
};

void re_error(int code, const tag_regexp* /*context*/, char* buffer, int size) {
  // Checked before the cast, which would turn a negative size into a huge one.
  if (!buffer || size <= 0) return;
  size_t n = static_cast<size_t>(size);
  // Tested before the table, so only negative codes are looked up.
  if (code >= 0) {
    snprintf(buffer, n, "%s", "no errors detected");
    return;
  }
  for (const error_text& e : errors) {
    if (e.code == code) {
      snprintf(buffer, n, "%s", e.text);
      return;
    }
  }
  // Unsigned negation cannot overflow, even for INT_MIN; an unlisted -4096 prints as 0x1000.
  snprintf(buffer, n, "unknown error code (0x%x)!", 0u - static_cast<unsigned>(code));
}
