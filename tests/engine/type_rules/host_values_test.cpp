// Host buffers into values and values out through value_send_column to a
// recording presentation: every class round-trips; short and inconsistent
// buffers are refused with 633 before anything is read; calendar checks;
// NULL or empty strings by the flag; the catalog-domain rows.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/builtins/host_values.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_compile.h"
#include "engine/protocol/stub_pres.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/values/datetime.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/support/current_request.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/ut_stream.h"

namespace {

// The connection's presentation while a test runs: records each value
// written as (kind, wire type, bytes, announced length), "fixed" for values
// of 1, 2, 4 and 8 bytes, "value" for values sent whole, "long" for values
// sent in pieces, "null" and "error"; answers every column with the one
// description it was given.
struct Recorder final : StubPres {
    PresColumn next{};
    struct Write {
        std::string kind;
        uint32_t type;
        std::string bytes;
        uint32_t total;
    };
    std::vector<Write> writes;
    OnRequest *rq;
    explicit Recorder(OnRequest *on) : rq(on) {
        dfm_installCompiler();
        rq->conn.presentation = this;
    }
    ~Recorder() override { rq->conn.presentation = nullptr; }
    int NextColumnDescription(PresColumn &out) override {
        out = next;
        return 1;
    }
    int SendValue(int type, const uint8_t *bytes, uint32_t n, uint32_t total, void *, int) override {
        // A date or time goes out as the parts record whatever its text length.
        const uint32_t m = type == 6 || type == 13 || type == 14 || type == 17 ? uint32_t(sizeof(a_datetime_parts)) : n;
        writes.push_back({"value", uint32_t(type), std::string(reinterpret_cast<const char *>(bytes), m), total});
        return 1;
    }
    int SendFixedValue(uint32_t type, const uint8_t *data, uint32_t width) override {
        writes.push_back({"fixed", type, std::string(reinterpret_cast<const char *>(data), width), width});
        return 1;
    }
    int SendNull(uint32_t type, void *) override {
        writes.push_back({"null", type, "", 0});
        return 1;
    }
    int SendNoValue(uint32_t type) override {
        writes.push_back({"error", type, "", 0});
        return 1;
    }
    int BeginLongValue(int type, uint32_t, uint32_t total, void *, int) override {
        writes.push_back({"long", uint32_t(type), "", total});
        return 1;
    }
    int PutLongValuePiece(const uint8_t *bytes, uint32_t n) override {
        writes.back().bytes.append(reinterpret_cast<const char *>(bytes), n);
        return 1;
    }
    int EndLongValue(int) override { return 1; }
};

std::string datetime_bytes(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s, uint32_t us) {
    a_datetime_parts t;
    dt_parts_init(&t);
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.micros = us;
    return std::string(reinterpret_cast<const char *>(&t), sizeof t);
}
// The parts a record names (a time: its time of day alone).
std::string parts_text(const std::string &record, bool time_only) {
    a_datetime_parts t;
    if (record.size() != sizeof t) return "record of " + std::to_string(record.size()) + " bytes";
    memcpy(&t, record.data(), sizeof t);
    char text[64];
    if (time_only)
        snprintf(text, sizeof text, "%02d:%02d:%02d.%06u", t.hour, t.minute, t.second, unsigned(t.micros));
    else
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06u", t.year, t.month + 1, t.day, t.hour, t.minute,
                 t.second, unsigned(t.micros));
    return text;
}
template <typename T>
std::string le(T x) {
    return std::string(reinterpret_cast<const char *>(&x), sizeof x);
}

a_host_buffer buffer_of(const std::string &bytes, uint32_t domain, uint8_t flags = 0) {
    return a_host_buffer{reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()), flags, domain};
}

