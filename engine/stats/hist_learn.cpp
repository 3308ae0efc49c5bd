// Learning from predicate feedback: after a query ran, the selectivity a
// comparison or a range really had corrects the entries around its
// constants. The error is the observed selectivity less the estimate (the
// recorded one while it is current, else made again); only an error above
// 1e-6, and without force only an underestimate, is learned. The change
// depends on where the estimate found the constant: a singleton's
// frequency is set, a singleton added, the histogram extended below its
// bottom or above its top, boundaries moved to the constants, or the error
// spread over the range entries the predicate covers.
//
// Locking: the estimate holds the column lock shared and lets go; the
// change takes it exclusively and, since the hold was not kept, measures
// the error again first. Every learning step adds one to the version; the
// 200th entry added by learning triggers a compaction.
#include <math.h>

#include <algorithm>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"

namespace {

// Clamping here keeps a corrected frequency in [0, 1], however large the error added to it or
// taken from it.
float unit(double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); }

// Rounds b to the nearest multiple of eps, halves upwards; an eps of 0 or less leaves b alone.
// fmod keeps the sign of b, so a negative remainder is lifted first: b = -7, eps = 5 gives -2,
// then 3, and the result is -5.
double on_grid(double b, double eps) {
    if (!(eps > 0)) return b;
    double r = fmod(b, eps);
    if (r < 0) r += eps;
    return 2 * r >= eps ? b + (eps - r) : b - r;
}

// A positive error is an underestimate, since errors are observed less estimated.
bool worth_learning(double err, bool force) { return fabs(err) > 1e-6 && (force || err > 0); }

}  // namespace

// Returns x less the estimate, or all of x when there is none (-1). A fresh estimate writes into
// rec; the caller's selectivity and source are put back afterwards, but the position and entry it
// found stay there, and LearnFromComparison picks its case from them.
double NormalHistogram::ComparisonError(uint8_t op, const a_hist_key &key, bool reestimate, a_sel_est &rec,
                                        double x) {
    double est = rec.selectivity;
    if (reestimate || rec.source != SEL_SOURCE_STATISTICS || rec.version != version_) {
        const double kept = rec.selectivity;
        const int16_t source = rec.source;
        EstimateCompare(op, key, rec);
        est = rec.selectivity;
        rec.selectivity = kept;
        rec.source = source;
    }
    return est == -1.0 ? x : x - est;
}

// The counterpart of ComparisonError for two bounds: a fresh estimate leaves the place of L in rec
// and that of H in high, where LearnFromRange reads them.
double NormalHistogram::RangeError(const a_hist_key &L, const a_hist_key &H, bool low_exclusive,
                                   bool high_exclusive, bool reestimate, a_sel_est &rec, a_hist_bound &high,
                                   double x) {
    double est = rec.selectivity;
    if (reestimate || rec.source != SEL_SOURCE_STATISTICS || rec.version != version_) {
        const double kept = rec.selectivity;
        EstimateRange(L, H, low_exclusive, high_exclusive, rec, high);
        est = rec.selectivity;
        rec.selectivity = kept;
    }
    return est == -1.0 ? x : x - est;
}

// Puts a new entry 1 under the old bottom, reaching past v by 5 percent of v but at least 200.
// With v = 1000, e = 1 and an old bottom of 1500 it covers (800, 1500]. Its frequency starts at 0
// for the caller to set, and an entry number the caller still holds must go up by one. False means
// that nothing was added.
bool NormalHistogram::AppendBelowBottom(double v, double e) {
    if (count_ < 1 || count_ == 0xFFFF || !Reserve(static_cast<uint16_t>(count_ + 1), 1, 0)) return false;
    OpenGap(1, 1);
    ++added_entries_;
    MarkChanged();
    bounds_[1] = bounds_[0];
    // The minimum keeps the boundaries from decreasing when v lies well above the old bottom.
    bounds_[0] = std::min(bounds_[1], on_grid(v - std::max(0.05 * v, 200.0), e));
    freq_[1] = 0.0f;
    RecomputeSingletons();
    return true;
}

