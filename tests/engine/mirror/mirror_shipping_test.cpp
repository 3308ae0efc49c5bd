// Log shipping between two partners and an arbiter over real TCP: the
// start-up decision between two fresh partners (the names decide), the
// mirror catching up by pulling and then being pushed to, eight writer
// tasks committing on the primary in synchronous mode (every commit that
// returned is in the mirror's log, and the mirror's log is byte for byte
// the primary's), a stale yield refused with 712, requests with short
// payloads refused with 702, and a log page that cannot be read on the
// primary shipping nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "engine/log/redo_log_page.h"
#include "engine/request/connection.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/engine/mirror/mirror_pair.h"

namespace {

class MirrorShippingTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        arbiter.reset(new MirrorSide("arb", dir));
        ASSERT_TRUE(arbiter->SetUp("AUTH=k;DBN=db"));
        alpha.reset(new MirrorSide("alpha", dir));
        bravo.reset(new MirrorSide("bravo", dir));
        ASSERT_TRUE(alpha->SetUp(nullptr));
        ASSERT_TRUE(bravo->SetUp(nullptr));
    }
    void TearDown() override {
        if (bravo && bravo->manager) bravo->manager->RequestStop();
        if (follower.joinable()) follower.join();
        alpha.reset();
        bravo.reset();
        arbiter.reset();
    }
    std::string options(MirrorSide *other, const char *mode = "sync") {
        return "AUTH=k;Partner=(" + peer_text(other->name.c_str(), other->service->port()) + ");Arbiter=(" +
               peer_text("arb", arbiter->service->port()) + ");Mode=" + mode + ";LogFile=" + dir + "/" + other->name + "-peer.trace";
    }
    // The managers of both partners (bravo's parameters with more after them).
    void MakeManagers(const char *mode = "sync", const std::string &bravo_more = "") {
        ASSERT_TRUE(alpha->MakeManager(&db, options(bravo.get(), mode), &connector));
        ASSERT_TRUE(bravo->MakeManager(&db, options(alpha.get(), mode) + bravo_more, &connector));
    }
    // Both decide at once: alpha becomes the primary (its name sorts first,
    // or its log is the longer), bravo the mirror.
    void Decide() {
        int ra = -1, rb = -1;
        std::thread ta([&] { ra = alpha->manager->DecideRole(0, 0); });
        std::thread tb([&] { rb = bravo->manager->DecideRole(0, 0); });
        ta.join();
        tb.join();
        ASSERT_EQ(LOG_MIRROR_PRIMARY, ra);
        ASSERT_EQ(LOG_MIRROR_MIRROR, rb);
    }
    void Start(const char *mode = "sync") {
        ASSERT_NO_FATAL_FAILURE(MakeManagers(mode));
        ASSERT_NO_FATAL_FAILURE(Decide());
        EXPECT_FALSE(alpha->manager->IsReadOnlyForClients());
        EXPECT_TRUE(bravo->manager->IsReadOnlyForClients()) << "clients are refused on the mirror";
        follower = std::thread([this] { follow_reason = bravo->manager->Follow(); });
    }
    // A raw connection of the test's own past its opening exchange, as the
    // partner named so: false when it was not accepted.
    static bool OpenRaw(MirrorWire *w, const char *as) {
        w->PutText(MDU_CONNECT, "db");
        w->PutUnsigned(MDU_VALUE_VERSION, 2);
        w->PutText(MDU_VALUE_AUTH, "k");
        w->PutText(MDU_VALUE_ENGNAME, as);
        MirrorUnit u, end;
        return w->Sync() && w->Get(&u) && u.code == MDU_SUCCESS && w->Get(&end) && end.code == MDU_END;
    }
    // A link of the test's own to alpha, as a partner ("bravo2"), connected.
    std::unique_ptr<MirrorLink> LinkToAlpha() {
        MirrorPeerParams p;
        p.server = "alpha";
        p.links = "tcpip(port=" + std::to_string(alpha->service->port()) + ")";
        p.encrypted = false;
        std::unique_ptr<MirrorLink> link(new MirrorLink(&connector, p, false, nullptr));
        EXPECT_EQ(0, link->Connect("db", "k", "bravo2"));
        return link;
    }
    // A record that tells its writer and number.
    static void Record(uint32_t writer, uint32_t n, uint8_t *rec) {
        for (uint32_t i = 0; i < 64; ++i) rec[i] = uint8_t(writer * 31 + n * 7 + i);
        log_put32(rec, 0, writer);
        log_put32(rec, 4, n);
    }
    // One commit: a record, made durable.
    bool Commit(RedoLog *log, uint32_t writer, uint32_t n) {
        uint8_t rec[64];
        Record(writer, n, rec);
        log->BeginAppend();
        log->Write(rec, sizeof rec);
        log->EndAppend();
        return log->FlushDurable();
    }
    std::unique_ptr<MirrorSide> arbiter, alpha, bravo;
    TcpConnector connector;
    std::thread follower;
    std::atomic<int> follow_reason{-1};
};

