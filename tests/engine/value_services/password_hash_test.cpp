// Stored password hashes: the layout checked by python3's hashlib from the
// stored bytes alone, fresh salts, the user name's case folded and the
// password's kept, wrong lengths and formats refused, the legacy 36-byte form
// still accepted, a password in another character set hashed as UTF-8.
#include <gtest/gtest.h>

#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "engine/crypto/legacy_hash.h"
#include "engine/values/password_hash.h"
#include "tests/engine/crypto/test_util.h"
#include "utils/locale/charset_tables.h"

// POSIX leaves the declaration of environ to the program; run() hands it to posix_spawnp so that
// the child sees the same environment as the test.
extern char **environ;

namespace {

std::string hex(const uint8_t *p, size_t n) { return to_hex(p, n); }

// Runs a program found through PATH and returns its exit status, or -1 when it could not be
// started or was ended by a signal. The Python check exits 3 on a digest mismatch and 1 on a
// failed assert, so only 0 means that every triple passed.
int run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    // posix_spawnp wants char pointers but does not write through them. They point into args,
    // which has to stay unchanged until the call returns.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For each (stored hex, user, password) triple: unpacks the stored form by
// the stride and recomputes the SHA-256 digest; exit 0 when all match.
const char *const kPythonCheck = R"(
import hashlib, math, sys
a = sys.argv[1:]
for i in range(0, len(a), 3):
    b = bytes.fromhex(a[i]); user = a[i + 1].encode(); pw = a[i + 2].encode('utf-8')
    d = len(b) - 5; n = d + 3
    assert b[0] == 1
    h = b[1]
    while math.gcd(h, n) != 1: h += 1
    carried = [b[2 + (k * h) % n] for k in range(1, n + 1)]
    digest = bytes([b[1]] + carried[:d - 1]); salt = int.from_bytes(bytes(carried[d - 1:]), 'little')
    assert salt % 2 == 1
    if hashlib.sha256(user.lower() + pw + str(salt).encode()).digest() != digest: sys.exit(3)
)";

// Gives pwd_hash the full buffer and then cuts the vector to the length it returned. A refused
// hash returns 0 and so gives an empty vector, which the size checks of the callers catch.
std::vector<uint8_t> hash_of(const char *user, const char *password) {
    std::vector<uint8_t> out(pwd_hash_buffer_size());
    uint32_t n =
        pwd_hash(out.data(), uint32_t(out.size()), user, uint32_t(strlen(user)), password, uint32_t(strlen(password)));
    out.resize(n);
    return out;
}

TEST(PasswordHash, LengthsFollowTheDigest) {
    // The built-in hasher is SHA-256.
    EXPECT_EQ(pwd_hash_length(), 37u);
    // 37 bytes are one format byte, 32 digest bytes and 4 salt bytes.
    EXPECT_EQ(pwd_hash_buffer_size(), 37u);
    EXPECT_TRUE(pwd_is_hash_length(36));
    EXPECT_TRUE(pwd_is_hash_length(37));
    EXPECT_FALSE(pwd_is_hash_length(0));
    EXPECT_FALSE(pwd_is_hash_length(25));
    uint8_t small[36];
    // 36 bytes are one short of the 37 needed, although 36 is itself an accepted stored length.
    EXPECT_EQ(pwd_hash(small, sizeof small, "u", 1, "p", 1), 0u) << "a short buffer is refused";
}

// Collects triples and lets one Python process decode them all. For 37 bytes its n is 35: byte 1
// holds the first digest byte in the clear and also starts the search for the stride. A first byte
// of 10 shares 5 with 35, so the stride becomes 11 and the first carried byte lies at 2 + 11 = 13.
// The 35 carried bytes are the other 31 digest bytes, then the salt.
TEST(PasswordHash, StoredFormIsCheckedByAnIndependentDecoder) {
    const char *cases[][2] = {{"DBA", "sql"}, {"Alice", "Secret word"}, {"bob", ""}, {"x", "p\xc3\xa4ss"}};
    std::vector<std::string> args = {"python3", "-c", kPythonCheck};
    for (auto &c : cases) {
        std::vector<uint8_t> h = hash_of(c[0], c[1]);
        ASSERT_EQ(h.size(), 37u);
        EXPECT_TRUE(pwd_verify(h.data(), uint32_t(h.size()), c[0], c[1])) << c[0];
        args.insert(args.end(), {hex(h.data(), h.size()), c[0], c[1]});
    }
    // A password given in Latin-1 ("p\xe4ssword") is hashed as its UTF-8 spelling.
    const CharsetDef *latin1 = cs_find_charset("ISO_8859-1:1987", -1);
    ASSERT_NE(latin1, nullptr);
    std::vector<uint8_t> out(pwd_hash_buffer_size());
    const char latin[] = "p\xe4ssword";
    // The Latin-1 spelling is 8 bytes long and the UTF-8 one 9, so the length passed here counts
    // bytes before the conversion.
    ASSERT_EQ(pwd_hash(out.data(), uint32_t(out.size()), "heidi", 5, latin, 8, latin1), 37u);
    EXPECT_TRUE(pwd_verify(out.data(), 37, "heidi", "p\xc3\xa4ssword"));
    EXPECT_TRUE(pwd_verify(out.data(), 37, "heidi", latin, latin1));
    args.insert(args.end(), {hex(out.data(), 37), "heidi", "p\xc3\xa4ssword"});
    EXPECT_EQ(run(args), 0);
}

