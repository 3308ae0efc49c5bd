// Case-folding calls dropped from compared operands (see dfe_pred_cmp.h).
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dtype.h"
#include "utils/etc/collation.h"

// Drops one outer lower- or upper-casing call when the call's string class (12 or 13) has a
// caseless collation table, where case makes no difference to a comparison. Any other node, null
// included, comes back unchanged, so callers can use the result without a test.
dfe_Base *dfe_strip_case_fold(dfe_ExprBuilder *, dfe_Base *expr) {
    if (expr == nullptr) return expr;
    const int cls = expr->domain.storage_class();
    if (cls != 12 && cls != 13) return expr;
    const a_storage_class &sc = dtype_class(cls);
    if (sc.representation != DTYPE_STRING) return expr;
    const UTCollationImplementationBase *collation = dtype_collation(sc);
    if (collation == nullptr || !collation->IsTableCaseless()) return expr;
    if (!expr->IsBuiltin(DFE_BUILTIN_LCASE) && !expr->IsBuiltin(DFE_BUILTIN_LOWER) &&
        !expr->IsBuiltin(DFE_BUILTIN_UCASE) && !expr->IsBuiltin(DFE_BUILTIN_UPPER))
        return expr;
    if (expr->ChildCount() < 1 || expr->Child(0) == nullptr) return expr;
    return expr->Child(0);
}
