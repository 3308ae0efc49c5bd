// Growable vectors, bit vectors, paged arrays and subsets, in heaps whose
// largest piece is set per test so that the flat/paged boundaries are small.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "engine/store/heap.h"
#include "utils/containers/a_base_vector.h"
#include "utils/containers/a_bit_vector.h"

namespace {

// The largest piece size is a setting of the whole heap, so each test's value is put back
// afterwards; TearDown also runs when an ASSERT ended the test early.
class MaxPiece : public ::testing::Test {
protected:
    void SetUp() override { saved_ = heap_max_piece_size(); }
    void TearDown() override { heap_set_max_piece_size(saved_); }
    size_t saved_ = 0;
};

// Elements compare by key, so two objects with the same key are equal though their addresses
// differ. deaths, when given, counts destructor calls.
struct Obj : a_vector_element {
    explicit Obj(int k, int *deaths = nullptr) : key(k), deaths(deaths) {}
    ~Obj() override {
        if (deaths) ++*deaths;
    }
    int compare(const a_vector_element *o) const override { return key - static_cast<const Obj *>(o)->key; }
    int equals(const a_vector_element *o) const override { return key == static_cast<const Obj *>(o)->key; }
    int key;
    int *deaths;
};

using VectorTest = MaxPiece;

TEST_F(VectorTest, FlatUntilOneSegmentThenPagedAndBack) {
    heap_set_max_piece_size(4000);
    a_uint64_vector v;
    // 4000 bytes hold 500 values of 8 bytes; a segment takes 256, the power of two below that.
    EXPECT_EQ(v.get_per_segment(), 256u);
    v.set_count(256);
    EXPECT_TRUE(v.is_flat());
    for (uint32_t i = 0; i < 256; ++i) v[i] = i * 7;
    EXPECT_EQ(v.set_count(257), 257u);
    EXPECT_FALSE(v.is_flat());
    EXPECT_EQ(v.segment_count(), 2u);
    v[256] = 99;
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(v[i], i * 7);
    // Grow across several segments and shrink back: values stay where they were.
    v.set_count(1000);
    // Starting at 256 also replaces the 99, so i * 7 then holds for all 1000 values, which need
    // four segments of 256.
    for (uint32_t i = 256; i < 1000; ++i) v[i] = i * 7;
    EXPECT_EQ(v.segment_count(), 4u);
    v.set_count(600);
    EXPECT_EQ(v.get_capacity(), 600u);
    EXPECT_EQ(v.segment_count(), 3u);
    for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(v[i], i * 7);
    v.set_count(100);
    EXPECT_TRUE(v.is_flat());
    EXPECT_EQ(v.get_capacity(), 100u);
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(v[i], i * 7);
    // A call that leaves the count as it is returns 0, not the count.
    EXPECT_EQ(v.set_count(100), 0u);
    v.set_count(0);
    EXPECT_FALSE(v.has_storage());
}

TEST_F(VectorTest, AssignAcrossLayoutsAndZeroFill) {
    heap_set_max_piece_size(4000);
    a_uint32_vector paged(3000), flat(10), copy;
    for (uint32_t i = 0; i < 3000; ++i) paged[i] = i + 1;
    copy.assign(paged);
    ASSERT_EQ(copy.get_count(), 3000u);
    for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(copy[i], i + 1);
    copy.assign(flat);  // paged -> flat shrink path
    EXPECT_EQ(copy.get_count(), 10u);
    EXPECT_TRUE(copy.is_flat());
    a_uint32_vector z(5);
    // The capacity now goes past the count of 5; at() reaches the reserved slots, and zero_fill
    // must clear the whole capacity.
    z.set_capacity(20);
    for (uint32_t i = 0; i < 20; ++i) *static_cast<uint32_t *>(z.at(i)) = 0xFFFFFFFFu;
    z.zero_fill();
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(*static_cast<uint32_t *>(z.at(i)), 0u) << i;
}

TEST_F(VectorTest, PointerOperations) {
    heap_set_max_piece_size(4000);
    volcano_vector v(4, 0);
    Obj a(1), b(2), c(3);
    uint32_t cap = v.get_capacity();
    EXPECT_EQ(v.append(&a), 0u);
    EXPECT_EQ(v.get_capacity(), cap);  // reserved capacity is used in place
    v.append(&b);
    v.append(&c);
    EXPECT_EQ(v.vec_find(&b, 0, 0), 1u);
    EXPECT_EQ(v.vec_find(&b, 2, 0), a_ptr_vector::NOT_FOUND);
    Obj b2(2);
    // b2 is another object with b's key: the third argument 1 compares with equals, 0 by address.
    EXPECT_EQ(v.vec_find(&b2, 0, 1), 1u);
    EXPECT_EQ(v.insert_at(&b2, 1), 1);
    EXPECT_EQ(v.get(1), &b2);
    EXPECT_EQ(v.get(2), &b);
    // Positions are not fixed here, so the removal closes the gap and the count falls from 4 to 3.
    EXPECT_EQ(v.vec_remove(&b2, 0), &b2);
    EXPECT_EQ(v.get_count(), 3u);
    v.set_count(0);
    EXPECT_TRUE(v.has_storage());  // a volcano vector keeps its storage
}

TEST_F(VectorTest, FixedPositionsLeaveHolesThatIteratorsSkip) {
    heap_set_max_piece_size(4000);
    // The second argument 1 fixes positions: a removal leaves a hole and the count unchanged, and
    // an insert works only on an empty slot, as nothing may shift.
    volcano_vector v(0, 1);
    Obj a(1), b(2), c(3);
    v.append(&a);
    v.append(&b);
    v.append(&c);
    EXPECT_EQ(v.vec_remove_at(1), &b);
    EXPECT_EQ(v.get_count(), 3u);
    EXPECT_EQ(v.insert_at(&c, 0), 0);  // occupied
    vec_iter it;
    vec_iter_init(&it, &v);
    std::vector<void *> seen;
    while (void *e = vec_iter_next(&it)) seen.push_back(e);
    EXPECT_EQ(seen, (std::vector<void *>{&a, &c}));
    EXPECT_EQ(v.insert_at(&b, 1), 1);  // the hole takes it
}

TEST_F(VectorTest, ResetDeletesDuplicatesOnceAndSortOrders) {
    heap_set_max_piece_size(4000);
    int deaths = 0;
    volcano_vector *v = nullptr;
    Obj *x = new Obj(5, &deaths);
    Obj *y = new Obj(1, &deaths);
    vec_append_creating(x, &v, 2, nullptr);
    vec_append_creating(y, &v, 2, nullptr);
    vec_append_creating(nullptr, &v, 2, nullptr);
    vec_append_creating(x, &v, 2, nullptr);
    v->vec_sort(nullptr);  // nulls first, then by the elements' compare
    EXPECT_EQ(v->get(0), nullptr);
    EXPECT_EQ(v->get(1), y);
    EXPECT_EQ(static_cast<Obj *>(v->get(2))->key, 5);
    // x stands in two slots but must be destroyed once, so deaths reaches 2, not 3.
    v->reset(1);
    EXPECT_EQ(deaths, 2);
    delete v;
}

TEST_F(VectorTest, SortManyWithOrderingFunction) {
    heap_set_max_piece_size(4000);
    volcano_vector v(0, 0);
    std::vector<Obj> objs;
    objs.reserve(3000);
    // 3001 is prime and does not divide 7919, so the 3000 keys are all different and out of order:
    // 0, 1917, 833 and so on.
    for (int i = 0; i < 3000; ++i) objs.emplace_back((i * 7919) % 3001);
    for (auto &o : objs) v.append(&o);
    v.vec_sort([](void *a, void *b) { return static_cast<Obj *>(a)->key - static_cast<Obj *>(b)->key; });
    for (uint32_t i = 1; i < v.get_count(); ++i)
        ASSERT_LE(static_cast<Obj *>(v.get(i - 1))->key, static_cast<Obj *>(v.get(i))->key);
    EXPECT_EQ(v.compare, nullptr);
}

TEST_F(VectorTest, TooLargeIsFatalInternalError) {
    heap_set_max_piece_size(4000);
    EXPECT_EQ(vec_max_count(4, nullptr, 4000), 1000u * 512u);
    // The limit is checked both on the first allocation and when a vector of 10 values grows. Each
    // try runs in a child because it ends in abort; reaching _exit(0) would show as a normal end
    // and fail the test.
    for (int growing = 0; growing < 2; ++growing) {
        pid_t pid = fork();
        if (pid == 0) {
            a_uint32_vector v;
            if (growing) v.set_count(10);
            v.set_count(1000 * 512 + 1);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    }
}

using BitVectorTest = MaxPiece;

TEST_F(BitVectorTest, GrowsKeepsWordsAndPages) {
    heap_set_max_piece_size(64);  // 16 words per segment
    a_bit_vector bv(32);
    EXPECT_EQ(bv.words_per_segment(), 16u);
    bv.set(3);
    // 3200 bits are 100 words, or seven segments of at most 16, and bit 3 must survive the move
    // from flat to paged.
    bv.resize(100 * 32);
    EXPECT_FALSE(bv.is_flat());
    EXPECT_TRUE(bv.test(3));
    bv.set(3199);
    EXPECT_EQ(bv.count(), 2u);
    bv.resize(10);  // never shrinks while it has bits
    EXPECT_EQ(bv.get_word_count(), 100u);
    a_bit_vector *c = bv.clone(nullptr);
    // The bit count follows the request down to 10 but the words stay, so bit 3199 is still
    // counted in the clone.
    EXPECT_EQ(c->get_bit_count(), 10u);
    EXPECT_EQ(c->count(), 2u);
    delete c;
    bv.resize(0);
    EXPECT_EQ(bv.get_word_count(), 0u);
}

TEST_F(BitVectorTest, SubsetAlgebra) {
    a_base_subset s(32);
    // This position has no valid bit count, since position + 1 wraps to 0 in 32 bits; it is
    // refused and the set stays empty.
    EXPECT_EQ(s.add(0xFFFFFFFFu), 0);
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.add(70), 1);
    // Position 70 needs 71 bits, so three words, and 70 = 2 * 32 + 6 puts it at bit 6 of word 2.
    EXPECT_EQ(s.get_bits()->get_bit_count(), 71u);
    EXPECT_EQ(s.get_bits()->get_word_count(), 3u);
    EXPECT_EQ(s.get_bits()->word(2), 1u << 6);
    s.remove(500);
    // A null set acts as the empty one: s contains it, is not within it, and has its one member
    // outside it.
    EXPECT_EQ(s.contains(nullptr), 1);
    EXPECT_EQ(s.is_within(nullptr), 0);
    EXPECT_EQ(s.count_not_in(nullptr), 1u);
    EXPECT_EQ(s.equals(nullptr), 0);

    a_base_subset t(32);
    t.add(1);
    t.add(70);
    t.add(5);
    EXPECT_EQ(s.intersects(&t), 1);
    EXPECT_EQ(s.count_common(&t), 1u);
    EXPECT_EQ(t.count_not_in(&s), 2u);
    EXPECT_EQ(t.contains(&s), 1);
    EXPECT_EQ(s.is_within(&t), 1);
    a_base_subset u(&t);
    EXPECT_EQ(u.equals(&t), 1);
    // t is {1, 5, 70} and s is {70}, so u becomes {1, 5}, and uniting with s restores t.
    u.subtract(&s);
    EXPECT_EQ(u.count(), 2u);
    u.unite(&s);
    EXPECT_EQ(u.equals(&t), 1);
    a_base_subset w(0u);
    w.assign_intersection(&t, &s);
    EXPECT_EQ(w.count(), 1u);
    EXPECT_TRUE(w.has(70));
    u.intersect(nullptr);
    EXPECT_EQ(u.count(), 0u);
    EXPECT_EQ(u.equals(nullptr), 1);

    // Words beyond the shorter vector must be zero for equality.
    a_base_subset one(32), three(96);
    one.add(4);
    three.add(4);
    EXPECT_EQ(one.equals(&three), 1);
    three.add(90);
    EXPECT_EQ(one.equals(&three), 0);
}

// Members are listed in the order the iterator gives them, so comparing with an ascending list
// checks order as well as content.
std::vector<uint32_t> members(const a_base_subset &s) {
    std::vector<uint32_t> out;
    subset_member_iter it;
    for (subset_iter_start(&it, &s); !subset_iter_at_end(&it); subset_iter_advance(&it))
        out.push_back(subset_iter_current(&it));
    return out;
}

TEST_F(BitVectorTest, MemberIteratorTable) {
    // The rows cover an empty set, members on both sides of a word boundary (31 and 32), and a
    // last bit after three empty words (127).
    struct Case {
        uint32_t bits;
        std::vector<uint32_t> set;
    } cases[] = {
        {64, {}}, {33, {0, 3, 4, 31, 32}}, {200, {4, 8, 12, 64, 68, 199}}, {10, {1, 2, 3, 9}}, {128, {127}}, {40, {0}},
    };
    for (const Case &c : cases) {
        a_base_subset s(c.bits);
        for (uint32_t p : c.set) s.add(p);
        EXPECT_EQ(members(s), c.set) << "bits " << c.bits;
    }
    // Against a brute-force walk over random sets.
    uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
        uint32_t n = 1 + round * 3;
        a_base_subset s(n);
        std::vector<uint32_t> want;
        for (uint32_t p = 0; p < n; ++p) {
            seed = seed * 1103515245u + 12345u;
            // The upper bits of the generator choose about one position in five; the fixed seed
            // makes each run the same.
            if ((seed >> 16) % 5 == 0) {
                s.add(p);
                want.push_back(p);
            }
        }
        ASSERT_EQ(members(s), want) << "round " << round;
    }
}

