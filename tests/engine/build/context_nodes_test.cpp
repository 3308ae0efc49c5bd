// Parse nodes the builder types from their text or the request: exact and
// approximate numeric literals, SQLCODE and SQLSTATE, names nothing
// resolves (647, not 634), the user estimate (733 for one outside 0..100,
// the condition kept), and the direct construction operations that do not
// change the nodes they are given.
#include <gtest/gtest.h>

#include <string>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_const.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/builtin_standins.h"

namespace {

// Each literal goes through three routes that must agree: BuildExpr makes a node, EvaluateConstant
// computes the value straight from the parse node, and DeriveDomain gives only the type. A change
// to how precision or scale is counted has to reach all three, or the comparisons in the loop part
// ways.
TEST(ContextNodes, NumericLiterals) {
    OnRequest rq;
    Build b(&rq.conn);
    // Precision counts the digits on both sides of the point, but not a lone zero before it:
    // 123.4567 is 3 + 4 = 7 digits with scale 4, while 0.25 is 2 digits with scale 2. The last
    // literal has 22 + 1 = 23 digits, more than a double or a 64-bit integer can hold, so a detour
    // through either would show in its precision.
    const struct {
        const char *text;
        int p, s;
    } cases[] = {{"1.5", 2, 1}, {"0.25", 2, 2}, {"123.4567", 7, 4}, {"1234567890123456789012.5", 23, 1}};
    for (const auto &c : cases) {
        Parsed p(c.text);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << c.text << ": " << error_text(rq);
        ASSERT_EQ(n->GetKind(), DFE_KIND_ConstAPNum) << c.text;
        EXPECT_EQ(n->domain.domain(), 9) << c.text;
        EXPECT_EQ(n->domain.precision(), c.p) << c.text;
        EXPECT_EQ(n->domain.scale(), c.s) << c.text;
        // Equal literals share one node; the value path reads the same value.
        Parsed again(c.text);
        EXPECT_EQ(b.builder.BuildExpr(again.node()), n) << c.text;
        a_value v;
        val_init(v);
        ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), v)) << c.text;
        // For a numeric, the domain's length field carries precision and scale packed together, so
        // this one comparison covers both.
        EXPECT_EQ(v.prec_scale, n->domain.length) << c.text;
        char text[64];
        // For a numeric, word0 is the address of a buffer and not the number itself. The text must
        // therefore be made before val_release.
        ASSERT_GT(dec_to_text(reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload, text, 63), 0);
        // Both sides are rounded to a double, so for the 23-digit literal this proves the value
        // only to a double's accuracy. The exact digit count rests on the precision check above.
        EXPECT_EQ(std::stod(text), std::stod(c.text)) << text;
        a_dfe_domain d;
        ASSERT_TRUE(b.builder.DeriveDomain(p.node(), d));
        EXPECT_TRUE(dfe_domain_equal(d, n->domain)) << c.text;
        val_release(v);
    }
    // An approximate literal (one no exact numeric holds: the lexer makes an
    // exponent literal that converts exactly an exact numeric) folds to a
    // double constant.
    Parsed f("1.5e-300");
    dfe_Base *n = b.builder.BuildExpr(f.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    ASSERT_TRUE(n->IsConstant());
    EXPECT_EQ(n->domain.domain(), 12);
    a_value v;
    val_init(v);
    ASSERT_TRUE(n->GetConstantValue(v));
    double x;
    // The double's bits lie in two halves, the upper 32 in word1 and the lower 32 in word0.
    // Narrowing word0 first keeps anything above its 32 bits from being mixed into the upper half.
    const uint64_t bits = (uint64_t(v.word1) << 32) | uint32_t(v.word0);
    memcpy(&x, &bits, sizeof x);
    EXPECT_EQ(x, 1.5e-300);
}

