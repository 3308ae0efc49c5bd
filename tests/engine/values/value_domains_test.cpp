// Values of every domain: built, copied, compared (NULL lowest), hashed and
// sent through the binary form, over one table of all 34 domains; string
// values under the database's collations (blank padding, case-free hashing,
// byte comparison), the string length prefixes, copies onto other heaps,
// owners freed exactly at zero and the value vector's resizing.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/heap.h"
#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

namespace {

using value_test::pieces_tagged;
using value_test::RequestHeap;

using value_test::fresh;

// Views the characters as unsigned bytes without copying, so the pointer is good only while the
// string lives and stays unchanged.
const uint8_t *u(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The value comes back holding a string on the given heap, and the caller must release it. A
// failed build is reported by EXPECT, which does not stop the test, so the value is returned even
// then.
a_value string_value(const RequestHeap &heap, int domain, const std::string &bytes) {
    a_value v = fresh();
    EXPECT_TRUE(val_set_bytes(v, domain, heap.owner(), u(bytes), uint32_t(bytes.size())));
    return v;
}

// Produces the byte form of a bit string: a 4-byte bit count, then the bits as the run writer
// encodes them. The first bit is the top bit of the argument, so 0xC0000000 with 2 bits is "11"
// and 0x80000000 is "10".
std::string bit_string(uint32_t first_word_bit_order, uint32_t bits) {
    uint8_t area[64];
    UTBufOStream out(area, sizeof area);
    out.Write(&bits, 4);
    BitRunWriter w(&out);
    const uint8_t b[4] = {uint8_t(first_word_bit_order >> 24), uint8_t(first_word_bit_order >> 16),
                          uint8_t(first_word_bit_order >> 8), uint8_t(first_word_bit_order)};
    // The word must have the first bits in its lowest-addressed byte, so it is assembled in memory
    // rather than by value. On a little-endian machine 0xC0000000 is therefore handed on as
    // 0x000000C0.
    uint32_t stored;
    memcpy(&stored, b, 4);
    // An empty bit string consists of its count and no data word.
    if (bits > 0) w.PutWord(stored);
    w.Flush();
    return std::string(reinterpret_cast<char *>(area), out.Length());
}

// Copying through memcpy gets the bit pattern without breaking the aliasing rules, as a pointer
// cast would.
uint32_t float_bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}
uint64_t double_bits(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

// The lower (which = 0) or the higher (which = 1) of two values of the
// domain.
a_value make(const RequestHeap &heap, int domain, int which) {
    // The payload is picked by class, so domains that share a class share a case, while the value
    // still records its own domain. String and numeric results hold a heap piece that the caller
    // must release.
    a_value v = fresh();
    auto inline_words = [&](uint32_t w0, uint32_t w1 = 0) { val_set_data(v, w0, w1, domain, false); };
    // A 64-bit number is split with its low half in word 0 and its high half in word 1.
    auto words64 = [&](uint64_t x) { inline_words(uint32_t(x), uint32_t(x >> 32)); };
    switch (val_class_of_domain(domain)) {
    case 0:
        inline_words(uint32_t(which));
        break;
    case 1:
        inline_words(which ? 1 : 0);
        break;
    case 2:
        inline_words(which ? 200 : 3);
        break;
    case 3:
        inline_words(which ? 7u : uint32_t(-5));
        break;
    case 4:
        inline_words(which ? 60000u : 5u);
        break;
    case 5:
        inline_words(which ? 100u : uint32_t(-100));
        break;
    case 6:
        // As a signed number 0xFFFFFFF0 would fall below 1, so this pair fails if the class is
        // compared signed.
        inline_words(which ? 0xFFFFFFF0u : 1u);
        break;
    case 7:
        words64(which ? 5 : uint64_t(-1));
        break;
    case 8:
        // 2^63 is word 0 = 0 and word 1 = 0x80000000. Reading it as signed, or looking at the low
        // word alone, would place it below 1.
        words64(which ? (uint64_t(1) << 63) : 1);
        break;
    case 9: {
        const char *text = which ? "2.25" : "-1.5";
        uint8_t d[DEC_MAX_BYTES + 2];
        EXPECT_TRUE(dec_from_text(text, strlen(text), d, 20, nullptr));
        // The first byte of the packed decimal gives its length less two, hence d[0] + 2 bytes are
        // allocated and copied. The value then takes over the buffer's single reference, so
        // nothing is released here.
        a_numeric_buffer *b = eval_new_numeric_buffer(heap.owner(), d[0] + 2);
        memcpy(b->payload, d, size_t(d[0]) + 2);
        // The low byte is the precision and the high byte the scale, so 0x0103 means 3 and 1.
        // Copies are checked to carry it along.
        val_set_buffer(v, b, domain, 0x0103);
        break;
    }
    case 10:
        inline_words(float_bits(which ? 2.5f : -1.0f));
        break;
    case 11:
        words64(double_bits(which ? 1e300 : -3.0));
        break;
    case 12:
    case 13:
    case 21:
        v = string_value(heap, domain, which ? "abd" : "abc");
        break;
    case 14:
        // The higher value needs its explicit length of 2, since a plain literal would end at the
        // zero byte. The pair then differs by a trailing zero, so the shorter one must sort first.
        v = string_value(heap, domain, which ? std::string("\x01\x00", 2) : std::string("\x01"));
        break;
    case 15:
        // Sixteen bytes that differ only in the last, so the comparison has to reach the end and
        // treat 0xF0 as unsigned to put it above 0x0F.
        v = string_value(heap, domain, std::string(15, '\x11') + char(which ? 0xF0 : 0x0F));
        break;
    case 16:
        // Word 0 is the same in both, which leaves the decision to word 1.
        inline_words(600, which ? 6 : 5);
        break;
    case 17:
        // A date carrying the far flag must sort above an ordinary one, whose word is a plain
        // minute count.
        inline_words(which ? DT_FAR_FLAG | 3000000u : dt_minutes_from_date(1, 1, 2005));
        break;
    case 18:
        inline_words(dt_minutes_from_date(2, 29, 2004) + 61, which ? 59999999u : 0u);
        break;
    case 19:
        // The slot lies in the upper 16 bits of word 1, so 0x00020000 is slot 2.
        inline_words(5, which ? 0x00030000u : 0x00020000u);
        break;  // (page 5, slot 2) < slot 3
    case 20:
        // The bit strings are "10" and "11": equal length and equal first bit, so the second bit
        // decides.
        v = string_value(heap, domain, bit_string(which ? 0xC0000000u : 0x80000000u, 2));
        break;
    }
    return v;
}

// Each domain starts and ends with no pieces left on the heap. Within a turn lo and hi keep their
// references throughout, and copies and values read back are released as soon as they are checked,
// so the counts below can be stated exactly.
TEST(ValueDomains, EveryDomainBuildsCopiesComparesHashesAndRoundTrips) {
    RequestHeap heap;
    ASSERT_EQ(val_domain_count(), 34);
    for (int d = 0; d < val_domain_count(); d++) {
        // Adds the domain to each failure message inside the loop, which would otherwise not tell
        // which one failed.
        SCOPED_TRACE(testing::Message() << "domain " << d << " (" << val_domain(d).name << ")");
        const int c = val_class_of_domain(d);
        a_value lo = make(heap, d, 0), hi = make(heap, d, 1);
        EXPECT_EQ(lo.domain, d);
        EXPECT_EQ(lo.null, 0);
        EXPECT_EQ(lo.owner, val_class(c).row.default_owner);

        // NULL is lowest, whatever the domain; a null hashes to one constant.
        a_value n = fresh();
        // Setting null with a domain still records the owner kind of its class, although there is
        // no string or buffer behind it.
        val_set_data(n, 0, 0, d, true);
        EXPECT_EQ(n.owner, val_class(c).row.default_owner);
        EXPECT_EQ(val_compare(n, lo), VAL_LESS);
        EXPECT_EQ(val_compare(lo, n), VAL_GREATER);
        EXPECT_EQ(val_compare(n, n), VAL_EQUAL);
        EXPECT_EQ(val_hash(n), VAL_HASH_NULL);

        if (c == 0) {
            EXPECT_EQ(val_compare(lo, hi), 0);  // "any" has no order
            EXPECT_EQ(val_hash(lo), 0u);
        } else {
            EXPECT_EQ(val_compare(lo, hi), VAL_LESS);
            EXPECT_EQ(val_compare(hi, lo), VAL_GREATER);
            EXPECT_EQ(val_compare(lo, lo), VAL_EQUAL);
        }

        // A copy shares the owner, compares equal and hashes equally.
        a_value *copy = val_new_copy(heap.owner(), lo);
        EXPECT_EQ(copy->prec_scale, lo.prec_scale);
        if (c != 0) {
            EXPECT_EQ(val_compare(*copy, lo), VAL_EQUAL);
        }
        EXPECT_EQ(val_hash(*copy), val_hash(lo));
        if (lo.owner != VAL_OWNER_INLINE) {
            EXPECT_EQ(copy->word0, lo.word0);
            // For strings and numeric buffers alike word 0 points at the owner, whose second
            // 32-bit word is the reference count. It is 2 here because lo and the copy share one
            // owner.
            EXPECT_EQ(reinterpret_cast<uint32_t *>(lo.word0)[1], 2u);
        }
        // Two steps are needed: val_release gives up the reference to the shared owner, and
        // heap_delete frees the record, which is a heap piece of its own.
        val_release(*copy);
        heap_delete(copy);
        if (lo.owner != VAL_OWNER_INLINE) {
            EXPECT_EQ(reinterpret_cast<uint32_t *>(lo.word0)[1], 1u);
        }

        // The binary form through a stream and back, and every short read.
        for (const a_value *v : {&lo, &hi}) {
            const size_t size = val_binary_size(*v);
            // The spare byte leaves room for a writer that goes one past the announced size, so
            // the length check below would see it.
            std::vector<uint8_t> area(size + 1);
            UTBufOStream out(area.data(), unsigned(area.size()));
            ASSERT_TRUE(val_write_binary(*v, &out));
            ASSERT_EQ(out.Length(), size);
            // Cuts run from nothing to the whole form. A string of 3 bytes with a one-byte prefix
            // takes 4 bytes, so cuts 0 to 3 must fail and cut 4 must succeed.
            for (size_t cut = 0; cut <= size; cut++) {
                a_value r = fresh();
                // The stream holds no domain. The reader takes it from the target, which therefore
                // has to be a null of the right domain first.
                val_set_data(r, 0, 0, d, true);
                UTBufIStream in(area.data(), unsigned(cut));
                const bool whole = val_read_binary(r, &in, heap.owner());
                // Class 0 cannot be read back, so even its uncut form is refused.
                if (cut < size || c == 0) {
                    EXPECT_FALSE(whole) << cut;
                    // A failed read must leave a clean null with word 0 cleared, because the
                    // release at the end of the loop body runs on this outcome too.
                    EXPECT_EQ(r.null, 1) << cut;
                    EXPECT_EQ(r.word0, 0u) << cut;
                } else {
                    ASSERT_TRUE(whole);
                    EXPECT_EQ(val_compare(r, *v), VAL_EQUAL);
                    EXPECT_EQ(val_hash(r), val_hash(*v));
                    EXPECT_EQ(val_binary_size(r), size);
                }
                val_release(r);
            }
        }
        // The copies have gone by now, so these are the last references and free the owners. The
        // leak counts after the loop depend on that.
        val_release(lo);
        val_release(hi);
    }
    // Every owner made above went back to the heap.
    EXPECT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_STRING), 0);
    EXPECT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_NUMERIC_BUFFER), 0);
}

