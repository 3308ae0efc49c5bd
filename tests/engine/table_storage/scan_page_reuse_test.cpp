// A row scan whose next page leaves the table while the scan waits for it.
// The scan has taken the page from the page set and waits for its latch; the
// holder empties the page (so it is freed) and moves a row of another page
// into the extension arena with an update too large for its page, and the
// new extension page is the freed one. When the scan gets the page, its
// slots are no longer first segments of the table: the moved row's image
// lies there, and the row is reached once more through its stub. Forward and
// backward scans must deliver every row once, and a one-row visit of a row
// id of the freed page must find nothing (not the moved row).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace {

using namespace table_test;

// The rows a one-row visit of target delivers.
std::vector<a_test_row> visit_one(TableDef *table, const a_row_id &target) {
    Collector c;
    a_scan_definition d;
    d.table = table;
    d.consumer = &c;
    df_RowScanValues *scan = row_scan_create_warp(d, &target);
    scan->Open();
    scan->Restart(1);
    EXPECT_EQ(scan->Fetch(1), SCAN_END);
    delete scan;
    return c.rows;
}

// Waits (up to a minute: emulated runs are slow) until another task queues
// on the latch of an entry this task holds.
bool wait_for_latch_waiter(CacheInfo *held) {
    for (int i = 0; i < 60000; i++) {
        if ((__atomic_load_n(&held->latch.word, __ATOMIC_SEQ_CST) >> 16) != 0) return true;
        usleep(1000);
    }
    return false;
}

TEST_F(TableStorage, ScanWaitingForAPageThatLeavesTheTable) {
    struct Case {
        int direction;
        bool hold_last;  // the scan's first page: the table's last page (backward) or its first
        bool one_row;    // a visit of the held page's first row id instead of a scan
    };
    int32_t base = 0;  // ids of each case's rows from here
    for (const Case c : {Case{-1, true, false}, Case{1, false, false}, Case{1, true, true}}) {
        SCOPED_TRACE(c.one_row ? "one-row visit" : c.direction < 0 ? "backward scan" : "forward scan");
        std::map<int32_t, a_test_row> rows;            // by id
        std::map<uint32_t, std::vector<a_row_id>> on;  // row ids by page
        std::map<int32_t, a_row_id> rid_of;
        base += 10000;
        // Three full pages and a fourth with the rows that spilled over
        // (notes of 100 bytes).
        session([&](Session &s) {
            for (int32_t id = base; layout()->main.page_count < 4; id++) {
                const a_test_row r = note_row(id, 100);
                const a_row_id rid = s.insert(r);
                rows[id] = r;
                on[row_page_id(rid)].push_back(rid);
                rid_of[id] = rid;
            }
            s.commit();
        });
        ASSERT_EQ(on.size(), 4u);
        // The last page holds the spilled rows; the three before it are full.
        auto page_it = on.begin();
        const uint32_t first_page = page_it->first;
        const uint32_t middle_page = (++page_it)->first;
        const uint32_t last_full_page = (++page_it)->first;
        const uint32_t held_page = c.hold_last ? (++page_it)->first : first_page;
        const uint32_t mover_page = c.hold_last ? middle_page : last_full_page;
        // The row that moves: its image is wider than the room left on its page.
        const a_row_id mover = on[mover_page].front();
        int32_t mover_id = -1;
        for (const auto &kv : rid_of)
            if (kv.second.page_index == mover.page_index && kv.second.slot == mover.slot) mover_id = kv.first;
        ASSERT_GE(mover_id, 0);
        const a_test_row moved = note_row(mover_id, 1200);

        std::atomic<int> stage{0};
        std::vector<a_test_row> scanned;
        std::vector<std::function<void(Session &)>> work;
        work.push_back([&](Session &s) {
            CacheInfo *held = layout()->Fetch(held_page, false);
            ASSERT_NE(held, nullptr);
            stage.store(1);
            const bool waiting = wait_for_latch_waiter(held);
            EXPECT_TRUE(waiting) << "the scan never waited for its first page";
            if (waiting) {
                // Empty the page: its last row's removal frees it.
                for (const a_row_id &rid : on[held_page]) {
                    EXPECT_EQ(row_mark_deleted(rid, table, s.conn), 715);
                    EXPECT_EQ(row_remove(rid, table, s.conn, true), 715);
                }
                EXPECT_FALSE(layout()->main.pages->Test(held_page)) << "the emptied page was freed";
                // The row moves; the lowest free page of the file takes its image.
                TestImage image(moved);
                EXPECT_EQ(row_update(table, &image, mover), 715);
                CacheInfo *e = layout()->Fetch(row_page_id(mover), true);
                const a_segment_header stub =
                    segment_read_header(e->image + TPAGE_HEADER + tpage_slot_offset(e->image, mover.slot));
                layout()->Release(e);
                EXPECT_EQ(stub.length, 9) << "the moved row left a stub";
                EXPECT_TRUE(layout()->extension.pages->Test(held_page))
                    << "the freed page became the moved row's extension page";
            }
            layout()->Release(held);
            stage.store(2);
        });
        work.push_back([&](Session &s) {
            for (int i = 0; i < 600000 && stage.load() == 0; i++) usleep(100);
            if (c.one_row)
                scanned = visit_one(table, on[held_page].front());
            else
                scanned = s.scan(c.direction, false, nullptr, 1000);
        });
        sessions(work);
        ASSERT_EQ(stage.load(), 2);

        std::map<int32_t, a_test_row> want;
        for (const auto &kv : rid_of)
            if (row_page_id(kv.second) != held_page) want[kv.first] = rows[kv.first];
        want[mover_id] = moved;
        if (c.one_row) {
            EXPECT_TRUE(scanned.empty()) << "the visited row id names no row any more";
        } else {
            std::map<int32_t, int> times;
            for (const a_test_row &r : scanned) times[r.id]++;
            for (const auto &kv : times)
                EXPECT_EQ(kv.second, 1) << "row " << kv.first << " delivered " << kv.second << " times";
            std::vector<a_test_row> expected;
            for (const auto &kv : want) expected.push_back(kv.second);
            std::vector<a_test_row> got = scanned;
            std::sort(got.begin(), got.end(), [](const a_test_row &a, const a_test_row &b) { return a.id < b.id; });
            EXPECT_EQ(got, expected);
        }
        // The next case starts from an empty table.
        session([&](Session &s) {
            for (const auto &kv : want) {
                EXPECT_EQ(row_mark_deleted(rid_of[kv.first], table, s.conn), 715);
                EXPECT_EQ(row_remove(rid_of[kv.first], table, s.conn, true), 715);
            }
        });
        ASSERT_EQ(layout()->main.page_count, 0u);
    }
}

}  // namespace
