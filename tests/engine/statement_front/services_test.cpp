// The connection's services for the statement passes, as a table of cases
// each: variables, global variables (an installed describer and the
// built-in table), authority (with and without the connection's user),
// option texts, connection string quoting, expressions as text (literals
// and through the builder; NUL bytes refused), the error record, the
// forward-to state, memory allowance, bound parameter texts, password
// hashes, the parse-support service, the cursor hooks, the compile road of
// ps_parse_with_context, annotation once per statement and the
// hidden-definition marker.
#include <gtest/gtest.h>

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "engine/build/dfe_expression_text.h"
#include "engine/builtins/global_variables.h"
#include "engine/ddl/hidden_definitions.h"
#include "engine/ddl/options.h"
#include "engine/parser/unparser.h"
#include "engine/request/conn_services.h"
#include "engine/request/connection.h"
#include "engine/request/cursor_hooks.h"
#include "engine/request/request_context.h"
#include "engine/request/statement_front.h"
#include "engine/semantic/statement_copy.h"
#include "engine/store/heap.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/password_hash.h"
#include "engine/values/user_def.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/parser/ddl_print.h"
#include "tests/engine/statement_front/front_request.h"
#include "utils/messages/msg_output.h"
#include "utils/streams/ut_stream.h"

namespace {

using Request = FrontRequest;

// Checks the two lookups separately: a connection's own variables, found by name and qualifier
// together, and global variables, which come from whatever describer is installed for the whole
// process.
TEST(ConnServices, VariablesAndGlobalVariables) {
    Connection conn;
    a_variable_domain d{4, 10, 2};
    ASSERT_TRUE(conn.variables.Create(nullptr, "v", nullptr, d));
    ASSERT_TRUE(conn.variables.Create(nullptr, "w", "q", a_variable_domain{9, 7, 0}));
    struct Case {
        const char *name, *qualifier;
        int found;
        // The expected code is the first member of the domain given to Create: "v" was created
        // with {4, 10, 2}, so 4 comes back. "w" was created under qualifier "q" and is not found
        // when asked for without it.
        uint32_t code;
    } cases[] = {{"v", nullptr, 1, 4}, {"w", "q", 1, 9}, {"w", nullptr, 0, 0}, {"x", nullptr, 0, 0}};
    for (const Case &c : cases) {
        a_variable_domain out;
        EXPECT_EQ(conn.DescribeVariable(c.name, c.qualifier, &out), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(out.code, c.code) << c.name;
        }
    }
    a_variable_domain out;
    // This holds only while no describer is installed, so each test that installs one puts nullptr
    // back before it ends.
    EXPECT_EQ(conn_global_variable("@@rowcount", &out), 0) << "no describer installed";
    // The lambda captures nothing, so it can be passed as a plain function pointer. Its answer is
    // 1 when it filled the domain and 0 when it does not know the name.
    conn_set_global_variable_describer([](const char *name, a_variable_domain *o) {
        if (strcmp(name, "@@rowcount") != 0) return 0;
        *o = a_variable_domain{1, 4, 0};
        return 1;
    });
    struct Global {
        const char *name;
        // The null name has to be answered before the describer is reached, because the lambda
        // above hands its name straight to strcmp, which must not get a null pointer.
        int found;
    } globals[] = {{"@@rowcount", 1}, {"@@nothing", 0}, {nullptr, 0}};
    for (const Global &g : globals) EXPECT_EQ(conn_global_variable(g.name, &out), g.found);
    conn_set_global_variable_describer(nullptr);
}

// The built-in functions' table of global variables, as the engine start
// installs it: declared types, varchar length 128, names only with "@@"
// and compared without case (no database: ASCII letters).
TEST(ConnServices, GlobalVariablesTable) {
    Request r;
    // Replaces the describer for the whole process, not for this request, hence the reset at the
    // end of the test.
    blt_install_global_variables();
    struct Case {
        const char *name;
        int found;
        uint32_t code, size;
    } cases[] = {
        {"@@rowcount", 1, 5, 0},     {"@@ROWCOUNT", 1, 5, 0},   {"@@language", 1, 15, 128}, {"@@version", 1, 15, 128},
        {"@@dbts", 1, 27, 0},        {"@@identity", 1, 8, 0},   {"@@procid", 1, 6, 0},      {"@@sqlstatus", 1, 3, 0},
        {"@@char_convert", 1, 5, 0}, {"@@trancount", 1, 3, 0},  {"rowcount", 0, 0, 0},      {"@rowcount", 0, 0, 0},
        {"@@", 0, 0, 0},             {"@@rowcounts", 0, 0, 0},  {"@@row", 0, 0, 0},         {"", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The domain starts with 99 in each member, so an expected 0 for size or scale proves that
        // the lookup wrote it and did not just leave it alone.
        a_variable_domain out{99, 99, 99};
        EXPECT_EQ(conn_global_variable(c.name, &out), c.found) << (c.name != nullptr ? c.name : "(none)");
        if (c.found) {
            EXPECT_EQ(out.code, c.code) << c.name;
            EXPECT_EQ(out.size, c.size) << c.name;
            EXPECT_EQ(out.scale, 0u) << c.name;
        }
    }
    // Names by index, and every index's name finds its own row.
    char buffer[40];
    // The result is the length of the name without its terminator: "@@char_convert" has 2 + 12 =
    // 14 characters. Index 0 is the first row.
    EXPECT_EQ(global_variable_name(0, buffer, sizeof buffer), 14u);
    EXPECT_STREQ(buffer, "@@char_convert");
    EXPECT_EQ(global_variable_name(35, buffer, sizeof buffer), 9u);
    EXPECT_STREQ(buffer, "@@version");
    // The table has 36 rows, 0 to 35, so 36 is the first index past the end and gives length 0.
    EXPECT_EQ(global_variable_name(36, buffer, sizeof buffer), 0u);
    // A buffer of 5 takes four characters and the terminator, and the result is the length
    // written, not the length of the full name.
    EXPECT_EQ(global_variable_name(22, buffer, 5), 4u) << "cut to the buffer";
    EXPECT_STREQ(buffer, "@@ro");
    // More than 2 means that something follows the "@@". Looking each name up again also catches
    // duplicate names, since a lookup could return only one of the two indexes. A row added to the
    // table changes the 36 here and the fixed indexes above.
    for (uint32_t i = 0; i < 36; i++) {
        ASSERT_GT(global_variable_name(i, buffer, sizeof buffer), 2u);
        EXPECT_EQ(global_variable_find(buffer), int(i)) << buffer;
    }
    conn_set_global_variable_describer(nullptr);
}

// A database's users as the user lookups see them: DBA holds DBA, alice
// RESOURCE, bob nothing; the authority rows are read for every test (no
// current user).
class FrontUsers final : public UserDatabase {
public:
    // The cache belongs to this object and is set up and freed with it, so each test that makes a
    // FrontUsers starts with no cached users.
    FrontUsers() { user_cache_init(&cache); }
    ~FrontUsers() override { user_cache_free_all(&cache); }
    UserCache *Users() override { return &cache; }
    int CompareNames(const char *a, const char *b) override { return strcasecmp(a, b); }
    bool MinimalUserSet() override { return false; }
    bool BeingCreated() override { return false; }
    const char *CreatorName() override { return nullptr; }
    // Searches the fixed list without regard to ASCII case, as CompareNames does, and answers 1
    // with the row filled or 0 with the row untouched.
    int ReadUserByName(const char *name, UserRow *row) override {
        for (const User &u : users)
            if (strcasecmp(u.name, name) == 0) return fill(u, row);
        return 0;
    }
    int ReadUserById(uint32_t id, UserRow *row) override {
        for (const User &u : users)
            if (u.id == id) return fill(u, row);
        return 0;
    }
    // No user is found this way; the users here are reached by name or by number only.
    int ReadUserByObjectId(uint64_t, UserRow *) override { return 0; }
    // Calls fn once for a user that has an authority text. For bob, whose authority is null, and
    // for an unknown id fn is not called at all, which is how "no authority" is reported.
    void ReadAuthorities(uint32_t id, void (*fn)(void *, const char *, uint32_t), void *arg) override {
        for (const User &u : users)
            if (u.id == id && u.authority != nullptr) fn(arg, u.authority, uint32_t(strlen(u.authority)));
    }
    bool FirstUserWithAuthority(const char *, uint32_t *) override { return false; }
    // Clearing the list matters because the caller may pass one that is already filled. With no
    // groups, a user's authorities are just those ReadAuthorities reports.
    void ReadGroups(uint32_t, std::vector<uint32_t> *groups) override { groups->clear(); }
    const UserDef *CurrentUser() override { return nullptr; }

private:
    struct User {
        uint32_t id;
        const char *name, *authority;
    };
    // The row borrows the name pointer and does not copy the text, which works because the names
    // are string literals. The result is always 1, so the readers can return it directly as
    // "found".
    static int fill(const User &u, UserRow *row) {
        *row = UserRow{u.id, 1000 + u.id, u.name, uint32_t(strlen(u.name)), nullptr, 0};
        return 1;
    }
    UserCache cache;
    const User users[3] = {{1, "DBA", "DBA"}, {5, "alice", "RESOURCE"}, {6, "bob", nullptr}};
};
// The resolver is a plain function without an argument for context, so the object it should return
// has to be reachable through a global. It is null outside the test that sets it.
FrontUsers *g_front_users = nullptr;
UserDatabase *front_users() { return g_front_users; }

// With the database's users reachable, a connection's authority is its
// user's: the user descriptor comes with one more reference, and an
// unknown user has none.
TEST(ConnServices, AuthorityOfTheConnectionsUser) {
    // The object lives on the test's stack, so the resolver and the pointer are both reset at the
    // end, while it still exists.
    FrontUsers users;
    g_front_users = &users;
    user_set_database_resolver(front_users);
    struct Case {
        int32_t user_id;
        // The authority bits are matched as they are, with no ranking: user 1 holds DBA but not
        // RESOURCE. USER_AUTH_ANY asks only for a user that exists, so bob passes it with no
        // authority, while 77 and -1 fail.
        uint32_t bits;
        bool user, has;
    } cases[] = {
        {1, USER_AUTH_DBA, true, true},       {1, USER_AUTH_RESOURCE, true, false}, {5, USER_AUTH_RESOURCE, true, true},
        {5, USER_AUTH_DBA, true, false},      {5, USER_AUTH_ANY, true, true},       {6, USER_AUTH_DBA, true, false},
        {6, USER_AUTH_ANY, true, true},       {77, USER_AUTH_ANY, false, false},    {-1, USER_AUTH_DBA, false, false},
    };
    for (const Case &c : cases) {
        // A new connection for each case, so that nothing a connection may remember of one user
        // can answer for the next.
        Connection conn;
        conn.user_id = c.user_id;
        UserDef *u = nullptr;
        EXPECT_EQ(conn.GetAuthorityUser(&u), c.user) << c.user_id;
        if (u != nullptr) {
            EXPECT_EQ(u->UserId(), uint32_t(c.user_id));
            // The count is read before Release, because the descriptor must not be touched once
            // this reference has been given back.
            const uint32_t refs = u->References();
            EXPECT_GE(refs, 1u) << "handed out with a reference";
            u->Release();
        }
        EXPECT_EQ(conn.HasAuthority(c.bits), c.has) << c.user_id << " " << c.bits;
        // HasAuthority gives back the reference it took.
        if (c.user) {
            // Holding a reference of its own keeps the descriptor alive while the two counts are
            // compared. If HasAuthority failed to release, the second count would be one higher.
            UserDef *again = nullptr;
            ASSERT_TRUE(conn.GetAuthorityUser(&again));
            const uint32_t refs = again->References();
            conn.HasAuthority(c.bits);
            EXPECT_EQ(again->References(), refs) << c.user_id;
            again->Release();
        }
    }
    // The resolver goes first, so that it is never installed while the global behind it is null.
    user_set_database_resolver(nullptr);
    g_front_users = nullptr;
}

TEST(ConnServices, AuthorityOptionsAndQuoting) {
    Connection plain, internal;
    // This flag alone grants authority: the internal connection has no user set, yet it passes
    // both checks below, while the plain one fails even USER_AUTH_ANY.
    internal.log_flags |= CONN_LOG_INTERNAL;
    struct Auth {
        const Connection *c;
        uint32_t bits;
        bool has;
    } auths[] = {{&internal, USER_AUTH_DBA, true}, {&internal, USER_AUTH_BACKUP, true},
                 {&plain, USER_AUTH_DBA, false}, {&plain, USER_AUTH_ANY, false}};
    for (const Auth &a : auths) EXPECT_EQ(a.c->HasAuthority(a.bits), a.has) << a.bits;
    // Starts from a pointer that is neither null nor a real object, so the check for nullptr shows
    // that the call sets its output even when it answers false. The pointer is compared and never
    // followed.
    UserDef *u = reinterpret_cast<UserDef *>(1);
    EXPECT_FALSE(plain.GetAuthorityUser(&u)) << "no user";
    EXPECT_EQ(u, nullptr);

    struct Opt {
        // Each option is asked by number, and its name and value text come back by different ways:
        // the name as a pointer, the value written into the caller's buffer. For the unknown
        // number 123 only the refusal is checked.
        uint32_t id;
        bool ok;
        const char *name, *value;
    } opts[] = {{19, true, "quoted_identifier", "On"},
                {11, true, "precision", "30"},
                {28, true, "sql_flagger_error_level", "Off"},
                {123, false, nullptr, nullptr}};
    for (const Opt &o : opts) {
        char buffer[64];
        const char *name = nullptr;
        EXPECT_EQ(plain.OptionNameAndValue(o.id, buffer, sizeof buffer, &name), o.ok) << o.id;
        if (!o.ok) continue;
        EXPECT_STREQ(name, o.name);
        EXPECT_STREQ(buffer, o.value);
    }

    struct Quote {
        const char *text;
        // Quotes are needed for a leading quote of either kind, a leading or trailing blank, or a
        // semicolon. A blank inside the text does not need them, and neither does an empty value.
        bool quotes;
    } quotes[] = {{"plain", false}, {"'quoted", true}, {"\"quoted", true}, {" lead", true},
                  {"trail ", true}, {"a;b", true},     {"a b", false},      {"", false}};
    for (const Quote &q : quotes) EXPECT_EQ(connstr_value_needs_quotes(q.text, strlen(q.text)), q.quotes) << q.text;
}

// Runs with no string evaluator installed. Then only a string literal, in parentheses or not, has
// a text, and even "1 + 2" is refused; the next test installs the evaluator and gets "3" for the
// same expression.
TEST(ConnServices, ExpressionToText) {
    Request r;
    struct Case {
        const char *expression;
        const char *text;       // null: refused with 634
        // Read from the error record as parameter 0. It is the expression written out again by the
        // unparser's rules and not the source text, so "1 + 2" appears as "1+2". The backslash is
        // doubled for C++, so the parser sees the four characters \x00 and makes the NUL byte from
        // them.
        const char *parameter;  // the refused value's text
    } cases[] = {
        {"'abc'", "abc", nullptr},
        {"('in parens')", "in parens", nullptr},
        {"''", "", nullptr},
        {"1 + 2", nullptr, "1+2"},
        {"'a\\x00b'", nullptr, "'a\\x00b'"},  // a NUL byte would cut the text
    };
    for (const Case &c : cases) {
        // Clears the error left by the case before; otherwise the check for ERR_SUCCESS after a
        // good case could see an old refusal.
        err_clear();
        // The expression tests pass 1 after the length where the statement tests pass 0. The
        // root's record can then be taken as the expression node itself.
        a_parsed_statement *p =
            ps_parse_statement_ex(&r.conn, c.expression, strlen(c.expression), 1, nullptr, PS_DIALECT_ANY, 0, nullptr);
        ASSERT_NE(p, nullptr) << c.expression;
        char *text = r.conn.ExpressionToText(static_cast<const pa_Node *>(p->root->record));
        if (c.text != nullptr) {
            ASSERT_NE(text, nullptr) << c.expression;
            EXPECT_STREQ(text, c.text);
            EXPECT_EQ(err_current_index(), ERR_SUCCESS);
        } else {
            EXPECT_EQ(text, nullptr) << c.expression;
            EXPECT_EQ(err_current_index(), CONN_ERR_BAD_VALUE) << c.expression;
            EXPECT_STREQ(req_error_param(&r.req.error, 0), c.parameter) << c.expression;
        }
        // The text belongs to the caller, who gives it back through FreeMemory. This runs for
        // refused cases too, with a null pointer.
        Connection::FreeMemory(text);
        ps_parse_free(p);
    }
    // The error record is the request's own.
    EXPECT_EQ(r.conn.GetErrorParameters(), &r.req.error);
    // Depends on the last case in the table being a refused one, as nothing clears the error after
    // the loop.
    EXPECT_EQ(r.conn.GetErrorParameters()->entry, uint32_t(CONN_ERR_BAD_VALUE));
}

// With the builder's evaluation installed (as the engine start does), an
// expression whose value folds to a character string gives its text, a
// number its decimal text; a value of another type, NULL, a NUL byte or an
// expression the builder cannot fold is refused with 634 naming the
// expression.
TEST(ConnServices, ExpressionToTextThroughTheBuilder) {
    Request r;
    // Installs the evaluator for the whole process. It is taken out at the end, since the test
    // before this one expects folding to be refused.
    dfe_install_text_evaluator();
    struct Case {
        const char *expression;
        const char *text;       // null: refused
        const char *parameter;  // the refused expression's text (null: not asked)
        // Only a case with an error of its own states one; the others take this default. The
        // unresolved name is the one that differs, with 647, because the builder's error is kept
        // and not replaced by 634.
        int error = CONN_ERR_BAD_VALUE;  // of a refused one
    } cases[] = {
        {"'abc'", "abc", nullptr},
        {"CAST(123 AS VARCHAR(10))", "123", nullptr},
        {"CONVERT(VARCHAR(10), 42)", "42", nullptr},
        {"(CAST(CAST('abc' AS VARCHAR(10)) AS VARCHAR(10)))", "abc", nullptr},
        {"CAST(CAST(7 AS BIGINT) AS VARCHAR(10))", "7", nullptr},
        {"CAST(0x616263 AS VARCHAR(10))", "abc", nullptr},
        // A number gives its decimal text, as a cast to VARCHAR writes it.
        {"42", "42", nullptr},
        {"-7", "-7", nullptr},
        // The text a cast to VARCHAR gives (which writes no trailing zeros
        // of a decimal's scale today).
        {"CAST(2.5 AS NUMERIC(5,2))", "2.5", nullptr},
        {"CAST(-7.125 AS NUMERIC(10,3))", "-7.125", nullptr},
        {"CAST(5000000000 AS BIGINT)", "5000000000", nullptr},
        {"2 * 21", "42", nullptr},
        {"CAST(1.5 AS DOUBLE)", "1.5", nullptr},
        // Other values have no text here.
        {"CAST('2020-01-02' AS DATE)", nullptr, nullptr},
        {"NULL", nullptr, "null"},
        {"CAST(NULL AS VARCHAR(3))", nullptr, nullptr},
        {"CAST(0x610062 AS VARCHAR(10))", nullptr, nullptr},  // holds a NUL byte
        {"1 + 2", "3", nullptr},
        {"'a' || 1", nullptr, nullptr},
        // A name nothing resolves is the builder's own error, naming it.
        {"a", nullptr, "a", 647},
    };
    for (const Case &c : cases) {
        err_clear();
        a_parsed_statement *p =
            ps_parse_statement_ex(&r.conn, c.expression, strlen(c.expression), 1, nullptr, PS_DIALECT_ANY, 0, nullptr);
        ASSERT_NE(p, nullptr) << c.expression;
        char *text = r.conn.ExpressionToText(static_cast<const pa_Node *>(p->root->record));
        if (c.text != nullptr) {
            // The current error goes into the message because a null text does not tell which of
            // the refusals happened.
            ASSERT_NE(text, nullptr) << c.expression << ": " << err_current_index();
            EXPECT_STREQ(text, c.text) << c.expression;
            EXPECT_EQ(err_current_index(), ERR_SUCCESS) << c.expression;
        } else {
            EXPECT_EQ(text, nullptr) << c.expression << ": " << (text != nullptr ? text : "");
            EXPECT_EQ(err_current_index(), c.error) << c.expression;
            if (c.parameter != nullptr) {
                EXPECT_STREQ(req_error_param(&r.req.error, 0), c.parameter) << c.expression;
            }
        }
        Connection::FreeMemory(text);
        ps_parse_free(p);
    }
    // A conversion the builder refuses keeps its own error.
    err_clear();
    // 99999 is above the SMALLINT maximum of 32767, so the inner cast fails before there is any
    // text. The test asks only that some error is pending and does not fix its number.
    const char *bad = "CAST(CAST(99999 AS SMALLINT) AS VARCHAR(10))";
    a_parsed_statement *p = ps_parse_statement_ex(&r.conn, bad, strlen(bad), 1, nullptr, PS_DIALECT_ANY, 0, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r.conn.ExpressionToText(static_cast<const pa_Node *>(p->root->record)), nullptr);
    EXPECT_TRUE(err_pending());
    EXPECT_NE(err_current_index(), ERR_SUCCESS);
    ps_parse_free(p);
    err_clear();
    // The install call has no matching remove call here, so the evaluator is taken out by setting
    // a null one.
    conn_set_string_expression_evaluator(nullptr);
}

// Uses a connection without a request or a database, so it also shows what these services answer
// when nothing has been set up.
TEST(ConnServices, ForwardStateMemoryAndDatabase) {
    Connection c;
    conn_set_forward_server(&c, "s1");
    EXPECT_EQ(c.forward_server, "s1");
    // From here the server name is locked: the next attempt to set "s2" is ignored without an
    // error, so a held text stays with the server it was meant for.
    conn_set_forward_text(&c, "SELECT 1");
    conn_set_forward_server(&c, "s2");
    EXPECT_EQ(c.forward_server, "s1") << "kept while a forward text is held";
    // Turning forwarding on must leave the held text as it is. Passing a null text, as below, is
    // what drops it.
    conn_set_forwarding(&c, true);
    EXPECT_TRUE(c.has_forward_text);
    EXPECT_EQ(c.forward_text, "SELECT 1");
    conn_set_forward_text(&c, nullptr);
    EXPECT_FALSE(c.has_forward_text);
    conn_set_forward_text(&c, "SELECT 2");
    // Ends everything at once: the text, the forwarding state and the server name, which dropping
    // the text alone was not shown to clear.
    conn_end_forward(&c);
    EXPECT_FALSE(c.has_forward_text || c.forwarding);
    EXPECT_TRUE(c.forward_text.empty() && c.forward_server.empty());

    // The allowance is pages times page size, so with 4096-byte pages a limit of 10 would give
    // 40960 bytes. The limit belongs to the process, and setting it back to 0 both restores it and
    // tests that 0 means no limit, reported as SIZE_MAX.
    heap_set_request_page_limit(10);
    EXPECT_EQ(conn_memory_allowance(&c), size_t(10) * heap_page_size());
    heap_set_request_page_limit(0);
    EXPECT_EQ(conn_memory_allowance(&c), SIZE_MAX);

    EXPECT_EQ(conn_database_open(&c), 0) << "no database";
    std::string text;
    EXPECT_FALSE(conn_bound_parameter_text(&c, 0, &text)) << "no bound parameters";
    // A connection that has chosen no messages of its own gets the server's catalogue.
    EXPECT_EQ(conn_message_list(&c), msg_server_catalog());
}

// The texts of the request's bound parameters once the request has them:
// a value's SQL text (a string as a quoted literal, so it reads back as the
// same value), none for a NULL, a parameter not supplied or one past the
// list.
TEST(ConnServices, BoundParameterTexts) {
    Request r;
    // The list and the temporary string are both created with this heap as their owner, so it has
    // to outlive them and is destroyed last.
    a_heap_handle heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    const void *owner = reinterpret_cast<const void *>(heap);
    a_hostvar_values *list = a_hostvar_values::create(owner, nullptr);
    a_value v;
    val_init(v);
    val_set_int32(v, 5, 42);
    list->set_value(0, v);
    // The value is released as soon as it is in the list, long before the list is read, so the
    // expected "42" must come from what the list itself holds.
    val_release(v);
    val_init(v);
    list->set_value(1, v);  // NULL
    // The length is given as 4 bytes and the terminator is not part of the string. The apostrophe
    // is there to be doubled: it's becomes 'it''s' in the SQL text.
    a_string *s = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>("it's"), 4, owner);
    ASSERT_NE(s, nullptr);
    val_init(v);
    val_set_string(v, s, 15);
    list->set_value(2, v);
    val_release(v);
    val_init(v);
    val_set_int32(v, 5, 7);
    // A real value, 7, is stored first and then marked as not supplied, which shows that the mark
    // wins over the value.
    list->set_value(3, v);
    val_release(v);
    list->mark_not_supplied(3);
    // The connection only borrows the list. It is set back to null before the list is destroyed,
    // so the connection is not left with a pointer to it.
    r.conn.bound_values = list;
    struct Case {
        uint32_t number;
        // Numbers count from 0 and the list holds 0 to 3, so 4 is the first one past its end and
        // 1000 lies far beyond it.
        const char *text;  // none: no text
    } cases[] = {{0, "42"}, {1, nullptr}, {2, "'it''s'"}, {3, nullptr}, {4, nullptr}, {1000, nullptr}};
    for (const Case &c : cases) {
        // Filled beforehand to show that a call without a text empties the string and does not
        // leave the caller's old content in it.
        std::string text = "left over";
        EXPECT_EQ(conn_bound_parameter_text(&r.conn, c.number, &text), c.text != nullptr) << c.number;
        EXPECT_EQ(text, c.text != nullptr ? c.text : "") << c.number;
    }
    r.conn.bound_values = nullptr;
    list->destroy();
    heap_destroy(&heap);
}

TEST(ConnServices, PasswordHashesDifferAndBothVerify) {
    // Room for at most 50 characters of hash text and the terminator.
    char one[51], two[51];
    const int n1 = conn_password_hash("alice", "wonder land", one, sizeof one);
    const int n2 = conn_password_hash("alice", "wonder land", two, sizeof two);
    ASSERT_GT(n1, 0);
    ASSERT_GT(n2, 0);
    EXPECT_EQ(size_t(n1), strlen(one));
    EXPECT_STRNE(one, two) << "each hash has a salt of its own";
    EXPECT_EQ(strstr(one, "wonder"), nullptr);
    for (const char *h : {one, two}) {
        uint8_t stored[64];
        // Verification works on bytes, so the printable form has to be turned back first. A length
        // of 0 means the text could not be converted.
        const uint32_t len = conn_password_hash_bytes(h, stored, sizeof stored);
        ASSERT_GT(len, 0u) << h;
        EXPECT_TRUE(pwd_verify(stored, len, "alice", "wonder land")) << h;
        // The wrong password differs only in its last letter, so the whole text must count. The
        // next check changes only the user name: the name is part of what is hashed, and a hash
        // does not carry over to another user.
        EXPECT_FALSE(pwd_verify(stored, len, "alice", "wonder lane")) << h;
        EXPECT_FALSE(pwd_verify(stored, len, "bob", "wonder land")) << h;
    }
    char small[8];
    // A buffer too small for the hash gives 0 and not a shortened hash, which could never verify.
    EXPECT_EQ(conn_password_hash("alice", "pw", small, sizeof small), 0);
    EXPECT_EQ(conn_password_hash_bytes("not base64!", reinterpret_cast<uint8_t *>(small), sizeof small), 0u);
}

TEST(ConnServices, ParseSupportForwards) {
    Request r;
    a_parsed_statement *p =
        ps_parse_statement_ex(&r.conn, "SELECT a FROM t WHERE b = 1", 27, 0, nullptr, PS_DIALECT_ANY, 0, nullptr);
    ASSERT_NE(p, nullptr);
    ParseSupport support;
    // The calls go through the interface pointer, as for a user of the service who knows only
    // IParseSupport.
    IParseSupport *s = &support;
    pa_ParseOptions options;
    // The settings below keep a pointer to these options, so they must stay alive through both
    // unparse calls and the copy.
    conn_parse_options_copy(&options, &r.conn);
    pa_UnparseSettings settings{&options, PA_DIALECT_SERVER, false, false};
    std::vector<char> area(4096), direct(4096);
    UTBufOStream out(area.data(), unsigned(area.size())), out2(direct.data(), unsigned(direct.size()));
    pa_ParseStatus st, st2;
    ASSERT_EQ(s->Unparse(&out, nullptr, &r.conn, nullptr, &settings, &st, p->root, PA_UNPARSE_STATEMENTS, false, true),
              1);
    // The same call made directly on the unparser, with equal settings and its own buffer, gives
    // the text to compare with. Any argument the service swapped or dropped could show up as a
    // difference.
    ASSERT_EQ(pa_unparse(&out2, nullptr, &r.conn, nullptr, &settings, &st2, p->root, PA_UNPARSE_STATEMENTS, false,
                         true, 0, nullptr),
              1);
    // Built from the stream lengths, because the buffers are plain byte areas whose unused rest is
    // not part of the text.
    EXPECT_EQ(std::string(area.data(), out.Length()), std::string(direct.data(), out2.Length()));

    a_heap_handle other = 0;
    // The copy goes into a heap of its own and is freed by destroying that heap, not by
    // ps_parse_free. It therefore has to be printed and compared before the heap goes.
    heap_create(&other, HEAP_KIND_PLAIN);
    void *copy = nullptr;
    ASSERT_EQ(s->Copy(reinterpret_cast<const void *>(other), &r.conn, &options, p->root, &copy, SEM_COPY_STATEMENT,
                      false, false, nullptr, -1),
              1);
    // The two trees lie at different addresses, so they are compared by their printed form.
    EXPECT_EQ(ddl_print::statement(static_cast<pa_Statement *>(copy)), ddl_print::statement(p->root));
    heap_destroy(&other);
    ps_parse_free(p);
}

// Records each stage it is told about, so a test can see which calls got through. It accepts one
// kind of event, and only while records is set; the cursor asks RecordsEvent before it calls
// TraceStatement.
struct Tracer : IStatementTracer {
    bool records = false;
    std::vector<int> stages;
    bool RecordsEvent(int kind, Connection *, const pa_Statement *) override {
        return records && kind == TRACE_EVENT_REWRITTEN_STATEMENT;
    }
    void TraceStatement(int stage, const pa_Statement *, cursor_instance *) override { stages.push_back(stage); }
};

TEST(ConnServices, CursorHooks) {
    Connection conn;
    cursor_instance *instance = reinterpret_cast<cursor_instance *>(&conn);
    OVCursor cursor(instance, &conn);
    EXPECT_EQ(OVCursor::Instance(&cursor), instance);
    EXPECT_EQ(OVCursor::Instance(nullptr), nullptr);
    pa_Statement statement{};
    EXPECT_EQ(cursor.TraceRewrite(5, &statement), 0) << "no tracer";
    Tracer tracer;
    conn.statement_tracer = &tracer;
    EXPECT_EQ(cursor.TraceRewrite(5, &statement), 0) << "event 9 not recorded";
    tracer.records = true;
    EXPECT_EQ(cursor.TraceRewrite(5, &statement), 1);
    EXPECT_EQ(cursor.TraceRewrite(8, &statement), 1);
    // Only the two accepted calls appear. Had the call made while records was false reached the
    // tracer, the list would be 5, 5, 8.
    EXPECT_EQ(tracer.stages, (std::vector<int>{5, 8}));
}

// Counts the compile calls and refuses on demand by raising 647. It also returns false for a
// statement whose kind is not 19, the kind this SELECT parses to, so a success proves that the
// right statement was handed over.
struct Semantics : IStatementSemantics {
    int calls = 0;
    bool refuse = false;
    bool Compile(Database *, Connection *, a_parsed_statement *parsed) override {
        ++calls;
        if (refuse) err_raise1(647, "x");
        return !refuse && parsed->kind == 19;
    }
};

TEST(ConnServices, ParseWithContext) {
    Request r;
    a_parsed_statement *out = nullptr;
    const char *view = "SELECT \"a\" FROM \"t\"";
    EXPECT_EQ(ps_parse_with_context(nullptr, &r.conn, view, strlen(view), &out, 0), PA_STATUS_SUCCESS);
    // Success without semantics still hands over a parsed statement, which the caller frees.
    ASSERT_NE(out, nullptr) << "no semantics installed: parsed only";
    EXPECT_EQ(out->kind, 19);
    ps_parse_free(out);
    Semantics semantics;
    ps_set_statement_semantics(&semantics);
    EXPECT_EQ(ps_parse_with_context(nullptr, &r.conn, view, strlen(view), &out, 0), PA_STATUS_SUCCESS);
    EXPECT_EQ(semantics.calls, 1);
    ps_parse_free(out);
    semantics.refuse = true;
    // The status returned is the error that Compile raised. The output is null, so after a refusal
    // there is nothing for the caller to free.
    EXPECT_EQ(ps_parse_with_context(nullptr, &r.conn, view, strlen(view), &out, 0), 647);
    EXPECT_EQ(out, nullptr);
    err_clear();
    EXPECT_EQ(ps_parse_with_context(nullptr, &r.conn, "SELEKT", 6, &out, 0), ERR_SYNTAX);
    // The count is 2 from one success and one refusal. Refusal is still switched on here, so a
    // compile of this text would also have given 647 and not the syntax error.
    EXPECT_EQ(semantics.calls, 2) << "a text that does not parse is not compiled";
    // The semantics object is local to the test and must not stay installed after it.
    ps_set_statement_semantics(nullptr);
}

// The annotate entry annotates a statement once: a statement whose flag
// byte says it was annotated has its table list bound again instead.
struct CountingSemantics : IStatementSemantics {
    int annotated = 0, rebound = 0;
    bool Compile(Database *, Connection *, a_parsed_statement *) override { return true; }
    // Sets the flag itself, as the entry point tests it on the next call. Without this line each
    // call would annotate again and the counts below would not hold.
    bool Annotate(Connection *, a_parsed_statement *parsed, uint32_t, a_statement_tables **) override {
        ++annotated;
        parsed->root->front_flags |= PS_STMT_ANNOTATED;
        return true;
    }
    bool AnnotateTables(Connection *, a_parsed_statement *, a_statement_tables **) override {
        ++rebound;
        return true;
    }
};

TEST(ConnServices, AnAnnotatedStatementIsOnlyBoundAgain) {
    Request r;
    a_parsed_statement *p = ps_parse_statement_ex(&r.conn, "SELECT a FROM t", 15, 0, nullptr, PS_DIALECT_ANY,
                                                  PS_PARSE_NO_RAISE, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->root->front_flags, 0) << "the parser leaves the front end's flags clear";
    EXPECT_EQ(p->root->table_list, nullptr);
    EXPECT_EQ(p->root->pre_query, nullptr);
    a_statement_tables *tables = nullptr;
    // With nobody to annotate, the call fails with a runtime error and leaves the statement
    // unflagged, so the same statement can be annotated below.
    EXPECT_FALSE(ps_annotate_statement(&r.conn, p, 0, &tables)) << "no semantics installed";
    EXPECT_EQ(err_current_index(), ERR_RUNTIME);
    err_clear();
    CountingSemantics semantics;
    ps_set_statement_semantics(&semantics);
    EXPECT_TRUE(ps_annotate_statement(&r.conn, p, 0, &tables));
    EXPECT_TRUE(ps_annotate_statement(&r.conn, p, 0, &tables));
    EXPECT_TRUE(ps_annotate_statement(&r.conn, p, PS_REQUEST_BIND_ONLY, &tables));
    EXPECT_TRUE(ps_annotate_tables(&r.conn, p, &tables));
    // Four calls: the first annotates and sets the flag; the second finds the flag, the third asks
    // only for binding, and the fourth goes to the tables entry directly. That makes 1 annotation
    // and 3 bindings.
    EXPECT_EQ(semantics.annotated, 1);
    EXPECT_EQ(semantics.rebound, 3);
    ps_set_statement_semantics(nullptr);
    ps_parse_free(p);
}

// The hidden-definition marker: the HIDDEN forms of views, procedures,
// functions and triggers carry their scrambled text; the plain forms and
// other statements none.
TEST(ConnServices, HiddenDefinitionMarker) {
    Request r;
    struct Case {
        const char *text;
        // Two of the null cases contain the word without being hidden: SET HIDDEN asks for a
        // definition to be hidden but carries no scrambled text, and 'hidden' in the SELECT is an
        // ordinary string. Texts such as x1y2 are taken as they stand, since the parser does not
        // check that they can be decoded.
        const char *hidden;
    } cases[] = {
        {"CREATE VIEW \"dba\".\"v\" HIDDEN 'x1y2'", "x1y2"},
        {"ALTER VIEW \"dba\".\"v\" HIDDEN 'x1y3'", "x1y3"},
        {"CREATE MATERIALIZED VIEW \"dba\".\"m\" HIDDEN 'x1y4'", "x1y4"},
        {"CREATE PROCEDURE \"dba\".\"p\" HIDDEN 'p9'", "p9"},
        {"CREATE FUNCTION \"dba\".\"f\" HIDDEN 'f9'", "f9"},
        {"CREATE TRIGGER \"tr\" ON \"dba\".\"t\" HIDDEN 't9'", "t9"},
        {"CREATE VIEW v AS SELECT a FROM t", nullptr},
        {"CREATE PROCEDURE p () BEGIN SELECT 1 END", nullptr},
        {"ALTER TRIGGER tr ON t SET HIDDEN", nullptr},
        {"SELECT 'hidden' FROM t", nullptr},
    };
    for (const Case &c : cases) {
        pa_ParseStatus st;
        a_parsed_statement *p = ps_parse_statement_ex(&r.conn, c.text, strlen(c.text), 0, nullptr, PS_DIALECT_ANY,
                                                      PS_PARSE_NO_RAISE, &st);
        ASSERT_NE(p, nullptr) << c.text << ": " << st.code << " " << st.text;
        EXPECT_EQ(p->hidden, c.hidden != nullptr ? 1 : 0) << c.text;
        std::string hidden = "left over";
        EXPECT_EQ(ps_hidden_text(p, &hidden), c.hidden != nullptr) << c.text;
        EXPECT_EQ(hidden, c.hidden != nullptr ? c.hidden : "") << c.text;
        ps_parse_free(p);
    }
    std::string none = "left over";
    // A null statement is allowed: it has no hidden text, and the output is still emptied.
    EXPECT_FALSE(ps_hidden_text(nullptr, &none));
    EXPECT_EQ(none, "");
}

// A scrambled text longer than one constant piece comes back whole.
TEST(ConnServices, LongHiddenTextsComeBackWhole) {
    Request r;
    std::string scrambled;
    // Pieces run "z0", "z4738" and so on (104729 % 99991 = 4738) and do not repeat within this
    // length, so a part lost, doubled or put in the wrong order changes the result. About 5100
    // pieces are needed, which keeps the product near 534 million, well inside a 32-bit int.
    for (int i = 0; scrambled.size() < 30000; ++i) scrambled += "z" + std::to_string(i * 104729 % 99991);
    for (const std::string head : {"CREATE VIEW \"dba\".\"v\" HIDDEN '", "CREATE PROCEDURE \"dba\".\"p\" HIDDEN '",
                                   "CREATE TRIGGER \"tr\" ON \"dba\".\"t\" HIDDEN '"}) {
        const std::string text = head + scrambled + "'";
        pa_ParseStatus st;
        a_parsed_statement *p = ps_parse_statement_ex(&r.conn, text.c_str(), text.size(), 0, nullptr, PS_DIALECT_ANY,
                                                      PS_PARSE_NO_RAISE, &st);
        ASSERT_NE(p, nullptr) << head << ": " << st.code << " " << st.text;
        std::string hidden;
        EXPECT_TRUE(ps_hidden_text(p, &hidden)) << head;
        // The sizes are compared first because a wrong length is easier to read in a failure than
        // two texts of 30000 characters.
        EXPECT_EQ(hidden.size(), scrambled.size()) << head;
        EXPECT_EQ(hidden, scrambled) << head;
        ps_parse_free(p);
    }
}

// A definition hidden and restored: the scrambled form stands in a quoted
// string as it is and shows nothing of the text; the hidden statement
// parses, its text turns back into the definition, which parses to the
// statement the plain text gives. A form changed, cut or grown anywhere,
// or one this program did not make, is refused.
TEST(ConnServices, HiddenDefinitionsTurnBackIntoTheirSource) {
    Request r;
    // Each SELECT uses the length reached so far as its number. The opening is 28 characters long,
    // so the first one reads "SELECT 28 FROM t; " and no two are alike.
    std::string long_body = "CREATE PROCEDURE p () BEGIN ";
    while (long_body.size() < 20000) long_body += "SELECT " + std::to_string(long_body.size()) + " FROM t; ";
    long_body += "END";
    struct Case {
        const char *head;  // the hidden statement before its text
        std::string definition;
    } cases[] = {
        {"CREATE PROCEDURE \"DBA\".\"p\" HIDDEN '", "CREATE PROCEDURE p (IN a INT) BEGIN SELECT a, 'it''s' FROM t END"},
        {"CREATE VIEW \"DBA\".\"v\" HIDDEN '", "CREATE VIEW v AS SELECT a FROM t WHERE b = 'x'"},
        {"CREATE TRIGGER \"tr\" ON \"DBA\".\"t\" HIDDEN '",
         "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN SELECT 1 END"},
        {"CREATE PROCEDURE \"DBA\".\"q\" HIDDEN '", long_body},
        {"CREATE PROCEDURE \"DBA\".\"e\" HIDDEN '", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.definition.substr(0, 40));
        const std::string form = hidden_def_encode(c.definition.data(), c.definition.size());
        // No quote can occur in a form made of these characters, so it can be set between quotes
        // below without any escaping.
        EXPECT_EQ(form.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"),
                  std::string::npos);
        // Leaves out the empty definition, whose empty prefix would be found in any form. For the
        // others the prefix searched for is "CREATE".
        if (c.definition.size() > 8) {
            EXPECT_EQ(form.find(c.definition.substr(0, 6)), std::string::npos);
        }
        // One blank at the end is enough to give another form, so definitions that differ only in
        // spacing remain distinct.
        EXPECT_NE(hidden_def_encode((c.definition + " ").data(), c.definition.size() + 1), form);
        const std::string statement = c.head + form + "'";
        pa_ParseStatus st;
        a_parsed_statement *hidden = ps_parse_statement_ex(&r.conn, statement.data(), statement.size(), 0, nullptr,
                                                           PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
        ASSERT_NE(hidden, nullptr) << st.code << " " << st.text;
        std::string text, source;
        ASSERT_TRUE(ps_hidden_text(hidden, &text));
        EXPECT_EQ(text, form);
        ASSERT_TRUE(hidden_def_decode(text.data(), text.size(), &source));
        EXPECT_EQ(source, c.definition);
        // An empty definition can be encoded and decoded, but there is no statement in it to
        // parse.
        if (!source.empty()) {
            a_parsed_statement *again = ps_parse_statement_ex(&r.conn, source.data(), source.size(), 0, nullptr,
                                                              PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
            ASSERT_NE(again, nullptr) << st.code << " " << st.text;
            EXPECT_EQ(again->kind, hidden->kind);
            // The restored source is the plain statement: the same kind as the hidden one, but
            // without the marker.
            EXPECT_EQ(again->hidden, 0);
            ps_parse_free(again);
        }
        ps_parse_free(hidden);
        // Every single change of the form is refused.
        for (size_t i = 0; i < form.size(); i += 1 + form.size() / 64) {
            // Positions are taken in steps of 1 + size / 64, so a short form is tried at each
            // character and a long one at no more than 64 places: a size of 640 gives steps of 11
            // and 59 places.
            std::string changed = form;
            // The new character always differs from the old one and belongs to the allowed set, so
            // the refusal must come from the content and not from a strange character.
            changed[i] = changed[i] == 'A' ? 'B' : 'A';
            std::string out = "left over";
            EXPECT_FALSE(hidden_def_decode(changed.data(), changed.size(), &out)) << i;
            EXPECT_EQ(out, "");
        }
        std::string out;
        for (size_t cut : {size_t(1), size_t(2), size_t(4), form.size() / 2})
            if (cut < form.size()) {
                // Cutting 4 leaves the length modulo 4 as it was, so a check of the length's
                // remainder alone would not notice it. The guard skips cuts that would take the
                // whole form or more.
                EXPECT_FALSE(hidden_def_decode(form.data(), form.size() - cut, &out)) << cut;
            }
        // The four added characters are allowed ones and keep the length modulo 4, so here too
        // something beyond the alphabet and the remainder has to give the change away.
        const std::string grown = form + "AAAA";
        EXPECT_FALSE(hidden_def_decode(grown.data(), grown.size(), &out));
    }
    std::string out;
    // Nothing at all, beginnings without content, a text that the marker test accepted as hidden,
    // and characters outside the form's set: padding signs, a line break and a quote.
    for (const char *bad : {"", "h", "h1", "x1y2", "h1====", "h1AAAAAAAAAAA\nA", "h1'AAAAAAAAAAA"})
        EXPECT_FALSE(hidden_def_decode(bad, strlen(bad), &out)) << bad;
    EXPECT_FALSE(hidden_def_decode(nullptr, 0, &out));
}

}  // namespace
