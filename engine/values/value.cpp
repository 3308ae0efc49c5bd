// The value record's life cycle, comparison, hashing and binary form for the
// inline classes and packed decimals; the tables come from value_tables.txt.
//
// Reference counts are plain: a value and its owners belong to one request at
// a time. Comparisons answer 1 (greater), 2 (equal) or 4 (less) and agree
// with the hashes: values that compare equal hash equally.
#include "engine/values/value.h"

#include <string.h>

#include <atomic>

#include "engine/store/heap.h"
#include "engine/store/heap_relocation.h"
#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_hash.h"
#include "engine/values/value_string.h"
#include "engine/values/value_tables_gen.h"
#include "utils/etc/collation.h"
#include "utils/streams/ut_stream.h"

namespace {

// Manages values whose domain picks a storage class and whose owner field says what the first word
// is: plain data, a counted numeric buffer or a counted string. Setters release the old contents,
// then install new words; copying adds a reference, moving and taking hand one over. Comparison,
// hashing and the binary form all switch on the storage class, so a change to one class usually
// has to be made in each of these switches. Reading a value back needs its domain set beforehand,
// because the bytes carry no type.
struct ClassTable {
    a_value_class classes[VAL_CLASS_COUNT];
    ClassTable() {
        for (int c = 0; c < VAL_CLASS_COUNT; c++) {
            a_value_class &k = classes[c];
            k.row = kValueClassRows[c];
            // Bit 0 is in each set, next to the class's own bit. For a chain 1, 3, 3 the set
            // becomes 1 + 2 + 8 = 11 and the top 3.
            k.promotion_set = 1u | (1u << c);
            k.promotion_top = c;
            int w = c;
            // Follow the widening chain to the class that widens to itself.
            for (int steps = 0; steps < VAL_CLASS_COUNT; steps++) {
                // A class that widens to itself ends the chain. The step limit ends it as well if
                // the table held a cycle.
                const int next = kValueClassRows[w].widening;
                if (next == w) break;
                k.promotion_set |= 1u << next;
                w = next;
                k.promotion_top = w;
            }
        }
    }
};

const ClassTable &class_table() {
    // Built on the first call, so initialisers of other static objects can already ask for a class
    // without depending on their order.
    static const ClassTable table;
    return table;
}

a_value make_null_constant() {
    a_value v;
    // Clears the padding and the unused words too, so the constant has no undetermined bytes.
    memset(&v, 0, sizeof v);
    v.null = 1;
    v.defined = 1;
    return v;
}
const a_value kNullConstant = make_null_constant();

// Meaningful only for a value that is not null and has the matching owner; for an inline value the
// word is data, not an address.
inline a_numeric_buffer *buffer_of(const a_value &v) { return reinterpret_cast<a_numeric_buffer *>(v.word0); }
inline a_string *string_of(const a_value &v) { return reinterpret_cast<a_string *>(v.word0); }

// A heap counts as none when absent or shared: allocations near a shared
// heap go to the current heap.
a_heap_handle connection_heap(const void *p) {
    const a_heap_handle h = heap_of(p);
    return h == 0 || heap_is_shared(h) ? 0 : h;
}

// The first min(length, 32) bytes of a string: what binary values hash.
uint32_t hash_string_bytes(a_string *s) {
    uint8_t head[32];
    // A 40-byte string hashes its first 32 bytes. Longer strings that differ only after them
    // collide, and the comparison has to tell them apart.
    const uint32_t n = s->length < 32 ? s->length : 32;
    const uint8_t *p = s->contiguous_data_min(n);
    // Null means the bytes do not lie in one piece; the string's reader then gathers them into the
    // local buffer.
    if (p == nullptr) {
        DbStringReader in(s);
        const uint32_t got = in.get()->Read(head, n);
        return val_hash_bytes(head, got);
    }
    return val_hash_bytes(p, n);
}

// Strings of one class under the current database's collations.
int compare_strings(a_string *a, a_string *b, int c) {
    // Class 13 uses the national collation, 12 and 21 the database's. val_hash must pick the same
    // collation, or equal strings would hash differently. The 0 for other classes is not one of
    // the three orderings.
    switch (c) {
    case 12:
    case 13:
    case 21: {
        const a_value_collations &k = val_current_collations();
        const a_compare_context ctx = val_compare_context(k);
        return text_compare(&ctx, c == 13 ? k.national : k.database, a, b);
    }
    case 14:
    case 15:
        return bin_compare(a, b);
    case 20:
        return bits_compare(a, b);
    default:
        return 0;
    }
}

template <typename T>
int order(T a, T b) {
    return a > b ? VAL_GREATER : (a == b ? VAL_EQUAL : VAL_LESS);
}

// The second word is the high half: words 5 and 1 give 2^32 + 5 = 4294967301.
uint64_t u64_of(const a_value &v) { return (uint64_t(v.word1) << 32) | uint32_t(v.word0); }

// Puts the number together byte by byte, low byte first, so the binary form does not depend on the
// machine's byte order or on alignment. store32 is its inverse.
uint32_t load32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void store32(uint8_t *p, uint32_t w) {
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
    p[2] = uint8_t(w >> 16);
    p[3] = uint8_t(w >> 24);
}

// Record ids: the page number (dbspace << 28 | page index) then the row slot,
// both unsigned, so the order agrees with the unsigned key encoding and never
// overflows.
int compare_rowid(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
    // With a0 = 0x10 and a1 = 0x00050002 the page number is 0x20000010 and the row slot 5. The
    // slot decides only between rows of one page.
    const uint32_t pa = ((a1 & 0xFFFFu) << 28) | (a0 & 0x0FFFFFFFu);
    const uint32_t pb = ((b1 & 0xFFFFu) << 28) | (b0 & 0x0FFFFFFFu);
    if (pa != pb) return order(pa, pb);
    return order(a1 >> 16, b1 >> 16);
}

}  // namespace