// Lowers the bottom to d below the key. A range excludes its low boundary, so a caller that wants
// the key itself inside passes one step as d. Returns false when the bottom is already lower.
bool NormalHistogram::ExtendBottom(const a_hist_key &key, double d) {
    if (count_ < 2) return false;
    const double w = key.value - d;
    if (bounds_[0] < w) return false;
    // A range entry can simply be widened. If entry 1 is a singleton on the bottom boundary,
    // moving that boundary would turn it into a range, so a new entry is put below it instead.
    if (bounds_[0] != bounds_[1]) {
        bounds_[0] = w;
        MarkChanged();
        return true;
    }
    if (bounds_[0] == w) return false;
    return AppendBelowBottom(key.value, key.epsilon);
}

// Corrects entries s to t for a predicate covering (L, H] with observed selectivity x. An empty
// span (t < s) gets a new entry holding x; a lone singleton is set to x; range entries take a part
// of err. The caller holds the exclusive lock.
void NormalHistogram::SpreadError(double L, double H, double x, double err, int s, int t, double eps) {
    // A correction above 0.005 counts towards the next compaction even if no entry is added.
    if (err > 0.005) ++added_entries_;
    if (t < s) {
        // The range lies outside every entry: one entry for it.
        if (count_ < 0xFFFF && Reserve(static_cast<uint16_t>(count_ + 1), 1, 0) && count_ < capacity_) {
            if (s == 1) {
                // Nothing is covered below entry 1, so the new entry goes under the bottom;
                // otherwise it goes above the top, from the old top to a margin past H.
                if (AppendBelowBottom(bounds_[0], eps)) freq_[1] = unit(x);
            } else if (count_ >= 1) {
                const uint16_t n = count_;
                bounds_[n] = std::max(bounds_[n - 1], on_grid(H + std::max(0.05 * H, 200.0), eps));
                freq_[n] = unit(x);
                ++count_;
                ++added_entries_;
            }
        }
    } else {
        for (int i = s; i <= t && i < count_; ++i) {
            if (IsSingleton(static_cast<uint16_t>(i))) {
                if (s == t) {
                    SetFrequency(static_cast<uint16_t>(i), x);
                    break;
                }
                // Among several entries a singleton keeps its frequency; the error goes to the
                // ranges.
                continue;
            }
            double share = 1.0;
            if (s != t) {
                // A predicate of no width would divide by zero below.
                if (L == H) break;
                // The share is the part of the predicate's width that falls into this entry, not
                // the part of the entry that is covered.
                share = std::clamp((std::min(H, bounds_[i]) - std::max(L, bounds_[i - 1])) / (H - L), 0.0, 1.0);
            }
            // One step learns 70 percent of the error. With err = 0.2, a predicate over (0, 100]
            // and an entry (50, 150], the share is 0.5 and the entry gains 0.07.
            freq_[i] = unit(freq_[i] + 0.7 * err * share);
        }
    }
    if (fabs(err) > 0.005) MarkChanged();
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
}

// The common end of both learning methods. It expects the exclusive lock and releases it, so
// nothing may touch the histogram after it. slots is the counter slot count taken before entries
// were added, which MakeCounters needs beside the new one.
void NormalHistogram::FinishLearning(uint16_t slots) {
    if (added_entries_ >= 200) {
        added_entries_ = 0;
        const double rows = column_ ? column_->TableRowCount() : 0.0;
        CompactEntries(rows > 0 ? 1.0 / rows : 0.0, count_ + 1, true);
    }
    RecomputeSingletons();
    MakeCounters(slots, CounterSlotCount(count_), false);
    Unlock();
}

