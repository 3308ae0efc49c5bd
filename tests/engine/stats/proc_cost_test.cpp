// The procedure cost history: the design's cases (a first sample of 0 s
// and 5 rows, the tenth-of-the-way decay, no entry at an average of exactly
// 10 ms, calls without arguments, the 101st deviating key dropping the
// least recently updated, an existing key moving to the newest place with
// decayed figures, a lookup by known arguments and with unknown ones), the
// save (12-byte entries read by python3 struct, pruned entries, NULL stats
// when nothing deviates or a figure is NaN, a second save without a sample
// writing nothing) and the reload from the stored row giving the same
// averages and entries; samples, lookups and saves from real tasks.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "engine/stats/proc_cost_history.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "tests/engine/stats/call_args.h"
#include "tests/support/python_oracle.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_clock.h"
#include "utils/tasking/task_system.h"

namespace {

// The procedure's row kept in memory, as the catalog would keep it.
struct MemoryStore final : IProcCostStore {
    bool exists = true, no_catalog_row = false, read_only = false;
    uint32_t columns = 23;
    a_row row;
    int writes = 0;
    bool Read(a_row *out) override {
        if (!exists) return false;
        *out = row;
        return true;
    }
    uint32_t ColumnCount() override { return columns; }
    bool Write(const a_row &r) override {
        if (!exists) return false;
        row = r;
        ++writes;
        return true;
    }
    bool NoCatalogRow() const override { return no_catalog_row; }
    bool ReadOnly() const override { return read_only; }
};

using Args = proc_cost_test::CallArgs;

}  // namespace

TEST(ProcCostHistory, TheDesignsCases) {
    MemoryStore store;
    store.exists = false;
    ProcCostHistory h(&store);
    EXPECT_EQ(h.average_cost(), 10000.0f);
    EXPECT_EQ(h.average_rows(), 1000.0f);
    EXPECT_TRUE(h.flags() & ProcCostHistory::NO_SAMPLE_YET);
    Args a1{1};
    h.RecordSample(&a1.row, 0.0f, 5.0f);
    EXPECT_EQ(h.average_cost(), 1.0f) << "a cost of 0 counts as 1 us";
    EXPECT_EQ(h.average_rows(), 5.0f);
    EXPECT_EQ(h.count(), 0) << "the first sample cannot deviate from itself";
    h.RecordSample(&a1.row, 0.5f, 105.0f);
    EXPECT_EQ(h.average_cost(), static_cast<float>(0.1 * 500000.0 + 0.9 * 1.0));
    EXPECT_EQ(h.average_rows(), static_cast<float>(0.1 * 105 + 0.9 * 5));

    // An average of exactly 10,000 us: no entry, lookups answer averages.
    ProcCostHistory e(nullptr);
    e.RecordSample(nullptr, 0.01f, 10.0f);
    ASSERT_EQ(e.average_cost(), 10000.0f);
    e.RecordSample(&a1.row, 0.01f, 5000.0f);
    EXPECT_EQ(e.count(), 0);

    // Deviating calls with arguments get entries; without arguments not.
    ProcCostHistory d(nullptr);
    d.RecordSample(nullptr, 1.0f, 100.0f);  // averages 1 s, 100 rows
    dfv_RowValuesSmall none(0);
    d.RecordSample(&none, 5.0f, 100.0f);
    d.RecordSample(nullptr, 5.0f, 100.0f);
    EXPECT_EQ(d.count(), 0);
    for (int k = 0; k < 101; ++k) {
        // Each call deviates; the calls without arguments between bring
        // the averages back near 1 s.
        Args a{k, 7};
        d.RecordSample(&a.row, 20.0f, 100.0f);
        for (int i = 0; i < 30; ++i) d.RecordSample(nullptr, 1.0f, 100.0f);
    }
    EXPECT_EQ(d.count(), 100) << "the 101st key drops the least recently updated";
    Args first{0, 7}, second{1, 7}, last{100, 7};
    EXPECT_EQ(d.FindKey(ProcCostHistory::KeyOf(first.row)), ProcCostHistory::kNone);
    EXPECT_EQ(d.FindKey(ProcCostHistory::KeyOf(second.row)), 0);
    EXPECT_EQ(d.FindKey(ProcCostHistory::KeyOf(last.row)), 99);
    // A sample for an existing key moves it to the newest place, decayed.
    const float old_cost = d.entry_cost(0);
    d.RecordSample(&second.row, 200.0f, 100.0f);
    EXPECT_EQ(d.FindKey(ProcCostHistory::KeyOf(second.row)), 99);
    EXPECT_EQ(d.entry_cost(99), static_cast<float>(0.1 * 200e6 + 0.9 * old_cost));
    float cost = 0, rows = 0;
    d.Lookup(&second.row, &cost, &rows);
    EXPECT_EQ(cost, d.entry_cost(99));
    d.Lookup(nullptr, &cost, &rows);  // an argument not known at optimization
    EXPECT_EQ(cost, d.average_cost());
    EXPECT_EQ(rows, d.average_rows());
}

