// The AppConnect exchange: our connecting side against our accepting side
// over a socketpair (negotiated size, sub-version, piece mode, then items
// both ways), a table of bad and edge records with the status or close each
// gets, the reply values, and a bounded loop of random mutations of good
// records that must end in a status or a clean close.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <memory>
#include <random>

#include "tests/engine/net/net_fixture.h"
#include "utils/unix/clock.h"

namespace {

// Drives the connect handshake and the item traffic of c_strm_sconn inside one process. Two
// connections are joined by SocketLinks, or a single one sits on a LoopLink that records what it
// sends. A request record reaches the accepting connection as a packet and is kept there until
// appconnect_login judges it against a strm_appconnect_policy, which ends in a reply or a close.
// Notifier events set the order: login follows STRM_EVENT_APPCONNECT. An answered login leaves the
// connection in state 2, while states from 5 up mean that it is ending. Tests that move items also
// check that the buffers return to the pool.
TEST(AppConnect, ConnectingSideOverASocketpair) {
    NetEnv e;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TestNotifier server_events(11), client_events(12);
    // Set before the link is accepted, so that the accepted side's events arrive at the notifier
    // this test waits on.
    e.env_events.next = &server_events;
    c_strm_sconn *server = e.env.registry->accept_link(new SocketLink(sv[0], 11), &e.port);
    ASSERT_NE(server, nullptr);
    c_strm_sconn *client =
        e.env.registry->new_outbound(new SocketLink(sv[1], 12), &e.port, "ov_demo", &client_events, 12);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->flags_a & c_strm_sconn::A_OUTBOUND, c_strm_sconn::A_OUTBOUND);
    client->register_conn();
    server->link->start_receive();
    client->link->start_receive();

    Bytes request = request_record(10, 8192);
    // Asks for less than the smallest liveness granted, so that the reply shows the value being
    // raised.
    put16(request, AC_LIVENESS, 10);
    uint8_t reply[AC_MAX_REPLY] = {};
    int received = -1;
    // receive() blocks until the reply comes or its wait of 30 seconds runs out, and the reply is
    // only sent by the login below, so the connecting side needs a thread of its own. The thread
    // writes received and reply, which may be read only after the join.
    std::thread connecting(
        [&] { received = client->receive(request.data(), uint32_t(request.size()), reply, sizeof reply, 30); });
    ASSERT_TRUE(server_events.wait_event(STRM_EVENT_APPCONNECT));
    // The protocol is already settled by the arrival of the record, before the login has looked at
    // it.
    EXPECT_EQ(server->protocol, c_strm_sconn::PROTO_CMDSEQ);
    strm_appconnect_policy policy;
    EXPECT_EQ(appconnect_login(server, policy), AC_ACCEPTED);
    connecting.join();
    ASSERT_EQ(received, 0);
    // 178 bytes is the full record of sub-version 10, and the reply has the same layout and size
    // as the request.
    EXPECT_EQ(get16(reply, AC_LENGTH), 178);
    EXPECT_EQ(get16(reply, AC_SUB_VERSION), 10);
    EXPECT_EQ(get16(reply, AC_MAX_PACKET), 8192);
    EXPECT_EQ(get16(reply, AC_LIVENESS), 30);  // below 30 becomes 30
    EXPECT_EQ(get16(reply, AC_BUILD), AC_SERVER_BUILD);
    EXPECT_EQ(reply[AC_DB_VERSION], AC_SERVER_DB_VERSION);
    EXPECT_EQ(get16(reply, AC_KIND), 1);
    EXPECT_EQ(server->get_state(), 2);
    EXPECT_EQ(client->get_state(), 2);
    // Both sides take the larger packet size and large pieces.
    EXPECT_EQ(server->packet_size(), 8192);
    EXPECT_EQ(client->packet_size(), 8192);
    EXPECT_EQ(server->long_state.large_pieces, 1);
    EXPECT_EQ(client->long_state.large_pieces, 1);
    EXPECT_EQ(server->get_peer_token(), 0x5566778811223344ull);
    uint8_t db;
    uint16_t build;
    EXPECT_EQ(c_strm_sconn::appconnect_values(server, &db, nullptr, nullptr, &build), 1);
    EXPECT_EQ(db, 7);

