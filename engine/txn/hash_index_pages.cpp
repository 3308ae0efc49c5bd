// The pages of a hash index in the database's temporary file: new pages
// through the store facade, lookups and latches through the page cache,
// changes through the cache's change-marking rule (so a changed page is
// written before its frame is reused), frees back to the temporary file.
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "engine/store/tarrow_store.h"
#include "engine/txn/hash_index.h"

uint32_t TempFileHashPages::PageSize() { return g_cache->page_size; }

uint32_t TempFileHashPages::Trailer() { return PAGE_TRAILER_SIZE; }

CacheInfo *TempFileHashPages::NewPage() { return tarrow_store()->NewTempPage(db_, usage_); }

CacheInfo *TempFileHashPages::GetPage(uint32_t page, bool shared) {
    return cache_get_page(page, db_->database_number, shared ? 1 : 0, 0, 0);
}

CacheInfo *TempFileHashPages::TryResidentPage(uint32_t page) {
    return g_cache->FindCachedPage(page, db_->database_number);
}

void TempFileHashPages::NoteChange(CacheInfo *entry) { cache_note_page_change(entry); }

void TempFileHashPages::Release(CacheInfo *entry) { cache_release_page(entry); }

void TempFileHashPages::FreePage(CacheInfo *entry) {
    // The index id is cleared already, so a search cache that still names the
    // page rejects it in the moment between the release and the free.
    a_page_number page = entry->page;
    cache_release_page(entry);
    tarrow_store()->ReleaseDbPage(db_, page, usage_, 0);
}
