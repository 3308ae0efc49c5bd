// Merging the values of changed rows into a numeric histogram. A builder
// that saw one column's values of the inserted, deleted or updated rows is
// built into a small histogram of its own (the delta); this histogram's
// frequencies are rescaled to the new row count, and each delta entry then
// gives or takes its share, e x its frequency with e = changed rows / rows,
// entry by entry along the value axis:
//
// - a delta range entry is spread over the range entries it overlaps in
//   proportion to the overlap; a singleton inside it takes one value's
//   share (e x the density) when the density is known; arriving values
//   below the bottom get entries of their own in front (the old boundary 0
//   moved up to the last of them) and arriving values above the top are
//   pushed on top;
// - a delta singleton on a singleton changes its frequency; inside a range
//   entry it is added there (arriving values make it a singleton that takes
//   its rows out of the range entry) or taken from there (leaving values);
//   arriving singletons below the bottom or above the top become
//   singletons there.
//
// Leaving values (deletions, an update's old values) apply their ranges,
// then their singletons; arriving values reserve their front entries, then
// apply ranges, then singletons; a discrete histogram applies only
// singletons. No frequency ever goes below 0 (a removal of rows the
// histogram does not hold takes what is there), the changed rows net of the
// rows the feedback counters already saw are never negative, and when the
// entries sum above 1 afterwards they are scaled back to 1. The caller
// holds the column lock exclusively.
#include <math.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"
#include "engine/stats/stats_builder.h"

namespace {

float unit(double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); }

struct a_delta_entry {
    double low, high, c;
    bool single;
};

}  // namespace

void NormalHistogram::ApplyRange(double lo, double hi, double c, bool arriving, double e) {
    if (!(hi > lo) || count_ < 2) return;
    const double width = hi - lo;
    const bool known = density_ > 0;
    for (uint16_t i = 1; i < count_; ++i) {
        const double l = bounds_[i - 1], h = bounds_[i];
        if (IsSingleton(i)) {
            // One value of the delta range: its share when the density
            // tells how much one value holds.
            if (known && h > lo && h <= hi) {
                const double s = std::min(c, e * density_);
                freq_[i] = unit(freq_[i] + (arriving ? s : -s));
            }
            continue;
        }
        const double ov = std::min(h, hi) - std::max(l, lo);
        if (ov <= 0) continue;
        const double s = c * ov / width;
        freq_[i] = unit(freq_[i] + (arriving ? s : -s));
    }
}

