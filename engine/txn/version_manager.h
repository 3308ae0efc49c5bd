// Transactions and snapshots of one database, kept in memory only. Every
// transaction begin and end, every snapshot and every transaction
// placeholder takes one number of the database's version sequence, so all
// of them are distinct and ordered. The version manager's rw lock, held
// exclusively, serialises every list and state change; the oldest start
// sequence and the snapshot-isolation state word are read without it.
// Row versions themselves live elsewhere: the database purges them through
// the purge hook of VersionDatabase.
#pragma once
#include <stdint.h>

#include "engine/request/internal_item.h"
#include "engine/txn/worker_context.h"
#include "engine/values/timestamp.h"
#include "utils/containers/c_utils_list.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/rwlock.h"

constexpr uint64_t VM_NO_SEQUENCE = ~0ull;  // "none" wherever a sequence may be absent

// What the version manager needs of its database. The database object owns
// one and fills the hooks; a null hook means "always succeeds, does nothing".
struct VersionDatabase {
    alignas(8) uint64_t next_version_sequence = 0;  // advanced by 2, atomically
    volatile int lifecycle_state = 0;               // states 2 and 3 force synchronous purges
    volatile int disable_version_purges = 0;        // tuning switch present
    volatile int synchronous_version_purges = 0;    // tuning switch present
    volatile int snapshot_count = 0;                // the database's "SnapshotCount" counter
    volatile int references = 0;                    // references held by queued purges
    void *owner = nullptr;                          // the database object, for the hooks
    // Attaches the current worker to the database (allowed-state mask 2);
    // false when the database is stopped or stopping.
    bool (*attach)(VersionDatabase *db) = nullptr;
    void (*detach)(VersionDatabase *db) = nullptr;
    // Purges the row versions no snapshot or transaction older than horizon
    // can still see.
    void (*purge_versions)(VersionDatabase *db, uint64_t horizon) = nullptr;
    // The database's row-version stores (row_versions.h); rvs_purge_versions
    // is the purge hook that walks them.
    struct a_version_store_list *version_stores = nullptr;
    // Takes a version sequence number (the old counter plus 1); null: the
    // counter above. The database object answers from its modification counter.
    uint64_t (*next_sequence)(VersionDatabase *db) = nullptr;
    // Around a queued purge, on the attached worker: opens the purge's internal
    // connection and binds the worker to it (null when none can be made: the
    // purge is then not run), and drops it again. Null hooks: the purge runs
    // without a connection.
    void *(*open_internal)(VersionDatabase *db) = nullptr;
    void (*close_internal)(VersionDatabase *db, void *connection) = nullptr;
};

// Takes one version sequence number: the old counter value plus 1.
uint64_t vm_next_sequence(VersionDatabase *db);

enum : uint8_t {
    TXN_COMMITTED = 0x01,
    TXN_ROLLED_BACK = 0x02,
    TXN_FINISHED = 0x04,        // no snapshot can still need it as running
    TXN_MARKED = 0x08,          // finished and due for removal at the next recompute
    TXN_KEEPS_VERSIONS = 0x10,  // row writers record versions for its changes
};

class Transaction : public c_utils_link {
public:
    int32_t owner = 0;                // connection number of the connection that began it
    a_timestamp start_time = {0, 0};  // local time at begin
    uint64_t start_sequence = 0;
    uint64_t end_sequence = 0;   // 0 until commit or rollback
    uint32_t version_count = 0;  // live row versions naming it
    uint8_t flags = 0;
    void Start(int32_t who, const a_timestamp &at, uint64_t seq, bool keeps_versions);
};
using Transaction_list = c_utils_typed_list<Transaction>;

// A cursor over the transaction list (of the listing procedure): moved on
// when the transaction it stands on is removed.
class TransactionIterator : public c_utils_link {
public:
    Transaction *current = nullptr;
};
using TransactionIterator_list = c_utils_typed_list<TransactionIterator>;

struct a_transaction_list;

// The single queued purge of a database: an internal request run by a worker.
class PurgeRequest : public RQInternalBaseItem {
public:
    a_transaction_list *list = nullptr;
    uint64_t horizon = 0;
    uint32_t pending = 0;
    void Set(uint64_t h, uint32_t d);  // also takes a reference on the database
    void Execute() override;
    // Gives the references back and detaches (the run's last touch).
    void Done() override;
    const char *Name() override { return "version purge"; }

private:
    bool attached_ = false;
};

enum : uint8_t { TXL_PURGE_QUEUED = 0x01, TXL_OLDEST_STALE = 0x02 };

struct a_transaction_list {
    VersionDatabase *database = nullptr;
    Transaction_list transactions;  // oldest first
    TransactionIterator_list iterators;
    PurgeRequest *purge_request = nullptr;
    int32_t active_count = 0;
    int32_t ended_count = 0;
    int32_t finished_count = 0;
    volatile int32_t live_versions = 0;  // atomic
    uint32_t pending_versions = 0;
    alignas(8) uint64_t oldest_start_sequence = VM_NO_SEQUENCE;  // 64-bit CAS only
    volatile uint8_t flags = 0;                                  // changed atomically: the queued purge clears 0x01
    struct a_version_manager *manager = nullptr;                 // the lock a failed purge takes
};

// Entries of the snapshot list, in sequence order.
class Snapshot;
class TransactionPlaceholder;
class SnapshotBase : public c_utils_link {
public:
    uint64_t sequence = 0;
    virtual TransactionPlaceholder *AsPlaceholder() { return nullptr; }
    virtual Snapshot *AsSnapshot() { return nullptr; }
};
using SnapshotBase_list = c_utils_typed_list<SnapshotBase>;

