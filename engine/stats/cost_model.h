// The database's cost model: the single entry through which the engine
// reaches optimizer statistics. It owns the frequency table and holds no
// other state: the operations built so far are those of column statistics
// upkeep (the statement operations, the merges, feedback, flushing and
// listing) and the DML threshold; they check their preconditions and
// forward to the frequency table with the cost model's statsContext word.
// The database owns one from start to stop (database_cost_model.h).
#pragma once
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/server/database_cost_model.h"
#include "engine/stats/freq_table.h"
#include "engine/stats/hist_column.h"
#include "engine/stats/idle_flush.h"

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
    void OnDatabaseStarted() override { freq_->OnDatabaseStarted(); }
    void OnDatabaseStopping() override { freq_->OnDatabaseStopping(); }
    void StopStatisticsFlush() override { freq_->StopIdleFlush(); }
    void BeforeDropStatistics() override { freq_->BeforeDropStatistics(); }
    void DropStatistics(const std::vector<IStatsColumn *> &columns, bool keep) override;
    void DropColumnStatistics(IStatsColumn &c, bool keep) override { freq_->DropColumnStatistics(c, keep); }
    void CreateStatistics(const std::vector<IStatsColumn *> &columns, IStatsRowSource &rows) override {
        freq_->CreateStatistics(columns, rows, nullptr, stats_context_);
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
    // and, with evict, unloads those unused since the last pass; only while
    // the database runs.
    void FlushAllStatistics(bool evict) override;
    void set_column_walk(IStatsColumnWalk *walk) { walk_ = walk; }

    BrenloFreqTable *freq_table() const { return freq_.get(); }
    Database *database() const { return db_; }

private:
    Database *db_;
    std::unique_ptr<HistRandom> own_random_;
    std::unique_ptr<BrenloFreqTable> freq_;
    uint32_t stats_context_ = 0;
    IStatsColumnWalk *walk_ = nullptr;
};

// The database's cost model (none before its start made one).
CostModel *db_cost_model(Database *db);
// Installs the factory through which every database start makes its cost
// model (database start calls it).
void stats_install_cost_model();
