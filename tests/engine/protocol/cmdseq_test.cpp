// The command-sequence presentation between two stream connections joined
// by a loopback link: our server side writes, a client of our own (a second
// CmdSeqPres on the other connection) reads. Byte-exact items for each send
// as a table; every wire type described and sent, long values included,
// read back by the client; errors with their items 65, 135 and 134 in the
// client's character set; hostile items refused with the communication
// error; a client gone while the outcome is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "engine/catalog/catalog_user_types.h"
#include "engine/protocol/cmdseq_pres.h"
#include "engine/protocol/mirror_pres.h"
#include "engine/protocol/pres_factory.h"
#include "engine/protocol/tds/tds_pres.h"
#include "engine/request/request_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"
#include "engine/values/datetime.h"
#include "engine/values/user_types.h"
#include "tests/engine/net/net_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/test_files.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/converters.h"
#include "utils/messages/err_table.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_languages.h"
#include "utils/messages/msg_output.h"
#include "utils/messages/tres_res_file.h"

namespace {

constexpr uint8_t kSentinel = 250;  // an item type no send uses: ends a read-back

struct Item {
    uint8_t type;
    Bytes data;
    bool operator==(const Item &o) const { return type == o.type && data == o.data; }
};
std::ostream &operator<<(std::ostream &os, const Item &i) {
    os << "item " << int(i.type) << " [";
    for (uint8_t b : i.data) os << ' ' << int(b);
    return os << " ]";
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The server connection (writer) and the client's (reader), a database of
// windows-1252 with UTF-8 NCHAR, and a current request on a connection.
struct Wire : ::testing::Test {
    c_strm_buff_frlist_ord_list ordered{1460};
    TestPort port;
    TestNotifier server_events{1}, client_events{2};
    LoopLink *server_link = new LoopLink, *client_link = new LoopLink;
    c_strm_sconn *server, *client;
    Database &db = *new Database("pres", "/nonexistent/pres.db");
    Connection conn;
    a_request request;
    std::unique_ptr<RequestScope> scope;
    CmdSeqPres pres, peer;

    Wire() {
        PrintLog::get().install();
        msg_set_server_catalog(&PrintLog::get().catalog);
        server_link->peer = client_link;
        client_link->peer = server_link;
        server = new c_strm_sconn(nullptr, server_link, &port, ordered.default_list, nullptr, &server_events, 1);
        client = new c_strm_sconn(nullptr, client_link, &port, ordered.default_list, nullptr, &client_events, 2);
        server->register_conn();
        client->register_conn();
        db.charset = "windows-1252";
        db.charset2 = "UTF-8";
        conn.database = &db;
        request.connection = &conn;
        scope = std::make_unique<RequestScope>(&request);
        pres.AttachLink(server);
        peer.AttachLink(client);
        pres.SetClientVersion(5, 10);
        pres.AttachDatabase(&db);
        peer.AttachDatabase(&db);
    }
    ~Wire() override {
        scope.reset();
        conn.database = nullptr;
        db.Release();
        delete server;
        delete client;
    }

    // Everything the server sent since the last call, item by item; long
    // values as their marker's type with the whole value.
    std::vector<Item> sent() {
        EXPECT_EQ(server->put_empty_item(kSentinel, 0), STRM_OK);
        EXPECT_EQ(server->sync_point(), STRM_OK);
        std::vector<Item> out;
        for (;;) {
            uint8_t t;
            uint32_t n;
            const uint8_t *d;
            if (client->get_item(&t, &n, &d) != STRM_OK) {
                ADD_FAILURE() << "read failed";
                return out;
            }
            if (t == kSentinel) return out;
            if (n > STRM_ITEM_MAX_DATA) {
                uint32_t total;
                EXPECT_EQ(client->get_long_begin(&total), STRM_OK);
                Bytes v(total);
                uint32_t at = 0;
                while (at < total) {
                    uint32_t k = client->get_long_data(v.data() + at, total - at);
                    if (k == 0) break;
                    at += k;
                }
                EXPECT_EQ(client->get_long_end(), STRM_OK);
                out.push_back({t, v});
                continue;
            }
            out.push_back({t, d ? Bytes(d, d + n) : Bytes()});
        }
    }
    // What a client sends arrives at the server as one message.
    void client_sends(const std::vector<Item> &items) {
        for (const Item &i : items) ASSERT_EQ(client->put_value(i.type, i.data.data(), uint32_t(i.data.size()), 0), STRM_OK);
        ASSERT_EQ(client->sync_point(), STRM_OK);
    }
};

TEST_F(Wire, EachSendWritesItsItems) {
    a_datetime_parts ts;
    dt_parts_init(&ts);
    ts.year = 2026;
    ts.month = 11;
    ts.day = 17;
    ts.hour = 1;
    ts.minute = 2;
    ts.second = 3;
    ts.micros = 456000;
    uint8_t position[16];
    for (int i = 0; i < 16; ++i) position[i] = uint8_t(i + 1);
    const uint8_t i4[4] = {0x78, 0x56, 0x34, 0x12};
    struct Case {
        const char *name;
        std::function<int(CmdSeqPres &)> send;
        std::vector<Item> want;
    };
    std::vector<Case> cases = {
        {"ack", [](CmdSeqPres &p) { return p.SendAck(); }, {{10, {}}}},
        {"count", [](CmdSeqPres &p) { return p.SendCount(3, 0x01020304); }, {{67, {4, 3, 2, 1, 3}}}},
        {"count pair", [](CmdSeqPres &p) { return p.SendCountPair(12, 7, 0x100); },
         {{68, {7, 0, 0, 0, 0, 1, 0, 0, 12}}}},
        {"done kind 6", [](CmdSeqPres &p) { return p.SendDone(6, 0, 5); }, {{0, {}}}},
        {"done kind 7 sends nothing", [](CmdSeqPres &p) { return p.SendDone(7, 0, 5); }, {}},
        {"statement info kind 3 value 0", [](CmdSeqPres &p) { return p.SendStatementInfo(3, 0); }, {}},
        {"statement info kind 21", [](CmdSeqPres &p) { return p.SendStatementInfo(21, 0); }, {{30, {0, 0, 0, 14}}}},
        {"statement info value only", [](CmdSeqPres &p) { return p.SendStatementInfo(3, 0x102); },
         {{30, {2, 1, 0, 0}}}},
        {"handle", [](CmdSeqPres &p) { return p.SendHandle(0x0A0B0C0D); }, {{44, {0x0D, 0x0C, 0x0B, 0x0A}}}},
        {"handle again", [](CmdSeqPres &p) { return p.SendHandleAgain(9); }, {{44, {9, 0, 0, 0}}}},
        {"cursor handle", [](CmdSeqPres &p) { return p.SendCursorHandle(9); }, {{29, {9, 0, 0, 0}}}},
        {"result handle", [](CmdSeqPres &p) { return p.SendResultHandle(9); }, {{133, {9, 0, 0, 0}}}},
        {"message", [](CmdSeqPres &p) { return p.SendMessage(1, -7, "hello"); },
         {{2, {1, 0xF9, 0xFF, 0xFF, 0xFF}}, {135, bytes_of("hello")}}},
        {"raw data", [](CmdSeqPres &p) {
             const uint8_t st[4] = {1, 2, 3, 4}, tok[3] = {9, 8, 7}, sec[2] = {5, 6};
             return p.SendRawData(st, tok, 3, sec, 2);
         },
         {{18, {1, 2, 3, 4}}, {18, {9, 8, 7}}, {18, {5, 6}}}},
        {"int value", [&](CmdSeqPres &p) { return p.SendValue(2, i4, 4, 4, nullptr, 0); }, {{112, {0x78, 0x56, 0x34, 0x12}}}},
        {"fixed smallint", [&](CmdSeqPres &p) { return p.SendFixedValue(1, i4, 4); }, {{117, {0x78, 0x56}}}},
        {"fixed bit", [&](CmdSeqPres &p) { return p.SendFixedValue(24, i4, 4); }, {{106, {0x78}}}},
        {"varchar cut with its total", [](CmdSeqPres &p) {
             return p.SendValue(9, reinterpret_cast<const uint8_t *>("abcdef"), 3, 6, nullptr, 0);
         },
         {{102, le32(6)}, {125, bytes_of("abc")}}},
        {"timestamp as text, 10 bytes asked", [&](CmdSeqPres &p) {
             return p.SendValue(13, reinterpret_cast<const uint8_t *>(&ts), 10, 0, nullptr, 0);
         },
         {{102, le32(23)}, {119, bytes_of("2026-12-17")}}},
        {"timestamp structure", [&](CmdSeqPres &p) {
             return p.SendValue(17, reinterpret_cast<const uint8_t *>(&ts), 16, 16, nullptr, 0);
         },
         {{120, cat({0xEA, 0x07, 11, ts.weekday, uint8_t(ts.day_of_year), uint8_t(ts.day_of_year >> 8), 17, 1, 2, 3},
                    le32(456000))}}},
        {"null", [](CmdSeqPres &p) { return p.SendNull(2, nullptr); }, {{103, {}}}},
        {"no value", [](CmdSeqPres &p) { return p.SendNoValue(2); }, {{101, {}}}},
        {"positioned value", [&](CmdSeqPres &p) {
             p.BeginPositionedValues();
             int r = p.SendValue(2, i4, 4, 4, position, 0);
             p.EndPositionedValues();
             return r;
         },
         {{105, Bytes(position, position + 16)}, {112, {0x78, 0x56, 0x34, 0x12}}}},
        {"positioned null", [&](CmdSeqPres &p) {
             p.BeginPositionedValues();
             int r = p.SendNull(2, position);
             p.EndPositionedValues();
             return r;
         },
         {{105, Bytes(position, position + 16)}, {103, {}}}},
        {"describe int", [](CmdSeqPres &p) {
             return p.DescribeColumn(nullptr, "c1", 2, nullptr, nullptr, nullptr, 2, 0, 4, 0, 0, 0, 0);
         },
         {{82, {4, 0}}, {134, bytes_of("c1")}}},
        {"describe decimal", [](CmdSeqPres &p) {
             return p.DescribeColumn(nullptr, "d", 1, nullptr, nullptr, nullptr, 27, 0, 9, 0, 10, 2, 0);
         },
         {{80, {9, 0, 10, 2}}, {134, bytes_of("d")}}},
        {"describe varchar with scale", [](CmdSeqPres &p) {
             return p.DescribeColumn(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 9, 0, 40, 0x12345, 0, 1, 0);
         },
         {{95, {0x45, 0x23, 0, 0, 40, 1}}, {134, {}}}},
        {"describe nchar as char", [](CmdSeqPres &p) {
             return p.DescribeColumn(nullptr, "n", 1, nullptr, nullptr, nullptr, 34, 0, 8, 8, 0, 0, 0);
         },
         {{78, {8, 0, 0, 0, 8, 0}}, {134, bytes_of("n")}}},
        {"describe uniqueidentifier", [](CmdSeqPres &p) {
             return p.DescribeColumn(nullptr, "u", 1, nullptr, nullptr, nullptr, 29, 0, 16, 16, 0, 0, 0);
         },
         {{76, {36, 0, 0, 0, 16, 0}}, {74, bytes_of("uniqueidentifier")}, {134, bytes_of("u")}}},
        {"describe without name (flags 2)", [](CmdSeqPres &p) {
             return p.DescribeColumn(nullptr, "x", 1, nullptr, nullptr, nullptr, 32, 0, 0, 0, 0, 0, 2);
         },
         {{84, {0, 0, 0, 0, 0, 0}}, {74, bytes_of("xml")}}},
        {"any as text", [](CmdSeqPres &p) { return p.SendValue(0, reinterpret_cast<const uint8_t *>("t"), 1, 1, nullptr, 0); },
         {{134, bytes_of("t")}}},
        {"bookmark", [&](CmdSeqPres &p) { return p.SendValue(38, i4, 4, 4, nullptr, 0); }, {{127, {0x78, 0x56, 0x34, 0x12}}}},
        {"success outcome", [this](CmdSeqPres &p) { return p.SendStatus(&conn, true, true); }, {{66, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send(pres), 1);
        EXPECT_EQ(sent(), c.want);
        EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    }
}

TEST_F(Wire, OutcomeFoldsTheFlagsAndTheCount) {
    opt_set(&conn.options, OPT_CLOSE_ON_ENDTRANS, 1);
    opt_set(&conn.options, OPT_ANSI_CLOSE_CURSORS_ON_ROLLBACK, 1);
    request.end_flags = 8 | 16;
    conn.pending_count = 42;
    EXPECT_EQ(pres.SendStatus(&conn, true, true), 1);
    std::vector<Item> want = {{66, {}}, {67, cat(le32(8 | 32 | 16 | 64), {17})}, {67, cat(le32(42), {1})}};
    EXPECT_EQ(sent(), want);
    EXPECT_EQ(conn.pending_count, 0u);
    EXPECT_EQ(request.end_flags, 16u);
}

TEST_F(Wire, ErrorsArriveWithStateTextAndParametersInTheClientSet) {
    pres.SetCharSetByName("UTF-8");
    ASSERT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    // "Grüße" in the database's windows-1252.
    const char latin[] = "Gr\xFC\xDF" "e";
    err_raise2(ERR_BAD_CONVERTER, "windows-1252", latin);
    EXPECT_EQ(pres.SendStatus(&conn, true, false), 1);
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e";
    Bytes head = cat(le32(uint32_t(-891)), bytes_of("WC008HY000S1000"));
    std::vector<Item> want = {{65, head},
                              {135, bytes_of("Cannot convert between character sets windows-1252 and " + utf8)},
                              {134, bytes_of("windows-1252")},
                              {134, bytes_of(utf8)},
                              {0, {}},
                              {0, {}}};
    EXPECT_EQ(sent(), want);

    // A warning flag ends after the text; without parameters the error
    // still ends with two empty items.
    a_request_error_state e;
    req_clear_error(&e);
    req_set_error(&e, ERR_COMM_ERROR, nullptr, 0);
    EXPECT_EQ(pres.SendWarningFlag(&e, 0), 1);
    EXPECT_EQ(pres.SendError(&e), 1);
    Bytes comm = cat(le32(uint32_t(-85)), bytes_of("08W1208001" "08001"));
    std::vector<Item> want2 = {{132, {1}},
                               {65, comm},
                               {135, bytes_of("The connection to the client failed")},
                               {65, comm},
                               {135, bytes_of("The connection to the client failed")},
                               {0, {}},
                               {0, {}}};
    EXPECT_EQ(sent(), want2);
    req_clear_error(&e);
    EXPECT_EQ(pres.SendWarningFlag(&e, 0), 1);
    EXPECT_EQ(sent(), std::vector<Item>({{132, {0}}}));
}

// Every wire type: described and sent by the server, read back by the
// client's own presentation as the reverse maps type it (wire types 0 and 38
// have no reverse value map: their items are checked in the table above).
TEST_F(Wire, EveryWireTypeArrivesAsSent) {
    struct Sent {
        uint32_t wire;
        Bytes value;
    };
    a_datetime_parts ts;
    dt_parts_init(&ts);
    ts.year = 1999;
    ts.month = 0;
    ts.day = 31;
    ts.hour = 23;
    ts.minute = 59;
    ts.second = 58;
    ts.micros = 125000;
    const Bytes parts(reinterpret_cast<const uint8_t *>(&ts), reinterpret_cast<const uint8_t *>(&ts) + sizeof ts);
    std::vector<Sent> values;
    for (uint32_t w = 1; w <= 37; ++w) {
        if (w == 15 || w == 16 || w == 18 || w == 25 || w == 26) continue;  // no value form
        Bytes v;
        switch (w) {
        case 1: case 22: v = {0x34, 0x12}; break;
        case 2: case 4: case 21: v = le32(0xCAFE0000u + w); break;
        case 5: case 20: case 23: case 37: v = cat(le32(w), le32(0x80000000u)); break;
        case 19: case 24: v = {1}; break;
        case 6: case 13: case 14: case 17: v = parts; break;
        default: {
            // Long values above 250 bytes for the long kinds.
            size_t n = (w == 10 || w == 12 || w == 31 || w == 32 || w == 36) ? 700 + w : 5 + w;
            for (size_t i = 0; i < n; ++i) v.push_back(uint8_t('a' + (i * 7 + w) % 26));
        }
        }
        values.push_back({w, v});
    }
    ASSERT_EQ(pres.BeginBlock(0, 0), 1);
    for (const Sent &s : values)
        ASSERT_EQ(pres.DescribeColumn(nullptr, "c", 1, nullptr, nullptr, nullptr, s.wire, 0,
                                      uint32_t(s.value.size()), uint32_t(s.value.size()), 5, 0, 6),
                  1);
    for (const Sent &s : values) {
        // Dates go as text of their format's length (asked: 250).
        uint32_t n = (s.wire == 6 || s.wire == 13 || s.wire == 14) ? 250 : uint32_t(s.value.size());
        ASSERT_EQ(pres.SendValue(int(s.wire), s.value.data(), n, n, nullptr, 0), 1);
    }
    ASSERT_EQ(pres.SendStatus(&conn, false, false), 1);
    ASSERT_EQ(pres.Flush(), 1);

    auto read_wire = [](uint32_t w) -> uint32_t {
        switch (w) {
        case 7: return 8;  // string and char share their items
        case 28: case 29: return 11;
        case 30: return 9;
        case 31: case 32: return 10;
        case 33: return 34;
        case 37: return 23;
        default: return w;
        }
    };
    for (const Sent &s : values) {
        SCOPED_TRACE(s.wire);
        PresDescription d;
        ASSERT_EQ(peer.ReadDescription(d), 1);
        // Without an NCHAR choice NCHAR types are described as their CHAR twins.
        uint32_t want = s.wire >= 33 && s.wire <= 36 ? read_wire(s.wire - 26) : read_wire(s.wire);
        EXPECT_EQ(d.wire_type, want);
        EXPECT_EQ(d.kind, uint32_t(PRES_VALUE_TYPED));
        if (s.wire >= 29 && s.wire <= 32) {
            PresItem name;
            ASSERT_EQ(peer.ReadItem(name), 1);
            EXPECT_EQ(name.type, CS_ITEM_TYPE_NAME);
        }
    }
    for (const Sent &s : values) {
        SCOPED_TRACE(s.wire);
        PresInputValue v;
        uint32_t index;
        ASSERT_EQ(peer.ReadInputValue(v, index), 1);
        EXPECT_EQ(v.kind, PRES_VALUE_TYPED);
        EXPECT_EQ(v.wire_type, read_wire(s.wire));
        if (s.wire == 6 || s.wire == 13 || s.wire == 14 || s.wire == 17) {
            ASSERT_EQ(v.length, 16u);
            a_datetime_parts got;
            memcpy(&got, v.data, sizeof got);
            if (s.wire != 14) {
                EXPECT_EQ(got.year, ts.year);
                EXPECT_EQ(got.month, ts.month);
                EXPECT_EQ(got.day, ts.day);
            }
            if (s.wire != 6) {
                EXPECT_EQ(got.hour, ts.hour);
                EXPECT_EQ(got.minute, ts.minute);
                EXPECT_EQ(got.second, ts.second);
                EXPECT_EQ(got.micros, ts.micros);
            }
            continue;
        }
        Bytes got;
        if (v.length > 250) {
            uint32_t total;
            ASSERT_EQ(peer.ReadLongValueHeader(total), 1);
            got.resize(total);
            uint32_t at = 0, n = 0;
            while (at < total && peer.ReadLongValuePiece(got.data() + at, total - at, n) == 1 && n > 0) at += n;
            EXPECT_EQ(peer.SkipLongValue(), 1);
        } else {
            got.assign(v.data, v.data + v.length);
        }
        EXPECT_EQ(got, s.value);
    }
    PresItem end;
    ASSERT_EQ(peer.ReadItem(end), 1);
    EXPECT_EQ(end.type, CS_ITEM_SUCCESS);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
}

// Items a client sends that are short, of the wrong type or unknown are
// refused with the communication error; nothing is read past an item.
TEST_F(Wire, HostileInputIsRefused) {
    struct Case {
        const char *name;
        std::vector<Item> items;
        std::function<int(CmdSeqPres &)> read;
    };
    std::vector<Case> cases = {
        {"short int value", {{112, {1, 2}}}, [](CmdSeqPres &p) {
             PresInputValue v;
             uint32_t i;
             return p.ReadInputValue(v, i);
         }},
        {"unknown value item", {{99, {1}}}, [](CmdSeqPres &p) {
             PresInputValue v;
             uint32_t i;
             return p.ReadInputValue(v, i);
         }},
        {"bad date text", {{109, bytes_of("not a date")}}, [](CmdSeqPres &p) {
             PresInputValue v;
             uint32_t i;
             return p.ReadInputValue(v, i);
         }},
        {"short timestamp structure", {{120, Bytes(13, 1)}}, [](CmdSeqPres &p) {
             PresInputValue v;
             uint32_t i;
             return p.ReadInputValue(v, i);
         }},
        {"short 6-byte description", {{95, {1, 2, 3}}}, [](CmdSeqPres &p) {
             PresDescription d;
             return p.ReadDescription(d);
         }},
        {"short 4-byte description", {{80, {1, 2}}}, [](CmdSeqPres &p) {
             PresDescription d;
             return p.ReadDescription(d);
         }},
        {"renumber without its number", {{70, {1}}}, [](CmdSeqPres &p) {
             PresDescription d;
             return p.ReadDescription(d);
         }},
        {"short item for ReadShort", {{5, {1}}}, [](CmdSeqPres &p) {
             uint16_t v;
             return p.ReadShort(v);
         }},
        {"ReadInt of another type", {{44, {1, 2, 3, 4}}}, [](CmdSeqPres &p) {
             uint32_t v;
             return p.ReadInt(v);
         }},
        {"ReadEmpty with data", {{5, {1}}}, [](CmdSeqPres &p) { return p.ReadEmpty(); }},
        {"ReadText of another type", {{135, bytes_of("x")}}, [](CmdSeqPres &p) {
             char *t;
             return p.ReadText(t, nullptr);
         }},
        {"ReadTextInto too long for the buffer", {{134, bytes_of("abcdefgh")}}, [](CmdSeqPres &p) {
             char buffer[8], *t;
             return p.ReadTextInto(t, buffer, sizeof buffer);
         }},
        {"end of values of another type", {{17, Bytes(64, 1)}}, [](CmdSeqPres &p) {
             PresItem i;
             return p.ReadEndOfValues(i);
         }},
        {"two texts, the second no text", {{134, bytes_of("a")}, {135, bytes_of("b")}}, [](CmdSeqPres &p) {
             PresItem a, b;
             int r = p.ReadTwoTexts(a, b);
             pres_text_free(a.data);
             pres_text_free(b.data);
             return r;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        client_sends(c.items);
        EXPECT_EQ(c.read(pres), 0);
        EXPECT_EQ(request.error.entry, uint32_t(ERR_COMM_ERROR));
        req_clear_error(&request.error);
        pres.BeginRequestInput(true);
    }
}

TEST_F(Wire, ReadsTextsKeysAndDescriptions) {
    // Texts of 1 to 250 bytes are kept; 251 bytes give none.
    Bytes t251(251, 'x');
    client_sends({{134, bytes_of("first")}, {134, bytes_of("second")}, {134, t251}, {134, t251}});
    PresItem a, b;
    ASSERT_EQ(pres.ReadTwoTexts(a, b), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data), a.length), "first");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data), b.length), "second");
    // The texts live in the connection's heap (the current heap).
    const a_heap_handle current = heap_current();
    for (const uint8_t *t : {a.data, b.data}) {
        ASSERT_NE(heap_of(t), 0u);
        if (current)
            EXPECT_EQ(heap_of(t), current);
        else
            EXPECT_TRUE(heap_is_shared(heap_of(t)));  // the main heap is current
    }
    pres_text_free(a.data);
    pres_text_free(b.data);
    ASSERT_EQ(pres.ReadTwoTexts(a, b), 1);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(b.data, nullptr);
    pres.BeginRequestInput(true);

    // Keys: 80 bytes of type 18 give 64 bytes and the second form; 63 none.
    client_sends({{18, Bytes(80, 'k')}, {17, Bytes(63, 'k')}});
    char *key;
    bool second;
    ASSERT_EQ(pres.ReadKey(key, second), 1);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(key), std::string(64, 'k'));
    EXPECT_TRUE(second);
    EXPECT_NE(heap_of(key), 0u);
    pres_text_free(key);
    ASSERT_EQ(pres.ReadKey(key, second), 1);
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(second);
    pres.BeginRequestInput(true);

