// Value strings: the factory's sizing and reuse rules, the fast paths of
// light and temporary strings, sharing versus copying between heaps,
// reference counts that free pieces exactly at zero, streams read from every
// offset, bounded appends, and request heaps used by several threads at once.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/store/heap.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::pieces_tagged;
using value_test::RequestHeap;

// Follows value strings from the factory through reading, appending, cutting and cloning to the
// release that frees their pieces. Strings are made on a request heap, mostly through temp_of, and
// read back with read_all, which goes through dbstr_read. Calls such as prefix and clone_to_heap
// may return the same string with one more reference or a new string, so the tests release each
// result once either way. Counting the pieces that still carry the string tag then shows whether
// the references balanced.
int string_pieces(const RequestHeap &heap) { return pieces_tagged(heap, HEAP_TAG_STRING); }

// Asks for 8 bytes more than the string's length, so a read that runs past the end shows up as
// extra text. For "value" it offers 13 bytes and expects 5 back; an offset beyond the end gives an
// empty text.
std::string read_all(a_string *s, uint32_t offset = 0) {
    std::string out(s->length + 8, '\0');
    uint32_t got = dbstr_read(s, offset, reinterpret_cast<uint8_t *>(&out[0]), uint32_t(out.size()));
    out.resize(got);
    return out;
}

// The factory returns the base type; the cast holds because it makes temp strings, and a null
// result stays null.
DbTempString *temp_of(const RequestHeap &heap, const std::string &text) {
    a_string *s =
        dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()), heap.owner());
    return static_cast<DbTempString *>(s);
}

TEST(ValueStringFactory, TempSizingFlagsAndTag) {
    RequestHeap heap;
    for (uint32_t n : {0u, 1u, 10u, 100u, 1000u}) {
        int fits = -1;
        DbTempString *s = dbstr_new_temp(heap.owner(), n, 1, &fits, nullptr, false);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(fits, 1);
        EXPECT_EQ(s->refs, 1u);
        // A temp string starts empty whatever size was asked for; the size only sets the room that
        // later appends can fill.
        EXPECT_EQ(s->length, 0u);
        EXPECT_EQ(s->flags, 0x7);
        EXPECT_EQ(heap_piece_tag(s), HEAP_TAG_STRING);
        // Capacity follows the rounded piece, never less than asked.
        EXPECT_EQ(s->capacity, heap_piece_size(s) - 4 - 45);
        EXPECT_GE(s->capacity, n);
        dbstr_release(s);
    }
    DbTempString *c = dbstr_new_temp(heap.owner(), 50, 1, nullptr, nullptr, true);
    EXPECT_EQ(c->flags, 0x47);
    // Four bytes fewer are left for data than in a plain string: a piece of size 104 would give 51
    // here and 55 there.
    EXPECT_EQ(c->capacity, heap_piece_size(c) - 4 - 49);
    EXPECT_EQ(*c->compressed_size_ptr(), 0u);
    EXPECT_EQ(c->open_istream(nullptr, 0, nullptr), nullptr);
    dbstr_release(c);
}

