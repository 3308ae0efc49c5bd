// Column histograms: the interface every histogram offers (IHistogram), the
// part all classes share (BaseHistogram) and the numeric histogram
// (NormalHistogram), whose entries are doubles with float frequencies.
//
// Entries (range histogram, kind 0): entry 0 is the NULL fraction; boundary 0
// is the lower bound of the column's values; entry i >= 1 covers the values
// above boundary i-1 up to and including boundary i. When boundary i equals
// boundary i-1, entry i is a singleton holding exactly that value. In a
// discrete histogram (kind 1) every entry i >= 1 is exactly boundary i.
// Invariants kept by every operation: boundaries never decrease, every
// frequency lies in [0, 1], count <= capacity, and no array is touched past
// the capacity. A histogram with count 1 holds only the NULL fraction.
//
// Locking: the column's holder lock (IHistColumn::StatsLock) is taken
// shared by estimates and counting and exclusively for changes; the entry
// operations (build, compaction, maintenance) expect the caller to hold it
// exclusively or the histogram to be temporary.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/stats/sel_est.h"
#include "engine/values/timestamp.h"

class IHistColumn;
class Histogram;
struct a_catalog_cursor;

// Format word: bits 0-2 the kind, bit 6 set by this engine.
constexpr int32_t HIST_KIND_RANGE = 0, HIST_KIND_DISCRETE = 1, HIST_KIND_STRING = 2;
constexpr int32_t HIST_FORMAT_NEW = 64;

// Lookup outcomes (position codes).
constexpr uint32_t HPOS_NULL = 6, HPOS_ONLY_NULL = 7, HPOS_SINGLETON = 8, HPOS_ABOVE = 9, HPOS_BELOW = 10,
                   HPOS_TOP = 11, HPOS_INSIDE = 12;

// Flag bits.
constexpr uint8_t HF_DISTINCT_STALE = 0x01, HF_MOMENTS_STALE = 0x02, HF_TIGHT = 0x04, HF_TEMPORARY = 0x08;

// The row id of a catalog row as the cursor reports it; b == -1: no row.
struct a_colstat_row_id {
    uint32_t page = 0;
    uint16_t a = 0;
    int16_t b = -1;
    bool none() const { return b == -1; }
};

// The ISYSCOLSTAT row (catalog table 50), column by column.
struct a_colstat_row {
    uint32_t table_id = 0;
    uint32_t column_id = 0;
    int16_t format_id = 0;
    a_timestamp update_time{0, 0};  // the engine's timestamp (whole seconds)
    float density = -1.0f;
    int16_t max_steps = 0;
    int16_t actual_steps = 0;
    std::string step_values;  // 8 x actual_steps bytes: little-endian doubles
    std::string frequencies;  // 4 x actual_steps bytes: little-endian floats
};

// User-supplied statistics (LOAD STATISTICS), its constants evaluated.
struct a_hist_description {
    int32_t format = HIST_FORMAT_NEW;
    uint16_t capacity = 0;
    uint16_t count = 0;
    bool density_converts = true;
    double density = -1.0;
    std::string step_values;
    std::string frequencies;
};

// One row of a histogram listing; row 0 (the NULL entry) has no bounds.
struct a_hist_step_row {
    uint16_t step = 0;
    bool has_bounds = false;
    double low = 0.0, high = 0.0;
    double frequency = 0.0;
};

class IHistStepSink {
public:
    virtual void Row(const a_hist_step_row &row) = 0;

protected:
    ~IHistStepSink() = default;
};

