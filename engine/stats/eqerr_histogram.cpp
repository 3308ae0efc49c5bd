// The equal-error builder and the distinct sampler. Records 0 and n + 1 of
// the bucket array are sentinels (minus and plus infinity) and never take
// part in error sums; real boundaries 1..n are strictly ascending, boundary 1
// is the smallest value seen and always exact, boundary n the largest.
// Cumulative counts never decrease along the array.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "engine/stats/hist_column.h"
#include "engine/stats/stats_builder.h"

// ---- a_distinct_sampler ----

a_distinct_sampler::a_distinct_sampler(uint32_t capacity, IHistRandom &random) : capacity_(capacity) {
    auto draw64 = [&] {
        // Three draws are folded together, shifted by 62, 31 and 0 bits, so that the high bits of
        // v are filled as well; the level is taken from the high bits of the hash.
        uint64_t v = 0;
        for (int i = 0; i < 3; ++i) v = (v << 31) ^ random.Next();
        return v;
    };
    do {
        // A zero multiplier would hash every value to b_ and put them all on one level.
        a_ = draw64();
    } while (a_ == 0);
    b_ = draw64();
}

// Keeps a sample of distinct values. The number of leading zero bits in the hash picks the level,
// so each further level is about half as likely, and equal values always meet in the same sorted
// list, where duplicates are found.
void a_distinct_sampler::Add(uint64_t v) {
    uint64_t h = a_ * v + b_;
    // __builtin_clzll is undefined for 0, so a zero hash is given level 64 explicitly.
    uint32_t lvl = h ? static_cast<uint32_t>(__builtin_clzll(h)) : 64;
    if ((count_ >= capacity_ && level_ == 64) || lvl < level_) return;
    std::vector<uint64_t> &list = lists_[lvl];
    auto it = std::lower_bound(list.begin(), list.end(), v);
    if (it != list.end() && *it == v) return;
    list.insert(it, v);
    ++count_;
    highest_ = std::max(highest_, lvl);
    // Over capacity, whole levels are given up from the lowest. With capacity 4 and values on
    // levels 0, 0, 0, 1 and 2, dropping level 0 leaves 2 values and level_ 1.
    while (count_ > capacity_ && level_ < 64) {
        count_ -= static_cast<uint32_t>(lists_[level_].size());
        // Swapping with an empty vector releases the memory, which clear() need not do.
        std::vector<uint64_t>().swap(lists_[level_]);
        ++level_;
    }
}

double a_distinct_sampler::Estimate() const {
    // A value survives to level_ with a chance of about 1 in 2^level_, so the count is scaled back
    // up: 3 values at level 4 give 48.
    double e = ldexp(static_cast<double>(count_), static_cast<int>(level_));
    // When every kept value was dropped, half the scale factor stands in for zero.
    if (e == 0 && level_ > 0) e = ldexp(1.0, static_cast<int>(level_) - 1);
    return e;
}

// ---- EqErrHistogram ----

EqErrHistogram::EqErrHistogram(uint32_t capacity, int32_t format, uint32_t sampler_capacity, IHistRandom *random)
    : capacity_(std::max<uint32_t>(capacity, 5)), format_(format) {
    // Room for the two sentinels and capacity_ + 1 boundaries, because InsertBoundary goes one
    // over the capacity before it removes one.
    r_.resize(capacity_ + 3);
    r_[0] = Bucket{-HUGE_VAL, 0, 1, 1, 0};
    r_[1] = Bucket{HUGE_VAL, 0, 1, 1, 0};
    if (sampler_capacity && random) sampler_ = new a_distinct_sampler(sampler_capacity, *random);
}

EqErrHistogram::~EqErrHistogram() { delete sampler_; }

// Nulls are only counted; they reach neither the boundaries nor the sampler.
void EqErrHistogram::Add(const a_hist_key &value) {
    if (value.is_null())
        ++nulls_;
    else
        AddValue(value.value);
}

// The error of a bucket is its width times its values: 5 values between 10 and 20 give 50. An
// exact bucket holds just its boundary value and has none, and bucket 1 would reach down to minus
// infinity.
double EqErrHistogram::Error(uint32_t i) const {
    if (r_[i].exact || i <= 1) return 0.0;
    return (r_[i].x - r_[i - 1].x) * (static_cast<double>(r_[i].c) - r_[i - 1].c);
}

