// Opening a tree and walking it for its leaf density: the form that must
// not block answers false while the tree's lock is held, and a page of the
// tree that is no index page where one is expected (the root, a page on the
// way down, a page along the leaf chain) is written to the invalid-page
// dump before the server stops with 200109, 200110 or 200111.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/table/blink.h"
#include "tests/engine/blink/blink_fixture.h"
#include "tests/engine/blink/int_key.h"
#include "utils/tasking/rwlock.h"

namespace {

using namespace blink_test;

// A tree of three levels at least (so a page lies between the root and the
// leaves), as the catalog finds it at start: root known, not yet opened.
BLink *grown_tree(BLink *t, IndexShape &shape) {
    a_blink_caller caller;
    for (uint32_t i = 0; i < 60000; i++) {
        an_index_key k;
        blink_int_key(k, &shape.ref, i * 7919u % 60000u, i);
        if (t->InsertEntry(caller, k, nullptr) != BLINK_ST_OK) return nullptr;
    }
    t->open_flag.store(0);
    return t;
}

class BLinkOpen : public BLinkFiles {
protected:
    // Sets the usage byte of a cached page (answers the old one).
    static uint8_t set_usage(uint32_t page, uint8_t usage) {
        CacheInfo *e = cache_get_page(page, kDb, 0, 0, 0);
        const uint8_t old = e->image[PAGE_OFF_USAGE];
        e->image[PAGE_OFF_USAGE] = usage;
        cache_release_page(e);
        return old;
    }
    std::string dump_path() const { return dir_ + "/assert.dmp"; }
    bool dumped() const {
        struct stat st;
        return stat(dump_path().c_str(), &st) == 0 && st.st_size > 0;
    }
};

TEST_F(BLinkOpen, TheFormThatMustNotBlockAnswersFalseWhileTheTreeIsLocked) {
    IndexShape shape({5}, {true}, INDEX_DEF_NULLS, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    a_blink_caller caller;
    an_index_key k;
    blink_int_key(k, &shape.ref, 1, 1);
    ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    t->open_flag.store(0);
    // A reader of the tree holds its lock shared: opening would wait for it.
    tsk_rwlock_shared(&t->rw);
    EXPECT_FALSE(t->TryOpen());
    EXPECT_EQ(t->open_flag.load(), 0u);
    tsk_rwlock_release(&t->rw);
    EXPECT_TRUE(t->TryOpen());
    EXPECT_EQ(t->open_flag.load(), 1u);
    EXPECT_TRUE(t->TryOpen()) << "an open tree answers at once";
}

TEST_F(BLinkOpen, APageOfTheTreeThatIsNoIndexPageIsDumpedAndStopsTheServer) {
    IndexShape shape({5}, {true}, INDEX_DEF_NULLS, INDEX_KIND_OTHER);
    BLink *t = grown_tree(tree(shape), shape);
    ASSERT_NE(t, nullptr);
    // The pages: the root, the first page below it, the second leaf.
    const uint32_t root = t->root;
    CacheInfo *e = cache_get_page(root, kDb, 1, 0, 0);
    ASSERT_GT(blink_level(e->image), 1) << "three levels at least";
    const uint32_t below = blink_entry_child(blink_entries(e->image));
    cache_release_page(e);
    e = cache_get_page(leftmost_leaf(t), kDb, 1, 0, 0);
    const uint32_t second_leaf = blink_right(e->image);
    cache_release_page(e);
    ASSERT_NE(second_leaf, 0u);

    const uint8_t usage = set_usage(root, 0x77);
    EXPECT_FALSE(dumped());
    EXPECT_DEATH(t->Open(), "200109");
    EXPECT_TRUE(dumped()) << "the root went to the invalid-page dump";
    set_usage(root, usage);
    ASSERT_EQ(t->Open(), BLINK_ST_OK);

    struct Case {
        uint32_t page;
        uint8_t usage;
        const char *error;
    } cases[] = {
        {root, 0x77, "200109"},
        {below, 0x77, "200110"},
        {second_leaf, 0x77, "200111"},
    };
    for (const Case &c : cases) {
        unlink(dump_path().c_str());
        const uint8_t was = set_usage(c.page, c.usage);
        double density;
        uint32_t leaves;
        EXPECT_DEATH(t->LeafDensity(&density, &leaves), c.error) << "page 0x" << std::hex << c.page;
        EXPECT_TRUE(dumped()) << "page 0x" << std::hex << c.page << " went to the invalid-page dump";
        set_usage(c.page, was);
    }
    double density;
    uint32_t leaves;
    EXPECT_GT(t->LeafDensity(&density, &leaves), 1u);
}

}  // namespace
