// The join estimate between two numeric histograms: "a op b" for columns a
// (this histogram) and b. Both are walked side by side along the value
// axis, a's entries against b's; matching values give the equality mass
// (the one-value frequencies times the distinct values the overlap holds on
// both sides), the cumulative frequency C of a's entries passed so far gives
// the mass of a below b's entry, and half of the differing pairs inside an
// overlap count as a below b. Three switches per operator pick the parts:
// E (equal values), L (a below b) and N (answer the complement). For "="
// and "<>" the equality parts also make a temporary histogram of the join
// column's values in the result. An entry of b that lies wholly between
// a's entries passed and a's current one still counts for L: every row of a
// passed so far lies below it (a discrete a with b's values between its own
// would otherwise never count).
//
// Both column locks are held exclusively for the whole walk, taken in
// (table id, column id) order and once for a column joined with itself.
#include <math.h>

#include <algorithm>
#include <memory>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"

namespace {

// One entry of a histogram as the walk sees it: a range (low, high], or a
// single value (low == high).
struct a_walk_entry {
    bool none = true;
    bool single = false;
    double low = 0, high = 0;
    float f = 0;
};

a_walk_entry entry_of(const BaseHistogram &h, uint16_t i) {
    a_walk_entry w;
    if (i < 1 || i >= h.count()) return w;
    w.none = false;
    w.f = h.frequency(i);
    if (h.discrete()) {
        w.single = true;
        w.low = w.high = h.boundary(i);
    } else {
        w.low = h.boundary(static_cast<uint16_t>(i - 1));
        w.high = h.boundary(i);
        w.single = w.low == w.high;
    }
    return w;
}

// x lies wholly below y: a range excludes its low boundary.
bool below(const a_walk_entry &x, const a_walk_entry &y) {
    if (x.high < y.low) return true;
    return x.high == y.low && !y.single && !(x.single && y.single);
}

float capped_frequency(float f, double r) {
    if (f < r) return 0.0f;
    if (f > 1.0 - r) return 1.0f;
    return f;
}

}  // namespace

double NormalHistogram::OneValueAt(uint16_t c, double r) const {
    if (c == 0 || c >= count_) return 0.0;
    double v;
    if (IsSingleton(c)) {
        v = freq_[c];
    } else if (density_ != -1.0 && density_ >= 0) {
        v = density_;
    } else {
        v = min_singleton_ > 0 ? min_singleton_ : 0.01;
    }
    return std::min(v, static_cast<double>(capped_frequency(freq_[c], r)));
}

double NormalHistogram::DistinctIn(uint16_t d, double &e, double w, double r) const {
    if (e <= 0) {
        e = 0;
        return 0;
    }
    const double f = capped_frequency(freq_[d], r);
    const double width = bounds_[d] - bounds_[d - 1];
    const double mass = width > 0 ? f * w / width : f;
    const double eps = column_ ? column_->StepEpsilon() : 1.0;
    double n = floor(std::min(mass / e, eps > 0 ? w / eps : mass / e));
    if (!(n >= 1)) n = 1;
    e = mass / n;
    return n;
}

