// Trigger tests while building: INSERTING, UPDATING and DELETING fold to
// whether the connection's firing is that event; UPDATE(column) holds for
// every column of an insert, for the changed columns of an update and for
// none of a delete; CONFLICT(column) for the conflicting columns.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/build/dfe_trigger_tests.h"
#include "engine/expr/dfe_pred.h"
#include "engine/parser/parse_nodes.h"
#include "tests/engine/build/build_support.h"

namespace {

char truth_of(dfe_Base *n) {
    if (n == nullptr || n->GetKind() != DFE_KIND_PredConst) return 'X';
    const int t = static_cast<dfe_PredConst *>(n)->truth;
    return t > 0 ? 'T' : t == 0 ? 'F' : 'U';
}

// The firing's column sets as a test gives them.
std::set<std::string> g_updated, g_conflicting;
bool marked(int set, const char *column) {
    const std::set<std::string> &s = set == 0 ? g_updated : g_conflicting;
    return s.count(column) != 0;
}
const dfe_TriggerColumns kSets = {marked};

struct InstallSets {
    InstallSets() { dfe_set_trigger_columns(&kSets); }
    ~InstallSets() { dfe_set_trigger_columns(nullptr); }
};

// A column test as the trigger parser makes it: the test over the name.
struct ColumnTest {
    pa_ColumnRef column{};
    pa_Unary test{};
    ColumnTest(uint32_t type, const char *name) {
        column.type = E_COLUMN;
        column.name = const_cast<char *>(name);
        test.type = type;
        test.operand = &column;
    }
};

TEST(TriggerTests, EventTestsFoldToTheFiringsEvent) {
    const struct {
        uint8_t action;
        char inserting, updating, deleting;
    } cases[] = {{0, 'F', 'F', 'F'}, {52, 'T', 'F', 'F'}, {53, 'F', 'T', 'F'}, {54, 'F', 'F', 'T'}};
    for (const auto &c : cases) {
        OnRequest rq;
        rq.conn.trigger_action = c.action;
        Build b(&rq.conn);
        const struct {
            const char *text;
            char want;
        } tests[] = {{"INSERTING", c.inserting}, {"UPDATING", c.updating}, {"DELETING", c.deleting},
                     {"NOT INSERTING", c.inserting == 'T' ? 'F' : 'T'},
                     {"INSERTING OR DELETING", c.inserting == 'T' || c.deleting == 'T' ? 'T' : 'F'}};
        for (const auto &t : tests) {
            Parsed p(t.text, kSearchCondition);
            dfe_Base *n = b.builder.BuildExpr(p.node());
            ASSERT_FALSE(err_pending()) << t.text << ": " << error_text(rq);
            EXPECT_EQ(truth_of(n), t.want) << t.text << " in event " << int(c.action);
        }
    }
}

TEST(TriggerTests, ColumnTestsByEventAndTheFiringsSets) {
    InstallSets sets;
    g_updated = {"a", "c"};
    g_conflicting = {"b"};
    const struct {
        uint8_t action;
        const char *column;
        char update, conflict;
    } cases[] = {
        {52, "a", 'T', 'F'}, {52, "z", 'T', 'F'}, {53, "a", 'T', 'F'}, {53, "b", 'F', 'T'}, {53, "c", 'T', 'F'},
        {53, "z", 'F', 'F'}, {54, "a", 'F', 'F'}, {54, "b", 'F', 'T'}, {0, "a", 'F', 'F'},
    };
    for (const auto &c : cases) {
        OnRequest rq;
        rq.conn.trigger_action = c.action;
        Build b(&rq.conn);
        ColumnTest update(E_UPDATE_TEST, c.column), conflict(E_CONFLICT_TEST, c.column);
        EXPECT_EQ(truth_of(b.builder.BuildExpr(&update.test)), c.update)
            << "UPDATE(" << c.column << ") in " << int(c.action);
        EXPECT_EQ(truth_of(b.builder.BuildExpr(&conflict.test)), c.conflict)
            << "CONFLICT(" << c.column << ") in " << int(c.action);
        EXPECT_FALSE(err_pending()) << error_text(rq);
    }
    // Without the firing's sets no column is changed or in conflict; an
    // insert still changes every column.
    dfe_set_trigger_columns(nullptr);
    OnRequest rq;
    rq.conn.trigger_action = 53;
    Build b(&rq.conn);
    ColumnTest update(E_UPDATE_TEST, "a"), conflict(E_CONFLICT_TEST, "b");
    EXPECT_EQ(truth_of(b.builder.BuildExpr(&update.test)), 'F');
    EXPECT_EQ(truth_of(b.builder.BuildExpr(&conflict.test)), 'F');
    rq.conn.trigger_action = 52;
    EXPECT_EQ(truth_of(b.builder.BuildExpr(&update.test)), 'T');
}

}  // namespace
