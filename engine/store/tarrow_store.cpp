// The page store facade (see tarrow_store.h): reference counting and the
// store entry, header-image and page-image field work, the header reads of
// dbspace and log files with the search for the log's end, and the
// operations forwarded to the file set, the page cache and page encoding.
// Every page latched here is released before the call returns, except the
// next chain page FreeChainPage hands to its caller.
#include "engine/store/tarrow_store.h"

#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/store/file_header.h"
#include "engine/store/fileset.h"
#include "engine/store/header_settings.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_encoding.h"
#include "utils/unix/os_file.h"

namespace {

// Set by store_set_clear_pages and never reset while the process runs. FormatPageBody reads it, so
// from then on page bodies are zeroed even for callers that did not ask for it.
std::atomic<bool> g_clear_pages{false};
// Written only when store_builtin_entry succeeds, from its setting2 argument; a refused
// registration leaves the earlier value in place.
std::atomic<bool> g_large_log_buffer{false};

// Plain casts with no check: the image must begin at byte 0 of a header page and hold at least the
// header's length.
DbFileHeader *header_of(void *image) { return static_cast<DbFileHeader *>(image); }
const DbFileHeader *header_of(const void *image) { return static_cast<const DbFileHeader *>(image); }

// Turns an integer result into a status: 0 becomes success, and any other code is kept unchanged
// under the file kind, so callers can test it with osf_failed.
OSStatus file_status(int code) { return code == 0 ? osf_ok() : OSStatus{OSF_KIND_FILE, code}; }

// The database's own setting wins, and the cache's page size stands in while db, its settings or
// their page size is still null or zero. The result is 0 when there is no cache either.
uint32_t page_size_of(DbFileDatabase *db) {
    if (db && db->settings && db->settings->page_size) return db->settings->page_size;
    return g_cache ? g_cache->page_size : 0;
}

// Reads the first 700 bytes of a file; -30000 when that fails or is short.
int read_header(OSFile *file, void *buffer) {
    // A read can succeed and still bring fewer bytes than asked, as with a file shorter than a
    // header, so the byte count is tested as well as the status.
    uint32_t done = 0;
    OSStatus st = osf_read_blocks(file, buffer, HDR_SIZE, 0, HDR_SIZE, &done);
    return osf_failed(st) || done < HDR_SIZE ? STORE_ERR_HEADER : 0;
}

// The pages of bitmaps made by the facade: scratch buffers are pinned cache
// images, bitmap pages come from the database's files through the cache.
// A page may be latched by several tasks at once (shared), so the entries
// are remembered per page with a count.
class StoreBitmapPages final : public PageBitMapPages {
public:
    // Keeps the plain pointer without owning it; the database must outlive this object.
    explicit StoreBitmapPages(DbFileDatabase *db) : db_(db) {}

    uint8_t *AllocHeapPage(uint32_t *handle) override {
        CacheInfo *entry = nullptr;
        uint8_t *image = static_cast<uint8_t *>(g_cache->AllocHeapPage(&entry));
        *handle = uint32_t(reinterpret_cast<uintptr_t>(entry));
        return image;
    }
    void FreeHeapPage(uint8_t *, uint32_t handle) override {
        g_cache->FreeHeapPage(reinterpret_cast<CacheInfo *>(uintptr_t(handle)));
    }
    // Returns only the number; the new page is released at once and must be latched again through
    // LatchForChange before it is filled. 0 means failure, which is unambiguous because index 0 of
    // a file is its header page.
    a_page_number AllocateBitmapPage(uint16_t dbspace) override {
        CacheInfo *entry = fileset_new_page(db_, dbspace, PAGE_USAGE_BITMAP, 0xFFFFFFFFu);
        if (!entry) return 0;
        const a_page_number pn = entry->page;
        cache_release_page(entry);
        return pn;
    }
    const uint8_t *LatchShared(a_page_number pn) override { return latch(pn, true); }
    uint8_t *LatchForChange(a_page_number pn) override { return latch(pn, false); }
    // Undoes one latch call. The entry is copied out under lock_ but released after the lock is
    // dropped, so the cache is not called with lock_ held. A page that is not remembered is
    // ignored.
    void Unlatch(a_page_number pn) override {
        CacheInfo *entry = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = held_.find(pn);
            if (it == held_.end()) return;
            entry = it->second.first;
            // Two shared latches of page 7 leave a count of 2: the first Unlatch lowers it to 1
            // and keeps the entry, the second reaches 0 and forgets the page.
            if (--it->second.second == 0) held_.erase(it);
        }
        cache_release_page(entry);
    }
    // Uses the same usage and the same owner value 0xFFFFFFFF as AllocateBitmapPage, so a page is
    // given back under the description it was taken with.
    void ReleasePage(a_page_number pn) override { fileset_release_page(db_, pn, PAGE_USAGE_BITMAP, 0xFFFFFFFFu); }

private:
    // Shared access passes 1 to the cache and exclusive access passes 0. The page is fetched
    // before lock_ is taken: if the fetch had to wait for another holder while lock_ was held,
    // that holder could not get through Unlatch to let go.
    uint8_t *latch(a_page_number pn, bool shared) {
        CacheInfo *entry = cache_get_page(pn, db_->database_number, shared ? 1 : 0, 0, 0);
        if (!entry) return nullptr;
        // Done before the image is handed out, so the page is already noted as changed when the
        // caller writes its first byte.
        if (!shared) cache_note_page_change(entry);
        std::lock_guard<std::mutex> guard(lock_);
        // A page not yet in the map gets a new slot with count 0, so the increment below gives 1
        // for a first latch.
        auto &slot = held_[pn];
        slot.first = entry;
        ++slot.second;
        return entry->image;
    }

