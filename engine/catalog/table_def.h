// Table definitions: the in-memory definition of one table of one database
// (identity, kind, storage, columns, counters) and its lifecycle: made from
// catalog values and published in a chain, found and opened, released,
// closed, discarded, pinned, copied for schema changes and copied back.
//
// States of a definition:
//  - made: constructed with one reference, not yet published (finders of
//    its id wait on its queue while flag A bit 0 is clear);
//  - published: flag A bit 0 set; finders and concurrent makers use it;
//  - closed: off its chain, contents freed, flag E bit 1 set; references
//    still held keep the shell alive;
//  - deleted at the last release.
// The reference count changes only atomically. The chain's exclusive lock
// guards insertion, removal and the last-release recheck, so a definition
// whose count dropped to 0 is deleted only when no find took a reference
// meanwhile. The definition's light lock guards the publish bit, the wait
// queue and the autoincrement values; it is never held together with a
// chain's lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/itable.h"
#include "engine/catalog/mv_state.h"
#include "engine/log/log_table.h"
#include "engine/table/row_id.h"
#include "utils/tasking/light_lock.h"

class Database;
class Connection;
class BaseTableChain;
class a_table_layout;
struct InternedName;
struct an_index_ref;
struct DbTableCacheCounter;
class Task;

// Table ids.
enum : uint32_t {
    TABLE_ID_NONE = 0xFFFFFFFFu,
    TABLE_ID_DUMMY = 1000,
    TABLE_ID_FIRST_USER = 68,            // below: the catalog tables 1..67
    TABLE_ID_LAST_SHARED = 0xFFEFFFFFu,  // above: connection-private
    TABLE_ID_TEMP_BASE = 0xFFF00000u,
    TABLE_ID_TEMP_FIRST = 0xFFF00001u,
    TABLE_ID_TEMP_LAST = 0xFFFFFFFEu,
};
// The first table pages of ISYSTAB (2) and ISYSTABCOL (3) in dbspace 0.
enum : uint32_t { CAT_SYSTAB_FIRST_PAGE = 2 };
inline bool cat_is_system_table_id(uint32_t id) { return id < TABLE_ID_FIRST_USER; }
inline bool cat_is_private_table_id(uint32_t id) { return id > TABLE_ID_LAST_SHARED; }
// The name of catalog table id 1 to 67, else null.
const char *cat_system_table_name(uint32_t id);
// The catalog table whose name equals the text under the database's
// collation for names (a table of the system user with such a name takes
// that id); 0 when none.
uint32_t cat_system_table_id(const Database *db, const char *name);

// Table types.
enum : uint32_t {
    TABLE_TYPE_BASE = 1,
    TABLE_TYPE_MATERIALIZED_VIEW = 2,
    TABLE_TYPE_GLOBAL_TEMPORARY = 3,
    TABLE_TYPE_LOCAL_TEMPORARY = 4,
    TABLE_TYPE_VIEW = 21,
    TABLE_TYPE_BASE_MODE2 = 22,
    TABLE_TYPE_RESULT = 23,
    TABLE_TYPE_LAST_STORED = 20,  // types above it have no stored rows
};
// Server types.
enum : uint32_t { SERVER_TYPE_LOCAL = 1, SERVER_TYPE_PROXY = 3 };
enum : uint16_t { DBSPACE_TEMPORARY = 15 };
enum : int32_t { REMOTE_SERVER_LOCAL = -3, REMOTE_SERVER_NONE = -4 };

// Statuses (rows of the SQL error table).
enum : int {
    CAT_ST_OK = 715,
    CAT_ST_NOT_FOUND = 649,     // SQLCODE -141
    CAT_ST_NOT_GRANTED = 591,   // SQLCODE -210
    CAT_ST_TEMP_IDS_OUT = 311,  // SQLCODE -817
    CAT_ST_NULL_BITMAP = 388,   // SQLCODE -733
};

// Catalog state bits of the database.
enum : uint32_t {
    CAT_STATE_CATALOG_READY = 0x08,
    CAT_STATE_CATALOG_OPEN = 0x10,
    CAT_STATE_USER_TABLES = 0x40,
};

