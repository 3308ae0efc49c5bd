// Tailoring texts (tables of accepted and refused texts, the texts built,
// round trips of the full text) and the collation record's file, blob and
// hexadecimal forms, checked against xxd as the reference hex encoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/test_files.h"
#include "utils/etc/collation_tailoring.h"

namespace {

// Runs option texts through a table of cases, then checks the name lookups, then carries one
// parsed tailoring into a fixed-size collation record. That record goes out to a file and back, is
// read from blobs built by hand, and is printed as hex that must equal the output of od. The later
// forms are all compared with the same record, so a wrong fill shows up in the offset checks
// before the round trips. The helper programs and files work in one scratch directory.
struct ParseCase {
    const char *text;
    // Nonzero sends the text through Parse(text, 1), the narrower form: its rows accept
    // CaseSensitivity=Respect but refuse UpperFirst, Locale and Accent, which the other form
    // takes.
    int table_mode;
    int ok;
    // Compared on refused rows too, so they also fix what a failed parse leaves behind: "Case=AA"
    // must still show 'n'.
    int case_code, accent_code, punct_code, sort_type;
    // Null on the refused rows, where no texts are built; an empty string is a real expectation
    // and is compared.
    const char *locale_text;
    const char *short_text;
    const char *full_text;  // null: not checked
};

TEST(Tailoring, ParseTable) {
    // Quaternary is accepted in the row whose accent ends as 'y' although Accent follows Punct in
    // the text, and refused in the rows where the accent stays 'n', so the outcome can't hang on
    // the order of the options.
    const ParseCase cases[] = {
        {"", 0, 1, 'n', 'n', 'p', 0, "", "",
         "CaseSensitivity=Ignore;AccentSensitivity=Ignore;PunctuationSensitivity=Primary"},
        {nullptr, 0, 1, 'n', 'n', 'p', 0, "", "", nullptr},
        {"Case=aA;Punct=Quaternary;Accent=Respect", 0, 1, 'a', 'y', 'q', 0, "", "",
         "CaseSensitivity=LowerFirst;AccentSensitivity=Respect;PunctuationSensitivity=Quaternary"},
        // A refused Quaternary leaves the fields set before the refusal.
        {"Punct=Quaternary", 0, 0, 'n', 'n', 'q', 0, nullptr, nullptr, nullptr},
        {"Case=Aa;Punct=Quaternary", 0, 0, 'A', 'n', 'q', 0, nullptr, nullptr, nullptr},
        {"case=UPPERFIRST", 0, 1, 'A', 'n', 'p', 0, "", "", nullptr},
        {"Case=AA", 0, 0, 'n', 'n', 'p', 0, nullptr, nullptr, nullptr},
        {"Case=capsfirst", 0, 1, 'A', 'n', 'p', 0, "", "", nullptr},
        {"CaseSensitive=yes;AccentSensitive=f", 0, 1, 'A', 'f', 'p', 0, "", "",
         "CaseSensitivity=UpperFirst;AccentSensitivity=French;PunctuationSensitivity=Primary"},
        {"PunctuationSensitive=off", 0, 1, 'n', 'n', 'i', 0, "", "", nullptr},
        {"Locale=fr;SortType=phonebook", 0, 1, 'n', 'n', 'p', 1, "fr@collation=phonebook", "Locale=fr",
         "Locale=fr;CaseSensitivity=Ignore;AccentSensitivity=Ignore;PunctuationSensitivity=Primary;SortType=phonebook"},
        {"SortType=PINYIN", 0, 1, 'n', 'n', 'p', 4, "@collation=pinyin", "", nullptr},
        {"SortType=alphabetical", 0, 0, 'n', 'n', 'p', 0, nullptr, nullptr, nullptr},
        {"Colour=red", 0, 0, 'n', 'n', 'p', 0, nullptr, nullptr, nullptr},
        {"Accent=maybe", 0, 0, 'n', 'n', 'p', 0, nullptr, nullptr, nullptr},
        {"CaseSensitivity=Respect", 1, 1, 'A', 'n', 'p', 0, "", "",
         "CaseSensitivity=Respect;AccentSensitivity=Ignore;PunctuationSensitivity=Primary"},
        {"CaseSensitivity=UpperFirst", 1, 0, 'n', 'n', 'p', 0, nullptr, nullptr, nullptr},
        {"Locale=de", 1, 0, 'n', 'n', 'p', 0, nullptr, nullptr, nullptr},
        {"Accent=Respect", 1, 0, 'n', 'n', 'p', 0, nullptr, nullptr, nullptr},
    };
    for (const ParseCase &c : cases) {
        std::string what = c.text ? c.text : "(null)";
        // A fresh object for each row, so nothing an earlier text set can leak into the next
        // expectation.
        CollationTailoring t;
        int ok = c.table_mode ? t.Parse(c.text, 1) : t.ResetAndParse(c.text);
        EXPECT_EQ(ok, c.ok) << what;
        EXPECT_EQ(t.case_option, c.case_code) << what;
        EXPECT_EQ(t.accent_option, c.accent_code) << what;
        EXPECT_EQ(t.punct_option, c.punct_code) << what;
        EXPECT_EQ(t.sort_type, c.sort_type) << what;
        // Set even when the text was refused, so this flag alone doesn't mean success; the
        // texts-built flag checked next follows the result.
        EXPECT_TRUE(t.flags & kTailoringParsed) << what;
        EXPECT_EQ((t.flags & kTailoringTextsBuilt) != 0, c.ok == 1) << what;
        if (c.locale_text) {
            EXPECT_STREQ(t.LocaleText(), c.locale_text) << what;
        }
        if (c.short_text) {
            EXPECT_STREQ(t.ShortText(), c.short_text) << what;
        }
        if (c.full_text) {
            EXPECT_STREQ(t.FullText(), c.full_text) << what;
        }
        // Table-mode rows stay out because their text reads differently: 'A' is written as Respect
        // there but as UpperFirst by the form that would parse it again.
        if (c.ok && !c.table_mode) {
            // The full text parses back to the same options and the same text.
            CollationTailoring again;
            ASSERT_EQ(again.ResetAndParse(t.FullText()), 1) << t.FullText();
            EXPECT_EQ(again.case_option, t.case_option) << what;
            EXPECT_EQ(again.accent_option, t.accent_option) << what;
            EXPECT_EQ(again.punct_option, t.punct_option) << what;
            EXPECT_EQ(again.sort_type, t.sort_type) << what;
            EXPECT_STREQ(again.FullText(), t.FullText()) << what;
            EXPECT_STREQ(again.LocaleText(), t.LocaleText()) << what;
        }
    }
}

TEST(Tailoring, NamesAndSortTypes) {
    EXPECT_STREQ(coll_option_name(kCollOptCase, false), "Case");
    EXPECT_STREQ(coll_option_name(kCollOptCase, true), "CaseSensitivity");
    EXPECT_STREQ(coll_option_name(kCollOptLocale, false), "Locale");
    EXPECT_STREQ(coll_option_name(kCollOptPunct, false), "Punct");
    EXPECT_EQ(coll_sort_type_name(0), nullptr);
    EXPECT_EQ(coll_sort_type_name(10), nullptr);
    const char *names[] = {"phonebook", "traditional", "standard", "pinyin",   "stroke",
                           "direct",    "posix",       "big5han",  "gb2312han"};
    // Sort types count from 1, so type i is names[i - 1], for example 4 is "pinyin". 0 and 10,
    // just outside the range, were checked above to have no name.
    for (int i = 1; i <= 9; ++i) {
        const char *n = nullptr;
        EXPECT_EQ(coll_parse_sort_type(names[i - 1], &n), i);
        EXPECT_STREQ(coll_sort_type_name(i), names[i - 1]);
    }
    CollationTailoring t;
    EXPECT_EQ(t.SetSortType(8), 1);
    EXPECT_STREQ(t.LocaleText(), "@collation=big5han");
    // InitCase has to drop the collation text SetSortType just produced. It also brings accent 'y'
    // along with 'A', unlike parsing "Case=UpperFirst", which leaves the accent at 'n'.
    t.InitCase('A');
    EXPECT_EQ(t.accent_option, 'y');
    EXPECT_STREQ(t.LocaleText(), "");
    t.Init('a', 'f', 'i');
    EXPECT_EQ(t.punct_option, 'i');
}

std::string scratch() { return scratch_subdir("etc_tailoring"); }

TEST(CollationRecordForms, FileBlobAndHex) {
    CollationRecord r;
    coll_record_init(&r);
    EXPECT_EQ(coll_record_get32(r.punct_code), 'p');
    uint8_t table[kCollTableSize];
    // 7 is odd, so the bytes run through all 256 values before repeating, and a table stored a few
    // bytes off would not compare equal.
    for (size_t i = 0; i < sizeof table; ++i) table[i] = uint8_t(i * 7);
    CollationTailoring t;
    ASSERT_EQ(t.ResetAndParse("Case=Respect;Accent=Respect"), 1);
    std::string long_name(80, 'n');
    CollRecordSource def{long_name.c_str(), "cs_order", "ci_order", 'I'};
    coll_record_fill(&r, &def, "windows-1252", table, &t);
    EXPECT_EQ(strlen(r.name), 50u);  // cut to fit its field
    EXPECT_STREQ(r.charset_label, "windows-1252");
    EXPECT_EQ(coll_record_get32(r.case_code), 'A');
    EXPECT_EQ(coll_record_get32(r.accent_code), 'y');
    EXPECT_EQ(r.kind, 'I');
    // Little-endian layout at the fixed offsets.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&r);
    // The codes are read with coll_record_get32 above; here the low byte must come first, whatever
    // the byte order of the machine. The table starts at 548 and ends the record: 1828 - 548 =
    // 1280 bytes.
    EXPECT_EQ(b[528], 'A');
    EXPECT_EQ(b[532], 'y');
    EXPECT_EQ(b[540], 'I');
    EXPECT_EQ(memcmp(b + 548, table, sizeof table), 0);

    std::string dir = scratch();
    std::string path = dir + "/record.bin";
    ASSERT_EQ(coll_record_write_file(path.c_str(), &r), 1);
    CollationRecord back;
    ASSERT_EQ(coll_record_read_file(path.c_str(), &back), 1);
    // Compares the whole record, including the bytes behind the ends of the strings, so the file
    // has to keep every byte and not just the visible text.
    EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
    EXPECT_EQ(coll_record_read_file((dir + "/missing.bin").c_str(), &back), 0);
    EXPECT_EQ(coll_record_write_file((dir + "/no/such/dir").c_str(), &r), 0);
    // A short file is refused rather than leaving part of the record stale.
    write_file(dir + "/short.bin", read_file(path).substr(0, 1000));
    EXPECT_EQ(coll_record_read_file((dir + "/short.bin").c_str(), &back), 0);

    // The blob: exactly header + 1828 bytes with a zero second byte.
    std::string blob = std::string("\x02\x00", 2) + std::string(reinterpret_cast<const char *>(&r), sizeof r);
    const uint8_t *bb = reinterpret_cast<const uint8_t *>(blob.data());
    CollationRecord fromblob;
    EXPECT_EQ(coll_record_from_blob(bb, 1830, &fromblob), 1);
    EXPECT_EQ(memcmp(&fromblob, &r, sizeof r), 0);
    EXPECT_EQ(coll_record_from_blob(bb, 1829, &fromblob), 0);
    // One byte more than the blob is still readable, since a std::string keeps a terminator after
    // its data.
    EXPECT_EQ(coll_record_from_blob(bb, 1831, &fromblob), 0);
    std::string bad = blob;
    bad[1] = 1;
    EXPECT_EQ(coll_record_from_blob(reinterpret_cast<const uint8_t *>(bad.data()), 1830, &fromblob), 0);
    // The first byte matches the header's length: 2 before, 4 here, so the record starts after the
    // two extra bytes and the total is 4 + 1828 = 1832. The explicit length 4 is needed because
    // the zero second byte would end a plain C string.
    std::string wide = std::string("\x04\x00\xAA\xBB", 4) + blob.substr(2);
    EXPECT_EQ(coll_record_from_blob(reinterpret_cast<const uint8_t *>(wide.data()), 1832, &fromblob), 1);
    EXPECT_EQ(memcmp(&fromblob, &r, sizeof r), 0);

    // Hex: "0x" then the blob in lower-case pairs, as xxd prints it.
    char *hex = coll_record_to_hex(&r);
    ASSERT_NE(hex, nullptr);
    // Two characters for "0x" and two for each of the 1830 blob bytes: 2 + 2 * 1830 = 3662.
    EXPECT_EQ(strlen(hex), 3662u);
    std::string blob_path = dir + "/blob.bin";
    FILE *f = fopen(blob_path.c_str(), "wb");
    fwrite(blob.data(), 1, blob.size(), f);
    // Closing flushes the buffered bytes, which must be on disk before od opens the file.
    fclose(f);
    std::string od;
    // -v matters: without it od replaces repeated lines with a single "*" and the digits would not
    // line up. -An leaves out the offsets and -tx1 prints single bytes, so only spaces and
    // newlines remain to be stripped.
    ASSERT_EQ(run_program({"od", "-An", "-v", "-tx1", blob_path}, &od), 0);
    std::string ref;
    for (char c : od)
        if (c != ' ' && c != '\n') ref.push_back(c);
    EXPECT_EQ(std::string(hex), "0x" + ref);
    // The caller owns the hex string and releases it with free, not delete.
    free(hex);

    // The digit writer stops when room runs out.
    char small[6];
    const uint8_t three[3] = {0xAB, 0xCD, 0xEF};
    // Two pairs and the terminator take 5 of the 6 characters; a third pair would need 7, so it is
    // left out whole. The result counts bytes converted, not digits written.
    EXPECT_EQ(coll_hex_digits(small, sizeof small, three, 3), 2u);
    EXPECT_STREQ(small, "abcd");
}

}  // namespace
