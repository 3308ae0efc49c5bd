// The reading side of the transaction log: every record the record writer
// emits (opcodes 0 to 51, the legacy forms included) decoded field by field
// from a RedoLog in reading mode into a LogRecord, in the layouts the writer
// uses (log_record_writer.cpp, log_statement_records.cpp).
//
// A record is decoded whole before anything acts on it, so a record cut off
// by the end of the log is never applied. Next answers:
//   LOG_READ_RECORD  a complete record;
//   LOG_READ_END     the readable log ended between records or inside the
//                    last one (a torn end: nothing of that record counts);
//   LOG_READ_FAILED  the log cannot be read on: a damaged page with intact
//                    pages after it, or bytes that are no record of this
//                    log (an opcode above 51, a row record of a table never
//                    defined, an impossible field). Reading stops there;
//                    error() says why and status() gives (1, -29989).
//
// Row records are decoded with the table the resolver gives for their table
// id (the definition as it now is, with its own column numbers and log key),
// or else with the table definition record (opcode 0) read last for that id
// in this log. A definition record is always read by its own column count,
// key count and articles, whatever the table is like today.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/log/log_table.h"
#include "utils/unix/os_file.h"

class RedoLog;

// A value read from a log, released with its holder.
struct LogValue {
    a_value v;
    LogValue() { val_init(v); }
    ~LogValue() { val_release(v); }
    LogValue(LogValue &&o) noexcept {
        val_init(v);
        val_move(v, o.v);
    }
    LogValue &operator=(LogValue &&o) noexcept {
        if (this != &o) val_move(v, o.v);
        return *this;
    }
    LogValue(const LogValue &) = delete;
    LogValue &operator=(const LogValue &) = delete;
    bool is_null() const { return v.null != 0; }
};

// A short name with its quoting flag (bit 7 of the length byte).
struct LogName {
    std::string text;
    bool quoted = false;
};

// Values by column position of the table a record was read with; set says
// which positions the record gave (a row image sets every column, a row key
// only the key's columns).
struct LogRowValues {
    std::vector<LogValue> values;
    std::vector<uint8_t> set;
    void Reset(size_t columns) {
        values.clear();
        values.resize(columns);
        set.assign(columns, 0);
    }
};

// One entry of an update record or of a rollback log's changed-column
// image: the column (number and position in the table's column list), the
// descriptor's second bit (always set in the transaction log), and the
// value (null when the descriptor says NULL).
struct LogColumnChange {
    uint16_t number = 0;
    uint32_t position = 0;
    bool second_set = false;
    LogValue value;
};

// One article's state byte of a row record, with the values it carries.
struct LogArticleState {
    uint8_t state = 0;
    std::vector<LogValue> values;
};

// A table as its definition record (opcode 0) describes it. The record
// carries no column numbers: columns are numbered by their position.
class LogDefinitionImage final : public LogTable {
public:
    uint32_t id = 0;
    LogName owner, name;
    std::vector<LogColumn> columns;
    std::vector<uint8_t> column_quoted;  // each column name's quoting flag
    std::vector<uint32_t> key_numbers;  // column numbers of the log key
    std::vector<LogArticle> articles;
    bool replicated = false;
    LogTableState state;

    // Settles the log state from the record's key and the articles (and
    // the replicated mark when one followed).
    void SettleKey();
    uint32_t TableId() const override { return id; }
    uint8_t TableType() const override { return 1; }
    uint32_t Creator() const override { return 0; }
    const char *OwnerName() const override { return owner.text.c_str(); }
    const std::string &Name() const override { return name.text; }
    const std::vector<LogColumn> &Columns() const override { return columns; }
    const std::vector<LogUniqueIndex> &UniqueIndexes() const override { return no_indexes_; }
    const std::vector<LogArticle> &Articles() const override { return articles; }
    bool Replicated() const override { return replicated; }
    bool Encrypted() const override { return false; }
    uint64_t RowCount() const override { return 0; }
    LogTableState &LogState() override { return state; }

private:
    std::vector<LogUniqueIndex> no_indexes_;
};

// The event record's local time.
struct LogEventTime {
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint32_t microseconds = 0;
};

// A decoded record. Which fields an opcode fills:
//   0 definition; 40 number (object id), first (definition position), byte
//   (object kind); 23 nothing (the definition is marked replicated);
//   1 articles, row (image); 2, 28, 14 articles, row (key), changes; 27 row
//   (key), changes; 3, 32 articles, row (key);
//   5, 17 number (count); 6, 7, 15, 16, 20, 21, 29, 30, 34, 35, 37, 38, 39,
//   44, 46 nothing; 33 data;
//   8 user, minute; 47 user; 9, 10, 11, 48, 51 minute; 49 user, first
//   (begin position); 12, 50 minute, first (previous checkpoint), second
//   (oldest begin);
//   4, 13, 36 user, text, flags[0..3]; 18, 22 number; 26 number, text;
//   24 number (procedure id), owner, name, parameters; 19 number (procedure
//   id), arguments; 25 number (publication id), text, flags[0..1], ids
//   (subscribers); 31 number (remote user), byte (flag byte), first and
//   second (all ones when absent); 41 event_time, event_type, byte, texts;
//   42 number (value), byte; 43 number (u16 field), data; 45 byte (subtype),
//   texts, number.
struct LogRecord {
    uint8_t opcode = 0;
    uint8_t header = 0;
    uint64_t position = 0;  // log position of the header byte
    uint32_t table_id = 0;  // the record's table (inherited when the header omits it)
    uint16_t connection = 0;
    bool table_given = false;       // the header carried the table id
    bool connection_given = false;  // the header carried the connection number
    LogTable *table = nullptr;      // the table row records were read with

