// Typed domains (see dfe_domain.h).
#include "engine/expr/dfe_domain.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "engine/build/option_snapshot.h"
#include "engine/ddl/options.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/values/user_types.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/streams/ut_stream.h"

namespace {

// Longest default length of a string domain. Long types store it too, although
// dfe_domain_max_bytes gives them a far larger bound.
constexpr uint32_t MAX_STRING = 32767;

// Null until a resolver is installed; until then user type names in declarations are passed over.
UdtDatabase *(*g_user_types)() = nullptr;

// For these types a default length in characters is cut so that the widest characters still fit in
// MAX_STRING bytes: at 4 bytes a character, 32767 / 4 gives 8191.
bool counts_chars_by_default(int code) { return code == 14 || code == 15 || code == 18 || code == 19; }

// The connection's default precision and scale (the option defaults 30 and
// 6 without a connection).
void connection_numeric_defaults(const Connection *conn, int *precision, int *scale) {
    *precision = conn ? int(opt_get(&conn->options, OPT_PRECISION)) : 30;
    *scale = conn ? int(opt_get(&conn->options, OPT_SCALE)) : 6;
}

// The result is never null, so strlen can take it directly.
const char *option_text(const Connection *conn, uint32_t option) {
    const char *t = conn ? opt_text(&conn->options, option) : nullptr;
    return t ? t : "";
}

}  // namespace

void dfe_set_user_type_resolver(UdtDatabase *(*resolver)()) { g_user_types = resolver; }

// The other initialisers settle their defaults and end here. The `length` field has three uses,
// chosen by representation: a string's length, a decimal's packed precision and scale, or the
// fixed size of the type. Nothing here replaces a missing length by a default.
void dfe_domain_init(a_dfe_domain *d, int type, int length, int scale, int char_length, const a_user_type *user_type) {
    d->type = &dtype_table(type);
    d->user_type = user_type;
    d->length = 0;
    d->char_length = 0;
    const int code = d->type->code;
    // Type 0 stays untyped with both lengths 0.
    if (code == 0) return;
    switch (d->type->storage_class->representation) {
    case DTYPE_STRING:
        // Long types and code 24 ignore the length passed in. Others are clamped to 16 bits: -5
        // becomes 0 and 70000 becomes 65535.
        if (dtype_is_long(code))
            d->length = MAX_STRING;
        else if (code == 24)
            d->length = 16;
        else
            d->length = uint16_t(length < 0 ? 0 : length > 0xFFFF ? 0xFFFF : length);
        d->char_length = char_length;
        break;
    case DTYPE_PACKED_DECIMAL:
        // Precision goes in the low byte and scale in the high byte, so (30,6) is 0x061E. Values
        // over 255 would lose their upper bits.
        d->length = uint16_t((length & 0xFF) | (scale & 0xFF) << 8);
        break;
    default:
        d->length = uint16_t(dtype_fixed_size(code));
    }
}

// A negative length means that none was given; 0 is a real length for strings. The defaults come
// from the snapshot, or from the current connection when `options` is null.
void dfe_domain_init_with_options(a_dfe_domain *d, const a_option_snapshot *options, int type, int length, int scale,
                                  int char_length, const a_user_type *user_type) {
    const a_data_type &t = dtype_table(type);
    switch (t.storage_class->representation) {
    case DTYPE_STRING:
        if (length < 0) {
            length = MAX_STRING;
            if (counts_chars_by_default(t.code) && char_length == 1)
                length = MAX_STRING / dtype_max_char_bytes(*t.storage_class);
        }
        break;
    case DTYPE_PACKED_DECIMAL:
        // A missing precision replaces the scale as well, even if the caller passed one.
        if (length < 0) {
            if (options != nullptr) {
                length = int(optsnap_int_value(options, OPTSNAP_PRECISION) & 0xFF);
                scale = int(optsnap_int_value(options, OPTSNAP_SCALE));
            } else {
                connection_numeric_defaults(conn_current(), &length, &scale);
            }
        }
        // Precision 0 is raised to 1 after the defaults, so an option value of 0 is covered too.
        if (length == 0) length = 1;
        break;
    default:
        break;
    }
    dfe_domain_init(d, t.code, length, scale, char_length, user_type);
}

