// Scan predicate classification as a table of cases over a scanned table t
// (c int NOT NULL, n int nullable, s tinyint, v varchar) and another table u
// (x int nullable): what is stored (in its order), what goes outside, what
// is postponed behind the stored ones and what is left to the filter, with
// the marks, the generated IS NOT NULL guards, and StorePred off.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_scan_classify.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/dfe_value_location.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_row.h"
#include "engine/build/dfe_dfp.h"
#include "engine/search/dfp_object.h"
#include "engine/search/qog_quantifier.h"
#include "engine/server/debug_flags.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"

namespace {

class TestDfp final : public dfp_Object {
public:
    void DropOptimizerReferences() override {}
    int DfpKind() const override { return DFP_KIND_PLAIN; }
};
dfp_Object *make_test_dfp(int, dfe_ExprBuilder *builder, dfe_Base *) {
    return new (builder->Heap(), HEAP_TAG_MISC) TestDfp();
}

// Hash keys of their own: the default key is the object's address, and a
// comparison of two expressions orders its operands by hash, so the printed
// predicates would change from run to run.
struct Quant final : qog_Quantifier {
    uint32_t key;
    explicit Quant(uint32_t k) : key(k) {}
    int QuantifierKind() const override { return 0; }
    qog_DTB *OwningBlock() const override { return nullptr; }
    uint32_t GetHashKey() const override { return key; }
};

struct Tables {
    TableDef t{nullptr, 201}, u{nullptr, 202};
    Quant qt{0x51}, qu{0x52};
    struct Col {
        a_column_def *def;
        qog_Quantifier *q;
    };
    std::map<std::string, Col> cols;
    Tables() {
        cols["c"] = {a_column_def::make_new(&t, 1, "c", false, nullptr, 5), &qt};
        cols["n"] = {a_column_def::make_new(&t, 2, "n", true, nullptr, 5), &qt};
        cols["s"] = {a_column_def::make_new(&t, 3, "s", false, nullptr, 2), &qt};
        cols["v"] = {a_column_def::make_new(&t, 4, "v", true, nullptr, 15), &qt};
        cols["v"].def->domain.length = 20;
        cols["x"] = {a_column_def::make_new(&u, 1, "x", true, nullptr, 5), &qu};
        t.NumberColumns();
        u.NumberColumns();
    }
};

struct ColumnManager final : dfe_BuildManagerSimple {
    Tables *tables;
    ColumnManager(dfe_BuildHeap *h, Tables *t) : dfe_BuildManagerSimple(h), tables(t) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        auto it = tables->cols.find(static_cast<const pa_ColumnRef *>(column)->name);
        if (it == tables->cols.end()) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), it->second.def, it->second.q, nullptr));
    }
};

dfe_Base *res(dfe_Base *n) {
    if (n != nullptr && (n->stateFlags & DFE_STATE_REPLACED) && n->Replacement() != nullptr) return n->Replacement();
    return n;
}

std::string text(dfe_Base *n) {
    n = res(n);
    if (n == nullptr) return "?";
    if (a_column_def *c = n->GetColumn()) return c->name();
    switch (n->GetKind()) {
        case DFE_KIND_Cast: return "cast(" + text(n->Child(0)) + ")";
        case DFE_KIND_Add: return text(n->Child(0)) + "+" + text(n->Child(1));
        case DFE_KIND_PredNot: return "NOT " + text(static_cast<dfe_PredNot *>(n)->child);
        case DFE_KIND_PredIsNull: return text(static_cast<dfe_PredIsNull *>(n)->operand) + " IS NULL";
        case DFE_KIND_PredCmp: {
            auto *c = static_cast<dfe_PredCmp *>(n);
            const char *ops[] = {"", ">", "=", ">=", "<", "<>", "<="};
            return text(c->leftOperand) + ops[c->op] + text(c->rightOperand);
        }
        case DFE_KIND_PredBetween: {
            auto *b = static_cast<dfe_PredBetween *>(n);
            return text(b->tested) + " BETWEEN " + text(b->low) + " AND " + text(b->high);
        }
        default: break;
    }
    a_value v;
    val_init(v);
    if (n->GetConstantValue(v) && !v.null) {
        const std::string s = std::to_string(int64_t(val_to_estimate(v)));
        val_release(v);
        return s;
    }
    return n->ClassName();
}

std::string list(a_dfe_row *v) {
    std::string s;
    for (uint32_t i = 0; v != nullptr && i < v->get_count(); i++) s += (s.empty() ? "" : " ; ") + text(v->node(i));
    return s;
}