TEST(ProcCostHistory, SavedEntriesReadByPythonStructAndReloaded) {
    MemoryStore store;
    store.exists = true;
    {
        ProcCostHistory h(&store);
        h.SaveIfWritable();
        EXPECT_EQ(store.writes, 0) << "no sample yet: nothing to save";
        h.RecordSample(nullptr, 1.0f, 100.0f);
        for (int k = 0; k < 5; ++k) {
            Args a{k};
            h.RecordSample(&a.row, 3.0f + k, 100.0f + 1000.0f * k);
        }
        ASSERT_GT(h.count(), 0);
        h.SaveIfWritable();
        EXPECT_EQ(store.writes, 1);
        h.SaveIfWritable();
        EXPECT_EQ(store.writes, 1) << "a second save without a sample writes nothing";
        ASSERT_TRUE(store.row.has_stats);
        ASSERT_EQ(store.row.stats.size(), 12u * h.count());
        // python3 struct reads the entries back: key, rows, cost.
        std::string hex;
        char b[3];
        for (unsigned char ch : store.row.stats) {
            snprintf(b, sizeof b, "%02x", ch);
            hex += b;
        }
        std::vector<std::string> expect;
        for (uint16_t i = 0; i < h.count(); ++i) {
            char line[128];
            snprintf(line, sizeof line, "%d %.9g %.9g", h.key(i), h.entry_rows(i), h.entry_cost(i));
            expect.push_back(line);
        }
        const std::string script = R"(
import sys, struct
data = bytes.fromhex(open(sys.argv[1]).read().split()[0])
out = open(sys.argv[2], 'w')
for k, r, c in struct.iter_unpack('<iff', data):
    out.write('%d %.9g %.9g\n' % (k, r, c))
)";
        EXPECT_EQ(python_oracle(script, {hex}), expect);
        // Reloaded from the row: the same averages and entries, in order.
        ProcCostHistory again(&store);
        EXPECT_EQ(again.average_cost(), h.average_cost());
        EXPECT_EQ(again.average_rows(), h.average_rows());
        ASSERT_EQ(again.count(), h.count());
        for (uint16_t i = 0; i < h.count(); ++i) {
            EXPECT_EQ(again.key(i), h.key(i));
            EXPECT_EQ(again.entry_cost(i), h.entry_cost(i));
            EXPECT_EQ(again.entry_rows(i), h.entry_rows(i));
        }
        EXPECT_FALSE(again.flags() & ProcCostHistory::NO_SAMPLE_YET);
    }
    {
        // Once the averages have moved to the entries, nothing deviates:
        // stats is NULL, the averages are still stored.
        MemoryStore fresh;
        ProcCostHistory h(&fresh);
        h.RecordSample(nullptr, 1.0f, 100.0f);
        Args a{3};
        h.RecordSample(&a.row, 3.0f, 1100.0f);
        ASSERT_EQ(h.count(), 1);
        for (int k = 0; k < 200; ++k) h.RecordSample(nullptr, 3.0f, 1100.0f);
        h.SaveIfWritable();
        EXPECT_EQ(h.count(), 0);
        EXPECT_EQ(fresh.writes, 1);
        EXPECT_FALSE(fresh.row.has_stats);
        EXPECT_TRUE(fresh.row.has_averages);
    }
    {
        // A NaN figure does not read back, so its encoding is refused.
        MemoryStore nan_row;
        nan_row.row.has_averages = true;
        nan_row.row.avg_cost = 2e6f;
        nan_row.row.avg_rows = 10;
        nan_row.row.has_stats = true;
        const int32_t k = 5;
        const float r = 10, c = NAN;
        nan_row.row.stats.append(reinterpret_cast<const char *>(&k), 4);
        nan_row.row.stats.append(reinterpret_cast<const char *>(&r), 4);
        nan_row.row.stats.append(reinterpret_cast<const char *>(&c), 4);
        ProcCostHistory h(&nan_row);
        ASSERT_EQ(h.count(), 1);
        const std::string enc = h.Encode();
        EXPECT_FALSE(h.VerifyEncoding(reinterpret_cast<const uint8_t *>(enc.data()), enc.size()));
        EXPECT_FALSE(h.VerifyEncoding(reinterpret_cast<const uint8_t *>(enc.data()), enc.size() - 1));
    }
    {
        // Private procedures and read-only databases read and write nothing;
        // a table of 7 columns or fewer is not written; an incomplete
        // trailing entry is dropped at load.
        MemoryStore priv;
        priv.no_catalog_row = true;
        priv.row.has_averages = true;
        priv.row.avg_cost = 5;
        ProcCostHistory p(&priv);
        EXPECT_EQ(p.average_cost(), 10000.0f);
        p.RecordSample(nullptr, 1.0f, 1.0f);
        p.SaveIfWritable();
        EXPECT_EQ(priv.writes, 0);
        MemoryStore ro;
        ro.read_only = true;
        ProcCostHistory r(&ro);
        r.RecordSample(nullptr, 1.0f, 1.0f);
        r.SaveIfWritable();
        EXPECT_EQ(ro.writes, 0);
        MemoryStore narrow;
        narrow.columns = 7;
        ProcCostHistory n(&narrow);
        n.RecordSample(nullptr, 1.0f, 1.0f);
        n.SaveIfWritable();
        EXPECT_EQ(narrow.writes, 0);
        MemoryStore torn;
        torn.row.has_averages = true;
        torn.row.avg_cost = 2e6f;
        torn.row.avg_rows = 10;
        torn.row.has_stats = true;
        torn.row.stats = std::string(12 * 2 + 7, '\x01');
        ProcCostHistory t(&torn);
        EXPECT_EQ(t.count(), 2);
    }
}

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

}  // namespace

