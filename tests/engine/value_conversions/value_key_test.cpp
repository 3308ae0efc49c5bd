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
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

namespace {

using value_test::fresh;
using value_test::inline_value;
using value_test::RequestHeap;

using Key = std::vector<uint8_t>;

Key key_of(const a_value &v, size_t room = 512, bool ascending = true) {
    Key k(room);
    const uint16_t n = key_copy_ordered(v, k.data(), room, ascending);
    k.resize(n);
    return k;
}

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

a_value numeric_value(const RequestHeap &heap, const char *text) {
    uint8_t d[DEC_MAX_BYTES + 2];
    EXPECT_TRUE(dec_from_text(text, strlen(text), d, 40, nullptr)) << text;
    a_numeric_buffer *b = eval_new_numeric_buffer(heap.owner(), d[0] + 2);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    a_value v = fresh();
    val_set_buffer(v, b, 9, 0);
    return v;
}

a_value bytes_value(const RequestHeap &heap, int domain, const std::string &bytes) {
    a_value v = fresh();
    EXPECT_TRUE(val_set_bytes(v, domain, heap.owner(), reinterpret_cast<const uint8_t *>(bytes.data()),
                              uint32_t(bytes.size())));
    return v;
}

// A bit string of `bits` bits from the given bytes (storage order); bits
// beyond the count are zero, as stored bit strings keep them.
std::string bit_string(std::vector<uint8_t> data, uint32_t bits) {
    data.resize((bits + 31) / 32 * 4, 0);
    if (bits % 8) data[bits / 8] &= uint8_t(0xFF << (8 - bits % 8));
    for (size_t i = (bits + 7) / 8; i < data.size(); i++) data[i] = 0;
    std::vector<uint8_t> area(16 + data.size() * 2);
    UTBufOStream out(area.data(), area.size());
    out.Write(&bits, 4);
    BitRunWriter w(&out);
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t word;
        memcpy(&word, &data[i], 4);
        w.PutWord(word);
    }
    w.Flush();
    return std::string(reinterpret_cast<char *>(area.data()), out.Length());
}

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
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(hex(key_of(cases[i].v, cases[i].room)), hex(cases[i].want)) << "case " << i;
        val_release(cases[i].v);
    }
    uint8_t none[1] = {0x33};
    a_value one = inline_value(5, 1);
    EXPECT_EQ(val_encode_key(one, none, 0), 0);
    EXPECT_EQ(none[0], 0x33);
    EXPECT_EQ(hex(key_of(nul, 512, false)), hex({0xBF}));
    EXPECT_EQ(hex(key_of(one, 2, false)), hex({0x9F, 0x7F}));
    // Positive numerics open above 0x80, negative ones below.
    a_value pos = numeric_value(heap, "0.001"), neg = numeric_value(heap, "-123456.5");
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

// Random values of one domain.
struct Gen {
    std::mt19937 rng{20261215};
    const RequestHeap &heap;
    explicit Gen(const RequestHeap &h) : heap(h) {}

    uint32_t u32() { return rng(); }
    uint64_t u64() { return (uint64_t(rng()) << 32) | rng(); }
    int pick(int n) { return int(rng() % unsigned(n)); }

    // Small ranges as well as full ones, so that equal values and close
    // neighbours occur.
    uint64_t bits64() {
        switch (pick(4)) {
        case 0:
            return uint64_t(pick(7)) - 3;
        case 1:
            return uint64_t(int64_t(int32_t(u32())));
        default:
            return u64();
        }
    }
    std::string bytes(int max_len, int alphabet) {
        std::string s(size_t(pick(max_len + 1)), '\0');
        for (char &c : s) c = char(alphabet == 256 ? pick(256) : "ab \x01\xFE\xFF"[pick(alphabet)]);
        return s;
    }
    double real() {
        switch (pick(5)) {
        case 0:
            return double(pick(5)) - 2.0;
        case 1:
            return ldexp(double(int32_t(u32())), pick(200) - 100);
        case 2: {
            double d;
            uint64_t b = u64();
            memcpy(&d, &b, 8);
            return isnan(d) ? 1.0 : d;
        }
        case 3:
            return -0.0;
        default:
            return double(int32_t(u32())) / 7.0;
        }
    }
    std::string decimal_text() {
        std::string s = pick(2) ? "-" : "";
        const int ip = pick(14), fp = pick(10);
        for (int i = 0; i < ip; i++) s += char('0' + pick(i == 0 && pick(4) == 0 ? 1 : 10));
        if (ip == 0) s += '0';
        if (fp) {
            s += '.';
            for (int i = 0; i < fp; i++) s += char('0' + (pick(3) ? 0 : pick(10)));
        }
        return s;
    }

