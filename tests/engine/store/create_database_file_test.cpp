// A new main file's eleven pages, the random identity beside the minute
// stamp, the decrypting and re-encrypting copies (the copy opens with its
// key and reads back every page) and the collation pages read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/request/request_context.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/create_database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/header_page.h"
#include "engine/store/header_settings.h"
#include "tests/support/test_files.h"

namespace {

// Creates small database files in a scratch directory and checks them both as raw bytes from disk
// and as decoded pages read through the store's own header and page readers. The fixture fills one
// creation request in SetUp; tests that need encryption change its fields before calling
// CreateDatabaseFile, and such a change stays in force for later creations in the same test.
// Encrypted files go through CopyDecrypted and CopyEncrypted and are compared page by page with
// what the first file decoded to. Refusals are told apart by the error entry of the request that
// is in scope at the time.
constexpr uint32_t kPage = 4096;

// The scope takes the address of the request, so the request must stay declared first: members are
// built in this order and destroyed in reverse.
struct Request {
    a_request request;
    RequestScope scope{&request};
    uint32_t entry() const { return request.error.entry; }
};

// gtest builds a new fixture for each test, so changes to c_ never reach another test.
class CreateFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory carries the test's name, which keeps equal file names such as enc.db in
        // two tests apart.
        dir_ = scratch_dir_in("create_db", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        CryptoError err;
        crypto_error_init(&err);
        crypto_providers().start(false, "OV Server", nullptr, &err);
        crypto_error_free_messages(&err);
        // Each byte is i * 13 cut to eight bits, so i = 20 gives 260 and stores 4. Neighbours
        // differ, which makes a shifted or partly copied table show up in the memcmp checks.
        for (int i = 0; i < 1280; ++i) table_[i] = uint8_t(i * 13);
        c_.first_text = "first text";
        c_.second_text = "second";
        c_.page_size = kPage;
        c_.collation = CreationCollation{"1252LATIN1", 'L', table_, {}};
        // No table is given here, so the second collation must come back with default_table; the
        // last test checks this.
        c_.collation2 = CreationCollation{"UCA", 'I', nullptr, {}};
        c_.collation2.options.tailored = true;
        c_.collation2.options.letters[2] = 'q';
        c_.collation2.options.tailoring_value = 7;
        c_.collation2.options.tailoring_text = "tailor";
        c_.charset = "windows-1252";
        c_.charset2 = "UTF-8";
        c_.default_table = table_;
        c_.stamp = 0x123450;
    }
    void TearDown() override {
        for (OSFile *f : open_) {
            osf_close(f);
            delete f;
        }
    }
    // The fixture keeps ownership: the returned pointer stays valid until TearDown closes and
    // deletes it, and tests must not delete it.
    OSFile *file(const std::string &name, bool create) {
        auto *f = new OSFile;
        osf_init_named(f, (dir_ + "/" + name).c_str());
        OSStatus st =
            osf_open(f, create ? O_RDWR | O_CREAT : O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr);
        EXPECT_FALSE(osf_failed(st)) << name;
        open_.push_back(f);
        return f;
    }
    // Reads through a descriptor of its own and not through OSFile, so the bytes are those stored,
    // without decryption. Page 6, for instance, starts at byte 24576.
    std::vector<uint8_t> raw(const std::string &name, uint32_t index) {
        std::vector<uint8_t> b(kPage);
        int fd = open((dir_ + "/" + name).c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), kPage, off_t(index) * kPage), ssize_t(kPage));
        close(fd);
        return b;
    }
    // Opens a file's header with key and reads every page back decoded.
    bool reads_back(OSFile *f, const char *key, std::vector<std::vector<uint8_t>> *pages, HeaderSettings *s) {
        std::vector<uint8_t> head(kPage);
        uint32_t done = 0;
        // Page 0 is first read as a plain block because the settings needed to decode pages come
        // out of it. The count is compared too, since a short read need not be a failed status.
        if (osf_failed(osf_read_blocks(f, head.data(), kPage, 0, kPage, &done)) || done != kPage) return false;
        hdr_clear_settings(s);
        if (hdr_open(s, reinterpret_cast<DbFileHeader *>(head.data()), key) != 0) return false;
        pages->clear();
        // Page 0 is read again here, this time decoded, so that the position in pages equals the
        // page index. On a failure pages holds only those read so far.
        for (uint32_t i = 0; i < CREATE_PAGE_COUNT; ++i) {
            std::vector<uint8_t> p(kPage);
            if (osf_failed(hdr_read_page(f, p.data(), i, s, false, false))) return false;
            pages->push_back(p);
        }
        return true;
    }
    std::string dir_;
    uint8_t table_[1280];
    DatabaseCreation c_;
    std::vector<OSFile *> open_;
};

