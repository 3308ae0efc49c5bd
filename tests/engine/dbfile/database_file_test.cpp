// Database file tests: growth steps; a dbspace, a transaction log and a
// temporary file created, grown, written page by page, closed and reopened;
// the file's mode while open and after close; the lock another process
// meets (python3 as the peer); a flipped byte on disk; an AES-encrypted
// file reopened with the wrong and the right key; an empty log file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/init_file_header.h"
#include "tests/support/captured_output.h"
#include "tests/support/test_database.h"
#include "tests/support/test_files.h"
#include "utils/messages/msg_output.h"
#include "utils/streams/output_router.h"

namespace {

// Runs DatabaseFile on real files in a scratch directory and checks both its answers and what is
// left on disk. The fixture prepares crypto providers, header settings and a database record,
// which the files of a test share. A typical test creates a file, grows it before writing pages,
// closes it and opens it again through a new object. Closing leaves a file without write
// permission, so tests that change bytes or length from outside call chmod first. Growth steps and
// the out-of-disk handler are tested without opening a file.
constexpr uint32_t kPageSize = 4096;

// The database record points at the settings, so a change made to them after SetUp, such as a new
// encrypter, applies to files opened later in the test.
class DbFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        crypto_error_init(&err);
        ASSERT_EQ(providers.start(false, "OV Server", nullptr, &err), 0);
        test_db_settings(&settings, 0x5a5a0, kPageSize);
        // The directory is named after the running test, so that tests using the same file names
        // do not meet each other's files.
        dir = scratch_dir_in("dbfile", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        test_db_record(&db, &settings, 0, dir);
    }
    void TearDown() override {
        // The encrypter was made with the providers, so it goes before they shut down. For a test
        // without encryption the delete of a null pointer does nothing.
        delete settings.encrypter;
        providers.shutdown();
    }

    // Turns the database into an AES-encrypted one under key.
    void encrypt(const char *key) { ASSERT_NE(test_db_encrypt(&settings, key, &err, &providers), nullptr); }

    // Makes a formatted heap page whose bytes 40 to 239 hold the fill character. text_of reads
    // back exactly this stretch, so offset and length must be changed in both. The page number
    // must already carry the dbspace in its top four bits.
    static std::vector<uint8_t> page_with(uint32_t page_number, char fill) {
        std::vector<uint8_t> p(kPageSize);
        page_format(p.data(), kPageSize, page_number, PAGE_USAGE_HEAP, true);
        memset(p.data() + 40, fill, 200);
        return p;
    }
    static std::string text_of(const std::vector<uint8_t> &p) {
        return std::string(reinterpret_cast<const char *>(p.data()) + 40, 200);
    }
    // Answers the permission bits without the file type, or -1 when the file cannot be examined, a
    // value no mode can equal.
    static int mode_of(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }
    // Reads the file through a descriptor of its own, past DatabaseFile, to see what is really on
    // disk. A file that cannot be opened gives an empty result, the same as an empty file, and a
    // read error ends the result early.
    static std::vector<uint8_t> file_bytes(const std::string &path) {
        std::vector<uint8_t> out;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return out;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        // Closing any descriptor of a file drops the POSIX record locks the process holds on it,
        // so a test about locking should not call this while the file is open.
        close(fd);
        return out;
    }

    CryptoProviderSet providers{false};
    CryptoError err;
    HeaderSettings settings;
    DbFileDatabase db;
    std::string dir;
};

