// The network layer's database queries: running by name, a name copied only
// when the database may be listed, the list of listable names (none at all:
// no array), and whether the connection bound to a network link is busy,
// also while other threads add and drop connections.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/server/db_queries.h"
#include "engine/server/server_object.h"

namespace {

// Returns the listed names sorted, so comparisons do not depend on the order in which
// db_list_names reports them.
std::vector<std::string> listed() {
    char **names = nullptr;
    uint32_t n = db_list_names(&names);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(names[i]);
    // The strings were copied into out above, so the array can go back now, with the count that
    // came with it.
    db_free_names(names, n);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DatabaseQueries, RunningListedAndNames) {
    Server *server = srv_current();
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->DatabaseCount(), 0u) << "another test left a database listed";
    // Starts as a non-null pointer that is no name array, so the null seen below must have been
    // written by db_list_names.
    char **names = reinterpret_cast<char **>(&server);
    EXPECT_EQ(db_list_names(&names), 0u);
    EXPECT_EQ(names, nullptr) << "no running databases: no array";
    db_free_names(nullptr, 0);

    Database *run = new Database("Sales", "sales.odb");
    Database *hidden = new Database("hidden", "hidden.odb");
    Database *starting = new Database("fresh", "fresh.odb");
    Database *other = new Database("Archive", "archive.odb");
    for (Database *d : {run, hidden, starting, other}) ASSERT_TRUE(server->AddDatabase(d));
    run->SetState(DB_STATE_RUNNING);
    hidden->SetState(DB_STATE_RUNNING);
    // Running but kept out of the listing: for this one db_running_by_name says true and
    // db_copy_name_if_listed says false.
    hidden->excluded_from_listing = true;
    other->SetState(DB_STATE_RUNNING);

    struct Case {
        const char *name;
        bool running, listed;
        const char *copied;
    };
    const Case cases[] = {
        {"sales", true, true, "Sales"},  // the list's lookup ignores case
        {"hidden", true, false, nullptr},   {"fresh", false, false, nullptr}, {"Archive", true, true, "Archive"},
        {"nothere", false, false, nullptr}, {nullptr, false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        int32_t before = run->references();
        EXPECT_EQ(db_running_by_name(c.name), c.running);
        char buffer[16];
        // A known first byte makes an untouched buffer visible, since a copied name would
        // overwrite it.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(db_copy_name_if_listed(c.name, buffer, sizeof buffer), c.listed);
        if (c.copied)
            EXPECT_STREQ(buffer, c.copied);
        else
            EXPECT_EQ(buffer[0], 'x') << "the buffer is left alone";
        EXPECT_EQ(run->references(), before) << "every reference is dropped";
    }
    // A small buffer gets the name cut and terminated.
    char small[4];
    // Four bytes hold three characters and the NUL, so Sales becomes Sal and the cut still counts
    // as success. Size 0 has no room even for the NUL and gives false.
    EXPECT_TRUE(db_copy_name_if_listed("Sales", small, sizeof small));
    EXPECT_STREQ(small, "Sal");
    EXPECT_FALSE(db_copy_name_if_listed("Sales", small, 0));

    EXPECT_EQ(listed(), (std::vector<std::string>{"Archive", "Sales"}));
    // Fresh now appears and Sales drops out, so the list follows the present state and not the
    // state at the time of adding.
    starting->SetState(DB_STATE_RUNNING);
    run->SetState(DB_STATE_STOPPING);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Archive", "fresh"}));
    EXPECT_FALSE(db_running_by_name("Sales"));

    for (Database *d : {run, hidden, starting, other}) server->RemoveDatabase(d);
    EXPECT_EQ(listed(), std::vector<std::string>{});
}

TEST(DatabaseQueries, LinkBusyFollowsTheBoundConnection) {
    Server *server = srv_current();
    // Only the addresses of these matter: each stands for a network link, and the queries look for
    // the connection holding the same pointer.
    int link_a = 0, link_b = 0, link_none = 0;
    Connection *a = new Connection();
    Connection *b = new Connection();
    a->network_link = &link_a;
    b->network_link = &link_b;
    uint16_t na = server->AddConnection(a);
    uint16_t nb = server->AddConnection(b);
    ASSERT_NE(na, 0);
    ASSERT_NE(nb, 0);
    EXPECT_FALSE(conn_link_busy(&link_a));
    // A nonzero activity word is what makes the link busy; the same query gave false just before
    // this store.
    __atomic_store_n(&a->activity, 1, __ATOMIC_RELEASE);
    EXPECT_TRUE(conn_link_busy(&link_a));
    EXPECT_FALSE(conn_link_busy(&link_b));
    EXPECT_FALSE(conn_link_busy(&link_none)) << "no connection is bound to it";
    EXPECT_FALSE(conn_link_busy(nullptr));

    // Other threads add and drop connections meanwhile; the bound one is
    // always found and answered from its own word.
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int k = 0; k < 3; ++k)
        churn.emplace_back([&] {
            while (!stop.load()) {
                Connection *c = new Connection();
                // Bound to a link that the checks below do not ask about, so the churn cannot
                // change an expected answer.
                c->network_link = &link_none;
                uint16_t n = server->AddConnection(c);
                if (n != 0) {
                    // RemoveConnectionLocked expects the caller to hold the slot's lock. The
                    // connection is deleted only after it has left its slot; with number 0 it
                    // never got one and is just deleted.
                    tsk_lock(server->SlotLock(n));
                    server->RemoveConnectionLocked(n);
                    tsk_unlock(server->SlotLock(n));
                }
                delete c;
            }
        });
    int wrong = 0;
    // The word of b alternates, idle for i = 0 and busy for i = 1, while a keeps the 1 stored
    // earlier and must be busy in each round.
    for (int i = 0; i < 300; ++i) {
        int32_t want = i & 1;
        __atomic_store_n(&b->activity, want, __ATOMIC_RELEASE);
        if (conn_link_busy(&link_b) != (want != 0)) ++wrong;
        if (!conn_link_busy(&link_a)) ++wrong;
    }
    stop.store(true);
    // The threads use locals of this test by reference, so they must end before it returns.
    for (std::thread &t : churn) t.join();
    EXPECT_EQ(wrong, 0);

    for (uint16_t n : {na, nb}) {
        tsk_lock(server->SlotLock(n));
        server->RemoveConnectionLocked(n);
        tsk_unlock(server->SlotLock(n));
    }
    // The activity word of a is still 1 here, so false can only come from the emptied slot.
    EXPECT_FALSE(conn_link_busy(&link_a)) << "unbound once its slot is empty";
    delete a;
    delete b;
}

}  // namespace