IHistogram *NormalHistogram::EstimateJoin(a_sel_est &est, uint8_t op, IHistogram *other_i) {
    est.selectivity = -1.0;
    if (other_i == nullptr || !other_i->IsNumeric()) return nullptr;
    auto *b = static_cast<NormalHistogram *>(other_i);
    NormalHistogram *a = this;
    const double rows_a = column_ ? column_->TableRowCount() : 0.0;
    const double rows_b = b->column_ ? b->column_->TableRowCount() : 0.0;
    const double r_a = rows_a > 0 ? 1.0 / rows_a : 0.0, r_b = rows_b > 0 ? 1.0 / rows_b : 0.0;
    bool E = false, L = false, N = false, derive = false;
    switch (op) {
    case HOP_GT:
        E = L = N = true;
        break;
    case HOP_EQ:
        E = derive = true;
        break;
    case HOP_GE:
        L = N = true;
        break;
    case HOP_LT:
        L = true;
        break;
    case HOP_NE:
        E = N = derive = true;
        break;
    case HOP_LE:
        E = L = true;
        break;
    default:
        return nullptr;
    }
    std::unique_ptr<NormalHistogram> derived;
    if (derive) {
        derived = std::make_unique<NormalHistogram>(column_, true);
        derived->BuildFromStatistics(nullptr, -1);
    }
    Lock2(a, b, true);
    if (a->count_ != 1 && b->count_ != 1 && a->count_ >= 1 && b->count_ >= 1) {
        double S = 0.0;
        float C = 0.0f;
        uint16_t ia = 1, ib = 1;
        const double a_top = a->bounds_[a->count_ - 1];
        for (;;) {
            const a_walk_entry ea = entry_of(*a, ia), eb = entry_of(*b, ib);
            if (ea.none && eb.none) {
                if (N) S = S >= 1.0 ? -1.0 : 1.0 - S;
                if (S > 0 && S < 1) {
                    est.selectivity = S;
                    est.source = SEL_SOURCE_STATISTICS;
                }
                break;
            }
            // b's class: 9 exhausted, 10 a's entry wholly below b's, 8
            // singleton, 11 range starting at a's singleton, 12 range.
            int cb, ca;
            if (eb.none)
                cb = 9;
            else if (!ea.none && below(ea, eb))
                cb = 10;
            else if (eb.single)
                cb = 8;
            else if (!ea.none && ea.single && eb.low == ea.low)
                cb = 11;
            else
                cb = 12;
            if (ea.none)
                ca = 9;
            else if (!eb.none && below(eb, ea))
                ca = 10;
            else if (ea.single)
                ca = 8;
            else if (!eb.none && eb.single && ea.low == eb.low)
                ca = 11;
            else
                ca = 12;
            if (L && ca == 10 && cb != 9) {
                // b's entry lies between a's entries passed and a's current
                // one: every row of a passed so far is below it.
                double e_b = b->OneValueAt(ib, r_b);
                const double n_b = eb.single ? 1.0 : b->DistinctIn(ib, e_b, eb.high - eb.low, r_b);
                S += e_b * n_b * C;
            } else if (!(cb == 9 || cb == 10 || ca == 10)) {
                double e_a = ea.none ? 0.0 : a->OneValueAt(ia, r_a);
                double e_b = b->OneValueAt(ib, r_b);
                double n_a = 1, n_b = 1;
                if (ca == 8 || cb == 8) {
                    n_a = n_b = 1;
                } else if (ca == 12 && cb == 12) {
                    const double w = std::min(ea.high, eb.high) - std::max(ea.low, eb.low);
                    n_a = a->DistinctIn(ia, e_a, w, r_a);
                    n_b = b->DistinctIn(ib, e_b, w, r_b);
                } else if (cb == 12 && ca == 9) {
                    n_a = 0;
                    const double w = eb.high - std::max(eb.low, a_top);
                    n_b = w > 0 ? b->DistinctIn(ib, e_b, w, r_b) : 0;
                }
                if (E) {
                    const double m = e_a * std::min(n_a, n_b) * e_b;
                    S += m;
                    if (derived && m > 0 && !ea.none) {
                        if (ca == 8 || cb == 8)
                            derived->AddSingleton(derived->count_, ea.high, m, nullptr, true);
                        else
                            derived->PushTop(m, std::max(ea.low, eb.low), std::min(ea.high, eb.high));
                    }
                }
                if (L) {
                    S += e_b * n_b * C;
                    if (!ea.none && !ea.single) {
                        if (eb.low > ea.low && ea.high > ea.low)
                            S += e_b * n_b * std::max(0.0, ea.f - e_a) * (std::min(eb.low, ea.high) - ea.low) /
                                 (ea.high - ea.low);
                        S += e_a * e_b * (n_a * n_b - std::min(n_a, n_b)) / 2;
                    }
                }
            }
            // The entry that ends first advances (both on equal ends).
            bool adv_a, adv_b;
            if (ea.none) {
                adv_a = false;
                adv_b = true;
            } else if (eb.none) {
                adv_a = true;
                adv_b = false;
            } else if (ca == 10) {
                adv_a = false;
                adv_b = true;
            } else if (cb == 10) {
                adv_a = true;
                adv_b = false;
            } else {
                adv_a = ea.high <= eb.high;
                adv_b = eb.high <= ea.high;
            }
            if (adv_a) {
                C = std::min(1.0f, C + ea.f);
                ++ia;
            }
            if (adv_b) ++ib;
        }
    }
    Unlock2(a, b);
    if (derived && derived->count_ <= 1) derived.reset();
    return derived.release();
}