TEST(ValueStringFactory, OverTheLimitCapsCapacity) {
    RequestHeap heap;
    size_t limit = dbstr_piece_limit();
    int fits = -1;
    // Asking for the whole limit leaves no room for the 45 bytes of overhead. The temp factory
    // still returns a string, with less room than asked, so a caller has to look at fits and not
    // only at the pointer.
    DbTempString *s = dbstr_new_temp(heap.owner(), uint32_t(limit), 1, &fits, nullptr, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(fits, 0);
    EXPECT_EQ(s->capacity, limit - 45);
    dbstr_release(s);
    // A light string that does not fit is refused with null instead of being cut down. The
    // boundary is exact: 16 bytes below the limit fails and 17 below succeeds.
    EXPECT_EQ(dbstr_new_light(heap.owner(), uint32_t(limit - 16), &fits, nullptr), nullptr);
    EXPECT_EQ(fits, 0);
    DbLightString *l = dbstr_new_light(heap.owner(), uint32_t(limit - 17), &fits, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(fits, 1);
    dbstr_release(l);
}

TEST(ValueStringFactory, ReusePieceUsedOrFreed) {
    RequestHeap heap;
    void *big = heap_alloc(heap.owner(), 77, 200);
    // The 200-byte piece holds 20 bytes plus overhead, so the string is built in place and its
    // capacity comes from the larger piece. Releasing the string frees big as well; it must not be
    // freed again.
    DbTempString *s = dbstr_new_temp(heap.owner(), 20, 1, nullptr, big, false);
    EXPECT_EQ(static_cast<void *>(s), big);
    EXPECT_EQ(s->capacity, heap_piece_size(big) - 4 - 45);
    dbstr_release(s);

    EXPECT_EQ(string_pieces(heap), 0);
    void *small = heap_alloc(heap.owner(), 78, 8);
    EXPECT_EQ(pieces_tagged(heap, 78), 1);
    // Eight bytes cannot hold the string, so the factory frees the piece it was given. After this
    // call small is a dangling pointer, whether or not the piece was used.
    DbTempString *t = dbstr_new_temp(heap.owner(), 100, 1, nullptr, small, false);
    // The small piece went back to the heap (the new one may reuse its place).
    EXPECT_EQ(pieces_tagged(heap, 78), 0);
    EXPECT_EQ(heap_piece_tag(t), HEAP_TAG_STRING);
    EXPECT_GE(t->capacity, 100);
    EXPECT_TRUE(heap_verify(heap.owner()));
    dbstr_release(t);
}

TEST(ValueStringLight, FastPathsAndEquality) {
    RequestHeap heap;
    DbLightString *s = dbstr_new_light(heap.owner(), 5, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, 0x26);
    // A light string has its full length from creation, so its bytes must be filled in before
    // anything reads them.
    memcpy(s->data_ptr(), "hello", 5);
    uint32_t count = 0;
    EXPECT_EQ(s->contiguous_data(&count), s->data_ptr());
    EXPECT_EQ(count, 5u);
    EXPECT_NE(s->contiguous_data_min(5), nullptr);
    EXPECT_EQ(s->contiguous_data_min(6), nullptr);
    ASSERT_NE(s->c_str_min(5), nullptr);
    // The argument is a demand for at least that many bytes, not a cut: 3 still gives all of
    // "hello", while 6 gives null.
    EXPECT_STREQ(s->c_str_min(3), "hello");
    EXPECT_EQ(s->c_str_min(6), nullptr);
    EXPECT_EQ(s->first_byte(), 'h');
    EXPECT_TRUE(s->equals_bytes(reinterpret_cast<const uint8_t *>("hello"), 5));
    EXPECT_FALSE(s->equals_bytes(reinterpret_cast<const uint8_t *>("hellO"), 5));
    EXPECT_FALSE(s->equals_bytes(reinterpret_cast<const uint8_t *>("hell"), 4));
    DbBogusString bogus;
    EXPECT_EQ(bogus.flags, 0x16);
    EXPECT_EQ(bogus.first_byte(), 0);
    dbstr_release(s);
}

// A string that counts how often its stream is opened.
class CountingString final : public a_string {
public:
    int opens = 0;
    CountingString() {
        length = 3;
        flags = DBSTR_NEVER_FREED;
    }
    // Counts the call and yields no stream, so a caller has to cope with null.
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *) override {
        ++opens;
        (void)offset;
        (void)buffer;
        return nullptr;
    }
    uint8_t first_byte() override { return 'a'; }
    // Hides the other forms of operator new for a plain new expression, so the object is built
    // only in storage the caller supplies.
    static void *operator new(size_t, void *p) { return p; }
};

TEST(ValueStringBase, EqualsWithOtherLengthReadsNothing) {
    // Static storage outlives the test, which suits an object that no release destroys.
    alignas(8) static uint8_t storage[sizeof(CountingString)];
    CountingString *s = new (storage) CountingString;
    // Lengths 2 and 3 differ, which settles the answer before any stream is opened.
    EXPECT_FALSE(s->equals_bytes(reinterpret_cast<const uint8_t *>("ab"), 2));
    EXPECT_EQ(s->opens, 0);
    // With equal lengths the base class has to read the bytes, hence one open. The result is not
    // checked because the stream is null.
    s->equals_bytes(reinterpret_cast<const uint8_t *>("abc"), 3);
    EXPECT_EQ(s->opens, 1);
    // Never freed: releasing the last reference destroys nothing.
    dbstr_release(s);
    EXPECT_EQ(s->refs, 0u);
    EXPECT_EQ(s->first_byte(), 'a');
}

TEST(ValueStringTemp, PrefixSharesOrCopies) {
    RequestHeap heap;
    DbTempString *s = temp_of(heap, "abcdefgh");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->prefix(8), s);
    EXPECT_EQ(s->refs, 2u);
    EXPECT_EQ(s->prefix(100), s);
    EXPECT_EQ(s->refs, 3u);
    // Both whole-string prefixes returned s itself with a reference added, so two releases bring
    // the count from 3 back to 1.
    dbstr_release(s);
    dbstr_release(s);
    a_string *p = s->prefix(3);
    ASSERT_NE(p, s);
    EXPECT_EQ(read_all(p), "abc");
    // A shorter prefix is a new string that the caller alone refers to.
    EXPECT_EQ(p->refs, 1u);
    EXPECT_EQ(read_all(s), "abcdefgh");
    dbstr_release(p);
    dbstr_release(s);
    EXPECT_EQ(string_pieces(heap), 0);
}