TEST_F(MirrorShippingTest, EightWritersOnThePrimaryAndTheMirrorHoldsEveryCommit) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Before the mirror is pushed to, it pulls what the primary has.
    for (uint32_t n = 0; n < 20; ++n) ASSERT_TRUE(Commit(alpha->log.get(), 99, n));
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    constexpr uint32_t kWriters = 8, kCommits = 60;
    std::vector<std::thread> writers;
    std::atomic<uint32_t> acknowledged{0};
    for (uint32_t w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (uint32_t n = 0; n < kCommits; ++n)
                if (Commit(alpha->log.get(), w, n)) acknowledged.fetch_add(1);
        });
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(kWriters * kCommits, acknowledged.load());
    // Each partner tells the other's network address (of its outgoing
    // connection): the service it listens on.
    std::string address;
    ASSERT_TRUE(alpha->manager->PartnerAddress(&address));
    EXPECT_EQ("127.0.0.1:" + std::to_string(bravo->service->port()), address);
    ASSERT_TRUE(bravo->manager->PartnerAddress(&address));
    EXPECT_EQ("127.0.0.1:" + std::to_string(alpha->service->port()), address);
    // Every commit that returned is on the mirror already: its log stream
    // is the primary's, byte for byte.
    bravo->manager->RequestStop();
    follower.join();
    EXPECT_EQ(1, follow_reason.load());
    alpha->log->CloseFiles();
    bravo->log->CloseFiles();
    const std::vector<uint8_t> primary = log_stream(&db, dir + "/alpha.log");
    const std::vector<uint8_t> mirror = log_stream(&db, dir + "/bravo.log");
    EXPECT_EQ(size_t(20 + kWriters * kCommits) * 64, primary.size());
    EXPECT_TRUE(primary == mirror) << primary.size() << " vs " << mirror.size();
    // The arbiter and both partners agree: alpha primary, synchronized.
    MirrorStateRecord r;
    arbiter->server->store()->Read("db", "bravo", &r, false);
    EXPECT_EQ(MIRROR_ROLE_MIRROR, r.role);
    EXPECT_EQ(MIRROR_STATE_SYNCHRONIZED, r.state);
    alpha->server->store()->Read("db", "alpha", &r, false);
    EXPECT_EQ(MIRROR_ROLE_PRIMARY, r.role);
    bravo->server->store()->Read("db", "bravo", &r, false);
    EXPECT_EQ(MIRROR_ROLE_MIRROR, r.role);
}

TEST_F(MirrorShippingTest, RefusedRequestsAndAFailedPageRead) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    for (uint32_t n = 0; n < 200; ++n) ASSERT_TRUE(Commit(alpha->log.get(), 1, n));
    // A link of our own to the primary, as a partner.
    std::unique_ptr<MirrorLink> owned = LinkToAlpha();
    ASSERT_TRUE(owned->connected());
    MirrorLink &link = *owned;
    // A stale yield: 712, and the primary's log is made durable meanwhile.
    EXPECT_EQ(1, link.RequestYieldToPreferred(1, 20));
    // Short payloads: 702.
    {
        TcpChannel ch(tcp_connect(alpha->service->port()));
        MirrorWire w(&ch);
        ASSERT_TRUE(OpenRaw(&w, "raw"));
        MirrorUnit u;
        const uint8_t three[3] = {4, 0, 0};
        for (uint8_t code : {uint8_t(MDU_GET_LOG_PAGES), uint8_t(MDU_OPEN_LOG), uint8_t(MDU_REQUEST_YIELD),
                             uint8_t(MDU_SET_STATUS)}) {
            SCOPED_TRACE(int(code));
            w.Put(code, three, sizeof three);
            ASSERT_TRUE(w.Sync());
            ASSERT_TRUE(w.Get(&u));
            EXPECT_EQ(MDU_FAILURE, u.code);
            ASSERT_TRUE(w.Get(&u));
            EXPECT_EQ(MDU_END, u.code);
        }
        // A rename to a path is refused and the connection dropped.
        w.PutText(MDU_LOG_RENAME, "../elsewhere.log");
        w.Put(MDU_VALUE_LOG_POS, "\0\0\0\0\0\0\0\0", 8);
        ASSERT_TRUE(w.Sync());
        ASSERT_TRUE(w.Get(&u));
        EXPECT_EQ(MDU_FAILURE, u.code);
        ASSERT_TRUE(w.Get(&u));
        EXPECT_FALSE(w.Get(&u)) << "dropped after the refused rename";
    }
    // Pulling again from page 1: a page of the primary's file damaged on
    // disk fails the request whole; nothing is shipped.
    ASSERT_TRUE(link.LogOpen(alpha->log->start_offset(), 1));
    MirrorPagesAnswer a;
    ASSERT_TRUE(link.RequestLogPages(4, &a));
    EXPECT_EQ(4u, a.count);
    EXPECT_EQ(size_t(4) * 4096, a.pages.size());
    ASSERT_TRUE(link.LogOpen(alpha->log->start_offset(), 1));
    int fd = open((dir + "/alpha.log").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, pwrite(fd, "junk", 4, off_t(2) * 4096 + 300));
    close(fd);
    EXPECT_FALSE(link.RequestLogPages(4, &a)) << "the run holding the bad page fails";
    EXPECT_TRUE(link.connected());
    link.Drop();
    std::vector<int> errors = alpha->service->WaitEnded(2);
    // Each connection's errors in order, the two connections in the order
    // their serving ended (the raw one was dropped first, but its end may
    // be seen after the link's).
    const std::vector<int> raw = {MIRROR_ERR_PROTOCOL, MIRROR_ERR_PROTOCOL, MIRROR_ERR_PROTOCOL, MIRROR_ERR_PROTOCOL,
                                  MIRROR_ERR_RENAME};
    const std::vector<int> linked = {MIRROR_ERR_STATE, int(LOG_ENTRY_IO)};
    std::vector<int> raw_first = raw, link_first = linked;
    raw_first.insert(raw_first.end(), linked.begin(), linked.end());
    link_first.insert(link_first.end(), raw.begin(), raw.end());
    EXPECT_TRUE(errors == raw_first || errors == link_first) << testing::PrintToString(errors);
}

