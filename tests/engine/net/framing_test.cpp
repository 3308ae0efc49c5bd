// Items and long values between two server connections joined by a loopback
// link: byte-exact layouts, round trips at packet sizes 300, 1460 and 16000
// with the write position at every byte of the end of a packet (so items
// and pieces meet packet ends at every offset), plain and scrambled, small
// and large pieces; and a reader fed hostile items.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/engine/net/net_fixture.h"

namespace {

// Two connections: what the writer sends arrives at the reader.
struct Pair {
    c_strm_buff_frlist_ord_list ordered{1460};
    TestPort port;
    TestNotifier writer_events{1}, reader_events{2};
    LoopLink *writer_link = new LoopLink, *reader_link = new LoopLink;
    c_strm_sconn *writer, *reader;

    explicit Pair(uint16_t packet = 1460) {
        writer_link->peer = reader_link;
        reader_link->peer = writer_link;
        writer = new c_strm_sconn(nullptr, writer_link, &port, ordered.default_list, nullptr, &writer_events, 1);
        reader = new c_strm_sconn(nullptr, reader_link, &port, ordered.default_list, nullptr, &reader_events, 2);
        writer->register_conn();
        reader->register_conn();
        for (c_strm_sconn *c : {writer, reader}) {
            if (packet > c->buffer_size) c->set_packet_size(packet);
            c->limit_packet_size(packet);
        }
    }
    ~Pair() {
        delete writer;
        delete reader;
    }
};

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

// Puts padding items so that the next item starts `offset` body bytes into
// a fresh packet (offset 1 cannot be made: the smallest item has 2 bytes).
void pad_to(c_strm_sconn *w, uint32_t offset, int scramble) {
    ASSERT_NE(offset, 1u);
    while (offset >= 2) {
        uint32_t n = std::min<uint32_t>(offset - 2, 250);
        if (offset - (n + 2) == 1) --n;
        uint8_t *d;
        ASSERT_EQ(w->put_item(1, n, scramble, &d), STRM_OK);
        memset(d, 0xAB, n);
        offset -= n + 2;
    }
}

void expect_item(c_strm_sconn *r, uint8_t type, const Bytes &want) {
    uint8_t t;
    uint32_t n;
    const uint8_t *d;
    ASSERT_EQ(r->get_item(&t, &n, &d), STRM_OK);
    ASSERT_EQ(t, type);
    ASSERT_EQ(n, want.size());
    if (n) {
        ASSERT_NE(d, nullptr);
        ASSERT_LE(d + n, r->read_end);
        ASSERT_EQ(memcmp(d, want.data(), n), 0);
    }
}

void expect_long(c_strm_sconn *r, uint8_t type, const Bytes &want, uint32_t chunk) {
    uint8_t t;
    uint32_t n;
    const uint8_t *d;
    ASSERT_EQ(r->get_item(&t, &n, &d), STRM_OK);
    ASSERT_EQ(t, type);
    ASSERT_GT(n, 250u);
    ASSERT_EQ(d, nullptr);
    uint32_t total = 0;
    ASSERT_EQ(r->get_long_begin(&total), STRM_OK);
    ASSERT_EQ(total, want.size());
    Bytes got;
    Bytes part(chunk);
    for (;;) {
        uint32_t k = r->get_long_data(part.data(), chunk);
        if (k == 0) break;
        got.insert(got.end(), part.begin(), part.begin() + k);
    }
    ASSERT_EQ(r->get_long_end(), STRM_OK);
    ASSERT_EQ(got, want);
}

// Reads what pad_to wrote.
void read_padding(c_strm_sconn *r, uint32_t offset) {
    while (offset >= 2) {
        uint32_t n = std::min<uint32_t>(offset - 2, 250);
        if (offset - (n + 2) == 1) --n;
        expect_item(r, 1, Bytes(n, 0xAB));
        offset -= n + 2;
    }
}

// One message of every item shape the layer frames, read back and compared.
void round_trip(Pair &p, uint32_t offset, int scramble, uint32_t packet) {
    c_strm_sconn *w = p.writer, *r = p.reader;
    pad_to(w, offset, scramble);
    const uint32_t sizes[] = {0, 1, 2, 7, 100, 249, 250};
    for (uint32_t n : sizes) ASSERT_EQ(w->put_value(uint8_t(10 + n % 50), pattern(n, n).data(), n, scramble), STRM_OK);
    ASSERT_EQ(w->put_int4(60, 0xA1B2C3D4, scramble), STRM_OK);
    ASSERT_EQ(w->put_text("text item", scramble), STRM_OK);
    Bytes just_long = pattern(251, 3), big = pattern(2 * packet + 37, 4);
    ASSERT_EQ(w->put_value(61, just_long.data(), uint32_t(just_long.size()), scramble), STRM_OK);
    // The long value in uneven slices, as a presentation streams it.
    ASSERT_EQ(w->put_long_begin(62, uint32_t(big.size()), scramble), STRM_OK);
    for (size_t at = 0; at < big.size();) {
        size_t k = std::min<size_t>(big.size() - at, 97 + at % 400);
        ASSERT_EQ(w->put_long_data(big.data() + at, uint32_t(k), scramble), STRM_OK);
        at += k;
    }
    ASSERT_EQ(w->put_long_end(scramble), STRM_OK);
    ASSERT_EQ(w->put_empty_item(63, scramble), STRM_OK);
    ASSERT_EQ(w->sync_point(), STRM_OK);

    read_padding(r, offset);
    for (uint32_t n : sizes) expect_item(r, uint8_t(10 + n % 50), pattern(n, n));
    uint8_t four[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    expect_item(r, 60, Bytes(four, four + 4));
    expect_item(r, STRM_ITEM_TEXT, Bytes((const uint8_t *)"text item", (const uint8_t *)"text item" + 9));
    expect_long(r, 61, just_long, 64);
    expect_long(r, 62, big, 1000);
    expect_item(r, 63, {});
    int end = 0;
    r->at_message_end(&end);
    EXPECT_EQ(end, 1);
    for (const SentPacket &s : p.writer_link->sent) ASSERT_LE(s.length, packet);
    p.writer_link->sent.clear();
}

struct Shape {
    uint16_t packet;
    bool large_pieces;
    int scramble;
};

class RoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(RoundTrip, ItemsAndLongValuesAtEveryEndOffset) {
    Shape s = GetParam();
    Pair p(s.packet);
    if (s.large_pieces) p.writer->set_piece_mode(2, 10);
    uint32_t body = s.packet - 4;  // room after the header (no link header)
    // Every write position over the last 280 bytes of a packet: item heads,
    // pieces and raw piece bytes meet the packet end at every offset.
    int trips = 0;
    for (uint32_t offset = body > 280 ? body - 280 : 0; offset < body; ++offset) {
        if (offset == 1) continue;
        round_trip(p, offset, s.scramble, s.packet);
        ++trips;
        if (HasFatalFailure()) {
            ADD_FAILURE() << "offset " << offset;
            return;
        }
    }
    EXPECT_EQ(trips, s.packet > 284 ? 280 : int(body) - 1);
    EXPECT_EQ(p.reader->get_state(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(Shape{300, false, 0}, Shape{300, true, 1}, Shape{1460, false, 1},
                                           Shape{1460, true, 0}, Shape{16000, false, 0}, Shape{16000, true, 1}),
                         [](const ::testing::TestParamInfo<Shape> &i) {
                             return std::to_string(i.param.packet) + (i.param.large_pieces ? "_large" : "_small") +
                                    (i.param.scramble ? "_scrambled" : "_plain");
                         });

// ---- byte-exact layouts ----

TEST(Items, LongValueLayoutAndPieces) {
    Pair p(1460);
    p.writer_link->keep_bytes = true;
    Bytes v250 = pattern(250, 1), v251 = pattern(251, 2), v600 = pattern(600, 3);
    ASSERT_EQ(p.writer->put_value(9, v250.data(), 250, 0), STRM_OK);
    ASSERT_EQ(p.writer->put_value(9, v251.data(), 251, 0), STRM_OK);
    ASSERT_EQ(p.writer->put_value(9, v600.data(), 600, 0), STRM_OK);
    ASSERT_EQ(p.writer->sync_point(), STRM_OK);
    ASSERT_EQ(p.writer_link->bytes.size(), 1u);
    const Bytes &pk = p.writer_link->bytes[0];
    Bytes want = {24, 0x01, 0, 0};
    want.push_back(251);
    want.push_back(9);
    want.insert(want.end(), v250.begin(), v250.end());
    Bytes longs[] = {v251, v600};
    for (const Bytes &v : longs) {
        want.insert(want.end(), {252, 9, 5, 0xC0});
        uint32_t n = uint32_t(v.size());
        want.insert(want.end(), {uint8_t(n), uint8_t(n >> 8), 0, 0});
        for (size_t at = 0; at < v.size(); at += 250) {
            size_t k = std::min<size_t>(250, v.size() - at);  // 250, 250, 100 for 600
            want.push_back(uint8_t(k + 1));
            want.push_back(0xC1);
            want.insert(want.end(), v.begin() + at, v.begin() + at + k);
        }
        want.insert(want.end(), {1, 0xC2});
    }
    want[2] = uint8_t(want.size() >> 8);
    want[3] = uint8_t(want.size());
    EXPECT_EQ(pk, want);
}

TEST(Items, ItemEndingAtTheLimitGoesToANewPacket) {
    Pair p(300);
    p.writer_link->keep_bytes = true;
    // Body room is 296: padding of 294 leaves exactly 2 bytes, so a 0-byte
    // item (2 bytes) would end at the limit and starts a new packet.
    pad_to(p.writer, 294, 0);
    ASSERT_EQ(p.writer->put_empty_item(5, 0), STRM_OK);
    ASSERT_EQ(p.writer->sync_point(), STRM_OK);
    ASSERT_EQ(p.writer_link->sent.size(), 2u);
    EXPECT_EQ(p.writer_link->sent[0].length, 298u);
    EXPECT_EQ(p.writer_link->sent[0].status & STRM_ST_EOM, 0);
    EXPECT_EQ(p.writer_link->sent[1].length, 6u);
    EXPECT_EQ(p.writer_link->sent[1].status & STRM_ST_EOM, STRM_ST_EOM);
}

TEST(Items, LargePieceFlushesWhenLittleRoomIsLeft) {
    Pair p(1460);
    p.writer->set_piece_mode(2, 10);
    p.writer_link->keep_bytes = true;
    // 1456 body bytes; padding to 1431 leaves limit - pos - 2 = 21 after the
    // long value's marker and length item (2 + 6 bytes) went in front.
    pad_to(p.writer, 1456 - 21 - 2 - 8, 0);
    Bytes v = pattern(3000, 9);
    ASSERT_EQ(p.writer->put_value(9, v.data(), 3000, 0), STRM_OK);
    ASSERT_EQ(p.writer->sync_point(), STRM_OK);
    ASSERT_GE(p.writer_link->bytes.size(), 2u);
    EXPECT_EQ(p.writer_link->sent[0].length, 1460u - 21 - 2);
    // The next packet starts with a large piece of min(B, M) - 8 bytes.
    const Bytes &second = p.writer_link->bytes[1];
    EXPECT_EQ(second[4], 3);
    EXPECT_EQ(second[5], 0xC3);
    EXPECT_EQ(get16(second.data(), 6), 1460 - 8);
    EXPECT_EQ(second.size(), 1460u);
    read_padding(p.reader, 1425);
    expect_long(p.reader, 9, v, 777);
}

TEST(Items, LongDataBeyondTheTotalIsIgnored) {
    Pair p;
    Bytes v = pattern(400, 5);
    ASSERT_EQ(p.writer->put_long_begin(9, 300, 0), STRM_OK);
    ASSERT_EQ(p.writer->put_long_data(v.data(), 400, 0), STRM_OK);
    ASSERT_EQ(p.writer->put_long_end(0), STRM_OK);
    ASSERT_EQ(p.writer->sync_point(), STRM_OK);
    expect_long(p.reader, 9, Bytes(v.begin(), v.begin() + 300), 128);
}

TEST(Scrambling, ShortBodiesStayAndBodiesRoundTrip) {
    // A 2-byte body is left as it is; a 3-byte one is scrambled.
    Bytes two = make_packet(24, 0x01, {2, 7}, true);
    EXPECT_EQ(two, (Bytes{24, 0x21, 0, 6, 2, 7}));
    Bytes three = make_packet(24, 0x01, {3, 7, 1}, true);
    EXPECT_NE(Bytes(three.begin() + 4, three.end()), (Bytes{3, 7, 1}));
    for (uint32_t n : {3u, 4u, 5u, 251u, 1456u, 15996u}) {
        Bytes body = pattern(n, n);
        Bytes pk = make_packet(24, 0x01, body, true);
        strm_packet_scramble(pk.data(), uint32_t(pk.size()), true);
        EXPECT_EQ(Bytes(pk.begin() + 4, pk.end()), body) << n;
    }
}

TEST(Scrambling, SimpleEncryptionRefusesPlainData) {
    PrintLog::get().install();
    PrintLog::get().clear();
    Pair p;
    p.reader->encryption = c_encrypt_level(c_encrypt_level::SIMPLE);
    p.writer->encryption = c_encrypt_level(c_encrypt_level::SIMPLE);
    ASSERT_EQ(p.writer->put_text("secret-ish", 0), STRM_OK);  // scrambled by the level
    ASSERT_EQ(p.writer->sync_point(), STRM_OK);
    EXPECT_EQ(p.writer_link->sent[0].status & STRM_ST_SCRAMBLED, STRM_ST_SCRAMBLED);
    expect_item(p.reader, STRM_ITEM_TEXT, Bytes((const uint8_t *)"secret-ish", (const uint8_t *)"secret-ish" + 10));
    EXPECT_EQ(deliver(p.reader, make_packet(24, 0x01, {2, 7, 0}, false)), 0);
    EXPECT_EQ(p.reader->get_state(), 6);
    EXPECT_EQ(PrintLog::get().debug_count(10363), 1);
}

// A cancel answered on a scrambled packet whose send was blocked: the answer
// adds status bits, and the body scrambled under the old status byte must be
// scrambled again under the new one for the peer to read it.
TEST(Scrambling, CancelAnswerOnABlockedScrambledPacket) {
    Pair p;
    p.writer_link->hold = true;
    ASSERT_EQ(p.writer->put_text("first", 1), STRM_OK);
    ASSERT_EQ(p.writer->sync_point(), STRM_OK);  // still at the link
    ASSERT_EQ(p.writer->put_text("the answer", 1), STRM_OK);
    int flushed = -1;
    std::thread writer([&] { flushed = p.writer->flush(); });
    for (int i = 0; i < 30000 && p.writer->counter(c_strm_sconn::CNT_REMOTEPUT_WAIT) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(p.writer->counter(c_strm_sconn::CNT_REMOTEPUT_WAIT), 1u);
    ASSERT_EQ(deliver(p.writer, make_packet(16, STRM_ST_CANCEL_PENDING, {})), 1);  // wakes the flush
    writer.join();
    EXPECT_EQ(flushed, STRM_CLOSED);
    p.writer_link->hold = false;
    p.writer_link->complete();
    ASSERT_EQ(p.writer->cancel_respond(), STRM_OK);
    ASSERT_EQ(p.writer_link->sent.size(), 2u);
    EXPECT_EQ(p.writer_link->sent[1].status, STRM_ST_SCRAMBLED | STRM_ST_EOM | STRM_ST_CANCEL_ACK);
    expect_item(p.reader, STRM_ITEM_TEXT, Bytes((const uint8_t *)"first", (const uint8_t *)"first" + 5));
    expect_item(p.reader, STRM_ITEM_TEXT, Bytes((const uint8_t *)"the answer", (const uint8_t *)"the answer" + 10));
}

// ---- hostile items ----

// Reads every byte of an item, as its user would (a read past the packet
// stops an AddressSanitizer build).
void touch(const uint8_t *d, uint32_t n) {
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum = uint8_t(sum ^ d[i]);
}

struct Hostile {
    const char *name;
    Bytes body;
    int result;       // of the reads below
    bool terminated;  // the connection ended with 100001
};

TEST(Items, HostileBodiesNeverReadPastThePacket) {
    const Hostile cases[] = {
        {"L = 0", {0, 9}, STRM_ERROR, false},
        {"L without its type", {5}, STRM_ERROR, true},
        {"item past the end", {10, 9, 1, 2, 3}, STRM_ERROR, true},
        {"piece past the end", {252, 9, 5, 0xC0, 0, 2, 0, 0, 200, 0xC1, 1}, STRM_ERROR, true},
        {"large piece past the end", {252, 9, 5, 0xC0, 0, 2, 0, 0, 3, 0xC3, 0xFF, 0x7F, 1, 2}, STRM_ERROR, true},
        {"large piece with a short length", {252, 9, 5, 0xC0, 0, 2, 0, 0, 2, 0xC3, 0xFF}, STRM_ERROR, false},
        {"value cut by a foreign item", {252, 9, 5, 0xC0, 0, 2, 0, 0, 3, 0xC1, 1, 2, 2, 44, 0}, STRM_ERROR, false},
        {"length item too short", {252, 9, 3, 0xC0, 0, 2}, STRM_ERROR, false},
        {"a marker as a piece", {252, 9, 5, 0xC0, 0, 2, 0, 0, 253, 0xC1, 1}, STRM_ERROR, false},
    };
    for (const Hostile &c : cases) {
        Pair p;
        p.reader_events.break_waits();  // a read that would wait ends instead
        ASSERT_EQ(deliver(p.reader, make_packet(24, 0x01, c.body), true), 1) << c.name;
        uint8_t t;
        uint32_t n;
        const uint8_t *d;
        int r = p.reader->get_item(&t, &n, &d);
        if (r == STRM_OK && n > 250) {
            uint32_t total;
            r = p.reader->get_long_begin(&total);
            if (r == STRM_OK) {
                uint8_t out[600];
                while (p.reader->get_long_data(out, sizeof out) > 0) {
                }
                r = p.reader->get_long_end();
            }
        } else if (r == STRM_OK) {
            touch(d, n);
            ASSERT_LE(d + n, p.reader->read_end) << c.name;
            r = p.reader->get_item(&t, &n, &d);
        }
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(p.reader->get_state() == 6, c.terminated) << c.name;
    }
}

TEST(Items, RandomBodiesEndInAStatusOrATermination) {
    std::mt19937 rng(88);
    for (int round = 0; round < 400; ++round) {
        Pair p;
        p.reader_events.break_waits();
        Bytes body(1 + rng() % 80);
        for (uint8_t &x : body) x = uint8_t(rng() % 4 == 0 ? 0xC0 + rng() % 4 : rng());
        ASSERT_EQ(deliver(p.reader, make_packet(24, 0x01, body), true), 1);
        for (int reads = 0; reads < 100; ++reads) {
            uint8_t t;
            uint32_t n;
            const uint8_t *d;
            int r = p.reader->get_item(&t, &n, &d);
            if (r != STRM_OK) break;
            if (n <= 250 && n > 0) {
                touch(d, n);
                ASSERT_LE(d + n, p.reader->read_end);
            }
            if (n > 250) {
                uint32_t total;
                if (p.reader->get_long_begin(&total) != STRM_OK) break;
                uint8_t out[64];
                while (p.reader->get_long_data(out, sizeof out) > 0) {
                }
                p.reader->get_long_end();
                break;
            }
        }
        // Whatever the bytes, the reader is left closed, terminated or
        // with nothing more to read.
        int st = p.reader->get_state();
        EXPECT_TRUE(st == 1 || st == 6) << st;
    }
}

}  // namespace
