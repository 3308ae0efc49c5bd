// The undo log's three page bitmaps of one file: pages of the first are
// released one by one, the second's given up by the file's own rule, the
// third's at the next checkpoint (deferred), and freeing the record releases its bitmaps.
#include <gtest/gtest.h>

#include "engine/server/database.h"
#include "engine/store/page_bitmap.h"
#include "engine/txn/file_bitmaps.h"
#include "tests/engine/database/running_database.h"

namespace {

class FileBitmapsTest : public RunningDatabase {};

TEST_F(FileBitmapsTest, ReleasedFreedNowAndFreedAtTheCheckpoint) {
    IDatabaseFile *f = fileset_find(db, 0);
    a_page_number pages[6];
    ASSERT_EQ(f->AllocatePages(PAGE_USAGE_TABLE, nullptr, 6, pages, 0x42), 6u);
    for (a_page_number p : pages) ASSERT_FALSE(f->IsPageFree(p));
    FileBitmaps b;
    file_bitmaps_init(&b, db, 0);
    for (a_page_bit_map *m : b.maps) ASSERT_NE(m, nullptr);
    for (int i = 0; i < 6; ++i) b.maps[i / 2]->Set(pages[i]);
    file_bitmaps_apply(&b);
    // Released pages are free (at once or once the checkpoint needs their
    // images no more, which IsPageFree counts as free too).
    EXPECT_TRUE(f->IsPageFree(pages[0]));
    EXPECT_TRUE(f->IsPageFree(pages[1]));
    EXPECT_FALSE(f->IsPageFree(pages[2])) << "only the first bitmap is applied";
    EXPECT_FALSE(f->IsPageFree(pages[4]));
    const uint32_t deferred = f->DeferredFreeCount();
    file_bitmaps_hand_over(&b);
    EXPECT_TRUE(f->IsPageFree(pages[2]));
    EXPECT_TRUE(f->IsPageFree(pages[3]));
    // The second set is given up by the file's own rule: these pages are
    // new since the checkpoint and unsaved, so they wait for it too, as
    // the third set does.
    EXPECT_EQ(f->DeferredFreeCount(), deferred + 4) << "the second and third wait for the checkpoint";
    f->FreeDeferredPages();
    EXPECT_EQ(f->DeferredFreeCount(), 0u);
    EXPECT_TRUE(f->IsPageFree(pages[4]));
    EXPECT_TRUE(f->IsPageFree(pages[5]));
    file_bitmaps_free(&b);
    for (a_page_bit_map *m : b.maps) EXPECT_EQ(m, nullptr);
    file_bitmaps_free(&b);  // twice is harmless
}

}  // namespace
