// Keeping a string histogram current between builds: seeding a first one
// from one observed selectivity, learning from the selectivities executed
// predicates showed (an entry found is updated, a missing one appended;
// nothing below 0.01 is ever appended), merging the values of changed rows
// through a builder, and pruning rare entries after a merge.
//
// Every frequency stays in [0, 1]: a "<>" that leaves less than nothing
// lowers the NULL fraction instead, and a merge never stores a negative
// frequency (a removed value's entry goes to 0 and the pruning drops it;
// a removal of a value that has no entry writes nothing). A merge scales
// every entry to the new row count, not only the NULL fraction and the
// values the change holds: the other values' rows are as many as before
// among more (or fewer) rows.
#include <math.h>

#include <algorithm>
#include <memory>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"
#include "engine/stats/stats_builder.h"

namespace {

float unit(double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); }

bool worth_learning(double diff, bool force) { return fabs(diff) > 1e-6 && (force || diff > 0); }

}  // namespace

bool StringHistogram::StartSeed(bool keep, double x, double u) {
    if (!Reserve(20, keep ? 1 : 0, 1)) return false;
    format_ = HIST_FORMAT_STRING;
    MarkChanged();
    flags_ |= HF_DISTINCT_STALE;
    if (count_ < 1) count_ = 1;
    if (column_ == nullptr || column_->IsNullable()) {
        double p = u == -1.0 ? 0.06 : std::clamp(u, 0.0, 1.0);
        if (x + p > 1.0) p = 1.0 - x;
        freq_[0] = unit(p);
    } else {
        freq_[0] = 0.0f;
    }
    return true;
}

double StringHistogram::EntryFrequency(uint8_t op, uint32_t key, double x) {
    switch (op) {
    case HOP_GT:
    case HOP_LT:
        return std::clamp(AddEqualityShare(x, key), 0.0, 1.0);
    case HOP_NE: {
        const double r = (1.0 - x) - freq_[0];
        if (r >= 0) return std::min(r, 1.0);
        freq_[0] = unit(freq_[0] + r);
        return 0.0;
    }
    default:
        return std::clamp(x, 0.0, 1.0);
    }
}

void StringHistogram::StoreEntry(uint16_t p, uint32_t key, uint8_t op, double x) {
    const double f = EntryFrequency(op, key, x);
    keys_[p] = key;
    switch (op) {
    case HOP_GT:
    case HOP_GE:
        kinds_[p] = SH_AT_LEAST;
        break;
    case HOP_LT:
    case HOP_LE:
        kinds_[p] = SH_AT_MOST;
        break;
    case HOP_LIKE:
        kinds_[p] = SH_PATTERN;
        break;
    default:
        kinds_[p] = SH_VALUE;
        flags_ |= HF_DISTINCT_STALE;
        break;
    }
    freq_[p] = unit(f);
}

uint32_t StringHistogram::SeedFromComparison(uint8_t op, const a_hist_key &value, bool keep, double x, double u) {
    x = std::clamp(x, 0.0, 1.0);
    if (!StartSeed(keep, x, u)) return 0;
    count_ = 1;
    if (op == HOP_LIKE && x < 0.01) return 0;
    if (value.is_null()) {
        if (op == HOP_EQ) freq_[0] = unit(x);
        if (op == HOP_NE) freq_[0] = unit(1.0 - x);
        return 0;
    }
    StoreEntry(1, value.hash, op, x);
    count_ = 2;
    return 0;
}

uint32_t StringHistogram::SeedFromRange(const a_hist_key &low, const a_hist_key &high, bool low_exclusive,
                                        bool high_exclusive, bool keep, double x, double u) {
    if (low.is_null() || high.is_null()) return 0;
    x = std::clamp(x, 0.0, 1.0);
    if (!StartSeed(keep, x, u)) return 0;
    count_ = 1;
    double f = x;
    if (low_exclusive) f = AddEqualityShare(f, low.hash);
    if (high_exclusive) f = AddEqualityShare(f, high.hash);
    kinds_[1] = kinds_[2] = SH_RANGE;
    keys_[1] = low.hash;
    keys_[2] = high.hash;
    freq_[1] = unit(f);
    freq_[2] = 0.0f;
    count_ = 3;
    return 0;
}

void StringHistogram::UpdateEntry(uint16_t p, uint8_t op, double x) {
    const double f = EntryFrequency(op, keys_[p], x);
    if (fabs(f - freq_[p]) > 0.005) {
        MarkChanged();
        if (op == HOP_EQ || op == HOP_NE) flags_ |= HF_DISTINCT_STALE;
    }
    freq_[p] = unit(f);
}

