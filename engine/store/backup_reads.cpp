// Backup range reads, image preparation and the repair of an image copy
// (backup_reads.h).
#include "engine/store/backup_reads.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/log/backup_buffers.h"
#include "engine/store/backup_copies.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_encoding.h"
#include "utils/messages/err_assertion.h"

// ---- the backup record ----

void backup_record_init(BackupRecord *r, DbFileDatabase *db, uint64_t start_counter, uint64_t counter_bound) {
    *r = BackupRecord();
    r->db = db;
    r->start_counter = start_counter;
    r->counter_bound = counter_bound;
}

// Iterates by reference so that each slot itself is set to null. A second call then deletes only
// null pointers, which does nothing, and a later backup_record_add creates a new set.
void backup_record_free(BackupRecord *r) {
    for (SparsePageSet *&s : r->sets) {
        delete s;
        s = nullptr;
    }
}

// Decides from the counter alone wherever it can. With start 100 and bound 200, a counter of 100
// is refused and 150 is accepted without a look at the sets. At 200 or above, the page is accepted
// only when its dbspace already has a set and the page is not in it. A bound of 0 means there is
// no upper limit, so every counter above the start is accepted.
bool backup_record_needs(BackupRecord *r, uint32_t page_number, uint64_t counter) {
    if (counter <= r->start_counter) return false;
    if (r->counter_bound == 0 || counter < r->counter_bound) return true;
    const SparsePageSet *s = r->sets[page_number_dbspace(page_number)];
    return s && !pageset_test(s, page_number);
}

// Remembers only pages whose counter lies below the bound, since backup_record_needs consults the
// sets only for counters at or above it. The set of a dbspace is created with its first such page,
// and until then backup_record_needs refuses that dbspace's pages from the bound upwards.
void backup_record_add(BackupRecord *r, uint32_t page_number, uint64_t counter) {
    if (r->counter_bound == 0 || counter >= r->counter_bound) return;
    const uint32_t d = page_number_dbspace(page_number);
    SparsePageSet *&s = r->sets[d];
    if (!s) {
        IDatabaseFile *f = fileset_find(r->db, d);
        s = new SparsePageSet();
        s->first_page = page_number_make(d, 0);
        // The set borrows the database's lock rather than owning one, so the record must not
        // outlive the database.
        s->lock = &r->db->page_set_lock;
        // Without an open file object to ask, the set is sized just far enough to include this
        // page: index 7 gives 8 pages.
        pageset_size(s, f ? f->checkpoint_page_count() : page_number_index(page_number) + 1);
    }
    pageset_add(s, page_number);
}

// ---- images ----

bool backup_prepare_image(IDatabaseFile *file, void *image, uint32_t index) {
    auto *h = static_cast<DbFileHeader *>(image);
    // The image is changed in place. All edits to it have to come before page_encode below, which
    // turns the final bytes into their disk form.
    if (index == 0 && file->dbspace() == DBFILE_DBSPACE_LOG) h->state &= ~uint32_t(HDR_STATE_PAGE_COUNT_VALID);
    if (index == 0 && file->dbspace() == DBFILE_DBSPACE_MAIN && (file->database()->settings->state & HDR_STATE_BACKUP_MARK))
        h->state |= HDR_STATE_BACKUP_COPY;
    ClearBackupInfoExtent(file, image, index);
    PageEncodingSettings enc = ckpt_encoding(file);
    return page_encode(&enc, image, index, index != 0, file->force_encryption());
}

int backup_begin_copy(DbFileDatabase *db, void *header) {
    IDatabaseFile *f = fileset_find(db, DBFILE_DBSPACE_MAIN);
    if (header && f) {
        // The header is taken under a shared latch and before backup_begin starts the copying. The
        // caller's buffer must hold a whole page and receives the cache's form of it, not the disk
        // form. If the page cannot be had, the buffer stays as it was and the backup still starts.
        CacheInfo *e = cache_get_page(page_number_make(0, 0), db->database_number, 1, 0, 0);
        if (e) {
            memcpy(header, e->image, f->page_size());
            cache_release_page(e);
        }
    }
    return backup_begin(db);
}

