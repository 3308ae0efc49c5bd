// The string operations: locate with patterns of 1, 255, 256 and 10,000
// bytes whose every prefix is a candidate at once (the candidate lists hold
// one entry per pattern character), in inline and spilled strings; trimming,
// appending and cutting at the boundaries; joining values; sending values to
// and receiving them from a recording presentation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/protocol/stub_pres.h"
#include "engine/request/conn_charset.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/converters.h"

#include "engine/values/rope.h"
#include "engine/values/value.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using StringOps = TempStringFixture;

a_string *temp_of(const std::string &text) {
    return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()), nullptr);
}

uint32_t locate(a_string *s, const std::string &p, int32_t start, const UTCollationImplementationBase *c = nullptr) {
    return dbstr_locate(s, reinterpret_cast<const uint8_t *>(p.data()), uint32_t(p.size()), start, c, nullptr, true);
}

TEST_F(StringOps, LocateWithLongSelfOverlappingPatterns) {
    for (uint32_t n : {1u, 255u, 256u, 10000u}) {
        // "aaa...ab" in "aaaa...ab": every 'a' read opens a candidate, so
        // up to 1000 are alive together before the match (the longest
        // pattern goes on with bytes that end the overlaps).
        const uint32_t run = n < 1000 ? n - 1 : 1000;
        const std::string p = std::string(run, 'a') + "b" + pattern(n - run - 1, n);
        const std::string s = "xyz" + std::string(run + 600, 'a') + "b" + std::string(50, 'a') + p + p;
        a_string *str = temp_of(s);
        const uint32_t first = uint32_t(s.find(p)) + 1;
        EXPECT_EQ(locate(str, p, 0), first) << n;
        EXPECT_EQ(locate(str, p, int32_t(first)), uint32_t(s.find(p, first)) + 1) << n;
        EXPECT_EQ(locate(str, p, -5), first) << "a negative start counts as 0";
        EXPECT_EQ(locate(str, p + "c", 0), 0u) << n;
        EXPECT_EQ(locate(str, p, int32_t(s.size())), 0u);
        dbstr_release(str);
    }
    a_string *str = temp_of("hello");
    EXPECT_EQ(locate(str, "", 0), 0u);
    EXPECT_EQ(locate(str, "h", 0), 1u);
    EXPECT_EQ(locate(str, "lo", 0), 4u);
    EXPECT_EQ(locate(str, "hello!", 0), 0u);
    dbstr_release(str);
    // Multibyte characters: positions count characters.
    value_test::Coll utf8("UTF8", 'A');
    ASSERT_TRUE(utf8.ok);
    a_string *mb = temp_of("\xc3\xa9t\xc3\xa9\xe2\x82\xac\xc3\xa9t\xc3\xa9!");
    EXPECT_EQ(locate(mb, "\xc3\xa9t", 0, utf8.get()), 1u);
    EXPECT_EQ(locate(mb, "\xc3\xa9t", 1, utf8.get()), 5u);
    EXPECT_EQ(locate(mb, "\xe2\x82\xac", 0, utf8.get()), 4u);
    dbstr_release(mb);
}

