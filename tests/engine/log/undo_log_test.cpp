// The rollback log on real database pages through the page cache: a random
// run of every record kind (values larger than the 128-byte buffer among
// them) comes back newest first across the buffer and page boundaries,
// with pages split and pages left with unused room; reading consumes the
// log and frees its pages; recording off changes only the counts; the
// page-8 directory of a checkpoint names every open log, grows into an
// overflow page when full, and is empty again after recovery reads it.
#include "engine/log/undo_log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/log/checkpoint_gate.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "engine/values/value_string.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/engine/log/main_file_fixture.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "tests/utils/tasking/tasking_helpers.h"
#include <atomic>

// After the engine headers: it defines names the lock modes also use.
#include <fcntl.h>

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kDb = 9;

class UndoLogTest : public MainFileFixture {
protected:
    UndoLogTest() : MainFileFixture("undo", kDb, kPageSize) {}
    uint16_t used_offset(uint32_t page) {
        CacheInfo *e = cache_get_page(page, kDb, 1, 0, 0);
        const uint16_t u = page_get16(e->image, 18);
        cache_release_page(e);
        return u;
    }
};

// What a record should read back as.
struct Expected {
    UndoRecord r;
};

// Column domains of the test tables: column c of any table is an int when
// c is even, a varchar when odd.
int domain_of(uint32_t, uint16_t column) { return column % 2 ? 15 : 5; }

void set_text(a_value *v, const std::string &s) {
    val_init(*v);
    // Longer texts than a temporary string holds at once are appended in
    // pieces.
    val_set_string(*v, eval_new_temp_string(nullptr, uint32_t(s.size())), 15);
    val_append_bytes(*v, reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size()));
}

