// The pages of a hash index in the database's temporary file: new pages
// through the store facade, lookups and latches through the page cache (a
// get goes back to the entry remembered for the page when the cache confirms
// it still holds the page), changes through the cache's change-marking rule
// (so a changed page is written before its frame is reused), frees back to
// the temporary file.
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "engine/store/tarrow_store.h"
#include "engine/txn/hash_index.h"

namespace {
constexpr uint32_t kFewestSlots = 64;
constexpr uint32_t kMostSlots = 65536;
}  // namespace

TempFileHashPages::~TempFileHashPages() {
    for (Remembered *t = remembered_; t;) {
        Remembered *smaller = t->smaller;
        delete[] t->slots;
        delete t;
        t = smaller;
    }
}

uint32_t TempFileHashPages::PageSize() { return g_cache->page_size; }

uint32_t TempFileHashPages::Trailer() { return PAGE_TRAILER_SIZE; }

void TempFileHashPages::Remember(uint32_t page, CacheInfo *entry) {
    Remembered *t = __atomic_load_n(&remembered_, __ATOMIC_ACQUIRE);
    if (t) __atomic_store_n(&t->slots[page & t->mask], entry, __ATOMIC_RELAXED);
}

void TempFileHashPages::GrowRemembered(uint32_t pages) {
    tsk_lock(&grow_lock_);
    Remembered *old = remembered_;
    uint32_t have = old ? old->mask + 1 : 0;
    if (have < kMostSlots && pages > have) {
        uint32_t n = kFewestSlots;
        while (n < pages && n < kMostSlots) n *= 2;
        auto *t = new Remembered{n - 1, old, new CacheInfo *[n]()};
        for (uint32_t i = 0; i < have; ++i) {
            CacheInfo *e = __atomic_load_n(&old->slots[i], __ATOMIC_RELAXED);
            if (e) t->slots[__atomic_load_n(&e->page, __ATOMIC_RELAXED) & t->mask] = e;
        }
        __atomic_store_n(&remembered_, t, __ATOMIC_RELEASE);
    }
    tsk_unlock(&grow_lock_);
}

CacheInfo *TempFileHashPages::NewPage() {
    CacheInfo *e = tarrow_store()->NewTempPage(db_, usage_);
    if (!e) return nullptr;
    uint32_t pages = __atomic_add_fetch(&live_pages_, 1, __ATOMIC_RELAXED);
    Remembered *t = __atomic_load_n(&remembered_, __ATOMIC_ACQUIRE);
    if (!t || (pages > t->mask + 1 && t->mask + 1 < kMostSlots)) GrowRemembered(pages);
    Remember(e->page, e);
    return e;
}

CacheInfo *TempFileHashPages::GetPageToRead(uint32_t page, bool shared, uint32_t offset) {
    if (Remembered *t = __atomic_load_n(&remembered_, __ATOMIC_ACQUIRE)) {
        CacheInfo *e = __atomic_load_n(&t->slots[page & t->mask], __ATOMIC_RELAXED);
        if (e && cache_relatch_page(e, page, db_->database_number, shared ? 1 : 0, offset)) return e;
    }
    CacheInfo *e = cache_get_page(page, db_->database_number, shared ? 1 : 0, 0, 0);
    if (e) Remember(page, e);
    return e;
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
    // A page may come from elsewhere (not counted here): the count stays at 0.
    uint32_t n = __atomic_load_n(&live_pages_, __ATOMIC_RELAXED);
    while (n && !__atomic_compare_exchange_n(&live_pages_, &n, n - 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}
