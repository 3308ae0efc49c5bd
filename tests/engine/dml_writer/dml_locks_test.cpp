// The writer's locks, with connections working at the same time on their
// own workers. A second writer of a row another transaction changed waits
// until that transaction ends and then works on the row as it stands: the
// first one's change is kept (an image read before it is not written back
// over it), a row deleted meanwhile is reported gone, a row whose delete
// was rolled back is changed. A writer that may not wait is refused with
// 591 at once and changes nothing. A table another connection holds whole
// keeps writers out until it lets go. Writers of other columns of the same
// rows, with commits and rollbacks, lose none of each other's values.
#include <unistd.h>

#include <atomic>

#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_def.h"
#include "engine/txn/lock_modes.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "tests/engine/dml_writer/dml_writer_fixture.h"

namespace {

using namespace dml_test;

// Sleeps on the worker until the flag reaches the value (ten minutes at
// most: runs under an emulator are slow).
void await(const std::atomic<int> &flag, int value) {
    for (int i = 0; i < 600000 && flag.load() < value; i++) usleep(1000);
    ASSERT_GE(flag.load(), value);
}

// Sleeps until the worker published in *who is asleep in a lock wait (it
// has a blocker recorded in the lock graph).
void await_lock_wait(const std::atomic<WorkerContext *> &who) {
    for (int i = 0; i < 600000; i++) {
        if (WorkerContext *w = who.load()) {
            tsk_lock(wrk_graph_lock());
            const bool waiting = w->wait.blocker != nullptr;
            tsk_unlock(wrk_graph_lock());
            if (waiting) return;
        }
        usleep(1000);
    }
    FAIL() << "the worker never waited for its lock";
}

class DmlLocks : public DmlWriter {
protected:
    // One committed row {1, 0, 'start'}.
    a_row_id committed_row() {
        a_row_id rid{0, 0, ROW_NO_SLOT};
        session([&](table_test::Session &s) {
            a_writer_session ws(s, table);
            a_row r;
            r.id = 1;
            r.has_name = true;
            r.name = "start";
            ASSERT_EQ(ws.insert(r, &rid), 1) << err_current_index();
            ws.commit();
        });
        return rid;
    }
    a_row stored(const a_row_id &rid) {
        a_row out;
        session([&](table_test::Session &s) {
            a_writer_session ws(s, table);
            if (dml_load_row(ws.w, rid, false))
                out = row_from(*dml_row_values(ws.w), rid);
            else
                out.id = -1;
        });
        return out;
    }
    void validate_now(uint64_t rows) {
        session([&](table_test::Session &) { validate(rows); });
    }
};

// What the first connection does to the row while the second waits.
enum class First { UPDATE_NAME_COMMIT, DELETE_COMMIT, DELETE_ROLLBACK };

struct a_race_case {
    First first;
    int second_ok;        // what the second's update answers
    int second_error;     // its error when it fails
    const char *name;     // the row's name afterwards (none: gone)
    int32_t grp;
};

TEST_F(DmlLocks, SecondWriterWaitsForTheFirstAndWorksOnTheRowAsItStands) {
    const a_race_case cases[] = {
        {First::UPDATE_NAME_COMMIT, 1, 0, "first", 7},
        {First::DELETE_COMMIT, 0, DML_ST_NOT_FOUND, nullptr, 0},
        {First::DELETE_ROLLBACK, 1, 0, "start", 7},
    };
    for (const a_race_case &c : cases) {
        SCOPED_TRACE(int(c.first));
        const a_row_id rid = committed_row();
        std::atomic<int> phase{0};
        std::atomic<int> first_ended{0};
        int second_ok = -1, second_error = 0, ended_when_done = -1;
        sessions({
            [&](table_test::Session &s) {
                a_writer_session ws(s, table);
                await(phase, 1);  // the second has read the row
                if (c.first == First::UPDATE_NAME_COMMIT) {
                    a_row r;
                    r.has_name = true;
                    r.name = "first";
                    ASSERT_EQ(ws.update(rid, r, false, true), 1) << err_current_index();
                } else {
                    ASSERT_EQ(ws.remove(rid), 1) << err_current_index();
                }
                phase = 2;
                await(phase, 3);  // the second is about to write
                usleep(500000);
                first_ended = 1;
                if (c.first == First::DELETE_ROLLBACK)
                    ws.rollback();
                else
                    ws.commit();
            },
            [&](table_test::Session &s) {
                a_writer_session ws(s, table);
                // The row as it was before the first changed it.
                ASSERT_EQ(dml_load_row(ws.w, rid, false), 1);
                phase = 1;
                await(phase, 2);
                phase = 3;
                a_row r;
                r.grp = 7;
                second_ok = ws.update(rid, r, true, false);
                ended_when_done = first_ended.load();
                second_error = second_ok ? 0 : err_current_index();
                err_clear();
                ws.commit();
            },
        });
        EXPECT_EQ(ended_when_done, 1) << "the second writer did not wait";
        EXPECT_EQ(second_ok, c.second_ok);
        EXPECT_EQ(second_error, c.second_error);
        const a_row now = stored(rid);
        if (c.name == nullptr) {
            EXPECT_EQ(now.id, -1);
        } else {
            EXPECT_EQ(now.id, 1);
            EXPECT_EQ(now.grp, c.grp);
            EXPECT_EQ(now.name, c.name);
        }
        validate_now(c.name ? 1 : 0);
        if (c.name) session([&](table_test::Session &s) {
            a_writer_session ws(s, table);
            ASSERT_EQ(ws.remove(rid), 1) << err_current_index();
            ws.commit();
        });
    }
}

TEST_F(DmlLocks, WriterThatMayNotWaitIsRefusedAndChangesNothing) {
    const a_row_id rid = committed_row();
    std::atomic<int> phase{0};
    int refused = 0, refusal = 0, later = 0;
    sessions({
        [&](table_test::Session &s) {
            a_writer_session ws(s, table);
            a_row r;
            r.has_name = true;
            r.name = "first";
            ASSERT_EQ(ws.update(rid, r, false, true), 1) << err_current_index();
            phase = 1;
            await(phase, 2);
            ws.commit();
            phase = 3;
        },
        [&](table_test::Session &s) {
            a_writer_session ws(s, table);
            s.conn->lock_owner.blocking = 0;
            await(phase, 1);
            a_row r;
            r.grp = 9;
            refused = ws.update(rid, r, true, false) == 0;
            refusal = err_current_index();
            err_clear();
            ws.rollback();
            phase = 2;
            await(phase, 3);
            s.conn->lock_owner.blocking = 1;
            r.grp = 9;
            later = ws.update(rid, r, true, false);
            EXPECT_EQ(later, 1) << err_current_index();
            ws.commit();
        },
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(refusal, WRK_ST_NOT_GRANTED);
    const a_row now = stored(rid);
    EXPECT_EQ(now.grp, 9);
    EXPECT_EQ(now.name, "first");
    validate_now(1);
}

TEST_F(DmlLocks, TableHeldWholeKeepsWritersOutUntilItIsLetGo) {
    std::atomic<int> phase{0}, released{0};
    int released_when_done = -1, refused = 0;
    sessions({
        [&](table_test::Session &s) {
            s.begin();
            ASSERT_EQ(lock_table(&s.conn->lock_state, table->table_id, LOCK_TABLE_SHARED, 0), WRK_ST_GRANTED);
            phase = 1;
            await(phase, 2);
            usleep(500000);
            released = 1;
            s.end(true);
        },
        [&](table_test::Session &s) {
            a_writer_session ws(s, table);
            await(phase, 1);
            // Without waiting: refused.
            s.conn->lock_owner.blocking = 0;
            a_row r;
            r.id = 5;
            a_row_id rid{0, 0, ROW_NO_SLOT};
            refused = ws.insert(r, &rid) == 0 && err_current_index() == WRK_ST_NOT_GRANTED;
            err_clear();
            ws.rollback();
            s.conn->lock_owner.blocking = 1;
            phase = 2;
            EXPECT_EQ(ws.insert(r, &rid), 1) << err_current_index();
            released_when_done = released.load();
            ws.commit();
        },
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(released_when_done, 1) << "the insert did not wait for the table";
    validate_now(1);
}

// Two pairs of connections; in each pair one writes grp and the other
// name of the same four rows, in transactions of a few updates that commit
// or roll back. A lock wait may end in a deadlock (the victim rolls back).
// Afterwards every row holds the last committed grp of the one and the
// last committed name of the other.
TEST_F(DmlLocks, WritersOfOtherColumnsOfTheSameRowsLoseNothing) {
    constexpr int kRows = 8;
    std::vector<a_row_id> rids(kRows);
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        for (int i = 0; i < kRows; i++) {
            a_row r;
            r.id = i;
            r.has_name = true;
            r.name = "n";
            ASSERT_EQ(ws.insert(r, &rids[i]), 1) << err_current_index();
        }
        ws.commit();
    });
    constexpr int kThreads = 4;
    // Per thread, per row of its pair: the last committed value.
    std::vector<std::map<int, int32_t>> grps(kThreads);
    std::vector<std::map<int, std::string>> names(kThreads);
    std::atomic<int> deadlocks{0};
    std::vector<std::function<void(table_test::Session &)>> fns;
    for (int t = 0; t < kThreads; t++) {
        fns.push_back([&, t](table_test::Session &s) {
            a_writer_session ws(s, table);
            std::mt19937 rng(uint32_t(900 + t));
            const bool writes_grp = t % 2 == 0;
            const int first_row = (t / 2) * 4;
            std::map<int, int32_t> grp_now = grps[t];
            std::map<int, std::string> name_now = names[t];
            for (int txn = 0; txn < 30; txn++) {
                bool failed = false;
                const int ops = 1 + int(rng() % 4);
                for (int i = 0; i < ops && !failed; i++) {
                    const int row = first_row + int(rng() % 4);
                    a_row r;
                    r.grp = int32_t(t * 1000 + txn * 10 + i);
                    r.has_name = true;
                    r.name = "t" + std::to_string(t) + "." + std::to_string(txn) + "." + std::to_string(i);
                    if (ws.update(rids[row], r, writes_grp, !writes_grp) != 1) {
                        const int e = err_current_index();
                        ASSERT_TRUE(e == WRK_ST_DEADLOCK || e == WRK_ST_ALL_BLOCKED) << "error " << e;
                        err_clear();
                        deadlocks++;
                        failed = true;
                        break;
                    }
                    if (writes_grp)
                        grp_now[row] = r.grp;
                    else
                        name_now[row] = r.name;
                }
                if (failed || rng() % 4 == 0) {
                    ws.rollback();
                    grp_now = grps[t];
                    name_now = names[t];
                } else {
                    ws.commit();
                    grps[t] = grp_now;
                    names[t] = name_now;
                }
            }
        });
    }
    sessions(fns);
    for (int i = 0; i < kRows; i++) {
        SCOPED_TRACE(i);
        const a_row now = stored(rids[i]);
        const int pair = i / 4;
        const auto &g = grps[pair * 2];
        const auto &n = names[pair * 2 + 1];
        EXPECT_EQ(now.grp, g.count(i) ? g.at(i) : 0);
        EXPECT_EQ(now.name, n.count(i) ? n.at(i) : std::string("n"));
    }
    validate_now(kRows);
}

// A connection inserting rows one after another gives way between its
// write steps to another worker's request for exclusive access to the
// database: the request is granted while the writer is still in its loop,
// nothing is written while it is held (rows and index entries agree), and
// the writer goes on once it ends.
TEST_F(DmlLocks, ExclusiveAccessIsGrantedBetweenWriteSteps) {
    std::atomic<int> inserted{0}, stop{0}, writer_done{0};
    std::atomic<WorkerContext *> writer{nullptr};
    int done_at_grant = -1, during_first = -1, during_last = -1;
    uint64_t rows_during = 0, entries_during = 0;
    uint32_t asides = 0;
    sessions({
        [&](table_test::Session &s) {
            a_writer_session ws(s, table);
            writer = wrk_current();
            for (int32_t i = 0; i < 200000 && !stop.load(); i++) {
                a_row r{i, i % 4, true, "w"};
                a_row_id rid{0, 0, ROW_NO_SLOT};
                ASSERT_EQ(ws.insert(r, &rid), 1) << err_current_index();
                inserted = i + 1;
            }
            ws.commit();
            asides = wrk_current()->access.step_asides;
            writer_done = 1;
        },
        [&](table_test::Session &) {
            await(inserted, 20);
            WorkerContext *me = wrk_current();
            wrk_begin_exclusive(me, 0);
            done_at_grant = writer_done.load();
            during_first = inserted.load();
            usleep(300000);
            during_last = inserted.load();
            // Only latches: the writer keeps its row locks while it waits.
            rows_during = TableLayout::Of(table)->RowCount();
            a_blink_check check;
            tree(by_id)->Validate(&check);
            EXPECT_TRUE(check.ok) << check.problem;
            entries_during = check.data_entries;
            wrk_end_exclusive(me);
            await(inserted, during_last + 20);
            stop = 1;
        },
    });
    EXPECT_EQ(done_at_grant, 0) << "the exclusive access waited for the writer's whole loop";
    EXPECT_EQ(during_first, during_last) << "rows were written during the exclusive access";
    EXPECT_EQ(rows_during, entries_during);
    EXPECT_GT(asides, 0u);
    EXPECT_GT(inserted.load(), during_last);
    validate_now(uint64_t(inserted.load()));
}

// A writer sleeping in a row-lock wait when another worker asks for
// exclusive access to the database (a checkpoint does) steps aside for it
// and then waits on: its update is neither failed nor let through, and it
// works on the row once the holder commits.
TEST_F(DmlLocks, ExclusiveAccessDuringARowLockWaitDoesNotFailTheWaiter) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        const a_row_id rid = committed_row();
        std::atomic<int> phase{0}, first_ended{0}, asked{0};
        std::atomic<WorkerContext *> waiter{nullptr};
        int second_ok = -1, second_error = 0, ended_when_done = -1;
        sessions({
            [&](table_test::Session &s) {
                a_writer_session ws(s, table);
                a_row r;
                r.has_name = true;
                r.name = "first";
                ASSERT_EQ(ws.update(rid, r, false, true), 1) << err_current_index();
                phase = 1;
                // Holds the row (and its access) until the exclusive access
                // has been asked for; that access waits for this commit.
                await(asked, 1);
                usleep(200000);
                first_ended = 1;
                ws.commit();
            },
            [&](table_test::Session &s) {
                a_writer_session ws(s, table);
                await(phase, 1);
                waiter = wrk_current();
                phase = 2;
                a_row r;
                r.grp = 7;
                second_ok = ws.update(rid, r, true, false);
                ended_when_done = first_ended.load();
                second_error = second_ok ? 0 : err_current_index();
                err_clear();
                ws.commit();
            },
            [&](table_test::Session &) {
                await(phase, 2);
                await_lock_wait(waiter);
                WorkerContext *me = wrk_current();
                asked = 1;
                wrk_begin_exclusive(me, 0);
                wrk_end_exclusive(me);
            },
        });
        EXPECT_EQ(second_error, 0);
        EXPECT_EQ(second_ok, 1);
        EXPECT_EQ(ended_when_done, 1) << "the second writer did not wait for the first";
        const a_row now = stored(rid);
        EXPECT_EQ(now.grp, 7);
        EXPECT_EQ(now.name, "first");
        validate_now(1);
        session([&](table_test::Session &s) {
            a_writer_session ws(s, table);
            ASSERT_EQ(ws.remove(rid), 1) << err_current_index();
            ws.commit();
        });
    }
}

// The same for a writer waiting for the table another connection holds
// whole: the exclusive access asked for meanwhile repeats its step, and the
// insert goes in once the table is let go.
TEST_F(DmlLocks, ExclusiveAccessDuringATableLockWaitRepeatsTheStep) {
    std::atomic<int> phase{0}, released{0}, asked{0};
    std::atomic<WorkerContext *> waiter{nullptr};
    int inserted = -1, error = 0, released_when_done = -1;
    sessions({
        [&](table_test::Session &s) {
            s.begin();
            ASSERT_EQ(lock_table(&s.conn->lock_state, table->table_id, LOCK_TABLE_SHARED, 0), WRK_ST_GRANTED);
            phase = 1;
            await(asked, 1);
            usleep(200000);
            released = 1;
            s.end(true);
        },
        [&](table_test::Session &s) {
            a_writer_session ws(s, table);
            await(phase, 1);
            waiter = wrk_current();
            phase = 2;
            a_row r;
            r.id = 5;
            a_row_id rid{0, 0, ROW_NO_SLOT};
            inserted = ws.insert(r, &rid);
            released_when_done = released.load();
            error = inserted ? 0 : err_current_index();
            err_clear();
            ws.commit();
        },
        [&](table_test::Session &) {
            await(phase, 2);
            await_lock_wait(waiter);
            WorkerContext *me = wrk_current();
            asked = 1;
            wrk_begin_exclusive(me, 0);
            wrk_end_exclusive(me);
        },
    });
    EXPECT_EQ(error, 0);
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(released_when_done, 1) << "the insert did not wait for the table";
    validate_now(1);
}

// Opening a table's definition waits for the table lock as well; an
// exclusive access asked for during that wait is let through and the open
// asks again instead of failing with 521.
TEST_F(DmlLocks, ExclusiveAccessDuringADefinitionOpenLockWaitDoesNotFailTheOpen) {
    ASSERT_TRUE(lock_modes_conflict(NAME_LOCK_EXCLUSIVE, NAME_LOCK_SHARED));
    std::atomic<int> phase{0}, released{0}, asked{0};
    std::atomic<WorkerContext *> waiter{nullptr};
    int status = -1, released_when_done = -1;
    TableDef *opened = nullptr;
    sessions({
        [&](table_test::Session &s) {
            s.begin();
            ASSERT_EQ(lock_table(&s.conn->lock_state, table->table_id, NAME_LOCK_EXCLUSIVE, 0), WRK_ST_GRANTED);
            phase = 1;
            await(asked, 1);
            released = 1;
            s.end(true);
        },
        [&](table_test::Session &s) {
            s.begin();
            await(phase, 1);
            waiter = wrk_current();
            phase = 2;
            opened = cat_open_table(s.db, &status, table->table_id, NAME_LOCK_SHARED, false, false);
            released_when_done = released.load();
            err_clear();
            s.end(true);
        },
        [&](table_test::Session &) {
            await(phase, 2);
            await_lock_wait(waiter);
            WorkerContext *me = wrk_current();
            asked = 1;
            wrk_begin_exclusive(me, 0);
            wrk_end_exclusive(me);
        },
    });
    EXPECT_EQ(status, CAT_ST_OK);
    EXPECT_EQ(opened, table);
    EXPECT_EQ(released_when_done, 1) << "the open did not wait for the table";
    if (opened) opened->Release();
}

}  // namespace
