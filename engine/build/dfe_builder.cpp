// The builder core: building from parse nodes with the stack guard and the
// 634 rule, finishing, folding, constants and NULLs, host-variable nodes
// and build-time evaluation of parse trees.
#include "engine/build/dfe_builder.h"

#include <string.h>

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/request/stored_parse.h"
#include "engine/store/heap.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "utils/streams/ut_stream.h"

// Turns parse-tree expressions into nodes, constants or build-time values in the manager's heap.
// BuildFromParseNode is the centre: it picks a factory by parse-node type, and the factory comes
// back through BuildOperands for the operands, so building recurses through the same stack and
// error checks. Fresh nodes go through FinishNode, while constants are adopted directly.
// Evaluation asks the factory first and otherwise builds a temporary node, evaluates it and rolls
// the heap back. The pending error is shared by all steps: once one is set, most steps stop early,
// so callers must test it and not just the returned node.
dfe_ExprBuilder *dfe_Builder::Create(const void *owner, dfe_BuildManager *manager) {
    void *mem = heap_new(owner, HEAP_TAG_MISC, sizeof(dfe_ExprBuilder));
    return ::new (mem) dfe_ExprBuilder(manager);
}

// The heap is read from the manager once, here, so the manager must already have it. Without a
// manager the heap is none and Options answers none, but anything that creates nodes needs a heap.
dfe_ExprBuilder::dfe_ExprBuilder(dfe_BuildManager *m) : manager(m), heap(m != nullptr ? m->GetHeap() : nullptr) {}

const a_option_snapshot *dfe_ExprBuilder::Options() const { return heap != nullptr ? dfe_heap_options(heap) : nullptr; }

bool dfe_expression_text(const pa_Node *parse, char *out, uint32_t size) {
    if (parse == nullptr || size == 0) return false;
    // One byte is kept back for the terminator: a 255-byte buffer takes at most 254 bytes of text.
    UTBufOStream stream(out, size - 1);
    pa_ParseStatus status;
    pa_parse_status_reset(&status);
    pa_UnparseSettings settings{nullptr, PA_DIALECT_SERVER, false, false};
    // The unparser reports its own failures in the status record only.
    const int ok = pa_unparse(&stream, nullptr, conn_current(), nullptr, &settings, &status, parse,
                              PA_UNPARSE_EXPRESSION, false, true, 0, nullptr);
    // Terminated even when unparsing fails, so out is a proper string whenever there was a node
    // and a nonzero size.
    out[stream.Length()] = 0;
    return ok != 0 && stream.Length() > 0;
}

namespace {

// The error index is read only while an error is pending; 0 stands for none.
int pending_entry() { return err_pending() ? err_current_index() : 0; }

}  // namespace

dfe_Base *dfe_ExprBuilder::BuildFromParseNode(const pa_Node *parse) {
    if (!dfe_stack_ok()) return BuildTypedNull(0);
    dfe_Base *result = nullptr;
    dfe_Factory *factory = parse != nullptr ? dfe_factory_for(parse->type) : nullptr;
    // No factory runs while an error is pending, so an earlier error is not buried under later
    // ones.
    if (!err_pending() && factory != nullptr) result = factory->BuildFromParse(this, parse);
    const int entry = pending_entry();
    if (entry == DFE_ERR_BAD_EXPRESSION) {
        // An inner expression that could not be built: this one is named
        // instead, so the error ends up naming the outermost expression.
        req_set_status(ERR_SUCCESS);
        result = nullptr;
    } else if (entry == DFE_ERR_STACK_EXHAUSTED) {
        // Whatever the factory returned is dropped here, since it may have been built from
        // operands cut short by the lack of stack.
        result = BuildTypedNull(0);
    } else if (result == nullptr && entry != 0) {
        // Other errors stay pending and only a missing node is replaced. A node that was returned
        // along with such an error is passed on as it is.
        result = BuildTypedNull(0);
    }
    // Reached after a cleared 634, and also when there is no factory or the factory gave none
    // without raising anything.
    if (result == nullptr) {
        char text[DFE_EXPRESSION_TEXT_MAX + 1];
        if (dfe_expression_text(parse, text, sizeof text))
            err_raise(DFE_ERR_BAD_EXPRESSION, text);
        else
            err_raise(DFE_ERR_BAD_EXPRESSION);
        result = BuildTypedNull(0);
    }
    RecordDomainInParseNode(parse, result);
    return result;
}

