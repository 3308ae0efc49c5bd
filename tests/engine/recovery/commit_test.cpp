// Commit durability on a real log file: eight committers on workers of
// their own share one fdatasync (the others find their commit durable and
// are counted); while one committer's sync runs, other connections go on
// appending records, nobody is told durable before the sync that covers
// them has ended, and the records the sync does not cover get a sync of
// their own; a delayed commit returns before its write and the timer
// makes the record durable on its own (each connection's delayed-commit
// options decide); a failed fdatasync or log write fails the commit and
// every later one, and the records that were durable before it read back.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/ddl/options.h"
#include "engine/log/commit.h"
#include "engine/log/log_reader.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/request/connection.h"
#include "tests/engine/database/running_database.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/tasks/eventually.h"
#include "utils/tasking/task_clock.h"
#include "utils/unix/os_file.h"

namespace {

std::atomic<int> g_syncs{0};
std::atomic<int> g_fail_op{0};  // the file operation that fails (0 none)

// A sync held at its start while g_hold is set: the hook tells it came
// (g_held) and lets it go on only once the test clears g_hold.
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
bool g_hold = false;
int g_held = 0;

int count_syncs(int op, const OSFile *, uint64_t, uint32_t) {
    if (op == OSF_FAULT_SYNC) {
        g_syncs.fetch_add(1);
        std::unique_lock<std::mutex> lock(g_hold_mutex);
        if (g_hold) {
            ++g_held;
            g_hold_changed.notify_all();
            g_hold_changed.wait(lock, [] { return !g_hold; });
        }
    }
    return op == g_fail_op.load() ? EIO : 0;
}

void set_hold(bool on) {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold = on;
    if (!on) g_held = 0;
    g_hold_changed.notify_all();
}

int held_syncs() {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    return g_held;
}

class CommitTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        t.id = 700;
        t.name = "commits";
        t.cols = {{0, 5, 4, false, "id"}, {1, 15, 255, true, "v"}};
        t.uniques = {{1, {0}}};
        g_syncs = 0;
        g_fail_op = 0;
        osf_fault_hook = count_syncs;
    }
    void TearDown() override {
        set_hold(false);
        osf_fault_hook = nullptr;
    }
    // An insert and its commit by c; the writing position after the commit.
    void insert_and_commit(RedoLog *log, Connection *c, int32_t id, uint32_t *page, uint16_t *offset) {
        TestRow r(2);
        r.set_int(0, id);
        r.set_text(1, std::string(size_t(30 + id % 50), char('a' + id % 26)));
        LogRowContext ctx;
        ctx.table = &t;
        ctx.new_row = &r;
        ASSERT_EQ(log->LogOp1Row(c, ctx), LOG_WRITTEN);
        ASSERT_EQ(log->LogCommit(c, nullptr, 0, nullptr), LOG_WRITTEN);
        uint64_t start;
        log->WritePosition(&start, page, offset);
    }
    void commits_over_a_failing_log(int op);
    // The ids of the rows whose insert is followed by a commit in the file.
    std::vector<int32_t> committed_ids() {
        auto reading = open_log(log_path);
        LogReader reader(reading.get());
        reader.set_table_resolver([this](uint32_t id) { return id == t.id ? &t : nullptr; });
        std::vector<int32_t> pending, done;
        LogRecord r;
        while (reader.Next(&r) == LOG_READ_RECORD) {
            if (r.opcode == 1) pending.push_back(int32_t(r.row.values[0].v.word0));
            if (r.opcode == 6) {
                done.insert(done.end(), pending.begin(), pending.end());
                pending.clear();
            }
        }
        return done;
    }
    TestTable t;
};

TEST_F(CommitTest, EightConcurrentCommittersShareOneFdatasync) {
    auto log = create_log();
    log->set_minute_clock(fixed_minute);
    Connection c[8];
    for (int i = 0; i < 8; ++i) {
        c[i].number = uint16_t(51 + i);
        c[i].user = "committer";
    }
    // The file's page count is recorded once beforehand.
    ASSERT_TRUE(log->FlushDurable());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> written{0}, durable{0};
        const uint64_t found_before = log->commits_found_durable();
        g_syncs = 0;
        std::vector<std::unique_ptr<Work>> work;
        for (int i = 0; i < 8; ++i) {
            work.push_back(std::make_unique<Work>([&, i] {
                uint32_t page = 0;
                uint16_t offset = 0;
                insert_and_commit(log.get(), &c[i], round * 8 + i, &page, &offset);
                written.fetch_add(1);
                // Every commit record is in before the first committer writes.
                while (written.load() < 8) tsk_sleep_ms(1);
                if (log->MakeDurable(&c[i], page, offset, false)) durable.fetch_add(1);
            }));
        }
        for (auto &w : work) tsk_queue_deferred_call(w.get());
        ASSERT_TRUE(tasks_test::eventually([&] {
            for (auto &w : work)
                if (!w->done.load()) return false;
            return true;
        }));
        EXPECT_EQ(durable.load(), 8);
        EXPECT_EQ(g_syncs.load(), 1) << "one write made all eight commits durable";
        EXPECT_EQ(log->commits_found_durable() - found_before, 7u);
    }
    log->CloseFiles();
    EXPECT_EQ(committed_ids().size(), 24u);
}

