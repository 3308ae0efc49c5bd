/*
 * Checks that a copied parse tree equals its source without sharing a piece of it, and that the
 * links between columns, tables and aliases come out as the kind of copy asks. The fixture's
 * builder makes the source trees, and its annotation context allocates the copies from the same
 * heap, so only addresses tell source and copy apart. Failures are seen as a null result plus an
 * error index in the current request, which the fixture keeps in place for the whole test. The
 * last test needs neither context nor request: it covers the helpers that strip wrapper nodes and
 * recognise constants.
 */
#include "engine/semantic/tree_copy.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/store/heap.h"
#include "tests/engine/parser/tree_print.h"
#include "tests/engine/semantic/semantic_support.h"
#include "utils/tasking/task.h"

namespace {

struct CopyFixture : ::testing::Test {
    TreeBuilder b;
    AnnotationContext ctx;
    // Declared ahead of the scope that takes its address, so it is constructed first and destroyed
    // after the scope has ended.
    a_request req;
    RequestScope scope{&req};
    CopyFixture() { ctx.heap = b.heap.owner(); }

    char *name(const char *s) { return sem_copy_name(&ctx, s); }
    // The text lies inside the node, after its fixed part: "two" has n = 3 and takes
    // PA_CONSTANT_TEXT_OFFSET + 4 bytes. The length must fit the 16-bit text_len.
    pa_Node *text(uint32_t type, const char *s) {
        size_t n = strlen(s);
        pa_Constant *c =
            static_cast<pa_Constant *>(heap_alloc(b.heap.owner(), PA_TAG_TEXT_LEAF, PA_CONSTANT_TEXT_OFFSET + n + 1));
        // Only the fixed part needs clearing; the copy below fills the rest, terminator included.
        memset(c, 0, PA_CONSTANT_TEXT_OFFSET);
        c->type = type;
        c->text_len = uint16_t(n);
        memcpy(c->text, s, n + 1);
        return c;
    }
};

TEST_F(CopyFixture, ExpressionCopyEqualsAndSharesNothing) {
    pa_Alias *alias = b.make<pa_Alias>(E_ALIAS);
    alias->alias_name = name("total");
    alias->expr = b.binary(E_MUL, b.integer(6), b.integer(7));
    pa_ColumnRef *ref = b.make<pa_ColumnRef>(E_ALIAS_REF);
    ref->name = name("total");
    ref->target = alias;
    pa_Cast *cast = b.make<pa_Cast>(E_CAST);
    cast->operand = text(E_STRING, "12");
    cast->data_type = static_cast<pa_DataType *>(heap_alloc(b.heap.owner(), PA_TAG_DATA_TYPE, sizeof(pa_DataType)));
    *cast->data_type = {name("money"), 10, 2, 7};
    pa_InList *in = b.make<pa_InList>(E_IN);
    in->operand = b.column(name("c"), name("t"));
    in->values = b.list({b.integer(1), text(E_STRING, "two"), b.leaf(E_NULL)});
    pa_Call *call = b.make<pa_Call>(E_FUNC);
    call->function_id = 33;
    call->name = b.column(name("abs"));
    call->args = b.list({b.unary(E_NEG, cast)});
    pa_HostVar *hv = b.make<pa_HostVar>(E_HOSTVAR);
    hv->var_name = name("@v");
    // The left branch runs OR, NOT, BETWEEN, call, NEG, cast, which is the path the chained casts
    // below follow. The third LIKE operand is null, so the copy has to accept a missing child.
    pa_Node *tree = b.binary(
        E_OR, b.unary(E_NOT, b.ternary(E_BETWEEN, call, hv, ref)),
        b.binary(E_AND, in, b.ternary(E_LIKE, b.column(name("d")), text(E_STRING, "a%"), nullptr)));
    tree->set_domain(5);

    pa_Node *copy = CopyParseTree(&ctx, tree);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    Walk a, c;
    a.node(tree);
    c.node(copy);
    EXPECT_EQ(a.out, c.out);
    // Equal output alone would not reveal a pointer carried over from the source, so the addresses
    // met in the copy are looked up among the source's.
    for (const void *p : c.pieces) EXPECT_EQ(a.pieces.count(p), 0u) << "shared piece";

    // Editing every node of the copy leaves the source as it was.
    struct Scribble : ParseTreeBaseVisitor {
        Scribble() : ParseTreeBaseVisitor(0) {}
        void VisitNode(pa_Node *n) override {
            // The children go first because the E_IN case below clears a list item, and the node
            // it held would then not be reached.
            ParseTreeVisitChildren(n, this);
            n->set_domain(1);
            n->size = 99;
            if (n->type == E_INTEGER) static_cast<pa_IntegerLeaf *>(n)->value = -1;
            if (n->type == E_COLUMN) static_cast<pa_ColumnRef *>(n)->name[0] = '#';
            if (n->type == E_STRING) static_cast<pa_Constant *>(n)->text[0] = '#';
            if (n->type == E_IN) static_cast<pa_InList *>(n)->values->item = nullptr;
        }
    } scribble;
    ParseTreeAccept(copy, &scribble);
    // The visitor's cases do not touch the type record of a cast, so its name is changed by hand
    // here.
    static_cast<pa_Cast *>(static_cast<pa_Unary *>(static_cast<pa_Call *>(static_cast<pa_Ternary *>(
        static_cast<pa_Unary *>(static_cast<pa_Binary *>(copy)->left)->operand)->first)->args->item)->operand)
        ->data_type->type_name[0] = '#';
    Walk again;
    again.node(tree);
    EXPECT_EQ(again.out, a.out);
    // Proves that the edits show in a walk at all; without this the unchanged source would mean
    // little.
    Walk edited;
    edited.node(copy);
    EXPECT_NE(edited.out, a.out);
}

TEST_F(CopyFixture, UnaryLosesLineAndAliasReferencesChain) {
    pa_Node *neg = b.unary(E_NEG, b.integer(3));
    neg->line = 42;
    pa_Node *copy = CopyParseTree(&ctx, neg);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->line, 0);
    EXPECT_EQ(static_cast<pa_Unary *>(copy)->operand->line, 1);

