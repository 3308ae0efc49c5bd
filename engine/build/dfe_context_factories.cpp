// The builder's factories for parse-node types whose value comes from the
// literal's text or the request's context: exact numeric literals (a
// dfe_ConstAPNum of the literal's precision and scale), approximate numeric
// literals (their text cast to double), SQLCODE and SQLSTATE (calls of the
// built-ins sqlcode and sqlstate; at build time the connection's last
// error), CURRENT USER (the user name as varchar(128)), CURRENT DATABASE
// (the current database's name), CURRENT PUBLISHER and CURRENT REMOTE USER
// (the names of the database's publisher and of the connection's remote
// user, NULL when there is none), CURRENT DATE, TIME, TIMESTAMP and UTC
// TIMESTAMP (calls of today, timenow, now and utc_now, valued while
// building by those built-ins),
// date-part names (smallint constants), EXISTS (the build manager's), the
// remainder operator (the built-in mod) and the search condition with a
// user estimate.
#include <string.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_dfp.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_domain.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/conn_settings.h"
#include "engine/request/connection.h"
#include "engine/search/dfp_object.h"
#include "engine/values/user_def.h"
#include "engine/server/database.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

void dfe_context_factories_register();

namespace {

enum : int {
    kBuiltinMod = 115,
    kBuiltinSqlcode = 244,
    kBuiltinSqlstate = 245,
    kWarnBadEstimate = 733,  // SQLCODE +118
};
enum : uint16_t { kEstimateSourceUser = 32 };

// ---- exact numeric literals ----

const pa_NumericLeaf *numeric(const pa_Node *parse) { return static_cast<const pa_NumericLeaf *>(parse); }
int literal_precision(const pa_Node *parse) { return numeric(parse)->precision_scale & 0xFF; }
int literal_scale(const pa_Node *parse) { return numeric(parse)->precision_scale >> 8; }

dfe_Base *build_numeric(dfe_ExprBuilder *builder, const pa_Node *parse) {
    return builder->BuildConstAPNum(numeric(parse)->value, literal_precision(parse), literal_scale(parse));
}

// The literal's value with its precision and scale (the value the node
// holds, so that evaluating and building agree).
bool evaluate_numeric(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) {
    const uint8_t *packed = numeric(parse)->value;
    const int size = dec_buffer_size(packed[0]);
    a_numeric_buffer *buffer = eval_new_numeric_buffer(builder->Heap()->allocationOwner, size);
    memcpy(buffer->payload, packed, size_t(size));
    val_release(value);
    val_init(value);
    int p = literal_precision(parse);
    if (p < 1) p = 1;
    val_set_buffer(value, buffer, 9, uint16_t(p | literal_scale(parse) << 8));
    return true;
}

bool derive_numeric(dfe_ExprBuilder *, const pa_Node *parse, a_dfe_domain &domain) {
    const int p = literal_precision(parse);
    dfe_domain_init(&domain, 9, p < 1 ? 1 : p, literal_scale(parse), 0);
    return true;
}

// ---- approximate numeric literals: the text cast to double ----

const char *float_text(const pa_Node *parse) { return static_cast<const pa_Constant *>(parse)->text; }

dfe_Base *build_float(dfe_ExprBuilder *builder, const pa_Node *parse) {
    a_value v;
    val_init(v);
    const char *text = float_text(parse);
    if (text == nullptr) return nullptr;
    if (!val_set_cstr_temp(v, builder->Heap()->allocationOwner, text, 15)) {
        val_release(v);
        return nullptr;
    }
    dfe_Base *s = builder->MakeConstant(v, nullptr, true);
    val_release(v);
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, builder->Options(), 12, -1, 0, 0);
    return builder->BuildCast(s, d, parse, 0);
}

bool derive_double(dfe_ExprBuilder *builder, const pa_Node *, a_dfe_domain &domain) {
    dfe_domain_init_with_options(&domain, builder->Options(), 12, -1, 0, 0);
    return true;
}