// Measures the error twice: first without the exclusive lock, to leave early when there is nothing
// to learn, then under it. The second estimate also fills rec.position and rec.entry, which hold
// just until an entry is inserted below.
void NormalHistogram::LearnFromComparison(uint8_t op, const a_hist_key &key, bool reestimate, a_sel_est &rec,
                                          double x, bool force) {
    x = std::clamp(x, 0.0, 1.0);
    const uint16_t slots = CounterSlotCount(count_);
    // An inequality spreads its error over ranges, so the histogram must be a range histogram
    // first; if it can't be made one, nothing is learned.
    if (op != HOP_EQ && op != HOP_NE && !key.is_null() && !MakeRangeHistogram(op, key, x, false)) return;
    if (!worth_learning(ComparisonError(op, key, reestimate, rec, x), force)) return;
    LockExclusive();
    FoldCounters(column_ ? column_->TableRowCount() : 0.0);
    // The hold was let go in between: measure again.
    const double err = ComparisonError(op, key, true, rec, x);
    if (!worth_learning(err, force)) {
        Unlock();
        return;
    }
    // Recorded estimates carrying the old version no longer count as current, so ComparisonError
    // makes them again.
    ++version_;
    const uint16_t i = rec.entry;
    const double e = key.epsilon;
    double v = key.value;
    // Read anew at each call, because the cases below may append entries first.
    auto top = [&] { return bounds_[count_ - 1]; };
    auto as_equality = [&](uint16_t at, double y) {
        // The old frequency must be compared before SetFrequency replaces it.
        if (fabs(y - freq_[at]) > 0.005) {
            MarkChanged();
            flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
        }
        SetFrequency(at, y);
    };
    switch (rec.position) {
    case HPOS_NULL:
        AdjustNullFraction(op, err);
        break;
    case HPOS_ONLY_NULL:
        AddValueForOp(op, v, x, force);
        break;
    case HPOS_SINGLETON:
        if (i < 1 || i >= count_) break;
        if (op == HOP_EQ) {
            as_equality(i, x);
        } else if (op == HOP_NE) {
            as_equality(i, NonNullRestLowering(x));
        } else if (op == HOP_GT || op == HOP_GE) {
            // For >= the observed x includes the singleton's own rows, which must not go to the
            // entries above it: x = 0.3 with a singleton of 0.1 leaves 0.2. If the singleton is
            // the last entry, the span is empty and SpreadError appends one. The < and <= branch
            // mirrors this.
            SpreadError(v, top(), op == HOP_GE ? x - freq_[i] : x, err, i + 1, count_ - 1, e);
        } else {
            SpreadError(bounds_[0], v, op == HOP_LE ? x - freq_[i] : x, err, 1, i - 1, e);
        }
        break;
    case HPOS_ABOVE:
        // Ranges are (low, high], so >= and < are turned into > and <= by going one step down:
        // with a step of 1, "a >= 10" becomes "a > 9".
        if (op == HOP_GE || op == HOP_LT) v -= e;
        if (op == HOP_GT || op == HOP_GE) {
            if (AppendAboveTop(v, e)) freq_[count_ - 1] = unit(x);
        } else if (op == HOP_LT || op == HOP_LE) {
            // The top must reach v before the spread, or the width between the old top and v would
            // belong to no entry.
            ExtendTop(a_hist_key::of(v, e));
            SpreadError(bounds_[0], v, x, err, 1, count_ - 1, e);
        } else {
            const double y = op == HOP_NE ? NonNullRestLowering(x) : x;
            // If no singleton can be added, the last range is stretched to v and takes its rows.
            if (!AddSingleton(count_, v, y, nullptr, force) && !discrete() && ExtendTop(a_hist_key::of(v, e)))
                freq_[count_ - 1] = unit(freq_[count_ - 1] + y);
        }
        break;
    case HPOS_BELOW:
        if (op == HOP_GE || op == HOP_LT) v -= e;
        if (op == HOP_GT || op == HOP_GE) {
            // d is 0 because v is already the excluded low boundary here; the equality case below
            // passes e so that v falls inside the entry.
            ExtendBottom(a_hist_key::of(v, e), 0.0);
            SpreadError(bounds_[0], top(), x, err, 1, count_ - 1, e);
        } else if (op == HOP_LT || op == HOP_LE) {
            if (AppendBelowBottom(v, e)) freq_[1] = unit(x);
        } else {
            const double y = op == HOP_NE ? NonNullRestLowering(x) : x;
            if (!AddSingleton(0, v, y, nullptr, force) && !discrete() && ExtendBottom(a_hist_key::of(v, e), e))
                freq_[1] = unit(freq_[1] + y);
        }
        break;
    case HPOS_TOP:
        if (i < 1 || i >= count_) break;
        if (op == HOP_GT || op == HOP_GE) {
            if (op == HOP_GE) v -= e;
            if (i == count_ - 1) {
                if (AppendAboveTop(v, e)) freq_[count_ - 1] = unit(x);
            } else {
                // Starting at entry i is deliberate for >=: if v was its upper boundary, the step
                // down reaches into it, while for > its share comes out as 0.
                SpreadError(v, top(), x, err, i, count_ - 1, e);
            }
        } else if (op == HOP_EQ || op == HOP_NE) {
            const double y = op == HOP_NE ? NonNullRestLowering(x) : x;
            if (!AddSingleton(static_cast<uint16_t>(i + 1), v, y, nullptr, force))
                SpreadError(v, bounds_[i], y, err, i, i, e);
        } else {
            if (op == HOP_LT) v -= e;
            if (i == 1) {
                if (AppendBelowBottom(bounds_[0], e)) freq_[1] = unit(x);
            } else {
                SpreadError(bounds_[0], v, x, err, 1, i, e);
            }
        }
        break;
    case HPOS_INSIDE: {
        if (i < 1 || i >= count_) break;
        if (op == HOP_GT || op == HOP_GE) {
            // Appending comes before the spread, whose top() and count_ then include the new
            // entry.
            if (i == count_ - 1) AppendAboveTop(top(), e);
            if (op == HOP_GE) v -= e;
            SpreadError(v, top(), x, err, i, count_ - 1, e);
        } else if (op == HOP_EQ || op == HOP_NE) {
            const double y = op == HOP_NE ? NonNullRestLowering(x) : x;
            uint16_t j = i;
            // AddSingleton reports through j where it split the entry: j is the range below v, j +
            // 1 the singleton, j + 2 the remainder. The boundary checks confirm this layout before
            // frequencies are moved.
            if (AddSingleton(i, v, y, &j, force) && !discrete() && j >= 1 && j + 2 < count_ &&
                bounds_[j] == v && bounds_[j + 1] == v) {
                // The old entry, now j + 2, gives up the singleton's rows;
                // what it keeps is shared with the new range entry j below
                // the value by width.
                const double rest = static_cast<double>(freq_[j + 2]) - freq_[j + 1];
                const double rows = column_ ? column_->TableRowCount() : 0.0;
                // The singleton took more than the old entry held, so both remaining parts get the
                // fraction of a single row, or 0 if the row count is unknown.
                if (rest < 0) {
                    freq_[j] = freq_[j + 2] = unit(rows > 0 ? 1.0 / rows : 0.0);
                } else {
                    const double whole = bounds_[j + 2] - bounds_[j - 1];
                    // For an entry (0, 100] of 0.5 split at 40 by a singleton of 0.1, rest is 0.4:
                    // 0.16 goes below the value and 0.24 above.
                    const double low = whole > 0 ? rest * (bounds_[j] - bounds_[j - 1]) / whole : 0.0;
                    freq_[j] = unit(low);
                    freq_[j + 2] = unit(rest - low);
                }
            }
        } else {
            int t = i;
            // The new entry shifts the one holding v from 1 to 2, so the span has to end there.
            if (i == 1 && AppendBelowBottom(bounds_[0], e)) t = 2;
            if (op == HOP_LT) v -= e;
            SpreadError(bounds_[0], v, x, err, 1, t, e);
        }
        break;
    }
    default:
        break;
    }
    FinishLearning(slots);
}

