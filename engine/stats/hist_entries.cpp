// Entry maintenance of a numeric histogram: the small set of operations
// through which change merging, feedback and seeding change the entries.
// Every one runs with the column lock held exclusively by its caller (or on
// a temporary histogram), keeps boundaries non-decreasing, frequencies in
// [0, 1] and the count within the capacity, and marks the column changed
// when it changes an entry.
#include <float.h>
#include <math.h>

#include <algorithm>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"
#include "utils/tasking/rwlock.h"

namespace {

// Clamps before narrowing, so a sum such as 0.7 + 0.5 is stored as a frequency of 1.
float unit(double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); }

// Rounds b to the nearest multiple of eps, ties going up; eps must not be zero. fmod gives a
// negative remainder for a negative b, so it is first shifted up by eps: for b = -7 and eps = 5
// the remainder -2 becomes 3, and the result is -5.
double round_to(double b, double eps) {
    double r = fmod(b, eps);
    if (r < 0) r += eps;
    return 2 * r >= eps ? b + (eps - r) : b - r;
}

}  // namespace

// Moves the density an eighth of the way towards x, where -1 means that no density is known yet:
// 0.02 with x = 0.10 becomes 0.03. Without force it can only rise, and an unknown density stays
// unknown. Shares worth less than one row of the table are ignored, as are zero, negative and NaN
// values.
void BaseHistogram::SmoothDensity(double x, bool force) {
    double rows = column_ ? column_->TableRowCount() : 0.0;
    if (!(x > 0) || (rows > 0 && x < 1.0 / rows)) return;
    if (density_ != -1.0) {
        double step = (x - density_) * 0.125;
        if (fabs(step) <= 1e-6 || (!force && step <= 0)) return;
        density_ += step;
    } else {
        if (!force) return;
        density_ = x;
    }
    if (!temporary()) {
        MarkChanged();
        flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    }
}

// Keeps min_singleton_ in step with the entry. A new low is taken over directly; a rescan is
// needed only when the entry that held the minimum grows, because another singleton may now be the
// smallest. Marking the column changed is left to the caller.
void NormalHistogram::SetFrequency(uint16_t i, double x) {
    if (i >= count_) return;
    float old = freq_[i];
    freq_[i] = unit(x);
    if (!IsSingleton(i)) return;
    if (freq_[i] <= min_singleton_)
        min_singleton_ = freq_[i];
    else if (old == min_singleton_)
        RecomputeSingletons();
}

// Moves the entries from p on up by n and gives the gap frequency 0; its boundaries hold leftovers
// until the caller writes them. With 4 entries, p = 2 and n = 2, entries 2 and 3 land on 4 and 5.
void NormalHistogram::OpenGap(uint16_t p, uint16_t n) {
    if (p > count_ || count_ + n > capacity_) return;  // the caller reserves the room
    ++added_entries_;
    MarkChanged();
    // Runs from the top down because source and target overlap; k is signed so that the loop can
    // end when p is 0.
    for (int k = count_ - 1; k >= static_cast<int>(p); --k) {
        bounds_[k + n] = bounds_[k];
        freq_[k + n] = freq_[k];
    }
    for (uint16_t k = p; k < p + n; ++k) freq_[k] = 0.0f;
    count_ = static_cast<uint16_t>(count_ + n);
}

// Removes the first entry that has the smallest singleton frequency, after feeding that frequency
// to the density. The outputs are the index it had before removal and the number removed, or 0 and
// 0.
void NormalHistogram::EvictSmallestSingleton(int16_t *entry_out, int16_t *count_out) {
    int16_t entry = 0, removed = 0;
    if (singletons_ > 0) {
        for (uint16_t i = 1; i < count_; ++i) {
            if (!IsSingleton(i) || freq_[i] != min_singleton_) continue;
            SmoothDensity(freq_[i], true);
            // With ranges, the entry below absorbs the lost frequency. Entry 0 must not, because
            // its frequency is the NULL share.
            if (!discrete() && i - 1 != 0) freq_[i - 1] = unit(static_cast<double>(freq_[i - 1]) + freq_[i]);
            for (uint16_t k = i; k + 1 < count_; ++k) {
                bounds_[k] = bounds_[k + 1];
                freq_[k] = freq_[k + 1];
            }
            freq_[count_ - 1] = 0.0f;
            --count_;
            entry = static_cast<int16_t>(i);
            removed = 1;
            break;
        }
        RecomputeSingletons();
        // The evicted entry may have been the first value, which bounds_[0] repeats in a discrete
        // histogram.
        if (discrete() && count_ >= 2) bounds_[0] = bounds_[1];
        if (removed) {
            MarkChanged();
            flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
        }
    }
    if (entry_out) *entry_out = entry;
    if (count_out) *count_out = removed;
}

