// The database's cost model: the single entry through which the engine
// reaches optimizer statistics. It owns the frequency table and holds no
// other state: the operations built so far are those of column statistics
// upkeep (the statement operations, the merges, feedback, flushing and
// listing) and the DML threshold; they check their preconditions and
// forward to the frequency table with the cost model's statsContext word.
// The database owns one from start to stop (database_cost_model.h).
#pragma once
#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/database_cost_model.h"
#include "engine/stats/disk_files.h"
#include "engine/stats/disk_model.h"
#include "engine/stats/dml_stats.h"
#include "engine/stats/freq_table.h"
#include "engine/stats/hist_column.h"
#include "engine/stats/idle_flush.h"
#include "engine/stats/selectivity.h"
#include "engine/stats/sort_costs.h"

class Connection;
class ProcCostHistory;
class TableDef;
class dfv_Row;

// The columns of the database's tables, walked by FlushAllStatistics.
class IStatsColumnWalk {
public:
    virtual void ForEachColumn(const std::function<void(IStatsColumn &)> &visit) = 0;

protected:
    ~IStatsColumnWalk() = default;
};

// The cost model's operations in the order of their slots. The plan
// costings of the optimizer's own objects (grouping nodes, joins,
// quantifiers, subplans, index access, combined and key-join
// selectivities, index estimate corrections) and the LIKE-prefix range
// have no slots here yet.
class ICostModel {
public:
    virtual ~ICostModel() = default;
    // ---- estimates ----
    virtual double EstimateDistinctValues(const std::vector<a_est_operand> &expressions) = 0;
    virtual void LoadDiskModels() = 0;
    virtual void SetDefaultDiskModel(uint16_t file) = 0;
    virtual void EstimateComparison(const a_est_operand &left, const a_est_operand &right,
                                    const a_est_operand &value, uint8_t op, a_sel_est &est,
                                    IHistogram **derived) = 0;
    virtual void EstimateColumnComparison(const a_est_operand &column, const a_hist_key *value, uint8_t op,
                                          a_sel_est &est) = 0;
    virtual void EstimateIsNull(const a_est_operand &operand, a_sel_est &est, IHistogram **derived) = 0;
    virtual double NullFraction(IEstColumn &c, IHistogram **derived) = 0;
    virtual void EstimateLike(const a_est_operand &column, const a_est_operand &pattern, a_sel_est &est) = 0;
    virtual void DefaultEstimate(a_sel_est &est) = 0;
    virtual void EstimateRange(IEstColumn *c, const a_est_operand &low, const a_est_operand &high,
                               bool low_exclusive, bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec,
                               IHistogram **derived) = 0;
    virtual void EstimateBetween(const a_est_operand &column, const a_est_operand *low, const a_est_operand *high,
                                 bool low_exclusive, bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec,
                                 IHistogram **derived) = 0;
    virtual double SumExceedsProbability(IStatsColumn &c, unsigned n, const a_hist_key *value) = 0;
    virtual double EstimateAgainstStatistic(IStatsColumn &c, uint8_t op, int which) = 0;
    // ---- disk models ----
    virtual void RestoreDefaultCalibration() = 0;
    virtual void ResetDbspaceModel(uint16_t file) = 0;
    virtual void LoadCostModelTable(TableDef *table) = 0;
    virtual void CalibrateAllDbspaces() = 0;
    virtual int CalibrateDbspace(uint16_t file, uint32_t pages, bool quiet) = 0;
    virtual uint16_t CalibrateParallelReads(uint16_t file) = 0;
    virtual void CalibrateAllParallelReads() = 0;
    // ---- life and column statistics upkeep ----
    virtual void OnDatabaseStarted() = 0;
    virtual void OnDatabaseStopping() = 0;
    virtual void StopStatisticsFlush() = 0;
    virtual void BeforeDropStatistics() = 0;
    virtual void DropStatistics(const std::vector<IStatsColumn *> &columns, bool keep) = 0;
    virtual void DropColumnStatistics(IStatsColumn &c, bool keep) = 0;
    virtual void AlterStatistics(const std::vector<IStatsColumn *> &columns, bool setting) = 0;
    virtual void CreateStatistics(const std::vector<IStatsColumn *> &columns, IStatsRowSource &rows) = 0;
    virtual void BuildColumnStatistics(IStatsColumn &c, Histogram *builder) = 0;
    virtual void ApplyInserts(IStatsColumn &c, Histogram *builder, double n, double m) = 0;
    virtual void ApplyDeletes(IStatsColumn &c, Histogram *builder, double n, double m) = 0;
    virtual void ApplyUpdates(IStatsColumn &c, Histogram *olds, Histogram *news, double n, double m) = 0;
    virtual void LoadStatistics(IStatsColumn &c, const a_hist_description &d) = 0;
    virtual void OnCheckpoint() = 0;
    virtual void RecordColumnEstimate(IStatsColumn &c, const a_hist_key &value, uint8_t op, a_sel_est &est,
                                      double observed, bool strong, bool first_time) = 0;
    virtual void RecordRangeEstimate(IStatsColumn &c, const a_hist_key &low, const a_hist_key &high,
                                     bool low_exclusive, bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec,
                                     double observed, bool strong, bool first_time) = 0;
    virtual void RecordLikeEstimate(IStatsColumn &c, const a_hist_key *pattern, a_sel_est &est, double observed,
                                    bool strong, bool constant) = 0;
    virtual void FlushAllStatistics(bool evict) = 0;
    virtual void FlushTableStatistics(TableDef *table, bool evict, bool keep_changed) = 0;
    virtual void FlushColumnStatistics(IStatsColumn &c, bool evict, bool keep_changed) = 0;
    virtual void ListHistogram(IStatsColumn &c, IHistStepSink &sink) = 0;
    virtual std::vector<std::array<int64_t, 3>> ListDiskModel(uint16_t file) = 0;
    virtual bool UsesStringHistogram(IStatsColumn &c) = 0;
    // ---- sort, duplicate-elimination, grouping and exchange costs ----
    virtual void CostDuplicateElimination(IOCostModel &io, StepCosting &step, int32_t memory_pages) = 0;
    virtual void CostGrouping(IOCostModel &io, StepCosting &step, int32_t memory_pages, int32_t streams) = 0;
    virtual void CostSort(IOCostModel &io, StepCosting &step, int32_t memory_pages) = 0;
    virtual void AddExchangeCost(IOCostModel &io, qog_Estimate &e, double rows) = 0;
    virtual void EstimateProcedureCall(IOCostModel &io, ProcCostHistory *history, const dfv_Row *known_args,
                                       qog_Estimate &e) = 0;
    // ---- statistics collection during data changes ----
    virtual p_hist_vector *BeginInsertStatistics(IStatsTable &t, double rows_before, bool need_five,
                                                 bool only_with_histogram, const std::vector<bool> *columns) = 0;
    virtual void BeginUpdateStatistics(IStatsTable &t, const std::vector<bool> &assigned, a_update_stats &pair) = 0;
    virtual p_hist_vector *BeginIndexStatistics(IStatsTable &t, const std::vector<unsigned> &key_columns) = 0;
    virtual void EndStatistics(p_hist_vector *v) = 0;
    virtual void ApplyRowCountChange(p_hist_vector *v, IStatsTable &t, double rows_before, double changed,
                                     bool is_delete) = 0;
    virtual void ApplyUpdateChange(IStatsTable &t, a_update_stats &pair) = 0;
    virtual void CollectUpdateRow(IStatsTable &t, const IStatsRow &old_row, const IStatsRow &new_row,
                                  const std::vector<bool> &changed, a_update_stats &pair) = 0;
    virtual void CollectRow(p_hist_vector *v, IStatsTable &t, const IStatsRow &row) = 0;
    virtual void CollectIndexKey(p_hist_vector *v, IStatsTable &t, const std::vector<unsigned> &key_columns,
                                 const IStatsRow &key) = 0;
    virtual uint16_t StatisticsRowThreshold(double rows) = 0;
    virtual void ReleaseObject(a_column_histogram *object) = 0;
    virtual void CollectChangedColumns(IStatsTable &t, const IStatsRow &row, const std::vector<bool> &changed,
                                       int count) = 0;
    virtual void CollectRowColumns(IStatsTable &t, const IStatsRow &row, int count) = 0;
};

