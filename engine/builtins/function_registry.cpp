// The built-in function registry (see function_registry.h).
#include "engine/builtins/function_registry.h"

#include <strings.h>

#include "engine/builtins/function_table_gen.h"

// Answers look-ups over two generated tables. Built-ins are found by a binary search that needs
// the function table sorted by name without regard to case; date parts by a linear scan whose row
// and column make up the code.
const blt_FunctionInfo *builtin_describe(const char *name) {
    if (name == nullptr) return nullptr;
    int lo = 0, hi = BLT_FUNCTION_COUNT - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcasecmp(name, blt_function_table[mid].name);
        if (c == 0) return &blt_function_table[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

int datepart_code(const char *name) {
    if (name == nullptr) return -1;
    for (int row = 0; row < BLT_DATEPART_COUNT; ++row) {
        if (strcasecmp(name, blt_datepart_names[row][0]) == 0) return 2 * row;
        if (strcasecmp(name, blt_datepart_names[row][1]) == 0) return 2 * row + 1;
    }
    return -1;
}

// Undoes datepart_code: code 5 is row 2, column 1, the short name.
const char *datepart_name(int code) {
    if (code < 0 || code / 2 >= BLT_DATEPART_COUNT) return nullptr;
    return blt_datepart_names[code / 2][code & 1];
}