// Adds an entry for exactly v, or returns false, in which case a value that is too rare has only
// been offered to the density. In a histogram with ranges a singleton is an entry whose boundary
// equals the one before it, so v may need a second, empty range entry beside it.
bool NormalHistogram::AddSingleton(uint16_t p, double v, double f, uint16_t *position_out, bool force) {
    if (position_out) *position_out = p;
    float a = fabsf(static_cast<float>(f));
    if (a < 0.0001f) {
        SmoothDensity(f, force);
        return false;
    }
    bool make_room = (a < 0.01f && density_ != -1.0 && singletons_ >= 1) || singletons_ >= DefaultSteps();
    if (make_room) {
        float s = min_singleton_;
        // With a smallest singleton of 0.004, a new value of 0.003 goes no further than the
        // density, while one of 0.006 takes the other's place.
        if (s >= static_cast<float>(f) && f < 0.01) {
            SmoothDensity(f, force);
            return false;
        }
        if (s < 0.01f) {
            int16_t e = 0, n = 0;
            EvictSmallestSingleton(&e, &n);
            // Removing an entry below p moves the insertion point down: p = 5 becomes 4 when entry
            // 3 goes.
            if (n && e < p) {
                p = static_cast<uint16_t>(p - n);
                if (position_out) *position_out = p;
            }
        }
    }
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    if (count_ == 0) {
        if (!Reserve(1, 1, 0)) return false;
        count_ = 1;
        freq_[0] = 0.0f;
    }
    bool at_start = p == 0 || count_ < 2;
    if (at_start) p = 1;
    uint16_t k;
    // Decides between one and two new entries, and must read bounds_[0] before it is overwritten
    // below. Putting 5 in front of 10, 10, 20 gives 5, 5, 10, 10, 20, where the extra entry keeps
    // 10 a singleton. Putting 20 into 0, 10, 30 at p = 2 gives 0, 10, 20, 20, 30, where entry 2 is
    // an empty range and entry 3 the singleton.
    if (discrete())
        k = 1;
    else if (at_start)
        k = count_ > 1 && bounds_[0] == bounds_[1] ? 2 : 1;
    else
        k = v != bounds_[p - 1] ? 2 : 1;
    if (count_ + k > 0xFFFF || !Reserve(static_cast<uint16_t>(count_ + k), 1, 0)) return false;
    if (at_start) bounds_[0] = v;
    OpenGap(p, k);
    bounds_[p] = v;
    uint16_t single = p;
    if (k == 2) {
        if (at_start) {
            bounds_[p + 1] = bounds_[p + 2];
        } else {
            bounds_[p + 1] = v;
            single = static_cast<uint16_t>(p + 1);
        }
    }
    if (discrete() && count_ >= 2) bounds_[0] = bounds_[1];
    ++singletons_;
    freq_[single] = unit(f);
    if (min_singleton_ < 0 || freq_[single] < min_singleton_) min_singleton_ = freq_[single];
    return true;
}

// Adds a range entry from the current top up to high; low matters only while no entry but the NULL
// one exists. A high that is not above the top changes no boundary.
void NormalHistogram::PushTop(double f, double low, double high) {
    if (discrete()) return;
    if (count_ == 0 && !Reserve(1, 1, 0)) return;
    if (count_ == 0) {
        count_ = 1;
        freq_[0] = 0.0f;
    }
    if (count_ == 1) bounds_[0] = low;
    if (bounds_[count_ - 1] >= high) return;
    if (Reserve(static_cast<uint16_t>(count_ + 1), 1, 0)) {
        bounds_[count_] = high;
        freq_[count_] = unit(f);
        ++count_;
    } else if (count_ > 1 && !IsSingleton(static_cast<uint16_t>(count_ - 1))) {
        bounds_[count_ - 1] = high;
        freq_[count_ - 1] = unit(static_cast<double>(freq_[count_ - 1]) + f);
    }
    MarkChanged();
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
}

