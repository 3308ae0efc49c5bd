// The TDS packet stream against byte tables: token length classes in both
// directions, reads that cross packets giving the same bytes as one packet,
// the client's byte orders, values left pending from 250 bytes, reads
// bounded by the client's message and by the token, skipping a message, and
// the put operations.
#include <gtest/gtest.h>

#include "engine/protocol/tds/tds_stream.h"
#include "tests/engine/tds/memory_link.h"

namespace {

TEST(TdsTokenLength, ClassesByTokenByte) {
    struct Case {
        uint8_t token;
        bool out;
        uint8_t width, fixed;
    } cases[] = {
        {0xFD, false, 0, 8}, {0xFE, false, 0, 8}, {0xFF, false, 0, 8}, {0x71, false, 0, 1}, {0x79, false, 0, 4},
        {0x21, false, 4, 0}, {0x20, false, 4, 0}, {0x63, false, 4, 0}, {0xE2, false, 2, 0}, {0xE5, false, 2, 0},
        {0xE7, false, 2, 0}, {0xA6, false, 2, 0}, {0x80, false, 2, 0}, {0x86, false, 2, 0}, {0xAD, false, 2, 0},
        {0xD1, false, 0, 0}, {0xC1, false, 0, 0}, {0xDF, false, 0, 0}, {0x65, false, 1, 0}, {0x10, false, 1, 0},
        {0x61, false, 2, 0}, {0x61, true, 4, 0},  {0xEE, true, 2, 0},  {0x33, false, 0, 1}, {0x3C, false, 0, 8},
        {0xF4, false, 0, 2},
    };
    for (const Case &c : cases) {
        TdsTokenLength l = tds_token_length_class(c.token, c.out);
        EXPECT_EQ(c.width, l.width) << std::hex << int(c.token);
        EXPECT_EQ(c.fixed, l.fixed) << std::hex << int(c.token);
    }
}

struct Reads {
    uint8_t token;
    uint32_t length;
    uint32_t status;
    std::string text;
    bool read_to_end;
    bool overrun;
};

Reads read_language(MemoryLink &link, uint8_t flags) {
    TdsPacketStream s(&link, &flags);
    EXPECT_TRUE(s.NextPacket());
    Reads r{};
    r.token = s.ReadToken(r.length);
    r.status = s.ReadInt(1);
    uint8_t b[16] = {};
    s.ReadBytes(r.length - 1, b);
    r.text.assign(reinterpret_cast<char *>(b), r.length - 1);
    r.read_to_end = s.MessageRead();
    r.overrun = s.overrun();
    return r;
}

TEST(TdsPacketStream, ATokenAcrossPacketsReadsAsInOnePacket) {
    const Bytes whole = {0x21, 0x05, 0x00, 0x00, 0x00, 0x01, 'a', 'b', 'c', 'd'};
    for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64)}) {
        SCOPED_TRACE(size);
        MemoryLink link;
        link.Message(15, whole, size);
        Reads r = read_language(link, 0);
        EXPECT_EQ(0x21, r.token);
        EXPECT_EQ(5u, r.length);
        EXPECT_EQ(1u, r.status);
        EXPECT_EQ("abcd", r.text);
        EXPECT_TRUE(r.read_to_end);
        EXPECT_FALSE(r.overrun);
    }
}

