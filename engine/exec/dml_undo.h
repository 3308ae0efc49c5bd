// What the rollback log's undo and commit walks do to the tables: the row
// changes go through a DML writer of the record's table (an inserted row
// deleted with its index keys, a deleted row and its keys restored, old
// column values written back with the affected keys), and the commit
// removes the rows its deletes marked. Installed as the connections' undo
// actions the first time a writer is made.
#pragma once

#include <stdint.h>

#include "engine/log/undo_log.h"

class Connection;
class TableDef;

class DmlUndoActions final : public UndoActions {
public:
    explicit DmlUndoActions(Connection *connection) : conn_(connection) {}
    void SetConnection(Connection *connection) { conn_ = connection; }

    // The loaded definition of a table a record names (at recovery, loaded
    // through the catalog), its indexes loaded, with a reference; null when
    // it is not there or its indexes cannot be read.
    TableDef *FindTable(uint32_t table_id);

    bool Recovering() const override;
    int ColumnDomain(uint32_t table_id, uint16_t column) override;
    void DeleteRow(const UndoRecord &r, bool temporary, bool partial) override;
    void RestoreRow(const UndoRecord &r, bool temporary) override;
    void UndoUpdate(const UndoRecord &r, bool temporary) override;
    void DropCreatedTable(uint32_t table_id) override;
    void DropCreatedIndex(uint32_t table_id, uint32_t index_id) override;
    void DiscardDefinition(uint32_t table_id) override;
    void EmptyTableAgain(uint32_t table_id) override;
    void CommitInsert(const UndoRecord &r, uint32_t minute, uint64_t version) override;
    void CommitDelete(const UndoRecord &r, uint32_t minute, uint64_t version) override;
    void CommitUpdate(const UndoRecord &r, uint32_t minute, uint64_t version) override;
    void CommitTemporaryDelete(const UndoRecord &r) override;
    uint32_t CommitMinute() override;
    uint64_t NextVersion() override;

private:
    Connection *conn_;
};

// Internal errors of the walks: a record names a table that cannot be found.
enum : uint32_t {
    DML_UNDO_ERR_TABLE_MISSING = 100700,
    DML_UNDO_ERR_UPDATED_TABLE_MISSING = 100703,
    DML_UNDO_ERR_COMMIT_TABLE_MISSING = 100706,
    DML_UNDO_ERR_INDEX_TABLE_MISSING = 100709,
};

// The actions for a connection (one object per thread, pointed at it).
UndoActions *dml_undo_actions(Connection *connection);
// Makes dml_undo_actions the connections' undo actions (once).
void dml_install_undo_actions();
