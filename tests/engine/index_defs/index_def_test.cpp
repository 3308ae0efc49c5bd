// Index definitions and the common state of a physical index: the flags a
// reference summarises from its definitions, the statistics a physical
// index starts with and keeps (never below zero, the atomic maximum that
// leaves untracked distances alone, the clustering steps and their
// comparison for validation, the level count), its page sets, and counter
// changes from several threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/physidx_row.h"
#include "engine/catalog/table_def.h"
#include "engine/store/page_bitmap.h"
#include "engine/server/name_intern.h"
#include "engine/table/row_ptr.h"
#include "tests/engine/index_defs/state_index.h"

namespace {

// Attaching a definition recomputes the reference's summary, so flags must be set on each
// definition before its attach call. The test attaches a primary definition, then a foreign one,
// and checks the summary after each step.
TEST(IndexDef, ReferenceFlagsSummariseTheDefinitions) {
    an_index_ref ref;
    an_index pk, fk;
    pk.kind = INDEX_KIND_PRIMARY;
    pk.flags = INDEX_DEF_KEY | INDEX_DEF_UNIQUE | INDEX_DEF_UNIQUE_IN_EFFECT;
    pk.load_flags = 1;
    fk.kind = INDEX_KIND_FOREIGN;
    fk.flags2 = 0x02;
    cat_index_attach(&ref, &pk);
    // INDEX_DEF_KEY, UNIQUE and UNIQUE_IN_EFFECT carry over to their reference counterparts, while
    // PRIMARY and REFERENCEABLE follow from the primary definition as a whole. INDEX_DEF_NULLS is
    // not set on pk, so allows_nulls is false.
    EXPECT_EQ(ref.flags, INDEX_REF_UNIQUE | INDEX_REF_PRIMARY | INDEX_REF_UNIQUE_IN_EFFECT | INDEX_REF_KEY |
                             INDEX_REF_REFERENCEABLE);
    EXPECT_FALSE(ref.allows_nulls());
    EXPECT_EQ(ref.referencing_loaded, 1u);
    cat_index_attach(&ref, &fk);
    EXPECT_TRUE(ref.flags & INDEX_REF_HAS_FOREIGN);
    EXPECT_EQ(ref.flags2, INDEX_REF2_SOME_LOW_BITS);
    // Definitions are chained in attach order, so pk stays first and fk follows it. Each
    // definition also points back to its reference.
    EXPECT_EQ(pk.next, &fk);
    EXPECT_EQ(fk.ref, &ref);
    // A reference without definitions: no columns, ascending.
    an_index_ref empty;
    EXPECT_EQ(cat_index_column_count(&empty), 0u);
    EXPECT_EQ(cat_index_column(&empty, 0), nullptr);
    EXPECT_TRUE(cat_index_column_ascending(&empty, 3));
}

TEST(PhysicalIndex, StartsUnknownAndKeepsItsCounters) {
    TableDef table(nullptr, 100);
    table.table_id = 100;
    an_index_ref ref;
    // The last argument is the physical index id. The lock object id is that id plus 258, so 5
    // gives 263, while the lock table id comes from the table.
    a_state_index px(&ref, &table, 2, 5);
    EXPECT_EQ(px.lock_table_id, 100u);
    EXPECT_EQ(px.lock_object_id, 5 + 258);
    // In both statistics sets -1 means the value is not known yet, which differs from a count of
    // zero.
    for (const a_physical_index_stats *s : {&px.saved, &px.current}) {
        EXPECT_EQ(s->leaf_page_count, -1);
        EXPECT_EQ(s->depth, -1);
        EXPECT_EQ(s->key_value_count, -1);
        EXPECT_EQ(s->max_key_distance, -1);
    }
    EXPECT_EQ(px.saved.seq_transitions, -1);
    // The current transition counter starts at 0 rather than -1, so clustering steps can be added
    // to it straight away. The saved one stays -1 until something is saved.
    EXPECT_EQ(px.current.seq_transitions, 0);
    EXPECT_EQ(px.root, 0u);
    EXPECT_EQ(px.dirty, 0);
    // Unknown counts stay unknown; known ones never go below zero.
    px.add_leaf_pages(1);
    // A plain addition would turn -1 into 0 and make an unknown count look like an empty index.
    EXPECT_EQ(px.current.leaf_page_count, -1);
    px.current.leaf_page_count = 1;
    // 1 - 3 would be -2, which would be out of range, so the result is held at 0.
    px.add_leaf_pages(-3);
    EXPECT_EQ(px.current.leaf_page_count, 0);
    EXPECT_EQ(px.dirty, 1);
    // The maximum key distance: 0 (not tracked) and -1 are never raised.
    px.raise_key_distance(9);
    EXPECT_EQ(px.current.max_key_distance, -1);
    px.set_key_distance_tracking(false);
    px.raise_key_distance(9);
    EXPECT_EQ(px.current.max_key_distance, 0);
    // Switching tracking on has to leave a start value other than 0 and -1, otherwise the next
    // raise would be ignored too.
    px.set_key_distance_tracking(true);
    px.raise_key_distance(9);
    // A smaller distance leaves the maximum at 9.
    px.raise_key_distance(4);
    EXPECT_EQ(px.current.max_key_distance, 9);
    // Levels: down from nonzero only, up while at most 7.
    px.set_depth(0);
    px.decrement_levels();
    EXPECT_EQ(px.current.depth, 0);
    // Starting from 0, the first eight calls reach 8 and the remaining four change nothing.
    for (int i = 0; i < 12; i++) px.increment_levels();
    EXPECT_EQ(px.current.depth, 8);
    // Until this copy the saved set still holds its initial values. Counter changes go to the
    // current set.
    px.copy_current_to_saved();
    EXPECT_EQ(px.saved.depth, 8);
    EXPECT_EQ(px.saved.max_key_distance, 9);
}

TEST(PhysicalIndex, ClusteringStepsAndTheirComparison) {
    a_state_index px(nullptr, nullptr, 0, 1);
    // A step is judged by the pages of its two rows. A move to the next page counts as sequential,
    // and any other change of page within a counted dbspace is random with a distance class. The
    // classes are 100 pages wide and capped at 33: 100 pages give (100 - 1) / 100 + 1 = 1, 101
    // pages give 2, and 5000 pages would give 50 but are held at 33.
    struct Step {
        a_row_id from, to;
        int32_t seq, rand, distance;  // the deltas the step adds
    } steps[] = {
        {{10, 0, 1}, {10, 0, 7}, 0, 0, 0},     // same page
        {{10, 0, 1}, {11, 0, 0}, 1, 0, 0},     // next page
        {{11, 0, 1}, {10, 0, 0}, 0, 1, 1},     // back one page
        {{10, 0, 1}, {111, 0, 0}, 0, 1, 2},    // 101 pages: class 2
        {{10, 0, 1}, {110, 0, 0}, 0, 1, 1},    // 100 pages: class 1
        {{0, 0, 1}, {5000, 0, 0}, 0, 1, 33},   // beyond 3300
        {{10, 1, 1}, {11, 0, 0}, 0, 1, 33},    // another dbspace is far away
        {{10, 4, 1}, {11, 4, 0}, 0, 0, 0},     // dbspaces from 4 up are not counted
    };
    for (const Step &s : steps) {
        // The counters keep accumulating over all steps, so each step is checked by its difference
        // from the values read just before it.
        const int32_t seq = px.current.seq_transitions, rand = px.current.rand_transitions,
                      dist = px.current.rand_distance;
        px.add_step(s.from, s.to);
        EXPECT_EQ(px.current.seq_transitions - seq, s.seq) << s.to.page_index;
        EXPECT_EQ(px.current.rand_transitions - rand, s.rand) << s.to.page_index;
        EXPECT_EQ(px.current.rand_distance - dist, s.distance) << s.to.page_index;
    }
    a_physical_index_stats recount;
    // After the steps above, the counters stand at 1 sequential transition, 5 random ones and a
    // total distance of 1 + 2 + 1 + 33 + 33 = 70. The copy therefore starts out equal, and each
    // change below makes one more field differ.
    recount.copy_from(px.current);
    EXPECT_EQ(px.current.compare_clustering(recount), 0u);
    recount.rand_distance = recount.rand_distance + 1;
    EXPECT_EQ(px.current.compare_clustering(recount), uint32_t(MSG_INDEX_RAND_DISTANCE_DIFFERS));
    // The distance still differs here, yet the transition message is returned. The comparison
    // reports the first difference in the order sequential transitions, random transitions,
    // distance, which is why the test breaks the fields in reverse order.
    recount.rand_transitions = 0;
    EXPECT_EQ(px.current.compare_clustering(recount), uint32_t(MSG_INDEX_RAND_TRANSITIONS_DIFFER));
    recount.seq_transitions = 0;
    EXPECT_EQ(px.current.compare_clustering(recount), uint32_t(MSG_INDEX_SEQ_TRANSITIONS_DIFFER));
    px.current.clear_clustering();
    EXPECT_EQ(px.current.rand_distance, 0);
}

TEST(PhysicalIndex, PageSetsMarkTheStateDirty) {
    a_state_index px(nullptr, nullptr, 0, 1);
    px.allocation_bitmap = new PageBitMap(4096, 0, 0, false, nullptr);
    px.long_value_bitmap = new PageBitMap(4096, 0, 0, false, nullptr);
    // Index pages go to the allocation set and map pages to the long-value set. The same page
    // number in the other set is unaffected, which the checks on page 41 show.
    px.add_index_page(40);
    px.add_map_page(41);
    // No counter was changed here, so the page sets alone are enough to mark the state as needing
    // to be written.
    EXPECT_EQ(px.dirty, 1);
    EXPECT_TRUE(px.allocation_bitmap->Test(40));
    EXPECT_FALSE(px.allocation_bitmap->Test(41));
    EXPECT_TRUE(px.long_value_bitmap->Test(41));
    px.drop_index_page(40);
    px.drop_map_page(41);
    EXPECT_FALSE(px.allocation_bitmap->Test(40));
    EXPECT_FALSE(px.long_value_bitmap->Test(41));
    // After a discard the pointer is null, so a caller must not use the set without assigning a
    // new one.
    px.discard();
    EXPECT_EQ(px.allocation_bitmap, nullptr);
}

// Inserters and deleters change the counters at once: every change counts.
TEST(PhysicalIndex, CountersUnderConcurrentChanges) {
    a_state_index px(nullptr, nullptr, 0, 1);
    // The start value keeps the count far from the floor at zero. Three threads subtract 20000
    // each, so it can fall to 940000 at worst; if it touched zero, decrements would be cut off and
    // the final sum would no longer match.
    px.current.leaf_page_count = 1000000;
    // The count must be a known value before the threads start, because additions to an unknown
    // count are ignored.
    px.current.key_value_count = 0;
    px.set_key_distance_tracking(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&px, t] {
            for (int i = 0; i < 20000; i++) {
                // Odd threads add and even threads subtract. With three of each the changes
                // cancel, and a lost update shows up as a difference from the start value.
                px.add_leaf_pages(t % 2 ? 1 : -1);
                px.add_key_values(1);
                // Each thread raises through its own range of 20000 values, so threads compete
                // with different maxima. The largest is 5 * 20000 + 19999 = 119999, and a late
                // raise from a slower thread must not overwrite it with a smaller value.
                px.raise_key_distance(t * 20000 + i);
                px.add_clustering(1, 2, 3);
            }
        });
    // All threads must have finished before the counters are read; joining is also required before
    // the thread objects are destroyed.
    for (auto &th : threads) th.join();
    EXPECT_EQ(px.current.leaf_page_count, 1000000);
    EXPECT_EQ(px.current.key_value_count, 6 * 20000);
    EXPECT_EQ(px.current.max_key_distance, 5 * 20000 + 19999);
    EXPECT_EQ(px.current.rand_distance, 3 * 6 * 20000);
}

