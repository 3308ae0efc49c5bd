// Selectivity estimates of simple predicates and comparisons, and the
// distinct-value estimate of an expression list: what fraction of a table's
// rows a predicate keeps, from (in the order tried) a derived histogram a
// join estimate handed over, the column's histogram, the key positions of
// an index that leads with the column, the column's density and distinct
// count, and fixed guesses.
//
// The estimate record's source word says on entry which methods are
// permitted (bit 3 statistics, bit 4 index statistics, bit 1 two columns by
// their distinct counts, bit 0 the subquery guesses) and on exit how the
// figure was obtained; 0x200 marks a figure forced into its range.
//
// Every selectivity answered lies in [0, 1]. A NULL fraction a histogram
// cannot give is -1 ("unknown"): no caller subtracts it as a number; an
// unknown NULL fraction counts as none (the non-NULL rows are the rows).
//
// The operands come from the optimizer's predicates (above this layer) as
// records of what an estimate needs of an expression.
#pragma once
#include <stdint.h>

#include <optional>
#include <vector>

#include "engine/stats/freq_table.h"
#include "engine/stats/sel_est.h"

class IHistogram;

// An index that leads with a column, as its key positions answer: the
// fraction of its keys before a key whose first column is the value (the
// NULL key when the value is NULL; NULL sorts lowest), keys equal to it
// counted when inclusive. The value is the key's SQL value when it has one
// (a_hist_key::sql), else its place on the number line.
class IKeyPositions {
public:
    virtual bool Descending() const = 0;
    virtual double Fraction(const a_hist_key &first, bool inclusive) = 0;
    // The row estimate of the index's table.
    virtual double TableRowEstimate() = 0;

protected:
    ~IKeyPositions() = default;
};

// An index reference of a table as the estimates see it: its key columns
// (column numbers), its flag word and, for a real index, its distinct-key
// count (all ones: unknown; virtual indexes have none). Flag bits: 0 a
// virtual index; 4 its keys are unique (a list covering them has as many
// distinct values as rows); 7 the catalog's bit that makes the index the
// last choice for key probes and, in the distinct estimate, lets it stand
// for columns whose own counts are unknown.
enum : uint32_t {
    EST_INDEX_VIRTUAL = 0x01,
    EST_INDEX_UNIQUE = 0x10,
    EST_INDEX_BIT7 = 0x80,
    EST_DISTINCT_UNKNOWN = 0xFFFFFFFFu,
};
struct a_est_index {
    std::vector<uint32_t> key_columns;
    uint32_t flags = 0;
    uint32_t distinct_keys = EST_DISTINCT_UNKNOWN;
    IKeyPositions *positions = nullptr;
};

class IEstTable {
public:
    // cat_table_rows_or_default.
    virtual double RowEstimate() = 0;
    virtual uint32_t ColumnCount() = 0;
    // 1 when the table keeps its own index statistics.
    virtual int IndexStatisticsKind() = 0;
    // The table's index references as they stand now (a copy: a table's
    // indexes may change between two estimates).
    virtual std::vector<a_est_index> Indexes() = 0;

protected:
    ~IEstTable() = default;
};

class IEstColumn : public IStatsColumn {
public:
    // Its table (none: a column of no table, rows 0).
    virtual IEstTable *Table() = 0;
    virtual uint32_t ColumnNumber() const = 0;
    // The column's type (two columns' histograms meet only of one type).
    virtual uint32_t TypeId() const = 0;
    // The one-time index-probe flag, tested and cleared.
    virtual bool TakeIndexProbeFlag() { return false; }

protected:
    ~IEstColumn() = default;
};