    // ReadText: a text item as new heap memory with its terminating zero.
    client_sends({{134, bytes_of("plain text")}});
    char *text = nullptr;
    ASSERT_EQ(pres.ReadText(text, nullptr), 1);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "plain text");
    EXPECT_NE(heap_of(text), 0u);
    pres_text_free(text);
    pres.BeginRequestInput(true);

    // A renumbering item of 5: the next description is 5, the one after 6.
    client_sends({{70, {5, 0}}, {82, {4, 0}}, {85, {0, 0, 12, 3}}, {73, {}}, {0, {}}});
    PresDescription d;
    ASSERT_EQ(pres.ReadDescription(d), 1);
    EXPECT_EQ(d.number, 5u);
    EXPECT_EQ(d.wire_type, 2u);
    EXPECT_EQ(d.length, 2u);
    ASSERT_EQ(pres.ReadDescription(d), 1);
    EXPECT_EQ(d.number, 6u);
    EXPECT_EQ(d.wire_type, 3u);
    EXPECT_EQ(d.precision, 12);
    EXPECT_EQ(d.scale, 3);
    EXPECT_EQ(d.length, 24u);
    ASSERT_EQ(pres.ReadDescription(d), 1);
    EXPECT_EQ(d.kind, uint32_t(PRES_VALUE_NONE));
    ASSERT_EQ(pres.ReadDescription(d), 1);
    EXPECT_EQ(d.kind, uint32_t(PRES_VALUE_END));
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
}

