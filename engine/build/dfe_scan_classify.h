// Scan predicate classification: a table scan's predicates sorted into
// - stored predicates: IS NULL, IS NOT NULL and comparisons of one column of
//   the scanned table against values known before the row is read, which the
//   byte-code machine tests on the stored row while reading it;
// - postponed predicates (delivered behind the stored ones): predicates whose
//   every part is available in the current value-location scope right after
//   the row is read;
// - filter predicates: the rest;
// - outside items: predicates that do not concern the scanned table, the
//   cross casts stored comparisons compare with, and the IS NOT NULL guards
//   of those casts.
// The debug flag StorePred (on by default) switches the stored and
// postponed lists on; off, every predicate on the table is a filter
// predicate.
//
// Stored predicates are sorted by column id (IS NULL before comparisons of
// the same column), postponed ones in the conjunct cost order of the
// pre-optimiser. Each classified predicate carries its list's mark; a
// generated IS NOT NULL carries the guard mark.
#pragma once

#include <stdint.h>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_visitor.h"

class dfe_Base;
class dfe_BuildManager;
class dfe_BuildHeap;
class qog_Quantifier;
class a_dfe_row;

// The list marks (flags3) and the generated-guard mark (flags2).
enum : uint8_t {
    DFE_FLAG3_SCAN_STORED = 0x20,
    DFE_FLAG3_SCAN_POSTPONED = 0x40,
    DFE_FLAG3_SCAN_FILTER = 0x80,
};
enum : uint8_t { DFE_FLAG2_SCAN_GUARD = 0x40 };

struct dfe_ScanPredClassifier {
    dfe_BuildManager *owner = nullptr;
    dfe_BuildContext context;
    dfe_BuildHeap *heap = nullptr;
    qog_Quantifier *quantifier = nullptr;
    const void *scanArgument = nullptr;
    a_dfe_row *predicates = nullptr;
    a_dfe_row **stored = nullptr;
    a_dfe_row *postponed = nullptr;
    a_dfe_row **filter = nullptr;
    a_dfe_row **outside = nullptr;
};

// Classifies `predicates` (entries may be appended to it) for the scan of
// the quantifier's table (none: every column read is the table's). The
// delivered vectors are made in the owner's heap on first use.
void dfe_classify_scan_predicates(dfe_BuildManager *owner, qog_Quantifier *quantifier, const void *scanArgument,
                                  a_dfe_row *predicates, a_dfe_row **stored, a_dfe_row **filter,
                                  a_dfe_row **outside);
// Whether the predicate can be evaluated from the classifier's current
// scope: no long values, no subqueries, only scan-safe built-ins, and every
// other leaf available.
bool dfe_is_postponable(dfe_ScanPredClassifier *classifier, dfe_Base *predicate);

class V_PostPred : public dfe_VisitorBase {
public:
    explicit V_PostPred(dfe_BuildContext *c) : context(c) {}
    int VisitBase(dfe_Base *node) override;
    int VisitArith(dfe_Base *) override { return 1; }
    int VisitCast(dfe_Base *) override { return 1; }
    int VisitConditional(dfe_Base *) override { return 1; }
    int VisitQuantifier(dfe_Base *) override { return 1; }
    int VisitPred(dfe_Base *) override { return 1; }
    int VisitBuiltin(dfe_Base *node) override;
    int VisitPredSubquery(dfe_Base *) override {
        result = 0;
        return 0;
    }
    int VisitSubselect(dfe_Base *) override {
        result = 0;
        return 0;
    }

    int32_t result = 1;
    dfe_BuildContext *context;
};
