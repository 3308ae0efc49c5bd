// The log's files on a database with a main file and a page cache: open
// places the writer where the database header says the log stood at the
// last checkpoint; the refusals of open; a restart renames the files and
// starts a new log whose positions continue from the old end, announcing
// the open transactions; the log operation refused while changes are open;
// a mirror file that stopped short is repaired from the log file; the
// header option bit; the page handed out, the partner's position and
// image, the shipping of written pages and the page-write count.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/file_header.h"
#include "engine/store/page_cache.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/engine/log/test_mirror.h"
#include "tests/support/killed_child.h"
#include "utils/tasking/task.h"
#include "utils/unix/os_file.h"

// After the engine headers: it defines names the lock modes also use.
#include <fcntl.h>

namespace {

constexpr uint32_t kDb = 11;

std::string join(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

// The state word of a file's header page.
uint32_t header_state(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::string head(700, '\0');
    f.read(&head[0], 700);
    uint32_t v = 0;
    memcpy(&v, head.data() + 154, 4);
    return v;
}

class LogFilesTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        tsk_current_or_adopt();
        test_db_record(&db, &settings, kDb, dir);
        ASSERT_NE(cache_create(kPageSize, 2048), nullptr);
        main = new DatabaseFile(&db, DBFILE_DBSPACE_MAIN);
        ASSERT_FALSE(osf_failed(main->Open("main.db", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
        cache_register_file(main, false);
        db.files[DBFILE_DBSPACE_MAIN] = main;
        ASSERT_TRUE(main->Grow(20, true));
        table.id = 400;
        table.name = "t";
        table.cols = {{0, 5, 4, false, "id"}, {1, 15, 200, true, "v"}};
        table.uniques = {{1, {0}}};
        c1.number = 31;
        c1.user = "carol";
        c2.number = 32;
        c2.user = "dave";
    }
    void TearDown() override {
        delete c1.undo_log;
        c1.undo_log = nullptr;
        db.files[DBFILE_DBSPACE_MAIN] = nullptr;
        cache_forget_file(main);
        main->Close(true);
        delete main;
        cache_destroy();
    }
    std::unique_ptr<RedoLog> open(OSStatus *st, const char *mirror = nullptr, bool reconcile = false) {
        auto log = std::make_unique<RedoLog>(&db);
        log->set_minute_clock(fixed_minute);
        *st = log->Open("db.log", mirror, O_RDWR | O_CREAT, reconcile, dir.c_str());
        return log;
    }
    void insert(RedoLog *log, Connection *c, int32_t id, size_t text = 10) {
        TestRow r(2);
        r.set_int(0, id);
        r.set_text(1, std::string(text, char('a' + id % 26)));
        LogRowContext ctx;
        ctx.table = &table;
        ctx.new_row = &r;
        ASSERT_EQ(log->LogOp1Row(c, ctx), LOG_WRITTEN);
    }
    // Opens the log with its mirror and writes count rows of text bytes,
    // alternating c1 and c2, then commits c2: c1 keeps its transaction open
    // (its rollback log has changes). Null, with a failure, when the log
    // did not open.
    std::unique_ptr<RedoLog> open_with_open_and_committed(int count, size_t text) {
        OSStatus st;
        auto log = open(&st, "db.mlg");
        EXPECT_FALSE(osf_failed(st)) << st.code;
        if (osf_failed(st) || log->LogOp10() != LOG_WRITTEN) return nullptr;
        UndoLog *undo = undo_log_attach(&c1, &db, main, true);
        undo->LogInsert(table.id, false, 3, 1);
        for (int i = 0; i < count; ++i) insert(log.get(), i % 2 ? &c1 : &c2, i, text);
        EXPECT_EQ(log->LogCommit(&c2, nullptr, 0, nullptr), LOG_WRITTEN);
        return log;
    }
    // Both connections, as a log operation is given them.
    Connection *both_[2] = {&c1, &c2};
    const LogConnections both{both_, 2};
    std::vector<std::string> records(const std::string &path, int *code) { return dump_lines(path, code); }
    // The database header reaches its file as a checkpoint would write it.
    bool write_database_header() {
        CacheInfo *e = cache_get_page(0, kDb, 1, 0, 0);
        const bool written = e && main->WritePage(0, e->image);
        if (e) cache_release_page(e);
        return written && main->Flush();
    }
    // In a child: tells the parent by the byte, then writes rows from the
    // first id on without end, so that the parent's kill lands in the
    // middle of the writing.
    [[noreturn]] void signal_and_write_forever(RedoLog *log, Connection *c, int fd, char byte, int32_t first) {
        (void)!write(fd, &byte, 1);
        for (int32_t id = first;; ++id) {
            insert(log, c, id, 120);
            log->Flush();
        }
    }
    // Rows of kCrossingText bytes, the files given the pages after every
    // kCrossingRows rows: each flush writes the full page the rows filled
    // (the block) and then the part-filled page after it, on which a row
    // that began on the full page ends. Returns false when a flush failed.
    static constexpr size_t kCrossingText = 180;
    static constexpr int32_t kCrossingRows = 25;
    bool write_rows_across_pages(RedoLog *log, int32_t id) {
        insert(log, &c1, id, kCrossingText);
        return id % kCrossingRows != kCrossingRows - 1 || log->Flush();
    }
    // The log opened with its mirror and started, the option set in the
    // database header and both log headers, the log made durable and the
    // database header written; null when one of these failed.
    std::unique_ptr<RedoLog> open_with_the_option_durable() {
        OSStatus st;
        auto log = open(&st, "db.mlg");
        const bool ok = !osf_failed(st) && log->LogOp10() == LOG_WRITTEN && log->SetDatabaseOption(true) &&
                        log->FlushDurable() && write_database_header();
        return ok ? std::move(log) : nullptr;
    }
    // The checks after a kill once the option was durable: the bit in the
    // database header and both log headers, and each file read by the
    // dump tool whole, ending clean or at a torn page (never damaged), with
    // the rows in order from id 0 and at least the first `rows` of them.
    void expect_the_option_and_the_rows(int32_t rows) {
        EXPECT_TRUE(header_state(dir + "/main.db") & HDR_STATE_LOG_NAME_KEPT);
        for (const std::string &path : {log_path, dir + "/db.mlg"}) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(header_state(path) & HDR_STATE_LOG_NAME_KEPT);
            int code = 0;
            std::vector<std::string> lines = records(path, &code);
            ASSERT_EQ(code, 0) << join(lines);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_NE(lines[0].find(" option=1 "), std::string::npos) << lines[0];
            EXPECT_TRUE(lines.back() == "end clean" || lines.back() == "end torn") << lines.back();
            int32_t found = 0;
            for (const std::string &l : lines) {
                if (l.rfind("insert ", 0) != 0) continue;
                EXPECT_NE(l.find(" row=[" + std::to_string(found) + ","), std::string::npos) << "rows in order: " << l;
                ++found;
            }
            EXPECT_GE(found, rows);
        }
    }
    static std::string bytes_of(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    static uint32_t u32_at(const std::string &bytes, size_t at) {
        uint32_t v = 0;
        if (bytes.size() >= at + 4) memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    // The page count a log file's header records (0 when it records none).
    static uint32_t recorded_pages(const std::string &path) {
        const std::string bytes = bytes_of(path);
        return (u32_at(bytes, 154) & HDR_STATE_PAGE_COUNT_VALID) ? u32_at(bytes, 200) : 0;
    }
    // The index of the last page that holds records, read as the log reads
    // its pages.
    uint32_t last_page_with_records(const std::string &path) {
        DatabaseFile f(&db, LOG_FILE_NUMBER);
        if (osf_failed(f.Open(path.c_str(), O_RDONLY, nullptr, nullptr))) return 0;
        const uint32_t pages = uint32_t(bytes_of(path).size() / kPageSize);
        void *mem = nullptr;
        if (posix_memalign(&mem, 4096, kPageSize) != 0) return 0;
        uint8_t *page = static_cast<uint8_t *>(mem);
        uint32_t last = 0;
        for (uint32_t i = 1; i < pages; ++i)
            if (log_read_checked_page(&db, &f, i, page, kPageSize) && log_page_used(page) > LOG_PAGE_HEADER_SIZE)
                last = i;
        free(mem);
        f.Close(false);
        return last;
    }
    bool log_open_mark() {
        CacheInfo *e = cache_get_page(0, kDb, 1, 0, 0);
        const bool set = reinterpret_cast<const DbFileHeader *>(e->image)->dbspace_open[LOG_FILE_NUMBER] != 0;
        cache_release_page(e);
        return set;
    }
    DatabaseFile *main = nullptr;
    TestTable table;
    Connection c1, c2;
};

TEST_F(LogFilesTest, OpenContinuesWhereTheLastCheckpointLeftTheLog) {
    OSStatus st;
    auto log = open(&st);
    ASSERT_FALSE(osf_failed(st)) << st.code;
    uint64_t start = 0;
    uint32_t id = 0;
    uint16_t offset = 0;
    log->WritePosition(&start, &id, &offset);
    EXPECT_EQ(id, log_page_id(1));
    EXPECT_EQ(offset, LOG_PAGE_HEADER_SIZE);
    EXPECT_EQ(start, settings.log_end) << "a new log starts at the database's base position";
    ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
    EXPECT_TRUE(log_open_mark()) << "the first record marks the log file in use";
    for (int i = 0; i < 30; ++i) insert(log.get(), &c1, i, 150);
    Connection *conns[2] = {&c1, &c2};
    uint64_t checkpoint_at = 0;
    ASSERT_EQ(log->LogOp12(&c1, LogConnections{conns, 2}, true, true, &checkpoint_at), LOG_WRITTEN);
    const uint64_t after_checkpoint = log->CurrentPosition();
    uint32_t saved_id = 0;
    uint16_t saved_offset = 0;
    uint64_t saved_start = 0;
    ASSERT_TRUE(log->ReadSavedPosition(&saved_id, &saved_offset, &saved_start));
    EXPECT_EQ(log_position(saved_start, log_page_index(saved_id), saved_offset, 12, log->usable_end()),
              after_checkpoint);
    EXPECT_GT(log_page_index(saved_id), 1u);
    log->Close(true);
    EXPECT_FALSE(log_open_mark()) << "closing marks it closed";

    // A second open (as after a clean stop) writes on right after the
    // checkpoint record.
    auto again = open(&st);
    ASSERT_FALSE(osf_failed(st)) << st.code;
    EXPECT_EQ(again->CurrentPosition(), after_checkpoint);
    c1.log_flags = 0;
    insert(again.get(), &c1, 99);
    ASSERT_EQ(again->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    again->Close(true);
    int code = 0;
    const std::vector<std::string> lines = records(log_path, &code);
    ASSERT_EQ(code, 0) << join(lines);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[lines.size() - 7].rfind("checkpoint conn=31", 0), 0u) << join(lines);
    EXPECT_EQ(lines[lines.size() - 6], "connect conn=31 user='carol' minute=12345");
    EXPECT_EQ(lines[lines.size() - 5], "begin_transaction conn=31");
    EXPECT_EQ(lines[lines.size() - 4].rfind("table_definition table=400", 0), 0u)
        << "a reopened log holds no definitions of its own yet";
    EXPECT_EQ(lines[lines.size() - 3].rfind("insert table=400 conn=31 row=[99,", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 2], "commit conn=31");
    EXPECT_EQ(lines.back(), "end clean");
    EXPECT_NE(lines[0].find(" checkpoint=" + std::to_string(checkpoint_at) + " "), std::string::npos) << lines[0];
}

TEST_F(LogFilesTest, OpenRefusals) {
    OSStatus st;
    {
        auto log = std::make_unique<RedoLog>(&db);
        st = log->Open(nullptr, nullptr, O_RDWR, false, dir.c_str());
        EXPECT_EQ(st.code, LOG_STATUS_NO_LOG_NAME) << "no name given and none known";
        st = log->Open("missing.log", nullptr, O_RDWR, false, dir.c_str());
        EXPECT_EQ(st.code, LOG_STATUS_BAD_PAGE) << "a missing log file";
        db.read_only = true;
        st = log->Open("db.log", nullptr, O_RDWR | O_CREAT, false, dir.c_str());
        EXPECT_EQ(st.code, LOG_STATUS_READ_ONLY);
        db.read_only = false;
    }
    {
        auto log = open(&st);
        ASSERT_FALSE(osf_failed(st));
        ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
        log->Close(true);
    }
    // The database header says the log went on far beyond what the file holds.
    auto probe = std::make_unique<RedoLog>(&db);
    ASSERT_TRUE(probe->SavePositionAt(log_page_id(40), 300, settings.log_end));
    auto log = open(&st);
    EXPECT_EQ(st.kind, OSF_KIND_FILE);
    EXPECT_EQ(st.code, LOG_STATUS_SHORT_LOG);
    EXPECT_FALSE(log->is_open());
}

TEST_F(LogFilesTest, RestartRenamesTheFilesAndContinuesThePositions) {
    // c1 keeps a transaction open across the restart; c2 committed.
    auto log = open_with_open_and_committed(12, 120);
    ASSERT_TRUE(log && !HasFailure());
    const uint64_t c1_begin = c1.log_begin_position;
    const LogConnections &cs = both;
    OSStatus st;
    EXPECT_EQ(log->BeginLogOperation(&c2, true, cs), LOG_ENTRY_REFUSED) << "c1 has changes open";
    ASSERT_EQ(log->BeginLogOperation(&c2, false, cs), LOG_ENTRY_OK);
    const uint64_t old_end = log->CurrentPosition();
    int checkpoints = 0;
    std::string archive;
    st = log->Restart(&c2, false, &archive, cs, [&] { ++checkpoints; });
    ASSERT_FALSE(osf_failed(st)) << st.code;
    EXPECT_EQ(checkpoints, 1);
    EXPECT_EQ(archive, dir + "/db.log.L00");
    struct stat sb;
    EXPECT_EQ(stat((dir + "/db.mlg.M00").c_str(), &sb), 0) << "the mirror is renamed with it";
    // The archive holds the old records, cut to the pages in use.
    int code = 0;
    std::vector<std::string> old_lines = records(archive, &code);
    ASSERT_EQ(code, 0) << join(old_lines);
    EXPECT_EQ(old_lines[old_lines.size() - 2], "commit conn=32");
    // The new log starts at the old end and announces c1's transaction.
    uint64_t start = 0;
    uint32_t id = 0;
    uint16_t offset = 0;
    log->WritePosition(&start, &id, &offset);
    EXPECT_EQ(id, log_page_id(1));
    insert(log.get(), &c1, 50);
    insert(log.get(), &c2, 51);
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    log->Close(true);
    std::vector<std::string> lines = records(log_path, &code);
    ASSERT_EQ(code, 0) << join(lines);
    EXPECT_NE(lines[0].find(" start=" + std::to_string(start) + " "), std::string::npos) << lines[0];
    EXPECT_GE(start, old_end - LOG_PAGE_HEADER_SIZE) << "positions continue from the old end";
    EXPECT_NE(lines[0].find(" first_mark=" + std::to_string(c1_begin) + " "), std::string::npos) << lines[0];
    const std::vector<std::string> want_first = {
        "log_start_with_open_transactions minute=12345",
        "open_transaction conn=31 user='carol' begin=" + std::to_string(c1_begin),
    };
    EXPECT_EQ(lines[1], want_first[0]);
    EXPECT_EQ(lines[2], want_first[1]);
    EXPECT_EQ(lines[3].rfind("table_definition table=400 conn=31", 0), 0u) << join(lines);
    EXPECT_EQ(lines[5], "connect conn=32 user='dave' minute=12345") << "c2 announces itself again";
    EXPECT_EQ(bytes_of(log_path).substr(0, 4096 * 2), bytes_of(dir + "/db.mlg").substr(0, 4096 * 2))
        << "the mirror file holds the same pages";

    // A restart that deletes the old files leaves no archive behind.
    auto reopened = open(&st, "db.mlg");
    ASSERT_FALSE(osf_failed(st)) << st.code;
    ASSERT_EQ(reopened->BeginLogOperation(&c2, false, cs), LOG_ENTRY_OK);
    st = reopened->Restart(&c2, true, &archive, cs, nullptr);
    ASSERT_FALSE(osf_failed(st)) << st.code;
    EXPECT_TRUE(archive.empty());
    EXPECT_NE(stat((dir + "/db.log.L00").c_str(), &sb), -1) << "the first archive stays";
    EXPECT_EQ(stat((dir + "/db.log.L01").c_str(), &sb), -1) << "the deleted log leaves no archive";
    EXPECT_EQ(stat(log_path.c_str(), &sb), 0) << "a new log file is there";
    reopened->Close(true);
}

TEST_F(LogFilesTest, RestartInPlaceTruncatesTheLogAndThePositionsContinue) {
    // c1 keeps a transaction open across the truncation; c2 committed.
    auto log = open_with_open_and_committed(40, 150);
    ASSERT_TRUE(log && !HasFailure());
    const uint64_t c1_begin = c1.log_begin_position;
    const LogConnections &cs = both;
    OSStatus st;
    ASSERT_EQ(log->LogOp12(&c2, cs, true, true), LOG_WRITTEN);
    uint64_t start = 0;
    uint32_t id = 0;
    uint16_t offset = 0;
    log->WritePosition(&start, &id, &offset);
    ASSERT_GE(log_page_index(id), 2u) << "the old log spans pages";
    const uint64_t checkpoint_end = log->CurrentPosition();

    // A record after the recorded position would be lost: nothing is done.
    insert(log.get(), &c1, 90);
    ASSERT_FALSE(osf_failed(log->RestartInPlace(&c2, true, cs)));
    uint32_t same_id = 0;
    log->WritePosition(&start, &same_id, &offset);
    // Nothing was truncated: the insert went on at the page after the one
    // the checkpoint's flush sealed.
    EXPECT_EQ(same_id, id + 1);
    ASSERT_EQ(log->LogOp12(&c2, cs, true, true), LOG_WRITTEN);
    const uint64_t old_end = log->CurrentPosition();
    EXPECT_GT(old_end, checkpoint_end);

    ASSERT_FALSE(osf_failed(log->RestartInPlace(&c2, true, cs)));
    log->WritePosition(&start, &id, &offset);
    EXPECT_EQ(id, log_page_id(1)) << "writing resumes at page 1 of the same file";
    EXPECT_EQ(start, old_end) << "positions continue from the recorded end";
    EXPECT_EQ(log->previous_checkpoint_position(), 0u);
    struct stat sb;
    for (const char *gone : {"/db.log.new", "/db.mlg.new", "/db.log.L00", "/db.mlg.M00"})
        EXPECT_NE(stat((dir + gone).c_str(), &sb), 0) << gone << ": no other file is left";
    insert(log.get(), &c1, 91);
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    log->Close(true);

    int code = 0;
    std::vector<std::string> lines = records(log_path, &code);
    ASSERT_EQ(code, 0) << join(lines);
    EXPECT_NE(lines[0].find(" start=" + std::to_string(old_end) + " "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" first_mark=" + std::to_string(c1_begin) + " "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "log_start_with_open_transactions minute=12345");
    EXPECT_EQ(lines[2], "open_transaction conn=31 user='carol' begin=" + std::to_string(c1_begin));
    for (const std::string &l : lines) EXPECT_EQ(l.find("conn=32"), std::string::npos) << "no old record is left: " << l;
    EXPECT_EQ(lines[lines.size() - 2], "commit conn=31");
    EXPECT_EQ(bytes_of(log_path).substr(0, 4096 * 2), bytes_of(dir + "/db.mlg").substr(0, 4096 * 2))
        << "the mirror was truncated with it";
    // The pair opens again where the database header says the log stands.
    auto again = open(&st, "db.mlg");
    ASSERT_FALSE(osf_failed(st)) << st.code;
    again->Close(true);
}

TEST_F(LogFilesTest, RestartInPlaceSurvivesAKillAndAStaleFreshFile) {
    // A fresh file that a crash left under the temporary name is no bar.
    { std::ofstream stale(dir + "/db.log.new"); stale << "left by a crash"; }
    PipedChild child;
    ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
        OSStatus st;
        auto log = open(&st);
        if (osf_failed(st)) _exit(2);
        if (log->LogOp10() != LOG_WRITTEN) _exit(3);
        Connection *conns[1] = {&c2};
        const LogConnections cs{conns, 1};
        for (int i = 0; i < 30; ++i) insert(log.get(), &c2, i, 150);
        if (log->LogCommit(&c2, nullptr, 0, nullptr) != LOG_WRITTEN) _exit(4);
        if (log->LogOp12(&c2, cs, true, true) != LOG_WRITTEN) _exit(5);
        if (osf_failed(log->RestartInPlace(&c2, true, cs))) _exit(6);
        for (int i = 100; i < 110; ++i) insert(log.get(), &c2, i, 150);
        if (log->LogCommit(&c2, nullptr, 0, nullptr) != LOG_WRITTEN || !log->FlushDurable()) _exit(7);
        if (!write_database_header()) _exit(8);
        signal_and_write_forever(log.get(), &c2, fd, 't', 1000);
    }));
    ASSERT_TRUE(wait_for_child_byte(child.from_child, 't', 60000));
    tsk_sleep_ms(20);
    int status = 0;
    ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
    close_child_pipe(&child);
    ASSERT_TRUE(ended_by_sigkill(status)) << status;
    int code = 0;
    std::vector<std::string> lines = records(log_path, &code);
    ASSERT_EQ(code, 0) << join(lines);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[1].rfind("log_start", 0), 0u) << join(lines);
    int commits = 0;
    for (const std::string &l : lines) commits += l == "commit conn=32";
    EXPECT_EQ(commits, 1) << "only the commit after the truncation is in the file";
    // Open finds the writing position in the new file (the settings of a
    // started database carry the new file's start, as the child's did).
    const size_t at = lines[0].find(" start=");
    ASSERT_NE(at, std::string::npos) << lines[0];
    settings.log_end = strtoull(lines[0].c_str() + at + 7, nullptr, 10);
    OSStatus st;
    auto log = open(&st);
    ASSERT_FALSE(osf_failed(st)) << st.code;
    uint64_t start = 0;
    uint32_t id = 0;
    uint16_t offset = 0;
    log->WritePosition(&start, &id, &offset);
    EXPECT_GE(log_page_index(id), 1u);
    log->Close(false);
}

TEST_F(LogFilesTest, MirrorThatStoppedShortIsRepairedFromTheLogFile) {
    OSStatus st;
    {
        auto log = open(&st, "db.mlg");
        ASSERT_FALSE(osf_failed(st));
        ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
        for (int i = 0; i < 40; ++i) insert(log.get(), &c1, i, 180);
        ASSERT_TRUE(log->SetHeaderOption(true));
        log->Close(true);
    }
    const std::string mirror = dir + "/db.mlg";
    const std::string good = bytes_of(log_path);
    ASSERT_EQ(good, bytes_of(mirror));
    // The mirror lost its last written pages.
    ASSERT_EQ(truncate(mirror.c_str(), 3 * kPageSize), 0);
    ASSERT_NE(good, bytes_of(mirror));
    auto log = open(&st, "db.mlg", true);
    ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
    log->Close(false);
    const std::string repaired = bytes_of(mirror);
    const uint32_t kept = recorded_pages(log_path);
    ASSERT_GE(kept, 3u);
    ASSERT_EQ(repaired.size(), size_t(kept) * kPageSize) << "the mirror ends at the pages in use";
    EXPECT_EQ(bytes_of(log_path).size(), repaired.size()) << "so does the log file";
    EXPECT_EQ(recorded_pages(mirror), kept);
    EXPECT_EQ(repaired.substr(kPageSize), good.substr(kPageSize, repaired.size() - kPageSize))
        << "every log page copied";
    int code = 0;
    std::vector<std::string> a = records(log_path, &code), b = records(mirror, &code);
    ASSERT_EQ(code, 0) << join(b);
    EXPECT_EQ(a, b);
    EXPECT_NE(a[0].find(" option=1 "), std::string::npos) << a[0];
}

// The mirror file at open: a lost mirror (or a lost log file) is made again
// from the other and then holds the same pages; a damaged page in either is
// reported as that file's damage, and two valid pages that say different
// things as the files disagreeing, with neither file opened nor touched.
TEST_F(LogFilesTest, AMirrorLostIsRebuiltAndADamagedOneIsReported) {
    OSStatus st;
    {
        auto log = open(&st, "db.mlg");
        ASSERT_FALSE(osf_failed(st));
        ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
        for (int i = 0; i < 40; ++i) insert(log.get(), &c1, i, 180);
        log->Close(true);
    }
    const std::string mirror = dir + "/db.mlg";
    const std::string good = bytes_of(log_path);
    ASSERT_EQ(good, bytes_of(mirror));
    ASSERT_GT(good.size(), 5 * kPageSize);
    int code = 0;
    const std::vector<std::string> want = records(log_path, &code);
    ASSERT_EQ(code, 0);
    auto put_back = [&] {
        write_file(log_path, good);
        write_file(mirror, good);
    };
    // A byte of page 2's records changed; with fix_crc the page's checksum
    // is made right again, so the page is valid but says something else.
    auto change_page_2 = [&](const std::string &path, bool fix_crc) {
        std::string bytes = bytes_of(path);
        bytes[2 * kPageSize + 1000] ^= 0x5A;
        if (fix_crc) {
            const uint32_t crc = crc32(0, reinterpret_cast<const Bytef *>(bytes.data() + 2 * kPageSize), kPageSize - 4);
            for (int k = 0; k < 4; ++k) bytes[3 * kPageSize - 4 + k] = char(crc >> (8 * k));
        }
        write_file(path, bytes);
    };
    struct Case {
        const char *what;
        std::function<void()> harm;
        int32_t code;  // 0: opens, both files then hold the log
    };
    const Case cases[] = {
        {"mirror lost", [&] { unlink(mirror.c_str()); }, 0},
        {"log file lost", [&] { unlink(log_path.c_str()); }, 0},
        {"mirror page damaged", [&] { change_page_2(mirror, false); }, LOG_STATUS_MIRROR_BAD},
        {"log page damaged", [&] { change_page_2(log_path, false); }, LOG_STATUS_BAD_PAGE},
        {"files disagree", [&] { change_page_2(mirror, true); }, LOG_STATUS_FILES_DISAGREE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        put_back();
        k.harm();
        const std::string log_before = bytes_of(log_path), mirror_before = bytes_of(mirror);
        auto log = open(&st, "db.mlg", true);
        if (k.code != 0) {
            EXPECT_EQ(st.kind, OSF_KIND_FILE);
            EXPECT_EQ(st.code, k.code);
            EXPECT_FALSE(log->is_open());
            EXPECT_EQ(bytes_of(log_path), log_before) << "nothing written to either file";
            EXPECT_EQ(bytes_of(mirror), mirror_before);
            continue;
        }
        ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
        log->Close(false);
        const std::string a = bytes_of(log_path), b = bytes_of(mirror);
        // Both end at the pages the good file counts; the empty pages it
        // had grown ahead of the writer are gone.
        const size_t kept = size_t(u32_at(good, 200)) * kPageSize;
        ASSERT_GE(kept, 3u * kPageSize);
        ASSERT_EQ(a.size(), kept);
        ASSERT_EQ(b.size(), kept);
        EXPECT_EQ(a.substr(kPageSize), good.substr(kPageSize, kept - kPageSize));
        EXPECT_EQ(b.substr(kPageSize), good.substr(kPageSize, kept - kPageSize));
        // The records, and the header with the page count the good file
        // recorded: the close keeps the count copied with the header (the
        // writer stands at the log's start here, before every page).
        for (const std::string &path : {log_path, mirror}) {
            std::vector<std::string> got = records(path, &code);
            EXPECT_EQ(code, 0);
            EXPECT_EQ(got, want) << path;
            const std::string bytes = bytes_of(path);
            EXPECT_EQ(bytes.substr(200, 4), good.substr(200, 4)) << path << ": the header's page count";
        }
    }
}

// Reconciling ends both files at the same page, the last one the good file
// counts, and both headers record that count: files alike, one cut at its
// count or past it (the other then has trailing pages beyond the count),
// one whose pages past its count were never written (the files are sized
// by their counts, not their lengths), so that the files' lengths differ
// from their counts. A second open finds the pair in step and leaves it as
// it is.
TEST_F(LogFilesTest, ReconcileEndsBothFilesAtTheCountAndBothHeadersRecordIt) {
    OSStatus st;
    {
        auto log = open(&st, "db.mlg");
        ASSERT_FALSE(osf_failed(st));
        ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
        for (int i = 0; i < 60; ++i) insert(log.get(), &c1, i, 180);
        log->Close(true);
    }
    const std::string mirror = dir + "/db.mlg";
    const std::string good = bytes_of(log_path);
    ASSERT_EQ(good, bytes_of(mirror));
    const uint32_t count = recorded_pages(log_path);
    ASSERT_GE(count, 4u);
    ASSERT_GT(good.size(), size_t(count + 4) * kPageSize) << "the file has grown pages beyond its count";
    int code = 0;
    const std::vector<std::string> want = records(log_path, &code);
    ASSERT_EQ(code, 0);
    struct Case {
        const char *what;
        const std::string *path;  // the file cut
        uint32_t pages;           // to this many pages (0: left alone)
    };
    // Zeros over pages from the count on: the log grew, and a crash came
    // before the writer's pages reached the file (they are no damage).
    auto never_written = [&](const std::string &path, uint32_t from, uint32_t pages) {
        std::string bytes = bytes_of(path);
        ASSERT_GE(bytes.size(), size_t(from + pages) * kPageSize);
        std::fill(bytes.begin() + long(from) * kPageSize, bytes.begin() + long(from + pages) * kPageSize, '\0');
        write_file(path, bytes);
    };
    const Case cases[] = {
        {"files alike", &log_path, 0},
        {"mirror cut at its count", &mirror, count},
        {"mirror cut past its records", &mirror, count + 2},
        {"log file cut past its records", &log_path, count + 3},
        {"log file grown with pages never written", &log_path, ~0u},
        {"mirror grown with pages never written, then cut", &mirror, count + 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        write_file(log_path, good);
        write_file(mirror, good);
        if (k.pages == ~0u) {
            ASSERT_NO_FATAL_FAILURE(never_written(*k.path, count, 2));
        } else if (k.pages) {
            if (k.path == &mirror && std::string(k.what).find("never written") != std::string::npos) {
                ASSERT_NO_FATAL_FAILURE(never_written(*k.path, count, 3));
            }
            ASSERT_EQ(truncate(k.path->c_str(), off_t(k.pages) * kPageSize), 0);
        }
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round ? "opened again" : "first open");
            auto log = open(&st, "db.mlg", true);
            ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
            log->Close(false);
            for (const std::string &path : {log_path, mirror}) {
                SCOPED_TRACE(path);
                const std::string bytes = bytes_of(path);
                ASSERT_EQ(bytes.size(), size_t(count) * kPageSize);
                EXPECT_EQ(recorded_pages(path), count);
                EXPECT_EQ(bytes.substr(kPageSize), good.substr(kPageSize, bytes.size() - kPageSize));
                EXPECT_EQ(records(path, &code), want);
                EXPECT_EQ(code, 0);
            }
        }
    }
}

// A real crash while a child writes and makes commits durable through a
// log with a mirror: after the kill each file on its own holds every
// acknowledged commit and ends clean or at a torn page, and the next open
// reconciles the pair into two files with the same records.
TEST_F(LogFilesTest, AKillWhileWritingLeavesTheMirrorInStep) {
    const std::string mirror = dir + "/db.mlg";
    constexpr int kAcks = 120;
    PipedChild child;
    ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
        OSStatus s;
        auto log = open(&s, "db.mlg");
        if (osf_failed(s) || log->LogOp10() != LOG_WRITTEN) _exit(2);
        for (int32_t id = 0;; ++id) {
            Connection *c = id % 2 ? &c2 : &c1;
            TestRow r(2);
            r.set_int(0, id);
            r.set_text(1, std::string(size_t(30 + id * 37 % 170), char('a' + id % 26)));
            LogRowContext ctx;
            ctx.table = &table;
            ctx.new_row = &r;
            if (log->LogOp1Row(c, ctx) != LOG_WRITTEN) _exit(3);
            if (log->LogCommit(c, nullptr, 0, nullptr) != LOG_WRITTEN) _exit(4);
            if (!log->FlushDurable()) _exit(5);
            (void)!write(fd, "c", 1);
        }
    }));
    int acks = 0;
    while (acks < kAcks && wait_for_child_byte(child.from_child, 'c', 60000)) ++acks;
    int status = 0;
    ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
    close_child_pipe(&child);
    ASSERT_EQ(acks, kAcks) << "status " << status;
    ASSERT_TRUE(ended_by_sigkill(status)) << status;
    for (const std::string &path : {log_path, mirror}) {
        SCOPED_TRACE(path);
        int code = 0;
        const std::vector<std::string> lines = records(path, &code);
        ASSERT_EQ(code, 0) << join(lines).substr(0, 2000);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back() == "end clean" || lines.back() == "end torn") << lines.back();
        int commits = 0;
        for (const std::string &l : lines) commits += l.rfind("commit ", 0) == 0;
        EXPECT_GE(commits, kAcks) << "every acknowledged commit is in this file";
    }
    // The header's count was stored when the log last grew: records lie
    // on pages past it, which the reconcile keeps.
    const uint32_t stale = recorded_pages(log_path);
    const uint32_t last = last_page_with_records(log_path);
    ASSERT_GE(last, stale) << "records reach past the count the header recorded";
    OSStatus st;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "opened again" : "first open");
        auto log = open(&st, "db.mlg", true);
        ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
        log->Close(false);
        int code_a = 0, code_b = 0;
        std::vector<std::string> a = records(log_path, &code_a), b = records(mirror, &code_b);
        EXPECT_EQ(code_a, 0);
        EXPECT_EQ(code_b, 0);
        EXPECT_EQ(a, b) << "the pair agrees after the open";
        int commits = 0;
        for (const std::string &l : a) commits += l.rfind("commit ", 0) == 0;
        EXPECT_GE(commits, kAcks) << "no acknowledged commit was cut away";
        const size_t size = bytes_of(log_path).size();
        EXPECT_EQ(bytes_of(mirror).size(), size);
        EXPECT_EQ(size, size_t(last + 1) * kPageSize) << "both end at the last page with records";
        EXPECT_EQ(recorded_pages(log_path), last + 1);
        EXPECT_EQ(recorded_pages(mirror), last + 1);
    }
}

