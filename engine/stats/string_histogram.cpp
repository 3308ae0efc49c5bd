// The string histogram: construction, reservation of its three arrays, the
// step_values coding (keys then kind bytes), the catalog row, take-over and
// description loading, lookups and estimates, the distinct count, the build
// from a string builder and the NULL counter. Estimates hold the column lock
// shared; the used mark a lookup sets is or-ed into its kind byte
// atomically, since concurrent estimates set marks under the same shared
// hold. Every selectivity answered lies in [0, 1], or is -1 (no estimate).
#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "engine/request/request_error.h"
#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"
#include "engine/stats/stats_builder.h"

namespace {

// -1.0 passes through because it means no estimate; any other result is forced into [0, 1]. A "<>"
// with a value share of 0.7 and a NULL fraction of 0.4 computes to -0.1 and is answered as 0.
double known(double s) { return s == -1.0 ? -1.0 : std::clamp(s, 0.0, 1.0); }

}  // namespace

StringHistogram::StringHistogram(IHistColumn *column, bool temporary) : BaseHistogram(column, temporary) {
    InitFields(temporary);
    format_ = HIST_FORMAT_STRING;
}

StringHistogram::~StringHistogram() = default;

void StringHistogram::FreeStringArrays() {
    FreeArrays();
    // Swapping with an empty temporary gives the storage back, where clear() would keep the
    // vector's capacity.
    std::vector<uint8_t>().swap(kinds_);
    std::vector<uint32_t>().swap(keys_);
}

// Slot i of the three arrays describes entry i, so they grow together; new slots are zero. Arrays
// that are already large enough return at once with their old contents, even without keep, so a
// caller that wants to start empty must set count_ itself, as SeedFromComparison does.
int StringHistogram::Reserve(uint16_t n, int keep, int raise) {
    if (capacity_ >= n) return 1;
    if (!keep) {
        FreeStringArrays();
        count_ = 0;
    }
    const size_t piece = column_ ? column_->LargestHeapPiece() : 0xFFFFFFFFu;
    // Each array must fit in one heap piece, and the widest element takes 4 bytes: 1000 entries
    // need a piece of at least 4000. Without a column no 16-bit n reaches the limit.
    if (4u * n > piece) {
        if (raise) err_raise1(165, column_ ? column_->DatabaseName() : "");
        return 0;
    }
    freq_.resize(n, 0.0f);
    kinds_.resize(n, 0);
    keys_.resize(n, 0);
    capacity_ = n;
    return 1;
}

// count_ and the arrays must be set up first, since count_ decides where the keys end. Three
// entries take 15 bytes: keys in bytes 0-11, kinds in 12-14. Any other length is refused before a
// slot is written.
int StringHistogram::DecodeStepValues(const std::string &bytes) {
    if (count_ > capacity_ || bytes.size() != 5u * count_) return 0;
    for (uint16_t i = 0; i < count_; ++i) memcpy(&keys_[i], bytes.data() + 4 * i, 4);  // i386: little-endian
    for (uint16_t i = 0; i < count_; ++i) kinds_[i] = static_cast<uint8_t>(bytes[4u * count_ + i]);
    return 1;
}

// Kind bytes go out as they stand, SH_USED included, so a histogram read back keeps its used
// marks.
void StringHistogram::EncodeStepValues(std::string &out) const {
    out.clear();
    out.reserve(5u * count_);
    for (uint16_t i = 0; i < count_; ++i) out.append(reinterpret_cast<const char *>(&keys_[i]), 4);
    for (uint16_t i = 0; i < count_; ++i) out.push_back(static_cast<char>(kinds_[i]));
}

// Only a NULL key has a counter, in the slot FoldNullCounter reads; for other keys slot_out is
// left unwritten.
int StringHistogram::FindCounterSlot(const a_hist_key &key, uint16_t *slot_out) {
    if (!key.is_null()) return 0;
    *slot_out = 0;
    return 1;
}

