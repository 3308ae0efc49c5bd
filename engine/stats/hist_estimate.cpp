// Selectivity estimates of a numeric histogram: "column op constant",
// ranges between two constants, comparisons against the column's own
// statistics, and the probability that a sum of n values exceeds a value.
// Every answer lies in [0, 1], or is -1 for "no estimate"; the callers then
// fall back to their own defaults. Shares of an entry are clamped to the
// entry's own frequency so that a constant at an entry's edge never gives a
// negative part.
#include <math.h>

#include <algorithm>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"
#include "engine/stats/normal_tail_gen.h"
#include "utils/tasking/rwlock.h"

namespace {

// Only -1 stays "unknown"; anything else is brought into [0, 1].
double clamp_selectivity(double s) {
    if (s == -1.0) return s;
    // std::clamp would let a NaN through, so it becomes "no estimate" here.
    if (!(s == s)) return -1.0;  // NaN
    return std::clamp(s, 0.0, 1.0);
}

}  // namespace

// Adds the frequencies of entries a to b inclusive, clipped to the entries that exist. An empty
// span such as 1 to 0 gives 0, so callers need not test for the first entry. The cap absorbs
// rounding in the stored floats.
double NormalHistogram::FreqSum(int a, int b) const {
    if (b < a) return 0.0;
    a = std::max(a, 0);
    b = std::min(b, static_cast<int>(count_) - 1);
    double s = 0;
    for (int i = a; i <= b; ++i) s += freq_[i];
    return std::min(s, 1.0);
}

// Entry i reaches from bounds_[i - 1] to bounds_[i], so i must be at least 1. With boundaries 10,
// 20, 20, 30 and eps 1, entry 1 is 9 wide instead of 10, because the value 20 belongs to the
// singleton in entry 2.
double NormalHistogram::EntryWidth(int i, double eps) const {
    double w = bounds_[i] - bounds_[i - 1];
    if (i < count_ - 2 && bounds_[i + 1] == bounds_[i]) w -= eps;
    // A range entry one step wide that ends at a singleton's value keeps
    // its whole width rather than none.
    if (w <= 0) w = bounds_[i] - bounds_[i - 1];
    return w;
}

// Estimates the frequency of a single value within range entry i. An even spread gives F * eps /
// w, but a larger known density wins: with F = 0.2, w = 100 and eps = 1 the spread gives 0.002,
// and a density of 0.01 replaces it. The result never exceeds the entry's own frequency.
double NormalHistogram::OneValue(int i, double eps) const {
    double F = FreqSum(i, i);
    double w = EntryWidth(i, eps);
    double u = w > 0 ? F * eps / w : F;
    if (density_ != -1.0) {
        if (eps == 0 || density_ > u) u = density_;
    } else if (u < 1e-6) {
        u = 0.05;
    }
    return std::min(F, u);
}

double NormalHistogram::Share(int i, uint8_t op, const a_hist_key &key) const {
    if (discrete()) {
        if (op == HOP_EQ) return density_ == -1.0 ? 1e-6 : density_;
        if (op == HOP_NE) return density_ == -1.0 ? 1.0 : 1.0 - density_;
        // A constant between two discrete values (ranges only reach here):
        // the whole next value lies above it, none of it below.
        return op == HOP_GT || op == HOP_GE ? freq_[i] : 0.0;
    }
    double eps = key.epsilon;
    double w = EntryWidth(i, eps);
    double d = key.value - bounds_[i - 1];
    double num;
    switch (op) {
    case HOP_GT:
        num = w - d;
        break;
    case HOP_GE:
        num = w - d + eps;
        break;
    case HOP_LT:
        num = d - eps;
        break;
    default:
        num = d;
        break;
    }
    // An entry without width offers nothing to interpolate, so half of it is taken.
    double ratio = w > 0 ? std::clamp(num / w, 0.0, 1.0) : 0.5;
    return ratio * freq_[i];
}

// The share of rows that are neither NULL nor among the x that match. It can fall below 0 when the
// frequencies overlap; unlike NonNullRestLowering it changes no entry, and CompareLocked clamps
// the result.
double NormalHistogram::NonNullRest(double x) const { return (1.0 - x) - (count_ ? freq_[0] : 0.0); }

