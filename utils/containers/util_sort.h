// Index-based quicksort driven by two callbacks, and a qsort comparator.
//
// util_quicksort sorts positions low..high (both included) of whatever the
// data is: less(data, i, j) must be a strict order (less(d, i, i) == 0) and
// swap(data, i, j) must accept i == j. Median-of-three pivots and a partition
// that stops on equal keys keep sorted, reversed and all-equal inputs at
// n log n comparisons; recursing into the smaller part bounds the depth by
// log2(n). Not stable.
#pragma once

#include <stdint.h>

typedef int (*util_less_fn)(void *data, int i, int j);
typedef void (*util_swap_fn)(void *data, int i, int j);

void util_quicksort(void *data, util_less_fn less, util_swap_fn swap, int low, int high);

// qsort comparator over records whose unsigned 32-bit word at byte 8 is the
// key: -1, 0 or 1.
int qsort_by_word8(const void *a, const void *b);
