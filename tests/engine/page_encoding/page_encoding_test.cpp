// Page encoding: round trips over page sizes and encryption kinds, checksum
// detection of every flipped byte, the checksum against python3's zlib and
// its CRC-32 against zlib's over every length, alignment and start value, the
// special pages (header, checkpoint log information), the "simple" scrambler's
// fixed bytes and its one self-negating key, AES key verification, missing
// keys (also as real fatal stops in forked children), and one AES encrypter
// shared by threads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/store/db_page.h"
#include "engine/store/page_crc.h"
#include "engine/store/page_encoding.h"
#include "tests/support/test_files.h"
#include "utils/messages/err_assertion.h"

namespace {

class PageEncoding : public ::testing::Test {
protected:
    void SetUp() override {
        crypto_error_init(&err);
        ASSERT_EQ(set.start(false, "OV Server", nullptr, &err), 0);
    }
    void TearDown() override { set.shutdown(); }

    OrvengBlockEncrypter *aes(const char *key, uint32_t seed = 0x1235) {
        OrvengBlockEncrypter *e = encrypter_create(ENCRYPTION_AES, key, uint32_t(strlen(key)), &err, seed, &set);
        EXPECT_NE(e, nullptr);
        return e;
    }

    CryptoProviderSet set{false};
    CryptoError err;
};

// A heap page with a recognisable body and a counter whose high word is not
// all ones (so decoding leaves it as it is).
std::vector<uint8_t> make_page(uint32_t ps, a_page_number pn, uint8_t flags = 0) {
    std::vector<uint8_t> img(ps);
    page_format(img.data(), ps, pn, PAGE_USAGE_HEAP, true);
    for (uint32_t i = PAGE_HEADER_SIZE; i < ps - PAGE_TRAILER_SIZE; ++i) img[i] = uint8_t(i * 31 + (i >> 8));
    page_put64(img.data(), PAGE_OFF_MOD_COUNTER, 0x0000000500000007ull);
    img[PAGE_OFF_FLAGS] |= flags;
    return img;
}

PageEncodingSettings settings(uint32_t ps, uint32_t stamp, bool checksums, OrvengBlockEncrypter *e) {
    PageEncodingSettings s;
    s.stamp = stamp;
    s.page_size = ps;
    s.checksums_on = checksums ? 1 : 0;
    s.encrypter = e;
    return s;
}

// Cache image and its decoded disk image agree except for the trailer.
bool same_but_trailer(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() - PAGE_TRAILER_SIZE) == 0;
}

enum Kind { PLAIN, SIMPLE_DB, AES_DB, SIMPLE_TABLE, AES_TABLE, AES_FORCED };

