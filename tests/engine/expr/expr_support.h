// What the expression-node tests share: a build heap that numbers what it
// adopts and notices a second adoption, a builder, a query block, and stand-in node classes for the kinds whose
// own classes are not built yet (each answers its kind through
// DFE_NODE_KIND, so the kind tests, visits and forwarding are the real
// ones).
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <new>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_structural.h"
#include "engine/optimizer/qog_block.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/search/qog_quantifier.h"
#include "engine/store/heap.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/support/current_request.h"

namespace expr_test {

// A build heap in an engine heap of its own: Adopt numbers the node and
// links it; a node adopted twice is counted, not linked again.
class TestHeap final : public dfe_BuildHeap {
public:
    static TestHeap *make() {
        a_heap_handle h = 0;
        heap_create(&h, HEAP_KIND_PLAIN);
        void *piece = heap_new(reinterpret_cast<const void *>(h), HEAP_TAG_MISC, sizeof(TestHeap));
        return ::new (piece) TestHeap(h);
    }
    static void destroy(TestHeap *t) {
        a_heap_handle h = t->handle;
        t->~TestHeap();
        heap_destroy(&h);
    }
    void Adopt(dfe_Base *node) override {
        if (node->nodeNumber != DFE_NO_NODE_NUMBER) {
            readopted++;
            return;
        }
        node->nodeNumber = counter++;
        node->nextInHeap = head;
        head = node;
        adopted.push_back(node);
    }
    bool owns(const dfe_Base *n) const {
        for (const dfe_Base *a : adopted)
            if (a == n) return true;
        return false;
    }

