// Test fixture of the checkpoint log tests: a main database file (dbspace 0)
// with an information page, opened with its checkpoint log, and a small
// page store over it that follows the store's page-change protocol without
// the cache: the first change of a page since the checkpoint saves its
// pre-image, a page is written only once its pre-image is durable, and a
// checkpoint writes every changed page between BeginCheckpoint and
// EndCheckpoint. The header's checkpoint page count is written directly
// when the checkpoint begins; pages beyond the last checkpoint's page count
// are new pages and get no pre-image. Pages carry a recognisable body so that any page can be
// compared byte for byte.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/page_cache.h"
#include "tests/support/test_files.h"

namespace ckpt_test {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kFirstDataPage = 11;  // pages 1-10 are fixed pages of a main file

inline void setup_settings(HeaderSettings *s) {
    hdr_clear_settings(s);
    s->stamp = 0x5a5a0;
    s->page_size = kPageSize;
    s->usable_bytes = kPageSize - 24;
    s->checksums_on = 1;
    s->state = HDR_STATE_CAPABILITIES;
    s->capabilities[1] = HDR_CAP1_REQUIRED | HDR_CAP1_CHECKSUMS;
}

// A page body that names its page and a generation.
inline void fill_page(uint8_t *image, uint32_t index, uint32_t generation) {
    page_format(image, kPageSize, index, PAGE_USAGE_HEAP, true);
    for (uint32_t k = 24; k < kPageSize - 24; k += 4) page_put32(image, k, index * 2654435761u ^ generation ^ k);
}

// One page image of the store, in a cache entry as the log sees it.
struct Page {
    std::vector<uint8_t> image = std::vector<uint8_t>(kPageSize);
    CacheInfo entry{};
    bool loaded = false;
    bool changed_since_checkpoint = false;  // the changed-page set
};

class MiniStore {
public:
    explicit MiniStore(const std::string &path, CheckpointLogOptions options = {}) : path_(path), options_(options) {
        setup_settings(&settings_);
        db_.settings = &settings_;
        db_.collation = "UCA";
        db_.charset = "UTF-8";
    }
    ~MiniStore() { Close(); }
    MiniStore(const MiniStore &) = delete;
    MiniStore &operator=(const MiniStore &) = delete;

    // A new main file of `pages` pages: header, an empty log's information
    // page, every other page filled (generation 0). The header records the
    // page count as the checkpoint's.
    void Create(uint32_t pages) {
        file_ = new DatabaseFile(&db_, 0);
        OSStatus st = file_->Open(path_.c_str(), O_RDWR | O_CREAT, nullptr, nullptr);
        ok_ = !osf_failed(st) && file_->Grow(pages - 1, true);
        std::vector<uint8_t> img(kPageSize);
        for (uint32_t i = 1; ok_ && i < file_->page_count(); ++i) {
            if (i == CKPT_INFO_PAGE)
                ckpt_format_new_info_page(img.data(), kPageSize);
            else
                fill_page(img.data(), i, 0);
            ok_ = file_->WritePage(i, img.data());
        }
        if (ok_) ok_ = set_header_count(file_->page_count()) && file_->FlushAll();
        file_->Close(false);
        delete file_;
        file_ = nullptr;
    }

    // Opens the file and its log, restores dbspace 0 and ends recovery.
    bool Open(bool finish = true) {
        file_ = new DatabaseFile(&db_, 0);
        if (osf_failed(file_->Open(path_.c_str(), O_RDWR, nullptr, nullptr))) return false;
        db_.files[0] = file_;
        log_ = CheckpointLog::Create(&db_, file_, options_);
        db_.checkpoint_log = log_;
        log_->RestoreSystemDbspace();
        if (log_->damaged()) return false;
        if (finish) log_->FinishRecovery();
        pages_.clear();
        pages_.resize(file_->page_count());
        checkpoint_count_ = file_->page_count();
        return true;
    }