TEST(TdsPacketStream, IntegersFollowTheClientsByteOrders) {
    struct Case {
        uint8_t flags;
        Bytes bytes;
        uint32_t two, four;
    } cases[] = {
        {0x00, {0x34, 0x12, 0x78, 0x56, 0x34, 0x12}, 0x1234, 0x12345678},
        {0x01, {0x12, 0x34, 0x78, 0x56, 0x34, 0x12}, 0x1234, 0x12345678},
        {0x02, {0x34, 0x12, 0x12, 0x34, 0x56, 0x78}, 0x1234, 0x12345678},
        {0x03, {0x12, 0x34, 0x12, 0x34, 0x56, 0x78}, 0x1234, 0x12345678},
    };
    for (const Case &c : cases) {
        MemoryLink link;
        link.Message(15, c.bytes);
        uint8_t flags = c.flags;
        TdsPacketStream s(&link, &flags);
        ASSERT_TRUE(s.NextPacket());
        EXPECT_EQ(c.two, s.ReadInt(2)) << int(c.flags);
        EXPECT_EQ(c.four, s.ReadInt(4)) << int(c.flags);
        // A 2-byte length field of a token follows the 2-byte flag.
        MemoryLink l2;
        l2.Message(15, c.flags & 1 ? Bytes{0xE2, 0x00, 0x03, 1, 2, 3} : Bytes{0xE2, 0x03, 0x00, 1, 2, 3});
        TdsPacketStream t(&l2, &flags);
        ASSERT_TRUE(t.NextPacket());
        uint32_t n = 0;
        EXPECT_EQ(0xE2, t.ReadToken(n));
        EXPECT_EQ(3u, n);
        EXPECT_EQ(3u, t.token_remaining());
        // And the puts write them back the same way.
        MemoryLink o;
        TdsPacketStream w(&o, &flags);
        w.PutInt(0x1234, 2);
        w.PutInt(0x12345678, 4);
        EXPECT_EQ(c.bytes, o.out) << int(c.flags);
    }
}

TEST(TdsPacketStream, ValuesFrom250BytesArePending) {
    Bytes body;
    for (int i = 0; i < 249 + 250 + 10; ++i) body.push_back(uint8_t(i));
    MemoryLink link;
    link.Message(15, body, 100);
    uint8_t flags = 0;
    TdsPacketStream s(&link, &flags);
    ASSERT_TRUE(s.NextPacket());
    uint32_t length = 0;
    const uint8_t *v = s.ReadValue(249, length);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(249u, length);
    for (int i = 0; i < 249; ++i) ASSERT_EQ(uint8_t(i), v[i]);
    EXPECT_EQ(nullptr, s.ReadValue(250, length));
    EXPECT_EQ(TDS_LENGTH_PENDING, length);
    // A short value behind a pending one is pending too.
    EXPECT_EQ(nullptr, s.ReadValue(10, length));
    EXPECT_EQ(TDS_LENGTH_PENDING, length);
    EXPECT_EQ(260u, s.PendingTotal());
    uint8_t first[300];
    uint32_t got = s.PendingRead(300, first);
    EXPECT_EQ(250u, got);
    for (uint32_t i = 0; i < got; ++i) ASSERT_EQ(uint8_t(249 + i), first[i]);
    EXPECT_EQ(3u, s.PendingRead(3, first));
    EXPECT_EQ(uint8_t(499), first[0]);
    s.PendingFinish();
    EXPECT_EQ(0u, s.PendingTotal());
    EXPECT_TRUE(s.MessageRead());
    EXPECT_FALSE(s.overrun());
}

TEST(TdsPacketStream, ReadsStopAtTheEndOfTheMessageAndOfTheToken) {
    // A LANGUAGE token announcing 100 bytes in a message of 8: the read
    // stops, zero-fills, and the next message is never touched.
    MemoryLink link;
    link.Message(15, {0x21, 100, 0, 0, 0, 1, 'a', 'b'}, 3);
    link.Message(15, {0x71, 0});
    uint8_t flags = 0;
    TdsPacketStream s(&link, &flags);
    ASSERT_TRUE(s.NextPacket());
    uint32_t n = 0;
    EXPECT_EQ(0x21, s.ReadToken(n));
    EXPECT_EQ(100u, n);
    uint8_t b[100];
    memset(b, 0xEE, sizeof b);
    s.ReadBytes(n, b);
    EXPECT_TRUE(s.overrun());
    EXPECT_EQ(1, b[0]);
    EXPECT_EQ('a', b[1]);
    EXPECT_EQ(0, b[3]);
    EXPECT_EQ(0, b[99]);
    EXPECT_EQ(1u, link.in.size());  // the logout message stays for its own read

    // Bound to a token of 2 bytes, a 4-byte read is refused.
    MemoryLink l2;
    l2.Message(15, {0xE2, 2, 0, 1, 2, 3, 4});
    TdsPacketStream t(&l2, &flags);
    ASSERT_TRUE(t.NextPacket());
    (void)t.ReadToken(n);
    t.BoundToToken(true);
    EXPECT_EQ(0u, t.ReadInt(4));
    EXPECT_TRUE(t.overrun());
}

