// A Kerberos realm of its own for the tests: the system's MIT KDC
// (krb5kdc) started as a child on a loopback port with a scratch realm
// TEST.INVALID made by kdb5_util and kadmin.local in the scratch
// directory: the service principal orvsrv/db.test.invalid in a keytab for
// the server, the client principals dba and jane with keytabs of their
// own (kinit -k makes their tickets), and other/db.test.invalid, a service
// the server holds no key for. The environment (KRB5_CONFIG,
// KRB5_KDC_PROFILE, KRB5_KTNAME, KRB5CCNAME, KRB5RCACHEDIR) points every
// Kerberos user of this process and its children at the scratch files;
// nothing of the machine's own Kerberos configuration is read or touched.
// The clock skew allowed is kClockSkewSeconds: short, so that a ticket of
// two seconds is stale soon, and long enough that a token made just
// before its acceptance step is never refused as skewed on a loaded
// machine (with one second, one of 48 steps on eight threads was).
#pragma once
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_child.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

extern char **environ;

class KdcPeer {
public:
    static constexpr const char *kRealm = "TEST.INVALID";
    static constexpr const char *kHost = "db.test.invalid";
    static constexpr int kClockSkewSeconds = 10;

    static std::string missing_tools() {
        std::string missing;
        for (const char *t : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit",
                              "/usr/bin/kdestroy"})
            if (access(t, X_OK) != 0) missing += std::string(" ") + t;
        return missing;
    }

    bool start(std::string *why) {
        std::string missing = missing_tools();
        if (!missing.empty()) {
            *why = "the Kerberos tests need krb5-kdc, krb5-admin-server and krb5-user (scripts/install-deps.sh):" +
                   missing;
            return false;
        }
        dir = make_scratch_dir("kdc");
        if (dir.empty()) return fail(why, "no scratch directory");
        port = server_child::free_port();
        const std::string p = std::to_string(port);
        write_file(dir + "/krb5.conf", "[libdefaults]\n default_realm = TEST.INVALID\n dns_lookup_kdc = false\n"
                                       " dns_lookup_realm = false\n dns_canonicalize_hostname = false\n rdns = false\n"
                                       " clockskew = " + std::to_string(kClockSkewSeconds) + "\n udp_preference_limit = 1\n"
                                       "[realms]\n TEST.INVALID = {\n  kdc = 127.0.0.1:" + p + "\n }\n"
                                       "[domain_realm]\n db.test.invalid = TEST.INVALID\n");
        write_file(dir + "/kdc.conf", "[kdcdefaults]\n kdc_ports = " + p + "\n kdc_tcp_ports = " + p + "\n"
                                      "[realms]\n TEST.INVALID = {\n  database_name = " + dir + "/principal\n"
                                      "  key_stash_file = " + dir + "/stash\n  acl_file = " + dir + "/kadm5.acl\n"
                                      "  max_life = 1h\n  supported_enctypes = aes256-cts-hmac-sha1-96:normal\n }\n"
                                      "[logging]\n kdc = FILE:" + dir + "/kdc.log\n");
        write_file(dir + "/kadm5.acl", "");
        setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", (dir + "/kdc.conf").c_str(), 1);
        setenv("KRB5_KTNAME", ("FILE:" + dir + "/service.keytab").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + dir + "/ccache").c_str(), 1);
        setenv("KRB5RCACHEDIR", dir.c_str(), 1);
        std::string err;
        if (run_program({"kdb5_util", "create", "-s", "-r", kRealm, "-P", "test-only-master-key"}, nullptr, &err) != 0)
            return fail(why, "kdb5_util create failed: " + err);
        const std::vector<std::string> queries = {
            "addprinc -randkey orvsrv/db.test.invalid", "addprinc -randkey other/db.test.invalid",
            "addprinc -randkey dba",                    "addprinc -randkey jane",
            // Paths quoted: the scratch root may hold a space.
            "ktadd -k \"" + dir + "/service.keytab\" orvsrv/db.test.invalid",
            "ktadd -k \"" + dir + "/dba.keytab\" dba",
            "ktadd -k \"" + dir + "/jane.keytab\" jane",
        };
        for (const std::string &q : queries)
            if (run_program({"kadmin.local", "-r", kRealm, "-q", q}, nullptr, &err) != 0)
                return fail(why, "kadmin.local " + q + " failed: " + err);
        std::vector<std::string> args = {"/usr/sbin/krb5kdc", "-n", "-r", kRealm};
        const std::string log = dir + "/kdc.out";
        pid = daemon_child::spawn_daemon(args, log);
        if (pid < 0) return fail(why, "krb5kdc could not be started");
        // Ready once it gives a ticket (bounded).
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!kinit("dba")) {
            if (daemon_child::daemon_ended(&pid))
                return fail(why, "krb5kdc ended at its start: " + read_file(log) + read_file(dir + "/kdc.log"));
            if (std::chrono::steady_clock::now() > end) return fail(why, "krb5kdc gave no ticket: " + read_file(log));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // A ticket for the client principal into the cache (lifetime when given).
    bool kinit(const std::string &principal, const std::string &lifetime = "") {
        std::vector<std::string> args = {"kinit", "-k", "-t", dir + "/" + principal + ".keytab"};
        if (!lifetime.empty()) {
            args.push_back("-l");
            args.push_back(lifetime);
        }
        args.push_back(principal);
        std::string err;
        return run_program(args, nullptr, &err) == 0;
    }
    void kdestroy() { run_program({"kdestroy"}, nullptr, nullptr); }

    void stop() { daemon_child::stop_daemon(&pid); }
    ~KdcPeer() { stop(); }

    std::string dir;
    uint16_t port = 0;
    pid_t pid = -1;

private:
    bool fail(std::string *why, const std::string &text) {
        *why = text;
        return false;
    }
};
