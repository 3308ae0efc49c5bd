// What a histogram asks of the column it describes. The catalog's column
// definition and the cost model's statistics holder sit above this folder,
// so they answer through this interface; tests answer with a stand-in.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct TaskRwLock;
struct a_hist_key;

// A counted range scan of a single-column index's keys between two bounds,
// as the histogram refresh reads it: the index's key count, the keys in
// the range and whether NULL keys exist, then the keys of the range in
// ascending order of their histogram doubles (NULL keys first: NULL sorts
// lowest). The scan over a descending index answers its keys reversed.
class IHistIndexScan {
public:
    virtual ~IHistIndexScan() = default;
    virtual double TotalKeys() const = 0;
    virtual double RangeKeys() const = 0;
    virtual bool HasNullKeys() const = 0;
    // The next key (NULL flag for a NULL key); false after the last.
    virtual bool Next(a_hist_key *key) = 0;
};

class IHistColumn {
public:
    // The holder's task read/write lock; none for a column that is not
    // shared (a histogram that no other task can reach).
    virtual TaskRwLock *StatsLock() = 0;
    virtual uint32_t TableId() const = 0;
    virtual uint32_t ColumnId() const = 0;
    virtual double TableRowCount() const = 0;
    virtual bool IsUnique() const = 0;
    virtual bool IsNullable() const = 0;
    virtual bool FeedbackAllowed() const = 0;
    virtual void ClearFeedbackAllowed() = 0;
    // The holder's changed bit: set when the histogram must be written.
    virtual void MarkChanged() = 0;
    virtual void ClearChanged() = 0;
    // Distinct keys of a single-column index on the column that keeps the
    // count; -1 when there is none.
    virtual double IndexDistinctCount() = 0;
    // The largest piece a heap page of the column's database can hold.
    virtual size_t LargestHeapPiece() const = 0;
    // The smallest step between two distinct values (hist_step_epsilon).
    virtual double StepEpsilon() const = 0;
    virtual const char *DatabaseName() const = 0;
    // A counted range scan of the first index whose key is exactly this
    // column, between the bounds (none: open); none when there is no such
    // index, when the debug flag HistFromIndex is off, or when the scan
    // failed. The caller deletes it.
    virtual IHistIndexScan *OpenIndexScan(const a_hist_key *, const a_hist_key *) { return nullptr; }
    // Sets the column's statistics-from-index bit (the index refresh).
    virtual void MarkStatisticsFromIndex() {}

protected:
    ~IHistColumn() = default;
};

// The random source of the builders and the sampler: values uniform in
// [0, 2^31 - 1]. The server seeds its own from the system; tests pass a
// seeded one so that a build is reproducible.
class IHistRandom {
public:
    virtual uint32_t Next() = 0;

protected:
    ~IHistRandom() = default;
};

// A small linear-congruential source (64-bit state, top 31 bits out).
class HistRandom final : public IHistRandom {
public:
    explicit HistRandom(uint64_t seed) : state_(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    uint32_t Next() override {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state_ >> 33);
    }
    // Seeded from the system (the server's source).
    static HistRandom FromSystem();

private:
    uint64_t state_;
};