// Counts each value entry as one distinct value and divides the remaining non-NULL share by
// density_. With NULL 0.1, values 0.3 and 0.2 and density 0.02, rest is 0.4 and the count is 2 +
// 0.4 / 0.02 = 22.
void StringHistogram::ComputeDistinctCount() {
    double s = 0;
    int k = 0;
    for (uint16_t i = 1; i < count_; ++i)
        if ((kinds_[i] & ~SH_USED) == SH_VALUE) {
            s += freq_[i];
            ++k;
        }
    const double nullf = count_ ? freq_[0] : 0.0;
    const double rest = (1.0 - nullf) - s;
    double d;
    // No share is NULL or held by a value entry, so ranges and patterns are all there is, and they
    // say nothing about the number of values.
    if (rest == 1.0 && count_ >= 2) {
        d = -1.0;
    } else {
        d = k;
        if (rest >= 0) {
            // A density that is unknown or too near zero to divide by is replaced by the mean
            // share of the value entries, at most 0.01. The test of s comes first, so k is never 0
            // in s / k.
            const bool unusable = density_ == -1.0 || density_ == 0.0 ||
                                  fabsf(static_cast<float>(density_)) < 1.1920929e-7f;
            if (!unusable)
                d = k + rest / density_;
            else if (s <= 0)
                d = -1.0;
            else
                d = k + rest / std::min(s / k, 0.01);
        }
    }
    if (d > 0 && column_) d = std::min(d, column_->TableRowCount());
    distinct_ = d;
}

// Two cases end with only the NULL entry: a damaged row returns false and resets format and
// density, while a row with too many entries for the heap returns true and keeps its format. Both
// mark the histogram changed.
bool StringHistogram::LoadFromRow(const a_colstat_row &row, const a_colstat_row_id &id) {
    InitFields(temporary());
    FreeStringArrays();
    row_id_ = id;
    bool damaged = row.max_steps < 0 || row.actual_steps < 0 || (row.format_id & 7) != HIST_KIND_STRING;
    const int max_steps = row.max_steps <= 0 ? 1 : row.max_steps;
    if (!damaged && Reserve(static_cast<uint16_t>(max_steps), 0, 0)) {
        format_ = row.format_id;
        update_time_ = row.update_time;
        density_ = row.density;
        if (row.actual_steps > capacity_) {
            damaged = true;
        } else {
            // count_ is set before decoding because both the length check and the split depend on
            // it. A row with no entries becomes one entry, since slot 0 must exist to hold the
            // NULL fraction.
            count_ = static_cast<uint16_t>(row.actual_steps);
            if (count_ == 0) {
                count_ = 1;
                freq_[0] = 0.0f;
                MarkChanged();
            } else if (!DecodeStepValues(row.step_values) || !DecodeFrequencies(row.frequencies)) {
                damaged = true;
            } else {
                for (uint16_t i = 0; i < count_; ++i) freq_[i] = std::clamp(freq_[i], 0.0f, 1.0f);
            }
        }
    } else if (!damaged) {
        // More entries than a heap piece holds: the NULL entry, built again.
        Reserve(1, 0, 0);
        format_ = row.format_id;
        count_ = 1;
        freq_[0] = 0.0f;
        MarkChanged();
    }
    if (damaged) {
        FreeStringArrays();
        count_ = 0;
        if (Reserve(1, 0, 0)) {
            count_ = 1;
            freq_[0] = 0.0f;
        }
        format_ = HIST_FORMAT_STRING;
        density_ = -1.0;
        MarkChanged();
    }
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    return !damaged;
}

// Moves the entries of other into this histogram, which keeps its own row_id_, and leaves other
// empty. Numeric histograms are refused before the cast, and itself because the last steps would
// empty it.
int StringHistogram::TakeOver(IHistogram *other_i) {
    if (temporary() || !other_i || other_i->IsNumeric()) return 0;
    auto *other = static_cast<StringHistogram *>(other_i);
    if (other == this) return 0;
    format_ = other->format_;
    capacity_ = other->capacity_;
    count_ = other->count_;
    density_ = other->density_;
    StampUpdateTime();
    freq_.swap(other->freq_);
    kinds_.swap(other->kinds_);
    keys_.swap(other->keys_);
    counters_.swap(other->counters_);
    other->FreeStringArrays();
    other->count_ = 0;
    counters_pending_ = other->counters_pending_;
    other->counters_pending_ = 0;
    version_ = 1;
    added_entries_ = 0;
    distinct_ = -1.0;
    flags_ = static_cast<uint8_t>((flags_ | HF_DISTINCT_STALE | HF_MOMENTS_STALE) & ~HF_TIGHT);
    MarkChanged();
    return 1;
}

