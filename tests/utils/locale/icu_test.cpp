// The ICU library's extras as the collations use them: sort-key prefixes that
// compare with memcmp in collator order, single-byte comparison through a
// byte map, streaming case mapping, the dataset level and the collator open
// with its fallback report; the comparisons the library only forwards reach
// ICU's own entries and answer as the forwarders do.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "utils/locale/converters.h"

namespace {

// Holds the entries of the ICU table from cs_context() against one another and against fixed
// results. utf8_order() gives the reference order through ICU's iterators and key_utf8() the sort
// key; the collation tests compare direct calls, keys and single-byte results with these. The
// IcuExtras fixture opens one collator for each of its tests and closes it afterwards. Case
// mapping needs no collator and pulls and pushes UTF-16 bytes through the Stream callbacks. The
// last test builds a second context whose table has no library handle, to see what its entries
// answer.
const IcuEntryTable *icu() { return cs_context().icu(); }

// Brings a comparison result to -1, 0 or 1, because string::compare promises only the sign: 7
// becomes 1 - 0 = 1.
int sign(int v) { return (v > 0) - (v < 0); }

// The iterators point into a and b without copying them, so both strings must live until the
// comparison returns.
int utf8_order(IcuCollator *coll, const std::string &a, const std::string &b) {
    IcuCharIterator ia, ib;
    icu()->uiter_setUTF8(&ia, a.data(), int32_t(a.size()));
    icu()->uiter_setUTF8(&ib, b.data(), int32_t(b.size()));
    IcuStatus st = 0;
    int r = icu()->ucol_strcollIter(coll, &ia, &ib, &st);
    // ICU failures are positive and warnings negative, so a warning passes here and an error does
    // not.
    EXPECT_LE(st, 0);
    return sign(r);
}

// Asks for at most size bytes of key. The argument 1 says that the text is complete; the sort-key
// test passes 0 there to see the request for more text.
std::string key_utf8(IcuCollator *coll, const std::string &s, int32_t size = 256) {
    std::vector<uint8_t> buf(size_t(size) + 1);
    IcuStatus st = 0;
    int32_t n = icu()->ucol_getSortKeyPrefixUTF8(coll, s.data(), int32_t(s.size()), buf.data(), size, 1, &st);
    EXPECT_LE(st, 0);
    // The key is taken by the returned length, as it is binary data and not a C string.
    return std::string(reinterpret_cast<char *>(buf.data()), size_t(n));
}

class IcuExtras : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use coll_
        // unchecked.
        ASSERT_TRUE(cs_context().IcuAvailable());
        IcuStatus s1 = 0, s2 = 0;
        coll_ = icu()->OVX_ucol_open("", &s1, &s2);
        ASSERT_NE(coll_, nullptr);
    }
    void TearDown() override { icu()->ucol_close(coll_); }
    // Starts as null because googletest calls TearDown even after a failed SetUp.
    IcuCollator *coll_ = nullptr;
};

// Looks the library's exported functions up with dlsym and requires the table to hold other
// addresses. For the UTF-8 comparison it also requires equal results, so the shortcut can't change
// an order.
TEST_F(IcuExtras, ComparisonsGoStraightToIcuAndAgreeWithTheForwarders) {
    ASSERT_NE(icu()->handle, nullptr);
    auto forwarder = reinterpret_cast<IcuFn_ucol_strcollUTF8>(dlsym(icu()->handle, "ucol_strcollUTF8_3_4"));
    ASSERT_NE(forwarder, nullptr);
    EXPECT_NE(reinterpret_cast<void *>(icu()->ucol_strcollUTF8), reinterpret_cast<void *>(forwarder))
        << "the table holds ICU's own entry";
    EXPECT_NE(reinterpret_cast<void *>(icu()->ucol_strcoll), dlsym(icu()->handle, "ucol_strcoll_3_4"));
    EXPECT_NE(reinterpret_cast<void *>(icu()->ucol_strcollIter), dlsym(icu()->handle, "ucol_strcollIter_3_4"));
    // The list holds a-umlaut both as one character and as "a" with a combining mark. The literals
    // are split before "b", which would otherwise be read as another hexadecimal digit of the
    // escape.
    const char *texts[] = {"",
                           "a",
                           "A",
                           "ab",
                           "\xC3\xA4"
                           "b",
                           "ab ",
                           "Zebra",
                           "zebra",
                           "\xE2\x82\xAC",
                           "a\xCC\x88"
                           "b",
                           "10",
                           "9"};
    // Twelve texts give 144 pairs, so each pair is tried in both directions and each text against
    // itself.
    for (const char *x : texts)
        for (const char *y : texts) {
            IcuStatus s1 = 0, s2 = 0;
            int direct = icu()->ucol_strcollUTF8(coll_, x, int32_t(strlen(x)), y, int32_t(strlen(y)), &s1);
            int forwarded = forwarder(coll_, x, int32_t(strlen(x)), y, int32_t(strlen(y)), &s2);
            EXPECT_EQ(direct, forwarded) << x << " / " << y;
            EXPECT_EQ(direct, utf8_order(coll_, x, y)) << x << " / " << y;
            EXPECT_LE(s1, 0);
        }
}

