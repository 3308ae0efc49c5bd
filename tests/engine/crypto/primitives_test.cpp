// AES, AES-CBC, MD5, SHA-1 and SHA-256 against the published vectors and
// against the openssl command-line tool on random data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/crypto/aes.h"
#include "engine/crypto/hashes.h"
#include "tests/engine/crypto/test_util.h"

namespace {

// Checks the hash and AES routines against fixed vectors, against themselves and against the
// openssl command. The three hex helpers run init, update and final over a whole string, and the
// hash tests compare through them. The AES tests fill an AesSchedule with aes_set_key before any
// block or CBC call, and one schedule serves both directions. Random data comes from generators
// with fixed seeds, so a failing case repeats on the next run. Input for openssl goes through a
// file in a scratch directory, and its answer comes back as hex text.
std::string md5_hex(const std::string &s) {
    Md5Context c;
    md5_init(&c);
    md5_update(&c, s.data(), long(s.size()));
    uint8_t d[16];
    md5_final(&c, d);
    return to_hex(d, 16);
}
std::string sha1_hex(const std::string &s) {
    Sha1Context c;
    sha1_init(&c);
    // The SHA updates take the size as it is, while md5_update is given a signed length.
    sha1_update(&c, s.data(), s.size());
    uint8_t d[20];
    sha1_final(&c, d);
    return to_hex(d, 20);
}
std::string sha256_hex(const std::string &s) {
    Sha256Context c;
    sha256_init(&c);
    sha256_update(&c, s.data(), s.size());
    uint8_t d[32];
    sha256_final(&c, d);
    return to_hex(d, 32);
}

// Digests are in lower-case hex because they are compared as text with what to_hex writes;
// upper-case digits would fail.
struct HashCase {
    std::string msg, md5, sha1, sha256;
};

// The messages are 0, 3, 56 and 80 bytes long, so they cover an empty input, a single block and
// inputs that need a second block.
TEST(Hashes, PublishedVectors) {
    // These 56 bytes need 9 more for the padding mark and the length. 56 + 9 = 65 passes the
    // 64-byte block, so the padding runs into a second one.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const HashCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {two_blocks, "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732",
         "f371bc4a311f2b009eef952dd83ca80e2b60026c8e935592d0f9c308453c813e"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(md5_hex(c.msg), c.md5) << c.msg;
        EXPECT_EQ(sha1_hex(c.msg), c.sha1) << c.msg;
        EXPECT_EQ(sha256_hex(c.msg), c.sha256) << c.msg;
    }
    // 1000000 / 64 = 15625 with no remainder, so the data ends on a block boundary and the padding
    // takes a block of its own.
    const std::string million(1000000, 'a');
    EXPECT_EQ(sha1_hex(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Splitting the input must not change the digest. Steps of 63, 64 and 65 leave a partial block,
// hit the boundary and run over it; step 1 fills the block buffer byte by byte.
TEST(Hashes, SplitUpdatesEqualOneUpdate) {
    std::mt19937 rng(7);
    std::string data(1000, '\0');
    for (auto &ch : data) ch = char(rng());
    for (size_t step : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65), size_t(200)}) {
        Md5Context m;
        md5_init(&m);
        Sha1Context s1;
        sha1_init(&s1);
        Sha256Context s2;
        sha256_init(&s2);
        for (size_t off = 0; off < data.size(); off += step) {
            // The last piece may be shorter: with step 63, fifteen pieces cover 945 bytes and 55
            // remain.
            size_t n = std::min(step, data.size() - off);
            md5_update(&m, data.data() + off, long(n));
            md5_update(&m, data.data(), 0);  // empty updates change nothing
            // A negative length must behave like 0. Taken as unsigned it would be huge and read
            // far past the data.
            md5_update(&m, data.data(), -5);
            sha1_update(&s1, data.data() + off, n);
            sha256_update(&s2, data.data() + off, n);
        }
        uint8_t d1[16], d2[20], d3[32];
        md5_final(&m, d1);
        sha1_final(&s1, d2);
        sha256_final(&s2, d3);
        EXPECT_EQ(to_hex(d1, 16), md5_hex(data)) << step;
        EXPECT_EQ(to_hex(d2, 20), sha1_hex(data)) << step;
        EXPECT_EQ(to_hex(d3, 32), sha256_hex(data)) << step;
    }
}

// Lengths sit around the padding limit: 55 + 9 = 64 still fits one block, 56 needs a second, and
// 64 is a full block before any padding.
TEST(Hashes, EqualOpensslDgst) {
    std::string dir = scratch_dir("dgst");
    std::mt19937 rng(11);
    for (size_t len : {size_t(0), size_t(55), size_t(56), size_t(64), size_t(1000), size_t(70001)}) {
        std::string data(len, '\0');
        for (auto &ch : data) ch = char(rng());
        std::string path = dir + "/in.bin";
        write_file(path, data.data(), data.size());
        // alg is also the name of the openssl option, so it must be spelled as the tool expects.
        struct {
            const char *alg;
            std::string ours;
        } algs[] = {{"md5", md5_hex(data)}, {"sha1", sha1_hex(data)}, {"sha256", sha256_hex(data)}};
        for (auto &a : algs) {
            int st = 0;
            // With -r the digest comes first and the file name after it, so only as many leading
            // characters as our digest has are compared.
            std::string out = run_command(std::string("openssl dgst -") + a.alg + " -r '" + path + "'", &st);
            ASSERT_EQ(st, 0);
            EXPECT_EQ(out.substr(0, a.ours.size()), a.ours) << a.alg << " len " << len;
        }
    }
}

// The length of key selects the variant: 32, 48 or 64 hex digits for 128, 192 or 256 bits.
struct AesCase {
    std::string key, plain, cipher;
};

TEST(Aes, Fips197Vectors) {
    const AesCase cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto &c : cases) {
        auto key = from_hex(c.key);
        auto plain = from_hex(c.plain);
        AesSchedule s;
        // aes_set_key takes the size in bits and returns 1 on success: 32 hex digits are 16 bytes,
        // and 16 * 8 = 128.
        ASSERT_EQ(aes_set_key(&s, key.data(), int(key.size() * 8)), 1);
        uint8_t out[16];
        aes_encrypt_block(&s, plain.data(), out);
        EXPECT_EQ(to_hex(out, 16), c.cipher) << c.key;
        aes_decrypt_block(&s, out, out);  // in place
        EXPECT_EQ(to_hex(out, 16), c.plain) << c.key;
    }
}

