// The estimate built-ins' estimator (see estimate_service.h).
#include "engine/stats/estimate_service.h"

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/stats/catalog_column.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/est_source.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// Connects the estimate built-ins to the selectivity estimators. Each estimate finds a frequency
// table and a column, unpacks the caller's record into a working estimate, turns the value into a
// histogram key and copies the result back. With no table or no column the record is left as the
// caller filled it.
a_sel_est record_of(const a_estimate_record &r) {
    a_sel_est e;
    e.selectivity = r.selectivity;
    e.source = static_cast<int16_t>(r.source);
    e.word = 10;
    e.flags = 0;
    return e;
}

// Only these two fields travel back; word and flags last for one call.
void give_back(const a_sel_est &e, a_estimate_record &r) {
    r.selectivity = e.selectivity;
    r.source = static_cast<uint16_t>(e.source);
}

}  // namespace

a_hist_key stats_value_key(IEstColumn &c, const a_value &v) {
    a_hist_key k;
    if (v.null) {
        k = a_hist_key::null_key();
    } else if (c.KeepsStringHistogram()) {
        // A column keeping a string histogram finds a value by its hash;
        // every other column (short strings too) by its place on the
        // number line.
        k = a_hist_key::of_hash(val_hash(v));
    } else {
        a_value copy;
        val_init(copy);
        val_copy(copy, v);
        const double x = val_to_estimate(copy);
        val_release(copy);
        k = a_hist_key::of(x, c.StepEpsilon());
    }
    // Set after the branches because each of them assigns the whole key. The key points at the
    // caller's value, which must outlive it.
    k.sql = &v;
    return k;
}

// Looked up on every call and not kept, since the one installed service answers for whichever
// connection is current.
IFreqTable *StatsEstimateService::table() {
    if (freq_) return freq_;
    Connection *conn = conn_current();
    CostModel *cm = conn ? db_cost_model(conn->database) : nullptr;
    return cm ? cm->freq_table() : nullptr;
}

void StatsEstimateService::EstimateSelectivity(a_estimate_column *column, uint8_t op, const a_value *value,
                                               a_estimate_record &r) {
    IFreqTable *ft = table();
    IEstColumn *c = column_of(column);
    if (ft == nullptr || c == nullptr) return;
    SelectivityEstimator est(*ft);
    a_sel_est e = record_of(r);
    a_hist_key k;
    // A missing value is passed on as a null pointer, whereas an SQL null gets a key of its own.
    if (value) k = stats_value_key(*c, *value);
    est.EstimateColumnComparison(a_est_operand::of_column(c), value ? &k : nullptr, op, e);
    give_back(e, r);
}

void StatsEstimateService::EstimateLikeSelectivity(a_estimate_column *column, const a_value *pattern,
                                                   a_estimate_record &r) {
    IFreqTable *ft = table();
    IEstColumn *c = column_of(column);
    if (ft == nullptr || c == nullptr) return;
    SelectivityEstimator est(*ft);
    a_sel_est e = record_of(r);
    a_est_operand p;
    if (pattern) p = a_est_operand::of_value(stats_value_key(*c, *pattern));
    est.EstimateLike(a_est_operand::of_column(c), p, e);
    give_back(e, r);
}

const char *StatsEstimateService::EstimateSourceName(const a_estimate_record &r) {
    return estimate_source_name(r.source);
}

// The view is converted to IEstColumn before the handle cast, which column_of relies on when it
// casts back.
a_estimate_column *StatsEstimateService::ColumnHandle(a_column_def *c) {
    CatalogStatsColumn *sc = stats_column(c);
    return sc ? handle(sc) : nullptr;
}

void stats_install_estimate_service() {
    // The static object outlives this call, so the installed pointer stays valid, and a repeated
    // call installs the same object.
    static StatsEstimateService service;
    blt_set_estimate_service(&service);
}
