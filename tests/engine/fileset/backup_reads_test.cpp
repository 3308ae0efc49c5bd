// Reading a database for an image copy and mending the copy: the backup
// record's rules; a copy of dbspace 0 read range by range (into the
// checkpoint log above the data pages) while writer tasks change pages and
// the cache writes them out, repaired from the pre-images it carries into
// the database as of the last checkpoint, a damaged page of the copy
// included; the header's form in a backup; the transaction log's paths
// through its backup source.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <set>
#include <vector>

#include "engine/log/backup_buffers.h"
#include "engine/store/backup_copies.h"
#include "engine/store/backup_reads.h"
#include "engine/store/fileset.h"
#include "engine/store/page_encoding.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/utils/tasking/tasking_helpers.h"

namespace {

constexpr uint32_t kPages = 160;
constexpr uint32_t kValueOffset = 200;

uint32_t start_value(uint32_t i) { return 1000 + i; }

class BackupReads : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        main_path = make_file(0, "main.odb", kPages, [](uint32_t i, uint8_t *p) {
            if (i >= 11) page_put32(p, kValueOffset, start_value(i));
        });
        open_main(40);
    }
    void TearDown() override {
        for (OSFile &f : targets) osf_close(&f);
        drop_files();
        StoreFixture::TearDown();
    }
    void set_value(uint32_t index, uint32_t value) { change_page_word(index, kValueOffset, value); }
    OSFile *target(uint32_t i, const char *name) {
        OSFile *f = &targets[i];
        osf_init_named(f, (dir + "/" + name).c_str());
        OSStatus st = osf_open(f, O_RDWR | O_CREAT | O_TRUNC, 16, 1, 0600, 1, nullptr);
        EXPECT_FALSE(osf_failed(st)) << st.code;
        return f;
    }
    // The copy's page i, decoded as a page of dbspace 0.
    std::vector<uint8_t> copy_page(OSFile *f, uint32_t i) {
        std::vector<uint8_t> p(kStorePageSize);
        uint32_t done = 0;
        EXPECT_FALSE(osf_failed(osf_read_blocks(f, p.data(), kStorePageSize, i, kStorePageSize, &done)));
        PageEncodingSettings enc = ckpt_encoding(fileset_find(&db, 0));
        EXPECT_TRUE(page_decode(&enc, p.data(), i, false, false, true, false)) << "page " << i;
        return p;
    }
    OSFile targets[2];
};

TEST(BackupRecordRules, CountersAndBoundDecideWhichPreImagesApply) {
    DbFileDatabase db;
    BackupRecord r;
    backup_record_init(&r, &db, 100, 0);
    const uint32_t p = page_number_make(0, 40);
    EXPECT_FALSE(backup_record_needs(&r, p, 100)) << "not above the start";
    EXPECT_TRUE(backup_record_needs(&r, p, 101));
    backup_record_add(&r, p, 101);  // no bound: nothing kept
    EXPECT_TRUE(backup_record_needs(&r, p, 150));
    backup_record_free(&r);

    backup_record_init(&r, &db, 100, 200);
    struct Case {
        uint64_t counter;
        bool before, after;  // needed before and after the page was added at counter 150
    } cases[] = {{99, false, false}, {150, true, true}, {199, true, true}, {200, false, false}, {500, false, false}};
    for (const Case &c : cases) EXPECT_EQ(backup_record_needs(&r, p, c.counter), c.before) << c.counter;
    backup_record_add(&r, p, 150);
    backup_record_add(&r, page_number_make(0, 41), 250);  // at or above the bound: not recorded
    for (const Case &c : cases) EXPECT_EQ(backup_record_needs(&r, p, c.counter), c.after) << c.counter;
    EXPECT_TRUE(backup_record_needs(&r, page_number_make(0, 41), 250)) << "not written yet";
    EXPECT_FALSE(backup_record_needs(&r, page_number_make(1, 41), 250)) << "no set of the page's dbspace yet";
    backup_record_free(&r);
}