    a_value make(int domain) {
        a_value v = fresh();
        if (pick(20) == 0) {  // NULL
            v.domain = uint8_t(domain);
            return v;
        }
        const uint64_t x = bits64();
        switch (val_class_of_domain(domain)) {
        case 1:
            val_set_data(v, uint32_t(x) & 1, 0, domain, false);
            break;
        case 2:
            val_set_data(v, uint32_t(x) & 0xFF, 0, domain, false);
            break;
        case 3:
            val_set_data(v, uint32_t(int32_t(int16_t(x))), 0, domain, false);
            break;
        case 4:
            val_set_data(v, uint32_t(x) & 0xFFFF, 0, domain, false);
            break;
        case 5:
        case 6:
        case 17:
            val_set_data(v, uint32_t(x), 0, domain, false);
            break;
        case 7:
        case 8:
            val_set_data(v, uint32_t(x), uint32_t(x >> 32), domain, false);
            break;
        case 9: {
            v = numeric_value(heap, decimal_text().c_str());
            v.domain = uint8_t(domain);
            break;
        }
        case 10: {
            float f = float(real());
            if (isnan(f)) f = 0;
            uint32_t b;
            memcpy(&b, &f, 4);
            val_set_data(v, b, 0, domain, false);
            break;
        }
        case 11: {
            const double d = real();
            uint64_t b;
            memcpy(&b, &d, 8);
            val_set_data(v, uint32_t(b), uint32_t(b >> 32), domain, false);
            break;
        }
        case 12:
        case 13:
        case 21:
            v = bytes_value(heap, domain, bytes(12, 4));
            break;
        case 14:
        case 15:
            v = bytes_value(heap, domain, bytes(10, pick(2) ? 6 : 256));
            break;
        case 16:
        case 18:
            val_set_data(v, pick(3) ? u32() % 4000u : u32(), pick(2) ? u32() % 60000000u : 0, domain, false);
            break;
        case 19: {
            const uint32_t page = pick(3) ? u32() % 8 : u32() & 0x0FFFFFFFu;
            const uint32_t dbspace = pick(2) ? pick(3) : pick(16);
            const uint32_t slot = pick(2) ? pick(300) : (u32() & 0xFFFF);
            val_set_data(v, page, dbspace | (slot << 16), domain, false);
            break;
        }
        case 20: {
            std::vector<uint8_t> data(12);
            for (auto &b : data) b = uint8_t(pick(3) ? "\x00\x59\x5A\x5B\x5C\xFF"[pick(6)] : pick(256));
            v = bytes_value(heap, domain, bit_string(data, uint32_t(pick(97))));
            break;
        }
        default:
            break;
        }
        return v;
    }
};

// One domain per storage class (both numeric domains and the uncommon ones
// too), plus the record id.
const int kDomains[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 17, 20, 21, 22, 24, 25, 26, 27, 28, 29, 31, 33};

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
        std::vector<int> order(kValues);
        for (int i = 0; i < kValues; i++) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return val_compare(vals[a], vals[b]) == VAL_LESS; });
        for (int i = 0; i + 1 < kValues && failures < 5; i++) {
            const int a = order[i], b = order[i + 1];
            const int want = val_compare(vals[a], vals[b]);
            const int got = key_order(keys[a], keys[b]);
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
            const int want_desc = first == VAL_EQUAL ? VAL_EQUAL : (first == VAL_LESS ? VAL_GREATER : VAL_LESS);
            if (key_order(key_of(vals[a], 512, false), key_of(vals[b], 512, false)) != want_desc) {
                ++failures;
                ADD_FAILURE() << "domain " << domain << " descending";
            }
            Key ac = keys[a], bd = keys[b];
            const Key dc = key_of(vals[c], 512, false), dd = key_of(vals[d], 512, false);
            ac.insert(ac.end(), dc.begin(), dc.end());
            bd.insert(bd.end(), dd.begin(), dd.end());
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
    static a_value_collations k{coll.get(), coll.get(), coll.get(), true};
    val_set_collation_resolver([]() -> const a_value_collations * { return &k; });
    RequestHeap heap;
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
        if (key_order(keys[a], keys[b]) != val_compare(vals[a], vals[b])) {
            ++failures;
            ADD_FAILURE() << hex(keys[a]) << " / " << hex(keys[b]);
        }
    }
    val_set_collation_resolver(nullptr);
    for (a_value &v : vals) val_release(v);
}

}  // namespace
