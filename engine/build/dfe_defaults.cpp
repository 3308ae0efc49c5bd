// Column defaults, computed columns and inserted rows (see dfe_defaults.h).
#include "engine/build/dfe_defaults.h"

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_visitor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"

namespace {

// Works out what goes into columns an inserted row leaves open, either as expression nodes or as
// values computed at once. Both forms use one priority: autoincrement, timestamp, current user,
// default text, then NULL. Computed columns take another path: BuildDefaultsForColumns puts a
// context on the builder, ComputedColumnExpression builds into that context's row, and
// dfe_defaults_replace_reference leads back into it when an expression reads another computed
// column. Build failures show as a pending request error, so callers must test err_pending as well
// as the returned node.
enum : int { kNoComputedEntry = 634, kBuiltinCoalesce = 22 };
enum : uint32_t { kEvaluationClassMask = 0x00300000u, kEvaluationClassTwo = 0x00200000u };

bool autoincrement(const a_column_def *c) { return (c->flags_a & (COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT)) != 0; }
bool explicit_value_wins(const a_column_def *c) { return (c->flags_a & COL_A_NULLS) != 0; }
bool computed(const a_column_def *c) { return (c->flags_b & COL_B_COMPUTED) != 0; }
bool special_default(const a_column_def *c) {
    return (c->flags_a & (COL_A_TIMESTAMP | COL_A_UTC_TIMESTAMP | COL_A_LAST_USER)) != 0;
}

a_dfe_domain column_domain(const a_column_def *c) {
    a_dfe_domain d;
    dfe_domain_of_column(&d, c);
    return d;
}

// The old content is released before the fields are overwritten, and the NULL left behind still
// carries the column's domain code.
void set_typed_null(a_value &v, const a_column_def *c) {
    val_release_to_null(v);
    v.null = 1;
    v.domain = uint8_t(c->domain_code());
}

bool evaluation_class_two(dfe_Base *n) {
    return n->meta != nullptr && (n->meta->get_properties() & kEvaluationClassMask) == kEvaluationClassTwo;
}

a_dfe_defaults_context *context_of(dfe_ExprBuilder *b) { return static_cast<a_dfe_defaults_context *>(b->defaultsContext); }

}  // namespace

dfe_Base *dfe_ExprBuilder::BuildCurrentUserConstant() {
    const Connection *c = conn_current();
    const char *name = c != nullptr ? c->UserName() : nullptr;
    if (name == nullptr) return BuildTypedNull(15);
    return BuildStringConstant(name);
}

// The node comes back in the type the default happens to have; this method casts only an
// autoincrement node whose domain code differs from the column's. FitColumnDefault, or the
// caller's own FitToColumn, brings the result to the column's type.
dfe_Base *dfe_ExprBuilder::BuildColumnDefault(a_column_def *column) {
    const a_dfe_domain d = column_domain(column);
    if (autoincrement(column)) {
        dfe_Base *node = dfe_Identity::Create(heap, column);
        dfe_heap_adopt(heap, node);
        if (node->domain.domain() == d.domain()) return node;
        return BuildCast(node, d, nullptr, 0);
    }
    if (column->flags_a & (COL_A_TIMESTAMP | COL_A_UTC_TIMESTAMP))
        return BuildDefaultTimestamp((column->flags_a & COL_A_UTC_TIMESTAMP) != 0);
    if (column->flags_a & COL_A_LAST_USER) return BuildCurrentUserConstant();
    if (column->default_text() != nullptr) {
        dfe_Base *n = BuildFromSqlText(column->default_text());
        return n != nullptr ? n : BuildNull();
    }
    return BuildNull();
}

dfe_Base *dfe_ExprBuilder::FitColumnDefault(a_column_def *column) {
    dfe_Base *n = BuildColumnDefault(column);
    if (n == nullptr || err_pending()) return n;
    return FitToColumn(n, column_domain(column));
}

