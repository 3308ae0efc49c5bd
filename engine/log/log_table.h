// What the transaction log needs of a table definition and of a row, as a
// small interface that the table definitions implement: the table's id,
// type, creator and names, its columns (number, domain, maximum length,
// nullable, name), its unique indexes for the choice of the log key, its
// publication articles, and the log's own per-table state. Rows are read
// through views that answer one value per column position (null pointer =
// the row does not define the column).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/values/value.h"

// Table types that are never logged: temporary tables (3, 4) and result
// tables made by the engine (23).
enum : uint8_t { LOG_TABLE_TEMPORARY = 3, LOG_TABLE_TEMPORARY_SHARED = 4, LOG_TABLE_RESULT = 23 };

struct LogColumn {
    uint16_t number;      // column number within the table
    uint16_t domain;      // domain code of its values
    uint32_t max_length;  // maximum length in bytes (string domains)
    bool nullable;
    std::string name;
    // A declared length that counts characters (0: it counts bytes, or the
    // domain is a long one), and whether the column's characters are UTF-8
    // sequences (else one byte each).
    uint32_t char_length = 0;
    bool multibyte = false;
};

struct LogUniqueIndex {
    uint32_t number;                      // index number within the table
    std::vector<uint16_t> column_numbers;  // key columns in key order
};

// A publication article as the definition record lists it.
struct LogArticle {
    uint32_t publication_id;
    bool has_where;  // the texts are written when present
    std::string where_text;
    bool has_subscribe_by;
    std::string subscribe_by_text;
    std::vector<uint16_t> column_numbers;
};

// The log's own fields of a table definition. definition_flags bit 0: the
// definition record is in the current log file (at definition_position);
// bit 1: the definition or a reference was written since the last checkpoint.
struct LogTableState {
    bool key_chosen = false;
    bool has_key = false;
    std::vector<uint16_t> key_columns;  // positions into the column list
    bool full_row = false;
    uint8_t definition_flags = 0;
    uint64_t definition_position = 0;
    // The log file and checkpoint interval the flags belong to: flags kept
    // for an earlier file or interval count as cleared (RedoLog epochs), so
    // a new file or a checkpoint clears them without walking every table.
    uint32_t file_epoch = 0;
    uint32_t checkpoint_epoch = 0;
};

class LogTable {
public:
    virtual ~LogTable() = default;
    virtual uint32_t TableId() const = 0;
    virtual uint8_t TableType() const = 0;
    virtual uint32_t Creator() const = 0;
    // The creator's user name; null when the creator cannot be found.
    virtual const char *OwnerName() const = 0;
    virtual const std::string &Name() const = 0;
    virtual const std::vector<LogColumn> &Columns() const = 0;
    virtual const std::vector<LogUniqueIndex> &UniqueIndexes() const = 0;
    virtual const std::vector<LogArticle> &Articles() const = 0;
    virtual bool Replicated() const = 0;
    virtual bool Encrypted() const = 0;
    virtual uint64_t RowCount() const = 0;
    virtual LogTableState &LogState() = 0;
};

// One row: the value of the column at a position of the column list, or
// null when the row does not define it.
class LogRow {
public:
    virtual ~LogRow() = default;
    virtual const a_value *Value(uint32_t position) const = 0;
};

// One article of the row being written, evaluated by the row writer through
// its old-row and new-row views: whether the row qualifies before and after
// the change, and the subscribe by values (when the article has one).
struct LogArticleUse {
    bool qualifies_before = false;
    bool qualifies_after = false;
    const a_value *before_value = nullptr;
    const a_value *after_value = nullptr;
};

// The row writer's per-row state the row records are written from.
struct LogRowContext {
    LogTable *table = nullptr;
    const LogRow *old_row = nullptr;
    const LogRow *new_row = nullptr;
    // Changed column positions; null = every column counts as changed.
    const std::vector<bool> *changed = nullptr;
    bool log_every_column = false;  // first flag: entries for every column
    bool second_form = false;       // second flag: update written as opcode 28
    std::vector<LogArticleUse> articles;
};

// What the log needs of a procedure whose calls are replicated: its id,
// creator and names, and its parameters of kind 0 (the ones a call passes
// values for), in parameter order. The definition record's parameter count
// and the call record's bitmap both follow this list, so they always agree.
struct LogParameter {
    std::string name;
    uint16_t domain;  // catalog domain id
};

class LogProcedure {
public:
    virtual ~LogProcedure() = default;
    virtual uint32_t ProcedureId() const = 0;
    virtual uint32_t Creator() const = 0;
    // The creator's user name; null when the creator cannot be found.
    virtual const char *OwnerName() const = 0;
    virtual const std::string &Name() const = 0;
    virtual const std::vector<LogParameter> &Parameters() const = 0;
    // Calls of the procedure are logged (its flag byte bit 2).
    virtual bool CallsLogged() const = 0;
    // Flags bit 0: definition in this log file; bit 1: told since the last
    // checkpoint (with the same epochs as a table's).
    virtual LogTableState &LogState() = 0;
};
