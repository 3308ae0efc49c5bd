// The legacy password hash against an independent reference written from
// its description (data/legacy_hash_ref.py), a pinned stored value, and the
// packet scrambler's round trip on every length that matters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "engine/crypto/legacy_hash.h"
#include "tests/engine/crypto/test_util.h"

namespace {

std::string ours(uint32_t salt, const std::string &user, const std::string &pw, bool fold) {
    // The stored form is 36 bytes, so the hex text has 72 characters.
    uint8_t out[36];
    legacy_password_hash(out, salt, user.data(), user.size(), pw.data(), pw.size(), fold);
    return to_hex(out, 36);
}

std::string reference(uint32_t salt, const std::string &user, const std::string &pw, bool fold) {
    const char *src = std::getenv("ORV_SOURCE_DIR");
    // User and password are placed in single quotes for the shell, so a test case must not contain
    // a single quote. The salt is passed in decimal and the fold flag as 1 or 0.
    std::string cmd = "python3 '" + std::string(src ? src : ".") + "/tests/engine/crypto/data/legacy_hash_ref.py' " +
                      std::to_string(salt) + " '" + user + "' '" + pw + "' " + (fold ? "1" : "0");
    // The newlines at the end of the script's output are stripped below, because the string from
    // ours has none and the two are compared as text.
    std::string out = run_command(cmd);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(LegacyHash, EqualsReference) {
    // 305419896 is 0x12345678, the salt of the stored value in the next test. The other rows cover
    // empty strings, the largest salt, long names and folding of mixed case.
    struct {
        uint32_t salt;
        const char *user, *pw;
        bool fold;
    } cases[] = {
        {0, "", "", false},
        {305419896, "DBA", "sql", false},
        {0xFFFFFFFF, "someone", "Pass Word", true},
        {7, "a", "b", false},
        {123456789, "user_with_a_rather_long_name_here", "and an even longer password of forty+ chars", false},
        {42, "MiXeD", "CaSe", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ours(c.salt, c.user, c.pw, c.fold), reference(c.salt, c.user, c.pw, c.fold)) << c.user;
}

TEST(LegacyHash, VerifiesKnownStoredValue) {
    // A stored value of user "DBA" with password "sql" and salt 0x12345678.
    auto stored = from_hex("4f12609078feef079d780fe6771a932c17f1560c41be0ac112052334a7a804383d1c81af");
    ASSERT_EQ(stored.size(), 36u);
    EXPECT_EQ(legacy_password_verify(stored.data(), "DBA", "sql", false), 1);
    EXPECT_EQ(legacy_password_verify(stored.data(), "dba", "sql", false), 1);  // user names ignore case
    EXPECT_EQ(legacy_password_verify(stored.data(), "dba", "SQL", false), 0);
    EXPECT_EQ(legacy_password_verify(stored.data(), "dba", "sqL", true), 1);  // folded passwords ignore case
    EXPECT_EQ(legacy_password_verify(stored.data(), "dba", "sq", false), 0);
    EXPECT_EQ(legacy_password_verify(stored.data(), "dbb", "sql", false), 0);
    // One flipped bit in byte 20 must be enough to make the right password fail.
    stored[20] ^= 1;
    EXPECT_EQ(legacy_password_verify(stored.data(), "DBA", "sql", false), 0);
}

// With lead byte 0 the stride is 1: the salt sits at 33, 34, 35 and 1.
// With lead byte 35 the stride is 36, the same places modulo 35.
TEST(LegacyHash, StrideOfLeadBytesZeroAndThirtyFive) {
    for (uint8_t lead : {uint8_t(0), uint8_t(35)}) {
        bool found = false;
        // The lead byte cannot be requested, so salts are tried in turn until one produces it.
        for (uint32_t salt = 0x01020304; salt < 0x01020304 + 200000 && !found; ++salt) {
            uint8_t out[36];
            legacy_password_hash(out, salt, "u", 1, "p", 1, false);
            if (out[0] != lead) continue;
            found = true;
            // The low salt byte comes first: salt 0x01020304 would put 04 at 33, 03 at 34, 02 at
            // 35 and 01 at 1. The next place after 35 is 36, which wraps by 35 to 1 and so leaves
            // the lead byte at 0 alone.
            EXPECT_EQ(out[33], uint8_t(salt));
            EXPECT_EQ(out[34], uint8_t(salt >> 8));
            EXPECT_EQ(out[35], uint8_t(salt >> 16));
            EXPECT_EQ(out[1], uint8_t(salt >> 24));
            EXPECT_EQ(legacy_password_verify(out, "u", "p", false), 1);
        }
        // Without this check the test would pass with nothing compared if no salt gave the lead
        // byte.
        EXPECT_TRUE(found) << int(lead);
    }
}

TEST(LegacyHash, RoundTripsWithRandomSalts) {
    // The fixed seed repeats the same salts on every run, so a failure can be reproduced.
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
        uint32_t salt = rng();
        std::string user = "u" + std::to_string(rng() % 1000), pw = "p" + std::to_string(rng());
        uint8_t out[36];
        legacy_password_hash(out, salt, user.data(), user.size(), pw.data(), pw.size(), false);
        ASSERT_EQ(legacy_password_verify(out, user.c_str(), pw.c_str(), false), 1) << salt;
    }
}

TEST(Scrambler, StepSharesNoFactorWithWordCount) {
    // The step is the first number from start upwards that shares no factor with the word count,
    // and an odd last byte counts as a word. Length 11 gives 6 words, so 6 moves on to 7; length 9
    // gives 5 words, so 4 stays. With length 0 or 1 the start is returned unchanged.
    struct {
        uint32_t start;
        uint16_t length;
        uint32_t step;
    } cases[] = {
        {2, 12, 5},  // 6 words: 2, 3, 4 share factors
        {1, 12, 1}, {6, 11, 7}, {4, 9, 4}, {35, 70, 36}, {10, 1, 10}, {10, 0, 10},
    };
    for (const auto &c : cases) EXPECT_EQ(scrambler_step(c.start, c.length), c.step) << c.start << "/" << c.length;
}

TEST(Scrambler, UnscrambleRestoresEveryLength) {
    std::mt19937 rng(9);
    for (uint16_t length = 3; length < 300; ++length) {
        for (int trial = 0; trial < 3; ++trial) {
            // One byte more than the body is allocated, so that a write past an odd length hits
            // the sentinel and not foreign memory.
            std::vector<uint8_t> body(size_t(length) + 1);
            for (auto &b : body) b = uint8_t(rng());
            const uint8_t sentinel = body[length];
            const std::vector<uint8_t> orig = body;
            const uint16_t key = uint16_t(rng());
            // Adding 1 keeps the start in the range 1 to 50, so it is not 0.
            const uint32_t step = scrambler_step(rng() % 50 + 1, length);
            packet_scramble(key, step, length, body.data());
            EXPECT_EQ(body[length], sentinel) << length;  // the byte after an odd body stays
            // A very short body could come out unchanged by chance, so a difference is required
            // only from 8 bytes on.
            if (length >= 8) {
                EXPECT_NE(body, orig) << length;
            }
            // Unscrambling takes the same key, step and length as scrambling; a step worked out
            // from another length could visit the words in a different order.
            packet_unscramble(key, step, length, body.data());
            ASSERT_EQ(body, orig) << "length " << length << " step " << step;
        }
    }
}

TEST(Scrambler, ShortBodiesAreLeftAlone) {
    for (uint16_t length : {0, 1, 2}) {
        uint8_t buf[4] = {1, 2, 3, 4};
        // With nothing to scramble, the key comes back as the result.
        EXPECT_EQ(packet_scramble(0x1234, 1, length, buf), 0x1234);
        packet_unscramble(0x1234, 1, length, buf);
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[1], 2);
        EXPECT_EQ(buf[2], 3);
    }
}

}  // namespace