TEST_F(LogFilesTest, PagesHandedOutAndShippedAndTheirWritesCounted) {
    OSStatus st;
    auto log = open(&st);
    ASSERT_FALSE(osf_failed(st));
    TestMirror mirror;
    log->set_mirror(&mirror, nullptr);
    const std::vector<TestMirror::Run> &shipped = mirror.runs;
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    const uint64_t before = log->CurrentPosition();
    std::vector<uint8_t> page(kPageSize);
    const uint32_t current = log->CurrentPage(1, page.data());
    EXPECT_EQ(current, 1u);
    EXPECT_EQ(log_page_used(page.data()), uint16_t(before - settings.log_end - kPageSize)) << "used length stamped";
    // The reader of the copy starts at its end: the next record names its
    // connection in full (header byte and u16).
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    EXPECT_EQ(log->CurrentPosition() - before, 3u);
    const uint32_t writes = log->page_writes();
    ASSERT_TRUE(log->Flush());
    EXPECT_EQ(log->page_writes(), writes + 1);
    ASSERT_EQ(shipped.size(), 1u);
    EXPECT_EQ(shipped[0].first_id, log_page_id(1));
    EXPECT_EQ(shipped[0].count, 1u);
    // A trailing empty page is not sent; a run of one empty page not at all.
    std::vector<uint8_t> run(2 * kPageSize);
    log_page_format(run.data(), kPageSize, log_page_id(5));
    log_page_format(run.data() + kPageSize, kPageSize, log_page_id(6));
    log_put16(run.data(), LOG_OFF_USED, 100);
    EXPECT_EQ(log->ShipPages(run.data(), 2, log_page_id(5), false), 1);
    EXPECT_EQ(shipped.back().first_id, log_page_id(5));
    EXPECT_EQ(shipped.back().count, 1u);
    EXPECT_EQ(log->ShipPages(run.data() + kPageSize, 1, log_page_id(6), false), 1);
    EXPECT_EQ(shipped.size(), 2u);
    // The partner's position and page image on a mirror copy.
    log->BeginAppend();
    log->SetPosition(log_page_id(7), 64);
    log->LoadPageImage(run.data());
    log->SetPartnerFeedClean();
    log->EndAppend();
    EXPECT_TRUE(log->partner_feed());
    uint64_t start = 0;
    uint32_t id = 0;
    uint16_t offset = 0;
    log->WritePosition(&start, &id, &offset);
    EXPECT_EQ(id, log_page_id(7));
    EXPECT_EQ(offset, 64);
    log->CloseFiles(false, true);
}

}  // namespace

