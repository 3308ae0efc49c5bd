// The SQL grammar through the real entry point: the statement level with
// its kinds, transaction records in both dialects, names from keywords, the
// flagger statuses, the errors at the end of the text; the driver's
// reductions against those of bison's own parser of the same grammar; and
// the kept source of a created view.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/builtins/function_registry.h"
#include "engine/ddl/flagger.h"
#include "engine/parser/definitions.h"
#include "engine/parser/keywords.h"
#include "engine/parser/sql_rules_gen.h"
#include "engine/parser/sql_tables_gen.h"
#include "engine/parser/statements.h"
#include "engine/parser/transactions.h"
#include "tests/engine/parser/parse_support.h"

extern "C" {
int yyparse(void);
int yylex(void);
void yyerror(const char *message);
void pa_trace_reduction(int rule);
}

namespace {

const char *record_text(const ParseRun &run) { return static_cast<const char *>(run.root->record); }

TEST(Grammar, UseGivesKind75WithTheName) {
    ParseRun run("USE sales");
    ASSERT_EQ(run.status.code, PA_STATUS_SUCCESS) << run.status.text;
    EXPECT_EQ(run.root->kind, PA_KIND_USE);
    EXPECT_STREQ(record_text(run), "sales");
    // Keywords that stand for names keep their text as written.
    const struct {
        const char *text, *name;
    } names[] = {{"use MAX", "MAX"},           {"use Timestamp;", "Timestamp"}, {"USE out", "out"},
                 {"USE \"my db\"", "my db"},    {"USE transaction", "transaction"}, {"USE @db", "@db"},
                 {"use\n  insensitive ;", "insensitive"}};
    for (const auto &n : names) {
        ParseRun r(n.text);
        ASSERT_EQ(r.status.code, PA_STATUS_SUCCESS) << n.text << ": " << r.status.text;
        EXPECT_EQ(r.root->kind, PA_KIND_USE) << n.text;
        EXPECT_STREQ(record_text(r), n.name) << n.text;
    }
}

TEST(Grammar, StatementLevelErrors) {
    const struct {
        const char *text;
        int kind;
        const char *near;
    } cases[] = {
        {"USE x;;", 0, ";"},                         // statement ';' ';' is refused
        {"", 0, "the end of the statement"},         // nothing after the start token
        {"  \n\t ", 0, "the end of the statement"},  // white space only
        {"USE", 0, "the end of the statement"},
        {"USE select", 0, "select"},  // a reserved keyword is no name
        {"USE a b", 0, "b"},
        {"USE x", 10, "USE"},  // kind 10 has no start token: the start state refuses the first token
        {"COMMIT WORK WORK", 0, "WORK"},
        {"ROLLBACK TO x", 0, "x"},
        {"SAVE TRANSACTION", 0, "the end of the statement"},
    };
    for (const auto &c : cases) {
        ParseRun run(c.text, c.kind);
        EXPECT_EQ(run.status.code, PA_STATUS_SYNTAX_ERROR) << c.text;
        EXPECT_STREQ(run.status.text, c.near) << c.text;
        EXPECT_NE(run.root, nullptr);
    }
    ParseRun one("USE x;");
    EXPECT_EQ(one.status.code, PA_STATUS_SUCCESS);
}

TEST(Grammar, TransactionRecordsInBothDialects) {
    enum { NONE, RECORD, NAME };
    const struct {
        const char *text;
        int kind;
        int shape;  // a transaction record, a bare name, or nothing
        int record_kind;
        bool named_form;
        const char *name;
        bool second_dialect;
    } cases[] = {
        {"COMMIT", 22, RECORD, 0, false, nullptr, false},
        {"commit work;", 22, RECORD, 0, false, nullptr, false},
        {"COMMIT TRANSACTION", 22, RECORD, 0, true, nullptr, true},
        {"COMMIT TRANSACTION t1", 22, RECORD, 0, true, "t1", true},
        {"ROLLBACK", 21, RECORD, 0, false, nullptr, false},
        {"ROLLBACK WORK", 21, RECORD, 0, false, nullptr, false},
        {"ROLLBACK TRANSACTION", 21, RECORD, 0, true, nullptr, true},
        {"ROLLBACK TRANSACTION Max", 21, RECORD, 0, true, "Max", true},
        {"PREPARE TO COMMIT", 35, RECORD, 2, false, nullptr, false},
        {"PREPARE TRANSACTION", 35, RECORD, 2, false, nullptr, true},
        {"ROLLBACK TO SAVEPOINT s1", 26, NAME, 0, false, "s1", false},
        {"ROLLBACK TO SAVEPOINT", 26, NONE, 0, false, nullptr, false},
        {"ROLLBACK SUBTRANSACTION s2", 26, NAME, 0, false, "s2", false},
        {"SAVEPOINT", 24, NONE, 0, false, nullptr, false},
        {"SAVEPOINT count", 24, NAME, 0, false, "count", false},
        {"RELEASE SAVEPOINT sp", 25, NAME, 0, false, "sp", false},
        {"RELEASE SAVEPOINT", 25, NONE, 0, false, nullptr, false},
        {"BEGIN TRANSACTION", 58, NONE, 0, false, nullptr, false},
        {"BEGIN TRANSACTION @t", 58, NAME, 0, false, "@t", false},
        {"SAVE TRANSACTION #t", 24, NAME, 0, false, "#t", false},
        {"CHECKPOINT", 27, NONE, 0, false, nullptr, false},
    };
    for (const auto &c : cases) {
        ParseRun run(c.text);
        ASSERT_EQ(run.status.code, PA_STATUS_SUCCESS) << c.text << ": " << run.status.text;
        EXPECT_EQ(run.root->kind, c.kind) << c.text;
        EXPECT_EQ(run.root->second_dialect, c.second_dialect ? 1 : 0) << c.text;
        if (c.shape == NONE) {
            EXPECT_EQ(run.root->record, nullptr) << c.text;
        } else if (c.shape == NAME) {
            EXPECT_STREQ(record_text(run), c.name) << c.text;
        } else {
            const pa_TransactionRecord *t = static_cast<const pa_TransactionRecord *>(run.root->record);
            ASSERT_NE(t, nullptr) << c.text;
            EXPECT_EQ(heap_piece_tag(t), PA_TAG_TRANSACTION);
            EXPECT_EQ(t->kind, c.record_kind) << c.text;
            EXPECT_EQ((t->flags & PA_TRANSACTION_NAMED_FORM) != 0, c.named_form) << c.text;
            if (c.name == nullptr) {
                EXPECT_EQ(t->name, nullptr) << c.text;
            } else {
                EXPECT_STREQ(t->name, c.name) << c.text;
            }
        }
    }
}

TEST(Grammar, FlaggerStatuses) {
    a_flagger_settings f;
    flagger_settings_init(&f);
    flagger_settings_set_level(&f, 0);  // errors outside level 0x8001
    {
        ParseRun run("USE @db", 0, nullptr, &f);
        EXPECT_EQ(run.status.code, PA_STATUS_FLAGGER_ERROR);
        ParseRun plain("USE db", 0, nullptr, &f);
        EXPECT_EQ(plain.status.code, PA_STATUS_SUCCESS);
        ParseRun named("COMMIT TRANSACTION", 0, nullptr, &f);
        EXPECT_EQ(named.status.code, PA_STATUS_FLAGGER_ERROR);
        EXPECT_STREQ(named.status.text, "commit transaction");
    }
    flagger_settings_init(&f);
    flagger_settings_set_level(&f, 3);   // errors off
    flagger_settings_set_level2(&f, 0);  // warnings outside level 0x8001
    {
        ParseRun run("USE @db", 0, nullptr, &f);
        EXPECT_EQ(run.status.code, PA_STATUS_FLAGGER_WARNING);
        EXPECT_EQ(run.root->kind, PA_KIND_USE) << "the statement is still built";
        EXPECT_STREQ(record_text(run), "@db");
        // Two constructs: only the first is reported.
        ParseRun two("ROLLBACK TRANSACTION #t", 0, nullptr, &f);
        EXPECT_EQ(two.status.code, PA_STATUS_FLAGGER_WARNING);
        EXPECT_STRNE(two.status.text, "rollback transaction");
        ParseRun text("PREPARE TRANSACTION", 0, nullptr, &f);
        EXPECT_EQ(text.status.code, PA_STATUS_FLAGGER_WARNING);
        EXPECT_STREQ(text.status.text, "prepare transaction");
        EXPECT_EQ(text.root->kind, PA_KIND_PREPARE_TO_COMMIT);
    }
}

// A built-in call is flagged by its own conformance: the levels of the
// built-in table, reported by the function's name.
TEST(Grammar, FlaggerReportsABuiltinsConformance) {
    struct Case {
        int level;  // flagger option value: 0 entry, 1 intermediate, 2 full
        const char *text;
        const char *flagged;  // null: conforms
    } cases[] = {
        {0, "SELECT count(*), max(a), coalesce(a, 1) FROM t", nullptr},  // everywhere
        {0, "SELECT lower(a) FROM t", "lower"},                          // only from SQL:1999 on
        {2, "SELECT upper(a) FROM t", "upper"},
        {2, "SELECT abs(a) FROM t", "abs"},  // a feature outside SQL:1992
        {1, "SELECT ltrim(a) FROM t", "ltrim"},
        {0, "SELECT a FROM t WHERE sum(a) > 1 OR left(a, 1) = 'x'", "left"},
        {2, "SELECT today() FROM t", "today"},
        {2, "SELECT row_number() OVER (ORDER BY a) FROM t", "row_number"},  // conforms at no level
    };
    for (const Case &c : cases) {
        a_flagger_settings f;
        flagger_settings_init(&f);
        flagger_settings_set_level(&f, c.level);
        ParseRun run(c.text, 0, nullptr, &f);
        if (c.flagged == nullptr) {
            EXPECT_EQ(run.status.code, PA_STATUS_SUCCESS) << c.text;
        } else {
            EXPECT_EQ(run.status.code, PA_STATUS_FLAGGER_ERROR) << c.text;
            EXPECT_STREQ(run.status.text, c.flagged) << c.text;
        }
        // As a warning the statement is still built.
        flagger_settings_init(&f);
        flagger_settings_set_level(&f, 3);
        flagger_settings_set_level2(&f, c.level);
        ParseRun warned(c.text, 0, nullptr, &f);
        EXPECT_EQ(warned.status.code, c.flagged == nullptr ? PA_STATUS_SUCCESS : PA_STATUS_FLAGGER_WARNING) << c.text;
        EXPECT_NE(warned.root, nullptr) << c.text;
    }
    const blt_FunctionInfo *abs_info = builtin_describe("ABS");
    ASSERT_NE(abs_info, nullptr);
    EXPECT_EQ(abs_info->flagger_word & 0x3FF, 0x0A8U);
    EXPECT_EQ((abs_info->flagger_word >> 10) & 0x3FF, 38U) << "T441";
    EXPECT_EQ(builtin_describe("xmlagg")->flagger_word & 0xFFFFF, 43U << 10 | 0x080) << "X034";
}

// ---- the driver against bison's own parser -------------------------------

std::vector<int> g_tokens;
size_t g_next;
std::vector<int> g_bison_reductions;

// Rules that turn one keyword into nonreserved_keyword are one rule to the
// driver (the keyword default), one per keyword to bison.
std::vector<int> normalised(const std::vector<int> &rules) {
    std::vector<int> out;
    for (int r : rules) out.push_back(pa_sql_rule_lhs[r] == PA_SQL_NT_NONRESERVED_KEYWORD ? -1 : r);
    return out;
}

TEST(Grammar, DriverAgreesWithBisonsParser) {
    const char *accepted[] = {
        "COMMIT", "commit work;", "COMMIT TRANSACTION t1", "COMMIT TRANSACTION", "ROLLBACK;", "ROLLBACK WORK",
        "ROLLBACK TRANSACTION", "ROLLBACK TRANSACTION max", "ROLLBACK TO SAVEPOINT s", "ROLLBACK TO SAVEPOINT",
        "ROLLBACK SUBTRANSACTION x", "ROLLBACK SUBTRANSACTION", "PREPARE TO COMMIT", "PREPARE TRANSACTION;",
        "SAVEPOINT", "SAVEPOINT count", "SAVEPOINT \"a b\";", "RELEASE SAVEPOINT sp", "RELEASE SAVEPOINT",
        "BEGIN TRANSACTION", "BEGIN TRANSACTION @t", "SAVE TRANSACTION #t", "SAVE TRANSACTION schema", "USE db",
        "USE timestamp", "USE out;", "USE inout", "USE no", "USE dynamic", "USE scroll", "USE sensitive",
        "CHECKPOINT;", "USE authorization", "SAVEPOINT transaction",
        "SELECT a, b x FROM t WHERE a = 1 GROUP BY ROLLUP(a, b) HAVING count(*) > 1 ORDER BY 1 DESC",
        "WITH RECURSIVE c (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT TOP 5 START AT 2 * FROM c",
        "SELECT * FROM a JOIN b ON a.x = b.x LEFT OUTER JOIN (SELECT y FROM c) AS d ON 1 = 1, e WITH (NOLOCK)",
        "SELECT sum(x) OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t",
        "SELECT * FROM t WHERE x IN (SELECT y FROM u) AND EXISTS (SELECT 1) OR z = ANY (SELECT w FROM v)",
        "SELECT a FROM t GROUP BY GROUPING SETS ((a), CUBE(b, c), ()) FOR XML AUTO, ELEMENTS",
        "INSERT INTO t (a, b) VALUES (1, DEFAULT)", "UPDATE t SET a = 1 FROM t x, u OPTION (FORCE OPTIMIZATION)",
        "DELETE t FROM t AS x, u WHERE x.a = u.a", "SELECT @a = max(x) FROM t",
    };
    const char *refused[] = {"COMMIT;;", "USE",          "USE select",           "SAVEPOINT a b",
                             "ROLLBACK TO", "x",         "",                     "; USE x",
                             "SELECT",      "SELECT a,", "SELECT * FROM a JOIN", "SELECT 1 UNION"};
    auto bison_parse = [](const std::vector<int> &tokens) {
        g_tokens = tokens;
        g_next = 0;
        g_bison_reductions.clear();
        return yyparse();
    };
    for (const char *text : accepted) {
        ParseRun run(text);
        ASSERT_EQ(run.status.code, PA_STATUS_SUCCESS) << text << ": " << run.status.text;
        ASSERT_EQ(bison_parse(run.tokens), 0) << text;
        EXPECT_EQ(normalised(run.reductions), normalised(g_bison_reductions)) << text;
        EXPECT_FALSE(run.reductions.empty());
    }
    for (const char *text : refused) {
        ParseRun run(text);
        EXPECT_EQ(run.status.code, PA_STATUS_SYNTAX_ERROR) << text;
        EXPECT_NE(bison_parse(run.tokens), 0) << text;
    }
}

// Random statements of the grammar: every derivation is a text both parsers
// must treat alike (the driver's tables are packed, bison's are its own).
class SentenceMaker {
public:
    explicit SentenceMaker(unsigned seed) : rng_(seed), height_(PA_SQL_NONTERMINAL_COUNT, 1 << 20) {
        // The least height of a derivation of each nonterminal.
        for (bool changed = true; changed;) {
            changed = false;
            for (int r = 1; r < PA_SQL_RULE_COUNT; ++r) {
                int h = 1 + rhs_height(r);
                int &mine = height_[pa_sql_rule_lhs[r] - 774];
                if (h < mine) mine = h, changed = true;
            }
        }
    }

