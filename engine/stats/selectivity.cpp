// Selectivity estimates of simple predicates and comparisons, and the
// distinct-value estimate (see selectivity.h).
#include "engine/stats/selectivity.h"

#include <math.h>

#include <algorithm>

#include "engine/stats/histogram.h"

namespace {

// The five bits are a permission mask on entry and a method code on exit. kAny is their sum
// (1+2+4+8+16 = 31) and equals SEL_SOURCE_NONE, so a freshly made record permits each method.
constexpr int16_t kGuess = 1, kColumnColumn = 2, kColumn = 4, kStatistics = 8, kIndex = 16, kAny = 31;
// Lies outside the five method bits, so OR-ing it in keeps the record of how the figure was
// obtained.
constexpr int16_t kBounded = 0x200;
// Doubles as a marker: sel_range_rule compares with this exact value, so a figure replaced by it
// must not be scaled or rounded before that test.
constexpr double kTiny = 0.000001;

bool is_range_op(uint8_t op) { return op == HOP_GT || op == HOP_GE || op == HOP_LT || op == HOP_LE; }
bool is_equality_op(uint8_t op) { return op == HOP_EQ || op == HOP_NE; }

// Overwrites the permission mask along with the figure. An estimator that still has to ask what
// was permitted copies est.source first (the permit locals below). Entry, position, version, word
// and flags stay as they were.
void set(a_sel_est &est, double s, int16_t source) {
    est.selectivity = s;
    est.source = source;
}

// Every answer in [0, 1] (an estimator's -1 never leaves it).
void clamp01(a_sel_est &est) {
    // The negated test also catches NaN, for which a plain "< 0" would be false.
    if (!(est.selectivity >= 0.0)) est.selectivity = 0.0;
    else if (est.selectivity > 1.0) est.selectivity = 1.0;
}

// Empties the caller's slot, so a handed-over histogram serves one estimate and the slot is free
// for a new one that EstimateComparison may put there.
IHistogram *take(IHistogram **derived) {
    if (derived == nullptr || *derived == nullptr) return nullptr;
    IHistogram *h = *derived;
    *derived = nullptr;
    return h;
}

// For the histogram reference an equality or range comparison returns when nobody wants to keep
// it; null is the usual case and is ignored.
void release(IHistogram *h) {
    if (h) h->Unref();
}

// With no rows the -1 falls outside [0, 1], which makes sel_range_rule skip its lower bound
// instead of dividing by zero.
double inverse(double rows) { return rows > 0 ? 1.0 / rows : -1.0; }

}  // namespace

void sel_range_rule(a_sel_est &est, double u) {
    double &s = est.selectivity;
    // Written as a negation so that -1 and NaN land here as well as 0.
    if (!(s > 0)) {
        s = kTiny;
        est.source |= kBounded;
    } else if (s > 1) {
        s = 1.0;
        est.source |= kBounded;
    }
    // A figure just replaced by kTiny is exempt from the lower bound. With 1000 rows (u = 0.001)
    // an estimate of 0.0001 is raised to 0.001, but an estimate of 0 stays at 0.000001.
    if (s != kTiny && u >= 0 && u <= 1 && s < u) {
        s = u;
        est.source |= kBounded;
    }
}