TEST_F(Wire, RequestedValuesFollowTheClientsDescription) {
    // A varchar of 3 asked: the first 3 bytes with the total; a marker: no send.
    client_sends({{95, {3, 0, 0, 0, 3, 0}}, {73, {}}, {82, {4, 0}}});
    const uint8_t text[] = "abcdef";
    EXPECT_EQ(pres.SendRequestedValue(text, 6, false), 1);
    EXPECT_EQ(pres.SendRequestedValue(text, 6, false), 1);
    EXPECT_EQ(sent(), std::vector<Item>({{102, le32(6)}, {125, bytes_of("abc")}}));
    // A number asked for a text: no value, or -157 when conversion errors are asked for.
    opt_set(&conn.options, OPT_CONVERSION_ERROR, 0);
    EXPECT_EQ(pres.SendRequestedValue(text, 6, false), 1);
    EXPECT_EQ(sent(), std::vector<Item>({{101, {}}}));
    client_sends({{82, {4, 0}}, {82, {4, 0}}});
    opt_set(&conn.options, OPT_CONVERSION_ERROR, 1);
    EXPECT_EQ(pres.SendRequestedValue(text, 6, false), 0);
    EXPECT_EQ(err_table[request.error.entry].sqlcode, -157);
    req_clear_error(&request.error);
    // Without data: NULL when asked, else nothing and 0.
    EXPECT_EQ(pres.SendRequestedValue(nullptr, 0, true), 1);
    EXPECT_EQ(sent(), std::vector<Item>({{103, {}}}));
}

