// Character and national operands brought to one class: a column-free
// string (a literal, an expression over literals only) follows the class
// of a column it meets; a column keeps its own class unless a national
// column is there too. The mark that tells the two apart is set when the
// build heap adopts a node, and it survives sharing.
#include <gtest/gtest.h>

#include <string>

#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_like.h"
#include "engine/expr/dtype.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/column_fixture.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using column_fixture::Branches;

// Under a cast or a no-operation, the node below.
const dfe_Base *below_casts(const dfe_Base *n) {
    while (n != nullptr && (n->IsA(DFE_KIND_Cast) || n->IsA(DFE_KIND_BuiltinNop)))
        n = const_cast<dfe_Base *>(n)->Child(0);
    return n;
}

TEST(StringClasses, ColumnFreeOperandsTakeTheColumnsClass) {
    OnRequest rq;
    Branches b(rq);
    // s is varchar(20), ns nvarchar(10). For a LIKE: the class of the
    // compared string, of the pattern, and whether the compared operand is
    // still the column itself (no cast over it).
    const struct {
        const char *text;
        int string_class, pattern_class;
        bool column_uncast;
    } likes[] = {
        {"s LIKE N'%b_'", 12, 12, true},     // the national literal becomes char
        {"s LIKE '%b_'", 12, 12, true},      // nothing to harmonise
        {"ns LIKE '%b_'", 13, 13, true},     // a national column: the literal follows it
        {"ns LIKE N'%b_'", 13, 13, true},    //
        {"s LIKE ns", 13, 13, false},        // two columns: national wins
        {"ns LIKE s", 13, 13, true},         //
        {"N'abc' LIKE '%b_'", 13, 13, false}, // no column: national wins (folded: a constant)
    };
    for (const auto &c : likes) {
        SCOPED_TRACE(c.text);
        dfe_Base *n = b.build(c.text, kSearchCondition);
        ASSERT_NE(n, nullptr);
        if (std::string(c.text).rfind("N'abc'", 0) == 0) {
            // Both sides known: the LIKE folded to its truth value.
            EXPECT_TRUE(n->HasCurrentValue());
            EXPECT_EQ(n->ConstantTruth(), 1);
            continue;
        }
        ASSERT_TRUE(n->IsA(DFE_KIND_PredLike)) << n->ClassName();
        auto *like = static_cast<dfe_PredLike *>(n);
        EXPECT_EQ(like->string->domain.storage_class(), c.string_class);
        EXPECT_EQ(like->pattern->domain.storage_class(), c.pattern_class);
        EXPECT_EQ(like->string->IsA(DFE_KIND_FieldRead), c.column_uncast) << like->string->ClassName();
        EXPECT_TRUE(below_casts(like->string)->IsA(DFE_KIND_FieldRead));
    }
    // The two branches of a conditional meet in one class: the result's.
    const struct {
        const char *text;
        int result_class;
    } branches[] = {
        {"CASE WHEN i > 0 THEN s ELSE N'x' END", 12},
        {"CASE WHEN i > 0 THEN N'x' ELSE s END", 12},
        {"CASE WHEN i > 0 THEN ns ELSE 'x' END", 13},
        {"CASE WHEN i > 0 THEN s ELSE ns END", 13},
        {"CASE WHEN i > 0 THEN 'x' ELSE N'y' END", 13},
        {"CASE WHEN i > 0 THEN 'x' ELSE 'y' END", 12},
    };
    for (const auto &c : branches) {
        SCOPED_TRACE(c.text);
        dfe_Base *n = b.build(c.text);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->domain.storage_class(), c.result_class) << dtype_table(n->domain.domain()).name;
        for (uint32_t i = 1; i < n->ChildCount(); i++)
            EXPECT_EQ(n->Child(i)->domain.storage_class(), c.result_class) << i;
    }
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

TEST(StringClasses, TheMarkIsSetOnAdoptionAndKeptBySharing) {
    OnRequest rq;
    Branches b(rq);
    // A literal and an expression over literals only are column-free; a
    // column read, anything over one, and what is not a string are not.
    // Built twice, a node that finishing shares comes back the same: the
    // fresh one carried the mark before it was compared with the adopted
    // one (a conditional is adopted as it is, never shared).
    const struct {
        const char *text;
        bool column_free, shared;
    } cases[] = {
        {"'abc'", true, true},
        {"N'abc'", true, true},
        {"CAST(i AS varchar(5))", true, true},  // no string below it
        {"s", false, true},
        {"CAST(s AS varchar(5))", false, true},
        {"CASE WHEN i > 0 THEN s ELSE 'x' END", false, false},
        {"CASE WHEN i > 0 THEN 'y' ELSE 'x' END", true, false},
        {"i", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        dfe_Base *first = b.build(c.text);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ((first->stateFlags & DFE_STATE_STRING_EXPRESSION) != 0, c.column_free);
        dfe_Base *again = b.build(c.text);
        EXPECT_EQ((again->stateFlags & DFE_STATE_STRING_EXPRESSION) != 0, c.column_free);
        if (c.shared) {
            EXPECT_EQ(again, first);
        }
    }
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

std::string bytes_of(dfe_Base *n) {
    a_value v;
    val_init(v);
    std::string out = "none";
    if (n->GetCurrentValue(v) && !v.null) {
        a_string *s = val_string(v);
        out.assign(s != nullptr ? s->length : 0, '\0');
        if (!out.empty()) dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length);
    }
    val_release(v);
    return out;
}

// The literal that changes class is converted into the other set, not
// relabelled: windows-1252 e-acute (E9) is C3 A9 in NCHAR and back.
TEST(StringClasses, AHarmonisedLiteralHoldsItsTextInTheNewSet) {
    OnRequest rq;
    value_test::Latin1AndUtf8 sets;
    ASSERT_TRUE(sets.latin1.ok && sets.utf8.ok);
    const struct {
        const char *text;
        uint32_t branch;
        int result_class;
        std::string bytes;
    } cases[] = {
        {"CASE WHEN i > 0 THEN 'caf\xe9' ELSE N'x' END", 1, 13, "caf\xc3\xa9"},
        // Statement text is in the CHAR set: the national literal holds
        // C3 A9 and comes back to E9.
        {"CASE WHEN i > 0 THEN s ELSE N'caf\xe9' END", 2, 12, "caf\xe9"},
        {"CASE WHEN i > 0 THEN ns ELSE '\x80' END", 2, 13, "\xe2\x82\xac"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Branches b(rq);
        dfe_Base *n = b.build(c.text);
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(n->domain.storage_class(), c.result_class);
        dfe_Base *literal = n->Child(c.branch);
        ASSERT_TRUE(literal->HasCurrentValue()) << literal->ClassName();
        EXPECT_EQ(bytes_of(literal), c.bytes);
    }
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

}  // namespace
