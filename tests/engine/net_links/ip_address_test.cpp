// Address texts against python3's ipaddress and getaddrinfo (the oracle runs
// natively beside the test), address equality and kinds, formatting, and the
// interface list against `ip -o addr`.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/net/ip_address.h"
#include "tests/support/test_files.h"

namespace {

// Checks address parsing, formatting, comparison and interface listing against results obtained
// outside the tested code. The script prints one line of six fields for each argument; oracle()
// runs it and reads the lines into Expect values, which the first test pairs with its texts by
// index, so order and count must match. The middle tests use fixed values, and the interface test
// compares both ways with the output of ip. Tests on the NetModule fixture run between net_init
// and net_term, while the if_inet6 line parser is tested without them.
const char *kOracle = R"PY(
import sys, socket, ipaddress, re
def port_ok(p, allow):
    return p is None or (allow and len(p) <= 5 and int(p) <= 65535)
def is4(t, allow):
    m = re.fullmatch(r'([0-9.]+)(?::(\d*))?', t)
    if not m or (m.group(2) is not None and (m.group(2) == '' or not port_ok(m.group(2), allow))): return False
    try:
        ipaddress.IPv4Address(m.group(1)); return True
    except ValueError:
        return False
def split6(t):
    m = re.fullmatch(r'\(([^()]*)\)(?::(\d*))?', t)
    if m: return m.group(1), m.group(2), True
    return t, None, False
def is6(t, allow):
    a, p, paren = split6(t)
    if p is not None and (p == '' or not port_ok(p, allow)): return False
    if paren and a.count(':') < 2: return False
    addr, pct, scope = a.partition('%')
    if pct and not re.fullmatch(r'[A-Za-z0-9]+', scope): return False
    try:
        ipaddress.IPv6Address(addr); return True
    except ValueError:
        return False
def resolve(t):
    if is4(t, True):
        host, _, p = t.partition(':'); numeric = True
    elif is6(t, True):
        host, p, _ = split6(t); numeric = True
    else:
        host, sep, p = t.partition(':'); numeric = False
        if sep and not re.fullmatch(r'\d{1,5}', p): return None
        if p and int(p) > 65535: return None
    try:
        r = socket.getaddrinfo(host, None, socket.AF_UNSPEC, socket.SOCK_STREAM, 6,
                               socket.AI_NUMERICHOST if numeric else 0)
    except (socket.gaierror, UnicodeError, ValueError):
        return None
    fam, _, _, _, sa = r[0]
    text = sa[0].split('%')[0]
    if fam == socket.AF_INET6 and 1 <= sa[3] <= 999: text += '%' + str(sa[3])
    return text, int(p) if p else 0
for t in sys.argv[1:]:
    r = resolve(t)
    print('%d %d %d %d %s %d' % (is4(t, False), is6(t, False), is4(t, True), is6(t, True),
                                 r[0] if r else '-', r[1] if r else 0))
)PY";

struct Expect {
    int v4, v6, v4p, v6p;
    std::string text;
    int port;
};

std::vector<Expect> oracle(const std::vector<std::string> &texts) {
    // With -c, python puts "-c" in sys.argv[0], so the script's sys.argv[1:] starts at the first
    // text.
    std::vector<std::string> argv = {"python3", "-c", kOracle};
    argv.insert(argv.end(), texts.begin(), texts.end());
    std::string out;
    EXPECT_EQ(0, run_program(argv, &out));
    std::istringstream in(out);
    std::vector<Expect> e;
    // The one value is refilled for each line, and reading stops at the first field that does not
    // parse. Broken output therefore gives a shorter vector, which the caller notices by its size.
    Expect x;
    while (in >> x.v4 >> x.v6 >> x.v4p >> x.v6p >> x.text >> x.port) e.push_back(x);
    return e;
}

class NetModule : public ::testing::Test {
protected:
    void SetUp() override { net_init(); }
    void TearDown() override { net_term(); }
};

