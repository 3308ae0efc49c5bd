// ov_locks on a started database, its tables described by lookups the test
// installs in the catalog's place: the argument count, the rows of table
// locks by mode bit with their classes, durations and index columns, a
// surrogate row lock with read and phantom bits giving two rows for its
// lock-index entry and two more for the row lock object holding it, the
// connection, owner and table filters, the row limit counting locks that
// the filters drop, system tables never listed, and a caller without the
// monitoring authority seeing only its own connection's locks.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/server.h"
#include "engine/txn/lock_listing.h"
#include "engine/txn/lock_modes.h"
#include "engine/txn/row_lock.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_bind.h"
#include "engine/values/row.h"
#include "tests/engine/database/running_database.h"
#include "tests/tasks/eventually.h"

// <fcntl.h> defines LOCK_READ and LOCK_WRITE as macros of its own; the lock
// modes are meant.
#undef LOCK_READ
#undef LOCK_WRITE

namespace {

using tasks_test::eventually;

bool tables(void *, uint32_t, uint32_t id, LockListingTable *out) {
    switch (id) {
    case 800:
        out->creator_id = 5;
        out->creator = "alice";
        out->name = "orders";
        return true;
    case 801:
        out->creator_id = 6;
        out->creator = "bob";
        out->name = "parts";
        return true;
    case 802:
        out->system_or_temporary = true;
        out->creator_id = 0;
        out->name = "ISYSTAB";
        return true;
    default:
        return false;
    }
}

bool filters(void *, const Connection *, const char *owner, const char *table, uint32_t *id) {
    if (owner && strcmp(owner, "alice") != 0 && strcmp(owner, "bob") != 0) return false;
    *id = 0;
    if (!table) return true;
    if (strcmp(table, "orders") == 0) *id = 800;
    if (strcmp(table, "parts") == 0) *id = 801;
    return *id != 0;
}

bool dba_only(const Connection *c) { return c->user == "dba"; }

struct Listed {
    std::string name, user, type, creator, table, cls, duration, lock_type;
    int64_t connection = 0, index = -100;  // -100: null
    bool has_row = false;
};

class LockListing : public RunningDatabase {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(srv_start_workers(3), 3); }
    static void TearDownTestSuite() { srv_stop_workers(); }
    void SetUp() override {
        RunningDatabase::SetUp();
        lockrpt_set_authority_check(dba_only);
        lockrpt_set_table_lookups(tables, filters);
    }
    void TearDown() override {
        lockrpt_set_table_lookups(nullptr, nullptr);
        lockrpt_set_authority_check(nullptr);
        RunningDatabase::TearDown();
    }

    // The listing for a caller of the user, with the arguments (a null
    // pointer for a null argument).
    std::vector<Listed> list(const char *user, const int *conn, const char *owner, const char *table, int limit,
                             int *status = nullptr, unsigned argc = 4) {
        std::vector<Listed> out;
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            Connection *c = conn_create_internal(2);
            c->user = user;
            wrk_bind_connection(wrk_current(), c);
            dfv_RowValues *args = dfv_RowValues::New(nullptr, argc);
            if (argc == 4) {
                if (conn)
                    df_ProcCall::SetInt32(args, 0, *conn);
                else
                    df_ProcCall::SetNull(args, 0);
                df_ProcCall::SetCString(args, 1, owner);
                df_ProcCall::SetCString(args, 2, table);
                df_ProcCall::SetInt32(args, 3, limit);
            }
            df_Locks p;
            int s = p.Open(args);
            if (status) *status = s;
            if (s == DF_PROC_OK) {
                dfv_RowValues *r = dfv_RowValues::New(nullptr, df_Locks::COLUMNS);
                while (p.Fetch(r) == DF_PROC_OK) {
                    Listed l;
                    auto text = [&](unsigned i) {
                        return r->IsNull(i) ? std::string("<null>") : std::string(r->ColumnCString(i));
                    };
                    l.name = text(0);
                    l.connection = r->GetInt64Or(1, 0);
                    l.user = text(2);
                    l.type = text(3);
                    l.creator = text(4);
                    l.table = text(5);
                    l.index = r->IsNull(6) ? -100 : r->GetInt64Or(6, 0);
                    l.cls = text(7);
                    l.duration = text(8);
                    l.lock_type = text(9);
                    l.has_row = !r->IsNull(10);
                    out.push_back(l);
                }
                delete r;
                p.Close();
            }
            delete args;
            Connection::Drop(c);
            wrk_detach_database();
        });
        return out;
    }
};

