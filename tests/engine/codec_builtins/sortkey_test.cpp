// sortkey and compare: for every row of the sort-key collation table, by
// name and by number, the keys equal ICU's own ucol_getSortKey on the
// collator the connection's context built (called here), and compare's
// answers equal ucol_strcoll on random texts; the binary rows' keys equal
// python3's encoding of the text. compare decides past the 1024-byte cut;
// the ways of naming a collation, the bad-argument error and the context's
// reuse of what it prepared; contexts of several threads at once.
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/builtins/sortkey_builtins.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value_convert.h"
#include "tests/engine/codec_builtins/call_support.h"
#include "tests/support/run_program.h"
#include "utils/etc/icu_collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/ut_stream.h"

namespace {

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The database's collations while a test runs: one UTF-8 collation for the
// CHAR, NCHAR and name uses, so arguments are UTF-8 text.
struct Utf8Database {
    static inline a_value_collations current{};
    static const a_value_collations *resolve() { return &current; }
    CollationStorage storage;
    Utf8Database() {
        CollationTailoring t;
        t.Init('a', 'y', 'i');
        EXPECT_GE(coll_construct(&storage, false, &cs_context(), coll_find("UCA"), cs_find_charset("UTF-8", kSchemeAny),
                                 nullptr, &t),
                  0);
        current = a_value_collations{storage.get(), storage.get(), storage.get(), false};
        val_set_collation_resolver(resolve);
    }
    ~Utf8Database() {
        val_set_collation_resolver(nullptr);
        storage.get()->Close();
        storage.get()->~UTCollationImplementationBase();
    }
};

// A call argument: text (class string, or nstring), an int, or NULL.
struct Arg {
    enum Kind { TEXT, NTEXT, INT, NUL } kind;
    std::string text;
    int32_t n = 0;
};
Arg text(const std::string &s) { return Arg{Arg::TEXT, s}; }
Arg ntext(const std::string &s) { return Arg{Arg::NTEXT, s}; }
Arg number(int32_t n) { return Arg{Arg::INT, "", n}; }
Arg null_arg() { return Arg{Arg::NUL, ""}; }

class SortKey : public CallFixture {
protected:
    void SetUp() override {
        CallFixture::SetUp();
        ASSERT_TRUE(cs_context().IcuAvailable());
        db = new Utf8Database();
    }
    void TearDown() override {
        conn.sort_key_context.reset();
        delete db;
        CallFixture::TearDown();
    }
    struct Result {
        bool null = true;
        std::string bytes;
        int64_t n = 0;
        int error = 0;
        std::string params;
    };
    Result run(int (*cb)(dfm_CallFrame *), int result_domain, const std::vector<Arg> &args) {
        a_dfe_domain d;
        dfe_domain_init(&d, result_domain, result_domain == DOM_VARBINARY ? 1024 : 0, 0, 0);
        dfm_CallFrame f(d, nullptr);
        f.SetArgCount(uint32_t(args.size()));
        f.BeginArgs();
        std::vector<a_value> held;
        for (size_t i = 0; i < args.size(); ++i) {
            const Arg &a = args[i];
            const uint32_t at = uint32_t(i);
            if (a.kind == Arg::NUL) {
                f.SetArgNull(at);
                f.GetArg(at)->domain = uint8_t(DOM_VARCHAR);
            } else if (a.kind == Arg::INT) {
                a_value v;
                val_init(v);
                val_set_int32(v, DOM_INT, a.n);
                f.SetArgValue(at, v);
            } else {
                f.SetArgString(at, temp_with(a.text));
                f.GetArg(at)->domain = uint8_t(a.kind == Arg::NTEXT ? DOM_LONG_NVARCHAR : DOM_LONG_VARCHAR);
            }
        }
        f.EndArgs();
        dfm_CallContext ctx{nullptr, nullptr, &conn, 0, {}};
        f.eval_context = &ctx;
        cb(&f);
        Result r;
        r.null = f.result.null != 0;
        if (!r.null) {
            if (result_domain == DOM_INT) r.n = val_get_int64(f.result);
            else r.bytes = read_all(val_string(f.result));
        }
        if (err_pending()) {
            r.error = err_current_index();
            for (int i = 0; req_error_param(&request.error, i) != nullptr; ++i)
                r.params += (i ? "|" : "") + std::string(req_error_param(&request.error, i));
            err_clear();
        }
        f.eval_context = nullptr;
        return r;
    }
    Result sortkey(const std::vector<Arg> &args) { return run(fcn_sortkey, DOM_VARBINARY, args); }
    Result compare(const std::vector<Arg> &args) { return run(fcn_compare, DOM_INT, args); }
    SortKeyContext *context() { return static_cast<SortKeyContext *>(conn.sort_key_context.get()); }
    // The ICU collator the context uses now (none for binary rows).
    UCollator *collator() {
        SortKeyContext *k = context();
        if (k == nullptr || k->binary || k->collation == nullptr || k->collation->definition == nullptr ||
            k->collation->definition->kind != 'I')
            return nullptr;
        return reinterpret_cast<UCollator *>(static_cast<const ICUCollation *>(k->collation)->collator());
    }
    Utf8Database *db = nullptr;
};

std::u16string utf16(const std::string &s) {
    std::u16string out(s.size() + 1, u'\0');
    int32_t n = 0;
    UErrorCode st = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar *>(&out[0]), int32_t(out.size()), &n, s.data(), int32_t(s.size()), &st);
    EXPECT_TRUE(U_SUCCESS(st)) << s;
    out.resize(size_t(n));
    return out;
}

