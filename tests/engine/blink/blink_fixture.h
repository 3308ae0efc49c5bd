// The tree tests' fixture: a cache of 6000 pages of 4096 bytes over one
// database file (dbspace 0) in the test's scratch directory, and a table of
// given column domains with one index over its columns.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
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
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"

namespace blink_test {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kDb = 9;

// A table of the given column domains with one index over its columns.
struct IndexShape {
    TableDef table{nullptr, 100};
    an_index def;
    an_index_ref ref;
    IndexShape(std::vector<int> domains, std::vector<bool> ascending, uint8_t def_flags, int32_t kind) {
        table.dbspace = 0;
        for (size_t i = 0; i < domains.size(); i++) {
            const std::string name = "c" + std::to_string(i);
            a_column_def *c = a_column_def::make_new(&table, uint32_t(i + 1), name.c_str(), true, nullptr, domains[i]);
            an_index_column ic;
            ic.column = c;
            ic.order = ascending[i] ? 1 : 0;
            def.columns.push_back(ic);
        }
        table.NumberColumns();
        def.table = &table;
        def.flags = def_flags;
        def.kind = kind;
        cat_index_attach(&ref, &def);
        // No catalog finds the foreign keys that reference a key here: a
        // test binds them into the tree's list itself.
        ref.referencing_loaded = 1;
    }
};

// The leftmost leaf of a tree, down the first entries from the root.
inline uint32_t leftmost_leaf(BLink *t) {
    uint32_t page = t->root;
    for (;;) {
        CacheInfo *e = cache_get_page(page, kDb, 1, 0, 0);
        const bool leaf = blink_is_leaf(e->image);
        const uint32_t child = leaf ? 0 : blink_entry_child(e->image + BLINK_ENTRIES);
        cache_release_page(e);
        if (leaf) return page;
        page = child;
    }
}

class BLinkFiles : public ::testing::Test {
protected:
    void SetUp() override {
        tsk_current_or_adopt();
        dir_ = scratch_dir_in("blink", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        test_db_settings(&settings_, 0x5a5a0, kPageSize);
        test_db_record(&db_, &settings_, kDb, dir_);
        ASSERT_NE(cache_create(kPageSize, 6000), nullptr);
        file_ = new DatabaseFile(&db_, 0);
        ASSERT_FALSE(osf_failed(file_->Open("index.db", O_RDWR | O_CREAT, dir_.c_str(), nullptr)));
        cache_register_file(file_, false);
        db_.files[0] = file_;
    }
    void TearDown() override {
        trees_.clear();
        db_.files[0] = nullptr;
        cache_forget_file(file_);
        file_->Close(true);
        delete file_;
        cache_destroy();
    }
    BLink *tree(IndexShape &shape, int32_t id = 1) {
        shape.ref.physical = nullptr;
        trees_.emplace_back(new BLink(&shape.ref, &shape.table, &db_, 0, id));
        shape.ref.physical = trees_.back().get();
        return trees_.back().get();
    }

    std::string dir_;
    HeaderSettings settings_;
    DbFileDatabase db_;
    DatabaseFile *file_ = nullptr;
    std::vector<std::unique_ptr<BLink>> trees_;
};


}  // namespace blink_test
