// Value-location scopes: the range carving and compaction of Bind, Unbind,
// InheritFrom and Merge (the listed cases, then random sequences against a
// plain map per scope), the heap's scopes through marks and rollback, and
// the build context's tests and collection of what a scope must compute,
// and the builder holders.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_scope.h"
#include "engine/values/row.h"
#include "engine/values/row_buffer.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/value_strings/value_test_support.h"

using namespace scope_test;
using expr_test::TConst;

namespace {

// The node's ranges as "low-high:L" with L the letter of the location's
// object (a for 0xa0, b for 0xb0 ...; - for unbound).
std::string ranges(const dfe_Base *node) {
    std::string s;
    for (auto *r = static_cast<const dfe_LocationRange *>(node->locationRanges); r != nullptr; r = r->next) {
        if (!s.empty()) s += ' ';
        s += std::to_string(r->low) + "-" + std::to_string(r->high) + ":";
        s += r->location.Bound() ? char('a' + (uintptr_t(r->location.object) >> 4) - 10) : '-';
    }
    return s;
}

const dfe_ValueLocation A = loc(DFE_LOC_ROW_COLUMN, 0xa0, 1);
const dfe_ValueLocation B = loc(DFE_LOC_ROW_COLUMN, 0xb0, 2);
const dfe_ValueLocation C = loc(DFE_LOC_BUFFER_COLUMN, 0xc0, 3);

struct Scopes {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext ctx;
    Scopes() { ctx.Init(&b.manager); }
    dfe_LocationScope *first() { return dfe_heap_current_scope(b.heap); }
};

TEST(LocationScopes, RangesAreCarvedAndCompactedAsBound) {
    Scopes s;
    dfe_LocationScope *s1 = s.first();
    ASSERT_EQ(s1->number, 1);
    dfe_Base *x = column(s.b.heap, 1);
    s1->Bind(x, A);
    dfe_LocationScope *s2 = s.ctx.NewChildScope();
    dfe_LocationScope *s3 = s.ctx.NewChildScope();
    EXPECT_EQ(s3->number, 3);
    // Untouched in scopes 2 and 3, each made from its predecessor: one range.
    EXPECT_EQ(ranges(x), "1-3:a");
    EXPECT_EQ(dfe_range_count(x), 1u);
    // A new location in the middle scope splits the range in three.
    s2->Bind(x, B);
    EXPECT_EQ(ranges(x), "1-1:a 2-2:b 3-3:a");
    // Back to the old one: one pass joins the first two only.
    s2->Bind(x, A);
    EXPECT_EQ(ranges(x), "1-2:a 3-3:a");
    for (dfe_LocationScope *sc : {s1, s2, s3}) EXPECT_TRUE(same(sc->Location(x), A)) << sc->number;
    // Binding to where it already is changes nothing.
    s3->Bind(x, A);
    EXPECT_EQ(ranges(x), "1-2:a 3-3:a");
    // A lower scope of a node bound only later gets a range in front.
    dfe_Base *y = column(s.b.heap, 2);
    s3->Bind(y, C);
    s1->Bind(y, B);
    EXPECT_EQ(ranges(y), "1-1:b 3-3:c");
    EXPECT_FALSE(s2->IsBound(y));
    // An unbound node answers the shared unbound location, which marking
    // used never changes.
    dfe_Base *z = column(s.b.heap, 3);
    s2->MarkUsed(z);
    EXPECT_FALSE(s2->IsUsed(z));
    EXPECT_EQ(&s2->Location(z), &dfe_unbound_location());
    EXPECT_FALSE(dfe_unbound_location().Used());
}

TEST(LocationScopes, UnbindDependsOnWhereTheRangeStarts) {
    Scopes s;
    dfe_LocationScope *s1 = s.first();
    dfe_Base *x = column(s.b.heap, 1), *y = column(s.b.heap, 2);
    s1->Bind(x, A);
    dfe_LocationScope *s2 = s.ctx.NewChildScope();
    s2->Bind(y, B);
    dfe_LocationScope *s3 = s.ctx.NewChildScope();
    ASSERT_EQ(ranges(x), "1-3:a");
    ASSERT_EQ(ranges(y), "2-3:b");
    // In the newest scope of a longer range: that scope leaves the range.
    s3->Unbind(x);
    EXPECT_EQ(ranges(x), "1-2:a");
    EXPECT_TRUE(s2->IsBound(x));
    EXPECT_FALSE(s3->IsBound(x));
    // In the scope that starts a range: the whole range loses the binding.
    s2->Unbind(y);
    EXPECT_FALSE(s2->IsBound(y));
    EXPECT_FALSE(s3->IsBound(y));
    // A node with a current value is never unbound.
    dfe_Base *k = s.b.builder.BuildPredConst(1);
    ASSERT_TRUE(s3->IsBound(k));
    EXPECT_EQ(s3->Location(k).Kind(), DFE_LOC_CONSTANT);
    s3->Unbind(k);
    EXPECT_TRUE(s3->IsBound(k));
}

TEST(LocationScopes, UnbindInsideALongerRangeTakesThatScopeAlone) {
    Scopes s;
    dfe_Base *x = column(s.b.heap, 1);
    s.first()->Bind(x, A);
    dfe_LocationScope *s2 = s.ctx.NewChildScope();
    dfe_LocationScope *s3 = s.ctx.NewChildScope();
    dfe_LocationScope *s4 = s.ctx.NewChildScope();
    ASSERT_EQ(ranges(x), "1-4:a");
    s2->Unbind(x);
    EXPECT_TRUE(s.first()->IsBound(x));
    EXPECT_FALSE(s2->IsBound(x));
    EXPECT_TRUE(same(s3->Location(x), A));
    EXPECT_TRUE(same(s4->Location(x), A));
}

TEST(LocationScopes, CompanionsTravelWithTheirRanges) {
    Scopes s;
    dfe_LocationScope *s1 = s.first();
    dfe_Base *x = column(s.b.heap, 1);
    dfe_LocationScope *s2 = s.ctx.NewChildScope();
    dfe_LocationScope *s3 = s.ctx.NewChildScope();
    int program = 0;
    // A companion set in an older scope than the node's ranges keeps the
    // list in number order, so later binds carve the right range.
    s3->Bind(x, A);
    s1->SetCompanion(x, &program);
    EXPECT_EQ(ranges(x), "1-1:- 3-3:a");
    EXPECT_EQ(s1->Companion(x), &program);
    s1->Bind(x, B);
    EXPECT_EQ(ranges(x), "1-1:b 3-3:a");
    EXPECT_EQ(s1->Companion(x), &program);
    EXPECT_FALSE(s2->IsBound(x));
    // A first binding with a companion keeps it; the next scope binds the
    // same location, which extends the range, companion and all; a range
    // carved from it takes it along.
    dfe_Base *y = column(s.b.heap, 2);
    s3->Bind(y, A, &program);
    dfe_LocationScope *s4 = s.ctx.NewChildScope();
    EXPECT_EQ(ranges(y), "3-4:a");
    EXPECT_EQ(s4->Companion(y), &program);
    EXPECT_EQ(s2->Companion(y), nullptr);
    s4->Bind(y, C);
    EXPECT_EQ(ranges(y), "3-3:a 4-4:c");
    EXPECT_EQ(s4->Companion(y), &program);
}

TEST(LocationScopes, MergeCopyBindingsAndReplacements) {
    Scopes s;
    dfe_Base *x = column(s.b.heap, 1), *y = column(s.b.heap, 2), *z = column(s.b.heap, 3);
    dfe_LocationScope *root = s.first();
    dfe_LocationScope *a = s.ctx.NewScope(root);
    a->Bind(x, A);
    a->Bind(y, A);
    dfe_LocationScope *b = s.ctx.NewScope(root);
    b->Bind(x, B);
    dfe_LocationScope *m = s.ctx.NewScope(root);
    s.ctx.MergeScopes(m, a, b);
    EXPECT_TRUE(same(m->Location(x), B));  // the second scope's binding wins
    EXPECT_TRUE(same(m->Location(y), A));
    EXPECT_FALSE(m->IsBound(z));
    // Pairwise up to the shorter vector.
    dfe_Base *t1 = column(s.b.heap, 4), *t2 = column(s.b.heap, 5), *t3 = column(s.b.heap, 6);
    m->CopyBindings(row_of(s.b.heap, {t1, t2, t3}), row_of(s.b.heap, {x, y}));
    EXPECT_TRUE(same(m->Location(t1), B));
    EXPECT_TRUE(same(m->Location(t2), A));
    EXPECT_FALSE(m->IsBound(t3));
    // A replaced node is looked up through its replacement.
    dfe_heap_set_replacement(s.b.heap, z, x);
    EXPECT_TRUE(same(m->Location(z), B));
    m->Bind(z, C);
    EXPECT_TRUE(same(m->Location(x), C));
}

// Random Bind, Unbind (in the newest scope, as operators unbind), new
// scopes inheriting from a random older one, merges and pairwise copies,
// against a map per scope: every scope finds for every node what its map
// says.
TEST(LocationScopes, RandomSequencesAgreeWithAMapPerScope) {
    std::mt19937 rng(20261217);
    for (int round = 0; round < 40; round++) {
        Scopes s;
        std::vector<dfe_Base *> nodes;
        for (int i = 0; i < 6; i++) nodes.push_back(column(s.b.heap, i));
        const dfe_ValueLocation locs[] = {A, B, C, loc(DFE_LOC_VALUE, 0xd0, 0)};
        std::vector<dfe_LocationScope *> scopes{s.first()};
        std::vector<std::map<dfe_Base *, dfe_ValueLocation>> model(1);
        for (int step = 0; step < 120; step++) {
            const int what = int(rng() % 11);
            const size_t si = rng() % scopes.size();
            dfe_Base *n = nodes[rng() % nodes.size()];
            if (what < 5) {
                const dfe_ValueLocation &l = locs[rng() % 4];
                scopes[si]->Bind(n, l);
                model[si][n] = l;
            } else if (what < 7) {
                scopes.back()->Unbind(n);
                model.back().erase(n);
            } else if (what < 9) {
                scopes.push_back(s.ctx.NewScope(scopes[si]));
                model.push_back(model[si]);
            } else if (what == 10) {
                // Pairwise copies in one scope, in order (a source unbound
                // there unbinds its target there alone).
                std::vector<dfe_Base *> targets, sources;
                const size_t pairs = 1 + rng() % 3;
                for (size_t k = 0; k < pairs; k++) {
                    targets.push_back(nodes[rng() % nodes.size()]);
                    sources.push_back(nodes[rng() % nodes.size()]);
                }
                a_dfe_row *t = a_dfe_row::create(s.b.heap, 0), *src = a_dfe_row::create(s.b.heap, 0);
                for (dfe_Base *x : targets) t->append_ptr(x);
                for (dfe_Base *x : sources) src->append_ptr(x);
                scopes[si]->CopyBindings(t, src);
                for (size_t k = 0; k < pairs; k++) {
                    auto it = model[si].find(sources[k]);
                    if (it == model[si].end())
                        model[si].erase(targets[k]);
                    else
                        model[si][targets[k]] = it->second;
                }
                a_dfe_row::destroy(t);
                a_dfe_row::destroy(src);
            } else {
                const size_t sj = rng() % scopes.size();
                dfe_LocationScope *m = s.ctx.NewScope(nullptr);
                s.ctx.MergeScopes(m, scopes[si], scopes[sj]);
                std::map<dfe_Base *, dfe_ValueLocation> merged = model[si];
                for (auto &[node, l] : model[sj]) merged[node] = l;
                scopes.push_back(m);
                model.push_back(merged);
            }
            for (size_t k = 0; k < scopes.size(); k++)
                for (dfe_Base *node : nodes) {
                    auto it = model[k].find(node);
                    const dfe_ValueLocation &got = scopes[k]->Location(node);
                    if (it == model[k].end())
                        ASSERT_FALSE(got.Bound()) << "round " << round << " step " << step << " scope " << k;
                    else
                        ASSERT_TRUE(same(got, it->second))
                            << "round " << round << " step " << step << " scope " << k << " " << ranges(node);
                }
        }
    }
}

TEST(LocationScopes, RolledBackScopeNumbersStartFromNothing) {
    Scopes s;
    dfe_Base *x = column(s.b.heap, 1);
    const dfe_heap_mark_t mark = dfe_heap_mark(s.b.heap);
    ASSERT_EQ(mark.scope, 2);
    dfe_LocationScope *s2 = s.ctx.NewChildScope();
    s2->Bind(x, A);
    dfe_heap_rollback(s.b.heap, mark);
    EXPECT_EQ(dfe_heap_current_scope(s.b.heap)->number, 1);
    EXPECT_EQ(dfe_heap_next_scope_number(s.b.heap), 2);
    // The node survived (numbered below the mark); the scope number that
    // went is handed out again and finds nothing of the old binding.
    dfe_LocationScope *again = s.ctx.NewChildScope();
    EXPECT_EQ(again->number, 2);
    EXPECT_FALSE(again->IsBound(x));
    EXPECT_EQ(dfe_range_count(x), 0u);
    // Constants made after the first scope are bound in every scope.
    dfe_Base *k = s.b.builder.BuildPredConst(0);
    EXPECT_TRUE(s.first()->IsBound(k));
    EXPECT_TRUE(again->IsBound(k));
}

TEST(LocationScopes, ReleaseLeavesOneFreshScope) {
    Scopes s;
    dfe_Base *x = column(s.b.heap, 1);
    s.ctx.NewChildScope()->Bind(x, A);
    s.ctx.NewChildScope();
    ASSERT_EQ(dfe_heap_current_scope(s.b.heap)->number, 3);
    dfe_heap_release(s.b.heap, false);
    dfe_LocationScope *only = dfe_heap_current_scope(s.b.heap);
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->number, 1);
    EXPECT_EQ(only->next, nullptr);
    EXPECT_EQ(s.b.heap->scopes, only);
    // A constant made now is bound in the fresh scope.
    EXPECT_TRUE(only->IsBound(s.b.builder.BuildPredConst(1)));
}

