// The transaction log file layer: positions and the full-page rule, growth
// in 64 KB steps, a write spanning pages, eight writer tasks appending at
// once with nothing interleaved or lost, durability (the sync is issued
// before the flushed position moves, and records survive a SIGKILL), failed
// writes and syncs reported and never taken as success, and the torn end
// against a damaged page in the middle of the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/store/db_page.h"
#include "engine/store/page_encoding.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/support/killed_child.h"
#include "tests/utils/tasking/tasking_helpers.h"
#include "utils/unix/os_file.h"

using namespace tasking_test;

namespace {

constexpr uint32_t kUsable = 4096 - 4 - 20;

// Test records: writer u8, sequence u32, length u16, then length bytes
// derived from writer and sequence.
std::vector<uint8_t> test_record(uint8_t writer, uint32_t seq, uint16_t length) {
    std::vector<uint8_t> r(7 + length);
    r[0] = writer;
    log_put32(r.data(), 1, seq);
    log_put16(r.data(), 5, length);
    for (uint16_t i = 0; i < length; ++i) r[7 + i] = uint8_t(writer * 31 + seq * 7 + i);
    return r;
}

// Reads test records until the end of the readable log: per writer, the
// sequences in the order read; false when a whole record came back
// different from what was written.
bool read_records(RedoLog *log, std::map<uint8_t, std::vector<uint32_t>> *seen, uint32_t *count) {
    *count = 0;
    for (;;) {
        uint8_t h[7];
        if (!log->Read(h, 7)) return true;
        const uint32_t seq = log_get32(h, 1);
        const uint16_t length = log_get16(h, 5);
        std::vector<uint8_t> body(length);
        // A record cut off by the end of the readable log is where the
        // log ends (the writer resumes after the last whole record).
        if (length && !log->Read(body.data(), length)) return true;
        const std::vector<uint8_t> want = test_record(h[0], seq, length);
        if (memcmp(want.data() + 7, body.data(), length) != 0) return false;
        (*seen)[h[0]].push_back(seq);
        ++*count;
    }
}

void append(RedoLog *log, const std::vector<uint8_t> &r) {
    log->BeginAppend();
    log->Write(r.data(), uint32_t(r.size()));
    log->EndAppend();
}

std::vector<uint8_t> file_page(const std::string &path, uint32_t index) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> p(4096);
    f.seekg(std::streamoff(index) * 4096);
    f.read(reinterpret_cast<char *>(p.data()), 4096);
    return p;
}

void corrupt_page(const std::string &path, uint32_t index) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(index) * 4096 + 100);
    const char junk[4] = {'\x5a', '\x5b', '\x5c', '\x5d'};
    f.write(junk, 4);
}

class RedoLogTest : public LogFixture {};

TEST(RedoLogPositions, FullPageStandsForTheNextPage) {
    struct Case {
        uint32_t index, offset;
        uint64_t want;
    } cases[] = {
        {1, 20, 1000 + 4096 + 20},
        {1, 4092, 1000 + 2 * 4096 + 20},  // full page: offset 20 of the next
        {3, 4091, 1000 + 3 * 4096 + 4091},
        {0x0FFFFFFF, 20, 1000 + (uint64_t(0x0FFFFFFF) << 12) + 20},  // beyond 32 bits
    };
    for (const Case &c : cases) EXPECT_EQ(log_position(1000, c.index, c.offset, 12, 4092), c.want) << c.index;
    EXPECT_EQ(log_page_id(1), 0xD0000001u);
    EXPECT_EQ(log_page_index(0xD0000001u), 1u);
}

