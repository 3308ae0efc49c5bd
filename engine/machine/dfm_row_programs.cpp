/*
 * Builds two straight-line programs over a table's columns in their catalog order. One writes a
 * row, taking each column from the source row's value at the same position; the other walks a
 * stored row to clear its string fields and goes no further than the last of them. Both end
 * through the same closing step, which must come after the last field instruction.
 */
#include "engine/machine/dfm_row_programs.h"

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_instr_records.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

const dfm_FieldInstrRecord &record_of(const a_column_def *c) {
    return dfm_fieldInstrRecordOf(val_class_of_domain(int(c->domain.code)));
}
// Strings and decimals are varying: their instructions carry the column.
bool varying(const a_column_def *c) { return record_of(c).width == 0; }
// Told by the write opcode, because a zero width alone would also match decimals.
bool is_string(const a_column_def *c) { return record_of(c).ops[DFM_FIELD_WRITE] == DFM_OP_field_w_str; }
uint32_t word_of(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void emit_with_column(dfm_Emitter *e, dfm_Slot instr, const a_column_def *c) {
    if (varying(c))
        e->Emit2(instr, dfm_words(word_of(c), 0));
    else
        e->Emit1(instr);
}

void finish(dfm_ByteMachine *machine, dfm_Emitter *e) {
    e->Emit1(dfm_slot(DFM_OP_end));
    e->ReleaseTargets();
    machine->stackDepth = 0;
}

}  // namespace

bool dfm_buildRowWriteProgram(dfe_BuildContext *, TableDef *rowFormat, dfm_ByteMachine *machine, dfm_Emitter *e,
                              const dfv_Row *sourceRow) {
    // Three slots a column plus two: 4 columns ask for 14. The count comes from the source row
    // while the loop follows the row format, so the two are expected to correspond.
    e->Begin(int32_t(3 * sourceRow->ColumnCount() + 2));
    unsigned i = 0;
    for (a_column_def *c = rowFormat->NextColumn(nullptr); c != nullptr; c = rowFormat->NextColumn(c), ++i) {
        // Starts as an absent source, which stands if DescribeColumn fills in nothing. The index i
        // must advance together with c.
        dfv_ColumnSource pair{nullptr, DFV_SOURCE_ABSENT << 20};
        sourceRow->DescribeColumn(pair, i);
        e->Emit3(dfm_slot(record_of(c).ops[DFM_FIELD_WRITE], 0, pair.code), dfm_words(word_of(pair.object), 0),
                 dfm_words(word_of(c), 0));
    }
    finish(machine, e);
    return true;
}

bool dfm_buildClearProgram(dfe_BuildContext *, TableDef *rowFormat, dfm_ByteMachine *machine, dfm_Emitter *e) {
    e->Begin(-1);
    // The last string is found first so that the program can stop there; with no string at all it
    // is just the end instruction.
    a_column_def *last = nullptr;
    for (a_column_def *c = rowFormat->NextColumn(nullptr); c != nullptr; c = rowFormat->NextColumn(c))
        if (is_string(c)) last = c;
    for (a_column_def *c = rowFormat->NextColumn(nullptr); last != nullptr && c != nullptr; c = rowFormat->NextColumn(c)) {
        const bool nullable = c->allows_null();
        const dfm_FieldInstrRecord &r = record_of(c);
        // Other columns must still be stepped over to reach the next string. For int, string, int,
        // string, int the program is skip, clear, skip, clear, end.
        if (is_string(c))
            emit_with_column(e, dfm_slot(DFM_OP_field_oblit_str, nullable ? 1 : 0, c->column_number()), c);
        else
            emit_with_column(e, dfm_slot(r.ops[nullable ? DFM_FIELD_SKIPN : DFM_FIELD_SKIP], 0, c->column_number()), c);
        if (c == last) break;
    }
    finish(machine, e);
    return true;
}
