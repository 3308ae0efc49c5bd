// Header texts (on the text page and in the header's own field, with their
// length limits), single-page reads and writes through the OS file (checksum
// failures, short files, unaligned images, AES pages, the definition page
// check) and changing the texts of a file that is not running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/request/request_context.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/header_page.h"
#include "tests/support/test_db_settings.h"
#include "tests/support/test_files.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kBody = kPage - 4;  // a written page gets its checksum in the trailer

HeaderSettings plain_settings(uint32_t stamp = 0x1230) {
    HeaderSettings s;
    test_db_settings(&s, stamp, kPage);
    return s;
}

// Joins both texts with a bar so that one comparison checks the two and their order. The pointers
// lead into the page, so the texts are copied out before returning, and they are used only when
// the search succeeded.
std::string texts_of(uint8_t *page) {
    char *a = nullptr, *b = nullptr;
    uint8_t *end = nullptr;
    if (hdr_find_texts(page, kPage, &a, &b, &end) != 0) return "<damaged>";
    return std::string(a) + "|" + b;
}

// The error row the current request was left with.
struct Request {
    // The scope takes the address of the request, so the request must be declared first: it is
    // then built before the scope and destroyed after it. Create this object before the call whose
    // error row is wanted.
    a_request request;
    RequestScope scope{&request};
    uint32_t entry() const { return request.error.entry; }
};

TEST(HeaderTexts, SetAndReadBackOnTheTextPage) {
    HeaderSettings s = plain_settings();
    std::vector<uint8_t> page(kPage, 0);  // two empty texts
    EXPECT_EQ(texts_of(page.data()), "|");
    EXPECT_EQ(hdr_set_text(page.data(), "first text", true, &s), 0);
    EXPECT_EQ(texts_of(page.data()), "first text|");
    EXPECT_EQ(hdr_set_text(page.data(), "the second", false, &s), 0);
    EXPECT_EQ(texts_of(page.data()), "first text|the second");
    // The area starts at byte 20. With "first text" the second text began at 31 (ten characters
    // and a terminator); with "1st" it has to begin at 24.
    EXPECT_EQ(hdr_set_text(page.data(), "1st", true, &s), 0);  // shorter: the second moves down
    EXPECT_EQ(texts_of(page.data()), "1st|the second");
    EXPECT_EQ(hdr_set_text(page.data(), nullptr, false, &s), 0);  // none counts as empty
    EXPECT_EQ(texts_of(page.data()), "1st|");
    // "1st" and its terminator take bytes 20 to 23 and the empty second text takes 24, so
    // everything from 25 on must be zero, including what the longer texts once occupied.
    for (uint32_t i = 20 + 5; i < kPage; ++i) ASSERT_EQ(page[i], 0) << "freed bytes are cleared, at " << i;
}