// Table flag bits.
enum : uint8_t {
    TAB_A_PUBLISHED = 0x01,
    TAB_A_INDEXES_LOADED = 0x02,
    TAB_A_ARTICLES_LOADED = 0x04,
    TAB_A_ARTICLES_LOADING = 0x08,
    TAB_A_ROW_LOCKS = 0x10,
    TAB_A_STAMP_PAGES = 0x20,
    TAB_A_RESULT_TABLE = 0x40,
    TAB_A_LOB_INDEX = 0x80,
    TAB_B_AUTOINCREMENT = 0x01,
    TAB_B_SHARED_PARTS = 0x02,
    TAB_B_DELETE_AT_COMMIT = 0x04,
    TAB_B_COMMIT_ACTION_3 = 0x08,
    TAB_B_SHARED_GLOBAL_TEMP = 0x10,
    TAB_B_REPLICATED = 0x20,
    TAB_B_TIMESTAMP_DEFAULT = 0x40,
    TAB_B_GENERATED_ID = 0x80,
    TAB_C_FULL_ROW_IMAGE = 0x01,
    TAB_C_KEEP_COLUMNS = 0x02,
    TAB_C_LAST_USER = 0x04,
    TAB_C_PINNED = 0x08,
    TAB_C_REMOTE_EXISTS = 0x10,
    TAB_C_HAS_DEFAULTS = 0x20,
    TAB_C_ANALYTIC_CHANGED = 0x40,
    TAB_D_IN_LOG_FILE = 0x01,
    TAB_D_LOGGED_SINCE_CHECKPOINT = 0x02,
    TAB_D_DUMMY = 0x04,
    TAB_D_CONSTRAINTS_READ = 0x10,
    TAB_D_NO_INDEXES = 0x20,
    TAB_D_STATS_CHANGED = 0x40,
    TAB_D_MV_STALE = 0x80,
    TAB_E_ENCRYPTED = 0x01,
    TAB_E_CLOSED = 0x02,
    TAB_F_VERSION_COPY = 0x01,
};

// Called after the lock is released when a global autoincrement column
// hands out a value within the last hundredth of its partition (the
// "GlobalAutoincrement" system event, with "TableName" and
// "RemainingValues"). Unset: nothing is fired.
using a_global_autoincrement_hook = void (*)(Database *db, uint32_t table_id, uint32_t remaining);
void cat_set_global_autoincrement_hook(a_global_autoincrement_hook hook);

class TableDef final : public ITable {
public:
    // A definition of the kind with one reference, not in a chain; the ids,
    // creator, row width, clustered index and free-space percentage are -1.
    TableDef(Database *db, uint32_t id);
    // Only for a definition that was never shared (on the stack of a test,
    // or unchained); shared ones go through Release.
    ~TableDef() override;
    TableDef(const TableDef &) = delete;
    TableDef &operator=(const TableDef &) = delete;

    int32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    // Drops one reference; the last one deletes the definition (after the
    // chain recheck). Answers the new count.
    int32_t Release() override;
    int32_t references() const { return refs_.load(); }
    // Destructor and free.
    void DeleteThis() override;

    // The rest of ITable (itable.h, itable.cpp).
    int QueryInterface(const void *interface_id, void **out) override;
    uint32_t TableId() override;
    uint16_t DbspaceId() override;
    uint32_t ColumnCount() override;
    a_page_number FirstTablePage() override;
    a_page_number LastTablePage() override;
    int32_t Creator() override;
    const char *TableName() override;
    uint32_t TableType() override;
    uint32_t ServerType() override;
    bool DeleteRowsOnCommit() override;
    bool RemoteObjectExists() override;
    const char *RemoteLocation() override;
    int32_t RemoteServerId() override;
    const char *ConstraintName(uint32_t constraint_id) override;
    a_check_spec *TableConstraints() override;
    bool NextTableConstraint(a_check_spec **position, pa_Statement **check, const void *heap, int *status) override;
    void FreeCompiledTree(a_heap_handle *heap) override;
    int ViewDefinition(void **tree) override;
    void ReleaseViewDefinition() override;
    int NextArticle(void **where, void **subscribe_by, int32_t *publication_id) override;
    uint64_t AnalyticCommitTxnId() override;
    uint64_t AnalyticTxnId() override;
    const uint8_t *AnalyticBlockMap(uint16_t *length) override;
    const uint8_t *AnalyticVdo(uint16_t *length) override;
    const uint8_t *AnalyticInfoLocation(uint16_t *length, uint32_t *record_id_size) override;
    uint64_t AnalyticCreateTime() override;
    uint64_t AnalyticUpdateTime() override;
    uint32_t AnalyticJoinId() override;
    bool AnalyticSetTxnIdNow() override;
    bool AnalyticSetBlockMap(const uint8_t *bytes, uint16_t length) override;
    bool AnalyticSetVdo(const uint8_t *bytes, uint16_t length) override;
    bool AnalyticSetInfoLocation(const uint8_t *bytes, uint16_t length, uint32_t record_id_size) override;
    bool AnalyticSetCreateTime(uint64_t value) override;
    bool AnalyticSetUpdateTime(uint64_t value) override;
    bool AnalyticSetJoinId(uint32_t value) override;
    int FindColumnByName(const char *name, a_column_def **column) override;
    int FindColumnById(uint32_t column_id, a_column_def **column) override;
    int FindIndexById(uint32_t index_id, an_index **index) override;
    uint32_t NextFreeIndexId(uint32_t *index_id) override;
    a_column_def *NextColumn(a_column_def *column) override;
    a_column_def *NextColumnById(a_column_def *column) override;
    int IsDefinition() override;
    int JoinIndexCount(uint32_t *count) override;
    an_index *PrimaryKey() override;
    int IsCatalogBacked() override;
    int NextForeignKey(SysFKey **key) override;
    int NextForeignKeyFromCatalog(const char *index_name, bool by_primary, SysFKey **key) override;
    int NextReferencingKey(SysFKey **key) override;
    int CheckAccess(const char *table_name) override;
    bool EnsureIndexesLoaded() override;

