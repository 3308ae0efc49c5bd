// Log pages copied out of a running log for the mirroring partner and for a
// backup, and the mirroring branches of the log: the partner's runs at each
// edge (nothing asked, nothing new, the current page last, an empty page
// ending the run); a partner that follows eight writer tasks ends up with
// exactly the log's byte stream; a backup's pages from the file, from the
// block writer and the page being filled, with the final copy holding the
// log; blocks shipped as written (urgent for a waiting connection) and none
// while local writes are forbidden; every run sent before the log's own
// file holds it; reading that goes on with the
// partner's pages where the local log ends; the worker's activity while a
// page is written; and a SIGKILL after the partner was served: every page
// it got is in the log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/store/page_encoding.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/engine/log/test_mirror.h"
#include "tests/support/killed_child.h"
#include "tests/utils/tasking/tasking_helpers.h"
#include "utils/unix/os_file.h"

using namespace tasking_test;

namespace {

constexpr uint32_t kUsable = 4096 - 4;  // usable end of a page

// The test task's worker context for the length of a scope (made when the
// task has none).
struct WorkerScope {
    WorkerScope() {
        if (!wrk_current()) {
            wrk_context_create(tsk_current());
            made = true;
        }
    }
    ~WorkerScope() {
        if (made) wrk_context_destroy(tsk_current());
    }
    WorkerContext *get() const { return wrk_current(); }
    bool made = false;
};

class LogPartnerTest : public LogFixture {
protected:
    // n bytes of a pattern that tells every byte's place in the stream.
    void append(RedoLog *log, uint32_t n) {
        std::vector<uint8_t> b(n);
        for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t((written_ + i) * 131 + ((written_ + i) >> 8));
        log->BeginAppend();
        log->Write(b.data(), n);
        log->EndAppend();
        stream_.insert(stream_.end(), b.begin(), b.end());
        written_ += n;
    }
    // A page copy in disk form back in cache form; false when it is damaged.
    bool decode(uint8_t *page, uint32_t index) {
        PageEncodingSettings enc = settings.encoding();
        return page_checksum_ok(&enc, kPageSize, page) && page_decode(&enc, page, index, false, false, true, false);
    }
    // The log bytes of decoded pages.
    static void bytes_of(const uint8_t *page, std::vector<uint8_t> *out) {
        out->insert(out->end(), page + LOG_PAGE_HEADER_SIZE, page + log_page_used(page));
    }
    std::vector<uint8_t> stream_;
    uint32_t written_ = 0;
};

TEST_F(LogPartnerTest, PartnerRunsAtTheirEdges) {
    auto log = create_log();
    TestMirror mirror;
    log->set_mirror(&mirror, nullptr);
    std::vector<uint8_t> buf(8 * kPageSize);
    uint32_t flag = 7;
    uint16_t used = 0;
    // An empty log: the current page holds no records and is not counted.
    EXPECT_EQ(log->ReadPagesForPartner(buf.data(), 8, 1, &flag, &used), 0u);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(used, 0);
    append(log.get(), 100);
    struct Case {
        const char *what;
        uint32_t count, first;
        uint16_t partner_used;
        uint32_t pages, flag;
        uint16_t used;
        int shipping;
    } cases[] = {
        {"nothing asked", 0, 1, 0, 0, 0, 0, 0},
        {"beyond the current page", 8, 2, 0, 0, 0, 0, 0},
        {"the current page", 8, 1, 0, 1, 1, 120, 0},
        {"nothing new since", 8, 1, 120, 0, 0, 0, 1},
        {"less than the partner holds", 8, 1, 60, 1, 1, 120, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        flag = 9;
        used = c.partner_used;
        EXPECT_EQ(log->ReadPagesForPartner(buf.data(), c.count, c.first, &flag, &used), c.pages);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(mirror.shipping_enabled, c.shipping);
    }
    // More records: the page the request wrote into the file is never
    // written again (a torn write of it would lose what it holds); they go
    // on at the next page, and the same request gives both.
    append(log.get(), 100);
    used = 120;
    ASSERT_EQ(log->ReadPagesForPartner(buf.data(), 8, 1, &flag, &used), 2u);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(used, 120);
    // A run from an older page: pages from the file, the current page last.
    append(log.get(), 3 * kUsable);
    const uint32_t current = log->CurrentPage(0, nullptr);
    ASSERT_EQ(current, 6u);
    used = 0;
    ASSERT_EQ(log->ReadPagesForPartner(buf.data(), 8, 1, &flag, &used), 6u);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(used, log->current_offset());
    std::vector<uint8_t> got;
    for (uint32_t i = 0; i < 6; ++i) {
        uint8_t *page = buf.data() + size_t(i) * kPageSize;
        ASSERT_TRUE(decode(page, 1 + i)) << "page " << 1 + i << " in its disk form";
        EXPECT_EQ(log_stored_id(page), log_page_id(1 + i));
        bytes_of(page, &got);
    }
    EXPECT_EQ(got, stream_) << "the run carries the log's bytes, in order";
    // A shorter run stops at its count, without the current page.
    ASSERT_EQ(log->ReadPagesForPartner(buf.data(), 2, 1, &flag, &used), 2u);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(used, 0);
    // Full pages were forced into the file for the partner: the file holds them.
    for (uint32_t i = 3; i < 6; ++i) {
        std::vector<uint8_t> page(kPageSize);
        ASSERT_TRUE(log_read_checked_page(&db, log->log_file(), i, page.data(), kPageSize)) << i;
        EXPECT_EQ(log_page_used(page.data()), kUsable);
    }
    // Forcing pages out for the partner ships them as the writers' own
    // writes do: the full pages as a block, the page being filled as a
    // flush writes it (it is sealed then and no writer writes it again).
    // Every page shipped is the file's copy of it.
    for (const TestMirror::Run &run : mirror.runs)
        for (uint32_t i = 0; i < run.count; ++i) {
            const uint32_t index = log_page_index(run.first_id) + i;
            std::vector<uint8_t> sent(run.bytes.begin() + long(i) * kPageSize, run.bytes.begin() + long(i + 1) * kPageSize);
            std::vector<uint8_t> page(kPageSize);
            ASSERT_TRUE(log_read_checked_page(&db, log->log_file(), index, page.data(), kPageSize)) << index;
            ASSERT_EQ(log_page_used(sent.data()), log_page_used(page.data())) << index;
            EXPECT_EQ(0, memcmp(sent.data() + 20, page.data() + 20, log_page_used(page.data()) - 20)) << index;
        }
    log->CloseFiles();
}

// A run that stops at its count before the page being filled still writes
// that page into the file (the run must see every complete page there):
// written so, it is sealed and no writer writes or ships it again, so it
// goes to the partner and into the mirror log file right then. A push's
// catch-up bounded by the page being filled when it began stopped so, and
// the page a writer had filled since was never shipped: the mirror's log
// had a hole there and a synchronous commit on it was answered without the
// mirror holding it.
TEST_F(LogPartnerTest, APageBeingFilledThatARunWritesReachesThePartnerAndTheMirrorFile) {
    const std::string mirror_file = dir + "/db.mlg";
    auto log = create_log(mirror_file.c_str());
    TestMirror mirror;
    log->set_mirror(&mirror, nullptr);
    append(log.get(), 3 * kUsable + 100);
    ASSERT_EQ(4u, log->CurrentPage(0, nullptr));
    std::vector<uint8_t> buf(8 * kPageSize);
    uint32_t flag = 7;
    uint16_t used = 0;
    ASSERT_EQ(2u, log->ReadPagesForPartner(buf.data(), 2, 1, &flag, &used));
    EXPECT_EQ(0u, flag) << "the run stopped before the page being filled";
    // More records go on at the next page and are flushed as a writer does.
    append(log.get(), 200);
    ASSERT_TRUE(log->FlushDurable());
    // Every page with records went to the partner, the run's stop or not.
    std::vector<int> shipped(6, 0);
    for (const TestMirror::Run &run : mirror.runs)
        for (uint32_t i = 0; i < run.count; ++i) {
            const uint32_t index = log_page_index(run.first_id) + i;
            if (index < shipped.size() &&
                log_page_used(reinterpret_cast<const uint8_t *>(run.bytes.data()) + size_t(i) * kPageSize) >
                    LOG_PAGE_HEADER_SIZE)
                ++shipped[index];
        }
    for (uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(1, shipped[i]) << "page " << i << " shipped once";
    // The log file and the mirror log file hold the same pages.
    log->CloseFiles();
    const std::string a = read_file(log_path), b = read_file(mirror_file);
    for (uint32_t i = 1; i <= 5; ++i)
        EXPECT_EQ(a.substr(size_t(i) * kPageSize, kPageSize), b.substr(size_t(i) * kPageSize, kPageSize)) << "page " << i;
}

// Flushes leave pages part filled (sealed, never written again): a reader
// on a mirrored database goes on past them while the local file holds the
// pages after them, and keeps its place at the last one, where more may
// still come from the partner.
TEST_F(LogPartnerTest, AMirroredReaderGoesOnPastSealedPages) {
    {
        auto log = create_log();
        for (int round = 0; round < 5; ++round) {
            append(log.get(), 300 + 700 * uint32_t(round));
            ASSERT_TRUE(log->FlushDurable());
            ASSERT_TRUE(log->page_sealed());
        }
        log->CloseFiles();
    }
    TestMirror mirror;
    mirror.role = LOG_MIRROR_MIRROR;
    auto r = std::make_unique<RedoLog>(&db);
    r->set_mirror(&mirror, nullptr);
    ASSERT_FALSE(osf_failed(r->OpenForReading(log_path.c_str(), nullptr)));
    std::vector<uint8_t> back(stream_.size());
    ASSERT_EQ(r->Read(back.data(), uint32_t(back.size())), 1);
    EXPECT_EQ(back, stream_);
    uint8_t more;
    EXPECT_EQ(r->Read(&more, 1), 0);
    EXPECT_EQ(log_page_index(r->current_page_id()), 5u) << "the reader keeps its place at the last page";
    EXPECT_EQ(mirror.roles_asked, 0) << "the local log has not run out";
    r->CloseFiles();
}

TEST_F(LogPartnerTest, APartnerFollowingEightWritersGetsTheWholeStream) {
    auto log = create_log();
    TestMirror mirror;
    log->set_mirror(&mirror, nullptr);
    constexpr int kWriters = 8, kRecords = 400;
    std::vector<Body> bodies(kWriters);
    std::vector<Task *> tasks(kWriters);
    std::atomic<int> writing{kWriters};
    for (int w = 0; w < kWriters; ++w) {
        bodies[w].fn = [&, w] {
            uint32_t rnd = 99u + uint32_t(w);
            for (int s = 0; s < kRecords; ++s) {
                rnd = rnd * 1103515245u + 12345u;
                std::vector<uint8_t> r(9 + (rnd >> 16) % 500, uint8_t(w));
                log_put32(r.data(), 0, uint32_t(s));
                log_put32(r.data(), 4, uint32_t(r.size()));
                log->BeginAppend();
                log->Write(r.data(), uint32_t(r.size()));
                log->EndAppend();
            }
            --writing;
        };
        tasks[w] = spawn(bodies[w], "log writer");
    }
    // The partner: full pages it keeps, the current page it asks for again
    // until it has grown full.
    std::vector<std::vector<uint8_t>> pages;  // decoded, by index - 1
    uint32_t next = 1;
    uint16_t partner_used = 0;
    std::vector<uint8_t> buf(4 * kPageSize);
    Body partner;
    bool damaged = false;
    partner.fn = [&] {
        for (;;) {
            const bool last_round = writing.load() == 0;
            if (last_round) log->Flush();
            uint32_t flag = 0;
            uint16_t used = partner_used;
            const uint32_t n = log->ReadPagesForPartner(buf.data(), 4, next, &flag, &used);
            for (uint32_t i = 0; i < n; ++i) {
                std::vector<uint8_t> page(buf.begin() + size_t(i) * kPageSize, buf.begin() + size_t(i + 1) * kPageSize);
                if (!decode(page.data(), next + i)) damaged = true;
                if (pages.size() < next + i) pages.resize(next + i);
                pages[next + i - 1] = page;
            }
            if (n > 0) {
                const uint32_t last = next + n - 1;
                // The current page is asked for again until it has grown full
                // and the log has moved on.
                next = flag ? last : last + 1;
                partner_used = flag ? used : 0;
            }
            if (last_round && n == 0) break;
            tsk_sleep_ms(1);
        }
    };
    Task *pt = spawn(partner, "partner");
    for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(finished(bodies[w], tasks[w]));
    ASSERT_TRUE(finished(partner, pt, 120000));
    EXPECT_FALSE(damaged);
    EXPECT_GE(mirror.shipping_enabled, 1) << "catching up ended with the partner holding every byte";
    ASSERT_TRUE(log->FlushDurable());
    const uint32_t end = log->CurrentPage(0, nullptr);
    log->CloseFiles();

    // Page for page the partner holds the file's log bytes.
    auto r = open_log(log_path);
    ASSERT_GE(pages.size(), size_t(end));
    for (uint32_t i = 1; i <= end; ++i) {
        std::vector<uint8_t> page(kPageSize);
        ASSERT_TRUE(log_read_checked_page(&db, r->log_file(), i, page.data(), kPageSize)) << i;
        const std::vector<uint8_t> &mine = pages[i - 1];
        ASSERT_EQ(mine.size(), kPageSize) << "page " << i << " never reached the partner";
        ASSERT_EQ(log_page_used(mine.data()), log_page_used(page.data())) << i;
        ASSERT_EQ(0, memcmp(mine.data() + 20, page.data() + 20, log_page_used(page.data()) - 20)) << i;
    }
    // And the stream holds every record of every writer, each whole.
    std::vector<uint8_t> all;
    for (uint32_t i = 1; i <= end; ++i) bytes_of(pages[i - 1].data(), &all);
    std::vector<int> seen(kWriters, 0);
    size_t at = 0;
    while (at < all.size()) {
        ASSERT_GE(all.size() - at, 9u);
        const uint32_t size = log_get32(all.data(), uint32_t(at + 4));
        const uint8_t w = all[at + 8];
        ASSERT_LT(w, kWriters);
        ASSERT_EQ(log_get32(all.data(), uint32_t(at)), uint32_t(seen[w])) << "writer " << int(w);
        ++seen[w];
        at += size;
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(seen[w], kRecords) << w;
}

TEST_F(LogPartnerTest, BackupCopiesFromTheFileTheBlocksAndTheCurrentPage) {
    auto log = create_log();
    std::vector<uint8_t> buf(8 * kPageSize);
    uint32_t bytes = 7;
    const LogConnections none;
    // An empty log has nothing past its page 1.
    EXPECT_EQ(log->ReadPagesForBackup(2, buf.data(), kPageSize, false, true, false, false, &bytes, nullptr, none),
              LOG_BACKUP_NOTHING);
    EXPECT_EQ(bytes, 0u);
    // Three full pages in the block writer's current block, a fourth being filled.
    append(log.get(), 3 * (kUsable - 20) + 300);
    ASSERT_EQ(log->OldestUnwrittenPage(), 1u);
    // Without waiting nothing unwritten is copied.
    EXPECT_EQ(log->ReadPagesForBackup(1, buf.data(), 4 * kPageSize, false, false, false, false, &bytes, nullptr, none),
              LOG_BACKUP_COPIED);
    EXPECT_EQ(bytes, 0u);
    // With waiting a page of the block writer comes from memory, one at a
    // time, each of the three as logged, the newest too.
    std::vector<uint8_t> got;
    for (uint32_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(
            log->ReadPagesForBackup(i, buf.data(), 4 * kPageSize, false, true, false, false, &bytes, nullptr, none),
            LOG_BACKUP_COPIED);
        ASSERT_EQ(bytes, kPageSize) << "page " << i;
        ASSERT_TRUE(decode(buf.data(), i)) << "page " << i;
        EXPECT_EQ(log_page_used(buf.data()), kUsable) << "page " << i;
        bytes_of(buf.data(), &got);
    }
    ASSERT_LE(got.size(), stream_.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream_.begin())) << "the three pages hold the log's first bytes";
    EXPECT_EQ(got.size(), 3 * (kUsable - 20));
    got.clear();
    // Once written, pages come from the file in their disk form, up to the
    // oldest unwritten page.
    ASSERT_TRUE(log->Flush());
    EXPECT_EQ(log->ReadPagesForBackup(1, buf.data(), 8 * kPageSize, false, true, false, false, &bytes, nullptr, none),
              LOG_BACKUP_COPIED);
    ASSERT_EQ(bytes, 3 * kPageSize) << "the page being filled is not read from the file";
    got.clear();
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(decode(buf.data() + size_t(i) * kPageSize, 1 + i));
        bytes_of(buf.data() + size_t(i) * kPageSize, &got);
    }
    // The newest page, final: copied with the log held by the log operation.
    EXPECT_EQ(log->ReadPagesForBackup(4, buf.data(), 8 * kPageSize, true, true, false, false, &bytes, nullptr, none),
              LOG_BACKUP_HELD);
    ASSERT_EQ(bytes, kPageSize);
    ASSERT_TRUE(decode(buf.data(), 4));
    bytes_of(buf.data(), &got);
    EXPECT_EQ(got, stream_) << "the backup's pages hold the whole log";
    log->EndLogOperation(nullptr);
    // Not final: the newest page is copied and the log is not held.
    EXPECT_EQ(log->ReadPagesForBackup(4, buf.data(), kPageSize, false, true, false, false, &bytes, nullptr, none),
              LOG_BACKUP_HELD);
    log->CloseFiles();
}

TEST_F(LogPartnerTest, AFinalCopyTheLogOperationRefusesIsRetriedOrGivenUp) {
    auto log = create_log();
    append(log.get(), 100);
    // A connection whose transaction holds changes refuses a log operation
    // that asks for no open transactions.
    Connection busy;
    busy.number = 5;
    busy.undo_log = new UndoLog(&db, log->log_file(), 5, false);
    busy.undo_log->LogCountFiller(1);
    ASSERT_TRUE(busy.undo_log->HasChanges());
    Connection *list[] = {&busy};
    const LogConnections connections{list, 1};
    std::vector<uint8_t> buf(kPageSize);
    uint32_t bytes = 9;
    EXPECT_EQ(log->ReadPagesForBackup(1, buf.data(), kPageSize, true, true, true, false, &bytes, &busy, connections),
              LOG_BACKUP_NOT_HELD);
    EXPECT_EQ(bytes, 0u);
    // With retry it tries again every 500 ms; a cancel ends the wait with
    // the interrupt raised.
    {
        a_request request;
        RequestScope scope(&request);
        WorkerScope worker;
        WorkerContext *w = worker.get();
        ASSERT_NE(w, nullptr);
        wrk_cancel(w);
        EXPECT_EQ(log->ReadPagesForBackup(1, buf.data(), kPageSize, true, true, true, true, &bytes, &busy, connections),
                  LOG_BACKUP_ERROR);
        EXPECT_EQ(request.error.entry, uint32_t(ERR_INTERRUPTED));
        wrk_end_request(w);
    }
    // Once the transaction is over the final copy holds the log.
    delete busy.undo_log;
    busy.undo_log = new UndoLog(&db, log->log_file(), 5, false);
    EXPECT_EQ(log->ReadPagesForBackup(1, buf.data(), kPageSize, true, true, true, false, &bytes, &busy, connections),
              LOG_BACKUP_HELD);
    EXPECT_EQ(bytes, kPageSize);
    log->EndLogOperation(&busy);
    delete busy.undo_log;
    busy.undo_log = nullptr;
    log->CloseFiles();
}

TEST_F(LogPartnerTest, BlocksAreShippedAsWrittenAndNotWhileLocalWritesAreForbidden) {
    auto log = create_log();
    TestMirror mirror;
    log->set_mirror(&mirror, nullptr);
    // 16 pages make a block: the 17th page switch writes and ships it.
    append(log.get(), 17 * (kUsable - 20) + 10);
    ASSERT_EQ(mirror.run_count(), 1u);
    EXPECT_EQ(mirror.runs[0].first_id, log_page_id(1));
    EXPECT_EQ(mirror.runs[0].count, 16u);
    EXPECT_FALSE(mirror.runs[0].urgent);
    // The run shipped is the run written to the file.
    for (uint32_t i = 0; i < 16; ++i) {
        const uint8_t *sent = reinterpret_cast<const uint8_t *>(mirror.runs[0].bytes.data()) + size_t(i) * kPageSize;
        std::vector<uint8_t> page(kPageSize);
        ASSERT_TRUE(log_read_checked_page(&db, log->log_file(), 1 + i, page.data(), kPageSize)) << i;
        EXPECT_EQ(log_stored_id(sent), log_page_id(1 + i));
        ASSERT_EQ(log_page_used(sent), kUsable);
        EXPECT_EQ(0, memcmp(sent + 20, page.data() + 20, kUsable - 20)) << i;
    }
    // A connection waiting on the partner makes the writes urgent.
    Connection c;
    c.number = 3;
    c.mirror_flags = 0x02;
    WorkerScope worker;
    WorkerContext *w = worker.get();
    ASSERT_NE(w, nullptr);
    Connection *before = w->connection;
    w->connection = &c;
    ASSERT_TRUE(log->Flush());
    w->connection = before;
    ASSERT_EQ(mirror.run_count(), 3u) << "the block, then the partly filled page";
    EXPECT_TRUE(mirror.runs[1].urgent);
    EXPECT_EQ(mirror.runs[1].first_id, log_page_id(17));
    EXPECT_EQ(mirror.runs[2].first_id, log_page_id(18));
    EXPECT_FALSE(mirror.runs[2].urgent);
    const std::string file = read_file(log_path);
    // While local writes are forbidden nothing is written or shipped.
    mirror.local_writes_forbidden = true;
    const uint32_t writes = log->page_writes();
    append(log.get(), 17 * (kUsable - 20));
    ASSERT_TRUE(log->Flush());
    EXPECT_EQ(mirror.run_count(), 3u);
    EXPECT_EQ(log->page_writes(), writes);
    EXPECT_EQ(read_file(log_path).substr(18 * kPageSize, kPageSize), std::string(file.substr(18 * kPageSize, kPageSize)))
        << "the file is left as it was";
    mirror.local_writes_forbidden = false;
    log->CloseFiles();
}

// The partner gets every run before the log's own file holds it: a crash
// between the two then leaves the partner with more of the log, never the
// file with records the partner lacks (which a primary started again as the
// mirror would hold apart from its new primary's log).
TEST_F(LogPartnerTest, EveryRunReachesThePartnerBeforeTheLogsOwnFile) {
    auto log = create_log();
    TestMirror mirror;
    int sent = 0, already_in_file = 0;
    mirror.on_send = [&](const uint8_t *pages, uint32_t count, uint32_t first_id) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t *p = pages + size_t(i) * kPageSize;
            std::vector<uint8_t> held(kPageSize);
            const uint32_t index = log_page_index(first_id) + i;
            ++sent;
            if (log_read_checked_page(&db, log->log_file(), index, held.data(), kPageSize) &&
                log_page_used(held.data()) >= log_page_used(p) && log_page_used(p) > LOG_PAGE_HEADER_SIZE)
                ++already_in_file;
        }
    };
    log->set_mirror(&mirror, nullptr);
    // A block of 16 pages, then the page being filled made durable, then
    // more of it after its seal.
    append(log.get(), 17 * (kUsable - 20) + 10);
    ASSERT_TRUE(log->FlushDurable());
    append(log.get(), 100);
    ASSERT_TRUE(log->FlushDurable());
    EXPECT_EQ(19, sent) << "16 pages, the 17th and the 18th, then the 19th after the seal";
    EXPECT_EQ(0, already_in_file) << "pages the file held before the partner had them";
    // Each of them is in the file afterwards.
    for (uint32_t i = 1; i <= 19; ++i) {
        std::vector<uint8_t> page(kPageSize);
        ASSERT_TRUE(log_read_checked_page(&db, log->log_file(), i, page.data(), kPageSize)) << i;
        EXPECT_GT(log_page_used(page.data()), uint32_t(LOG_PAGE_HEADER_SIZE)) << i;
    }
    log->CloseFiles();
}