// The stored ISYSPHYSIDX row, byte by byte: null bitmap, fixed values
// little-endian in column order, then the in-row page sets.
TEST(PhysIdxRow, StoredBytesAndRoundTrip) {
    a_physidx_row row;
    // The four bytes of this id all differ, so a wrong byte order or a shifted field changes the
    // encoded result.
    row.table_id = 0x01020304;
    row.phys_index_id = 5;
    row.root = 0x30000007;
    row.key_value_count = 100;
    row.leaf_page_count = 3;
    row.depth = 2;
    // The unknown marker is stored like any other value, as a signed number with all bits set.
    row.max_key_distance = -1;
    row.seq_transitions = 7;
    row.rand_transitions = 8;
    row.rand_distance = 9;
    row.has_allocation_bitmap = true;
    row.allocation_bitmap = {0xAA, 0xBB};
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(physidx_row_encode(row, &bytes));
    const std::vector<uint8_t> expected = {
        0x80, 0x04, 0x03, 0x02, 0x01, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x30, 0x64, 0x00, 0x00,
        0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x08,
        0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB};
    EXPECT_EQ(bytes, expected);

    // Both sets, the second long enough for the three-byte length header.
    row.has_long_value_bitmap = true;
    row.long_value_bitmap.assign(200, 0x5C);
    bytes.clear();
    ASSERT_TRUE(physidx_row_encode(row, &bytes));
    // The first set takes one length byte and 2 data bytes; the second takes a three-byte header
    // and 200 data bytes. The second header therefore starts 3 bytes after the fixed part.
    ASSERT_EQ(bytes.size(), PHYSIDX_FIXED_BYTES + 3u + 3u + 200u);
    // 0x80 announces the allocation set and 0x40 the long-value set. A set bit means the value is
    // present.
    EXPECT_EQ(bytes[0], 0xC0);
    // The long header is the marker 0xFF followed by a two-byte length with the high byte first,
    // unlike the fixed values, which are stored low byte first.
    EXPECT_EQ(bytes[PHYSIDX_FIXED_BYTES + 3], 0xFF);
    EXPECT_EQ(bytes[PHYSIDX_FIXED_BYTES + 4], 0x00);
    EXPECT_EQ(bytes[PHYSIDX_FIXED_BYTES + 5], 200);
    a_physidx_row back;
    ASSERT_TRUE(physidx_row_decode(bytes.data(), uint32_t(bytes.size()), &back));
    EXPECT_EQ(back.table_id, row.table_id);
    EXPECT_EQ(back.phys_index_id, row.phys_index_id);
    EXPECT_EQ(back.root, row.root);
    EXPECT_EQ(back.key_value_count, 100);
    EXPECT_EQ(back.leaf_page_count, 3);
    EXPECT_EQ(back.depth, 2);
    EXPECT_EQ(back.max_key_distance, -1);
    EXPECT_EQ(back.seq_transitions, 7);
    EXPECT_EQ(back.rand_transitions, 8);
    EXPECT_EQ(back.rand_distance, 9);
    EXPECT_EQ(back.allocation_bitmap, row.allocation_bitmap);
    EXPECT_EQ(back.long_value_bitmap, row.long_value_bitmap);

    // NULL page sets take no bytes.
    a_physidx_row bare;
    bytes.clear();
    ASSERT_TRUE(physidx_row_encode(bare, &bytes));
    // The fixed size includes the leading bitmap byte, so a row without page sets is exactly that
    // long.
    EXPECT_EQ(bytes.size(), size_t(PHYSIDX_FIXED_BYTES));
    EXPECT_EQ(bytes[0], 0x00);
    // The output object still holds both page sets from the previous decode, so decoding has to
    // clear the absent ones and not merely skip them.
    ASSERT_TRUE(physidx_row_decode(bytes.data(), uint32_t(bytes.size()), &back));
    EXPECT_FALSE(back.has_allocation_bitmap);
    EXPECT_TRUE(back.allocation_bitmap.empty());

    // A page set wider than a row can hold in-row is refused.
    bare.has_allocation_bitmap = true;
    bare.allocation_bitmap.assign(ROW_MAX_IN_ROW + 1, 0);
    bytes.clear();
    EXPECT_FALSE(physidx_row_encode(bare, &bytes));
    // The size is checked before anything is appended, so a refused row leaves no partial bytes in
    // the buffer.
    EXPECT_TRUE(bytes.empty());
}

