// Optimizer predicates for predicate nodes, with a stand-in optimizer that
// records what it was asked to make: one predicate per node, its class by
// the node's kind and tested truth value, the descent through predicate
// parents, NOT handed to the manager, conjunctions; and AND/OR flattening.
#include <gtest/gtest.h>

#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_dfp.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_assert.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_pred_like.h"
#include "engine/expr/dfe_pred_subquery.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/search/qog_quantifier.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/parser/parse_nodes.h"
#include "engine/search/dfp_object.h"
#include "utils/containers/a_bit_vector.h"
#include "tests/engine/build/builtin_standins.h"
#include "tests/engine/build/scope_support.h"

using namespace scope_test;

namespace {

// Remembers the class number it was requested with, so a test can read back through DfpKind which
// class the builder chose. It keeps no reference of its own to drop.
class TestDfp final : public dfp_Object {
public:
    explicit TestDfp(int k) : kind(k) {}
    void DropOptimizerReferences() override {}
    int DfpKind() const override { return kind; }
    int kind;
};

// The log of requested classes, appended to by make_test_dfp and emptied by each Fixture. Its size
// is what tells a newly made predicate from an existing one handed back: a call that reuses leaves
// the size as it was.
std::vector<int> g_made;

// Stands behind dfe_dfpHooks.create. The object goes on the builder's heap, so no test deletes it.
// The node is ignored here: where a test finds expression set, the code that called the hook has
// set it.
dfp_Object *make_test_dfp(int kind, dfe_ExprBuilder *builder, dfe_Base *) {
    g_made.push_back(kind);
    return new (builder->Heap(), HEAP_TAG_MISC) TestDfp(kind);
}

// ResolveColumn answers none because these tests make their column nodes directly and look up no
// names. The predicates reported through NoteNotPredicate are kept in order, so a test can check
// both their number and their identity.
class NotCountingManager final : public dfe_BuildManager {
public:
    explicit NotCountingManager(dfe_BuildHeap *h) : heap(h) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *, const pa_Node *) override { return nullptr; }
    dfe_BuildHeap *GetHeap() override { return heap; }
    void NoteNotPredicate(dfp_Object *p) override { nots.push_back(p); }
    dfe_BuildHeap *heap;
    std::vector<dfp_Object *> nots;
};

// The order of the members matters, as C++ initialises them in the order declared: the heap needs
// owner and the connection in rq, the manager needs the heap, and the builder needs the manager.
// Moving one above what it uses would hand over an unconstructed object.
struct Fixture {
    OnRequest rq;
    RequestHeap owner;
    dfe_BuildHeap *heap = dfe_heap_create(owner.owner(), &rq.conn);
    NotCountingManager manager{heap};
    dfe_ExprBuilder builder{&manager};
    // The hook and the log are globals, so both are set afresh for each test. Two fixtures must
    // not overlap: the second would empty the log of the first, and whichever ended first would
    // take the hook away from the other.
    Fixture() {
        g_made.clear();
        dfe_dfpHooks.create = make_test_dfp;
    }
    ~Fixture() {
        dfe_dfpHooks.create = nullptr;
        dfe_heap_destroy(heap);
    }
    // The leaf predicate of these tests: it needs no column and no operand, only a host variable
    // number, and its optimizer class is the plain one.
    dfe_Base *p(int i) { return builder.BuildPredHostVarPresent(i); }
    dfe_Base *all(std::initializer_list<dfe_Base *> ops) { return builder.BuildAnd(row_of(heap, ops)); }
    dfe_Base *any(std::initializer_list<dfe_Base *> ops) { return builder.BuildOr(row_of(heap, ops)); }
    // Builds the node by hand in the order the builder needs: create, fill the arguments, Init,
    // then FinishNode, whose result is the node to use. The opcode picks the tested truth value:
    // 91 true, 92 false, 93 unknown; 90 has no class of its own and comes out plain.
    dfe_Base *truth_test(dfe_Base *child, uint32_t op) {
        dfe_Base *n = dfe_PredIsTruth::Create(heap);
        dfe_BuildArgs a{};
        a.count = 1;
        a.children[0] = child;
        a.domain = 1;
        a.opcode = op;
        a.meta = dfe_PredIsTruth::Meta();
        n->Init(&builder, a);
        return builder.FinishNode(n);
    }
};

