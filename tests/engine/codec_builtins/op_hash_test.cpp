// Order-preserving hashes: random tuples of mixed classes (int, double,
// character strings, numerics, bigints, binaries, timestamps) with NULLs
// and descending flags, hashed, sort bytewise exactly as val_compare orders
// the tuples column by column; the trailer, big and prefix forms at their
// edges, with prefix lengths no caller may size a buffer by.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/builtins/op_hash_builtins.h"
#include "engine/builtins/value_conversion.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value_convert.h"
#include "tests/engine/codec_builtins/call_support.h"

namespace {

class OpHash : public CallFixture {
protected:
    void TearDown() override {
        for (a_value &v : held) val_release(v);
        CallFixture::TearDown();
    }
    a_value int_value(int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, DOM_INT, x);
        return v;
    }
    a_value real_value(double d) {
        a_value v;
        val_init(v);
        val_set_real(v, 12, d);
        return v;
    }
    // A string value of the domain (varchar by default), held for the test.
    a_value text_value(const std::string &s, int domain = DOM_VARCHAR) {
        a_value v;
        val_init(v);
        EXPECT_TRUE(val_set_bytes(v, domain, nullptr, reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size())));
        held.push_back(v);
        return v;
    }
    a_value null_value(int domain) {
        a_value v;
        val_init(v);
        v.domain = uint8_t(domain);
        v.null = 1;
        return v;
    }
    // The callback over the values; its result's bytes (ubigint: 8 bytes
    // big-endian).
    std::string hash(int (*cb)(dfm_CallFrame *), const std::vector<a_value> &args, int result_domain = 21) {
        a_dfe_domain d;
        dfe_domain_init(&d, result_domain, 0, 0, 0);
        dfm_CallFrame f(d, nullptr);
        f.SetArgCount(uint32_t(args.size()));
        f.BeginArgs();
        for (size_t i = 0; i < args.size(); ++i) f.SetArgValue(uint32_t(i), args[i]);
        f.EndArgs();
        dfm_CallContext ctx{nullptr, nullptr, &conn, 0, {}};
        f.eval_context = &ctx;
        cb(&f);
        f.eval_context = nullptr;
        EXPECT_FALSE(f.result.null);
        if (result_domain == 8) {
            uint64_t x = uint64_t(f.result.word1) << 32 | uint32_t(f.result.word0);
            std::string out;
            for (int i = 7; i >= 0; --i) out += char(x >> (8 * i));
            return out;
        }
        return read_all(val_string(f.result));
    }
    std::vector<a_value> held;
};

// Each round picks four columns from seven classes (int, double with both
// zeros, character string, numeric with fractions and signs, bigint at its
// ends, binary over the bytes the encoding escapes, timestamp) and a
// descending flag for each; one value in five is NULL.
TEST_F(OpHash, RandomTuplesSortAsTheirValues) {
    std::mt19937 rng(20261217);
    enum Kind { K_INT, K_DOUBLE, K_STRING, K_NUMERIC, K_BIGINT, K_BINARY, K_TIMESTAMP, K_KINDS };
    const int domains[K_KINDS] = {DOM_INT, 12, DOM_VARCHAR, 9, 7, DOM_VARBINARY, 27};
    auto make = [&](int kind) -> a_value {
        if (rng() % 5 == 0) return null_value(domains[kind]);
        switch (kind) {
        case K_INT: return int_value(int32_t(rng() % 7) - 3);
        case K_DOUBLE: {
            const int k = int(rng() % 11) - 5;
            return real_value(k == 5 ? -0.0 : k * 0.75);
        }
        case K_STRING: {
            std::string t;
            for (unsigned n = rng() % 4; n > 0; --n) t += char('a' + rng() % 3);
            return text_value(t);
        }
        case K_NUMERIC: {
            static const char *const texts[] = {"0", "-0.5", "0.5", "12.25", "-12.25", "12.3", "-3",
                                                "1000000000000000000000.01", "-1000000000000000000000.01",
                                                "0.000001", "7", "99.99"};
            a_value v = text_value(texts[rng() % (sizeof texts / sizeof texts[0])]);
            // Converted in place: the text goes, the numeric is held instead.
            EXPECT_TRUE(val_convert_by_cast(v, 9, nullptr));
            held.back() = v;
            return v;
        }
        case K_BIGINT: {
            static const int64_t xs[] = {INT64_MIN, INT64_MIN + 1, -4294967296LL, -1, 0, 1, 4294967295LL,
                                         4294967296LL, INT64_MAX};
            a_value v;
            val_init(v);
            EXPECT_TRUE(val_set_int64(v, 7, xs[rng() % (sizeof xs / sizeof xs[0])], nullptr));
            held.push_back(v);
            return v;
        }
        case K_BINARY: {
            static const char alphabet[] = {'\x00', '\x01', '\x7F', '\xFD', '\xFE', '\xFF'};
            std::string b;
            for (unsigned n = rng() % 4; n > 0; --n) b += alphabet[rng() % sizeof alphabet];
            return text_value(b, DOM_VARBINARY);
        }
        default: {
            a_value v;
            val_init(v);
            val_set_datetime(v, rng() % 3 * 0x40000000u + rng() % 2, rng() % 3, 27);
            return v;
        }
        }
    };
    const int kCols = 4;
    for (int round = 0; round < 12; ++round) {
        int kinds[kCols];
        bool desc[kCols];
        for (int c = 0; c < kCols; ++c) {
            kinds[c] = int(rng() % K_KINDS);
            desc[c] = rng() % 2;
        }
        struct Tuple {
            std::vector<a_value> values;
            std::string key;
        };
        std::vector<Tuple> tuples;
        for (int t = 0; t < 300; ++t) {
            Tuple tu;
            std::vector<a_value> args;
            for (int c = 0; c < kCols; ++c) {
                tu.values.push_back(make(kinds[c]));
                args.push_back(tu.values[c]);
                args.push_back(int_value(desc[c] ? 1 : 0));
            }
            tu.key = hash(fcn_op_hash_plain, args);
            tuples.push_back(tu);
        }
        auto order = [&](const Tuple &a, const Tuple &b) {
            for (int c = 0; c < kCols; ++c) {
                int r = val_compare(a.values[c], b.values[c]);
                if (r == VAL_EQUAL) continue;
                return (r == VAL_LESS) != desc[c] ? -1 : 1;
            }
            return 0;
        };
        std::sort(tuples.begin(), tuples.end(), [](const Tuple &a, const Tuple &b) { return a.key < b.key; });
        std::string columns;
        for (int c = 0; c < kCols; ++c) columns += std::to_string(kinds[c]) + (desc[c] ? "d " : "a ");
        for (size_t i = 1; i < tuples.size(); ++i) {
            const int r = order(tuples[i - 1], tuples[i]);
            EXPECT_LE(r, 0) << "round " << round << " (" << columns << ") tuples " << i - 1 << " and " << i;
            EXPECT_EQ(r == 0, tuples[i - 1].key == tuples[i].key) << "round " << round << " (" << columns << ") " << i;
        }
    }
}

