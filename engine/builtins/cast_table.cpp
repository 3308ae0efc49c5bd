// The CAST table, step records and fitting rules (see cast_table.h).
#include "engine/builtins/cast_table.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "engine/build/option_snapshot.h"
#include "engine/builtins/cast_initializers.h"
#include "engine/builtins/conv_cast_callbacks.h"
#include "engine/builtins/storage_class_ids.h"
#include "engine/builtins/type_rules_gen.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

using namespace storage_class_ids;

// Builds the CAST table from generated rows and decides which classes and values a target can
// take. The first call of tables() makes the overload objects, which are shared and constant from
// then on. cast_table_lookup walks the rows in order, using class_reaches at both ends of the
// cast. value_fits_domain lets the classes decide where they can and otherwise inspects the value,
// testing whole numbers as a sign and a magnitude against the ranges of class_int_range.
int clamp_class(int c) { return c < 0 || c > CAST_NO_CLASS ? CAST_NO_CLASS : c; }

// The overload objects made from the generated rows, built once.
struct CastTables {
    // These arrays own their objects, and the destructor deletes them; the records only point into
    // steps.
    dfe_CastOverloadInstance *rows[BLT_CAST_ROW_COUNT];
    dfe_CastOverloadInstance *steps[BLT_STEP_ROW_COUNT];
    a_class_step_record records[23];

    static dfe_CastOverloadInstance *make(const a_cast_row_data &d) {
        const fcn_CastInitializer *init = conv_cast_initializer(d.init, d.init_n, d.option1, d.option2);
        const uint8_t classes[8] = {d.head, CAST_NO_CLASS, CAST_NO_CLASS, d.base,
                                    d.arg,  CAST_NO_CLASS, CAST_NO_CLASS, d.result};
        // A row without a result class gets type 0, because there is no class to take a default
        // type from.
        const int result_type = d.result < CAST_NO_CLASS ? dtype_class_default_type(d.result) : 0;
        auto *row = new dfe_CastOverloadInstance(result_type, d.op, classes, d.routine, init);
        // The routine number given to the constructor also selects the callback, so the two must
        // come from the same row.
        row->callback = conv_cast_callback(d.routine);
        return row;
    }

    CastTables() {
        static_assert(int(BLT_CAST_ROW_COUNT) == int(CAST_ROW_COUNT) && int(BLT_STEP_ROW_COUNT) == int(CAST_STEP_ROWS),
                      "the generated table has the rows this interface names");
        for (int i = 0; i < BLT_CAST_ROW_COUNT; i++) rows[i] = make(blt_cast_rows[i]);
        for (int i = 0; i < BLT_STEP_ROW_COUNT; i++) steps[i] = make(blt_step_rows[i]);
        // Runs after the steps are made, because the records keep pointers to them. A negative row
        // number means no step in that direction and becomes null.
        for (int c = 0; c < 23; c++) {
            const a_step_record_data &d = blt_step_records[c];
            records[c] = a_class_step_record{c < CAST_NO_CLASS ? &dtype_class(c) : nullptr, d.widen_op, d.narrow_op,
                                              d.widen_row >= 0 ? steps[d.widen_row] : nullptr,
                                              d.narrow_row >= 0 ? steps[d.narrow_row] : nullptr};
        }
    }
    // The step rows get the plain overload behaviour back first, then the
    // table rows go from the last to the first.
    ~CastTables() {
        for (int i = BLT_STEP_ROW_COUNT - 1; i >= 0; i--) delete steps[i];
        for (int i = BLT_CAST_ROW_COUNT - 1; i >= 0; i--) delete rows[i];
    }
};

const CastTables &tables() {
    static const CastTables t;
    return t;
}

// Valid for NUM values only: there word0 holds the address of the number's buffer, while other
// classes keep the value itself in it.
const a_numeric_buffer *numeric_of(const a_value &v) { return reinterpret_cast<const a_numeric_buffer *>(v.word0); }

// Callers pass one magnitude and 0 for the other: -5 comes as 5 and 0 and needs a negative limit
// of at least 5. A target without an integer range refuses everything.
bool within_range(int target, uint64_t negative, uint64_t positive) {
    uint64_t neg = 0, pos = 0;
    if (!class_int_range(target, &neg, &pos)) return false;
    return negative <= neg && positive <= pos;
}

