// Store facade tests: reference counting and the store entry; header-image
// and page-image fields (texts, flags, list and chain pages, row
// locations); body formatting per usage code; header checks of dbspace and
// log files; the end of a transaction log found from its pages, and a log
// whose end could not be read never chosen over one whose end is known; an
// AES-encrypted system file opened with the right and a wrong key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/store/file_header.h"
#include "engine/store/header_settings.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/support/captured_output.h"
#include "utils/unix/os_file.h"

namespace {

// A registrar that accepts or refuses and keeps what it was given.
class Registrar final : public StoreRegistrar {
public:
    explicit Registrar(int answer) : answer_(answer) {}
    // The arguments are recorded whatever the answer, so after a call a test can tell a registrar
    // that was never asked (store_ still null) from one that was.
    int RegisterStore(IPhysicalStore *store, int, void *library, uint16_t index) override {
        store_ = store;
        library_ = library;
        index_ = index;
        return answer_;
    }
    IPhysicalStore *store_ = nullptr;
    void *library_ = nullptr;
    // Starts at a value other than the expected 0, so finding 0 later proves that the entry passed
    // it.
    uint16_t index_ = 0xFFFF;

private:
    int answer_;
};

// A new store counts 0 references. AddRef makes it 1 and QueryInterface, which takes one for the
// pointer it hands out, makes it 2; the two releases then answer the count after them, 1 and 0.
TEST(StoreFacade, ReferenceCountDeletesAtZero) {
    TarrowStore *store = new TarrowStore(nullptr, 0);
    EXPECT_EQ(store->AddRef(), 0) << "AddRef answers the count before";
    void *out = nullptr;
    EXPECT_EQ(store->QueryInterface("any id", &out), 1);
    EXPECT_EQ(out, static_cast<IPhysicalStore *>(store));
    EXPECT_EQ(store->reference_count(), 2);
    EXPECT_EQ(store->Release(), 1);
    EXPECT_EQ(store->Release(), 0);  // deleted here
}

// The large-buffer setting is read without naming a store, so the order of the calls matters: the
// refused registration has to be checked before the accepted one turns the setting on.
TEST(StoreFacade, EntryChecksVersionAndRegistration) {
    Registrar refuses(0), accepts(1);
    int library = 0;
    EXPECT_EQ(store_builtin_entry(3714, &accepts, &library, 0, 0, 1), 0);
    EXPECT_EQ(accepts.store_, nullptr) << "a wrong version registers nothing";
    EXPECT_EQ(store_builtin_entry(STORE_INTERFACE_VERSION, &refuses, &library, 0, 0, 1), 0);
    EXPECT_FALSE(store_large_log_buffer()) << "a refused registration keeps no setting";

    ASSERT_EQ(store_builtin_entry(STORE_INTERFACE_VERSION, &accepts, &library, 0, 0, 1), 1);
    ASSERT_NE(accepts.store_, nullptr);
    EXPECT_EQ(accepts.library_, &library);
    EXPECT_EQ(accepts.index_, 0);
    EXPECT_EQ(accepts.store_->GetStoreKind(), STORE_KIND_BUILTIN);
    EXPECT_TRUE(store_large_log_buffer());
    // An answer of 0 shows that the registration held exactly one reference, and giving it back
    // here ends the store.
    EXPECT_EQ(accepts.store_->Release(), 0);
}

TEST(StoreFacade, HeaderImageFields) {
    IPhysicalStore *s = tarrow_store();
    // Filled with 0xEE so that a write outside a field shows up as a changed byte.
    std::vector<uint8_t> image(kStorePageSize, 0xEE);
    DbFileHeader *h = reinterpret_cast<DbFileHeader *>(image.data());

    std::string long_text(200, 'x');
    // A running alphabet instead of one repeated letter, so a copy that starts at the wrong place
    // would not compare equal.
    for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = char('a' + i % 26);
    s->SetHeaderText564(image.data(), long_text.data(), uint32_t(long_text.size()));
    EXPECT_EQ(memcmp(h->facade_text, long_text.data(), 128), 0);
    EXPECT_EQ(image[564 + 128], 0xEE) << "nothing past the 128-byte area";
    s->SetHeaderText564(image.data(), "hello", 5);
    EXPECT_EQ(memcmp(h->facade_text, "hello", 5), 0);
    // The longer text filled all 128 bytes before, so zeros from 5 on prove that a short text
    // clears the rest of the area.
    for (int i = 5; i < 128; ++i) ASSERT_EQ(h->facade_text[i], 0) << i;

    s->ClearHeaderFlags(image.data());
    s->SetHeaderFlags(image.data(), HDR_STATE_PAGE_COUNT_VALID | HDR_STATE_BACKUP_MARK);
    // The answer holds just those flags of the mask that are set: the texts flag is asked for but
    // not set, and the page-count flag is set but not asked for, so neither appears.
    EXPECT_EQ(s->TestHeaderFlags(image.data(), HDR_STATE_BACKUP_MARK | HDR_STATE_TEXTS_ON_PAGE),
              uint32_t(HDR_STATE_BACKUP_MARK));
    s->ClearHeaderFlags(image.data());
    // With the flags cleared, any recorded number counts as different. SetFilePageCount must
    // therefore mark the count valid as well as store it, or the comparison with 10 below would
    // still answer true.
    EXPECT_TRUE(s->IsFilePageCountOther(image.data(), 10)) << "no valid count recorded";
    s->SetFilePageCount(image.data(), 10);
    EXPECT_FALSE(s->IsFilePageCountOther(image.data(), 10));
    EXPECT_TRUE(s->IsFilePageCountOther(image.data(), 11));

    const uint32_t caps[4] = {1, 2, 3, 4};
    s->SetCapabilityBlock(image.data(), caps);
    EXPECT_EQ(memcmp(image.data() + 220, caps, 16), 0);

    // The 0xEE fill would read as open flags, so they are zeroed first. The checkpoint minute is
    // handed out even though the answer is false, and callers that do not want it pass null.
    memset(h->dbspace_open, 0, sizeof h->dbspace_open);
    h->checkpoint_minute = 12345;
    uint32_t minute = 0;
    EXPECT_FALSE(s->AnyDbspaceOpen(image.data(), false, &minute));
    EXPECT_EQ(minute, 12345u);
    h->dbspace_open[13] = 1;
    EXPECT_TRUE(s->AnyDbspaceOpen(image.data(), false, nullptr));
    EXPECT_FALSE(s->AnyDbspaceOpen(image.data(), true, nullptr)) << "the log's flag ignored on request";
    // Entry 13 is still set at this point, so the false answer covers both entries: 13 is ignored
    // on request and 15 does not count at all.
    h->dbspace_open[15] = 1;
    EXPECT_FALSE(s->AnyDbspaceOpen(image.data(), true, nullptr)) << "byte 101 is not a dbspace's";
    h->dbspace_open[2] = 1;
    EXPECT_TRUE(s->IsDbspaceOpenFlagSet(image.data(), 2));
    EXPECT_FALSE(s->IsDbspaceOpenFlagSet(image.data(), 1));

    page_put64(image.data(), 184, 0x0102030405060708ull);
    EXPECT_EQ(s->GetLogOffset(image.data()), 0x0102030405060708ull);
    // The 64-bit value is split into 0x15161718 at offset 240 and 0x11121314 at 244.
    page_put64(image.data(), 240, 0x1112131415161718ull);
    EXPECT_EQ(s->GetHeaderWord240(image.data()), 0x1112131415161718ull);
    EXPECT_EQ(page_get32(image.data(), 240), 0x15161718u) << "low word first";

    uint16_t version = 0, current = 0;
    // The current version is 201, yet 200 is still accepted and 199 is the first one refused. The
    // version found is reported on refusal too.
    h->format_version = 200;
    EXPECT_TRUE(s->CheckHeaderVersion(image.data(), &version, &current));
    EXPECT_EQ(current, 201);
    h->format_version = 199;
    EXPECT_FALSE(s->CheckHeaderVersion(image.data(), &version, &current));
    EXPECT_EQ(version, 199);
}

TEST(StoreFacade, ListPagesRoundTrip) {
    IPhysicalStore *s = tarrow_store();
    HeaderSettings settings;
    hdr_clear_settings(&settings);
    settings.page_size = kStorePageSize;
    DbFileDatabase db;
    db.settings = &settings;
    // 1017 entries of 4 bytes take 4068 bytes, and the highest entry index is 1016.
    EXPECT_EQ(s->ListPageCapacity(&db), 1017u);

    std::vector<uint8_t> image(kStorePageSize, 0xAB);
    // The page needs its own number before the list is read: the link is stored as a bare 41, and
    // ReadListPage takes dbspace 3 from this number to rebuild it.
    page_set_number(image.data(), page_number_make(3, 40));
    // The second entry carries dbspace bits in its top digit. Unlike the link, entries are stored
    // whole and come back unchanged.
    const uint32_t entries[3] = {11, 0x30000012u, 99};
    s->FormatListPage(&db, image.data(), entries, 3, page_number_make(3, 41));
    EXPECT_EQ(page_usage(image.data()), PAGE_USAGE_PAGE_LIST);
    EXPECT_EQ(page_get32(image.data(), LIST_OFF_LINK), 41u) << "the link is stored without its dbspace";
    EXPECT_EQ(page_get32(image.data(), LIST_OFF_ENTRIES + 4 * 3), 0u) << "zeros up to the capacity";
    EXPECT_EQ(page_get32(image.data(), LIST_OFF_ENTRIES + 4 * 1016), 0u);
    EXPECT_EQ(image[kStorePageSize - 1], 0xAB) << "the trailer is left alone";

    uint32_t out[1017] = {};
    a_page_number link = 0;
    ASSERT_EQ(s->ReadListPage(image.data(), out, &link), 3);
    EXPECT_EQ(out[0], 11u);
    EXPECT_EQ(out[1], 0x30000012u);
    EXPECT_EQ(link, page_number_make(3, 41)) << "the link comes back in the page's own dbspace";
    s->ClearListPage(image.data());
    EXPECT_EQ(s->ReadListPage(image.data(), out, &link), 0);
    // An empty link also gets the page's dbspace, so the end of a list reads as page 0 of dbspace
    // 3 and not as plain 0.
    EXPECT_EQ(link, page_number_make(3, 0));
}

TEST(StoreFacade, ChainPagesAndPageWords) {
    IPhysicalStore *s = tarrow_store();
    std::vector<uint8_t> a(kStorePageSize, 0xFF), b(kStorePageSize, 0xFF);
    page_set_number(a.data(), page_number_make(2, 100));
    page_set_number(b.data(), page_number_make(2, 200));
    // Both pages start as 0xFF throughout, so the zero links checked below were written by this
    // call.
    s->InitChainPage(a.data(), 7, 0xCAFEu);
    EXPECT_EQ(s->GetPageWord18(a.data()), 7);
    EXPECT_EQ(page_get32(a.data(), CHAIN_OFF_VALUE32), 0xCAFEu);
    EXPECT_EQ(s->NextChainPage(a.data()), 0u);
    // One call writes both directions: the next link in a and the previous link in b, where a's
    // number is stored as a bare 100. NextChainPage adds dbspace 2 again when it reads.
    s->LinkChainPages(a.data(), b.data());
    EXPECT_EQ(s->NextChainPage(a.data()), page_number_make(2, 200));
    EXPECT_EQ(page_get32(b.data(), CHAIN_OFF_PREV), 100u);
    EXPECT_EQ(page_get32(a.data(), CHAIN_OFF_PREV), 0u);
    // A null second page ends the chain at a. NextChainPage then answers a plain 0, with no
    // dbspace added, which differs from the empty link of a list page.
    s->LinkChainPages(a.data(), nullptr);
    EXPECT_EQ(s->NextChainPage(a.data()), 0u);

    uint32_t index = 0, dbspace = 0;
    // The top hex digit, 3, is the dbspace, and the rest, 0x2A, is the index 42.
    s->SplitPageNumber(0x3000002Au, &index, &dbspace);
    EXPECT_EQ(index, 42u);
    EXPECT_EQ(dbspace, 3u);
    EXPECT_EQ(s->PageNumberOf(a.data()), page_number_make(2, 100));

    a[PAGE_OFF_FLAGS] = 0;
    s->SetPageFlag8(a.data(), true);
    s->SetPageFlag4(a.data(), true);
    // Setting one flag must keep the other: 0x08 and 0x04 together give 0x0C, and taking 0x08 away
    // leaves 0x04.
    EXPECT_EQ(a[PAGE_OFF_FLAGS], 0x0C);
    s->SetPageFlag8(a.data(), false);
    EXPECT_EQ(a[PAGE_OFF_FLAGS], 0x04);
}

TEST(StoreFacade, OwnersAndRowLocations) {
    IPhysicalStore *s = tarrow_store();
    std::vector<uint8_t> page(kStorePageSize, 0);
    struct Case {
        uint8_t usage;
        uint16_t w20, w22, w36, offset;
        uint32_t owner;
        uint16_t position;
    } cases[] = {
        {PAGE_USAGE_TABLE, 100, 3, 0, 150, 77, 56},     // 150 - 100 + 6
        {PAGE_USAGE_INDEX, 40, 0, 300, 500, 77, 240},   // 500 - (300 - 40)
        {PAGE_USAGE_TABLE, 200, 0, 0, 100, 77, 65436},  // 16-bit arithmetic wraps
        {PAGE_USAGE_HASH_INDEX, 40, 0, 300, 500, 0xFFFFFFFFu, 0},
    };
    // For a table page the position is offset - w20 + 2 * w22, in 16 bits: 150 - 100 + 2 * 3 = 56,
    // while 100 - 200 = -100 becomes 65536 - 100 = 65436. An index page uses offset - (w36 - w20)
    // instead. The hash index page has no row location, so its owner is 0xFFFFFFFF although the
    // page holds 77.
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.usage));
        page[PAGE_OFF_USAGE] = c.usage;
        page_put16(page.data(), 20, c.w20);
        page_put16(page.data(), 22, c.w22);
        page_put16(page.data(), 36, c.w36);
        page_put32(page.data(), 24, 77);
        uint32_t owner = 0;
        uint8_t usage = 0;
        // Starts at 1 so that the 0 expected for the hash index page has to be written by the
        // call.
        uint16_t position = 1;
        s->GetRowLocation(page.data(), c.offset, &owner, &usage, &position);
        EXPECT_EQ(usage, c.usage);
        EXPECT_EQ(owner, c.owner);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(s->GetTablePageOwner(page.data()), c.owner);
    }
    // A row reference is the 4-byte page number followed by a 2-byte row number, and both must
    // match.
    uint8_t row_ref[8] = {};
    page_put32(row_ref, 0, 0x10000005u);
    page_put16(row_ref, 4, 9);
    EXPECT_TRUE(s->IsRowOnPage(row_ref, 9, 0x10000005u));
    EXPECT_FALSE(s->IsRowOnPage(row_ref, 8, 0x10000005u));
}

