// HTML and URL escaping: tables of bytes and texts, malformed and NUL
// escapes left as text, and round trips against python3's urllib.parse.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "utils/streams/html_url_escape.h"
#include "utils/streams/ut_stream.h"

namespace {

using StreamFn = size_t (*)(UTBufferedIStream *, UTBufferedOStream *);

std::string through(StreamFn fn, const std::string &in, size_t *written = nullptr) {
    std::vector<uint8_t> area(in.size() * 6 + 16);
    UTBufIStream is(in.data(), unsigned(in.size()));
    UTBufOStream os(area.data(), unsigned(area.size()));
    size_t n = fn(&is, &os);
    if (written) *written = n;
    return std::string(reinterpret_cast<char *>(area.data()), os.Length());
}

TEST(HtmlEscape, BytesAndStreams) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a<b &", "a&lt;b &amp;"},
        {"\t", "&#x09;"},
        {"\n", "&#x0A;"},
        {"\"'>", "&quot;&#39;&gt;"},
        {std::string("\x7f\x80\xe9", 3), std::string("\x7f\x80\xe9", 3)},
        {std::string(1, '\0'), "&#x00;"},
    };
    for (const Case &c : cases) {
        size_t n = 0;
        EXPECT_EQ(through(html_escape_stream, c.in, &n), c.out);
        EXPECT_EQ(n, c.out.size());
    }
    char buf[8];
    EXPECT_EQ(html_escape_byte('\n', buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "&#x0A;");
}

TEST(UrlEscape, EncodeTable) {
    EXPECT_EQ(through(url_encode_stream, "a b/c?d=1&e"), "a%20b/c?d=1%26e");
    EXPECT_EQ(through(url_encode_stream, "\xe9"), "%E9");
    EXPECT_EQ(through(url_encode_stream, "\"#%+,;<>[\\]^`{|}:@~"),
              "%22%23%25%2B%2C%3B%3C%3E%5B%5C%5D%5E%60%7B%7C%7D:@~");
    EXPECT_EQ(through(url_encode_stream, std::string("\x01\x7f", 2)), "%01%7F");
}

TEST(UrlEscape, DecodeTableWithMalformedEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a+b%41%4a", "a bAJ"},
        {"x%4", "x"},  // fewer than two bytes after the percent sign: stop
        {"x%", "x"},
        {"%zz", "%zz"},  // not hexadecimal: left as text
        {"%4g1", "%4g1"},
        {"%G1", "%G1"},
        {"%%41", "%A"},  // only the refused percent sign stays
        {"%00", "%00"},  // a decoded NUL would cut a C string short
        {"a%00b%41", "a%00bA"},
        {"%2b%2B", "++"},
        {"%+41", "% 41"},
    };
    for (const Case &c : cases) {
        std::string got = through(url_decode_stream, c.in);
        EXPECT_EQ(got, c.out) << "input " << c.in;
        EXPECT_EQ(got.find('\0'), std::string::npos);
    }
}

// python3 reads "hex-of-bytes TAB our-encoding" lines; for each it prints
// whether unquote_plus gives the bytes back, and its own quote_plus form.
const char *kUrlScript = R"(
import sys, urllib.parse
out = []
for line in open(sys.argv[1], encoding='ascii'):
    h, enc = line.rstrip('\n').split('\t')
    raw = bytes.fromhex(h)
    back = urllib.parse.unquote_to_bytes(enc.replace('+', ' '))
    ok = 'ok' if back == raw else 'bad'
    out.append(ok + '\t' + urllib.parse.quote_plus(raw, safe=''))
open(sys.argv[2], 'w', encoding='ascii').write('\n'.join(out) + '\n')
)";

TEST(UrlEscape, RoundTripsAgainstPythonUrllib) {
    std::mt19937 rng(4122);
    std::vector<std::string> texts = {"", "plain", "a b+c", "100% & more", "/path?q=1&r=[2]", "\xff\xfe"};
    for (int i = 0; i < 300; i++) {
        std::string s;
        size_t len = rng() % 40;
        for (size_t j = 0; j < len; j++) s += char(1 + rng() % 255);  // NUL is not decoded
        texts.push_back(s);
    }
    std::vector<std::string> lines, got;
    for (const std::string &t : texts) {
        std::string enc = through(url_encode_stream, t);
        EXPECT_EQ(through(url_decode_stream, enc), t);  // our own round trip
        lines.push_back(hex_text(t) + '\t' + enc);
    }
    ASSERT_TRUE(python_lines(kUrlScript, lines, &got)) << "python3 is needed (scripts/install-deps.sh)";
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < got.size(); i++) {
        size_t tab = got[i].find('\t');
        ASSERT_NE(tab, std::string::npos);
        EXPECT_EQ(got[i].substr(0, tab), "ok") << "python3 does not read our encoding of " << hex_text(texts[i]);
        EXPECT_EQ(through(url_decode_stream, got[i].substr(tab + 1)), texts[i])
            << "we do not read python3's quote_plus of " << hex_text(texts[i]);
    }
}

}  // namespace
