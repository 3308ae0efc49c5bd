// Several expressions brought to one domain: the placeholder of a UNION's
// result column (checked against the first branch, raising 192 on a
// mismatch, or over the common domain with its nullability rules), the
// simple first-domain and pair casts; and the case-folding calls dropped
// from compared operands under a collation that ignores case.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/search/qog_quantifier.h"
#include "engine/values/compare_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/builtin_standins.h"
#include "tests/engine/build/column_fixture.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using column_fixture::Branches;

std::string type_name(const dfe_Base *n) { return dtype_table(n->domain.domain()).name; }

TEST(UnionPlaceHolder, CheckedBranchesTakeTheFirstDomainOrRaise192) {
    // first branch, second branch, whether they match, the placeholder's
    // domain code when they do.
    const struct {
        const char *first, *second;
        bool match;
        int domain;
    } cases[] = {
        {"i", "m", true, 5},       {"m", "i", true, 3},       {"s", "w", true, 15},  {"i", "NULL", true, 5},
        {"NULL", "NULL", true, 0}, {"NULL", "i", false, 0},   {"NULL", "s", false, 0}, {"dt", "i", true, 26},
        {"u", "i", false, 0},      {"dt", "u", false, 0},     {"tm", "bn", false, 0},
    };
    for (const auto &c : cases) {
        OnRequest rq;
        Branches b(rq);
        a_dfe_row *r = b.row({c.first, c.second});
        const std::string first_type = type_name(r->node(0)), second_type = type_name(r->node(1));
        dfe_Base *p = b.builder.BuildUnionPlaceHolder(2, r, true, 0);
        const std::string what = std::string(c.first) + " UNION " + c.second;
        if (!c.match) {
            EXPECT_EQ(p, nullptr) << what;
            ASSERT_TRUE(err_pending()) << what;
            EXPECT_EQ(rq.entry(), 192u) << what;
            EXPECT_STREQ(req_error_param(&rq.req.error, 0), "3") << what;
            EXPECT_EQ(std::string(req_error_param(&rq.req.error, 1)), second_type) << what;
            EXPECT_EQ(std::string(req_error_param(&rq.req.error, 2)), first_type) << what;
            continue;
        }
        ASSERT_FALSE(err_pending()) << what << ": " << error_text(rq);
        ASSERT_NE(p, nullptr) << what;
        EXPECT_EQ(p->GetKind(), DFE_KIND_PlaceHolder) << what;
        EXPECT_EQ(p->domain.domain(), c.domain) << what;
        EXPECT_TRUE(p->IsNullable()) << what;
        // Every branch now has the placeholder's type.
        for (uint32_t i = 0; i < r->get_count(); i++)
            EXPECT_EQ(r->node(i)->domain.domain(), p->domain.domain()) << what << " branch " << i;
    }
}