TEST(PasswordHash, SaltsDifferAndEveryHashVerifies) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> h = hash_of("carol", "same password");
        ASSERT_EQ(h.size(), 37u);
        EXPECT_TRUE(pwd_verify(h.data(), 37, "carol", "same password"));
        // User and password are the same in each round, so a stored form can only be new to the
        // set if its salt is.
        seen.insert(hex(h.data(), h.size()));
    }
    EXPECT_EQ(seen.size(), 50u) << "hashes made within one second share no salt";
}

TEST(PasswordHash, NameCaseFoldsPasswordCaseCounts) {
    std::vector<uint8_t> h = hash_of("Dave", "Tiger");
    struct {
        const char *user, *password;
        bool match;
    } cases[] = {
        {"Dave", "Tiger", true},   {"DAVE", "Tiger", true},   {"dave", "Tiger", true}, {"dave", "tiger", false},
        {"Dave", "Tiger ", false}, {"Davey", "Tiger", false}, {"Dave", "", false},
    };
    for (auto &c : cases) EXPECT_EQ(pwd_verify(h.data(), 37, c.user, c.password), c.match) << c.user << c.password;
}

TEST(PasswordHash, WrongLengthFormatOrBytesNeverMatch) {
    std::vector<uint8_t> h = hash_of("erin", "pw");
    EXPECT_FALSE(pwd_verify(h.data(), 36 + 0, "erin", "pw")) << "36 bytes are read as the legacy form";
    EXPECT_FALSE(pwd_verify(h.data(), 0, "erin", "pw"));
    EXPECT_FALSE(pwd_verify(h.data(), 20, "erin", "pw"));
    std::vector<uint8_t> f = h;
    f[0] = 2;
    EXPECT_FALSE(pwd_verify(f.data(), 37, "erin", "pw")) << "format byte 2";
    // Starts at 1 because the format byte was tried above. A flip in a carried byte changes the
    // digest or the salt; a flip in byte 1 also changes where the stride search starts.
    for (size_t i = 1; i < h.size(); ++i) {
        std::vector<uint8_t> g = h;
        g[i] ^= 0x01;
        EXPECT_FALSE(pwd_verify(g.data(), 37, "erin", "pw")) << "flipped byte " << i;
    }
    EXPECT_FALSE(pwd_verify(nullptr, 37, "erin", "pw"));
}

TEST(PasswordHash, SameSaltReproducesTheStoredForm) {
    uint8_t a[37], b[37];
    // Takes the salt from the caller, which makes the result repeatable. The two calls differ only
    // in the case of the name, so equal bytes show that the name is folded before hashing.
    ASSERT_EQ(pwd_hash_with_salt(a, 37, "frank", 5, "pw", 2, 12345, nullptr), 37u);
    ASSERT_EQ(pwd_hash_with_salt(b, 37, "FRANK", 5, "pw", 2, 12345, nullptr), 37u);
    EXPECT_EQ(memcmp(a, b, 37), 0);
    EXPECT_TRUE(pwd_verify(a, 37, "frank", "pw"));
}

TEST(PasswordHash, LegacyFormIsTestedByTheLegacyCheckOnly) {
    uint8_t folded[36], exact[36];
    // The two forms differ in salt and in the last argument. pwd_verify is not told which one it
    // gets and has to accept both.
    legacy_password_hash(folded, 77, "grace", 5, "MixedCase", 9, true);
    legacy_password_hash(exact, 78, "grace", 5, "MixedCase", 9, false);
    EXPECT_TRUE(pwd_verify(folded, 36, "grace", "MixedCase"));
    EXPECT_TRUE(pwd_verify(exact, 36, "Grace", "MixedCase"));
    EXPECT_FALSE(pwd_verify(exact, 36, "grace", "other"));
}

TEST(PasswordHash, StrideVisitsEveryPositionOnce) {
    for (uint32_t n : {23u, 35u, 36u}) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t h = pwd_stride_step(b, n);
            EXPECT_GE(h, b);
            // A step that shares a factor with n would come back to its start early: with n 35, a
            // step of 14 reaches only 5 positions, while 15 reaches all 35.
            EXPECT_EQ(pwd_gcd(h, n), 1u);
            std::set<uint32_t> pos;
            // The same position formula as in the Python decoder. A full set means that no carried
            // byte overwrites another and no position is left unfilled.
            for (uint32_t k = 1; k <= n; ++k) pos.insert(2 + (k * h) % n);
            EXPECT_EQ(pos.size(), n);
        }
    }
}

}  // namespace