TEST_F(RedoLogTest, GrowthInWholeStepsFormatsOnlyPagesNotAboutToBeWritten) {
    auto log = create_log();
    EXPECT_EQ(log->page_count(), 1u);
    log->BeginAppend();
    ASSERT_TRUE(log->Extend(1, false));
    EXPECT_EQ(log->page_count(), 48u) << "1 + 32 + 15 rounded down to 16 pages (64 KB)";
    ASSERT_TRUE(log->Extend(1, true));
    EXPECT_EQ(log->page_count(), 80u);
    log->EndAppend();
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    EXPECT_EQ(file_page(log_path, 1), std::vector<uint8_t>(4096, 0)) << "page 1 is left for the writer";
    for (uint32_t i : {2u, 47u, 48u, 79u}) {
        std::vector<uint8_t> p = file_page(log_path, i);
        page_swap_header(p.data(), 4096);
        EXPECT_EQ(p[16], LOG_PAGE_USAGE) << i;
        EXPECT_EQ(log_page_used(p.data()), 20) << i;
        EXPECT_EQ(log_stored_id(p.data()), log_page_id(i)) << i;
    }
}

TEST_F(RedoLogTest, WriteAcrossPagesAndTheFullPageRule) {
    auto log = create_log();
    log->BeginAppend();
    EXPECT_EQ(log->Position(), settings.log_end + 4096 + 20);
    std::vector<uint8_t> exact(kUsable, 0xAB);
    log->Write(exact.data(), kUsable);
    EXPECT_EQ(log->Position(), settings.log_end + 2 * 4096 + 20) << "a record ending at the last usable byte";
    std::vector<uint8_t> span(2 * kUsable + 100, 0xCD);
    log->Write(span.data(), uint32_t(span.size()));
    EXPECT_EQ(log->page_count(), 48u) << "one growth before the first page switch";
    EXPECT_EQ(log->Position(), settings.log_end + 4 * 4096 + 20 + 100);
    log->EndAppend();
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    auto r = open_log(log_path);
    std::vector<uint8_t> back(exact.size() + span.size());
    ASSERT_EQ(r->Read(back.data(), uint32_t(back.size())), 1);
    EXPECT_EQ(back[0], 0xAB);
    EXPECT_EQ(back[kUsable - 1], 0xAB);
    EXPECT_EQ(back[kUsable], 0xCD);
    EXPECT_EQ(back.back(), 0xCD);
    uint8_t more;
    EXPECT_EQ(r->Read(&more, 1), 0) << "the stream ends after the last byte written";
    EXPECT_FALSE(osf_failed(r->read_status()));
}

TEST_F(RedoLogTest, EightWritersNeitherInterleaveNorLose) {
    auto log = create_log();
    constexpr int kWriters = 8, kRecords = 1500;
    std::vector<Body> bodies(kWriters);
    std::vector<Task *> tasks(kWriters);
    std::atomic<int> flushes_failed{0};
    for (int w = 0; w < kWriters; ++w) {
        bodies[w].fn = [&, w] {
            uint32_t rnd = 77u + uint32_t(w);
            for (uint32_t s = 0; s < kRecords; ++s) {
                rnd = rnd * 1103515245u + 12345u;
                const std::vector<uint8_t> r = test_record(uint8_t(w), s, uint16_t((rnd >> 16) % 700));
                append(log.get(), r);
                if (s % 300 == 299 && !log->FlushDurable()) ++flushes_failed;
            }
        };
        tasks[w] = spawn(bodies[w], "log writer");
    }
    for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(finished(bodies[w], tasks[w]));
    EXPECT_EQ(flushes_failed.load(), 0);
    ASSERT_TRUE(log->FlushDurable());
    const uint64_t end = log->CurrentPosition();
    log->CloseFiles();

    auto r = open_log(log_path);
    std::map<uint8_t, std::vector<uint32_t>> seen;
    uint32_t count = 0;
    ASSERT_TRUE(read_records(r.get(), &seen, &count)) << "a record came back damaged or interleaved";
    EXPECT_EQ(count, uint32_t(kWriters * kRecords));
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(seen[uint8_t(w)].size(), size_t(kRecords)) << w;
        for (uint32_t s = 0; s < kRecords; ++s) ASSERT_EQ(seen[uint8_t(w)][s], s) << "writer " << w;
    }
    EXPECT_FALSE(osf_failed(r->read_status()));
    EXPECT_GT(end, settings.log_end);
}

