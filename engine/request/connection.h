// The connection object: its number and database, the worker it is bound
// to, its flag bytes, its transaction and snapshot, its lock set, its option
// set and its CURRENT TIMESTAMP state.
//
// Internal connections (conn_create_internal) belong to the database the
// creating worker is attached to; they count no user and are never refused.
// Connection::Drop ends one on the current worker: the worker is bound to it
// meanwhile, its transaction is rolled back and its snapshot released, every
// lock it holds goes (its waiters are woken), its number is given back, and
// the worker's earlier binding is put back.
//
// NextUniqueTimestamp hands out strictly increasing timestamps per zone (one
// sequence for local time, one for UTC): a reading that is not later than the
// last value handed out becomes the last value plus the option
// default_timestamp_increment (at least one microsecond). The two sequences
// are guarded by a mutex of their own, so concurrent callers (parallel
// branches of one request) never get the same value twice.
//
// ParseInteger / ParseDecimal read integer and decimal literals for the
// connection; they are the value code's parsers (engine/values/compare_convert.h).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalog/table_chain.h"
#include "engine/ddl/options.h"
#include "engine/request/conn_variables.h"
#include "engine/log/undo_log.h"
#include "engine/diag/stats_override.h"
#include "engine/txn/deadlock_report.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_wait.h"
#include "engine/values/timestamp.h"

struct DbFileDatabase;
struct a_tuning_store;
struct CacheInfo;
class Pres;
class UndoLog;
class BackupJob;
class YieldAction;
struct a_conn_charset;
class Database;
class TableDef;
struct WorkerContext;
class IStatementTracer;
class UserDef;
class a_hostvar_values;
struct pa_Node;
struct a_request_error_state;

// Log flag byte.
enum : uint8_t {
    CONN_LOG_INTERNAL = 0x02,  // internal connection, not logged
    CONN_LOG_CONNECT_WRITTEN = 0x04,
    CONN_LOG_DISCONNECT_WRITTEN = 0x08,
    CONN_LOG_TRANSACTION_BEGUN = 0x10,
    CONN_LOG_DDL_RUNNING = 0x20,
    CONN_LOG_UNDOING = 0x80,
};
// Rollback flag byte.
enum : uint8_t { CONN_ROLLING_BACK = 0x80 };
// The commit flag byte: 0x01 a checkpoint at the next commit (a database
// without a transaction log takes it; the commit clears the bit).
enum : uint8_t { CONN_COMMIT_CHECKPOINT = 0x01 };
// Internal error reported when a connection that holds changes is to be
// disconnected and no undo actions are installed to roll them back.
enum : uint32_t { CONN_ERR_CANNOT_UNDO = 100713 };
// Connection flags word.
enum : uint32_t {
    CONN_FLAG_VERSION_PURGE = 0x40,  // the version purge's internal connection
    // Rows this connection writes skip the date, timestamp, string and
    // numeric checks of the write opcodes. Set only by internal callers
    // copying rows already checked (never by a statement of a user).
    CONN_FLAG_NO_VALUE_CHECKS = 0x80,
    CONN_FLAG_BULK_COPY = 0x2000000,
};
class UTCollationImplementationBase;
struct a_date_names;
struct a_conn_settings;
struct a_conn_date_names;

class Connection;
// The text-size limit of a connection without a presentation.
enum : uint32_t { CONN_TEXT_SIZE_DEFAULT = 32765 };
// Connection counters: properties 42-116 (engine/request/properties.h).
enum : int { CONN_COUNTER_FIRST = 42, CONN_COUNTER_COUNT = 75 };

// What a connection tells the deadlock reports about itself: its user, its
// statement text with secrets masked, its lock-table identifier and its
// uncommitted operations. Runs under the lock-graph lock while the
// connection's workers are blocked, so the fields it copies stand still.
class ConnReportFacts : public WrkOwnerFacts {
public:
    void Describe(DeadlockReportEntry *e) const override;
    const Connection *connection = nullptr;
};

struct gssw_acceptor;

