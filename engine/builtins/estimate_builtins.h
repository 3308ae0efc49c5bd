// The estimate built-ins: estimate (60), estimate_source (61),
// experience_estimate (66) and index_estimate (93) answer the optimizer's
// selectivity estimate of a column compared with a value (or LIKE a
// pattern) at build time, as a percentage or as the name of the estimate's
// source.
//
// The column is the call's first argument as the builder resolved it:
// through the ordinary name resolution of the statement, so the right to
// read the column is checked as for any column reference. The estimator
// lives in the statistics layer above this one; it answers through the
// service this header declares, which that layer installs.
#pragma once
#include <stdint.h>

struct a_value;
class a_column_def;
class dfe_Factory;

enum : int {
    BLT_ID_ESTIMATE = 60,
    BLT_ID_ESTIMATE_SOURCE = 61,
    BLT_ID_EXPERIENCE_ESTIMATE = 66,
    BLT_ID_INDEX_ESTIMATE = 93,
    BLT_ERR_NOT_CONSTANT = 59,  // SQLCODE -1090
    BLT_ERR_BAD_OPERATOR = 634, // SQLCODE -156
};

// The estimate as the built-ins see it: selectivity (1.0 fresh) and the
// source mask (31 fresh: every method permitted).
struct a_estimate_record {
    double selectivity = 1.0;
    uint16_t source = 31;
};

// An opaque column handle the builder hands over (the statistics layer
// knows what it is).
struct a_estimate_column;

class IEstimateService {
public:
    virtual ~IEstimateService() = default;
    // The column compared with the value (none: absent) under the
    // operator code (1 >, 2 =, 3 >=, 4 <, 5 <>, 6 <=).
    virtual void EstimateSelectivity(a_estimate_column *column, uint8_t op, const a_value *value,
                                     a_estimate_record &r) = 0;
    virtual void EstimateLikeSelectivity(a_estimate_column *column, const a_value *pattern, a_estimate_record &r) = 0;
    // The name of a record's source; none when it has no name.
    virtual const char *EstimateSourceName(const a_estimate_record &r) = 0;
    // The handle of a catalog column (the column reference the builder
    // resolved); none when the service knows no such columns.
    virtual a_estimate_column *ColumnHandle(a_column_def *) { return nullptr; }
};
// Installed by the statistics layer (none: the built-ins build nothing).
void blt_set_estimate_service(IEstimateService *service);
IEstimateService *blt_estimate_service();

// The operator code of an operator text: "=" for none; a text of at most
// four characters that is the start of "like" ignoring case (the empty one
// too) is LIKE (128); -1 for any other text.
int blt_estimate_operator(const char *text);

// The arguments as the builder has them: the column (none: the first
// argument is no column reference), how many arguments there were, the
// value and operator arguments (none: absent) and whether each folded to a
// constant.
struct a_estimate_call {
    a_estimate_column *column = nullptr;
    int arguments = 1;
    const a_value *value = nullptr;
    bool value_folded = true;
    const a_value *op = nullptr;
    bool op_folded = true;
};

// What the call builds: nothing, the NULL constant, a float constant (the
// percentage, rounded to single precision) or a varchar constant (the
// source's name, which lives as long as the service).
struct a_estimate_answer {
    enum Kind { NONE, NULL_CONSTANT, PERCENT, TEXT } kind = NONE;
    float percent = 0;
    const char *text = nullptr;
};

// The factory's work at build time (the errors are raised on the current
// request: -1090 with the built-in's name, the argument number and
// "UNKNOWN" for an argument that does not fold; -156 with the operator
// text, or "NULL", for a bad operator).
a_estimate_answer blt_estimate_build(int id, const a_estimate_call &call);

// The estimate built-ins' factory (dfe_FactoryEstimate), the one the
// registry gives their descriptors: at build time the first argument must
// be a column reference and at most three arguments are given (otherwise
// no node); the value and the operator are folded to constants, the value
// cast to the column's domain (to varchar for LIKE), and the call's answer
// becomes a float, varchar or NULL constant.
dfe_Factory *blt_estimate_factory();
