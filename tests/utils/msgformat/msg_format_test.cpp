// Message formatting and catalogs: placeholder parsing and argument order,
// the three argument forms, number texts, cut results, catalogs searching
// several files (one of them the English message source), conversion, OS
// error and status texts, file names and the fixed no-file texts.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_format.h"

namespace {

// Formats into a fixed buffer through the va_list form and also checks that the returned length
// equals the stored text without its terminator. Results must fit in 255 characters, or they are
// compared cut.
std::string fmt(const char *pattern, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, pattern);
    size_t n = msg_vformat_text(buf, sizeof buf, pattern, ap);
    va_end(ap);
    EXPECT_EQ(n, strlen(buf));
    return buf;
}

TEST(MsgFormat, PlaceholdersAndTypes) {
    EXPECT_EQ(fmt("Table %2 of %1", "a", "b"), "Table b of a");
    // The width pads with zeros: 255 is ff, filled up to eight digits.
    EXPECT_EQ(fmt("%1!d! rows, %2!8x!", 5, 255), "5 rows, 000000ff");
    EXPECT_EQ(fmt("%1!d! %2!u! %3!ld! %4!lu!", -5, 0xFFFFFFFFu, INT32_MIN, 7u), "-5 4294967295 -2147483648 7");
    // Just the low byte of a character argument counts, so 0x178 prints x; a zero character adds
    // nothing, leaving empty brackets.
    EXPECT_EQ(fmt("[%1!c!][%2!c!]", 'x' | 0x100, 0), "[x][]");
    // The width also limits: four digits of 0x12345678 are the low ones, 5678.
    EXPECT_EQ(fmt("%1!4x!-%2!8x!", 0x12345678, 0xABCDEF01), "5678-abcdef01");
    EXPECT_EQ(fmt("%1!s!/%2!at!/%3", "s", "at", (const char *)nullptr), "s/at/???");
    // 64-bit values are two words, low word first.
    EXPECT_EQ(fmt("%1!lld! %2!llu!", int64_t(-1234567890123LL), uint64_t(18446744073709551615ULL)),
              "-1234567890123 18446744073709551615");
    // Arguments are taken by number: %2 is a gap and still consumes a word.
    EXPECT_EQ(fmt("%1 %3", "x", 99, "z"), "x z");
    // The output follows the pattern while the values follow the numbers, so argument 3 is printed
    // before argument 1.
    EXPECT_EQ(fmt("%3!d!%1!d!", 1, 2, 3), "31");
    // %% and %0 are not placeholders; a lone % at the end stays.
    EXPECT_EQ(fmt("100%% done %1", "x"), "100% done x");
    EXPECT_EQ(fmt("%0 and %", "unused"), "%0 and %");
    // The later of two equal numbers is the placeholder; the earlier is text.
    EXPECT_EQ(fmt("%1 then %1", "v"), "%1 then v");
    // An unknown suffix is plain text after a text placeholder.
    EXPECT_EQ(fmt("%1!q!", "v"), "v!q!");
}

TEST(MsgFormat, ArgumentValuesAreInsertedAsGiven) {
    // A value is not scanned again: "50%%" keeps both percent signs, although the same pair in a
    // pattern becomes one.
    EXPECT_EQ(fmt("value %1", "50%%"), "value 50%%");
    // The first value looks like a placeholder and must come out as text, not be replaced in turn.
    EXPECT_EQ(fmt("%1|%2", "%1", "%%%"), "%1|%%%");
    const char *texts[] = {"a%%b", nullptr};
    char buf[64];
    msg_format_text_argv(buf, sizeof buf, "<%1>", texts);
    EXPECT_STREQ(buf, "<a%%b>");
}