// Works in the local v and converts into value at the end. When a step fails, value becomes a NULL
// of the column's domain and the answer is false.
bool dfe_ExprBuilder::EvaluateColumnDefault(a_column_def *column, a_value &value) {
    a_value v;
    val_init(v);
    bool ok = true;
    if (autoincrement(column)) {
        const int64_t next = column->table != nullptr ? column->table->NextAutoincrement(column, 1) : 0;
        if (next == 0) {
            // No room left in the counter: the row would take a NULL (or
            // fail later on a NOT NULL column) while the insert reported
            // success; the overflow is the answer instead.
            err_raise(DFE_ERR_VALUE_OUT_OF_RANGE, column->name());
            set_typed_null(value, column);
            return false;
        }
        // The 64-bit number is passed as two 32-bit halves: 4294967298 goes in as low word 2 and
        // high word 1.
        val_set_data(v, uintptr_t(uint32_t(uint64_t(next))), uint32_t(uint64_t(next) >> 32), 8, false);
    } else if (column->flags_a & (COL_A_TIMESTAMP | COL_A_UTC_TIMESTAMP)) {
        dfe_Base *call = BuildDefaultTimestamp((column->flags_a & COL_A_UTC_TIMESTAMP) != 0);
        ok = call != nullptr && !err_pending() && EvaluateNode(call, v) == DFE_EVAL_EXACT;
    } else if (column->flags_a & COL_A_LAST_USER) {
        const Connection *c = conn_current();
        const char *name = c != nullptr ? c->UserName() : nullptr;
        if (name == nullptr) {
            v.null = 1;
            v.domain = 15;
        } else {
            ok = val_set_cstr_temp(v, heap->allocationOwner, name, 15);
        }
    } else if (column->default_text() != nullptr) {
        ok = EvaluateSqlText(column->default_text(), v);
    } else {
        set_typed_null(v, column);
    }
    if (ok) {
        ok = ConvertValue(value, column_domain(column), nullptr, v, 2);
    }
    val_release(v);
    if (!ok) set_typed_null(value, column);
    return ok;
}

// The row slot guards against endless recursion. With a computed from b and b from a, building a
// marks slot a, the reference to b builds b, and its reference to a finds the marker and raises
// the cycle error. Only the marker stops a build: a finished expression in the slot is built again
// and replaced.
dfe_Base *dfe_ExprBuilder::ComputedColumnExpression(const a_dfe_computed_entry *entry, a_column_def *column) {
    a_dfe_defaults_context *ctx = context_of(this);
    if (ctx == nullptr || column == nullptr) return BuildNull();
    const uint32_t slot = column->column_number();
    if (slot < ctx->row->get_count() && ctx->row->get(slot) == ctx) {
        err_raise(DFE_ERR_COMPUTED_CYCLE, column->name());
        return BuildNull();
    }
    // A call that comes from a column reference brings no entry, so it is looked up by column id,
    // which is separate from the column number that picks the row slot.
    if (entry == nullptr && ctx->description != nullptr) {
        for (uint32_t i = 0; i < ctx->description->count; i++)
            if (ctx->description->entries[i].columnId == column->column_id()) {
                entry = &ctx->description->entries[i];
                break;
            }
    }
    if (entry == nullptr) {
        err_raise(kNoComputedEntry, column->name());
        return BuildNull();
    }
    // The bound is tested before the marker is written. A column beyond the row yields a NULL
    // constant, with no error raised here.
    if (slot >= ctx->row->get_count()) return BuildNull();
    ctx->row->vec_set_at(slot, ctx);
    dfe_Base *n = BuildFromParseNode(entry->expression);
    if (n != nullptr && !err_pending()) n = FitToColumn(n, column_domain(column));
    // A failed build leaves no marker behind.
    ctx->row->vec_set_at(slot, err_pending() ? nullptr : n);
    return n != nullptr ? n : BuildNull();
}

dfe_Base *dfe_defaults_replace_reference(dfe_ExprBuilder *builder, dfe_Base *reference) {
    a_dfe_defaults_context *ctx = context_of(builder);
    if (ctx == nullptr || reference == nullptr || ctx->stored == nullptr) return reference;
    // References are matched by pointer, not by content, so a separately built reference to the
    // same column comes back unchanged.
    if (!ctx->stored->contains_ptr(reference)) return reference;
    a_column_def *column = reference->GetColumn();
    if (column == nullptr || !computed(column)) return reference;
    return builder->ComputedColumnExpression(nullptr, column);
}

a_dfe_row *dfe_ExprBuilder::BuildDefaultsForColumns(TableDef *table, const a_dfe_computed_columns *description,
                                                    const a_dfe_row *stored) {
    if (description == nullptr || description->count == 0) return nullptr;
    a_dfe_row *row = a_dfe_row::create(heap, table->column_count);
    if (row == nullptr) return nullptr;
    // The context lives in this stack frame, so the builder's former context has to be restored
    // before the method returns. Saving it also lets calls nest.
    a_dfe_defaults_context ctx{table, description, stored, row};
    void *saved = defaultsContext;
    defaultsContext = &ctx;
    for (uint32_t i = 0; i < description->count && !err_pending(); i++) {
        a_column_def *column = nullptr;
        table->FindColumnById(description->entries[i].columnId, &column);
        if (column == nullptr) continue;
        ComputedColumnExpression(&description->entries[i], column);
    }
    defaultsContext = saved;
    if (stored == nullptr) return row;
    for (uint32_t i = 0; i < row->get_count() && i < stored->get_count(); i++) {
        dfe_Base *expr = row->node(i);
        dfe_Base *value = stored->node(i);
        if (expr == nullptr || value == nullptr) continue;
        // An expression in which a class two node is found is not tied to the stored column value;
        // the others get that value as their computed replacement.
        if (dfe_find_node(expr, evaluation_class_two, true)) continue;
        expr->SetComputedReplacement(value);
    }
    return row;
}

