// Which triggers a table has, read from its ISYSTRIGGER rows into the
// fifteen trigger lists of engine/log/trigger_descriptors.h (event base 0
// INSERT, 5 DELETE, 10 UPDATE; within an event +0 before each row, +1 after
// each row, +2 instead of each row, +3 after the statement, +4 instead of
// the statement). No trigger body is attached: the lists answer what the
// semantic passes ask (does a view have INSTEAD OF triggers for the event,
// does a table have INSERT, UPDATE or DELETE triggers), read afresh at every
// question so a changed row shows at once.
#pragma once

#include <stdint.h>

class Database;
class TableDef;
class TriggerLists;

// Fills the lists with the table's triggers; none for a catalog table, a
// materialized view or a database without ISYSTRIGGER. A referential-action
// trigger lands at offset 1 when the current connection's ri_trigger_time
// option says After, else at offset 0.
void cat_table_trigger_lists(Database *db, const TableDef *def, TriggerLists *lists);

// The event bases of the lists.
enum : uint32_t { CAT_TRIGGER_BASE_INSERT = 0, CAT_TRIGGER_BASE_DELETE = 5, CAT_TRIGGER_BASE_UPDATE = 10 };
