// Pending values across a crash: a forked child writes values, lets their
// rows go while strings still read some of them (those become pending,
// stored count 0), takes a checkpoint, then frees the pending values and
// writes pages newer than the checkpoint before it is killed with SIGKILL.
// The database reopens as the checkpoint left it; the pending set rebuilt
// from the file holds exactly the values that were pending, each is freed
// once, and after the live values go too no page stays taken.
#include <gtest/gtest.h>

#include <unistd.h>

#include "engine/store/database_file.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/long_values/long_value_fixture.h"
#include "tests/support/killed_child.h"

namespace {

class PendingCrash : public LongValueFixture {
protected:
    static constexpr int kValues = 6, kPending = 4;

    void checkpoint() {
        ASSERT_EQ(fileset_checkpoint_begin(&db), 1);
        flush_pages();
        ASSERT_TRUE(fileset_checkpoint_end(&db));
    }

    [[noreturn]] void run_child(int fd) {
        std::vector<a_string *> readers;
        for (int i = 0; i < kValues; ++i) {
            // Values with a page bitmap and values without one.
            const std::vector<uint8_t> bytes = bytes_of((i % 2 ? 9 : 3) * kStorePageSize + 17 * i, uint32_t(i));
            MemoryString src(bytes.data(), uint32_t(bytes.size()));
            a_blob_column col;
            std::vector<uint8_t> row;
            if (store_into(&row, &col, &src) == 0) _exit(3);
            if (i >= kPending) continue;
            // A string reads it while its row goes: the value waits.
            PhysString p(store.get(), table.get(), &col, row.data());
            readers.push_back(p.clone_to_heap(nullptr, false));
            p.unpin();
        }
        if (store->pending_count() != uint32_t(kPending)) _exit(4);
        checkpoint();
        if (write(fd, "C", 1) != 1) _exit(5);
        // Freed after the checkpoint, and the frees reach the disk.
        for (a_string *s : readers) dbstr_release(s);
        if (store->pending_count() != 0) _exit(6);
        flush_pages();
        if (write(fd, "F", 1) != 1) _exit(7);
        for (;;) pause();
    }

    // Drops the parent's view of the files without writing, and opens them
    // again (recovery brings back the last checkpoint).
    void reopen() {
        store.reset();
        table.reset();
        db.unclean_close_allowed = true;
        tarrow_store()->CloseAllFiles(&db);
        tarrow_store()->FreeAllFiles(&db);
        cache_destroy();
        make_cache(cache_entries());
        ASSERT_FALSE(osf_failed(tarrow_store()->OpenMainFiles(&db, main_path.c_str())));
        finish_recovery(&db);
        file = cache_file_of(db.database_number, 0);
        ASSERT_NE(file, nullptr);
        table.reset(new CacheBlobTable(&db, file, kUserTable));
        tables.Add(table.get());
        store.reset(new a_blob_store(&tables, db.database_number, kStorePageSize));
    }

    // First pages of the values still on file (marked in the free map).
    std::vector<uint32_t> marked_pages() {
        std::vector<uint32_t> out;
        DatabaseFile *f = dynamic_cast<DatabaseFile *>(file);
        for (uint32_t i = 1; f && i < f->published_page_count(); ++i)
            if (!f->IsPageFree(i) && f->PageMark(i)) out.push_back(i);
        return out;
    }
};

TEST_F(PendingCrash, AKilledWriterLeavesEachPendingValueToBeFreedOnce) {
    const uint32_t before = pages_in_use();
    // The child's pages go to disk through its own copy of the cache; the
    // parent's copy is dropped unwritten.
    PipedChild child;
    ASSERT_TRUE(fork_piped_child(&child, [&](int fd) { run_child(fd); }));
    const bool checkpointed = wait_for_child_byte(child.from_child, 'C', 120000);
    const bool freed = checkpointed && wait_for_child_byte(child.from_child, 'F', 120000);
    int status = 0;
    ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
    close_child_pipe(&child);
    ASSERT_TRUE(checkpointed && freed) << "the child wrote, checkpointed and freed (status " << status << ")";
    ASSERT_TRUE(ended_by_sigkill(status)) << status;

    reopen();
    EXPECT_EQ(marked_pages().size(), size_t(kValues)) << "the checkpoint had every value";
    EXPECT_EQ(store->rebuild_pending(file), uint32_t(kPending));
    EXPECT_EQ(store->pending_count(), uint32_t(kPending));
    EXPECT_EQ(store->free_pending(), uint32_t(kPending));
    EXPECT_EQ(store->free_pending(), 0u) << "nothing is freed twice";

    EXPECT_EQ(store->rebuild_pending(file), 0u);
    EXPECT_EQ(tables.opens, tables.releases);
    // The live values are whole; their rows go now.
    const std::vector<uint32_t> live = marked_pages();
    ASSERT_EQ(live.size(), size_t(kValues - kPending));
    for (uint32_t index : live) {
        uint8_t header[BLOBHDR_LONG];
        uint32_t n = 0;
        ASSERT_TRUE(blob_read_header(table.get(), a_row_id{index, 0, 1}, header, &n));
        EXPECT_EQ(page_get16(header, BLOBHDR_OFF_REFS), 1u);
        EXPECT_TRUE(store->drop_references(table.get(), a_row_id{index, 0, 1}, 1, true, false, nullptr));
    }
    // Header pages changed since the checkpoint are freed once their
    // pre-images are durable: the next checkpoint.
    checkpoint();
    EXPECT_EQ(pages_in_use(), before) << "no page lost, none freed twice";
}

}  // namespace
