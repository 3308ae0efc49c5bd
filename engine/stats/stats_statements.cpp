// The statistics statements and procedures over the catalog's columns
// (stats_statements.h).
#include "engine/stats/stats_statements.h"

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/catalog_users.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/stats/catalog_column.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/estimate_service.h"
#include "engine/values/value.h"
#include "engine/values/user_def.h"

namespace {

// The table by owner and name, with a reference (none: an error is pending).
TableDef *find_table(Connection *c, const char *owner, const char *name) {
    TableDef *t = nullptr;
    cat_catalog_services(c->database)->FindTableByName(owner, name, &t, true, true);
    return t;
}

// A null name is treated as unknown and reported as empty text. No reference is taken on the
// column, so callers use it only while they hold the table.
a_column_def *find_column(TableDef *t, const char *name) {
    a_column_def *col = nullptr;
    if (name == nullptr || t->FindColumnByName(name, &col) == 0 || col == nullptr) {
        err_raise1(STATS_ERR_UNKNOWN_COLUMN, name ? name : "");
        return nullptr;
    }
    return col;
}

// The listed columns' views (none listed: every column); false when a name
// is unknown (the error raised).
bool columns_of(TableDef *t, const std::vector<std::string> &names, std::vector<IStatsColumn *> *out) {
    // Views follow the table's own column order here, but the caller's order when names are given;
    // a name listed twice yields two views.
    if (names.empty()) {
        for (a_column_def *col = t->columns; col; col = col->next) out->push_back(stats_column(col));
        return true;
    }
    for (const std::string &n : names) {
        a_column_def *col = find_column(t, n.c_str());
        // Views found before the bad name stay in out, so a caller must not use the list after
        // false.
        if (col == nullptr) return false;
        out->push_back(stats_column(col));
    }
    return true;
}

// The statement's frame: DBA authority, the database's cost model and the
// table; none when one is missing (an error raised for the first two).
struct StatementFrame {
    CostModel *cm = nullptr;
    TableDef *table = nullptr;
    StatementFrame(Connection *c, const char *statement, const char *owner, const char *name) {
        if (c == nullptr || c->database == nullptr) return;
        // Authority is tested before any lookup, so a user without it gets the permission error
        // even when the table does not exist.
        if (!c->HasAuthority(USER_AUTH_DBA)) {
            err_raise_permission(STATS_MSG_NEEDS_DBA, statement);
            return;
        }
        // A database without a cost model leaves both members null and raises nothing here; the
        // statement then ends quietly.
        cm = db_cost_model(c->database);
        if (cm != nullptr) table = find_table(c, owner, name);
    }
    // The frame owns the one table reference from find_table. It must outlive every column, view
    // and cursor the statement takes from the table.
    ~StatementFrame() {
        if (table) table->Release();
    }
    StatementFrame(const StatementFrame &) = delete;
    StatementFrame &operator=(const StatementFrame &) = delete;
    explicit operator bool() const { return cm != nullptr && table != nullptr; }
};

// Whether the connection's user may read the column: DBA authority, the
// table's owner, SELECT on the table or on the column.
bool may_read(Connection *c, TableDef *t, a_column_def *col) {
    if (c->HasAuthority(USER_AUTH_DBA)) return true;
    UserDef *u = nullptr;
    if (!c->GetAuthorityUser(&u) || u == nullptr) return false;
    // The sign test must come before the cast: a creator of -1 would otherwise turn into
    // 4294967295 and be compared as a real user id.
    const bool ok = (t->creator >= 0 && uint32_t(t->creator) == u->UserId()) ||
                    u->CheckObjectPermission(CAT_OBJECT_KIND_TABLE, t->table_id, CAT_PRIV_SELECT) ||
                    u->CheckColumnPermission(t->table_id, col->column_id(), CAT_PRIV_SELECT);
    // The answer is held in ok because the user reference has to be given back before returning.
    u->Release();
    return ok;
}

// The table's rows through a cursor, each listed column's value as its
// histogram's key; a string column hands the value itself as well.
class TableRows final : public IStatsRowSource {
public:
    TableRows(TableDef *t, const std::vector<IStatsColumn *> &columns)
        : cursor_(catcur_open_table(t)), values_(columns.size()) {
        // The downcast relies on every view having come from stats_column, as those gathered by
        // columns_of do.
        for (IStatsColumn *c : columns) columns_.push_back(static_cast<CatalogStatsColumn *>(c));
        // Each value must be initialised now, because the first NextRow releases them all before
        // it fetches anything.
        for (a_value &v : values_) val_init(v);
    }
    ~TableRows() {
        for (a_value &v : values_) val_release(v);
        // Still set only when the scan stopped before its end; NextRow clears the pointer after
        // freeing, so the cursor is not freed twice.
        if (cursor_) catcur_free(cursor_);
    }
    TableRows(const TableRows &) = delete;
    TableRows &operator=(const TableRows &) = delete;
    // Moves to the next row and gives up the previous one's values, so a pointer from StringValue
    // holds only until the next call. Once the scan has ended, further calls return false.
    bool NextRow() override {
        for (a_value &v : values_) {
            val_release(v);
            val_init(v);
        }
        if (cursor_ == nullptr) return false;
        // An error already pending stops the scan before another fetch. The caller sees the same
        // false as at the end of the table, and the error stays pending to tell the two apart.
        if (err_pending() || catcur_fetch_next(cursor_) != 1) {
            // The scan is over: the cursor goes before the histograms are
            // built and written.
            catcur_free(cursor_);
            cursor_ = nullptr;
            return false;
        }
        // Slot k of values_ belongs to column k of the list given to the constructor, and Key and
        // StringValue use the same index.
        for (size_t k = 0; k < columns_.size(); ++k)
            catcur_get_value(cursor_, columns_[k]->column()->column_number(), values_[k]);
        // A failure while reading a value drops the whole row, so no half-read row reaches a
        // histogram. The cursor is then freed by the next call or the destructor.
        return !err_pending();
    }
    a_hist_key Key(size_t k) override { return stats_value_key(*columns_[k], values_[k]); }
    // SQL NULL is reported as a null pointer, not as an empty string.
    const a_value *StringValue(size_t k) override { return values_[k].null ? nullptr : &values_[k]; }

private:
    a_catalog_cursor *cursor_;
    std::vector<CatalogStatsColumn *> columns_;
    std::vector<a_value> values_;
};

}  // namespace

