// ov_locks: the locks held in the current database, one row per mode bit of
// each lock, in three phases that each resume where the previous row left
// off without holding any lock between rows: the row locks of the lock
// index in key order, the table locks of the table-lock hash, and the row
// lock objects that hold a mode (duration "Position").
//
// Arguments (exactly four, else internal error 102406): connection number
// (null or 0: every connection), owner name and table name (null: any), row
// limit (-1 none; every lock with a mode on a table that is neither a
// system nor a temporary table counts, listed or not). A caller without the
// monitoring authority (lock_reports.h) sees only its own connection's
// locks.
//
// What a table is, is the catalog's to say: it installs the lookups below.
// Until it does, no table is known, and no lock is listed.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/operators/proc_call.h"
#include "engine/txn/lock_index.h"
#include "engine/txn/lock_reports.h"

// What the listing shows of a table.
struct LockListingTable {
    bool global_temporary = false;     // "GBLTMP" (else "BASE")
    bool system_or_temporary = false;  // never listed, never counted
    uint32_t creator_id = 0;           // tables of creator 0 are not listed
    std::string creator;               // the creator's user name
    std::string name;
};
// The table with that id loaded in the database or, failing that, among the
// connection's global temporary tables; false when neither has it.
typedef bool (*a_lock_listing_table_lookup)(void *database, uint32_t connection_number, uint32_t table_id,
                                            LockListingTable *out);
// Resolves the owner and table filters of a call: false when the owner
// names no user or the table is not found (then no row is listed); the
// table's id into *table_id (0 when no table name was given). The table is
// looked up under the owner, or without one under the caller's user.
typedef bool (*a_lock_listing_filter_lookup)(void *database, const Connection *caller, const char *owner,
                                             const char *table, uint32_t *table_id);
void lockrpt_set_table_lookups(a_lock_listing_table_lookup table, a_lock_listing_filter_lookup filter);

class df_Locks : public df_LockReport {
public:
    enum { COLUMNS = 11 };
    df_Locks() = default;
    explicit df_Locks(const LockReportTarget &target) : df_LockReport(target) {}
    int Open(const dfv_Row *arguments) override;
    int Fetch(dfv_Row *result) override;

    // One row of the listing, before it is set into the result row.
    struct Item {
        std::string connection_name;  // empty: null
        bool named = false;
        uint32_t connection = 0;
        std::string user;
        const char *table_type = "BASE";
        std::string creator, table;
        int index_kind = 0;  // 0 null, 1 the number below (-1 every index)
        int32_t index = 0;
        const char *lock_class = "", *duration = "", *type = "";
        bool has_row = false;
        uint64_t row_id = 0;
    };

private:
    void Rewind() override;
    // Produces the rows of the next lock into pending_; false at the end.
    bool NextLock();
    // The common filter and one item per mode bit.
    void Consider(uint32_t table_id, uint32_t connection, uint32_t mode, bool table_key, uint32_t key_word,
                  bool surrogate, bool has_row, uint64_t row_id, const char *duration);
    bool NextIndexEntry(uint32_t *table, uint32_t *conn, uint32_t *mode, bool *surrogate, uint64_t *row_id);
    bool NextTableLock(uint32_t *table, uint32_t *word, uint32_t *conn, uint32_t *mode);
    bool NextRowObject(uint32_t *table, uint32_t *conn, uint32_t *mode, uint64_t *row_id);

    // Arguments.
    uint32_t want_connection_ = 0;
    std::string want_owner_;
    bool has_owner_ = false;
    uint32_t want_table_ = 0;
    bool has_table_ = false;
    int64_t limit_ = -1;
    bool nothing_ = false;  // a filter matched nothing
    // Progress.
    int phase_ = 0;
    uint64_t considered_ = 0;
    bool first_ = true;
    LockIndexKey index_key_{0, 0};
    uint16_t index_owner_ = 0;
    uint32_t bucket_ = 0;
    uint32_t t_a_ = 0, t_b_ = 0, t_conn_ = 0;  // table lock after which to go on
    uint32_t r_page_ = 0, r_slot_ = 0, r_conn_ = 0;
    std::vector<Item> pending_;
    size_t next_pending_ = 0;
};

// Registers df_Locks at index 0 of the internal-procedure table (done by
// txn_register_procedures).
void txn_register_lock_listing();