void dfe_domain_init_with_connection(a_dfe_domain *d, int type, int length, int scale, int char_length,
                                     const a_user_type *user_type) {
    const a_data_type &t = dtype_table(type);
    switch (t.storage_class->representation) {
    case DTYPE_STRING:
        if (length < 0) {
            length = MAX_STRING;
            // The division here does not depend on char_length, unlike in
            // dfe_domain_init_with_options.
            if (counts_chars_by_default(t.code)) length = MAX_STRING / dtype_max_char_bytes(*t.storage_class);
        }
        break;
    case DTYPE_PACKED_DECIMAL:
        if (length < 0) connection_numeric_defaults(conn_current(), &length, &scale);
        break;
    default:
        break;
    }
    dfe_domain_init(d, t.code, length, scale, char_length, user_type);
}

namespace {

// `with_options` chooses the initialiser, not whether `options` is null, because the two treat
// missing lengths differently.
void from_declared(a_dfe_domain *d, const a_option_snapshot *options, bool with_options,
                   const a_declared_type &declared, bool length_defaults_to_one) {
    const a_user_type *user_type = nullptr;
    if (declared.user_type_name != nullptr && g_user_types != nullptr) {
        // With no database from the resolver the domain simply has no user type.
        if (UdtDatabase *db = g_user_types()) user_type = udt_find_by_name(db, declared.user_type_name);
    }
    const a_data_type &t = dtype_table(declared.domain);
    int length = declared.length, scale = 0, char_length = 0;
    // One declared field serves two purposes: the character-length mark for strings, the scale for
    // everything else.
    if (t.storage_class->representation == DTYPE_STRING) {
        char_length = declared.scale_or_char_length;
        // This has to run before the initialisers, which would turn a negative length into the
        // maximum. A decimal without a precision still gets the option defaults.
        if (length < 0 && length_defaults_to_one) length = 1;
    } else {
        scale = declared.scale_or_char_length;
    }
    if (with_options)
        dfe_domain_init_with_options(d, options, t.code, length, scale, char_length, user_type);
    else
        dfe_domain_init_with_connection(d, t.code, length, scale, char_length, user_type);
}

}  // namespace

void dfe_domain_from_column(a_dfe_domain *d, const a_option_snapshot *options, const a_declared_type &declared,
                            bool length_defaults_to_one) {
    from_declared(d, options, true, declared, length_defaults_to_one);
}

void dfe_domain_from_declaration(a_dfe_domain *d, const a_declared_type &declared, bool length_defaults_to_one) {
    from_declared(d, nullptr, false, declared, length_defaults_to_one);
}

// Gives the narrowest domain the value itself shows, with no user type. A NULL has nothing to
// measure and counts as length or precision 1.
void dfe_domain_from_value(a_dfe_domain *d, const a_value &v) {
    const a_data_type &t = dtype_table(v.domain);
    const int c = t.storage_class->id;
    int length = 0, scale = 0;
    switch (t.storage_class->representation) {
    case DTYPE_PACKED_DECIMAL: {
        // The stored precision and scale win; 0 means none are stored, and they are then worked
        // out from the number. A stored 0x0205 gives precision 5 and scale 2.
        const uint16_t ps = v.null ? uint16_t(1) : v.prec_scale != 0 ? v.prec_scale : val_numeric_precision_scale(v);
        length = ps & 0xFF;
        scale = ps >> 8;
        break;
    }
    case DTYPE_STRING:
        if (v.null) {
            length = 1;
        } else if (c == 20) {  // a bit string starts with its bit count
            // The prefix is read from a copy because v is const. The count is little-endian: bytes
            // 10, 1, 0, 0 make 266 bits. A value shorter than 4 bytes counts as 0 bits.
            a_value copy;
            val_init(copy);
            val_copy(copy, v);
            const uint8_t *p = val_string_length(copy) >= 4 ? val_get_prefix_bytes(copy, 4) : nullptr;
            const uint32_t bits = p ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24) : 0;
            // p may point into the copy, so the release waits until the count has been computed.
            val_release(copy);
            length = int(bits > MAX_STRING ? MAX_STRING : bits);
        } else {
            const uint32_t n = val_string_length(v);
            // Longer values are capped, so 40000 bytes give length 32767.
            length = int(n > MAX_STRING ? MAX_STRING : n);
        }
        break;
    default:
        break;
    }
    // Class 13 strings alone are marked as counted in characters. The length is ignored for
    // fixed-size types.
    dfe_domain_init(d, t.code, length, scale, c == 13 ? 1 : 0, nullptr);
}