namespace {

bool decode(IDatabaseFile *f, void *image, uint32_t index, bool tolerant) {
    PageEncodingSettings enc = ckpt_encoding(f);
    return page_decode(&enc, image, index, false, f->force_encryption(), true, tolerant);
}

// Unlike backup_prepare_image, this leaves the header state and the checkpoint log extent alone,
// so page 5 can be encoded with the records just written to it.
bool encode(IDatabaseFile *f, void *image, uint32_t index) {
    PageEncodingSettings enc = ckpt_encoding(f);
    return page_encode(&enc, image, index, false, f->force_encryption());
}

// Keeps the copy's page 5 naming the log pages read so far: from the
// recorded start up to the end of the range just read.
void keep_info_page(IDatabaseFile *f, uint32_t first, uint32_t n, BackupReadState *state) {
    // Page 5 is read afresh from the file on each call, so an end page set by an earlier call is
    // not carried over: the result reflects the latest range only. When the read fails, the
    // function returns without an error.
    uint8_t *p = state->info_page;
    if (!f->ReadPage(CKPT_INFO_PAGE, p, false)) return;
    CheckpointLogRecord a = ckpt_read_record(p, CKPT_OFF_RECORD_A);
    CheckpointLogRecord b = ckpt_read_record(p, CKPT_OFF_RECORD_B);
    if (a.start_page != b.start_page)
        err_assertion(1, BACKUP_ERR_INFO_PAGE, "Backup: invalid checkpoint log info page");
    // The end page is exclusive. With a recorded start of 1000, a range of 64 pages from 960 sets
    // the end to 1024, while 40 pages from 960 stop right at 1000 and leave both records as the
    // file has them.
    if (a.start_page != CKPT_NO_PAGE && a.start_page != 0 && first + n > a.start_page) {
        a.end_page = first + n;
        b.end_page = first + n;
        ckpt_write_record(p, CKPT_OFF_RECORD_A, a);
        ckpt_write_record(p, CKPT_OFF_RECORD_B, b);
    }
    encode(f, p, CKPT_INFO_PAGE);
}

}  // namespace

// Answers false on failure. True with *read at 0 means that there was nothing to hand out, for
// example when the buffer is smaller than a page or the log has already reported its end.
bool backup_read_range(DbFileDatabase *db, uint32_t dbspace, uint32_t first, void *buffer, uint32_t bytes,
                       uint32_t *read, BackupReadState *state) {
    *read = 0;
    IDatabaseFile *f = fileset_find(db, dbspace);
    if (!f || !f->is_open()) return false;
    const uint32_t ps = f->page_size();
    uint32_t n = bytes / ps;
    CheckpointLog *log = dbspace == DBFILE_DBSPACE_MAIN ? db->checkpoint_log : nullptr;
    bool held = false;
    // The checkpoint log may shorten the range, so n must be taken from its answer before anything
    // is read.
    if (log && n) n = log->BackupHold(first, n, &held);
    // Releases the hold on every way out below. It is set up before the test for n == 0 so that a
    // hold granted together with an empty range is let go too.
    struct Hold {
        CheckpointLog *log;
        bool held;
        ~Hold() {
            if (held) log->BackupRelease();
        }
    } hold{log, held};
    if (n == 0) return true;
    uint8_t *p = static_cast<uint8_t *>(buffer);
    if (dbspace == DBFILE_DBSPACE_LOG && db->backup_log) {
        // The answer is kept in the state between calls. The call that first gets BACKUP_LOG_DONE
        // still hands out the bytes it received, and only the calls after it return empty.
        if (state->log_answer == BACKUP_LOG_DONE) return true;
        uint32_t got = 0;
        state->log_answer = db->backup_log->BackupReadRange(first, buffer, n * ps, &got);
        if (state->log_answer == BACKUP_LOG_FAILED) return false;
        *read = got;
        n = got / ps;
    } else {
        uint32_t got = 0;
        OSStatus st = f->ReadRawPages(buffer, first, n, &got);
        if (osf_failed(st)) {
            // Only the first read error is kept; later failures do not replace it.
            if (!osf_failed(state->read_error)) state->read_error = st;
            return false;
        }
        n = got;  // the file ends there
    }
    if (first == 0 && n > 0) {
        // The header as the backup began, in the form a backup carries.
        const bool own = dbspace != DBFILE_DBSPACE_MAIN || (state->flags & BACKUP_STATE_OWN_HEADER) || !state->main_header;
        // Both branches must leave a decoded header in p, because the state is edited next and
        // backup_prepare_image then encodes it. The bytes just read are in disk form and need
        // decoding, while main_header is copied as it is.
        if (own) {
            if (!decode(f, p, 0, false)) return false;
        } else {
            memcpy(p, state->main_header, ps);
        }
        auto *h = reinterpret_cast<DbFileHeader *>(p);
        if (state->start_words[0] == 0 && state->start_words[1] == 0)
            h->state &= ~uint32_t(HDR_STATE_PAGE_COUNT_VALID);
        if (!backup_prepare_image(f, p, 0)) return false;
    }
    if (dbspace == DBFILE_DBSPACE_MAIN && (state->flags & BACKUP_STATE_KEEP_INFO) && state->info_page)
        keep_info_page(f, first, n, state);
    *read = n * ps;
    return true;
}

