// Bit counting checked against a plain per-bit count over random arrays of
// every length around the eight-word blocks; and the circular list.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "utils/unix/bits.h"
#include "utils/unix/dlist.h"

namespace {

uint32_t slow_count(const std::vector<uint32_t> &w) {
    uint32_t n = 0;
    for (uint32_t x : w)
        for (int b = 0; b < 32; ++b) n += (x >> b) & 1;
    return n;
}

TEST(Bits, CountMatchesAPlainCount) {
    std::mt19937 g(3);
    // Lengths 0 to 69 take in zero to eight full blocks, with every remainder from 0 to 7.
    for (uint32_t len = 0; len < 70; ++len) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint32_t> w(len);
            // Every third round sets all bits, the largest sum the counter must hold; the others
            // set about a quarter of them.
            for (auto &x : w) x = round % 3 == 0 ? 0xFFFFFFFFu : g() & g();
            ASSERT_EQ(bits_count_array(w.data(), len), slow_count(w)) << "len " << len;
        }
    }
    EXPECT_EQ(bits_count32(0), 0u);
    EXPECT_EQ(bits_count32(0xFFFFFFFFu), 32u);
    EXPECT_EQ(bits_count32(0x80000001u), 2u);
}

TEST(Bits, FirstSet) {
    const uint32_t a[] = {0, 0x00010000u};
    // Bits are numbered on through the array from the lowest bit of word 0: 32 for the empty word
    // plus 16 gives 48. With no bit set the result is the total, 2 * 32 = 64.
    EXPECT_EQ(bits_first_set(a, 2), 48u);
    const uint32_t z[] = {0, 0};
    EXPECT_EQ(bits_first_set(z, 2), 64u);
    const uint32_t b[] = {0x80000000u};
    EXPECT_EQ(bits_first_set(b, 1), 31u);
    EXPECT_EQ(bits_first_set(nullptr, 0), 0u);
}

TEST(Dlist, InsertRemovePop) {
    dlist_link head, a, b, c;
    dlist_init(&head);
    EXPECT_EQ(dlist_pop_next(&head), nullptr);
    // The return value is the new link's predecessor, which is the head itself in an empty list.
    EXPECT_EQ(dlist_insert_before(&head, &a), &head);
    EXPECT_EQ(dlist_insert_before(&head, &b), &a);
    EXPECT_EQ(dlist_insert_before(&b, &c), &a);  // a c b
    EXPECT_EQ(head.next, &a);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.next, &b);
    // Removal returns the link that followed the removed one.
    EXPECT_EQ(dlist_remove(&c), &b);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(dlist_pop_next(&head), &a);
    EXPECT_EQ(dlist_pop_next(&head), &b);
    EXPECT_EQ(dlist_pop_next(&head), nullptr);
    // An emptied list has its head linked to itself in both directions.
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
}

}  // namespace