// Needs the lock held by its caller; shared is enough because no member is written. The lookup
// code says how the key lies relative to an entry, and that selects the formula. est.source is set
// only when there is an estimate, so otherwise the caller's value stands.
void NormalHistogram::CompareLocked(uint8_t op, const a_hist_key &key, a_sel_est &est) const {
    est.word = 10;
    est.version = version_;
    double s = -1.0;
    const int n = count_;
    const double nullf = n ? freq_[0] : 0.0;
    bool floored = false;
    // A NULL key makes HOP_EQ and HOP_NE act as NULL tests; an ordering comparison with NULL
    // matches no row.
    if (key.is_null()) {
        est.position = HPOS_NULL;
        if (op == HOP_EQ)
            s = nullf;
        else if (op == HOP_NE)
            s = 1.0 - nullf;
        else
            s = 0.0;
    } else if (n < 2) {
        est.position = HPOS_ONLY_NULL;
        // With no values listed only the density can answer, and its own "unknown" value of -1
        // passes through as "no estimate".
        if (op == HOP_EQ)
            s = density_;
        else if (op == HOP_NE)
            s = density_ != -1.0 ? NonNullRest(density_) : -1.0;
        else
            s = -1.0;
    } else {
        uint16_t e = 0;
        uint32_t code = LookupKey(key, &e);
        est.position = code;
        est.entry = e;
        const int i = e;
        switch (code) {
        case HPOS_SINGLETON:
            // The key is the entry's own value, so whole entries are added up. Sums from below
            // start at 1 to keep the NULL share out.
            switch (op) {
            case HOP_GT:
                s = i < n - 1 ? FreqSum(i + 1, n - 1) : 0.0;
                break;
            case HOP_EQ:
                s = FreqSum(i, i);
                break;
            case HOP_GE:
                s = FreqSum(i, n - 1);
                break;
            case HOP_LT:
                s = FreqSum(1, i - 1);
                break;
            case HOP_NE:
                s = NonNullRest(FreqSum(i, i));
                break;
            case HOP_LE:
                s = FreqSum(1, i);
                break;
            default:
                s = 0.0;
            }
            floored = op != HOP_EQ && op != HOP_NE;
            break;
        case HPOS_ABOVE:
            if (op == HOP_LT || op == HOP_LE)
                s = FreqSum(1, n - 1);
            else if (op == HOP_NE)
                s = 1.0 - nullf;
            else
                s = 1e-6;
            floored = op == HOP_LT || op == HOP_LE || op == HOP_NE;
            break;
        case HPOS_BELOW:
            if (op == HOP_GT || op == HOP_GE)
                s = FreqSum(1, n - 1);
            else if (op == HOP_NE)
                s = 1.0 - nullf;
            else
                s = 1e-6;
            floored = op == HOP_GT || op == HOP_GE || op == HOP_NE;
            break;
        case HPOS_TOP: {
            double eps = key.epsilon;
            // The key is the upper end of range entry i: HOP_LE takes the entry whole, and HOP_LT
            // gives up just one value. With frequencies 0.3, 0.4 and 0.2, a key at the top of
            // entry 2 and 0.01 for one value, HOP_LT gives 0.69 and HOP_GE 0.21.
            switch (op) {
            case HOP_GT:
                s = i < n - 1 ? FreqSum(i + 1, n - 1) : 1e-6;
                break;
            case HOP_EQ:
                s = OneValue(i, eps);
                break;
            case HOP_GE:
                s = OneValue(i, eps) + (i < n - 1 ? FreqSum(i + 1, n - 1) : 0.0);
                break;
            case HOP_LT:
                s = FreqSum(1, i) - OneValue(i, eps);
                break;
            case HOP_NE:
                s = NonNullRest(OneValue(i, eps));
                break;
            case HOP_LE:
                s = FreqSum(1, i);
                break;
            default:
                s = 0.0;
            }
            break;
        }
        case HPOS_INSIDE:
            // A discrete histogram knows nothing about a value that falls between its entries.
            if (discrete()) {
                s = -1.0;
                break;
            }
            switch (op) {
            case HOP_GT:
            case HOP_GE:
                s = Share(i, op, key) + (i < n - 1 ? FreqSum(i + 1, n - 1) : 0.0);
                break;
            case HOP_EQ:
                s = OneValue(i, key.epsilon);
                break;
            case HOP_LT:
            case HOP_LE:
                s = Share(i, op, key) + (i > 1 ? FreqSum(1, i - 1) : 0.0);
                break;
            case HOP_NE:
                s = NonNullRest(OneValue(i, key.epsilon));
                break;
            default:
                s = 0.0;
            }
            break;
        default:
            s = -1.0;
        }
    }
    // Discrete entries stand for single values only, so a sum over them can miss rows in between;
    // a sum of 0.08 is therefore raised to 0.25.
    if (floored && discrete() && s != -1.0 && s < 0.25) s = 0.25;
    s = clamp_selectivity(s);
    est.selectivity = s;
    if (s != -1.0) est.source = SEL_SOURCE_STATISTICS;
}