class CostModel final : public ICostModel, public a_database_cost_model, public IIdleFlushTarget {
public:
    // random: the builders' source; none: one seeded from the system.
    explicit CostModel(Database *db, IHistRandom *random = nullptr);
    ~CostModel() override;

    // ---- estimates: the selectivity estimators (selectivity.h) ----
    double EstimateDistinctValues(const std::vector<a_est_operand> &expressions) override {
        return Estimator().EstimateDistinctValues(expressions);
    }
    void EstimateComparison(const a_est_operand &left, const a_est_operand &right, const a_est_operand &value,
                            uint8_t op, a_sel_est &est, IHistogram **derived) override {
        Estimator().EstimateComparison(left, right, value, op, est, derived);
    }
    void EstimateColumnComparison(const a_est_operand &column, const a_hist_key *value, uint8_t op,
                                  a_sel_est &est) override {
        Estimator().EstimateColumnComparison(column, value, op, est);
    }
    void EstimateIsNull(const a_est_operand &operand, a_sel_est &est, IHistogram **derived) override {
        Estimator().EstimateIsNull(operand, est, derived);
    }
    double NullFraction(IEstColumn &c, IHistogram **derived) override { return Estimator().NullFraction(c, derived); }
    void EstimateLike(const a_est_operand &column, const a_est_operand &pattern, a_sel_est &est) override {
        Estimator().EstimateLike(column, pattern, est);
    }
    void DefaultEstimate(a_sel_est &est) override { Estimator().DefaultEstimate(est); }
    void EstimateRange(IEstColumn *c, const a_est_operand &low, const a_est_operand &high, bool low_exclusive,
                       bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec, IHistogram **derived) override {
        Estimator().EstimateRange(c, low, high, low_exclusive, high_exclusive, est, high_rec, derived);
    }
    void EstimateBetween(const a_est_operand &column, const a_est_operand *low, const a_est_operand *high,
                         bool low_exclusive, bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec,
                         IHistogram **derived) override {
        Estimator().EstimateBetween(column, low, high, low_exclusive, high_exclusive, est, high_rec, derived);
    }
    double SumExceedsProbability(IStatsColumn &c, unsigned n, const a_hist_key *value) override;
    double EstimateAgainstStatistic(IStatsColumn &c, uint8_t op, int which) override;
    // The models take the page size's defaults and then the stored rows.
    void OnDatabaseStarted() override;
    void OnDatabaseStopping() override { freq_->OnDatabaseStopping(); }
    void StopStatisticsFlush() override { freq_->StopIdleFlush(); }
    void BeforeDropStatistics() override { freq_->BeforeDropStatistics(); }
    // Inside the exclusive section: each listed column's statistics dropped.
    void DropStatistics(const std::vector<IStatsColumn *> &columns, bool keep) override;
    // Each listed column's statistics bit set to the setting (a column
    // whose bit changes is marked changed, and so is its table).
    void AlterStatistics(const std::vector<IStatsColumn *> &columns, bool setting) override;
    void DropColumnStatistics(IStatsColumn &c, bool keep) override { freq_->DropColumnStatistics(c, keep); }
    void CreateStatistics(const std::vector<IStatsColumn *> &columns, IStatsRowSource &rows) override {
        freq_->CreateStatistics(columns, rows, nullptr, stats_context_);
    }
    // With the statement's options (its requested steps).
    void CreateStatistics(const std::vector<IStatsColumn *> &columns, IStatsRowSource &rows,
                          const a_stats_options &options) {
        freq_->CreateStatistics(columns, rows, &options, stats_context_);
    }
    void BuildColumnStatistics(IStatsColumn &c, Histogram *builder) override;
    void ApplyInserts(IStatsColumn &c, Histogram *builder, double n, double m) override;
    void ApplyDeletes(IStatsColumn &c, Histogram *builder, double n, double m) override;
    void ApplyUpdates(IStatsColumn &c, Histogram *olds, Histogram *news, double n, double m) override;
    void LoadStatistics(IStatsColumn &c, const a_hist_description &d) override;
    void OnCheckpoint() override { freq_->OnCheckpoint(); }
    void RecordColumnEstimate(IStatsColumn &c, const a_hist_key &value, uint8_t op, a_sel_est &est, double observed,
                              bool strong, bool first_time) override;
    void RecordRangeEstimate(IStatsColumn &c, const a_hist_key &low, const a_hist_key &high, bool low_exclusive,
                             bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec, double observed, bool strong,
                             bool first_time) override;
    void RecordLikeEstimate(IStatsColumn &c, const a_hist_key *pattern, a_sel_est &est, double observed, bool strong,
                            bool constant) override;
    void FlushColumnStatistics(IStatsColumn &c, bool evict, bool keep_changed) override {
        freq_->FlushColumn(c, stats_context_, evict, keep_changed);
    }
    void ListHistogram(IStatsColumn &c, IHistStepSink &sink) override;
    bool UsesStringHistogram(IStatsColumn &c) override { return c.KeepsStringHistogram(); }
    uint16_t StatisticsRowThreshold(double rows) override;
    void ReleaseObject(a_column_histogram *object) override {
        if (object) object->Unref();
    }

