// A base table's own expressions attached to its reference (its CHECK
// constraints, annotated in the table's scope), the check-option
// conditions of views declared WITH CHECK OPTION, and the casts of a
// derived table's select lists to declared column types.
#include <string>

#include "engine/parser/publication.h"
#include "engine/parser/query_records.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/id_counters.h"
#include "tests/engine/annotation/annotate_fixture.h"

namespace annotation_test {
namespace {

// One row put into a catalog table through a catalog cursor.
void insert_catalog_row(Database *db, uint32_t table, const std::function<void(a_catalog_cursor *)> &set) {
    a_catalog_cursor *c = cat_catalog_cursor(db, table);
    ASSERT_NE(c, nullptr) << table;
    set(c);
    EXPECT_NE(catcur_insert_row(c, ddl_catalog_row_log(db), 0), 0) << table << " " << err_current_index();
    catcur_free(c);
}

// Publication id (named pub<id>) of the test owner.
void insert_publication(Database *db, uint32_t id) {
    insert_catalog_row(db, CATID_ISYSPUBLICATION, [&](a_catalog_cursor *c) {
        catcur_set_column_data(c, SYSPUBLICATION_PUBLICATION_ID, id);
        catcur_set_column_bigint(c, SYSPUBLICATION_OBJECT_ID, 99000 + id, 0);
        catcur_set_column_data(c, SYSPUBLICATION_CREATOR, uint32_t(kOwner));
        const std::string name = "pub" + std::to_string(id);
        catcur_set_column_string(c, SYSPUBLICATION_PUBLICATION_NAME, name.c_str());
        catcur_set_column_null(c, SYSPUBLICATION_TYPE);
        catcur_set_column_null(c, SYSPUBLICATION_SYNC_TYPE);
    });
}

// An article of the publication on the table, with its texts (null: none).
void insert_article(Database *db, uint32_t publication, uint32_t table_id, const char *where,
                    const char *subscribe_by) {
    insert_catalog_row(db, CATID_ISYSARTICLE, [&](a_catalog_cursor *c) {
        catcur_set_column_data(c, SYSARTICLE_PUBLICATION_ID, publication);
        catcur_set_column_data(c, SYSARTICLE_TABLE_ID, table_id);
        if (where != nullptr) catcur_set_column_string(c, SYSARTICLE_WHERE_EXPR, where);
        else catcur_set_column_null(c, SYSARTICLE_WHERE_EXPR);
        if (subscribe_by != nullptr) catcur_set_column_string(c, SYSARTICLE_SUBSCRIBE_BY_EXPR, subscribe_by);
        else catcur_set_column_null(c, SYSARTICLE_SUBSCRIBE_BY_EXPR);
        catcur_set_column_null(c, SYSARTICLE_QUERY);
        catcur_set_column_null(c, SYSARTICLE_ALIAS);
    });
}

}  // namespace

// The constraints of k (x > 0, x < y) go with a reference of a top-level
// block only: not with a subquery's, not under DISTINCT; the targets of
// UPDATE and INSERT take them.
TEST_F(Annotate, CheckConstraintsAttachToTopLevelReferences) {
    const std::string checks = " CHECKS[LT(k.x{r1 t0 c1}:5/4, k.y{r1 t0 c2}:5/4):3, GT(k.x{r1 t0 c1}:5/4, 0:3):3]";
    struct Case {
        const char *text;
        std::string printout;
        int read, unread;  // columns bound to the first table reference
    };
    const Case cases[] = {
        {"SELECT x FROM k", "SELECT [k.x{r1 t0 c1}:5/4] FROM k#r1 t0" + checks, 1, 3},
        {"SELECT x FROM k AS kk",
         "SELECT [kk.x{r1 t0 c1}:5/4] FROM k AS kk#r1 t0 CHECKS[LT(k.x{r1 t0 c1}:5/4, k.y{r1 t0 c2}:5/4):3, "
         "GT(k.x{r1 t0 c1}:5/4, 0:3):3]",
         1, 3},
        {"SELECT DISTINCT x FROM k", "SELECT [k.x{r1 t0 c1}:5/4] FROM k#r1 t0", 1, 0},
        {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM k WHERE k.x = t.a)",
         "SELECT [t.a{r1 t0 c1}:5/4] FROM t#r1 t0 WHERE [EXISTS(SELECT [1:3] FROM k#r2 t1 WHERE "
         "[EQ(k.x{r2 t1 c1}:5/4, t.a{r1 t0 c1}:5/4):3]):3]",
         2, 0},
        {"UPDATE k SET y = 3 WHERE x = 1",
         "UPDATE k#r1 t0 TARGET" + checks + " SET [k.y{r1 t0 c2}:5/4 = 3:3] WHERE [EQ(k.x{r1 t0 c1}:5/4, 1:3):3]", 1,
         4},
        {"INSERT INTO k VALUES (1, 2)", "INSERT k#r1 t0 TARGET" + checks + " [] VALUES [1:3, 2:3]", 0, 3},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text, 0, nullptr, [&](pa_Statement *st, bool rewritten) {
            if (rewritten) return;
            const pa_Node *tree = annotated_tree(st);
            ASSERT_NE(tree, nullptr);
            const pa_List *refs = static_cast<const pa_QueryHead *>(tree)->table_refs;
            ASSERT_NE(refs, nullptr) << c.text;
            int read = 0, unread = 0;
            for (const pa_ColumnRef *r = static_cast<const pa_TableName *>(refs->item)->ref_chain; r != nullptr;
                 r = r->next_in_table)
                ((r->ref_flags & PA_REF_READ) != 0 ? read : unread)++;
            EXPECT_EQ(read, c.read) << c.text;
            EXPECT_EQ(unread, c.unread) << c.text << ": the constraints' columns are not read";
        });
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error;
        EXPECT_TRUE(o.rewritten) << c.text;
        EXPECT_EQ(o.printout, c.printout) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

}  // namespace annotation_test

