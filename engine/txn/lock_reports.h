// The lock report procedures of a database: ov_report_deadlocks (the records
// of the deadlock log), ov_report_blocking (the workers that are blocked and
// by whom) and the transaction and snapshot listings ov_transactions and
// ov_snapshots. Each is a procedure-call row source registered in the
// internal-procedure table by txn_register_procedures.
//
// Other users' names and statements are not for everyone: a caller without
// the monitoring authority sees only the rows of its own connection. The
// user-permission layer installs the check (the same authority the DBA
// statements ask for); until it does, every caller sees only its own rows.
// Statement texts are kept in the deadlock log with their secrets masked.
#pragma once
#include <stdint.h>

#include "engine/operators/proc_call.h"
#include "engine/txn/deadlock_log.h"
#include "engine/txn/version_manager.h"

class Connection;
struct LockManager;
struct a_version_manager;

// Answers whether the connection may see every connection's rows.
typedef bool (*a_lock_report_check)(const Connection *caller);
void lockrpt_set_authority_check(a_lock_report_check check);
// Whether the caller (null: none) sees every row.
bool lockrpt_sees_all(const Connection *caller);

// What a report reads and for whom: resolved at open from the current
// connection and its database, or given (tests, internal callers).
struct LockReportTarget {
    LockManager *locks = nullptr;
    a_version_manager *versions = nullptr;
    void *database = nullptr;  // the database whose workers count
    const Connection *caller = nullptr;
    uint32_t caller_number = 0;
    bool sees_all = false;
};
// From the current connection (else the current worker's database): false
// when there is no database to report on.
bool lockrpt_current_target(LockReportTarget *out);

// The base of the two lock reports: what they read and for whom.
class df_LockReport : public df_ProcCall {
public:
    int IsRepeatable() override { return 0; }
    int NeedsMaterialize() override { return 1; }
    int Open(const dfv_Row *arguments) override;

protected:
    df_LockReport() = default;
    explicit df_LockReport(const LockReportTarget &target) : target_(target), fixed_(true) {}
    virtual void Rewind() = 0;
    LockReportTarget target_;
    bool fixed_ = false;
};

// ov_report_deadlocks: cycle number, time, connection number, user name,
// statement text, lock-table identifier, row identifier, blocker's number,
// victim flag, uncommitted operations.
class df_ReportDeadlocks : public df_LockReport {
public:
    enum { COLUMNS = 10 };
    df_ReportDeadlocks() = default;
    explicit df_ReportDeadlocks(const LockReportTarget &target) : df_LockReport(target) {}
    int Fetch(dfv_Row *result) override;

private:
    void Rewind() override { reader_ = DlkReader(); }
    DlkReader reader_;
};

// ov_report_blocking: connection number, blocker's number, the blocked
// connection's lock-table identifier, row identifier of the waited key.
class df_ReportBlocking : public df_LockReport {
public:
    enum { COLUMNS = 4 };
    df_ReportBlocking() = default;
    explicit df_ReportBlocking(const LockReportTarget &target) : df_LockReport(target) {}
    int Fetch(dfv_Row *result) override;

private:
    void Rewind() override {
        started_ = false;
        after_sequence_ = 0;
    }
    uint32_t after_sequence_ = 0;  // the walk resumes below this worker sequence
    bool started_ = false;
};

// The base of the two version listings: the version manager (of the current
// database, set at open, or given) and a cursor linked into the list's
// cursors, so that removing the entry it stands on moves it on. Iterator is
// TransactionIterator or SnapshotIterator.
template <class Iterator>
class df_VersionListing : public df_ProcCall {
public:
    ~df_VersionListing() override { FreeCursor(); }
    int IsRepeatable() override { return 0; }
    int Open(const dfv_Row *arguments) override;

protected:
    df_VersionListing() = default;
    explicit df_VersionListing(a_version_manager *vm) : vm_(vm), fixed_(true) {}
    void FreeCursor();
    a_version_manager *vm_ = nullptr;
    bool fixed_ = false;
    Iterator *cursor_ = nullptr;
};

// ov_transactions: owner, identifier, start time, start sequence, end
// sequence, committed flag, version count; finished transactions skipped.
class df_Transactions : public df_VersionListing<TransactionIterator> {
public:
    enum { COLUMNS = 7 };
    df_Transactions() = default;
    explicit df_Transactions(a_version_manager *vm) : df_VersionListing(vm) {}
    int NeedsMaterialize() override { return 0; }
    int Fetch(dfv_Row *result) override;
};

// ov_snapshots: owning connection's number, sequence, 0 for the
// connection's transaction snapshot and 1 for a statement snapshot;
// placeholders skipped.
class df_Snapshots : public df_VersionListing<SnapshotIterator> {
public:
    enum { COLUMNS = 3 };
    df_Snapshots() = default;
    explicit df_Snapshots(a_version_manager *vm) : df_VersionListing(vm) {}
    int NeedsMaterialize() override { return 1; }
    int Fetch(dfv_Row *result) override;
    void Close() override;
};

// Registers the row sources above and ov_locks (lock_listing.h) in the
// internal-procedure table (index 0 ov_locks, 2 ov_report_blocking, 3
// ov_report_deadlocks, 6 ov_snapshots, 7 ov_transactions). Called once at
// start-up.
void txn_register_procedures();
