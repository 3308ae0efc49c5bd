// I/O failures injected through the OS file layer's fault hook, one call at
// a time: for a checkpoint and for a log commit followed by a flush of the
// cache, the k-th block write fails with EIO, with ENOSPC or stops short,
// or the k-th sync fails with EIO, also with the kernel dropping what was
// written since the file's last sync (the hook puts the old bytes back).
// Each case runs in a forked child that opens the database, allocates and
// changes pages, completes a checkpoint, changes more, then runs the
// operation with the fault armed and ends at once, as a crash would. The
// failure must be reported (the checkpoint does not complete, the failure
// text names a file) without ending the process, and the reopened database
// must equal its last completed checkpoint, page for page and map bit for
// map bit. k runs until the operation makes fewer calls than k.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/checkpoint_snapshots.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/support/killed_child.h"
#include "utils/unix/os_file.h"

namespace {

using namespace ckpt_snap;

constexpr uint32_t kPages = 41;
constexpr uint32_t kMarkOffset = 200;

enum Fault { WRITE_EIO, WRITE_ENOSPC, WRITE_SHORT, SYNC_EIO, SYNC_EIO_DROPPED, FAULT_KINDS };
const char *const kFaultNames[] = {"write EIO", "write ENOSPC", "short write", "sync EIO", "sync EIO, pages dropped"};

// The hook's state (in the child only).
struct Injection {
    Fault fault = WRITE_EIO;
    int target = 0;  // the call to fail, counted from 1 while armed
    int seen = 0;
    bool armed = false;
    bool fired = false;
    // Bytes each write replaced since its file's last good sync: what a
    // kernel that drops dirty pages on a failed sync leaves on disk.
    struct Undo {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::map<int, std::vector<Undo>> undo;
} g_injection;

int inject(int op, const OSFile *f, uint64_t offset, uint32_t length) {
    Injection &g = g_injection;
    if (op == OSF_FAULT_SIZE) return 0;  // size changes are not failed here
    const bool writes = g.fault <= WRITE_SHORT;
    if (op == OSF_FAULT_WRITE) {
        Injection::Undo u{offset, std::vector<uint8_t>(length)};
        const ssize_t got = pread(f->fd, u.bytes.data(), length, off_t(offset));
        u.bytes.resize(got > 0 ? size_t(got) : 0);
        g.undo[f->fd].push_back(std::move(u));
    }
    if (!g.armed || g.fired || writes != (op == OSF_FAULT_WRITE) || ++g.seen != g.target) {
        if (op == OSF_FAULT_SYNC) g.undo.erase(f->fd);
        return 0;
    }
    g.fired = true;
    switch (g.fault) {
    case WRITE_EIO:
        g.undo[f->fd].pop_back();
        return EIO;
    case WRITE_ENOSPC:
        g.undo[f->fd].pop_back();
        return ENOSPC;
    case WRITE_SHORT:
        return OSF_FAULT_SHORT | int(length / 2);
    case SYNC_EIO:
        return EIO;
    default: {
        std::vector<Injection::Undo> &list = g.undo[f->fd];
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (pwrite(f->fd, it->bytes.data(), it->bytes.size(), off_t(it->offset)) != ssize_t(it->bytes.size()))
                _exit(30);
        g.undo.erase(f->fd);
        return EIO;
    }
    }
}

// What the child tells the parent: whether the fault fired, whether the
// operation reported success, and whether a failure text was recorded.
struct Outcome {
    char fired, succeeded, reported;
    uint64_t before;     // the last completed checkpoint before the operation
    uint64_t attempted;  // the checkpoint the operation began (0: none)
};

class IoFault : public StoreFixture {
protected:
    void mark(CacheInfo *e, uint32_t value) {
        for (uint32_t k = 0; k < 16; ++k) e->image[kMarkOffset + k] = uint8_t(value >> (k % 4 * 8)) ^ uint8_t(k);
    }
    void change(a_page_number pn, uint32_t value) {
        CacheInfo *e = cache_get_page(pn, db.database_number, 0, 0, 0);
        if (!e) _exit(5);
        cache_note_page_change(e);
        mark(e, value);
        cache_release_page(e);
    }
    a_page_number new_page(uint32_t value) {
        CacheInfo *e = fileset_new_page(&db, 0, PAGE_USAGE_HEAP, 0xFFFFFFFFu);
        if (!e) _exit(6);
        mark(e, value);
        const a_page_number pn = e->page;
        cache_release_page(e);
        return pn;
    }
    // Begin, the pages it fixes saved, the cache's writes, end.
    bool checkpoint(uint64_t *attempted = nullptr) {
        const int begun = fileset_checkpoint_begin(&db);
        if (begun == 0) return true;
        if (begun == 1) {
            if (attempted) *attempted = db.checkpoint_log->checkpoint_start_counter();
            save_snap(dir, db.checkpoint_log->checkpoint_start_counter(),
                      snapshot(&db, fileset_find(&db, 0)->page_count()));
        }
        flush_pages();
        return fileset_checkpoint_end(&db);
    }

