// The cost model's life and its statistics-upkeep operations. Database
// start installs the factory (stats_install_cost_model) before it makes
// the database, so that every start makes its cost model before its files.
#include "engine/stats/cost_model.h"

#include <math.h>

#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/stats/catalog_column.h"
#include "engine/stats/estimate_service.h"
#include "engine/stats/proc_cost_history.h"
#include "engine/stats/stats_exclusive.h"

namespace {

a_database_cost_model *make_cost_model(Database *db) { return new CostModel(db); }

}  // namespace

// Sets the process-wide hooks together, so a database made afterwards finds the release hooks in
// place before its first column view is made.
void stats_install_cost_model() {
    db_set_cost_model_factory(make_cost_model);
    stats_install_catalog_views();
    stats_install_estimate_service();
    stats_install_writer_hooks();
}

// A generator passed in is borrowed and must outlive the model, since the frequency table receives
// it too. With none given, the model makes and owns one seeded from the system.
CostModel::CostModel(Database *db, IHistRandom *random) : db_(db) {
    if (random == nullptr) {
        own_random_ = std::make_unique<HistRandom>(HistRandom::FromSystem());
        random = own_random_.get();
    }
    random_ = random;
    for (uint16_t f = 0; f < DISK_FILE_SLOTS; ++f) SetDefaultDiskModel(f);
    // Made last: it is handed the generator chosen above and a pointer to this model, whose
    // construction is not finished yet.
    freq_ = std::make_unique<BrenloFreqTable>(db, random, this);
}

void CostModel::FlushAllStatistics(bool evict) {
    if (db_ == nullptr || db_->State() != DB_STATE_RUNNING) return;
    // When a walk is set it supplies the columns in place of the catalog's tables. After an error
    // it still visits the remaining columns, but flushes none of them.
    if (walk_ != nullptr) {
        walk_->ForEachColumn([&](IStatsColumn &c) {
            if (!err_pending()) FlushColumnStatistics(c, evict, false);
        });
        return;
    }
    // The tables are gathered first, each with a reference, and flushed
    // after the walk: a walk holding a definition may not wait for a lock,
    // and writing a row may.
    std::vector<TableDef *> tables;
    {
        TableIterApproximate it(db_);
        for (TableDef *t = it.First(); t; t = it.Next()) {
            for (a_column_def *col = t->columns; col; col = col->next) {
                // Read without the column's lock, merely to choose tables; FlushTableStatistics
                // looks at each column again.
                if (__atomic_load_n(&col->stats.histogram, __ATOMIC_ACQUIRE) != nullptr) {
                    t->AddRef();
                    tables.push_back(t);
                    // One histogram is enough to choose the table. Going on would add it again,
                    // with a second reference, for each further column holding one.
                    break;
                }
            }
        }
    }
    for (TableDef *t : tables) {
        if (!err_pending()) FlushTableStatistics(t, evict, false);
        // Outside the error test on purpose: tables skipped after an error must still give back
        // the reference taken in the walk.
        t->Release();
    }
}

// The caller keeps the table alive throughout, as FlushAllStatistics does with its reference. The
// first pending error ends the loop and leaves the later columns unflushed.
void CostModel::FlushTableStatistics(TableDef *table, bool evict, bool keep_changed) {
    if (table == nullptr) return;
    for (a_column_def *col = table->columns; col; col = col->next) {
        if (err_pending()) return;
        // Only a column holding a histogram has anything to write or unload.
        if (__atomic_load_n(&col->stats.histogram, __ATOMIC_ACQUIRE) == nullptr) continue;
        FlushColumnStatistics(*stats_column(col), evict, keep_changed);
    }
}

CostModel::~CostModel() = default;

void CostModel::OnDatabaseStarted() {
    // Defaults go in before the load; set afterwards, they would overwrite what it brought in.
    for (uint16_t f = 0; f < DISK_FILE_SLOTS; ++f) SetDefaultDiskModel(f);
    LoadDiskModels();
    RefreshAverageWrite();
    freq_->OnDatabaseStarted();
}

// Null for a null database, for one without a cost model, and for one whose model is of another
// class, so callers have to test the result.
CostModel *db_cost_model(Database *db) {
    return db ? dynamic_cast<CostModel *>(db->cost_model) : nullptr;
}

double CostModel::SumExceedsProbability(IStatsColumn &c, unsigned n, const a_hist_key *value) {
    // The use holds a reference until the method returns, so an idle pass that unloads the
    // histogram meanwhile cannot free it under this call.
    a_hist_use h = stats_resolve(c, false);
    if (!h || value == nullptr) return -1.0;
    return h->SumExceedsProbability(n, value->value);
}

double CostModel::EstimateAgainstStatistic(IStatsColumn &c, uint8_t op, int which) {
    a_hist_use h = stats_resolve(c, false);
    return h ? h->EstimateAgainstStatistic(op, which) : -1.0;
}

void CostModel::DropStatistics(const std::vector<IStatsColumn *> &columns, bool keep) {
    BeforeDropStatistics();
    // Entered once for the whole list and before any column's lock, since stepping aside with such
    // a lock held would block the tasks waiting for it. An error stops the loop; columns already
    // handled are not restored here.
    StatsExclusiveSection exclusive;
    for (IStatsColumn *c : columns) {
        if (err_pending()) return;
        DropColumnStatistics(*c, keep);
    }
}

void CostModel::AlterStatistics(const std::vector<IStatsColumn *> &columns, bool setting) {
    // Changes just the setting and leaves existing histograms alone. With it off,
    // RecordColumnEstimate and RecordRangeEstimate return at once.
    for (IStatsColumn *c : columns) c->SetCollectsStatistics(setting);
}

