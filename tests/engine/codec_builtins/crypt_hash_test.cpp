// encrypt and decrypt round trips over the lengths around the block and
// piece sizes and a multi-megabyte value; the format's lengths; wrong keys,
// cut data and empty keys; the random chaining option; two stored samples
// (one of each marker) that every later build must decrypt; and hash()
// against python3's hashlib over random and long values in every name the
// provider takes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/builtins/codec_builtins.h"
#include "engine/ddl/options.h"
#include "tests/engine/codec_builtins/call_support.h"
#include "tests/support/run_program.h"

namespace {

// Turns each pair of hex digits into one byte, so the 128 digits of a stored sample become 64
// bytes. The loop needs a full pair, so an odd last digit is dropped. Digits are not checked:
// strtol gives 0 for a pair it cannot read.
std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(strtol(h.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Both helpers return the whole Outcome without checking it, so the same calls serve the round
// trips and the fault cases. They name no algorithm, which leaves the callback to its default.
class Crypt : public CallFixture {
protected:
    Outcome encrypt(const std::string &x, const std::string &key) {
        return call(fcn_encrypt, DOM_LONG_BINARY, {x, key});
    }
    Outcome decrypt(const std::string &x, const std::string &key) {
        return call(fcn_decrypt, DOM_LONG_BINARY, {x, key});
    }
    // The option is set on the fixture's connection and holds until it is set again, so a test
    // that turns it off turns it back on before ending.
    void random_iv(bool on) { opt_set(&conn.options, OPT_ENCRYPT_AES_RANDOM_IV, on ? 1 : 0); }
};

TEST_F(Crypt, RoundTripsAndLengths) {
    for (bool random : {true, false}) {
        random_iv(random);
        for (size_t n : {0u, 1u, 15u, 16u, 17u, 8191u, 8192u, 8193u, 3u * 1024 * 1024 + 5}) {
            SCOPED_TRACE(std::to_string(n) + (random ? " random" : " fixed"));
            const std::string x = pattern(n, uint32_t(n));
            Outcome e = encrypt(x, "secret key");
            ASSERT_TRUE(e.result.has_value()) << e.error;
            // A 16-byte header, then the data rounded up to whole blocks: 0 bytes give 16, 1 byte
            // gives 32, 16 still gives 32 and 17 gives 48. A length that is already a multiple of
            // 16 gets no extra padding block.
            EXPECT_EQ(e.result->size(), 16 + (n + 15) / 16 * 16);
            // The first plain block must not show up in the output. Shorter inputs are left out
            // because an empty string is found in any string, and one or two bytes could turn up
            // by chance.
            if (n >= 16) {
                EXPECT_EQ(e.result->find(x.substr(0, 16)), std::string::npos);
            }
            Outcome d = decrypt(*e.result, "secret key");
            ASSERT_TRUE(d.result.has_value()) << d.error;
            EXPECT_TRUE(*d.result == x);
            // The algorithm named gives the same format.
            Outcome named = call(fcn_decrypt, DOM_LONG_BINARY, {*e.result, std::string("secret key"),
                                                                std::string("aes")});
            EXPECT_TRUE(named.result && *named.result == x);
        }
    }
    random_iv(true);
}

TEST_F(Crypt, RandomChainingOptionAndFaults) {
    const std::string x = pattern(100, 5);
    random_iv(true);
    Outcome a = encrypt(x, "k1"), b = encrypt(x, "k1");
    EXPECT_NE(*a.result, *b.result);
    random_iv(false);
    Outcome c = encrypt(x, "k1"), d = encrypt(x, "k1");
    EXPECT_EQ(*c.result, *d.result);
    random_iv(true);
    // A value made with the option off decrypts with it on.
    EXPECT_EQ(decrypt(*c.result, "k1").result.value_or(""), x);
    // The calls run while this array is being built, so all of them see the random option on. The
    // 100-byte text encrypts to 16 + 112 = 128 bytes: the cut to 17 breaks the block length, the
    // cut to 16 leaves only the header, and the cut to 64 keeps three of the seven data blocks.
    // That last length is a valid one, so the length alone cannot reveal the cut.
    const struct {
        const char *name;
        Outcome o;
        int error;
    } cases[] = {
        {"a wrong key", decrypt(*a.result, "k2"), 277},
        {"a length not a multiple of 16", decrypt(a.result->substr(0, 17), "k1"), 277},
        {"data cut after the header", decrypt(a.result->substr(0, 16), "k1"), 277},
        {"data cut at a block boundary", decrypt(a.result->substr(0, 64), "k1"), 277},
        {"not encrypted data", decrypt(std::string(32, 'z'), "k1"), 277},
        {"an empty key to encrypt", encrypt(x, ""), 59},
        {"an empty key to decrypt", decrypt(*a.result, ""), 59},
        {"a key that is only a zero byte", encrypt(x, std::string(1, '\0')), 59},
        {"an unknown algorithm", call(fcn_encrypt, DOM_LONG_BINARY, {x, std::string("k"), std::string("rot13")}),
         659},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.o.error, k.error) << k.o.params;
        if (k.error != 0) {
            EXPECT_FALSE(k.o.result.has_value());
        }
    }
}

// Stored values made by an earlier build: the markers, the chaining
// constant and the provider's cipher must never change.
TEST_F(Crypt, StoredSamplesDecryptInEveryLaterBuild) {
    const std::string fixed = 
        "7f3933fbc62edfaefe8d7e8e44e53f19e41cd133e155957293beff8c25377520"
        "d6dd89d369b81f4a9e8319630954b67a90b4318528120e9de782417ec4453190";
    const std::string random = 
        "bb780c9a7cb508f6febaeb41b43652eff5158b042cee4ea6700cce63737fc371"
        "3c041fd97eb621c958b7dc23c89551189c1a938a25e9901f823f0bfba72c9579";
    const std::string plain = "a value stored in an earlier release, 45 bytes";
    // The fallback text differs from the plain text, so a NULL result fails the comparison instead
    // of reading an empty optional.
    EXPECT_EQ(decrypt(unhex(fixed), "stored key").result.value_or("<null>"), plain);
    EXPECT_EQ(decrypt(unhex(random), "stored key").result.value_or("<null>"), plain);
    random_iv(false);
    // Only the fixed form can be compared byte for byte, since with the random option on the same
    // text and key encrypt differently each time.
    EXPECT_EQ(hex_text(encrypt(plain, "stored key").result.value_or("")), fixed);
    random_iv(true);
}

class Hash : public CallFixture {};

TEST_F(Hash, AgreesWithHashlib) {
    const std::string dir = make_temp_dir("hash");
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> lines;
    // Case and the separator, a hyphen, an underscore or none, must not matter to the callback.
    const char *names[] = {"md5", "MD5", "sha1", "SHA-1", "sha_1", "sha256", "SHA-256", "Sha_256"};
    std::vector<std::string> values = {"", "abc", pattern(1, 2), pattern(8191, 3), pattern(8192, 4),
                                       pattern(8193, 5), pattern(2 * 1024 * 1024 + 3, 6)};
    // A fixed seed makes the values the same on every run. Lengths fall between 0 and 2999, the
    // first being 77.
    uint32_t x = 77;
    for (int i = 0; i < 20; ++i) {
        std::string r(size_t(x % 3000), '\0');
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles.
        for (char &c : r) c = char((x = x * 1103515245u + 12345u) >> 24);
        values.push_back(r);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string f = dir + "/" + std::to_string(i);
        write_file(f, values[i]);
        for (const char *name : names) {
            Outcome o = call(fcn_hash, DOM_VARCHAR, {values[i], std::string(name)});
            ASSERT_TRUE(o.result.has_value()) << name << " " << o.error;
            // Path, algorithm name and our digest, parted by blanks. The script splits from the
            // right, so blanks in the path do no harm.
            lines.push_back(f + " " + name + " " + *o.result);
        }
        // Without a name the digest must be md5. A NULL result is written as a word that matches
        // no digest, so it shows up as a failed verdict.
        Outcome d = call(fcn_hash, DOM_VARCHAR, {values[i]});
        lines.push_back(f + " md5 " + d.result.value_or("null"));
    }
    std::vector<std::string> verdicts;
    // The script hashes the same file with hashlib and writes one verdict per line, in order. A
    // name missing from its table counts as sha256, so a new algorithm in the list above needs an
    // entry here too.
    ASSERT_TRUE(python_lines(R"(
import sys, hashlib
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    f, name, got = line.rstrip('\n').rsplit(' ', 2)  # the file name may hold blanks
    algo = {'md5': 'md5', 'sha1': 'sha1', 'sha-1': 'sha1', 'sha_1': 'sha1'}.get(name.lower(), 'sha256')
    want = hashlib.new(algo, open(f, 'rb').read()).hexdigest()
    out.write(('ok' if want == got else 'want ' + want) + '\n')
)", lines, &verdicts));
    // The loop below indexes verdicts by line, so the counts must agree first: 27 values with 9
    // lines each make 243.
    ASSERT_EQ(verdicts.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << lines[i];
    // A known md5 digest, checked without python.
    EXPECT_EQ(call(fcn_hash, DOM_VARCHAR, {std::string("abc")}).result.value_or(""),
              "900150983cd24fb0d6963f7d28e17f72");
    Outcome bad = call(fcn_hash, DOM_VARCHAR, {std::string("abc"), std::string("crc")});
    EXPECT_EQ(bad.error, 659);
    // The error carries two parameters, the name and an empty one, which call joins with a bar.
    EXPECT_EQ(bad.params, "crc|");
    EXPECT_FALSE(bad.result.has_value());
    remove_tree(dir);
}

}  // namespace