// Positioned mode without a position: the status -608 and nothing for a
// value; NULL and no-value still go (a positioned fetch can give NULL).
TEST_F(Wire, PositionedModeWithoutAPosition) {
    const uint8_t i4[4] = {1, 2, 3, 4};
    pres.BeginPositionedValues();
    EXPECT_EQ(pres.SendValue(2, i4, 4, 4, nullptr, 0), 1);
    EXPECT_EQ(sent(), std::vector<Item>());
    EXPECT_EQ(err_table[request.error.entry].sqlcode, -608);
    req_clear_error(&request.error);
    EXPECT_EQ(pres.SendNull(2, nullptr), 1);
    EXPECT_EQ(pres.SendNoValue(2), 1);
    EXPECT_EQ(sent(), std::vector<Item>({{103, {}}, {101, {}}}));
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    pres.EndPositionedValues();
}

TEST_F(Wire, FixedValueOfAnUnfixedTypeFailsTheRequest) {
    const uint8_t d[4] = {1, 2, 3, 4};
    EXPECT_EQ(pres.SendFixedValue(9, d, 4), 0);
    EXPECT_EQ(err_table[request.error.entry].sqlcode, -300);
    EXPECT_EQ(sent(), std::vector<Item>());
}

// A client gone while the outcome is sent (its link ended the connection,
// as a link does at end of file): SendStatus answers the failure and sends
// nothing more; once the connections are gone every buffer is back.
TEST_F(Wire, OutcomeToAClientThatIsGone) {
    const uint8_t big[200] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pres.SendValue(11, big, 200, 200, nullptr, 0), 1);
    server->terminate(0);
    err_raise2(ERR_BAD_CONVERTER, "a", "b");
    conn.pending_count = 3;
    EXPECT_EQ(pres.SendStatus(&conn, true, true), 0);
    EXPECT_EQ(conn.pending_count, 3u);  // nothing more was tried
    EXPECT_EQ(pres.Flush(), 0);
    EXPECT_GE(server->get_state(), 6);
    delete server;
    delete client;
    server = client = nullptr;
    EXPECT_EQ(ordered.free_buffers.load(), ordered.total_buffers.load());
}

