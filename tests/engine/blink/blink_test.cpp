// The B-link tree over a real database file and the page cache: page
// format (every byte of a new page cleared), hints against the plain
// search, uniqueness and NULL checks (605, 606, 608), ascending inserts
// filling pages, the unique separator, 10^5 random and 10^5 ascending keys
// from 8 tasks all found and a scan equal to a std::multimap, readers that
// never miss a key while pages split under them, keys of every storage
// class and long keys in val_compare order, foreign-key holds and the
// bounded placeholder tries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink.h"
#include "tests/engine/blink/blink_fixture.h"
#include "tests/engine/blink/int_key.h"
#include "engine/values/row.h"
#include "tests/engine/alloc_map/task_runner.h"
#include "tests/engine/value_conversions/random_values.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"

namespace {

using namespace blink_test;
using value_test::bytes_value;
using value_test::RequestHeap;

// Reads the four column bytes after the leading marker byte, most significant first, so the result
// is the key's stored form, not the signed column value. It fits keys whose first column is a
// plain int; for the bytes 60 01 02 03 04 it gives 0x01020304.
uint32_t key_value(const a_blink_key &k) {
    return uint32_t(k.bytes[1]) << 24 | uint32_t(k.bytes[2]) << 16 | uint32_t(k.bytes[3]) << 8 | k.bytes[4];
}
// The row id is the key's last seven bytes: a mark, four page bytes with the highest first, then
// the slot shifted left by one. The result packs page and slot as blink_int_key takes them, so
// page 1, slot 2 gives 0x102. Slots must stay below 256, or they would run into the page bits.
uint32_t key_row(const uint8_t *b, unsigned length) {
    const uint8_t *r = b + length - 7;
    const uint32_t page = uint32_t(r[1]) << 24 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 8 | r[4];
    return page << 8 | ((uint32_t(r[5]) << 8 | r[6]) >> 1);
}

// Collects the entries in leaf order by letting Validate call back for them, so one pass fills
// both the check and the list. The lambda captures nothing, and the vector reaches it through the
// untyped argument instead.
std::vector<std::pair<uint32_t, uint32_t>> scan(BLink *t, a_blink_check *check) {
    std::vector<std::pair<uint32_t, uint32_t>> got;
    t->Validate(
        check,
        [](void *arg, const a_blink_key &k) {
            static_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(arg)->emplace_back(key_value(k),
                                                                                          key_row(k.bytes, k.length));
        },
        &got);
    return got;
}

TEST_F(BLinkFiles, NewPagesAreFormattedFromCleanBytes) {
    // The buffer starts as 0xA5 in every byte, so a byte the formatter fails to write shows up as
    // a leftover instead of passing for a cleared one.
    std::vector<uint8_t> page(kPageSize, 0xA5);
    blink_format_page(page.data(), kPageSize, 2, 77, 5, true);
    for (uint32_t i = 17; i < kPageSize - 4; i++) {
        // The level byte and the ranges 24 to 31 and 36 to 39 may hold values other than zero in a
        // fresh page, so they are left out of the clean check, as are the first 17 bytes and the
        // last four.
        if (i == BLINK_OFF_LEVEL || (i >= 24 && i < 32) || (i >= 36 && i < 40)) continue;
        ASSERT_EQ(page[i], 0) << "byte " << i << " kept from the page's earlier life";
    }
    EXPECT_EQ(page[PAGE_OFF_USAGE], PAGE_USAGE_INDEX);
    EXPECT_EQ(page[PAGE_OFF_FLAGS] & BLINK_PAGE_ENCRYPTED, BLINK_PAGE_ENCRYPTED);
    // A sixteenth of the page stays free between the entry limit and the top of the hints. On a
    // page of 4096 bytes the limit would be 4096 - 256 - 52 = 3788 and the hint top 4044.
    EXPECT_EQ(page_get16(page.data(), BLINK_OFF_LIMIT), kPageSize - kPageSize / 16 - 52);
    EXPECT_EQ(page_get16(page.data(), BLINK_OFF_HINT_TOP), kPageSize - 52);
    EXPECT_EQ(page_get32(page.data(), BLINK_OFF_TABLE), 77u);

    // An index without pages has no entries; its first open makes the empty
    // leaf root holding only the end sentinel.
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    an_index_key k;
    blink_int_key(k, &shape.ref, 1, 1);
    // The lookup runs before any open on purpose: a read of an index with no root has to answer
    // false without allocating a page.
    EXPECT_FALSE(t->EntryExists(k));
    EXPECT_EQ(t->root, 0u) << "asking does not make a root";
    ASSERT_EQ(t->Open(), BLINK_ST_OK);
    ASSERT_NE(t->root, 0u);
    CacheInfo *e = cache_get_page(t->root, kDb, 1, 0, 0);
    EXPECT_EQ(blink_count(e->image), 1);
    // The 11 used bytes are the sentinel alone: a 3-byte entry head followed by the 8 bytes of
    // BLINK_END_KEY.
    EXPECT_EQ(blink_used(e->image), 11);
    EXPECT_EQ(e->image[BLINK_OFF_BITS] & BLINK_LEFTMOST, BLINK_LEFTMOST);
    EXPECT_EQ(memcmp(e->image + BLINK_ENTRIES + 3, BLINK_END_KEY, 8), 0);
    EXPECT_EQ(e->image[BLINK_ENTRIES], 0) << "the sentinel is no data entry";
    cache_release_page(e);

    struct Case {
        // Index ids up to 8190 keep their own number as lock id. Larger ids and negative ones
        // share 8191, so 9000 and -1 end up with the same lock id.
        int32_t id;
        uint32_t lock_id;
    } cases[] = {{8189, 8189}, {8190, 8190}, {9000, 8191}, {-1, 8191}, {3, 3}};
    for (const Case &c : cases) {
        BLink b(&shape.ref, &shape.table, &db_, 0, c.id);
        EXPECT_EQ(b.index_lock_id, c.lock_id) << c.id;
    }
}

TEST_F(BLinkFiles, HintsAgreeWithThePlainSearch) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    a_blink_caller caller;
    std::mt19937 rng(7);
    // Values are drawn from 5000 for 3000 rows, so some repeat; the row number keeps each entry
    // distinct, which this non-unique index accepts.
    for (uint32_t i = 0; i < 3000; i++) {
        an_index_key k;
        blink_int_key(k, &shape.ref, rng() % 5000, i);
        ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    }
    a_blink_check check;
    t->Validate(&check);
    ASSERT_TRUE(check.ok) << check.problem;
    // Every leaf: at most 15 hints, none below 20 entries, and the hinted
    // search answers what the plain one does.
    uint32_t page = leftmost_leaf(t);
    int hinted_pages = 0;
    for (; page != 0;) {
        CacheInfo *e = cache_get_page(page, kDb, 1, 0, 0);
        // The image is copied and the right link read while the page is still held. After the
        // release the loop works on the copy alone, so the searches below need no hold on the
        // page.
        std::vector<uint8_t> image(e->image, e->image + kPageSize);
        page = blink_right(e->image);
        cache_release_page(e);
        const unsigned hints = image[BLINK_OFF_HINTS];
        EXPECT_LE(hints, BLINK_MAX_HINTS);
        if (blink_count(image.data()) < BLINK_HINT_MIN_ENTRIES) {
            EXPECT_EQ(hints, 0u);
        }
        if (hints == 0) continue;
        hinted_pages++;
        // The second copy differs from the first just in having its hints dropped, so a difference
        // between the two searches can come from nothing but the hints.
        std::vector<uint8_t> plain = image;
        blink_drop_hints(plain.data());
        for (int i = 0; i < 300; i++) {
            an_index_key k;
            // The ranges reach past the inserted values (below 5000) and rows (below 3000), so the
            // probes include keys that are absent or lie beyond the last one.
            blink_int_key(k, &shape.ref, rng() % 5100, rng() % 4000);
            // A full int key has 12 bytes, 5 for the column and 7 for the row id. Lengths from 1
            // to 12 therefore cut the key inside the column, inside the row id, or not at all.
            if (i % 3 == 0) k.length = uint16_t(1 + rng() % 12);  // partial keys too
            const a_blink_hit a = blink_search(image.data(), k, nullptr), b = blink_search(plain.data(), k, nullptr);
            // Ordinal, byte offset and match state must all agree: an insert is given the whole
            // hit, so one wrong part would put an entry in the wrong place even if the others were
            // right.
            ASSERT_EQ(a.ordinal, b.ordinal);
            ASSERT_EQ(a.offset, b.offset);
            ASSERT_EQ(a.state, b.state);
        }
    }
    EXPECT_GT(hinted_pages, 0);