class IHistogram : public a_column_histogram {
public:
    ~IHistogram() override = default;
    virtual int IsNumeric() const = 0;
    virtual double DistinctCount(float *null_fraction_out) = 0;
    // Folds pending feedback in and writes the ISYSCOLSTAT row; page_only:
    // only marks the existing row's page changed (colstat_catalog.cpp).
    virtual void Flush(int ignored, int page_only) = 0;
    virtual int TakeOver(IHistogram *other) = 0;
    virtual int LoadFromDescription(const a_hist_description &d) = 0;
    // A first histogram from one observed comparison or range (x the
    // observed selectivity, u the NULL fraction or -1); bit 0 of the result
    // tells that an index gave the entries.
    virtual uint32_t SeedFromComparison(uint8_t op, const a_hist_key &value, bool keep, double x, double u) = 0;
    virtual uint32_t SeedFromRange(const a_hist_key &low, const a_hist_key &high, bool low_exclusive,
                                   bool high_exclusive, bool keep, double x, double u) = 0;
    // Feedback: the estimate record (and a range's high-bound record) as
    // the estimate filled them and the selectivity execution observed;
    // force: learn overestimates too. They take the column lock themselves.
    virtual void LearnFromComparison(uint8_t op, const a_hist_key &key, bool reestimate, a_sel_est &rec, double x,
                                     bool force) = 0;
    virtual void LearnFromRange(const a_hist_key &low, const a_hist_key &high, bool reestimate, bool low_exclusive,
                                bool high_exclusive, a_sel_est &rec, a_hist_bound &high_rec, double x,
                                bool force) = 0;
    // Merges the values a builder saw of changed rows: kind 1 inserted,
    // 2 deleted, 6 the old and 4 the new values of updated rows;
    // rows_before the table's rows before the statement. The caller holds
    // the column lock exclusively.
    virtual void ApplyDelta(Histogram *builder, double changed_rows, uint8_t kind, double rows_before) = 0;
    virtual double NullFraction() = 0;
    virtual double ValueDensity() = 0;
    virtual double DefaultSelectivity() const { return 0.01; }
    virtual void EstimateLike(const a_hist_key &, a_sel_est &est) { est.selectivity = -1.0; }
    virtual void EstimateCompare(uint8_t op, const a_hist_key &key, a_sel_est &est) = 0;
    virtual void EstimateRange(const a_hist_key &low, const a_hist_key &high, bool low_exclusive,
                               bool high_exclusive, a_sel_est &est, a_hist_bound &high_out) = 0;
    // The selectivity of "this column op the other's column" into est
    // (-1 when unknown, source 8 when known); for "=" and "<>" between
    // numeric histograms a temporary histogram of the join column's values
    // that the caller deletes, else none. Both column locks are taken in
    // (table id, column id) order, once for a column joined with itself.
    virtual IHistogram *EstimateJoin(a_sel_est &est, uint8_t op, IHistogram *other) = 0;
    virtual void ForgetDensity() = 0;
    virtual void ForgetCatalogRow() = 0;
    virtual void CountHit(const a_hist_key &key, int n) = 0;
    virtual void ListSteps(IHistStepSink &sink) = 0;
    virtual double SumExceedsProbability(unsigned, double) { return -1.0; }
    virtual double EstimateAgainstStatistic(uint8_t, int) { return -1.0; }
    // Cut off from the column's marks: a histogram dropped or unloaded
    // from its holder, freed later by its last user, must not clear the
    // changed mark of the histogram that replaced it.
    virtual void Orphan() {}
};

class BaseHistogram : public IHistogram {
public:
    ~BaseHistogram() override;

    // The operations below in slot order; the bodies here are those of the
    // numeric histogram, StringHistogram replaces them.
    // Room for n entries. keep: keep the contents (else they are dropped
    // first). raise: a refusal raises 165 naming the database. Fails when
    // 8 x n bytes exceed the column's largest heap piece.
    virtual int Reserve(uint16_t n, int keep, int raise);
    // Reads column step_values of the cursor's current ISYSCOLSTAT row and
    // decodes it (false, nothing changed, for NULL or a wrong length).
    int ReadStepValues(a_catalog_cursor *c);
    // Fills the boundaries from a step_values value; false (nothing
    // changed) unless it holds exactly 8 x count bytes.
    virtual int DecodeStepValues(const std::string &bytes);
    virtual void ComputeDistinctCount();
    virtual void EncodeStepValues(std::string &out) const;
    virtual int FindCounterSlot(const a_hist_key &key, uint16_t *slot_out);
    virtual uint16_t CounterSlotCount(uint16_t n) const { return static_cast<uint16_t>(n + 1); }
    int DecodeFrequencies(const std::string &bytes);
    void EncodeFrequencies(std::string &out) const;
    // Counters for slots [a, b) (see the README); create: make an array
    // when there is none.
    bool MakeCounters(uint16_t a, uint16_t b, bool create);