// ---- SQLCODE and SQLSTATE ----

dfe_Base *build_sqlcode(dfe_ExprBuilder *builder, const pa_Node *parse) {
    return builder->BuildBuiltin(nullptr, kBuiltinSqlcode, parse);
}
dfe_Base *build_sqlstate(dfe_ExprBuilder *builder, const pa_Node *parse) {
    return builder->BuildBuiltin(nullptr, kBuiltinSqlstate, parse);
}

void last_error(int32_t *sqlcode, int32_t *sqlstate) {
    *sqlcode = 0;
    *sqlstate = 0;
    if (const Connection *c = conn_current()) c->CurrentError(sqlcode, sqlstate);
}

bool evaluate_sqlcode(dfe_ExprBuilder *, const pa_Node *, a_value &value) {
    int32_t code, state;
    last_error(&code, &state);
    val_release(value);
    val_init(value);
    val_set_data(value, uint32_t(code), 0, 5, false);
    return true;
}

// Five characters, from the highest 6-bit group of the packed SQLSTATE
// down, each group added to '0'.
bool evaluate_sqlstate(dfe_ExprBuilder *builder, const pa_Node *, a_value &value) {
    int32_t code, state;
    last_error(&code, &state);
    char text[6];
    for (int i = 0; i < 5; i++) text[i] = char('0' + ((uint32_t(state) >> (6 * (4 - i))) & 63));
    text[5] = 0;
    val_release(value);
    val_init(value);
    return val_set_cstr_temp(value, builder->Heap()->allocationOwner, text, 14);
}

bool derive_int(dfe_ExprBuilder *builder, const pa_Node *, a_dfe_domain &domain) {
    dfe_domain_init_with_options(&domain, builder->Options(), 5, -1, 0, 0);
    return true;
}
bool derive_char5(dfe_ExprBuilder *, const pa_Node *, a_dfe_domain &domain) {
    dfe_domain_init(&domain, 14, 5, 0, 0);
    return true;
}

// ---- CURRENT USER, DATABASE, PUBLISHER and REMOTE USER ----

// A name as a varchar value; a NULL varchar for none (or an empty name).
bool name_value(dfe_ExprBuilder *builder, const char *name, a_value &value) {
    val_release(value);
    val_init(value);
    if (name == nullptr || name[0] == 0) {
        value.domain = 15;
        value.owner = VAL_OWNER_STRING;
        return true;
    }
    return val_set_cstr_temp(value, builder->Heap()->allocationOwner, name, 15);
}

// The value of a name register as a varchar constant cast to varchar(128).
dfe_Base *name_constant(dfe_ExprBuilder *builder, bool (*value_of)(dfe_ExprBuilder *, a_value &),
                        const pa_Node *parse) {
    a_value v;
    val_init(v);
    if (!value_of(builder, v)) return nullptr;
    dfe_Base *c = builder->MakeConstant(v, nullptr, true);
    val_release(v);
    a_dfe_domain d;
    dfe_domain_init(&d, 15, 128, 0, 0);
    return builder->BuildCast(c, d, parse, 2);
}

// The connection's user name.
bool user_value(dfe_ExprBuilder *builder, a_value &value) {
    const Connection *c = conn_current();
    return name_value(builder, c != nullptr ? c->UserName() : nullptr, value);
}
dfe_Base *build_current_user(dfe_ExprBuilder *builder, const pa_Node *parse) {
    return name_constant(builder, user_value, parse);
}
bool evaluate_current_user(dfe_ExprBuilder *builder, const pa_Node *, a_value &value) {
    return user_value(builder, value);
}
bool derive_varchar(dfe_ExprBuilder *builder, const pa_Node *, a_dfe_domain &domain) {
    dfe_domain_init_with_options(&domain, builder->Options(), 15, -1, 0, 0);
    return true;
}

