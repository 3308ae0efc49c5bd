// ColumnDomain of names that no table column binds: an unresolved name (with
// or without its qualifier) that names one of the current connection's
// variables gets the variable's declared type; names of no variable, other
// qualifiers and requests without a connection answer nothing.
#include <gtest/gtest.h>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/semantic/annotation_context.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/tree_copy.h"
#include "engine/catalog/column_def.h"
#include "tests/engine/semantic/semantic_support.h"

namespace {

struct VariableTypes : ::testing::Test {
    TreeBuilder b;
    AnnotationContext ctx;
    Connection conn;
    a_request req;
    VariableTypes() {
        ctx.heap = b.heap.owner();
        req.connection = &conn;
    }
    pa_ColumnRef *unresolved(const char *name, const char *qualifier = nullptr) {
        pa_ColumnRef *c = b.column(sem_copy_name(&ctx, name), qualifier ? sem_copy_name(&ctx, qualifier) : nullptr);
        c->ref_flags = PA_REF_UNRESOLVED;
        return c;
    }
};

TEST_F(VariableTypes, UnresolvedNamesTakeTheVariablesTypes) {
    ASSERT_TRUE(conn.variables.Create(nullptr, "price", nullptr, {DOM_DECIMAL, 12, 2}));
    ASSERT_TRUE(conn.variables.Create(nullptr, "title", nullptr, {13, 80, 0}));
    ASSERT_TRUE(conn.variables.Create(nullptr, "price", "shop", {DOM_INT, 4, 0}));
    RequestScope scope(&req);
    struct Case {
        const char *name, *qualifier;
        int found;
        uint32_t code, length, precision, scale;
    } cases[] = {
        {"price", nullptr, 1, DOM_DECIMAL, 0, 12, 2},
        {"title", nullptr, 1, 13, 80, 0, 0},
        {"price", "shop", 1, DOM_INT, 4, 0, 0},
        {"title", "shop", 0, 0, 0, 0, 0},
        {"nothing", nullptr, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.qualifier ? c.qualifier : "") + "." + c.name);
        a_typed_domain got;
        got.code = 77;
        pa_ColumnRef *ref = unresolved(c.name, c.qualifier);
        ASSERT_EQ(ColumnDomain(&ctx, ref, &got), c.found);
        if (!c.found) {
            EXPECT_EQ(got.code, 77u);
            continue;
        }
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.length, c.length);
        EXPECT_EQ(got.precision, c.precision);
        EXPECT_EQ(got.scale, c.scale);
        // Through a wrapper too.
        a_typed_domain wrapped;
        ASSERT_EQ(ColumnDomain(&ctx, b.unary(E_PAREN, ref), &wrapped), 1);
        EXPECT_EQ(wrapped.code, c.code);
    }
    // A name the resolver bound is not a variable, whatever its name.
    pa_ColumnRef *bound = unresolved("price");
    bound->ref_flags = 0;
    a_typed_domain got;
    got.code = 77;
    EXPECT_EQ(ColumnDomain(&ctx, bound, &got), 0);
    EXPECT_EQ(got.code, 77u);
}

TEST_F(VariableTypes, NoConnectionNoVariables) {
    ASSERT_TRUE(conn.variables.Create(nullptr, "price", nullptr, {DOM_INT, 4, 0}));
    a_request bare;
    RequestScope scope(&bare);
    a_typed_domain got;
    EXPECT_EQ(ColumnDomain(&ctx, unresolved("price"), &got), 0);
}

}  // namespace
