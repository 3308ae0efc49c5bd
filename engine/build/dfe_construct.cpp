// The builder's direct construction operations: built-in calls by id,
// operators over built operands, pass-through nodes, IF and the predicate
// as a bit, the composite window expressions, exact numeric constants, the
// presentation write of a result column, column reads, placeholders,
// quantifiers and host-variable rows, user-name constants, expression lists
// and conjunctions, and the facades over the built-in library's builders.
#include <string.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/host_values.h"
#include "engine/builtins/op_hash_builtins.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_structural.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/user_def.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

// Turns built operands, catalog columns and parse trees into expression nodes on the builder's
// heap. Operators and built-in calls are made by a factory, found by operator type or by the
// built-in's descriptor, while leaves such as column reads and placeholders are created directly
// and handed to dfe_heap_adopt. The composite expressions are stacked on these pieces, for example
// a predicate bit as an IF over two constants. Failure shows as a null node, as a pending request
// error or as both, so the window expressions test for the two between steps.
enum : int { kBuiltinGreater = 78, kBuiltinLesser = 104, kBuiltinCoalesce = 22 };

// A null args pointer means a call without arguments, as BuildDefaultTimestamp makes it. The
// operands are copied into a four-slot record padded with nulls, so the factory can read four
// slots whatever the caller passed.
dfe_Base *dfe_ExprBuilder::BuildBuiltin(dfe_Base *const *args, int id, const pa_Node *parse) {
    dfe_factories_init();  // the factories register the descriptors they own
    const a_dfe_meta *meta = a_dfe_meta::find_by_id(id);
    dfe_Factory *factory = dfe_factory_of(meta);
    if (factory == nullptr) return nullptr;
    dfe_Base *record[4] = {nullptr, nullptr, nullptr, nullptr};
    // The copy ends at the first null, so operands must be packed from the front: {a, null, c,
    // null} reaches the factory as a alone.
    for (int i = 0; i < 4 && args != nullptr && args[i] != nullptr; i++) record[i] = args[i];
    return factory->BuildFromArgsAndFinish(this, meta, parse, record);
}

dfe_Base *dfe_ExprBuilder::BuildBuiltin1(int id, dfe_Base *arg) {
    dfe_Base *args[4] = {arg, nullptr, nullptr, nullptr};
    return BuildBuiltin(args, id, nullptr);
}

// Unused operands are passed as null and must come last, since BuildBuiltin drops whatever follows
// the first null.
dfe_Base *dfe_ExprBuilder::BuildBuiltin2(dfe_Base *a, dfe_Base *b, dfe_Base *c, dfe_Base *d, int id,
                                         const pa_Node *parse) {
    dfe_Base *args[4] = {a, b, c, d};
    return BuildBuiltin(args, id, parse);
}

// The left operand is required, while right may be null, as for an operator with one operand.
// BuildNode leaves the node unfinished, so the caller gets what FinishNode returns and not the raw
// node.
dfe_Base *dfe_ExprBuilder::BuildOperator(dfe_Base *left, dfe_Base *right, int type) {
    dfe_Factory *factory = dfe_factory_for(uint32_t(type));
    if (factory == nullptr || left == nullptr) return nullptr;
    dfe_Base *args[4] = {left, right, nullptr, nullptr};
    dfe_Base *node = factory->BuildNode(this, nullptr, args);
    return node != nullptr ? FinishNode(node) : nullptr;
}

// The wrapper is adopted by the heap without passing through FinishNode, so the caller gets this
// very node back.
dfe_Base *dfe_ExprBuilder::BuildNop(dfe_Base *expr, const a_dfe_meta *descriptor, const pa_Node *) {
    dfe_BuiltinNop *nop = dfe_BuiltinNop::Wrap(heap, expr, descriptor);
    dfe_heap_adopt(heap, nop);
    return nop;
}

dfe_Base *dfe_ExprBuilder::BuildPresWrite(dfe_Base *expr, uint32_t operation, int32_t client_type,
                                          const a_dfe_domain &domain, const void *column) {
    if (expr == nullptr) return nullptr;
    // A kind with no heap tag of its own, shown by a zero in the table, is accounted under the
    // miscellaneous tag.
    const uint16_t tag = dfe_kind_heap_tags[DFE_KIND_PresWrite];
    auto *w = ::new (heap_new(heap, tag != 0 ? tag : uint16_t(HEAP_TAG_MISC), sizeof(dfe_PresWrite)))
        dfe_PresWrite(client_type, column);
    dfe_BuildArgs args{};
    args.count = 1;
    args.children[0] = expr;
    args.domain = domain.domain();
    args.char_length = domain.char_length;
    args.opcode = operation;
    args.meta = dfe_PresWrite::Meta();
    w->Init(this, args);
    // The build arguments carry only the domain code and the character length. The whole domain is
    // assigned after Init, so that Init cannot overwrite it.
    w->domain = domain;
    dfe_heap_adopt(heap, w);
    return w;
}