    a_heap_handle handle;
    int32_t counter = 0;
    a_dfe *head = nullptr;
    int readopted = 0;
    std::vector<dfe_Base *> adopted;

private:
    explicit TestHeap(a_heap_handle h) : handle(h) {}
    ~TestHeap() = default;
};

// A heap for the length of a test.
struct Heap {
    TestHeap *h = TestHeap::make();
    ~Heap() { TestHeap::destroy(h); }
    Heap() = default;
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
    TestHeap *operator->() const { return h; }
    operator TestHeap *() const { return h; }
};

// A builder that hands out a snapshot (precision 30, scale 6 unless set).
class TestBuilder final : public dfe_Builder {
public:
    explicit TestBuilder(TestHeap *h) : heap(h) {
        snapshot = {};
        snapshot.values[OPTSNAP_PRECISION] = 30;
        snapshot.values[OPTSNAP_SCALE] = 6;
    }
    const a_option_snapshot *Options() const override { return &snapshot; }
    dfe_BuildHeap *Heap() const override { return heap; }
    a_option_snapshot snapshot;
    TestHeap *heap;
};

// A quantifier of a kind.
class TestQuantifier final : public qog_Quantifier {
public:
    explicit TestQuantifier(int k, qog_DTB *b = nullptr) : kind(k), block(b) {}
    int QuantifierKind() const override { return kind; }
    qog_DTB *OwningBlock() const override { return block; }
    int kind;
    qog_DTB *block;
};

// A query block over one quantifier (every quantifier when none is named)
// that accepts outer references; its sets live in the test heap.
class TestBlock final : public qog_DTB {
public:
    explicit TestBlock(TestHeap *h) : heap(h) {}
    int ObjectType() const override { return 1; }
    bool HasQuantifier(const qog_Quantifier *q) const override { return in == nullptr || q == in; }
    a_dfe_set *ExpressionSet(int k) override {
        if (sets[k] == nullptr) sets[k] = a_dfe_set::create(heap, 0);
        return sets[k];
    }
    a_dfe_set *ExistingExpressionSet(int k) const override { return sets[k]; }
    bool AcceptsOuterReference(const dfe_Base *) const override { return true; }
    TestHeap *heap;
    const qog_Quantifier *in = nullptr;
    a_dfe_set *sets[5] = {};
};

// The copy and CloneInto every stand-in class has.
#define EXPR_TEST_NODE(Class, Base, Kind)                                    \
    DFE_NODE_KIND(Kind)                                                      \
public:                                                                      \
    Class() = default;                                                       \
    Class(const Class &s, dfe_BuildHeap *h) : Base(s, h) { copy_fields(s); } \
    dfe_Base *CloneInto(dfe_BuildHeap *h, int) override {                    \
        return ::new (alloc_node(h, kKind, sizeof(Class))) Class(*this, h);  \
    }

// An integer constant (shared by Clone); its value takes part in the hash
// and in equality.
class TConst final : public dfe_Leaf {
    EXPR_TEST_NODE(TConst, dfe_Leaf, ConstScalar)
    bool IsConstant() const override { return true; }
    bool HasCurrentValue() const override { return true; }
    bool GetCurrentValue(a_value &v) override {
        val_set_int32(v, 5, value);
        return true;
    }
    uint32_t ComputeHash() override { return dfe_Leaf::ComputeHash() ^ uint32_t(value) * 2654435761u; }
    bool EqualShallow(dfe_Base *o, int f) override {
        return dfe_Leaf::EqualShallow(o, f) && static_cast<TConst *>(o)->value == value;
    }
    int32_t value = 0;

private:
    void copy_fields(const TConst &s) { value = s.value; }
};

// A column read of a quantifier (shared by Clone).
class TField final : public dfe_Leaf {
    EXPR_TEST_NODE(TField, dfe_Leaf, FieldRead)
    bool IsFieldRead() const override { return true; }
    bool IsQuantifierRef() const override { return true; }
    qog_Quantifier *GetQuantifier() const override { return quantifier; }
    uint32_t ComputeHash() override { return dfe_Leaf::ComputeHash() ^ uint32_t(column) << 8; }
    bool EqualShallow(dfe_Base *o, int f) override {
        return dfe_Leaf::EqualShallow(o, f) && static_cast<TField *>(o)->column == column;
    }
    int32_t column = 0;
    qog_Quantifier *quantifier = nullptr;

private:
    void copy_fields(const TField &s) {
        column = s.column;
        quantifier = s.quantifier;
    }
};

// A quantifier reference: shared by Clone only for kinds 0, 9, 10 and 11.
class TQuantRef final : public dfe_Leaf {
    EXPR_TEST_NODE(TQuantRef, dfe_Leaf, Quantifier)
    bool IsQuantifierRef() const override { return true; }
    qog_Quantifier *GetQuantifier() const override { return quantifier; }
    qog_Quantifier *quantifier = nullptr;

private:
    void copy_fields(const TQuantRef &s) { quantifier = s.quantifier; }
};

class TAdd final : public dfe_Binary {
    EXPR_TEST_NODE(TAdd, dfe_Binary, Add)
    int FoldLevel(int) override { return 3; }

private:
    void copy_fields(const TAdd &) {}
};

class TNeg final : public dfe_Unary {
    EXPR_TEST_NODE(TNeg, dfe_Unary, Neg)

private:
    void copy_fields(const TNeg &) {}
};

class TBitAnd final : public dfe_Builtin {
    EXPR_TEST_NODE(TBitAnd, dfe_Builtin, Bit_And)

private:
    void copy_fields(const TBitAnd &) {}
};

class TAnd final : public dfe_NAry {
    EXPR_TEST_NODE(TAnd, dfe_NAry, PredAnd)
    bool IsPredicate() const override { return true; }
    bool EvaluatesAllChildren() const override { return false; }
    bool EvaluatesChildAlways(uint32_t i) const override { return i == 0; }

private:
    void copy_fields(const TAnd &) {}
};

class TIf final : public dfe_NAry {
    EXPR_TEST_NODE(TIf, dfe_NAry, If)
    bool EvaluatesAllChildren() const override { return false; }
    bool EvaluatesChildAlways(uint32_t i) const override { return i == 0; }

private:
    void copy_fields(const TIf &) {}
};

class TCount final : public dfe_NAry {
    EXPR_TEST_NODE(TCount, dfe_NAry, Count)
    bool IsAggregate() const override { return true; }
    bool IsAggregateFlagged() const override { return flagged; }
    bool flagged = false;

private:
    void copy_fields(const TCount &s) { flagged = s.flagged; }
};

class TOuterRef final : public dfe_Leaf {
    EXPR_TEST_NODE(TOuterRef, dfe_Leaf, OuterReference)
    bool IsOuterReference() const override { return true; }

private:
    void copy_fields(const TOuterRef &) {}
};

class THostVar final : public dfe_Leaf {
    EXPR_TEST_NODE(THostVar, dfe_Leaf, HostVariable)
    bool IsHostVariable() const override { return true; }
    bool HasCurrentValue() const override { return has_value; }
    bool has_value = true;

private:
    void copy_fields(const THostVar &s) { has_value = s.has_value; }
};

class TUserFn final : public dfe_NAry {
    EXPR_TEST_NODE(TUserFn, dfe_NAry, UserFunction)
    int GetCategory() const override { return DFCAT_USER_FUNC; }

private:
    void copy_fields(const TUserFn &) {}
};

// A node of class T in the heap, adopted, with an integer domain.
template <class T>
T *node(TestHeap *heap) {
    const uint16_t tag = dfe_kind_heap_tags[T::kKind];
    T *n = ::new (heap_new(heap, tag != 0 ? tag : uint16_t(HEAP_TAG_MISC), sizeof(T))) T();
    dfe_domain_init(&n->domain, 5, 0, 0, 0);
    heap->Adopt(n);
    return n;
}

inline TConst *konst(TestHeap *heap, int32_t value) {
    TConst *c = node<TConst>(heap);
    c->value = value;
    return c;
}

inline TField *field(TestHeap *heap, int32_t column, qog_Quantifier *q = nullptr) {
    TField *f = node<TField>(heap);
    f->column = column;
    f->quantifier = q;
    return f;
}

inline TAdd *add(TestHeap *heap, dfe_Base *l, dfe_Base *r) {
    TAdd *a = node<TAdd>(heap);
    a->left = l;
    a->right = r;
    return a;
}

inline TNeg *neg(TestHeap *heap, dfe_Base *c) {
    TNeg *n = node<TNeg>(heap);
    n->child = c;
    return n;
}

// An n-ary node of class T over the children.
template <class T>
T *nary(TestHeap *heap, std::initializer_list<dfe_Base *> children) {
    T *n = node<T>(heap);
    n->children = a_dfe_row::create(n, uint32_t(children.size()));
    uint32_t i = 0;
    for (dfe_Base *c : children) n->children->set_node(i++, c);
    n->childCount = uint16_t(children.size());
    return n;
}

}  // namespace expr_test
