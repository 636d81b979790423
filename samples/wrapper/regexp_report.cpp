// Where the engine's specific error messages go: standard error, or a caller's buffer.
#include <stdio.h>

#include "regexp.h"

static thread_local char* capture = nullptr;
static thread_local int capture_size = 0;

void re_capture_reports(char* buffer, int size) {
  capture = buffer && size > 0 ? buffer : nullptr;
  capture_size = capture ? size : 0;
  if (capture) capture[0] = 0;
}

void re_report(const char* text) {
  if (!capture) {
    fprintf(stderr, "REGEXP ERROR: %s\n", text);
    return;
  }
  if (!capture[0]) snprintf(capture, (size_t)capture_size, "%s", text);
}
