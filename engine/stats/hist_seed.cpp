// Seeding: a first numeric histogram for a column that has none (only its
// NULL entry), or for a discrete histogram of one entry that must become a
// range histogram, made from the selectivity one predicate was observed to
// have. The entries are synthetic: around the comparison's value a span of
// range entries is laid out whose shares below and above the value give
// back the observed selectivity. The caller holds the column lock
// exclusively (or the histogram is temporary).
//
// Both seeds first try the refresh from a single-column index's keys (at
// most 20 steps cut so that equal keys never straddle two steps); only when
// no index answers do they build the synthetic entries. The refresh
// between two bounds splices its steps into the entries there are: old
// entries wholly inside the steps' span go, an old range entry that
// straddles either end keeps its share outside by width, and the result is
// written through one encoder, so the boundaries never decrease and every
// frequency lies in [0, 1] whatever the case (steps starting below the old
// boundary 0, meeting a singleton at either end, a discrete histogram).
#include <math.h>

#include <algorithm>
#include <memory>
#include <vector>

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
    if (RefreshFromIndex(20, keep, nullptr, nullptr)) return 0x10001u;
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
    if (RefreshFromIndex(20, keep, nullptr, nullptr)) return 0x10001u;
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

namespace {

// An entry as the splice handles it: a range (low, high] or one value.
struct a_splice_item {
    double low, high;
    double f;
    bool single;
};

}  // namespace

