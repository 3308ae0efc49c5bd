// Conversions through the holder against the system's iconv and ICU's uconv,
// byte for byte, with the input split at every offset and the output drained
// in small pieces at odd addresses; malformed input and its status flags;
// the holder's selection rule; the edge cases of the UTF-16 bases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/utils/locale/locale_test_util.h"
#include "utils/locale/converters.h"

namespace {

using locale_test::Converted;
using locale_test::hex;
using locale_test::run_tool;
using locale_test::unhex;

const CharsetDef *cs(const char *n) { return cs_find_charset(n, kSchemeAny); }

// Each character here exists in windows-1252, as the sample is used with that set on either side.
// The literal is broken where a hex digit follows a \x escape.
const char kLatin[] =
    "Gr\xC3\xBC\xC3\x9F"
    "e, caf\xC3\xA9 \xE2\x80\x93 \xE2\x82\xAC"
    "5 \xE2\x80\x9Cquoted\xE2\x80\x9D "
    "na\xC3\xAFve \xC5\x92uvre \xC3\x85ngstr\xC3\xB6m \xC2\xA9 \xC2\xBD \xC3\xBF";
// Mixes kanji, kana and ASCII with half-width katakana, which take one byte in Shift_JIS while the
// full-width characters take two.
const char kJapanese[] =
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9"
    "\xE3\x83\x88\xE3\x80\x81\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA ABC "
    "\xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85 \xE6\xBC\xA2\xE5\xAD\x97";
// Hangul takes two bytes in EUC-KR and three in UTF-8; the ASCII between the words makes the
// converter switch between lengths.
const char kKorean[] =
    "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x85\x8D\xEC\x8A\xA4\xED\x8A\xB8 "
    "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94 ABC 123";
// One- to four-byte characters side by side. U+1F600 and U+10348 need surrogate pairs in UTF-16.
const char kEmoji[] =
    "a\xF0\x9F\x98\x80"
    "b\xE2\x82\xAC\xC3\xA9"
    "c\xF0\x90\x8D\x88";

std::string tool(const std::string &cmd, const std::string &in) {
    bool ok = false;
    std::string out = run_tool(cmd, in, &ok);
    // Non-fatal, because a function returning a string cannot use ASSERT; callers that depend on
    // the output check it for emptiness themselves.
    EXPECT_TRUE(ok) << cmd;
    return out;
}

// Converts `in` whole and split at every offset, and with the output drained
// in pieces of 1 to 7 bytes at an odd address; every way must give `expect`
// with no status flag.
void expect_all_splits(CSConverter &h, const std::string &in, const std::string &expect, const char *what) {
    // A split at in.size() leaves the second part empty, which amounts to converting the input
    // whole.
    Converted whole = locale_test::convert(h, in, in.size());
    ASSERT_EQ(hex(whole.bytes), hex(expect)) << what;
    EXPECT_EQ(whole.status, 0) << what;
    // Both ends are included, so an empty first part and an empty last part are tried as well as
    // each cut inside a character.
    for (size_t k = 0; k <= in.size(); ++k) {
        Converted r = locale_test::convert(h, in, k);
        // A failed ASSERT leaves this helper but not the calling test, which goes on to its next
        // pair.
        ASSERT_EQ(hex(r.bytes), hex(expect)) << what << " split at " << k;
        EXPECT_EQ(r.status, 0) << what << " split at " << k;
    }
    // A piece of 1 byte is smaller than a UTF-16 unit or a multibyte character, so the converter
    // has to carry the rest of a character over to the next call.
    for (size_t piece = 1; piece <= 7; ++piece) {
        Converted r = locale_test::convert(h, in, in.size() / 2, piece, true);
        ASSERT_EQ(hex(r.bytes), hex(expect)) << what << " output pieces of " << piece;
    }
}

// tool_source holds the command up to the source set and tool_target only the -t option, so
// joining them with a space gives the full reference command.
struct Pair {
    const char *target;
    const char *source;
    const char *text;         // UTF-8 sample, turned into the source set first
    const char *tool_source;  // reference tool's names for the two sets
    const char *tool_target;
};

// The sets of the brief, against iconv and against uconv with the ICU
// converter the engine opens (its current name where ICU renamed it).
TEST(Conversion, MatchesReferenceToolsAtEverySplit) {
    // The tools are asked for UTF-16LE by name because plain UTF-16 would make iconv put a byte
    // order mark in front. Some multibyte pairs use iconv and others uconv as reference, and the
    // sample of each pair must exist in both of its sets.
    const Pair pairs[] = {
        {"UTF-16", "UTF-8", kLatin, "iconv -f UTF-8", "-t UTF-16LE"},
        {"UTF-16", "UTF-8", kEmoji, "iconv -f UTF-8", "-t UTF-16LE"},
        {"UTF-8", "UTF-16", kEmoji, "iconv -f UTF-16LE", "-t UTF-8"},
        {"UTF-8", "windows-1252", kLatin, "iconv -f CP1252", "-t UTF-8"},
        {"windows-1252", "UTF-8", kLatin, "iconv -f UTF-8", "-t CP1252"},
        {"UTF-16", "windows-1252", kLatin, "iconv -f CP1252", "-t UTF-16LE"},
        {"windows-1252", "UTF-16", kLatin, "iconv -f UTF-16LE", "-t CP1252"},
        {"ISO_8859-1:1987", "windows-1252", "caf\xC3\xA9 \xC3\xBF \xC2\xA9", "iconv -f CP1252", "-t ISO-8859-1"},
        {"UTF-8", "Shift_JIS", kJapanese, "uconv -f ibm-943_P15A-2003", "-t UTF-8"},
        {"Shift_JIS", "UTF-8", kJapanese, "uconv -f UTF-8", "-t ibm-943_P15A-2003"},
        {"UTF-16", "Shift_JIS", kJapanese, "iconv -f SHIFT_JIS", "-t UTF-16LE"},
        {"Shift_JIS", "UTF-16", kJapanese, "iconv -f UTF-16LE", "-t SHIFT_JIS"},
        {"UTF-8", "EUC-KR", kKorean, "iconv -f EUC-KR", "-t UTF-8"},
        {"EUC-KR", "UTF-8", kKorean, "uconv -f UTF-8", "-t ibm-970_P110_P110-2006_U2"},
        {"UTF-16", "EUC-KR", kKorean, "uconv -f ibm-970_P110_P110-2006_U2", "-t UTF-16LE"},
        {"EUC-KR", "UTF-16", kKorean, "iconv -f UTF-16LE", "-t EUC-KR"},
        {"Shift_JIS", "EUC-KR", "ABC \xE6\x97\xA5 \xE6\xBC\xA2", "iconv -f EUC-KR", "-t SHIFT_JIS"},
        {"windows-1252", "Shift_JIS", "ABC xyz", "iconv -f SHIFT_JIS", "-t CP1252"},
    };
    for (const Pair &p : pairs) {
        std::string what = std::string(p.source) + " -> " + p.target;
        // The source text: the sample in the source set, made by the reference tool.
        std::string src_cmd = std::string(p.tool_source).substr(0, 5) == "iconv"
                                  ? std::string("iconv -f UTF-8 -t ") + std::string(p.tool_source).substr(9)
                                  : std::string("uconv -f UTF-8 -t ") + std::string(p.tool_source).substr(9);
        std::string in = std::string(p.source) == "UTF-8" ? std::string(p.text) : tool(src_cmd, p.text);
        // Two empty strings would compare equal and prove nothing, so an empty input or reference
        // ends the test.
        ASSERT_FALSE(in.empty()) << what;
        std::string expect = tool(std::string(p.tool_source) + " " + p.tool_target, in);
        ASSERT_FALSE(expect.empty()) << what;
        CSConverter h;
        // Init takes the target first and the source second, the reverse of the order in the
        // message text.
        EXPECT_EQ(h.Init(&cs_context(), cs(p.target), cs(p.source)), 1) << what;
        expect_all_splits(h, in, expect, what.c_str());
        h.Close();
    }
}

// Every set of the table, both ways through UTF-8, against uconv with the
// set's ICU converter: the text is whatever of a mixed sample the set holds.
TEST(Conversion, EverySetOfTheTableMatchesUconv) {
    // The sets in this test are compared with ICU's own tool, so the test has no meaning without
    // ICU.
    ASSERT_TRUE(cs_context().IcuAvailable());
    // Adds Cyrillic, Greek, Hebrew, Arabic, Thai, Central European, Turkish, Chinese and
    // Vietnamese letters, so that sets of different scripts have more than ASCII to convert.
    std::string sample = std::string(kLatin) + " " + kJapanese + " " + kKorean +
                         " \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xCE\xB1\xCE\xB2\xCE\xB3 "
                         "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 "
                         "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1 \xC4\x9B\xC5\xA1\xC4\x8D\xC5\x99 \xC4\x9F\xC4\xB1 "
                         "\xE4\xB8\xAD\xE6\x96\x87 \xE8\xAA\x9E\xE8\xA8\x80 \xE1\xBB\x87";
    // Left is the name the table yields, right the name passed to uconv. A name not listed here is
    // passed unchanged.
    static const char *renamed[][2] = {{"ibm-33722_P12A-1999", "ibm-33722_P12A_P12A-2009_U2"},
                                       {"macos-6-10.2", "macos-6_2-10.4"},
                                       {"ibm-1375_P100-2003", "ibm-1375_P100-2008"},
                                       {"ibm-970_P110-1995", "ibm-970_P110_P110-2006_U2"},
                                       {"windows-1256-2000", "ibm-9448_X100-2005"}};
    // One script makes every reference file, so the tool starts natively.
    std::string dir = locale_test::scratch_dir();
    // A file that cannot be opened reads as empty, which the comparisons below then turn into a
    // failure.
    auto read_file = [](const std::string &path) {
        std::string data;
        if (FILE *f = fopen(path.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
            fclose(f);
        }
        return data;
    };
    // One line per set, such as "7 name", read by the script as i and n. The row number also names
    // the output files, which is how the second loop finds them again.
    std::string list;
    for (int row = 0; row < cs_count(); ++row) {
        const CharsetDef *set = cs_row(row);
        // The second loop must skip the same two sets, or it would look for files that were never
        // made.
        if (set->id == kCharsetIdUtf8 || set->id == kCharsetIdUtf16) continue;
        std::string icu = cs_charset_name(set, kSchemeIcu);
        for (auto &r : renamed)
            if (icu == r[0]) icu = r[1];
        list += std::to_string(row) + " " + icu + "\n";
    }
    FILE *f = fopen((dir + "/sample.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(sample.data(), 1, sample.size(), f);
    fclose(f);
    // Three files per set: .bin is the sample in that set, with -c dropping what it cannot hold;
    // .utf8 is .bin decoded again; .back is .utf8 encoded once more. The first failing command
    // ends the script with status 1, which tool() reports.
    std::string script = "cd '" + dir +
                         "' && while read i n; do "
                         "uconv --fallback -c -f UTF-8 -t $n < sample.txt > set_$i.bin && "
                         "uconv --fallback -f $n -t UTF-8 < set_$i.bin > set_$i.utf8 && "
                         "uconv --fallback -f UTF-8 -t $n < set_$i.utf8 > set_$i.back || exit 1; done";
    FILE *sf = fopen((dir + "/make_refs.sh").c_str(), "w");
    ASSERT_NE(sf, nullptr);
    fputs(script.c_str(), sf);
    // The script has to be closed, and so flushed to disk, before the shell reads it.
    fclose(sf);
    tool("sh '" + dir + "/make_refs.sh'", list);
    int checked = 0;
    for (int row = 0; row < cs_count(); ++row) {
        const CharsetDef *set = cs_row(row);
        if (set->id == kCharsetIdUtf8 || set->id == kCharsetIdUtf16) continue;
        std::string base = dir + "/set_" + std::to_string(row);
        std::string bytes = read_file(base + ".bin"), utf8 = read_file(base + ".utf8"),
                    back = read_file(base + ".back");
        ASSERT_FALSE(bytes.empty()) << set->name();
        CSConverter to8, from8;
        to8.Init(&cs_context(), cs("UTF-8"), set);
        from8.Init(&cs_context(), set, cs("UTF-8"));
        // A single split at a third of the input stands in for the full split loop, as this runs
        // for each set of the table.
        Converted a = locale_test::convert(to8, bytes, bytes.size() / 3);
        EXPECT_EQ(hex(a.bytes), hex(utf8)) << set->name() << " to UTF-8";
        // The input is the decoded .utf8 text, which holds just what the set could represent, so
        // the expected bytes are .back. Output is drained 5 bytes at a time at an odd address.
        Converted b = locale_test::convert(from8, utf8, utf8.size() / 3, 5, true);
        EXPECT_EQ(hex(b.bytes), hex(back)) << set->name() << " from UTF-8";
        ++checked;
    }
    // Shows that the loop really ran over the table. The number has to change when a set is added
    // to the table or removed.
    EXPECT_EQ(checked, 53);
}

// status serves twice: as the flags expected when the converter substitutes, and as the mode that
// makes it stop.
struct Malformed {
    const char *in;     // UTF-8 bytes in hex
    const char *units;  // expected UTF-16 units in hex bytes
    uint8_t status;
};

// Malformed UTF-8 is reported, never turned into another character or NUL.
TEST(Conversion, MalformedUtf8IsReported) {
    // One U+FFFD stands for the longest start of a valid sequence. E2 82 is such a start, so "E2
    // 82 41" gives one substitute and the letter; 80 can never follow E0, so "E0 80 AF" gives
    // three. A byte that breaks a sequence is looked at afresh, which is why the 28 and the 41
    // survive.
    const Malformed cases[] = {
        {"41 80 42", "41 00 FD FF 42 00", kCsMalformed},           // lone continuation byte
        {"C0 80", "FD FF FD FF", kCsMalformed},                    // overlong NUL
        {"C1 BF", "FD FF FD FF", kCsMalformed},                    // overlong
        {"E0 80 AF", "FD FF FD FF FD FF", kCsMalformed},           // overlong three-byte form
        {"F0 80 80 AF", "FD FF FD FF FD FF FD FF", kCsMalformed},  // overlong four-byte form
        {"E2 28 A1", "FD FF 28 00 FD FF", kCsMalformed},           // bad continuation byte
        {"E2 82 41", "FD FF 41 00", kCsMalformed},                 // sequence cut by a letter
        {"ED A0 80", "FD FF FD FF FD FF", kCsMalformed},           // surrogate
        {"F4 90 80 80", "FD FF FD FF FD FF FD FF", kCsMalformed},  // above U+10FFFF
        {"F8 88 80 80 80", "FD FF FD FF FD FF FD FF FD FF", kCsMalformed},
        {"FF 41", "FD FF 41 00", kCsMalformed},
        {"41 E2 82", "41 00 FD FF", kCsTruncated},  // input ends inside a character
        {"F0 9F 98", "FD FF", kCsTruncated},
        {"C3 A9 E2 82 AC", "E9 00 AC 20", 0},  // well formed
    };
    CSConverter h;
    ASSERT_EQ(h.Init(&cs_context(), cs("UTF-16"), cs("UTF-8")), 1);
    std::string all, all_expect;
    for (const Malformed &c : cases) {
        std::string in = unhex(c.in);
        // A cut inside a sequence must change neither the number of substitutes nor the flags, so
        // the bytes pending at the cut have to be judged together with those that follow.
        for (size_t k = 0; k <= in.size(); ++k) {
            Converted r = locale_test::convert(h, in, k);
            EXPECT_EQ(hex(r.bytes), hex(unhex(c.units))) << c.in << " split at " << k;
            EXPECT_EQ(r.status, c.status) << c.in << " split at " << k;
            // Two zero bytes in a row would be a NUL character in UTF-16, which is what a lax
            // decoder makes of C0 80.
            EXPECT_EQ(r.bytes.find(std::string(2, '\0')), std::string::npos) << c.in;
        }
        // With the matching mode flag the converter stops and says why.
        h->mode = c.status;
        Converted r = locale_test::convert(h, in, in.size());
        // The converter is shared by all cases; a mode left set would stop the next one instead of
        // letting it substitute.
        h->mode = 0;
        // A well-formed case has status 0, so it runs with no mode flag and expects no error.
        int expect = c.status == kCsMalformed ? kConvMalformed : c.status == kCsTruncated ? kConvTruncated : 0;
        EXPECT_EQ(r.worst, expect) << c.in;
        // A cut-off sequence is only truncated at the end of the input. Joined with the others it
        // would be followed by a newline and no longer be the same case.
        if (c.status != kCsTruncated) {
            all += in + "\n";
            // The separator is the newline as one little-endian UTF-16 unit, 0A 00.
            all_expect += unhex(c.units) + std::string("\n\0", 2);
        }
    }
    // Python's decoder follows the same practice: one U+FFFD per maximal
    // invalid subpart.
    std::string py = tool(
        "python3 -c \"import sys; sys.stdout.buffer.write(sys.stdin.buffer.read()"
        ".decode('utf-8','replace').encode('utf-16-le'))\"",
        all);
    // all_expect is built from the table, so this checks the expected units themselves against an
    // independent decoder.
    EXPECT_EQ(hex(py), hex(all_expect));
    // Through the pivot into a single-byte set the substitute is the set's own.
    CSConverter p;
    ASSERT_EQ(p.Init(&cs_context(), cs("windows-1252"), cs("UTF-8")), 1);
    // The split at 2 falls between C0 and 80, so the malformed pair reaches the converter in two
    // parts.
    Converted r = locale_test::convert(p, unhex("41 C0 80 42"), 2);
    // 1A appears twice because C0 and 80 are each replaced on their own, as in the UTF-16 case
    // above.
    EXPECT_EQ(hex(r.bytes), hex(unhex("41 1A 1A 42")));
    EXPECT_TRUE(r.status & kCsMalformed);
}

TEST(Conversion, Utf16EdgeCases) {
    CSConverter h;
    ASSERT_EQ(h.Init(&cs_context(), cs("UTF-8"), cs("UTF-16")), 1);
    // Bytes are little-endian: 3D D8 00 DE is the pair D83D DE00, which is U+1F600. A high
    // surrogate followed by "A" is malformed and the "A" is kept, while a high surrogate or half a
    // unit at the very end counts as truncated.
    struct Case {
        const char *in;
        const char *out;
        uint8_t status;
    } cases[] = {
        {"3D D8 00 DE", "F0 9F 98 80", 0},
        {"00 DC", "EF BF BD", kCsMalformed},
        {"3D D8 41 00", "EF BF BD 41", kCsMalformed},
        {"41 00 3D D8", "41 EF BF BD", kCsTruncated},
        {"41 00 42", "41 EF BF BD", kCsTruncated},  // odd byte count
    };
    for (const Case &c : cases) {
        std::string in = unhex(c.in);
        // Odd offsets cut a UTF-16 unit in half and offset 2 of the first case parts the
        // surrogates, so the converter has to hold up to three bytes between calls.
        for (size_t k = 0; k <= in.size(); ++k) {
            Converted r = locale_test::convert(h, in, k);
            EXPECT_EQ(hex(r.bytes), hex(unhex(c.out))) << c.in << " split " << k;
            EXPECT_EQ(r.status, c.status) << c.in << " split " << k;
        }
    }
}

TEST(Conversion, OddAddressOutputCarry) {
    CSConverter h;
    ASSERT_EQ(h.Init(&cs_context(), cs("UTF-16"), cs("UTF-8")), 1);
    // The alignment makes buf + 1 certain to be an odd address.
    alignas(4) uint8_t buf[16];
    const std::string in = "abcdef";
    const uint8_t *p = reinterpret_cast<const uint8_t *>(in.data());
    const uint8_t *end = p + in.size();
    ConvertScratch scratch;
    uint8_t *o = buf + 1;
    // Three bytes of room take "a" as 61 00 and the first half of "b", 62. The other half, 00, is
    // carried inside the converter, and p is left where the next call must continue.
    EXPECT_EQ(h->Convert(&scratch, &o, buf + 4, &p, end, true), kConvOutputFull);
    EXPECT_EQ(o, buf + 4);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(buf + 1), 3)), "61 00 62 ");
    o = buf;
    // The carried 00 comes out first, at an even address, so the remaining units again start at
    // odd ones. 3 + 9 bytes make the 12 bytes of six units.
    EXPECT_EQ(h->Convert(&scratch, &o, buf + 16, &p, end, true), kConvDone);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(buf), size_t(o - buf))), "00 63 00 64 00 65 00 66 00 ");
}