TEST_F(PageEncoding, RoundTripsOverPageSizesAndKinds) {
    OrvengBlockEncrypter *a = aes("correct horse");
    OrvengBlockEncrypter *simple = encrypter_create_simple(0x4F11, &err);
    ASSERT_TRUE(a && simple);
    for (uint32_t ps : {1024u, 2048u, 4096u, 8192u, 16384u, 32768u}) {
        for (Kind kind : {PLAIN, SIMPLE_DB, AES_DB, SIMPLE_TABLE, AES_TABLE, AES_FORCED}) {
            for (bool checksums : {false, true}) {
                SCOPED_TRACE("page size " + std::to_string(ps) + " kind " + std::to_string(kind) + " checksums " +
                             std::to_string(checksums));
                const bool db = kind == SIMPLE_DB || kind == AES_DB;
                const bool simple_kind = kind == SIMPLE_DB || kind == SIMPLE_TABLE;
                OrvengBlockEncrypter *e = kind == PLAIN ? nullptr : simple_kind ? simple : a;
                PageEncodingSettings s = settings(ps, db ? 0x4F11 : 0x4F10, checksums, e);
                const uint8_t flags = (kind == SIMPLE_TABLE || kind == AES_TABLE) ? PAGE_FLAG_TABLE_ENCRYPTED : 0;
                const a_page_number pn = page_number_make(1, 77);
                std::vector<uint8_t> plain = make_page(ps, pn, flags);
                std::vector<uint8_t> img = plain;
                ASSERT_TRUE(page_encode(&s, img.data(), 77, false, kind == AES_FORCED));
                EXPECT_EQ(memcmp(img.data(), plain.data(), 8), 0) << "number and flags stay readable";
                if (kind == PLAIN) {
                    // Only the swap (and a checksum) differ.
                    EXPECT_EQ(memcmp(img.data() + 8, plain.data() + ps - 20, 16), 0);
                    EXPECT_EQ(memcmp(img.data() + 24, plain.data() + 24, ps - 44), 0);
                } else {
                    EXPECT_NE(memcmp(img.data() + 24, plain.data() + 24, ps - 44), 0) << "body is encrypted";
                }
                if (checksums)
                    EXPECT_EQ(page_get32(img.data(), ps - 4), page_checksum(img.data(), ps));
                else
                    EXPECT_EQ(page_get32(img.data(), ps - 4), 0u) << "no checksum asked for";
                ASSERT_TRUE(page_decode(&s, img.data(), 77, false, kind == AES_FORCED, true, false));
                EXPECT_TRUE(same_but_trailer(img, plain));
            }
        }
    }
    delete a;
    delete simple;
}

// The checksum is the CRC-32 that python3's zlib computes over the disk image.
TEST_F(PageEncoding, ChecksumMatchesPythonZlib) {
    const uint32_t ps = 4096;
    PageEncodingSettings s = settings(ps, 0, true, nullptr);
    std::vector<uint8_t> img = make_page(ps, page_number_make(0, 9));
    page_encode(&s, img.data(), 9, false, false);
    std::string dir = scratch_dir_in("page_encoding", "crc");
    std::string path = dir + "/page.bin";
    write_file(path, std::string(reinterpret_cast<char *>(img.data()), ps));
    std::string out;
    ASSERT_EQ(run_program({"python3", "-c",
                           "import zlib,sys; d=open(sys.argv[1],'rb').read(); "
                           "print(zlib.crc32(d[:-4]), int.from_bytes(d[-4:],'little'))",
                           path},
                          &out),
              0);
    unsigned long expect = 0, stored = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%lu %lu", &expect, &stored), 2) << out;
    EXPECT_EQ(uint32_t(expect), page_checksum(img.data(), ps));
    EXPECT_EQ(uint32_t(stored), uint32_t(expect));
}

// The checksum's CRC-32 is zlib's over any run: lengths 0-300 and the page
// bodies (folded blocks, a tail of 0-15 bytes, runs too short to fold), at
// every alignment of the first byte, chained from zlib's value of the
// bytes before; a changed byte changes it. Says whether this processor folds.
TEST(PageCrc, EveryRunMatchesZlibsCrc32) {
    std::vector<uint8_t> data(70000);
    uint32_t x = 12345;
    for (uint8_t &b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t n : {1020u, 2044u, 4092u, 8188u, 16380u, 32764u, 65532u, 65536u}) lengths.push_back(n);
    uint32_t mismatches = 0;
    for (size_t n : lengths)
        for (size_t at = 0; at < 16; ++at) {
            const uint8_t *p = data.data() + at;
            const uint32_t before = uint32_t(crc32(0, data.data() + 40000, uInt(at * 7)));
            const uint32_t want = uint32_t(crc32(before, p, uInt(n)));
            if (page_crc32(before, p, n) != want) {
                if (++mismatches < 5) ADD_FAILURE() << "length " << n << " at " << at;
            }
        }
    EXPECT_EQ(mismatches, 0u);
    // Split anywhere, the two parts chain to the whole.
    for (size_t cut : {0u, 1u, 63u, 64u, 65u, 4000u, 4092u})
        EXPECT_EQ(page_crc32(page_crc32(0, data.data(), cut), data.data() + cut, 4092 - cut),
                  uint32_t(crc32(0, data.data(), 4092)))
            << cut;
    const uint32_t whole = page_crc32(0, data.data(), 4092);
    for (size_t i : {0u, 15u, 16u, 1000u, 4031u, 4091u}) {
        data[i] ^= 0x10;
        EXPECT_NE(page_crc32(0, data.data(), 4092), whole) << i;
        data[i] ^= 0x10;
    }
    printf("page CRC-32 %s\n", page_crc32_folds() ? "folded with carry-less multiplication" : "through zlib");
}

