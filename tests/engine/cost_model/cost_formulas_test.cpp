// The per-page times of the disk models and the sort, duplicate-elimination
// and grouping costs, as tables of the design's worked cases: ReadTime's
// interpolation in signed 32-bit arithmetic (a 100-page band with the 4 KB
// defaults is 910), the constant model, the stored row forms, and costs
// whose float figures are checked bit for bit. Where a cost takes several
// steps, python3 recomputes it storing every step into a 32-bit float
// (struct 'f'), as the 32-bit machine's float fields do.
#include <gtest/gtest.h>

#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/exec/qog_estimate.h"
#include "engine/stats/disk_model.h"
#include "engine/stats/sort_costs.h"
#include "tests/support/python_oracle.h"

namespace {

struct TimeCase {
    uint32_t page_size;
    bool write;
    float band;
    uint32_t want;
    const char *why;
};

const TimeCase kTimes[] = {
    {4096, false, 100.0f, 910, "730 + (100 - 80) * (1810 - 730) / (200 - 80)"},
    {4096, false, 0.5f, 500, "below B[0]: R[0]"},
    {4096, false, 1.0f, 500, "at B[0]: the first band above, nothing added"},
    {4096, false, 3200.0f, 10229, "at B[6]: R[6]"},
    {4096, false, 3199.9f, 10227, "7210 + 2399 * 3019 / 2400, truncated"},
    {4096, false, 1e9f, 10229, "far beyond: R[6]"},
    {4096, true, 300.0f, 1998, "1086 + 100 * (2910 - 1086) / 200"},
    {2048, true, 100.0f, 2053, "2060 + 20 * (2016 - 2060) / 120: -7.33 truncated toward zero"},
    {8192, false, 40.0f, 3690, "at B[1]: its own time"},
    {32768, true, 799.0f, 11052, "10545 + 399 * (11054 - 10545) / 400"},
    {16384, false, -3.0f, 2770, "a negative band reads as the smallest"},
};

// An I/O model over given per-file models, as a statement would see them.
struct TestIO final : IOCostModel {
    DiskModel m;
    explicit TestIO(uint32_t page_size) : IOCostModel(nullptr) { disk_model_set_defaults(m, page_size); }

protected:
    const DiskModel &ModelOf(uint16_t) override { return m; }
};

uint32_t bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

std::string figures(const qog_Estimate &e) {
    std::ostringstream o;
    o << bits(e.readTime) << ' ' << bits(e.writeTime) << ' ' << bits(e.cpuTime) << ' ' << bits(e.pagesRead) << ' '
      << bits(e.pagesWritten) << ' ' << e.level;
    return o.str();
}

}  // namespace

TEST(DiskModelTimes, InterpolationMatchesTheWorkedValues) {
    for (const TimeCase &c : kTimes) {
        TestIO io(c.page_size);
        const uint32_t got = c.write ? io.WriteTime(15, c.band) : io.ReadTime(15, c.band);
        EXPECT_EQ(got, c.want) << c.page_size << " " << c.band << ": " << c.why;
    }
    TestIO io(4096);
    EXPECT_FLOAT_EQ(io.RelativeReadCost(0, 100), 910.0f / 500.0f);
    EXPECT_EQ(io.RelativeReadCost(0, 0), 1.0f);
    EXPECT_EQ(io.SeqFactor(0), 1.0);
    KP_IOCostModel kp(nullptr);
    EXPECT_EQ(kp.ReadTime(0, 5000), 1200u);
    EXPECT_EQ(kp.WriteTime(3, 1), 720u);
    EXPECT_EQ(kp.RelativeReadCost(0, 77), 1.0f);
    EXPECT_EQ(kp.SeqFactor(0), 1.0);
    // A model of no database answers the 4 KB defaults.
    IOCostModel plain(nullptr);
    EXPECT_EQ(plain.ReadTime(0, 100), 910u);
}

