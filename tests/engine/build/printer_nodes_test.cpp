// The printer over nodes the builder really makes: expressions parsed from
// SQL text over the named columns of a table t, and the predicates, subquery
// tests, variables, column writes and bloom filters made directly. Each row
// of the table is one golden text; a kind without a form of its own shows
// the generic form with the node's number.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/build/dfe_dfp.h"
#include "engine/build/dfe_printer.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_assert.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/plan/plan_text.h"
#include "engine/search/dfp_object.h"
#include "engine/search/qog_quantifier.h"
#include "engine/server/name_intern.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "utils/streams/ut_stream.h"

namespace {

struct Quant final : qog_Quantifier {
    int QuantifierKind() const override { return 1; }
    qog_DTB *OwningBlock() const override { return nullptr; }
    const char *CorrelationName() const override { return "t"; }
};

// Integer columns a, b, c, x and string columns s, r, u, w of the table "t", read
// through one quantifier named t.
struct Table {
    NameTable *names = nametab_create(nullptr);
    TableDef *def = new TableDef(nullptr, 510);
    std::map<std::string, a_column_def *> columns;
    Quant q;
    Table() {
        def->table_id = 510;
        def->name = nametab_intern(names, "t", 1);
        uint32_t id = 1;
        for (const char *n : {"a", "b", "c", "x"}) columns[n] = a_column_def::make_new(def, id++, n, true, nullptr, 5);
        for (const char *n : {"s", "r", "u", "w"}) {
            a_column_def *s = a_column_def::make_new(def, id++, n, true, nullptr, 15);
            s->domain.length = 20;
            columns[n] = s;
        }
    }
    ~Table() {
        delete def;  // and the columns it holds
        nametab_destroy(names);
    }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
};

struct TableManager final : dfe_BuildManagerSimple {
    Table *table;
    TableManager(dfe_BuildHeap *h, Table *t) : dfe_BuildManagerSimple(h), table(t) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        auto it = table->columns.find(static_cast<const pa_ColumnRef *>(column)->name);
        if (it == table->columns.end()) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), it->second, &table->q, nullptr));
    }
};

class TestDfp final : public dfp_Object {
public:
    explicit TestDfp(int k) : kind(k) {}
    void DropOptimizerReferences() override {}
    int DfpKind() const override { return kind; }
    int kind;
};
dfp_Object *make_test_dfp(int kind, dfe_ExprBuilder *builder, dfe_Base *) {
    return new (builder->Heap(), HEAP_TAG_MISC) TestDfp(kind);
}

void short_plan(const dfo_Base *root, UTBufferedOStream *out, uint32_t) {
    out->Printf("SubQ%u", uint32_t(reinterpret_cast<uintptr_t>(root)));
}

// A bloom-filter operator and the keys it builds its hash map over.
dfo_Base *const kFilter = reinterpret_cast<dfo_Base *>(uintptr_t(0x5150));
const a_ptr_vector *g_build_keys = nullptr;
bool is_filter(dfo_Base *op) { return op == kFilter; }
const a_ptr_vector *build_keys(const dfo_Base *op) { return op == kFilter ? g_build_keys : nullptr; }

struct Fixture {
    OnRequest rq;
    Table table;
    RequestHeap owner;
    dfe_BuildHeap *heap;
    TableManager manager;
    dfe_ExprBuilder builder;
    Fixture() : heap(dfe_heap_for_statement(owner.owner(), &rq.conn, nullptr)), manager(heap, &table), builder(&manager) {
        plan_shortPlanHook.printShortPlan = short_plan;
        dfe_dfpHooks.create = make_test_dfp;
        dfe_bloomHooks.is_bloom_filter = is_filter;
        dfe_printHooks.bloomBuildKeys = build_keys;
    }
    ~Fixture() {
        plan_shortPlanHook.printShortPlan = nullptr;
        dfe_dfpHooks.create = nullptr;
        dfe_bloomHooks.is_bloom_filter = nullptr;
        dfe_printHooks.bloomBuildKeys = nullptr;
        g_build_keys = nullptr;
        dfe_heap_destroy(heap);
    }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    // A search condition, or with kExpression a value expression.
    dfe_Base *sql(const std::string &text, int kind = kSearchCondition) {
        Parsed p(text, kind);
        dfe_Base *n = builder.BuildExpr(p.node());
        EXPECT_FALSE(err_pending()) << text << ": " << error_text(rq);
        return n;
    }
    dfe_Base *col(const char *name) {
        return builder.FinishNode(dfe_FieldRead::Create(heap, table.columns[name], &table.q, nullptr));
    }
    dfe_Base *integer(int32_t v) {
        a_value value;
        val_init(value);
        val_set_int32(value, 5, v);
        return builder.BuildConstant(value);
    }
    // A constant of the binary domain holding the bytes.
    dfe_Base *binary(const std::string &bytes) {
        a_value value;
        val_init(value);
        EXPECT_TRUE(val_set_cstring(value, heap, bytes.c_str(), 22));
        dfe_Base *n = builder.BuildConstant(value);
        val_release(value);
        return n;
    }
    a_dfe_row *row(std::initializer_list<dfe_Base *> nodes) {
        a_dfe_row *r = a_dfe_row::create(heap, 0);
        for (dfe_Base *n : nodes) r->append_ptr(n);
        return r;
    }
    // The node's optimizer predicate with an estimate.
    dfe_Base *estimated(dfe_Base *node, double selectivity, uint16_t source) {
        dfp_Object *p = dfe_make_dfp(&builder, node);
        EXPECT_NE(p, nullptr);
        if (p != nullptr) p->estimate = dfp_Estimate{selectivity, source};
        return node;
    }
};