// The class is not checked here; it must lie in 0 to VAL_CLASS_COUNT - 1, as the results of
// val_class_of_domain do.
const a_value_class &val_class(int storage_class) { return class_table().classes[storage_class]; }
const a_value_domain_row &val_domain(int domain) { return kValueDomainRows[domain]; }
// Domains outside the table give class 0, for which the switches below fall to their default.
int val_class_of_domain(int domain) {
    return domain >= 0 && domain < VAL_DOMAIN_COUNT ? kValueDomainRows[domain].storage_class : 0;
}
int val_class_count() { return VAL_CLASS_COUNT; }
int val_domain_count() { return VAL_DOMAIN_COUNT; }

// For memory that holds no value yet: nothing is released, so calling it on a value that owns a
// string or buffer would lose that reference. The second word is left as it is.
void val_init(a_value &v) {
    v.word0 = 0;
    v.null = 1;
    v.defined = 1;
    v.domain = 0;
    v.owner = VAL_OWNER_INLINE;
    v.prec_scale = 0;
}

const a_value *val_null_constant() { return &kNullConstant; }

// Room for n payload bytes after the 8 bytes of flags and count. The one reference belongs to the
// caller.
a_numeric_buffer *eval_new_numeric_buffer(const void *heap_anchor, int n) {
    auto *b = static_cast<a_numeric_buffer *>(heap_new(heap_anchor, HEAP_TAG_NUMERIC_BUFFER, size_t(n) + 8));
    b->flags = 0;
    b->refs = 1;
    return b;
}

void val_unref_buffer(a_value &v) {
    a_numeric_buffer *b = buffer_of(v);
    if (b == nullptr) return;
    // A static buffer is counted like any other but stays allocated when the count reaches 0.
    if (--b->refs == 0 && (b->flags & VAL_BUFFER_STATIC) == 0) heap_delete(b);
}

void val_unref_string(a_value &v) { dbstr_release(string_of(v)); }

// Drops the reference but leaves the words and the null flag alone, so the caller must overwrite
// them at once; a second release would drop the reference twice. A null value owns nothing,
// whatever its owner field says.
void val_release(a_value &v) {
    if (v.null) return;
    if (v.owner == VAL_OWNER_BUFFER) val_unref_buffer(v);
    if (v.owner == VAL_OWNER_STRING) val_unref_string(v);
}

void val_release_to_null(a_value &v) {
    val_release(v);
    v.null = 1;
    v.word0 = 0;
}

// Owner and domain stay, so the new words must be of the kind the value already holds; for a
// string or buffer, word0 brings its reference with it.
void val_replace_words(a_value &v, uintptr_t word0, uint32_t word1) {
    val_release(v);
    v.null = 0;
    v.word0 = word0;
    v.word1 = word1;
}

a_string *eval_new_temp_string(const void *heap_anchor, uint32_t n) {
    // Requests of more than 255 bytes are cut to 255: 1000 asks for 255.
    return dbstr_new_temp(heap_anchor, n < 255 ? n : 255, 1, nullptr, nullptr, false);
}

// The value gets a reference of its own and the caller keeps the one it has.
void val_set_string_ref(a_value &v, a_string *s, int domain) { val_set_string(v, dbstr_ref(s), domain); }

bool val_append_bytes(a_value &v, const uint8_t *bytes, uint32_t n) {
    if (v.null || v.owner != VAL_OWNER_STRING) return false;
    // Only strings of the mutable kind can grow. Others make the append answer false with the
    // value unchanged, as do null values and values that are not strings.
    auto *m = dynamic_cast<DbMutableString *>(string_of(v));
    return m != nullptr && dbstr_append(m, bytes, n);
}

bool val_append_cstr(a_value &v, const char *text) {
    return val_append_bytes(v, reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)));
}

bool val_heap_rule_shares(const void *piece, bool piece_none, const void *target) {
    const a_heap_handle p = piece_none ? 0 : connection_heap(piece);
    const a_heap_handle t = connection_heap(target);
    // Absent and shared heaps both count as 0, so a piece on a shared heap and a target without a
    // heap still match.
    return p == t;
}