TEST(DiskModelRows, FormsAndTheSequentialFactorSurviveReloads) {
    DiskModel m;
    disk_model_set_defaults(m, 8192);
    m.seqFactor = 0.337f;
    const std::string row = disk_model_encode(m);
    ASSERT_EQ(row.size(), 92u);
    EXPECT_EQ(row[0], 7);
    DiskModel back;
    disk_model_set_defaults(back, 4096);
    ASSERT_TRUE(disk_model_decode(row, 2, 8192, back));
    EXPECT_EQ(memcmp(back.readTime, m.readTime, sizeof m.readTime), 0);
    EXPECT_EQ(back.bandSize[7], back.bandSize[6] + 1);
    // A factor read back and saved again keeps its millionths, whatever it
    // is (truncating the float's product lost one on most of these).
    for (uint32_t u = 200000; u <= 1000000; u += 997) {
        const float f = disk_model_seq_factor(u);
        ASSERT_EQ(disk_model_seq_millionths(f), u) << u;
        DiskModel x = m;
        x.seqFactor = f;
        DiskModel y;
        ASSERT_TRUE(disk_model_decode(disk_model_encode(x), 2, 8192, y));
        ASSERT_EQ(y.seqFactor, f) << u;
    }
    // Short rows, another version and other formats are refused whole.
    std::string v6 = row;
    v6[0] = 6;
    DiskModel keep = m;
    EXPECT_FALSE(disk_model_decode(v6, 2, 8192, keep));
    EXPECT_FALSE(disk_model_decode(row.substr(0, 91), 2, 8192, keep));
    EXPECT_FALSE(disk_model_decode(row, 3, 8192, keep));
    EXPECT_EQ(keep.seqFactor, m.seqFactor);
    // Format 1: the times of the first 60 bytes; bands and factor default.
    std::string shortform = row.substr(0, 4) + row.substr(32, 56);
    ASSERT_EQ(shortform.size(), 60u);
    DiskModel s;
    ASSERT_TRUE(disk_model_decode(shortform, 1, 8192, s));
    EXPECT_EQ(s.bandSize[3], 200u);
    EXPECT_EQ(s.readTime[3], m.readTime[3]);
    EXPECT_EQ(s.seqFactor, 1.0f);
    EXPECT_EQ(parallel_reads_encode(9), std::string("\x09\x00\x00\x00", 4));
}

