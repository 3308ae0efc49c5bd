// The casts that bring several branches to one domain: the simple form
// over the first branch's class, the pair form over the common class, and
// the placeholder of a UNION's result column (see dfe_builder.h).
#include <cstdio>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"

// Brings several branches to one domain by replacing each with a cast, and builds the node that
// stands for a UNION's result column. BuildUnionPlaceHolder copies the branch row into a working
// array, lets a range cast replace the entries, and writes the array back, so the row ends up
// holding the cast nodes. With check set, the first branch's class is the target, after a probe of
// the second branch; otherwise the common domain is. Failure shows as the pending request error
// and a null answer.
enum : int { DFE_ERR_UNION_MISMATCH = 192 };  // SQLCODE -945

void CommonClassDomain(a_dfe_domain &d, const a_dfe_domain &e, const a_option_snapshot *options);

bool dfe_ExprBuilder::CastRangeToFirstDomain(dfe_Base **elements, uint32_t first, uint32_t end, a_dfe_domain &out,
                                             const pa_Node *parse) {
    if (first >= end) return false;
    const a_dfe_domain &head = elements[first]->domain;
    const int cls = head.storage_class();
    bool any_long = false;
    for (uint32_t i = first; i < end; i++) any_long |= dtype_is_long(elements[i]->domain.domain());
    // A single long branch moves the target from the varying type to the canonical domain, but the
    // class stays that of the first branch.
    const int code = any_long ? dtype_class(cls).canonical_domain : dtype_class_varying_type(cls);
    a_dfe_domain d;
    // head refers into the first element's node, so what is needed from it goes into d before the
    // loop replaces that element.
    dfe_domain_init_with_options(&d, Options(), code, -1, 0, head.char_length);
    // The loop stops at the first pending error, so the elements may be only partly cast. out is
    // filled in either way and counts only when the answer is true.
    for (uint32_t i = first; i < end && !err_pending(); i++) elements[i] = BuildCast(elements[i], d, parse, 0);
    out = d;
    return !err_pending();
}

void dfe_ExprBuilder::CastPairToCommonClass(dfe_Base **a, dfe_Base **b) {
    // A copy, because it becomes the common domain and must not alter the node's own.
    a_dfe_domain d = (*a)->domain;
    CommonClassDomain(d, (*b)->domain, Options());
    *a = BuildCast(*a, d, nullptr, 0);
    if (!err_pending()) *b = BuildCast(*b, d, nullptr, 0);
}

dfe_Base *dfe_ExprBuilder::BuildUnionPlaceHolder(uint32_t index, a_dfe_row *branches, bool check, int rule) {
    const uint32_t n = branches != nullptr ? branches->get_count() : 0;
    if (n == 0) return nullptr;
    std::vector<dfe_Base *> row(n);
    for (uint32_t i = 0; i < n; i++) row[i] = branches->node(i);
    dfe_Base **elements = row.data();
    dfe_Base *answer = nullptr;
    a_dfe_domain d;
    if (check) {
        bool match = true;
        if (n > 1) {
            dfe_Base *first = elements[0], *second = elements[1];
            if (first->domain.storage_class() == 0 && second->domain.storage_class() != 0) {
                match = false;
            } else {
                // The implicit cast only answers whether the branch
                // converts; the nodes it makes for that go again.
                const dfe_heap_mark_t mark = dfe_heap_mark(heap);
                dfe_Base *probe = second;
                int forced = 0;
                match = ImplicitCast(&probe, first->domain, true, &forced);
                // match already holds the answer and probe is a local pointer, so elements keeps
                // no reference to the nodes dropped here.
                dfe_heap_rollback(heap, mark);
            }
        }
        if (!match) {
            char column[16], have[256], want[256];
            // The message counts columns from 1, so index 0 prints as "1".
            std::snprintf(column, sizeof column, "%u", index + 1);
            std::snprintf(have, sizeof have, "%s", dtype_table(elements[1]->domain.domain()).name);
            std::snprintf(want, sizeof want, "%s", dtype_table(elements[0]->domain.domain()).name);
            err_raise3(DFE_ERR_UNION_MISMATCH, column, have, want);
        } else if (CastRangeToFirstDomain(elements, 0, n, d, nullptr)) {
            answer = BuildPlaceHolder(d, true);
        }
    } else if (CastRangeToCommonDomain(elements, 0, n, d, nullptr)) {
        bool all = true, any = false;
        for (uint32_t i = 0; i < n; i++) {
            const bool nullable = elements[i]->IsNullable();
            all &= nullable;
            any |= nullable;
        }
        // With a nullable first branch and a second that is not, rule 1 gives false, rule 2 gives
        // true from the first branch, and other rules give true because one branch is nullable.
        // The flags are those of the nodes after casting.
        const bool nullable = rule == 1 ? all : rule == 2 ? elements[0]->IsNullable() : any;
        answer = BuildPlaceHolder(d, nullable);
    }
    // Done on failure too, so the row may then hold cast nodes for some branches.
    for (uint32_t i = 0; i < n; i++) branches->set_node(i, elements[i]);
    return answer;
}
