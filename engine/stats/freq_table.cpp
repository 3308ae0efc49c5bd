// The frequency table's operations (see freq_table.h): estimates
// forwarded to the column's histogram, CREATE STATISTICS over one scan of
// the table with a builder per column, LOAD and DROP STATISTICS, the merges
// of changed rows, and the feedback rules: which observations are learned,
// and the first histogram seeded from one.
#include <math.h>

#include <memory>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/tuning.h"
#include "engine/request/conn_settings.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/stats/freq_table.h"
#include "engine/stats/idle_flush.h"
#include "engine/stats/stats_exclusive.h"
#include "engine/stats/stats_builder.h"
#include "utils/tasking/rwlock.h"
#include "utils/tasking/task.h"

namespace {

bool memory_only(const IStatsColumn &c) { return c.TableKind() == 3 || c.TableKind() == 4; }

// The holder's histogram with the lock held exclusively by the caller.
IHistogram *held(a_column_stats &s) { return static_cast<IHistogram *>(s.histogram); }

// Installs h as the holder's histogram (the lock held exclusively).
void install(a_column_stats &s, IHistogram *h) {
    IHistogram *old = held(s);
    __atomic_store_n(&s.histogram, static_cast<a_column_histogram *>(h), __ATOMIC_RELEASE);
    s.SetFlags(STATS_INSTALLED | STATS_CHECKED);
    if (old && old != h) {
        old->Orphan();
        old->Unref();
    }
}

// Detaches the holder's histogram (the lock held exclusively); the caller
// drops the holder's reference once the lock is let go.
IHistogram *detach(a_column_stats &s) {
    IHistogram *h = held(s);
    if (h) h->Orphan();
    __atomic_store_n(&s.histogram, static_cast<a_column_histogram *>(nullptr), __ATOMIC_RELEASE);
    s.ClearFlags(STATS_PRESENT | STATS_RESIDENT | STATS_USED);
    return h;
}

constexpr int kSqlHistogramTooLarge = 165, kSqlBadStatistics = 386;

// The connection's internal switch "yield_during_create_stats": a build
// lets its task yield once while it holds the column's lock, so that a
// test can meet the lock held.
void yield_if_asked() {
    Connection *conn = conn_current();
    if (conn == nullptr || tuning_flag_is_set(conn_internal_options(conn), "yield_during_create_stats") != 1) return;
    if (Task *t = tsk_current()) tsk_yield_if_due(t, 0);
}

}  // namespace

BrenloFreqTable::BrenloFreqTable(Database *db, IHistRandom *random, IIdleFlushTarget *target)
    : db_(db), random_(random) {
    if (target) idle_ = new IdleHistogramFlush(db, target);
}

BrenloFreqTable::~BrenloFreqTable() {
    StopIdleFlush();
    delete idle_;
}

void BrenloFreqTable::StopIdleFlush() {
    if (idle_) idle_->Stop();
}

IHistogram *BrenloFreqTable::NewHistogram(IStatsColumn &c, Histogram *builder, const a_stats_options *options) {
    const int steps = options ? options->steps : -1;
    if (c.KeepsStringHistogram()) {
        auto *h = new StringHistogram(&c);
        h->BuildFromBuilder(builder, steps);
        return h;
    }
    auto *h = new NormalHistogram(&c);
    h->BuildFromStatistics(builder, steps);
    return h;
}

Histogram *BrenloFreqTable::NewBuilder(IStatsColumn &c, bool sampler) {
    const bool string_flag = c.KeepsStringHistogram();
    return hist_new_builder(c.DomainAllowsStatistics(), 100, string_flag,
                            string_flag ? HIST_FORMAT_STRING : HIST_FORMAT_NEW, sampler,
                            floor(c.TableRowCount()), random_, c.Collation());
}

double BrenloFreqTable::DistinctCount(IStatsColumn &c) {
    if (a_hist_use h = stats_resolve(c, false)) return h->DistinctCount(nullptr);
    const double ix = c.IndexDistinctCount();
    if (ix >= 0) return ix;
    const double d = c.Holder().density;
    return d != -1.0 && d != 0.0 ? 1.0 / d : -1.0;
}