    double NullFraction() override;
    double ValueDensity() override;
    double DistinctCount(float *null_fraction_out) override;
    void ForgetDensity() override { density_ = -1.0; }
    void ForgetCatalogRow() override { row_id_ = a_colstat_row_id(); }
    void Orphan() override { orphan_ = true; }
    bool counts_pending() const { return __atomic_load_n(&counters_pending_, __ATOMIC_RELAXED) != 0; }
    void CountHit(const a_hist_key &key, int n) override;
    // An observed frequency of one value moves the density towards it
    // (only upwards unless forced); the caller holds the lock exclusively.
    void SmoothDensity(double x, bool force);

    // The catalog row (colstat_row.cpp, colstat_catalog.cpp): load as the
    // frequency table does (false when the row was damaged: loaded as no
    // histogram), fill the row as a save writes it, load from the row a
    // catalog cursor stands on.
    virtual bool LoadFromRow(const a_colstat_row &row, const a_colstat_row_id &id) = 0;
    void FillRow(a_colstat_row &row) const;
    bool LoadFromCursor(a_catalog_cursor *c);
    // Stamps the update time (a save, a take-over).
    void StampUpdateTime();

    // The column's (table id, column id), the order in which two columns
    // are locked; 0 for a histogram without a column.
    uint64_t LockOrder() const;
    // Both columns' locks in LockOrder, shared or exclusive, one lock when
    // they are the same; Unlock2 lets both go.
    static void Lock2(BaseHistogram *a, BaseHistogram *b, bool exclusive);
    static void Unlock2(BaseHistogram *a, BaseHistogram *b);

    // Read access for callers and tests.
    IHistColumn *column() const { return column_; }
    int32_t format() const { return format_; }
    int32_t kind() const { return format_ & 7; }
    bool discrete() const { return kind() == HIST_KIND_DISCRETE; }
    uint16_t capacity() const { return capacity_; }
    uint16_t count() const { return count_; }
    double density() const { return density_; }
    double boundary(uint16_t i) const { return bounds_[i]; }
    float frequency(uint16_t i) const { return freq_[i]; }
    int32_t version() const { return version_; }
    uint8_t flags() const { return flags_; }
    int16_t added_entries() const { return added_entries_; }
    int16_t singleton_count() const { return singletons_; }
    float smallest_singleton() const { return min_singleton_; }
    double largest_seen() const;
    int32_t counter(uint16_t slot) const;
    bool has_counters() const { return !counters_.empty(); }
    a_timestamp update_time() const { return update_time_; }
    const a_colstat_row_id &row_id() const { return row_id_; }
    void set_row_id(const a_colstat_row_id &id) { row_id_ = id; }
    bool temporary() const { return flags_ & HF_TEMPORARY; }
    bool IsSingleton(uint16_t i) const { return i >= 1 && (discrete() || bounds_[i] == bounds_[i - 1]); }
    void RecomputeSingletons();

    // Lookup of a key among boundaries 0..count-1 (position code, entry).
    uint32_t LookupKey(const a_hist_key &key, uint16_t *entry) const;

protected:
    BaseHistogram(IHistColumn *column, bool temporary);
    // The fields of a new histogram (every construction form).
    void InitFields(bool temporary);
    // The save of Flush once its counters are folded, the lock held
    // exclusively: the row written, or with page_only its page marked.
    void WriteRow(int page_only);
    void FreeArrays();
    void MarkChanged();
    // Lock helpers: nothing happens for a column without a lock.
    void LockShared();
    void LockExclusive();
    void Unlock();

