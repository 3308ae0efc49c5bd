// The value record: its 16-byte layout, the class and domain tables, NULL
// ordering and class comparisons (record ids ordered without overflow), the
// hash constants, owners freed exactly when their count reaches zero (a
// second free of a freed buffer dies in a forked child), and the binary form
// round trip.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/store/heap.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

// Owners come from the current heap (no owner address).
struct RequestHeap {
    void *owner() const { return nullptr; }
};

// The buffer has been freed: freeing it again is the heap's double-free
// error, which ends the (forked) process.
void expect_freed(a_numeric_buffer *b) { EXPECT_DEATH(heap_delete(b), ""); }

using value_test::fresh;
using value_test::inline_value;

// Returns a buffer holding one reference. val_set_numeric takes that reference over. A caller that
// never puts the buffer in a value must free it with heap_delete.
a_numeric_buffer *numeric(const RequestHeap &heap, const char *text) {
    uint8_t d[DEC_MAX_BYTES + 2];
    EXPECT_TRUE(dec_from_text(text, strlen(text), d, 40, nullptr));
    // The first byte of the packed form is its length less two, which gives the d[0] + 2 here and
    // in the copy.
    a_numeric_buffer *b = eval_new_numeric_buffer(heap.owner(), d[0] + 2);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    return b;
}

TEST(Value, LayoutAndFreshRecord) {
    // Word 0 holds a pointer next to the flags and word 1, so the 16-byte record needs 4-byte
    // pointers. A 64-bit build stops here.
    static_assert(sizeof(void *) == 4, "built for i386");
    EXPECT_EQ(sizeof(a_value), 16u);
    a_value v = fresh();
    uint32_t flags;
    memcpy(&flags, &v.null, 4);
    // Reads the four bytes from null onwards as one little-endian word: null is 1, the byte after
    // it is 1 and the other two are 0.
    EXPECT_EQ(flags, 0x101u);
    EXPECT_EQ(v.word0, 0u);
    EXPECT_EQ(v.word1, 0xEEEEEEEEu);  // word 1 is left as it was
    const a_value *n = val_null_constant();
    EXPECT_EQ(n->null, 1);
    EXPECT_EQ(n->word0, 0u);
}

TEST(Value, ClassAndDomainTables) {
    EXPECT_EQ(val_class_count(), 22);
    EXPECT_EQ(val_domain_count(), 34);
    // Bit k stands for class k. Class 2 can go to 0, 2, 4, 6, 8 and 9, and its top names one class
    // out of that set.
    EXPECT_EQ(val_class(2).promotion_set, (1u << 0) | (1u << 2) | (1u << 4) | (1u << 6) | (1u << 8) | (1u << 9));
    EXPECT_EQ(val_class(2).promotion_top, 9);
    EXPECT_EQ(val_class(16).promotion_set, (1u << 0) | (1u << 16) | (1u << 18));
    EXPECT_EQ(val_class(16).promotion_top, 18);
    EXPECT_EQ(val_class(11).promotion_top, 11);
    struct Row {
        int domain, cls, catalog;
        const char *name;
    } rows[] = {{0, 0, 0, "any"},          {4, 4, 22, "unsigned smallint"},
                {10, 9, 27, "decimal"},    {16, 12, 10, "long varchar"},
                {28, 18, 17, "timestamp"}, {29, 19, 37, "record id"},
                {30, 5, 38, "bookmark"},   {33, 21, 32, "xml"}};
    for (const auto &r : rows) {
        EXPECT_EQ(val_class_of_domain(r.domain), r.cls) << r.domain;
        EXPECT_EQ(val_domain(r.domain).catalog_id, r.catalog) << r.domain;
        EXPECT_STREQ(val_domain(r.domain).name, r.name);
    }
    for (int c = 0; c < 22; c++) {
        EXPECT_EQ(val_class(c).row.arithmetic, c >= 1 && c <= 11 ? 1 : 0) << c;
        // A top outside its own set would send a promotion to a class the set does not allow.
        EXPECT_TRUE(val_class(c).promotion_set & (1u << val_class(c).promotion_top)) << c;
    }
    // A value made null with a domain gets its class's owner kind.
    a_value v = fresh();
    // Domain 10 belongs to class 9, so even without a buffer the null gets the buffer owner kind.
    val_set_data(v, 0, 0, 10, true);
    EXPECT_EQ(v.owner, VAL_OWNER_BUFFER);
    EXPECT_EQ(v.null, 1);
}

