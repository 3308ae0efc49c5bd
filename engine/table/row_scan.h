// Row scans: walk the stored rows of one table for the executor, forward or
// backward in page order, or visit one given row id (an index scan's current
// row). For every row reached the scan decides visibility (deleted rows,
// snapshot versions), hands the row to the operator's consumer through an
// a_row_access, takes the row lock the isolation level asks for and keeps
// read-ahead going for the pages it will visit next.
//
// Between fetches a scan holds no page latch. During one visit it holds the
// row's first page shared, so a writer (who holds the first page
// exclusively while it writes a row) is never seen half way; continuation
// pages are latched one at a time behind it.
//
// Class family: df_RowScan (the executor's interface) <- df_RowScanValues
// (the scan); df_RowScanRIDs (row walkers) <- df_RowScanPageRIDs <-
// df_RowScanRIDsSequential (slots of the pages a page walker supplies) and
// df_RowScanRIDsWarp (one row id from outside); df_RowScanPages (page
// walkers) <- df_RowScanPagesBitmap (the main arena's page set, with
// read-ahead).
#pragma once

#include <stdint.h>

#include "engine/table/row_access.h"
#include "engine/table/row_id.h"
#include "engine/txn/row_lock.h"

class TableDef;
class TableLayout;
class Connection;
class dfv_Row;
struct CacheInfo;

// The operator's row consumer: the filter that evaluates a row and the
// packet it fills. Evaluate reads the row's values (and keeps them when it
// accepts); Withdraw drops the row accepted last.
class a_scan_consumer {
public:
    virtual ~a_scan_consumer() = default;
    virtual bool Evaluate(a_row_access *row, const a_row_id &rid) = 0;
    virtual void Withdraw() {}
    virtual bool Full() = 0;
    // The values of the row accepted last, by table column number (null:
    // the consumer keeps none). A snapshot index scan checks the version it
    // read against the index entry with them.
    virtual const dfv_Row *RowValues() { return nullptr; }
};

// Scan flags.
enum : uint32_t {
    SCAN_FLAG_SET = 0x01,
    SCAN_READ_LOCKS = 0x02,
    SCAN_LOCK_OPEN_CHANGES_ONLY = 0x04,
    SCAN_NO_WAIT_LEVEL1 = 0x08,
    SCAN_SKIP_DELETED = 0x10,
    SCAN_SKIP_UNCOUNTED = 0x20,
    SCAN_SKIP_DEFERRED = 0x40,
    SCAN_CURRENT_UNCOUNTED = 0x80,
    SCAN_CURRENT_DEFERRED = 0x100,
    SCAN_NO_ROW_LOCKS = 0x200,
    SCAN_POLL_CANCEL = 0x400,
};

// Lock kinds.
enum : uint8_t { SCAN_LOCK_BY_LEVEL = 0, SCAN_LOCK_SHARED = 1, SCAN_LOCK_EXCLUSIVE = 2, SCAN_LOCK_WALKER = 3 };

// Results of fetch and of the walkers' next row.
enum : int { SCAN_ROWS = 0, SCAN_END = 2, SCAN_ERROR = 3 };

// Visit results (error-table rows).
enum : int { VISIT_DELIVER = 715, VISIT_SKIP = 716, VISIT_WAIT = 520 };

enum : uint32_t { SCAN_POLL_ROWS = 256, SCAN_MODE_EXCLUSIVE = 0x8000, SCAN_MODE_SHARED = 0x10000,
                  SCAN_MODE_READ = 0x20000, SCAN_MODE_READ_NOWAIT = 0x8020000, SCAN_TABLE_INTENT = 0x4000 };

struct a_scan_definition {
    TableDef *table = nullptr;
    a_scan_consumer *consumer = nullptr;
    int direction = 1;  // -1 backward
    uint32_t flags = SCAN_SKIP_DELETED | SCAN_POLL_CANCEL;
    uint16_t isolation = 1;
    uint8_t lock_kind = SCAN_LOCK_BY_LEVEL;
    bool snapshot = false;  // read the connection's snapshot
};

class df_RowScanValues;

// Page walkers.
class df_RowScanPages {
public:
    explicit df_RowScanPages(TableDef *table) : table_(table) {}
    virtual ~df_RowScanPages() = default;
    virtual void Restart(int direction);
    // 0 with the next page id in *page, 2 at the end.
    virtual int NextPage(int direction, uint32_t *page) = 0;
    virtual void SetCurrentPage(uint32_t page_id) { current_ = page_id; }
    uint32_t current() const { return current_; }

protected:
    TableDef *table_;
    uint32_t current_ = 0;
};

class df_RowScanPagesBitmap final : public df_RowScanPages {
public:
    explicit df_RowScanPagesBitmap(TableDef *table);
    void Restart(int direction) override;
    int NextPage(int direction, uint32_t *page) override;
    uint32_t prefetched() const { return prefetched_; }

private:
    void ReadAhead(int direction);
    uint32_t window_ = 0;                   // pages per read-ahead run (64 KB)
    uint32_t requested_to_ = 0xFFFFFFFFu;  // reads requested up to here; all ones: none yet
    bool finished_ = false;
    bool enabled_ = false;
    uint32_t prefetched_ = 0;
};