std::string icu_key(UCollator *c, const std::string &s) {
    const std::u16string u = utf16(s);
    uint8_t buf[4096];
    const int32_t n = ucol_getSortKey(c, reinterpret_cast<const UChar *>(u.data()), int32_t(u.size()), buf, sizeof buf);
    EXPECT_GT(n, 0);
    EXPECT_LE(size_t(n), sizeof buf);
    return std::string(reinterpret_cast<char *>(buf), size_t(n) < 1024 ? size_t(n) : 1024);
}

int icu_compare(UCollator *c, const std::string &a, const std::string &b) {
    const std::u16string ua = utf16(a), ub = utf16(b);
    return sign(ucol_strcoll(c, reinterpret_cast<const UChar *>(ua.data()), int32_t(ua.size()),
                             reinterpret_cast<const UChar *>(ub.data()), int32_t(ub.size())));
}

// python3's bytes of each text in the codec (texts given as hexadecimal
// UTF-8, one a line).
std::vector<std::string> python_encode(const std::string &codec, const std::vector<std::string> &texts) {
    std::vector<std::string> lines{codec}, out, keys;
    for (const std::string &t : texts) lines.push_back(hex_text(t));
    EXPECT_TRUE(python_lines(R"(
import sys
lines = open(sys.argv[1]).read().split('\n')
codec, texts = lines[0], lines[1:-1]
out = open(sys.argv[2], 'w')
for t in texts:
    out.write('=' + bytes.fromhex(t).decode('utf-8').encode(codec).hex() + '\n')
)",
                             lines, &out));
    for (const std::string &line : out) {
        std::string bytes;
        for (size_t i = 1; i + 1 < line.size(); i += 2) bytes += char(std::stoi(line.substr(i, 2), nullptr, 16));
        keys.push_back(bytes);
    }
    return keys;
}

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Every ICU row, named and numbered: keys are ICU's, compare is ICU's
// strcoll on the same collator, over random texts of letters in both
// cases, accents, a sharp s, Cyrillic, Greek, Thai, CJK and punctuation.
TEST_F(SortKey, IcuRowsEqualIcuOnTheSameCollator) {
    const std::vector<std::string> pool = {"a", "A", "b", "B", "c", "C", "ch", "ll", "n", "\xC3\xB1", "e",
                                           "\xC3\xA9", "\xC3\xA8", "o", "\xC3\xB6", "\xC3\xB8", "\xC3\xA5",
                                           "\xC3\xA6", "s", "\xC3\x9F", "z", "Z", " ", "-", "'", "1", "9",
                                           "\xD0\x96", "\xD0\xB6", "\xCE\xB1", "\xCE\x91", "\xE0\xB8\x81",
                                           "\xE4\xB8\xAD", "\xE6\x96\x87", "\xC4\xB1", "I", "i", "cs", "dz"};
    std::mt19937 rng(1114);
    std::vector<std::string> texts = {"", "abc", "ABC", "Abc"};
    while (texts.size() < 40) {
        std::string s;
        for (int k = 1 + int(rng() % 6); k > 0; --k) s += pool[rng() % pool.size()];
        texts.push_back(s);
    }
    int icu_rows = 0;
    for (int i = 0; i < sortkey_collation_count(); ++i) {
        const SortKeyCollation &row = sortkey_collation(i);
        if (row.tailoring == nullptr) continue;
        ++icu_rows;
        for (const bool by_number : {false, true}) {
            const Arg how = by_number ? number(row.number) : text(row.name);
            std::vector<std::string> keys;
            for (const std::string &t : texts) {
                Result r = sortkey({text(t), how});
                ASSERT_EQ(r.error, 0) << row.name << " " << r.params;
                ASSERT_FALSE(r.null) << row.name;
                ASSERT_EQ(context()->state, i) << row.name;
                UCollator *c = collator();
                ASSERT_NE(c, nullptr) << row.name;
                EXPECT_EQ(hex(r.bytes), hex(icu_key(c, t))) << row.name << " '" << t << "'";
                keys.push_back(r.bytes);
            }
            for (size_t a = 0; a < texts.size(); a += 3) {
                for (size_t b = 0; b < texts.size(); ++b) {
                    Result r = compare({text(texts[a]), text(texts[b]), how});
                    ASSERT_EQ(r.error, 0) << row.name;
                    ASSERT_FALSE(r.null);
                    EXPECT_EQ(r.n, icu_compare(collator(), texts[a], texts[b]))
                        << row.name << " '" << texts[a] << "' '" << texts[b] << "'";
                    EXPECT_EQ(r.n, sign(keys[a].compare(keys[b]))) << row.name;
                }
            }
        }
    }
    EXPECT_EQ(icu_rows, 27);
    EXPECT_EQ(sortkey_collation_count(), 35);
}

