#include "engine/semantic/scope_links.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "tests/engine/semantic/semantic_support.h"

namespace {

TEST(ScopeLinks, AddRemoveMoveKeepOneCellPerEnclosingNode) {
    TreeBuilder b;
    AnnotationContext ctx;
    ctx.heap = b.heap.owner();
    pa_Node *n = b.integer(1), *a = b.leaf(E_ADD), *bb = b.leaf(E_SUB), *c = b.leaf(E_MUL);
    EXPECT_EQ(AddScopeLink(&ctx, n, a), 1);
    EXPECT_EQ(AddScopeLink(&ctx, n, a), 0);
    EXPECT_EQ(pa_list_length(n->scope), 1u);
    EXPECT_EQ(AddScopeLink(&ctx, n, bb), 0);
    EXPECT_EQ(GetEnclosingNode(n), bb);
    EXPECT_EQ(NextEnclosingNode(n, nullptr), bb);
    EXPECT_EQ(NextEnclosingNode(n, bb), a);
    EXPECT_EQ(NextEnclosingNode(n, a), nullptr);
    EXPECT_EQ(NextEnclosingNode(n, c), nullptr);
    EXPECT_EQ(RemoveScopeLink(&ctx, n, bb), 1);
    EXPECT_EQ(GetEnclosingNode(n), a);
    EXPECT_EQ(RemoveScopeLink(&ctx, n, bb), 0);
    EXPECT_EQ(MoveScopeLink(&ctx, n, a, c), 1);
    EXPECT_EQ(GetEnclosingNode(n), c);
    EXPECT_EQ(pa_list_length(n->scope), 1u);
    EXPECT_EQ(MoveScopeLink(&ctx, n, a, bb), 0);
    EXPECT_EQ(pa_list_length(n->scope), 2u);
    ClearScopeLinks(&ctx, n);
    EXPECT_EQ(n->scope, nullptr);
    EXPECT_EQ(GetEnclosingNode(nullptr), nullptr);
    EXPECT_EQ(AddScopeLink(&ctx, nullptr, a), 1);
    EXPECT_EQ(RemoveScopeLink(&ctx, nullptr, a), 0);
    EXPECT_EQ(MoveScopeLink(&ctx, nullptr, a, c), 0);

    // The nearest enclosing statement or SELECT block.
    pa_Node *sel = b.leaf(E_SELECT), *upd = b.leaf(E_UPDATE);
    AddScopeLink(&ctx, n, a);
    AddScopeLink(&ctx, a, sel);
    AddScopeLink(&ctx, sel, upd);
    EXPECT_EQ(EnclosingQueryBlock(n), sel);
    EXPECT_EQ(EnclosingQueryBlock(sel), upd);
    EXPECT_EQ(EnclosingQueryBlock(upd), nullptr);
}

TEST(ScopeLinks, ListsNamesAndTruthWrappers) {
    TreeBuilder b;
    AnnotationContext ctx;
    ctx.heap = b.heap.owner();
    pa_Node *x = b.integer(1), *y = b.integer(2), *z = b.integer(3);
    pa_List *l = ListConcat(b.list({x}), b.list({y, z}));
    EXPECT_EQ(pa_list_length(l), 3u);
    EXPECT_EQ(ListContains(l, z), 1);
    EXPECT_EQ(ListContains(l, nullptr), 0);
    EXPECT_EQ(ListConcat(nullptr, l), l);
    EXPECT_EQ(ListConcat(l, nullptr), l);

    pa_Node *inner = b.leaf(E_EQ);
    pa_Node *wrapped = b.unary(E_NOT, b.unary(E_PAREN, b.binary(E_ESTIMATE, inner, b.integer(50))));
    EXPECT_EQ(SkipTruthWrappers(wrapped), inner);
    EXPECT_EQ(SkipTruthWrappers(nullptr), nullptr);

    a_request req;
    RequestScope scope(&req);
    std::string ok(128, 'n'), too_long(129, 'n');
    EXPECT_EQ(CheckNameLength(&ctx, ok.c_str()), 1);
    EXPECT_EQ(CheckNameLength(&ctx, nullptr), 1);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    EXPECT_EQ(CheckNameLength(&ctx, too_long.c_str()), 0);
    EXPECT_EQ(err_current_index(), 567);
}

}  // namespace