void EqErrHistogram::AddValue(double x) {
    if (sampler_) {
        uint64_t bits;
        memcpy(&bits, &x, 8);
        sampler_->Add(bits);
    }
    // First boundary at or above x (n + 1: the upper sentinel).
    uint32_t first = n_ + 1;
    while (first > 1 && r_[first - 1].x >= x) --first;
    // Counts are cumulative, so every boundary from first on rises by one. This happens before any
    // insertion, and the branches below rely on it: the record after a new boundary already
    // includes x.
    for (uint32_t i = first; i <= n_; ++i) ++r_[i].c;
    r_[first - 1].moved = 1;
    r_[first].moved = 1;
    if (first <= n_ && r_[first].x == x) {
        // on a boundary: only its count changed
    } else if (first == 1) {
        // Boundary 1 becomes x; its former record (count raised) follows it,
        // and its bucket still holds that one value.
        Bucket b{x, 1, 1, 1, 0};
        InsertBoundary(1, b);
    } else if (first == n_ + 1) {
        Bucket &T = r_[n_];
        // Once full, only every 101st value above the top adds a boundary.
        bool grow = n_ < capacity_ || T.top_ext >= 100;
        if (!grow) ++T.top_ext;
        if (grow) {
            // The old top is kept as a copy, the top record becomes x, and the copy is then
            // inserted below it. The insertion shifts the records, so T must not be used
            // afterwards.
            Bucket copy = T;
            copy.top_ext = 0;
            copy.moved = 1;
            T.top_ext = 0;
            T.x = x;
            T.c = copy.c + 1;
            T.exact = 1;
            T.moved = 1;
            InsertBoundary(n_, copy);
        } else {
            T.x = x;
            T.c += 1;
            // The top bucket now stretches over several values, so it is no longer exact.
            T.exact = 0;
        }
    } else if (r_[first].exact) {
        // An exact bucket may hold only its boundary value, so x needs its own boundary. With 4
        // values up to 10 and an exact 20 raised from 9 to 10, x = 15 gets count 5 and 20 still
        // holds 5. Inside an inexact bucket the raised count is enough.
        Bucket b{x, r_[first - 1].c + 1, 1, 1, 0};
        InsertBoundary(first, b);
    }
    ++nonnull_;
    if (++since_rebalance_ > 100) {
        since_rebalance_ = 0;
        Rebalance();
    }
}

uint32_t EqErrHistogram::CheapestRemoval(const Bucket *r, uint32_t m) const {
    // Candidates: every real boundary but the smallest (1) and the largest
    // (m - 1), so the removal never involves a sentinel.
    auto err = [&](uint32_t i) {
        return r[i].exact || i <= 1 ? 0.0 : (r[i].x - r[i - 1].x) * (static_cast<double>(r[i].c) - r[i - 1].c);
    };
    uint32_t best = 0;
    double best_cost = HUGE_VAL;
    for (uint32_t i = 2; i + 1 < m; ++i) {
        // The growth in total error if i is merged into i + 1. Boundaries 0, 10, 20 with counts 5,
        // 7, 12, none exact, give 20 * 7 - 20 - 50 = 70.
        double cost = (r[i + 1].x - r[i - 1].x) * (static_cast<double>(r[i + 1].c) - r[i - 1].c) - err(i) - err(i + 1);
        if (cost < best_cost) {
            best_cost = cost;
            best = i;
        }
    }
    return best;
}

// Merges bucket i into its right neighbour. The neighbour's cumulative count already covers both,
// so only flags change. i must lie below n_, or the upper sentinel would take the values.
void EqErrHistogram::RemoveAt(uint32_t i) {
    // The bucket ending at i + 1 now also holds i's values.
    r_[i + 1].exact = 0;
    r_[i + 1].moved = 1;
    r_[i - 1].moved = 1;
    // The shift includes the upper sentinel, which must stay right behind the last boundary.
    for (uint32_t k = i; k <= n_; ++k) r_[k] = r_[k + 1];
    --n_;
}

