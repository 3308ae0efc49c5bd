// The link connection base: address blobs, and TLS start on a link
// connection: nothing without an owner, the server role only with the
// environment's server session, and client sessions made once on demand
// even when two outbound connections start TLS at the same time.
#include <gtest/gtest.h>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/crypto/tls_session.h"
#include "tests/engine/net/net_fixture.h"

namespace {

TEST(Link, AddressBlobs) {
    // A null text still gives a whole blob: type byte 6, length byte 0 and one NUL. The size is
    // therefore 3 although the length byte says 0, and the text reads as "".
    uint8_t *empty = strm_address_blob_new(STRM_LINK_TCPIP, nullptr);
    EXPECT_EQ(Bytes(empty, empty + 3), (Bytes{6, 0, 0}));
    EXPECT_EQ(strm_address_blob_size(empty), 3u);
    EXPECT_STREQ(strm_address_blob_text(empty), "");
    uint8_t *blob = strm_address_blob_new(STRM_LINK_SHARED_MEMORY, "host:2638");
    EXPECT_EQ(blob[0], 2);
    EXPECT_EQ(blob[1], 10);  // the text with its NUL
    EXPECT_STREQ(strm_address_blob_text(blob), "host:2638");
    uint8_t *copy = strm_address_blob_copy(blob);
    EXPECT_EQ(memcmp(copy, blob, strm_address_blob_size(blob)), 0);
    std::string long_text(300, 'a');
    // The length is held in one byte, so 300 characters and their NUL cannot be counted; the blob
    // is cut and the byte stands at its maximum, 255.
    uint8_t *cut = strm_address_blob_new(STRM_LINK_TCPIP, long_text.c_str());
    EXPECT_EQ(cut[1], 255);
    for (uint8_t *b : {empty, blob, copy, cut}) c_strm_sconn::free_text(b);
}

struct TlsEnv {
    TestEnvNotifier env_events;
    c_strm_env env{&env_events, 0};
    TestPort port{&env, &env_events};
    CryptoProviderSet providers{false};
    CryptoError err;
    TlsEnv() {
        PrintLog::get().install();
        crypto_error_init(&err);
        EXPECT_EQ(providers.start(false, "OV Server", nullptr, &err), 0);
        env.providers = &providers;
    }
    ~TlsEnv() {
        // The sessions are released in the destructor's body, while the members, providers among
        // them, still exist. Clearing each slot leaves no stale pointer for the environment's own
        // destruction.
        for (auto &kind : env.tls_sessions)
            for (TlsSession *&s : kind) {
                if (s) s->release();
                s = nullptr;
            }
        crypto_error_free_messages(&err);
    }
};

TEST(Link, PortRegistry) {
    TestEnvNotifier env_events;
    c_strm_env env{&env_events, 0};
    // bare has neither environment nor notifier, so the lookup must answer null for it just as for
    // a null port.
    TestPort port{&env, &env_events}, bare;
    EXPECT_EQ(c_strm_port_registry(&port), env.registry);
    EXPECT_EQ(c_strm_port_registry(&bare), nullptr);
    EXPECT_EQ(c_strm_port_registry(nullptr), nullptr);
}

TEST(Link, ServerRoleNeedsTheServersSession) {
    TlsEnv t;
    TestNotifier events;
    // connection_slot hands this notifier out once and then clears next, so another accept would
    // need it set again.
    t.env_events.next = &events;
    LoopLink *link = new LoopLink;
    c_strm_sconn *c = t.env.registry->accept_link(link, &t.port);
    ASSERT_NE(c, nullptr);
    // The answer 0 must leave no half-made change: the level stays NONE on both the connection and
    // its link, and no TLS object is left behind.
    EXPECT_EQ(c->set_encryption(c_encrypt_level(c_encrypt_level::RSA_TLS)), 0);
    EXPECT_EQ(c->encryption.level, c_encrypt_level::NONE);
    EXPECT_EQ(link->encryption.level, c_encrypt_level::NONE);
    EXPECT_EQ(link->tls_on, 0u);
    EXPECT_EQ(link->tls, nullptr);
    // Simple encryption needs no TLS.
    EXPECT_EQ(c->set_encryption(c_encrypt_level(c_encrypt_level::SIMPLE)), 1);
    EXPECT_EQ(link->encryption.level, c_encrypt_level::SIMPLE);
    // The connection goes before events and t leave scope, since it uses both.
    delete c;
}

TEST(Link, ConcurrentClientStartsMakeAndShareTheClientSession) {
    TlsEnv t;
    TestNotifier a_events(1), b_events(2);
    c_strm_sconn *a = t.env.registry->new_outbound(new LoopLink, &t.port, "partner", &a_events, 1);
    c_strm_sconn *b = t.env.registry->new_outbound(new LoopLink, &t.port, "partner", &b_events, 2);
    for (c_strm_sconn *c : {a, b}) {
        c->flags_a |= c_strm_sconn::A_MIRROR;  // outbound to a mirroring partner: the TLS client
        c->register_conn();
    }
    // Starting at -1 tells a thread that stored no result from a refused start, which gives 0.
    // Each thread writes its own element, and both are read only after the joins.
    int results[2] = {-1, -1};
    std::thread ta([&] { results[0] = a->set_encryption(c_encrypt_level(c_encrypt_level::RSA_TLS)); });
    std::thread tb([&] { results[1] = b->set_encryption(c_encrypt_level(c_encrypt_level::RSA_TLS)); });
    ta.join();
    tb.join();
    EXPECT_EQ(results[0], 1) << (PrintLog::get().debug.empty() ? "" : PrintLog::get().debug.back());
    EXPECT_EQ(results[1], 1);
    TlsSession *client = t.env.get_tls_session(c_encrypt_level::RSA_TLS, TLS_ROLE_CLIENT);
    ASSERT_NE(client, nullptr);
    // This gives back the reference from the lookup above; the one in the environment's table is
    // released by ~TlsEnv.
    client->release();
    EXPECT_EQ(t.env.get_tls_session(c_encrypt_level::RSA_TLS, TLS_ROLE_SERVER), nullptr);
    EXPECT_NE(a->link->tls, nullptr);
    EXPECT_NE(b->link->tls, nullptr);
    EXPECT_EQ(a->link->tls_on, 1u);
    // Neither LoopLink has a peer, so nothing answers the handshake and it is still running here.
    EXPECT_TRUE(a->link->tls_handshake_running());
    EXPECT_EQ(a->login_completed(), 1);
    EXPECT_EQ(a->link->tls_send, 1u);
    delete a;
    delete b;
}

}  // namespace