// Every single flipped byte of a checksummed disk image is caught, whatever
// the encryption; a tolerant read still decodes but says the page is bad.
TEST_F(PageEncoding, EveryFlippedByteIsCaught) {
    OrvengBlockEncrypter *a = aes("k");
    const uint32_t ps = 2048;
    struct Case {
        uint32_t stamp;
        bool checksums;
        uint8_t flags;
    } cases[] = {{0x10, true, 0}, {0x11, true, 0}, {0x10, false, PAGE_FLAG_CHECKSUM}};
    for (const Case &c : cases) {
        PageEncodingSettings s = settings(ps, c.stamp, c.checksums, a);
        std::vector<uint8_t> disk = make_page(ps, page_number_make(2, 300), c.flags);
        page_encode(&s, disk.data(), 300, false, false);
        for (uint32_t pos = 0; pos < ps; ++pos) {
            std::vector<uint8_t> img = disk;
            img[pos] ^= uint8_t(1u << (pos % 8));
            ASSERT_FALSE(page_decode(&s, img.data(), 300, false, false, true, false)) << "byte " << pos;
            if (pos % 97 == 0) {
                img = disk;
                img[pos] ^= 0x40;
                EXPECT_FALSE(page_decode(&s, img.data(), 300, false, false, true, true)) << "tolerant, byte " << pos;
            }
        }
        std::vector<uint8_t> img = disk;
        EXPECT_TRUE(page_decode(&s, img.data(), 300, false, false, true, false));
    }
    // Neither the database nor the page asks for a checksum: nothing to check.
    PageEncodingSettings s = settings(ps, 0x10, false, nullptr);
    std::vector<uint8_t> img = make_page(ps, page_number_make(2, 300));
    page_encode(&s, img.data(), 300, false, false);
    img[100] ^= 1;
    EXPECT_TRUE(page_decode(&s, img.data(), 300, false, false, true, false));
    delete a;
}

TEST_F(PageEncoding, HeaderAndCheckpointInfoPages) {
    const uint32_t ps = 4096;
    OrvengBlockEncrypter *a = aes("key");
    PageEncodingSettings s = settings(ps, 0x21, false, a);
    // The header page: checksummed on write, never encrypted or swapped, its
    // checksum not verified on read.
    std::vector<uint8_t> hdr = make_page(ps, page_number_make(0, 0));
    std::vector<uint8_t> img = hdr;
    page_encode(&s, img.data(), 0, false, false);
    EXPECT_TRUE(img[PAGE_OFF_FLAGS] & PAGE_FLAG_CHECKSUM);
    EXPECT_EQ(memcmp(img.data() + 8, hdr.data() + 8, ps - 12), 0);
    EXPECT_EQ(page_get32(img.data(), ps - 4), page_checksum(img.data(), ps));
    img[ps - 1] ^= 0xFF;
    EXPECT_TRUE(page_decode(&s, img.data(), 0, false, false, true, false));

    // Page 5 of the main file in a database without encryption is read even
    // with a wrong checksum; in another dbspace, or encrypted, it is not.
    struct Case {
        uint32_t dbspace, stamp;
        bool good;
    } cases[] = {{0, 0x20, true}, {1, 0x20, false}, {0, 0x21, false}};
    for (const Case &c : cases) {
        PageEncodingSettings s5 = settings(ps, c.stamp, true, a);
        std::vector<uint8_t> plain = make_page(ps, page_number_make(c.dbspace, 5));
        img = plain;
        page_encode(&s5, img.data(), 5, false, false);
        img[ps - 2] ^= 1;  // in the trailer: the data itself is intact
        EXPECT_EQ(page_decode(&s5, img.data(), 5, false, false, true, false), c.good) << c.dbspace << " " << c.stamp;
        if (c.good) {
            EXPECT_EQ(memcmp(img.data(), plain.data(), ps - 4), 0);
        }
    }
    delete a;
}

