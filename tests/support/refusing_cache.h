// A page cache standing in front of the real one that answers no page for
// one chosen page (of one database) and passes everything else through: the
// ground for the paths that meet a page the cache cannot give. Installed
// over g_cache for its lifetime; the real cache is put back at its end.
#pragma once

#include <stdint.h>

#include "engine/store/page_cache.h"

// Stands in for g_cache between construction and destruction, so code that fetches through that
// pointer meets the refusal without being changed. GetPage compares each request with the chosen
// page and database and either counts a refusal or hands the call on. The other overrides forward
// their arguments and results untouched, so entries handed out are the inner cache's own. Objects
// of this type may be nested, but must end in reverse order of creation, since each puts back the
// pointer it found.
class RefusingCache : public CacheInterface {
public:
    // g_cache must already point to a cache, because its page sizes are read here. They are data
    // members, which no override can forward, so they are copied once, before the pointer is
    // switched.
    RefusingCache(uint32_t page, uint32_t database) : inner_(g_cache), page_(page), database_(database) {
        page_size = inner_->page_size;
        page_size_log2 = inner_->page_size_log2;
        g_cache = this;
    }
    ~RefusingCache() override { g_cache = inner_; }
    // A copy's destructor would put the inner cache back while the first object was still meant to
    // be refusing.
    RefusingCache(const RefusingCache &) = delete;
    RefusingCache &operator=(const RefusingCache &) = delete;

    uint32_t refusals = 0;

    CacheInfo *GetPage(uint32_t page, uint32_t database, int shared, int no_wait, int tolerant) override {
        // Both numbers must match: built with (7, 2), a request for page 7 of database 2 gets null
        // and raises refusals to 1, while page 7 of database 3 goes through. The inner cache is
        // not called on a refusal, whatever the flags.
        if (page == page_ && database == database_) {
            ++refusals;
            return nullptr;
        }
        return inner_->GetPage(page, database, shared, no_wait, tolerant);
    }
    void *AllocHeapPage(CacheInfo **entry) override { return inner_->AllocHeapPage(entry); }
    void FreeHeapPage(CacheInfo *entry) override { inner_->FreeHeapPage(entry); }
    int DiscardEntry(CacheInfo *entry) override { return inner_->DiscardEntry(entry); }
    // The chosen page is not refused here, nor in GetPageForOverwrite.
    CacheInfo *FindCachedPage(uint32_t page, uint32_t database) override {
        return inner_->FindCachedPage(page, database);
    }
    uint32_t UnpinnedPageCount() override { return inner_->UnpinnedPageCount(); }
    CacheInfo *GetPageForOverwrite(IDatabaseFile *file, uint32_t page) override {
        return inner_->GetPageForOverwrite(file, page);
    }
    void WaitForDatabaseIO(uint32_t database) override { inner_->WaitForDatabaseIO(database); }
    bool IsPageBusy(uint32_t page, uint32_t database) override { return inner_->IsPageBusy(page, database); }
    void SkipNextIdleWrite() override { inner_->SkipNextIdleWrite(); }
    void PacedFlush(uint32_t database) override { inner_->PacedFlush(database); }
    void FlushAndDiscard(uint32_t database) override { inner_->FlushAndDiscard(database); }
    uint32_t ReadPageGroup(IDatabaseFile *file, uint32_t first_index, uint32_t mask) override {
        return inner_->ReadPageGroup(file, first_index, mask);
    }
    uint32_t MaxPageCount() override { return inner_->MaxPageCount(); }
    uint32_t ImageCount() override { return inner_->ImageCount(); }
    bool EnsureUnpinnedPages(uint32_t n, bool grow) override { return inner_->EnsureUnpinnedPages(n, grow); }
    bool AllocMultiPageBlock(uint32_t pages, uint32_t size, MultiPageBlock *block, bool quiet) override {
        return inner_->AllocMultiPageBlock(pages, size, block, quiet);
    }
    void FreeMultiPageBlock(MultiPageBlock *block) override { inner_->FreeMultiPageBlock(block); }
    void PrintSizes() override { inner_->PrintSizes(); }
    void ResizeNow() override { inner_->ResizeNow(); }
    void RequestResize() override { inner_->RequestResize(); }
    CacheSizeRecord MinSize() override { return inner_->MinSize(); }
    CacheSizeRecord MaxSize() override { return inner_->MaxSize(); }
    CacheSizeRecord CurrentSize() override { return inner_->CurrentSize(); }
    CacheSizeRecord InitialSize() override { return inner_->InitialSize(); }
    int SetSizeBytes(uint64_t bytes) override { return inner_->SetSizeBytes(bytes); }
    CacheImageChunk ImageChunk() override { return inner_->ImageChunk(); }

private:
    // Not owned: it must outlive this object, which never deletes it.
    CacheInterface *inner_;
    uint32_t page_, database_;
};