TEST_F(NetModule, TextsParseAndFormatAsPythonAndGetaddrinfo) {
    // Many texts sit on either side of a limit: port 65535 passes, 65536 fails by value and 123456
    // by its six digits. "1:2:3:4:5:6:7::" is valid because "::" may stand for a single group,
    // while eight groups followed by "::" are one too many.
    const std::vector<std::string> texts = {
        // IPv4, with and without ports
        "10.0.0.1", "10.0.0.1:2638", "10.0.0.1:", "10.0.0.1:65535", "10.0.0.1:65536", "10.0.0.1:123456",
        "255.255.255.255", "0.0.0.0", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4x", "1..2.3", ".1.2.3",
        "127.0.0.1:80", "1.2.3.4: 80",
        // IPv6
        "::", "::1", "fe80::1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3",
        "::ffff:10.1.2.3", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5::1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3",
        "12345::1", "g::1", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:2:3:4::5:6:7:8", "(1:2:3:4:5:6:7::):5", ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
        "fe80::1%1", "fe80::1%lo", "fe80::1%", "fe80::1%e-th", "(fe80::1%1):2638", "(fe80::1):2638",
        "(::1)", "(::1", "(::1):", "(::1):70000", "(1:2)", "::ffff:1.2.3.256", "2001:db8::ffff:0:1",
        // host names
        "localhost", "localhost:2638", "localhost:x", "no-such-host.invalid",
    };
    std::vector<Expect> expect = oracle(texts);
    // This has to stop the test, since the loop below indexes expect by the position in texts.
    ASSERT_EQ(texts.size(), expect.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const char *t = texts[i].c_str();
        SCOPED_TRACE(texts[i]);
        // The script prints 0 or 1, so these four calls must answer exactly 1 for yes, not just
        // something nonzero.
        EXPECT_EQ(expect[i].v4, ip_text_is_ipv4(t, 0));
        EXPECT_EQ(expect[i].v6, ip_text_is_ipv6(t, 0));
        EXPECT_EQ(expect[i].v4p, ip_text_is_ipv4(t, 1));
        EXPECT_EQ(expect[i].v6p, ip_text_is_ipv6(t, 1));
        IPAddress a;
        int ok = ip_resolve(t, &a, IP_WANT_EITHER);
        // Success must agree with the script in both directions: a text it could not resolve has
        // to fail here too. Host names are looked up by both sides on the same machine, so the
        // expected address is not fixed in the test.
        EXPECT_EQ(expect[i].text != "-", ok == 1);
        if (ok) {
            char buffer[IP_TEXT_SIZE];
            // A third argument of 0 leaves out parentheses and port, and a fourth of 1 keeps the
            // scope, which is the form the script prints. The port is compared on its own below.
            ASSERT_EQ(1, a.Format(buffer, sizeof buffer, 0, 1));
            EXPECT_EQ(expect[i].text, buffer);
            EXPECT_EQ(expect[i].port, a.Port());
        }
    }
}

TEST_F(NetModule, ScopesPortsAndFormatting) {
    IPAddress a;
    // The scope is given as an interface name but kept as its index, so this relies on lo having
    // index 1, and the formatted text shows %1 instead of %lo.
    ASSERT_EQ(1, ip_resolve("(fe80::1%lo):2638", &a, IP_WANT_EITHER));
    EXPECT_EQ(1u, a.ScopeId());
    EXPECT_EQ(2638, a.Port());
    char b[IP_TEXT_SIZE];
    ASSERT_EQ(1, a.Format(b, sizeof b, 1, 1));
    EXPECT_STREQ("(fe80::1%1):2638", b);
    ASSERT_EQ(1, a.Format(b, sizeof b, 1, 0));
    EXPECT_STREQ("(fe80::1):2638", b);
    // The script follows the same limit and adds a scope only from 1 to 999.
    a.SetScopeId(1000);  // four digits: no scope part
    ASSERT_EQ(1, a.Format(b, sizeof b, 0, 1));
    EXPECT_STREQ("fe80::1", b);
    // "fe80::1" needs seven characters and the terminator, so five bytes are too few. A text that
    // does not fit is reported with 0, as is a buffer of size zero.
    EXPECT_EQ(0, a.Format(b, 5, 0, 1));  // cut
    EXPECT_EQ(0, a.Format(b, 0, 0, 1));
    ASSERT_EQ(1, ip_format_text_port("10.1.2.3", 2638, b, sizeof b));
    EXPECT_STREQ("10.1.2.3:2638", b);
    EXPECT_EQ(2638, ip_text_port("(fe80::1):2638"));
    EXPECT_EQ(2638, ip_text_port("10.0.0.1: 2638"));
    EXPECT_EQ(0, ip_text_port("10.0.0.1"));
    EXPECT_EQ(0, ip_text_port("fe80::1"));
    IPAddress four;
    EXPECT_EQ(0, ip_resolve("::1", &four, IP_WANT_IPV4));
    EXPECT_EQ(1, ip_resolve("10.1.2.3", &four, IP_WANT_IPV4));
    // The first octet lands in the highest byte: 10, 1, 2, 3 become 0A 01 02 03.
    EXPECT_EQ(0x0A010203u, four.HostOrderIPv4());
    EXPECT_EQ(0xFFFFFFFFu, a.HostOrderIPv4());
}