// A database's user types for the descriptions' type names: names kept in
// a list (their entries stand for the interned ones), one catalog row.
struct ListNames final : DbNameTable {
    a_name_entry *Intern(const char *name, uint32_t length) override {
        texts.emplace_back(name, length);
        return reinterpret_cast<a_name_entry *>(&texts.back());
    }
    const a_name_entry *Canonical(const a_name_entry *e) override { return e; }
    void Release(a_name_entry *) override {}
    const char *Text(const a_name_entry *e, uint32_t *length) override {
        const std::string *t = reinterpret_cast<const std::string *>(e);
        *length = uint32_t(t->size());
        return t->data();
    }
    std::list<std::string> texts;
};
struct OneTypeDatabase final : UdtDatabase {
    a_user_type_set *UserTypes() override { return &set; }
    DbNameTable *Names() override { return &names; }
    bool BeingCreated() override { return false; }
    bool ScanUserTypes(void (*fn)(void *, const UserTypeRow &), void *arg) override {
        UserTypeRow r{};
        r.type_id = 101;
        r.base_null = true;
        r.catalog_type_id = 2;
        r.nulls = 'Y';
        r.name = "Gr\xFC\xDF" "e";  // in the database's windows-1252
        r.name_length = 5;
        fn(arg, r);
        return true;
    }
    a_user_type_set set{};
    ListNames names;
};
OneTypeDatabase *g_types_of_pres_db = nullptr;
Database *g_pres_db = nullptr;

// A column of a user-defined type is described with the type's name (item
// 74, in the client's set) between its description and its name; an id no
// type has, or no source of user types, gives none.
TEST_F(Wire, UserTypesAreDescribedByName) {
    OneTypeDatabase types;
    udt_load_all(&types);
    g_types_of_pres_db = &types;
    g_pres_db = &db;
    pres_set_user_type_source([](Database *d) -> UdtDatabase * { return d == g_pres_db ? g_types_of_pres_db : nullptr; });
    pres.SetCharSetByName("UTF-8");
    ASSERT_EQ(pres.DescribeColumn(nullptr, "c", 1, nullptr, nullptr, nullptr, 2, 101, 4, 0, 0, 0, 0), 1);
    ASSERT_EQ(pres.DescribeColumn(nullptr, "d", 1, nullptr, nullptr, nullptr, 2, 102, 4, 0, 0, 0, 0), 1);
    pres_set_user_type_source(nullptr);
    ASSERT_EQ(pres.DescribeColumn(nullptr, "e", 1, nullptr, nullptr, nullptr, 2, 101, 4, 0, 0, 0, 0), 1);
    // The process's own source, the database's catalog: this database has
    // no readable catalog, so no name and no error.
    pres_set_user_type_source(cat_user_types);
    ASSERT_EQ(pres.DescribeColumn(nullptr, "f", 1, nullptr, nullptr, nullptr, 2, 101, 4, 0, 0, 0, 0), 1);
    std::vector<Item> want = {{82, {4, 0}}, {74, bytes_of("Gr\xC3\xBC\xC3\x9F" "e")}, {134, bytes_of("c")},
                              {82, {4, 0}}, {134, bytes_of("d")},
                              {82, {4, 0}}, {134, bytes_of("e")},
                              {82, {4, 0}}, {134, bytes_of("f")}};
    EXPECT_EQ(sent(), want);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    udt_free_all(&types);
    g_types_of_pres_db = nullptr;
}

