// The SQL value record: 16 bytes that carry one value between expressions,
// rows and operators, either inline in two data words or through a
// reference-counted owner, with the tables of storage classes and domains.
//
// Invariants: a null value has data word 0 = 0 and no live owner; every
// operation that overwrites a record releases its old owner first; an owner
// is freed when its count reaches 0 unless it is static. Counts are plain
// (values belong to one request at a time); nothing here locks. Compare,
// hash and order work by storage class, never by domain.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint8_t { VAL_OWNER_INLINE = 0, VAL_OWNER_STRING = 1, VAL_OWNER_BUFFER = 2 };
enum : uint16_t { HEAP_TAG_VALUE_RECORD = 17, HEAP_TAG_NUMERIC_BUFFER = 600 };
// Answers of the comparisons.
enum : int { VAL_GREATER = 1, VAL_EQUAL = 2, VAL_LESS = 4 };
constexpr uint32_t VAL_HASH_K = 0x43551CF3u;
constexpr uint32_t VAL_HASH_NULL = 0x2343ACCEu;

struct a_value {
    uintptr_t word0;  // inline data or the owner's address
    uint32_t word1;   // second inline word; unused for owners
    uint8_t null;
    uint8_t defined;
    uint8_t domain;
    uint8_t owner;
    uint16_t prec_scale;  // precision low byte, scale high byte
};
static_assert(sizeof(void *) != 4 || sizeof(a_value) == 16, "the value record is 16 bytes");

// A counted buffer (owner kind 2): flags (bit 0 static), count, then a packed
// decimal payload of n + 2 bytes.
struct a_numeric_buffer {
    uint32_t flags;
    uint32_t refs;
    uint8_t payload[2];  // n, sign/exponent, then n digit bytes
};
constexpr uint32_t VAL_BUFFER_STATIC = 1;

struct a_value_class_row {
    int code, default_owner, default_domain, widening, arithmetic, width;
};
struct a_value_domain_row {
    int code, storage_class, catalog_id;
    const char *name;
};
// A storage class with its promotion set (bit c for every class reachable by
// widening, plus bit 0 and its own) and promotion top.
struct a_value_class {
    a_value_class_row row;
    uint32_t promotion_set;
    int promotion_top;
};

const a_value_class &val_class(int storage_class);
const a_value_domain_row &val_domain(int domain);
int val_class_of_domain(int domain);
int val_class_count();
int val_domain_count();

// Fresh record: null, defined, domain 0, inline, no precision; word 1 kept.
void val_init(a_value &v);
const a_value *val_null_constant();

// Counted buffers hold packed decimals; n is the payload size (digit count + 2).
a_numeric_buffer *eval_new_numeric_buffer(const void *heap_anchor, int n);
void val_unref_buffer(a_value &v);
// Drops the owner's reference; the record is not changed.
void val_release(a_value &v);
// Drops the owner's reference, then the value is null (word 0 zeroed) or
// holds the two data words; domain, owner class and precision stay.
void val_release_to_null(a_value &v);
void val_replace_words(a_value &v, uintptr_t word0, uint32_t word1);

void val_assign(a_value &target, const a_value &source);
// The copy idiom of holders: precision/scale, then assign (shared owner).
void val_copy(a_value &target, const a_value &source);
void val_move(a_value &target, a_value &source);
// Hands both words (with the owner's reference) out; the value becomes null.
uint8_t val_take_data(a_value &v, uintptr_t *word0, uint32_t *word1);

// Records of their own (heap tag 17) on the heap of the anchor (none: the
// current heap): fresh, or a copy sharing the source's owner.
a_value *val_new_null(const void *heap_anchor);
a_value *val_new_copy(const void *heap_anchor, const a_value &source);
// The data words with one more reference of the owner; is_null for a null
// value (word 0 then 0).
void val_share_data(const a_value &v, uintptr_t *word0, uint32_t *word1, bool *is_null);
// Hands the owner word (data word 0) of a string or buffer value to a heap
// relocation walk, so the owner pointer stays valid when the heap moves;
// nothing for an inline value.
struct HeapWordVisitor;
void val_visit_owner(const a_value &v, const HeapWordVisitor &visitor);
// The zero value of a domain, not null: a packed zero in a new counted buffer
// for the numeric class, an empty temporary string for the string classes,
// zero data words for the inline classes.
void val_set_empty(a_value &v, const void *heap_anchor, int domain, uint16_t prec_scale);

// The heap rule of sharing an owner into a target heap: the owner's heap
// and the target's heap each count as none when absent or shared (a heap
// that hands its allocations to the current heap); piece_none forces the
// owner's side to none. Shared when both are none or both are one heap.
bool val_heap_rule_shares(const void *piece, bool piece_none, const void *target);

// The target becomes a copy whose owner lives on the anchor's heap: a
// string by its clone rule, a counted buffer shared when the owner and the
// anchor are in one connection heap (or both in none) unless forced, else
// copied; inline data copied. The defined flag of the target stays.
void val_copy_to_heap(a_value &target, const a_value &source, const void *heap_anchor, bool force);