// Copies the four bytes out, so the offset needs no alignment; the value is in the host's byte
// order.
uint32_t word(const std::vector<uint8_t> &p, uint32_t at) {
    uint32_t v;
    memcpy(&v, p.data() + at, 4);
    return v;
}

TEST_F(CreateFile, ElevenPagesWithTheirUsagesAndSignatures) {
    OSFile *f = file("new.db", true);
    ASSERT_TRUE(CreateDatabaseFile(c_, f));
    EXPECT_EQ(osf_size(f), uint64_t(CREATE_PAGE_COUNT) * kPage);
    // One usage for each page index. The loop below runs to CREATE_PAGE_COUNT, so a larger count
    // needs more entries here or it reads past the array.
    const uint8_t usages[] = {3, 2, 4, 4, 18, 15, 16, 16, 14, 20, 20};
    std::vector<std::vector<uint8_t>> pages;
    HeaderSettings s;
    ASSERT_TRUE(reads_back(f, nullptr, &pages, &s));
    for (uint32_t i = 0; i < CREATE_PAGE_COUNT; ++i) {
        EXPECT_EQ(page_usage(pages[i].data()), usages[i]) << "page " << i;
        EXPECT_EQ(page_stored_number(pages[i].data()), i) << "page " << i;
    }
    const auto *h = reinterpret_cast<const DbFileHeader *>(pages[0].data());
    EXPECT_EQ(h->signature, uint32_t(HDR_SIGNATURE_CREATING));
    EXPECT_EQ(h->format_version, 201);
    EXPECT_EQ(h->checkpoint_pages, 11u);
    EXPECT_EQ(h->stamp, 0x123450u);
    EXPECT_EQ(h->state, 0x460u);
    EXPECT_EQ(h->capabilities[0], 0xEDFF7FDDu);
    EXPECT_EQ(h->capabilities[1], 0x0Du | 0x10000u | 0x20000u | 0x40000u);  // tailored; second kind not 'L'
    // Without encryption the algorithm, the kind and the whole key check stay zero; the encrypted
    // tests look for the opposite in the same fields.
    EXPECT_EQ(h->encryption_algorithm, 0);
    EXPECT_EQ(h->encryption_kind, 0);
    for (uint8_t b : h->key_check) EXPECT_EQ(b, 0);
    EXPECT_STREQ(h->collation, "1252LATIN1");
    EXPECT_STREQ(h->charset2, "UTF-8");
    EXPECT_EQ(memcmp(h->marker_front, kHdrMarkerFront, 8), 0);
    EXPECT_EQ(memcmp(h->marker_back, kHdrMarkerBack, 8), 0);
    // Zero stands for a file without an identity, which hdr_same_identity lets pass, so a new file
    // must never get it.
    EXPECT_NE(h->identity, 0u);
    EXPECT_EQ(word(pages[5], 20), uint32_t(CKPT_INFO_MAGIC));
    // Bytes 24 to 27 of a table page hold its table number: page 2 belongs to table 1 and page 3
    // to table 2.
    EXPECT_EQ(word(pages[2], 24), 1u);
    EXPECT_EQ(word(pages[3], 24), 2u);
    // Page 3 differs from page 2 only in its index and table number.
    std::vector<uint8_t> p2 = pages[2], p3 = pages[3];
    // Blanks the index word at 0 and the table number at 24 in both copies, so that everything
    // else can be compared in one go.
    for (uint32_t at : {0u, 24u}) memset(p2.data() + at, 0, 4), memset(p3.data() + at, 0, 4);
    // The last four bytes are the page trailer and not content, so 4092 bytes are compared.
    EXPECT_EQ(memcmp(p2.data(), p3.data(), kPage - 4), 0);
    uint16_t used;
    memcpy(&used, pages[9].data() + 18, 2);
    EXPECT_EQ(used, 24);
    // The texts on page 4.
    char *a = nullptr, *b = nullptr;
    uint8_t *end = nullptr;
    ASSERT_EQ(hdr_find_texts(pages[4].data(), kPage, &a, &b, &end), 0);
    EXPECT_STREQ(a, "first text");
    EXPECT_STREQ(b, "second");
}

