// Statistics builders: they see the values of one column once, in any
// order, without keeping them, and then write a histogram's entries.
// EqErrHistogram keeps a bounded array of bucket boundaries whose
// neighbouring buckets carry equal interpolation error (width times count)
// and emits range entries and singletons for a NormalHistogram; the
// distinct sampler estimates the number of distinct values from a bounded
// random sample. A builder emits once: emitting reduces and rounds its
// boundaries.
#pragma once
#include <stdint.h>

#include <vector>

#include "engine/stats/sel_est.h"

class IHistRandom;
class UTCollationImplementationBase;
struct a_value;

// Distinct values from a bounded sample: a value's level is the number of
// leading zero bits of (a x v + b) mod 2^64; values below the current level
// L are not kept, and when more than C are kept level L is emptied and L
// rises. The estimate is c x 2^L.
class a_distinct_sampler {
public:
    a_distinct_sampler(uint32_t capacity, IHistRandom &random);
    void Add(uint64_t bits);
    double Estimate() const;
    uint32_t level() const { return level_; }
    uint32_t sampled() const { return count_; }

private:
    uint32_t level_ = 0;
    uint32_t highest_ = 0;
    uint32_t count_ = 0;
    uint32_t capacity_;
    uint64_t a_, b_;
    // One sorted list per level 0..64; together never more than C + 1 values.
    std::vector<uint64_t> lists_[65];
};

// The common base of the builders (slot order: Add, EmitBuckets,
// EmitEntries, AllNull, IsEmpty).
class Histogram {
public:
    virtual ~Histogram() = default;
    // A value already mapped onto the histogram's doubles (or NULL); a
    // string builder takes the key's hash.
    virtual void Add(const a_hist_key &value) = 0;
    virtual uint16_t EmitBuckets(int, uint16_t, double *, float *, double, double *, uint16_t) { return 0; }
    // String histogram entries: kinds (8 value, 4 pattern), keys and
    // frequencies from entry 1 on, entry 0 the NULL fraction.
    virtual uint16_t EmitEntries(int, uint16_t, uint8_t *, uint32_t *, float *, double *, uint16_t *last_pattern) {
        if (last_pattern) *last_pattern = 0;
        return 0;
    }
    virtual bool AllNull() const = 0;
    virtual bool IsEmpty() const = 0;
};

class EqErrHistogram final : public Histogram {
public:
    struct Bucket {
        double x;          // boundary
        uint32_t c;        // non-null values at or below x
        uint32_t exact;    // the bucket ending here holds the value x only
        uint32_t moved;    // x or a neighbour changed since the last rebalance
        uint32_t top_ext;  // values that moved the top boundary up
    };

    // capacity: at least 5 boundaries. sampler_capacity 0: no sampler.
    EqErrHistogram(uint32_t capacity, int32_t format, uint32_t sampler_capacity, IHistRandom *random);
    ~EqErrHistogram() override;

    void Add(const a_hist_key &value) override;
    void AddValue(double x);
    uint16_t EmitBuckets(int requested, uint16_t capacity, double *B, float *F, double resolution, double *density,
                         uint16_t singleton_cap) override;
    bool AllNull() const override { return nonnull_ == 0; }
    bool IsEmpty() const override { return nonnull_ == 0 && nulls_ == 0; }

    void InsertBoundary(uint32_t p, const Bucket &record);
    // Of boundaries [first, last] of the sequence r[0..m] (sentinels at 0
    // and m), the one whose removal costs least.
    uint32_t CheapestRemoval(const Bucket *r, uint32_t m) const;
    void Rebalance();
    uint32_t MergeCandidate() const;
    void Reduce(uint32_t k, double y);
    void RoundToResolution(double y);

    uint32_t boundaries() const { return n_; }
    const Bucket &bucket(uint32_t i) const { return r_[i]; }
    uint32_t nulls() const { return nulls_; }
    uint32_t nonnull() const { return nonnull_; }
    const a_distinct_sampler *sampler() const { return sampler_; }

private:
    void RemoveAt(uint32_t i);
    double Error(uint32_t i) const;

    uint32_t capacity_;
    uint32_t n_ = 0;
    uint32_t nulls_ = 0;
    std::vector<Bucket> r_;  // n + 2 in use, room for capacity + 3
    int32_t format_;
    a_distinct_sampler *sampler_ = nullptr;
    uint32_t since_rebalance_ = 0;
    uint32_t nonnull_ = 0;
};

// Counts value hashes and LIKE-pattern hashes of a string column in a
// bounded hash table (128 to 1024 slots) and emits the most frequent as
// string histogram entries. When the table is full the sampling rate drops
// by 1.1 and every slot's count is thinned by random tosses, so that rare
// hashes make room; emitted frequencies are corrected for the rate.
class ExactHistogram final : public Histogram {
public:
    // row_estimate 0: 1024 slots. sampler_capacity 0: no sampler.
    ExactHistogram(double row_estimate, uint32_t sampler_capacity, IHistRandom *random,
                   const UTCollationImplementationBase *collation);
    ~ExactHistogram() override;

    // NULL counts a row as NULL; any other key counts a row and its hash.
    void Add(const a_hist_key &value) override;
    // A string value: its val_hash and the collation's LIKE-pattern hashes
    // of its words (values under 255 bytes).
    void AddString(const a_value &v);
    // Counts a row that is not NULL: its value hash and its pattern hashes.
    void AddHash(uint32_t h, const uint32_t *patterns, uint32_t pattern_count);
    uint16_t EmitEntries(int requested, uint16_t capacity, uint8_t *kinds, uint32_t *keys, float *F,
                         double *density, uint16_t *last_pattern) override;
    bool AllNull() const override { return nulls_ == rows_; }
    bool IsEmpty() const override { return rows_ == 0; }

    uint32_t slots() const { return slot_count_; }
    double rate() const { return rate_; }
    uint32_t rows() const { return rows_; }
    uint32_t nulls() const { return nulls_; }
    // The count of a hash (pattern or value), 0 when it has no slot.
    uint32_t CountOf(uint32_t h, bool pattern) const;

private:
    void Count(uint32_t h, bool pattern);
    // A slot off the free list (0 when none).
    uint16_t TakeFree();
    // Lowers the rate and thins every slot's count by random tosses.
    void Thin();
    uint32_t Next();

    std::vector<uint16_t> heads_;  // chain head per bucket (0: empty)
    std::vector<uint32_t> links_;  // key bits above the mask | next slot
    std::vector<uint32_t> counts_;
    std::vector<uint8_t> pattern_;  // 1 for a pattern slot
    uint32_t nulls_ = 0;
    uint32_t rows_ = 0;
    a_distinct_sampler *sampler_ = nullptr;
    const UTCollationImplementationBase *collation_;
    IHistRandom *random_;
    uint32_t slot_count_;
    double rate_ = 2147483647.0;
    uint32_t mask_;
    uint16_t free_ = 1;  // slot 0 is never handed out
};

// A builder for a column, or none when the column's class keeps no
// histograms: an ExactHistogram for a string histogram's column, else an
// EqErrHistogram.
Histogram *hist_new_builder(bool supports_histograms, uint32_t size, bool string_flag, int32_t format,
                            bool sampler_flag, double row_estimate, IHistRandom *random,
                            const UTCollationImplementationBase *collation = nullptr);
