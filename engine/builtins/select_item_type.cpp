// The type of a query's select-list item (see select_item_type.h).
//
// The query is built the way a statement's expressions are, through a build
// manager of its own: a column of a base table is a read of that column (its
// definition from the run's table array), a column of a derived table is
// that table's select-list item built the same way, a scalar subquery is a
// value of its one item's type, and a set operation's item is its branches'
// items brought to their common type.
#include "engine/builtins/select_item_type.h"

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_scratch_heap.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_row.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/parser/node_types_gen.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/semantic/annotation_context.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/statement_semantics.h"
#include "engine/store/heap.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

enum : uint16_t { KIND_QUERY = 19 };
enum : size_t { TYPE_TEXT_MAX = 256 };
// Derived tables nest in derived tables; the parser bounds the depth, this
// bounds the build's own recursion whatever reaches it.
enum : int { NESTING_MAX = 64 };

const pa_Node *skip_parens(const pa_Node *n) {
    while (n != nullptr && n->type == E_PAREN) n = static_cast<const pa_Unary *>(n)->operand;
    return n;
}

bool is_set_operation(const pa_Node *n) {
    return n != nullptr && (n->type == E_UNION || n->type == E_INTERSECT || n->type == E_EXCEPT);
}

class SelectItemManager final : public dfe_BuildManager {
public:
    SelectItemManager(dfe_BuildHeap *h, const SemTableArray *t) : heap_(h), tables_(t) {}

    dfe_BuildHeap *GetHeap() override { return heap_; }

    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        const auto *ref = static_cast<const pa_ColumnRef *>(column);
        if ((ref->ref_flags & PA_REF_UNRESOLVED) != 0 || ref->table == nullptr) return nullptr;
        if (ref->table->type != E_TABLE_NAME) return nullptr;
        const auto *t = static_cast<const pa_TableName *>(ref->table);
        if (t->derived_query != nullptr) return BuildItem(builder, t->derived_query, ref->column_no);
        if (tables_ == nullptr || t->table_no < 0 || uint32_t(t->table_no) >= tables_->count) return nullptr;
        TableDef *def = tables_->defs[t->table_no];
        if (def == nullptr) return nullptr;
        for (a_column_def *c = def->NextColumn(nullptr); c != nullptr; c = def->NextColumn(c))
            if (int32_t(c->column_number()) + 1 == ref->column_no)
                return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), c, nullptr, nullptr));
        return nullptr;
    }

    // A scalar subquery: a value of its one item's type, NULL when it
    // finds no row.
    dfe_Base *BuildSubselect(const pa_Node *subquery) override {
        // The builder asks with no builder of its own: the manager's.
        dfe_ExprBuilder *builder = current_;
        if (builder == nullptr) return nullptr;
        dfe_Base *item = BuildItem(builder, subquery, 1);
        if (item == nullptr || err_pending()) return nullptr;
        return builder->BuildPlaceHolder(item->domain, true);
    }

    // Item n (from 1) of the query expression; none when it has no such
    // item (nothing raised) or the build failed (raised).
    dfe_Base *BuildItem(dfe_ExprBuilder *builder, const pa_Node *query, int64_t n) {
        query = skip_parens(query);
        if (query == nullptr || n < 1 || depth_ >= NESTING_MAX) return nullptr;
        dfe_ExprBuilder *outer = current_;
        current_ = builder;
        ++depth_;
        dfe_Base *built = nullptr;
        if (query->type == E_SELECT) {
            const pa_List *l = static_cast<const pa_Select *>(query)->select_list;
            for (int64_t i = 1; l != nullptr && i < n; ++i) l = l->next;
            if (l != nullptr) built = builder->BuildFromParseNode(static_cast<const pa_Node *>(l->item));
        } else if (is_set_operation(query)) {
            const pa_Node *left = static_cast<const pa_SetOperation *>(query)->input;
            const pa_Node *right = left != nullptr ? sem_next_of(left) : nullptr;
            dfe_Base *a = BuildItem(builder, left, n);
            dfe_Base *b = a != nullptr && !err_pending() ? BuildItem(builder, right, n) : nullptr;
            if (b != nullptr && !err_pending()) {
                a_dfe_row *row = a_dfe_row::create(builder->Heap(), 2);
                if (row == nullptr) {
                    err_raise(ERR_NO_MEMORY);
                } else {
                    row->set_node(0, a);
                    row->set_node(1, b);
                    built = builder->BuildUnionPlaceHolder(uint32_t(n - 1), row, false, 0);
                }
            }
        }
        --depth_;
        current_ = outer;
        return err_pending() ? nullptr : built;
    }

private:
    dfe_BuildHeap *heap_;
    const SemTableArray *tables_;
    dfe_ExprBuilder *current_ = nullptr;
    int depth_ = 0;
};

// The built item's type text into *out; false when there is none.
bool build_item_type(Connection *connection, const pa_Node *query, const SemTableArray *tables, int64_t item,
                     std::string *out) {
    dfe_ScratchBuildHeap heap(connection);
    if (!heap.ok()) return false;
    SelectItemManager manager(heap.build(), tables);
    dfe_ExprBuilder builder(&manager);
    dfe_Base *built = manager.BuildItem(&builder, query, item);
    if (built == nullptr || err_pending()) return false;
    char text[TYPE_TEXT_MAX];
    dfe_domain_format(built->domain, text, sizeof text, true);
    out->assign(text);
    return !out->empty();
}

}  // namespace

bool exprtype_of_select_item(Connection *connection, const std::string &text, int64_t item, std::string *out) {
    if (item < 1) return false;
    pa_ParseStatus status;
    a_parsed_statement *p = ps_parse_statement_ex(connection, text.data(), text.size(), PS_MODE_STATEMENT, nullptr,
                                                  PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &status);
    if (p == nullptr) return false;
    bool ok = false;
    if (p->kind == KIND_QUERY && p->root != nullptr && p->root->next == nullptr) {
        a_statement_tables *tables = nullptr;
        if (ps_annotate_statement(connection, p, 0, &tables))
            ok = build_item_type(connection, static_cast<const pa_Node *>(p->root->record),
                                 tables != nullptr ? tables->array : nullptr, item, out);
        ps_release_tables(tables);
    }
    ps_parse_free(p);
    return ok;
}

int fcn_exprtype(dfm_CallFrame *frame) {
    std::string text, type;
    if (!blt_arg_text(frame, 0, &text) || frame->ArgCount() < 2 || frame->GetArg(1)->null)
        return blt_result_null(frame);
    const int64_t item = val_get_int64(*frame->GetArg(1));
    if (!exprtype_of_select_item(blt_current_connection(frame), text, item, &type)) return blt_result_null(frame);
    return blt_result_bytes(frame, reinterpret_cast<const uint8_t *>(type.data()), uint32_t(type.size()));
}
