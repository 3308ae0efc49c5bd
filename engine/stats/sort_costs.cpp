// Sort, duplicate-elimination, grouping and exchange costs.
#include "engine/stats/sort_costs.h"

#include <math.h>

#include <algorithm>

#include "engine/stats/disk_model.h"

namespace {

// Turns row counts and a memory budget in pages into CPU time, page counts and I/O time.
// CostDuplicateElimination and CostGrouping zero the operator estimate, price the sort into
// sortCost, then let the strategy choose streaming or hashing for opCost. The stream, hash, merge
// sort and exchange formulas add to what the estimate already holds, so whoever calls them
// directly must start from a zeroed one. The only state kept here is the page size; results travel
// in the step or estimate passed in.
constexpr uint16_t kTemp = DISK_FILE_TEMPORARY;

}  // namespace

// Rounds up, so a partly filled page counts whole: 1000 rows of 100 bytes on 4096-byte pages are
// 24.4, hence 25. Zero rows give zero pages.
double SortCosts::Pages(double rows, double bytes_per_row) const {
    return ceil(rows * bytes_per_row / double(page_size_));
}

// Only CPU time is divided, and never to below the I/O time: CPU 100 and I/O 30 at degree 4 give
// 30, not 25. An estimate already bound by I/O is left alone.
void SortCosts::ParallelSplit(qog_Estimate &e, double degree) {
    const double io = double(e.readTime) + double(e.writeTime);
    if (double(e.cpuTime) > io) e.cpuTime = static_cast<float>(std::max(double(e.cpuTime) / degree, io));
}

void SortCosts::AddExchangeCost(IOCostModel &io, qog_Estimate &e, double rows) {
    e.level = 2;
    e.cpuTime += double(io.exchangeStartupCost) + rows * double(io.exchangeRowCost);
}

void SortCosts::StreamCost(IOCostModel &io, StepCosting &step, int32_t degree) {
    step.opCost.cpuTime += step.stepInputRows * 10 + step.stepOutputRows * 2.5;
    // The split comes first so that the exchange charge is not divided. The exchange is priced for
    // as many rows as there are streams, whatever the step puts out.
    if (degree >= 2) {
        ParallelSplit(step.opCost, degree);
        AddExchangeCost(io, step.opCost, degree);
    }
}

void SortCosts::HashCost(IOCostModel &io, StepCosting &step, int32_t memory_pages, int32_t degree) {
    qog_Estimate &e = step.opCost;
    e.level = 2;
    const double r = step.stepInputRows, g = step.stepOutputRows;
    const double P = Pages(r, 100);
    // L is the input, in pages, that can be taken in before the groups outgrow memory: 100 pages,
    // 1000 rows and 10 groups give 10000. The floors of 1 avoid dividing by zero.
    const double L = ceil(double(memory_pages) * std::max(r, 1.0) / std::max(g, 1.0));
    if (P > L && L > 0) {
        double p = floor(log(10 * P / L + 1) / log(11.0));
        if (degree >= 2) p = degree * p;
        if (p > 0) {
            const double o = P * p - 0.11 * L * (pow(11.0, p) - 1);
            // Just past the limit the formula goes negative: P 101 and L 100 give p 1 and o -9, so
            // nothing is charged. P 200 gives 90 pages.
            if (o > 0) {
                const float band = static_cast<float>(P - L);
                e.pagesWritten += o;
                e.writeTime += o * io.WriteTime(kTemp, band);
                e.pagesRead += o;
                e.readTime += o * io.ReadTime(kTemp, band);
                // Charges 5 for each 100-byte row on a spilled page, which is 204.8 a page at 4096
                // bytes.
                e.cpuTime += double(page_size_) * o * 5 / 100;
            }
        }
    }
    e.cpuTime += 20.7 + r * 13.5;
    if (degree > 1 && P <= L) {
        ParallelSplit(e, degree);
        AddExchangeCost(io, e, g * degree);
    }
}

void SortCosts::ClusteredHashCost(IOCostModel &io, StepCosting &step, int32_t memory_pages) {
    qog_Estimate &e = step.opCost;
    e.level = 2;
    const double r = step.stepInputRows, g = step.stepOutputRows;
    e.cpuTime += r * 13.5 + 20.7;
    const double L = ceil(double(memory_pages) * std::max(r, 1.0) / std::max(g, 1.0));
    // A count of zero is taken as 2^32, so the plain hash cost is added unless L is larger still.
    const double C = step.clusteringCount == 0 ? 4294967296.0 : double(step.clusteringCount);
    if (C >= L) HashCost(io, step, memory_pages, 1);
}