// The binary rows: keys are the text's bytes in the row's character set,
// as python3 encodes it; compare orders those bytes.
TEST_F(SortKey, BinaryRowsAreTheConvertedBytes) {
    const std::vector<std::string> texts = {"", "abc", "Zz 9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE4\xB8\xAD\xE6\x96\x87",
                                            "a\xE6\x97\xA5" "b"};
    struct Case {
        const char *name;
        int number;
        const char *codec;
    } cases[] = {{"binary", 50, "utf-8"},      {"utf8bin", 24, "utf-8"},    {"sjisbin", 179, "shift_jis"},
                 {"eucjisbn", 192, "euc_jp"},  {"gb2312bn", 137, "gb2312"}, {"cp932bin", 129, "cp932"},
                 {"big5bin", 194, "big5hkscs"}, {"euckscbn", 161, "euc_kr"}};
    int binary_rows = 0;
    for (int i = 0; i < sortkey_collation_count(); ++i) binary_rows += sortkey_collation(i).tailoring == nullptr;
    EXPECT_EQ(binary_rows, int(sizeof cases / sizeof cases[0]));
    for (const Case &c : cases) {
        const std::vector<std::string> expected = python_encode(c.codec, texts);
        ASSERT_EQ(expected.size(), texts.size()) << c.codec;
        for (size_t t = 0; t < texts.size(); ++t) {
            for (const Arg &how : {text(c.name), number(c.number)}) {
                Result r = sortkey({text(texts[t]), how});
                ASSERT_EQ(r.error, 0) << c.name << " " << r.params;
                ASSERT_FALSE(r.null);
                EXPECT_TRUE(context()->binary) << c.name;
                EXPECT_EQ(hex(r.bytes), hex(expected[t])) << c.name << " '" << texts[t] << "'";
            }
            for (size_t u = 0; u < texts.size(); ++u) {
                Result r = compare({text(texts[t]), text(texts[u]), text(c.name)});
                ASSERT_EQ(r.error, 0) << c.name;
                EXPECT_EQ(r.n, sign(expected[t].compare(expected[u]))) << c.name;
            }
        }
    }
}

// Keys are cut at 1024 bytes; compare still tells strings apart that
// differ only past the cut, under ICU and binary rows, and ICU agrees.
TEST_F(SortKey, CompareDecidesPastTheCut) {
    std::string a(3000, 'k'), b = a;
    a[2500] = 'a';
    b[2500] = 'b';
    for (const Arg &how : {number(0), text("dict"), text("binary"), text("utf8bin"), text("UCA(Locale=de)")}) {
        Result ka = sortkey({text(a), how}), kb = sortkey({text(b), how});
        ASSERT_EQ(ka.error, 0) << how.text << ka.params;
        EXPECT_EQ(ka.bytes.size(), 1024u) << how.text;
        EXPECT_EQ(ka.bytes, kb.bytes) << how.text;
        EXPECT_EQ(compare({text(a), text(b), how}).n, -1) << how.text;
        EXPECT_EQ(compare({text(b), text(a), how}).n, 1) << how.text;
        EXPECT_EQ(compare({text(a), text(a), how}).n, 0) << how.text;
        if (UCollator *c = collator()) {
            EXPECT_EQ(icu_compare(c, a, b), -1) << how.text;
        }
    }
    // A long string against its own prefix: the shorter is lower.
    EXPECT_EQ(compare({text(a.substr(0, 2000)), text(a)}).n, -1);
}

