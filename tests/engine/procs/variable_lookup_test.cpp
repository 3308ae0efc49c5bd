// Variables found by name in a procedure variable scope: the current
// level's variable before the connection level's, which every level sees;
// the substitute list searched alone, by the text itself, while it is
// active; a batch's positional parameters (@p0, @p1, ...) found by number
// through their groups of 32, released once a later statement begins, and
// never misread from a name that only looks like one.
#include <gtest/gtest.h>

#include <string>

#include "engine/procs/proc_variables.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/support/current_request.h"

namespace {

enum : int { D_INT = 5, ERR_VARIABLE_EXISTS = 564 };

class VariableLookup : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = new Database("vars", "vars.db");
        rq_.conn.database = db_;
    }
    void TearDown() override {
        scope_.reset();
        EXPECT_EQ(nametab_count(db_->names), 0u) << "every name the scope held is released";
        rq_.conn.database = nullptr;
        db_->Release();
    }
    // The value of the variable the text finds at the level, or "none".
    std::string find(const char *text, int32_t level) {
        scope_->currentLevel = level;
        dfm_Variable *v = var_scope_find_text(scope_.get(), text);
        if (v == nullptr) return "none";
        return v->value.null ? "NULL" : std::to_string(val_get_int64(v->value));
    }
    dfm_Variable *declare(const char *text, int32_t level, int32_t value) {
        dfm_Variable *v = scope_->DeclareText(text, level, D_INT);
        EXPECT_NE(v, nullptr) << text;
        if (v != nullptr) val_set_int32(v->value, D_INT, value);
        return v;
    }
    void positionals(int n) {
        for (int i = 0; i < n; ++i) {
            a_value v;
            val_init(v);
            val_set_int32(v, D_INT, 100 + i);
            ASSERT_NE(scope_->DeclarePositional(v), nullptr) << i;
        }
    }

    OnRequest rq_;
    Database *db_ = nullptr;
    std::unique_ptr<proc_VariableScope> scope_ = std::make_unique<proc_VariableScope>();
};

// A variable of level 3 is seen at level 3 only; one of level 0 at every
// level, behind a variable of the same name at the current level.
TEST_F(VariableLookup, TheCurrentLevelFirstThenTheConnectionLevel) {
    declare("shared", 0, 10);
    declare("shared", 3, 30);
    declare("deep", 3, 3);
    const struct {
        const char *text;
        int32_t level;
        const char *want;
    } cases[] = {
        {"shared", 3, "30"}, {"SHARED", 2, "10"}, {"shared", 4, "10"}, {"shared", 0, "10"},
        {"deep", 3, "3"},    {"deep", 2, "none"}, {"deep", 4, "none"}, {"nosuch", 3, "none"},
    };
    for (const auto &c : cases) EXPECT_EQ(find(c.text, c.level), c.want) << c.text << " at " << c.level;
    // A block's end leaves the connection level alone.
    scope_->DropFrom(1);
    EXPECT_EQ(find("shared", 3), "10");
    scope_->DropFrom(0);
    EXPECT_EQ(find("shared", 3), "none");
}

// While the substitute list is active only it is searched, with the text
// itself: a text naming no name of the database finds nothing there and
// interns nothing; by identity the same. Switched off, the scope answers.
TEST_F(VariableLookup, AnActiveSubstituteListIsSearchedAloneByItsText) {
    declare("total", 1, 1);
    declare("other", 1, 2);
    InternedName *total = name_intern("Total", 5);
    ASSERT_NE(total, nullptr);
    val_set_int32(scope_->AddSubstitute(total->canonical, D_INT)->value, D_INT, 99);
    scope_->SetSubstitutesActive(true);
    const uint32_t names = nametab_count(db_->names);
    const struct {
        const char *text;
        const char *want;
    } cases[] = {{"total", "99"}, {"TOTAL", "99"}, {"other", "none"}, {"never_named", "none"}, {"", "none"}};
    for (const auto &c : cases) EXPECT_EQ(find(c.text, 1), c.want) << c.text;
    EXPECT_EQ(nametab_count(db_->names), names) << "the substitute search interns nothing";
    scope_->currentLevel = 1;
    dfm_Variable *by_identity = scope_->Find(total->canonical);
    ASSERT_NE(by_identity, nullptr);
    EXPECT_EQ(val_get_int64(by_identity->value), 99);
    EXPECT_EQ(scope_->lastFound, nullptr) << "a substitute is never the last-found entry";
    scope_->SetSubstitutesActive(false);
    EXPECT_EQ(find("total", 1), "1");
    EXPECT_EQ(find("other", 1), "2");
    scope_->ClearSubstitutes();
    nametab_release(total);
}

