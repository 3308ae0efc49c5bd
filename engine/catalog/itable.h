// ITable: what everything outside the catalog asks of a table definition,
// as one interface whose operations sit in a fixed slot order (0 to 55).
// TableDef implements it (itable.cpp), mostly over the catalog's own
// services: the column and index walks, the constraint list, the figures of
// table_stats.h, the foreign-key walks and the access check of
// table_interface.h, the index loading of catalog_load.h.
//
// Besides the fields of TableDef the interface reaches three records a
// definition may own (each freed with the definition's contents):
//  - the analytic-store info record (`an_analytic_info`, the row of the
//    table's analytic-store entry): getters answer 0 or null without one,
//    the setters need one and each sets flag C bit 6 (it must be saved);
//  - the publication articles (`a_table_article`, loaded flag A bit 2):
//    NextArticle keeps the two expressions of the article it returned
//    locked until the next call names that article again;
//  - the compiled view definition (`a_view_holder`): ViewDefinition locks
//    it, ReleaseViewDefinition drops that lock.
//
// Foreign-key walks hand out key descriptions (`SysFKey`, foreign_key.h)
// through an in/out pointer: null starts a walk, each call releases the key
// it was given and answers the next one with a reference of its own; past
// the last key the pointer comes back null. Each walk answers its own side.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "engine/store/db_page.h"
#include "engine/store/heap.h"

class TableDef;
class SysFKey;
class a_column_def;
class an_index;
struct a_check_spec;
struct a_interface_id;
struct pa_Statement;

extern const a_interface_id kITableId;

// The analytic-store info record of a table.
struct an_analytic_info {
    uint64_t commit_txn_id = 0;
    uint64_t txn_id = 0;
    std::vector<uint8_t> block_map;  // at most 0xFFFF bytes each
    std::vector<uint8_t> vdo;
    std::vector<uint8_t> info_location;
    uint32_t info_record_id_size = 0;
    uint32_t join_id = 0;
    uint64_t create_time = 0;
    uint64_t update_time = 0;
};

// A compiled expression of an article: its tree and its lock count (a
// reader holds it while it evaluates the tree).
struct an_article_expr {
    void *tree = nullptr;
    std::atomic<int32_t> locks{0};
    // The heap the tree was parsed into when the loader made it (freed with
    // the expression); 0 when the tree lives elsewhere.
    a_heap_handle heap = 0;
};

// A publication article of a table.
// One column of an article: the table column's number (as its a_column_def
// numbers it).
struct an_article_column {
    an_article_column *next = nullptr;
    uint32_t column_number = 0;
};

struct a_table_article {
    a_table_article *next = nullptr;
    int32_t publication_id = -1;
    an_article_expr *where = nullptr;         // owned; none without a WHERE
    an_article_expr *subscribe_by = nullptr;  // owned; none without SUBSCRIBE BY
    an_article_column *columns = nullptr;     // owned; in the reverse of the catalog's order
};

// A view's compiled definition: the heap holding it, its root and the
// count of readers holding it.
struct a_view_holder {
    a_heap_handle heap = 0;
    void *tree = nullptr;
    std::atomic<int32_t> locks{0};
};