// Each class from a host buffer to a value and out again through
// value_send_column: strings of the column's class streamed, every other
// value through its one-expression presentation program, which gives the
// host bytes back (a date or time its parts).
TEST(HostValues, EveryClassRoundTripsThroughTheSendPath) {
    OnRequest rq;
    Recorder r(&rq);
    struct Case {
        uint32_t domain;
        std::string bytes;
        int value_class;
        const char *how;
    } cases[] = {
        {24, std::string("\x01", 1), 1, "fixed"},
        {19, std::string("\xfe", 1), 2, "fixed"},
        {1, le<int16_t>(-12345), 3, "fixed"},
        {22, le<uint16_t>(65535), 4, "fixed"},
        {2, le<int32_t>(-2000000000), 5, "fixed"},
        {38, le<int32_t>(77), 5, "fixed"},  // a bookmark is an int
        {21, le<uint32_t>(4000000000u), 6, "fixed"},
        {20, le<int64_t>(-9000000000000000000LL), 7, "fixed"},
        {23, le<uint64_t>(18000000000000000000ULL), 8, "fixed"},
        {3, std::string("\x05\x02\x12\x34\x5c", 5), 9, "value"},  // 123.45
        {27, std::string("\x03\x00\x04\x2d", 4), 9, "value"},     // -42 as decimal(3)
        {4, le<float>(1.5f), 10, "fixed"},
        {5, le<double>(-2.25e300), 11, "fixed"},
        {9, std::string("hello"), 12, "value"},
        {35, std::string("gr\xc3\xbc\xc3\x9f"), 13, "value"},
        {11, std::string("\x00\x01\x02", 3), 14, "value"},
        {29, std::string(16, '\x5a'), 15, "value"},
        {14, datetime_bytes(0, 0, 0, 10, 30, 15, 250000), 16, "value"},
        {6, datetime_bytes(2024, 1, 29, 0, 0, 0, 0), 17, "value"},
        {13, datetime_bytes(1999, 11, 31, 23, 59, 59, 999999), 18, "value"},
        {37, le<uint64_t>(0x0000123400005678ULL), 19, "fixed"},
        {30, std::string("\x03\x00\x00\x00\x05\x00\x00\x00", 8), 20, "value"},
        {32, std::string("<a/>"), 21, "value"},
        {12, std::string(700, '\x07'), 14, "long"},  // sent in pieces
    };
    bool seen[22] = {};
    for (const Case &c : cases) {
        a_value v;
        val_init(v);
        a_dfe_domain d;
        ASSERT_TRUE(host_value_to_value(v, buffer_of(c.bytes, c.domain), nullptr, &d, true)) << c.domain;
        ASSERT_FALSE(err_pending()) << c.domain;
        EXPECT_EQ(dtype_class_of(v.domain), c.value_class) << c.domain;
        EXPECT_EQ(d.storage_class(), c.value_class) << c.domain;
        seen[c.value_class] = true;
        r.writes.clear();
        r.next = PresColumn{1000, 0, c.domain};
        ASSERT_TRUE(value_send_column(v)) << c.domain << ": " << rq.entry();
        ASSERT_EQ(r.writes.size(), 1u) << c.domain;
        EXPECT_EQ(r.writes[0].kind, c.how) << c.domain;
        EXPECT_EQ(r.writes[0].type, c.value_class == 9 ? 3u : c.domain) << c.domain;
        if (c.value_class >= 16 && c.value_class <= 18) {
            EXPECT_EQ(parts_text(r.writes[0].bytes, c.value_class == 16), parts_text(c.bytes, c.value_class == 16))
                << c.domain;
        } else {
            EXPECT_EQ(r.writes[0].bytes, c.bytes) << c.domain;
        }
        val_release(v);
    }
    for (int cls = 1; cls <= 21; cls++) EXPECT_TRUE(seen[cls]) << "class " << cls;
}

