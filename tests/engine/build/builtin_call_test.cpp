// Calls of built-in functions parsed from SQL text: the function-call
// factory finds the descriptor by the id the parser wrote into the call and
// builds through the descriptor's own factory, or the shared one (a call
// through the row's callback); no descriptor is 634 naming the call; a row
// of no operation is never built as a plain call. Build-time evaluation
// evaluates the operands, selects the row, coerces the values and hands
// them to the factory's AdjustDomain before the callback (none runs while
// building yet); the operand rows and domains; the length parameters. The
// LIKE-prefix predicate, made of index-hash and LIKE-bound calls.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/build/dfe_factory.h"
#include "engine/builtins/function_registry.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dtype.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"

namespace {

// The ids the parser writes for abs, mod and greater.
int id_of(const char *name) {
    const blt_FunctionInfo *f = builtin_describe(name);
    EXPECT_NE(f, nullptr) << name;
    return f != nullptr ? f->number : -1;
}

// A descriptor registered under an id for the life of the object (the one
// there before, if any, comes back after).
struct Registered {
    std::vector<dfe_Overload> rows;
    dfe_OverloadedMeta meta;
    const a_dfe_meta *before;
    Registered(const char *name, int id, dfe_Factory *factory, std::vector<dfe_Overload> r)
        : rows(std::move(r)), meta(name, factory, id, false, rows.data(), int(rows.size())),
          before(a_dfe_meta::find_by_id(id)) {
        dfe_factories_init();
        a_dfe_meta::register_by_id(&meta);
    }
    ~Registered() {
        if (before != nullptr)
            a_dfe_meta::register_by_id(before);
        else
            a_dfe_meta::unregister_id(meta.id);
    }
};

dfe_Overload row(int result, uint32_t op, uint32_t count, std::vector<uint8_t> args) {
    uint8_t a[8] = {22, 22, 22, 22, 0, 0, 0, 0};
    for (size_t i = 0; i < args.size() && i < 8; i++) a[i] = args[i];
    return dfe_Overload(nullptr, result, op, count, 0, a);
}

// A call factory of its own: GREATER's node class.
struct GreaterFactory final : dfe_FactoryBuiltinEval {
    GreaterFactory() : dfe_FactoryBuiltinEval(&dfe_GreaterLesser::Create) {}
};

// Records what reaches AdjustDomain: the values' domains and their length
// parameters, and the result domain offered.
struct RecordingFactory final : dfe_FactoryBuiltinEval {
    RecordingFactory() : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create) {}
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *, const dfe_Overload *, dfv_Row *values) override {
        calls++;
        result = domain.domain();
        seen.clear();
        for (unsigned i = 0; i < values->ColumnCount(); i++) {
            a_value v;
            val_init(v);
            values->PeekValue(i, v);
            uint16_t word = 0xBEEF;
            dfe_value_length_param(values, i, word);
            seen.push_back(std::to_string(v.domain) + ":" + std::to_string(word));
            if (v.domain == 12) {
                double d;
                const uint64_t bits = uint64_t(v.word1) << 32 | uint32_t(v.word0);
                memcpy(&d, &bits, 8);
                seen.back() += "=" + std::to_string(int(d));
            }
        }
    }
    int calls = 0;
    int result = -1;
    std::vector<std::string> seen;
};

