// Base64 groups, blocks and streams: RFC 4648 vectors, padding rules, line
// feeds, and agreement with coreutils base64 in both directions on random
// data of every length class.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "utils/config/base64.h"
#include "utils/streams/ut_stream.h"
#include "utils/unix/base64_stream.h"

namespace {

// Checks base64 coding of single groups, whole blocks and streams against fixed vectors and the
// coreutils program. encode() and decode() wrap the block calls and turn a negative return into
// "<error>", so a failure shows up as a plain string mismatch. stream_encode() and stream_decode()
// do the same work between in-memory streams. The comparison with coreutils passes data through
// files in a scratch directory and needs the base64 program on the host.
std::string encode(const std::string &in, int line = 0) {
    // The buffer is sized for the text and its line feeds, then cut to the length that was really
    // written.
    std::string out(b64_encoded_size(in.size(), line), '\0');
    long n = b64_encode_block(&out[0], reinterpret_cast<const uint8_t *>(in.data()), in.size(), line);
    if (n < 0) return "<error>";
    out.resize(size_t(n));
    return out;
}

std::string decode(const std::string &in, long *rc = nullptr) {
    // Four characters give at most three bytes. The division rounds down, so three bytes are
    // added: 6 characters get 4 + 3 = 7.
    std::string out(in.size() * 3 / 4 + 3, '\0');
    long n = b64_decode_block(reinterpret_cast<uint8_t *>(&out[0]), in.data(), in.size());
    // Hands out the raw return value, so that a caller can tell -1 from a byte count.
    if (rc) *rc = n;
    if (n < 0) return "<error>";
    out.resize(size_t(n));
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char *plain, *coded;
    } v[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"ab", "YWI="},
    };
    // Each row is checked in both directions. One byte left over gives two padding characters, two
    // bytes give one.
    for (auto &c : v) {
        EXPECT_EQ(encode(c.plain), c.coded);
        EXPECT_EQ(decode(c.coded), c.plain);
    }
}

TEST(Base64, Groups) {
    char out[4];
    // The bits 11111111 11101111 00000000 split into 63, 62, 60 and 0, which are '/', '+', '8' and
    // 'A'. The input thus covers both characters of the alphabet that are neither letters nor
    // digits.
    const uint8_t in[3] = {0xFF, 0xEF, 0x00};
    EXPECT_EQ(b64_encode_group(out, in, 0), -1);
    EXPECT_EQ(b64_encode_group(out, in, 4), -1);
    ASSERT_EQ(b64_encode_group(out, in, 3), 4);
    EXPECT_EQ(std::string(out, 4), "/+8A");
    // The result is the number of bytes decoded, or -1. Padding may stand only at the end, after
    // at least two characters, and exactly four characters are read, so the text after "QUI=" does
    // not matter. The last literal is written in two pieces because the A's would otherwise be
    // taken as part of the hex escape.
    const struct {
        const char *text;
        int result;
    } d[] = {
        {"QQ==", 1},
        {"QUI=", 2},
        {"QUJD", 3},
        {"Q===", -1},
        {"=AAA", -1},
        {"QQ=A", -1},
        {"QQ\x80=", -1},
        {"Q*==", -1},
        {"QUI=junk", 2},
        {"AB C", -1},
        {"\xC3\xA9"
         "AA",
         -1},
    };
    for (auto &c : d) {
        uint8_t b[3];
        EXPECT_EQ(b64_decode_group(b, c.text), c.result) << c.text;
    }
    uint8_t b[3];
    ASSERT_EQ(b64_decode_group(b, "QQ=="), 1);
    EXPECT_EQ(b[0], 'A');
}

TEST(Base64, BlocksWithLineFeeds) {
    std::string data(100, 'x');
    // 100 bytes make 34 groups or 136 characters. The first line takes 76 and the remaining 60 do
    // not fill a second, so there is one line feed and 137 characters in all.
    std::string coded = encode(data, 76);
    ASSERT_NE(coded, "<error>");
    EXPECT_EQ(coded[76], '\n');
    EXPECT_EQ(coded.find('\n', 77), std::string::npos);
    EXPECT_EQ(coded.size(), 136u + 1u);
    // 76 characters are 19 whole groups; 75 would cut a group in two and is refused.
    EXPECT_EQ(encode(data, 75), "<error>");
    EXPECT_EQ(encode(std::string(57, 'y'), 76).back(), '\n');  // a full line ends with one
    // CR LF after each line decodes as if the breaks were absent.
    std::string crlf;
    for (char c : coded) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(decode(crlf), data);
    long rc = 0;
    decode("QUJDRA", &rc);
    EXPECT_EQ(rc, -1);  // a partial group at the end
    decode("QUJD*ABC", &rc);
    EXPECT_EQ(rc, -1);
}

std::string scratch_file(const char *name) { return scratch_subdir("base64") + "/" + name; }

std::string run(const std::vector<std::string> &argv) {
    std::string out;
    // The check does not stop the test, so the output is returned even after a failure. The last
    // argument is the file being worked on and identifies the call.
    EXPECT_EQ(run_program(argv, &out), 0) << argv.back();
    return out;
}

