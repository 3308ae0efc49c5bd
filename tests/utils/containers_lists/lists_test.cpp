// Intrusive links and lists, the hashed dictionary and its iterator, with a
// fixture whose allocators fail on demand to show a failed insert changes
// nothing.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "utils/containers/c_utils_dict.h"
#include "utils/containers/c_utils_list.h"

namespace {

// Checks intrusive lists, whose elements carry their own links, and a hashed dictionary that
// stores the caller's key and value pointers. A list does not own its elements, so they leave it
// when unlinked or destroyed. For the dictionary the key supplies the bucket index, while TestDict
// supplies the comparison and passes allocations through hooks that can be told to fail. Keys have
// to outlive their entries, since lookups compare against the stored pointers. The last test
// replays random operations on a std::map and expects both to agree.
struct Item : c_utils_link {
    explicit Item(int v) : value(v) {}
    int value;
};

// An empty list gives an empty vector, because first() is null; after() is null past the last
// element.
std::vector<int> values_of(const c_utils_typed_list<Item> &list) {
    std::vector<int> out;
    for (Item *i = list.first(); i != nullptr; i = list.after(i)) out.push_back(i->value);
    return out;
}

TEST(Links, DetachedLinksPointToThemselves) {
    Item a(1);
    EXPECT_TRUE(a.detached());
    a.unlink();  // destroying or unlinking a detached link changes nothing
    EXPECT_EQ(a.next, &a);
    EXPECT_EQ(a.prev, &a);
}

TEST(Links, DeletingAnElementRemovesItFromItsList) {
    c_utils_typed_list<Item> list;
    auto *a = new Item(1);
    auto *b = new Item(2);
    auto *c = new Item(3);
    list.append(b);
    list.append(c);
    list.prepend(a);
    EXPECT_EQ(values_of(list), (std::vector<int>{1, 2, 3}));
    // The link's destructor joins the neighbours 1 and 3, so no call on the list is needed before
    // the delete.
    delete b;
    EXPECT_EQ(values_of(list), (std::vector<int>{1, 3}));
    EXPECT_EQ(list.last()->value, 3);
    delete a;
    delete c;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.first(), nullptr);
}

TEST(Links, ListDestructorLeavesElementsLinkedToEachOther) {
    // Declared outside the inner block so that they outlive the list.
    Item a(1), b(2);
    {
        c_utils_typed_list<Item> list;
        list.append(&a);
        list.append(&b);
    }
    // The destroyed list takes its head out of the ring and the two elements close it between
    // them, so neither points at dead memory.
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &a);
    b.unlink();
    EXPECT_TRUE(a.detached());
}

TEST(Links, TypedIteratorWalksInOrder) {
    c_utils_typed_list<Item> list;
    // Declared after the list, hence destroyed before it, each unlinking itself while the head
    // still exists.
    Item a(1), b(2), c(3);
    list.append(&a);
    list.append(&b);
    list.append(&c);
    c_utils_typed_iter<Item> it(&list);
    std::vector<int> seen;
    for (Item *i = it.first(); i != nullptr; i = it.next()) seen.push_back(i->value);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(it.next(), nullptr);
}

struct IntKey : c_utils_key {
    IntKey(int v, uint16_t buckets) : v(v), buckets(buckets) {}
    // The hash is the bucket index itself: 17 with 16 buckets gives 1. The cast keeps a negative
    // value from giving a negative remainder, and buckets must not be 0.
    uint16_t hash() const override { return uint16_t(unsigned(v) % buckets); }
    int v;
    uint16_t buckets;
};

// A dictionary whose entry and bucket allocations can be made to fail.
struct TestDict : c_utils_dict_base {
    explicit TestDict(uint16_t n) : c_utils_dict_base(n) {}
    // The downcasts hold only while the dictionary is given nothing but IntKey keys.
    int keys_equal(const c_utils_key *a, const c_utils_key *b) const override {
        return static_cast<const IntKey *>(a)->v == static_cast<const IntKey *>(b)->v;
    }
    c_utils_key_value *new_entry() override {
        if (fail_entries) return nullptr;
        // Refused requests return before this, so the count can be matched against
        // entries_deleted.
        ++entries_made;
        return c_utils_dict_base::new_entry();
    }
    c_utils_key_value_list *new_bucket() override { return fail_buckets ? nullptr : c_utils_dict_base::new_bucket(); }
    void delete_entry(c_utils_key_value *e) override {
        ++entries_deleted;
        c_utils_dict_base::delete_entry(e);
    }
    // Clearing has to happen here: once this destructor has finished, virtual calls from the base
    // no longer reach the overrides, and the deletions would not be counted.
    ~TestDict() override { clear(); }
    bool fail_entries = false;
    bool fail_buckets = false;
    int entries_made = 0;
    int entries_deleted = 0;
};