// Texts of any length as a statement arrives: one item, or a long value over
// many packets, converted into the database's set; a text above its bound
// -890, an item of another type -85, a character the database's set lacks
// refused by the connection's conversion rule.
TEST_F(Wire, LongTextsArriveWholeAndConverted) {
    pres.SetCharSetByName("UTF-8");  // the client's set; the database's is windows-1252
    ASSERT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    auto send_long = [this](const std::string &t) {
        ASSERT_EQ(client->put_long_begin(CS_ITEM_PARAMETER, uint32_t(t.size()), 0), STRM_OK);
        // Writes of odd sizes: the reader must not depend on them.
        for (size_t at = 0; at < t.size(); at += 777)
            ASSERT_EQ(client->put_long_data(t.data() + at, uint32_t(std::min<size_t>(777, t.size() - at)), 0), STRM_OK);
        ASSERT_EQ(client->put_long_end(0), STRM_OK);
        ASSERT_EQ(client->sync_point(), STRM_OK);
    };
    std::string utf8_text, latin_text;
    for (int i = 0; i < 900; ++i) {
        utf8_text += "x\xC3\xBC";  // x, u with diaeresis
        latin_text += "x\xFC";
    }
    struct Case {
        const char *name;
        std::function<void()> send;
        uint32_t limit;
        int sqlcode;  // 0: read, with `want`
        std::string want;
    };
    const Case cases[] = {
        {"one item", [&] { client_sends({{134, bytes_of("SELECT \xC3\xBC")}}); }, 1000, 0, "SELECT \xFC"},
        {"empty item", [&] { client_sends({{134, {}}}); }, 1000, 0, ""},
        {"long value over many packets", [&] { send_long(utf8_text); }, 1u << 20, 0, latin_text},
        {"long value at its bound", [&] { send_long(utf8_text); }, uint32_t(utf8_text.size()), 0, latin_text},
        {"long value above its bound", [&] { send_long(utf8_text); }, uint32_t(utf8_text.size() - 1), -890, ""},
        {"item above its bound", [&] { client_sends({{134, bytes_of("abcdef")}}); }, 5, -890, ""},
        {"another item type", [&] { client_sends({{135, bytes_of("abc")}}); }, 1000, -85, ""},
        // A character the database's set does not hold: the connection's
        // on_charset_conversion_failure decides (an error here).
        {"a character windows-1252 lacks", [&] { client_sends({{134, bytes_of("a\xE4\xB8\xAD")}}); }, 1000, -881, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        char *text = nullptr;
        uint32_t n = 0;
        int r = pres.ReadLongText(text, n, c.limit);
        if (c.sqlcode == 0) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
            EXPECT_EQ(std::string(text ? text : "", n), c.want);
            if (text) {
                EXPECT_EQ(text[n], '\0');
            }
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(err_table[request.error.entry].sqlcode, c.sqlcode);
        }
        free(text);
        req_clear_error(&request.error);
        pres.BeginRequestInput(true);
    }
    // Nothing of a refused value is left for the next request to read.
    client_sends({{134, bytes_of("next")}});
    char *text = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(pres.ReadLongText(text, n, 100), 1);
    EXPECT_EQ(std::string(text, n), "next");
    free(text);
}

// A long input value read in parts: NextPieceLength tells what is still to
// come, 0 once the value is complete.
TEST_F(Wire, LongInputValuesTellWhatIsLeft) {
    std::string v(1000, 'q');
    for (size_t i = 0; i < v.size(); ++i) v[i] = char('a' + i % 26);
    ASSERT_EQ(client->put_long_begin(114, uint32_t(v.size()), 0), STRM_OK);
    ASSERT_EQ(client->put_long_data(v.data(), uint32_t(v.size()), 0), STRM_OK);
    ASSERT_EQ(client->put_long_end(0), STRM_OK);
    ASSERT_EQ(client->sync_point(), STRM_OK);
    PresInputValue in;
    uint32_t index;
    ASSERT_EQ(pres.ReadInputValue(in, index), 1);
    EXPECT_GT(in.length, 250u);
    EXPECT_EQ(in.wire_type, 10u);
    uint32_t total = 0;
    ASSERT_EQ(pres.ReadLongValueHeader(total), 1);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(pres.NextPieceLength(), 1000u);
    std::string got;
    uint8_t buffer[300];
    for (uint32_t left = 300; left > 0; left = pres.NextPieceLength()) {
        uint32_t k = pres.ReadPiece(buffer, left < sizeof buffer ? left : uint32_t(sizeof buffer));
        ASSERT_GT(k, 0u);
        got.append(reinterpret_cast<char *>(buffer), k);
        EXPECT_EQ(pres.NextPieceLength(), 1000u - got.size());
    }
    EXPECT_EQ(got, v);
    EXPECT_EQ(pres.FinishReceive(), 1);
    EXPECT_EQ(pres.NextPieceLength(), 0u);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
}

