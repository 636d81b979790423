// Fuzz target: random bytes as the contents of a soft-link file, resolved
// through a small buffer and the string form. The result must be either the
// logical name or a terminated path no longer than the buffer allows.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "logical_names.h"

static char logical_name[64];

static void remove_logical_name() { unlink(logical_name); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when possible: every run rewrites the file.
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  snprintf(logical_name, sizeof(logical_name), "%s/nuvix_fuzz_link_%d",
           base && strlen(base) < 30 ? base : "/tmp", static_cast<int>(getpid()));
  // One file rewritten in place by every run, removed at exit.
  atexit(remove_logical_name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(logical_name, "wb");
  if (!f) return 0;
  size_t written = fwrite(data, 1, size, f);
  fclose(f);
  if (written != size) return 0;
  char buf[40];
  memset(buf, 'x', sizeof(buf));
  if (nuvix_resolve_filename(logical_name, buf, sizeof(buf)) != 0) __builtin_trap();
  if (!memchr(buf, 0, sizeof(buf))) __builtin_trap();
  std::string s;
  if (nuvix_resolve_filename_s(logical_name, s) != 0) __builtin_trap();
  if (s.size() > 1023) __builtin_trap();
  if (strncmp(buf, s.c_str(), sizeof(buf) - 1) != 0) __builtin_trap();
  return 0;
}
