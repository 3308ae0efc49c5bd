// The transaction and snapshot listings: their columns, the bad-argument
// errors, a transaction finished between two fetches missing from the rest
// of the listing while a committed one still held by an older snapshot is
// listed with its end; placeholders are never listed; and listings taken by
// several tasks while others begin and end transactions and take and drop
// snapshots, every listing ordered and free of finished transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/txn/lock_reports.h"
#include "engine/txn/version_manager.h"
#include "engine/values/row.h"
#include "tests/utils/tasking/tasking_helpers.h"

using namespace tasking_test;

namespace {

// The rows hold copied values, not cursor rows, so a listing can still be checked after its cursor
// was closed and its transactions ended.
struct Listing {
    std::vector<std::vector<int64_t>> rows;  // null columns as -1
};

// Owns a row of n columns and deletes it when the scope ends, also when an ASSERT returns early
// from the test.
struct RowPtr {
    dfv_RowValues *row;
    explicit RowPtr(unsigned n) : row(dfv_RowValues::New(nullptr, n)) {}
    ~RowPtr() { delete row; }
};

// Runs the cursor from Open to Close and stops at the first answer other than DF_PROC_OK. A failed
// Open is reported with EXPECT, because gtest's ASSERT cannot be used in a function that returns a
// value.
Listing list_all(df_ProcCall &p, unsigned columns) {
    Listing out;
    RowPtr r(columns);
    EXPECT_EQ(p.Open(nullptr), DF_PROC_OK);
    while (p.Fetch(r.row) == DF_PROC_OK) {
        std::vector<int64_t> row;
        // The fallback -2 differs from the -1 of a null column, so a column that yields no integer
        // is not mistaken for a null one.
        for (unsigned i = 0; i < columns; ++i) row.push_back(r.row->IsNull(i) ? -1 : r.row->GetInt64Or(i, -2));
        out.rows.push_back(row);
    }
    p.Close();
    return out;
}

// db is declared before vm: it exists when vm_create takes its address, and it is destroyed after
// the destructor body has run vm_destroy.
struct Vm {
    VersionDatabase db;
    a_version_manager *vm;
    Vm() : vm(vm_create(&db)) {
        db.disable_version_purges = 1;
        vm_set_running(vm);
    }
    ~Vm() { vm_destroy(vm); }
};

TEST(VersionViews, ColumnsOfTheTwoListings) {
    Vm v;
    vm_snapshots_on(v.vm);
    Transaction *a = vm_begin_transaction(v.vm, 11);
    Transaction *b = vm_begin_transaction(v.vm, 12);
    SnapshotHolder h1, h2;
    h1.database = h2.database = &v.db;
    h1.connection_number = 21;
    h2.connection_number = 22;
    int err = 0;
    // Both snapshots are taken while a and b are active. That is what makes them hold b when it
    // commits below.
    Snapshot *s1 = vm_get_snapshot(v.vm, &h1, &err);
    ASSERT_NE(s1, nullptr) << err;
    Snapshot *s2 = vm_get_snapshot(v.vm, &h2, &err);
    ASSERT_NE(s2, nullptr) << err;
    h2.snapshot = nullptr;           // s2 now stands for a statement snapshot of its connection
    vm_commit_transaction(v.vm, b);  // held by the snapshots: listed with its end

    df_Transactions t(v.vm);
    Listing lt = list_all(t, df_Transactions::COLUMNS);
    ASSERT_EQ(lt.rows.size(), 2u);
    EXPECT_EQ(lt.rows[0][0], 11);
    // Column 1 carries the low 32 bits of the transaction's address, so both sides are cut to
    // uint32_t before they are compared.
    EXPECT_EQ(uint32_t(lt.rows[0][1]), uint32_t(reinterpret_cast<uintptr_t>(a)));
    EXPECT_EQ(lt.rows[0][3], int64_t(a->start_sequence));
    EXPECT_EQ(lt.rows[0][4], -1) << "no end while active";
    EXPECT_EQ(lt.rows[0][5], -1);
    EXPECT_EQ(lt.rows[1][0], 12);
    // b may be read after its commit because s1 and s2 still hold it. With no snapshot to hold it,
    // a transaction is removed when it ends.
    EXPECT_EQ(lt.rows[1][4], int64_t(b->end_sequence));
    EXPECT_EQ(lt.rows[1][5], 1);
    EXPECT_EQ(lt.rows[1][6], 0);
    EXPECT_EQ(t.IsRepeatable(), 0);
    EXPECT_EQ(t.NeedsMaterialize(), 0);

    df_Snapshots s(v.vm);
    Listing ls = list_all(s, df_Snapshots::COLUMNS);
    ASSERT_EQ(ls.rows.size(), 2u) << "the placeholder of the committed transaction is not listed";
    EXPECT_EQ(ls.rows[0][0], 21);
    EXPECT_EQ(ls.rows[0][1], int64_t(s1->sequence));
    // Column 2 depends on the holder: h1 still points at s1, which gives 0, while h2.snapshot was
    // cleared above, which gives 1 for s2.
    EXPECT_EQ(ls.rows[0][2], 0) << "the connection's transaction snapshot";
    EXPECT_EQ(ls.rows[1][0], 22);
    EXPECT_EQ(ls.rows[1][2], 1) << "a statement snapshot";
    EXPECT_EQ(s.NeedsMaterialize(), 1);

    // The holder gets its pointer back before the release. Then the snapshots go, a is committed
    // and snapshots are switched off, so nothing is outstanding when v is destroyed; b was
    // committed earlier.
    h2.snapshot = s2;
    vm_release_snapshot(v.vm, s1);
    vm_release_snapshot(v.vm, s2);
    h1.snapshot = h2.snapshot = nullptr;
    vm_commit_transaction(v.vm, a);
    vm_snapshots_off(v.vm);
}

TEST(VersionViews, AnArgumentIsRefusedWithEachProceduresOwnText) {
    Vm v;
    a_request request;
    // Makes request the current one, so the error raised by a refused Open can be read from
    // request.error.
    RequestScope scope(&request);
    RowPtr arg(1);
    // The cursors take no argument, so a row with one value in it is enough to make Open fail.
    df_ProcCall::SetInt32(arg.row, 0, 1);
    df_Transactions t(v.vm);
    EXPECT_EQ(t.Open(arg.row), DF_PROC_ERROR);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_RUNTIME));
    EXPECT_NE(strstr(request.error.params, "Bad argument for ov_transactions"), nullptr) << request.error.params;
    // Clears the first error, so that the second Open starts without one pending.
    err_clear();
    df_Snapshots s(v.vm);
    EXPECT_EQ(s.Open(arg.row), DF_PROC_ERROR);
    EXPECT_NE(strstr(request.error.params, "Bad argument for ov_snapshots"), nullptr) << request.error.params;
    err_clear();
}