TEST(StoreFacade, BodyFormattingFollowsUsage) {
    HeaderSettings settings;
    hdr_clear_settings(&settings);
    settings.page_size = kStorePageSize;
    DbFileDatabase db;
    db.settings = &settings;
    std::vector<uint8_t> page(kStorePageSize);
    struct Case {
        uint8_t usage;
        bool clear;
        uint32_t first_cleared;  // 0: nothing cleared
    } cases[] = {
        {PAGE_USAGE_HEAP, true, page_header_length(PAGE_USAGE_HEAP)},
        {PAGE_USAGE_BITMAP, true, page_header_length(PAGE_USAGE_BITMAP)},
        {PAGE_USAGE_HEAP, false, 0},
        {PAGE_USAGE_HASH_INDEX, true, 0},  // the hash index lays out its own pages
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.usage));
        // A fill that is neither 0 nor left over from the previous case, so each byte checked
        // below tells whether this call touched it.
        memset(page.data(), 0x5C, page.size());
        page[PAGE_OFF_USAGE] = c.usage;
        FormatPageBody(page.data(), &db, c.clear);
        if (c.first_cleared == 0) {
            EXPECT_EQ(page[100], 0x5C);
            continue;
        }
        // These four bytes are the two edges of the cleared range: the last header byte and the
        // first body byte, then the last body byte and the first of the 4-byte trailer.
        EXPECT_EQ(page[c.first_cleared - 1], 0x5C) << "the usage's header stays";
        EXPECT_EQ(page[c.first_cleared], 0);
        EXPECT_EQ(page[kStorePageSize - 5], 0);
        EXPECT_EQ(page[kStorePageSize - 4], 0x5C) << "the trailer stays";
    }
    memset(page.data(), 0x5C, page.size());
    // FormatPage9 and FormatPage10 set the usage themselves, whereas FormatPageBody reads it from
    // the page and keeps the header.
    tarrow_store()->FormatPage9(page.data(), &db);
    EXPECT_EQ(page_usage(page.data()), PAGE_USAGE_RESERVED);
    EXPECT_EQ(page_get16(page.data(), 18), 20);
    EXPECT_EQ(page[0], 0);
    memset(page.data(), 0x5C, page.size());
    tarrow_store()->FormatPage10(page.data(), &db);
    EXPECT_EQ(page_usage(page.data()), PAGE_USAGE_FACADE);
    EXPECT_EQ(page_get32(page.data(), 20), 0u);
}