class ITable {
public:
    // ---- the operations, in slot order ----
    // 0: 1 with a reference in *out for the ids of ITable and OVUnknown,
    // else 0 (and *out null).
    virtual int QueryInterface(const void *interface_id, void **out) = 0;
    // 1, 2: the new reference count (the last release destroys the table).
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // 3-16: identity, kind, figures and remote location.
    virtual uint32_t TableId() = 0;
    virtual uint16_t DbspaceId() = 0;
    virtual uint64_t RowCount() const = 0;
    virtual uint32_t ColumnCount() = 0;
    // The first and last page of the table-page set (0 when none).
    virtual a_page_number FirstTablePage() = 0;
    virtual a_page_number LastTablePage() = 0;
    virtual int32_t Creator() = 0;
    virtual const char *TableName() = 0;
    virtual uint32_t TableType() = 0;
    virtual uint32_t ServerType() = 0;
    virtual bool DeleteRowsOnCommit() = 0;
    virtual bool RemoteObjectExists() = 0;
    virtual const char *RemoteLocation() = 0;
    virtual int32_t RemoteServerId() = 0;
    // 17: the name of the table constraint with the id among those read
    // so far; null when the list was not read or has no such constraint.
    virtual const char *ConstraintName(uint32_t constraint_id) = 0;
    // 18: the table constraint list, read on first use.
    virtual a_check_spec *TableConstraints() = 0;
    // 19: the constraint after *position (the first for null) and its
    // condition parsed into the heap; false at the end or when the
    // condition does not parse (its status in *status).
    virtual bool NextTableConstraint(a_check_spec **position, pa_Statement **check, const void *heap,
                                     int *status) = 0;
    // 20: destroys the heap holding a compiled tree and clears the handle.
    virtual void FreeCompiledTree(a_heap_handle *heap) = 0;
    // 21, 22: the compiled view tree, locked (1), or 0 and null when the
    // definition holds none; the release drops one lock.
    virtual int ViewDefinition(void **tree) = 0;
    virtual void ReleaseViewDefinition() = 0;
    // 23: always 1; *publication_id -1 when there is no further article.
    virtual int NextArticle(void **where, void **subscribe_by, int32_t *publication_id) = 0;
    // 24-31: the analytic-store record (0 or null without one).
    virtual uint64_t AnalyticCommitTxnId() = 0;
    virtual uint64_t AnalyticTxnId() = 0;
    virtual const uint8_t *AnalyticBlockMap(uint16_t *length) = 0;
    virtual const uint8_t *AnalyticVdo(uint16_t *length) = 0;
    virtual const uint8_t *AnalyticInfoLocation(uint16_t *length, uint32_t *record_id_size) = 0;
    virtual uint64_t AnalyticCreateTime() = 0;
    virtual uint64_t AnalyticUpdateTime() = 0;
    virtual uint32_t AnalyticJoinId() = 0;
    // 32-38: its setters; each answers false (nothing set, an internal
    // error raised) when the definition has no record.
    virtual bool AnalyticSetTxnIdNow() = 0;
    virtual bool AnalyticSetBlockMap(const uint8_t *bytes, uint16_t length) = 0;
    virtual bool AnalyticSetVdo(const uint8_t *bytes, uint16_t length) = 0;
    virtual bool AnalyticSetInfoLocation(const uint8_t *bytes, uint16_t length, uint32_t record_id_size) = 0;
    virtual bool AnalyticSetCreateTime(uint64_t value) = 0;
    virtual bool AnalyticSetUpdateTime(uint64_t value) = 0;
    virtual bool AnalyticSetJoinId(uint32_t value) = 0;
    // 39-44: columns and indexes.
    virtual int FindColumnByName(const char *name, a_column_def **column) = 0;
    virtual int FindColumnById(uint32_t column_id, a_column_def **column) = 0;
    virtual int FindIndexById(uint32_t index_id, an_index **index) = 0;
    virtual uint32_t NextFreeIndexId(uint32_t *index_id) = 0;
    virtual a_column_def *NextColumn(a_column_def *column) = 0;
    virtual a_column_def *NextColumnById(a_column_def *column) = 0;
    // 45.
    virtual int IsDefinition() = 0;
    // 46: 1 with the count of the table's join-index rows, 0 (count 0)
    // when that catalog table cannot be opened.
    virtual int JoinIndexCount(uint32_t *count) = 0;
    // 47, 48.
    virtual an_index *PrimaryKey() = 0;
    virtual int IsCatalogBacked() = 0;
    // 49-51: the foreign-key walks (1 when the walk ran, 0 when a catalog
    // table or the key could not be had).
    virtual int NextForeignKey(SysFKey **key) = 0;
    virtual int NextForeignKeyFromCatalog(const char *index_name, bool by_primary, SysFKey **key) = 0;
    virtual int NextReferencingKey(SysFKey **key) = 0;
    // 52: 1 when the table opens with the shared schema lock, else 0 with
    // the open's status raised for the name.
    virtual int CheckAccess(const char *table_name) = 0;
    // 53.
    virtual bool EnsureIndexesLoaded() = 0;
    // 54, 55.
    virtual ~ITable() = default;
    virtual void DeleteThis() = 0;
};

// Frees the analytic record, the articles and the view holder of a
// definition (its teardown and its close).
void cat_table_free_interface_records(TableDef *def);
