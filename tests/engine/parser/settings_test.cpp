// SET with a setting's name: the records the settings table gives, the
// forms a setting refuses and the isolation levels out of range; SET
// REMOTE ... OPTION; FORWARD TO leaves the connection's forwarding state
// alone while it is parsed, and the call it becomes changes the state when
// it runs.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/parser/procedural_builders.h"
#include "engine/parser/setting_builders.h"
#include "engine/parser/statement_kinds.h"
#include "tests/engine/parser/ddl_print.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/parser/record_cases.h"

namespace {

constexpr uint32_t FLAGS = PA_OPT_USER_FUNCTIONS | PA_OPT_QUOTED_IDENTIFIER;

TEST(Settings, RecordsOfTheNamedSettings) {
    // SET(kind form name second further integer on)
    expect_records({
        {"SET nocount ON", "105 SET(4 1 'nocount' ~ - 0 1)"},
        {"SET ANSI_NULLS ON", "105 SET(12 1 'ANSI_NULLS' ~ - 0 1)"},
        {"SET ansinull OFF", "105 SET(12 1 'ansinull' ~ - 0 0)"},
        {"SET rowcount 10", "105 SET(5 2 'rowcount' ~ - 10 0)"},
        {"SET rowcount @n", "105 SET(5 4 'rowcount' '@n' - 0 0)"},
        {"SET textsize 100", "105 SET(7 2 'textsize' ~ - 100 0)"},
        {"SET dateformat ymd", "105 SET(16 4 'dateformat' 'ymd' - 0 0)"},
        {"SET role 'r1' OFF", "105 SET(17 16 'role' 'r1' - 0 0)"},
        {"SET showplan SELECT ON", "105 SET(26 1 'showplan' 'SELECT' - 0 1)"},
        {"SET identity_insert o.t ON", "105 SET(18 1 'identity_insert' ~ ~.~.'o'.'t' 0 1)"},
        {"SET CHAR_CONVERT ON WITH AUTO", "105 SET(8 32 ~ 'auto' - 0 1)"},
        {"SET CHAR_CONVERT cp850 WITH c1", "105 SET(8 32 'cp850' 'c1' - 0 0)"},
        {"SET CHAR_CONVERT OFF", "105 SET(8 32 ~ ~ - 0 0)"},
        {"SET CURSOR ROWS 5 FOR c", "105 SET(14 8 ~ 'c' - 5 0)"},
        {"SET TRANSACTION ISOLATION LEVEL 2", "105 SET(3 2 ~ ~ - 2 0)"},
        {"SET TRANSACTION ISOLATION LEVEL SNAPSHOT", "105 SET(3 256 ~ ~ - 4 0)"},
        {"SET TRANSACTION ISOLATION LEVEL READONLY STATEMENT SNAPSHOT", "105 SET(3 256 ~ ~ - 6 0)"},
        {"SET CLOSE ON c ON", "105 SET(13 1 ~ 'c' - 0 1)"},
        {"SET REMOTE ftp OPTION public.host = 'h'", "91 SETREMOTE('ftp' 'public'.'host' 'h')"},
    }, FLAGS);
    if (HasFatalFailure()) return;
    // A host parameter is the form of its own.
    ParseRun host("SET rowcount :n", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(host.ok()) << host.status.text;
    const pa_SetSetting *s = static_cast<const pa_SetSetting *>(host.root->record);
    EXPECT_EQ(s->form, PA_SET_HOST);
    EXPECT_EQ(s->setting, 5);
    ASSERT_NE(s->further, nullptr);
}

TEST(Settings, FormsASettingDoesNotTakeAreRefusedNearItsName) {
    const struct {
        const char *text;
        int code;
        const char *near;  // the status text of a syntax error
    } cases[] = {
        {"SET textsize ON", PA_STATUS_SYNTAX_ERROR, "textsize"},
        {"SET nocount 5", PA_STATUS_SYNTAX_ERROR, "nocount"},
        {"SET rowcount 'x' ON", PA_STATUS_SYNTAX_ERROR, "rowcount"},
        {"SET no_such_setting ON", PA_STATUS_SYNTAX_ERROR, "no_such_setting"},
        {"SET language :v", PA_STATUS_SYNTAX_ERROR, "language"},
        {"SET TRANSACTION ISOLATION LEVEL 4", PA_STATUS_BAD_ISOLATION, nullptr},
        {"SET TRANSACTION ISOLATION LEVEL 99", PA_STATUS_BAD_ISOLATION, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ParseRun run(c.text, 0, nullptr, nullptr, FLAGS);
        EXPECT_EQ(run.status.code, c.code) << run.status.text;
        if (c.near != nullptr) {
            EXPECT_STREQ(run.status.text, c.near);
        }
    }
    ParseRun fine("SET TRANSACTION ISOLATION LEVEL 3", 0, nullptr, nullptr, FLAGS);
    EXPECT_TRUE(fine.ok()) << fine.status.text;
}

// The call FORWARD TO became, run against a state, as the connection runs it.
bool run_forward(const char *text, pa_ForwardState *state) {
    ParseRun run(text, 0, nullptr, nullptr, FLAGS);
    EXPECT_TRUE(run.ok()) << text << ": " << run.status.text;
    if (!run.ok()) return false;
    EXPECT_EQ(run.root->kind, PA_KIND_CALL) << text;
    return pa_forward_to_run(state, static_cast<const pa_CallStatement *>(run.root->record));
}

TEST(Settings, ForwardToChangesTheStateOnlyWhenItRuns) {
    // Parsing alone changes nothing: the parse has no connection to touch,
    // and the record is all it leaves.
    ParseRun parsed("FORWARD TO s1", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(parsed.ok()) << parsed.status.text;
    EXPECT_EQ(ddl_print::statement(parsed.root).compare(0, 3, "42 "), 0);

    pa_ForwardState state;
    ASSERT_TRUE(run_forward("FORWARD TO s1", &state));
    EXPECT_TRUE(state.forwarding);
    EXPECT_TRUE(state.has_server);
    EXPECT_EQ(state.server, "s1");
    EXPECT_FALSE(state.has_text);

    // One statement to send: the text is held, the server stays as it was.
    ASSERT_TRUE(run_forward("FORWARD TO 'other' {select 1}", &state));
    EXPECT_TRUE(state.has_text);
    EXPECT_EQ(state.text, "select 1");
    EXPECT_EQ(state.server, "s1");

    // The end of forwarding clears both.
    ASSERT_TRUE(run_forward("FORWARD TO", &state));
    EXPECT_TRUE(state.forwarding);
    EXPECT_FALSE(state.has_server);
    EXPECT_FALSE(state.has_text);
    EXPECT_EQ(state.server, "");

    // The printed call is the same call.
    pa_ForwardState again;
    ASSERT_TRUE(run_forward("CALL dbo.ov_forward_to('s2', 'select 2')", &again));
    EXPECT_EQ(again.text, "select 2");

    // Other calls, and forwarding calls of another shape, are not run.
    pa_ForwardState untouched;
    for (const char *other : {"CALL p('s1')", "CALL x.ov_forward_to('s1')", "CALL dbo.ov_forward_to(1)",
                              "CALL dbo.ov_forward_to()", "CALL dbo.ov_forward_to('a', 'b', 'c')",
                              "CALL dbo.ov_end_forward_to('a')", "CALL dbo.ov_forward_to(s = 'a')"}) {
        EXPECT_FALSE(run_forward(other, &untouched)) << other;
        EXPECT_FALSE(untouched.forwarding) << other;
    }
}

}  // namespace