TEST(MsgFormat, ArrayAndPackedForms) {
    char buf[64];
    const char *acd[] = {"a", nullptr, "c", nullptr};
    msg_format_text_argv(buf, sizeof buf, "%1 %2 %3", acd);
    EXPECT_STREQ(buf, "a ??? ???");
    // A null array counts as one without texts.
    msg_format_text_argv(buf, sizeof buf, "%1 %2", nullptr);
    EXPECT_STREQ(buf, "??? ???");
    const char *nums[] = {"12", "ff", nullptr};
    // The array holds texts, not numbers, so the type and width are not applied: "ff" stays two
    // characters instead of becoming 000000ff.
    msg_format_text_argv(buf, sizeof buf, "%1!d! %2!8x!", nums);
    EXPECT_STREQ(buf, "12 ff");

    const char block[] = "one\0two\0three";
    // sizeof block includes the final terminator, which the last text needs in order to count as
    // complete.
    msg_format_text_strings(buf, sizeof buf, "%3,%1,%2", block, sizeof block);
    EXPECT_STREQ(buf, "three,one,two");
    // A block cut inside its last text: that text is not taken.
    msg_format_text_strings(buf, sizeof buf, "%1,%2", block, 6);
    EXPECT_STREQ(buf, "one,???");
    // At most ten texts.
    const char eleven[] =
        "0\0"
        "1\0"
        "2\0"
        "3\0"
        "4\0"
        "5\0"
        "6\0"
        "7\0"
        "8\0"
        "9\0"
        "10";
    // Placeholders count from 1 and these texts from 0, so %9 gives "8". The block holds eleven
    // texts, one more than is taken.
    msg_format_text_strings(buf, sizeof buf, "%9", eleven, sizeof eleven);
    EXPECT_STREQ(buf, "8");
}

TEST(MsgFormat, ResultsAreCut) {
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    // Eight bytes hold seven characters and the terminator: "abc " takes four and the value gets
    // the remaining three, "012". The result is the stored length, not the length the full text
    // would have.
    EXPECT_EQ(msg_format_text(buf, sizeof buf, "abc %1 def", "0123456789"), 7u);
    EXPECT_STREQ(buf, "abc 012");
    // One byte has room for the terminator alone.
    EXPECT_EQ(msg_format_text(buf, 1, "abc"), 0u);
    EXPECT_STREQ(buf, "");
    // With size 0 not even a terminator may be written, so the Q must survive.
    buf[0] = 'Q';
    EXPECT_EQ(msg_format_text(buf, 0, "abc"), 0u);
    EXPECT_EQ(buf[0], 'Q');
}

TEST(MsgFormat, NumberTexts) {
    // Bases 2 to 36 are valid, with lower-case letters as digits: 35 in base 36 is z. The rows
    // with 1 and 37 lie just outside and give an empty text.
    const struct {
        uint32_t v;
        int base;
        const char *out;
    } u[] = {
        {0, 10, "0"},
        {255, 16, "ff"},
        {5, 2, "101"},
        {35, 36, "z"},
        {0xFFFFFFFF, 10, "4294967295"},
        {0xFFFFFFFF, 2, "11111111111111111111111111111111"},
        {7, 1, ""},
        {7, 37, ""},
    };
    // The longest result is 32 binary digits plus the terminator, 33 bytes.
    char b[40];
    for (auto &c : u) EXPECT_STREQ(txt_from_uint32(c.v, b, c.base), c.out) << c.v << " base " << c.base;
    // A minus sign belongs to base 10; in base 16 the value -1 is written as its bit pattern,
    // ffffffff. Base 0 is refused with an empty text.
    const struct {
        int32_t v;
        int base;
        const char *out;
    } s[] = {
        {-5, 10, "-5"}, {INT32_MIN, 10, "-2147483648"}, {-1, 16, "ffffffff"}, {42, 10, "42"}, {-5, 0, ""},
    };
    for (auto &c : s) EXPECT_STREQ(txt_from_int32(c.v, b, c.base), c.out) << c.v << " base " << c.base;
}