TEST(Dict, PutFindReplaceRemove) {
    TestDict d(16);
    // 1 and 17 both fall into bucket 1. probe equals k17 in value but is another object, so
    // finding it proves comparison by value.
    IntKey k1(1, 16), k17(17, 16), k2(2, 16), probe(17, 16);
    int v1 = 10, v17 = 170, v2 = 20, v17b = 171;
    EXPECT_TRUE(d.put(&k1, &v1));
    EXPECT_TRUE(d.put(&k17, &v17));  // same bucket as 1
    EXPECT_TRUE(d.put(&k2, &v2));
    EXPECT_EQ(d.count(), 3);
    EXPECT_EQ(d.find(&probe), &v17);
    c_utils_key *stored = nullptr;
    EXPECT_EQ(d.find_with_key(&probe, &stored), &v17);
    // The key handed back is the one given to put, not the one used for the search.
    EXPECT_EQ(stored, &k17);
    EXPECT_TRUE(d.put(&k17, &v17b));  // replaces, count unchanged
    EXPECT_EQ(d.count(), 3);
    EXPECT_EQ(d.find(&k17), &v17b);
    EXPECT_EQ(d.remove(&k1), &v1);
    EXPECT_EQ(d.count(), 2);
    EXPECT_EQ(d.find(&k1), nullptr);
    // 33 % 16 is 1, so the removal searches a bucket that has an entry and must leave it alone.
    IntKey absent(33, 16);
    EXPECT_EQ(d.remove(&absent), nullptr);
    EXPECT_EQ(d.count(), 2);
    EXPECT_EQ(d.remove(&k17), &v17b);
    EXPECT_EQ(d.buckets[1], nullptr);  // last entry of the bucket took the bucket along
}

TEST(Dict, FailedInsertLeavesCountAndTableUnchanged) {
    TestDict d(8);
    // With 8 buckets 1 and 9 share bucket 1, while 3 needs a bucket of its own; this separates the
    // two kinds of failure.
    IntKey k1(1, 8), k9(9, 8), k3(3, 8);
    int v = 0;
    ASSERT_TRUE(d.put(&k1, &v));
    d.fail_entries = true;
    EXPECT_FALSE(d.put(&k9, &v));
    EXPECT_EQ(d.count(), 1);
    EXPECT_EQ(d.find(&k9), nullptr);
    d.fail_entries = false;
    d.fail_buckets = true;
    int deleted_before = d.entries_deleted;
    EXPECT_FALSE(d.put(&k3, &v));  // entry made, bucket refused: entry given back
    EXPECT_EQ(d.count(), 1);
    EXPECT_EQ(d.buckets[3], nullptr);
    EXPECT_EQ(d.entries_deleted, deleted_before + 1);
    EXPECT_TRUE(d.put(&k9, &v));  // existing bucket: no bucket needed
    EXPECT_EQ(d.count(), 2);
}

TEST(Dict, KeysHashingBeyondTheArrayAreRefused) {
    TestDict d(4);
    IntKey wide(9, 16);  // hashes to 9 with only 4 buckets
    int v = 0;
    // Each operation has to compare the hash with the table size first, or it would index slot 9
    // of an array of 4.
    EXPECT_FALSE(d.put(&wide, &v));
    EXPECT_EQ(d.find(&wide), nullptr);
    EXPECT_EQ(d.remove(&wide), nullptr);
    EXPECT_EQ(d.bucket_of(&wide), nullptr);
    EXPECT_EQ(d.count(), 0);
}

TEST(Dict, OneBucketActsAsAList) {
    TestDict d(1);
    std::vector<IntKey> keys;
    // The vector may move its keys while growing, so their addresses are taken only after it is
    // full.
    for (int i = 0; i < 5; ++i) keys.emplace_back(i, 1);
    // Left uninitialised on purpose: only the addresses are stored and compared.
    int v[5];
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.put(&keys[i], &v[i]));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d.find(&keys[i]), &v[i]);
}

