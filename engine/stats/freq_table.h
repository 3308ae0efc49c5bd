// The per-database frequency table: the one object through which the cost
// model reaches column histograms. It keeps no statistics of its own: each
// histogram lives in its column's holder (a_column_stats in the column
// definition), loaded from ISYSCOLSTAT on first use, written back when it
// changed and unloaded after an idle pass. It builds statistics from a table
// scan (CREATE STATISTICS), installs user-supplied ones (LOAD STATISTICS),
// drops them, merges the values of changed rows, decides which feedback is
// learned and seeds a first histogram from it, and forwards estimates.
//
// Locking: the holder's lock guards the histogram pointer and the flags;
// every path that installs, replaces, detaches or frees a histogram holds it
// exclusively. A user that finds the histogram through the holder takes a
// reference under the shared lock (a_hist_use), so that a drop or an idle
// eviction never frees it under the user; the histogram's own operations
// then take the same lock as they need it.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"

class Histogram;
class IHistRandom;
class UTCollationImplementationBase;
struct a_value;

// What the frequency table and the holder need of a column beyond what its
// histogram asks (the catalog's column answers through it; tests with a
// stand-in).
class IStatsColumn : public IHistColumn {
public:
    virtual a_column_stats &Holder() = 0;
    // The table kind; kinds 3 and 4 keep statistics in memory only.
    virtual int TableKind() const = 0;
    // The column's data type admits a histogram.
    virtual bool DomainAllowsStatistics() const = 0;
    // The column's statistics bit (ALTER STATISTICS), and its change: a
    // column whose bit changes is marked changed, and so is its table.
    virtual bool CollectsStatistics() const = 0;
    virtual void SetCollectsStatistics(bool) {}
    // The database's state word is not 0 (started); it is read-only.
    virtual bool DatabaseStarted() const = 0;
    virtual bool DatabaseReadOnly() const = 0;
    // CostModel::UsesStringHistogram for the column.
    virtual bool KeepsStringHistogram() const = 0;
    // The database's start mode that LOAD STATISTICS ignores.
    virtual bool LoadStatisticsSuppressed() const { return false; }
    // The database's collation (the string builder's LIKE patterns).
    virtual const UTCollationImplementationBase *Collation() const { return nullptr; }

protected:
    ~IStatsColumn() = default;
};

// The rows of a table scan for CREATE STATISTICS: each row's value of the
// k-th listed column as a histogram key (mapped onto the histogram's
// doubles, or a string's hash); a string column may also hand the value
// itself, so that the LIKE patterns of its words are counted.
class IStatsRowSource {
public:
    virtual bool NextRow() = 0;
    virtual a_hist_key Key(size_t k) = 0;
    virtual const a_value *StringValue(size_t) { return nullptr; }

protected:
    ~IStatsRowSource() = default;
};

// CREATE STATISTICS options: the requested steps (-1 the default).
struct a_stats_options {
    int steps = -1;
};

