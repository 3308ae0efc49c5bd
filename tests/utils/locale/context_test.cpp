// The character-set context: defaults from the environment and locale, the
// converter-map file, the byte-map and UTF-16 caches under real threads, and
// the holder without the ICU library or with an incomplete one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/utils/locale/locale_test_util.h"
#include "utils/locale/converters.h"
#include "utils/locale/install_search.h"

namespace {

using locale_test::Converted;
using locale_test::hex;

const CharsetDef *cs(const char *n) { return cs_find_charset(n, kSchemeAny); }

// Sets the locale variables for one case and puts the old values back.
class LocaleEnv : public ::testing::Test {
protected:
    static constexpr const char *kVars[] = {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "OVLANG", "OVCHARSET"};
    void SetUp() override {
        for (const char *v : kVars) {
            const char *s = getenv(v);
            saved_.push_back(s ? std::string(s) : std::string("\x01"));
            unsetenv(v);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i] == "\x01")
                unsetenv(kVars[i]);
            else
                setenv(kVars[i], saved_[i].c_str(), 1);
        }
    }
    std::vector<std::string> saved_;
};

TEST_F(LocaleEnv, DefaultsFromLocaleAndOverrides) {
    struct Case {
        const char *var;
        const char *value;
        const char *language;
        const char *charset;
    } cases[] = {
        {"LANG", "zh_HK.Big5", "tchinese", "Big5"},
        {"LANG", "zh_TW.UTF-8", "tchinese", "UTF-8"},
        {"LANG", "zh_CN.GB18030", "chinese", "GB18030"},
        {"LANG", "C", "us_english", "ISO_8859-1:1987"},
        {"LANG", "de_DE.UTF-8", "german", "UTF-8"},
        {"LANG", "ja_JP.eucJP", "japanese", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
        {"LANG", "fr_FR.nosuchset", "french", "ISO_8859-1:1987"},
        {"LANG", "xx_YY", "us_english", "ISO_8859-1:1987"},
        {"LC_ALL", "pt_BR.ISO8859-1", "portuguese", "ISO_8859-1:1987"},
        {"LC_CTYPE", "ru_RU.KOI8-R", "russian", "KOI8-R"},
        {"LANG", "de_DE.ISO-8859-15@euro", "german", "ISO-8859-15"},  // a modifier is no part of the set
    };
    for (const Case &c : cases) {
        setenv(c.var, c.value, 1);
        EXPECT_STREQ(lang_default(true)->name, c.language) << c.value;
        EXPECT_STREQ(cs_default_charset(true)->name(), c.charset) << c.value;
        unsetenv(c.var);
    }
    EXPECT_STREQ(lang_default(true)->name, "us_english");
    EXPECT_STREQ(cs_default_charset(true)->name(), "ISO_8859-1:1987");
    // The first set variable of the list wins.
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LC_ALL", "fr_FR.ISO-8859-15", 1);
    EXPECT_STREQ(lang_default(true)->name, "french");
    EXPECT_STREQ(cs_default_charset(true)->name(), "ISO-8859-15");
    // Overrides apply only when allowed; an unknown language override gives
    // english without consulting the locale.
    setenv("OVCHARSET", "cp1252", 1);
    setenv("OVLANG", "klingon", 1);
    EXPECT_STREQ(cs_default_charset(true)->name(), "windows-1252");
    EXPECT_STREQ(cs_default_charset(false)->name(), "ISO-8859-15");
    EXPECT_STREQ(lang_default(true)->name, "us_english");
    EXPECT_STREQ(lang_default(false)->name, "french");
    setenv("OVLANG", "DE", 1);
    EXPECT_STREQ(lang_default(true)->name, "german");
    setenv("OVCHARSET", "nonsense", 1);
    EXPECT_STREQ(cs_default_charset(true)->name(), "ISO_8859-1:1987");
    // A fresh context takes its fields from the same rules.
    CharsetContext ctx("", "");
    EXPECT_STREQ(ctx.default_charset()->name(), "ISO_8859-1:1987");
    EXPECT_STREQ(ctx.os_charset()->name(), "ISO-8859-15");
    EXPECT_STREQ(ctx.default_language()->name, "german");
    EXPECT_STREQ(ctx.english()->name, "us_english");
    EXPECT_EQ(ctx.utf16()->id, kCharsetIdUtf16);
}

// Writes a converter-map file: `names` in order, and a map for each listed
// (source index, target index) pair whose bytes are the source bytes
// xor `salt` (salt = index of the pair + 1).
std::string write_map_file(const char *file, const char *header, const std::vector<const char *> &names,
                           const std::vector<std::pair<int, int>> &pairs, bool clear_bits = false) {
    std::string body;
    auto le32 = [](std::string &s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
    };
    std::string names_part;
    for (const char *n : names) {
        names_part += char(strlen(n));
        names_part += n;
    }
    uint32_t n = uint32_t(names.size());
    uint32_t matrix = 4 + 1 + uint32_t(strlen(header)) + 4 + uint32_t(names_part.size());
    uint32_t maps = matrix + 4 * n * n;
    std::vector<uint32_t> cells(n * n, 0);
    std::string map_part;
    for (size_t k = 0; k < pairs.size(); ++k) {
        uint32_t at = maps + uint32_t(map_part.size());
        cells[pairs[k].first * n + pairs[k].second] = at | (clear_bits ? 0u : 0x40000000u);
        for (int b = 0x80; b < 0x100; ++b) map_part += char(b ^ int(k + 1));
    }
    le32(body, matrix);
    body += char(strlen(header));
    body += header;
    le32(body, n);
    body += names_part;
    for (uint32_t c : cells) le32(body, c);
    body += map_part;
    std::string path = locale_test::scratch_dir() + "/" + file;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    return path;
}

TEST(ContextMaps, ConverterMapFile) {
    std::string good =
        write_map_file("good.cvf", "kind=test;version=2;", {"windows-1252", "ISO-8859-1", "IBM861"}, {{0, 1}, {2, 1}});
    CharsetContext ctx("", good.c_str());  // no ICU: the file is the only source
    const CharsetDef *w = cs("windows-1252"), *l1 = cs("ISO_8859-1:1987"), *i861 = cs("IBM861");
    ByteMapCacheEntry *e = ctx.ByteMap(l1, w, true, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->map[0x41], 0x41);
    EXPECT_EQ(e->map[0x80], 0x81);
    EXPECT_EQ(e->map[0xFF], 0xFE);
    EXPECT_EQ(ctx.ByteMap(l1, w, true, true), e);  // cached
    // ISO-8859-1 (id 1) and IBM861 (id 33) share a bucket: both are cached.
    ByteMapCacheEntry *e2 = ctx.ByteMap(l1, i861, true, true);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2->map[0x80], 0x82);
    EXPECT_EQ(ctx.ByteMap(l1, i861, true, true), e2);
    EXPECT_EQ(ctx.ByteMap(l1, w, true, true), e);
    // A pair without a map, the same set twice, multibyte sets: none.
    EXPECT_EQ(ctx.ByteMap(w, l1, true, true), nullptr);
    EXPECT_EQ(ctx.ByteMap(w, l1, true, true), nullptr);
    EXPECT_EQ(ctx.ByteMap(w, w, true, true), nullptr);
    EXPECT_EQ(ctx.ByteMap(cs("Shift_JIS"), w, true, true), nullptr);
    EXPECT_EQ(ctx.ByteMap(nullptr, w, true, true), nullptr);
    // The holder uses the file's map for the pair.
    CSConverter h;
    EXPECT_EQ(h.Init(&ctx, l1, w), 1);
    EXPECT_FALSE(h->HasState());
    size_t len = 0;
    uint8_t out[4];
    const uint8_t in[] = {0x41, 0x90};
    EXPECT_EQ(h.ConvertBuffer(out, sizeof out, &len, in, 2), kConvDone);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out), len)), "41 91 ");
}

