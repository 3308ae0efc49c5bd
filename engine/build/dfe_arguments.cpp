// Statement and procedure-call arguments (see dfe_arguments.h).
#include "engine/build/dfe_arguments.h"

#include <string.h>
#include <strings.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_row.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/query_records.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/containers/a_base_vector.h"

namespace {

// Stays null until dfe_set_proc_call_services is called. One pointer serves every builder, and it
// is not owned here.
dfe_ProcCallServices *g_services = nullptr;

enum : uint32_t { kIntegerLiteral = 93, kIdentifier = 87 };

}  // namespace

void dfe_set_proc_call_services(dfe_ProcCallServices *services) { g_services = services; }
dfe_ProcCallServices *dfe_proc_call_services() { return g_services; }

// Builds the argument row in three steps: size it, let the services bind the call's own arguments,
// then, for OPENXML, append and check the WITH columns. A null result with *code 0 can mean no
// services, no procedure or a raised error, so callers must also look at the pending error. *code
// is nonzero only when the binder failed.
a_dfe_row *dfe_ExprBuilder::BuildOpenXmlArguments(const pa_TableName *call, int *code, const void **procedure) {
    *code = 0;
    *procedure = nullptr;
    dfe_ProcCallServices *s = g_services;
    if (s == nullptr || call == nullptr) return nullptr;
    const void *proc = s->FindProcedure(call);
    *procedure = proc;
    if (proc == nullptr || err_pending()) return nullptr;
    uint32_t count = s->InputParameterCount(proc);
    const char *name = s->ProcedureName(proc);
    const bool openxml = name != nullptr && strcasecmp(name, "openxml") == 0;
    const auto *columns = static_cast<const pa_DerivedColumn *>(call->column_defs);
    if (openxml) {
        if (columns == nullptr) {
            err_raise(DFE_ERR_NOT_SUPPORTED, "OPENXML having no WITH clause");
            return nullptr;
        }
        // Each WITH column takes a name slot and a pattern slot. With 4 input parameters and 2
        // columns the count is 8, and the columns fill slots 4 to 7.
        for (const pa_DerivedColumn *c = columns; c != nullptr; c = c->next) count += 2;
    }
    if (count > vec_max_count(sizeof(void *), heap, 0)) return nullptr;
    a_dfe_row *row = a_dfe_row::create(heap, count);
    if (row == nullptr) return nullptr;
    const int bound = s->BindArguments(this, proc, call, row);
    // The binder may return 0 and still leave an error pending, so both are tested before the row
    // is used.
    if (bound != 0 || err_pending()) {
        *code = bound;
        a_dfe_row::destroy(row);
        return nullptr;
    }
    if (openxml) {
        uint32_t slot = DFE_OPENXML_FIRST_COLUMN_SLOT;
        for (const pa_DerivedColumn *c = columns; c != nullptr && slot + 1 < count + 1; c = c->next) {
            if (slot < row->get_count()) row->set_node(slot, BuildStringConstant(c->name != nullptr ? c->name : ""));
            slot++;
            // A column without a pattern still gets a NULL node, which keeps the name and pattern
            // pairs aligned.
            if (slot < row->get_count())
                row->set_node(slot, c->pattern != nullptr ? BuildStringConstant(c->pattern) : BuildNull());
            slot++;
        }
        if (err_pending()) {
            a_dfe_row::destroy(row);
            return nullptr;
        }
        bool marked = false;
        // Slot 0 is left out of this check, so the first argument may have a value not known yet.
        // Later ones must have a value now; one that has a value but is not a constant is
        // accepted, and the statement is marked once.
        for (uint32_t i = 1; i < row->get_count(); i++) {
            dfe_Base *arg = row->node(i);
            if (arg == nullptr) continue;
            if (!arg->HasCurrentValue()) {
                err_raise(DFE_ERR_NOT_SUPPORTED, "OPENXML with non-constant query");
                a_dfe_row::destroy(row);
                return nullptr;
            }
            if (!arg->IsConstant() && !marked) {
                s->MarkNonConstantArguments(this);
                marked = true;
            }
        }
    }
    *code = bound;
    return row;
}

bool dfe_ExprBuilder::EvaluatePositiveIntegerArgument(a_dfe_statement_marks *statement, const pa_Node *node,
                                                      int32_t *out, bool allowZero) {
    // The only failure that raises no error.
    if (node == nullptr) return false;
    // Marked before evaluation, so the mark stays even if the value is then refused.
    if (node->type != kIntegerLiteral && statement != nullptr) statement->nonLiteralRowCount = true;
    // A procedure variable's value as it is now, else the constant's.
    a_value v;
    val_init(v);
    const bool ok = EvaluateParseValueToType(node, v, 5) && !err_pending();
    if (!ok) {
        val_release(v);
        // Clears the evaluation's own error so that the row-count error is the one reported.
        if (err_pending()) req_set_status(ERR_SUCCESS);
        err_raise(DFE_ERR_BAD_ROW_COUNT);
        return false;
    }
    if (v.null) {
        // Accepted, out unchanged, only where the connection lets names no
        // variable bears stand as NULL variables.
        val_release(v);
        const Connection *c = heap->connection;
        if (c != nullptr && c->allows_undefined_variables) return true;
        err_raise(DFE_ERR_BAD_ROW_COUNT);
        return false;
    }
    const int32_t n = int32_t(uint32_t(v.word0));
    val_release(v);
    *out = n;
    // *out is already written here, so it holds the refused number on failure. Zero passes only
    // with allowZero; -1 fails either way.
    if (allowZero ? n < 0 : n <= 0) {
        err_raise(DFE_ERR_BAD_ROW_COUNT);
        return false;
    }
    return true;
}

// A failed look-up returns a NULL node with an error pending, so a non-null result alone does not
// mean the variable was found.
dfe_Base *dfe_ExprBuilder::BuildVariableByName(const char *name, uint32_t flag) {
    // An identifier that names a variable: only the variable look-up
    // answers it (a column of the same name does not stand in), the
    // procedure's variable of the name, else the global variable.
    auto *ref = static_cast<pa_ColumnRef *>(pa_node_new(heap->allocationOwner, kIdentifier, 0));
    dfe_Base *node = nullptr;
    if (ref != nullptr && name != nullptr) {
        const size_t n = strlen(name);
        // The name is copied, terminator included, under the same allocation owner as the node, so
        // the node does not depend on the caller's buffer.
        ref->name = static_cast<char *>(heap_new(heap->allocationOwner, HEAP_TAG_MISC, n + 1));
        memcpy(ref->name, name, n + 1);
        node = BuildVariableNode(ref, flag != 0 ? 1 : 0);
    }
    // Raised only when the look-up left no error, so a more specific one is kept.
    if (node == nullptr && !err_pending()) {
        err_raise(DFE_ERR_NO_SUCH_VARIABLE, name != nullptr ? name : "");
        return BuildNull();
    }
    if (node == nullptr) return BuildNull();
    return node;
}
