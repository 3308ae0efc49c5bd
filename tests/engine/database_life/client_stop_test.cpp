// A database stopped while a client link's connection is logged in to it:
// the stop's disconnect request hands the connection back to its Stream,
// whose own item (on another worker) disconnects it with reason 6 and lets
// its link go; the stop waits for that and ends with its final checkpoint.
// Nothing of the connection is torn down by the stop itself, so the Stream
// never holds a connection that is gone.
#include <gtest/gtest.h>

#include <string>

#include "engine/request/client_conn.h"
#include "engine/request/conn_link.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/txn/worker_bind.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/test_files.h"
#include "tests/tasks/eventually.h"

namespace {

using namespace life_test;

TEST(ClientStop, AStopHandsClientConnectionsBackToTheirLinks) {
    start_crypto_providers();
    db_set_catalog_seams(&kSeams);
    const std::string dir = scratch_dir_in("life", "client-stop");
    DbStartSwitches sw;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string path = dir + "/clients" + std::to_string(round) + ".odb";
        create_file(path);
        Database *db = nullptr;
        ASSERT_EQ(db_start("clients", path.c_str(), sw, "NO", DB_RUN_CREATE, &db), 715);
        // Client connections as a login leaves them: in their slots, joined
        // to the database, over a link (none here: there is none to close).
        std::vector<Stream *> streams;
        for (int i = 0; i < 4; ++i) {
            Stream *s = static_cast<Stream *>(conn_client_slot(1));
            ASSERT_NE(s, nullptr);
            Connection *c = s->item.connection;
            on_worker([&] {
                ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
                conn_join_database(c, db, c->number);
                wrk_detach_database();
            });
            c->network_link = s;
            s->logged_in = true;
            streams.push_back(s);
        }
        EXPECT_EQ(db->Stop(0, 0), 715);
        for (Stream *s : streams) {
            EXPECT_TRUE(tasks_test::eventually([&] {
                tsk_lock(&s->lock);
                bool done = s->released && s->item.connection == nullptr && !s->queued;
                tsk_unlock(&s->lock);
                return done;
            }));
            EXPECT_EQ(s->gone_reason, 6);
            s->close();  // the stream layer lets the Stream go: freed
        }
        db->Release();
        EXPECT_EQ(dblist_find("clients"), nullptr);
        EXPECT_EQ(conn_client_streams(), 0u);
    }
}

}  // namespace
