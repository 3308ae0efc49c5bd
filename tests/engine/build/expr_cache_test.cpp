// The expression result cache: its state machine (warm-up, read-only,
// abandon, resume), its bounds (first-in-first-out eviction past 500
// inserts, no table for wide keys), its counters, and that over a random
// workload every answer it gives equals what the call computes.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <string>

#include "engine/build/dfe_expr_cache.h"
#include "engine/expr/dfe_base.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"

namespace {

// A call over an int and a varchar(20) argument whose result the test
// computes itself: f(i, s) = i * 1000003 + the bytes of s (NULL: -1).
struct Call {
    OnRequest rq;
    Build b{&rq.conn};
    dfv_RowValuesSmall args{2};
    a_value result;
    a_dfe_cache_call call{};
    a_dfe_expr_cache cache{};

    explicit Call(int string_length = 20) {
        a_dfe_domain i, s;
        dfe_domain_init(&i, 5, -1, 0, 0);
        dfe_domain_init(&s, 15, string_length, 0, 0);
        dfe_Base *a = b.builder.BuildPlaceHolder(i, true);
        dfe_Base *c = b.builder.BuildPlaceHolder(s, true);
        // A comparison stands for the call: two argument expressions
        // below a node with a one-byte result.
        dfe_Base *node = b.builder.BuildCompare(b.builder.BuildCast(a, s, nullptr, 2), c, 2);
        EXPECT_FALSE(err_pending()) << error_text(rq);
        val_init(result);
        call = {node, &args, &result, b.owner.owner()};
        ExprCacheInit(&cache, &call);
    }
    ~Call() {
        ExprCacheRelease(&cache);
        val_release(result);
    }

    static int64_t f(int32_t i, const std::string *s) {
        int64_t r = int64_t(i) * 1000003;
        if (s == nullptr) return r - 1;
        for (unsigned char ch : *s) r = r * 131 + ch;
        return r;
    }

    void set_args(int32_t i, const std::string *s) {
        a_value v;
        val_init(v);
        val_set_data(v, uintptr_t(uint32_t(i)), 0, 5, false);
        args.SetValue(0, v);
        val_release(v);
        val_init(v);
        if (s != nullptr) {
            ASSERT_TRUE(val_set_cstr_temp(v, b.owner.owner(), s->c_str(), 15));
        } else {
            v.null = 1;
            v.domain = 15;
        }
        args.SetValue(1, v);
        val_release(v);
    }

    int64_t result_value() const {
        return int64_t(uint64_t(uint32_t(result.word0)) | uint64_t(result.word1) << 32);
    }

    // One evaluation as the machine runs it: look up, else compute and
    // record. True for an answer from the cache (checked against f).
    bool eval(int32_t i, const std::string *s = nullptr) {
        set_args(i, s);
        val_release(result);
        val_init(result);
        if (ExprCacheLookup(&cache)) {
            EXPECT_EQ(result_value(), f(i, s)) << i << " " << (s ? *s : "NULL");
            return true;
        }
        const int64_t r = f(i, s);
        val_set_data(result, uintptr_t(uint32_t(uint64_t(r))), uint32_t(uint64_t(r) >> 32), 7, false);
        ExprCacheRecord(&cache);
        return false;
    }

    uint32_t counter(int n) const {
        uint32_t v = 0;
        EXPECT_TRUE(rq.conn.GetCounter(n, &v));
        return v;
    }
    // Recordings until the warm-up is over and the table is made.
    void warm() {
        for (int k = 0; k < 4; k++) eval(-1000 - k);
        ASSERT_EQ(cache.state, DFE_CACHE_READ_WRITE);
    }
};

TEST(ExprCache, WarmsUpOverThreeRecordingsThenWrites) {
    Call c;
    EXPECT_EQ(c.cache.state, DFE_CACHE_WARMING);
    EXPECT_EQ(c.cache.warmUp, 3u);
    EXPECT_EQ(c.cache.keyRow->get_count(), 3u);  // two arguments and the call
    EXPECT_EQ(c.cache.keyRow->node(2), c.call.node);
    for (int k = 0; k < 3; k++) {
        EXPECT_FALSE(c.eval(7));  // nothing is looked up while warming
        EXPECT_EQ(c.cache.state, DFE_CACHE_WARMING);
    }
    EXPECT_EQ(c.cache.lookups, 0u);
    EXPECT_FALSE(c.eval(7));  // the fourth recording makes the table, stores nothing
    EXPECT_EQ(c.cache.state, DFE_CACHE_READ_WRITE);
    EXPECT_EQ(ExprCacheRowCount(&c.cache), 0u);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_STARTS), 1u);
    EXPECT_FALSE(c.eval(7));  // the fifth is stored
    EXPECT_EQ(ExprCacheRowCount(&c.cache), 1u);
    EXPECT_TRUE(c.eval(7));
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_LOOKUPS), 2u);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_HITS), 1u);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_INSERTS), 1u);
    ASSERT_FALSE(err_pending());
}