TEST(Value, CompareByClass) {
    float f1 = 1.5f, f2 = 2.5f, fn = nanf("");
    uint32_t b1, b2, bn;
    memcpy(&b1, &f1, 4);
    memcpy(&b2, &f2, 4);
    memcpy(&bn, &fn, 4);
    struct Case {
        const char *what;
        a_value a, b;
        int expect;
    } cases[] = {
        {"int", inline_value(5, uint32_t(-3)), inline_value(5, 2), VAL_LESS},
        {"smallint", inline_value(3, uint32_t(-1)), inline_value(3, uint32_t(-1)), VAL_EQUAL},
        {"uint", inline_value(6, 0xFFFFFFFFu), inline_value(6, 1), VAL_GREATER},
        {"bigint", inline_value(7, 0, 0xFFFFFFFFu), inline_value(7, 5, 0), VAL_LESS},
        {"ubigint", inline_value(8, 0, 0xFFFFFFFFu), inline_value(8, 5, 0), VAL_GREATER},
        {"bigint low", inline_value(7, 0xFFFFFFFFu, 0), inline_value(7, 1, 0), VAL_GREATER},
        {"float", inline_value(11, b1), inline_value(11, b2), VAL_LESS},
        {"float nan", inline_value(11, bn), inline_value(11, bn), VAL_LESS},
        {"date", inline_value(26, DT_FAR_FLAG | 3000000u), inline_value(26, 4000000000u), VAL_GREATER},
        {"timestamp", inline_value(27, 100, 7), inline_value(27, 100, 9), VAL_LESS},
        {"time", inline_value(25, 99, 9), inline_value(25, 100, 0), VAL_LESS},
        // Record ids whose page numbers lie 2^31 or more apart still order by
        // page number, as the unsigned key form does.
        {"rowid far", inline_value(29, 0x0FFFFFFFu, 0x0009), inline_value(29, 1, 0), VAL_GREATER},
        {"rowid slot", inline_value(29, 5, 0x00020001), inline_value(29, 5, 0x00010001), VAL_GREATER},
        {"any", inline_value(0, 1), inline_value(0, 2), 0},
    };
    // The same words are ordered by class: 0 with 0xFFFFFFFF as high word is -2^32 as a signed
    // bigint, below 5, but far above 5 as an unsigned one. In the time row the first word decides,
    // 99 before 100, whatever the second holds.
    for (auto &c : cases) {
        EXPECT_EQ(val_compare(c.a, c.b), c.expect) << c.what;
        // Swapping the operands turns less into greater and back. Equal and the 0 of domain 0 stay
        // as they are.
        const int mirrored = c.expect == VAL_GREATER ? VAL_LESS : c.expect == VAL_LESS ? VAL_GREATER : c.expect;
        // A NaN compares as less even with itself, in both directions, so mirroring does not hold
        // for that row.
        if (strcmp(c.what, "float nan") != 0) {
            EXPECT_EQ(val_compare(c.b, c.a), mirrored) << c.what;
        }
    }
    // -100 is chosen because a null has a zero word. If only the words were compared, the null
    // would come out higher.
    a_value n = fresh(), x = inline_value(5, uint32_t(-100));
    n.domain = 5;
    EXPECT_EQ(val_compare(n, x), VAL_LESS);  // NULL is lowest
    EXPECT_EQ(val_compare(x, n), VAL_GREATER);
    EXPECT_EQ(val_compare(n, n), VAL_EQUAL);
}