// A preferred mirror asks for the primary role once it is synchronized;
// the primary agrees (same log end, no connections), marks itself yielding
// and stops; the mirror takes over with the arbiter's agreement, and the
// old primary, started again, decides to be the mirror.
TEST_F(MirrorShippingTest, APreferredMirrorGetsThePrimaryRoleBack) {
    ASSERT_NO_FATAL_FAILURE(MakeManagers("sync", ";Preferred=yes"));
    ASSERT_NO_FATAL_FAILURE(Decide());
    for (uint32_t n = 0; n < 10; ++n) ASSERT_TRUE(Commit(alpha->log.get(), 3, n));
    // While alpha's database is not running (still starting) it does not
    // agree: bravo asks again and again.
    alpha->running = false;
    follower = std::thread([this] { follow_reason = bravo->manager->Follow(); });
    int asked = 0;
    for (int i = 0; i < 6000 && asked < 3; ++i) {
        usleep(20000);
        std::lock_guard<std::mutex> g(bravo->lock);
        asked = int(std::count(bravo->messages.begin(), bravo->messages.end(), 17390));
    }
    ASSERT_GE(asked, 3) << "the preferred mirror asked " << asked << " times";
    EXPECT_FALSE(bravo->Printed(17391));
    EXPECT_FALSE(alpha->manager->IsReadOnlyForClients()) << "not yielding";
    alpha->running = true;
    alpha->WaitStopped();
    EXPECT_TRUE(alpha->Printed(MIRROR_MSG_STOPPING));
    EXPECT_TRUE(alpha->manager->IsReadOnlyForClients()) << "a yielding primary takes no clients";
    // The old primary stops: its links go, and the mirror takes over.
    const uint16_t alpha_port = alpha->service->port();
    alpha->service.reset();
    alpha->manager.reset();
    follower.join();
    ASSERT_EQ(0, follow_reason.load());
    EXPECT_TRUE(bravo->Printed(17391)) << "the yield was agreed";
    EXPECT_EQ(LOG_MIRROR_PRIMARY, bravo->manager->Role());
    // Started again on its port, the old primary defers to the new one.
    uint16_t port = alpha_port;
    int fd = tcp_listen(&port);
    ASSERT_GE(fd, 0);
    alpha->service.reset(new TcpMirrorService(alpha->server.get(), fd));
    MirrorOptions o;
    std::string error;
    ASSERT_TRUE(mirror_options_parse(options(bravo.get()).c_str(), &o, &error));
    MirrorManagerHooks hooks;
    hooks.message = [](int, const std::string &) {};
    alpha->manager.reset(new MirrorManager("db", o, alpha->server.get(), &connector, hooks));
    EXPECT_EQ(1, alpha->manager->state().yielding) << "it recorded that it yields";
    alpha->manager->AttachLog(alpha->log.get());
    EXPECT_EQ(LOG_MIRROR_MIRROR, alpha->manager->DecideRole(0, 0));
    EXPECT_EQ(0, alpha->manager->state().yielding);
    alpha->manager->RequestStop();
}

// A primary that can reach neither its mirror nor the arbiter stops, and
// the commit that found the mirror gone is not answered as durable.
TEST_F(MirrorShippingTest, APrimaryAloneStopsAndAnswersNoMoreCommits) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    ASSERT_TRUE(Commit(alpha->log.get(), 1, 0));
    arbiter->service.reset();
    bravo->manager->RequestStop();
    follower.join();
    bravo->service.reset();
    bravo->manager.reset();
    EXPECT_FALSE(Commit(alpha->log.get(), 1, 1)) << "not durable: it reached no mirror";
    alpha->WaitStopped();
    EXPECT_TRUE(alpha->Printed(MIRROR_MSG_STOPPING));
    EXPECT_FALSE(Commit(alpha->log.get(), 1, 2));
}

TEST_F(MirrorShippingTest, ForceStartsAsPrimaryAndWarnsEveryTime) {
    uint16_t none = 0;
    int fd = tcp_listen(&none);
    close(fd);  // nobody listens there
    const std::string opts = "AUTH=k;Force=yes;Partner=(" + peer_text("bravo", none) + ")";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        alpha.reset(new MirrorSide("alpha", dir + "/a" + std::to_string(start)));
        ASSERT_TRUE(make_dirs(alpha->dir));
        ASSERT_TRUE(alpha->SetUp(nullptr));
        ASSERT_TRUE(alpha->MakeManager(&db, opts, &connector));
        EXPECT_TRUE(alpha->Printed(MIRROR_MSG_FORCED));
        EXPECT_EQ(LOG_MIRROR_PRIMARY, alpha->manager->DecideRole(0, 0)) << "nothing agrees, Force decides";
        EXPECT_EQ(2u, alpha->manager->state().sequence) << "a forced start counts as a take-over";
    }
}