    // A text of the entry with the start token (a statement by default),
    // or "" when it holds a token this maker has no text for.
    std::string statement(int budget, int start_token = PA_TOK_START_STATEMENT) {
        text_.clear();
        ok_ = true;
        std::vector<int> starts;
        for (int r = 1; r < PA_SQL_RULE_COUNT; ++r)
            if (pa_sql_rule_lhs[r] == PA_SQL_NT_PARSE_UNIT &&
                pa_sql_rule_rhs[pa_sql_rule_rhs_start[r]] == start_token)
                starts.push_back(r);
        expand_rule(starts[rng_() % starts.size()], budget);
        return ok_ ? text_ : std::string();
    }

private:
    int rhs_height(int r) const {
        int h = 0;
        for (int i = pa_sql_rule_rhs_start[r]; i < pa_sql_rule_rhs_start[r + 1]; ++i)
            if (pa_sql_rule_rhs[i] >= 774) h = std::max(h, height_[pa_sql_rule_rhs[i] - 774]);
        return h;
    }
    void expand(int nonterminal, int budget) {
        std::vector<int> rules;
        for (int r = 1; r < PA_SQL_RULE_COUNT; ++r)
            if (pa_sql_rule_lhs[r] == nonterminal) rules.push_back(r);
        // Rules with a token that has no text are taken only when nothing
        // else is left.
        std::vector<int> spoken;
        for (int r : rules)
            if (speakable(r)) spoken.push_back(r);
        if (!spoken.empty()) rules = spoken;
        // The least height among the rules left: a spent budget takes the
        // shortest of them.
        int least = 1 << 20;
        for (int r : rules) least = std::min(least, rhs_height(r));
        if (budget <= 0)
            rules.erase(std::remove_if(rules.begin(), rules.end(), [&](int r) { return rhs_height(r) > least; }),
                        rules.end());
        expand_rule(rules[rng_() % rules.size()], budget - 1);
    }
    void expand_rule(int r, int budget) {
        for (int i = pa_sql_rule_rhs_start[r]; i < pa_sql_rule_rhs_start[r + 1]; ++i) {
            int sym = pa_sql_rule_rhs[i];
            if (sym >= 774)
                expand(sym, budget);
            else
                word(sym);
        }
    }
    bool speakable(int r) const {
        for (int i = pa_sql_rule_rhs_start[r]; i < pa_sql_rule_rhs_start[r + 1]; ++i) {
            int sym = pa_sql_rule_rhs[i];
            if (sym < 774 && !(sym > 32 && sym < 127) && text_of(sym) == nullptr &&
                !(sym >= PA_TOK_START_STATEMENT && sym <= PA_TOK_START_QUALIFIED_NAME))
                return false;
        }
        return true;
    }
    static const char *text_of(int token) {
        static const struct {
            int token;
            const char *text;
        } fixed[] = {{PA_TOK_IDENTIFIER, "n1"}, {PA_TOK_AT_IDENTIFIER, "@v"}, {PA_TOK_HASH_IDENTIFIER, "#t"},
                     {PA_TOK_STRING_LITERAL, "'s'"}, {PA_TOK_INTEGER_LITERAL, "7"}, {PA_TOK_EQ, "="},
                     {PA_TOK_NE, "<>"}, {PA_TOK_CONCAT, "||"}, {PA_TOK_GT, ">"},
                     {PA_TOK_LT, "<"}, {PA_TOK_GE, ">="}, {PA_TOK_LE, "<="},
                     {PA_TOK_STAR_EQ, "*="}, {PA_TOK_EQ_STAR, "=*"}, {PA_TOK_MEMBER, ">>"},
                     {PA_TOK_DECIMAL_LITERAL, "12345678901.5"}, {PA_TOK_FLOAT_LITERAL, "2.5e300"},
                     {PA_TOK_HEX_INTEGER_LITERAL, "0x1F"}};
        const char *text = nullptr;
        for (const auto &f : fixed)
            if (f.token == token) text = f.text;
        if (text == nullptr && token >= 256) text = pa_keyword_text_of(token);
        if (text != nullptr && strchr(text, '_') != nullptr) text = nullptr;
        return text;
    }
    void word(int token) {
        if (token >= PA_TOK_START_STATEMENT && token <= PA_TOK_START_QUALIFIED_NAME) return;
        if (token > 32 && token < 127) {
            text_ += char(token);
            text_ += ' ';
            return;
        }
        const char *text = text_of(token);
        if (text == nullptr) {
            ok_ = false;
            return;
        }
        text_ += text;
        text_ += ' ';
    }