// The name of the connection's current database (its own database when no
// other is current).
bool database_value(dfe_ExprBuilder *builder, a_value &value) {
    const Connection *c = conn_current();
    const Database *db = c == nullptr ? nullptr : c->current_database != nullptr ? c->current_database : c->database;
    return name_value(builder, db != nullptr ? db->Name() : nullptr, value);
}
dfe_Base *build_current_database(dfe_ExprBuilder *builder, const pa_Node *parse) {
    return name_constant(builder, database_value, parse);
}
bool evaluate_current_database(dfe_ExprBuilder *builder, const pa_Node *, a_value &value) {
    return database_value(builder, value);
}

// The user ids of the database's publisher and of the connection's remote
// user; -1 for none. Their names: NULL for id -1 and a user the database
// does not know.
int32_t publisher_id() {
    UserDatabase *db = user_current_database();
    uint32_t id = 0;
    return db != nullptr && user_publisher_id(db, &id) ? int32_t(id) : -1;
}
int32_t remote_user_id() {
    const Connection *c = conn_current();
    return c != nullptr ? c->remote_user_id : -1;
}
bool user_name_value(dfe_ExprBuilder *builder, int32_t id, a_value &value) {
    char name[DFE_USER_NAME_MAX + 1];
    dfe_user_name(id, name, sizeof name);
    return name_value(builder, name, value);
}
dfe_Base *build_current_publisher(dfe_ExprBuilder *builder, const pa_Node *) {
    return builder->BuildUserNameConstant(publisher_id());
}
bool evaluate_current_publisher(dfe_ExprBuilder *builder, const pa_Node *, a_value &value) {
    return user_name_value(builder, publisher_id(), value);
}
dfe_Base *build_current_remote_user(dfe_ExprBuilder *builder, const pa_Node *) {
    return builder->BuildUserNameConstant(remote_user_id());
}
bool evaluate_current_remote_user(dfe_ExprBuilder *builder, const pa_Node *, a_value &value) {
    return user_name_value(builder, remote_user_id(), value);
}

// ---- CURRENT DATE, TIME, TIMESTAMP and UTC TIMESTAMP: built-in calls ----

// Built as calls (evaluated each time they run); their value while
// building is the built-in's, with no arguments (CURRENT TIMESTAMP cut by
// the statement's truncate_timestamp_values and its increment).
enum : int { kBuiltinNow = 126, kBuiltinToday = 205, kBuiltinTimenow = 247, kBuiltinUtcNow = 248 };

dfe_Base *build_now(dfe_ExprBuilder *b, const pa_Node *p) { return b->BuildBuiltin(nullptr, kBuiltinNow, p); }
dfe_Base *build_today(dfe_ExprBuilder *b, const pa_Node *p) { return b->BuildBuiltin(nullptr, kBuiltinToday, p); }
dfe_Base *build_timenow(dfe_ExprBuilder *b, const pa_Node *p) { return b->BuildBuiltin(nullptr, kBuiltinTimenow, p); }
dfe_Base *build_utc_now(dfe_ExprBuilder *b, const pa_Node *p) { return b->BuildBuiltin(nullptr, kBuiltinUtcNow, p); }
template <int Id>
bool evaluate_no_args(dfe_ExprBuilder *b, const pa_Node *, a_value &value) {
    return dfe_evaluate_builtin_no_args(b, value, Id) && !err_pending();
}
bool derive_timestamp(dfe_ExprBuilder *b, const pa_Node *, a_dfe_domain &d) {
    dfe_domain_init_with_options(&d, b->Options(), 27, -1, 0, 0);
    return true;
}
bool derive_date(dfe_ExprBuilder *b, const pa_Node *, a_dfe_domain &d) {
    dfe_domain_init_with_options(&d, b->Options(), 26, -1, 0, 0);
    return true;
}
bool derive_time(dfe_ExprBuilder *b, const pa_Node *, a_dfe_domain &d) {
    dfe_domain_init_with_options(&d, b->Options(), 25, -1, 0, 0);
    return true;
}

