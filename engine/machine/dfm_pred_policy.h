// The predicate policy of the code generator: hands jump records down the
// tree in its Enter callbacks (one walk with the stack and generate
// policies). Built so far: the row of the value kinds, which does nothing
// and lets the walk go on. The predicate and IF rows (the three-valued
// decision and the NOT, IS TRUTH, AND, OR and IF rewrites) are not built
// yet: a predicate compiled here reaches the generator's dfe_Base visit and
// fails the compile with 106105.
#pragma once

#include "engine/build/dfe_policy.h"

struct dfm_Emitter;

class dfe_PredPolicy : public dfe_VisitorPolicy {
public:
    explicit dfe_PredPolicy(dfm_Emitter *e) : emitter(e) {}
    int EnterBase(dfe_Base *, dfe_Base *) override { return 1; }
    int BetweenBase(dfe_Base *, dfe_Base *, int) override { return 0; }
    int LeaveBase(dfe_Base *, dfe_Base *) override { return 0; }

    dfm_Emitter *emitter;  // jump targets are made through it
};