    std::mt19937 rng_;
    std::vector<int> height_;
    std::string text_;
    bool ok_ = true;
};

// Bison's parse of the whole text (the driver stops reading at an error a
// builder raises): the start token, then every token of the text.
int bison_parse_text(const std::string &text, int start_token, uint32_t option_flags) {
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    options.flags |= option_flags;
    LexRun lex(heap.owner(), &options, text);
    g_tokens = lex.numbers();
    g_tokens.insert(g_tokens.begin(), start_token);
    g_next = 0;
    g_bison_reductions.clear();
    return yyparse();
}

// One random text through both parsers: a text the driver accepts is
// accepted and reduced alike by bison; a text a builder refuses (a second
// ORDER BY on one query, INTO in a set operation's right operand, a
// subquery of two columns) is one bison accepts, and the driver's
// reductions up to the refusal are bison's first ones. 2 when the driver
// accepted, 1 when a builder refused, 0 when bison refused too.
int compare_with_bison(const std::string &text, int start_token, int kind) {
    // As inside a trigger, so that UPDATE(c) and its kin are built.
    ParseRun run(text, kind, nullptr, nullptr, PA_OPT_USER_FUNCTIONS, [](pa_ParseContext *c) {
        static char correlation[] = "inserted";
        pa_trigger_referencing(c, nullptr, PA_CORRELATION_NEW, correlation, false);
    });
    int bison = bison_parse_text(text, start_token, PA_OPT_USER_FUNCTIONS);
    std::vector<int> ours = normalised(run.reductions), theirs = normalised(g_bison_reductions);
    if (run.ok()) {
        EXPECT_EQ(bison, 0) << text;
        EXPECT_EQ(ours, theirs) << text;
        return 2;
    }
    if (bison != 0) return 0;
    EXPECT_LE(ours.size(), theirs.size()) << text << ": " << run.status.text;
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin())) << text;
    return 1;
}

