// The trigger lists of a table from its ISYSTRIGGER rows (see trigger_rows.h).
#include "engine/catalog/trigger_rows.h"

#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/options.h"
#include "engine/log/trigger_descriptors.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"

namespace {

enum : uint32_t { OPTION_RI_TRIGGER_TIME = 2 * 38 };

// The row's flag columns hold one letter apiece, so the value is narrowed to a char for the
// descriptor code.
char letter(a_catalog_cursor *c, uint32_t n) { return char(catcur_get_flag(c, n)); }

}  // namespace

// Works in two passes: the table's rows are first copied into a vector, then LoadTableTriggers
// sorts them into the lists. The lists are cleared before the checks, so an early return leaves
// them empty and does not show the triggers of an earlier call.
void cat_table_trigger_lists(Database *db, const TableDef *def, TriggerLists *lists) {
    lists->Clear();
    if (db == nullptr || def == nullptr || cat_is_system_table_id(def->table_id) ||
        def->table_type == TABLE_TYPE_MATERIALIZED_VIEW)
        return;
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSTRIGGER);
    if (c == nullptr) return;
    // The key positions the scan by table id. The loop still compares the id of every fetched row
    // and skips a mismatch, so the result does not depend on the key alone to keep other tables'
    // rows out.
    catcur_set_key(c, SYSTRIGGER_TABLE_ID, def->table_id);
    std::vector<TriggerCatalogRow> rows;
    while (catcur_fetch_next(c) == 1) {
        if (catcur_get_int(c, SYSTRIGGER_TABLE_ID) != def->table_id) continue;
        TriggerCatalogRow r;
        r.trigger_id = catcur_get_int(c, SYSTRIGGER_TRIGGER_ID);
        r.object_id = uint64_t(catcur_get_int64(c, SYSTRIGGER_OBJECT_ID));
        r.event = letter(c, SYSTRIGGER_EVENT);
        r.timing = letter(c, SYSTRIGGER_TRIGGER_TIME);
        // Nullable columns are read as a pair: the value is fetched when the column is not null,
        // so a user of the row must test the _null flag before the value.
        r.order_null = catcur_is_null(c, SYSTRIGGER_TRIGGER_ORDER) != 0;
        if (!r.order_null) r.order = uint16_t(catcur_get_short(c, SYSTRIGGER_TRIGGER_ORDER));
        r.foreign_table_null = catcur_is_null(c, SYSTRIGGER_FOREIGN_TABLE_ID) != 0;
        if (!r.foreign_table_null) r.foreign_table_id = catcur_get_int(c, SYSTRIGGER_FOREIGN_TABLE_ID);
        r.foreign_index_null = catcur_is_null(c, SYSTRIGGER_FOREIGN_KEY_ID) != 0;
        if (!r.foreign_index_null) r.foreign_index_id = catcur_get_int(c, SYSTRIGGER_FOREIGN_KEY_ID);
        r.action_null = catcur_is_null(c, SYSTRIGGER_REFERENTIAL_ACTION) != 0;
        if (!r.action_null) r.action = letter(c, SYSTRIGGER_REFERENTIAL_ACTION);
        rows.push_back(r);
    }
    // The rows are copies by now, so the cursor can go before the lists are built.
    catcur_free(c);
    Connection *conn = conn_current();
    // Without a current connection the option counts as 0.
    const int ri_trigger_time = conn != nullptr ? int(opt_get(&conn->options, OPTION_RI_TRIGGER_TIME)) : 0;
    // The first callback accepts every row and ignores its descriptor, so no body gets attached;
    // the second answers false and leaves its string untouched.
    LoadTableTriggers(
        lists, rows, ri_trigger_time, [](TriggerDescriptor *, const TriggerCatalogRow &) { return true; },
        [](uint32_t, uint32_t, std::string *) { return false; });
}