// A given value is kept unless the column is autoincrement and takes no NULL; there it is combined
// with the next number through coalesce, so an explicit NULL still draws a number. A column
// without a value gets its default. When false is returned, columns handled earlier have already
// been rewritten in values.
bool dfe_ExprBuilder::ApplyInsertDefaults(a_dfe_row *values, TableDef *table, a_dfe_row *out) {
    for (a_column_def *c = table->columns; c != nullptr; c = c->next) {
        if (computed(c)) continue;
        const uint32_t i = c->column_number();
        if (i >= values->get_count()) continue;
        dfe_Base *given = values->node(i);
        dfe_Base *expr;
        if (given != nullptr && (explicit_value_wins(c) || !autoincrement(c))) {
            expr = given;
            if (given->IsHostVariable() && c->default_text() != nullptr) {
                const int32_t n = int32_t(static_cast<dfe_HostVariable *>(given)->HostvarNumber());
                dfe_Base *present = BuildPredHostVarPresent(n);
                // Whether the host variable carries a value is settled only at execution, so both
                // outcomes are built: the variable if present, the fitted column default if not.
                expr = BuildIf(present, given, FitColumnDefault(c));
            }
        } else if (given != nullptr) {
            expr = BuildBuiltin2(given, BuildColumnDefault(c), nullptr, nullptr, kBuiltinCoalesce, nullptr);
            if (expr == nullptr && !err_pending()) err_raise(kNoComputedEntry, c->name());
        } else {
            expr = BuildColumnDefault(c);
        }
        if (expr != nullptr && !err_pending()) expr = FitToColumn(expr, column_domain(c));
        if (err_pending() || expr == nullptr) return false;
        if (given != nullptr && out != nullptr && i < out->get_count()) out->vec_set_at(i, expr);
        values->vec_set_at(i, expr);
    }
    return true;
}

// Fills only timestamp and current-user columns that have no expression yet; an open column with
// neither flag stays open.
void dfe_ExprBuilder::FillMissingDefaults(a_dfe_row *values, const a_dfe_row *, TableDef *table) {
    for (a_column_def *c = table->columns; c != nullptr && !err_pending(); c = c->next) {
        const uint32_t i = c->column_number();
        if (i >= values->get_count() || values->node(i) != nullptr) continue;
        dfe_Base *n = nullptr;
        if (c->flags_a & (COL_A_TIMESTAMP | COL_A_UTC_TIMESTAMP))
            n = BuildDefaultTimestamp((c->flags_a & COL_A_UTC_TIMESTAMP) != 0);
        else if (c->flags_a & COL_A_LAST_USER)
            n = BuildCurrentUserConstant();
        if (n == nullptr || err_pending()) continue;
        values->vec_set_at(i, FitToColumn(n, column_domain(c)));
    }
}

// With specialOnly, just the missing timestamp and current-user columns are evaluated. Otherwise
// missing columns are filled, and so is a NULL in an autoincrement column that takes no NULL. The
// first failure ends the loop and leaves the earlier columns changed.
bool dfe_ExprBuilder::EvaluateRowDefaults(dfv_Row *row, TableDef *table, bool specialOnly) {
    enum : unsigned { kRun = 10 };
    const unsigned count = row->ColumnCount();
    a_value *slots[kRun];
    unsigned start = 0, have = 0;
    for (a_column_def *c = table->columns; c != nullptr; c = c->next) {
        const unsigned i = c->column_number();
        if (computed(c) || i >= count) continue;
        // Value pointers are fetched in runs of ten that start at multiples of ten. Column 23
        // loads the run from 20, which also serves 24 to 29; column 31 then loads the run from 30.
        // Because have starts at 0, the first column handled loads a run.
        if (i < start || i >= start + have) {
            start = i - i % kRun;
            for (unsigned k = 0; k < kRun; k++) slots[k] = nullptr;
            row->ValuePtrs(start, kRun, slots);
            have = kRun;
        }
        a_value *v = slots[i - start];
        const bool missing = v == nullptr || !v->defined;
        bool evaluate;
        if (specialOnly)
            evaluate = missing && special_default(c);
        else
            evaluate = missing || (autoincrement(c) && !explicit_value_wins(c) && v->null);
        if (!evaluate) continue;
        a_value scratch;
        val_init(scratch);
        // Without a slot pointer the default goes to scratch and is stored through SetValue;
        // otherwise it is written in place and only the defined mark remains to be set.
        a_value &target = v != nullptr ? *v : scratch;
        const bool ok = EvaluateColumnDefault(c, target);
        if (v == nullptr) {
            if (ok) row->SetValue(i, scratch);
            val_release(scratch);
        } else {
            v->defined = 1;
        }
        if (!ok) return false;
    }
    return true;
}