TEST_F(PageEncoding, CounterWithAllOnesHighWordReadsAsZero) {
    const uint32_t ps = 2048;
    PageEncodingSettings s = settings(ps, 0, true, nullptr);
    std::vector<uint8_t> img = make_page(ps, page_number_make(0, 40));
    page_put64(img.data(), PAGE_OFF_MOD_COUNTER, 0xFFFFFFFF00000003ull);
    page_encode(&s, img.data(), 40, false, false);
    ASSERT_TRUE(page_decode(&s, img.data(), 40, false, false, true, false));
    EXPECT_EQ(page_get64(img.data(), PAGE_OFF_MOD_COUNTER), page_decoded_counter(0xFFFFFFFF00000003ull));
}

TEST(SimpleScrambler, FixedBytesKeysAndInverse) {
    const uint32_t ps = 4096;
    // Keys from page number + seed, including the wrap to 0 and the key that
    // is its own negation.
    const uint32_t seeds[] = {0, 1, 0x4F11, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x12345678};
    const uint32_t pages[] = {1, 2, 0x10000003, 0x7FFFFFFF, 0x80000001u};
    for (uint32_t seed : seeds) {
        OrvengBlockEncrypterImpl e(nullptr, seed);
        EXPECT_EQ(e.IsSimple(), 1);
        uint8_t info[8];
        e.ProviderInfo(info);
        EXPECT_EQ(memcmp(info, "\0\0\0\0\0\0\0\0", 8), 0);
        for (uint32_t pn : pages) {
            std::vector<uint8_t> page(ps);
            for (uint32_t i = 0; i < ps; ++i) page[i] = uint8_t(i ^ (i >> 7) ^ 0x5A);
            std::vector<uint8_t> orig = page;
            ASSERT_EQ(e.EncryptPage(page.data(), ps, pn), 0);
            const uint32_t key = pn + seed;
            EXPECT_EQ(memcmp(page.data(), orig.data(), 8), 0);
            EXPECT_EQ(memcmp(page.data() + ps - 4, orig.data() + ps - 4, 4), 0);
            if (key == 0)
                EXPECT_EQ(page, orig) << "key 0 leaves the page as it is";
            else
                EXPECT_NE(page, orig) << std::hex << key;
            ASSERT_EQ(e.DecryptPage(page.data(), ps, pn), 0);
            EXPECT_EQ(page, orig) << "seed " << std::hex << seed << " page " << pn;
        }
    }
    // A buffer of one repeated byte does not stay constant (the key byte
    // moves by an odd step at every position) and comes back whole.
    std::vector<uint8_t> flat(256, 7);
    ASSERT_TRUE(simple_scramble(flat.data(), 256, 0, 0, 0x01020304));
    EXPECT_NE(flat, std::vector<uint8_t>(256, 7));
    ASSERT_TRUE(simple_scramble(flat.data(), 256, 0, 0, -0x01020304));
    EXPECT_EQ(flat, std::vector<uint8_t>(256, 7));
    // Bad shapes are refused and leave the buffer alone.
    std::vector<uint8_t> odd(100, 1);
    EXPECT_FALSE(simple_scramble(odd.data(), 100, 8, 4, 5));
    EXPECT_FALSE(simple_scramble(odd.data(), 64, 40, 24, 5));
    EXPECT_EQ(odd, std::vector<uint8_t>(100, 1));
}