// Takes the same path as BuildOperator, which has room for only two operands. The condition must
// be in the first slot, followed by the value for true and the value for false.
dfe_Base *dfe_ExprBuilder::BuildIf(dfe_Base *condition, dfe_Base *then_value, dfe_Base *else_value) {
    dfe_Factory *factory = dfe_factory_for(42);  // E_IF
    if (factory == nullptr) return nullptr;
    dfe_Base *args[4] = {condition, then_value, else_value, nullptr};
    dfe_Base *node = factory->BuildNode(this, nullptr, args);
    return node != nullptr ? FinishNode(node) : nullptr;
}

// Yields IF(predicate, 1, 0). Both constants have domain 1, the same domain as the typed null that
// the parse-tree overloads return on error.
dfe_Base *dfe_ExprBuilder::BuildPredicateAsBit(dfe_Base *predicate) {
    a_value one, zero;
    val_init(one);
    val_init(zero);
    val_set_data(one, 1, 0, 1, false);
    val_set_data(zero, 0, 0, 1, false);
    return BuildIf(predicate, BuildConstant(one), BuildConstant(zero));
}

namespace {
// Domain 5 is the integer domain that derive_int gives SQLCODE.
dfe_Base *int_zero(dfe_ExprBuilder *b) {
    a_value v;
    val_init(v);
    val_set_data(v, 0, 0, 5, false);
    return b->BuildConstant(v);
}
}  // namespace

// The operands are used as they are: marking them nullable or not in place
// would change every other parent of a shared node.
dfe_Base *dfe_ExprBuilder::BuildNonNegativeDifference(dfe_Base *a, dfe_Base *b) {
    // Computes greater(0, a - coalesce(b, 0)). With a = 3 and b = 5 the difference -2 is raised to
    // 0; with a = 7 and b NULL, b counts as 0 and the result is 7.
    dfe_Base *c = BuildBuiltin2(b, int_zero(this), nullptr, nullptr, kBuiltinCoalesce, nullptr);
    // Both tests are needed, because a build step can return a node while an error is pending, as
    // build_estimate does.
    if (c == nullptr || err_pending()) return nullptr;
    dfe_Base *d = BuildSubtract(a, c);
    if (d == nullptr || err_pending()) return nullptr;
    return BuildBuiltin2(int_zero(this), d, nullptr, nullptr, kBuiltinGreater, nullptr);
}

// Computes lesser(a, coalesce(b, 0)): a = 4 and b = 3 give 3, while a = 4 and b NULL give 0.
dfe_Base *dfe_ExprBuilder::BuildLesserCoalesced(dfe_Base *a, dfe_Base *b) {
    dfe_Base *c = BuildBuiltin2(b, int_zero(this), nullptr, nullptr, kBuiltinCoalesce, nullptr);
    // A null c must not go further: BuildBuiltin would take it as the end of the list and call the
    // built-in with a alone.
    if (c == nullptr || err_pending()) return nullptr;
    return BuildBuiltin2(a, c, nullptr, nullptr, kBuiltinLesser, nullptr);
}

dfe_Base *dfe_ExprBuilder::BuildConstAPNum(const uint8_t *packed, int precision, int scale) {
    // The size of the packed number follows from its first byte, so packed must point to a
    // complete number of that size.
    const int size = dec_buffer_size(packed[0]);
    a_numeric_buffer *buffer = eval_new_numeric_buffer(heap->allocationOwner, size);
    memcpy(buffer->payload, packed, size_t(size));
    // A precision below 1 is raised to 1, as evaluate_numeric and derive_numeric also do, so that
    // the node, its value and its derived domain agree.
    if (precision < 1) precision = 1;
    a_value v;
    val_init(v);
    // Precision goes into the low byte and scale into the high byte, the layout literal_precision
    // and literal_scale read: precision 10 and scale 2 give 10 + 2 * 256 = 522.
    val_set_buffer(v, buffer, 9, uint16_t((precision & 0xFF) | (scale & 0xFF) << 8));
    a_dfe_domain d;
    dfe_domain_init(&d, 9, precision, scale, 0);
    dfe_Base *c = MakeConstant(v, &d, true);
    // The local value is released only after MakeConstant has read it.
    val_release(v);
    return c;
}