    // A request and its answer, each spanning packets.
    Bytes big(20000);
    // Because 7 is odd, the pattern runs through all 256 byte values before it repeats, so lost or
    // shifted bytes show up. At 8192 bytes a packet, the 20000 bytes need at least three packets.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(client->put_text("select 1", 0), STRM_OK);
    ASSERT_EQ(client->put_value(40, big.data(), uint32_t(big.size()), 0), STRM_OK);
    ASSERT_EQ(client->sync_point(), STRM_OK);
    ASSERT_TRUE(server_events.wait_event(STRM_EVENT_REQUEST));
    uint8_t t;
    uint32_t n;
    const uint8_t *d;
    ASSERT_EQ(server->get_item(&t, &n, &d), STRM_OK);
    EXPECT_EQ(std::string((const char *)d, n), "select 1");
    ASSERT_EQ(server->get_item(&t, &n, &d), STRM_OK);
    EXPECT_EQ(t, 40);
    uint32_t total;
    // For a long value get_item gives the type, and the bytes are then fetched between
    // get_long_begin, which tells the total, and get_long_end.
    ASSERT_EQ(server->get_long_begin(&total), STRM_OK);
    Bytes got(total);
    uint32_t at = 0;
    while (at < total) {
        // A call may hand over fewer bytes than asked for, so the loop adds up what came. A result
        // of 0 has to fail the test, as the loop would otherwise never end.
        uint32_t k = server->get_long_data(got.data() + at, total - at);
        ASSERT_GT(k, 0u);
        at += k;
    }
    EXPECT_EQ(server->get_long_end(), STRM_OK);
    EXPECT_EQ(got, big);
    ASSERT_EQ(server->put_int4(41, 12345, 1), STRM_OK);  // a scrambled reply
    ASSERT_EQ(server->sync_point(), STRM_OK);
    ASSERT_EQ(client->get_item(&t, &n, &d), STRM_OK);
    EXPECT_EQ(t, 41);
    EXPECT_EQ(n, 4u);
    // The integer arrives with its low byte first: 12345 is 0x3039, so d[0] is 0x39 and d[1] is
    // 0x30.
    EXPECT_EQ(d[0] | d[1] << 8, 12345);

    // The client goes: the server sees the link end.
    client->close_and_release();
    ASSERT_TRUE(server_events.wait_event(STRM_EVENT_TERMINATED));
    // Reason 3 is what the server records here when its peer has gone away.
    EXPECT_EQ(server->get_close_reason(), 3u);
    server->close_and_release();
    // Both connections are released by now. Deleting the dead ones comes before the count, so that
    // buffers they still hold are back in the pool. Equal numbers of free and total buffers then
    // show that none was lost.
    e.env.registry->delete_dead(true);
    EXPECT_EQ(e.env.buffers->free_buffers.load(), e.env.buffers->total_buffers.load());
}

