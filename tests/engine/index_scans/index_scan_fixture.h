// The index scans' fixture: the table storage fixture's table (id int not
// null, note varchar) with a B-link index over id, kept up to date by the
// sessions the way the DML writer keeps an index: an insert adds the entry,
// a delete marks it deleted, an update that changes the id does both, and a
// rollback undoes the entry changes newest first. Scans run through the row
// scan with a BLinkScan walker and collect (id, row id, note) in order.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink.h"
#include "engine/table/blink_scan.h"
#include "engine/values/row.h"
#include "tests/engine/table_storage/table_fixture.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace index_scan_test {

using table_test::a_test_row;
using table_test::read_test_row;

constexpr int kDomainInt = 5;
constexpr int kDomainVarchar = 15;

// One row an index scan returned.
struct a_hit {
    int32_t id = 0;
    uint32_t page = 0;
    uint16_t slot = 0;
    bool has_note = false;
    std::string note;
    bool operator==(const a_hit &o) const {
        return id == o.id && page == o.page && slot == o.slot && has_note == o.has_note && note == o.note;
    }
    bool operator<(const a_hit &o) const {
        if (id != o.id) return id < o.id;
        if (page != o.page) return page < o.page;
        return slot < o.slot;
    }
};

inline void PrintTo(const a_hit &h, std::ostream *os) {
    *os << "{" << h.id << " @" << h.page << "." << h.slot << (h.has_note ? " note" : "") << "}";
}

inline a_value int_value(int32_t v) {
    a_value out = value_test::fresh();
    val_set_data(out, uintptr_t(uint32_t(v)), 0, kDomainInt, false);
    return out;
}

// Collects the rows handed to it, keeping the id of the row accepted last
// as the values the snapshot key check reads.
class HitCollector : public a_scan_consumer {
public:
    explicit HitCollector(const void *heap, uint32_t room = 5) : room_(room) {
        values_ = dfv_RowValues::NewCleared(heap, 2);
    }
    ~HitCollector() override { delete values_; }
    bool Evaluate(a_row_access *a, const a_row_id &rid) override {
        a_test_row r;
        if (!read_test_row(a, &r)) {
            bad++;
            return false;
        }
        a_hit h;
        h.id = r.id;
        h.page = rid.page_index;
        h.slot = rid.slot;
        h.has_note = r.has_note;
        h.note = r.note;
        hits.push_back(h);
        a_value v = int_value(r.id);
        values_->SetValue(0, v);
        val_release(v);
        in_packet++;
        return true;
    }
    void Withdraw() override {
        hits.pop_back();
        in_packet--;
        withdrawn++;
    }
    bool Full() override { return in_packet >= room_; }
    const dfv_Row *RowValues() override { return values_; }

    std::vector<a_hit> hits;
    uint32_t in_packet = 0;
    int bad = 0, withdrawn = 0;

private:
    uint32_t room_;
    dfv_RowValues *values_;
};

// A range of ids: a missing bound is open; inclusive or not.
struct a_range {
    bool has_low = false, low_inclusive = true;
    int32_t low = 0;
    bool has_high = false, high_inclusive = true;
    int32_t high = 0;
    bool contains(int32_t id) const {
        if (has_low && (low_inclusive ? id < low : id <= low)) return false;
        if (has_high && (high_inclusive ? id > high : id >= high)) return false;
        return true;
    }
};

class IndexScans : public table_test::TableStorage {
protected:
    void SetUp() override {
        TableStorage::SetUp();
        id_col = a_column_def::make_new(table, 1, "id", false, nullptr, kDomainInt);
        a_column_def::make_new(table, 2, "note", true, nullptr, kDomainVarchar);
        table->NumberColumns();
        table->nullable_count = 1;
        table->column_count = 2;
        an_index_column ic;
        ic.column = id_col;
        ic.order = 1;
        def.columns.push_back(ic);
        def.table = table;
        def.flags = INDEX_DEF_CREATED;
        def.kind = INDEX_KIND_OTHER;
        cat_index_attach(&ref, &def);
        tree = new BLink(&ref, table, db, 0, 1);
        ref.physical = tree;
    }
    void TearDown() override {
        ref.physical = nullptr;
        delete tree;
        TableStorage::TearDown();
    }

public:
    // The index entry of a row.
    void entry_key(an_index_key &k, int32_t id, const a_row_id &rid) {
        dfv_RowValues *r = dfv_RowValues::NewCleared(nullptr, 2);
        a_value v = int_value(id);
        r->SetValue(0, v);
        val_release(v);
        k.init(&ref);
        k.build_from_row(*r, false, &rid);
        k.values = nullptr;  // the bytes of an int key say everything
        delete r;
    }