// Only looks for an attached predicate and never makes one, unlike dfe_make_dfp. So -1 means that
// the call under test gave this node none.
int kind_of(const dfe_Base *n) {
    auto *p = static_cast<const dfp_Object *>(n->FindExtra(DFE_EXTRA_OPTIMIZER_PREDICATE));
    return p != nullptr ? p->DfpKind() : -1;
}

// Copies the node pointers in row order, so that comparing two vectors checks identity and order
// at once; an equal but separate node would not match.
std::vector<dfe_Base *> nodes_of(const a_dfe_row *row) {
    std::vector<dfe_Base *> v;
    for (uint32_t i = 0; i < row->get_count(); i++) v.push_back(row->node(i));
    return v;
}

TEST(OptimizerPredicates, OnePerNodeWithItsClassByKind) {
    Fixture f;
    dfe_Base *a = f.p(0);
    dfp_Object *first = dfe_make_dfp(&f.builder, a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->expression, a);
    EXPECT_EQ(dfe_make_dfp(&f.builder, a), first);  // the same object, nothing new
    EXPECT_EQ(g_made.size(), 1u);
    EXPECT_EQ(first->DfpKind(), DFP_KIND_PLAIN);  // a host-variable presence test has no class of its own
    struct {
        uint32_t op;
        int want;
    } truths[] = {{91, DFP_KIND_IS_TRUE}, {92, DFP_KIND_IS_FALSE}, {93, DFP_KIND_IS_UNKNOWN}, {90, DFP_KIND_PLAIN}};
    for (const auto &t : truths) {
        dfe_Base *n = f.truth_test(f.p(int(t.op)), t.op);
        ASSERT_EQ(n->GetKind(), DFE_KIND_PredIsTruth);
        EXPECT_EQ(dfe_make_dfp(&f.builder, n)->DfpKind(), t.want) << t.op;
    }
    EXPECT_EQ(dfe_make_dfp(&f.builder, f.all({f.p(1), f.p(2)}))->DfpKind(), DFP_KIND_AND);
    EXPECT_EQ(dfe_make_dfp(&f.builder, f.any({f.p(1), f.p(2)}))->DfpKind(), DFP_KIND_OR);
    EXPECT_EQ(dfe_make_dfp(&f.builder, f.builder.BuildPredConst(1))->DfpKind(), DFP_KIND_TRUTH);
    dfp_Object *negation = dfe_make_dfp(&f.builder, f.builder.BuildNot(f.p(3)));
    EXPECT_EQ(negation->DfpKind(), DFP_KIND_NOT);
    // The AND, OR and truth-constant predicates were made before this point, so a count of one
    // shows that the manager hears of the NOT and of none of those.
    ASSERT_EQ(f.manager.nots.size(), 1u);
    EXPECT_EQ(f.manager.nots[0], negation);
}