class StoreHeaders : public StoreFixture {
protected:
    // A transaction log whose pages 1.. carry the given used-byte counts
    // (the pages its growth adds beyond them hold none).
    std::string make_log(const std::vector<uint16_t> &used, const char *name = "db.log") {
        // The end recorded in the header is the base for the log's offsets: the end that is found
        // is counted from this value, and it comes back as log_start.
        settings.log_end = 0x12340000ull;
        // Page 0 is the header, so used[0] belongs to page 1: {500, 20} gives pages 1 and 2 their
        // counts and the file one page more than the vector has entries.
        return make_file(DBFILE_DBSPACE_LOG, name, uint32_t(used.size() + 1), [&](uint32_t i, uint8_t *page) {
            page_put16(page, PAGE_OFF_USAGE_WORD, i > 0 && i <= used.size() ? used[i - 1] : 0);
        });
    }
    // Opens a file for reading through the OS file layer.
    static void open_read(const std::string &path, OSFile *f) {
        osf_init_named(f, path.c_str());
        // A fatal assertion needs a function that returns void, so the open file goes back through
        // the pointer.
        ASSERT_FALSE(osf_failed(osf_open(f, O_RDONLY, 32, 0, 0600, 1, nullptr))) << path;
    }
    static void close_file(OSFile *f) {
        osf_close(f);
        osf_free(f);
    }
    OSStatus find_end(const std::string &path, HeaderSettings *info) {
        OSFile f;
        open_read(path, &f);
        hdr_clear_settings(info);
        // A marker set after the clearing, which would wipe it. If the end is not found it is
        // still there, so a test can tell an untouched log_end from a computed one.
        info->log_end = 0xDEAD;
        OSStatus st = tarrow_store()->OpenLogHeaderAndFindEnd(info, &f, nullptr, settings.stamp);
        EXPECT_EQ(info->encrypter, nullptr) << "the check's encrypter is released";
        close_file(&f);
        return st;
    }
};

