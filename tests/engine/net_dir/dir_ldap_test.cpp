// The directory handle against a slapd of the test's own (slapd_peer.h):
// a registration seen by ldapsearch, looked up, refreshed and withdrawn;
// hostile server names kept literal in filters and DNs; a name held by a
// live server refused and a stale one taken over; configuration files
// refused (others may read them, a tls value that is none of the words, a
// password that would go in the clear); the bind inside TLS (StartTLS and
// ldaps, the directory's certificate checked against the file's
// authority); the client library missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "engine/net/dir_ldap.h"
#include "tests/engine/net_dir/slapd_peer.h"

namespace {

// One process gets the same result for a stem each time, "srv" becoming "srv-4711" in process
// 4711, so tests that share the suite's slapd stay apart only by using different stems.
std::string unique(const std::string &stem) { return stem + "-" + std::to_string(getpid()); }

IPAddress at(const char *text, uint16_t port) {
    IPAddress a(text);
    a.SetPort(port);
    return a;
}

// Owns heap copies of the addresses for the length of a scope. The destructor deletes the first
// element until none is left, which ends only because a deleted IPAddress takes itself off its
// list.
struct AddressList {
    IPAddress_list list;
    AddressList(std::initializer_list<IPAddress> addresses) {
        for (const IPAddress &a : addresses) list.append(new IPAddress(a));
    }
    ~AddressList() {
        while (IPAddress *a = list.first()) delete a;
    }
};

// Drains the list as well as reading it: the texts are taken in list order, then every address is
// deleted. The caller's list is empty afterwards and can go straight into another call.
std::vector<std::string> texts(IPAddress_list &list) {
    std::vector<std::string> out;
    for (IPAddress *a = list.first(); a; a = list.after(a)) {
        char t[IP_TEXT_SIZE];
        a->Format(t, sizeof t, 1, 0);
        out.push_back(t);
    }
    while (IPAddress *a = list.first()) delete a;
    return out;
}

// One slapd serves the whole suite, so an entry that a test leaves behind is visible to the tests
// after it; the tests deregister what they added for that reason. A failed start is kept in why
// instead of being asserted in the suite's set-up.
class Directory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer = new SlapdPeer;
        if (!peer->start(&why)) return;
        if (!peer->add_container()) why = "the container could not be added";
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    // A fatal failure here keeps the test body from running, so no test works against a slapd that
    // did not start.
    void SetUp() override { ASSERT_TRUE(why.empty()) << why; }
    // The entries under the container whose cn is the name.
    int entries_named(const std::string &name) {
        // Adds one for each cn value equal to the name byte for byte, so 0 means the entry is gone
        // and 1 that exactly one value matches.
        int n = 0;
        for (auto &e : peer->entries())
            for (const std::string &cn : e.second["cn"]) n += cn == name;
        return n;
    }
    static SlapdPeer *peer;
    static std::string why;
};
SlapdPeer *Directory::peer = nullptr;
std::string Directory::why;