void EqErrHistogram::InsertBoundary(uint32_t p, const Bucket &record) {
    for (uint32_t k = n_ + 1; k >= p; --k) {
        r_[k + 1] = r_[k];
        if (k == 0) break;
    }
    r_[p] = record;
    ++n_;
    if (n_ <= capacity_) return;
    r_[p].moved = 1;
    r_[p - 1].moved = 1;
    r_[p + 1].moved = 1;
    // The array is one over capacity here, and removing the cheapest boundary restores the limit.
    uint32_t q = CheapestRemoval(r_.data(), n_ + 1);
    // No cost came out below infinity, so the boundary next to the top is given up.
    if (q == 0) q = n_ - 1;
    RemoveAt(q);
}

// Shifts inner boundaries so that the two buckets beside each have about equal error, and only
// where this lowers their sum. Values are not kept, so the new count is an estimate by
// interpolation.
void EqErrHistogram::Rebalance() {
    for (uint32_t i = 2; i + 1 <= n_; ++i) {
        Bucket &b = r_[i];
        // Only boundaries marked as touched are looked at; between two exact buckets there is no
        // error to reduce.
        if (!b.moved || (r_[i].exact && r_[i + 1].exact)) continue;
        const double x0 = r_[i - 1].x, x1 = b.x, x2 = r_[i + 1].x;
        const double c0 = r_[i - 1].c, c1 = b.c, c2 = r_[i + 1].c;
        // Guards the divisions below against a pair without values or width.
        if (c2 <= c0 || x2 <= x0) {
            b.moved = 0;
            continue;
        }
        // The first guess halves the count and places x in proportion: from 0 to 20 with counts 4
        // and 14, k is 9 and x is 10.
        double k = floor((c0 + c2) / 2), x = x0 + (x2 - x0) * (k - c0) / (c2 - c0);
        double u = (c1 - c0) / (c2 - c0), v = (x1 - x0) / (x2 - x0);
        if (i != 2 && i != n_ - 1 && u != v && u * u - u != 0) {
            // Fits the curve q(r) = r * (A * r + B) through both ends and the current boundary, r
            // being the share of values and q the share of width. The errors are equal where q(r)
            // + r = 1. For u = 0.5 and v = 0.25, A is 1 and B is 0, and r is about 0.618.
            double A = (v - u) / (u * u - u), B = (u * u - v) / (u * u - u);
            double disc = (B + 1) * (B + 1) + 4 * A;
            if (A != 0 && disc >= 0) {
                double roots[2] = {(-(B + 1) + sqrt(disc)) / (2 * A), (-(B + 1) - sqrt(disc)) / (2 * A)};
                for (double r : roots) {
                    if (!(r > 0 && r < 1)) continue;
                    // The count must be whole, so it is rounded down first and x is computed from
                    // the rounded share.
                    double kk = floor(c0 + r * (c2 - c0));
                    double rr = (kk - c0) / (c2 - c0);
                    double xx = x0 + (x2 - x0) * rr * (A * rr + B);
                    if (x0 < xx && xx < x2) {
                        k = kk;
                        x = xx;
                        break;
                    }
                }
            }
        }
        if (k == c1) {
            b.moved = 0;
            continue;
        }
        double EL = Error(i), ER = Error(i + 1);
        double NL = (x - x0) * (k - c0), NR = (x2 - x) * (c2 - k);
        // The strict bounds on x keep the boundaries ascending.
        if (NL + NR >= EL + ER || !(x0 < x && x < x2)) {
            b.moved = 0;
            continue;
        }
        // Refuses a shift by one value that merely turns the imbalance round, making the smaller
        // side the larger.
        if ((k == c1 + 1 && NL > NR && EL < ER) || (k == c1 - 1 && NL < NR && EL > ER)) {
            b.moved = 0;
            continue;
        }
        r_[i - 1].moved = 1;
        r_[i + 1].moved = 1;
        // A lower count hands values from the left bucket to the right one, which then no longer
        // holds a single value.
        if (k < c1) r_[i + 1].exact = 0;
        b.x = x;
        b.c = static_cast<uint32_t>(k);
        b.exact = 0;
        b.moved = 0;
    }
}