// x integral, within the source's exact integer span and the target's range.
bool double_fits_class(int source, int target, double x) {
    // A NaN is not equal to itself, which is what the first test catches.
    if (!(x == x) || isinf(x)) return false;
    const double mag = x < 0 ? -x : x;
    // 2^24 and 2^53, up to which float and double hold every integer exactly. Beyond them a whole
    // value may already be a rounded one.
    const double span = source == FLOAT ? 16777216.0 : 9007199254740992.0;
    // Has to come before the conversion below, which is undefined for a double too large for 64
    // bits.
    if (mag > span) return false;
    const uint64_t whole = uint64_t(mag);
    // The conversion drops the fraction, so 2.5 comes back as 2 and is refused.
    if (double(whole) != mag) return false;
    return x < 0 ? within_range(target, whole, 0) : within_range(target, 0, whole);
}

// A day number that gives valid date parts: x days at midnight as a minute
// number in the normal range.
bool number_fits_date(double x) {
    // Day 1 gives 1440.5 and passes. Day 2889409 is the last whole day below the bound 0xF8000000;
    // 2889410 gives 4160750400.5 and fails. A NaN fails every comparison and is refused.
    const double minutes = x * 1440.0 + 0.5;
    return minutes >= 0.0 && minutes <= 4294967295.0 && minutes < double(0xF8000000u);
}

}  // namespace

const char *dfe_CastOverloadInstance::ConversionName() const {
    return conversion >= 0 && conversion < BLT_CONV_COUNT ? blt_conversion_names[conversion] : "none";
}

const dfe_CastOverloadInstance *cast_table_row(int i) {
    return i >= 0 && i < BLT_CAST_ROW_COUNT ? tables().rows[i] : nullptr;
}
const dfe_CastOverloadInstance *cast_step_row(int i) {
    return i >= 0 && i < BLT_STEP_ROW_COUNT ? tables().steps[i] : nullptr;
}

bool cast_table_lookup(int source, int target, uint32_t *op, const dfe_CastOverloadInstance **row, int *arg_class,
                       int *result_class) {
    const CastTables &t = tables();
    if (t.rows[0]->ArgumentClass() == 0) return false;  // not built
    // The first matching row wins, so the order of the rows is their priority. The scan stops
    // before the last row.
    for (int i = 0; i + 1 < BLT_CAST_ROW_COUNT; i++) {
        const dfe_CastOverloadInstance *r = t.rows[i];
        // The source must widen to the row's head and the row's base must widen to the target, so
        // one row serves many pairs of classes.
        if (!class_reaches(source, r->SourceHead()) || !class_reaches(r->TargetBase(), target)) continue;
        *op = r->opcode;
        *row = r;
        *arg_class = r->ArgumentClass();
        *result_class = r->ResultClass();
        // A refused pair also answers false, but with the outputs filled in; when no row matches
        // they are left untouched.
        return r->opcode != CAST_OP_REFUSED;
    }
    return false;
}

// A code out of range gets the record of CAST_NO_CLASS, whose class pointer is null, so the
// reference is always valid.
const a_class_step_record &class_step_record(int storage_class) { return tables().records[clamp_class(storage_class)]; }

bool class_reaches(int from, int to) {
    // Target class 0 accepts every source, even an invalid code, so this test must stay ahead of
    // the range check.
    if (to == 0) return true;
    if (from < 0 || from >= DTYPE_CLASS_COUNT || to < 0 || to >= DTYPE_CLASS_COUNT) return false;
    // The shift binds before the mask: bit `to` of the source's widening mask is read. The
    // relation has a direction, so swapping the arguments may change the answer.
    return (dtype_class(from).widening_mask >> to & 1u) != 0;
}

int class_family(int storage_class) {
    if (storage_class < 0 || storage_class >= DTYPE_CLASS_COUNT) return CAST_NO_CLASS;
    return dtype_class(storage_class).widest;
}

bool class_family_is_numeric(int storage_class) {
    const int f = class_family(storage_class);
    // Character classes of the STR family answer true as well.
    return f == NUM || f == STR;
}

int class_compare_group(int storage_class) {
    // Relies on the numeric class codes from BIT to DOUBLE being contiguous.
    if (storage_class >= BIT && storage_class <= DOUBLE) return 0;
    switch (class_family(storage_class)) {
    // Only NSTR itself is group 2; narrower classes that widen to it share group 1 with XML.
    case NSTR: return storage_class == NSTR ? 2 : 1;
    case XML: return 1;
    case BIN:
    case UUID: return 3;
    // TIME stands apart, while the rest of the TS family shares group 0 with the numbers.
    case TS: return storage_class == TIME ? 4 : 0;
    case VARBIT: return 6;
    default: return 7;
    }
}

bool class_same_compare_group(int a, int b) { return class_compare_group(a) == class_compare_group(b); }

bool class_int_range(int storage_class, uint64_t *negative, uint64_t *positive) {
    const a_int_range_data &r = blt_int_ranges[clamp_class(storage_class)];
    if (!r.has) return false;
    *negative = r.negative;
    *positive = r.positive;
    return true;
}

