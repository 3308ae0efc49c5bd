// A foreign key's hold on a long parent key that is missing: the key's
// placeholder row (its column values, the other columns' defaults) is
// stored through the catalog cursor where no reader sees it, and the
// placeholder entry names it. Another connection inserting the key waits
// for the holder to end, and its row then takes the placeholder's place
// (the placeholder row goes); so does the holder's own insert of the key.
// A placeholder left by a holder that ended proves no parent.
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "engine/exec/dml_index_rows.h"
#include "engine/table/blink_locks.h"
#include "engine/table/row_ops.h"
#include "tests/engine/dml_writer/dml_writer_fixture.h"

namespace {

using namespace dml_test;

void await(const std::atomic<int> &flag, int value) {
    for (int i = 0; i < 600000 && flag.load() < value; i++) usleep(1000);
    ASSERT_GE(flag.load(), value);
}

// A connection's view of the tree's locks, the checks deferred to commit.
struct a_holder {
    explicit a_holder(table_test::Session &s) : locks(&s.conn->lock_state) {
        s.begin();
        caller.locks = &locks;
        caller.deferred_checks = true;
        caller.connection_number = s.conn->number;
    }
    BLinkConnLocks locks;
    a_blink_caller caller;
};

class PlaceholderRows : public DmlWriter {
protected:
    // (id int, grp int, name varchar not null) with a unique index on name.
    void SetUp() override {
        table_test::TableStorage::SetUp();
        // The running database's row source of the trees, as the first
        // writer installs it.
        dml_install_index_rows();
        cols.push_back(a_column_def::make_new(table, 1, "id", true, nullptr, kInt));
        cols.push_back(a_column_def::make_new(table, 2, "grp", true, nullptr, kInt));
        cols.push_back(a_column_def::make_new(table, 3, "name", false, nullptr, kVarchar));
        table->NumberColumns();
        table->nullable_count = 2;
        table->column_count = 3;
        by_name = add_index({COL_NAME}, true, 1, "by_name");
        if (db->names) cat_table_set_name(table, "parents");
        cat_chain_for(db, table->table_id, table->table_type, false)->Insert(table);
        cat_table_publish(table);
    }
    static std::string long_name(char tail) { return std::string(300, 'p') + tail; }
    // The row of values with only the name given.
    dfv_RowValues *values_of(const std::string &name, const void *owner) {
        dfv_RowValues *v = dml_typed_null_row(table, owner);
        a_value s;
        val_init(s);
        val_set_bytes(s, kVarchar, owner, reinterpret_cast<const uint8_t *>(name.data()), uint32_t(name.size()));
        v->SetValue(COL_NAME, s);
        val_release(s);
        return v;
    }
    // What a child's foreign key asks of the parent: the key of its columns.
    int hold(a_holder &h, const std::string &name, const void *owner, bool *missing) {
        dfv_RowValues *v = values_of(name, owner);
        an_index_key key;
        key.init(by_name->ref);
        key.build_from_row(*v, false, nullptr);
        EXPECT_TRUE(key.is_long());
        const int st = tree(by_name)->CheckAndHold(h.caller, nullptr, key, missing);
        delete v;
        return st;
    }
    // A parent row of the name stored and its key inserted into the tree
    // with the connection's locks.
    int insert_parent(a_holder &h, const std::string &name, const void *owner, a_row_id *rid) {
        dfv_RowValues *v = values_of(name, owner);
        a_value id = int_value(7);
        v->SetValue(COL_ID, id);
        DmlValuesImage image(table, v);
        *rid = a_row_id{0, 0, ROW_NO_SLOT};
        EXPECT_EQ(row_insert(table, &image, nullptr, nullptr, rid), 715);
        an_index_key key;
        key.init(by_name->ref);
        key.build_from_row(*v, false, rid);
        const an_index *failed = nullptr;
        const int st = tree(by_name)->InsertEntry(h.caller, key, &failed);
        delete v;
        return st;
    }
    // The row the live entry of the name names.
    bool entry_row(const std::string &name, const void *owner, a_row_id *rid) {
        dfv_RowValues *v = values_of(name, owner);
        an_index_key key;
        key.init(by_name->ref);
        key.build_from_row(*v, false, nullptr);
        const bool found = tree(by_name)->FindRowId(key, rid);
        delete v;
        return found;
    }
    // Every row stored, hidden ones too.
    std::vector<a_row> stored_rows(const void *owner) { return table_scan(1, owner, SCAN_NO_ROW_LOCKS); }
    // Rows stored that no reader sees.
    size_t hidden_rows(const void *owner) { return stored_rows(owner).size() - table_scan(1, owner).size(); }
    void check_tree(uint64_t entries) {
        a_blink_check check;
        tree(by_name)->Validate(&check);
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_EQ(check.data_entries, entries);
    }
    // A holder of the missing key and another connection inserting it, at
    // the same time: the insert waits for the holder to end, then its row
    // takes the placeholder's place. The rows seen before stay as they are.
    void holder_and_inserter(bool holder_commits, size_t seen_before) {
        SCOPED_TRACE(holder_commits ? "holder commits" : "holder rolls back");
        const std::string name = long_name(holder_commits ? 'c' : 'r');
        std::atomic<int> phase{0}, holder_ended{0};
        int inserted = -1, ended_when_inserted = -1;
        a_row_id placeholder{0, 0, ROW_NO_SLOT}, parent{0, 0, ROW_NO_SLOT};
        sessions({
            [&](table_test::Session &s) {
                // A failed step still lets the inserter go.
                struct Release {
                    std::atomic<int> &phase;
                    ~Release() {
                        if (phase.load() < 1) phase = 1;
                    }
                } release{phase};
                uintptr_t heap = 0;
                heap_create(&heap, HEAP_KIND_PLAIN);
                const void *owner = reinterpret_cast<const void *>(heap);
                {
                    a_holder h(s);
                    bool missing = false;
                    ASSERT_EQ(hold(h, name, owner, &missing), BLINK_ST_OK) << err_current_index();
                    EXPECT_TRUE(missing);
                    ASSERT_TRUE(entry_row(name, owner, &placeholder)) << "the placeholder holds the key";
                    EXPECT_TRUE(row_stored_hidden(placeholder, table));
                    // Its values: the key's name, the other columns' defaults.
                    const std::vector<a_row> all = stored_rows(owner);
                    ASSERT_EQ(all.size(), seen_before + 1);
                    const auto row = std::find_if(all.begin(), all.end(), [&](const a_row &r) {
                        return r.page == placeholder.page_index && r.slot == placeholder.slot;
                    });
                    ASSERT_NE(row, all.end());
                    EXPECT_EQ(row->name, name);
                    EXPECT_EQ(table_scan(1, owner).size(), seen_before) << "no reader sees a placeholder";
                    phase = 1;
                    await(phase, 2);  // the inserter has started
                    usleep(500000);
                    holder_ended = 1;
                }
                s.end(holder_commits);
                heap_destroy(&heap);
            },
            [&](table_test::Session &s) {
                uintptr_t heap = 0;
                heap_create(&heap, HEAP_KIND_PLAIN);
                const void *owner = reinterpret_cast<const void *>(heap);
                await(phase, 1);
                {
                    a_holder h(s);
                    h.caller.deferred_checks = false;
                    phase = 2;
                    inserted = insert_parent(h, name, owner, &parent);
                    ended_when_inserted = holder_ended.load();
                }
                s.end(true);
                heap_destroy(&heap);
            },
        });
        EXPECT_EQ(inserted, BLINK_ST_OK);
        EXPECT_EQ(ended_when_inserted, 1) << "the insert did not wait for the holder";
        session([&](table_test::Session &s) {
            uintptr_t heap = 0;
            heap_create(&heap, HEAP_KIND_PLAIN);
            const void *owner = reinterpret_cast<const void *>(heap);
            a_row_id now{0, 0, ROW_NO_SLOT};
            ASSERT_TRUE(entry_row(name, owner, &now));
            EXPECT_EQ(now.page_index, parent.page_index);
            EXPECT_EQ(now.slot, parent.slot) << "the parent's row replaced the placeholder";
            EXPECT_FALSE(row_stored_hidden(placeholder, table));
            EXPECT_EQ(hidden_rows(owner), 0u) << "the placeholder row went with its entry";
            (void)s;
            heap_destroy(&heap);
        });
    }
    an_index *by_name = nullptr;
};

// Both ways of ending the holder, one after the other on the same table:
// the second key shares a long prefix with the first one's entry, and its
// placeholder still gives its place to the real row.
TEST_F(PlaceholderRows, AnotherConnectionsInsertWaitsForTheHolderAndTakesThePlaceholdersPlace) {
    holder_and_inserter(true, 0);
    check_tree(1);
    holder_and_inserter(false, 1);
    check_tree(2);
}

TEST_F(PlaceholderRows, TheHoldersOwnInsertOfTheKeyReplacesItsPlaceholder) {
    session([&](table_test::Session &s) {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        const std::string name = long_name('o');
        {
            a_holder h(s);
            bool missing = false;
            ASSERT_EQ(hold(h, name, owner, &missing), BLINK_ST_OK) << err_current_index();
            EXPECT_TRUE(missing);
            // A second child of the same key: still missing, still held.
            missing = false;
            ASSERT_EQ(hold(h, name, owner, &missing), BLINK_ST_OK);
            EXPECT_TRUE(missing) << "a placeholder is no parent";
            check_tree(1);
            a_row_id parent;
            ASSERT_EQ(insert_parent(h, name, owner, &parent), BLINK_ST_OK) << "the placeholder is no duplicate";
            a_row_id now;
            ASSERT_TRUE(entry_row(name, owner, &now));
            EXPECT_EQ(now.slot, parent.slot);
            EXPECT_EQ(hidden_rows(owner), 0u);
            missing = true;
            EXPECT_EQ(hold(h, name, owner, &missing), BLINK_ST_OK);
            EXPECT_FALSE(missing) << "the parent is there now";
        }
        s.end(true);
        check_tree(1);
        heap_destroy(&heap);
    });
}

// The placeholder's entry shares its row reference's page with both
// neighbours (their rows and the placeholder row lie on one page), and the
// real row lands on another page: the entry cannot be revived in place, so
// it goes and the real key is put in on its own.
TEST_F(PlaceholderRows, ARealRowOnAnotherPageReplacesAPlaceholderSharingItsNeighboursPage) {
    session([&](table_test::Session &s) {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        const std::string name = long_name('b');
        {
            a_holder h(s);
            a_row_id before, after, placeholder, parent;
            ASSERT_EQ(insert_parent(h, long_name('a'), owner, &before), BLINK_ST_OK);
            ASSERT_EQ(insert_parent(h, long_name('c'), owner, &after), BLINK_ST_OK);
            bool missing = false;
            ASSERT_EQ(hold(h, name, owner, &missing), BLINK_ST_OK) << err_current_index();
            EXPECT_TRUE(missing);
            ASSERT_TRUE(entry_row(name, owner, &placeholder));
            ASSERT_EQ(before.page_index, placeholder.page_index);
            ASSERT_EQ(after.page_index, placeholder.page_index);
            // Rows outside the index fill the page, so the next row goes to
            // another one.
            a_row_id filler = placeholder;
            for (int i = 0; i < 1000 && filler.page_index == placeholder.page_index; i++) {
                dfv_RowValues *v = values_of(long_name('f'), owner);
                DmlValuesImage image(table, v);
                ASSERT_EQ(row_insert(table, &image, nullptr, nullptr, &filler), 715);
                delete v;
            }
            ASSERT_NE(filler.page_index, placeholder.page_index);
            ASSERT_EQ(insert_parent(h, name, owner, &parent), BLINK_ST_OK) << "the placeholder is no duplicate";
            ASSERT_NE(parent.page_index, placeholder.page_index);
            check_tree(3);
            a_row_id now;
            ASSERT_TRUE(entry_row(name, owner, &now));
            EXPECT_EQ(now.page_index, parent.page_index);
            EXPECT_EQ(now.slot, parent.slot) << "the parent's row replaced the placeholder";
            EXPECT_FALSE(row_stored_hidden(placeholder, table));
            EXPECT_EQ(hidden_rows(owner), 0u) << "the placeholder row went with its entry";
        }
        s.end(true);
        check_tree(3);
        heap_destroy(&heap);
    });
}

TEST_F(PlaceholderRows, APlaceholderLeftByAnEndedHolderProvesNoParent) {
    const std::string name = long_name('l');
    session([&](table_test::Session &s) {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        {
            a_holder h(s);
            bool missing = false;
            ASSERT_EQ(hold(h, name, reinterpret_cast<const void *>(heap), &missing), BLINK_ST_OK);
            EXPECT_TRUE(missing);
        }
        s.end(false);
        heap_destroy(&heap);
    });
    session([&](table_test::Session &s) {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        {
            a_holder h(s);
            bool missing = false;
            h.caller.deferred_checks = false;
            EXPECT_EQ(hold(h, name, owner, &missing), BLINK_ST_PARENT_MISSING);
            h.caller.deferred_checks = true;
            EXPECT_EQ(hold(h, name, owner, &missing), BLINK_ST_OK);
            EXPECT_TRUE(missing);
            a_row_id parent;
            ASSERT_EQ(insert_parent(h, name, owner, &parent), BLINK_ST_OK);
            EXPECT_EQ(hidden_rows(owner), 0u);
        }
        s.end(true);
        heap_destroy(&heap);
    });
    check_tree(1);
}

}  // namespace