// Only for a statement that asks for it: the parse tree is the statement's
// and the builder writes the domain of what it built into it (the result
// type's 14 bits and the length word), for the statement's later passes.
void dfe_ExprBuilder::RecordDomainInParseNode(const pa_Node *parse, const dfe_Base *node) {
    if (parse == nullptr || node == nullptr || manager == nullptr) return;
    const dfe_Statement *statement = manager->GetStatement();
    if (statement == nullptr || !statement->RecordsBuiltDomains()) return;
    pa_Node *p = const_cast<pa_Node *>(parse);
    p->set_domain(uint16_t(node->domain.domain()));
    p->size = node->domain.length;
}

// Works out the type without building a node. False means no factory or one that cannot tell, and
// this function raises nothing itself.
bool dfe_ExprBuilder::DeriveDomain(const pa_Node *parse, a_dfe_domain &domain) {
    dfe_Factory *factory = parse != nullptr ? dfe_factory_for(parse->type) : nullptr;
    return factory != nullptr && factory->DeriveDomainOf(this, parse, domain);
}

// Operators are built right to left, so for a - b the slot 1 node is built first, then slot 0. If
// b raises an error, count is 1, nodes[1] holds what was built and nodes[0] stays none. On failure
// count is therefore how many were attempted, not the highest slot in use.
bool dfe_ExprBuilder::BuildOperands(const pa_Node *parse, uint32_t *count, dfe_Base *nodes[4]) {
    for (int i = 0; i < 4; i++) nodes[i] = nullptr;
    *count = 0;
    if (parse == nullptr) return !err_pending();
    auto build = [&](const pa_Node *p, int slot) {
        nodes[slot] = BuildFromParseNode(p);
        ++*count;
        return !err_pending();
    };
    switch (pa_node_class(parse->type)) {
    case PA_CLASS_TERNARY: {
        const auto *t = static_cast<const pa_Ternary *>(parse);
        if (t->third != nullptr && !build(t->third, 2)) return false;
        return build(t->second, 1) && build(t->first, 0);
    }
    case PA_CLASS_BINARY: {
        const auto *b = static_cast<const pa_Binary *>(parse);
        return build(b->right, 1) && build(b->left, 0);
    }
    case PA_CLASS_UNARY: return build(static_cast<const pa_Unary *>(parse)->operand, 0);
    case PA_CLASS_CALL: {
        if (parse->type == E_USER_FUNC) break;
        const pa_List *list = static_cast<const pa_Call *>(parse)->args;
        uint32_t n = 0;
        for (const pa_List *l = list; l != nullptr; l = l->next) n++;
        // A longer list builds nothing and leaves count at 0, and the answer is still true when no
        // error is pending. A user function is treated the same way.
        if (n > 4) break;
        int slot = 0;
        // Arguments are built first to last, unlike the operands of operators.
        for (const pa_List *l = list; l != nullptr; l = l->next)
            if (!build(static_cast<const pa_Node *>(l->item), slot++)) return false;
        break;
    }
    default: break;
    }
    return !err_pending();
}