    [[noreturn]] void run_child(int fd, bool during_checkpoint, Fault fault, int target) {
        if (osf_failed(tarrow_store()->OpenMainFiles(&db, main_path.c_str()))) _exit(2);
        finish_recovery(&db);
        save_snap(dir, db.checkpoint_log->last_checkpoint_counter(), snapshot(&db, fileset_find(&db, 0)->page_count()));
        osf_fault_hook = inject;
        g_injection.fault = fault;
        g_injection.target = target;
        std::vector<a_page_number> held;
        for (uint32_t v = 1; v <= 8; ++v) held.push_back(new_page(v));
        if (!checkpoint()) _exit(3);
        Outcome out{0, 0, 0, db.checkpoint_log->last_checkpoint_counter(), 0};
        // Changes after the checkpoint: pages changed, one freed, new ones.
        for (uint32_t k = 0; k < 4; ++k) change(held[k], 100 + k);
        fileset_release_page(&db, held[5], PAGE_USAGE_HEAP, 0xFFFFFFFFu);
        held.push_back(new_page(200));
        held.push_back(new_page(201));
        g_injection.armed = true;
        if (during_checkpoint) {
            out.succeeded = checkpoint(&out.attempted);
        } else {
            db.checkpoint_log->Commit();
            const uint32_t failures = db.write_failures.load();
            flush_pages();
            out.succeeded = !db.failed.load() && db.write_failures.load() == failures;
        }
        g_injection.armed = false;
        out.fired = g_injection.fired;
        out.reported = !dbfile_failure_text(&db).empty();
        if (write(fd, &out, sizeof out) != ssize_t(sizeof out)) _exit(4);
        _exit(0);  // no close: whatever the operation left is what a crash leaves
    }