    pa_Alias *alias = b.make<pa_Alias>(E_ALIAS);
    alias->alias_name = name("a");
    alias->expr = b.integer(1);
    pa_ColumnRef *ref = b.make<pa_ColumnRef>(E_ALIAS_REF);
    ref->target = alias;
    // Closes the cycle: the copy starts at the reference, reaches the alias through target, and
    // must point the new alias back at the new reference, leaving the old pair alone.
    alias->first_ref = ref;
    pa_ColumnRef *r2 = static_cast<pa_ColumnRef *>(CopyParseTree(&ctx, ref));
    ASSERT_NE(r2, nullptr);
    pa_Alias *a2 = static_cast<pa_Alias *>(r2->target);
    ASSERT_NE(a2, alias);
    EXPECT_EQ(a2->first_ref, r2);
    EXPECT_EQ(alias->first_ref, ref);
}

TEST_F(CopyFixture, SubstitutionReplacesOnlyUnqualifiedNames) {
    // Here x stands for 1 + 2, so in x = t.x the left side becomes an ADD node and the qualified
    // right side stays a column.
    SemSubstitution sub{nullptr, "x", b.binary(E_ADD, b.integer(1), b.integer(2))};
    ctx.substitutions = &sub;
    pa_Node *tree = b.binary(E_EQ, b.column(name("x")), b.column(name("x"), name("t")));
    pa_Binary *copy = static_cast<pa_Binary *>(CopyParseTree(&ctx, tree));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->left->type, E_ADD);
    // The expression is itself copied at the place of use, so the substitution can serve again.
    EXPECT_NE(copy->left, sub.expression);
    EXPECT_EQ(copy->right->type, E_COLUMN);
    EXPECT_STREQ(static_cast<pa_ColumnRef *>(copy->right)->name, "x");
    EXPECT_EQ(ctx.substitutions, &sub);
}

