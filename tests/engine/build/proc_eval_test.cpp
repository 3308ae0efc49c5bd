// The procedure evaluation context: values converted to data types (only
// relabelled where the representation already fits) and to typed domains,
// assignments to variables and row columns, and evaluations that leave the
// context's heap as they found it.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_proc_eval.h"
#include "engine/expr/dfe_base.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"

namespace {

// A context as procedure code makes it: a heap for the connection that
// folds nothing, a procedure manager over it, the context's builder.
struct Proc {
    RequestHeap owner;
    dfe_BuildHeap *heap;
    dfe_BuildManagerProc manager;
    dfe_ProcEvalContext ctx{};
    explicit Proc(Connection *conn) : heap(dfe_heap_create(owner.owner(), conn)), manager(heap) {
        dfe_heap_set_no_folding(heap, true);
        ctx.owner = owner.owner();
        dfe_proc_eval_init(&ctx, &manager);
    }
    ~Proc() {
        dfe_proc_eval_fini(&ctx);
        dfe_heap_destroy(heap);
    }
    uint32_t nodes() const {
        return dfe_heap_list_length(heap, 0) + dfe_heap_list_length(heap, 2) + dfe_heap_list_length(heap, 3);
    }
};

struct Variable final : dfe_ProcVariable {
    a_dfe_domain domain;
    a_value value;
    int stores = 0;
    Variable(int code, int length, int scale) {
        dfe_domain_init(&domain, code, length, scale, 0);
        val_init(value);
    }
    ~Variable() { val_release(value); }
    const a_dfe_domain &Domain() const override { return domain; }
    void Store(const a_value &v) override {
        val_release(value);
        val_init(value);
        val_copy(value, v);
        stores++;
    }
};

a_value int_value(int code, uint32_t word) {
    a_value v;
    val_init(v);
    val_set_data(v, word, 0, code, false);
    return v;
}

TEST(ProcEval, TheContextStartsNullAndKeepsItsOwnerAndStatement) {
    OnRequest rq;
    Proc p(&rq.conn);
    EXPECT_TRUE(p.ctx.value.null);
    EXPECT_TRUE(p.ctx.value.defined);
    EXPECT_EQ(p.ctx.value.prec_scale, 0);
    ASSERT_NE(p.ctx.builder, nullptr);
    EXPECT_EQ(p.ctx.builder->Heap(), p.heap);
    EXPECT_EQ(dfe_proc_eval_owner(&p.ctx), p.owner.owner());
    int statement = 0;
    dfe_proc_eval_set_statement(&p.ctx, &statement);
    EXPECT_EQ(dfe_proc_eval_statement(&p.ctx), &statement);
    EXPECT_EQ(p.manager.procedureStatement, &statement);
    dfe_proc_eval_set_owner(&p.ctx, &statement);
    EXPECT_EQ(dfe_proc_eval_owner(&p.ctx), &statement);
}

TEST(ProcEval, ConversionsToADataType) {
    OnRequest rq;
    Proc p(&rq.conn);
    // Small integers going to int and values of the target's class are only
    // relabelled: the data words stay.
    const struct {
        int from, to;
        uint32_t word;
    } relabel[] = {{3, 5, 0xFFFFFFFEu}, {1, 5, 1}, {2, 5, 200}, {4, 5, 65535}, {5, 5, 7}};
    for (const auto &c : relabel) {
        SCOPED_TRACE(c.from);
        a_value in = int_value(c.from, c.word), out;
        val_init(out);
        EXPECT_EQ(dfe_convert_value(&p.ctx, out, c.to, in), 1);
        EXPECT_EQ(out.domain, c.to);
        EXPECT_EQ(out.word0, c.word);
        val_release(out);
    }
    a_value s, out;
    val_init(s);
    val_init(out);
    ASSERT_TRUE(val_set_cstr_temp(s, p.owner.owner(), "42", 15));
    EXPECT_EQ(dfe_convert_value(&p.ctx, out, 14, s), 1);  // varchar to char: one class
    EXPECT_EQ(out.domain, 14);
    EXPECT_EQ(out.word0, s.word0);  // the same string, shared
    EXPECT_EQ(dfe_convert_value(&p.ctx, out, 5, s), 1);  // converted
    EXPECT_EQ(out.domain, 5);
    EXPECT_EQ(uint32_t(out.word0), 42u);
    val_release(out);
    val_release(s);
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

TEST(ProcEval, AssignmentsConvertToTheTargetsDomain) {
    OnRequest rq;
    Proc p(&rq.conn);
    Variable v(3, -1, 0);  // smallint
    a_value in = int_value(5, 1234);
    EXPECT_EQ(dfe_assign_variable(&p.ctx, &v, in), 1);
    EXPECT_EQ(v.stores, 1);
    EXPECT_EQ(v.value.domain, 3);
    EXPECT_EQ(uint32_t(v.value.word0) & 0xFFFF, 1234u);
    // A row column as the target.
    dfv_RowValuesSmall row(2);
    a_dfe_assign_target target{nullptr, &row, 1, {}};
    dfe_domain_init(&target.domain, 7, -1, 0, 0);  // bigint
    EXPECT_EQ(dfe_assign_target(&p.ctx, target, in), 1);
    a_value got;
    val_init(got);
    row.PeekValue(1, got);
    EXPECT_EQ(got.domain, 7);
    EXPECT_EQ(uint32_t(got.word0), 1234u);
    EXPECT_EQ(got.word1, 0u);
    // A variable as the target goes the variable's way.
    a_dfe_assign_target to_variable{&v, nullptr, 0, {}};
    a_value other = int_value(5, 77);
    EXPECT_EQ(dfe_assign_target(&p.ctx, to_variable, other), 1);
    EXPECT_EQ(v.stores, 2);
    EXPECT_EQ(uint32_t(v.value.word0) & 0xFFFF, 77u);
}

TEST(ProcEval, EvaluationsLeaveTheHeapAsItWas) {
    OnRequest rq;
    Proc p(&rq.conn);
    const uint32_t before = p.nodes();
    const struct {
        const char *text;
        uint32_t value;
    } cases[] = {{"1 + 2", 3}, {"(4 * 5) - 1", 19}};
    for (int round = 0; round < 2; round++) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.text);
            Parsed e(c.text);
            dfe_Base *n = p.ctx.builder->BuildExpr(e.node());
            ASSERT_FALSE(err_pending()) << error_text(rq);
            EXPECT_GT(p.nodes(), before);  // nothing folded while building
            a_dfe_domain big;
            dfe_domain_init(&big, 7, -1, 0, 0);
            a_value out;
            val_init(out);
            EXPECT_NE(dfe_eval_to_domain(&p.ctx, out, &big, n, nullptr), 0);
            EXPECT_FALSE(out.null);
            EXPECT_EQ(out.domain, 7);
            EXPECT_EQ(uint32_t(out.word0), c.value);
            EXPECT_EQ(p.nodes(), before);
            val_release(out);
        }
    }
}

TEST(ProcEval, APendingErrorEvaluatesNothing) {
    OnRequest rq;
    Proc p(&rq.conn);
    Parsed e("2 * 3");
    dfe_Base *n = p.ctx.builder->BuildExpr(e.node());
    ASSERT_FALSE(err_pending());
    const uint32_t built = p.nodes();
    err_raise(632, "x");
    a_value out = int_value(5, 9);
    EXPECT_EQ(dfe_eval_to_domain(&p.ctx, out, nullptr, n, nullptr), 0);
    EXPECT_TRUE(out.null);
    EXPECT_EQ(p.nodes(), built);  // nothing released, nothing evaluated
    rq.clear();
}

}  // namespace
