// Temporary strings: the page chain, its copy for a writer that shares it,
// the streams over inline bytes and chain pages, truncation, the position
// index and the temporary-space check.
//
// Lock order: a stream holds at most one page latch; copying a shared chain
// holds one new page exclusive while reading the next source page (source
// pages are read into a buffer and released first, so two chain latches of
// one string are never waited for at once).
#include "engine/values/temp_string.h"

#include <string.h>
#include <new>

#include "engine/catalog/temp_space.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/store/db_page.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/store/tarrow_store.h"
#include "engine/table/position_index.h"
#include "engine/values/db_stream.h"
#include "engine/values/dbstr_ops.h"
#include "utils/containers/mem_alloc.h"
#include "utils/etc/collation.h"
#include "utils/messages/err_assertion.h"

namespace {

constexpr uint32_t kLimitOffset = DBSTR_MAX_LENGTH + 1;  // 2^31 - 1: no window passes it

// A link holds just the page index, with 0 ending the chain. Callers must put the temporary
// dbspace back with page_number_make before they fetch the page.
uint32_t link_of(const CacheInfo *e) { return page_get32(e->image, TEMP_PAGE_OFF_NEXT) & PAGE_INDEX_MASK; }

uint8_t *data_of(const CacheInfo *e) { return e->image + TEMP_PAGE_OFF_DATA; }

uint32_t read_page_link(DbFileDatabase *db, uint32_t page) {
    CacheInfo *e = cache_get_page(page, db->database_number, 1, 0, 0);
    // A page that cannot be had looks like the end of the chain, so callers treat both as a chain
    // that stops here.
    if (e == nullptr) return 0;
    uint32_t link = link_of(e);
    cache_release_page(e);
    return link;
}

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

void note_pages(Connection *c, int32_t delta) {
    if (c == nullptr) return;
    // Pages are charged to and credited to whichever connection is current, so a connection can
    // free more than it was charged for. With 3 counted and 5 freed the count becomes 0 instead of
    // wrapping round.
    if (delta < 0 && uint32_t(-delta) > c->temp_file_pages)
        c->temp_file_pages = 0;
    else
        c->temp_file_pages += uint32_t(delta);
}

}  // namespace

// This is the step of all chain arithmetic: the first capacity bytes are inline, and each page
// takes the next stretch of this size. With capacity 100 and 4000 bytes a page, the third page
// starts at offset 8100.
uint32_t temp_page_data_bytes() { return g_cache ? g_cache->page_size - TEMP_PAGE_OFF_DATA - PAGE_TRAILER_SIZE : 0; }

// ---- allocator and chain

CacheInfo *TempPageAllocator::NewPage() {
    // The page comes back held, and the caller must release it. Its link is zeroed so that the new
    // page ends the chain until a successor is linked.
    CacheInfo *e = tarrow_store()->NewTempPage(database, PAGE_USAGE_TEMP_STRING);
    if (e) {
        cache_note_page_change(e);
        page_put32(e->image, TEMP_PAGE_OFF_NEXT, 0);
        note_pages(conn_current(), 1);
    }
    return e;
}

void TempPageAllocator::ReleasePage(uint32_t page) {
    tarrow_store()->ReleaseDbPage(database, page, PAGE_USAGE_TEMP_STRING, 0xFFFFFFFFu);
}

// The one reference belongs to the caller. The first page is recorded as the head but not entered
// in the bitmap or counted in pages; the caller must do both, because the bitmap decides which
// pages are given back at release.
TempPageChain *temp_chain_create(DbFileDatabase *db, uint32_t first_page) {
    void *piece = heap_alloc(nullptr, TEMP_CHAIN_HEAP_TAG, sizeof(TempPageChain));
    TempPageChain *c = ::new (piece) TempPageChain{};
    c->database = db;
    c->allocator.database = db;
    c->bitmap = new PageBitMap(g_cache->page_size, DBFILE_DBSPACE_TEMP, DBFILE_DBSPACE_TEMP, false);
    c->first_page = first_page;
    c->refs = 1;
    return c;
}

void temp_chain_add_ref(TempPageChain *chain) { __atomic_add_fetch(&chain->refs, 1, __ATOMIC_ACQ_REL); }

bool temp_chain_shared(const TempPageChain *chain) { return __atomic_load_n(&chain->refs, __ATOMIC_ACQUIRE) > 1; }