// Counts the syncs of the log file, optionally failing writes or syncs.
std::atomic<int> g_syncs{0};
std::atomic<int> g_fail_writes{0}, g_fail_syncs{0};
int log_fault_hook(int op, const OSFile *f, uint64_t, uint32_t) {
    if (!f->name || !strstr(f->name, ".log")) return 0;
    if (op == OSF_FAULT_SYNC) {
        ++g_syncs;
        if (g_fail_syncs.load()) return EIO;
    }
    if (op == OSF_FAULT_WRITE && g_fail_writes.load()) return EIO;
    return 0;
}

struct HookScope {
    HookScope() {
        g_syncs = 0;
        g_fail_writes = 0;
        g_fail_syncs = 0;
        osf_fault_hook = log_fault_hook;
    }
    ~HookScope() { osf_fault_hook = nullptr; }
};

TEST_F(RedoLogTest, DurableFlushSyncsBeforeTheFlushedPositionMoves) {
    auto log = create_log();
    HookScope hook;
    const std::vector<uint8_t> r = test_record(1, 1, 50);
    log->BeginAppend();
    log->Write(r.data(), uint32_t(r.size()));
    const uint32_t page = log->current_page_id();
    const uint16_t offset = log->current_offset();
    log->EndAppend();
    uint32_t fp;
    uint16_t fo;
    uint64_t start;
    log->FlushedPosition(&fp, &fo, &start);
    EXPECT_NE(fo, offset);
    ASSERT_TRUE(log->Flush());
    EXPECT_EQ(g_syncs.load(), 0) << "a plain flush writes without syncing";
    log->FlushedPosition(&fp, &fo, &start);
    EXPECT_NE(fo, offset) << "written is not durable";
    ASSERT_TRUE(log->FlushDurable());
    EXPECT_GE(g_syncs.load(), 1);
    log->FlushedPosition(&fp, &fo, &start);
    EXPECT_EQ(fp, page);
    EXPECT_EQ(fo, offset);
    EXPECT_EQ(start, settings.log_end);
}

TEST_F(RedoLogTest, WaitersForTheFlushedPositionWakeWhenItMovesOrOnCancel) {
    auto log = create_log();
    append(log.get(), test_record(1, 1, 50));
    uint32_t fp;
    uint16_t fo;
    uint64_t start;
    log->FlushedPosition(&fp, &fo, &start);
    std::atomic<int> moved{-1}, cancelled{-1};
    std::atomic<WorkerContext *> second{nullptr};
    Body a, b;
    a.fn = [&] { moved = log->WaitForFlush(fp, fo); };
    b.fn = [&] {
        wrk_context_create(tsk_current());
        second = wrk_current();
        // Waits for a position that the flush below does not leave.
        uint32_t p;
        uint16_t o;
        uint64_t s0;
        while (moved.load() < 0) tsk_sleep_ms(1);
        log->FlushedPosition(&p, &o, &s0);
        cancelled = log->WaitForFlush(p, o);
        wrk_take_cancel_pending(wrk_current());
        second = nullptr;
        wrk_context_destroy(tsk_current());
    };
    Task *ta = spawn(a, "flush waiter"), *tb = spawn(b, "cancelled waiter");
    tsk_sleep_ms(20);
    EXPECT_EQ(moved.load(), -1) << "nothing was flushed yet";
    ASSERT_TRUE(log->FlushDurable());
    ASSERT_TRUE(finished(a, ta));
    EXPECT_EQ(moved.load(), 1);
    ASSERT_TRUE(eventually([&] { return second.load() != nullptr; }));
    tsk_sleep_ms(20);
    wrk_cancel(second.load());
    ASSERT_TRUE(finished(b, tb));
    EXPECT_EQ(cancelled.load(), 0);
}