TEST(Conversion, SingleByteMapOneByteRoom) {
    CSConverter h;
    ASSERT_EQ(h.Init(&cs_context(), cs("UTF-16"), cs("windows-1252")), 1);
    // 0x80 is the euro sign in windows-1252, U+20AC, whose two bytes differ and are both non-zero,
    // so a lost or swapped half would show.
    const uint8_t in[] = {0x80, 0x41};
    const uint8_t *p = in;
    uint8_t buf[8];
    uint8_t *o = buf;
    ConvertScratch scratch;
    // With room for one byte, AC is stored and 20 waits for the next call.
    EXPECT_EQ(h->Convert(&scratch, &o, buf + 1, &p, in + 2, true), kConvOutputFull);
    EXPECT_EQ(buf[0], 0xAC);
    // Continues right behind the first byte, so that buf ends up holding the output of both calls
    // in sequence.
    uint8_t *o2 = buf + 1;
    EXPECT_EQ(h->Convert(&scratch, &o2, buf + 8, &p, in + 2, true), kConvDone);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(buf), size_t(o2 - buf))), "AC 20 41 00 ");
    // A byte the set leaves undefined is reported as unmappable.
    CSConverter g;
    ASSERT_EQ(g.Init(&cs_context(), cs("UTF-16"), cs("windows-1253")), 1);
    Converted r = locale_test::convert(g, "\xD2", 1);
    EXPECT_EQ(hex(r.bytes), "FD FF ");
    EXPECT_EQ(r.status, kCsUnmappable);
}