TEST_F(StringOps, TrimCutAndAppendAtTheBoundaries) {
    struct {
        const char *in, *l, *r, *both;
    } cases[] = {{"  ab  ", "ab  ", "  ab", "ab"},
                 {"    ", "", "", ""},
                 {"", "", "", ""},
                 {"x", "x", "x", "x"},
                 {" \tx ", "x ", " \tx", "x"}};  // the collation's table counts a tab as blank
    value_test::Coll latin("1252LATIN1", 'A');
    ASSERT_TRUE(latin.ok);
    for (auto &c : cases) {
        a_string *s = temp_of(c.in);
        a_string *l = dbstr_ltrim(s, nullptr, latin.get()), *r = dbstr_rtrim(s, nullptr, latin.get()),
                 *b = dbstr_trim(s, nullptr, latin.get());
        EXPECT_EQ(read_all(l), c.l) << "[" << c.in << "]";
        EXPECT_EQ(read_all(r), c.r) << "[" << c.in << "]";
        EXPECT_EQ(read_all(b), c.both) << "[" << c.in << "]";
        dbstr_release(b);
        dbstr_release(r);
        dbstr_release(l);
        dbstr_release(s);
    }
    // Blanks around a value that spills: trimmed across the page boundary.
    DbTempString *probe = dbstr_new_temp(nullptr, 100, 1, nullptr, nullptr, false);
    const uint32_t cap = probe->capacity;
    dbstr_release(probe);
    const std::string body = pattern(cap + 3 * temp_page_data_bytes(), 2);
    a_string *big = temp_of(std::string(cap + 10, ' ') + body + std::string(temp_page_data_bytes() + 3, ' '));
    a_string *t = dbstr_trim(big, nullptr, latin.get());
    EXPECT_EQ(read_all(t), body);
    dbstr_release(t);
    dbstr_release(big);

    a_string *s = temp_of("ab  ");
    EXPECT_FALSE(dbstr_has_nonblank_from(nullptr, s, 2));
    EXPECT_TRUE(dbstr_has_nonblank_from(nullptr, s, 1));
    EXPECT_FALSE(dbstr_has_nonblank_from(nullptr, s, 9));
    dbstr_release(s);
    s = temp_of("a \t ");
    EXPECT_TRUE(dbstr_has_nonblank_from(nullptr, s, 1)) << "a tab is not a blank";
    dbstr_release(s);

    // Delete and replace ranges.
    s = temp_of("0123456789");
    a_string *d = dbstr_delete_range(s, nullptr, 2, 3, nullptr);
    EXPECT_EQ(read_all(d), "0156789");
    a_string *d0 = dbstr_delete_range(s, nullptr, 0, 4, nullptr);
    EXPECT_EQ(read_all(d0), "456789");
    a_string *ins = temp_of("AB");
    a_string *rp = dbstr_replace_range(s, nullptr, ins, 3, 2, nullptr);
    EXPECT_EQ(read_all(rp), "012AB56789");
    a_string *rp0 = dbstr_replace_range(s, nullptr, ins, 0, 0, nullptr);
    EXPECT_EQ(read_all(rp0), "AB0123456789");
    for (a_string *x : {d, d0, ins, rp, rp0}) dbstr_release(x);

    // A held string shared by two holders: truncating one leaves the other.
    a_string *other = dbstr_ref(s);
    a_string *holder = s;
    dbstr_truncate_held(&holder, 4);
    EXPECT_EQ(read_all(holder), "0123");
    EXPECT_EQ(read_all(other), "0123456789");
    dbstr_release(holder);
    dbstr_release(other);

    // A prefix reference: the string itself when the length covers it, a
    // string of the first bytes otherwise; the original keeps its bytes.
    a_string *pr = temp_of("0123456789");
    a_string *whole = dbstr_prefix_ref(nullptr, 10, pr);
    EXPECT_EQ(whole, pr);
    EXPECT_EQ(pr->refs, 2u);
    dbstr_release(whole);
    a_string *beyond = dbstr_prefix_ref(nullptr, 1000, pr);
    EXPECT_EQ(beyond, pr);
    dbstr_release(beyond);
    a_string *front = dbstr_prefix_ref(nullptr, 3, pr);
    ASSERT_NE(front, nullptr);
    EXPECT_NE(front, pr);
    EXPECT_EQ(read_all(front), "012");
    EXPECT_EQ(read_all(pr), "0123456789");
    EXPECT_EQ(pr->refs, 1u);
    dbstr_release(front);
    dbstr_release(pr);
    EXPECT_EQ(dbstr_prefix_ref(nullptr, 3, nullptr), nullptr);

    // Copy out a prefix: cut back to a character boundary only within the length.
    value_test::Coll utf8("UTF8", 'A');
    a_string *mb = temp_of("a\xc3\xa9z");
    uint8_t buf[8];
    EXPECT_EQ(mb->copy_prefix(buf, 2, utf8.get()), 1u);
    EXPECT_EQ(mb->copy_prefix(buf, 3, utf8.get()), 3u);
    EXPECT_EQ(mb->copy_prefix(buf, 8, utf8.get()), 4u);
    dbstr_release(mb);
}

