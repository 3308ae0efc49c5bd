// Per-connection conversion: the eight holders and the outgoing choice, short
// and long values from a fake client presentation, a 20 KB long value
// converted in 16384-byte pieces with a cancel between pieces, the verdicts
// of the conversion check, and the announced length of blank-padded CHAR.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/txn/worker_context.h"
#include "tests/utils/locale/locale_test_util.h"
#include "utils/tasking/task.h"

namespace {

using locale_test::hex;

// Tests compare the returned pointers directly, so they rely on two lookups of one name giving the
// same definition.
const CharsetDef *cs(const char *n) { return cs_find_charset(n, kSchemeAny); }

// The expected bytes come from the external iconv tool, so a test does not check the engine's
// converters against themselves. If the tool fails, the test is marked failed but goes on with
// whatever output came back.
std::string iconv(const char *from, const char *to, const std::string &in) {
    bool ok = false;
    std::string out = locale_test::run_tool(std::string("iconv -f ") + from + " -t " + to, in, &ok);
    EXPECT_TRUE(ok);
    return out;
}

// Every byte of windows-1252 that maps, repeated to `size` bytes.
std::string cp1252_text(size_t size) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) {
        // i runs through the 224 values 0x20 to 0xFF and starts again. Six of them have no mapping
        // and are skipped, so a full round adds 218 bytes; that is why the loop tests s.size() and
        // not i.
        unsigned char b = static_cast<unsigned char>(0x20 + i % 0xE0);
        if (b == 0x7F || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
        s.push_back(char(b));
    }
    return s;
}

// The stored length is used, not a terminator, so zero bytes inside a value would survive the
// copy.
std::string str(const a_dbstr *v) { return std::string(reinterpret_cast<const char *>(v->data), v->length); }

// A client that sends `wire` as the long value and records what is sent.
struct FakeClient : ConnPresentation {
    std::string wire;
    size_t pos = 0;
    bool fail_length = false;
    // The limit is compared with pos only when a read starts, so a piece that begins below it is
    // still delivered whole. The default is the largest size_t, which no test value reaches.
    size_t fail_after = size_t(-1);
    std::string sent;
    uint32_t announced = 0;
    // The full size is stored even when the call reports failure, so a caller has to go by the
    // return value and not by the length.
    bool ReadLongLength(uint32_t *length) override {
        *length = uint32_t(wire.size());
        return !fail_length;
    }
    // Returns 0 both at the simulated drop and once the wire is used up. pos must be set back to 0
    // before the same wire is read again.
    unsigned ReadValueBytes(void *dst, unsigned n) override {
        if (pos >= fail_after) return 0;
        // With at most 1000 bytes a call, a 20480-byte value takes at least 21 reads, so the
        // receiving code has to loop until it has the announced length.
        size_t take = std::min<size_t>({n, wire.size() - pos, 1000});  // the wire hands out short pieces
        memcpy(dst, wire.data() + pos, take);
        pos += take;
        return unsigned(take);
    }
    // The buffer is sized for count and then cut to what the stream really gave, so sent shows a
    // short stream. The announced length is kept apart because it may differ from the bytes sent.
    int SendValue(UTIStream *in, int, uint32_t count, uint32_t ann, void *) override {
        sent.resize(count);
        unsigned got = count ? in->Read(&sent[0], count) : 0;
        sent.resize(got);
        announced = ann;
        return 1;
    }
};

struct ConnFixture : ::testing::Test {
    a_request request;
    // Takes the address of request, so it must be declared after it; members are destroyed in
    // reverse order, which ends the scope first.
    RequestScope scope{&request};
    Connection connection;
    FakeClient client;
    a_conn_charset conn;
    ConnFixture() {
        conn.presentation = &client;
        conn.connection = &connection;
    }
    // The destructor body runs before any member is destroyed, so the converters are closed while
    // the request, its scope and the connection still exist.
    ~ConnFixture() override { conn.converters.Close(); }
    uint32_t error() const { return request.error.entry; }
};