// An operand expression: its column when it is a plain column reference,
// the quantifier (table instance) that column belongs to, its value when it
// is known at optimization time, and what it is otherwise.
struct a_est_operand {
    IEstColumn *column = nullptr;
    const void *quantifier = nullptr;
    bool known = false;
    a_hist_key value;
    bool scalar_subquery = false;
    bool contains_subquery = false;
    bool constant = false;
    static a_est_operand of_value(const a_hist_key &v) {
        a_est_operand o;
        o.known = true;
        o.value = v;
        o.constant = true;
        return o;
    }
    static a_est_operand of_column(IEstColumn *c, const void *q = nullptr) {
        a_est_operand o;
        o.column = c;
        o.quantifier = q;
        return o;
    }
};

// The estimators (CostModel's selectivity operations) over one frequency
// table and the cost model's statsContext word.
class SelectivityEstimator {
public:
    SelectivityEstimator(IFreqTable &freq, int ctx = 0) : freq_(freq), ctx_(ctx) {}

    // ---- simple predicates ----
    void EstimateIsNull(const a_est_operand &operand, a_sel_est &est, IHistogram **derived);
    // 0 for a column that cannot hold NULL; -1 when a histogram was
    // expected but is missing.
    double NullFraction(IEstColumn &c, IHistogram **derived);
    void EstimateLike(const a_est_operand &column, const a_est_operand &pattern, a_sel_est &est);
    void DefaultEstimate(a_sel_est &est);
    void EstimateRange(IEstColumn *c, const a_est_operand &low, const a_est_operand &high, bool low_exclusive,
                       bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec, IHistogram **derived);
    void EstimateBetween(const a_est_operand &column, const a_est_operand *low, const a_est_operand *high,
                         bool low_exclusive, bool high_exclusive, a_sel_est &est, a_hist_bound &high_rec,
                         IHistogram **derived);
    void BoundBelowByRows(a_sel_est &est, IEstColumn &c);

    // ---- comparisons ----
    void EstimateComparison(const a_est_operand &left, const a_est_operand &right, const a_est_operand &value,
                            uint8_t op, a_sel_est &est, IHistogram **derived);
    void EstimateColumnComparison(const a_est_operand &column, const a_hist_key *value, uint8_t op, a_sel_est &est);
    IHistogram *EqualityComparison(IEstColumn &c, const void *q, const a_est_operand *right, const a_hist_key *value,
                                   a_sel_est &est);
    void EqualityWithValue(IEstColumn &c, const a_hist_key &value, bool is_null_mode, bool reestimate, a_sel_est &est);
    void RangeWithValue(IEstColumn &c, const a_hist_key &value, uint8_t op, a_sel_est &est);
    IHistogram *RangeComparison(IEstColumn &c, const void *q, const a_est_operand *right, const a_hist_key *value,
                                uint8_t op, a_sel_est &est);
    IHistogram *JoinColumnEstimate(a_sel_est &est, uint8_t op, IEstColumn &c1, IEstColumn &c2, double rows1,
                                   double t1);

    // ---- distinct values ----
    // The number of distinct combinations of the expressions (constants or
    // plain columns of one table), or -1.
    double EstimateDistinctValues(const std::vector<a_est_operand> &expressions);

    // ---- column figures ----
    double Rows(IEstColumn &c);
    double NonNullRows(IEstColumn &c);
    double Density(IEstColumn &c);
    double DistinctCount(IEstColumn &c);

private:
    void EqualityFromHistogram(IHistogram *h, const a_est_operand &value, a_sel_est &est);
    void ComparisonFromHistogram(IHistogram *h, const a_est_operand &value, uint8_t op, a_sel_est &est);

    IFreqTable &freq_;
    int ctx_;
};

// The range rule: s at or below 0 becomes 0.000001, above 1 becomes 1, and
// (unless it is exactly 0.000001) below a lower bound u in [0, 1] becomes
// u; each change sets the bounded mark.
void sel_range_rule(a_sel_est &est, double u);

// The index cm_leading_index_key takes for a column of a table: only when
// the table keeps its own index statistics; among the indexes whose first
// key column is the column, the one with the fewest key columns (the
// earlier on a tie), one marked last choice giving way to any other; none.
std::optional<a_est_index> cm_leading_index_key(IEstTable &table, uint32_t column_number);