// Picks the inner boundary whose removal distorts density least. Returns 0 with fewer than three
// boundaries.
uint32_t EqErrHistogram::MergeCandidate() const {
    uint32_t choice = 0;
    double D = HUGE_VAL;
    double M = std::numeric_limits<uint32_t>::max();
    for (uint32_t i = 2; i + 1 <= n_; ++i) {
        const Bucket &a = r_[i - 1], &b = r_[i], &c = r_[i + 1];
        double d1 = (static_cast<double>(b.c) - a.c) / (b.x - a.x);
        double d2 = (static_cast<double>(c.c) - b.c) / (c.x - b.x);
        double dm = (static_cast<double>(c.c) - a.c) / (c.x - a.x);
        // The larger distance of either density from the merged one: densities 2 and 4 over equal
        // widths merge to 3 and give 1.
        double dev = d2 > d1 ? std::max(d2 - dm, dm - d1) : std::max(dm - d2, d1 - dm);
        double merged = static_cast<double>(c.c) - a.c;
        // A deviation up to 5% above the best so far is accepted if the merged bucket holds fewer
        // values. D itself only falls, so the tolerance cannot creep upwards.
        if (dev <= 1.05 * D && merged < M) {
            choice = i;
            M = merged;
            if (dev < D) D = dev;
        }
    }
    return choice;
}

void EqErrHistogram::Reduce(uint32_t k, double y) {
    for (uint32_t t = 0; t < k; ++t) {
        uint32_t i = MergeCandidate();
        if (i == 0) break;
        RemoveAt(i);
        // Evens out the errors before the next candidate is chosen.
        Rebalance();
    }
    RoundToResolution(y);
}

void EqErrHistogram::RoundToResolution(double y) {
    if (y == 0 || n_ == 0) return;
    for (uint32_t i = 1; i <= n_; ++i) {
        double b = r_[i].x;
        double r = fmod(b, y);
        // fmod keeps the sign of b, so a negative remainder is lifted: for y = 1, -2.3 gives 0.7
        // and rounds to -2. A tie rounds up.
        if (r < 0) r += y;
        r_[i].x = 2 * r < y ? b - r : b + (y - r);
    }
    uint32_t kept = 1;
    // Rounding can make neighbours equal; they are folded together to keep the boundaries strictly
    // ascending.
    for (uint32_t i = 2; i <= n_; ++i) {
        if (r_[i].x == r_[kept].x) {
            // One boundary now stands for both: it holds all their values.
            r_[kept].exact |= r_[i].exact;
            r_[kept].c = r_[i].c;
            r_[kept].moved = 1;
            continue;
        }
        r_[++kept] = r_[i];
    }
    r_[kept + 1] = r_[n_ + 1];
    n_ = kept;
}

