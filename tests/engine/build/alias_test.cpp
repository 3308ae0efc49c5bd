// Named expressions and references to them: "expression AS name" is built
// once and remembered by the manager; a reference to an alias asks the
// manager, then its look-up for the named expression, then builds it; a
// reference to a view's output expression is the manager's when the view
// is materialised, else the expression itself, a column-free string as a
// node of its own.
#include <gtest/gtest.h>

#include <map>

#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_tree_tests.h"
#include "tests/engine/build/column_fixture.h"

namespace {

using column_fixture::Columns;

struct AliasManager final : dfe_BuildManagerSimple {
    Columns *table;
    std::map<const pa_Node *, dfe_Base *> built, referenced;
    dfe_Base *derived = nullptr;
    int notes = 0, lookups = 0;
    AliasManager(dfe_BuildHeap *h, Columns *t) : dfe_BuildManagerSimple(h), table(t) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        auto it = table->columns.find(static_cast<const pa_ColumnRef *>(column)->name);
        if (it == table->columns.end()) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), it->second, &table->q, nullptr));
    }
    dfe_Base *FindBuiltExpression(const pa_Node *parse) override {
        lookups++;
        auto it = built.find(parse);
        return it != built.end() ? it->second : nullptr;
    }
    dfe_Base *FindReferencedExpression(const pa_Node *parse) override {
        auto it = referenced.find(parse);
        return it != referenced.end() ? it->second : nullptr;
    }
    void NoteBuiltExpression(const pa_Node *parse, dfe_Base *e) override {
        notes++;
        built[parse] = e;
    }
    dfe_Base *BuildColumnRef(const pa_Node *) override { return derived; }
};

struct AliasBuild {
    OnRequest &rq;
    Columns table;
    RequestHeap owner;
    dfe_BuildHeap *heap;
    AliasManager manager;
    dfe_ExprBuilder builder;
    explicit AliasBuild(OnRequest &r)
        : rq(r), heap(dfe_heap_for_statement(owner.owner(), &r.conn, nullptr)), manager(heap, &table), builder(&manager) {}
    ~AliasBuild() { dfe_heap_destroy(heap); }
    AliasBuild(const AliasBuild &) = delete;
    AliasBuild &operator=(const AliasBuild &) = delete;
};

// "expr AS name" and references to it, as annotation leaves them.
struct Named {
    Parsed parsed;
    pa_Alias alias{};
    pa_ColumnRef ref{};
    explicit Named(const char *text) : parsed(text) {
        alias.type = E_ALIAS;
        alias.expr = const_cast<pa_Node *>(parsed.node());
        alias.alias_name = const_cast<char *>("name");
        ref.type = E_ALIAS_REF;
        ref.name = const_cast<char *>("name");
        ref.target = &alias;
    }
};

TEST(NamedExpressions, BuiltOnceAndRemembered) {
    OnRequest rq;
    AliasBuild b(rq);
    Named n("i + 1");
    dfe_Base *first = b.builder.BuildExpr(&n.alias);
    ASSERT_NE(first, nullptr) << error_text(rq);
    EXPECT_EQ(first->GetKind(), DFE_KIND_Add);
    EXPECT_EQ(b.manager.notes, 1);
    EXPECT_EQ(b.manager.built[&n.alias], first);
    // What the manager remembers is the answer, built or not.
    dfe_Base *other = b.builder.BuildExpr(n.parsed.node());
    dfe_Base *stand_in = b.builder.BuildExpr(Parsed("n").node());
    b.manager.built[&n.alias] = stand_in;
    EXPECT_EQ(b.builder.BuildExpr(&n.alias), stand_in);
    EXPECT_EQ(b.manager.notes, 1);
    EXPECT_EQ(other, first);  // the same expression shares one node
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

TEST(NamedExpressions, AliasReferencesAskTheManagerThenBuild) {
    OnRequest rq;
    AliasBuild b(rq);
    Named n("i * 2");
    // Nothing known: the reference builds the named expression, which the
    // manager then remembers.
    dfe_Base *built = b.builder.BuildExpr(&n.ref);
    ASSERT_NE(built, nullptr) << error_text(rq);
    EXPECT_EQ(built->GetKind(), DFE_KIND_Mul);
    EXPECT_EQ(b.manager.built[&n.alias], built);
    // The look-up for the named expression answers next.
    dfe_Base *w = b.builder.BuildExpr(Parsed("w").node());
    b.manager.built[&n.alias] = w;
    EXPECT_EQ(b.builder.BuildExpr(&n.ref), w);
    // The manager's own reference answer comes first.
    dfe_Base *s = b.builder.BuildExpr(Parsed("s").node());
    b.manager.referenced[&n.ref] = s;
    EXPECT_EQ(b.builder.BuildExpr(&n.ref), s);
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

TEST(NamedExpressions, ViewColumnsAndColumnFreeStrings) {
    OnRequest rq;
    AliasBuild b(rq);
    Parsed text("'abc'"), column("s");
    pa_ColumnRef ref{};
    ref.type = E_VIEW_COLUMN;
    ref.name = const_cast<char *>("v");
    // A column-free string becomes a constant of its own, not marked
    // column-free; the literal itself stays shared and marked.
    ref.target = const_cast<pa_Node *>(text.node());
    dfe_Base *literal = b.builder.BuildExpr(text.node());
    dfe_mark_string_expression(literal);
    ASSERT_TRUE(literal->stateFlags & DFE_STATE_STRING_EXPRESSION);
    dfe_Base *c = b.builder.BuildExpr(&ref);
    ASSERT_NE(c, nullptr) << error_text(rq);
    EXPECT_NE(c, literal);
    EXPECT_TRUE(c->IsConstant());
    EXPECT_TRUE(c->Equivalent(literal, 0) || c->domain.domain() == literal->domain.domain());
    EXPECT_FALSE(c->stateFlags & DFE_STATE_STRING_EXPRESSION);
    EXPECT_TRUE(literal->stateFlags & DFE_STATE_STRING_EXPRESSION);
    // A column is what it is.
    ref.target = const_cast<pa_Node *>(column.node());
    dfe_Base *col = b.builder.BuildExpr(&ref);
    ASSERT_NE(col, nullptr);
    EXPECT_TRUE(col->IsFieldRead());
    // A materialised view's column is the manager's.
    ref.ref_flags = PA_REF_MATERIALISED;
    dfe_Base *derived = b.builder.BuildExpr(Parsed("n").node());
    b.manager.derived = derived;
    EXPECT_EQ(b.builder.BuildExpr(&ref), derived);
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

}  // namespace