// The writing position is read whole. Four committers append records that
// keep crossing onto new pages while a reader asks for the writing
// position without holding the log: every answer is a place the log has
// reached, so the answers never go back. A pair read half before and half
// after a record moved onto the next page (the next page with the last
// page's offset) lies ahead of the log and the answer after it goes back;
// a commit syncing up to such a place fails though nothing failed.
TEST_F(CommitTest, TheWritingPositionIsReadWholeBesideRecordsCrossingPages) {
    auto log = create_log();
    log->set_minute_clock(fixed_minute);
    ASSERT_TRUE(log->FlushDurable());
    constexpr int kCommitters = 4;
    constexpr int kEach = 400;
    Connection c[kCommitters];
    for (int i = 0; i < kCommitters; ++i) {
        c[i].number = uint16_t(91 + i);
        c[i].user = "crossing";
    }
    std::atomic<int> committers_done{0}, backwards{0}, reads{0};
    std::atomic<uint64_t> worst_back{0};
    std::vector<std::unique_ptr<Work>> work;
    for (int i = 0; i < kCommitters; ++i) {
        work.push_back(std::make_unique<Work>([&, i] {
            // The reader reads beside the appends: on a loaded machine its
            // task may start after committers that did not wait for it
            // have already finished.
            while (reads.load() == 0) tsk_sleep_ms(1);
            for (int k = 0; k < kEach; ++k) {
                uint32_t page = 0;
                uint16_t offset = 0;
                insert_and_commit(log.get(), &c[i], i * kEach + k, &page, &offset);
            }
            committers_done.fetch_add(1);
        }));
    }
    Work reader([&] {
        const uint32_t shift = uint32_t(__builtin_ctz(log->page_size()));
        const uint32_t usable = log->usable_end();
        uint64_t last = 0;
        while (committers_done.load() < kCommitters) {
            uint64_t start = 0;
            uint32_t page = 0;
            uint16_t offset = 0;
            log->WritePosition(&start, &page, &offset);
            const uint64_t at = log_position(start, log_page_index(page), offset, shift, usable);
            if (at < last) {
                backwards.fetch_add(1);
                if (last - at > worst_back.load()) worst_back = last - at;
            }
            last = at > last ? at : last;
            reads.fetch_add(1);
        }
    });
    tsk_queue_deferred_call(&reader);
    for (auto &w : work) tsk_queue_deferred_call(w.get());
    ASSERT_TRUE(tasks_test::eventually([&] {
        for (auto &w : work)
            if (!w->done.load()) return false;
        return reader.done.load() != 0;
    }));
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(backwards.load(), 0) << "the writing position went back by up to " << worst_back.load() << " bytes";
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    EXPECT_EQ(committed_ids().size(), size_t(kCommitters * kEach));
}

// The flushed position covers (page, offset).
bool flushed_over(RedoLog *log, uint32_t page, uint16_t offset) {
    uint32_t fp = 0;
    uint16_t fo = 0;
    uint64_t start = 0;
    log->FlushedPosition(&fp, &fo, &start);
    return log_page_index(fp) > log_page_index(page) || (fp == page && fo >= offset);
}