TEST(OptimizerPredicates, TreesGetThemThroughPredicateParents) {
    Fixture f;
    dfe_Base *a = f.p(0), *b = f.p(1), *c = f.p(2);
    // a AND NOT (b OR c). One call on the root must reach all six nodes, so the checks below read
    // the attached predicates with kind_of instead of asking for them, which would create the
    // missing ones.
    dfe_Base *tree = f.all({a, f.builder.BuildNot(f.any({b, c}))});
    dfp_Object *root = dfe_dfp_for_tree(&f.builder, tree);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->expression, tree);
    for (dfe_Base *n : {a, b, c}) EXPECT_EQ(kind_of(n), DFP_KIND_PLAIN);
    EXPECT_EQ(kind_of(tree->Child(1)), DFP_KIND_NOT);
    EXPECT_EQ(kind_of(tree->Child(1)->Child(0)), DFP_KIND_OR);
    // A root that is no predicate has none.
    EXPECT_EQ(dfe_dfp_for_tree(&f.builder, column(f.heap, 1)), nullptr);
    // IS NULL with its NOT: both carry one.
    dfe_Base *x = column(f.heap, 2);
    // Marked nullable before the predicate is built, so that NULL is a possible value of the
    // tested column. The final true asks for the negated form: the predicate returned belongs to
    // the NOT, and the IS NULL is its child.
    dfe_set_nullable(x, 1);
    dfp_Object *notNull = dfe_BuildContext::BuildIsNullPredicate(&f.builder, x, true);
    ASSERT_NE(notNull, nullptr);
    ASSERT_EQ(notNull->DfpKind(), DFP_KIND_NOT);
    EXPECT_EQ(kind_of(notNull->expression->Child(0)), DFP_KIND_IS_NULL);
}

// A LIKE prefix gets its own class (its three built-ins as stand-ins);
// none without them.
TEST(OptimizerPredicates, ALikePrefixGetsItsOwnClass) {
    Fixture f;
    a_dfe_domain varchar;
    dfe_domain_init(&varchar, 15, 10, 0, 0);
    dfe_Base *c = f.builder.BuildPlaceHolder(varchar, true);
    dfe_Base *pattern = f.builder.BuildStringConstant("ab%");
    EXPECT_EQ(dfe_dfp_like_prefix(&f.builder, c, pattern, pattern), nullptr);
    StandinBuiltin hash("ov_index_hash", DFE_BUILTIN_OV_INDEX_HASH, &dfe_BuiltinFunction::Create, 22, 1);
    StandinBuiltin low("ov_like_low", DFE_BUILTIN_OV_LIKE_LOW, &dfe_BuiltinFunction::Create, 22, 1);
    StandinBuiltin high("ov_like_high", DFE_BUILTIN_OV_LIKE_HIGH, &dfe_BuiltinFunction::Create, 22, 1);
    dfp_Object *p = dfe_dfp_like_prefix(&f.builder, c, pattern, pattern);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->expression->GetKind(), DFE_KIND_PredLikePrefix);
    EXPECT_EQ(p->DfpKind(), DFP_KIND_LIKE_PREFIX);
    EXPECT_FALSE(err_pending());
}

TEST(OptimizerPredicates, Conjunctions) {
    Fixture f;
    dfp_Object *a = dfe_make_dfp(&f.builder, f.p(0));
    dfp_Object *b = dfe_make_dfp(&f.builder, f.p(1));
    // With one side missing the other comes back as the same object, with no AND wrapped around
    // it.
    EXPECT_EQ(dfe_dfp_and2(&f.builder, a, nullptr), a);
    EXPECT_EQ(dfe_dfp_and2(&f.builder, nullptr, b), b);
    dfp_Object *ab = dfe_dfp_and2(&f.builder, a, b);
    ASSERT_EQ(ab->DfpKind(), DFP_KIND_AND);
    EXPECT_EQ(nodes_of(static_cast<dfe_NAry *>(ab->expression)->children),
              (std::vector<dfe_Base *>{a->expression, b->expression}));
    // Starts empty and grows by append. An empty row must behave like no row at all: the extra
    // predicate comes back unwrapped.
    a_dfe_row &one = *a_dfe_row::create(f.heap, 0);
    EXPECT_EQ(dfe_dfp_conjoin(&f.builder, &one, b), b);
    EXPECT_EQ(dfe_dfp_conjoin(&f.builder, nullptr, nullptr), nullptr);
    // The row holds predicate objects, not nodes. A conjunction made from it has their expressions
    // as its operands, which is why the checks compare with a->expression and b->expression.
    one.append(a);
    EXPECT_EQ(dfe_dfp_conjoin(&f.builder, &one, nullptr), a);
    // One member and an extra: an AND of two, the member first.
    dfp_Object *both = dfe_dfp_conjoin(&f.builder, &one, b);
    ASSERT_EQ(both->DfpKind(), DFP_KIND_AND);
    EXPECT_EQ(nodes_of(static_cast<dfe_NAry *>(both->expression)->children),
              (std::vector<dfe_Base *>{a->expression, b->expression}));
    dfp_Object *t = dfe_dfp_truth(&f.builder, 0);
    EXPECT_EQ(t->DfpKind(), DFP_KIND_TRUTH);
}