    DbFileDatabase *db_;
    // Guards held_ only, not the page images.
    std::mutex lock_;
    // Page number to its cache entry and the number of latches not yet undone; a slot exists only
    // while that number is above 0.
    std::map<a_page_number, std::pair<CacheInfo *, uint32_t>> held_;
};

std::mutex g_bitmap_pages_lock;
// One object per database, made on first use and keyed by the database's address. FreeAllFiles
// must remove it, or a later database placed at the same address would find the old object.
std::map<DbFileDatabase *, std::unique_ptr<StoreBitmapPages>> g_bitmap_pages;

// The returned pointer stays good after the lock is dropped, because the map holds the object
// through a unique_ptr and other insertions do not move it. It ends when FreeAllFiles erases the
// slot.
StoreBitmapPages *bitmap_pages_of(DbFileDatabase *db) {
    std::lock_guard<std::mutex> guard(g_bitmap_pages_lock);
    auto &slot = g_bitmap_pages[db];
    if (!slot) slot.reset(new StoreBitmapPages(db));
    return slot.get();
}

// The main header page of a database latched for one operation: shared to
// read, exclusive and marked changed to write.
class MainHeader {
public:
    MainHeader(DbFileDatabase *db, bool change) : entry_(fileset_header_page(db, change)) {}
    ~MainHeader() { fileset_release_header(entry_); }
    MainHeader(const MainHeader &) = delete;
    MainHeader &operator=(const MainHeader &) = delete;
    // Null when the header page could not be latched, so each user tests it before touching a
    // field. The pointer must not be kept past the life of this object, whose destructor releases
    // the page.
    DbFileHeader *get() const { return entry_ ? header_of(static_cast<void *>(entry_->image)) : nullptr; }

private:
    CacheInfo *entry_;
};

}  // namespace

// ---- reference counting and the store entry ------------------------------

int TarrowStore::QueryInterface(const void *, void **out) {
    *out = static_cast<IPhysicalStore *>(this);
    // The pointer handed out carries its own reference, which the receiver gives back with
    // Release. The requested interface is not looked at: the same one is returned for each
    // request.
    AddRef();
    return 1;
}

// Returns the count before the increment, while Release returns the count after the decrement:
// going from 1 to 2 returns 1 here, and going back from 2 to 1 also returns 1 there.
int32_t TarrowStore::AddRef() { return references_++; }

int32_t TarrowStore::Release() {
    // The new count is copied to a local because the object, and references_ with it, may be gone
    // once DeleteThis has run.
    const int32_t now = --references_;
    if (now == 0) DeleteThis();
    return now;
}

TarrowStore::~TarrowStore() = default;

void TarrowStore::DeleteThis() { delete this; }

// Returns 1 when the store is registered and 0 otherwise. The version and the registrar are
// checked before anything is allocated, so that early return has nothing to undo.
int store_builtin_entry(uint32_t interface_version, StoreRegistrar *support, void *library, uint16_t store_index,
                        uint32_t, uint32_t setting2) {
    if (interface_version != STORE_INTERFACE_VERSION || !support) return 0;
    TarrowStore *store = new TarrowStore(library, store_index);
    void *iface = nullptr;
    store->QueryInterface(nullptr, &iface);
    // A result of 0 is a refusal, and the reference taken by QueryInterface is then given back. On
    // success that reference is kept on purpose, so the registered store stays alive.
    if (support->RegisterStore(static_cast<IPhysicalStore *>(iface), 0, library, store_index) == 0) {
        store->Release();
        return 0;
    }
    g_large_log_buffer.store(setting2 != 0);
    return 1;
}

bool store_large_log_buffer() { return g_large_log_buffer.load(); }

IPhysicalStore *tarrow_store() {
    // A function-local static is initialized once even when several threads arrive together. The
    // extra reference is never released, so callers that pair AddRef with Release cannot bring the
    // shared store's count to zero.
    static TarrowStore *store = [] {
        TarrowStore *s = new TarrowStore(nullptr, 0);
        s->AddRef();
        return s;
    }();
    return store;
}

void store_set_clear_pages() { g_clear_pages.store(true); }
bool store_clear_pages() { return g_clear_pages.load(); }