TEST(Conversion, IcuUnassignedAndModes) {
    CSConverter h;
    ASSERT_EQ(h.Init(&cs_context(), cs("UTF-16"), cs("EUC-KR")), 1);
    std::string in = unhex("41 AD A1 42");
    Converted r = locale_test::convert(h, in, in.size());
    // The pair AD A1 raises both flags at once, so the status is compared with the two combined.
    EXPECT_EQ(r.status, kCsMalformed | kCsUnmappable);
    // Only the first and last units are checked: the letters on either side must survive, whatever
    // is put between them.
    EXPECT_EQ(r.bytes.substr(0, 2), std::string("A\0", 2));
    EXPECT_EQ(r.bytes.substr(r.bytes.size() - 2), std::string("B\0", 2));
    // Either flag alone is enough to stop at the pair, and in both modes the worst status is the
    // unmappable one.
    for (uint8_t mode : {kCsUnmappable, kCsMalformed}) {
        h->mode = mode;
        EXPECT_EQ(locale_test::convert(h, in, in.size()).worst, kConvUnmappable) << int(mode);
    }
    // Back to substituting, or the next conversion would stop instead of giving ICU's substitute.
    h->mode = 0;
    // A final input cut inside a double-byte character.
    r = locale_test::convert(h, unhex("41 B0"), 2);
    EXPECT_EQ(r.status, kCsTruncated);
    EXPECT_EQ(hex(r.bytes), "41 00 1A 00 ");  // ICU's substitute for a one-byte remnant
    h->mode = kCsTruncated;
    // Split after "A", so that the lone lead byte B0 arrives by itself as the final part.
    EXPECT_EQ(locale_test::convert(h, unhex("41 B0"), 1).worst, kConvTruncated);
}