    // ---- sort, duplicate-elimination, grouping and exchange costs at the
    // database's page size (sort_costs.h) ----
    void CostDuplicateElimination(IOCostModel &io, StepCosting &step, int32_t memory_pages) override {
        Costs().CostDuplicateElimination(io, step, memory_pages);
    }
    void CostGrouping(IOCostModel &io, StepCosting &step, int32_t memory_pages, int32_t streams) override {
        Costs().CostGrouping(io, step, memory_pages, streams);
    }
    void CostSort(IOCostModel &io, StepCosting &step, int32_t memory_pages) override {
        Costs().CostSort(io, step, memory_pages);
    }
    void AddExchangeCost(IOCostModel &io, qog_Estimate &e, double rows) override {
        Costs().AddExchangeCost(io, e, rows);
    }
    // A procedure call used as a table: the cost and rows its procedure's
    // history gives for the call's argument values known at optimization
    // (none: not all known; no history: 0 and 0) as CPU time, plus 2.5 us a
    // row, and the pages of its rows at 100 bytes each, each read at the
    // temporary file's time for one page.
    void EstimateProcedureCall(IOCostModel &io, ProcCostHistory *history, const dfv_Row *known_args,
                               qog_Estimate &e) override;

    // ---- statistics collection during data changes (dml_stats.h) ----
    p_hist_vector *BeginInsertStatistics(IStatsTable &t, double rows_before, bool need_five,
                                         bool only_with_histogram, const std::vector<bool> *columns) override {
        return stats_begin_insert(*this, t, rows_before, need_five, only_with_histogram, columns);
    }
    void BeginUpdateStatistics(IStatsTable &t, const std::vector<bool> &assigned, a_update_stats &pair) override {
        stats_begin_update(*this, t, assigned, pair);
    }
    p_hist_vector *BeginIndexStatistics(IStatsTable &t, const std::vector<unsigned> &key_columns) override {
        return stats_begin_index(*this, t, key_columns);
    }
    void EndStatistics(p_hist_vector *v) override { stats_end(v); }
    // Both vectors of an UPDATE.
    void EndUpdateStatistics(a_update_stats &pair) { stats_end_update(pair); }
    void ApplyRowCountChange(p_hist_vector *v, IStatsTable &t, double rows_before, double changed,
                             bool is_delete) override {
        stats_apply_row_count_change(*this, v, t, rows_before, changed, is_delete);
    }
    void ApplyUpdateChange(IStatsTable &t, a_update_stats &pair) override { stats_apply_update_change(*this, t, pair); }
    void CollectUpdateRow(IStatsTable &t, const IStatsRow &old_row, const IStatsRow &new_row,
                          const std::vector<bool> &changed, a_update_stats &pair) override {
        stats_collect_update_row(t, old_row, new_row, changed, pair);
    }
    void CollectRow(p_hist_vector *v, IStatsTable &t, const IStatsRow &row) override { stats_collect_row(v, t, row); }
    void CollectIndexKey(p_hist_vector *v, IStatsTable &t, const std::vector<unsigned> &key_columns,
                         const IStatsRow &key) override {
        stats_collect_index_key(v, t, key_columns, key);
    }
    void CollectChangedColumns(IStatsTable &t, const IStatsRow &row, const std::vector<bool> &changed,
                               int count) override {
        stats_collect_changed_columns(*this, t, row, changed, count);
    }
    void CollectRowColumns(IStatsTable &t, const IStatsRow &row, int count) override {
        stats_collect_row_columns(*this, t, row, count);
    }

