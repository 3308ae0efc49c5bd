// A directory server of its own for the tests: the system's slapd started
// as a child on loopback ports with a scratch configuration (a
// "dc=test,dc=invalid" database in the scratch directory, the container
// "ou=PendrixOVX" below it, an administrator whose password is a test
// value), TLS with a certificate made at run time by the openssl command
// and signed by a test authority, and the system's ldapsearch to look at
// what the server wrote. Nothing of the machine's own directory
// configuration is read or touched; the child is stopped with the peer.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_child.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

// Runs a real slapd for the tests and gives them ways to fill it, read it and point a client at
// it. start() goes from scratch directory to certificates, ports, configuration, child process and
// base entry, and each step uses what the earlier ones left behind. After that, entries go in
// through ldapadd and come back through ldapsearch as maps, while write_ini() produces the
// settings a client needs to reach the same server. The methods share the scratch path, the ports
// and the pid, so start() must have returned true before the others are of use.
extern char **environ;

class SlapdPeer {
public:
    // This name is repeated in parts elsewhere: start() writes "dc: test" for the base entry, and
    // the value must agree with the first part of this name or the add is refused.
    static constexpr const char *kBase = "dc=test,dc=invalid";
    static constexpr const char *kAdmin = "cn=admin,dc=test,dc=invalid";
    static constexpr const char *kSecret = "test-only-secret";
    static constexpr const char *kContainer = "ou=PendrixOVX,dc=test,dc=invalid";

    // Where the tools are; empty when one is missing.
    static std::string missing_tools() {
        // Each missing path is added with a space before it, so the list can follow the colon of
        // the message in start() directly.
        std::string missing;
        for (const char *t : {"/usr/sbin/slapd", "/usr/bin/ldapsearch", "/usr/bin/ldapadd", "/usr/bin/openssl"})
            if (access(t, X_OK) != 0) missing += std::string(" ") + t;
        return missing;
    }

    // Starts slapd; false with the reason in *why.
    bool start(std::string *why) {
        std::string missing = missing_tools();
        if (!missing.empty()) {
            *why = "the directory tests need slapd, ldap-utils and openssl (scripts/install-deps.sh):" + missing;
            return false;
        }
        dir = make_scratch_dir("slapd");
        if (dir.empty()) return fail(why, "no scratch directory");
        // The mdb database does not create its own directory, so it has to exist before slapd
        // starts.
        make_dirs(dir + "/db");
        if (!make_certificates(why)) return false;
        port = server_child::free_port();
        tls_port = server_child::free_port();
        // Neither port is bound between the two calls, so the same number can come back twice; the
        // second is then asked for again.
        if (tls_port == port) tls_port = server_child::free_port();
        // Paths quoted: the scratch root may hold a space.
        auto q = [&](const char *file) { return "\"" + dir + "/" + file + "\""; };
        // The core schema defines the object classes used for the base entry and the container.
        // The rootdn with its rootpw can bind while the database is still empty, which is what
        // lets add() create the first entry. The maxsize is in bytes: 16777216 is 16 * 1024 *
        // 1024.
        std::string conf = "include /etc/ldap/schema/core.schema\n"
                           "pidfile " + q("slapd.pid") + "\n"
                           "argsfile " + q("slapd.args") + "\n"
                           "modulepath /usr/lib/ldap\n"
                           "moduleload back_mdb\n"
                           "TLSCACertificateFile " + q("ca.pem") + "\n"
                           "TLSCertificateFile " + q("server.pem") + "\n"
                           "TLSCertificateKeyFile " + q("server.key") + "\n"
                           "database mdb\n"
                           "maxsize 16777216\n"
                           "suffix \"" + std::string(kBase) + "\"\n"
                           "rootdn \"" + std::string(kAdmin) + "\"\n"
                           "rootpw " + std::string(kSecret) + "\n"
                           "directory " + q("db") + "\n";
        write_file(dir + "/slapd.conf", conf);
        const std::string urls = url() + " ldaps://127.0.0.1:" + std::to_string(tls_port) + "/";
        // Giving -d, even with 0, keeps slapd in the foreground. Without it slapd would detach,
        // and pid would name a process that has already ended.
        std::vector<std::string> args = {"/usr/sbin/slapd", "-f", dir + "/slapd.conf", "-h", urls, "-d", "0"};
        const std::string log = dir + "/slapd.log";
        pid = daemon_child::spawn_daemon(args, log);
        if (pid < 0) return fail(why, "slapd could not be started");
        // Ready once it answers a search of its root entry (bounded).
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // An empty base with scope "base" asks for the server's own root entry, which is there
            // before the database holds anything.
            if (run_program({"ldapsearch", "-x", "-H", url(), "-b", "", "-s", "base", "(objectClass=*)"}, nullptr,
                            &ignored_) == 0)
                break;
            // Checked after a failed search and before the deadline, so a slapd that rejects its
            // configuration is reported with its log at once instead of after 60 seconds.
            if (daemon_child::daemon_ended(&pid)) return fail(why, "slapd ended at its start: " + read_file(log));
            if (std::chrono::steady_clock::now() > end) return fail(why, "slapd did not answer: " + read_file(log));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string ldif = "dn: " + std::string(kBase) + "\nobjectClass: dcObject\nobjectClass: organization\n"
                           "dc: test\no: test\n\n";
        if (!add(ldif)) return fail(why, "the base entry could not be added");
        return true;
    }

