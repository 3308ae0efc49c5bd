// Building a numeric histogram from a statistics builder, and compaction:
// dropping rare singletons, merging neighbouring range entries of similar
// density, and (when asked) splitting heavy range entries into the freed
// entries. Compaction keeps the kind and the NULL entry and never changes
// the version; it works on the entries in place of the arrays it has.
#include <math.h>

#include <algorithm>
#include <vector>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"
#include "engine/stats/stats_builder.h"

// The result stays within 10 to 100: 50,000 rows have a cube root near 36.8 and give 36, while a
// few hundred rows still give 10.
uint16_t NormalHistogram::DefaultSteps(double rows) {
    // The cube root as a double power with exponent 1/3, truncated: the
    // exponent falls just short of a third, so exact cubes (10^6, 27,000)
    // give one less. The stores keep x87 extended precision out of it.
    volatile double third = 1.0 / 3.0;
    volatile double p = pow(rows > 0 ? rows : 0.0, third);
    double d = p;
    if (d > 100) return 100;
    if (d < 10) return 10;
    return static_cast<uint16_t>(d);
}

uint16_t NormalHistogram::DefaultSteps() const {
    if (temporary()) return 100;
    return DefaultSteps(column_ ? column_->TableRowCount() : 0.0);
}

// A negative r means 20 and anything from 0 to 4 becomes 5; ApplyDelta passes -1 for its delta and
// so asks for 20. The old entries are dropped before the builder is read, so nothing of the
// previous histogram survives.
void NormalHistogram::BuildFromStatistics(Histogram *builder, int r) {
    if (r < 0)
        r = 20;
    else if (r < 5)
        r = 5;
    format_ = HIST_FORMAT_NEW;
    // Without a builder the result has no entries at all, not even the NULL entry, which is why
    // ApplyDelta checks for a count of 0.
    if (!builder && !temporary()) {
        FreeArrays();
        count_ = 0;
        MarkChanged();
        flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE | HF_TIGHT;
        RecomputeSingletons();
        return;
    }
    size_t L = column_ ? column_->LargestHeapPiece() : 0xFFFFFFFFu;
    // A boundary is an 8-byte double and its array must fit one heap piece; counts are 16 bits
    // wide. With a largest piece of 4096 bytes the limit is 512, so r = 20 reserves 200 entries
    // and r = 600 reserves 512.
    size_t limit = std::min<size_t>(L / 8, 0xFFFF);
    size_t cap = r >= 200 ? std::min<size_t>(static_cast<size_t>(r), limit) : std::min<size_t>(200, limit);
    FreeArrays();
    count_ = 0;
    if (!Reserve(static_cast<uint16_t>(cap), 0, 1)) return;
    // A temporary histogram may come without a builder, so it must return before the builder is
    // used below.
    if (temporary()) {
        format_ = HIST_FORMAT_NEW;
        count_ = 1;
        freq_[0] = 0.0f;
        RecomputeSingletons();
        return;
    }
    if (builder->AllNull()) {
        format_ = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
        count_ = 1;
        freq_[0] = 1.0f;
    } else {
        double eps = column_ ? column_->StepEpsilon() : 1.0;
        count_ = builder->EmitBuckets(r, capacity_, bounds_.data(), freq_.data(), eps, &density_, DefaultSteps());
        // Entry 0 is the NULL entry, and the other methods index it directly, so it is put in even
        // when no buckets came out.
        if (count_ == 0) {
            count_ = 1;
            freq_[0] = 0.0f;
        }
    }
    MarkChanged();
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE | HF_TIGHT;
    RecomputeSingletons();
}

// Drops singletons rarer than t. ApplyDelta passes one row's share: at 1,000 rows t is 0.001 and
// the cut 0.00099, and the 1% slack keeps a value held by exactly one row from being lost to float
// rounding.
void NormalHistogram::PruneSingletons(double t) {
    if (count_ == 0) return;
    const double e = 0.99 * t;
    // The NULL entry is only zeroed, never removed, so the other entries keep starting at 1.
    if (freq_[0] < e) freq_[0] = 0.0f;
    uint16_t out = 1, removed = 0;
    double prev = count_ ? bounds_[0] : 0.0;
    for (uint16_t i = 1; i < count_; ++i) {
        // Outside a discrete histogram a singleton repeats the boundary before it. Dropping it
        // therefore leaves the lower end of the next range entry where it was.
        bool single = discrete() || bounds_[i] == prev;
        prev = bounds_[i];
        if (single && (freq_[i] < e || freq_[i] == 0.0f)) {
            ++removed;
            continue;
        }
        bounds_[out] = bounds_[i];
        freq_[out] = freq_[i];
        ++out;
    }
    for (uint16_t i = out; i < count_; ++i) freq_[i] = 0.0f;
    if (removed) flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    count_ = out;
    RecomputeSingletons();  // the count and the smallest of those kept
    if (discrete() && count_ >= 2) bounds_[0] = bounds_[1];
    // With only the NULL entry left there is no range any more, so the histogram turns discrete.
    if (!discrete() && count_ == 1) format_ = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
}

