// The rollback log (see undo_log.h): the backward buffer, page handling
// while writing (Reserve, Copy, AddPage, ReleasePage, PositionNewest,
// MoveOlder), reading newest first (which frees each finished page), and
// the checkpoint directory in page 8.
#include "engine/log/undo_log.h"

#include <string.h>

#include "engine/server/database.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_allocator.h"
#include "engine/store/page_cache.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/err_assertion.h"

namespace {

// These are the bits of flags_. FLAG_CHANGED describes only the page pinned at the moment and is
// dropped with the pin; the others describe the log as a whole. The header's recording() tests
// 0x10 as a literal, so FLAG_RECORDING must keep that value.
enum : uint8_t {
    FLAG_IN_DIRECTORY = 0x01,
    FLAG_MOVED_DOWN = 0x02,
    FLAG_CHANGED = 0x04,
    FLAG_RECORDING = 0x10,
    FLAG_ENCRYPTED = 0x20,
};
// The OFF_ offsets apply to record pages and the DIR_ ones to directory pages, which is why 18 and
// 20 appear twice with different meanings.
enum : uint32_t { OFF_USED = 18, OFF_OWNER = 20, OFF_OLDER = 24, OFF_NEWER = 28, DIR_OFF_COUNT = 18, DIR_OFF_NEXT = 20, DIR_ENTRIES = 24 };
// Room of 6 bytes or less at the bottom of a page is left unused; from 7 bytes on, a record is
// split to fill it.
constexpr uint32_t kSplitMinimum = 6;
// Upper limit on the page count a single Reserve asks its allocator to prepare for; the loop there
// still takes as many pages as the record needs.
constexpr uint32_t kMaxBlock = 64;

// Value classes stored with a length in front, which ReadRecord must read before it knows how many
// bytes follow.
bool is_string_class(int c) { return (c >= 12 && c <= 15) || c == 20 || c == 21; }

// The used offset starts at the end because records fill the page downward, so a page with used ==
// end holds nothing. Both links start at 0, meaning no neighbour; AddPage sets them afterwards.
void format_undo_page(uint8_t *image, uint32_t end, uint16_t connection) {
    page_put16(image, OFF_USED, uint16_t(end));
    page_put16(image, OFF_OWNER, connection);
    page_put16(image, 22, 0);
    page_put32(image, OFF_OLDER, 0);
    page_put32(image, OFF_NEWER, 0);
}

}  // namespace

// Without recording, the writers still count records and changes but store no bytes, so newest_
// stays 0 and no page is ever added by them.
UndoLog::UndoLog(DbFileDatabase *db, IDatabaseFile *file, uint16_t connection, bool recording)
    : db_(db), file_(file), connection_(connection) {
    usable_end_ = uint16_t(file->page_size() - PAGE_TRAILER_SIZE);
    if (recording) flags_ |= FLAG_RECORDING;
}

// Letting the page go may still write its used offset. The log's pages themselves are not given
// back here; only reading frees them.
UndoLog::~UndoLog() {
    ReleasePage();
    FreePageSets();
}

void UndoLog::PauseForCancel() {
    // Records are read whole and their page let go after each, so nothing
    // is pinned here; the poll lets pending exclusive access in.
    ReleasePage();
    wrk_check_cancel(0);
}

// ---- the backward buffer ----

void UndoLog::MoveBuffer() {
    const uint32_t n = UNDO_BUFFER_SIZE - cursor_;
    if (n == 0) return;
    Reserve(n);
    Copy(buffer_ + cursor_, n);
    cursor_ = UNDO_BUFFER_SIZE;
}

// Takes at most UNDO_BUFFER_SIZE bytes. With cursor_ at 7, a 7-byte header first flushes the 121
// buffered bytes, then lands at 121..127. A full 128-byte push works too: the cursor is reset to
// 128 and ends at 0.
void UndoLog::Push(const void *bytes, uint32_t k) {
    if (cursor_ <= k) {
        MoveBuffer();
        cursor_ = UNDO_BUFFER_SIZE;
    }
    cursor_ -= k;
    memcpy(buffer_ + cursor_, bytes, k);
}

