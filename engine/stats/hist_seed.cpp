// Seeding: a first numeric histogram for a column that has none (only its
// NULL entry), or for a discrete histogram of one entry that must become a
// range histogram, made from the selectivity one predicate was observed to
// have. The entries are synthetic: around the comparison's value a span of
// range entries is laid out whose shares below and above the value give
// back the observed selectivity. The caller holds the column lock
// exclusively (or the histogram is temporary).
//
// The entries never come from an index here: the refresh from a
// single-column index's keys needs the index storage's counted range scans,
// so both seeds always build the synthetic entries, and their results never
// carry bit 0 (index used).
#include <math.h>

#include <algorithm>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"

namespace {

float unit(double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); }

// The nearest multiple of eps (a remainder of half an eps or more rounds
// up); eps 0 leaves the value alone.
double on_grid(double b, double eps) {
    if (!(eps > 0)) return b;
    double r = fmod(b, eps);
    if (r < 0) r += eps;
    return 2 * r >= eps ? b + (eps - r) : b - r;
}

// The NULL fraction a seed gives a nullable column: u, 0.06 when unknown.
double seed_null_fraction(double u) { return u == -1.0 ? 0.06 : std::clamp(u, 0.0, 1.0); }

}  // namespace

uint32_t NormalHistogram::SeedFromComparison(uint8_t op, const a_hist_key &value, bool keep, double x, double u) {
    x = std::clamp(x, 0.0, 1.0);
    const bool discrete_seed = op == HOP_EQ || op == HOP_NE || value.is_null();
    if (!Reserve(discrete_seed ? 5 : 20, keep ? 1 : 0, 1)) {
        RecomputeSingletons();
        return 0;
    }
    format_ = HIST_FORMAT_NEW | (discrete_seed ? HIST_KIND_DISCRETE : HIST_KIND_RANGE);
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    MarkChanged();
    if (discrete_seed) {
        const double t = op == HOP_NE ? 1.0 - x : x;
        if (value.is_null()) {
            count_ = 1;
            if (op == HOP_EQ || op == HOP_NE) freq_[0] = unit(t);
        } else {
            count_ = 2;
            freq_[1] = unit(t);
            bounds_[0] = bounds_[1] = value.value;
        }
        RecomputeSingletons();
        return 0;
    }
    const uint16_t n = capacity_;
    const double e = value.epsilon;
    double v = value.value;
    if (op == HOP_GE || op == HOP_LT) v -= e;
    const double span = n * std::max(0.05 * v, 200.0);
    double C = v - span / 2, E = v + span / 2;
    if (C < 0 && v > 0) {
        E -= C;
        C = 0;
    }
    double d = 1.0;
    if (column_ == nullptr || column_->IsNullable()) {
        const double p = seed_null_fraction(u);
        freq_[0] = unit(x + p >= 1.0 ? 1.0 - x : p);
        d = 1.0 - freq_[0];
    } else {
        freq_[0] = 0.0f;
    }
    const double b = (op == HOP_GT || op == HOP_GE) ? std::max(0.0, d - x) : x;
    // G entries below v, n - G - 1 above; at least one on each side.
    int G = std::max(1, static_cast<int>(n * (v - C) / (E - C)));
    G = std::min(G, n - 2);
    const int above = n - G - 1;
    const double below_width = on_grid((v - C) / G, e), above_width = on_grid((E - v) / above, e);
    bounds_[0] = C;
    for (int i = 1; i < G; ++i) bounds_[i] = std::min(v, C + i * below_width);
    bounds_[G] = v;
    for (int i = 1; i <= above; ++i) bounds_[G + i] = v + i * above_width;
    for (int i = 1; i <= G; ++i) freq_[i] = unit(b / G);
    for (int i = G + 1; i < n; ++i) freq_[i] = unit((d - b) / above);
    count_ = n;
    RecomputeSingletons();
    return 0;
}

uint32_t NormalHistogram::SeedFromRange(const a_hist_key &low, const a_hist_key &high, bool low_exclusive,
                                        bool high_exclusive, bool keep, double x, double u) {
    // A NULL bound admits no row: nothing to seed from.
    if (low.is_null() || high.is_null()) return 0;
    x = std::clamp(x, 0.0, 1.0);
    if (!Reserve(20, keep ? 1 : 0, 1)) {
        RecomputeSingletons();
        return 0;
    }
    format_ = HIST_FORMAT_NEW | HIST_KIND_RANGE;
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    MarkChanged();
    // Entry 1 covers (boundary 0, boundary 1]: exactly what the range admits.
    bounds_[0] = low.value - (low_exclusive ? 0.0 : low.epsilon);
    bounds_[1] = std::max(bounds_[0], high.value - (high_exclusive ? high.epsilon : 0.0));
    if (column_ == nullptr || column_->IsNullable()) {
        const double p = seed_null_fraction(u);
        freq_[0] = unit(p + x > 1.0 ? 1.0 - x : p);
    } else {
        freq_[0] = 0.0f;
    }
    freq_[1] = unit(x);
    count_ = 2;
    RecomputeSingletons();
    return 0;
}