TEST(FunctionCalls, ParsedCallsBuildThroughTheirDescriptorsFactory) {
    OnRequest rq;
    Build b(&rq.conn);
    // GREATER has no call syntax of its own: its node class (LESSER under
    // any id but GREATER's) and its row of no operation are put under
    // mod's id.
    const int abs_id = id_of("abs"), greater_id = id_of("mod");
    {
        // No factory of its own: the shared one, a call through the row
        // (int before double: a smallint argument takes the int row).
        Registered abs("abs", abs_id, nullptr, {row(5, 290, 1, {5}), row(12, 290, 1, {11})});
        Parsed p("abs(7)");
        ASSERT_EQ(p.node()->type, 40);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << error_text(rq);
        ASSERT_EQ(n->GetKind(), dfe_BuiltinFunction::kKind);
        auto *call = static_cast<dfe_BuiltinFunction *>(n);
        EXPECT_EQ(call->meta, &abs.meta);
        EXPECT_EQ(call->overload, &abs.rows[0]);
        EXPECT_EQ(n->domain.domain(), 5);
        EXPECT_EQ(n->ChildCount(), 1u);
        // No callback runs while building: the call stays a call, and its
        // value is not known now.
        EXPECT_FALSE(n->IsConstant());
        a_dfe_domain d;
        ASSERT_TRUE(b.builder.DeriveDomain(p.node(), d));
        EXPECT_EQ(d.domain(), 5);
        a_value v;
        val_init(v);
        EXPECT_FALSE(b.builder.EvaluateConstant(p.node(), v));
        EXPECT_FALSE(err_pending());
        val_release(v);
        // Built directly by id the same way, and shared with the parsed one.
        dfe_Base *arg = n->Child(0);
        EXPECT_EQ(b.builder.BuildBuiltin1(abs_id, arg), n);
    }
    {
        // Its own factory: GREATER's node class, which folds.
        static GreaterFactory factory;
        Registered greater("greater", greater_id, &factory, {row(0, DFE_OPCODE_NONE, 2, {0, 0})});
        Parsed p("mod(3, 9)");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << error_text(rq);
        ASSERT_TRUE(n->IsConstant());
        a_value v;
        val_init(v);
        n->GetConstantValue(v);
        EXPECT_EQ(int32_t(v.word0), 3);  // under an id other than GREATER's: LESSER
        val_release(v);
    }
    const struct {
        const char *text;
        bool registered;
        const char *want;
    } refused[] = {
        // A row of no operation through the shared factory: a built-in with
        // a node class of its own that no factory of its own builds.
        {"mod(3, 9)", true, "634 mod(3,9)"},
        // No descriptor under the id.
        {"abs(7)", false, "634 abs(7)"},
    };
    for (const auto &c : refused) {
        a_dfe_meta::unregister_id(abs_id);
        Registered noop("greater", greater_id, nullptr, {row(0, DFE_OPCODE_NONE, 2, {0, 0})});
        Parsed p(c.text);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        EXPECT_EQ(error_text(rq), c.want) << c.text;
        EXPECT_TRUE(n->IsNullValue()) << c.text;
        rq.clear();
        a_dfe_domain d;
        if (!c.registered) {
            EXPECT_FALSE(b.builder.DeriveDomain(p.node(), d)) << c.text;
            a_value v;
            val_init(v);
            EXPECT_FALSE(b.builder.EvaluateConstant(p.node(), v));
            rq.clear();
            val_release(v);
        }
    }
}

TEST(FunctionCalls, BuildTimeEvaluationCoercesTheValuesForTheRow) {
    OnRequest rq;
    Build b(&rq.conn);
    static RecordingFactory factory;
    const int mod_id = id_of("mod");
    const struct {
        std::vector<uint8_t> args;  // match classes, then coercion classes
        const char *text;
        int calls;
        std::vector<std::string> seen;  // domain:length parameter[=double]
    } cases[] = {
        // Converted to double for the row; a string's length; retagged to int.
        {{5, 12, 22, 22, 11, 0, 0, 0}, "mod(7, 'abcd')", 1, {"12:48879=7", "14:4"}},
        {{5, 5, 22, 22, 5, 5, 0, 0}, "mod(7, 40000)", 1, {"5:48879", "5:48879"}},
        // A decimal's own precision and scale (of its digits); an untyped
        // NULL is inline.
        {{9, 0, 22, 22, 0, 0, 0, 0}, "mod(-12.25, NULL)", 1, {"9:" + std::to_string(4 | 2 << 8), "0:48879"}},
        // A value that does not convert: the row is not called.
        {{5, 12, 22, 22, 5, 0, 0, 0}, "mod('abcd', 'x')", 0, {}},
    };
    for (const auto &c : cases) {
        dfe_Overload r(nullptr, 5, 290, 2, 0, *reinterpret_cast<const uint8_t(*)[8]>(c.args.data()));
        Registered mod("mod", mod_id, &factory, {r});
        factory.calls = 0;
        factory.seen.clear();
        Parsed p(c.text);
        a_value v;
        val_init(v);
        EXPECT_FALSE(factory.EvaluateWithMeta(&b.builder, &mod.meta, p.node(), v)) << c.text;
        EXPECT_EQ(factory.calls, c.calls) << c.text;
        EXPECT_EQ(factory.seen, c.seen) << c.text;
        if (c.calls > 0) {
            EXPECT_EQ(factory.result, 5) << c.text;
            EXPECT_FALSE(err_pending()) << c.text << ": " << error_text(rq);
        }
        rq.clear();
        val_release(v);
    }
}