TEST_F(Directory, ARegistrationIsSeenLookedUpRefreshedAndWithdrawn) {
    const std::string ini = peer->write_ini("main.ini", "");
    const std::string name = unique("srv");
    c_ldap_handle writer(ini.c_str());
    // Neither 0 nor 1, so a call that left the result unwritten would fail the check below.
    int stamps = -1;
    ASSERT_EQ(DIR_OK, writer.check_directory(&stamps));
    EXPECT_EQ(1, stamps);  // slapd keeps both time stamps
    // The third address repeats the first. The entry and the lookup are both expected to show two
    // addresses, so the duplicate has to be dropped on registration.
    AddressList addresses{at("192.0.2.10", 4000), at("198.51.100.7", 4001), at("192.0.2.10", 4000)};
    int stale = -1;
    ASSERT_EQ(DIR_OK, writer.register_server(name.c_str(), &addresses.list, 0, &stale)) << writer.last_call;
    EXPECT_EQ(0, stale);
    EXPECT_EQ(1, writer.registered);

    // As the directory's own tool shows it.
    auto all = peer->entries();
    const std::string dn = "CN=" + name + "," + SlapdPeer::kContainer;
    bool seen = false;
    for (auto &e : all) {
        // DNs compare without regard to case, and the tool may print the attribute type in another
        // case than the CN= built above.
        if (strcasecmp(e.first.c_str(), dn.c_str()) != 0) continue;
        seen = true;
        // Whole vectors are compared, so a surplus value, a missing one or another order fails
        // too.
        EXPECT_EQ((std::vector<std::string>{"192.0.2.10:4000", "198.51.100.7:4001"}), e.second["l"]);
        EXPECT_EQ((std::vector<std::string>{"Orvanex Database Engine Version 10.0.1.3715"}), e.second["description"]);
        EXPECT_EQ((std::vector<std::string>{"applicationProcess", "top"}), e.second["objectclass"]);
        EXPECT_EQ((std::vector<std::string>{name}), e.second["cn"]);
    }
    EXPECT_TRUE(seen) << dn;

    // A second handle on the same file, which never registers anything: what it finds must come
    // from the directory and not from the writer's memory.
    c_ldap_handle reader(ini.c_str());
    IPAddress_list found;
    ASSERT_EQ(DIR_OK, reader.lookup(name.c_str(), &found));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.10:4000", "198.51.100.7:4001"}), texts(found));
    char description[64];
    ASSERT_EQ(DIR_OK, reader.get_attribute(name.c_str(), "description", description, sizeof description));
    EXPECT_STREQ("Orvanex Database Engine Version 10.0.1.3715", description);
    c_ip_server_address_ord_list servers;
    ASSERT_EQ(DIR_OK, reader.list_servers(&servers));
    ASSERT_NE(nullptr, servers.find(6, 4000, name.c_str(), nullptr, nullptr));

    EXPECT_EQ(DIR_OK, writer.refresh());
    // The registration belongs to the handle that made it. The reader can look the name up, yet
    // has nothing of its own to refresh.
    EXPECT_EQ(DIR_NOT_REGISTERED, reader.refresh());
    ASSERT_EQ(DIR_OK, writer.deregister());
    EXPECT_EQ(0, writer.registered);
    EXPECT_EQ(0, entries_named(name));
    // texts() emptied this list earlier and a failed lookup must add nothing to it, since the next
    // call relies on it being empty to get DIR_NO_ADDRESSES.
    EXPECT_EQ(DIR_NOT_FOUND, reader.lookup(name.c_str(), &found));
    EXPECT_EQ(DIR_NO_ADDRESSES, writer.register_server(name.c_str(), &found, 0, nullptr));
}

