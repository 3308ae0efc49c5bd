// The database object: one per started database, listed in the server's
// database list (server_object.h) under its number, and reference counted:
// the list holds one reference, every lookup hands out one more that its
// caller drops, and the object is freed when the last reference goes after
// it left the list. The storage view of the page store (DbFileDatabase) is
// its base, so every store operation takes the database itself; the
// transaction view (VersionDatabase), the lock manager, the three row-key
// indexes and the database access record are members, set up by
// SetUpTransactions. The catalog and the logs keep their state in the two
// member records named below, filled by their own code.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>

#include "engine/catalog/id_counters.h"
#include "engine/catalog/table_chain.h"
#include "engine/log/checkpoint_gate.h"
#include "engine/server/database_start.h"
#include "engine/server/long_value_index.h"
#include "engine/store/header_settings.h"
#include "engine/store/database_file.h"
#include "engine/store/tarrow_store.h"
#include "engine/txn/hash_index.h"
#include "engine/txn/row_lock.h"
#include "engine/txn/row_versions.h"
#include "engine/txn/upsert.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_wait.h"
#include "engine/values/timestamp.h"
#include "utils/tasking/light_lock.h"

class Database;
class a_database_cost_model;
class MirrorManager;
class RedoLog;
struct CharsetDef;
struct CollationDef;
class UTCollationImplementationBase;
class IPhysicalStore;
class a_page_bit_map;
struct NameTable;
struct DbCacheCounters;
class DbCleaner;

// Lifecycle states; wrk_attach_database tests bit n of a mask for state n.
enum DbState : int {
    DB_STATE_STARTING = 0,
    DB_STATE_RUNNING = 1,
    DB_STATE_STOP_ASKED = 2,  // states 2 and 3: synchronous purges, no cleaner
    DB_STATE_STOPPING = 3,
    DB_STATE_DROPPING = 4,  // the stop deletes the database's files
};

// The flags word.
enum : uint32_t {
    DB_FLAG_NO_CHECKPOINT_RECORDS = 0x04,
    DB_FLAG_READ_ONLY = 0x08,
    DB_FLAG_TRUNCATE_LOG = 0x20,     // with 0x80: truncate the log at checkpoints
    DB_FLAG_RECORDS_CHANGES = 0x40,  // rollback-log records and a transaction log
    DB_FLAG_CHECKPOINT_NOTICES = 0x80,
    DB_FLAG_ANALYTIC = 0x100,
    DB_FLAG_LOG_APPENDING = 0x400,
    DB_FLAG_NO_TEMP_QUOTAS = 0x800,   // `max_temp_space` limits nothing
    DB_FLAG_SWITCH_O = 0x40000,       // started with -O
    DB_FLAG_FIRE_TRIGGERS = 0x80000,  // triggers fire (clear: started with -gf)
};

// Mode flags.
enum : uint32_t { DB_MODE_CLEANER_OFF = 0x2 };

constexpr uint32_t DB_NO_GLOBAL_ID = 2147483647;
constexpr int DB_COUNTER_COUNT = 93;               // database counters 0..92
constexpr uint32_t DB_ERR_BAD_PAGE_FILE = 102300;  // page of no open file

// Database counters named by the code that keeps them.
enum : int {
    DBC_CONN_COUNT = 0,
    DBC_CHECKPOINTS = 5,  // "Chkpt"
    DBC_LOCK_INDEX_PAGES = 26,
    DBC_SNAPSHOT_ROWS_KEPT = 38,
    DBC_SNAPSHOT_ROWS_REMOVED = 39,
    DBC_CLEANABLE_ADDED = 40,    // "CleanablePagesAdded"
    DBC_CLEANABLE_CLEANED = 41,  // "CleanablePagesCleaned"
    DBC_SNAPSHOT_COUNT = 85,
    DBC_LOCKS = 86,
};

// The interface through which the database hands out its catalog services
// object (the three OVUnknown operations first).
class IDatabase : public OVUnknown {
public:
    // The catalog services object, or null before the catalog is readable.
    virtual void *CatalogServices() = 0;
    // The operation beside the catalog services: always 1.
    virtual int Constant() { return 1; }
};

// A file's part of the timed cleaning pass: the pages of its cleanable set
// until the budget on the stopwatch has passed; true when the set was
// walked to its end. Installed per file slot by whoever keeps the set.
class DbFileCleaner {
public:
    virtual bool CleanPagesFor(uint64_t started_ms, uint32_t budget_ms, bool forced) = 0;

protected:
    ~DbFileCleaner() = default;
};

struct a_catalog_seams;
struct a_name_cache;
class FileGovernor;
class a_table_layout;