TEST(OptimizerPredicates, FlatteningListsTheOperandsBelowNestedConnectives) {
    Fixture f;
    dfe_Base *a = f.p(0), *b = f.p(1), *c = f.p(2), *d = f.p(3);
    // (a AND (b AND c)) AND d
    dfe_Base *nested = f.all({f.all({a, f.all({b, c})}), d});
    a_dfe_row &preds = *a_dfe_row::create(f.heap, 0);
    // dfe_flatten_and takes a row of predicates and returns expression nodes, so the tree first
    // gets its predicates and only the root's goes into the row. The three nested ANDs then open
    // from left to right into a, b, c, d.
    preds.append(dfe_dfp_for_tree(&f.builder, nested));
    EXPECT_EQ(nodes_of(dfe_flatten_and(&f.builder, &preds)), (std::vector<dfe_Base *>{a, b, c, d}));
    // a AND (b OR c): a and the OR; a NOT hides an AND below it.
    dfe_Base *bc = f.any({b, c});
    // NOT (c AND d) does not require c and d each to hold, so listing them as conjuncts would
    // change the meaning. The NOT therefore has to come back whole, as one operand.
    dfe_Base *hidden = f.builder.BuildNot(f.all({c, d}));
    a_dfe_row &more = *a_dfe_row::create(f.heap, 0);
    more.append(dfe_dfp_for_tree(&f.builder, f.all({a, bc})));
    more.append(dfe_dfp_for_tree(&f.builder, hidden));
    EXPECT_EQ(nodes_of(dfe_flatten_and(&f.builder, &more)), (std::vector<dfe_Base *>{a, bc, hidden}));
    // OR: nested ORs open, anything else is one operand.
    EXPECT_EQ(nodes_of(dfe_flatten_or(&f.builder, f.any({a, f.any({bc, d})}))), (std::vector<dfe_Base *>{a, b, c, d}));
    // The other side of the rule: nested is an AND, so as an operand of OR it is not opened and
    // comes back alone.
    EXPECT_EQ(nodes_of(dfe_flatten_or(&f.builder, nested)), (std::vector<dfe_Base *>{nested}));
    // The predicates of expressions, position by position.
    a_dfe_row *exprs = row_of(f.heap, {a, column(f.heap, 1)});
    a_dfe_row &out = *a_dfe_row::create(f.heap, 0);
    // a carries a predicate from the trees above, the column has none. The column still takes a
    // position, as a null entry, so that entry i of out always belongs to expression i.
    dfe_dfps_of(exprs, &out);
    ASSERT_EQ(out.get_count(), 2u);
    EXPECT_EQ(out.get(0), a->FindExtra(DFE_EXTRA_OPTIMIZER_PREDICATE));
    EXPECT_EQ(out.get(1), nullptr);
}