// Several connected pairs on threads of their own: each client sends
// requests of a text and a long value and reads the server's answer, while
// the server's worker reads and answers and the links deliver on their own
// reader threads.
TEST(AppConnect, ManyConnectionsOnThreads) {
    NetEnv e;
    constexpr int kPairs = 4, kRequests = 40;
    std::vector<std::unique_ptr<TestNotifier>> notifiers;
    std::vector<c_strm_sconn *> servers, clients;
    for (int i = 0; i < kPairs; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Notifiers are stored in pairs: the server of pair i at 2 * i and its client at 2 * i +
        // 1. They are held by pointer, so their addresses stay the same while the vector grows.
        notifiers.emplace_back(new TestNotifier(uint32_t(100 + i)));
        TestNotifier *server_events = notifiers.back().get();
        notifiers.emplace_back(new TestNotifier(uint32_t(200 + i)));
        // Replaced for each pair just before its link is accepted. The accepted connection has to
        // pick up its notifier at that moment, since the next round points this at another one.
        e.env_events.next = server_events;
        servers.push_back(e.env.registry->accept_link(new SocketLink(sv[0]), &e.port));
        clients.push_back(
            e.env.registry->new_outbound(new SocketLink(sv[1]), &e.port, "s", notifiers.back().get(), 200 + i));
        clients.back()->register_conn();
        servers.back()->link->start_receive();
        clients.back()->link->start_receive();
    }
    std::vector<std::thread> threads;
    // Laid out like the notifiers. Each thread writes only its own element and the elements are
    // read after the joins, so no lock is needed. A value other than 0 tells the step at which the
    // thread gave up.
    std::vector<int> failures(kPairs * 2, 0);
    for (int i = 0; i < kPairs; ++i) {
        threads.emplace_back([&, i] {  // the server's worker
            c_strm_sconn *s = servers[size_t(i)];
            TestNotifier *events = notifiers[size_t(2 * i)].get();
            // The cast to void lets one statement store the failure code and leave the lambda,
            // which returns nothing.
            if (!events->wait_event(STRM_EVENT_APPCONNECT)) return void(failures[size_t(2 * i)] = 1);
            strm_appconnect_policy policy;
            if (appconnect_login(s, policy) != AC_ACCEPTED) return void(failures[size_t(2 * i)] = 2);
            for (int r = 0; r < kRequests; ++r) {
                uint8_t t;
                uint32_t n, total;
                const uint8_t *d;
                if (s->get_item(&t, &n, &d) != STRM_OK || t != STRM_ITEM_TEXT) return void(failures[size_t(2 * i)] = 3);
                // The text is the client's request number in decimal. The item comes as a pointer
                // and a length, so it is copied into a string to give atoi its terminating NUL.
                uint32_t id = uint32_t(atoi(std::string((const char *)d, n).c_str()));
                if (s->get_item(&t, &n, &d) != STRM_OK || s->get_long_begin(&total) != STRM_OK)
                    return void(failures[size_t(2 * i)] = 4);
                Bytes v(total);
                for (uint32_t at = 0; at < total;) {
                    uint32_t k = s->get_long_data(v.data() + at, total - at);
                    if (k == 0) return void(failures[size_t(2 * i)] = 5);
                    at += k;
                }
                s->get_long_end();
                uint32_t sum = 0;
                for (uint8_t x : v) sum += x;
                // The answer is the request number and then the byte sum, the second one
                // scrambled. The client checks both, so a mixed-up request and a damaged value are
                // told apart. The sync point ends the answer.
                if (s->put_int4(1, id, 0) != STRM_OK || s->put_int4(2, sum, 1) != STRM_OK || s->sync_point() != STRM_OK)
                    return void(failures[size_t(2 * i)] = 6);
            }
        });
        threads.emplace_back([&, i] {  // the client
            c_strm_sconn *c = clients[size_t(i)];
            Bytes request = request_record(10, 1460);
            uint8_t reply[AC_MAX_REPLY];
            if (c->receive(request.data(), uint32_t(request.size()), reply, sizeof reply, 30) != 0)
                return void(failures[size_t(2 * i + 1)] = 1);
            for (int r = 0; r < kRequests; ++r) {
                // Lengths run from 300 bytes (i = 0, r = 0) to 300 + 3783 + 3000 = 7083 (i = 3, r
                // = 39). With packets of 1460 bytes, some values fit in one packet and others span
                // several.
                Bytes v(300 + size_t(r * 97 + i * 1000));
                uint32_t sum = 0;
                // The assignment yields the stored byte, so the sum is taken over the values after
                // they are cut to 8 bits, just as the server adds them.
                for (size_t k = 0; k < v.size(); ++k) sum += (v[k] = uint8_t(k * 13 + uint32_t(r)));
                std::string id = std::to_string(r);
                if (c->put_text(id.c_str(), 0) != STRM_OK ||
                    c->put_value(3, v.data(), uint32_t(v.size()), 0) != STRM_OK || c->sync_point() != STRM_OK)
                    return void(failures[size_t(2 * i + 1)] = 2);
                uint8_t t;
                uint32_t n;
                const uint8_t *d;
                // Request numbers stay below 40, so two bytes are enough to compare. The sum below
                // can need more and is put together from all four.
                if (c->get_item(&t, &n, &d) != STRM_OK || n != 4 || uint32_t(d[0] | d[1] << 8) != uint32_t(r))
                    return void(failures[size_t(2 * i + 1)] = 3);
                if (c->get_item(&t, &n, &d) != STRM_OK || n != 4 ||
                    (uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24) != sum)
                    return void(failures[size_t(2 * i + 1)] = 4);
            }
        });
    }
    // All threads must have ended before the failures are read and the connections are closed.
    for (auto &t : threads) t.join();
    for (int i = 0; i < kPairs * 2; ++i) EXPECT_EQ(failures[size_t(i)], 0) << (i % 2 ? "client " : "server ") << i / 2;
    for (int i = 0; i < kPairs; ++i) {
        clients[size_t(i)]->close_and_release();
        // The server side is released only after it has seen its client go, so the end of the link
        // is handled on a live connection.
        ASSERT_TRUE(notifiers[size_t(2 * i)]->wait_event(STRM_EVENT_TERMINATED));
        servers[size_t(i)]->close_and_release();
    }
    e.env.registry->delete_dead(true);
    EXPECT_EQ(e.env.buffers->free_buffers.load(), e.env.buffers->total_buffers.load());
}

TEST(AppConnect, ConnectingSideWaitIsBounded) {
    NetEnv e;
    TestNotifier events;
    LoopLink *link = new LoopLink;  // nobody answers
    c_strm_sconn *c = e.env.registry->new_outbound(link, &e.port, "quiet", &events, 1);
    c->register_conn();
    Bytes request = request_record(10);
    uint8_t reply[AC_MAX_REPLY];
    uint64_t began = clock_read_ms();
    // The last argument is the wait in seconds. 4 is the result when it runs out without a reply.
    EXPECT_EQ(c->receive(request.data(), uint32_t(request.size()), reply, sizeof reply, 1), 4);
    // At least a full second must have passed, which shows that the call waited and did not fail
    // at once.
    EXPECT_GE(clock_read_ms() - began, 1000u);
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].type, STRM_PKT_APPCONNECT);
    EXPECT_EQ(link->sent[0].status, STRM_ST_SCRAMBLED | STRM_ST_EOM);
    // The record is preceded by a packet header of four bytes and one length byte: 178 + 5 = 183.
    EXPECT_EQ(link->sent[0].length, request.size() + 5);
    // Once the exchange is past, a second one is refused.
    c->raise_state(2);
    EXPECT_EQ(c->receive(request.data(), uint32_t(request.size()), reply, sizeof reply, 1), 5);
    c->close_and_release();
}

