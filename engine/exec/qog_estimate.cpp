// The cost record's shared sum.
#include "engine/exec/qog_estimate.h"

// Accumulates on top of what target already holds, so a fresh total starts from a zeroed record;
// rows and the two extra figures are left as they were.
void qog_add_estimates(qog_Estimate &target, const qog_Estimate &a, const qog_Estimate &b) {
    target.readTime += a.readTime + b.readTime;
    target.writeTime += a.writeTime + b.writeTime;
    target.cpuTime += a.cpuTime + b.cpuTime;
    target.pagesRead += a.pagesRead + b.pagesRead;
    target.pagesWritten += a.pagesWritten + b.pagesWritten;
    int32_t level = target.level;
    if (a.level > level) level = a.level;
    if (b.level > level) level = b.level;
    target.level = level;
}