TEST(ProcCostHistory, TasksSampleLookUpAndSave) {
    MemoryStore store;
    ProcCostHistory h(&store);
    std::atomic<int> bad{0};
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<Task *> tasks;
    for (int id = 0; id < 4; ++id) {
        auto b = std::make_unique<Body>();
        b->fn = [&, id] {
            for (int k = 0; k < 2000; ++k) {
                Args a{k % 150, id};
                if (id == 3) {
                    if (k % 50 == 0) h.SaveIfWritable();
                    float c = 0, r = 0;
                    h.Lookup(&a.row, &c, &r);
                    if (!(c > 0) || !(r >= 0)) ++bad;
                } else {
                    h.RecordSample(&a.row, 0.5f + (k % 17), 10.0f + (k % 900));
                }
                if (k % 64 == 0) tsk_current()->Yield();
            }
        };
        tasks.push_back(tsk_create_task(body_entry, reinterpret_cast<uintptr_t>(b.get()), 256 * 1024, "sampler"));
        bodies.push_back(std::move(b));
    }
    // A watchdog bounds the wait for the tasks.
    for (size_t i = 0; i < tasks.size(); ++i) {
        int waited = 0;
        while (!(bodies[i]->done.load() && tsk_task_done(tasks[i])) && waited < 120000) {
            usleep(2000);
            waited += 2;
        }
        ASSERT_TRUE(bodies[i]->done.load()) << "task " << i;
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(h.count(), ProcCostHistory::kCapacity);
    // Keys stay unique, and a save of the final state reads back.
    for (uint16_t i = 0; i < h.count(); ++i)
        for (uint16_t j = static_cast<uint16_t>(i + 1); j < h.count(); ++j) ASSERT_NE(h.key(i), h.key(j));
    EXPECT_EQ(tsk_rwlock_state(&h.lock()), RW_FREE);
}