// One accepted connection on a loopback link that records the reply.
struct Accepting : NetEnv {
    // Created before the constructor's body runs, so it can be hooked up ahead of accept_link.
    TestNotifier events{21};
    LoopLink *link = new LoopLink;
    c_strm_sconn *c;
    Accepting() {
        env_events.next = &events;
        // Without this the link would have no bytes for reply() to read.
        link->keep_bytes = true;
        c = env.registry->accept_link(link, &port);
    }
    // The connection goes first, while the notifier, the port and the environment it uses still
    // exist: members and the base are destroyed after this body.
    ~Accepting() { delete c; }
    // The reply as it went out, unscrambled, without the length byte.
    Bytes reply() {
        // Nothing was sent, as when the login closed the connection.
        if (link->bytes.empty()) return {};
        Bytes p = link->bytes.back();
        // Works on a copy, so reply() can be called repeatedly and the link's recorded bytes stay
        // scrambled.
        strm_packet_scramble(p.data(), uint32_t(p.size()), true);
        // Skips the packet header of four bytes and the length byte, so that the AC_ offsets count
        // from the start of the record.
        return Bytes(p.begin() + 5, p.end());
    }
};

struct RecordCase {
    const char *name;
    Bytes record;
    // Otherwise this is the value appconnect_login returns, which must also stand in the reply's
    // status byte.
    int status;  // -1: the connection is closed
    // Looked up in the debug log for closed connections only, and null in the other cases.
    const char *message;
};

// The record is taken by value, so a case changes its own copy and the good record it starts from
// can be used again.
Bytes with(Bytes r, size_t at, uint8_t v) {
    r[at] = v;
    return r;
}
Bytes with16(Bytes r, size_t at, uint32_t v) {
    put16(r, at, v);
    return r;
}
// A record cut or grown to n bytes, its length field saying n.
Bytes sized(Bytes r, size_t n) {
    // Bytes added by growing are zero.
    r.resize(n, 0);
    put16(r, AC_LENGTH, uint32_t(n));
    return r;
}