void SortCosts::MergeSortCost(qog_Estimate &est, IOCostModel &io, double r, int32_t memory_pages, bool keep) {
    if (r == 0) return;
    // No memory at all sorts as with one page.
    const int32_t m = memory_pages < 1 ? 1 : memory_pages;
    const double e = Pages(r, 100);
    // Eight pages are held back from the merge. The floor of 2 covers small memory and keeps
    // log(fan) above zero.
    const double fan = std::max<double>(std::min<int32_t>(m - 8, 1024), 2);
    // Merge passes needed; 0 means the sort fits in memory. With e 1000 and m 10 there are 237
    // runs and a fan of 2, so 8 passes.
    const double n = ceil(log(std::max(e * 2.37 / m, 1.0)) / log(fan));
    est.cpuTime += r * 52.1;
    if (n >= 1) {
        est.pagesWritten += e;
        est.writeTime += e * io.WriteTime(kTemp, 1);
        // Writing the runs and reading for the last merge are charged apart, so only n - 1 passes
        // both read and write here.
        if (n > 1) {
            const double t = e * (n - 1);
            est.pagesRead += t;
            est.readTime += t * io.ReadTime(kTemp, static_cast<float>(2 * e));
            est.pagesWritten += t;
            est.writeTime += t * io.WriteTime(kTemp, static_cast<float>(2 * e));
        }
        est.cpuTime += r * n * 5;
        // Keeping the result sends the last merge to the temporary file and reads it back: one
        // more write, one more read and 5 more per row.
        if (keep) {
            est.pagesRead += e;
            est.readTime += e * io.ReadTime(kTemp, static_cast<float>(3 * e));
            est.pagesWritten += e;
            est.writeTime += e * io.WriteTime(kTemp, static_cast<float>(3 * e));
            est.cpuTime += r * 5;
            est.pagesRead += e;
            est.readTime += e * io.ReadTime(kTemp, 1);
        } else {
            est.pagesRead += e;
            est.readTime += e * io.ReadTime(kTemp, static_cast<float>(e));
        }
    } else if (keep) {
        est.pagesWritten += e;
        est.writeTime += e * io.WriteTime(kTemp, 1);
        est.pagesRead += e;
        est.readTime += e * io.ReadTime(kTemp, 1);
        est.cpuTime += r * 5;
    }
}

void SortCosts::CostSort(IOCostModel &io, StepCosting &step, int32_t memory_pages) {
    qog_Estimate &s = step.sortCost;
    s.Zero();
    switch (step.sort) {
    case 1: MergeSortCost(s, io, step.stepInputRows, memory_pages, false); break;
    case 2: s.cpuTime = static_cast<float>(step.stepInputRows * 3); break;
    case 3:
        // Priced as two merge sorts. Page counts double with the times so that they stay in step,
        // and CPU 100 becomes 205.
        MergeSortCost(s, io, step.stepInputRows, memory_pages, false);
        s.readTime *= 2;
        s.writeTime *= 2;
        s.pagesRead *= 2;
        s.pagesWritten *= 2;
        s.cpuTime = static_cast<float>(2.0 * s.cpuTime + 5);
        break;
    default: break;
    }
}

void SortCosts::CostDuplicateElimination(IOCostModel &io, StepCosting &step, int32_t memory_pages) {
    step.opCost.Zero();
    CostSort(io, step, memory_pages);
    switch (step.strategy) {
    case 1: StreamCost(io, step, 1); break;
    case 2: HashCost(io, step, memory_pages, 1); break;
    case 3:
        HashCost(io, step, memory_pages, 1);
        step.opCost.cpuTime += step.stepInputRows * 10 + 5;
        break;
    default: break;
    }
}

void SortCosts::CostGrouping(IOCostModel &io, StepCosting &step, int32_t memory_pages, int32_t streams) {
    step.opCost.Zero();
    CostSort(io, step, memory_pages);
    switch (step.strategy) {
    case 1:
    case 3:
    case 4:
    case 5: StreamCost(io, step, 1); break;
    case 2: StreamCost(io, step, streams); break;
    case 6:
    case 7:
        StreamCost(io, step, 1);
        step.opCost.Scale(step.groupingSets2);
        step.sortCost.Scale(step.groupingSets2);
        break;
    case 8: HashCost(io, step, memory_pages, 1); break;
    case 9: HashCost(io, step, memory_pages, streams); break;
    case 10: ClusteredHashCost(io, step, memory_pages); break;
    case 11:
        HashCost(io, step, memory_pages, 1);
        step.opCost.Scale(step.groupingSets1);
        break;
    case 12:
        HashCost(io, step, memory_pages, 1);
        step.opCost.cpuTime += step.stepInputRows * 10 + 5;
        break;
    default: break;
    }
    // Strategies 2 and 9 passed the streams to their own formula, which deals with the exchange,
    // so they are left out. Coming after the scaling, this charge is not multiplied by the
    // grouping sets.
    if (streams >= 2 && step.strategy != 2 && step.strategy != 9) AddExchangeCost(io, step.opCost, step.stepInputRows);
}
