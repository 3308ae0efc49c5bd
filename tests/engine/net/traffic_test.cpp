// Server connection packet traffic and life cycle: the dispatch of each
// packet type, requests and their events, cancels and their answer, resync
// over a table of queue states, states that only rise, close, drop and
// terminate with their close reasons and messages, a busy link, and a
// connection destroyed with packets queued giving every buffer back.
#include <gtest/gtest.h>

#include "tests/engine/net/net_fixture.h"
#include "utils/unix/clock.h"

namespace {

// An environment with its registry and one accepted connection on a
// loopback link whose sends are recorded.
struct Server {
    TestEnvNotifier env_events;
    c_strm_env env{&env_events, 0};
    TestPort port{&env, &env_events};
    TestNotifier events{9};
    LoopLink *link = new LoopLink;
    c_strm_sconn *c = nullptr;

    Server() {
        PrintLog::get().install();
        PrintLog::get().clear();
        env.registry->set_engine_settings(nullptr);
        env_events.next = &events;
        c = env.registry->accept_link(link, &port);
    }
    ~Server() {
        if (c) delete c;
    }
    // A data packet of items (type 24).
    int data(const Bytes &items, uint8_t status = STRM_ST_EOM) { return deliver(c, make_packet(24, status, items)); }
};

Bytes item(uint8_t type, const Bytes &v) {
    Bytes b{uint8_t(v.size() + 1), type};
    b.insert(b.end(), v.begin(), v.end());
    return b;
}

uint8_t read_type(c_strm_sconn *c) {
    uint8_t t = 0;
    uint32_t n;
    const uint8_t *d;
    return c->get_item(&t, &n, &d) == STRM_OK ? t : 0;
}

struct Dispatch {
    const char *name;
    Bytes packet;
    int protocol;   // set before the packet comes
    int tds;        // the port accepts TDS
    int taken;      // packet_arrived's answer
    int state;      // afterwards
    size_t queued;  // packets waiting for the reader
};

TEST(Traffic, PacketTypesAreSortedOrRefused) {
    Bytes body = item(5, {1, 2});
    Bytes bad_length = make_packet(24, 1, body);
    bad_length[3] = uint8_t(bad_length[3] + 1);
    const Dispatch cases[] = {
        {"command data", make_packet(24, 1, body), 0, 0, 1, 1, 1},
        {"command data on TDS", make_packet(24, 1, body), 2, 0, 0, 6, 0},
        {"TDS data on command sequence", make_packet(3, 1, body), 1, 0, 0, 6, 0},
        {"TDS data on TDS", make_packet(3, 1, body), 2, 0, 1, 1, 1},
        {"type 15 on command sequence", make_packet(15, 1, body), 1, 0, 1, 1, 1},
        {"liveness", make_packet(26, 0, {}), 1, 0, 1, 1, 0},
        {"type 0", make_packet(0, 1, body), 1, 0, 0, 6, 0},
        {"type 18", make_packet(18, 1, body), 1, 0, 0, 6, 0},
        {"type 27", make_packet(27, 1, body), 1, 0, 0, 6, 0},
        {"type 200", make_packet(200, 1, body), 1, 0, 0, 6, 0},
        {"header length differs", bad_length, 1, 0, 0, 6, 0},
        {"shorter than its header", Bytes{3, 1, 0, 6, 0, 0}, 1, 0, 0, 6, 0},
        {"three bytes", Bytes{24, 1, 0}, 1, 0, 0, 6, 0},
        {"compressed", make_packet(24, 1 | STRM_ST_COMPRESSED, body), 1, 0, 0, 6, 0},
        {"TDS login refused", make_packet(2, 1, body), 0, 0, 0, 6, 0},
        {"TDS login", make_packet(2, 1, body), 0, 1, 1, 1, 1},
    };
    for (const Dispatch &d : cases) {
        Server s;
        s.port.tds = d.tds;
        s.c->protocol = d.protocol;
        EXPECT_EQ(deliver(s.c, d.packet), d.taken) << d.name;
        EXPECT_EQ(s.c->get_state(), d.state) << d.name;
        size_t n = 0;
        for (c_strm_buffer *b = s.c->received.first(); b; b = s.c->received.after(b)) ++n;
        EXPECT_EQ(n, d.queued) << d.name;
        if (d.state == 6) {
            EXPECT_EQ(s.c->get_close_reason(), 3u) << d.name;
            EXPECT_EQ(s.events.count(STRM_EVENT_TERMINATED), 1) << d.name;
        }
    }
}

TEST(Traffic, TdsLoginOnlyFirstAndResetsEncryption) {
    {
        Server s;
        s.port.tds = 1;
        s.c->encryption = c_encrypt_level(c_encrypt_level::SIMPLE);
        ASSERT_EQ(deliver(s.c, make_packet(2, 1, {1, 2, 3})), 1);
        EXPECT_EQ(s.c->protocol, c_strm_sconn::PROTO_TDS);
        EXPECT_EQ(s.c->encryption.level, c_encrypt_level::NONE);
    }
    {
        // A later TDS login would reset the encryption of a running
        // connection: it ends the connection instead.
        Server s;
        s.port.tds = 1;
        ASSERT_EQ(s.data(item(5, {1})), 1);
        EXPECT_EQ(deliver(s.c, make_packet(2, 1, {1, 2, 3})), 0);
        EXPECT_EQ(s.c->get_state(), 6);
    }
    {
        // A login of two packets (small TDS packets): the second continues
        // the first message and resets nothing; a login after its end is
        // refused.
        Server s;
        s.port.tds = 1;
        ASSERT_EQ(deliver(s.c, make_packet(2, 0, Bytes(500, 1))), 1);
        EXPECT_EQ(s.c->encryption.level, c_encrypt_level::NONE);
        s.c->encryption = c_encrypt_level(c_encrypt_level::SIMPLE);  // stands for a level set since
        ASSERT_EQ(deliver(s.c, make_packet(2, STRM_ST_EOM, Bytes(100, 2))), 1);
        EXPECT_EQ(s.c->encryption.level, c_encrypt_level::SIMPLE);
        EXPECT_EQ(s.c->get_state(), 1);
        EXPECT_EQ(s.events.count(STRM_EVENT_REQUEST), 1);
        size_t queued = 0;
        for (c_strm_buffer *b = s.c->received.first(); b; b = s.c->received.after(b)) ++queued;
        EXPECT_EQ(queued, 2u);
        EXPECT_EQ(deliver(s.c, make_packet(2, STRM_ST_EOM, {1, 2, 3})), 0);
        EXPECT_EQ(s.c->get_state(), 6);
    }
    {
        // A login interrupted by another packet type is over.
        Server s;
        s.port.tds = 1;
        ASSERT_EQ(deliver(s.c, make_packet(2, 0, {1, 2, 3})), 1);
        ASSERT_EQ(deliver(s.c, make_packet(3, 0, {1, 2, 3})), 1);
        EXPECT_EQ(deliver(s.c, make_packet(2, STRM_ST_EOM, {1, 2, 3})), 0);
        EXPECT_EQ(s.c->get_state(), 6);
    }
    {
        Server s;  // no TDS on this port: an orderly end with its message
        EXPECT_EQ(deliver(s.c, make_packet(2, 1, {1, 2, 3})), 0);
        EXPECT_EQ(PrintLog::get().debug_count(10368), 1);
    }
}

TEST(Traffic, PacketsAboveTheNegotiatedSizeEndTheConnection) {
    Server s;
    s.c->protocol = c_strm_sconn::PROTO_CMDSEQ;
    s.c->limit_packet_size(300);
    s.c->raise_state(2);
    ASSERT_EQ(s.data(Bytes(300 - 4, 1)), 1);  // items or not: exactly 300 is taken
    EXPECT_EQ(s.data(Bytes(301 - 4, 1)), 0);
    EXPECT_EQ(s.c->get_state(), 6);
    EXPECT_EQ(PrintLog::get().debug_count(13802), 1);
}

TEST(Traffic, LivenessAndCancelSignalsAreNoActivity) {
    Server s;
    uint64_t before = s.c->last_activity = 5;
    ASSERT_EQ(deliver(s.c, make_packet(26, 0, {})), 1);
    ASSERT_EQ(deliver(s.c, make_packet(16, 0, {})), 1);
    EXPECT_EQ(s.c->last_activity, before);
    EXPECT_EQ(s.events.events, std::vector<int>{STRM_EVENT_CANCEL});  // 16 without 0x04: only told
    EXPECT_EQ(s.c->engine_status(), 0);
    ASSERT_EQ(s.data(item(5, {1})), 1);
    EXPECT_NE(s.c->last_activity, before);
}

TEST(Traffic, RequestsAndReaderEvents) {
    Server s;
    // A request of three packets: event 1 once, one request counted.
    ASSERT_EQ(s.data(item(5, {1}), 0), 1);
    ASSERT_EQ(s.data(item(5, {2}), 0), 1);
    ASSERT_EQ(s.data(item(5, {3})), 1);
    EXPECT_EQ(s.events.events, std::vector<int>{STRM_EVENT_REQUEST});
    EXPECT_EQ(s.c->counter(c_strm_sconn::CNT_REQUESTS_RECEIVED), 1u);
    EXPECT_EQ(s.c->counter(c_strm_sconn::CNT_MULTI_PACKETS_RECEIVED), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_type(s.c), 5);
    // The reader now waits: every packet wakes it with event 12.
    s.events.clear();
    s.events.break_waits();
    EXPECT_EQ(read_type(s.c), 0);
    ASSERT_EQ(s.data(item(6, {1}), 0), 1);
    EXPECT_EQ(s.events.events, std::vector<int>{STRM_EVENT_DATA});
    EXPECT_EQ(read_type(s.c), 6);
    EXPECT_EQ(read_type(s.c), 0);  // waits again
    ASSERT_EQ(s.data(item(6, {2})), 1);
    EXPECT_EQ(s.events.events, (std::vector<int>{STRM_EVENT_DATA, STRM_EVENT_DATA}));
    EXPECT_EQ(s.c->counter(c_strm_sconn::CNT_REQUESTS_RECEIVED), 1u);
}

TEST(Traffic, CancelIsAnsweredWithEndAndAcknowledge) {
    Server s;
    ASSERT_EQ(s.data(item(5, {1})), 1);
    ASSERT_EQ(deliver(s.c, make_packet(16, STRM_ST_CANCEL_PENDING, {})), 1);
    EXPECT_EQ(s.events.count(STRM_EVENT_CANCEL), 1);
    EXPECT_EQ(s.c->engine_status(), 3);
    EXPECT_EQ(s.c->cancel_respond(), STRM_OK);
    ASSERT_EQ(s.link->sent.size(), 1u);
    EXPECT_EQ(s.link->sent[0].type, STRM_PKT_TDS_DATA);
    EXPECT_EQ(s.link->sent[0].status, STRM_ST_EOM | STRM_ST_CANCEL_ACK);
    EXPECT_EQ(s.c->engine_status(), 0);
    EXPECT_TRUE(s.c->received.empty());  // the cancelled request is dropped
    // Without a cancel pending there is nothing to answer.
    EXPECT_EQ(s.c->cancel_respond(), STRM_ERROR);
}

TEST(Traffic, AttentionDropsTheRestOfThePacketBeingRead) {
    Server s;
    Bytes body = item(5, {1});
    Bytes more = item(6, {2});
    body.insert(body.end(), more.begin(), more.end());
    ASSERT_EQ(s.data(body), 1);
    EXPECT_EQ(read_type(s.c), 5);
    ASSERT_EQ(deliver(s.c, make_packet(6, STRM_ST_EOM, {})), 1);
    uint8_t t;
    uint32_t n;
    const uint8_t *d;
    EXPECT_EQ(s.c->get_item(&t, &n, &d), STRM_CLOSED);  // item 6 is gone
    // The attention discards input: with no reply started nothing is sent.
    EXPECT_EQ(s.c->cancel_respond(), STRM_OK);
    EXPECT_TRUE(s.link->sent.empty());
    EXPECT_EQ(s.c->engine_status(), 0);
}

// Resync: what is queued and read, and the first item read afterwards.
struct Resync {
    const char *name;
    std::vector<std::pair<uint8_t, uint8_t>> packets;  // (item type, status); two items each
    int reads;                                         // items read before the resync
    uint8_t next;                                      // first item type after it
    std::vector<std::pair<uint8_t, uint8_t>> later;    // packets arriving after it
};

TEST(Traffic, ResyncSkipsExactlyTheRestOfTheMessage) {
    const Resync cases[] = {
        {"partly read last packet", {{1, 0}, {2, 1}, {3, 1}}, 3, 3, {}},
        {"partly read first packet", {{1, 0}, {2, 0}, {3, 1}, {4, 1}}, 1, 4, {}},
        // A fully read packet that ended its message: nothing more is skipped.
        {"fully read last packet", {{1, 1}, {2, 1}}, 2, 2, {}},
        {"nothing read yet", {{1, 0}, {2, 1}, {3, 1}}, 0, 3, {}},
        {"rest still to come", {{1, 0}}, 1, 4, {{2, 0}, {3, 1}, {4, 1}}},
    };
    // The whole flag makes no difference: either way only the current
    // message's rest goes.
    for (bool whole : {true, false})
        for (const Resync &r : cases) {
            Server s;
            std::vector<uint8_t> order;
            for (auto [type, status] : r.packets) {
                Bytes body = item(type, {0});
                Bytes second = item(type, {1});
                body.insert(body.end(), second.begin(), second.end());
                ASSERT_EQ(s.data(body, status), 1);
                order.insert(order.end(), {type, type});
            }
            for (int i = 0; i < r.reads; ++i) EXPECT_EQ(read_type(s.c), order[size_t(i)]) << r.name;
            EXPECT_EQ(s.c->resync(whole), STRM_OK) << r.name;
            for (auto [type, status] : r.later) ASSERT_EQ(s.data(item(type, {0}), status), 1);
            EXPECT_EQ(read_type(s.c), r.next) << r.name;
        }
}

// A reader that stands at the end of a message has nothing to skip, also
// when a read found nothing more (the used-up packet is gone then) and when
// a resync has just taken it to the end.
TEST(Traffic, ResyncAtAMessageEndSkipsNothing) {
    for (bool whole : {false, true}) {
        Server s;
        ASSERT_EQ(s.data(item(1, {0})), 1);
        EXPECT_EQ(read_type(s.c), 1);
        s.events.break_waits();
        EXPECT_EQ(read_type(s.c), 0);  // nothing more: the reader would wait
        EXPECT_EQ(s.c->resync(whole), STRM_OK);
        ASSERT_EQ(s.data(item(2, {0})), 1);
        EXPECT_EQ(read_type(s.c), 2) << whole;
    }
    for (bool whole : {false, true}) {
        Server s;
        s.events.break_waits();  // a read that would wait ends instead
        ASSERT_EQ(s.data(item(1, {0}), 0), 1);
        ASSERT_EQ(s.data(item(2, {0})), 1);
        ASSERT_EQ(s.data(item(3, {0})), 1);
        EXPECT_EQ(read_type(s.c), 1);
        EXPECT_EQ(s.c->resync(whole), STRM_OK);  // drops the rest of the first message
        EXPECT_EQ(s.c->resync(whole), STRM_OK);  // at its end already: nothing
        EXPECT_EQ(read_type(s.c), 3) << whole;
    }
    {
        // A skip that waited for the end of its message ends there.
        Server s;
        ASSERT_EQ(s.data(item(1, {0}), 0), 1);
        EXPECT_EQ(read_type(s.c), 1);
        EXPECT_EQ(s.c->resync(false), STRM_OK);  // the rest is still to come
        ASSERT_EQ(s.data(item(2, {0})), 1);
        s.events.break_waits();
        EXPECT_EQ(read_type(s.c), 0);  // the skip takes the end; nothing after it yet
        EXPECT_EQ(s.c->resync(false), STRM_OK);
        ASSERT_EQ(s.data(item(3, {0})), 1);
        EXPECT_EQ(read_type(s.c), 3);
    }
}

TEST(Traffic, ResyncWhenClosedOrCancelled) {
    {
        Server s;
        ASSERT_EQ(deliver(s.c, make_packet(16, STRM_ST_CANCEL_PENDING, {})), 1);
        EXPECT_EQ(s.c->resync(false), STRM_ERROR);
    }
    Server s;
    s.c->close();
    EXPECT_EQ(s.c->resync(false), STRM_CLOSED);
}

TEST(Lifecycle, StatesOnlyRiseAndCloseHappensOnce) {
    Server s;
    EXPECT_EQ(s.c->get_state(), 1);
    s.c->mark_logged_in();
    s.c->raise_state(2);
    EXPECT_EQ(s.c->get_state(), 3);
    s.c->close();
    s.c->close();
    EXPECT_EQ(s.link->closes, 1);
    EXPECT_EQ(s.c->get_state(), 5);
    EXPECT_EQ(s.c->get_close_reason(), 4u);
    EXPECT_EQ(s.c->engine_status(), 5);
    s.c->drop(true);  // too late: nothing changes
    EXPECT_EQ(s.c->get_close_reason(), 4u);
    EXPECT_EQ(s.events.count(STRM_EVENT_DROPPED), 0);
    s.c->mark_dropped();
    EXPECT_EQ(s.c->get_state(), 5);
    // Items and packets are refused once closing, without touching the link.
    EXPECT_EQ(s.c->put_text("x", 0), STRM_CLOSED);
    EXPECT_EQ(s.c->sync_point(), STRM_CLOSED);
    EXPECT_TRUE(s.link->sent.empty());
    s.c->terminate(0);
    EXPECT_EQ(s.c->engine_status(), 2);
    s.c->release();
    EXPECT_EQ(s.c->engine_status(), 11);
    EXPECT_EQ(s.env.registry->dead.first(), s.c);
    EXPECT_EQ(s.env.registry->active_count, 0);
    EXPECT_EQ(s.env.registry->delete_dead(false), 1);
    s.c = nullptr;
}

TEST(Lifecycle, DropSetsItsReasonOnce) {
    Server s;
    s.c->drop(false);
    EXPECT_EQ(s.c->get_state(), 5);
    EXPECT_EQ(s.c->get_close_reason(), 1u);
    EXPECT_EQ(s.events.count(STRM_EVENT_DROPPED), 1);
    s.c->drop(true);
    EXPECT_EQ(s.c->get_close_reason(), 1u);
}

struct Termination {
    const char *name;
    bool logged_in;
    const char *conn_name;
    const char *client;
    uint32_t code;
    uint32_t reason;
    std::vector<uint32_t> messages;  // printed, in order
};

TEST(Lifecycle, TerminatePrintsDisconnectMessagesOnlyAfterLogin) {
    const Termination cases[] = {
        {"before login", false, nullptr, "10.0.0.9", 0, 3, {}},
        {"orderly", true, nullptr, nullptr, 0, 4, {13926}},
        {"orderly, named", true, "app", nullptr, 0, 4, {13925}},
        {"reset by the client", true, "app", nullptr, 104, 4, {10352}},
        {"link error", true, nullptr, "10.0.0.9", 32, 4, {10355, 13800, 13928}},
    };
    for (const Termination &t : cases) {
        Server s;
        if (t.logged_in) s.c->mark_logged_in();
        s.c->set_name(t.conn_name);
        s.c->set_client_address(t.client);
        PrintLog::get().clear();
        s.c->terminate(t.code);
        s.c->terminate(t.code);  // printed once
        EXPECT_EQ(s.c->get_close_reason(), t.reason) << t.name;
        EXPECT_EQ(s.c->get_state(), 6) << t.name;
        EXPECT_EQ(s.events.count(STRM_EVENT_TERMINATED), 1) << t.name;
        size_t printed = 0;
        for (uint32_t id : t.messages) {
            EXPECT_EQ(PrintLog::get().debug_count(id), 1) << t.name << " " << id;
            ++printed;
        }
        EXPECT_EQ(PrintLog::get().debug.size(), printed) << t.name;
    }
    // Without debug output the short forms are printed.
    Server s;
    s.c->mark_logged_in();
    s.c->set_client_address("10.0.0.9");
    PrintLog::get().debug_on = false;
    PrintLog::get().clear();
    s.c->terminate(0);
    PrintLog::get().debug_on = true;
    EXPECT_EQ(PrintLog::get().debug_count(13927), 1);
    EXPECT_EQ(PrintLog::get().debug_count(13929), 1);
}

TEST(Lifecycle, TerminateWhileClosingAllTellsNobody) {
    Server s;
    s.env.registry->closing_all = 1;
    s.c->terminate(0);
    EXPECT_EQ(s.events.count(STRM_EVENT_TERMINATED), 0);
    s.env.registry->closing_all = 0;
}

TEST(Lifecycle, ActivateSchedulesLiveness) {
    struct Case {
        int16_t timeout;
        int port_liveness;
        bool dropped;
        int16_t period;
        bool checks;
    } cases[] = {{2, 1, false, 1, true},
                 {0, 1, false, 0, false},
                 {90, 1, false, 30, true},
                 {90, 0, false, 30, false},
                 {90, 1, true, -1, false}};
    for (const Case &k : cases) {
        Server s;
        s.port.liveness = k.port_liveness;
        if (k.dropped) s.c->mark_dropped();
        s.c->set_liveness_timeout(k.timeout);
        int wakes = s.env_events.wakes;
        s.c->activate();
        EXPECT_EQ(s.c->liveness_period, k.period);
        EXPECT_EQ((s.c->flags_c & c_strm_sconn::C_LIVENESS) != 0, k.checks);
        EXPECT_NE(s.c->last_send, 0u);
        if (!k.dropped) {
            EXPECT_EQ(s.env_events.wakes, wakes + 1);
        }
        EXPECT_EQ(s.c->liveness_in_effect(), k.port_liveness ? k.timeout : 0);
    }
    Server s;
    s.port.type = STRM_LINK_SHARED_MEMORY;
    s.port.liveness = 0;
    s.c->set_liveness_timeout(60);
    EXPECT_EQ(s.c->liveness_in_effect(), 0);
    EXPECT_EQ(s.c->link_type(), STRM_LINK_SHARED_MEMORY);
}

TEST(Lifecycle, IdleTimeoutComesFromTheRegistry) {
    Server s;
    EXPECT_EQ(s.c->login_setting(), 0);  // the default block: no idle time-out
    s.env.registry->settings.idle_default = 20;
    EXPECT_EQ(s.c->idle_timeout_in_effect(), 0);
    s.c->set_login_setting(-1);  // not set: the registry's default, never a deadline passed
    EXPECT_EQ(s.c->idle_timeout_in_effect(), 20);
    c_strm_sconn bare;
    EXPECT_EQ(bare.login_setting(), -1);
    EXPECT_EQ(bare.idle_timeout_in_effect(), 0);  // no settings at all: no idle time-out
    s.c->set_login_setting(15);
    EXPECT_EQ(s.c->idle_timeout_in_effect(), 15);
}

TEST(Traffic, BusyLinkMakesTheWriterWait) {
    Server s;
    s.link->hold = true;
    ASSERT_EQ(s.c->put_text("first", 0), STRM_OK);
    ASSERT_EQ(s.c->sync_point(), STRM_OK);  // pending at the link
    ASSERT_EQ(s.c->put_text("second", 0), STRM_OK);
    int flushed = -1;
    std::thread writer([&] { flushed = s.c->flush(); });
    // The put finds the first send still in progress: the flush waits.
    for (int i = 0; i < 30000 && s.c->counter(c_strm_sconn::CNT_REMOTEPUT_WAIT) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s.c->counter(c_strm_sconn::CNT_REMOTEPUT_WAIT), 1u);
    s.link->hold = false;
    s.link->complete();  // the send completion wakes the writer (event 13)
    writer.join();
    EXPECT_EQ(flushed, STRM_OK);
    EXPECT_EQ(s.events.count(STRM_EVENT_SEND_ROOM), 1);
    ASSERT_EQ(s.link->sent.size(), 2u);  // the second packet went out on the retry
    EXPECT_EQ(s.link->sent[1].status & STRM_ST_EOM, 0);
}

TEST(Traffic, RefusedSendIsAnError) {
    Server s;
    s.link->refuse = true;
    ASSERT_EQ(s.c->put_text("x", 0), STRM_OK);
    EXPECT_EQ(s.c->sync_point(), STRM_ERROR);
    EXPECT_EQ(s.c->counter(c_strm_sconn::CNT_SEND_FAIL), 1u);
}

TEST(Lifecycle, DestroyedWithQueuedPacketsGivesEveryBufferBack) {
    Server s;
    c_strm_buff_frlist_ord_list *buffers = s.env.buffers;
    for (int i = 0; i < 25; ++i) ASSERT_EQ(s.data(item(5, Bytes(200, uint8_t(i))), 0), 1);
    EXPECT_EQ(read_type(s.c), 5);                   // one packet is the reader's current one
    ASSERT_EQ(s.c->put_text("reply", 0), STRM_OK);  // and one is being built
    EXPECT_GT(buffers->total_buffers.load(), buffers->free_buffers.load());
    s.c->close_and_release();
    EXPECT_EQ(s.env.registry->delete_dead(false), 1);
    s.c = nullptr;
    EXPECT_EQ(buffers->free_buffers.load(), buffers->total_buffers.load());
    EXPECT_TRUE(s.events.closed);
}

TEST(Lifecycle, DrainDiscardsWhatCameAndReleases) {
    Server s;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.data(item(5, {uint8_t(i)}), 0), 1);
    s.c->drain();
    EXPECT_EQ(s.link->closes, 1);
    EXPECT_TRUE(s.c->received.empty());
    EXPECT_EQ(s.c->get_state(), 7);
    EXPECT_EQ(s.env.registry->dead.first(), s.c);
    EXPECT_EQ(s.c->get_close_reason(), 0u);  // a forced close sets none
    s.c->terminate(0);
    EXPECT_EQ(s.env.registry->delete_dead(false), 1);
    s.c = nullptr;
}

