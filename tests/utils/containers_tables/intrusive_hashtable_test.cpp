// Intrusive hash table and rings: the bucket index rule, refusals, rings in
// insertion order, removal of heads, walks, and the free-standing rings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/containers/intrusive_hashtable.h"

namespace {

// hash answers 1 and writes the index for a usable key, and answers 0 for a zero length or a null
// text. Its running value starts as the key length, so "a" gives 0x10 ^ 0x61 = 0x71 = 113, and 113
// mod 101 = 12.
TEST(IntrusiveHashtable, BucketIndexOfOneByteKey) {
    IntrusiveHashtable t(101);
    ASSERT_EQ(t.create_buckets(), 1);
    uint32_t index = 999;
    EXPECT_EQ(t.hash("a", 1, &index), 1);
    EXPECT_EQ(index, 12u);  // ((1 << 4) ^ 0x61) mod 101
    EXPECT_EQ(t.hash("a", 0, &index), 0);
    EXPECT_EQ(t.hash(nullptr, 3, &index), 0);
    // The sign-copying shift: a long key drives h negative.
    std::string key(40, '\xff');
    int32_t h = int32_t(key.size());
    // Because h is signed, the right shift folds its top four bits in as -8 to 7 instead of 0 to
    // 15. The left shift goes through uint32_t to avoid signed overflow, and unsigned char makes
    // 0xff count as 255.
    for (unsigned char c : key) h = (h >> 28) ^ int32_t(uint32_t(h) << 4) ^ int32_t(c);
    EXPECT_EQ(t.hash(key.data(), int32_t(key.size()), &index), 1);
    // Casting before the modulo keeps a negative h from giving a negative remainder.
    EXPECT_EQ(index, uint32_t(h) % 101u);
    // A requested bucket count of 0 becomes 101, so the modulo has a usable divisor.
    IntrusiveHashtable zero(0);
    zero.create_buckets();
    EXPECT_EQ(zero.bucket_count, 101u);
}

TEST(IntrusiveHashtable, InsertRefusalsAndFind) {
    IntrusiveHashtable t(101);
    t.create_buckets();
    HashElt a("alpha"), empty("");
    EXPECT_EQ(t.insert(&a), 1);
    EXPECT_EQ(t.insert(&a), 0);  // already linked
    EXPECT_EQ(t.insert(&empty), 0);
    EXPECT_EQ(t.insert(nullptr), 0);
    EXPECT_EQ(t.element_count, 1u);
    EXPECT_EQ(t.find_text("alpha"), &a);
    EXPECT_EQ(t.find("alpha", 4), nullptr);  // right bytes, other length
    EXPECT_EQ(t.find("alphab", 6), nullptr);
    EXPECT_EQ(t.find_text(nullptr), nullptr);
    EXPECT_EQ(t.remove(&a), 1);
    EXPECT_EQ(t.remove(&a), 1);  // not linked: nothing changes
    EXPECT_EQ(t.element_count, 0u);
    EXPECT_EQ(t.remove(&empty), 0);
}

TEST(IntrusiveHashtable, SameBucketRingsInInsertionOrder) {
    IntrusiveHashtable t(1);  // one bucket: every element shares it
    t.create_buckets();
    HashElt a("a"), b("b"), c("c");
    t.insert(&a);
    t.insert(&b);
    t.insert(&c);
    EXPECT_EQ(t.first(), &a);
    EXPECT_EQ(t.next_after(&a), &b);
    EXPECT_EQ(t.next_after(&b), &c);
    // The walk ends with null after the last element instead of going round to the head again.
    EXPECT_EQ(t.next_after(&c), nullptr);
    t.remove(&a);  // the head goes: its successor is the head
    EXPECT_EQ(t.buckets[0], &b);
    EXPECT_EQ(a.prev, nullptr);
    t.remove(&c);
    t.remove(&b);
    EXPECT_EQ(t.buckets[0], nullptr);
    EXPECT_EQ(t.first(), nullptr);
}

TEST(IntrusiveHashtable, WalkVisitsEveryElementOnceAndAllowsRemoval) {
    IntrusiveHashtable t(7);
    t.create_buckets();
    std::vector<std::string> keys;
    // All keys are in place before an element takes pointers into them; a later push_back could
    // move the strings and leave those pointers dangling.
    for (int i = 0; i < 50; i++) keys.push_back("key" + std::to_string(i));
    std::vector<HashEltContainer *> elts;
    for (auto &k : keys) {
        elts.push_back(new HashEltContainer(k.data(), int32_t(k.size()), &k));
        ASSERT_EQ(t.insert(elts.back()), 1);
    }
    EXPECT_EQ(elts[0]->is_container(), 1);
    EXPECT_EQ(elts[0]->payload(), &keys[0]);
    std::set<HashElt *> seen;
    for (HashElt *e = t.first(); e != nullptr;) {
        // The successor is read first, since remove clears the links of e.
        HashElt *next = t.next_after(e);
        EXPECT_TRUE(seen.insert(e).second);
        t.remove(e);
        e = next;
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(t.element_count, 0u);
    for (auto *e : elts) delete e;
}

TEST(Rings, AppendRemovePopLast) {
    ColElt *head = nullptr;
    ColElt a, b, c;
    ring_append(&head, &a);
    EXPECT_EQ(head, &a);
    EXPECT_EQ(a.next, &a);
    ring_append(&head, &b);
    ring_append(&head, &c);
    EXPECT_EQ(ring_pop_last(&head), &c);
    ring_remove(&head, &a);
    EXPECT_EQ(head, &b);
    EXPECT_EQ(a.next, nullptr);
    EXPECT_EQ(ring_pop_last(&head), &b);  // a ring of one becomes empty
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(ring_pop_last(&head), nullptr);
    EXPECT_EQ(ring_pop_last(nullptr), nullptr);
    // A null head pointer, and an element whose links are already cleared, must pass through
    // without a crash; no result is checked here.
    ring_append(nullptr, &a);
    ring_remove(&head, &a);
}

}  // namespace