void dfe_domain_copy(const a_dfe_domain &from, a_dfe_domain *to) { *to = from; }

void dfe_domain_copy_base(const a_dfe_domain &from, a_dfe_domain *to) {
    *to = from;
    to->user_type = nullptr;
}

// An id of 0 stands for no user type.
uint16_t dfe_domain_user_type_id(const a_dfe_domain &d) {
    return d.user_type != nullptr ? uint16_t(d.user_type->type_id) : uint16_t(0);
}

namespace {

// Types are compared by the address of their descriptor, which works because domains point at the
// rows dtype_table returns.
bool same_shape(const a_dfe_domain &a, const a_dfe_domain &b, bool long_lengths_count) {
    if (a.type != b.type) return false;
    switch (a.representation()) {
    case DTYPE_STRING:
        if (a.char_length != b.char_length) return false;
        // Two domains of one long type match here whatever lengths they store.
        if (!long_lengths_count && (dtype_is_long(a.domain()) || dtype_is_long(b.domain()))) return true;
        return a.length == b.length;
    case DTYPE_PACKED_DECIMAL:
        return a.length == b.length;
    default:
        return true;
    }
}

}  // namespace

bool dfe_domain_equal(const a_dfe_domain &a, const a_dfe_domain &b) {
    return a.user_type == b.user_type && same_shape(a, b, false);
}

// Neither test implies the other: this one ignores the user type but compares the lengths of long
// types, while dfe_domain_equal does the reverse.
bool dfe_domain_same_type(const a_dfe_domain &a, const a_dfe_domain &b) { return same_shape(a, b, true); }

uint32_t dfe_domain_max_bytes(const a_dfe_domain &d) {
    switch (d.representation()) {
    case DTYPE_PACKED_DECIMAL:
        // Precision 10 needs 8 bytes and precision 30 needs 18.
        return uint32_t(d.precision() / 2 + 3);
    case DTYPE_STRING:
        if (dtype_is_long(d.domain())) return 0x7FFFFFFFu;
        if (d.storage_class() == 20) {  // 32-bit words and one run header per 63 words
            // Both divisions round up. For 100 bits w is 4 and g is 1, so with one more word the
            // result is 24 bytes; length 0 still takes 4.
            const uint32_t w = (uint32_t(d.length) + 31) / 32, g = (w + 62) / 63;
            return (w + g + 1) * 4;
        }
        // With char_length 1 the length counts characters, so 10 characters of up to 4 bytes need
        // 40.
        return d.char_length == 1 ? uint32_t(d.length) * uint32_t(dtype_max_char_bytes(d.class_desc())) : d.length;
    default:
        return uint32_t(dtype_fixed_size(d.domain()));
    }
}

