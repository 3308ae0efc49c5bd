// The selectivity estimate record as histograms fill it, and the value key
// in which a constant meets a numeric histogram. Comparison codes are the
// set of three-way outcomes (1 greater, 2 equal, 4 less) that make
// "column op constant" true: 1 >, 2 =, 3 >=, 4 <, 5 <>, 6 <=; 7 a range,
// 128 LIKE.
#pragma once
#include <stdint.h>

struct a_value;

constexpr uint8_t HOP_GT = 1, HOP_EQ = 2, HOP_GE = 3, HOP_LT = 4, HOP_NE = 5, HOP_LE = 6, HOP_RANGE = 7,
                  HOP_LIKE = 128;

// Estimate sources; 31 is "not estimated".
constexpr int16_t SEL_SOURCE_NONE = 31, SEL_SOURCE_STATISTICS = 8;

// selectivity: in [0, 1], or -1 for no estimate. entry/position: the
// lookup outcome of the (lower) constant; version: the histogram's version
// when the estimate was made; word: 10 after every histogram estimate.
struct a_sel_est {
    double selectivity = -1.0;
    int16_t source = SEL_SOURCE_NONE;
    uint16_t entry = 0;
    uint32_t position = 0;
    int32_t version = 0;
    uint32_t word = 10;
    uint8_t flags = 0;
};

// The high bound's lookup outcome of a range estimate, handed back to
// range feedback by its caller.
struct a_hist_bound {
    uint32_t position = 0;
    uint16_t entry = 0;
};

// A constant as it meets a histogram: for a numeric histogram the value
// mapped onto its doubles and the smallest step between two distinct values
// of the column; for a string histogram the value's hash (val_hash of a
// value holding a string, else 0). Bit 0 of flags: NULL (nothing else set).
// sql: the SQL value the key was made from, when its maker had one
// (borrowed for the estimate: an index's key positions are found from it).
struct a_hist_key {
    double value = 0.0;
    double epsilon = 1.0;
    uint32_t hash = 0;
    uint8_t flags = 0;
    const a_value *sql = nullptr;
    bool is_null() const { return flags & 1; }
    static a_hist_key of_hash(uint32_t h) {
        a_hist_key k;
        k.hash = h;
        return k;
    }
    static a_hist_key null_key() {
        a_hist_key k;
        k.flags = 1;
        return k;
    }
    static a_hist_key of(double v, double eps) {
        a_hist_key k;
        k.value = v;
        k.epsilon = eps;
        return k;
    }
};

// Storage classes that matter to the step epsilon (numbering of the type
// rules): numeric 9, float 10, double 11, time 16, timestamp 18.
// numeric: 10^-scale (1 for scale 0); float 1e-35; double 1e-300; time and
// timestamp 1e-6; every other class 1.
double hist_step_epsilon(int storage_class, int scale);
