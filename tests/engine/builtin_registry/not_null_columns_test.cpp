// The columns a predicate list proves not NULL, for predicates written in
// SQL over one table and built by the expression builder: conjunctions and
// NULL-rejecting predicates prove their columns; OR, IS NULL, NOT,
// COALESCE, CASE/IF and values computed above a column prove none; columns
// of another quantifier leave the vector alone.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/builtins/not_null_columns.h"
#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_row.h"
#include "engine/search/qog_quantifier.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "utils/containers/a_bit_vector.h"

namespace {

// Each instance returns the same hash key, 7, so two quantifiers can be told apart only by
// something other than the key. The last test relies on this when it asks about a second
// quantifier.
struct Quant final : qog_Quantifier {
    int QuantifierKind() const override { return 1; }
    qog_DTB *OwningBlock() const override { return nullptr; }
    bool IsNullSupplying() const override { return false; }
    uint32_t GetHashKey() const override { return 7; }
};

// Table t (c, d, n, s) read through one quantifier: column numbers 0-3.
struct Table {
    std::map<std::string, a_column_def *> columns;
    Quant q;
    // Ids count from 1 and column numbers from 0: "c" gets id 1, number 0 and object id 101, and
    // "s" gets 4, 3 and 104.
    Table() {
        const struct {
            const char *name;
            uint32_t code;
        } cols[] = {{"c", 5}, {"d", 5}, {"n", 5}, {"s", 15}};
        uint32_t id = 1;
        for (const auto &c : cols) {
            auto *col = new a_column_def(nullptr);
            col->column_id_ = id;
            col->column_number_ = id - 1;
            // The increment sits in the last use of id, because the two assignments above need the
            // value before it.
            col->object_id = 100 + id++;
            col->domain.code = c.code;
            if (c.code == 15) col->domain.length = 20;
            // All four columns are marked nullable, so a column reported as proven owes that to
            // the predicate and not to its declaration.
            col->flags_a |= COL_A_NULLS;
            columns[c.name] = col;
        }
    }
    // The map holds plain pointers from new, so the table frees them here. Copying is deleted
    // because a copy would free them twice.
    ~Table() {
        for (auto &c : columns) delete c.second;
    }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
};

struct TableManager final : dfe_BuildManagerSimple {
    Table *table;
    TableManager(dfe_BuildHeap *h, Table *t) : dfe_BuildManagerSimple(h), table(t) {}
    // An unknown name gives nullptr. A known one becomes a read through the address of the table's
    // own q, the same pointer the tests hand to proven().
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        auto it = table->columns.find(static_cast<const pa_ColumnRef *>(column)->name);
        if (it == table->columns.end()) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), it->second, &table->q, nullptr));
    }
};

// Member order matters: heap is made from owner and rq, manager from heap and table, and builder
// from manager, so each must be declared after what it uses.
struct TableBuild {
    OnRequest rq;
    Table table;
    RequestHeap owner;
    dfe_BuildHeap *heap;
    TableManager manager;
    dfe_ExprBuilder builder;
    TableBuild()
        : heap(dfe_heap_for_statement(owner.owner(), &rq.conn, nullptr)), manager(heap, &table), builder(&manager) {}
    // The destructor body runs before any member is destroyed, so owner and rq still exist while
    // the heap goes.
    ~TableBuild() { dfe_heap_destroy(heap); }
    TableBuild(const TableBuild &) = delete;
    TableBuild &operator=(const TableBuild &) = delete;

    // The parse tree ends with this function, while the returned node lives on until the heap is
    // destroyed. An error is only recorded as a failure, so the result can still be null.
    dfe_Base *build(const std::string &text) {
        Parsed p(text, kSearchCondition);
        dfe_Base *n = builder.BuildExpr(p.node());
        EXPECT_FALSE(err_pending()) << text << ": " << error_text(rq);
        return n;
    }
    // The proven columns of the predicates, as their names.
    std::string proven(const std::vector<dfe_Base *> &preds, qog_Quantifier *q) {
        a_dfe_row *row = a_dfe_row::create(heap, uint32_t(preds.size()));
        for (size_t i = 0; i < preds.size(); ++i) row->set_node(uint32_t(i), preds[i]);
        // One bit for each column number, 0 to 3; a fifth column would need a larger vector. The
        // bits start cleared because a quantifier that matches nothing leaves them as they were.
        a_bit_vector bits(4);
        bits.clear_all();
        dfe_compute_not_null(row, q, &bits);
        a_dfe_row::destroy(row);
        std::string out;
        // Names are joined in this fixed order, so expected strings follow it too, whatever order
        // the predicates come in.
        for (const char *name : {"c", "d", "n", "s"})
            if (bits.test(table.columns[name]->column_number())) out += name;
        return out;
    }
};