TEST_F(BackupReads, AnImageCopyTakenWhileWritersRunIsRepairedToTheLastCheckpoint) {
    // Pages changed since the checkpoint and written out: the file holds
    // their new images, the checkpoint log their pre-images.
    std::set<uint32_t> changed;
    for (uint32_t i = 11; i < kPages; i += 3) {
        set_value(i, 500000 + i);
        changed.insert(i);
    }
    flush_pages();

    std::vector<uint8_t> header(kStorePageSize);
    ASSERT_EQ(backup_begin_copy(&db, header.data()), 1);
    BackupReadState state;
    std::vector<uint8_t> info(kStorePageSize);
    state.flags = BACKUP_STATE_KEEP_INFO;
    state.main_header = header.data();
    state.info_page = info.data();

    std::atomic<bool> stop{false};
    std::vector<tasking_test::Body> writers(2);
    std::vector<Task *> tasks;
    for (int w = 0; w < 2; ++w) {
        writers[w].fn = [this, w, &stop] {
            uint32_t x = 777u + uint32_t(w) * 31u;
            for (int n = 0; n < 400 && !stop.load(); ++n) {
                x = x * 1103515245u + 12345u;
                set_value(11 + (x >> 8) % (kPages - 11), 900000 + uint32_t(n));
            }
        };
        tasks.push_back(tasking_test::spawn(writers[w], "copy writer"));
    }
    OSFile *copy = target(0, "copy.odb");
    std::vector<uint8_t> buffer(8 * kStorePageSize);
    uint32_t first = 0, read = 0, total = 0;
    do {
        ASSERT_TRUE(backup_read_range(&db, 0, first, buffer.data(), uint32_t(buffer.size()), &read, &state));
        uint32_t done = 0;
        ASSERT_FALSE(osf_failed(osf_write_blocks(copy, buffer.data(), read, first, kStorePageSize, &done)));
        first += read / kStorePageSize;
        total += read / kStorePageSize;
    } while (read > 0);
    stop = true;
    for (int w = 0; w < 2; ++w) ASSERT_TRUE(tasking_test::finished(writers[w], tasks[w]));
    backup_end(&db);
    EXPECT_GT(total, kPages) << "the copy carries the checkpoint log above the data pages";
    // The kept page 5 describes the log pages the copy carries.
    uint32_t done = 0;
    ASSERT_FALSE(osf_failed(osf_write_blocks(copy, info.data(), kStorePageSize, CKPT_INFO_PAGE, kStorePageSize, &done)));

    EXPECT_EQ(reinterpret_cast<DbFileHeader *>(copy_page(copy, 0).data())->state & HDR_STATE_PAGE_COUNT_VALID, 0u)
        << "no log goes with the copy: its page count is not claimed";
    // Before the repair the copy holds changed pages; one is damaged too.
    const uint32_t damaged = *changed.begin();
    uint32_t newer = 0;
    for (uint32_t i : changed) newer += page_get32(copy_page(copy, i).data(), kValueOffset) != start_value(i);
    EXPECT_GT(newer, 0u);
    std::vector<uint8_t> junk(kStorePageSize, 0x5C);
    ASSERT_FALSE(osf_failed(osf_write_blocks(copy, junk.data(), kStorePageSize, damaged, kStorePageSize, &done)));

    BackupBufferPool pool(2, 4 * kStorePageSize);
    BackupImageCopy image;
    image.targets[0] = copy;
    image.pages[0] = kPages;
    image.pool = &pool;
    image.counter_floor = db.modification_counter.load();
    ASSERT_TRUE(backup_repair_copy(&db, &image));

    uint64_t highest = 0;
    for (uint32_t i = 11; i < kPages; ++i) {
        if (i == CKPT_INFO_PAGE) continue;
        std::vector<uint8_t> p = copy_page(copy, i);
        EXPECT_EQ(page_get32(p.data(), kValueOffset), start_value(i)) << "page " << i;
        highest = std::max(highest, page_decoded_counter(page_get64(p.data(), PAGE_OFF_MOD_COUNTER)));
    }
    std::vector<uint8_t> h = copy_page(copy, 0);
    EXPECT_GT(page_decoded_counter(page_get64(h.data(), PAGE_OFF_MOD_COUNTER)), highest);
    const uint64_t header_counter = page_decoded_counter(page_get64(h.data(), PAGE_OFF_MOD_COUNTER));
    EXPECT_GE(header_counter, image.counter_floor);
    std::vector<uint8_t> p5 = copy_page(copy, CKPT_INFO_PAGE);
    EXPECT_EQ(ckpt_read_record(p5.data(), CKPT_OFF_RECORD_A).start_page, 0u) << "the copy opens with an empty log";
    // A start takes its database counter from page 5 alone: the copy's last
    // checkpoint is at its header's counter, above every page it holds.
    for (uint32_t offset : {uint32_t(CKPT_OFF_RECORD_A), uint32_t(CKPT_OFF_RECORD_B)})
        EXPECT_EQ(ckpt_read_record(p5.data(), offset).last_checkpoint_counter, header_counter) << offset;
    EXPECT_EQ(osf_size_blocks(copy, 12), kPages) << "the copy keeps exactly its pages";
}

