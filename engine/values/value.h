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
// The zero value of a domain, not null: a packed zero in a new counted buffer
// for the numeric class, zero data words for the inline classes. Classes held
// in value strings are left to the string objects.
void val_set_empty(a_value &v, const void *heap_anchor, int domain, uint16_t prec_scale);

void val_set_buffer(a_value &v, a_numeric_buffer *buffer, int domain, uint16_t prec_scale);
void val_set_numeric(a_value &v, a_numeric_buffer *buffer);
void val_set_data(a_value &v, uintptr_t word0, uint32_t word1, int domain, bool is_null);

// 1, 2 or 4; NULL is lowest. The class of a's domain decides.
int val_compare(const a_value &a, const a_value &b);
// 0 for class 0, for string classes not handled here and above 21.
int val_compare_by_class(const a_value &a, const a_value &b, int storage_class);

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

// Binary form of the inline and numeric classes into / from plain bytes:
// the size of a non-null value, the bytes written, and whether a read got
// the whole width (a short read leaves the value null).
size_t val_binary_size(const a_value &v);
size_t val_write_binary(const a_value &v, uint8_t *out);
bool val_read_binary(a_value &v, const uint8_t *in, size_t available, const void *heap_anchor);