TEST(Holder, SelectionRule) {
    CharsetContext &ctx = cs_context();
    CSConverter h;
    EXPECT_EQ(h.Init(&ctx, cs("UTF-8"), cs("UTF-8")), 1);
    EXPECT_TRUE(h->IsIdentity());
    // Without a target there is nothing to convert to, so Select returns 0. The holder still has
    // an identity converter in place, marked not valid, and can be used through the arrow.
    EXPECT_EQ(h.Select(nullptr, cs("UTF-8")), 0);
    EXPECT_EQ(h->valid, 0);
    EXPECT_TRUE(h->IsIdentity());
    EXPECT_EQ(h.Select(cs("windows-1252"), cs("ISO_8859-1:1987")), 1);
    EXPECT_FALSE(h->HasState());  // a byte map
    // Re-selecting the same pair keeps the converter and its status flags.
    EXPECT_EQ(h.Select(cs("UTF-16"), cs("UTF-8")), 1);
    // A stray continuation byte raises the malformed flag, giving the status a non-zero value that
    // a cleared converter would not have.
    locale_test::convert(h, "\x80", 1);
    uint8_t before = h->status;
    EXPECT_EQ(before, kCsMalformed);
    EXPECT_EQ(h.Select(cs("UTF-16"), cs("UTF-8")), 1);
    EXPECT_EQ(h->status, before);
    // A pair between two multibyte sets goes through the pivot.
    EXPECT_EQ(h.Select(cs("Shift_JIS"), cs("EUC-KR")), 1);
    EXPECT_TRUE(h->HasState());
    h.Close();
}