void BrenloFreqTable::EstimateCompare(IStatsColumn &c, uint8_t op, const a_hist_key &value, a_sel_est &est, int) {
    a_hist_use h = stats_may_have_statistics(c) ? stats_resolve(c, false) : a_hist_use();
    if (!h) {
        est.selectivity = -1.0;
        return;
    }
    h->EstimateCompare(op, value, est);
}

void BrenloFreqTable::EstimateLike(IStatsColumn &c, const a_hist_key &pattern, a_sel_est &est, int) {
    a_hist_use h = stats_may_have_statistics(c) ? stats_resolve(c, false) : a_hist_use();
    if (!h) {
        est.selectivity = -1.0;
        return;
    }
    h->EstimateLike(pattern, est);
}

double BrenloFreqTable::DefaultSelectivity(IStatsColumn &c) {
    a_hist_use h = stats_may_have_statistics(c) ? stats_resolve(c, false) : a_hist_use();
    return h ? h->DefaultSelectivity() : 0.5;
}

void BrenloFreqTable::CountHit(IStatsColumn &c, const a_hist_key &value, int n) {
    if (a_hist_use h = stats_resolve(c, false)) h->CountHit(value, n);
}

void BrenloFreqTable::DropColumnStatistics(IStatsColumn &c, bool keep) {
    a_column_stats &s = c.Holder();
    // The row is deleted inside the exclusive section, entered before the
    // lock. Under the lock held exclusively: a user holds a reference, never
    // a pointer read without the lock, so the object outlives every use.
    StatsExclusiveSection exclusive;
    tsk_rwlock_exclusive(&s.lock);
    stats_load(c, 0, true);
    s.density = -1.0;
    IHistogram *dropped = nullptr;
    if (keep) {
        if (IHistogram *h = held(s)) h->ForgetDensity();
    } else {
        dropped = detach(s);
        bool found = false;
        if (a_catalog_cursor *cur = stats_open_row(c, &found)) {
            if (found) catcur_delete_row(cur, 0, 0);
            catcur_free(cur);
        }
    }
    tsk_rwlock_release(&s.lock);
    if (dropped) dropped->Unref();
}

void BrenloFreqTable::BuildColumnStatistics(IStatsColumn &c, Histogram *builder, const a_stats_options *options,
                                            int ctx) {
    if (!stats_may_have_statistics(c) || c.DatabaseReadOnly()) return;
    a_column_stats &s = c.Holder();
    // The new histogram's row may be written with the lock held: inside the
    // exclusive section, entered before the lock.
    StatsExclusiveSection exclusive;
    tsk_rwlock_exclusive(&s.lock);
    stats_load(c, 0, true);
    IHistogram *existing = held(s);
    yield_if_asked();
    IHistogram *fresh = NewHistogram(c, builder, options);
    if (existing && existing->IsNumeric() == fresh->IsNumeric()) {
        // The same object stays in the holder with the new contents.
        existing->TakeOver(fresh);
        s.SetFlags(STATS_USED);
        fresh->Unref();
        tsk_rwlock_release(&s.lock);
        s.SetFlags(STATS_CHANGED);
        FlushColumn(c, ctx, false, false);
        return;
    }
    if (existing || memory_only(c)) {
        // A histogram of the other class (the column's type changed), or a
        // table whose statistics stay in memory: the new one is installed.
        install(s, fresh);
        tsk_rwlock_release(&s.lock);
        if (!memory_only(c)) {
            s.SetFlags(STATS_CHANGED);
            FlushColumn(c, ctx, false, false);
        }
        return;
    }
    // No histogram yet: the row is written and the next use loads it.
    s.ClearFlags(STATS_CHECKED);
    fresh->Flush(ctx, 0);
    fresh->Unref();
    tsk_rwlock_release(&s.lock);
}