TEST_F(RedoLogTest, FailedWriteIsReportedAndStaysFailed) {
    auto log = create_log();
    HookScope hook;
    append(log.get(), test_record(1, 1, 50));
    g_fail_writes = 1;
    EXPECT_FALSE(log->Flush());
    EXPECT_FALSE(log->FlushDurable());
    g_fail_writes = 0;
    EXPECT_FALSE(log->Flush()) << "a failed write is never forgotten";
    EXPECT_FALSE(log->FlushDurable());
    EXPECT_TRUE(log->failed());
}

TEST_F(RedoLogTest, FailedSyncIsReportedAndNothingCountsAsDurable) {
    auto log = create_log();
    HookScope hook;
    append(log.get(), test_record(1, 1, 50));
    uint32_t fp0, fp;
    uint16_t fo0, fo;
    uint64_t start;
    log->FlushedPosition(&fp0, &fo0, &start);
    g_fail_syncs = 1;
    EXPECT_FALSE(log->FlushDurable());
    g_fail_syncs = 0;
    EXPECT_FALSE(log->FlushDurable()) << "no later sync is trusted";
    log->FlushedPosition(&fp, &fo, &start);
    EXPECT_EQ(fp, fp0);
    EXPECT_EQ(fo, fo0);
}

TEST_F(RedoLogTest, FailedBlockWriteStopsTheServerAtThePageSwitch) {
    PipedChild child;
    ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
        auto log = create_log();
        osf_fault_hook = log_fault_hook;
        g_fail_writes = 1;
        std::vector<uint8_t> big(kUsable, 1);
        log->BeginAppend();
        // 20 pages fill a 64 KB block; the next one writes it and fails,
        // and the page switch after that reports the failure.
        for (int i = 0; i < 40; ++i) log->Write(big.data(), kUsable);
        log->EndAppend();
        (void)!write(fd, "x", 1);  // not reached when the failure stops the process
        _exit(0);
    }));
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    close_child_pipe(&child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
}

TEST_F(RedoLogTest, RecordsFlushedDurablySurviveAKill) {
    PipedChild child;
    constexpr int kBatch = 40, kAcked = 5;
    ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
        auto log = create_log();
        for (uint32_t s = 0;; ++s) {
            const std::vector<uint8_t> r = test_record(3, s, uint16_t(100 + s % 300));
            append(log.get(), r);
            if (s % kBatch == kBatch - 1) {
                if (!log->FlushDurable()) _exit(3);
                (void)!write(fd, "a", 1);
            }
        }
    }));
    for (int i = 0; i < kAcked; ++i) ASSERT_TRUE(wait_for_child_byte(child.from_child, 'a', 60000));
    int status = 0;
    ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
    close_child_pipe(&child);
    ASSERT_TRUE(ended_by_sigkill(status));
    auto r = open_log(log_path);
    std::map<uint8_t, std::vector<uint32_t>> seen;
    uint32_t count = 0;
    ASSERT_TRUE(read_records(r.get(), &seen, &count));
    EXPECT_GE(count, uint32_t(kBatch * kAcked)) << "every acknowledged record is there";
    for (uint32_t s = 0; s < seen[3].size(); ++s) ASSERT_EQ(seen[3][s], s);
    int code = 0;
    const std::string out = dump(log_path, &code, "--checksums --pages");
    EXPECT_EQ(out.find("end damaged"), std::string::npos) << out.substr(0, 2000);
}

// Log page writes by page index, and one write to cut short on request.
std::mutex g_page_writes_lock;
std::map<uint64_t, int> g_page_writes;
std::atomic<bool> g_cut_next_write{false};
int count_page_writes(int op, const OSFile *f, uint64_t offset, uint32_t length) {
    if (op != OSF_FAULT_WRITE || !f->name || !strstr(f->name, ".log")) return 0;
    {
        std::lock_guard<std::mutex> g(g_page_writes_lock);
        for (uint64_t p = offset / 4096; p < (offset + length + 4095) / 4096; ++p) ++g_page_writes[p];
    }
    if (g_cut_next_write.exchange(false)) return int(OSF_FAULT_SHORT | (length / 2));
    return 0;
}

