// The estimate built-ins' estimator: the selectivity estimators over the
// frequency table of the current connection's database (or one given), for
// a column handle that is the column's IEstColumn (a catalog column's is
// its statistics view). A value meets the histogram as its key: its hash
// for a column keeping a string histogram, else its place on the number
// line of statistics (val_to_estimate) with the column's step.
#pragma once

#include "engine/builtins/estimate_builtins.h"
#include "engine/stats/selectivity.h"

class StatsEstimateService final : public IEstimateService {
public:
    // freq: the frequency table to use (none: the current database's).
    explicit StatsEstimateService(IFreqTable *freq = nullptr) : freq_(freq) {}
    void EstimateSelectivity(a_estimate_column *column, uint8_t op, const a_value *value,
                             a_estimate_record &r) override;
    void EstimateLikeSelectivity(a_estimate_column *column, const a_value *pattern, a_estimate_record &r) override;
    const char *EstimateSourceName(const a_estimate_record &r) override;
    // The catalog column's statistics view.
    a_estimate_column *ColumnHandle(a_column_def *c) override;

    static a_estimate_column *handle(IEstColumn *c) { return reinterpret_cast<a_estimate_column *>(c); }
    static IEstColumn *column_of(a_estimate_column *h) { return reinterpret_cast<IEstColumn *>(h); }

private:
    IFreqTable *table();
    IFreqTable *freq_;
};

// The key a value meets the column's histogram with; it borrows the value
// (its sql word) for key positions of an index.
a_hist_key stats_value_key(IEstColumn &c, const a_value &v);
// Installs the server's estimator for the estimate built-ins.
void stats_install_estimate_service();
