// ICU collations beside ICU itself: a compare of two UTF-8 values of about
// 24 characters against the system ICU's ucol_strcollUTF8 called directly on
// the same collator, and LIKE under the collation on a 64-byte value against
// a byte-by-byte matcher; LIKE under a case-ignoring table collation on the
// same value, taken as the engine's compiled LIKE takes it (the '%'-only
// matcher for a simple pattern, the compiled program otherwise), beside the
// same byte matcher; and both over a 4 KB value whose pattern fails only
// after a search to its end (the '%'-only matcher is the engine's for
// values below 255 bytes only, so the compiled program serves every
// pattern there).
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

// The same 64 bytes 64 times over (4 KB): a value too long for the byte
// matcher the engine keeps for short ones, which the whole pattern must
// be searched through.
struct LongValue {
    char bytes[64 * 64];
    LongValue() {
        for (size_t i = 0; i < 64; ++i) memcpy(bytes + 64 * i, kValue, 64);
    }
};
const LongValue kLong;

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

void like_ours(benchmark::State &state, const char *pattern, const char *value, size_t vn) {
    Icu c("Locale=de");
    if (!c.ok) return state.SkipWithError("ICU is not available");
    uint8_t prog[kLikeProgramMax];
    size_t len = 0;
    int simple = 0;
    if (!like_compile(c.get(), reinterpret_cast<const uint8_t *>(pattern), strlen(pattern), -1, prog, sizeof prog,
                      false, &len, &simple))
        return state.SkipWithError("pattern did not compile");
    for (auto _ : state) {
        UTBufIStream in(value, unsigned(vn));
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

void table_like_ours(benchmark::State &state, const char *pattern, const char *value, size_t vn) {
    Table c("1252LATIN1");
    uint8_t prog[kLikeProgramMax];
    size_t len = 0, pn = strlen(pattern);
    int simple = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(pattern);
    if (!like_compile(c.storage.get(), p, pn, -1, prog, sizeof prog, false, &len, &simple))
        return state.SkipWithError("pattern did not compile");
    const auto *v = reinterpret_cast<const uint8_t *>(value);
    // The engine's choice: the '%'-only matcher below 255 bytes.
    const bool bytes = simple != 0 && vn < 255;
    for (auto _ : state) {
        if (bytes) {
            benchmark::DoNotOptimize(like_match_simple(c.storage.get(), v, vn, p, pn));
        } else {
            UTBufIStream in(value, unsigned(vn));
            benchmark::DoNotOptimize(like_match(c.storage.get(), &in, prog, len, false));
        }
    }
}

void like_peer(benchmark::State &state, const char *pattern, const char *value, size_t vn) {
    size_t pn = strlen(pattern);
    for (auto _ : state) benchmark::DoNotOptimize(byte_like(value, vn, pattern, pn));
}

}  // namespace

BENCHMARK(compare_ours)->Name("icu_compare_24_chars/ours");
BENCHMARK(compare_peer)->Name("icu_compare_24_chars/peer");
BENCHMARK_CAPTURE(like_ours, r0, "%e%e%e%e%z", kValue, 64)->Name("icu_like_%e%e%e%e%z/ours");
BENCHMARK_CAPTURE(like_peer, r0, "%e%e%e%e%z", kValue, 64)->Name("icu_like_%e%e%e%e%z/peer");
BENCHMARK_CAPTURE(like_ours, r1, "%seven%week%", kValue, 64)->Name("icu_like_%seven%week%/ours");
BENCHMARK_CAPTURE(like_peer, r1, "%seven%week%", kValue, 64)->Name("icu_like_%seven%week%/peer");
BENCHMARK_CAPTURE(table_like_ours, r2, "%e%e%e%e%z", kValue, 64)->Name("table_like_%e%e%e%e%z/ours");
BENCHMARK_CAPTURE(like_peer, r2, "%e%e%e%e%z", kValue, 64)->Name("table_like_%e%e%e%e%z/peer");
BENCHMARK_CAPTURE(table_like_ours, r3, "%seven%week%", kValue, 64)->Name("table_like_%seven%week%/ours");
BENCHMARK_CAPTURE(like_peer, r3, "%seven%week%", kValue, 64)->Name("table_like_%seven%week%/peer");
BENCHMARK_CAPTURE(table_like_ours, r4, "%s_v_n%w__k%", kValue, 64)->Name("table_like_%s_v_n%w__k%/ours");
BENCHMARK_CAPTURE(like_peer, r4, "%s_v_n%w__k%", kValue, 64)->Name("table_like_%s_v_n%w__k%/peer");
BENCHMARK_CAPTURE(like_ours, l0, "%weeks%z%", kLong.bytes, sizeof kLong.bytes)->Name("icu_like_4k_%weeks%z%/ours");
BENCHMARK_CAPTURE(like_peer, l0, "%weeks%z%", kLong.bytes, sizeof kLong.bytes)->Name("icu_like_4k_%weeks%z%/peer");
BENCHMARK_CAPTURE(table_like_ours, l1, "%weeks%z%", kLong.bytes, sizeof kLong.bytes)
    ->Name("table_like_4k_%weeks%z%/ours");
BENCHMARK_CAPTURE(like_peer, l1, "%weeks%z%", kLong.bytes, sizeof kLong.bytes)->Name("table_like_4k_%weeks%z%/peer");
BENCHMARK_CAPTURE(table_like_ours, l2, "%s_v_n%z_%", kLong.bytes, sizeof kLong.bytes)
    ->Name("table_like_4k_%s_v_n%z_%/ours");
BENCHMARK_CAPTURE(like_peer, l2, "%s_v_n%z_%", kLong.bytes, sizeof kLong.bytes)->Name("table_like_4k_%s_v_n%z_%/peer");

BENCHMARK_MAIN();