TEST_F(NetModule, EqualityKindsAndClasses) {
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"10.1.2.3", "::ffff:10.1.2.3", true}, {"10.1.2.3:1", "10.1.2.3:2", true}, {"::10.1.2.3", "10.1.2.3", true},
        {"fe80::1", "fe80::1%1", true},        {"10.1.2.3", "10.1.2.4", false},    {"2001:db8::1", "10.1.2.3", false},
        {"::1", "127.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(c.equal, IPAddress(c.a).Equals(IPAddress(c.b)));
        // The same pair with the sides exchanged, since Equals must not depend on which address it
        // is called on.
        EXPECT_EQ(c.equal, IPAddress(c.b).Equals(IPAddress(c.a)));
    }
    IPAddress s1("fe80::1"), s2("fe80::1");
    s1.SetScopeId(1);
    s2.SetScopeId(2);
    // Once both scopes are set, they have to agree.
    EXPECT_FALSE(s1.Equals(s2));
    // Two addresses that were never set are not equal, so Equals cannot be used to test for an
    // empty address.
    EXPECT_FALSE(IPAddress().Equals(IPAddress()));
    // ::1 counts as IPv4-compatible here, and being the loopback is asked separately through
    // IsLoopback. A plain IPv4 address has its own answer, distinct from the mapped form of one.
    struct Kind {
        const char *text;
        int kind;
    } kinds[] = {{"::ffff:1.2.3.4", IP6_V4_MAPPED}, {"::1", IP6_V4_COMPATIBLE}, {"2001:db8::1", IP6_GLOBAL},
                 {"fe80::1", IP6_LINK_LOCAL},       {"fec0::1", IP6_SITE_LOCAL},  {"ff02::1", IP6_MULTICAST},
                 {"fe00::1", IP6_UNASSIGNED},       {"100::1", IP6_UNASSIGNED},   {"400::1", IP6_RESERVED},
                 {"10.1.2.3", IP6_NOT_IPV6}};
    for (const Kind &k : kinds) EXPECT_EQ(k.kind, IPAddress(k.text).IPv6Kind()) << k.text;
    EXPECT_TRUE(IPAddress("::1").IsLoopback());
    EXPECT_TRUE(IPAddress("127.0.0.1").IsLoopback());
    EXPECT_TRUE(IPAddress("::").IsAnyIPv6());
    EXPECT_TRUE(IPAddress("0.0.0.0").IsAnyIPv4());
    // The first octet picks the class: 10 has an 8-bit network part, so the other 24 bits become
    // ones, giving 10.255.255.255. Below, 172 keeps 16 bits, 192 keeps 24, and 224 lies past those
    // classes and gets all ones.
    IPAddress b = ip_class_broadcast(IPAddress("10.1.2.3"));
    EXPECT_EQ(0x0AFFFFFFu, b.HostOrderIPv4());
    EXPECT_EQ(0xFFFF0000u, ip_class_netmask(IPAddress("172.16.1.1")).HostOrderIPv4());
    EXPECT_EQ(0xFFFFFF00u, ip_class_netmask(IPAddress("192.0.2.1")).HostOrderIPv4());
    EXPECT_EQ(0xFFFFFFFFu, ip_class_netmask(IPAddress("224.0.0.1")).HostOrderIPv4());
    EXPECT_EQ(0xFFFFFFFFu, ip_class_broadcast(IPAddress("0.0.0.0")).HostOrderIPv4());
    EXPECT_TRUE(IPAddress("::1").ToIPv4().IsIPv4Value(1));  // compatible form
    EXPECT_FALSE(IPAddress("2001:db8::1").ToIPv4().valid);
}

