// Page choice and row operations on a table of a running database: the
// first insert allocates one page that later inserts reuse, reserve rules,
// the last row's removal giving its page back, a page that held another
// table's bytes zeroed when formatted although new pages are not cleared,
// rows of two segments with their replacement by a stub and back, the
// deletion stages with their counters, and one-row visits.
#include <gtest/gtest.h>

#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace {

using namespace table_test;

// The flags of the segment a row id names (latched for the look only).
a_segment_header header_of(TableLayout *l, const a_row_id &rid) {
    CacheInfo *e = l->Fetch(row_page_id(rid), true);
    a_segment_header h = segment_read_header(e->image + TPAGE_HEADER + tpage_slot_offset(e->image, rid.slot));
    l->Release(e);
    return h;
}

TEST_F(TableStorage, FirstInsertAllocatesOnePageThatTheNextReuses) {
    session([&](Session &s) {
        a_row_id a = s.insert(note_row(1, 10));
        EXPECT_EQ(layout()->main.page_count, 1u);
        EXPECT_EQ(s.conn->insert_memo_page, row_page_id(a)) << "the connection remembers its insert page";
        a_row_id b = s.insert(note_row(2, 10));
        EXPECT_EQ(row_page_id(b), row_page_id(a)) << "the memo's page takes the second row";
        EXPECT_EQ(layout()->main.page_count, 1u);
        EXPECT_EQ(layout()->RowCount(), 2u);
        s.commit();
        // Filling the page spills onto a second one.
        for (int i = 3; i < 200; i++) s.insert(note_row(i, 100));
        s.commit();
        EXPECT_GT(layout()->main.page_count, 1u);
        EXPECT_EQ(layout()->RowCount(), 199u);
        EXPECT_EQ(s.scan(1).size(), 199u);
    });
}

TEST_F(TableStorage, ReserveRules) {
    TableLayout *l = layout();
    l->ResetReserve(db);
    EXPECT_EQ(l->Reserve(), 200) << "4096-byte pages";
    l->SetReservePercent(db, 10);
    EXPECT_EQ(l->Reserve(), 409);
    l->SetReservePercent(db, -1);
    EXPECT_EQ(l->Reserve(), 409) << "a negative percentage changes nothing";
    l->SetReservePercent(db, 100);
    EXPECT_EQ(l->Reserve(), db->page_size - db->page_reserve - 20 - 9) << "at most the row space less 9";
    EXPECT_EQ(l->main.reserve, l->Reserve());
    EXPECT_EQ(l->extension.reserve, 0);
    l->ResetReserve(db);
}

TEST_F(TableStorage, RemovingTheLastRowGivesThePageBack) {
    session([&](Session &s) {
        a_row_id a = s.insert(note_row(1, 10));
        s.commit();
        const uint32_t page = row_page_id(a);
        ASSERT_TRUE(layout()->main.pages->Test(page));
        EXPECT_EQ(row_mark_and_delete(a, table, s.conn), 715);
        EXPECT_EQ(layout()->main.page_count, 0u);
        EXPECT_FALSE(layout()->main.pages->Test(page));
        EXPECT_EQ(layout()->RowCount(), 0u);
        EXPECT_EQ(layout()->RowCountMark(), 0u);
        for (uint32_t i = 0; i < ARENA_REMEMBERED; i++)
            EXPECT_NE(uint32_t(layout()->main.remembered[i]), page) << "the freed page is forgotten";
        EXPECT_FALSE(row_exists(table, a, false));
    });
}

TEST_F(TableStorage, APageFormattedForATableIsZeroedWhateverItHeldBefore) {
    ASSERT_FALSE(store_clear_pages()) << "the test needs new pages left uncleared by the store";
    IDatabaseFile *file = db->files[0];
    // A page that held bytes of something else, given back to the file.
    a_page_number planted = 0;
    ASSERT_EQ(file->AllocatePages(PAGE_USAGE_TABLE, nullptr, 1, &planted, 999), 1u);
    CacheInfo *e = file->NewPageImage(page_number_index(planted));
    memset(e->image + 16, 0xAB, db->page_size - 20);
    cache_release_page(e);
    file->ReleasePageNumber(page_number_index(planted), PAGE_USAGE_TABLE, 999);
    session([&](Session &s) {
        a_row_id a = s.insert(note_row(1, 5));
        s.commit();
        ASSERT_EQ(row_page_id(a), planted) << "the freed page is the first free one";
        CacheInfo *p = cache_get_page(planted, db->database_number, 1, 0, 0);
        const uint8_t *img = p->image;
        const uint32_t slots_end = TPAGE_HEADER + 2 * tpage_slot_count(img);
        const uint32_t data = TPAGE_HEADER + tpage_data_start(img);
        int stale = 0;
        for (uint32_t i = slots_end; i < data; i++) stale += img[i] == 0xAB;
        for (uint32_t i = 19; i < 20; i++) stale += img[i] == 0xAB;
        cache_release_page(p);
        EXPECT_EQ(stale, 0) << "no byte of the earlier page survives in the table page";
    });
}

