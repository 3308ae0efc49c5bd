// Table definitions: the column list and the autoincrement counters.
#include "engine/catalog/table_def.h"

#include <stdint.h>

#include "engine/server/database.h"

namespace {
a_global_autoincrement_hook g_hook = nullptr;

int64_t domain_maximum(uint32_t code) {
    switch (code) {
    case DOM_TINYINT:
        return 255;
    case DOM_SMALLINT:
        return 32767;
    case DOM_UNSIGNED_SMALLINT:
        return 65535;
    case DOM_INT:
        return 2147483647;
    case DOM_UNSIGNED_INT:
        return 4294967295LL;
    case DOM_FLOAT:
        return 9999999;
    case DOM_DOUBLE:
        return 2147483647;
    default:
        return INT64_MAX;
    }
}
}  // namespace

void cat_set_global_autoincrement_hook(a_global_autoincrement_hook hook) { g_hook = hook; }

TableDef::~TableDef() {
    while (columns) {
        a_column_def *c = columns;
        columns = c->next;
        delete c;
    }
}

bool TableDef::AddColumn(a_column_def *column) {
    a_column_def **at = &columns;
    for (a_column_def *c = columns; c; c = c->next) {
        if (c->column_id() == column->column_id()) return false;
        if (check_names && db_compare_names(c->name(), column->name(), database) == 0) return false;
    }
    while (*at && (*at)->column_id() < column->column_id()) at = &(*at)->next;
    column->next = *at;
    *at = column;
    if (column->column_id() > max_column_id) max_column_id = column->column_id();
    if (column->allows_null()) nullable_count++;
    column_count++;
    return true;
}

void TableDef::NumberColumns() {
    uint32_t n = 0;
    for (a_column_def *c = columns; c; c = c->next) c->column_number_ = n++;
}

int64_t TableDef::NextAutoincrement(a_column_def *column, uint32_t count) {
    uint32_t gid = database ? database->global_id : DB_NO_GLOBAL_ID;
    int64_t maximum = domain_maximum(column->domain.code);
    bool global = (column->flags_a & COL_A_GLOBAL_AUTOINCREMENT) != 0;
    int64_t size = column->partition_size, limit = 0;
    tsk_lock(&lock);
    int64_t value = column->autoincrement;
    // value + count would pass the largest 64-bit value: no room either.
    if (value > INT64_MAX - int64_t(count)) {
        tsk_unlock(&lock);
        return 0;
    }
    int64_t first = value + 1, last = value + int64_t(count);
    if (last > maximum || last <= 0) {
        tsk_unlock(&lock);
        return 0;
    }
    if (global) {
        bool fits = gid != DB_NO_GLOBAL_ID && size > 0 && int64_t(gid) + 1 <= INT64_MAX / size;
        limit = fits ? (int64_t(gid) + 1) * size : 0;
        if (!fits || last > limit) {
            tsk_unlock(&lock);
            return 0;
        }
    }
    column->autoincrement = last;
    row_needs_saving = true;
    tsk_unlock(&lock);
    if (global && last >= limit - size / 100 && g_hook) g_hook(database, table_id, uint32_t(limit - last));
    return first;
}

void TableDef::SetAutoincrementAll(int64_t value) {
    tsk_lock(&lock);
    for (a_column_def *c = columns; c; c = c->next)
        if (c->flags_a & (COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT)) c->autoincrement = value;
    row_needs_saving = true;
    tsk_unlock(&lock);
}
