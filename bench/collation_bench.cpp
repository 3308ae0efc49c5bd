// ICU collations beside ICU itself: a compare of two UTF-8 values of about
// 24 characters against the system ICU's ucol_strcollUTF8 called directly on
// the same collator, and LIKE under the collation on a 64-byte value against
// a byte-by-byte matcher; LIKE under a case-ignoring table collation on the
// same value, taken as the engine's compiled LIKE takes it (the '%'-only
// matcher for a simple pattern, the compiled program otherwise), beside the
// same byte matcher.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>

#include <cstring>

#include "utils/etc/collation.h"
#include "utils/etc/collation_tailoring.h"
#include "utils/etc/icu_collation.h"
#include "utils/etc/like.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/ut_stream.h"

namespace {

struct Icu {
    CollationStorage storage;
    bool ok = false;
    explicit Icu(const char *tailoring) {
        CollationTailoring t;
        t.ResetAndParse(tailoring);
        coll_construct(&storage, false, &cs_context(), coll_find("UCA"), cs_find_charset("UTF-8", kSchemeAny), nullptr,
                       &t);
        ok = cs_context().IcuAvailable() && get()->collator() != nullptr;
    }
    ~Icu() {
        storage.get()->Close();
        storage.get()->~UTCollationImplementationBase();
    }
    ICUCollation *get() { return static_cast<ICUCollation *>(storage.get()); }
};

// About 24 characters each, equal up to the last few.
const char kA[] =
    "M\xC3\xBCller-L\xC3\xBC"
    "denscheidt Stra\xC3\x9F"
    "e 12a";
const char kB[] =
    "M\xC3\xBCller-L\xC3\xBC"
    "denscheidt Stra\xC3\x9F"
    "e 12b";

void compare_ours(benchmark::State &state) {
    Icu c("Locale=de;Case=Respect;Accent=Respect");
    if (!c.ok) return state.SkipWithError("ICU is not available");
    size_t na = strlen(kA), nb = strlen(kB);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.get()->CompareSized(reinterpret_cast<const uint8_t *>(kA), na,
                                                       reinterpret_cast<const uint8_t *>(kB), nb));
}
void compare_peer(benchmark::State &state) {
    Icu c("Locale=de;Case=Respect;Accent=Respect");
    if (!c.ok) return state.SkipWithError("ICU is not available");
    // The collator the engine opened is the system ICU's own object: the
    // engine's ICU library runs over the same ICU this program links.
    const UCollator *collator = reinterpret_cast<const UCollator *>(c.get()->collator());
    int32_t na = int32_t(strlen(kA)), nb = int32_t(strlen(kB));
    for (auto _ : state) {
        UErrorCode st = U_ZERO_ERROR;
        benchmark::DoNotOptimize(ucol_strcollUTF8(collator, kA, na, kB, nb, &st));
    }
}

// 64 bytes: many 'e's, no 'z', so every '%' is tried at every position.
const char kValue[] = "the eerie green tree sees seven eels here even after three weeks";
static_assert(sizeof kValue - 1 == 64);

// The plain byte matcher: '%' any run (backtracking to the last '%'), '_'
// any byte, every other byte literal.
bool byte_like(const char *v, size_t vn, const char *p, size_t pn) {
    size_t vi = 0, pi = 0, star = size_t(-1), resume = 0;
    while (vi < vn) {
        if (pi < pn && p[pi] == '%') {
            star = ++pi;
            resume = vi;
        } else if (pi < pn && (p[pi] == v[vi] || p[pi] == '_')) {
            ++pi;
            ++vi;
        } else if (star != size_t(-1)) {
            pi = star;
            vi = ++resume;
        } else {
            return false;
        }
    }
    while (pi < pn && p[pi] == '%') ++pi;
    return pi == pn;
}

void like_ours(benchmark::State &state, const char *pattern) {
    Icu c("Locale=de");
    if (!c.ok) return state.SkipWithError("ICU is not available");
    uint8_t prog[kLikeProgramMax];
    size_t len = 0;
    int simple = 0;
    if (!like_compile(c.get(), reinterpret_cast<const uint8_t *>(pattern), strlen(pattern), -1, prog, sizeof prog,
                      false, &len, &simple))
        return state.SkipWithError("pattern did not compile");
    for (auto _ : state) {
        UTBufIStream in(kValue, 64);
        benchmark::DoNotOptimize(like_match(c.get(), &in, prog, len, false));
    }
}
// A table collation of a single-byte set, case ignored.
struct Table {
    CollationStorage storage;
    explicit Table(const char *name) {
        const CollationDef *def = coll_find(name);
        uint8_t table[1280];
        coll_get_table(def, table);
        CollationTailoring t;
        t.InitCase('n');
        coll_construct(&storage, false, &cs_context(), def, def->charset, table, &t);
    }
    ~Table() {
        storage.get()->Close();
        storage.get()->~UTCollationImplementationBase();
    }
};

void table_like_ours(benchmark::State &state, const char *pattern) {
    Table c("1252LATIN1");
    uint8_t prog[kLikeProgramMax];
    size_t len = 0, pn = strlen(pattern);
    int simple = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(pattern);
    if (!like_compile(c.storage.get(), p, pn, -1, prog, sizeof prog, false, &len, &simple))
        return state.SkipWithError("pattern did not compile");
    const auto *v = reinterpret_cast<const uint8_t *>(kValue);
    for (auto _ : state) {
        if (simple) {
            benchmark::DoNotOptimize(like_match_simple(c.storage.get(), v, 64, p, pn));
        } else {
            UTBufIStream in(kValue, 64);
            benchmark::DoNotOptimize(like_match(c.storage.get(), &in, prog, len, false));
        }
    }
}

void like_peer(benchmark::State &state, const char *pattern) {
    size_t pn = strlen(pattern);
    for (auto _ : state) benchmark::DoNotOptimize(byte_like(kValue, 64, pattern, pn));
}

}  // namespace

BENCHMARK(compare_ours)->Name("icu_compare_24_chars/ours");
BENCHMARK(compare_peer)->Name("icu_compare_24_chars/peer");
BENCHMARK_CAPTURE(like_ours, eeeez, "%e%e%e%e%z")->Name("icu_like_%e%e%e%e%z/ours");
BENCHMARK_CAPTURE(like_peer, eeeez, "%e%e%e%e%z")->Name("icu_like_%e%e%e%e%z/peer");
BENCHMARK_CAPTURE(like_ours, word, "%seven%week%")->Name("icu_like_%seven%week%/ours");
BENCHMARK_CAPTURE(like_peer, word, "%seven%week%")->Name("icu_like_%seven%week%/peer");
BENCHMARK_CAPTURE(table_like_ours, eeeez, "%e%e%e%e%z")->Name("table_like_%e%e%e%e%z/ours");
BENCHMARK_CAPTURE(like_peer, eeeez, "%e%e%e%e%z")->Name("table_like_%e%e%e%e%z/peer");
BENCHMARK_CAPTURE(table_like_ours, word, "%seven%week%")->Name("table_like_%seven%week%/ours");
BENCHMARK_CAPTURE(like_peer, word, "%seven%week%")->Name("table_like_%seven%week%/peer");
BENCHMARK_CAPTURE(table_like_ours, any1, "%s_v_n%w__k%")->Name("table_like_%s_v_n%w__k%/ours");
BENCHMARK_CAPTURE(like_peer, any1, "%s_v_n%w__k%")->Name("table_like_%s_v_n%w__k%/peer");

BENCHMARK_MAIN();