// A message file read from a message source text (id, tab, text per line).
class SourceFile : public UTResFile {
public:
    // Returns 0 when the file cannot be read, otherwise 1, even if no line held a message. Empty
    // lines, lines starting with # and lines without a tab are skipped, and a repeated id keeps
    // its last text.
    int open(const char *path) override {
        std::ifstream in(path);
        if (!in) return 0;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            // strtoul stops at the tab, so the whole line can be passed; the text is what follows
            // that tab.
            texts_[uint32_t(strtoul(line.c_str(), nullptr, 10))] = line.substr(tab + 1);
        }
        is_open = 1;
        return 1;
    }
    void close() override {
        texts_.clear();
        is_open = 0;
    }
    // Copies at most size - 1 characters, adds the terminator and returns the stored length. An
    // unknown id gives an empty text and 0.
    size_t get_text(uint32_t id, char *buffer, size_t size) override {
        auto it = texts_.find(id);
        // Size 0 has to be caught here: size - 1 below would wrap round to a huge number and the
        // copy would overrun the buffer.
        if (it == texts_.end() || size == 0) {
            if (size) buffer[0] = '\0';
            return 0;
        }
        size_t n = std::min(it->second.size(), size - 1);
        memcpy(buffer, it->second.data(), n);
        buffer[n] = '\0';
        return n;
    }
    // This source has no wide texts, so it answers as for an unknown id.
    size_t get_wide_text(uint32_t, uint16_t *buffer, size_t size) override {
        if (size) buffer[0] = 0;
        return 0;
    }
    void make_file_name(char *buffer, const char *code) override { msg_file_name(buffer, code, nullptr); }
    // Adds a message without a file on disk and marks the object open, so that a catalog uses it.
    void add(uint32_t id, const std::string &text) {
        texts_[id] = text;
        is_open = 1;
    }

private:
    std::map<uint32_t, std::string> texts_;
};

// Falls back to the current directory when ORV_SOURCE_DIR is not set, so the tests must then start
// in the source root.
std::string english_source() {
    const char *src = getenv("ORV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/utils/messages/messages.txt";
}

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(english_.open(english_source().c_str()), 1);
        extra_.add(900001, "Extra %1!d!");
        // Id 2000 also exists in the English file, which comes first in the list, so this text
        // must not appear in a result.
        extra_.add(2000, "shadowed");
        UTResFile *files[] = {&english_, &extra_};
        msg_catalog_init(&cat_, nullptr);
        msg_catalog_set_files(&cat_, files, 2);
    }
    void TearDown() override { msg_catalog_destroy(&cat_); }
    // The files are members so that they outlive SetUp; the test bodies format through cat_ while
    // it refers to them.
    SourceFile english_, extra_;
    msg_catalog cat_;
};