TEST(PhysIdxRow, BadBytesAreRefused) {
    a_physidx_row row;
    row.table_id = 77;
    row.has_allocation_bitmap = row.has_long_value_bitmap = true;
    row.allocation_bitmap = {1, 2, 3};
    row.long_value_bitmap = {4};
    std::vector<uint8_t> good;
    ASSERT_TRUE(physidx_row_encode(row, &good));
    a_physidx_row out;
    // This marker differs from the encoded id 77, so a decoder that wrote fields before finishing
    // its checks would be noticed.
    out.table_id = 12345;
    // Every cut of the row is refused and leaves the output alone.
    for (uint32_t cut = 0; cut < good.size(); cut++) {
        EXPECT_FALSE(physidx_row_decode(good.data(), cut, &out)) << cut;
        EXPECT_EQ(out.table_id, 12345u);
    }
    // Each case starts from a fresh copy of the good row, so a refusal can be traced to the one
    // changed byte.
    auto changed = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = good;
        b[at] = v;
        return b;
    };
    const size_t var = PHYSIDX_FIXED_BYTES;
    // The variable part is a length 3 with its three bytes, then a length 1 with its byte. A
    // length of 0x7F asks for 127 bytes where 5 remain. Clearing the second presence bit leaves
    // the last value's two bytes unread, and unread bytes make the row invalid.
    std::vector<std::vector<uint8_t>> bad = {
        changed(0, 0xE0),          // a null bit no column has
        changed(var, 0x83),        // a long-value reference
        changed(var, 0x7F),        // a length running past the end
        changed(var, 0xFF),        // a three-byte header cut short
        changed(0, 0x80),          // a present value the bitmap does not announce
    };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);  // bytes after the last value
    bad.push_back(longer);
    for (size_t i = 0; i < bad.size(); i++) {
        EXPECT_FALSE(physidx_row_decode(bad[i].data(), uint32_t(bad[i].size()), &out)) << i;
        EXPECT_EQ(out.table_id, 12345u);
    }
    EXPECT_FALSE(physidx_row_decode(nullptr, 0, &out));
}