// Received timestamps (as text and as the structure) are cut by the
// connection's increment while truncate_timestamp_values is on; dates,
// times and the option off leave them as sent.
TEST_F(Wire, ReceivedTimestampsFollowTruncateTimestampValues) {
    uint8_t structure[14] = {0xEA, 0x07, 11, 0, 0, 0, 17, 1, 2, 3};
    const uint32_t micros = 456789;
    structure[10] = uint8_t(micros);
    structure[11] = uint8_t(micros >> 8);
    structure[12] = uint8_t(micros >> 16);
    structure[13] = 0;
    struct Case {
        uint8_t item;
        Bytes data;
        bool on;
        uint32_t increment;
        uint32_t want_micros;
    };
    const Bytes text = bytes_of("2026-12-17 01:02:03.456789");
    const Case cases[] = {
        {119, text, true, 1000, 456000},        {119, text, true, 100000, 400000},
        {119, text, false, 1000, 456789},       {120, Bytes(structure, structure + 14), true, 1000, 456000},
        {120, Bytes(structure, structure + 14), false, 1000, 456789},
        {118, bytes_of("01:02:03.456789"), true, 1000, 456789},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.item) * 10 + c.on);
        opt_set(&conn.options, OPT_TRUNCATE_TIMESTAMP_VALUES, c.on ? 1 : 0);
        opt_set(&conn.options, OPT_DEFAULT_TIMESTAMP_INCREMENT, c.increment);
        client_sends({{c.item, c.data}});
        PresInputValue in;
        uint32_t index;
        ASSERT_EQ(pres.ReadInputValue(in, index), 1);
        ASSERT_EQ(in.length, 16u);
        a_datetime_parts got;
        memcpy(&got, in.data, sizeof got);
        EXPECT_EQ(got.micros, c.want_micros);
        EXPECT_EQ(got.second, 3);
        EXPECT_EQ(got.minute, 2);
        if (c.item != 118) {
            EXPECT_EQ(got.year, 2026);
            EXPECT_EQ(got.day, 17);
        }
        EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
        pres.BeginRequestInput(true);
    }
}

