// The ISYSCOLSTAT row: its binary columns read back by python3's struct
// (8n little-endian doubles, 4n little-endian floats), a saved row that
// reloads into a histogram answering the same estimates, and damaged rows
// that load as no histogram.
#include <gtest/gtest.h>

#include "stats_support.h"
#include "tests/support/python_oracle.h"

using namespace stats_test;

namespace {

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    // The bytes must be unsigned: with a signed char, a byte of 0x80 or more would shift to a
    // negative index into the digits.
    for (unsigned char c : s) {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
    }
    return h;
}

// Of the 8000 values, 889 are NULL (i divisible by 9), 1778 are the value 77 (divisible by 3 but
// not by 9) and the rest are spread over 0 to 4999. This gives a histogram with a NULL fraction
// and one very frequent value.
Column skewed() {
    Column c;
    std::mt19937 g(5);
    for (int i = 0; i < 8000; ++i) {
        if (i % 9 == 0)
            c.push_back(std::nullopt);
        else if (i % 3 == 0)
            c.push_back(77);
        else
            c.push_back(static_cast<double>(g() % 5000));
    }
    return c;
}

TEST(ColstatRow, BinaryColumnsReadByPythonStruct) {
    TestColumn col;
    auto h = build(col, skewed());
    a_colstat_row row;
    h->FillRow(row);
    ASSERT_EQ(row.actual_steps, h->count());
    EXPECT_EQ(row.max_steps, h->count()) << "a built histogram is tight";
    EXPECT_EQ(row.table_id, 700u);
    EXPECT_EQ(row.column_id, 3u);
    ASSERT_EQ(row.step_values.size(), 8u * h->count());
    ASSERT_EQ(row.frequencies.size(), 4u * h->count());
    // The "<" in the formats fixes little-endian order and the standard sizes, 8 bytes for a
    // double and 4 for a float, whatever machine runs the script. It writes all step values first,
    // then all frequencies, one per line.
    const char *script = R"(import struct, sys
lines = open(sys.argv[1]).read().split()
n, steps, freqs = int(lines[0]), bytes.fromhex(lines[1]), bytes.fromhex(lines[2])
with open(sys.argv[2], "w") as out:
    for v in struct.unpack("<%dd" % n, steps):
        out.write(repr(v) + "\n")
    for f in struct.unpack("<%df" % n, freqs):
        out.write(repr(f) + "\n")
)";
    std::vector<std::string> got =
        python_oracle(script, {std::to_string(row.actual_steps), hex(row.step_values), hex(row.frequencies)});
    // This has to stop the test on a mismatch, since the loop reads got up to index 2n - 1:
    // boundary i is at i, frequency i at n + i.
    ASSERT_EQ(got.size(), 2u * h->count());
    for (uint16_t i = 0; i < h->count(); ++i) {
        // Exact comparison is right here: Python's repr writes enough digits for strtod to return
        // the same double. A float widens to double without loss, so casting it back in the next
        // check gives the original value.
        EXPECT_EQ(strtod(got[i].c_str(), nullptr), h->boundary(i)) << i;
        EXPECT_EQ(static_cast<float>(strtod(got[h->count() + i].c_str(), nullptr)), h->frequency(i)) << i;
    }
}

TEST(ColstatRow, SavedRowReloadsWithTheSameEstimates) {
    TestColumn col;
    auto h = build(col, skewed());
    // The time is stamped before the row is filled, so that the row carries it and the reloaded
    // histogram can be compared on it.
    h->StampUpdateTime();
    a_colstat_row row;
    h->FillRow(row);
    NormalHistogram back(&col);
    a_colstat_row_id id{12, 3, 4};
    ASSERT_TRUE(back.LoadFromRow(row, id));
    EXPECT_EQ(back.row_id().page, 12u);
    EXPECT_EQ(back.count(), h->count());
    EXPECT_EQ(back.format(), h->format());
    EXPECT_EQ(back.update_time(), h->update_time());
    EXPECT_EQ(back.singleton_count(), h->singleton_count());
    EXPECT_FLOAT_EQ(static_cast<float>(back.density()), static_cast<float>(h->density()));
    // The probes lie below the data, at its lowest value, on the frequent value, between two
    // integers, well inside, near the top and above it, each with all six comparison codes.
    for (double v : {-5.0, 0.0, 77.0, 100.5, 2500.0, 4999.0, 6000.0})
        for (uint8_t op = 1; op <= 6; ++op) {
            a_sel_est a, b;
            h->EstimateCompare(op, a_hist_key::of(v, 1), a);
            back.EstimateCompare(op, a_hist_key::of(v, 1), b);
            EXPECT_NEAR(a.selectivity, b.selectivity, 1e-6) << int(op) << " " << v;
        }
    // actual_steps 0: one entry with nothing NULL, marked changed.
    a_colstat_row zero = row;
    zero.actual_steps = 0;
    // Cleared so that the check on changed below sees this load only.
    col.changed = 0;
    NormalHistogram z(&col);
    EXPECT_TRUE(z.LoadFromRow(zero, id));
    EXPECT_EQ(z.count(), 1);
    EXPECT_EQ(z.NullFraction(), 0.0);
    EXPECT_GT(col.changed, 0);
    // Too large for a heap piece: one entry, a range kind becomes discrete.
    a_colstat_row big = row;
    big.max_steps = 30000;
    NormalHistogram b(&col);
    // Like the row with no steps, this one still loads with true: its entries are dropped, but it
    // is not treated as damaged.
    EXPECT_TRUE(b.LoadFromRow(big, id));
    EXPECT_EQ(b.count(), 1);
    EXPECT_EQ(b.format(), 65);
}

