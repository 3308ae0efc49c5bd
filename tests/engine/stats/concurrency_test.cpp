// The column lock under real threads: readers estimating and counting hits
// (counters created through an upgrade of the shared lock, then added to
// while shared) beside a writer that rebuilds the entries exclusively. No
// hit is lost and no reader sees a half-written histogram. Join estimates
// crossing the same pair of columns from both sides while writers queue on
// both locks end (a watchdog bounds the wait), and the entries keep their
// invariants. The same for numeric columns, whose join estimates hold both
// locks exclusively, beside tasks that estimate, learn from feedback and
// merge changed rows into the same columns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "stats_support.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_clock.h"
#include "utils/tasking/task_system.h"

using namespace stats_test;

namespace {

struct Body {
    std::function<void()> fn;
    std::atomic<int> done{0};
};

void body_entry(uintptr_t p) {
    Body *b = reinterpret_cast<Body *>(p);
    b->fn();
    b->done.store(1);
}

bool finished(Body &b, Task *t, int limit_ms = 240000) {
    for (int waited = 0; waited < limit_ms; waited += 2) {
        if (b.done.load() && tsk_task_done(t)) return true;
        usleep(2000);
    }
    return false;
}

TEST(HistogramConcurrency, HitsAndEstimatesBesideAWriter) {
    TestColumn col;
    Column c;
    for (int i = 0; i < 4000; ++i) c.push_back(i % 1000);
    auto h = build(col, c);
    col.rows = 1e9;  // counters never exceed the rows
    const int kReaders = 6, kHits = 20000;
    std::atomic<int> bad{0}, stop{0}, rebuilds{0};
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<Task *> tasks;
    for (int r = 0; r < kReaders; ++r) {
        auto b = std::make_unique<Body>();
        b->fn = [&, r] {
            // The hits begin once the writer runs: on a loaded machine the
            // readers could otherwise all be done before it was scheduled
            // once.
            while (rebuilds.load() == 0) tsk_current()->Yield();
            for (int k = 0; k < kHits; ++k) {
                // Every hit lands inside the entries: value 500 + small offset.
                h->CountHit(a_hist_key::of(500 + (k + r) % 3, 1), 1);
                if (k % 8 == 0) {
                    a_sel_est e;
                    h->EstimateCompare(HOP_LE, a_hist_key::of(500, 1), e);
                    if (!(e.selectivity >= 0.3 && e.selectivity <= 0.7)) ++bad;
                }
            }
        };
        tasks.push_back(tsk_create_task(body_entry, reinterpret_cast<uintptr_t>(b.get()), 256 * 1024, "reader"));
        bodies.push_back(std::move(b));
    }
    // The writer: folds nothing, but rewrites the entries in place under the
    // exclusive lock (a compaction that changes no frequency balance).
    auto w = std::make_unique<Body>();
    w->fn = [&] {
        while (!stop.load()) {
            tsk_rwlock_exclusive(&col.lock);
            uint16_t n = h->count();
            for (uint16_t i = 1; i < n; ++i) h->SetFrequency(i, 0);  // torn state while held
            for (uint16_t i = 1; i < n; ++i) h->SetFrequency(i, (1.0 - h->frequency(0)) / (n - 1));
            tsk_rwlock_release(&col.lock);
            ++rebuilds;
            tsk_current()->Yield();
        }
    };
    Task *wt = tsk_create_task(body_entry, reinterpret_cast<uintptr_t>(w.get()), 256 * 1024, "writer");
    for (int r = 0; r < kReaders; ++r) ASSERT_TRUE(finished(*bodies[r], tasks[r])) << "reader " << r;
    stop.store(1);
    ASSERT_TRUE(finished(*w, wt));
    EXPECT_EQ(bad.load(), 0) << "a reader saw the writer's half-done entries";
    EXPECT_GT(rebuilds.load(), 0);
    int64_t total = 0;
    for (uint16_t s = 0; s <= h->count(); ++s) total += h->counter(s);
    EXPECT_EQ(total, static_cast<int64_t>(kReaders) * kHits) << "no hit was lost";
    EXPECT_EQ(tsk_rwlock_state(&col.lock), RW_FREE);
}

TEST(HistogramConcurrency, CrossingJoinEstimatesBesideQueuedWriters) {
    TestColumn ca, cb;
    ca.table_id = 20;
    cb.table_id = 21;
    ca.rows = cb.rows = 1e6;
    auto make = [](TestColumn &col, uint32_t salt) {
        auto h = std::make_unique<StringHistogram>(&col);
        ExactHistogram b(1000, 100, nullptr, nullptr);
        for (int i = 0; i < 1000; ++i) b.Add(a_hist_key::of_hash((i % 13) * 2654435761u + salt));
        h->BuildFromBuilder(&b, -1);
        return h;
    };
    auto a = make(ca, 0), b = make(cb, 0);
    const int kJoins = 3000;
    std::atomic<int> stop{0}, bad{0};
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<Task *> tasks;
    for (int r = 0; r < 4; ++r) {
        auto body = std::make_unique<Body>();
        body->fn = [&, r] {
            for (int k = 0; k < kJoins; ++k) {
                a_sel_est e;
                (r % 2 ? b->EstimateJoin(e, HOP_EQ, a.get()) : a->EstimateJoin(e, HOP_EQ, b.get()));
                if (!(e.selectivity == -1.0 || (e.selectivity > 0 && e.selectivity < 1))) ++bad;
                if (k % 64 == 0) tsk_current()->Yield();
            }
        };
        tasks.push_back(tsk_create_task(body_entry, reinterpret_cast<uintptr_t>(body.get()), 256 * 1024, "joiner"));
        bodies.push_back(std::move(body));
    }
    // Writers learning on each column: exclusive requests queue behind the
    // joins' shared holds and hold new shared requests back.
    std::vector<std::unique_ptr<Body>> writers;
    std::vector<Task *> writer_tasks;
    for (StringHistogram *h : {a.get(), b.get()}) {
        auto w = std::make_unique<Body>();
        w->fn = [&, h] {
            for (int k = 0; !stop.load(); ++k) {
                const a_hist_key key = a_hist_key::of_hash((k % 13) * 2654435761u);
                a_sel_est e;
                h->EstimateCompare(HOP_EQ, key, e);
                h->LearnFromComparison(HOP_EQ, key, false, e, 0.02 + (k % 5) * 0.01, true);
                tsk_current()->Yield();
            }
        };
        writer_tasks.push_back(tsk_create_task(body_entry, reinterpret_cast<uintptr_t>(w.get()), 256 * 1024, "learner"));
        writers.push_back(std::move(w));
    }
    for (size_t r = 0; r < tasks.size(); ++r) ASSERT_TRUE(finished(*bodies[r], tasks[r], 120000)) << "joiner " << r;
    stop.store(1);
    for (size_t w = 0; w < writers.size(); ++w) ASSERT_TRUE(finished(*writers[w], writer_tasks[w], 120000));
    EXPECT_EQ(bad.load(), 0);
    for (StringHistogram *h : {a.get(), b.get()}) {
        EXPECT_LE(h->count(), h->capacity());
        for (uint16_t i = 0; i < h->count(); ++i) EXPECT_TRUE(h->frequency(i) >= 0.0f && h->frequency(i) <= 1.0f);
    }
    EXPECT_EQ(tsk_rwlock_state(&ca.lock), RW_FREE);
    EXPECT_EQ(tsk_rwlock_state(&cb.lock), RW_FREE);
}

TEST(HistogramConcurrency, NumericJoinsLearningAndMergingOnCrossingColumns) {
    TestColumn ca, cb;
    ca.table_id = 31;
    cb.table_id = 30;
    Column va, vb;
    for (int i = 0; i < 3000; ++i) {
        va.push_back(i % 700);
        vb.push_back((i * 7) % 900);
    }
    auto a = build(ca, va), b = build(cb, vb);
    ca.rows = cb.rows = 3000;
    std::atomic<int> stop{0}, bad{0}, merges{0}, learned{0};
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<Task *> tasks;
    auto spawn = [&](std::function<void()> fn, const char *name) {
        auto body = std::make_unique<Body>();
        body->fn = std::move(fn);
        tasks.push_back(tsk_create_task(body_entry, reinterpret_cast<uintptr_t>(body.get()), 256 * 1024, name));
        bodies.push_back(std::move(body));
    };
    const int kJoins = 1500;
    for (int r = 0; r < 4; ++r)
        spawn(
            [&, r] {
                for (int k = 0; k < kJoins; ++k) {
                    a_sel_est e;
                    const uint8_t op = static_cast<uint8_t>(1 + (k + r) % 6);
                    std::unique_ptr<IHistogram> d(r % 2 ? b->EstimateJoin(e, op, a.get())
                                                        : a->EstimateJoin(e, op, b.get()));
                    if (!(e.selectivity == -1.0 || (e.selectivity > 0 && e.selectivity < 1))) ++bad;
                    if (k % 32 == 0) tsk_current()->Yield();
                }
            },
            "joiner");
    const size_t joiners = tasks.size();
    // Per column: a learner (feedback taking the lock itself), a merger
    // (updates of 30 rows under the exclusive lock, as the frequency table
    // holds it) and an estimator checking every answer lies in [0, 1].
    for (int side = 0; side < 2; ++side) {
        NormalHistogram *h = side ? b.get() : a.get();
        TestColumn *col = side ? &cb : &ca;
        spawn(
            [&, h] {
                for (int k = 0; !stop.load(); ++k) {
                    const a_hist_key key = a_hist_key::of(50 + (k * 37) % 600, 1);
                    a_sel_est e;
                    const uint8_t op = static_cast<uint8_t>(1 + k % 6);
                    h->EstimateCompare(op, key, e);
                    h->LearnFromComparison(op, key, false, e, 0.05 + (k % 9) * 0.05, k % 3 == 0);
                    a_sel_est r;
                    a_hist_bound hb;
                    const a_hist_key hi = a_hist_key::of(key.value + 40, 1);
                    h->EstimateRange(key, hi, false, false, r, hb);
                    h->LearnFromRange(key, hi, false, false, false, r, hb, 0.1, false);
                    ++learned;
                    tsk_current()->Yield();
                }
            },
            "learner");
        spawn(
            [&, h, col, side] {
                HistRandom rnd(100 + side);
                for (int k = 0; !stop.load(); ++k) {
                    std::unique_ptr<Histogram> olds(hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, 3000, &rnd));
                    std::unique_ptr<Histogram> news(hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, 3000, &rnd));
                    for (int i = 0; i < 30; ++i) {
                        olds->Add(a_hist_key::of((k * 13 + i) % 700, 1));
                        news->Add(a_hist_key::of((k * 29 + i * 3) % 1200, 1));
                    }
                    tsk_rwlock_exclusive(&col->lock);
                    h->ApplyDelta(olds.get(), 30, 6, 3000);
                    h->ApplyDelta(news.get(), 30, 4, 3000);
                    if (check_invariants(*h) != "") ++bad;
                    tsk_rwlock_release(&col->lock);
                    ++merges;
                    tsk_current()->Yield();
                }
            },
            "merger");
        spawn(
            [&, h, col] {
                for (int k = 0; !stop.load(); ++k) {
                    a_sel_est e;
                    h->EstimateCompare(HOP_LE, a_hist_key::of(k % 1300, 1), e);
                    if (!(e.selectivity == -1.0 || (e.selectivity >= 0 && e.selectivity <= 1))) ++bad;
                    tsk_rwlock_shared(&col->lock);
                    if (check_invariants(*h, false) != "") ++bad;
                    tsk_rwlock_release(&col->lock);
                    tsk_current()->Yield();
                }
            },
            "estimator");
    }
    // The watchdog: every joiner ends within the bound, then the others stop.
    for (size_t r = 0; r < joiners; ++r) ASSERT_TRUE(finished(*bodies[r], tasks[r], 180000)) << "joiner " << r;
    stop.store(1);
    for (size_t t = joiners; t < tasks.size(); ++t) ASSERT_TRUE(finished(*bodies[t], tasks[t], 180000)) << "task " << t;
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(merges.load(), 0);
    EXPECT_GT(learned.load(), 0);
    for (NormalHistogram *h : {a.get(), b.get()}) EXPECT_EQ(check_invariants(*h, false), "");
    EXPECT_EQ(tsk_rwlock_state(&ca.lock), RW_FREE);
    EXPECT_EQ(tsk_rwlock_state(&cb.lock), RW_FREE);
}

}  // namespace