TEST_F(SortKey, NamingCollationsAndErrors) {
    const std::string dict = sortkey({text("abc"), text("dict")}).bytes;
    ASSERT_FALSE(dict.empty());
    struct Same {
        Arg how;
    } same[] = {{number(51)}, {text("DICT")}, {text(" 51 ")}, {text("+51")}};
    for (const Same &s : same) EXPECT_EQ(hex(sortkey({text("abc"), s.how}).bytes), hex(dict)) << s.how.text;
    // One argument: the row "default".
    EXPECT_EQ(hex(sortkey({text("abc")}).bytes), hex(sortkey({text("abc"), text("default")}).bytes));
    EXPECT_EQ(context()->state, 0);
    // Binary: the text's own bytes; the database's collation: its own key.
    EXPECT_EQ(sortkey({text("abc"), text("binary")}).bytes, "abc");
    uint8_t own[64];
    const size_t n = db->storage.get()->SortKey(own, sizeof own, reinterpret_cast<const uint8_t *>("abc"), 3);
    for (const char *word : {"db_collation", "CHAR_COLLATION", "nchar_collation", "catalog_collation"}) {
        EXPECT_EQ(hex(sortkey({text("abc"), text(word)}).bytes), hex(std::string(reinterpret_cast<char *>(own), n)))
            << word;
        EXPECT_EQ(context()->state, -2) << word;
    }
    // A collation text with tailoring options.
    EXPECT_EQ(compare({text("a"), text("A"), text("UCA(CaseSensitivity=Ignore)")}).n, 0);
    EXPECT_EQ(context()->state, -3);
    EXPECT_EQ(compare({text("a"), text("A"), text("UCA(CaseSensitivity=UpperFirst)")}).n, 1);
    // Case and accent options of the rows.
    struct Order {
        const char *a, *b, *collation;
        int expected;
    } orders[] = {
        {"a", "B", "nocase", -1},        {"a", "A", "nocase", 0},          {"A", "a", "dict", -1},
        {"a", "A", "default", -1},       {"\xC3\xA9", "e", "noaccent", 0}, {"\xC3\xA9", "e", "nocase", 1},
        {"ab", "abc", "default", -1},    {"ch", "d", "espdict", -1},       {"ch", "cz", "espdict", 1},
        {"ch", "cz", "default", -1},
        {"\xC3\xA5", "z", "scandict", 1}, {"\xC3\xA5", "z", "default", -1},
    };
    for (const Order &o : orders)
        EXPECT_EQ(compare({text(o.a), text(o.b), text(o.collation)}).n, o.expected)
            << o.a << " " << o.b << " " << o.collation;
    // nstring arguments read in the NCHAR set (UTF-8 here too).
    EXPECT_EQ(hex(sortkey({ntext("\xC3\xA9t\xC3\xA9"), number(0)}).bytes),
              hex(sortkey({text("\xC3\xA9t\xC3\xA9"), number(0)}).bytes));
    // NULL gives NULL without preparing anything.
    conn.sort_key_context.reset();
    Result r = sortkey({null_arg()});
    EXPECT_TRUE(r.null);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(context(), nullptr);
    EXPECT_TRUE(compare({text("a"), null_arg(), text("dict")}).null);
    // Collations that cannot be used: -1090 naming the argument and quoting it.
    struct Bad {
        int (*cb)(dfm_CallFrame *);
        std::vector<Arg> args;
        const char *params;
    } bad[] = {
        {fcn_sortkey, {text("abc"), text("no such collation")}, "sortkey|2|no such collation"},
        {fcn_sortkey, {text("abc"), number(2)}, "sortkey|2|2"},
        {fcn_sortkey, {text("abc"), number(-1)}, "sortkey|2|-1"},
        {fcn_sortkey, {text("abc"), text("UCA(Nonsense=1)")}, "sortkey|2|UCA(Nonsense=1)"},
        {fcn_sortkey, {text("abc"), text(std::string(300, 'x'))}, nullptr},
        {fcn_compare, {text("a"), text("b"), text("dictx")}, "compare|3|dictx"},
        {fcn_compare, {text("a"), text("b"), number(1000)}, "compare|3|1000"},
    };
    for (const Bad &b : bad) {
        Result r = run(b.cb, b.cb == fcn_sortkey ? DOM_VARBINARY : DOM_INT, b.args);
        EXPECT_TRUE(r.null);
        EXPECT_EQ(r.error, 59) << r.params;
        if (b.params != nullptr) {
            EXPECT_EQ(r.params, b.params);
        } else {
            EXPECT_EQ(r.params, "sortkey|2|" + std::string(128, 'x'));
        }
    }
}

