// Replay's cleaning of the log's end on a real log file: a committed insert,
// then an insert of a long row that runs over three pages and whose last
// page never reached the disk (the crash came first). Replay applies the
// commit, never applies the torn insert, and cuts the log back to the end of
// the last complete record: the page after it is emptied. The test then
// crashes once more at the worst moment for a log that kept its old pages:
// the page the writer filled is on disk, the one after it is not, so a
// reader runs on into whatever that page held before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/log/log_opcodes_gen.h"
#include "engine/log/log_reader.h"
#include "engine/log/log_replay.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/log/redo_replay.h"
#include "engine/request/connection.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/engine/log_reading/reading_support.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>

namespace {

// Inserts by id: applied at commit, dropped at rollback.
class CountingServices final : public LogReplayServices {
public:
    class Cursor final : public LogReplayCursor {
    public:
        explicit Cursor(CountingServices *s) : s_(s) {}
        bool Locate(const LogRowValues &) override { return false; }
        int Insert(const LogRowValues &row) override {
            s_->pending.push_back(int32_t(row.values[0].v.word0));
            return LOG_REPLAY_OK;
        }
        int Update(const std::vector<LogColumnChange> &) override { return 1; }
        int Delete() override { return 1; }

    private:
        CountingServices *s_;
    };
    explicit CountingServices(LogTable *t) : t_(t) {}
    LogTable *FindTable(uint32_t id) override { return id == t_->TableId() ? t_ : nullptr; }
    LogReplayCursor *OpenTableCursor(LogTable *) override { return new Cursor(this); }
    void CloseTableCursor(LogReplayCursor *c) override { delete c; }
    void AfterCatalogChange(uint32_t) override {}
    void RefreshIdCounters() override {}
    int RunStatement(Connection *, const std::string &, const std::string &) override { return 1; }
    int CommitWork(Connection *) override {
        committed.insert(committed.end(), pending.begin(), pending.end());
        pending.clear();
        return LOG_REPLAY_OK;
    }
    int RollbackWork(Connection *) override {
        ++rollbacks;
        pending.clear();
        return LOG_REPLAY_OK;
    }
    void SetReplayFlag(Connection *, bool) override {}
    std::vector<int32_t> pending, committed;
    int rollbacks = 0;

private:
    LogTable *t_;
};

class TestConnections final : public LogRecoveryConnections {
public:
    Connection *ConnectionFor(uint16_t number) override {
        auto &c = made[number];
        if (!c) {
            c = std::make_unique<Connection>();
            c->number = number;
        }
        return c.get();
    }
    void Disconnected(Connection *) override {}
    std::map<uint16_t, std::unique_ptr<Connection>> made;
};

class EndCleaningTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        t.id = 810;
        t.name = "long_rows";
        // A long row is made of several string columns, each a value the
        // value layer holds in one piece.
        t.cols = {{0, 5, 4, false, "id"}};
        for (uint16_t i = 1; i <= kColumns; ++i)
            t.cols.push_back({i, 15, 2000, true, "v" + std::to_string(i)});
        t.uniques = {{1, {0}}};
        c.number = 33;
        c.user = "writer";
    }
    static constexpr uint16_t kColumns = 8;
    // A row of id and `bytes` bytes of c spread over the string columns.
    void insert(RedoLog *log, int32_t id, uint32_t bytes, char ch) {
        TestRow r(kColumns + 1);
        r.set_int(0, id);
        for (uint16_t i = 1; i <= kColumns; ++i) {
            const uint32_t n = bytes > 1400 ? 1400 : bytes;
            bytes -= n;
            if (n)
                set_text(r.vals[i], 15, std::string(n, ch));
            else
                r.set_null(i, 15);
        }
        LogRowContext ctx;
        ctx.table = &t;
        ctx.new_row = &r;
        ASSERT_EQ(log->LogOp1Row(&c, ctx), LOG_WRITTEN);
    }
    std::string raw_page(uint32_t index) {
        std::string page(kPageSize, '\0');
        const int fd = open(log_path.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &page[0], kPageSize, off_t(index) * kPageSize), ssize_t(kPageSize));
        close(fd);
        return page;
    }
    void put_raw_page(uint32_t index, const std::string &page) {
        const int fd = open(log_path.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, page.data(), kPageSize, off_t(index) * kPageSize), ssize_t(kPageSize));
        close(fd);
    }
    TestTable t;
    Connection c;
};

