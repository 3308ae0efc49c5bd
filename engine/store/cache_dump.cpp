// The cache and heap dump (cache_dump.h). It reads the cache and the heap
// without latches or heap locks: it runs just before the server ends. Two
// dumps never interleave (the dump mutex).
#include "engine/store/cache_dump.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "engine/store/cache_resize.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/heap.h"
#include "engine/store/page_cache.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "utils/config/os_env.h"
#include "utils/messages/msg_output.h"

namespace {

// Writes a text picture of the cache to one file per process: sizes first, then a map of the
// images, a record for each entry, the main heap, and the workers with their private heaps.
// cache_dump drives the sections in that order and holds the mutex from opening the file to the
// end. image_lines and info_lines walk the same entry array one after the other, and since nothing
// is latched an entry may change in between, so the two sections can disagree about it. Both ask
// encrypted() before they print words of an image beyond its usage byte.
std::mutex g_dump_mutex;
std::string g_last_path;

// Copies the four bytes out instead of casting the pointer, so the offset needs no alignment; the
// value is in the machine's byte order.
uint32_t word(const uint8_t *image, uint32_t at) {
    uint32_t v;
    memcpy(&v, image + at, 4);
    return v;
}

// The 16-bit field at offset 4 supplies the top four bits, which are the dbspace: a low word of
// 0x123 with a high field of 3 gives 0x30000123. Higher bits of that field fall out of the 32-bit
// result.
uint32_t page_number_of(const uint8_t *image) {
    uint16_t high;
    memcpy(&high, image + 4, 2);
    return (uint32_t(high) << 28) | word(image, 0);
}

// A page whose database encrypts its pages: its image content stays out.
bool encrypted(const CacheInfo *e) {
    // Without a file or a page there are no settings to ask, so the entry counts as not encrypted.
    // With settings, one of the three signs is enough.
    if (!e->file || e->page == CACHE_NO_PAGE) return false;
    const HeaderSettings *s = e->file->database() ? e->file->database()->settings : nullptr;
    return s && (s->encrypter || (s->stamp & 1) || s->encryption_kind != 0);
}

void image_lines(FILE *out, CacheImpl *c) {
    uint32_t n = c->entry_count;
    fprintf(out, "NUM:%d\n", int(n));
    uint32_t in_line = 0;
    const uint8_t *prev = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        const CacheInfo *e = &c->entries[i];
        const uint8_t *img = e->image;
        // A line covers at most 32 images that lie back to back, so its single address locates
        // them all. With 4096-byte pages, images at 0x10000, 0x11000 and 0x13000 make two lines,
        // the second starting at 0x13000.
        if (in_line == 32 || (prev && img != prev + c->page_size)) {
            fputc('\n', out);
            in_line = 0;
        }
        if (in_line == 0) fprintf(out, "IMG:%p", static_cast<const void *>(img));
        prev = img;
        in_line++;
        // Must come before the first read through img: an entry in this state has no image to look
        // at, yet it still takes its place in the line.
        if (e->state == CACHE_STATE_NO_IMAGE) {
            fputs(",x", out);
            continue;
        }
        // The encryption test leads the chain below, so for such a page the usage code is printed
        // and none of the content words is reached.
        uint8_t usage = img[PAGE_OFF_USAGE];
        if (encrypted(e))
            fprintf(out, ",%x", usage);
        else if (usage == PAGE_USAGE_INDEX)
            fprintf(out, ",%x:%x:%x:%x", usage, page_number_of(img), word(img, 24), word(img, 28));
        else if (usage == PAGE_USAGE_HEAP && e->state == CACHE_STATE_PINNED)
            fprintf(out, ",%x:%p:%p:%p", usage, reinterpret_cast<void *>(uintptr_t(word(img, 40))),
                    reinterpret_cast<void *>(uintptr_t(word(img, 32))),
                    reinterpret_cast<void *>(uintptr_t(word(img, 36))));
        else if (usage == PAGE_USAGE_TABLE)
            fprintf(out, ",%x:%x:%x", usage, page_number_of(img), word(img, 24));
        else
            fprintf(out, ",%x", usage);
    }
    // A full line of 32 is ended only when the next entry arrives, so the last line, full or not,
    // is ended here.
    if (in_line) fputc('\n', out);
}