namespace {

// The option bit shares the header flags word with the page store's state
// bits; setting and clearing it moves that bit alone, in the database
// header and in both log headers, and files keep reading back.
TEST_F(LogFilesTest, TheDatabaseOptionBitIsKeptEqualInEveryHeader) {
    OSStatus st;
    auto log = open(&st, "db.mlg");
    ASSERT_FALSE(osf_failed(st));
    ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    auto db_state = [&] {
        CacheInfo *e = cache_get_page(0, kDb, 1, 0, 0);
        const uint32_t s = reinterpret_cast<const DbFileHeader *>(e->image)->state;
        cache_release_page(e);
        return s;
    };
    const uint32_t db_before = db_state(), log_before = header_state(log_path),
                   mirror_before = header_state(dir + "/db.mlg");
    EXPECT_TRUE(log_before & HDR_STATE_PAGE_COUNT_VALID);
    for (bool on : {true, false, true}) {
        SCOPED_TRACE(on);
        ASSERT_TRUE(log->SetDatabaseOption(on));
        const uint32_t bit = on ? uint32_t(HDR_STATE_LOG_NAME_KEPT) : 0u;
        EXPECT_EQ(db_state(), (db_before & ~uint32_t(HDR_STATE_LOG_NAME_KEPT)) | bit);
        EXPECT_EQ(header_state(log_path), (log_before & ~uint32_t(HDR_STATE_LOG_NAME_KEPT)) | bit);
        EXPECT_EQ(header_state(dir + "/db.mlg"), (mirror_before & ~uint32_t(HDR_STATE_LOG_NAME_KEPT)) | bit);
    }
    // A restarted log is made with the option set.
    Connection *conns[1] = {&c1};
    const LogConnections cs{conns, 1};
    std::string archive;
    ASSERT_EQ(log->BeginLogOperation(&c1, false, cs), LOG_ENTRY_OK);
    ASSERT_FALSE(osf_failed(log->Restart(&c1, false, &archive, cs, nullptr)));
    EXPECT_TRUE(header_state(log_path) & HDR_STATE_LOG_NAME_KEPT);
    EXPECT_TRUE(header_state(archive) & HDR_STATE_LOG_NAME_KEPT);
    log->Close(true);
    // Both files still open and dump cleanly with the bit set.
    auto again = open(&st, "db.mlg");
    ASSERT_FALSE(osf_failed(st)) << st.code;
    again->Close(true);
    int code = 0;
    std::vector<std::string> lines = records(log_path, &code);
    ASSERT_EQ(code, 0) << join(lines);
    EXPECT_NE(lines[0].find(" option=1 "), std::string::npos) << lines[0];
    db.settings->state &= ~uint32_t(HDR_STATE_LOG_NAME_KEPT);
}

// Syncs of the two log files, counted per file, the mirror's failing on ask.
std::atomic<int> g_log_syncs{0}, g_mirror_syncs{0};
std::atomic<bool> g_fail_mirror_sync{false};
int option_sync_hook(int op, const OSFile *f, uint64_t, uint32_t) {
    if (op != OSF_FAULT_SYNC || !f->name) return 0;
    if (strstr(f->name, "db.log")) ++g_log_syncs;
    if (strstr(f->name, "db.mlg")) {
        ++g_mirror_syncs;
        if (g_fail_mirror_sync.load()) return EIO;
    }
    return 0;
}

TEST_F(LogFilesTest, TheDatabaseOptionIsSyncedInBothLogFilesAndAFailedSyncIsReported) {
    OSStatus st;
    auto log = open(&st, "db.mlg");
    ASSERT_FALSE(osf_failed(st));
    ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    g_log_syncs = g_mirror_syncs = 0;
    g_fail_mirror_sync = false;
    osf_fault_hook = option_sync_hook;
    EXPECT_TRUE(log->SetDatabaseOption(true));
    EXPECT_GE(g_log_syncs.load(), 1) << "the log file's header reaches the disk before the answer";
    EXPECT_GE(g_mirror_syncs.load(), 1) << "so does the mirror's";
    // A sync that fails is no success, and the log stays failed.
    g_fail_mirror_sync = true;
    EXPECT_FALSE(log->SetDatabaseOption(false));
    EXPECT_FALSE(log->FlushDurable());
    osf_fault_hook = nullptr;
    log->Close(false);
    db.settings->state &= ~uint32_t(HDR_STATE_LOG_NAME_KEPT);
}

TEST_F(LogFilesTest, AMirroredLogGetsItsPageSenderAtOpenAndTellsTheMirrorOfARestart) {
    Database *database = new Database("sender", (dir + "/sender.db").c_str());
    struct Case {
        uint32_t timeout;
        bool sender;
    } cases[] = {{0, false}, {3, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.timeout);
        TestMirror mirror;
        mirror.page_timeout = k.timeout;
        auto log = std::make_unique<RedoLog>(&db);
        log->set_mirror(&mirror, database);
        ASSERT_FALSE(osf_failed(log->Open("db.log", nullptr, O_RDWR | O_CREAT, false, dir.c_str())));
        EXPECT_EQ(log->page_sender() != nullptr, k.sender);
        if (k.sender) {
            // A restart lets the mirror release the old file and sends the
            // archive's name; the new log gets a sender of its own.
            Connection *conns[1] = {&c1};
            const LogConnections cs{conns, 1};
            std::string archive;
            ASSERT_EQ(log->BeginLogOperation(&c1, false, cs), LOG_ENTRY_OK);
            ASSERT_FALSE(osf_failed(log->Restart(&c1, false, &archive, cs, nullptr)));
            EXPECT_EQ(mirror.released, 1);
            EXPECT_EQ(dir + "/" + mirror.renamed_to, archive);
            EXPECT_NE(log->page_sender(), nullptr);
        }
        log->CloseFiles(false, true);
        EXPECT_EQ(log->page_sender(), nullptr) << "closing deletes the sender";
        unlink(log_path.c_str());
    }
    // A database stopping after its mirror gave up, not as the primary,
    // keeps the log marked open in its header; in every other case closing
    // clears the mark.
    struct Stop {
        uint32_t state;
        int role;
        bool given_up, marked;
    } stops[] = {
        {DB_STATE_STOPPING, LOG_MIRROR_MIRROR, true, true},
        {DB_STATE_STOP_ASKED, LOG_MIRROR_GIVEN_UP, true, true},
        {DB_STATE_STOPPING, LOG_MIRROR_PRIMARY, true, false},
        {DB_STATE_STOPPING, LOG_MIRROR_MIRROR, false, false},
        {DB_STATE_RUNNING, LOG_MIRROR_MIRROR, true, false},
    };
    for (const Stop &k : stops) {
        SCOPED_TRACE(testing::Message() << k.state << " " << k.role << " " << k.given_up);
        TestMirror mirror;
        mirror.role = k.role;
        mirror.given_up = k.given_up;
        database->SetState(k.state);
        auto log = std::make_unique<RedoLog>(&db);
        log->SavePositionAt(0, 0, 0);  // each case starts a new log
        log->set_mirror(&mirror, database);
        ASSERT_FALSE(osf_failed(log->Open("db.log", nullptr, O_RDWR | O_CREAT, false, dir.c_str())));
        ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
        ASSERT_TRUE(log_open_mark());
        log->CloseFiles(false, false);
        EXPECT_EQ(log_open_mark(), k.marked);
        unlink(log_path.c_str());
    }
    database->Release();
}

TEST_F(LogFilesTest, DdlEndRefreshesTheIdCountersAfterARollback) {
    OSStatus st;
    auto log = open(&st);
    ASSERT_FALSE(osf_failed(st));
    int refreshed = 0, rolled_back = 0;
    log->set_counters_refresher([&] { ++refreshed; });
    struct Case {
        bool error, rollback_on_error, marked;
        int refreshes;
        bool still_marked;
    } cases[] = {
        {true, true, true, 1, false},   // rolled back: the counters are refreshed
        {true, true, false, 0, false},  // nothing moved them
        {false, true, true, 0, true},   // no error: nothing rolled back
        {true, false, true, 0, true},   // the caller keeps the changes
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.error << k.rollback_on_error << k.marked);
        refreshed = rolled_back = 0;
        a_request request;
        RequestScope scope(&request);
        if (k.error) err_raise(ERR_INTERRUPTED);
        log->SetCountersRefresh(k.marked);
        c1.catalog_log_flags |= LOG_CONN_LOG_CATALOG;
        log->LogOp35(&c1, k.rollback_on_error, [&] { ++rolled_back; });
        EXPECT_EQ(rolled_back, k.error && k.rollback_on_error ? 1 : 0);
        EXPECT_EQ(refreshed, k.refreshes);
        EXPECT_EQ(log->counters_refresh(), k.still_marked);
    }
    log->Close(false);
}

}  // namespace