TEST(ValueDomains, HashConstants) {
    a_value v = fresh();
    val_set_data(v, 0, 0, 5, false);
    EXPECT_EQ(val_hash(v), 0x43551CF3u);
    val_set_data(v, 0, 0, 7, false);
    EXPECT_EQ(val_hash(v), 0x934FD3BBu);
    RequestHeap heap;
    a_value s = string_value(heap, 22, "abc");
    // With no collation resolver installed, each byte takes one step of hash * 5 + byte, starting
    // from the hash of a zero int and wrapping at 32 bits. The three factors are the bytes of
    // "abc".
    EXPECT_EQ(val_hash(s), ((0x43551CF3u * 5 + 0x61) * 5 + 0x62) * 5 + 0x63);
    // Binary values hash their first 32 bytes only.
    a_value x = string_value(heap, 23, std::string(32, 'q') + "tail one");
    // x has 40 bytes and y has 33, alike in the first 32. Their hashes agree while the comparison
    // sees the tails, so equal hashes alone do not prove equal values.
    a_value y = string_value(heap, 23, std::string(32, 'q') + "x");
    EXPECT_EQ(val_hash(x), val_hash(y));
    EXPECT_NE(val_compare(x, y), VAL_EQUAL);
    for (a_value *p : {&s, &x, &y}) val_release(*p);
}

