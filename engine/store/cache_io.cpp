// Page I/O of the cache: taking IOCBs, starting and completing reads,
// writes and group reads, prefetch. Lock order: entry latch, then IOCB lock;
// a task that holds an IOCB's lock takes other entries' latches only with
// try-locks. Completing a read or write needs the entry's latch, or the
// IOCB's lock while the entry's state names the IOCB (no task touches an
// image in that state; whoever latches it waits for the IOCB's lock first).
#include "engine/store/cache_io.h"

#include <stdlib.h>
#include <string.h>

#include "engine/store/cache_atomics.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/rwlock.h"
#include "utils/tasking/task.h"

namespace {

thread_local uint32_t t_io_class = 0;
uint32_t g_physical_writes = 0;

using namespace cache_detail;

uint32_t state_of(const IOCB *io) { return CACHE_STATE_IO_BASE + io->index; }

void release_iocb(IOCB *io) {
    store(io->entry, static_cast<CacheInfo *>(nullptr));
    io->page_mask = 0;
    io->io_file = nullptr;
    __atomic_fetch_add(&g_cache_impl->avail_io, 1, __ATOMIC_RELAXED);
}

IDatabaseFile *file_for(CacheInfo *e) {
    if (e->file) return e->file;
    IDatabaseFile *f = cache_file_of(e->database, e->page >> 28);
    return f && f->page_size() == g_cache_impl->page_size ? f : nullptr;
}

// Makes the IOCB carry a transfer that cannot run (no file): it completes
// as failed, without I/O.
void no_transfer(IOCB *io) {
    io->transfer_done = 1;
    io->transfer_ok = 0;
}

// Finishes the file transfer once (waiting); later completions of a group
// only pick their page out of the transfer.
void finish_transfer(IOCB *io, CacheInfo *e) {
    if (io->transfer_done) return;
    uint32_t first = io->first_page & 0x0FFFFFFFu;
    bool ok;
    if (io->kind == IOCB_WRITE)
        ok = io->io_file->FinishWritePage(e->page & 0x0FFFFFFFu, e->image, io);
    else
        ok = io->io_file->FinishReadPages(first, io->slots > 1 ? io->staging : e->image, io->slots, io);
    io->transfer_ok = ok ? 1 : 0;
    io->transfer_done = 1;
}

void write_done(IOCB *io, CacheInfo *e, int may_discard) {
    bool ok = io->transfer_ok != 0;
    if (ok) {
        __atomic_fetch_add(&g_physical_writes, 1, __ATOMIC_ACQ_REL);
        if (e->flags & CACHE_FLAG_DIRTY) {
            e->flags &= static_cast<uint8_t>(~CACHE_FLAG_DIRTY);
            if (!is_temp_page(e->page) && io->io_file) dbfile_count_cleaned(io->io_file);
        }
    }
    // A failed write was reported by the file; the page stays dirty (and is
    // not discarded), so its content is never lost.
    store(e->state, uint32_t(CACHE_STATE_NORMAL));
    if (ok && io->discard_after_write && may_discard) {
        io->discard_after_write = 0;
        g_cache->DiscardEntry(e);
    }
    release_iocb(io);
}

void read_done(IOCB *io, CacheInfo *e, int tolerant) {
    uint32_t bit = e->page - io->first_page;
    uint32_t ps = g_cache_impl->page_size;
    bool ok = io->transfer_ok != 0;
    if (ok && io->slots > 1) memcpy(e->image, io->staging + size_t(bit) * ps, ps);
    if (ok && io->deferred) ok = io->io_file->DecodeReadPage(e->page & 0x0FFFFFFFu, e->image);
    cache_finish_read(e, ok, tolerant);
    store(e->state, uint32_t(CACHE_STATE_NORMAL));
    io->page_mask &= ~(1u << bit);
    if (!io->page_mask) {
        release_iocb(io);
        return;
    }
    // The IOCB moves on to its lowest pending page.
    uint32_t next = __builtin_ctz(io->page_mask);
    store(io->entry, io->group[next]);
}

// Completes the I/O of the IOCB for entry e; 0 when wait is 0 and the
// transfer has not finished. A task completing another task's read (taking
// an IOCB, completing one I/O, waiting for a database's I/O) completes it
// tolerantly: a wrong page is marked, and a strict reader stops on the mark.
int complete(IOCB *io, CacheInfo *e, int wait, int may_discard, int tolerant) {
    if (!io->transfer_done && !wait && io->in_progress()) return 0;
    finish_transfer(io, e);
    if (io->kind == IOCB_WRITE)
        write_done(io, e, may_discard);
    else
        read_done(io, e, tolerant);
    return 1;
}

IOCB *prepare(IOCB *io, CacheInfo *e, uint8_t kind) {
    io->kind = kind;
    io->transfer_done = 0;
    io->transfer_ok = 0;
    io->discard_after_write = 0;
    io->page_mask = 1;
    io->first_page = e->page;
    io->slots = 1;
    io->group[0] = e;
    io->io_class = t_io_class;
    io->deferred = 1;
    return io;
}

}  // namespace