TEST_F(CreateFile, TwoDatabasesOfOneMinuteHaveDifferentIdentities) {
    ASSERT_TRUE(CreateDatabaseFile(c_, file("a.db", true)));
    ASSERT_TRUE(CreateDatabaseFile(c_, file("b.db", true)));
    std::vector<uint8_t> a = raw("a.db", 0), b = raw("b.db", 0);
    const auto *ha = reinterpret_cast<const DbFileHeader *>(a.data());
    const auto *hb = reinterpret_cast<const DbFileHeader *>(b.data());
    // Both files take the fixed stamp from c_, so only the identity can tell them apart.
    EXPECT_EQ(ha->stamp, hb->stamp);
    EXPECT_NE(ha->identity, hb->identity);
    // A file of b is not taken for one of a; files without an identity
    // pass on the stamp alone.
    HeaderSettings sa;
    hdr_clear_settings(&sa);
    // Only the identity is filled in; the other settings stay cleared, which keeps the answers
    // below down to that one field.
    sa.identity = ha->identity;
    EXPECT_TRUE(hdr_same_identity(ha, &sa));
    EXPECT_FALSE(hdr_same_identity(hb, &sa));
    // Works on a copy because hb is a const view into the bytes of b.
    DbFileHeader old = *hb;
    old.identity = 0;
    EXPECT_TRUE(hdr_same_identity(&old, &sa));
}

TEST_F(CreateFile, EncryptedCreationAndBothCopiesReadBackEveryPage) {
    c_.encrypt_database = true;
    c_.key = "the key";
    c_.algorithm = "AES";
    OSFile *f = file("enc.db", true);
    ASSERT_TRUE(CreateDatabaseFile(c_, f));
    std::vector<uint8_t> head = raw("enc.db", 0);
    const auto *h = reinterpret_cast<const DbFileHeader *>(head.data());
    // The stamp asked for, 0x123450, is even, so a set low bit can only come from the creation. It
    // is read straight from disk, as are the kind and algorithm, so a reader can see them before
    // it has a key.
    EXPECT_EQ(h->stamp & 1, 1u);
    EXPECT_EQ(h->encryption_kind, 1);
    EXPECT_EQ(h->encryption_algorithm, ENCRYPTION_AES);
    std::vector<uint8_t> page6 = raw("enc.db", 6);
    // The collation table takes bytes 664 to 1943 of page 6: 664 + 1280 = 1944. The first 64 of
    // them are enough to show that the stored bytes differ from the table.
    EXPECT_NE(memcmp(page6.data() + 664, table_, 64), 0) << "pages are not stored in clear";
    std::vector<std::vector<uint8_t>> original, copy;
    HeaderSettings s;
    EXPECT_FALSE(reads_back(f, "wrong key", &original, &s));
    // The encrypter belongs to the caller and is released after a refused open too. This has to
    // happen before s is used again, because reads_back starts from cleared settings; deleting a
    // null pointer does nothing.
    delete s.encrypter;
    ASSERT_TRUE(reads_back(f, "the key", &original, &s));
    delete s.encrypter;
    EXPECT_EQ(memcmp(original[6].data() + 664, table_, 1280), 0);

    OSFile *plain = file("plain.db", true);
    ASSERT_TRUE(CopyDecrypted(f, "the key", plain));
    std::vector<uint8_t> phead = raw("plain.db", 0);
    EXPECT_EQ(reinterpret_cast<const DbFileHeader *>(phead.data())->stamp & 1, 0u);
    ASSERT_TRUE(reads_back(plain, nullptr, &copy, &s));
    // Page 0 is left out because its encryption fields and stamp bit change with the copy, and the
    // trailer is left out of each page.
    for (uint32_t i = 1; i < CREATE_PAGE_COUNT; ++i)
        EXPECT_EQ(memcmp(copy[i].data(), original[i].data(), kPage - 4), 0) << "page " << i;
    EXPECT_EQ(memcmp(raw("plain.db", 6).data() + 664, table_, 1280), 0) << "the decrypted copy is plain";

    OSFile *again = file("again.db", true);
    ASSERT_TRUE(CopyEncrypted(plain, "new key", "AES", nullptr, again));
    std::vector<uint8_t> ahead = raw("again.db", 0);
    EXPECT_EQ(reinterpret_cast<const DbFileHeader *>(ahead.data())->stamp & 1, 1u);
    EXPECT_EQ(reinterpret_cast<const DbFileHeader *>(ahead.data())->encryption_kind, 1);
    // The old key has to fail here; otherwise the copy would have kept the source's key and not
    // taken the one passed in.
    EXPECT_FALSE(reads_back(again, "the key", &copy, &s));
    delete s.encrypter;
    ASSERT_TRUE(reads_back(again, "new key", &copy, &s));
    delete s.encrypter;
    // Compared with the pages of the first encrypted file, so this covers both conversions in a
    // row.
    for (uint32_t i = 1; i < CREATE_PAGE_COUNT; ++i)
        EXPECT_EQ(memcmp(copy[i].data(), original[i].data(), kPage - 4), 0) << "page " << i;
}