// A physical index's state goes to its row and back, page sets included.
TEST(PhysIdxRow, StateRoundTrip) {
    TableDef table(nullptr, 300);
    table.table_id = 300;
    a_state_index px(nullptr, &table, 0, 2);
    px.allocation_bitmap = new PageBitMap(4096, 0, 0, false, nullptr);
    px.long_value_bitmap = new PageBitMap(4096, 0, 0, false, nullptr);
    // The pages are spread out on purpose: two neighbours, one at some distance, and one above
    // 65535 that would be damaged by a 16-bit page number.
    for (a_page_number p : {40u, 41u, 900u, 70000u}) px.add_index_page(p);
    px.add_map_page(55);
    px.root = 40;
    px.current.leaf_page_count = 3;
    px.current.key_value_count = 1234;
    px.set_depth(2);
    // Tracking has to be switched on before the distance is raised, otherwise the maximum would
    // stay unknown.
    px.set_key_distance_tracking(true);
    px.raise_key_distance(17);
    px.add_clustering(4, 5, 6);
    a_physidx_row row;
    // The row is built from the current counters. The saved set was not updated in this test, so
    // taking it would store -1 values.
    ASSERT_TRUE(physidx_row_from_state(px, &row));
    EXPECT_EQ(row.table_id, 300u);
    EXPECT_EQ(row.phys_index_id, 2u);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(physidx_row_encode(row, &bytes));
    a_physidx_row back;
    ASSERT_TRUE(physidx_row_decode(bytes.data(), uint32_t(bytes.size()), &back));

    a_state_index other(nullptr, &table, 0, 3);
    // The row carries index id 2 while this object has id 3. The ids must agree before any state
    // is taken over.
    EXPECT_FALSE(physidx_row_to_state(back, &other));  // another index's row
    a_state_index loaded(nullptr, &table, 0, 2);
    // Both bitmaps are created empty beforehand and loading fills them from the row.
    loaded.allocation_bitmap = new PageBitMap(4096, 0, 0, false, nullptr);
    loaded.long_value_bitmap = new PageBitMap(4096, 0, 0, false, nullptr);
    ASSERT_TRUE(physidx_row_to_state(back, &loaded));
    for (a_page_number p : {40u, 41u, 900u, 70000u}) EXPECT_TRUE(loaded.allocation_bitmap->Test(p)) << p;
    EXPECT_FALSE(loaded.allocation_bitmap->Test(55));
    EXPECT_TRUE(loaded.long_value_bitmap->Test(55));
    EXPECT_EQ(loaded.root, 40u);
    // Loading sets the current and the saved state alike, since what was just read is what is
    // stored.
    EXPECT_EQ(loaded.saved_root, 40u);
    for (const a_physical_index_stats *s : {&loaded.current, &loaded.saved}) {
        EXPECT_EQ(s->leaf_page_count, 3);
        EXPECT_EQ(s->key_value_count, 1234);
        EXPECT_EQ(s->depth, 2);
        EXPECT_EQ(s->max_key_distance, 17);
        EXPECT_EQ(s->compare_clustering(px.current), 0u);
    }
    // A page set that does not read is refused.
    back.allocation_bitmap = {0x01, 0x02, 0x03};
    a_state_index broken(nullptr, &table, 0, 2);
    broken.allocation_bitmap = new PageBitMap(4096, 0, 0, false, nullptr);
    EXPECT_FALSE(physidx_row_to_state(back, &broken));
}

