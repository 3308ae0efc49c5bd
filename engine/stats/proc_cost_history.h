// The cost history of a procedure used as a row source: decaying averages
// of the elapsed time (microseconds) and rows of its calls, and a table of
// at most 100 entries, by argument-value hash, of calls whose figures
// deviate from the averages, oldest update first. Stored in the
// procedure's ISYSPROCEDURE row (avg_num_rows, avg_cost, and stats: 12
// bytes an entry, little-endian key, rows, cost) and read back when the
// procedure is loaded again.
//
// Locking: the history's own task read/write lock, exclusive for a sample,
// a save and a prune, shared for a lookup.
#pragma once
#include <stdint.h>

#include <string>

#include "utils/tasking/rwlock.h"

class dfv_Row;

// Where a history is kept: the procedure's catalog row, or a stand-in.
class IProcCostStore {
public:
    struct a_row {
        bool has_averages = false;  // avg_num_rows not NULL
        float avg_rows = 0, avg_cost = 0;
        bool has_stats = false;  // stats not NULL
        std::string stats;
    };
    // The procedure's row; false when there is none (or no catalog row).
    virtual bool Read(a_row *row) = 0;
    // The columns of the procedure table; a save writes nothing with 7 or
    // fewer.
    virtual uint32_t ColumnCount() = 0;
    // Updates the row's three columns; false when there is no row.
    virtual bool Write(const a_row &row) = 0;
    // The procedure was made privately on a connection (no catalog key), or
    // the database is read-only.
    virtual bool NoCatalogRow() const = 0;
    virtual bool ReadOnly() const = 0;

protected:
    ~IProcCostStore() = default;
};

class Database;

// The procedure's row of ISYSPROCEDURE (catalog table 14, keyed on
// proc_id) in its database: avg_num_rows (column 7) and avg_cost (8) as
// REAL, stats (9) as the encoded entries. A database without the table
// reads as no row; a table without these columns reads them as NULL (and
// a save into one of 7 columns or fewer writes nothing). The row is
// written as the catalog's other state rows are, without the rollback and
// transaction logs: a checkpoint makes it durable, and a history lost to a
// crash is learned again.
class CatalogProcCostStore final : public IProcCostStore {
public:
    // no_catalog_row: the procedure was made privately on a connection.
    CatalogProcCostStore(Database *db, uint32_t proc_id, bool no_catalog_row = false)
        : db_(db), proc_id_(proc_id), no_catalog_row_(no_catalog_row) {}
    bool Read(a_row *row) override;
    uint32_t ColumnCount() override;
    bool Write(const a_row &row) override;
    bool NoCatalogRow() const override { return no_catalog_row_; }
    bool ReadOnly() const override;

private:
    Database *db_;
    uint32_t proc_id_;
    bool no_catalog_row_;
};

class ProcCostHistory {
public:
    enum : uint16_t { kCapacity = 100, kNone = 0xFFFF };
    enum : uint8_t { NO_SAMPLE_YET = 0x01, SAVED = 0x02 };

    // Init: the defaults (10,000 us, 1,000 rows), then the stored figures.
    explicit ProcCostHistory(IProcCostStore *store);
    ~ProcCostHistory();
    ProcCostHistory(const ProcCostHistory &) = delete;
    ProcCostHistory &operator=(const ProcCostHistory &) = delete;

    // A completed call: its argument values (none, or a row of none, for a
    // call without arguments), elapsed seconds and rows returned.
    void RecordSample(const dfv_Row *args, float seconds, float rows);
    // The figures of a call: its entry when all its argument values are
    // known at optimization (known_args, none otherwise) and the average
    // cost is above 10 ms, else the averages.
    void Lookup(const dfv_Row *known_args, float *cost, float *rows);
    void SaveIfWritable();
    // Saves, then frees the table (the owner frees the object).
    void Destroy();

    // A deviating sample: cost off by more than 100,000 us and 10%, or
    // rows off by more than 100 and 10% (single precision, strict).
    static bool Deviates(float avg_cost, float avg_rows, float cost, float rows);
    void Load();
    void Save();
    void Prune();
    uint16_t FindKey(int32_t key) const;
    void Append(int32_t key, float cost, float rows);
    void MoveToNewest(uint16_t index, float cost, float rows);
    // The encoded entries read back equal the table, and end exactly after
    // the last one.
    bool VerifyEncoding(const uint8_t *buffer, size_t length) const;
    // The stats encoding of the table (12 bytes an entry).
    std::string Encode() const;

    float average_cost() const { return avg_cost_; }
    float average_rows() const { return avg_rows_; }
    uint16_t count() const { return count_; }
    int32_t key(uint16_t i) const { return keys_[i]; }
    float entry_cost(uint16_t i) const { return costs_[i]; }
    float entry_rows(uint16_t i) const { return rows_[i]; }
    uint8_t flags() const { return flags_; }
    static int32_t KeyOf(const dfv_Row &args);
    const TaskRwLock &lock() const { return lock_; }

private:
    void Allocate();
    TaskRwLock lock_;
    IProcCostStore *store_;
    float avg_cost_ = 10000.0f;
    float avg_rows_ = 1000.0f;
    float *costs_ = nullptr;
    float *rows_ = nullptr;
    int32_t *keys_ = nullptr;
    uint16_t capacity_ = 0;
    uint16_t count_ = 0;
    uint8_t flags_ = NO_SAMPLE_YET;
};