std::optional<a_est_index> cm_leading_index_key(IEstTable &table, uint32_t column_number) {
    if (table.IndexStatisticsKind() != 1) return std::nullopt;
    const std::vector<a_est_index> indexes = table.Indexes();
    // Points into the local copy of the index list, hence the result is returned by value.
    const a_est_index *best = nullptr;
    for (const a_est_index &ix : indexes) {
        // Indexes without key positions are passed over here because the callers dereference
        // positions without a test of their own.
        if (ix.key_columns.empty() || ix.key_columns[0] != column_number || ix.positions == nullptr) continue;
        if (best == nullptr) {
            best = &ix;
            continue;
        }
        // The last-choice bit outranks the key count: an unmarked index of five columns beats a
        // marked one of two. The count decides only between two indexes with the same mark, and
        // the strict comparison keeps the earlier on a tie.
        const bool best_last = best->flags & EST_INDEX_BIT7, this_last = ix.flags & EST_INDEX_BIT7;
        if (best_last && !this_last) best = &ix;
        else if (best_last == this_last && ix.key_columns.size() < best->key_columns.size()) best = &ix;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// ---- column figures ----

double SelectivityEstimator::Rows(IEstColumn &c) {
    IEstTable *t = c.Table();
    return t ? t->RowEstimate() : 0.0;
}

// Rows times the non-NULL share: 1000 rows with a NULL fraction of 0.2 give 800. It calls
// NullFraction, so nothing that NullFraction itself runs may call back here.
double SelectivityEstimator::NonNullRows(IEstColumn &c) {
    const double rows = Rows(c);
    const double f = NullFraction(c, nullptr);
    // An unknown fraction (-1) is no number to subtract: the rows stand.
    if (!(f >= 0.0)) return rows;
    return rows - rows * std::min(f, 1.0);
}

// The share of rows one value takes, or -1 when unknown. An empty table answers 0, which callers
// testing for -1 treat as a known density.
double SelectivityEstimator::Density(IEstColumn &c) {
    const double rows = Rows(c);
    if (rows <= 0) return 0.0;
    if (c.IsUnique()) return 1.0 / rows;
    const double d = stats_density(c);
    // Without statistics a table under five rows is taken as having distinct values: 4 rows give
    // 0.25.
    if (d == -1.0 && rows < 5) return 1.0 / rows;
    return d;
}

double SelectivityEstimator::DistinctCount(IEstColumn &c) { return freq_.DistinctCount(c); }

// ---- simple predicates ----

double SelectivityEstimator::NullFraction(IEstColumn &c, IHistogram **derived) {
    // A derived histogram answers alone, even with -1; the column is not consulted after it.
    if (IHistogram *h = take(derived)) return h->NullFraction();
    if (!c.IsNullable() || Rows(c) < 1) return 0.0;
    stats_load(c, 0, false);
    if (c.Holder().Flags() & STATS_PRESENT) {
        a_hist_use h = stats_resolve(c, false);
        // Statistics flagged as present that do not resolve give -1 (unknown), which is kept apart
        // from a true 0.
        return h ? h->NullFraction() : -1.0;
    }
    a_sel_est e;
    e.selectivity = 1.0;
    e.source = kAny;
    e.entry = 0;
    e.position = 0;
    e.version = 0;
    e.word = 10;
    // Bit 0 of flags is what EqualityWithValue tests before it lets the frequency table learn from
    // an index probe.
    e.flags = 7;
    // The probe flag is cleared by being read, so the index permission is given for one call per
    // setting of the flag. Otherwise the index is reached only if a histogram answer comes back
    // with word 0.
    if (!c.TakeIndexProbeFlag()) e.source = kStatistics;
    const a_hist_key null_key = a_hist_key::null_key();
    // The null right operand selects the IS NULL mode, in which the row count is used in place of
    // NonNullRows. Passing an operand here would lead back into NullFraction and recurse without
    // end.
    release(EqualityComparison(c, nullptr, nullptr, &null_key, e));
    // Just an index figure counts as knowledge of the NULLs; a density or a guess from the same
    // call is dropped and the column is taken to hold none.
    if ((e.source & kIndex) && e.selectivity != -1.0) return e.selectivity;
    return 0.0;
}

// Tries the derived histogram, then the column's own, then the equality chain with a NULL key, and
// ends with the guess 0.06.
void SelectivityEstimator::EstimateIsNull(const a_est_operand &operand, a_sel_est &est, IHistogram **derived) {
    if (IHistogram *h = take(derived)) {
        const double f = h->NullFraction();
        // An unknown fraction (-1) falls through to the column's own sources.
        if (f >= 0.0) {
            set(est, f, kStatistics);
            clamp01(est);
            return;
        }
    }
    set(est, 0.06, kGuess);
    IEstColumn *c = operand.column;
    if (c == nullptr) return;
    // Clears the low three flag bits; with bit 0 gone, EqualityWithValue does not pass this
    // estimate on for learning.
    if (!c->FeedbackAllowed()) est.flags &= uint8_t(~7);
    if (!c->IsNullable()) {
        set(est, 0.0, kColumn);
        est.flags &= uint8_t(~7);
        return;
    }
    const double rows = Rows(*c);
    if (rows < 1) {
        set(est, 0.0, kBounded);
        return;
    }
    const double u = 1.0 / rows;
    if (stats_load(*c, 0, false) && (c->Holder().Flags() & STATS_PRESENT)) {
        if (a_hist_use h = stats_resolve(*c, false)) {
            // The NULL fraction is asked for as "equal to the NULL key", which also fills in the
            // lookup outcome.
            h->EstimateCompare(HOP_EQ, a_hist_key::null_key(), est);
            if (est.selectivity != -1.0) {
                est.source = kStatistics;
                sel_range_rule(est, u);
                clamp01(est);
                return;
            }
        }
    }
    // The guess set above overwrote the permission mask, so it is opened again before the equality
    // chain reads it.
    est.source = kAny;
    const a_hist_key null_key = a_hist_key::null_key();
    release(EqualityComparison(*c, nullptr, nullptr, &null_key, est));
    // The chain's own fallback is a guess for ordinary values; IS NULL has its own, 0.06, raised
    // to one row's share in small tables. With 10 rows, u = 0.1 and the answer is 0.1.
    if (est.source & kGuess) {
        est.selectivity = 0.06;
        if (u >= 0 && u <= 1 && u > 0.06) {
            est.selectivity = u;
            est.source |= kBounded;
        }
    }
    clamp01(est);
}

void SelectivityEstimator::EstimateLike(const a_est_operand &column, const a_est_operand &pattern, a_sel_est &est) {
    set(est, 0.5, kGuess);
    // Without a column or a known pattern the guess of 0.5 just set is the answer.
    if (column.column == nullptr || !pattern.known) return;
    freq_.EstimateLike(*column.column, pattern.value, est, ctx_);
    // The frequency table reports "no answer" as -1; its per-column default then replaces the 0.5
    // and is still marked as a guess.
    if (est.selectivity == -1.0) {
        set(est, freq_.DefaultSelectivity(*column.column), kGuess);
    } else {
        est.source = kStatistics;
    }
    clamp01(est);
}

void SelectivityEstimator::DefaultEstimate(a_sel_est &est) {
    est.selectivity = 0.5;
    est.source = kGuess;
}

// Leaves a figure already marked bounded alone. Without that test a deliberate 0, as set for a
// column with no non-NULL rows, would be lifted to 0.000001.
void SelectivityEstimator::BoundBelowByRows(a_sel_est &est, IEstColumn &c) {
    if (est.source & kBounded) return;
    sel_range_rule(est, inverse(Rows(c)));
}

// Works down from a histogram to the index's key positions to the guess 0.06. A derived histogram
// shuts out the column's own statistics and its index, and its figures are not bounded by the
// column's row count.
void SelectivityEstimator::EstimateRange(IEstColumn *c, const a_est_operand &low, const a_est_operand &high,
                                         bool low_exclusive, bool high_exclusive, a_sel_est &est,
                                         a_hist_bound &high_rec, IHistogram **derived) {
    IHistogram *h = take(derived);
    const double rows = c ? Rows(*c) : 0.0;
    // Past this return c is non-null whenever h is null, which the dereferences of c below rely
    // on.
    if (h == nullptr && (c == nullptr || NonNullRows(*c) < 0.5)) {
        set(est, 0.0, kBounded);
        return;
    }
    // Saved because the histogram's answer overwrites est.source while the index permission is
    // still to be tested.
    const int16_t permit = est.source;
    bool answered = false, weak = false;
    if (low.known && high.known) {
        // Holds the resolved histogram for as long as the plain pointer hist is in use.
        a_hist_use own;
        IHistogram *hist = h;
        if (hist == nullptr && stats_load(*c, 0, false) && (c->Holder().Flags() & STATS_PRESENT)) {
            own = stats_resolve(*c, false);
            hist = own.get();
        }
        if (hist != nullptr && (permit & kStatistics)) {
            hist->EstimateRange(low.value, high.value, low_exclusive, high_exclusive, est, high_rec);
            if (est.selectivity != -1.0) {
                est.source = kStatistics;
                if (h == nullptr) sel_range_rule(est, inverse(rows));
                // Word 0 marks a histogram answer that an index may still improve on; with another
                // word the answer is final.
                if (est.word != 0) {
                    clamp01(est);
                    return;
                }
                answered = h == nullptr;
                weak = true;
            }
        }
        // A weak histogram answer opens the index even when the caller did not permit it.
        if (h == nullptr && (weak || (permit & kIndex))) {
            const std::optional<a_est_index> ix =
                c->Table() ? cm_leading_index_key(*c->Table(), c->ColumnNumber()) : std::nullopt;
            if (ix) {
                IKeyPositions &kp = *ix->positions;
                double a, b;
                // The range is the difference of two key fractions. With keys 1 to 10 and 3 to 5
                // inclusive, the ascending case takes 0.2 before 3 and 0.5 through 5, giving 0.3;
                // an exclusive low bound counts the 3 too and gives 0.2. In a descending index the
                // high value comes first, so the bounds swap roles: 0.8 - 0.5 = 0.3. An empty or
                // inverted span answers one row's share.
                if (!kp.Descending()) {
                    a = kp.Fraction(low.value, low_exclusive);
                    b = kp.Fraction(high.value, !high_exclusive);
                } else {
                    a = kp.Fraction(high.value, high_exclusive);
                    b = kp.Fraction(low.value, !low_exclusive);
                }
                set(est, a < b ? b - a : inverse(kp.TableRowEstimate()), kIndex);
                clamp01(est);
                return;
            }
        }
        // No index was found, so the column histogram's weak answer stands after all.
        if (answered) {
            clamp01(est);
            return;
        }
    }
    set(est, 0.06, kGuess);
    if (h == nullptr) sel_range_rule(est, inverse(rows));
    clamp01(est);
}

// Needs both bounds, and a column or a derived histogram; otherwise it answers the guess and
// clears the low flag bits. A bound that is present but not known goes on to EstimateRange, which
// guesses for it.
void SelectivityEstimator::EstimateBetween(const a_est_operand &column, const a_est_operand *low,
                                           const a_est_operand *high, bool low_exclusive, bool high_exclusive,
                                           a_sel_est &est, a_hist_bound &high_rec, IHistogram **derived) {
    const bool has_derived = derived != nullptr && *derived != nullptr;
    if ((column.column == nullptr && !has_derived) || low == nullptr || high == nullptr) {
        set(est, 0.06, kGuess);
        est.flags &= uint8_t(~7);
        return;
    }
    EstimateRange(column.column, *low, *high, low_exclusive, high_exclusive, est, high_rec, derived);
}

// ---- comparisons ----

void SelectivityEstimator::EqualityFromHistogram(IHistogram *h, const a_est_operand &value, a_sel_est &est) {
    // The permission must be tested before the lookup, since a successful one replaces the mask. A
    // -1 from the histogram falls to the guess, so no -1 leaves here.
    if (value.known && (est.source & kStatistics)) {
        h->EstimateCompare(HOP_EQ, value.value, est);
        if (est.selectivity != -1.0) {
            est.source = kStatistics;
            return;
        }
    }
    set(est, 0.05, kGuess);
}

void SelectivityEstimator::ComparisonFromHistogram(IHistogram *h, const a_est_operand &value, uint8_t op,
                                                   a_sel_est &est) {
    if (value.known && (est.source & kStatistics)) {
        h->EstimateCompare(op, value.value, est);
        if (est.selectivity != -1.0) {
            est.source = kStatistics;
            return;
        }
    }
    set(est, 0.25, kGuess);
}

// Picks the source by operand: a derived histogram first, then the left column, then a fixed
// guess. The value is passed on as a pointer that is null when it is not known at optimization
// time.
void SelectivityEstimator::EstimateComparison(const a_est_operand &left, const a_est_operand &right,
                                              const a_est_operand &value, uint8_t op, a_sel_est &est,
                                              IHistogram **derived) {
    IEstColumn *c = left.column;
    IHistogram *h = take(derived);
    const a_hist_key *v = value.known ? &value.value : nullptr;
    // Ranges and LIKE have their own estimators; here the selectivity stays as it came in and only
    // the source changes.
    if (op > 6) {
        est.source = kGuess;
        return;
    }
    IHistogram *made = nullptr;
    if (is_range_op(op)) {
        if (h) ComparisonFromHistogram(h, value, op, est);
        else if (c) made = RangeComparison(*c, left.quantifier, &right, v, op, est);
        else set(est, left.scalar_subquery || right.scalar_subquery ? 0.5 : 0.25, kGuess);
    } else if (is_equality_op(op)) {
        if (h) EqualityFromHistogram(h, value, est);
        else if (c) made = EqualityComparison(*c, left.quantifier, &right, v, est);
        else set(est, 0.05, kGuess);
        // "Not equal" is estimated as equality and then complemented, so 0.05 becomes 0.95. It has
        // to follow both equality branches.
        if (op == HOP_NE) est.selectivity = est.selectivity >= 1.0 ? 0.0 : 1.0 - est.selectivity;
    }
    // A join histogram goes to the caller through the slot emptied above, reference included; a
    // caller without a slot has it released here.
    if (made) {
        if (derived) *derived = made;
        else release(made);
    }
    clamp01(est);
}

// The form without a right operand, so there is no join or two-column path and no histogram to
// hand back.
void SelectivityEstimator::EstimateColumnComparison(const a_est_operand &column, const a_hist_key *value, uint8_t op,
                                                    a_sel_est &est) {
    IEstColumn *c = column.column;
    if (is_range_op(op)) {
        if (c && value) RangeWithValue(*c, *value, op, est);
        else set(est, column.scalar_subquery ? 0.5 : 0.25, kGuess);
    } else if (is_equality_op(op)) {
        if (c) {
            if (value) {
                // Not in IS NULL mode: a NULL value compares equal to nothing and gives 0.
                EqualityWithValue(*c, *value, false, false, est);
            } else {
                // No value to look up: one value's share, else the guess.
                const double d = Density(*c);
                if (d != -1.0) {
                    set(est, d, kColumn);
                } else {
                    set(est, 0.05, kGuess);
                }
                BoundBelowByRows(est, *c);
            }
        } else {
            set(est, 0.05, kGuess);
        }
        if (op == HOP_NE) est.selectivity = est.selectivity >= 1.0 ? 0.0 : 1.0 - est.selectivity;
    } else {
        est.source = kGuess;
        return;
    }
    clamp01(est);
}

// A null right means an IS NULL test, which counts against the rows instead of the non-NULL rows.
// Otherwise the order is two columns, subquery guess, unique or density figure, and last the value
// lookup. Returns a histogram only from the join path; the caller then owns the reference.
IHistogram *SelectivityEstimator::EqualityComparison(IEstColumn &c, const void *q, const a_est_operand *right,
                                                     const a_hist_key *value, a_sel_est &est) {
    const double rows = Rows(c);
    const double d = Density(c);
    const double n = right ? NonNullRows(c) : rows;
    // Comparing with a NULL value through "=" keeps no row, whereas the IS NULL mode must let the
    // NULL key through.
    if (n < 0.5 || (right && value && value->is_null())) {
        set(est, 0.0, kBounded);
        return nullptr;
    }
    const double t = ceil(n);
    const double u = 1.0 / rows;
    if (right) {
        if ((est.source & kColumnColumn) && right->column) {
            IEstColumn &c2 = *right->column;
            // Without a quantifier, or with a different one, the two columns are taken as
            // belonging to different table instances, and the figure is then a share of row pairs.
            if (right->quantifier == nullptr || right->quantifier != q) return JoinColumnEstimate(est, HOP_EQ, c, c2, rows, t);
            // Two columns of one table instance (kept as the design gives it:
            // the larger of the two distinct shares).
            const double dc = c.IsUnique() ? t : DistinctCount(c);
            const double dc2 = c2.IsUnique() ? t : DistinctCount(c2);
            const double tp = t / rows;
            if (dc == -1.0 || dc2 == -1.0) set(est, tp, kBounded);
            else set(est, std::max(dc2 / rows, dc / rows), kColumnColumn);
            sel_range_rule(est, u);
            // A row whose column is NULL cannot satisfy the equality, so the non-NULL share is the
            // ceiling: 30 non-NULL rows of 1000 cap an estimate of 0.05 at 0.03.
            if (tp >= 0 && tp <= 1 && tp < est.selectivity) {
                est.selectivity = tp;
                est.source |= kBounded;
            }
            return nullptr;
        }
        if ((est.source & kGuess) && right->contains_subquery) {
            set(est, 0.5, kGuess);
            est.flags &= uint8_t(~7);
            return nullptr;
        }
        if (est.source & kColumn) {
            // At most one row of a unique column can match, so 1 / rows is used without looking
            // the value up.
            if (c.IsUnique()) {
                set(est, u, kBounded | kColumn);
                est.flags &= uint8_t(~7);
                BoundBelowByRows(est, c);
                return nullptr;
            }
            // The density answers only when there is no value; a known value is worth a histogram
            // lookup.
            if (value == nullptr && d != -1.0) {
                set(est, d, kColumn);
                BoundBelowByRows(est, c);
                return nullptr;
            }
        }
    }
    if (value) {
        // The reestimate argument is true when a value was supplied although the right operand
        // itself is not marked known.
        EqualityWithValue(c, *value, right == nullptr, right != nullptr && !right->known, est);
        return nullptr;
    }
    // Nothing could be looked up: unless this is a scalar subquery, the selectivity the record
    // came in with is kept and merely bounded.
    if (right && right->scalar_subquery) set(est, 0.5, kGuess);
    BoundBelowByRows(est, c);
    return nullptr;
}

// Tries histogram, index, density and default in that order. In IS NULL mode the key is the NULL
// key and the shares are of all rows.
void SelectivityEstimator::EqualityWithValue(IEstColumn &c, const a_hist_key &value, bool is_null_mode,
                                             bool reestimate, a_sel_est &est) {
    const double rows = Rows(c);
    const double d = Density(c);
    const double n = is_null_mode ? rows : NonNullRows(c);
    if (n < 0.5 || (value.is_null() && !is_null_mode)) {
        set(est, 0.0, kBounded);
        return;
    }
    const int16_t permit = est.source;
    bool remembered = false;
    bool to_index = false;
    if (permit & kStatistics) {
        freq_.EstimateCompare(c, HOP_EQ, value, est, ctx_);
        if (est.selectivity != -1.0) {
            est.source = kStatistics;
            sel_range_rule(est, inverse(rows));
            // Word 0 means the figure is kept as a fallback while the index is tried, with or
            // without the index permission.
            if (est.word != 0) return;
            remembered = true;
            to_index = true;
        }
    }
    if (!remembered) to_index = (permit & kIndex) != 0;
    if (to_index) {
        const std::optional<a_est_index> ix =
            c.Table() ? cm_leading_index_key(*c.Table(), c.ColumnNumber()) : std::nullopt;
        if (!ix) {
            if (remembered) return;
        } else {
            IKeyPositions &kp = *ix->positions;
            double s;
            // NULLs sort lowest. With 2 NULLs in 10 keys, an ascending index has 0.2 of its keys
            // through NULL; a descending one has 0.8 before NULL, and the complement is 0.2 again.
            if (is_null_mode) {
                s = kp.Fraction(value, !kp.Descending());
                if (kp.Descending()) s = s >= 1.0 ? 0.0 : 1.0 - s;
            } else {
                // Keys up to and including the value less the keys before it leaves those equal to
                // it: 0.5 - 0.3 = 0.2.
                s = fabs(kp.Fraction(value, true) - kp.Fraction(value, false));
            }
            set(est, s, kIndex);
            clamp01(est);
            // The index figure is passed on for learning just when the histogram had no answer of
            // its own, the column allows feedback, and bit 0 of flags is still set.
            if (c.FeedbackAllowed() && !remembered && (est.flags & 1))
                freq_.LearnFromComparison(c, value, reestimate, HOP_EQ, est, est.selectivity, true, ctx_);
            return;
        }
    }
    set(est, d, kColumn);
    // With no density either, the frequency table's default for the column is used, and 0.05 if
    // that is unknown too.
    if (d == -1.0) {
        const double g = freq_.DefaultEquality(c);
        set(est, g == -1.0 ? 0.05 : g, kGuess);
    }
    BoundBelowByRows(est, c);
}

// Same order as the equality lookup, but the last resort is the guess 0.25 and not the density.
// Every path clamps before returning.
void SelectivityEstimator::RangeWithValue(IEstColumn &c, const a_hist_key &value, uint8_t op, a_sel_est &est) {
    const double rows = Rows(c);
    const int16_t permit = est.source;
    bool remembered = false;
    bool to_index = (permit & kIndex) != 0;
    if (permit & kStatistics) {
        freq_.EstimateCompare(c, op, value, est, ctx_);
        if (est.selectivity != -1.0) {
            est.source = kStatistics;
            sel_range_rule(est, inverse(rows));
            if (est.word != 0) {
                clamp01(est);
                return;
            }
            remembered = true;
            to_index = true;
        }
    }
    if (to_index) {
        const std::optional<a_est_index> ix =
            c.Table() ? cm_leading_index_key(*c.Table(), c.ColumnNumber()) : std::nullopt;
        if (!ix) {
            // Without an index the histogram's weak figure is still better than the guess.
            if (remembered) {
                clamp01(est);
                return;
            }
        } else {
            IKeyPositions &kp = *ix->positions;
            // Fraction counts keys from the front of the index, so two choices are needed: whether
            // keys equal to the value count, and whether the complement is wanted. With ascending
            // keys 1 to 10 and value 3, "<" is 0.2, "<=" 0.3, ">" 1 - 0.3 = 0.7 and ">=" 1 - 0.2 =
            // 0.8. Descending order flips both choices: ">" is then the 0.7 found directly before
            // 3.
            bool flag = op == HOP_GT || op == HOP_LE;
            if (kp.Descending()) flag = !flag;
            double s = kp.Fraction(value, flag);
            const bool complement = kp.Descending() ? (op == HOP_LT || op == HOP_LE) : (op == HOP_GT || op == HOP_GE);
            if (complement) s = s >= 1.0 ? 0.0 : 1.0 - s;
            set(est, s, kIndex);
            clamp01(est);
            return;
        }
    }
    set(est, 0.25, kGuess);
    sel_range_rule(est, inverse(rows));
    clamp01(est);
}

// The range counterpart of EqualityComparison. A NULL value gives 0 because no order comparison
// with NULL is true.
IHistogram *SelectivityEstimator::RangeComparison(IEstColumn &c, const void *q, const a_est_operand *right,
                                                  const a_hist_key *value, uint8_t op, a_sel_est &est) {
    const double n = NonNullRows(c);
    if (n < 0.5 || (value && value->is_null())) {
        set(est, 0.0, kBounded);
        return nullptr;
    }
    est.selectivity = 0.25;
    const double rows = Rows(c);
    if ((est.source & kColumnColumn) && right && right->column) {
        IEstColumn &c2 = *right->column;
        // The join estimate uses its last argument only for equality, so the count is passed here
        // without rounding up.
        if (right->quantifier == nullptr || right->quantifier != q) return JoinColumnEstimate(est, op, c, c2, rows, n);
        const double dc = c.IsUnique() ? n : DistinctCount(c);
        const double dc2 = c2.IsUnique() ? n : DistinctCount(c2);
        const double share = n / rows;
        if (dc == -1.0 || dc2 == -1.0) {
            set(est, share, kBounded);
        } else {
            // Takes the larger distinct share off and gives half of the rest to the comparison,
            // whichever of the four it is. With 10 and 50 distinct values in 1000 rows, m is 0.05
            // and the answer 0.475.
            const double m = std::max(dc / rows, dc2 / rows);
            set(est, m >= 1.0 ? 0.0 : (1.0 - m) * 0.5, kColumnColumn);
        }
        sel_range_rule(est, inverse(rows));
        // Rows with a NULL in the column cannot qualify, so their share caps the figure.
        if (share >= 0 && share <= 1 && share < est.selectivity) {
            est.selectivity = share;
            est.source |= kBounded;
        }
        return nullptr;
    }
    if (value) {
        RangeWithValue(c, *value, op, est);
        return nullptr;
    }
    est.source = kGuess;
    if (right && right->scalar_subquery) est.selectivity = 0.5;
    sel_range_rule(est, inverse(rows));
    return nullptr;
}

// The figure is a share of the rows1 * rows2 pairs. Equality with a unique or nearly unique side
// is computed from row counts; other cases join the two histograms, then fall back on densities or
// a guess. The returned histogram, if there is one, belongs to the caller.
IHistogram *SelectivityEstimator::JoinColumnEstimate(a_sel_est &est, uint8_t op, IEstColumn &c1, IEstColumn &c2,
                                                     double rows1, double t1) {
    est.source = kColumnColumn;
    const double rows2 = Rows(c2);
    const double m2 = NonNullRows(c2);
    if (m2 < 0.5) {
        set(est, 0.0, kBounded | kColumnColumn);
        return nullptr;
    }
    const double t2 = ceil(m2);
    // Means "no answer yet" to the fallback test after the histogram join.
    est.selectivity = -1.0;
    a_hist_use h1, h2;
    if (c1.TypeId() == c2.TypeId()) {
        if (stats_load(c1, 0, false) && (c1.Holder().Flags() & STATS_PRESENT)) h1 = stats_resolve(c1, false);
        if (stats_load(c2, 0, false) && (c2.Holder().Flags() & STATS_PRESENT)) h2 = stats_resolve(c2, false);
    }
    const bool usable = h1 && h2;
    const double d1 = Density(c1), d2 = Density(c2);
    const bool u1 = c1.IsUnique(), u2 = c2.IsUnique();
    bool n1 = u1, n2 = u2;
    // When neither column is declared unique, one averaging fewer than two rows per value counts
    // as unique: in 1000 rows, a density below 0.002.
    if (!u1 && !u2) {
        n1 = d1 != -1.0 && d1 < 2.0 / rows1;
        n2 = d2 != -1.0 && d2 < 2.0 / rows2;
    }
    const double P = rows1 * rows2;
    if (op == HOP_EQ) {
        // Each row finds at most one partner, so the smaller side limits the matches: 100 and 1000
        // rows give 100 / 100000 = 0.001.
        if (n1 && n2) {
            set(est, std::min(t2, t1) / P, kStatistics);
            clamp01(est);
            return nullptr;
        }
        if (n1) {
            // Each row of c2 has at most one partner in c1, giving t2 matches. If c2 has more
            // distinct values than c1 has rows, only t1 / D of them can match. With t1 = 100, t2 =
            // 1000 and D = 200, that is 500 matches in 100000 pairs, or 0.005 instead of 0.01.
            const double D = DistinctCount(c2);
            set(est, D != -1.0 && D > t1 ? t1 * t2 / (D * P) : t2 / P, kStatistics);
            clamp01(est);
            return nullptr;
        }
        // The mirror case, with the roles of the two columns exchanged.
        if (n2) {
            const double D = DistinctCount(c1);
            set(est, D != -1.0 && D > t2 ? t2 * t1 / (D * P) : t1 / P, kStatistics);
            clamp01(est);
            return nullptr;
        }
    }
    IHistogram *derived = nullptr;
    if (usable) {
        derived = h1->EstimateJoin(est, op, h2.get());
        // The lower bound is one pair of rows, not one row of either table.
        if (est.selectivity != -1.0) sel_range_rule(est, inverse(P));
    }
    if (est.selectivity == -1.0) {
        if (op == HOP_EQ && d1 != -1.0 && d2 != -1.0) {
            // The smaller density belongs to the column with more distinct values: 0.01 and 0.002
            // give 0.002.
            est.selectivity = std::min(d1, d2);
        } else {
            set(est, op == HOP_EQ ? 0.05 : 0.5, kGuess);
        }
        sel_range_rule(est, inverse(P));
    }
    clamp01(est);
    return derived;
}

// ---- distinct values ----

double SelectivityEstimator::EstimateDistinctValues(const std::vector<a_est_operand> &expressions) {
    if (expressions.empty()) return -1.0;
    double r = -1.0, w = 0.0;
    IEstTable *T = nullptr;
    bool any_column = false;
    int v = 0;
    std::vector<double> D;
    for (const a_est_operand &e : expressions) {
        // A constant adds no combinations; a list of constants alone answers 1.
        if (e.constant) {
            if (r == -1.0) r = 1.0;
            continue;
        }
        IEstColumn *c = e.column;
        if (c == nullptr) return -1.0;
        if (!any_column) {
            any_column = true;
            T = c->Table();
            if (T == nullptr) return 0.0;
            const double f = NullFraction(*c, nullptr);
            w = (1.0 - (f >= 0.0 ? std::min(f, 1.0) : 0.0)) * T->RowEstimate();
            if (w < 1) return w;
            D.assign(T->ColumnCount(), 0.0);
        } else if (c->Table() != T) {
            // Counts from two tables cannot be combined here, so the answer is unknown.
            return -1.0;
        }
        ++v;
        const uint32_t k = c->ColumnNumber();
        if (k >= D.size()) D.resize(k + 1, 0.0);
        // D is indexed by column number: 0 means not in the list or already accounted for, -1 an
        // unknown count.
        D[k] = c->IsUnique() ? w : DistinctCount(*c);
    }
    if (!any_column) return r;
    const std::vector<a_est_index> indexes = T->Indexes();
    // True while each key column still awaits its count. Consumed columns are zeroed, so an index
    // overlapping one already taken no longer qualifies.
    auto covered = [&](const a_est_index &ix) {
        if (ix.key_columns.empty()) return false;
        for (uint32_t k : ix.key_columns)
            if (k >= D.size() || D[k] == 0.0) return false;
        return true;
    };
    // A unique key inside the list already tells the rows apart, so further columns cannot add
    // combinations.
    for (const a_est_index &ix : indexes)
        if ((ix.flags & EST_INDEX_UNIQUE) && covered(ix)) return w;
    double c = 1.0;
    // Greedy: each round takes the widest covered index, stopping early at one that spans the v
    // columns still open.
    while (v > 0) {
        const a_est_index *taken = nullptr;
        for (const a_est_index &ix : indexes) {
            if ((ix.flags & EST_INDEX_VIRTUAL) || ix.distinct_keys == EST_DISTINCT_UNKNOWN || !covered(ix)) continue;
            if (taken == nullptr || ix.key_columns.size() > taken->key_columns.size()) taken = &ix;
            if (int(ix.key_columns.size()) == v) {
                taken = &ix;
                break;
            }
        }
        double factor = 0;
        if (taken) {
            factor = taken->distinct_keys;
        } else {
            // No index has a usable key count. A marked index may still stand for its columns if
            // at least one of their counts is unknown; its factor is w, so with c still at 1 the
            // cap is reached and w returned.
            for (const a_est_index &ix : indexes) {
                if (!(ix.flags & EST_INDEX_BIT7) || !covered(ix)) continue;
                bool unknown = false;
                for (uint32_t k : ix.key_columns) unknown = unknown || D[k] == -1.0;
                if (!unknown) continue;
                if (taken == nullptr || ix.key_columns.size() > taken->key_columns.size()) taken = &ix;
                if (int(ix.key_columns.size()) == v) {
                    taken = &ix;
                    break;
                }
            }
            if (taken == nullptr) break;
            factor = w;
        }
        c *= factor;
        if (c >= w) return w;
        // Marks the index's columns as accounted for; without this the final product would count
        // them a second time.
        for (uint32_t k : taken->key_columns) {
            if (D[k] != 0.0) --v;
            D[k] = 0.0;
        }
    }
    // Columns no index covered are multiplied in singly, and one unknown count makes the whole
    // answer unknown. An index with 50 distinct keys and a leftover column with 4 values give 200,
    // cut to 150 if w is 150.
    for (double d : D) {
        if (d == -1.0) return -1.0;
        if (d != 0.0) c *= d;
    }
    return std::min(c, w);
}
