// The expression debug listing (see dfe_debug_list.h).
#include "engine/build/dfe_debug_list.h"

#include <stdio.h>
#include <string.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_printer.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dtype.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/search/dfp_object.h"
#include "engine/stats/est_source.h"
#include "engine/values/row.h"
#include "engine/values/user_def.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/build/dfe_arguments.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/err_assertion.h"
#include "utils/streams/ut_stream.h"

namespace {

// Turns the expression nodes of a prepared query into rows, one node per Fetch. Open checks the
// caller and the argument, has the installed preparer build a heap from the query text, and leaves
// the iterator on the first node. Fetch hands out the node the iterator stands on and moves on,
// while Fill and FillPredicate write that node's columns into a row first set to NULL, so a column
// that is not written reads as NULL. The listing keeps the heap until its destructor gives it back
// through the preparer, which must still be installed then.
dfe_DebugListPreparer *g_preparer = nullptr;

enum : uint32_t { kPermissionMessage = 2066, kTextMax = 255 };

// The list numbers double as bit positions in Iterator::selection, so a new list needs a case
// here, a bit there and a higher limit in Advance. An unknown number answers null, which Advance
// treats like an empty list.
a_dfe *list_head(const dfe_BuildHeap *heap, int list) {
    switch (list) {
    case 1: return heap->hostVariables;
    case 2: return heap->nodes;
    case 3: return heap->retired;
    default: return nullptr;
    }
}

// Only the low 32 bits of n are kept and the high word is 0, so -1 goes in as 4294967295.
void set_int(dfv_Row *out, unsigned i, int64_t n) {
    a_value v;
    val_init(v);
    val_set_data(v, uintptr_t(uint32_t(n)), 0, 5, false);
    out->SetValue(i, v);
}

// If the text cannot be made into a value the column is left as it was, which is NULL after
// Fetch's SetAllNull.
void set_text(dfv_Row *out, unsigned i, const void *anchor, const char *text) {
    a_value v;
    val_init(v);
    if (val_set_cstr_temp(v, anchor, text, 15)) out->SetValue(i, v);
    val_release(v);
}

void set_double(dfv_Row *out, unsigned i, double d) {
    a_value v;
    val_init(v);
    if (val_set_real(v, 12, d)) out->SetValue(i, v);
}

void set_number_of(dfv_Row *out, unsigned i, const dfe_Base *node) {
    if (node != nullptr) set_int(out, i, node->nodeNumber);
}

// The optimizer predicate's answer for the quantifier the operand reads; 0
// without a predicate, an operand, or a quantifier.
uint8_t quantifier_answer(const dfp_Object *p, const dfe_Base *operand) {
    if (p == nullptr || operand == nullptr || !operand->IsQuantifierRef()) return 0;
    qog_Quantifier *q = operand->GetQuantifier();
    return q != nullptr ? p->QuantifierAnswer(q) : 0;
}

// The node's text, cut to 255 bytes.
void print_into(dfe_Base *node, const dfe_print_options *options, char (&text)[kTextMax + 1]) {
    UTBufOStream stream(text, kTextMax);
    dfe_print(node, &stream, options);
    stream.Drain();
    // The length is capped before it serves as an index: 12 bytes end at text[12], while a length
    // of 300 would end at text[255].
    text[stream.Length() < kTextMax ? stream.Length() : kTextMax] = '\0';
}

}  // namespace

void dfe_set_debug_list_preparer(dfe_DebugListPreparer *preparer) { g_preparer = preparer; }

dfe_DebugExpressions::~dfe_DebugExpressions() {
    if (heap != nullptr && g_preparer != nullptr) g_preparer->Release(heap);
}