// Random statements of the grammar (queries among them): a text both
// parsers accept is reduced alike; a text a builder refuses after bison
// accepted it (a second ORDER BY on one query, a subquery of two columns)
// stopped on bison's road.
TEST(Grammar, DriverAgreesWithBisonsParserOnRandomStatements) {
    for (unsigned seed : {41u, 7u, 1234u}) {
        SentenceMaker maker(seed);
        int tried = 0, accepted = 0, grammatical = 0;
        for (int i = 0; i < 400 && !HasFailure(); ++i) {
            std::string text = maker.statement(6);
            if (text.empty()) continue;
            ++tried;
            int r = compare_with_bison(text, PA_TOK_START_STATEMENT, 0);
            accepted += r == 2;
            grammatical += r > 0;
        }
        EXPECT_GT(tried, 300) << seed;
        EXPECT_GT(grammatical, tried * 9 / 10) << seed << ": the statements come from the grammar";
        EXPECT_GT(accepted, tried / 2) << seed;
    }
}

// Expressions and search conditions of the grammar, subqueries among them.
TEST(Grammar, DriverAgreesWithBisonsParserOnRandomExpressions) {
    const struct {
        int start, kind;
    } entries[] = {{PA_TOK_START_EXPRESSION, 1}, {PA_TOK_START_SEARCH_CONDITION, 3}};
    for (const auto &e : entries) {
        SentenceMaker maker(42 + e.kind);
        int tried = 0, accepted = 0, grammatical = 0;
        for (int i = 0; i < 400 && !HasFailure(); ++i) {
            std::string text = maker.statement(7, e.start);
            if (text.empty()) continue;
            ++tried;
            int r = compare_with_bison(text, e.start, e.kind);
            accepted += r == 2;
            grammatical += r > 0;
        }
        EXPECT_GT(tried, 300) << e.kind;
        EXPECT_GT(grammatical, tried * 9 / 10) << e.kind;
        EXPECT_GT(accepted, tried / 4) << e.kind;
    }
}

