// The character-set, language and collation tables: sizes, lookups by name,
// alias, scheme, code page and legacy number, defaults, listing order, class
// tables, byte maps against a reference tool, and custom definitions.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/utils/locale/locale_test_util.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/msg_catalog.h"

namespace {

// Checks the character-set, language and collation tables through their lookup functions. Lookups
// return a pointer to a row or null, and many checks compare pointers, since two ways to one
// definition must end at the same row. cs() is the lookup with each scheme allowed. The byte maps
// are compared with one python3 run, stored definitions are built into a local CollationDef, and
// tailoring lookups report to a fake sink. The locale test changes the process environment and
// puts it back at the end.
const CharsetDef *cs(const char *n) { return cs_find_charset(n, kSchemeAny); }

// An id is not a row number: there are 55 rows, id 26 is unused, and id 55 is UTF-16 while row 55
// is already past the end.
TEST(CharsetTable, SizesAndIds) {
    EXPECT_EQ(cs_count(), 55);
    EXPECT_EQ(coll_count(), 67);
    // Collects the ids in a set, so a duplicate would leave fewer than 55.
    std::set<int> ids;
    for (int i = 0; i < cs_count(); ++i) {
        const CharsetDef *d = cs_row(i);
        ASSERT_NE(d, nullptr);
        ids.insert(d->id);
        // The canonical name is an own name of its row and finds the row.
        EXPECT_TRUE(d->canonical->schemes & kSchemeOwn) << d->name();
        // Comparing the pointer shows that no other row answers to this row's canonical name among
        // the own names.
        EXPECT_EQ(cs_find_charset(d->name(), kSchemeOwn), d) << d->name();
        EXPECT_GE(d->subst_len, 1);
        EXPECT_LE(d->subst_len, 3);
        // A byte map exists exactly for the single-byte sets, so code must ask single_byte() or
        // test for null before reading it.
        EXPECT_EQ(d->byte_map != nullptr, d->single_byte()) << d->name();
        // UTF-16 alone has no class table; a caller that indexes class_table has to exclude it
        // first.
        EXPECT_EQ(d->class_table == nullptr, d->id == kCharsetIdUtf16);
    }
    EXPECT_EQ(ids.size(), 55u);
    EXPECT_EQ(ids.count(26), 0u);
    EXPECT_EQ(cs_by_id(26), nullptr);
    EXPECT_EQ(cs_row(55), nullptr);
    // std::string makes this a comparison of text; two char pointers would be compared by address.
    EXPECT_EQ(cs_by_id(54)->name(), std::string("UTF-8"));
    EXPECT_EQ(cs_by_id(55)->name(), std::string("UTF-16"));
}

struct FindCase {
    const char *name;
    // Bits of the naming schemes whose names may match; -1 has each bit set and so allows any
    // scheme.
    int32_t mask;
    const char *expect;  // canonical name, null for no row
};

// Matching ignores letter case, blanks, hyphens and underscores: "  -UTF_8 " finds UTF-8. The mask
// can change the answer as well as remove it: TIS-620 finds its own row with -1 but
// windows-874-2000 under the Windows scheme.
TEST(CharsetTable, FindByNameAndScheme) {
    const FindCase cases[] = {
        {"latin1", -1, "ISO_8859-1:1987"},
        {"iso-8859-1", -1, "ISO_8859-1:1987"},
        {"iso88591", -1, "ISO_8859-1:1987"},
        {"ISO 8859 1", -1, "ISO_8859-1:1987"},
        {"iso_8859-1", -1, "ISO_8859-1:1987"},
        {"eucjis", kSchemeIana, nullptr},
        {"eucjis", -1, "Extended_UNIX_Code_Packed_Format_for_Japanese"},
        {"utf8", kSchemeIana, "UTF-8"},
        {"  -UTF_8 ", -1, "UTF-8"},
        {"sjis", -1, "Windows-31J"},
        {"sjis", kSchemeZmt, "Shift_JIS"},  // id 6 names it for ICU only
        {"Shift_JIS", -1, "Shift_JIS"},
        {"TIS-620", -1, "TIS-620"},
        {"TIS-620", kSchemeWindows, "windows-874-2000"},
        {"cp874", kSchemeZmt, "windows-874-2000"},
        {"950", -1, "Big5"},
        {"950", kSchemeJava, "Big5"},
        {"cp1252", -1, "windows-1252"},
        {"windows-1252", kSchemeIana, "windows-1252"},
        {"EUC-KR", -1, "EUC-KR"},
        {"UCS-2", -1, "UTF-16"},
        {"utf16", kSchemeZmt, "UTF-16"},
        {"x-mac-greek", -1, "macos-6-10.2"},
        {"no-such-set", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const FindCase &c : cases) {
        const CharsetDef *d = cs_find_charset(c.name, c.mask);
        if (c.expect == nullptr) {
            EXPECT_EQ(d, nullptr) << c.name;
        } else {
            // Stops before d->name() is called on a null row.
            ASSERT_NE(d, nullptr) << c.name;
            EXPECT_STREQ(d->name(), c.expect) << c.name << " mask " << c.mask;
        }
    }
    EXPECT_EQ(cs_find_charset(nullptr, -1), nullptr);
}

TEST(CharsetTable, SjisZmtRowOrder) {
    // sjis is an ICU name of id 6 and a ZMT name of id 7: the mask decides.
    EXPECT_STREQ(cs_find_charset("sjis", kSchemeIcu)->name(), "Windows-31J");
    const CharsetDef *sj = cs("Shift_JIS");
    // The same spelling on the same row matches or fails by scheme alone, which is why callers
    // have to pass the right mask.
    EXPECT_TRUE(cs_name_matches(sj, "sjis", kSchemeZmt));
    EXPECT_FALSE(cs_name_matches(sj, "sjis", kSchemeIcu));
}

// A set can be called differently in each scheme: ANSI_X3.4-1968 is US-ASCII for MIME and ASCII
// for Java.
TEST(CharsetTable, PreferredNames) {
    struct Case {
        const char *set;
        int32_t scheme;
        const char *expect;
    } cases[] = {
        {"UTF-16", kSchemeZmt, "utf16"},
        {"IBM437", kSchemeMime, "IBM437"},
        {"windows-1252", kSchemeIcu, "ibm-5348_P100-1997"},
        {"ISO_8859-1:1987", kSchemeZmt, "iso_1"},
        {"Shift_JIS", kSchemeIcu, "ibm-943_P15A-2003"},
        {"EUC-TW", kSchemeMime, "x-euc-tw"},
        {"EUC-TW", kSchemeIana, "EUC-TW"},
        {"UTF-8", kSchemeWindows, "UTF-8"},
        {"ANSI_X3.4-1968", kSchemeMime, "US-ASCII"},
        {"ANSI_X3.4-1968", kSchemeJava, "ASCII"},
        {"macturk", kSchemeIcu, "macos-35-10.2"},
        {"GB18030", kSchemeZmt, "GB18030"},
    };
    for (const Case &c : cases) EXPECT_STREQ(cs_charset_name(cs(c.set), c.scheme), c.expect) << c.set;
    // A null set gives a printable word and not null. That word is one of those cs_name_is_unset
    // accepts, so it reads back as no set.
    EXPECT_STREQ(cs_charset_name(nullptr, kSchemeIana), "unknown");
}

// Code pages and legacy numbers are separate numberings, and neither is the id: UTF-8 is code page
// 65001, legacy number -4 and id 54. An unknown number gives null in both lookups.
TEST(CharsetTable, CodePageLegacyAndUnset) {
    EXPECT_STREQ(cs_find_by_codepage(932)->name(), "Windows-31J");
    EXPECT_STREQ(cs_find_by_codepage(1252)->name(), "windows-1252");
    EXPECT_STREQ(cs_find_by_codepage(65001)->name(), "UTF-8");
    EXPECT_EQ(cs_find_by_codepage(12345), nullptr);
    EXPECT_STREQ(cs_find_by_legacy_number(-4)->name(), "UTF-8");
    EXPECT_STREQ(cs_find_by_legacy_number(-1)->name(), "UTF-16");
    EXPECT_STREQ(cs_find_by_legacy_number(6)->name(), "Shift_JIS");
    EXPECT_EQ(cs_find_by_legacy_number(99999), nullptr);
    // The word must match as a whole, in any letter case: "NULL" counts as unset, "nones" does
    // not.
    for (const char *t : {"none", "NULL", "Unspecified", "unknown"}) EXPECT_TRUE(cs_name_is_unset(t)) << t;
    // A null name counts as unset, but an empty one, checked next, does not.
    EXPECT_TRUE(cs_name_is_unset(nullptr));
    for (const char *t : {"", "utf8", "nones"}) EXPECT_FALSE(cs_name_is_unset(t)) << t;
}

TEST(CharsetTable, ClassTables) {
    // The class table has several parts, and kClassBits is the offset of the one with the flags;
    // adding it once lets the loop index by byte value.
    const uint8_t *u8 = cs("UTF-8")->class_table + kClassBits;
    for (int b = 0; b < 256; ++b) {
        // Number of bytes that follow a lead byte. 0xE2 gives 2, as in the three-byte E2 82 AC;
        // 0xC0, 0xC1 and 0xF5 upward give 0 because they begin no valid UTF-8 character.
        int expect = (b >= 0xC2 && b <= 0xDF) ? 1 : (b >= 0xE0 && b <= 0xEF) ? 2 : (b >= 0xF0 && b <= 0xF4) ? 3 : 0;
        EXPECT_EQ(u8[b] & kClassTrailMask, expect) << b;
    }
    const uint8_t *sj = cs("Shift_JIS")->class_table + kClassBits;
    EXPECT_EQ(sj[0x82] & 3, 1);
    EXPECT_EQ(sj[0xA1] & 3, 0);  // half-width katakana are single bytes
    const uint8_t *ej = cs("EUC-JP")->class_table + kClassBits;
    // In EUC-JP 0x8F opens a three-byte character and 0x8E a two-byte one, so the two must not
    // share a count.
    EXPECT_EQ(ej[0x8F] & 3, 2);
    EXPECT_EQ(ej[0x8E] & 3, 1);
    const uint8_t *w = cs("windows-1252")->class_table;
    EXPECT_TRUE(w[kClassBits + 'a'] & kClassAlpha);
    EXPECT_TRUE(w[kClassBits + 0xE9] & kClassAlpha);  // e acute
    EXPECT_TRUE(w[kClassBits + '7'] & kClassDigit);
    EXPECT_TRUE(w[kClassBits + ' '] & kClassSpace);
    EXPECT_EQ(w[kClassBits + 0xE9] & 3, 0);
    // The upper and lower parts map byte to byte within the set: e acute 0xE9 goes to 0xC9.
    EXPECT_EQ(w[kClassUpper + 0xE9], 0xC9);
    EXPECT_EQ(w[kClassLower + 'Q'], 'q');
}

// Bytes where IBM's tables, which the maps follow, differ from Python's:
// 0xE6 is the Greek small mu in IBM's PC code pages (the micro sign in
// Python's), IBM leaves 852's 0xAA unassigned, and 869 places two Greek
// accents differently. ISO_8859-7:1987 is the 1987 edition, before the euro.
bool vendor_difference(const char *set, int b) {
    // Comparing four characters covers the IBM8xx sets in one test; IBM437 does not begin that way
    // and has its own line.
    if (b == 0xE6 && strncmp(set, "IBM8", 4) == 0) return true;
    if (b == 0xE6 && strcmp(set, "IBM437") == 0) return true;
    if (b == 0xAA && strcmp(set, "IBM852") == 0) return true;
    return strcmp(set, "IBM869") == 0 && (b == 0x88 || b == 0xEF);
}

// The byte maps agree with Python's codecs for the sets both know (one
// reference run per set; bytes a codec leaves undefined are skipped).
TEST(CharsetTable, ByteMapsMatchPythonCodecs) {
    struct Case {
        const char *set;
        const char *codec;
    } cases[] = {
        {"ISO_8859-1:1987", "latin_1"},
        {"ISO_8859-2:1987", "iso8859_2"},
        {"ISO_8859-5:1988", "iso8859_5"},
        {"ISO_8859-9:1989", "iso8859_9"},
        {"ISO-8859-15", "iso8859_15"},
        {"KOI8-R", "koi8_r"},
        {"IBM437", "cp437"},
        {"IBM850", "cp850"},
        {"IBM852", "cp852"},
        {"IBM855", "cp855"},
        {"IBM857", "cp857"},
        {"IBM860", "cp860"},
        {"IBM861", "cp861"},
        {"IBM862", "cp862"},
        {"IBM863", "cp863"},
        {"IBM865", "cp865"},
        {"IBM866", "cp866"},
        {"IBM869", "cp869"},
        {"windows-1250", "cp1250"},
        {"windows-1251", "cp1251"},
        {"windows-1252", "cp1252"},
        {"windows-1253", "cp1253"},
        {"windows-1254", "cp1254"},
        {"windows-1255", "cp1255"},
        {"windows-1256", "cp1256"},
        {"windows-1257", "cp1257"},
        {"windows-1258", "cp1258"},
        {"macos-7_3-10.2", "mac_cyrillic"},
        {"macos-29-10.2", "mac_latin2"},
    };
    // One reference run for every set: a line of 128 values per codec.
    std::string program =
        "import sys\nfor name in sys.stdin.read().split():\n r=[]\n for b in range(128,256):\n"
        "  try:\n   u=bytes([b]).decode(name); r.append(ord(u) if len(u)==1 else -1)\n"
        "  except Exception: r.append(-1)\n print(' '.join(map(str,r)))\n";
    // The codec names go in the order of cases, and the output is read back in that same order.
    std::string names;
    for (const Case &c : cases) names += std::string(c.codec) + "\n";
    // The script is written to a file because standard input already carries the codec names.
    std::string script_path = locale_test::scratch_dir() + "/bytemaps.py";
    FILE *f = fopen(script_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(program.c_str(), f);
    fclose(f);
    bool ok = false;
    std::string out = locale_test::run_tool("python3 '" + script_path + "'", names, &ok);
    ASSERT_TRUE(ok);
    // One pointer runs through the whole output. strtol skips line ends like blanks, so the sets
    // follow one another without splitting lines.
    const char *p = out.c_str();
    for (const Case &c : cases) {
        const CharsetDef *d = cs(c.set);
        ASSERT_NE(d, nullptr) << c.set;
        int mismatches = 0;
        for (int b = 0x80; b < 0x100; ++b) {
            char *next = nullptr;
            long u = strtol(p, &next, 10);
            // No progress means that the numbers ran out, so the test stops instead of reading the
            // same place again.
            ASSERT_NE(next, p) << c.codec;
            // Moves on before the skip below, so a skipped byte still uses up its number and the
            // later ones stay aligned.
            p = next;
            // The script prints -1 when the codec can't decode the byte or gives more than one
            // character; neither says anything about the map.
            if (u < 0 || u == 0xFFFD || vendor_difference(c.set, b)) continue;
            // The map holds just the upper half, so byte 0xE9 is entry 0x69. Bytes below 0x80 have
            // no entry.
            if (d->byte_map[b - 0x80] != u) ++mismatches;
            EXPECT_EQ(d->byte_map[b - 0x80], u) << c.set << " byte " << b;
        }
        EXPECT_EQ(mismatches, 0) << c.set;
    }
}

// Languages match by short or long name in any letter case, but separators count here, unlike in
// the character-set lookup.
TEST(LanguageTable, Lookups) {
    EXPECT_EQ(lang_index(lang_find("EN")), 0);
    EXPECT_EQ(lang_index(lang_find("english")), 0);
    EXPECT_EQ(lang_index(lang_find("US_English")), 0);
    EXPECT_EQ(lang_find("us english"), nullptr);  // no separator skipping here
    EXPECT_EQ(lang_find(nullptr), nullptr);
    EXPECT_STREQ(lang_name(lang_by_index(12), kSchemeMime), "tw");
    EXPECT_STREQ(lang_name(lang_by_index(12), kSchemeOwn), "tchinese");
    EXPECT_STREQ(lang_name(nullptr, kSchemeMime), "unknown");
    // Valid indexes run from 0 to 25; one past the end and a negative index both give null.
    EXPECT_EQ(lang_by_index(26), nullptr);
    EXPECT_EQ(lang_by_index(-1), nullptr);
    EXPECT_EQ(lang_index(lang_find("portugue")), 6);
    EXPECT_EQ(lang_index(lang_find("th")), 25);
    int n = 0;
    for (int i = 0; i < 26; ++i) n += lang_by_index(i) != nullptr;
    EXPECT_EQ(n, 26);
}

TEST(LanguageTable, ListNames) {
    char buf[64];
    // Bit n of the mask stands for language index n. The list runs from the highest bit down, so
    // bits 0, 2 and 25 print as th, de, en.
    EXPECT_TRUE(lang_list_names(1u | 1u << 2 | 1u << 25, buf, sizeof buf, ","));
    EXPECT_STREQ(buf, "th,de,en");
    // "th, de, en" needs ten characters and a terminator, so eight bytes are too few and the call
    // answers false.
    EXPECT_FALSE(lang_list_names(1u | 1u << 2 | 1u << 25, buf, 8, ", "));
    // An empty mask is a success, and the buffer still gets its terminator, replacing the text of
    // the earlier call.
    EXPECT_TRUE(lang_list_names(0, buf, sizeof buf, ","));
    EXPECT_STREQ(buf, "");
}

// Each row must be found under its own name as the same pointer, which would fail if two rows
// shared a name.
TEST(CollationTable, FindAndCharsets) {
    for (int i = 0; i < coll_count(); ++i) {
        const CollationDef *c = coll_row(i);
        EXPECT_EQ(coll_find(c->name), c);
        // Kind 'I' rows are tied to no character set, so charset has to be checked before use on
        // such a row.
        EXPECT_EQ(c->kind == 'I', c->charset == nullptr) << c->name;
        EXPECT_EQ(c->custom, 0);
    }
    EXPECT_EQ(coll_find("1252latin1"), coll_find("1252LATIN1"));
    EXPECT_EQ(coll_find(nullptr), nullptr);
    EXPECT_EQ(coll_find("nope"), nullptr);
    EXPECT_STREQ(coll_fallback()->name, "ISO_BINENG");
    const CollationDef *l1 = coll_find("1252LATIN1");
    EXPECT_STREQ(l1->cs_order, "dictionary_iso_1");
    EXPECT_STREQ(l1->ci_order, "nocase_iso_1");
    EXPECT_EQ(l1->message, 13669);
    EXPECT_STREQ(coll_find("1252NOR")->ci_order, "bin_iso_1");
    // (1 << 26) - 1 sets bits 0 to 25, one for each language in the language table.
    EXPECT_EQ(coll_find("UCA")->languages, (1u << 26) - 1);
}

// A null language asks for the set's own default. A pair with no fitting collation, such as
// windows-1252 with thai, gives null from this exact lookup.
TEST(CollationTable, DefaultsForCharsetAndLanguage) {
    struct Case {
        const char *set;
        const char *lang;  // null: none given
        const char *expect;
    } cases[] = {
        {"windows-1252", "german", "1252LATIN1"}, {"windows-1252", nullptr, "1252LATIN1"},
        {"GB18030", "chinese", "936ZHO"},         {"UTF-8", "thai", "UTF8BIN"},
        {"Shift_JIS", "japanese", "SJIS2"},       {"windows-1252", "spanish", "1252SPA"},
        {"windows-1250", "polish", "1250POL"},    {"windows-1252", "thai", nullptr},
    };
    for (const Case &c : cases) {
        const CollationDef *d = coll_default_for_exact(cs(c.set), c.lang ? lang_find(c.lang) : nullptr);
        if (c.expect == nullptr)
            EXPECT_EQ(d, nullptr) << c.set;
        else
            EXPECT_STREQ(d ? d->name : "(null)", c.expect) << c.set << " " << (c.lang ? c.lang : "-");
    }
    EXPECT_EQ(coll_default_for_exact(nullptr, nullptr), nullptr);
    // For the pair that gives null above, the lookup without "exact" answers with the collation
    // windows-1252 has by default.
    EXPECT_STREQ(coll_default_for(cs("windows-1252"), lang_find("thai"))->name, "1252LATIN1");
    EXPECT_NE(coll_process_default(), nullptr);
}

TEST(CollationTable, ListingOrder) {
    // Turns names into rows so that the cases read as pairs; the checks use just the sign of the
    // result.
    auto order = [](const char *a, const char *b) { return coll_order(coll_find(a), coll_find(b)); };
    EXPECT_LT(order("1252LATIN1", "UCA"), 0);  // digits first
    EXPECT_GT(order("437LATIN1", "1252LATIN1"), 0) << "list flag 1 sorts after 0";
    EXPECT_LT(order("1250LATIN2", "1252LATIN1"), 0);
    // As text "850DAN" would come after "1252DEU"; the leading digits are compared as a number.
    EXPECT_LT(order("850DAN", "1252DEU"), 0);      // both flag 1: 850 < 1252 by number
    EXPECT_LT(order("1250LATIN2", "1250POL"), 0);  // same number: whole names
    EXPECT_EQ(order("UCA", "UCA"), 0);
    EXPECT_LT(order("EUC_CHINA", "ISO_1"), 0);
}

TEST(CollationTable, StoredDefinitions) {
    // Stands for the stored class tables. The array is declared outside the blocks so that it
    // outlives each definition built from it.
    uint8_t tables[kClassTableSize];
    // Consecutive entries differ by 7 modulo 256, so a copy shifted by a few bytes would not
    // compare equal.
    for (size_t i = 0; i < sizeof tables; ++i) tables[i] = uint8_t(i * 7);
    {
        CollationDef def{};
        StoredCollationFields rec{"1252LATIN1", "windows-1252", "", "", "", 'L', tables};
        // The stored record leaves both sort orders empty. The name is that of a built-in row, so
        // the orders and the message number come from there, while custom still becomes 1.
        ASSERT_TRUE(coll_from_stored_definition(&def, rec));
        EXPECT_STREQ(def.cs_order, "dictionary_iso_1");
        EXPECT_STREQ(def.ci_order, "nocase_iso_1");
        EXPECT_EQ(def.message, 13669);
        EXPECT_EQ(def.charset, cs("windows-1252"));
        EXPECT_EQ(def.custom, 1);
        EXPECT_EQ(memcmp(def.Tables(), tables, sizeof tables), 0);
    }
    {
        CollationDef def{};
        StoredCollationFields rec{"MYCOLL", "cp1252", "x_cs", "x_ci", "my own order", 'L', tables};
        ASSERT_TRUE(coll_from_stored_definition(&def, rec));
        EXPECT_STREQ(def.cs_order, "x_cs");
        EXPECT_STREQ(def.ci_order, "x_ci");
        // No built-in row has this name, so there is nothing to inherit: the message number and
        // the language mask stay zero.
        EXPECT_EQ(def.message, 0);
        EXPECT_EQ(def.languages, 0u);
        EXPECT_EQ(def.charset, cs("windows-1252"));  // found with every scheme after the own names
        char buf[64];
        // The definition carries its own description, so no catalog is needed and null may be
        // passed. The result counts the characters stored, without the terminator.
        EXPECT_EQ(def.Description(nullptr, buf, sizeof buf), strlen("my own order"));
        EXPECT_STREQ(buf, "my own order");
        // Four bytes hold three characters and the terminator, and the result is the shortened
        // length, not the full one.
        EXPECT_EQ(def.Description(nullptr, buf, 4), 3u);
        EXPECT_STREQ(buf, "my ");
    }
    {
        // A stored copy of a built-in row that names sort orders of its own
        // keeps them; the rest comes from the built-in row.
        CollationDef def{};
        StoredCollationFields rec{"1252LATIN1", "windows-1252", "own_cs", "own_ci", "", 'L', tables};
        ASSERT_TRUE(coll_from_stored_definition(&def, rec));
        EXPECT_STREQ(def.cs_order, "own_cs");
        EXPECT_STREQ(def.ci_order, "own_ci");
        // The message number is still inherited: orders given in the record replace the built-in
        // ones without cutting the link to the row.
        EXPECT_EQ(def.message, 13669);
    }
    {
        CollationDef def{};
        StoredCollationFields rec{"UCA", "UTF-8", "", "", "", 'I', tables};
        ASSERT_TRUE(coll_from_stored_definition(&def, rec));
        // The record names UTF-8, but kind 'I' has no character set, so the name is dropped.
        EXPECT_EQ(def.charset, nullptr);
    }
    for (char kind : {'X', '\0', 'i'}) {
        // Any kind byte but 'I' is a table collation over the stored tables.
        CollationDef def{};
        StoredCollationFields rec{"MYCOLL", "cp1252", "x_cs", "x_ci", "my own order", kind, tables};
        ASSERT_TRUE(coll_from_stored_definition(&def, rec));
        // The lower-case 'i' is in the list because the kind byte is compared exactly, without
        // folding case.
        EXPECT_EQ(def.kind, 'L') << int(kind);
        EXPECT_EQ(def.charset, cs("windows-1252"));
    }
    // A built-in row (and a stored copy of one) answers its message text.
    struct OneMessage final : UTResFile {
        int open(const char *) override { return is_open = 1; }
        void close() override {}
        size_t get_text(uint32_t id, char *buffer, size_t size) override {
            // A length of 0 means that the file has no such text, which is how the UCA check below
            // comes to 0.
            if (id != 13669) return 0;
            snprintf(buffer, size, "Latin 1 order");
            // Measures what was stored after snprintf cut it to size: with 6 bytes that is
            // "Latin", so 5.
            return strlen(buffer);
        }
        size_t get_wide_text(uint32_t, uint16_t *, size_t) override { return 0; }
        void make_file_name(char *buffer, const char *) override { buffer[0] = 0; }
    } file;
    file.open("");
    file.charset = cs("UTF-8");
    file.language = lang_find("en");
    msg_catalog catalog;
    msg_catalog_init(&catalog, &cs_context());
    UTResFile *files[] = {&file};
    msg_catalog_set_files(&catalog, files, 1);
    char buf[32];
    EXPECT_EQ(coll_find("1252LATIN1")->Description(&catalog, buf, sizeof buf), strlen("Latin 1 order"));
    EXPECT_STREQ(buf, "Latin 1 order");
    EXPECT_EQ(coll_find("1252LATIN1")->Description(&catalog, buf, 6), 5u);
    EXPECT_STREQ(buf, "Latin");
    EXPECT_EQ(coll_find("UCA")->Description(&catalog, buf, sizeof buf), 0u);  // not in this file
    msg_catalog_destroy(&catalog);
}

// Class tables may be asked for on stored definitions alone; a built-in row ends the process. The
// check runs in a child process, and (.|\n)* lets the source position stand on a later line than
// the message.
TEST(CollationTableDeathTest, TablesOfBuiltinStops) {
    EXPECT_DEATH(coll_find("1252LATIN1")->Tables(),
                 "Illegal function call for non-custom collation.(.|\n)*File 'utils/locale/utlocale' at line #519");
}

}  // namespace

namespace {

// Records what the lookups asked of the tailoring record.
struct FakeTailoring final : CollationTailoringSink {
    std::string parsed;
    bool legacy = false;
    bool empty = false;
    char case_code = 0, accent_code = 0;
    // Set to false, it plays a parser that rejects its text, so the test can see what the lookup
    // does then.
    bool accept = true;
    // Copies the text into a string, so the pointer need not stay valid after the call.
    bool Parse(const char *text, bool leg) override {
        parsed = text;
        legacy = leg;
        return accept;
    }
    void SetEmpty() override { empty = true; }
    void SetCaseAndAccent(char c, char a) override {
        case_code = c;
        accent_code = a;
    }
};

// Round brackets hand the inner text to Parse with legacy true, braces with false, and blanks
// after the closing brace are accepted. A missing or mismatched closer empties the tailoring and
// gives null. An unknown or overlong name gives null without touching the sink.
TEST(CollationTable, NameWithTailoring) {
    struct Case {
        const char *text;
        const char *expect;  // collation name, null for none
        const char *parsed;  // text handed to the parser, null when not called
        bool legacy;
        bool empty;
    } cases[] = {
        {"1252LATIN1", "1252LATIN1", nullptr, false, false},
        {"1252LATIN1(CaseSensitivity=Ignore)", "1252LATIN1", "CaseSensitivity=Ignore", true, false},
        {"UCA{Locale=fr;Case=aA}  ", "UCA", "Locale=fr;Case=aA", false, false},
        {"UCA(Case=aA}", nullptr, nullptr, false, true},
        {"1252LATIN1(CaseSensitivity=Ignore", nullptr, nullptr, false, true},
        {"NOSUCH(Case=aA)", nullptr, nullptr, false, false},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789(x)", nullptr, nullptr, false, false},
    };
    for (const Case &c : cases) {
        FakeTailoring t;
        const CollationDef *d = coll_find_with_tailoring(c.text, &t);
        // EXPECT_STREQ takes null on either side and treats two nulls as equal, so the cases
        // without a result need no branch.
        EXPECT_STREQ(d ? d->name : nullptr, c.expect) << c.text;
        if (c.parsed) {
            EXPECT_EQ(t.parsed, c.parsed) << c.text;
            EXPECT_EQ(t.legacy, c.legacy) << c.text;
        } else {
            EXPECT_EQ(t.parsed, "") << c.text;
        }
        EXPECT_EQ(t.empty, c.empty) << c.text;
    }
    FakeTailoring refuse;
    // UCA itself exists, but rejected tailoring text makes the whole lookup answer null instead of
    // a collation without its tailoring.
    refuse.accept = false;
    EXPECT_EQ(coll_find_with_tailoring("UCA(Bad=1)", &refuse), nullptr);
    EXPECT_EQ(coll_find_with_tailoring(nullptr, &refuse), nullptr);
}

// The Japanese codes A and y are set when the locale's language is Japanese or its character set
// is SJIS or EUC-JP, provided the collation is UCA. So en_US.SJIS gets them, while ja_JP.UTF-8
// with 1252LATIN1 does not.
TEST(CollationTable, ForLocaleJapaneseDefaults) {
    const char *vars[] = {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "OVLANG", "OVCHARSET"};
    std::vector<std::string> saved;
    for (const char *v : vars) {
        // "\x01" marks a variable that was not set, so one that was set but empty can be told
        // apart and restored as empty. The value is copied before unsetenv, which may invalidate
        // the pointer from getenv.
        saved.push_back(getenv(v) ? getenv(v) : "\x01");
        unsetenv(v);
    }
    struct Case {
        const char *var;
        const char *value;
        const char *coll;
        bool japanese_defaults;
    } cases[] = {{"LANG", "ja_JP.UTF-8", "UCA", true},   {"LANG", "en_US.SJIS", "UCA", true},
                 {"LANG", "en_US.EUC-JP", "UCA", true},  {"LANG", "de_DE.UTF-8", "UCA", false},
                 {"OVLANG", "japanese", "UCA(x)", true}, {"LANG", "ja_JP.UTF-8", "1252LATIN1", false}};
    for (const Case &c : cases) {
        setenv(c.var, c.value, 1);
        FakeTailoring t;
        const CollationDef *d = coll_find_for_locale(c.coll, &t);
        ASSERT_NE(d, nullptr) << c.coll;
        // Both codes are needed for true; the fake starts them at 0, so an untouched sink reads as
        // no defaults.
        EXPECT_EQ(t.case_code == 'A' && t.accent_code == 'y', c.japanese_defaults) << c.value;
        EXPECT_EQ(t.parsed, "");  // the bracketed part is not read
        // Removes the variable again so that the next case is decided by its own variable alone.
        unsetenv(c.var);
    }
    // Puts back the variables that were set before; the marked ones stay unset, as they were
    // found.
    for (size_t i = 0; i < saved.size(); ++i)
        if (saved[i] != "\x01") setenv(vars[i], saved[i].c_str(), 1);
}

}  // namespace
