// The GSS-API wrapper against an MIT KDC of the test's own (kdc_peer.h):
// loading counted and refused (a missing library, a library without the
// GSS-API entry points), the service credential imported as a host-based
// service, a client token made by the library's initiator accepted with
// the client's principal, and refusals that leave nothing behind: a token
// for another service, a stale ticket, random bytes, a cut token; many
// acceptance steps at once on real threads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/gss_wrap.h"
#include "tests/engine/net/net_fixture.h"
#include "tests/engine/net_gss/kdc_peer.h"

namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void hook(const char *text, int32_t) {
    std::lock_guard<std::mutex> g(g_lines_mutex);
    g_lines.push_back(text);
}
bool printed(const std::string &part) {
    std::lock_guard<std::mutex> g(g_lines_mutex);
    for (const std::string &l : g_lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}
std::string lines() {
    std::lock_guard<std::mutex> g(g_lines_mutex);
    std::string all;
    for (const std::string &l : g_lines) all += l + "\n";
    return all;
}

// A token of the initiator for the service, from the current cache.
std::vector<uint8_t> token_for(const char *service) {
    void *context = nullptr;
    uint8_t *bytes = nullptr;
    uint32_t n = 0;
    std::vector<uint8_t> out;
    if (gssw_initiate(service, KdcPeer::kHost, &context, &bytes, &n)) out.assign(bytes, bytes + n);
    free(bytes);
    gssw_delete_context(&context);
    return out;
}

class Kerberos : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PrintLog::get().install();
        peer = new KdcPeer;
        peer->start(&why);
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(why.empty()) << why;
        std::lock_guard<std::mutex> g(g_lines_mutex);
        g_lines.clear();
    }
    void TearDown() override {
        // Nothing of the library stays behind a test.
        while (gssw_use_count() > 0) gssw_unload();
        EXPECT_EQ(0, gssw_live_objects());
    }
    static KdcPeer *peer;
    static std::string why;
};
KdcPeer *Kerberos::peer = nullptr;
std::string Kerberos::why;

TEST_F(Kerberos, LoadingIsCountedAndALibraryWithoutTheEntryPointsIsRefused) {
    EXPECT_EQ(0, gssw_load("libno-such-gssapi.so.7", hook, nullptr, 0));
    EXPECT_TRUE(printed("libno-such-gssapi.so.7 could not be loaded")) << lines();
    // The Kerberos library itself has no GSS-API entry points.
    EXPECT_EQ(0, gssw_load("libkrb5.so.3", hook, nullptr, 0));
    EXPECT_TRUE(printed("libkrb5.so.3 lacks GSS-API entry points")) << lines();
    EXPECT_EQ(0, gssw_use_count());
    // Nothing works while nothing is loaded.
    EXPECT_EQ(nullptr, gssw_server_credential(nullptr, 0, "orvsrv", KdcPeer::kHost));
    EXPECT_EQ(nullptr, gssw_credential_name(nullptr));

    ASSERT_EQ(1, gssw_load(nullptr, hook, nullptr, 0)) << lines();
    EXPECT_TRUE(printed("GSS-API loaded from libgssapi_krb5.so")) << lines();
    ASSERT_EQ(1, gssw_load(nullptr, hook, nullptr, 0));
    EXPECT_EQ(2, gssw_use_count());
    gssw_unload();
    EXPECT_EQ(1, gssw_use_count());
    gssw_server_cred *c = gssw_server_credential(nullptr, 0, "orvsrv", KdcPeer::kHost);
    EXPECT_NE(nullptr, c) << lines();
    gssw_free_credential(c);
    gssw_unload();
    EXPECT_EQ(0, gssw_use_count());
    EXPECT_EQ(nullptr, gssw_server_credential(nullptr, 0, "orvsrv", KdcPeer::kHost));
}