TEST_F(CatalogTest, FormatsFromTheEnglishMessageFile) {
    char buf[256];
    EXPECT_GT(msg_format(&cat_, 2236, buf, sizeof buf, "demo.db", "Permission denied"), 0u);
    // The expected wording comes from messages.txt, so a change of the text there has to be made
    // here as well.
    EXPECT_STREQ(buf, "Cannot use file 'demo.db': Permission denied");
    msg_format(&cat_, 2510, buf, sizeof buf, "cp1252", "UTF-8");
    EXPECT_STREQ(buf, "Cannot convert between character sets cp1252 and UTF-8");
    const char *args[] = {"%%5", nullptr};
    msg_format_argv(&cat_, 2263, buf, sizeof buf, args);
    EXPECT_STREQ(buf, "Invalid escape sequence '%%5'");
    // Files are searched in order: the first file wins, the second fills gaps.
    msg_format(&cat_, 2000, buf, sizeof buf);
    EXPECT_STREQ(buf, "No error");
    msg_format(&cat_, 900001, buf, sizeof buf, 17);
    EXPECT_STREQ(buf, "Extra 17");
    // A missing message: empty text and 0 from every form.
    strcpy(buf, "junk");
    EXPECT_EQ(msg_format(&cat_, 999999, buf, sizeof buf, "x"), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(msg_format_strings(&cat_, 999999, buf, sizeof buf, "a", 2), 0u);
    EXPECT_EQ(msg_get_text(&cat_, 999999, buf, sizeof buf), 0u);
}

TEST_F(CatalogTest, OsErrorAndStatusTexts) {
    // Several codes may share a message: EPIPE and -29965 both give 5039.
    const struct {
        int err;
        uint32_t id;
    } ids[] = {
        {0, 5017},      {ENOENT, 5031}, {EACCES, 5019}, {ENAMETOOLONG, 18185}, {EDEADLK, 5022},
        {ENOSPC, 5034}, {EXDEV, 5038},  {EPIPE, 5039},  {-29965, 5039},
    };
    for (auto &c : ids) EXPECT_EQ(msg_os_error_id(c.err), c.id) << c.err;
    char buf[128];
    EXPECT_STREQ(msg_os_error_text(&cat_, ENOENT, buf, sizeof buf), "No such file or directory (OS error 2)");
    EXPECT_EQ(msg_status_id(-30000), 5306u);
    EXPECT_EQ(msg_status_id(-29966), 5039u);  // no message of its own
    EXPECT_EQ(msg_status_id(EIO), 5026u);
    msg_status_text(&cat_, 0, EIO, buf, sizeof buf);
    EXPECT_STREQ(buf, "Input/output error (OS error 5)");
    msg_status_text(&cat_, 1, -29965, buf, sizeof buf);
    EXPECT_STREQ(buf, "Operating-system error -29965");
    strcpy(buf, "junk");
    // The second argument chooses the kind of status. Kinds 0 and 1 give a text above; kind 2
    // gives none, and the old buffer content must be cleared.
    EXPECT_EQ(msg_status_text(&cat_, 2, EIO, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
}

// Stands in for a character-set converter: maps 'h' to 'H', nothing else.
class UpperConverter : public MsgConverter {
public:
    // The sets are compared by address, so the same pointer on both sides means that nothing has
    // to be converted.
    void select(const CharsetDef *from, const CharsetDef *to) override {
        identity_ = from == to;
        ++selects;
    }
    bool is_identity() const override { return identity_; }
    // One byte in gives one byte out, cut at out_size. No terminator is added; the caller has to
    // use the returned count.
    size_t convert(const char *in, size_t n, char *out, size_t out_size) override {
        size_t k = std::min(n, out_size);
        for (size_t i = 0; i < k; ++i) out[i] = in[i] == 'h' ? 'H' : in[i];
        return k;
    }
    int selects = 0;

private:
    bool identity_ = true;
};

TEST(Catalog, ConvertsToTheOutputSetAndKeepsTheSourceOfAnOpenFile) {
    SourceFile a, closed;
    a.add(10, "hello %1");
    // Two distinct addresses stand for two character sets; conv compares the pointers and does not
    // look at what they point to.
    static const int fake_sets[2] = {0, 0};
    a.charset = reinterpret_cast<const CharsetDef *>(&fake_sets[0]);
    // The closed file comes first in the list, so the source set must be taken from the second
    // one, the first that is open.
    closed.is_open = 0;
    UpperConverter conv;
    msg_catalog cat;
    msg_catalog_init(&cat, nullptr, &conv);
    UTResFile *files[] = {&closed, &a};
    msg_catalog_set_files(&cat, files, 2);
    EXPECT_EQ(cat.source_charset, a.charset);
    char buf[64];
    // output_charset is still null here, which differs from the source set, so the converter is
    // not an identity and the h changes.
    EXPECT_EQ(msg_get_text(&cat, 10, buf, sizeof buf), 8u);  // no output set: converted
    EXPECT_STREQ(buf, "Hello %1");
    cat.output_charset = a.charset;  // same set: identity
    // Writing output_charset alone does not tell the converter; this call makes it select the new
    // pair.
    msg_catalog_update_converter(&cat);
    EXPECT_EQ(msg_get_text(&cat, 10, buf, sizeof buf), 8u);
    EXPECT_STREQ(buf, "hello %1");
    cat.output_charset = reinterpret_cast<const CharsetDef *>(&fake_sets[1]);
    msg_catalog_update_converter(&cat);
    msg_format(&cat, 10, buf, sizeof buf, "hhh");
    EXPECT_STREQ(buf, "Hello hhh");  // the pattern is converted, values are not
    // A buffer of four bytes keeps three converted characters and the terminator.
    EXPECT_EQ(msg_get_text(&cat, 10, buf, 4), 3u);
    EXPECT_STREQ(buf, "Hel");
    EXPECT_EQ(msg_get_text(&cat, 10, buf, 0), 0u);
    // No open file: the previous source stays; no files: none.
    a.is_open = 0;
    msg_catalog_update_converter(&cat);
    EXPECT_EQ(cat.source_charset, a.charset);
    msg_catalog_set_files(&cat, files, 0);
    EXPECT_EQ(cat.source_charset, nullptr);
    UTResFile *many[6] = {&a, &a, &a, &a, &a, &a};
    msg_catalog_set_files(&cat, many, 6);
    // Six files are offered and four are kept, the most a catalog takes.
    EXPECT_EQ(cat.file_count, 4);
    msg_catalog_destroy(&cat);
}

TEST(Catalog, ManyThreadsFormatWithOneCatalog) {
    SourceFile f;
    f.add(1, "thread %1!d! pass %2!d! %3");
    static const int sets[2] = {0, 0};
    f.charset = reinterpret_cast<const CharsetDef *>(&sets[0]);
    UpperConverter conv;
    msg_catalog cat;
    msg_catalog_init(&cat, nullptr, &conv);
    // The output set is in place before the files are set and before the threads start; from then
    // on the threads only format.
    cat.output_charset = reinterpret_cast<const CharsetDef *>(&sets[1]);
    UTResFile *files[] = {&f};
    msg_catalog_set_files(&cat, files, 1);
    std::vector<std::thread> threads;
    // One counter per thread, so the threads write to separate elements and need no lock. The sums
    // are checked after the join.
    std::vector<int> bad(6, 0);
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                char buf[64], want[64];
                msg_format(&cat, 1, buf, sizeof buf, t, i, "hh");
                // The h of the pattern is converted to H, while the value "hh" is inserted
                // unchanged.
                snprintf(want, sizeof want, "tHread %d pass %d hh", t, i);
                if (strcmp(buf, want) != 0) ++bad[t];
            }
        });
    }
    // The catalog, the file and the counters are shared by reference, so the threads must end
    // before they are checked or destroyed.
    for (auto &th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(bad[t], 0) << t;
    msg_catalog_destroy(&cat);
}