int StringHistogram::LoadFromDescription(const a_hist_description &d) {
    if ((d.format & 7) != HIST_KIND_STRING) return 0;
    format_ = d.format;
    // At least the NULL entry is required. Unlike the catalog load, this reservation raises an
    // error when the heap piece is too small.
    if (d.count == 0 || d.capacity < d.count || !Reserve(d.capacity, 0, 1)) return 0;
    count_ = d.count;
    if (err_pending() || !d.density_converts) return 0;
    // -1.0, an unknown density, is the only negative value accepted.
    if (d.density < 0 && d.density != -1.0) return 0;
    density_ = d.density;
    if (!DecodeStepValues(d.step_values) || !DecodeFrequencies(d.frequencies)) return 0;
    for (uint16_t i = 0; i < count_; ++i) freq_[i] = std::clamp(freq_[i], 0.0f, 1.0f);
    MarkChanged();
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    return 1;
}

// Searches linearly from slot 1, as slot 0 is the NULL entry. A range takes two slots, low key
// then high key, with its share in the first, whose index is returned; key2 matters only for
// ranges.
bool StringHistogram::Find(uint8_t kind, uint32_t key, uint16_t *position, uint32_t key2) {
    if (count_ < 2) return false;
    auto mark = [&](uint16_t i) { __atomic_fetch_or(&kinds_[i], SH_USED, __ATOMIC_RELAXED); };
    for (uint16_t i = 1; i < count_;) {
        const uint8_t k = __atomic_load_n(&kinds_[i], __ATOMIC_RELAXED) & ~SH_USED;
        if (k == SH_RANGE) {
            if (kind == SH_RANGE && i + 1 < count_ && keys_[i] == key && keys_[i + 1] == key2) {
                mark(i);
                mark(static_cast<uint16_t>(i + 1));
                *position = i;
                return true;
            }
            // Both slots are passed together; a step of one would take the high key's slot for the
            // start of another range.
            i = static_cast<uint16_t>(i + 2);
            continue;
        }
        if (k == kind && keys_[i] == key) {
            mark(i);
            *position = i;
            return true;
        }
        ++i;
    }
    return false;
}

double StringHistogram::EqualityShare(uint32_t key) {
    uint16_t p = 0;
    if (Find(SH_VALUE, key, &p)) return freq_[p];
    return density_ != -1.0 ? density_ : -1.0;
}

// Turns the share of a strict comparison into the inclusive one EntryFrequency stores: 0.30 for
// "<" plus an equality share of 0.05 gives 0.35. An unknown equality share leaves x as it is.
double StringHistogram::AddEqualityShare(double x, uint32_t key) {
    const double e = EqualityShare(key);
    return e == -1.0 ? x : std::min(1.0, x + e);
}

// The reverse step for estimates: a stored 0.35 for "<=" answers "<" with 0.30.
double StringHistogram::SubtractEqualityShare(double x, uint32_t key) {
    const double e = EqualityShare(key);
    return e == -1.0 ? x : std::max(0.0, x - e);
}