TEST(ValueStringTemp, CStrMinNeedsEnoughInlineBytes) {
    RequestHeap heap;
    DbTempString *s = temp_of(heap, "abcdef");
    EXPECT_STREQ(s->c_str_min(6), "abcdef");
    // Asking for more than the length is fine for a temp string whose bytes are all inline; a
    // light string gives null in that case.
    EXPECT_STREQ(s->c_str_min(100), "abcdef");
    // A value that runs on past the inline bytes (as a spilled one does).
    uint32_t cap = s->capacity;
    memset(s->data_ptr(), 'x', cap);
    // Sets a length that the inline bytes cannot cover. Only cap bytes are then at hand, so cap
    // succeeds, cap + 1 gives null and the contiguous count is cap, not the length.
    s->length = cap + 10;
    EXPECT_NE(s->c_str_min(cap), nullptr);
    EXPECT_EQ(s->c_str_min(cap + 1), nullptr);
    uint32_t count = 0;
    s->contiguous_data(&count);
    EXPECT_EQ(count, cap);
    // Puts back the six real bytes, so the release meets an ordinary string and not one claiming a
    // tail it lacks.
    s->length = 6;
    dbstr_release(s);
}

TEST(ValueStringTemp, StreamsFromEveryOffset) {
    RequestHeap heap;
    std::string text;
    // Neighbouring bytes always differ, so a read that starts one byte off cannot match by chance.
    for (int i = 0; i < 300; ++i) text += char('A' + i % 26);
    DbTempString *s = temp_of(heap, text);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->length, text.size());
    // Runs two past the end: offsets 300, 301 and 302 must give nothing. The length test in the
    // comparison also keeps substr from throwing at 301 and 302.
    for (uint32_t off = 0; off <= text.size() + 2; ++off)
        ASSERT_EQ(read_all(s, off), off < text.size() ? text.substr(off) : std::string()) << off;
    EXPECT_TRUE(s->equals_bytes(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size())));
    dbstr_release(s);
}

TEST(ValueStringTemp, AppendStopsAtCapacityAndOnlyWhenUnshared) {
    RequestHeap heap;
    DbTempString *s = dbstr_new_temp(heap.owner(), 16, 1, nullptr, nullptr, false);
    // The room is rounded up from the 16 asked for, so the limits below are taken from the real
    // capacity.
    uint32_t cap = s->capacity;
    std::string big(cap + 50, 'q');
    EXPECT_TRUE(dbstr_append(s, reinterpret_cast<const uint8_t *>("ab"), 2));
    EXPECT_EQ(s->length, 2u);
    // More than fits: the stream fails, the string holds exactly its capacity
    // and the heap is intact behind it.
    EXPECT_FALSE(dbstr_append(s, reinterpret_cast<const uint8_t *>(big.data()), uint32_t(big.size())));
    // With "ab" already in place only cap - 2 of the new bytes go in, and they stay although the
    // append reports failure.
    EXPECT_EQ(s->length, cap);
    EXPECT_TRUE(heap_verify(heap.owner()));
    s->truncate(1);
    EXPECT_EQ(read_all(s), "a");
    dbstr_ref(s);  // shared: neither appends nor truncates
    EXPECT_FALSE(dbstr_append(s, reinterpret_cast<const uint8_t *>("z"), 1));
    s->truncate(0);
    EXPECT_EQ(s->length, 1u);
    // Back to one reference, which makes the string writable again.
    dbstr_release(s);
    EXPECT_TRUE(dbstr_append(s, reinterpret_cast<const uint8_t *>("z"), 1));
    EXPECT_EQ(read_all(s), "az");
    dbstr_release(s);
}