TEST_F(IcuExtras, DatasetAndFallbackReport) {
    EXPECT_GE(icu()->OVXGetICUDataset(), 2);
    struct Case {
        const char *locale;
        bool fallback;
    } cases[] = {{"de", false},   {"en_US", false}, {"fr_CA", false}, {"ja", false}, {"", false},
                 {"root", false}, {"de_XX", true},  {"xx_YY", true},  {"qq", true}};
    for (const Case &c : cases) {
        IcuStatus s1 = 0, s2 = 0;
        IcuCollator *coll = icu()->OVX_ucol_open(c.locale, &s1, &s2);
        ASSERT_NE(coll, nullptr) << c.locale;
        // The two statuses are not read alike: a default warning counts in either, a fallback
        // warning only in the first.
        bool fb = s1 == kIcuUsingFallbackWarning || s1 == kIcuUsingDefaultWarning || s2 == kIcuUsingDefaultWarning;
        EXPECT_EQ(fb, c.fallback) << "locale '" << c.locale << "' " << s1 << " " << s2;
        icu()->ucol_close(coll);
    }
}

// Two keys compared bytewise must order as the collator orders their texts. string::compare treats
// chars as unsigned bytes, just as memcmp does, so key bytes from 0x80 up sort after the lower
// ones.
TEST_F(IcuExtras, SortKeysCompareLikeTheCollator) {
    std::vector<std::string> words = {"apple",
                                      "Apple",
                                      "\xC3\x84pfel",
                                      "banana",
                                      "zebra",
                                      "Z\xC3\xBCrich",
                                      "zurich",
                                      "",
                                      "a",
                                      "ab",
                                      "a b",
                                      "\xE6\x97\xA5\xE6\x9C\xAC",
                                      "\xF0\x9F\x98\x80",
                                      "resume",
                                      "r\xC3\xA9sum\xC3\xA9",
                                      "10",
                                      "9"};
    for (const std::string &a : words)
        for (const std::string &b : words) {
            int by_key = sign(key_utf8(coll_, a).compare(key_utf8(coll_, b)));
            EXPECT_EQ(by_key, utf8_order(coll_, a, b)) << a << " vs " << b;
        }
    // A bounded prefix is the start of the whole key.
    std::string whole = key_utf8(coll_, "a fairly long text to make a long key");
    // A limit of 5 must fill exactly five bytes, the same five that begin the longer key.
    std::string cut = key_utf8(coll_, "a fairly long text to make a long key", 5);
    EXPECT_EQ(cut.size(), 5u);
    EXPECT_EQ(whole.substr(0, 5), cut);
    // A text that is only the start of a longer one asks for more.
    uint8_t buf[256];
    IcuStatus st = 0;
    // The buffer is large enough for the key, so what the entry lacks is the text after "abc", not
    // room.
    icu()->ucol_getSortKeyPrefixUTF8(coll_, "abc", 3, buf, sizeof buf, 0, &st);
    EXPECT_EQ(st, kIcuNeedMoreText);
}

// Each case gives the same text in windows-1252 and in UTF-8. The single-byte entries read the
// first through the map and must agree with the UTF-8 path.
TEST_F(IcuExtras, SingleByteCompareThroughTheMap) {
    const CharsetDef *w = cs_find_charset("windows-1252", kSchemeAny);
    const uint16_t *map = cs_context().Utf16Table(w);
    ASSERT_NE(map, nullptr);
    struct Case {
        const char *a;  // windows-1252
        const char *b;
        const char *a8;  // the same in UTF-8
        const char *b8;
    } cases[] = {{"\xE9", "f", "\xC3\xA9", "f"},
                 {"e", "\xE9", "e", "\xC3\xA9"},
                 {"\x80", "$", "\xE2\x82\xAC", "$"},
                 {"ABC", "abc", "ABC", "abc"},
                 {"same", "same", "same", "same"}};
    for (const Case &c : cases) {
        int r = icu()->ucol_strcoll_sbcs(coll_, map, c.a, int32_t(strlen(c.a)), c.b, int32_t(strlen(c.b)));
        EXPECT_EQ(sign(r), utf8_order(coll_, c.a8, c.b8)) << c.a8 << " vs " << c.b8;
        uint8_t ka[64], kb[64];
        IcuStatus st = 0;
        int32_t na = icu()->ucol_getSortKeyPrefixSBCS(coll_, c.a, int32_t(strlen(c.a)), ka, 64, map, 1, &st);
        int32_t nb = icu()->ucol_getSortKeyPrefixSBCS(coll_, c.b, int32_t(strlen(c.b)), kb, 64, map, 1, &st);
        // The keys must be equal byte for byte, not merely sort alike: 0x80 through the map and E2
        // 82 AC in UTF-8 are both the euro sign. Keys made by either path can then be compared
        // with each other.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ka), size_t(na)), key_utf8(coll_, c.a8));
        EXPECT_EQ(sign(std::string(reinterpret_cast<char *>(ka), size_t(na))
                           .compare(std::string(reinterpret_cast<char *>(kb), size_t(nb)))),
                  sign(r));
    }
}