namespace {

// The option set, the log made durable and the database header written: a
// SIGKILL while rows go on being written across page ends leaves the bit
// in the database header and in both log headers, and both log files read
// back. The child tells the parent once its writing stands at page 60,
// past the log's first growth (at page 48), and writes on, so the kill
// lands in the middle of the writing however the child was scheduled.
TEST_F(LogFilesTest, TheOptionSurvivesAKillAfterTheFlush) {
    constexpr uint32_t kPastTheGrowth = 60;
    PipedChild child;
    ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
        auto log = open_with_the_option_durable();
        if (!log) _exit(2);
        bool told = false;
        for (int32_t id = 0;; ++id) {
            if (!write_rows_across_pages(log.get(), id)) _exit(4);
            uint64_t start = 0;
            uint32_t page = 0;
            uint16_t offset = 0;
            log->WritePosition(&start, &page, &offset);
            if (!told && log_page_index(page) >= kPastTheGrowth) told = write(fd, "o", 1) == 1;
        }
    }));
    ASSERT_TRUE(wait_for_child_byte(child.from_child, 'o', 120000));
    int status = 0;
    ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
    close_child_pipe(&child);
    ASSERT_TRUE(ended_by_sigkill(status)) << status;
    // Dozens of flushes came before the telling: the first one's rows at least.
    expect_the_option_and_the_rows(kCrossingRows);
    ASSERT_GE(bytes_of(log_path).size(), size_t(kPastTheGrowth) * kPageSize) << "the log grew";
}