// An empty temporary string with room for min(n, 255) bytes, count 1.
class a_string;
a_string *eval_new_temp_string(const void *heap_anchor, uint32_t n);
void val_unref_string(a_value &v);
// One more reference of the string, then val_set_string.
void val_set_string_ref(a_value &v, a_string *s, int domain);
// Appends to the temporary string the value holds while it is the string's
// only holder; false when it holds none or the bytes did not fit.
bool val_append_bytes(a_value &v, const uint8_t *bytes, uint32_t n);
bool val_append_cstr(a_value &v, const char *text);

void val_set_buffer(a_value &v, a_numeric_buffer *buffer, int domain, uint16_t prec_scale);
void val_set_numeric(a_value &v, a_numeric_buffer *buffer);
void val_set_data(a_value &v, uintptr_t word0, uint32_t word1, int domain, bool is_null);

// 1, 2 or 4; NULL is lowest. The class of a's domain decides.
int val_compare(const a_value &a, const a_value &b);
// 0 for class 0 and above 21. Character classes compare under the current
// database's collations (national for class 13), with blank padding when
// the database pads.
int val_compare_by_class(const a_value &a, const a_value &b, int storage_class);
// As val_compare, but character values (classes 12, 13) compare their bytes.
int val_compare_binary(const a_value &a, const a_value &b);
// 0 for two strings of different lengths, else 2 exactly when
// val_compare_binary finds them equal (0 otherwise).
int val_identical(const a_value &a, const a_value &b);
// The value's string (not checked for null) against s by the value's class;
// 4 for a class without strings.
int val_compare_to_string(const a_value &v, a_string *s);
// Either null: 1 when both are, else 0; else 2 when equal under the names
// collation, else 0.
int val_equal_names(const a_value &a, const a_value &b);

int val_cmp_int32(const void *a, const void *b);
int val_cmp_uint32(const void *a, const void *b);
int val_cmp_int64(const void *a, const void *b);
int val_cmp_uint64(const void *a, const void *b);
int val_cmp_float(const void *a, const void *b);
int val_cmp_double(const void *a, const void *b);
int val_cmp_datetime(const void *a, const void *b);
int val_cmp_decimal(const void *a, const void *b);
int val_cmp_rowid(const void *a, const void *b);

uint32_t val_hash_bytes(const uint8_t *bytes, size_t n);
uint32_t val_hash(const a_value &v);
// A non-null value holding a string hashes its first bytes (as binary
// values do) whatever its class; others as val_hash.
uint32_t val_hash_binary(const a_value &v);
// val_hash for a value of owner kind 1, else 0.
uint32_t val_hash_string(const a_value &v);

// The database's word-piece hashing for LIKE estimation: the hashes of the
// word pieces of up to 254 contiguous bytes of a string into hashes, their
// number into *count. Installed by the database layer; none: no pieces.
class UTCollationImplementationBase;
typedef void (*a_word_piece_hasher)(const UTCollationImplementationBase *collation, const uint8_t *bytes,
                                    uint32_t length, uint32_t *hashes, uint32_t *count);
void val_set_word_piece_hasher(a_word_piece_hasher hasher);
// For owner kind 1 only (else 0, outputs untouched): a string of at most 254
// bytes goes to the word-piece hashing (its first bytes made contiguous); a
// longer one, or none installed, sets the count to 0; then val_hash.
enum : uint32_t { VAL_WORD_PIECE_MAX_BYTES = 254 };
uint32_t val_hash_string_with_pieces(const a_value &v, const UTCollationImplementationBase *collation,
                                     uint32_t *piece_hashes, uint32_t *piece_count);
// The hash a character string of these bytes has under the collation (its
// sort key cut to 32 bytes), as val_hash gives it for a contiguous string
// without trailing blanks.
uint32_t val_hash_text(const UTCollationImplementationBase *c, const uint8_t *p, size_t len);
// The LIKE-pattern hashing the database installs: the bytes split into words
// (runs of letters and digits) and the hashes of the LIKE patterns the
// leading word followed by %, every word between two % and % followed by
// the trailing word, each as val_hash hashes that pattern's text; at most
// *count hashes, their number into *count.
void val_like_pattern_hashes(const UTCollationImplementationBase *c, const uint8_t *bytes, uint32_t length,
                             uint32_t *hashes, uint32_t *count);

// The binary form of every class (little-endian fields; strings with a one-
// or five-byte length prefix; dates in the 1600-based interchange form). It
// carries no domain and no null flag: the holder gives the record its
// domain before reading and records null itself, so a null value writes
// nothing. The size is that of the value's form; a write answers whether
// the output took it all; a read answers whether the whole value arrived
// (a short read leaves the value null, except a string whose long length
// is cut off, which reads as an empty string).
class UTIStream;
class UTBufferedOStream;
size_t val_binary_size(const a_value &v);
bool val_write_binary(const a_value &v, UTBufferedOStream *out);
bool val_read_binary(a_value &v, UTIStream *in, const void *heap_anchor);
// The same into / from plain bytes: out holds val_binary_size bytes.
size_t val_write_binary(const a_value &v, uint8_t *out);
bool val_read_binary(a_value &v, const uint8_t *in, size_t available, const void *heap_anchor);