TEST_F(BackupReads, TheHeaderCarriesTheBackupMarkAndPageFiveAnEmptyLog) {
    settings.state |= HDR_STATE_BACKUP_MARK;
    set_value(20, 1);  // a pre-image: the log is not empty
    ASSERT_EQ(backup_begin(&db), 1);
    std::vector<uint8_t> p(kStorePageSize);
    PageEncodingSettings enc = ckpt_encoding(fileset_find(&db, 0));
    ASSERT_EQ(backup_read_page(&db, 0, 0, p.data(), true), BACKUP_PAGE_GIVEN);
    ASSERT_TRUE(page_decode(&enc, p.data(), 0, false, false, true, false));
    EXPECT_NE(reinterpret_cast<DbFileHeader *>(p.data())->state & HDR_STATE_BACKUP_COPY, 0u);
    ASSERT_EQ(backup_read_page(&db, 0, CKPT_INFO_PAGE, p.data(), false), BACKUP_PAGE_GIVEN);
    ASSERT_TRUE(page_decode(&enc, p.data(), CKPT_INFO_PAGE, false, false, true, false));
    EXPECT_EQ(ckpt_read_record(p.data(), CKPT_OFF_RECORD_A).start_page, 0u);
    EXPECT_EQ(ckpt_read_record(p.data(), CKPT_OFF_RECORD_B).end_page, 0u);
    backup_end(&db);
    settings.state &= ~uint32_t(HDR_STATE_BACKUP_MARK);
}

// A transaction log standing in for the real one: end page 6, pages below
// 4 still in memory.
class FakeLog final : public BackupLogSource {
public:
    uint32_t BackupEndPage(uint32_t index, void *buffer) override {
        if (index == 6) fill(buffer, 6);
        return 6;
    }
    bool BackupPage(uint32_t index, void *buffer) override {
        if (index >= 4) return false;
        fill(buffer, index);
        return true;
    }
    int BackupReadRange(uint32_t first, void *, uint32_t bytes, uint32_t *read) override {
        ++ranges;
        *read = first >= 6 ? 0 : bytes;
        return first >= 6 ? BACKUP_LOG_DONE : 0;
    }
    static void fill(void *buffer, uint32_t index) {
        page_format(buffer, kStorePageSize, page_number_make(13, index), PAGE_USAGE_HEAP, true);
        page_put32(buffer, kValueOffset, 7000 + index);
    }
    int ranges = 0;
};

TEST_F(BackupReads, TheTransactionLogAnswersForItsOwnPages) {
    make_file(13, "log.olg", 10);
    ASSERT_FALSE(osf_failed(fileset_open(&db, (dir + "/log.olg").c_str(), 13, O_RDWR)));
    FakeLog log;
    db.backup_log = &log;
    std::vector<uint8_t> p(kStorePageSize, 0);
    PageEncodingSettings enc = ckpt_encoding(fileset_find(&db, 13));
    EXPECT_EQ(backup_read_page(&db, 13, 6, p.data(), false), BACKUP_LOG_END_PAGE);
    ASSERT_TRUE(page_decode(&enc, p.data(), 6, false, false, true, false));
    EXPECT_EQ(page_get32(p.data(), kValueOffset), 7006u);
    EXPECT_EQ(backup_read_page(&db, 13, 7, p.data(), true), BACKUP_BEYOND_FILE);
    EXPECT_EQ(backup_read_page(&db, 13, 2, p.data(), false), BACKUP_PAGE_GIVEN);
    ASSERT_TRUE(page_decode(&enc, p.data(), 2, false, false, true, false));
    EXPECT_EQ(page_get32(p.data(), kValueOffset), 7002u) << "from the log's memory";
    // Page 5 is not in memory: without forced the caller's bytes stay.
    std::fill(p.begin(), p.end(), 0xEE);
    EXPECT_EQ(backup_read_page(&db, 13, 5, p.data(), false), BACKUP_PAGE_GIVEN);
    EXPECT_EQ(p[100], 0xEE);
    // Range reads: once the log said it is done, nothing more is asked.
    BackupReadState state;
    std::vector<uint8_t> buffer(2 * kStorePageSize);
    uint32_t read = 0;
    ASSERT_TRUE(backup_read_range(&db, 13, 2, buffer.data(), uint32_t(buffer.size()), &read, &state));
    EXPECT_EQ(read, buffer.size());
    ASSERT_TRUE(backup_read_range(&db, 13, 6, buffer.data(), uint32_t(buffer.size()), &read, &state));
    EXPECT_EQ(read, 0u);
    ASSERT_TRUE(backup_read_range(&db, 13, 8, buffer.data(), uint32_t(buffer.size()), &read, &state));
    EXPECT_EQ(log.ranges, 2);
    EXPECT_EQ(fileset_backup_page_count(&db, fileset_find(&db, 13)), 7u);
    db.backup_log = nullptr;
}

}  // namespace
