// util_quicksort: median of three, partition between the ends, the pivot put
// back in place, recursion on the smaller part and a loop on the larger.
#include "utils/containers/util_sort.h"

#include <string.h>

void util_quicksort(void *data, util_less_fn less, util_swap_fn swap, int low, int high) {
    int lo = low;
    int hi = high;
    while (hi - lo > 0) {
        int mid = lo + (hi - lo) / 2;
        if (less(data, mid, lo)) swap(data, mid, lo);
        if (less(data, hi, mid)) swap(data, hi, mid);
        if (less(data, mid, lo)) swap(data, mid, lo);
        // The median goes next to the end; lo and hi already bound the scans.
        swap(data, mid, hi - 1);
        int p = hi - 1;
        int i = lo;
        if (p > lo) {
            int j = p;
            for (;;) {
                do ++i;
                while (i <= high && less(data, i, p));
                do --j;
                while (j >= 0 && j > i && less(data, p, j));
                if (j <= i) break;
                swap(data, i, j);
            }
        }
        swap(data, i, p);
        int left = i - lo;   // lo .. i - 1
        int right = hi - i;  // i + 1 .. hi
        if (left < right) {
            util_quicksort(data, less, swap, lo, i - 1);
            lo = i + 1;
        } else {
            util_quicksort(data, less, swap, i + 1, hi);
            hi = i - 1;
        }
    }
}

int qsort_by_word8(const void *a, const void *b) {
    uint32_t ka, kb;
    memcpy(&ka, static_cast<const char *>(a) + 8, 4);
    memcpy(&kb, static_cast<const char *>(b) + 8, 4);
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}