// Counts destructor runs of a_counted_index across tests, so users either reset it or compare
// against an earlier value.
int g_released = 0;

// Names, column slots and estimates of virtual references, the names of
// definitions, and the column objects of a definition.
class IndexNames : public ::testing::Test {
protected:
    void SetUp() override {
        // The name table is created first and destroyed last, because the table and its columns
        // hold names from it.
        names = nametab_create(nullptr);
        table = new TableDef(nullptr, 510);
        table->table_id = 510;
        table->dbspace = 3;
        table->name = nametab_intern(names, "t", 1);
        a = a_column_def::make_new(table, 1, "a", true, nullptr, DOM_INT);
        b = a_column_def::make_new(table, 2, "b", true, nullptr, DOM_INT);
        c = a_column_def::make_new(table, 3, "c", true, nullptr, DOM_INT);
    }
    void TearDown() override {
        const int released = g_released;
        // This has to be read before the table is deleted. A test that leaves references in the
        // table must give them counted physical indexes, or the check below fails.
        const bool had_indexes = table->indexes != nullptr;
        delete table;
        if (had_indexes) {
            EXPECT_GT(g_released, released);
        }
        // The count is taken after the table is gone, since deleting it is what releases its name
        // and its columns' names. A name that a test forgot to release fails here.
        EXPECT_EQ(nametab_count(names), 0u);  // every reference was dropped
        nametab_destroy(names);
    }
    NameTable *names = nullptr;
    TableDef *table = nullptr;
    a_column_def *a = nullptr, *b = nullptr, *c = nullptr;
};