TEST_F(ConnFixture, HolderPairsAndOutgoingChoice) {
    ASSERT_EQ(conn.converters.Init(cs("UTF-8"), cs("UTF-16"), cs("windows-1252"), cs("Shift_JIS")), 1);
    struct Row {
        const char *target;
        const char *source;
    };
    // Holders 0 to 3 convert into the first two sets given to Init, and 4 to 7 convert out of
    // them. Within each half the client set alternates fastest: holder 5 is Shift_JIS from UTF-8,
    // holder 6 windows-1252 from UTF-16.
    const Row rows[8] = {{"UTF-8", "windows-1252"},  {"UTF-8", "Shift_JIS"},    {"UTF-16", "windows-1252"},
                         {"UTF-16", "Shift_JIS"},    {"windows-1252", "UTF-8"}, {"Shift_JIS", "UTF-8"},
                         {"windows-1252", "UTF-16"}, {"Shift_JIS", "UTF-16"}};
    for (int i = 0; i < 8; ++i) {
        CharsetConverterBase *c = conn.converters.holder(i)->converter();
        EXPECT_EQ(c->target, cs(rows[i].target)) << i;
        EXPECT_EQ(c->source, cs(rows[i].source)) << i;
        EXPECT_TRUE(c->valid) << i;
    }
    struct Choice {
        int client;
        int db;
        int index;
    };
    // The index is 4, plus 1 if the client value is 13, plus 2 if the database value is 13; 12 and
    // 21 count alike. So {13, 12} gives 5 and {21, 13} gives 6. A value outside these on either
    // side gives -1, which stands for a null holder.
    const Choice choices[] = {{12, 12, 4}, {21, 12, 4}, {12, 21, 4}, {13, 12, 5}, {12, 13, 6},
                              {13, 13, 7}, {21, 13, 6}, {7, 12, -1}, {12, 99, -1}};
    for (const Choice &c : choices)
        EXPECT_EQ(conn.converters.OutgoingFor(c.client, c.db), c.index < 0 ? nullptr : conn.converters.holder(c.index))
            << c.client << "," << c.db;
    // The holder classes follow the pair: a table map into UTF-16, UTF-8 by
    // code, ICU for the multi-byte set, a pivot between two non-UTF-16 sets.
    EXPECT_NE(dynamic_cast<SBCSToUTF16MapCharsetConverter *>(conn.converters.holder(2)->converter()), nullptr);
    EXPECT_NE(dynamic_cast<ToUTF16ICUCharsetConverter *>(conn.converters.holder(3)->converter()), nullptr);
    EXPECT_NE(dynamic_cast<UTF16ToUTF8CharsetConverter *>(conn.converters.holder(0)->converter()) != nullptr ||
                  dynamic_cast<PivotCharsetConverter *>(conn.converters.holder(0)->converter()) != nullptr,
              false);
    EXPECT_NE(dynamic_cast<FromUTF16ICUCharsetConverter *>(conn.converters.holder(7)->converter()), nullptr);

    // Same sets on both sides: identity holders, nothing to convert outgoing.
    CharsetConverterBase *before = conn.converters.holder(1)->converter();
    // Only the third set changes, from windows-1252 to UTF-8. That alters the pairs of the even
    // holders and leaves the odd ones as they were.
    ASSERT_EQ(conn.converters.Rebind(cs("UTF-8"), cs("UTF-16"), cs("UTF-8"), cs("Shift_JIS")), 1);
    EXPECT_TRUE(conn.converters.holder(0)->converter()->IsIdentity());
    EXPECT_TRUE(conn.converters.holder(4)->converter()->IsIdentity());
    // The same arguments chose holder 4 before the rebind. That holder is now an identity, so null
    // tells the sender to skip conversion.
    EXPECT_EQ(conn.converters.OutgoingFor(12, 12), nullptr);
    EXPECT_EQ(conn.converters.holder(1)->converter(), before);  // unchanged pair keeps its converter
    EXPECT_NE(dynamic_cast<PivotCharsetConverter *>(conn.converters.holder(1)->converter()), nullptr);
}

