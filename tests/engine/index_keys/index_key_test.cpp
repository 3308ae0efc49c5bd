// Index keys: the hand-checked byte layouts (data, bound, descending, NULL,
// long), row ids read back, the decoders of numeric columns, and the
// property the tree relies on: for random values of every storage class
// the order of index_key_compare over two-column data keys is the order of
// val_compare column by column (the second descending), then the row id --
// long keys of 242-255 column bytes included.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/table/index_key.h"
#include "engine/values/row.h"
#include "engine/values/value_key.h"
#include "tests/engine/value_conversions/random_values.h"

namespace {

using value_test::bytes_value;
using value_test::fresh;
using value_test::inline_value;
using value_test::numeric_value;
using value_test::RequestHeap;

std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
        s += ' ';
    }
    return s;
}
std::string hex(const an_index_key &k) { return hex(k.bytes, k.length); }
std::string hex(std::initializer_list<uint8_t> b) { return hex(b.begin(), b.size()); }

// A table with columns of the given domains (table column numbers 0..n-1)
// and one index over the columns with the given directions.
struct Fixture {
    TableDef table{nullptr, 100};
    std::vector<a_column_def *> columns;  // the table's, freed with it
    an_index def;
    an_index_ref ref;
    Fixture(std::vector<int> domains, std::vector<bool> ascending, std::vector<unsigned> key_columns = {}) {
        table.dbspace = 3;
        for (size_t i = 0; i < domains.size(); i++) {
            const std::string name = "c" + std::to_string(i);
            columns.push_back(a_column_def::make_new(&table, uint32_t(i + 1), name.c_str(), true, nullptr, domains[i]));
        }
        table.NumberColumns();
        if (key_columns.empty())
            for (unsigned i = 0; i < domains.size(); i++) key_columns.push_back(i);
        for (size_t i = 0; i < key_columns.size(); i++) {
            an_index_column c;
            c.column = columns[key_columns[i]];
            c.order = ascending[i] ? 1 : 0;
            def.columns.push_back(c);
        }
        def.table = &table;
        cat_index_attach(&ref, &def);
    }
};

struct Row {
    dfv_RowValues *row;
    Row(const RequestHeap &heap, unsigned n) : row(dfv_RowValues::NewCleared(heap.owner(), n)) {}
    ~Row() { delete row; }
    Row(const Row &) = delete;
    Row &operator=(const Row &) = delete;
    void set(unsigned i, a_value v) {
        row->SetValue(i, v);
        val_release(v);
    }
};