    // Writes back the changed histograms of every column the walk names
    // (none set: every column of the database's loaded tables that holds a
    // histogram) and, with evict, unloads those unused since the last pass;
    // only while the database runs.
    void FlushAllStatistics(bool evict) override;
    void set_column_walk(IStatsColumnWalk *walk) { walk_ = walk; }
    // Every column of the table holding a histogram: FlushColumnStatistics.
    void FlushTableStatistics(TableDef *table, bool evict, bool keep_changed) override;

    BrenloFreqTable *freq_table() const { return freq_.get(); }
    Database *database() const { return db_; }

    // The selectivity estimators over the frequency table, and the sort
    // and grouping costings at the database's page size.
    SelectivityEstimator Estimator() { return SelectivityEstimator(*freq_, static_cast<int>(stats_context_)); }
    SortCosts Costs() const { return SortCosts(page_size()); }

    // ---- disk models and calibration (disk_models.cpp) ----
    // The model of a file number (none beyond 15).
    const DiskModel *disk_model(uint16_t file) const;
    void SetDefaultDiskModel(uint16_t file) override;
    // The files, clock and random source calibration uses (tests; none:
    // the database's files, the monotonic clock, the builders' source).
    void SetDiskEnvironment(IDiskModelFiles *files, ICalibrationClock *clock, IHistRandom *random);
    // Suppresses LoadDiskModels (the restricted start mode).
    void set_suppress_disk_models(bool on) { suppress_disk_models_ = on; }
    // The stored rows of ISYSOPTSTAT read into the files' models (at the
    // database's start, after the catalog is available).
    void LoadDiskModels() override;
    // One stored or loaded row: false when it was not taken; strict raises
    // 386 (SQLCODE -735) for a bad row, lenient prints a message naming the
    // file; either way the file keeps the defaults and no row is deleted.
    bool ParseModelRow(uint32_t file, uint32_t format, uint32_t stat, const std::string *data, bool strict);
    // Nine rows (0, page size, system file's pages), (B[i], R[i], W[i]) for
    // i = 0..6, (B[7], seqFactor x 1e6, 65536); none for a file that is not
    // there or not open.
    std::vector<std::array<int64_t, 3>> ListDiskModel(uint16_t file) override;
    // The models of a four-column table (stat_id, file, format, data);
    // stored as format 2 rows when every row was good, else 386 and the
    // stored models back.
    void LoadCostModelTable(TableDef *table) override;
    void RestoreDefaultCalibration() override;
    void ResetDbspaceModel(uint16_t file) override;
    // 1 when a model was measured and stored.
    int CalibrateDbspace(uint16_t file, uint32_t pages, bool quiet) override;
    void CalibrateAllDbspaces() override;
    // The count stored, or 1 when the file is too small to measure.
    uint16_t CalibrateParallelReads(uint16_t file) override;
    void CalibrateAllParallelReads() override;
    // The database-wide average write figure (milliseconds per page,
    // smoothed), recomputed at start and after calibrations.
    void RefreshAverageWrite();
    double average_write_ms() const { return average_write_ms_; }

private:
    uint32_t page_size() const;
    IDiskModelFiles *files();
    ICalibrationClock *clock();
    IHistRandom &calibration_random();
    void StoreModel(uint16_t file);
    uint32_t WriteTimeOf(uint16_t file, float band) const;