// Nothing is stored in heap or the iterator until the checks and the preparation have succeeded,
// so after a failed first call Fetch reports the end and the destructor releases nothing.
int dfe_DebugExpressions::Open(int, const dfv_Row *arguments) {
    connection = conn_current();
    // The listing reveals the constants and estimates of any query: DBA only.
    if (connection == nullptr || !connection->HasAuthority(USER_AUTH_DBA)) {
        err_raise_permission(kPermissionMessage, "ov_dbg_dfe_list");
        return DFE_DEBUG_LIST_FAILED;
    }
    if (arguments == nullptr || arguments->ColumnCount() != 1) {
        err_assertion_request(DFE_ERR_DEBUG_LIST_ARGUMENTS, "Not enough arguments for ov_dbg_dfe_list");
        return DFE_DEBUG_LIST_FAILED;
    }
    if (arguments->ColumnStorageClass(0) != 12 || arguments->IsNull(0)) {
        err_assertion_request(DFE_ERR_DEBUG_LIST_BAD_ARGUMENT, "Bad argument for ov_dbg_dfe_list");
        return DFE_DEBUG_LIST_FAILED;
    }
    // The duplicate belongs to this call and is freed straight after Prepare, on success and
    // failure alike, so a preparer must not keep the pointer.
    char *query = const_cast<dfv_Row *>(arguments)->ColumnDupCStringSys(0);
    dfe_BuildHeap *prepared = g_preparer != nullptr && query != nullptr ? g_preparer->Prepare(connection, query) : nullptr;
    mem_free(query);
    if (prepared == nullptr) {
        // A failure the preparer did not report (or nothing to prepare
        // with) still fails the call with an error.
        if (!err_pending()) err_raise(DFE_ERR_NOT_SUPPORTED, "ov_dbg_dfe_list of a text that prepares no plan");
        return DFE_DEBUG_LIST_FAILED;
    }
    heap = prepared;
    iterator.heap = heap;
    // List 0 without a current node is the position before the first list, from which Advance
    // steps to list 1 and on to the first node found. If there is none, current stays null and the
    // first Fetch reports the end.
    iterator.list = 0;
    iterator.current = nullptr;
    Advance();
    return DFE_DEBUG_LIST_ROW;
}

// Follows the chain of the current node and, when it ends, tries the later lists until one has a
// node. The default selection 14 is binary 1110, so lists 1, 2 and 3 are walked; with 10, binary
// 1010, list 2 would be passed over. After list 3 current is null and further calls leave it so.
void dfe_DebugExpressions::Advance() {
    a_dfe *next = iterator.current != nullptr ? iterator.current->nextInHeap : nullptr;
    while (next == nullptr && iterator.list < 3) {
        iterator.list++;
        if (iterator.selection & (1u << iterator.list)) next = list_head(iterator.heap, iterator.list);
    }
    iterator.current = static_cast<dfe_Base *>(next);
}

int dfe_DebugExpressions::Fetch(int, dfv_Row *out) {
    if (out == nullptr || out->ColumnCount() != DFE_DEBUG_LIST_COLUMNS) {
        err_assertion_request(DFE_ERR_DEBUG_LIST_SCHEMA, "Wrong schema for ov_dbg_dfe_list");
        return DFE_DEBUG_LIST_FAILED;
    }
    if (iterator.current == nullptr) return DFE_DEBUG_LIST_END;
    out->SetAllNull();
    dfe_Base *node = iterator.current;
    // The step forward comes before Fill, so the position no longer depends on this node while its
    // columns are written.
    Advance();
    Fill(node, out);
    return DFE_DEBUG_LIST_ROW;
}

void dfe_DebugExpressions::Fill(dfe_Base *node, dfv_Row *out) {
    const void *anchor = heap->allocationOwner;
    char text[kTextMax + 1];
    set_int(out, 0, node->nodeNumber);
    print_into(node, nullptr, text);
    set_text(out, 1, anchor, text);
    if (a_column_def *c = node->GetColumn()) {
        const char *table = c->table != nullptr ? c->table->TableName() : nullptr;
        snprintf(text, sizeof text, "%s.%s", table != nullptr ? table : "", c->name());
        set_text(out, 2, anchor, text);
    }
    if (node->meta != nullptr && node->meta->name != nullptr) set_text(out, 3, anchor, node->meta->name);
    set_text(out, 4, anchor, node->ClassName());
    set_int(out, 5, node->domain.type != nullptr ? node->domain.type->catalog_type_id : 0);
    dfe_domain_format(node->domain, text, sizeof text, false);
    set_text(out, 6, anchor, text);
    dfe_domain_format(node->domain, text, sizeof text, true);
    set_text(out, 7, anchor, text);
    static const char *const kCategories[] = {"DFCAT_COMPARES", "DFCAT_LIKE", "DFCAT_SUBQUERY", "DFCAT_USER_FUNC"};
    const int category = node->GetMaxCategory();
    set_text(out, 8, anchor, category >= 0 && category <= 3 ? kCategories[category] : "unknown");
    set_int(out, 9, node->GetHash());
    if (node->stateFlags & DFE_STATE_REPLACED) {
        if (dfe_Base *r = node->Replacement()) set_int(out, 10, r->nodeNumber);
    }
    set_int(out, 11, uint16_t(node->rangeFirst));
    set_int(out, 12, uint16_t(node->rangeLast));
    set_int(out, 13, node->IsNullable() ? 1 : 0);
    set_int(out, 14, node->IsRootExpression() ? 1 : 0);
    set_int(out, 15, node->HasCurrentValue() ? 1 : 0);
    set_int(out, 16, node->IsCseCandidate() ? 1 : 0);
    // At most four children are listed, in columns 17 to 20; with two children, 19 and 20 stay
    // NULL.
    for (uint32_t i = 0; i < 4; i++) {
        dfe_Base *child = i < node->ChildCount() ? node->Child(i) : nullptr;
        if (child != nullptr) set_int(out, 17 + i, child->nodeNumber);
    }
    if (node->IsPredicate()) FillPredicate(node, out);
    print_into(node, &dfe_listing_print_options, text);
    set_text(out, 42, anchor, text);
}

