// A mirrored database started as the server starts it (db_start with its
// log and mirroring parameters), in engine processes on the loopback: the
// arbiter runs in the test, the partners "alpha" and "bravo" are this
// program started again as children, each with its own copy of one
// database file and log, its own state file and listening socket. Both
// start at once; alpha's start decides it is the primary, and bravo's
// that it is the mirror and stays in its starting state
// while it follows (a login names only a running database, so none is
// taken). Alpha inserts rows through the row writer, one committed
// transaction each, reporting every acknowledged commit; the test SIGKILLs
// it at a random point. Bravo takes over, its start is made again with the
// log the primary sent, and it must hold every acknowledged row. Alpha
// started again on its own files becomes bravo's mirror, refuses logins
// and reaches the synchronized state. A few cycles in CI;
// ORV_MIRROR_SOAK_CYCLES asks for more (scripts/mirror-soak.sh).
#include <gtest/gtest.h>

// The engine's headers come first: <fcntl.h> names a lock constant that
// the lock modes name too.
#include "engine/catalog/name_cache.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/log/auto_checkpoint.h"
#include "engine/log/commit.h"
#include "engine/log/mirror_arbiter.h"
#include "engine/log/mirror_manager.h"
#include "engine/log/recovery.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_create.h"
#include "engine/values/value.h"
#include "utils/unix/clock.h"
#include "utils/tasking/task_system.h"
#include "tests/engine/recovery/table_support.h"
#include "tests/support/run_program.h"
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/mirror/mirror_pair.h"