TEST(OptimizerPredicates, SubsetsOfPredicatesConjoinAndFlatten) {
    Fixture f;
    dfe_Base *a = f.p(0), *b = f.p(1), *c = f.p(2), *d = f.p(3);
    // The vector holds the predicates of a, b and c at positions 0, 1 and 2, and the subset names
    // its members by those positions. The subset is built over the vector, so it is deleted first
    // at the end.
    auto *set = ::new (heap_new(f.heap, HEAP_TAG_MISC, sizeof(volcano_vector))) volcano_vector(4, 0);
    for (dfe_Base *n : {a, b, c}) set->append(dfe_make_dfp(&f.builder, n));
    auto *subset = ::new (heap_new(f.heap, HEAP_TAG_MISC, sizeof(volcano_vector_subset))) volcano_vector_subset(set);
    EXPECT_EQ(dfe_BuildContext::ConjoinPredicates(&f.builder, subset, nullptr), nullptr);
    subset->add(1);
    EXPECT_EQ(dfe_BuildContext::ConjoinPredicates(&f.builder, subset, nullptr)->expression, b);
    subset->remove(1);
    // Position 2 is added before 0, yet the conjunction below lists a before c: members come out
    // in the order of the vector, not in the order they were added.
    subset->add(2);
    subset->add(0);
    dfp_Object *ac = dfe_BuildContext::ConjoinPredicates(&f.builder, subset, nullptr);
    ASSERT_EQ(ac->DfpKind(), DFP_KIND_AND);
    EXPECT_EQ(nodes_of(static_cast<dfe_NAry *>(ac->expression)->children), (std::vector<dfe_Base *>{a, c}));
    // The subset's members first, then the vector's, each opened.
    a_dfe_row &rest = *a_dfe_row::create(f.heap, 0);
    // One predicate for d AND b, which flattening opens into two operands. b is no longer in the
    // subset, so it appears once, from this row.
    rest.append(dfe_dfp_for_tree(&f.builder, f.all({d, b})));
    EXPECT_EQ(nodes_of(dfe_flatten_and_subset(&f.builder, subset, &rest)), (std::vector<dfe_Base *>{a, c, d, b}));
    delete subset;
    delete set;
}

TEST(OptimizerPredicates, AParseNodeThatIsNoPredicateStandsAsTrue) {
    Fixture f;
    Parsed one("1");
    dfp_Object *p = dfe_dfp_from_parse(&f.builder, one.node());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->DfpKind(), DFP_KIND_TRUTH);
    EXPECT_EQ(p->parseNode, one.node());
    EXPECT_TRUE(err_pending());  // internal error 108500
    // An error already pending is kept; the stand-in is TRUE all the same.
    const int entry = f.rq.entry();
    // Called on purpose with the first error still pending, to show that the request's entry does
    // not change.
    Parsed two("2");
    dfp_Object *q = dfe_dfp_from_parse(&f.builder, two.node());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->DfpKind(), DFP_KIND_TRUTH);
    EXPECT_EQ(f.rq.entry(), entry);
    // Lists: the predicate nodes in order; an empty conjunction is none.
    pa_List second{nullptr, const_cast<pa_Node *>(two.node()), 0};
    // The list is linked from its tail, so second has to exist before first can point to it.
    // Neither node is a predicate, yet the row still gets two entries: such a node is replaced,
    // not skipped.
    pa_List first{&second, const_cast<pa_Node *>(one.node()), 0};
    a_dfe_row *row = dfe_dfp_from_parse_list(&f.builder, &first, nullptr);
    EXPECT_EQ(row->get_count(), 2u);
    EXPECT_EQ(dfe_dfp_from_parse_conjunction(&f.builder, nullptr), nullptr);
}

// The least a quantifier has to answer. The tests only pass its address in and check that
// GetQuantifier gives the same address back.
struct Quant final : qog_Quantifier {
    int QuantifierKind() const override { return 3; }
    qog_DTB *OwningBlock() const override { return nullptr; }
};