namespace annotation_test {

// The base table inside views: once a view of the chain (walked from the
// outermost in) has CHECK OPTION, it and every view inside it add their
// WHERE conditions to the table's check-option condition.
TEST_F(Annotate, CheckOptionConditionsOfViewChains) {
    struct Case {
        const char *text;
        const char *condition;  // of the base table t inside ("-": none)
    };
    const Case cases[] = {
        // vc: WHERE b > 1 WITH CHECK OPTION, over t.
        {"UPDATE vc SET b = 5", "GT(t.b{r2 t1 c2}:5/4, 1:3):3"},
        {"INSERT INTO vc VALUES (1, 2)", "GT(t.b{r2 t1 c2}:5/4, 1:3):3"},
        {"SELECT a FROM vc", "GT(t.b{r2 t1 c2}:5/4, 1:3):3"},
        // vv: WHERE a < 9 without one, over vc: only vc's condition.
        {"UPDATE vv SET b = 5", "GT(t.b{r3 t2 c2}:5/4, 1:3):3"},
        // vo: WHERE bb < 5 WITH CHECK OPTION over v (WHERE a > 0 without
        // one): both, vo's first.
        {"UPDATE vo SET a = 1", "AND(LT(v.bb{r2 t1 c2}:0, 5:3):3, GT(t.a{r3 t2 c1}:5/4, 0:3):3):0"},
        // v alone has none; a view in a subquery takes none.
        {"UPDATE v SET a = 1", "-"},
        {"SELECT a FROM t WHERE a IN (SELECT a FROM vc)", "-"},
    };
    for (const Case &c : cases) {
        std::string found = "-";
        Outcome o = run(c.text, 0, nullptr, [&](pa_Statement *st, bool rewritten) {
            if (rewritten) return;
            // Every table reference of the tree, searched for t's condition.
            struct Finder final : ParseTreeBaseVisitor {
                std::string *found;
                explicit Finder(std::string *f) : ParseTreeBaseVisitor(0), found(f) {}
                void VisitTableName(pa_Node *node) override {
                    const pa_TableName *t = static_cast<const pa_TableName *>(node);
                    if (t->check_option != nullptr && strcmp(t->table_name, "t") == 0)
                        *found = print_node(t->check_option);
                    if (t->derived_query != nullptr) ParseTreeAccept(t->derived_query, this);
                    ParseTreeVisitChildren(node, this);
                }
                void VisitNode(pa_Node *node) override { ParseTreeVisitChildren(node, this); }
            } finder(&found);
            ParseTreeAccept(annotated_tree(st), &finder);
        });
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error;
        EXPECT_EQ(found, c.condition) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

// Declared column types cast the select-list items of every SELECT block
// of a body, position by position; an alias keeps its name and its
// expression is cast; a position without a type stays as it is.
TEST_F(Annotate, DeclaredColumnTypesCastTheBodysItems) {
    std::string printed;
    Outcome o = run("SELECT a, b AS bb, c FROM t UNION SELECT a, d, a FROM u", 0, nullptr,
                    [&](pa_Statement *st, bool rewritten) {
                        if (rewritten) return;
                        pa_DataType small{nullptr, -1, 0, SEM_D_SMALLINT};
                        pa_DataType text{nullptr, 30, 0, SEM_D_VARCHAR};
                        pa_DerivedColumn third{const_cast<char *>("z"), nullptr, nullptr, nullptr};
                        pa_DerivedColumn second{const_cast<char *>("y"), &text, nullptr, &third};
                        pa_DerivedColumn first{const_cast<char *>("x"), &small, nullptr, &second};
                        AnnotationContext context;
                        context.heap = st->record;  // nodes made in the statement's heap
                        EXPECT_EQ(CastDerivedColumns(&context, static_cast<pa_Node *>(st->record), &first), 1);
                        printed = print_node(static_cast<pa_Node *>(st->record));
                    });
    ASSERT_TRUE(o.annotated) << o.error;
    // The left arm prints first (the right one was annotated first).
    EXPECT_EQ(printed,
              "UNION(SELECT [CAST(t.a{r2 t1 c1}:5/4):3, (CAST(t.b{r2 t1 c2}:5/4):15/30 AS bb), t.c{r2 t1 c3}:15/20] FROM "
              "t#r2 t1 | SELECT [CAST(u.a{r1 t0 c1}:5/4):3, CAST(u.d{r1 t0 c2}:5/4):15/30, u.a{r1 t0 c1}:5/4] FROM "
              "u#r1 t0)");
}

}  // namespace annotation_test

namespace annotation_test {

// kc's computed column z (x + y) becomes an identifier kc.z whose target
// is the annotated expression; its check y > 2 names y alone and goes on
// the column list, y > x names x too and goes on the other list; x's check
// @x < 100 names its column through "@" (bound and typed as x). Table
// references inside views get theirs through the view (forced), never
// twice.
TEST_F(Annotate, ComputedColumnsAndColumnChecks) {
    const std::string computed = " COMPUTED[kc.z{r1 t0 c3}:0 = ADD(kc.x{r1 t0 c1}:5/4, kc.y{r1 t0 c2}:5/4):0]";
    struct Case {
        const char *text;
        std::string printout;
    };
    const Case cases[] = {
        {"SELECT z FROM kc",
         "SELECT [kc.z{r1 t0 c3}:5/4] FROM kc#r1 t0 CHECKS[GT(kc.y{r1 t0 c2}:5/4, kc.x{r1 t0 c1}:5/4):3]" + computed +
             " COLUMN CHECKS[c1 LT(kc.x{r1 t0 c1}:5/4, 100:3):3, c2 GT(kc.y{r1 t0 c2}:5/4, 2:3):3]"},
        // Inside a subquery only the computed column is attached.
        {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM kc WHERE kc.x = t.a)",
         "SELECT [t.a{r1 t0 c1}:5/4] FROM t#r1 t0 WHERE [EXISTS(SELECT [1:3] FROM kc#r2 t1 COMPUTED[kc.z{r2 t1 c3}:0 = "
         "ADD(kc.x{r2 t1 c1}:5/4, kc.y{r2 t1 c2}:5/4):0] WHERE [EQ(kc.x{r2 t1 c1}:5/4, t.a{r1 t0 c1}:5/4):3]):3]"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error;
        EXPECT_TRUE(o.rewritten) << c.text;
        EXPECT_EQ(o.printout, c.printout) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

}  // namespace annotation_test

namespace annotation_test {

// kp's publications give their conditions, annotated in the table's scope,
// in publication order (an article with neither is left out); the walk
// gives every article it held back.
TEST_F(Annotate, PublicationConditions) {
    struct Case {
        const char *text;
        std::string printout;
    };
    const Case cases[] = {
        {"SELECT x FROM kp",
         "SELECT [kp.x{r1 t0 c1}:5/4] FROM kp#r1 t0 PUBLICATIONS[3: - / GT(kp.x{r1 t0 c1}:5/4, 5:3):3, 7: "
         "kp.y{r1 t0 c2}:5/4 / -]"},
        {"UPDATE kp SET y = 1",
         "UPDATE kp#r1 t0 TARGET PUBLICATIONS[3: - / GT(kp.x{r1 t0 c1}:5/4, 5:3):3, 7: kp.y{r1 t0 c2}:5/4 / -] SET "
         "[kp.y{r1 t0 c2}:5/4 = 1:3]"},
        // Not for a subquery's reference.
        {"SELECT a FROM t WHERE a IN (SELECT x FROM kp)",
         "SELECT [t.a{r1 t0 c1}:5/4] FROM t#r1 t0 WHERE [EQ(t.a{r1 t0 c1}:5/4, ANY(SELECT [kp.x{r2 t1 c1}:5/4] FROM "
         "kp#r2 t1):0):3]"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error;
        EXPECT_EQ(o.printout, c.printout) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
        in_session(db, [&](Session &) { EXPECT_EQ(article_locks("kp"), 0) << c.text; });
    }
}

// Publications read from the catalog: kr's ISYSARTICLE rows (publication 6
// with a WHERE condition, 4 with SUBSCRIBE BY, 5 with neither) are parsed
// on the definition's first use and give their conditions as the articles
// of kp do; an article whose text does not parse ends the statement with
// the parse error instead of dropping its condition.
TEST_F(Annotate, PublicationConditionsFromTheCatalog) {
    static bool made = false;
    if (!made) {
        made = true;
        in_session(db, [&](Session &s) {
            s.begin();
            make_table(s, "kr", {{"x", D_INT, 0, false}, {"y", D_INT, 0, true}}, {});
            make_table(s, "ks", {{"x", D_INT, 0, false}}, {});
            for (uint32_t p : {4u, 5u, 6u, 8u}) insert_publication(db, p);
            struct Article {
                uint32_t publication;
                const char *table, *where, *subscribe_by;
            };
            const Article articles[] = {{6, "kr", "x > 7 AND y < 3", nullptr},
                                        {4, "kr", nullptr, "y"},
                                        {5, "kr", nullptr, nullptr},
                                        {8, "ks", "x >", nullptr}};
            for (const Article &a : articles) {
                int status = 0;
                TableDef *t = sem_resolve_table(nullptr, a.table, &status);
                ASSERT_NE(t, nullptr) << a.table;
                const uint32_t id = t->table_id;
                t->Release();
                insert_article(db, a.publication, id, a.where, a.subscribe_by);
            }
            // The publication counter as a start computes it.
            EXPECT_TRUE(cat_refresh_id_counter(&db->catalog.id_counters, db, ID_COUNTER_PUBLICATION));
            EXPECT_FALSE(err_pending()) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }
    struct Case {
        const char *text;
        int error;
        std::string printout;
    };
    const Case cases[] = {
        {"SELECT x FROM kr", 715,
         "SELECT [kr.x{r1 t0 c1}:5/4] FROM kr#r1 t0 PUBLICATIONS[4: kr.y{r1 t0 c2}:5/4 / -, 6: - / AND(GT(kr.x{r1 t0 c"
         "1}:5/4, 7:3):3, LT(kr.y{r1 t0 c2}:5/4, 3:3):3):0]"},
        {"UPDATE kr SET y = 1", 715,
         "UPDATE kr#r1 t0 TARGET PUBLICATIONS[4: kr.y{r1 t0 c2}:5/4 / -, 6: - / AND(GT(kr.x{r1 t0 c1}:5/4, 7:3):3, L"
         "T(kr.y{r1 t0 c2}:5/4, 3:3):3):0] SET [kr.y{r1 t0 c2}:5/4 = 1:3]"},
        // The syntax error of the bad text, each time: the definition is
        // never left without its articles.
        {"SELECT x FROM ks", 659, ""},
        {"SELECT x FROM ks", 659, ""},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        if (c.error == 715) {
            EXPECT_TRUE(o.annotated) << c.text << " error " << o.error;
            EXPECT_EQ(o.printout, c.printout) << c.text;
        } else {
            EXPECT_FALSE(o.annotated) << c.text;
            EXPECT_EQ(o.error, c.error) << c.text << " " << o.param;
        }
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
        in_session(db, [&](Session &) { EXPECT_EQ(article_locks("kr"), 0) << c.text; });
    }
}

}  // namespace annotation_test

namespace annotation_test {

// An article's columns come from its ISYSARTICLECOL rows as the table's
// column numbers, in the reverse of the catalog's order; a row naming a
// column the table does not have ends the statement with the error instead
// of leaving the column out.
TEST_F(Annotate, ArticleColumnsFromTheCatalog) {
    static bool made = false;
    if (!made) {
        made = true;
        in_session(db, [&](Session &s) {
            s.begin();
            make_table(s, "ka", {{"x", D_INT, 0, false}, {"y", D_INT, 0, true}, {"z", D_INT, 0, true}}, {});
            make_table(s, "kb", {{"x", D_INT, 0, false}}, {});
            insert_publication(db, 11);
            struct Row {
                const char *table;
                std::vector<const char *> columns;  // by name; null: an id the table lacks
            };
            const Row rows[] = {{"ka", {"x", "z"}}, {"kb", {"x", nullptr}}};
            for (const Row &r : rows) {
                int status = 0;
                TableDef *t = sem_resolve_table(nullptr, r.table, &status);
                ASSERT_NE(t, nullptr) << r.table;
                const uint32_t id = t->table_id;
                std::vector<uint32_t> column_ids;
                for (const char *name : r.columns) {
                    a_column_def *col = nullptr;
                    if (name != nullptr && t->FindColumnByName(name, &col) && col != nullptr)
                        column_ids.push_back(col->column_id());
                    else
                        column_ids.push_back(9999);
                }
                t->Release();
                insert_article(db, 11, id, nullptr, nullptr);
                for (uint32_t column : column_ids)
                    insert_catalog_row(db, CATID_ISYSARTICLECOL, [&](a_catalog_cursor *c) {
                        catcur_set_column_data(c, SYSARTICLECOL_PUBLICATION_ID, 11);
                        catcur_set_column_data(c, SYSARTICLECOL_TABLE_ID, id);
                        catcur_set_column_data(c, SYSARTICLECOL_COLUMN_ID, column);
                    });
            }
            EXPECT_TRUE(cat_refresh_id_counter(&db->catalog.id_counters, db, ID_COUNTER_PUBLICATION));
            EXPECT_FALSE(err_pending()) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }
    Outcome o = run("SELECT x FROM ka");
    EXPECT_TRUE(o.annotated) << o.error << " " << o.param;
    in_session(db, [&](Session &) {
        int status = 0;
        TableDef *t = sem_resolve_table(nullptr, "ka", &status);
        ASSERT_NE(t, nullptr);
        cat_table_ensure_loaded(t);
        ASSERT_NE(t->articles, nullptr);
        EXPECT_EQ(t->articles->publication_id, 11);
        std::vector<uint32_t> numbers, expected;
        for (const an_article_column *col = t->articles->columns; col != nullptr; col = col->next)
            numbers.push_back(col->column_number);
        for (const char *name : {"z", "x"}) {
            a_column_def *col = nullptr;
            ASSERT_TRUE(t->FindColumnByName(name, &col) && col != nullptr) << name;
            expected.push_back(col->column_number());
        }
        EXPECT_EQ(numbers, expected) << "the reverse of the catalog's order";
        t->Release();
    });
    for (int round = 0; round < 2; round++) {
        Outcome bad = run("SELECT x FROM kb");
        EXPECT_FALSE(bad.annotated) << "round " << round;
        EXPECT_EQ(bad.error, 534) << "round " << round << " " << bad.param;
    }
}

}  // namespace annotation_test

namespace annotation_test {

// A SUBSCRIBE BY query stands for the list of its values: the rewrite puts
// SELECT list(X) over it as a derived table in its place, the query merged
// into that block when it is a plain one and kept as the derived table
// otherwise, and lists the new block among the statement's subqueries,
// marked as wrapped. So for the articles of kw read from the catalog
// (publication 12 and 13) and for an UPDATE's own publication clause.
TEST_F(Annotate, SubscribeByQueriesBecomeOneList) {
    static bool made = false;
    if (!made) {
        made = true;
        in_session(db, [&](Session &s) {
            s.begin();
            make_table(s, "kw", {{"x", D_INT, 0, false}, {"y", D_INT, 0, true}}, {});
            make_table(s, "kz", {{"x", D_INT, 0, false}}, {});
            for (uint32_t p : {12u, 13u}) insert_publication(db, p);
            int status = 0;
            TableDef *t = sem_resolve_table(nullptr, "kw", &status);
            ASSERT_NE(t, nullptr);
            const uint32_t id = t->table_id;
            t->Release();
            const std::pair<uint32_t, const char *> articles[] = {{12, "(SELECT kz.x FROM kz WHERE kz.x > 1)"},
                                                                  {13, "(SELECT DISTINCT kz.x FROM kz)"}};
            for (const auto &a : articles) insert_article(db, a.first, id, nullptr, a.second);
            EXPECT_TRUE(cat_refresh_id_counter(&db->catalog.id_counters, db, ID_COUNTER_PUBLICATION));
            EXPECT_FALSE(err_pending()) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }
    const std::string merged12 =
        "SELECT [^(list![_**tabS.X{r201 c1}:5/4]):0] GROUP([] FROM kz#r2 t1 PLACED[[GT(kz.x{r2 t1 c1}:5/4, 1:3):3]])";
    const std::string kept13 =
        "SELECT [^(list![_**tabS.X{r203 c1}:5/4]):0] GROUP([] FROM _**tabS#r203 (SELECT [(kz.x{r3 t1 c1}:5/4 AS ?)] "
        "FROM kz#r3 t1) (X))";
    struct Case {
        const char *text;
        std::vector<std::string> parts;  // the UPDATE's new and old SUBSCRIBE BY, then the articles'
        int wrapped;                     // subqueries of the statement marked as wrapped
    };
    const Case cases[] = {
        {"SELECT x FROM kw", {merged12, kept13}, 2},
        {"UPDATE kw PUBLICATION pub12 SUBSCRIBE BY (SELECT kz.x FROM kz WHERE kz.x > 0) WHERE kw.x = 1",
         {"SELECT [^(list![_**tabS.X{r205 c1}:5/4]):0] GROUP([] FROM kz#r4 t1 PLACED[[GT(kz.x{r4 t1 c1}:5/4, 0:3):3]])",
          "-", merged12, kept13},
         3},
        // A set operation stays the derived table; a query inside a larger
        // expression is an ordinary subquery.
        {"UPDATE kw PUBLICATION pub12 OLD SUBSCRIBE BY (SELECT kz.x FROM kz UNION SELECT kz.x + 1 FROM kz) NEW "
         "SUBSCRIBE BY 'k' || (SELECT max(kz.x) FROM kz) WHERE kw.x = 1",
         {"CONCAT('k':13/1, SELECT [^(max![kz.x{r4 t1 c1}:5/4]):0] GROUP([] FROM kz#r4 t1)):0",
          "SELECT [^(list![_**tabS.X{r205 c1}:5/4]):0] GROUP([] FROM _**tabS#r205 (UNION(SELECT [kz.x{r6 t1 c1}:5/4] "
          "FROM kz#r6 t1 | SELECT [ADD(kz.x{r5 t1 c1}:5/4, 1:3):0] FROM kz#r5 t1)) (X))",
          merged12, kept13},
         3},
    };
    for (const Case &c : cases) {
        std::vector<std::string> parts;
        int wrapped = 0;
        Outcome o = run(c.text, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) return;
            pa_QueryHead *h = static_cast<pa_QueryHead *>(st->record);
            std::vector<pa_Node *> found;
            if (h->type == E_UPDATE && static_cast<pa_Update *>(h)->publication != nullptr) {
                auto *p = static_cast<pa_PublicationClause *>(static_cast<pa_Update *>(h)->publication);
                found.push_back(p->new_subscribe_by);
                found.push_back(p->old_subscribe_by);
            }
            for (pa_List *l = h->table_refs; l != nullptr; l = l->next)
                for (auto *p = static_cast<SemPublicationCondition *>(
                         static_cast<pa_TableName *>(l->item)->publication_conditions);
                     p != nullptr; p = p->next)
                    found.push_back(p->subscribe_by);
            for (pa_Node *n : found) parts.push_back(n != nullptr ? print_node(n) : "-");
            for (pa_Node *q = h->subqueries; q != nullptr; q = static_cast<pa_Block *>(q)->next_subquery) {
                const pa_Block *b = static_cast<pa_Block *>(q);
                if ((b->block_flags & 0x02) != 0) ++wrapped;
                EXPECT_EQ(b->block_flags & PA_BLOCK_LIST_VALUED, 0) << c.text << ": " << print_node(q);
            }
        });
        ASSERT_TRUE(o.rewritten) << c.text << ": " << o.error << " " << o.param;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
        EXPECT_EQ(parts, c.parts) << c.text;
        EXPECT_EQ(wrapped, c.wrapped) << c.text;
    }
}

}  // namespace annotation_test