TEST(Holder, ConvertBufferTooSmall) {
    CSConverter h;
    ASSERT_EQ(h.Init(&cs_context(), cs("UTF-8"), cs("windows-1252")), 1);
    const uint8_t in[] = {'a', 0xE9, 'b', 0x80};
    uint8_t out[4];
    // 99 is more than the buffer holds, so the check below fails if the call leaves len untouched.
    size_t len = 99;
    // The full result is 61 C3 A9 62 E2 82 AC, 7 bytes. The first three characters fill the 4
    // bytes exactly and the euro sign does not fit.
    EXPECT_EQ(h.ConvertBuffer(out, sizeof out, &len, in, sizeof in), kConvOutputFull);
    EXPECT_LE(len, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len).substr(0, 4), std::string("a\xC3\xA9"
                                                                                        "b"));
    uint8_t big[16];
    // The same input is passed from its start again and the result begins with "a", so nothing of
    // the failed call is left over in the holder.
    EXPECT_EQ(h.ConvertBuffer(big, sizeof big, &len, in, sizeof in), kConvDone);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(big), len),
              "a\xC3\xA9"
              "b\xE2\x82\xAC");
}

TEST(LastResort, SubstitutesAndFlags) {
    CharsetContext &ctx = cs_context();
    ToUtf16Slot slot;
    auto *c = slot.build<ToUTF16LastResortCharsetConverter>(&ctx, cs("UTF-16"), cs("Shift_JIS"));
    // This converter reports itself as not valid, yet it still works through its input and gives
    // output.
    EXPECT_EQ(c->valid, 0);
    // 82 A0 is one double-byte character in Shift_JIS, so the two bytes must give a single U+FFFD
    // and not one each.
    const uint8_t in[] = {0x82, 0xA0, 0x41};
    const uint8_t *p = in;
    uint8_t buf[16];
    uint8_t *o = buf;
    // No scratch area is passed; this converter runs without one.
    EXPECT_EQ(c->Convert(nullptr, &o, buf + 16, &p, in + 3, true), kConvDone);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(buf), size_t(o - buf))), "FD FF 41 00 ");
    // The input is well formed, so the flag is unmappable and not malformed.
    EXPECT_EQ(c->status, kCsUnmappable);
}