bool NormalHistogram::RefreshFromIndex(uint16_t extra, bool keep, const a_hist_key *low, const a_hist_key *high) {
    if (column_ == nullptr || extra == 0) return false;
    if (low && low->is_null()) low = nullptr;
    if (high && high->is_null()) high = nullptr;
    std::unique_ptr<IHistIndexScan> scan(column_->OpenIndexScan(low, high));
    if (!scan) return false;
    const double total = scan->TotalKeys(), in_range = scan->RangeKeys();
    if (!(total > 0) || !(in_range > 0)) return false;
    const double eps = column_->StepEpsilon();
    const size_t largest = column_->LargestHeapPiece();
    uint32_t want = std::max<uint32_t>(5u, static_cast<uint32_t>(count_) + extra + 2u);
    want = std::min<uint32_t>(want, static_cast<uint32_t>(std::min<size_t>(largest / 8, 0xFFFF)));
    if (!Reserve(static_cast<uint16_t>(want), keep ? 1 : 0, 1)) return false;
    // The keys of the range: the NULL keys passed over first, then the
    // values; N counts those from the low bound on.
    std::vector<double> keys;
    double nulls = 0;
    a_hist_key k;
    while (scan->Next(&k)) {
        if (k.is_null()) {
            if (keys.empty()) ++nulls;
            continue;
        }
        if (low && k.value < low->value) continue;
        if (high && k.value > high->value) break;
        if (!keys.empty() && k.value < keys.back()) continue;  // out of order: not a key of this range
        keys.push_back(k.value);
    }
    scan.reset();
    // Every row has one key, NULL ones included: the fractions are of all
    // keys, so that they never sum above 1.
    const double D = total;
    struct a_step {
        double top;
        double n;
        bool one_value;
    };
    std::vector<a_step> steps;
    const size_t N = keys.size();
    for (size_t at = 0; at < N;) {
        const size_t k_no = steps.size() + 1;
        size_t end = k_no >= extra ? N : std::max<size_t>(at + 1, static_cast<size_t>(floor(double(k_no) * N / extra)));
        end = std::min(end, N);
        while (end < N && keys[end] == keys[end - 1]) ++end;  // equal keys stay in one step
        steps.push_back({keys[end - 1], double(end - at), keys[at] == keys[end - 1]});
        at = end;
    }
    FoldCounters(column_->TableRowCount());
    const uint16_t slots = CounterSlotCount(count_);
    const bool open = low == nullptr && high == nullptr;
    if (!steps.empty()) {
        const double S0 = low ? low->value : keys.front() - eps;
        if ((count_ < 2 || open) && steps.size() + 1 > capacity_ &&
            !Reserve(static_cast<uint16_t>(std::min<size_t>(steps.size() + 1, 0xFFFF)), 1, 0))
            return false;
        if (count_ < 2 || open) {
            format_ = HIST_FORMAT_NEW | HIST_KIND_RANGE;
            bounds_[0] = std::min(S0, steps.front().top);
            for (size_t q = 0; q < steps.size(); ++q) {
                bounds_[q + 1] = std::max(bounds_[q], steps[q].top);
                freq_[q + 1] = unit(steps[q].n / D);
            }
            count_ = static_cast<uint16_t>(steps.size() + 1);
        } else {
            // The splice: the old entries as items, the steps' span (S, M].
            std::vector<a_splice_item> olds;
            for (uint16_t i = 1; i < count_; ++i) {
                if (IsSingleton(i))
                    olds.push_back({bounds_[i], bounds_[i], freq_[i], true});
                else
                    olds.push_back({bounds_[i - 1], bounds_[i], freq_[i], false});
            }
            std::vector<a_splice_item> news;
            double S = std::min(S0, steps.front().top);
            double prev = S;
            for (const a_step &st : steps) {
                news.push_back({prev, st.top, st.n / D, false});
                prev = st.top;
            }
            if (high && news.back().high < high->value) {
                if (steps.back().one_value)
                    news.push_back({news.back().high, high->value, 0.0, false});
                else
                    news.back().high = high->value;
            }
            double M = news.back().high;
            if (S == M) {
                S -= eps;
                news.front().low = S;
            }
            const double old_b0 = bounds_[0], old_top = bounds_[count_ - 1];
            std::vector<a_splice_item> out;
            if (S >= old_top) {
                out = olds;
                if (S > old_top) out.push_back({old_top, S, 0.0, false});
                out.insert(out.end(), news.begin(), news.end());
            } else {
                for (const a_splice_item &o : olds) {
                    if (o.single) {
                        if (o.high <= S) out.push_back(o);
                        continue;
                    }
                    if (o.high <= S) {
                        out.push_back(o);
                    } else if (o.low < S) {
                        out.push_back({o.low, S, o.f * (S - o.low) / (o.high - o.low), false});
                    }
                }
                out.insert(out.end(), news.begin(), news.end());
                for (const a_splice_item &o : olds) {
                    if (o.single) {
                        if (o.high > M) out.push_back(o);
                        continue;
                    }
                    if (o.low >= M) {
                        out.push_back(o);
                    } else if (o.high > M) {
                        out.push_back({M, o.high, o.f * (o.high - M) / (o.high - o.low), false});
                    }
                }
            }
            // The encoder: a range entry from where the last one ended, a
            // value as a singleton (behind an empty range entry reaching it).
            std::vector<double> nb;
            std::vector<float> nf;
            const double b0 = std::min(old_b0, S);
            nb.push_back(b0);
            nf.push_back(freq_[0]);
            bool last_single = false;
            for (const a_splice_item &it : out) {
                const double cur = nb.back();
                if (it.single) {
                    const double v = std::max(cur, it.high);
                    if (v == cur && last_single) {
                        nf.back() = unit(nf.back() + it.f);
                        continue;
                    }
                    if (v > cur) {
                        nb.push_back(v);
                        nf.push_back(0.0f);
                    }
                    nb.push_back(v);
                    nf.push_back(unit(it.f));
                    last_single = true;
                    continue;
                }
                const double h = std::max(cur, it.high);
                if (h == cur) {
                    // Nothing left of the range: its rows go to the entry before.
                    if (nf.size() > 1) nf.back() = unit(nf.back() + it.f);
                    continue;
                }
                nb.push_back(h);
                nf.push_back(unit(it.f));
                last_single = false;
            }
            if (nb.size() > 0xFFFF || !Reserve(static_cast<uint16_t>(nb.size()), 1, 0)) {
                RecomputeSingletons();
                return false;
            }
            format_ = HIST_FORMAT_NEW | HIST_KIND_RANGE;
            for (size_t q = 0; q < nb.size(); ++q) {
                bounds_[q] = nb[q];
                freq_[q] = nf[q];
            }
            count_ = static_cast<uint16_t>(nb.size());
        }
        if (!low) freq_[0] = unit(nulls / D);
    } else {
        if (!low) freq_[0] = unit(nulls / D);
        if (count_ < 2 || open) {
            format_ = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
            // The index holds no value: no entry but the NULL one.
            if (open || count_ < 1) count_ = 1;
        }
    }
    MarkChanged();
    column_->MarkStatisticsFromIndex();
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    RecomputeSingletons();
    if (!counters_.empty()) MakeCounters(slots, CounterSlotCount(count_), false);
    return true;
}