TEST_F(StringOps, ContiguousViewsAndCopies) {
    const std::string text = pattern(3 * temp_page_data_bytes(), 12);
    a_string *s = temp_of(text);
    a_string *holder = dbstr_ref(s);
    const char *p = dbstr_get_contiguous_cstr(&holder, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 5), text.substr(0, 5));
    EXPECT_EQ(holder, s) << "the inline bytes serve a short view";
    char *dup = s->dup_cstr();
    EXPECT_EQ(std::string(dup), text);
    heap_free(dup);
    a_string *r = dbstr_repeat(s, nullptr, 2);
    EXPECT_TRUE(r->equals(r));
    a_string *flat = dbstr_copy_to_temp(nullptr, r);
    EXPECT_TRUE(flat->equals(r));
    EXPECT_EQ(read_all(flat), text + text);
    uint8_t piece[10];
    EXPECT_EQ(extarg_read_piece(flat, uint32_t(text.size()) * 2 - 4, piece, 10), 4u);
    dbstr_release(flat);
    dbstr_release(r);
    dbstr_release(holder);
    dbstr_release(s);
}

TEST_F(StringOps, JoinValues) {
    auto value_of = [](const char *text) {
        a_value v = value_test::fresh();
        val_set_string(v, text ? temp_of(text) : nullptr, 13);
        return v;
    };
    a_value a = value_of(nullptr), b = value_of("x");
    val_join_strings(a, b);
    EXPECT_FALSE(a.null);
    EXPECT_EQ(read_all(val_string(a)), "x");
    a_value c = value_of("x"), n = value_of(nullptr);
    val_join_strings(c, n);
    EXPECT_EQ(read_all(val_string(c)), "x");
    a_value e = value_of("abc"), f = value_of("def");
    val_join_strings(e, f);
    EXPECT_EQ(read_all(val_string(e)), "abcdef");
    EXPECT_EQ(e.domain, 13);
    // A value that holds no string fails the request.
    a_value i = value_test::inline_value(2, 7);
    val_join_strings(e, i);
    EXPECT_EQ(read_all(val_string(e)), "abcdef");
    EXPECT_EQ(request.error.entry, uint32_t(ERR_RUNTIME));
    req_clear_error(&request.error);
    for (a_value *v : {&a, &b, &c, &n, &e, &f, &i}) val_release(*v);
}

}  // namespace

namespace {

// A presentation that records what is sent and hands out a value in pieces.
class RecordingPres final : public StubPres {
public:
    int SendValue(int type, const uint8_t *bytes, uint32_t n, uint32_t client_length, void *, int) override {
        calls += "value;";
        last_type = type;
        announced = client_length;
        sent.assign(reinterpret_cast<const char *>(bytes), n);
        return 7;
    }
    int BeginLongValue(int type, uint32_t n, uint32_t client_length, void *, int) override {
        calls += "begin;";
        last_type = type;
        announced = client_length;
        begun = n;
        return 1;
    }
    int SendPiece(const uint8_t *bytes, uint32_t n) override {
        ++pieces;
        sent.append(reinterpret_cast<const char *>(bytes), n);
        return fail_piece != pieces;
    }
    int EndLongValue(int) override {
        calls += "end;";
        return 9;
    }
    uint32_t ConvertedLength(const uint8_t *, uint32_t n) override { return 2 * n; }
    uint32_t ReadPiece(uint8_t *buffer, uint32_t n) override {
        const std::string &p = incoming[piece];
        uint32_t take = uint32_t(p.size() - at) < n ? uint32_t(p.size() - at) : n;
        take = take > 1000 ? 1000 : take;  // the client's packets are small
        memcpy(buffer, p.data() + at, take);
        at += take;
        return take;
    }
    uint32_t NextPieceLength() override {
        ++piece;
        at = 0;
        return piece < incoming.size() ? uint32_t(incoming[piece].size()) : 0;
    }
    int FinishReceive() override { return 5; }
    // Back to the state of a fresh presentation.
    void reset() {
        calls.clear();
        sent.clear();
        last_type = 0;
        announced = begun = pieces = fail_piece = 0;
        incoming.clear();
        piece = 0;
        at = 0;
    }