// The callbacks get pointers to elements in an array, not value records. For decimals the element
// is itself a buffer pointer, so the address of that pointer is passed.
TEST(Value, TypedCompareCallbacks) {
    const int32_t i[2] = {-5, 3};
    // Read as signed, 0xFFFFFFFF would be -1 and sort below 3, so the greater result shows an
    // unsigned comparison.
    const uint32_t u[2] = {0xFFFFFFFFu, 3};
    const int64_t l[2] = {INT64_MIN, -1};
    const uint64_t ul[2] = {1, UINT64_MAX};
    const double d[3] = {1.0, 2.0, nan("")};
    const float f[2] = {-0.0f, 0.0f};
    const uint32_t ts[2][2] = {{7, 900}, {7, 1000}};
    const uint32_t rid[2][2] = {{0x0FFFFFFFu, 0x000F}, {0, 0}};
    EXPECT_EQ(val_cmp_int32(&i[0], &i[1]), VAL_LESS);
    EXPECT_EQ(val_cmp_uint32(&u[0], &u[1]), VAL_GREATER);
    EXPECT_EQ(val_cmp_int64(&l[0], &l[1]), VAL_LESS);
    EXPECT_EQ(val_cmp_uint64(&ul[1], &ul[0]), VAL_GREATER);
    EXPECT_EQ(val_cmp_double(&d[0], &d[1]), VAL_LESS);
    EXPECT_EQ(val_cmp_double(&d[2], &d[0]), VAL_LESS);  // unordered
    // With a NaN on either side the answer is less, so a caller cannot infer the reverse result by
    // swapping the operands.
    EXPECT_EQ(val_cmp_double(&d[0], &d[2]), VAL_LESS);
    // The two zeros differ in their sign bit but are equal as numbers, so the bits must not be
    // compared.
    EXPECT_EQ(val_cmp_float(&f[0], &f[1]), VAL_EQUAL);
    // The first words are both 7, so the second decides: 1000 is above 900.
    EXPECT_EQ(val_cmp_datetime(ts[1], ts[0]), VAL_GREATER);
    EXPECT_EQ(val_cmp_rowid(rid[0], rid[1]), VAL_GREATER);
    RequestHeap heap;
    a_numeric_buffer *a = numeric(heap, "-1"), *b = numeric(heap, "-2");
    // For negative numbers the smaller magnitude is the higher value, so -1 is above -2.
    EXPECT_EQ(val_cmp_decimal(&a, &b), VAL_GREATER);
    // No value took these buffers over, so they are freed directly rather than released.
    heap_delete(a);
    heap_delete(b);
}

TEST(Value, HashConstantsAndEqualValuesHashEqually) {
    a_value n = fresh();
    EXPECT_EQ(val_hash(n), 0x2343ACCEu);
    EXPECT_EQ(val_hash(inline_value(5, 0)), 0x43551CF3u);
    EXPECT_EQ(val_hash(inline_value(0, 7)), 0u);
    // A two-word value hashes as 5 * (word 0 + constant) + word 1, wrapping at 32 bits, here with
    // the words 1 and 2.
    EXPECT_EQ(val_hash(inline_value(7, 1, 2)), 5u * (1u + 0x50A990BFu) + 2u);
    // Byte hash: 4-byte little-endian words, then single bytes.
    const uint8_t bytes[5] = {1, 0, 0, 0, 9};
    // The first four bytes make the little-endian word 1 and take a single step of hash * 5 + 1.
    // The leftover byte 9 then takes a step of its own.
    EXPECT_EQ(val_hash_bytes(bytes, 5), 5u * (5u * 0x43551CF3u + 1u) + 9u);
    RequestHeap heap;
    a_value a = fresh(), b = fresh();
    // The texts differ in written scale but name the same number. If their hashes differed, a hash
    // lookup would miss a value that compares equal.
    val_set_numeric(a, numeric(heap, "12.50"));
    val_set_numeric(b, numeric(heap, "12.5"));
    EXPECT_EQ(val_compare(a, b), VAL_EQUAL);
    EXPECT_EQ(val_hash(a), val_hash(b));
    val_release(a);
    val_release(b);
}

// The precision is in the low byte and the scale in the high byte, so "123.45" gives 0x0205.
// "0.005" counts three digits for both, "120" keeps its last zero, and the sign of "-7" is no
// digit.
TEST(Value, NumericPrecisionAndScale) {
    RequestHeap heap;
    struct Case {
        const char *text;
        int p, s;
    } cases[] = {{"123.45", 5, 2}, {"0", 1, 0}, {"0.005", 3, 3}, {"120", 3, 0}, {"-7", 1, 0}};
    for (const auto &c : cases) {
        a_value v = fresh();
        val_set_numeric(v, numeric(heap, c.text));
        EXPECT_EQ(v.domain, 9);
        EXPECT_EQ(v.owner, VAL_OWNER_BUFFER);
        EXPECT_EQ(v.prec_scale & 0xFF, c.p) << c.text;
        EXPECT_EQ(v.prec_scale >> 8, c.s) << c.text;
        val_release(v);
    }
}