// Works in three steps: make entries reach both bounds, move boundaries onto the constants if the
// estimate was far too low, then spread what error is left. NULL bounds and a high bound below the
// low one teach nothing.
void NormalHistogram::LearnFromRange(const a_hist_key &L, const a_hist_key &H, bool reestimate, bool low_exclusive,
                                     bool high_exclusive, a_sel_est &rec, a_hist_bound &high, double x, bool force) {
    x = std::clamp(x, 0.0, 1.0);
    if (L.is_null() || H.is_null() || H.value < L.value) return;
    const uint16_t slots = CounterSlotCount(count_);
    if (!MakeRangeHistogram(HOP_GE, L, x, false)) return;
    if (!worth_learning(RangeError(L, H, low_exclusive, high_exclusive, reestimate, rec, high, x), force)) return;
    LockExclusive();
    FoldCounters(column_ ? column_->TableRowCount() : 0.0);
    double err = RangeError(L, H, low_exclusive, high_exclusive, true, rec, high, x);
    // With fewer than two entries there is no range beside the NULL entry, and the boundary
    // accesses below need one.
    if (!worth_learning(err, force) || count_ < 2) {
        Unlock();
        return;
    }
    ++version_;
    const double e = L.epsilon;
    int i = rec.entry, j = high.entry;
    if (i == 0) {
        // L below the bottom.
        if (bounds_[0] != bounds_[1] && j != 0) {
            bounds_[0] = std::min(bounds_[0], L.value - L.epsilon);
            MarkChanged();
        } else if (AppendBelowBottom(L.value, L.epsilon)) {
            ++j;
        }
        i = 1;
        if (j == 0) j = 1;
    }
    const int old_count = count_;
    if (j >= old_count) {
        // H above the top.
        const int n = count_;
        // The top is moved if the last entry is a range and L lies in an earlier one. With both
        // bounds above the top, or a singleton as last entry, a new entry from the old top to H is
        // appended.
        if (bounds_[n - 1] != bounds_[n - 2] && j != i) {
            bounds_[n - 1] = std::max(bounds_[n - 1], H.value);
            MarkChanged();
        } else if (count_ < 0xFFFF && Reserve(static_cast<uint16_t>(count_ + 1), 1, 0)) {
            bounds_[n] = std::max(bounds_[n - 1], H.value);
            freq_[n] = 0.0f;
            ++count_;
            ++added_entries_;
            MarkChanged();
        }
        j = count_ - 1;
        if (i >= old_count) i = j;
    }
    // From here 1 <= i <= j <= count_ - 1, even if an append failed, so SpreadError gets a span
    // that isn't empty.
    i = std::clamp(i, 1, count_ - 1);
    j = std::clamp(j, i, count_ - 1);
    // True when the estimate was less than half of x: x = 0.4 and an estimate of 0.1 give 0.75.
    if (x > 0 && err / x > 0.5 && rec.position == HPOS_INSIDE) {
        // Boundaries moved to the constants.
        if (i == j) {
            if (i == 1)
                bounds_[0] = std::min(L.value, bounds_[1]);
            else if (bounds_[i - 1] != bounds_[i - 2])
                bounds_[i - 1] = std::clamp(L.value, bounds_[i - 2], bounds_[i]);
            if (i == count_ - 1 || bounds_[i] != bounds_[i + 1])
                bounds_[i] = std::max(bounds_[i - 1], std::min(H.value, i + 1 < count_ ? bounds_[i + 1] : H.value));
            // The entry now stands for the predicate itself, so the error is measured against its
            // own frequency: x = 0.5 against 0.2 gives 0.3.
            err = x - freq_[i];
        } else {
            const double wi = bounds_[i] - bounds_[i - 1];
            // If L cuts off less than the last fifth of entry i, the boundary drops to L and the
            // sliver joins the next entry, where the spread then starts. For (0, 100] and L = 90
            // the boundary becomes 90.
            if (wi > 0 && (bounds_[i] - L.value) / wi < 0.2 && L.value >= bounds_[i - 1]) {
                bounds_[i] = L.value;
                ++i;
            }
            // Measured after the move above, which may have changed entry j's low boundary.
            const double wj = bounds_[j] - bounds_[j - 1];
            if (high.position == HPOS_INSIDE && wj > 0 && (H.value - bounds_[j - 1]) / wj < 0.2 &&
                H.value >= bounds_[j - 1] && (j == count_ - 1 || bounds_[j] != bounds_[j + 1]))
                bounds_[j] = H.value;
        }
        MarkChanged();
    }
    SpreadError(L.value, H.value, x, err, i, j, e);
    FinishLearning(slots);
}