TEST_F(IndexNames, VirtualIndexes) {
    a_virtual_index v;
    v.columns[0] = a;
    v.columns[1] = b;
    v.order[0] = VIRTUAL_ORDER_ASC;
    v.order[1] = VIRTUAL_ORDER_DESC;
    v.estimate = 12.5f;
    v.levels = 3;
    an_index_ref ref;
    ref.flags = INDEX_REF_VIRTUAL;
    ref.virtual_index = &v;
    // The made-up name is the table name and a dot, then each column followed by a comma,
    // including the last. Descending columns get " desc" before their comma; ascending ones get
    // nothing.
    EXPECT_STREQ(cat_index_name(&ref), "t.a,b desc,");
    EXPECT_EQ(cat_index_column_count(&ref), 2u);
    EXPECT_EQ(cat_index_column(&ref, 1), b);
    // The column list ends at the first empty slot. Position 2 is such a slot, and position 9 lies
    // beyond the eight slots, so it must be refused without reading the array.
    EXPECT_EQ(cat_index_column(&ref, 2), nullptr);
    EXPECT_EQ(cat_index_column(&ref, 9), nullptr);
    EXPECT_TRUE(cat_index_column_ascending(&ref, 0));
    EXPECT_FALSE(cat_index_column_ascending(&ref, 1));
    EXPECT_TRUE(cat_index_column_ascending(&ref, 8));
    EXPECT_EQ(cat_index_level_estimate(&ref), 3);
    EXPECT_FLOAT_EQ(cat_index_page_estimate(&ref), 12.5f);
    // The virtual index sets no dbspace of its own; 3 is the dbspace of the fixture's table.
    EXPECT_EQ(cat_index_dbspace(&ref), 3);
    // A name object wins over the made-up name.
    InternedName *given = nametab_intern(names, "ix_ab", 5);
    v.name = given;
    EXPECT_STREQ(cat_index_name(&ref), "ix_ab");
    // The pointer is cleared before the test gives up its reference, so the virtual index does not
    // keep a name that may be gone.
    v.name = nullptr;
    nametab_release(given);
    // Eight columns fill the name buffer with every separator.
    a_virtual_index wide;
    // Even positions get c and odd ones b, so the last column, at position 7, is b and carries the
    // longest suffix.
    for (uint32_t i = 0; i < VIRTUAL_INDEX_COLUMNS; i++) wide.columns[i] = i % 2 ? b : c;
    wide.order[7] = VIRTUAL_ORDER_DESC;
    an_index_ref wide_ref;
    wide_ref.flags = INDEX_REF_VIRTUAL;
    wide_ref.virtual_index = &wide;
    EXPECT_EQ(cat_index_column_count(&wide_ref), 8u);
    EXPECT_STREQ(cat_index_name(&wide_ref), "t.c,b,c,b,c,b,c,b desc,");

    // Without a virtual object: 1 level, 1.0 pages, ascending, dbspace 15.
    an_index_ref bare;
    bare.flags = INDEX_REF_VIRTUAL;
    EXPECT_EQ(cat_index_level_estimate(&bare), 1);
    EXPECT_FLOAT_EQ(cat_index_page_estimate(&bare), 1.0f);
    EXPECT_TRUE(cat_index_column_ascending(&bare, 0));
    EXPECT_EQ(cat_index_column_count(&bare), 0u);
    EXPECT_EQ(cat_index_dbspace(&bare), 15);
    EXPECT_EQ(cat_index_name(&bare), nullptr);
}

