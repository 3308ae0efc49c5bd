// The lead-byte table per process character set, and stepping back over
// whole characters of double-byte texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/lead_bytes.h"

namespace {

// Fills a table local to the caller, so the shared process_lead_bytes stays untouched. The lookup
// uses EXPECT because ASSERT macros return without a value and fit only void functions.
lead_byte_table built_for(const char *charset) {
    lead_byte_table t;
    std::memset(&t, 0, sizeof t);
    lead_byte_table_reset(&t);
    const CharsetDef *def = cs_find_charset(charset, kSchemeAny);
    EXPECT_NE(def, nullptr) << charset;
    lead_byte_table_build_for(&t, def);
    return t;
}

// An empty leads list has a meaning of its own: the test then expects has_lead_bytes to be false.
struct LeadCase {
    const char *charset;
    std::vector<int> leads;      // bytes that must be lead bytes
    std::vector<int> not_leads;  // bytes that must not
};

TEST(LeadBytes, LeadBytesPerCharacterSet) {
    // The bytes sit on the edges of the ranges. Shift_JIS leads end at 0xEF, so 0xF0 must be a
    // plain byte, while Windows-31J goes on to 0xFC and stops before 0xFD.
    const LeadCase cases[] = {
        {"Shift_JIS", {0x81, 0x9F, 0xE0, 0xEF}, {0x80, 0xA0, 0xDF, 0xF0, 0xFC, 0x41}},
        {"csShiftJIS", {0x81, 0xEF}, {0xF0}},
        {"Windows-31J", {0x81, 0x9F, 0xE0, 0xFC}, {0x80, 0xA0, 0xFD}},
        {"GBK", {0x81, 0xA0, 0xFE}, {0x80, 0xFF, 0x7F}},
        {"GB18030", {0x81, 0xFE}, {0x80, 0xFF}},
        {"Big5", {}, {0x81, 0xA4, 0xFE}},
        {"ISO-8859-1", {}, {0x81, 0xE9}},
        {"UTF-8", {}, {0xC3, 0xE2}},
    };
    for (const LeadCase &c : cases) {
        SCOPED_TRACE(c.charset);
        lead_byte_table t = built_for(c.charset);
        EXPECT_TRUE(t.built);
        EXPECT_EQ(t.has_lead_bytes, !c.leads.empty());
        for (int b : c.leads) EXPECT_EQ(t.entries[b].flags, 2) << std::hex << b;
        for (int b : c.not_leads) EXPECT_EQ(t.entries[b].flags, 1) << std::hex << b;
        // Counting over all 256 entries ties has_lead_bytes to the table itself. For a set without
        // leads, one stray entry of 2 that not_leads does not list still fails here.
        int count = 0;
        for (int b = 0; b < 256; ++b) {
            EXPECT_EQ(t.entries[b].flags & ~LEAD_BYTE_LENGTH_MASK, 0);
            count += t.entries[b].flags == 2;
        }
        EXPECT_EQ(count > 0, t.has_lead_bytes);
    }
}

TEST(LeadBytes, CaseFormsOfLetters) {
    lead_byte_table t = built_for("Shift_JIS");
    EXPECT_EQ(t.entries['a'].upper, 'A');
    EXPECT_EQ(t.entries['a'].lower, 'a');
    EXPECT_EQ(t.entries['Q'].lower, 'q');
    EXPECT_EQ(t.entries['Q'].upper, 'Q');
    // Zero means that the byte has no case forms; it is not a replacement character. Letters carry
    // both forms, their own included.
    EXPECT_EQ(t.entries['5'].upper, 0);
    EXPECT_EQ(t.entries['5'].lower, 0);
    EXPECT_EQ(t.entries[0x82].upper, 0);
}

struct PrevCase {
    const char *charset;
    std::vector<unsigned char> text;
    size_t position;
    size_t expected;
};

TEST(LeadBytes, PreviousCharacterStepsOverWholeCharacters) {
    // The byte before the position is not always enough. In FB FC FB FC each byte can be a lead,
    // so only pairing from a known character start tells that 4 steps back to 2. In FE 40 FF at 3,
    // FF is no lead and 40 is the trail of FE, which gives 2.
    const PrevCase cases[] = {
        {"Shift_JIS", {0x82, 0xA0, 0x41}, 3, 2},
        {"Shift_JIS", {0x82, 0xA0, 0x41}, 2, 0},
        {"Shift_JIS", {0x82, 0xA0, 0x41}, 0, 0},
        // A trail byte that looks like '\' belongs to the character before it.
        {"Shift_JIS", {0x41, 0x95, 0x5C, 0x2F}, 3, 1},
        {"Shift_JIS", {0x41, 0x95, 0x5C, 0x2F}, 4, 3},
        {"Windows-31J", {0xFB, 0xFC, 0xFB, 0xFC}, 4, 2},
        {"GBK", {0xC4, 0xE3, 0xBA, 0xC3, 0x21}, 4, 2},
        {"GBK", {0xC4, 0xE3, 0xBA, 0xC3, 0x21}, 5, 4},
        {"GBK", {0xFE, 0x40, 0xFF}, 3, 2},
        {"ISO-8859-1", {0x82, 0xA0, 0x41}, 2, 1},
        {"ISO-8859-1", {0x82, 0xA0, 0x41}, 1, 0},
    };
    for (const PrevCase &c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " at " + std::to_string(c.position));
        lead_byte_table t = built_for(c.charset);
        const char *start = reinterpret_cast<const char *>(c.text.data());
        EXPECT_EQ(text_prev_char(&t, start, start + c.position) - start, static_cast<ptrdiff_t>(c.expected));
    }
}