TEST(BuildContext, WhatAScopeMustCompute) {
    Scopes s;
    dfe_BuildHeap *heap = s.b.heap;
    dfe_LocationScope *sc = s.first();
    auto *a = column(heap, 1), *b = column(heap, 2), *c = column(heap, 3);
    auto *sum = plus(heap, a, b);
    auto *product = fresh<expr_test::TAdd>(heap);  // stands for (a + b) * c
    product->left = sum;
    product->right = c;
    heap->Adopt(product);
    a_dfe_row *top = row_of(heap, {product});
    a_dfe_row *got = s.ctx.ExprsToCompute(sc, top, -1);
    ASSERT_EQ(got->get_count(), 1u);
    EXPECT_EQ(got->node(0), product);
    // a + b shared: it comes first.
    sum->SetCseCandidate(true);
    got = s.ctx.ExprsToCompute(sc, top, -1);
    ASSERT_EQ(got->get_count(), 2u);
    EXPECT_EQ(got->node(0), sum);
    EXPECT_EQ(got->node(1), product);
    // Bound: nothing to compute; a predicate still needs computing.
    sc->Bind(product, A);
    EXPECT_FALSE(s.ctx.AnyNeedsCompute(sc, top));
    EXPECT_EQ(s.ctx.ExprsToCompute(sc, top, -1)->get_count(), 0u);
    dfe_Base *p = s.b.builder.BuildPredHostVarPresent(0);
    sc->Bind(p, B);
    EXPECT_TRUE(s.ctx.NeedsCompute(sc, p));
    EXPECT_FALSE(s.ctx.NeedsCompute(sc, nullptr));
    a_dfe_row *none = nullptr;
    s.ctx.AppendIfNeeded(&none, product);
    EXPECT_EQ(none, nullptr);
    s.ctx.AppendIfNeeded(&none, c);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->node(0), c);
}

