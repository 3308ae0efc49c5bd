// The factory table, the factory bases, overload selection and argument
// coercion.
#include "engine/build/dfe_factory.h"

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"

namespace {

// Indexed by factory type and filled by the dfe_Factory constructor. A type nobody registered
// keeps a null slot.
dfe_Factory *table[DFE_FACTORY_TABLE_SIZE];

// The number of operands of a parse node: its shape's, or a call's list.
uint32_t list_length(const pa_List *l) {
    uint32_t n = 0;
    for (; l != nullptr; l = l->next) n++;
    return n;
}

// Whether bit p is set in class c's widening mask. Callers check c against DTYPE_CLASS_COUNT
// before the look-up; the mask on p keeps the shift within 32 bits, so a p of 33 would read bit 1.
bool in_set(int c, int p) { return (dtype_class(c).widening_mask >> (p & 31) & 1u) != 0; }

// A fixed row takes exactly its own count; a variable-count row takes any number.
bool row_takes(const dfe_Overload *row, uint32_t count) {
    return (row->flags & DFE_OVERLOAD_VARIABLE_COUNT) != 0 || row->count == count;
}

}  // namespace

uint32_t dfe_parse_operand_count(const pa_Node *parse);

// Counts operands from the parse tree alone, without building them, so a call's full list is
// counted even beyond the four operands the builders hold. Node classes without operands, and
// null, give 0.
uint32_t dfe_parse_operand_count(const pa_Node *parse) {
    if (parse == nullptr) return 0;
    switch (pa_node_class(parse->type)) {
    case PA_CLASS_UNARY: return 1;
    case PA_CLASS_BINARY: return 2;
    // The third operand of a ternary is optional.
    case PA_CLASS_TERNARY: return static_cast<const pa_Ternary *>(parse)->third != nullptr ? 3 : 2;
    case PA_CLASS_CALL: return list_length(static_cast<const pa_Call *>(parse)->args);
    case PA_CLASS_IN_LIST: return list_length(static_cast<const pa_InList *>(parse)->values);
    default: return 0;
    }
}

// Constructing a factory registers it. A type outside the table is not entered, and a second
// factory of the same type replaces the first, so the order of registration can matter.
dfe_Factory::dfe_Factory(int type) : factoryType(type) {
    if (type >= 0 && type < DFE_FACTORY_TABLE_SIZE) table[type] = this;
}

void dfe_literal_factories_register();
void dfe_pred_factories_register();
void dfe_node_factories_register();
void dfe_cmp_factories_register();
void dfe_arith_factories_register();
void dfe_cond_factories_register();
void dfe_context_factories_register();
void dfe_builtin_factories_register();
void dfe_like_factory_register();
void dfe_user_function_factory_register();
void dfe_trigger_factories_register();
void dfe_alias_factories_register();

// The factories are made in this order on first use of the table (the
// table itself is zero before any is made).
void dfe_factories_init() {
    // A function-local static runs its initialiser once, even with several threads, and the comma
    // operators fix the order. A registering function must not call dfe_factory_for, as that would
    // re-enter this initialisation.
    static const bool made =
        (dfe_literal_factories_register(), dfe_node_factories_register(), dfe_pred_factories_register(),
         dfe_cmp_factories_register(), dfe_arith_factories_register(), dfe_cond_factories_register(),
         dfe_context_factories_register(), dfe_builtin_factories_register(), dfe_like_factory_register(),
         dfe_user_function_factory_register(), dfe_trigger_factories_register(), dfe_alias_factories_register(),
         true);
    (void)made;
}

// The unsigned comparison covers both ends of the table. Callers must expect null for a type
// without a factory.
dfe_Factory *dfe_factory_for(uint32_t type) {
    dfe_factories_init();
    return type < uint32_t(DFE_FACTORY_TABLE_SIZE) ? table[type] : nullptr;
}

// Builds the operands first, then leaves the node to BuildNode. When the operands fail, the answer
// is what BuildNull gives, not a null pointer.
dfe_Base *dfe_Factory::Build(dfe_ExprBuilder *builder, const pa_Node *parse) {
    uint32_t n = 0;
    dfe_Base *args[4];
    if (!builder->BuildOperands(parse, &n, args)) return builder->BuildNull();
    return BuildNode(builder, parse, args);
}

