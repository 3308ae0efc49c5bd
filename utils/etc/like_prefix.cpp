// The LIKE rewrite's prefix analysis (see like_prefix.h).
#include "utils/etc/like_prefix.h"

#include "utils/etc/collation.h"
#include "utils/etc/like.h"
#include "utils/locale/charset_tables.h"

bool LikePrefixAnalysis(uint32_t databaseFlags, const UTCollationImplementationBase *collation, const void *owner,
                        const a_value &pattern, const a_value &escape, a_value &prefix, bool &exact, bool &residue) {
    exact = false;
    residue = false;
    int is_exact = 0, has_residue = 0;
    const int found = like_prefix_value(databaseFlags, collation, owner, pattern, escape, prefix, &is_exact,
                                        &has_residue);
    if (found == 0) return false;
    exact = is_exact != 0;
    // The prefix scan marks a pattern with no '%' after its prefix as
    // needing the LIKE (a range alone would take longer strings too); a
    // literal pattern becomes an equality, which needs it only for the
    // reasons that hold whatever the pattern.
    if (exact) {
        has_residue = ((collation != nullptr && collation->definition != nullptr && collation->definition->kind == 'I') ||
                       (databaseFlags & 1) != 0)
                          ? 1
                          : 0;
    }
    residue = has_residue != 0;
    return true;
}