// Gives the target contents suited to the heap of heap_anchor. Inline words are copied, strings
// leave the choice to clone_to_heap, and numeric buffers are shared or duplicated by the heap
// rule. force rules out sharing a buffer.
void val_copy_to_heap(a_value &target, const a_value &source, const void *heap_anchor, bool force) {
    // Without this test the release below could free the very contents about to be copied.
    if (&target == &source) return;
    val_release(target);
    target.null = source.null;
    target.word0 = 0;
    target.prec_scale = 0;
    target.owner = source.owner;
    target.domain = source.domain;
    if (source.owner == VAL_OWNER_STRING) {
        if (source.null) return;
        a_string *s = string_of(source)->clone_to_heap(heap_anchor, force);
        target.word0 = reinterpret_cast<uintptr_t>(s);
        if (s == nullptr) target.null = 1;  // no piece for the copy
        return;
    }
    if (source.owner == VAL_OWNER_BUFFER) {
        target.prec_scale = source.prec_scale;
        if (source.null) return;
        a_numeric_buffer *from = buffer_of(source);
        if (!force && val_heap_rule_shares(from, false, heap_anchor)) {
            from->refs++;
            target.word0 = source.word0;
            return;
        }
        // The first payload byte counts the bytes after the first two. With 3 there, 5 bytes are
        // copied into a piece of 13.
        const int n = from->payload[0] + 2;
        a_numeric_buffer *b = eval_new_numeric_buffer(heap_anchor, n);
        memcpy(b->payload, from->payload, size_t(n));
        target.word0 = reinterpret_cast<uintptr_t>(b);
        return;
    }
    target.word0 = source.word0;
    target.word1 = source.word1;
}

// Shares rather than duplicates: a string or buffer gets one more reference. prec_scale is not
// copied here, which is why val_copy does it first.
void val_assign(a_value &target, const a_value &source) {
    if (&target == &source) return;
    // Releasing before adding the reference works even when both values share one object, because
    // the source still holds its own reference.
    val_release(target);
    target.null = source.null;
    target.defined = source.defined;
    target.domain = source.domain;
    target.owner = source.owner;
    if (source.owner != VAL_OWNER_INLINE) {
        if (source.null) {
            target.word0 = 0;
        } else {
            target.word0 = source.word0;
            // Strings and counted buffers keep their count in the second word.
            reinterpret_cast<uint32_t *>(source.word0)[1]++;
        }
    } else {
        target.word0 = source.word0;
        target.word1 = source.word1;
    }
}

void val_copy(a_value &target, const a_value &source) {
    if (&target == &source) return;
    target.prec_scale = source.prec_scale;
    // When both sides are inline there is nothing to release or count, and the fields are simply
    // copied.
    if (target.owner != VAL_OWNER_INLINE || source.owner != VAL_OWNER_INLINE) {
        val_assign(target, source);
        return;
    }
    target.null = source.null;
    target.defined = source.defined;
    target.domain = source.domain;
    target.owner = source.owner;
    target.word0 = source.word0;
    target.word1 = source.word1;
}

// Hands the reference over without touching its count, so the source must become null or both
// values would release the same object.
void val_move(a_value &target, a_value &source) {
    if (&target == &source) return;
    val_release(target);
    target.domain = source.domain;
    target.owner = source.owner;
    target.word1 = source.word1;
    target.word0 = source.word0;
    target.null = source.null;
    source.word0 = 0;
    source.null = 1;
}

// Empties the value without releasing: a reference in *word0 passes to the caller. The answer is
// the former null flag; when it is non-zero the words hold no data to use. Domain and owner stay
// in v.
uint8_t val_take_data(a_value &v, uintptr_t *word0, uint32_t *word1) {
    const uint8_t was_null = v.null;
    *word0 = v.word0;
    *word1 = v.word1;
    v.word0 = 0;
    v.null = 1;
    return was_null;
}

a_value *val_new_null(const void *heap_anchor) {
    auto *v = static_cast<a_value *>(heap_new(heap_anchor, HEAP_TAG_VALUE_RECORD, sizeof(a_value)));
    // The memory comes uninitialised and val_init skips the second word, so it is set here.
    v->word1 = 0;
    val_init(*v);
    return v;
}

a_value *val_new_copy(const void *heap_anchor, const a_value &source) {
    a_value *v = val_new_null(heap_anchor);
    val_copy(*v, source);
    return v;
}

// Shows the visitor the address of the owner word, so that a heap that moves can have the
// reference rewritten in place. Inline values hold no reference and are passed over.
void val_visit_owner(const a_value &v, const HeapWordVisitor &visitor) {
    if (v.owner != VAL_OWNER_STRING && v.owner != VAL_OWNER_BUFFER) return;
    static_assert(sizeof(v.word0) == 4 || sizeof(void *) != 4, "the owner is a 32-bit word");
    // References are visited as 32-bit words; where a data word is wider there is nothing to pass
    // on.
    if (sizeof(v.word0) != 4) return;
    visitor.visit(visitor.context, reinterpret_cast<uint32_t *>(const_cast<uintptr_t *>(&v.word0)));
}