// Each case runs on a fresh connection. The packet itself is always taken and raises one event,
// even for an empty record: the verdict on the contents comes only from appconnect_login.
TEST(AppConnect, BadRecordsGetTheirStatus) {
    Bytes v10 = request_record(10), v4 = request_record(4), v1 = request_record(1);
    Bytes junk_charset = v10;
    // Fills the start of the field with 31 bytes that are not zero, so the check finds no NUL to
    // end the name.
    memset(&junk_charset[AC_CHARSET], 'x', 31);
    Bytes late_junk = with(v10, AC_CHARSET + 8, 'y');
    Bytes junk_language = with(v10, AC_LANGUAGE + 30, 'z');
    Bytes junk_full = with(v10, AC_CHARSET_FULL + 50, 'q');
    Bytes junk_more = v10;
    memset(&junk_more[AC_LANGUAGE_MORE], 'w', 21);
    Bytes legacy_junk = v4;  // sub-versions 2-5 have their character set checked too
    memset(&legacy_junk[AC_CHARSET], 'x', 31);
    Bytes unknown_set = v10;
    // The whole field is cleared before the new name is copied in. Left-over bytes after the NUL
    // would be reported as a corrupted field, and the case would never reach the look-up of the
    // name.
    memset(&unknown_set[AC_CHARSET_FULL], 0, 51);
    memcpy(&unknown_set[AC_CHARSET_FULL], "klingon", 7);
    Bytes unset_set = v10;
    memset(&unset_set[AC_CHARSET_FULL], 0, 51);
    memcpy(&unset_set[AC_CHARSET_FULL], "Unknown", 7);
    Bytes crypto = with16(v10, AC_FLAGS, AC_FLAG_CRYPTO_IMPL);
    crypto[AC_CRYPTO_ID] = 5;
    Bytes fallback = with(with16(v10, AC_ENCRYPTION, 2), AC_DB_VERSION, 8);
    // Several cases sit on both sides of a limit: packet sizes 300 and 16000 are accepted while
    // 299 and 16001 close the connection. With major 3 and 90 bytes, sub-version 7 fails the size
    // check and is closed, but sub-version 4 passes it and gets AC_MAJOR_TOO_HIGH as a status.
    const RecordCase cases[] = {
        {"good 10", v10, AC_ACCEPTED, nullptr},
        {"good 4", v4, AC_ACCEPTED, nullptr},
        {"good 1", v1, AC_ACCEPTED, nullptr},
        {"sub-version 0 of 75 bytes", with16(v1, AC_SUB_VERSION, 0), AC_ACCEPTED, nullptr},
        {"sub-version 11 of 178 bytes", with16(v10, AC_SUB_VERSION, 11), AC_ACCEPTED, nullptr},
        {"sub-version 40 of 200 bytes", with16(sized(v10, 200), AC_SUB_VERSION, 40), AC_ACCEPTED, nullptr},
        {"length field differs", with16(v10, AC_LENGTH, 177), -1, "AppConnect size doesn't match"},
        {"74 bytes", sized(v1, 74), -1, "AppConnect Packet too small"},
        {"one byte", Bytes{75}, -1, "AppConnect Packet too small"},
        {"empty", Bytes{}, -1, "AppConnect Packet too small"},
        {"major 1", with(v10, AC_MAJOR, 1), -1, "Streams major version too small"},
        {"sub-version 1 of 106", with16(v4, AC_SUB_VERSION, 1), -1, "Major version and app connect size don't match"},
        {"sub-version 4 of 75", with16(v1, AC_SUB_VERSION, 4), -1, "Major version and app connect size don't match"},
        {"sub-version 10 of 106", with16(v4, AC_SUB_VERSION, 10), -1, "Major version and app connect size don't match"},
        {"sub-version 11 of 106", with16(v4, AC_SUB_VERSION, 11), -1, "Major version and app connect size don't match"},
        {"sub-version 12 of 177", with16(sized(v10, 177), AC_SUB_VERSION, 12), -1,
         "Major version and app connect size don't match"},
        {"major 3, sub-version 7 of 90", with16(with(sized(v4, 90), AC_MAJOR, 3), AC_SUB_VERSION, 7), -1,
         "Major version and app connect size don't match"},
        {"major 3, sub-version 4 of 90", with(sized(v4, 90), AC_MAJOR, 3), AC_MAJOR_TOO_HIGH, nullptr},
        {"packet size 0", with16(v10, AC_MAX_PACKET, 0), -1, "Max packet size invalid"},
        {"packet size 299", with16(v10, AC_MAX_PACKET, 299), -1, "Max packet size invalid"},
        {"packet size 16001", with16(v10, AC_MAX_PACKET, 16001), -1, "Max packet size invalid"},
        {"packet size 65535", with16(v10, AC_MAX_PACKET, 65535), -1, "Max packet size invalid"},
        {"packet size 300", with16(v10, AC_MAX_PACKET, 300), AC_ACCEPTED, nullptr},
        {"packet size 16000", with16(v10, AC_MAX_PACKET, 16000), AC_ACCEPTED, nullptr},
        {"database version 5", with(v10, AC_DB_VERSION, 5), -1, "DB Version invalid"},
        {"database version 20", with(v10, AC_DB_VERSION, 20), -1, "DB Version invalid"},
        {"character set without a NUL", junk_charset, -1, "Charset corrupted"},
        {"character set with bytes after its NUL", late_junk, -1, "Charset corrupted"},
        {"sub-version 4 character set", legacy_junk, -1, "Charset corrupted"},
        {"full character set", junk_full, -1, "Charset (extra) corrupted"},
        {"language", junk_language, -1, "Language corrupted"},
        {"language continued", junk_more, -1, "Language (extra) corrupted"},
        {"unknown character set", unknown_set, AC_BAD_CHARSET, nullptr},
        {"character set named unknown", unset_set, AC_ACCEPTED, nullptr},
        {"client kind 1", with16(v10, AC_KIND, 1), AC_BAD_KIND, nullptr},
        {"mirroring partner, not mirroring", with16(v10, AC_KIND, 6), AC_BAD_KIND, nullptr},
        {"another crypto implementation", crypto, AC_BAD_KIND, nullptr},
        {"default encryption, database version 8", fallback, AC_DB_VERSION_TOO_HIGH, nullptr},
    };
    for (const RecordCase &k : cases) {
        Accepting a;
        ASSERT_EQ(deliver(a.c, appconnect_packet(k.record)), 1) << k.name;
        EXPECT_EQ(a.events.count(STRM_EVENT_APPCONNECT), 1) << k.name;
        strm_appconnect_policy policy;
        EXPECT_EQ(appconnect_login(a.c, policy), k.status) << k.name;
        if (k.status < 0) {
            EXPECT_EQ(a.link->closes, 1) << k.name;
            // A closed connection sends no reply, so the reason is found only in the server's log.
            EXPECT_TRUE(a.link->sent.empty()) << k.name;
            EXPECT_TRUE(PrintLog::get().debug_has(k.message)) << k.name;
        } else {
            Bytes r = a.reply();
            // Has to hold before the fields are indexed below.
            ASSERT_GE(r.size(), AC_SIZE_V1) << k.name;
            EXPECT_EQ(r[AC_STATUS], k.status) << k.name;
            EXPECT_EQ(r[AC_MAJOR], 2) << k.name;
            // The reply offers at most sub-version 11: a request with 40 gets 11, and one with 4
            // gets 4.
            EXPECT_EQ(get16(r.data(), AC_SUB_VERSION), std::min<uint32_t>(get16(k.record.data(), AC_SUB_VERSION), 11))
                << k.name;
            // The reply is never longer than the request or than 178 bytes: 75 bytes are answered
            // with 75, and 200 with 178.
            EXPECT_EQ(get16(r.data(), AC_LENGTH), std::min<size_t>(k.record.size(), 178)) << k.name;
            EXPECT_EQ(r.size(), std::min<size_t>(k.record.size(), 178)) << k.name;
            // A refusing status is still an answered exchange, so it leads to the same state as an
            // accepted one.
            EXPECT_EQ(a.c->get_state(), 2) << k.name;
        }
        // The log is shared by all cases, so a message left in it could satisfy the check of a
        // later case.
        PrintLog::get().clear();
    }
}

