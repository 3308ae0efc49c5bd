// The heap pages of this test program come from a region of its own that
// counts the pages handed out and not yet given back, so a test can show
// that a stream of work leaves no heap page behind. Installed before main,
// ahead of the first heap.
#pragma once

#include <stdint.h>

int32_t counted_heap_pages();
