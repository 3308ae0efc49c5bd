// Order-preserving keys: the hand-checked encodings, then the property that
// indexes rely on: for thousands of random values of every domain (NULLs
// included) the unsigned byte order of val_encode_key is the order of
// val_compare, alone, as two-column keys and complemented for descending
// columns.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/values/compare_convert.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_key.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_conversions/random_values.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

namespace {

using value_test::fresh;
using value_test::inline_value;
using value_test::RequestHeap;
using value_test::bytes_value;
using value_test::Gen;
using value_test::kDomains;
using value_test::numeric_value;

using Key = std::vector<uint8_t>;

// Encodes into a buffer of exactly room bytes and cuts it to the length returned, so a small room
// yields a truncated key. Passing false for ascending gives the complemented form used by
// descending columns.
Key key_of(const a_value &v, size_t room = 512, bool ascending = true) {
    Key k(room);
    const uint16_t n = key_copy_ordered(v, k.data(), room, ascending);
    k.resize(n);
    return k;
}

// Compares unsigned bytes from the left, a key that is a prefix of another being the smaller. It
// answers in the same codes as val_compare, so the two results can be compared directly.
int key_order(const Key &a, const Key &b) {
    if (a == b) return VAL_EQUAL;
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? VAL_LESS : VAL_GREATER;
}

std::string hex(const Key &k) {
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : k) {
        s += d[b >> 4];
        s += d[b & 15];
        s += ' ';
    }
    return s;
}

// A key opens with 0x60 for a value and 0x40 for a null, so nulls come first. Integers follow high
// byte first with the sign bit flipped: 0 becomes 80 00 00 00 and -1 becomes 7F FF FF FF, which
// puts negatives below. In the byte string, 00 becomes 01, FE becomes FF 00 and FF becomes FF 01,
// which leaves 00 free to end the string.
TEST(ValueKey, HandCheckedEncodings) {
    RequestHeap heap;
    struct Case {
        a_value v;
        size_t room;
        Key want;
    };
    a_value nul = fresh();
    nul.domain = 5;
    a_value rid = inline_value(29, 5, 1u | (0x0102u << 16));
    a_value rid_small = inline_value(29, 5, 1u | (0x0002u << 16));
    std::vector<Case> cases = {
        {inline_value(5, 0), 512, {0x60, 0x80, 0x00, 0x00, 0x00}},
        {inline_value(5, uint32_t(-1)), 512, {0x60, 0x7F, 0xFF, 0xFF, 0xFF}},
        {inline_value(3, 5), 2, {0x60, 0x80}},
        {inline_value(5, 7), 1, {0x60}},
        {nul, 512, {0x40}},
        {numeric_value(heap, "0"), 512, {0x60, 0x80, 0x00}},
        {bytes_value(heap, 21, std::string("\x00\xFE\xFF", 3)), 512, {0x60, 0x01, 0xFF, 0x00, 0xFF, 0x01, 0x00}},
        // Slots below 255 take one byte; 0x0102 takes the escape and two.
        {rid_small, 512, {0x60, 0x10, 0x00, 0x00, 0x05, 0x02}},
        {rid, 512, {0x60, 0x10, 0x00, 0x00, 0x05, 0xFF, 0x01, 0x02}},
        {inline_value(7, 0, 0), 512, {0x60, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    // The comparison is made on the hex text so that a failure prints readable bytes. The values
    // are released here, as the table holds the ones built on the heap.
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(hex(key_of(cases[i].v, cases[i].room)), hex(cases[i].want)) << "case " << i;
        val_release(cases[i].v);
    }
    // With no room at all, nothing may be written: the length is 0 and the marker byte 0x33
    // survives.
    uint8_t none[1] = {0x33};
    a_value one = inline_value(5, 1);
    EXPECT_EQ(val_encode_key(one, none, 0), 0);
    EXPECT_EQ(none[0], 0x33);
    // Descending keys are the bitwise complement, lead byte included: 0x40 turns into 0xBF and
    // 0x60 into 0x9F, so nulls move to the end. The second check shows that cutting to two bytes
    // works for complemented keys as well.
    EXPECT_EQ(hex(key_of(nul, 512, false)), hex({0xBF}));
    EXPECT_EQ(hex(key_of(one, 2, false)), hex({0x9F, 0x7F}));
    // Positive numerics open above 0x80, negative ones below.
    a_value pos = numeric_value(heap, "0.001"), neg = numeric_value(heap, "-123456.5");
    // Byte 0 is the common lead byte, so the sign shows in byte 1; zero itself has exactly 0x80
    // there.
    EXPECT_GT(key_of(pos)[1], 0x80);
    EXPECT_LT(key_of(neg)[1], 0x80);
    val_release(pos);
    val_release(neg);
    // A negative zero is the positive zero's key: they compare equal.
    double mz = -0.0, pz = 0.0;
    uint64_t bm, bp;
    memcpy(&bm, &mz, 8);
    memcpy(&bp, &pz, 8);
    EXPECT_EQ(key_of(inline_value(12, uint32_t(bm), uint32_t(bm >> 32))),
              key_of(inline_value(12, uint32_t(bp), uint32_t(bp >> 32))));
}


// vals and keys run in parallel, so one index names a value and its key. The checks for a domain
// stop after five failures, which keeps the output short when an encoding is wrong throughout.
TEST(ValueKey, ByteOrderIsCompareOrderForRandomValues) {
    RequestHeap heap;
    Gen g(heap);
    constexpr int kValues = 2000;
    for (int domain : kDomains) {
        std::vector<a_value> vals;
        std::vector<Key> keys;
        for (int i = 0; i < kValues; i++) {
            vals.push_back(g.make(domain));
            keys.push_back(key_of(vals.back()));
        }
        int failures = 0;
        // Random pairs, then every neighbour after sorting by the
        // comparison (which with transitive key order covers every pair).
        for (int t = 0; t < 6 * kValues && failures < 5; t++) {
            const int a = g.pick(kValues), b = g.pick(kValues);
            const int want = val_compare(vals[a], vals[b]);
            if (key_order(keys[a], keys[b]) != want) {
                ++failures;
                ADD_FAILURE() << "domain " << domain << " compare " << want << "\n  " << hex(keys[a]) << "\n  "
                              << hex(keys[b]);
            }
        }
        // Indexes are sorted instead of the values, so the pairing of vals and keys stays intact.
        std::vector<int> order(kValues);
        for (int i = 0; i < kValues; i++) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return val_compare(vals[a], vals[b]) == VAL_LESS; });
        for (int i = 0; i + 1 < kValues && failures < 5; i++) {
            const int a = order[i], b = order[i + 1];
            const int want = val_compare(vals[a], vals[b]);
            const int got = key_order(keys[a], keys[b]);
            // A GREATER between sorted neighbours means that val_compare itself is not a
            // consistent order, so it counts as a failure even if the keys agree with it.
            if (want == VAL_GREATER || got != want) {
                ++failures;
                ADD_FAILURE() << "domain " << domain << " sorted neighbours " << want << "/" << got << "\n  "
                              << hex(keys[a]) << "\n  " << hex(keys[b]);
            }
        }
        // Descending keys reverse the order; two-column keys order by the
        // first column, then the second.
        for (int t = 0; t < kValues && failures < 5; t++) {
            const int a = g.pick(kValues), b = g.pick(kValues), c = g.pick(kValues), d = g.pick(kValues);
            const int first = val_compare(vals[a], vals[b]);
            // Reverses the expected answer for a descending column; equal values must stay equal.
            const int want_desc = first == VAL_EQUAL ? VAL_EQUAL : (first == VAL_LESS ? VAL_GREATER : VAL_LESS);
            if (key_order(key_of(vals[a], 512, false), key_of(vals[b], 512, false)) != want_desc) {
                ++failures;
                ADD_FAILURE() << "domain " << domain << " descending";
            }
            // Appends a descending second column to an ascending first one. This works only if the
            // first key marks its own end: were it a mere prefix of another value's key, the bytes
            // of the second column would decide the order of the first.
            Key ac = keys[a], bd = keys[b];
            const Key dc = key_of(vals[c], 512, false), dd = key_of(vals[d], 512, false);
            ac.insert(ac.end(), dc.begin(), dc.end());
            bd.insert(bd.end(), dd.begin(), dd.end());
            // The second column counts only when the first ones are equal, and its answer is
            // reversed because it was encoded descending.
            int want2 = first;
            if (first == VAL_EQUAL) {
                const int second = val_compare(vals[c], vals[d]);
                want2 = second == VAL_EQUAL ? VAL_EQUAL : (second == VAL_LESS ? VAL_GREATER : VAL_LESS);
            }
            if (key_order(ac, bd) != want2) {
                ++failures;
                ADD_FAILURE() << "domain " << domain << " two columns (asc, desc)\n  " << hex(ac) << "\n  " << hex(bd);
            }
        }
        for (a_value &v : vals) val_release(v);
    }
}

