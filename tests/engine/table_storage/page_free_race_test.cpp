// Sessions that empty pages beside sessions that insert into the same table.
// An insert chooses a page from its memory of pages with room (the arena's
// remembered list, the connection's last page) and trusts the choice while
// the arena freed no page since; a page freed between that choice and the
// insert's latch must not take the row, or the row lands on a page the table
// no longer owns (lost to scans, and its page freed a second time when that
// row goes). Every session keeps one row in each round and removes the rest,
// so pages empty and fill all the time; at the end the rows kept are exactly
// what a scan delivers, and the pages the arena counts are the pages its
// bit map holds. A second test frees the very page an insert has chosen, in
// the moment between its choice and its latch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/table/table_layout_pages.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace {

using namespace table_test;

TEST_F(TableStorage, PagesEmptiedBesideInsertsNeverTakeARow) {
    constexpr int kSessions = 4, kRounds = 150, kRowsPerRound = 12;
    std::mutex lock;
    std::map<int32_t, a_test_row> kept;
    std::vector<std::function<void(Session &)>> fns;
    for (int n = 0; n < kSessions; n++) {
        fns.push_back([&, n](Session &s) {
            for (int round = 0; round < kRounds; round++) {
                std::vector<a_row_id> rids;
                const int32_t base = (n + 1) * 100000 + round * 100;
                // About a fifth of a page per row: a round spans a few pages.
                for (int i = 0; i < kRowsPerRound; i++) rids.push_back(s.insert(note_row(base + i, 700)));
                s.commit();
                for (int i = 1; i < kRowsPerRound; i++) EXPECT_EQ(row_mark_and_delete(rids[size_t(i)], table, s.conn), 715);
                s.commit();
                std::lock_guard<std::mutex> hold(lock);
                kept[base] = note_row(base, 700);
            }
        });
    }
    sessions(fns);
    session([&](Session &s) {
        std::vector<a_test_row> rows = s.scan(1);
        std::sort(rows.begin(), rows.end(), [](const a_test_row &a, const a_test_row &b) { return a.id < b.id; });
        std::vector<a_test_row> want;
        for (const auto &k : kept) want.push_back(k.second);
        EXPECT_EQ(rows, want);
        uint32_t in_map = 0;
        for (uint32_t p = layout()->main.pages->FindNext(0); p != 0; p = layout()->main.pages->FindNext(p)) in_map++;
        EXPECT_EQ(layout()->main.page_count, in_map);
    });
}

// Waits (up to ten minutes: emulated runs are slow) for a flag.
bool wait_for(const std::atomic<bool> &flag) {
    for (int i = 0; i < 600000 && !flag.load(); i++) usleep(1000);
    return flag.load();
}

std::atomic<uint32_t> g_chosen_page{0};
std::atomic<bool> g_insert_at_page{false}, g_page_freed{false};
void hold_insert_until_freed(uint32_t page_id) {
    if (page_id != g_chosen_page.load()) return;
    g_insert_at_page = true;
    wait_for(g_page_freed);
}

TEST_F(TableStorage, APageFreedBetweenAnInsertsChoiceAndItsLatchIsPassedOver) {
    a_row_id first{0, 0, ROW_NO_SLOT}, second{0, 0, ROW_NO_SLOT};
    g_insert_at_page = false;
    g_page_freed = false;
    // The only row of its page, which the arena then remembers as having
    // room; the page's image on disk names the table after it is freed (a
    // freed page leaves the cache).
    session([&](Session &s) {
        first = s.insert(note_row(1, 100));
        s.commit();
        g_cache->FlushAndDiscard(db->database_number);
    });
    g_chosen_page = row_page_id(first);
    sessions({
        [&](Session &s) {
            ASSERT_TRUE(wait_for(g_insert_at_page));
            EXPECT_EQ(row_mark_and_delete(first, table, s.conn), 715);
            s.commit();
            EXPECT_FALSE(layout()->main.pages->Test(g_chosen_page.load())) << "the page left the table";
            g_page_freed = true;
        },
        [&](Session &s) {
            g_insert_candidate_seam = hold_insert_until_freed;
            second = s.insert(note_row(2, 100));
            g_insert_candidate_seam = nullptr;
            // Ends the other session's wait should the insert not choose
            // the page (the check below then fails).
            g_insert_at_page = true;
            s.commit();
        },
    });
    g_insert_candidate_seam = nullptr;
    ASSERT_TRUE(g_page_freed.load());
    EXPECT_TRUE(layout()->main.pages->Test(row_page_id(second))) << "the row lies on a page of the table";
    session([&](Session &s) {
        EXPECT_EQ(s.scan(1), std::vector<a_test_row>{note_row(2, 100)});
        EXPECT_EQ(layout()->main.page_count, 1u);
        EXPECT_EQ(row_mark_and_delete(second, table, s.conn), 715);
        s.commit();
        EXPECT_EQ(layout()->main.page_count, 0u);
    });
}

}  // namespace