TEST(AppConnect, PacketLevelRefusals) {
    {
        Accepting a;  // not scrambled: ended in order, with its message
        // deliver() gives 0 when the connection refuses the packet and 1 when it takes it. In this
        // test the refusals happen there, with no login involved.
        EXPECT_EQ(deliver(a.c, appconnect_packet(request_record(10), false)), 0);
        EXPECT_EQ(a.c->get_state(), 6);
        EXPECT_EQ(a.c->get_close_reason(), 3u);
        EXPECT_EQ(PrintLog::get().debug_count(10367), 1);
        EXPECT_EQ(a.c->appconnect, nullptr);
    }
    {
        Accepting a;  // a second record would replace the first
        ASSERT_EQ(deliver(a.c, appconnect_packet(request_record(10))), 1);
        EXPECT_EQ(deliver(a.c, appconnect_packet(request_record(4))), 0);
        // Still the size of the first record. The second one has 106 bytes and was not stored.
        EXPECT_EQ(a.c->appconnect_size, 178u);
        EXPECT_EQ(a.c->get_state(), 6);
    }
    {
        Accepting a;  // a TDS connection takes no AppConnect record
        // Setting the port after the link was accepted is early enough, because the protocol is
        // settled by the first packet, delivered next.
        a.port.tds = 1;
        ASSERT_EQ(deliver(a.c, make_packet(2, 1, {1, 2, 3})), 1);
        EXPECT_EQ(deliver(a.c, appconnect_packet(request_record(10))), 0);
        EXPECT_EQ(a.c->protocol, c_strm_sconn::PROTO_TDS);
        EXPECT_EQ(a.c->appconnect, nullptr);
    }
    {
        Accepting a;  // a mirroring partner's record makes a mirroring connection
        ASSERT_EQ(deliver(a.c, appconnect_packet(with16(request_record(10), AC_KIND, 6))), 1);
        EXPECT_EQ(a.c->protocol, c_strm_sconn::PROTO_MIRROR);
        EXPECT_EQ(a.c->mirroring_partner(), 1);
        strm_appconnect_policy policy;
        // Client kind 6 is accepted only under such a policy. With the default one the same record
        // gets AC_BAD_KIND.
        policy.mirroring = true;
        Bytes reply;
        EXPECT_EQ(appconnect_login(a.c, policy, &reply), AC_ACCEPTED);
        // The kind is returned as 6 here, while an ordinary client's reply carries 1.
        EXPECT_EQ(get16(reply.data(), AC_KIND), 6);
    }
}