// The database's collations for the test: case-free Latin-1, padding on or off.
struct Latin {
    value_test::Coll coll{"1252latin1", 'n'};
    // Initialised from coll, so coll has to stay declared before it. One collation fills all three
    // places.
    a_value_collations collations{coll.get(), coll.get(), coll.get(), true};
};
// The resolver is a plain function without arguments, so the active collations reach it through
// this pointer. A test must set it before installing the resolver and clear both before its Latin
// goes out of scope.
Latin *g_latin = nullptr;
const a_value_collations *latin_resolver() { return &g_latin->collations; }

TEST(ValueDomains, CharacterValuesUnderTheDatabaseCollation) {
    Latin latin;
    g_latin = &latin;
    val_set_collation_resolver(latin_resolver);
    RequestHeap heap;
    for (int d : {15, 19, 33}) {
        a_value a = string_value(heap, d, "Ab"), b = string_value(heap, d, "aB  ");
        // Equal under the case-free, blank-padding collation: equal hashes.
        EXPECT_EQ(val_compare(a, b), VAL_EQUAL) << d;
        // "Ab" and "aB" followed by two blanks compare equal, so a hash that saw case or trailing
        // blanks would make lookups miss equal values.
        EXPECT_EQ(val_hash(a), val_hash(b)) << d;
        // Byte comparison and identity see the difference.
        if (d != 33) {
            EXPECT_NE(val_compare_binary(a, b), VAL_EQUAL) << d;
        }
        EXPECT_EQ(val_identical(a, b), 0) << d;
        EXPECT_EQ(val_identical(a, a), VAL_EQUAL) << d;
        EXPECT_EQ(val_compare_to_string(a, val_string(b)), VAL_EQUAL) << d;
        EXPECT_EQ(val_equal_names(a, b), 0);  // names compare without padding
        val_release(a);
        val_release(b);
    }
    // n has no string. A name against it is unequal, while two such values count as equal names.
    a_value a = string_value(heap, 15, "Name"), b = string_value(heap, 15, "nAME"), n = fresh();
    EXPECT_EQ(val_equal_names(a, b), VAL_EQUAL);
    EXPECT_EQ(val_equal_names(a, n), 0);
    EXPECT_EQ(val_equal_names(n, n), 1);
    EXPECT_EQ(val_hash_string(a), val_hash(a));
    EXPECT_EQ(val_hash_string(fresh()), 0u);
    // The binary hash works on the stored bytes and ignores the collation, so case matters to it.
    EXPECT_EQ(val_hash_binary(a), val_hash_bytes(reinterpret_cast<const uint8_t *>("Name"), 4));
    // Without padding trailing blanks count.
    latin.collations.blank_padding = false;
    // The resolver hands out a pointer to this same structure, so the changed flag acts at once.
    // "Name" and "nAME" still agree, but "name " is now longer by one blank that counts, which
    // puts it higher.
    a_value c = string_value(heap, 15, "name ");
    EXPECT_EQ(val_compare(a, b), VAL_EQUAL);
    EXPECT_EQ(val_compare(a, c), VAL_LESS);
    EXPECT_EQ(val_compare_to_string(fresh(), val_string(a)), VAL_LESS);  // no string class
    for (a_value *p : {&a, &b, &c}) val_release(*p);
    // The resolver outlives the test while latin does not, so it is removed before the collations
    // go.
    val_set_collation_resolver(nullptr);
    g_latin = nullptr;
}