TEST(MessageFiles, NamesVersionsAndFixedTexts) {
    char name[MSG_FILE_NAME_SIZE];
    // The character set becomes a suffix, with aliases folded: GBK gives cp936 and GB2312 gives
    // eucgb. English without a set has no suffix, nor has French with iso_1, while German keeps
    // it. Chinese without a set falls back to utf8.
    const struct {
        const char *code, *cs, *out;
    } names[] = {
        {"en", nullptr, "orvlgen10.res"},
        {"ja", "EUC-JP", "orvlgja10_eucjis.res"},
        {"ja", "Windows-31J", "orvlgja10_sjis.res"},
        {"ja", "UTF-8", "orvlgja10_utf8.res"},
        {"zh", "GBK", "orvlgzh10_cp936.res"},
        {"zh", "GB2312", "orvlgzh10_eucgb.res"},
        {"zh", nullptr, "orvlgzh10_utf8.res"},
        {"de", "iso_1", "orvlgde10_iso_1.res"},
        {"de", "UTF-8", "orvlgde10_utf8.res"},
        {"fr", "iso_1", "orvlgfr10.res"},
    };
    for (auto &c : names) {
        msg_file_name(name, c.code, c.cs);
        EXPECT_STREQ(name, c.out);
    }
    // The rows 1 and 99 mark the refused range. 0, numbers from 100 up, text that is no number, an
    // empty text and null are accepted.
    const struct {
        const char *text;
        bool ok;
    } versions[] = {
        {"7", false},  {"1", false}, {"99", false},   {"0", true},     {"100", true},
        {"abc", true}, {"", true},   {nullptr, true}, {"10000", true},
    };
    for (auto &v : versions) EXPECT_EQ(msg_file_version_ok(v.text), v.ok) << (v.text ? v.text : "null");

    char buf[256];
    // With two languages the text names both files, first the one asked for and then the English
    // one. The next call passes the same language twice.
    msg_file_status_text(3, buf, sizeof buf, "de", "en", "iso_1");
    EXPECT_STREQ(buf, "Cannot find the language resource file (orvlgde10_iso_1.res, orvlgen10.res).");
    msg_file_status_text(1, buf, sizeof buf, "en", "en", nullptr);
    EXPECT_STREQ(buf, "Language resource file (orvlgen10.res) version mismatch.");
    msg_file_status_text(4, buf, sizeof buf, "en", "en", nullptr);
    EXPECT_STREQ(buf, "An error occurred parsing the SQLLOCALE environment variable.");
    // Statuses 2, 7 and -1 have no fixed text and give 0.
    EXPECT_EQ(msg_file_status_text(2, buf, sizeof buf, "en", "en", nullptr), 0u);
    EXPECT_EQ(msg_file_status_text(7, buf, sizeof buf, "en", "en", nullptr), 0u);
    EXPECT_EQ(msg_file_status_text(-1, buf, sizeof buf, "en", "en", nullptr), 0u);
}

}  // namespace