bool StringHistogram::AddEntry(uint8_t op, uint32_t key, double x, bool force) {
    if (x < 0.01) {
        if (op == HOP_EQ || op == HOP_NE) SmoothDensity(x, force);
        return false;
    }
    if (count_ < 1 || count_ == 0xFFFF || !Reserve(static_cast<uint16_t>(count_ + 1), 1, 0)) return false;
    StoreEntry(count_, key, op, x);
    ++count_;
    MarkChanged();
    return true;
}

bool StringHistogram::AddRange(uint32_t low, uint32_t high, bool low_exclusive, bool high_exclusive, double x) {
    if (x < 0.01) return false;
    if (count_ < 1 || count_ > 0xFFFD || !Reserve(static_cast<uint16_t>(count_ + 2), 1, 0)) return false;
    double f = x;
    if (low_exclusive) f = AddEqualityShare(f, low);
    if (high_exclusive) f = AddEqualityShare(f, high);
    kinds_[count_] = kinds_[count_ + 1] = SH_RANGE;
    keys_[count_] = low;
    keys_[count_ + 1] = high;
    freq_[count_] = unit(f);
    freq_[count_ + 1] = 0.0f;
    count_ = static_cast<uint16_t>(count_ + 2);
    MarkChanged();
    return true;
}

void StringHistogram::AdjustNullFraction(uint8_t op, double delta) {
    if (count_ < 1) return;
    if (fabs(delta) > 0.005) {
        MarkChanged();
        flags_ |= HF_DISTINCT_STALE;
    }
    if (op == HOP_EQ) freq_[0] = unit(freq_[0] + delta);
    if (op == HOP_NE) freq_[0] = unit(freq_[0] - delta);
}

void StringHistogram::LearnFromComparison(uint8_t op, const a_hist_key &key, bool reestimate, a_sel_est &rec,
                                          double x, bool force) {
    x = std::clamp(x, 0.0, 1.0);
    auto difference = [&](bool again) {
        double est = rec.selectivity;
        if (again || rec.source != SEL_SOURCE_STATISTICS || rec.version != version_) {
            const double kept = rec.selectivity;
            EstimateCompare(op, key, rec);
            est = rec.selectivity;
            rec.selectivity = kept;
        }
        return est == -1.0 ? x : x - est;
    };
    if (!worth_learning(difference(reestimate), force)) return;
    LockExclusive();
    FoldNullCounter(column_ ? column_->TableRowCount() : 0.0);
    // The shared hold of the estimate was let go: measure again.
    const double diff = difference(true);
    if (!worth_learning(diff, force)) {
        Unlock();
        return;
    }
    ++version_;
    switch (rec.position) {
    case SH_AT_LEAST:
    case SH_AT_MOST:
    case SH_PATTERN:
    case SH_VALUE:
        if (rec.entry >= 1 && rec.entry < count_) UpdateEntry(rec.entry, op, x);
        break;
    case 5:
    case HPOS_ONLY_NULL:
        if (!AddEntry(op, key.hash, x, force)) --version_;
        break;
    case HPOS_NULL:
        AdjustNullFraction(op, diff);
        break;
    default:
        break;
    }
    Unlock();
}

void StringHistogram::LearnFromRange(const a_hist_key &low, const a_hist_key &high, bool reestimate,
                                     bool low_exclusive, bool high_exclusive, a_sel_est &rec, a_hist_bound &high_rec,
                                     double x, bool force) {
    if (low.is_null() || high.is_null()) return;
    x = std::clamp(x, 0.0, 1.0);
    auto difference = [&](bool again) {
        double est = rec.selectivity;
        if (again || rec.source != SEL_SOURCE_STATISTICS || rec.version != version_) {
            const double kept = rec.selectivity;
            EstimateRange(low, high, low_exclusive, high_exclusive, rec, high_rec);
            est = rec.selectivity;
            rec.selectivity = kept;
        }
        return est == -1.0 ? x : x - est;
    };
    if (!worth_learning(difference(reestimate), force)) return;
    LockExclusive();
    FoldNullCounter(column_ ? column_->TableRowCount() : 0.0);
    const double diff = difference(true);
    if (!worth_learning(diff, force)) {
        Unlock();
        return;
    }
    ++version_;
    if (rec.position == SH_RANGE && rec.entry >= 1 && rec.entry < count_) {
        if (fabs(diff) > 0.005) MarkChanged();
        freq_[rec.entry] = unit(x);
    } else if (rec.position == 5 || rec.position == HPOS_ONLY_NULL) {
        if (!AddRange(low.hash, high.hash, low_exclusive, high_exclusive, x)) --version_;
    }
    Unlock();
}

