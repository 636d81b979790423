// The engine's memory: one place to swap the allocator.
#include <stdlib.h>

#include "regexp.h"

void* re_malloc(size_t size) { return malloc(size); }

void re_cfree(void* block) { free(block); }