TEST(AppConnect, ReplyValues) {
    struct Case {
        const char *name;
        // A request of -1 takes the server's setting, and 120 if that is -1 too. A request of 0
        // stays 0 and 10 is raised to 30. Many client connections stretch the time: 60 becomes 180
        // with 500 of them, and 30000 with 9000 stops at 32767, the largest int16.
        int16_t liveness;      // asked
        int16_t setting;       // the server's
        uint32_t connections;  // client connections
        int16_t want;          // in the reply
    } cases[] = {
        {"asked", 60, -1, 0, 60},           {"raised to 30", 10, -1, 0, 30}, {"none", 0, -1, 0, 0},
        {"server's unset", -1, -1, 0, 120}, {"server's", -1, 45, 0, 45},     {"many clients", 60, -1, 500, 180},
        {"capped", 30000, -1, 9000, 32767}};
    for (const Case &k : cases) {
        // The cast stores -1 as 0xFFFF, and the check below turns the field back into a signed
        // value.
        Bytes q = with16(request_record(10), AC_LIVENESS, uint16_t(k.liveness));
        strm_appconnect_policy p;
        p.liveness = k.setting;
        p.client_connections = k.connections;
        uint8_t r[AC_MAX_REPLY];
        strm_appconnect_fill_reply(&p, q.data(), uint32_t(q.size()), r);
        EXPECT_EQ(int16_t(get16(r, AC_LIVENESS)), k.want) << k.name;
    }
    // Idle time-out, threshold, flags and the language split 30 + 20.
    Bytes q = with16(with16(request_record(10), AC_IDLE, 0xFFFF), AC_FLAGS, 0x103);
    strm_appconnect_policy p;
    p.idle_minutes = 25;
    // Longer than the 30 bytes of the first language field, so the rest goes on in the second.
    p.language = "a-language-name-of-exactly-thirty-five";
    p.crypto_impl_id = 0x0102;
    p.crypto_impl_version = 0x0304;
    uint8_t r[AC_MAX_REPLY];
    EXPECT_EQ(strm_appconnect_fill_reply(&p, q.data(), uint32_t(q.size()), r), 178u);
    EXPECT_EQ(get16(r, AC_IDLE), 25);
    EXPECT_EQ(get16(r, AC_THRESHOLD), 120);
    EXPECT_EQ(get16(r, AC_FLAGS), 0x103);  // no compression without a compressor
    // The field has one byte, so only the low byte of 0x0102 is kept, and likewise 4 of 0x0304
    // below.
    EXPECT_EQ(r[AC_CRYPTO_ID], 2);
    EXPECT_EQ(r[AC_CRYPTO_VERSION], 4);
    // Compared by length, because a name that fills the first field leaves no room for a NUL
    // there. The continued part does end with one.
    EXPECT_EQ(std::string((const char *)r + AC_LANGUAGE, 30), std::string(p.language, 30));
    EXPECT_STREQ((const char *)r + AC_LANGUAGE_MORE, p.language + 30);
    EXPECT_EQ(r[AC_BYTE34], 1);
    // Encryption: RSA TLS stands in for FIPS RSA TLS, simple for none.
    // A server that allows only TLS never grants the scrambler.
    struct Kind {
        uint16_t asked;
        // A bit mask indexed by kind: 1 << 3 allows kind 3 alone. Each row allows a single kind,
        // so that one must be chosen whatever was asked: asking for 4 with only 3 allowed gives 3.
        uint32_t allowed;
        int first_level;
        uint16_t chosen;
    } kinds[] = {{4, 1 << 3, 3, 3}, {0, 1 << 1, 1, 1}, {3, 1 << 3, 3, 3},
                 {2, 1 << 0, 0, 0}, {1, 1 << 3, 3, 3}, {0, 1 << 2, 2, 2}};
    for (const Kind &k : kinds) {
        Bytes e = with16(request_record(10), AC_ENCRYPTION, k.asked);
        strm_appconnect_policy ep;
        ep.allowed_kinds = k.allowed;
        ep.first_level_kind = k.first_level;
        strm_appconnect_fill_reply(&ep, e.data(), uint32_t(e.size()), r);
        EXPECT_EQ(get16(r, AC_ENCRYPTION), k.chosen) << k.asked;
    }
}

TEST(AppConnect, ReplyPacketSizeAndCompression) {
    struct Case {
        uint16_t asked;
        // Flag 1 asks for compression. In the last case this goes with a cut of the asked 8192 to
        // 1460.
        uint32_t flags;
        uint16_t packet_size;  // of the connection afterwards
        uint16_t in_reply;
    } cases[] = {{512, 0, 512, 512}, {8192, 0, 8192, 8192}, {1460, 0, 1460, 1460}, {8192, 1, 1460, 1460}};
    for (const Case &k : cases) {
        Accepting a;
        ASSERT_EQ(deliver(a.c, appconnect_packet(
                                   with16(with16(request_record(10), AC_MAX_PACKET, k.asked), AC_FLAGS, k.flags))),
                  1);
        strm_appconnect_policy policy;
        EXPECT_EQ(appconnect_login(a.c, policy), 0);
        // The connection and its reply must agree on the size, or the two sides would build
        // packets of different lengths.
        EXPECT_EQ(a.c->packet_size(), k.packet_size);
        EXPECT_EQ(get16(a.reply().data(), AC_MAX_PACKET), k.in_reply);
    }
    // A granted compression with a threshold above 4/5 of the packet size is
    // cut, and compression starts with it.
    Accepting a;
    ASSERT_EQ(deliver(a.c, appconnect_packet(with16(request_record(10), AC_MAX_PACKET, 16000))), 1);
    uint8_t r[AC_MAX_REPLY];
    strm_appconnect_policy policy;
    uint32_t n = strm_appconnect_fill_reply(&policy, a.c->appconnect, a.c->appconnect_size, r);
    // The policy grants no compression by itself, so the finished reply is changed by hand before
    // it is sent. 15000 is 0x3A98 and is written low byte first, as 0x98 and 0x3A.
    r[AC_FLAGS] |= AC_FLAG_COMPRESS;
    r[AC_THRESHOLD] = uint8_t(15000 & 0xFF);
    r[AC_THRESHOLD + 1] = uint8_t(15000 >> 8);
    ASSERT_EQ(a.c->send_appconnect_reply(r, n), 0);
    Bytes sent = a.reply();
    // 4/5 of 16000 is 12800, which replaces the 15000 in the reply as it goes out.
    EXPECT_EQ(get16(sent.data(), AC_THRESHOLD), 12800);
    EXPECT_EQ(sent[AC_FLAGS] & AC_FLAG_COMPRESS, AC_FLAG_COMPRESS);
    EXPECT_EQ(PrintLog::get().console_count(9711), 0);
    EXPECT_EQ(a.c->compression_on(), 1);
}