void dfe_DebugExpressions::FillPredicate(dfe_Base *node, dfv_Row *out) {
    const void *anchor = heap->allocationOwner;
    char text[kTextMax + 1];
    const dfp_Object *p = node->GetOptimizerPredicate();
    if (p != nullptr) {
        // The alternative estimate, when there is one, is listed in place of the predicate's own.
        // The selectivity flag overrides just the number: column 21 then shows 1.0, while column
        // 22 still names the source of the chosen estimate.
        const dfp_Estimate &e = p->alternative != nullptr ? *p->alternative : p->estimate;
        set_double(out, 21, (p->flagByte & DFP_FLAG_SELECTIVITY_ONE) != 0 ? 1.0 : e.selectivity);
        set_text(out, 22, anchor, estimate_source_name(e.source));
        // Single bits of flagByte become 0 or 1: with 0x12, columns 23 and 32 get 1 and column 24
        // gets 0.
        set_int(out, 23, (p->flagByte >> 1) & 1);
        set_int(out, 24, p->flagByte & 1);
        set_int(out, 31, p->secondLink == nullptr ? 1 : 0);
        set_int(out, 32, (p->flagByte >> 4) & 1);
        set_int(out, 35, p->TruthValue());
    }
    // These bits come from the node itself, so they are filled even without an optimizer
    // predicate. With flags2 0x48, which is bits 3 and 6, columns 25 and 28 are 1 and column 26 is
    // 0.
    set_int(out, 25, (node->flags2 >> 3) & 1);
    set_int(out, 26, (node->flags2 >> 4) & 1);
    set_int(out, 27, node->IsPredMarkA() ? 1 : 0);
    set_int(out, 28, (node->flags2 >> 6) & 1);
    set_int(out, 29, node->IsPredMarkB() ? 1 : 0);
    set_int(out, 30, node->flags3 & 1);
    // The operands by class, the first match winning.
    if (node->IsA(DFE_KIND_PredCmp)) {
        const auto *cmp = static_cast<const dfe_PredCmp *>(node);
        set_number_of(out, 36, cmp->leftOperand);
        set_number_of(out, 37, cmp->rightOperand);
        set_number_of(out, 38, cmp->leftCrossCast);
        set_number_of(out, 39, cmp->rightCrossCast);
        if (cmp->leftOperand != nullptr) {
            print_into(cmp->leftOperand, nullptr, text);
            set_text(out, 40, anchor, text);
        }
        if (cmp->rightOperand != nullptr) {
            print_into(cmp->rightOperand, nullptr, text);
            set_text(out, 41, anchor, text);
        }
        set_int(out, 33, quantifier_answer(p, cmp->leftOperand));
        set_int(out, 34, quantifier_answer(p, cmp->rightOperand));
    } else if (node->IsA(DFE_KIND_PredBetween)) {
        const dfe_Base *tested = static_cast<const dfe_PredBetween *>(node)->tested;
        if (tested != nullptr) {
            print_into(const_cast<dfe_Base *>(tested), nullptr, text);
            set_text(out, 40, anchor, text);
        }
        set_int(out, 33, quantifier_answer(p, tested));
    } else if (node->IsA(DFE_KIND_PredIsNull) || node->IsA(DFE_KIND_PredInList)) {
        set_int(out, 33, quantifier_answer(p, node->ChildCount() > 0 ? node->Child(0) : nullptr));
    } else if (node->IsA(DFE_KIND_PredLikePrefix)) {
        // A predicate that matches none of these tests leaves columns 33, 34 and 36 to 41 NULL.
        set_int(out, 33, quantifier_answer(p, static_cast<const dfe_PredLikePrefix *>(node)->column));
    }
}