// The catalog's state of the database, filled by the catalog code.
struct DbCatalogFields {
    uint32_t state_bits = 0;           // open, id counters set up, bootstrap running
    void *services = nullptr;          // the catalog services object
    // The definition generation: moves whenever a table definition is
    // closed (dropped, altered, reloaded), so that statements binding
    // their tables from a cached list look them up again.
    std::atomic<uint32_t> version{0};
    // The loaded definitions of permanent tables: chain of id t = t & 63.
    SharedTableChain chains[TABLE_CHAIN_COUNT];
    // Catalog tables 0 to 7: the pinned definitions and the layouts every
    // definition of those ids shares.
    TableDef *pinned[8] = {};
    a_table_layout *layouts[8] = {};
    LightLock copy_lock = 0;  // the definition-copy lock of shadow copies
    const a_catalog_seams *seams = nullptr;
    FileGovernor *file_governor = nullptr;  // temporary space (file_governor.h)
    a_name_cache *name_cache = nullptr;     // table names (name_cache.h), made with the database
    a_cat_id_counters id_counters;          // highest ids in use (id_counters.h)
    // The cold-start prefetch's page counts that scale the pages a table
    // expects in the cache (table_stats.h); none: no scaling.
    const struct a_cold_start_counts *cold_start = nullptr;
};

// The logs' state of the database, filled by the log code.
struct DbLogFields {
    void *redo_log = nullptr;
    std::string log_name, mirror_name;
    uint64_t start_offset = 0, base_position = 0, current_position = 0;
    uint32_t checkpoint_count = 0;
    // The connection whose rollback log tracks the pages the store
    // allocates and frees for one operation (0 none), and the table id.
    uint32_t page_tracking_owner = 0;
    uint32_t page_tracking_table = 0;
    // The backup-size hook: told of an image backup's total size when it
    // is above 5 GiB (none: nobody is told).
    void (*backup_size_hook)(Database *db, uint64_t total_bytes) = nullptr;
};