// @p10 is found among 11 or more parameters; names that only look like
// positional ones never are; a positional name is found at level 0 through
// its group and at any level as a connection-level variable.
TEST_F(VariableLookup, PositionalParametersByNumberThroughTheirGroups) {
    positionals(40);
    EXPECT_EQ(scope_->PositionalCount(), 40u);
    const struct {
        const char *text;
        int32_t level;
        const char *want;
    } cases[] = {
        {"@p0", 0, "100"},   {"@p10", 0, "110"},  {"@p31", 0, "131"}, {"@p32", 0, "132"}, {"@p39", 0, "139"},
        {"@p40", 0, "none"}, {"@p1x", 0, "none"}, {"@p", 0, "none"},  {"@pa", 0, "none"}, {"@p-1", 0, "none"},
        {"@p01", 0, "none"}, {"@P7", 0, "107"},   {"@p7", 2, "107"},
        {"@p99999999999999999999", 0, "none"},
    };
    for (const auto &c : cases) EXPECT_EQ(find(c.text, c.level), c.want) << c.text << " at " << c.level;
}

// With parameters read up to @p4 in one statement, the first positional
// lookup of the next statement releases @p0 to @p3 and keeps @p4; a later
// release past a group's last parameter leaves lower numbers unfound
// rather than stepping from a released record; a block's variable of the
// same name as a released parameter stays.
TEST_F(VariableLookup, ALaterStatementReleasesTheParametersTheEarlierOnePassed) {
    positionals(40);
    EXPECT_EQ(find("@p2", 0), "102");
    EXPECT_EQ(find("@p4", 0), "104");
    EXPECT_EQ(find("@p1", 0), "101");
    // A block's own variable of a positional name is not the parameter:
    // the release leaves it.
    declare("@P3", 2, 77);
    scope_->SetPositionalReleasePending();
    EXPECT_EQ(find("@p4", 0), "104");
    for (const char *gone : {"@p0", "@p1", "@p2", "@p3"}) EXPECT_EQ(find(gone, 0), "none") << gone;
    EXPECT_EQ(find("@P3", 2), "77");
    EXPECT_EQ(find("@p5", 0), "105");
    EXPECT_EQ(find("@p35", 0), "135");
    scope_->SetPositionalReleasePending();
    EXPECT_EQ(find("@p36", 0), "136");
    for (const char *gone : {"@p4", "@p5", "@p31", "@p34"}) EXPECT_EQ(find(gone, 0), "none") << gone;
    EXPECT_EQ(find("@p35", 0), "135");
    EXPECT_EQ(find("@p39", 0), "139");
    scope_->DropPositional();
    EXPECT_EQ(scope_->PositionalCount(), 0u);
    EXPECT_EQ(find("@p39", 0), "none");
    scope_->DropFrom(1);
    EXPECT_EQ(nametab_count(db_->names), 0u);
    // A new batch numbers from 0 again.
    positionals(2);
    EXPECT_EQ(find("@p1", 0), "101");
}

// A connection-level variable already named @p0 stops the declaration
// with 564; nothing is declared.
TEST_F(VariableLookup, APositionalNameTakenAtTheConnectionLevelIsRefused) {
    declare("@p0", 0, 7);
    a_value v;
    val_init(v);
    val_set_int32(v, D_INT, 1);
    EXPECT_EQ(scope_->DeclarePositional(v), nullptr);
    EXPECT_EQ(rq_.take_failure(), "E564");
    EXPECT_EQ(scope_->PositionalCount(), 0u);
    EXPECT_EQ(find("@p0", 0), "7");
}

}  // namespace