TEST(ContextMaps, MalformedMapFilesAreIgnored) {
    const CharsetDef *w = cs("windows-1252"), *l1 = cs("ISO_8859-1:1987");
    struct Case {
        std::string path;
    } cases[] = {
        {write_map_file("noversion.cvf", "version=1;", {"windows-1252", "ISO-8859-1"}, {{0, 1}})},
        {write_map_file("clearbits.cvf", "version=2;", {"windows-1252", "ISO-8859-1"}, {{0, 1}}, true)},
        {write_map_file("noname.cvf", "version=2;", {"windows-1252", "KOI8-R"}, {{0, 1}})},
        {locale_test::scratch_dir() + "/missing.cvf"},
    };
    for (const Case &c : cases) {
        CharsetContext ctx("", c.path.c_str());
        uint8_t map[128];
        EXPECT_FALSE(ctx.ByteMapFromFile(map, l1, w)) << c.path;
        EXPECT_EQ(ctx.ByteMap(l1, w, true, true), nullptr) << c.path;
    }
    // A file cut short inside the names or the maps.
    std::string good = write_map_file("cut.cvf", "version=2;", {"windows-1252", "ISO-8859-1"}, {{0, 1}});
    for (long cut : {3L, 12L, 30L, 60L}) {
        std::string path = locale_test::scratch_dir() + "/cut_short.cvf";
        write_file(path, read_file(good).substr(0, size_t(cut)));
        CharsetContext ctx("", path.c_str());
        uint8_t map[128];
        EXPECT_FALSE(ctx.ByteMapFromFile(map, l1, w)) << cut;
    }
}

