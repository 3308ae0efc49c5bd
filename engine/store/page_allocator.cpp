// Page allocators over a database file and the raw page streams. An output
// stream fills its window (bytes 24 to page size - 4 of the current page)
// and takes the next page only when more bytes come, so exactly page size
// - 28 bytes fit one page. Pages are linked as they are left: the previous
// page gets the next page's number and its used end before its latch goes.
#include "engine/store/page_allocator.h"

#include <string.h>

#include "engine/store/database_file.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "utils/containers/mem_alloc.h"

namespace {

uint32_t page_size_of(const CacheInfo *) { return g_cache->page_size; }

}  // namespace

void rawpage_format(uint8_t *image, uint32_t page_size, a_page_number pn) {
    page_format(image, page_size, pn, PAGE_USAGE_RAW_STREAM, true);
    memset(image + PAGE_HEADER_SIZE, 0, page_size - PAGE_HEADER_SIZE - PAGE_TRAILER_SIZE);
    page_put32(image, RAWPAGE_OFF_NEXT, 0);
    page_put16(image, RAWPAGE_OFF_USED_END, RAWPAGE_DATA);
}

// ---- allocators ----

CacheInfo *DbPageAllocator::NewPage(uint8_t usage) { return file_->AllocateFormattedPage(usage, 0xFFFFFFFFu, 0); }

void DbPageAllocator::ReleasePage(CacheInfo *entry) { entry->file->ReleasePage(entry, 0, 0, 0xFFFFFFFFu); }

DbPageBlockAllocator::DbPageBlockAllocator(IDatabaseFile *file, uint32_t block_size, uint32_t owner, uint8_t usage)
    : file_(file),
      block_size_(block_size ? block_size : 1),
      owner_(owner),
      usage_(usage),
      pages_(static_cast<uint32_t *>(mem_alloc(block_size_ * sizeof(uint32_t)))) {}

DbPageBlockAllocator::~DbPageBlockAllocator() {
    // Pages allocated but never handed out go back at once: nothing was
    // ever written into them.
    for (uint32_t i = next_; i < count_; ++i)
        file_->ReleasePageNumber(page_number_index(pages_[i]), usage_, 0xFFFFFFFFu);
    mem_free(pages_);
}

CacheInfo *DbPageBlockAllocator::NewPage(uint8_t usage) {
    if (next_ == count_) {
        next_ = count_ = 0;
        if (file_->AllocatePages(usage_, nullptr, block_size_, pages_, owner_) != block_size_) return nullptr;
        count_ = block_size_;
    }
    const a_page_number pn = pages_[next_++];
    ++total_;
    CacheInfo *e = file_->NewPageImage(page_number_index(pn));
    if (!e) return nullptr;
    e->image[PAGE_OFF_USAGE] = usage;
    const uint32_t header = page_header_length(usage);
    const uint32_t size = file_->page_size();
    memset(e->image + header, 0, size - header - PAGE_TRAILER_SIZE);
    return e;
}

void DbPageBlockAllocator::ReleasePage(CacheInfo *entry) { entry->file->ReleasePage(entry, 0, 0, 0xFFFFFFFFu); }

// ---- output stream ----

RawPageOStream::RawPageOStream(DbFileDatabase *db, uint8_t usage, PageAllocator *allocator)
    : db_(db), usage_(usage), allocator_(allocator) {}

RawPageOStream::~RawPageOStream() { Close(); }

void RawPageOStream::Take(CacheInfo *entry) {
    if (current_) {
        page_put32(current_->image, RAWPAGE_OFF_NEXT, entry->page);
        page_put16(current_->image, RAWPAGE_OFF_USED_END, uint16_t(cur_ - current_->image));
        cache_release_page(current_);
    } else {
        first_ = entry->page;
    }
    current_ = entry;
    cur_ = entry->image + RAWPAGE_DATA;
    end_ptr_ = entry->image + page_size_of(entry) - PAGE_TRAILER_SIZE;
}

void RawPageOStream::Rewrite(CacheInfo *first) {
    page_put16(first->image, RAWPAGE_OFF_USED_END, RAWPAGE_DATA);
    first_ = first->page;
    current_ = first;
    cur_ = first->image + RAWPAGE_DATA;
    end_ptr_ = first->image + page_size_of(first) - PAGE_TRAILER_SIZE;
}

void RawPageOStream::Drain() {
    if (failed_) return;
    CacheInfo *next = nullptr;
    const a_page_number link = current_ ? page_get32(current_->image, RAWPAGE_OFF_NEXT) : 0;
    if (link != 0) {
        // A chain being rewritten: its next page is reused.
        next = cache_get_page(link, db_->database_number, 0, 0, 0);
        if (next) {
            cache_note_page_change(next);
            page_put16(next->image, RAWPAGE_OFF_USED_END, RAWPAGE_DATA);
        }
    } else {
        next = allocator_->NewPage(usage_);
        if (next) {
            rawpage_format(next->image, page_size_of(next), next->page);
            next->image[PAGE_OFF_USAGE] = usage_;
        }
    }
    if (!next) {
        SetError();  // the bytes written so far stay in the chain
        return;
    }
    Take(next);
}

void RawPageOStream::Close() {
    if (!current_) return;
    if (cur_) page_put16(current_->image, RAWPAGE_OFF_USED_END, uint16_t(cur_ - current_->image));
    cache_release_page(current_);
    current_ = nullptr;
    failed_ = 1;  // closed for writing
    cur_ = end_ptr_ = nullptr;
}

