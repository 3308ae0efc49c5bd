// Column definitions: the in-memory description of one column of a table
// (identity, name, typed domain, nullability, default and the special
// defaults that generate values, compute text, statistics record), seen by
// the rest of the engine through IColumn. A column lives on exactly one
// table's list, ordered by ascending column id, and dies with the table.
// The autoincrement value changes only under the owning table's light lock.
#pragma once

#include <stdint.h>

#include <string>

#include "utils/tasking/rwlock.h"

class TableDef;
class Database;

// Column flags A.
enum : uint8_t {
    COL_A_NULLS = 0x01,
    COL_A_UNIQUE_KEY = 0x02,
    COL_A_KEPT = 0x04,
    COL_A_AUTOINCREMENT = 0x08,
    COL_A_GLOBAL_AUTOINCREMENT = 0x10,
    COL_A_TIMESTAMP = 0x20,
    COL_A_UTC_TIMESTAMP = 0x40,
    COL_A_LAST_USER = 0x80,
};
// Column flags B.
enum : uint8_t {
    COL_B_ROW_ID_DEFAULT = 0x01,
    COL_B_COMPUTED = 0x02,
    COL_B_CHECKS_LOADED = 0x04,
    COL_B_CATALOG = 0x08,
    COL_B_NEW = 0x10,
    COL_B_COMPRESSED = 0x20,
    COL_B_COLLECT_STATS = 0x40,
    COL_B_STATS_CHANGED = 0x80,
};
// Column flags C.
enum : uint8_t { COL_C_LOB_INDEX = 0x02 };

constexpr uint64_t COL_NO_OBJECT_ID = ~uint64_t(0);
enum : uint32_t { COL_NO_NUMBER = 0xFFFF };
enum : int16_t { COL_INLINE_NOT_GIVEN = -2 };

// Domain codes the column code names.
enum : uint32_t {
    DOM_TINYINT = 2,
    DOM_SMALLINT = 3,
    DOM_UNSIGNED_SMALLINT = 4,
    DOM_INT = 5,
    DOM_UNSIGNED_INT = 6,
    DOM_NUMERIC = 9,
    DOM_DECIMAL = 10,
    DOM_FLOAT = 11,
    DOM_DOUBLE = 12,
};

// A typed domain: the domain code, the user type (none: 0), and a length or
// a precision and scale.
struct a_typed_domain {
    uint32_t code = 0;
    uint16_t user_type_id = 0;
    uint16_t length = 0;
    uint8_t precision = 0, scale = 0;
    uint32_t word = 0;
};

// What a column's statistics holder keeps of its histogram: an object the
// statistics layer makes, counted: the holder holds one reference, and a
// user that found it through the holder holds another until it is done, so
// that dropping or unloading the histogram never frees it under a user.
class a_column_histogram {
public:
    virtual ~a_column_histogram() = default;
    void Ref() { __atomic_fetch_add(&refs_, 1, __ATOMIC_ACQ_REL); }
    // Drops one reference; the last one deletes the object.
    void Unref() {
        if (__atomic_sub_fetch(&refs_, 1, __ATOMIC_ACQ_REL) == 0) delete this;
    }
    int References() const { return __atomic_load_n(&refs_, __ATOMIC_ACQUIRE); }

private:
    int refs_ = 1;
};

// Holder flags: 0x01 changed (must be written), 0x02 checked (the catalog
// was consulted), 0x04 present (a histogram exists), 0x08 resident (the
// object is in memory), 0x10 used since the last idle pass; bits 5-7
// belong to other users.
enum : uint8_t {
    STATS_CHANGED = 0x01,
    STATS_CHECKED = 0x02,
    STATS_PRESENT = 0x04,
    STATS_RESIDENT = 0x08,
    STATS_USED = 0x10,
    STATS_INSTALLED = STATS_PRESENT | STATS_RESIDENT | STATS_USED,
};

// A column's statistics holder: the task read/write lock guarding the
// histogram pointer and the flags, the remembered density (-1 unknown),
// the histogram (the statistics layer's; none until loaded), the back
// pointer and the flags. The flags are read and written atomically; the
// pointer changes only under the lock held exclusively.
struct a_column_stats {
    TaskRwLock lock;
    double density = -1.0;
    a_column_histogram *histogram = nullptr;
    const void *column = nullptr;
    uint8_t flags = 0;
    a_column_stats() { tsk_rwlock_init(&lock); }
    ~a_column_stats() {
        if (histogram) histogram->Unref();
    }
    a_column_stats(const a_column_stats &) = delete;
    a_column_stats &operator=(const a_column_stats &) = delete;
    uint8_t Flags() const { return __atomic_load_n(&flags, __ATOMIC_ACQUIRE); }
    void SetFlags(uint8_t bits) { __atomic_fetch_or(&flags, bits, __ATOMIC_ACQ_REL); }
    void ClearFlags(uint8_t bits) { __atomic_fetch_and(&flags, static_cast<uint8_t>(~bits), __ATOMIC_ACQ_REL); }
};

class IColumn {
public:
    virtual uint32_t table_id() const = 0;
    virtual uint32_t column_id() const = 0;
    virtual uint32_t column_number() const = 0;
    virtual uint32_t domain_code() const = 0;
    virtual bool allows_null() const = 0;
    virtual uint32_t width() const = 0;
    virtual uint32_t scale() const = 0;
    virtual const char *name() const = 0;
    virtual const char *default_text() const = 0;
    virtual uint16_t user_type_id() const = 0;
    virtual bool has_row_id_default() const = 0;
    virtual bool next_check(void **cursor, void **expression) = 0;
    virtual const char *check_name(uint32_t constraint_id) = 0;
    virtual void *checks() = 0;
    virtual bool parse_compute(void **tree) = 0;
    virtual void free_parse(void **heap) = 0;
    virtual int64_t autoincrement_value() const = 0;
    virtual void set_autoincrement_value(int64_t value) = 0;

protected:
    ~IColumn() = default;
};