TEST_F(UndoLogTest, RecordsComeBackNewestFirstAcrossBufferAndPages) {
    UndoLog log(&db, main, 17, true);
    std::mt19937 rng(99);
    std::vector<UndoRecord> written;
    for (int i = 0; i < 1500; ++i) {
        UndoRecord r;
        r.row_page = rng() & 0x0FFFFFFF;
        r.row_slot = uint16_t(rng());
        r.table_id = 68 + rng() % 1000;
        switch (rng() % 9) {
            case 0:
                r.kind = UNDO_INSERT;
                log.LogInsert(r.table_id, false, r.row_page, r.row_slot);
                break;
            case 1:
                r.kind = UNDO_TEMP_DELETE;
                log.LogDelete(r.table_id, true, 0, r.row_page, r.row_slot);
                break;
            case 2:
                r.kind = UNDO_DELETE;
                r.delete_flags = uint16_t(rng());
                log.LogDelete(r.table_id, false, r.delete_flags, r.row_page, r.row_slot);
                break;
            case 3:
                r.kind = UNDO_COUNT_FILLER;
                r.row_page = r.row_slot = 0;
                r.count = rng() % 100;
                r.table_id = 0;
                log.LogCountFiller(r.count + 1);
                break;
            case 4:
                r.kind = UNDO_INDEX_CREATED;
                r.row_page = r.row_slot = 0;
                r.index_id = rng() % 50;
                log.LogIndexCreated(r.table_id, r.index_id);
                break;
            case 5:
                r.kind = UNDO_TABLE_TRUNCATED;
                r.row_page = r.row_slot = 0;
                log.LogTableTruncated(r.table_id);
                break;
            default: {
                // An update of one to three columns; texts up to 300 bytes.
                const bool temporary = rng() % 2;
                r.kind = temporary ? UNDO_TEMP_UPDATE : UNDO_UPDATE;
                std::vector<a_value> vals(3);
                std::vector<UndoImageEntry> entries;
                uint16_t column = uint16_t(rng() % 3);
                for (int k = 0; k < 1 + int(rng() % 3); ++k, column = uint16_t(column + 1 + rng() % 2)) {
                    a_value *v = &vals[size_t(k)];
                    if (column % 2) {
                        set_text(v, std::string(rng() % 4 == 0 ? 130 + rng() % 170 : rng() % 20, char('a' + k)));
                    } else if (rng() % 5 == 0) {
                        val_init(*v);
                        v->domain = 5;
                    } else {
                        val_init(*v);
                        val_set_data(*v, uintptr_t(rng()), 0, 5, false);
                    }
                    entries.push_back({column, rng() % 2 == 0, v});
                }
                // The stored image: descriptors and values in ascending column order.
                for (size_t k = 0; k < entries.size(); ++k) {
                    const a_value &v = *entries[k].old_value;
                    const uint16_t d = uint16_t(entries[k].column | (entries[k].second_set ? 0x2000 : 0) |
                                                (v.null ? 0x4000 : 0) | (k + 1 == entries.size() ? 0x8000 : 0));
                    r.image.push_back(uint8_t(d));
                    r.image.push_back(uint8_t(d >> 8));
                    std::vector<uint8_t> b(val_binary_size(v));
                    val_write_binary(v, b.data());
                    r.image.insert(r.image.end(), b.begin(), b.end());
                }
                log.LogUpdate(r.table_id, temporary, r.row_page, r.row_slot, entries);
                for (a_value &v : vals) val_release(v);
            }
        }
        written.push_back(r);
    }
    // A count filler stands for its count of changes, every other record for one.
    uint32_t changes = 0;
    for (const UndoRecord &e : written) changes += e.kind == UNDO_COUNT_FILLER ? e.count + 1 : 1;
    EXPECT_EQ(log.record_count(), changes);
    log.FlushBuffer();
    // The run must have split records over pages and left room unused.
    uint32_t pages = 0, split = 0;
    for (uint32_t p = log.newest_page(); p;) {
        ++pages;
        CacheInfo *e = cache_get_page(p, kDb, 1, 0, 0);
        const uint16_t used = page_get16(e->image, 18);
        EXPECT_EQ(page_get16(e->image, 20), 17) << "owner connection";
        const uint32_t older = page_get32(e->image, 24);
        cache_release_page(e);
        if (p != log.newest_page() && used == 32) ++split;
        p = older;
    }
    EXPECT_GT(pages, 5u);
    EXPECT_GT(split, 0u);
    const uint32_t oldest = log.oldest_page();
    const uint32_t free_before = main->CountFreePages();
    for (size_t i = written.size(); i-- > 0;) {
        UndoRecord got;
        ASSERT_TRUE(log.ReadRecord(&got, domain_of)) << i;
        const UndoRecord &w = written[i];
        ASSERT_EQ(got.kind, w.kind) << i;
        EXPECT_EQ(got.row_page, w.row_page) << i;
        EXPECT_EQ(got.row_slot, w.row_slot) << i;
        EXPECT_EQ(got.table_id, w.table_id) << i;
        EXPECT_EQ(got.delete_flags, w.delete_flags) << i;
        EXPECT_EQ(got.count, w.count) << i;
        EXPECT_EQ(got.index_id, w.index_id) << i;
        ASSERT_EQ(got.image, w.image) << i;
    }
    UndoRecord none;
    EXPECT_FALSE(log.ReadRecord(&none, domain_of));
    EXPECT_FALSE(log.has_pages());
    EXPECT_EQ(log.oldest_page(), 0u);
    EXPECT_GE(main->CountFreePages(), free_before + pages - 1) << "reading freed the log's pages";
    EXPECT_TRUE(main->IsPageFree(oldest));
}