std::string printed(dfe_Base *node, const dfe_print_options *options = nullptr) {
    static char area[1 << 16];
    UTBufOStream out(area, sizeof area);
    dfe_print(node, &out, options);
    return std::string(area, out.Length());
}

std::string number(const dfe_Base *n) { return std::to_string(int32_t(n->nodeNumber)); }

TEST(PrinterOverBuiltNodes, GoldenTextsFromSqlAndDirectConstruction) {
    Fixture f;
    dfe_ExprBuilder &b = f.builder;
    dfe_Base *x = f.col("x");
    // Nodes whose text names their number.
    dfe_Base *minus = f.sql("-x", kExpression);
    ASSERT_EQ(minus->GetKind(), DFE_KIND_Neg);
    // A LIKE whose pattern is a column stays a LIKE node. (Each over
    // columns of its own: the pattern's copy for its compile step is an
    // equal node, which a later read of the same column would share.)
    dfe_Base *likeA = f.sql("s LIKE r");
    ASSERT_TRUE(likeA->IsA(DFE_KIND_PredLike)) << likeA->ClassName();
    f.estimated(likeA, 0.125, 8);
    dfe_Base *likeB = f.sql("u LIKE w");
    ASSERT_TRUE(likeB->IsA(DFE_KIND_PredLike)) << likeB->ClassName();
    f.estimated(likeB, 0.125, 8);
    dfe_Base *exists = b.BuildExists(&f.table.q, nullptr);
    exists->SetPlanLink(reinterpret_cast<dfo_Base *>(uintptr_t(9)));
    dfe_Base *any = b.BuildAnyAll(true, x, 1, f.col("a"), &f.table.q, nullptr);
    any->SetPlanLink(reinterpret_cast<dfo_Base *>(uintptr_t(3)));
    dfe_Base *all = b.BuildAnyAll(false, x, 6, f.col("a"), &f.table.q, nullptr);
    all->SetPlanLink(reinterpret_cast<dfo_Base *>(uintptr_t(4)));
    a_dfe_domain int_domain;
    dfe_domain_init(&int_domain, 5, 0, 0, 0);
    dfe_Base *var = dfe_Variable::Create(f.heap, "v_total", "v_total", 1, int_domain);
    a_column_def temp(nullptr);
    dfe_Base *write_t = dfe_FieldWrite::Create(f.heap, x, f.table.columns["a"]);
    dfe_Base *write_tmp = dfe_FieldWrite::Create(f.heap, x, &temp);
    a_dfe_row *build_side = f.row({f.col("b"), f.col("c")});
    g_build_keys = build_side;
    dfp_Object *bloom = dfe_make_bloom_filter_dfp(&b, kFilter, f.row({x, f.col("a")}));
    ASSERT_NE(bloom, nullptr);
    ASSERT_EQ(bloom->DfpKind(), DFP_KIND_BLOOM_FILTER);
    dfp_Object *unfiltered = dfe_make_bloom_filter_dfp(&b, nullptr, f.row({x}));
    ASSERT_NE(unfiltered, nullptr);
    std::string bytes_hex;
    for (int i = 0; i < 40; i++) bytes_hex += "A5";
    const struct {
        dfe_Base *node;
        std::string want;
    } rows[] = {
        {f.sql("(a + b) * c", kExpression), "(t.a + t.b) * t.c"},
        {f.sql("a + b + c", kExpression), "t.a + t.b + t.c"},
        {f.sql("a - (b + c)", kExpression), "t.a - (t.b + t.c)"},
        {f.sql("a * b / c", kExpression), "(t.a * t.b) / t.c"},
        {f.sql("a * b * c", kExpression), "t.a * t.b * t.c"},
        {b.BuildBetween(x, f.integer(1), f.integer(5), true, false), "( 1<t.x<=5 )"},
        {b.BuildBetween(x, f.integer(1), f.integer(5), false, true), "( 1<=t.x<5 )"},
        {b.BuildNot(b.BuildBetween(x, f.integer(1), f.integer(5), false, false)), "t.x NOT BETWEEN 1 AND 5"},
        {f.sql("NOT (x > 1)"), " NOT(t.x > 1)"},
        {f.sql("(x > 1) IS NOT TRUE"), "t.x > 1 IS NOT TRUE"},
        {f.sql("(x > 1) IS FALSE"), "t.x > 1 IS FALSE"},
        {f.sql("x IS NOT NULL"), "t.x IS NOT NULL"},
        {b.BuildNot(exists), " NOT EXISTS(SubQ9)"},
        {exists, "EXISTS(SubQ9)"},
        {any, "t.x> ANY(SubQ3)"},
        {all, "t.x<= ALL(SubQ4)"},
        {likeA, "t.s LIKE t.r : 12.5% Statistics"},
        {b.BuildNot(likeB), "t.u NOT LIKE t.w : 87.5% Statistics"},
        {f.sql("'" + std::string(70, 'q') + "'", kExpression), "'" + std::string(59, 'q') + "...'"},
        {f.binary(std::string(40, char(0xA5))), "0x" + bytes_hex.substr(0, 54) + "..."},
        {f.binary(std::string(3, char(0xA5))), "0xA5A5A5"},
        {f.sql("a & b", kExpression), "dfe_Bit_And(t.a,t.b)"},
        {minus, "expr" + number(minus) + "[t.x]"},
        {var, "v_total"},
        {write_t, " write( t.a ) "},
        {write_tmp, " write( tmp ) "},
        {bloom->expression, "hash( t.x, t.a ) in hashmap( t.b, t.c ) : 100% Any"},
        {b.BuildNot(bloom->expression), " NOT(hash( t.x, t.a ) in hashmap( t.b, t.c ) : 100% Any)"},
        {unfiltered->expression, "hash( t.x ) in hashmap(  ) : 100% Any"},
        // Nested ORs as the parser nests them, every operand parenthesised.
        {f.sql("x = 1 OR x = 2 OR x < 0"), "( (( (t.x = 1) OR (t.x = 2) )) OR (t.x < 0) )"},
        {b.BuildOr(f.row({f.sql("x = 1"), f.sql("x < 0")})), "( (t.x = 1) OR (t.x < 0) )"},
        {b.BuildPredConst(0), "FALSE"},
        {f.sql("x IN (1, 2, 3)"), "t.x IN ( 1, 2, 3 ) "},
        {f.sql("x NOT IN (1, 2)"), "t.x NOT IN ( 1, 2 ) "},
        {f.sql("CAST(x AS VARCHAR(10))", kExpression), "CAST(t.x AS varchar(10))"},
        {f.sql("'it''s'", kExpression), "'it's'"},
        // An operand of two or more children and another kind is parenthesised.
        {f.sql("x = 1 AND (a > 2 OR b < 3)"), "(t.x = 1) AND (( (t.a > 2) OR (t.b < 3) ))"},
    };
    for (const auto &r : rows) {
        ASSERT_NE(r.node, nullptr) << r.want;
        EXPECT_EQ(printed(r.node), r.want);
    }
    EXPECT_FALSE(err_pending()) << error_text(f.rq);
    // The generic form of a node not yet adopted carries the largest number.
    dfe_Base *loose = dfe_BuiltinNop::Wrap(f.heap, x);
    EXPECT_EQ(loose->nodeNumber, DFE_NO_NODE_NUMBER);
    EXPECT_EQ(printed(loose), "expr2147483647[t.x]");
    f.heap->Adopt(loose);
    EXPECT_EQ(printed(loose), "expr" + number(loose) + "[t.x]");
    EXPECT_NE(loose->nodeNumber, DFE_NO_NODE_NUMBER);
}