// ---- column reads ----

dfe_Base *dfe_ExprBuilder::BuildFieldRead(a_column_def *column, qog_Quantifier *q, qog_ColumnEntry *info) {
    // The quantifier and the column entry may be null, as in the reads built straight from a table
    // or a column array.
    dfe_Base *n = dfe_FieldRead::Create(heap, column, q, info);
    dfe_heap_adopt(heap, n);
    return n;
}

dfe_Base *dfe_ExprBuilder::BuildFieldRID(qog_Quantifier *q, qog_ColumnEntry *info) {
    dfe_Base *n = dfe_FieldRID::Create(heap, q, info);
    dfe_heap_adopt(heap, n);
    return n;
}

dfe_Base *dfe_ExprBuilder::BuildFieldOrigRID(qog_Quantifier *q, qog_ColumnEntry *info) {
    dfe_Base *n = dfe_FieldOrigRID::Create(heap, q, info);
    dfe_heap_adopt(heap, n);
    return n;
}

// The row holds the columns in the table's list order, then the row id, then the original row id.
// With three columns and both flags set it has five slots, the row id in slot 3 and the original
// one in slot 4.
a_dfe_row *dfe_ExprBuilder::BuildTableColumnReads(TableDef *table, bool row_id, bool original_row_id) {
    uint32_t n = 0;
    for (a_column_def *c = table->columns; c != nullptr; c = c->next) n++;
    // original_row_id counts only together with row_id. This sum must match the conditions under
    // which the slots are filled below.
    const uint32_t extra = row_id ? (original_row_id ? 2 : 1) : 0;
    a_dfe_row *row = a_dfe_row::create(heap, n + extra);
    uint32_t i = 0;
    for (a_column_def *c = table->columns; c != nullptr; c = c->next) row->set_node(i++, BuildFieldRead(c, nullptr, nullptr));
    if (row_id) row->set_node(i++, BuildFieldRID(nullptr, nullptr));
    if (row_id && original_row_id) row->set_node(i++, BuildFieldOrigRID(nullptr, nullptr));
    return row;
}

a_dfe_row *dfe_ExprBuilder::BuildColumnReads(a_column_def *const *columns, uint32_t count) {
    a_dfe_row *row = a_dfe_row::create(heap, count);
    for (uint32_t i = 0; i < count; i++) row->set_node(i, BuildFieldRead(columns[i], nullptr, nullptr));
    return row;
}

// ---- placeholders ----

dfe_Base *dfe_ExprBuilder::BuildPlaceHolder(const a_dfe_domain &domain, bool nullable) {
    dfe_PlaceHolder *p = dfe_PlaceHolder::Create(heap);
    dfe_BuildArgs b{};
    b.domain = domain.domain();
    b.char_length = domain.char_length;
    b.opcode = 1;
    b.meta = dfe_PlaceHolder::Meta();
    p->Init(this, b);
    // Init saw only the domain code and the length, so the full domain and the nullability are set
    // after it.
    p->SetDomainAndNullable(domain, nullable ? 1 : 0);
    dfe_heap_adopt(heap, p);
    return p;
}

// The reference takes over the domain and nullability of the outer expression, both set after
// Init. Unlike a placeholder, it goes through FinishNode, so the returned node is that method's
// result.
dfe_Base *dfe_ExprBuilder::BuildOuterReference(dfe_Base *expression) {
    if (expression == nullptr) return nullptr;
    dfe_OuterReference *r = dfe_OuterReference::Create(heap, expression);
    dfe_BuildArgs b{};
    b.domain = expression->domain.domain();
    b.char_length = expression->domain.char_length;
    b.opcode = 1;
    b.meta = dfe_OuterReference::Meta();
    r->Init(this, b);
    r->SetTargetDomain(expression->domain);
    dfe_set_nullable(r, expression->IsNullable() ? 1 : 0);
    return FinishNode(r);
}

dfe_Base *dfe_ExprBuilder::BuildRecordIdPlaceHolder() {
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, Options(), 29, -1, 0, 0);
    return BuildPlaceHolder(d, true);
}