// Group commit while a sync runs. Connection A's commit starts a sync,
// held at its start; C's record was appended before it, so that sync
// covers C too. While it is held: B, another connection, appends its
// insert and commit record (the log is not held by the sync), neither A
// nor C is told durable and the flushed position has not moved over their
// records. Once the sync ends A and C are durable without another sync,
// and B's record, which came after the write, gets a sync of its own.
TEST_F(CommitTest, RecordsGoOnWhileACommitterSyncsAndNoneIsDurableBeforeItsSyncEnds) {
    auto log = create_log();
    log->set_minute_clock(fixed_minute);
    ASSERT_TRUE(log->FlushDurable());
    Connection a, b, cc;
    a.number = 81;
    b.number = 82;
    cc.number = 83;
    a.user = b.user = cc.user = "grouped";
    uint32_t pa = 0, pb = 0, pc = 0;
    uint16_t oa = 0, ob = 0, oc = 0;
    insert_and_commit(log.get(), &cc, 3, &pc, &oc);
    insert_and_commit(log.get(), &a, 1, &pa, &oa);
    g_syncs = 0;
    const uint64_t found_before = log->commits_found_durable();
    set_hold(true);
    std::atomic<int> a_answer{-1}, b_answer{-1}, c_answer{-1}, b_appended{0}, c_asking{0};
    Work wa([&] { a_answer = log->MakeDurable(&a, pa, oa, false) ? 1 : 0; });
    tsk_queue_deferred_call(&wa);
    ASSERT_TRUE(tasks_test::eventually([] { return held_syncs() == 1; })) << "A's commit syncs the log";
    Work wb([&] {
        insert_and_commit(log.get(), &b, 2, &pb, &ob);
        b_appended = 1;
        b_answer = log->MakeDurable(&b, pb, ob, false) ? 1 : 0;
    });
    Work wc([&] {
        c_asking = 1;
        c_answer = log->MakeDurable(&cc, pc, oc, false) ? 1 : 0;
    });
    tsk_queue_deferred_call(&wb);
    tsk_queue_deferred_call(&wc);
    EXPECT_TRUE(tasks_test::eventually([&] { return b_appended.load() == 1; }))
        << "another connection appends while the sync runs";
    ASSERT_TRUE(tasks_test::eventually([&] { return c_asking.load() == 1; }));
    EXPECT_EQ(a_answer.load(), -1) << "A is not told durable before its sync ends";
    EXPECT_EQ(c_answer.load(), -1) << "C is not told durable before the sync that covers it ends";
    EXPECT_FALSE(flushed_over(log.get(), pc, oc)) << "the flushed position moved before the sync ended";
    EXPECT_FALSE(flushed_over(log.get(), pa, oa));
    EXPECT_EQ(held_syncs(), 1) << "no second sync starts while the first runs";
    set_hold(false);
    ASSERT_TRUE(tasks_test::eventually([&] { return wa.done.load() && wb.done.load() && wc.done.load(); }));
    EXPECT_EQ(a_answer.load(), 1);
    EXPECT_EQ(b_answer.load(), 1);
    EXPECT_EQ(c_answer.load(), 1);
    EXPECT_TRUE(flushed_over(log.get(), pb, ob));
    EXPECT_EQ(g_syncs.load(), 2) << "A's sync covered C; B's record, written after it began, took one more";
    EXPECT_EQ(log->commits_found_durable() - found_before, 1u) << "C found its commit durable";
    log->CloseFiles();
    EXPECT_EQ(committed_ids(), (std::vector<int32_t>{3, 1, 2}));
}

TEST_F(CommitTest, ADelayedCommitBecomesDurableWithinItsTimeout) {
    auto log = create_log();
    log->set_minute_clock(fixed_minute);
    ASSERT_TRUE(log->FlushDurable());
    Connection c;
    c.number = 61;
    c.user = "delayed";
    opt_set(&c.options, OPT_DELAYED_COMMITS, 1);
    uint32_t page = 0, flushed_page = 0;
    uint16_t offset = 0, flushed_offset = 0;
    uint64_t start = 0;
    insert_and_commit(log.get(), &c, 1, &page, &offset);
    g_syncs = 0;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(log->MakeDurable(&c, page, offset, false));
    log->FlushedPosition(&flushed_page, &flushed_offset, &start);
    EXPECT_TRUE(flushed_page < page || (flushed_page == page && flushed_offset < offset))
        << "the commit returned before its write";
    EXPECT_TRUE(log->delayed_flush_pending());
    EXPECT_EQ(g_syncs.load(), 0);
    // Nothing else writes the log: the timer's write makes it durable.
    ASSERT_TRUE(tasks_test::eventually([&] {
        log->FlushedPosition(&flushed_page, &flushed_offset, &start);
        return flushed_page > page || (flushed_page == page && flushed_offset >= offset);
    }));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(waited, 400) << "written by the timer, not at once";
    EXPECT_EQ(g_syncs.load(), 1);
    EXPECT_FALSE(log->delayed_flush_pending());
    // A write made meanwhile by a forced flush cancels the pending one.
    insert_and_commit(log.get(), &c, 2, &page, &offset);
    ASSERT_TRUE(log->MakeDurable(&c, page, offset, false));
    EXPECT_TRUE(log->delayed_flush_pending());
    ASSERT_TRUE(log->MakeDurable(&c, page, offset, true));
    EXPECT_FALSE(log->delayed_flush_pending());
    log->CloseFiles();
    EXPECT_EQ(committed_ids(), (std::vector<int32_t>{1, 2}));
}