void CostModel::BuildColumnStatistics(IStatsColumn &c, Histogram *builder) {
    if (c.DatabaseStarted()) freq_->BuildColumnStatistics(c, builder, nullptr, stats_context_);
}

void CostModel::ApplyInserts(IStatsColumn &c, Histogram *builder, double n, double m) {
    if (c.DatabaseStarted()) freq_->ApplyInserts(c, builder, n, m);
}

void CostModel::ApplyDeletes(IStatsColumn &c, Histogram *builder, double n, double m) {
    if (c.DatabaseStarted()) freq_->ApplyDeletes(c, builder, n, m);
}

void CostModel::ApplyUpdates(IStatsColumn &c, Histogram *olds, Histogram *news, double n, double m) {
    if (c.DatabaseStarted()) freq_->ApplyUpdates(c, olds, news, n, m);
}

void CostModel::LoadStatistics(IStatsColumn &c, const a_hist_description &d) {
    if (!c.DatabaseStarted()) return;
    StatsExclusiveSection exclusive;
    freq_->LoadStatistics(c, d, stats_context_);
}

// Learns in two places: the density kept in the column's holder, used while there is no histogram,
// and then the frequency table, which is told of the comparison whether or not the density moved.
void CostModel::RecordColumnEstimate(IStatsColumn &c, const a_hist_key &value, uint8_t op, a_sel_est &est,
                                     double observed, bool strong, bool first_time) {
    if (!c.CollectsStatistics()) return;
    const double rows = c.TableRowCount();
    a_column_stats &s = c.Holder();
    if (observed > 0) {
        // The flags say nothing about a histogram until the catalog row has been looked for, so an
        // unchecked column is loaded before STATS_PRESENT is tested.
        if (!(s.Flags() & STATS_CHECKED)) stats_load(c, 0, false);
        if (!(s.Flags() & STATS_PRESENT) && op == HOP_EQ && rows >= 1) {
            if (c.IsUnique()) {
                // In a unique column a value matches at most one row, so the observation is not
                // needed: 1000 rows give 0.001. The test for at least one row above keeps the
                // division sound.
                s.density = 1.0 / rows;
            } else if (!value.is_null()) {
                // The remembered density moves an eighth of the way towards
                // what was observed (downwards only when the observation is
                // strong), never below one row's share.
                const double d = stats_density(c);
                // -1.0 marks an unknown density; there is nothing to blend with, so the
                // observation is taken whole.
                if (d == -1.0) {
                    s.density = observed;
                } else {
                    // From 0.08, an observed 0.16 gives 0.16 - 0.08 / 8 = 0.15. From 0.16, a
                    // strong observation of 0.08 gives 0.16 - 0.08 / 8 = 0.15, and a weak one
                    // leaves 0.16.
                    double nd = d;
                    if (observed > d)
                        nd = observed - (observed - d) / 8;
                    else if (strong)
                        nd = d - (d - observed) / 8;
                    // With 5 rows the floor is 0.2, so a computed 0.15 is raised to 0.2.
                    s.density = std::max(1.0 / rows, nd);
                }
            }
        }
    }
    freq_->LearnFromComparison(c, value, !first_time, op, est, observed, strong, stats_context_);
}

void CostModel::RecordRangeEstimate(IStatsColumn &c, const a_hist_key &low, const a_hist_key &high,
                                    bool low_exclusive, bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec,
                                    double observed, bool strong, bool first_time) {
    // Both ends must be real values; a range with a NULL end teaches nothing.
    if (!c.CollectsStatistics() || low.is_null() || high.is_null()) return;
    freq_->LearnFromRange(c, low, high, !first_time, low_exclusive, high_exclusive, est, high_rec, observed, strong,
                          stats_context_);
}

void CostModel::RecordLikeEstimate(IStatsColumn &c, const a_hist_key *pattern, a_sel_est &est, double observed,
                                   bool strong, bool constant) {
    if (pattern == nullptr) return;
    freq_->LearnFromLike(c, *pattern, !constant, est, observed, strong, stats_context_);
}

void CostModel::ListHistogram(IStatsColumn &c, IHistStepSink &sink) {
    // Without a histogram the sink is not called at all.
    if (a_hist_use h = stats_resolve(c, false)) h->ListSteps(sink);
}

void CostModel::EstimateProcedureCall(IOCostModel &io, ProcCostHistory *history, const dfv_Row *known_args,
                                      qog_Estimate &e) {
    // Both start at zero, so a procedure without a history is estimated from no cost and no rows.
    float cost = 0, rows = 0;
    if (history != nullptr) history->Lookup(known_args, &cost, &rows);
    e.Zero();
    e.cpuTime = cost;
    e.pagesRead = static_cast<float>(Costs().Pages(rows, 100));
    // The time of reading one page times the pages, so pagesRead has to be set first.
    e.readTime = static_cast<float>(io.ReadTime(DISK_FILE_TEMPORARY, 1)) * e.pagesRead;
    // Each expected row adds 2.5 to the remembered cost: a cost of 100 with 40 rows gives 200.
    e.cpuTime = static_cast<float>(e.cpuTime + double(rows) * 2.5);
}

uint16_t CostModel::StatisticsRowThreshold(double rows) {
    // Written as a negation so that NaN, as well as zero and negative counts, gives 0 and never
    // reaches the logarithm.
    if (!(rows > 0)) return 0;
    // Grows by 5 with each power of ten, as the floor is taken before multiplying: 5 rows give 0,
    // 50 give 5 and 5000 give 15.
    return static_cast<uint16_t>(5 * floor(log10(rows + 1)));
}