namespace {

struct a_group {
    int lo, hi;  // entries lo..hi
};

}  // namespace

// Prunes with t, then merges range entries at most m times, 0 meaning no effective limit. Merging
// plans groups over the unchanged arrays first and rewrites them at the end.
void NormalHistogram::CompactEntries(double t, int m, bool allow_split) {
    PruneSingletons(t);
    if (discrete() || count_ < 3) return;
    const int n = count_;
    int budget = m == 0 ? n + 1 : m;
    auto width = [&](int i) { return bounds_[i] - bounds_[i - 1]; };
    // Singletons, and a range entry whose top also carries a singleton, end a run. Zero-width
    // entries must stay out because pair_dist divides by the widths.
    auto eligible = [&](int i) {
        return !IsSingleton(static_cast<uint16_t>(i)) && !(i + 1 < n && bounds_[i + 1] == bounds_[i]);
    };
    // group_of[i]: index into groups of entry i (-1: not a mergeable entry).
    std::vector<a_group> groups;
    std::vector<int> group_of(n, -1);
    const double span = bounds_[n - 1] - bounds_[0];
    // Equals the mean width times the difference of the two densities. Widths 10 and 20 with
    // frequencies 0.10 and 0.19 give 15 x 0.0005 = 0.0075, too far apart to merge; with 0.196 it
    // is 0.003 and they merge.
    auto pair_dist = [&](int j, int k) {
        double wj = width(j), wk = width(k);
        return (wj + wk) / (2 * wj * wk) * fabs(wk * freq_[j] - wj * freq_[k]);
    };
    // Takes the worst pair, so a slow drift of density along a run cannot chain unlike entries
    // into one group.
    auto group_dist = [&](const a_group &a, const a_group &b) {
        double d = 0;
        for (int j = a.lo; j <= a.hi; ++j)
            for (int k = b.lo; k <= b.hi; ++k) d = std::max(d, pair_dist(j, k));
        return d;
    };
    int i = 1;
    while (i < n && budget > 0) {
        if (!eligible(i)) {
            ++i;
            continue;
        }
        std::vector<a_group> run;
        while (i < n && eligible(i)) {
            run.push_back({i, i});
            ++i;
        }
        // The closest neighbours merge first, the leftmost on a tie, so a small budget goes to the
        // merges that lose least.
        while (budget > 0 && run.size() >= 2) {
            size_t best = 0;
            double bd = HUGE_VAL;
            for (size_t g = 0; g + 1 < run.size(); ++g) {
                double d = group_dist(run[g], run[g + 1]);
                if (d < bd) {
                    bd = d;
                    best = g;
                }
            }
            if (bd > 0.005) break;
            run[best].hi = run[best + 1].hi;
            run.erase(run.begin() + static_cast<long>(best) + 1);
            --budget;
        }
        // Narrow rare entries go into a neighbour.
        for (size_t g = 0; budget > 0 && g < run.size() && run.size() >= 2;) {
            a_group &gr = run[g];
            if (gr.lo == gr.hi && width(gr.lo) < 0.01 * span && freq_[gr.lo] < 0.01) {
                if (g == 0) {
                    run[1].lo = gr.lo;
                    run.erase(run.begin());
                } else {
                    run[g - 1].hi = gr.hi;
                    run.erase(run.begin() + static_cast<long>(g));
                }
                --budget;
                continue;
            }
            ++g;
        }
        for (const a_group &g : run) {
            groups.push_back(g);
            for (int k = g.lo; k <= g.hi; ++k) group_of[k] = static_cast<int>(groups.size()) - 1;
        }
    }
    int freed = 0;
    for (const a_group &g : groups) freed += g.hi - g.lo;
    // Splitting: the heaviest wide entries get the freed room.
    std::vector<int> parts(n, 0);
    const double eps = column_ ? column_->StepEpsilon() : 1.0;
    if (allow_split && freed > 0) {
        // At most a tenth of the entries are split, so fewer than 10 entries means no split.
        int sb = std::min(freed, static_cast<int>(floor(n * 0.1)));
        std::vector<int> cand;
        for (const a_group &g : groups)
            if (g.lo == g.hi && width(g.lo) >= 4 * eps && freq_[g.lo] >= 0.01) cand.push_back(g.lo);
        std::stable_sort(cand.begin(), cand.end(), [&](int a, int b) { return freq_[a] > freq_[b]; });
        if (static_cast<int>(cand.size()) > sb) cand.resize(static_cast<size_t>(std::max(sb, 0)));
        double S = 0;
        for (int c : cand) S += freq_[c];
        int unused = freed;
        for (size_t q = 0; q < cand.size() && S > 0; ++q) {
            int e = cand[q];
            // C counts extra entries, shared out by frequency, with the remainder going to the
            // last candidate. With 6 freed, frequencies 0.25 and 0.125 get 4 and 2 before the caps
            // below.
            double C = q + 1 == cand.size() ? unused : floor(freq_[e] * freed / S);
            if (eps > 0) C = std::min(C, floor(eps * width(e) / 2 - 1));
            C = std::max(0.0, std::min(C, static_cast<double>(unused)));
            parts[e] = static_cast<int>(C);
            // Splits never use more than was freed, so the rewritten histogram has no more entries
            // than before.
            unused -= parts[e];
        }
    }
    // Rewrite: merged groups become one entry; split entries several.
    std::vector<double> nb;
    std::vector<float> nf;
    nb.reserve(n);
    nf.reserve(n);
    nb.push_back(bounds_[0]);
    nf.push_back(freq_[0]);
    for (int e = 1; e < n;) {
        int g = group_of[e];
        if (g >= 0 && groups[g].hi > groups[g].lo) {
            double f = 0;
            for (int k = groups[g].lo; k <= groups[g].hi; ++k) f += freq_[k];
            nb.push_back(bounds_[groups[g].hi]);
            nf.push_back(static_cast<float>(std::min(f, 1.0)));
            e = groups[g].hi + 1;
            continue;
        }
        if (parts[e] > 0) {
            int C = parts[e];
            double lo = bounds_[e - 1], top = bounds_[e], step = (top - lo) / (C + 1);
            float f = static_cast<float>(freq_[e] / (C + 1));
            for (int k = 0; k <= C; ++k) {
                // Inner boundaries are rounded to the step: 0 to 10 with C = 3 and step 1 gives
                // 2.5, 5, 7.5, 10, stored as 3, 5, 8, 10, each with a quarter of the frequency.
                double b = k == C ? top : top - (C - k) * step;
                if (k < C && eps > 0) {
                    double r = fmod(b, eps);
                    if (r < 0) r += eps;
                    double rb = 2 * r >= eps ? b + (eps - r) : b - r;
                    // A rounded boundary that met its neighbour would make a zero-width entry,
                    // which reads as a singleton, so the unrounded one is kept then.
                    if (rb > nb.back() && rb < top) b = rb;
                }
                nb.push_back(b);
                nf.push_back(f);
            }
            ++e;
            continue;
        }
        nb.push_back(bounds_[e]);
        nf.push_back(freq_[e]);
        ++e;
    }
    const uint16_t out = static_cast<uint16_t>(std::min<size_t>(nb.size(), capacity_));
    for (uint16_t k = 0; k < out; ++k) {
        bounds_[k] = nb[k];
        freq_[k] = nf[k];
    }
    for (uint16_t k = out; k < count_; ++k) freq_[k] = 0.0f;
    if (out != count_) flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    if (out < count_) flags_ |= HF_TIGHT;
    count_ = out;
    RecomputeSingletons();
}

// Makes room for c more entries and tells whether that many were freed, pruned singletons
// included. Splitting is off because it would use up the room; the compaction stands even when the
// answer is false.
bool NormalHistogram::ShrinkEntries(uint16_t c, double t) {
    uint16_t before = count_;
    int budget = std::max(static_cast<int>((count_ + 1) * 0.5), static_cast<int>(c));
    CompactEntries(t, budget, false);
    return before - count_ >= c;
}

// ApplyDelta uses this to judge how much of a delta lies in ranges when the target is discrete;
// singletons do not count.
double NormalHistogram::LargestRangeFrequency() const {
    if (discrete() || count_ <= 1) return 0.0;
    double m = 0;
    for (uint16_t i = 1; i < count_; ++i)
        if (bounds_[i] != bounds_[i - 1]) m = std::max(m, static_cast<double>(freq_[i]));
    return m;
}