TEST(ContextSearch, CodeNeverFromTheCurrentDirectory) {
    std::string dir = locale_test::scratch_dir() + "/cwd";
    ASSERT_TRUE(make_dirs(dir));
    write_file(dir + "/liborvicu_probe.so", "");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    char buf[4097];
    bool found = locale_find_code_file("liborvicu_probe.so", buf, sizeof buf);
    bool relative = locale_find_code_file("../cwd/liborvicu_probe.so", buf, sizeof buf);
    bool icu = locale_find_code_file(icu_library_name(), buf, sizeof buf);
    ASSERT_EQ(chdir(old), 0);
    EXPECT_FALSE(found);
    EXPECT_FALSE(relative);
    EXPECT_TRUE(icu);
    EXPECT_EQ(buf[0], '/');
    EXPECT_STREQ(icu_library_name(), "liborvicu_r.so");  // a test program has threads
}

TEST(ContextIcu, MissingLibrary) {
    CharsetContext ctx("", "");
    EXPECT_FALSE(ctx.IcuAvailable());
    EXPECT_FALSE(ctx.IcuIncomplete());
    const CharsetDef *sj = cs("Shift_JIS"), *u16 = cs("UTF-16"), *u8 = cs("UTF-8"), *w = cs("windows-1252");
    {
        ToUtf16Slot slot;
        EXPECT_EQ(slot.build<ToUTF16ICUCharsetConverter>(&ctx, u16, sj)->valid, 0);
    }
    CSConverter h;
    EXPECT_EQ(h.Init(&ctx, u16, sj), 0);
    EXPECT_EQ(h->valid, 0);
    Converted r = locale_test::convert(h, locale_test::unhex("82 A0 41"), 1);
    EXPECT_EQ(hex(r.bytes), "FD FF 41 00 ");
    EXPECT_EQ(r.status, kCsUnmappable);
    EXPECT_EQ(h.Select(sj, u16), 0);
    r = locale_test::convert(h, locale_test::unhex("E5 65 41 00 3D D8 00 DE"), 3);
    EXPECT_EQ(hex(r.bytes), "FC FC 41 FC FC ");
    EXPECT_EQ(r.status, kCsUnmappable);
    EXPECT_EQ(h.Select(sj, u8), 0);
    r = locale_test::convert(h, "x\xE6\x97\xA5y", 2);
    EXPECT_EQ(hex(r.bytes), "78 FC FC 79 ");
    // Sets the built-in converters serve need no ICU.
    EXPECT_EQ(h.Select(u8, w), 1);
    r = locale_test::convert(h, "caf\xE9 \x80", 4);
    EXPECT_EQ(r.bytes, "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_NE(ctx.Utf16Table(w), nullptr);
    EXPECT_EQ(ctx.Utf16Table(sj), nullptr);
    EXPECT_EQ(ctx.Utf16Table(sj), nullptr);
}

TEST(ContextIcu, IncompleteLibrary) {
    const char *bin = getenv("ORV_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "run through ctest";
    std::string path = std::string(bin) + "/testlib/liborvicu_partial.so";
    CharsetContext ctx(path.c_str(), "");
    EXPECT_TRUE(ctx.IcuIncomplete());
    EXPECT_FALSE(ctx.IcuAvailable());
    EXPECT_EQ(ctx.icu()->OVXGetICUDataset(), 0);  // the stub
    CSConverter h;
    EXPECT_EQ(h.Init(&ctx, cs("UTF-16"), cs("Shift_JIS")), 1);  // the converters are there
    EXPECT_TRUE(cs_context().IcuAvailable());
    EXPECT_FALSE(cs_context().IcuIncomplete());
}

// Many threads build the same tables and maps of a fresh context at once and
// convert through their own holders; everyone must see the same tables and
// the same bytes as a single thread.
TEST(ContextThreads, CachesUnderConcurrentFirstUse) {
    const char *names[] = {"windows-1252", "ISO_8859-1:1987", "IBM850",    "KOI8-R", "windows-1251",
                           "IBM866",       "ISO-8859-15",     "macintosh", "IBM861", "windows-1250",
                           "Shift_JIS",    "EUC-KR",          "GB18030",   "Big5",   "UTF-16"};
    const int kSets = int(sizeof names / sizeof names[0]);
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC caf\xC3\xA9 \xC3\xA5"
        " \xE6\x97\xA5\xE6\x9C\xAC \xED\x95\x9C \xF0\x9F\x98\x80";
    // Expected bytes per set, single-threaded on the engine's context.
    std::vector<std::string> expect(kSets);
    for (int i = 0; i < kSets; ++i) {
        CSConverter h;
        h.Init(&cs_context(), cs(names[i]), cs("UTF-8"));
        expect[i] = locale_test::convert(h, text, text.size()).bytes;
    }
    for (int round = 0; round < 3; ++round) {
        CharsetContext ctx;
        const int kThreads = 6;
        std::vector<std::vector<const void *>> seen(kThreads);
        std::vector<int> failures(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int k = 0; k < kSets; ++k) {
                    int i = (k + t) % kSets;
                    seen[t].push_back(ctx.Utf16Table(cs(names[i])));
                    for (int j = 0; j < kSets; ++j)
                        seen[t].push_back(ctx.ByteMap(cs(names[j]), cs(names[i]), true, true));
                    for (int rep = 0; rep < 5; ++rep) {
                        CSConverter h;
                        h.Init(&ctx, cs(names[i]), cs("UTF-8"));
                        if (locale_test::convert(h, text, (rep * 7) % text.size()).bytes != expect[i]) ++failures[t];
                    }
                }
            });
        }
        for (auto &th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
        // Each thread looked the tables up in its own order; sort them back.
        for (int t = 1; t < kThreads; ++t) {
            for (int k = 0; k < kSets; ++k) {
                int i = (k + t) % kSets;
                EXPECT_EQ(seen[t][size_t(k * (kSets + 1))], ctx.Utf16Table(cs(names[i])));
                for (int j = 0; j < kSets; ++j)
                    EXPECT_EQ(seen[t][size_t(k * (kSets + 1) + 1 + j)],
                              ctx.ByteMap(cs(names[j]), cs(names[i]), true, true));
            }
        }
    }
}

}  // namespace

