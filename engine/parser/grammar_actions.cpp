// The SQL grammar's tables and its reduction actions. The actions are
// written with their rules in grammar.y; gen_parse_tables.py turns them into
// the cases of the switch below and the grammar into the packed tables.
#include <stdio.h>
#include <string.h>

#include "engine/parser/constants.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/definitions.h"
#include "engine/parser/dml_statements.h"
#include "engine/parser/dml.h"
#include "engine/parser/expressions.h"
#include "engine/parser/keywords.h"
#include "engine/parser/grouping.h"
#include "engine/parser/option_settings.h"
#include "engine/parser/parser.h"
#include "engine/parser/procedural_builders.h"
#include "engine/parser/queries.h"
#include "engine/parser/query_statements.h"
#include "engine/parser/replication_builders.h"
#include "engine/parser/setting_builders.h"
#include "engine/parser/sql_tables_gen.h"
#include "engine/parser/statements.h"
#include "engine/parser/transactions.h"
#include "engine/parser/utility_builders.h"

const pa_ParseTables pa_sql_tables = {
    pa_sql_packed,      pa_sql_action_base, pa_sql_state_row,   pa_sql_token_rows,  pa_sql_default_action,
    pa_sql_goto_offset, pa_sql_rule_lhs,    pa_sql_rule_length, pa_sql_rule_flags,  PA_SQL_STATE_COUNT,
    PA_SQL_RULE_COUNT,  pa_reduce_action,
};

pa_Value pa_reduce_action(pa_ParseContext *context, int rule, pa_Value *values) {
    pa_Value *v = values;
    pa_Value r;
    // A rule without an action passes its first value up; an empty one 0.
    r.ptr = rule > 0 && rule < PA_SQL_RULE_COUNT && pa_sql_rule_length[rule] > 0 ? v[0].ptr : nullptr;
    switch (rule) {
#include "engine/parser/sql_actions_gen.inc"
    default:
        break;
    }
    (void)context;
    return r;
}