// Updates whose old values (over 128 bytes) go straight into the log, sized
// so that the final 13 buffered bytes meet a page with exactly `room` bytes
// left: with 6 or fewer the room stays unused and the bytes go whole to a
// new page; with more, their last bytes fill the room.
TEST_F(UndoLogTest, SplitRuleAtThePageTop) {
    struct Case {
        uint32_t room;
        uint16_t oldest_used;
    } cases[] = {{5, 32 + 5}, {6, 32 + 6}, {7, 32}, {12, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room);
        UndoLog log(&db, main, 4, true);
        constexpr uint32_t kUpdates = 17;
        // Bytes in the log before the last flush: the values plus 13 bytes
        // (descriptor, table id, header) of every update but the last.
        const uint32_t values = (4092 - 32 - c.room) - 13 * (kUpdates - 1);
        std::vector<std::string> texts;
        for (uint32_t i = 0; i < kUpdates; ++i) {
            const uint32_t n = i + 1 < kUpdates ? 226 : values - 226 * (kUpdates - 1);
            texts.push_back(std::string(n - 1, char('a' + i)));
            a_value v;
            set_text(&v, texts.back());
            log.LogUpdate(80, false, 1000 + i, 1, {{1, false, &v}});
            val_release(v);
        }
        log.FlushBuffer();
        ASSERT_NE(log.newest_page(), log.oldest_page());
        EXPECT_EQ(used_offset(log.oldest_page()), c.oldest_used);
        for (uint32_t i = kUpdates; i-- > 0;) {
            UndoRecord r;
            ASSERT_TRUE(log.ReadRecord(&r, domain_of));
            EXPECT_EQ(r.row_page, 1000 + i);
            ASSERT_EQ(r.image.size(), 2 + 1 + texts[i].size());
            EXPECT_EQ(std::string(r.image.begin() + 3, r.image.end()), texts[i]);
        }
        EXPECT_FALSE(log.has_pages());
    }
}

TEST_F(UndoLogTest, EncryptedTableRecordsGoToMarkedPages) {
    UndoLog log(&db, main, 5, true);
    log.LogInsert(70, false, 1, 1);
    log.FlushBuffer();
    const uint32_t plain_page = log.newest_page();
    CacheInfo *e = cache_get_page(plain_page, kDb, 1, 0, 0);
    EXPECT_FALSE(page_flags(e->image) & PAGE_FLAG_TABLE_ENCRYPTED);
    cache_release_page(e);
    // The page an encrypted record starts on is marked first, and so is every
    // page it runs on to.
    for (int i = 0; i < 600; ++i) log.LogInsert(71, false, 2, uint16_t(i), true);
    log.FlushBuffer();
    ASSERT_NE(log.newest_page(), plain_page);
    for (uint32_t p = log.newest_page(); p;) {
        CacheInfo *pe = cache_get_page(p, kDb, 1, 0, 0);
        EXPECT_TRUE(page_flags(pe->image) & PAGE_FLAG_TABLE_ENCRYPTED) << p;
        const uint32_t older = page_get32(pe->image, 24);
        cache_release_page(pe);
        p = older;
    }
    UndoRecord r;
    uint32_t n = 0;
    while (log.ReadRecord(&r, domain_of)) ++n;
    EXPECT_EQ(n, 601u);
}

TEST_F(UndoLogTest, RecordingOffOnlyCounts) {
    UndoLog log(&db, main, 3, false);
    log.LogInsert(70, false, 5, 1);
    log.LogCountFiller(4);
    log.FlushBuffer();
    EXPECT_EQ(log.record_count(), 5u);  // the filler stands for 4 changes
    EXPECT_EQ(log.change_sequence(), 2u);
    EXPECT_FALSE(log.has_pages());
}