TEST(HeaderTexts, LengthLimits) {
    HeaderSettings s = plain_settings();
    const uint32_t limit = hdr_text_limit(kPage);
    // 24 is the 20 bytes before the area plus the 4-byte trailer. For 4096 this gives 4072 / 2 - 1
    // = 2035, so two longest texts with their terminators fill the 4072 bytes exactly.
    EXPECT_EQ(limit, (kPage - 24) / 2 - 1);
    // Halving the area would give 32755 here, so large pages are held to a fixed ceiling instead.
    EXPECT_EQ(hdr_text_limit(65536), 4095u);
    std::vector<uint8_t> page(kPage, 0);
    std::string longest(limit, 'x'), too_long(limit + 1, 'y');
    EXPECT_EQ(hdr_set_text(page.data(), longest.c_str(), true, &s), 0);
    EXPECT_EQ(hdr_set_text(page.data(), longest.c_str(), false, &s), 0) << "both longest texts fill the area";
    EXPECT_EQ(texts_of(page.data()), longest + "|" + longest);
    {
        Request r;
        EXPECT_EQ(hdr_set_text(page.data(), too_long.c_str(), true, &s), HDR_ERR_TEXT_TOO_LONG);
        EXPECT_EQ(r.entry(), uint32_t(HDR_ENTRY_TEXT_FAILED));
    }
    EXPECT_EQ(texts_of(page.data()), longest + "|" + longest) << "a refused text changes nothing";
    // Without the limit a text only has to fit what the other leaves.
    EXPECT_EQ(hdr_edit_text(page.data(), "", &s, true), 0);
    // 4070 characters plus two terminators fill the 4072-byte area. This works only because the
    // first text was emptied just before, and it leaves no byte for "no room" afterwards.
    std::string wide(kPage - 24 - 2, 'w');
    EXPECT_EQ(hdr_edit_text(page.data(), wide.c_str(), &s, false), 0);
    EXPECT_EQ(hdr_edit_text(page.data(), "no room", &s, true), HDR_ERR_TEXT_TOO_LONG);

    // The older form: the first text in the header's 40-byte field.
    DbFileHeader h;
    // The zeroed state lacks the text page bit, which selects the header field for the next two
    // calls. They can therefore pass no text page.
    memset(&h, 0, sizeof h);
    EXPECT_EQ(hdr_set_texts(&h, &s, std::string(39, 'a').c_str(), "ignored", nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h.first_text)), std::string(39, 'a'));
    // 39 characters and a terminator fill the field; the 40th character would take the
    // terminator's place, so the text is refused and not cut.
    EXPECT_EQ(hdr_set_texts(&h, &s, std::string(40, 'b').c_str(), nullptr, nullptr), HDR_ERR_TEXT_TOO_LONG);
    // With state 0x40 the texts go to the text page.
    h.state = HDR_STATE_TEXTS_ON_PAGE;
    std::vector<uint8_t> text_page(kPage, 0);
    EXPECT_EQ(hdr_set_texts(&h, &s, "one", "two", text_page.data()), 0);
    EXPECT_EQ(texts_of(text_page.data()), "one|two");
}

TEST(HeaderTexts, DamagedAreasAreRefused) {
    HeaderSettings s = plain_settings();
    // Without a zero byte anywhere, neither text has an end.
    std::vector<uint8_t> page(kPage, 'z');
    char *a, *b;
    uint8_t *end;
    EXPECT_EQ(hdr_find_texts(page.data(), kPage, &a, &b, &end), HDR_ERR_TEXTS_DAMAGED);
    page[100] = 0;  // one terminator only
    EXPECT_EQ(hdr_find_texts(page.data(), kPage, &a, &b, &end), HDR_ERR_TEXTS_DAMAGED);
    // The area covers bytes 20 to 4091. This zero is at 4092, the first trailer byte, so a search
    // that ran on into the trailer would wrongly accept the page.
    page[kPage - 4] = 0;  // the second terminator lies past the area
    EXPECT_EQ(hdr_find_texts(page.data(), kPage, &a, &b, &end), HDR_ERR_TEXTS_DAMAGED);
    EXPECT_EQ(hdr_edit_text(page.data(), "x", &s, false), HDR_ERR_TEXTS_DAMAGED);
    // The last byte of the area may be the second terminator. The returned end then equals the end
    // of the area.
    page[kPage - 5] = 0;
    EXPECT_EQ(hdr_find_texts(page.data(), kPage, &a, &b, &end), 0);
    EXPECT_EQ(end, page.data() + kPage - 4);
    uint8_t *area_end = page.data() + kPage - 4;
    // The position is already the end of the area, so there is no room for even one character.
    EXPECT_EQ(hdr_replace_text(reinterpret_cast<char *>(area_end), "x", end, area_end), HDR_ERR_TEXT_TOO_LONG);
}