// Writes bucket ends to B and fractions of all rows to F and returns the number of entries, 0 for
// an empty builder. F[0] is the null fraction and B[0] the smallest value. It merges and rounds
// the builder's own boundaries, so the builder is changed by the call.
uint16_t EqErrHistogram::EmitBuckets(int requested, uint16_t m, double *B, float *F, double y, double *density,
                                     uint16_t s) {
    if (IsEmpty() || m == 0) return 0;
    double D = sampler_ ? floor(sampler_->Estimate()) : 0.0;
    uint32_t r = static_cast<uint32_t>(std::max(1, std::min<int>(requested, m)));
    const double total = static_cast<double>(nulls_) + nonnull_;
    if (n_ > r) {
        // Exact values with at least 1% of the rows may raise the bucket limit, up to s of them
        // and never beyond m.
        uint32_t t1 = static_cast<uint32_t>(0.01 * total);
        uint32_t big = 0;
        for (uint32_t i = 1; i <= n_; ++i)
            if (r_[i].exact && r_[i].c - r_[i - 1].c >= t1) ++big;
        big = std::min<uint32_t>(big, s);
        r = std::min<uint32_t>(std::max(r, big), m);
        Reduce(n_ > r ? n_ - r : 0, y);
    } else {
        RoundToResolution(y);
    }
    const double f = 1.0 / total;
    // Each pass tries to fit the boundaries into r entries; on overflow one more boundary is
    // merged and the output is written again from the start.
    for (int attempt = 0;; ++attempt) {
        // Singleton threshold.
        std::vector<uint32_t> own;
        for (uint32_t j = 1; j <= n_; ++j)
            if (r_[j].exact) own.push_back(r_[j].c - (j > 1 ? r_[j - 1].c : 0));
        double g;
        if (own.empty()) {
            g = 0.01;
        } else if (own.size() <= s) {
            g = f * *std::min_element(own.begin(), own.end());
        } else {
            std::sort(own.begin(), own.end());
            // Picks the first count above the one that would make more than s singletons: with s =
            // 2 and counts 1, 3, 3, 8, v is 3 and g comes from 8, before the cap of 0.01.
            size_t pos = own.size() - s - 1;
            uint32_t v = own[pos];
            g = 0.01;
            for (size_t q = pos + 1; q < own.size(); ++q)
                if (own[q] > v) {
                    g = f * own[q];
                    break;
                }
        }
        g = std::min(g, 0.01);
        F[0] = static_cast<float>(f * nulls_);
        const double l = 1.0 - F[0];
        const double target = l / r;
        uint32_t i = 1;
        // R and Dp hold the row share and the distinct values left once singletons are taken out;
        // closed says that the last range bucket accepts no more values.
        double R = l, Dp = D;
        bool closed = false, overflow = false;
        B[0] = n_ ? r_[1].x : 0.0;
        for (uint32_t j = 1; j <= n_ && !overflow; ++j) {
            double d = f * (static_cast<double>(r_[j].c) - (j > 1 ? r_[j - 1].c : 0));
            if (!r_[j].exact) {
                if (i >= r) {
                    overflow = true;
                    break;
                }
                F[i] = static_cast<float>(d);
                B[i] = r_[j].x;
                closed = d >= target;
                ++i;
                continue;
            }
            if (closed) {
                if (i >= r) {
                    overflow = true;
                    break;
                }
                // The previous bucket is closed, so an empty range bucket is opened to lead up to
                // this value.
                F[i] = 0.0f;
                B[i] = r_[j].x;
                ++i;
                closed = false;
            }
            // The open range bucket now ends at this value. A singleton written next has the same
            // end, so two equal ends mark it.
            B[i - 1] = r_[j].x;
            if (i == 1 || d >= g) {
                if (i >= r) {
                    overflow = true;
                    break;
                }
                F[i] = static_cast<float>(d);
                B[i] = r_[j].x;
                ++i;
                closed = true;
                R -= d;
                if (Dp > 0) Dp -= 1;
            } else {
                // A value too rare to be a singleton joins the open range bucket, which closes
                // once it reaches an equal share.
                F[i - 1] = static_cast<float>(F[i - 1] + d);
                closed = F[i - 1] >= target;
            }
        }
        // The density is the average share of a distinct value outside the singletons: 0.6 over
        // 300 values gives 0.002. It is -1 when no distinct count is left, as without a sampler.
        if (!overflow) {
            *density = Dp != 0 ? std::max(R, 0.0) / Dp : -1.0;
            for (uint32_t q = 0; q < i; ++q) F[q] = std::clamp(F[q], 0.0f, 1.0f);
            return static_cast<uint16_t>(i);
        }
        uint32_t before = n_;
        Reduce(1, y);
        if (n_ == before && attempt > 4 * static_cast<int>(capacity_)) {
            // Nothing left to merge: keep what fits.
            *density = -1.0;
            return static_cast<uint16_t>(std::min<uint32_t>(i, r));
        }
    }
}

// Returns null for a column without histogram support. size serves as both bucket and sampler
// capacity, while a string builder takes the row estimate in place of a bucket count.
Histogram *hist_new_builder(bool supports_histograms, uint32_t size, bool string_flag, int32_t format,
                            bool sampler_flag, double row_estimate, IHistRandom *random,
                            const UTCollationImplementationBase *collation) {
    if (!supports_histograms) return nullptr;
    if (string_flag) return new ExactHistogram(row_estimate, sampler_flag ? size : 0, random, collation);
    return new EqErrHistogram(size, format, sampler_flag ? size : 0, random);
}
