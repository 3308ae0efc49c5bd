// Typed domains (see dfe_domain.h).
#include "engine/expr/dfe_domain.h"

#include <stdio.h>
#include <string.h>

#include <new>

namespace {

bool is_string_class(int c) { return c == 12 || c == 13 || c == 14 || c == 15 || c == 20 || c == 21; }

}  // namespace

bool dtype_is_long(int domain) {
    return domain == 16 || domain == 20 || domain == 23 || domain == 32 || domain == 33;
}

void dfe_domain_init_with_options(a_dfe_domain *d, int domain, int length, int scale, bool char_length,
                                  bool national) {
    if (domain < 0 || domain >= val_domain_count()) domain = 0;
    memset(d, 0, sizeof *d);
    d->row = &val_domain(domain);
    const int c = d->row->storage_class;
    d->national = national || c == 13;
    if (c == 9) {
        int p = length < 0 ? DFE_DEFAULT_PRECISION : length;
        int s = length < 0 ? DFE_DEFAULT_SCALE : scale;
        if (p < 1) p = 1;
        if (p > DFE_MAX_PRECISION) p = DFE_MAX_PRECISION;
        if (s < 0) s = 0;
        if (s > p) s = p;
        d->length = uint16_t(p | s << 8);
    } else if (domain == 24) {
        d->length = 16;
    } else if (is_string_class(c)) {
        if (length < 0) length = DFE_DEFAULT_STRING_LENGTH;
        if (length > 0xFFFF) length = 0xFFFF;
        d->length = uint16_t(length);
        d->char_length = char_length;
    }
}

void dfe_domain_init_with_connection(a_dfe_domain *d, int domain, int length, int scale) {
    dfe_domain_init_with_options(d, domain, length, scale, false, false);
}

bool dfe_domain_same(const a_dfe_domain &a, const a_dfe_domain &b) {
    if (a.row != b.row) return false;
    const int c = a.storage_class();
    if (is_string_class(c)) return a.length == b.length && a.char_length == b.char_length;
    if (c == 9) return a.length == b.length;
    return true;
}

uint32_t dfe_domain_max_bytes(const a_dfe_domain &d) {
    const int c = d.storage_class();
    if (c == 9) return uint32_t(d.precision() / 2 + 3);  // digit bytes, length and sign bytes
    if (is_string_class(c)) {
        if (dtype_is_long(d.domain())) return 0x7FFFFFFFu;
        return d.char_length ? uint32_t(d.length) * 4 : d.length;
    }
    const int w = val_class(c).row.width;
    return w > 0 ? uint32_t(w) : 0;
}

size_t dfe_domain_format_text(const a_dfe_domain &d, char *buffer, size_t n, bool with_parameters) {
    if (n == 0) return 0;
    const char *name = d.row ? d.row->name : "any";
    const int c = d.storage_class();
    int k;
    if (with_parameters && c == 9)
        k = snprintf(buffer, n, "%s(%d,%d)", name, d.precision(), d.scale());
    else if (with_parameters && is_string_class(c) && !dtype_is_long(d.domain()) && d.domain() != 24 &&
             d.domain() != 13 && d.domain() != 17)
        k = snprintf(buffer, n, "%s(%u%s)", name, unsigned(d.length), d.char_length ? " char" : "");
    else
        k = snprintf(buffer, n, "%s", name);
    if (k < 0) k = 0;
    return size_t(k) < n ? size_t(k) : n - 1;
}

a_dfe_domain_vector *a_dfe_domain_vector::create(const void *heap_anchor, uint32_t n) {
    void *piece = heap_new(heap_anchor, HEAP_TAG_DOMAIN_VECTOR, sizeof(a_dfe_domain_vector));
    auto *v = ::new (piece) a_dfe_domain_vector();
    v->resize(n);
    return v;
}

void a_dfe_domain_vector::destroy(a_dfe_domain_vector *v) {
    if (v == nullptr) return;
    v->~a_dfe_domain_vector();
    heap_free(v);
}

void a_dfe_domain_vector::resize(uint32_t n) {
    const uint32_t old = count;
    set_count(n);
    for (uint32_t i = old; i < n; i++) dfe_domain_init_with_options(&get(i), 0, -1, 0, false, false);
}

void a_dfe_domain_vector::grow_to(uint32_t n) {
    if (get_capacity() < n) set_capacity(n + 10);
    resize(n);
}

uint32_t dtype_default_length(int domain, int width, int scale, int *out_scale) {
    int ignored = 0;
    if (out_scale == nullptr) out_scale = &ignored;
    if (domain < 0 || domain >= val_domain_count()) domain = 0;
    const int c = val_domain(domain).storage_class;
    if (domain == 24) {  // a uniqueidentifier is always 16 bytes
        *out_scale = 0;
        return 16;
    }
    if (is_string_class(c)) {
        *out_scale = scale;
        if (width <= 0) return dtype_is_long(domain) ? uint32_t(DFE_DEFAULT_STRING_LENGTH) : 1u;
        return uint32_t(width > 0xFFFF ? 0xFFFF : width);
    }
    if (c == 9) {
        if (width <= 0) {
            *out_scale = DFE_DEFAULT_SCALE;
            return DFE_DEFAULT_PRECISION;
        }
        *out_scale = scale;
        return uint32_t(width);
    }
    *out_scale = 0;
    const int w = val_class(c).row.width;
    return w > 0 ? uint32_t(w) : 0;
}