    // Inserts the column by ascending column id; false (nothing changed)
    // for a duplicate name while names are checked, a duplicate id, or a
    // nullable column whose bit would not fit the largest null bitmap (row
    // 388 raised).
    bool AddColumn(a_column_def *column);
    // Numbers the columns 0, 1, 2, ... in list order.
    void NumberColumns();
    // Frees every column (unless flag C bit 1) and clears the list.
    void FreeColumns();

    // The first of count new values of an autoincrement or global
    // autoincrement column; 0 when the column's domain or partition has no
    // room for them (the value is then unchanged).
    int64_t NextAutoincrement(a_column_def *column, uint32_t count);
    // Stores value into every autoincrement column.
    void SetAutoincrementAll(int64_t value);

    // Figures the optimizer and the cost model ask (table_stats.h): fixed
    // answers for a table without storage, else the connection's statistics
    // override or the layout's counters.
    uint64_t RowCount() const override;
    uint64_t RowCountMark() const;
    float TablePageCount() const;
    uint32_t ScaledPageCount() const;

    bool IsPublished() const { return (flags_a & TAB_A_PUBLISHED) != 0; }
    bool IsClosed() const { return (flags_e & TAB_E_CLOSED) != 0; }
    const char *NameText() const;

    Database *database;
    uint32_t table_id;
    uint64_t object_id = ~uint64_t(0);
    int32_t row_width = -1;
    LightLock lock = 0;
    BaseTableChain *chain = nullptr;
    TableDef *next_in_chain = nullptr;
    bool connection_owned = false;
    InternedName *name = nullptr;    // one reference held
    TaskQueue wait_queue = nullptr;  // tasks waiting for the publish
    uint16_t creating_connection = 0;
    uint16_t scope_level = 0;  // declared temporary tables
    a_column_def *columns = nullptr;
    uint32_t max_column_id = 0;
    std::vector<a_column_def *> column_order;  // empty: none
    uint32_t column_count = 0, nullable_count = 0;
    int32_t creator = -1;
    a_row_id catalog_row{0, 0, 0xFFFF};
    uint32_t object_status = 1;
    a_table_layout *layout = nullptr;
    // The table's index references (index_def.h), owned by the definition.
    an_index_ref *indexes = nullptr;
    // The task reading the index list (index_load.h), under the light lock.
    Task *index_loader = nullptr;
    uint8_t flags_a = 0, flags_b = 0, flags_c = 0, flags_d = 0;
    bool row_needs_saving = false;
    uint8_t flags_e = 0;
    uint16_t dbspace = 0;
    uint32_t table_type = TABLE_TYPE_BASE;
    uint32_t server_type = SERVER_TYPE_LOCAL;
    std::string remote_location;
    bool has_remote_location = false;
    int32_t remote_server_id = 0;
    uint64_t log_position = ~uint64_t(0);
    // The transaction log's own state of the table (its log key, whether
    // its definition record is in the current log file).
    LogTableState log_state;
    DbTableCacheCounter *cache_counter = nullptr;
    int32_t clustered_index_id = -1;
    int32_t pct_free = -1;
    uint64_t schema_version = 0;
    uint8_t flags_f = 0;
    bool check_names = true;
    // The table's CHECK constraints, loaded on first use (check_constraints.h;
    // flag D bit 4 once read), newest first.
    struct a_check_spec *checks = nullptr;
    // Records reached through ITable (itable.h), each owned; none when the
    // table has no such thing.
    an_analytic_info *analytic = nullptr;
    a_table_article *articles = nullptr;
    a_view_holder *view = nullptr;
    // A materialized view's state and the tables it depends on (mv_state.h).
    a_mv_state mv;
    a_mv_dependencies *mv_dependencies = nullptr;

    // Live definitions in the process (a test's leak and double-free check).
    static int32_t live_count();

private:
    std::atomic<int32_t> refs_{1};
};

