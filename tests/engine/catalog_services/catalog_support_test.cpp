// Dbspace objects and the catalog services: a dbspace object read from its
// ISYSFILE row (by id, by name, none for a missing row) with its reference
// count and extension texts; the services hand out one listed object per
// dbspace, find servers and logins, walk the tables in id order, check a
// procedure's parameters, tell whether a file is open, and sum the file
// pages.
#include <fstream>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/catalog_user_types.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/row_services.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/parser/parser.h"
#include "engine/parser/statement_kinds.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "engine/catalog/remote_password.h"
#include "engine/catalog/remote_server.h"
#include "engine/catalog/sysfile_cursor.h"
#include "engine/request/request_error.h"
#include "engine/store/database_file.h"
#include "tests/engine/catalog_services/catalog_fixture.h"

namespace {

using catalog_test::CatalogTables;
using catalog_test::D_INT;

class CatalogSupport : public CatalogTables {
protected:
    // Needs an open transaction, so each caller runs begin() first. Ids 0 and 3 are stored, which
    // leaves 9 and the name "nowhere" free for the lookups that must miss. The fourth value is the
    // store type, 2 for "extra".
    void store_files() {
        insert(CATID_ISYSFILE, {I(0), S("/data/main.odb"), S("system"), I(1), N()});
        insert(CATID_ISYSFILE, {I(3), S("/data/extra.odb"), S("extra"), I(2), N()});
    }
};

TEST_F(CatalogSupport, DbspaceObjectsReadTheirRow) {
    session([&](table_test::Session &s) {
        s.begin();
        store_files();
        // The constructor returns an object even when no row matches, so found() has to be asked
        // first. The object still has to be disposed of on a miss.
        auto *missing = new SysfileCursor(db, "nowhere");
        EXPECT_FALSE(missing->found());
        EXPECT_EQ(missing->FileName(), nullptr);
        EXPECT_EQ(missing->DbspaceName(), nullptr);
        // Disposes of the object directly, without going through the reference count that the
        // later objects use.
        missing->DeleteThis();

        // The uint16_t argument selects the lookup by id; the text argument above selected the
        // lookup by name.
        auto *f = new SysfileCursor(db, uint16_t(3));
        ASSERT_TRUE(f->found());
        EXPECT_EQ(f->FileId(), 3);
        EXPECT_STREQ(f->FileName(), "/data/extra.odb");
        EXPECT_STREQ(f->DbspaceName(), "extra");
        EXPECT_EQ(f->StoreType(), 2);
        EXPECT_EQ(f->Query(), 1);
        EXPECT_EQ(f->Reserved(), 0);
        // The extension values start at zero and null, and reading the row does not mark the
        // object changed. Only after the setters below does changed() turn true.
        EXPECT_EQ(f->ExtensionA(), 0u);
        EXPECT_EQ(f->ExtensionShortText(), nullptr);
        EXPECT_FALSE(f->changed());
        // Forty characters go in and the first 30 come back, so a longer short text is cut without
        // an error.
        f->SetExtensionShortText("0123456789012345678901234567890123456789");
        EXPECT_STREQ(f->ExtensionShortText(), "012345678901234567890123456789");
        // The long text has its own limit: 200 characters are cut to 128.
        f->SetExtensionLongText(std::string(200, 'L').c_str());
        EXPECT_EQ(strlen(f->ExtensionLongText()), 128u);
        // A value above 32 bits: a 32-bit field would return 0 here.
        f->SetExtensionB(1ull << 40);
        f->SetExtensionD(7);
        EXPECT_EQ(f->ExtensionB(), 1ull << 40);
        EXPECT_EQ(f->ExtensionD(), 7u);
        // C was not set and still reads 0, which shows that setting B and D does not spill into
        // their neighbour.
        EXPECT_EQ(f->ExtensionC(), 0u);
        EXPECT_TRUE(f->changed());
        // A new object starts with one reference, the creator's. Two AddRef calls take it from 1
        // to 3, and three Release calls take it through 2 and 1 to 0.
        EXPECT_EQ(f->references(), 1);
        EXPECT_EQ(f->AddRef(), 2);
        EXPECT_EQ(f->AddRef(), 3);
        EXPECT_EQ(f->Release(), 2);
        EXPECT_EQ(f->Release(), 1);
        EXPECT_EQ(f->Release(), 0);  // freed here

        // The "system" dbspace has id 0, so an id of 0 does not mean a miss; found() is what tells
        // the two apart.
        auto *byname = new SysfileCursor(db, "system");
        ASSERT_TRUE(byname->found());
        EXPECT_EQ(byname->FileId(), 0);
        byname->Release();
    });
}

TEST_F(CatalogSupport, ServicesListOneObjectPerDbspace) {
    session([&](table_test::Session &s) {
        s.begin();
        store_files();
        // The services object is made once per database: a second call gives the same pointer, and
        // the database hands it out as well.
        ORVACatalogSupport *svc = cat_catalog_services(db);
        ASSERT_EQ(svc, cat_catalog_services(db));
        EXPECT_EQ(db->CatalogServices(), svc);
        IFile *a = nullptr, *b = nullptr, *c = nullptr;
        // Each successful lookup adds a reference for its caller, even when the object is already
        // on the list. The three lookups here use two spellings and an id, yet they reach one
        // object.
        ASSERT_EQ(svc->FindDbspaceByName("extra", nullptr, &a), 1);
        ASSERT_EQ(svc->FindDbspaceByName("EXTRA", nullptr, &b), 1) << "names compare as the database compares names";
        EXPECT_EQ(a, b);
        ASSERT_EQ(svc->FindDbspaceById(3, nullptr, &c), 1);
        EXPECT_EQ(c, a);
        EXPECT_EQ(svc->ListedDbspaces(), 1u);
        // One reference for the list plus one each for a, b and c makes 4. A lookup that built a
        // new object would leave this at 2 and the list longer than one.
        EXPECT_EQ(static_cast<SysfileCursor *>(a)->references(), 4);  // the list's and three
        IFile *none = nullptr;
        EXPECT_EQ(svc->FindDbspaceByName("nowhere", nullptr, &none), 0);
        EXPECT_EQ(svc->FindDbspaceById(9, nullptr, &none), 0);
        EXPECT_EQ(none, nullptr);
        // The callers' three references go back before the list is emptied, so the list's own
        // reference is the last one left.
        a->Release();
        b->Release();
        c->Release();
        // Drops the listed objects but keeps the services object, which still answers the calls
        // that follow.
        svc->ReleaseDbspaces();
        EXPECT_EQ(svc->ListedDbspaces(), 0u);
        EXPECT_EQ(svc->Slot9(), 1);
        EXPECT_EQ(svc->Slot10(), 1);
        EXPECT_EQ(svc->Slot16(), 1);
        EXPECT_EQ(svc->Identity(1234), 1234u);
        // Detaches the services from the database, so svc is not used past this point.
        cat_release_catalog_services(db);
        EXPECT_EQ(db->CatalogServices(), nullptr);
    });
}

TEST_F(CatalogSupport, NextTableWalksTheTablesInIdOrder) {
    // The tables are published as 120, 105, 111, so an ascending walk cannot come from the order
    // of creation.
    for (uint32_t id : {120u, 105u, 111u}) make_published(id, ("W" + std::to_string(id)).c_str(), {{"x", D_INT, 0, false}}, {});
    session([&](table_test::Session &s) {
        s.begin();
        // The catalog rows go in with the same shuffled order as the published definitions, and
        // each row carries its table id as object id too.
        for (int64_t id : {120, 105, 111})
            insert(CATID_ISYSTAB, {I(id), I(0), B(0), I(1), I(0), I(0), I(0), I(0), B(id), N(), S("w"), I(1),
                                   S("N"), I(1), N(), N(), N(), N(), S("N")});
        ORVACatalogSupport svc(db);
        TableDef *t = nullptr;
        std::vector<uint32_t> seen;
        // The limit of 10 turns a walk that does not end into a failed comparison instead of a
        // hang.
        for (int i = 0; i < 10; i++) {
            // The table pointer is both input and output: null asks for the first table, and a
            // table asks for the next higher id. The steps are null, 105, 111, 120, null. The end
            // still answers 1, so the loop must test the pointer and not the return value.
            ASSERT_EQ(svc.NextTable(&t, false), 1);
            if (!t) break;
            seen.push_back(t->table_id);
        }
        EXPECT_EQ(seen, (std::vector<uint32_t>{105, 111, 120}));
        TableDef *opened = nullptr;
        // Unlike the end of the walk, an id with no table answers 0. A table that is found comes
        // with a reference the caller releases.
        ASSERT_EQ(svc.OpenTableById(111, &opened, false), 1);
        EXPECT_EQ(opened->table_id, 111u);
        opened->Release();
        EXPECT_EQ(svc.OpenTableById(112, &opened, false), 0);
    });
}

TEST_F(CatalogSupport, ProcedureParameterChecks) {
    // The procedure as the hook below serves it: its name, its declarations, and whether its
    // result is direct.
    struct a_proc {
        const char *name;
        std::vector<a_procedure_declaration> decls;
        bool direct;
    };
    // Static, because the hook lambda captures nothing and can name a local only if it has static
    // storage. It also keeps the declarations and handles alive that the hook gives out as bare
    // pointers.
    static std::vector<a_proc> procs;
    // Filled by assignment rather than at its definition, so a repeated run of the test starts
    // from the same list. The second number of a declaration is 0 for an input parameter; 2 is
    // reported as INOUT and 1 as OUT. The last entry lacks the leading {4, 0, nullptr}, and it is
    // the one expected to give error 636.
    procs = {
        {"all_in", {{4, 0, nullptr}, {1, 0, "a"}, {1, 0, "b"}}, false},
        {"direct", {{4, 0, nullptr}, {1, 0, "a"}}, true},
        {"has_inout", {{4, 0, nullptr}, {1, 2, "io"}}, false},
        {"has_out", {{4, 0, nullptr}, {1, 0, "a"}, {1, 1, "o"}}, false},
        {"no_result", {{1, 0, "a"}}, false},
    };
    a_catalog_support_hooks hooks;
    hooks.resolve_procedure = [](const char *name, a_procedure_shape *out, void **handle) {
        for (a_proc &p : procs)
            if (strcmp(p.name, name) == 0) {
                // Points into the vector without copying, so the list must not be changed while a
                // shape is in use.
                out->declarations = p.decls.data();
                out->count = uint32_t(p.decls.size());
                out->direct_result = p.direct;
                *handle = &p;
                return true;
            }
        // Raises an error and then also returns false. The service has to tell this from a plain
        // miss: "broken" is answered 1, "unknown" 0.
        if (strcmp(name, "broken") == 0) err_raise(CAT_ST_NULL_BITMAP);
        return false;
    };
    session([&](table_test::Session &) {
        ORVACatalogSupport svc(db);
        svc.SetHooks(hooks);
        // The columns are the return value, the state left in call.checked, the current error
        // index, and the parameter mode named in the error. 715 appears beside answers of both 0
        // and 1, so the error index alone does not decide a case.
        struct a_case {
            const char *name;
            int answer, state, error;
            const char *mode;
        } cases[] = {
            {"all_in", 1, 2, 715, nullptr},   {"direct", 1, 3, 715, nullptr},
            {"has_inout", 0, 1, 59, "INOUT"}, {"has_out", 0, 1, 59, "OUT"},
            {"no_result", 0, 1, 636, nullptr}, {"unknown", 0, 1, 715, nullptr},
            {"broken", 1, 1, 715, nullptr},
        };
        for (const a_case &c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh record for each procedure, because the record remembers that it has been
            // checked.
            a_procedure_call_record call;
            EXPECT_EQ(svc.CheckProcedureParameters(&call, c.name), c.answer);
            EXPECT_EQ(call.checked, c.state);
            EXPECT_EQ(err_current_index(), c.error);
            // Only the two mode errors carry parameters to compare: number 0 is the procedure's
            // name and number 2 the mode. They are read from a saved copy of the error state.
            if (c.mode) {
                a_request_error_state st;
                req_save_error(&st);
                EXPECT_STREQ(req_error_param(&st, 0), c.name);
                EXPECT_STREQ(req_error_param(&st, 2), c.mode);
            }
            // Without this the error of one case would still be current when the next one compares
            // its index.
            err_clear();
            // Checked once per record.
            EXPECT_EQ(svc.CheckProcedureParameters(&call, c.name), 1);
        }
    });
}

TEST_F(CatalogSupport, OpenFilesAndFilePages) {
    ORVACatalogSupport svc(db);
    // The fixture's main database file is the one path here that the database has open.
    EXPECT_EQ(svc.IsFileOpen(main_path.c_str()), 1);
    const std::string other = dir + "/not_open.odb";
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before the question. It exists but the database has not opened it, whereas the next path has
    // no file at all; both answer 0.
    std::ofstream(other) << "not a database";
    EXPECT_EQ(svc.IsFileOpen(other.c_str()), 0);
    EXPECT_EQ(svc.IsFileOpen((dir + "/missing").c_str()), 0);
    uint64_t expected = 0;
    // Recomputes the total from the database's 16 file slots, leaving out slot 13 and any slot
    // that is empty or closed.
    for (uint32_t n = 0; n < 16; n++)
        if (n != 13 && db->files[n] && db->files[n]->is_open()) expected += db->files[n]->page_count();
    // Guards the comparison below, which would also hold if both sums were 0.
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(db_total_file_pages(db), expected);
}

TEST_F(CatalogSupport, LoginsByUserAndServerName) {
    const uint8_t key[] = "k";
    // Set before the login and its password are stored. The length of 1 leaves out the terminating
    // zero of the array.
    remote_password_set_database_key(db, key, 1);
    session([&](table_test::Session &s) {
        s.begin();
        ASSERT_TRUE(cat_store_server(db, 3, "remote_a", "ODBC", nullptr, false));
        // The login row belongs to user 101 on server 3, the two ids that the names must resolve
        // to.
        ASSERT_TRUE(cat_store_extern_login(db, 101, 3, "alice", "pw"));
        ORVACatalogSupport svc(db);
        a_catalog_support_hooks hooks;
        // User names go through this hook, so no user row is needed. "dba" becomes 101, "remote_a"
        // becomes 3, and that pair finds "alice".
        hooks.find_user_by_name = [](const char *name, int32_t *id) {
            if (strcmp(name, "dba") != 0) return false;
            *id = 101;
            return true;
        };
        svc.SetHooks(hooks);
        IExternLogin *login = nullptr;
        ASSERT_EQ(svc.FindExternLoginByName("dba", "remote_a", &login), 1);
        EXPECT_STREQ(login->RemoteLogin(), "alice");
        login->Release();
        // Each miss breaks one link of the chain: first the user is unknown, then the server.
        EXPECT_EQ(svc.FindExternLoginByName("nobody", "remote_a", &login), 0);
        EXPECT_EQ(svc.FindExternLoginByName("dba", "remote_z", &login), 0);
        IServer *srv = nullptr;
        ASSERT_EQ(svc.FindServerById(3, &srv), 1);
        srv->Release();
    });
    // Takes back the key set at the top, so it does not stay with the database after the test.
    remote_password_set_database_key(db, nullptr, 0);
}

// Users, user types and procedures answered from their catalog rows:
// names compared as the database compares names, every out argument
// optional, the result columns of a procedure from its result-set
// parameters in parameter order (or the columns the reference lists), and
// the stored definition parsed into its root.
// The database's user types as the presentations describe columns with
// them: read from ISYSUSERTYPE once the catalog is readable (none while
// the database is being created), found by id and by a name equal under
// the database's collation, the same set on every later use, released with
// the catalog services (their names given back to the database's table).
TEST_F(CatalogSupport, UserTypesOfTheDatabaseComeFromItsCatalog) {
    // Creates the catalog tables that the rows below are inserted into.
    make_user_and_procedure_tables();
    // The test switches the catalog-ready bit off and on, so the whole state word is saved here
    // and put back at the end.
    const uint32_t state = db->catalog.state_bits;
    uint32_t names_before = 0;
    session([&](table_test::Session &s) {
        // The null answer given while the bit is off must not be remembered: the same call has to
        // load the set once the bit is on.
        db->catalog.state_bits &= ~uint32_t(CAT_STATE_CATALOG_READY);
        EXPECT_EQ(cat_user_types(db), nullptr) << "a database being created has none yet";
        db->catalog.state_bits |= CAT_STATE_CATALOG_READY;
        s.begin();
        // type_id, creator, domain_id, nulls, width, scale, name
        insert(CATID_ISYSUSERTYPE, {I(108), I(101), I(4), S("N"), I(4), I(0), S("money_id"), N(), N()});
        insert(CATID_ISYSUSERTYPE, {I(109), I(101), I(9), S("Y"), I(20), I(0), S("Label_T"), N(), N()});
        s.commit();
        // Counted after the inserts and just before the first load, so the difference measured
        // later is what the set itself interned.
        names_before = nametab_count(db->names);
        UdtDatabase *types = cat_user_types(db);
        ASSERT_NE(types, nullptr);
        EXPECT_EQ(cat_user_types(db), types);
        const a_user_type *money = udt_find_by_id(types, 108);
        ASSERT_NE(money, nullptr);
        uint32_t n = 0;
        // The text is taken with its length, so the comparison does not depend on a terminator.
        const char *text = types->Names()->Text(money->name, &n);
        EXPECT_EQ(std::string(text, n), "money_id");
        EXPECT_EQ(money->width, 4);
        EXPECT_EQ(money->nulls, 'N');
        const a_user_type *label = udt_find_by_name(types, "LABEL_t");
        ASSERT_NE(label, nullptr) << "names compare as the database compares them";
        // Compares the low 16 bits of the id, leaving anything above them out of the test.
        EXPECT_EQ(label->type_id & 0xFFFF, 109);
        EXPECT_EQ(label->width, 20);
        EXPECT_EQ(label->nulls, 'Y');
        // 110 was not stored, and "money" is merely the start of "money_id": a partial name is no
        // match.
        EXPECT_EQ(udt_find_by_id(types, 110), nullptr);
        EXPECT_EQ(udt_find_by_name(types, "money"), nullptr);
    });
    // Every interned name the set held goes back with the services.
    cat_release_catalog_services(db);
    // The count returns to the baseline only if each name taken during the load was released.
    EXPECT_EQ(nametab_count(db->names), names_before);
    db->catalog.state_bits = state;
}

TEST_F(CatalogSupport, UsersTypesAndProceduresFromTheirRows) {
    make_user_and_procedure_tables();
    session([&](table_test::Session &s) {
        s.begin();
        insert(CATID_ISYSUSER, {I(0), B(90), S("SYS"), N()});
        insert(CATID_ISYSUSER, {I(101), B(91), S("Alice"), S("hidden")});
        // type_id, creator, domain_id (4 is int), nulls, width, scale, name
        insert(CATID_ISYSUSERTYPE, {I(108), I(101), I(4), S("N"), I(4), I(0), S("money_id"), N(), N()});
        insert(CATID_ISYSPROCEDURE, {I(7), I(101), B(95), S("report"),
                                     S("create procedure report() result (total int, label varchar(10)) "
                                       "begin select 1, 'x' end")});
        // This procedure has no parameter rows, so it can be found and yet has no result columns.
        insert(CATID_ISYSPROCEDURE, {I(8), I(101), B(96), S("silent"), S("create procedure silent() begin end")});
        // proc_id, parm_id, parm_type, in, out, domain_id, width, scale, user_type, name
        insert(CATID_ISYSPROCPARM, {I(7), I(3), I(1), S("N"), S("Y"), I(9), I(10), I(0), N(), S("label")});
        // The parameters are stored in the order 3, 1, 2. Parameter 1 has type 0 and is left out
        // of the result; 2 and 3 have type 1 and give "total", then "label".
        insert(CATID_ISYSPROCPARM, {I(7), I(1), I(0), S("Y"), S("N"), I(4), I(4), I(0), N(), S("arg")});
        insert(CATID_ISYSPROCPARM, {I(7), I(2), I(1), S("N"), S("Y"), I(4), I(4), I(0), N(), S("total")});
        s.commit();

        ORVACatalogSupport svc(db);
        // Starts at -1 so that a lookup which does not write the id is noticed.
        int32_t id = -1;
        EXPECT_EQ(svc.FindUserByName("alice", &id), 1) << "names compare as the database compares them";
        EXPECT_EQ(id, 101);
        EXPECT_EQ(svc.FindUserByName("bob", &id), 0);
        std::string name;
        EXPECT_EQ(svc.FindUserById(101, &name), 1);
        EXPECT_EQ(name, "Alice");
        EXPECT_EQ(svc.FindUserById(0, nullptr), 1);
        EXPECT_EQ(svc.FindUserById(55, &name), 0);

        // The scale starts at 9 because the expected answer is 0, which an untouched variable
        // would otherwise show.
        uint32_t domain = 0, width = 0, scale = 9, type_id = 0;
        uint8_t nulls = 0;
        ASSERT_EQ(svc.FindUserTypeByName("MONEY_ID", &domain, &width, &scale, &nulls, &type_id), 1);
        // The row holds a catalog domain id, and the answer is that id translated to the engine's
        // own domain.
        EXPECT_EQ(int(domain), cat_domain_of_catalog_id(4));
        EXPECT_EQ(width, 4u);
        EXPECT_EQ(scale, 0u);
        EXPECT_EQ(nulls, 'N');
        EXPECT_EQ(type_id, 108u);
        EXPECT_EQ(svc.FindUserTypeByName("money_id", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(svc.FindUserTypeByName("other", &domain, nullptr, nullptr, nullptr, nullptr), 0);

        a_procedure_reference ref;
        ref.name = "REPORT";
        ASSERT_EQ(svc.GetProcedureResultColumns(&ref), 1);
        EXPECT_TRUE(ref.resolved);
        EXPECT_EQ(ref.proc_id, 7u);
        ASSERT_EQ(ref.columns.size(), 2u);
        EXPECT_EQ(ref.columns[0].name, "total");
        EXPECT_EQ(ref.columns[1].name, "label");
        EXPECT_EQ(ref.columns[1].width, 10u);
        EXPECT_EQ(ref.columns[1].domain, cat_domain_of_catalog_id(9));
        a_procedure_reference listed;
        listed.name = "alice.report";
        // Columns listed in the reference take the place of the stored ones: the answer is this
        // single column, not the procedure's two.
        listed.listed = {{"only", 5, 4, 0}};
        ASSERT_EQ(svc.GetProcedureResultColumns(&listed), 1);
        ASSERT_EQ(listed.columns.size(), 1u);
        EXPECT_EQ(listed.columns[0].name, "only");

        a_procedure_reference none;
        none.name = "silent";
        // A procedure without result columns and one that does not exist both answer 0; only the
        // error index separates them.
        EXPECT_EQ(svc.GetProcedureResultColumns(&none), 0);
        EXPECT_EQ(err_current_index(), CATSUP_ST_NO_RESULT_COLUMNS);
        err_clear();
        a_procedure_reference missing;
        // The user SYS exists, but "report" belongs to user 101. The owner in the name therefore
        // restricts the search, and is not merely checked to exist.
        missing.name = "sys.report";
        EXPECT_EQ(svc.GetProcedureResultColumns(&missing), 0) << "another owner's procedure is not it";
        EXPECT_FALSE(missing.resolved);
        EXPECT_EQ(err_current_index(), CATSUP_ST_NO_PROCEDURE);
        err_clear();

        a_stored_procedure *p = nullptr;
        ASSERT_EQ(svc.FindProcedureByName("Report", &p), 1);
        EXPECT_EQ(p->proc_id, 7u);
        EXPECT_EQ(p->creator, 101);
        EXPECT_EQ(p->object_id, 95u);
        ASSERT_NE(p->root, nullptr);
        EXPECT_EQ(p->root->kind, PA_KIND_CREATE_PROCEDURE);
        // The caller's reference is the only one, so this frees the procedure; the services keep
        // none of their own.
        EXPECT_EQ(p->Release(), 0);
        EXPECT_EQ(svc.FindProcedureByName("nothing", &p), 0);
        // Until this lookup p still held the address of the procedure just released, so a miss
        // must overwrite it with null.
        EXPECT_EQ(p, nullptr);

        EXPECT_EQ(svc.GetCharsetContext(), &cs_context());
    });
}

// Names of dbspaces and servers come in the connection's character set and
// are looked up as the database keeps them: a windows-1252 client finds
// the UTF-8 names; without the conversion its bytes find nothing, and a
// name that does not convert finds nothing either.
TEST_F(CatalogSupport, DbspaceAndServerNamesAreConvertedToTheDatabaseCharset) {
    session([&](table_test::Session &s) {
        s.begin();
        // The same letter is the two bytes C3 BC here and the single byte FC in the client's name
        // below. The letter n after the escape is no hex digit, so it is not read as part of it.
        insert(CATID_ISYSFILE, {I(4), S("/data/m.odb"), S("m\xC3\xBCnchen"), I(2), N()});  // UTF-8
        ASSERT_TRUE(cat_store_server(db, 9, "caf\xC3\xA9", "ODBC", nullptr, false));
        s.commit();

        a_conn_charset charset;
        auto cs = [](const char *n) { return cs_find_charset(n, kSchemeAny); };
        ASSERT_EQ(charset.converters.Init(cs("UTF-8"), cs("UTF-16"), cs("windows-1252"), cs("windows-1252")), 1);
        ORVACatalogSupport svc(db);
        const char *client_dbspace = "m\xFCnchen", *client_server = "caf\xE9";  // windows-1252
        IFile *f = nullptr;
        IServer *srv = nullptr;
        // With no character set on the connection the bytes are compared as they come, and FC does
        // not equal C3 BC.
        EXPECT_EQ(svc.FindDbspaceByName(client_dbspace, nullptr, &f), 0) << "not converted: other bytes";
        EXPECT_EQ(svc.FindServerByName(client_server, &srv), 0);

        // The services object was made before this point, so the conversion is looked up at each
        // call and not fixed at construction.
        s.conn->charset = &charset;
        s.conn->converts_charsets = true;
        ASSERT_EQ(svc.FindDbspaceByName(client_dbspace, nullptr, &f), 1);
        EXPECT_EQ(f->FileId(), 4);
        f->Release();
        ASSERT_EQ(svc.FindServerByName(client_server, &srv), 1);
        EXPECT_EQ(srv->ServerId(), 9);
        srv->Release();
        std::string out;
        // The function takes no connection argument. A name of plain ASCII letters comes through
        // the conversion unchanged.
        EXPECT_TRUE(cat_name_to_database_charset("plain", &out));
        EXPECT_EQ(out, "plain");
        // The connection lets go of the character set before the converters close and the local
        // object ends; otherwise it would keep a dangling pointer.
        s.conn->converts_charsets = false;
        s.conn->charset = nullptr;
        charset.converters.Close();
    });
}

}  // namespace