namespace {

using namespace recovery_tables;

enum : uint32_t { D_INT = 5 };
constexpr int32_t kOwner = 1;
const char *const kTable = "md_rows";

const char *md_env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

void md_report(const std::string &text) {
    const int fd = atoi(md_env("ORV_MD_REPORT_FD"));
    const std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(5);
}

TableDef *the_table() {
    const int32_t users[] = {kOwner, -1};
    int status = 0;
    TableDef *t = cat_find_table_by_name(users, kTable, false, false, &status);
    if (t && !t->EnsureIndexesLoaded()) {
        t->Release();
        return nullptr;
    }
    return t;
}

struct Writer : TableWriter {
    using TableWriter::TableWriter;
    bool insert(int32_t id) {
        dml_undefine_all(source);
        for (uint32_t column = 0; column < 2; ++column) {
            a_value v;
            val_init(v);
            val_set_data(v, uintptr_t(uint32_t(column == 0 ? id : id * 7)), 0, D_INT, false);
            source->SetValue(column, v);
        }
        dml_reset_rows(w);
        a_row_id rid{0, 0, ROW_NO_SLOT};
        return dml_insert(w, &rid, 1, 1, 0, 0, nullptr, nullptr) == 1;
    }
};

// The ids of the table's rows (each row's second column checked).
std::set<int32_t> row_ids(Database *db) {
    std::set<int32_t> ids;
    in_session(db, [&](Session &) {
        TableDef *t = the_table();
        ASSERT_NE(t, nullptr);
        scan_rows(t, [&](const a_row_id &, const dfv_Row &row) {
            const int32_t id = int32_t(row.ValuePtr(0)->word0);
            EXPECT_EQ(id * 7, int32_t(row.ValuePtr(1)->word0)) << "row " << id;
            EXPECT_TRUE(ids.insert(id).second) << "row " << id << " is there twice";
        });
        t->Release();
    });
    return ids;
}

// The process set-up of a child: a server object, workers and a cache.
void child_process_setup() {
    static Server server;
    srv_install(&server);
    srv_start_workers(8);
    cache_create(4096, 512);
    db_set_catalog_seams(nullptr);
    recovery_set_services(nullptr, nullptr);
    auto_checkpoint_set_enabled(false);
}

// Makes the database with its log and the table, and stops it cleanly.
TEST(MirrorDatabaseChild, Create) {
    if (std::string(md_env("ORV_MD_MODE")) != "create") GTEST_SKIP() << "runs only as the test's child";
    child_process_setup();
    const std::string file = md_env("ORV_MD_FILE");
    life_test::create_file(file);
    DbStartSwitches sw;
    sw.log_name = md_env("ORV_MD_LOG");
    sw.dba_password = md_env("ORV_MD_DBA_PASSWORD");  // none: the DBA cannot log in
    Database *db = nullptr;
    ASSERT_EQ(db_start("md", file.c_str(), sw, "NO", DB_RUN_CREATE, &db), DB_START_OK);
    in_session(db, [&](Session &s) {
        s.begin();
        int status = 0;
        TableDef *t = ddl_create_table(s.c, kTable, kOwner, {{"id", D_INT, 0, false}, {"a", D_INT, 0, false}}, &status);
        ASSERT_NE(t, nullptr) << status;
        EXPECT_NE(ddl_create_index(t, {"md_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}), nullptr);
        t->Release();
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

// A partner: its start, then as primary the workload, as a mirror that
// took over the rows it holds. Reports "mirror" when its start decided to
// follow, "refused" while the database is listed and not running (no
// login takes it), "synchronized" once a mirror is, "primary", "commit N" per acknowledged commit, "rows
// a b c ..." and "start failed" with the reason.
TEST(MirrorDatabaseChild, Partner) {
    if (std::string(md_env("ORV_MD_MODE")) != "partner") GTEST_SKIP() << "runs only as the test's child";
    child_process_setup();
    const std::string name = md_env("ORV_MD_NAME"), home = md_env("ORV_MD_DIR");
    MirrorServer ms(name);
    int message = 0;
    std::string error;
    ASSERT_TRUE(ms.ArbiterSetup(nullptr, (home + "/" + name + ".mirror_state").c_str(), true, &message, &error))
        << error;
    TcpMirrorService service(&ms, atoi(md_env("ORV_MD_LISTEN_FD")));
    TcpConnector connector;
    DbStartSwitches sw;
    sw.log_name = home + "/md.log";
    sw.mirror_options = std::string("AUTH=k;Partner=(") +
                        peer_text(md_env("ORV_MD_PARTNER"), uint16_t(atoi(md_env("ORV_MD_PARTNER_PORT")))) +
                        ");Arbiter=(" + peer_text("arb", uint16_t(atoi(md_env("ORV_MD_ARBITER_PORT")))) +
                        ");LogFile=" + home + "/" + name + ".trace";
    sw.mirror_server = &ms;
    sw.mirror_connector = &connector;
    // The start runs on its own thread: a mirror's start lasts while it
    // follows, and meanwhile its database is listed but not running.
    std::atomic<int> started{0};
    std::string refusal;
    Database *db = nullptr;
    std::thread start([&] {
        started = db_start("md", (home + "/md.db").c_str(), sw, "NO", DB_RUN_NORMAL, &db, &refusal);
    });
    bool said_mirror = false, said_synchronized = false;
    while (started.load() == 0) {
        Database *listed = dblist_find("md");
        if (listed) {
            MirrorManager *m = listed->mirror_manager;
            if (!said_mirror && m && m->Role() == LOG_MIRROR_MIRROR && listed->State() != DB_STATE_RUNNING) {
                said_mirror = true;
                md_report("mirror");
                // What a login asks of the database it names.
                md_report(listed->State() == DB_STATE_RUNNING ? "taken" : "refused");
            }
            if (said_mirror && !said_synchronized && m && m->state().state == MIRROR_STATE_SYNCHRONIZED) {
                said_synchronized = true;
                md_report("synchronized");
            }
            listed->Release();
        }
        tsk_sleep_ms(5);
    }
    start.join();
    if (started.load() != DB_START_OK) {
        md_report("start failed " + refusal);
        for (;;) pause();
    }
    if (said_mirror) {
        std::string line = "rows";
        for (int32_t id : row_ids(db)) line += " " + std::to_string(id);
        md_report(line);
        for (;;) pause();
    }
    md_report("primary");
    // Commits begin once the mirror is synchronized (a pulling mirror may
    // otherwise never catch up with a primary at full speed).
    const uint64_t until = clock_read_ms() + 120000;
    while (db->mirror_manager->state().state != MIRROR_STATE_SYNCHRONIZED) {
        if (clock_read_ms() > until) {
            md_report("never synchronized");
            for (;;) pause();
        }
        tsk_sleep_ms(5);
    }
    md_report("synchronized");
    for (int32_t id = 1;; ++id) {
        bool ok = false;
        in_session(db, [&](Session &s) {
            s.begin();
            TableDef *t = the_table();
            ASSERT_NE(t, nullptr);
            {
                Writer w(s, t);
                ok = w.insert(id);
            }
            t->Release();
            ok = ok && conn_commit_work(s.c) == LOG_COMMIT_OK;
        });
        if (!ok) {
            md_report("commit failed");
            for (;;) pause();
        }
        md_report("commit " + std::to_string(id));
    }
}

struct MdChild {
    pid_t pid = -1;
    int from = -1;
    std::string pending;
    bool Line(std::string *out, int timeout_ms = 120000) {
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                *out = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            pollfd p{from, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            char b[256];
            const ssize_t n = read(from, b, sizeof b);
            if (n <= 0) return false;
            pending.append(b, size_t(n));
        }
    }
    void Kill() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        pid = -1;
        if (from >= 0) close(from);
        from = -1;
    }
    ~MdChild() { Kill(); }
};

void spawn(MdChild *c, const std::string &test, std::vector<std::string> settings) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    settings.push_back("ORV_MD_REPORT_FD=" + std::to_string(fds[1]));
    c->pid = spawn_child(test, settings);
    close(fds[1]);
    c->from = fds[0];
    ASSERT_GT(c->pid, 0);
}

bool copy_file(const std::string &from, const std::string &to) {
    const std::string bytes = read_file(from);
    if (bytes.empty()) return false;
    write_file(to, bytes);
    return true;
}

TEST(MirrorDatabaseTest, APrimaryKilledLosesNoAcknowledgedRowAndTheMirrorTakesOver) {
    if (*md_env("ORV_MD_MODE")) GTEST_SKIP();
    int cycles = atoi(md_env("ORV_MIRROR_SOAK_CYCLES"));
    if (cycles <= 0) cycles = 2;
    const uint32_t seed = *md_env("ORV_MIRROR_SEED") ? uint32_t(strtoul(md_env("ORV_MIRROR_SEED"), nullptr, 10))
                                                     : uint32_t(getpid());
    SCOPED_TRACE("ORV_MIRROR_SEED=" + std::to_string(seed));
    std::mt19937 rng{seed};
    signal(SIGPIPE, SIG_IGN);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        const std::string home = make_scratch_dir("mdb");
        ASSERT_FALSE(home.empty());
        {
            MdChild create;
            spawn(&create, "MirrorDatabaseChild.Create",
                  {"ORV_MD_MODE=create", "ORV_MD_FILE=" + home + "/md.db", "ORV_MD_LOG=" + home + "/md.log"});
            int status = 0;
            ASSERT_EQ(create.pid, waitpid(create.pid, &status, 0));
            create.pid = -1;
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        for (const char *side : {"alpha", "bravo"}) {
            ASSERT_EQ(0, mkdir((home + "/" + side).c_str(), 0700));
            ASSERT_TRUE(copy_file(home + "/md.db", home + "/" + side + "/md.db"));
            ASSERT_TRUE(copy_file(home + "/md.log", home + "/" + side + "/md.log"));
        }
        MirrorSide arbiter("arb", home);
        ASSERT_TRUE(arbiter.SetUp("AUTH=k;DBN=md"));
        // Each partner's listening socket is held only by it (the parent
        // lets go of it once the child runs).
        uint16_t port[2] = {0, 0};
        int listen_fd[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            listen_fd[i] = tcp_listen(&port[i]);
            ASSERT_GE(listen_fd[i], 0);
        }
        auto partner_settings = [&](int i) {
            const std::string name = i == 0 ? "alpha" : "bravo", other = i == 0 ? "bravo" : "alpha";
            return std::vector<std::string>{"ORV_MD_MODE=partner",
                                            "ORV_MD_NAME=" + name,
                                            "ORV_MD_DIR=" + home + "/" + name,
                                            "ORV_MD_LISTEN_FD=" + std::to_string(listen_fd[i]),
                                            "ORV_MD_PARTNER=" + other,
                                            "ORV_MD_PARTNER_PORT=" + std::to_string(port[1 - i]),
                                            "ORV_MD_ARBITER_PORT=" + std::to_string(arbiter.service->port())};
        };
        const auto traces = [&] {
            return "alpha: " + read_file(home + "/alpha/alpha.trace") + "\nbravo: " +
                   read_file(home + "/bravo/bravo.trace");
        };
        // Both start at once (neither takes the primary role without the
        // other's agreement on a first start): alpha's name comes first.
        MdChild alpha, bravo;
        MdChild *children[2] = {&alpha, &bravo};
        for (int i = 0; i < 2; ++i) {
            fcntl(listen_fd[i], F_SETFD, 0);  // this child inherits it
            spawn(children[i], "MirrorDatabaseChild.Partner", partner_settings(i));
            close(listen_fd[i]);
        }
        std::string line;
        ASSERT_TRUE(alpha.Line(&line)) << traces();
        ASSERT_EQ("primary", line) << traces();
        ASSERT_TRUE(bravo.Line(&line)) << traces();
        ASSERT_EQ("mirror", line) << traces();
        ASSERT_TRUE(bravo.Line(&line)) << traces();
        EXPECT_EQ("refused", line) << "a login to the mirror's database is refused while it follows";
        ASSERT_TRUE(alpha.Line(&line)) << traces();
        ASSERT_EQ("synchronized", line) << traces();
        // The kill waits for the mirror to be synchronized too: the primary
        // counts itself so a moment before its answer to the push (and its
        // report to the arbiter, which a take-over needs) has gone out.
        ASSERT_TRUE(bravo.Line(&line)) << traces();
        ASSERT_EQ("synchronized", line) << traces();
        int32_t acked = 0;
        const uint32_t kill_after = 1 + rng() % 60;
        for (uint32_t seen = 0; seen < kill_after; ++seen) {
            ASSERT_TRUE(alpha.Line(&line)) << "the primary stopped committing\n" << traces();
            ASSERT_EQ(0u, line.rfind("commit ", 0)) << line << "\n" << traces();
            acked = atoi(line.c_str() + 7);
        }
        kill(alpha.pid, SIGKILL);
        while (alpha.Line(&line, 0))
            if (line.rfind("commit ", 0) == 0) acked = atoi(line.c_str() + 7);
        alpha.Kill();
        // The mirror's start ends with its take-over; a bound on the wait:
        // a mirror still following fails the cycle with both traces.
        do {
            ASSERT_TRUE(bravo.Line(&line, 300000)) << "the mirror did not take over\n" << traces();
        } while (line == "synchronized");
        ASSERT_EQ(0u, line.rfind("rows", 0)) << line << "\n" << traces();
        std::set<int32_t> held;
        for (size_t at = 4; at < line.size();) {
            const size_t next = line.find(' ', at + 1);
            held.insert(atoi(line.substr(at + 1, next - at - 1).c_str()));
            at = next == std::string::npos ? line.size() : next;
        }
        for (int32_t id = 1; id <= acked; ++id) EXPECT_TRUE(held.count(id)) << "acknowledged row " << id << " is lost";
        EXPECT_LE(held.size(), size_t(acked) + 1) << "at most the commit in flight besides";
        MirrorStateRecord r;
        arbiter.server->store()->Read("md", "bravo", &r, false);
        EXPECT_EQ(MIRROR_ROLE_PRIMARY, r.role) << "the arbiter records bravo as primary";
        // Alpha started again on its own files becomes the mirror of bravo
        // and is pushed to once it has pulled what it lacks.
        listen_fd[0] = tcp_listen(&port[0]);
        ASSERT_GE(listen_fd[0], 0) << "alpha's port was taken meanwhile";
        fcntl(listen_fd[0], F_SETFD, 0);
        spawn(&alpha, "MirrorDatabaseChild.Partner", partner_settings(0));
        close(listen_fd[0]);
        for (const char *want : {"mirror", "refused", "synchronized"}) {
            ASSERT_TRUE(alpha.Line(&line)) << "the old primary did not say \"" << want << "\"\n" << traces();
            ASSERT_EQ(want, line) << traces();
        }
        alpha.Kill();
        bravo.Kill();
        if (!::testing::Test::HasFailure()) remove_tree(home);
    }
}

}  // namespace
