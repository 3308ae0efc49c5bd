// The state of a materialized view kept in its definition, and its
// staleness: the view is stale once a table it depends on was modified
// after the view's last refresh, judged by the 64-bit modification marks of
// the tables' layouts against the 32-bit mark the view took at that
// refresh. The state goes to the view's ISYSVIEW row (mv_last_refreshed_at,
// mv_known_stale_at) with the counters.
//
// The tables a view depends on are kept in a dependency holder that the
// definition replaces as a whole; its count changes atomically, so a
// reader holding the old holder keeps it valid.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

class Database;
class TableDef;

// Bits of a_mv_state::flags.
enum : uint8_t {
    MV_FLAG_USE_IN_OPTIMIZATION = 0x01,
    MV_FLAG_USABLE = 0x02,
    MV_FLAG_USABILITY_CHECKED = 0x04,
    MV_FLAG_KNOWN_STALE_NULL = 0x08,
};

struct a_mv_state {
    uint32_t build_type = 0, refresh_type = 0;
    // Times as the catalog keeps timestamps: minutes in the low word,
    // microseconds in the high word.
    bool has_last_refresh = false;
    uint64_t last_refresh = 0;
    // The largest modification mark of the view's tables at its refresh.
    uint32_t refresh_mark = 0;
    bool has_known_stale = false;
    uint32_t known_stale = 0;  // minutes
    uint8_t flags = 0;
};

// The table ids a view depends on, shared by reference count.
struct a_mv_dependencies {
    std::atomic<int32_t> refs{1};
    std::vector<uint32_t> table_ids;
};

// Where the tables a view depends on come from (the view's DDL): by the
// view's object id. Unset, a view depends on nothing known.
using a_view_dependencies_source = bool (*)(Database *db, uint64_t view_object_id, std::vector<uint32_t> *out);
void cat_set_view_dependencies_source(a_view_dependencies_source source);

// Drops the definition's holder and keeps a new one from the source.
void cat_mv_refresh_dependencies(TableDef *def);
// The definition's holder with a reference (cat_mv_dependencies_release),
// or none.
a_mv_dependencies *cat_mv_dependencies(TableDef *def);
void cat_mv_dependencies_release(a_mv_dependencies *holder);
// Frees the definition's holder (its teardown).
void cat_mv_drop_dependencies(TableDef *def);

// Staleness over the view's tables: nothing without a last refresh; a
// known-stale time already set answers without force. A table whose mark
// passes the refresh mark makes the view stale (flag D bit 7, the
// known-stale time the mark's low word, the row to be saved).
void cat_mv_check_stale(TableDef *def, const std::vector<TableDef *> &tables, bool force);
// The same over the subset of the view's tables a query block uses, only
// while no known-stale time is set; the known-stale time becomes the
// last-modified time (minutes) of the table with the largest mark.
void cat_mv_check_stale_subset(TableDef *def, const std::vector<TableDef *> &subset);
// Writes the state to the view's ISYSVIEW row (update_flags: the row
// update's log flag); with write_stale the known-stale time (NULL when
// none), otherwise it too, and a missing one sets MV_FLAG_KNOWN_STALE_NULL.
// False when the row could not be found or written.
bool cat_mv_save_state(TableDef *def, int update_flags, bool write_stale);
// The stored text of a view or materialized view (its ISYSVIEW row); false
// when the row is missing or its text is NULL.
bool cat_view_definition_text(TableDef *def, std::string *out);
// Stores the refresh time, the mark and the known-stale time (a null
// pointer: none), then saves the state.
bool cat_mv_set_state(TableDef *def, const uint64_t *last_refresh, uint32_t refresh_mark,
                      const uint32_t *known_stale, int update_flags, bool write_stale);