// The length parameters AdjustDomain overrides read, by representation.
TEST(FunctionCalls, LengthParametersByRepresentation) {
    OnRequest rq;
    Build b(&rq.conn);
    dfv_RowValues &row = *dfv_RowValues::New(b.heap, 5);
    a_value v;
    val_init(v);
    std::string long_text(300, 'x');
    ASSERT_TRUE(val_set_string_bytes(v, b.heap, reinterpret_cast<const uint8_t *>("abcdef"), 6, 15));
    row.SetValue(0, v);
    ASSERT_TRUE(val_set_string_bytes(v, b.heap, reinterpret_cast<const uint8_t *>(long_text.data()),
                                     long_text.size(), 16));
    row.SetValue(1, v);
    val_release(v);
    val_init(v);
    row.SetNullTyped(2, 15);  // a NULL string
    row.SetNullTyped(3, 9);   // a NULL decimal
    val_set_int32(v, 5, 42);
    row.SetValue(4, v);
    val_release(v);
    const uint16_t want[5] = {6, 300, 0, 1, 0xBEEF};
    for (unsigned i = 0; i < 5; i++) {
        uint16_t word = 0xBEEF;
        dfe_value_length_param(&row, i, word);
        EXPECT_EQ(word, want[i]) << i;
    }
    delete &row;
}

TEST(FunctionCalls, OperandRowsAndDomainsByTheCallsShape) {
    OnRequest rq;
    Build b(&rq.conn);
    {
        // Five operands: a row of its own with every value, in order.
        Parsed p("coalesce(1, 2, 3, 4, 5)");
        dfv_RowValuesSmall offered;
        dfv_Row *row = b.builder.EvaluateOperands(p.node(), &offered);
        ASSERT_NE(row, nullptr);
        EXPECT_NE(row, &offered);
        ASSERT_EQ(row->ColumnCount(), 5u);
        for (unsigned i = 0; i < 5; i++) EXPECT_EQ(row->GetInt32(i), i + 1);
        delete row;
        uint32_t count = 0;
        a_dfe_domain d[4];
        ASSERT_TRUE(b.builder.DeriveOperandDomains(p.node(), &count, d));
        EXPECT_EQ(count, 5u);
    }
    {
        // Two: the offered row.
        Parsed p("mod(7, 'abc')");
        dfv_RowValuesSmall offered;
        EXPECT_EQ(b.builder.EvaluateOperands(p.node(), &offered), &offered);
        EXPECT_EQ(offered.ColumnCount(), 2u);
        EXPECT_EQ(offered.GetInt32(0), 7u);
        uint32_t count = 0;
        a_dfe_domain d[4];
        ASSERT_TRUE(b.builder.DeriveOperandDomains(p.node(), &count, d));
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(d[1].storage_class(), 12);
    }
    {
        // An operand with no value while building: no row.
        Parsed p("mod(7, ?)");
        dfv_RowValuesSmall offered;
        EXPECT_EQ(b.builder.EvaluateOperands(p.node(), &offered), nullptr);
        rq.clear();
    }
}