// Values of another class than the column's: an integer in a text column
// goes out as its text through the int-to-text write (a text longer than
// the column is the column's error marker, with 633 under
// conversion_error); other values are converted to the column's class
// first; a pending error writes nothing.
TEST(HostValues, ValuesOfAnotherClassAreBroughtToTheColumns) {
    OnRequest rq;
    Recorder r(&rq);
    a_value v;
    val_init(v);
    ASSERT_TRUE(host_value_to_value(v, buffer_of(le<int16_t>(-321), 1), nullptr, nullptr, true));
    r.next = PresColumn{10, 0, 9};
    ASSERT_TRUE(value_send_column(v)) << rq.entry();
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0].kind, "value");
    EXPECT_EQ(r.writes[0].type, 9u);
    EXPECT_EQ(r.writes[0].bytes, "-321");
    r.writes.clear();
    r.next = PresColumn{3, 0, 9};
    EXPECT_FALSE(value_send_column(v));
    EXPECT_EQ(rq.entry(), 633u);
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0].kind, "error");
    rq.clear();
    // A date in a text column: its text; a string in an int column: the
    // number.
    r.writes.clear();
    ASSERT_TRUE(host_value_to_value(v, buffer_of(datetime_bytes(2024, 1, 29, 0, 0, 0, 0), 6), nullptr, nullptr, true));
    r.next = PresColumn{100, 0, 9};
    ASSERT_TRUE(value_send_column(v)) << rq.entry();
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0].kind, "value");
    EXPECT_EQ(r.writes[0].bytes, "2024-02-29");
    r.writes.clear();
    ASSERT_TRUE(host_value_to_value(v, buffer_of(std::string(" 77 "), 9), nullptr, nullptr, true));
    r.next = PresColumn{100, 0, 2};
    ASSERT_TRUE(value_send_column(v)) << rq.entry();
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0].kind, "fixed");
    EXPECT_EQ(r.writes[0].bytes, le<int32_t>(77));
    // Text that is no number: the conversion's error, nothing written.
    r.writes.clear();
    ASSERT_TRUE(host_value_to_value(v, buffer_of(std::string("x"), 9), nullptr, nullptr, true));
    EXPECT_FALSE(value_send_column(v));
    EXPECT_TRUE(err_pending());
    EXPECT_TRUE(r.writes.empty());
    // With an error pending nothing is written.
    ASSERT_TRUE(host_value_to_value(v, buffer_of(le<int32_t>(5), 2), nullptr, nullptr, false));
    EXPECT_FALSE(dfe_present_value(v, PresColumn{100, 0, 2}));
    EXPECT_TRUE(r.writes.empty());
    rq.clear();
    // A presentation that describes no column gets nothing.
    rq.conn.presentation = nullptr;
    StubPres plain;
    rq.conn.presentation = &plain;
    EXPECT_FALSE(value_send_column(v));
    rq.conn.presentation = &r;
    val_release(v);
}

TEST(HostValues, ShortAndInconsistentBuffersAreRefusedUnread) {
    OnRequest rq;
    struct Case {
        uint32_t domain;
        std::string bytes;
    } cases[] = {
        {2, std::string("\x01\x02\x03", 3)},                  // int in 3 bytes
        {20, std::string("\x01\x02\x03\x04", 4)},             // bigint in 4
        {24, std::string()},                                  // bit without its byte
        {3, std::string("\x0a\x02\x12", 3)},                  // precision 10 needs 6 digit bytes
        {3, std::string("\x00\x00\x0c", 3)},                  // precision 0
        {3, std::string("\x80\x00") + std::string(70, '\x11')},  // precision 128
        {3, std::string("\x03\x04\x12\x3c", 4)},              // scale above the precision
        {3, std::string("\x03\x00\xab\x3c", 4)},              // not decimal digits
        {6, datetime_bytes(2024, 1, 29, 0, 0, 0, 0).substr(0, 11)},
        {37, std::string("\x01\x02\x03\x04\x05\x06\x07", 7)},
    };
    for (const Case &c : cases) {
        // The bytes sit at the very end of a buffer of their own length, so
        // a read past them would leave it.
        std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
        a_host_buffer b{exact.empty() ? nullptr : exact.data(), uint32_t(exact.size()), 0, c.domain};
        a_value v;
        val_init(v);
        EXPECT_FALSE(host_value_to_value(v, b, nullptr, nullptr, true)) << c.domain << " " << c.bytes.size();
        EXPECT_EQ(rq.entry(), uint32_t(ERR_CANNOT_CONVERT)) << c.domain;
        EXPECT_TRUE(v.null) << c.domain;
        rq.clear();
        val_release(v);
    }
    // Without the error flag nothing is raised.
    a_value v;
    val_init(v);
    const std::string three("\x01\x02\x03", 3);
    EXPECT_FALSE(host_value_to_value(v, buffer_of(three, 2), nullptr, nullptr, false));
    EXPECT_FALSE(err_pending());
    // Catalog domains above 38 or without a type leave the value as it was.
    ASSERT_TRUE(host_value_to_value(v, buffer_of(le<int32_t>(5), 2), nullptr, nullptr, true));
    for (uint32_t bad : {39u, 1000u, 25u, 15u, 18u}) {
        EXPECT_FALSE(host_value_to_value(v, buffer_of(le<int32_t>(9), bad), nullptr, nullptr, true)) << bad;
        EXPECT_EQ(val_get_int64(v), 5) << bad;
        EXPECT_FALSE(err_pending()) << bad;
    }
    EXPECT_EQ(catalog_domain_info(39), nullptr);
    EXPECT_EQ(catalog_domain_info(25)->data_type, 34u);
    EXPECT_EQ(catalog_domain_info(38)->storage_class, 5u);
    val_release(v);
}

