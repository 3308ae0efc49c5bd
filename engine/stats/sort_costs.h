// Sort, duplicate-elimination, grouping and exchange costs, and the shared
// formulas other costings use: pages of a row count (100 bytes a row), the
// external merge sort, the spilling hash and the parallel split. Read and
// write times are the temporary file's (15) in the per-statement I/O model.
//
// CPU microseconds: 10 per input row and 2.5 per output row for streaming;
// 13.5 per row plus 20.7 for hashing; 52.1 per row for run formation and 5
// per row per merge pass; 3 per row for a top-N sort; 5 per input row when
// a step must see all its input. The float figures are computed as the
// 32-bit machine does: each sum in double, stored back into its float.
#pragma once
#include <stdint.h>

#include "engine/exec/qog_estimate.h"

class IOCostModel;

// What a grouping step hands its costing: the sort (0 none, 1 merge sort,
// 2 top-N, 3 through a temporary index), its input and output rows, its two
// estimates, its strategy, the grouping-set figures and the clustering
// index's count statistic.
struct StepCosting {
    int sort = 0;
    double stepInputRows = 0, stepOutputRows = 0;
    qog_Estimate sortCost, opCost;
    int strategy = 0;
    double groupingSets1 = 1, groupingSets2 = 1;
    uint32_t clusteringCount = 0;
};

// The costings, with the page size of the database (for Pages and the
// hash's CPU per spilled page).
class SortCosts {
public:
    explicit SortCosts(uint32_t page_size) : page_size_(page_size ? page_size : 4096) {}

    void CostSort(IOCostModel &io, StepCosting &step, int32_t memory_pages);
    void CostDuplicateElimination(IOCostModel &io, StepCosting &step, int32_t memory_pages);
    void CostGrouping(IOCostModel &io, StepCosting &step, int32_t memory_pages, int32_t streams);
    void AddExchangeCost(IOCostModel &io, qog_Estimate &e, double rows);

    double Pages(double rows, double bytes_per_row) const;
    void ParallelSplit(qog_Estimate &e, double degree);
    void StreamCost(IOCostModel &io, StepCosting &step, int32_t degree);
    void HashCost(IOCostModel &io, StepCosting &step, int32_t memory_pages, int32_t degree);
    void ClusteredHashCost(IOCostModel &io, StepCosting &step, int32_t memory_pages);
    void MergeSortCost(qog_Estimate &e, IOCostModel &io, double rows, int32_t memory_pages, bool keep);

private:
    uint32_t page_size_;
};