void stats_create_statistics(Connection *c, const char *owner, const char *table,
                             const std::vector<std::string> &columns, int steps) {
    StatementFrame f(c, "CREATE STATISTICS", owner, table);
    if (!f) return;
    std::vector<IStatsColumn *> cols;
    if (!columns_of(f.table, columns, &cols)) return;
    // Columns whose type keeps no statistics are passed over.
    std::vector<IStatsColumn *> kept;
    for (IStatsColumn *col : cols)
        if (col->DomainAllowsStatistics()) kept.push_back(col);
    // Declared after the frame and so destroyed before it: the cursor is closed while the table
    // reference is still held.
    TableRows rows(f.table, kept);
    a_stats_options options;
    options.steps = steps;
    // Both arguments must be built from the same list, since the row source knows a column only by
    // its position in kept.
    f.cm->CreateStatistics(kept, rows, options);
}

void stats_alter_statistics(Connection *c, const char *owner, const char *table,
                            const std::vector<std::string> &columns, bool enable) {
    StatementFrame f(c, "ALTER STATISTICS", owner, table);
    if (!f) return;
    std::vector<IStatsColumn *> cols;
    // Every name is resolved before anything is altered, so one unknown name leaves all the listed
    // columns as they were.
    if (columns_of(f.table, columns, &cols)) f.cm->AlterStatistics(cols, enable);
}

void stats_drop_statistics(Connection *c, const char *owner, const char *table,
                           const std::vector<std::string> &columns, bool density_only) {
    StatementFrame f(c, "DROP STATISTICS", owner, table);
    if (!f) return;
    std::vector<IStatsColumn *> cols;
    if (columns_of(f.table, columns, &cols)) f.cm->DropStatistics(cols, density_only);
}

void stats_load_statistics(Connection *c, const char *owner, const char *table, const char *column,
                           const a_hist_description &description) {
    StatementFrame f(c, "LOAD STATISTICS", owner, table);
    if (!f) return;
    if (a_column_def *col = find_column(f.table, column)) f.cm->LoadStatistics(*stats_column(col), description);
}

void ov_get_histogram(Connection *c, const char *owner, const char *table, const char *column,
                      IHistStepSink &sink) {
    if (c == nullptr || c->database == nullptr) return;
    CostModel *cm = db_cost_model(c->database);
    if (cm == nullptr) return;
    // StatementFrame is not used because it demands DBA authority, and here a reader of the column
    // is enough. The reference is therefore released by hand, and every path from here on must
    // reach that release.
    TableDef *t = find_table(c, owner, table);
    if (t == nullptr) return;
    a_column_def *col = find_column(t, column);
    if (col != nullptr && !may_read(c, t, col)) {
        err_raise_permission(STATS_MSG_NO_SELECT, t->NameText());
        // Clearing col skips the listing without returning early, which would leak the table
        // reference.
        col = nullptr;
    }
    if (col != nullptr) {
        CatalogStatsColumn *sc = stats_column(col);
        if (cm->UsesStringHistogram(*sc))
            err_raise(STATS_WARN_STRING_HISTOGRAM);
        else
            cm->ListHistogram(*sc, sink);
    }
    t->Release();
}

void ov_flush_statistics(Connection *c) {
    if (c == nullptr || c->database == nullptr) return;
    if (!c->HasAuthority(USER_AUTH_DBA)) {
        err_raise_permission(STATS_MSG_NEEDS_DBA, "ov_flush_statistics");
        return;
    }
    // No table is involved, so authority is checked directly above and not through a frame. A
    // database without a cost model has nothing to write, and no error is raised here.
    if (CostModel *cm = db_cost_model(c->database)) cm->FlushAllStatistics(false);
}
