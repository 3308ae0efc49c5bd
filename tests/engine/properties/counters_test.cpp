// Counters: the server counters added from eight threads sum exactly;
// nothing changes while counting is off; the saturating add clamps at 0 and
// at the unsigned maximum, through both call forms; connection counters
// outside 42-116 and database counters outside 0-92 answer false.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "engine/request/connection.h"
#include "engine/request/properties.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"

namespace {

// A database object for its counters only (never started).
struct CounterDatabase {
    Database *db = new Database("counters", "counters.odb");
    // The object is given back through Release, as elsewhere in these tests, and not deleted
    // directly.
    ~CounterDatabase() { db->Release(); }
};

// Turns counting off for a scope. The flags are saved when the member is initialised, before the
// constructor body clears the bit, and the destructor restores the whole word, even when a failed
// ASSERT leaves the scope early.
struct CountingOff {
    uint32_t saved = srv_current()->server_flags;
    CountingOff() { srv_current()->server_flags &= ~SRV_FLAG_COLLECT_STATISTICS; }
    ~CountingOff() { srv_current()->server_flags = saved; }
};

TEST(Counters, ServerCountersAddedFromEightThreadsSumExactly) {
    // Server counters belong to the process, so values left by other tests are cleared before the
    // sums are checked.
    for (int n = 100; n <= 152; ++n) prop_server_counter_set(n, 0);
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            Connection c;
            // Whichever form a round takes, it adds exactly 1 to each server counter, so each ends
            // at 8 times 2000, or 16000. Above 116 the connection form is given null, as those are
            // no connection counters.
            for (int i = 0; i < kRounds; ++i)
                for (int n = 100; n <= 152; ++n) {
                    // Half through a connection (its counter and the server's).
                    if ((i + t) % 2 == 0)
                        prop_server_counter_add(n, 1);
                    else
                        prop_conn_counter_add(n <= 116 ? &c : nullptr, n, 1);
                }
        });
    }
    for (auto &th : threads) th.join();
    for (int n = 100; n <= 152; ++n) {
        EXPECT_EQ(server_counters(n), uint32_t(kThreads * kRounds)) << n;
        EXPECT_EQ(prop_server_counter(n), server_counters(n)) << n;
    }
    // One below and one above the server range both read as 0.
    EXPECT_EQ(server_counters(99), 0u);
    EXPECT_EQ(server_counters(153), 0u);
}

TEST(Counters, NothingChangesWhileCountingIsOff) {
    CounterDatabase d;
    Connection c;
    // Starting values are set while counting is on: server counter 102 holds 7, and counter 85
    // holds 3 on both objects. The checks after the scope expect exactly these.
    prop_server_counter_set(102, 7);
    c.AddToCounter(85, 3);
    d.db->AddToCounter(85, 3);
    // The fallback count handed to the bump call, which uses it in place of the connection's
    // counter while counting is off.
    uint32_t word = 10;
    {
        CountingOff off;
        EXPECT_FALSE(srv_counting_on());
        prop_server_counter_add(102, 5);
        prop_server_counter_set(102, 99);
        prop_conn_counter_add(&c, 102, 5);
        prop_counter_add_saturating(d.db, &c, 85, 4);
        prop_counter_add_saturating(&c, d.db, 85, 4);
        prop_db_counter_set(d.db, 85, 1000);
        c.AddToCounter(85, 1);
        d.db->AddToCounter(85, 1);
        EXPECT_EQ(prop_conn_counter(&c, 85, 1234), 1234u) << "the default while counting is off";
        prop_conn_counter_bump(&c, &word, 85, 5);
        EXPECT_EQ(word, 15u) << "the given word counts while counting is off";
        // The word saturates as well: 15 less 20 stops at 0 instead of wrapping to a large
        // unsigned number.
        prop_conn_counter_bump(&c, &word, 85, -20);
        EXPECT_EQ(word, 0u);
    }
    uint32_t v = 0;
    // Read after the scope has ended, because with counting off the connection query would give
    // its default and hide a change.
    EXPECT_EQ(server_counters(102), 7u);
    ASSERT_TRUE(c.GetCounter(102, &v));
    EXPECT_EQ(v, 0u);
    ASSERT_TRUE(c.GetCounter(85, &v));
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(d.db->GetCounter(85), 3u);
    // On again: the same calls count.
    word = 10;
    // Now the connection's counter takes the 5, going from 3 to 8, and the word stays at 10.
    prop_conn_counter_bump(&c, &word, 85, 5);
    EXPECT_EQ(word, 10u);
    EXPECT_EQ(prop_conn_counter(&c, 85, 1234), 8u);
    prop_db_counter_set(d.db, 85, 1000);
    EXPECT_EQ(d.db->GetCounter(85), 1000u);
}