// The connection's side of its snapshot: the one snapshot it may hold, its
// snapshot count and counter, and whether its transaction began without one.
struct SnapshotHolder {
    Snapshot *snapshot = nullptr;
    uint32_t snapshot_count = 0;
    int snapshot_counter = 0;  // the connection's "SnapshotCount"
    int began_without_snapshot = 0;
    VersionDatabase *database = nullptr;
    uint32_t connection_number = 0;  // the connection that holds it
};

class Snapshot : public SnapshotBase {
public:
    uint32_t reference_count = 1;
    SnapshotHolder *connection = nullptr;
    explicit Snapshot(SnapshotHolder *holder, VersionDatabase *db);
    ~Snapshot() override;
    Snapshot *AsSnapshot() override { return this; }

private:
    VersionDatabase *db_;
};

class TransactionPlaceholder : public SnapshotBase {
public:
    Transaction *transaction = nullptr;
    TransactionPlaceholder *AsPlaceholder() override { return this; }
};

class SnapshotIterator : public c_utils_link {
public:
    SnapshotBase *current = nullptr;
};
using SnapshotIterator_list = c_utils_typed_list<SnapshotIterator>;

struct a_snapshot_list {
    VersionDatabase *database = nullptr;
    SnapshotBase_list entries;
    SnapshotIterator_list iterators;
};

enum : uint32_t {
    SNS_ON = 0,
    SNS_OFF = 1,
    SNS_TO_OFF = 2,  // "in_transition_to_off": snapshots still exist
    SNS_TO_ON = 3,   // "in_transition_to_on": transactions of before the switch still run
};

struct a_snapshot_state {
    VersionDatabase *database = nullptr;
    volatile uint32_t state = SNS_OFF;  // written whole, read without the lock
    uint32_t wait_count = 0;
    uint64_t switch_sequence = 0;
};

enum : uint8_t { VM_NOT_RUNNING = 0x01 };

struct a_version_manager {
    TaskRwLock lock;
    a_transaction_list *transactions = nullptr;
    a_snapshot_list *snapshots = nullptr;
    a_snapshot_state *state = nullptr;
    uint8_t flags = VM_NOT_RUNNING;
};

// Error-table entries of the snapshot requests.
enum { VM_ERR_SNAPSHOT_AFTER_BEGIN = 83, VM_ERR_SNAPSHOTS_NOT_ON = 90 };

// Version manager. Every call but vm_count_version, vm_oldest_active_sequence
// and vm_snapshot_state takes the lock exclusively.
a_version_manager *vm_create(VersionDatabase *db);
void vm_destroy(a_version_manager *vm);
void vm_set_running(a_version_manager *vm);
void vm_set_not_running(a_version_manager *vm);
Transaction *vm_begin_transaction(a_version_manager *vm, int32_t owner);
void vm_commit_transaction(a_version_manager *vm, Transaction *t);
void vm_rollback_transaction(a_version_manager *vm, Transaction *t);
void vm_end_transaction(a_version_manager *vm, Transaction *t);
void vm_count_version(a_version_manager *vm, Transaction *t);
uint64_t vm_oldest_active_sequence(a_version_manager *vm);
// The connection's snapshot, made when its slot is empty. Null with *error
// set to 83 or 90 when it cannot be had.
Snapshot *vm_get_snapshot(a_version_manager *vm, SnapshotHolder *holder, int *error);
void vm_release_snapshot(a_version_manager *vm, Snapshot *snapshot);
void vm_snapshots_on(a_version_manager *vm);
void vm_snapshots_off(a_version_manager *vm);
uint32_t vm_snapshot_state(a_version_manager *vm);
// The text the database property shows for a state.
const char *vm_snapshot_state_name(uint32_t state);
uint64_t vm_oldest_snapshot_sequence(a_version_manager *vm);

// Transaction list (version manager's lock held).
void txl_init(a_transaction_list *l, VersionDatabase *db);
Transaction *txl_begin(a_transaction_list *l, int32_t owner, bool keeps_versions);
void txl_mark_committed(a_transaction_list *l, Transaction *t);
void txl_mark_rolled_back(a_transaction_list *l, Transaction *t);
void txl_finish(a_transaction_list *l, Transaction *t);
void txl_remove(a_transaction_list *l, Transaction *t);
void txl_recompute_oldest(a_transaction_list *l);
void txl_mark_for_purge(a_transaction_list *l);
void txl_consider_purge(a_transaction_list *l, uint64_t oldest_snapshot_sequence);
void txl_run_purge(a_transaction_list *l, uint64_t horizon, uint32_t pending);
uint64_t txl_read_oldest(a_transaction_list *l);
void txl_count_version(a_transaction_list *l, Transaction *t);

// Snapshot list and state (version manager's lock held).
Snapshot *snl_create_snapshot(a_version_manager *vm, SnapshotHolder *holder, int *error);
bool snl_add_placeholder(a_snapshot_list *l, Transaction *t);
Transaction *snl_pop_placeholder(a_snapshot_list *l);
void snl_remove(a_snapshot_list *l, SnapshotBase *entry);
bool snl_unref_snapshot(a_snapshot_list *l, Snapshot *snapshot);
void sns_turn_on(a_snapshot_state *s, uint32_t active);
void sns_turn_off(a_snapshot_state *s, bool snapshots_exist);
void sns_transaction_ended(a_snapshot_state *s, uint64_t start_sequence);
void sns_list_emptied(a_snapshot_state *s);
