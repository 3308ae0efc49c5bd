// A table of columns of several types read through one quantifier, a
// manager that resolves references to them, and a builder over it.
#pragma once

#include <map>
#include <string>

#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_row.h"
#include "engine/search/qog_quantifier.h"
#include "tests/engine/build/build_support.h"

namespace column_fixture {

// Turns SQL text into expression nodes over a fixed set of columns. Branches ties the parts
// together: build parses the text and hands the tree to the builder, which passes column
// references to ColumnManager; the manager looks the name up in Columns and returns a finished
// field read through the single Quant stored there. Nodes are built on the heap that Branches
// destroys, so none may be used after it.
struct Quant final : qog_Quantifier {
    int QuantifierKind() const override { return 1; }
    qog_DTB *OwningBlock() const override { return nullptr; }
    bool IsNullSupplying() const override { return false; }
    uint32_t GetHashKey() const override { return 11; }
};

// Columns by name: domain code, length, whether NULL is allowed.
struct Columns {
    std::map<std::string, a_column_def *> columns;
    Quant q;
    Columns() {
        const struct {
            const char *name;
            uint32_t code;
            int32_t length;
            bool nulls;
        } cols[] = {{"i", 5, 0, true},    {"n", 5, 0, false},   {"s", 15, 20, true}, {"w", 15, 40, false},
                    {"m", 3, 0, false},   {"dt", 26, 0, true},  {"tm", 25, 0, true}, {"u", 24, 0, true},
                    {"bn", 22, 8, true},  {"ns", 19, 10, true}, {"dc", 10, 0, true}};
        uint32_t id = 1;
        for (const auto &c : cols) {
            auto *col = new a_column_def(nullptr);
            col->column_id_ = id;
            // The id is used and then raised, so "i" gets column_id_ 1 and object_id 301, and
            // "dc", the eleventh, gets 11 and 311.
            col->object_id = 300 + id++;
            col->domain.code = c.code;
            // A 0 in the table leaves the length as the column's constructor set it.
            if (c.length > 0) col->domain.length = c.length;
            if (c.nulls) col->flags_a |= COL_A_NULLS;
            columns[c.name] = col;
        }
    }
    ~Columns() {
        for (auto &c : columns) delete c.second;
    }
    // The map owns its columns through raw pointers, so a copy would delete them a second time.
    Columns(const Columns &) = delete;
    Columns &operator=(const Columns &) = delete;
};

struct ColumnManager final : dfe_BuildManagerSimple {
    Columns *table;
    ColumnManager(dfe_BuildHeap *h, Columns *t) : dfe_BuildManagerSimple(h), table(t) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        auto it = table->columns.find(static_cast<const pa_ColumnRef *>(column)->name);
        if (it == table->columns.end()) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), it->second, &table->q, nullptr));
    }
};

struct Branches {
    OnRequest &rq;
    Columns table;
    RequestHeap owner;
    dfe_BuildHeap *heap;
    ColumnManager manager;
    dfe_ExprBuilder builder;
    // Members are initialised in declaration order, and this list relies on it: owner feeds the
    // heap, heap and table feed the manager, and the manager feeds the builder.
    explicit Branches(OnRequest &r)
        : rq(r), heap(dfe_heap_for_statement(owner.owner(), &r.conn, nullptr)), manager(heap, &table), builder(&manager) {}
    ~Branches() { dfe_heap_destroy(heap); }
    Branches(const Branches &) = delete;
    Branches &operator=(const Branches &) = delete;
    dfe_Base *build(const std::string &text, int kind = kExpression) {
        Parsed p(text, kind);
        dfe_Base *n = builder.BuildExpr(p.node());
        EXPECT_FALSE(err_pending()) << text << ": " << error_text(rq);
        return n;
    }
    a_dfe_row *row(std::initializer_list<const char *> texts) {
        a_dfe_row *r = a_dfe_row::create(heap, static_cast<uint32_t>(texts.size()));
        uint32_t i = 0;
        for (const char *t : texts) r->set_node(i++, build(t));
        return r;
    }
};

}  // namespace column_fixture
