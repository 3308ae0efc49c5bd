// Table privileges and updatability against a users-and-grants fixture:
// users (the system user, DBA, alice, bob, carol) and a group (staff, with
// alice in it), table and column grants with and without grant option,
// views owned by others, a table of the system user and a catalog table.
// The users' catalog and the permission layer of the fixture answer from
// these rows (the engine's layer over the grant rows of the catalog is the
// same interface). Every case runs as one user and either passes or ends
// with 668 naming the privilege and the table.
#include <strings.h>

#include <map>
#include <set>
#include <tuple>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/name_cache.h"
#include "engine/ddl/options.h"
#include "engine/values/user_def.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/messages/tres_res_file.h"
#include "tests/engine/annotation/annotate_fixture.h"

namespace annotation_test {
namespace {

enum : uint32_t { SYS = 0, DBA = 1, ALICE = 2, BOB = 3, CAROL = 4, STAFF = 5 };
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

FixtureUsers *g_users = nullptr;
UserDatabase *fixture_users() { return g_users; }

bool fixture_user_by_name(const char *name, int32_t *id) {
    const FixtureUser *u = user_named(name);
    if (u == nullptr) return false;
    *id = int32_t(u->id);
    return true;
}

}  // namespace

class Privileges : public Annotate {
protected:
    static FixtureGrants grants;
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
        const uint32_t bv_id = table_id("BOB", "bv"), bv2_id = table_id("BOB", "bv2");
        grants.grant(ALICE, pt_id, P_SELECT, false);
        grants.grant(STAFF, pt_id, P_INSERT, false);
        grants.grant(CAROL, pt_id, P_UPDATE, false, column_id(pt_id, "b"));
        grants.grant(BOB, pt_id, P_SELECT, true);
        grants.grant(BOB, qt_id, P_SELECT, false);
        grants.grant(ALICE, bv_id, P_SELECT, false);
        grants.grant(ALICE, bv2_id, P_SELECT, false);
    }
    void TearDown() override {
        msg_set_server_catalog(nullptr);
        cat_catalog_services(db)->SetHooks(saved_hooks_);
        user_set_permission_layer(nullptr);
        user_set_database_resolver(nullptr);
        g_users = nullptr;
        delete users_;
    }

    // Runs the statement as the user.
    Outcome run_with_user(uint32_t user, const char *text) {
        current_user_ = int32_t(user);
        Outcome o = run(text, 0, [this](Session &s) { s.c->user_id = current_user_; });
        return o;
    }

    static uint32_t table_id(const char *owner, const char *name) {
        uint32_t id = 0;
        in_session(db, [&](Session &) {
            int status = 0;
            int32_t users[2] = {-1, -1};
            fixture_user_by_name(owner, &users[0]);
            TableDef *t = cat_find_table_by_name(users, name, false, false, &status);
            if (t != nullptr) {
                id = t->table_id;
                t->Release();
            }
        });
        EXPECT_NE(id, 0u) << name;
        return id;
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

    FixtureUsers *users_ = nullptr;
    a_catalog_support_hooks saved_hooks_;
    int32_t current_user_ = -1;
};

FixtureGrants Privileges::grants;
uint32_t Privileges::pt_id = 0;
uint32_t Privileges::qt_id = 0;

TEST_F(Privileges, UsersPassOrAreRefusedNamingThePrivilege) {
    struct Case {
        uint32_t user;
        const char *text;
        const char *refusal;  // null: passes
    };
    const Case cases[] = {
        {ALICE, "SELECT a FROM DBA.pt", nullptr},
        {BOB, "SELECT a FROM DBA.qt WHERE e > 1", nullptr},
        {CAROL, "SELECT a FROM DBA.pt", "You do not have permission to select from 'pt'"},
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
        {CAROL, "INSERT INTO carol.ct SELECT a, b FROM DBA.pt", "You do not have permission to select from 'pt'"},
        // Views of another user: the caller needs the view; its owner needs
        // the tables inside with grant option.
        {ALICE, "SELECT a FROM BOB.bv", nullptr},
        {ALICE, "SELECT a FROM BOB.bv2", "You do not have permission to select from 'bv2'"},
        {CAROL, "SELECT a FROM BOB.bv", "You do not have permission to select from 'bv'"},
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
    for (const Case &c : cases) {
        Outcome o = run_with_user(c.user, c.text);
        ASSERT_TRUE(o.parsed) << c.text << " " << o.error;
        if (c.refusal == nullptr) {
            EXPECT_TRUE(o.annotated) << "user " << c.user << ": " << c.text << " error " << o.error << " " << o.param;
        } else {
            EXPECT_FALSE(o.annotated) << "user " << c.user << ": " << c.text;
            EXPECT_EQ(o.error, 668) << "user " << c.user << ": " << c.text;
            EXPECT_EQ(o.param, c.refusal) << "user " << c.user << ": " << c.text;
        }
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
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

}  // namespace annotation_test