TEST_F(IndexNames, SameVirtualColumns) {
    auto make = [](a_virtual_index *v, an_index_ref *r) {
        r->flags = INDEX_REF_VIRTUAL;
        r->virtual_index = v;
    };
    a_virtual_index x, y;
    an_index_ref rx, ry;
    make(&x, &rx);
    make(&y, &ry);
    x.columns[0] = a, x.columns[1] = b;
    y.columns[0] = a, y.columns[1] = b;
    x.order[0] = x.order[1] = y.order[0] = y.order[1] = VIRTUAL_ORDER_ASC;
    EXPECT_TRUE(cat_index_same_virtual_columns(&rx, &ry));
    y.columns[0] = b, y.columns[1] = a;  // swapped and ordered: not the same
    EXPECT_FALSE(cat_index_same_virtual_columns(&rx, &ry));
    // Relaxing y is enough: x keeps its ascending order, and the swapped columns still match.
    y.order[0] = y.order[1] = VIRTUAL_ORDER_UNORDERED;  // unordered: any position
    EXPECT_TRUE(cat_index_same_virtual_columns(&rx, &ry));
    y.unique = true;
    EXPECT_FALSE(cat_index_same_virtual_columns(&rx, &ry));
    y.unique = false;
    y.columns[1] = c;
    EXPECT_FALSE(cat_index_same_virtual_columns(&rx, &ry));
    y.columns[2] = a;  // three columns against two
    EXPECT_FALSE(cat_index_same_virtual_columns(&rx, &ry));
    an_index_ref real;
    // A reference without the virtual flag has no virtual columns to compare, so the answer is
    // false.
    EXPECT_FALSE(cat_index_same_virtual_columns(&rx, &real));
}

TEST_F(IndexNames, DefinitionNamesColumnsAndEstimates) {
    an_index_ref ref;
    a_state_index px(&ref, table, 3, 4);
    ref.physical = &px;
    an_index *def = new an_index;
    def->table = table;
    def->index_number = 9;
    // The last value is the ascending flag. The key starts with b, whose column id is 2, so key
    // order and column id order differ and a mix-up between them shows in the checks below.
    def->columns.push_back({b, {0, 0, 0}, 1});
    def->columns.push_back({a, {0, 0, 0}, 0});
    cat_index_attach(&ref, def);
    EXPECT_EQ(cat_index_name(&ref), nullptr);
    EXPECT_EQ(cat_index_def_name(def), nullptr);
    InternedName *first = nametab_intern(names, "pk_t", 4);
    cat_index_set_name(def, first);
    nametab_release(first);  // the definition holds its own reference
    EXPECT_STREQ(cat_index_name(&ref), "pk_t");
    InternedName *second = nametab_intern(names, "uq_t", 4);
    // Replacing a name must release the one held before, or pk_t would still be counted when the
    // fixture is torn down.
    cat_index_set_name(def, second);
    nametab_release(second);
    EXPECT_STREQ(cat_index_def_name(def), "uq_t");
    EXPECT_TRUE(cat_index_contains_column(def, a));
    EXPECT_FALSE(cat_index_contains_column(def, c));

    // Estimates of a real reference come from the physical index.
    px.current.depth = 2;
    px.current.leaf_page_count = 40;
    EXPECT_EQ(cat_index_level_estimate(&ref), 2);
    EXPECT_FLOAT_EQ(cat_index_page_estimate(&ref), 40.0f);
    EXPECT_EQ(cat_index_dbspace(&ref), 3);

    // Column objects: one per key column, built once.
    cat_index_build_column_objects(def);
    // The second call must add nothing. Duplicates would make the walk below return a third object
    // where it expects the end.
    cat_index_build_column_objects(def);
    struct Want {
        uint32_t position, column_id;
        bool ascending;
    } want[] = {{0, 2, true}, {1, 1, false}};
    // A null cursor starts at the first object, and each call moves it on. To walk again, the
    // cursor must be set back to null, as is done after the third column is added.
    an_ixcol *cursor = nullptr;
    for (const Want &w : want) {
        an_ixcol *o = cat_index_next_column_object(def, &cursor);
        ASSERT_NE(o, nullptr);
        const IIndexColumn &ic = *o;
        EXPECT_EQ(ic.table_id(), 510u);
        EXPECT_EQ(ic.index_number(), 9u);
        EXPECT_EQ(ic.position(), w.position);
        EXPECT_EQ(ic.column_id(), w.column_id);
        EXPECT_EQ(ic.ascending(), w.ascending);
    }
    EXPECT_EQ(cat_index_next_column_object(def, &cursor), nullptr);
    // A column added later gets its object; the others stay.
    def->columns.push_back({c, {0, 0, 0}, 1});
    cat_index_build_column_objects(def);
    cursor = nullptr;
    uint32_t n = 0;
    while (cat_index_next_column_object(def, &cursor) != nullptr) n++;
    EXPECT_EQ(n, 3u);

    // Walking the key columns: b (id 2) asc, a (id 1) desc, c (id 3) asc.
    uint32_t at = 0;
    EXPECT_EQ(cat_index_next_column(def, &at)->column, b);
    EXPECT_EQ(cat_index_next_column(def, &at)->column, a);
    EXPECT_EQ(cat_index_next_column(def, &at)->column, c);
    EXPECT_EQ(cat_index_next_column(def, &at), nullptr);
    // This walk is keyed by column id instead of position: 0 asks for the first key column, and an
    // id asks for the one after it in key order. The result 0 covers both the end of the key and
    // an id that is not part of it.
    EXPECT_EQ(cat_index_next_column_id(def, 0), 2u);
    EXPECT_EQ(cat_index_next_column_id(def, 2), 1u);
    EXPECT_EQ(cat_index_next_column_id(def, 1), 3u);
    EXPECT_EQ(cat_index_next_column_id(def, 3), 0u);
    EXPECT_EQ(cat_index_next_column_id(def, 99), 0u);
    // The comparison needs the same count, the same column ids in the same order, and the same
    // direction at each position; each of the other arrays or counts breaks one of these.
    const an_index_column_spec same[] = {{2, 'A'}, {1, 'D'}, {3, 'A'}};
    const an_index_column_spec flipped[] = {{2, 'A'}, {1, 'A'}, {3, 'A'}};
    const an_index_column_spec reordered[] = {{1, 'D'}, {2, 'A'}, {3, 'A'}};
    EXPECT_TRUE(cat_index_same_columns(def, same, 3));
    EXPECT_FALSE(cat_index_same_columns(def, same, 2));
    EXPECT_FALSE(cat_index_same_columns(def, flipped, 3));
    EXPECT_FALSE(cat_index_same_columns(def, reordered, 3));

    TableDef other(nullptr, 511);
    // Moving a definition also moves the physical index behind its reference, so both keep naming
    // the same table.
    cat_index_set_table(def, &other);
    EXPECT_EQ(px.table, &other);
    delete def;  // frees the column objects and drops the name
}