// Bytes placed against an inaccessible page: a read past their end stops
// the program.
class Guarded {
public:
    Guarded() {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        base_ = static_cast<uint8_t *>(m);
        // Only the second page is closed to access, so the first can be written again for each
        // record.
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    ~Guarded() { munmap(base_, 2 * page_); }
    const uint8_t *hold(const Bytes &b) {
        // The last byte lies directly before the closed page: with pages of 4096 bytes, a record
        // of 178 starts at offset 3918. An empty record gives the address of the closed page
        // itself, so even reading one byte stops the program. The bytes must fit in one page, and
        // the next call overwrites them.
        uint8_t *at = base_ + page_ - b.size();
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (!b.empty()) memcpy(at, b.data(), b.size());
        return at;
    }

private:
    size_t page_;
    uint8_t *base_;
};

// Random mutations of good records and of their packets: every one ends in
// a reply with a status or in a closed or terminated connection, and the
// check, the reply and the character set are read within the record's bytes.
TEST(AppConnect, RandomMutationsEndInAStatusOrAClose) {
    // The fixed seed gives the same sequence in every run, so a failing round can be repeated.
    std::mt19937 rng(1988);
    Guarded guard;
    int replied = 0, closed = 0;
    const uint32_t subs[] = {0, 1, 4, 7, 10, 11, 15};
    for (int round = 0; round < 1500; ++round) {
        Bytes record = request_record(subs[rng() % 7]);
        // Every third round sets a sub-version from 0 to 15 whatever the record's size, which
        // brings in pairs of version and size that do not match.
        if (round % 3 == 0) put16(record, AC_SUB_VERSION, rng() % 16);
        int flips = 1 + int(rng() % 4);
        for (int i = 0; i < flips && !record.empty(); ++i) {
            size_t at = rng() % record.size();
            // About one changed byte in three becomes zero, and the others take a random value.
            record[at] = rng() % 3 == 0 ? 0 : uint8_t(rng());
        }
        if (rng() % 4 == 0) {
            record.resize(rng() % 200);
            // A new size alone is stopped by the length check. Correcting the length field in
            // about half of these rounds lets the record get to the later checks.
            if (record.size() >= 2 && rng() % 2) put16(record, AC_LENGTH, uint32_t(record.size()));
        }
        const uint8_t *held = guard.hold(record);
        uint32_t size = uint32_t(record.size());
        // The reply and the character set are read only from a record that passed the check, since
        // they rely on the sizes it has established.
        if (strm_check_appconnect(nullptr, held, size, false)) {
            strm_appconnect_policy policy;
            uint8_t reply[AC_MAX_REPLY];
            // A reply longer than the request would mean that fields the client did not send had
            // been filled in.
            ASSERT_LE(strm_appconnect_fill_reply(&policy, held, size, reply), size);
            char name[64];
            strm_appconnect_charset(held, size, name, sizeof name);
        }
        Bytes packet = appconnect_packet(record);
        // Touches byte 1, 2 or 3 of the header and leaves the packet type in byte 0 alone.
        if (rng() % 8 == 0) packet[1 + rng() % 3] = uint8_t(rng());  // status or length
        Accepting a;
        int taken = deliver(a.c, packet);
        // A login is tried only if the packet was taken and the connection is not already ending.
        // A damaged header can prevent either.
        if (taken == 1 && a.c->get_state() < 5) {
            strm_appconnect_policy policy;
            int st = appconnect_login(a.c, policy);
            // A negative result means that the login closed the connection, and the round goes on
            // to the state check below.
            if (st >= 0) {
                ASSERT_LE(st, 6);
                ASSERT_EQ(a.reply()[AC_STATUS], st);
                ++replied;
                continue;
            }
        }
        // Every round without a reply has to end here with the connection closing or closed. One
        // still open would be left waiting.
        ASSERT_GE(a.c->get_state(), 5);
        ++closed;
    }
    // Both outcomes must occur more than 50 times in the 1500 rounds, so the loop cannot pass by
    // reaching only one of them.
    EXPECT_GT(replied, 50);
    EXPECT_GT(closed, 50);
}

}  // namespace
