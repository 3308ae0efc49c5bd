// The LALR driver over the packed tables: the decoding rules the generator
// and the driver share, checked over the SQL grammar's tables, and the
// driver's own behaviour (stack growth and its limit, unit reductions, the
// keyword default, flagger notes) over a small test grammar.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "engine/ddl/flagger.h"
#include "engine/parser/keywords.h"
#include "engine/parser/sql_tables_gen.h"
#include "engine/store/heap.h"
#include "tests/engine/parser/nesting_tables_gen.h"
#include "tests/engine/parser/parse_support.h"

namespace {

pa_Value nesting_reduce(pa_ParseContext *context, int rule, pa_Value *values) {
    pa_Value *v = values;
    pa_Value r;
    r.ptr = pa_nesting_rule_length[rule] > 0 ? v[0].ptr : nullptr;
    switch (rule) {
#include "tests/engine/parser/nesting_actions_gen.inc"
    default:
        break;
    }
    return r;
}

const pa_ParseTables nesting_tables = {
    pa_nesting_packed,      pa_nesting_action_base, pa_nesting_state_row,   pa_nesting_token_rows,
    pa_nesting_default_action, pa_nesting_goto_offset, pa_nesting_rule_lhs, pa_nesting_rule_length,
    pa_nesting_rule_flags,  PA_NESTING_STATE_COUNT, PA_NESTING_RULE_COUNT,  nesting_reduce,
};

std::string nested(int depth, const std::string &name = "x") {
    return std::string(size_t(depth), '(') + name + std::string(size_t(depth), ')');
}

bool in_row(const pa_ParseTables &t, int state, int token) {
    return (t.token_rows[t.state_row[state] + (token >> 3)] >> (token & 7) & 1) != 0;
}

// What the driver decodes from the SQL grammar's tables must hold for every
// state: a shift never leads to state 257 (the accept value), reductions
// name rules that exist, gotos lead to states, and a default that is not a
// reduction shifts to a state whose row is empty and whose default reduces a
// keyword into nonreserved_keyword by a unit reduction.
TEST(ParseTables, DecodeToTheGrammar) {
    const pa_ParseTables &t = pa_sql_tables;
    int accepts = 0, keyword_defaults = 0;
    std::set<int> keyword_targets;
    for (int s = 0; s < t.state_count; ++s) {
        for (int tok = 0; tok < 774; ++tok) {
            if (!in_row(t, s, tok)) continue;
            unsigned v = t.packed[t.action_base[s] + tok];
            if (v & 0x8000) {
                EXPECT_LT(int(v & 0x3FFF), t.rule_count) << "state " << s;
                EXPECT_GT(int(v & 0x3FFF), 0) << "rule 0 is never reduced";
            } else if (v == 257) {
                ++accepts;
                EXPECT_EQ(tok, 0) << "only the end of the text is accepted";
            } else if (v != 0) {
                EXPECT_LT(int(v), t.state_count);
                EXPECT_NE(int(v), 257);
            }
        }
        unsigned d = t.default_action[s];
        if (d != 0 && !(d & 0x8000)) {
            ++keyword_defaults;
            keyword_targets.insert(int(d));
            for (int tok = 0; tok < 774; ++tok) EXPECT_FALSE(in_row(t, int(d), tok));
            unsigned r = t.default_action[d];
            EXPECT_EQ(r & 0xC000, 0xC000u) << "a unit reduction";
            EXPECT_EQ(t.rule_lhs[r & 0x3FFF], PA_SQL_NT_NONRESERVED_KEYWORD);
            EXPECT_EQ(t.rule_length[r & 0x3FFF], 1);
        }
    }
    EXPECT_EQ(accepts, 1);
    EXPECT_GT(keyword_defaults, 0);
    EXPECT_EQ(keyword_targets.size(), 1u) << "one state turns every keyword into a name";
    EXPECT_EQ(t.rule_lhs[0], 0);
    for (int r = 1; r < t.rule_count; ++r) {
        EXPECT_GE(t.rule_lhs[r], 774);
        EXPECT_LT(t.rule_lhs[r], 774 + PA_SQL_NONTERMINAL_COUNT);
        EXPECT_LE(t.rule_length[r], 16);
    }
}

TEST(LalrDrive, NestingGrowsTheStacksUpToTheLimit) {
    // The widest stack array must stay below the statement heap's largest
    // piece. Above the bottom and the start token every '(' holds an entry,
    // and the innermost name and the ')' after it one more each.
    int capacity = 0;
    while (size_t(capacity + PA_PARSE_STACK_STEP) * 4 < heap_db_max_piece()) capacity += PA_PARSE_STACK_STEP;
    int deepest = capacity - 4;
    for (int depth : {0, 1, 47, 48, 49, 120, deepest}) {
        ParseRun run(nested(depth), 0, &nesting_tables);
        ASSERT_EQ(run.status.code, PA_STATUS_SUCCESS) << depth << ": " << run.status.text;
        EXPECT_EQ(run.root->kind, 1);
        EXPECT_EQ(intptr_t(run.root->record), depth);
        EXPECT_EQ(run.context.state_stack, nullptr) << "freed on accept";
    }
    ParseRun over(nested(deepest + 1), 0, &nesting_tables);
    EXPECT_EQ(over.status.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_STREQ(over.status.text, "parse stack overflow");
    EXPECT_EQ(over.context.state_stack, nullptr) << "freed before the overflow is raised";
    EXPECT_TRUE(heap_verify(over.heap.owner()));
}

TEST(LalrDrive, SyntaxErrorsStopAtTheLookAhead) {
    const struct {
        const char *text;
        const char *near;
        int offset;
    } cases[] = {
        {"((x)", "the end of the statement", 4},  // the end of the text
        {"(x))", ")", 4},
        {"(x y)", "y", 3},
        {"( select )", "select", 2},  // a reserved keyword is no name
        {"", "the end of the statement", 0},
    };
    for (const auto &c : cases) {
        ParseRun run(c.text, 0, &nesting_tables);
        EXPECT_EQ(run.status.code, PA_STATUS_SYNTAX_ERROR) << c.text;
        EXPECT_STREQ(run.status.text, c.near) << c.text;
        EXPECT_EQ(run.status.offset, c.offset) << c.text;
    }
}

// A non-reserved keyword where the state wants a name is shifted by the
// state's default; `item: name` is a unit reduction, which calls no action
// and keeps the value.
TEST(LalrDrive, KeywordDefaultAndUnitReductions) {
    for (const char *word : {"max", "COUNT", "(schema)", "((authorization))"}) {
        ParseRun run(word, 0, &nesting_tables);
        EXPECT_EQ(run.status.code, PA_STATUS_SUCCESS) << word << ": " << run.status.text;
    }
    ParseRun run("(x)", 0, &nesting_tables);
    ASSERT_TRUE(run.ok());
    int units = 0;
    for (int r : run.reductions)
        if (pa_nesting_rule_length[r] == 1 && pa_nesting_rule_lhs[r] == PA_NESTING_NT_ITEM) ++units;
    EXPECT_EQ(units, 1);
    EXPECT_EQ(intptr_t(run.root->record), 1);
    EXPECT_EQ(run.tokens, (std::vector<int>{PA_TOK_START_STATEMENT, '(', PA_TOK_IDENTIFIER, ')', 0}));
}

// The flagger sees every ordinary reduction's word; a report names the
// leftmost keyword of the rule (the status record then takes the position
// of the look-ahead, as every failed parse does).
TEST(LalrDrive, FlaggerNotesTheRuleWord) {
    a_flagger_settings f;
    flagger_settings_init(&f);
    flagger_settings_set_level(&f, 0);
    {
        ParseRun run("a\n checkpoint b", 0, &nesting_tables, &f);
        EXPECT_EQ(run.status.code, PA_STATUS_FLAGGER_ERROR);
        EXPECT_STREQ(run.status.text, "checkpoint");
        EXPECT_EQ(run.status.line, 2);
    }
    {
        ParseRun run("(x)", 0, &nesting_tables, &f);
        EXPECT_EQ(run.status.code, PA_STATUS_SUCCESS) << "the other rules carry 0xff";
    }
    flagger_settings_init(&f);
    flagger_settings_set_level(&f, 3);
    flagger_settings_set_level2(&f, 0);
    {
        ParseRun run("a checkpoint b", 0, &nesting_tables, &f);
        EXPECT_EQ(run.status.code, PA_STATUS_FLAGGER_WARNING);
        EXPECT_STREQ(run.status.text, "checkpoint");
        EXPECT_EQ(run.root->kind, 2) << "the parse goes on after a warning";
        EXPECT_EQ(intptr_t(run.root->record), 7);
    }
}

}  // namespace
