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
#include "engine/stats/freq_table.h"
#include "engine/stats/hist_column.h"
#include "engine/stats/idle_flush.h"
#include "engine/stats/selectivity.h"
#include "engine/stats/sort_costs.h"

class Connection;
class TableDef;

// The columns of the database's tables, walked by FlushAllStatistics.
class IStatsColumnWalk {
public:
    virtual void ForEachColumn(const std::function<void(IStatsColumn &)> &visit) = 0;

protected:
    ~IStatsColumnWalk() = default;
};

class ICostModel {
public:
    virtual ~ICostModel() = default;
    virtual double SumExceedsProbability(IStatsColumn &c, unsigned n, const a_hist_key *value) = 0;
    virtual double EstimateAgainstStatistic(IStatsColumn &c, uint8_t op, int which) = 0;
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
    virtual void FlushColumnStatistics(IStatsColumn &c, bool evict, bool keep_changed) = 0;
    virtual void ListHistogram(IStatsColumn &c, IHistStepSink &sink) = 0;
    virtual bool UsesStringHistogram(IStatsColumn &c) = 0;
    virtual uint16_t StatisticsRowThreshold(double rows) = 0;
    virtual void ReleaseObject(a_column_histogram *object) = 0;
};

class CostModel final : public ICostModel, public a_database_cost_model, public IIdleFlushTarget {
public:
    // random: the builders' source; none: one seeded from the system.
    explicit CostModel(Database *db, IHistRandom *random = nullptr);
    ~CostModel() override;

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

    // Writes back the changed histograms of every column the walk names
    // (none set: every column of the database's loaded tables that holds a
    // histogram) and, with evict, unloads those unused since the last pass;
    // only while the database runs.
    void FlushAllStatistics(bool evict) override;
    void set_column_walk(IStatsColumnWalk *walk) { walk_ = walk; }
    // Every column of the table holding a histogram: FlushColumnStatistics.
    void FlushTableStatistics(TableDef *table, bool evict, bool keep_changed);

    BrenloFreqTable *freq_table() const { return freq_.get(); }
    Database *database() const { return db_; }

    // The selectivity estimators over the frequency table, and the sort
    // and grouping costings at the database's page size.
    SelectivityEstimator Estimator() { return SelectivityEstimator(*freq_, static_cast<int>(stats_context_)); }
    SortCosts Costs() const { return SortCosts(page_size()); }

    // ---- disk models and calibration (disk_models.cpp) ----
    // The model of a file number (none beyond 15).
    const DiskModel *disk_model(uint16_t file) const;
    void SetDefaultDiskModel(uint16_t file);
    // The files, clock and random source calibration uses (tests; none:
    // the database's files, the monotonic clock, the builders' source).
    void SetDiskEnvironment(IDiskModelFiles *files, ICalibrationClock *clock, IHistRandom *random);
    // Suppresses LoadDiskModels (the restricted start mode).
    void set_suppress_disk_models(bool on) { suppress_disk_models_ = on; }
    // The stored rows of ISYSOPTSTAT read into the files' models (at the
    // database's start, after the catalog is available).
    void LoadDiskModels();
    // One stored or loaded row: false when it was not taken; strict raises
    // 386 (SQLCODE -735) for a bad row, lenient prints a message naming the
    // file; either way the file keeps the defaults and no row is deleted.
    bool ParseModelRow(uint32_t file, uint32_t format, uint32_t stat, const std::string *data, bool strict);
    // Nine rows (0, page size, system file's pages), (B[i], R[i], W[i]) for
    // i = 0..6, (B[7], seqFactor x 1e6, 65536); none for a file that is not
    // there or not open.
    std::vector<std::array<int64_t, 3>> ListDiskModel(uint16_t file);
    // The models of a four-column table (stat_id, file, format, data);
    // stored as format 2 rows when every row was good, else 386 and the
    // stored models back.
    void LoadCostModelTable(TableDef *table);
    void RestoreDefaultCalibration();
    void ResetDbspaceModel(uint16_t file);
    // 1 when a model was measured and stored.
    int CalibrateDbspace(uint16_t file, uint32_t pages, bool quiet);
    void CalibrateAllDbspaces();
    // The count stored, or 1 when the file is too small to measure.
    uint16_t CalibrateParallelReads(uint16_t file);
    void CalibrateAllParallelReads();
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