// A file of a few pages opened through the OS file layer.
class HeaderPageIo : public ::testing::Test {
protected:
    // The directory carries the test's name, so tests do not share a file. A failed open ends the
    // setup, and the test body is then skipped while TearDown still runs.
    void SetUp() override {
        dir_ = scratch_dir_in("header_page", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        path_ = dir_ + "/pages.odb";
        osf_init_named(&file_, path_.c_str());
        ASSERT_FALSE(
            osf_failed(osf_open(&file_, O_RDWR | O_CREAT, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
        s_ = plain_settings();
    }
    void TearDown() override {
        osf_close(&file_);
        osf_free(&file_);
        // A test that deletes the encrypter itself must set the pointer to null, or it would be
        // deleted twice here.
        delete s_.encrypter;
    }
    std::vector<uint8_t> marked(uint32_t index, uint8_t mark) {
        std::vector<uint8_t> p(kPage, 0);
        page_format(p.data(), kPage, index, PAGE_USAGE_TABLE, true);
        // Each marked byte depends on both the page's mark and its offset, so a swapped page and a
        // shifted one both show up. With mark 80, byte 53 holds 133. The pattern stays clear of
        // the first and last 40 bytes.
        for (uint32_t i = 40; i < kPage - 40; i += 13) p[i] = uint8_t(mark + i);
        return p;
    }
    // Reads the file's raw bytes without decoding or checksum test, to show the stored form. A
    // file that ends before the page does gives an empty vector: page 1 needs at least 8192 bytes.
    std::vector<uint8_t> disk_page(uint32_t index) {
        std::string all = read_file(path_);
        if (all.size() < size_t(index + 1) * kPage) return {};
        return std::vector<uint8_t>(all.begin() + index * kPage, all.begin() + (index + 1) * kPage);
    }
    std::string dir_, path_;
    OSFile file_;
    HeaderSettings s_;
};

TEST_F(HeaderPageIo, PagesRoundTripAndAnUnalignedImageIsCopied) {
    for (uint32_t i = 1; i <= 3; ++i) {
        std::vector<uint8_t> image = marked(i, uint8_t(i * 40));
        std::vector<uint8_t> before = image;
        // Offset by 8 bytes: not page aligned.
        std::vector<uint8_t> holder(kPage + 8);
        memcpy(holder.data() + 8, image.data(), kPage);
        ASSERT_FALSE(osf_failed(hdr_write_page(&file_, holder.data() + 8, i, &s_, false, false)));
        EXPECT_EQ(memcmp(holder.data() + 8, before.data(), kPage), 0) << "the caller's image stays plain";
    }
    void *aligned = nullptr;
    ASSERT_EQ(posix_memalign(&aligned, kPage, kPage), 0);
    // Page 2 got mark 80 in the loop above (2 * 40), so writing the same contents again lets the
    // last loop check all three pages by one formula.
    std::vector<uint8_t> expect = marked(2, 80);
    memcpy(aligned, expect.data(), kPage);
    ASSERT_FALSE(osf_failed(hdr_write_page(&file_, aligned, 2, &s_, false, false)));
    // Only the body is compared, because an image encoded in place may keep the checksum in its
    // last four bytes. The unaligned image above was copied and is compared whole.
    EXPECT_EQ(memcmp(aligned, expect.data(), kBody), 0) << "an image encoded in place is decoded again";
    free(aligned);
    for (uint32_t i = 1; i <= 3; ++i) {
        // The filler makes a read that reports success but delivers nothing fail the comparison.
        std::vector<uint8_t> got(kPage, 0xEE);
        ASSERT_FALSE(osf_failed(hdr_read_page(&file_, got.data(), i, &s_, true, false)));
        std::vector<uint8_t> want = marked(i, uint8_t(i * 40));
        EXPECT_EQ(memcmp(got.data(), want.data(), kBody), 0) << i;
    }
}

TEST_F(HeaderPageIo, DamagedOrShortPagesAreErrorsNotData) {
    std::vector<uint8_t> image = marked(1, 9);
    ASSERT_FALSE(osf_failed(hdr_write_page(&file_, image.data(), 1, &s_, false, false)));
    // A byte flipped on disk fails the checksum.
    std::vector<uint8_t> raw = disk_page(1);
    ASSERT_FALSE(raw.empty());
    // Exclusive or changes the byte whatever it held; storing a fixed value might happen to write
    // the same one.
    raw[500] ^= 0x40;
    int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // A plain system write at page 1's offset goes around the page layer, which would have
    // computed a matching new checksum.
    ASSERT_EQ(pwrite(fd, raw.data(), kPage, kPage), ssize_t(kPage));
    close(fd);
    std::vector<uint8_t> got(kPage);
    OSStatus st = hdr_read_page(&file_, got.data(), 1, &s_, false, false);
    EXPECT_TRUE(osf_failed(st));
    EXPECT_EQ(st.code, HDR_ERR_UNREADABLE);
    // A page past the end of the file: an error with row 476, not success.
    Request r;
    st = hdr_read_page(&file_, got.data(), 7, &s_, false, false);
    EXPECT_TRUE(osf_failed(st));
    // The request was set up after the checksum failure, so this row can only come from the read
    // of page 7.
    EXPECT_EQ(r.entry(), uint32_t(HDR_ENTRY_TEXT_FAILED));
}

TEST_F(HeaderPageIo, DefinitionPageCheckGuardsTheHeader) {
    std::vector<uint8_t> header(kPage, 0);
    page_format(header.data(), kPage, 0, PAGE_USAGE_HEADER, true);
    header[PAGE_OFF_FLAGS] = PAGE_FLAG_FORMATTED | PAGE_FLAG_CHECKSUM;
    auto *h = reinterpret_cast<DbFileHeader *>(header.data());
    h->signature = HDR_SIGNATURE;
    h->page_size_exponent = 12;
    h->stamp = s_.stamp;
    EXPECT_TRUE(hdr_check_definition_page(&s_, header.data(), nullptr));
    ASSERT_FALSE(osf_failed(hdr_write_page(&file_, header.data(), 0, &s_, false, false)));
    // Keeps the stored form of the valid header, checksum included. Each refused write below is
    // compared against it byte for byte.
    std::vector<uint8_t> good = disk_page(0);

    // The lambdas capture nothing and so convert to plain function pointers; each receives the
    // page it is to spoil.
    struct Case {
        const char *what;
        void (*spoil)(std::vector<uint8_t> &);
    } cases[] = {
        {"another stamp", [](std::vector<uint8_t> &p) { reinterpret_cast<DbFileHeader *>(p.data())->stamp ^= 2; }},
        {"usage code", [](std::vector<uint8_t> &p) { p[PAGE_OFF_USAGE] = PAGE_USAGE_TABLE; }},
        {"page size",
         [](std::vector<uint8_t> &p) { reinterpret_cast<DbFileHeader *>(p.data())->page_size_exponent = 13; }},
        {"table flag", [](std::vector<uint8_t> &p) { p[PAGE_OFF_FLAGS] |= PAGE_FLAG_TABLE_ENCRYPTED; }},
        {"no checksum flag", [](std::vector<uint8_t> &p) { p[PAGE_OFF_FLAGS] &= uint8_t(~PAGE_FLAG_CHECKSUM); }},
        {"page index", [](std::vector<uint8_t> &p) { page_set_number(p.data(), 1); }},
    };
    for (const Case &c : cases) {
        // A fresh copy per case leaves one difference from the valid header, so a refusal can be
        // put down to that field alone.
        std::vector<uint8_t> bad = header;
        c.spoil(bad);
        EXPECT_FALSE(hdr_check_definition_page(&s_, bad.data(), nullptr)) << c.what;
        // The write has to run the same check for page 0 before anything reaches the disk. A check
        // after the write would fail the comparison on the next line.
        EXPECT_TRUE(osf_failed(hdr_write_page(&file_, bad.data(), 0, &s_, false, false))) << c.what;
        EXPECT_EQ(disk_page(0), good) << c.what << ": the header on disk is untouched";
    }
    // While the stamp changes, another stamp is allowed.
    HeaderSettings changing = s_;
    // The bit is set in a copy, so the fixture's own settings stay strict. The header's stamp then
    // goes from 0x1230 to 0x1232, the same change that was refused in the table.
    changing.state |= HDR_STATE_STAMP_CHANGING;
    reinterpret_cast<DbFileHeader *>(header.data())->stamp ^= 2;
    EXPECT_TRUE(hdr_check_definition_page(&changing, header.data(), nullptr));
}

TEST_F(HeaderPageIo, EncryptedPagesReadBackOnlyWithTheirKey) {
    CryptoError err;
    crypto_error_init(&err);
    // Both encrypters are created from this set, so it is started before the first is made and
    // shut down after both are deleted.
    CryptoProviderSet set{false};
    ASSERT_EQ(set.start(false, "OV Server", nullptr, &err), 0);
    // The stamp is passed to the encrypter below, so it must have its final value, 0x1231, by
    // then.
    s_.stamp |= 1;
    s_.encrypter = encrypter_create(ENCRYPTION_AES, "k1", 2, &err, s_.stamp, &set);
    ASSERT_NE(s_.encrypter, nullptr);
    std::vector<uint8_t> image = marked(3, 1), plain = image;
    ASSERT_FALSE(osf_failed(hdr_write_page(&file_, image.data(), 3, &s_, false, false)));
    EXPECT_EQ(memcmp(image.data(), plain.data(), kBody), 0);
    std::vector<uint8_t> raw = disk_page(3);
    // The comparison starts at 40 because the marks start there; the 200 bytes hold known non-zero
    // data and not just page header fields.
    EXPECT_NE(memcmp(raw.data() + 40, plain.data() + 40, 200), 0) << "the body is not stored in clear";
    std::vector<uint8_t> got(kPage);
    ASSERT_FALSE(osf_failed(hdr_read_page(&file_, got.data(), 3, &s_, false, false)));
    EXPECT_EQ(memcmp(got.data(), plain.data(), kBody), 0);
    // The copy shares the encrypter pointer until the next line replaces it. After that each
    // settings object has its own, and the two are deleted separately.
    HeaderSettings other = s_;
    other.encrypter = encrypter_create(ENCRYPTION_AES, "k2", 2, &err, s_.stamp, &set);
    ASSERT_NE(other.encrypter, nullptr);
    // The checksum covers the stored form, so another key decodes to noise:
    // keys are refused by the header's verification block, before any page.
    hdr_read_page(&file_, got.data(), 3, &other, false, false);
    // The buffer still held the correct plain page from the read before, so this also fails if the
    // second read leaves the buffer alone.
    EXPECT_NE(memcmp(got.data() + 40, plain.data() + 40, 200), 0);
    delete other.encrypter;
    delete s_.encrypter;
    // TearDown deletes this pointer too, so it must be null by then.
    s_.encrypter = nullptr;
    set.shutdown();
}

// A database file made by the database file layer, with its texts on page 4.
class FileTexts : public ::testing::Test {
protected:
    // Builds the file through the database layer, closes it, and only then, if asked, sets the
    // open flag through the page functions. The tests afterwards work on a closed file by its
    // path.
    void make(uint32_t extra_state, uint8_t open_flag = 0) {
        dir_ = scratch_dir_in("header_page", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        s_ = plain_settings(0x7770);
        s_.state |= HDR_STATE_TEXTS_ON_PAGE | extra_state;
        // The database keeps a pointer to the fixture's settings, so later changes to them are
        // seen through it as well.
        db_.settings = &s_;
        db_.collation = "UCA";
        db_.charset = "UTF-8";
        DatabaseFile file(&db_, 0);
        ASSERT_FALSE(osf_failed(file.Open("texts.odb", O_RDWR | O_CREAT, dir_.c_str(), nullptr)));
        ASSERT_TRUE(file.Grow(8, true));
        std::vector<uint8_t> text_page(kPage, 0);
        page_format(text_page.data(), kPage, HDR_TEXT_PAGE, PAGE_USAGE_FACADE, true);
        memset(text_page.data() + 20, 0, kPage - 20);
        // "old one" and its terminator take bytes 20 to 27, which is why the second text goes to
        // 28. A longer first text here would need the second offset moved.
        strcpy(reinterpret_cast<char *>(text_page.data()) + 20, "old one");
        strcpy(reinterpret_cast<char *>(text_page.data()) + 28, "old two");
        ASSERT_TRUE(file.WritePage(HDR_TEXT_PAGE, text_page.data()));
        path_ = file.name();
        file.Close(false);
        chmod(path_.c_str(), 0600);  // closed read-only: this tool opens it for writing
        if (open_flag) {
            // The open flag sits in the checksummed header page: rewrite it whole.
            OSFile f;
            osf_init_named(&f, path_.c_str());
            ASSERT_FALSE(osf_failed(osf_open(&f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
            std::vector<uint8_t> header(kPage);
            ASSERT_FALSE(osf_failed(hdr_read_page(&f, header.data(), 0, &s_, false, false)));
            reinterpret_cast<DbFileHeader *>(header.data())->dbspace_open[0] = open_flag;
            ASSERT_FALSE(osf_failed(hdr_write_page(&f, header.data(), 0, &s_, false, false)));
            osf_close(&f);
            osf_free(&f);
        }
    }
    // Opens and closes the file on each call, so nothing is carried over between calls. A failed
    // open is returned as it is and the texts are not tried; the status is taken before the close,
    // so cleaning up cannot replace it.
    OSStatus set_texts(const char *first, const char *second) {
        OSFile f;
        osf_init_named(&f, path_.c_str());
        OSStatus st = osf_open(&f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr);
        if (!osf_failed(st)) st = hdr_set_file_texts(&f, nullptr, first, second);
        osf_close(&f);
        osf_free(&f);
        return st;
    }
    std::string texts_on_disk() {
        OSFile f;
        osf_init_named(&f, path_.c_str());
        std::vector<uint8_t> page(kPage);
        // Stays in place when the open or the read fails. Like "<damaged>" it has no bar, so
        // neither can be mistaken for a pair of texts.
        std::string out = "<unread>";
        if (!osf_failed(osf_open(&f, O_RDONLY, OSF_SHARE_READ, 0, 0600, OSF_OPT_WRITEBACK, nullptr)) &&
            !osf_failed(hdr_read_page(&f, page.data(), HDR_TEXT_PAGE, &s_, true, false)))
            out = texts_of(page.data());
        osf_close(&f);
        osf_free(&f);
        return out;
    }
    std::string dir_, path_;
    HeaderSettings s_;
    DbFileDatabase db_;
};

TEST_F(FileTexts, TextsOfAFileThatIsNotRunningChange) {
    make(0);
    ASSERT_EQ(texts_on_disk(), "old one|old two");
    // Null for the second text means empty, not unchanged: "old two" must be gone afterwards.
    OSStatus st = set_texts("new first text", nullptr);
    EXPECT_FALSE(osf_failed(st)) << st.kind << "/" << st.code;
    EXPECT_EQ(texts_on_disk(), "new first text|");
}

TEST_F(FileTexts, RefusedChangesLeaveTheTexts) {
    make(HDR_STATE_LOG_NAME_KEPT);
    {
        Request r;
        // With this state bit an empty first text refuses the whole change, so "second" must not
        // be stored either. A first text that is not empty passes, as the later call shows.
        OSStatus st = set_texts("", "second");
        EXPECT_EQ(st.code, HDR_ERR_TEXTS_FIXED);
        EXPECT_EQ(r.entry(), uint32_t(HDR_ENTRY_PERMISSION));
    }
    EXPECT_EQ(texts_on_disk(), "old one|old two");
    EXPECT_FALSE(osf_failed(set_texts("kept", "second")));
    EXPECT_EQ(texts_on_disk(), "kept|second");
}

TEST_F(FileTexts, AFileOpenForWritingIsRefused) {
    // The 1 goes into the header's first open flag. The file itself is closed at this point, so
    // the refusal has to come from the stored flag and not from a lock.
    make(0, 1);
    Request r;
    OSStatus st = set_texts("x", "y");
    EXPECT_EQ(st.code, HDR_ERR_TEXTS_FIXED);
    EXPECT_EQ(r.entry(), uint32_t(HDR_ENTRY_FILE_IN_USE));
    EXPECT_EQ(texts_on_disk(), "old one|old two");
}

TEST_F(FileTexts, OlderFormAndShortFilesAreRefused) {
    make(0);
    // The settings lose the bit together with the header rewritten below, so both describe the
    // same form of file.
    s_.state &= ~HDR_STATE_TEXTS_ON_PAGE;
    // Rewrite the header without flag 0x40.
    {
        OSFile f;
        osf_init_named(&f, path_.c_str());
        ASSERT_FALSE(osf_failed(osf_open(&f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
        std::vector<uint8_t> header(kPage);
        ASSERT_FALSE(osf_failed(hdr_read_page(&f, header.data(), 0, &s_, false, false)));
        reinterpret_cast<DbFileHeader *>(header.data())->state &= ~HDR_STATE_TEXTS_ON_PAGE;
        ASSERT_FALSE(osf_failed(hdr_write_page(&f, header.data(), 0, &s_, false, false)));
        osf_close(&f);
        osf_free(&f);
    }
    // hdr_set_texts would put the first text into the header's own field for this form; changing a
    // finished file refuses it instead.
    EXPECT_EQ(set_texts("x", "y").code, HDR_ERR_TEXTS_FIXED);
    // A file shorter than a header.
    ASSERT_EQ(truncate(path_.c_str(), 300), 0);
    // 300 bytes cannot hold the header, so this is reported as unreadable, a different code from
    // the refusals of a header that could be read.
    EXPECT_EQ(set_texts("x", "y").code, HDR_ERR_UNREADABLE);
}

}  // namespace