class Database : public DbFileDatabase, public IDatabase {
public:
    Database(const char *name, const char *file_name);
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // OVUnknown: the reference count; the last Release frees the object.
    int QueryInterface(const void *interface_id, void **out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    void DeleteThis() override;
    void *CatalogServices() override { return catalog.services; }
    int32_t references() const { return references_.load(); }

    // Identity and state.
    const char *Name() const { return name_.c_str(); }
    const char *FileName() const { return file_name_.c_str(); }
    uint32_t Number() const { return database_number; }
    int State() const { return state_.load(); }
    void SetState(int state);
    uint32_t Flags() const { return flags_.load(); }
    void SetFlags(uint32_t set, uint32_t clear);
    bool IsReadOnly() const { return (Flags() & DB_FLAG_READ_ONLY) != 0; }
    void SetReadOnly(bool on);

    uint32_t global_id = DB_NO_GLOBAL_ID;
    int kind = 1;                  // 1 normal
    bool utility = false;          // the utility database (no catalog)
    bool clean_shutdown = true;    // the last stop was clean
    // The file's header marked the transaction log in use: records may
    // follow the position of the last checkpoint, so a start with the log
    // recovers even when dbspace 0 was closed cleanly.
    bool log_marked_in_use = false;
    // Where the file's header says the log stood at its last checkpoint
    // (page identifier, offset; 0: no position recorded).
    uint32_t header_log_page = 0;
    uint16_t header_log_offset = 0;
    bool dbspace_missing = false;  // started with a dbspace file missing
    uint32_t start_flags = 0;      // DB_START_NO_LOCK_INDEX (upsert.h)
    uint32_t mode_flags = 0;       // DB_MODE_*
    bool stop_flag = false;
    bool being_created = false, minimal_user_set = false, excluded_from_listing = false;
    bool no_clean = false;  // the cleaner does nothing

    // Storage: the page store bound by BindStore, the page size and what
    // follows from it (SetPageSize).
    IPhysicalStore *store = nullptr;
    uint32_t page_size = 0, page_size_log2 = 0;
    uint32_t page_reserve = 0;         // bytes kept at the end of every page (4 with checksums)
    uint32_t usable_page_size = 0;     // page size - reserve
    uint32_t max_segment = 0;          // M = page size - reserve - 39
    uint32_t string_prefix_limit = 0;  // (page size - reserve) rounded up to 8, - 68
    uint32_t largest_heap_piece = 0;   // set when the database starts
    uint32_t capabilities[4] = {};
    // The database's property bytes; bit 0 of the first
    // (DB_PROPERTY0_EXTENDED_CAPABILITIES) asks for the extended capability
    // bits whenever the capabilities are marked. Nothing sets them yet:
    // neither the header nor the start switches carry them.
    uint8_t properties[4] = {};
    std::atomic<uint32_t> change_counters[128];  // low 7 bits of a page index
    std::atomic<uint32_t> open_change_counters[128];
    std::atomic<uint64_t> arena_identity{0};
    // Table storage: pages a large table grows by at once, and whether
    // deletes only mark rows (the cleaner removes them later).
    uint32_t table_growth_pages = 16;
    bool deferred_deletes = false;
    void SetPageSize(uint32_t bytes, bool checksums);

    // Binds store module 0 through ORVAInitializeStore: false (and no store)
    // when the entry point answers 0.
    bool BindStore(uint32_t setting1, uint32_t setting2);

    // The file holding a page (file index = the top 4 bits): internal error
    // 102300 for an invalid page or a file that is not open, unless quiet.
    IDatabaseFile *FileForPage(a_page_number page, bool quiet);
    // A new empty page bitmap of the dbspace's file, through the page store
    // (bitmap pages in dbspace 15, released when it is destroyed).
    a_page_bit_map *CreateFileBitMap(uint32_t dbspace);
    // Atomically adds 2 to the modification counter; answers old value + 1.
    uint64_t NextVersionSequence();
    // Raises the modification counter to at least value.
    void RaiseModCounter(uint64_t value);
    // Appends the image of an unexpected page to "assert.dmp" beside the
    // database file (only its header when the database is encrypted).
    bool DumpInvalidPage(const void *image, a_page_number page);

    // Counters 0..92 (atomic; saturating at 0 and the unsigned maximum).
    uint32_t GetCounter(int n) const;
    void AddToCounter(int n, int64_t delta);
    void SetCounter(int n, uint32_t value);
    bool GetCounter(int n, uint32_t *out) const;  // false outside 0..92

    // Character sets and collations of the header's names (none when a name
    // is unknown); CharsetByName takes a set's name, "db_charset" or
    // "char_charset", "nchar_charset" or "os_charset", without case.
    const CharsetDef *CharsetByName(const char *name) const;
    const CharsetDef *CharCharset() const;
    const CharsetDef *NcharCharset() const;
    const CollationDef *CharCollation() const;
    const CollationDef *NcharCollation() const;
    // Snapshot isolation: 0 on, 1 off, 2 going off, 3 going on.
    std::atomic<int> snapshot_isolation_state{1};
    // The last default timestamps handed out (local, UTC) under their lock
    // (Connection::NextDefaultTimestamp).
    LightLock default_ts_lock = 0;
    a_timestamp last_default_ts[2] = {};

    // Transactions: the version manager and row-version stores, the lock
    // manager, the row-key indexes on temporary-file pages, and the access
    // record of slot Number(). TearDownTransactions after every connection
    // of the database has gone.
    void SetUpTransactions();
    void TearDownTransactions();
    VersionDatabase versions;
    a_version_manager *version_manager = nullptr;
    a_version_store_list version_stores;
    LockManager *locks = nullptr;
    DbHashIndexes hash_indexes;
    TempFileHashPages *hash_pages = nullptr;
    TempFileHashPages *log_pages = nullptr;  // the deadlock log's pages (usage 18)
    DbAccess access;
    // Connections hold it off around work a checkpoint must not cut in two;
    // a checkpoint enters it exclusively.
    CheckpointGate checkpoint_gate;

    // The timed cleaning pass: the file slots after the one where the last
    // pass stopped, in turn, each file's cleaner called again while it
    // answers false and time is left. Answers the files visited.
    int Clean(bool timed, uint32_t budget_ms);
    DbFileCleaner *file_cleaners[16] = {};
    uint32_t clean_position = 0;
    // The cleaner-running count with its wait queue, under cleaner_lock.
    LightLock cleaner_lock = 0;
    uint32_t cleaners_running = 0;
    WorkerQueue cleaner_waiters = nullptr;
    DbCleaner *cleaner = nullptr;

    // Names and collations: the interned-name table (name_intern.h) and the
    // collation for names (null: ASCII letters compare without case).
    NameTable *names = nullptr;
    const UTCollationImplementationBase *name_collation = nullptr;

    // Per-table cache counters (db_cache_counter_attach / _add).
    DbCacheCounters *cache_counters = nullptr;

    DbCatalogFields catalog;
    DbLogFields logs;
    // Told of the string columns of every definition as it gets its
    // columns; its answers set the tables' flag A bit 7.
    LongValueIndexService long_value_index;

    // The life cycle (database_start.h). Start runs on the starting worker
    // and answers a start status; Abandon undoes what a failed start left;
    // Stop runs the final checkpoint on a worker of its own, closes the log
    // and the files and takes the database off the list.
    int Start(const DbStartSwitches &switches, bool creating_file);
    void Abandon();
    int Stop(int flags, int failure);
    // Sends the disconnect request (reason 6) to every connection of the
    // database that is not internal and not except; answers how many.
    uint32_t DisconnectOthers(Connection *except);
    // The drive type of the database file (file null) or of the named file
    // ("FIXED", "REMOTE", "RAMDISK", "CD"); false when it is not known.
    bool DriveType(const char *file, char *out, size_t size) const;
    // The checkpoint (engine/log/checkpoint.h): the core and the finish of a
    // checkpoint, both unless the database is read-only, and the final one.
    bool CheckpointCore(bool synchronous);
    // Fail-stop: a failed write or sync of the transaction log (or of a
    // database file) stopped the database. No checkpoint completes after
    // it (it would make durable the changes of transactions told their
    // commit failed) and no change is taken until the database is
    // restarted, whose recovery starts from what is durable. A failed log
    // fails the files' side too, the first time it is seen.
    bool FailStopped();
    void CheckpointFinish(bool synchronous);
    bool CheckpointIfWritable(bool synchronous);
    bool FinalCheckpoint();
    bool last_checkpoint_ok = true;  // whether the last checkpoint completed

    HeaderSettings header_settings;  // the main file's, read at start
    DbStartSwitches start_switches;
    bool auto_stop = false;       // stop when the last connection goes
    int run_kind = DB_RUN_NORMAL;
    bool history_written = false;  // the start's history entry was written
    // A mirrored database's mirror manager (database_start.h): lent to the
    // start while it runs, owned by the database once it runs, deleted by
    // its stop after the log is closed. None when not mirrored.
    MirrorManager *mirror_manager = nullptr;

    // The database's cost model, made first by its start (before any file
    // object) and deleted with the database; none before.
    a_database_cost_model *cost_model = nullptr;
protected:
    ~Database() override;

private:
    int ReadHeader(const DbStartSwitches &switches, bool creating_file);
    int StartSteps(const DbStartSwitches &switches, bool creating_file);
    bool StartCatalog();
    int DecideMirrorRole(RedoLog *redo);
public:
    // Deletes the mirror manager, its log let go first.
    void DropMirrorManager();
private:
    // The stop's drop of row versions, once every other connection is gone:
    // no transaction records versions from then on, and every open table's
    // versions go with the long values their copies hold (see Stop).
    void DropRowVersions();
    // Clears every file's open flag and writes and syncs the header.
    bool CloseCleanly();
    bool files_open = false;
    bool attached = false;

public:

private:
    std::string name_, file_name_;
    std::atomic<int32_t> references_{1};  // the creator's (the list's) reference
    std::atomic<int> state_{DB_STATE_STARTING};
    std::atomic<uint32_t> flags_{0};
    std::atomic<uint32_t> counters_[DB_COUNTER_COUNT];
};

// Compares two names under the database's collation for names over at most
// 128 bytes; 0 when equal (<0, >0 as for strcmp otherwise).
int db_compare_names(const char *a, const char *b, const Database *db);

// Purges the database's unreferenced cached entries (a checkpoint clean-up):
// the per-table cache counters that no definition holds and that count no
// cached page.
void db_purge_cached_entries(Database *db);

// Per-table cache counters: one entry per table id under a light lock per
// bucket (pages of the table cached now, and pages ever read).
struct DbTableCacheCounter {
    uint32_t table_id = 0;
    std::atomic<uint32_t> pages_cached{0};
    std::atomic<uint64_t> pages_read{0};
    std::atomic<uint32_t> attached{0};  // definitions holding the entry
    DbTableCacheCounter *next = nullptr;
};
// What a table definition tells the counters: its server type (1 local),
// table type (3 and 4 temporary) and whether it is a catalog table.
struct DbCacheCounterSubject {
    uint32_t table_id;
    int server_type;
    int table_type;
    bool catalog_table;
    DbTableCacheCounter *counter;  // set by the attach
};
// Nothing unless the table is local, not temporary and no catalog table;
// otherwise finds or makes the table's entry and stores it in the subject.
void db_cache_counter_attach(Database *db, DbCacheCounterSubject *subject);
// Adds to the table's pages cached (and, for a read, pages ever read);
// nothing for a table without an entry.
// The definition lets its entry go (a purge may then drop it).
void db_cache_counter_detach(Database *db, DbCacheCounterSubject *subject);
void db_cache_counter_add(Database *db, uint32_t table_id, int32_t cached_delta, bool read);
DbTableCacheCounter *db_cache_counter_find(Database *db, uint32_t table_id);

// Notices: db_print_table_message slot 5 (9649) or 6 (14779) with the table
// name and two texts; log_print_table_notice index 0-6 (9642, 9643, 9644,
// 9645, 9648, 9649, 14779). Both print nothing while console messages are
// suppressed (srv_messages_suppressed). Answer whether a line was printed.
bool db_print_table_message(Database *db, int slot, const char *table, const char *a, const char *b);
bool log_print_table_notice(Database *db, int index, const char *table, const char *a, const char *b);
