// The log key rule (see log_key.h). An index without key columns is never
// a key: no values would be written for a row, so a reader could not tell
// one row from another.
#include "engine/log/log_key.h"

void ChooseLogKey(LogTable *t) {
    LogTableState &s = t->LogState();
    s.has_key = false;
    s.key_columns.clear();
    const std::vector<LogColumn> &cols = t->Columns();
    const LogUniqueIndex *best = nullptr;
    for (const LogUniqueIndex &ix : t->UniqueIndexes()) {
        bool all_not_null = !ix.column_numbers.empty();
        for (uint16_t number : ix.column_numbers) {
            bool found = false;
            for (const LogColumn &col : cols)
                if (col.number == number) found = !col.nullable;
            all_not_null = all_not_null && found;
        }
        if (all_not_null && (!best || ix.number < best->number)) best = &ix;
    }
    if (best) {
        for (uint16_t number : best->column_numbers)
            for (uint32_t p = 0; p < cols.size(); ++p)
                if (cols[p].number == number) s.key_columns.push_back(uint16_t(p));
        s.has_key = true;
    }
    s.full_row = !best || !t->Articles().empty() || t->Replicated();
    s.key_chosen = true;
}

void EnsureLogKey(LogTable *t) {
    if (t->LogState().key_chosen) return;
    t->LogState().definition_flags &= uint8_t(~1);
    ChooseLogKey(t);
}
