// util_quicksort over the inputs that degrade naive quicksorts, with the
// comparisons counted; and the qsort comparator on word 8.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "utils/containers/util_sort.h"

namespace {

// The state behind one sort: util_quicksort works on indices alone and passes this back as a void
// pointer, so less reads v, swap_fn changes it, and both count their calls here. Each sort needs a
// fresh Data, since the counts start at zero only on construction.
struct Data {
    std::vector<int> v;
    long compares = 0;
    long swaps = 0;
    bool self_compare = false;
};

int less(void *d, int i, int j) {
    auto *data = static_cast<Data *>(d);
    data->compares++;
    if (i == j) data->self_compare = true;
    return data->v[size_t(i)] < data->v[size_t(j)];
}

void swap_fn(void *d, int i, int j) {
    auto *data = static_cast<Data *>(d);
    data->swaps++;
    std::swap(data->v[size_t(i)], data->v[size_t(j)]);
}

struct Shape {
    const char *name;
    std::vector<int> (*make)(int n);
};

std::vector<int> sorted(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = i;
    return v;
}
std::vector<int> reversed(int n) {
    auto v = sorted(n);
    std::reverse(v.begin(), v.end());
    return v;
}
std::vector<int> equal(int n) { return std::vector<int>(static_cast<size_t>(n), 7); }
// The keys cycle 0, 2, 1, because 7919 leaves 2 when divided by 3: i = 1 gives 2, and i = 2 gives
// 15838 % 3 = 1.
std::vector<int> few_values(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = (i * 7919) % 3;
    return v;
}
// Rises and then falls: for n = 1000 the values run from 0 to 499, then from 500 down to 1, so 1
// to 499 occur twice.
std::vector<int> organ_pipe(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = i < n / 2 ? i : n - i;
    return v;
}
// The generator is seeded with the same number on every call, so a failure repeats with the same
// values.
std::vector<int> random_values(int n) {
    std::mt19937 g(42);
    std::vector<int> v(static_cast<size_t>(n));
    for (auto &x : v) x = int(g() % 1000);
    return v;
}

TEST(Quicksort, SortsWithoutQuadraticDegradation) {
    const Shape shapes[] = {{"sorted", sorted},           {"reversed", reversed},     {"equal keys", equal},
                            {"three values", few_values}, {"organ pipe", organ_pipe}, {"random", random_values}};
    for (int n : {1000, 20000}) {
        // A quadratic sort needs n^2/4 comparisons and more; n log n stays
        // far below this bound at both sizes.
        const double bound = 4.0 * n * std::log2(double(n));
        for (const auto &s : shapes) {
            Data d;
            d.v = s.make(n);
            auto expected = d.v;
            std::sort(expected.begin(), expected.end());
            // The upper index is inclusive, hence n - 1.
            util_quicksort(&d, less, swap_fn, 0, n - 1);
            EXPECT_EQ(d.v, expected) << s.name << " n=" << n;
            // For n = 1000 the bound is about 39,900 against 250,000 for n^2/4; for n = 20000 it
            // is about 1.14 million against 100 million.
            EXPECT_LT(double(d.compares), bound) << s.name << " n=" << n;
        }
    }
}

TEST(Quicksort, SmallRanges) {
    Data one;
    one.v = {5};
    util_quicksort(&one, less, swap_fn, 0, 0);
    EXPECT_EQ(one.compares, 0);
    EXPECT_EQ(one.swaps, 0);
    for (auto input : std::vector<std::vector<int>>{{2, 1}, {1, 2}, {3, 1, 2}, {2, 2, 1}, {1, 1}}) {
        Data d;
        d.v = input;
        util_quicksort(&d, less, swap_fn, 0, int(input.size()) - 1);
        std::sort(input.begin(), input.end());
        EXPECT_EQ(d.v, input);
    }
}

TEST(Quicksort, SubrangeLeavesTheRestAlone) {
    Data d;
    d.v = {9, 8, 5, 3, 4, 1, 0};
    // Indices 2 to 5, both inclusive, hold 5, 3, 4, 1 and become 1, 3, 4, 5; the 9 and 8 before
    // them and the 0 after them must not move.
    util_quicksort(&d, less, swap_fn, 2, 5);
    EXPECT_EQ(d.v, (std::vector<int>{9, 8, 1, 3, 4, 5, 0}));
}

TEST(Quicksort, RandomSizesAgainstStdSort) {
    std::mt19937 g(7);
    for (int round = 0; round < 300; ++round) {
        int n = int(g() % 60) + 1;
        Data d;
        d.v.resize(size_t(n));
        for (auto &x : d.v) x = int(g() % 8);
        auto expected = d.v;
        std::sort(expected.begin(), expected.end());
        util_quicksort(&d, less, swap_fn, 0, n - 1);
        ASSERT_EQ(d.v, expected) << "n=" << n;
    }
}

TEST(QsortByWord8, OrdersRecordsByTheirThirdWord) {
    struct Rec {
        uint32_t a, b, key, c, d, e;
    };
    std::vector<Rec> recs = {{0, 0, 0xFFFFFFFFu, 0, 0, 0},
                             {1, 0, 5, 0, 0, 0},
                             {2, 0, 0, 0, 0, 0},
                             {3, 0, 5, 0, 0, 0},
                             {4, 0, 0x80000000u, 0, 0, 0}};
    static_assert(sizeof(Rec) == 24, "24-byte histogram entries");
    // Two 4-byte words precede key, which puts it at byte 8. Keys compare as unsigned: read as
    // signed, 0x80000000 and 0xFFFFFFFF would sort before 0. qsort promises no order among equal
    // elements, so the check below looks at the keys and not at which record with key 5 comes
    // first.
    qsort(recs.data(), recs.size(), sizeof(Rec), qsort_by_word8);
    std::vector<uint32_t> keys;
    for (auto &r : recs) keys.push_back(r.key);
    EXPECT_EQ(keys, (std::vector<uint32_t>{0, 5, 5, 0x80000000u, 0xFFFFFFFFu}));
    Rec x{0, 0, 3, 0, 0, 0}, y{0, 0, 3, 0, 0, 0};
    EXPECT_EQ(qsort_by_word8(&x, &y), 0);
}

}  // namespace
