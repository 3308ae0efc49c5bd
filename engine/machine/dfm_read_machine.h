// The read machine of a table scan: for each row the scan fetches, its
// program writes the requested row ids and columns into the scan's result
// row, rejects rows early through NULL tests and stored comparisons folded
// into the column reads, then computes what the remaining predicates need
// and tests them ("note_post_passed" after each).
//
// The read list: the row ids at the end of the requested list first (in
// reverse order), then the other requested entries that must be read
// (dfm_keepReadField), then the values the predicates need computed. The
// requested columns must come in stored order; the program skips the
// columns in between and stops after the last one read.
//
// Folding, over the predicates in order while they carry the stored mark
// (DFE_FLAG3_PREDICATE_MARK) and test the column being read as their bare
// operand: an IS NULL test, under any number of NOTs, becomes the read's
// NULL test (an un-negated one only on a nullable column); a comparison
// with a constant, or with a value that lives at a location, becomes a
// stored comparison after the read, and a BETWEEN two of them (lower, then
// upper bound). Any other marked predicate, one on an earlier column, or one
// whose comparand must still be computed ends the folding: it and all after
// it are compiled into the program, so no predicate is ever dropped. A
// nullable column with a folded comparison gets the NULL test that keeps
// only values (each passed test or comparison counts one post predicate, so
// after a rejection `postIndex` names the step that rejected).
//
// A build that meets a requested column the table list does not hold in
// order (106101 "Incorrect columndef", 106102 "Missing columndef") or whose
// compile fails answers no machine: the program is not finished, so none is
// run. A requested row id that is neither kind is 106100 and is passed over;
// the request has failed then, and the build answers no machine either.
#pragma once

#include <stdint.h>

class TableDef;
class a_dfe_row;
class dfe_Base;
class dfe_BuildContext;
class dfe_LocationScope;
class dfm_ByteMachine;

// markUsed: the result row's bindings are marked used (the scan's parent
// reads them) once the program is built. The columns' reads must name the
// scan's quantifier already.
dfm_ByteMachine *dfm_buildReadMachine(dfe_BuildContext *context, TableDef *table, dfe_LocationScope *scope,
                                      const a_dfe_row *columns, bool markUsed, const a_dfe_row *postPredicates);

// Whether a requested expression must be read: it is used beyond the scan
// (its range pair has different halves), or it is the bare column operand
// some predicate tests (NOTs stripped).
bool dfm_keepReadField(dfe_Base *expr, const a_dfe_row *postPredicates);

// The predicate with its NOT wrappers stripped, their count in *nots.
dfe_Base *dfm_stripNots(dfe_Base *pred, uint32_t *nots);
// The bare column read a predicate tests (comparison, BETWEEN, IS NULL),
// none for another shape or an operand that is not a column read.
dfe_Base *dfm_testedColumn(dfe_Base *pred);
