// The write-ahead rule in the cache with a real checkpoint log: a page whose
// pre-image is saved but not durable is passed over by the idle writer, and
// any write that does happen (a flush) first makes the log durable up to the
// page's mark.
#include <gtest/gtest.h>

#include "engine/store/cache_create.h"
#include "engine/store/cache_flush.h"
#include "engine/store/cache_read.h"
#include "engine/store/page_cache.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/checkpoint_log/ckpt_fixture.h"

namespace {

// Change hook for the cache: the file's dirty count goes up only when cache_mark_entry_changed
// answers false, so a page changed twice is counted once, and the pre-image then goes to the
// checkpoint log.
void save_preimage(IDatabaseFile *file, CacheInfo *e) {
    if (!cache_mark_entry_changed(e)) dbfile_count_dirty(file);
    file->database()->checkpoint_log->SavePreImage(e, false);
}
bool not_older(IDatabaseFile *, uint64_t) { return false; }
const CacheChangeOps kWithPreimages = {save_preimage, not_older};

// Reads through the file and not the cache, so it shows what has really been written; the value is
// the 32-bit word at byte 200 that the test changes.
uint32_t on_disk(DatabaseFile *f, uint32_t index) {
    std::vector<uint8_t> img(ckpt_test::kPageSize);
    EXPECT_TRUE(f->ReadPage(index, img.data(), false));
    return page_get32(img.data(), 200);
}

TEST(CacheWriteAhead, APageReachesDiskOnlyAfterItsPreimageIsDurable) {
    std::string dir = scratch_dir_in("cache_io", "write_ahead");
    ckpt_test::MiniStore store(dir + "/wa.odb");
    store.Create(40);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store.Open());
    DatabaseFile *f = store.file();
    CheckpointLog *log = store.log();
    ASSERT_NE(cache_create(ckpt_test::kPageSize, 32), nullptr);
    cache_register_file(f, false);
    // The change operations are shared by the whole cache, so the previous set is kept in saved
    // and put back at the end.
    const CacheChangeOps *saved = cache_change_ops();
    cache_set_change_ops(&kWithPreimages);
    const uint32_t database = f->database()->database_number;
    const uint32_t before = on_disk(f, 20);

    CacheInfo *e = cache_get_page(20, database, 0, 0, 0);
    ASSERT_NE(e, nullptr);
    page_put32(e->image, 200, before + 77);
    cache_note_page_change(e);
    ASSERT_TRUE(e->flags & CACHE_FLAG_PREIMAGE_PENDING);
    // Copied while the page is still held; both later comparisons with the log's durable counter
    // use this value.
    const uint64_t mark = e->preimage_mark;
    cache_release_page(e);
    ASSERT_GT(mark, log->durable_counter()) << "the pre-image sits in the log's buffer";

    cache_idle_write(database, 0, 10);
    EXPECT_TRUE(e->flags & CACHE_FLAG_DIRTY) << "the idle writer passes a page whose pre-image is not durable";
    EXPECT_EQ(on_disk(f, 20), before);

    WorkerContext *w = wrk_current();
    wrk_begin_exclusive(w, 0);
    FlushCache(database, 0);
    wrk_end_exclusive(w);
    EXPECT_GE(log->durable_counter(), mark) << "the flush made the pre-image durable first";
    EXPECT_FALSE(e->flags & (CACHE_FLAG_DIRTY | CACHE_FLAG_PREIMAGE_PENDING));
    EXPECT_EQ(on_disk(f, 20), before + 77);

    // The hooks are restored and the file forgotten while the cache still exists; the store itself
    // goes last, when it leaves scope.
    cache_set_change_ops(saved);
    cache_forget_file(f);
    cache_destroy();
}

}  // namespace