void StringHistogram::ApplyDelta(Histogram *builder, double n, uint8_t kind, double m) {
    const int32_t version = version_ + 1;
    // The delta is an ordinary histogram of the column, and its end clears
    // the column's changed mark: it is gone before the mark is set below.
    auto delta_owner = std::make_unique<StringHistogram>(column_);
    StringHistogram &delta = *delta_owner;
    delta.BuildFromBuilder(builder, -1);
    const double R = column_ ? column_->TableRowCount() : 0.0;
    if (!counters_.empty() && (column_ == nullptr || column_->FeedbackAllowed())) {
        const double g = static_cast<uint16_t>(5 * floor(log10(m + 1)));
        if (kind != 4) FoldNullCounter(kind == 1 ? m + g : m - g);
        // The hits counted are rows the change already saw; never fewer
        // than none.
        n = std::max(0.0, n - g);
    }
    if (count_ >= 1) {
        if (R == 0) {
            for (uint16_t i = 0; i < count_; ++i) freq_[i] = 0.0f;
        } else {
            const double e = n / R;
            const double w = kind == 1 ? 1.0 - e : kind == 2 ? 1.0 + e : 1.0;
            const double sign = (kind == 2 || kind == 6) ? -1.0 : 1.0;
            const double delta_nulls = delta.count() ? delta.frequency(0) : 0.0;
            freq_[0] = unit(freq_[0] * w + sign * e * delta_nulls);
            // Every entry is a fraction of the rows, so all of them follow
            // the new row count; a value the change holds then gains or
            // loses its own share.
            if (w != 1.0)
                for (uint16_t i = 1; i < count_; ++i) freq_[i] = unit(freq_[i] * w);
            for (uint16_t k = 1; k < delta.count(); ++k) {
                if ((delta.entry_kind(k) & ~SH_USED) != SH_VALUE) continue;
                const double d = sign * e * delta.frequency(k);
                uint16_t p = 0;
                if (Find(SH_VALUE, delta.entry_key(k), &p)) {
                    const double f = std::clamp(freq_[p] + d, 0.0, 1.0);
                    if (fabs(f - freq_[p]) > 0.005) MarkChanged();
                    flags_ |= HF_DISTINCT_STALE;
                    freq_[p] = static_cast<float>(f);
                } else if (fabs(d) < 0.01) {
                    SmoothDensity(d, false);
                } else if (d > 0 && count_ < 0xFFFF && Reserve(static_cast<uint16_t>(count_ + 1), 1, 0)) {
                    kinds_[count_] = SH_VALUE;
                    keys_[count_] = delta.entry_key(k);
                    freq_[count_] = unit(d);
                    ++count_;
                    flags_ |= HF_DISTINCT_STALE;
                }
            }
        }
    }
    delta_owner.reset();
    version_ = version;
    if (kind != 6) Prune(R > 0 ? 1.0 / R : 0.0);
    MarkChanged();
}

void StringHistogram::Prune(double t) {
    if (count_ < 1) return;
    const double b = 0.99 * t;
    if (freq_[0] < b) freq_[0] = 0.0f;
    if (freq_[0] > 1.0 - b) freq_[0] = 1.0f;
    uint16_t j = 1;
    auto keep = [&](uint16_t i) { return freq_[i] != 0.0f && freq_[i] >= b; };
    auto move = [&](uint16_t from) {
        kinds_[j] = kinds_[from];
        keys_[j] = keys_[from];
        freq_[j] = freq_[from];
        ++j;
    };
    for (uint16_t i = 1; i < count_;) {
        if ((kinds_[i] & ~SH_USED) == SH_RANGE) {
            if (i + 1 < count_ && keep(i)) {
                move(i);
                move(static_cast<uint16_t>(i + 1));
            }
            i = static_cast<uint16_t>(i + 2);
            continue;
        }
        if (keep(i)) move(i);
        ++i;
    }
    if (j != count_) flags_ |= HF_DISTINCT_STALE;
    for (uint16_t i = j; i < count_; ++i) freq_[i] = 0.0f;
    count_ = j;
}