// A name holding * ( ) , \ and the like is one literal name everywhere: its
// entry sits below the container under exactly that cn, a lookup finds it
// alone, and a lookup of a prefix or of "*" finds nothing it should not.
TEST_F(Directory, HostileNamesStayLiteral) {
    const std::string ini = peer->write_ini("hostile.ini", "");
    // Each name carries syntax that would change the meaning if left unescaped. In a filter, *
    // matches anything and "d)(cn=*" closes one term and opens another; in a DN, a comma starts a
    // new level, + joins a second attribute, and a leading space or # needs an escape.
    const std::vector<std::string> names = {unique("a*"),         unique("b(c)"),      unique("d)(cn=*"),
                                            unique("e,ou=Other"), unique("f\\g"),      unique("h+i=j"),
                                            unique(" lead"),      unique("#hash"),     "*"};
    c_ldap_handle lister(ini.c_str());
    // The handles stay alive until the end because each one must withdraw its own registration.
    std::vector<std::unique_ptr<c_ldap_handle>> writers;
    for (size_t i = 0; i < names.size(); ++i) {
        writers.emplace_back(new c_ldap_handle(ini.c_str()));
        // The port marks the entry: the third name, at index 2, gets 5002, so a lookup that
        // returned another name's entry would show the wrong port.
        AddressList a{at("192.0.2.20", uint16_t(5000 + i))};
        ASSERT_EQ(DIR_OK, writers.back()->register_server(names[i].c_str(), &a.list, 0, nullptr))
            << names[i] << " " << writers.back()->last_call << " " << writers.back()->last_error;
    }
    // Each under the container, none anywhere else.
    for (const std::string &n : names) EXPECT_EQ(1, entries_named(n)) << n;
    // With nine names registered, a single entry directly under the base means that none of them
    // landed beside the container.
    auto top = peer->entries(SlapdPeer::kBase);
    EXPECT_EQ(1u, top.size());
    // Each lookup finds its own entry alone.
    for (size_t i = 0; i < names.size(); ++i) {
        IPAddress_list found;
        ASSERT_EQ(DIR_OK, lister.lookup(names[i].c_str(), &found)) << names[i];
        // For the last name, "*", this expects port 5008 alone; taken as a wildcard it would have
        // matched all nine entries.
        EXPECT_EQ((std::vector<std::string>{"192.0.2.20:" + std::to_string(5000 + i)}), texts(found)) << names[i];
    }
    IPAddress_list none;
    // "a" is only the beginning of the first name, and the string after it was never registered
    // either, so a match needs the whole cn.
    EXPECT_EQ(DIR_NOT_FOUND, lister.lookup("a", &none));
    EXPECT_EQ(DIR_NOT_FOUND, lister.lookup(unique("d)").c_str(), &none));
    // The list shows the names as stored.
    c_ip_server_address_ord_list servers;
    ASSERT_EQ(DIR_OK, lister.list_servers(&servers));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_NE(nullptr, servers.find(6, uint16_t(5000 + i), names[i].c_str(), nullptr, nullptr)) << names[i];
    for (auto &w : writers) EXPECT_EQ(DIR_OK, w->deregister());
    for (const std::string &n : names) EXPECT_EQ(0, entries_named(n)) << n;
}

TEST_F(Directory, ANameHeldByALiveServerIsRefusedAndAStaleOneTakenOver) {
    const std::string name = unique("held");
    const std::string ini = peer->write_ini("held.ini", "");
    // The age at which an entry counts as stale comes from the file of the handle that judges it,
    // so only the third handle gets the one-second limit.
    const std::string quick = peer->write_ini("quick.ini", "search_timeout=1\n");
    c_ldap_handle first(ini.c_str()), second(ini.c_str()), third(quick.c_str());
    AddressList x{at("192.0.2.30", 6000)}, y{at("192.0.2.31", 6000)};
    ASSERT_EQ(DIR_OK, first.register_server(name.c_str(), &x.list, 0, nullptr));
    int stale = -1;
    // The entry is fresh and y differs from x in its address, so without force the second handle
    // is turned away.
    EXPECT_EQ(DIR_NAME_HELD, second.register_server(name.c_str(), &y.list, 0, &stale));
    // The same addresses replace the entry without force.
    EXPECT_EQ(DIR_OK, second.register_server(name.c_str(), &x.list, 0, &stale));
    EXPECT_EQ(0, stale);
    // Once the entry is older than a second, the quick handle judges it stale.
    std::string stamp;
    for (auto &e : peer->entries())
        if (!e.second["cn"].empty() && e.second["cn"][0] == name) stamp = e.second["modifytimestamp"].at(0);
    ASSERT_FALSE(stamp.empty());
    // Waits up to about 4 seconds, 400 rounds of 10 ms, asking the same question of the same stamp
    // that the takeover depends on; a fixed sleep could end too early.
    for (int k = 0; k < 400 && !dir_entry_is_stale(1, stamp.c_str(), time(nullptr)); ++k) usleep(10000);
    ASSERT_TRUE(dir_entry_is_stale(1, stamp.c_str(), time(nullptr)));
    ASSERT_EQ(DIR_OK, third.register_server(name.c_str(), &y.list, 0, &stale));
    EXPECT_EQ(1, stale);
    IPAddress_list found;
    ASSERT_EQ(DIR_OK, first.lookup(name.c_str(), &found));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.31:6000"}), texts(found));
    // Forced: taken whatever holds it.
    EXPECT_EQ(DIR_OK, first.register_server(name.c_str(), &x.list, 1, nullptr));
    // The forced registration made the entry the first handle's again, so this handle can withdraw
    // it.
    EXPECT_EQ(DIR_OK, first.deregister());
}