void BrenloFreqTable::CreateStatistics(const std::vector<IStatsColumn *> &columns, IStatsRowSource &rows,
                                       const a_stats_options *options, int ctx) {
    if (columns.empty()) return;
    std::vector<std::unique_ptr<Histogram>> builders(columns.size());
    for (size_t k = 0; k < columns.size(); ++k) builders[k].reset(NewBuilder(*columns[k], true));
    while (rows.NextRow()) {
        for (size_t k = 0; k < columns.size(); ++k) {
            Histogram *b = builders[k].get();
            if (b == nullptr) continue;
            const a_value *v = rows.StringValue(k);
            if (v != nullptr && columns[k]->KeepsStringHistogram())
                static_cast<ExactHistogram *>(b)->AddString(*v);
            else
                b->Add(rows.Key(k));
        }
    }
    for (size_t k = 0; k < columns.size(); ++k) {
        if (builders[k] && !err_pending()) BuildColumnStatistics(*columns[k], builders[k].get(), options, ctx);
        builders[k].reset();
    }
}

void BrenloFreqTable::ApplyInserts(IStatsColumn &c, Histogram *builder, double n, double m) {
    if (!stats_may_have_statistics(c)) return;
    a_column_stats &s = c.Holder();
    stats_lock_loaded(c);
    if (IHistogram *h = held(s))
        h->ApplyDelta(builder, n, 1, m);
    else
        install(s, NewHistogram(c, builder, nullptr));
    tsk_rwlock_release(&s.lock);
}

void BrenloFreqTable::ApplyDeletes(IStatsColumn &c, Histogram *builder, double n, double m) {
    if (!stats_may_have_statistics(c) || !stats_load(c, 0, false)) return;
    a_column_stats &s = c.Holder();
    stats_lock_loaded(c);
    if (IHistogram *h = held(s)) h->ApplyDelta(builder, n, 2, m);
    tsk_rwlock_release(&s.lock);
}

void BrenloFreqTable::ApplyUpdates(IStatsColumn &c, Histogram *olds, Histogram *news, double n, double m) {
    if (!stats_may_have_statistics(c) || !stats_load(c, 0, false)) return;
    a_column_stats &s = c.Holder();
    stats_lock_loaded(c);
    if (IHistogram *h = held(s)) h->ApplyDelta(olds, n, 6, m);
    if (IHistogram *h = held(s)) h->ApplyDelta(news, n, 4, m);
    tsk_rwlock_release(&s.lock);
}

void BrenloFreqTable::LoadStatistics(IStatsColumn &c, const a_hist_description &d, int ctx) {
    if (c.LoadStatisticsSuppressed() || !stats_may_have_statistics(c)) return;
    a_column_stats &s = c.Holder();
    StatsExclusiveSection exclusive;
    tsk_rwlock_exclusive(&s.lock);
    stats_load(c, 0, true);
    IHistogram *h = held(s);
    if (h == nullptr) h = NewHistogram(c, nullptr, nullptr);
    if (h->LoadFromDescription(d)) {
        if (held(s) != h) install(s, h);
        s.SetFlags(STATS_INSTALLED);
        h->Flush(ctx, 0);
        tsk_rwlock_release(&s.lock);
        return;
    }
    IHistogram *dropped = detach(s);
    tsk_rwlock_release(&s.lock);
    if (dropped) {
        dropped->Unref();
    } else {
        h->Orphan();
        h->Unref();
    }
    // A description that does not fit fails the statement with its own
    // error (the histogram-too-large error stays pending); any other
    // refusal with 386.
    if (err_pending() && err_current_index() == kSqlHistogramTooLarge) return;
    err_raise(kSqlBadStatistics);
}

void BrenloFreqTable::FlushColumn(IStatsColumn &c, int ctx, bool evict, bool keep_changed) {
    if (memory_only(c)) return;
    stats_flush(c, ctx, evict, keep_changed);
}