TEST(ValueStringHeaps, ShareInSameHeapCopyAcross) {
    RequestHeap a, b;
    DbTempString *s = temp_of(a, "value");
    // Any piece can name the target: clone_to_heap goes by the heap that holds it, not by the
    // heap's own handle.
    void *owner_in_a = heap_alloc(a.owner(), 77, 8);
    a_string *same = s->clone_to_heap(owner_in_a, false);
    EXPECT_EQ(same, s);
    EXPECT_EQ(s->refs, 2u);
    dbstr_release(same);
    // The second argument forces a copy even where the string could be shared.
    a_string *forced = s->clone_to_heap(owner_in_a, true);
    EXPECT_NE(forced, s);
    EXPECT_EQ(read_all(forced), "value");
    dbstr_release(forced);

    void *owner_in_b = heap_alloc(b.owner(), 77, 8);
    a_string *copy = s->clone_to_heap(owner_in_b, false);
    ASSERT_NE(copy, s);
    EXPECT_EQ(heap_page_count(copy), heap_page_count(b.owner()));
    // The owner piece in b has tag 77, so the copy is the only piece counted.
    EXPECT_EQ(string_pieces(b), 1);
    EXPECT_EQ(read_all(copy), "value");
    dbstr_release(copy);
    EXPECT_EQ(string_pieces(b), 0);
    dbstr_release(s);
    EXPECT_EQ(string_pieces(a), 0);
}

// Sharing follows the heap holding each side, whichever page of the heap the
// string and the owner lie on; the main heap, process memory and none all
// count as no heap.
TEST(ValueStringHeaps, SharingFollowsTheHoldingHeap) {
    RequestHeap a, b;
    void *a_first_page = heap_alloc(a.owner(), 77, 8);
    // Pieces of 600 bytes are added until the heap has a second page, so the first piece and the
    // last filler lie on different pages of one heap.
    std::vector<void *> filler;
    while (heap_page_count(a.owner()) < 2) filler.push_back(heap_alloc(a.owner(), 77, 600));
    DbTempString *in_a = temp_of(a, "request");
    DbTempString *in_main =
        static_cast<DbTempString *>(dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>("main"), 4, nullptr));
    void *main_owner = heap_alloc(nullptr, 77, 8);
    void *b_owner = heap_alloc(b.owner(), 77, 8);
    // An address that no heap holds; it counts the same as a null owner.
    int on_stack = 0;
    struct {
        a_string *s;
        const void *owner;
        bool shared;
    } cases[] = {
        {in_a, a_first_page, true},     {in_a, filler.back(), true}, {in_a, nullptr, false},
        {in_a, main_owner, false},      {in_a, b_owner, false},      {in_a, &on_stack, false},
        {in_main, nullptr, true},       {in_main, main_owner, true}, {in_main, &on_stack, true},
        {in_main, a_first_page, false}, {in_main, b_owner, false},
    };
    int i = 0;
    for (auto &c : cases) {
        std::string before = read_all(c.s);
        a_string *clone = c.s->clone_to_heap(c.owner, false);
        // Identity tells sharing from copying: in_main with the stack address gives the same
        // string back, in_a with it a new one.
        EXPECT_EQ(clone == c.s, c.shared) << "case " << i;
        EXPECT_EQ(read_all(clone), before) << "case " << i;
        // One release fits both outcomes, dropping the added reference or freeing the copy, so the
        // string is at one reference again for the next row.
        dbstr_release(clone);
        EXPECT_EQ(c.s->refs, 1u) << "case " << i;
        ++i;
    }
    dbstr_release(in_main);
    dbstr_release(in_a);
    heap_free(b_owner);
    // This piece and in_main lie on the main heap, which no RequestHeap destructor cleans up, so
    // they are freed by hand.
    heap_free(main_owner);
    for (void *p : filler) heap_free(p);
    heap_free(a_first_page);
    EXPECT_TRUE(heap_verify(a.owner()));
}