TEST_F(BitVectorTest, VolcanoSubsetFixesPositions) {
    volcano_vector v(0, 0);
    Obj a(1), b(2), c(3);
    v.append(&a);
    v.append(&b);
    volcano_vector_subset *s = nullptr;
    subset_add_element(&b, &s, &v, nullptr);
    // A subset records positions in the vector, so adding to one fixes them: an insert at 0 would
    // shift b away from its recorded position.
    EXPECT_EQ(v.positions_fixed, 1);
    EXPECT_EQ(v.insert_at(&c, 0), 0);
    EXPECT_EQ(s->count(), 1u);
    subset_add_element(&c, &s, &v, nullptr);  // absent: ignored
    EXPECT_EQ(s->count(), 1u);
    subset_fill(s);
    std::vector<int> keys;
    subset_for_each(
        s, [](void *e, void *u) { static_cast<std::vector<int> *>(u)->push_back(static_cast<Obj *>(e)->key); }, &keys);
    EXPECT_EQ(keys, (std::vector<int>{1, 2}));
    delete s;
}

TEST_F(BitVectorTest, PagedArrayGeometry) {
    heap_set_max_piece_size(1024);
    a_paged_array *p = a_paged_array::create(nullptr, 1, 7, 4, 1000);
    EXPECT_EQ(p->single, 0u);
    // 1024 bytes hold 256 values of 4 bytes, so 1000 values take three full pages and a fourth
    // with 232.
    EXPECT_EQ(p->per_page, 256u);
    EXPECT_EQ(p->page_count(), 4u);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(*static_cast<uint32_t *>(p->at(i)), 0u);
    *static_cast<uint32_t *>(p->at(999)) = 5;
    // The pages are separate pieces reached through p, so they go first. A single array, as made
    // below, needs only heap_free.
    p->free_pages();
    heap_free(p);
    heap_set_max_piece_size(16384);
    p = a_paged_array::create(nullptr, 1, 7, 4, 1000);
    EXPECT_EQ(p->single, 1u);
    heap_free(p);

    a_paged_array *x = a_paged_array::create_bits(nullptr, 64);
    a_paged_array *y = a_paged_array::create_bits(nullptr, 64);
    *static_cast<uint32_t *>(x->at(0)) = 0x3;
    *static_cast<uint32_t *>(y->at(1)) = 0x1;
    EXPECT_EQ(x->unite_count(y), 3u);
    heap_free(x);
    heap_free(y);
}

}  // namespace