    std::string calls, sent;
    int last_type = 0;
    uint32_t announced = 0, begun = 0, pieces = 0, fail_piece = 0;
    std::vector<std::string> incoming;
    size_t piece = 0;
    uint32_t at = 0;
};

TEST_F(StringOps, SendsShortAndLongValuesAndReceivesPieces) {
    RecordingPres pres;
    conn.presentation = &pres;
    const std::string text = pattern(5 * temp_page_data_bytes() + 11, 21);
    a_string *s = temp_of(text);
    // Short: one call with the bytes.
    EXPECT_EQ(dbstr_send_to_client(s, 10, 1, 250, 250, nullptr, nullptr), 7);
    EXPECT_EQ(pres.calls, "value;");
    EXPECT_EQ(pres.sent, text.substr(10, 250));
    // Long: begin, one piece per stream window, end.
    pres.reset();
    EXPECT_EQ(dbstr_send_to_client(s, 0, 1, uint32_t(text.size()), uint32_t(text.size()), nullptr, nullptr), 9);
    EXPECT_EQ(pres.calls, "begin;end;");
    EXPECT_EQ(pres.sent, text);
    EXPECT_GE(pres.pieces, 6u);
    // A failed piece answers 0.
    pres.reset();
    pres.fail_piece = 2;
    EXPECT_EQ(dbstr_send_to_client(s, 0, 1, uint32_t(text.size()), 0, nullptr, nullptr), 0);
    // A converting connection announces the converted length of character
    // values and still sends the bytes from the start.
    pres.reset();
    conn.converts_charsets = true;
    EXPECT_EQ(dbstr_send_to_client(s, 0, 34, uint32_t(text.size()), 0, nullptr, nullptr), 9);
    EXPECT_EQ(pres.announced, 2 * text.size());
    EXPECT_EQ(pres.sent, text);
    conn.converts_charsets = false;
    // An error pending: nothing is sent.
    pres.reset();
    err_raise(ERR_RUNTIME);
    EXPECT_EQ(dbstr_send_to_client(s, 0, 1, 5, 5, nullptr, nullptr), 0);
    EXPECT_EQ(pres.calls, "");
    req_clear_error(&request.error);
    dbstr_release(s);

    // Receiving three pieces into a temporary string that spills.
    pres.reset();
    pres.incoming = {pattern(9000, 1), pattern(1, 2), pattern(20000, 3)};
    DbTempString *t = dbstr_new_temp(nullptr, 100, 1, nullptr, nullptr, false);
    {
        a_dbstr_stream_storage st;
        IDbOStream *out = t->open_ostream(&st, nullptr);
        EXPECT_EQ(dbstr_receive_client_pieces(out, uint32_t(pres.incoming[0].size())), 5);
        out->~IDbOStream();
    }
    EXPECT_EQ(read_all(t), pres.incoming[0] + pres.incoming[1] + pres.incoming[2]);
    dbstr_release(t);
    conn.presentation = nullptr;
}

}  // namespace

namespace {

TEST_F(StringOps, ReceivesACharacterValueConvertedOnTheWay) {
    RecordingPres pres;
    conn.presentation = &pres;
    CSConverter to_utf8;  // UTF-8 <- windows-1252
    ASSERT_EQ(
        to_utf8.Init(&cs_context(), cs_find_charset("UTF-8", kSchemeAny), cs_find_charset("windows-1252", kSchemeAny)),
        1);
    a_conn_charset charset;
    charset.connection = &conn;
    conn.charset = &charset;
    std::string latin, want;
    for (int i = 0; i < 3000; ++i) {
        latin += "caf\xe9 ";
        want += "caf\xc3\xa9 ";
    }
    pres.incoming = {latin.substr(0, 7000), latin.substr(7000)};
    DbTempString *t = dbstr_new_temp(nullptr, 100, 1, nullptr, nullptr, false);
    {
        a_dbstr_stream_storage st;
        IDbOStream *out = t->open_ostream(&st, nullptr);
        EXPECT_EQ(dbstr_receive_client_converted(out, 7000, &to_utf8), 5);
        out->~IDbOStream();
    }
    EXPECT_EQ(read_all(t), want);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    dbstr_release(t);
    to_utf8.Close();
    conn.charset = nullptr;
    conn.presentation = nullptr;
}

}  // namespace