TEST(BuildContext, RowsBindTheirColumnsAndTreesUnbind) {
    Scopes s;
    dfe_BuildHeap *heap = s.b.heap;
    auto *a = column(heap, 1), *b = column(heap, 2);
    auto *sum = plus(heap, a, b);
    a_dfe_row *exprs = row_of(heap, {a, sum});
    dfv_Row *row = s.ctx.MakeResultRow(exprs);
    dfe_LocationScope *sc = s.first();
    EXPECT_EQ(row->ColumnCount(), 2u);
    EXPECT_EQ(sc->Location(a).Kind(), DFE_LOC_VALUE);
    EXPECT_EQ(sc->Location(a).object, row->ValuePtr(0));
    EXPECT_TRUE(sc->IsUsed(sum));
    sc->Bind(b, C);
    s.ctx.UnbindTree(sc, sum);
    EXPECT_FALSE(sc->IsBound(sum));
    EXPECT_FALSE(sc->IsBound(a));
    EXPECT_FALSE(sc->IsBound(b));
    delete row;
    // Range pairs: single positions widen by one (an unset pair too).
    a->SetRange(3u | 3u << 16);
    b->SetRange(0xFFFFFFFFu);
    s.ctx.WidenSingleRanges(row_of(heap, {a, b}));
    EXPECT_EQ(a->GetRange(), 3u | 4u << 16);
    EXPECT_EQ(b->GetRange(), 0xFFFFu);
    // Unbind before a position: a pair ending below it goes (a ends at 4,
    // b now at 0), an unset pair (last position -1) stays.
    auto *c = column(heap, 3);
    ASSERT_EQ(c->GetRange(), 0xFFFFFFFFu);
    for (dfe_Base *n : {static_cast<dfe_Base *>(a), static_cast<dfe_Base *>(b), static_cast<dfe_Base *>(c)})
        sc->Bind(n, A);
    s.ctx.UnbindBefore(sc, 5);
    EXPECT_FALSE(sc->IsBound(a));
    EXPECT_FALSE(sc->IsBound(b));
    EXPECT_TRUE(sc->IsBound(c));
}