    // Leaves without writing anything more (as a crash would, but with the
    // operating system's file cache intact).
    void Close() {
        if (log_) {
            log_->DeleteThis();
            log_ = nullptr;
            db_.checkpoint_log = nullptr;
        }
        if (file_) {
            file_->Close(false);
            delete file_;
            file_ = nullptr;
            db_.files[0] = nullptr;
        }
    }

    Page &Load(uint32_t index) {
        if (index >= pages_.size()) pages_.resize(index + 1);
        Page &p = pages_[index];
        if (!p.loaded) {
            p.loaded = file_->ReadPage(index, p.image.data(), false);
            p.entry.image = p.image.data();
            p.entry.page = index;
            p.entry.database = 0;
            p.entry.file = file_;
            p.entry.flags = 0;
        }
        return p;
    }

    // The change-marking rule: the first change since the checkpoint (or
    // the first change during a running checkpoint of a page older than
    // its start) saves the pre-image; any other change stamps the counter.
    uint8_t *Change(uint32_t index, bool operation = false) {
        Page &p = Load(index);
        const uint64_t counter = page_get64(p.image.data(), PAGE_OFF_MOD_COUNTER);
        const bool older = checkpoint_running_ && counter < log_->checkpoint_start_counter();
        // A page the last checkpoint did not have is new: no pre-image.
        if (index >= checkpoint_count_) p.changed_since_checkpoint = true;
        if (!p.changed_since_checkpoint || (older && index < checkpoint_count_)) {
            p.changed_since_checkpoint = true;
            if (!(p.entry.flags & CACHE_FLAG_DIRTY) && index != 0) {
                p.entry.flags |= CACHE_FLAG_DIRTY;
                dbfile_count_dirty(file_);
            }
            log_->SavePreImage(&p.entry, operation);
        } else {
            if (!(p.entry.flags & CACHE_FLAG_DIRTY)) {
                p.entry.flags |= CACHE_FLAG_DIRTY;
                dbfile_count_dirty(file_);
            }
            page_stamp_counter(p.image.data(), db_.modification_counter.load());
        }
        return p.image.data();
    }

    // Writes a changed page under the write-ahead rule.
    bool Write(uint32_t index) {
        Page &p = Load(index);
        if (!(p.entry.flags & CACHE_FLAG_DIRTY)) return true;
        if ((p.entry.flags & CACHE_FLAG_PREIMAGE_PENDING) && p.entry.preimage_mark > log_->durable_counter())
            log_->Flush(p.entry.preimage_mark, true);
        if ((p.entry.flags & CACHE_FLAG_PREIMAGE_PENDING) && p.entry.preimage_mark > log_->durable_counter())
            return false;  // never written ahead of its pre-image
        p.entry.flags &= uint8_t(~(CACHE_FLAG_DIRTY | CACHE_FLAG_PREIMAGE_PENDING));
        dbfile_count_cleaned(file_);
        return file_->WritePage(index, p.image.data());
    }

    // A checkpoint: commit, begin, every changed page written, the header's
    // checkpoint page count, end. on_begin runs right after the begin,
    // between after the page writes. *at_begin (when given) receives the
    // pages as they were when the checkpoint began: what recovery restores
    // once the checkpoint has completed.
    bool Checkpoint(const std::function<void()> &on_begin, const std::function<void()> &between,
                    std::vector<uint8_t> *at_begin = nullptr) {
        log_->Commit();
        if (log_->ProcessDeferredFrees()) log_->Commit();
        for (Page &p : pages_) p.changed_since_checkpoint = false;
        checkpoint_running_ = true;
        log_->BeginCheckpoint();
        // From here pages up to the page count exist at the checkpoint.
        checkpoint_count_ = file_->page_count();
        bool ok = set_header_count(checkpoint_count_) && file_->Flush();
        if (at_begin) *at_begin = State(file_->page_count());
        if (on_begin) on_begin();
        for (uint32_t i = 0; ok && i < pages_.size(); ++i) ok = Write(i);
        if (between) between();
        ok = ok && file_->Flush();
        const bool ended = log_->EndCheckpoint();
        checkpoint_running_ = false;
        return ok && ended;
    }
    bool Checkpoint(std::vector<uint8_t> *at_begin = nullptr) { return Checkpoint(nullptr, nullptr, at_begin); }