void FormatPageBody(void *image, DbFileDatabase *db, bool clear) {
    // The usage byte has to be in the image before this call, since it decides both whether the
    // body is touched and where the body starts.
    const uint8_t usage = page_usage(image);
    if (usage == PAGE_USAGE_HASH_INDEX) return;  // the hash index lays out its own pages
    if (!clear && !store_clear_pages()) return;
    const uint32_t page_size = page_size_of(db);
    const uint32_t start = page_header_length(usage);
    // Guards the unsigned subtraction below: with a page size of 0, or one no larger than header
    // and trailer together, the length would wrap to a huge value. The header and the trailer
    // themselves are left as they are.
    if (page_size > start + PAGE_TRAILER_SIZE)
        memset(static_cast<uint8_t *>(image) + start, 0, page_size - start - PAGE_TRAILER_SIZE);
}

bool store_prefer_other_log(const HeaderSettings *current, OSStatus current_status, const HeaderSettings *other,
                            OSStatus other_status) {
    // A log whose end was not read can never be the one replayed.
    if (osf_failed(other_status)) return false;
    // With neither log readable the test above has already answered false, so the current log
    // stays. On equal ends it stays too: 5000 against 5000 is not greater, while 5001 against 5000
    // switches.
    if (osf_failed(current_status)) return true;
    return other->log_end > current->log_end;
}

// ---- header fields of the main header page -------------------------------

uint32_t TarrowStore::GetHeaderWord168(DbFileDatabase *db) {
    // Returns 0 both when the field holds 0 and when the header page could not be latched; a
    // caller cannot tell the two apart.
    MainHeader h(db, false);
    return h.get() ? h.get()->facade_word : 0;
}

void TarrowStore::SetHeaderWord168(DbFileDatabase *db, uint32_t value) {
    MainHeader h(db, true);
    if (h.get()) h.get()->facade_word = value;
}

void TarrowStore::MarkDatabaseComplete(DbFileDatabase *db) {
    MainHeader h(db, true);
    if (h.get()) h.get()->signature = HDR_SIGNATURE;
}

uint32_t TarrowStore::ExchangeHeaderSignature(DbFileDatabase *db, uint32_t value) {
    uint32_t old = 0;
    // old is set to 0 beforehand so that the result is defined even if the call does not fill it.
    fileset_set_signature(db, value, &old);
    return old;
}

void TarrowStore::SetHeaderWord240(DbFileDatabase *db, uint64_t value) { fileset_set_word240(db, value); }

void TarrowStore::SetHeaderWord240Flagged(DbFileDatabase *db, uint64_t value) {
    // The value and the state bit are written under one exclusive latch, so no reader of the
    // header page sees the new value without its mark.
    MainHeader h(db, true);
    if (!h.get()) return;
    page_put64(h.get(), 240, value);
    h.get()->state |= HDR_STATE_BACKUP_MARK;
}

// ---- file headers ---------------------------------------------------------

OSStatus TarrowStore::CheckDbspaceHeader(const HeaderSettings *info, void *header_buffer, OSFile *file,
                                         uint32_t expected_page_number, bool creating) {
    // header_buffer must have room for HDR_SIZE bytes. Checks run in order: read, header check,
    // then the stamp comparison, and the first failure decides the status.
    int rc = read_header(file, header_buffer);
    DbFileHeader *h = header_of(header_buffer);
    if (rc == 0) rc = hdr_check_file(nullptr, h, expected_page_number, creating);
    // An unreadable header is reported with the same code as a failed or short read; other codes
    // pass through unchanged.
    if (rc != 0) return file_status(rc == HDR_ERR_UNREADABLE ? STORE_ERR_HEADER : rc);
    // The signature's place carries the file's time for the caller.
    h->signature = osf_dos_datetime(file);
    // Passing a null info skips the comparison, as OpenSystemFileHeader does because it has no
    // settings yet to compare with. By this point the signature in the buffer is already replaced,
    // even when the stamps differ, so the buffer must not be written back as a header.
    if (info && h->stamp != info->stamp) return file_status(STORE_ERR_OTHER_DATABASE);
    return osf_ok();
}

OSStatus TarrowStore::OpenSystemFileHeader(OSFile *file, HeaderSettings *info, void *header_buffer, bool creating,
                                           const char *key) {
    OSStatus st = CheckDbspaceHeader(nullptr, header_buffer, file, 0, creating);
    if (osf_failed(st)) return st;
    // info is filled only after the raw header has passed its checks, from the same buffer.
    return file_status(hdr_open(info, header_of(header_buffer), key));
}

OSStatus TarrowStore::OpenLogHeader(HeaderSettings *info, OSFile *log, const char *key, uint32_t stamp) {
    uint8_t buffer[HDR_SIZE];
    int rc = read_header(log, buffer);
    if (rc == 0) rc = hdr_check_log(info, header_of(static_cast<void *>(buffer)), key, stamp);
    // Runs on failure too, even when the header was never read, so on entry info->encrypter must
    // be null or an object that may be deleted. Clearing the pointer keeps info from holding a
    // freed one.
    delete info->encrypter;
    info->encrypter = nullptr;
    return file_status(rc);
}