// ---- the kept source of a created view -------------------------------------

// A view made as CREATE VIEW's rule does, with the owner written or not.
std::function<pa_Statement *(pa_ParseContext *, char *)> view(const char *owner, bool hidden) {
    return [=](pa_ParseContext *c, char *name) {
        pa_ObjectName *object =
            pa_object_name(c, nullptr, nullptr, owner != nullptr ? identifier_of(c, owner) : nullptr, name);
        pa_ViewDefinition *v =
            hidden ? pa_hidden_view(c, object, name, false) : pa_create_view(c, object, nullptr, nullptr, false, false);
        return pa_set_statement(c, PA_KIND_CREATE_VIEW, v);
    };
}

std::string view_source(const char *text, const char *owner, bool hidden, uint32_t flags) {
    return kept_source(text, flags, view(owner, hidden));
}

TEST(StatementNodes, CreateViewKeepsItsSourceBehindThePrefix) {
    EXPECT_EQ(view_source("CREATE VIEW v1 AS SELECT 1;", nullptr, false, PA_OPT_KEEP_SOURCE),
              "comment to preserve format on view \"\".\"v1\" is {create view v1 AS SELECT 1}");
    EXPECT_EQ(view_source("create view v2 as select {a}", "dba", false, PA_OPT_KEEP_SOURCE),
              "comment to preserve format on view \"dba\".\"v2\" is {create view v2 as select {a}}}");
    EXPECT_EQ(view_source("create view v3 as select 1", nullptr, true, PA_OPT_KEEP_SOURCE), "<none>")
        << "a hidden view keeps nothing";
    EXPECT_EQ(view_source("create view v4 as select 1", nullptr, false, 0), "<none>") << "only when asked";
}