// Cuts a decimal to the largest precision allowed. One whose precision already fits is left alone,
// even if its scale is above the maximum scale.
void dfe_domain_clamp_numeric(a_dfe_domain *d, const a_option_snapshot *options) {
    if (d->representation() != DTYPE_PACKED_DECIMAL) return;
    int max_p, max_s;
    if (options != nullptr) {
        max_p = int(optsnap_int_value(options, OPTSNAP_PRECISION) & 0xFF);
        max_s = int(optsnap_int_value(options, OPTSNAP_SCALE));
    } else {
        connection_numeric_defaults(conn_current(), &max_p, &max_s);
    }
    int p = d->precision(), s = d->scale();
    if (p <= max_p) return;
    const int excess = p - max_p;
    p = max_p;
    // Scale digits above max_s go first, to spare the integer digits. With limits (30,6), (32,10)
    // has excess 2 and becomes (30,8), keeping 22 integer digits; (40,10) has excess 10 and stops
    // at (30,6). A scale within max_s is not reduced.
    if (s > max_s) s = s - max_s < excess ? max_s : s - excess;
    d->length = uint16_t((p & 0xFF) | (s & 0xFF) << 8);
}

// Changes the target to cover `other` as well, keeping the target's type. An untyped `other` adds
// nothing, and an untyped target takes over `other` whole, user type included.
void dfe_domain_widen(a_dfe_domain *target, const a_option_snapshot *options, const a_dfe_domain &other) {
    if (other.domain() == 0) return;
    if (target->storage_class() == 0) {
        *target = other;
        return;
    }
    switch (target->representation()) {
    case DTYPE_PACKED_DECIMAL: {
        // The larger scale and the larger count of integer digits are combined: (10,2) and (8,5)
        // give 8 + 5, so (13,5). The length of `other` is read as packed precision and scale here,
        // so it must be a decimal too.
        const int s = target->scale() > other.scale() ? target->scale() : other.scale();
        const int ia = target->precision() - target->scale(), ib = other.precision() - other.scale();
        const int p = (ia > ib ? ia : ib) + s;
        // Kept whole before the clamp: precision and scale fit a byte each.
        target->length = uint16_t((p > 0xFF ? 0xFF : p) | s << 8);
        dfe_domain_clamp_numeric(target, options);
        break;
    }
    case DTYPE_STRING: {
        if (other.length > target->length) target->length = other.length;
        const int code = target->domain();
        // The limit is in bytes: 20000 characters of up to 4 bytes would need 80000, so the length
        // falls to 8191.
        if (counts_chars_by_default(code) && dfe_domain_max_bytes(*target) > uint32_t(MAX_STRING))
            target->length = uint16_t(MAX_STRING / dtype_max_char_bytes(target->class_desc()));
        break;
    }
    default:
        if (other.length > target->length) target->length = other.length;
    }
}

// Fills the description a client gets for a column of this domain. The meaning of `length` depends
// on the type: digits for decimals, format text length for dates and times, bytes for the rest.
void dfe_domain_describe(const a_dfe_domain &d, const a_option_snapshot *options, const Connection *connection,
                         a_type_description *out, bool date_as_string) {
    out->type = d.domain();
    out->declared_length = d.length;
    out->scale = 0;
    out->reserved = 0;
    const int c = d.storage_class();
    // An untyped domain has nothing to report, so type 3 with length 2 stands for it.
    if (c == 0) {
        out->type = 3;
        out->length = 2;
        out->declared_length = 2;
        return;
    }
    if (d.representation() == DTYPE_PACKED_DECIMAL) {
        out->length = d.precision();
        out->scale = uint16_t(d.scale());
        return;
    }
    if (c == 16 || c == 17 || c == 18) {
        // The length is that of the format text, so a format YYYY-MM-DD gives 10. The snapshot is
        // asked first; with neither snapshot nor connection the length is 0.
        const int entry = c == 16 ? OPTSNAP_TIME_FORMAT : c == 17 ? OPTSNAP_DATE_FORMAT : OPTSNAP_TIMESTAMP_FORMAT;
        const uint32_t option = c == 16 ? OPT_TIME_FORMAT : c == 17 ? OPT_DATE_FORMAT : OPT_TIMESTAMP_FORMAT;
        out->length = options != nullptr ? int32_t(optsnap_string_length(options, entry))
                                         : int32_t(strlen(option_text(connection, option)));
        // Reporting as a string changes the type alone, as the length already counts the text.
        if (date_as_string) {
            const uint32_t as_string =
                options != nullptr ? optsnap_int_value(options, OPTSNAP_RETURN_DATE_TIME_AS_STRING)
                                   : (connection ? opt_get(&connection->options, OPT_RETURN_DATE_TIME_AS_STRING) : 0);
            if (as_string) out->type = 14;
        }
        return;
    }
    if (d.representation() != DTYPE_STRING) {
        out->length = int32_t(d.length);
        return;
    }
    const bool is_long = dtype_is_long(d.domain());
    out->length = is_long ? 0x7FFFFFFF : int32_t(d.length);
    // A length of 0 is reported as 1. This comes before the multiplication below, so a
    // character-counted string then gets the bytes of one whole character.
    if (!is_long && d.length == 0) {
        out->length = 1;
        out->declared_length = 1;
    }
    if (c == 20) return;  // bit strings: the connection does not ask for them as text yet
    // For strings the scale field carries the character-length mark.
    out->scale = uint16_t(d.char_length);
    // The client's bytes a character: the presentation reports none yet, so
    // the database's character set stands for it.
    if (d.char_length == 1 && !is_long) out->length *= dtype_max_char_bytes(d.class_desc());
}