TEST_F(TableStorage, LongRowsUseContinuationsAndReplacementKeepsTheRowId) {
    session([&](Session &s) {
        // A note too wide to go beside the bitmap and the id in the first
        // segment: the row takes a first segment and a continuation.
        s.insert(note_row(1, 10));
        a_test_row two = note_row(2, size_t(db->max_segment) - 4);
        a_row_id rid = s.insert(two);
        s.commit();
        a_segment_header h = header_of(layout(), rid);
        EXPECT_TRUE(h.flags & SEG_CONTINUED) << "the note does not fit beside the bitmap and id";
        a_segment_header next = header_of(layout(), a_row_id{h.next_page, 0, h.next_slot});
        EXPECT_FALSE(next.flags & SEG_CONTINUED) << "the last continuation ends the chain";
        EXPECT_EQ(layout()->extension.page_count, 1u);

        // A much larger image in place of a one-segment row: a 9-byte stub
        // at the same row id leads to the new image.
        a_row_id small = s.insert(note_row(3, 10));
        s.commit();
        // One segment of nearly M bytes: more than the page has left.
        a_test_row larger = note_row(3, size_t(db->max_segment) - 12);
        s.update(small, note_row(3, 10), larger);
        s.commit();
        a_segment_header stub = header_of(layout(), small);
        EXPECT_EQ(stub.length, 9) << "the first segment became a stub";
        EXPECT_TRUE(stub.flags & SEG_CONTINUED);
        // And a small image again: rewritten in place, the chain removed.
        const uint32_t ext_before = layout()->extension.page_count;
        s.update(small, larger, note_row(3, 4));
        s.commit();
        a_segment_header again = header_of(layout(), small);
        EXPECT_FALSE(again.flags & SEG_CONTINUED);
        EXPECT_LE(layout()->extension.page_count, ext_before);

        std::vector<a_test_row> rows = s.scan(1);
        std::map<int32_t, a_test_row> by_id;
        for (const a_test_row &r : rows) by_id[r.id] = r;
        ASSERT_EQ(by_id.size(), 3u);
        EXPECT_TRUE(by_id[2] == two);
        EXPECT_TRUE(by_id[3] == note_row(3, 4));
        EXPECT_EQ(layout()->RowCount(), 3u) << "replacing changes no count";
    });
}

// A row whose stored bytes exactly fill one segment (M data bytes) is kept
// in that one segment; one byte more takes a continuation.
TEST_F(TableStorage, ARowThatExactlyFillsOneSegmentIsStoredInOne) {
    session([&](Session &s) {
        const size_t m = db->max_segment;
        size_t last_whole = 0;
        uint32_t last_whole_data = 0;
        bool split_after = false;
        // Notes up to a few bytes past the one that fills the segment (the
        // row adds the null bitmap, the id and the note's 3-byte header).
        for (size_t n = m - 24; n <= m - 5; ++n) {
            const a_row_id rid = s.insert(note_row(int32_t(n), n));
            s.commit();
            const a_segment_header h = header_of(layout(), rid);
            if (!(h.flags & SEG_CONTINUED)) {
                last_whole = n;
                last_whole_data = h.length - segment_header_size(h.flags);
                split_after = false;
            } else if (last_whole) {
                split_after = true;
            }
        }
        ASSERT_NE(last_whole, 0u) << "a row near M bytes fits one segment";
        EXPECT_EQ(last_whole_data, m) << "the longest one-segment row holds exactly M bytes (note of "
                                      << last_whole << ")";
        EXPECT_TRUE(split_after) << "one byte more takes a continuation";
    });
}

// Whether the cache holds the page (its latch is let go at once).
bool cached(uint32_t page, uint32_t database) {
    CacheInfo *e = g_cache->FindCachedPage(page, database);
    if (e) tsk_rwlock_release(&e->latch);
    return e != nullptr;
}