namespace {
// A value record of its own (tag 17): its owner follows the heap.
void relocate_value_record(void *piece, const HeapWordVisitor &visitor) {
    val_visit_owner(*static_cast<const a_value *>(piece), visitor);
}
// The comma expression registers the function while static objects are initialised; the constant
// exists only to make that happen.
const bool kValueRecordLayout = (heap_register_reloc_function(HEAP_TAG_VALUE_RECORD, relocate_value_record), true);
}  // namespace

// Hands out the contents while v keeps them. The caller owns the extra reference in *word0 and can
// give it to val_set_data. For a null value *word1 is not written.
void val_share_data(const a_value &v, uintptr_t *word0, uint32_t *word1, bool *is_null) {
    *is_null = v.null != 0;
    *word0 = 0;
    if (v.null) return;
    *word0 = v.word0;
    *word1 = v.word1;
    if (v.owner == VAL_OWNER_BUFFER) buffer_of(v)->refs++;
    // The string is shared by asking for a prefix of its full length, and that result goes to the
    // caller in place of v's own pointer.
    if (v.owner == VAL_OWNER_STRING) *word0 = reinterpret_cast<uintptr_t>(string_of(v)->prefix(string_of(v)->length));
}

// The domain's default owner picks the form of "empty": a packed zero, a string of length 0, or
// zero words. The result is not null in the inline and numeric cases.
void val_set_empty(a_value &v, const void *heap_anchor, int domain, uint16_t prec_scale) {
    const int owner = val_class(val_class_of_domain(domain)).row.default_owner;
    if (owner == VAL_OWNER_BUFFER) {
        a_numeric_buffer *b = eval_new_numeric_buffer(heap_anchor, 2);
        // The packed zero (a valid exponent field, so it is zero, not invalid).
        dec_set_zero(b->payload);
        val_set_buffer(v, b, domain, prec_scale);
        return;
    }
    if (owner == VAL_OWNER_STRING) {
        val_set_string(v, eval_new_temp_string(heap_anchor, 0), domain);
        return;
    }
    val_release(v);
    v.word0 = 0;
    v.word1 = 0;
    v.domain = uint8_t(domain);
    v.owner = VAL_OWNER_INLINE;
    v.null = 0;
}

// Takes over the caller's reference. The old contents are released first, so passing the buffer
// that v already holds needs an extra reference taken beforehand.
void val_set_buffer(a_value &v, a_numeric_buffer *buffer, int domain, uint16_t prec_scale) {
    val_release(v);
    v.word0 = reinterpret_cast<uintptr_t>(buffer);
    v.null = 0;
    v.owner = VAL_OWNER_BUFFER;
    v.domain = uint8_t(domain);
    v.prec_scale = prec_scale;
}

// Works out precision and scale from the number itself. The precision must cover all digits, the
// integer digits and the scale, so the largest of the three counts.
void val_set_numeric(a_value &v, a_numeric_buffer *buffer) {
    int s = 0;
    const int t = dec_digit_count(buffer->payload, &s);
    const int i = dec_integer_digits(buffer->payload, nullptr);
    int p = t > i ? t : i;
    if (s > p) p = s;
    // Zero may count no digits at all; its precision is still 1.
    if (p == 0) p = 1;
    // Precision goes into the low byte, scale into the high one. Counts t = 1, i = 0, s = 2 give
    // precision 2 and 0x0202; t = 2, i = 4, s = 0 give 0x0004.
    val_set_buffer(v, buffer, 9, uint16_t(uint16_t(p & 0xFF) | uint16_t((s & 0xFF) << 8)));
}

// The counterpart of val_take_data and val_share_data: the owner is derived from the domain, so
// word0 must be what that owner means, and its reference is taken over. When is_null is set both
// words are ignored.
void val_set_data(a_value &v, uintptr_t word0, uint32_t word1, int domain, bool is_null) {
    val_release(v);
    v.null = 1;
    v.word0 = 0;
    v.domain = uint8_t(domain);
    v.owner = uint8_t(val_class(val_class_of_domain(domain)).row.default_owner);
    if (!is_null) {
        v.null = 0;
        v.word0 = word0;
        v.word1 = word1;
    }
}

// Nulls sort before everything else and equal each other. The class comes from a's domain alone,
// so both values must share a storage class; otherwise b's words would be misread.
int val_compare(const a_value &a, const a_value &b) {
    if (a.null) return b.null ? VAL_EQUAL : VAL_LESS;
    if (b.null) return VAL_GREATER;
    return val_compare_by_class(a, b, val_class_of_domain(a.domain)) & 0xFF;
}

