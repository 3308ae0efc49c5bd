// Aggregate nodes: COUNT never nullable, the operation codes under the
// inverse flag and the FIRST/LAST variant, equality within one query
// block, copies keeping the aggregate fields, AsAggregateResult per kind
// (through stand-ins for the built-ins' sum, min and max), and the starting
// value of every kind for every domain read back and combined.
#include <gtest/gtest.h>

#include <string>

#include "engine/build/dfe_eval_kernels.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_const.h"
#include "engine/optimizer/qog_block.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/builtin_standins.h"

namespace {

// Query blocks and the object computing aggregates, as the optimizer will
// give them.
class Block final : public qog_DTB {
public:
    int ObjectType() const override { return 1; }
    bool HasQuantifier(const qog_Quantifier *) const override { return false; }
    a_dfe_set *ExpressionSet(int) override { return nullptr; }
    a_dfe_set *ExistingExpressionSet(int) const override { return nullptr; }
    bool AcceptsOuterReference(const dfe_Base *) const override { return false; }
    qog_DTB *Representative() const override { return stands_for; }
    qog_DTB *stands_for = nullptr;
};
class Computing final : public qog_ComputingObject {
public:
    int ObjectType() const override { return 2; }
    a_ptr_vector *Aggregates() override { return &list; }
    a_ptr_vector list;
};

// A manager whose aggregates belong to the block it is told.
struct BlockManager final : dfe_BuildManagerSimple {
    using dfe_BuildManagerSimple::dfe_BuildManagerSimple;
    qog_DTB *GetAggregateContext() override { return block; }
    qog_DTB *block = nullptr;
};

struct AggBuild {
    RequestHeap owner;
    dfe_BuildHeap *heap;
    BlockManager manager;
    dfe_ExprBuilder builder;
    explicit AggBuild(Connection *conn)
        : heap(dfe_heap_for_statement(owner.owner(), conn, nullptr)), manager(heap), builder(&manager) {}
    ~AggBuild() { dfe_heap_destroy(heap); }
};

const uint8_t kAny1[8] = {0, 22, 22, 22, 0, 22, 22, 22};

dfe_Base *int_constant(dfe_ExprBuilder &b, int32_t x) {
    a_value v;
    val_init(v);
    val_set_data(v, uint32_t(x), 0, 5, false);
    return b.BuildConstant(v);
}

// An aggregate of the class over one argument (none for COUNT(*)), with
// the domain code and operation code its factory would give it.
template <class T>
T *aggregate(dfe_ExprBuilder &b, const a_dfe_meta *meta, dfe_Base *arg, int domain, uint32_t opcode,
             uint8_t flags = 0) {
    T *n = static_cast<T *>(T::Create(b.Heap()));
    dfe_BuildArgs args{};
    args.count = arg != nullptr ? 1 : 0;
    args.children[0] = arg;
    args.domain = domain;
    args.opcode = opcode;
    args.meta = meta;
    n->aggFlags = flags;
    n->Init(&b, args);
    return n;
}

TEST(Aggregates, NullabilityCodesAndEquality) {
    OnRequest rq;
    AggBuild b(&rq.conn);
    Block block1, block2;
    b.manager.block = &block1;
    static const dfe_SimpleMeta count("count", 5, kAny1, 1, 105, nullptr, 0, 30);
    static const dfe_SimpleMeta sum("sum", 5, kAny1, 1, 126, nullptr, 0, 197);
    static const dfe_SimpleMeta max("max", 5, kAny1, 1, 132, nullptr, 0, 111);
    static const dfe_SimpleMeta min("min", 5, kAny1, 1, 133, nullptr, 0, 112);
    static const dfe_SimpleMeta first("first_value", 5, kAny1, 1, 118, nullptr, 0, 70);
    dfe_Base *x = int_constant(b.builder, 4);
    // COUNT(*) and COUNT(x) never nullable, the others always.
    EXPECT_FALSE(aggregate<dfe_Count>(b.builder, &count, nullptr, 5, 104)->IsNullable());
    EXPECT_FALSE(aggregate<dfe_Count>(b.builder, &count, x, 5, 105)->IsNullable());
    EXPECT_TRUE(aggregate<dfe_Sum>(b.builder, &sum, x, 5, 126)->IsNullable());
    EXPECT_TRUE(aggregate<dfe_MinMax>(b.builder, &max, x, 5, 132)->IsNullable());
    EXPECT_TRUE(aggregate<dfe_FirstLast>(b.builder, &first, x, 5, 118)->IsNullable());
    // Codes under the inverse flag: COUNT 104-107 +4, SUM 126-128 +3, others kept.
    for (uint32_t op = 103; op <= 108; op++) {
        const bool changes = op >= 104 && op <= 107;
        EXPECT_EQ(aggregate<dfe_Count>(b.builder, &count, x, 5, op, DFE_AGG_INVERSE)->GetOpcode(),
                  changes ? op + 4 : op);
        EXPECT_EQ(aggregate<dfe_Count>(b.builder, &count, x, 5, op)->GetOpcode(), op);
    }
    for (uint32_t op = 125; op <= 129; op++) {
        const bool changes = op >= 126 && op <= 128;
        EXPECT_EQ(aggregate<dfe_Sum>(b.builder, &sum, x, 5, op, DFE_AGG_INVERSE)->GetOpcode(), changes ? op + 3 : op);
    }
    // FIRST/LAST skipping NULLs: 118 and 119 become 120 and 121; the copy
    // keeps the variant; Init clears it.
    for (uint32_t op = 116; op <= 120; op++) {
        dfe_FirstLast *f = aggregate<dfe_FirstLast>(b.builder, &first, x, 5, op);
        EXPECT_EQ(f->variant & DFE_AGG_SKIP_NULLS, 0);
        f->variant |= DFE_AGG_SKIP_NULLS;
        const uint32_t want = op == 118 || op == 119 ? op + 2 : op;
        EXPECT_EQ(f->GetOpcode(), want);
        EXPECT_EQ(f->Clone(b.heap, 0)->GetOpcode(), want);
    }
    // MAX 1, MIN 4; different variants are not equal.
    dfe_MinMax *mx = aggregate<dfe_MinMax>(b.builder, &max, x, 5, 132);
    dfe_MinMax *mn = aggregate<dfe_MinMax>(b.builder, &min, x, 5, 132);
    EXPECT_EQ(mx->variant, DFE_AGG_MAX);
    EXPECT_EQ(mn->variant, DFE_AGG_MIN);
    // Equality: one block, same DISTINCT and inverse bits, no computing link.
    dfe_Count *c1 = aggregate<dfe_Count>(b.builder, &count, x, 5, 105);
    dfe_Count *c2 = aggregate<dfe_Count>(b.builder, &count, x, 5, 105);
    dfe_Count *cd = aggregate<dfe_Count>(b.builder, &count, x, 5, 105, DFE_AGG_DISTINCT);
    b.manager.block = &block2;
    dfe_Count *other_block = aggregate<dfe_Count>(b.builder, &count, x, 5, 105);
    b.manager.block = nullptr;
    dfe_Count *no_block = aggregate<dfe_Count>(b.builder, &count, x, 5, 105);
    EXPECT_EQ(c1->GetAggregateContext(), &block1);
    EXPECT_TRUE(c1->Equivalent(c2, 0));
    EXPECT_FALSE(c1->Equivalent(cd, 0));
    EXPECT_TRUE(cd->IsAggregateFlagged());
    EXPECT_FALSE(c1->Equivalent(other_block, 0));
    // Blocks compare through the block standing for them: block2 merged
    // into block1, then both into a third.
    block2.stands_for = &block1;
    EXPECT_TRUE(c1->Equivalent(other_block, 0));
    EXPECT_TRUE(other_block->Equivalent(c1, 0));
    Block block3;
    block1.stands_for = &block3;
    block2.stands_for = &block3;
    EXPECT_TRUE(c1->Equivalent(other_block, 0));
    block1.stands_for = nullptr;
    EXPECT_FALSE(c1->Equivalent(other_block, 0));
    block2.stands_for = nullptr;
    EXPECT_FALSE(no_block->Equivalent(aggregate<dfe_Count>(b.builder, &count, x, 5, 105), 0));
    EXPECT_TRUE(no_block->EqualShallow(no_block, 0));
    EXPECT_FALSE(mx->Equivalent(mn, 0));
    // A linked aggregate is no aggregate and equals no other; released links.
    Computing object;
    qog_ComputingObject *computing = &object;
    EXPECT_TRUE(c2->IsAggregate());
    c2->SetComputedCopy(computing);
    EXPECT_FALSE(c2->IsAggregate());
    EXPECT_TRUE(c2->HasComputedCopy());
    EXPECT_FALSE(c1->Equivalent(c2, 0));
    dfe_Base *copy = c2->Clone(b.heap, 0);
    ASSERT_TRUE(copy->IsA(DFE_KIND_Aggregate));
    EXPECT_EQ(copy->GetComputedCopy(), computing);
    // The copy joins the list of aggregates the object computes.
    ASSERT_EQ(object.list.get_count(), 1u);
    EXPECT_EQ(object.list.get(0), copy);
    EXPECT_EQ(copy->GetAggregateContext(), &block1);
    c2->ReleaseOptimizerLinks();
    EXPECT_EQ(c2->GetComputedCopy(), nullptr);
    EXPECT_EQ(c2->GetAggregateContext(), nullptr);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

TEST(Aggregates, AsAggregateResultPerKind) {
    OnRequest rq;
    AggBuild b(&rq.conn);
    Block block;
    b.manager.block = &block;
    StandinBuiltin sum_builtin("sum", 197, dfe_Sum::Create, 7, 1, 126);
    StandinBuiltin max_builtin("max", 111, dfe_MinMax::Create, 5, 1, 132);
    StandinBuiltin min_builtin("min", 112, dfe_MinMax::Create, 5, 1, 133);
    static const dfe_SimpleMeta count("count", 5, kAny1, 1, 105, nullptr, 0, 30);
    dfe_Base *x = int_constant(b.builder, 4);
    dfe_Count *c = aggregate<dfe_Count>(b.builder, &count, x, 5, 105, DFE_AGG_DISTINCT);
    c->initKind = DFE_AGG_INIT_ZERO;  // as the COUNT factory gives it
    dfe_Base *r = c->AsAggregateResult(&b.builder);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->GetKind(), DFE_KIND_Sum);
    auto *s = static_cast<dfe_Sum *>(r);
    EXPECT_EQ(s->Child(0), c);
    EXPECT_EQ(s->initKind, DFE_AGG_INIT_ZERO);  // the combined count of no rows is 0
    EXPECT_EQ(s->GetAggregateContext(), &block);
    EXPECT_TRUE(s->IsAggregateFlagged());
    dfe_Base *rr = s->AsAggregateResult(&b.builder);
    ASSERT_EQ(rr->GetKind(), DFE_KIND_Sum);
    EXPECT_EQ(rr->Child(0), s);
    dfe_MinMax *mx = aggregate<dfe_MinMax>(b.builder, &max_builtin.meta, x, 5, 132);
    dfe_MinMax *mn = aggregate<dfe_MinMax>(b.builder, &min_builtin.meta, x, 5, 133);
    dfe_Base *mxr = mx->AsAggregateResult(&b.builder), *mnr = mn->AsAggregateResult(&b.builder);
    ASSERT_EQ(mxr->GetKind(), DFE_KIND_MinMax);
    ASSERT_EQ(mnr->GetKind(), DFE_KIND_MinMax);
    EXPECT_EQ(static_cast<dfe_MinMax *>(mxr)->variant, DFE_AGG_MAX);
    EXPECT_EQ(static_cast<dfe_MinMax *>(mnr)->variant, DFE_AGG_MIN);
    EXPECT_EQ(mxr->Child(0), mx);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

// Every kind for every domain: the value stored can be read (NULL, a zero
// of the type, an empty string) and combined with itself (added, appended,
// compared) without touching memory it does not own.
TEST(Aggregates, StartingValuesOfEveryKindForEveryDomain) {
    OnRequest rq;
    AggBuild b(&rq.conn);
    static const dfe_SimpleMeta sum("sum", 5, kAny1, 1, 126, nullptr, 0, 197);
    const void *anchor = b.heap->allocationOwner;
    for (int code = 1; code < DTYPE_COUNT; code++) {
        for (int kind = 0; kind <= 3; kind++) {
            const std::string what = "domain " + std::to_string(code) + " kind " + std::to_string(kind);
            dfe_Sum *n = aggregate<dfe_Sum>(b.builder, &sum, nullptr, code, 126);
            n->initKind = kind;
            dfv_RowValuesSmall row(1);
            dfe_aggregate_init_value(n, &row, 0, anchor);
            a_value v;
            val_init(v);
            row.GetValue(0, v);
            const int representation = dtype_class(dtype_class_of(code)).representation;
            if (kind == 3) {
                EXPECT_FALSE(row.IsDefined(0) && !v.null) << what;  // nothing stored
            } else if (kind == 0) {
                EXPECT_TRUE(v.null) << what;
                EXPECT_EQ(v.domain, code) << what;
            } else if (kind == 2) {
                ASSERT_FALSE(v.null) << what;
                EXPECT_EQ(val_string_length(v), 0u) << what;
            } else {
                ASSERT_FALSE(v.null) << what;
                EXPECT_EQ(v.domain, code) << what;
                if (representation == DTYPE_PACKED_DECIMAL) {
                    // A real zero: added to itself through the sum kernel.
                    int result_null = 0;
                    dfe_eval_context ctx;
                    dfe_eval_context_init(&ctx, b.heap, anchor, b.builder.Options(), &result_null);
                    a_value args[2], out;
                    val_init(args[0]);
                    val_init(args[1]);
                    val_init(out);
                    val_copy(args[0], v);
                    val_copy(args[1], v);
                    ASSERT_TRUE(dfe_kernel_run(8, args, &ctx, v.prec_scale, nullptr, code, v.prec_scale, out)) << what;
                    char text[40];
                    ASSERT_GT(dec_to_text(reinterpret_cast<const a_numeric_buffer *>(out.word0)->payload, text, 39), 0);
                    EXPECT_STREQ(text, "0") << what;
                    val_release(args[0]);
                    val_release(args[1]);
                    val_release(out);
                } else if (representation == DTYPE_STRING) {
                    // Read through its bytes and appended to a new string.
                    EXPECT_EQ(val_string_length(v), 0u) << what;
                    ASSERT_NE(val_get_bytes(v), nullptr) << what;
                    std::string bytes(reinterpret_cast<const char *>(val_get_bytes(v)), val_string_length(v));
                    bytes += "ab";
                    a_value joined;
                    val_init(joined);
                    ASSERT_TRUE(val_set_cstr_temp(joined, anchor, bytes.c_str(), 15)) << what;
                    EXPECT_EQ(val_string_length(joined), 2u) << what;
                    val_release(joined);
                } else {
                    EXPECT_EQ(v.word0, 0u) << what;
                    EXPECT_EQ(v.word1, 0u) << what;
                }
            }
            if (kind != 3 && !v.null) {
                EXPECT_EQ(val_compare(v, v), 2) << what;
            }
            val_release(v);
        }
    }
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

// The window operators' rows: running counts inserted before rank and sum
// (linked as they are), the moving-window mark on SUM and COUNT only,
// starting values into a row, and flattening to aggregates.
TEST(Aggregates, WindowRows) {
    OnRequest rq;
    AggBuild b(&rq.conn);
    Block block;
    b.manager.block = &block;
    // COUNT of an argument or of rows.
    StandinBuiltin count_builtin("count", 30, dfe_Count::Create, 5, 1, 105, DFE_OVERLOAD_VARIABLE_COUNT);
    static const dfe_SimpleMeta rank("rank", 5, kAny1, 0, 290, nullptr, 0, 147);
    static const dfe_SimpleMeta sum("sum", 5, kAny1, 1, 126, nullptr, 0, 197);
    static const dfe_SimpleMeta max("max", 5, kAny1, 1, 132, nullptr, 0, 111);
    dfe_Base *x = int_constant(b.builder, 4);
    dfe_Aggregate *r = aggregate<dfe_Aggregate>(b.builder, &rank, nullptr, 5, 290);
    dfe_Sum *s1 = aggregate<dfe_Sum>(b.builder, &sum, x, 5, 126);
    dfe_MinMax *m = aggregate<dfe_MinMax>(b.builder, &max, x, 5, 132);
    Computing object;
    s1->SetComputedCopy(&object);
    a_dfe_row *plain = a_dfe_row::create(b.heap, 1);
    plain->set_node(0, m);
    EXPECT_EQ(b.builder.InsertRunningCounts(plain), plain);  // nothing needs a count
    a_dfe_row *row = a_dfe_row::create(b.heap, 3);
    row->set_node(0, m);
    row->set_node(1, s1);
    row->set_node(2, r);
    a_dfe_row *out = b.builder.InsertRunningCounts(row);
    ASSERT_FALSE(err_pending()) << error_text(rq);
    ASSERT_EQ(out->get_count(), 5u);
    EXPECT_EQ(out->node(0), m);
    ASSERT_EQ(out->node(1)->GetKind(), DFE_KIND_Count);
    EXPECT_EQ(out->node(1)->Child(0), x);  // the count of sum's argument
    EXPECT_EQ(out->node(1)->GetComputedCopy(), &object);
    EXPECT_EQ(out->node(2), s1);
    ASSERT_EQ(out->node(3)->GetKind(), DFE_KIND_Count);
    EXPECT_EQ(out->node(3)->ChildCount(), 0u);  // rank has no argument: a count of rows
    EXPECT_EQ(out->node(4), r);
    // The mark: SUM and COUNT get the inverse form until another element.
    a_dfe_row *sc = a_dfe_row::create(b.heap, 2);
    sc->set_node(0, out->node(1));
    sc->set_node(1, s1);
    EXPECT_TRUE(b.builder.MarkSumCountForMovingWindow(sc, true));
    EXPECT_EQ(out->node(1)->GetOpcode(), 109u);
    EXPECT_EQ(s1->GetOpcode(), 129u);
    EXPECT_TRUE(b.builder.MarkSumCountForMovingWindow(sc, false));
    EXPECT_EQ(s1->GetOpcode(), 126u);
    a_dfe_row *mixed = a_dfe_row::create(b.heap, 3);
    mixed->set_node(0, s1);
    mixed->set_node(1, m);
    mixed->set_node(2, out->node(1));
    EXPECT_FALSE(b.builder.MarkSumCountForMovingWindow(mixed, true));
    EXPECT_EQ(s1->GetOpcode(), 129u);               // before the other element: marked
    EXPECT_EQ(out->node(1)->GetOpcode(), 105u);     // after it: not
    // Starting values: COUNT's zero, SUM's NULL.
    static_cast<dfe_Aggregate *>(out->node(1))->initKind = DFE_AGG_INIT_ZERO;
    a_dfe_row *aggs = a_dfe_row::create(b.heap, 2);
    aggs->set_node(0, out->node(1));
    aggs->set_node(1, s1);
    dfv_RowValuesSmall values(3);
    b.builder.InitAggregateAccumulators(aggs, &values, 0, 1);
    EXPECT_FALSE(values.IsNull(1));
    EXPECT_EQ(values.GetInt32(1), 0u);
    EXPECT_TRUE(values.IsNull(2));
    // Flattening: the first element kept, the rest replaced by their
    // aggregates, each once.
    dfe_Base *sum_plus = b.builder.BuildAdd(s1, m);
    dfe_Base *again = b.builder.BuildMultiply(m, int_constant(b.builder, 2));
    a_dfe_row *exprs = a_dfe_row::create(b.heap, 3);
    exprs->set_node(0, sum_plus);
    exprs->set_node(1, sum_plus);
    exprs->set_node(2, again);
    // A linked SUM is computed elsewhere: no leaf.
    a_dfe_row *linked = b.builder.FlattenToLeaves(exprs, 1, false);
    ASSERT_EQ(linked->get_count(), 2u);
    EXPECT_EQ(linked->node(1), m);
    s1->SetComputedCopy(nullptr);
    a_dfe_row *flat = b.builder.FlattenToLeaves(exprs, 1, true);
    ASSERT_EQ(flat->get_count(), 3u);
    EXPECT_EQ(flat->node(0), sum_plus);
    EXPECT_EQ(flat->node(1), s1);
    EXPECT_EQ(flat->node(2), m);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

TEST(Aggregates, ForXmlStepIsTheInstalledOne) {
    EXPECT_EQ(forxml_step(nullptr, 0), 0u);  // no XML processing installed: an error
    dfe_set_forxml_step([](void *, uint64_t state) -> uint64_t { return state + 1; });
    EXPECT_EQ(forxml_step(nullptr, 41), 42u);
    dfe_set_forxml_step(nullptr);
}

}  // namespace
