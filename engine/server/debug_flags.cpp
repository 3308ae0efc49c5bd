// Debug flags.
#include "engine/server/debug_flags.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/txn/deadlock_report.h"

namespace {

// One row describes one flag: the parser looks an element up by its name and takes on_value when
// the name stands alone, while default_value applies until a list has set something else.
struct FlagRow {
    const char *name;
    int32_t default_value;
    int32_t on_value;  // what "name" alone sets
};

// Row i belongs to enumerator i of SrvDebugFlag, since find returns the row's index and the parser
// uses it directly as an index into the values. A new flag needs its row at the same position as
// its enumerator.
const FlagRow kFlags[DBG_FLAG_COUNT] = {
    {"CacheGuard", 0, 1},
    {"AutoCkpt", 0, 1},
    {"IndexHashSort", 1, 1},
    {"ExprCSEEnabled", 1, 1},
    {"StorePred", 1, 1},
    {"HistFromIndex", 1, 1},
    {"SubqueryOptimization", 1, 1},
    {"DFOPrepare", 0, 1},
    {"DFOComplete", 0, 1},
    {"RowBuffer", 1, 1},
    {"RelaxCS", 1, 1},
    {"LowMemory", 0, 1},
    {"HashFilter", 1, 1},
    {"ShowSched", 0, 1},
    {"StayDeadlock", 0, 1},
    {"CatalogNoIndexes", 0, 1},
    {"ExprCacheEnabled", 1, 1},
};

int32_t g_values[DBG_FLAG_COUNT];
bool g_ready = false;

void defaults(int32_t *v) {
    for (int i = 0; i < DBG_FLAG_COUNT; ++i) v[i] = kFlags[i].default_value;
}

// Both length and letters must match, so a prefix such as "Hash" finds nothing; -1 means unknown.
int find(const char *name, size_t n) {
    for (int i = 0; i < DBG_FLAG_COUNT; ++i)
        if (strlen(kFlags[i].name) == n && strncasecmp(kFlags[i].name, name, n) == 0) return i;
    return -1;
}

bool number(const char *p, size_t n, int32_t *out) {
    // Nine digits give at most 999999999, which fits an int32_t, so the loop needs no overflow
    // check.
    if (n == 0 || n > 9) return false;
    int32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace

int srv_parse_debug_flags(const char *list, char *bad, size_t bad_size) {
    // The list is built up in a local copy, so a failed parse leaves the values in force
    // untouched.
    int32_t v[DBG_FLAG_COUNT];
    defaults(v);
    int last = -1;
    const char *p = list ? list : "";
    while (*p) {
        const char *end = strchr(p, ',');
        size_t n = end ? size_t(end - p) : strlen(p);
        while (n > 0 && *p == ' ') ++p, --n;
        while (n > 0 && p[n - 1] == ' ') --n;
        if (n > 0) {
            int32_t num;
            bool off = *p == '-';
            const char *name = off ? p + 1 : p;
            size_t len = off ? n - 1 : n;
            const char *eq = static_cast<const char *>(memchr(name, '=', len));
            size_t name_len = eq ? size_t(eq - name) : len;
            int flag = find(name, name_len);
            bool ok;
            if (!off && !eq && flag < 0 && number(p, n, &num)) {
                ok = last >= 0;  // a number for the flag before it
                if (ok) v[last] = num;
            } else if (flag >= 0 && eq && !off) {
                ok = number(eq + 1, len - name_len - 1, &num);
                if (ok) v[flag] = num;
            } else {
                ok = flag >= 0 && !eq;
                if (ok) v[flag] = off ? 0 : kFlags[flag].on_value;
            }
            if (!ok) {
                snprintf(bad, bad_size, "%.*s", int(n), p);
                return 1;
            }
            // After a number flag is -1, so "LowMemory,4" stores 4 but "LowMemory,4,5" fails at
            // the 5, which has no flag before it.
            last = flag;
        }
        if (!end) break;
        p = end + 1;
    }
    memcpy(g_values, v, sizeof v);
    g_ready = true;
    wrk_set_stay_deadlock(g_values[DBG_STAY_DEADLOCK]);
    return 0;
}

int32_t srv_debug_flag(SrvDebugFlag flag) {
    if (!g_ready) {
        defaults(g_values);
        g_ready = true;
    }
    // A value outside the table reads as 0.
    return flag >= 0 && flag < DBG_FLAG_COUNT ? g_values[flag] : 0;
}

void srv_reset_debug_flags() {
    defaults(g_values);
    g_ready = true;
    wrk_set_stay_deadlock(0);
}