TEST(DbFileGrowth, StepsAreOneSixtyFourthWithinBounds) {
    // A step is 1/64 of the allocated bytes, rounded up to whole pages: 1000 * 4096 / 64 = 64000
    // bytes, so 16 pages. The request is then rounded up to whole steps, and 20 becomes 32. For
    // 1000000 pages the share would be 64000000 bytes, so the ceiling of 33554432 applies, which
    // is 8192 pages.
    struct Case {
        uint32_t allocated, page_size;
        bool temporary;
        uint32_t request, expected;
    } cases[] = {
        {1000, 4096, false, 1, 16},                                   // 65536 bytes per step
        {1000, 4096, false, 20, 32},                                  // two steps
        {1000, 4096, false, 16, 16},     {1, 4096, false, 20, 24},    // three steps of the floor
        {10, 4096, false, 1, 8},                                      // the 32 KiB floor
        {10, 4096, true, 1, 8},                                       // 8 x 4096 is still the floor
        {1000, 4096, true, 1, 128},                                   // temporary: 8 x 65536 bytes
        {1000000, 4096, false, 1, 8192},                              // the 32 MiB ceiling
        {1, 2048, false, 17, 32},        {1000, 3000, false, 1, 16},  // 46875 bytes rounded up to 16 whole pages
    };
    for (const Case &c : cases) {
        uint32_t got = dbfile_growth_pages(c.allocated, c.page_size, c.temporary, c.request);
        EXPECT_EQ(got, c.expected) << c.allocated << " pages of " << c.page_size << ", request " << c.request;
    }
}