// A state record the arbiter could not take is sent again by the state
// updater (every 2000 ms) once the arbiter can be reached, with no other
// write of the state in between.
TEST_F(MirrorShippingTest, TheStateUpdaterSendsWhatTheArbiterMissed) {
    uint16_t port = 0;
    int fd = tcp_listen(&port);
    ASSERT_GE(fd, 0);
    close(fd);  // the arbiter is away at first
    const std::string opts = "AUTH=k;Partner=(" + peer_text("alpha", alpha->service->port()) + ");Arbiter=(" +
                             peer_text("arb", port) + ");LogFile=" + dir + "/upd.trace";
    ASSERT_TRUE(bravo->MakeManager(&db, opts, &connector));
    ASSERT_TRUE(bravo->manager->WriteState(false));
    EXPECT_TRUE(bravo->manager->StateOwedToArbiter());
    MirrorSide away("arb2", dir);
    fd = tcp_listen(&port);
    ASSERT_GE(fd, 0) << "the port is taken again";
    ASSERT_TRUE(away.SetUp("AUTH=k;DBN=db", fd));
    MirrorStateRecord r;
    EXPECT_TRUE(away.server->store()->Read("db", "bravo", &r, false)) << "nothing recorded yet";
    // Waits for the record to arrive (a minute at most).
    bool recorded = false;
    for (int i = 0; i < 1200 && !recorded; ++i) {
        MirrorStateRecord now;
        recorded = !away.server->store()->Read("db", "bravo", &now, false) && now.role == MIRROR_ROLE_PRIMARY;
        if (!recorded) usleep(50000);
    }
    EXPECT_TRUE(recorded) << read_file(dir + "/upd.trace");
    // SET_STATUS has no answer: the updater clears its mark after its send
    // returns, which may be after the arbiter has recorded the state.
    bool cleared = false;
    for (int i = 0; i < 1200 && !cleared; ++i) {
        cleared = !bravo->manager->StateOwedToArbiter();
        if (!cleared) usleep(50000);
    }
    EXPECT_TRUE(cleared) << "the state is still owed to the arbiter after it was sent";
    bravo->manager.reset();
}

}  // namespace

namespace {

// A mirror whose own log ends in records its primary holds too catches up
// from there; one whose last page holds a record the primary never wrote
// there (the logs have parted, as when an old primary kept a commit its
// mirror never got), in place of the primary's or after it, stores
// nothing, prints 14762 and stops following.
TEST_F(MirrorShippingTest, AMirrorWhoseLogPartedFromThePrimarysStops) {
    struct Case {
        const char *name;
        std::vector<uint32_t> bravo_writers;  // of bravo's records, one commit; alpha's first is writer 1's
        bool parted;
    };
    const Case cases[] = {{"the start of the primary's log", {1}, false},
                          {"a record of its own", {2}, true},
                          {"the primary's record and one more", {1, 2}, true}};
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const std::string home = dir + "/" + std::to_string(++k);
        ASSERT_TRUE(make_dirs(home));
        arbiter.reset(new MirrorSide("arb", home));
        ASSERT_TRUE(arbiter->SetUp("AUTH=k;DBN=db"));
        alpha.reset(new MirrorSide("alpha", home));
        bravo.reset(new MirrorSide("bravo", home));
        ASSERT_TRUE(alpha->SetUp(nullptr));
        ASSERT_TRUE(bravo->SetUp(nullptr));
        ASSERT_NO_FATAL_FAILURE(MakeManagers());
        // Before the decision: alpha's log is the longer one.
        for (uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(Commit(alpha->log.get(), 1, n));
        for (uint32_t w : c.bravo_writers) {
            uint8_t rec[64];
            Record(w, 0, rec);
            bravo->log->BeginAppend();
            bravo->log->Write(rec, sizeof rec);
            bravo->log->EndAppend();
        }
        ASSERT_TRUE(bravo->log->FlushDurable());
        ASSERT_NO_FATAL_FAILURE(Decide());
        auto ended = std::make_shared<std::promise<int>>();
        std::future<int> reason = ended->get_future();
        MirrorManager *m = bravo->manager.get();
        follower = std::thread([ended, m] { ended->set_value(m->Follow()); });
        if (c.parted) {
            const bool in_time = reason.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
            if (!in_time) m->RequestStop();
            follower.join();
            ASSERT_TRUE(in_time) << "the mirror follows a primary whose log parted from its own\n"
                                 << read_file(home + "/alpha-peer.trace");
            EXPECT_EQ(2, reason.get());
            EXPECT_TRUE(bravo->Printed(MIRROR_MSG_DIVERGED));
            std::vector<uint8_t> own = log_stream(&db, home + "/bravo.log");
            ASSERT_EQ(64 * c.bravo_writers.size(), own.size()) << "nothing of the primary's is stored over its own";
            EXPECT_EQ(c.bravo_writers.back(), log_get32(own.data(), uint32_t(own.size() - 64)));
            continue;
        }
        ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
        for (uint32_t n = 3; n < 10; ++n) ASSERT_TRUE(Commit(alpha->log.get(), 1, n));
        bravo->manager->RequestStop();
        follower.join();
        EXPECT_EQ(1, reason.get());
        EXPECT_FALSE(bravo->Printed(MIRROR_MSG_DIVERGED));
        alpha->log->CloseFiles();
        bravo->log->CloseFiles();
        const std::vector<uint8_t> primary = log_stream(&db, home + "/alpha.log");
        EXPECT_EQ(size_t(10) * 64, primary.size());
        EXPECT_TRUE(primary == log_stream(&db, home + "/bravo.log"));
    }
}

}  // namespace