    // A page of 19 entries has no hints; with 30 it gets some.
    std::vector<uint8_t> small(kPageSize, 0);
    // This page is built by hand, without a tree, so the entry count at which hints appear can be
    // watched one insert at a time.
    blink_format_page(small.data(), kPageSize, 0, 100, 1, false);
    for (uint32_t v = 0; v < 30; v++) {
        an_index_key k;
        blink_int_key(k, &shape.ref, v * 3, v);
        a_blink_key prev, here;
        // The search also hands back the neighbouring keys, which the insert takes along with the
        // hit. When the hit lies past the last entry there is no following key, so null goes in
        // its place; on the still empty page that is the case for the first insert.
        const a_blink_hit hit = blink_search(small.data(), k, nullptr, &prev, &here);
        blink_insert_at(small.data(), hit, k.bytes, k.length, KEY_FLAG_DATA, 0, prev,
                        hit.ordinal < blink_count(small.data()) ? &here : nullptr);
        // At v == 18 the page has just received its 19th entry, one short of the 20 at which hints
        // begin.
        if (v == 18) {
            EXPECT_EQ(small[BLINK_OFF_HINTS], 0) << "19 entries";
        }
    }
    EXPECT_GT(small[BLINK_OFF_HINTS], 0) << "30 entries";
}

