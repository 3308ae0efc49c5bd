// Packet compression between two server connections joined by a loopback
// link: on a table of messages (empty, below the threshold, incompressible,
// repeated, a long value split across packets) the compressed bodies that
// went out, in a row, equal Python's zlib stream with the same settings over
// the plain packets an uncompressed twin sent, and the reader gets every
// item back; a packet inflating to far more than packets of the negotiated
// size terminates the connection.
#include <gtest/gtest.h>

#include <random>

#include "engine/net/strm_compress.h"
#include "tests/engine/net/net_fixture.h"
#include "tests/engine/net/python_peer.h"

namespace {

std::string zlib_peer(const std::vector<std::string> &args) {
    return run_python_peer("tests/engine/net/zlib_peer.py", args);
}

struct Pair {
    c_strm_buff_frlist_ord_list ordered{1460};
    TestPort port;
    TestNotifier writer_events{1}, reader_events{2};
    LoopLink *writer_link = new LoopLink, *reader_link = new LoopLink;
    c_strm_sconn *writer, *reader;

    Pair(bool compressed, uint16_t packet) {
        writer_link->peer = reader_link;
        reader_link->peer = writer_link;
        writer_link->keep_bytes = true;
        writer = new c_strm_sconn(nullptr, writer_link, &port, ordered.default_list, nullptr, &writer_events, 1);
        reader = new c_strm_sconn(nullptr, reader_link, &port, ordered.default_list, nullptr, &reader_events, 2);
        writer->register_conn();
        reader->register_conn();
        for (c_strm_sconn *c : {writer, reader}) {
            if (packet > c->buffer_size) c->set_packet_size(packet);
            c->limit_packet_size(packet);
            // Raw-byte items (0xC3): a long value fills its packets to the limit.
            c->set_piece_mode(2, 10);
            if (compressed) {
                EXPECT_EQ(1, c->compression_setup(0));
            }
        }
    }
    ~Pair() {
        delete writer;
        delete reader;
    }
};

// One message: items of up to 200 bytes, or a long value, then the end.
void write_message(c_strm_sconn *w, const Bytes &payload, bool as_long) {
    if (as_long) {
        ASSERT_EQ(STRM_OK, w->put_long_begin(62, uint32_t(payload.size()), 0));
        for (size_t at = 0; at < payload.size(); at += 700) {
            size_t k = std::min<size_t>(700, payload.size() - at);
            ASSERT_EQ(STRM_OK, w->put_long_data(payload.data() + at, uint32_t(k), 0));
        }
        ASSERT_EQ(STRM_OK, w->put_long_end(0));
    } else {
        for (size_t at = 0; at < payload.size(); at += 200) {
            size_t k = std::min<size_t>(200, payload.size() - at);
            ASSERT_EQ(STRM_OK, w->put_value(7, payload.data() + at, uint32_t(k), 0));
        }
    }
    ASSERT_EQ(STRM_OK, w->sync_point());
}

Bytes read_message(c_strm_sconn *r, size_t size, bool as_long) {
    Bytes got;
    if (as_long) {
        uint8_t t;
        uint32_t n;
        const uint8_t *d;
        EXPECT_EQ(STRM_OK, r->get_item(&t, &n, &d));
        EXPECT_EQ(62, t);
        uint32_t total = 0;
        EXPECT_EQ(STRM_OK, r->get_long_begin(&total));
        got.resize(total);
        size_t at = 0;
        while (at < total) {
            uint32_t n = r->get_long_data(got.data() + at, uint32_t(total - at));
            if (n == 0) break;
            at += n;
        }
        EXPECT_EQ(STRM_OK, r->get_long_end());
        return got;
    }
    while (got.size() < size) {
        uint8_t t;
        uint32_t n;
        const uint8_t *d;
        if (r->get_item(&t, &n, &d) != STRM_OK) break;
        got.insert(got.end(), d, d + n);
    }
    return got;
}

// The compressed bodies sent since the last packet that went plain, in a
// row, against zlib's stream over the twin's plain bodies after that same
// packet (a plain packet at least the threshold long reset the streams; a
// shorter one ends what is compared, as the stream goes on past it). The number of plain packets of at least
// the threshold's length (given up) goes to *given_up.
void expect_zlib_stream(const LoopLink &twin, const LoopLink &packed, int *given_up) {
    size_t from_packed = 0, from_twin = 0;
    *given_up = 0;
    for (size_t i = 0; i < packed.bytes.size(); ++i) {
        const Bytes &p = packed.bytes[i];
        if (p[1] & STRM_ST_COMPRESSED) continue;
        // A plain packet: short ones leave the streams alone, longer ones
        // reset them; either way what follows it in the twin is compared.
        if (p.size() >= 120) ++*given_up;
        from_packed = i + 1;
        for (size_t j = 0; j < twin.bytes.size(); ++j)
            if (twin.bytes[j] == p) from_twin = j + 1;
    }
    std::vector<std::string> bodies = {"stream"};
    for (size_t j = from_twin; j < twin.bytes.size(); ++j)
        bodies.push_back(bytes_hex(twin.bytes[j].data() + 4, twin.bytes[j].size() - 4));
    std::string compressed;
    for (size_t i = from_packed; i < packed.bytes.size(); ++i) {
        const Bytes &p = packed.bytes[i];
        if (p[1] & STRM_ST_COMPRESSED) compressed += bytes_hex(p.data() + 4, p.size() - 4);
    }
    if (compressed.empty()) return;
    EXPECT_EQ(zlib_peer(bodies), compressed);
}

int compressed_count(const LoopLink &l) {
    int n = 0;
    for (const Bytes &p : l.bytes) n += (p[1] & STRM_ST_COMPRESSED) ? 1 : 0;
    return n;
}

struct Case {
    const char *what;
    Bytes payload;
    bool as_long;
    int compressed;  // 0 none, 1 all, 2 some, after packets given up
};

TEST(Compression, StreamsEqualZlibsAndEveryItemArrives) {
    std::mt19937 rng(7);
    Bytes random(5000);
    for (uint8_t &b : random) b = uint8_t(rng());
    Bytes repeated(9000);
    for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = uint8_t("abcabcabd"[i % 9]);
    Bytes text;
    while (text.size() < 7000) {
        std::string w = "row " + std::to_string(text.size() * 37 % 1000) + " value ";
        text.insert(text.end(), w.begin(), w.end());
    }
    const Case cases[] = {
        {"empty", Bytes{}, false, 0},
        {"below the threshold", Bytes(60, 'x'), false, 0},
        {"incompressible, full packets", random, true, 2},
        {"repeated, several packets", repeated, false, 1},
        {"text in a long value split across packets", text, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair plain(false, 1460), packed(true, 1460);
        write_message(plain.writer, c.payload, c.as_long);
        write_message(packed.writer, c.payload, c.as_long);
        int given_up = 0;
        expect_zlib_stream(*plain.writer_link, *packed.writer_link, &given_up);
        int n = compressed_count(*packed.writer_link);
        if (c.compressed == 0) {
            EXPECT_EQ(0, n);
            EXPECT_EQ(plain.writer_link->bytes, packed.writer_link->bytes);
        } else if (c.compressed == 1) {
            EXPECT_EQ(0, given_up);
            EXPECT_EQ(size_t(n), packed.writer_link->bytes.size());
            // Held back: fewer packets than the plain twin needed.
            EXPECT_LT(packed.writer_link->bytes.size(), plain.writer_link->bytes.size());
        } else {
            EXPECT_GE(given_up, 2);
        }
        // The last packet ends the message.
        ASSERT_FALSE(packed.writer_link->bytes.empty());
        EXPECT_TRUE(packed.writer_link->bytes.back()[1] & STRM_ST_EOM);
        EXPECT_EQ(c.payload, read_message(packed.reader, c.payload.size(), c.as_long));
    }
}

// A packet given up on resets both streams; the messages after it are
// compressed as a new zlib stream, and the reader follows.
TEST(Compression, AGivenUpPacketResetsBothStreams) {
    std::mt19937 rng(3);
    Bytes random(3000);
    for (uint8_t &b : random) b = uint8_t(rng());
    Bytes second(2000, 'q');
    Pair plain(false, 1460), packed(true, 1460);
    for (Pair *p : {&plain, &packed}) {
        write_message(p->writer, second, false);
        write_message(p->writer, random, true);
        write_message(p->writer, second, false);
    }
    int given_up = 0;
    expect_zlib_stream(*plain.writer_link, *packed.writer_link, &given_up);
    EXPECT_GE(given_up, 1);
    EXPECT_EQ(second, read_message(packed.reader, second.size(), false));
    EXPECT_EQ(random, read_message(packed.reader, random.size(), true));
    EXPECT_EQ(second, read_message(packed.reader, second.size(), false));
}

TEST(Compression, ABombPacketTerminatesTheConnection) {
    Pair p(true, 1460);
    // A megabyte of zeros in about a kilobyte.
    Bytes body = hex_bytes(zlib_peer({"bomb", "1000000"}));
    ASSERT_LT(body.size() + 4, 1460u);
    Bytes packet = make_packet(STRM_PKT_DATA, STRM_ST_EOM | STRM_ST_COMPRESSED, body);
    EXPECT_EQ(0, deliver(p.reader, packet));
    EXPECT_GE(p.reader->get_state(), 6);
    EXPECT_TRUE(p.reader_events.wait_event(STRM_EVENT_TERMINATED));
    // A compressed packet on a connection without compression is refused too.
    Pair q(false, 1460);
    EXPECT_EQ(0, deliver(q.reader, make_packet(STRM_PKT_DATA, STRM_ST_EOM | STRM_ST_COMPRESSED, Bytes(20, 1))));
}

}  // namespace