TEST_F(OpHash, TrailersBigAndPrefixForms) {
    const a_value one = int_value(1), two = int_value(2), asc = int_value(0), dsc = int_value(1);
    const a_value nul = null_value(DOM_INT);
    EXPECT_LT(hash(fcn_op_hash_plain, {one, asc}), hash(fcn_op_hash_plain, {two, asc}));
    EXPECT_GT(hash(fcn_op_hash_plain, {one, dsc}), hash(fcn_op_hash_plain, {two, dsc}));
    EXPECT_EQ(hash(fcn_op_hash_plain, {nul, asc}), std::string(1, '\x40'));
    // Trailers: none NULL 0, all NULL 3, some 2, no pair 1.
    EXPECT_EQ(hash(fcn_op_hash, {one, asc, two, asc}).back(), 0);
    EXPECT_EQ(hash(fcn_op_hash, {nul, asc, nul, dsc}).back(), 3);
    EXPECT_EQ(hash(fcn_op_hash, {one, asc, nul, asc}).back(), 2);
    EXPECT_EQ(hash(fcn_op_hash, {}), std::string(1, '\x01'));
    // A NULL string is its one marker byte.
    EXPECT_EQ(hash(fcn_op_hash_plain, {null_value(DOM_VARCHAR), asc}), std::string(1, '\x40'));
    // Prefixes: cut at L; L of 0, negative or absurd sizes nothing by it.
    const a_value text = text_value("abcdef");
    EXPECT_EQ(hash(fcn_op_hash_prefix_plain, {int_value(3), text, asc}).size(), 3u);
    EXPECT_EQ(hash(fcn_op_hash_prefix_plain, {int_value(3), text, asc}),
              hash(fcn_op_hash_plain, {text, asc}).substr(0, 3));
    EXPECT_EQ(hash(fcn_op_hash_prefix_plain, {int_value(0), text, asc}), "");
    EXPECT_EQ(hash(fcn_op_hash_prefix_plain, {int_value(-5), text, asc}), "");
    EXPECT_EQ(hash(fcn_op_hash_prefix_plain, {int_value(0x7FFFFFFF), text, asc}),
              hash(fcn_op_hash_plain, {text, asc}));
    EXPECT_EQ(hash(fcn_op_hash_prefix, {int_value(2), text, asc}).size(), 3u);
    const std::string long_text(200000, 'q');
    EXPECT_EQ(hash(fcn_op_hash_prefix_plain, {int_value(100000), text_value(long_text), asc}).size(), 65535u);
    // The big form: the key bytes of an int (marker and four bytes), then
    // zeros; with the trailer the used count sits in bits 2-4 of byte 7.
    const std::string big = hash(fcn_op_hash_big_plain, {int_value(5), asc}, 8);
    EXPECT_EQ(big.substr(0, 5), hash(fcn_op_hash_plain, {int_value(5), asc}).substr(0, 5));
    EXPECT_EQ(big.substr(5), std::string(3, '\0'));
    const std::string bigt = hash(fcn_op_hash_big, {int_value(5), asc}, 8);
    EXPECT_EQ(uint8_t(bigt[7]), uint8_t(5 << 2));
    EXPECT_EQ(hash(fcn_op_hash_big_plain, {text_value(long_text), asc}, 8),
              hash(fcn_op_hash_plain, {text_value(long_text), asc}).substr(0, 8));
}

}  // namespace