TEST_F(LockListing, TheLocksOfTheDatabaseByModeBit) {
    std::atomic<int> ready{0}, release{0}, number{0};
    Work holder([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        Connection *c = conn_create_internal(2);
        c->user = "alice";
        c->name = "loader";
        wrk_bind_connection(wrk_current(), c);
        number = c->number;
        EXPECT_EQ(lock_table(&c->lock_state, 800, LOCK_WRITE, 1), WRK_ST_GRANTED);
        EXPECT_EQ(tablelock_acquire(&c->lock_state, WrkLockKey{800, TABLE_KEY_INDEX0 + 3}, LOCK_PHANTOM | 3, 1),
                  WRK_ST_GRANTED);
        EXPECT_EQ(lock_table(&c->lock_state, 801, LOCK_READ | LOCK_CONNECTION, 1), WRK_ST_GRANTED);
        EXPECT_EQ(lock_table(&c->lock_state, 802, LOCK_WRITE, 1), WRK_ST_GRANTED);
        RowLock obj;
        rowlock_init(&obj, &c->lock_state);
        EXPECT_EQ(rowlock_acquire(&obj, WrkLockKey{800, 0x4001}, LOCK_READ | LOCK_PHANTOM | 4, nullptr, 2),
                  WRK_ST_GRANTED);
        ready = 1;
        // Held as a long request holds its locks: stepping aside for an
        // exclusive access that comes meanwhile.
        while (!release.load()) {
            wrk_poll(wrk_current());
            tsk_sleep_ms(2);
        }
        rowlock_release(&obj, obj.held);
        Connection::Drop(c);
        wrk_detach_database();
    });
    tsk_queue_deferred_call(&holder);
    // However the checks below end, the holder lets go before the database goes.
    struct LetGo {
        std::atomic<int> &release;
        Work &holder;
        ~LetGo() {
            release = 1;
            eventually([&] { return holder.done.load() == 1; });
        }
    } let_go{release, holder};
    ASSERT_TRUE(eventually([&] { return ready.load() == 1; }));

    int status = 0;
    EXPECT_TRUE(list("dba", nullptr, nullptr, nullptr, -1, &status, 3).empty());
    EXPECT_EQ(status, DF_PROC_ERROR) << "three arguments are refused";

    std::vector<Listed> all = list("dba", nullptr, nullptr, nullptr, -1);
    auto find = [&](const std::vector<Listed> &v, const char *table, const char *cls, const char *type) {
        for (const Listed &l : v)
            if (l.table == table && l.cls == cls && l.lock_type == type) return &l;
        return static_cast<const Listed *>(nullptr);
    };
    for (const Listed &l : all) {
        EXPECT_EQ(l.connection, number.load());
        EXPECT_EQ(l.name, "loader");
        EXPECT_EQ(l.user, "alice");
        EXPECT_EQ(l.type, "BASE");
        EXPECT_NE(l.table, "ISYSTAB") << "system tables are not listed";
    }
    const Listed *x = find(all, "orders", "Schema", "Exclusive");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->duration, "Transaction");
    EXPECT_EQ(x->index, -100);
    EXPECT_FALSE(x->has_row);
    EXPECT_EQ(x->creator, "alice");
    const Listed *ph = find(all, "orders", "Position", "Phantom");
    ASSERT_NE(ph, nullptr);
    const Listed *s = find(all, "parts", "Schema", "Shared");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->duration, "Connection");
    // The surrogate row lock: a row of its row class and one of its position.
    const Listed *sr = find(all, "orders", "Row", "Surrogate");
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->index, -100);
    EXPECT_TRUE(sr->has_row);
    int phantoms = 0;
    for (const Listed &l : all)
        if (l.cls == "Position" && l.lock_type == "Phantom") {
            ++phantoms;
            EXPECT_TRUE(l.index == 3 || l.index == 4) << l.index;
        }
    EXPECT_EQ(phantoms, 3) << "the surrogate's lock-index entry, the index key and the row lock object";
    // The row lock object holds its mode too: listed again for its position.
    int positioned = 0;
    for (const Listed &l : all) positioned += l.duration == "Position";
    EXPECT_EQ(positioned, 2);
    EXPECT_EQ(all.size(), 7u);

    EXPECT_EQ(list("dba", nullptr, "bob", nullptr, -1).size(), 1u) << "bob's tables only";
    EXPECT_EQ(list("dba", nullptr, nullptr, "parts", -1).size(), 1u);
    EXPECT_TRUE(list("dba", nullptr, "nobody", nullptr, -1).empty()) << "an owner that names no user";
    EXPECT_TRUE(list("dba", nullptr, nullptr, "missing", -1).empty());
    int other = number.load() + 1000;
    EXPECT_TRUE(list("dba", &other, nullptr, nullptr, -1).empty());
    int zero = 0;
    EXPECT_EQ(list("dba", &zero, nullptr, nullptr, -1).size(), 7u) << "0 means every connection";
    // The limit counts locks the filters drop: the first lock counted is
    // the surrogate row lock (two rows), then the table locks.
    EXPECT_EQ(list("dba", nullptr, nullptr, nullptr, 1).size(), 2u);
    EXPECT_TRUE(list("dba", nullptr, nullptr, "parts", 1).empty());
    EXPECT_TRUE(list("carol", nullptr, nullptr, nullptr, -1).empty()) << "no one else's locks without the authority";
    release = 1;
    ASSERT_TRUE(eventually([&] { return holder.done.load() == 1; }));
    EXPECT_TRUE(list("dba", nullptr, nullptr, nullptr, -1).empty());
}

}  // namespace
