// Header checks: signature and version table, capability bit, settings
// loading, key set-up (right, wrong, missing key, unknown cipher, provider
// id), the log offset table, and an AES-encrypted file written page by page,
// closed and reopened with the right and the wrong key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/store/db_page.h"
#include "engine/store/header_settings.h"
#include "tests/support/test_files.h"

namespace {

// Every test gets a fresh provider set, error record and settings record. An encrypter that
// hdr_open leaves in s belongs to the test: it must be deleted before s is cleared for another
// open, or be left for TearDown.
class HeaderChecks : public ::testing::Test {
protected:
    // The error record is initialised before start receives it, and s is cleared so that its
    // fields are defined before a test loads or opens into it.
    void SetUp() override {
        crypto_error_init(&err);
        ASSERT_EQ(set.start(false, "OV Server", nullptr, &err), 0);
        hdr_clear_settings(&s);
    }
    // The encrypter is deleted while the provider set it was created with is still running. Tests
    // that opened nothing leave a null pointer, which delete ignores.
    void TearDown() override {
        delete s.encrypter;
        set.shutdown();
    }

    // A finished main-file header of a 4 KB page database.
    std::vector<uint8_t> header(uint32_t page_number = 0, uint32_t stamp = 0x2468) {
        std::vector<uint8_t> page(4096, 0);
        page_format(page.data(), 4096, page_number, PAGE_USAGE_HEADER, true);
        DbFileHeader *h = hdr(page);
        h->signature = HDR_SIGNATURE;
        h->format_version = HDR_FORMAT_VERSION;
        // The exponent has to agree with the buffer: 2^12 = 4096 bytes.
        h->page_size_exponent = 12;
        h->stamp = stamp;
        // HDR_STATE_CAPABILITIES makes the capability bytes count; without it the required bit set
        // below would be ignored and loading refused.
        h->state = HDR_STATE_PAGE_COUNT_VALID | HDR_STATE_CAPABILITIES;
        h->capabilities[1] = HDR_CAP1_REQUIRED;
        return page;
    }
    // The pointer aims into the vector's own buffer, so writes through it edit the page, and it
    // holds only until the vector is resized or destroyed.
    static DbFileHeader *hdr(std::vector<uint8_t> &p) { return reinterpret_cast<DbFileHeader *>(p.data()); }

    // Makes the header AES-encrypted under key.
    void encrypt_with(std::vector<uint8_t> &page, const char *key) {
        DbFileHeader *h = hdr(page);
        // The stamp needs its final value before the encrypter is created from it, because the
        // verification block depends on that encrypter. The default 0x2468 becomes 0x2469.
        h->stamp |= 1;
        h->encryption_algorithm = ENCRYPTION_AES;
        h->encryption_kind = HDR_ENCRYPT_DATABASE;
        OrvengBlockEncrypter *e = encrypter_create(ENCRYPTION_AES, key, uint32_t(strlen(key)), &err, h->stamp, &set);
        // A fatal assertion in a helper returns only from the helper; the calling test carries on.
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(encrypter_make_verification(e, h->key_check));
        delete e;
    }