// Creates, grows, writes, closes and reopens a file of each kind.
TEST_F(DbFileTest, EachKindRoundTrips) {
    // The temporary file is given no name; it reports the one it uses through name(). As it is
    // removed on close, it takes part in the first half of the test but not in the reopening.
    struct Kind {
        uint32_t dbspace;
        const char *name;
    } kinds[] = {{1, "space1.odb"}, {DBFILE_DBSPACE_LOG, "db.log"}, {DBFILE_DBSPACE_TEMP, nullptr}};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.dbspace);
        std::string path;
        // A full page number has the dbspace in its top four bits and the page within the file in
        // the other 28: page 7 of dbspace 1 is 0x10000007.
        const uint32_t first = k.dbspace << 28;
        {
            DatabaseFile f(&db, k.dbspace);
            OSStatus st = f.Open(k.name, O_RDWR | O_CREAT, dir.c_str(), nullptr);
            ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
            path = f.name();
            // A new file consists of its header alone, page 0, which is why the loops over data
            // pages start at 1.
            EXPECT_EQ(f.page_count(), 1u);
            EXPECT_EQ(f.page_size(), kPageSize);
            EXPECT_EQ(mode_of(path) & 0222, 0200) << "only the owner writes while the file is open";
            ASSERT_TRUE(f.Grow(5, true));
            EXPECT_EQ(f.page_count(), 1u + 8u) << "one step of 32 KiB";
            // The file now has 9 pages, of which 1/64 is far below the floor, so a step is still 8
            // pages. A request for 20 takes three steps, 24 pages, and brings the file to 33.
            ASSERT_TRUE(f.Grow(20, true));
            const uint32_t pages = f.page_count();
            EXPECT_EQ(pages, 1u + 8u + 24u);
            EXPECT_EQ(f.published_page_count(), pages);
            EXPECT_EQ(f.allocated_pages(), pages);
            for (uint32_t i = 1; i < pages; ++i) {
                // The letter changes from page to page, so a page written to a neighbour's place
                // is noticed when it is read back.
                std::vector<uint8_t> p = page_with(first | i, char('A' + i % 26));
                ASSERT_TRUE(f.WritePage(i, p.data()));
                EXPECT_EQ(text_of(p), std::string(200, char('A' + i % 26))) << "the image stays plain";
            }
            // Consecutive pages in one write.
            std::vector<uint8_t> run(3 * kPageSize);
            for (uint32_t k2 = 0; k2 < 3; ++k2) {
                std::vector<uint8_t> p = page_with(first | (5 + k2), char('a' + k2));
                memcpy(run.data() + k2 * kPageSize, p.data(), kPageSize);
            }
            // Overwrites pages 5, 6 and 7, written singly just before, with a, b and c. The loops
            // that read back expect the small letters there and the capitals elsewhere.
            ASSERT_TRUE(f.WritePages(run.data(), 5, 3));
            EXPECT_EQ(run[40], uint8_t('a')) << "the images are plain again";
            EXPECT_GE(file_bytes(path).size(), size_t(pages) * kPageSize);
            // The temporary file has to be read back while it is still open, since closing it with
            // true removes it.
            if (k.dbspace == DBFILE_DBSPACE_TEMP) {
                for (uint32_t i = 1; i < pages; ++i) {
                    std::vector<uint8_t> p(kPageSize);
                    ASSERT_TRUE(f.ReadPage(i, p.data(), false)) << i;
                    char want = i >= 5 && i < 8 ? char('a' + i - 5) : char('A' + i % 26);
                    EXPECT_EQ(text_of(p), std::string(200, want));
                }
                f.Close(true);
                EXPECT_EQ(access(path.c_str(), F_OK), -1) << "the temporary file is removed";
                continue;
            }
            f.Close(false);
        }
        if (k.dbspace == DBFILE_DBSPACE_TEMP) continue;
        EXPECT_EQ(mode_of(path), 0400) << "a new file is owner read-only once closed";
        DatabaseFile f(&db, k.dbspace);
        OSStatus st = f.Open(k.name, O_RDWR, dir.c_str(), nullptr);
        ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
        if (k.dbspace == DBFILE_DBSPACE_LOG) {
            EXPECT_EQ(f.page_count(), 33u) << "the log's count comes from its header";
        } else {
            // The header keeps two counts. Opening a dbspace takes the one of the last checkpoint,
            // here still 1, and marks the file as longer than that; the grown count of 33 is in
            // page_count, checked below.
            EXPECT_EQ(f.page_count(), 1u) << "until a checkpoint records the new count";
            EXPECT_TRUE(f.state() & DBF_STATE_LONGER);
        }
        for (uint32_t i = 1; i < 33; ++i) {
            std::vector<uint8_t> p(kPageSize);
            // For the dbspace these reads go past page_count(), which is 1, and must still
            // succeed, because the pages exist in the file.
            ASSERT_TRUE(f.ReadPage(i, p.data(), false)) << i;
            // A page carries its own full number, so this tells a page read from the wrong place
            // even where the letters repeat after 26 pages.
            EXPECT_EQ(f.PageNumberOnPage(p.data()), first | i);
            char want = i >= 5 && i < 8 ? char('a' + i - 5) : char('A' + i % 26);
            EXPECT_EQ(text_of(p), std::string(200, want));
        }
        std::vector<uint8_t> h(kPageSize);
        ASSERT_TRUE(f.ReadPage(0, h.data(), false));
        const DbFileHeader *hd = reinterpret_cast<const DbFileHeader *>(h.data());
        EXPECT_EQ(hd->signature, HDR_SIGNATURE);
        EXPECT_EQ(hd->page_count, 33u);
        EXPECT_EQ(std::string(hd->collation), "UCA");
        f.Close(false);
    }
}