// SELECT c FROM t: unbound copy by default, bound to the copied record in relink mode.
TEST_F(CopyFixture, BindingsOfCopiedReferences) {
    pa_TableName *t = b.make<pa_TableName>(E_TABLE_NAME);
    t->table_name = name("t");
    t->correlation = name("q");
    t->ref_no = 4;
    t->table_no = 2;
    pa_FromItem *from = b.make<pa_FromItem>(E_FROM_ITEM);
    from->table = t;
    pa_ColumnRef *c = b.column(name("c"));
    c->table = t;
    c->ref_no = 4;
    // Column and table now point at each other, and the table is reached twice, through the FROM
    // item and through table_refs.
    t->ref_chain = c;
    pa_Select *s = b.make<pa_Select>(E_SELECT);
    s->input = from;
    s->table_refs = b.list({t});
    s->select_list = b.list({c});
    s->predicates = b.list({b.binary(E_GT, b.column(name("d")), b.integer(0))});

    pa_Select *plain = static_cast<pa_Select *>(CopyParseTree(&ctx, s));
    ASSERT_NE(plain, nullptr);
    Walk a, p;
    a.node(s);
    p.node(plain);
    EXPECT_EQ(a.out, p.out);
    for (const void *x : p.pieces) EXPECT_EQ(a.pieces.count(x), 0u);
    pa_ColumnRef *pc = static_cast<pa_ColumnRef *>(plain->select_list->item);
    // The plain copy drops the table pointer but remembers the old number 4; the copied table
    // likewise loses its number and its chain of references.
    EXPECT_EQ(pc->table, nullptr);
    EXPECT_EQ(pc->previous_ref_no, 4);
    pa_TableName *pt = static_cast<pa_TableName *>(static_cast<pa_FromItem *>(plain->input)->table);
    EXPECT_EQ(pt->table_no, -1);
    EXPECT_EQ(pt->ref_chain, nullptr);
    EXPECT_EQ(pt->heap, ctx.heap);

    // Judging by these tests, a true third argument keeps alias references and a true last
    // argument refuses query nodes; both are off here.
    pa_Select *re = static_cast<pa_Select *>(CopyForRewrite(&ctx, s, false, nullptr, false));
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(ctx.flags, 0);
    pa_TableName *rt = static_cast<pa_TableName *>(re->table_refs->item);
    ASSERT_NE(rt, t);
    // The table must be copied once although two paths lead to it, or the FROM item and table_refs
    // would name different records.
    EXPECT_EQ(static_cast<pa_FromItem *>(re->input)->table, rt);
    EXPECT_EQ(rt->table_no, 2);
    pa_ColumnRef *rc = static_cast<pa_ColumnRef *>(re->select_list->item);
    EXPECT_EQ(rc->table, rt);
    EXPECT_EQ(rc->ref_no, rt->ref_no);
    EXPECT_EQ(rt->ref_chain, rc);
    // Linking the new column into the new table must not disturb the chain of the source table.
    EXPECT_EQ(t->ref_chain, c);
}

TEST_F(CopyFixture, InferredCopyRefusesQueryNodes) {
    pa_Node *tree = b.binary(E_AND, b.integer(1), b.unary(E_EXISTS, b.make<pa_Select>(E_SELECT)));
    EXPECT_EQ(CopyForRewrite(&ctx, tree, false, nullptr, true), nullptr);
    EXPECT_EQ(err_current_index(), 534);
    // The flags must be back at 0 on the failing path too, since the same context serves the next
    // copy.
    EXPECT_EQ(ctx.flags, 0);
    err_clear();
    // The same tree copies once the last argument is false, so the refusal came from that argument
    // and not from the tree.
    EXPECT_NE(CopyForRewrite(&ctx, tree, false, nullptr, false), nullptr);
}