    LogName user, owner, name;
    uint32_t minute = 0;
    uint32_t number = 0;
    uint64_t first = 0, second = 0;
    uint8_t byte = 0;
    uint8_t flags[4] = {0, 0, 0, 0};
    std::string text;
    std::vector<std::string> texts;
    std::vector<uint8_t> data;
    std::vector<uint32_t> ids;
    LogEventTime event_time;
    uint16_t event_type = 0;
    std::shared_ptr<LogDefinitionImage> definition;
    std::vector<LogParameter> parameters;
    std::vector<uint8_t> parameter_quoted;  // procedure definition: each name's quoting flag
    std::vector<LogArticleState> articles;
    LogRowValues row;
    bool key_is_image = false;
    std::vector<LogColumnChange> changes;
    // Procedure call: one slot per parameter, set when a value was given.
    LogRowValues arguments;

    // Empties every field for the next record.
    void Clear();
};

enum LogReadResult : int { LOG_READ_FAILED = -1, LOG_READ_END = 0, LOG_READ_RECORD = 1 };

// The definition a row record is read with, by table id (null: use the
// definition record of the log).
using LogTableResolver = std::function<LogTable *(uint32_t table_id)>;

class LogReader {
public:
    // Reads from where the log's reading position stands.
    explicit LogReader(RedoLog *log);
    void set_table_resolver(LogTableResolver resolver) { resolver_ = std::move(resolver); }

    LogReadResult Next(LogRecord *r);
    // Where the last record began (page identifier, offset): after a torn
    // end the log is cut back there.
    uint32_t record_page() const { return record_page_; }
    uint16_t record_offset() const { return record_offset_; }
    const std::string &error() const { return error_; }
    // (1, 0) while reading is good or ended cleanly; (1, -29989) or the log
    // file's own error once it failed.
    OSStatus status() const;
    // The definition record read last for a table, or null.
    LogDefinitionImage *Definition(uint32_t table_id);

    // Field readers: false when the log ended (or failed) before the field
    // was whole; reading is not good from then on.
    bool good() const { return good_; }
    bool ReadBytes(void *destination, uint32_t n);
    bool ReadU8(uint8_t *v);
    bool ReadU16(uint16_t *v);
    bool ReadU32(uint32_t *v);
    bool ReadPair(uint64_t *v);
    bool ReadName(LogName *name);
    bool SkipName();
    bool ReadShortBytes(std::string *s);
    bool ReadLongText(std::string *s);
    bool SkipLongText();
    // A value of the domain in its stored form; with null, only sets the
    // value to null of that domain.
    bool ReadValue(LogValue *value, bool null, int domain);
    // A value read as the long character domain and dropped.
    bool SkipValue();
    bool ReadRowImage(LogTable *t, LogRowValues *row);
    // A row key: a row image when full (or the table logs full images),
    // else the log key's values.
    bool ReadRowKey(LogTable *t, bool full, LogRowValues *row, bool *image);
    bool ReadArticleStates(LogTable *t, bool update, std::vector<LogArticleState> *states);
    // Entries of u16 descriptors (bits 0-12 column number, 13 second bit,
    // 14 NULL, 15 last) each followed by its value unless NULL; columns are
    // found forward from the previous entry's.
    bool ReadColumnChanges(LogTable *t, std::vector<LogColumnChange> *changes);

private:
    bool Fail(const std::string &why);
    LogTable *RowTable(uint32_t table_id);
    bool ReadDefinition(LogRecord *r);
    bool ReadRowRecord(LogRecord *r);
    bool ReadEvent(LogRecord *r);
    bool ReadBody(LogRecord *r);

    RedoLog *log_;
    LogTableResolver resolver_;
    bool good_ = true;
    bool failed_ = false;
    std::string error_;
    uint32_t record_page_ = 0;
    uint16_t record_offset_ = 0;
    uint32_t table_id_ = 0;
    uint16_t connection_ = 0;
    std::map<uint32_t, std::shared_ptr<LogDefinitionImage>> definitions_;
    std::map<uint32_t, std::vector<LogParameter>> procedures_;
};

// A string of n bytes held in memory whatever its length (one temporary
// string while a heap piece holds it, else a balanced concatenation of such
// pieces); null when memory cannot hold it. The caller owns the reference.
class a_string;
a_string *log_string_of_bytes(const uint8_t *bytes, size_t n);

// Reads a changed-column image held in memory (a rollback log's update
// record) with the column domains the callback gives by column number
// (negative: no such column). False when the image is cut short or names
// an unknown column.
bool log_read_column_image(const uint8_t *bytes, size_t n, const std::function<int(uint16_t column)> &domain_of,
                           std::vector<LogColumnChange> *changes);