TEST_F(BLinkFiles, UniquenessAndNullChecks) {
    IndexShape primary({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    IndexShape unique({5}, {true}, INDEX_DEF_UNIQUE | INDEX_DEF_NULLS, INDEX_KIND_OTHER);
    IndexShape plain({5}, {true}, INDEX_DEF_CREATED & ~INDEX_DEF_NULLS, INDEX_KIND_OTHER);
    BLink *p = tree(primary, 1), *u = tree(unique, 2), *n = tree(plain, 3);
    a_blink_caller caller;
    an_index_key k1, k2, nul;
    blink_int_key(k1, &primary.ref, 42, 1);
    blink_int_key(k2, &primary.ref, 42, 2);
    const an_index *failed = nullptr;
    EXPECT_EQ(p->InsertEntry(caller, k1, &failed), BLINK_ST_OK);
    EXPECT_EQ(p->InsertEntry(caller, k2, &failed), BLINK_ST_DUPLICATE_PRIMARY);
    EXPECT_EQ(failed, &primary.def);
    // The two keys are pointed at the second index without being rebuilt. That works because both
    // indexes have a single ascending int column, so the key bytes are the same.
    k1.ref = k2.ref = &unique.ref;
    EXPECT_EQ(u->InsertEntry(caller, k1, &failed), BLINK_ST_OK);
    EXPECT_EQ(u->InsertEntry(caller, k2, &failed), BLINK_ST_DUPLICATE);
    // NULL keys: refused where NULLs are not allowed, two of them accepted
    // by a unique index.
    for (uint32_t row : {7u, 8u}) {
        // A NULL key is made by hand from an int key: the marker byte becomes 0x40 and the flag is
        // set. Both rounds have the same column bytes and differ in the row id, so a plain
        // uniqueness check would refuse the second.
        blink_int_key(nul, &unique.ref, 0, row);
        nul.bytes[0] = 0x40;
        nul.flags |= KEY_FLAG_HAS_NULL;
        EXPECT_EQ(u->InsertEntry(caller, nul, &failed), BLINK_ST_OK) << row;
    }
    // The key still carries row 8 from the loop; pointing it at the index that lacks
    // INDEX_DEF_NULLS is all that changes.
    nul.ref = &plain.ref;
    EXPECT_EQ(n->InsertEntry(caller, nul, &failed), BLINK_ST_NULL_NOT_ALLOWED);
    EXPECT_EQ(failed, &plain.def);
    a_row_id rid;
    // The lookup key is cut down to its columns, so the row 0 given here plays no part. Slot 1
    // must come back, since the insert for row 2 was refused and must have left nothing behind.
    blink_int_key(k2, &unique.ref, 42, 0);
    blink_columns_key(k2, k1);
    ASSERT_TRUE(u->FindRowId(k1, &rid));
    EXPECT_EQ(rid.slot, 1);
    a_blink_check check;
    u->Validate(&check);
    EXPECT_TRUE(check.ok) << check.problem;
    // The three entries are the value 42 and the two NULLs; the end sentinel does not count as
    // data.
    EXPECT_EQ(check.data_entries, 3u);
}

// An insert that meets a deleted-marked entry of the same key revives it:
// the very entry (same columns and row id) in any index, an entry of the
// same columns for the new row in a unique one.
TEST_F(BLinkFiles, DeletedEntriesAreRevived) {
    IndexShape plain({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    IndexShape unique({5}, {true}, INDEX_DEF_UNIQUE | INDEX_DEF_NULLS, INDEX_KIND_OTHER);
    a_blink_caller caller;
    for (IndexShape *shape : {&plain, &unique}) {
        BLink *t = tree(*shape, shape == &plain ? 1 : 2);
        // The values are the even numbers 0 to 98 for rows 1 to 50, so value 40 comes from v = 20
        // and belongs to row 21. Fifty entries still fit in the root leaf, which lets the code
        // below edit the root page directly.
        for (uint32_t v = 0; v < 50; v++) {
            an_index_key k;
            blink_int_key(k, &shape->ref, v * 2, v + 1);
            ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
        }
        // Mark the entry of value 40 (row 21) deleted, as a delete on a
        // row-locked table leaves it.
        CacheInfo *e = cache_get_page(t->root, kDb, 0, 0, 0);
        // The change is announced to the cache before the page's bytes are touched. The page was
        // asked for with 0 as third argument here, where the places that merely read pass 1.
        cache_note_page_change(e);
        BLinkEntryWalk w(e->image);
        uint16_t at = 0;
        while (w.next())
            if (key_value(w.key()) == 40) at = w.offset();
        // The walk's offset counts from the start of the entry area, so BLINK_ENTRIES is added to
        // reach the entry's first byte, which holds its flags.
        e->image[BLINK_ENTRIES + at] |= BLINK_ENTRY_DELETED;
        const uint16_t count = blink_count(e->image);
        cache_release_page(e);
        an_index_key again;
        // The plain index gets the very same row back, since there another row would be a separate
        // entry. The unique index gets row 99, which must take over the deleted entry of row 21.
        blink_int_key(again, &shape->ref, 40, shape == &plain ? 21 : 99);
        ASSERT_EQ(t->InsertEntry(caller, again, nullptr), BLINK_ST_OK);
        e = cache_get_page(t->root, kDb, 1, 0, 0);
        EXPECT_EQ(blink_count(e->image), count) << "revived, not added";
        // The mask looks at both flags at once: the deleted mark must be gone and the entry must
        // still count as data.
        EXPECT_EQ(e->image[BLINK_ENTRIES + at] & (BLINK_ENTRY_DELETED | BLINK_ENTRY_DATA), BLINK_ENTRY_DATA);
        cache_release_page(e);
        an_index_key cols;
        blink_columns_key(again, cols);
        a_row_id row;
        ASSERT_TRUE(t->FindRowId(cols, &row));
        // For the unique index this proves that the revived entry names the new row 99 and no
        // longer row 21.
        EXPECT_EQ(row.slot, shape == &plain ? 21 : 99);
        a_blink_check check;
        t->Validate(&check);
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_TRUE(t->TryOpen());
    }
}

TEST_F(BLinkFiles, KeyDistanceIsTrackedWhenAskedFor) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    a_blink_caller caller;
    // Distance counts row pages from the first row of the same value, both ends included. For
    // value 8, pages 10 and 60 give 60 - 10 + 1 = 51. Page 5 then becomes the first row without
    // raising the maximum, value 9 starts a group of its own, and page 90 gives 90 - 5 + 1 = 86.
    struct Step {
        uint32_t value, row_page;
        int32_t distance;  // max_key_distance after the insert (from the group's first row)
    } off[] = {{7, 10, -1}, {7, 60, -1}}, on[] = {{8, 10, 1}, {8, 60, 51}, {8, 5, 51}, {9, 200, 51}, {8, 90, 86}};
    for (const Step &st : off) {
        an_index_key k;
        // The shift by 8 puts the number into the page part of the row id and leaves the slot at
        // 0, so distances are counted in pages.
        blink_int_key(k, &shape.ref, st.value, st.row_page << 8);
        ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
        EXPECT_EQ(t->current.max_key_distance.load(), st.distance) << "not tracked: unknown stays unknown";
    }
    // Switching tracking on does not measure what is already stored: the two rows of value 7 are
    // 50 pages apart, yet the first tracked insert reports 1.
    t->set_key_distance_tracking(true);
    for (const Step &st : on) {
        an_index_key k;
        blink_int_key(k, &shape.ref, st.value, st.row_page << 8);
        ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
        EXPECT_EQ(t->current.max_key_distance.load(), st.distance) << st.value << "/" << st.row_page;
    }
}

TEST_F(BLinkFiles, AscendingInsertsFillPagesAndUniqueSplitsSeparate) {
    IndexShape shape({5}, {true}, INDEX_DEF_UNIQUE | INDEX_DEF_NULLS, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    a_blink_caller caller;
    for (uint32_t i = 0; i < 4000; i++) {
        an_index_key k;
        blink_int_key(k, &shape.ref, i, i);
        ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    }
    a_blink_check check;
    std::vector<std::pair<uint32_t, uint32_t>> got = scan(t, &check);
    ASSERT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(check.pending, 0u);
    ASSERT_EQ(got.size(), 4000u);
    for (uint32_t i = 0; i < 4000; i++) ASSERT_EQ(got[i].first, i);
    // Every leaf but the last is filled to its limit less one entry and the
    // 10-byte separator; each ends with the separator 0x80 after its high key.
    uint32_t page = leftmost_leaf(t);
    int full = 0;
    while (page != 0) {
        CacheInfo *e = cache_get_page(page, kDb, 1, 0, 0);
        // A right link of 0 marks the last leaf. It is still being filled and has no separator
        // yet, so it is left out of the checks.
        const uint32_t right = blink_right(e->image);
        if (right != 0) {
            // The page may stay up to 12 + 10 + 10 = 32 bytes below its limit. A split down the
            // middle, the usual choice for random keys, would leave far more room and fail here.
            EXPECT_GE(blink_used(e->image) + 12u + 10u + 10u, blink_limit(e->image)) << "page 0x" << std::hex << page;
            BLinkEntryWalk w(e->image);
            // After the walk, last holds the page's high entry and before the one in front of it.
            // Both are copies, since the walk moves on with each step.
            a_blink_key last, before;
            while (w.next()) {
                before = last;
                last = w.key();
            }
            // Seven bytes from the end is where a key's row id begins, and the mark there tells a
            // separator from a data key. The separator must also lack the data flag, or scans
            // would report it as a row.
            EXPECT_EQ(last.bytes[last.length - 7], BLINK_MARK_SEPARATOR);
            EXPECT_EQ(last.flags & BLINK_ENTRY_DATA, 0);
            EXPECT_EQ(before.bytes[before.length - 7], KEY_ROWID_DATA);
            full++;
        }
        cache_release_page(e);
        page = right;
    }
    EXPECT_GT(full, 5);
}

// 8 tasks insert 10^5 random keys (with repeated values) and 10^5
// ascending ones; then every key is found, the tree validates and its scan
// equals a std::multimap fed the same keys.
TEST_F(BLinkFiles, EightTasksInsertAndEveryKeyIsFound) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    constexpr uint32_t kTasks = 8, kEach = 100000 / kTasks;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> keys(kTasks);
    for (uint32_t w = 0; w < kTasks; w++) {
        std::mt19937 rng(100 + w);
        for (uint32_t i = 0; i < kEach; i++) {
            // Each task owns a block of 2 * kEach row numbers, even ones for random keys and odd
            // ones for ascending keys, so no row is used twice. Task 1 starts at 1 * 2 * 12500 =
            // 25000 and uses 25000 and 25001 in its first round.
            const uint32_t row = w * 2 * kEach + 2 * i;
            keys[w].emplace_back(rng() % 60000, row);                           // random, values repeat
            // The tasks take turns in one ascending series, so they compete for the right edge of
            // the tree. Starting at 0x10000000 keeps these values clear of the random ones below
            // 60000.
            keys[w].emplace_back(0x10000000u + i * kTasks + w, row + 1);         // ascending
        }
    }
    std::atomic<int> failures{0};
    std::vector<store_file_test::Runner> runners(kTasks);
    for (uint32_t w = 0; w < kTasks; w++)
        runners[w].fn = [&, w] {
            // Each task has a caller of its own; the tree and the failure counter are what they
            // share.
            a_blink_caller caller;
            for (auto &kv : keys[w]) {
                an_index_key k;
                blink_int_key(k, &shape.ref, kv.first, kv.second);
                if (t->InsertEntry(caller, k, nullptr) != BLINK_ST_OK) failures++;
            }
        };
    ASSERT_TRUE(store_file_test::run_task_bodies(runners, "blink insert", 2000000));
    EXPECT_EQ(failures.load(), 0);

    // A multimap is needed because the random values repeat under different rows; a map would drop
    // the repeats and the sizes would not match.
    std::multimap<uint32_t, uint32_t> oracle;
    for (auto &v : keys)
        for (auto &kv : v) oracle.emplace(kv.first, kv.second);
    for (auto &v : keys)
        for (auto &kv : v) {
            an_index_key k;
            blink_int_key(k, &shape.ref, kv.first, kv.second);
            ASSERT_TRUE(t->EntryExists(k)) << kv.first << "/" << kv.second;
        }
    a_blink_check check;
    std::vector<std::pair<uint32_t, uint32_t>> got = scan(t, &check);
    ASSERT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(check.pending, 0u);
    // The multimap keeps equal values in insertion order; the tree orders
    // them by row id.
    std::vector<std::pair<uint32_t, uint32_t>> want(oracle.begin(), oracle.end());
    // Sorting the pairs orders equal values by row, which is the order in which the tree keeps
    // them.
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // The running count of distinct values is kept up by eight tasks at once, so it is compared
    // with the number counted afresh by the validation.
    EXPECT_EQ(uint32_t(t->current.key_value_count.load()), uint32_t(check.distinct_keys));
    EXPECT_GE(check.levels, 3u);
}

// Readers look up keys already inserted while writers split the pages
// under them: a reader sent to a page that split moves right and never
// misses a key.
TEST_F(BLinkFiles, SplitsUnderReadersNeverLoseAKey) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    // The root is made before the tasks start, so the run is about splits and not about who
    // creates the first page.
    ASSERT_EQ(t->Open(), BLINK_ST_OK);
    constexpr uint32_t kWriters = 4, kReaders = 4, kEach = 6000;
    std::atomic<uint32_t> done[kWriters];
    // The counters are set by hand because, before C++20, a default-constructed atomic holds no
    // defined value.
    for (auto &d : done) d = 0;
    std::atomic<int> writers_left{int(kWriters)}, missed{0};
    std::atomic<uint64_t> lookups{0};
    // The multiplication wraps at 32 bits and scatters the values, so inserts land all over the
    // tree. Multiplying by kWriters and adding w keeps the writers' values apart: i = 1 gives
    // 2654435761 % 1000000 = 435761, times 4 is 1743044, and writer 2 uses 1743046.
    auto value_of = [](uint32_t w, uint32_t i) { return (i * 2654435761u) % 1000000u * kWriters + w; };
    std::vector<store_file_test::Runner> runners(kWriters + kReaders);
    for (uint32_t w = 0; w < kWriters; w++)
        runners[w].fn = [&, w] {
            a_blink_caller caller;
            for (uint32_t i = 0; i < kEach; i++) {
                an_index_key k;
                blink_int_key(k, &shape.ref, value_of(w, i), w * kEach + i);
                t->InsertEntry(caller, k, nullptr);
                // The count is raised after the insert has returned, so a reader that sees n may
                // demand every key below n. Raising it earlier would report misses for keys still
                // on their way in.
                done[w].store(i + 1);
            }
            // Readers run until this reaches zero, so a writer has to count itself out as its last
            // step.
            writers_left--;
        };
    for (uint32_t r = 0; r < kReaders; r++)
        runners[kWriters + r].fn = [&, r] {
            std::mt19937 rng(r);
            while (writers_left.load() > 0) {
                const uint32_t w = rng() % kWriters, n = done[w].load();
                // Nothing from this writer can be demanded yet, and a remainder by zero would
                // follow below.
                if (n == 0) continue;
                const uint32_t i = rng() % n;
                an_index_key k;
                blink_int_key(k, &shape.ref, value_of(w, i), w * kEach + i);
                a_row_id rid;
                an_index_key cols;
                blink_columns_key(k, cols);
                // The exact entry and the search by columns alone are both tried. The row found is
                // not compared, because two inserts of one writer can produce the same value.
                if (!t->EntryExists(k) || !t->FindRowId(cols, &rid)) missed++;
                lookups++;
            }
        };
    ASSERT_TRUE(store_file_test::run_task_bodies(runners, "blink readers", 2000000));
    EXPECT_EQ(missed.load(), 0);
    // The minimum numbers of lookups and splits make sure that the two really overlapped; without
    // them the test could pass with idle readers.
    EXPECT_GT(lookups.load(), 100u);
    EXPECT_GT(t->splits.load(), 50u);
    a_blink_check check;
    t->Validate(&check);
    EXPECT_TRUE(check.ok) << check.problem;
    // The writers do not look at their insert results, so this total of 4 * 6000 = 24000 entries
    // is what shows that none was refused.
    EXPECT_EQ(check.data_entries, uint64_t(kWriters) * kEach);
}

// Rows of values, found by row id for the long keys' comparisons.
struct ValueRows : BLinkRows {
    std::map<std::pair<uint32_t, uint16_t>, dfv_RowValues *> rows;
    const RequestHeap &heap;
    int marked = 0;
    explicit ValueRows(const RequestHeap &h) : heap(h) {}
    // Lends the key the stored row's values and keeps ownership in the map, so a row must outlive
    // the tree's use of it. A row that is not known answers false and leaves the key as it was.
    bool LoadKeyValues(const a_row_id &row, an_index_key &key) override {
        auto it = rows.find({row.page_index, row.slot});
        if (it == rows.end()) return false;
        key.values = it->second;
        key.value_order = 1;
        return true;
    }
    void MarkIndexReference(const a_row_id &) override { marked++; }
};

// Keys of every storage class (two columns, the second descending) and long
// keys of 242-255 column bytes come out of the tree in val_compare order.
TEST_F(BLinkFiles, EveryStorageClassAndLongKeysOrderAsValues) {
    RequestHeap heap;
    value_test::Gen g(heap);
    std::mt19937 rng(33);
    std::vector<int> domains(std::begin(value_test::kDomains), std::end(value_test::kDomains));
    // The minus sign just marks the long-key case; the domain itself is 21, taken back by the
    // absolute value in the loop.
    domains.push_back(-21);  // long keys: binary strings of 230-262 bytes tied in their first 237
    int32_t id = 10;
    for (int domain_case : domains) {
        const int domain = domain_case < 0 ? -domain_case : domain_case;
        IndexShape shape({domain, domain}, {true, false}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
        BLink *t = tree(shape, id++);
        ValueRows rows(heap);
        // The tree keeps a pointer to this local object, so it is cleared at the end of the round
        // before the object goes away.
        t->rows = &rows;
        a_blink_caller caller;
        const int n = domain_case < 0 ? 400 : 300;
        std::vector<std::unique_ptr<an_index_key>> keys;
        int longs = 0;
        for (int i = 0; i < n; i++) {
            dfv_RowValues *r = dfv_RowValues::NewCleared(heap.owner(), 2);
            for (unsigned c = 0; c < 2; c++) {
                a_value v;
                if (domain_case < 0) {
                    std::string s(size_t(230 + rng() % 33), 'q');
                    // The literal is two bytes, 0xFF and q, since q is no hex digit and ends the
                    // escape. From byte 237 on each byte is one of the two, so the strings differ
                    // late or just in length.
                    for (size_t j = 237; j < s.size(); j++) s[j] = "\xFFq"[rng() % 2];
                    v = bytes_value(heap, domain, s);
                } else {
                    v = g.make(domain);
                }
                r->SetValue(c, v);
                val_release(v);
            }
            // Fifty rows go on each page, so i = 123 becomes page 2, slot 23. The reverse, page *
            // 50 + slot, finds the key again for the failure message.
            const a_row_id rid{uint32_t(i / 50), 0, uint16_t(i % 50)};
            rows.rows[{rid.page_index, rid.slot}] = r;
            keys.emplace_back(new an_index_key);
            keys.back()->init(&shape.ref);
            keys.back()->build_from_row(*r, false, &rid);
            longs += keys.back()->is_long();
            ASSERT_EQ(t->InsertEntry(caller, *keys.back(), nullptr), BLINK_ST_OK) << domain_case;
        }
        if (domain_case < 0) {
            EXPECT_GT(longs, n / 2);
            EXPECT_EQ(rows.marked, longs) << "every long key marks its row";
        }
        struct Seen {
            // Page and slot are kept as a pair because that is how the row map is keyed.
            std::vector<std::pair<uint32_t, uint16_t>> order;
        } seen;
        a_blink_check check;
        t->Validate(
            &check,
            [](void *arg, const a_blink_key &k) {
                const uint8_t *r = k.bytes + k.length - 7;
                const uint32_t page = uint32_t(r[1]) << 24 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 8 | r[4];
                static_cast<Seen *>(arg)->order.emplace_back(page, uint16_t((uint16_t(r[5]) << 8 | r[6]) >> 1));
            },
            &seen);
        ASSERT_TRUE(check.ok) << domain_case << ": " << check.problem;
        ASSERT_EQ(seen.order.size(), size_t(n));
        int failures = 0;
        for (size_t i = 1; i < seen.order.size() && failures < 5; i++) {
            const dfv_RowValues *a = rows.rows[seen.order[i - 1]], *b = rows.rows[seen.order[i]];
            int c = val_compare(*a->ValuePtr(0), *b->ValuePtr(0));
            int want;
            if (c != VAL_EQUAL) {
                want = c == VAL_LESS ? -1 : 1;
            } else {
                c = val_compare(*a->ValuePtr(1), *b->ValuePtr(1));
                // The second column is descending, so a smaller value in front is wrong there and
                // gives 1. When both columns tie, the lower row id has to come first. A want of -1
                // means that the two entries stand in the right order.
                want = c == VAL_EQUAL ? (seen.order[i - 1] < seen.order[i] ? -1 : 1) : (c == VAL_LESS ? 1 : -1);
            }
            if (want != -1) {
                failures++;
                ADD_FAILURE() << "domain " << domain_case << ": entries " << i - 1 << " and " << i << " out of order"
                              << " lens " << keys[seen.order[i - 1].first * 50 + seen.order[i - 1].second]->length
                              << " " << keys[seen.order[i].first * 50 + seen.order[i].second]->length << " cmp "
                              << index_key_compare(*keys[seen.order[i - 1].first * 50 + seen.order[i - 1].second],
                                                   *keys[seen.order[i].first * 50 + seen.order[i].second]);
            }
        }
        if (domain_case < 0) {
            // Values that tie in their first 242 key bytes with stored ones
            // but were never inserted are not found.
            int absent_long = 0;
            for (int i = 0; i < 40; i++) {
                dfv_RowValues *r = dfv_RowValues::NewCleared(heap.owner(), 2);
                for (unsigned c = 0; c < 2; c++) {
                    std::string v(255, 'q');
                    // Stored strings hold nothing but q and 0xFF, so a z at byte 250 cannot match
                    // any of them. The difference lies beyond the bytes kept in the key, and the
                    // search has to go to the row values to see it.
                    v[250] = 'z';
                    v[251 + c] = char('a' + i % 26);
                    a_value val = bytes_value(heap, domain, v);
                    r->SetValue(c, val);
                    val_release(val);
                }
                an_index_key probe, cols;
                probe.init(&shape.ref);
                // No stored row has this id, so the probe cannot be mistaken for an entry of its
                // own.
                const a_row_id nowhere{7777, 0, 1};
                probe.build_from_row(*r, false, &nowhere);
                blink_columns_key(probe, cols);
                a_row_id found;
                EXPECT_FALSE(t->FindRowId(cols, &found)) << i;
                absent_long += probe.is_long();
                delete r;
            }
            EXPECT_EQ(absent_long, 40);
            // The low key of every page made by splitting a long high key
            // names that row through a map slot.
            uint32_t page = leftmost_leaf(t);
            int mapped = 0;
            // The first leaf was not made by splitting off to the right, so its low key is not
            // expected to name a row through the map.
            for (bool first = true; page != 0; first = false) {
                CacheInfo *e = cache_get_page(page, kDb, 1, 0, 0);
                BLinkEntryWalk w(e->image);
                w.next();
                const a_blink_key &low = w.key();
                if (!first && (low.flags & BLINK_ENTRY_LONG)) {
                    const uint8_t *ref = low.bytes + KEY_LONG_COLUMNS;
                    // The map reference is stored low byte first, unlike the row id at the key's
                    // end. The word at bytes 4 and 5 carries the map flag together with the slot
                    // number.
                    const uint16_t word = uint16_t(ref[4] | ref[5] << 8);
                    EXPECT_TRUE(word & BLINK_REF_MAP);
                    a_row_id row;
                    ASSERT_TRUE(t->MapRowId(uint32_t(ref[0]) | uint32_t(ref[1]) << 8, uint16_t(word & BLINK_REF_SLOT),
                                            &row));
                    // The row reached through the map must be the one that the key's own row id
                    // names; otherwise long comparisons would read the values of another row.
                    EXPECT_EQ(key_row(low.bytes, low.length), row.page_index << 8 | row.slot);
                    mapped++;
                }
                page = blink_right(e->image);
                cache_release_page(e);
            }
            EXPECT_GT(mapped, 0);
        }
        // Every key is found again through the tree.
        for (auto &k : keys) {
            ASSERT_TRUE(t->EntryExists(*k)) << domain_case;
            // A long key's descent compares it with its own row's values.
            if (k->is_long()) {
                EXPECT_TRUE(t->LongKeyRowMatch(*k, k->row_id()));
            }
            // Its columns find a row of equal values (the lowest row id of them).
            an_index_key cols;
            blink_columns_key(*k, cols);
            a_row_id found;
            ASSERT_TRUE(t->FindRowId(cols, &found)) << domain_case;
            // Random values can repeat, so the row found may be a different one with equal
            // columns. That is why values are compared and not row ids.
            const dfv_RowValues *mine = rows.rows[{k->row_id().page_index, k->row_id().slot}];
            const dfv_RowValues *theirs = rows.rows[{found.page_index, found.slot}];
            // Indexing the map with an unknown row would create a null entry, so a row id that was
            // never stored is caught here before it is dereferenced.
            ASSERT_NE(theirs, nullptr);
            EXPECT_EQ(val_compare(*mine->ValuePtr(0), *theirs->ValuePtr(0)), VAL_EQUAL) << domain_case;
            EXPECT_EQ(val_compare(*mine->ValuePtr(1), *theirs->ValuePtr(1)), VAL_EQUAL) << domain_case;
        }
        // The rows are freed after the last lookup, because comparing long keys reads their
        // values.
        for (auto &r : rows.rows) delete r.second;
        t->rows = nullptr;
    }
}

// Locks that refuse every pseudo row, or grant the n-th one asked.
struct CountingLocks : BLinkLocks {
    // Requests are counted from 1, so a grant_at of 3 grants the third, and the default of -1
    // matches no request.
    int asked = 0, grant_at = -1;
    std::vector<a_row_id> rows;
    int LockRow(const a_row_id &row, uint32_t mode) override {
        (void)mode;
        rows.push_back(row);
        return ++asked == grant_at ? BLINK_ST_OK : BLINK_ST_MUST_WAIT;
    }
    int Wait() override { return BLINK_ST_OK; }
    bool TryIndexLock(uint32_t, uint32_t, uint32_t) override { return true; }
    int LockTable(uint32_t, uint32_t) override { return BLINK_ST_OK; }
};

TEST_F(BLinkFiles, PlaceholderTriesAreBounded) {
    IndexShape shape({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    BLink *t = tree(shape);
    an_index_key k;
    blink_int_key(k, &shape.ref, 0x01020304, 0);
    CountingLocks refuse;
    a_blink_caller caller;
    caller.locks = &refuse;
    caller.connection_number = 12;
    a_row_id row;
    EXPECT_EQ(t->PlaceholderRowId(caller, k, &row), BLINK_ST_NOT_GRANTED);
    EXPECT_EQ(refuse.asked, int(2 * BLINK_PLACEHOLDER_TRIES)) << "tried for ever";
    // The first try: the key's column bytes XORed as 16-bit words from the
    // end (60 01 02 03 04: 0x0304 ^ 0x0102 ^ 0x60), modulo 16381.
    EXPECT_EQ(refuse.rows[0].slot, 0x4000 | ((0x0304 ^ 0x0102 ^ 0x60) % 16381));
    EXPECT_EQ(refuse.rows[0].dbspace, 0);
    EXPECT_EQ(refuse.rows[1].slot, 0x4000 | ((2 * (0x0304 ^ 0x0102 ^ 0x60)) % 16381));
    EXPECT_EQ(refuse.rows[101].dbspace, BLINK_PSEUDO_DBSPACE);
    // This later try takes its slot from the connection number, 0x4000 | 12 = 0x400C, and no
    // longer from the key.
    EXPECT_EQ(refuse.rows[101].slot, 0x4000 | 12);
    EXPECT_EQ(refuse.rows[0].page_index, 100u);
    CountingLocks grant;
    grant.grant_at = 3;
    caller.locks = &grant;
    ASSERT_EQ(t->PlaceholderRowId(caller, k, &row), BLINK_ST_OK);
    // The candidates depend on the key and the connection, not on chance, so the third one granted
    // here is the third one refused above.
    EXPECT_EQ(row.slot, refuse.rows[2].slot);
}

TEST_F(BLinkFiles, ForeignKeyParentChecks) {
    IndexShape parent({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    BLink *p = tree(parent, 1);
    a_blink_caller caller;
    an_index_key k;
    blink_int_key(k, &parent.ref, 5, 1);
    ASSERT_EQ(p->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    an_index fk;
    fk.kind = INDEX_KIND_FOREIGN;
    an_index_key present, absent;
    blink_columns_key(k, present);
    blink_int_key(k, &parent.ref, 6, 0);
    blink_columns_key(k, absent);
    // The flag starts with the opposite of the expected answer, so the check fails if the call
    // leaves it unset.
    bool missing = true;
    EXPECT_EQ(p->CheckAndHold(caller, &fk, present, &missing), BLINK_ST_OK);
    EXPECT_FALSE(missing);
    EXPECT_EQ(p->CheckAndHold(caller, &fk, absent, &missing), BLINK_ST_PARENT_MISSING);
    // Checked at commit: the key is reported missing and, with locks, held
    // by a placeholder entry under a pseudo row id.
    fk.fkey_flags = FKEY_AT_COMMIT;
    CountingLocks locks;
    locks.grant_at = 1;
    // Granting every request lets the first pseudo row succeed, so the placeholder is entered
    // without further tries.
    struct GrantAll : CountingLocks {
        int LockRow(const a_row_id &row, uint32_t) override {
            rows.push_back(row);
            return BLINK_ST_OK;
        }
    } all;
    caller.locks = &all;
    EXPECT_EQ(p->CheckAndHold(caller, &fk, absent, &missing), BLINK_ST_OK);
    EXPECT_TRUE(missing);
    a_row_id rid;
    ASSERT_TRUE(p->FindRowId(absent, &rid)) << "the placeholder holds the key";
    // Bit 0x4000 in the slot marks a pseudo row id, which is how a placeholder can be told from
    // the entry of a real row.
    EXPECT_EQ(rid.slot & 0x4000, 0x4000);
    a_blink_check check;
    p->Validate(&check);
    EXPECT_TRUE(check.ok) << check.problem;
    // The placeholder counts as data, so there are two entries: the row of value 5 and the hold on
    // value 6.
    EXPECT_EQ(check.data_entries, 2u);
    // A placeholder proves no parent: another hold still finds the key
    // missing, a check that cannot wait for the commit refuses it.
    missing = false;
    EXPECT_EQ(p->CheckAndHold(caller, &fk, absent, &missing), BLINK_ST_OK);
    EXPECT_TRUE(missing);
    fk.fkey_flags = 0;
    EXPECT_EQ(p->CheckAndHold(caller, &fk, absent, &missing), BLINK_ST_PARENT_MISSING);
    // The parent's own row takes the placeholder's place (no duplicate).
    blink_int_key(k, &parent.ref, 6, 3);
    ASSERT_EQ(p->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    ASSERT_TRUE(p->FindRowId(absent, &rid));
    EXPECT_EQ(rid.slot, 3) << "the real row replaced the placeholder";
    EXPECT_EQ(p->CheckAndHold(caller, &fk, absent, &missing), BLINK_ST_OK);
    EXPECT_FALSE(missing);
    a_blink_check after;
    p->Validate(&after);
    EXPECT_TRUE(after.ok) << after.problem;
    // Still two entries: the real row of value 6 took over the placeholder's entry and did not add
    // a third.
    EXPECT_EQ(after.data_entries, 2u);
}

}  // namespace