// The placeholders share one domain description, integer and not nullable, but every slot gets a
// node of its own.
a_dfe_row *dfe_ExprBuilder::BuildPlaceHolderRow(uint32_t n) {
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, Options(), 5, -1, 0, 0);
    a_dfe_row *row = a_dfe_row::create(heap, n);
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *p = BuildPlaceHolder(d, false);
        // The cast relies on BuildPlaceHolder returning the dfe_PlaceHolder it created, with no
        // finishing step that could put another node in its place.
        static_cast<dfe_PlaceHolder *>(p)->flagged = true;
        row->set_node(i, p);
    }
    return row;
}

// The flag can only widen: a placeholder is nullable when the caller asks for it or when its
// expression is nullable. Every slot of the source row must hold a node, since each is
// dereferenced.
a_dfe_row *dfe_ExprBuilder::BuildPlaceHolderRowLike(const a_dfe_row *expressions, bool nullable) {
    a_dfe_row *row = a_dfe_row::create(heap, expressions->get_count());
    for (uint32_t i = 0; i < expressions->get_count(); i++) {
        dfe_Base *e = expressions->node(i);
        row->set_node(i, BuildPlaceHolder(e->domain, nullable || e->IsNullable()));
    }
    return row;
}

// ---- fixed calls ----

dfe_Base *dfe_ExprBuilder::BuildDefaultTimestamp(bool utc) { return BuildBuiltin(nullptr, utc ? 242 : 241, nullptr); }

dfe_Base *dfe_ExprBuilder::BuildForXmlToXml(dfe_Base *expression) { return BuildBuiltin1(243, expression); }

// The text first becomes a varchar constant and is then cast to varchar(128), as name_constant
// does for the name registers. The caller therefore gets the result of the cast, or null when the
// value cannot be set up.
dfe_Base *dfe_ExprBuilder::BuildStringConstant(const char *text) {
    a_value v;
    val_init(v);
    if (!val_set_cstr_temp(v, heap->allocationOwner, text, 15)) return nullptr;
    dfe_Base *c = MakeConstant(v, nullptr, true);
    val_release(v);
    a_dfe_domain d;
    dfe_domain_init(&d, 15, 128, 0, 0);
    return BuildCast(c, d, nullptr, 2);
}

// The collation name travels as the second operand, a varchar constant without the cast that
// BuildStringConstant adds.
dfe_Base *dfe_ExprBuilder::BuildSortKey(dfe_Base *expression, const char *collation) {
    a_value v;
    val_init(v);
    if (!val_set_cstr_temp(v, heap->allocationOwner, collation, 15)) return nullptr;
    dfe_Base *name = MakeConstant(v, nullptr, true);
    val_release(v);
    return BuildBuiltin2(expression, name, nullptr, nullptr, 182, nullptr);
}

dfe_Base *dfe_ExprBuilder::CloneOrNull(dfe_Base *node) { return node != nullptr ? node->Clone(heap, 1) : nullptr; }

// ---- user names ----

void dfe_user_name(int32_t userId, char *out, uint32_t size) {
    // The buffer is emptied before any lookup, so a negative id or a missing current database
    // leaves an empty string, which the callers turn into NULL.
    if (out == nullptr || size == 0) return;
    out[0] = 0;
    UserDatabase *db = userId >= 0 ? user_current_database() : nullptr;
    if (db != nullptr) user_name_by_id(db, uint32_t(userId), out, size);
}

dfe_Base *dfe_ExprBuilder::BuildUserNameConstant(int32_t userId) {
    char name[DFE_USER_NAME_MAX + 1];
    dfe_user_name(userId, name, sizeof name);
    if (name[0] != 0) return BuildStringConstant(name);
    // The NULL has the same varchar(128) domain as a found name, so the type of the expression
    // does not depend on whether the user exists.
    a_dfe_domain d;
    dfe_domain_init(&d, 15, 128, 0, 0);
    return BuildNullOfDomain(d);
}

// ---- lists and built-ins from parse trees ----

a_dfe_row *dfe_ExprBuilder::BuildExprList(const pa_List *list, a_dfe_row *row) {
    // A row passed in is extended and its present entries stay in front; without one, a new row is
    // started.
    if (row == nullptr) row = a_dfe_row::create(heap, 0);
    if (row == nullptr) return nullptr;
    uint32_t n = 0;
    for (const pa_List *l = list; l != nullptr; l = l->next) n++;
    // Room is reserved once for the whole list: a row of 2 and a list of 3 items need a capacity
    // of 5.
    row->set_capacity(row->get_count() + n);
    // Errors are not tested between items, so the caller has to look at err_pending afterwards, as
    // BuildPredicateAsBit does.
    for (const pa_List *l = list; l != nullptr; l = l->next)
        row->append(BuildFromParseNode(static_cast<const pa_Node *>(l->item)));
    return row;
}