TEST(TdsPacketStream, SkippingAMessageReadsToItsLastPacketOnly) {
    MemoryLink link;
    link.Message(15, Bytes(1200, 7), 500);  // three packets
    link.Message(1, text_bytes("next"));
    uint8_t flags = 0;
    TdsPacketStream s(&link, &flags);
    ASSERT_TRUE(s.NextPacket());
    uint8_t b;
    s.ReadBytes(1, &b);
    s.SkipMessage();
    EXPECT_TRUE(s.MessageRead());
    EXPECT_EQ(3, link.receives);
    EXPECT_FALSE(s.Peek(7));  // the end of the message: nothing to peek
    ASSERT_TRUE(s.NextPacket());
    EXPECT_EQ(1, s.packet_type());
    EXPECT_TRUE(s.Peek('n'));
}

TEST(TdsPacketStream, PutsTokensLengthsAndLongBytes) {
    struct Case {
        uint8_t flags;
        uint8_t token;
        uint32_t length;
        Bytes bytes;
    } cases[] = {
        {0, 0xFD, 8, {0xFD}},
        {0, 0xE5, 0x123, {0xE5, 0x23, 0x01}},
        {1, 0xE5, 0x123, {0xE5, 0x01, 0x23}},
        {0, 0x61, 5, {0x61, 5, 0, 0, 0}},
        {2, 0x61, 5, {0x61, 0, 0, 0, 5}},
        {0, 0x21, 7, {0x21, 7, 0, 0, 0}},
        {0, 0x65, 3, {0x65, 3}},
    };
    for (const Case &c : cases) {
        MemoryLink o;
        uint8_t flags = c.flags;
        TdsPacketStream w(&o, &flags);
        w.PutToken(c.token, c.length);
        EXPECT_EQ(c.bytes, o.out) << std::hex << int(c.token);
    }
    MemoryLink o;
    uint8_t flags = 0;
    TdsPacketStream w(&o, &flags);
    Bytes big;
    for (int i = 0; i < 1000; ++i) big.push_back(uint8_t(i * 7));
    w.PutLongBytes(big.data(), uint32_t(big.size()));
    EXPECT_EQ(big, o.out);
    o.out.clear();
    uint8_t pointer[16];
    for (int i = 0; i < 16; ++i) pointer[i] = uint8_t(0xA0 + i);
    w.PutTextPointer(pointer);
    ASSERT_EQ(25u, o.out.size());
    EXPECT_EQ(16, o.out[0]);
    EXPECT_EQ(0xA0, o.out[1]);
    EXPECT_EQ(0xAF, o.out[16]);
    EXPECT_EQ(Bytes(8, 0), Bytes(o.out.begin() + 17, o.out.end()));
    // The table of a text or image column: the short form, and the long
    // form with the owner at 5.0 only; the length in the client's order.
    struct Table {
        uint8_t flags;
        bool tds50, short_form;
        Bytes length;
        const char *names;
    } tables[] = {
        {0, true, true, {3, 0}, "tab"},      {0, true, false, {10, 0}, "db.own.tab"},
        {0, false, false, {6, 0}, "db.tab"}, {1, true, false, {0, 10}, "db.own.tab"},
        {0, false, true, {3, 0}, "tab"},
    };
    for (const Table &t : tables) {
        MemoryLink l2;
        uint8_t f = t.flags;
        TdsPacketStream s(&l2, &f);
        s.PutTableName("db", "own", "tab", t.tds50, t.short_form);
        EXPECT_EQ(t.length + text_bytes(t.names), l2.out) << t.names;
    }
    {
        MemoryLink l2;
        uint8_t f = 0;
        TdsPacketStream s(&l2, &f);
        s.PutTableName(nullptr, nullptr, "", true, false);
        EXPECT_EQ((Bytes{2, 0, '.', '.'}), l2.out);
    }
    // A failed put marks the link failed; nothing after it is written.
    o.send_status = 2;
    w.PutInt(1, 4);
    EXPECT_TRUE(w.link_failed());
}

}  // namespace