TEST_F(UndoLogTest, DirectoryNamesEveryOpenLogAndIsEmptyAfterRecovery) {
    // An empty directory first.
    ASSERT_TRUE(UndoLog::SaveDirectory(&db, main, nullptr, 0));
    EXPECT_TRUE(UndoLog::ReadDirectory(&db, main).empty());

    const uint32_t capacity = (kPageSize - 28) / 4;
    const uint32_t n = capacity + 5;
    std::vector<std::unique_ptr<UndoLog>> logs;
    std::vector<UndoLog *> raw;
    for (uint32_t i = 0; i < n; ++i) {
        logs.push_back(std::make_unique<UndoLog>(&db, main, uint16_t(i + 1), true));
        logs.back()->LogInsert(100 + i, false, i, 1);
        if (i % 100 == 0)  // some logs span pages
            for (int k = 0; k < 800; ++k) logs.back()->LogTableChanged(100 + i);
        raw.push_back(logs.back().get());
    }
    UndoLog empty(&db, main, 999, true);
    raw.push_back(&empty);
    ASSERT_TRUE(UndoLog::SaveDirectory(&db, main, raw.data(), uint32_t(raw.size())));
    CacheInfo *p8 = cache_get_page(UNDO_DIRECTORY_PAGE, kDb, 1, 0, 0);
    EXPECT_EQ(page_get16(p8->image, 18), capacity);
    const uint32_t overflow = page_get32(p8->image, 20);
    cache_release_page(p8);
    ASSERT_NE(overflow, 0u);
    CacheInfo *ov = cache_get_page(overflow, kDb, 1, 0, 0);
    EXPECT_EQ(page_usage(ov->image), UNDO_DIRECTORY_USAGE);
    EXPECT_EQ(page_get16(ov->image, 18), 5);
    EXPECT_EQ(page_get32(ov->image, 20), 0u);
    cache_release_page(ov);

    const std::vector<UndoLog::OpenLog> open = UndoLog::ReadDirectory(&db, main);
    ASSERT_EQ(open.size(), size_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(open[i].newest, logs[i]->newest_page()) << i;
        EXPECT_EQ(open[i].oldest, logs[i]->oldest_page()) << i;
        EXPECT_EQ(open[i].connection, i + 1) << i;
    }
    EXPECT_TRUE(UndoLog::ReadDirectory(&db, main).empty()) << "page 8 holds 0 entries afterwards";
    EXPECT_TRUE(main->IsPageFree(overflow)) << "its overflow page is free again";

    // A log rebuilt from the directory reads the records of its pages.
    UndoLog rebuilt(&db, main, 1, true);
    rebuilt.Attach(open[100].newest, open[100].oldest);
    UndoRecord r;
    uint32_t count = 0;
    while (rebuilt.ReadRecord(&r, domain_of)) ++count;
    EXPECT_EQ(count, 801u);
    EXPECT_EQ(r.kind, UNDO_INSERT);
    EXPECT_EQ(r.table_id, 200u);
}

}  // namespace

namespace {

// What the walks asked of the tables, one line per call.
struct RecordingActions : UndoActions {
    std::vector<std::string> calls;
    bool recovering = false;
    bool Recovering() const override { return recovering; }
    int ColumnDomain(uint32_t t, uint16_t c) override { return domain_of(t, c); }
    void note(const char *what, const UndoRecord &r, bool flag = false) {
        calls.push_back(std::string(what) + " " + std::to_string(r.table_id) + ":" + std::to_string(r.row_page) + "." +
                        std::to_string(r.row_slot) + (flag ? "!" : ""));
    }
    void DeleteRow(const UndoRecord &r, bool temporary, bool partial) override {
        note(temporary ? "delete-temp" : "delete", r, partial);
    }
    void RestoreRow(const UndoRecord &r, bool temporary) override { note(temporary ? "restore-temp" : "restore", r); }
    void UndoUpdate(const UndoRecord &r, bool temporary) override {
        note(temporary ? "old-values-temp" : "old-values", r);
    }
    void DropCreatedTable(uint32_t t) override { calls.push_back("drop-table " + std::to_string(t)); }
    void DropCreatedIndex(uint32_t t, uint32_t i) override {
        calls.push_back("drop-index " + std::to_string(t) + "/" + std::to_string(i));
    }
    void DiscardDefinition(uint32_t t) override { calls.push_back("discard " + std::to_string(t)); }
    void EmptyTableAgain(uint32_t t) override { calls.push_back("empty " + std::to_string(t)); }
    void CommitInsert(const UndoRecord &r, uint32_t m, uint64_t v) override { note("commit-insert", r); }
    void CommitDelete(const UndoRecord &r, uint32_t, uint64_t) override { note("commit-delete", r); }
    void CommitUpdate(const UndoRecord &r, uint32_t, uint64_t) override { note("commit-update", r); }
    void CommitTemporaryDelete(const UndoRecord &r) override { note("commit-delete-temp", r); }
    uint32_t CommitMinute() override { return 7; }
    uint64_t NextVersion() override { return 9; }
};

}  // namespace