TEST_F(CreateFile, CopyRefusals) {
    OSFile *plain = file("plain.db", true);
    ASSERT_TRUE(CreateDatabaseFile(c_, plain));
    {
        // Each refusal gets a request of its own, so the entry read belongs to this call and not
        // to an earlier one.
        Request r;
        EXPECT_FALSE(CopyDecrypted(plain, nullptr, file("out1.db", true)));
        EXPECT_EQ(r.entry(), uint32_t(COPY_ENTRY_DECRYPT_FAILED));
    }
    {
        Request r;
        EXPECT_FALSE(CopyEncrypted(plain, "", "AES", nullptr, file("out2.db", true)));
        EXPECT_EQ(r.entry(), uint32_t(CREATE_ENTRY_KEY));
    }
    c_.encrypt_database = true;
    c_.algorithm = "SIMPLE";
    c_.key = "k";
    OSFile *simple = file("simple.db", true);
    ASSERT_TRUE(CreateDatabaseFile(c_, simple));
    std::vector<uint8_t> head = raw("simple.db", 0);
    const auto *h = reinterpret_cast<const DbFileHeader *>(head.data());
    EXPECT_EQ(h->encryption_algorithm, ENCRYPTION_SIMPLE);
    // SIMPLE leaves the key check zero, so the header holds no block to verify a key against.
    for (uint8_t b : h->key_check) EXPECT_EQ(b, 0);
    {
        Request r;
        OSFile *out = file("out3.db", true);
        // The key is the right one: the copy is refused for the algorithm, before the output file
        // gets a single byte.
        EXPECT_FALSE(CopyDecrypted(simple, "k", out));
        EXPECT_EQ(r.entry(), uint32_t(COPY_ENTRY_DECRYPT_FAILED));
        EXPECT_EQ(osf_size(out), 0u) << "nothing written";
    }
    {
        Request r;
        OSFile *enc = file("enc.db", true);
        // Only the algorithm changes; encrypt_database and the key "k" are still set from above,
        // so "not it" is a wrong key for a file that could otherwise be decrypted.
        c_.algorithm = "AES";
        ASSERT_TRUE(CreateDatabaseFile(c_, enc));
        EXPECT_FALSE(CopyDecrypted(enc, "not it", file("out4.db", true)));
        EXPECT_EQ(r.entry(), uint32_t(CREATE_ENTRY_KEY));
    }
}

TEST_F(CreateFile, TableEncryptionOnlyKeepsTheStampBitClear) {
    c_.table_encryption = true;
    c_.key = "tk";
    c_.algorithm = "AES";
    ASSERT_TRUE(CreateDatabaseFile(c_, file("t.db", true)));
    std::vector<uint8_t> head = raw("t.db", 0);
    const auto *h = reinterpret_cast<const DbFileHeader *>(head.data());
    // Kind 2 is encryption of tables alone, against 1 for the whole database. The low stamp bit
    // marks only the latter and stays clear, though a key check is still written.
    EXPECT_EQ(h->encryption_kind, 2);
    EXPECT_EQ(h->stamp & 1, 0u);
    bool any = false;
    for (uint8_t b : h->key_check) any = any || b != 0;
    EXPECT_TRUE(any) << "a verification block";
}

TEST_F(CreateFile, CollationPagesReadBackAndAShortFileIsAnError) {
    OSFile *f = file("c.db", true);
    ASSERT_TRUE(CreateDatabaseFile(c_, f));
    std::vector<std::vector<uint8_t>> pages;
    HeaderSettings s;
    // Called for the settings it leaves in s, which ReadCollationInfo needs; the pages themselves
    // are not used.
    ASSERT_TRUE(reads_back(f, nullptr, &pages, &s));
    DatabaseCollationRecord a, b;
    ASSERT_TRUE(ReadCollationInfo(f, &s, &a, &b));
    EXPECT_STREQ(a.name, "1252LATIN1");
    EXPECT_STREQ(a.charset, "windows-1252");
    EXPECT_STREQ(b.name, "UCA");
    // The creation puts the collation's kind letter into slot 3, while slot 2 keeps the 'q' that
    // SetUp chose for the second collation.
    EXPECT_EQ(a.letters[3], uint32_t('L'));
    EXPECT_EQ(b.letters[2], uint32_t('q'));
    EXPECT_EQ(b.letters[3], uint32_t('I'));
    EXPECT_EQ(b.tailoring_value, 7);
    EXPECT_STREQ(b.tailoring_text, "tailor");
    EXPECT_EQ(memcmp(a.table, table_, 1280), 0);
    EXPECT_EQ(memcmp(b.table, table_, 1280), 0) << "the default table without a collation table";
    // Cut inside page 7: a short read is an error, not a half page.
    ASSERT_FALSE(osf_failed(osf_set_size(f, 7 * kPage + 100, 0)));
    Request r;
    EXPECT_FALSE(ReadCollationInfo(f, &s, &a, &b));
    EXPECT_EQ(r.entry(), uint32_t(HDR_ENTRY_TEXT_FAILED));
}

}  // namespace