// What the word-piece hashing was handed (the test's stand-in for the
// database's hashing: one "hash" per byte, the byte itself).
struct PieceCall {
    const UTCollationImplementationBase *collation = nullptr;
    std::string bytes;
    int calls = 0;
} g_piece_call;
void record_pieces(const UTCollationImplementationBase *collation, const uint8_t *bytes, uint32_t length,
                   uint32_t *hashes, uint32_t *count) {
    g_piece_call.collation = collation;
    g_piece_call.bytes.assign(reinterpret_cast<const char *>(bytes), length);
    ++g_piece_call.calls;
    // At most four hashes are stored, which fits the caller's array of eight. The count follows
    // the same limit: 3 bytes report 3 and 254 bytes report 4.
    for (uint32_t i = 0; i < length && i < 4; ++i) hashes[i] = bytes[i];
    *count = length < 4 ? length : 4;
}

// The ordinary hash is returned in each case. Handing a string to the piece hasher only fills the
// extra outputs, and the limit is tried on both sides, at 254 and 255 bytes.
TEST(ValueDomains, StringsUpTo254BytesGoToTheWordPieceHashing) {
    Latin latin;
    g_latin = &latin;
    val_set_collation_resolver(latin_resolver);
    RequestHeap heap;
    const UTCollationImplementationBase *coll = latin.coll.get();
    // The count starts at a value no call here would produce, so an untouched output can be told
    // from a zero.
    uint32_t hashes[8] = {}, count = 99;
    a_value n = fresh();
    EXPECT_EQ(val_hash_string_with_pieces(n, coll, hashes, &count), 0u);
    EXPECT_EQ(count, 99u) << "a value without a string leaves the outputs alone";
    // Without a hashing installed a string has no pieces.
    a_value s = string_value(heap, 15, "abc");
    EXPECT_EQ(val_hash_string_with_pieces(s, coll, hashes, &count), val_hash(s));
    EXPECT_EQ(count, 0u);
    // The hasher stays installed after the test unless it is removed, as is done at the end.
    val_set_word_piece_hasher(record_pieces);
    struct {
        size_t length;
        bool handed;
    } cases[] = {{1, true}, {3, true}, {254, true}, {255, false}, {600, false}};
    for (auto &c : cases) {
        g_piece_call = PieceCall();
        std::string text(c.length, 'w');
        // Breaks up the run of equal bytes, so a hasher given the wrong bytes is more likely to be
        // noticed. The one-byte string has no second character and is left alone.
        if (c.length > 2) text[1] = 'x';
        a_value v = string_value(heap, 33, text);
        // Reset each round, because a string that is too long must set the count to 0, unlike a
        // value without a string, which leaves it alone.
        count = 77;
        EXPECT_EQ(val_hash_string_with_pieces(v, coll, hashes, &count), val_hash(v)) << c.length;
        EXPECT_EQ(g_piece_call.calls, c.handed ? 1 : 0) << c.length;
        if (c.handed) {
            EXPECT_EQ(g_piece_call.bytes, text);
            EXPECT_EQ(g_piece_call.collation, coll);
            EXPECT_EQ(count, std::min<size_t>(c.length, 4)) << c.length;
        } else {
            EXPECT_EQ(count, 0u) << "a string over 254 bytes has no pieces";
        }
        val_release(v);
    }
    val_set_word_piece_hasher(nullptr);
    val_release(s);
    val_set_collation_resolver(nullptr);
    g_latin = nullptr;
}

