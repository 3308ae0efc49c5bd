// The server's answers to disk models and calibration: the database's file
// set and the monotonic clock.
//
// The parallel-read levels read through the page cache one page at a time:
// a read started is read at once (the cache has no read-ahead a caller can
// start without waiting), so a level's time grows with its reads alone and
// the measured count stays at what one waiting reader sees.
#include "engine/stats/disk_files.h"

#include <time.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/server/database.h"
#include "engine/stats/disk_model.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"

namespace {

class ServerDiskFiles final : public IDiskModelFiles {
public:
    explicit ServerDiskFiles(Database *db) : db_(db) {}

    IDatabaseFile *file_of(uint16_t file) {
        if (file >= DISK_FILE_SLOTS || file == DISK_FILE_LOG) return nullptr;
        return fileset_find(db_, file);
    }
    bool Exists(uint16_t file) override { return file_of(file) != nullptr; }
    bool IsOpen(uint16_t file) override {
        IDatabaseFile *f = file_of(file);
        return f != nullptr && f->is_open();
    }
    uint32_t SizePages(uint16_t file) override {
        IDatabaseFile *f = file_of(file);
        return f ? f->allocated_pages() : 0;
    }
    uint32_t PagesInUse(uint16_t file) override {
        IDatabaseFile *f = file_of(file);
        return f ? f->page_count() : 0;
    }
    bool ReadPage(uint16_t file, uint32_t page, void *buffer) override { return ReadPages(file, page, 1, buffer); }
    bool ReadPages(uint16_t file, uint32_t first, uint32_t n, void *buffer) override {
        IDatabaseFile *f = file_of(file);
        if (f == nullptr || !f->is_open()) return false;
        uint32_t got = 0;
        return !osf_failed(f->ReadRawPages(buffer, first, n, &got)) && got == n;
    }
    void EmptyCache() override {
        if (g_cache) g_cache->FlushAndDiscard(db_->database_number);
    }
    void StartRead(uint16_t file, uint32_t page) override {
        IDatabaseFile *f = file_of(file);
        if (f == nullptr || g_cache == nullptr) return;
        const DbFilePageId id = dbfile_page_id(f, page);
        CacheInfo *e = g_cache->GetPage(id.page_number, id.database_number, 1, 0, 1);
        if (e == nullptr) return;
        std::lock_guard<std::mutex> g(lock_);
        held_.emplace(key(file, page), e);
    }
    void WaitRead(uint16_t, uint32_t) override {}
    void ReleaseRead(uint16_t file, uint32_t page) override {
        CacheInfo *e = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = held_.find(key(file, page));
            if (it == held_.end()) return;
            e = it->second;
            held_.erase(it);
        }
        cache_release_page(e);
    }

private:
    static uint64_t key(uint16_t file, uint32_t page) { return (uint64_t(file) << 32) | page; }
    Database *db_;
    std::mutex lock_;
    std::unordered_multimap<uint64_t, CacheInfo *> held_;
};

class MonotonicClock final : public ICalibrationClock {
public:
    double NowMs() override {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
    }
};

}  // namespace

IDiskModelFiles *disk_files_of(Database *db) { return new ServerDiskFiles(db); }

ICalibrationClock *calibration_clock() {
    static MonotonicClock clock;
    return &clock;
}
