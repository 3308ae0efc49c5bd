// Base64, URL and HTML coders against python3's base64, urllib.parse and
// html over every byte and random texts, and the unistr escape table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/builtins/codec_builtins.h"
#include "engine/values/compare_convert.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/engine/codec_builtins/call_support.h"
#include "tests/support/run_program.h"

namespace {

// The current database's collations, all of the one named, while it lives.
struct DatabaseCollation {
    value_test::Coll coll;
    a_value_collations collations{coll.get(), coll.get(), coll.get(), true};
    static inline DatabaseCollation *current = nullptr;
    static const a_value_collations *resolve() { return &current->collations; }
    explicit DatabaseCollation(const char *name) : coll(name, 'a') {
        current = this;
        val_set_collation_resolver(resolve);
    }
    ~DatabaseCollation() {
        val_set_collation_resolver(nullptr);
        current = nullptr;
    }
};

class TextCoders : public CallFixture {
protected:
    // Random texts over the given alphabet (all bytes when empty).
    static std::vector<std::string> samples(const std::string &alphabet, int count, uint32_t seed) {
        std::vector<std::string> out;
        uint32_t x = seed;
        for (int i = 0; i < count; ++i) {
            x = x * 1103515245u + 12345u;
            std::string s(size_t(x >> 20) % 200, '\0');
            for (char &c : s) {
                x = x * 1103515245u + 12345u;
                c = alphabet.empty() ? char(x >> 24) : alphabet[(x >> 16) % alphabet.size()];
            }
            out.push_back(s);
        }
        std::string every;
        for (int b = 0; b < 256; ++b) every += char(b);
        if (alphabet.empty()) out.push_back(every);
        return out;
    }
    // Each line: hex of the input, hex of our answer; the script answers ok.
    void expect_python(int (*cb)(dfm_CallFrame *), const std::vector<std::string> &inputs, const char *script) {
        std::vector<std::string> lines, verdicts;
        for (const std::string &in : inputs) {
            Outcome o = call(cb, DOM_LONG_VARCHAR, {in});
            ASSERT_EQ(o.error, 0) << hex_text(in);
            lines.push_back((in.empty() ? "-" : hex_text(in)) + " " +
                            (o.result->empty() ? "-" : hex_text(*o.result)));
        }
        ASSERT_TRUE(python_lines(script, lines, &verdicts));
        ASSERT_EQ(verdicts.size(), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << lines[i];
    }
};

#define ORACLE(BODY)                                                               \
    "import sys, base64, html, urllib.parse\n"                                     \
    "out = open(sys.argv[2], 'w')\n"                                               \
    "for line in open(sys.argv[1]):\n"                                             \
    "    a, b = [bytes.fromhex(w) if w != '-' else b'' for w in line.split()]\n"   \
    "    want = " BODY "\n"                                                        \
    "    out.write(('ok' if want == b else 'want ' + want.hex()) + '\\n')\n"

TEST_F(TextCoders, Base64AgreesWithPython) {
    expect_python(fcn_base64_encode, samples("", 40, 1), ORACLE("base64.b64encode(a)"));
    // Decoding: python's encodings, with line breaks put in every 76 bytes.
    for (const std::string &x : samples("", 20, 2)) {
        std::vector<std::string> enc;
        ASSERT_TRUE(python_lines("import sys, base64\nout = open(sys.argv[2], 'w')\n"
                                 "for l in open(sys.argv[1]):\n"
                                 "    out.write(base64.encodebytes(bytes.fromhex(l.strip())).decode().replace('\\n', '\\\\n') + '\\n')\n",
                                 {hex_text(x)}, &enc));
        ASSERT_EQ(enc.size(), 1u);
        std::string text;
        for (size_t i = 0; i < enc[0].size(); ++i) {
            if (enc[0][i] == '\\' && i + 1 < enc[0].size() && enc[0][i + 1] == 'n') {
                text += "\r\n";
                ++i;
            } else {
                text += enc[0][i];
            }
        }
        Outcome o = call(fcn_base64_decode, DOM_LONG_VARCHAR, {text});
        EXPECT_TRUE(o.result && *o.result == x) << text;
    }
    Outcome bad = call(fcn_base64_decode, DOM_LONG_VARCHAR, {std::string("ab!d")});
    EXPECT_EQ(bad.error, 176);
    EXPECT_FALSE(bad.result.has_value());
}

TEST_F(TextCoders, UrlAndHtmlAgreeWithPython) {
    // The bytes URL encoding keeps: letters, digits and these marks.
    expect_python(fcn_http_encode, samples("", 40, 3),
                  ORACLE("urllib.parse.quote(a, safe=\"!$'()*/:=?@\").encode()"));
    // Decoding: encoded texts (no %00, which is kept as it is) and '+'.
    std::vector<std::string> encoded;
    for (const std::string &s : samples("ab %+&=/\xC3\xA9", 30, 4)) {
        std::string e;
        for (unsigned char c : s) {
            if (c == '%') e += "%25";
            else if (c >= 0x80 && (e.size() & 1)) e += "%" + hex_text(std::string(1, char(c)));
            else e += char(c);
        }
        encoded.push_back(e);
    }
    encoded.push_back("%41%4a%4A%7e+%2B%zz%");
    // (A percent sign less than two bytes before the end ends the text: the
    // stream coder's rule.)
    expect_python(fcn_http_decode, encoded,
                  ORACLE("urllib.parse.unquote_to_bytes(a.replace(b'+', b' ')) if not a.endswith(b'%') else "
                         "urllib.parse.unquote_to_bytes(a[:-1].replace(b'+', b' '))"));
    expect_python(fcn_html_encode, samples("", 40, 5),
                  ORACLE("b''.join(('&#x%02X;' % c).encode() if c < 32 else "
                         "html.escape(chr(c)).replace('&#x27;', '&#39;').encode() if c < 128 else bytes([c]) "
                         "for c in a)"));
    const std::vector<std::string> entities = {
        "&amp;&lt;&gt;&quot;&apos;", "caf&eacute; &copy; 2026 &euro;5", "&#233;&#xE9;&#x1F600;&#65;",
        "no entities here", "&lt;a href=&quot;x&quot;&gt;", "&nbsp;&ndash;&mdash;&hellip;",
    };
    // Decoded into the database's character set: UTF-8 here.
    {
        DatabaseCollation utf8("UTF8BIN");
        ASSERT_TRUE(utf8.coll.ok);
        expect_python(fcn_html_decode, entities, ORACLE("html.unescape(a.decode()).encode()"));
    }
    // Short cases read at a glance.
    EXPECT_EQ(call(fcn_http_encode, DOM_LONG_VARCHAR, {std::string("a b+c")}).result.value_or(""), "a%20b%2Bc");
    EXPECT_EQ(call(fcn_http_decode, DOM_LONG_VARCHAR, {std::string("a%20b+c")}).result.value_or(""), "a b c");
    EXPECT_EQ(call(fcn_html_encode, DOM_LONG_VARCHAR, {std::string("<a&b>")}).result.value_or(""),
              "&lt;a&amp;b&gt;");
}

// HTML decoding into single-byte database character sets: Latin-1 and
// windows-1252 take code points up to 255 as their bytes (so a reference to
// 150 is windows-1252's dash, as HTML reads it), windows-1251 through its
// converter; each over references its set can hold, against python3's
// html.unescape encoded in that set.
TEST_F(TextCoders, HtmlDecodesIntoSingleByteSets) {
    const struct {
        const char *collation, *codec;
        std::vector<std::string> texts;
    } sets[] = {
        {"1252LATIN1", "cp1252",
         {"caf&eacute; &copy; &euro;5 &#x20AC;&#8364;", "&ndash;&mdash;&hellip;&nbsp;&#150;&#x97;",
          "&lt;b&gt;&amp;&quot;&apos;", "&Aring;&szlig;&yuml;&#255;&#xFF;&#233;", "plain"}},
        {"819LATIN1", "latin-1",
         {"caf&eacute; &copy; &nbsp;&#233;&#xE9;", "&lt;b&gt;&amp;&quot;", "&Aring;&szlig;&yuml;&#255;&#xA0;"}},
        {"1251CYR", "cp1251",
         {"&#1046;&#x416;&#1103;", "&copy;&nbsp;&euro;&ndash;", "&lt;&#1025;&gt;&amp;", "plain"}},
    };
    for (const auto &set : sets) {
        SCOPED_TRACE(set.collation);
        DatabaseCollation db(set.collation);
        ASSERT_TRUE(db.coll.ok);
        const std::string body = std::string("html.unescape(a.decode('ascii')).encode('") + set.codec + "')";
        const std::string script = "import sys, html\n"
                                   "out = open(sys.argv[2], 'w')\n"
                                   "for line in open(sys.argv[1]):\n"
                                   "    a, b = [bytes.fromhex(w) if w != '-' else b'' for w in line.split()]\n"
                                   "    want = " + body + "\n"
                                   "    out.write(('ok' if want == b else 'want ' + want.hex()) + '\\n')\n";
        expect_python(fcn_html_decode, set.texts, script.c_str());
    }
}

TEST_F(TextCoders, UnistrTable) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"\\u00e9", "\xC3\xA9"},
        {"\\u00E9x", "\xC3\xA9x"},
        {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
        {"\\u01F600", "\xF0\x9F\x98\x80"},
        {"\\u11FFFF", "\xE1\x87\xBF" "FF"},
        {"\\u12", "\\u12"},
        {"\\u", "\\u"},
        {"\\x0041", "\\x0041"},
        {"a\\u0041b\\U0042", "aAbB"},
        {"\\uD83D", "\\uD83D"},              // a lone high surrogate has no encoding
        {"\\uD83Dx", "\\uD83Dx"},
        {"\\uDE00\\uD83D", "\\uDE00\\uD83D"},  // low before high: neither encodes
        {"\\u0000410", "A0"},                // six digits 000041, then "0"
        {"\xC3\xA9\\u00e9", "\xC3\xA9\xC3\xA9"},
    };
    for (const auto &c : cases) {
        Outcome o = call(fcn_unistr, DOM_NVARCHAR, {c.in});
        EXPECT_EQ(o.result.value_or("<null>"), c.out) << c.in;
    }
    // Escapes across the 1024-byte reading pieces come out whole.
    for (size_t lead = 1000; lead < 1030; ++lead) {
        std::string in(lead, 'x'), want(lead, 'x');
        for (int i = 0; i < 300; ++i) {
            in += "\\uD83D\\uDE00\\u00e9";
            want += "\xF0\x9F\x98\x80\xC3\xA9";
        }
        Outcome o = call(fcn_unistr, DOM_LONG_NVARCHAR, {in});
        ASSERT_TRUE(o.result.has_value());
        EXPECT_TRUE(*o.result == want) << lead;
    }
}

}  // namespace