TEST_F(Kerberos, ATokenOfTheInitiatorIsAcceptedWithTheClientsPrincipal) {
    ASSERT_EQ(1, gssw_load(nullptr, hook, nullptr, 0)) << lines();
    gssw_server_cred *credential = gssw_server_credential(nullptr, 0, "orvsrv", KdcPeer::kHost);
    ASSERT_NE(nullptr, credential) << lines();
    // Imported as a host-based service: the keytab's key is for
    // orvsrv/db.test.invalid@TEST.INVALID, which a user name
    // "orvsrv@db.test.invalid" (realm DB.TEST.INVALID) would not find.
    EXPECT_STREQ("orvsrv@db.test.invalid", gssw_credential_name(credential));
    ASSERT_TRUE(peer->kinit("jane"));
    std::vector<uint8_t> token = token_for("orvsrv");
    ASSERT_FALSE(token.empty()) << lines();
    gssw_acceptor *record = gssw_accept(credential, nullptr, token.data(), uint32_t(token.size()));
    ASSERT_NE(nullptr, record) << lines();
    EXPECT_EQ(0, record->continue_needed);
    EXPECT_STREQ("jane@TEST.INVALID", record->principal);
    // Mutual authentication: the server's answer for the client.
    EXPECT_GT(record->output_length, 0u);
    gssw_free_acceptor(record);
    // The same token again is a replay.
    EXPECT_EQ(nullptr, gssw_accept(credential, nullptr, token.data(), uint32_t(token.size())));
    gssw_free_credential(credential);
    gssw_unload();
}

TEST_F(Kerberos, RefusedTokensAreReportedAndLeaveNothingBehind) {
    ASSERT_EQ(1, gssw_load(nullptr, hook, nullptr, 0)) << lines();
    gssw_server_cred *credential = gssw_server_credential(nullptr, 0, "orvsrv", KdcPeer::kHost);
    ASSERT_NE(nullptr, credential) << lines();
    ASSERT_TRUE(peer->kinit("jane"));
    std::vector<uint8_t> other = token_for("other"), good = token_for("orvsrv");
    ASSERT_FALSE(other.empty());
    ASSERT_FALSE(good.empty());
    std::mt19937 random(7);
    std::vector<uint8_t> noise(600);
    for (uint8_t &b : noise) b = uint8_t(random());
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() / 2));
    struct Case {
        const char *label;
        std::vector<uint8_t> token;
    } cases[] = {{"a token for another service", other},
                 {"random bytes", noise},
                 {"a token cut in half", cut},
                 {"an empty token", {}}};
    for (const Case &c : cases) {
        g_lines.clear();
        EXPECT_EQ(nullptr, gssw_accept(credential, nullptr, c.token.data(), uint32_t(c.token.size()))) << c.label;
        EXPECT_TRUE(printed("gss_accept_sec_context: ")) << c.label << lines();
        EXPECT_EQ(1, gssw_live_objects()) << c.label;  // the credential alone
    }
    // A stale ticket: one that ends at once, its token shown after its end.
    peer->kdestroy();
    ASSERT_TRUE(peer->kinit("jane", "2s"));
    std::vector<uint8_t> soon = token_for("orvsrv");
    ASSERT_FALSE(soon.empty()) << lines();
    const time_t made = time(nullptr);
    // Past the ticket's end by more than the skew allowed.
    while (time(nullptr) < made + 3 + KdcPeer::kClockSkewSeconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_lines.clear();
    EXPECT_EQ(nullptr, gssw_accept(credential, nullptr, soon.data(), uint32_t(soon.size())));
    EXPECT_TRUE(printed("gss_accept_sec_context: ")) << lines();
    gssw_free_credential(credential);
    gssw_unload();
}

// Logins run on many workers at once: one credential, many acceptance
// steps on real threads, each with its own token; every one accepted. Each
// token is made just before its step: the test's realm allows a short
// clock skew, so a token made long before (the machine may be loaded)
// would be stale by then.
TEST_F(Kerberos, ManyAcceptanceStepsAtOnce) {
    ASSERT_EQ(1, gssw_load(nullptr, hook, nullptr, 0)) << lines();
    gssw_server_cred *credential = gssw_server_credential(nullptr, 0, "orvsrv", KdcPeer::kHost);
    ASSERT_NE(nullptr, credential) << lines();
    peer->kdestroy();
    ASSERT_TRUE(peer->kinit("jane"));
    constexpr int kThreads = 8, kEach = 6;
    // The service ticket is fetched once, before the threads start.
    ASSERT_FALSE(token_for("orvsrv").empty()) << lines();
    std::atomic<int> accepted{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < kEach; ++k) {
                const std::vector<uint8_t> tok = token_for("orvsrv");
                if (tok.empty()) {
                    ++wrong;
                    continue;
                }
                gssw_acceptor *r = gssw_accept(credential, nullptr, tok.data(), uint32_t(tok.size()));
                if (r && r->principal && std::string(r->principal) == "jane@TEST.INVALID")
                    ++accepted;
                else
                    ++wrong;
                gssw_free_acceptor(r);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(kThreads * kEach, accepted.load()) << lines();
    EXPECT_EQ(0, wrong.load());
    gssw_free_credential(credential);
    gssw_unload();
}

}  // namespace