TEST_F(EndCleaningTest, ATornRecordOverSeveralPagesIsCutAwayForGood) {
    auto log = create_log();
    log->set_minute_clock(fixed_minute);
    insert(log.get(), 1, 3000, 'a');
    ASSERT_EQ(log->LogCommit(&c, nullptr, 0, nullptr), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    const uint32_t end_page = log_page_index(log->current_page_id());
    const uint16_t end_offset = log->current_offset();
    // The long row starts on the commit's page and fills the next one.
    insert(log.get(), 2, 9000, 'b');
    ASSERT_TRUE(log->FlushDurable());
    const uint32_t last = log_page_index(log->current_page_id());
    ASSERT_GE(last, end_page + 2) << "the row runs over three pages";
    // The crash: the row's last page never reached the disk.
    put_raw_page(last, std::string(kPageSize, '\0'));
    ASSERT_NE(raw_page(end_page + 1), std::string(kPageSize, '\0'));

    log->SetReadPosition(log_page_id(1), LOG_PAGE_HEADER_SIZE);
    TestTable now = t;
    now.state = LogTableState();
    CountingServices services(&now);
    TestConnections connections;
    std::string error;
    const OSStatus st = log->Replay(true, &services, &connections, &error);
    ASSERT_FALSE(osf_failed(st)) << error;
    EXPECT_EQ(services.committed, std::vector<int32_t>{1});
    EXPECT_TRUE(services.pending.empty()) << "the torn insert is never applied";
    // The last complete record is the one-byte begin of the torn row's
    // transaction, at the start of the page after the one the commit's
    // flush sealed: the end is right after it, and that page, cut to it,
    // is sealed in turn (writing goes on at the next page).
    const uint32_t resumed = log_page_index(log->current_page_id());
    EXPECT_EQ(resumed, end_page + 1);
    EXPECT_EQ(log->current_offset(), LOG_PAGE_HEADER_SIZE + 1);
    EXPECT_LT(end_offset, log->usable_end()) << "the commit's page was left part filled";
    EXPECT_TRUE(log->page_sealed());
    ASSERT_TRUE(log->is_open());

    // The pages after the end hold no bytes of the torn row any more.
    const std::string after = raw_page(resumed + 2);
    // A second crash: new records fill the next page and run on; the full
    // page reaches the disk, the one after it does not.
    const uint32_t room = log->usable_end() - LOG_PAGE_HEADER_SIZE;
    insert(log.get(), 3, room + 100, 'c');
    ASSERT_TRUE(log->Flush());
    put_raw_page(resumed + 2, after);
    log->CloseFiles();

    auto reading = open_log(log_path);
    LogReader reader(reading.get());
    reader.set_table_resolver([&](uint32_t id) { return id == t.id ? &now : nullptr; });
    LogRecord r;
    std::vector<int> ops;
    LogReadResult got;
    while ((got = reader.Next(&r)) == LOG_READ_RECORD) ops.push_back(r.opcode);
    EXPECT_EQ(got, LOG_READ_END) << "the log ends at the torn record, never in old bytes: " << reader.error();
    int inserts = 0, commits = 0;
    for (int op : ops) {
        inserts += op == 1;
        commits += op == 6;
    }
    EXPECT_EQ(inserts, 1);
    EXPECT_EQ(commits, 1);
}

// A run that only checks (the database was stopped cleanly) reads log
// starts and goes on, the writer then standing after them; the first other
// record ends it with -29990 before anything is applied, rolled back or
// cleaned: the log's pages stay as they were, a torn tail after the last
// record included.
TEST_F(EndCleaningTest, ACheckOnlyRunTakesLogStartsAndStopsAtAnyOtherRecordChangingNothing) {
    auto log = create_log();
    log->set_minute_clock(fixed_minute);
    ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    const uint32_t starts_page = log->current_page_id();
    const uint16_t starts_end = log->current_offset();
    TestTable now = t;
    now.state = LogTableState();
    {
        log->SetReadPosition(log_page_id(1), LOG_PAGE_HEADER_SIZE);
        CountingServices services(&now);
        TestConnections connections;
        std::string error;
        ASSERT_FALSE(osf_failed(log->Replay(false, &services, &connections, &error))) << error;
        EXPECT_EQ(log->current_page_id(), starts_page);
        EXPECT_EQ(log->current_offset(), starts_end);
        ASSERT_TRUE(log->is_open());
    }
    insert(log.get(), 1, 100, 'a');
    ASSERT_EQ(log->LogCommit(&c, nullptr, 0, nullptr), LOG_WRITTEN);
    insert(log.get(), 2, 100, 'b');
    ASSERT_TRUE(log->FlushDurable());
    const uint32_t last = log_page_index(log->current_page_id());
    std::vector<std::string> before;
    for (uint32_t i = 1; i <= last + 1; ++i) before.push_back(raw_page(i));

    struct Case {
        const char *what;
        uint32_t page;
        uint16_t offset;
    } cases[] = {{"two log starts, then an insert", log_page_id(1), LOG_PAGE_HEADER_SIZE},
                 {"an insert at once", starts_page, starts_end}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        log->SetReadPosition(k.page, k.offset);
        CountingServices services(&now);
        TestConnections connections;
        std::string error;
        const OSStatus st = log->Replay(false, &services, &connections, &error);
        EXPECT_EQ(st.kind, OSF_KIND_FILE);
        EXPECT_EQ(st.code, LOG_STATUS_NEEDS_RECOVERY) << error;
        EXPECT_TRUE(services.committed.empty());
        EXPECT_TRUE(services.pending.empty()) << "nothing is applied";
        EXPECT_EQ(services.rollbacks, 0);
        EXPECT_FALSE(log->is_open()) << "the log is not open for appending after a refused check";
        for (uint32_t i = 1; i <= last + 1; ++i)
            EXPECT_TRUE(raw_page(i) == before[i - 1]) << "log page " << i << " changed";
    }
    log->CloseFiles();
}

}  // namespace

namespace {

// The opcode table's replay column names exactly the records the replay
// handlers take.
TEST(ReplayTable, HandlerRecordsAreThoseTheHandlersTake) {
    for (uint32_t op = 0; op < LOG_OP_COUNT; ++op) {
        SCOPED_TRACE(log_op_names[op]);
        EXPECT_EQ(LogReplayer::Handles(uint8_t(op)), log_op_replay[op] == LOG_REPLAY_BY_HANDLER);
    }
}

}  // namespace
