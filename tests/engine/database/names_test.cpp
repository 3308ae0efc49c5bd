// Interned names: one entry per text, texts equal under the name collation
// sharing one canonical entry, entries released at zero, keys cut at 128
// bytes; interning from many threads at once; name comparison.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/server/database.h"
#include "engine/server/name_intern.h"

namespace {

// The table tests drive one cycle: interning a text takes a reference, a successful find takes
// another, and each is given back by a release before the table is destroyed. Each of them creates
// its own table, so its counts start at zero and must return there. The last test needs no table
// and checks the name comparison directly.
InternedName *intern(NameTable *t, const std::string &s) { return nametab_intern(t, s.data(), s.size()); }

TEST(InternedNames, OneEntryPerTextAndOneCanonicalEntryPerCollationKey) {
    NameTable *t = nametab_create(nullptr);
    InternedName *a = intern(t, "Alpha");
    InternedName *a2 = intern(t, "Alpha");
    InternedName *upper = intern(t, "ALPHA");
    InternedName *b = intern(t, "beta");
    EXPECT_EQ(a, a2);
    EXPECT_EQ(a->references, 2);
    EXPECT_NE(a, upper);
    EXPECT_EQ(a->canonical, upper->canonical) << "names equal under the name collation are one name";
    EXPECT_NE(a->canonical, b->canonical);
    EXPECT_EQ(nametab_count(t), 3u);
    // Alpha, ALPHA and beta are three texts, but the first two share a canonical entry, which
    // leaves two.
    EXPECT_EQ(nametab_canonical_count(t), 2u);

    // Finding never makes an entry: an equal name under the collation answers.
    InternedName *found = nametab_find(t, "alpha", 5);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->canonical, a->canonical);
    EXPECT_EQ(nametab_find(t, "gamma", 5), nullptr);
    EXPECT_EQ(nametab_count(t), 3u);

    // Released at zero, the canonical entry with its last name.
    nametab_release(found);
    nametab_release(a);
    // Whichever spelling the find returned, its release gives back only the find's own reference;
    // a2 still holds Alpha, so all three entries stay.
    EXPECT_EQ(nametab_count(t), 3u);
    nametab_release(a2);
    EXPECT_EQ(nametab_count(t), 2u);
    // ALPHA still needs the canonical entry it shared with Alpha.
    EXPECT_EQ(nametab_canonical_count(t), 2u);
    nametab_release(upper);
    EXPECT_EQ(nametab_canonical_count(t), 1u);
    EXPECT_EQ(nametab_find(t, "ALPHA", 5), nullptr);
    nametab_release(b);
    EXPECT_EQ(nametab_count(t), 0u);
    EXPECT_EQ(nametab_canonical_count(t), 0u);
    nametab_destroy(t);
}

TEST(InternedNames, KeysAreCutAt128Bytes) {
    NameTable *t = nametab_create(nullptr);
    std::string base(128, 'n');
    InternedName *exact = intern(t, base);
    InternedName *longer = intern(t, base + "tail");
    InternedName *other = intern(t, base + std::string(80, 'x'));
    EXPECT_EQ(exact, longer);
    EXPECT_EQ(exact, other);
    EXPECT_EQ(exact->length, 128u);
    EXPECT_EQ(strlen(exact->text), 128u);
    InternedName *shorter = intern(t, base.substr(0, 127));
    EXPECT_NE(shorter, exact);
    // Three of these pointers are the same entry, interned three times, so it takes three releases
    // to free it; the 127-byte name takes the fourth.
    for (InternedName *n : {exact, longer, other, shorter}) nametab_release(n);
    EXPECT_EQ(nametab_count(t), 0u);
    nametab_destroy(t);
}

TEST(InternedNames, ThreadsInterningAndReleasingTheSameNamesLeaveNothing) {
    NameTable *t = nametab_create(nullptr);
    const char *texts[] = {"t1", "T1", "t2", "owner", "OWNER", "Owner"};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int i = 0; i < 3000; ++i) {
                // Each thread starts at a different text, thread 0 at t1 and thread 3 at owner, so
                // spellings of one name are made and dropped concurrently.
                const char *s = texts[(i + k) % 6];
                InternedName *n = nametab_intern(t, s, strlen(s));
                // Holding n keeps its name in the table, so this find must succeed whatever the
                // other threads release. It may return another spelling, hence the comparison of
                // canonical entries.
                InternedName *m = nametab_find(t, s, strlen(s));
                if (!m || m->canonical != n->canonical) ADD_FAILURE() << s;
                nametab_release(m);
                nametab_release(n);
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(nametab_count(t), 0u);
    EXPECT_EQ(nametab_canonical_count(t), 0u);
    nametab_destroy(t);
}

TEST(NameCompare, CaseIsIgnoredAndOnly128BytesCount) {
    std::string a(128, 'a'), b(128, 'A');
    EXPECT_EQ(db_compare_names("Table1", "TABLE1", nullptr), 0);
    EXPECT_LT(db_compare_names("abc", "abd", nullptr), 0);
    EXPECT_GT(db_compare_names("abcd", "abc", nullptr), 0);
    // The texts differ beyond case only in byte 129, x against y, which is past the cut.
    EXPECT_EQ(db_compare_names((a + "x").c_str(), (b + "y").c_str(), nullptr), 0);
}

}  // namespace
