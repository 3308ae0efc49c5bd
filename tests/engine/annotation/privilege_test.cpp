// Table privileges and updatability against a users-and-grants fixture:
// users (the system user, DBA, alice, bob, carol) and a group (staff, with
// alice in it), table and column grants with and without grant option,
// views owned by others, a table of the system user and a catalog table.
// The same users and grants are given twice: to a permission layer of the
// fixture's own (Privileges), and as the catalog rows the database's own
// layer reads (CatalogGrants: ISYSUSER, ISYSUSERAUTHORITY, ISYSGROUP,
// ISYSTABLEPERM, ISYSCOLPERM written through the catalog cursor, the layer
// and the users' catalog the database start installed). Every case runs as
// one user and either passes or ends with 668 naming the privilege and the
// table.
#include <strings.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/catalog_users.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/name_cache.h"
#include "engine/ddl/options.h"
#include "engine/diag/audit.h"
#include "engine/semantic/statement_semantics.h"
#include "engine/values/user_def.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/messages/tres_res_file.h"
#include "tests/engine/annotation/annotate_fixture.h"
#include "tests/engine/database/running_database.h"
#include "tests/tasks/eventually.h"

namespace annotation_test {
namespace {

// User id 2 is the PUBLIC group of a created database.
enum : uint32_t { SYS = 0, DBA = 1, PUBLIC_GROUP = 2, ALICE = 3, BOB = 4, CAROL = 5, STAFF = 6 };
enum : uint32_t { P_SELECT = 1, P_INSERT = 2, P_DELETE = 4, P_UPDATE = 8 };

struct FixtureUser {
    uint32_t id;
    const char *name;
    bool dba;
    std::vector<uint32_t> groups;
};

const FixtureUser kUsers[] = {
    {SYS, "SYS", true, {}},       {DBA, "DBA", true, {}},   {ALICE, "alice", false, {STAFF}},
    {BOB, "bob", false, {}},      {CAROL, "carol", false, {}}, {STAFF, "staff", false, {}},
};

const FixtureUser *user_named(const char *name) {
    for (const FixtureUser &u : kUsers)
        if (strcasecmp(u.name, name) == 0) return &u;
    return nullptr;
}
const FixtureUser *user_numbered(uint32_t id) {
    for (const FixtureUser &u : kUsers)
        if (u.id == id) return &u;
    return nullptr;
}

class FixtureUsers final : public UserDatabase {
public:
    FixtureUsers() { user_cache_init(&cache_); }
    ~FixtureUsers() override { user_cache_free_all(&cache_); }
    UserCache *Users() override { return &cache_; }
    int CompareNames(const char *a, const char *b) override { return strcasecmp(a, b); }
    bool MinimalUserSet() override { return false; }
    bool BeingCreated() override { return false; }
    const char *CreatorName() override { return nullptr; }
    int ReadUserByName(const char *name, UserRow *row) override { return fill(user_named(name), row); }
    int ReadUserById(uint32_t id, UserRow *row) override { return fill(user_numbered(id), row); }
    int ReadUserByObjectId(uint64_t id, UserRow *row) override { return fill(user_numbered(uint32_t(id)), row); }
    void ReadAuthorities(uint32_t id, void (*fn)(void *, const char *, uint32_t), void *arg) override {
        const FixtureUser *u = user_numbered(id);
        if (u != nullptr && u->dba) fn(arg, "DBA", 3);
    }
    bool FirstUserWithAuthority(const char *, uint32_t *id) override {
        *id = DBA;
        return true;
    }
    void ReadGroups(uint32_t id, std::vector<uint32_t> *groups) override {
        if (const FixtureUser *u = user_numbered(id)) *groups = u->groups;
    }
    const UserDef *CurrentUser() override { return nullptr; }

private:
    static int fill(const FixtureUser *u, UserRow *row) {
        if (u == nullptr) return 0;
        *row = UserRow{u->id, u->id, u->name, uint32_t(strlen(u->name)), nullptr, 0};
        return 1;
    }
    UserCache cache_;
};

// Grants: (grantee, table, column or -1) -> privileges held, and those held
// with grant option.
struct Grant {
    uint32_t held = 0, grantable = 0;
};

class FixtureGrants final : public UserPermissionLayer {
public:
    std::map<std::tuple<uint32_t, uint64_t, int64_t>, Grant> grants;

    void grant(uint32_t user, uint64_t table, uint32_t privileges, bool with_grant, int64_t column = -1) {
        Grant &g = grants[{user, table, column}];
        g.held |= privileges;
        if (with_grant) g.grantable |= privileges;
    }
    bool CheckPermission(const UserDef *, uint32_t) override { return false; }
    bool CheckObjectPermission(const UserDef *user, uint32_t, uint64_t table, uint32_t rights) override {
        return holds(user, table, -1, rights);
    }
    bool CheckColumnPermission(const UserDef *user, uint32_t table, uint32_t column, uint32_t rights) override {
        return holds(user, table, column, rights);
    }

private:
    bool holds(const UserDef *user, uint64_t table, int64_t column, uint32_t rights) {
        uint32_t held = 0, grantable = 0;
        std::vector<uint32_t> ids{user->UserId()};
        for (uint32_t g : user->Groups()) ids.push_back(g);
        for (uint32_t id : ids) {
            auto it = grants.find({id, table, column});
            if (it == grants.end()) continue;
            held |= it->second.held;
            grantable |= it->second.grantable;
        }
        const uint32_t asked = rights & 0xFFFF, with_grant = rights >> 16;
        return (asked & ~held) == 0 && (with_grant & ~grantable) == 0;
    }
};

// The grants both fixtures give: grantee, table (owner, name), privileges,
// with grant option, and the column of a column grant (null: the table).
struct GrantRow {
    uint32_t grantee;
    const char *owner, *table;
    uint32_t privileges;
    bool with_grant;
    const char *column;
};
const GrantRow kGrants[] = {
    {ALICE, "DBA", "pt", P_SELECT, false, nullptr}, {STAFF, "DBA", "pt", P_INSERT, false, nullptr},
    {CAROL, "DBA", "pt", P_UPDATE, false, "b"},     {CAROL, "DBA", "pt", P_SELECT, false, "a"},
    {CAROL, "DBA", "pt", P_SELECT, false, "b"},     {BOB, "DBA", "pt", P_SELECT, true, nullptr},
    {BOB, "DBA", "qt", P_SELECT, false, nullptr},   {ALICE, "BOB", "bv", P_SELECT, false, nullptr},
    {ALICE, "BOB", "bv2", P_SELECT, false, nullptr},
};

// Users and statements with their refusal (null: the statement passes).
struct UserCase {
    uint32_t user;
    const char *text;
    const char *refusal;
};
const UserCase kUserCases[] = {
    {ALICE, "SELECT a FROM DBA.pt", nullptr},
    {BOB, "SELECT a FROM DBA.qt WHERE e > 1", nullptr},
    {CAROL, "SELECT c FROM DBA.pt", "You do not have permission to select from 'pt'"},
    {CAROL, "SELECT a, b FROM DBA.pt WHERE a > b", nullptr},  // column SELECT on a and b
    {ALICE, "SELECT * FROM DBA.pt, DBA.qt", "You do not have permission to select from 'qt'"},
    {ALICE, "SELECT a FROM alice.at", nullptr},  // the creator needs no grant
    // INSERT through the group alice belongs to.
    {ALICE, "INSERT INTO DBA.pt (a) VALUES (1)", nullptr},
    {BOB, "INSERT INTO DBA.pt (a) VALUES (1)", "You do not have permission to insert into 'pt'"},
    // Column UPDATE on b alone.
    {CAROL, "UPDATE DBA.pt SET b = 1", nullptr},
    {CAROL, "UPDATE DBA.pt SET b = 1, c = 'x'", "You do not have permission to update 'pt'"},
    {ALICE, "UPDATE DBA.pt SET b = 1", "You do not have permission to update 'pt'"},
    {ALICE, "DELETE FROM DBA.pt", "You do not have permission to delete from 'pt'"},
    // A table a change only reads needs SELECT alone.
    {BOB, "UPDATE bob.bt SET b = 1 FROM bob.bt, DBA.qt WHERE bt.a = qt.a", nullptr},
    {CAROL, "UPDATE carol.ct SET b = 1 FROM carol.ct, DBA.qt WHERE ct.a = qt.a",
     "You do not have permission to update 'qt'"},
    {ALICE, "INSERT INTO alice.at SELECT a, b FROM DBA.pt", nullptr},
    {CAROL, "INSERT INTO carol.ct SELECT a, b FROM DBA.pt", nullptr},  // column SELECT
    {CAROL, "INSERT INTO carol.ct SELECT a, length(c) FROM DBA.pt", "You do not have permission to select from 'pt'"},
    // The estimate built-ins name their column as any column reference:
    // only the statistics of a column one may read.
    {CAROL, "SELECT estimate(a, 5), estimate_source(b, 1, '<') FROM DBA.pt", nullptr},
    {CAROL, "SELECT estimate(c, 'x') FROM DBA.pt", "You do not have permission to select from 'pt'"},
    {CAROL, "SELECT index_estimate(c, 'x', 'like') FROM DBA.pt", "You do not have permission to select from 'pt'"},
    {BOB, "SELECT experience_estimate(a, 2) FROM DBA.pt", nullptr},
    // Views of another user: the caller needs the view; its owner needs
    // the tables inside with grant option.
    {ALICE, "SELECT a FROM BOB.bv", nullptr},
    {ALICE, "SELECT a FROM BOB.bv2", "You do not have permission to select from 'bv2'"},
    {CAROL, "SELECT a FROM BOB.bv", nullptr},  // her own column grants on the view's table
    {CAROL, "SELECT a FROM BOB.bv2", "You do not have permission to select from 'bv2'"},
    {BOB, "SELECT a FROM BOB.bv", nullptr},
    // DBA: reads the system user's tables but changes none; catalog
    // tables are refused to everybody but their creator.
    {DBA, "SELECT a FROM SYS.st", nullptr},
    {DBA, "INSERT INTO SYS.st (a) VALUES (1)", "You do not have permission to insert into 'st'"},
    {DBA, "DELETE FROM DBA.sv", "You do not have permission to delete from 'sv'"},
    {DBA, "SELECT * FROM SYS.ISYSTAB", "You do not have permission to select from 'ISYSTAB'"},
    {SYS, "SELECT table_id FROM SYS.ISYSTAB", nullptr},
    {DBA, "UPDATE DBA.pt SET b = 2", nullptr},
};

FixtureUsers *g_users = nullptr;
UserDatabase *fixture_users() { return g_users; }

bool fixture_user_by_name(const char *name, int32_t *id) {
    const FixtureUser *u = user_named(name);
    if (u == nullptr) return false;
    *id = int32_t(u->id);
    return true;
}

}  // namespace

// The tables and views of both fixtures, the permission texts, and the
// helpers that run a statement as a user.
class PrivilegeTables : public Annotate {
protected:
    static uint32_t pt_id, qt_id;