TEST(Dict, IteratorOrderAndClear) {
    TestDict d(4);
    IntKey k5(5, 4), k1(1, 4), k2(2, 4), k0(0, 4);
    int v5 = 5, v1 = 1, v2 = 2, v0 = 0;
    {
        // On an empty dictionary first() fails and both accessors return null.
        c_utils_dict_iter_base it(&d);
        EXPECT_FALSE(it.first());
        EXPECT_EQ(it.value(), nullptr);
        EXPECT_EQ(it.key(), nullptr);
    }
    d.put(&k1, &v1);
    d.put(&k5, &v5);  // bucket 1, later: visited first
    d.put(&k2, &v2);
    d.put(&k0, &v0);
    std::vector<int> seen;
    c_utils_dict_iter_base it(&d);
    for (bool ok = it.first(); ok; ok = it.next()) seen.push_back(*static_cast<int *>(it.value()));
    // Buckets are visited in rising order and newer entries first within one: bucket 0 holds 0,
    // bucket 1 holds 5 then 1, bucket 2 holds 2.
    EXPECT_EQ(seen, (std::vector<int>{0, 5, 1, 2}));
    EXPECT_FALSE(it.next());
    d.clear();
    EXPECT_EQ(d.count(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.buckets[i], nullptr);
    // Four entries were made and four given back, so clear() dropped none without deleting it.
    EXPECT_EQ(d.entries_made, d.entries_deleted);
}

TEST(Dict, ManyKeysStress) {
    // 5000 keys over 101 buckets give chains of 49 or 50 entries, so removal is tried at many
    // positions in a chain.
    const uint16_t n = 101;
    TestDict d(n);
    std::vector<IntKey> keys;
    keys.reserve(5000);
    for (int i = 0; i < 5000; ++i) keys.emplace_back(i, n);
    // Each key serves as its own value, so a lookup that returned another key's entry would show.
    for (auto &k : keys) ASSERT_TRUE(d.put(&k, &k));
    EXPECT_EQ(d.count(), 5000);
    for (int i = 0; i < 5000; i += 2) ASSERT_EQ(d.remove(&keys[i]), &keys[i]);
    EXPECT_EQ(d.count(), 2500);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(d.find(&keys[i]), i % 2 ? &keys[i] : nullptr);
}

}  // namespace

namespace {

// Random puts, replacements and removals against a std::map model, with
// allocation failures sprinkled in: the dictionary must agree after every
// step, and its count must equal the model's size.
TEST(Dict, RandomOperationsAgainstAModel) {
    const uint16_t n = 13;
    TestDict d(n);
    std::vector<IntKey> keys;
    for (int i = 0; i < 200; ++i) keys.emplace_back(i, n);
    std::map<int, int *> model;
    std::vector<int> values(1000);
    // The fixed seed makes a failing step number repeatable.
    std::mt19937 g(11);
    for (int step = 0; step < 20000; ++step) {
        int k = int(g() % keys.size());
        int op = int(g() % 10);
        // Of ten outcomes, 0 to 4 put, 5 to 7 remove and 8 to 9 look up.
        if (op < 5) {
            int *v = &values[g() % values.size()];
            d.fail_entries = g() % 8 == 0;
            d.fail_buckets = g() % 8 == 0;
            bool exists = model.count(k) != 0;
            // Read before the put, which may create the bucket and so change the answer.
            bool needs_bucket = d.buckets[keys[size_t(k)].hash()] == nullptr;
            bool ok = d.put(&keys[size_t(k)], v);
            // Replacing a value allocates nothing and must succeed even with both failures on. A
            // new key needs an entry, and a bucket only if its slot is empty.
            bool expect_ok = exists || (!d.fail_entries && !(needs_bucket && d.fail_buckets));
            ASSERT_EQ(ok, expect_ok) << "step " << step;
            if (ok) model[k] = v;
            // Limits the injected failures to this one put.
            d.fail_entries = d.fail_buckets = false;
        } else if (op < 8) {
            void *got = d.remove(&keys[size_t(k)]);
            auto it = model.find(k);
            ASSERT_EQ(got, it == model.end() ? nullptr : it->second) << "step " << step;
            if (it != model.end()) model.erase(it);
        } else {
            auto it = model.find(k);
            ASSERT_EQ(d.find(&keys[size_t(k)]), it == model.end() ? nullptr : it->second);
        }
        ASSERT_EQ(d.count(), model.size()) << "step " << step;
    }
    size_t visited = 0;
    c_utils_dict_iter_base it(&d);
    for (bool ok = it.first(); ok; ok = it.next()) {
        int k = static_cast<IntKey *>(it.key())->v;
        // at() throws on a key the model lacks, so a leftover entry is caught here; a lost one
        // shows in the visited total.
        ASSERT_EQ(model.at(k), it.value());
        ++visited;
    }
    EXPECT_EQ(visited, model.size());
}

}  // namespace