void info_lines(FILE *out, CacheImpl *c) {
    fputs("num,inf,next,image,tid,state,flags,tid,pending,latched|pinned|dirty|pi_not_commited|bpage|ttpage|"
          "coldstart,visted,score,pgtype\n",
          out);
    for (uint32_t i = 0; i < c->entry_count; ++i) {
        const CacheInfo *e = &c->entries[i];
        // An entry without an image gets usage 0, which also keeps the owner lookup below away
        // from its image pointer.
        uint8_t usage = e->state == CACHE_STATE_NO_IMAGE ? 0 : e->image[PAGE_OFF_USAGE];
        // Stays -1, printed as ffffffff, unless the page is an unencrypted table or index page;
        // those carry the number in the word at offset 24.
        int32_t owner = -1;
        if (e->file && e->page != CACHE_NO_PAGE && (usage == PAGE_USAGE_TABLE || usage == PAGE_USAGE_INDEX) &&
            !encrypted(e))
            owner = int32_t(word(e->image, 24));
        // One copy serves the flags column and the five flag digits, so they agree even if the
        // entry changes meanwhile. Those digits follow the latched and pinned digits without
        // commas: seven digits form one column.
        uint8_t f = e->flags;
        fprintf(out, "INF:%x,%p,%p,%p,%x,%x,%x,%x,%p,%d%d%d%d%d%d%d,%d,%d,%d\n", i, static_cast<const void *>(e),
                static_cast<const void *>(e->next), static_cast<const void *>(e->image), unsigned(owner),
                e->reference, f, e->owner, reinterpret_cast<void *>(uintptr_t(e->state)),
                tsk_rwlock_state(&e->latch) != RW_FREE, e->state == CACHE_STATE_PINNED, (f & 0x01) != 0,
                (f & 0x02) != 0, (f & 0x04) != 0, (f & 0x08) != 0, (f & 0x10) != 0, int(e->visited), int(e->score),
                int(usage));
    }
}

}  // namespace

// Points into the shared string without taking the dump mutex, so the pointer must not be kept
// across another dump.
const char *cache_dump_last_path() { return g_last_path.c_str(); }

void cache_dump() {
    CacheImpl *c = g_cache_impl;
    if (!c) return;
    std::lock_guard<std::mutex> hold(g_dump_mutex);
    char base[48];
    snprintf(base, sizeof base, "cache.dmp.%d", int(getpid()));
    char *path = nullptr;
    // Append mode and the process id in the name put a second dump of the same process after the
    // first. The path is allocated for the caller and is freed on both ways out.
    FILE *out = diag_file_open(base, "a", &path);
    // On failure g_last_path still names the previous dump, as it is assigned only once a file is
    // open.
    if (!out) {
        free(path);
        return;
    }
    g_last_path = path ? path : "";
    char text[MSG_TEXT_SIZE];
    snprintf(text, sizeof text, "Starting dumping cache info to '%s' ... ", g_last_path.c_str());
    msg_print(text);
    time_t now = time(nullptr);
    struct tm parts;
    localtime_r(&now, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    fputs("VERSION:10.0.1.3715\n", out);
    fprintf(out, "TIMESTAMP:%s\n", stamp);
    fprintf(out, "PSIZE:%d\n", int(c->page_size));
    fprintf(out, "CACHE:%llx,%llx,%llx\n", (unsigned long long)cache_total_bytes(c->current_size),
            (unsigned long long)cache_total_bytes(c->min_size), (unsigned long long)cache_total_bytes(c->max_size));
    fputs("===================== IMAGES ===================\n", out);
    image_lines(out, c);
    fputs("===================== INFOS ===================\n", out);
    info_lines(out, c);
    fputs("================ HEAPS ================\n", out);
    for (int tag = 0; tag < 618; ++tag) fprintf(out, "ATYPE:%x,%s\n", tag, "");
    // The main heap takes number 0; the walk below raises its number before each use, so workers'
    // heaps start at 1. A worker without a private heap uses up no number.
    heap_dump_text(nullptr, out, 0);
    // Then every worker, with its heap when it has one (heaps 1, 2, ...).
    struct Walk {
        FILE *out;
        int number;
    } walk{out, 0};
    wrk_for_each_worker(
        [](WorkerContext *w, void *arg) {
            auto *k = static_cast<Walk *>(arg);
            wrk_print(w, k->out);
            if (w->private_heap)
                heap_dump_text(reinterpret_cast<const void *>(w->private_heap), k->out, ++k->number);
            return true;
        },
        &walk);
    fclose(out);
    msg_print("Completed dumping cache info");
    free(path);
}