TEST(StatementNodes, BuildersAndDialectMarks) {
    ParseRun run("USE x");
    pa_ParseContext *c = &run.context;
    pa_Statement *root = run.root;
    root->flags2 |= PA_STMT_HAS_HOST_VARIABLES;
    pa_Statement *inner = pa_statement(c, PA_KIND_COMMIT, nullptr);
    EXPECT_NE(inner, root);
    EXPECT_EQ(heap_piece_tag(inner), PA_TAG_STATEMENT);
    EXPECT_TRUE(inner->flags2 & PA_STMT_HAS_HOST_VARIABLES) << "host variables move to the innermost statement";
    EXPECT_FALSE(root->flags2 & PA_STMT_HAS_HOST_VARIABLES);
    EXPECT_GT(inner->node_number, root->node_number);
    pa_set_statement_kind(c, PA_KIND_DELETE, nullptr);
    int options = 0;
    pa_set_statement_options(c, &options, nullptr);
    pa_Statement *body = pa_statement_from_context(c, &options);
    EXPECT_EQ(body->kind, PA_KIND_DELETE);
    EXPECT_EQ(body->options, &options);
    EXPECT_EQ(c->pending_options, nullptr) << "taken by the statement";
    EXPECT_EQ(pa_statement_with_kind(c, 12)->kind, PA_KIND_EMPTY);
    EXPECT_EQ(pa_statement_with_kind(c, 12)->line, 12);

    // The second dialect is refused in server-dialect procedure text.
    c->frame = nullptr;
    int raised = pa_try(
        +[](pa_ParseContext *ctx) -> int {
            pa_mark_dialect2(ctx, "commit transaction");
            pa_mark_native_dialect(ctx);
            pa_mark_dialect2(ctx, "commit transaction");
            return 0;
        },
        c, &c->frame);
    EXPECT_EQ(raised, -1);
    EXPECT_EQ(run.status.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_STREQ(run.status.text, "commit transaction");
    EXPECT_EQ(root->second_dialect, 1);

    // A view over host variables is refused outside a common table expression.
    root->flags2 |= PA_STMT_HAS_HOST_VARIABLES;
    c->routine_data = nullptr;
    raised = pa_try(
        +[](pa_ParseContext *ctx) -> int {
            pa_create_view(ctx, nullptr, nullptr, nullptr, false, true);
            pa_create_view(ctx, nullptr, nullptr, nullptr, false, false);
            return 0;
        },
        c, &c->frame);
    EXPECT_EQ(raised, -1);
    EXPECT_EQ(run.status.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_STREQ(run.status.text, "A view definition may not use host variables");
    root->flags2 &= uint8_t(~PA_STMT_HAS_HOST_VARIABLES);

    std::string long_name(129, 'n');
    c->routine_data = &long_name[0];
    raised = pa_try(
        +[](pa_ParseContext *ctx) -> int {
            pa_object_name(ctx, nullptr, nullptr, nullptr, static_cast<char *>(ctx->routine_data));
            return 0;
        },
        c, &c->frame);
    EXPECT_EQ(raised, -1);
    EXPECT_EQ(run.status.code, PA_STATUS_NAME_TOO_LONG);
}

}  // namespace

extern "C" int yylex(void) { return g_next < g_tokens.size() ? g_tokens[g_next++] : 0; }
extern "C" void yyerror(const char *) {}
extern "C" void pa_trace_reduction(int rule) { g_bison_reductions.push_back(rule); }