// Mirrors the shapes of BuildOperands but creates no nodes. For operators count is set before the
// domains are derived, so it can be nonzero on a false answer.
bool dfe_ExprBuilder::DeriveOperandDomains(const pa_Node *parse, uint32_t *count, a_dfe_domain domains[4]) {
    *count = 0;
    if (err_pending() || parse == nullptr) return false;
    switch (pa_node_class(parse->type)) {
    case PA_CLASS_UNARY:
        *count = 1;
        return DeriveDomain(static_cast<const pa_Unary *>(parse)->operand, domains[0]);
    case PA_CLASS_BINARY: {
        const auto *b = static_cast<const pa_Binary *>(parse);
        *count = 2;
        return DeriveDomain(b->right, domains[1]) && DeriveDomain(b->left, domains[0]);
    }
    case PA_CLASS_TERNARY: {
        const auto *t = static_cast<const pa_Ternary *>(parse);
        *count = 2;
        if (t->third != nullptr) {
            *count = 3;
            if (!DeriveDomain(t->third, domains[2])) return false;
        }
        return DeriveDomain(t->second, domains[1]) && DeriveDomain(t->first, domains[0]);
    }
    case PA_CLASS_CALL: {
        if (parse->type == E_USER_FUNC) return false;
        uint32_t n = 0;
        // Elements past the fourth are still derived, so one that fails makes the whole answer
        // false. Five arguments give count 5 with only domains[0..3] filled, so count must not be
        // used unchecked as an index bound.
        for (const pa_List *l = static_cast<const pa_Call *>(parse)->args; l != nullptr; l = l->next, n++) {
            a_dfe_domain scratch;
            if (!DeriveDomain(static_cast<const pa_Node *>(l->item), n < 4 ? domains[n] : scratch)) return false;
        }
        *count = n;
        return true;
    }
    case PA_CLASS_LEAF: return true;
    default: return false;
    }
}

// Collects operand values in slot order, left operand at 0. Nothing partial is returned: one
// operand without a value gives none for the whole row.
dfv_Row *dfe_ExprBuilder::EvaluateOperands(const pa_Node *parse, dfv_RowValuesSmall *offered) {
    if (parse == nullptr || err_pending()) return nullptr;
    const pa_Node *operands[3] = {nullptr, nullptr, nullptr};
    const pa_List *list = nullptr;
    uint32_t n = 0;
    switch (pa_node_class(parse->type)) {
    case PA_CLASS_UNARY:
        operands[0] = static_cast<const pa_Unary *>(parse)->operand;
        n = 1;
        break;
    case PA_CLASS_BINARY:
        operands[0] = static_cast<const pa_Binary *>(parse)->left;
        operands[1] = static_cast<const pa_Binary *>(parse)->right;
        n = 2;
        break;
    case PA_CLASS_TERNARY: {
        const auto *t = static_cast<const pa_Ternary *>(parse);
        operands[0] = t->first;
        operands[1] = t->second;
        operands[2] = t->third;
        n = t->third != nullptr ? 3 : 2;
        break;
    }
    case PA_CLASS_CALL:
        if (parse->type == E_USER_FUNC) return nullptr;
        list = static_cast<const pa_Call *>(parse)->args;
        for (const pa_List *l = list; l != nullptr; l = l->next) n++;
        break;
    case PA_CLASS_IN_LIST:
    case PA_CLASS_ALIAS:
    case PA_CLASS_MEMBER:
    case PA_CLASS_VIEW_COLUMN: break;  // an empty row
    default: return nullptr;
    }
    dfv_Row *row = nullptr;
    // The caller's row is preferred, which saves an allocation for short operand lists.
    if (offered != nullptr && n <= dfv_RowValuesSmall::kMaxColumns) {
        offered->ResetFrom(n);
        row = offered;
    } else {
        const void *anchor = static_cast<const void *>(heap);
        // Checked before allocating: more operands than a row can hold raises an error instead of
        // creating the row.
        if (n > dfv_RowValues::MaxColumns(anchor)) {
            err_raise(DFE_ERR_STACK_EXHAUSTED);
            return nullptr;
        }
        row = dfv_RowValues::New(anchor, n);
    }
    // A row made here is deleted on failure, while the offered one belongs to the caller and is
    // left alone.
    auto fail = [&]() -> dfv_Row * {
        if (row != offered) delete row;
        return nullptr;
    };
    // Operands are evaluated last first, as they are built.
    auto store = [&](uint32_t i, const pa_Node *operand) {
        a_value v;
        val_init(v);
        // An operand can yield a value and still leave an error pending, so both are tested. The
        // local value is released on either path.
        const bool ok = dfe_operand_value(this, operand, v) && !err_pending();
        if (ok) row->SetValue(i, v);
        val_release(v);
        return ok;
    };
    if (list != nullptr) {
        // Argument lists are walked along their links, so their values are computed first to last.
        uint32_t i = 0;
        for (const pa_List *l = list; l != nullptr; l = l->next, i++)
            if (!store(i, static_cast<const pa_Node *>(l->item))) return fail();
    } else {
        // Counts down without letting the unsigned index wrap below zero: n = 3 visits 2, 1, 0,
        // and n = 0 visits nothing.
        for (uint32_t i = n; i-- > 0;)
            if (!store(i, operands[i])) return fail();
    }
    return row;
}