IOCB::~IOCB() { free(staging); }

uint32_t cache_available_io() { return g_cache_impl ? load(g_cache_impl->avail_io) : 0; }
uint32_t cache_physical_writes() { return load(g_physical_writes); }
void cache_set_io_class(uint32_t io_class) { t_io_class = io_class; }

IOCB *cache_iocb_of(const CacheInfo *e) {
    uint32_t st = load(e->state);
    if (st < CACHE_STATE_IO_BASE || st >= CACHE_STATE_IO_BASE + CACHE_IOCB_COUNT) return nullptr;
    return &g_cache_impl->iocbs[st - CACHE_STATE_IO_BASE];
}

bool cache_entry_io_idle(const CacheInfo *e) {
    IOCB *io = cache_iocb_of(e);
    return !io || (!io->in_progress() && io->transfer_done);
}

IOCB *cache_take_iocb(CacheInfo *e) {
    CacheImpl *c = g_cache_impl;
    uint32_t tries = 0;
    for (;;) {
        uint32_t n = __atomic_fetch_add(&c->iocb_counter, 1, __ATOMIC_RELAXED) % CACHE_IOCB_COUNT;
        IOCB *io = &c->iocbs[n];
        CacheInfo *owner = load(io->entry);
        if (!owner) {
            if (tsk_try_lock(&io->lock)) {
                if (!io->entry) {
                    store(io->entry, e);
                    __atomic_fetch_sub(&c->avail_io, 1, __ATOMIC_RELAXED);
                    return prepare(io, e, IOCB_READ);
                }
                tsk_unlock(&io->lock);
            }
        } else if (owner != e && tsk_rwlock_try_exclusive(&owner->latch)) {
            // A finished I/O that nobody completed yet (a prefetch, a group):
            // complete it and take its IOCB when that left it free.
            bool taken = false;
            if (cache_iocb_of(owner) == io && tsk_try_lock(&io->lock)) {
                complete(io, owner, 1, 1, 1);
                if (!io->entry) {
                    store(io->entry, e);
                    __atomic_fetch_sub(&c->avail_io, 1, __ATOMIC_RELAXED);
                    taken = true;
                } else {
                    tsk_unlock(&io->lock);
                }
            }
            tsk_rwlock_release(&owner->latch);
            if (taken) return prepare(io, e, IOCB_READ);
        }
        if (++tries >= CACHE_IOCB_COUNT) {
            tsk_sleep_ms(1);
            tries = 0;
        }
    }
}

IOCB *cache_start_read(CacheInfo *e, int deferred) {
    if (e->state != CACHE_STATE_NORMAL && e->state != CACHE_STATE_NEW)
        err_assertion(1, 101421, "page in use (state %u of page %u)", e->state, e->page);
    IOCB *io = cache_take_iocb(e);
    IDatabaseFile *f = cache_file_of(e->database, e->page >> 28);
    if (f && f->page_size() != g_cache_impl->page_size) f = nullptr;
    e->file = f;
    io->io_file = f;
    store(e->state, state_of(io));
    io->deferred = deferred;
    if (!f) {
        no_transfer(io);
    } else if (deferred) {
        f->StartReadPages(e->page & 0x0FFFFFFFu, e->image, 1, io, &io->channel);
    } else {
        io->transfer_ok = f->ReadPage(e->page & 0x0FFFFFFFu, e->image, false) ? 1 : 0;
        io->transfer_done = 1;
    }
    return io;
}

IOCB *cache_start_write(CacheInfo *e, int discard, int deferred) {
    if (e->flags & CACHE_FLAG_NUMBER_MISMATCH) cache_refuse_invalid_write(e);
    const bool preimage_safe = cache_make_preimage_durable(e);
    IOCB *io = cache_take_iocb(e);
    prepare(io, e, IOCB_WRITE);
    io->discard_after_write = discard;
    IDatabaseFile *f = file_for(e);
    io->io_file = f;
    store(e->state, state_of(io));
    cache_check_page_number(e, 0);
    io->deferred = deferred;
    if (!f) {
        msg_error("A changed page of no open database file cannot be written");
        no_transfer(io);
    } else if (!preimage_safe) {
        no_transfer(io);  // stays dirty: its pre-image could not be made durable
    } else if (!deferred) {
        io->transfer_ok = f->WritePage(e->page & 0x0FFFFFFFu, e->image) ? 1 : 0;
        io->transfer_done = 1;
    } else if (!f->StartWritePage(e->page & 0x0FFFFFFFu, e->image, io, &io->channel)) {
        no_transfer(io);
    }
    return io;
}