    // The container the server registers under.
    bool add_container() {
        // Needs the base entry from start() as its parent. A second call returns false, because
        // the entry exists by then.
        return add("dn: " + std::string(kContainer) + "\nobjectClass: organizationalUnit\nou: PendrixOVX\n\n");
    }

    bool add(const std::string &ldif) {
        // The counter rises before use, so the base entry is written to add-1.ldif and later
        // records never overwrite it.
        const std::string path = dir + "/add-" + std::to_string(++files_) + ".ldif";
        write_file(path, ldif);
        return run_program({"ldapadd", "-x", "-H", url(), "-D", kAdmin, "-w", kSecret, "-f", path}, nullptr,
                           &ignored_) == 0;
    }

    // The entries below the container: each one's attributes (names in
    // lower case) as ldapsearch prints them, by distinguished name.
    typedef std::map<std::string, std::vector<std::string>> Entry;
    // Scope "one" returns direct children and leaves out the base itself. The timestamps are
    // operational attributes, which "*" does not cover, so they are asked for by name. With
    // wrapping off, each value stays on one line and the parser need not join continuations. An
    // empty map can mean either no children or a failed search.
    std::map<std::string, Entry> entries(const std::string &base = kContainer) {
        std::string out;
        std::map<std::string, Entry> result;
        if (run_program({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", url(), "-b", base, "-s", "one",
                         "(objectClass=*)", "*", "modifyTimestamp", "createTimestamp"},
                        &out, &ignored_) != 0)
            return result;
        std::string dn;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(at, end - at);
            at = end + 1;
            if (line.empty()) {
                dn.clear();
                continue;
            }
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon), value;
            // A double colon marks a base64 value: "cn:: bWlrZQ==" gives the key "cn" and, once
            // the space is dropped and the rest decoded, "mike".
            bool base64 = colon + 1 < line.size() && line[colon + 1] == ':';
            value = line.substr(colon + (base64 ? 2 : 1));
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            if (base64) value = unbase64(value);
            for (char &c : key) c = char(tolower(static_cast<unsigned char>(c)));
            if (key == "dn") {
                dn = value;
                // Creates the entry even if no attribute follows, so the map's size counts
                // entries.
                result[dn];
            } else if (!dn.empty()) {
                result[dn][key].push_back(value);
            }
        }
        return result;
    }

    std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port) + "/"; }

    // An ovldap.ini in the scratch directory (mode 0600 unless asked).
    std::string write_ini(const std::string &name, const std::string &extra, mode_t mode = 0600,
                          bool credentials = true, uint16_t at_port = 0) {
        // An at_port of 0 stands for the plain port; another value, such as tls_port, replaces it.
        std::string text = "[LDAP]\nserver=127.0.0.1\nport=" + std::to_string(at_port ? at_port : port) +
                           "\nbasedn=" + kBase + "\n";
        // These three settings are left out together, so a test can pass its own choice of them in
        // extra.
        if (credentials) text += "authdn=" + std::string(kAdmin) + "\npassword=" + kSecret + "\ntls=plain\n";
        text += extra;
        const std::string path = dir + "/" + name;
        write_file(path, text);
        // Sets the exact mode, whatever the umask made of the new file.
        chmod(path.c_str(), mode);
        return path;
    }

    // Also reached from the destructor, with pid still -1 if start() failed before the spawn.
    void stop() { daemon_child::stop_daemon(&pid); }
    ~SlapdPeer() { stop(); }

    std::string dir;
    uint16_t port = 0, tls_port = 0;
    pid_t pid = -1;

private:
    bool fail(std::string *why, const std::string &text) {
        *why = text;
        return false;
    }
    bool make_certificates(std::string *why) {
        const std::string d = dir + "/";
        write_file(d + "san.ext", "subjectAltName=IP:127.0.0.1\n");
        // The order matters: signing the server's request needs the authority's certificate and
        // key from the first step and the request from the second. -nodes leaves the keys without
        // a passphrase, so slapd can load its key unattended.
        std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem",
             "-subj", "/CN=Directory Test CA", "-days", "2"},
            {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key", "-out", d + "server.csr",
             "-subj", "/CN=127.0.0.1"},
            {"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
             "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "san.ext"},
            // A second authority that signed nothing of the directory's.
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "other.key", "-out",
             d + "other.pem", "-subj", "/CN=Another CA", "-days", "2"},
        };
        for (const auto &s : steps)
            if (run_program(s, nullptr, &ignored_) != 0) return fail(why, "openssl failed: " + ignored_);
        return true;
    }
    // Gathers six bits per character and emits a byte once eight are there. For "bW", 27 and 22
    // make 27 * 64 + 22 = 1750 in 12 bits; shifted right by 4 that is 109, "m", with 4 bits left
    // over. Padding and other characters outside the alphabet are skipped.
    static std::string unbase64(const std::string &in) {
        static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        int bits = 0, value = 0;
        for (char c : in) {
            size_t k = chars.find(c);
            if (k == std::string::npos) continue;
            value = value << 6 | int(k);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out += char((value >> bits) & 0xFF);
            }
        }
        return out;
    }
    // Receives output of the tools that callers do not look at, except in make_certificates(),
    // which puts it in its failure message.
    std::string ignored_;
    int files_ = 0;
};