// A node that already has a number has been finished, so calling this again on it changes nothing.
dfe_Base *dfe_ExprBuilder::FinishNode(dfe_Base *node) {
    if (node == nullptr || node->nodeNumber != DFE_NO_NODE_NUMBER) return node;
    return dfe_heap_finish(heap, this, node);
}

// Answers a constant when the node's value is known exactly, else the node itself. The result can
// differ from the argument, so callers must go on with the returned node.
dfe_Base *dfe_ExprBuilder::FoldConstant(dfe_Base *node) {
    dfe_Base *n = node;
    // A replaced node is followed to its replacement first, so that the node now standing for it
    // is the one folded.
    if ((n->stateFlags & DFE_STATE_REPLACED) != 0 && n->Replacement() != nullptr) n = n->Replacement();
    if (n->nodeNumber != DFE_NO_NODE_NUMBER || n->HasCurrentValue()) return n;
    a_value v;
    val_init(v);
    dfe_Base *result = n;
    // Only an exact value may be folded; an estimate would become a fixed and possibly wrong
    // constant in the statement.
    if (dfe_evaluate_node(n, this, 0, v) == DFE_EVAL_EXACT) {
        // Predicates keep three truth values: NULL gives -1, a nonzero low byte 1, a zero one 0.
        // Other nodes pass their own domain along, so the constant keeps the type the expression
        // had.
        if (n->IsPredicate())
            result = BuildPredConst(v.null ? -1 : (v.word0 & 0xFF) != 0 ? 1 : 0);
        else
            result = BuildConstantValue(v, &n->domain);
    }
    val_release(v);
    return result;
}

namespace {

// The domain code and the character-length flag come from separate arguments, because a constant
// may take a target domain that differs from its value's.
dfe_BuildArgs const_args(int domain_code, int value_domain) {
    dfe_BuildArgs b{};
    b.domain = domain_code;
    b.char_length = dtype_class_of(value_domain) == 13 ? 1 : 0;
    b.opcode = DFE_OPCODE_NOP;
    b.meta = dfe_const_meta();
    return b;
}

}  // namespace

// Makes the node for a value, with the domain's type when one is given, else the value's. With
// reuse set, an equal constant in the heap is returned instead of a new node.
dfe_Base *dfe_ExprBuilder::MakeConstant(const a_value &v, const a_dfe_domain *domain, bool reuse) {
    if (reuse)
        if (dfe_Base *found = dfe_heap_find_constant(heap, v, domain)) return found;
    // NULLs leave here for their own node class. Without a domain, BuildTypedNull does its own
    // search, so a shared node can come back even when reuse is false.
    if (v.null) return domain != nullptr ? BuildNullOfDomain(*domain) : BuildTypedNull(v.domain);
    const int code = domain != nullptr ? domain->domain() : v.domain;
    dfe_Const *c = nullptr;
    // The value's storage kind, not its SQL type, chooses the node class; anything that is neither
    // string nor buffer becomes a scalar constant.
    switch (v.owner) {
    case VAL_OWNER_STRING: c = dfe_ConstString::Create(heap); break;
    case VAL_OWNER_BUFFER: c = dfe_ConstAPNum::Create(heap); break;
    default: c = dfe_ConstScalar::Create(heap); break;
    }
    c->InitConstant(this, const_args(code, v.domain), v);
    if (domain != nullptr) c->ApplyDomain(*domain);
    // Adopted directly and not through FinishNode: a constant has nothing left to fold, and
    // folding itself ends up here.
    dfe_heap_adopt_constant(heap, c);
    return c;
}