TEST_F(PageEncoding, AesKeyVerificationAndWrongKey) {
    OrvengBlockEncrypter *right = aes("the right key");
    OrvengBlockEncrypter *wrong = aes("the wrong key");
    ASSERT_TRUE(right && wrong);
    EXPECT_EQ(right->IsSimple(), 0);
    uint8_t block[16];
    ASSERT_TRUE(encrypter_make_verification(right, block));
    EXPECT_EQ(encrypter_verify(right, block), 0);
    EXPECT_EQ(encrypter_verify(wrong, block), -29975);
    uint8_t damaged[16];
    memcpy(damaged, block, 16);
    damaged[15] ^= 1;
    EXPECT_EQ(encrypter_verify(right, damaged), -29975);
    // "simple" keys cannot be checked against the header.
    OrvengBlockEncrypter *simple = encrypter_create_simple(3, &err);
    EXPECT_EQ(encrypter_verify(simple, damaged), 0);

    // Pages written with one key do not read back under another.
    const uint32_t ps = 4096;
    PageEncodingSettings sr = settings(ps, 0x31, true, right);
    PageEncodingSettings sw = settings(ps, 0x31, true, wrong);
    std::vector<uint8_t> plain = make_page(ps, page_number_make(0, 12));
    std::vector<uint8_t> img = plain;
    page_encode(&sr, img.data(), 12, false, false);
    std::vector<uint8_t> copy = img;
    ASSERT_TRUE(page_decode(&sw, copy.data(), 12, false, false, true, false));
    EXPECT_FALSE(same_but_trailer(copy, plain));
    ASSERT_TRUE(page_decode(&sr, img.data(), 12, false, false, true, false));
    EXPECT_TRUE(same_but_trailer(img, plain));
    // The provider description comes from the provider.
    uint8_t info[8], zero[8] = {};
    right->ProviderInfo(info);
    EXPECT_NE(memcmp(info, zero, 8), 0);
    delete right;
    delete wrong;
    delete simple;
}

// AES leaves bytes [8, 12) of the cache image alone: the range starts at 12.
TEST_F(PageEncoding, AesRangeLeavesHeadAndTrailer) {
    OrvengBlockEncrypter *a = aes("range");
    for (uint32_t ps : {2048u, 4096u}) {
        std::vector<uint8_t> page = make_page(ps, page_number_make(0, 3));
        std::vector<uint8_t> orig = page;
        ASSERT_EQ(a->EncryptPage(page.data(), ps, 3), 0);
        EXPECT_EQ(memcmp(page.data(), orig.data(), 12), 0);
        EXPECT_EQ(memcmp(page.data() + ps - 4, orig.data() + ps - 4, 4), 0);
        EXPECT_NE(memcmp(page.data() + 12, orig.data() + 12, 16), 0);
        ASSERT_EQ(a->DecryptPage(page.data(), ps, 3), 0);
        EXPECT_EQ(page, orig);
    }
    delete a;
}

TEST_F(PageEncoding, CreationByNameAndNumber) {
    OrvengBlockEncrypter *e = encrypter_create_by_name("SiMpLe", nullptr, 0, &err, 9, &set);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->IsSimple(), 1);
    delete e;
    e = encrypter_create_by_name(nullptr, "k", 1, &err, 9, &set);  // none means AES
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->IsSimple(), 0);
    delete e;
    EXPECT_EQ(encrypter_create_by_name("DES", "k", 1, &err, 9, &set), nullptr);
    EXPECT_EQ(err.code, OVCI_FLAG | CRYPTO_NOT_SUPPORTED);
    EXPECT_EQ(encrypter_create(5, "k", 1, &err, 9, &set), nullptr);
    EXPECT_EQ(err.code, OVCI_FLAG | CRYPTO_NOT_SUPPORTED);
    EXPECT_EQ(encrypter_create(ENCRYPTION_AES, nullptr, 0, &err, 9, &set), nullptr);
    EXPECT_EQ(err.code, OVCI_FLAG | CRYPTO_NO_KEY);

    encrypter_set_certified_only(true);
    err.code = 0;
    EXPECT_EQ(encrypter_create(ENCRYPTION_SIMPLE, nullptr, 0, &err, 9, &set), nullptr);
    EXPECT_EQ(err.code, OVCI_FLAG | CRYPTO_NOT_SUPPORTED);
    EXPECT_EQ(encrypter_create_by_name("simple", nullptr, 0, &err, 9, &set), nullptr);
    e = encrypter_create(ENCRYPTION_AES, "k", 1, &err, 9, &set);
    EXPECT_NE(e, nullptr) << "AES stays allowed";
    delete e;
    encrypter_set_certified_only(false);
}