void temp_chain_release(TempPageChain *chain) {
    // Null is accepted, which lets callers release a chain that was never created. Only the last
    // reference goes on to free anything.
    if (chain == nullptr || __atomic_sub_fetch(&chain->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    delete chain->index;
    // Pages are freed from the bitmap, not by following links, so no chain page has to be read
    // here.
    uint32_t freed =
        tarrow_store()->ReleaseBitmapPages(chain->database, chain->bitmap, PAGE_USAGE_TEMP_STRING, 0xFFFFFFFFu);
    note_pages(conn_current(), -int32_t(freed));
    chain->bitmap->DeleteThis();
    heap_free(chain);
}

// Answers 1 when another page may be taken and 0 after raising the error. A missing connection,
// one not marked for checking or one without a store database passes.
int dbtemp_space_check(Connection *c) {
    if (c == nullptr || !c->temp_space_checked || c->store_database == nullptr) return 1;
    if (!tempspace_limit_reached(c->store_database->database_number, c->temp_file_pages)) return 1;
    err_raise(ERR_TEMP_SPACE_LIMIT);
    return 0;
}

namespace {

// Gives s a chain of its own holding the same spilled bytes (the writer of a
// shared chain must not change what the other sharers read). False when no
// page could be had; the string then keeps the shared chain.
bool make_chain_private(DbTempString *s, Connection *conn) {
    TempPageChain *old = s->page_chain;
    uint32_t spilled = s->stored_length() > s->capacity ? s->stored_length() - s->capacity : 0;
    // With capacity 100 and 80 stored bytes nothing lives in the chain, so dropping the reference
    // is enough. The hint goes with it because it names a page of the old chain.
    if (spilled == 0) {
        s->page_chain = nullptr;
        s->position_hint = s->hint_page = 0;
        temp_chain_release(old);
        return true;
    }
    const uint32_t d = temp_page_data_bytes();
    uint8_t *buffer = static_cast<uint8_t *>(mem_alloc(d));  // a page's data exceeds a heap piece
    TempPageAllocator alloc{old->database};
    TempPageChain *fresh = nullptr;
    CacheInfo *prev = nullptr;
    uint32_t source = old->first_page;
    bool ok = true;
    while (spilled > 0) {
        CacheInfo *src = source ? cache_get_page(source, old->database->database_number, 1, 0, 0) : nullptr;
        if (src == nullptr) {
            ok = false;
            break;
        }
        uint32_t n = min32(d, spilled);
        memcpy(buffer, data_of(src), n);
        // The link must be read while the source page is still held.
        source = link_of(src) ? page_number_make(DBFILE_DBSPACE_TEMP, link_of(src)) : 0;
        cache_release_page(src);
        CacheInfo *dst = dbtemp_space_check(conn) ? alloc.NewPage() : nullptr;
        if (dst == nullptr) {
            ok = false;
            break;
        }
        memcpy(data_of(dst), buffer, n);
        if (fresh == nullptr) fresh = temp_chain_create(old->database, dst->page);
        fresh->bitmap->Set(dst->page);
        ++fresh->pages;
        // The previous copy stays held until its successor exists, since its link cannot be
        // written earlier.
        if (prev) {
            page_put32(prev->image, TEMP_PAGE_OFF_NEXT, page_number_index(dst->page));
            cache_release_page(prev);
        }
        prev = dst;
        spilled -= n;
    }
    if (prev) cache_release_page(prev);
    mem_free(buffer);
    // Each copied page is already in the fresh chain's bitmap, so this release returns a partial
    // copy completely. If not even one page was made, fresh is null and nothing happens.
    if (!ok) {
        temp_chain_release(fresh);
        return false;
    }
    s->page_chain = fresh;
    s->position_hint = s->hint_page = 0;
    temp_chain_release(old);
    return true;
}

// A stream whose page cannot be latched again after a yield fails its
// request: the rest of the value is out of reach.
void page_lost_after_yield(const a_yield_page_record *rec) {
    err_assertion_request(TEMP_ERR_PAGE_LOST, "page 0x%x of dbspace %u", unsigned(rec->page_index),
                          unsigned(rec->dbspace));
}

}  // namespace

// ---- the output stream

DbTempOStream::DbTempOStream(DbTempString *s, Connection *c) {
    connection = c;
    string = s;
    cur_ = end_ptr_ = nullptr;
    const uint32_t length = s->stored_length();
    // The chain is made private before a byte is written, as other strings may still read the
    // shared pages. On failure final_ holds the old length, which the destructor stores back
    // unchanged.
    if (length >= kLimitOffset || (s->page_chain && temp_chain_shared(s->page_chain) && !make_chain_private(s, c))) {
        final_ = length;
        failed_ = 1;
        return;
    }
    // A length equal to the capacity gives an empty window, so the value moves on to a chain page
    // through Drain.
    if (length <= s->capacity) {
        cur_ = s->bytes() + length;
        end_ptr_ = s->bytes() + s->capacity;
        end_offset_ = s->capacity;
        return;
    }
    // Find the page the value ends in: from the hint when it lies before the
    // end, else from the first page.
    const uint32_t d = temp_page_data_bytes();
    TempPageChain *chain = s->page_chain;
    uint32_t offset = s->capacity, page = chain ? chain->first_page : 0;
    // Links lead forward only, so a hint past the end of the value is no use and the walk starts
    // at the first page.
    if (s->position_hint && length >= s->position_hint) {
        offset = s->position_hint;
        page = s->hint_page;
    }
    while (page != 0) {
        s->hint_page = page;
        s->position_hint = offset;
        // A value ending exactly at a page's end stays on that page with a full window. With
        // capacity 100, 4000 bytes a page and length 4100, the first page is chosen and no second
        // one is needed yet.
        if (uint64_t(offset) + d >= length) break;
        uint32_t link = read_page_link(chain->database, page);
        page = link ? page_number_make(DBFILE_DBSPACE_TEMP, link) : 0;
        offset += d;
    }
    if (page == 0 || !latch_for_write(page)) {
        // The chain is shorter than the length says: nothing can be added.
        final_ = length;
        failed_ = 1;
        return;
    }
    const uint64_t window_end = uint64_t(offset) + d;
    end_offset_ = window_end > kLimitOffset ? kLimitOffset : uint32_t(window_end);
    end_ptr_ = data_of(entry_) + (end_offset_ - offset);
    // The write point is counted back from the window's end. With capacity 100, 4000 bytes a page
    // and length 5000, the page starts at 4100 and the window ends at 8100, so cur_ lies 3100
    // before the end, 900 bytes into the page.
    cur_ = end_ptr_ - (end_offset_ - length);
}

// An existing chain decides the database, so further pages land where its earlier ones are.
// Without a chain the connection's store is used; null makes Drain fail the stream.
DbFileDatabase *DbTempOStream::database() const {
    if (temp()->page_chain) return temp()->page_chain->database;
    return connection ? connection->store_database : nullptr;
}

bool DbTempOStream::latch_for_write(uint32_t page) {
    DbFileDatabase *db = database();
    // The new page is obtained before the old one is let go. If it cannot be had, the current page
    // and window are intact and position() still gives the right length.
    CacheInfo *e = db ? cache_get_page(page, db->database_number, 0, 0, 0) : nullptr;
    if (e == nullptr) return false;
    cache_note_page_change(e);
    if (entry_) cache_release_page(entry_);
    bool had = entry_ != nullptr;
    entry_ = e;
    // The yield action is registered when the stream goes from holding no page to holding one, not
    // at each change of page.
    if (!had) add_yield_action();
    return true;
}

void DbTempOStream::fail() {
    if (failed_) return;
    // The position must be taken before the base class marks the failure. Later calls return
    // early, so final_ keeps the length reached at the first failure. The qualified call avoids
    // this class's own SetError, which would come back here.
    final_ = position();
    UTBufferedOStream::SetError();
}

void DbTempOStream::SetError() { fail(); }

void DbTempOStream::Drain() {
    if (failed_) return;
    DbTempString *s = temp();
    // The window end is clamped to one past the maximum length, so reaching it means the value
    // cannot grow further.
    if (end_offset_ > DBSTR_MAX_LENGTH) {
        fail();
        return;
    }
    DbFileDatabase *db = database();
    if (db == nullptr) {
        // No temporary file to spill into: the value ends at its capacity.
        fail();
        return;
    }
    const uint32_t before = end_offset_;
    CacheInfo *next = nullptr;
    // A chain can hold pages beyond the value's end, for instance after truncate, which leaves
    // them in place. They are overwritten before a new page is requested, and they skip the space
    // check because they are already allocated.
    uint32_t reuse = 0;
    if (entry_) {
        uint32_t link = link_of(entry_);
        if (link) reuse = page_number_make(DBFILE_DBSPACE_TEMP, link);
    } else if (s->page_chain) {
        reuse = s->page_chain->first_page;
    }
    if (reuse) {
        if (!latch_for_write(reuse)) {
            fail();
            return;
        }
    } else {
        if (!dbtemp_space_check(connection)) {
            fail();
            return;
        }
        TempPageAllocator alloc{db};
        next = alloc.NewPage();
        if (next == nullptr) {
            fail();
            return;
        }
        if (entry_) {
            // The old page gets its link while it is still held; once released it could not be
            // changed without latching it again.
            page_put32(entry_->image, TEMP_PAGE_OFF_NEXT, page_number_index(next->page));
            cache_release_page(entry_);
        }
        bool had = entry_ != nullptr;
        entry_ = next;
        if (!had) add_yield_action();
        if (s->page_chain == nullptr) s->page_chain = temp_chain_create(db, next->page);
        ++s->page_chain->pages;
    }
    // Needed for a new page, so that releasing the chain frees it; for a reused page the bit is
    // simply set again.
    s->page_chain->bitmap->Set(entry_->page);
    s->hint_page = entry_->page;
    s->position_hint = before;
    const uint32_t d = temp_page_data_bytes();
    // The old window end is the new page's start. Leaving an inline part of 100 bytes with 4000 a
    // page gives a window from 100 to 4100, cut short where it would pass the length limit.
    end_offset_ = uint64_t(before) + d > kLimitOffset ? kLimitOffset : before + d;
    cur_ = data_of(entry_);
    end_ptr_ = cur_ + (end_offset_ - before);
}

DbTempOStream::~DbTempOStream() {
    DbTempString *s = temp();
    uint32_t length = failed_ ? final_ : position();
    // The string learns its new length only here, so it is stale while the stream is open. For a
    // compressed string the count written is that of compressed bytes, and length, which describes
    // the value, is not touched.
    if (s->flags & DBSTR_COMPRESSED)
        static_cast<DbCompressedTempString *>(s)->stored_count = length;
    else
        s->length = length;
    // The bytes may have changed, so the position index and the cached character count no longer
    // describe the string.
    s->flags = uint16_t(s->flags & ~DBSTR_USE_INDEX);
    s->cached_collation = 0;
    if (entry_) {
        cache_release_page(entry_);
        entry_ = nullptr;
    }
    remove_yield_action();
}

uint8_t *DbTempOStream::release_for_yield(a_yield_page_record *rec) {
    if (entry_ == nullptr) return nullptr;
    rec->page_index = page_number_index(entry_->page);
    rec->dbspace = uint16_t(page_number_dbspace(entry_->page));
    // The page may sit at another address when it is latched again. The old image address is kept
    // so that the window pointers can be moved by the difference.
    saved_image_ = entry_->image;
    cache_release_page(entry_);
    entry_ = nullptr;
    return failed_ ? nullptr : end_ptr_;
}

void DbTempOStream::reacquire_after_yield(const a_yield_page_record *rec, uint8_t *saved_end) {
    DbFileDatabase *db = database();
    CacheInfo *e =
        db ? cache_get_page(page_number_make(rec->dbspace, rec->page_index), db->database_number, 0, 0, 0) : nullptr;
    if (e == nullptr) {
        // The value would end short of what was written: the writer's
        // request fails.
        page_lost_after_yield(rec);
        remove_yield_action();
        fail();
        return;
    }
    cache_note_page_change(e);
    entry_ = e;
    ptrdiff_t delta = e->image - saved_image_;
    cur_ += delta;
    end_ptr_ = saved_end + delta;
    // A window that was already full is moved to the next page at once, so the writer resumes with
    // room.
    if (cur_ == end_ptr_) Drain();
}

// ---- the input stream

DbTempIStream::DbTempIStream(DbTempString *s, uint32_t offset, Connection *c) {
    connection = c;
    string = s;
    // The stored length is taken once, at opening, and bounds each window of this stream. For a
    // compressed string it counts compressed bytes.
    stored_ = s->stored_length();
    cur_ = end_ptr_ = nullptr;
    if (offset >= stored_) {
        end_stream();
        return;
    }
    if (offset < s->capacity) {
        set_inline(offset);
        return;
    }
    // Far into a long string the position index finds the page; nearer, the
    // chain is walked (from the hint when it helps).
    int placed =
        offset >= 3 * (temp_page_data_bytes() + TEMP_PAGE_OFF_DATA) ? seek_char(offset, nullptr) : seek_byte(offset);
    // A position whose page cannot be reached opens the stream at its end.
    if (placed != 1) end_stream();
}

DbTempIStream::~DbTempIStream() { drop_page(); }

void DbTempIStream::drop_page() {
    if (entry_) {
        cache_release_page(entry_);
        entry_ = nullptr;
    }
    remove_yield_action();
}

void DbTempIStream::end_stream() {
    drop_page();
    SetEnd();
}

void DbTempIStream::set_inline(uint32_t at) {
    drop_page();
    DbTempString *s = temp();
    offset_ = 0;
    cur_ = s->bytes() + at;
    // The inline window stops at the value's end when that comes before the capacity.
    end_ptr_ = s->bytes() + min32(s->capacity, stored_);
}

// Both offset and at count from the start of the stored bytes, and at must lie on this page. On
// failure the page held so far and the window are left as they were.
bool DbTempIStream::take_page(uint32_t page, uint32_t offset, uint32_t at) {
    TempPageChain *chain = temp()->page_chain;
    CacheInfo *e = cache_get_page(page, chain->database->database_number, 1, 0, 0);
    if (e == nullptr) return false;
    if (entry_) cache_release_page(entry_);
    entry_ = e;
    add_yield_action();
    // The hint lives in the string, not in the stream, so a later stream or seek can start from
    // this page.
    temp()->hint_page = page;
    temp()->position_hint = offset;
    offset_ = offset;
    cur_ = data_of(e) + (at - offset);
    // The last page is usually part full. With 5000 stored bytes and a page starting at 4100, the
    // window is 900 bytes long.
    end_ptr_ = data_of(e) + min32(temp_page_data_bytes(), stored_ - offset);
    return true;
}

// Walks the chain (from the hint when it lies before the target) to the page
// holding byte `at`.
int DbTempIStream::seek_byte(uint32_t at) {
    DbTempString *s = temp();
    // Seeking to or past the end counts as success with an ended stream; 0 is kept for a page that
    // cannot be reached.
    if (at >= stored_) {
        end_stream();
        return 1;
    }
    if (at < s->capacity) {
        set_inline(at);
        return 1;
    }
    const uint32_t d = temp_page_data_bytes();
    // The target is on the page already held, so moving cur_ suffices and the window end still
    // holds.
    if (entry_ && at >= offset_ && at - offset_ < d) {
        cur_ = data_of(entry_) + (at - offset_);
        return 1;
    }
    TempPageChain *chain = s->page_chain;
    if (chain == nullptr) return 0;
    // Through the position index when the string has a usable one.
    if ((s->flags & DBSTR_USE_INDEX) && chain->index && chain->indexed_length == s->length &&
        !(s->flags & DBSTR_COMPRESSED)) {
        a_position_lookup where;
        // The index counts from the first spilled byte, so the capacity is taken off for the
        // lookup and added back to its result. With capacity 100, byte 5000 is looked up as 4900;
        // a page offset of 4000 there means 4100 in the value.
        if (chain->index->LookupByte(at - s->capacity, &where))
            return take_page(where.page, s->capacity + where.page_offset, at) ? 1 : 0;
    }
    uint32_t offset = s->capacity, page = chain->first_page;
    if (s->position_hint && at >= s->position_hint) {
        offset = s->position_hint;
        page = s->hint_page;
    }
    // With capacity 100 and 4000 bytes a page, byte 9000 passes the pages at 100 and 4100 and
    // stops at 8100, whose range reaches 12100.
    while (page != 0 && uint64_t(at) >= uint64_t(offset) + d) {
        uint32_t link = read_page_link(chain->database, page);
        page = link ? page_number_make(DBFILE_DBSPACE_TEMP, link) : 0;
        offset += d;
    }
    if (page == 0) return 0;
    return take_page(page, offset, at) ? 1 : 0;
}

void DbTempIStream::Fill() {
    DbTempString *s = temp();
    const uint32_t d = temp_page_data_bytes();
    if (end_) {
        end_stream();
        return;
    }
    // The window's end is worked out from the state, not from pointers. For 5000 stored bytes,
    // capacity 100 and 4000 a page, the ends are 100, 4100 and 5000, and the last one ends the
    // stream.
    uint32_t window_end = entry_ ? offset_ + min32(d, stored_ - offset_) : min32(s->capacity, stored_);
    if (window_end >= stored_ || s->page_chain == nullptr) {
        end_stream();
        return;
    }
    uint32_t page, offset;
    if (entry_ == nullptr) {
        page = s->page_chain->first_page;
        offset = s->capacity;
    } else {
        // The link is read first and the page released before the next is requested, so sequential
        // reading holds one page at a time.
        uint32_t link = link_of(entry_);
        cache_release_page(entry_);
        entry_ = nullptr;
        if (link == 0) {
            end_stream();
            return;
        }
        page = page_number_make(DBFILE_DBSPACE_TEMP, link);
        offset = offset_ + d;
    }
    if (!take_page(page, offset, offset)) end_stream();
}

bool DbTempIStream::has_position_index(const UTCollationImplementationBase *c) {
    TempPageChain *chain = temp()->page_chain;
    // A null collation accepts whichever index exists; otherwise its collation must match.
    return chain && chain->index && (c == nullptr || chain->index_collation == dbstr_collation_id(c));
}

void DbTempIStream::unpin_page() { drop_page(); }

void DbTempIStream::pin_page(const a_yield_page_record *rec) {
    TempPageChain *chain = temp()->page_chain;
    // Does nothing when the string has no chain or a page is already held.
    if (chain == nullptr || entry_) return;
    CacheInfo *e =
        cache_get_page(page_number_make(rec->dbspace, rec->page_index), chain->database->database_number, 1, 0, 0);
    if (e == nullptr) return;
    entry_ = e;
    add_yield_action();
    cur_ = data_of(e);
    end_ptr_ = cur_ + temp_page_data_bytes();
}

// With a multi-byte collation and an uncompressed string, position counts characters; otherwise it
// is a byte offset. Answers 1 when placed or at the end, 0 when the page cannot be had.
int DbTempIStream::seek_char(uint32_t position, const UTCollationImplementationBase *c) {
    DbTempString *s = temp();
    if (end_ && position < stored_) end_ = 0;  // a seek backwards from the end opens the stream again
    if (c && c->multibyte && !(s->flags & DBSTR_COMPRESSED)) {
        PositionIndex *ix = static_cast<PositionIndex *>(s->position_index(c));
        TempPageChain *chain = s->page_chain;
        // The index's character lookup covers the spilled pages, so the characters counted in the
        // inline part are subtracted first. Positions inside the inline part take the conversion
        // to bytes below.
        if (chain && ix && ix->counts_chars() && position >= chain->inline_chars) {
            uint32_t k = position - chain->inline_chars;
            a_position_lookup where;
            if (!ix->LookupChar(k, &where)) {
                end_stream();
                return 1;
            }
            uint32_t at = s->capacity + where.page_offset + where.skip_bytes;
            if (!take_page(where.page, s->capacity + where.page_offset, at)) return 0;
            // The index leads to a point near the target, and the rest is walked: each step reads
            // a first byte and skips its trail bytes. Three two-byte characters move the stream on
            // by 6 bytes.
            for (uint32_t i = 0; i < where.skip_chars && !end_; ++i) {
                uint8_t b;
                if (ut_read_inline(this, &b, 1) != 1) break;
                Skip(c->Trail(b));
            }
            return 1;
        }
        // From here on position is a byte offset, and the remaining steps are the same as for a
        // single-byte string.
        position = s->byte_length_of_chars(c, position);
    }
    if (s->length > TEMP_STRING_INDEX_THRESHOLD && s->page_chain && position >= s->capacity &&
        !(s->flags & DBSTR_COMPRESSED))
        s->position_index(nullptr);  // builds a byte index on first use
    return seek_byte(position);
}

uint8_t *DbTempIStream::release_for_yield(a_yield_page_record *rec) {
    if (entry_ == nullptr) return nullptr;
    rec->page_index = page_number_index(entry_->page);
    rec->dbspace = uint16_t(page_number_dbspace(entry_->page));
    cache_release_page(entry_);
    entry_ = nullptr;
    return end_ptr_;
}

void DbTempIStream::reacquire_after_yield(const a_yield_page_record *rec, uint8_t *saved_end) {
    TempPageChain *chain = temp()->page_chain;
    CacheInfo *e =
        cache_get_page(page_number_make(rec->dbspace, rec->page_index), chain->database->database_number, 1, 0, 0);
    if (e == nullptr) {
        // Ending quietly here would hand the reader a short value.
        page_lost_after_yield(rec);
        // The window still points into the page image that was given up, so it must be cleared
        // before the stream is marked as ended.
        cur_ = end_ptr_ = nullptr;
        SetEnd();
        remove_yield_action();
        return;
    }
    entry_ = e;
    // offset_ survived the yield, so the same formula gives the window's end at the new address.
    // Shifting by the distance between the two ends keeps the number of unread bytes: 300 before
    // the yield are 300 after it.
    uint8_t *new_end = data_of(e) + min32(temp_page_data_bytes(), stored_ - offset_);
    shift_window(new_end - saved_end);
}

// ---- the position index

PositionIndex *dbtemp_build_position_index(DbTempString *s, const UTCollationImplementationBase *c) {
    TempPageChain *chain = s->page_chain;
    if (chain == nullptr) return nullptr;
    PositionIndex *ix = new PositionIndex(c);
    // The inline bytes go in before the pages, so the index meets the value in order; the
    // characters counted here are kept as inline_chars for later lookups.
    uint32_t inline_chars = ix->FeedLeading(s->bytes(), min32(s->capacity, s->length));
    uint32_t left = s->length > s->capacity ? s->length - s->capacity : 0;
    const uint32_t d = temp_page_data_bytes();
    uint32_t page = chain->first_page;
    while (left > 0 && page != 0) {
        CacheInfo *e = cache_get_page(page, chain->database->database_number, 1, 0, 0);
        if (e == nullptr) break;
        uint32_t n = min32(d, left);
        // Just the bytes that belong to the value are indexed; a page may hold leftovers behind
        // them.
        ix->AddPage(page, data_of(e), n);
        left -= n;
        uint32_t link = link_of(e);
        cache_release_page(e);
        page = link ? page_number_make(DBFILE_DBSPACE_TEMP, link) : 0;
    }
    ix->Finish();
    // Replacing the index invalidates PositionIndex pointers obtained earlier from this chain,
    // including those got through other strings that share it.
    delete chain->index;
    chain->index = ix;
    chain->index_collation = c && c->multibyte ? dbstr_collation_id(c) : 0;
    chain->inline_chars = inline_chars;
    // Sharers of the chain may differ in length, so the indexed length is recorded and compared
    // before a string relies on the index.
    chain->indexed_length = s->length;
    s->flags |= DBSTR_USE_INDEX;
    return ix;
}

// ---- DbTempString

DbTempString::~DbTempString() { temp_chain_release(page_chain); }

namespace {

// A copy of the header and inline bytes sharing the chain, in a piece near
// owner (the same capacity, so the chain's layout holds for the copy).
DbTempString *copy_header(DbTempString *s, const void *owner, uint32_t length) {
    const bool compressed = (s->flags & DBSTR_COMPRESSED) != 0;
    const size_t header = compressed ? DbCompressedTempString::kHeader : DbTempString::kHeader;
    void *piece = heap_alloc(owner, HEAP_TAG_STRING, s->capacity + header + 1);
    if (piece == nullptr) return nullptr;
    DbTempString *copy =
        compressed ? ::new (piece) DbCompressedTempString(s->capacity) : ::new (piece) DbTempString(s->capacity);
    // For a plain string the requested length decides how much is copied, which is what lets
    // prefix use this function. A compressed string keeps its full stored count.
    uint32_t stored = compressed ? static_cast<DbCompressedTempString *>(s)->stored_count : length;
    memcpy(copy->bytes(), s->bytes(), min32(stored, s->capacity));
    copy->length = length;
    if (compressed) static_cast<DbCompressedTempString *>(copy)->stored_count = stored;
    // The copy is an ordinary counted string even when the source is marked as never freed.
    copy->flags = uint16_t(s->flags & ~DBSTR_NEVER_FREED);
    // The chain is shared only if the copy reaches into it. With capacity 100, a 60-byte prefix
    // takes no reference, while a 5000-byte prefix shares the whole chain and is bounded by its
    // own length.
    if (stored > s->capacity && s->page_chain) {
        copy->page_chain = s->page_chain;
        temp_chain_add_ref(s->page_chain);
        copy->position_hint = s->position_hint <= stored ? s->position_hint : 0;
        copy->hint_page = copy->position_hint ? s->hint_page : 0;
    }
    return copy;
}

}  // namespace

a_string *DbTempString::clone_to_heap(const void *owner, bool force) {
    if (!force && dbstr_may_share(this, owner)) return dbstr_ref(this);
    DbTempString *copy = copy_header(this, owner, length);
    if (copy) {
        // The copy has the same bytes, so the cached character count holds for it. The prefix path
        // does not carry it over, as its length differs.
        copy->missing_last = missing_last;
        copy->cached_count = cached_count;
        copy->cached_collation = cached_collation;
    }
    return copy;
}

a_string *DbTempString::prefix(uint32_t n) {
    if (n >= length) return dbstr_ref(this);
    return copy_header(this, this, n);
}

IDbIStream *DbTempString::open_istream(void *buffer, uint32_t offset, void *connection) {
    return buffer ? ::new (buffer) DbTempIStream(this, offset, dbstr_stream_connection(connection)) : nullptr;
}

IDbOStream *DbTempString::open_ostream(void *buffer, void *connection) {
    // Writing changes the string in place, so it is refused when others hold it or when it is
    // marked as never freed.
    if (buffer == nullptr || refs > 1 || (flags & DBSTR_NEVER_FREED)) return nullptr;
    return ::new (buffer) DbTempOStream(this, dbstr_stream_connection(connection));
}

bool DbTempString::equals_bytes(const uint8_t *b, uint32_t n) {
    if (n != length) return false;
    // bytes() holds no more than capacity bytes, so a direct compare works only for values that
    // fit inline.
    if (n <= capacity) return n == 0 || memcmp(bytes(), b, n) == 0;
    return a_string::equals_bytes(b, n);
}

void DbTempString::truncate(uint32_t n) {
    if (refs > 1 || (flags & DBSTR_NEVER_FREED) || n >= length) return;
    // An index on a shared chain may still serve the other strings, so it is left there and this
    // string just clears its own flag below.
    if (page_chain && !temp_chain_shared(page_chain) && page_chain->index) {
        delete page_chain->index;
        page_chain->index = nullptr;
    }
    length = n;
    cached_collation = 0;
    // The hint may lie past the new end. The chain pages are kept, and a later output stream
    // writes over them.
    position_hint = hint_page = 0;
    flags = uint16_t(flags & ~DBSTR_USE_INDEX);
}

a_string *DbTempString::concat(const void *owner, a_string *other) {
    // Appending in place needs a sole holder, and a string appended to itself would be read while
    // it grows.
    if (other != this && refs <= 1 && !(flags & DBSTR_NEVER_FREED) && other->length != 0 && length != 0) {
        const bool in_place = dbstr_may_share(this, owner);
        // The copy shares this string's chain at first; opening an output stream on it gives it
        // pages of its own, so this string's bytes stay as they were.
        DbTempString *target = in_place ? this : static_cast<DbTempString *>(copy_header(this, owner, length));
        if (target) {
            uint32_t before = target->length;
            // Success is judged by the length: 100 bytes plus 50 must give 150. Anything less is
            // cut back to 100.
            if (dbstr_append_string(target, other, uint32_t(-1)) && target->length == before + other->length)
                return in_place ? dbstr_ref(this) : target;
            // It did not all fit: back to what it was, and a rope instead.
            target->truncate(before);
            if (!in_place) dbstr_release(target);
        }
    }
    return a_string::concat(owner, other);
}

void *DbTempString::position_index(const UTCollationImplementationBase *c) {
    TempPageChain *chain = page_chain;
    if (chain == nullptr || (flags & DBSTR_COMPRESSED)) return nullptr;
    const uint32_t id = c && c->multibyte ? dbstr_collation_id(c) : 0;
    // The string's own flag, the chain's index and the indexed length must all agree, as another
    // sharer may have built the index for a different length.
    const bool current = chain->index && (flags & DBSTR_USE_INDEX) && chain->indexed_length == length;
    if (length > TEMP_STRING_INDEX_THRESHOLD) {
        // Above the threshold a missing, stale or differently collated index is built anew.
        // Shorter strings use a fitting index if there is one but do not build it. A null
        // collation is content with a current index of either kind.
        if (!current || (c && chain->index_collation != id)) return dbtemp_build_position_index(this, c);
        return chain->index;
    }
    if (!current || (c && chain->index_collation != id)) return nullptr;
    return chain->index;
}

uint32_t DbTempString::char_length(const UTCollationImplementationBase *c) {
    if (c && c->multibyte && page_chain && length > TEMP_STRING_INDEX_THRESHOLD) {
        const uint32_t id = dbstr_collation_id(c);
        if (cached_collation == id) return cached_count;
        PositionIndex *ix = static_cast<PositionIndex *>(position_index(c));
        if (ix && ix->counts_chars()) {
            // The index total leaves out the inline characters, so they are added. The result is
            // cached under the collation's id, and the next call with that collation needs no
            // lookup.
            cached_count = page_chain->inline_chars + ix->total_chars();
            cached_collation = id;
            missing_last = 0;
            return cached_count;
        }
    }
    return DbHeavyString::char_length(c);
}

uint32_t DbTempString::byte_length_of_chars(const UTCollationImplementationBase *c, uint32_t count) {
    if (c && c->multibyte && page_chain && length > TEMP_STRING_INDEX_THRESHOLD) {
        PositionIndex *ix = static_cast<PositionIndex *>(position_index(c));
        if (ix && ix->counts_chars() && count >= page_chain->inline_chars) {
            uint32_t k = count - page_chain->inline_chars;
            // A count that reaches or passes the last character covers the whole string.
            if (k >= ix->total_chars()) return length;
            a_dbstr_stream_storage storage;
            IDbIStream *in = open_istream(&storage, 0, nullptr);
            uint32_t bytes = 0;
            a_position_lookup where;
            if (ix->LookupChar(k, &where)) {
                bytes = capacity + where.page_offset + where.skip_bytes;
                // The null collation makes seek_char take a byte offset; with c it would be read
                // as a character count. It also accepts the current index, so ix is not replaced
                // while it is in use.
                static_cast<DbTempIStream *>(in)->seek_char(bytes, nullptr);
                for (uint32_t i = 0; i < where.skip_chars; ++i) {
                    uint8_t b;
                    if (ut_read_inline(in, &b, 1) != 1) break;
                    // Skip's own result is added, so a character cut off at the end counts with
                    // the bytes it really has. From 4100, two complete two-byte characters give
                    // 4104.
                    bytes += 1 + in->Skip(c->Trail(b));
                }
            }
            // The stream sits in a local buffer, so its destructor has to be called by hand to
            // give up the page it holds.
            in->~IDbIStream();
            return bytes < length ? bytes : length;
        }
    }
    return a_string::byte_length_of_chars(c, count);
}

// ---- compressed temporary strings: the storage holds the compressed bytes;
// readers get the value through the decompressing stream.

IDbIStream *DbCompressedTempString::open_raw_istream(void *buffer, uint32_t offset, void *connection) {
    // The offset counts compressed bytes, and what is read is the compressed form, not the value.
    return buffer ? ::new (buffer) DbTempIStream(this, offset, dbstr_stream_connection(connection)) : nullptr;
}

a_string *DbCompressedTempString::clone_to_heap(const void *owner, bool force) {
    if (!force && dbstr_may_share(this, owner)) return dbstr_ref(this);
    return copy_header(this, owner, length);
}

// Cutting the compressed bytes after n would not give the first n bytes of the value, so the
// header copy used by plain strings does not fit here.
a_string *DbCompressedTempString::prefix(uint32_t n) { return a_string::prefix(n); }

uint8_t DbCompressedTempString::first_byte() {
    uint8_t b = 0;
    // The inline bytes are compressed, so the first one has to come through dbstr_read. A result
    // of 0 stands for a zero byte as well as for an empty or unreadable value.
    return dbstr_read(this, 0, &b, 1) == 1 ? b : 0;
}
