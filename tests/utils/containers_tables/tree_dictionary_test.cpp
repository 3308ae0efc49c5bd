// The tree dictionary: shape after ordered inserts, the three key kinds,
// duplicate and missing keys, a failed node allocation that leaves the tree
// as it was, and a random insert/remove run checked against std::map.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "utils/containers/tree_dictionary.h"

namespace {

// A miss and a stored 0 look alike in find's answer, so last_error tells them apart: 0 is success
// or an empty tree, 1 a failed allocation, 2 a duplicate key and 3 a key missing from a tree that
// holds others.
TEST(TreeDictionary, OrderedInsertsKeepDepthAtMostThree) {
    Private d(kDictKeyNumber);
    EXPECT_EQ(d.find(1), 0u);
    EXPECT_EQ(d.last_error(), 0u);  // an empty tree answers 0 with no error
    for (uintptr_t k = 1; k <= 7; k++) {
        d.insert(k, k * 10);
        EXPECT_EQ(d.last_error(), 0u);
        // depth_checked also tests the shape: 0 means an empty tree and a negative result a broken
        // one. Seven ascending keys would reach depth 7 in a plain unbalanced binary tree.
        int depth = d.depth_checked();
        EXPECT_GE(depth, 1);
        EXPECT_LE(depth, 3) << "after key " << k;
    }
    for (uintptr_t k = 1; k <= 7; k++) {
        EXPECT_EQ(d.find(k), k * 10);
        EXPECT_EQ(d.last_error(), 0u);
    }
    EXPECT_EQ(d.find(8), 0u);
    EXPECT_EQ(d.last_error(), 3u);
}

// A text key is the address of the text cast to an integer, but the comparison reads the
// characters, so another literal with equal text finds the entry.
TEST(TreeDictionary, KeyKindsCompareTextsWithOrWithoutCase) {
    Private nocase(kDictKeyTextNoCase), exact(kDictKeyText);
    const char *a = "Abc";
    const char *b = "aBC";
    nocase.insert(uintptr_t(a), 1);
    nocase.insert(uintptr_t(b), 2);
    EXPECT_EQ(nocase.last_error(), 2u);
    EXPECT_EQ(nocase.find(uintptr_t("ABC")), 1u);
    exact.insert(uintptr_t(a), 1);
    exact.insert(uintptr_t(b), 2);
    EXPECT_EQ(exact.last_error(), 0u);
    EXPECT_EQ(exact.find(uintptr_t("aBC")), 2u);
    EXPECT_EQ(exact.find(uintptr_t("ABC")), 0u);
    EXPECT_EQ(exact.last_error(), 3u);
}

TEST(TreeDictionary, DuplicateKeepsValueReplaceChangesIt) {
    Private d(kDictKeyNumber);
    d.insert(5, 50);
    d.insert(5, 51);
    EXPECT_EQ(d.last_error(), 2u);
    EXPECT_EQ(d.find(5), 50u);
    d.insert_or_replace(5, 52);
    EXPECT_EQ(d.last_error(), 0u);
    EXPECT_EQ(d.find(5), 52u);
    d.insert(5, 53);  // replacing is not left switched on
    EXPECT_EQ(d.last_error(), 2u);
    EXPECT_EQ(d.find(5), 52u);
}

TEST(TreeDictionary, RemovingEveryKeyEmptiesTheTree) {
    Private d(kDictKeyNumber);
    EXPECT_EQ(d.remove(1), 0);
    EXPECT_EQ(d.last_error(), 0u);
    for (uintptr_t k = 1; k <= 40; k++) d.insert(k, k);
    EXPECT_EQ(d.remove(41), 0);
    EXPECT_EQ(d.last_error(), 3u);
    int depth = d.depth_checked();
    for (uintptr_t k = 40; k >= 1; k--) {
        EXPECT_EQ(d.remove(k), 1);
        int now = d.depth_checked();
        ASSERT_GE(now, 0) << "broken shape after removing " << k;
        // Removal may lower the depth but must not raise it, so each depth becomes the limit for
        // the next round.
        EXPECT_LE(now, depth);
        depth = now;
    }
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(d.find(3), 0u);
    EXPECT_EQ(d.last_error(), 0u);
}

TEST(TreeDictionary, FailedAllocationLeavesTheTreeAsItWas) {
    Private d(kDictKeyNumber);
    for (uintptr_t k = 1; k <= 8; k++) d.insert(k * 2, k);
    // Keys 2..16: inserting 17 splits the full rightmost nodes up to the root.
    for (int allowed = 0; allowed < 3; allowed++) {
        // The limit grows by one per round so that the failure strikes at a later allocation each
        // time. The loop breaks once the insert gets all the nodes it needs.
        d.fail_allocations_after = allowed;
        d.insert(17, 99);
        if (d.last_error() == 0) break;
        EXPECT_EQ(d.last_error(), 1u);
        EXPECT_EQ(d.find(17), 0u);
        EXPECT_GE(d.depth_checked(), 1);
        for (uintptr_t k = 1; k <= 8; k++) EXPECT_EQ(d.find(k * 2), k);
    }
    // -1 switches the failures off. If the loop ended with key 17 already stored, the next insert
    // is refused as a duplicate and the value is still 99.
    d.fail_allocations_after = -1;
    d.insert(17, 99);
    EXPECT_EQ(d.find(17), 99u);
}

TEST(TreeDictionary, RandomRunAgreesWithStdMap) {
    // A fixed seed makes a failing run repeat exactly.
    std::mt19937 rng(20261215);
    Private d(kDictKeyNumber);
    std::map<uintptr_t, uintptr_t> oracle;
    for (int step = 0; step < 20000; step++) {
        // With 600 possible keys over 20000 steps, duplicates, misses and real changes all come up
        // often.
        uintptr_t k = rng() % 600;
        switch (rng() % 3) {
        case 0: {
            // Setting the low bit keeps a stored value from being 0, which find returns for a
            // missing key.
            uintptr_t v = rng() | 1;
            d.insert(k, v);
            bool fresh = oracle.emplace(k, v).second;
            ASSERT_EQ(d.last_error(), fresh ? 0u : 2u);
            break;
        }
        case 1: {
            int r = d.remove(k);
            ASSERT_EQ(r, oracle.erase(k) ? 1 : 0);
            break;
        }
        default: {
            auto it = oracle.find(k);
            ASSERT_EQ(d.find(k), it == oracle.end() ? 0u : it->second);
        }
        }
        if (step % 500 == 0) {
            ASSERT_GE(d.depth_checked(), 0);
        }
    }
    for (auto &[k, v] : oracle) ASSERT_EQ(d.find(k), v);
    ASSERT_GE(d.depth_checked(), 0);
}

}  // namespace