// A row buffer over the expressions: one column each, typed by it, also in
// ring rows added later; each expression bound to its column, through the
// single row's value record at capacity 1 and the buffer's column above.
TEST(BuildContext, BufferRowsTypeTheirColumnsAndBindThem) {
    Scopes s;
    dfe_BuildHeap *heap = s.b.heap;
    auto *a = column(heap, 1), *b = column(heap, 2);
    dfe_domain_init(&b->domain, 15, 12, 0, 0);
    auto *sum = plus(heap, a, a);
    dfe_domain_init(&sum->domain, 7, 0, 0, 0);
    for (uint32_t capacity : {1u, 4u}) {
        dfe_LocationScope *sc = s.ctx.NewChildScope();
        a_dfe_row *exprs = row_of(heap, {a, b, sum});
        dfv_RowBuffer *buffer = s.ctx.MakeBufferRow(exprs, capacity);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(sc, s.ctx.CurrentScope());
        buffer->FillToCapacity();
        EXPECT_EQ(buffer->row_count, capacity);
        ASSERT_EQ(buffer->ColumnCount(), 3u);
        uint32_t i = 0;
        for (dfe_Base *e : {static_cast<dfe_Base *>(a), static_cast<dfe_Base *>(b), static_cast<dfe_Base *>(sum)}) {
            EXPECT_EQ(buffer->ColumnDomain(i), e->domain.domain()) << capacity << " " << i;
            EXPECT_EQ(buffer->ColumnStorageClass(i), val_class_of_domain(e->domain.domain()));
            // Every ring row is typed alike and starts NULL.
            EXPECT_EQ(buffer->tail->ColumnDomain(i), e->domain.domain());
            EXPECT_TRUE(buffer->tail->IsNull(i));
            const dfe_ValueLocation &l = sc->Location(e);
            if (capacity == 1) {
                EXPECT_EQ(l.Kind(), DFE_LOC_VALUE);
                EXPECT_EQ(l.object, buffer->head->ValuePtr(i));
            } else {
                EXPECT_EQ(l.Kind(), DFE_LOC_BUFFER_COLUMN);
                EXPECT_EQ(l.object, buffer);
                EXPECT_EQ(l.Index(), i);
            }
            EXPECT_FALSE(l.Used());
            i++;
        }
        // Bound here, so nothing is left to compute in this scope.
        EXPECT_FALSE(s.ctx.AnyNeedsCompute(sc, exprs));
        delete buffer;
    }
    // The form with a scope binds there and nowhere else.
    dfe_LocationScope *other = s.ctx.NewScope(nullptr);
    dfe_LocationScope *current = s.ctx.NewChildScope();
    dfv_RowBuffer *buffer = s.ctx.MakeBufferRow(other, row_of(heap, {b}), 2);
    EXPECT_TRUE(same(other->Location(b), dfe_location(DFE_LOC_BUFFER_COLUMN, buffer, 0)));
    EXPECT_FALSE(same(current->Location(b), other->Location(b)));
    delete buffer;
}