TEST_F(CopyFixture, AliasesStayReferencesInRewrites) {
    pa_Alias *alias = b.make<pa_Alias>(E_ALIAS);
    alias->alias_name = name("s");
    alias->expr = b.integer(5);
    pa_ColumnRef *ref = static_cast<pa_ColumnRef *>(MakeAliasRef(&ctx, alias, false));
    pa_Node *tree = b.binary(E_ADD, ref, b.integer(1));
    // Kept alias: a new reference to the same alias; otherwise the aliased expression.
    pa_Binary *kept = static_cast<pa_Binary *>(CopyForRewrite(&ctx, tree, true, nullptr, false));
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->left->type, E_ALIAS_REF);
    EXPECT_EQ(static_cast<pa_ColumnRef *>(kept->left)->target, alias);
    // Keeping the alias changes it: the new reference becomes the first one on the alias shared
    // with the source tree.
    EXPECT_EQ(alias->first_ref, static_cast<pa_ColumnRef *>(kept->left));
    pa_Binary *inlined = static_cast<pa_Binary *>(CopyForRewrite(&ctx, tree, false, nullptr, false));
    ASSERT_NE(inlined, nullptr);
    ASSERT_EQ(inlined->left->type, E_INTEGER);
    // The inlined expression is a copy of the integer 5, not the alias's own node.
    EXPECT_NE(inlined->left, alias->expr);
    EXPECT_EQ(MakeAliasRef(&ctx, b.integer(1), false), nullptr);
    EXPECT_EQ(err_current_index(), ERR_FATAL);
}

TEST_F(CopyFixture, ShortStackFailsWithTheStackError) {
    pa_Node *deep = b.integer(0);
    // 5000 levels over 64 KB leave about 13 bytes a level, too little for a recursive copy, so the
    // copy has to notice the shortage and give up with an error.
    for (int i = 0; i < 5000; ++i) deep = b.unary(E_NEG, deep);
    ShortStack short_stack(64 * 1024);
    EXPECT_EQ(CopyParseTree(&ctx, deep), nullptr);
    EXPECT_EQ(err_current_index(), 244);
}

TEST(NodeUtils, UnwrapAndConstants) {
    TreeBuilder b;
    pa_Member *m = b.make<pa_Member>(E_MEMBER);
    EXPECT_EQ(UnwrapParseNode(m), m);
    pa_ColumnRef *vc = b.make<pa_ColumnRef>(E_VIEW_COLUMN);
    vc->target = b.integer(1);
    vc->ref_flags = PA_REF_MATERIALISED;
    // A materialised view column stands for itself; with the flag cleared, the same node gives way
    // to its target, even from inside parentheses.
    EXPECT_EQ(UnwrapParseNode(vc), vc);
    vc->ref_flags = 0;
    EXPECT_EQ(UnwrapParseNode(b.unary(E_PAREN, vc)), vc->target);
    pa_Alias *a = b.make<pa_Alias>(E_ALIAS);
    a->expr = vc;
    // The walk passes the parentheses but stops at the alias, although the alias holds a view
    // column that could be unwrapped.
    EXPECT_EQ(SkipExprWrappers(b.unary(E_PAREN, a)), a);
    pa_Node *inner = b.unary(E_PAREN, b.integer(2));
    pa_Node *last = nullptr;
    EXPECT_EQ(SkipParens(b.unary(E_PAREN, inner), &last)->type, E_INTEGER);
    // The second argument receives the innermost parenthesis node, the one directly around the
    // integer.
    EXPECT_EQ(last, inner);
    EXPECT_EQ(SkipParens(nullptr, nullptr), nullptr);
    EXPECT_EQ(IsConstantLeaf(b.leaf(E_NULL)), 0);
    EXPECT_EQ(IsConstantLeaf(b.leaf(E_TYPED_LITERAL)), 0);
    EXPECT_EQ(IsConstantLeaf(b.leaf(E_CURRENT_DATE)), 1);
    // An absent node counts as constant, while a NULL leaf and a typed literal do not; callers
    // have to allow for both.
    EXPECT_EQ(IsConstantLeaf(nullptr), 1);
    EXPECT_EQ(IsConstantLeaf(b.leaf(E_COLUMN)), 0);
}

}  // namespace