// ---- repairing an image copy ----

namespace {

bool write_target(OSFile *t, const void *image, uint32_t index, uint32_t ps) {
    uint32_t done = 0;
    OSStatus st = osf_write_blocks(t, image, ps, index, ps, &done);
    // A write that reports success but moved less than a page counts as a failure.
    return !osf_failed(st) && done == ps;
}

// A short read still answers true here, so callers must compare got with the number of pages they
// asked for.
bool read_target(OSFile *t, void *image, uint32_t index, uint32_t n, uint32_t ps, uint32_t *got) {
    uint32_t done = 0;
    OSStatus st = osf_read_blocks(t, image, n * ps, index, ps, &done);
    *got = done / ps;
    return !osf_failed(st);
}

struct PageBuffer {
    explicit PageBuffer(uint32_t bytes) {
        // posix_memalign need not leave a usable pointer value on failure, so p is reset to null;
        // the destructor's free accepts that.
        if (posix_memalign(&p, 4096, bytes) != 0) p = nullptr;
    }
    ~PageBuffer() { free(p); }
    void *p = nullptr;
};

}  // namespace

// Turns a raw image copy into one that opens as a checkpointed state: pre-images go back to their
// pages, then header and page 5 get a counter above them, then the files are cut to size. It works
// directly on the target files, so a false answer can leave them partly changed.
bool backup_repair_copy(DbFileDatabase *db, BackupImageCopy *copy) {
    IDatabaseFile *main = fileset_find(db, DBFILE_DBSPACE_MAIN);
    OSFile *main_copy = copy->targets[0];
    if (!main || !main_copy) return false;
    const uint32_t ps = main->page_size();
    PageBuffer info(ps);
    // The copy's header while it is held outside the copy (header_image).
    PageBuffer held(ps);
    if (copy->header_image && held.p) memcpy(held.p, copy->header_image, ps);
    uint32_t got = 0;
    // 1. The copy's page 5 tells which of its pages hold pre-images; its
    //    extent is cleared so the copy opens with an empty checkpoint log.
    if (!info.p || !read_target(main_copy, info.p, CKPT_INFO_PAGE, 1, ps, &got) || got != 1) return false;
    if (!decode(main, info.p, CKPT_INFO_PAGE, false)) return false;
    const CheckpointLogRecord rec = ckpt_read_record(info.p, CKPT_OFF_RECORD_A);
    // 2.-3. Each pre-image the record accepts goes back to its own page.
    BackupRecord record;
    // These two counters become the start and the bound that backup_record_needs tests each
    // pre-image against.
    backup_record_init(&record, db, rec.last_checkpoint_counter, rec.checkpoint_start_counter);
    struct Free {
        BackupRecord *r;
        ~Free() { backup_record_free(r); }
    } free_record{&record};
    uint64_t highest = 0;
    bool ok = true;
    if (rec.start_page != CKPT_NO_PAGE && rec.start_page != 0 && rec.end_page != CKPT_NO_PAGE &&
        rec.end_page > rec.start_page) {
        uint8_t *buffer = copy->pool ? backup_buffer_take(copy->pool) : nullptr;
        PageBuffer own(ps * 16);
        // Capacity counts pages, not bytes: what fits in the pool's buffer, or 16 for the local
        // one.
        const uint32_t capacity = buffer ? copy->pool->buffer_bytes() / ps : 16;
        uint8_t *pages = buffer ? buffer : static_cast<uint8_t *>(own.p);
        for (uint32_t at = rec.start_page; ok && at < rec.end_page;) {
            // The last batch is cut to the exclusive end. With pages 100 to 130 and a capacity of
            // 16, the batches are 16 and 14 pages.
            const uint32_t want = rec.end_page - at < capacity ? rec.end_page - at : capacity;
            // Every page in the recorded range must be present in the copy, so a short read fails
            // the repair.
            if (!read_target(main_copy, pages, at, want, ps, &got) || got != want) {
                ok = false;
                break;
            }
            for (uint32_t i = 0; i < want && ok; ++i) {
                uint8_t *img = pages + size_t(i) * ps;
                PageEncodingSettings enc = ckpt_encoding(main);
                // A log page that never held a pre-image decodes to no
                // formatted page: nothing to put back.
                if (!page_decode(&enc, img, at + i, false, false, true, true) || !(img[PAGE_OFF_FLAGS] & PAGE_FLAG_FORMATTED))
                    continue;
                // The image is decoded by its position in the log (at + i), but its destination
                // comes from the page number stored inside it, and it is encoded again for that
                // index.
                const uint32_t pn = page_stored_number(img);
                const uint32_t d = page_number_dbspace(pn), index = page_number_index(pn);
                const uint64_t counter = page_decoded_counter(page_get64(img, PAGE_OFF_MOD_COUNTER));
                if (d > BACKUP_LAST_FILE || !copy->targets[d] || !backup_record_needs(&record, pn, counter)) continue;
                if (counter > highest) highest = counter;
                IDatabaseFile *target_file = fileset_find(db, d);
                if (!target_file) target_file = main;
                if (!encode(target_file, img, index)) ok = false;
                else if (copy->header_image && d == 0 && index == 0) memcpy(held.p, img, ps);
                else if (!write_target(copy->targets[d], img, index, ps)) ok = false;
                backup_record_add(&record, pn, counter);
            }
            at += want;
        }
        // Failures inside the loop only leave the loop, so the pool's buffer is given back before
        // ok is tested.
        if (buffer) backup_buffer_give(copy->pool, buffer);
    }
    if (!ok) return false;
    // 4. The copy's header is at least as new as every page it holds.
    PageBuffer header(ps);
    if (!header.p || (copy->header_image && !held.p)) return false;
    if (copy->header_image) {
        memcpy(header.p, held.p, ps);
    } else if (!read_target(main_copy, header.p, 0, 1, ps, &got) || got != 1) {
        return false;
    }
    if (!decode(main, header.p, 0, false)) return false;
    uint64_t counter = page_decoded_counter(page_get64(header.p, PAGE_OFF_MOD_COUNTER));
    // The result is the largest of three values. With a header counter of 500, a highest restored
    // counter of 620 and a floor of 600, it becomes 621.
    if (counter < highest + 1) counter = highest + 1;
    if (counter < copy->counter_floor) counter = copy->counter_floor;
    page_put64(header.p, PAGE_OFF_MOD_COUNTER, counter);
    if (!encode(main, header.p, 0)) return false;
    // When the caller asks for the header in header_out, it is not written to the copy here.
    if (copy->header_out)
        memcpy(copy->header_out, header.p, ps);
    else if (!write_target(main_copy, header.p, 0, ps))
        return false;
    // 5. The copy opens with an empty checkpoint log, and with its last
    //    checkpoint at that counter: the database counter of a start comes
    //    from page 5 alone (the pre-images that would raise it are gone), so
    //    a page put back above or written above the copy's checkpoint would
    //    otherwise be newer than the started copy's counter (201502 at its
    //    next change). The copy is a checkpointed state as of that counter.
    ClearBackupInfoExtent(main, info.p, CKPT_INFO_PAGE);
    for (uint32_t offset : {uint32_t(CKPT_OFF_RECORD_A), uint32_t(CKPT_OFF_RECORD_B)}) {
        CheckpointLogRecord r = ckpt_read_record(info.p, offset);
        // Counters are only raised: with 621, a record at 480 becomes 621 and one at 700 stays.
        if (r.last_checkpoint_counter < counter) r.last_checkpoint_counter = counter;
        ckpt_write_record(info.p, offset, r);
    }
    if (!encode(main, info.p, CKPT_INFO_PAGE) || !write_target(main_copy, info.p, CKPT_INFO_PAGE, ps)) return false;
    // 6. Every target keeps exactly its pages.
    bool sized = true;
    for (uint32_t d = 0; d <= BACKUP_LAST_FILE; ++d) {
        if (!copy->targets[d]) continue;
        // The last argument is the page size as a shift, 12 for 4096, which relies on the size
        // being a power of two. A failure is noted, but the remaining targets are still sized.
        if (osf_failed(osf_set_size(copy->targets[d], copy->pages[d], __builtin_ctz(ps)))) sized = false;
    }
    return sized;
}