// Adds an empty range above the top with some headroom, after stretching a top range up to v. With
// a top of 10000 and v = 12000 the old top becomes 12000 and the new one 12600; for small or
// negative tops the margin is 200.
bool NormalHistogram::AppendAboveTop(double v, double eps) {
    if (count_ == 0 || count_ == 0xFFFF || !Reserve(static_cast<uint16_t>(count_ + 1), 1, 0)) return false;
    ++added_entries_;
    uint16_t top = static_cast<uint16_t>(count_ - 1);
    if (!IsSingleton(top) && v > bounds_[top]) bounds_[top] = v;
    MarkChanged();
    double nt = v + std::max(0.05 * bounds_[top], 200.0);
    if (eps != 0) nt = round_to(nt, eps);
    // Rounding to a coarse step may land below the top, which would break the boundary order.
    if (nt < bounds_[top]) nt = bounds_[top];
    bounds_[count_] = nt;
    freq_[count_] = 0.0f;
    ++count_;
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    return true;
}

bool NormalHistogram::ExtendTop(const a_hist_key &key) {
    if (count_ == 0 || !(key.value > bounds_[count_ - 1])) return false;
    if (IsSingleton(static_cast<uint16_t>(count_ - 1))) {
        AppendAboveTop(key.value, key.epsilon);
    } else {
        bounds_[count_ - 1] = key.value;
        MarkChanged();
        flags_ |= HF_MOMENTS_STALE;
    }
    return true;
}

// Blends the per-entry row counters into the frequencies: counted rows count as they are, the
// remaining T - sum rows keep the old distribution. With T = 1000, sum = 100, a count of 30 and a
// frequency of 0.2, the result is (30 + 900 * 0.2) / 1000 = 0.21. The counters are then reset,
// also when T is 0.
bool NormalHistogram::FoldCounters(double T) {
    if (counters_.empty() || (column_ && !column_->FeedbackAllowed())) {
        largest_seen_ = -DBL_MAX;
        return false;
    }
    const uint16_t n0 = count_;
    const uint16_t slots = std::min<uint16_t>(CounterSlotCount(n0), static_cast<uint16_t>(counters_.size()));
    if (T != 0 && n0 >= 1) {
        double sum = 0;
        for (uint16_t k = 0; k < slots; ++k) sum += counters_[k];
        if (sum == 0) {
            largest_seen_ = -DBL_MAX;
            return false;
        }
        auto cnt = [&](int k) { return k < static_cast<int>(counters_.size()) ? counters_[k] : 0; };
        auto blend = [&](int j) { freq_[j] = unit((cnt(j) + (T - sum) * freq_[j]) / T); };
        // Leaves out the last entry, which may first have to take in rows counted above the top.
        for (int j = 0; j + 2 <= n0; ++j) blend(j);
        if (discrete() || n0 < 2) {
            blend(n0 - 1);
        } else if (cnt(n0) > 0) {
            bool appended = false;
            // For a top of 1000, a largest value of 1100 gets a new entry, while 1040 goes to
            // ExtendTop.
            if (largest_seen_ > 1.05 * bounds_[n0 - 1])
                appended = AppendAboveTop(largest_seen_, 0);
            else
                ExtendTop(a_hist_key::of(largest_seen_, 0));
            ++version_;
            if (!appended) {
                // The widened last entry now covers the rows counted above it, so both counts must
                // be joined before the blend.
                counters_[n0 - 1] += counters_[n0];
                blend(n0 - 1);
            } else {
                // The rows above the old top now belong to the new entry,
                // whose slot is the old above-top slot.
                blend(count_ - 2);
                blend(count_ - 1);
                MakeCounters(static_cast<uint16_t>(counters_.size()), CounterSlotCount(count_), false);
            }
        } else {
            blend(n0 - 1);
        }
        // The blend writes freq_ directly and so bypasses the upkeep that SetFrequency does.
        RecomputeSingletons();
        MarkChanged();
        flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    }
    largest_seen_ = -DBL_MAX;
    for (uint16_t k = 0; k < slots; ++k) counters_[k] = 0;
    return T != 0;
}