// Delayed commits are each connection's own options: its timeout arms the
// timer, a second commit within it leaves the timer as it is, and a
// connection without the option waits for the write, which takes the
// delayed record with it.
TEST_F(CommitTest, DelayedCommitsFollowEachConnectionsOptions) {
    auto log = create_log();
    log->set_minute_clock(fixed_minute);
    ASSERT_TRUE(log->FlushDurable());
    Connection delayed, waiting;
    delayed.number = 62;
    delayed.user = "delayed";
    waiting.number = 63;
    waiting.user = "waiting";
    EXPECT_EQ(opt_get(&waiting.options, OPT_DELAYED_COMMITS), 0u) << "off by default";
    EXPECT_EQ(opt_get(&waiting.options, OPT_DELAYED_COMMIT_TIMEOUT), 500u);
    opt_set(&delayed.options, OPT_DELAYED_COMMITS, 1);
    opt_set(&delayed.options, OPT_DELAYED_COMMIT_TIMEOUT, 60000);
    uint32_t page = 0, flushed_page = 0;
    uint16_t offset = 0, flushed_offset = 0;
    uint64_t start = 0;
    g_syncs = 0;
    insert_and_commit(log.get(), &delayed, 1, &page, &offset);
    const uint64_t before = tsk_clock_ms();
    ASSERT_TRUE(log->MakeDurable(&delayed, page, offset, false));
    const uint64_t due = log->delayed_flush_due();
    EXPECT_GE(due, before + 60000) << "armed for the connection's own timeout";
    EXPECT_LE(due, tsk_clock_ms() + 60000);
    insert_and_commit(log.get(), &delayed, 2, &page, &offset);
    ASSERT_TRUE(log->MakeDurable(&delayed, page, offset, false));
    EXPECT_EQ(log->delayed_flush_due(), due) << "a second delayed commit does not re-arm the timer";
    EXPECT_EQ(g_syncs.load(), 0);
    // The connection without the option writes at once, and the delayed
    // records before its own become durable with it.
    insert_and_commit(log.get(), &waiting, 3, &page, &offset);
    ASSERT_TRUE(log->MakeDurable(&waiting, page, offset, false));
    log->FlushedPosition(&flushed_page, &flushed_offset, &start);
    EXPECT_TRUE(flushed_page > page || (flushed_page == page && flushed_offset >= offset));
    EXPECT_EQ(g_syncs.load(), 1);
    EXPECT_FALSE(log->delayed_flush_pending());
    EXPECT_EQ(log->delayed_flush_due(), 0u) << "the write took the pending delayed flush off the timer";
    log->CloseFiles();
    EXPECT_EQ(committed_ids(), (std::vector<int32_t>{1, 2, 3}));
}

// One connection's commits over a log whose file operation op starts
// failing after the first commit was made durable.
void CommitTest::commits_over_a_failing_log(int op) {
    auto log = create_log();
    log->set_minute_clock(fixed_minute);
    Connection c;
    c.number = 71;
    c.user = "failing";
    uint32_t page;
    uint16_t offset;
    insert_and_commit(log.get(), &c, 1, &page, &offset);
    ASSERT_TRUE(log->MakeDurable(&c, page, offset, false));
    g_fail_op = op;
    insert_and_commit(log.get(), &c, 2, &page, &offset);
    EXPECT_FALSE(log->MakeDurable(&c, page, offset, false)) << "a commit whose log write failed is not done";
    EXPECT_TRUE(log->failed());
    // The device works again, but what the kernel dropped is not known: no
    // later commit is told it is durable.
    g_fail_op = 0;
    insert_and_commit(log.get(), &c, 3, &page, &offset);
    EXPECT_FALSE(log->MakeDurable(&c, page, offset, false));
    EXPECT_FALSE(log->MakeDurable(&c, page, offset, true));
    log->CloseFiles();
    const std::vector<int32_t> ids = committed_ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], 1) << "the commit made durable before the failure reads back";
}

TEST_F(CommitTest, AFailedFdatasyncFailsTheCommitAndEveryLaterOne) { commits_over_a_failing_log(OSF_FAULT_SYNC); }

TEST_F(CommitTest, AFailedLogWriteFailsTheCommitAndEveryLaterOne) { commits_over_a_failing_log(OSF_FAULT_WRITE); }

}  // namespace