// Flushes after one to four records at a time, now and then a record over
// two pages: no log page is ever written twice (a flushed page that is not
// full is left as the disk has it and writing goes on at the next page),
// and the whole stream reads back across those pages.
TEST_F(RedoLogTest, AFlushedPageIsNeverWrittenAgain) {
    auto log = create_log();
    ASSERT_TRUE(log->Grow(64));  // no growth while the writes are counted
    g_page_writes.clear();
    osf_fault_hook = count_page_writes;
    uint32_t s = 0;
    for (int round = 0; round < 24; ++round) {
        for (int k = 0; k <= round % 4; ++k) append(log.get(), test_record(5, s++, uint16_t(150 + 90 * k)));
        if (round % 5 == 4) append(log.get(), test_record(5, s++, 6000));
        ASSERT_TRUE(log->FlushDurable());
        EXPECT_TRUE(log->page_sealed()) << "round " << round;
    }
    osf_fault_hook = nullptr;
    EXPECT_GT(g_page_writes.size(), 24u);
    for (const auto &pw : g_page_writes) {
        if (pw.first == 0) continue;  // the header page
        EXPECT_EQ(pw.second, 1) << "log page " << pw.first << " was written " << pw.second << " times";
    }
    log->CloseFiles();
    auto r = open_log(log_path);
    std::map<uint8_t, std::vector<uint32_t>> seen;
    uint32_t count = 0;
    ASSERT_TRUE(read_records(r.get(), &seen, &count));
    EXPECT_EQ(count, s) << "the stream goes on past pages a flush left part filled";
    for (uint32_t i = 0; i < seen[5].size(); ++i) ASSERT_EQ(seen[5][i], i);
    int code = 0;
    const std::string out = dump(log_path, &code, "--checksums --pages");
    EXPECT_EQ(out.find("invalid"), std::string::npos) << out.substr(0, 3000);
    EXPECT_EQ(out.find("end damaged"), std::string::npos) << out.substr(0, 3000);
}

// The write after a durable flush is cut short (a crash tears it): every
// record flushed before it reads back, since the torn page is a fresh one.
TEST_F(RedoLogTest, AShortWriteAfterAFlushKeepsWhatWasDurable) {
    for (const uint16_t length : {uint16_t(300), uint16_t(5000)}) {
        SCOPED_TRACE(length);
        auto log = create_log();
        ASSERT_TRUE(log->Grow(64));
        uint32_t s = 0;
        for (int k = 0; k < 3; ++k) append(log.get(), test_record(6, s++, 200));
        ASSERT_TRUE(log->FlushDurable());
        const uint32_t durable = s;
        osf_fault_hook = count_page_writes;
        for (int k = 0; k < 3; ++k) append(log.get(), test_record(6, s++, length));
        g_cut_next_write = true;
        EXPECT_FALSE(log->FlushDurable()) << "a short write is a failed write";
        osf_fault_hook = nullptr;
        g_cut_next_write = false;
        log->CloseFiles(false, true);
        auto r = open_log(log_path);
        std::map<uint8_t, std::vector<uint32_t>> seen;
        uint32_t count = 0;
        ASSERT_TRUE(read_records(r.get(), &seen, &count)) << "no byte of the torn page is read as a record";
        EXPECT_GE(count, durable) << "records made durable before the torn write are lost";
        for (uint32_t i = 0; i < seen[6].size(); ++i) ASSERT_EQ(seen[6][i], i);
        r->CloseFiles();
        unlink(log_path.c_str());
    }
}

// Writes records over five pages and flushes them; answers the number of
// records of each page count boundary.
uint32_t write_five_pages(RedoLog *log) {
    uint32_t s = 0;
    log->BeginAppend();
    while (log_page_index(log->current_page_id()) < 5 || log->current_offset() < 1000) {
        const std::vector<uint8_t> r = test_record(9, s++, 200);
        log->Write(r.data(), uint32_t(r.size()));
    }
    log->EndAppend();
    EXPECT_TRUE(log->FlushDurable());
    log->CloseFiles();
    return s;
}