// Rolling back to marks undoes exactly the records after each, newest
// first; a count filler the mark falls inside is undone only in part (the
// walk never runs past the mark); the commit walk finishes the rest; the
// connection's rollback to a mark writes its transaction log record.
TEST_F(UndoLogTest, UndoToMarksAndCommitWalkNewestFirst) {
    UndoLog log(&db, main, 6, true);
    RecordingActions a;
    log.LogInsert(70, false, 1, 1);
    log.LogDelete(71, false, 3, 2, 2);
    const UndoMark first = log.Position();
    log.LogTableCreated(90);
    log.LogInsert(72, true, 3, 3);
    log.LogCountFiller(5);  // five changes without records of their own
    const UndoMark inside{log.record_count() - 2, 4, 11};
    log.LogIndexCreated(90, 2);
    a_value v;
    set_text(&v, std::string(200, 'q'));
    log.LogUpdate(73, false, 4, 4, {{1, false, &v}});
    val_release(v);
    log.LogTableChanged(74);
    log.LogTableTruncated(75);
    EXPECT_EQ(log.record_count(), 2u + 2u + 5u + 4u);

    // Back into the filler: the four newest records and two of its changes.
    log.Undo(log.record_count() - inside.record_count, inside.savepoint_value, inside.rollback_value, a);
    EXPECT_EQ(log.record_count(), inside.record_count) << "stopped on the mark, inside the filler";
    EXPECT_EQ(log.Position().rollback_value, 11u);
    const std::vector<std::string> want1 = {"empty 75", "discard 74", "old-values 73:4.4", "drop-index 90/2"};
    EXPECT_EQ(a.calls, want1);
    // Then to the first mark: the rest of the filler, the temporary insert
    // and the created table; a partial rollback lets the row lock go.
    a.calls.clear();
    log.Undo(log.record_count() - first.record_count, first.savepoint_value, first.rollback_value, a);
    EXPECT_EQ(log.record_count(), first.record_count);
    const std::vector<std::string> want2 = {"delete-temp 72:3.3", "drop-table 90"};
    EXPECT_EQ(a.calls, want2);
    EXPECT_TRUE(log.HasChanges());
    // Commit: the delete is finished and the insert stamped, newest first.
    a.calls.clear();
    log.Commit(a);
    const std::vector<std::string> want3 = {"commit-delete 71:2.2", "commit-insert 70:1.1"};
    EXPECT_EQ(a.calls, want3);
    EXPECT_FALSE(log.HasChanges());
    EXPECT_FALSE(log.has_pages());

    // A full undo during recovery skips temporary tables.
    a.calls.clear();
    a.recovering = true;
    log.LogInsert(76, false, 5, 5);
    log.LogDelete(77, true, 0, 6, 6);
    log.LogInsert(78, true, 7, 7);
    log.UndoAll(a);
    const std::vector<std::string> want4 = {"delete 76:5.5"};
    EXPECT_EQ(a.calls, want4);
    EXPECT_EQ(log.record_count(), 0u);
    EXPECT_FALSE(log.has_pages());
}