    int32_t counters_pending_ = 0;
    IHistColumn *column_ = nullptr;
    a_colstat_row_id row_id_;
    int32_t format_ = HIST_FORMAT_NEW;
    uint16_t capacity_ = 0;
    uint16_t count_ = 0;
    a_timestamp update_time_{0, 0};
    double density_ = -1.0;
    std::vector<float> freq_;
    std::vector<int32_t> counters_;  // updated with atomic adds under the shared lock
    int32_t version_ = 1;
    int16_t added_entries_ = 0;
    double distinct_ = -1.0;
    uint8_t flags_ = HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    // NormalHistogram's own fields live here so that the counter slots
    // can be found without a cast.
    std::vector<double> bounds_;
    alignas(8) double largest_seen_;  // raised with atomic updates (CountHit)
    float min_singleton_ = -1.0f;
    int16_t singletons_ = 0;
    double mean_ = 0.0, stddev_ = 0.0;
    bool orphan_ = false;
};

class NormalHistogram : public BaseHistogram {
public:
    // Empty; temporary for a join result (never saved, no column marks).
    NormalHistogram(IHistColumn *column, bool temporary = false);
    // With an explicit kind (format word 64 + kind for kinds 1 and 2).
    NormalHistogram(IHistColumn *column, int kind, bool temporary);
    ~NormalHistogram() override;

    int IsNumeric() const override { return 1; }
    int TakeOver(IHistogram *other) override;
    int LoadFromDescription(const a_hist_description &d) override;
    // Seeding (hist_seed.cpp); the caller holds the lock exclusively.
    uint32_t SeedFromComparison(uint8_t op, const a_hist_key &value, bool keep, double x, double u) override;
    uint32_t SeedFromRange(const a_hist_key &low, const a_hist_key &high, bool low_exclusive, bool high_exclusive,
                           bool keep, double x, double u) override;
    void EstimateCompare(uint8_t op, const a_hist_key &key, a_sel_est &est) override;
    void EstimateRange(const a_hist_key &low, const a_hist_key &high, bool low_exclusive, bool high_exclusive,
                       a_sel_est &est, a_hist_bound &high_out) override;
    // Change merging (hist_delta.cpp) and the join estimate (hist_join.cpp).
    void ApplyDelta(Histogram *builder, double changed_rows, uint8_t kind, double rows_before) override;
    IHistogram *EstimateJoin(a_sel_est &est, uint8_t op, IHistogram *other) override;
    // The one-value frequency of entry c (r: one row's fraction), and the
    // distinct values of entry d inside an overlap of width w, adjusting
    // the one-value frequency e to the entry's mass there.
    double OneValueAt(uint16_t c, double r) const;
    double DistinctIn(uint16_t d, double &e, double w, double r) const;
    // The refresh from a single-column index's keys (hist_seed.cpp): at
    // most extra steps between the bounds (none: open), spliced into the
    // entries or replacing them; false when no index answered.
    bool RefreshFromIndex(uint16_t extra, bool keep, const a_hist_key *low, const a_hist_key *high);
    void ListSteps(IHistStepSink &sink) override;
    double SumExceedsProbability(unsigned n, double value) override;
    double EstimateAgainstStatistic(uint8_t op, int which) override;

    bool LoadFromRow(const a_colstat_row &row, const a_colstat_row_id &id) override;
    void Flush(int ignored, int page_only) override;

    // Building and compacting (hist_build.cpp).
    static uint16_t DefaultSteps(double rows);
    uint16_t DefaultSteps() const;
    void BuildFromStatistics(Histogram *builder, int requested);
    void PruneSingletons(double t);
    void CompactEntries(double t, int budget, bool allow_split);
    bool ShrinkEntries(uint16_t c, double t);
    double LargestRangeFrequency() const;

    // Entry maintenance (hist_entries.cpp); the caller holds the lock
    // exclusively.
    bool AddSingleton(uint16_t p, double v, double f, uint16_t *position_out, bool force);
    void EvictSmallestSingleton(int16_t *evicted_entry_out, int16_t *evicted_count_out);
    void OpenGap(uint16_t p, uint16_t n);
    void SetFrequency(uint16_t entry, double x);
    void PushTop(double frequency, double low, double high);
    bool AppendAboveTop(double value, double epsilon);
    bool ExtendTop(const a_hist_key &key);
    bool FoldCounters(double rows);
    bool MakeRangeHistogram(uint8_t op, const a_hist_key &key, double observed, bool lock_held);
    void AdjustNullFraction(uint8_t op, double delta);
    double NonNullRestLowering(double x);
    void AddValueForOp(uint8_t op, double value, double frequency, bool force);