// Under blank padding and a case-free collation, strings that compare
// equal get equal keys, and the order still holds.
TEST(ValueKey, CharacterKeysFollowTheDatabaseCollation) {
    static value_test::Coll coll("1252LATIN1", 'n');
    ASSERT_TRUE(coll.ok);
    // The collations are static because the resolver is a lambda without captures and can reach
    // them no other way. It has to be installed before the first key is made, since keys and
    // comparisons must follow the same collation.
    static a_value_collations k{coll.get(), coll.get(), coll.get(), true};
    val_set_collation_resolver([]() -> const a_value_collations * { return &k; });
    RequestHeap heap;
    // The fixed seed gives the same strings on each run. Lengths of 0 to 7 over a few letters in
    // both cases, with a blank in one of four positions on average, make pairs such as "a" and "A
    // " likely, which differ in bytes but compare equal.
    std::mt19937 rng(7);
    std::vector<a_value> vals;
    std::vector<Key> keys;
    const char *alphabet = "aAbB  zZ";
    for (int i = 0; i < 1500; i++) {
        std::string s(rng() % 8, ' ');
        for (char &c : s) c = alphabet[rng() % 8];
        vals.push_back(bytes_value(heap, 15, s));
        keys.push_back(key_of(vals.back()));
    }
    int failures = 0;
    for (int t = 0; t < 20000 && failures < 5; t++) {
        const int a = int(rng() % vals.size()), b = int(rng() % vals.size());
        // Equality is tested here along with the order: strings that compare equal must have
        // identical keys, not just adjacent ones.
        if (key_order(keys[a], keys[b]) != val_compare(vals[a], vals[b])) {
            ++failures;
            ADD_FAILURE() << hex(keys[a]) << " / " << hex(keys[b]);
        }
    }
    // Removes the resolver so that later tests do not run under this collation.
    val_set_collation_resolver(nullptr);
    for (a_value &v : vals) val_release(v);
}

}  // namespace