TEST_F(RedoLogTest, DamagedLastPageIsTheTornEnd) {
    auto log = create_log();
    const uint32_t written = write_five_pages(log.get());
    corrupt_page(log_path, 5);
    auto r = open_log(log_path);
    std::map<uint8_t, std::vector<uint32_t>> seen;
    uint32_t count = 0;
    ASSERT_TRUE(read_records(r.get(), &seen, &count)) << "no byte of the damaged page is read";
    EXPECT_LT(count, written);
    EXPECT_GT(count, 0u);
    EXPECT_FALSE(osf_failed(r->read_status())) << "the torn end is the end, not a failure";
    EXPECT_EQ(r->first_damaged_page(), 5u);
    int code = 0;
    const std::string out = dump(log_path, &code, "--checksums --pages");
    EXPECT_NE(out.find("end torn"), std::string::npos) << out;
}

// With no checksum on every page of the database, the pages the block writer
// writes still carry their own (flag and trailer), every one of a block, the
// last too: a last page torn by a crash while its block was written is then
// the torn end of the log, not log bytes.
TEST_F(RedoLogTest, EveryBlockPageCarriesItsChecksumAndATornLastPageEndsTheLog) {
    settings.checksums_on = 0;
    auto log = create_log();
    uint32_t written = 0;
    log->BeginAppend();
    while (log_page_index(log->current_page_id()) < 45 || log->current_offset() < 1000) {
        const std::vector<uint8_t> r = test_record(4, written++, 200);
        log->Write(r.data(), uint32_t(r.size()));
    }
    log->EndAppend();
    const uint32_t partial = log_page_index(log->current_page_id());
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    const uint32_t first = partial - 44;  // blocks of 20 pages, the first page index included
    for (uint32_t i = first; i < partial; ++i) {
        const std::vector<uint8_t> p = file_page(log_path, i);
        ASSERT_TRUE(p[6] & 0x08) << "page " << i << " was written without its checksum flag";
        ASSERT_EQ(page_get32(p.data(), 4096 - PAGE_TRAILER_SIZE), page_checksum(p.data(), 4096)) << "page " << i;
    }
    // The crash came while the block ending at page partial - 1 was written:
    // only the first half of its last page reached the disk, and nothing after.
    {
        std::fstream f(log_path, std::ios::binary | std::ios::in | std::ios::out);
        const std::vector<char> zeros(2048, 0);
        f.seekp(std::streamoff(partial - 1) * 4096 + 2048);
        f.write(zeros.data(), 2048);
        const std::vector<char> page(4096, 0);
        f.seekp(std::streamoff(partial) * 4096);
        f.write(page.data(), 4096);
    }
    auto r = open_log(log_path);
    std::map<uint8_t, std::vector<uint32_t>> seen;
    uint32_t count = 0;
    ASSERT_TRUE(read_records(r.get(), &seen, &count)) << "no byte of the torn page is read as a record";
    EXPECT_FALSE(osf_failed(r->read_status())) << "the torn end is the end, not a failure";
    EXPECT_EQ(r->first_damaged_page(), partial - 1);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, written);
    for (uint32_t s = 0; s < seen[4].size(); ++s) ASSERT_EQ(seen[4][s], s);
}

TEST_F(RedoLogTest, DamagedPageBeforeIntactOnesFailsTheRead) {
    auto log = create_log();
    write_five_pages(log.get());
    corrupt_page(log_path, 2);
    auto r = open_log(log_path);
    std::map<uint8_t, std::vector<uint32_t>> seen;
    uint32_t count = 0;
    read_records(r.get(), &seen, &count);
    EXPECT_TRUE(osf_failed(r->read_status()));
    EXPECT_EQ(r->read_status().code, LOG_STATUS_BAD_PAGE);
    // Only what page 1 held whole came back.
    EXPECT_LE(count, kUsable / 207 + 1);
    int code = 0;
    const std::string out = dump(log_path, &code, "--checksums --pages");
    EXPECT_NE(out.find("end damaged"), std::string::npos) << out;
    EXPECT_EQ(code, 2);
}

}  // namespace