// The index range of LIKE 'abc%': the column and the pattern as long
// strings of the LIKE class, the column's index hash between the pattern's
// low and high keys. The three built-ins are stand-ins (calls through the
// shared factory).
TEST(LikePrefix, KeysOfTheLikeClassAndTheirFolding) {
    OnRequest rq;
    Build b(&rq.conn);
    a_dfe_domain varchar, nchar;
    dfe_domain_init(&varchar, 15, 20, 0, 0);
    dfe_domain_init(&nchar, 18, 20, 0, 1);
    dfe_Base *column = b.builder.BuildPlaceHolder(varchar, true);
    dfe_Base *pattern = b.builder.BuildStringConstant("abc%");
    // Without the built-ins nothing is built.
    EXPECT_EQ(b.builder.BuildLikePrefix(column, pattern, pattern), nullptr);
    ASSERT_FALSE(err_pending()) << error_text(rq);
    Registered hash("ov_index_hash", DFE_BUILTIN_OV_INDEX_HASH, nullptr, {row(22, 290, 1, {0})});
    Registered low("ov_like_low", DFE_BUILTIN_OV_LIKE_LOW, nullptr, {row(22, 290, 1, {0})});
    Registered high("ov_like_high", DFE_BUILTIN_OV_LIKE_HIGH, nullptr, {row(22, 290, 1, {0})});
    // The LIKE class is national when either side is; a side of the other
    // class is cast to the class's long type (long nvarchar), a side of the
    // class already is left as it is (a cast of the derived domain).
    dfe_Base *npattern = b.builder.BuildCast(pattern, nchar, nullptr, 2);
    const struct {
        const a_dfe_domain *column;
        dfe_Base *pattern;
        bool nullable;
        int like_class, column_domain, pattern_domain;
    } cases[] = {
        {&varchar, pattern, true, 12, 15, 15},
        {&varchar, pattern, false, 12, 15, 15},
        {&nchar, pattern, true, 13, 18, 20},
        {&varchar, npattern, true, 13, 20, 18},
    };
    for (const auto &c : cases) {
        dfe_Base *col = b.builder.BuildPlaceHolder(*c.column, c.nullable);
        dfe_Base *n = b.builder.BuildLikePrefix(col, c.pattern, c.pattern);
        ASSERT_NE(n, nullptr);
        ASSERT_FALSE(err_pending()) << error_text(rq);
        ASSERT_EQ(n->GetKind(), dfe_PredLikePrefix::kKind);
        auto *p = static_cast<dfe_PredLikePrefix *>(n);
        EXPECT_EQ(p->column->domain.storage_class(), c.like_class);
        EXPECT_EQ(p->pattern->domain.storage_class(), c.like_class);
        EXPECT_EQ(p->column->domain.domain(), c.column_domain);
        EXPECT_EQ(p->pattern->domain.domain(), c.pattern_domain);
        EXPECT_EQ(p->likePattern, c.pattern);
        EXPECT_EQ(n->ChildCount(), 3u);
        EXPECT_TRUE(n->Child(0)->IsBuiltin(DFE_BUILTIN_OV_INDEX_HASH));
        EXPECT_EQ(n->Child(0)->Child(0), p->column);
        EXPECT_TRUE(n->Child(1)->IsBuiltin(DFE_BUILTIN_OV_LIKE_LOW));
        EXPECT_TRUE(n->Child(2)->IsBuiltin(DFE_BUILTIN_OV_LIKE_HIGH));
        EXPECT_TRUE(p->patternKey->IsBuiltin(DFE_BUILTIN_OV_INDEX_HASH));
        EXPECT_EQ(p->patternKey->Child(0), p->pattern);
        EXPECT_EQ(n->IsNullable(), c.nullable);
        // The keys have no value while building: the predicate stays, and
        // its bounds are not known to be short.
        EXPECT_FALSE(n->IsConstant());
        EXPECT_FALSE(p->BoundsAreShort());
        // A copy keeps every key.
        auto *copy = static_cast<dfe_PredLikePrefix *>(n->CloneInto(b.heap, 0));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->GetKind(), dfe_PredLikePrefix::kKind);
        EXPECT_NE(copy->lowKey, nullptr);
        EXPECT_NE(copy->highKey, nullptr);
        EXPECT_TRUE(copy->lowKey->IsBuiltin(DFE_BUILTIN_OV_LIKE_LOW));
        EXPECT_TRUE(copy->highKey->IsBuiltin(DFE_BUILTIN_OV_LIKE_HIGH));
        EXPECT_NE(copy->column, nullptr);
        EXPECT_NE(copy->likePattern, nullptr);
    }
    // A NULL column or pattern: UNKNOWN.
    for (int which = 0; which < 2; which++) {
        dfe_Base *null_string = b.builder.BuildNullOfDomain(varchar);
        dfe_Base *n = which == 0 ? b.builder.BuildLikePrefix(null_string, pattern, pattern)
                                 : b.builder.BuildLikePrefix(column, null_string, null_string);
        ASSERT_NE(n, nullptr);
        a_value v;
        val_init(v);
        EXPECT_EQ(b.builder.EvaluateNode(n, v), 3) << which;
        EXPECT_TRUE(v.null) << which;
        val_release(v);
    }
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

}  // namespace
