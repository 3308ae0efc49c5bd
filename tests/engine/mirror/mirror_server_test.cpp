// Mirroring in the server program, started as a child process: the
// mirroring switches read at start (refusals, the owner-only argument
// file, the authentication texts never shown), and the server as an
// arbiter on its own client link: mirroring peers connect with AppConnect
// kind 6 and talk the mirroring protocol as stream items, checked with a
// peer of our own written from the wire layouts (stream_channel.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/log/mirror_link.h"
#include "engine/log/mirror_options.h"
#include "engine/log/mirror_state.h"
#include "tests/engine/mirror/mirror_pair.h"
#include "tests/engine/mirror/stream_channel.h"
#include "tests/support/run_program.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

namespace {

using server_child::free_port;
using server_child::Server;

std::string link_switch(uint16_t port) {
    return "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";DoBroadcast=off;BroadcastListener=off)";
}

std::string server_name(const char *tag) { return std::string(tag) + std::to_string(getpid()); }

// An argument file with the words given, its mode set.
std::string switch_file(const std::string &dir, const std::string &name, const std::string &words, mode_t mode) {
    const std::string path = dir + "/" + name;
    write_file(path, words + "\n");
    chmod(path.c_str(), mode);
    return path;
}

MirrorPeerParams arbiter_params(uint16_t port) {
    MirrorOptions o;
    std::string error;
    const std::string text = "AUTH=x;Arbiter=(" + peer_text("arb", port) + ")";
    EXPECT_TRUE(mirror_options_parse(text.c_str(), &o, &error)) << error;
    return o.arbiter;
}

// Reads one message's units up to its END.
bool read_message(MirrorWire *w, std::vector<MirrorUnit> *units) {
    units->clear();
    for (;;) {
        MirrorUnit u;
        if (!w->Get(&u)) return false;
        if (u.code == MDU_END) return true;
        units->push_back(u);
    }
}

class MirrorServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        dir = make_scratch_dir("msrv");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        if (!::testing::Test::HasFailure()) remove_tree(dir);
    }
    // Runs the server with the switches until it ends by itself (a refused
    // start); its status and output.
    int refused_start(const std::vector<std::string> &args, std::string *text) {
        Server s;
        // The state file in the scratch folder (a case may name another:
        // the last one given counts).
        std::vector<std::string> all = {"-n", server_name("ms"), "-gn", "2", "-xf", dir + "/ms.mirror_state"};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_TRUE(s.start(all));
        const int status = s.finish(120);
        *text = s.text;
        return status;
    }
    std::string dir;
};

// Each refusal ends the start with status 1 and a reason, and no text of
// an authentication ever reaches the output.
TEST_F(MirrorServerTest, MirroringSwitchesAreCheckedAtStartAndTheirTextsNeverShow) {
    const std::string secret = "s3cr3t-Auth";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *says;
    };
    const std::string open_file =
        switch_file(dir, "open.args", "-xa \"DBN=db;AUTH=" + secret + "\"", 0644);
    const std::string foreign_group = switch_file(dir, "group.args", "-xa \"DBN=db;AUTH=" + secret + "\"", 0640);
    const std::string db_open = switch_file(dir, "db.args", "-xp \"AUTH=" + secret + ";Partner=(ENG=b)\"", 0604);
    const Case cases[] = {
        {"an argument file others can read", {"@" + open_file}, "readable by it alone"},
        {"an argument file its group can read", {"@" + foreign_group}, "mode 0640"},
        {"a database's parameters in a file others can read", {dir + "/none.odb", "@" + db_open},
         "readable by it alone"},
        {"an arbiter without authentication", {"-xa", "DBN=db"}, "(-xa) are refused"},
        {"an arbiter with fewer texts than databases", {"-xa", "DBN=(a,b);AUTH=" + secret}, "(-xa) are refused"},
        {"a database without authentication", {dir + "/none.odb", "-xp", "Partner=(ENG=b)"},
         "needs an Authentication text"},
        {"a partner over another link", {dir + "/none.odb", "-xp", "AUTH=" + secret + ";Partner=(ENG=b;LINKS=shmem)"},
         "must be TCP/IP"},
        {"a wrong yes or no", {dir + "/none.odb", "-xp", "AUTH=" + secret + ";Partner=(ENG=b);Force=maybe"},
         "is not yes or no"},
        {"a mirrored database whose file is missing", {dir + "/none.odb", "-xp", "AUTH=" + secret + ";Partner=(ENG=b)"},
         "none.odb' cannot be started"},
        {"a forced start", {dir + "/none.odb", "-xp", "AUTH=" + secret + ";Partner=(ENG=b);Force=on"},
         "is started with Force=yes"},
        {"a state file that cannot be written", {"-xf", dir + "/no/such/folder/x.mirror_state", "-xa",
                                                 "DBN=db;AUTH=" + secret},
         "cannot be opened for update"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string text;
        EXPECT_EQ(1, refused_start(k.args, &text)) << text;
        EXPECT_NE(std::string::npos, text.find(k.says)) << text;
        EXPECT_EQ(std::string::npos, text.find(secret)) << text;
    }
}