// Seams of the parts that are built elsewhere, per database: how a
// definition's layout is made (the page store's), how an uncached table is
// loaded from the catalog (status 715 when loaded and published), whether
// a dbspace's file is open, and how a table's counters are written into its
// catalog rows (the checkpoint's save of one table; false when a catalog
// write failed, the error pending). Unset: no layout can be made, nothing
// is loaded (649), a dbspace counts as open when the file set has it, and
// no counters are written.
struct a_catalog_seams {
    a_table_layout *(*make_layout)(TableDef *def) = nullptr;
    TableDef *(*load_table)(Database *db, uint32_t table_id, bool compile, int *status) = nullptr;
    bool (*dbspace_open)(Database *db, uint16_t dbspace) = nullptr;
    bool (*save_counters)(TableDef *def) = nullptr;
};
void cat_set_seams(Database *db, const a_catalog_seams *seams);

// Catalog values a definition is made from (an ISYSTAB row and its page
// lists in their text form; null lists are empty sets).
struct a_table_values {
    const char *name = nullptr;
    uint32_t table_type = TABLE_TYPE_BASE;
    bool shared = false;  // share_type 4
    uint32_t server_type = SERVER_TYPE_LOCAL;
    uint16_t dbspace = 0;
    uint64_t object_id = ~uint64_t(0);
    int32_t creator = 0;
    uint32_t table_id = TABLE_ID_NONE;
    uint64_t row_count = 0;
    uint32_t table_pages = 0, ext_pages = 0;
    const uint8_t *tab_page_list = nullptr;
    uint32_t tab_page_list_length = 0;
    const uint8_t *ext_page_list = nullptr;
    uint32_t ext_page_list_length = 0;
    int32_t pct_free = -1;
    int32_t clustered_index_id = -1;
    uint64_t last_modified = 0;
    bool encrypted = false;
};

// Allocates a definition; with_layout has the layout made for it.
TableDef *cat_table_new(Database *db, uint16_t dbspace, uint32_t table_type, uint32_t server_type, bool with_layout);
// Makes a definition from catalog values and publishes it in its chain;
// status 0, or 1 with null when the table cannot be used, or 1 with another
// task's published definition of the id (callers use the answer either way).
TableDef *cat_table_make(Database *db, const a_table_values &values, int *status);
// The definition's layout takes the storage values (counts, page lists) of
// its catalog row, whoever else holds the layout. False when a page list
// cannot be read.
bool cat_table_reload_storage(TableDef *def, const a_table_values &values);
// Sets flag A bit 0 and wakes every waiter.
void cat_table_publish(TableDef *def);
// A loaded definition with a reference: the current connection's chain
// first, then, for shared ids, the database's chain (waiting until the one
// found there is published). Null when none.
TableDef *cat_table_find_loaded(Database *db, uint32_t table_id);
// Locks the table in the mode (0x20000 shared schema, 0x8000 exclusive,
// 0x10000 intent; only tried with try_only: 591 when not granted), then
// finds or loads it. Null with the status when it cannot be opened.
TableDef *cat_open_table(Database *db, int *status, uint32_t table_id, uint32_t lock_mode, bool compile, bool try_only);
TableDef *cat_find_table(Database *db, uint32_t table_id, uint32_t lock_mode, bool compile, bool try_only);
// Off the chain, contents freed, flag E bit 1; then the chain's reference
// goes (or the definition is deleted at once when it was never chained).
void cat_table_close(TableDef *def);
// After a drop, truncate or change: without keep_counters the table's
// counters are written into its catalog rows first (the seam's save);
// temporary tables empty their indexes and free their pages, with
// keep_counters another table's row count mark becomes its row count; the
// name-cache entry goes, then the definition is closed.
void cat_table_discard(TableDef *def, bool keep_counters);
// Ids 0 to 7: the definition becomes the database's pinned one.
void cat_table_pin_catalog(TableDef *def);
// Database stop: closes every definition of every chain and the pinned ones.
void cat_table_unpin_all(Database *db);
void cat_table_renumber_columns(TableDef *def);
void cat_table_set_name(TableDef *def, const char *text);
void cat_table_stamp_version(TableDef *def);
bool cat_table_version_older(const TableDef *def, uint64_t version);
// The connection's next temporary table id; at the last one row 311 is
// raised and TABLE_ID_NONE answered.
uint32_t cat_temp_table_id_next(Connection *conn);
void cat_temp_table_id_reset(Connection *conn);
// A private copy of every field for a schema change, and the copy back.
TableDef *cat_table_shadow_copy(TableDef *def);
void cat_table_copy_back(TableDef *shared, TableDef *shadow);
// The connection ends: closes its private definitions.
void cat_connection_close_tables(Connection *conn);
// The definition user no longer shares the layout; the last one deletes it
// (and the database's slot of a catalog table stops naming it). A null
// layout is ignored.
void cat_layout_drop_use(TableDef *user, a_table_layout *layout);
// The chain a definition of the id and kind is published in.
BaseTableChain *cat_chain_for(Database *db, uint32_t table_id, uint32_t table_type, bool shared);