// Up to 254 bytes the length is a single byte. From 255 on, the byte 255 is a marker followed by
// four length bytes, lowest first: 256 becomes 255, 0, 1, 0, 0, and then the data.
TEST(ValueDomains, StringLengthPrefixesAndLongValues) {
    RequestHeap heap;
    struct Case {
        uint32_t length;
        size_t prefix;
    } cases[] = {{0, 1}, {1, 1}, {254, 1}, {255, 5}, {256, 5}, {3000, 5}};
    for (const Case &c : cases) {
        std::string bytes;
        for (uint32_t i = 0; i < c.length; i++) bytes.push_back(char('a' + i % 26));
        a_value v = string_value(heap, 23, bytes);
        ASSERT_EQ(v.null, 0) << c.length;
        // Sized for the longer prefix, so it is large enough whichever one is written.
        std::vector<uint8_t> area(c.length + 5);
        const size_t n = val_write_binary(v, area.data());
        ASSERT_EQ(n, c.length + c.prefix);
        if (c.prefix == 1) {
            EXPECT_EQ(area[0], c.length);
        } else {
            EXPECT_EQ(area[0], 255);
            // The top byte is widened to unsigned before its shift, since shifting it as an int
            // could reach the sign bit.
            EXPECT_EQ(area[1] | area[2] << 8 | area[3] << 16 | uint32_t(area[4]) << 24, c.length);
        }
        EXPECT_EQ(memcmp(area.data() + c.prefix, bytes.data(), c.length), 0);
        a_value r = fresh();
        val_set_data(r, 0, 0, 23, true);
        ASSERT_TRUE(val_read_binary(r, area.data(), n, heap.owner()));
        EXPECT_TRUE(val_string(r)->equals_bytes(u(bytes), c.length));
        val_release(r);
        val_release(v);
    }
    // A long length cut off reads as an empty string, and says so.
    const uint8_t cut[] = {255, 1, 2};
    // The marker 255 promises four length bytes and only two follow. The call returns false, yet r
    // ends up holding a real empty string, so it must be released before r is used again.
    a_value r = fresh();
    val_set_data(r, 0, 0, 15, true);
    EXPECT_FALSE(val_read_binary(r, cut, sizeof cut, heap.owner()));
    ASSERT_EQ(r.null, 0);
    EXPECT_EQ(val_string(r)->length, 0u);
    val_release(r);
    // A length no string piece can hold is refused, not overrun.
    const uint8_t huge[] = {255, 0xFF, 0xFF, 0xFF, 0x7F, 'x'};
    // The prefix claims 0x7FFFFFFF bytes and one follows. Here r stays null and no string piece is
    // left behind, unlike the cut length above.
    val_set_data(r, 0, 0, 15, true);
    EXPECT_FALSE(val_read_binary(r, huge, sizeof huge, heap.owner()));
    EXPECT_EQ(r.null, 1);
    EXPECT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_STRING), 0);
}