// A node that names itself by another expression prints that one (through
// every use-for-name step); its children keep their own names.
TEST(PrinterOverBuiltNodes, ANodeUsedForANamePrintsThatName) {
    Fixture f;
    dfe_Base *sum = f.sql("a + b", kExpression);
    dfe_Base *product = f.sql("(a + b) * c", kExpression);
    ASSERT_EQ(product->Child(0), sum);
    dfe_Base *alias = dfe_Variable::Create(f.heap, "total", "total", 1, sum->domain);
    dfe_Base *outer = dfe_Variable::Create(f.heap, "grand_total", "grand_total", 1, sum->domain);
    EXPECT_EQ(printed(product), "(t.a + t.b) * t.c");
    dfe_set_use_for_name(sum, alias);
    EXPECT_EQ(printed(sum), "total");
    dfe_set_use_for_name(alias, outer);
    EXPECT_EQ(printed(sum), "grand_total");
    EXPECT_EQ(printed(product), "(t.a + t.b) * t.c");
}

// Estimates by source flags and under a negation, as a table over one
// IS NULL test (its NOT prints inside it).
TEST(PrinterOverBuiltNodes, EstimatesNameTheirSources) {
    Fixture f;
    dfe_Base *test = f.sql("x IS NULL");
    ASSERT_TRUE(test->IsA(DFE_KIND_PredIsNull));
    dfp_Object *p = dfe_make_dfp(&f.builder, test);
    ASSERT_NE(p, nullptr);
    dfe_Base *negated = f.builder.BuildNot(test);
    const struct {
        double selectivity;
        uint16_t source;
        uint8_t flags;
        std::string plain, under_not;
    } rows[] = {
        {0.125, 8, 0, " : 12.5% Statistics", " : 87.5% Statistics"},
        {0.5, 1, 0, " : 50% Guess", " : 50% Guess"},
        {0.0001, 2 | 4, 0, " : 0.01% Column-Column | Column", " : 99.99% Column-Column | Column"},
        {0.3, 16 | 32 | 64 | 128 | 256, 0, " : 30% Index | User | Optimizer | Always | Computed",
         " : 70% Index | User | Optimizer | Always | Computed"},
        {0.25, 31, 0, " : 25% Any", " : 75% Any"},
        {0.25, 512, 0, " : 25% Bounded", " : 75% Bounded"},
        {0.25, 8 | 512, 0, " : 25% Statistics | Bounded", " : 75% Statistics | Bounded"},
        {0.25, 8, DFP_FLAG_SELECTIVITY_ONE, " : 100% Statistics", " : 0% Statistics"},
        {1.0 / 3.0, 1, 0, " : 33.333% Guess", " : 66.667% Guess"},
    };
    for (const auto &r : rows) {
        p->estimate = dfp_Estimate{r.selectivity, r.source};
        p->flagByte = r.flags;
        EXPECT_EQ(printed(test), "t.x IS NULL" + r.plain);
        EXPECT_EQ(printed(negated), "t.x IS NOT NULL" + r.under_not);
    }
    // An alternative estimate is read in place of the predicate's own.
    const dfp_Estimate other{0.75, 16};
    p->flagByte = 0;
    p->alternative = &other;
    EXPECT_EQ(printed(test), "t.x IS NULL : 75% Index");
    // Without verbose no estimate shows.
    dfe_print_options quiet;
    dfe_print_options_set(&quiet, 0, 0);
    EXPECT_EQ(printed(test, &quiet), "t.x IS NULL");
}

}  // namespace

