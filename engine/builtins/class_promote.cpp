// Type promotion (see class_promote.h).
#include "engine/builtins/class_promote.h"

#include "engine/expr/dtype.h"

namespace {

// Settles on one storage class for two operands from three fields of a class's row: the mask of
// classes it widens to, its next wider class and its widest one. The cases run from special to
// general, so each test relies on the earlier ones having failed.
enum : int {
    TINYINT = 2,
    SMALLINT = 3,
    USMALLINT = 4,
    INT = 5,
    UINT = 6,
    BIGINT = 7,
    NUMERIC = 9,
    DOUBLE = 11,
    NSTRING = 13,
    BINARY = 14,
    UUID = 15,
    TIME = 16,
    TIMESTAMP = 18,
    VARBIT = 20,
    XML = 21,
};

bool reaches(int from, int to) { return (dtype_class(from).widening_mask >> to & 1u) != 0; }

}  // namespace

int class_promote(int a, int b) {
    if (a == b || b == 0) return a;
    if (a == 0) return b;
    if (a == TIME || b == TIME) return TIME;
    const int pairs[3][2] = {{TINYINT, SMALLINT}, {USMALLINT, INT}, {UINT, BIGINT}};
    for (const auto &p : pairs) {
        if ((reaches(a, p[0]) && reaches(b, p[1])) || (reaches(a, p[1]) && reaches(b, p[0]))) return p[1];
    }
    const int fa = dtype_class(a).widest, fb = dtype_class(b).widest;
    if (fa == fb) {
        if (reaches(a, b)) return b;
        // Climbs a's chain one class at a time until b reaches the class. A class that is its own
        // next wider one tops the chain and ends the loop.
        for (int c = a;; c = dtype_class(c).next_wider) {
            if (reaches(b, c)) return c;
            if (dtype_class(c).next_wider == c) return fa;
        }
    }
    auto either = [&](int f) { return fa == f || fb == f; };
    auto both = [&](int f, int g) { return (fa == f && fb == g) || (fa == g && fb == f); };
    if (either(TIMESTAMP)) return TIMESTAMP;
    if (either(UUID)) return UUID;
    if (either(VARBIT)) return VARBIT;
    if (both(NSTRING, BINARY)) return BINARY;
    if (both(NUMERIC, DOUBLE)) return DOUBLE;
    if (both(NSTRING, XML)) return XML;
    return NUMERIC;
}