void UndoLog::Push16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    Push(b, 2);
}

void UndoLog::Push32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Push(b, 4);
}

// Called last by each writer, because what is pushed last is read first: the reader needs the kind
// before it can interpret the fields behind it. The counters advance even without recording, so
// marks and HasRecords work either way. Only the low 28 bits of the page number are kept.
void UndoLog::PushHeader(uint8_t kind, uint32_t row_page, uint16_t slot) {
    ++record_count_;
    ++change_sequence_;
    if (!(flags_ & FLAG_RECORDING)) return;
    uint8_t h[7];
    h[0] = kind;
    const uint32_t p = row_page & 0x0FFFFFFFu;
    for (int i = 0; i < 4; ++i) h[1 + i] = uint8_t(p >> (8 * i));
    h[5] = uint8_t(slot);
    h[6] = uint8_t(slot >> 8);
    Push(h, 7);
    ReleasePage();
}

void UndoLog::FlushBuffer() {
    MoveBuffer();
    ReleasePage();
}

// ---- pages while writing ----

void UndoLog::Pin(uint32_t page) {
    entry_ = cache_get_page(page, db_->database_number, 0, 0, 0);
    if (!entry_) err_assertion(1, UNDO_ERR_BAD_RECORD, "Rollback log page %u could not be read", page);
    current_ = page;
}

// Notes the change once per pin, and must come before the image is modified.
void UndoLog::Touch() {
    if (flags_ & FLAG_CHANGED) return;
    cache_note_page_change(entry_);
    flags_ |= FLAG_CHANGED;
}

// mark_offset_ is the true used offset of the newest page, and the page image catches up only
// here. The test against newest_ matters: while Copy works on older pages, mark_offset_ still
// belongs to the newest one and must not be stored in them.
void UndoLog::ReleasePage() {
    if (!entry_) return;
    if (current_ == newest_ && page_get16(entry_->image, OFF_USED) != mark_offset_) {
        Touch();
        page_put16(entry_->image, OFF_USED, mark_offset_);
    }
    flags_ &= uint8_t(~FLAG_CHANGED);
    cache_release_page(entry_);
    entry_ = nullptr;
    offset_ = usable_end_;
}

// If the newest page is already pinned, its image may hold an outdated used offset, so
// mark_offset_ is taken instead. After a release the two agree and the image can be read. With no
// pages, nothing is pinned and entry_ stays null.
void UndoLog::PositionNewest(bool mark_changed) {
    if (entry_ && current_ == newest_) {
        offset_ = mark_offset_;
        return;
    }
    ReleasePage();
    if (!newest_) return;
    Pin(newest_);
    if (mark_changed && (flags_ & FLAG_IN_DIRECTORY)) Touch();
    offset_ = page_get16(entry_->image, OFF_USED);
}

// Makes a page the newest one, allocating it when given null. The caller's page must come pinned,
// since the log takes over that pin.
void UndoLog::AddPage(CacheInfo *page) {
    if (!page) {
        DbPageBlockAllocator one(file_, 1, 0xFFFFFFFFu, UNDO_PAGE_USAGE);
        page = one.NewPage(UNDO_PAGE_USAGE);
        if (!page) err_assertion(1, UNDO_ERR_BAD_RECORD, "No page for the rollback log");
    }
    cache_note_page_change(page);
    if (counted_) counted_->AddToCounter(DBC_UNDO_PAGES, 1);
    format_undo_page(page->image, usable_end_, connection_);
    if (flags_ & FLAG_ENCRYPTED) page->image[PAGE_OFF_FLAGS] |= PAGE_FLAG_TABLE_ENCRYPTED;
    const uint32_t index = page_number_index(page->page);
    // The old newest page must be linked and released while newest_ still names it, or ReleasePage
    // would not store its final used offset.
    if (newest_) {
        page_put32(page->image, OFF_OLDER, page_number_index(newest_));
        PositionNewest(true);
        Touch();
        page_put32(entry_->image, OFF_NEWER, index);
        ReleasePage();
    }
    // The former newest page just got a valid newer link, so no outdated link is left for
    // SaveDirectory to clear. The new page was already noted as changed above, hence the flag
    // without a Touch.
    flags_ &= uint8_t(~FLAG_MOVED_DOWN);
    flags_ |= FLAG_CHANGED;
    entry_ = page;
    newest_ = current_ = page->page;
    if (!oldest_) oldest_ = page->page;
    offset_ = mark_offset_ = usable_end_;
}