    // One case; false once the operation made fewer calls than target.
    bool run_case(bool during_checkpoint, Fault fault, int target) {
        SCOPED_TRACE(std::string(during_checkpoint ? "checkpoint, " : "commit and flush, ") + kFaultNames[fault] +
                     " at call " + std::to_string(target));
        main_path =
            make_file(0, "fault.odb", kPages, [](uint32_t i, uint8_t *page) { free_map_fill(kPages, i, page); });
        make_cache(24);
        PipedChild child;
        EXPECT_TRUE(fork_piped_child(&child, [&](int fd) { run_child(fd, during_checkpoint, fault, target); }));
        Outcome out{};
        const bool told = read(child.from_child, &out, sizeof out) == ssize_t(sizeof out);
        int status = 0;
        EXPECT_EQ(kill_and_reap(&child, &status), child.pid);
        close_child_pipe(&child);
        cache_destroy();
        EXPECT_TRUE(told) << "the child ended with status " << status << " before reporting";
        if (!told) return false;
        if (out.fired) {
            EXPECT_FALSE(out.succeeded) << "the failure was reported as success";
            EXPECT_TRUE(out.reported) << "no failure text names the file";
        } else {
            EXPECT_TRUE(out.succeeded);
        }
        const uint64_t last = last_checkpoint_on_disk(&db, main_path);
        // A failed checkpoint leaves the one before it, except where the
        // device may have taken the information page all the same (a write
        // that stopped short after its records, a sync that failed without
        // losing the page): then the disk names the attempted one, whose
        // pages were all written and synchronised before it.
        if (out.fired && during_checkpoint) {
            if (fault == WRITE_SHORT || fault == SYNC_EIO)
                EXPECT_TRUE(last == out.before || last == out.attempted) << last;
            else
                EXPECT_EQ(last, out.before) << "a failed checkpoint completed";
        }
        const std::string expected = read_file(snap_name(dir, last));
        EXPECT_FALSE(expected.empty()) << "the pages of checkpoint " << last;

        make_cache(300);
        DbFileDatabase again;
        test_db_record(&again, &settings, db.database_number, dir);
        OSStatus st = tarrow_store()->OpenMainFiles(&again, main_path.c_str());
        EXPECT_FALSE(osf_failed(st)) << st.code;
        if (!osf_failed(st)) {
            const Difference diff =
                compare(snapshot(&again, uint32_t(expected.size() / kStorePageSize), &expected), expected);
            EXPECT_EQ(diff.pages, 0u) << "pages differ from checkpoint " << last << ", first " << diff.first << "; "
                                      << diff.map_bits << " map bits differ";
            again.unclean_close_allowed = true;
            tarrow_store()->DeleteAllFiles(&again);
            tarrow_store()->FreeAllFiles(&again);
        }
        cache_destroy();
        unlink(main_path.c_str());
        return out.fired;
    }
};

TEST_F(IoFault, EveryFailedWriteOrSyncIsReportedAndTheLastCheckpointReopens) {
    int cases = 0;
    for (bool during_checkpoint : {true, false})
        for (int f = 0; f < FAULT_KINDS; ++f) {
            int target = 1;
            while (run_case(during_checkpoint, Fault(f), target) && !HasFailure()) ++target, ++cases;
            EXPECT_GT(target, 1) << kFaultNames[f] << ": the operation made such calls";
            if (HasFailure()) return;
        }
    EXPECT_GT(cases, 20);
}

// A page released while its pre-image is not yet durable and the list of
// deferred frees is full: the forced log commit fails (every write fails).
// The page must stay allocated, and its changed image stay cached: freed,
// it could be reused while the only image of its checkpoint content is in
// a log that never reached the disk.
int fail_every_write(int op, const OSFile *, uint64_t, uint32_t) { return op == OSF_FAULT_WRITE ? EIO : 0; }

TEST_F(IoFault, APageReleasedAfterAFailedForcedCommitStaysAllocated) {
    main_path = make_file(0, "release.odb", kPages, [](uint32_t i, uint8_t *page) { free_map_fill(kPages, i, page); });
    make_cache(300);
    PipedChild child;
    ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
        char verdict[4] = {0, 0, 0, 0};
        if (osf_failed(tarrow_store()->OpenMainFiles(&db, main_path.c_str()))) _exit(2);
        finish_recovery(&db);
        IDatabaseFile *main = fileset_find(&db, 0);
        CheckpointLog *log = db.checkpoint_log;
        const uint32_t room = 4 * log->buffer_capacity();
        std::vector<a_page_number> held;
        for (uint32_t v = 0; v <= room; ++v) held.push_back(new_page(v));
        if (!checkpoint()) _exit(3);
        change(held[0], 77);  // its pre-image waits in the log buffer
        for (uint32_t i = 1; i <= room; ++i)
            if (!log->DeferFree(main, held[i])) _exit(4);
        osf_fault_hook = fail_every_write;
        fileset_release_page(&db, held[0], PAGE_USAGE_HEAP, 0xFFFFFFFFu);
        osf_fault_hook = nullptr;
        verdict[0] = db.failed.load() ? 1 : 0;
        verdict[1] = main->IsPageFree(held[0]) ? 0 : 1;
        CacheInfo *e = g_cache->FindCachedPage(held[0], db.database_number);
        verdict[2] = e && (e->flags & CACHE_FLAG_DIRTY) && e->image[kMarkOffset] == (77 ^ 0) ? 1 : 0;
        if (e) cache_release_page(e);
        verdict[3] = dbfile_failure_text(&db).find(main_path) != std::string::npos ? 1 : 0;
        if (write(fd, verdict, sizeof verdict) != ssize_t(sizeof verdict)) _exit(5);
        _exit(0);
    }));
    char verdict[4] = {0, 0, 0, 0};
    const bool told = read(child.from_child, verdict, sizeof verdict) == ssize_t(sizeof verdict);
    int status = 0;
    kill_and_reap(&child, &status);
    close_child_pipe(&child);
    ASSERT_TRUE(told) << "the child ended with status " << status;
    EXPECT_TRUE(verdict[0]) << "the failed commit fails the database";
    EXPECT_TRUE(verdict[1]) << "the page was freed with its pre-image not durable";
    EXPECT_TRUE(verdict[2]) << "the changed image was dropped";
    EXPECT_TRUE(verdict[3]) << "the failure names the file";
}

}  // namespace