// Each address `ip -o addr` shows is in the list under its interface's name,
// and every entry of the list is an address `ip` shows.
TEST_F(NetModule, InterfacesAreWhatIpAddrLists) {
    std::string out;
    ASSERT_EQ(0, run_program({"ip", "-o", "addr"}, &out));
    int count = 0;
    NetworkInterface_list *list = net_interfaces(&count);
    ASSERT_NE(nullptr, list);
    std::istringstream in(out);
    std::string line;
    int seen = 0;
    std::vector<std::pair<std::string, std::string>> shown;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string index, name, family, address;
        f >> index >> name >> family >> address;
        address = address.substr(0, address.find('/'));
        shown.push_back({name, address});
        // Name and address must match on the same entry; a match of each on different entries does
        // not count.
        bool found = false;
        for (NetworkInterface *e = list->first(); e; e = list->after(e))
            found = found || (name == e->name && e->address.Equals(IPAddress(address.c_str())));
        EXPECT_TRUE(found) << name << " " << address;
        ++seen;
    }
    // With no lines read, the loop above would have checked nothing and still passed.
    EXPECT_GT(seen, 0);
    int n = 0;
    for (NetworkInterface *e = list->first(); e; e = list->after(e), ++n) {
        char text[IP_TEXT_SIZE];
        e->address.Format(text, sizeof text, 0, 0);
        bool found = false;
        for (auto &s : shown) found = found || (s.first == e->name && IPAddress(s.second.c_str()).Equals(e->address));
        EXPECT_TRUE(found) << e->name << " " << text;
        // A netmask is demanded only of IPv4 entries that are not loopback.
        if (e->ipv4_entry && !e->address.IsLoopback()) {
            EXPECT_TRUE(e->netmask.valid);
        }
    }
    EXPECT_EQ(count, n);
    EXPECT_EQ(list, net_interfaces(nullptr));  // built once
    EXPECT_NE(nullptr, net_find_interface(IPAddress("127.0.0.1")));
    EXPECT_TRUE(net_is_local_text("127.0.0.1"));
    EXPECT_TRUE(net_is_local_text("localhost"));  // resolves to the loopback
    EXPECT_FALSE(net_is_local_text("no-such-host.invalid"));
    // This address is from a block reserved for documentation, so a host is not expected to own
    // it.
    EXPECT_FALSE(net_is_local_text("192.0.2.200"));
    EXPECT_FALSE(net_is_local_text(""));
    EXPECT_NE(nullptr, net_find_interface_by_name("lo"));
    EXPECT_GE(net_count_interface_entries(), 1);
}

// Interface names in /proc/net/if_inet6 are read whole, up to the system's
// limit of 15 characters; longer texts are not interface names.
TEST(IfInet6Line, LongNamesAreReadWhole) {
    // hex takes 32 digits and the terminator. name is far larger than an interface name, so the
    // refusal of 16 characters below comes from the parser's own limit and not from the buffer
    // size.
    char hex[33], name[256];
    unsigned index, prefix, scope, flags;
    // The numbers in the line are hexadecimal without a prefix: 0b is index 11 and 40 is 0x40.
    ASSERT_TRUE(net_parse_if_inet6_line("fe8000000000000000fc00fffe000001 0b 40 20 80 averyveryl0ngnm\n", hex, &index,
                                        &prefix, &scope, &flags, name, sizeof name));
    EXPECT_STREQ("averyveryl0ngnm", name);
    EXPECT_EQ(11u, index);
    EXPECT_EQ(0x40u, prefix);
    EXPECT_EQ(0x80u, flags);
    EXPECT_STREQ("fe8000000000000000fc00fffe000001", hex);
    // One character more, 16 in all, makes the whole line fail; a shortened name could be that of
    // another interface.
    EXPECT_FALSE(net_parse_if_inet6_line("fe8000000000000000fc00fffe000001 0b 40 20 80 averyveryl0ngnme\n", hex,
                                         &index, &prefix, &scope, &flags, name, sizeof name));
    // The address must have its full 32 digits; four are refused.
    EXPECT_FALSE(net_parse_if_inet6_line("fe80 0b 40 20 80 eth0\n", hex, &index, &prefix, &scope, &flags, name,
                                         sizeof name));
}

}  // namespace