// Like Build, but the operands go to BuildFromArgs together with the meta, which is where overload
// selection happens.
dfe_Base *dfe_Factory::BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) {
    uint32_t n = 0;
    dfe_Base *args[4];
    if (!builder->BuildOperands(parse, &n, args)) return builder->BuildNull();
    return BuildFromArgs(builder, meta, parse, args);
}

namespace {
// A node that already has a number was finished earlier, for instance when a factory hands back an
// existing node, and must not be finished twice. Null passes through.
dfe_Base *finish_fresh(dfe_ExprBuilder *builder, dfe_Base *node) {
    return node != nullptr && node->nodeNumber == DFE_NO_NODE_NUMBER ? builder->FinishNode(node) : node;
}
}  // namespace

// This and the two methods below wrap the plain builds so that a new node is finished before it is
// returned.
dfe_Base *dfe_Factory::BuildFromParse(dfe_ExprBuilder *builder, const pa_Node *parse) {
    return finish_fresh(builder, Build(builder, parse));
}
dfe_Base *dfe_Factory::BuildWithMetaAndFinish(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) {
    return finish_fresh(builder, BuildWithMeta(builder, meta, parse));
}
dfe_Base *dfe_Factory::BuildFromArgsAndFinish(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                              dfe_Base *const *args) {
    return finish_fresh(builder, BuildFromArgs(builder, meta, parse, args));
}

dfe_FactoryOperator::dfe_FactoryOperator(int type, a_dfe_meta *meta, dfe_NodeCreator create)
    : dfe_FactoryOverload(create, type), meta_(meta) {
    // Links the meta back to its factory, so code holding just the meta can reach it.
    if (meta != nullptr) meta->factory = this;
}

// ---- overload selection ----

const dfe_Overload *dfe_select_overload(uint32_t count, const a_dfe_meta *meta, const int classes[4]) {
    // Tries the rows in order. A row is exact when every typed argument's mask holds the parameter
    // class, and compatible when some match only the other way round. The first exact row wins at
    // once, then a compatible one, then a fallback by count.
    const int rows = meta->OverloadCount();
    int best = -1;
    for (int i = 0; i < rows; i++) {
        const dfe_Overload *row = meta->Overload(i);
        bool exact = true, compatible = true, all_untyped = true;
        for (uint32_t j = 0; j < count; j++) {
            // A fixed row of another count is out, whatever the classes.
            if ((row->flags & DFE_OVERLOAD_VARIABLE_COUNT) == 0 && count != row->count) {
                exact = compatible = false;
                break;
            }
            const int c = j < 4 ? classes[j] : DFE_CLASS_MISSING;
            if (c != 0) all_untyped = false;
            // Class 0 is an argument without a type: it fits any parameter and rules out no row.
            if (c == 0) continue;
            const int p = row->ArgType(int(j));
            // The argument's class lists the parameter's class in its mask, which leaves the row
            // exact.
            if (c < DTYPE_CLASS_COUNT && in_set(c, p)) continue;
            exact = false;
            // The reverse test: the parameter's class lists the argument's. This is enough for
            // compatible but no longer exact.
            if (!(p < DTYPE_CLASS_COUNT && c < DTYPE_CLASS_COUNT && in_set(p, c))) compatible = false;
        }
        // With only untyped arguments every row of the right count would look exact, so such a
        // call is settled by the compatible choice instead.
        if (exact && !all_untyped) return row;
        // The first compatible row is kept, except for a time part function, where each later one
        // replaces it and the last wins.
        if (compatible && (best < 0 || meta->IsTimePartFunction())) best = i;
    }
    if (best >= 0) return meta->Overload(best);
    // Nothing fits by class, so take the last row that asks for no more arguments than given. With
    // rows of 1, 2 and 3 parameters and a count of 2, that is the second. The caller must still
    // check the count.
    for (int i = rows - 1; i >= 0; i--) {
        const dfe_Overload *row = meta->Overload(i);
        if ((row->flags & DFE_OVERLOAD_VARIABLE_COUNT) != 0 || row->count <= count) return row;
    }
    return meta->Overload(0);
}