TEST(VersionViews, AFinishedTransactionIsMissingFromTheRestOfTheListing) {
    Vm v;
    Transaction *a = vm_begin_transaction(v.vm, 1);
    Transaction *b = vm_begin_transaction(v.vm, 2);
    Transaction *c = vm_begin_transaction(v.vm, 3);
    df_Transactions t(v.vm);
    RowPtr r(df_Transactions::COLUMNS);
    // The cursor is opened with all three transactions active, so b is missing later because it
    // ended and not because it came too late.
    ASSERT_EQ(t.Open(nullptr), DF_PROC_OK);
    ASSERT_EQ(t.Fetch(r.row), DF_PROC_OK);
    EXPECT_EQ(r.row->GetInt64Or(0, 0), 1);
    // b ends with no snapshot to hold it: finished and removed under the cursor.
    vm_commit_transaction(v.vm, b);
    // The cursor stood on owner 1 and its successor, owner 2, is gone. The fetch has to go on to
    // owner 3 and not follow a removed entry or end early.
    ASSERT_EQ(t.Fetch(r.row), DF_PROC_OK);
    EXPECT_EQ(r.row->GetInt64Or(0, 0), 3);
    EXPECT_EQ(t.Fetch(r.row), DF_PROC_END);
    t.Close();
    vm_commit_transaction(v.vm, a);
    vm_commit_transaction(v.vm, c);
    // Opens the same cursor object again after its Close; with a, b and c all ended, the first
    // fetch finds nothing.
    Listing none = list_all(t, df_Transactions::COLUMNS);
    EXPECT_TRUE(none.rows.empty());
}