// The errors a presentation sends go to the request log while it is on:
// the outcome and the error that ends a result set, one line each with the
// connection, SQLCODE and the message text; nothing for success or off.
TEST_F(Wire, SentErrorsAreRecordedInTheRequestLog) {
    const std::string dir = make_scratch_dir("reqlog");
    ASSERT_FALSE(dir.empty());
    const std::string log = dir + "/requests.log";
    conn.number = 7;
    err_raise2(ERR_BAD_CONVERTER, "windows-1252", "UTF-8");
    EXPECT_EQ(pres.SendStatus(&conn, false, false), 1);  // logging off: no file
    req_clear_error(&request.error);
    ASSERT_TRUE(reqlog_start(log.c_str()));
    err_raise2(ERR_BAD_CONVERTER, "windows-1252", "UTF-8");
    EXPECT_EQ(pres.SendStatus(&conn, false, false), 1);
    req_clear_error(&request.error);
    EXPECT_EQ(pres.SendStatus(&conn, false, false), 1);  // success: nothing
    a_request_error_state e;
    req_clear_error(&e);
    req_set_error(&e, ERR_COMM_ERROR, nullptr, 0);
    EXPECT_EQ(pres.SendWarningFlag(&e, 0), 1);
    reqlog_stop();
    sent();
    const std::string lines = read_file(log);
    EXPECT_NE(lines.find(" E,7,0,-891,Cannot convert between character sets windows-1252 and UTF-8\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(" E,7,0,-85,The connection to the client failed\n"), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    conn.number = 0;
    remove_tree(dir);
}

// Character sets chosen by name: the special names and an empty one take
// the database's set, unknown names -868 (and the database's set), a UTF-16
// NCHAR set -869 with nothing changed; NCHAR follows CHAR until chosen.
TEST(CharsetsByName, TableOfNames) {
    Database &db = *new Database("names", "/nonexistent/names.db");
    db.charset = "windows-1252";
    db.charset2 = "UTF-8";
    Connection conn;
    conn.database = &db;
    a_request request;
    request.connection = &conn;
    RequestScope scope(&request);
    const CharsetDef *db_char = cs_find_charset("windows-1252", kSchemeAny);
    const CharsetDef *utf8 = cs_find_charset("UTF-8", kSchemeAny);
    ASSERT_NE(db_char, nullptr);
    ASSERT_NE(utf8, nullptr);
    struct Case {
        const char *name;
        int sqlcode;
        const CharsetDef *want;
    };
    const Case cases[] = {
        {"UTF-8", 0, utf8},           {"utf8", 0, utf8},      {"NONE", 0, db_char}, {"Null", 0, db_char},
        {"UNSPECIFIED", 0, db_char},  {"unknown", 0, db_char}, {"", 0, db_char},     {nullptr, 0, db_char},
        {"no-such-set", -868, db_char},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(none)");
        CmdSeqPres p;
        p.AttachDatabase(&db);
        p.SetCharSet(utf8);
        p.SetCharSetByName(c.name);
        EXPECT_EQ(err_table[request.error.entry].sqlcode, c.sqlcode);
        EXPECT_EQ(p.CharSet(), c.want);
        EXPECT_EQ(p.NcharCharSet(), c.want);  // NCHAR not chosen: it follows
        req_clear_error(&request.error);
    }
    // Every set the converters cannot serve from the database's set is
    // refused with -870 and the previous set stays.
    int refused = 0;
    for (int i = 0; i < cs_count(); ++i) {
        const CharsetDef *set = cs_row(i);
        if (set == nullptr) continue;
        CSConverter probe;
        bool converts = probe.Init(&cs_context(), set, db_char) == 1;
        CmdSeqPres p;
        p.AttachDatabase(&db);
        p.SetCharSet(utf8);
        p.SetCharSetByName(set->name());
        SCOPED_TRACE(set->name());
        if (converts) {
            EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
            EXPECT_EQ(p.CharSet(), set);
        } else {
            ++refused;
            EXPECT_EQ(err_table[request.error.entry].sqlcode, -870);
            EXPECT_EQ(p.CharSet(), utf8);
        }
        req_clear_error(&request.error);
    }
    RecordProperty("refused", refused);

    // NCHAR: UTF-16 refused, nothing changes; a chosen set stops following.
    CmdSeqPres p;
    p.AttachDatabase(&db);
    p.SetNcharCharSetByName("UTF-16");
    EXPECT_EQ(err_table[request.error.entry].sqlcode, -869);
    EXPECT_EQ(p.NcharCharSet(), db_char);
    EXPECT_FALSE(p.NcharChosen());
    req_clear_error(&request.error);
    p.SetNcharCharSetByName("UTF-8");
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    EXPECT_EQ(p.NcharCharSet(), utf8);
    EXPECT_TRUE(p.NcharChosen());
    p.SetCharSetByName("UTF-8");
    p.SetCharSetByName("windows-1252");
    EXPECT_EQ(p.CharSet(), db_char);
    EXPECT_EQ(p.NcharCharSet(), utf8);
    conn.database = nullptr;
    db.Release();
}

TEST(PresDefaults, StubAndFactory) {
    StubPres stub;
    PresItem header;
    EXPECT_EQ(stub.ReadRequestHeader(header), 0);
    EXPECT_EQ(header.type, PRES_REQUEST_NOTHING);
    EXPECT_EQ(header.data, nullptr);
    EXPECT_EQ(stub.MaxValueLength(2), 1);
    EXPECT_EQ(stub.MaxValueLength(1), 2147483647);
    CmdSeqPres c;
    EXPECT_EQ(c.MaxValueLength(2), 1);
    EXPECT_EQ(c.MaxValueLength(3), 32765);
    EXPECT_STREQ(c.ClientLibraryName(), "CmdSeq");
    EXPECT_EQ(c.LinkKind(), 4);

    c_strm_sconn bare;
    void *made = pres_create_for_protocol(&bare, 1);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(static_cast<CmdSeqPres *>(static_cast<Pres *>(made))->Link(), &bare);
    // Protocol 2 makes the TDS presentation, 3 the mirroring one; others
    // none.
    void *tds = pres_create_for_protocol(&bare, 2);
    ASSERT_NE(tds, nullptr);
    EXPECT_NE(dynamic_cast<TDSPres *>(static_cast<Pres *>(tds)), nullptr);
    pres_release(tds);
    void *mirror = pres_create_for_protocol(&bare, 3);
    ASSERT_NE(mirror, nullptr);
    ASSERT_NE(dynamic_cast<MirrorPres *>(static_cast<Pres *>(mirror)), nullptr);
    EXPECT_EQ(dynamic_cast<MirrorPres *>(static_cast<Pres *>(mirror))->link(), &bare);
    pres_release(mirror);
    EXPECT_EQ(pres_create_for_protocol(&bare, 4), nullptr);
    EXPECT_EQ(conn_link_presentation(nullptr), srv_default_pres());
    EXPECT_EQ(conn_link_presentation(&bare), srv_default_pres());
    bare.presentation = made;
    EXPECT_EQ(conn_link_presentation(&bare), static_cast<Pres *>(made));
    bare.presentation = nullptr;
    pres_release(made);

    HasResultPres r;
    r.DescribeColumn(nullptr, "c", 1, nullptr, nullptr, nullptr, 10, 0, 0x4000, 0, 0, 0, 0);
    EXPECT_FALSE(r.has_result);
    r.DescribeColumn(nullptr, "c", 1, nullptr, nullptr, nullptr, 2, 0, 4, 0, 0, 0, 0);
    EXPECT_TRUE(r.has_result);
}

}  // namespace

namespace {

// A connection's own catalogs take the message files of the client's
// language from the process's registry (English behind them); a language
// without a file of its own leaves them their files.
TEST(CatalogLanguages, OwnCatalogsTakeTheFilesOfTheClientsLanguage) {
    msg_language_files registry;
    registry.init();
    msg_set_process_language_files(&registry);
    {
        // A language of the table without a message file in the build.
        int other = -1;
        for (int i = 1; i < MSG_LANGUAGE_COUNT && other < 0; ++i) {
            int status = 0;
            if (lang_by_index(i) != nullptr && registry.file_for(lang_by_index(i), &status) == nullptr) other = i;
        }
        ASSERT_GT(other, 0);
        CmdSeqPres p;
        UTResFile *before = p.Messages()->files[0];
        p.SetLanguage(other);
        EXPECT_EQ(p.Messages()->files[0], before);
        EXPECT_EQ(p.DatabaseMessages()->files[0], before);
        p.SetLanguage(0);
        int status = 0;
        UTTresResFile *english = registry.file_for(lang_by_index(0), &status);
        ASSERT_NE(english, nullptr) << "the build's English message file, status " << status;
        EXPECT_EQ(p.Messages()->files[0], static_cast<UTResFile *>(english));
        EXPECT_EQ(p.DatabaseMessages()->files[0], static_cast<UTResFile *>(english));
        EXPECT_EQ(p.Language(), 0);
        // Texts come from that file.
        char text[256];
        EXPECT_GT(msg_format_strings(p.Messages(), 2509, text, sizeof text, nullptr, 0), 0u);
    }
    msg_set_process_language_files(nullptr);
    registry.destroy();
}

// A language with a message file of its own (written here and compiled by
// the build's message compiler, tools/msgcompile.py, into a directory the
// file search looks in first, the current one): a connection whose client
// asks for that language takes its file, with the English one behind it for
// the messages it lacks; the texts it formats come from them in that order.
TEST(CatalogLanguages, ALanguagesOwnFileComesFirstAndEnglishFillsWhatItLacks) {
    const std::string dir = make_scratch_dir("msglang");
    ASSERT_FALSE(dir.empty());
    const int french = 1;
    ASSERT_NE(lang_by_index(french), nullptr);
    ASSERT_STREQ(lang_by_index(french)->code, "fr");
    char name[64];
    msg_file_name(name, "fr", nullptr);
    const std::string source = dir + "/messages_fr.txt";
    // Version 100 (the current files'), one message of its own.
    write_file(source, "5000\t100\n2509\tSecond-language test text of message 2509\n");
    const char *src = getenv("ORV_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(run_program({"python3", std::string(src) + "/tools/msgcompile.py", source, dir + "/" + name}), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    msg_language_files registry;
    registry.init();
    msg_set_process_language_files(&registry);
    {
        int status = 0;
        UTTresResFile *own = registry.file_for(lang_by_index(french), &status);
        ASSERT_NE(own, nullptr) << "status " << status;
        UTTresResFile *english = registry.file_for(lang_by_index(0), &status);
        ASSERT_NE(english, nullptr) << "status " << status;
        CmdSeqPres p;
        p.SetLanguage(french);
        EXPECT_EQ(p.Language(), french);
        for (msg_catalog *c : {p.Messages(), p.DatabaseMessages()}) {
            ASSERT_GE(c->file_count, 2);
            EXPECT_EQ(c->files[0], static_cast<UTResFile *>(own));
            EXPECT_EQ(c->files[1], static_cast<UTResFile *>(english));
            char text[256];
            ASSERT_GT(msg_format_strings(c, 2509, text, sizeof text, nullptr, 0), 0u);
            EXPECT_STREQ(text, "Second-language test text of message 2509");
            // A message the file lacks: the English text.
            char mine[256];
            ASSERT_GT(msg_format_strings(c, 2679, text, sizeof text, nullptr, 0), 0u);
            ASSERT_GT(english->get_text(2679, mine, sizeof mine), 0u);
            EXPECT_STREQ(text, mine);
        }
        // Back to English: the French file is no longer searched.
        p.SetLanguage(0);
        EXPECT_EQ(p.Messages()->files[0], static_cast<UTResFile *>(english));
    }
    msg_set_process_language_files(nullptr);
    registry.destroy();
    EXPECT_EQ(chdir(cwd), 0);
    remove_tree(dir);
}

}  // namespace