TEST(ColstatRow, DamagedRowsLoadAsNone) {
    TestColumn col;
    auto h = build(col, skewed());
    a_colstat_row good;
    h->FillRow(good);
    std::vector<std::pair<const char *, a_colstat_row>> cases;
    // Each case starts again from the good row, so its own change is what makes the load fail.
    a_colstat_row r = good;
    r.actual_steps = static_cast<int16_t>(good.max_steps + 5);
    cases.push_back({"more steps than allocated", r});
    r = good;
    r.step_values.pop_back();
    cases.push_back({"short step values", r});
    r = good;
    // Four more bytes are one float too many for the step count.
    r.frequencies += "abcd";
    cases.push_back({"long frequencies", r});
    r = good;
    r.actual_steps = -3;
    cases.push_back({"negative count", r});
    r = good;
    std::swap(r.step_values[8], r.step_values[r.step_values.size() - 1]);
    std::string sv = r.step_values;
    double hi = 1e300, lo = -1e300;
    // Bytes 8 to 15 hold boundary 1 and bytes 16 to 23 boundary 2, so 1e300 now comes before
    // -1e300. The lengths and counts still agree; only the values themselves give the row away.
    memcpy(&sv[8], &hi, 8);
    memcpy(&sv[16], &lo, 8);
    r.step_values = sv;
    cases.push_back({"boundaries out of order", r});
    for (auto &c : cases) {
        col.changed = 0;
        NormalHistogram x(&col);
        EXPECT_FALSE(x.LoadFromRow(c.second, a_colstat_row_id{1, 1, 1})) << c.first;
        // A refused load leaves a histogram that can still be called: it holds one entry, and the
        // estimates below answer -1, meaning no estimate, instead of using the damaged values.
        EXPECT_EQ(x.count(), 1) << c.first;
        EXPECT_LE(x.count(), x.capacity());
        EXPECT_GT(col.changed, 0) << c.first << ": marked to be built again";
        a_sel_est e;
        x.EstimateCompare(HOP_EQ, a_hist_key::of(77, 1), e);
        EXPECT_EQ(e.selectivity, -1.0) << c.first << ": the caller falls back to its defaults";
        a_hist_bound hb;
        x.EstimateRange(a_hist_key::of(1, 1), a_hist_key::of(100, 1), false, false, e, hb);
        EXPECT_EQ(e.selectivity, -1.0) << c.first;
    }
}

TEST(ColstatRow, TakeOverAndDescriptions) {
    TestColumn col;
    auto h = build(col, skewed());
    NormalHistogram target(&col);
    col.changed = 0;
    // Read first, because TakeOver empties the histogram it takes from.
    uint16_t n = h->count();
    ASSERT_EQ(target.TakeOver(h.get()), 1);
    EXPECT_EQ(target.count(), n);
    EXPECT_EQ(h->capacity(), 0) << "the other loses its arrays";
    EXPECT_GT(col.changed, 0);
    // ListSteps passes its rows one by one; the sink keeps copies so that they can be checked
    // after the call.
    struct Sink : IHistStepSink {
        std::vector<a_hist_step_row> rows;
        void Row(const a_hist_step_row &r) override { rows.push_back(r); }
    } sink;
    target.ListSteps(sink);
    ASSERT_EQ(sink.rows.size(), n);
    // Row 0 is the NULL entry, which has no bounds. For the others low may equal high, as it does
    // for a singleton.
    EXPECT_FALSE(sink.rows[0].has_bounds);
    for (size_t i = 1; i < sink.rows.size(); ++i) EXPECT_LE(sink.rows[i].low, sink.rows[i].high);
    NormalHistogram temp(&col, true);
    EXPECT_EQ(temp.TakeOver(&target), 0) << "a temporary histogram takes nothing over";
    a_hist_description d;
    d.format = 66;
    EXPECT_EQ(target.LoadFromDescription(d), 0) << "string kinds are refused";
    // The description is reused, and each earlier cause of refusal is removed before the next one
    // is set: a valid format here, then a capacity that fits the count.
    d.format = 64;
    d.count = 2;
    d.capacity = 1;
    EXPECT_EQ(target.LoadFromDescription(d), 0) << "capacity below the count";
    d.capacity = 2;
    d.density = -0.5;
    EXPECT_EQ(target.LoadFromDescription(d), 0) << "negative density";
    // (a refused description may leave the histogram half set; its caller
    // discards it)
}

}  // namespace