// The value serves as a search key made of the type code and its representation. Repeated failures
// that ask for code 0 can thus share one NULL node.
dfe_Base *dfe_ExprBuilder::BuildTypedNull(int domain_code) {
    a_value v;
    val_init(v);
    v.domain = uint8_t(domain_code);
    v.owner = uint8_t(dtype_class(dtype_class_of(domain_code)).representation);
    if (dfe_Base *found = dfe_heap_find_constant(heap, v, nullptr)) return found;
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, Options(), domain_code, -1, 0, dtype_class_of(domain_code) == 13 ? 1 : 0);
    return BuildNullOfDomain(d);
}

// Creates a new node without searching, so callers who want sharing must look first, as
// BuildTypedNull and MakeConstant with reuse do.
dfe_Base *dfe_ExprBuilder::BuildNullOfDomain(const a_dfe_domain &domain) {
    dfe_ConstNull *c = dfe_ConstNull::Create(heap);
    a_value v;
    val_init(v);
    v.domain = uint8_t(domain.domain());
    v.owner = uint8_t(domain.representation());
    // For a packed decimal the domain's length word carries precision and scale, and the value
    // needs the same word.
    if (domain.representation() == DTYPE_PACKED_DECIMAL) v.prec_scale = domain.length;
    c->InitConstant(this, const_args(domain.domain(), domain.domain()), v);
    // The whole domain is copied after initialisation, so details that the type code alone does
    // not carry, such as the length, match the request.
    c->domain = domain;
    dfe_heap_adopt_constant(heap, c);
    return c;
}

dfe_Base *dfe_ExprBuilder::BuildPlanHostVariable() {
    dfe_PlanHostVariable *p = dfe_PlanHostVariable::Create(heap);
    dfe_BuildArgs b{};
    b.opcode = DFE_OPCODE_NOP;
    b.meta = dfe_plan_hostvar_meta();
    p->Init(this, b);
    // Marked nullable before finishing, so the finishing step already sees the flag.
    p->flags |= DFE_FLAG_NULLABLE;
    return FinishNode(p);
}

// Answers the one option the host-variable list may ask about; any other option, or a missing heap
// or connection, gives 0.
int dfe_ExprBuilder::BuildOption(int option) const {
    return option == DFE_OPTION_CLIENT_DATA_MODE && heap != nullptr && heap->connection != nullptr
               ? int(heap->connection->client_data_mode)
               : 0;
}

// Called back while the heap's value list binds its nodes; HostVariableNode starts that.
dfe_HostvarExpr *dfe_ExprBuilder::NewHostVariable(unsigned number, const a_dfe_domain &declared) {
    a_hostvar_values *list = heap->hostVarValues;
    dfe_HostVariable *node = dfe_HostVariable::Create(heap);
    const int code = declared.domain();
    dfe_BuildArgs b{};
    b.domain = code;
    b.char_length = dtype_class_of(code) == 13 ? 1 : 0;
    b.opcode = DFE_OPCODE_HOSTVAR_READ;
    b.meta = dfe_hostvar_meta();
    node->needsConversion = list != nullptr && list->needs_cast() ? 1 : 0;
    // The declared domain is passed only when the list really carries domains; otherwise the node
    // is set up from the type code alone.
    node->InitHostVariable(this, b, int32_t(number), list != nullptr && list->domains != nullptr ? &declared : nullptr);
    dfe_heap_adopt_hostvar(heap, node);
    return node;
}

// The first request binds the nodes for the list and later ones read the stored array, so the same
// index gives the same node. An index at or past bound_count gives none.
dfe_HostVariable *dfe_ExprBuilder::HostVariableNode(uint32_t i) {
    a_hostvar_values *list = dfe_heap_hostvars(heap);
    if (list->bound == nullptr) list->bind_expressions(this);
    return i < list->bound_count ? static_cast<dfe_HostVariable *>(list->bound[i]) : nullptr;
}

int dfe_ExprBuilder::EvaluateNode(dfe_Base *node, a_value &value) { return dfe_evaluate_node(node, this, 0, value); }