    void add_entry(int32_t id, const a_row_id &rid) {
        an_index_key k;
        entry_key(k, id, rid);
        a_blink_caller caller;
        ASSERT_EQ(tree->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    }

    // Marks the entry deleted in its leaf, as an index delete does.
    void mark_entry_deleted(int32_t id, const a_row_id &rid) {
        an_index_key k;
        entry_key(k, id, rid);
        ASSERT_EQ(tree->Open(), BLINK_ST_OK);
        uint32_t page = leftmost_leaf();
        while (page != 0) {
            CacheInfo *e = cache_get_page(uint32_t(tree->dbspace) << 28 | page, db->database_number, 0, 0, 0);
            BLinkEntryWalk w(e->image);
            while (w.next()) {
                if (w.key().length == k.length && memcmp(w.key().bytes, k.bytes, k.length) == 0) {
                    ASSERT_TRUE(w.flags() & BLINK_ENTRY_DATA);
                    ASSERT_FALSE(w.flags() & BLINK_ENTRY_DELETED) << "entry " << id << " deleted twice";
                    cache_note_page_change(e);
                    e->image[BLINK_ENTRIES + w.offset()] |= BLINK_ENTRY_DELETED;
                    cache_release_page(e);
                    return;
                }
            }
            const uint32_t right = blink_right(e->image);
            cache_release_page(e);
            page = right;
        }
        FAIL() << "no entry for id " << id;
    }

protected:
    uint32_t leftmost_leaf() {
        uint32_t page = tree->root;
        for (;;) {
            CacheInfo *e = cache_get_page(uint32_t(tree->dbspace) << 28 | page, db->database_number, 1, 0, 0);
            const bool leaf = blink_is_leaf(e->image);
            const uint32_t child = leaf ? 0 : blink_entry_child(e->image + BLINK_ENTRIES);
            cache_release_page(e);
            if (leaf) return page;
            page = child;
        }
    }

    // Every row an index scan over the range delivers, in its order.
    // packet: rows per fetch; locking: the scan's locking kind.
    std::vector<a_hit> index_scan(int direction, const a_range &range, bool snapshot = false, uint32_t packet = 5,
                                  uint8_t locking = 0, uint64_t *descents = nullptr,
                                  a_blink_partition_state *partition = nullptr) {
        HitCollector c(nullptr, packet);
        a_scan_definition d;
        d.table = table;
        d.consumer = &c;
        d.direction = direction;
        d.snapshot = snapshot;
        auto *walker = new BLinkScan(tree, table, locking, partition);
        df_RowScanValues scan(d, walker);
        dfv_RowValues *low = dfv_RowValues::NewCleared(nullptr, 1);
        dfv_RowValues *high = dfv_RowValues::NewCleared(nullptr, 1);
        walker->ResetBounds();
        if (range.has_low) {
            a_value v = int_value(range.low);
            low->SetValue(0, v);
            val_release(v);
            walker->LowerBound().init(&ref);
            walker->LowerBound().build_from_values(*low, !range.low_inclusive);
        }
        if (range.has_high) {
            a_value v = int_value(range.high);
            high->SetValue(0, v);
            val_release(v);
            walker->UpperBound().init(&ref);
            walker->UpperBound().build_from_values(*high, range.high_inclusive);
        }
        scan.Open();
        scan.Restart(1);
        int st;
        while ((st = scan.Fetch(1)) == SCAN_ROWS) c.in_packet = 0;
        EXPECT_EQ(st, SCAN_END) << "request error " << err_current_index();
        EXPECT_EQ(c.bad, 0);
        if (descents) *descents = walker->descents();
        scan.Close();
        walker->ResetBounds();
        delete low;
        delete high;
        return c.hits;
    }

    // Values of keys and fetched rows are made in the current (shared) heap:
    // scans and inserts run on several threads at once, and a request heap
    // serves one task at a time.
    a_column_def *id_col = nullptr;
    an_index def;
    an_index_ref ref;
    BLink *tree = nullptr;
};

// A session that keeps the index with its rows.
struct IndexedSession {
    table_test::Session &s;
    IndexScans &f;
    struct Undo {
        bool added;  // true: the entry was added (undo marks it); false: marked (undo revives)
        int32_t id;
        a_row_id rid;
    };
    std::vector<Undo> undo;

    a_row_id insert(const a_test_row &r) {
        const a_row_id rid = s.insert(r);
        f.add_entry(r.id, rid);
        undo.push_back({true, r.id, rid});
        return rid;
    }
    void update(const a_row_id &rid, const a_test_row &before, const a_test_row &after) {
        s.update(rid, before, after);
        if (before.id == after.id) return;
        f.mark_entry_deleted(before.id, rid);
        undo.push_back({false, before.id, rid});
        f.add_entry(after.id, rid);
        undo.push_back({true, after.id, rid});
    }
    void remove(const a_row_id &rid, int32_t id) {
        s.remove(rid);
        f.mark_entry_deleted(id, rid);
        undo.push_back({false, id, rid});
    }
    void commit() {
        s.commit();
        undo.clear();
    }
    void rollback() {
        undo_entries(0);
        s.rollback();
    }
    // A savepoint: the entry changes and the row changes made so far.
    std::pair<size_t, size_t> mark() const { return {undo.size(), s.mark()}; }
    void rollback_to(const std::pair<size_t, size_t> &mark) {
        undo_entries(mark.first);
        s.rollback_to(mark.second);
    }
    void undo_entries(size_t mark) {
        while (undo.size() > mark) {
            const Undo u = undo.back();
            undo.pop_back();
            if (u.added)
                f.mark_entry_deleted(u.id, u.rid);
            else
                f.add_entry(u.id, u.rid);
        }
    }
};

}  // namespace index_scan_test