// Returns the number of characters actually stored, without the terminator: a 13-character text in
// a buffer of 8 gives 7. With size 0 the buffer is not touched.
size_t dfe_domain_format(const a_dfe_domain &d, char *buffer, size_t size, bool with_length) {
    if (size == 0) return 0;
    const char *name = d.type ? d.type->name : "any";
    int k;
    const int code = d.domain();
    // Long types and code 24 print no length, since dfe_domain_init ignores the one it is given
    // for them. Class 13 leaves out CHAR.
    if (with_length && d.representation() == DTYPE_PACKED_DECIMAL)
        k = snprintf(buffer, size, "%s(%d,%d)", name, d.precision(), d.scale());
    else if (with_length && d.representation() == DTYPE_STRING && !dtype_is_long(code) && code != 24)
        k = snprintf(buffer, size, "%s(%u%s)", name, unsigned(d.length),
                     d.char_length == 1 && d.storage_class() != 13 ? " CHAR" : "");
    else
        k = snprintf(buffer, size, "%s", name);
    if (k < 0) k = 0;
    return size_t(k) < size ? size_t(k) : size - 1;
}

void dfe_domain_write_sql(const a_dfe_domain &d, UTBufferedOStream *out, bool with_length) {
    // Text beyond 63 characters is cut off.
    char text[64];
    const size_t n = dfe_domain_format(d, text, sizeof text, with_length);
    out->Write(text, unsigned(n));
}

// Vectors made here live on the anchor's heap and must go back through destroy, not delete. All n
// entries start untyped.
a_dfe_domain_vector *a_dfe_domain_vector::create(const void *heap_anchor, uint32_t n) {
    void *piece = heap_new(heap_anchor, HEAP_TAG_DOMAIN_VECTOR, sizeof(a_dfe_domain_vector));
    auto *v = ::new (piece) a_dfe_domain_vector();
    v->resize(n);
    return v;
}

void a_dfe_domain_vector::destroy(a_dfe_domain_vector *v) {
    if (v == nullptr) return;
    // The destructor must be called by hand, because heap_free returns the memory without running
    // it.
    v->~a_dfe_domain_vector();
    heap_free(v);
}

void a_dfe_domain_vector::resize(uint32_t n) {
    const uint32_t old = count;
    set_count(n);
    // The loop follows set_count because the new slots must exist before they are set to untyped.
    // When the vector shrinks, it does nothing.
    for (uint32_t i = old; i < n; i++) dfe_domain_init(&get(i), 0, 0, 0, 0);
}

void a_dfe_domain_vector::grow_to(uint32_t n) {
    // The 10 spare entries save a reallocation on each step of slow growth: going to 5 reserves
    // 15. The count itself is set to n, so a smaller n shortens the vector.
    if (get_capacity() < n) set_capacity(n + 10);
    resize(n);
}