    DiskModel disk_models_[DISK_FILE_SLOTS];
    IDiskModelFiles *files_ = nullptr;
    std::unique_ptr<IDiskModelFiles> own_files_;
    ICalibrationClock *clock_ = nullptr;
    IHistRandom *calibration_random_ = nullptr;
    IHistRandom *random_ = nullptr;
    bool suppress_disk_models_ = false;
    double average_write_ms_ = 0;

    Database *db_;
    std::unique_ptr<HistRandom> own_random_;
    std::unique_ptr<BrenloFreqTable> freq_;
    uint32_t stats_context_ = 0;
    IStatsColumnWalk *walk_ = nullptr;
};

// ov_get_dtt: the rows of ListDiskModel for a file number.
std::vector<std::array<int64_t, 3>> ov_get_dtt(Database *db, int64_t file);
// ov_load_cost_model: needs DBA authority (8311 otherwise), as the
// calibration statement does, and a user table (owner may be none); a bad
// table or row raises -1090 with "ov_load_cost_model", "1", "INVALID".
void ov_load_cost_model(Connection *c, const char *owner, const char *table_name);

// ALTER DATABASE CALIBRATE (its four forms, DBA authority as for every
// form): all dbspaces, one by name, the temporary one with a size, the
// default calibration restored, the parallel reads; the average write
// figure refreshed when no error is pending.
struct pa_Calibrate;
void stats_calibrate_statement(Connection *c, const pa_Calibrate *statement);

// The database's cost model (none before its start made one).
CostModel *db_cost_model(Database *db);
// Installs the factory through which every database start makes its cost
// model (database start calls it).
void stats_install_cost_model();
// Installs the row writer's statistics hooks (dml_writer_stats.cpp; the
// cost model's installation calls it).
void stats_install_writer_hooks();