// The count of buf runs 1 in a, 2 with the copy in b, still 2 after the move to c, 1 once a is
// released and 0 when c is overwritten.
TEST(Value, OwnersFreedExactlyAtZero) {
    // In this style a death test runs the binary again in the child up to the dying statement, so
    // the parent's heap is untouched by the double free.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RequestHeap heap;
    a_value a = fresh(), b = fresh(), c = fresh();
    a_numeric_buffer *buf = numeric(heap, "3.25");
    val_set_numeric(a, buf);
    val_copy(b, a);  // shares the owner
    EXPECT_EQ(buf->refs, 2u);
    EXPECT_EQ(b.prec_scale, a.prec_scale);
    val_move(c, b);  // passes the reference on without counting
    EXPECT_EQ(buf->refs, 2u);
    // The source of a move must become null, or releasing it later would give back a reference
    // that c now holds.
    EXPECT_EQ(b.null, 1);
    EXPECT_EQ(b.word0, 0u);
    val_assign(c, c);  // self-assignment changes nothing
    EXPECT_EQ(buf->refs, 2u);
    val_release(a);
    val_init(a);
    EXPECT_EQ(buf->refs, 1u);  // still held by c, not freed
    // The piece still carries its tag, which shows that the release lowered the count without
    // freeing the buffer.
    EXPECT_EQ(heap_piece_tag(buf), HEAP_TAG_NUMERIC_BUFFER);
    // Overwriting the last holder frees the buffer.
    val_set_data(c, 5, 0, 5, false);
    expect_freed(buf);

    // A static buffer is never freed by a release; its count still goes down.
    a_numeric_buffer *st = numeric(heap, "1");
    st->flags |= VAL_BUFFER_STATIC;
    val_set_numeric(a, st);
    val_release(a);
    val_init(a);
    EXPECT_EQ(st->refs, 0u);
    // The count has reached 0 and the piece is still there, so the test has to delete the buffer
    // itself.
    EXPECT_EQ(heap_piece_tag(st), HEAP_TAG_NUMERIC_BUFFER);
    heap_delete(st);

    // Taking the data hands the reference out.
    a_numeric_buffer *t = numeric(heap, "8");
    val_set_numeric(a, t);
    uintptr_t w0;
    uint32_t w1;
    // Returns 0 for this value, which is not null. The single reference moves to w0 and a becomes
    // null, so the count stays 1.
    EXPECT_EQ(val_take_data(a, &w0, &w1), 0);
    EXPECT_EQ(w0, reinterpret_cast<uintptr_t>(t));
    EXPECT_EQ(a.null, 1);
    val_release(a);  // null: nothing to release
    EXPECT_EQ(t->refs, 1u);
    // val_set_data takes the reference in w0 over without counting it, so the release of b is the
    // one that frees the buffer.
    val_set_data(b, w0, 0, 9, false);
    val_release(b);
    expect_freed(t);
}

TEST(Value, NewRecordsSharingAndEmptyValues) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RequestHeap heap;
    a_value *n = val_new_null(heap.owner());
    EXPECT_EQ(heap_piece_tag(n), HEAP_TAG_VALUE_RECORD);
    EXPECT_EQ(n->null, 1);
    EXPECT_EQ(n->defined, 1);
    a_value src = fresh();
    a_numeric_buffer *buf = numeric(heap, "-0.75");
    val_set_numeric(src, buf);
    a_value *copy = val_new_copy(heap.owner(), src);
    EXPECT_EQ(buf->refs, 2u);
    EXPECT_EQ(copy->prec_scale, src.prec_scale);
    EXPECT_EQ(val_compare(*copy, src), VAL_EQUAL);
    // The outputs start out wrong on purpose, so a call that left them unset would fail the
    // checks.
    uintptr_t w0 = 1;
    uint32_t w1 = 0;
    bool is_null = true;
    val_share_data(src, &w0, &w1, &is_null);
    EXPECT_FALSE(is_null);
    EXPECT_EQ(w0, reinterpret_cast<uintptr_t>(buf));
    EXPECT_EQ(buf->refs, 3u);
    // Sharing a null clears w0 and sets the flag, and there is no reference for the caller to give
    // back.
    val_share_data(*n, &w0, &w1, &is_null);
    EXPECT_TRUE(is_null);
    EXPECT_EQ(w0, 0u);
    val_release(src);
    val_release(*copy);
    EXPECT_EQ(buf->refs, 1u);
    // The releases of src and the copy returned two of the three references. src still has the
    // buffer's address in its word, which lets this call return the third and free it.
    val_unref_buffer(src);  // the shared reference handed out above
    expect_freed(buf);
    // Frees only the record, whose reference to the buffer has been given back already.
    heap_delete(copy);

    // The empty numeric is the packed zero, not the invalid value.
    a_value e = fresh();
    // 0x0205 is precision 5 and scale 2. The value keeps them as passed, although a numeric built
    // from "0" has precision 1 and scale 0.
    val_set_empty(e, heap.owner(), 10, 0x0205);
    ASSERT_EQ(e.owner, VAL_OWNER_BUFFER);
    EXPECT_EQ(e.null, 0);
    EXPECT_EQ(e.prec_scale, 0x0205);
    const a_numeric_buffer *eb = reinterpret_cast<const a_numeric_buffer *>(e.word0);
    EXPECT_TRUE(dec_is_zero(eb->payload));
    a_value z = fresh();
    val_set_numeric(z, numeric(heap, "0"));
    // The two zeros carry different precision and scale, and neither the order nor the hash may
    // depend on that.
    EXPECT_EQ(val_compare(e, z), VAL_EQUAL);
    EXPECT_EQ(val_hash(e), val_hash(z));
    val_release(e);
    val_release(z);
    val_set_empty(*n, heap.owner(), 27, 0);
    EXPECT_EQ(n->null, 0);
    EXPECT_EQ(n->word0, 0u);
    EXPECT_EQ(n->word1, 0u);
    heap_delete(n);
}

