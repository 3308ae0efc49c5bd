// Test helper: hash index pages kept in process memory instead of the
// temporary file, with real page latches. Freed pages are handed out again
// first (so stale references to them show), and a latch asked for on a page
// that is not in use is counted as a fault: the index must never follow a
// slot or link to a freed page.
#pragma once
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "engine/store/page_cache.h"
#include "engine/txn/hash_index.h"
#include "utils/tasking/rwlock.h"

class MemoryHashPages : public HashIndexPages {
public:
    explicit MemoryHashPages(uint32_t page_size = 4096) : page_size_(page_size) {}
    ~MemoryHashPages() override {
        for (CacheInfo *e : entries_) {
            delete[] e->image;
            delete e;
        }
    }
    uint32_t PageSize() override { return page_size_; }
    uint32_t Trailer() override { return 4; }
    CacheInfo *NewPage() override {
        CacheInfo *e;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!free_.empty()) {
                e = free_.back();
                free_.pop_back();
            } else {
                e = new CacheInfo{};
                e->image = new uint8_t[page_size_];
                e->page = 0xF0000000u | static_cast<uint32_t>(entries_.size() + 1);
                tsk_rwlock_init(&e->latch);
                entries_.push_back(e);
            }
            e->state = 0;  // in use
            ++live_;
            ++made_;
        }
        tsk_rwlock_exclusive(&e->latch);
        memset(e->image, 0, page_size_);
        return e;
    }
    CacheInfo *GetPage(uint32_t page, bool shared) override {
        bool in_use = false;
        CacheInfo *e = lookup(page, &in_use);
        if (!in_use) ++faults_;
        if (!e) return nullptr;
        if (shared)
            tsk_rwlock_shared(&e->latch);
        else
            tsk_rwlock_exclusive(&e->latch);
        return e;
    }
    CacheInfo *TryResidentPage(uint32_t page) override {
        CacheInfo *e = lookup(page);
        if (!e || !tsk_rwlock_try_exclusive(&e->latch)) return nullptr;
        return e;
    }
    void NoteChange(CacheInfo *) override {}
    void Release(CacheInfo *e) override { tsk_rwlock_release(&e->latch); }
    void FreePage(CacheInfo *e) override {
        std::lock_guard<std::mutex> g(m_);
        e->state = CACHE_STATE_FREE;
        tsk_rwlock_release(&e->latch);
        free_.push_back(e);
        --live_;
    }
    bool DiscardsAll() override { return false; }

    int Live() {
        std::lock_guard<std::mutex> g(m_);
        return live_;
    }
    int Made() {
        std::lock_guard<std::mutex> g(m_);
        return made_;
    }
    int Faults() const { return faults_.load(); }

private:
    CacheInfo *lookup(uint32_t page, bool *in_use = nullptr) {
        std::lock_guard<std::mutex> g(m_);
        uint32_t i = page & 0x0FFFFFFFu;
        if (i == 0 || i > entries_.size()) return nullptr;
        if (in_use) *in_use = entries_[i - 1]->state == 0;
        return entries_[i - 1];
    }
    uint32_t page_size_;
    std::mutex m_;
    std::vector<CacheInfo *> entries_;
    std::vector<CacheInfo *> free_;
    int live_ = 0;
    int made_ = 0;
    std::atomic<int> faults_{0};
};