// Follows one string through its count: a 1, b 2, c 3, the shared data 4, then down by each
// release or overwrite until c lets go of the last reference.
TEST(ValueDomains, StringOwnersFreedExactlyAtZero) {
    RequestHeap heap;
    a_value a = string_value(heap, 15, "shared"), b = fresh(), c = fresh();
    a_string *s = val_string(a);
    ASSERT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_STRING), 1);
    val_copy(b, a);
    // Adds a reference of its own for c, leaving those of a and b in place, so the count becomes
    // 3.
    val_set_string_ref(c, s, 13);
    EXPECT_EQ(s->refs, 3u);
    uintptr_t w0;
    uint32_t w1;
    bool is_null;
    val_share_data(a, &w0, &w1, &is_null);  // a reference for the caller
    EXPECT_EQ(w0, reinterpret_cast<uintptr_t>(s));
    EXPECT_EQ(s->refs, 4u);
    dbstr_release(s);
    val_release(a);
    // A release gives back the reference but need not clear the record, so a is made an ordinary
    // null and no longer points at the string.
    val_init(a);
    val_set_data(b, 1, 0, 5, false);  // overwriting releases
    EXPECT_EQ(s->refs, 1u);
    EXPECT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_STRING), 1);
    // A null string pointer makes c a null of domain 15 that keeps the string owner kind, and
    // drops the reference it held.
    val_set_string(c, nullptr, 15);  // the last holder: freed now
    EXPECT_EQ(c.null, 1);
    EXPECT_EQ(c.owner, VAL_OWNER_STRING);
    EXPECT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_STRING), 0);

    // The empty value of a string domain is an empty temporary string.
    a_value e = fresh();
    val_set_empty(e, heap.owner(), 16, 0);
    ASSERT_EQ(e.owner, VAL_OWNER_STRING);
    EXPECT_EQ(e.null, 0);
    EXPECT_EQ(val_string(e)->length, 0u);
    // Appending changes the string in place, which is allowed while e is its only holder. With b
    // sharing it, the change would show through b as well, so the append below is refused.
    EXPECT_TRUE(val_append_cstr(e, "more"));
    EXPECT_TRUE(val_string(e)->equals_bytes(reinterpret_cast<const uint8_t *>("more"), 4));
    val_copy(b, e);  // shared: no longer changed in place
    EXPECT_FALSE(val_append_cstr(e, "x"));
    val_release(b);
    val_init(b);
    // Domain 9 holds a numeric buffer rather than a string, so there is nothing to append to and
    // the call returns false.
    a_value num = make(heap, 9, 0);
    EXPECT_FALSE(val_append_cstr(num, "x"));
    val_release(num);
    val_release(e);
    EXPECT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_STRING), 0);
}