TEST(ScanClassification, CasesAsATable) {
    const struct {
        const char *condition;  // conjuncts joined by AND
        const char *stored;     // stored, then postponed behind them
        const char *outside;
        const char *filter;
        bool storePred;
    } cases[] = {
        {"c = 5", "c=5", "5", "", true},
        {"n = 5", "NOT n IS NULL ; n=5", "5", "", true},
        {"c = x + 1", "c=x+1", "x+1 ; NOT x+1 IS NULL", "", true},
        {"n IS NULL AND n > 0", "NOT n IS NULL ; n>0 ; n IS NULL", "0", "", true},
        {"n IS NOT NULL AND n > 0", "NOT n IS NULL ; n>0", "0", "", true},
        {"NOT (c = 5)", "NOT c=5", "", "", true},
        {"s = 300", "s=300", "", "", true},
        {"x = 1", "", "x=1", "", true},
        {"c + 1 > 5", "c+1>5", "", "", true},
        {"c = 5 AND n > 1 AND x = 2", "", "x=2", "c=5 ; n>1", false},
        // A LIKE is never stored; column reads and constants postpone it.
        {"v LIKE '_a%'", "dfe_PredLike", "", "", true},
        {"v LIKE '_a%'", "", "", "dfe_PredLike", false},
    };
    for (const auto &k : cases) {
        OnRequest rq;
        srv_reset_debug_flags();
        dfe_dfpHooks.create = make_test_dfp;
        if (!k.storePred) {
            char bad[32];
            ASSERT_EQ(srv_parse_debug_flags("-StorePred", bad, sizeof bad), 0);
        }
        Tables tables;
        RequestHeap owner;
        dfe_BuildHeap *heap = dfe_heap_for_statement(owner.owner(), &rq.conn, nullptr);
        {
            ColumnManager manager(heap, &tables);
            dfe_ExprBuilder builder(&manager);
            Parsed p(k.condition, kSearchCondition);
            dfe_Base *root = builder.BuildExpr(p.node());
            ASSERT_NE(root, nullptr) << k.condition;
            ASSERT_FALSE(err_pending()) << k.condition << ": " << error_text(rq);
            a_dfe_row *predicates = a_dfe_row::create(heap, 0);
            std::vector<dfe_Base *> todo{res(root)};
            while (!todo.empty()) {
                dfe_Base *n = res(todo.front());
                todo.erase(todo.begin());
                if (n->GetKind() != DFE_KIND_PredAnd) {
                    predicates->append_ptr(n);
                    continue;
                }
                for (uint32_t i = n->ChildCount(); i-- > 0;) todo.insert(todo.begin(), n->Child(i));
            }
            a_dfe_row *stored = nullptr, *filter = nullptr, *outside = nullptr;
            dfe_classify_scan_predicates(&manager, &tables.qt, nullptr, predicates, &stored, &filter, &outside);
            EXPECT_FALSE(err_pending()) << k.condition << ": " << error_text(rq);
            EXPECT_EQ(list(stored), k.stored) << k.condition;
            EXPECT_EQ(list(outside), k.outside) << k.condition;
            EXPECT_EQ(list(filter), k.filter) << k.condition;
            for (uint32_t i = 0; stored != nullptr && i < stored->get_count(); i++)
                EXPECT_NE(stored->node(i)->flags3 & (DFE_FLAG3_SCAN_STORED | DFE_FLAG3_SCAN_POSTPONED), 0)
                    << k.condition << ": " << text(stored->node(i));
            for (uint32_t i = 0; filter != nullptr && i < filter->get_count(); i++)
                EXPECT_NE(filter->node(i)->flags3 & DFE_FLAG3_SCAN_FILTER, 0) << k.condition;
            // A predicate on the other table only carries no mark.
            for (uint32_t i = 0; outside != nullptr && i < outside->get_count(); i++) {
                if (outside->node(i)->IsPredicate() && !(outside->node(i)->flags2 & DFE_FLAG2_SCAN_GUARD)) {
                    EXPECT_EQ(outside->node(i)->flags3 &
                                  (DFE_FLAG3_SCAN_STORED | DFE_FLAG3_SCAN_POSTPONED | DFE_FLAG3_SCAN_FILTER),
                              0)
                        << k.condition;
                }
            }
        }
        dfe_heap_destroy(heap);
        dfe_dfpHooks.create = nullptr;
        srv_reset_debug_flags();
    }
}

}  // namespace