TEST(Value, BinaryFormRoundTrip) {
    RequestHeap heap;
    // Mostly values at the edges of their width, where a lost byte or a wrong sign would show, and
    // dates before and after 1600 as well as one with the far flag.
    std::vector<a_value> values = {
        inline_value(1, 1),
        inline_value(2, 255),
        inline_value(3, uint32_t(-12345)),
        inline_value(4, 65535),
        inline_value(5, uint32_t(INT32_MIN)),
        inline_value(6, 0xFFFFFFFFu),
        inline_value(7, 0x89ABCDEFu, 0x80000000u),
        inline_value(8, 1, 0xFFFFFFFFu),
        inline_value(11, 0x3FC00000u),
        inline_value(12, 0, 0x3FF80000u),
        inline_value(25, 1439, 59999999u),
        inline_value(26, dt_minutes_from_date(1, 1, 2005)),
        inline_value(26, dt_minutes_from_date(6, 1, 1500)),
        inline_value(26, DT_FAR_FLAG | 3000000u),
        inline_value(27, dt_minutes_from_date(2, 29, 2004) + 61, 12345678u),
        inline_value(29, 0x0ABCDEF1u, 0x00070003u),
        inline_value(30, 42),
    };
    a_value num = fresh();
    val_set_numeric(num, numeric(heap, "-98765.4321"));
    // The vector gets a plain copy of the record, which takes no reference. Only num is released
    // at the end, since releasing the element too would free the buffer twice.
    values.push_back(num);
    for (const a_value &v : values) {
        uint8_t buf[64];
        const size_t n = val_write_binary(v, buf);
        EXPECT_EQ(n, val_binary_size(v)) << int(v.domain);
        a_value r = fresh();
        // The binary form does not name the domain, so the target needs its domain and matching
        // owner kind before the read.
        r.domain = v.domain;
        r.owner = uint8_t(val_class(val_class_of_domain(v.domain)).row.default_owner);
        // An empty form has no shorter one, and n - 1 would wrap round to a huge size.
        if (n > 0) {
            EXPECT_FALSE(val_read_binary(r, buf, n - 1, heap.owner())) << int(v.domain);
        }
        // A failed read leaves the record null, so the same record can take the full read next.
        EXPECT_EQ(r.null, 1);
        ASSERT_TRUE(val_read_binary(r, buf, n, heap.owner())) << int(v.domain);
        EXPECT_EQ(val_compare(r, v), VAL_EQUAL) << int(v.domain);
        EXPECT_EQ(val_hash(r), val_hash(v)) << int(v.domain);
        val_release(r);
    }
    // Dates travel in the 1600-based interchange form.
    uint8_t buf[8];
    val_write_binary(inline_value(26, dt_minutes_from_date(3, 1, 1600)), buf);
    // 1440 minutes are one day and 1600 is a leap year, so the count for 1 March starts at 29
    // February 1600.
    EXPECT_EQ(buf[0] | buf[1] << 8 | buf[2] << 16 | uint32_t(buf[3]) << 24, 1440u);
    val_release(num);
}

}  // namespace