// ---- date-part names: smallint constants of the part's number ----

// The parse node holds twice the part's row, plus 1 for its short name; the
// part's code is the row plus 1 (1 year .. 14 caldayofweek), the number the
// date built-ins take.
int16_t datepart_number(const pa_Node *parse) {
    return int16_t((static_cast<const pa_IntegerLeaf *>(parse)->value >> 1) + 1);
}

const a_dfe_meta *datepart_meta() {
    static const uint8_t args[8] = {22, 22, 22, 22, 22, 22, 22, 22};
    static const dfe_SimpleMeta meta("dfe_ConstDateArg", 3, args, 0, DFE_OPCODE_NONE, nullptr, 0,
                                     DFE_META_INTERNAL_ID);
    return &meta;
}

dfe_Base *build_datepart(dfe_ExprBuilder *builder, const pa_Node *parse) { return builder->BuildDateArgConstant(parse); }
bool evaluate_datepart(dfe_ExprBuilder *, const pa_Node *parse, a_value &value) {
    val_release(value);
    val_init(value);
    val_set_data(value, uint32_t(int32_t(datepart_number(parse))), 0, 3, false);
    return true;
}
bool derive_smallint(dfe_ExprBuilder *b, const pa_Node *, a_dfe_domain &d) {
    dfe_domain_init_with_options(&d, b->Options(), 3, -1, 0, 0);
    return true;
}

// ---- EXISTS: the build manager's ----

dfe_Base *build_exists(dfe_ExprBuilder *builder, const pa_Node *parse) {
    dfe_BuildManager *m = builder->Manager();
    return m != nullptr ? m->BuildExists(static_cast<const pa_Unary *>(parse)->operand) : nullptr;
}

// ---- the remainder operator ----

dfe_Base *build_mod(dfe_ExprBuilder *builder, const pa_Node *parse) {
    uint32_t n = 0;
    dfe_Base *args[4];
    if (!builder->BuildOperands(parse, &n, args)) return builder->BuildNull();
    return builder->BuildBuiltin(args, kBuiltinMod, parse);
}

// ---- a search condition with a user estimate ----

const pa_Binary *estimate(const pa_Node *parse) { return static_cast<const pa_Binary *>(parse); }

// A valid estimate goes into the condition's optimizer estimate record by
// the connection's user_estimates: 1 always, 3 only while the record (its
// linked one when set) still has source bit 0, otherwise never. Without
// the optimizer's predicates there is no record to set.
void record_user_estimate(dfe_ExprBuilder *builder, dfe_Base *condition, double percent) {
    if (dfe_dfpHooks.create == nullptr || condition == nullptr || !condition->IsA(DFE_KIND_Pred)) return;
    const Connection *c = conn_current();
    const int mode = c != nullptr && c->settings != nullptr ? c->settings->user_estimates : 3;
    if (mode != 1 && mode != 3) return;
    dfp_Object *p = dfe_make_dfp(builder, condition);
    if (p == nullptr) return;
    const dfp_Estimate &current = p->alternative != nullptr ? *p->alternative : p->estimate;
    if (mode == 3 && (current.source & 1) == 0) return;
    p->estimate.source = kEstimateSourceUser;
    p->estimate.selectivity = percent / 100.0;
}

// The condition; an estimate that is not a known number from 0 to 100 is
// warned about (733) and ignored.
dfe_Base *build_estimate(dfe_ExprBuilder *builder, const pa_Node *parse) {
    dfe_Base *condition = builder->BuildFromParseNode(estimate(parse)->left);
    if (err_pending()) return condition;
    dfe_Base *e = builder->BuildFromParseNode(estimate(parse)->right);
    if (err_pending()) return condition;
    a_value v, d;
    val_init(v);
    val_init(d);
    bool valid = e->GetCurrentValue(v);
    if (valid) {
        a_dfe_domain dd;
        dfe_domain_init_with_options(&dd, builder->Options(), 12, -1, 0, 0);
        valid = builder->ConvertValue(d, dd, nullptr, v, 0) && !d.null;
        if (err_pending()) req_set_status(ERR_SUCCESS);
    }
    double x = 0;
    if (valid) {
        const uint64_t bits = (uint64_t(d.word1) << 32) | uint32_t(d.word0);
        memcpy(&x, &bits, sizeof x);
        valid = x >= 0.0 && x <= 100.0;
    }
    val_release(v);
    val_release(d);
    if (!valid)
        err_raise(kWarnBadEstimate);
    else
        record_user_estimate(builder, condition, x);
    return condition;
}