// The same, with the kill just before each write of the log file or its
// mirror in turn once the option is durable: a kill between the full page
// a flush writes and the part-filled page after it leaves a file ending
// inside a row, which is the torn end, never damage. Every row whose
// flush had returned is in both files.
TEST_F(LogFilesTest, TheOptionAndTheRowsSurviveAKillBeforeAnyWriteAfterTheFlush) {
    constexpr int32_t kRows = 4 * kCrossingRows;
    int kills = 0;
    for (int k = 1;; ++k) {
        SCOPED_TRACE(testing::Message() << "killed before write " << k);
        unlink(log_path.c_str());
        unlink((dir + "/db.mlg").c_str());
        PipedChild child;
        ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
            auto log = open_with_the_option_durable();
            if (!log) _exit(2);
            log_kill_before = k;
            log_writes_seen = 0;
            osf_fault_hook = log_kill_before_write;
            for (int32_t id = 0; id < kRows; ++id) {
                if (!write_rows_across_pages(log.get(), id)) _exit(4);
                // Flushed: every row up to this one.
                if (id % kCrossingRows == kCrossingRows - 1 && write(fd, &id, sizeof id) != sizeof id) _exit(5);
            }
            _exit(0);
        }));
        int status = 0;
        pid_t reaped = 0;
        const int32_t flushed = reap_and_read_last_number(&child, &reaped, &status);
        ASSERT_EQ(reaped, child.pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
        ASSERT_TRUE(ended_by_sigkill(status)) << status;
        ++kills;
        ASSERT_NO_FATAL_FAILURE(expect_the_option_and_the_rows(flushed + 1));
    }
    // Four writes a flush: the full page and the part-filled one, to each file.
    EXPECT_GE(kills, 4 * kRows / kCrossingRows);
}

}  // namespace