int val_compare_by_class(const a_value &a, const a_value &b, int c) {
    const uint32_t a0 = uint32_t(a.word0), b0 = uint32_t(b.word0);
    switch (c) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        // Signed: the word 0xFFFFFFFF is -1 and sorts below 0. In classes 6 and 17 the same word
        // is 4294967295 and sorts above.
        return order(int32_t(a0), int32_t(b0));
    case 6:
    case 17:
        return order(a0, b0);
    case 7:
        return order(int64_t(u64_of(a)), int64_t(u64_of(b)));
    case 8:
        return order(u64_of(a), u64_of(b));
    case 9: {
        const int r = dec_compare(buffer_of(a)->payload, buffer_of(b)->payload);
        return r == 0 ? VAL_EQUAL : (r < 0 ? VAL_LESS : VAL_GREATER);
    }
    case 10:
        return val_cmp_float(&a.word0, &b.word0);
    case 11: {
        // The halves are joined into one 64-bit word first, because the two data words need not
        // lie next to each other as a double expects.
        const uint64_t x = u64_of(a), y = u64_of(b);
        return val_cmp_double(&x, &y);
    }
    case 16:
    case 18:
        // The first word decides; the second only breaks ties.
        return a0 != b0 ? order(a0, b0) : order(a.word1, b.word1);
    case 19:
        return compare_rowid(a0, a.word1, b0, b.word1);
    case 12:
    case 13:
    case 14:
    case 15:
    case 20:
    case 21:
        return compare_strings(string_of(a), string_of(b), c);
    default:
        return 0;
    }
}

int val_compare_binary(const a_value &a, const a_value &b) {
    const int c = val_class_of_domain(a.domain);
    // Classes 12 and 13 skip the collation, so strings that differ only in case are different
    // here. All other classes, 21 among them, compare as in val_compare.
    if ((c == 12 || c == 13) && !a.null && !b.null) return bin_compare(string_of(a), string_of(b));
    return val_compare(a, b);
}

int val_identical(const a_value &a, const a_value &b) {
    // Strings of different lengths cannot be identical, which saves reading their bytes and also
    // settles the classes still compared under a collation.
    if (!a.null && !b.null && a.owner == VAL_OWNER_STRING && b.owner == VAL_OWNER_STRING &&
        string_of(a)->length != string_of(b)->length)
        return 0;
    return val_compare_binary(a, b) == VAL_EQUAL ? VAL_EQUAL : 0;
}

// v must hold a string and not be null, as neither is checked. A class without a string comparison
// counts as less.
int val_compare_to_string(const a_value &v, a_string *s) {
    const int r = compare_strings(string_of(v), s, val_class_of_domain(v.domain));
    return r == 0 ? VAL_LESS : r;
}

int val_equal_names(const a_value &a, const a_value &b) {
    // Two nulls answer 1, while equal strings answer VAL_EQUAL, so callers should test for
    // non-zero rather than for one value.
    if (a.null || b.null) return a.null && b.null ? 1 : 0;
    if (a.owner != VAL_OWNER_STRING || b.owner != VAL_OWNER_STRING) return 0;
    return text_compare(nullptr, val_current_collations().names, string_of(a), string_of(b)) == VAL_EQUAL ? VAL_EQUAL
                                                                                                          : 0;
}

namespace {

// Orders two unaligned integers of type T.
template <class T>
int order_raw(const void *a, const void *b) {
    // Copied out because the operands may lie at odd addresses, where reading them through a typed
    // pointer is undefined.
    T x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return order(x, y);
}

}  // namespace

int val_cmp_int32(const void *a, const void *b) { return order_raw<int32_t>(a, b); }
int val_cmp_uint32(const void *a, const void *b) { return order_raw<uint32_t>(a, b); }
int val_cmp_int64(const void *a, const void *b) { return order_raw<int64_t>(a, b); }
int val_cmp_uint64(const void *a, const void *b) { return order_raw<uint64_t>(a, b); }
int val_cmp_float(const void *a, const void *b) {
    float x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    if (x == y) return VAL_EQUAL;
    return x > y ? VAL_GREATER : VAL_LESS;  // NaN compares as less
}
int val_cmp_double(const void *a, const void *b) {
    double x, y;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    if (x == y) return VAL_EQUAL;
    // A NaN on either side fails both tests and ends here, so swapping the operands still answers
    // less.
    return x > y ? VAL_GREATER : VAL_LESS;
}
int val_cmp_datetime(const void *a, const void *b) {
    uint32_t x[2], y[2];
    memcpy(x, a, 8);
    memcpy(y, b, 8);
    // The same order as classes 16 and 18 in val_compare_by_class, for operands given as eight raw
    // bytes.
    return x[0] != y[0] ? order(x[0], y[0]) : order(x[1], y[1]);
}
int val_cmp_decimal(const void *a, const void *b) {
    const a_numeric_buffer *x, *y;
    // The operands are addresses of buffer pointers, not of the buffers themselves.
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    const int r = dec_compare(x->payload, y->payload);
    return r == 0 ? VAL_EQUAL : (r < 0 ? VAL_LESS : VAL_GREATER);
}
int val_cmp_rowid(const void *a, const void *b) {
    uint32_t x[2], y[2];
    memcpy(x, a, 8);
    memcpy(y, b, 8);
    return compare_rowid(x[0], x[1], y[0], y[1]);
}

// The byte hash of the values is hash_bytes, the one stored string
// histograms were made with.
uint32_t val_hash_bytes(const uint8_t *p, size_t n) { return hash_bytes(p, n); }