TEST(ValueStringHeaps, NeverFreedConstantClones) {
    RequestHeap heap;
    alignas(8) static uint8_t storage[64];
    DbLightString *k = ::new (storage) DbLightString(3);
    memcpy(k->data_ptr(), "abc", 3);
    // Keeps a release from handing the static storage to a heap it never came from.
    k->flags |= DBSTR_NEVER_FREED;
    // Both count as no heap: shared.
    a_string *shared = k->clone_to_heap(nullptr, false);
    EXPECT_EQ(shared, k);
    dbstr_release(shared);
    // Into a request heap: a heap copy without the never-freed bit.
    a_string *copy = k->clone_to_heap(heap.owner(), false);
    ASSERT_NE(copy, k);
    // The same flags as a freshly made light string, so the copy is freed normally at zero.
    EXPECT_EQ(copy->flags, 0x26);
    EXPECT_EQ(string_pieces(heap), 1);
    EXPECT_TRUE(copy->equals_bytes(reinterpret_cast<const uint8_t *>("abc"), 3));
    dbstr_release(copy);
    EXPECT_EQ(string_pieces(heap), 0);
}

TEST(ValueStringOps, SubstringAndConcat) {
    RequestHeap heap;
    DbTempString *s = temp_of(heap, "0123456789");
    struct {
        uint32_t start;
        // Counts beyond the end are cut to what is left, and a start at or past the end gives an
        // empty string: 15 in a 10-byte string still returns a string, not null.
        uint64_t count;
        const char *want;
    } cases[] = {{0, ~0ull, "0123456789"}, {0, 10, "0123456789"}, {2, 3, "234"},
                 {7, ~0ull, "789"},        {10, 5, ""},           {15, 1, ""}};
    for (auto &c : cases) {
        a_string *sub = s->substring(heap.owner(), c.start, c.count, nullptr);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(read_all(sub), c.want) << c.start << " " << c.count;
        dbstr_release(sub);
    }
    DbLightString *l = dbstr_new_light(heap.owner(), 3, nullptr, nullptr);
    memcpy(l->data_ptr(), "xyz", 3);
    a_string *cat = l->concat(heap.owner(), s);
    EXPECT_EQ(read_all(cat), "xyz0123456789");
    // A concatenation rope holds one reference on each side while it lives.
    EXPECT_EQ(s->refs, 2u);
    EXPECT_EQ(l->refs, 2u);
    // Freeing the rope drops the reference it held on each side, which leaves both strings to
    // their own releases below.
    dbstr_release(cat);
    EXPECT_EQ(s->refs, 1u);
    EXPECT_EQ(l->refs, 1u);
    dbstr_release(l);
    dbstr_release(s);
    EXPECT_EQ(string_pieces(heap), 0);
}

TEST(ValueStringThreads, RequestsOnSeveralThreads) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed, and the vector outlives the
    // threads because they are joined before it is read.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            RequestHeap heap;
            std::vector<a_string *> held;
            for (int i = 0; i < 400; ++i) {
                // Lengths run from 0 to 89 and each thread has its own letter, so bytes from
                // another thread's string would not compare equal.
                std::string text(size_t(i % 90), char('a' + t));
                a_string *s = temp_of(heap, text);
                if (s == nullptr || read_all(s) != text) ++failures[t];
                // The prefix has to stay valid after s is released on the next line, whether it is
                // s itself, as for an empty text, or a separate string.
                held.push_back(s->prefix(uint32_t(text.size() / 2)));
                dbstr_release(s);
                // Frees 21 strings at a time, so allocation and release keep alternating on the
                // heap. After 400 rounds, 19 full batches, one string is left for the loop below.
                if (held.size() > 20) {
                    for (a_string *h : held) dbstr_release(h);
                    held.clear();
                }
            }
            for (a_string *h : held) dbstr_release(h);
            // Must follow the last release and still run inside the thread, before its heap is
            // destroyed.
            if (string_pieces(heap) != 0 || !heap_verify(heap.owner())) ++failures[t];
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