// The same parse node behaves differently on the two paths: EvaluateConstant reads the request's
// state at once, while BuildExpr must leave a call that reads it when the plan runs. Folding the
// call would freeze the state of build time into the plan.
TEST(ContextNodes, SqlcodeAndSqlstateAtBuildTime) {
    OnRequest rq;
    Build b(&rq.conn);
    Parsed state("SQLSTATE"), code("SQLCODE");
    a_value v;
    val_init(v);
    ASSERT_TRUE(b.builder.EvaluateConstant(state.node(), v));
    EXPECT_EQ(v.domain, 14);
    EXPECT_STREQ(val_get_cstr(v), "00000");  // success packs to zero
    val_release(v);
    ASSERT_TRUE(b.builder.EvaluateConstant(code.node(), v));
    EXPECT_EQ(int32_t(uint32_t(v.word0)), 0);
    a_dfe_domain d;
    ASSERT_TRUE(b.builder.DeriveDomain(state.node(), d));
    EXPECT_EQ(d.domain(), 14);
    EXPECT_EQ(d.length, 5);
    // Built: a call of the sqlstate built-in, never a constant of what it
    // was while building.
    StandinBuiltin sqlstate("sqlstate", 245, dfe_BuiltinFunction::Create, 14, 0);
    dfe_Base *n = b.builder.BuildExpr(state.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    EXPECT_TRUE(n->IsBuiltin(245));
    EXPECT_FALSE(n->IsConstant());
}

TEST(ContextNodes, UnknownNamesAndUserEstimates) {
    OnRequest rq;
    Build b(&rq.conn);
    {
        Parsed p("nothing_here + 1");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        EXPECT_EQ(error_text(rq), "647 nothing_here");  // not replaced by 634
        // Even on failure the builder returns a node, a NULL value, and not a null pointer. The
        // error is what tells the caller, so it has to be checked before the node is used.
        EXPECT_TRUE(n->IsNullValue());
        // The pending error must go before the loop below, which expects nothing to be pending
        // after each build.
        rq.clear();
    }
    // The cases sit on the edges of the range: 0 and 100 are accepted, and 101 is the first whole
    // number that is refused.
    const struct {
        const char *text;
        bool warned;
    } cases[] = {
        {"(1 = 1, 150)", true}, {"(1 = 1, 101)", true},  {"(1 = 1, 25)", false},
        {"(1 = 1, 0)", false},  {"(1 = 1, 100)", false}, {"(1 = 1, 99)", false},
    };
    for (const auto &c : cases) {
        Parsed p(c.text, kSearchCondition);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        EXPECT_EQ(rq.entry(), c.warned ? 733u : 715u) << c.text;
        EXPECT_FALSE(err_pending()) << c.text;  // a warning: nothing pending
        ASSERT_EQ(n->GetKind(), DFE_KIND_PredConst) << c.text;  // the condition, folded
        rq.clear();
    }
}

TEST(ContextNodes, UserDatePartsAndRegisters) {
    OnRequest rq;
    // The name is set before anything is built, since CURRENT USER folds to a constant of the
    // connection's user.
    rq.conn.user = "alice";
    Build b(&rq.conn);
    Parsed user("CURRENT USER");
    dfe_Base *n = b.builder.BuildExpr(user.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    ASSERT_TRUE(n->IsConstant());
    EXPECT_EQ(n->domain.domain(), 15);
    EXPECT_EQ(n->domain.length, 128);
    a_value v;
    val_init(v);
    ASSERT_TRUE(n->GetConstantValue(v));
    EXPECT_STREQ(val_get_cstr(v), "alice");
    val_release(v);
    ASSERT_TRUE(b.builder.EvaluateConstant(user.node(), v));
    EXPECT_STREQ(val_get_cstr(v), "alice");
    val_release(v);
    // CURRENT DATE and the others: calls of their built-ins, typed by
    // their parse nodes.
    StandinBuiltin today("today", 205, dfe_BuiltinFunction::Create, 26, 0);
    const struct {
        const char *text;
        int domain;
    } registers[] = {{"CURRENT DATE", 26}, {"CURRENT TIME", 25}, {"CURRENT TIMESTAMP", 27}};
    for (const auto &r : registers) {
        Parsed p(r.text);
        a_dfe_domain d;
        ASSERT_TRUE(b.builder.DeriveDomain(p.node(), d)) << r.text;
        EXPECT_EQ(d.domain(), r.domain) << r.text;
    }
    Parsed date("CURRENT DATE");
    dfe_Base *t = b.builder.BuildExpr(date.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    EXPECT_TRUE(t->IsBuiltin(205));
    EXPECT_FALSE(t->IsConstant());
    // Without the built-in's descriptor: nothing builds it.
    Parsed time("CURRENT TIME");
    b.builder.BuildExpr(time.node());
    EXPECT_EQ(rq.entry(), 634u);
    rq.clear();
    ASSERT_FALSE(err_pending());
}

TEST(ContextNodes, TableColumnReads) {
    OnRequest rq;
    Build b(&rq.conn);
    TableDef table(nullptr, 510);
    a_column_def *cols[3];
    const char *names[3] = {"a", "b", "c"};
    for (uint32_t i = 0; i < 3; i++) cols[i] = a_column_def::make_new(&table, i + 1, names[i], true, nullptr, 5);
    // The value of flags counts the extra reads: 0 gives the three columns alone, 1 adds the row
    // id at index 3, and 2 adds the original row id at index 4. The row therefore has 3, 4 or 5
    // nodes.
    for (int flags = 0; flags < 3; flags++) {
        a_dfe_row *row = b.builder.BuildTableColumnReads(&table, flags >= 1, flags == 2);
        ASSERT_EQ(row->get_count(), 3u + uint32_t(flags));
        for (uint32_t i = 0; i < 3; i++) {
            ASSERT_TRUE(row->node(i)->IsFieldRead());
            EXPECT_EQ(row->node(i)->GetColumn(), cols[i]);
        }
        if (flags >= 1) {
            EXPECT_TRUE(row->node(3)->IsRowIdField());
        }
        if (flags == 2) {
            EXPECT_TRUE(row->node(4)->IsOrigRowIdField());
        }
        // The caller destroys the rows these operations return.
        a_dfe_row::destroy(row);
    }
    // Starting at cols + 1, the two reads are of b and c, so node 1 is the read of cols[2].
    a_dfe_row *two = b.builder.BuildColumnReads(cols + 1, 2);
    ASSERT_EQ(two->get_count(), 2u);
    EXPECT_EQ(two->node(1)->GetColumn(), cols[2]);
    // Placeholders: a row of flagged ints, one like each read, the record id.
    a_dfe_row *ph = b.builder.BuildPlaceHolderRow(2);
    ASSERT_EQ(ph->get_count(), 2u);
    EXPECT_TRUE(ph->node(0)->IsPlaceHolderFlagged());
    EXPECT_EQ(ph->node(0)->domain.domain(), 5);
    EXPECT_FALSE(ph->node(0)->IsNullable());
    // Two placeholders of one type must not count as equivalent, or they could be taken for a
    // single value.
    EXPECT_FALSE(ph->node(0)->Equivalent(ph->node(1), 0));
    a_dfe_row *like = b.builder.BuildPlaceHolderRowLike(two, false);
    EXPECT_TRUE(dfe_domain_equal(like->node(0)->domain, two->node(0)->domain));
    EXPECT_TRUE(like->node(0)->IsNullable());  // the column allows NULL
    EXPECT_FALSE(like->node(0)->IsPlaceHolderFlagged());
    dfe_Base *rid = b.builder.BuildRecordIdPlaceHolder();
    EXPECT_EQ(rid->domain.domain(), 29);
    EXPECT_TRUE(rid->IsNullable());
    dfe_Base *s = b.builder.BuildStringConstant("abc");
    EXPECT_TRUE(s->IsConstant());
    EXPECT_EQ(s->domain.domain(), 15);
    EXPECT_EQ(s->domain.length, 128);
    a_dfe_row::destroy(two);
    a_dfe_row::destroy(ph);
    a_dfe_row::destroy(like);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

TEST(ContextNodes, ConstructionLeavesSharedOperandsAlone) {
    OnRequest rq;
    Build b(&rq.conn);
    StandinBuiltin coalesce("coalesce", 22, dfe_Coalesce::Create, 0, 2);
    StandinBuiltin greater("greater", 78, dfe_GreaterLesser::Create, 0, 2);
    StandinBuiltin lesser("lesser", 104, dfe_GreaterLesser::Create, 0, 2);
    // With folding off, the differences over constants stay as calls, and IsBuiltin can look at
    // their outermost node.
    b.heap->noFolding = true;
    // A nullable shared operand and a not nullable one keep their flags.
    dfe_Base *a = b.builder.BuildTypedNull(5);
    Parsed ten("10");
    dfe_Base *t = b.builder.BuildExpr(ten.node());
    const uint8_t a_flags = a->flags, t_flags = t->flags;
    // The operands are tried in both orders, so each shared node serves once on either side of the
    // subtraction. Their flags are compared with the saved ones after each build.
    dfe_Base *d = b.builder.BuildNonNegativeDifference(t, a);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(a->flags, a_flags);
    EXPECT_EQ(t->flags, t_flags);
    dfe_Base *e = b.builder.BuildNonNegativeDifference(a, t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(a->flags, a_flags);
    EXPECT_EQ(t->flags, t_flags);
    EXPECT_TRUE(d->IsBuiltin(78));
    EXPECT_TRUE(b.builder.BuildLesserCoalesced(t, a)->IsBuiltin(104));
    // greater(0, 10 - coalesce(NULL, 0)) is 10; greater(0, 3 - coalesce(5, 0)) is 0.
    b.heap->noFolding = false;
    // EvaluateNode must answer 3, the result that comes with a value. NULL is turned into -999,
    // which none of the expected results equals, so it cannot pass for a number.
    auto value_of = [&](dfe_Base *n) {
        a_value v;
        val_init(v);
        EXPECT_EQ(b.builder.EvaluateNode(n, v), 3);
        const int32_t x = v.null ? -999 : int32_t(uint32_t(v.word0));
        val_release(v);
        return x;
    };
    Parsed three("3"), five("5");
    EXPECT_EQ(value_of(b.builder.BuildNonNegativeDifference(t, b.builder.BuildNull())), 10);
    // Here 3 - 5 is -2, and greater(0, -2) raises it to 0.
    EXPECT_EQ(value_of(b.builder.BuildNonNegativeDifference(b.builder.BuildExpr(three.node()),
                                                            b.builder.BuildExpr(five.node()))),
              0);
    // IF as a bit.
    Parsed cond("1 = 1", kSearchCondition);
    dfe_Base *bit = b.builder.BuildPredicateAsBit(b.builder.BuildExpr(cond.node()));
    ASSERT_TRUE(bit->IsConstant());
    EXPECT_EQ(bit->domain.domain(), 1);
    EXPECT_EQ(value_of(bit), 1);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

}  // namespace
