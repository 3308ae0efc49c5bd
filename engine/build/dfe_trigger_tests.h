// The trigger tests of a trigger's body: UPDATE(column), CONFLICT(column)
// and INSERTING, UPDATING, DELETING, built from the firing the connection
// is in. The event comes from the connection (52 insert, 53 update, 54
// delete, 0 outside a trigger); which columns an update changed or found in
// conflict is the firing's, asked through an installed hook.
#pragma once

struct dfe_TriggerColumns {
    // Whether the named column of the trigger's table is in the firing's
    // set (0 updated columns, 1 conflicting columns); false when there is
    // no trigger table, no such column or no such set.
    bool (*marked)(int set, const char *column);
};

// None puts the default back: no set holds any column.
void dfe_set_trigger_columns(const dfe_TriggerColumns *hooks);