// Each class hashes what its comparison looks at: the word or words for fixed widths, the
// collation's hash for text, and leading bytes for binary strings. A class added to
// val_compare_by_class needs a matching case here.
uint32_t val_hash(const a_value &v) {
    if (v.null) return VAL_HASH_NULL;
    const uint32_t w0 = uint32_t(v.word0);
    switch (val_class_of_domain(v.domain)) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 10:
    case 17:
        return w0 ^ VAL_HASH_K;
    case 7:
    case 8:
    case 11:
    case 16:
    case 18:
    case 19:
        return hash_combine(w0, v.word1);
    case 9: {
        const uint8_t *d = buffer_of(v)->payload;
        // Covers the count byte, the byte after it and the counted bytes. Two equal decimals hash
        // alike only when these bytes are the same.
        return val_hash_bytes(d, size_t(d[0]) + 2);
    }
    case 12:
    case 13:
    case 21: {
        const a_value_collations &k = val_current_collations();
        const int c = val_class_of_domain(v.domain);
        const a_compare_context ctx = val_compare_context(k);
        return string_hash(c == 13 ? k.national : k.database, &ctx, v);
    }
    case 14:
    case 15:
    case 20:
        return hash_string_bytes(string_of(v));
    default:
        return 0;
    }
}

// Goes with val_compare_binary: strings equal byte for byte share their leading bytes and so this
// hash, whatever the collation.
uint32_t val_hash_binary(const a_value &v) {
    if (!v.null && v.owner == VAL_OWNER_STRING) return hash_string_bytes(string_of(v));
    return val_hash(v);
}

uint32_t val_hash_string(const a_value &v) { return v.owner == VAL_OWNER_STRING ? val_hash(v) : 0; }

namespace {
std::atomic<a_word_piece_hasher> g_word_piece_hasher{nullptr};
}  // namespace

void val_set_word_piece_hasher(a_word_piece_hasher hasher) { g_word_piece_hasher.store(hasher); }

// The answer is the same as val_hash's for a string. The word pieces are an extra, written only
// when a hasher is installed, the value is not null and the string is short enough.
uint32_t val_hash_string_with_pieces(const a_value &v, const UTCollationImplementationBase *collation,
                                     uint32_t *piece_hashes, uint32_t *piece_count) {
    if (v.owner != VAL_OWNER_STRING) return 0;
    // The count coming in is the room the caller has; going out, the
    // hashes written (none unless the hashing runs).
    const uint32_t room = *piece_count;
    *piece_count = 0;
    const uint32_t n = val_string_length(v);
    // Loaded once, so that the test and the call use the same function even if another is
    // installed meanwhile.
    a_word_piece_hasher hasher = g_word_piece_hasher.load();
    if (hasher != nullptr && !v.null && n <= VAL_WORD_PIECE_MAX_BYTES) {
        // A string in pieces is replaced by a contiguous copy of the same
        // bytes, as every reader of contiguous bytes does.
        const uint8_t *bytes = val_get_prefix_bytes(const_cast<a_value &>(v), n);
        if (bytes != nullptr) {
            *piece_count = room;
            hasher(collation, bytes, n, piece_hashes, piece_count);
            // The hasher may report more pieces than there was room for; the caller must not read
            // beyond its array.
            if (*piece_count > room) *piece_count = room;
        }
    }
    return val_hash(v);
}

uint32_t val_hash_text(const UTCollationImplementationBase *c, const uint8_t *p, size_t len) {
    return bytes_hash(c, 0, p, len);
}

// Hashes the LIKE patterns that the words of a text would match. "ab cd ef" gives "ab%", "%cd%"
// and "%ef"; the single word "ab" gives "ab%" and "%ab". *count is the room on entry and the
// number written on return.
void val_like_pattern_hashes(const UTCollationImplementationBase *c, const uint8_t *bytes, uint32_t length,
                             uint32_t *hashes, uint32_t *count) {
    const uint32_t room = *count;
    *count = 0;
    if (c == nullptr || room == 0) return;
    // The words: maximal runs of letters and digits; a character's length
    // comes from the class byte of its first byte.
    struct a_word {
        uint32_t at, len;
    };
    constexpr uint32_t kLongestText = 254;  // the longest string the hashing is given
    // At most every second byte can start a new word, so 254 bytes hold up to 127 words and the
    // 128 places suffice. length must not exceed 254, which neither this array nor the pattern
    // buffer checks.
    a_word words[kLongestText / 2 + 1];
    uint32_t nwords = 0;
    for (uint32_t i = 0; i < length;) {
        const uint32_t w = 1 + c->Trail(bytes[i]);
        // A character cut off by the end of the text is taken with the bytes it has, so nothing
        // past the end is read.
        const uint32_t cl = i + w <= length ? w : length - i;
        if (c->IsAlnum(bytes + i, cl)) {
            // A word goes on only if it ends exactly where this character begins; any gap starts a
            // new one.
            if (nwords == 0 || words[nwords - 1].at + words[nwords - 1].len != i) words[nwords++] = {i, 0};
            words[nwords - 1].len += cl;
        }
        i += cl;
    }
    if (nwords == 0) return;
    uint8_t pattern[kLongestText + 2];
    auto add = [&](const a_word &w, bool before, bool after) {
        // Patterns beyond the caller's room are dropped, the last ones first to go: with room for
        // 2, "ab cd ef" keeps "ab%" and "%cd%".
        if (*count >= room) return;
        uint32_t n = 0;
        if (before) pattern[n++] = '%';
        memcpy(pattern + n, bytes + w.at, w.len);
        n += w.len;
        if (after) pattern[n++] = '%';
        hashes[(*count)++] = val_hash_text(c, pattern, n);
    };
    // The leading word followed by %, every word between two %, and %
    // followed by the trailing word.
    add(words[0], false, true);
    for (uint32_t k = 1; k + 1 < nwords; ++k) add(words[k], true, true);
    add(words[nwords - 1], true, false);
}

