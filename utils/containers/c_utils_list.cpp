// Process-memory allocation of the c_utils_ toolkit's objects.
#include "utils/containers/c_utils_list.h"

#include "utils/containers/mem_alloc.h"

void *c_utils_base::operator new(size_t size) { return mem_alloc(uint32_t(size > 0 ? size : 1)); }

void c_utils_base::operator delete(void *p) { mem_free(p); }