// Makes room for n bytes below the newest record and leaves offset_ at the first of them, ready
// for Copy. With 4092 as the usable end, a used offset of 132 and n = 128, the room is 100: the
// old page's offset drops to 32, and the other 28 bytes start at 4064 of a new page.
void UndoLog::Reserve(uint32_t n) {
    if (newest_)
        PositionNewest(true);
    else
        AddPage(nullptr);
    uint32_t room = offset_ - UNDO_PAGE_HEADER;
    if (room < n) {
        const uint32_t ps = file_->page_size();
        // An estimate, since a page holds less than its full size: 300000 bytes with no room left
        // and 4096-byte pages give 74, which is capped at 64.
        uint32_t want = (n - room) / ps + 1;
        if (want > kMaxBlock) want = kMaxBlock;
        DbPageBlockAllocator pages(file_, want, 0xFFFFFFFFu, UNDO_PAGE_USAGE);
        while (room < n) {
            // Lowering mark_offset_ here is what makes AddPage store the filled page's new used
            // offset. In the other case the offset stays put, and the skipped bytes are never
            // read.
            if (room > kSplitMinimum) {
                // The record's last bytes fill the room left here.
                mark_offset_ = uint16_t(mark_offset_ - room);
                n -= room;
            }
            CacheInfo *p = pages.NewPage(UNDO_PAGE_USAGE);
            if (!p) err_assertion(1, UNDO_ERR_BAD_RECORD, "No page for the rollback log");
            AddPage(p);
            room = offset_ - UNDO_PAGE_HEADER;
        }
    }
    offset_ = mark_offset_ = uint16_t(offset_ - n);
}

// Steps to the next older page during a split write. Its used offset was lowered by Reserve, so it
// points exactly at the place for the bytes that follow. Links hold page indexes only, so the
// file's first page number is combined in again.
void UndoLog::MoveOlder() {
    const uint32_t older = page_get32(entry_->image, OFF_OLDER);
    ReleasePage();
    Pin(file_->first_page_number() | older);
    if (flags_ & FLAG_IN_DIRECTORY) Touch();
    offset_ = page_get16(entry_->image, OFF_USED);
}

// Writes the block upward from where Reserve left offset_. In the example there, 28 bytes go to
// 4064..4091 of the new page and the remaining 100 to 32..131 of the older one, the same path
// ReadBytes follows later.
void UndoLog::Copy(const uint8_t *bytes, uint32_t n) {
    while (n > 0) {
        uint32_t k = usable_end_ - offset_;
        if (k > n) k = n;
        Touch();
        memcpy(entry_->image + offset_, bytes, k);
        offset_ = uint16_t(offset_ + k);
        bytes += k;
        n -= k;
        if (n > 0) MoveOlder();
    }
}

// ---- writers ----

void UndoLog::BeginEncrypted(bool on) {
    if (!on || !(flags_ & FLAG_RECORDING)) return;
    MoveBuffer();
    ReleasePage();
    flags_ |= FLAG_ENCRYPTED;
    if (newest_) {
        PositionNewest(true);
        Touch();
        entry_->image[PAGE_OFF_FLAGS] |= PAGE_FLAG_TABLE_ENCRYPTED;
        ReleasePage();
    }
}