namespace {

// These classes are written with a length prefix, and val_binary_size, val_write_binary and
// val_read_binary all rely on this one test.
bool is_string_class(int c) { return (c >= 12 && c <= 15) || c == 20 || c == 21; }

// The fixed-width and numeric forms into bytes (at most 257); answers the
// count.
size_t put_fixed(const a_value &v, int c, uint8_t *out) {
    const uint32_t w0 = uint32_t(v.word0);
    switch (c) {
    case 1:
    case 2:
        out[0] = uint8_t(w0);
        return 1;
    case 3:
    case 4:
        out[0] = uint8_t(w0);
        out[1] = uint8_t(w0 >> 8);
        return 2;
    case 5:
    case 6:
    case 10:
        store32(out, w0);
        return 4;
    case 7:
    case 8:
    case 11:
    case 16:
    case 19:
        store32(out, w0);
        store32(out + 4, v.word1);
        return 8;
    case 9: {
        const uint8_t *d = buffer_of(v)->payload;
        // The first byte counts the bytes after the second, so at most 255 + 2 = 257 are copied;
        // that is the room out must have.
        memcpy(out, d, size_t(d[0]) + 2);
        return size_t(d[0]) + 2;
    }
    case 17:
        // Stored counted from the 1600 base; get_fixed turns it back, so the two must change
        // together.
        store32(out, dt_minutes_to_1600_base(w0));
        return 4;
    case 18:
        store32(out, dt_minutes_to_1600_base(w0));
        store32(out + 4, v.word1);
        return 8;
    default:
        return 0;
    }
}

// The data words of a fixed-width class from its w bytes.
void get_fixed(int c, const uint8_t *in, int w, uint32_t *w0, uint32_t *w1) {
    // The inverse of put_fixed. Only 8-byte forms write *w1, so the caller must have set it
    // beforehand.
    switch (c) {
    case 1:
    case 2:
        *w0 = in[0];
        break;
    case 3:
        *w0 = uint32_t(int32_t(int16_t(uint16_t(in[0] | in[1] << 8))));
        break;
    case 4:
        *w0 = uint32_t(in[0] | in[1] << 8);
        break;
    case 17:
        *w0 = dt_minutes_from_1600_base(load32(in));
        break;
    case 18:
        *w0 = dt_minutes_from_1600_base(load32(in));
        *w1 = load32(in + 4);
        break;
    default:
        *w0 = load32(in);
        if (w == 8) *w1 = load32(in + 4);
        break;
    }
}

// A string of L bytes from the input into a new temporary string; none
// when the input ends first or the string cannot hold L bytes.
a_string *read_string(UTIStream *in, uint32_t length, const void *heap_anchor) {
    DbTempString *t = dbstr_new_temp(heap_anchor, length, 1, nullptr, nullptr, false);
    if (t == nullptr) return nullptr;
    // The room is checked before reading, because the short path below writes straight into the
    // string's bytes.
    if (length > t->capacity) {
        dbstr_release(t);
        return nullptr;
    }
    if (length < 255) {
        t->length = dbstr_read_full(in, t->bytes(), length);
    } else {
        a_dbstr_stream_storage storage;
        IDbOStream *out = t->open_ostream(&storage, nullptr);
        if (out != nullptr) {
            in->CopyTo(out, length);
            // The stream was built in the local storage, so it is ended by calling its destructor
            // and must not be deleted.
            out->~IDbOStream();  // commits the length written
        }
    }
    // Catches input that ended early on both paths: the string then holds fewer bytes than
    // announced and is given up.
    if (t->length != length) {
        dbstr_release(t);
        return nullptr;
    }
    return t;
}

}  // namespace

// Must agree byte for byte with val_write_binary, since the overload that writes to memory sizes
// its stream by it.
size_t val_binary_size(const a_value &v) {
    if (v.null) return 0;
    const int c = val_class_of_domain(v.domain);
    if (c == 9) return size_t(buffer_of(v)->payload[0]) + 2;
    if (is_string_class(c)) {
        const uint32_t n = string_of(v)->length;
        // 254 bytes take 255 with the one-byte length; 255 bytes take 260.
        return size_t(n) + (n < 255 ? 1 : 5);
    }
    const int w = val_class(c).row.width;
    return w < 0 ? 0 : size_t(w);
}

