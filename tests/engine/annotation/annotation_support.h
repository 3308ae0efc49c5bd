// What the annotation tests share: one scratch database per program, made
// as a creating start makes it (db_start), with tables, keys and a view made
// through the catalog as DDL makes them; a session on a worker for each
// statement; a printer of annotated trees; and a validator of the tree's
// links (each child's enclosing node holds it, every table reference is on
// its block's scope list).
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/constraint_rows.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/itable.h"
#include "engine/catalog/table_create.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/ddl/new_catalog.h"
#include "engine/log/commit.h"
#include "engine/log/undo_log.h"
#include "engine/parser/parser.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/request/stored_parse.h"
#include "engine/semantic/statement_semantics.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/test_files.h"

namespace annotation_test {

constexpr int32_t kOwner = 1;

// A connection of the database on the current worker, user DBA.
using Session = life_test::DbaSession;

inline void in_session(Database *db, const std::function<void(Session &)> &body) {
    life_test::in_dba_session(db, body);
}

enum : uint32_t { D_INT = 5, D_SMALLINT = 3, D_VARCHAR = 15 };

// The scratch database, made once for the program and stopped at its end.
class ScratchDatabase : public ::testing::Test {
protected:
    static Database *db;
    static std::vector<TableDef *> tables;

    static void SetUpTestSuite() {
        if (db != nullptr) return;
        db_set_catalog_seams(nullptr);
        const std::string dir = make_scratch_dir("annotation");
        const std::string file = dir + "/annotation.db";
        life_test::create_file(file);
        ASSERT_EQ(db_start("annotation", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
        // The start installs the statement name resolver and the semantics:
        // nothing here does.
        in_session(db, [&](Session &s) {
            s.begin();
            make_table(s, "t", {{"a", D_INT, 0, false}, {"b", D_INT, 0, true}, {"c", D_VARCHAR, 20, true}},
                       {{"t_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}},
                        {"t_b", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE, {{2, true, 0}}}});
            make_table(s, "u", {{"a", D_INT, 0, false}, {"d", D_INT, 0, true}},
                       {{"u_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}});
            make_table(s, "w", {{"x", D_SMALLINT, 0, true}, {"b", D_INT, 0, true}}, {});
            make_view(s, "v", "SELECT a, b + 1 AS bb FROM t WHERE a > 0");
            // A table with CHECK constraints, and views WITH CHECK OPTION
            // over t (vc), over vc without one (vv), with one over a view
            // without one (vo over v).
            make_table(s, "k", {{"x", D_INT, 0, false}, {"y", D_INT, 0, true}}, {});
            add_check(s, "k", "k_positive", "check (x > 0)");
            add_check(s, "k", "k_order", "check (x < y)");
            make_view(s, "vc", "CREATE VIEW vc AS SELECT a, b FROM t WHERE b > 1 WITH CHECK OPTION");
            make_view(s, "vv", "SELECT a, b FROM vc WHERE a < 9");
            make_view(s, "vo", "CREATE VIEW vo AS SELECT a, bb FROM v WHERE bb < 5 WITH CHECK OPTION");
            // A table with a computed column (z = x + y) and column checks on
            // y: one naming y alone, one naming x too.
            make_computed_table(s, "kc");
            add_check(s, "kc", "kc_y", "check (y > 2)", kKcObject + 1);
            add_check(s, "kc", "kc_yx", "check (y > x)", kKcObject + 1);
            add_check(s, "kc", "kc_x", "check (@x < 100)", kKcObject);
            // A table in publications 3 (WHERE x > 5), 7 (SUBSCRIBE BY y)
            // and 9 (neither: not a condition).
            make_table(s, "kp", {{"x", D_INT, 0, false}, {"y", D_INT, 0, true}}, {});
            add_articles("kp");
            // The procedure tables (a created database has neither) and a
            // procedure pr of DBA with the result columns (x INT, y
            // VARCHAR(10)).
            make_procedure_tables(s);
            add_procedure(kProcedureId, "pr", kOwner, {{"x", D_INT, 4}, {"y", D_VARCHAR, 10}});
            // pq, whose body is one query alone (a call in FROM is inlined),
            // and pa with parameters lo, hi (a default) and OUT n.
            add_procedure(kInlinedProcedureId, "pq", kOwner, {{"a", D_INT, 4}, {"b", D_INT, 4}},
                          "CREATE PROCEDURE pq AS SELECT a, b FROM DBA.t WHERE a > 0");
            add_procedure(kParameterProcedureId, "pa", kOwner, {{"x", D_INT, 4}},
                          "CREATE PROCEDURE pa(IN lo INT, IN hi INT DEFAULT 10, OUT n INT) RESULT (x INT) "
                          "BEGIN SELECT lo END");
            EXPECT_FALSE(err_pending()) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }
    static void TearDownTestSuite() {}

    static constexpr uint32_t kProcedureId = 1, kInlinedProcedureId = 2, kParameterProcedureId = 3;
    enum : uint32_t { D_USMALLINT = 4, D_UINT = 6, D_UBIGINT = 8, D_CHAR = 14 };
    // ISYSPROCEDURE and ISYSPROCPARM with the columns the catalog reads, as
    // the system user's tables (their names give them their catalog ids).
    static void make_procedure_tables(Session &s) {
        const std::vector<a_new_column> procedures = {{"proc_id", D_UINT, 0, false},
                                                      {"creator", D_UINT, 0, false},
                                                      {"object_id", D_UBIGINT, 0, false},
                                                      {"proc_name", D_VARCHAR, 128, false},
                                                      {"proc_defn", D_VARCHAR, 2000, true}};
        const std::vector<a_new_column> parameters = {
            {"proc_id", D_UINT, 0, false},      {"parm_id", D_USMALLINT, 0, false}, {"parm_type", D_SMALLINT, 0, false},
            {"parm_mode_in", D_CHAR, 1, false}, {"parm_mode_out", D_CHAR, 1, false}, {"domain_id", D_SMALLINT, 0, false},
            {"width", D_UINT, 0, false},        {"scale", D_SMALLINT, 0, false},    {"user_type", D_USMALLINT, 0, true},
            {"parm_name", D_VARCHAR, 128, false}};
        for (const auto &table : {std::make_pair("ISYSPROCEDURE", &procedures), std::make_pair("ISYSPROCPARM", &parameters)}) {
            int status = 0;
            TableDef *t = ddl_create_table(s.c, table.first, 0, *table.second, &status);
            ASSERT_NE(t, nullptr) << table.first << " " << status;
            EXPECT_EQ(t->table_id, cat_system_table_id(db, table.first));
            t->Release();
        }
    }
    struct ResultColumn {
        const char *name;
        uint32_t domain, width;
    };
    // A procedure's ISYSPROCEDURE row (its definition text, by default one
    // whose body is a compound statement) and the ISYSPROCPARM rows of its
    // result columns.
    static void add_procedure(uint32_t id, const char *name, int32_t creator, const std::vector<ResultColumn> &results,
                              const char *definition = nullptr) {
        auto insert = [&](uint32_t table, const std::function<void(a_catalog_cursor *)> &set) {
            TableDef *t = cat_table_find_loaded(db, table);
            ASSERT_NE(t, nullptr) << table;
            a_catalog_cursor *c = catcur_create(t, 0);
            set(c);
            EXPECT_NE(catcur_insert_row(c, ddl_catalog_row_log(db), 0), 0) << table << " " << err_current_index();
            catcur_free(c);
            t->Release();
        };
        insert(CATID_ISYSPROCEDURE, [&](a_catalog_cursor *c) {
            catcur_set_column_data(c, SYSPROC_PROC_ID, id);
            catcur_set_column_data(c, SYSPROC_CREATOR, uint32_t(creator));
            catcur_set_column_bigint(c, SYSPROC_OBJECT_ID, 95000 + id, 0);
            catcur_set_column_string(c, SYSPROC_PROC_NAME, name);
            const std::string text = definition != nullptr ? std::string(definition)
                                                           : std::string("CREATE PROCEDURE ") + name + "() BEGIN SELECT 1 END";
            catcur_set_column_string(c, SYSPROC_PROC_DEFN, text.c_str());
        });
        uint32_t n = 1;
        for (const ResultColumn &r : results)
            insert(CATID_ISYSPROCPARM, [&](a_catalog_cursor *c) {
                catcur_set_column_data(c, SYSPROCPARM_PROC_ID, id);
                catcur_set_column_data(c, SYSPROCPARM_PARM_ID, n++);
                catcur_set_column_data(c, SYSPROCPARM_PARM_TYPE, PROCPARM_KIND_RESULT_COLUMN);
                catcur_set_column_string(c, SYSPROCPARM_PARM_MODE_IN, "N");
                catcur_set_column_string(c, SYSPROCPARM_PARM_MODE_OUT, "Y");
                catcur_set_column_data(c, SYSPROCPARM_DOMAIN_ID, uint32_t(val_domain(int(r.domain)).catalog_id));
                catcur_set_column_data(c, SYSPROCPARM_WIDTH, r.width);
                catcur_set_column_data(c, SYSPROCPARM_SCALE, 0);
                catcur_set_column_null(c, SYSPROCPARM_USER_TYPE);
                catcur_set_column_string(c, SYSPROCPARM_PARM_NAME, r.name);
            });
    }

    static void make_table(Session &s, const char *name, const std::vector<a_new_column> &columns,
                           const std::vector<a_new_index> &indexes) {
        int status = 0;
        TableDef *t = ddl_create_table(s.c, name, kOwner, columns, &status);
        ASSERT_NE(t, nullptr) << status;
        for (const a_new_index &ix : indexes) EXPECT_NE(ddl_create_index(t, ix), nullptr) << ix.name;
        t->Release();
    }
    // A CHECK constraint in the catalog rows, as DDL stores it: the
    // table's, or the column's with that object id.
    static void add_check(Session &, const char *table, const char *name, const char *condition,
                          uint64_t column_object = 0) {
        int status = 0;
        TableDef *t = sem_resolve_table(nullptr, table, &status);
        ASSERT_NE(t, nullptr) << status;
        EXPECT_TRUE(cat_constraint_insert(column_object != 0 ? CONSTRAINT_COLUMN_CHECK : CONSTRAINT_TABLE_CHECK, name,
                                          condition, t, t->object_id,
                                          column_object != 0 ? column_object : t->object_id))
            << err_current_index();
        t->Release();
    }
    struct Article {
        int32_t publication;
        const char *where, *subscribe_by;
    };
    // The articles of a published table as the definition keeps them:
    // their trees parsed once into a heap of the program's (by default
    // publications 9, 7 with SUBSCRIBE BY y and 3 with WHERE x > 5).
    static void add_articles(const char *table, std::vector<Article> articles = {{9, nullptr, nullptr},
                                                                                {7, nullptr, "y"},
                                                                                {3, "x > 5", nullptr}}) {
        static a_heap_handle trees = 0;
        if (trees == 0) heap_create(&trees, HEAP_KIND_PLAIN);
        auto parse = [&](const char *text, int entry) {
            pa_ParseStatus st;
            pa_Statement *root = ps_parse_stored_definition(reinterpret_cast<const void *>(trees), conn_current(), text,
                                                            strlen(text), entry, &st, PS_PARSE_NO_RAISE);
            EXPECT_NE(root, nullptr) << text;
            return root != nullptr ? root->record : nullptr;
        };
        int status = 0;
        TableDef *t = sem_resolve_table(nullptr, table, &status);
        ASSERT_NE(t, nullptr) << status;
        for (const Article &a : articles) {
            auto *article = new a_table_article;
            article->publication_id = a.publication;
            if (a.where != nullptr) {
                article->where = new an_article_expr;
                article->where->tree = parse(a.where, 3);
            }
            if (a.subscribe_by != nullptr) {
                article->subscribe_by = new an_article_expr;
                article->subscribe_by->tree = parse(a.subscribe_by, 1);
            }
            article->next = t->articles;
            t->articles = article;  // ascending publication order
        }
        t->flags_a |= TAB_A_ARTICLES_LOADED;
        t->Release();
    }
    // The locks the articles of a table hold (0 once every walk gave them back).
    static int32_t article_locks(const char *table) {
        int status = 0;
        TableDef *t = sem_resolve_table(nullptr, table, &status);
        if (t == nullptr) return -1;
        int32_t n = 0;
        for (const a_table_article *a = t->articles; a != nullptr; a = a->next)
            n += (a->where != nullptr ? a->where->locks.load() : 0) +
                 (a->subscribe_by != nullptr ? a->subscribe_by->locks.load() : 0);
        t->Release();
        return n;
    }
    // The object ids of kc's columns x, y and z.
    static constexpr uint64_t kKcObject = 91001;
    // kc (x INT NOT NULL, y INT, z INT COMPUTE (x + y)), its column rows
    // written as the catalog keeps them (object ids, the compute text in
    // the default column with column type "C").
    static void make_computed_table(Session &s, const char *name) {
        TableDef *systab = db->catalog.pinned[CATID_ISYSTAB];
        TableDef *tabcol = db->catalog.pinned[CATID_ISYSTABCOL];
        ASSERT_NE(systab, nullptr);
        ASSERT_NE(tabcol, nullptr);
        dfv_RowValues *row = cat_table_new_row_values(systab);
        auto set = [&](uint32_t n, uint32_t v) {
            a_value *p = row->ValuePtr(n);
            val_set_data(*p, uintptr_t(v), 0, p->domain, false);
            p->defined = 1;
        };
        set(SYSTAB_CREATOR, uint32_t(kOwner));
        set(SYSTAB_FILE_ID, 0);
        set(SYSTAB_SERVER_TYPE, SERVER_TYPE_LOCAL);
        set(SYSTAB_COMMIT_ACTION, 0);
        set(SYSTAB_SHARE_TYPE, 0);
        const int domain = row->ColumnDomain(SYSTAB_ENCRYPTED);
        row->SetColumnCString(SYSTAB_ENCRYPTED, "N");
        row->ValuePtr(SYSTAB_ENCRYPTED)->domain = uint8_t(domain);
        ASSERT_EQ(cat_table_create(s.c, name, *row, nullptr, nullptr, nullptr, false), CAT_ST_OK);
        const uint32_t id = row->GetInt32(SYSTAB_TABLE_ID);
        delete row;
        struct Column {
            const char *name;
            bool nullable;
            const char *compute;
        };
        const Column columns[] = {{"x", false, nullptr}, {"y", true, nullptr}, {"z", true, "x + y"}};
        for (uint32_t i = 0; i < 3; i++) {
            a_catalog_cursor *c = catcur_create(tabcol, 0);
            catcur_set_column_data(c, 0, id);
            catcur_set_column_data(c, 1, i + 1);
            catcur_set_column_data(c, 2, uint32_t(val_domain(int(D_INT)).catalog_id));
            catcur_set_column_string(c, 3, columns[i].nullable ? "Y" : "N");
            catcur_set_column_data(c, 4, 4);
            catcur_set_column_data(c, 5, 0);
            const uint64_t object = kKcObject + i;
            catcur_set_column_bigint(c, 6, uint32_t(object), uint32_t(object >> 32));
            catcur_set_column_null(c, 7);
            catcur_set_column_string(c, 8, columns[i].name);
            if (columns[i].compute != nullptr) catcur_set_column_string(c, 9, columns[i].compute);
            else catcur_set_column_null(c, 9);
            catcur_set_column_null(c, 10);
            catcur_set_column_string(c, 11, columns[i].compute != nullptr ? "C" : "R");
            catcur_set_column_data(c, 12, 0);
            catcur_set_column_data(c, 13, 1);
            for (uint32_t n = 14; n <= 16; ++n) catcur_set_column_null(c, n);
            EXPECT_TRUE(catcur_insert_row(c, ddl_catalog_row_log(db), 0) != 0) << err_current_index();
            catcur_free(c);
        }
        TableDef *def = cat_table_find_loaded(db, id);
        ASSERT_NE(def, nullptr);
        if (def->columns == nullptr) {
            EXPECT_TRUE(cat_table_read_columns(def));
        }
        EXPECT_EQ(def->column_count, 3u);
        def->flags_a |= TAB_A_INDEXES_LOADED;
        def->Release();
    }
    static void make_view(Session &s, const char *name, const char *text, int32_t creator = kOwner) {
        TableDef *systab = db->catalog.pinned[CATID_ISYSTAB];
        ASSERT_NE(systab, nullptr);
        dfv_RowValues *row = cat_table_new_row_values(systab);
        auto set = [&](uint32_t n, uint32_t v) {
            a_value *p = row->ValuePtr(n);
            val_set_data(*p, uintptr_t(v), 0, p->domain, false);
            p->defined = 1;
        };
        set(SYSTAB_CREATOR, uint32_t(creator));
        set(SYSTAB_FILE_ID, 0);
        set(SYSTAB_SERVER_TYPE, SERVER_TYPE_LOCAL);
        set(SYSTAB_COMMIT_ACTION, 0);
        set(SYSTAB_SHARE_TYPE, 0);
        const int domain = row->ColumnDomain(SYSTAB_ENCRYPTED);
        row->SetColumnCString(SYSTAB_ENCRYPTED, "N");
        row->ValuePtr(SYSTAB_ENCRYPTED)->domain = uint8_t(domain);
        EXPECT_EQ(cat_table_create(s.c, name, *row, text, nullptr, nullptr, false), CAT_ST_OK);
        delete row;
    }

    // The reference count of a table's definition as the name finds it
    // (the lookup's own reference left out).
    static int32_t refs_of(const char *name) {
        int status = 0;
        TableDef *t = sem_resolve_table(nullptr, name, &status);
        if (t == nullptr) return -1;
        t->AddRef();
        int32_t n = t->Release() - 1;
        t->Release();
        return n;
    }
};

// ---- printing ---------------------------------------------------------------

std::string print_node(const pa_Node *n);
// The tree a statement's annotation works on: the record of the DML,
// query and expression kinds, the block built over the table of ALTER
// TABLE, CREATE INDEX and LOAD TABLE, the query of UNLOAD; null for the
// other kinds (and before the block is built).
pa_Node *annotated_tree(const pa_Statement *st);

}  // namespace annotation_test