// The server arbitrates two databases on its client link. Partners
// connect as mirroring peers: a wrong authentication is answered FAILURE,
// a partner's report is kept in the state file and given to the other
// partner, a third partner is refused; status blocks that are not 32
// bytes are refused with the connection kept in step; a value larger
// than any batch ends the connection.
TEST_F(MirrorServerTest, TheServerArbitratesOnItsClientLink) {
    const uint16_t port = free_port();
    const std::string state = dir + "/arb.mirror_state";
    const std::string args = switch_file(
        dir, "arb.args", "-xa \"DBN=(db,raw);AUTH=(k,r);LogFile=" + dir + "/arb.trace\"", 0600);
    Server arb;
    ASSERT_TRUE(arb.start({"-n", server_name("arb"), "-gn", "4", "-x", link_switch(port), "-xf", state, "@" + args}));
    ASSERT_TRUE(arb.wait_for("Server is running")) << arb.text;

    StreamConnector connector;
    std::shared_ptr<MirrorTrace> trace = std::make_shared<MirrorTrace>(dir + "/peers.trace");
    const MirrorPeerParams params = arbiter_params(port);
    {
        MirrorLink wrong(&connector, params, true, trace);
        EXPECT_EQ(2, wrong.Connect("db", "kk", "alpha")) << "a wrong authentication is answered FAILURE";
        MirrorLink unknown(&connector, params, true, trace);
        EXPECT_EQ(2, unknown.Connect("nodb", "k", "alpha")) << "a database the arbiter does not know";
    }
    MirrorLink alpha(&connector, params, true, trace), bravo(&connector, params, true, trace),
        third(&connector, params, true, trace);
    ASSERT_EQ(0, alpha.Connect("db", "k", "alpha"));
    ASSERT_EQ(0, bravo.Connect("db", "k", "bravo"));
    EXPECT_EQ(2, third.Connect("db", "k", "charlie")) << "an arbitrated database takes two partners";
    MirrorStateRecord mine;
    mine.role = MIRROR_ROLE_PRIMARY;
    mine.state = MIRROR_STATE_SYNCHRONIZED;
    mine.synchronous = 1;
    mine.sequence = 7;
    ASSERT_TRUE(alpha.SetMyState(mine));
    MirrorStateRecord got;
    MirrorPosition position;
    ASSERT_TRUE(bravo.GetStatus(&got, &position));
    EXPECT_EQ(MIRROR_ROLE_MIRROR, got.role) << "alpha is primary, so the records give bravo the mirror";
    EXPECT_EQ(MIRROR_STATE_SYNCHRONIZED, got.state);
    EXPECT_EQ(7u, got.sequence);
    ASSERT_TRUE(alpha.GetStatus(&got, &position));
    EXPECT_EQ(MIRROR_ROLE_PRIMARY, got.role);
    // The report is in the server's state file.
    MirrorStateStore store(state.c_str(), "someone");
    MirrorStateRecord kept;
    store.Read("db", "alpha", &kept, false);
    EXPECT_EQ(MIRROR_ROLE_PRIMARY, kept.role);
    EXPECT_EQ(7u, kept.sequence);

    // Raw requests on the second database.
    StreamChannel raw;
    ASSERT_EQ(0, raw.Open(port));
    MirrorWire w(&raw);
    std::vector<MirrorUnit> reply;
    w.PutText(MDU_CONNECT, "raw");
    w.PutUnsigned(MDU_VALUE_VERSION, kMirrorProtocolVersion);
    w.PutText(MDU_VALUE_AUTH, "r");
    w.PutText(MDU_VALUE_ENGNAME, "delta");
    ASSERT_TRUE(w.Sync());
    ASSERT_TRUE(read_message(&w, &reply));
    ASSERT_EQ(1u, reply.size());
    EXPECT_EQ(MDU_SUCCESS, reply[0].code);
    struct Step {
        const char *what;
        uint8_t code;
        size_t length;
        bool long_form;
        uint8_t answer;
    };
    const Step steps[] = {
        {"a 31-byte status", MDU_SET_STATUS, 31, false, MDU_FAILURE},
        {"a 33-byte status", MDU_SET_STATUS, 33, false, MDU_FAILURE},
        {"a status of 5000 bytes as a long value", MDU_SET_STATUS, 5000, true, MDU_FAILURE},
        {"a 32-byte status as a long value", MDU_SET_STATUS, 32, true, MDU_SUCCESS},
        {"a 32-byte status", MDU_SET_STATUS, 32, false, MDU_SUCCESS},
        {"a question", MDU_GET_STATUS, 0, false, MDU_VALUE_STATUS},
        {"log pages asked of an arbiter", MDU_GET_LOG_PAGES, 4, false, MDU_FAILURE},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        std::vector<uint8_t> payload(s.length, 0);
        if (s.length >= 32) {
            MirrorStateRecord r;
            r.role = MIRROR_ROLE_MIRROR;
            r.state = MIRROR_STATE_SYNCHRONIZING;
            r.sequence = 3;
            mirror_status_encode(r, MirrorPosition(), payload.data());
        }
        if (s.long_form)
            w.PutLong(s.code, payload.data(), payload.size());
        else
            w.Put(s.code, payload.data(), payload.size());
        ASSERT_TRUE(w.Sync());
        ASSERT_TRUE(read_message(&w, &reply));
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(s.answer, reply[0].code);
        if (s.answer == MDU_VALUE_STATUS) {
            ASSERT_EQ(kMirrorStatusSize, reply[0].data.size());
            MirrorStateRecord r;
            MirrorPosition p;
            mirror_status_decode(reply[0].data.data(), &r, &p);
            EXPECT_EQ(3u, r.sequence) << "the report before was kept";
        }
    }
    // A long value announced larger than any batch ends the connection
    // before anything of it is held.
    const uint32_t too_long = kMirrorValueMax + 1;
    ASSERT_TRUE(raw.SendRawItems({STRM_LONG_MARK, MDU_SET_STATUS, 5, STRM_ITEM_LONG_LENGTH, uint8_t(too_long),
                                  uint8_t(too_long >> 8), uint8_t(too_long >> 16), uint8_t(too_long >> 24)}));
    EXPECT_TRUE(raw.SeesClose(60000));

    // The partners still talk; a dropped partner's slot is free again once
    // the arbiter has seen it go.
    ASSERT_TRUE(bravo.GetStatus(&got, &position));
    EXPECT_EQ(7u, got.sequence);
    alpha.Drop();
    bravo.Drop();
    kill(arb.pid, SIGTERM);
    EXPECT_EQ(0, arb.finish(120)) << arb.text;
    const std::string arb_trace = read_file(dir + "/arb.trace");
    EXPECT_NE(std::string::npos, arb_trace.find("AcceptConn succeeded")) << arb_trace;
    EXPECT_EQ(std::string::npos, arb.text.find("AUTH=")) << arb.text;
}

// A server that takes no part in mirroring refuses a mirroring peer's
// AppConnect (kind 6) and still takes clients.
TEST_F(MirrorServerTest, AServerWithoutMirroringRefusesMirroringPeers) {
    const uint16_t port = free_port();
    Server s;
    ASSERT_TRUE(s.start({"-n", server_name("nomir"), "-gn", "2", "-x", link_switch(port)}));
    ASSERT_TRUE(s.wait_for("Server is running")) << s.text;
    StreamChannel peer;
    EXPECT_EQ(int(AC_BAD_KIND), peer.Open(port));
    StreamChannel client;
    EXPECT_EQ(int(AC_ACCEPTED), client.Open(port, 2));
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish(120)) << s.text;
}

}  // namespace