// Sizes other than 128, 192 and 256 return 0 and leave rounds at 0. 160 is a multiple of 32 and
// 255 is one short of a valid size, so neither rounding nor a range check would pass.
TEST(Aes, RefusesOtherKeySizes) {
    uint8_t key[32] = {1};
    AesSchedule s;
    for (int bits : {0, 64, 160, 255, 512}) {
        EXPECT_EQ(aes_set_key(&s, key, bits), 0) << bits;
        EXPECT_EQ(s.rounds, 0);
    }
    uint8_t blk[16] = {9}, copy[16];
    std::memcpy(copy, blk, 16);
    aes_encrypt_block(&s, blk, blk);  // an unusable schedule touches nothing
    EXPECT_EQ(std::memcmp(blk, copy, 16), 0);
}

// The data is four blocks of 16 bytes plus two bytes, 66 in all. Both calls work in place on the
// whole blocks and return 1 despite the tail.
TEST(Aes, CbcSp80038aVectors) {
    auto key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
    auto plain = from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher =
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
        "3ff1caa1681fac09120eca307586e1a7";
    AesSchedule s;
    ASSERT_EQ(aes_set_key(&s, key.data(), 128), 1);
    auto buf = plain;
    buf.push_back(0xAA);  // a short tail stays as it is
    buf.push_back(0xBB);
    EXPECT_EQ(aes_cbc_encrypt(&s, iv.data(), buf.data(), buf.size()), 1);
    EXPECT_EQ(to_hex(buf.data(), 64), cipher);
    EXPECT_EQ(buf[64], 0xAA);
    EXPECT_EQ(buf[65], 0xBB);
    // The same iv array serves both directions. If encryption had written its last cipher block
    // back into it, the first block would decrypt wrongly here.
    EXPECT_EQ(aes_cbc_decrypt(&s, iv.data(), buf.data(), buf.size()), 1);
    EXPECT_EQ(to_hex(buf.data(), 64), to_hex(plain.data(), 64));
}

// 16 * 37 = 592 bytes is a whole number of blocks, which -nopad requires.
TEST(Aes, CbcEqualsOpensslEncNopad) {
    std::string dir = scratch_dir("enc");
    std::mt19937 rng(5);
    for (int bits : {128, 192, 256}) {
        std::vector<uint8_t> key(size_t(bits / 8)), iv(16), data(16 * 37);
        for (auto &b : key) b = uint8_t(rng());
        for (auto &b : iv) b = uint8_t(rng());
        for (auto &b : data) b = uint8_t(rng());
        std::string in = dir + "/plain.bin";
        write_file(in, data.data(), data.size());
        AesSchedule s;
        ASSERT_EQ(aes_set_key(&s, key.data(), bits), 1);
        auto ours = data;
        aes_cbc_encrypt(&s, iv.data(), ours.data(), ours.size());
        int st = 0;
        // The raw cipher text passes through od and tr to become one hex string without blanks.
        // The status is that of tr, the last command in the pipe, so a failing openssl shows in
        // the comparison below.
        std::string out = run_command("openssl enc -aes-" + std::to_string(bits) + "-cbc -nopad -K " +
                                          to_hex(key.data(), key.size()) + " -iv " + to_hex(iv.data(), 16) + " -in '" +
                                          in + "' | od -An -v -tx1 | tr -d ' \\n'",
                                      &st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(out, to_hex(ours.data(), ours.size())) << bits;
        aes_cbc_decrypt(&s, iv.data(), ours.data(), ours.size());
        EXPECT_EQ(ours, data);
    }
}

}  // namespace