// Besides the selectivity, est records position, entry and version. LearnFromComparison uses them
// to choose between updating the entry, appending one and shifting the NULL fraction, and to
// notice that the histogram has changed since.
void StringHistogram::EstimateCompare(uint8_t op, const a_hist_key &key, a_sel_est &est) {
    LockShared();
    est.word = 10;
    est.version = version_;
    double s = -1.0;
    const double nullf = count_ ? freq_[0] : 0.0;
    if (key.is_null()) {
        est.position = HPOS_NULL;
        s = op == HOP_EQ ? nullf : op == HOP_NE ? 1.0 - nullf : 0.0;
    } else if (count_ < 2) {
        est.position = HPOS_ONLY_NULL;
        if (op == HOP_EQ)
            s = density_;
        else if (op == HOP_NE)
            s = density_ != -1.0 ? (1.0 - nullf) - density_ : -1.0;
    } else {
        est.position = 5;  // nothing found
        uint16_t p = 0;
        auto found = [&](uint8_t kind) {
            est.position = kind;
            est.entry = p;
        };
        switch (op) {
        case HOP_GT:
        case HOP_GE:
        case HOP_LT:
        case HOP_LE: {
            // Only inclusive kinds are stored, so ">" and ">=" share one entry, and the strict
            // form takes off the equality share.
            const uint8_t kind = (op == HOP_GT || op == HOP_GE) ? SH_AT_LEAST : SH_AT_MOST;
            if (Find(kind, key.hash, &p)) {
                found(kind);
                s = freq_[p];
                if (op == HOP_GT || op == HOP_LT) s = SubtractEqualityShare(s, key.hash);
            }
            break;
        }
        case HOP_EQ:
        case HOP_NE:
            if (Find(SH_VALUE, key.hash, &p)) {
                found(SH_VALUE);
                s = freq_[p];
            } else if (density_ != -1.0) {
                // The position stays at nothing found although density_ gives an answer, so
                // learning can still append an entry for this value.
                s = density_;
                est.word = 0;
            }
            // NULL rows do not satisfy "<>" either: a value share of 0.2 and a NULL fraction of
            // 0.1 leave 0.7.
            if (op == HOP_NE && s != -1.0) s = (1.0 - s) - nullf;
            break;
        case HOP_LIKE:
            if (Find(SH_PATTERN, key.hash, &p)) {
                found(SH_PATTERN);
                s = freq_[p];
            }
            break;
        default:
            break;
        }
    }
    est.selectivity = known(s);
    if (est.selectivity != -1.0) est.source = SEL_SOURCE_STATISTICS;
    Unlock();
}

void StringHistogram::EstimateRange(const a_hist_key &low, const a_hist_key &high, bool low_exclusive,
                                    bool high_exclusive, a_sel_est &est, a_hist_bound &) {
    est.selectivity = -1.0;
    est.word = 10;
    // A NULL bound matches no row, so 0 is answered without the lock, as no shared field is read.
    if (low.is_null() || high.is_null()) {
        est.selectivity = 0.0;
        est.flags &= static_cast<uint8_t>(~7u);
        est.source = SEL_SOURCE_STATISTICS;
        return;
    }
    LockShared();
    est.version = version_;
    est.position = HPOS_ONLY_NULL;
    double s = -1.0;
    if (count_ >= 2) {
        est.position = 5;
        uint16_t p = 0;
        // Only an entry with exactly these two keys answers; an overlapping range gives no
        // estimate.
        if (Find(SH_RANGE, low.hash, &p, high.hash)) {
            est.position = SH_RANGE;
            est.entry = p;
            s = freq_[p];
            if (low_exclusive) s = SubtractEqualityShare(s, low.hash);
            if (high_exclusive) s = SubtractEqualityShare(s, high.hash);
        }
    }
    est.selectivity = known(s);
    if (est.selectivity != -1.0) est.source = SEL_SOURCE_STATISTICS;
    Unlock();
}

