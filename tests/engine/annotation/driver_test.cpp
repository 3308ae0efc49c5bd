// The annotation driver's own cases: a statement of a kind the driver does
// not annotate passes both entries unchanged; the bind-only request binds
// and stops; the target of a SELECT ... INTO a table that does not exist
// binds to none while an interrupt raised before the binding still ends the
// statement; a table list bound again is revalidated while the catalog has
// not changed and looked up again once it has (also after a definition was
// closed under it). Definition references are
// back to their start after every case.
#include <ctype.h>
#include <string.h>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/options.h"
#include "engine/diag/statement_trace.h"
#include "engine/semantic/statement_annotation.h"
#include "tests/engine/annotation/annotation_support.h"
#include "tests/engine/annotation/counting_resolver.h"

namespace annotation_test {
namespace {

a_parsed_statement *parse(const char *text) {
    pa_ParseStatus status;
    return ps_parse_statement_ex(conn_current(), text, strlen(text), 0, nullptr, PS_DIALECT_ANY, 0, &status);
}

}  // namespace

class Driver : public ScratchDatabase {
protected:
    void SetUp() override {
        counting_resolver_install(db);
        before_t = refs_of("t");
    }
    void TearDown() override {
        counting_resolver_remove(db);
        EXPECT_EQ(refs_of("t"), before_t) << "definition references back to their start";
    }
    int32_t before_t = 0;
};

TEST_F(Driver, StatementsOutsideTheDriverPassUnchanged) {
    in_session(db, [&](Session &) {
        a_parsed_statement *p = parse("COMMIT");
        ASSERT_NE(p, nullptr);
        void *record = p->root->record;
        const uint16_t kind = p->root->kind;
        a_statement_tables *tables = nullptr;
        EXPECT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables));
        EXPECT_TRUE(ps_semantic_pass(conn_current(), p, 0, tables));
        EXPECT_FALSE(err_pending());
        EXPECT_EQ(p->root->record, record);
        EXPECT_EQ(p->root->kind, kind);
        EXPECT_EQ(p->root->table_list, nullptr);
        ps_release_tables(tables);
        ps_parse_free(p);
    });
}

TEST_F(Driver, BindOnlyBindsAndStops) {
    in_session(db, [&](Session &) {
        a_parsed_statement *p = parse("SELECT zz FROM t");
        ASSERT_NE(p, nullptr);
        a_statement_tables *tables = nullptr;
        EXPECT_FALSE(ps_annotate_statement(conn_current(), p, 0, &tables));
        EXPECT_EQ(err_current_index(), 647);
        err_clear();
        ASSERT_NE(p->root->table_list, nullptr) << "the failed run kept the table it bound";
        EXPECT_TRUE(ps_annotate_statement(conn_current(), p, PS_REQUEST_BIND_ONLY, &tables));
        EXPECT_FALSE(err_pending()) << "no annotation error can occur";
        ASSERT_NE(tables, nullptr);
        ASSERT_EQ(tables->array->count, 1u);
        EXPECT_STREQ(tables->array->defs[0]->NameText(), "t");
        ps_release_tables(tables);
        ps_parse_free(p);
    });
}

// Only the stop-after-outer-joins request ends a rewrite with a failure and
// nothing pending; the statement keeps its kind and tree.
TEST_F(Driver, OnlyStopAfterOuterJoinsFailsARewriteSilently) {
    in_session(db, [&](Session &) {
        a_parsed_statement *p = parse("SELECT a FROM t");
        ASSERT_NE(p, nullptr);
        const uint16_t kind = p->root->kind;
        void *record = p->root->record;
        a_statement_tables *tables = nullptr;
        ASSERT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables)) << err_current_index();
        EXPECT_FALSE(ps_semantic_pass(conn_current(), p, PS_REQUEST_STOP_AFTER_OUTER_JOINS, tables));
        EXPECT_FALSE(err_pending());
        EXPECT_EQ(p->root->kind, kind);
        EXPECT_EQ(p->root->record, record);
        EXPECT_TRUE(ps_semantic_pass(conn_current(), p, 0, tables));
        EXPECT_EQ(p->root->kind, kind);
        ps_release_tables(tables);
        ps_parse_free(p);
    });
}