namespace {

// A LIKE hands its compile node a no-operation copy of the pattern; later
// reads of the LIKE's operands are the plain column reads, never that copy
// (equivalence looks through the wrapper, sharing must not hand it out).
TEST(PrinterOverBuiltNodes, LaterReadsOfALikesOperandsAreThePlainColumns) {
    Fixture f;
    const struct {
        const char *first, *second, *want;
    } cases[] = {
        {"s LIKE r", "s NOT LIKE r", "t.s NOT LIKE t.r"},
        {"s LIKE r", "r LIKE s", "t.r LIKE t.s"},
        {"s LIKE s", "s LIKE r", "t.s LIKE t.r"},
        {"u LIKE w", "w LIKE u", "t.w LIKE t.u"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        dfe_Base *first = f.sql(c.first);
        ASSERT_TRUE(first->IsA(DFE_KIND_PredLike)) << first->ClassName();
        const bool predicate = std::string(c.second).find("LIKE") != std::string::npos;
        dfe_Base *second = f.sql(c.second, predicate ? kSearchCondition : kExpression);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(printed(second), c.want);
        // Every column read below the second is a plain read.
        std::vector<dfe_Base *> todo = {second};
        while (!todo.empty()) {
            dfe_Base *n = todo.back();
            todo.pop_back();
            if (n == nullptr) continue;
            if (n->IsA(DFE_KIND_RegexpCompile)) continue;  // holds its own copy
            EXPECT_FALSE(n->IsA(DFE_KIND_BuiltinNop)) << printed(n);
            for (uint32_t i = 0; i < n->ChildCount(); i++) todo.push_back(n->Child(i));
        }
    }
    EXPECT_FALSE(err_pending()) << error_text(f.rq);
}

}  // namespace
