// What the text plans share with expression printing: the comparison
// operators by comparison code, and the short text plan of a subquery,
// which the operator roots write (they install plan_shortPlanHook; until
// they exist a subquery's plan prints as nothing).
#pragma once

#include <stdint.h>

class UTBufferedOStream;
class dfo_Base;

// 1 ">", 2 "=", 3 ">=", 4 "<", 5 "<>", 6 "<="; other codes nothing. No
// blanks around it.
void plan_write_cmp_op(UTBufferedOStream *out, int code);

// Writes the short text plan of the operator root (flags as given).
struct plan_ShortPlanHook {
    void (*printShortPlan)(const dfo_Base *root, UTBufferedOStream *out, uint32_t flags);
};
extern plan_ShortPlanHook plan_shortPlanHook;
void plan_print_short_plan(const dfo_Base *root, UTBufferedOStream *out, uint32_t flags);