namespace {

// Converters are selected and used by tasks whose fiber stacks are 16 KB: a
// first selection (map file search, ICU map derivation) and conversions
// through every kind of converter must fit on such a stack.
TEST(ContextStack, SmallStackThread) {
    struct Job {
        CharsetContext *ctx;
        int ok = 0;
    };
    CharsetContext ctx;
    Job job{&ctx};
    auto body = [](void *arg) -> void * {
        Job *j = static_cast<Job *>(arg);
        const char *pairs[][2] = {{"ISO_8859-1:1987", "windows-1252"},
                                  {"UTF-8", "windows-1252"},
                                  {"Shift_JIS", "UTF-8"},
                                  {"UTF-16", "EUC-KR"},
                                  {"KOI8-R", "IBM866"}};
        const char *text = "caf\xC3\xA9 \xE6\x97\xA5 abc";
        for (auto &p : pairs) {
            CSConverter h;
            h.Init(j->ctx, cs_find_charset(p[0], -1), cs_find_charset(p[1], -1));
            uint8_t out[64];
            size_t len = 0;
            if (h.ConvertBuffer(out, sizeof out, &len, reinterpret_cast<const uint8_t *>(text), strlen(text)) <= 1 &&
                len > 0)
                ++j->ok;
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 16384 + 4096), 0);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, &attr, body, &job), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.ok, 5);
}

}  // namespace
