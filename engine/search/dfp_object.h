// The optimizer's predicate object as expression nodes see it until plan
// search is built: an extra of kind 1 on its predicate node that can drop
// its references to optimizer objects (operation 5) and answers the
// optimizer predicate it stands for (operation 6). The dfp_ classes
// implement it; tests use stand-ins.
#pragma once

#include "engine/expr/dfe_extra.h"

class dfp_Object : public a_dfe_extra {
public:
    dfp_Object() : a_dfe_extra(DFE_EXTRA_OPTIMIZER_PREDICATE) {}
    virtual void DropOptimizerReferences() = 0;
    virtual dfp_Object *OptimizerPredicate() { return this; }
};