TEST_F(DbFileTest, ModeAfterCloseFollowsTheModeBeforeOpen) {
    std::string path;
    {
        DatabaseFile f(&db, 2);
        ASSERT_FALSE(osf_failed(f.Open("space2.odb", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
        path = f.name();
        f.Close(false);
    }
    // Gives the closed file a mode that differs from the one a new file gets, so the mode after
    // the next close must be derived from this one: 0664 without its write bits is 0444.
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    DatabaseFile f(&db, 2);
    ASSERT_FALSE(osf_failed(f.Open("space2.odb", O_RDWR, dir.c_str(), nullptr)));
    EXPECT_EQ(mode_of(path), 0600) << "owner-only while open for writing";
    f.Close(false);
    EXPECT_EQ(mode_of(path), 0444);

    // Creating over an existing file with truncation is refused.
    DatabaseFile g(&db, 2);
    // The file is closed at this point, so the refusal comes from the flags and the existing file,
    // not from a lock. The size check shows that it still has its one header page.
    OSStatus st = g.Open("space2.odb", O_RDWR | O_CREAT | O_TRUNC, dir.c_str(), nullptr);
    EXPECT_EQ(st.kind, OSF_KIND_ERRNO);
    EXPECT_EQ(st.code, EACCES);
    EXPECT_EQ(file_bytes(path).size(), size_t(kPageSize)) << "nothing truncated";
}

TEST_F(DbFileTest, ReadOnlyDatabaseOpensForReading) {
    std::string path;
    {
        DatabaseFile f(&db, 10);
        ASSERT_FALSE(osf_failed(f.Open("space10.odb", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
        path = f.name();
        ASSERT_TRUE(f.Grow(1, true));
        // The suffix u matters: 10 << 28 does not fit in a signed int.
        std::vector<uint8_t> p = page_with((10u << 28) | 2, 'r');
        ASSERT_TRUE(f.WritePage(2, p.data()));
        f.Close(false);
    }
    ASSERT_EQ(chmod(path.c_str(), 0440), 0);
    // Set after the file has been created and filled. From here on the open below is read-only
    // although it asks for O_RDWR.
    db.read_only = true;
    DatabaseFile f(&db, 10);
    ASSERT_FALSE(osf_failed(f.Open(path.c_str(), O_RDWR, nullptr, nullptr)));
    EXPECT_EQ(mode_of(path), 0440) << "a read-only open leaves the mode alone";
    std::vector<uint8_t> p(kPageSize);
    ASSERT_TRUE(f.ReadPage(2, p.data(), false));
    EXPECT_EQ(text_of(p), std::string(200, 'r'));
    // Captures what the failing write reports; the number of the message is checked through the
    // database record instead.
    Captured out;
    std::vector<uint8_t> w = page_with((10u << 28) | 2, 'w');
    EXPECT_FALSE(f.WritePage(2, w.data())) << "a write through a read-only open fails";
    EXPECT_EQ(db.failed_entry.load(), uint32_t(DBF_ENTRY_IO_ERROR));
    EXPECT_EQ(text_of(w), std::string(200, 'w')) << "the image is plain after a failed write";
    f.Close(false);
    EXPECT_EQ(mode_of(path), 0440);
}

TEST_F(DbFileTest, AnOpenFileIsLockedAgainstOtherWriters) {
    DatabaseFile f(&db, 3);
    ASSERT_FALSE(osf_failed(f.Open("space3.odb", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
    const std::string path = f.name();

    // Traditional fcntl locks do not conflict within one process, so they alone could not refuse
    // this second open.
    DatabaseFile twice(&db, 3);
    OSStatus st = twice.Open("space3.odb", O_RDWR, dir.c_str(), nullptr);
    EXPECT_TRUE(osf_failed(st)) << "a second open in this process is refused";

    // Another process cannot take a write lock while the file is open.
    const std::vector<std::string> peer = {
        "python3", "-c",
        "import fcntl,os,sys; fd=os.open(sys.argv[1], os.O_RDWR); fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)",
        path};
    std::string peer_err;
    // LOCK_NB makes the peer fail at once instead of waiting for the lock, and the uncaught Python
    // exception gives the nonzero exit code.
    EXPECT_NE(run_program(peer, nullptr, &peer_err), 0);
    f.Close(false);
    // The closed file is read-only, so without this the peer would fail in os.open and the result
    // would say nothing about the lock.
    chmod(path.c_str(), 0600);
    EXPECT_EQ(run_program(peer, nullptr, &peer_err), 0) << "the lock goes with the close";
}

TEST_F(DbFileTest, AFlippedByteIsReportedNotReturned) {
    std::string path;
    {
        DatabaseFile f(&db, 4);
        ASSERT_FALSE(osf_failed(f.Open("space4.odb", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
        path = f.name();
        ASSERT_TRUE(f.Grow(4, true));
        std::vector<uint8_t> p = page_with((4u << 28) | 3, 'Q');
        ASSERT_TRUE(f.WritePage(3, p.data()));
        f.Close(false);
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b;
    // Byte 100 of page 3, at 3 * 4096 + 100 = 12388, lies inside the filled stretch from 40 to
    // 239. The damage is therefore in the data and not in the page number.
    const off_t at = off_t(3) * kPageSize + 100;
    ASSERT_EQ(pread(fd, &b, 1, at), 1);
    // Changes a single bit, the smallest damage the checksum can be asked to find.
    b ^= 0x04;
    ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
    close(fd);

    DatabaseFile f(&db, 4);
    ASSERT_FALSE(osf_failed(f.Open("space4.odb", O_RDWR, dir.c_str(), nullptr)));
    std::vector<uint8_t> p(kPageSize);
    // This call just answers whether the checksum fits. ReadPage below meets the same damage but
    // also reports it, so the capture starts between the two.
    EXPECT_FALSE(f.ReadPageVerifyChecksum(3, p.data()));
    Captured out;
    EXPECT_FALSE(f.ReadPage(3, p.data(), false));
    EXPECT_TRUE(out.has("200502")) << "the checksum failure is reported with its number";
    // Page 2 was never written by the test; it passes because growing the file already left it
    // with a valid checksum.
    EXPECT_TRUE(f.ReadPageVerifyChecksum(2, p.data())) << "the other pages are intact";
    EXPECT_TRUE(f.ReadPage(2, p.data(), false));
    f.Close(false);
}

TEST_F(DbFileTest, EncryptedFileNeedsTheRightKey) {
    // Must come before the first open, so that the file is created with the encrypter in its
    // settings.
    encrypt("sesame");
    std::string path;
    {
        DatabaseFile f(&db, 5);
        ASSERT_FALSE(osf_failed(f.Open("space5.odb", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
        path = f.name();
        ASSERT_TRUE(f.Grow(4, true));
        for (uint32_t i = 1; i < 5; ++i) {
            std::vector<uint8_t> p = page_with((5u << 28) | i, 'Z');
            ASSERT_TRUE(f.WritePage(i, p.data()));
        }
        f.Close(false);
    }
    std::vector<uint8_t> bytes = file_bytes(path);
    // Looks through the whole file for the 200 letters that each page carries in memory.
    EXPECT_EQ(memmem(bytes.data(), bytes.size(), std::string(200, 'Z').data(), 200), nullptr)
        << "no clear text on disk";

    // A copy that differs in its encrypter alone, so the refusal can have no other cause. The key
    // lacks the last letter of the right one. The copied pointer is replaced at once, and the
    // fixture still owns the original.
    HeaderSettings wrong = settings;
    wrong.encrypter = encrypter_create(ENCRYPTION_AES, "sesam", 5, &err, settings.stamp, &providers);
    ASSERT_NE(wrong.encrypter, nullptr);
    DbFileDatabase other;
    other.settings = &wrong;
    {
        DatabaseFile f(&other, 5);
        OSStatus st = f.Open(path.c_str(), O_RDWR, nullptr, nullptr);
        EXPECT_EQ(st.kind, OSF_KIND_FILE);
        EXPECT_EQ(st.code, HDR_ERR_WRONG_KEY);
        EXPECT_EQ(mode_of(path), 0400) << "a refused open leaves the file as it was";
    }
    // Deleted after the block has ended, because the file object in it was still using these
    // settings.
    delete wrong.encrypter;

    // Opening with the right key after the refused attempt shows that the attempt left neither a
    // lock nor a change behind.
    DatabaseFile f(&db, 5);
    ASSERT_FALSE(osf_failed(f.Open(path.c_str(), O_RDWR, nullptr, nullptr)));
    for (uint32_t i = 1; i < 5; ++i) {
        std::vector<uint8_t> p(kPageSize);
        ASSERT_TRUE(f.ReadPage(i, p.data(), false)) << i;
        EXPECT_EQ(text_of(p), std::string(200, 'Z'));
    }
    f.Close(false);
}

struct Events {
    std::vector<std::pair<int, uint32_t>> seen;
    // Static because the hook is a plain function pointer; the object to record into comes back
    // through the context pointer.
    static void record(void *context, int kind, uint32_t megabytes) {
        static_cast<Events *>(context)->seen.push_back({kind, megabytes});
    }
};

TEST_F(DbFileTest, GrowthEventsAndDirtyCounts) {
    Events events;
    db.fire_growth_event = &Events::record;
    db.event_context = &events;
    db.database_number = 3;
    DatabaseFile f(&db, DBFILE_DBSPACE_TEMP);
    ASSERT_FALSE(osf_failed(f.Open(nullptr, O_RDWR | O_CREAT, nullptr, nullptr)));
    EXPECT_EQ(db.temp_file_name, f.name());
    // 32 KiB per step: the first growth records the size, the fourth after
    // it is 128 KiB above and raises one event of kind 2 (temporary).
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(f.Grow(1, false));
        EXPECT_TRUE(events.seen.empty()) << i;
    }
    ASSERT_TRUE(f.Grow(1, false));
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0].first, 2);
    // Five growths of 8 pages each and the header page make 41.
    EXPECT_EQ(f.page_count(), 41u);
    std::vector<uint8_t> bytes = file_bytes(f.name());
    EXPECT_EQ(bytes.size(), size_t(41) * kPageSize) << "the temporary file is sized, not written";

    DbFilePageId id = dbfile_page_id(&f, 7);
    // The temporary dbspace is number 15, so the top four bits are F and page 7 becomes
    // 0xF0000007.
    EXPECT_EQ(id.page_number, 0xF0000007u);
    EXPECT_EQ(id.database_number, 3u);
    // This counter is shared by the whole process and may not start at zero, so the test compares
    // the change and not the value.
    const uint32_t server_before = g_cache_file_dirty.load();
    // After two dirty pages and one cleaned, the file, the checkpoint count and the server count
    // stand at 1, while dirty_pages stays at 2: cleaning does not lower it.
    dbfile_count_dirty(&f);
    dbfile_count_dirty(&f);
    dbfile_count_cleaned(&f);
    EXPECT_EQ(f.changed_pages(), 1u);
    EXPECT_EQ(db.dirty_pages.load(), 2u);
    EXPECT_EQ(db.checkpoint_dirty_pages.load(), 1u);
    EXPECT_EQ(g_cache_file_dirty.load(), server_before + 1);
    const std::string path = f.name();
    f.Close(true);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

// The out-of-disk handler: blocks until released, counts its calls.
struct DiskFullHandler {
    static std::mutex lock;
    static std::condition_variable changed;
    static bool entered, released;
    static std::atomic<int> calls;
    // Signals that it has been entered and then waits; waiting gives up the mutex, so the test
    // thread can set released. That flag stays true, which lets a later call pass straight
    // through. The answer 7 differs from the 1 given without a handler, so the test can tell whose
    // answer a writer received.
    static int handle(const char *, int os_error) {
        calls.fetch_add(1);
        std::unique_lock<std::mutex> l(lock);
        entered = true;
        changed.notify_all();
        changed.wait(l, [] { return released; });
        return os_error == ENOSPC ? 7 : 1;
    }
};
std::mutex DiskFullHandler::lock;
std::condition_variable DiskFullHandler::changed;
bool DiskFullHandler::entered = false, DiskFullHandler::released = false;
std::atomic<int> DiskFullHandler::calls{0};

TEST_F(DbFileTest, WritersOutOfSpaceShareOneHandlerCall) {
    DatabaseFile f(&db, 9);
    EXPECT_EQ(f.HandleDiskFull(OSStatus{OSF_KIND_ERRNO, ENOSPC}), 1) << "no handler: give up";
    db.out_of_disk = &DiskFullHandler::handle;
    const int writers = 4;
    // Sized before the threads start, so each writes its own element without the vector moving. A
    // thread that never stores an answer leaves -1.
    std::vector<int> results(writers, -1);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = f.HandleDiskFull(OSStatus{OSF_KIND_ERRNO, ENOSPC}); });
    {
        // Waits until the first writer is inside the handler. The others start after that, so they
        // find a call in progress and have to join it.
        std::unique_lock<std::mutex> l(DiskFullHandler::lock);
        DiskFullHandler::changed.wait(l, [] { return DiskFullHandler::entered; });
    }
    // The index is captured by value because the loop changes it while the threads run. The
    // handler is held until all three are counted as waiting; released earlier, a late writer
    // would start a call of its own and the count of 1 would fail.
    for (int i = 1; i < writers; ++i)
        threads.emplace_back([&, i] { results[i] = f.HandleDiskFull(OSStatus{OSF_KIND_ERRNO, ENOSPC}); });
    while (f.disk_full_waiters() < uint32_t(writers - 1)) std::this_thread::yield();
    {
        std::lock_guard<std::mutex> l(DiskFullHandler::lock);
        DiskFullHandler::released = true;
    }
    DiskFullHandler::changed.notify_all();
    for (auto &t : threads) t.join();
    EXPECT_EQ(DiskFullHandler::calls.load(), 1);
    for (int r : results) EXPECT_EQ(r, 7);
    EXPECT_EQ(f.disk_full_waiters(), 0u);
    // A later shortage calls the handler again.
    EXPECT_EQ(f.HandleDiskFull(OSStatus{OSF_KIND_ERRNO, ENOSPC}), 7);
    EXPECT_EQ(DiskFullHandler::calls.load(), 2);
}

TEST_F(DbFileTest, RefusedOpens) {
    // An empty transaction log is removed and reported missing.
    const std::string log = dir + "/empty.log";
    // Creates the log with no bytes at all, a state that must be treated like a missing file and
    // not like a damaged one.
    int fd = open(log.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        DatabaseFile f(&db, DBFILE_DBSPACE_LOG);
        OSStatus st = f.Open(log.c_str(), O_RDWR, nullptr, nullptr);
        EXPECT_EQ(st.kind, OSF_KIND_ERRNO);
        EXPECT_EQ(st.code, ENOENT);
        EXPECT_EQ(access(log.c_str(), F_OK), -1);
    }
    // A file shorter than a header, and a file of another database.
    const std::string shorty = dir + "/short.odb";
    fd = open(shorty.c_str(), O_CREAT | O_WRONLY, 0600);
    // Three bytes cannot hold a header, so the open must fail on reading it and not interpret what
    // little is there.
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    {
        DatabaseFile f(&db, 6);
        OSStatus st = f.Open(shorty.c_str(), O_RDWR, nullptr, nullptr);
        EXPECT_EQ(st.kind, OSF_KIND_FILE);
        EXPECT_EQ(st.code, HDR_ERR_UNREADABLE);
    }
    std::string path;
    {
        DatabaseFile f(&db, 7);
        ASSERT_FALSE(osf_failed(f.Open("space7.odb", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
        path = f.name();
        f.Close(false);
    }
    // Just the stamp differs from the settings the file was created with, so the header is
    // readable but names another database.
    HeaderSettings stranger = settings;
    stranger.stamp = 0x1234;
    DbFileDatabase other;
    other.settings = &stranger;
    {
        DatabaseFile f(&other, 7);
        OSStatus st = f.Open(path.c_str(), O_RDWR, nullptr, nullptr);
        EXPECT_EQ(st.code, HDR_ERR_OTHER_DATABASE);
    }
    {
        // The same intact file, now with the right database but opened as dbspace 8 although it
        // was created as 7.
        DatabaseFile f(&db, 8);
        OSStatus st = f.Open(path.c_str(), O_RDWR, nullptr, nullptr);
        EXPECT_EQ(st.code, HDR_ERR_UNREADABLE) << "a header of another dbspace";
    }
    // A header that counts more pages than the file has: refused and
    // reported, not a stop of the process.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint32_t five = 5;
    // Puts a count of 5 straight into the header at byte 28, while the file consists of one page.
    ASSERT_EQ(pwrite(fd, &five, 4, 28), 4);
    close(fd);
    // Restores the mode a closed file has, so that the check of the mode at the end shows the
    // refused open did not alter it.
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    {
        Captured out;
        DatabaseFile f(&db, 7);
        OSStatus st = f.Open(path.c_str(), O_RDWR, nullptr, nullptr);
        EXPECT_EQ(st.kind, OSF_KIND_FILE);
        EXPECT_EQ(st.code, HDR_ERR_UNREADABLE);
        EXPECT_TRUE(out.has("201129"));
        EXPECT_EQ(mode_of(path), 0400) << "a refused file is left read-only";
    }
}

// A dbspace grown after its last checkpoint records the grown count in its
// header (only after the grown file was synchronised); cut below that
// count it lost pages and is refused, never read past its end as zeros.
TEST_F(DbFileTest, AFileCutBelowItsRecordedGrownCountIsRefused) {
    std::string path;
    {
        DatabaseFile f(&db, 3);
        ASSERT_FALSE(osf_failed(f.Open("grown.odb", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
        // From one page, 40 more are five steps of 8, which makes a file of 41 pages.
        ASSERT_TRUE(f.Grow(40, true));
        path = f.name();
        std::vector<uint8_t> page(kPageSize);
        ASSERT_TRUE(f.ReadPage(0, page.data(), false));
        DbFileHeader *h = reinterpret_cast<DbFileHeader *>(page.data());
        h->checkpoint_pages = 10;  // the checkpoint saw 10 pages; the file grew since
        // This flag must be set for the test to mean something: it marks page_count as the
        // recorded grown count.
        ASSERT_TRUE(h->state & HDR_STATE_PAGE_COUNT_VALID);
        ASSERT_GT(h->page_count, 30u);
        // The changed header goes back through WritePage and not by a direct write, so that the
        // page on disk is still a valid one.
        ASSERT_TRUE(f.WritePage(0, page.data()));
        ASSERT_TRUE(f.FlushAll());
        f.Close(false);
    }
    const off_t whole = off_t(file_bytes(path).size());
    {
        DatabaseFile f(&db, 3);
        // The control case: the header edited above is accepted while the file is whole, so the
        // later refusal is due to the cut alone.
        EXPECT_FALSE(osf_failed(f.Open(path.c_str(), O_RDWR, nullptr, nullptr))) << "the whole file opens";
        f.Close(false);
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // 20 pages lie between the checkpoint's 10 and the recorded 41. A check against the checkpoint
    // count alone would accept this file.
    ASSERT_EQ(truncate(path.c_str(), 20 * off_t(kPageSize)), 0);
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    {
        Captured out;
        DatabaseFile f(&db, 3);
        OSStatus st = f.Open(path.c_str(), O_RDWR, nullptr, nullptr);
        EXPECT_EQ(st.kind, OSF_KIND_FILE);
        EXPECT_EQ(st.code, HDR_ERR_UNREADABLE);
        EXPECT_TRUE(out.has(path.c_str())) << "the report names the file";
        EXPECT_TRUE(out.has("cut short"));
    }
    EXPECT_EQ(off_t(file_bytes(path).size()), 20 * off_t(kPageSize)) << "nothing was written to it";
    // Confirms that the file really was longer before, so that the cut removed pages.
    EXPECT_GT(whole, 20 * off_t(kPageSize));
}

}  // namespace