bool val_write_binary(const a_value &v, UTBufferedOStream *out) {
    // A null value writes nothing, so the caller has to record elsewhere that it was null.
    if (v.null) return !out->Failed();
    const int c = val_class_of_domain(v.domain);
    if (!is_string_class(c)) {
        uint8_t bytes[DEC_MAX_BYTES + 2];
        const size_t n = put_fixed(v, c, bytes);
        return ut_write_inline(out, bytes, unsigned(n)) == n && !out->Failed();
    }
    a_string *s = string_of(v);
    const uint32_t n = s->length;
    uint8_t prefix[5] = {uint8_t(n), 0, 0, 0, 0};
    unsigned prefix_length = 1;
    // A first byte of 255 says that a four-byte length follows, low byte first: 300 is written as
    // FF 2C 01 00 00. So 255 itself needs the long form.
    if (n > 254) {
        prefix[0] = 255;
        store32(prefix + 1, n);
        prefix_length = 5;
    }
    if (ut_write_inline(out, prefix, prefix_length) != prefix_length) return false;
    if (const uint8_t *p = dbstr_whole_bytes(s)) return ut_write_inline(out, p, n) == n && !out->Failed();
    // Longer values come through the string's stream; a stream that gives
    // fewer bytes than the length fails the write.
    DbStringReader in(s);
    uint8_t chunk[1024];
    uint32_t left = n;
    while (left > 0) {
        const unsigned want = left < sizeof chunk ? left : unsigned(sizeof chunk);
        const unsigned got = dbstr_read_full(in.get(), chunk, want);
        // Stopping when nothing was read keeps a string that gives fewer bytes than its length
        // from looping forever. The prefix and earlier chunks are already out by then, so false
        // means partial output.
        if (got == 0 || ut_write_inline(out, chunk, got) != got) return false;
        left -= got;
    }
    return !out->Failed();
}

// Reads what val_write_binary wrote for a value of v's domain. The old contents are released and
// the value made null first, so a failed read leaves no dangling pointer.
bool val_read_binary(a_value &v, UTIStream *in, const void *heap_anchor) {
    val_release(v);
    v.null = 1;
    v.word0 = 0;
    const int c = val_class_of_domain(v.domain);
    if (c == 9) {
        v.owner = VAL_OWNER_BUFFER;
        uint8_t n;
        if (dbstr_read_full(in, &n, 1) != 1) return false;
        a_numeric_buffer *b = eval_new_numeric_buffer(heap_anchor, n + 2);
        b->payload[0] = n;
        // The count byte is already in, leaving the byte after it and n more: for n = 3 that is 4,
        // and 5 in all.
        if (dbstr_read_full(in, b->payload + 1, unsigned(n) + 1) != unsigned(n) + 1) {
            heap_delete(b);
            return false;
        }
        v.word0 = reinterpret_cast<uintptr_t>(b);
        v.null = 0;
        return true;
    }
    if (is_string_class(c)) {
        v.owner = VAL_OWNER_STRING;
        uint8_t l;
        if (dbstr_read_full(in, &l, 1) != 1) return false;
        uint32_t length = l;
        if (l == 255) {
            uint8_t w[4];
            if (dbstr_read_full(in, w, 4) != 4) {
                // The cut-off length reads as an empty string.
                a_string *e = eval_new_temp_string(heap_anchor, 0);
                v.word0 = reinterpret_cast<uintptr_t>(e);
                v.null = e == nullptr ? 1 : 0;
                return false;
            }
            length = load32(w);
        }
        a_string *s = read_string(in, length, heap_anchor);
        if (s == nullptr) return false;
        v.word0 = reinterpret_cast<uintptr_t>(s);
        v.null = 0;
        return true;
    }
    const int w = val_class(c).row.width;
    // Classes without a fixed width have no form to read.
    if (w <= 0) return false;
    uint8_t bytes[8];
    if (dbstr_read_full(in, bytes, unsigned(w)) != unsigned(w)) return false;
    // The second word starts from its present content, because classes of up to 4 bytes do not set
    // it.
    uint32_t w0 = 0, w1 = v.word1;
    get_fixed(c, bytes, w, &w0, &w1);
    v.word0 = w0;
    v.word1 = w1;
    v.null = 0;
    return true;
}

// out must have room for val_binary_size(v) bytes. The answer is the number of bytes written, 0
// for a null value.
size_t val_write_binary(const a_value &v, uint8_t *out) {
    UTBufOStream o(out, unsigned(val_binary_size(v)));
    val_write_binary(v, &o);
    return o.Length();
}

// available bounds the reading, so a cut-off form answers false instead of running past the input.
// How many bytes were used is not reported.
bool val_read_binary(a_value &v, const uint8_t *in, size_t available, const void *heap_anchor) {
    UTBufIStream i(in, unsigned(available));
    return val_read_binary(v, &i, heap_anchor);
}