void StringHistogram::BuildFromBuilder(Histogram *builder, int requested) {
    const int r = requested < 0 ? 20 : requested < 5 ? 5 : requested;
    InitFields(temporary());
    FreeStringArrays();
    format_ = HIST_FORMAT_STRING;
    if (builder == nullptr) return;
    const size_t piece = column_ ? column_->LargestHeapPiece() : 0xFFFFFFFFu;
    // A quarter of what a reservation may take (4 bytes an entry).
    const size_t limit = std::max<size_t>(1, std::min<size_t>(0xFFFF, piece / 16));
    // With a piece of 8000 bytes the limit is 500 entries: a request of 20 reserves 200 slots, one
    // of 900 reserves 500.
    const uint16_t cap = static_cast<uint16_t>(std::min<size_t>(std::max(r, 200), limit));
    if (!Reserve(cap, 0, 1)) return;
    double density = -1.0;
    uint16_t last_pattern = 0;
    // The builder writes straight into the arrays, so the reservation must come first and
    // capacity_ bounds what it may write.
    uint16_t n = builder->EmitEntries(r, capacity_, kinds_.data(), keys_.data(), freq_.data(), &density, &last_pattern);
    if (n == 0) {
        // Nothing was seen: only the NULL entry, nothing NULL.
        n = 1;
        freq_[0] = 0.0f;
    }
    count_ = std::min(n, capacity_);
    for (uint16_t i = 0; i < count_; ++i) freq_[i] = std::clamp(freq_[i], 0.0f, 1.0f);
    density_ = density;
    MarkChanged();
    flags_ |= HF_DISTINCT_STALE;
}

// Takes the c counted rows as NULL and lets the other rows keep the old fraction: with 1000 rows,
// c = 100 and 0.2 stored, (100 + 900 * 0.2) / 1000 = 0.28. Clearing the counter keeps the same
// rows from being folded in twice.
bool StringHistogram::FoldNullCounter(double rows) {
    if (counters_.empty() || (column_ && !column_->FeedbackAllowed())) return false;
    const int32_t c = counters_[0];
    if (rows != 0 && count_ >= 1)
        freq_[0] = static_cast<float>(std::clamp((c + (rows - c) * freq_[0]) / rows, 0.0, 1.0));
    counters_[0] = 0;
    return c != 0;
}

void StringHistogram::Flush(int, int page_only) {
    if (temporary() || column_ == nullptr) return;
    LockExclusive();
    // Folded before the write so that the stored row includes the counted NULLs.
    FoldNullCounter(column_->TableRowCount());
    WriteRow(page_only);
    Unlock();
}

// Adds the products of values listed on both sides to an estimate for the unlisted rest. The
// answer is only in est; the return value is nullptr in every case.
IHistogram *StringHistogram::EstimateJoin(a_sel_est &est, uint8_t op, IHistogram *other_i) {
    est.selectivity = -1.0;
    if (op != HOP_EQ || other_i == nullptr || other_i->IsNumeric()) return nullptr;
    auto *other = static_cast<StringHistogram *>(other_i);
    Lock2(this, other, false);
    double r1 = 1.0 - (count_ ? freq_[0] : 0.0), r2 = 1.0 - (other->count_ ? other->freq_[0] : 0.0), s = 0.0;
    if (count_ != 1 && other->count_ != 1) {
        for (uint16_t k = 1; k < other->count_; ++k) {
            if ((other->kinds_[k] & ~SH_USED) != SH_VALUE) continue;
            // Taken off whether or not this side lists the value, because r2 must end as the share
            // of unlisted values.
            r2 -= other->freq_[k];
            for (uint16_t i = 1; i < count_; ++i)
                if ((kinds_[i] & ~SH_USED) == SH_VALUE && keys_[i] == other->keys_[k]) {
                    s += static_cast<double>(freq_[i]) * other->freq_[k];
                    break;
                }
        }
        for (uint16_t i = 1; i < count_; ++i)
            if ((kinds_[i] & ~SH_USED) == SH_VALUE) r1 -= freq_[i];
    }
    const double d1 = density_ == -1.0 ? 0.01 : density_, d2 = other->density_ == -1.0 ? 0.01 : other->density_;
    if (d1 > 0 && d2 > 0) {
        // Remaining share over density is the number of unlisted values on a side, and the smaller
        // number limits the matches. With r1 = 0.5, d1 = 0.01, r2 = 0.4, d2 = 0.02 and s = 0.06:
        // min(50, 20) * 0.0002 + 0.06 = 0.064.
        const double x = std::min(std::max(r1, 0.0) / d1, std::max(r2, 0.0) / d2) * d1 * d2 + s;
        if (x > 0 && x < 1) {
            est.selectivity = x;
            est.source = SEL_SOURCE_STATISTICS;
        }
    }
    Unlock2(this, other);
    return nullptr;
}
