// A database (main file and temporary file through the page store) with a
// small page cache, a current request, one user table over the main file
// and the long-value store of the database: the ground on which long
// values are written, evicted from the cache, read back and freed.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/store/alloc_map.h"
#include "engine/store/cache_read.h"
#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "engine/table/blob_compression.h"
#include "engine/table/blob_entry.h"
#include "engine/table/blob_layout.h"
#include "engine/table/blob_string.h"
#include "engine/values/dbstr_ops.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"
#include "tests/support/cache_blob_table.h"
#include "tests/support/memory_string.h"

class LongValueFixture : public TempStringFixture {
protected:
    static constexpr uint32_t kUserTable = 700;
    void SetUp() override {
        TempStringFixture::SetUp();
        file = cache_file_of(db.database_number, 0);
        ASSERT_NE(file, nullptr);
        table.reset(new CacheBlobTable(&db, file, kUserTable));
        tables.Add(table.get());
        store.reset(new a_blob_store(&tables, db.database_number, kStorePageSize));
    }
    void TearDown() override {
        store.reset();
        table.reset();
        TempStringFixture::TearDown();
    }
    uint32_t cache_entries() override { return 256; }

    // Pages of the main file in use, not counting allocation map pages
    // (the file's growth adds them), after the deferred frees a checkpoint
    // would make.
    uint32_t pages_in_use() {
        file->FreeDeferredPages();
        uint32_t maps = 0;
        for (uint32_t i = 0; i < file->published_page_count(); ++i)
            maps += map_is_map_position(i, file->pages_per_map_page()) ? 1 : 0;
        return file->published_page_count() - file->CountFreePages() - maps;
    }
    static std::vector<uint8_t> bytes_of(size_t n, uint32_t seed) {
        std::vector<uint8_t> v(n);
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            v[i] = uint8_t(x >> 16);
        }
        return v;
    }
    // Text that compresses: numbered words.
    static std::vector<uint8_t> text(size_t n, uint32_t seed) {
        std::string s;
        for (uint32_t i = seed; s.size() < n; ++i) s += "word" + std::to_string(i * 7919u % 100003u) + " ";
        s.resize(n);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    bool error_pending() { return req_error_pending(&request.error); }
    void clear_error() { req_clear_error(&request.error); }

    // Stores bytes as a column value into a row image (dest), as the row
    // writer's variable-value step does.
    uint32_t store_into(std::vector<uint8_t> *row, a_blob_column *col, a_string *source, BlobTable *t = nullptr) {
        row->assign(64, 0);
        return blob_store_value(store.get(), t ? t : table.get(), col, source, row->data(), &conn);
    }

    IDatabaseFile *file = nullptr;
    CacheBlobTables tables;
    std::unique_ptr<CacheBlobTable> table;
    std::unique_ptr<a_blob_store> store;
};