// A row changed in place on a page that nothing else made dirty (the page
// was written and left the cache before the change) survives the page's
// eviction: the change marks the page, so the eviction writes it first.
TEST_F(TableStorage, ARowChangedInPlaceOnACleanPageSurvivesItsEviction) {
    session([&](Session &s) {
        const a_row_id a = s.insert(note_row(1, 40));
        const a_row_id b = s.insert(note_row(2, 40));
        s.commit();
        ASSERT_EQ(row_page_id(a), row_page_id(b));
        g_cache->FlushAndDiscard(db->database_number);
        ASSERT_FALSE(cached(row_page_id(a), db->database_number)) << "the page left the cache";
        // The same length, so the row keeps its place on its page.
        a_test_row changed = note_row(1, 40);
        changed.note.assign(40, 'z');
        s.update(a, note_row(1, 40), changed);
        s.commit();
        g_cache->FlushAndDiscard(db->database_number);
        ASSERT_FALSE(cached(row_page_id(a), db->database_number));
        const std::vector<a_test_row> rows = s.scan(1);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_TRUE(rows[0] == changed || rows[1] == changed) << "the change was lost with the page";
        EXPECT_TRUE(rows[0] == note_row(2, 40) || rows[1] == note_row(2, 40));
    });
}

TEST_F(TableStorage, DeletionStagesAndTheirCounters) {
    session([&](Session &s) {
        a_row_id a = s.insert(note_row(1, 10));
        a_row_id b = s.insert(note_row(2, 10));
        s.commit();
        EXPECT_EQ(layout()->RowCount(), 2u);
        // Mark, then undelete: the count comes back exactly.
        EXPECT_EQ(row_mark_deleted(a, table, s.conn), 715);
        EXPECT_EQ(layout()->RowCount(), 1u);
        EXPECT_FALSE(row_exists(table, a, false));
        EXPECT_EQ(row_undelete(a, table, s.conn), 715);
        EXPECT_EQ(layout()->RowCount(), 2u);
        EXPECT_TRUE(row_exists(table, a, true));

        // A committed delete under row versioning keeps the row for
        // snapshot readers, flagged 0x01 and 0x02, and counts it.
        const uint32_t kept = db->GetCounter(DBC_SNAPSHOT_ROWS_KEPT);
        const uint32_t removed = db->GetCounter(DBC_SNAPSHOT_ROWS_REMOVED);
        s.remove(b);
        s.commit();
        a_segment_header h = header_of(layout(), b);
        EXPECT_EQ(h.flags & (SEG_DELETED | SEG_DEFERRED), SEG_DELETED | SEG_DEFERRED);
        EXPECT_EQ(db->GetCounter(DBC_SNAPSHOT_ROWS_KEPT), kept + 1);
        EXPECT_EQ(layout()->RowCount(), 1u);
        EXPECT_EQ(layout()->RowCountMark(), 2u) << "the mark moves only at removal";
        layout()->CleanPages(table);
        EXPECT_EQ(db->GetCounter(DBC_SNAPSHOT_ROWS_REMOVED), removed + 1);
        EXPECT_EQ(layout()->RowCountMark(), 1u);
        EXPECT_EQ(s.scan(1).size(), 1u);

        // Row ids that name nothing do not exist, without an assertion.
        const a_row_id beyond{a.page_index, a.dbspace, 500};
        EXPECT_FALSE(row_exists(table, beyond, false));
        const a_row_id elsewhere{3, 0, 0};
        EXPECT_FALSE(row_exists(table, elsewhere, false));
        EXPECT_FALSE(err_pending());
    });
}

TEST_F(TableStorage, OneRowVisitsAndEmptyTables) {
    session([&](Session &s) {
        EXPECT_TRUE(s.scan(1).empty()) << "an empty table ends at the first fetch";
        EXPECT_TRUE(s.scan(-1).empty());
        a_row_id a = s.insert(note_row(5, 30));
        s.insert(note_row(6, 30));
        s.commit();
        a_row_id target = a;
        Collector c;
        a_scan_definition d;
        d.table = table;
        d.consumer = &c;
        df_RowScanValues *scan = row_scan_create_warp(d, &target);
        scan->Open();
        scan->Restart(1);
        EXPECT_EQ(scan->Fetch(1), SCAN_END);
        ASSERT_EQ(c.rows.size(), 1u);
        EXPECT_EQ(c.rows[0].id, 5);
        // A removed row is no longer found.
        EXPECT_EQ(row_mark_and_delete(a, table, s.conn), 715);
        layout()->CleanPages(table);
        c.rows.clear();
        c.in_packet = 0;
        scan->Restart(1);
        EXPECT_EQ(scan->Fetch(1), SCAN_END);
        EXPECT_TRUE(c.rows.empty());
        target.slot = ROW_NO_SLOT;
        scan->Restart(1);
        EXPECT_EQ(scan->Fetch(1), SCAN_END);
        EXPECT_TRUE(c.rows.empty());
        delete scan;
    });
}

}  // namespace