// A table list made by hand for a SELECT ... INTO a new table: its first
// entry (the target) names a table that does not exist.
TEST_F(Driver, MissingIntoTargetBindsToNoneButAnInterruptWins) {
    in_session(db, [&](Session &) {
        a_parsed_statement *p = parse("SELECT * INTO newt FROM t");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->root->kind, 111);
        void *owner = reinterpret_cast<void *>(p->heap);
        const size_t bytes = sizeof(SemTableList) + 10 * sizeof(SemTableEntry);
        auto *list = static_cast<SemTableList *>(heap_alloc(owner, SEM_TAG_TABLE_ARRAY, bytes));
        memset(list, 0, bytes);
        list->capacity = 10;
        list->count = 2;
        list->entries[0].tableName = "newt";
        list->entries[1].tableName = "t";
        p->root->table_list = list;

        a_statement_tables *tables = nullptr;
        EXPECT_TRUE(ps_annotate_statement(conn_current(), p, PS_REQUEST_BIND_ONLY, &tables));
        EXPECT_FALSE(err_pending());
        ASSERT_EQ(tables->array->count, 2u);
        EXPECT_EQ(tables->array->defs[0], nullptr);
        ASSERT_NE(tables->array->defs[1], nullptr);

        // A cancel pending before the binding ends the statement; it is
        // not cleared with the target's not-found.
        list->generation = 0;
        req_set_status(ERR_INTERRUPTED);
        EXPECT_FALSE(ps_annotate_statement(conn_current(), p, PS_REQUEST_BIND_ONLY, &tables));
        EXPECT_EQ(err_current_index(), ERR_INTERRUPTED);
        err_clear();

        // Any other statement fails its binding when a table is gone.
        p->root->kind = 19;
        EXPECT_FALSE(ps_annotate_statement(conn_current(), p, PS_REQUEST_BIND_ONLY, &tables));
        EXPECT_EQ(err_current_index(), 649);
        err_clear();
        ps_release_tables(tables);
        ps_parse_free(p);
    });
}

// A text compiled the way client texts are (no request words) is annotated
// whole whatever the connection's options say: an unknown column is 647
// (not kept as an unresolved name, nor skipped by a binding alone).
TEST_F(Driver, ClientTextsReachNoRequestWord) {
    in_session(db, [&](Session &s) {
        for (uint32_t r = 0; r < OPT_BUILTIN_ROWS; r++) {
            const a_option_row *row = opt_row(r);
            if (row == nullptr || row->name == nullptr || row->name[0] == 0 || opt_kind_is_text(row->kind)) continue;
            opt_set(&s.c->options, 2 * r, row->maximum > 1 ? uint32_t(row->maximum) : 1u);
        }
        const char *text = "SELECT zz FROM t";
        a_parsed_statement *out = nullptr;
        EXPECT_EQ(ps_parse_with_context(db, s.c, text, strlen(text), &out, 0), 647);
        EXPECT_EQ(out, nullptr);
        err_clear();
        const char *good = "SELECT a FROM t";
        ASSERT_EQ(ps_parse_with_context(db, s.c, good, strlen(good), &out, 0), 715) << err_current_index();
        ASSERT_NE(out, nullptr);
        ps_parse_free(out);
    });
}

TEST_F(Driver, UnchangedTablesAreRevalidatedChangedOnesLookedUpAgain) {
    in_session(db, [&](Session &) {
        a_parsed_statement *p = parse("SELECT a FROM t");
        ASSERT_NE(p, nullptr);
        a_statement_tables *tables = nullptr;
        ASSERT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables));
        EXPECT_EQ(counting_resolver_lookups(), 1);
        ASSERT_TRUE(ps_annotate_statement(conn_current(), p, PS_REQUEST_BIND_ONLY, &tables));
        EXPECT_EQ(counting_resolver_lookups(), 1) << "an unchanged catalog: the cached definition is revalidated";
        ASSERT_TRUE(ps_annotate_statement(conn_current(), p, PS_REQUEST_BIND_ONLY, &tables));
        EXPECT_EQ(counting_resolver_lookups(), 1);
        db->catalog.version++;  // a definition changed
        ASSERT_TRUE(ps_annotate_statement(conn_current(), p, PS_REQUEST_BIND_ONLY, &tables));
        EXPECT_EQ(counting_resolver_lookups(), 2) << "looked up again";
        ASSERT_EQ(tables->array->count, 1u);
        EXPECT_STREQ(tables->array->defs[0]->NameText(), "t");
        // A full run after the rebinding annotates against the same entry.
        ASSERT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables));
        EXPECT_TRUE(ps_semantic_pass(conn_current(), p, 0, tables));
        ps_release_tables(tables);
        ps_parse_free(p);
    });
}

