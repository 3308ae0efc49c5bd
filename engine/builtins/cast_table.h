// The CAST overload table and the rules the builder applies when a value of
// one storage class must become another: the 113 CAST rows (which
// conversion turns a source class into a target class, possibly after
// converting the argument first), the nine step rows and the 22 step
// records of the widening chains, the families, compare groups and integer
// ranges of the classes, and the tests of whether a constant fits a typed
// domain without loss.
//
// The rows are data (type_rules.txt, generated into type_rules_gen.h) made
// into overload objects once, on first use, and never changed afterwards;
// every lookup reads them without locks. Classes are 0-21 (22 stands for no
// class); a class outside 0-22 is treated as 22.
#pragma once

#include <stdint.h>

#include "engine/expr/dfe_meta.h"

struct a_dfe_domain;
struct a_option_snapshot;
struct a_storage_class;
struct a_value;

enum : int { CAST_NO_CLASS = 22, CAST_ROW_COUNT = 113, CAST_STEP_ROWS = 9 };
// Operation codes the rows name (the code generator maps them to opcodes).
enum : uint32_t {
    CAST_OP_NONE = 1,
    CAST_OP_BYTE_COPY = 83,
    CAST_OP_ROUTINE = 290,
    CAST_OP_REFUSED = 391,
    CAST_OP_INT32_TO_NUM = 87,
    CAST_OP_UINT32_TO_NUM = 88,
};

class dfe_Base;
class dfe_ExprBuilder;
struct dfe_BuildArgs;

// What a cast node gets from its row when it is built: the base does
// nothing (one shared default instance serves the rows that need nothing
// else); the conversion family's thirteen initializer classes
// (cast_initializers.h) mark the statement options their conversion reads
// and, when `final` is set, give the node its result domain (string
// length, numeric precision, bit and byte counts). The builder passes
// `final` false for a cast to exactly its target domain: the options are
// still marked, the domain is left as the row gave it.
class fcn_CastInitializer {
public:
    virtual ~fcn_CastInitializer() = default;
    // Called for the cast node being built, after its domain was set to
    // the default type of the row's result class.
    virtual void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const;
    // Called before the node is built; may replace the argument in `args`.
    virtual void PrepareArgument(dfe_ExprBuilder *builder, dfe_BuildArgs *args) const;
};

// The shared default initializer.
const fcn_CastInitializer *fcn_default_cast_initializer();

// One CAST or step row: the overload row (callback none: the conversion
// family's routines are named by `conversion`), its eight class bytes
// (source head, 22, 22, target base, argument class, 22, 22, result class)
// and its initializer.
class dfe_CastOverloadInstance final : public dfe_Overload {
public:
    dfe_CastOverloadInstance(int result_type, uint32_t op, const uint8_t (&classes)[8], int conversion,
                             const fcn_CastInitializer *init)
        : dfe_Overload(nullptr, result_type, op, 1, 0, classes), conversion(conversion), initializer(init) {}
    int SourceHead() const { return arg_types[0]; }
    int TargetBase() const { return arg_types[3]; }
    int ArgumentClass() const { return arg_types[4]; }
    int ResultClass() const { return arg_types[7]; }
    // The name of the conversion routine ("none" for plain operations).
    const char *ConversionName() const;

    int conversion;
    const fcn_CastInitializer *initializer;
};

// Row i of the CAST table (0-112), or of the step rows (0-8, in the order
// bigint-to-numeric, int-to-numeric, varbit-to-varbit, date-to-timestamp,
// timestamp-to-date, time-to-timestamp, timestamp-to-time,
// nstring-to-string, string-to-nstring); none outside.
const dfe_CastOverloadInstance *cast_table_row(int i);
const dfe_CastOverloadInstance *cast_step_row(int i);
enum : int { CAST_STEP_BIGINT_TO_NUMERIC = 0, CAST_STEP_INT_TO_NUMERIC = 1, CAST_STEP_VARBIT_TO_VARBIT = 2 };

// The first row whose source head the source class reaches and whose
// target base reaches the target class: its operation code, the row, the
// class the argument is converted to first and the result class. False,
// outputs untouched, when no row before the end row matches; false with
// the outputs filled when the matching row refuses the conversion.
bool cast_table_lookup(int source, int target, uint32_t *op, const dfe_CastOverloadInstance **row, int *arg_class,
                       int *result_class);

// One widening step of a class (to its next wider class) and one narrowing
// step (from the next wider class back): operation codes (0 at the top of a
// chain) and the step rows (none where the step is a plain operation).
struct a_class_step_record {
    const a_storage_class *storage_class;
    uint32_t widen_op;
    uint32_t narrow_op;
    const dfe_CastOverloadInstance *widen_row;
    const dfe_CastOverloadInstance *narrow_row;
};
const a_class_step_record &class_step_record(int storage_class);

// True when `to` is on the widening chain of `from` (itself included), or
// `to` is 0: every class reaches any.
bool class_reaches(int from, int to);
// The last class of the chain: 9 for 1-9, 11 for 10-11, 13 for 12-13, 18
// for 16-18, else the class itself.
int class_family(int storage_class);
bool class_family_is_numeric(int storage_class);  // family 9 or 12
// 0 numbers, dates and timestamps; 1 string and xml; 2 nstring; 3 binary and
// uniqueidentifier; 4 time; 6 varbit; 7 any and record id.
int class_compare_group(int storage_class);
bool class_same_compare_group(int a, int b);
// The largest positive value and the largest negative magnitude of the
// classes 1-11; false for the others.
bool class_int_range(int storage_class, uint64_t *negative, uint64_t *positive);

// The value's class reaches the target's class; or the target is double and
// it reaches int or unsigned int; or the target is float and it reaches
// smallint or unsigned smallint.
bool class_reaches_exactly(int value_class, const a_dfe_domain &target);
// True when the constant converts to the typed domain without loss (NULL
// always does). `options` gives the precision numerics are cut to (none:
// the default snapshot's).
bool value_fits_domain(const a_option_snapshot *options, const a_value &value, const a_dfe_domain &target);
