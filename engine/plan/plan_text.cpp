// What the text plans share with expression printing (see plan_text.h).
#include "engine/plan/plan_text.h"

#include <string.h>

#include "utils/streams/ut_stream.h"

// Prints comparison operators by code and passes subquery plans to whatever printer is installed
// in the shared hook, which starts empty.
plan_ShortPlanHook plan_shortPlanHook = {nullptr};

void plan_write_cmp_op(UTBufferedOStream *out, int code) {
    // Index 0 only fills the gap below code 1 and is never written.
    static const char *const kOps[] = {nullptr, ">", "=", ">=", "<", "<>", "<="};
    if (code < 1 || code > 6) return;
    out->Write(kOps[code], unsigned(strlen(kOps[code])));
}

void plan_print_short_plan(const dfo_Base *root, UTBufferedOStream *out, uint32_t flags) {
    if (plan_shortPlanHook.printShortPlan != nullptr && root != nullptr) plan_shortPlanHook.printShortPlan(root, out, flags);
}
