// Where the engine's specific error messages go: standard error.
#include <stdio.h>

#include "regexp.h"

void re_report(const char* text) { fprintf(stderr, "REGEXP ERROR: %s\n", text); }