TEST(SortCostsTest, TheWorkedCases) {
    TestIO io(4096);
    SortCosts costs(4096);
    // A merge sort of no rows costs nothing.
    {
        qog_Estimate e;
        costs.MergeSortCost(e, io, 0, 10, false);
        EXPECT_EQ(e.Total(), 0.0);
        EXPECT_EQ(e.pagesRead + e.pagesWritten, 0.0f);
    }
    // Rows that fit in memory: r x 52.1 of CPU only.
    {
        StepCosting s;
        s.sort = 1;
        s.stepInputRows = 12345;
        costs.CostSort(io, s, 1000);
        EXPECT_EQ(s.sortCost.cpuTime, static_cast<float>(12345 * 52.1));
        EXPECT_EQ(s.sortCost.cpuTime, 643174.5f);
        EXPECT_EQ(s.sortCost.readTime + s.sortCost.writeTime, 0.0f);
        EXPECT_EQ(s.sortCost.pagesRead + s.sortCost.pagesWritten, 0.0f);
    }
    // A top-N sort: 3 microseconds a row, no I/O.
    {
        StepCosting s;
        s.sort = 2;
        s.stepInputRows = 777;
        costs.CostSort(io, s, 1);
        EXPECT_EQ(s.sortCost.cpuTime, 2331.0f);
        EXPECT_EQ(s.sortCost.readTime + s.sortCost.writeTime, 0.0f);
    }
    // Through a temporary index: twice the merge sort and 5 more.
    {
        StepCosting one, three;
        one.sort = 1;
        three.sort = 3;
        one.stepInputRows = three.stepInputRows = 200000;
        costs.CostSort(io, one, 50);
        costs.CostSort(io, three, 50);
        EXPECT_GT(one.sortCost.writeTime, 0.0f);
        EXPECT_EQ(three.sortCost.writeTime, one.sortCost.writeTime * 2);
        EXPECT_EQ(three.sortCost.pagesRead, one.sortCost.pagesRead * 2);
        EXPECT_EQ(three.sortCost.cpuTime, static_cast<float>(2.0 * one.sortCost.cpuTime + 5));
    }
    // Hash grouping whose pages fit adds no I/O; with two streams it is
    // split and gets the exchange cost for g x 2 rows.
    {
        StepCosting s;
        s.strategy = 8;
        s.stepInputRows = 10000;
        s.stepOutputRows = 100;
        costs.CostGrouping(io, s, 10, 1);
        EXPECT_EQ(s.opCost.readTime + s.opCost.writeTime, 0.0f);
        EXPECT_EQ(s.opCost.cpuTime, static_cast<float>(20.7 + 10000 * 13.5));
        EXPECT_EQ(s.opCost.level, 2);
        StepCosting two = s;
        two.strategy = 9;
        costs.CostGrouping(io, two, 10, 2);
        EXPECT_EQ(two.opCost.cpuTime, static_cast<float>(static_cast<float>(s.opCost.cpuTime / 2.0) + 5000 + 200 * 2));
        EXPECT_EQ(two.opCost.readTime + two.opCost.writeTime, 0.0f);
        // Strategy 8 over two streams: the exchange of the input rows after.
        StepCosting eight = s;
        costs.CostGrouping(io, eight, 10, 2);
        EXPECT_EQ(eight.opCost.cpuTime, static_cast<float>(s.opCost.cpuTime + 5000.0 + 10000 * 2.0));
    }
    // Grouping sets: 6 and 7 scale sort and operation, 11 the operation only.
    {
        StepCosting base;
        base.sort = 1;
        base.stepInputRows = 5000;
        base.stepOutputRows = 50;
        base.groupingSets1 = 3;
        base.groupingSets2 = 4;
        StepCosting one = base, six = base, seven = base, eleven = base, eight = base;
        one.strategy = 1;
        six.strategy = 6;
        seven.strategy = 7;
        eleven.strategy = 11;
        eight.strategy = 8;
        costs.CostGrouping(io, one, 1000, 1);
        costs.CostGrouping(io, six, 1000, 1);
        costs.CostGrouping(io, seven, 1000, 1);
        costs.CostGrouping(io, eleven, 1000, 1);
        costs.CostGrouping(io, eight, 1000, 1);
        EXPECT_EQ(one.opCost.cpuTime, static_cast<float>(5000 * 10 + 50 * 2.5));
        EXPECT_EQ(six.opCost.cpuTime, one.opCost.cpuTime * 4);
        EXPECT_EQ(six.sortCost.cpuTime, one.sortCost.cpuTime * 4);
        EXPECT_EQ(seven.sortCost.cpuTime, six.sortCost.cpuTime);
        EXPECT_EQ(eleven.opCost.cpuTime, static_cast<float>(eight.opCost.cpuTime * 3.0));
        EXPECT_EQ(eleven.sortCost.cpuTime, one.sortCost.cpuTime);
    }
    // Duplicate elimination by hash and the extra row pass of strategy 3.
    {
        StepCosting two, three;
        two.strategy = 2;
        three.strategy = 3;
        two.stepInputRows = three.stepInputRows = 3000;
        two.stepOutputRows = three.stepOutputRows = 30;
        costs.CostDuplicateElimination(io, two, 100);
        costs.CostDuplicateElimination(io, three, 100);
        EXPECT_EQ(three.opCost.cpuTime, static_cast<float>(two.opCost.cpuTime + 3000 * 10.0 + 5));
    }
    // The exchange cost alone.
    {
        qog_Estimate e;
        io.exchangeStartupCost = 7000;
        io.exchangeRowCost = 3;
        costs.AddExchangeCost(io, e, 10);
        EXPECT_EQ(e.cpuTime, 7030.0f);
        EXPECT_EQ(e.level, 2);
        io.exchangeStartupCost = 5000;
        io.exchangeRowCost = 2;
    }
    // Adding estimates: the five figures summed, the largest level.
    {
        qog_Estimate t, a, b;
        t.readTime = 1;
        t.level = 1;
        a.readTime = 2;
        a.writeTime = 3;
        a.cpuTime = 4;
        a.pagesRead = 5;
        a.pagesWritten = 6;
        a.level = 2;
        b.cpuTime = 0.5f;
        b.pagesWritten = 1;
        b.level = 0;
        qog_add_estimates(t, a, b);
        EXPECT_EQ(t.readTime, 3.0f);
        EXPECT_EQ(t.writeTime, 3.0f);
        EXPECT_EQ(t.cpuTime, 4.5f);
        EXPECT_EQ(t.pagesRead, 5.0f);
        EXPECT_EQ(t.pagesWritten, 7.0f);
        EXPECT_EQ(t.level, 2);
        EXPECT_EQ(t.Total(), 10.5);
        t.SetInfeasible();
        EXPECT_GT(t.Total(), 3e38);
        qog_IndexEstimate ix;
        EXPECT_EQ(ix.Selectivity(), 1.0);
        EXPECT_TRUE(ix.LocalBit());
        ix.SetEstimate(0);
        EXPECT_EQ(ix.GetEstimate(), 1e-6);
        ix.SetEstimate(-5);
        EXPECT_EQ(ix.GetEstimate(), 1e-6);
        ix.SetEstimate(12);
        EXPECT_EQ(ix.GetEstimate(), 12.0);
    }
    EXPECT_EQ(costs.Pages(41, 100), 2.0);
    EXPECT_EQ(costs.Pages(40.96, 100), 1.0);
}