bool evaluate_estimate(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) {
    return builder->EvaluateConstant(estimate(parse)->left, value);
}
bool derive_estimate(dfe_ExprBuilder *builder, const pa_Node *parse, a_dfe_domain &domain) {
    return builder->DeriveDomain(estimate(parse)->left, domain);
}

}  // namespace

dfe_Base *dfe_ExprBuilder::BuildDateArgConstant(const pa_Node *parse) {
    a_value v;
    val_init(v);
    val_set_data(v, uint32_t(int32_t(datepart_number(parse))), 0, 3, false);
    dfe_ConstScalar *c = dfe_ConstScalar::Create(heap);
    dfe_BuildArgs b{};
    b.domain = 3;
    b.opcode = 1;
    b.meta = datepart_meta();
    c->InitConstant(this, b, v);
    dfe_heap_adopt_constant(heap, c);
    return c;
}

void dfe_context_factories_register() {
    static dfe_FactoryStaticMethod numeric_literal(E_NUMERIC, build_numeric, evaluate_numeric, derive_numeric);
    static dfe_FactoryStaticMethod float_literal(E_FLOAT, build_float, nullptr, derive_double);
    static dfe_FactoryStaticMethod user_estimate(E_ESTIMATE, build_estimate, evaluate_estimate, derive_estimate);
    static dfe_FactoryStaticMethod sqlstate(E_SQLSTATE, build_sqlstate, evaluate_sqlstate, derive_char5);
    static dfe_FactoryStaticMethod sqlcode(E_SQLCODE, build_sqlcode, evaluate_sqlcode, derive_int);
    static dfe_FactoryStaticMethod mod(E_MOD, build_mod, nullptr, nullptr);
    static dfe_FactoryStaticMethod datepart(E_DATEPART, build_datepart, evaluate_datepart, derive_smallint);
    static dfe_FactoryStaticMethod exists(E_EXISTS, build_exists, nullptr, nullptr);
    static dfe_FactoryStaticMethod user(E_CURRENT_USER, build_current_user, evaluate_current_user, derive_varchar);
    static dfe_FactoryStaticMethod database(E_CURRENT_DATABASE, build_current_database, evaluate_current_database,
                                            derive_varchar);
    static dfe_FactoryStaticMethod publisher(E_CURRENT_PUBLISHER, build_current_publisher,
                                             evaluate_current_publisher, derive_varchar);
    static dfe_FactoryStaticMethod remote_user(E_CURRENT_REMOTE_USER, build_current_remote_user,
                                               evaluate_current_remote_user, derive_varchar);
    static dfe_FactoryStaticMethod timestamp(E_CURRENT_TIMESTAMP, build_now, evaluate_no_args<kBuiltinNow>,
                                             derive_timestamp);
    static dfe_FactoryStaticMethod utc(E_CURRENT_UTC_TIMESTAMP, build_utc_now, evaluate_no_args<kBuiltinUtcNow>,
                                       derive_timestamp);
    static dfe_FactoryStaticMethod time(E_CURRENT_TIME, build_timenow, evaluate_no_args<kBuiltinTimenow>,
                                        derive_time);
    static dfe_FactoryStaticMethod date(E_CURRENT_DATE, build_today, evaluate_no_args<kBuiltinToday>, derive_date);
}