TEST(NotNullColumns, WhatEachPredicateProves) {
    // In the case with (n = 1 OR n = 2), n stays unproven although both branches reject NULL,
    // since nothing is collected through an OR.
    const struct {
        const char *where;
        const char *proven;
    } cases[] = {
        {"c = 5", "c"},
        {"c = 5 AND d > 0", "cd"},
        {"c = c", "c"},
        {"c BETWEEN 1 AND d", "cd"},
        {"s >= 'ab' AND s < 'ac'", "s"},
        {"c < d AND (n = 1 OR n = 2)", "cd"},
        {"c = 1 AND (d = 1 AND s = 'x')", "cds"},
        // Nothing is proven through these.
        {"c IS NULL OR d > 0", ""},
        {"c = 1 OR d = 1", ""},
        {"c IS NULL", ""},
        {"c IS NOT NULL OR n = 1", ""},
        {"NOT (c IS NULL AND d = 1)", ""},
        {"IF c > 1 THEN 1 ELSE 0 ENDIF = 1", ""},
        {"(CASE WHEN c > 1 THEN d ELSE 0 END) = 1", ""},
        {"(c = 1) IS UNKNOWN", ""},
    };
    for (const auto &c : cases) {
        TableBuild b;
        dfe_Base *p = b.build(c.where);
        ASSERT_NE(p, nullptr) << c.where;
        EXPECT_EQ(b.proven({p}, &b.table.q), c.proven) << c.where;
    }
}

// COALESCE lets a NULL column through: only the other operand is proven.
TEST(NotNullColumns, CoalesceProvesNone) {
    TableBuild b;
    // The node is made by hand with Create, Init and FinishNode, in that order; domain 5 matches
    // the integer columns.
    auto coalesce = [&b](std::vector<dfe_Base *> kids) {
        dfe_Base *n = dfe_Coalesce::Create(b.heap);
        dfe_BuildArgs args{};
        args.count = uint32_t(kids.size());
        for (size_t i = 0; i < kids.size(); ++i) args.children[i] = kids[i];
        args.domain = 5;
        n->Init(&b.builder, args);
        return b.builder.FinishNode(n);
    };
    // The column reads are taken from small comparisons, which relies on the column being the
    // first child.
    dfe_Base *c = b.build("c = 1")->Child(0);
    dfe_Base *d = b.build("d = 1")->Child(0);
    dfe_Base *n = b.build("n = 1")->Child(0);
    a_value v;
    val_init(v);
    val_set_int32(v, 5, 0);
    dfe_Base *zero = b.builder.BuildConstant(v);
    // c and d occur only inside the COALESCE, while n is a direct operand, so just n is expected.
    dfe_Base *p = b.builder.BuildCompare(coalesce({c, d}), n, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.proven({p}, &b.table.q), "n");
    EXPECT_EQ(b.proven({b.builder.BuildCompare(coalesce({c, zero}), d, 2)}, &b.table.q), "d");
}

// The list is a conjunction: each predicate adds its columns; reads through
// another quantifier set nothing.
TEST(NotNullColumns, ListsAndOtherQuantifiers) {
    TableBuild b;
    // The null entry must be skipped without ending the list or clearing what c and s have set.
    EXPECT_EQ(b.proven({b.build("c = 1"), b.build("s >= 'ab'"), nullptr}, &b.table.q), "cs");
    Quant other;
    EXPECT_EQ(b.proven({b.build("c = 1 AND d = 2")}, &other), "");
}

}  // namespace