int BrenloFreqTable::SkipFeedback(IStatsColumn &c, const a_hist_key &value, uint8_t *op, const a_sel_est &est,
                                  double *observed) {
    if (!stats_may_have_statistics(c)) return 1;
    if (!value.is_null() && c.IsUnique() && (*op == HOP_EQ || *op == HOP_NE)) return 1;
    if (stats_load(c, 0, false) && (c.Holder().Flags() & STATS_PRESENT)) return 0;
    // No histogram yet: a first one only from a table of 5 rows or more,
    // and only from an observation that says something new.
    if (c.TableRowCount() < 5) return 1;
    if (est.source != SEL_SOURCE_INDEX && fabs(*observed - est.selectivity) < 1e-6) return 1;
    if (value.is_null()) return 0;
    if (*op == HOP_NE) {
        *op = HOP_EQ;
        *observed = 1.0 - *observed;
    }
    if (*op == HOP_EQ) return *observed < 0.01 ? 1 : 0;
    if (*op == HOP_LIKE) return 0;
    if (!c.KeepsStringHistogram()) return 0;
    return *observed < 0.01 ? 1 : 0;
}

// A column without a histogram gets one seeded from the observation
// (checked again under the holder's lock: two tasks learning at once make
// one histogram). False when the seed took nothing (the learning ends);
// *seeded tells whether this call made the histogram.
bool BrenloFreqTable::SeedIfAbsent(IStatsColumn &c, bool *seeded, const std::function<uint32_t(IHistogram *)> &seed) {
    a_column_stats &s = c.Holder();
    if (!(s.Flags() & STATS_CHECKED)) stats_load(c, 0, false);
    if (s.Flags() & STATS_PRESENT) return true;
    stats_lock_loaded(c);
    if (s.Flags() & STATS_PRESENT) {
        tsk_rwlock_release(&s.lock);
        return true;
    }
    IHistogram *h = NewHistogram(c, nullptr, nullptr);
    install(s, h);
    const uint32_t r = seed(h);
    tsk_rwlock_release(&s.lock);
    if (r == 0) return false;
    *seeded = true;
    return true;
}

void BrenloFreqTable::LearnFromComparison(IStatsColumn &c, const a_hist_key &value, bool reestimate, uint8_t op,
                                          a_sel_est &est, double observed, bool always, int) {
    if (SkipFeedback(c, value, &op, est, &observed)) return;
    bool seeded = false;
    if (!SeedIfAbsent(c, &seeded, [&](IHistogram *h) { return h->SeedFromComparison(op, value, false, observed, -1.0); }))
        return;
    if (a_hist_use h = stats_resolve(c, false)) h->LearnFromComparison(op, value, reestimate, est, observed, always);
    if (seeded) est.source = SEL_SOURCE_INDEX;
}

void BrenloFreqTable::LearnFromLike(IStatsColumn &c, const a_hist_key &pattern, bool reestimate, a_sel_est &est,
                                    double observed, bool always, int ctx) {
    if (!c.KeepsStringHistogram()) return;
    LearnFromComparison(c, pattern, reestimate, HOP_LIKE, est, observed, always, ctx);
}

void BrenloFreqTable::LearnFromRange(IStatsColumn &c, const a_hist_key &low, const a_hist_key &high,
                                     bool reestimate, bool low_exclusive, bool high_exclusive, a_sel_est &est,
                                     a_hist_bound &high_rec, double observed, bool always, int) {
    if (low.is_null() || high.is_null()) return;
    uint8_t code = 64;  // no comparison: only the general tests apply
    if (SkipFeedback(c, low, &code, est, &observed)) return;
    bool seeded = false;
    if (!SeedIfAbsent(c, &seeded, [&](IHistogram *h) {
            return h->SeedFromRange(low, high, low_exclusive, high_exclusive, false, observed, -1.0);
        }))
        return;
    if (a_hist_use h = stats_resolve(c, false))
        h->LearnFromRange(low, high, reestimate, low_exclusive, high_exclusive, est, high_rec, observed, always);
    if (seeded) est.source = SEL_SOURCE_INDEX;
}
