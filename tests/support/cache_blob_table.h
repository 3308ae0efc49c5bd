// Test helper: a table's storage over the page cache and a real database
// file, as the table layout will provide it to long values: latched pages
// of the table's dbspace, row segments placed on the newest extension page
// while they fit (else on a new page from the file), and the extension
// arena as a set of page indexes. A source opens such tables by id and can
// be told to refuse (as a lock time-out would), raising an error for the
// request. Each table keeps the entries of its single-segment values.
#pragma once
#include <stdint.h>

#include <map>
#include <mutex>
#include <set>

#include "engine/request/request_error.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "engine/table/blob_entry.h"
#include "engine/table/blob_ref_index.h"
#include "engine/table/blob_table.h"
#include "engine/table/table_page.h"
#include "engine/table/table_pages.h"

class CacheBlobTable : public BlobTable, public TablePages {
public:
    CacheBlobTable(DbFileDatabase *db, IDatabaseFile *file, uint32_t table_id, bool work = false)
        : db_(db), file_(file), table_id_(table_id), work_(work) {}
    ~CacheBlobTable() override {
        delete ref_index_;
        blob_buckets_free(buckets_);
    }
    uint32_t TableId() override { return table_id_; }
    DbFileDatabase *FileDatabase() override { return db_; }
    uint32_t Database() override { return db_->database_number; }
    IDatabaseFile *File() override { return file_; }
    uint16_t Dbspace() override { return uint16_t(file_->dbspace()); }
    TablePages *Pages() override { return this; }
    bool IsWorkTable() override { return work_; }
    void ArenaAdd(uint32_t index) override {
        std::lock_guard<std::mutex> g(lock_);
        arena_.insert(index);
    }
    void ArenaRemove(uint32_t index) override {
        std::lock_guard<std::mutex> g(lock_);
        arena_.erase(index);
    }
    bool ArenaContains(uint32_t index) override {
        std::lock_guard<std::mutex> g(lock_);
        return arena_.count(index) != 0;
    }
    BlobRefIndex **RefIndexSlot() override { return work_ ? &ref_index_ : nullptr; }
    a_blob_bucket *EntryBuckets() override {
        std::lock_guard<std::mutex> g(lock_);
        if (!buckets_) buckets_ = blob_buckets_new();
        return buckets_;
    }

    uint32_t PageSize() override { return file_->page_size(); }
    uint32_t MaxSegment() override { return file_->page_size() - (file_->page_size() > 2048 ? 200 : 100) - 39; }
    CacheInfo *Fetch(uint32_t page_id, bool shared) override {
        return cache_get_page(page_id, db_->database_number, shared ? 1 : 0, 0, 0);
    }
    void Release(CacheInfo *entry) override { cache_release_page(entry); }
    void PrepareForChange(CacheInfo *entry) override { cache_note_page_change(entry); }
    bool InsertSegment(const a_segment_header &h, bool, a_row_id *out) override {
        std::lock_guard<std::mutex> g(insert_lock_);
        CacheInfo *e = nullptr;
        if (current_) {
            e = Fetch(page_number_make(Dbspace(), current_), false);
            if (e && tpage_free_space(e->image) < h.length + 2u) {
                cache_release_page(e);
                e = nullptr;
            }
            if (e) cache_note_page_change(e);
        }
        if (!e) {
            e = file_->AllocateFormattedPage(PAGE_USAGE_TABLE, table_id_, 1);
            if (!e) return false;
            tpage_init(e->image, PageSize(), table_id_, true, false, true);
            current_ = page_number_index(e->page);
            ArenaAdd(current_);
        }
        const uint16_t slot = tpage_next_free_slot(e->image);
        tpage_place_segment(e->image, PageSize(), slot, h);
        *out = a_row_id{current_, Dbspace(), slot};
        cache_release_page(e);
        return true;
    }
    // Gives every arena page back to the file (the table dropped).
    void DropPages() {
        std::set<uint32_t> pages;
        {
            std::lock_guard<std::mutex> g(lock_);
            pages.swap(arena_);
        }
        for (uint32_t p : pages) file_->ReleasePageNumber(p, PAGE_USAGE_TABLE, table_id_);
        current_ = 0;
    }
    size_t arena_size() {
        std::lock_guard<std::mutex> g(lock_);
        return arena_.size();
    }
    BlobRefIndex *ref_index() { return ref_index_; }
    void drop_ref_index() {
        delete ref_index_;
        ref_index_ = nullptr;
    }

private:
    DbFileDatabase *db_;
    IDatabaseFile *file_;
    uint32_t table_id_;
    bool work_;
    std::mutex lock_, insert_lock_;
    std::set<uint32_t> arena_;
    uint32_t current_ = 0;
    BlobRefIndex *ref_index_ = nullptr;
    a_blob_bucket *buckets_ = nullptr;
};

class CacheBlobTables : public BlobTableSource {
public:
    void Add(CacheBlobTable *t) { tables_[t->TableId()] = t; }
    // refuse: opening fails as a lock time-out would.
    bool refuse = false;
    int opens = 0, releases = 0;
    BlobTable *OpenTable(uint32_t table_id) override {
        auto it = tables_.find(table_id);
        if (refuse || it == tables_.end()) {
            err_raise(ERR_LOCK_TIMEOUT_FOR_TESTS);
            return nullptr;
        }
        ++opens;
        return it->second;
    }
    void ReleaseTable(BlobTable *) override { ++releases; }
    // Row of the error table a refused open raises (a lock wait ended).
    static constexpr int ERR_LOCK_TIMEOUT_FOR_TESTS = 520;

private:
    std::map<uint32_t, CacheBlobTable *> tables_;
};