// The context keeps what it prepared: the same collation and character set
// reuse the collator; another collation builds anew; Reset leaves nothing
// prepared.
TEST_F(SortKey, TheContextReusesWhatItPrepared) {
    ASSERT_FALSE(sortkey({text("x"), text("rusdict")}).null);
    UCollator *first = collator();
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(compare({text("x"), text("y"), number(58)}).null);
        EXPECT_EQ(collator(), first);
    }
    ASSERT_FALSE(sortkey({text("x"), text("UCA(Locale=de)")}).null);
    UCollator *german = collator();
    ASSERT_FALSE(sortkey({text("y"), text("UCA(Locale=de)")}).null);
    EXPECT_EQ(collator(), german);
    EXPECT_EQ(context()->state, -3);
    // A database word, then the text again: the text's collation is built
    // anew (state -3 again, a collator of its own).
    ASSERT_FALSE(sortkey({text("x"), text("nchar_collation")}).null);
    EXPECT_EQ(context()->state, -2);
    EXPECT_EQ(context()->collation, db->storage.get());
    ASSERT_FALSE(sortkey({text("x"), text("UCA(Locale=de)")}).null);
    EXPECT_EQ(context()->state, -3);
    EXPECT_NE(collator(), nullptr);
    // Reset leaves nothing prepared: no key until the next preparation.
    context()->Reset();
    EXPECT_EQ(context()->state, -1);
    EXPECT_EQ(context()->spec_text, nullptr);
    EXPECT_TRUE(context()->binary);
    uint8_t buf[16];
    size_t n = 99;
    UTBufIStream in("x", 1);
    EXPECT_FALSE(context()->MakeKey(buf, sizeof buf, &n, &in, 1));
    EXPECT_EQ(n, 0u);
    ASSERT_FALSE(sortkey({text("x"), text("UCA(Locale=de)")}).null);
    EXPECT_EQ(context()->state, -3);
}

}  // namespace

namespace {

// Contexts of many connections at once: threads each prepare their own
// context for every table row (ICU collators opened, converters selected
// concurrently) and make keys of the same texts; every key equals the one
// made alone before the threads started.
TEST(SortKeyContexts, ThreadsPrepareAndKeyAtOnce) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    const CharsetDef *utf8 = cs_find_charset("UTF-8", kSchemeAny);
    const std::vector<std::string> texts = {"abc", "ABC", "\xC3\xA9t\xC3\xA9", "ch", "\xE6\x97\xA5\xE6\x9C\xAC",
                                            "Zz 9", std::string(1500, 'q')};
    auto keys_of = [&](SortKeyContext &k, int row, std::vector<std::string> &out) {
        if (!k.UseTableEntry(row, utf8)) return false;
        for (const std::string &t : texts) {
            uint8_t buf[SORTKEY_BUFFER];
            size_t n = 0;
            UTBufIStream in(t.data(), unsigned(t.size()));
            if (!k.MakeKey(buf, sizeof buf, &n, &in, uint32_t(t.size()))) return false;
            out.emplace_back(reinterpret_cast<char *>(buf), n);
        }
        return true;
    };
    std::vector<std::vector<std::string>> expected(sortkey_collation_count());
    {
        SortKeyContext k;
        for (int row = 0; row < sortkey_collation_count(); ++row) ASSERT_TRUE(keys_of(k, row, expected[row])) << row;
    }
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            SortKeyContext k;
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < sortkey_collation_count(); ++i) {
                    const int row = (i * 7 + t * 5 + round) % sortkey_collation_count();
                    std::vector<std::string> got;
                    if (!keys_of(k, row, got)) {
                        failures++;
                        continue;
                    }
                    if (got != expected[row]) mismatches++;
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