namespace {

// The serving side of a server with one status report held back: the
// first SET_STATUS a named peer sends waits until the test lets it go (or
// five seconds have passed), then is served as usual.
class HeldReport : public MirrorHost, public MirrorOwner {
public:
    HeldReport(MirrorServer *inner, const std::string &from) : inner_(inner), from_(from) {}
    void Release() {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
        cv_.notify_all();
    }
    bool HasStateFile() override { return inner_->HasStateFile(); }
    MirrorOwner *FindOwner(const std::string &database) override {
        owner_ = inner_->FindOwner(database);
        return owner_ ? this : nullptr;
    }
    bool Accept(MirrorServedConnection *c, const std::string &authentication, const std::string &peer) override {
        return owner_->Accept(c, authentication, peer);
    }
    int Serve(MirrorServedConnection *c, const std::vector<MirrorUnit> &request, MirrorWire *reply) override {
        if (request[0].code == MDU_SET_STATUS && c->peer_name == from_) {
            std::unique_lock<std::mutex> g(lock_);
            if (!held_) {
                held_ = true;
                cv_.wait_for(g, std::chrono::seconds(5), [&] { return released_; });
            }
        }
        return owner_->Serve(c, request, reply);
    }
    void Dropped(MirrorServedConnection *c) override { owner_->Dropped(c); }

private:
    MirrorServer *inner_;
    std::string from_;
    MirrorOwner *owner_ = nullptr;
    std::mutex lock_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
};

// Two writes of the state record at once end in the order they began: the
// newer record is the one written last. Here the primary's decision tells
// the mirror its state (synchronizing), and that report is held at the
// mirror while the mirror asks to be pushed to; the primary's answer to
// the push writes the newer state (synchronized), which must not be
// overtaken by the older write finishing after it.
TEST_F(MirrorShippingTest, TheStateWrittenLastIsTheNewest) {
    HeldReport held(bravo->server.get(), "alpha");
    bravo->service.reset(new TcpMirrorService(&held));
    // The service serves through held: it ends first, on every way out.
    struct ServiceFirst {
        MirrorSide *side;
        ~ServiceFirst() { side->service.reset(); }
    } service_first{bravo.get()};
    ASSERT_NO_FATAL_FAILURE(MakeManagers());
    int ra = -1;
    std::thread ta([&] { ra = alpha->manager->DecideRole(0, 0); });
    MirrorManager *m = bravo->manager.get();
    follower = std::thread([this, m] {
        if (m->DecideRole(0, 0) == LOG_MIRROR_MIRROR) follow_reason = m->Follow();
    });
    const bool pushed = bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; });
    held.Release();
    ta.join();
    ASSERT_TRUE(pushed) << read_file(dir + "/bravo-peer.trace");
    ASSERT_EQ(LOG_MIRROR_PRIMARY, ra);
    // The decision's write has ended: the last state alpha wrote, its
    // state file and the arbiter all say synchronized.
    bool last_synchronized;
    {
        std::lock_guard<std::mutex> g(alpha->lock);
        last_synchronized = alpha->last.state == MIRROR_STATE_SYNCHRONIZED;
    }
    EXPECT_TRUE(last_synchronized) << "an older state was written after the newer one";
    MirrorStateRecord r;
    alpha->server->store()->Read("db", "alpha", &r, false);
    EXPECT_EQ(MIRROR_STATE_SYNCHRONIZED, r.state);
    arbiter->server->store()->Read("db", "alpha", &r, false);
    EXPECT_EQ(MIRROR_STATE_SYNCHRONIZED, r.state);
}

}  // namespace

namespace {

// A partner's connection served while its database stops (the manager
// goes) is not served by the manager any more: its next request ends the
// connection, and its end calls nothing of the manager (a stopped
// primary's server crashed when such a connection ended at its shutdown).
TEST_F(MirrorShippingTest, AConnectionOutlivingItsDatabasesManagerEnds) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    std::unique_ptr<MirrorLink> owned = LinkToAlpha();
    ASSERT_TRUE(owned->connected());
    MirrorLink &link = *owned;
    MirrorStateRecord r;
    MirrorPosition at;
    ASSERT_TRUE(link.GetStatus(&r, &at));
    // Alpha's database stops: its manager goes, its service stays.
    bravo->manager->RequestStop();
    follower.join();
    alpha->manager.reset();
    EXPECT_FALSE(link.GetStatus(&r, &at));
    EXPECT_FALSE(link.connected()) << "the connection ends rather than being answered for a manager gone";
    link.Drop();
}

}  // namespace