// Tries the factory's direct evaluation first, which needs no nodes, and builds a temporary node
// only when the factory declines. True means a value with no error pending.
bool dfe_ExprBuilder::EvaluateConstant(const pa_Node *parse, a_value &value) {
    if (!dfe_stack_ok()) {
        // The old value is released before it is set to NULL, so a caller that ignores the false
        // answer finds no stale content.
        val_release_to_null(value);
        value.null = 1;
        return false;
    }
    if (err_pending()) return false;
    dfe_Factory *factory = parse != nullptr ? dfe_factory_for(parse->type) : nullptr;
    if (factory != nullptr && factory->EvaluateAtBuild(this, parse, value)) return !err_pending();
    return !err_pending() && EvaluateByBuilding(parse, value);
}

// Everything built between the mark and the rollback is temporary; only the value survives, so
// node must not be used after the rollback.
bool dfe_ExprBuilder::EvaluateByBuilding(const pa_Node *parse, a_value &value) {
    const dfe_heap_mark_t mark = dfe_heap_mark(heap);
    dfe_Base *node = BuildFromParseNode(parse);
    bool ok = false;
    if (!err_pending()) {
        ok = dfe_evaluate_node(node, this, 0, value) == DFE_EVAL_EXACT && !err_pending();
        if (ok && node->IsPredicate()) {
            // A predicate's value becomes a plain 0 or 1 of domain code 1. UNKNOWN turns into 0
            // here, whereas FoldConstant keeps it apart as -1.
            const bool t = !value.null && (value.word0 & 0xFF) != 0;
            val_release(value);
            val_init(value);
            value.null = 0;
            value.domain = 1;
            value.word0 = t ? 1 : 0;
        } else if (ok && node->domain.representation() == DTYPE_PACKED_DECIMAL) {
            // Precision and scale are taken from the node's domain, which has to happen before the
            // rollback below.
            value.prec_scale = node->domain.length;
        }
    }
    // Runs after failures as well, so an expression that could not be evaluated leaves no nodes
    // behind.
    dfe_heap_rollback(heap, mark);
    return ok;
}

namespace {
// An expression text parsed with the stored options into the heap; none
// when it does not parse (nothing raised).
const pa_Node *parse_expression_text(const void *owner, Connection *connection, const char *text) {
    pa_ParseStatus status;
    pa_Statement *root = ps_parse_stored_definition(owner, connection, text != nullptr ? text : "",
                                                    text != nullptr ? strlen(text) : 0, 1, &status,
                                                    PS_PARSE_NO_RAISE);
    // The parsed statement's record is the expression itself; a failed parse gives none and the
    // status is not passed on.
    return root != nullptr ? static_cast<const pa_Node *>(root->record) : nullptr;
}
}  // namespace

// The parse tree lives in a private heap that must last until evaluation ends. Text that does not
// parse gives false with value untouched.
bool dfe_ExprBuilder::EvaluateSqlText(const char *text, a_value &value) {
    a_heap_handle parse_heap = 0;
    heap_create(&parse_heap, HEAP_KIND_PLAIN);
    const pa_Node *expr = parse_expression_text(reinterpret_cast<const void *>(parse_heap), heap->connection, text);
    const bool ok = expr != nullptr && dfe_operand_value(this, expr, value);
    heap_destroy(&parse_heap);
    return ok;
}

dfe_Base *dfe_ExprBuilder::BuildFromSqlText(const char *text) {
    // The parse stays with the statement's heap: nodes keep their parse
    // nodes for messages.
    const pa_Node *expr = parse_expression_text(heap->allocationOwner, heap->connection, text);
    // Text that does not parse gives none, unlike BuildFromParseNode, so callers must check the
    // result here.
    return expr != nullptr ? BuildFromParseNode(expr) : nullptr;
}

// The strict setting wins even when the lenient one is also set. Without it, the option must be on
// and lenient off; with no option snapshot the answer is false.
bool dfe_ExprBuilder::ConversionErrorsStrict() const {
    if (strictConversion != 0) return true;
    const a_option_snapshot *o = Options();
    return o != nullptr && optsnap_int_value(o, OPTSNAP_CONVERSION_ERROR) != 0 && lenientConversion == 0;
}