void UndoLog::EndEncrypted(bool on) {
    if (!on || !(flags_ & FLAG_ENCRYPTED)) return;
    // The record's tail may still be in the buffer, and flushing it can add a page, so this must
    // happen before the flag is cleared.
    MoveBuffer();
    ReleasePage();
    flags_ &= uint8_t(~FLAG_ENCRYPTED);
}

void UndoLog::LogInsert(uint32_t table_id, bool temporary, uint32_t row_page, uint16_t slot, bool encrypted) {
    BeginEncrypted(encrypted && !temporary);
    if (flags_ & FLAG_RECORDING) Push32(table_id);
    PushHeader(temporary ? UNDO_TEMP_INSERT : UNDO_INSERT, row_page, slot);
    EndEncrypted(encrypted && !temporary);
}

void UndoLog::LogDelete(uint32_t table_id, bool temporary, uint16_t delete_flags, uint32_t row_page, uint16_t slot,
                        bool encrypted) {
    BeginEncrypted(encrypted && !temporary);
    // The fields are pushed in the reverse of the order ReadRecord takes them: flags come back
    // before the table id.
    if (flags_ & FLAG_RECORDING) {
        Push32(table_id);
        if (!temporary) Push16(delete_flags);
    }
    PushHeader(temporary ? UNDO_TEMP_DELETE : UNDO_DELETE, row_page, slot);
    EndEncrypted(encrypted && !temporary);
}

// Old values are stored in binary form, a null one as its descriptor alone. Changing column 3 from
// null and column 5 from a 4-byte value pushes the value, 0x8005, then 0x4003; the reader meets
// 0x4003, 0x8005 and the value, and stops at bit 15.
void UndoLog::LogUpdate(uint32_t table_id, bool temporary, uint32_t row_page, uint16_t slot,
                        const std::vector<UndoImageEntry> &entries, bool encrypted) {
    BeginEncrypted(encrypted);
    if (entries.empty())
        err_assertion(1, UNDO_ERR_NO_COLUMN_CHANGED, "Attempt to record UPDATE in rollback log when no columns changed");
    if (flags_ & FLAG_RECORDING) {
        uint32_t size = 0;
        bool first = true;
        // From the highest changed column down: its old value, then its
        // descriptor (bit 15 on the first one pushed, the last one read).
        for (size_t i = entries.size(); i-- > 0;) {
            const UndoImageEntry &e = entries[i];
            if (!e.old_value)
                err_assertion(1, UNDO_ERR_OLD_VALUE_MISSING,
                              "Expression for old value is NULL when recording UPDATE in rollback log");
            const bool is_null = e.old_value->null != 0;
            if (!is_null) {
                const uint32_t n = uint32_t(val_binary_size(*e.old_value));
                std::vector<uint8_t> bytes(n);
                val_write_binary(*e.old_value, bytes.data());
                if (n > UNDO_BUFFER_SIZE) {
                    // Straight into the log, bypassing the buffer.
                    MoveBuffer();
                    Reserve(n);
                    Copy(bytes.data(), n);
                } else {
                    Push(bytes.data(), n);
                }
                size += n;
            }
            Push16(uint16_t((e.column & 0x1FFF) | (e.second_set ? 0x2000 : 0) | (is_null ? 0x4000 : 0) |
                            (first ? 0x8000 : 0)));
            size += 2;
            first = false;
        }
        // The image's byte count, 8 in the example above, lets the reader take a temporary table's
        // image whole, without knowing its column domains.
        if (temporary) Push32(size);
        Push32(table_id);
    }
    PushHeader(temporary ? UNDO_TEMP_UPDATE : UNDO_UPDATE, row_page, slot);
    EndEncrypted(encrypted);
}

// For n = 5 the record stores 4, and record_count_ grows by 4 here and by 1 in PushHeader. Zero
// logs nothing.
void UndoLog::LogCountFiller(uint32_t n) {
    if (n == 0) return;
    if (flags_ & FLAG_RECORDING) Push32(n - 1);
    // The record stands for n counted changes, which the walks take off.
    record_count_ += n - 1;
    PushHeader(UNDO_COUNT_FILLER, 0, 0);
}

