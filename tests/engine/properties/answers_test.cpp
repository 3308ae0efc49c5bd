// Property answers, collations and default timestamps on a database started
// as the server starts one (db_start on a file the database file creation
// made, with a transaction log): the database's, a connection's and the
// server's answers as tables; a stopped database, a gone connection and
// unknown properties answer false; the default collation and the lookups
// by name; default timestamps from eight connections of the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/ddl/options.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "engine/request/properties.h"
#include "engine/server/collations.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server_object.h"
#include "engine/txn/worker_bind.h"
#include "engine/values/datetime.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/current_request.h"
#include "tests/support/test_files.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"

// Exercises the property queries, the collation and character set lookups and the default
// timestamps against a real database that the fixture starts before each test and stops and
// releases after it. Databases and connections are asked by number rather than by pointer, so a
// test can ask again once the object has stopped or gone and expect false. The server object
// outlives the tests, so settings changed on it have to be put back. The accessor at the top swaps
// a connection's clock function, which lets the timestamp test hold time still and check the step
// between values exactly.
struct ConnectionTestAccess {
    static void set_clock(Connection &c, void (*now)(a_timestamp *)) { c.now_ = now; }
};

namespace {

using life_test::create_file;
using life_test::on_worker;

class Answers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { life_test::start_crypto_providers(); }
    void SetUp() override {
        db_set_catalog_seams(&life_test::kSeams);
        dir = scratch_dir_in("props", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The scratch directory is named after the running test, so two tests do not meet in one
        // file. The space in the file name has to come back intact in the PROP_FILE answer.
        path = dir + "/prop db.odb";
        create_file(path);
        DbStartSwitches sw;
        sw.log_name = dir + "/prop db.log";
        // 715 is the code these tests take for success, from the start here and from Stop later. A
        // failed ASSERT leaves SetUp at once with db possibly null, which is why TearDown checks
        // it.
        ASSERT_EQ(db_start("propdb", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
        ASSERT_NE(db, nullptr);
        // Kept apart from the object, because tests go on asking by this number after the database
        // has been stopped and released.
        number = db->Number();
    }
    void TearDown() override {
        if (db != nullptr) {
            // A test may already have stopped the database, or released it and set db to null, so
            // only a running one is stopped here. The release comes last, since Stop still needs
            // the object.
            if (db->State() == DB_STATE_RUNNING) {
                EXPECT_EQ(db->Stop(0, 0), 715);
            }
            db->Release();
        }
        // A configured name left on the shared server object would take precedence in the next
        // test's default collation.
        srv_current()->default_collation_name.clear();
    }
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value; a refused
    // query is recorded as a failure and the text is still returned for the caller's comparison.
    std::string db_value(int n, const char *extra = nullptr) {
        a_prop_value v;
        EXPECT_TRUE(db_get_property(number, n, extra, &v)) << n << " " << (extra ? extra : "");
        return v.text;
    }
    std::string dir, path;
    Database *db = nullptr;
    uint32_t number = 0;
};

TEST_F(Answers, ARunningDatabaseAnswersItsPropertiesAndAStoppedOneNone) {
    // Counted before the table is checked, so that PROP_LOCK_COUNT has a value other than zero to
    // show: 5 added here is the "5" expected below.
    db->AddToCounter(DBC_LOCKS, 5);
    ASSERT_NE(db->files[0], nullptr);
    RedoLog *log = static_cast<RedoLog *>(db->logs.redo_log);
    ASSERT_NE(log, nullptr);
    // The file size, redo position and checkpoint count are read from the objects once, while the
    // table is built. The answers come later and match only if nothing writes to the database in
    // between.
    const struct {
        int n;
        const char *extra;
        std::string want;
    } cases[] = {
        {PROP_NAME, nullptr, "propdb"},
        {PROP_ALIAS, nullptr, "propdb"},
        {PROP_FILE, nullptr, path},
        {PROP_PAGE_SIZE, nullptr, "4096"},
        {PROP_CHAR_SET, nullptr, db->CharCharset()->name()},
        {PROP_NCHAR_CHAR_SET, nullptr, "UTF-8"},
        {PROP_COLLATION, nullptr, "1252LATIN1"},
        {PROP_NCHAR_COLLATION, nullptr, "UCA"},
        {PROP_SNAPSHOT_ISOLATION_STATE, nullptr, "Off"},
        {PROP_IS_READ_ONLY, nullptr, "No"},
        {PROP_FILE_SIZE, nullptr, std::to_string(db->files[0]->page_count())},
        {PROP_FILE_SIZE, "0", std::to_string(db->files[0]->page_count())},
        {PROP_CURRENT_REDO_POS, nullptr, std::to_string(log->CurrentPosition())},
        {PROP_LOG_NAME, nullptr, db->logs.log_name},
        {PROP_LOCK_COUNT, nullptr, "5"},
        {PROP_CHKPT, nullptr, std::to_string(db->GetCounter(PROP_CHKPT))},
        {PROP_SENDING_TRACING_TO, nullptr, ""},
    };
    for (const auto &k : cases) EXPECT_EQ(db_value(k.n, k.extra), k.want) << prop_name(k.n);
    EXPECT_GT(db->files[0]->page_count(), 0u);
    EXPECT_GE(db->GetCounter(PROP_CHKPT), 1u) << "the start took a checkpoint";
    // Slot 15 may be empty, so its size is compared only when a file is there. The number itself
    // is in range, whereas 16 is refused below.
    if (db->files[15] != nullptr) {
        EXPECT_EQ(db_value(PROP_FILE_SIZE, "15"), std::to_string(db->files[15]->page_count()));
    }
    // The state is stored directly to reach values the plain start does not give. Note the coding:
    // 0 answers "On", not "Off", and 3 is the transition towards it.
    db->snapshot_isolation_state.store(3);
    EXPECT_EQ(db_value(PROP_SNAPSHOT_ISOLATION_STATE), "in_transition_to_on");
    db->snapshot_isolation_state.store(0);
    EXPECT_EQ(db_value(PROP_SNAPSHOT_ISOLATION_STATE), "On");

    a_prop_value v;
    // Filled beforehand so that the loop shows a refused query empties the text instead of leaving
    // an old answer in it.
    prop_value_set(&v, "stale");
    // A file number must be a whole number in range: "1x" may not be read as 1, and "16" is one
    // past the highest slot. "14" is well formed and still refused, so passing the range check
    // alone does not earn an answer.
    for (const char *bad : {"16", "99", "-1", "abc", "1x", "14"}) {
        EXPECT_FALSE(db_get_property(number, PROP_FILE_SIZE, bad, &v)) << bad;
        EXPECT_STREQ(v.text, "") << bad;
    }
    // These numbers include properties that belong elsewhere: the platform is answered by the
    // server and option 11 by a connection, but neither by a database.
    for (int n : std::initializer_list<int>{PROP_COMMIT, PROP_PLATFORM, PROP_USERID, PROP_OPTION_BASE + 11, 999, -1})
        EXPECT_FALSE(db_get_property(number, n, nullptr, &v)) << n;
    EXPECT_FALSE(db_get_property(number + 1, PROP_NAME, nullptr, &v));
    EXPECT_FALSE(db_get_property(SRV_DATABASE_SLOTS, PROP_NAME, nullptr, &v));

    // Stopped (the test still holds the object): nothing answers.
    ASSERT_EQ(db->Stop(0, 0), 715);
    EXPECT_FALSE(db_get_property(number, PROP_NAME, nullptr, &v));
    EXPECT_FALSE(db_get_property(number, PROP_LOCK_COUNT, nullptr, &v));
    EXPECT_STREQ(v.text, "");
}

// Readers on other threads while the database stops and its last
// reference goes: each answer is the name or false, never a freed object.
TEST_F(Answers, ReadersWhileTheDatabaseStopsGetItsNameOrFalse) {
    // The threads only count, and the test checks the total after joining them. A wrong answer is
    // either a true result with another text or a false one with a length other than 0.
    std::atomic<bool> stop{false};
    std::atomic<int> named{0}, refused{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            // The loop uses only the number, never db, because the main thread releases the object
            // and clears that pointer while the loop runs.
            while (!stop.load()) {
                a_prop_value v;
                if (db_get_property(number, PROP_NAME, nullptr, &v)) {
                    named.fetch_add(1);
                    if (std::string(v.text) != "propdb") wrong.fetch_add(1);
                } else {
                    refused.fetch_add(1);
                    if (v.length != 0) wrong.fetch_add(1);
                }
            }
        });
    // Waiting for more than 100 named answers makes sure the readers are already at work when the
    // stop begins; otherwise they might start too late to overlap it.
    ASSERT_TRUE(tasks_test::eventually([&] { return named.load() > 100; }));
    EXPECT_EQ(db->Stop(0, 0), 715);
    // The test gives up its reference while the readers are still asking. The null pointer then
    // tells TearDown that there is nothing left to stop or release.
    db->Release();
    db = nullptr;
    ASSERT_TRUE(tasks_test::eventually([&] { return refused.load() > 100; }));
    stop.store(true);
    for (auto &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A database that leaves the running state while it is listed answers false.
TEST_F(Answers, ADatabaseThatIsNotRunningAnswersFalse) {
    a_prop_value v;
    db->SetState(DB_STATE_STOP_ASKED);
    EXPECT_FALSE(db_get_property(number, PROP_NAME, nullptr, &v));
    // Besides showing that answers resume, this puts back the state TearDown looks for; in any
    // other state it would release the database without stopping it.
    db->SetState(DB_STATE_RUNNING);
    EXPECT_TRUE(db_get_property(number, PROP_NAME, nullptr, &v));
}

TEST_F(Answers, AConnectionAnswersItsPropertiesAndOptionsUntilItGoes) {
    Connection *c = nullptr;
    // The connection is made while the worker is attached to the database, which is admitted only
    // in the running state given by the mask. An ASSERT inside the lambda leaves just the lambda,
    // so the pointer is checked again afterwards.
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        c = conn_create_internal(0);
        wrk_detach_database();
    });
    ASSERT_NE(c, nullptr);
    // Taken while the connection exists, because after the drop the pointer may no longer be used
    // and only the number can still be asked.
    const uint32_t cn = c->GetNumber();
    c->AddToCounter(PROP_SNAPSHOT_COUNT, 2);
    // A negative identity shows that the answer is printed as a signed number: -17 must not turn
    // into a large positive one.
    c->last_identity = -17;
    opt_set(&c->options, OPT_PRECISION, 40);
    // Options are asked as PROP_OPTION_BASE plus the option's index. A hidden option still answers
    // true, with an empty text, which differs from an unknown property that answers false.
    const struct {
        int n;
        std::string want;
    } cases[] = {
        {PROP_NUMBER, std::to_string(cn)},
        {PROP_NAME, ""},
        {PROP_DATABASE_NUMBER, std::to_string(number)},
        {PROP_IS_INTERNAL, "Yes"},
        {PROP_IS_HTTP, "No"},
        {PROP_SNAPSHOT_COUNT, "2"},
        {PROP_BYTES_SENT, "0"},
        {PROP_UNCOMMIT_OP, "0"},
        {PROP_LAST_IDENTITY, "-17"},
        {PROP_NCHAR_CHAR_SET, "UTF-8"},
        {PROP_OPTION_BASE + 11, "40"},   // precision
        {PROP_OPTION_BASE + 5, "MDY"},   // date_order
        {PROP_OPTION_BASE + 116, ""},    // secure_feature_key: hidden
    };
    for (const auto &k : cases) {
        a_prop_value v;
        EXPECT_TRUE(conn_get_property(cn, k.n, nullptr, &v)) << k.n;
        EXPECT_EQ(std::string(v.text), k.want) << (prop_name(k.n) ? prop_name(k.n) : "?");
    }
    // The name was empty in the table above, so this shows that the answer follows the
    // connection's present name.
    c->name = "worker one";
    a_prop_value v;
    ASSERT_TRUE(conn_get_property(cn, PROP_NAME, nullptr, &v));
    EXPECT_STREQ(v.text, "worker one");
    // Option 46 is refused although 11 and 116 answer, so lying within the option range is not
    // enough for a number to be answered.
    for (int n : std::initializer_list<int>{PROP_CONN_COUNT, PROP_PLATFORM, PROP_CURRENT_REDO_POS, PROP_OPTION_BASE + 46, 999, -1})
        EXPECT_FALSE(conn_get_property(cn, n, nullptr, &v)) << n;
    EXPECT_FALSE(conn_get_property(0, PROP_NUMBER, nullptr, &v));
    EXPECT_FALSE(conn_get_property(65000, PROP_NUMBER, nullptr, &v));
    EXPECT_FALSE(conn_get_property(70000, PROP_NUMBER, nullptr, &v));
    // Dropped on a worker, as it was created. From here on c points to nothing usable.
    on_worker([&] { Connection::Drop(c); });
    EXPECT_FALSE(conn_get_property(cn, PROP_NUMBER, nullptr, &v));
}

TEST_F(Answers, TheServerAnswersItsCountersAndSettings) {
    // Server counter 100 is the one PROP_PACKETS_RECEIVED reads, so the 42 stored here is the text
    // expected below. The store takes effect only while statistics are being collected.
    prop_server_counter_set(100, 42);
    const std::string iana = cs_charset_name(srv_charset(), kSchemeOwn);
    // The limits show how the numbers are laid out: database and server properties end at 337,
    // options run from 356 to 478, and connection properties reach 478 because a connection
    // answers options too. The one running database is the fixture's.
    const struct {
        int n;
        std::string want;
    } cases[] = {
        {PROP_PACKETS_RECEIVED, "42"},
        {PROP_PLATFORM, "UNIX"},
        {PROP_MESSAGE_WINDOW_SIZE, "400"},
        {PROP_PRODUCT_NAME, "Orvane"},
        {PROP_PRODUCT_VERSION, "10.0.1.3715"},
        {PROP_FIRST_OPTION, "356"},
        {PROP_LAST_OPTION, "478"},
        {PROP_LAST_CONNECTION_PROPERTY, "478"},
        {PROP_LAST_DATABASE_PROPERTY, "337"},
        {PROP_LAST_SERVER_PROPERTY, "337"},
        {PROP_COLLECT_STATISTICS, "Yes"},
        {PROP_CONNS_DISABLED, "No"},
        {PROP_BUILD_PRODUCTION, "Yes"},
        {PROP_IS_FIPS_AVAILABLE, "No"},
        {PROP_DEFAULT_COLLATION, "ISO_BINENG"},
        {PROP_CHAR_SET, iana},
        {PROP_RUNNING_DATABASES, "1"},
        {PROP_START_DB_PERMISSION, "DBA"},
    };
    for (const auto &k : cases) {
        a_prop_value v;
        EXPECT_TRUE(srv_get_property(k.n, &v)) << k.n;
        EXPECT_EQ(std::string(v.text), k.want) << prop_name(k.n);
    }
    a_prop_value v;
    srv_current()->server_flags &= ~SRV_FLAG_COLLECT_STATISTICS;
    ASSERT_TRUE(srv_get_property(PROP_COLLECT_STATISTICS, &v));
    EXPECT_STREQ(v.text, "No");
    // Set again because the flag lives on the shared server object and counters do not move while
    // it is clear.
    srv_current()->server_flags |= SRV_FLAG_COLLECT_STATISTICS;
    // Not server properties, or no value.
    for (int n : std::initializer_list<int>{353, PROP_CONN_COUNT, PROP_CURRENT_REDO_POS, PROP_USERID, PROP_OPTION_BASE, 999, -1})
        EXPECT_FALSE(srv_get_property(n, &v)) << n;
    // The start time needs the finished start-up.
    const int finished = srv_current()->startup_finished.exchange(0);
    EXPECT_FALSE(srv_get_property(PROP_START_TIME, &v));
    srv_current()->startup_finished.store(finished);
}

TEST_F(Answers, DefaultCollationAndLookupsByName) {
    EXPECT_STREQ(default_collation()->name, "ISO_BINENG") << "nothing configured, no current database";
    {
        // Makes a request current, so the lookup has a connection to take a database from. The
        // order tried is the configured name, then the current database's collation, then the
        // process default; the steps below add one source at a time.
        OnRequest on;
        on.conn.current_database = db;
        EXPECT_STREQ(default_collation()->name, "1252LATIN1") << "the current database's";
        srv_current()->default_collation_name = "uca";
        EXPECT_STREQ(default_collation()->name, "UCA") << "configured, found without case";
        EXPECT_STREQ(db_default_collation()->name, "UCA");
        srv_current()->default_collation_name = "no such collation";
        EXPECT_STREQ(default_collation()->name, "1252LATIN1") << "an unknown configured name finds none";
        // The two lookups part here. With an unknown configured name, default_collation falls back
        // to the current database, while db_default_collation passes over it and gives the process
        // default.
        EXPECT_EQ(db_default_collation(), coll_process_default());
        on.conn.current_database = nullptr;
    }
    srv_current()->default_collation_name.clear();
    // Pointers are compared, so both spellings must lead to the same table entry and not merely to
    // equal names.
    EXPECT_EQ(coll_find("iso_bineng"), coll_find("ISO_BINENG"));

    ASSERT_NE(db->CharCollation(), nullptr);
    EXPECT_STREQ(db->CharCollation()->name, "1252LATIN1");
    ASSERT_NE(db->NcharCollation(), nullptr);
    EXPECT_STREQ(db->NcharCollation()->name, "UCA");
    const CharsetDef *windows = cs_find_charset("windows-1252", kSchemeAny);
    const CharsetDef *utf8 = cs_find_charset("UTF-8", kSchemeAny);
    ASSERT_NE(windows, nullptr);
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(db->CharCharset(), windows);
    EXPECT_EQ(db->NcharCharset(), utf8);
    // Special names such as db_charset are resolved through the database or the system, other
    // texts as character set names, both without regard to case. An empty or null name gives null,
    // not a default.
    const struct {
        const char *name;
        const CharsetDef *want;
    } cases[] = {
        {"db_charset", windows}, {"CHAR_CHARSET", windows}, {"Nchar_Charset", utf8},
        {"os_charset", cs_default_charset(false)}, {"utf-8", utf8}, {"WINDOWS-1252", windows},
        {"no such set", nullptr}, {"", nullptr}, {nullptr, nullptr},
    };
    for (const auto &k : cases) EXPECT_EQ(db->CharsetByName(k.name), k.want) << (k.name ? k.name : "(none)");

    // A database whose header names nothing known has none.
    Database *blank = new Database("blank", "blank.odb");
    // The character set is derived from the collation name, so one unknown name leaves the
    // charset, the collation and the db_charset lookup all without a result.
    blank->collation = "no such collation";
    EXPECT_EQ(blank->CharCharset(), nullptr);
    EXPECT_EQ(blank->CharCollation(), nullptr);
    EXPECT_EQ(blank->CharsetByName("db_charset"), nullptr);
    blank->Release();

    // The server character set's labels under every scheme; other schemes none.
    for (int32_t scheme : {256, 2, 4, 8, 16, 32, 64, 128, 1}) {
        a_prop_value v;
        const char *want = cs_charset_name(srv_charset(), scheme);
        EXPECT_EQ(charset_label(&v, scheme), int(strlen(want))) << scheme;
        EXPECT_STREQ(v.text, want) << scheme;
        // With no target the call only returns the length, the same as when it writes the text.
        EXPECT_EQ(charset_label(nullptr, scheme), int(strlen(want)));
    }
    // None of these is a single accepted scheme: 0 has no bit set, 3 joins schemes 1 and 2, and
    // 512 lies above the highest, 256. Unlike a refused property query, a refused label leaves the
    // target's text as it was.
    for (int32_t scheme : {0, 3, 512, -1}) {
        a_prop_value v;
        prop_value_set(&v, "kept");
        EXPECT_EQ(charset_label(&v, scheme), 0) << scheme;
        EXPECT_STREQ(v.text, "kept");
    }
}

// The fields are minutes, then microseconds within the minute, so this stands one second into its
// minute.
a_timestamp g_frozen{20000000, 1000000};
void frozen_now(a_timestamp *ts) { *ts = g_frozen; }

// Eight connections of one database asking at once, with the clock standing
// still so that every value but the first is made by the step: all values
// distinct, each connection's increasing, and exactly one step apart.
TEST_F(Answers, DefaultTimestampsFromEightConnectionsAreDistinctAndIncreasing) {
    constexpr int kConnections = 8, kEach = 1500;
    // Local and UTC values are separate sequences, kept in slots 0 and 1 of last_default_ts, so
    // the whole check runs once for each.
    for (bool utc : {false, true}) {
        std::vector<std::vector<a_timestamp>> got(kConnections);
        std::vector<Connection *> conns;
        for (int i = 0; i < kConnections; ++i) {
            conns.push_back(new Connection());
            conns.back()->database = db;
            ConnectionTestAccess::set_clock(*conns.back(), frozen_now);
        }
        // Each thread uses only its own connection and its own result vector, and the outer vector
        // is already full size, so the test needs no lock. What the threads share is the
        // database's sequence.
        std::vector<std::thread> threads;
        for (int i = 0; i < kConnections; ++i)
            threads.emplace_back([&, i] {
                for (int k = 0; k < kEach; ++k) {
                    a_timestamp ts;
                    conns[i]->NextDefaultTimestamp(&ts, utc);
                    got[i].push_back(ts);
                }
            });
        for (auto &t : threads) t.join();
        // Equal values collapse in the set, so its size proves that all are distinct. Pairs order
        // by minutes and then microseconds, which makes the first element the earliest timestamp.
        std::set<std::pair<uint32_t, uint32_t>> all;
        for (int i = 0; i < kConnections; ++i) {
            // Neighbours within one connection need not be one step apart, since other connections
            // take values in between; they must only increase, which the comparison reports as 1.
            for (size_t k = 1; k < got[i].size(); ++k)
                ASSERT_EQ(dt_timestamp_compare(got[i][k], got[i][k - 1]), 1) << "connection " << i << " at " << k;
            for (const a_timestamp &ts : got[i]) all.insert({ts.minutes, ts.micros});
        }
        EXPECT_EQ(all.size(), size_t(kConnections * kEach)) << "utc " << utc;
        // One microsecond (the default increment) past the last value each time.
        a_timestamp last = db->last_default_ts[utc ? 1 : 0];
        a_timestamp first = {all.begin()->first, all.begin()->second};
        a_timestamp expect = first;
        // 8 connections times 1500 values make 12000, so the last lies 11999 steps after the
        // first. Together with 12000 distinct values, that leaves no gap in the sequence.
        dt_timestamp_add_microseconds(&expect, kConnections * kEach - 1);
        EXPECT_TRUE(last == expect) << "utc " << utc;
        for (Connection *c : conns) {
            // The database was attached by plain assignment, so it is detached the same way before
            // the connection is destroyed.
            c->database = nullptr;
            delete c;
        }
    }
    // The local and UTC sequences are the database's: a new connection
    // continues after them.
    Connection late;
    late.database = db;
    ConnectionTestAccess::set_clock(late, frozen_now);
    // Copied before the call, which moves the stored value on. The clock still stands at the
    // frozen time, so a later result can come only from the database's own last value.
    a_timestamp before = db->last_default_ts[0], ts;
    late.NextDefaultTimestamp(&ts, false);
    EXPECT_EQ(dt_timestamp_compare(ts, before), 1);
    late.database = nullptr;
}

}  // namespace