bool class_reaches_exactly(int value_class, const a_dfe_domain &target) {
    const int c = target.storage_class();
    if (class_reaches(value_class, c)) return true;
    // A double holds 32-bit integers exactly and a float 16-bit ones, although the widening mask
    // need not say so. INT is not accepted for FLOAT here, since 16777217 would be rounded; such
    // values are judged one by one in value_fits_domain.
    if (c == DOUBLE) return class_reaches(value_class, INT) || class_reaches(value_class, UINT);
    if (c == FLOAT) return class_reaches(value_class, SMALL) || class_reaches(value_class, USMALL);
    return false;
}

bool value_fits_domain(const a_option_snapshot *options, const a_value &value, const a_dfe_domain &target) {
    if (value.null) return true;
    const int s = val_class_of_domain(value.domain);
    if (class_reaches_exactly(s, target)) return true;
    const int c = target.storage_class();
    switch (s) {
    case BIT:
    case TINY:
    case SMALL:
    case USMALL:
    case INT:
    case UINT:
    case BIG:
    case UBIG: {
        int64_t x = 0;
        uint64_t positive = 0, negative = 0;
        // Read straight from the two words, because values above the signed 64-bit range would not
        // pass through the signed getter. A word1 of 1 and a word0 of 0 make 4294967296.
        if (s == UBIG) {
            positive = (uint64_t(value.word1) << 32) | uint32_t(value.word0);
        } else if (val_get_int64_exact(value, &x)) {
            if (x < 0)
                negative = uint64_t(0) - uint64_t(x);
            else
                positive = uint64_t(x);
        } else {
            return false;
        }
        return within_range(c, negative, positive);
    }
    case NUM: {
        const uint8_t *d = numeric_of(value)->payload;
        if (dec_is_invalid(d)) return false;
        // A copy cut to scale 0 at the statement's precision must be the
        // value itself.
        uint8_t copy[DEC_MAX_BYTES + 4];
        memset(copy, 0, sizeof copy);
        // The first byte plus 2 is the number of bytes the decimal takes. The cut works in place,
        // so it is done on a copy and the original remains for the comparison.
        memcpy(copy, d, size_t(d[0]) + 2);
        const int precision = options != nullptr ? int(optsnap_int_value(options, OPTSNAP_PRECISION)) : 30;
        dec_truncate_digits(copy, precision > 0 ? precision : 30, 0, precision > 0 ? precision : 30);
        // 12.50 is cut to 12 and differs, so it does not fit; 12.00 compares equal and goes on to
        // the range test.
        if (dec_is_invalid(copy) || dec_compare(copy, d) != 0) return false;
        const bool negative = dec_is_negative(d);
        uint64_t magnitude = 0;
        if (dec_fits_int64(d)) {
            const int64_t x = dec_to_int64(d);
            magnitude = x < 0 ? uint64_t(0) - uint64_t(x) : uint64_t(x);
        } else if (dec_fits_uint64(d)) {
            magnitude = uint64_t(dec_to_int64(d));
        } else {
            return false;
        }
        return negative ? within_range(c, magnitude, 0) : within_range(c, 0, magnitude);
    }
    case FLOAT: {
        const double x = val_get_real(value);
        // For these targets the number is a count of days, so the date range decides instead of an
        // integer range.
        if (c == DATE || c == TS) return number_fits_date(x);
        return double_fits_class(FLOAT, c, x);
    }
    case DOUBLE: {
        const double x = val_get_real(value);
        // The value must survive the trip through float: 0.5 does, 0.1 does not, and a NaN is
        // refused.
        if (c == FLOAT) return !(x != x) && double(float(x)) == x;
        if (c == DATE || c == TS) return number_fits_date(x);
        // The value is printed with the target's number of digits and must read back the same:
        // 0.125 passes at precision 3 but not at 2. Targets with more than 15 digits go on to the
        // whole-number test below.
        if (c == NUM && target.precision() <= 15) {
            char text[400];
            snprintf(text, sizeof text, "%.*g", target.precision() > 0 ? target.precision() : 1, x);
            return strtod(text, nullptr) == x;
        }
        return double_fits_class(DOUBLE, c, x);
    }
    case STR: return c == STR || c == BIN;
    case BIN: return c == BIN;
    case DATE:
    case TS: {
        if (c != UINT && c != NUM && c != DATE) return false;
        if (s == DATE) return true;
        const uint32_t minutes = uint32_t(value.word0), micros = value.word1;
        // A timestamp fits only at midnight: minute 2880 with no microseconds passes, minute 2881
        // does not. Minute numbers from 0xF8000000 up are accepted without that test.
        return minutes >= 0xF8000000u || (micros == 0 && minutes % 1440 == 0);
    }
    default: return false;
    }
}