// The column's histogram as one user holds it: a reference taken under the
// holder's lock, dropped at the end of the use.
class a_hist_use {
public:
    a_hist_use() = default;
    explicit a_hist_use(IHistogram *h) : h_(h) {}
    ~a_hist_use() {
        if (h_) h_->Unref();
    }
    a_hist_use(a_hist_use &&o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    a_hist_use &operator=(a_hist_use &&o) noexcept {
        if (this != &o) {
            if (h_) h_->Unref();
            h_ = o.h_;
            o.h_ = nullptr;
        }
        return *this;
    }
    a_hist_use(const a_hist_use &) = delete;
    a_hist_use &operator=(const a_hist_use &) = delete;
    IHistogram *get() const { return h_; }
    IHistogram *operator->() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    IHistogram *h_ = nullptr;
};

// The holder's operations (column_stats.cpp).
// Whether the column may carry statistics: always once a histogram is
// resident; else its type admits one, no error is pending, the database
// is started and the table is neither ISYSCOLSTAT (50) nor ISYSATTRIBUTE
// (53).
bool stats_may_have_statistics(IStatsColumn &c);
// Consults the catalog: loads the column's ISYSCOLSTAT row into a
// histogram when there is one. Answers the present bit (1 when the column
// may carry no statistics). lock_held: the caller holds the holder's lock
// exclusively.
int stats_load(IStatsColumn &c, int hint, bool lock_held);
// Takes the holder's lock exclusively with the catalog consulted and a
// stored histogram in memory: the row is read before the lock (a worker
// never holds a column's lock while it reads the catalog).
void stats_lock_loaded(IStatsColumn &c);
// The column's histogram for one use (none when there is none); loads it
// when the catalog was not consulted or the object was unloaded.
// lock_held: the caller holds the holder's lock exclusively.
a_hist_use stats_resolve(IStatsColumn &c, bool lock_held);
// The histogram's value density, else the remembered density.
double stats_density(IStatsColumn &c);
// Writes a changed histogram back; with evict, a histogram unused since
// the last pass is unloaded (the used bit cleared otherwise).
void stats_flush(IStatsColumn &c, int ctx, bool evict, bool keep_changed);
// The ISYSCOLSTAT row of the column: a cursor standing on it (found) or
// on nothing; the caller frees it. None when the table cannot be read.
struct a_catalog_cursor;
a_catalog_cursor *stats_open_row(IStatsColumn &c, bool *found);
// A histogram of the class the stored row's format word names, loaded
// from the row the cursor stands on.
IHistogram *stats_make_histogram(a_catalog_cursor *cursor, IStatsColumn &c);

// The frequency table's interface, in slot order (the two destructor
// slots first).
class IFreqTable {
public:
    virtual ~IFreqTable() = default;
    virtual double DistinctCount(IStatsColumn &c) = 0;
    virtual void EstimateCompare(IStatsColumn &c, uint8_t op, const a_hist_key &value, a_sel_est &est, int ctx) = 0;
    virtual void EstimateLike(IStatsColumn &c, const a_hist_key &pattern, a_sel_est &est, int ctx) = 0;
    virtual void DropColumnStatistics(IStatsColumn &c, bool keep) = 0;
    virtual void BuildColumnStatistics(IStatsColumn &c, Histogram *builder, const a_stats_options *options,
                                       int ctx) = 0;
    virtual void CreateStatistics(const std::vector<IStatsColumn *> &columns, IStatsRowSource &rows,
                                  const a_stats_options *options, int ctx) = 0;
    virtual void ApplyInserts(IStatsColumn &c, Histogram *builder, double n, double m) = 0;
    virtual void ApplyDeletes(IStatsColumn &c, Histogram *builder, double n, double m) = 0;
    virtual void ApplyUpdates(IStatsColumn &c, Histogram *olds, Histogram *news, double n, double m) = 0;
    virtual void LoadStatistics(IStatsColumn &c, const a_hist_description &d, int ctx) = 0;
    virtual double DefaultEquality(IStatsColumn &c) = 0;
    virtual double DefaultSelectivity(IStatsColumn &c) = 0;
    virtual void OnDatabaseStarted() = 0;
    virtual void OnDatabaseStopping() = 0;
    virtual void StopIdleFlush() = 0;
    virtual void BeforeDropStatistics() = 0;
    virtual void OnCheckpoint() = 0;
    virtual void FlushColumn(IStatsColumn &c, int ctx, bool evict, bool keep_changed) = 0;
    virtual void LearnFromComparison(IStatsColumn &c, const a_hist_key &value, bool reestimate, uint8_t op,
                                     a_sel_est &est, double observed, bool always, int ctx) = 0;
    virtual void LearnFromLike(IStatsColumn &c, const a_hist_key &pattern, bool reestimate, a_sel_est &est,
                               double observed, bool always, int ctx) = 0;
    virtual void LearnFromRange(IStatsColumn &c, const a_hist_key &low, const a_hist_key &high, bool reestimate,
                                bool low_exclusive, bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec,
                                double observed, bool always, int ctx) = 0;
    virtual void CountHit(IStatsColumn &c, const a_hist_key &value, int n) = 0;
};

class Database;
class IdleHistogramFlush;
class IIdleFlushTarget;

class BrenloFreqTable final : public IFreqTable {
public:
    // random: the builders' source (the server's is seeded from the
    // system); target: what the idle flush's passes flush (none: no idle
    // flush).
    BrenloFreqTable(Database *db, IHistRandom *random, IIdleFlushTarget *target = nullptr);
    ~BrenloFreqTable() override;