void NormalHistogram::EstimateCompare(uint8_t op, const a_hist_key &key, a_sel_est &est) {
    LockShared();
    CompareLocked(op, key, est);
    Unlock();
}

// Adds the matching part of the low key's entry, the whole entries between, and the matching part
// of the high key's entry. A NULL bound matches nothing and gives 0, whereas a low key above the
// high key leaves -1. high_out is filled only if the histogram has more than the NULL entry.
void NormalHistogram::EstimateRange(const a_hist_key &L, const a_hist_key &H, bool low_exclusive,
                                    bool high_exclusive, a_sel_est &est, a_hist_bound &high_out) {
    est.version = 0;
    est.word = 10;
    double s = -1.0;
    if (L.is_null() || H.is_null()) {
        s = 0.0;
        est.flags &= static_cast<uint8_t>(~7u);
    } else if (L.value <= H.value) {
        LockShared();
        est.version = version_;
        uint16_t ie = 0;
        uint32_t cL = LookupKey(L, &ie);
        est.position = cL;
        est.entry = ie;
        if (cL != HPOS_ONLY_NULL) {
            uint16_t je = 0;
            uint32_t cH = LookupKey(H, &je);
            high_out.position = cH;
            high_out.entry = je;
            int i = ie, j = je;
            const int n = count_;
            // If the high key's lookup ends at entry 0 or the low key's lies past the last entry,
            // s stays -1 and no estimate is given.
            if (j != 0 && i < n) {
                if (i == 0) i = 1;
                if (j == n) j = n - 1;
                s = 0.0;
                // Starts with what lies above the low key in its entry. At the upper end of a
                // range only that one value is left, and with an exclusive bound nothing is.
                if (cL == HPOS_INSIDE)
                    s = Share(i, low_exclusive ? HOP_GT : HOP_GE, L);
                else if (cL == HPOS_TOP)
                    s = low_exclusive ? 0.0 : OneValue(i, L.epsilon);
                else if (!(cL == HPOS_SINGLETON && low_exclusive))
                    s = FreqSum(i, i);
                if (i + 1 < j) s += FreqSum(i + 1, j - 1);
                if (i == j) {
                    // Both keys share one entry, so the part above H is taken off the part above
                    // L. For an entry from 10 to 20 with frequency 0.4 and eps 1, the range 12 to
                    // 17 gives 0.36 - 0.12 = 0.24, which is six of ten values.
                    if (cH == HPOS_INSIDE) s -= Share(i, HOP_GT, H);
                } else if (cH == HPOS_INSIDE) {
                    s += Share(j, high_exclusive ? HOP_LT : HOP_LE, H);
                } else if (!(cH == HPOS_SINGLETON && high_exclusive)) {
                    s += FreqSum(j, j);
                }
                if (s < 0 && s != -1.0) s = 0.0;
            }
        }
        Unlock();
    }
    s = clamp_selectivity(s);
    est.selectivity = s;
    if (s != -1.0) est.source = SEL_SOURCE_STATISTICS;
}

