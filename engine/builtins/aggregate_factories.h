// The factories of the aggregate and OLAP functions (the "aggregate"
// family of family_rows.txt). COUNT, SUM, MIN, MAX, LIST, the bit
// aggregates, set_bits, the ranking functions, ntile, first_value and
// last_value become aggregate nodes whose operation accumulates; AVG, the
// variances and deviations and the regression family are built as
// arithmetic over SUM and COUNT nodes, every division guarded against a
// zero or negative divisor; GROUPING is the build manager's.
//
// A call written in SQL goes through the parse-tree path first: DISTINCT
// markers (634 past the fourth argument; kept only where the built-in's
// property word says DISTINCT changes its result), the arguments built,
// the node, then an OVER clause checked (656 "olap extension" for the
// functions that take no window, the rest handed to the build manager's
// AttachWindow).
#pragma once

class dfe_Factory;

// The factories the descriptors of family_rows.txt name.
dfe_Factory *blt_factory_sum();
dfe_Factory *blt_factory_min_max();
dfe_Factory *blt_factory_list();
dfe_Factory *blt_factory_aggregate();
dfe_Factory *blt_factory_first_last();
// The factory of a simple descriptor of the family by its built-in id
// (count, avg, the variances, deviations and regressions, grouping); none
// for any other id.
dfe_Factory *blt_aggregate_factory(int id);