TEST_F(Directory, ConfigurationFilesAreRefusedWhereTheyWouldLeakAPassword) {
    // With credentials false, write_ini adds no login of its own, which lets a row supply an
    // authdn and password in extra or stay anonymous. The three mode rows keep the login, so the
    // file has a password to protect.
    struct Case {
        const char *label;
        mode_t mode;
        bool credentials;
        std::string extra;
        int result;
    } cases[] = {
        {"readable by others", 0644, true, "", DIR_CONFIG_UNSAFE},
        {"readable by the group", 0640, true, "", DIR_CONFIG_UNSAFE},
        {"writable by others", 0602, true, "", DIR_CONFIG_UNSAFE},
        {"no tls with a password", 0600, false,
         "authdn=" + std::string(SlapdPeer::kAdmin) + "\npassword=" + SlapdPeer::kSecret + "\n", DIR_CLEAR_PASSWORD},
        {"an unknown tls word", 0600, false, "tls=maybe\n", DIR_BAD_TLS_MODE},
        {"anonymous without tls", 0600, false, "", DIR_OK},
        {"plain, as the file asks", 0600, true, "", DIR_OK},
    };
    int k = 0;
    for (const Case &c : cases) {
        const std::string ini = peer->write_ini("refuse" + std::to_string(k++) + ".ini", c.extra, c.mode, c.credentials);
        c_ldap_handle h(ini.c_str());
        EXPECT_EQ(c.result, h.check_directory(nullptr)) << c.label;
        if (c.result != DIR_OK) {
            // A refused file must leave the handle unconfigured, so none of its settings can be
            // used later.
            EXPECT_EQ(0, h.configured) << c.label;
        }
    }
    // No section, no file.
    const std::string empty = peer->dir + "/nosection.ini";
    write_file(empty, "[Other]\nserver=127.0.0.1\n");
    // Without the tight mode the file could be refused for its permissions before the missing
    // section is noticed.
    chmod(empty.c_str(), 0600);
    c_ldap_handle no_section(empty.c_str());
    EXPECT_EQ(DIR_NO_SECTION, no_section.check_directory(nullptr));
    c_ldap_handle no_file((peer->dir + "/absent.ini").c_str());
    EXPECT_EQ(DIR_NO_CONFIG, no_file.check_directory(nullptr));
    // A file of another user is refused even at 0600.
    if (geteuid() == 0) {
        const std::string foreign = peer->write_ini("foreign.ini", "");
        // Giving a file away needs root, hence the condition. The mode is left as written, so only
        // the owner can cause the refusal.
        ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
        c_ldap_handle h(foreign.c_str());
        EXPECT_EQ(DIR_CONFIG_UNSAFE, h.check_directory(nullptr));
    }
}