// Costs of several steps against python3's float32 chain.
TEST(SortCostsTest, MultiStepCostsAgreeWithAFloat32Recomputation) {
    TestIO io(4096);
    SortCosts costs(4096);
    std::vector<std::string> lines;
    // A merge sort of 10^6 rows with 100 pages: e = 24415, two passes.
    {
        qog_Estimate e;
        costs.MergeSortCost(e, io, 1e6, 100, false);
        lines.push_back("merge 1000000 100 0 " + figures(e));
        qog_Estimate k;
        costs.MergeSortCost(k, io, 1e6, 100, true);
        lines.push_back("merge 1000000 100 1 " + figures(k));
        qog_Estimate fit;
        costs.MergeSortCost(fit, io, 3000, 200, true);
        lines.push_back("merge 3000 200 1 " + figures(fit));
        // 1221 pages with 20 of memory: three passes over bands below 3200,
        // where every band's time differs.
        for (int keep = 0; keep < 2; ++keep) {
            qog_Estimate small;
            costs.MergeSortCost(small, io, 50000, 20, keep != 0);
            lines.push_back("merge 50000 20 " + std::to_string(keep) + " " + figures(small));
        }
    }
    // A hash whose pages are 121 times its memory: two passes.
    {
        StepCosting s;
        s.stepInputRows = 495616;  // 12100 pages of 100-byte rows
        s.stepOutputRows = 495616;
        costs.HashCost(io, s, 100, 1);
        lines.push_back("hash 495616 495616 100 1 " + figures(s.opCost));
        // 1000 pages over 10 of memory: two passes, a band of 990 pages.
        StepCosting u;
        u.stepInputRows = u.stepOutputRows = 40960;
        costs.HashCost(io, u, 10, 1);
        lines.push_back("hash 40960 40960 10 1 " + figures(u.opCost));
        StepCosting t;
        t.stepInputRows = 495616;
        t.stepOutputRows = 495616;
        costs.HashCost(io, t, 100, 2);
        lines.push_back("hash 495616 495616 100 2 " + figures(t.opCost));
    }
    const char *script = R"PY(
import math, struct, sys
def f(x): return struct.unpack('<f', struct.pack('<f', x))[0]
def b(x): return struct.unpack('<I', struct.pack('<f', x))[0]
R = [500, 540, 730, 1810, 4850, 7210, 10229, 10229]
W = [500, 540, 730, 1086, 2910, 4326, 6137, 6137]
B = [1, 40, 80, 200, 400, 800, 3200, 3201]
def t32(x): return int(x)  # truncation toward zero, as C does
def time(T, band):
    band = f(band)
    if band >= B[6]: return T[6]
    n = int(band)
    i = 0
    while i < 7 and not n < B[i]: i += 1
    if i == 0: return T[0]
    return T[i-1] + t32((n - B[i-1]) * (T[i] - T[i-1]) / (B[i] - B[i-1]))
def pages(r): return math.ceil(r * 100 / 4096)
class E:
    def __init__(s): s.r = s.w = s.c = s.pr = s.pw = 0.0; s.level = 0
    def add(s, k, x): setattr(s, k, f(getattr(s, k) + x))
    def out(s): return '%d %d %d %d %d %d' % (b(s.r), b(s.w), b(s.c), b(s.pr), b(s.pw), s.level)
def merge(r, m, keep):
    e = E(); ep = pages(r)
    n = math.ceil(math.log(max(ep * 2.37 / m, 1)) / math.log(max(min(m - 8, 1024), 2)))
    e.add('c', r * 52.1)
    if n >= 1:
        e.add('pw', ep); e.add('w', ep * time(W, 1))
        if n > 1:
            t = ep * (n - 1)
            e.add('pr', t); e.add('r', t * time(R, 2 * ep)); e.add('pw', t); e.add('w', t * time(W, 2 * ep))
        e.add('c', r * n * 5)
        if keep:
            e.add('pr', ep); e.add('r', ep * time(R, 3 * ep)); e.add('pw', ep); e.add('w', ep * time(W, 3 * ep))
            e.add('c', r * 5); e.add('pr', ep); e.add('r', ep * time(R, 1))
        else:
            e.add('pr', ep); e.add('r', ep * time(R, ep))
    elif keep:
        e.add('pw', ep); e.add('w', ep * time(W, 1)); e.add('pr', ep); e.add('r', ep * time(R, 1)); e.add('c', r * 5)
    return e
def hashcost(r, g, a, deg):
    e = E(); e.level = 2
    P = pages(r); L = math.ceil(a * max(r, 1) / max(g, 1))
    if P > L:
        p = math.floor(math.log(10 * P / L + 1) / math.log(11))
        if deg >= 2: p = deg * p
        if p > 0:
            o = P * p - 0.11 * L * (11 ** p - 1)
            if o > 0:
                e.add('pw', o); e.add('w', o * time(W, P - L)); e.add('pr', o); e.add('r', o * time(R, P - L))
                e.add('c', 4096 * o * 5 / 100)
    e.add('c', 20.7 + r * 13.5)
    return e
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    w = line.split()
    if w[0] == 'merge':
        e = merge(float(w[1]), int(w[2]), w[3] == '1'); got = ' '.join(w[4:])
    else:
        e = hashcost(float(w[1]), float(w[2]), int(w[3]), int(w[4])); got = ' '.join(w[5:])
    out.write('ok\n' if e.out() == got else 'want ' + e.out() + '\n')
)PY";
    expect_oracle_agrees(script, lines);
    // The passes themselves: two for the sort (written twice, read twice),
    // and the hash's 22880 spilled pages (12100 x 2 - 0.11 x 100 x 120).
    qog_Estimate e;
    costs.MergeSortCost(e, io, 1e6, 100, false);
    EXPECT_EQ(e.pagesWritten, 48830.0f);
    EXPECT_EQ(e.pagesRead, 48830.0f);
    StepCosting s;
    s.stepInputRows = s.stepOutputRows = 495616;
    costs.HashCost(io, s, 100, 1);
    EXPECT_FLOAT_EQ(s.opCost.pagesWritten, 22880.0f);
}