// A definition closed under a statement (as dropping or altering its table
// closes it) moves the database's definition generation: binding the
// statement again looks the table up and takes the definition the catalog
// loads afresh, where the closed one would fail the binding as gone.
TEST_F(Driver, AClosedDefinitionIsLookedUpAgain) {
    static bool made = false;
    if (!made) {
        made = true;
        in_session(db, [&](Session &s) {
            s.begin();
            make_table(s, "kd", {{"x", D_INT, 0, false}}, {});
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }
    in_session(db, [&](Session &) {
        a_parsed_statement *p = parse("SELECT x FROM kd");
        ASSERT_NE(p, nullptr);
        a_statement_tables *tables = nullptr;
        ASSERT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables));
        ASSERT_EQ(tables->array->count, 1u);
        const TableDef *first = tables->array->defs[0];
        const uint32_t generation = db->catalog.version.load();
        int status = 0;
        TableDef *def = sem_resolve_table(nullptr, "kd", &status);
        ASSERT_EQ(def, first);
        cat_table_discard(def, true);
        def->Release();
        EXPECT_NE(db->catalog.version.load(), generation);
        ASSERT_TRUE(ps_annotate_statement(conn_current(), p, PS_REQUEST_BIND_ONLY, &tables)) << err_current_index();
        ASSERT_EQ(tables->array->count, 1u);
        ASSERT_NE(tables->array->defs[0], nullptr);
        EXPECT_FALSE(tables->array->defs[0]->IsClosed());
        EXPECT_STREQ(tables->array->defs[0]->NameText(), "kd");
        ASSERT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables));
        EXPECT_TRUE(ps_semantic_pass(conn_current(), p, 0, tables));
        ps_release_tables(tables);
        ps_parse_free(p);
    });
}

}  // namespace annotation_test

namespace annotation_test {

// The database start installs the statement name resolver into its
// catalog services (the tests install none: every other case relies on it).
class DatabaseStart : public ScratchDatabase {};

TEST_F(DatabaseStart, InstallsTheStatementNameResolver) {
    EXPECT_EQ(cat_catalog_services(db)->Hooks().resolve_table, &sem_resolve_table);
    in_session(db, [&](Session &) {
        TableDef *def = nullptr;
        ASSERT_TRUE(cat_catalog_services(db)->FindTableByName(nullptr, "t", &def, true, false)) << err_current_index();
        ASSERT_NE(def, nullptr);
        EXPECT_STREQ(def->NameText(), "t");
        def->Release();
    });
}

}  // namespace annotation_test

namespace annotation_test {

// A rewrite with a table array is traced when the connection's tracer
// records rewritten statements (event 9): the statement's text once as the
// tracing starts (stage 0), then each stage the driver reports, in the
// driver's order, while the tracer's rewrite capture is 1; nothing at all
// while the event is off. Every record names the statement by one id.
TEST_F(Driver, RewrittenStatementsAreTracedStageByStage) {
    struct Case {
        bool event;
        int capture;
        std::vector<int> stages;
    };
    const Case cases[] = {
        // View merging reports stage 5 after the old-style outer joins (11);
        // the first placement reports the equality closure it ends with (6)
        // before the driver's stage 1; the join rewrites report the end of
        // their flattening pass (9) between the two placement stages; the
        // final placement reports its own end (8) before the driver's stage 1.
        {true, 1, {0, 2, 4, 11, 5, 8, 6, 1, 9, 8, 1}},
        {true, 0, {0}},
        {false, 1, {}},
    };
    for (const Case &c : cases) {
        in_session(db, [&](Session &s) {
            DiagStatementTracer tracer;
            tracer.SetEventLevel(TRACE_EVENT_REWRITTEN_STATEMENT, c.event);
            tracer.SetRewriteCapture(c.capture);
            s.c->statement_tracer = &tracer;
            a_parsed_statement *p = parse("SELECT a FROM t WHERE b > 1");
            ASSERT_NE(p, nullptr);
            a_statement_tables *tables = nullptr;
            EXPECT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables));
            EXPECT_TRUE(ps_semantic_pass(conn_current(), p, 0, tables)) << err_current_index();
            std::vector<int> stages;
            for (const DiagTraceRecord &r : tracer.Records()) {
                stages.push_back(r.stage);
                EXPECT_EQ(r.statement_id, 1u);
                std::string lower = r.text;
                for (char &ch : lower) ch = char(tolower(static_cast<unsigned char>(ch)));
                EXPECT_NE(lower.find("from t"), std::string::npos) << r.text;
            }
            EXPECT_EQ(stages, c.stages) << "event " << c.event << " capture " << c.capture;
            EXPECT_EQ(tracer.CountOf(p->root), uint32_t(c.stages.size()));
            // The text is recorded once per tracing session.
            if (c.event) {
                tracer.TraceStatementText(p->root);
                EXPECT_EQ(tracer.Records().size(), c.stages.size());
            }
            s.c->statement_tracer = nullptr;
            ps_release_tables(tables);
            ps_parse_free(p);
        });
    }
}

}  // namespace annotation_test
