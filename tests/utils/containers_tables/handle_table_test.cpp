// Paged handle tables: lowest-free handles, page chains after frees, the
// page budget, lookups of freed handles, large elements.
#include <gtest/gtest.h>

#include <set>

#include "utils/containers/handle_table.h"
#include "utils/containers/mem_alloc.h"

namespace {

void *alloc_fn(uint32_t n) { return mem_try_alloc(n); }
void free_fn(void *p) { mem_free(p); }

TEST(HandleTable, HandsOutLowestFreeHandles) {
    htab_table *t = htab_create(20, 0xFFFF, 4, 4096, alloc_fn, free_fn);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->highest, 0xFFFE);
    EXPECT_EQ(htab_alloc(t), 20);
    EXPECT_EQ(htab_alloc(t), 21);
    EXPECT_EQ(htab_alloc(t), 22);
    htab_free(t, 21);
    EXPECT_EQ(htab_find(t, 21), nullptr);
    EXPECT_NE(htab_find(t, 22), nullptr);
    EXPECT_EQ(htab_alloc(t), 21);
    EXPECT_EQ(htab_alloc(t), 23);
    htab_free(t, 21);
    htab_free(t, 21);  // a second free changes nothing
    EXPECT_EQ(htab_alloc(t), 21);
    EXPECT_EQ(htab_alloc(t), 24);
    htab_destroy(t);
}

TEST(HandleTable, ElementHoldingTheFreeMarkIsStillInUse) {
    htab_table *t = htab_create(0, 100, 4, 32, alloc_fn, free_fn);
    uint16_t h = htab_alloc(t);
    *static_cast<uint32_t *>(htab_entry(t, h)) = 0xFFFF0003u;  // looks like a free entry
    EXPECT_NE(htab_find(t, h), nullptr);
    htab_destroy(t);
}

TEST(HandleTable, FreedEntryInFullLowPageIsUsedNext) {
    // 7 entries a page: fill three pages, free one entry in each of pages 2
    // and 0; the lowest page is used first, then page 2.
    htab_table *t = htab_create(0, 100, 4, 32, alloc_fn, free_fn);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->per_page, 7);
    EXPECT_EQ(t->page_slots, 3);
    for (int i = 0; i < 21; i++) ASSERT_EQ(htab_alloc(t), i);
    EXPECT_EQ(htab_alloc(t), kHtabNone);  // the budget of 3 pages is spent
    htab_free(t, 16);
    htab_free(t, 3);
    htab_free(t, 5);
    EXPECT_EQ(htab_alloc(t), 3);
    EXPECT_EQ(htab_alloc(t), 5);
    EXPECT_EQ(htab_alloc(t), 16);
    EXPECT_EQ(htab_alloc(t), kHtabNone);
    htab_destroy(t);
}

TEST(HandleTable, BudgetAndRangeLimits) {
    EXPECT_EQ(htab_create(0, 100, 4, 23, alloc_fn, free_fn), nullptr);
    htab_table *t = htab_create(0, 0xFFFF, 4, 32, alloc_fn, free_fn);
    ASSERT_NE(t, nullptr);
    std::set<uint16_t> got;
    for (;;) {
        uint16_t h = htab_alloc(t);
        if (h == kHtabNone) break;
        got.insert(h);
    }
    EXPECT_EQ(got.size(), 21u);
    EXPECT_EQ(htab_entry(t, 30), nullptr);
    EXPECT_EQ(htab_find(t, 5000), nullptr);
    htab_free(t, 5000);  // ignored
    htab_destroy(t);

    t = htab_create(10, 12, 4, 64, alloc_fn, free_fn);  // handles 10..22
    int n = 0;
    while (htab_alloc(t) != kHtabNone) n++;
    EXPECT_EQ(n, 13);
    htab_destroy(t);
}

TEST(HandleTable, LargeElementsAreAllocatedAndFreed) {
    htab_table *t = htab_create(1, 50, 24, 48, alloc_fn, free_fn);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 30; i++) {
        uint16_t h = htab_alloc(t);
        ASSERT_EQ(h, i + 1);
        char *e = static_cast<char *>(htab_entry(t, h));
        ASSERT_NE(e, nullptr);
        snprintf(e, 24, "element %d", i + 1);
    }
    htab_free(t, 12);
    EXPECT_EQ(htab_find(t, 12), nullptr);
    EXPECT_STREQ(static_cast<char *>(htab_find(t, 13)), "element 13");
    EXPECT_EQ(htab_alloc(t), 12);
    htab_destroy(t);  // frees the 30 elements (checked under the leak checker)
}

}  // namespace