namespace {

// The first node of the kind in the tree (pre-order); none.
dfe_Base *find_kind(dfe_Base *n, int kind) {
    n = res(n);
    if (n == nullptr) return nullptr;
    if (n->GetKind() == kind) return n;
    for (uint32_t i = 0; i < n->ChildCount(); i++)
        if (dfe_Base *f = find_kind(n->Child(i), kind)) return f;
    return nullptr;
}

// Where classification puts one predicate on t that is neither stored nor
// of another table: behind the stored ones (postponed) or in the filter.
// Built-in calls pass the postponement test only when their property word
// has bit 31 (the scan-safe functions); a node evaluated in no scope (the
// negation) fails it until the current scope holds its value.
TEST(ScanClassification, PostponementByBuiltinPropertyAndScope) {
    blt_registry_start();
    ASSERT_NE(blt_builtin_property_word(0) & BLT_PROP_STORE_PRED_OK, 0u) << "abs";
    ASSERT_NE(blt_builtin_property_word(115) & BLT_PROP_STORE_PRED_OK, 0u) << "mod";
    ASSERT_NE(blt_builtin_property_word(20) & BLT_PROP_STORE_PRED_OK, 0u) << "char_length";
    ASSERT_NE(blt_builtin_property_word(216) & BLT_PROP_STORE_PRED_OK, 0u) << "upper";
    ASSERT_EQ(blt_builtin_property_word(59) & BLT_PROP_STORE_PRED_OK, 0u) << "errormsg";
    ASSERT_EQ(blt_builtin_property_word(99) & BLT_PROP_STORE_PRED_OK, 0u) << "lang_message";
    ASSERT_EQ(blt_builtin_property_word(120) & BLT_PROP_STORE_PRED_OK, 0u) << "newid";
    const struct {
        const char *condition;
        bool postponed;
    } cases[] = {
        {"c > 1 OR abs(n) > 2", true},
        {"c > 1 OR mod(n, 3) = 1", true},
        {"c > 1 OR abs(mod(n, 3)) = 1", true},
        {"c > 1 OR errormsg(n) = 'x'", false},
        {"c > 1 OR lang_message(n) = 'x'", false},
        {"c > 1 OR newid() IS NULL", false},
        {"c > 1 OR abs(char_length(errormsg(n))) = 2", false},  // a call without the bit below two with it
        {"c > 1 OR upper(CAST(c AS LONG VARCHAR)) = 'X'", false},  // with the bit, over a long value
        {"c > 1 OR upper(c) = 'X'", true},  // an int's text is a varchar of its digits, never long
        {"c > 1 OR -n > 2", false},                    // the negation: no value in the scope
        {"c > 1 OR n + 1 > 2", true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.condition);
        OnRequest rq;
        srv_reset_debug_flags();
        dfe_dfpHooks.create = make_test_dfp;
        Tables tables;
        RequestHeap owner;
        dfe_BuildHeap *heap = dfe_heap_for_statement(owner.owner(), &rq.conn, nullptr);
        {
            ColumnManager manager(heap, &tables);
            dfe_ExprBuilder builder(&manager);
            Parsed p(k.condition, kSearchCondition);
            dfe_Base *root = res(builder.BuildExpr(p.node()));
            ASSERT_NE(root, nullptr);
            ASSERT_FALSE(err_pending()) << error_text(rq);
            ASSERT_EQ(root->GetKind(), DFE_KIND_PredOr);
            auto classify = [&](bool *postponed) {
                a_dfe_row *predicates = a_dfe_row::create(heap, 0);
                predicates->append_ptr(root);
                a_dfe_row *stored = nullptr, *filter = nullptr, *outside = nullptr;
                root->flags3 &= uint8_t(~(DFE_FLAG3_SCAN_STORED | DFE_FLAG3_SCAN_POSTPONED | DFE_FLAG3_SCAN_FILTER));
                dfe_classify_scan_predicates(&manager, &tables.qt, nullptr, predicates, &stored, &filter, &outside);
                ASSERT_FALSE(err_pending()) << error_text(rq);
                EXPECT_EQ(outside, nullptr);
                const bool inStored = stored != nullptr && stored->get_count() == 1 && stored->node(0) == root;
                const bool inFilter = filter != nullptr && filter->get_count() == 1 && filter->node(0) == root;
                ASSERT_NE(inStored, inFilter);
                EXPECT_EQ((root->flags3 & DFE_FLAG3_SCAN_POSTPONED) != 0, inStored);
                EXPECT_EQ((root->flags3 & DFE_FLAG3_SCAN_FILTER) != 0, inFilter);
                dfe_ScanPredClassifier c;
                c.context.Init(&manager);
                EXPECT_EQ(dfe_is_postponable(&c, root), inStored);
                *postponed = inStored;
            };
            bool postponed = false;
            classify(&postponed);
            EXPECT_EQ(postponed, k.postponed);
            // Once the current scope holds the negation's value, nothing in
            // the predicate is missing any more.
            if (std::string(k.condition).find("-n") != std::string::npos) {
                dfe_Base *neg = find_kind(root, DFE_KIND_Neg);
                ASSERT_NE(neg, nullptr);
                static a_value held;
                dfe_heap_current_scope(heap)->Bind(neg, dfe_location(DFE_LOC_VALUE, &held, 0));
                classify(&postponed);
                EXPECT_TRUE(postponed);
            }
        }
        dfe_heap_destroy(heap);
        dfe_dfpHooks.create = nullptr;
        srv_reset_debug_flags();
    }
}

}  // namespace