    // Learning from feedback (hist_learn.cpp): the estimate record (and
    // the range's high-bound record) as the estimate filled them, the
    // observed selectivity x; force: learn overestimates too. They take
    // the column lock themselves.
    void LearnFromComparison(uint8_t op, const a_hist_key &key, bool reestimate, a_sel_est &rec, double x,
                             bool force) override;
    void LearnFromRange(const a_hist_key &low, const a_hist_key &high, bool reestimate, bool low_exclusive,
                        bool high_exclusive, a_sel_est &rec, a_hist_bound &high_rec, double x, bool force) override;
    // The caller holds the lock exclusively.
    bool ExtendBottom(const a_hist_key &key, double offset);
    bool AppendBelowBottom(double v, double epsilon);
    // Spreads err over entries s..t for the range [L, H] (see hist_learn.cpp).
    void SpreadError(double L, double H, double x, double err, int s, int t, double epsilon);

    // Selectivity building blocks (hist_estimate.cpp).
    double FreqSum(int a, int b) const;
    double EntryWidth(int i, double eps) const;
    double OneValue(int i, double eps) const;
    double Share(int i, uint8_t op, const a_hist_key &key) const;
    double NonNullRest(double x) const;
    // Mean and deviation; false while fewer than half the rows are seen.
    bool RecomputeMoments();
    double mean() const { return mean_; }
    double stddev() const { return stddev_; }

private:
    // Observed less estimated (the recorded estimate while it is current).
    double ComparisonError(uint8_t op, const a_hist_key &key, bool reestimate, a_sel_est &rec, double x);
    double RangeError(const a_hist_key &L, const a_hist_key &H, bool low_exclusive, bool high_exclusive,
                      bool reestimate, a_sel_est &rec, a_hist_bound &high, double x);
    // Compaction at 200 added entries, counters resized, the lock released.
    void FinishLearning(uint16_t slots);
    // The comparison estimate with the shared lock already held.
    void CompareLocked(uint8_t op, const a_hist_key &key, a_sel_est &est) const;
    // One delta entry's contribution c (hist_delta.cpp).
    void ApplyRange(double low, double high, double c, bool arriving, double e);
    void ApplySingleton(double v, double eps, double c, bool arriving, double e);
};

// Entry kinds of a string histogram (bit 0x80 of a kind byte is the used
// mark a lookup sets).
constexpr uint8_t SH_AT_LEAST = 1, SH_AT_MOST = 2, SH_RANGE = 3, SH_PATTERN = 4, SH_VALUE = 8, SH_USED = 0x80;
constexpr int32_t HIST_FORMAT_STRING = HIST_FORMAT_NEW | HIST_KIND_STRING;

// The histogram of a string column whose values cannot be mapped onto
// doubles: entry 0 the NULL fraction, entries 1.. each a kind, a 32-bit
// hash key (of a value or a LIKE pattern) and a frequency; a range entry
// takes two consecutive slots (low bound's key, high bound's key). Keys are
// compared for equality only. step_values holds 5 bytes an entry: the keys
// (32-bit little-endian) then the kind bytes.
class StringHistogram : public BaseHistogram {
public:
    explicit StringHistogram(IHistColumn *column, bool temporary = false);
    ~StringHistogram() override;