    double DistinctCount(IStatsColumn &c) override;
    void EstimateCompare(IStatsColumn &c, uint8_t op, const a_hist_key &value, a_sel_est &est, int ctx) override;
    void EstimateLike(IStatsColumn &c, const a_hist_key &pattern, a_sel_est &est, int ctx) override;
    void DropColumnStatistics(IStatsColumn &c, bool keep) override;
    void BuildColumnStatistics(IStatsColumn &c, Histogram *builder, const a_stats_options *options,
                               int ctx) override;
    void CreateStatistics(const std::vector<IStatsColumn *> &columns, IStatsRowSource &rows,
                          const a_stats_options *options, int ctx) override;
    void ApplyInserts(IStatsColumn &c, Histogram *builder, double n, double m) override;
    void ApplyDeletes(IStatsColumn &c, Histogram *builder, double n, double m) override;
    void ApplyUpdates(IStatsColumn &c, Histogram *olds, Histogram *news, double n, double m) override;
    void LoadStatistics(IStatsColumn &c, const a_hist_description &d, int ctx) override;
    double DefaultEquality(IStatsColumn &) override { return -1.0; }
    double DefaultSelectivity(IStatsColumn &c) override;
    void OnDatabaseStarted() override {}
    void OnDatabaseStopping() override {}
    // Cancels the idle flush and waits for a queued or running pass.
    void StopIdleFlush() override;
    void BeforeDropStatistics() override {}
    void OnCheckpoint() override {}
    void FlushColumn(IStatsColumn &c, int ctx, bool evict, bool keep_changed) override;
    void LearnFromComparison(IStatsColumn &c, const a_hist_key &value, bool reestimate, uint8_t op, a_sel_est &est,
                             double observed, bool always, int ctx) override;
    void LearnFromLike(IStatsColumn &c, const a_hist_key &pattern, bool reestimate, a_sel_est &est, double observed,
                       bool always, int ctx) override;
    void LearnFromRange(IStatsColumn &c, const a_hist_key &low, const a_hist_key &high, bool reestimate,
                        bool low_exclusive, bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec,
                        double observed, bool always, int ctx) override;
    void CountHit(IStatsColumn &c, const a_hist_key &value, int n) override;

    // Whether feedback is learned (0) or skipped (1); "<>" may become "="
    // with the complement observed.
    int SkipFeedback(IStatsColumn &c, const a_hist_key &value, uint8_t *op, const a_sel_est &est, double *observed);
    // A new histogram of the column's class from the builder (none: no
    // entries yet), never temporary.
    IHistogram *NewHistogram(IStatsColumn &c, Histogram *builder, const a_stats_options *options);
    // A statistics builder for the column (none when its type keeps none).
    Histogram *NewBuilder(IStatsColumn &c, bool sampler);

    Database *database() const { return db_; }
    IdleHistogramFlush *idle_flush() const { return idle_; }

private:
    bool SeedIfAbsent(IStatsColumn &c, bool *seeded, const std::function<uint32_t(IHistogram *)> &seed);

    Database *db_;
    IHistRandom *random_;
    IdleHistogramFlush *idle_ = nullptr;
};

// The estimate source a seeded histogram's learning reports (Index).
constexpr int16_t SEL_SOURCE_INDEX = 16;