TEST(ExprCache, TwoHundredMissesMakeItReadOnlyThenAbandoned) {
    Call c;
    c.warm();
    for (int k = 0; k < 199; k++) ASSERT_FALSE(c.eval(k));
    EXPECT_EQ(c.cache.state, DFE_CACHE_READ_WRITE);  // 199 look-ups: too few to judge
    EXPECT_FALSE(c.eval(199));
    EXPECT_EQ(c.cache.state, DFE_CACHE_READ_ONLY);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_DROPS_TO_READ_ONLY), 1u);
    const uint32_t rows = ExprCacheRowCount(&c.cache);
    EXPECT_EQ(rows, 199u);  // the recording that turned it read-only stored nothing
    EXPECT_TRUE(c.eval(5));  // read-only still answers
    EXPECT_FALSE(c.eval(100000));
    // 1 hit in 202 look-ups (0.5 per cent) is not under 0.02 per cent: it
    // stays read-only and stores nothing.
    EXPECT_EQ(c.cache.state, DFE_CACHE_READ_ONLY);
    EXPECT_EQ(ExprCacheRowCount(&c.cache), rows);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_ABANDONS), 0u);
}

TEST(ExprCache, ReadOnlyIsAbandonedUnderTwoHundredthsOfAPerCent) {
    Call c;
    c.warm();
    ASSERT_FALSE(c.eval(1));
    ASSERT_TRUE(c.eval(1));  // the one hit
    // Misses until the ratio falls under 0.002: 1 hit in 501 look-ups.
    int k = 2;
    while (c.cache.state == DFE_CACHE_READ_WRITE) ASSERT_FALSE(c.eval(k++));
    EXPECT_EQ(c.cache.lookups, 501u);
    EXPECT_EQ(c.cache.state, DFE_CACHE_READ_ONLY);
    // Read-only until 1 in 5000 (0.0002 exactly is not under it), abandoned
    // at the recording after the 5001st look-up.
    while (c.cache.lookups < 5000) ASSERT_FALSE(c.eval(k++));
    EXPECT_EQ(c.cache.state, DFE_CACHE_READ_ONLY);
    ASSERT_FALSE(c.eval(k++));
    EXPECT_EQ(c.cache.state, DFE_CACHE_ABANDONED);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_ABANDONS), 1u);
    EXPECT_EQ(ExprCacheRowCount(&c.cache), 0u);
    EXPECT_EQ(c.cache.lookups, 0u);
    // Abandoned: nothing is looked up or stored again.
    EXPECT_FALSE(c.eval(1));
    EXPECT_EQ(c.cache.lookups, 0u);
    EXPECT_EQ(c.cache.state, DFE_CACHE_ABANDONED);
}

TEST(ExprCache, ReadOnlyResumesWritingWhenItsOwnLookupsHitOnceInAHundred) {
    Call c;
    c.warm();
    ASSERT_FALSE(c.eval(1));
    ASSERT_TRUE(c.eval(1));
    int k = 2;
    while (c.cache.state == DFE_CACHE_READ_WRITE) ASSERT_FALSE(c.eval(k++));
    ASSERT_EQ(c.cache.state, DFE_CACHE_READ_ONLY);
    // 200 more look-ups with one hit: 0.5 per cent, it stays read-only.
    ASSERT_TRUE(c.eval(1));
    for (int n = 0; n < 199; n++) ASSERT_FALSE(c.eval(k++));
    EXPECT_EQ(c.cache.state, DFE_CACHE_READ_ONLY);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_RESUMES_OF_READ_WRITE), 0u);
    // Then hits: once its look-ups since turning read-only hit 1 in 100,
    // the next recording resumes writing and the ratio counts afresh.
    for (int n = 0; n < 3; n++) ASSERT_TRUE(c.eval(1));
    ASSERT_FALSE(c.eval(k++));
    EXPECT_EQ(c.cache.state, DFE_CACHE_READ_WRITE);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_RESUMES_OF_READ_WRITE), 1u);
    EXPECT_EQ(c.cache.lookups, 0u);
    const uint32_t rows = ExprCacheRowCount(&c.cache);
    ASSERT_FALSE(c.eval(-5));
    EXPECT_EQ(ExprCacheRowCount(&c.cache), rows + 1);
    EXPECT_TRUE(c.eval(-5));
}