TEST(ValueDomains, CopiesOntoHeaps) {
    RequestHeap one, two;
    a_value src = make(one, 9, 1), t = fresh();
    // Kept aside to watch the source's count while t is overwritten again and again.
    const auto *buffer = reinterpret_cast<const a_numeric_buffer *>(src.word0);
    // Same connection heap: shared.
    val_copy_to_heap(t, src, one.owner(), false);
    EXPECT_EQ(t.word0, src.word0);
    EXPECT_EQ(buffer->refs, 2u);
    EXPECT_EQ(t.prec_scale, src.prec_scale);
    // Forced: a new buffer with count 1; the old one loses the reference.
    val_copy_to_heap(t, src, one.owner(), true);
    EXPECT_NE(t.word0, src.word0);
    // The forced copy replaced what t held, so the shared buffer goes from 2 back to 1 and src is
    // its only holder.
    EXPECT_EQ(buffer->refs, 1u);
    EXPECT_EQ(reinterpret_cast<const a_numeric_buffer *>(t.word0)->refs, 1u);
    // Another heap: copied there.
    val_copy_to_heap(t, src, two.owner(), false);
    // The heap that owns the piece is checked directly, since equal values alone would not show
    // where the copy lives.
    EXPECT_EQ(heap_of(reinterpret_cast<void *>(t.word0)), two.h);
    EXPECT_EQ(val_compare(t, src), VAL_EQUAL);
    // Strings follow their clone rule; inline data is copied.
    a_value s = make(one, 15, 0);
    // On its own heap the string is shared. The next call overwrites t with a copy on the other
    // heap, so that reference is returned and the source ends at count 1.
    val_copy_to_heap(t, s, one.owner(), false);
    EXPECT_EQ(t.word0, s.word0);
    val_copy_to_heap(t, s, two.owner(), false);
    EXPECT_NE(t.word0, s.word0);
    EXPECT_EQ(heap_of(reinterpret_cast<void *>(t.word0)), two.h);
    EXPECT_EQ(val_compare(t, s), VAL_EQUAL);
    EXPECT_EQ(val_string(s)->refs, 1u);
    a_value i = make(one, 27, 1);
    // Cleared beforehand to show that a copy brings over the data but does not touch the target's
    // flag.
    t.defined = 0;
    val_copy_to_heap(t, i, two.owner(), false);
    EXPECT_EQ(t.defined, 0);  // the defined flag stays
    EXPECT_EQ(val_compare(t, i), VAL_EQUAL);
    a_value n = fresh();
    val_set_data(n, 0, 0, 15, true);
    // Copying a null makes no string on the target heap. It only sets null, a zero word and the
    // owner kind, and it releases what t held, so t needs no release below.
    val_copy_to_heap(t, n, two.owner(), false);
    EXPECT_EQ(t.null, 1);
    EXPECT_EQ(t.word0, 0u);
    EXPECT_EQ(t.owner, VAL_OWNER_STRING);
    for (a_value *p : {&src, &s}) val_release(*p);
    EXPECT_EQ(pieces_tagged(one.owner(), HEAP_TAG_STRING), 0);
    EXPECT_EQ(pieces_tagged(one.owner(), HEAP_TAG_NUMERIC_BUFFER), 0);
}