void UndoLog::LogTableCreated(uint32_t t) {
    if (flags_ & FLAG_RECORDING) Push32(t);
    PushHeader(UNDO_TABLE_CREATED, 0, 0);
}

void UndoLog::LogIndexCreated(uint32_t t, uint32_t index) {
    if (flags_ & FLAG_RECORDING) {
        Push32(index);
        Push32(t);
    }
    PushHeader(UNDO_INDEX_CREATED, 0, 0);
}

void UndoLog::LogTableChanged(uint32_t t) {
    if (flags_ & FLAG_RECORDING) Push32(t);
    PushHeader(UNDO_TABLE_CHANGED, 0, 0);
}

void UndoLog::LogTableTruncated(uint32_t t) {
    if (flags_ & FLAG_RECORDING) Push32(t);
    PushHeader(UNDO_TABLE_TRUNCATED, 0, 0);
}

// ---- reading ----

void UndoLog::NextOlder() {
    const uint32_t older = page_get32(entry_->image, OFF_OLDER);
    CacheInfo *done = entry_;
    entry_ = nullptr;
    flags_ &= uint8_t(~FLAG_CHANGED);
    file_->ReleasePage(done, 0, UNDO_PAGE_USAGE, 0xFFFFFFFFu);
    if (counted_) counted_->AddToCounter(DBC_UNDO_PAGES, -1);
    if (older) {
        Pin(file_->first_page_number() | older);
        newest_ = current_;
        offset_ = mark_offset_ = page_get16(entry_->image, OFF_USED);
        // This page's newer link still names the page just freed; SaveDirectory clears it, or
        // AddPage overwrites it.
        flags_ |= FLAG_MOVED_DOWN;
    } else {
        // The log is empty again: newest_ of 0 is what the other methods test for, and the null
        // entry_ ends the loop in ReadBytes.
        current_ = newest_ = oldest_ = 0;
        offset_ = 0;
        flags_ &= uint8_t(~(FLAG_IN_DIRECTORY | FLAG_MOVED_DOWN));
    }
}

// Reads across page borders and returns fewer than n bytes only when the log runs out.
uint32_t UndoLog::ReadBytes(void *destination, uint32_t n) {
    uint8_t *d = static_cast<uint8_t *>(destination);
    uint32_t got = 0;
    PositionNewest(false);
    while (got < n && entry_) {
        uint32_t k = usable_end_ - offset_;
        if (k > n - got) k = n - got;
        memcpy(d + got, entry_->image + offset_, k);
        offset_ = uint16_t(offset_ + k);
        // Advancing the mark is what consumes the bytes: the next ReleasePage stores it as the
        // page's used offset.
        mark_offset_ = offset_;
        got += k;
        // Done as soon as the last byte is taken, even if the record ends there, so a page with
        // nothing left never stays the newest.
        if (offset_ == usable_end_) NextOlder();
    }
    return got;
}