// Row walkers.
class df_RowScanRIDs {
public:
    explicit df_RowScanRIDs(TableDef *table) : table_(table) {}
    virtual ~df_RowScanRIDs();
    virtual void Begin(df_RowScanValues *scan);
    virtual int Close() { return 0; }
    virtual void Restart(int direction, df_RowScanValues *scan) = 0;
    virtual int NextRow(int direction, df_RowScanValues *scan) = 0;
    // Positions so that the next row is rid (sequential walker only: 3 else).
    virtual int PositionAt(const a_row_id &rid) {
        (void)rid;
        return SCAN_ERROR;
    }
    // Latches the page shared, reusing the current or the remembered entry
    // when it still holds the page unchanged; fresh tells whether it was
    // fetched anew.
    CacheInfo *LatchPage(uint32_t page_id, bool *fresh);
    void ReleasePage();
    CacheInfo *current_page() const { return current_; }

protected:
    TableDef *table_;
    CacheInfo *current_ = nullptr;      // latched
    CacheInfo *remembered_ = nullptr;   // released, with its change counter
    uint64_t remembered_counter_ = 0;
    uint32_t remembered_page_ = 0;
};

class df_RowScanPageRIDs : public df_RowScanRIDs {
public:
    using df_RowScanRIDs::df_RowScanRIDs;

protected:
    int slot_ = -1;
};

class df_RowScanRIDsSequential final : public df_RowScanPageRIDs {
public:
    df_RowScanRIDsSequential(TableDef *table, df_RowScanPages *pages) : df_RowScanPageRIDs(table), pages_(pages) {}
    ~df_RowScanRIDsSequential() override;
    void Restart(int direction, df_RowScanValues *scan) override;
    int NextRow(int direction, df_RowScanValues *scan) override;
    int PositionAt(const a_row_id &rid) override;
    df_RowScanPages *pages() const { return pages_; }

private:
    df_RowScanPages *pages_;  // owned
    uint32_t page_ = 0;       // the page of slot_ (0: none yet)
};

class df_RowScanRIDsWarp final : public df_RowScanPageRIDs {
public:
    df_RowScanRIDsWarp(TableDef *table, const a_row_id *target) : df_RowScanPageRIDs(table), target_(target) {}
    void Restart(int direction, df_RowScanValues *scan) override;
    int NextRow(int direction, df_RowScanValues *scan) override;

private:
    const a_row_id *target_;
    int position_ = 0, step_ = 1;
};

class df_RowScanValues {
public:
    // A scan over walker (owned); the connection is the current one.
    df_RowScanValues(const a_scan_definition &def, df_RowScanRIDs *walker);
    ~df_RowScanValues();
    df_RowScanValues(const df_RowScanValues &) = delete;
    df_RowScanValues &operator=(const df_RowScanValues &) = delete;

    void Open();
    void Restart(int factor);
    // Fills the consumer: 0 rows delivered (the packet is full), 2 end, 3 error.
    int Fetch(int factor);
    void Close();

    // Visits one row of the walker's latched page: VISIT_DELIVER, VISIT_SKIP,
    // VISIT_WAIT or an error status.
    int Visit(uint32_t page_id, uint16_t slot, bool check);
    // Visit, waiting for row locks as needed.
    int VisitWithWaits(uint32_t page_id, uint16_t slot, bool check);

    TableDef *table() const { return table_; }
    df_RowScanRIDs *walker() const { return walker_; }
    uint32_t flags() const { return flags_; }
    const a_row_id &current() const { return current_; }
    a_scan_consumer *consumer() const { return consumer_; }
    bool snapshot() const { return snapshot_; }
    RowLock *lock() { return &lock_; }
    uint32_t rows_delivered() const { return delivered_; }

private:
    friend class df_RowScanRIDsSequential;
    friend class df_RowScanRIDsWarp;
    uint32_t LockMode(uint32_t page_index) const;
    int LockRow(const a_row_id &rid, bool deleted);
    // Reads the row at read_at (the row itself or its version copy); the
    // consumer is handed rid, the row's id in the table.
    int ReadRow(TableLayout *pages_of, CacheInfo *held, const a_row_id &read_at, const a_row_id &rid);

    TableDef *table_;
    TableLayout *layout_;
    a_scan_consumer *consumer_;
    df_RowScanRIDs *walker_;
    Connection *conn_;
    int direction_;
    uint32_t flags_;
    uint16_t isolation_;
    uint8_t lock_kind_;
    bool snapshot_;
    uint64_t snapshot_sequence_ = 0;
    uint32_t budget_ = SCAN_POLL_ROWS;
    uint32_t delivered_ = 0;
    RowLock lock_{};
    bool lock_ready_ = false;
    a_row_id current_{0, 0, 0xFFFF};
};

// Whether a latched page still holds first segments of the scan's table.
bool page_of_scan(df_RowScanValues *scan, CacheInfo *e);

// A forward or backward scan of the whole table.
df_RowScanValues *row_scan_create(const a_scan_definition &def);
// A scan that visits the one row id *target (re-read on every restart).
df_RowScanValues *row_scan_create_warp(const a_scan_definition &def, const a_row_id *target);