// Serves as source and as sink: the reader moves pos forward, while the writer appends to data and
// leaves pos alone.
struct Stream {
    std::string data;
    size_t pos = 0;
    size_t piece;  // the most a callback moves at once
};

// Returns the smallest of the room offered, the bytes left and the piece size. Zero therefore
// means the end of the data.
int32_t read_cb(void *s, IcuUChar *buf, int32_t bytes) {
    auto *st = static_cast<Stream *>(s);
    size_t n = std::min({size_t(bytes), st->data.size() - st->pos, st->piece});
    memcpy(buf, st->data.data() + st->pos, n);
    st->pos += n;
    return int32_t(n);
}

// May take fewer bytes than offered and says so in its result; the caller has to offer the rest
// again.
int32_t write_cb(void *s, const IcuUChar *buf, int32_t bytes) {
    auto *st = static_cast<Stream *>(s);
    size_t n = std::min(size_t(bytes), st->piece);
    st->data.append(reinterpret_cast<const char *>(buf), n);
    return int32_t(n);
}

// Init takes the target set before the source set. The 512-byte buffer bounds the texts the cases
// can use.
std::string utf16(const char *utf8) {
    CSConverter h;
    h.Init(&cs_context(), cs_find_charset("UTF-16", -1), cs_find_charset("UTF-8", -1));
    uint8_t out[512];
    size_t len = 0;
    h.ConvertBuffer(out, sizeof out, &len, reinterpret_cast<const uint8_t *>(utf8), strlen(utf8));
    return std::string(reinterpret_cast<char *>(out), len);
}

// The sharp s becomes SS, so six characters turn into seven and the output can't be assumed to be
// as long as the input.
TEST(IcuCaseMapping, ThroughCallbacks) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    struct Case {
        bool upper;
        const char *in;
        const char *out;
    } cases[] = {{true,
                  "stra\xC3\x9F"
                  "e",
                  "STRASSE"},
                 {true, "caf\xC3\xA9 \xCE\xB1\xCE\xB2", "CAF\xC3\x89 \xCE\x91\xCE\x92"},
                 {false, "\xC3\x84PFEL \xD0\x9F\xD0\xA0", "\xC3\xA4pfel \xD0\xBF\xD1\x80"},
                 {false, "", ""}};
    for (const Case &c : cases) {
        // Pieces of 1 and 3 bytes cut a two-byte UTF-16 unit in half, so the mapping has to join
        // units across callbacks; 4096 moves each text at once.
        for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
            Stream in{utf16(c.in), 0, piece}, out{"", 0, piece};
            IcuStatus st = 0;
            auto fn = c.upper ? icu()->OVX_strToUpper : icu()->OVX_strToLower;
            int32_t n = fn(write_cb, &out, read_cb, &in, "", &st);
            EXPECT_LE(st, 0);
            EXPECT_EQ(out.data, utf16(c.out)) << c.in << " piece " << piece;
            // The result counts bytes written, not UTF-16 units.
            EXPECT_EQ(size_t(n), out.data.size());
        }
    }
}

// Without a library the table still holds callable functions, so callers need no null check before
// a call. Entries that open something return null and set kIcuMissingResource.
TEST(IcuEntries, StubsWithoutLibrary) {
    CharsetContext ctx("", "");
    const IcuEntryTable *t = ctx.icu();
    EXPECT_EQ(t->handle, nullptr);
    IcuStatus st = 0;
    EXPECT_EQ(t->ucnv_open("UTF-8", &st), nullptr);
    EXPECT_EQ(st, kIcuMissingResource);
    // Cleared so that the next check sees the status set by the second call and not the one left
    // from the first.
    st = 0;
    EXPECT_EQ(t->OVX_ucol_open("de", &st, &st), nullptr);
    EXPECT_EQ(st, kIcuMissingResource);
    // Null arguments are fine here because the stub answers -1 whatever it is given.
    EXPECT_EQ(t->ucol_strcoll(nullptr, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(t->OVXGetICUDataset(), 0);
    // The letter a is alphabetic, so 0 shows that the stub answers and not the library.
    EXPECT_EQ(t->u_isUAlphabetic('a'), 0);
    // The real library answers the properties.
    EXPECT_NE(icu()->u_isUAlphabetic(0xE9), 0);
    EXPECT_NE(icu()->u_isUWhiteSpace(0x3000), 0);
    EXPECT_EQ(icu()->u_isUWhiteSpace('x'), 0);
}

}  // namespace