TEST(Utf8Helpers, ReadWriteSize) {
    struct Case {
        const char *bytes;
        size_t used;
        uint32_t cp;
    } cases[] = {{"41", 1, 0x41},      {"C3 A9", 2, 0xE9},         {"E2 82 AC", 3, 0x20AC}, {"F0 9F 98 80", 4, 0x1F600},
                 {"80", 1, 0xFFFD},    {"C0 80", 1, 0xFFFD},       {"E0 80 80", 1, 0xFFFD}, {"ED A0 80", 1, 0xFFFD},
                 {"E2 28", 1, 0xFFFD}, {"F4 90 80 80", 1, 0xFFFD}, {"E2 82", 2, 0}};
    const CharsetDef *u8 = cs("UTF-8");
    for (const Case &c : cases) {
        std::string b = unhex(c.bytes);
        // Starts at 1, a value no case expects, so a call that fails to set cp is noticed.
        uint32_t cp = 1;
        EXPECT_EQ(utf8_read_code_point(u8, reinterpret_cast<const uint8_t *>(b.data()), b.size(), &cp), c.used)
            << c.bytes;
        EXPECT_EQ(cp, c.cp) << c.bytes;
    }
    uint32_t cp = 5;
    // Empty input with a null pointer is allowed: nothing is used and cp is set to 0.
    EXPECT_EQ(utf8_read_code_point(u8, nullptr, 0, &cp), 0u);
    EXPECT_EQ(cp, 0u);
    uint8_t buf[4];
    // U+20AC needs E2 82 AC. A caller finds that the character was cut by comparing the returned 3
    // with its room of 2.
    EXPECT_EQ(utf8_write_code_point(buf, 2, 0x20AC), 3u);  // full length, only what fits written
    EXPECT_EQ(buf[0], 0xE2);
    // 0x110000 is one above the last code point, and 0 tells the caller that it has no UTF-8 form.
    EXPECT_EQ(utf8_write_code_point(buf, 4, 0x110000), 0u);
    // Values at the edges of the length ranges: 7F is the last one-byte code point, 800 the first
    // of three bytes and 10FFFF the last of four.
    EXPECT_EQ(utf8_code_point_size(0x7F), 1u);
    EXPECT_EQ(utf8_code_point_size(0x800), 3u);
    EXPECT_EQ(utf8_code_point_size(0x10FFFF), 4u);
    EXPECT_EQ(utf8_code_point_size(0x110000), 0u);
}

}  // namespace