namespace {

// A mirror that starts following a primary already committing at full
// speed (eight writers, every commit its own sealed page) pulls while they
// go on, is pushed to, and holds every commit that returned, byte for byte.
// The writers make a bounded number of commits: a primary that writes more
// pages in a pull's round trip than a pull carries is never caught up with
// by pulling (on a loaded machine eight unbounded writers outran the
// pulls now and then).
TEST_F(MirrorShippingTest, AMirrorCatchesUpWithAPrimaryCommittingAtFullSpeed) {
    ASSERT_NO_FATAL_FAILURE(MakeManagers());
    ASSERT_NO_FATAL_FAILURE(Decide());
    constexpr uint32_t kWriters = 8, kCommits = 400;
    std::atomic<uint32_t> acknowledged{0};
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (uint32_t n = 0; n < kCommits; ++n)
                if (Commit(alpha->log.get(), w, n)) acknowledged.fetch_add(1);
        });
    // The writers are well under way before the mirror starts to pull.
    while (acknowledged.load() < 1000) usleep(1000);
    follower = std::thread([this] { follow_reason = bravo->manager->Follow(); });
    const bool synchronized =
        bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; });
    for (std::thread &t : writers) t.join();
    ASSERT_TRUE(synchronized) << "the mirror never caught up with " << acknowledged.load() << " commits";
    EXPECT_EQ(kWriters * kCommits, acknowledged.load());
    bravo->manager->RequestStop();
    follower.join();
    alpha->log->CloseFiles();
    bravo->log->CloseFiles();
    const std::vector<uint8_t> primary = log_stream(&db, dir + "/alpha.log");
    EXPECT_EQ(size_t(acknowledged.load()) * 64, primary.size());
    EXPECT_TRUE(primary == log_stream(&db, dir + "/bravo.log"));
}

}  // namespace

namespace {

// A mirror that opens the log with a primary whose database is starting
// again (it took over and attaches its log only once its recovery is
// done) is answered once the log is there, not refused for good.
TEST_F(MirrorShippingTest, OpeningTheLogWaitsForAPrimaryStartingAgain) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    bravo->manager->RequestStop();
    follower.join();
    alpha->manager->AttachLog(nullptr);
    std::unique_ptr<MirrorLink> owned = LinkToAlpha();
    ASSERT_TRUE(owned->connected());
    MirrorLink &link = *owned;
    std::thread attach([&] {
        usleep(1000000);
        alpha->manager->AttachLog(alpha->log.get());
    });
    EXPECT_TRUE(link.LogOpen(alpha->log->start_offset(), 1));
    attach.join();
    link.Drop();
}

}  // namespace

namespace {

// A rename the primary asks of the mirror takes a plain file name only: a
// name with "/" or ".." is refused and ends the connection; a plain one
// is refused too (renames are not applied on a mirror), the connection
// kept.
TEST_F(MirrorShippingTest, ARenameNamingAPathIsRefusedAndEndsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    struct Case {
        const char *name;
        bool ends;
    };
    for (const Case &c : {Case{"../elsewhere.log", true}, Case{"sub/md.log", true}, Case{"/tmp/md.log", true},
                          Case{"..", true}, Case{"md..log", true}, Case{"md.L0001.log", false}}) {
        SCOPED_TRACE(c.name);
        TcpChannel ch(tcp_connect(bravo->service->port()));
        MirrorWire w(&ch);
        ASSERT_TRUE(OpenRaw(&w, "alpha"));
        MirrorUnit u;
        w.PutText(MDU_LOG_RENAME, c.name);
        w.Put(MDU_VALUE_LOG_POS, "\0\0\0\0\0\0\0\0", 8);
        ASSERT_TRUE(w.Sync());
        ASSERT_TRUE(w.Get(&u));
        EXPECT_EQ(MDU_FAILURE, u.code);
        ASSERT_TRUE(w.Get(&u));
        EXPECT_EQ(MDU_END, u.code);
        // The connection: gone, or still answering.
        w.Put(MDU_GET_STATUS);
        const bool answered = w.Sync() && w.Get(&u) && u.code == MDU_VALUE_STATUS;
        EXPECT_EQ(!c.ends, answered);
    }
    EXPECT_TRUE(read_file(dir + "/bravo.log").size() > 0) << "the mirror's log is where it was";
}

}  // namespace