TEST_F(UndoLogTest, RollbackToAMarkWritesItsLogRecordAndHoldsOffCheckpoints) {
    HeaderSettings log_settings;
    test_db_settings(&log_settings, 0x5A5A0000u, kPageSize);
    RedoLog redo(&db);
    ASSERT_FALSE(osf_failed(redo.Create((dir + "/undo.log").c_str(), nullptr, nullptr)));
    Connection c;
    c.number = 6;
    c.user = "erin";
    UndoLog *log = undo_log_attach(&c, &db, main, true);
    ASSERT_EQ(undo_log_attach(&c, &db, main, true), log) << "one log per connection";
    RecordingActions a;
    CheckpointGate gate;
    log->LogInsert(70, false, 1, 1);
    const UndoMark mark = log->Position();
    log->LogInsert(70, false, 1, 2);
    log->LogInsert(70, false, 1, 3);
    c.unlogged_changes = 1;  // one of them wrote no log record
    undo_rollback_to(&c, &redo, &gate, mark, a);
    const std::vector<std::string> want = {"delete 70:1.3!", "delete 70:1.2!"};
    EXPECT_EQ(a.calls, want);
    EXPECT_EQ(log->record_count(), mark.record_count);
    EXPECT_EQ(c.unlogged_changes, 0u);
    EXPECT_EQ(gate.holds(), 0u) << "the hold-off is let go";
    // Rolling back to where the log stands does nothing and writes nothing.
    const uint64_t at = redo.CurrentPosition();
    a.calls.clear();
    undo_rollback_to(&c, &redo, &gate, log->Position(), a);
    EXPECT_TRUE(a.calls.empty());
    EXPECT_EQ(redo.CurrentPosition(), at);
    ASSERT_TRUE(redo.FlushDurable());
    redo.CloseFiles();
    std::vector<uint8_t> page(kPageSize);
    // The rollback-to-savepoint record: connect (8), then opcode 5 with 1.
    int fd = open((dir + "/undo.log").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, page.data(), kPageSize, kPageSize), ssize_t(kPageSize));
    close(fd);
    const std::string body(reinterpret_cast<const char *>(page.data()) + 24, 32);
    EXPECT_NE(body.find(std::string("\xC5\x01\x00\x00\x00", 5)), std::string::npos) << "opcode 5 undoing the one logged record";
    delete c.undo_log;
    c.undo_log = nullptr;
}

// A rollback to a mark waits out a checkpoint that runs when it begins,
// also when its wait for the gate is ended by something else (a cancel
// here; a request for exclusive access in a server): it asks again rather
// than undo without the hold. Undone while a checkpoint ran, its changes
// fell between the checkpoint's log position and its pages, and a crash
// then brought rolled-back changes back.
TEST_F(UndoLogTest, RollbackToAMarkWaitsOutACheckpointWhoseWaitIsEndedOtherwise) {
    Connection c, checkpointer;
    c.number = 7;
    UndoLog *log = undo_log_attach(&c, &db, main, true);
    CheckpointGate gate;
    struct GateActions : RecordingActions {
        CheckpointGate *gate = nullptr;
        std::atomic<int> undone{0}, during_checkpoint{0};
        void DeleteRow(const UndoRecord &r, bool temporary, bool partial) override {
            if (gate->checkpoints_in_progress() != 0) ++during_checkpoint;
            ++undone;
            RecordingActions::DeleteRow(r, temporary, partial);
        }
    } a;
    a.gate = &gate;
    log->LogInsert(70, false, 1, 1);
    const UndoMark mark = log->Position();
    log->LogInsert(70, false, 1, 2);
    log->LogInsert(70, false, 1, 3);
    ASSERT_EQ(gate.BeginCheckpoint(&checkpointer), 1);
    tasking_test::Body body;
    std::atomic<WorkerContext *> context{nullptr};
    body.fn = [&] {
        Task *self = tsk_current();
        wrk_context_create(self);
        context.store(static_cast<WorkerContext *>(self->task_data));
        undo_rollback_to(&c, nullptr, &gate, mark, a);
        wrk_take_cancel_pending(wrk_current());
        context.store(nullptr);
        wrk_context_destroy(self);
    };
    Task *task = tasking_test::spawn(body, "rollback to a mark");
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(tasking_test::eventually([&] { return gate.waiting() == 1; }));
    wrk_cancel(context.load());
    // Given the time to go wrong: the undo must not start while the
    // checkpoint runs.
    EXPECT_FALSE(tasking_test::eventually([&] { return a.undone.load() > 0; }, 2000));
    gate.EndCheckpoint(&checkpointer, false);
    ASSERT_TRUE(tasking_test::finished(body, task));
    EXPECT_EQ(a.undone.load(), 2);
    EXPECT_EQ(a.during_checkpoint.load(), 0) << "undone while the checkpoint ran";
    EXPECT_EQ(log->record_count(), mark.record_count);
    EXPECT_EQ(gate.holds(), 0u);
    delete c.undo_log;
    c.undo_log = nullptr;
}