// Builder holders own one builder at a time: a new one replaces (and
// destroys) the one held, release empties the holder; each form builds on
// the heap and manager it is given.
TEST(BuildContext, HoldersOwnOneBuilderAtATime) {
    Scopes s;
    auto builders = [&] { return value_test::pieces_tagged(s.b.heap, HEAP_TAG_MISC); };
    const int before = builders();
    dfe_ExprBuilder *holder = nullptr;
    dfe_holder_release(&holder);
    EXPECT_EQ(holder, nullptr);
    dfe_holder_create_builder(&holder, &s.b.manager);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->manager, &s.b.manager);
    EXPECT_EQ(holder->Heap(), s.b.heap);
    EXPECT_EQ(builders(), before + 1);
    dfe_holder_clone_builder(&holder, s.ctx.builder);
    EXPECT_EQ(holder->manager, s.ctx.builder->manager);
    EXPECT_EQ(builders(), before + 1);
    dfe_holder_create_builder(&holder, s.ctx);
    EXPECT_EQ(holder->manager, s.ctx.manager);
    EXPECT_EQ(holder->Heap(), s.ctx.Heap());
    EXPECT_EQ(builders(), before + 1);
    // A builder made through a holder builds like any other.
    EXPECT_TRUE(s.first()->IsBound(holder->BuildPredConst(1)));
    const int built = builders();
    dfe_holder_release(&holder);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(builders(), built - 1);
}

TEST(BuildContext, CompilingWithoutACompilerFailsCleanly) {
    Scopes s;
    auto *a = column(s.b.heap, 1);
    EXPECT_EQ(s.ctx.CompileExprs(row_of(s.b.heap, {a})), nullptr);
    EXPECT_TRUE(err_pending());
    EXPECT_EQ(s.rq.entry() != 0, true);
}

}  // namespace
