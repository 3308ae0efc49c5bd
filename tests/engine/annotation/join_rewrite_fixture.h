// The fixture of the join-rewrite tests: the annotation tables and three
// of their own: customers (id primary key), orders (cust referencing
// customers, checked at once) and late (cust referencing customers,
// checked at commit, so orphans may stand). `unparsed` prints a statement
// as SQL text on one line.
#pragma once

#include <string>
#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/parser/unparser.h"
#include "tests/engine/annotation/annotate_fixture.h"
#include "tests/engine/parser/lex_support.h"
#include "engine/server/rewrite_settings.h"
#include "utils/streams/ut_stream.h"

namespace annotation_test {

class JoinRewrite : public Annotate {
protected:
    static void SetUpTestSuite() {
        Annotate::SetUpTestSuite();
        static bool made = false;
        if (made) return;
        made = true;
        in_session(db, [&](Session &s) {
            s.begin();
            make_table(s, "customers", {{"id", D_INT, 0, false}, {"name", D_VARCHAR, 20, true}},
                       {{"customers_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}});
            int status = 0;
            TableDef *parent = sem_resolve_table(nullptr, "customers", &status);
            ASSERT_NE(parent, nullptr);
            const uint32_t parent_id = parent->table_id;
            parent->Release();
            auto child = [&](const char *name, bool at_commit) {
                make_table(s, name, {{"id", D_INT, 0, false}, {"cust", D_INT, 0, true}, {"amount", D_INT, 0, true}},
                           {{std::string(name) + "_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}});
                TableDef *t = sem_resolve_table(nullptr, name, &status);
                ASSERT_NE(t, nullptr);
                a_new_index fk;
                fk.name = std::string(name) + "_fk";
                fk.kind = INDEX_KIND_FOREIGN;
                fk.columns = {{2, true, 1}};
                fk.primary_table_id = parent_id;
                fk.primary_index_id = 0;
                fk.check_on_commit = at_commit;
                EXPECT_NE(ddl_create_index(t, fk), nullptr) << name << " " << err_current_index();
                t->Release();
            };
            child("orders", false);
            child("late", true);
            make_table(s, "nq", {{"id", D_INT, 0, false}, {"n", D_INT, 0, true}},
                       {{"nq_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}},
                        {"nq_n", INDEX_KIND_OTHER, NEW_INDEX_UNIQUE, {{2, true, 0}}}});
            EXPECT_FALSE(err_pending()) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }
    // These tests look at the join rewrites alone: the quantified rewrite,
    // which runs beside them, keeps ANY and ALL as written meanwhile.
    void SetUp() override {
        Annotate::SetUp();
        srv_set_quantified_rewrite_off(true);
    }
    void TearDown() override {
        srv_set_quantified_rewrite_off(false);
        Annotate::TearDown();
    }
    static std::string unparsed(pa_Statement *st) {
        pa_ParseOptions options = default_parse_options();
        options.flags = PA_OPT_QUOTED_IDENTIFIER;
        pa_UnparseSettings settings{&options, PA_DIALECT_SERVER, false, false};
        std::vector<char> area(1 << 16);
        UTBufOStream out(area.data(), unsigned(area.size()));
        pa_ParseStatus status;
        if (pa_unparse(&out, nullptr, nullptr, nullptr, &settings, &status, st, PA_UNPARSE_STATEMENTS, false, true, 0,
                       nullptr) != 1)
            return "<unparse failed " + std::to_string(status.code) + ">";
        return std::string(area.data(), out.Length());
    }
    Outcome rewrite(const char *text) {
        Outcome o = run(text);
        EXPECT_TRUE(o.annotated) << text << " error " << o.error;
        EXPECT_TRUE(o.rewritten) << text << " error " << o.error;
        for (const std::string &p : o.problems) ADD_FAILURE() << text << ": " << p;
        return o;
    }
};

}  // namespace annotation_test