// State a higher layer keeps per connection, made on its first use and
// freed with the connection (the built-ins' sort-key context).
class ConnectionExtension {
public:
    virtual ~ConnectionExtension() = default;
};

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    uint16_t GetNumber() const { return number; }
    // Null when unnamed.
    const char *GetName() const { return name.empty() ? nullptr : name.c_str(); }
    // Null when there is no current user.
    const char *UserName() const { return user.empty() ? nullptr : user.c_str(); }
    int32_t UserId() const { return user_id; }
    bool IsInternal() const { return (log_flags & CONN_LOG_INTERNAL) != 0; }
    // Ends the connection on the current worker (see above); reason 1 for
    // internal connections.
    static void Drop(Connection *connection, int reason = 1);
    // Rolls back the connection's uncommitted changes and tears it down
    // (Drop). Reasons: 1 from the client, 2 drop connection, 3 liveness, 4
    // inactive, 5 connect failed, 6 stop database, 7 during recovery, 8
    // abnormal. Changes its rollback log holds are undone through the undo
    // actions installed (conn_set_undo_actions); false, with the connection
    // kept, when it holds changes and none are installed.
    static bool Disconnect(Connection *connection, int reason);
    // The disconnect request sent to a connection in use: its reason (0
    // none); the user of the connection ends it when it lets it go
    // (conn_unbind).
    std::atomic<int> disconnect_reason{0};

    // Identity.
    uint16_t number = 0;
    std::string name;
    std::string user;
    int32_t user_id = -1;
    // The remote user whose messages the connection applies (-1: none).
    int32_t remote_user_id = -1;
    std::string app_info;          // the application information its login gave
    bool connect_fired = false;    // its "Connect" fired: "Disconnect" is due (conn_events.h)
    Database *database = nullptr;  // holds a reference
    Database *current_database = nullptr;
    WorkerContext *worker = nullptr;        // the worker bound to it, or null
    Connection *parallel_parent = nullptr;  // the parent of a parallel-plan worker
    // Set while a BACKUP of this connection runs (one at a time); cleared
    // on every way out of it (engine/log/backup_handlers.h). A backup the
    // client drives holds its job (client mode) here until its end frees it.
    uint8_t backup_in_progress = 0;
    BackupJob *backup_job = nullptr;
    uint32_t create_flags = 0;              // the flags it was created with
    uint32_t flags = 0;                     // CONN_FLAG_*
    // Flag bytes.
    uint8_t log_flags = 0;          // CONN_LOG_*
    uint8_t catalog_log_flags = 0;  // 0x01 store commit data, 0x20 pre-images saved, 0x80 announced
    uint8_t trigger_flags = 0;      // 0x40 firing triggers
    uint8_t rollback_flags = 0;     // 0x80 rolling back
    uint8_t commit_flags = 0;       // CONN_COMMIT_*
    uint8_t referential_flags = 0;  // 0x30 deferred referential checks
    // Trigger firing: the table whose triggers are suppressed while one of
    // its triggers runs, whether a trigger is running, and the action code
    // of the firing (52 insert, 53 update, 54 delete; 0 none).
    const TableDef *trigger_suppressed_table = nullptr;
    bool in_trigger = false;
    uint8_t trigger_action = 0;
    // Whether a name that no variable bears may stand as a variable: the
    // builder then makes it NULL, and a NULL row count (TOP, START AT)
    // passes.
    bool allows_undefined_variables = false;
    // The last value an insert gave an autoincrement column.
    int64_t last_identity = 0;
    // When set, an update whose existing row is not the one its caller
    // expected logs and treats every column as changed (warning 722 either
    // way).
    bool expected_row_full_update = false;
    uint8_t call_log_flags = 0;     // 0x04 log every outermost procedure call
    uint8_t mirror_flags = 0;       // 0x02 urgent commits
    bool suppress_row_versions = false;
    // Table storage's insert memo: the page entry (not latched) that took
    // the connection's last insert, its page id and the entry's change
    // counter then, the arena's change count and its identity's low word.
    CacheInfo *insert_memo_entry = nullptr;
    uint32_t insert_memo_page = 0;
    uint64_t insert_memo_counter = 0;
    int32_t insert_memo_changes = 0;
    uint32_t insert_memo_arena = 0;
    // Transaction state.
    Transaction *transaction = nullptr;
    SnapshotHolder snapshots;
    uint32_t internal_work_depth = 0;
    uint64_t version_read_marker = 0;
    a_timestamp earliest_creator_start = {0, 0};
    uint32_t uncommitted_ops = 0;
    // The transaction log's part (engine/log): the connection's holds on
    // its database's checkpoint gate, the changes its rollback log holds
    // that wrote no transaction log record since its last one, and where its
    // logged transaction began.
    uint32_t checkpoint_gate_holds = 0;
    uint32_t unlogged_changes = 0;
    uint64_t log_begin_position = 0;
    // The statement and trigger records' state: the nesting depth of fired
    // triggers and of procedure calls, whether commits are suppressed (no
    // DDL brackets are then written), the DDL text being collected with its
    // two flags (bit 0 run again at replay), and the pages the log's
    // writes counted for the connection.
    uint16_t log_trigger_depth = 0;
    uint16_t procedure_call_depth = 0;
    bool commit_suppressed = false;
    // The replay flag of recovery: set by a legacy record that asks a
    // later disconnect to roll the connection back, cleared by its partner
    // record and at every replayed commit and rollback.
    bool replay_flag = false;
    std::string log_statement_text;
    uint8_t log_statement_flags = 0;
    uint32_t log_page_writes = 0;
    // The rollback log of the connection's current transaction (owned; made
    // by undo_log_attach when the connection is bound to its database).
    UndoLog *undo_log = nullptr;
    // Statement and savepoint marks: positions of the rollback log as
    // UndoLog::Position answers them (record count, savepoint value,
    // rollback value); the savepoints innermost last.
    UndoMark statement_mark;
    std::vector<UndoMark> savepoint_marks;
    // The text of the current statement (may be empty) and the table a row
    // scan of the connection was locking in, for the lock reports.
    std::string statement_text;
    uint64_t lock_table_id = 0;
    // The request time-out in seconds (0 none), armed for HTTP connections,
    // connections with a client link and parallel-plan worker connections.
    uint64_t request_timeout_s = 0;
    bool http_connection = false;
    // Processor time (ms of the bound task's clock): the reading when a
    // worker was bound to it, and the time charged to it so far (a
    // parallel-plan worker's time goes to its parent).
    uint64_t cpu_at_bind_ms = 0;
    uint64_t cpu_used_ms = 0;
    // Lock set: the lock owner the lock code names, its table-lock records
    // and row locks on the database's lock manager.
    WrkLockOwner lock_owner;
    ConnReportFacts report_facts;
    ConnLockState lock_state;
    bool locks_attached = false;

    void NextUniqueTimestamp(a_timestamp *ts, bool utc);
    // With truncate_timestamp_values on, cuts the microseconds within each
    // second (an increment below 1,000,000) or within the minute (else) down
    // to a multiple of default_timestamp_increment.
    void TruncateTimestamp(a_timestamp *ts) const;

    // Properties and the services of expressions (properties.h,
    // conn_settings.h): the counters of properties 42-116 (GetCounter false
    // outside them), the cached option-derived settings, the date-name sets
    // (owned), the random state, the error-table row of the last error
    // (CurrentError: its SQLCODE and packed SQLSTATE) and the database's
    // default timestamps.
    std::atomic<uint32_t> counters[CONN_COUNTER_COUNT] = {};
    void AddToCounter(int n, int64_t delta);
    bool GetCounter(int n, uint32_t *out) const;
    std::shared_ptr<const a_conn_settings> settings;
    a_conn_date_names *date_name_sets = nullptr;
    int32_t random_state = 0;
    int32_t error_entry = 715;
    void CurrentError(int32_t *sqlcode, int32_t *sqlstate) const;
    uint32_t DecimalPrecision();
    bool ConversionErrorDetail();
    void NextDefaultTimestamp(a_timestamp *ts, bool utc);

    // Decimal integer text, signed or unsigned 64-bit; only blanks may follow.
    // False (out unchanged) for anything else or a value out of range.
    bool ParseInteger(const char *text, int64_t *out, bool is_signed) const;
    // Decimal text (length 0: zero-terminated) into the packed form at the
    // precision and scale; the byte count + 2 bytes go to out when given.
    bool ParseDecimal(const char *text, size_t length, uint8_t *out, int precision, int scale) const;

    // The transaction's partial rollback and its helpers (connection.cpp,
    // over engine/log). RollbackTo undoes the changes made after a mark of
    // the rollback log (its record count, savepoint and rollback values, as
    // UndoLog::Position answered them): the rollback-to-mark record is
    // logged and checkpoints are held off meanwhile (undo_rollback_to); an
    // error is raised when it holds changes and no undo actions are
    // installed. HoldOffCheckpoint lets the rollback log's current page go
    // and takes a shared hold on the database's checkpoint gate, waited for
    // until had; false (nothing held) when the task holds engine-wide
    // exclusive access or there is no database. BeginTriggerFiring sets the
    // trigger-firing flag (0x40 of trigger_flags) and answers whether it was
    // set before (1) or not (0); EndTriggerFiring, given that answer, clears
    // it only for the outermost firing.
    void RollbackTo(uint32_t mark_count, int32_t savepoint_value, uint32_t rollback_value);
    bool HoldOffCheckpoint();
    int BeginTriggerFiring();
    void EndTriggerFiring(int previous);

    // The yield actions of the connection's value-string streams that hold a
    // page latch (engine/values/db_stream.h), newest first.
    void AddYieldAction(YieldAction *action);
    void RemoveYieldAction(YieldAction *action);

    // Catalog state: the private chains of its temporary table definitions
    // (declared and global temporary instances) and of engine-made result
    // tables, the temporary id counter, the scope level of declared
    // temporary tables, the storage mode (2 selects table type 22), and the
    // connection it works on behalf of (whose scope level then counts for
    // definitions it owns). The catalog closes the private definitions when
    // the connection ends.
    BaseTableChain temp_tables, result_tables;
    uint32_t temp_table_id = 0;
    uint16_t scope_level = 0;
    uint16_t storage_mode = 0;
    Connection *acting_for = nullptr;

    a_option_set options;
    // The display text of the connection's current value of a built-in
    // option row into buffer (cut to size - 1 bytes, terminated; a missing
    // text leaves it empty) and the row's name into *name: the whole text's
    // length, 0 (nothing written, *name null) for a row above 122 or a
    // reserved row.
    size_t OptionTextByRow(uint32_t row, char *buffer, size_t size, const char **name) const;
    // The same for the statement texts that set an option back to its
    // current value: false and nothing written for an id above 122, a
    // reserved row, or a hidden value (no text can give it without showing
    // it). *length (when given) receives the whole text's length, so a
    // caller whose buffer cut the text can ask again with room for it.
    bool OptionNameAndValue(uint32_t id, char *buffer, size_t size, const char **name,
                            size_t *length = nullptr) const;
    // The connection's variables (name, qualifier, declared type).
    a_conn_variables variables;
    // The declared type of the connection's variable of that name under the
    // qualifier (none: an unqualified one), names compared as the database
    // compares identifiers: 1 with *out filled, 0 when there is none.
    int DescribeVariable(const char *name, const char *qualifier, a_variable_domain *out) const;
    // The statement front end's part (engine/request/statement_front.h):
    // the dialect a statement parse tries first, 0 the server's own, 1 the
    // second dialect; the statement tracer of diagnostic tracing (none:
    // nothing traced; engine/request/cursor_hooks.h).
    uint8_t dialect = 0;
    IStatementTracer *statement_tracer = nullptr;
    // What the statement passes ask of it (engine/request/conn_services.h).
    // ExpressionToText: the value of a character-string expression (a
    // literal, or what the installed evaluator folds, conn_services.h; a
    // number gives its decimal text) as NUL-terminated text the caller frees with FreeMemory; any other value,
    // a value holding a NUL byte or one past the database's length limit
    // raises the bad-value error (634) and answers none. GetAuthorityUser: the user permissions are
    // checked against, from the users of the connection's own database (the
    // current request's database for a connection without one), with one
    // more reference (false when none).
    // GetErrorParameters: the current request's error record. HasAuthority:
    // an internal connection has every authority, else its user decides.
    char *ExpressionToText(const pa_Node *expression);
    static void FreeMemory(char *text);
    bool GetAuthorityUser(UserDef **out) const;
    const a_request_error_state *GetErrorParameters() const;
    bool HasAuthority(uint32_t bits) const;
    // The forward-to state of remote statements and the bound parameter
    // values of the current request (none: no parameters).
    std::string forward_text;
    bool has_forward_text = false;
    bool forwarding = false;
    std::string forward_server;
    const a_hostvar_values *bound_values = nullptr;
    // The connection's state word; 1 while it is served over its client
    // link (a link torn down then flags its accepting request).
    int32_t state = 0;
    // The network link the connection is served over (none for a local or
    // internal one) and its activity word: not 0 while the link has a
    // request in hand (read atomically by conn_link_busy).
    const void *network_link = nullptr;
    int32_t activity = 0;
    // The Kerberos login under way (request 18 asked for another token), or
    // none; freed with the connection.
    struct gssw_acceptor *security_negotiation = nullptr;
    // The collations of the connection's database: names (identifiers) and
    // texts (fixed words); none until a database is bound, and the parser
    // then classifies and compares under the "C" collation.
    const UTCollationImplementationBase *name_collation = nullptr;
    const UTCollationImplementationBase *text_collation = nullptr;
    a_timestamp last_local_ts;
    a_timestamp last_utc_ts;
    YieldAction *yield_actions = nullptr;
    // The storage view of the connection's database, whose temporary file
    // holds the connection's spilled values (the store part of `database`).
    DbFileDatabase *store_database = nullptr;
    // Whether the connection is subject to the temporary-space check, and its
    // count of temporary-file pages ("TempFilePages").
    bool temp_space_checked = false;
    uint32_t temp_file_pages = 0;
    // The connection's internal tuning parameters (engine/catalog/tuning.h),
    // made when the first is set.
    a_tuning_store *tuning = nullptr;
    // The option `max_temp_space`: a size, or a percentage of the temporary
    // file's capacity (empty: no limit).
    std::string max_temp_space;
    // Figures the table estimates answer for this connection in place of
    // their own (none: no override).
    std::unique_ptr<a_stats_override> stats_override;
    // The sortkey and compare built-ins' context (engine/builtins,
    // SortKeyContext); none until their first call.
    std::unique_ptr<ConnectionExtension> sort_key_context;
    // The FOR XML builders the connection's statements made and have not
    // yet taken the text of (engine/xml); freed with the connection.
    std::unique_ptr<ConnectionExtension> for_xml_builders;
    // The procedure layer's call slots, frames and error-context text
    // (engine/procs, proc_CallStack); none until its first use.
    std::unique_ptr<ConnectionExtension> procedure_calls;
    // The client's presentation, whether character values are converted for
    // the client, and the conversion state that judges converted values.
    Pres *presentation = nullptr;
    // A count reported with the next outcome (0: none).
    uint32_t pending_count = 0;
    // The text-size limit (the longest long value sent; 0: the
    // presentation's default) and the row-count limit (0: none) the
    // connection's SET TEXTSIZE and SET ROWCOUNT keep.
    uint32_t text_size_limit = 0;
    uint32_t row_count_limit = 0;
    // The text-size limit in effect: the one set, else the presentation's
    // default (without one: CONN_TEXT_SIZE_DEFAULT, a command-sequence
    // client's).
    uint32_t TextSizeLimit() const;
    // The month, weekday and AM/PM names its date text uses (owned by
    // whoever set it up); none: the built-in English names.
    a_date_names *date_names = nullptr;
    // Host variables: received items open a slot at their index (insert
    // mode) rather than overwrite it; the client-data conversion mode when
    // no build context chooses one.
    bool hostvar_insert = false;
    int client_data_mode = 0;
    bool converts_charsets = false;
    a_conn_charset *charset = nullptr;