// Callers adjust record_count_ themselves; this only consumes bytes. An empty log answers false,
// while a record that breaks off after its header is a fatal error.
bool UndoLog::ReadRecord(UndoRecord *r, const UndoColumnDomain &domain_of) {
    MoveBuffer();
    if (!newest_) {
        ReleasePage();
        return false;
    }
    uint8_t h[7];
    if (ReadBytes(h, 7) != 7) {
        ReleasePage();
        return false;
    }
    *r = UndoRecord();
    r->kind = h[0];
    r->row_page = uint32_t(h[1]) | uint32_t(h[2]) << 8 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 24;
    r->row_slot = uint16_t(h[5] | h[6] << 8);
    auto u32 = [&] {
        uint8_t b[4] = {0, 0, 0, 0};
        if (ReadBytes(b, 4) != 4) err_assertion(1, UNDO_ERR_BAD_RECORD, "Rollback log record cut short");
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    auto u16 = [&] {
        uint8_t b[2] = {0, 0};
        if (ReadBytes(b, 2) != 2) err_assertion(1, UNDO_ERR_BAD_RECORD, "Rollback log record cut short");
        return uint16_t(b[0] | b[1] << 8);
    };
    // Appends n bytes to the image and returns where they start. The next call may move the image,
    // so a returned pointer must be used up before then.
    auto take = [&](uint32_t n) {
        const size_t at = r->image.size();
        r->image.resize(at + n);
        if (n && ReadBytes(r->image.data() + at, n) != n)
            err_assertion(1, UNDO_ERR_BAD_RECORD, "Rollback log record cut short");
        return r->image.data() + at;
    };
    switch (r->kind) {
        case UNDO_INSERT:
        case UNDO_TEMP_INSERT:
        case UNDO_TEMP_DELETE:
        case UNDO_TABLE_CREATED:
        case UNDO_TABLE_CHANGED:
        case UNDO_TABLE_TRUNCATED:
            r->table_id = u32();
            break;
        case UNDO_DELETE:
            r->delete_flags = u16();
            r->table_id = u32();
            break;
        case UNDO_COUNT_FILLER:
            r->count = u32();
            break;
        case UNDO_INDEX_CREATED:
            r->table_id = u32();
            r->index_id = u32();
            break;
        case UNDO_TEMP_UPDATE: {
            r->table_id = u32();
            take(u32());
            break;
        }
        case UNDO_UPDATE: {
            r->table_id = u32();
            for (;;) {
                const uint8_t *d = take(2);
                const uint16_t desc = uint16_t(d[0] | d[1] << 8);
                if (!(desc & 0x4000)) {
                    // The stored value does not carry its type, so its length can only be found
                    // through the column's domain.
                    const int c = val_class_of_domain(domain_of(r->table_id, uint16_t(desc & 0x1FFF)));
                    if (c == 9) {
                        // The length byte is followed by one byte more than it says: for 3,
                        // another 4 bytes are taken.
                        const uint8_t n = *take(1);
                        take(uint32_t(n) + 1);
                    } else if (is_string_class(c)) {
                        const uint8_t l = *take(1);
                        uint32_t length = l;
                        // A length byte of 255 announces a 4-byte length; smaller values are the
                        // length itself.
                        if (l == 255) {
                            const uint8_t *w = take(4);
                            length = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
                        }
                        take(length);
                    } else {
                        take(uint32_t(val_class(c).row.width));
                    }
                }
                if (desc & 0x8000) break;
            }
            break;
        }
        default:
            err_assertion(1, UNDO_ERR_BAD_RECORD, "Rollback log record of kind %d", int(r->kind));
    }
    ReleasePage();
    return true;
}

// ---- the directory ----

bool UndoLog::SaveDirectory(DbFileDatabase *db, IDatabaseFile *file, UndoLog *const *logs, uint32_t count) {
    const uint32_t ps = file->page_size();
    // The 28 bytes are the 24 before the entries and 4 at the page's end; a 4096-byte page holds
    // 1017 entries.
    const uint32_t capacity = (ps - 28) / 4;
    CacheInfo *dir = cache_get_page(file->first_page_number() | UNDO_DIRECTORY_PAGE, db->database_number, 0, 0, 0);
    if (!dir) return false;
    cache_note_page_change(dir);
    std::vector<uint32_t> entries;
    // Fills one directory page, zeroes its unused entries, and empties the list for the next page.
    auto write_page = [&](CacheInfo *page, uint32_t next) {
        page_put16(page->image, DIR_OFF_COUNT, uint16_t(entries.size()));
        page_put32(page->image, DIR_OFF_NEXT, next);
        for (uint32_t i = 0; i < capacity; ++i)
            page_put32(page->image, DIR_ENTRIES + 4 * i, i < entries.size() ? entries[i] : 0);
        entries.clear();
    };
    for (uint32_t i = 0; i < count; ++i) {
        UndoLog *log = logs[i];
        log->MoveBuffer();
        log->ReleasePage();
        // The newer link names a page that was freed by reading, so it is reset before the
        // directory refers to this page.
        if (log->flags_ & FLAG_MOVED_DOWN) {
            log->PositionNewest(true);
            log->Touch();
            page_put32(log->entry_->image, OFF_NEWER, 0);
            log->ReleasePage();
            log->flags_ &= uint8_t(~FLAG_MOVED_DOWN);
        }
        if (!log->newest_) {
            log->flags_ &= uint8_t(~FLAG_IN_DIRECTORY);
            continue;
        }
        log->flags_ |= FLAG_IN_DIRECTORY;
        entries.push_back(log->newest_);
        // A full page needs its successor's index before it can be written. If this was the last
        // log, the successor is simply written with a count of 0.
        if (entries.size() == capacity) {
            DbPageBlockAllocator one(file, 1, 0xFFFFFFFFu, UNDO_DIRECTORY_USAGE);
            CacheInfo *more = one.NewPage(UNDO_DIRECTORY_USAGE);
            if (!more) {
                cache_release_page(dir);
                return false;
            }
            cache_note_page_change(more);
            write_page(dir, page_number_index(more->page));
            cache_release_page(dir);
            dir = more;
        }
    }
    write_page(dir, 0);
    cache_release_page(dir);
    return true;
}

// The directory names only newest pages, so each chain is followed by its older links to find the
// oldest. The owner is taken from the newest page. If a page cannot be had, the walk ends there
// and the last page number tried is reported as the oldest.
std::vector<UndoLog::OpenLog> UndoLog::ReadDirectory(DbFileDatabase *db, IDatabaseFile *file) {
    std::vector<OpenLog> out;
    const uint32_t first = file->first_page_number();
    uint32_t page = UNDO_DIRECTORY_PAGE;
    while (page != 0) {
        CacheInfo *dir = cache_get_page(first | page, db->database_number, 0, 0, 0);
        if (!dir) break;
        const uint32_t n = page_get16(dir->image, DIR_OFF_COUNT);
        const uint32_t next = page_get32(dir->image, DIR_OFF_NEXT);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t newest = page_get32(dir->image, DIR_ENTRIES + 4 * i);
            uint32_t at = newest;
            uint16_t conn = 0;
            for (;;) {
                CacheInfo *e = cache_get_page(first | page_number_index(at), db->database_number, 1, 0, 0);
                if (!e) break;
                if (at == newest) conn = page_get16(e->image, OFF_OWNER);
                const uint32_t older = page_get32(e->image, OFF_OLDER);
                cache_release_page(e);
                if (!older) break;
                at = first | older;
            }
            out.push_back(OpenLog{newest, at, conn});
        }
        if (page == UNDO_DIRECTORY_PAGE) {
            // The directory is empty afterwards.
            cache_note_page_change(dir);
            page_put16(dir->image, DIR_OFF_COUNT, 0);
            page_put32(dir->image, DIR_OFF_NEXT, 0);
            cache_release_page(dir);
        } else {
            // Overflow pages go back to the file, while the first directory page has a fixed place
            // and is only emptied. The next index was read earlier, before the page is given up.
            file->ReleasePage(dir, 0, UNDO_DIRECTORY_USAGE, 0xFFFFFFFFu);
        }
        page = next;
    }
    return out;
}

// Both offsets are taken from the newest page, so the release that follows finds them equal and
// changes nothing. record_count_ is left as it was.
void UndoLog::Attach(uint32_t newest, uint32_t oldest) {
    ReleasePage();
    oldest_ = oldest;
    newest_ = newest;
    Pin(newest);
    offset_ = mark_offset_ = page_get16(entry_->image, OFF_USED);
    ReleasePage();
    flags_ |= FLAG_IN_DIRECTORY;
}