TEST(IndexKey, HandCheckedLayouts) {
    RequestHeap heap;
    Fixture f({5, 5}, {true, false});
    Row r(heap, 2);
    r.set(0, inline_value(5, uint32_t(-1)));
    a_value nul = fresh();
    nul.domain = 5;
    r.set(1, nul);
    an_index_key k;
    k.init(&f.ref);
    const a_row_id rid{0x01020304, 3, 0x1234};
    k.build_from_row(*r.row, false, &rid);
    EXPECT_EQ(hex(k), hex({0x60, 0x7F, 0xFF, 0xFF, 0xFF, 0xBF, 0x60, 0x01, 0x02, 0x03, 0x04, 0x24, 0x68}));
    EXPECT_EQ(k.flags, KEY_FLAG_DATA | KEY_FLAG_HAS_NULL);
    EXPECT_EQ(k.options & KEY_OPT_ALL_NULL, 0);
    const a_row_id back = k.row_id();
    EXPECT_EQ(back.page_index, rid.page_index);
    EXPECT_EQ(back.slot, rid.slot);
    EXPECT_EQ(back.dbspace, 3);

    // Values in key order without a row id: a bound key; only the first
    // column given: a partial one, before or after every key it prefixes.
    Row v(heap, 1);
    v.set(0, inline_value(5, 1));
    an_index_key before, after;
    before.init(&f.ref);
    after.init(&f.ref);
    before.build_from_values(*v.row, false);
    after.build_from_values(*v.row, true);
    EXPECT_EQ(hex(before), hex({0x60, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hex(after), hex({0x60, 0x80, 0, 0, 1, 0xC0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(before.flags & KEY_FLAG_DATA, 0);
    // Every data key whose first column is 1 lies between the two bounds.
    for (uint32_t second : {0u, 5u, 0xFFFFFFFFu}) {
        Row d(heap, 2);
        d.set(0, inline_value(5, 1));
        d.set(1, inline_value(5, second));
        an_index_key dk;
        dk.init(&f.ref);
        dk.build_from_row(*d.row, false, &rid);
        EXPECT_EQ(index_key_compare(before, dk), -1);
        EXPECT_EQ(index_key_compare(after, dk), 1);
        EXPECT_EQ(index_key_position(before, dk), KEY_POS_BEFORE);
        // The resume copy: the low bit set sorts just after the stored key.
        an_index_key resume;
        resume.copy_from(dk);
        resume.bytes[resume.length - 1] |= 1;
        EXPECT_EQ(index_key_compare(resume, dk), 1);
        EXPECT_EQ(index_key_position(resume, dk), KEY_POS_AFTER | KEY_POS_COLUMNS_EQUAL);
        EXPECT_EQ(index_key_position(dk, dk), KEY_POS_EQUAL | KEY_POS_COLUMNS_EQUAL);
    }
    // Nothing given: length 0. Reset to a bound: 7 bytes.
    Row none(heap, 2);
    an_index_key empty;
    empty.init(&f.ref);
    empty.build_from_values(*none.row, false);
    EXPECT_EQ(empty.length, 0);
    empty.reset_to_bound(true);
    EXPECT_EQ(hex(empty), hex({0xC0, 0, 0, 0, 0, 0, 0}));
    empty.set_row_id_marker(0x00);
    EXPECT_EQ(empty.bytes[0], 0x00);
}

// A binary column of 249 bytes (with its marker and terminator well past
// 242) makes a long key: 242 column bytes, the row id little-endian at
// 242-247 and the data row-id part at 248-254.
TEST(IndexKey, LongKeysLayout) {
    RequestHeap heap;
    Fixture f({21}, {true});
    Row r(heap, 1);
    r.set(0, bytes_value(heap, 21, std::string(249, 'x')));
    an_index_key k;
    k.init(&f.ref);
    const a_row_id rid{0x0ABCDEF1, 3, 0x0102};
    k.build_from_row(*r.row, false, &rid);
    ASSERT_EQ(k.length, 255);
    EXPECT_TRUE(k.is_long());
    EXPECT_EQ(k.bytes[241], uint8_t('x' + 1));
    EXPECT_EQ(hex(k.bytes + 242, 13), hex({0xF1, 0xDE, 0xBC, 0x0A, 0x02, 0x01, 0x60, 0x0A, 0xBC, 0xDE, 0xF1, 0x02, 0x04}));
    EXPECT_EQ(k.row_id().page_index, rid.page_index);
    EXPECT_EQ(k.row_id().slot, rid.slot);
    // A bound key of the same value is long too, its columns kept to 247.
    an_index_key b;
    b.init(&f.ref);
    b.build_from_values(*r.row, true);
    EXPECT_EQ(b.length, 255);
    EXPECT_TRUE(b.is_long());
    EXPECT_EQ(b.bytes[247], uint8_t('x' + 1));
    EXPECT_EQ(b.bytes[248], KEY_ROWID_AFTER);
    // A value of 239 bytes (241 column bytes with marker and terminator)
    // stays short.
    Row s(heap, 1);
    s.set(0, bytes_value(heap, 21, std::string(239, 'x')));
    an_index_key sk;
    sk.init(&f.ref);
    sk.build_from_row(*s.row, false, &rid);
    EXPECT_FALSE(sk.is_long());
    EXPECT_EQ(sk.length, 241 + 7);
}

TEST(IndexKey, NumericDecodersUndoTheEncodings) {
    RequestHeap heap;
    uint8_t b[64];
    struct IntCase {
        int domain;
        uint64_t raw;
        unsigned width;
        bool is_signed;
        int64_t want;
    } ints[] = {
        {5, uint32_t(-1), 4, true, -1}, {5, 0x80000000u, 4, true, INT32_MIN}, {3, uint32_t(-2), 2, true, -2},
        {4, 65535, 2, false, 65535},    {7, uint64_t(-5), 8, true, -5},       {2, 200, 1, false, 200},
    };
    for (const auto &c : ints)
        for (bool asc : {true, false}) {
            a_value v = inline_value(c.domain, uint32_t(c.raw), uint32_t(c.raw >> 32));
            key_copy_ordered(v, b, sizeof b, asc);
            EXPECT_EQ(index_key_decode_int(b, c.width, c.is_signed), c.want) << c.domain << " " << asc;
        }
    for (double d : {0.0, -1.5, 3.25e100, -7e-300}) {
        uint64_t bits;
        memcpy(&bits, &d, 8);
        for (bool asc : {true, false}) {
            key_copy_ordered(inline_value(12, uint32_t(bits), uint32_t(bits >> 32)), b, sizeof b, asc);
            EXPECT_EQ(index_key_decode_double(b), d);
            const float fl = float(d == 3.25e100 || d == -7e-300 ? 2.5 : d);
            uint32_t fb;
            memcpy(&fb, &fl, 4);
            key_copy_ordered(inline_value(11, fb), b, sizeof b, asc);
            EXPECT_EQ(index_key_decode_real(b), fl);
        }
    }
    for (const char *text : {"0", "1", "-1", "123.45", "-0.0012", "98765432109876", "-5e3"}) {
        a_value v = numeric_value(heap, text);
        for (bool asc : {true, false}) {
            const uint16_t n = key_copy_ordered(v, b, sizeof b, asc);
            const double want = strtod(text, nullptr);
            EXPECT_NEAR(index_key_decode_decimal(b, n), want, 1e-9 * (want < 0 ? -want : want) + 1e-12) << text;
        }
        val_release(v);
    }
}

// Two-column index (the domain ascending, then the same domain descending)
// with random values and row ids; keys compare as the values do, then the
// row ids. Per domain some rows carry long binary prefixes so that keys of
// 242-255 column bytes meet ties in their first 242 bytes.
TEST(IndexKey, KeyOrderIsValueOrderForEveryStorageClass) {
    RequestHeap heap;
    value_test::Gen g(heap);
    std::mt19937 rng(33);
    constexpr int kRows = 600;
    auto expect_order = [](int c1, int c2, const a_row_id &a, const a_row_id &b) {
        if (c1 != VAL_EQUAL) return c1 == VAL_LESS ? -1 : 1;
        if (c2 != VAL_EQUAL) return c2 == VAL_LESS ? 1 : -1;  // descending
        if (a.page_index != b.page_index) return a.page_index < b.page_index ? -1 : 1;
        if (a.slot != b.slot) return a.slot < b.slot ? -1 : 1;
        return 0;
    };
    std::vector<int> domains(std::begin(value_test::kDomains), std::end(value_test::kDomains));
    domains.push_back(-21);  // the long-key case: binary strings of 230-262 bytes
    // that differ only from byte 237 on, so their first 242 key bytes often tie
    for (int domain_case : domains) {
        const int domain = domain_case < 0 ? -domain_case : domain_case;
        Fixture f({domain, domain}, {true, false});
        std::vector<std::unique_ptr<Row>> rows;
        std::vector<a_row_id> rids;
        std::vector<std::unique_ptr<an_index_key>> keys;
        for (int i = 0; i < kRows; i++) {
            rows.emplace_back(new Row(heap, 2));
            for (unsigned c = 0; c < 2; c++) {
                if (domain_case < 0) {
                    std::string s(size_t(230 + rng() % 33), 'q');
                    for (size_t j = 237; j < s.size(); j++) s[j] = "\xFFq"[rng() % 2];
                    rows.back()->set(c, bytes_value(heap, domain, s));
                } else {
                    rows.back()->set(c, g.make(domain));
                }
            }
            rids.push_back({uint32_t(rng() % 4), 3, uint16_t(rng() % 600)});
            keys.emplace_back(new an_index_key);
            keys.back()->init(&f.ref);
            keys.back()->build_from_row(*rows.back()->row, false, &rids.back());
        }
        int failures = 0, longs = 0;
        for (const auto &k : keys) longs += k->is_long();
        if (domain_case < 0) {
            EXPECT_GT(longs, kRows / 2);
        }
        for (int t = 0; t < 20 * kRows && failures < 5; t++) {
            const int a = int(rng() % kRows), b = t < kRows ? (a + 1) % kRows : int(rng() % kRows);
            const a_value &a0 = *rows[a]->row->ValuePtr(0), &a1 = *rows[a]->row->ValuePtr(1);
            const a_value &b0 = *rows[b]->row->ValuePtr(0), &b1 = *rows[b]->row->ValuePtr(1);
            const int want = expect_order(val_compare(a0, b0), val_compare(a1, b1), rids[a], rids[b]);
            const int got = index_key_compare(*keys[a], *keys[b]);
            if (got != want) {
                ++failures;
                ADD_FAILURE() << "domain " << domain_case << " want " << want << " got " << got << "\n  "
                              << hex(*keys[a]) << "\n  " << hex(*keys[b]);
            }
        }
    }
}

}  // namespace