// Computes mean and deviation only when they are stale, treating a singleton as its value and a
// range as its midpoint. With no NULLs, a singleton 10 and a range from 10 to 30, each of
// frequency 0.5, the points are 10 and 20, the mean 15 and the deviation 5.
bool NormalHistogram::RecomputeMoments() {
    if (!(flags_ & HF_MOMENTS_STALE)) return true;
    LockExclusive();
    bool ok = true;
    // Tested again under the lock, since another thread may have finished the work while this one
    // waited.
    if (flags_ & HF_MOMENTS_STALE) {
        double T = count_ ? freq_[0] : 0.0, sum = 0;
        auto point = [&](int i) { return IsSingleton(i) ? bounds_[i] : bounds_[i - 1] + (bounds_[i] - bounds_[i - 1]) / 2; };
        // Every entry counts, the range entry after a singleton included.
        for (int i = 1; i < count_; ++i) {
            T += freq_[i];
            sum += freq_[i] * point(i);
        }
        // Entries that cover less than half of the rows say too little; the flag stays set, so a
        // later call tries again.
        if (T < 0.5) {
            ok = false;
        } else {
            double m = sum / T, dev = 0;
            for (int i = 1; i < count_; ++i) dev += freq_[i] * (m - point(i)) * (m - point(i));
            mean_ = m;
            stddev_ = sqrt(dev / T);
            flags_ &= static_cast<uint8_t>(~HF_MOMENTS_STALE);
        }
    }
    Unlock();
    return ok;
}

// Compares the column with one of its own statistics by using that statistic as an ordinary key; 0
// selects the mean and 3 the mean times the row count.
double NormalHistogram::EstimateAgainstStatistic(uint8_t op, int which) {
    double stat;
    switch (which) {
    case 0:
    case 3:
        if (!RecomputeMoments()) return -1.0;
        stat = mean_;
        if (which == 3) stat *= column_ ? column_->TableRowCount() : 0.0;
        break;
    case 1:
    case 2:
        if (count_ <= 1) return -1.0;
        stat = which == 1 ? bounds_[1] : bounds_[count_ - 1];
        break;
    default:
        return -1.0;
    }
    a_sel_est est;
    est.selectivity = 1.0;
    est.source = SEL_SOURCE_NONE;
    est.word = 10;
    est.flags = 7;
    a_hist_key key = a_hist_key::of(stat, column_ ? column_->StepEpsilon() : 1.0);
    // Taken only here because RecomputeMoments acquires and releases the exclusive lock itself.
    LockShared();
    CompareLocked(op, key, est);
    Unlock();
    return est.selectivity;
}

// Interpolates linearly between table rows, whose z must ascend. Beyond the last row its p is
// returned, and that early exit also guarantees that the search stops at a valid row. z is
// expected to be non-negative, which the caller ensures with fabs.
double hist_normal_table(double z) {
    if (z >= kNormalTable[kNormalTableRows - 1].z) return kNormalTable[kNormalTableRows - 1].p;
    int k = 1;
    while (k < kNormalTableRows && !(kNormalTable[k].z > z)) ++k;
    const a_normal_row &a = kNormalTable[k - 1], &b = kNormalTable[k];
    return a.p + (b.p - a.p) * (z - a.z) / (b.z - a.z);
}

// Treats the average of n values as normally distributed around the column mean, with deviation
// stddev_ / sqrt(n). For mean 50, deviation 10, n = 25 and v = 1300, the average needed is 52, the
// scaled deviation 2 and z = 1.
double NormalHistogram::SumExceedsProbability(unsigned n, double v) {
    if (n == 0 || !RecomputeMoments()) return -1.0;
    double num = v / n - mean_;
    double z;
    // With no deviation the sum is fixed, and dividing by it must be avoided; an infinite z
    // selects the last table row.
    if (stddev_ > 0)
        z = num / (stddev_ / sqrt(static_cast<double>(n)));
    else
        z = num == 0 ? 0.0 : (num > 0 ? HUGE_VAL : -HUGE_VAL);
    double P = hist_normal_table(fabs(z));
    return z <= 0 ? P : 1.0 - P;
}