namespace {

// The test's TCP channels, with a call made before every pull request
// (GET_LOG_PAGES) goes out.
class PullHookChannel : public MirrorChannel {
public:
    PullHookChannel(MirrorChannel *inner, std::function<void()> *before_pull) : inner_(inner), hook_(before_pull) {}
    ~PullHookChannel() override { delete inner_; }
    bool Send(const void *data, size_t length) override {
        if (length && static_cast<const uint8_t *>(data)[0] == MDU_GET_LOG_PAGES && *hook_) (*hook_)();
        return inner_->Send(data, length);
    }
    bool Receive(void *data, size_t length) override { return inner_->Receive(data, length); }
    void Close() override { inner_->Close(); }
    bool SetReceiveTimeout(uint32_t ms) override { return inner_->SetReceiveTimeout(ms); }
    std::string PeerAddress() const override { return inner_->PeerAddress(); }

private:
    MirrorChannel *inner_;
    std::function<void()> *hook_;
};

class PullHookConnector : public MirrorConnector {
public:
    int Open(const MirrorPeerParams &params, MirrorChannel **out) override {
        MirrorChannel *c = nullptr;
        const int r = inner.Open(params, &c);
        *out = r == 0 ? new PullHookChannel(c, &before_pull) : nullptr;
        return r;
    }
    TcpConnector inner;
    std::function<void()> before_pull;
};

// A primary that writes more pages in each of the mirror's pull round
// trips than a pull carries (100 pages of records, made durable, before
// every pull request leaves the mirror): the mirror still gets pushed to
// and is synchronized, a commit after that reaches it, and its log is the
// primary's byte for byte.
TEST_F(MirrorShippingTest, AMirrorCatchesUpWithAPrimaryWritingMoreThanAPullCarries) {
    PullHookConnector hooked;
    ASSERT_TRUE(alpha->MakeManager(&db, options(bravo.get()), &connector));
    ASSERT_TRUE(bravo->MakeManager(&db, options(alpha.get()), &hooked));
    ASSERT_NO_FATAL_FAILURE(Decide());
    RedoLog *log = alpha->log.get();
    const size_t page = db.settings->page_size;
    std::vector<uint8_t> run(100 * page);
    std::atomic<uint32_t> pulls{0};
    uint64_t written = 0;
    hooked.before_pull = [&] {
        const uint32_t n = pulls.fetch_add(1);
        for (size_t i = 0; i < run.size(); ++i) run[i] = uint8_t(n * 13 + i * 7);
        log->BeginAppend();
        log->Write(run.data(), uint32_t(run.size()));
        log->EndAppend();
        ASSERT_TRUE(log->FlushDurable());
        written += run.size();
    };
    follower = std::thread([this] { follow_reason = bravo->manager->Follow(); });
    const bool synchronized =
        bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; });
    ASSERT_TRUE(synchronized) << "the mirror never caught up after " << pulls.load() << " pulls";
    EXPECT_GT(pulls.load(), 2u) << "the primary outran more than one pull";
    hooked.before_pull = nullptr;
    // Shipped by the writer now, acknowledged by the mirror.
    ASSERT_TRUE(Commit(log, 9, 1));
    bravo->manager->RequestStop();
    follower.join();
    alpha->log->CloseFiles();
    bravo->log->CloseFiles();
    const std::vector<uint8_t> primary = log_stream(&db, dir + "/alpha.log");
    EXPECT_EQ(written + 64, primary.size());
    EXPECT_TRUE(primary == log_stream(&db, dir + "/bravo.log"));
}

}  // namespace

namespace {

// The statements' side of the manager: forcing a start is refused (712)
// while the database runs or a partner connection stands, either way;
// asking the partner to become the preferred server is refused without a
// partner link and, sent to the mirror, makes it ask this primary to
// yield, which it does. A lost partner is told on a running primary
// (14743, "MirrorServerDisconnect" naming it).
TEST_F(MirrorShippingTest, TheStatementsForcingAStartAndMarkingThePartnerPreferred) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    ASSERT_TRUE(Commit(alpha->log.get(), 1, 0));
    struct Refusal {
        MirrorSide *side;
        bool running;
        const char *why;
    } refusals[] = {
        {alpha.get(), true, "the primary's database runs"},
        {alpha.get(), false, "the primary has its partner connected"},
        {bravo.get(), false, "the mirror has its partner connected"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.why);
        r.side->running = r.running;
        EXPECT_EQ(MIRROR_ERR_STATE, r.side->manager->ForceStart());
        EXPECT_FALSE(r.side->manager->flags() & MirrorManager::M_FORCE);
    }
    alpha->running = true;
    bravo->running = true;
    // Alpha asks bravo to become the preferred server: bravo asks alpha to
    // yield, and alpha agrees and stops.
    EXPECT_EQ(0, alpha->manager->MarkPartnerPreferred());
    alpha->WaitStopped();
    EXPECT_TRUE(bravo->Printed(17390)) << "the mirror asked the primary to yield";
    EXPECT_TRUE(alpha->manager->IsReadOnlyForClients()) << "a yielding primary takes no clients";
    bravo->manager->RequestStop();
    follower.join();
    // A manager without a partner link cannot ask.
    MirrorOptions o;
    std::string error;
    ASSERT_TRUE(mirror_options_parse("AUTH=k", &o, &error));
    MirrorManagerHooks quiet;
    quiet.message = [](int, const std::string &) {};
    MirrorManager alone("db", o, alpha->server.get(), &connector, quiet);
    EXPECT_EQ(MIRROR_ERR_STATE, alone.MarkPartnerPreferred());
}

// A forced start asked for while the decision waits for a partner that
// cannot be reached (no arbiter) makes it take the primary role; once the
// database has started the requests are cleared and "MirrorFailover" is
// fired. A primary whose partner goes while its database runs tells of it
// with 14743 and "MirrorServerDisconnect" naming the partner.
TEST_F(MirrorShippingTest, AForcedStartDecidesAndAStartedPrimaryFiresItsEvents) {
    uint16_t none = 0;
    int fd = tcp_listen(&none);
    close(fd);  // nobody listens there
    ASSERT_TRUE(alpha->MakeManager(&db, "AUTH=k;Partner=(" + peer_text("bravo", none) + ")", &connector));
    alpha->running = false;
    std::promise<int> decided;
    std::thread decide([&] { decided.set_value(alpha->manager->DecideRole(0, 0)); });
    // The decision is under way (its first message), and nothing agrees.
    for (int i = 0; i < 60000 && !alpha->Printed(MIRROR_MSG_DECIDING); ++i) usleep(1000);
    ASSERT_TRUE(alpha->Printed(MIRROR_MSG_DECIDING));
    EXPECT_EQ(0, alpha->manager->ForceStart());
    std::future<int> role = decided.get_future();
    EXPECT_EQ(LOG_MIRROR_PRIMARY, role.get());
    decide.join();
    EXPECT_EQ(2u, alpha->manager->state().sequence) << "a forced start counts as a take-over";
    alpha->running = true;
    alpha->manager->Started();
    EXPECT_EQ(0u, alpha->manager->flags() & (MirrorManager::M_FORCE | MirrorManager::M_TAKE_OVER));
    {
        std::lock_guard<std::mutex> g(alpha->lock);
        EXPECT_EQ(std::vector<std::string>{"MirrorFailover"}, alpha->events);
    }

    // A pair: the primary's partner goes while its database runs.
    alpha.reset(new MirrorSide("alpha", dir + "/pair"));
    bravo.reset(new MirrorSide("bravo", dir + "/pair"));
    ASSERT_TRUE(make_dirs(alpha->dir));
    ASSERT_TRUE(alpha->SetUp(nullptr));
    ASSERT_TRUE(bravo->SetUp(nullptr));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    bravo->manager->RequestStop();
    follower.join();
    bravo->service.reset();
    bravo->manager.reset();
    Commit(alpha->log.get(), 1, 1);  // finds the mirror gone
    EXPECT_TRUE(alpha->Printed(MIRROR_MSG_PARTNER_LOST));
    std::lock_guard<std::mutex> g(alpha->lock);
    ASSERT_FALSE(alpha->events.empty());
    for (const std::string &e : alpha->events) EXPECT_EQ("MirrorServerDisconnect MirrorServerName=bravo", e);
}