TEST_F(LogPartnerTest, ReadingGoesOnWithThePartnersPagesWhereTheLocalLogEnds) {
    {
        auto log = create_log();
        append(log.get(), 3 * (kUsable - 20) + 500);
        ASSERT_TRUE(log->FlushDurable());
        log->CloseFiles();
    }
    // The partner has pages 2 to 4; the local copy stops after page 1.
    std::vector<std::vector<uint8_t>> partner(3, std::vector<uint8_t>(kPageSize));
    {
        auto full = open_log(log_path);
        for (uint32_t i = 0; i < 3; ++i)
            ASSERT_TRUE(log_read_checked_page(&db, full->log_file(), 2 + i, partner[i].data(), kPageSize));
    }
    const std::string local = dir + "/local.log";
    {
        const std::string bytes = read_file(log_path);
        // Pages 2 on were never written here: they read back as zeros.
        std::string cut = bytes.substr(0, 2 * kPageSize) + std::string(bytes.size() - 2 * kPageSize, '\0');
        write_file(local, cut);
    }
    struct Case {
        const char *what;
        int role;
        size_t partner_pages;
        size_t bytes_read;  // of the stream
        bool failed;
    } cases[] = {
        {"as the primary recovery ends with the local log", LOG_MIRROR_PRIMARY, 3, kUsable - 20, false},
        {"as the mirror the partner's pages follow", LOG_MIRROR_MIRROR, 3, 0, false},
        {"the partner runs out", LOG_MIRROR_MIRROR, 1, 2 * (kUsable - 20), true},
        {"mirroring gave up", LOG_MIRROR_GIVEN_UP, 3, kUsable - 20, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestMirror mirror;
        mirror.role = c.role;
        mirror.given_up = c.role == LOG_MIRROR_GIVEN_UP;
        for (size_t i = 0; i < c.partner_pages; ++i) mirror.partner_pages.push_back(partner[i]);
        auto r = std::make_unique<RedoLog>(&db);
        r->set_mirror(&mirror, nullptr);
        ASSERT_FALSE(osf_failed(r->OpenForReading(local.c_str(), nullptr)));
        std::vector<uint8_t> back;
        uint8_t b[97];
        size_t want = c.bytes_read ? c.bytes_read : stream_.size();
        while (back.size() < want) {
            const uint32_t n = uint32_t(std::min<size_t>(sizeof b, want - back.size()));
            if (!r->Read(b, n)) break;
            back.insert(back.end(), b, b + n);
        }
        EXPECT_EQ(back.size(), want);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), stream_.begin()));
        uint8_t more;
        EXPECT_EQ(r->Read(&more, 1), 0) << "nothing past the end";
        EXPECT_EQ(mirror.roles_asked, 1);
        EXPECT_EQ(mirror.role_page, log_page_id(1)) << "asked at the last local page";
        EXPECT_EQ(mirror.role_offset, kUsable);
        if (c.role == LOG_MIRROR_MIRROR) {
            EXPECT_TRUE(r->partner_feed());
            ASSERT_FALSE(mirror.asked_after.empty());
            EXPECT_EQ(mirror.asked_after[0], 1u);
        }
        if (c.failed) {
            EXPECT_EQ(r->read_status().code, LOG_STATUS_NO_MORE_PAGES);
            EXPECT_EQ(r->current_page_id(), 0u);
        } else if (c.role == LOG_MIRROR_MIRROR) {
            // The last partner page is not full: a mirrored reader keeps its
            // place there for bytes still to come.
            EXPECT_EQ(r->current_page_id(), log_page_id(4));
            EXPECT_FALSE(osf_failed(r->read_status()));
        } else {
            EXPECT_EQ(r->current_page_id(), 0u) << "the primary's reading ends with the local log";
            EXPECT_FALSE(osf_failed(r->read_status()));
        }
        r->CloseFiles();
    }
}

