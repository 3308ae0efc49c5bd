// The client links' services that need no client: the quitting time armed,
// cancelled and reached (a server run as a child stops by itself with the
// quitting-time reason), and the shared-memory set name of a server name
// (against python3's MD5 for long names).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/ip_address.h"
#include "engine/server/client_links.h"
#include "tests/support/python_oracle.h"
#include "utils/unix/clock.h"

int run_child(const std::vector<std::string> &env, const std::vector<std::string> &args, std::string *text);

namespace {

uint16_t free_loopback_port() {
    int t = socket(AF_INET, SOCK_STREAM, 6);
    IPAddress a("127.0.0.1");
    a.SetPort(0);
    bind(t, a.Sockaddr(), a.length);
    sockaddr_in got{};
    socklen_t n = sizeof got;
    getsockname(t, reinterpret_cast<sockaddr *>(&got), &n);
    close(t);
    return ntohs(got.sin_port);
}

TEST(QuittingTime, ArmedInMinutesAndCancelled) {
    const uint64_t before = clock_read_ms();
    env_notifier_set_quitting_time(5);
    const uint64_t at = env_notifier_quitting_clock();
    const uint64_t after = clock_read_ms();
    EXPECT_GE(at, before + 5 * 60000);
    EXPECT_LE(at, after + 5 * 60000);
    env_notifier_set_quitting_time(0);
    EXPECT_EQ(env_notifier_quitting_clock(), 0u);
}

// The server runs with a TCP/IP link; its quitting time, armed a day ahead
// and cancelled, then armed a moment ahead, stops it in order with the
// reason's message and status 0.
TEST(QuittingTime, ReachedItStopsTheServerWithItsReason) {
    const std::string link = "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(free_loopback_port()) +
                             ";DoBroadcast=off;BroadcastListener=off)";
    std::string text;
    const int status = run_child({"ORV_TEST_QUIT_MS=300"},
                                 {"-tm", "-gn", "2", "-ha", "defunct", "-n", "quit" + std::to_string(getpid()), "-x",
                                  link},
                                 &text);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("Client links are up"), std::string::npos) << text;
    EXPECT_NE(text.find("quitting time armed"), std::string::npos) << text;
    EXPECT_NE(text.find("Quitting time reached: shutting down"), std::string::npos) << text;
    EXPECT_NE(text.find("The client links are closed"), std::string::npos) << text;
}

TEST(SharedMemoryName, ShortNamesStandLongOnesAreTheirDigest) {
    std::vector<std::string> names = {"", "a", "demo", std::string(32, 'n'), std::string(33, 'n'),
                                      "server name with blanks and \xC3\xBC that is long", std::string(250, 'z')};
    std::vector<std::string> long_names;
    for (const std::string &n : names)
        if (n.size() > 32) long_names.push_back(n);
    const std::vector<std::string> digests = python_oracle(
        "import hashlib, sys\n"
        "lines = open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]\n"
        "open(sys.argv[2], 'w').write(''.join(hashlib.md5(l).hexdigest() + '\\n' for l in lines))\n",
        long_names);
    ASSERT_EQ(digests.size(), long_names.size());
    size_t d = 0;
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        char buffer[40];
        memset(buffer, 'x', sizeof buffer);
        srv_shm_set_name(n.c_str(), buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer), n.size() > 32 ? digests[d++] : n);
    }
    // A buffer too short for the name gets what fits, terminated.
    char small[5];
    srv_shm_set_name("abcdefgh", small, sizeof small);
    EXPECT_STREQ(small, "abcd");
}

}  // namespace