// The fields of a catalog column row (ISYSTABCOL) a column is built from;
// the has_ flags stand for NULL in the row.
struct a_tabcol_row {
    uint32_t table_id = 0, column_id = 0, domain_id = 0;
    char nulls = 'N';
    uint16_t width = 0, scale = 0;
    uint64_t object_id = COL_NO_OBJECT_ID;
    int64_t max_identity = 0;
    std::string column_name;
    bool has_default = false;
    std::string default_text;
    uint16_t user_type = 0xFFFF;
    char column_type = 'R';
    bool compressed = false;
    bool collect_stats = true;
    bool has_inline_max = false, has_inline_long = false;
    int16_t inline_max = 0, inline_long = 0;
    bool has_lob_index = false, lob_index = false;
};

class a_column_def : public IColumn {
public:
    explicit a_column_def(TableDef *table);
    virtual ~a_column_def();
    a_column_def(const a_column_def &) = delete;
    a_column_def &operator=(const a_column_def &) = delete;

    // Built from a catalog row and inserted into the table's list; none when
    // the table refuses it (a duplicate name while names are checked).
    static a_column_def *from_row(TableDef *table, const a_tabcol_row &row);
    // A new in-memory column (for tables not in the catalog).
    static a_column_def *make_new(TableDef *table, uint32_t column_id, const char *name, bool allows_null,
                                  const char *default_text, uint32_t domain_code);

    // A copy for another definition of the table: name, domain, flags A,
    // flags B 0x01, 0x08 and 0x20, flags C 0x02, 0x04 and 0x08, ids, number,
    // inline settings and the autoincrement state; full also carries the
    // default and compute texts and flags B 0x02. Not inserted in a list.
    a_column_def *copy(TableDef *to, bool full) const;

    // Reads the default text and sets the generating-default flags of the
    // column and its table.
    void parse_default();
    // The column's answer to the long-value question: false unless it is
    // of the string class; else the answer of its database's long-value
    // index service, told of the column with whether its lob_index was
    // NULL (without a database, the same service's answer).
    bool asks_long_value_index(bool lob_index_null) const;

    uint32_t table_id() const override;
    uint32_t column_id() const override { return column_id_; }
    uint32_t column_number() const override { return column_number_; }
    uint32_t domain_code() const override { return domain.code; }
    bool allows_null() const override { return (flags_a & COL_A_NULLS) != 0; }
    uint32_t width() const override;
    uint32_t scale() const override;
    const char *name() const override { return name_.c_str(); }
    const char *default_text() const override { return has_default_ ? default_.c_str() : nullptr; }
    uint16_t user_type_id() const override { return domain.user_type_id; }
    bool has_row_id_default() const override { return (flags_b & COL_B_ROW_ID_DEFAULT) != 0; }
    // The column's CHECK constraints (type "C" rows of its object id),
    // loaded on first use under the table's light lock (flag B 0x04 once
    // read; never for catalog tables). next_check steps the caller's cursor
    // (an a_check_spec, null to start) and answers the next check's CHECK
    // item parsed into a heap of its own (false at the end, or when the
    // text does not parse); parse_compute answers the compute expression
    // parsed the same way (false without compute text or when it does not
    // parse). The caller gives each such tree back with free_parse, which
    // takes any address inside the parse (the tree itself), destroys the
    // heap holding it and clears the pointer.
    bool next_check(void **cursor, void **expression) override;
    const char *check_name(uint32_t constraint_id) override;
    void *checks() override;
    bool parse_compute(void **tree) override;
    void free_parse(void **heap) override;
    const char *compute_text() const { return has_compute_ ? compute_.c_str() : nullptr; }
    int64_t autoincrement_value() const override { return autoincrement; }
    void set_autoincrement_value(int64_t value) override;

    void set_domain(uint32_t domain_id, uint16_t width, uint16_t scale, uint16_t user_type_id);
    void set_collect_stats(bool on);
    bool has_compute() const { return has_compute_; }

    int64_t autoincrement = 0;
    int64_t partition_size = 0;
    TableDef *table;
    a_column_def *next = nullptr;
    a_typed_domain domain;
    uint8_t flags_a = 0, flags_b = 0, flags_c = 0;
    uint64_t object_id = COL_NO_OBJECT_ID;
    uint32_t column_id_ = 0;
    uint32_t column_number_ = COL_NO_NUMBER;
    uint32_t table_word = 0;
    a_column_stats stats;
    int16_t inline_max = COL_INLINE_NOT_GIVEN, inline_long = COL_INLINE_NOT_GIVEN;

private:
    void init_autoincrement(const a_tabcol_row *row);
    std::string name_;
    std::string default_, compute_;
    bool has_default_ = false, has_compute_ = false;
    struct a_check_spec *checks_ = nullptr;  // owned; newest first
};

// The largest stored byte length of a column's values: a fixed width as it
// is stored; a packed decimal precision / 2 + 3; a string its declared
// length in bytes (four bytes a character for national strings and for
// strings declared in characters, a uniqueidentifier 16); the long types
// (long varchar, long nvarchar, long binary, long varbit, xml) the largest
// int.
uint32_t cat_column_max_length(const a_column_def *column);
// The 32-bit table id of a column's table.
uint32_t cat_column_table_id(const a_column_def *column);
