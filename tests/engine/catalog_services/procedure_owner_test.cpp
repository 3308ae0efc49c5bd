// The owner of a procedure or function name for a user, from the
// ISYSPROCEDURE rows: the user's own before a group's, ambiguity between
// groups and unknown users answer none, a written owner must own it; and
// the copies made for another user that need it: a procedure call in FROM
// and a user function call get the owner the user finds, or fail with 394.
#include <gtest/gtest.h>

#include "engine/catalog/procedure_owner.h"
#include "engine/procs/proc_references.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation_context.h"
#include "engine/semantic/tree_copy.h"
#include "engine/store/heap.h"
#include "tests/engine/catalog_names/known_users.h"
#include "tests/engine/catalog_services/catalog_fixture.h"
#include "tests/engine/semantic/semantic_support.h"

namespace {

using catalog_test::CatalogTables;

class ProcedureOwners : public CatalogTables {
protected:
    void SetUp() override {
        CatalogTables::SetUp();
        known_users_sample(&users, "ghost");
        known_users_install(&users);
    }
    void TearDown() override {
        known_users_install(nullptr);
        CatalogTables::TearDown();
    }
    void procedures(table_test::Session &s) {
        make_user_and_procedure_tables();
        s.begin();
        const char *body = "create procedure p() begin end";
        insert(CATID_ISYSPROCEDURE, {I(1), I(5), B(91), S("report"), S(body)});
        insert(CATID_ISYSPROCEDURE, {I(2), I(7), B(92), S("report"), S(body)});
        insert(CATID_ISYSPROCEDURE, {I(3), I(7), B(93), S("tally"), S(body)});
        insert(CATID_ISYSPROCEDURE, {I(4), I(9), B(94), S("tally"), S(body)});
        insert(CATID_ISYSPROCEDURE, {I(5), I(42), B(95), S("orphan"), S(body)});
        s.commit();
    }
    KnownUsers users;
};

TEST_F(ProcedureOwners, ThroughTheUserAndTheGroups) {
    session([&](table_test::Session &s) {
        procedures(s);
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        struct Case {
            uint32_t user;
            const char *written, *name;
            const char *owner;  // null: none
        } cases[] = {
            {5, nullptr, "report", "alice"},  // the user's own before the group's
            {6, nullptr, "REPORT", "sales"},  // the group's, any letter case
            {6, nullptr, "tally", nullptr},   // two groups own one: ambiguous
            {4, nullptr, "tally", "staff"},   // the one group of user 4
            {8, nullptr, "report", nullptr},  // in no group owning one
            {77, nullptr, "report", nullptr}, // no such user
            {5, nullptr, "nosuch", nullptr},
            {5, nullptr, "", nullptr},
            {6, "sales", "tally", "sales"},   // a written owner decides
            {6, "Alice", "report", "alice"},
            {6, "carol", "report", nullptr},  // carol owns none
            {6, "nobody", "report", nullptr},
            {6, nullptr, "orphan", nullptr},  // the creator is no known user
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.written ? c.written : "") + "." + c.name + " for " + std::to_string(c.user));
            char *got = cat_procedure_owner_name(c.user, c.written, c.name, owner);
            if (c.owner != nullptr) {
                ASSERT_NE(got, nullptr);
                EXPECT_STREQ(got, c.owner);
            } else {
                EXPECT_EQ(got, nullptr) << got;
            }
            err_clear();
        }
        heap_destroy(&heap);
    });
}

TEST_F(ProcedureOwners, CopiesForAnotherUserNameTheProceduresOwners) {
    session([&](table_test::Session &s) {
        procedures(s);
        // The copy asks the procedures layer, as the database start makes it.
        proc_install_semantic_services();
        TreeBuilder b;
        AnnotationContext ctx;
        ctx.heap = b.heap.owner();
        auto call_in_from = [&](const char *name) {
            pa_TableName *t = b.make<pa_TableName>(E_TABLE_NAME);
            t->table_name = sem_copy_name(&ctx, name);
            t->ref_flags = PA_TREF_PROCEDURE;
            return t;
        };
        auto function_call = [&](const char *name, const char *qualifier = nullptr) {
            pa_Call *c = b.make<pa_Call>(E_USER_FUNC);
            c->name = b.column(sem_copy_name(&ctx, name), qualifier ? sem_copy_name(&ctx, qualifier) : nullptr);
            return c;
        };
        // Without a user to copy for nothing is looked up, not even for a
        // name no procedure has.
        pa_TableName *plain = CopyTableName(&ctx, call_in_from("nosuch"));
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain->owner, nullptr);
        ASSERT_NE(CopyParseTree(&ctx, function_call("nosuch")), nullptr);

        ctx.ownerSource = 6;  // bob
        pa_TableName *copy = CopyTableName(&ctx, call_in_from("report"));
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy->owner, "sales");
        EXPECT_EQ(copy->owner_resolved, 1);
        pa_Call *f = static_cast<pa_Call *>(CopyParseTree(&ctx, function_call("report")));
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(static_cast<pa_ColumnRef *>(f->name)->owner, "sales");
        // A written owner stays as written, and must own the function.
        pa_Call *owned = static_cast<pa_Call *>(CopyParseTree(&ctx, function_call("report", "alice")));
        ASSERT_NE(owned, nullptr);
        EXPECT_STREQ(static_cast<pa_ColumnRef *>(owned->name)->qualifier, "alice");
        EXPECT_EQ(static_cast<pa_ColumnRef *>(owned->name)->owner, nullptr);
        for (const char *unresolved : {"tally", "nosuch"}) {
            SCOPED_TRACE(unresolved);
            EXPECT_EQ(CopyTableName(&ctx, call_in_from(unresolved)), nullptr);
            EXPECT_EQ(err_current_index(), 394);
            err_clear();
            EXPECT_EQ(CopyParseTree(&ctx, function_call(unresolved)), nullptr);
            EXPECT_EQ(err_current_index(), 394);
            err_clear();
        }
        EXPECT_EQ(CopyParseTree(&ctx, function_call("report", "carol")), nullptr);
        EXPECT_EQ(err_current_index(), 394);
        err_clear();
    });
}

}  // namespace