// Turns a discrete histogram into one with ranges; one that already has them needs nothing.
bool NormalHistogram::MakeRangeHistogram(uint8_t op, const a_hist_key &key, double x, bool lock_held) {
    if (!discrete()) return true;
    if (x < 0.005) return false;
    if (!lock_held) LockExclusive();
    // The counters are indexed by the present entries, so they must be folded in before the layout
    // changes.
    FoldCounters(column_ ? column_->TableRowCount() : 0.0);
    bool ok = false;
    if (count_ <= 1) {
        // Only the NULL entry: the comparison seeds the first entries,
        // keeping the room there is.
        SeedFromComparison(op, key, true, x, count_ == 1 ? freq_[0] : -1.0);
        MarkChanged();
        ++version_;
        MakeCounters(0, CounterSlotCount(count_), false);
        ok = true;
    } else {
        uint32_t want = count_ < 10 ? 20u : 2u * count_;
        if (want <= 0xFFFF && Reserve(static_cast<uint16_t>(want), 1, 0)) {
            format_ &= ~7;
            const uint16_t n = count_;
            // Each value from entry 2 on becomes an empty range plus a singleton: values 10, 20,
            // 30 end up as boundaries 10, 10, 20, 20, 30, 30. Going downwards avoids overwriting
            // entries not yet read, and the copies in v and f matter for i = 2, which is written
            // onto itself.
            for (int i = n - 1; i >= 2; --i) {
                double v = bounds_[i];
                float f = freq_[i];
                bounds_[2 * i - 2] = v;
                freq_[2 * i - 2] = 0.0f;
                bounds_[2 * i - 1] = v;
                freq_[2 * i - 1] = f;
            }
            if (n > 2) count_ = static_cast<uint16_t>(2 * n - 2);
            bounds_[0] = bounds_[1];
            MarkChanged();
            ++version_;
            flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
            MakeCounters(0, CounterSlotCount(count_), false);
            RecomputeSingletons();
            ok = true;
        }
    }
    if (!lock_held) Unlock();
    return ok;
}

// For a NULL test, delta corrects the share of matching rows. A higher share for HOP_NE means
// fewer NULLs, hence the opposite sign.
void NormalHistogram::AdjustNullFraction(uint8_t op, double delta) {
    if (count_ == 0) return;
    if (fabs(delta) > 0.005) {
        MarkChanged();
        flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    }
    if (op == HOP_EQ)
        freq_[0] = unit(freq_[0] + delta);
    else if (op == HOP_NE)
        freq_[0] = unit(freq_[0] - delta);
}

// If x and the NULL share together exceed 1, the NULL share gives way: x = 0.9 with 0.3 NULLs
// leaves 0.1 NULLs and returns 0.
double NormalHistogram::NonNullRestLowering(double x) {
    double nullf = count_ ? freq_[0] : 0.0;
    double r = (1.0 - x) - nullf;
    if (r < 0) {
        if (count_) freq_[0] = unit(nullf + r);
        return 0.0;
    }
    return r;
}

void NormalHistogram::AddValueForOp(uint8_t op, double v, double f, bool force) {
    if (op != HOP_EQ && op != HOP_NE) return;
    if (op == HOP_NE) f = NonNullRestLowering(f);
    uint16_t p = 0;
    if (count_ >= 2 && v >= bounds_[0]) {
        // Not below every entry: the value goes where its lookup puts it, so
        // the boundaries stay in order.
        uint16_t e = 0;
        uint32_t code = LookupKey(a_hist_key::of(v, 1.0), &e);
        if (code == HPOS_SINGLETON) {
            SetFrequency(e, f);
            MarkChanged();
            return;
        }
        // A value at the upper end of a range goes behind that range, where AddSingleton finds it
        // equal to the boundary below and needs no extra range.
        p = code == HPOS_TOP ? static_cast<uint16_t>(e + 1) : e;
    }
    AddSingleton(p, v, f, nullptr, force);
}