void NormalHistogram::ApplySingleton(double v, double eps, double c, bool arriving, double e) {
    uint16_t i = 0;
    const uint32_t code = LookupKey(a_hist_key::of(v, eps), &i);
    switch (code) {
    case HPOS_SINGLETON:
        SetFrequency(i, static_cast<double>(freq_[i]) + (arriving ? c : -c));
        return;
    case HPOS_INSIDE:
    case HPOS_TOP: {
        if (i < 1 || i >= count_) return;
        if (discrete()) {
            // Every entry is one value: a new value is a new entry in its
            // place; a value the histogram does not hold has no rows to lose.
            if (arriving) AddSingleton(code == HPOS_TOP ? static_cast<uint16_t>(i + 1) : i, v, c, nullptr, false);
            return;
        }
        if (!arriving) {
            freq_[i] = unit(static_cast<double>(freq_[i]) - c);
            return;
        }
        // The value's rows already in the range entry (one value's share of
        // the old rows) move with the new ones into the singleton.
        const double old_share = density_ > 0 ? std::min<double>(density_ * (1.0 - e), freq_[i]) : 0.0;
        freq_[i] = unit(static_cast<double>(freq_[i]) + c);
        const double f = c + old_share;
        uint16_t j = i;
        const uint16_t p = code == HPOS_TOP ? static_cast<uint16_t>(i + 1) : i;
        if (!AddSingleton(p, v, f, &j, false)) return;  // c stays in the range entry
        // Find the new singleton and take its rows out of the entry that
        // held the value (the entry above a split, the entry below when
        // the value was that entry's top).
        uint16_t s = 0;
        if (LookupKey(a_hist_key::of(v, eps), &s) != HPOS_SINGLETON) return;
        uint16_t from = 0;
        if (s + 1 < count_ && !IsSingleton(static_cast<uint16_t>(s + 1)) && s >= 2 &&
            !IsSingleton(static_cast<uint16_t>(s - 1)) && bounds_[s - 1] == v && code == HPOS_INSIDE) {
            // Split: entry s-1 (below, up to v) and s+1 (above) share the
            // old entry's rest by width.
            const double rest = static_cast<double>(freq_[s + 1]) - f;
            const double whole = bounds_[s + 1] - bounds_[s - 2];
            if (rest <= 0) {
                freq_[s - 1] = 0.0f;
                freq_[s + 1] = 0.0f;
            } else {
                const double low = whole > 0 ? rest * (bounds_[s - 1] - bounds_[s - 2]) / whole : 0.0;
                freq_[s - 1] = unit(low);
                freq_[s + 1] = unit(rest - low);
            }
            return;
        }
        from = code == HPOS_TOP ? static_cast<uint16_t>(s - 1) : static_cast<uint16_t>(s + 1);
        if (from >= 1 && from < count_ && !IsSingleton(from)) freq_[from] = unit(static_cast<double>(freq_[from]) - f);
        return;
    }
    case HPOS_BELOW:
    case HPOS_ONLY_NULL:
        if (arriving) AddSingleton(0, v, c, nullptr, false);
        return;
    case HPOS_ABOVE:
        if (!arriving) return;
        if (!AddSingleton(count_, v, c, nullptr, false) && !discrete() && ExtendTop(a_hist_key::of(v, eps)))
            freq_[count_ - 1] = unit(static_cast<double>(freq_[count_ - 1]) + c);
        return;
    default:
        return;
    }
}