// Every predicate class the builder makes, each with the optimizer
// predicate class of its kind; the direct forms (ANY, ALL, EXISTS, the
// assertion, the bloom filter) answer theirs.
TEST(OptimizerPredicates, EveryBuiltPredicateGetsTheClassOfItsKind) {
    Fixture f;
    dfe_ExprBuilder &b = f.builder;
    Quant q;
    dfe_Base *x = column(f.heap, 1);
    dfe_set_nullable(x, 1);
    a_value one, two;
    val_init(one);
    val_init(two);
    val_set_int32(one, 5, 1);
    val_set_int32(two, 5, 2);
    dfe_Base *k1 = b.BuildConstant(one), *k2 = b.BuildConstant(two);
    dfe_ValueSet *values = dfe_ValueSet::Open(f.heap, val_class_of_domain(5), 2);
    values->Insert(one);
    values->Insert(two);
    // Made without Init, so it has no operands; that is enough here, where only its kind decides
    // the class. It comes from no builder call, so the test itself passes it to the heap with
    // Adopt.
    dfe_Base *like = dfe_PredLike::Create(f.heap);
    f.heap->Adopt(like);
    const struct {
        const char *what;
        dfe_Base *node;
        int nodeKind, dfpKind;
    } rows[] = {
        {"compare", b.BuildCompare(x, k1, 1), DFE_KIND_PredCmp, DFP_KIND_COMPARES},
        {"between", b.BuildBetween(x, k1, k2, true, false), DFE_KIND_PredBetween, DFP_KIND_BETWEEN},
        {"is null", b.BuildIsNull(x, nullptr), DFE_KIND_PredIsNull, DFP_KIND_IS_NULL},
        {"in", b.BuildInListNode(row_of(f.heap, {x}), values, nullptr), DFE_KIND_PredInList, DFP_KIND_IN},
        {"exists", b.BuildExists(&q, nullptr), DFE_KIND_PredExists, DFP_KIND_EXISTS},
        {"any", b.BuildAnyAll(true, x, 2, column(f.heap, 2), &q, nullptr), DFE_KIND_PredAny, DFP_KIND_ANY},
        {"all", b.BuildAnyAll(false, x, 4, column(f.heap, 2), &q, nullptr), DFE_KIND_PredAll, DFP_KIND_ALL},
        {"not", b.BuildNot(f.p(9)), DFE_KIND_PredNot, DFP_KIND_NOT},
        {"and", f.all({f.p(1), f.p(2)}), DFE_KIND_PredAnd, DFP_KIND_AND},
        {"or", f.any({f.p(1), f.p(2)}), DFE_KIND_PredOr, DFP_KIND_OR},
        {"like", like, DFE_KIND_PredLike, DFP_KIND_LIKE},
        {"truth constant", b.BuildPredConst(-1), DFE_KIND_PredConst, DFP_KIND_TRUTH},
        {"is true", f.truth_test(f.p(4), 91), DFE_KIND_PredIsTruth, DFP_KIND_IS_TRUE},
        {"is false", f.truth_test(f.p(5), 92), DFE_KIND_PredIsTruth, DFP_KIND_IS_FALSE},
        {"is unknown", f.truth_test(f.p(6), 93), DFE_KIND_PredIsTruth, DFP_KIND_IS_UNKNOWN},
        {"host variable present", f.p(7), DFE_KIND_PredHostVarPresent, DFP_KIND_PLAIN},
        {"assertion", b.BuildPredAssert(f.p(8), 1), DFE_KIND_PredAssert, DFP_KIND_PLAIN},
        {"bloom filter by kind", b.BuildBloomFilter(nullptr, nullptr), DFE_KIND_PredBloomFilter, DFP_KIND_PLAIN},
    };
    for (const auto &r : rows) {
        ASSERT_NE(r.node, nullptr) << r.what;
        EXPECT_EQ(r.node->GetKind(), r.nodeKind) << r.what;
        // Exactly one object may be made for each node and none on the second call. For the AND
        // and OR rows this also shows that dfe_make_dfp stops at the node it is given; giving the
        // operands theirs is the work of dfe_dfp_for_tree.
        const size_t before = g_made.size();
        dfp_Object *p = dfe_make_dfp(&f.builder, r.node);
        ASSERT_NE(p, nullptr) << r.what;
        EXPECT_EQ(p->DfpKind(), r.dfpKind) << r.what;
        EXPECT_EQ(p->expression, r.node) << r.what;
        EXPECT_EQ(g_made.size(), before + 1) << r.what;
        EXPECT_EQ(dfe_make_dfp(&f.builder, r.node), p) << r.what;
        EXPECT_EQ(g_made.size(), before + 1) << r.what;
    }
    EXPECT_FALSE(err_pending());
    val_release(one);
    val_release(two);
}