TEST(Lifecycle, NotifiersAreExchangedAtTheNextPacket) {
    Server s;
    TestNotifier other_events(10);
    c_strm_sconn other(nullptr, nullptr, nullptr, nullptr, nullptr, &other_events, 10);
    s.c->set_swap_partner(&other);
    ASSERT_EQ(s.data(item(5, {1})), 1);
    EXPECT_EQ(s.c->get_notifier(), &other_events);
    EXPECT_EQ(other.get_notifier(), &s.events);
    EXPECT_EQ(other_events.count(STRM_EVENT_REQUEST), 1);  // the packet went to the new notifier
    EXPECT_EQ(s.c->swap_partner, nullptr);
    s.c->exchange_notifiers(&other);  // and back, at once
    EXPECT_EQ(s.c->get_notifier(), &s.events);
}

TEST(Lifecycle, EngineFacingValues) {
    Server s;
    EXPECT_EQ(c_strm_sconn::appconnect_values(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(c_strm_sconn::appconnect_values(s.c, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(s.c->packet_size(), 1460);
    s.c->limit_packet_size(512);
    EXPECT_EQ(s.c->packet_size(), 512);
    s.link->address_blob = strm_address_blob_new(STRM_LINK_TCPIP, "10.1.2.3");
    char text[8];
    s.c->peer_address_text(text, sizeof text);
    EXPECT_STREQ(text, "10.1.2.");
    uint8_t *blob = s.c->peer_address();
    EXPECT_EQ(blob[0], STRM_LINK_TCPIP);
    EXPECT_EQ(blob[1], 9);
    c_strm_sconn::free_text(blob);
    c_strm_pconn *base = s.link;
    uint8_t *local = base->local_address_blob();
    EXPECT_EQ(Bytes(local, local + 3), (Bytes{9, 0, 0}));
    c_strm_sconn::free_text(local);
    EXPECT_EQ(s.c->login_completed(), 1);
    EXPECT_EQ(s.link->tls_send, 0u);
    // No owner: TLS cannot start and nothing changes.
    LoopLink alone;
    EXPECT_EQ(alone.start_tls(), 0);
    EXPECT_EQ(alone.tls, nullptr);
}

}  // namespace