void NormalHistogram::ApplyDelta(Histogram *builder, double changed_rows, uint8_t kind, double rows_before) {
    const int32_t v0 = version_;
    const uint16_t slots = CounterSlotCount(count_);
    const double R = column_ ? column_->TableRowCount() : 0.0;
    const bool arriving = kind == 1 || kind == 4;
    std::vector<a_delta_entry> ranges, singles;
    double delta_nulls = 0.0, delta_largest_range = 0.0;
    {
        // The delta is an ordinary histogram of the column; it is gone
        // before the column is marked changed (its end clears the mark).
        auto delta = std::make_unique<NormalHistogram>(column_);
        delta->BuildFromStatistics(builder, -1);
        if (arriving && !discrete() && count_ >= 2) delta->CompactEntries(0.0, 0, false);
        delta_nulls = delta->count() ? delta->frequency(0) : 0.0;
        delta_largest_range = delta->LargestRangeFrequency();
        for (uint16_t k = 1; k < delta->count(); ++k) {
            const double f = delta->frequency(k);
            if (f <= 0) continue;
            if (delta->IsSingleton(k))
                singles.push_back({delta->boundary(k), delta->boundary(k), f, true});
            else
                ranges.push_back({delta->boundary(k - 1), delta->boundary(k), f, false});
        }
    }
    if (!counters_.empty() && (column_ == nullptr || column_->FeedbackAllowed())) {
        const double h = 5.0 * floor(log10(rows_before + 1));
        if (kind != 4) FoldCounters(arriving ? rows_before + h : rows_before - h);
        // The rows the counters saw are already in; never fewer than none.
        changed_rows = std::max(0.0, changed_rows - h);
    }
    const double e = R > 0 ? changed_rows / R : 0.0;
    double scale = kind == 1 ? 1.0 - e : kind == 2 ? 1.0 + e : 1.0;
    if (R == 0) scale = 0.0;
    scale = std::max(0.0, scale);
    if (count_ == 0) {
        if (!Reserve(1, 1, 0)) return;
        count_ = 1;
        freq_[0] = 0.0f;
    }
    const double eps = column_ ? column_->StepEpsilon() : 1.0;
    if (R > 0 && arriving && discrete()) {
        const double g = e * delta_largest_range;
        if (count_ > 1)
            MakeRangeHistogram(HOP_EQ, a_hist_key::of(0, eps), g, true);
        else if (g >= 0.005)
            format_ = HIST_FORMAT_NEW;
    }
    if (scale != 1.0) {
        for (uint16_t i = 0; i < count_; ++i) freq_[i] = unit(freq_[i] * scale);
        if (min_singleton_ != -1.0f) min_singleton_ = unit(min_singleton_ * scale);
    }
    if (R > 0) {
        freq_[0] = unit(freq_[0] + (arriving ? e * delta_nulls : -e * delta_nulls));
        const bool ranged = !discrete();
        // Leaving values: ranges, then singletons. Arriving: room in front
        // for what lies below the bottom, ranges, then singletons.
        if (ranged) {
            if (arriving && count_ >= 2) {
                std::vector<a_delta_entry> front;
                for (const a_delta_entry &d : ranges)
                    if (d.low < bounds_[0]) front.push_back(d);
                if (!front.empty()) {
                    const uint16_t k = static_cast<uint16_t>(front.size());
                    bool room = count_ + k <= 0xFFFF && Reserve(static_cast<uint16_t>(count_ + k), 1, 0);
                    if (!room && ShrinkEntries(k, 1.0 / R))
                        room = Reserve(static_cast<uint16_t>(count_ + k), 1, 0);
                    const double b0 = bounds_[0];
                    if (room) {
                        OpenGap(1, k);
                        bounds_[0] = front[0].low;
                        for (uint16_t q = 0; q < k; ++q) {
                            const a_delta_entry &d = front[q];
                            const double top = q + 1 == k ? b0 : std::min(d.high, b0);
                            bounds_[q + 1] = std::max(bounds_[q], top);
                            const double below = std::min(d.high, b0) - d.low;
                            freq_[q + 1] = unit(e * d.c * below / (d.high - d.low));
                        }
                    } else {
                        // No room: entry 1 reaches down and takes the rows.
                        bounds_[0] = std::min(b0, front[0].low);
                        for (const a_delta_entry &d : front)
                            freq_[1] = unit(freq_[1] + e * d.c * (std::min(d.high, b0) - d.low) / (d.high - d.low));
                    }
                    for (a_delta_entry &d : ranges) {
                        // What lay below the old bottom is placed; the rest
                        // of the entry goes on.
                        if (d.low >= b0) continue;
                        if (d.high <= b0) {
                            d.c = 0;
                            continue;
                        }
                        d.c *= (d.high - b0) / (d.high - d.low);
                        d.low = b0;
                    }
                }
            }
            for (const a_delta_entry &d : ranges) {
                if (d.c <= 0) continue;
                const double c = e * d.c;
                if (arriving && count_ >= 2 && d.high > bounds_[count_ - 1]) {
                    const double top = bounds_[count_ - 1];
                    const double lo = std::max(d.low, top);
                    const double above = c * (d.high - lo) / (d.high - d.low);
                    ApplyRange(d.low, std::min(d.high, top), c * (std::min(d.high, top) - d.low) / (d.high - d.low),
                               true, e);
                    PushTop(above, lo, d.high);
                } else if (arriving && count_ < 2) {
                    PushTop(c, d.low, d.high);
                } else {
                    ApplyRange(d.low, d.high, c, arriving, e);
                }
            }
        }
        for (const a_delta_entry &d : singles) ApplySingleton(d.low, eps, e * d.c, arriving, e);
        // A removal of rows the histogram did not hold, or additions
        // beside it, can leave more than everything: scale back to 1.
        double sum = 0;
        for (uint16_t i = 0; i < count_; ++i) sum += freq_[i];
        if (sum > 1.0)
            for (uint16_t i = 0; i < count_; ++i) freq_[i] = unit(freq_[i] / sum);
    }
    version_ = v0 + 1;
    if (kind != 6) {
        added_entries_ = 0;
        CompactEntries(R > 0 ? 1.0 / R : 0.0, count_ + 1, true);
        if (R == 0 || changed_rows / R > 0.5) density_ = -1.0;
    }
    RecomputeSingletons();
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    MarkChanged();
    MakeCounters(slots, CounterSlotCount(count_), false);
}