private:
    // Readings of the clock and the zone offset, replaceable for tests.
    friend struct ConnectionTestAccess;
    void (*now_)(a_timestamp *);
    int32_t (*tz_offset_)();
    pthread_mutex_t ts_lock_;
    // The clock reading for a new timestamp: truncated, shifted to UTC when asked.
    void ReadClock(a_timestamp *now, bool utc) const;
    // The value to hand out after last when the clock says now.
    a_timestamp StepPast(a_timestamp now, const a_timestamp &last) const;
};

// An internal connection to the database the current worker is attached
// to (flags: 2 for the workers of the log, the backups and the cleaners),
// or null when the worker is attached to none or no number is free.
Connection *conn_create_internal(uint32_t flags);
// Gives a connection put in the slot of number its database: the number, a
// database reference, its snapshot holder and its lock set on the
// database's lock manager.
void conn_join_database(Connection *c, Database *db, uint16_t number);
// The connection with that number, returned with its slot lock held; null
// for 0, a free number or no server. conn_slot_unlock releases it.
Connection *conn_find_slot_locked(uint16_t number);
void conn_slot_unlock(Connection *connection);
// The non-internal connection of the current worker's database with that
// number, else a new connection without a user under that number (its
// rollback log attached); null when neither can be had. The worker is bound
// to the connection answered.
Connection *conn_for_recovery(uint16_t number);
// The connection of that number bound to the current worker for a unit of
// work (found under its slot lock, so a disconnect request cannot miss it);
// null when there is none or it is bound elsewhere. conn_unbind lets it go,
// and disconnects it when a disconnect request came meanwhile.
Connection *conn_bind_by_number(uint16_t number);
void conn_unbind(Connection *connection);
// The connections of a database (internal ones with include_internal), as
// the slot table holds them now.
std::vector<Connection *> connlist_of_db(const Database *db, bool include_internal);
// 1 when some non-internal connection of the database has a rollback log
// holding changes.
int conn_any_uncommitted(const Database *db);
// What undoes a connection's rollback log (the table code's undo actions);
// none installed: a rollback log with changes cannot be undone.
class UndoActions;
void conn_set_undo_actions(UndoActions *(*provider)(Connection *connection));

// The parent of a parallel-plan worker connection, else the connection.
Connection *conn_lock_owner(Connection *connection);
// The connection's number of uncommitted operations.
uint32_t conn_uncommitted_ops(const Connection *connection);
// The connection's snapshot, made on first use; null with entry 83 or 90
// raised when it cannot be had.
Snapshot *conn_snapshot_get(Connection *connection);