    int IsNumeric() const override { return 0; }
    void Flush(int ignored, int page_only) override;
    int TakeOver(IHistogram *other) override;
    int LoadFromDescription(const a_hist_description &d) override;
    // Seeding, learning and change merging (string_upkeep.cpp); seeds and
    // ApplyDelta run under the exclusive lock their caller holds.
    uint32_t SeedFromComparison(uint8_t op, const a_hist_key &value, bool keep, double x, double u) override;
    uint32_t SeedFromRange(const a_hist_key &low, const a_hist_key &high, bool low_exclusive, bool high_exclusive,
                           bool keep, double x, double u) override;
    void LearnFromComparison(uint8_t op, const a_hist_key &key, bool reestimate, a_sel_est &rec, double x,
                             bool force) override;
    void LearnFromRange(const a_hist_key &low, const a_hist_key &high, bool reestimate, bool low_exclusive,
                        bool high_exclusive, a_sel_est &rec, a_hist_bound &high_rec, double x, bool force) override;
    // "=" between this column and another string histogram's column: the
    // selectivity into est (-1 when unknown); never a derived histogram.
    // Both column locks are taken shared in (table id, column id) order,
    // one lock for a column joined with itself.
    IHistogram *EstimateJoin(a_sel_est &est, uint8_t op, IHistogram *other) override;
    // Merges the values a builder saw of changed rows (see IHistogram).
    void ApplyDelta(Histogram *builder, double changed_rows, uint8_t kind, double rows_before) override;
    // Writes entry p for an observed comparison (kind and frequency by op).
    void StoreEntry(uint16_t p, uint32_t key, uint8_t op, double x);
    // Drops entries below 0.99 t (a range entry as a pair) and settles a
    // NULL fraction near 0 or 1.
    void Prune(double t);
    void EstimateLike(const a_hist_key &pattern, a_sel_est &est) override { EstimateCompare(HOP_LIKE, pattern, est); }
    void EstimateCompare(uint8_t op, const a_hist_key &key, a_sel_est &est) override;
    void EstimateRange(const a_hist_key &low, const a_hist_key &high, bool low_exclusive, bool high_exclusive,
                       a_sel_est &est, a_hist_bound &high_out) override;
    void ListSteps(IHistStepSink &) override {}
    bool LoadFromRow(const a_colstat_row &row, const a_colstat_row_id &id) override;

    int Reserve(uint16_t n, int keep, int raise) override;
    int DecodeStepValues(const std::string &bytes) override;
    void ComputeDistinctCount() override;
    void EncodeStepValues(std::string &out) const override;
    int FindCounterSlot(const a_hist_key &key, uint16_t *slot_out) override;
    uint16_t CounterSlotCount(uint16_t) const override { return 1; }

    // The first entry of the kind with the key (and, for a range entry,
    // the high bound's key2), marked used; false when there is none.
    bool Find(uint8_t kind, uint32_t key, uint16_t *position, uint32_t key2 = 0);
    // The frequency of the key's value entry, else the density when known;
    // -1 when neither.
    double EqualityShare(uint32_t key);
    double AddEqualityShare(double x, uint32_t key);
    double SubtractEqualityShare(double x, uint32_t key);
    // A new histogram from a string builder (requested < 0: 20 entries).
    void BuildFromBuilder(Histogram *builder, int requested);
    // The NULL counter folded into the NULL fraction; whether it counted.
    bool FoldNullCounter(double rows);

    uint8_t entry_kind(uint16_t i) const { return kinds_[i]; }
    uint32_t entry_key(uint16_t i) const { return keys_[i]; }

private:
    void FreeStringArrays();
    // The seeds' common start: format, 20 entries, the NULL fraction.
    bool StartSeed(bool keep, double x, double u);
    // Frequency x for a comparison's entry, lowering the NULL fraction
    // when "<>" leaves less than nothing.
    double EntryFrequency(uint8_t op, uint32_t key, double x);
    void UpdateEntry(uint16_t p, uint8_t op, double x);
    bool AddEntry(uint8_t op, uint32_t key, double x, bool force);
    bool AddRange(uint32_t low, uint32_t high, bool low_exclusive, bool high_exclusive, double x);
    void AdjustNullFraction(uint8_t op, double delta);
    std::vector<uint8_t> kinds_;
    std::vector<uint32_t> keys_;
};

// The standard normal's upper-tail complement P(Z <= |z|) from the fixed
// table with linear interpolation (hist_estimate.cpp).
double hist_normal_table(double z_abs);