// Finds the log's end by walking back from the last page to the first one holding more than a page
// header. On failure log_end is left untouched, and on every return the encrypter is freed and
// cleared.
OSStatus TarrowStore::OpenLogHeaderAndFindEnd(HeaderSettings *info, OSFile *log, const char *key, uint32_t stamp) {
    uint8_t buffer[HDR_SIZE];
    int rc = read_header(log, buffer);
    const DbFileHeader *h = header_of(static_cast<const void *>(buffer));
    if (rc == 0) rc = hdr_check_log(info, h, key, stamp);
    if (rc != 0) {
        delete info->encrypter;
        info->encrypter = nullptr;
        return file_status(rc);
    }
    // Read only after hdr_check_log has accepted the header, since the shift below depends on it.
    const uint32_t exponent = h->page_size_exponent;
    const uint32_t page_size = 1u << exponent;
    const uint32_t pages =
        (h->state & HDR_STATE_PAGE_COUNT_VALID) ? h->page_count : uint32_t(osf_size(log) >> exponent);
    // Both stay 0 for a log with no page after its header, which makes log_end equal to log_start.
    uint32_t end_page = 0, used = 0;
    OSStatus st = osf_ok();
    if (pages > 1) {
        std::vector<uint8_t> page(page_size);
        PageEncodingSettings enc = info->encoding();
        // The buffer holds one page of the log's own size, so decoding must use the size taken
        // from this header and not the one in info.
        enc.page_size = page_size;
        // The loop needs pages above 1, tested before it: with 0 pages the unsigned start value
        // would wrap. Page 0 is the header and is never examined.
        for (uint32_t p = pages - 1; p >= 1; --p) {
            uint32_t done = 0;
            st = osf_read_blocks(log, page.data(), page_size, p, page_size, &done);
            if (!osf_failed(st) && done < page_size) st = file_status(STORE_ERR_SHORT_LOG_PAGE);
            // A page that does not decode cannot say where the log ends.
            if (!osf_failed(st) && !page_decode(&enc, page.data(), p, false, false, true, false))
                st = file_status(STORE_ERR_HEADER);
            // Stops at the first bad page instead of trying earlier ones; an earlier page could
            // give an end that is too low.
            if (osf_failed(st)) break;
            const uint16_t bytes = page_get16(page.data(), PAGE_OFF_USAGE_WORD);
            // A page whose count does not exceed the page header holds no records, so the search
            // moves back. Page 1 ends it in either case; if it is empty too, end_page is 0 and
            // only its count is added.
            if (bytes > PAGE_HEADER_SIZE || p == 1) {
                end_page = bytes > PAGE_HEADER_SIZE ? p : 0;
                used = bytes;
                break;
            }
        }
    }
    // With log_start 0, exponent 12, page 5 the last one in use and 100 bytes used on it, the end
    // is 5 * 4096 + 100 = 20580.
    if (!osf_failed(st)) info->log_end = info->log_start + (uint64_t(end_page) << exponent) + used;
    // Comes after the scan because the pages were decoded with settings taken from info.
    delete info->encrypter;
    info->encrypter = nullptr;
    return st;
}

// ---- header images ----------------------------------------------------------

void TarrowStore::SetHeaderText564(void *header_image, const char *text, uint32_t length) {
    uint8_t *area = header_of(header_image)->facade_text;
    // Text longer than the field is cut and fills it completely, so clearing is needed only for
    // shorter text, where old bytes would otherwise remain behind it. Text that fills the field
    // has no terminating zero.
    if (length > sizeof header_of(header_image)->facade_text)
        length = sizeof header_of(header_image)->facade_text;
    else
        memset(area, 0, sizeof header_of(header_image)->facade_text);
    memcpy(area, text, length);
}

uint64_t TarrowStore::GetLogOffset(const void *header_image) { return page_get64(header_image, 184); }

uint32_t TarrowStore::TestHeaderFlags(const void *header_image, uint32_t mask) {
    return header_of(header_image)->state & mask;
}

void TarrowStore::SetHeaderFlags(void *header_image, uint32_t bits) { header_of(header_image)->state |= bits; }

// Clears all state bits at once, including the page-count and backup marks, unlike SetHeaderFlags,
// which only adds bits.
void TarrowStore::ClearHeaderFlags(void *header_image) { header_of(header_image)->state = 0; }

void TarrowStore::SetCapabilityBlock(void *header_image, const uint32_t words[4]) {
    memcpy(header_of(header_image)->capabilities, words, 16);
}

bool TarrowStore::IsDbspaceOpenFlagSet(const void *header_image, uint32_t dbspace) {
    // The range test comes first so that a dbspace of 16 or more answers false without reading
    // past the array.
    return dbspace < 16 && header_of(header_image)->dbspace_open[dbspace] != 0;
}

bool TarrowStore::AnyDbspaceOpen(const void *header_image, bool ignore_log, uint32_t *header_minute) {
    const DbFileHeader *h = header_of(header_image);
    // Written before the search, so the caller gets the minute whichever way the function returns;
    // null means it is not wanted.
    if (header_minute) *header_minute = h->checkpoint_minute;
    for (uint32_t d = 0; d <= DBSPACE_REFUSED; ++d)
        if (h->dbspace_open[d] && !(ignore_log && d == DBSPACE_LOG)) return true;
    return false;
}

bool TarrowStore::IsFilePageCountOther(const void *header_image, uint32_t pages) {
    return header_count_differs(header_image, pages);
}