TEST(ValueDomains, VectorResizeReleasesDroppedRecords) {
    RequestHeap heap;
    a_value_base_vector *v = a_value_base_vector::create(heap.owner(), 5);
    for (uint32_t i = 0; i < 5; i++) {
        a_value s = make(heap, 15, int(i % 2));
        val_assign(v->get(i), s);
        // The vector's record holds its own reference after val_assign, so releasing s leaves one
        // holder per string and five strings in all.
        val_release(s);
    }
    EXPECT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_STRING), 5);
    // Shrinking must release records 2 to 4. Were the count merely lowered, their strings would
    // stay on the heap.
    v->resize(2);
    EXPECT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_STRING), 2);
    v->resize(5);
    for (uint32_t i = 2; i < 5; i++) {
        // Records that come back after shrinking must be fresh nulls of domain 0. Old contents
        // would point at strings already freed.
        EXPECT_EQ(v->get(i).null, 1);
        EXPECT_EQ(v->get(i).owner, VAL_OWNER_INLINE);
        EXPECT_EQ(v->get(i).domain, 0);
    }
    v->grow_to(40);
    EXPECT_EQ(v->get_count(), 40u);
    EXPECT_GE(v->get_capacity(), 40u);
    // reserve changes the capacity only, while grow_to above also raised the count. The last
    // record must still be null after either has moved the storage.
    v->reserve(100);
    EXPECT_EQ(v->get_count(), 40u);
    EXPECT_GE(v->get_capacity(), 100u);
    EXPECT_EQ(v->get(39).null, 1);
    // Destroying the vector releases the two strings it still holds.
    a_value_base_vector::destroy(v);
    EXPECT_EQ(pieces_tagged(heap.owner(), HEAP_TAG_STRING), 0);
}

// Values belong to one request at a time, but many requests compare, hash
// and serialise at once through the shared default collation and tables.
TEST(ValueDomains, RequestsOnSeveralThreads) {
    // The loops add mismatches to this counter, and the main thread checks it once, after the
    // joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop goes on changing it. wrong is captured by
        // reference, which holds because the threads are joined before it goes out of scope.
        threads.emplace_back([t, &wrong] {
            RequestHeap heap;
            for (int round = 0; round < 300; round++) {
                // Rounds stay below 1000, so the threads use separate ranges: thread 2 covers 2000
                // to 2299. The added "x" makes b the longer string with a as its prefix, hence the
                // higher one.
                const std::string base = "row " + std::to_string(t * 1000 + round);
                a_value a = string_value(heap, 15, base), b = string_value(heap, 15, base + "x");
                if (val_compare(a, b) != VAL_LESS || val_compare(b, a) != VAL_GREATER) wrong++;
                uint8_t area[64];
                const size_t n = val_write_binary(b, area);
                a_value r = fresh();
                val_set_data(r, 0, 0, 15, true);
                // The read is tested first, so a value that failed to load is neither compared nor
                // hashed.
                if (!val_read_binary(r, area, n, heap.owner()) || val_compare(r, b) != VAL_EQUAL ||
                    val_hash(r) != val_hash(b))
                    wrong++;
                for (a_value *p : {&a, &b, &r}) val_release(*p);
            }
            // Counted per thread on its own heap, after each round has released its three values.
            if (pieces_tagged(heap.owner(), HEAP_TAG_STRING) != 0) wrong++;
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