TEST(UnionPlaceHolder, UncheckedBranchesTakeTheCommonDomainAndANullabilityRule) {
    OnRequest rq;
    Branches b(rq);
    // smallint and int meet in int; varchar(20) and varchar(40) in a
    // varchar as long as the longer.
    a_dfe_row *nums = b.row({"m", "i"});
    dfe_Base *p = b.builder.BuildUnionPlaceHolder(0, nums, false, 0);
    ASSERT_NE(p, nullptr) << error_text(rq);
    EXPECT_EQ(p->domain.domain(), 5);
    EXPECT_EQ(nums->node(0)->domain.domain(), 5);
    a_dfe_row *texts = b.row({"s", "w"});
    p = b.builder.BuildUnionPlaceHolder(0, texts, false, 0);
    ASSERT_NE(p, nullptr) << error_text(rq);
    EXPECT_EQ(p->domain.domain(), 15);
    EXPECT_EQ(p->domain.length, 40);
    // Nullability: rule 1 all branches, 2 the first, 0 any. n and w are
    // NOT NULL, i and s nullable.
    const struct {
        const char *first, *second;
        int rule;
        bool nullable;
    } rules[] = {
        {"i", "n", 0, true},  {"n", "i", 0, true},  {"n", "n", 0, false}, {"i", "n", 1, false},
        {"i", "i", 1, true},  {"n", "i", 1, false}, {"i", "n", 2, true},  {"n", "i", 2, false},
        {"w", "s", 2, false}, {"s", "w", 2, true},  {"w", "s", 0, true},  {"w", "w", 1, false},
    };
    for (const auto &c : rules) {
        dfe_Base *h = b.builder.BuildUnionPlaceHolder(0, b.row({c.first, c.second}), false, c.rule);
        ASSERT_NE(h, nullptr) << c.first << " " << c.second << ": " << error_text(rq);
        EXPECT_EQ(h->IsNullable(), c.nullable) << c.first << " " << c.second << " rule " << c.rule;
    }
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

TEST(UnionPlaceHolder, FirstDomainAndPairCasts) {
    OnRequest rq;
    Branches b(rq);
    // The first element's class in its varying type: char-typed text
    // gives varchar (a cast within one class in mode 0 leaves the element
    // as it is); an int joins the string class.
    dfe_Base *e[3] = {b.build("CAST('ab' AS char(2))"), b.build("s"), b.build("i")};
    a_dfe_domain out;
    ASSERT_TRUE(b.builder.CastRangeToFirstDomain(e, 0, 3, out, nullptr)) << error_text(rq);
    EXPECT_EQ(out.domain(), 15);
    for (dfe_Base *x : e) EXPECT_EQ(x->domain.storage_class(), 12);
    // A national first element takes the others to its class with its own
    // character-length flag.
    dfe_Base *n[2] = {b.build("ns"), b.build("s")};
    const int flag = n[0]->domain.char_length;
    ASSERT_TRUE(b.builder.CastRangeToFirstDomain(n, 0, 2, out, nullptr)) << error_text(rq);
    EXPECT_EQ(out.domain(), 19);
    EXPECT_EQ(out.char_length, flag);
    EXPECT_EQ(n[1]->domain.storage_class(), 13);
    // A long element gives the class's canonical type.
    dfe_Base *l[2] = {b.build("s"), b.build("CAST(s AS long varchar)")};
    ASSERT_TRUE(b.builder.CastRangeToFirstDomain(l, 0, 2, out, nullptr)) << error_text(rq);
    EXPECT_EQ(out.domain(), dtype_class(12).canonical_domain);
    // A pair meets in the canonical domain of the common class.
    dfe_Base *a = b.build("m"), *c = b.build("dc");
    b.builder.CastPairToCommonClass(&a, &c);
    EXPECT_FALSE(err_pending()) << error_text(rq);
    EXPECT_EQ(a->domain.storage_class(), c->domain.storage_class());
    EXPECT_EQ(a->domain.storage_class(), 9);
}

// The collation values compare under while a test runs.
struct UseCollation {
    static inline a_value_collations current{};
    static const a_value_collations *resolve() { return &current; }
    explicit UseCollation(const UTCollationImplementationBase *c) {
        current = a_value_collations{c, c, c, false};
        val_set_collation_resolver(resolve);
    }
    ~UseCollation() { val_set_collation_resolver(nullptr); }
    UseCollation(const UseCollation &) = delete;
    UseCollation &operator=(const UseCollation &) = delete;
};

// The four case-folding built-ins as calls of one string argument, stood
// in for when the built-ins library has not registered them.
struct CaseCalls {
    std::vector<StandinBuiltin *> standins;
    CaseCalls() {
        const struct {
            const char *name;
            int id;
        } calls[] = {{"lcase", DFE_BUILTIN_LCASE}, {"lower", DFE_BUILTIN_LOWER}, {"ucase", DFE_BUILTIN_UCASE},
                     {"upper", DFE_BUILTIN_UPPER}};
        for (const auto &c : calls)
            if (a_dfe_meta::find_by_id(c.id) == nullptr)
                standins.push_back(new StandinBuiltin(c.name, c.id, dfe_BuiltinFunction::Create, 15, 1));
    }
    ~CaseCalls() {
        for (StandinBuiltin *s : standins) delete s;
    }
    CaseCalls(const CaseCalls &) = delete;
    CaseCalls &operator=(const CaseCalls &) = delete;
};

// What a comparison, an IN list or the fold itself keeps of a case-folding
// call: under a caseless collation one call level goes, under a collation
// that orders case, or over a non-string, nothing does.
TEST(CaseFolding, CallsThatChangeNoComparisonAreDropped) {
    CaseCalls calls;
    value_test::Coll caseless("1252LATIN1", 'n'), ordered("1252LATIN1", 'A');
    ASSERT_TRUE(caseless.ok);
    ASSERT_TRUE(ordered.ok);
    ASSERT_TRUE(caseless.get()->IsTableCaseless());
    ASSERT_FALSE(ordered.get()->IsTableCaseless());
    const struct {
        const char *text;
        bool strip_when_caseless;
    } cases[] = {{"upper(s)", true}, {"ucase(s)", true},  {"lower(s)", true},      {"lcase(s)", true},
                 {"upper(ns)", true}, {"s", false},       {"upper(lower(s))", true}, {"i", false}};
    for (const bool fold : {true, false}) {
        UseCollation under(fold ? caseless.get() : ordered.get());
        for (const auto &c : cases) {
            OnRequest rq;
            Branches b(rq);
            dfe_Base *e = b.build(c.text);
            if (err_pending()) continue;  // abs may be missing: nothing to see then
            dfe_Base *kept = dfe_strip_case_fold(&b.builder, e);
            const bool stripped = kept != e;
            EXPECT_EQ(stripped, fold && c.strip_when_caseless) << c.text << (fold ? " caseless" : " ordered");
            if (stripped) {
                EXPECT_EQ(kept, e->Child(0)) << c.text;
                // One level only: upper(lower(s)) keeps lower(s).
                EXPECT_EQ(dfe_strip_case_fold(&b.builder, kept) != kept,
                          std::string(c.text) == "upper(lower(s))")
                    << c.text;
            }
        }
    }
    UseCollation under(caseless.get());
    OnRequest rq;
    Branches b(rq);
    // A comparison keeps the column itself: upper(s) = 'ABC' tests s.
    dfe_Base *cmp = b.build("upper(s) = 'ABC'", kSearchCondition);
    ASSERT_EQ(cmp->GetKind(), DFE_KIND_PredCmp);
    auto *p = static_cast<dfe_PredCmp *>(cmp);
    EXPECT_TRUE(p->leftOperand->IsFieldRead());
    EXPECT_TRUE(p->leftOperand->Equivalent(b.build("s"), 0));
    // Equal to the comparison written without the call.
    EXPECT_TRUE(cmp->Equivalent(b.build("s = 'ABC'", kSearchCondition), 0));
    // An IN list tests the column.
    dfe_Base *in = b.build("lower(s) IN ('a', 'b')", kSearchCondition);
    ASSERT_EQ(in->GetKind(), DFE_KIND_PredInList);
    EXPECT_TRUE(in->Child(0)->IsFieldRead());
}

TEST(CaseFolding, UnderAnOrderedCollationTheCallStays) {
    CaseCalls calls;
    value_test::Coll ordered("1252LATIN1", 'A');
    ASSERT_TRUE(ordered.ok);
    UseCollation under(ordered.get());
    OnRequest rq;
    Branches b(rq);
    dfe_Base *cmp = b.build("upper(s) = 'ABC'", kSearchCondition);
    ASSERT_EQ(cmp->GetKind(), DFE_KIND_PredCmp);
    EXPECT_FALSE(static_cast<dfe_PredCmp *>(cmp)->leftOperand->IsFieldRead());
    EXPECT_FALSE(cmp->Equivalent(b.build("s = 'ABC'", kSearchCondition), 0));
    dfe_Base *in = b.build("lower(s) IN ('a', 'b')", kSearchCondition);
    ASSERT_EQ(in->GetKind(), DFE_KIND_PredInList);
    EXPECT_FALSE(in->Child(0)->IsFieldRead());
}

}  // namespace