void TarrowStore::SetFilePageCount(void *header_image, uint32_t pages) { fileset_mark_grown(header_image, pages); }

uint64_t TarrowStore::GetHeaderWord240(const void *header_image) { return page_get64(header_image, 240); }

uint8_t TarrowStore::GetHeaderEncryptionKind(const void *header_image) {
    return header_of(header_image)->encryption_kind;
}

bool TarrowStore::CheckHeaderVersion(const void *header_image, uint16_t *version, uint16_t *current) {
    *version = header_of(header_image)->format_version;
    *current = HDR_FORMAT_VERSION;
    // Both output values are set even when the answer is false, so the caller can report them.
    return *version == 200 || *version == 201;
}

// ---- page images ------------------------------------------------------------

void TarrowStore::FormatPage10(void *image, DbFileDatabase *db) {
    // The usage byte comes first because FormatPageBody reads it. The word at offset 20 is set
    // afterwards on its own, since the body is left alone unless clearing is switched on.
    static_cast<uint8_t *>(image)[PAGE_OFF_USAGE] = PAGE_USAGE_FACADE;
    FormatPageBody(image, db, false);
    page_put32(image, 20, 0);
}

void TarrowStore::FormatPage9(void *image, DbFileDatabase *db) {
    // Clears the whole page header, which also wipes the usage byte, so the usage is set after
    // this and before FormatPageBody needs it. The final count equals the header length, meaning
    // no content yet.
    memset(image, 0, PAGE_HEADER_SIZE);
    static_cast<uint8_t *>(image)[PAGE_OFF_USAGE] = PAGE_USAGE_RESERVED;
    FormatPageBody(image, db, false);
    page_put16(image, PAGE_OFF_USAGE_WORD, PAGE_HEADER_SIZE);
}

uint32_t TarrowStore::GetTablePageOwner(const void *image) {
    const uint8_t usage = page_usage(image);
    // Table and index pages both keep the owner at offset 24. For other usages those bytes mean
    // something else, so 0xFFFFFFFF is returned.
    return usage == PAGE_USAGE_TABLE || usage == PAGE_USAGE_INDEX ? page_get32(image, 24) : 0xFFFFFFFFu;
}

// 28 bytes of each page are not available for entries, which take 4 bytes each: a 4096-byte page
// holds (4096 - 28) / 4 = 1017.
uint32_t TarrowStore::ListPageCapacity(DbFileDatabase *db) { return (page_size_of(db) - 28) / 4; }

void TarrowStore::FormatListPage(DbFileDatabase *db, void *image, const uint32_t *entries, uint16_t count,
                                 a_page_number link) {
    const uint32_t capacity = ListPageCapacity(db);
    // Entries beyond the capacity are dropped without notice: on a 4096-byte page a count of 1200
    // stores 1017. A caller with more must split them over several pages.
    if (count > capacity) count = uint16_t(capacity);
    page_put16(image, LIST_OFF_COUNT, count);
    static_cast<uint8_t *>(image)[PAGE_OFF_USAGE] = PAGE_USAGE_PAGE_LIST;
    // Only the index is stored; ReadListPage adds the dbspace again from the page's own number, so
    // a linked page must lie in the same dbspace.
    page_put32(image, LIST_OFF_LINK, link & PAGE_INDEX_MASK);
    uint32_t i = 0;
    for (; i < count; ++i) page_put32(image, LIST_OFF_ENTRIES + 4 * i, entries[i]);
    // Unused slots are zeroed so that no entries of an earlier, longer list stay on the page.
    for (; i < capacity; ++i) page_put32(image, LIST_OFF_ENTRIES + 4 * i, 0);
}

// The destination must have room for as many entries as the page's count says. An absent link
// comes back with index 0 but still with the page's dbspace, so test its index and not the whole
// number.
uint16_t TarrowStore::ReadListPage(const void *image, uint32_t *destination, a_page_number *link) {
    const uint16_t count = page_get16(image, LIST_OFF_COUNT);
    for (uint32_t i = 0; i < count; ++i) destination[i] = page_get32(image, LIST_OFF_ENTRIES + 4 * i);
    *link = page_number_make(page_number_dbspace(page_stored_number(image)), page_get32(image, LIST_OFF_LINK));
    return count;
}

void TarrowStore::ClearListPage(void *image) {
    page_put16(image, LIST_OFF_COUNT, 0);
    page_put32(image, LIST_OFF_LINK, 0);
}

// The list counts as non-empty when its first page has entries or links to another page. False is
// also the answer when the page cannot be fetched.
bool TarrowStore::UndoListIsNonEmpty(DbFileDatabase *db) {
    CacheInfo *entry = cache_get_page(FILESET_UNDO_LIST_PAGE, db->database_number, 1, 0, 0);
    if (!entry) return false;
    const bool non_empty =
        page_get16(entry->image, LIST_OFF_COUNT) != 0 || (page_get32(entry->image, LIST_OFF_LINK) & PAGE_INDEX_MASK);
    cache_release_page(entry);
    return non_empty;
}