TEST(Counters, TheSaturatingAddClampsAtZeroAndTheMaximum) {
    const int64_t kMax = 0xFFFFFFFFll;
    // The sum has to be formed in 64 bits before it is clamped: 1 plus 4294967295 would wrap to 0
    // in 32 bits, but must stop at the maximum. The INT64 limits check that the delta is not
    // narrowed first.
    const struct {
        int64_t start;
        int64_t delta;
        uint32_t want;
    } cases[] = {
        {0, -1, 0},          {5, -10, 0},           {10, -10, 0},
        {7, 3, 10},          {kMax - 15, 100, 0xFFFFFFFFu}, {kMax, 1, 0xFFFFFFFFu},
        {kMax, -1, 0xFFFFFFFEu}, {0, INT64_MAX, 0xFFFFFFFFu}, {kMax, INT64_MIN, 0},
        {1, kMax, 0xFFFFFFFFu}, {0, 0, 0},
    };
    for (const auto &k : cases) {
        // Both argument orders must change both counters alike. New objects each time make the
        // start value the only thing counted before the add.
        for (int form = 0; form < 2; ++form) {
            CounterDatabase d;
            Connection c;
            d.db->AddToCounter(85, k.start);
            c.AddToCounter(85, k.start);
            if (form == 0)
                prop_counter_add_saturating(d.db, &c, 85, k.delta);
            else
                prop_counter_add_saturating(&c, d.db, 85, k.delta);
            uint32_t conn = 0;
            ASSERT_TRUE(c.GetCounter(85, &conn));
            EXPECT_EQ(d.db->GetCounter(85), k.want) << k.start << " + " << k.delta << " form " << form;
            EXPECT_EQ(conn, k.want) << k.start << " + " << k.delta << " form " << form;
        }
    }
    // Each side only within its range: 99 is a connection counter only, 17 a
    // database counter only.
    CounterDatabase d;
    Connection c;
    prop_counter_add_saturating(d.db, &c, 99, 4);
    prop_counter_add_saturating(d.db, &c, 17, 6);
    uint32_t v = 0;
    ASSERT_TRUE(c.GetCounter(99, &v));
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(d.db->GetCounter(17), 6u);
    EXPECT_FALSE(c.GetCounter(17, &v));
    // A null side is skipped and the other still counts, taking 99 from 4 to 5 and, below, 17 from
    // 6 to 7.
    prop_counter_add_saturating(nullptr, &c, 99, 1);
    prop_counter_add_saturating(d.db, nullptr, 17, 1);
    ASSERT_TRUE(c.GetCounter(99, &v));
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(d.db->GetCounter(17), 7u);
}

TEST(Counters, CountersOutsideTheirRangesAnswerFalse) {
    Connection c;
    CounterDatabase d;
    // A marker value: a refused read must leave the caller's variable untouched.
    uint32_t v = 77;
    for (int n : {-1, 0, 41, 117, 152, 200}) {
        c.AddToCounter(n, 5);  // nothing to count
        EXPECT_FALSE(c.GetCounter(n, &v)) << n;
        EXPECT_EQ(v, 77u) << "nothing written for " << n;
        EXPECT_EQ(prop_conn_counter(&c, n, 9), 9u) << n;
    }
    // Both ends of the connection range are included; 41 and 117 above are the nearest numbers
    // outside it.
    for (int n : {42, 116}) {
        c.AddToCounter(n, 5);
        ASSERT_TRUE(c.GetCounter(n, &v)) << n;
        EXPECT_EQ(v, 5u) << n;
        EXPECT_EQ(prop_conn_counter(&c, n, 9), 5u) << n;
    }
    EXPECT_EQ(prop_conn_counter(nullptr, 42, 9), 9u);
    v = 77;
    // 93 is just past the database range, and 116 counts on a connection but not here.
    for (int n : {-1, 93, 116}) {
        d.db->AddToCounter(n, 5);
        EXPECT_FALSE(d.db->GetCounter(n, &v)) << n;
        EXPECT_EQ(v, 77u);
    }
    d.db->AddToCounter(92, 5);
    ASSERT_TRUE(d.db->GetCounter(92, &v));
    EXPECT_EQ(v, 5u);
    ASSERT_TRUE(d.db->GetCounter(0, &v));
    EXPECT_EQ(v, 0u);
    // The connection form of a server counter adds to the connection only
    // within 42-116, to the server only within 100-152.
    prop_server_counter_set(117, 0);
    // The connection is passed, yet 117 is beyond its range, so only the server's counter rises
    // from 0 to 3.
    prop_conn_counter_add(&c, 117, 3);
    EXPECT_EQ(server_counters(117), 3u);
    prop_conn_counter_add(&c, 60, 3);
    ASSERT_TRUE(c.GetCounter(60, &v));
    EXPECT_EQ(v, 3u);
}

}  // namespace