TEST_F(Directory, TheBindGoesInsideTlsAndTheDirectorysCertificateIsChecked) {
    const std::string creds = "authdn=" + std::string(SlapdPeer::kAdmin) + "\npassword=" + SlapdPeer::kSecret + "\n";
    const std::string ca = "tls_cacert=" + peer->dir + "/ca.pem\n", other = "tls_cacert=" + peer->dir + "/other.pem\n";
    // call names the client library call that a refused row must stop at. StartTLS is a step of
    // its own, so a bad certificate fails there, before the password is sent. With ldaps the
    // connection is opened by the first operation, so the same fault surfaces in the bind.
    struct Case {
        const char *label;
        std::string extra;
        bool ldaps;
        int result;
        const char *call;
    } cases[] = {
        {"StartTLS, the directory's authority", creds + ca + "tls=starttls\n", false, DIR_OK, ""},
        {"ldaps, the directory's authority", creds + ca + "tls=ldaps\n", true, DIR_OK, ""},
        {"StartTLS, another authority", creds + other + "tls=starttls\n", false, DIR_BIND_REFUSED, "ldap_start_tls_s"},
        {"ldaps, another authority", creds + other + "tls=ldaps\n", true, DIR_BIND_REFUSED, "ldap_simple_bind_s"},
        {"a wrong password inside TLS", "authdn=" + std::string(SlapdPeer::kAdmin) + "\npassword=wrong\n" + ca +
                                            "tls=starttls\n",
         false, DIR_BIND_REFUSED, "ldap_simple_bind_s"},
    };
    int k = 0;
    for (const Case &c : cases) {
        const std::string ini = peer->write_ini("tls" + std::to_string(++k) + ".ini", c.extra, 0600, false,
                                                c.ldaps ? peer->tls_port : 0);
        c_ldap_handle h(ini.c_str());
        // The row number keeps the names distinct, so an entry from an earlier row cannot be
        // mistaken for this one's.
        const std::string name = unique("tls") + std::to_string(k);
        AddressList a{at("192.0.2.40", 7000)};
        int rc = h.register_server(name.c_str(), &a.list, 0, nullptr);
        EXPECT_EQ(c.result, rc) << c.label << ": " << h.last_call << " " << h.last_error;
        if (c.result != DIR_OK) {
            EXPECT_STREQ(c.call, h.last_call) << c.label;
            // A failed bind must also leave nothing written in the directory.
            EXPECT_EQ(0, entries_named(name)) << c.label;
        } else {
            EXPECT_EQ(1, entries_named(name)) << c.label;
            EXPECT_EQ(DIR_OK, h.deregister()) << c.label;
        }
    }
}

TEST_F(Directory, AMissingLibraryMakesEveryOperationUnavailable) {
    const std::string ini = peer->write_ini("nolib.ini", "");
    // No file by the name, and a library without the directory's calls.
    const std::vector<std::vector<const char *>> lists = {{"libno-such-directory-client.so.9"},
                                                          {"liblber-2.5.so.0"}};
    for (const auto &names : lists) {
        // The names are process-wide, so they are set before the handle is made, and the handle is
        // gone before the next set replaces them.
        dir_library_set_names(names.data(), int(names.size()));
        {
            c_ldap_handle h(ini.c_str());
            EXPECT_FALSE(dir_library_available()) << names[0];
            IPAddress_list found;
            AddressList a{at("192.0.2.50", 7100)};
            EXPECT_EQ(DIR_UNAVAILABLE, h.check_directory(nullptr));
            EXPECT_EQ(DIR_UNAVAILABLE, h.register_server("x", &a.list, 0, nullptr));
            EXPECT_EQ(DIR_UNAVAILABLE, h.lookup("x", &found));
            // Nothing was registered, yet the answer is not DIR_NOT_REGISTERED: the missing
            // library is reported ahead of the handle's own state.
            EXPECT_EQ(DIR_UNAVAILABLE, h.refresh());
            EXPECT_EQ(DIR_UNAVAILABLE, h.deregister());
            EXPECT_EQ(nullptr, h.error_text());
        }
    }
    // Puts the default names back, without which later tests in this process would find no
    // library. The checks below show that an earlier failed load does not stick.
    dir_library_set_names(nullptr, 0);
    c_ldap_handle h(ini.c_str());
    EXPECT_TRUE(dir_library_available());
    EXPECT_EQ(DIR_OK, h.check_directory(nullptr));
}

}  // namespace