void TarrowStore::ClearUndoList(DbFileDatabase *db) {
    CacheInfo *entry = cache_get_page(FILESET_UNDO_LIST_PAGE, db->database_number, 0, 0, 0);
    if (!entry) return;
    // Noted after the exclusive latch is held and before the image is altered, the order used for
    // the other cached pages changed here.
    cache_note_page_change(entry);
    ClearListPage(entry->image);
    cache_release_page(entry);
}

a_page_number TarrowStore::FindChainEnd(DbFileDatabase *db, a_page_number first, uint16_t *value) {
    CacheInfo *entry = cache_get_page(first, db->database_number, 1, 0, 0);
    // If the first page cannot be fetched, its own number is returned and value is not written.
    if (!entry) return first;
    *value = page_get16(entry->image, CHAIN_OFF_VALUE32);
    a_page_number current = first;
    // A chain that loops would never end: stop at a page seen before.
    std::vector<a_page_number> seen;
    for (;;) {
        const a_page_number next = NextChainPage(entry->image);
        if (page_number_index(next) == 0 || next == current) break;
        // For a chain 5, 8, 5 the list is 5 when moving to 8; at page 8 it becomes 5, 8, the next
        // page 5 is found in it, and 8 is returned as the end.
        seen.push_back(current);
        bool looped = false;
        for (a_page_number s : seen) looped = looped || s == next;
        if (looped) break;
        // The next page is latched before the current one is released, so the link just followed
        // cannot be changed by a writer in between.
        CacheInfo *next_entry = cache_get_page(next, db->database_number, 1, 0, 0);
        cache_release_page(entry);
        entry = next_entry;
        current = next;
        // The number of the page that could not be fetched is returned, and nothing is left
        // latched because the previous page was released above.
        if (!entry) return current;
    }
    cache_release_page(entry);
    return current;
}

a_page_number TarrowStore::PageNumberOfHeader(const void *image) { return page_stored_number(image); }

a_page_number TarrowStore::PageNumberOf(const void *image) { return page_stored_number(image); }

void TarrowStore::SplitPageNumber(a_page_number page, uint32_t *index, uint32_t *dbspace) {
    *index = page_number_index(page);
    *dbspace = page_number_dbspace(page);
}

bool TarrowStore::IsRowOnPage(const void *row_ref, uint16_t row, a_page_number page) {
    // The reference is read as a 4-byte page number followed by a 2-byte row; the page is compared
    // whole, dbspace included.
    return page_get32(row_ref, 0) == page && page_get16(row_ref, 4) == row;
}

// The arithmetic is done in 16 bits. On a table page with 60 at offset 20 and 5 at offset 22,
// offset 200 gives 200 - 60 + 10 = 150. On an index page with 100 at offset 36 and 40 at offset
// 20, offset 300 gives 300 - 60 = 240.
void TarrowStore::GetRowLocation(const void *image, uint16_t offset, uint32_t *owner, uint8_t *usage,
                                 uint16_t *position) {
    *usage = page_usage(image);
    if (*usage == PAGE_USAGE_TABLE) {
        *owner = page_get32(image, 24);
        *position = uint16_t(offset - page_get16(image, 20) + 2 * page_get16(image, 22));
    } else if (*usage == PAGE_USAGE_INDEX) {
        *owner = page_get32(image, 24);
        *position = uint16_t(offset - uint16_t(page_get16(image, 36) - page_get16(image, 20)));
    } else {
        *owner = 0xFFFFFFFFu;
        *position = 0;
    }
}

// Changes only the given bit and does not note the page as changed; for a cached page the caller
// must do that first, as rewrite_table_pages does.
static void set_flag_bit(void *image, uint8_t bit, bool on) {
    uint8_t &flags = static_cast<uint8_t *>(image)[PAGE_OFF_FLAGS];
    flags = on ? uint8_t(flags | bit) : uint8_t(flags & ~bit);
}

void TarrowStore::SetPageFlag8(void *image, bool on) { set_flag_bit(image, PAGE_FLAG_CHECKSUM, on); }

void TarrowStore::SetPageFlag4(void *image, bool on) { set_flag_bit(image, PAGE_FLAG_TABLE_ENCRYPTED, on); }

void TarrowStore::SetPageWord18(void *image, uint16_t value) { page_put16(image, PAGE_OFF_USAGE_WORD, value); }

uint16_t TarrowStore::GetPageWord18(const void *image) { return page_get16(image, PAGE_OFF_USAGE_WORD); }

// Both links start at 0, which means no neighbour because index 0 is a file's header page.
void TarrowStore::InitChainPage(void *image, uint16_t value16, uint32_t value32) {
    page_put16(image, CHAIN_OFF_VALUE16, value16);
    page_put32(image, CHAIN_OFF_VALUE32, value32);
    page_put32(image, CHAIN_OFF_NEXT, 0);
    page_put32(image, CHAIN_OFF_PREV, 0);
}

// Makes image the head of the chain by clearing its backward link. Both images must already carry
// their page numbers, and both must be in one dbspace, because only indexes are stored.
void TarrowStore::LinkChainPages(void *image, void *other) {
    page_put32(image, CHAIN_OFF_PREV, 0);
    if (!other) {
        page_put32(image, CHAIN_OFF_NEXT, 0);
        return;
    }
    page_put32(image, CHAIN_OFF_NEXT, page_number_index(page_stored_number(other)));
    page_put32(other, CHAIN_OFF_PREV, page_number_index(page_stored_number(image)));
}