// At most four classes take part, and the count passed on is capped with them: six domains are
// selected as four.
const dfe_Overload *dfe_select_overload_for_domains(uint32_t count, const a_dfe_meta *meta,
                                                    const a_dfe_domain *domains) {
    int classes[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
    const uint32_t n = count < 4 ? count : 4;
    for (uint32_t i = 0; i < n; i++) classes[i] = domains[i].storage_class();
    return dfe_select_overload(n, meta, classes);
}

const dfe_Overload *dfe_select_overload_for_exprs(const a_dfe_row *row, const a_dfe_meta *meta) {
    int classes[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
    const uint32_t count = row != nullptr ? row->get_count() : 0;
    const uint32_t n = count < 4 ? count : 4;
    for (uint32_t i = 0; i < n; i++) {
        const dfe_Base *e = row->node(i);
        // A null node counts as untyped, so it leaves the choice to the other arguments. A null
        // row is treated as having no arguments.
        classes[i] = e != nullptr ? e->domain.storage_class() : 0;
    }
    return dfe_select_overload(n, meta, classes);
}

const dfe_Overload *dfe_select_overload_for_values(const dfv_Row *values, const a_dfe_meta *meta) {
    int classes[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
    const uint32_t count = values->ColumnCount();
    const uint32_t n = count < 4 ? count : 4;
    // The column's class: a peeked NULL carries no domain, and a typed NULL
    // selects the row its type selects, as its node does.
    for (uint32_t i = 0; i < n; i++) classes[i] = values->ColumnStorageClass(i);
    return dfe_select_overload(n, meta, classes);
}

// Strips any depth of parentheses, so ((a)) gives a. Null in gives null out.
const pa_Node *dfe_skip_parens(const pa_Node *parse) {
    while (parse != nullptr && parse->type == E_PAREN) parse = static_cast<const pa_Unary *>(parse)->operand;
    return parse;
}

bool dfe_operand_value(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &v) {
    return builder->EvaluateParseValue(parse, v);
}

// An error is raised only for too many arguments. With rows of 1 and 3 parameters, 4 raises, while
// 0 and 2 answer false with no error, so callers must act on the result and not on a pending
// error.
bool dfe_check_argument_count(uint32_t count, const a_dfe_meta *meta) {
    const int rows = meta->OverloadCount();
    uint32_t most = 0;
    for (int i = 0; i < rows; i++) {
        const dfe_Overload *row = meta->Overload(i);
        if (row_takes(row, count)) return true;
        if (row->count > most) most = row->count;
    }
    if (count > most) err_raise(DFE_ERR_TOO_MANY_ARGUMENTS, meta->name);
    return false;
}

// Fills in what follows from the chosen row. The children start out null from the value
// initialisation and are set by the caller after coercion.
dfe_BuildArgs dfe_args_for_row(const dfe_Overload *row, const a_dfe_meta *meta, uint32_t count, const pa_Node *parse) {
    dfe_BuildArgs b{};
    b.count = count;
    b.domain = row->result_type;
    // Class 13 is the NCHAR family, the one that gets a character length here.
    b.char_length = dtype_class_of(row->result_type) == 13 ? 1 : 0;
    b.opcode = row->opcode;
    b.overload = row;
    b.meta = meta;
    b.parse_node = parse;
    return b;
}

dfe_Base *dfe_coerce_argument(dfe_Factory *, dfe_ExprBuilder *builder, dfe_Base *arg, int coercion_class,
                              const pa_Node *parse) {
    // Class 0 in the row asks for no coercion. Only classes are compared, so an argument of the
    // right class keeps its own precision and length.
    if (coercion_class == 0 || coercion_class == arg->domain.storage_class()) return arg;
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, builder->Options(), dtype_class(coercion_class).canonical_domain, -1, 0,
                                 coercion_class == 13 ? 1 : 0);
    return builder->BuildCast(arg, d, parse, 0);
}

// The overload build: the count the call was written with must be one a
// row takes (no callback or node ever sees arguments that are not there);
// then the row for the argument classes, the coerced arguments and the
// node.
dfe_Base *dfe_FactoryOverload::BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                             dfe_Base *const *args) {
    // The operands end at the first null, so args must have a null after the last one when there
    // are fewer than four.
    uint32_t n = 0;
    while (n < 4 && args[n] != nullptr) n++;
    // A call may be written with more arguments than the four slots hold, so its own list is
    // counted. Five written arguments give at most n = 4, and the mismatch below refuses the build
    // instead of dropping the fifth.
    const uint32_t written = parse != nullptr && pa_node_class(parse->type) == PA_CLASS_CALL
                                 ? dfe_parse_operand_count(parse)
                                 : n;
    if (!dfe_check_argument_count(written, meta) || written != n) return nullptr;
    int classes[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
    for (uint32_t j = 0; j < n; j++) classes[j] = args[j]->domain.storage_class();
    const dfe_Overload *row = dfe_select_overload(n, meta, classes);
    if (!row_takes(row, n)) {
        // Only the fallback row can disagree with the count.
        if (n > row->count) err_raise(DFE_ERR_TOO_MANY_ARGUMENTS, meta->name);
        return nullptr;
    }
    dfe_BuildArgs b = dfe_args_for_row(row, meta, n, parse);
    for (uint32_t j = 0; j < n; j++) {
        // ArgType holds two groups: entries 0 to 3 are the classes matched in selection, entries
        // from 4 on the classes to coerce to. The second argument is matched against entry 1 and
        // cast to entry 5.
        b.children[j] = dfe_coerce_argument(this, builder, args[j], row->ArgType(int(4 + j)), parse);
        if (b.children[j] == nullptr) return nullptr;
    }
    dfe_Base *node = creator(builder->Heap());
    node->Init(builder, b);
    return node;
}

// One to three arguments are taken as the complete set. For other counts the call's parse list
// sets the row's size: with count 4 and six written arguments, four slots come from args and the
// last two are built here.
a_dfe_row *dfe_build_arg_row(dfe_ExprBuilder *builder, const pa_Node *parse, uint32_t count, dfe_Base *const *args) {
    if (count >= 1 && count <= 3) {
        a_dfe_row *row = a_dfe_row::create(builder->Heap(), count);
        for (uint32_t i = 0; i < count; i++) row->set_node(i, args[i]);
        return row;
    }
    const pa_List *list = parse != nullptr && pa_node_class(parse->type) == PA_CLASS_CALL
                              ? static_cast<const pa_Call *>(parse)->args
                              : nullptr;
    a_dfe_row *row = a_dfe_row::create(builder->Heap(), list_length(list));
    uint32_t i = 0;
    for (const pa_List *l = list; l != nullptr; l = l->next, i++) {
        if (i < count) {
            row->set_node(i, args[i]);
            continue;
        }
        const auto *element = static_cast<const pa_Node *>(l->item);
        // DEFAULT has no expression to build, so its slot is not set. The index still advances,
        // which keeps later arguments in their places.
        if (element->type == E_DEFAULT && parse->type == E_USER_FUNC) continue;
        dfe_Base *node = builder->BuildFromParseNode(element);
        // A node returned with an error pending is refused too, and the partly filled row is
        // freed.
        if (node == nullptr || err_pending()) {
            a_dfe_row::destroy(row);
            return nullptr;
        }
        row->set_node(i, node);
    }
    return row;
}

bool dfe_build_all_args(dfe_ExprBuilder *builder, const pa_Node *parse, std::vector<dfe_Base *> *args) {
    args->clear();
    if (parse != nullptr && pa_node_class(parse->type) == PA_CLASS_CALL) {
        // A count of 0 makes dfe_build_arg_row build every argument from the list, so calls are
        // not held to four. The row is a temporary carrier: its node pointers are copied out
        // before it is destroyed.
        a_dfe_row *row = dfe_build_arg_row(builder, parse, 0, nullptr);
        if (row == nullptr) return false;
        for (uint32_t i = 0; i < row->get_count(); ++i) args->push_back(row->node(i));
        a_dfe_row::destroy(row);
        return true;
    }
    uint32_t n = 0;
    dfe_Base *a[4] = {nullptr, nullptr, nullptr, nullptr};
    // Other node classes go through the four operand slots. On failure args stays empty from the
    // clear above.
    if (!builder->BuildOperands(parse, &n, a)) return false;
    args->assign(a, a + n);
    return true;
}