// One value record takes buffer after buffer: what it held before is
// released once, whatever class it was.
TEST(HostValues, AValueIsReusedAcrossBuffers) {
    OnRequest rq;
    a_value v;
    val_init(v);
    const std::string texts[] = {"first text", "second, longer text", ""};
    for (int round = 0; round < 50; round++) {
        for (const std::string &t : texts) {
            ASSERT_TRUE(host_value_to_value(v, buffer_of(t, 9), nullptr, nullptr, true));
            EXPECT_EQ(val_string_length(v), t.size());
        }
        // A second holder of the string the value holds keeps its one
        // reference when the value takes the next buffer.
        ASSERT_TRUE(host_value_to_value(v, buffer_of(texts[0], 9), nullptr, nullptr, true));
        a_value keep;
        val_init(keep);
        val_copy(keep, v);
        ASSERT_EQ(val_string(keep), val_string(v));
        const uint32_t shared = val_string(keep)->refs;
        ASSERT_GE(shared, 2u);
        ASSERT_TRUE(host_value_to_value(v, buffer_of(texts[1], 9), nullptr, nullptr, true));
        ASSERT_EQ(val_string(keep)->refs, shared - 1) << "the earlier string was released twice";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(val_get_bytes(keep)), val_string_length(keep)), texts[0]);
        val_release(keep);
        ASSERT_TRUE(host_value_to_value(v, buffer_of(std::string("\x05\x02\x12\x34\x5c", 5), 3), nullptr, nullptr, true));
        ASSERT_TRUE(host_value_to_value(v, buffer_of(le<int32_t>(round), 2), nullptr, nullptr, true));
        EXPECT_EQ(val_get_int64(v), round);
        ASSERT_TRUE(host_value_to_value(v, buffer_of(std::string(16, 'u'), 29), nullptr, nullptr, true));
        ASSERT_TRUE(host_value_to_value(v, buffer_of(le<double>(0.5), 5), nullptr, nullptr, true));
        // A refused buffer after a string leaves NULL.
        ASSERT_TRUE(host_value_to_value(v, buffer_of(texts[1], 9), nullptr, nullptr, true));
        EXPECT_FALSE(host_value_to_value(v, buffer_of(std::string("\x01\x02\x03", 3), 2), nullptr, nullptr, true));
        EXPECT_TRUE(v.null);
        rq.clear();
    }
    val_release(v);
}