// A running primary whose arbiter goes tells of it once, when a request
// to the arbiter finds its link gone (14742, "MirrorServerDisconnect"
// naming the arbiter), and goes on as primary; its mirror tells nothing.
TEST_F(MirrorShippingTest, ARunningPrimaryThatLosesItsArbiterTellsOfIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    ASSERT_TRUE(alpha->manager->arbiter_link()->connected());
    ASSERT_TRUE(bravo->manager->arbiter_link()->connected());
    // The links came up, told on each side: its own to the arbiter and to
    // the partner, and the partner's accepted.
    for (MirrorSide *side : {alpha.get(), bravo.get()}) {
        std::lock_guard<std::mutex> g(side->lock);
        EXPECT_LE(1, std::count(side->messages.begin(), side->messages.end(), int(MIRROR_MSG_ARBITER_LINK_UP)))
            << side->name;
        EXPECT_LE(2, std::count(side->messages.begin(), side->messages.end(), int(MIRROR_MSG_PARTNER_LINK_UP)))
            << side->name;
    }
    arbiter->service->Stop();  // its connections end, nothing listens
    for (int i = 0; i < 2; ++i) {
        alpha->manager->WriteState(false);
        bravo->manager->WriteState(false);
    }
    EXPECT_TRUE(alpha->manager->StateOwedToArbiter());
    auto count = [](MirrorSide *side) {
        std::lock_guard<std::mutex> g(side->lock);
        return std::count(side->messages.begin(), side->messages.end(), int(MIRROR_MSG_ARBITER_LOST));
    };
    EXPECT_EQ(1, count(alpha.get())) << "told once, not at every request that cannot reach it";
    EXPECT_EQ(0, count(bravo.get())) << "the mirror does not tell";
    {
        std::lock_guard<std::mutex> g(alpha->lock);
        EXPECT_EQ(std::vector<std::string>{"MirrorServerDisconnect MirrorServerName=arb"}, alpha->events);
        EXPECT_FALSE(alpha->stopped);
    }
    EXPECT_EQ(MIRROR_ROLE_PRIMARY, alpha->manager->Role());
    // Commits go on, synchronously to the mirror.
    ASSERT_TRUE(Commit(alpha->log.get(), 1, 0));
    EXPECT_FALSE(alpha->Printed(MIRROR_MSG_PARTNER_LOST));
}

}  // namespace

namespace {

// The primary renames its log and starts a new one (its positions go on):
// the mirror cannot apply the rename (534), and nothing of the primary's
// new log is stored over its log: the new log's first page does not fit
// the mirror's (14762) and the mirror stops following. Its log stays the
// renamed log, byte for byte.
TEST_F(MirrorShippingTest, ALogRenameTheMirrorRefusesStoresNothingOfTheNewLogOverItsLog) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(bravo->WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; }));
    ASSERT_EQ(LOG_WRITTEN, alpha->log->LogOp10());
    ASSERT_TRUE(Commit(alpha->log.get(), 1, 0));
    Connection c;
    c.number = 1;
    Connection *list[1] = {&c};
    const LogConnections cs{list, 1};
    ASSERT_EQ(LOG_ENTRY_OK, alpha->log->BeginLogOperation(&c, false, cs));
    std::string archive;
    ASSERT_FALSE(osf_failed(alpha->log->Restart(&c, false, &archive, cs, nullptr)));
    ASSERT_FALSE(archive.empty());
    // Commits on the new log (the primary goes on without its mirror).
    for (uint32_t n = 0; n < 5; ++n) Commit(alpha->log.get(), 2, n);
    bravo->manager->RequestStop();  // (when it has not stopped by itself)
    follower.join();
    EXPECT_TRUE(bravo->Printed(MIRROR_MSG_DIVERGED));
    alpha->log->CloseFiles();
    bravo->log->CloseFiles();
    const std::vector<uint8_t> old_log = log_stream(&db, archive);
    EXPECT_GT(old_log.size(), size_t(64));
    EXPECT_TRUE(old_log == log_stream(&db, dir + "/bravo.log")) << "the mirror's log is the renamed log";
}

}  // namespace