// Real encoder as the peer: python3's codecs encode a text of ASCII
// letters, digits, backslashes and double-byte characters (several with a
// trail byte equal to '\' or to a letter); stepping back from the end must
// land on exactly the character starts the encoder produced.
struct EncodedCase {
    const char *charset;  // our name
    const char *codec;    // python3's name
    const char *text;     // UTF-8
};

// Appends to bytes and starts, so both must come in empty. The text travels in a file, which
// spares it shell quoting. False means that the file, the pipe or the script failed, or that no
// offsets came back.
bool encode_with_python(const char *codec, const std::string &text, std::string *bytes, std::vector<size_t> *starts) {
    std::string path = process_scratch_dir() + "/leadbytes_text.txt";
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    } else {
        return false;
    }
    // For each character the script prints the byte offset where it begins, then a last line of
    // '=' and the hex of the whole encoding. The script stands inside single quotes for the shell,
    // so it may use only double quotes itself.
    std::string cmd =
        "python3 -c 'import sys\nt=open(sys.argv[1],encoding=\"utf-8\").read()\n"
        "b=b\"\"\nfor c in t:\n  print(len(b))\n  b+=c.encode(sys.argv[2])\n"
        "print(\"=\"+b.hex())' '" +
        path + "' " + codec;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return false;
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return false;
    std::stringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line[0] == '=') {
            // The digit pairs start after the '=': "=82a0" gives 82 at k = 1 and a0 at k = 3.
            for (size_t k = 1; k + 1 < line.size(); k += 2)
                bytes->push_back(static_cast<char>(std::stoi(line.substr(k, 2), nullptr, 16)));
        } else {
            starts->push_back(std::stoul(line));
        }
    }
    return !starts->empty();
}

TEST(LeadBytes, StepsBackOverCharactersOfEncodedText) {
    const EncodedCase cases[] = {
        {"Shift_JIS", "shift_jis", "A表示\\xソフト 9日本語のテキストＡz"},
        {"Windows-31J", "cp932", "ⅰⅱ a表\\纊黑ソq"},
        {"GBK", "gbk", "中文\\测试 A丂龘b粍@"},
        {"GB18030", "gb18030", "a你好\\世界Z"},
    };
    for (const EncodedCase &c : cases) {
        SCOPED_TRACE(c.charset);
        std::string bytes;
        std::vector<size_t> starts;
        ASSERT_TRUE(encode_with_python(c.codec, c.text, &bytes, &starts));
        lead_byte_table t = built_for(c.charset);
        ASSERT_TRUE(t.has_lead_bytes);
        const char *start = bytes.data();
        const char *pos = start + bytes.size();
        std::vector<size_t> walked;
        while (pos > start) {
            pos = text_prev_char(&t, start, pos);
            // Stepping back finds the starts in falling order; inserting at the front makes them
            // rise like the encoder's list.
            walked.insert(walked.begin(), static_cast<size_t>(pos - start));
        }
        EXPECT_EQ(walked, starts);
    }
}

TEST(LeadBytes, BuiltOnceFromTheProcessCharacterSet) {
    setenv("OVCHARSET", "GBK", 1);
    lead_byte_table t;
    std::memset(&t, 0, sizeof t);
    lead_byte_table_reset(&t);
    lead_byte_table_build(&t);
    EXPECT_TRUE(t.has_lead_bytes);
    EXPECT_EQ(t.entries[0xFE].flags, 2);
    // A change of the process character set changes nothing afterwards.
    setenv("OVCHARSET", "ISO-8859-1", 1);
    lead_byte_table_build(&t);
    EXPECT_TRUE(t.has_lead_bytes);
    EXPECT_EQ(t.entries[0xFE].flags, 2);
    // The reset clears the built state, so the next build reads OVCHARSET again and finds a
    // single-byte set.
    lead_byte_table_reset(&t);
    lead_byte_table_build(&t);
    EXPECT_FALSE(t.has_lead_bytes);
    unsetenv("OVCHARSET");
    // The tests here fill only local tables, so the shared one must still be unbuilt. Any code
    // that builds it earlier in this process breaks this check.
    EXPECT_FALSE(process_lead_bytes.built);
}

}  // namespace