int cache_iocb_finish(IOCB *io, int wait, int may_discard, int tolerant) {
    CacheInfo *e = load(io->entry);
    int done = 1;
    if (e) done = complete(io, e, wait, may_discard, tolerant);
    tsk_unlock(&io->lock);
    return done;
}

int cache_wait_entry_io(CacheInfo *e, int tolerant) {
    uint32_t st = load(e->state);
    if (st == CACHE_STATE_PINNED) return 0;
    IOCB *io = cache_iocb_of(e);
    if (!io) return 1;
    tsk_lock(&io->lock);
    if (load(e->state) == st) complete(io, e, 1, 1, tolerant);
    tsk_unlock(&io->lock);
    return 1;
}

bool cache_complete_one_io() {
    CacheImpl *c = g_cache_impl;
    for (uint32_t i = 0; i < CACHE_IOCB_COUNT; ++i) {
        IOCB *io = &c->iocbs[i];
        CacheInfo *e = load(io->entry);
        if (!e || !tsk_rwlock_try_exclusive(&e->latch)) continue;
        bool done = false;
        if (cache_iocb_of(e) == io && tsk_try_lock(&io->lock)) {
            complete(io, e, 1, 1, 1);
            tsk_unlock(&io->lock);
            done = true;
        }
        tsk_rwlock_release(&e->latch);
        if (done) return true;
    }
    return false;
}

void CacheImpl::WaitForDatabaseIO(uint32_t database) {
    for (uint32_t i = 0; i < CACHE_IOCB_COUNT; ++i) {
        IOCB *io = &iocbs[i];
        for (;;) {
            CacheInfo *e = load(io->entry);
            if (!e || (database != 255 && load(e->database) != database)) break;
            tsk_rwlock_exclusive(&e->latch);
            if (cache_iocb_of(e) == io) {
                tsk_lock(&io->lock);
                if (cache_iocb_of(e) == io) complete(io, e, 1, 1, 1);
                tsk_unlock(&io->lock);
            }
            tsk_rwlock_release(&e->latch);
        }
    }
}

bool CacheImpl::IsPageBusy(uint32_t page, uint32_t database) {
    CacheInfo *e = cache_lookup_entry(page, database);
    if (!e) return false;
    uint32_t st = load(e->state);
    return st == CACHE_STATE_FREE || st == CACHE_STATE_NO_IMAGE || st == CACHE_STATE_PINNED ||
           (cache_iocb_of(e) != nullptr && !cache_entry_io_idle(e));
}

int cache_prefetch_page(uint32_t page, uint32_t database, int tolerant) {
    CacheInfo *e = cache_insert_absent(page, database);
    if (!e) return 0;
    IOCB *io = cache_start_read(e);
    cache_iocb_finish(io, 0, 0, tolerant);
    cache_release_page(e);
    return 1;
}

uint32_t cache_read_page_group(IDatabaseFile *file, uint32_t first_index, uint32_t mask) {
    uint32_t ps = g_cache_impl->page_size;
    uint32_t count = 65536 / ps;
    if (count > CACHE_GROUP_MAX_PAGES) count = CACHE_GROUP_MAX_PAGES;
    if (!mask || first_index + count >= file->page_count() || ps != file->page_size()) return 0;
    if (count < 32) mask &= (1u << count) - 1;
    const uint32_t database = file->database()->database_number;
    IOCB *io = nullptr;
    uint32_t base = 0, last = 0, joined = 0;
    for (uint32_t i = 0; i < count && (mask >> i); ++i) {
        if (!(mask & (1u << i))) continue;
        uint32_t page = file->first_page_number() | (first_index + i);
        CacheInfo *e = cache_insert_absent(page, database);
        if (!e) continue;
        if (!io) {
            io = cache_take_iocb(e);
            base = i;
            io->first_page = page;
            io->page_mask = 0;
            io->io_file = file;
        }
        uint32_t bit = i - base;
        io->page_mask |= 1u << bit;
        io->group[bit] = e;
        e->file = file;
        store(e->state, state_of(io));
        last = i;
        joined++;
        cache_release_page(e);
    }
    if (!io) return 0;
    io->slots = last - base + 1;
    CacheInfo *first = io->group[0];
    if (io->slots == 1) {
        file->StartReadPages(first_index + base, first->image, 1, io, &io->channel);
    } else {
        if (!io->staging && posix_memalign(reinterpret_cast<void **>(&io->staging), 4096, 65536) != 0)
            io->staging = nullptr;
        if (io->staging)
            file->StartReadPages(first_index + base, io->staging, io->slots, io, &io->channel);
        else
            no_transfer(io);  // the pages read as failed; their readers are told
    }
    tsk_unlock(&io->lock);
    return joined;
}