TEST(OptimizerPredicates, TheDirectFormsBuildTheirNodeWithItsPredicate) {
    Fixture f;
    Quant q;
    dfe_Base *x = column(f.heap, 1), *y = column(f.heap, 2);
    dfp_Object *any = dfe_dfp_quantified(&f.builder, true, x, 2, y, &q, nullptr);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->DfpKind(), DFP_KIND_ANY);
    EXPECT_EQ(static_cast<dfe_PredQuantifiedSubquery *>(any->expression)->GetQuantifiedLeft(), x);
    EXPECT_EQ(static_cast<dfe_PredQuantifiedSubquery *>(any->expression)->GetQuantifiedComparison(), 2);
    dfp_Object *all = dfe_dfp_quantified(&f.builder, false, x, 3, y, &q, row_of(f.heap, {y}));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->DfpKind(), DFP_KIND_ALL);
    EXPECT_EQ(all->expression->GetQuantifier(), &q);
    dfp_Object *exists = dfe_dfp_exists(&f.builder, &q, nullptr);
    ASSERT_NE(exists, nullptr);
    EXPECT_EQ(exists->DfpKind(), DFP_KIND_EXISTS);
    EXPECT_EQ(exists->expression->GetQuantifier(), &q);
    // The assertion has the plain class; the predicate it guards gets its
    // own below it, through the predicate parent.
    dfe_Base *guarded = f.all({f.p(1), f.p(2)});
    dfp_Object *assertion = dfe_dfp_assert(&f.builder, guarded, 7);
    ASSERT_NE(assertion, nullptr);
    EXPECT_EQ(assertion->expression->GetKind(), DFE_KIND_PredAssert);
    EXPECT_EQ(static_cast<dfe_PredAssert *>(assertion->expression)->violation, 7);
    EXPECT_EQ(assertion->DfpKind(), DFP_KIND_PLAIN);
    EXPECT_EQ(kind_of(guarded), DFP_KIND_AND);
    EXPECT_EQ(kind_of(guarded->Child(0)), DFP_KIND_PLAIN);
    // The bloom filter: its own class, made once, over the key row.
    const size_t before = g_made.size();
    dfp_Object *bloom = dfe_make_bloom_filter_dfp(&f.builder, nullptr, row_of(f.heap, {x, y}));
    ASSERT_NE(bloom, nullptr);
    EXPECT_EQ(g_made.size(), before + 1);
    EXPECT_EQ(bloom->DfpKind(), DFP_KIND_BLOOM_FILTER);
    EXPECT_EQ(bloom->expression->GetKind(), DFE_KIND_PredBloomFilter);
    EXPECT_EQ(bloom->expression->ChildCount(), 2u);
    EXPECT_EQ(bloom->expression->Child(1), y);
    // Asking by kind alone would give a bloom filter node the plain class, as the table in the
    // test above shows. Here the node already carries its predicate, so the lookup returns that
    // one and its own class survives.
    EXPECT_EQ(dfe_make_dfp(&f.builder, bloom->expression), bloom);
    EXPECT_EQ(g_made.size(), before + 1);
    EXPECT_FALSE(err_pending());
    // Without an optimizer none of them is made.
    dfe_dfpHooks.create = nullptr;
    // A null key row is no obstacle in itself, since BuildBloomFilter accepted one above. The null
    // result comes from the missing hook, and the check just before shows that the error is raised
    // by this call.
    EXPECT_EQ(dfe_make_bloom_filter_dfp(&f.builder, nullptr, nullptr), nullptr);
    EXPECT_TRUE(err_pending());
}

TEST(OptimizerPredicates, WithoutAnOptimizerNoneIsMade) {
    Fixture f;
    // Cleared after the fixture is built, because its constructor installs the hook. The
    // destructor clearing it once more does no harm.
    dfe_dfpHooks.create = nullptr;
    EXPECT_EQ(dfe_make_dfp(&f.builder, f.p(0)), nullptr);
    EXPECT_TRUE(err_pending());
}

}  // namespace