// ---- input stream ----

RawPageIStream::RawPageIStream(DbFileDatabase *db, uint8_t usage, a_page_number first, bool keep,
                               RawPageReceiver *receiver)
    : db_(db), usage_(usage), keep_(keep), receiver_(receiver) {
    CacheInfo *e = first ? cache_get_page(first, db_->database_number, keep ? 0 : 1, 0, 0) : nullptr;
    if (!e) {
        SetEnd();
        return;
    }
    Show(e);
}

RawPageIStream::~RawPageIStream() { LetGo(); }

void RawPageIStream::LetGo() {
    if (!current_) return;
    if (keep_ && receiver_)
        receiver_->TakePage(current_);
    else
        cache_release_page(current_);
    current_ = nullptr;
}

void RawPageIStream::Show(CacheInfo *e) {
    current_ = e;
    uint32_t used = page_get16(e->image, RAWPAGE_OFF_USED_END);
    const uint32_t limit = page_size_of(e) - PAGE_TRAILER_SIZE;
    // A damaged used end never lets a reader past the page's data area.
    if (used < RAWPAGE_DATA || used > limit) used = RAWPAGE_DATA;
    cur_ = e->image + RAWPAGE_DATA;
    end_ptr_ = e->image + used;
}

void RawPageIStream::Fill() {
    if (!current_ || end_) {
        SetEnd();
        return;
    }
    const a_page_number next = page_get32(current_->image, RAWPAGE_OFF_NEXT);
    if (next == 0 || next == current_->page) {
        SetEnd();
        return;
    }
    LetGo();
    CacheInfo *e = cache_get_page(next, db_->database_number, keep_ ? 0 : 1, 0, 0);
    if (!e) {
        SetEnd();
        return;
    }
    Show(e);
}

// ---- objects in the reserved pages ----

bool rawpage_save_object(DbFileDatabase *db, uint32_t which, a_page_bit_map *object) {
    IDatabaseFile *main = fileset_find(db, DBFILE_DBSPACE_MAIN);
    if (!main) return false;
    const a_page_number pn = (which & 1) ? RAWPAGE_RESERVED_ODD : RAWPAGE_RESERVED_EVEN;
    CacheInfo *e = cache_get_page(pn, db->database_number, 0, 0, 0);
    if (!e) return false;
    cache_note_page_change(e);
    // A reserved page never used for a stream (a new file's page) has no
    // chain link to trust: it starts a chain of its own.
    if (page_usage(e->image) != PAGE_USAGE_RAW_STREAM) rawpage_format(e->image, main->page_size(), pn);
    DbPageAllocator allocator(main);
    RawPageOStream out(db, PAGE_USAGE_RAW_STREAM, &allocator);
    out.Rewrite(e);
    object->SaveToStream(&out);
    const bool ok = !out.Failed();
    out.Close();
    return ok;
}

bool rawpage_load_object(DbFileDatabase *db, uint32_t which, a_page_bit_map *object) {
    const a_page_number pn = (which & 1) ? RAWPAGE_RESERVED_ODD : RAWPAGE_RESERVED_EVEN;
    RawPageIStream in(db, PAGE_USAGE_RAW_STREAM, pn);
    return object->LoadFromStream(&in);
}

bool rawpage_touch_object(DbFileDatabase *db, uint32_t which) {
    a_page_number pn = (which & 1) ? RAWPAGE_RESERVED_ODD : RAWPAGE_RESERVED_EVEN;
    CacheInfo *e = cache_get_page(pn, db->database_number, 0, 0, 0);
    if (!e) return false;
    // The chain's links are followed only on stream pages, and never round
    // a loop: a damaged link ends the walk (the save starts a chain anew).
    const bool chained = page_usage(e->image) == PAGE_USAGE_RAW_STREAM;
    for (uint32_t walked = 0; e; ++walked) {
        cache_note_page_change(e);
        const a_page_number next = chained ? page_get32(e->image, RAWPAGE_OFF_NEXT) : 0;
        cache_release_page(e);
        e = nullptr;
        if (next == 0 || next == pn || walked > 0xFFFFu) break;
        pn = next;
        e = cache_get_page(pn, db->database_number, 0, 0, 0);
        if (e && page_usage(e->image) != PAGE_USAGE_RAW_STREAM) {
            cache_release_page(e);
            e = nullptr;
        }
    }
    return true;
}

// ---- byte comparisons ----

namespace {

uint32_t compare_result(uint32_t position, int32_t difference) {
    return (uint32_t(uint16_t(int16_t(difference))) << 16) | (position & 0xFFFFu);
}

}  // namespace

void bytes_compare(uint32_t *result, const uint8_t *a, const uint8_t *b, uint16_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            *result = compare_result(i, int32_t(a[i]) - int32_t(b[i]));
            return;
        }
    }
    *result = compare_result(length, 0);
}

void bytes_compare2(uint32_t *result, const uint8_t *a, uint16_t length_a, const uint8_t *b, uint16_t length_b) {
    if (length_a == length_b) {
        bytes_compare(result, a, b, length_a);
        return;
    }
    const uint16_t shorter = length_a < length_b ? length_a : length_b;
    bytes_compare(result, a, b, shorter);
    if ((*result >> 16) != 0) return;
    *result = compare_result(shorter, length_a < length_b ? 1 : -1);
}

void byte_record_copy(uint8_t *target, const uint8_t *source) {
    const uint16_t length = page_get16(source, 1);
    memcpy(target, source, 3u + length);
}