// The worker's activity seen from inside the file write.
std::atomic<int> g_activity_seen{-1};
int activity_hook(int op, const OSFile *f, uint64_t, uint32_t) {
    if (op == OSF_FAULT_WRITE && f->name && strstr(f->name, ".log")) {
        WorkerContext *w = wrk_current();
        if (w) g_activity_seen = w->activity;
    }
    return 0;
}

TEST_F(LogPartnerTest, AWorkerWritingALogPageSaysSo) {
    auto log = create_log();
    append(log.get(), 50);
    WorkerScope worker;
    WorkerContext *w = worker.get();
    ASSERT_NE(w, nullptr);
    w->activity = 0;
    osf_fault_hook = activity_hook;
    const bool ok = log->Flush();
    osf_fault_hook = nullptr;
    ASSERT_TRUE(ok);
    EXPECT_EQ(g_activity_seen.load(), int(WRK_ACTIVITY_LOG_PAGE_WRITE));
    EXPECT_EQ(w->activity, 0) << "cleared after the write";
    log->CloseFiles();
}

TEST_F(LogPartnerTest, EveryPageThePartnerGotIsInTheLogFileAfterAKill) {
    const std::string side = dir + "/partner.pages";
    PipedChild child;
    ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
        auto log = create_log();
        FILE *out = fopen(side.c_str(), "wb");
        if (!out) _exit(2);
        std::vector<uint8_t> buf(4 * kPageSize);
        uint32_t next = 1;
        uint16_t partner_used = 0;
        for (int round = 0;; ++round) {
            append(log.get(), 700 + uint32_t(round * 97) % 900);
            uint32_t flag = 0;
            uint16_t used = partner_used;
            const uint32_t n = log->ReadPagesForPartner(buf.data(), 4, next, &flag, &used);
            if (n) {
                if (fwrite(buf.data(), kPageSize, n, out) != n || fflush(out) != 0 || fsync(fileno(out)) != 0) _exit(3);
                const uint32_t last = next + n - 1;
                next = flag && used < kUsable ? last : last + 1;
                partner_used = flag && used < kUsable ? used : 0;
            }
            (void)!write(fd, "p", 1);
        }
    }));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(wait_for_child_byte(child.from_child, 'p', 60000)) << i;
    int status = 0;
    ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
    close_child_pipe(&child);
    ASSERT_TRUE(ended_by_sigkill(status)) << status;

    const std::string sent = read_file(side);
    ASSERT_GE(sent.size(), size_t(kPageSize));
    auto r = open_log(log_path);
    size_t checked = 0;
    for (size_t at = 0; at + kPageSize <= sent.size(); at += kPageSize) {
        std::vector<uint8_t> mine(sent.begin() + long(at), sent.begin() + long(at + kPageSize));
        std::vector<uint8_t> copy;
        // The index is inside the header part the disk form moves: find it
        // by decoding against each candidate the file has.
        bool found = false;
        for (uint32_t i = 1; i < r->page_count() && !found; ++i) {
            copy = mine;
            if (!decode(copy.data(), i) || log_stored_id(copy.data()) != log_page_id(i)) continue;
            found = true;
            std::vector<uint8_t> page(kPageSize);
            ASSERT_TRUE(log_read_checked_page(&db, r->log_file(), i, page.data(), kPageSize)) << i;
            ASSERT_GE(log_page_used(page.data()), log_page_used(copy.data())) << "page " << i;
            ASSERT_EQ(0, memcmp(copy.data() + 20, page.data() + 20, log_page_used(copy.data()) - 20)) << i;
        }
        ASSERT_TRUE(found) << "copy at " << at;
        ++checked;
    }
    EXPECT_GE(checked, 10u);
}

}  // namespace