TEST(HostValues, CalendarChecksAndStringFlags) {
    OnRequest rq;
    a_value v;
    val_init(v);
    // 31 February does not survive the trip through a timestamp.
    EXPECT_FALSE(host_value_to_value(v, buffer_of(datetime_bytes(2023, 1, 31, 0, 0, 0, 0), 6), nullptr, nullptr, true));
    EXPECT_EQ(rq.entry(), uint32_t(ERR_CANNOT_CONVERT));
    ASSERT_NE(req_error_param(&rq.req.error, 0), nullptr);
    EXPECT_STREQ(req_error_param(&rq.req.error, 0), "SQLDATETIME");
    EXPECT_TRUE(v.null);
    EXPECT_EQ(dtype_class_of(v.domain), 17);
    rq.clear();
    const std::string bad_times[] = {datetime_bytes(2023, 0, 1, 24, 0, 0, 0), datetime_bytes(2023, 0, 1, 0, 60, 0, 0),
                                     datetime_bytes(2023, 0, 1, 0, 0, 60, 0), datetime_bytes(2023, 0, 1, 0, 0, 0, 1000000),
                                     datetime_bytes(0, 0, 1, 0, 0, 0, 0), datetime_bytes(2023, 12, 1, 0, 0, 0, 0),
                                     datetime_bytes(2023, 0, 0, 0, 0, 0, 0)};
    for (const std::string &t : bad_times) {
        EXPECT_FALSE(host_value_to_value(v, buffer_of(t, 13), nullptr, nullptr, true));
        EXPECT_EQ(rq.entry(), uint32_t(ERR_CANNOT_CONVERT));
        rq.clear();
    }
    // The second timestamp domain with no date is a time.
    ASSERT_TRUE(host_value_to_value(v, buffer_of(datetime_bytes(0, 0, 0, 10, 30, 0, 0), 17), nullptr, nullptr, true));
    EXPECT_EQ(dtype_class_of(v.domain), 16);
    EXPECT_EQ(uint32_t(v.word0), 630u);
    // Zero-length strings by flag bit 0.
    const std::string empty;
    ASSERT_TRUE(host_value_to_value(v, buffer_of(empty, 9, HOST_ZERO_LENGTH_IS_NULL), nullptr, nullptr, true));
    EXPECT_TRUE(v.null);
    ASSERT_TRUE(host_value_to_value(v, buffer_of(empty, 9, 0), nullptr, nullptr, true));
    EXPECT_FALSE(v.null);
    EXPECT_EQ(val_string_length(v), 0u);
    val_release(v);
    // A NULL goes out as NULL of the column's wire domain; a skipped column
    // writes nothing.
    Recorder r(&rq);
    r.next = PresColumn{10, 0, 9};
    EXPECT_TRUE(value_send_column(*val_null_constant()));
    r.next.flags = PRES_COLUMN_SKIPPED;
    EXPECT_FALSE(value_send_column(*val_null_constant()));
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0].kind, "null");
    EXPECT_EQ(r.writes[0].type, 9u);
}

// Host text arrives in the client's character set: string, xml and
// nstring bytes are converted to the database's, binary bytes are not; a
// connection that converts nothing keeps the bytes as sent.
TEST(HostValues, TextIsConvertedFromTheClientsCharacterSet) {
    OnRequest rq;
    a_conn_charset charset;
    ASSERT_EQ(charset.converters.Init(cs_find_charset("UTF-8", kSchemeAny), cs_find_charset("UTF-8", kSchemeAny),
                                      cs_find_charset("windows-1252", kSchemeAny),
                                      cs_find_charset("windows-1252", kSchemeAny)),
              1);
    charset.connection = &rq.conn;
    struct Case {
        uint32_t domain;
        std::string sent, converting, plain;
    } cases[] = {
        {9, "gr\xfc\xdf", "gr\xc3\xbc\xc3\x9f", "gr\xfc\xdf"},        // varchar
        {32, "<a>\x80</a>", "<a>\xe2\x82\xac</a>", "<a>\x80</a>"},  // xml: the euro sign
        {35, "\xe9t\xe9", "\xc3\xa9t\xc3\xa9", "\xe9t\xe9"},          // nvarchar
        {11, "\xfc\x00\x01", std::string("\xfc\x00\x01", 3), std::string("\xfc\x00\x01", 3)},  // binary
        {9, "", "", ""},
    };
    for (const bool converting : {true, false}) {
        rq.conn.converts_charsets = converting;
        rq.conn.charset = &charset;
        for (const Case &c : cases) {
            const std::string sent = c.domain == 11 ? std::string("\xfc\x00\x01", 3) : c.sent;
            a_value v;
            val_init(v);
            ASSERT_TRUE(host_value_to_value(v, buffer_of(sent, c.domain), nullptr, nullptr, true)) << c.domain;
            ASSERT_FALSE(v.null) << c.domain;
            const uint8_t *p = val_get_bytes(v);
            const std::string got = p != nullptr ? std::string(reinterpret_cast<const char *>(p), val_string_length(v))
                                                 : std::string();
            EXPECT_EQ(got, converting ? c.converting : c.plain) << c.domain << (converting ? " converting" : "");
            val_release(v);
        }
    }
    // Out again: text brought to a string column's class leaves in the
    // client's character set; numbers made text are plain ASCII either way.
    rq.conn.converts_charsets = true;
    a_value v;
    val_init(v);
    const std::string utf8 = "gr\xc3\xbc\xc3\x9f";
    ASSERT_TRUE(val_set_string_bytes(v, nullptr, reinterpret_cast<const uint8_t *>(utf8.data()), utf8.size(), 15));
    ASSERT_TRUE(value_convert_for_output(9, v, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(val_get_bytes(v)), val_string_length(v)), "gr\xfc\xdf");
    Recorder r(&rq);
    ASSERT_TRUE(val_set_string_bytes(v, nullptr, reinterpret_cast<const uint8_t *>(utf8.data()), utf8.size(), 15));
    EXPECT_TRUE(value_write_column(v, PresColumn{100, 0, 9}, 100, true));
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0].bytes, "gr\xfc\xdf");
    val_release(v);
    val_init(v);
    val_set_int64(v, 5, -42, nullptr);
    ASSERT_TRUE(value_convert_for_output(9, v, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(val_get_bytes(v)), val_string_length(v)), "-42");
    val_release(v);
    rq.conn.converts_charsets = false;
    rq.conn.charset = nullptr;
    charset.converters.Close();
}