TEST_F(ConnFixture, ShortValueFromTheClient) {
    ASSERT_EQ(conn.converters.Init(cs("UTF-8"), cs("UTF-16"), cs("windows-1252"), cs("windows-1252")), 1);
    // 250 bytes that each become three bytes of UTF-8 ("\x80" is the euro sign).
    std::string in(250, '\x80');
    a_dbstr *v =
        conn_value_from_client(&conn, reinterpret_cast<const uint8_t *>(in.data()), 250, 1, conn.converters.holder(0));
    ASSERT_NE(v, nullptr);
    // 250 input bytes times 3 gives 750, so a value that was short on the wire may need far more
    // room once converted.
    EXPECT_EQ(v->length, 750u);
    EXPECT_TRUE(str(v) == iconv("CP1252", "UTF-8", in));
    // The caller owns the returned string and releases it before v is used for the next result.
    dbstr_release(v);
    // Without conversion the bytes are copied; beyond the short form: null.
    v = conn_value_from_client(&conn, reinterpret_cast<const uint8_t *>("abc"), 3, 1, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(str(v), "abc");
    dbstr_release(v);
    // The length alone must lead to the refusal, since the buffer holds just one character and its
    // terminator. No error is raised, so a null result by itself does not tell a caller that the
    // connection failed.
    EXPECT_EQ(conn_value_from_client(&conn, reinterpret_cast<const uint8_t *>("x"), 252, 1, nullptr), nullptr);
    EXPECT_EQ(error(), uint32_t(ERR_SUCCESS));
}

TEST_F(ConnFixture, LongValueFromTheClient) {
    ASSERT_EQ(conn.converters.Init(cs("UTF-8"), cs("UTF-16"), cs("windows-1252"), cs("windows-1252")), 1);
    client.wire = cp1252_text(20 * 1024);
    for (int converted = 0; converted < 2; ++converted) {
        // The first pass leaves pos at the end of the wire; without the rewind the second would
        // read nothing.
        client.pos = 0;
        // The data pointer is null because the mark makes the bytes come from the client's
        // ReadLongLength and ReadValueBytes.
        a_dbstr *v = conn_value_from_client(&conn, nullptr, CONN_LONG_VALUE_MARK, 1,
                                            converted ? conn.converters.holder(0) : nullptr);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(str(v) == (converted ? iconv("CP1252", "UTF-8", client.wire) : client.wire));
        dbstr_release(v);
    }
    // The connection drops in the middle of the value: communication error.
    client.pos = 0;
    client.fail_after = 9000;
    EXPECT_EQ(conn_value_from_client(&conn, nullptr, CONN_LONG_VALUE_MARK, 1, conn.converters.holder(0)), nullptr);
    EXPECT_EQ(error(), uint32_t(ERR_COMM_ERROR));
    // The next case expects the same error code, so a leftover entry would let it pass without a
    // new error being raised.
    req_clear_error(&request.error);
    client.fail_length = true;
    EXPECT_EQ(conn_value_from_client(&conn, nullptr, CONN_LONG_VALUE_MARK, 1, nullptr), nullptr);
    EXPECT_EQ(error(), uint32_t(ERR_COMM_ERROR));
}

TEST_F(ConnFixture, LongValueInPiecesAndCancelBetweenThem) {
    ASSERT_EQ(conn.converters.Init(cs("UTF-8"), cs("UTF-16"), cs("windows-1252"), cs("windows-1252")), 1);
    std::string text = cp1252_text(20 * 1024);
    a_dbstr *src = dbstr_new_temp_from_bytes(text.data(), uint32_t(text.size()), 1);
    CSConverter *to_db = conn.converters.holder(0);

    a_dbstr *v = conn_convert_long_value(&conn, src, to_db);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(str(v) == iconv("CP1252", "UTF-8", text));
    EXPECT_EQ(error(), uint32_t(ERR_SUCCESS));
    dbstr_release(v);

    // A request cancelled before the value: the first 16384-byte piece is
    // converted, then the check between pieces raises the interrupt.
    Task *self = tsk_current_or_adopt();
    wrk_context_create(self);
    // The flag lives in the worker context, so the context has to be created for this task first.
    wrk_current()->cancel = 1;
    v = conn_convert_long_value(&conn, src, to_db);
    wrk_context_destroy(self);
    // An interrupted conversion still returns the part it finished, and the caller must release
    // it. Only the request's error shows that the value is incomplete.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(error(), uint32_t(ERR_INTERRUPTED));
    // Each windows-1252 character is one byte, so cutting the source at 16384 cannot split a
    // character and the expected text is exact.
    EXPECT_TRUE(str(v) == iconv("CP1252", "UTF-8", text.substr(0, 16384)));
    dbstr_release(v);

    // Sending converts first; with the interrupt pending nothing is sent.
    a_conn_column col{1, 0};
    client.sent.clear();
    // The worker context with its cancel flag is already gone; what stops the send is the
    // interrupt error still recorded in the request.
    EXPECT_EQ(conn_send_value_converted(&conn, &col, src, 1, UINT32_MAX, nullptr, conn.converters.holder(4)), 0);
    EXPECT_TRUE(client.sent.empty());
    dbstr_release(src);
}

TEST_F(ConnFixture, ConversionCheckVerdicts) {
    ASSERT_EQ(conn.converters.Init(cs("UTF-8"), cs("UTF-16"), cs("windows-1252"), cs("windows-1252")), 1);
    CSConverter *h = conn.converters.holder(4);  // windows-1252 <- UTF-8
    CSConverter u16;                             // UTF-16 <- UTF-8: malformed input only
    // This holder does not belong to the connection's set, so the fixture's Close does not reach
    // it and the test closes it itself.
    ASSERT_EQ(u16.Init(&cs_context(), cs("UTF-16"), cs("UTF-8")), 1);
    struct Case {
        char setting;
        const char *in;
        uint32_t entry;
        // True even in the rows that raise an error: the answer and the recorded entry are
        // separate results, and a caller needs both.
        bool answer;
        bool to_u16;
    };
    // C0 80 is an overlong form that UTF-8 forbids, and E2 82 is a three-byte character missing
    // its last byte. E6 97 A5 is well formed but has no place in windows-1252. The setting picks
    // an error for 'e', a warning for 'w' and silence for 'x'.
    const Case cases[] = {
        {'e', "ok", ERR_SUCCESS, true, false},
        {'e', "a\xC0\x80", ERR_BAD_CHAR_DATA, true, true},
        {'w', "a\xC0\x80", WARN_BAD_CHAR_DATA, true, true},
        {'x', "a\xC0\x80", ERR_SUCCESS, true, true},
        {'e', "a\xE2\x82", ERR_BAD_CHAR_DATA, true, true},
        {'e', "\xE6\x97\xA5", ERR_UNMAPPABLE_CHAR, true, false},
        {'w', "\xE6\x97\xA5", WARN_UNMAPPABLE_CHAR, true, false},
        {'x', "\xE6\x97\xA5", ERR_SUCCESS, true, false},
    };
    for (const Case &c : cases) {
        CSConverter *h = c.to_u16 ? &u16 : conn.converters.holder(4);
        req_clear_error(&request.error);
        conn.on_conversion_failure = c.setting;
        uint8_t out[32];
        size_t len;
        int r = h->ConvertBuffer(out, sizeof out, &len, reinterpret_cast<const uint8_t *>(c.in), strlen(c.in));
        EXPECT_EQ(conn_check_charset_conversion(&conn, r, h), c.answer) << c.setting << " " << hex(c.in);
        EXPECT_EQ(error(), c.entry) << c.setting << " " << hex(c.in) << " r=" << r
                                    << " status=" << int(h->converter()->status);
    }
    u16.Close();
    req_clear_error(&request.error);
    // The setting is still 'x' from the last row, yet the error is raised: an outright failure is
    // reported whatever the setting says.
    EXPECT_FALSE(conn_check_charset_conversion(&conn, kConvFailed, h));
    EXPECT_EQ(error(), uint32_t(ERR_CHARSET_CONVERSION_FAILED));
    // A holder with no converter for its pair.
    req_clear_error(&request.error);
    CSConverter none;
    none.Init(&cs_context(), nullptr, cs("UTF-8"));
    // The result code passed is 0, so the verdict comes from the holder's lack of a converter and
    // not from a failed conversion.
    EXPECT_FALSE(conn_check_charset_conversion(&conn, 0, &none));
    EXPECT_EQ(error(), uint32_t(ERR_BAD_CONVERTER));
}

TEST_F(ConnFixture, AnnouncedLengthOfBlankPaddedChar) {
    ASSERT_EQ(conn.converters.Init(cs("UTF-8"), cs("UTF-16"), cs("windows-1252"), cs("windows-1252")), 1);
    // Five bytes in UTF-8 but four in windows-1252, so the lengths before and after conversion can
    // be told apart.
    a_dbstr *v = dbstr_new_temp_from_bytes("caf\xC3\xA9", 5, DB_DOMAIN_CHAR);
    a_conn_column col{DB_DOMAIN_CHAR, 10};
    struct Case {
        uint32_t ansi;
        int transfer;
        uint32_t domain;
        uint32_t announced;
    };
    // The column width of 10 is announced only when the option is on, the column is CHAR and the
    // transfer is 7 or 8. Changing any one of these gives 4, the converted length.
    const Case cases[] = {{1, 7, DB_DOMAIN_CHAR, 10},
                          {1, 8, DB_DOMAIN_CHAR, 10},
                          {1, 1, DB_DOMAIN_CHAR, 4},
                          {0, 7, DB_DOMAIN_CHAR, 4},
                          {1, 7, 1, 4}};
    for (const Case &c : cases) {
        opt_set(&connection.options, OPT_ANSI_BLANKS, c.ansi);
        // Only the column's domain changes while the value stays CHAR, so the last row shows that
        // the column decides.
        col.domain = c.domain;
        EXPECT_EQ(conn_send_value_converted(&conn, &col, v, c.transfer, UINT32_MAX, nullptr, conn.converters.holder(4)),
                  1);
        // The data stays at four bytes even when 10 is announced; no blanks are added to the
        // stream.
        EXPECT_EQ(client.sent, "caf\xE9");
        EXPECT_EQ(client.announced, c.announced) << c.ansi << " " << c.transfer;
    }
    // The byte limit cuts what is sent, not the announcement.
    EXPECT_EQ(conn_send_value_converted(&conn, &col, v, 1, 2, nullptr, nullptr), 1);
    EXPECT_EQ(client.sent, "ca");
    // No converter is passed here, so the announcement is the original five bytes although the
    // limit lets only two through.
    EXPECT_EQ(client.announced, 5u);
    dbstr_release(v);
}

}  // namespace
