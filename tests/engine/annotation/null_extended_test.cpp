// Select-list items of derived tables on the null-supplying side of outer
// joins, and grouping expressions of ROLLUP: which are wrapped as
// nullable_constant and with which row-presence witness.
#include "tests/engine/annotation/annotate_fixture.h"

namespace annotation_test {

// Each case compares the whole printout character for character, so a change of column type,
// reference number or wrapper shows up. The cases contrast a LEFT JOIN, where the constant 5 is
// wrapped, with an inner JOIN, where the same body is left bare. A body over two tables takes
// coalesce of both row ids as its witness. In the grouped body d + 1 and coalesce(d, 0) are
// wrapped, while the plain column a, d * 2 and count(*) are not. The ROLLUP key has no witness,
// and the equal select-list item stays bare.
TEST_F(Annotate, NullExtendedItemsPrintWrapped) {
    struct Case {
        const char *text;
        const char *printout;
    };
    const Case cases[] = {
        {"SELECT d.c FROM t LEFT OUTER JOIN (SELECT 5 AS c, a FROM u) AS d ON t.a = d.a",
         "SELECT [d.c{r2 c1}:3] FROM LEFT_JOIN(t#r1 t0, d#r2 (SELECT [(nullable_constant[5:3, rowid[u.a{r3 t1 "
         "c1}:5/4]] AS c), u.a{r3 t1 c1}:5/4] FROM u#r3 t1) (c,a) ON [EQ(t.a{r1 t0 c1}:5/4, d.a{r2 c2}:5/4):3]"
         ")"},
        {"SELECT d.c FROM t JOIN (SELECT 5 AS c, a FROM u) AS d ON t.a = d.a",
         "SELECT [d.c{r2 c1}:3] FROM INNER_JOIN(t#r1 t0, d#r2 (SELECT [(5:3 AS c), u.a{r3 t1 c1}:5/4] FROM u#r"
         "3 t1) (c,a) ON [EQ(t.a{r1 t0 c1}:5/4, d.a{r2 c2}:5/4):3])"},
        {"SELECT d.c FROM t LEFT JOIN (SELECT 5 AS c, u.a FROM u, w) AS d ON t.a = d.a",
         "SELECT [d.c{r2 c1}:3] FROM LEFT_JOIN(t#r1 t0, d#r2 (SELECT [(nullable_constant[5:3, coalesce[rowid[u"
         ".a{r3 t1 c1}:5/4], rowid[w.x{r4 t2 c1}:3/2]]] AS c), u.a{r3 t1 c1}:5/4] FROM JOIN_COMMA(u#r3 t1, w#r"
         "4 t2)) (c,a) ON [EQ(t.a{r1 t0 c1}:5/4, d.a{r2 c2}:5/4):3])"},
        {"SELECT d.c, e.k FROM (SELECT 'x' AS c, a FROM u) AS d FULL OUTER JOIN (SELECT 1 AS k, x FROM w) AS e ON d.a = e.x",
         "SELECT [d.c{r1 c1}:13/1, e.k{r3 c1}:3] FROM FULL_OUTER_JOIN(d#r1 (SELECT [(nullable_constant['x':13/"
         "1, rowid[u.a{r2 t0 c1}:5/4]] AS c), u.a{r2 t0 c1}:5/4] FROM u#r2 t0) (c,a), e#r3 (SELECT [(nullable_"
         "constant[1:3, rowid[w.x{r4 t1 c1}:3/2]] AS k), w.x{r4 t1 c1}:3/2] FROM w#r4 t1) (k,x) ON [EQ(d.a{r1 "
         "c2}:5/4, e.x{r3 c2}:3/2):3])"},
        {"SELECT d.c FROM (SELECT a || 'x' AS c, a FROM u) AS d RIGHT JOIN t ON t.a = d.a",
         "SELECT [d.c{r1 c1}:0] FROM RIGHT_JOIN(d#r1 (SELECT [(nullable_constant[CONCAT(u.a{r2 t0 c1}:5/4, 'x'"
         ":13/1):0, rowid[u.a{r2 t0 c1}:5/4]] AS c), u.a{r2 t0 c1}:5/4] FROM u#r2 t0) (c,a), t#r3 t1 ON [EQ(t."
         "a{r3 t1 c1}:5/4, d.a{r1 c2}:5/4):3])"},
        {"SELECT d.p, d.s, d.m, d.n FROM t LEFT JOIN (SELECT a, d + 1 AS p, coalesce(d, 0) AS s, d * 2 AS m, count(*) AS n FROM u GROUP BY a, d) AS d ON t.a = d.a",
         "SELECT [d.p{r2 c2}:0, d.s{r2 c3}:0, d.m{r2 c4}:0, d.n{r2 c5}:0] FROM LEFT_JOIN(t#r1 t0, d#r2 (SELECT"
         " [u.a{r3 t1 c1}:5/4, (nullable_constant[ADD(u.d{r3 t1 c2}:5/4, 1:3):0, rowid[u.a{r3 t1 c1}:5/4]] AS "
         "p), (nullable_constant[coalesce[u.d{r3 t1 c2}:5/4, 0:3], rowid[u.a{r3 t1 c1}:5/4]] AS s), (MUL(u.d{r"
         "3 t1 c2}:5/4, 2:3):0 AS m), (count![] AS n)] GROUP([u.a{r3 t1 c1}:5/4, u.d{r3 t1 c2}:5/4] FROM u#r3 "
         "t1)) (a,p,s,m,n) ON [EQ(t.a{r1 t0 c1}:5/4, d.a{r2 c1}:5/4):3])"},
        {"SELECT a + 0 FROM t GROUP BY ROLLUP (a + 0)",
         "SELECT [ADD(t.a{r1 t0 c1}:5/4, 0:3):0] GROUP([nullable_constant[ADD(t.a{r1 t0 c1}:5/4, 0:3):0]] FROM"
         " t#r1 t0)"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error << " " << o.param;
        EXPECT_TRUE(o.rewritten) << c.text;
        EXPECT_EQ(o.printout, c.printout) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

// A statement over a table another server keeps (its role word, the server
// type, 2 or 3) is left as written: no item of role 2 is wrapped, and the
// grouped-query rewrite does not run for either role (the statement is not
// marked done). The table's definition is given the role for the case only.
TEST_F(Annotate, SpecialTablesAreLeftAsWritten) {
    // The constant 1 stands on the null-supplying side of a LEFT JOIN, so with a local w it has to
    // be wrapped. That makes a missing wrapper under another role the effect of the role alone.
    const char *const text = "SELECT d.k FROM t LEFT JOIN (SELECT 1 AS k, x FROM w) AS d ON t.a = d.x";
    struct Case {
        uint32_t role;
        // The two expectations are separate because role 3 splits them: its item is still wrapped,
        // yet the grouped-query rewrite leaves its mark unset.
        bool wrapped, grouped_done;
    };
    const Case cases[] = {{SERVER_TYPE_LOCAL, true, true}, {2, false, false}, {3, true, false}};
    for (const Case &c : cases) {
        int status = 0;
        TableDef *w = nullptr;
        // The reference taken here is kept until Release below, so the definition stays held while
        // its role is changed, the statement runs and the role is put back.
        in_session(db, [&](Session &) { w = sem_resolve_table(nullptr, "w", &status); });
        ASSERT_NE(w, nullptr) << status;
        // The definition outlives the case, so its own role is saved here; the next case and later
        // lookups of w must find it unchanged.
        const uint32_t saved = w->server_type;
        w->server_type = c.role;
        bool done = false;
        Outcome o = run(text, 0, nullptr, [&](pa_Statement *st, bool rewritten) {
            // The callback also runs before the rewrite, when the mark says nothing yet about the
            // outcome, so just the call after the rewrite is read.
            if (rewritten) done = (st->front_flags & SEM_STMT_GROUPED_REWRITE_DONE) != 0;
        });
        // The role goes back while the reference is still held, because w must not be touched
        // after Release.
        w->server_type = saved;
        in_session(db, [&](Session &) { w->Release(); });
        EXPECT_TRUE(o.annotated) << c.role << " " << o.error;
        EXPECT_TRUE(o.rewritten) << c.role;
        EXPECT_EQ(o.printout.find("nullable_constant") != std::string::npos, c.wrapped) << c.role << " " << o.printout;
        EXPECT_EQ(done, c.grouped_done) << c.role;
    }
}

// ---- the same statements run in SQLite -------------------------------------
//
// An annotated statement is printed as SQLite text with its derived tables
// merged into the outer block where their body is a plain SELECT (no
// grouping, no WHERE): the body's FROM tree joins in place of the derived
// table and every column of the derived table reads as the body's item. A
// merged constant is exactly where the wrapper matters: without it, an
// unmatched row of the outer join would read the constant. Grouped bodies
// stay derived tables. nullable_constant(value, witness) and the dialect's
// NULL-tolerant concatenation are registered as SQLite functions; the row
// id of a table reads as its INTEGER PRIMARY KEY column rid (a rowid
// alias that stays visible through a parenthesized join). Each statement's rows must equal those
// of a reference query written by hand, and printed without the wrappers
// (as the unparser prints them) the merged cases give other rows.

}  // namespace annotation_test

#include <sqlite3.h>

#include <algorithm>

namespace annotation_test {
namespace {

// The methods recurse into one another: select prints its items through list and expr and its
// tables through from, and from returns to select for a derived table that stays one. Both expr
// and from ask mergeable, and they have to agree: once from has replaced d by its body, a column
// printed as d.c would name nothing. Just the select list, the FROM tree and GROUP BY are printed,
// so the cases keep to those.
struct SqlitePrinter {
    bool wrappers = true;

    static const char *ref_name(const pa_TableName *t) {
        return t->correlation != nullptr ? t->correlation : t->table_name;
    }
    // A body can be merged when its rows are exactly those of its FROM tree. Grouping makes new
    // rows, and a WHERE would have to be applied before the outer join, so either one keeps the
    // body apart, as does a body that is not a plain SELECT, such as a UNION.
    static bool mergeable(const pa_TableName *t) {
        const pa_Node *q = t->derived_query;
        if (q == nullptr || q->type != E_SELECT) return false;
        const pa_Select *s = static_cast<const pa_Select *>(q);
        return s->input != nullptr && s->input->type != E_GROUP && s->predicates == nullptr;
    }
    // Column numbers count from 1 in select-list order: for (SELECT 5 AS c, a FROM u) AS d, column
    // 1 is the item 5 AS c and column 2 is a. The caller passes the result straight to expr, so n
    // must be a column the body has.
    static const pa_Node *item_at(const pa_TableName *t, int32_t n) {
        const pa_Select *s = static_cast<const pa_Select *>(t->derived_query);
        int32_t i = 1;
        for (const pa_List *l = s->select_list; l != nullptr; l = l->next, i++)
            if (i == n) return static_cast<const pa_Node *>(l->item);
        return nullptr;
    }
    // Aliases are written for a select list and left out for arguments, ON conditions and GROUP BY
    // keys, where SQL has no place for AS. An outer query finds the columns of a derived table
    // that was not merged by these names.
    std::string list(const pa_List *l, bool names) {
        std::string s;
        for (; l != nullptr; l = l->next) {
            const pa_Node *n = static_cast<const pa_Node *>(l->item);
            s += expr(n);
            if (names && n->type == E_ALIAS) s += std::string(" AS ") + static_cast<const pa_Alias *>(n)->alias_name;
            if (l->next != nullptr) s += ", ";
        }
        return s;
    }
    std::string call(const pa_Call *c) {
        const char *name = static_cast<const pa_ColumnRef *>(c->name)->name;
        // A row id is asked for through some column of the table, and just that column's qualifier
        // matters: rowid of u.a becomes u.rid. This comes before the general form because the
        // SQLite tables carry the id as an ordinary column.
        if ((c->call_flags & PA_CALL_GENERATED_ROWID) != 0 || strcmp(name, "rowid") == 0) {
            const pa_ColumnRef *arg = static_cast<const pa_ColumnRef *>(c->args->item);
            return std::string(arg->qualifier) + ".rid";
        }
        // Without wrappers the witness is dropped and the value stands alone: nullable_constant(5,
        // u.rid) becomes 5, which an outer join's unmatched row then reads as 5.
        if (!wrappers && strcmp(name, "nullable_constant") == 0) return expr(static_cast<const pa_Node *>(c->args->item));
        // A call without arguments is count(*), whose star is not kept as an argument.
        if (c->args == nullptr) return std::string(name) + "(*)";
        return std::string(name) + "(" + list(c->args, false) + ")";
    }
    std::string expr(const pa_Node *n) {
        switch (n->type) {
        case E_INTEGER: return std::to_string(static_cast<const pa_IntegerLeaf *>(n)->value);
        case E_STRING: return std::string("'") + static_cast<const pa_Constant *>(n)->text + "'";
        case E_ALIAS: return expr(static_cast<const pa_Alias *>(n)->expr);
        case E_COLUMN: {
            const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
            const pa_TableName *t = static_cast<const pa_TableName *>(c->table);
            // A column of a merged table is replaced by the body's item, which may itself hold
            // columns of a further derived table, so this recurses until base columns are reached.
            // With d merged, d.c becomes (nullable_constant(5, u.rid)). The parentheses keep the
            // item whole inside a larger expression.
            if (t != nullptr && t->derived_query != nullptr) {
                if (mergeable(t)) return "(" + expr(item_at(t, c->column_no)) + ")";
                return std::string(ref_name(t)) + "." + c->name;
            }
            return std::string(c->qualifier) + "." + c->name;
        }
        case E_FUNC:
        case E_USER_FUNC: return call(static_cast<const pa_Call *>(n));
        // SQLite's own || gives NULL as soon as one operand is NULL, so the operator is printed as
        // a call to the registered function instead.
        case E_CONCAT: {
            const pa_Binary *b = static_cast<const pa_Binary *>(n);
            return "concat_nt(" + expr(b->left) + ", " + expr(b->right) + ")";
        }
        case E_ADD:
        case E_MUL:
        case E_EQ: {
            // The parentheses carry the tree's nesting into the text, so SQLite's operator
            // precedence cannot regroup it.
            const pa_Binary *b = static_cast<const pa_Binary *>(n);
            const char *op = n->type == E_ADD ? " + " : n->type == E_MUL ? " * " : " = ";
            return "(" + expr(b->left) + op + expr(b->right) + ")";
        }
        // The failure is recorded here and printing goes on with a placeholder. A case that brings
        // in a new kind of expression needs its own branch above.
        default: ADD_FAILURE() << "not printed: node type " << n->type; return "?";
        }
    }
    std::string from(const pa_Node *n) {
        if (n->type == E_FROM_ITEM) return from(static_cast<const pa_FromItem *>(n)->table);
        if (n->type == E_TABLE_NAME) {
            const pa_TableName *t = static_cast<const pa_TableName *>(n);
            if (t->derived_query == nullptr) return ref_name(t);
            // The parentheses keep the body's joins together: for a body over u, w the text is t
            // LEFT JOIN (u CROSS JOIN w) ON ..., so an unmatched row of t gets NULLs for both
            // tables at once.
            if (mergeable(t)) return "(" + from(static_cast<const pa_Select *>(t->derived_query)->input) + ")";
            return "(" + select(static_cast<const pa_Select *>(t->derived_query)) + ") AS " + ref_name(t);
        }
        const pa_Join *j = static_cast<const pa_Join *>(n);
        // A join holds just its first input; the second is chained to it through next.
        const pa_Node *left = j->input, *right = static_cast<const pa_Block *>(left)->next;
        const char *kind = n->type == E_LEFT_JOIN ? " LEFT JOIN " : n->type == E_RIGHT_JOIN ? " RIGHT JOIN "
                           : n->type == E_FULL_OUTER_JOIN ? " FULL JOIN " : n->type == E_JOIN_COMMA ? " CROSS JOIN "
                                                                                                   : " JOIN ";
        std::string s = from(left) + kind + from(right);
        if (j->on_list != nullptr) s += " ON " + list(j->on_list, false);
        return s;
    }
    std::string select(const pa_Select *s) {
        std::string out = "SELECT " + list(s->select_list, true);
        const pa_Node *in = s->input;
        // A grouping node stands between the SELECT and its tables, so FROM is read from beneath
        // it. Its key list may be empty, and then no GROUP BY is written.
        if (in != nullptr && in->type == E_GROUP) {
            const pa_Group *g = static_cast<const pa_Group *>(in);
            out += " FROM " + from(g->input);
            if (g->group_list != nullptr) out += " GROUP BY " + list(g->group_list, false);
        } else if (in != nullptr) {
            out += " FROM " + from(in);
        }
        return out;
    }
};

// The witness decides, not the value: rid is never NULL in a stored row, so a NULL there means the
// outer join supplied no row. A matched row passes its value on even when that is NULL. A call
// with one argument has no witness and returns its value.
void nullable_constant_fn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    if (argc == 2 && sqlite3_value_type(argv[1]) == SQLITE_NULL) sqlite3_result_null(ctx);
    else sqlite3_result_value(ctx, argv[0]);
}

// The dialect's concatenation: a NULL operand reads as the empty string.
void concat_nt_fn(sqlite3_context *ctx, int, sqlite3_value **argv) {
    std::string s;
    for (int i = 0; i < 2; i++)
        if (sqlite3_value_type(argv[i]) != SQLITE_NULL) s += reinterpret_cast<const char *>(sqlite3_value_text(argv[i]));
    // SQLITE_TRANSIENT makes SQLite take its own copy, which it needs because s is destroyed on
    // return.
    sqlite3_result_text(ctx, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
}

// Rows become text such as 3|NULL| and are sorted, since the statements have no ORDER BY and the
// printed and reference queries may deliver them in different orders. Duplicates are kept, so a
// wrong number of matches shows as well.
std::vector<std::string> rows_of(sqlite3 *db, const std::string &sql) {
    std::vector<std::string> rows;
    sqlite3_stmt *st = nullptr;
    // A statement SQLite rejects is reported and gives no rows; an empty result alone would not
    // tell a bad text from a query without rows.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); i++) {
            const unsigned char *v = sqlite3_column_text(st, i);
            row += (v != nullptr ? std::string(reinterpret_cast<const char *>(v)) : "NULL") + "|";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace

// The statement is annotated but not rewritten: the merging is done by the printer, so the rows
// test the wrappers that annotation placed, independently of the engine's own merge.
class NullExtendedInSqlite : public Annotate {
protected:
    // The annotated statement printed for SQLite, with or without wrappers.
    std::string printed(const char *text, bool wrappers) {
        std::string sql;
        in_session(db, [&](Session &) {
            pa_ParseStatus status;
            a_parsed_statement *p =
                ps_parse_statement_ex(conn_current(), text, strlen(text), 0, nullptr, PS_DIALECT_ANY, 0, &status);
            // This leaves just the lambda; printed then returns an empty string with the failure
            // already recorded.
            ASSERT_NE(p, nullptr) << text;
            a_statement_tables *tables = nullptr;
            const std::vector<int32_t> before = refs();
            if (ps_annotate_statement(conn_current(), p, 0, &tables)) {
                SqlitePrinter printer;
                printer.wrappers = wrappers;
                // The text has to be made before the tables and the parse are released, because
                // the printer follows pointers into the tree. The cast requires the statement to
                // be a plain SELECT at the top.
                sql = printer.select(static_cast<const pa_Select *>(p->root->record));
            } else {
                ADD_FAILURE() << text << ": " << err_current_index();
            }
            err_clear();
            ps_release_tables(tables);
            ps_parse_free(p);
            // Taken again after both releases, refs() must read as it did before annotation, so
            // whatever annotating the statement acquired has been given back.
            EXPECT_EQ(refs(), before) << text;
        });
        return sql;
    }
};

TEST_F(NullExtendedInSqlite, MergedDerivedTablesReadNullWhereNoRowWasSupplied) {
    sqlite3 *lite = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
    // The argument count is left open with -1 because the wrapper may come with or without a
    // witness.
    sqlite3_create_function(lite, "nullable_constant", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            nullable_constant_fn, nullptr, nullptr);
    sqlite3_create_function(lite, "concat_nt", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, concat_nt_fn, nullptr,
                            nullptr);
    // The rows cover each way a join can go: t.a = 1 meets one row of u, 2 meets two, one of them
    // with a NULL d, and 3 and 4 meet none. For the FULL JOIN, u has rows without a partner in w,
    // and w's 9 has none in u.
    ASSERT_EQ(sqlite3_exec(lite,
                           "CREATE TABLE t (rid INTEGER PRIMARY KEY, a INTEGER NOT NULL, b INTEGER, c TEXT);"
                           "CREATE TABLE u (rid INTEGER PRIMARY KEY, a INTEGER NOT NULL, d INTEGER);"
                           "CREATE TABLE w (rid INTEGER PRIMARY KEY, x INTEGER, b INTEGER);"
                           "INSERT INTO t (a, b, c) VALUES (1, 10, 'p'), (2, 20, 'q'), (3, NULL, NULL), (4, 40, 'r');"
                           "INSERT INTO u (a, d) VALUES (1, 100), (2, NULL), (2, 7), (5, 50);"
                           "INSERT INTO w (x, b) VALUES (1, 1), (9, 2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    struct Case {
        const char *text;
        const char *reference;
        // It is false where the rows come out right without the wrapper: d + 1 and d * 2 are
        // already NULL when d is, and the constant 7 of a grouped body stays inside a derived
        // table, which yields NULL for an unmatched row by itself.
        bool merged;  // the wrapper decides the rows
    };
    // In the first case the printed text reads (nullable_constant(5, u.rid)) and gives 1|5|, 2|5|
    // twice, 3|NULL| and 4|NULL|; bare, the last two would be 3|5| and 4|5|. The coalesce case
    // shows why the witness is a row id and not d: u's row with a NULL d must read 0, while t's
    // unmatched rows must read NULL.
    const Case cases[] = {
        {"SELECT t.a, d.c FROM t LEFT OUTER JOIN (SELECT 5 AS c, a FROM u) AS d ON t.a = d.a",
         "SELECT t.a, CASE WHEN u.a IS NULL THEN NULL ELSE 5 END FROM t LEFT JOIN u ON t.a = u.a", true},
        {"SELECT t.a, d.s FROM t LEFT JOIN (SELECT coalesce(d, 0) AS s, a FROM u) AS d ON t.a = d.a",
         "SELECT t.a, CASE WHEN u.a IS NULL THEN NULL ELSE coalesce(u.d, 0) END FROM t LEFT JOIN u ON t.a = u.a", true},
        {"SELECT t.a, d.c FROM (SELECT d || 'x' AS c, a FROM u) AS d RIGHT JOIN t ON t.a = d.a",
         "SELECT t.a, CASE WHEN u.a IS NULL THEN NULL ELSE coalesce(u.d, '') || 'x' END FROM u RIGHT JOIN t ON t.a = u.a",
         true},
        {"SELECT d.c, e.k FROM (SELECT 'x' AS c, a FROM u) AS d FULL OUTER JOIN (SELECT 1 AS k, x FROM w) AS e ON d.a = e.x",
         "SELECT CASE WHEN u.a IS NULL THEN NULL ELSE 'x' END, CASE WHEN w.x IS NULL THEN NULL ELSE 1 END "
         "FROM u FULL JOIN w ON u.a = w.x",
         true},
        {"SELECT t.a, d.c FROM t LEFT JOIN (SELECT 5 AS c, u.a FROM u, w) AS d ON t.a = d.a",
         "SELECT t.a, CASE WHEN u.a IS NULL THEN NULL ELSE 5 END FROM t LEFT JOIN (u CROSS JOIN w) ON t.a = u.a", true},
        {"SELECT t.a, d.p, d.m FROM t LEFT JOIN (SELECT a, d + 1 AS p, d * 2 AS m FROM u) AS d ON t.a = d.a",
         "SELECT t.a, u.d + 1, u.d * 2 FROM t LEFT JOIN u ON t.a = u.a", false},
        {"SELECT t.a, d.s, d.k FROM t LEFT JOIN (SELECT a, sum(d) AS s, 7 AS k FROM u GROUP BY a) AS d ON t.a = d.a",
         "SELECT t.a, (SELECT sum(d) FROM u WHERE u.a = t.a), "
         "CASE WHEN EXISTS (SELECT 1 FROM u WHERE u.a = t.a) THEN 7 END FROM t",
         false},
    };
    for (const Case &c : cases) {
        const std::string sql = printed(c.text, true);
        const std::vector<std::string> expected = rows_of(lite, c.reference);
        // Two empty results would compare equal, so a reference that fails or finds nothing stops
        // the test here.
        ASSERT_FALSE(expected.empty()) << c.reference;
        EXPECT_EQ(rows_of(lite, sql), expected) << c.text << "\n  printed: " << sql;
        // This shows that the case can detect a lost wrapper: the data must contain an unmatched
        // row on which the bare text gives another answer.
        if (c.merged) {
            const std::string bare = printed(c.text, false);
            EXPECT_NE(rows_of(lite, bare), expected) << c.text << " reads the same without its wrappers: " << bare;
        }
    }
    sqlite3_close(lite);
}

}  // namespace annotation_test