TEST_F(StoreHeaders, LogEndFromItsPages) {
    const uint64_t start = 0x12340000ull;
    struct Case {
        const char *what;
        std::vector<uint16_t> used;
        uint64_t end;
    } cases[] = {
        {"header page only", {}, start},
        {"every page 20 bytes or fewer", {8, 20, 20}, start + 8},
        {"the last page above 20 bytes", {500, 300, 20, 20}, start + (2u << 12) + 300},
        {"only the first page above", {21, 20}, start + (1u << 12) + 21},
    };
    // The last page p with more than 20 used bytes decides: the end is start + p * 4096 + its
    // count. For {500, 300, 20, 20} that is page 2, so 8192 + 300 = 8492 past the start. If no
    // page is above 20, no page offset is added, and {8, 20, 20} ends 8 bytes past the start.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = make_log(c.used);
        HeaderSettings info;
        OSStatus st = find_end(path, &info);
        EXPECT_FALSE(osf_failed(st)) << st.code;
        EXPECT_EQ(info.log_end, c.end);
        EXPECT_EQ(info.log_start, start);
        // Each case uses the same file name, so the file is removed before the next log is made.
        unlink(path.c_str());
    }
}

TEST_F(StoreHeaders, LogWhoseEndWasNotReadIsNeverChosen) {
    const std::string good = make_log({500, 20});
    HeaderSettings good_info;
    OSStatus good_status = find_end(good, &good_info);
    ASSERT_FALSE(osf_failed(good_status));

    // A second log of the same start whose last page is damaged on disk:
    // its end cannot be read, so its log end stays as it was.
    const std::string bad = make_log({900, 900, 900}, "other.log");
    {
        int fd = open(bad.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint8_t byte = 0;
        // Offset 3 * 4096 + 1000 lies inside page 3, the last one with a count. Flipping one bit
        // changes the byte whatever it held.
        ASSERT_EQ(pread(fd, &byte, 1, 3 * 4096 + 1000), 1);
        byte ^= 0x40;
        ASSERT_EQ(pwrite(fd, &byte, 1, 3 * 4096 + 1000), 1);
        close(fd);
    }
    HeaderSettings bad_info;
    OSStatus bad_status = find_end(bad, &bad_info);
    EXPECT_TRUE(osf_failed(bad_status));
    EXPECT_EQ(bad_info.log_end, 0xDEADu) << "no end is made up for a log that was not read";

    // True means that the second log should replace the first. Both orders are tried, so the
    // unread log loses whether it is the one held or the one offered.
    EXPECT_FALSE(store_prefer_other_log(&good_info, good_status, &bad_info, bad_status));
    EXPECT_TRUE(store_prefer_other_log(&bad_info, bad_status, &good_info, good_status));
    // Between two logs that were both read, the later end wins, and one byte is enough.
    HeaderSettings longer = good_info;
    longer.log_end += 1;
    EXPECT_TRUE(store_prefer_other_log(&good_info, good_status, &longer, good_status));
    EXPECT_FALSE(store_prefer_other_log(&longer, good_status, &good_info, good_status));
}

TEST_F(StoreHeaders, DbspaceHeaderChecks) {
    const std::string path = make_file(2, "space2.odb", 3);
    OSFile f;
    open_read(path, &f);
    std::vector<uint8_t> buffer(HDR_SIZE);
    IPhysicalStore *s = tarrow_store();

    OSStatus st = s->CheckDbspaceHeader(&settings, buffer.data(), &f, page_number_make(2, 0), false);
    EXPECT_FALSE(osf_failed(st)) << st.code;
    EXPECT_EQ(reinterpret_cast<DbFileHeader *>(buffer.data())->signature, osf_dos_datetime(&f))
        << "the signature's place carries the file's time";

    // Without settings there is no database to compare with, so these two refusals come from the
    // header alone: first the dbspace number, then the flag that expects a file still being
    // created.
    st = s->CheckDbspaceHeader(nullptr, buffer.data(), &f, page_number_make(3, 0), false);
    EXPECT_EQ(st.kind, OSF_KIND_FILE);
    EXPECT_EQ(st.code, STORE_ERR_HEADER) << "the header of another dbspace";
    st = s->CheckDbspaceHeader(nullptr, buffer.data(), &f, page_number_make(2, 0), true);
    EXPECT_EQ(st.code, STORE_ERR_HEADER) << "a finished file is not one being created";

    HeaderSettings other = settings;
    // Flipping a bit guarantees a different stamp, and working on a copy leaves the fixture's
    // settings intact. A foreign stamp has its own code, apart from a bad header.
    other.stamp ^= 0x100;
    st = s->CheckDbspaceHeader(&other, buffer.data(), &f, page_number_make(2, 0), false);
    EXPECT_EQ(st.code, STORE_ERR_OTHER_DATABASE);
    // Closed before the same OSFile is set up again for the stub.
    close_file(&f);

    // A file shorter than a header.
    const std::string stub = dir + "/stub.odb";
    write_file(stub, "short");
    open_read(stub, &f);
    st = s->CheckDbspaceHeader(nullptr, buffer.data(), &f, 0, false);
    EXPECT_EQ(st.code, STORE_ERR_HEADER);
    close_file(&f);
}

TEST_F(StoreHeaders, EncryptedSystemFileNeedsItsKey) {
    // The key has to be set before make_file so that the pages are written encrypted.
    encrypt("open sesame");
    const std::string path = make_file(0, "secret.odb", 12);
    OSFile f;
    open_read(path, &f);
    std::vector<uint8_t> buffer(HDR_SIZE);
    IPhysicalStore *s = tarrow_store();

    HeaderSettings info;
    hdr_clear_settings(&info);
    OSStatus st = s->OpenSystemFileHeader(&f, &info, buffer.data(), false, "wrong key");
    EXPECT_EQ(st.kind, OSF_KIND_FILE);
    EXPECT_EQ(st.code, HDR_ERR_WRONG_KEY);
    EXPECT_EQ(info.encrypter, nullptr) << "a refused key leaves no encrypter";

    // Cleared again so that nothing left by the refused attempt can pass for a result of this one.
    // The file stays open and serves both attempts.
    hdr_clear_settings(&info);
    st = s->OpenSystemFileHeader(&f, &info, buffer.data(), false, "open sesame");
    ASSERT_FALSE(osf_failed(st)) << st.code;
    ASSERT_NE(info.encrypter, nullptr);
    EXPECT_EQ(info.stamp, settings.stamp);
    EXPECT_EQ(info.page_size, kStorePageSize);
    close_file(&f);

    // A page of the file decodes through the facade with the accepted key.
    std::vector<uint8_t> page(kStorePageSize);
    // Read with plain system calls, past the store, so the buffer holds the page in its disk form.
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, page.data(), kStorePageSize, 4 * kStorePageSize), ssize_t(kStorePageSize));
    close(fd);
    DbFileDatabase opened;
    // The database only points at info, so info and its encrypter must last until the final
    // EncodePage.
    opened.settings = &info;
    EXPECT_TRUE(s->DecodePage(&opened, page.data(), 4));
    EXPECT_EQ(page_stored_number(page.data()), 4u);
    EXPECT_EQ(page_usage(page.data()), PAGE_USAGE_HEAP);
    // Encoding works in place, so from here on the buffer no longer holds the readable page.
    EXPECT_TRUE(s->EncodePage(&opened, page.data(), 4));
    EXPECT_NE(page_usage(page.data()), PAGE_USAGE_HEAP) << "the disk form is encrypted";
    // After a successful open the encrypter belongs to the caller, unlike in find_end, where it is
    // already gone on return.
    delete info.encrypter;
}

}  // namespace