// Returns plain 0 at the end of the chain, not a number with the dbspace in it, so callers may
// test the whole value.
a_page_number TarrowStore::NextChainPage(const void *image) {
    const uint32_t index = page_get32(image, CHAIN_OFF_NEXT) & PAGE_INDEX_MASK;
    return index ? page_number_make(page_number_dbspace(page_stored_number(image)), index) : 0;
}

CacheInfo *TarrowStore::FreeChainPage(DbFileDatabase *db, CacheInfo *entry) {
    // The link is read, and the next page latched, before the entry is released, because
    // afterwards its image may no longer be used.
    const a_page_number next = NextChainPage(entry->image);
    // Latched exclusively, and the caller must release it or pass it to the next FreeChainPage
    // call. Null means the chain ended or the page could not be fetched.
    CacheInfo *next_entry = next ? cache_get_page(next, db->database_number, 0, 0, 0) : nullptr;
    fileset_release_entry(db, entry);
    return next_entry;
}

// ---- encoding ---------------------------------------------------------------

bool TarrowStore::DecodePage(DbFileDatabase *db, void *image, a_page_number page) {
    PageEncodingSettings enc = db->settings->encoding();
    // Encoding works with the index inside the file, without the dbspace; EncodePage passes the
    // same form, and the two have to agree.
    return page_decode(&enc, image, page_number_index(page), false, false, false, false);
}

bool TarrowStore::EncodePage(DbFileDatabase *db, void *image, a_page_number page) {
    PageEncodingSettings enc = db->settings->encoding();
    return page_encode(&enc, image, page_number_index(page), false, false);
}

// ---- the file set -----------------------------------------------------------

void TarrowStore::FreeAllFiles(DbFileDatabase *db) {
    // The files go first, then the bitmap helper. Bitmaps from CreatePageBitMap were given a
    // pointer to that helper, so they must not be used after this call.
    fileset_free_all(db);
    std::lock_guard<std::mutex> guard(g_bitmap_pages_lock);
    g_bitmap_pages.erase(db);
}

void TarrowStore::RecordFileOpen(DbFileDatabase *db, IDatabaseFile *file, bool open) {
    fileset_record_open(db, file, open);
}

bool TarrowStore::IsFileOpenFlagSet(DbFileDatabase *db, a_page_number page) { return fileset_open_flag_set(db, page); }

bool TarrowStore::GrowFile(DbFileDatabase *db, uint32_t dbspace, uint32_t n, bool format_all) {
    return fileset_grow(db, dbspace, n, format_all);
}

IDatabaseFile *TarrowStore::GetLogFile(DbFileDatabase *db) { return fileset_log_file(db); }

int TarrowStore::BeginFileCheckpoint(DbFileDatabase *db) { return fileset_checkpoint_begin(db); }

bool TarrowStore::EndFileCheckpoint(DbFileDatabase *db) { return fileset_checkpoint_end(db); }

void TarrowStore::RecoverFromCheckpointLog(DbFileDatabase *db) { fileset_restore_all(db); }

OSStatus TarrowStore::CreateDbspaceFile(DbFileDatabase *db, const char *name, uint32_t dbspace) {
    return fileset_create_dbspace(db, name, dbspace);
}

void TarrowStore::DropDbspace(DbFileDatabase *db, uint32_t dbspace) { fileset_drop_dbspace(db, dbspace); }

CacheInfo *TarrowStore::NewTempPage(DbFileDatabase *db, uint8_t usage) { return fileset_new_temp_page(db, usage); }

OSStatus TarrowStore::OpenDbspaceFile(DbFileDatabase *db, const char *name, uint32_t dbspace) {
    return fileset_open_dbspace(db, name, dbspace);
}

void TarrowStore::ReleaseDbPage(DbFileDatabase *db, a_page_number page, uint8_t usage, uint32_t owner) {
    fileset_release_page(db, page, usage, owner);
}

uint32_t TarrowStore::ReleaseBitmapPages(DbFileDatabase *db, a_page_bit_map *bitmap, uint8_t usage, uint32_t owner) {
    uint32_t released = 0;
    // FindNext(0) starts at index 0, FindNext(p) after p; 0 is the end.
    for (a_page_number p = bitmap->FindNext(0); p != 0; p = bitmap->FindNext(p)) {
        if (page_number_index(p) == 0) continue;  // a header page is never given back
        fileset_release_page(db, p, usage, owner);
        ++released;
    }
    // Comes after the walk, which still needs the bitmap's contents to find the next page. The
    // returned count leaves out the header pages that were skipped.
    bitmap->ReleaseAllPages();
    return released;
}

void TarrowStore::CloseAllFiles(DbFileDatabase *db) { fileset_close_all(db); }

void TarrowStore::DeleteAllFiles(DbFileDatabase *db) { fileset_delete_all(db); }

OSStatus TarrowStore::OpenMainFiles(DbFileDatabase *db, const char *name) { return fileset_open_main(db, name); }