    CryptoProviderSet set{false};
    CryptoError err;
    HeaderSettings s;
};

TEST_F(HeaderChecks, SignatureVersionAndCapability) {
    // Signature and creating flag must agree in both directions, giving the four combinations
    // first. Versions 67 and 66 then sit on either side of the lowest accepted version, and the
    // last row drops only the capability bit.
    struct Case {
        uint32_t signature;
        bool creating;
        uint16_t version;
        bool capability;
        int rc;
    } cases[] = {
        {HDR_SIGNATURE, false, 201, true, 0},
        {HDR_SIGNATURE, true, 201, true, HDR_ERR_UNREADABLE},
        {HDR_SIGNATURE_CREATING, true, 201, true, 0},
        {HDR_SIGNATURE_CREATING, false, 201, true, HDR_ERR_UNREADABLE},
        {0x12345678, false, 201, true, HDR_ERR_UNREADABLE},
        {HDR_SIGNATURE, false, 200, true, 0},
        {HDR_SIGNATURE, false, 67, true, 0},
        {HDR_SIGNATURE, false, 66, true, HDR_ERR_CAPABILITY},
        {HDR_SIGNATURE, false, 201, false, HDR_ERR_CAPABILITY},
    };
    for (const Case &c : cases) {
        // A new header for each row keeps one row's changes out of the next.
        std::vector<uint8_t> p = header();
        hdr(p)->signature = c.signature;
        hdr(p)->format_version = c.version;
        if (!c.capability) hdr(p)->capabilities[1] = 0;
        // std::hex stays in force on the stream, so std::dec is needed before the version is
        // printed.
        EXPECT_EQ(hdr_check_signature(hdr(p), c.creating), c.rc)
            << std::hex << c.signature << " " << c.creating << " " << std::dec << c.version;
    }
}

TEST_F(HeaderChecks, LoadSettings) {
    std::vector<uint8_t> p = header();
    hdr(p)->capabilities[1] |= HDR_CAP1_CHECKSUMS;
    // The value needs more than 32 bits; a load that cut it short would give 0x23456789.
    hdr(p)->log_offset = 0x123456789ull;
    hdr(p)->setting_a = 5;
    ASSERT_EQ(hdr_load_settings(&s, hdr(p)), 0);
    EXPECT_EQ(s.record_tag, HDR_SETTINGS_TAG);
    EXPECT_EQ(s.page_size, 4096u);
    // With checksums on, 24 bytes of the page are set aside, leaving 4072.
    EXPECT_EQ(s.usable_bytes, 4096u - 24);
    EXPECT_EQ(s.checksums_on, 1u);
    EXPECT_EQ(s.log_start, 0x123456789ull);
    EXPECT_EQ(s.setting_a, 5u);
    EXPECT_EQ(s.encoding().checksums_on, 1u);
    // Only the state flag goes; the capability bytes keep their valid bits, so the refusal must
    // come from the flag.
    hdr(p)->state &= ~HDR_STATE_CAPABILITIES;  // the block is then not read
    hdr_clear_settings(&s);
    EXPECT_EQ(hdr_load_settings(&s, hdr(p)), HDR_ERR_CAPABILITY);
    EXPECT_EQ(s.trailer_reserve, 4u);
}

TEST_F(HeaderChecks, KeySetUp) {
    std::vector<uint8_t> p = header();
    // No encryption: nothing to set up.
    EXPECT_EQ(hdr_open(&s, hdr(p), nullptr, &set), 0);
    EXPECT_EQ(s.encrypter, nullptr);

    encrypt_with(p, "open sesame");
    // The near miss adds one character to the right key. An empty string counts as a key that is
    // wrong, while a null pointer means no key was given, and the two have different error codes.
    struct Case {
        const char *key;
        int rc;
    } cases[] = {
        {"open sesame", 0}, {"open sesame!", HDR_ERR_WRONG_KEY}, {"", HDR_ERR_WRONG_KEY}, {nullptr, HDR_ERR_NO_KEY}};
    for (const Case &c : cases) {
        hdr_clear_settings(&s);
        EXPECT_EQ(hdr_open(&s, hdr(p), c.key, &set), c.rc) << (c.key ? c.key : "(none)");
        EXPECT_EQ(s.encrypter != nullptr, c.rc == 0) << "an encrypter only for an accepted key";
        if (c.rc == 0) {
            EXPECT_EQ(hdr_check_file(&s, hdr(p), 0, false), 0);
        }
        delete s.encrypter;
        // Resetting the pointer stops TearDown, or the next pass, from deleting the same encrypter
        // twice.
        s.encrypter = nullptr;
    }
    // A damaged verification block refuses the right key too.
    hdr(p)->key_check[3] ^= 1;
    hdr_clear_settings(&s);
    EXPECT_EQ(hdr_open(&s, hdr(p), "open sesame", &set), HDR_ERR_WRONG_KEY);
    // Unknown cipher and another provider's file.
    std::vector<uint8_t> q = header();
    hdr(q)->encryption_kind = HDR_ENCRYPT_DATABASE;
    hdr(q)->encryption_algorithm = 9;
    hdr_clear_settings(&s);
    EXPECT_EQ(hdr_open(&s, hdr(q), "k", &set), HDR_ERR_PROVIDER_REFUSED);
    // With a known cipher restored, the provider id is the only reason left for a refusal.
    hdr(q)->encryption_algorithm = ENCRYPTION_AES;
    hdr(q)->crypto_provider = 0x31;
    hdr_clear_settings(&s);
    EXPECT_EQ(hdr_open(&s, hdr(q), "k", &set), HDR_ERR_PROVIDER_REFUSED);
    // "simple" keys are not checked by the header.
    std::vector<uint8_t> r = header();
    hdr(r)->encryption_kind = HDR_ENCRYPT_DATABASE;
    hdr(r)->encryption_algorithm = ENCRYPTION_SIMPLE;
    hdr_clear_settings(&s);
    EXPECT_EQ(hdr_open(&s, hdr(r), "anything", &set), 0);
    ASSERT_NE(s.encrypter, nullptr);
    EXPECT_EQ(s.encrypter->IsSimple(), 1);
    // A header of a file that was never finished cannot be opened.
    std::vector<uint8_t> u = header(HDR_UNFINISHED_PAGE_WORD);
    // s still owns the simple encrypter that TearDown will delete; clearing s here would lose it,
    // so this open uses its own record.
    HeaderSettings t;
    hdr_clear_settings(&t);
    EXPECT_EQ(hdr_open(&t, hdr(u), nullptr, &set), HDR_ERR_NOT_OPENABLE);
}

TEST_F(HeaderChecks, FileAndLogChecks) {
    std::vector<uint8_t> p = header(page_number_make(3, 0));
    EXPECT_EQ(hdr_check_file(nullptr, hdr(p), page_number_make(3, 0), false), 0);
    EXPECT_EQ(hdr_check_file(nullptr, hdr(p), page_number_make(2, 0), false), HDR_ERR_UNREADABLE);

    std::vector<uint8_t> log = header(HDR_LOG_PAGE_NUMBER, 0x2468);
    // The log offset must equal one end of this range. For 1000 to 5000, both ends pass, 999 is
    // before the start, 5001 is after the end, and 1001 and 4999 are inside.
    s.log_start = 1000;
    s.log_end = 5000;
    struct Case {
        uint64_t l;
        int rc;
    } cases[] = {{1000, 0},
                 {5000, 0},
                 {999, HDR_ERR_LOG_BEFORE_START},
                 {0, HDR_ERR_LOG_BEFORE_START},
                 {5001, HDR_ERR_LOG_AFTER_END},
                 {~0ull, HDR_ERR_LOG_AFTER_END},
                 {1001, HDR_ERR_LOG_INSIDE},
                 {4999, HDR_ERR_LOG_INSIDE}};
    for (const Case &c : cases) {
        hdr(log)->log_offset = c.l;
        EXPECT_EQ(hdr_check_file(&s, hdr(log), HDR_LOG_PAGE_NUMBER, false), c.rc) << c.l;
    }
    // Against the range in s this offset would be refused as inside it, so success shows that the
    // null record skips the check.
    hdr(log)->log_offset = 1234;
    EXPECT_EQ(hdr_check_file(nullptr, hdr(log), HDR_LOG_PAGE_NUMBER, false), 0) << "no record, no offset check";

    HeaderSettings ls;
    hdr_clear_settings(&ls);
    EXPECT_EQ(hdr_check_log(&ls, hdr(log), nullptr, 0x2468, &set), 0);
    EXPECT_EQ(hdr_check_log(&ls, hdr(log), nullptr, 0x2466, &set), HDR_ERR_OTHER_DATABASE);
    // The stamp matches here, but p carries the page number of file 3's header and not the log's.
    EXPECT_EQ(hdr_check_log(&ls, hdr(p), nullptr, 0x2468, &set), HDR_ERR_UNREADABLE);
}

// An encrypted database file: written page by page, closed, reopened with
// the right key (pages read back) and with the wrong key (refused).
TEST_F(HeaderChecks, EncryptedFileReopened) {
    const uint32_t ps = 4096, pages = 12;
    const std::string path = scratch_dir_in("file_header", "enc") + "/db.orv";
    std::vector<uint8_t> hp = header();
    hdr(hp)->capabilities[1] |= HDR_CAP1_CHECKSUMS;
    encrypt_with(hp, "sesame");
    {
        HeaderSettings w;
        hdr_clear_settings(&w);
        ASSERT_EQ(hdr_open(&w, hdr(hp), "sesame", &set), 0);
        // The encoding settings are used only while w.encrypter exists; it is deleted after the
        // last page is written.
        PageEncodingSettings enc = w.encoding();
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> img = hp;
        ASSERT_TRUE(page_encode(&enc, img.data(), 0, false, false));
        ASSERT_EQ(pwrite(fd, img.data(), ps, 0), ssize_t(ps));
        for (uint32_t i = 1; i < pages; ++i) {
            std::vector<uint8_t> pg(ps);
            page_format(pg.data(), ps, i, PAGE_USAGE_HEAP, true);
            // Each page gets a letter of its own, 'b' on page 1 to 'l' on page 11, so a page read
            // from the wrong place would show.
            memset(pg.data() + 20, int('a' + i), 100);
            ASSERT_TRUE(page_encode(&enc, pg.data(), i, false, false));
            // Encoding works in place, so the buffer searched here is exactly what goes to disk.
            ASSERT_EQ(memmem(pg.data(), ps, std::string(100, char('a' + i)).data(), 100), nullptr)
                << "no clear text on disk";
            // Page i starts at i * 4096, so page 11 is at 45056; the cast makes the product an
            // off_t.
            ASSERT_EQ(pwrite(fd, pg.data(), ps, off_t(i) * ps), ssize_t(ps));
        }
        close(fd);
        delete w.encrypter;
    }
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> h(ps);
    ASSERT_EQ(pread(fd, h.data(), ps, 0), ssize_t(ps));
    uint32_t exp = 0, mark = 0;
    // The probe runs on the header as stored, before any key is supplied, and still finds the page
    // size exponent.
    ASSERT_TRUE(hdr_probe(h.data(), ps, &exp, &mark, nullptr, nullptr));
    EXPECT_EQ(exp, 12u);

    HeaderSettings wrong;
    hdr_clear_settings(&wrong);
    EXPECT_EQ(hdr_open(&wrong, hdr(h), "sesam", &set), HDR_ERR_WRONG_KEY);
    EXPECT_EQ(wrong.encrypter, nullptr);

    ASSERT_EQ(hdr_check_file(nullptr, hdr(h), 0, false), 0);
    ASSERT_EQ(hdr_open(&s, hdr(h), "sesame", &set), 0);
    PageEncodingSettings enc = s.encoding();
    // The header is decoded in place only after the checks and hdr_open have read it in its stored
    // form.
    ASSERT_TRUE(page_decode(&enc, h.data(), 0, false, false, true, false));
    for (uint32_t i = 1; i < pages; ++i) {
        std::vector<uint8_t> pg(ps);
        ASSERT_EQ(pread(fd, pg.data(), ps, off_t(i) * ps), ssize_t(ps));
        ASSERT_TRUE(page_decode(&enc, pg.data(), i, false, false, true, false)) << i;
        EXPECT_EQ(page_stored_number(pg.data()), i);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(pg.data()) + 20, 100), std::string(100, char('a' + i)));
    }
    close(fd);
}

}  // namespace
