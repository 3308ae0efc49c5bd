// The statistics of a statement's data changes, collected over the row
// writer (engine/exec/dml_stats_hook.h): the writer of a user table lives
// for one statement of it, so its rows of each kind are the statement's
// rows of that kind, and its end is the statement's end.
//
// Each kind follows the statement roots' protocol: T is the row threshold
// of the table's rows before the statement's first row of the kind; the
// first T rows are counted straight into the histograms (+1 an inserted
// value, -1 a deleted one, an update's changed columns -1 old and +1 new),
// provided the connection's collect_statistics_on_dml_updates is on; at the
// T-th row the builders are made (same condition) and every row from then
// on goes into them. At the end, when no error is pending, the builders
// are merged into the histograms (or build a first one) and let go.
//
// The catalog's own tables are not collected: their rows are written by
// the catalog's code (the statistics rows among them), and a merge at a
// catalog writer's end would write the catalog from inside a catalog
// write.
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_stats.h"
#include "engine/ddl/options.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_stats_hook.h"
#include "engine/exec/dml_writer.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/stats/catalog_column.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/dml_stats.h"
#include "engine/stats/estimate_service.h"
#include "engine/values/row.h"

namespace {

// The writer's table as the collectors see it: its columns in the order
// of the writer's rows.
class WriterTable final : public IStatsTable {
public:
    explicit WriterTable(TableDef *t) : table_(t) {
        for (a_column_def *c : dml_table_columns(t)) columns_.push_back(stats_column(c));
    }
    unsigned ColumnCount() const override { return static_cast<unsigned>(columns_.size()); }
    IStatsColumn *Column(unsigned i) override { return i < columns_.size() ? columns_[i] : nullptr; }
    CatalogStatsColumn *View(unsigned i) const { return columns_[i]; }
    double RowCount() const override { return cat_table_rows_or_default(table_); }
    bool StatisticsRunning() const override {
        Database *db = table_->database;
        return db != nullptr && db->State() == DB_STATE_RUNNING && !db->IsReadOnly();
    }

private:
    TableDef *table_;
    std::vector<CatalogStatsColumn *> columns_;
};

// One of the writer's rows, each value as its column's histogram key.
class WriterRow final : public IStatsRow {
public:
    WriterRow(const WriterTable &t, const dfv_Row *row) : t_(t), row_(row) {}
    bool Defined(unsigned i) const override { return row_ != nullptr && i < row_->ColumnCount() && row_->IsDefined(i); }
    a_hist_key Key(unsigned i) const override {
        a_value v;
        row_->PeekValue(i, v);
        return stats_value_key(*t_.View(i), v);
    }
    const a_value *StringValue(unsigned i) const override {
        const a_value *v = row_->ValuePtr(i);
        return v != nullptr && !v->null ? v : nullptr;
    }

private:
    const WriterTable &t_;
    const dfv_Row *row_;
};

// The rows of one kind (insert or delete) of the statement.
struct KindStats {
    bool begun = false;
    bool collect = false;  // the connection's setting when the kind began
    double rows_before = 0;
    uint16_t threshold = 0;
    uint64_t rows = 0;
    p_hist_vector *builders = nullptr;
};

struct WriterStats {
    CostModel *cm;
    WriterTable table;
    KindStats ins, del, upd;
    a_update_stats pair;
    WriterStats(CostModel *m, TableDef *t) : cm(m), table(t) {}
    ~WriterStats() {
        stats_end(ins.builders);
        stats_end(del.builders);
        stats_end_update(pair);
    }
};

bool collects_statistics(Connection *c) {
    return c == nullptr || opt_get(&c->options, OPT_COLLECT_STATISTICS_ON_DML_UPDATES) != 0;
}

WriterStats *stats_of(DMLRowWriter *w) {
    if (w->stats != nullptr) return static_cast<WriterStats *>(w->stats);
    TableDef *t = w->table;
    if (t == nullptr || t->table_id < CATCUR_FIRST_USER_TABLE || t->database == nullptr) return nullptr;
    CostModel *cm = db_cost_model(t->database);
    if (cm == nullptr) return nullptr;
    auto *s = new WriterStats(cm, t);
    w->stats = s;
    return s;
}

KindStats &kind_of(WriterStats &s, int kind) {
    return kind == DML_STATS_INSERT ? s.ins : kind == DML_STATS_DELETE ? s.del : s.upd;
}

void before_row(DMLRowWriter *w, int kind) {
    WriterStats *s = stats_of(w);
    if (s == nullptr) return;
    KindStats &k = kind_of(*s, kind);
    if (k.begun) return;
    k.begun = true;
    k.collect = collects_statistics(w->connection);
    k.rows_before = s->table.RowCount();
    k.threshold = s->cm->StatisticsRowThreshold(k.rows_before);
    if (kind == DML_STATS_UPDATE) s->pair.rows_before = k.rows_before;
}

std::vector<bool> changed_columns(const DMLRowWriter *w) {
    std::vector<bool> out(w->changed_bits.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = w->changed_bits[i] != 0;
    return out;
}

void row(DMLRowWriter *w, int kind) {
    auto *s = static_cast<WriterStats *>(w->stats);
    if (s == nullptr) return;
    KindStats &k = kind_of(*s, kind);
    if (!k.begun) return;
    const uint64_t n = k.rows++;
    if (!k.collect) return;
    CostModel &cm = *s->cm;
    if (kind == DML_STATS_UPDATE) {
        const WriterRow old_row(s->table, w->old_row), new_row(s->table, dml_merged_row(w));
        const std::vector<bool> changed = changed_columns(w);
        if (n < k.threshold) {
            cm.CollectChangedColumns(s->table, old_row, changed, -1);
            cm.CollectChangedColumns(s->table, new_row, changed, +1);
            return;
        }
        if (n == k.threshold) {
            // The columns the statement assigns: those its new values define.
            std::vector<bool> assigned(s->table.ColumnCount());
            for (unsigned i = 0; i < assigned.size(); ++i)
                assigned[i] = w->new_values != nullptr && w->new_values->IsDefined(i);
            cm.BeginUpdateStatistics(s->table, assigned, s->pair);
        }
        cm.CollectUpdateRow(s->table, old_row, new_row, changed, s->pair);
        return;
    }
    const bool is_delete = kind == DML_STATS_DELETE;
    const WriterRow r(s->table, is_delete ? static_cast<const dfv_Row *>(w->old_row) : w->new_values);
    if (n < k.threshold) {
        cm.CollectRowColumns(s->table, r, is_delete ? -1 : +1);
        return;
    }
    if (n == k.threshold)
        k.builders = cm.BeginInsertStatistics(s->table, k.rows_before, is_delete, is_delete, nullptr);
    cm.CollectRow(k.builders, s->table, r);
}

void end(DMLRowWriter *w) {
    auto *s = static_cast<WriterStats *>(w->stats);
    w->stats = nullptr;
    if (s == nullptr) return;
    CostModel &cm = *s->cm;
    if (!err_pending()) {
        if (s->ins.builders)
            cm.ApplyRowCountChange(s->ins.builders, s->table, s->ins.rows_before, double(s->ins.rows), false);
        if (s->del.builders && s->table.RowCount() > 0)
            cm.ApplyRowCountChange(s->del.builders, s->table, s->del.rows_before, double(s->del.rows), true);
        if (s->pair.news) {
            // The rows the statement updated, those counted straight into
            // the histograms below the threshold too: the merge takes the
            // counted rows off the changed ones again.
            if (s->upd.rows > s->pair.rows_updated) s->pair.rows_updated = s->upd.rows;
            cm.ApplyUpdateChange(s->table, s->pair);
        }
    }
    cm.EndStatistics(s->ins.builders);
    s->ins.builders = nullptr;
    cm.EndStatistics(s->del.builders);
    s->del.builders = nullptr;
    cm.EndUpdateStatistics(s->pair);
    delete s;
}

const DmlStatsHooks kHooks{before_row, row, end};

}  // namespace

void stats_install_writer_hooks() { dml_set_stats_hooks(&kHooks); }
