// Function calls in annotation: the owning block of an aggregate (an
// aggregate of an outer column belongs to the outer block), the aggregate
// levels and their errors, windows (named windows merged, the window
// rules), FOR XML expansion with its table separators, and the literal that
// does not fit.
#include "tests/engine/annotation/annotate_fixture.h"

#include "engine/ddl/options.h"
#include "engine/request/connection.h"
#include "engine/values/user_def.h"

namespace annotation_test {

TEST_F(Annotate, CallsPrintAnnotated) {
    struct Case {
        const char *text;
        const char *printout;
    };
    const Case cases[] = {
        {"SELECT (SELECT count(t.b) FROM u) FROM t",
         "SELECT [SELECT [count!^[t.b{r1 t0 c2}:5/4]] FROM u#r2 t1] GROUP([] FROM t#r1 t0)"},
        {"SELECT (SELECT count(u.d) FROM u WHERE u.a = t.a) FROM t",
         "SELECT [SELECT [count![u.d{r2 t1 c2}:5/4]] GROUP([] FROM u#r2 t1 WHERE [EQ(u.a{r2 t1 c1}:5/4, t.a{r1 t0 c1}:5/4):3])] FROM t#r1 t0"},
        {"SELECT sum(b) OVER w FROM t WINDOW w AS (PARTITION BY a ORDER BY b)",
         "SELECT [sum[t.b{r1 t0 c2}:5/4] OVER([t.a{r1 t0 c1}:5/4] [t.b{r1 t0 c2}:5/4])] FROM t#r1 t0"},
        {"SELECT sum(b) OVER (w ORDER BY c) FROM t WINDOW w AS (PARTITION BY a)",
         "SELECT [sum[t.b{r1 t0 c2}:5/4] OVER([t.a{r1 t0 c1}:5/4] [t.c{r1 t0 c3}:15/20])] FROM t#r1 t0"},
        {"SELECT rank() OVER (ORDER BY a) FROM t", "SELECT [rank[] OVER([] [t.a{r1 t0 c1}:5/4])] FROM t#r1 t0"},
        {"SELECT t.a, t.b, u.d FROM t, u WHERE t.a = u.a FOR XML AUTO",
         "SELECT [forxml[2:3, 't':13/1, forxml_sep[], 'a':13/1, xmltab.1{r1 c1}:5/4, 'b':13/1, xmltab.2{r1 c2}:5/4, "
         "'u':13/1, forxml_sep[], 'd':13/1, xmltab.3{r1 c3}:5/4]] FROM xmltab#r1 (SELECT [t.a{r2 t0 c1}:5/4, "
         "t.b{r2 t0 c2}:5/4, u.d{r3 t1 c2}:5/4] FROM JOIN_COMMA(t#r2 t0, u#r3 t1) WHERE [EQ(t.a{r2 t0 c1}:5/4, "
         "u.a{r3 t1 c1}:5/4):3]) (1,2,3)"},
        {"SELECT a, b FROM t FOR XML RAW",
         "SELECT [forxml[1:3, 'a':13/1, xmltab.1{r1 c1}:5/4, 'b':13/1, xmltab.2{r1 c2}:5/4]] FROM xmltab#r1 "
         "(SELECT [t.a{r2 t0 c1}:5/4, t.b{r2 t0 c2}:5/4] FROM t#r2 t0) (1,2)"},
        {"SELECT list(c ORDER BY a) FROM t", "SELECT [list![t.c{r1 t0 c3}:15/20]] GROUP([] FROM t#r1 t0)"},
        {"SELECT rowid(t) FROM t", "SELECT [rowid[t.a{r1 t0 c1}:5/4]] FROM t#r1 t0"},
        // AUTO mode: the first separator names the table of the first item
        // of one table (a constant has none); with no such item, the
        // body's first table (a set operation's left arm); an item of no
        // single table (a subquery) changes no table.
        {"SELECT 1 AS one, t.a FROM t FOR XML AUTO",
         "SELECT [forxml[2:3, 't':13/1, forxml_sep[], 'one':13/3, xmltab.1{r1 c1}:3, 'a':13/1, xmltab.2{r1 c2}:5/4]] "
         "FROM xmltab#r1 (SELECT [(1:3 AS one), t.a{r2 t0 c1}:5/4] FROM t#r2 t0) (1,2)"},
        {"SELECT t.a + u.d AS s FROM t, u FOR XML AUTO",
         "SELECT [forxml[2:3, 't':13/1, forxml_sep[], 's':13/1, xmltab.1{r1 c1}:0]] FROM xmltab#r1 (SELECT "
         "[(ADD(t.a{r2 t0 c1}:5/4, u.d{r3 t1 c2}:5/4):0 AS s)] FROM JOIN_COMMA(t#r2 t0, u#r3 t1)) (1)"},
        {"SELECT a FROM t UNION SELECT d FROM u FOR XML AUTO",
         "SELECT [forxml[2:3, 't':13/1, forxml_sep[], 'a':13/1, xmltab.1{r1 c1}:5/4]] FROM xmltab#r1 (UNION(SELECT "
         "[t.a{r3 t1 c1}:5/4] FROM t#r3 t1 | SELECT [u.d{r2 t0 c2}:5/4] FROM u#r2 t0)) (1)"},
        {"SELECT t.a, (SELECT max(d) FROM u) AS m FROM t FOR XML AUTO",
         "SELECT [forxml[2:3, 't':13/1, forxml_sep[], 'a':13/1, xmltab.1{r1 c1}:5/4, 'm':13/1, xmltab.2{r1 c2}:0]] "
         "FROM xmltab#r1 (SELECT [t.a{r2 t0 c1}:5/4, (SELECT [max![u.d{r3 t1 c2}:5/4]] GROUP([] FROM u#r3 t1) AS "
         "m)] FROM t#r2 t0) (1,2)"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error << " " << o.param;
        EXPECT_TRUE(o.rewritten) << c.text;
        EXPECT_EQ(o.printout, c.printout) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

TEST_F(Annotate, BadCallsEndWithTheirErrors) {
    struct Case {
        const char *text;
        int error;
        const char *param;
    };
    const Case cases[] = {
        {"SELECT count(DISTINCT b) OVER (ORDER BY a) FROM t", 656, "DISTINCT window functions"},
        {"SELECT sum(b) OVER (ORDER BY a, b RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t", 171, ""},
        {"SELECT sum(b) OVER (RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t", 172, ""},
        {"SELECT rank() OVER (PARTITION BY a) FROM t", 172, ""},
        {"SELECT rank() OVER (ORDER BY a ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t", 187, "rank"},
        {"SELECT sum(b) OVER w FROM t", 190, "w"},
        {"SELECT sum(b) OVER (w PARTITION BY a) FROM t WINDOW w AS (PARTITION BY b)", 189, "w"},
        {"SELECT sum(b) OVER (w ORDER BY a) FROM t WINDOW w AS (ORDER BY b)", 188, "w"},
        {"SELECT sum(b) OVER (w ORDER BY a) FROM t WINDOW w AS (PARTITION BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)", 187, "w"},
        {"SELECT a FROM t WHERE max(b) > 1", 640, ""},
        {"SELECT a FROM t GROUP BY max(b)", 640, ""},
        {"SELECT 1 FROM t JOIN u ON max(t.a) = u.a", 640, ""},
        {"SELECT a FROM t WHERE a IN (SELECT count(t.b) FROM u)", 640, ""},
        {"SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM u WHERE EXISTS (SELECT count(t.b) FROM w))", 267, "count"},
        {"SELECT (SELECT sum(u.d + t.b) FROM u) FROM t", 268, "sum"},
        {"SELECT sum(max(b)) FROM t", 634, "max"},
        {"SELECT sum(rank() OVER (ORDER BY a)) FROM t", 634, "rank"},
        {"SELECT (SELECT sum(d) OVER (ORDER BY t.a) FROM u) FROM t", 634, "sum"},
        {"SELECT rowid(t.a + 1) FROM t", 634, "rowid"},
        {"UPDATE t SET b = max(a)", 640, ""},
        {"SELECT (SELECT max(a) OVER (ORDER BY t.b) FROM u) FROM t", 634, "max"},
        // A window function's own arguments may not be of an enclosing block.
        {"SELECT (SELECT sum(t.b) OVER () FROM u) FROM t", 634, "sum"},
        {"SELECT (SELECT rank() OVER (PARTITION BY t.a ORDER BY d) FROM u) FROM t", 634, "rank"},
        // A dotted name that names no function (no such owner): the path
        // error with the whole name.
        {"SELECT nobody.f(a) FROM t", 359, "nobody.f"},
        {"SELECT a.b.c.d(a) FROM t", 359, "a.b.c.d"},
        {"SELECT t.b.f(a) FROM t", 359, "t.b.f"},
        // A window function that is no aggregate takes no subquery as its
        // argument (an aggregate's subquery argument counts as its own
        // block's).
        {"SELECT ntile((SELECT 2 FROM u)) OVER (ORDER BY a) FROM t", 634, "ntile"},
        // NEW of a class no name stands for: the class error with the name
        // as written.
        {"SELECT NEW foo() FROM t", 360, "foo"},
        {"SELECT NEW x.y.foo(a) FROM t", 360, "x.y.foo"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        EXPECT_FALSE(o.annotated && o.rewritten) << c.text;
        EXPECT_EQ(o.error, c.error) << c.text << " " << o.param;
        if (c.param[0] != 0) {
            EXPECT_EQ(o.param, c.param) << c.text;
        }
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

// An aggregate whose argument is a column of the enclosing block belongs to
// that block: the call is marked an outer aggregate and owned by the outer
// block, which gets its aggregate-seen flag (and so its grouping block);
// the inner block is marked as using an aggregate of an enclosing block. An
// aggregate of its own block's column is owned there.
TEST_F(Annotate, AnOuterColumnsAggregateBelongsToTheOuterBlock) {
    struct Case {
        const char *text;
        bool outer;  // the inner count belongs to the outer block
    };
    const Case cases[] = {
        {"SELECT (SELECT count(t.b) FROM u) FROM t", true},
        {"SELECT (SELECT count(u.d) FROM u) FROM t", false},
        {"SELECT (SELECT count(t.b + 1) FROM u WHERE u.a = t.a) FROM t", true},
    };
    for (const Case &c : cases) {
        bool seen = false;
        Outcome o = run(c.text, 0, nullptr, [&](pa_Statement *st, bool rewritten) {
            if (rewritten) return;
            pa_Select *outer = static_cast<pa_Select *>(st->record);
            ASSERT_NE(outer, nullptr);
            pa_Select *inner = FirstSelectBlock(static_cast<pa_Node *>(outer->select_list->item));
            ASSERT_NE(inner, nullptr) << c.text;
            pa_Node *item = static_cast<pa_Node *>(inner->select_list->item);
            ASSERT_TRUE(item->type == E_FUNC || item->type == E_USER_FUNC) << c.text;
            const pa_Call *count = static_cast<const pa_Call *>(item);
            seen = true;
            EXPECT_EQ((count->call_flags & PA_CALL_OUTER_AGGREGATE) != 0, c.outer) << c.text;
            EXPECT_EQ(count->owner_block, c.outer ? static_cast<pa_Node *>(outer) : static_cast<pa_Node *>(inner))
                << c.text;
            // The aggregate seen made the block a grouped one.
            EXPECT_EQ((outer->group_flags & SEM_GROUP_BLOCK) != 0, c.outer) << c.text;
            EXPECT_EQ((inner->group_flags & SEM_GROUP_BLOCK) != 0, !c.outer) << c.text;
            EXPECT_EQ((inner->group_flags & SEM_GROUP_OUTER_AGG) != 0, c.outer) << c.text;
        });
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error << " " << o.param;
        EXPECT_TRUE(seen) << c.text;
    }
}

// A call named by a chain of plain names whose head is a value and that no
// column stands for names no method: 634 with the last name. (The parser
// gives a chain of up to three names the column it may stand for; the tree
// here has that column taken away.)
TEST_F(Annotate, AChainOfNamesWithoutAColumnNamesNoMethod) {
    const char *const text = "SELECT b.f(a) FROM t";
    for (bool drop_target : {false, true}) {
        int error = 715;
        std::string param;
        in_session(db, [&](Session &) {
            pa_ParseStatus status;
            a_parsed_statement *p =
                ps_parse_statement_ex(conn_current(), text, strlen(text), 0, nullptr, PS_DIALECT_ANY, 0, &status);
            ASSERT_NE(p, nullptr);
            pa_Select *s = static_cast<pa_Select *>(p->root->record);
            pa_Call *call = static_cast<pa_Call *>(s->select_list->item);
            ASSERT_TRUE(call->type == E_FUNC || call->type == E_USER_FUNC);
            ASSERT_EQ(call->name->type, E_MEMBER);
            pa_Member *m = static_cast<pa_Member *>(call->name);
            ASSERT_NE(m->member_flags & 0x01, 0);
            if (drop_target) m->target = nullptr;
            a_statement_tables *tables = nullptr;
            const std::vector<int32_t> before = refs();
            if (!ps_annotate_statement(conn_current(), p, 0, &tables)) {
                error = err_current_index();
                a_request_error_state state;
                req_save_error(&state);
                const char *p0 = req_error_param(&state, 0);
                param = p0 != nullptr ? p0 : "";
            }
            err_clear();
            ps_release_tables(tables);
            ps_parse_free(p);
            EXPECT_EQ(refs(), before);
        });
        if (drop_target) {
            EXPECT_EQ(error, 634);
            EXPECT_EQ(param, "f");
        } else {
            EXPECT_EQ(error, 359);  // the column b.f does not exist
            EXPECT_EQ(param, "b.f");
        }
    }
}

// Names that no table has resolve to the connection's variables, typed as
// declared: a qualified name is tried as a variable first, an unqualified
// one after the columns (a column of that name wins); then to the
// database's global variables.
TEST_F(Annotate, NamesResolveToConnectionVariables) {
    const auto declare = [](Session &session) {
        a_variable_domain d;
        d.code = 5;
        d.size = 4;
        session.c->variables.Create(nullptr, "v1", nullptr, d);
        a_variable_domain n;
        n.code = 9;
        n.size = 10;
        n.scale = 2;
        session.c->variables.Create(nullptr, "price", "shop", n);
        session.c->variables.Create(nullptr, "b", nullptr, n);
    };
    struct Case {
        const char *text;
        const char *printout;
    };
    const Case cases[] = {
        {"SELECT v1, a FROM t", "SELECT [v1:5/4, t.a{r1 t0 c1}:5/4] FROM t#r1 t0"},
        {"SELECT shop.price FROM t", "SELECT [shop.price:9/522] FROM t#r1 t0"},
        {"SELECT b FROM t", "SELECT [t.b{r1 t0 c2}:5/4] FROM t#r1 t0"},
        // The database's global variables, typed as their table declares
        // them, after the connection's.
        {"SELECT @@version, @@spid FROM t", "SELECT [@@version:15/128, @@spid:5] FROM t#r1 t0"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text, 0, declare);
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error << " " << o.param;
        EXPECT_EQ(o.printout, c.printout) << c.text;
    }
    for (const char *name : {"v2", "@@nosuch"}) {
        const std::string text = std::string("SELECT ") + name + " FROM t";
        Outcome o = run(text.c_str(), 0, declare);
        EXPECT_EQ(o.error, 647) << text;
        EXPECT_EQ(o.param, name) << text;
    }
}

// A name that is no variable and no column is one of the database's
// global variables when it names one ("@@" and the name, in any letter
// case), typed as the table of global variables declares it; a connection
// variable of that name comes first.
TEST_F(Annotate, NamesResolveToGlobalVariables) {
    struct Case {
        const char *text;
        const char *printout;  // null: refused with 647 naming the variable
    };
    const Case cases[] = {
        {"SELECT @@rowcount FROM t", "SELECT [@@rowcount:5] FROM t#r1 t0"},
        {"SELECT @@VERSION, a FROM t", "SELECT [@@VERSION:15/128, t.a{r1 t0 c1}:5/4] FROM t#r1 t0"},
        {"SELECT @@nothing FROM t", nullptr},
        {"SELECT @rowcount FROM t", nullptr},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        if (c.printout != nullptr) {
            EXPECT_TRUE(o.annotated) << c.text << " error " << o.error << " " << o.param;
            EXPECT_EQ(o.printout, c.printout) << c.text;
        } else {
            EXPECT_FALSE(o.annotated) << c.text;
            EXPECT_EQ(o.error, 647) << c.text;
        }
    }
    Outcome o = run("SELECT @@rowcount FROM t", 0, [](Session &session) {
        a_variable_domain d;
        d.code = 15;
        d.size = 7;
        session.c->variables.Create(nullptr, "@@rowcount", nullptr, d);
    });
    EXPECT_TRUE(o.annotated) << o.error;
    EXPECT_EQ(o.printout, "SELECT [@@rowcount:15/7] FROM t#r1 t0");
}

// A connection's user is looked up in its own database's users' catalog
// (ISYSUSER and ISYSUSERAUTHORITY rows: SYS and DBA hold DBA and
// RESOURCE), whatever the current request's database resolver answers;
// the user comes with one more reference, and HasAuthority gives back the
// one it takes.
TEST_F(Annotate, TheConnectionsUserComesFromItsOwnDatabase) {
    in_session(db, [&](Session &session) {
        const a_user_database_resolver saved = user_database_resolver();
        user_set_database_resolver(nullptr);
        struct Case {
            int32_t user_id;
            uint32_t bits;
            bool user, has;
        } cases[] = {
            {1, USER_AUTH_DBA, true, true},        {1, USER_AUTH_RESOURCE, true, true}, {0, USER_AUTH_DBA, true, true},
            {1, USER_AUTH_BACKUP, true, false},    {1, USER_AUTH_ANY, true, true},      {77, USER_AUTH_ANY, false, false},
            {-1, USER_AUTH_DBA, false, false},
        };
        for (const Case &c : cases) {
            Connection conn;
            conn.database = session.c->database;
            conn.user_id = c.user_id;
            UserDef *u = nullptr;
            EXPECT_EQ(conn.GetAuthorityUser(&u), c.user) << c.user_id;
            if (u != nullptr) {
                EXPECT_EQ(u->UserId(), uint32_t(c.user_id));
                EXPECT_STREQ(u->UserName(), c.user_id == 0 ? "SYS" : "DBA");
                const uint32_t refs = u->References();
                EXPECT_EQ(conn.HasAuthority(c.bits), c.has) << c.user_id << " " << c.bits;
                EXPECT_EQ(u->References(), refs) << c.user_id;
                u->Release();
            } else {
                EXPECT_FALSE(conn.HasAuthority(c.bits)) << c.user_id;
            }
        }
        // Without a database of its own the connection asks the current
        // request's database, through the resolver (none here: no user).
        Connection loose;
        loose.user_id = 1;
        UserDef *u = nullptr;
        EXPECT_FALSE(loose.GetAuthorityUser(&u));
        user_set_database_resolver(saved);
        EXPECT_TRUE(loose.GetAuthorityUser(&u));
        if (u != nullptr) u->Release();
    });
}

// The connection's conformance levels reach annotation's own flagging: a
// construct annotation finds non-standard (a table named twice in one FROM
// list) fails the statement with 494 under an error level and leaves it
// annotated with warning 723 under a warning level only; with both off it
// passes clean.
TEST_F(Annotate, ConformanceLevelsFlagWhatAnnotationFinds) {
    const char *flagged = "SELECT 1 FROM t, t";
    struct Case {
        uint32_t error_level, warning_level;
        bool annotated;
        int error;
    };
    const Case cases[] = {
        {0x8000, 0x8000, true, 715}, {0x8001, 0x8000, false, 494}, {0, 0x8000, false, 494},
        {0x8000, 0x8001, true, 723}, {0x8000, 2, true, 723},       {0x8001, 0x8001, false, 494},
    };
    for (const Case &c : cases) {
        Outcome o = run(flagged, 0, [&](Session &session) {
            opt_set(&session.c->options, OPT_SQL_FLAGGER_ERROR_LEVEL, c.error_level);
            opt_set(&session.c->options, OPT_SQL_FLAGGER_WARNING_LEVEL, c.warning_level);
        });
        EXPECT_TRUE(o.parsed) << c.error_level << "/" << c.warning_level << " " << o.error;
        EXPECT_EQ(o.annotated, c.annotated) << c.error_level << "/" << c.warning_level;
        EXPECT_EQ(o.error, c.error) << c.error_level << "/" << c.warning_level << " " << o.param;
    }
}

// A hexadecimal integer of more than four bytes does not fit: 632 naming
// the literal as written (the lexer makes longer ones strings, so a tree
// built by hand shows it); four bytes keep their value. A member chain's
// dotted text is cut inside the buffer.
TEST_F(Annotate, HexValuesAndMemberTexts) {
    in_session(db, [&](Session &) {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        void *owner = reinterpret_cast<void *>(heap);
        auto hex = [&](std::initializer_list<uint8_t> bytes) {
            const size_t n = bytes.size();
            auto *k = static_cast<pa_Constant *>(heap_alloc(owner, PA_TAG_TEXT_LEAF, PA_CONSTANT_TEXT_OFFSET + n + 1));
            memset(k, 0, PA_CONSTANT_TEXT_OFFSET + n + 1);
            k->type = E_HEX_INTEGER;
            k->text_len = uint16_t(n);
            size_t i = 0;
            for (uint8_t b : bytes) k->text[i++] = char(b);
            return k;
        };
        EXPECT_EQ(HexIntegerValue(hex({0x01, 0x02, 0x03, 0x04})), 0x01020304u);
        EXPECT_FALSE(err_pending());
        EXPECT_EQ(HexIntegerValue(hex({0xFF, 0x02, 0x03, 0x04, 0x05})), 0u);
        EXPECT_EQ(err_current_index(), 632);
        a_request_error_state state;
        req_save_error(&state);
        EXPECT_STREQ(req_error_param(&state, 0), "0xFF02030405");
        err_clear();

        // obj.m1.m2... with 40 levels of 9-character names: far past 150 bytes.
        pa_ColumnRef *head = static_cast<pa_ColumnRef *>(pa_node_new(owner, E_COLUMN, 1));
        head->name = const_cast<char *>("obj");
        pa_Node *chain = head;
        for (int i = 0; i < 40; i++) {
            pa_Member *m = static_cast<pa_Member *>(pa_node_new(owner, E_MEMBER, 1));
            pa_ColumnRef *part = static_cast<pa_ColumnRef *>(pa_node_new(owner, E_COLUMN, 1));
            part->name = const_cast<char *>(i % 2 == 0 ? "memberaaa" : "memberbbb");
            m->object = chain;
            m->member = part;
            m->member_flags = i == 0 ? 0x02 : 0;
            chain = m;
        }
        RaiseWithMemberText(chain, 647);
        req_save_error(&state);
        const std::string text = req_error_param(&state, 0);
        EXPECT_EQ(text.size(), 149u);
        EXPECT_EQ(text.substr(0, 27), "obj>>memberaaa.memberbbb.me");
        err_clear();
        heap_destroy(&heap);
    });
}

}  // namespace annotation_test