// A single condition is returned as built, with no AND around it. A null list still produces a
// row, an empty one, which goes to BuildAnd.
dfe_Base *dfe_ExprBuilder::BuildConjunction(const pa_List *list) {
    if (list != nullptr && list->next == nullptr) return BuildFromParseNode(static_cast<const pa_Node *>(list->item));
    a_dfe_row *row = BuildExprList(list, nullptr);
    if (row == nullptr) return BuildNull();
    return BuildAnd(row);
}

// Unlike BuildBuiltin, this passes no built operands: the factory works from the descriptor and
// the parse node.
dfe_Base *dfe_ExprBuilder::BuildBuiltinById(int id, const pa_Node *parse) {
    dfe_factories_init();
    const a_dfe_meta *meta = a_dfe_meta::find_by_id(id);
    dfe_Factory *factory = dfe_factory_of(meta);
    return factory != nullptr ? factory->BuildWithMetaAndFinish(this, meta, parse) : nullptr;
}

dfe_Base *dfe_ExprBuilder::BuildPredicateAsBit(const pa_List *list) {
    dfe_Base *p = BuildConjunction(list);
    // On error the caller still gets a node of the bit's domain, and the error stays pending for
    // it to see.
    if (err_pending()) return BuildTypedNull(1);
    return BuildPredicateAsBit(p);
}

dfe_Base *dfe_ExprBuilder::BuildPredicateAsBit(const pa_Node *parse) {
    dfe_Base *p = BuildFromParseNode(parse);
    if (err_pending()) return BuildTypedNull(1);
    return BuildPredicateAsBit(p);
}

// ---- quantifiers and host variables ----

dfe_Base *dfe_ExprBuilder::BuildQuantifier(qog_Quantifier *q, qog_ColumnEntry *info, const a_dfe_domain *domain,
                                           uint32_t flags) {
    // Only bit 0 of flags is read here.
    dfe_Quantifier *n = dfe_Quantifier::Create(heap, q, info, (flags & 1) != 0);
    dfe_BuildArgs b{};
    b.domain = domain != nullptr ? domain->domain() : 0;
    b.char_length = domain != nullptr ? domain->char_length : 0;
    b.opcode = 1;
    b.meta = dfe_Quantifier::Meta();
    // The nullability set by Create is read before Init and put back after the domain is assigned,
    // so neither step can change it.
    const bool nullable = n->IsNullable();
    n->Init(this, b);
    if (domain != nullptr) n->domain = *domain;
    dfe_set_nullable(n, nullable ? 1 : 0);
    dfe_heap_adopt(heap, n);
    return n;
}

// Slot i holds the node of host variable i, counted from 0.
a_dfe_row *dfe_ExprBuilder::BuildHostVariableRow(uint32_t n) {
    a_dfe_row *row = a_dfe_row::create(heap, n);
    if (row == nullptr) return nullptr;
    for (uint32_t i = 0; i < n; i++) row->set_node(i, HostVariableNode(i));
    return row;
}

// ---- the built-in library's builders ----

dfe_Base *dfe_ExprBuilder::BuildOrderPreservingHash(const std::vector<dfe_Base *> &arguments, bool first_row) {
    // The vector is passed on whole, so the four-operand limit of BuildBuiltin does not apply to
    // hash arguments.
    return dfe_build_op_hash(this, arguments, first_row);
}
dfe_Base *dfe_ExprBuilder::BuildOrderPreservingHashPrefix(const std::vector<dfe_Base *> &arguments, bool first_row) {
    return dfe_build_op_hash_prefix(this, arguments, first_row);
}
dfe_Base *dfe_ExprBuilder::BuildOrderPreservingHashBig(const std::vector<dfe_Base *> &arguments, bool first_row) {
    return dfe_build_op_hash_big(this, arguments, first_row);
}
// The value goes in by reference and may be changed by the conversion, so a caller that still
// needs the original must keep its own copy.
bool dfe_ExprBuilder::ConvertValueForOutput(uint32_t catalogType, a_value &value, a_dfe_domain *domain) {
    return value_convert_for_output(catalogType, value, nullptr, heap->allocationOwner, domain);
}