TEST(VersionViews, ListingsStayOrderedWhileTransactionsAndSnapshotsChange) {
    constexpr int kChangers = 4, kListers = 2;
    Vm v;
    vm_snapshots_on(v.vm);
    std::atomic<int> stop{0}, listings{0}, faults{0}, changes{0};
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<Task *> tasks;
    for (int i = 0; i < kChangers; ++i) {
        auto b = std::make_unique<Body>();
        // i is captured by value because the loop variable changes. The rest is captured by
        // reference, so the test waits for the tasks before its locals go away.
        b->fn = [&, i] {
            SnapshotHolder h;
            h.database = &v.db;
            h.connection_number = uint32_t(100 + i);
            while (!stop.load()) {
                Transaction *t = vm_begin_transaction(v.vm, 100 + i);
                int err = 0;
                Snapshot *s = vm_get_snapshot(v.vm, &h, &err);
                // Gives the listers a chance to see the transaction active and the snapshot taken.
                tsk_current()->Yield();
                // Tasks 1 and 3 commit, 0 and 2 roll back. The snapshot is released after that, so
                // a listing can also meet ended transactions.
                if (i % 2)
                    vm_commit_transaction(v.vm, t);
                else
                    vm_rollback_transaction(v.vm, t);
                // vm_get_snapshot may answer null here; the round then goes on without a snapshot.
                // After a release the holder's pointer is cleared for the next round.
                if (s) {
                    vm_release_snapshot(v.vm, s);
                    h.snapshot = nullptr;
                }
                changes.fetch_add(1);
            }
        };
        bodies.push_back(std::move(b));
    }
    for (int i = 0; i < kListers; ++i) {
        auto b = std::make_unique<Body>();
        b->fn = [&] {
            RowPtr r(df_Transactions::COLUMNS);
            while (!stop.load()) {
                df_Transactions t(v.vm);
                if (t.Open(nullptr) != DF_PROC_OK) faults.fetch_add(1);
                int64_t last = -1;
                while (t.Fetch(r.row) == DF_PROC_OK) {
                    int64_t seq = r.row->GetInt64Or(3, 0);
                    int64_t owner = r.row->GetInt64Or(0, 0);
                    // Start sequences must rise strictly, so a row listed twice counts as a fault.
                    // With four changers the valid owners are 100 to 103, and a null owner reads
                    // as 0 and fails too.
                    if (seq <= last || owner < 100 || owner >= 100 + kChangers) faults.fetch_add(1);
                    // Column 4 and 5 are both set or both null.
                    if (r.row->IsNull(4) != r.row->IsNull(5)) faults.fetch_add(1);
                    last = seq;
                    // Yielding between two fetches lets the changers alter the list while the
                    // cursor stands in it.
                    tsk_current()->Yield();
                }
                t.Close();
                df_Snapshots s(v.vm);
                s.Open(nullptr);
                last = -1;
                while (s.Fetch(r.row) == DF_PROC_OK) {
                    int64_t seq = r.row->GetInt64Or(1, 0);
                    if (seq <= last) faults.fetch_add(1);
                    last = seq;
                    tsk_current()->Yield();
                }
                s.Close();
                listings.fetch_add(1);
            }
        };
        bodies.push_back(std::move(b));
    }
    for (auto &b : bodies) {
        // The bodies are held by unique_ptr, so their addresses stay put while the vector grows;
        // tasks[i] belongs to bodies[i].
        tasks.push_back(spawn(*b, "version views"));
        ASSERT_NE(tasks.back(), nullptr);
    }
    // The tasks run until enough rounds were made: more than 40 listings and 400 changes, summed
    // over the tasks.
    ASSERT_TRUE(eventually([&] { return listings.load() > 40 && changes.load() > 400; }));
    stop.store(1);
    for (size_t i = 0; i < bodies.size(); ++i) ASSERT_TRUE(finished(*bodies[i], tasks[i]));
    EXPECT_EQ(faults.load(), 0);
    // An open cursor is linked into its list's iterators, so an entry left here would mean that a
    // Close failed to unlink it.
    EXPECT_TRUE(v.vm->transactions->iterators.empty()) << "every cursor was unlinked";
    EXPECT_TRUE(v.vm->snapshots->iterators.empty());
    vm_snapshots_off(v.vm);
}

}  // namespace