std::string stream_encode(const std::string &data, int line, bool breaks) {
    UTBufIStream in(data.data(), unsigned(data.size()));
    // Twice the input covers the growth of a third plus the line feeds, so a failure here does not
    // come from a full output.
    std::vector<uint8_t> area(data.size() * 2 + 64);
    UTBufOStream out(area.data(), unsigned(area.size()));
    EXPECT_TRUE(b64_encode_stream(&out, &in, line, breaks));
    return std::string(reinterpret_cast<char *>(area.data()), out.Length());
}

bool stream_decode(const std::string &text, std::string *plain, uint32_t *count) {
    UTBufIStream in(text.data(), unsigned(text.size()));
    std::vector<uint8_t> area(text.size() + 64);
    UTBufOStream out(area.data(), unsigned(area.size()));
    // The outcome is returned rather than checked here, and plain is filled either way, so callers
    // can see what was decoded before an error.
    bool ok = b64_decode_stream(&out, &in, count);
    *plain = std::string(reinterpret_cast<char *>(area.data()), out.Length());
    return ok;
}

TEST(Base64, AgreesWithCoreutils) {
    // A fixed seed makes a failing length repeatable.
    std::mt19937 rng(12345);
    std::string file = scratch_file("data.bin");
    // The lengths cover all three remainders modulo 3. 57 bytes fill one 76-character line
    // exactly, with 56 and 58 on either side of it.
    for (size_t len : {1u, 2u, 3u, 56u, 57u, 58u, 1000u, 4097u}) {
        SCOPED_TRACE(len);
        std::string data(len, '\0');
        for (char &c : data) c = char(rng());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the program reads it.
        std::ofstream(file, std::ios::binary) << data;
        std::string tool = run({"base64", "-w", "76", file});  // ends with a line feed
        std::string ours = encode(data, 76);
        // The tool ends its last line with a line feed, the block encoder only a full one, so the
        // feed is added where it is absent.
        if (ours.empty() || ours.back() != '\n') ours += '\n';
        EXPECT_EQ(ours, tool);
        EXPECT_EQ(decode(tool), data);
        std::string streamed = stream_encode(data, 76, true);
        if (streamed.back() != '\n') streamed += '\n';
        EXPECT_EQ(streamed, tool);
        // What we encode, the tool decodes.
        std::ofstream(file + ".b64") << encode(data, 0);
        EXPECT_EQ(run({"base64", "-d", file + ".b64"}), data);
        std::string plain;
        uint32_t count = 0;
        EXPECT_TRUE(stream_decode(tool, &plain, &count));
        EXPECT_EQ(plain, data);
        EXPECT_EQ(count, len);
    }
}

TEST(Base64, Streams) {
    EXPECT_EQ(stream_encode("abc", 0, false), "YWJj");
    EXPECT_EQ(stream_encode("ab", 0, false), "YWI=");
    // Twelve bytes make 16 characters, two full lines of 8, and the last one gets its line feed
    // too.
    EXPECT_EQ(stream_encode(std::string(12, 'a'), 8, true), "YWFhYWFh\nYWFhYWFh\n");
    // 60 bytes make 80 characters, so a width of 80 would put the first break at index 80, not 76.
    EXPECT_EQ(stream_encode(std::string(60, 'a'), 80, true).find('\n'), 76u);  // 80 -> 76
    std::string dummy = "abc";
    UTBufIStream in(dummy.data(), 3);
    uint8_t area[16];
    UTBufOStream out(area, sizeof area);
    // 70 is not a multiple of four; it is refused before anything is written.
    EXPECT_FALSE(b64_encode_stream(&out, &in, 70, true));
    EXPECT_EQ(out.Length(), 0u);

    // Line breaks may fall inside a group. On a failure, the text and the count still cover the
    // good groups before the fault.
    const struct {
        const char *text;
        bool ok;
        const char *plain;
    } d[] = {
        {"YW\nJj", true, "abc"},
        {"YWJj\r\nYWI=", true, "abcab"},
        {"YWI=YWJj", true, "ab"},    // a padded group ends the stream
        {"YWJjY", false, "abc"},     // partial group at the end
        {"YWJj*WJj", false, "abc"},  // bad group after a good one
        {"", true, ""},
    };
    for (auto &c : d) {
        std::string plain;
        uint32_t count = 0;
        EXPECT_EQ(stream_decode(c.text, &plain, &count), c.ok) << c.text;
        EXPECT_EQ(plain, c.plain) << c.text;
        EXPECT_EQ(count, strlen(c.plain)) << c.text;
    }
    // An output that fills up is a failure, not success.
    std::string big(100, 'z');
    UTBufIStream src(big.data(), unsigned(big.size()));
    // 100 bytes need 136 characters, far more than the 20 bytes given.
    uint8_t small[20];
    UTBufOStream tiny(small, sizeof small);
    EXPECT_FALSE(b64_encode_stream(&tiny, &src, 76, false));
}

}  // namespace