    static void SetUpTestSuite() {
        ScratchDatabase::SetUpTestSuite();
        static bool made = false;
        if (made) return;
        made = true;
        in_session(db, [&](Session &s) {
            s.begin();
            auto table = [&](const char *name, int32_t owner, const std::vector<a_new_column> &columns) {
                int status = 0;
                TableDef *t = ddl_create_table(s.c, name, owner, columns, &status);
                EXPECT_NE(t, nullptr) << name << " " << status;
                uint32_t id = t != nullptr ? t->table_id : 0;
                if (t != nullptr) t->Release();
                return id;
            };
            pt_id = table("pt", DBA, {{"a", D_INT, 0, false}, {"b", D_INT, 0, true}, {"c", D_VARCHAR, 20, true}});
            qt_id = table("qt", DBA, {{"a", D_INT, 0, false}, {"e", D_INT, 0, true}});
            table("at", ALICE, {{"a", D_INT, 0, false}, {"b", D_INT, 0, true}});
            table("bt", BOB, {{"a", D_INT, 0, false}, {"b", D_INT, 0, true}});
            table("ct", CAROL, {{"a", D_INT, 0, false}, {"b", D_INT, 0, true}});
            table("st", SYS, {{"a", D_INT, 0, false}});
            make_view(s, "bv", "SELECT a, b FROM DBA.pt", BOB);
            make_view(s, "bv2", "SELECT a, e FROM DBA.qt", BOB);
            make_view(s, "sv", "SELECT a FROM SYS.st", DBA);
            make_view(s, "dv", "SELECT DISTINCT a FROM DBA.pt", DBA);
            make_view(s, "gv", "SELECT a, count(*) AS n FROM DBA.pt GROUP BY a", DBA);
            EXPECT_FALSE(err_pending()) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }

    void SetUp() override {
        // The permission texts come from the message file the build made.
        static UTTresResFile messages;
        static msg_catalog catalog;
        static bool opened = false;
        if (!opened) {
            ASSERT_EQ(messages.open_for_language("en"), MSG_FILE_OPENED);
            msg_catalog_init(&catalog, nullptr);
            UTResFile *files[] = {&messages};
            msg_catalog_set_files(&catalog, files, 1);
            opened = true;
        }
        msg_set_server_catalog(&catalog);
    }
    void TearDown() override { msg_set_server_catalog(nullptr); }

    // Runs the statement as the user.
    Outcome run_with_user(uint32_t user, const char *text) {
        current_user_ = int32_t(user);
        Outcome o = run(text, 0, [this](Session &s) { s.c->user_id = current_user_; });
        return o;
    }

    // Runs every case of the table as its user.
    void run_cases(const UserCase *cases, size_t count) {
        for (size_t i = 0; i < count; i++) {
            const UserCase &c = cases[i];
            Outcome o = run_with_user(c.user, c.text);
            ASSERT_TRUE(o.parsed) << c.text << " " << o.error;
            if (c.refusal == nullptr) {
                EXPECT_TRUE(o.annotated) << "user " << c.user << ": " << c.text << " error " << o.error << " "
                                         << o.param;
            } else {
                EXPECT_FALSE(o.annotated) << "user " << c.user << ": " << c.text;
                EXPECT_EQ(o.error, 668) << "user " << c.user << ": " << c.text;
                EXPECT_EQ(o.param, c.refusal) << "user " << c.user << ": " << c.text;
            }
            for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
        }
    }

    // Annotates the statement as the user (it must pass) and hands its root
    // record to the body with a context over the statement's tables.
    void with_annotated(uint32_t user, const char *text, const std::function<void(AnnotationContext &, pa_Node *)> &body) {
        in_session(db, [&](Session &s) {
            s.c->user_id = int32_t(user);
            pa_ParseStatus status;
            a_parsed_statement *p =
                ps_parse_statement_ex(conn_current(), text, strlen(text), 0, nullptr, PS_DIALECT_ANY, 0, &status);
            ASSERT_NE(p, nullptr) << text;
            a_statement_tables *tables = nullptr;
            if (ps_annotate_statement(conn_current(), p, 0, &tables)) {
                AnnotationContext c;
                c.connection = conn_current();
                c.heap = reinterpret_cast<void *>(p->heap);
                c.tableArray = tables != nullptr ? tables->array : nullptr;
                body(c, static_cast<pa_Node *>(p->root->record));
            } else {
                ADD_FAILURE() << text << ": " << err_current_index();
            }
            err_clear();
            ps_release_tables(tables);
            ps_parse_free(p);
        });
    }
    static std::string error_param() {
        a_request_error_state state;
        req_save_error(&state);
        const char *p = req_error_param(&state, 0);
        return p != nullptr ? p : "";
    }

    // A table's id by owner id and name.
    static uint32_t table_id_of(int32_t owner, const char *name) {
        uint32_t id = 0;
        in_session(db, [&](Session &) {
            int status = 0;
            int32_t users[2] = {owner, -1};
            TableDef *t = cat_find_table_by_name(users, name, false, false, &status);
            if (t != nullptr) {
                id = t->table_id;
                t->Release();
            }
        });
        EXPECT_NE(id, 0u) << name;
        return id;
    }
    static uint32_t table_id(const char *owner, const char *name) {
        const FixtureUser *u = user_named(owner);
        EXPECT_NE(u, nullptr) << owner;
        return u != nullptr ? table_id_of(int32_t(u->id), name) : 0;
    }
    static uint32_t column_id(uint32_t table, const char *column) {
        uint32_t id = ~0u;
        in_session(db, [&](Session &) {
            TableDef *t = cat_find_table(db, table, 0, false, false);
            if (t == nullptr) return;
            a_column_def *col = nullptr;
            if (t->FindColumnByName(column, &col) && col != nullptr) id = col->column_id();
            t->Release();
        });
        EXPECT_NE(id, ~0u) << column;
        return id;
    }

    int32_t current_user_ = -1;
};

uint32_t PrivilegeTables::pt_id = 0;
uint32_t PrivilegeTables::qt_id = 0;

// The fixture's own users' catalog and permission layer, in place of the
// database's for the duration of a case.
class Privileges : public PrivilegeTables {
protected:
    static FixtureGrants grants;

    void SetUp() override {
        PrivilegeTables::SetUp();
        saved_layer_ = user_permission_layer();
        saved_resolver_ = user_database_resolver();
        users_ = new FixtureUsers;
        g_users = users_;
        user_set_database_resolver(fixture_users);
        user_set_permission_layer(&grants);
        ORVACatalogSupport *services = cat_catalog_services(db);
        saved_hooks_ = services->Hooks();
        a_catalog_support_hooks hooks = saved_hooks_;
        hooks.find_user_by_name = fixture_user_by_name;
        services->SetHooks(hooks);
        grants.grants.clear();
        for (const GrantRow &g : kGrants) {
            const uint32_t table = table_id(g.owner, g.table);
            grants.grant(g.grantee, table, g.privileges, g.with_grant,
                         g.column != nullptr ? int64_t(column_id(table, g.column)) : -1);
        }
    }
    void TearDown() override {
        cat_catalog_services(db)->SetHooks(saved_hooks_);
        user_set_permission_layer(saved_layer_);
        user_set_database_resolver(saved_resolver_);
        g_users = nullptr;
        delete users_;
        PrivilegeTables::TearDown();
    }

    FixtureUsers *users_ = nullptr;
    a_catalog_support_hooks saved_hooks_;
    UserPermissionLayer *saved_layer_ = nullptr;
    a_user_database_resolver saved_resolver_ = nullptr;
};

FixtureGrants Privileges::grants;

TEST_F(Privileges, UsersPassOrAreRefusedNamingThePrivilege) {
    run_cases(kUserCases, sizeof kUserCases / sizeof kUserCases[0]);
}

// A change through a query that is not updatable (DISTINCT, grouped) is
// 609; a plain view is updatable.
TEST_F(Privileges, ChangesThroughQueriesThatAreNotUpdatable) {
    struct Case {
        const char *text;
        int error;
    };
    const Case cases[] = {
        {"DELETE FROM DBA.dv", 609},
        {"DELETE FROM DBA.gv", 609},
        {"UPDATE DBA.dv SET a = 1", 609},
        {"DELETE FROM BOB.bv", 715},
    };
    for (const Case &c : cases) {
        Outcome o = run_with_user(DBA, c.text);
        EXPECT_EQ(o.error, c.error) << c.text << " " << o.param;
    }
}

// A cursor over a DISTINCT or grouped query is not updatable: a DELETE
// through it is 609 (a plain query passes). A request for SELECT and UPDATE
// together names SELECT. A reference without a catalog lookup under a
// change is refused with 668, never passed silently.
TEST_F(Privileges, CursorQueriesAndReferencesWithoutLookup) {
    for (const char *text : {"SELECT DISTINCT a FROM DBA.pt", "SELECT a, count(*) FROM DBA.pt GROUP BY a",
                             "SELECT max(a) FROM DBA.pt"}) {
        with_annotated(DBA, text, [&](AnnotationContext &c, pa_Node *root) {
            EXPECT_EQ(priv_check_statement(&c, root, SEM_PRIV_DELETE), 0) << text;
            EXPECT_EQ(err_current_index(), 609) << text;
            err_clear();
            EXPECT_EQ(priv_check_statement(&c, root, SEM_PRIV_SELECT), 1) << text;
        });
    }
    with_annotated(DBA, "SELECT a, b FROM DBA.pt", [&](AnnotationContext &c, pa_Node *root) {
        EXPECT_EQ(priv_check_statement(&c, root, SEM_PRIV_DELETE), 1) << err_current_index();
        EXPECT_NE(static_cast<pa_Block *>(root)->block_flags & SEM_BLOCK_UPDATABLE, 0);
    });
    with_annotated(ALICE, "SELECT a FROM DBA.pt", [&](AnnotationContext &c, pa_Node *root) {
        pa_TableName *ref = static_cast<pa_TableName *>(static_cast<pa_Select *>(root)->table_refs->item);
        EXPECT_EQ(priv_check_table_ref(&c, ref, SEM_PRIV_SELECT | SEM_PRIV_UPDATE), 0);
        EXPECT_EQ(err_current_index(), 668);
        EXPECT_EQ(error_param(), "You do not have permission to select from 'pt'");
        err_clear();
        EXPECT_EQ(priv_check_table_ref(&c, ref, SEM_PRIV_SELECT), 1);
        // No column of the reference is assigned: the column check tests
        // none and stands in for nothing.
        EXPECT_EQ(priv_check_table_ref(&c, ref, SEM_PRIV_UPDATE), 0);
        EXPECT_EQ(error_param(), "You do not have permission to update 'pt'");
        err_clear();
    });
    with_annotated(DBA, "DELETE FROM DBA.pt", [&](AnnotationContext &c, pa_Node *root) {
        pa_TableName *ref = static_cast<pa_TableName *>(static_cast<pa_Delete *>(root)->table_refs->item);
        ref->ref_flags |= PA_TREF_NO_LOOKUP;
        EXPECT_EQ(priv_check_statement(&c, root, SEM_PRIV_DELETE), 0);
        EXPECT_EQ(err_current_index(), 668);
        EXPECT_EQ(error_param(), "You do not have permission to delete from 'pt'");
        err_clear();
        EXPECT_EQ(priv_check_statement(&c, root, SEM_PRIV_SELECT), 1) << "a read of it is skipped";
    });
}

// The updatability marks of a cursor's query: INSERT and DELETE per table
// reference as the user may, the update mark of a column the user may
// update (table UPDATE, or the column's own privilege).
TEST_F(Privileges, CursorMarks) {
    with_annotated(ALICE, "SELECT pt.a, pt.b, at.b FROM DBA.pt, alice.at", [&](AnnotationContext &c, pa_Node *root) {
        priv_mark_update_columns(&c, root);
        priv_mark_insert_delete(&c, root);
        EXPECT_FALSE(err_pending());
        pa_Select *s = static_cast<pa_Select *>(root);
        pa_TableName *pt = static_cast<pa_TableName *>(s->table_refs->item);
        pa_TableName *at = static_cast<pa_TableName *>(s->table_refs->next->item);
        EXPECT_EQ(pt->ref_flags & (PA_TREF_INSERT_ALLOWED | PA_TREF_DELETE_ALLOWED), PA_TREF_INSERT_ALLOWED);
        EXPECT_EQ(at->ref_flags & (PA_TREF_INSERT_ALLOWED | PA_TREF_DELETE_ALLOWED),
                  PA_TREF_INSERT_ALLOWED | PA_TREF_DELETE_ALLOWED);
        std::vector<bool> marks;
        for (pa_List *l = s->select_list; l != nullptr; l = l->next)
            marks.push_back(static_cast<pa_Node *>(l->item)->update_mark());
        EXPECT_EQ(marks, (std::vector<bool>{false, false, true}));
    });
    // Carol reads a and b through column grants and may update b alone.
    with_annotated(CAROL, "SELECT a, b FROM DBA.pt", [&](AnnotationContext &c, pa_Node *root) {
        priv_mark_update_columns(&c, root);
        priv_mark_insert_delete(&c, root);
        pa_Select *s = static_cast<pa_Select *>(root);
        pa_TableName *pt = static_cast<pa_TableName *>(s->table_refs->item);
        EXPECT_EQ(pt->ref_flags & (PA_TREF_INSERT_ALLOWED | PA_TREF_DELETE_ALLOWED | PA_TREF_UPDATE_ALLOWED), 0u);
        std::vector<bool> marks;
        for (pa_List *l = s->select_list; l != nullptr; l = l->next)
            marks.push_back(static_cast<pa_Node *>(l->item)->update_mark());
        EXPECT_EQ(marks, (std::vector<bool>{false, true}));
    });
}

// The driver computes the marks itself for an updatable query, and none
// for one that is not updatable.
TEST_F(Privileges, TheDriverMarksUpdatableQueries) {
    struct Case {
        const char *text;
        std::vector<bool> marks;
    };
    const Case cases[] = {
        {"SELECT a, b FROM DBA.pt", {false, true}},
        {"SELECT a, b FROM DBA.pt FOR UPDATE", {false, true}},
        {"SELECT DISTINCT a, b FROM DBA.pt", {false, false}},
    };
    for (const Case &c : cases) {
        bool seen = false;
        with_annotated(CAROL, c.text, [&](AnnotationContext &, pa_Node *root) {
            seen = true;
            std::vector<bool> marks;
            for (pa_List *l = static_cast<pa_Select *>(root)->select_list; l != nullptr; l = l->next)
                marks.push_back(static_cast<pa_Node *>(l->item)->update_mark());
            EXPECT_EQ(marks, c.marks) << c.text;
        });
        EXPECT_TRUE(seen) << c.text;
    }
}

// A user function bound in a statement is checked for EXECUTE: refused,
// 668 naming the function; the procedure lookups come from the catalog
// services' hooks (here the fixture's: myfunc, executable by bob only).
namespace {
int g_function_handle = 0;
bool fixture_resolve(const char *name, a_procedure_shape *, void **handle) {
    if (strcasecmp(name, "myfunc") != 0 && strcasecmp(name, "DBA.myfunc") != 0) return false;
    *handle = &g_function_handle;
    g_function_handle++;
    return true;
}
void fixture_release(void *handle) { --*static_cast<int *>(handle); }
bool fixture_may_execute(void *) { return conn_current() != nullptr && conn_current()->user_id == int32_t(BOB); }
}  // namespace

TEST_F(Privileges, UserFunctionsNeedExecute) {
    ORVACatalogSupport *services = cat_catalog_services(db);
    a_catalog_support_hooks hooks = services->Hooks();
    hooks.resolve_procedure = fixture_resolve;
    hooks.release_procedure = fixture_release;
    hooks.may_execute = fixture_may_execute;
    services->SetHooks(hooks);
    Outcome refused = run_with_user(ALICE, "SELECT myfunc(a) FROM alice.at");
    EXPECT_EQ(refused.error, 668);
    EXPECT_EQ(refused.param, "You do not have permission to execute 'myfunc'");
    Outcome passed = run_with_user(BOB, "SELECT myfunc(a) FROM bob.bt");
    EXPECT_TRUE(passed.annotated) << passed.error << " " << passed.param;
    Outcome unknown = run_with_user(ALICE, "SELECT otherfunc(a) FROM alice.at");
    EXPECT_TRUE(unknown.annotated) << "a function the lookups do not know is left to execution";
    EXPECT_EQ(g_function_handle, 0) << "every procedure looked up is released";
}

// No client setting turns a check off: with every connection option set,
// refused statements are still refused and the tables still checked.
TEST_F(Privileges, NoClientOptionTurnsTheChecksOff) {
    const auto every_option_on = [](Session &session) {
        for (uint32_t r = 0; r < OPT_BUILTIN_ROWS; r++) {
            const a_option_row *row = opt_row(r);
            if (row == nullptr || row->name == nullptr || row->name[0] == 0 || opt_kind_is_text(row->kind)) continue;
            opt_set(&session.c->options, 2 * r, row->maximum > 1 ? uint32_t(row->maximum) : 1u);
        }
    };
    struct Case {
        uint32_t user;
        const char *text;
    };
    const Case cases[] = {
        {CAROL, "SELECT c FROM DBA.pt"},
        {BOB, "INSERT INTO DBA.pt (a) VALUES (1)"},
        {ALICE, "UPDATE DBA.pt SET b = 1"},
        {ALICE, "DELETE FROM DBA.pt"},
        {ALICE, "SELECT a FROM BOB.bv2"},
        {DBA, "INSERT INTO SYS.st (a) VALUES (1)"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text, 0, [&](Session &session) {
            every_option_on(session);
            session.c->user_id = int32_t(c.user);
        });
        EXPECT_TRUE(o.parsed) << c.text << " " << o.error;
        EXPECT_EQ(o.error, 668) << c.text << " " << o.param;
    }
}

// ---- audit records, the run-as user, the options' strictness --------------

namespace {

// The records the audit writes while a case runs.
class CapturingSink final : public AuditSink {
public:
    void Write(const AuditRecord &record) override { records.push_back(record); }
    std::vector<AuditRecord> records;
};

struct AuditLine {
    AuditKind kind;
    uint32_t table;   // table and column records
    uint32_t column;  // column records
    uint32_t privileges;
    int32_t owner;  // owner records
    bool granted;
    bool operator==(const AuditLine &o) const {
        return std::tie(kind, table, column, privileges, owner, granted) ==
               std::tie(o.kind, o.table, o.column, o.privileges, o.owner, o.granted);
    }
};
std::ostream &operator<<(std::ostream &out, const AuditLine &l) {
    return out << "{kind " << int(l.kind) << " table " << l.table << " column " << l.column << " privileges "
               << l.privileges << " owner " << l.owner << (l.granted ? " granted}" : " refused}");
}

}  // namespace

// While the database audits (auditing, PUBLIC) and the connection does
// (conn_auditing), each decision of a statement's check is one record:
// table privileges granted and refused, the column privilege that stands
// in for a refused table privilege, the access of a table's owner. No
// record while either option is off, inside an internal operation, or
// from the single-reference check.
TEST_F(Privileges, DecisionsAreAuditedWhileTheDatabaseAudits) {
    CapturingSink sink;
    AuditSink *before = audit_set_sink(&sink);
    const uint32_t pt = table_id("DBA", "pt");
    const uint32_t b = column_id(pt, "b");
    struct Case {
        uint32_t user;
        const char *text;
        int error;
        std::vector<AuditLine> lines;
    };
    const Case cases[] = {
        {ALICE, "SELECT a FROM DBA.pt", 715, {{AUDIT_TABLE_PRIVILEGE, pt, 0, P_SELECT, -1, true}}},
        {ALICE, "DELETE FROM DBA.pt", 668, {{AUDIT_TABLE_PRIVILEGE, pt, 0, P_DELETE, -1, false}}},
        {ALICE, "SELECT a FROM alice.at", 715, {{AUDIT_OWNER_ACCESS, 0, 0, 0, int32_t(ALICE), true}}},
        {CAROL,
         "UPDATE DBA.pt SET b = 1",
         715,
         {{AUDIT_TABLE_PRIVILEGE, pt, 0, P_UPDATE, -1, false}, {AUDIT_COLUMN_PRIVILEGE, pt, b, P_UPDATE, -1, true}}},
    };
    auto lines_of = [](const std::vector<AuditRecord> &records) {
        std::vector<AuditLine> lines;
        for (const AuditRecord &r : records) {
            lines.push_back({r.kind, r.table_id, r.column_id, r.privileges, r.owner_id, r.granted});
            EXPECT_NE(r.text.find(r.granted ? "granted" : "refused"), std::string::npos) << r.text;
        }
        return lines;
    };
    for (const Case &c : cases) {
        sink.records.clear();
        Outcome o = run(c.text, 0, [&](Session &session) {
            session.c->user_id = int32_t(c.user);
            opt_set(&session.c->options, OPT_AUDITING, 1);
        });
        EXPECT_EQ(o.error, c.error) << c.text << " " << o.param;
        EXPECT_EQ(lines_of(sink.records), c.lines) << c.text;
        for (const AuditRecord &r : sink.records) EXPECT_EQ(r.user_id, int32_t(c.user)) << c.text;
    }
    // Nothing is written while the database, the connection or the
    // operation is not audited.
    const std::function<void(Session &)> unaudited[] = {
        [](Session &) {},
        [](Session &session) {
            opt_set(&session.c->options, OPT_AUDITING, 1);
            opt_set(&session.c->options, OPT_CONN_AUDITING, 0);
        },
        [](Session &session) {
            opt_set(&session.c->options, OPT_AUDITING, 1);
            ++session.c->internal_work_depth;
        },
    };
    for (const auto &prepare : unaudited) {
        sink.records.clear();
        Outcome o = run(
            "DELETE FROM DBA.pt", 0,
            [&](Session &session) {
                session.c->user_id = int32_t(ALICE);
                prepare(session);
            },
            [](pa_Statement *, bool) { conn_current()->internal_work_depth = 0; });
        EXPECT_EQ(o.error, 668);
        EXPECT_TRUE(sink.records.empty()) << sink.records.size() << " records";
    }
    // The single-reference check writes none, granted or refused.
    sink.records.clear();
    with_annotated(CAROL, "SELECT a FROM DBA.pt", [&](AnnotationContext &c, pa_Node *root) {
        opt_set(&conn_current()->options, OPT_AUDITING, 1);
        sink.records.clear();
        pa_TableName *ref = static_cast<pa_TableName *>(static_cast<pa_Select *>(root)->table_refs->item);
        EXPECT_EQ(priv_check_table_ref(&c, ref, SEM_PRIV_SELECT), 1);
        EXPECT_EQ(priv_check_table_ref(&c, ref, SEM_PRIV_DELETE), 0);
        err_clear();
        EXPECT_TRUE(sink.records.empty()) << sink.records.size() << " records";
    });
    audit_set_sink(before);
}

// A statement run with another user's privileges (a procedure owner's)
// checks that user: its grants and its ownership decide, while a DBA
// connection stays a DBA connection whoever it runs as.
TEST_F(Privileges, ARunAsUserIsCheckedInPlaceOfTheConnectionsUser) {
    struct Case {
        uint32_t connection_user;
        int32_t run_as;
        const char *text;
        int error;
    };
    const Case cases[] = {
        {ALICE, -1, "SELECT a FROM DBA.qt", 668},
        {ALICE, int32_t(BOB), "SELECT a FROM DBA.qt", 715},
        {BOB, int32_t(ALICE), "SELECT a FROM DBA.qt", 668},
        {BOB, int32_t(ALICE), "SELECT a FROM alice.at", 715},
        {ALICE, int32_t(BOB), "SELECT a FROM alice.at", 668},
        {ALICE, int32_t(DBA), "DELETE FROM DBA.pt", 715},
        {DBA, int32_t(ALICE), "DELETE FROM DBA.pt", 715},
        {BOB, int32_t(ALICE), "INSERT INTO DBA.pt (a) VALUES (1)", 715},  // through alice's group
    };
    for (const Case &c : cases) {
        int error = 715;
        std::string param;
        in_session(db, [&](Session &session) {
            session.c->user_id = int32_t(c.connection_user);
            pa_ParseStatus status;
            a_parsed_statement *p =
                ps_parse_statement_ex(conn_current(), c.text, strlen(c.text), 0, nullptr, PS_DIALECT_ANY, 0, &status);
            ASSERT_NE(p, nullptr) << c.text;
            SemOptions options;
            options.runAsUserId = c.run_as;
            SemTableArray *array = nullptr;
            const void *heap = reinterpret_cast<const void *>(p->heap);
            const int ok = AnnotateStatement(const_cast<void *>(heap), const_cast<void *>(heap), conn_current(),
                                             nullptr, &options, false, p->root, nullptr, &array);
            error = ok ? 715 : err_current_index();
            param = error_param();
            err_clear();
            SemReleaseTableArray(array);
            SemReleaseTableList(static_cast<SemTableList *>(p->root->table_list));
            p->root->table_list = nullptr;
            ps_parse_free(p);
        });
        EXPECT_EQ(error, c.error) << c.connection_user << " as " << c.run_as << ": " << c.text << " " << param;
    }
}

// The connection's options can only make the checks stricter: with
// ansi_permissions on (the default) an UPDATE needs SELECT on the columns
// it reads; with ansi_update_constraints Cursors a cursor over two tables
// is not updatable, with Strict no change over two tables is.
TEST_F(Privileges, TheConnectionsOptionsMakeTheChecksStricter) {
    struct Case {
        uint32_t user;
        uint32_t option, value;
        const char *text;
        int error;
        const char *param;
    };
    const Case cases[] = {
        {CAROL, OPT_ANSI_PERMISSIONS, 1, "UPDATE DBA.pt SET b = 1 WHERE c = 'x'", 668,
         "You do not have permission to select from 'pt'"},
        {CAROL, OPT_ANSI_PERMISSIONS, 0, "UPDATE DBA.pt SET b = 1 WHERE c = 'x'", 715, ""},
        {CAROL, OPT_ANSI_PERMISSIONS, 1, "UPDATE DBA.pt SET b = 1 WHERE a = 2", 715, ""},  // a readable
        {DBA, OPT_ANSI_UPDATE_CONSTRAINTS, 0, "SELECT pt.a FROM DBA.pt, DBA.qt FOR UPDATE", 715, ""},
        {DBA, OPT_ANSI_UPDATE_CONSTRAINTS, 1, "SELECT pt.a FROM DBA.pt, DBA.qt FOR UPDATE", 315, ""},
        {DBA, OPT_ANSI_UPDATE_CONSTRAINTS, 1, "SELECT a FROM DBA.pt FOR UPDATE", 715, ""},
        {DBA, OPT_ANSI_UPDATE_CONSTRAINTS, 1, "UPDATE DBA.pt SET b = 1 FROM DBA.pt, DBA.qt WHERE pt.a = qt.a", 715,
         ""},
        {DBA, OPT_ANSI_UPDATE_CONSTRAINTS, 2, "UPDATE DBA.pt SET b = 1 FROM DBA.pt, DBA.qt WHERE pt.a = qt.a", 609,
         ""},
        {DBA, OPT_ANSI_UPDATE_CONSTRAINTS, 2, "SELECT pt.a FROM DBA.pt, DBA.qt FOR UPDATE", 315, ""},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text, 0, [&](Session &session) {
            session.c->user_id = int32_t(c.user);
            opt_set(&session.c->options, c.option, c.value);
        });
        EXPECT_EQ(o.error, c.error) << c.text << " with option " << c.option << " = " << c.value << ": " << o.param;
        if (c.error == 668) {
            EXPECT_EQ(o.param, c.param) << c.text;
        }
    }
}

// ---- the database's own layer over its catalog rows ----------------------

namespace {

enum : uint32_t { TEAM = 7, DAVE = 8, ERIN = 9, CREW = 10, ROOT = 11 };

struct CatalogUser {
    uint32_t id;
    const char *name;
    std::vector<const char *> authorities;
};
// The users the rows add to SYS and DBA (whom the created database has).
const CatalogUser kCatalogUsers[] = {
    {ALICE, "alice", {}}, {BOB, "bob", {}},        {CAROL, "carol", {}},          {STAFF, "staff", {"GROUP"}},
    {TEAM, "team", {"GROUP"}}, {DAVE, "dave", {}}, {ERIN, "erin", {"RESOURCE"}}, {CREW, "crew", {"GROUP"}},
    {ROOT, "root", {"DBA"}},
};
// Memberships (group, member): alice in staff; team in staff; dave, erin
// and crew in team; team in crew (a cycle the closure must end).
const std::pair<uint32_t, uint32_t> kMemberships[] = {
    {STAFF, ALICE}, {STAFF, TEAM}, {TEAM, DAVE}, {TEAM, ERIN}, {TEAM, CREW}, {CREW, TEAM},
};
// Grants only the rows give, beside kGrants: team may read qt and grant it
// on; alice may read erin's view over qt; carol may insert into qt (written
// in lower case).
struct ExtraGrant {
    uint32_t grantee;
    int32_t owner;
    const char *table;
    const char *letters;  // selectauth .. referenceauth
};
const ExtraGrant kExtraGrants[] = {
    {TEAM, int32_t(DBA), "qt", "GNNNNNN"},
    {ALICE, int32_t(ERIN), "ev", "YNNNNNN"},
    {CAROL, int32_t(DBA), "qt", "nyNnNNN"},
};

const UserCase kCatalogCases[] = {
    // Through team, which belongs to staff (INSERT) and holds SELECT on qt.
    {DAVE, "INSERT INTO DBA.pt (a) VALUES (2)", nullptr},
    {DAVE, "SELECT a FROM DBA.qt", nullptr},
    {DAVE, "SELECT a FROM DBA.pt", "You do not have permission to select from 'pt'"},
    {DAVE, "DELETE FROM DBA.qt", "You do not have permission to delete from 'qt'"},
    // erin reads her own view with her group's SELECT; alice, granted the
    // view, is refused: erin holds grant option on qt only through a group.
    {ERIN, "SELECT a FROM erin.ev", nullptr},
    {ALICE, "SELECT a FROM erin.ev", "You do not have permission to select from 'ev'"},
    // Lower-case letters are grants as well.
    {CAROL, "INSERT INTO DBA.qt (a) VALUES (1)", nullptr},
    {CAROL, "DELETE FROM DBA.qt", "You do not have permission to delete from 'qt'"},
    // A user with DBA authority by its row; a user without reads nothing of
    // the system user's.
    {ROOT, "INSERT INTO DBA.pt (a) VALUES (3)", nullptr},
    {ROOT, "DELETE FROM alice.at", nullptr},
    {ROOT, "INSERT INTO SYS.st (a) VALUES (1)", "You do not have permission to insert into 'st'"},
    {DBA, "DELETE FROM alice.at", nullptr},
    {BOB, "SELECT a FROM SYS.st", "You do not have permission to select from 'st'"},
    // EXECUTE of a procedure in FROM and of a user function: its creator,
    // a DBA, a grantee and a member of a grantee group may; others not.
    {DBA, "SELECT x FROM pr()", nullptr},
    {ROOT, "SELECT x FROM DBA.pr()", nullptr},
    {BOB, "SELECT x, y FROM pr() AS p", nullptr},
    {DAVE, "SELECT x FROM pr()", nullptr},
    {ALICE, "SELECT x FROM pr()", "You do not have permission to execute 'pr'"},
    {CAROL, "SELECT x FROM DBA.pr() WHERE x > 1", "You do not have permission to execute 'DBA.pr'"},
    {BOB, "SELECT pr(a) FROM bob.bt", nullptr},
    {ALICE, "SELECT pr(a) FROM alice.at", "You do not have permission to execute 'pr'"},
    // An inlined procedure's query reads with its owner's privileges: bob
    // may execute pq, which reads DBA.t, a table bob may not read himself.
    {BOB, "SELECT a FROM DBA.pq()", nullptr},
    {BOB, "SELECT a FROM DBA.t", "You do not have permission to select from 't'"},
    {ALICE, "SELECT a FROM DBA.pq()", "You do not have permission to execute 'DBA.pq'"},
    // Inside a view the view's owner calls the procedure.
    {ALICE, "SELECT x FROM BOB.bpv", nullptr},
    {ALICE, "SELECT x FROM CAROL.cpv", "You do not have permission to execute 'DBA.pr'"},
    {CAROL, "SELECT x FROM CAROL.cpv", "You do not have permission to execute 'DBA.pr'"},
    {BOB, "SELECT x FROM BOB.bpv", nullptr},
    // A user the catalog does not know is refused.
    {77, "SELECT a FROM DBA.pt", "You do not have permission to select from 'pt'"},
};

}  // namespace

// The users, memberships, authorities and grants as catalog rows, written
// once through the catalog cursor and committed; the checks ask the layer
// and users' catalog the database start installed.
class CatalogGrants : public PrivilegeTables {
protected:
    static void SetUpTestSuite() {
        PrivilegeTables::SetUpTestSuite();
        static bool written = false;
        if (written) return;
        written = true;
        in_session(db, [&](Session &s) {
            s.begin();
            make_view(s, "ev", "SELECT a, e FROM DBA.qt", ERIN);
            make_triggered_objects(s);
            for (const CatalogUser &u : kCatalogUsers) {
                const uint64_t object_id = cat_alloc_object_id(db, OBJECT_KIND_USER, 1);
                insert(CATID_ISYSUSER, [&](a_catalog_cursor *c) {
                    catcur_set_column_data(c, SYSUSER_USER_ID, u.id);
                    catcur_set_column_bigint(c, SYSUSER_OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
                    catcur_set_column_string(c, SYSUSER_USER_NAME, u.name);
                    catcur_set_column_null(c, SYSUSER_PASSWORD);
                });
                for (const char *a : u.authorities) insert_authority(u.id, a);
            }
            for (const auto &m : kMemberships) insert_membership(m.first, m.second);
            // kGrants: one table row per grantee and table (a column grant
            // writes its table row with updatecols, as GRANT UPDATE (col)
            // does, and its column rows).
            std::map<std::pair<uint32_t, uint32_t>, std::string> rows;
            struct Column {
                uint32_t table, grantee, column, privilege;
                bool grantable;
            };
            std::vector<Column> columns;
            for (const GrantRow &g : kGrants) {
                const uint32_t table = table_id_in_session(g.owner, g.table);
                std::string &letters = rows[{table, g.grantee}];
                if (letters.empty()) letters = "NNNNNNN";
                if (g.column != nullptr) {
                    columns.push_back({table, g.grantee, column_id_in_session(table, g.column), g.privileges,
                                       g.with_grant});
                    if (g.privileges == P_UPDATE) letters[4] = 'Y';
                    continue;
                }
                const int position = g.privileges == P_SELECT ? 0 : g.privileges == P_INSERT ? 1
                                     : g.privileges == P_DELETE ? 2 : 3;
                letters[size_t(position)] = g.with_grant ? 'G' : 'Y';
            }
            for (const ExtraGrant &g : kExtraGrants) {
                int status = 0;
                int32_t owners[2] = {g.owner, -1};
                TableDef *t = cat_find_table_by_name(owners, g.table, false, false, &status);
                ASSERT_NE(t, nullptr) << g.table;
                rows[{t->table_id, g.grantee}] = g.letters;
                t->Release();
            }
            for (const auto &r : rows) insert_table_grant(r.first.first, r.first.second, DBA, r.second.c_str());
            for (const Column &c : columns)
                insert(CATID_ISYSCOLPERM, [&](a_catalog_cursor *cur) {
                    catcur_set_column_data(cur, SYSCOLPERM_TABLE_ID, c.table);
                    catcur_set_column_data(cur, SYSCOLPERM_GRANTEE, c.grantee);
                    catcur_set_column_data(cur, SYSCOLPERM_GRANTOR, DBA);
                    catcur_set_column_data(cur, SYSCOLPERM_COLUMN_ID, c.column);
                    catcur_set_column_data(cur, SYSCOLPERM_PRIVILEGE_TYPE, c.privilege);
                    catcur_set_column_string(cur, SYSCOLPERM_IS_GRANTABLE, c.grantable ? "Y" : "N");
                });
            // EXECUTE of DBA's procedure pr: bob's own, team's; of pq: bob's.
            const std::pair<uint32_t, uint32_t> executes[] = {
                {kProcedureId, BOB}, {kProcedureId, TEAM}, {kInlinedProcedureId, BOB}};
            for (const auto &e : executes)
                insert(CATID_ISYSPROCPERM, [&](a_catalog_cursor *c) {
                    catcur_set_column_data(c, SYSPROCPERM_PROC_ID, e.first);
                    catcur_set_column_data(c, SYSPROCPERM_GRANTEE, e.second);
                });
            EXPECT_FALSE(err_pending()) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }

    // Views and a table with triggers (ISYSTRIGGER rows; their bodies are
    // never read here): bob's views btv (INSTEAD OF DELETE) and btv2 (none)
    // over DBA.pt, DBA's tv (INSTEAD OF INSERT), tvc WITH CHECK OPTION
    // (INSTEAD OF UPDATE) and tdv DISTINCT (INSTEAD OF DELETE), the table
    // trg (BEFORE INSERT, AFTER UPDATE of the statement, INSTEAD OF DELETE
    // of the statement) and the view trgv over it; alice may delete from
    // btv and btv2.
    static void make_triggered_objects(Session &s) {
        make_view(s, "btv", "SELECT a, b FROM DBA.pt", BOB);
        make_view(s, "btv2", "SELECT a, b FROM DBA.pt", BOB);
        make_view(s, "tv", "SELECT a, b FROM DBA.pt", DBA);
        make_view(s, "tvc", "CREATE VIEW tvc AS SELECT a, b FROM DBA.pt WHERE b > 0 WITH CHECK OPTION", DBA);
        make_view(s, "tdv", "SELECT DISTINCT a FROM DBA.pt", DBA);
        int status = 0;
        TableDef *trg = ddl_create_table(s.c, "trg", DBA, {{"a", D_INT, 0, false}}, &status);
        ASSERT_NE(trg, nullptr) << status;
        trg->Release();
        make_view(s, "trgv", "SELECT a FROM DBA.trg", DBA);
        struct Trigger {
            int32_t owner;
            const char *table;
            char event, timing;
        };
        const Trigger triggers[] = {
            {BOB, "btv", 'D', 'I'}, {DBA, "tv", 'I', 'I'},  {DBA, "tvc", 'U', 'I'}, {DBA, "tdv", 'D', 'I'},
            {DBA, "trg", 'I', 'B'}, {DBA, "trg", 'U', 'S'}, {DBA, "trg", 'D', 'K'},
        };
        uint32_t id = 1;
        for (const Trigger &t : triggers) {
            int32_t owners[2] = {t.owner, -1};
            TableDef *def = cat_find_table_by_name(owners, t.table, false, false, &status);
            ASSERT_NE(def, nullptr) << t.table;
            const uint32_t table = def->table_id;
            def->Release();
            insert(CATID_ISYSTRIGGER, [&](a_catalog_cursor *c) {
                const char event[2] = {t.event, 0}, timing[2] = {t.timing, 0};
                catcur_set_column_data(c, SYSTRIGGER_TRIGGER_ID, id);
                catcur_set_column_data(c, SYSTRIGGER_TABLE_ID, table);
                catcur_set_column_bigint(c, SYSTRIGGER_OBJECT_ID, 96000 + id, 0);
                catcur_set_column_string(c, SYSTRIGGER_EVENT, event);
                catcur_set_column_string(c, SYSTRIGGER_TRIGGER_TIME, timing);
                catcur_set_column_data(c, SYSTRIGGER_TRIGGER_ORDER, id);
                for (uint32_t n : {uint32_t(SYSTRIGGER_FOREIGN_TABLE_ID), uint32_t(SYSTRIGGER_FOREIGN_KEY_ID),
                                   uint32_t(SYSTRIGGER_REFERENTIAL_ACTION), uint32_t(SYSTRIGGER_TRIGGER_DEFN)})
                    catcur_set_column_null(c, n);
                const std::string name = std::string("trigger_") + std::to_string(id);
                catcur_set_column_string(c, SYSTRIGGER_TRIGGER_NAME, name.c_str());
            });
            id++;
        }
        for (const char *view : {"btv", "btv2"})
            insert_table_grant(table_id_in_session("BOB", view), ALICE, BOB, "NNYNNNN");
        // bob's view bqv over DBA.qt with its columns' rows (a, e), and
        // carol's column grants on it from bob: UPDATE of e, SELECT of a.
        // Views calling DBA's procedure pr: bob's (bob may execute it) and
        // carol's (she may not); alice may read both.
        make_view(s, "bpv", "SELECT x FROM DBA.pr()", BOB);
        make_view(s, "cpv", "SELECT x FROM DBA.pr()", CAROL);
        insert_table_grant(table_id_in_session("BOB", "bpv"), ALICE, BOB, "YNNNNNN");
        insert_table_grant(table_id_in_session("CAROL", "cpv"), ALICE, CAROL, "YNNNNNN");
        make_view(s, "bqv", "SELECT a, e FROM DBA.qt", BOB);
        const uint32_t bqv = table_id_in_session("BOB", "bqv");
        give_view_columns(bqv, {"a", "e"});
        for (const auto &g : {std::make_pair("e", uint32_t(P_UPDATE)), std::make_pair("a", uint32_t(P_SELECT))})
            insert_column_grant(bqv, CAROL, BOB, column_id_in_session(bqv, g.first), g.second, false);
    }
    // The ISYSTABCOL rows of a view's INT columns, read into its definition.
    static void give_view_columns(uint32_t view, const std::vector<const char *> &names) {
        TableDef *tabcol = db->catalog.pinned[CATID_ISYSTABCOL];
        ASSERT_NE(tabcol, nullptr);
        for (uint32_t i = 0; i < names.size(); i++) {
            a_catalog_cursor *c = catcur_create(tabcol, 0);
            catcur_set_column_data(c, 0, view);
            catcur_set_column_data(c, 1, i + 1);
            catcur_set_column_data(c, 2, uint32_t(val_domain(int(D_INT)).catalog_id));
            catcur_set_column_string(c, 3, "Y");
            catcur_set_column_data(c, 4, 4);
            catcur_set_column_data(c, 5, 0);
            const uint64_t object = 98000 + uint64_t(view) * 10 + i;
            catcur_set_column_bigint(c, 6, uint32_t(object), uint32_t(object >> 32));
            catcur_set_column_null(c, 7);
            catcur_set_column_string(c, 8, names[i]);
            catcur_set_column_null(c, 9);
            catcur_set_column_null(c, 10);
            catcur_set_column_string(c, 11, "R");
            catcur_set_column_data(c, 12, 0);
            catcur_set_column_data(c, 13, 1);
            for (uint32_t n = 14; n <= 16; ++n) catcur_set_column_null(c, n);
            EXPECT_TRUE(catcur_insert_row(c, ddl_catalog_row_log(db), 0) != 0) << err_current_index();
            catcur_free(c);
        }
        TableDef *def = cat_table_find_loaded(db, view);
        ASSERT_NE(def, nullptr);
        if (def->columns == nullptr) {
            EXPECT_TRUE(cat_table_read_columns(def));
        }
        EXPECT_EQ(def->column_count, uint32_t(names.size()));
        def->Release();
    }
    static void insert_column_grant(uint32_t table, uint32_t grantee, uint32_t grantor, uint32_t column,
                                    uint32_t privilege, bool grantable) {
        insert(CATID_ISYSCOLPERM, [&](a_catalog_cursor *cur) {
            catcur_set_column_data(cur, SYSCOLPERM_TABLE_ID, table);
            catcur_set_column_data(cur, SYSCOLPERM_GRANTEE, grantee);
            catcur_set_column_data(cur, SYSCOLPERM_GRANTOR, grantor);
            catcur_set_column_data(cur, SYSCOLPERM_COLUMN_ID, column);
            catcur_set_column_data(cur, SYSCOLPERM_PRIVILEGE_TYPE, privilege);
            catcur_set_column_string(cur, SYSCOLPERM_IS_GRANTABLE, grantable ? "Y" : "N");
        });
    }

    // One catalog row, the columns set by the body, written as DDL writes.
    static void insert(uint32_t table, const std::function<void(a_catalog_cursor *)> &set) {
        TableDef *t = cat_catalog_table(db, table);
        ASSERT_NE(t, nullptr) << "catalog table " << table;
        a_catalog_cursor *c = catcur_create(t, 0);
        set(c);
        EXPECT_NE(catcur_insert_row(c, ddl_catalog_row_log(db), 0), 0) << table << " " << err_current_index();
        catcur_free(c);
        t->Release();
    }
    static void insert_authority(uint32_t user, const char *authority) {
        insert(CATID_ISYSUSERAUTHORITY, [&](a_catalog_cursor *c) {
            catcur_set_column_data(c, SYSUSERAUTHORITY_USER_ID, user);
            catcur_set_column_string(c, SYSUSERAUTHORITY_AUTH, authority);
        });
    }
    static void insert_membership(uint32_t group, uint32_t member) {
        insert(CATID_ISYSGROUP, [&](a_catalog_cursor *c) {
            catcur_set_column_data(c, SYSGROUP_GROUP_ID, group);
            catcur_set_column_data(c, SYSGROUP_GROUP_MEMBER, member);
        });
    }
    // An ISYSTABLEPERM row: letters for selectauth .. referenceauth.
    static void insert_table_grant(uint32_t table, uint32_t grantee, uint32_t grantor, const char *letters) {
        static const uint32_t kColumns[] = {SYSTABLEPERM_SELECTAUTH, SYSTABLEPERM_INSERTAUTH,
                                            SYSTABLEPERM_DELETEAUTH, SYSTABLEPERM_UPDATEAUTH,
                                            SYSTABLEPERM_UPDATECOLS, SYSTABLEPERM_ALTERAUTH,
                                            SYSTABLEPERM_REFERENCEAUTH};
        insert(CATID_ISYSTABLEPERM, [&](a_catalog_cursor *c) {
            catcur_set_column_data(c, SYSTABLEPERM_STABLE_ID, table);
            catcur_set_column_data(c, SYSTABLEPERM_GRANTEE, grantee);
            catcur_set_column_data(c, SYSTABLEPERM_GRANTOR, grantor);
            for (size_t i = 0; i < 7; i++) {
                const char letter[2] = {letters[i], 0};
                catcur_set_column_string(c, kColumns[i], letter);
            }
        });
    }
    // Deletes the rows of the catalog table whose columns equal the keys.
    static int delete_rows(uint32_t table, const std::vector<std::pair<uint32_t, uint32_t>> &keys) {
        TableDef *t = cat_catalog_table(db, table);
        if (t == nullptr) return -1;
        a_catalog_cursor *c = catcur_create(t, 0);
        for (const auto &k : keys) catcur_set_key(c, k.first, k.second);
        int n = 0;
        while (catcur_fetch_next(c) == 1) {
            if (catcur_delete_row(c, ddl_catalog_row_log(db), 0) == 0) break;
            n++;
        }
        catcur_free(c);
        t->Release();
        return n;
    }
    static uint32_t table_id_in_session(const char *owner, const char *name) {
        const FixtureUser *u = user_named(owner);
        int status = 0;
        int32_t owners[2] = {u != nullptr ? int32_t(u->id) : -1, -1};
        TableDef *t = cat_find_table_by_name(owners, name, false, false, &status);
        EXPECT_NE(t, nullptr) << name;
        if (t == nullptr) return 0;
        const uint32_t id = t->table_id;
        t->Release();
        return id;
    }
    static uint32_t column_id_in_session(uint32_t table, const char *column) {
        TableDef *t = cat_find_table(db, table, 0, false, false);
        if (t == nullptr) return ~0u;
        a_column_def *col = nullptr;
        uint32_t id = ~0u;
        if (t->FindColumnByName(column, &col) && col != nullptr) id = col->column_id();
        t->Release();
        return id;
    }

    void SetUp() override {
        PrivilegeTables::SetUp();
        ASSERT_EQ(user_permission_layer(), cat_permission_layer()) << "the database start installs the layer";
        ASSERT_NE(user_database_resolver(), nullptr);
    }
};

// The fixture's table of cases gives the same answers through the rows,
// and the cases only rows can give (groups of groups, grant options held
// only through a group, lower-case letters, authorities by row).
TEST_F(CatalogGrants, UsersPassOrAreRefusedNamingThePrivilege) {
    run_cases(kUserCases, sizeof kUserCases / sizeof kUserCases[0]);
    run_cases(kCatalogCases, sizeof kCatalogCases / sizeof kCatalogCases[0]);
}

// The layer's answers: privileges of several grantors add up; a grant
// option counts only from the user's own rows; on a catalog table only
// SELECT is held; a column grant is of its column alone.
TEST_F(CatalogGrants, TheLayerAddsUpRowsAndKeepsGrantOptionsOwn) {
    const uint32_t qt = table_id("DBA", "qt"), pt = table_id("DBA", "pt");
    const uint32_t b = column_id(pt, "b"), c_column = column_id(pt, "c");
    in_session(db, [&](Session &s) {
        s.begin();
        insert_table_grant(qt, DAVE, BOB, "NNNYNNN");         // UPDATE from bob
        insert_table_grant(1, DAVE, SYS, "YYNNNNN");          // SELECT, INSERT on ISYSTAB
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
    in_session(db, [&](Session &) {
        UserDef *dave = nullptr, *alice = nullptr, *carol = nullptr;
        ASSERT_TRUE(FindUserById(user_current_database(), DAVE, &dave));
        ASSERT_TRUE(FindUserById(user_current_database(), ALICE, &alice));
        ASSERT_TRUE(FindUserById(user_current_database(), CAROL, &carol));
        auto rights = [](uint32_t privileges, uint32_t grant) { return privileges | (grant << 16); };
        struct Case {
            UserDef *user;
            uint32_t table, rights;
            bool held;
        };
        const Case cases[] = {
            {dave, qt, rights(P_SELECT | P_UPDATE, 0), true},   // team's SELECT and bob's UPDATE
            {dave, qt, rights(P_SELECT, P_SELECT), false},      // team's grant option is not dave's
            {dave, qt, rights(P_UPDATE, 0), true},
            {dave, qt, rights(P_DELETE, 0), false},
            {dave, pt, rights(P_INSERT, 0), true},              // staff, through team
            {dave, 1, rights(P_SELECT, 0), true},
            {dave, 1, rights(P_INSERT, 0), false},
            {alice, pt, rights(P_SELECT | P_INSERT, 0), true},  // her own and staff's
            {alice, pt, rights(P_INSERT, P_INSERT), false},
            {carol, pt, rights(P_UPDATE, 0), false},            // updatecols is no table UPDATE
        };
        for (const Case &c : cases)
            EXPECT_EQ(c.user->CheckObjectPermission(CAT_OBJECT_KIND_TABLE, c.table, c.rights), c.held)
                << c.user->UserName() << " table " << c.table << " rights " << std::hex << c.rights;
        EXPECT_TRUE(carol->CheckColumnPermission(pt, b, rights(P_UPDATE, 0)));
        EXPECT_FALSE(carol->CheckColumnPermission(pt, b, rights(P_UPDATE, P_UPDATE)));
        EXPECT_FALSE(carol->CheckColumnPermission(pt, c_column, rights(P_UPDATE, 0)));
        EXPECT_FALSE(dave->CheckObjectPermission(CAT_OBJECT_KIND_TABLE + 1, qt, rights(P_SELECT, 0)))
            << "no other kind of object is granted";
        EXPECT_EQ(cat_user_group_closure(conn_current()->database, DAVE),
                  (std::vector<uint32_t>{DAVE, TEAM, STAFF, CREW}));
        EXPECT_TRUE(dave->HasAuthority(USER_AUTH_ANY));
        EXPECT_FALSE(dave->HasAuthority(USER_AUTH_DBA));
        dave->Release();
        alice->Release();
        carol->Release();
    });
    in_session(db, [&](Session &s) {
        s.begin();
        EXPECT_EQ(delete_rows(CATID_ISYSTABLEPERM, {{SYSTABLEPERM_STABLE_ID, qt}, {SYSTABLEPERM_GRANTEE, DAVE},
                                                    {SYSTABLEPERM_GRANTOR, BOB}}),
                  1);
        EXPECT_EQ(delete_rows(CATID_ISYSTABLEPERM, {{SYSTABLEPERM_STABLE_ID, 1}, {SYSTABLEPERM_GRANTEE, DAVE}}), 1);
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
}

// A change of the rows shows at the next statement: nothing is cached to go
// stale. A grant, a membership and an authority, each given and taken back.
TEST_F(CatalogGrants, ChangedRowsDecideTheNextStatement) {
    const uint32_t qt = table_id("DBA", "qt");
    const char *const kDelete = "DELETE FROM DBA.qt";
    const char *const kRefused = "You do not have permission to delete from 'qt'";
    struct Step {
        const char *what;
        std::function<void()> give, take;
    };
    const Step steps[] = {
        // Beside bob's SELECT on qt from DBA, DELETE from another grantor.
        {"a table grant", [&] { insert_table_grant(qt, BOB, ALICE, "NNYNNNN"); },
         [&] { delete_rows(CATID_ISYSTABLEPERM, {{SYSTABLEPERM_STABLE_ID, qt}, {SYSTABLEPERM_GRANTEE, BOB},
                                                 {SYSTABLEPERM_GRANTOR, ALICE}}); }},
        {"a membership", [&] { insert_membership(CREW, BOB); },
         [&] { delete_rows(CATID_ISYSGROUP, {{SYSGROUP_GROUP_ID, CREW}, {SYSGROUP_GROUP_MEMBER, BOB}}); }},
        {"an authority", [&] { insert_authority(BOB, "DBA"); },
         [&] { delete_rows(CATID_ISYSUSERAUTHORITY, {{SYSUSERAUTHORITY_USER_ID, BOB}}); }},
    };
    // Members of crew may delete from qt while this grant is there.
    in_session(db, [&](Session &s) {
        s.begin();
        insert_table_grant(qt, CREW, DBA, "NNYNNNN");
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
    for (const Step &step : steps) {
        Outcome before = run_with_user(BOB, kDelete);
        EXPECT_EQ(before.error, 668) << step.what;
        EXPECT_EQ(before.param, kRefused) << step.what;
        in_session(db, [&](Session &s) {
            s.begin();
            step.give();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
        Outcome given = run_with_user(BOB, kDelete);
        EXPECT_TRUE(given.annotated) << step.what << ": " << given.error << " " << given.param;
        in_session(db, [&](Session &s) {
            s.begin();
            step.take();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
        Outcome taken = run_with_user(BOB, kDelete);
        EXPECT_EQ(taken.error, 668) << step.what << " taken back";
    }
    in_session(db, [&](Session &s) {
        s.begin();
        delete_rows(CATID_ISYSTABLEPERM, {{SYSTABLEPERM_STABLE_ID, qt}, {SYSTABLEPERM_GRANTEE, CREW}});
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
}

// Triggers: a view with INSTEAD OF triggers for the statement's change is
// marked (its body's tables are then no targets), checked as a table of its
// own (the caller's privilege on the view suffices) and updatable however
// its body reads; beside a check option its triggers are 24. A cursor's
// tables carry their INSERT, UPDATE and DELETE trigger marks, those inside
// views too.
TEST_F(CatalogGrants, TriggersOfViewsAndTables) {
    struct Case {
        uint32_t user;
        const char *text;
        int error;
        const char *param;
        uint8_t view_flags;  // the first reference's trigger flags
        bool body_target;    // the body's first reference is a target
    };
    const Case cases[] = {
        {DBA, "INSERT INTO DBA.tv (a, b) VALUES (1, 2)", 715, "", SEM_TRIGGER_FOR_EVENT, false},
        {DBA, "UPDATE DBA.tv SET b = 1", 715, "", 0, true},
        {DBA, "DELETE FROM DBA.tv", 715, "", 0, true},
        {DBA, "UPDATE DBA.tvc SET b = 1", 24, "tvc", 0, false},
        {DBA, "DELETE FROM DBA.tvc", 715, "", 0, true},
        {DBA, "DELETE FROM DBA.tdv", 715, "", SEM_TRIGGER_FOR_EVENT, false},
        {DBA, "DELETE FROM DBA.dv", 609, "", 0, true},
        {ALICE, "DELETE FROM BOB.btv", 715, "", SEM_TRIGGER_FOR_EVENT, false},
        {ALICE, "DELETE FROM BOB.btv2", 668, "You do not have permission to delete from 'btv2'", 0, true},
    };
    for (const Case &c : cases) {
        uint8_t flags = 0xFF;
        bool body_target = false;
        current_user_ = int32_t(c.user);
        Outcome o = run(c.text, 0, [this](Session &s) { s.c->user_id = current_user_; },
                        [&](pa_Statement *st, bool rewritten) {
                            if (rewritten) return;
                            pa_QueryHead *h = static_cast<pa_QueryHead *>(st->record);
                            if (h == nullptr || h->table_refs == nullptr) return;
                            pa_TableName *v = static_cast<pa_TableName *>(h->table_refs->item);
                            flags = v->trigger_flags;
                            pa_Select *body = FirstSelectBlock(v->derived_query);
                            if (body != nullptr && body->table_refs != nullptr)
                                body_target = (static_cast<pa_TableName *>(body->table_refs->item)->ref_flags &
                                               PA_TREF_TARGET) != 0;
                        });
        EXPECT_EQ(o.error, c.error) << c.text << " " << o.param;
        if (c.error != 715) {
            EXPECT_EQ(o.param, c.param) << c.text;
        }
        if (c.error == 715 || c.error == 609) {
            EXPECT_EQ(flags & SEM_TRIGGER_FOR_EVENT, c.view_flags) << c.text;
            EXPECT_EQ(body_target, c.body_target) << c.text;
        }
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
    // The cursor marks: trg's INSERT (before the row) and UPDATE (after the
    // statement) triggers; its INSTEAD OF DELETE of the statement is no
    // DELETE trigger before or after.
    for (const char *text : {"SELECT a FROM DBA.trg", "SELECT a FROM DBA.trgv"}) {
        with_annotated(DBA, text, [&](AnnotationContext &c, pa_Node *root) {
            priv_mark_insert_delete(&c, root);
            EXPECT_FALSE(err_pending()) << text;
            pa_TableName *t = static_cast<pa_TableName *>(static_cast<pa_Select *>(root)->table_refs->item);
            if (t->derived_query != nullptr)
                t = static_cast<pa_TableName *>(FirstSelectBlock(t->derived_query)->table_refs->item);
            EXPECT_EQ(t->trigger_flags & (SEM_TRIGGER_INSERT | SEM_TRIGGER_UPDATE | SEM_TRIGGER_DELETE),
                      SEM_TRIGGER_INSERT | SEM_TRIGGER_UPDATE)
                << text;
        });
    }
    // The question itself, per change.
    in_session(db, [&](Session &) {
        AnnotationContext c;
        c.connection = conn_current();
        int status = 0;
        int32_t owners[2] = {int32_t(DBA), -1};
        TableDef *tv = cat_find_table_by_name(owners, "tv", false, false, &status);
        TableDef *trg = cat_find_table_by_name(owners, "trg", false, false, &status);
        ASSERT_NE(tv, nullptr);
        ASSERT_NE(trg, nullptr);
        EXPECT_EQ(TableHasTriggersFor(&c, tv, E_INSERT), 1);
        EXPECT_EQ(TableHasTriggersFor(&c, tv, E_UPDATE), 0);
        EXPECT_EQ(TableHasTriggersFor(&c, trg, E_INSERT), 1);   // before each row
        EXPECT_EQ(TableHasTriggersFor(&c, trg, E_UPDATE), 0);   // after the statement
        EXPECT_EQ(TableHasTriggersFor(&c, trg, E_DELETE), 0);   // instead of the statement
        EXPECT_EQ(TableHasTriggersFor(&c, trg, E_SELECT), 0);
        tv->Release();
        trg->Release();
    });
}

// Several sessions check statements at once, as different users, while
// another grants bob DELETE on qt and takes it back again and again, and a
// user none of them met before is first looked up by all of them at once:
// every answer is the one its user's rows give (either one for bob's
// DELETE), and the users' catalog keeps one descriptor of that user.
TEST_F(CatalogGrants, ChecksRunAtOnceBesideChangingGrants) {
    enum : uint32_t { GUS = 12 };
    const uint32_t qt = table_id("DBA", "qt");
    static bool made = false;  // once, however often the case runs
    if (!made) in_session(db, [&](Session &s) {
        made = true;
        s.begin();
        insert(CATID_ISYSUSER, [&](a_catalog_cursor *c) {
            catcur_set_column_data(c, SYSUSER_USER_ID, GUS);
            catcur_set_column_bigint(c, SYSUSER_OBJECT_ID, 97011, 0);
            catcur_set_column_string(c, SYSUSER_USER_NAME, "gus");
            catcur_set_column_null(c, SYSUSER_PASSWORD);
        });
        insert_table_grant(qt, GUS, DBA, "YNNNNNN");
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
    struct Check {
        uint32_t user;
        const char *text;
        int error;  // 0: 715 or 668, as the toggled grant stands
    };
    const Check checks[] = {
        {GUS, "SELECT a FROM DBA.qt", 715},
        {GUS, "DELETE FROM DBA.qt", 668},
        {ALICE, "SELECT a FROM DBA.pt", 715},
        {CAROL, "SELECT c FROM DBA.pt", 668},
        {DAVE, "INSERT INTO DBA.pt (a) VALUES (2)", 715},
        {BOB, "DELETE FROM DBA.qt", 0},
        {ALICE, "SELECT a FROM erin.ev", 668},
        {CAROL, "UPDATE DBA.pt SET b = 1", 715},
    };
    constexpr size_t kChecks = sizeof checks / sizeof checks[0];
    constexpr int kSessions = 6, kRounds = 24, kToggles = 24;
    std::mutex lock;
    std::vector<std::string> failures;
    std::atomic<int> passed_toggled{0}, refused_toggled{0};
    auto fail = [&](const std::string &what) {
        std::lock_guard<std::mutex> hold(lock);
        failures.push_back(what);
    };
    std::vector<std::unique_ptr<Work>> works;
    for (int i = 0; i < kSessions; i++)
        works.push_back(std::make_unique<Work>([&, i] {
            if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) {
                fail("attach");
                return;
            }
            {
                Session session(db);
                for (int r = 0; r < kRounds; r++) {
                    const Check &c = checks[size_t(i + r) % kChecks];
                    session.c->user_id = int32_t(c.user);
                    pa_ParseStatus status;
                    a_parsed_statement *p = ps_parse_statement_ex(conn_current(), c.text, strlen(c.text), 0, nullptr,
                                                                  PS_DIALECT_ANY, 0, &status);
                    if (p == nullptr) {
                        fail(std::string("parse ") + c.text);
                        err_clear();
                        continue;
                    }
                    a_statement_tables *tables = nullptr;
                    ps_annotate_statement(conn_current(), p, 0, &tables);
                    const int error = err_current_index();
                    err_clear();
                    ps_release_tables(tables);
                    ps_parse_free(p);
                    if (c.error == 0 && error == 715) passed_toggled++;
                    else if (c.error == 0 && error == 668) refused_toggled++;
                    else if (error != c.error)
                        fail("user " + std::to_string(c.user) + ": " + c.text + " gave " + std::to_string(error));
                }
            }
            wrk_detach_database();
        }));
    works.push_back(std::make_unique<Work>([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) {
            fail("attach");
            return;
        }
        {
            Session session(db);
            for (int k = 0; k < kToggles; k++) {
                session.begin();
                insert_table_grant(qt, BOB, CAROL, "NNYNNNN");
                if (conn_commit_work(session.c) != LOG_COMMIT_OK) fail("commit of the grant");
                session.begin();
                if (delete_rows(CATID_ISYSTABLEPERM, {{SYSTABLEPERM_STABLE_ID, qt}, {SYSTABLEPERM_GRANTEE, BOB},
                                                      {SYSTABLEPERM_GRANTOR, CAROL}}) != 1)
                    fail("taking the grant back");
                if (conn_commit_work(session.c) != LOG_COMMIT_OK) fail("commit of the revoke");
            }
        }
        wrk_detach_database();
    }));
    for (auto &w : works) tsk_queue_deferred_call(w.get());
    // Loaded machines run slowly: wait minutes, not for ever.
    bool all = false;
    for (int minute = 0; minute < 10 && !all; minute++)
        all = tasks_test::eventually([&] {
            for (auto &w : works)
                if (w->done.load() == 0) return false;
            return true;
        });
    ASSERT_TRUE(all) << "the sessions did not end";
    for (const std::string &f : failures) ADD_FAILURE() << f;
    int toggled = 0;
    for (int i = 0; i < kSessions; i++)
        for (int r = 0; r < kRounds; r++) toggled += checks[size_t(i + r) % kChecks].error == 0;
    EXPECT_EQ(passed_toggled + refused_toggled, toggled) << "bob's DELETE passed or was refused, nothing else";
    int cached = 0;
    in_session(db, [&](Session &) {
        UserCache *users = cat_catalog_users(db)->Users();
        tsk_rwlock_shared(&users->lock);
        for (const UserDef *u = users->head; u != nullptr; u = u->next) cached += u->UserId() == GUS;
        tsk_rwlock_release(&users->lock);
    });
    EXPECT_EQ(cached, 1) << "one descriptor of gus";
    // The grant is back as it was: bob is refused.
    EXPECT_EQ(run_with_user(BOB, "DELETE FROM DBA.qt").error, 668);
}

// A column grant on a view stands in for the table privilege only while
// the view's owner may pass the columns it stands for on: carol's column
// UPDATE of bob's bqv.e and SELECT of bqv.a are refused while bob holds
// nothing of qt's columns with grant option, and pass while he does.
TEST_F(CatalogGrants, ColumnGrantsOnAViewNeedItsOwnersColumns) {
    const uint32_t qt = table_id("DBA", "qt");
    const uint32_t a = column_id(qt, "a"), e = column_id(qt, "e");
    struct Case {
        const char *text;
        uint32_t column, privilege;
        const char *refusal;
    };
    const Case cases[] = {
        {"UPDATE BOB.bqv SET e = 1", e, P_UPDATE, "You do not have permission to update 'bqv'"},
        {"SELECT a FROM BOB.bqv", a, P_SELECT, "You do not have permission to select from 'bqv'"},
    };
    for (const Case &c : cases) {
        Outcome refused = run_with_user(CAROL, c.text);
        EXPECT_EQ(refused.error, 668) << c.text;
        EXPECT_EQ(refused.param, c.refusal) << c.text;
        in_session(db, [&](Session &s) {
            s.begin();
            insert_column_grant(qt, BOB, DBA, c.column, c.privilege, true);
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
        Outcome passed = run_with_user(CAROL, c.text);
        EXPECT_TRUE(passed.annotated) << c.text << ": " << passed.error << " " << passed.param;
        in_session(db, [&](Session &s) {
            s.begin();
            EXPECT_EQ(delete_rows(CATID_ISYSCOLPERM, {{SYSCOLPERM_TABLE_ID, qt}, {SYSCOLPERM_GRANTEE, BOB},
                                                      {SYSCOLPERM_COLUMN_ID, c.column}}),
                      1);
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }
    // Without grant option bob's column UPDATE is not enough.
    in_session(db, [&](Session &s) {
        s.begin();
        insert_column_grant(qt, BOB, DBA, e, P_UPDATE, false);
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
    EXPECT_EQ(run_with_user(CAROL, "UPDATE BOB.bqv SET e = 1").error, 668);
    in_session(db, [&](Session &s) {
        s.begin();
        delete_rows(CATID_ISYSCOLPERM, {{SYSCOLPERM_TABLE_ID, qt}, {SYSCOLPERM_GRANTEE, BOB}});
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
}

// No client setting turns a check of the database's own layer off.
TEST_F(CatalogGrants, NoClientOptionTurnsTheChecksOff) {
    struct Case {
        uint32_t user;
        const char *text;
    };
    const Case cases[] = {
        {CAROL, "SELECT c FROM DBA.pt"}, {BOB, "INSERT INTO DBA.pt (a) VALUES (1)"},
        {ALICE, "DELETE FROM DBA.pt"},   {ALICE, "SELECT a FROM erin.ev"},
        {ROOT, "INSERT INTO SYS.st (a) VALUES (1)"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text, 0, [&](Session &session) {
            for (uint32_t r = 0; r < OPT_BUILTIN_ROWS; r++) {
                const a_option_row *row = opt_row(r);
                if (row == nullptr || row->name == nullptr || row->name[0] == 0 || opt_kind_is_text(row->kind))
                    continue;
                opt_set(&session.c->options, 2 * r, row->maximum > 1 ? uint32_t(row->maximum) : 1u);
            }
            session.c->user_id = int32_t(c.user);
        });
        EXPECT_TRUE(o.parsed) << c.text << " " << o.error;
        EXPECT_EQ(o.error, 668) << c.text << " " << o.param;
    }
}

}  // namespace annotation_test