    // Every page image of [0, n): the store's own image when it has one,
    // else the file's. Page 5 (the log's own page) is left out; a pre-image
    // carries the counter it was stamped with when saved, so the counter
    // and the checksum over it are left out too, as are the header fields
    // the checkpoint and growth write directly (checkpoint and grown page
    // counts).
    std::vector<uint8_t> State(uint32_t n) {
        std::vector<uint8_t> all(size_t(n) * kPageSize);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t *img = all.data() + size_t(i) * kPageSize;
            if (i < pages_.size() && pages_[i].loaded)
                memcpy(img, pages_[i].image.data(), kPageSize);
            else if (i == CKPT_INFO_PAGE || !file_->ReadPage(i, img, false))
                memset(img, 0, kPageSize);
            mask(img, i);
        }
        return all;
    }
    // The same from the file alone.
    std::vector<uint8_t> Snapshot(uint32_t n) {
        std::vector<uint8_t> all(size_t(n) * kPageSize);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t *img = all.data() + size_t(i) * kPageSize;
            if (i == CKPT_INFO_PAGE || !file_->ReadPage(i, img, false)) memset(img, 0, kPageSize);
            mask(img, i);
        }
        return all;
    }

    // Leaves out what a comparison of page i must not look at (see State).
    static void mask(uint8_t *img, uint32_t i) {
        if (i == CKPT_INFO_PAGE) {
            memset(img, 0, kPageSize);
            return;
        }
        memset(img + PAGE_OFF_MOD_COUNTER, 0, 8);
        memset(img + kPageSize - 4, 0, 4);
        if (i == 0) {
            DbFileHeader *hd = reinterpret_cast<DbFileHeader *>(img);
            hd->state &= ~uint32_t(HDR_STATE_PAGE_COUNT_VALID);
            hd->page_count = 0;
            hd->checkpoint_pages = 0;
        }
    }

    bool ok() const { return ok_; }
    DbFileDatabase &db() { return db_; }
    DatabaseFile *file() { return file_; }
    CheckpointLog *log() { return log_; }
    const std::string &path() const { return path_; }
    uint32_t page_count() const { return file_->page_count(); }

private:
    bool set_header_count(uint32_t n) {
        std::vector<uint8_t> h(kPageSize);
        if (!file_->ReadPage(0, h.data(), false)) return false;
        reinterpret_cast<DbFileHeader *>(h.data())->checkpoint_pages = n;
        return file_->WritePage(0, h.data());
    }

    std::string path_;
    CheckpointLogOptions options_;
    HeaderSettings settings_;
    DbFileDatabase db_;
    DatabaseFile *file_ = nullptr;
    CheckpointLog *log_ = nullptr;
    std::vector<Page> pages_;
    bool checkpoint_running_ = false;
    uint32_t checkpoint_count_ = 0;  // the page count at the last checkpoint
    bool ok_ = false;
};

// The main file opened read-only on its own, without its log.
struct PlainFile {
    HeaderSettings settings;
    DbFileDatabase db;
    DatabaseFile *file = nullptr;
    bool open = false;
    explicit PlainFile(const std::string &path) {
        setup_settings(&settings);
        db.settings = &settings;
        file = new DatabaseFile(&db, 0);
        open = !osf_failed(file->Open(path.c_str(), O_RDONLY, nullptr, nullptr));
    }
    ~PlainFile() {
        if (open) file->Close(false);
        delete file;
    }
    PlainFile(const PlainFile &) = delete;
    PlainFile &operator=(const PlainFile &) = delete;
};

// The size of a file in pages.
inline uint32_t file_pages(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint32_t(st.st_size / kPageSize) : 0;
}

}  // namespace ckpt_test