TEST(HostValues, WriteColumnStreamsStringsAndWritesInts) {
    OnRequest rq;
    a_value s, i, d;
    val_init(s);
    val_init(i);
    val_init(d);
    const std::string text = "abcdefghij";
    ASSERT_TRUE(host_value_to_value(s, buffer_of(text, 9), nullptr, nullptr, true));
    ASSERT_TRUE(host_value_to_value(i, buffer_of(le<int32_t>(-5), 2), nullptr, nullptr, true));
    ASSERT_TRUE(host_value_to_value(d, buffer_of(le<double>(2.5), 5), nullptr, nullptr, true));
    Recorder r(&rq);
    // A string cut to the byte limit; converted first to the column's class.
    EXPECT_TRUE(value_write_column(s, PresColumn{100, 0, 9}, 4, false));
    EXPECT_TRUE(value_write_column(s, PresColumn{100, 0, 33}, 100, true));
    EXPECT_TRUE(value_write_column(i, PresColumn{100, 0, 2}, 100, false));
    EXPECT_TRUE(value_write_column(d, PresColumn{100, 0, 5}, 100, false));
    EXPECT_TRUE(value_write_column(*val_null_constant(), PresColumn{100, 0, 2}, 100, false));
    ASSERT_EQ(r.writes.size(), 5u);
    EXPECT_EQ(r.writes[0].kind, "value");
    EXPECT_EQ(r.writes[0].bytes, "abcd");
    EXPECT_EQ(r.writes[0].total, 10u);
    EXPECT_EQ(r.writes[1].kind, "value");
    EXPECT_EQ(r.writes[1].type, 33u);
    EXPECT_EQ(r.writes[1].bytes, text);
    EXPECT_EQ(r.writes[2].kind, "fixed");
    EXPECT_EQ(r.writes[2].bytes, le<int32_t>(-5));
    EXPECT_EQ(r.writes[3].kind, "fixed");
    EXPECT_EQ(r.writes[3].type, 5u);
    EXPECT_EQ(r.writes[3].bytes, le<double>(2.5));
    EXPECT_EQ(r.writes[4].kind, "null");
    val_release(s);
    val_release(i);
    val_release(d);
}

TEST(HostValues, OutputOperationsAndSizeInfo) {
    uint32_t cls = 0;
    // A string written to an int column becomes the int write.
    EXPECT_EQ(output_operation(12, 384, 12, 5, false, &cls), 383u);
    EXPECT_EQ(cls, 5u);
    EXPECT_EQ(output_operation(12, 384, 12, 13, true, &cls), 385u);
    EXPECT_EQ(cls, 13u);
    EXPECT_EQ(output_operation(12, 384, 12, 12, false, &cls), 384u);
    EXPECT_EQ(output_operation(12, 384, 12, 15, true, &cls), 384u);
    EXPECT_EQ(cls, 12u);
    EXPECT_EQ(output_operation(5, 381, 5, 5, true, &cls), 381u);
    a_sizeinfo_description d{{11, 22}, 3, 0x40};
    uint32_t out[4];
    EXPECT_EQ(sizeinfo_pack(&d, 5, out), (3u << 16) | (5u << 8) | 0x40u);
    EXPECT_EQ(out[0], 11u);
    EXPECT_EQ(out[1], 22u);
    EXPECT_EQ(out[2], 5u);
    EXPECT_EQ(sizeinfo_pack(nullptr, 2, out), 2u << 8);
    EXPECT_EQ(out[0], 0u);
}

}  // namespace