TEST(ExprCache, TheFiveHundredAndSecondInsertEvictsTheOldest) {
    Call c;
    c.warm();
    // Recordings without look-ups, as a caller that only stores would make.
    auto record = [&](int32_t i) {
        c.set_args(i, nullptr);
        val_release(c.result);
        val_init(c.result);
        const int64_t r = Call::f(i, nullptr);
        val_set_data(c.result, uintptr_t(uint32_t(uint64_t(r))), uint32_t(uint64_t(r) >> 32), 7, false);
        ExprCacheRecord(&c.cache);
    };
    for (int32_t i = 0; i < 501; i++) record(i);
    EXPECT_EQ(ExprCacheRowCount(&c.cache), 501u);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_EVICTS), 0u);
    record(501);
    EXPECT_EQ(ExprCacheRowCount(&c.cache), 501u);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_EVICTS), 1u);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_INSERTS), 502u);
    record(502);  // every later insert evicts first
    EXPECT_EQ(ExprCacheRowCount(&c.cache), 501u);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_EVICTS), 2u);
    EXPECT_TRUE(c.eval(502));
    EXPECT_TRUE(c.eval(2));
    EXPECT_FALSE(c.eval(0));  // the two oldest left
    EXPECT_FALSE(c.eval(1));
}

TEST(ExprCache, WideKeysNeverMakeATable) {
    const struct {
        int length;
        uint32_t state;
    } cases[] = {{255, DFE_CACHE_READ_WRITE}, {256, DFE_CACHE_NEVER}, {300, DFE_CACHE_NEVER}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.length);
        Call c(k.length);
        for (int n = 0; n < 4; n++) c.eval(n);
        EXPECT_EQ(c.cache.state, k.state);
        if (k.state == DFE_CACHE_NEVER) {
            EXPECT_EQ(c.cache.table, nullptr);
            for (int n = 0; n < 300; n++) EXPECT_FALSE(c.eval(1));  // whatever its hit ratio
            EXPECT_EQ(c.cache.state, DFE_CACHE_NEVER);
            EXPECT_EQ(c.counter(PROP_EXPR_CACHE_STARTS), 0u);
            EXPECT_EQ(c.counter(PROP_EXPR_CACHE_LOOKUPS), 0u);
        }
    }
}

TEST(ExprCache, CountersSaturate) {
    Call c;
    c.warm();
    for (int n = PROP_EXPR_CACHE_STARTS; n <= PROP_EXPR_CACHE_ABANDONS; n++)
        c.rq.conn.counters[n - CONN_COUNTER_FIRST].store(UINT32_MAX - 1);
    ASSERT_FALSE(c.eval(1));
    for (int n = 0; n < 3; n++) ASSERT_TRUE(c.eval(1));
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_LOOKUPS), UINT32_MAX);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_HITS), UINT32_MAX);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_INSERTS), UINT32_MAX);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_STARTS), UINT32_MAX - 1);
}

TEST(ExprCache, ResetStartsOverAndReleaseFreesEverything) {
    Call c;
    c.warm();
    ASSERT_FALSE(c.eval(1));
    ASSERT_TRUE(c.eval(1));
    ExprCacheReset(&c.cache);
    EXPECT_EQ(c.cache.state, DFE_CACHE_WARMING);
    EXPECT_EQ(c.cache.table, nullptr);
    EXPECT_EQ(c.cache.hits, 0u);
    EXPECT_FALSE(c.eval(1));  // warm-up count was 0: the table is made again at once
    EXPECT_EQ(c.cache.state, DFE_CACHE_READ_WRITE);
    EXPECT_EQ(c.counter(PROP_EXPR_CACHE_STARTS), 2u);
    ExprCacheRelease(&c.cache);
    EXPECT_EQ(c.cache.keyRow, nullptr);
    EXPECT_EQ(c.cache.state, DFE_CACHE_ABANDONED);
}

// Keys that are equal under a collation or by value but not identical (case,
// trailing blanks, NULL, empty) are different keys: every answer the cache
// gives is the value the call computes for exactly those arguments.
TEST(ExprCache, RandomWorkloadAnswersWhatTheCallComputes) {
    const std::string strings[] = {"a", "A", "a ", "ab", "", "b", "B", "abc"};
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Call c;
        std::mt19937 gen(seed);
        uint32_t hits = 0;
        for (int n = 0; n < 20000; n++) {
            // Phases of few and of many distinct keys move the states.
            const int spread = (n / 2500) % 2 == 0 ? 12 : 4000;
            const int32_t i = int32_t(gen() % uint32_t(spread)) - 3;
            const uint32_t pick = gen() % 9;
            const std::string *s = pick < 8 ? &strings[pick] : nullptr;
            if (c.eval(i, s)) hits++;
            ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << n;
        }
        EXPECT_GT(hits, 1000u);
    }
}

}  // namespace