// Reads that cannot be decrypted answer failure quietly; unquiet they are
// fatal stops (checked in forked children).
TEST_F(PageEncoding, MissingKeysAndMisplacedTablePages) {
    const uint32_t ps = 2048;
    OrvengBlockEncrypter *a = aes("k");
    PageEncodingSettings with = settings(ps, 0x41, true, a);
    PageEncodingSettings without = settings(ps, 0x41, true, nullptr);
    std::vector<uint8_t> img = make_page(ps, page_number_make(0, 8));
    page_encode(&with, img.data(), 8, false, false);
    std::vector<uint8_t> copy = img;
    EXPECT_FALSE(page_decode(&without, copy.data(), 8, false, false, true, false));
    // A table-encrypted page in a wholly encrypted database.
    std::vector<uint8_t> t = make_page(ps, page_number_make(0, 9));
    PageEncodingSettings tdb = settings(ps, 0x40, true, a);
    t[PAGE_OFF_FLAGS] |= PAGE_FLAG_TABLE_ENCRYPTED;
    page_encode(&tdb, t.data(), 9, false, false);
    EXPECT_FALSE(page_decode(&with, t.data(), 9, false, false, true, false));
    delete a;
}

using PageEncodingDeath = PageEncoding;

TEST_F(PageEncodingDeath, FatalStopsCarryTheirNumbers) {
    const uint32_t ps = 2048;
    PageEncodingSettings s = settings(ps, 0, true, nullptr);
    std::vector<uint8_t> img = make_page(ps, page_number_make(0, 6));
    page_encode(&s, img.data(), 6, false, false);
    img[500] ^= 4;
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            page_decode(&s, img.data(), 6, false, false, false, false);
        },
        "200502");
    PageEncodingSettings enc = settings(ps, 1, true, nullptr);
    std::vector<uint8_t> p = make_page(ps, page_number_make(0, 7));
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            page_encode(&enc, p.data(), 7, false, false);
        },
        "200500");
    PageEncodingSettings plain = settings(ps, 0, true, nullptr);
    p = make_page(ps, page_number_make(0, 7));
    page_encode(&plain, p.data(), 7, false, false);
    // Forced decryption (the temporary file's rule) without a key.
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            page_decode(&plain, p.data(), 7, false, true, false, false);
        },
        "200501");
}

// One AES encrypter shared by threads writing and reading their own pages.
TEST_F(PageEncoding, SharedEncrypterAcrossThreads) {
    OrvengBlockEncrypter *a = aes("shared");
    const uint32_t ps = 4096;
    PageEncodingSettings s = settings(ps, 0x51, true, a);
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 150; ++i) {
                const uint32_t index = 1 + t * 1000 + i;
                std::vector<uint8_t> plain = make_page(ps, page_number_make(0, index));
                plain[100] = uint8_t(t);
                std::vector<uint8_t> img = plain;
                page_encode(&s, img.data(), index, false, false);
                if (!page_decode(&s, img.data(), index, false, false, true, false) || !same_but_trailer(img, plain))
                    ++failures[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    delete a;
}

}  // namespace