bool TarrowStore::GetFileBytes(DbFileDatabase *db, uint32_t dbspace, uint32_t *high, uint32_t *low) {
    return fileset_file_bytes(db, dbspace, high, low);
}

bool TarrowStore::GetFileInfo(DbFileDatabase *db, uint32_t dbspace, const char **name, uint32_t *pages,
                              uint32_t *fragments) {
    return fileset_file_info(db, dbspace, name, pages, fragments);
}

bool TarrowStore::IsDbspaceValid(DbFileDatabase *db, uint32_t dbspace) { return fileset_exists(db, dbspace); }

IDatabaseFile *TarrowStore::CreateFileObject(DbFileDatabase *db, uint32_t dbspace) {
    // Nothing here keeps the new object, so the caller takes it over.
    return new DatabaseFile(db, dbspace);
}

a_page_bit_map *TarrowStore::CreatePageBitMap(DbFileDatabase *db, uint16_t dbspace, bool release_on_destroy) {
    // All bitmaps of one database share the helper from bitmap_pages_of, and so share its per-page
    // latch counts.
    return new PageBitMap(page_size_of(db), dbspace, dbspace, release_on_destroy, bitmap_pages_of(db));
}

uint32_t TarrowStore::CatalogIndexRoot(DbFileDatabase *db) {
    MainHeader h(db, false);
    return h.get() ? h.get()->catalog_index_root : 0;
}

void TarrowStore::SetCatalogIndexRoot(DbFileDatabase *db, uint32_t root) {
    {
        // A first look under a shared latch avoids marking the header changed when the root is
        // already right. The inner block ends that latch before the exclusive one is asked for;
        // holding both would make the task wait for itself.
        MainHeader h(db, false);
        if (!h.get() || h.get()->catalog_index_root == root) return;
    }
    MainHeader h(db, true);
    if (h.get()) h.get()->catalog_index_root = root;
}

namespace {
// Sets or clears flag 0x04 of every page of the sets (see EncryptTable).
int rewrite_table_pages(DbFileDatabase *db, a_page_bit_map *const *sets, uint32_t count, bool encrypt) {
    for (uint32_t i = 0; i < count; ++i) {
        a_page_bit_map *set = sets[i];
        // Null entries in the array are allowed and skipped.
        if (!set) continue;
        for (a_page_number p = set->FindNext(0); p != 0; p = set->FindNext(p)) {
            CacheInfo *e = cache_get_page(p, db->database_number, 0, 0, 0);
            if (!e) return 0;
            const bool on = (e->image[PAGE_OFF_FLAGS] & PAGE_FLAG_TABLE_ENCRYPTED) != 0;
            // Pages that already have the wanted flag are not marked changed, so repeating the
            // call after a failure touches only what is left.
            if (on != encrypt) {
                cache_note_page_change(e);
                set_flag_bit(e->image, PAGE_FLAG_TABLE_ENCRYPTED, encrypt);
            }
            cache_release_page(e);
        }
    }
    return 1;
}
}  // namespace

// Returns 1 when all pages of the sets carry the flag, or 0 at the first page that cannot be
// fetched. Pages handled before that keep their new flag; nothing is rolled back.
int TarrowStore::EncryptTable(DbFileDatabase *db, a_page_bit_map *const *sets, uint32_t count) {
    return rewrite_table_pages(db, sets, count, true);
}

int TarrowStore::DecryptTable(DbFileDatabase *db, a_page_bit_map *const *sets, uint32_t count) {
    return rewrite_table_pages(db, sets, count, false);
}

void TarrowStore::SetDatabaseStamp(DbFileDatabase *db, uint32_t stamp) {
    // The state bit is raised for the length of the loop and dropped after it; the loop has no
    // early return, so it cannot stay set.
    db->settings->state |= 0x1000;
    for (uint32_t d = 0; d < 16; ++d) {
        IDatabaseFile *file = db->files[d];
        // Empty slots, the temporary dbspace and files that are not open are passed over and keep
        // whatever stamp they have.
        if (!file || d == DBFILE_DBSPACE_TEMP || !file->is_open()) continue;
        if (d == DBFILE_DBSPACE_LOG) {
            // The log's header is not a cached page: read, stamp, write back.
            std::vector<uint8_t> page(file->page_size());
            // Written back only after a successful read; otherwise the zero-filled buffer would
            // replace the log's header.
            if (file->ReadPage(0, page.data(), false)) {
                header_of(static_cast<void *>(page.data()))->stamp = stamp;
                file->WritePage(0, page.data());
            }
            continue;
        }
        if (d == DBFILE_DBSPACE_MAIN) {
            MainHeader h(db, true);
            if (h.get()) h.get()->stamp = stamp;
            continue;
        }
        // The remaining dbspaces keep their header in their first page, which goes through the
        // cache: exclusive latch, change note, stamp, release.
        CacheInfo *entry = cache_get_page(file->first_page_number(), db->database_number, 0, 0, 0);
        if (!entry) continue;
        cache_note_page_change(entry);
        header_of(static_cast<void *>(entry->image))->stamp = stamp;
        cache_release_page(entry);
    }
    db->settings->state &= ~0x1000u;
}