// A physical index that counts its releases.
class a_counted_index : public a_state_index {
public:
    using a_state_index::a_state_index;
    // The override lets the count work when the object is deleted through a base class pointer, as
    // happens when its reference is removed.
    ~a_counted_index() override { g_released++; }
};

TEST_F(IndexNames, RemovingTheLastDefinitionFreesTheReference) {
    // The checks below use absolute counts, so what earlier tests released must not be included.
    g_released = 0;
    // References and physical indexes are allocated on the heap here because removing the last
    // definition deletes both.
    an_index_ref *shared = new an_index_ref;
    shared->physical = new a_counted_index(shared, table, 3, 1);
    an_index *pk = new an_index, *uq = new an_index;
    pk->kind = INDEX_KIND_PRIMARY;
    pk->flags = INDEX_DEF_KEY | INDEX_DEF_UNIQUE;
    uq->flags = INDEX_DEF_UNIQUE | INDEX_DEF_NULLS;
    cat_index_attach(shared, pk);
    cat_index_attach(shared, uq);
    an_index_ref *second = new an_index_ref;
    second->physical = new a_counted_index(second, table, 3, 2);
    cat_index_attach(second, new an_index);
    shared->next = second;
    table->indexes = shared;

    // Removal takes the first definition of the table's first reference and hands it to the
    // caller, who must delete it. The reference survives as long as another definition uses it.
    EXPECT_EQ(cat_index_remove_first(table), pk);
    EXPECT_EQ(pk->next, nullptr);
    EXPECT_EQ(table->indexes, shared);
    EXPECT_FALSE(shared->flags & INDEX_REF_PRIMARY);  // summarised from uq alone
    EXPECT_TRUE(shared->allows_nulls());
    EXPECT_EQ(g_released, 0);
    delete pk;
    an_index *last = cat_index_remove_first(table);
    EXPECT_EQ(last, uq);
    EXPECT_EQ(g_released, 1);  // the reference and its physical index went
    // The table's list moves on to the next reference, so repeated calls work through all
    // definitions in order.
    EXPECT_EQ(table->indexes, second);
    delete last;
    // The table's teardown removes what is left (second and its index).
}

TEST(IndexRemove, TableWithoutReferences) {
    TableDef t(nullptr, 600);
    // Null marks the end, which lets a caller remove definitions in a loop without testing the
    // list first.
    EXPECT_EQ(cat_index_remove_first(&t), nullptr);
}

}  // namespace
