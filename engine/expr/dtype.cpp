// The data-type table and the storage classes (see dtype.h).
#include "engine/expr/dtype.h"

#include "engine/builtins/class_promote.h"
#include "engine/builtins/class_tables.h"
#include "engine/builtins/dom_hist.h"
#include "engine/ddl/options.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_tables.h"

namespace {

// The types point into the classes array of the same object, so the classes are filled first and
// the object must stay where it was built; a copy would still point into the old one.
struct Tables {
    a_storage_class classes[DTYPE_CLASS_COUNT];
    a_data_type types[DTYPE_COUNT];
    Tables() {
        for (int c = 0; c < DTYPE_CLASS_COUNT; c++) {
            const a_value_class &v = val_class(c);
            a_storage_class &k = classes[c];
            k.id = c;
            k.next_wider = v.row.widening;
            k.canonical_domain = v.row.default_domain;
            k.field_access = &class_field_access(c);
            k.histogram = class_hist_maker(c);
            // The first conversion entry is the class's memory and argument
            // record; the second (its widening step record) stays none: the
            // step records are built from this table, after it.
            k.conversion[0] = &class_mem_arg(c);
            k.conversion[1] = nullptr;
            k.representation = v.row.default_owner;
            k.numeric = c >= 1 && c <= 11;
            // The mask and the widest class follow the next-wider links
            // until a class names itself.
            k.widening_mask = (1u << c) | 1u;
            // Bit 0 and the class's own bit are set before the walk. If class 3 widened to 5 and 5
            // named itself, the mask would be 1 | 8 | 32 = 41 and the widest class 5.
            int reached = c;
            // The step limit ends the walk even if the links formed a loop that no class closes by
            // naming itself.
            for (int steps = 0; steps < DTYPE_CLASS_COUNT && val_class(reached).row.widening != reached; steps++) {
                reached = val_class(reached).row.widening;
                k.widening_mask |= 1u << reached;
            }
            k.widest = reached;
        }
        for (int d = 0; d < DTYPE_COUNT; d++) {
            const a_value_domain_row &v = val_domain(d);
            types[d] = a_data_type{d, &classes[v.storage_class], nullptr, v.name, v.catalog_id};
        }
    }
};

// Concurrent first callers wait until the constructor is done. Nothing the constructor calls may
// come back through the dtype functions, because entering the initialization of a local static
// again is undefined.
const Tables &tables() {
    static const Tables t;
    return t;
}

}  // namespace

const a_data_type &dtype_table(int code) { return tables().types[code >= 0 && code < DTYPE_COUNT ? code : 0]; }

const a_storage_class &dtype_class(int class_id) {
    return tables().classes[class_id >= 0 && class_id < DTYPE_CLASS_COUNT ? class_id : 0];
}

// The three predicates do not overlap, and a code may be in none of them: 5, for example, is false
// in each.
bool dtype_is_long(int code) { return code == 16 || code == 20 || code == 23 || code == 32 || code == 33; }
bool dtype_is_varying(int code) { return code == 15 || code == 19 || code == 22 || code == 31; }
bool dtype_is_fixed_char(int code) { return code == 13 || code == 14 || code == 17 || code == 18; }

// 0 means no inline size here, which holds for code 24 as well as for strings and decimals;
// dtype_default_length therefore handles 24 by itself.
int dtype_fixed_size(int code) {
    switch (code) {
    case 1:
    case 2:
        return 1;
    case 3:
    case 4:
        return 2;
    case 5:
    case 6:
    case 11:
    case 26:
    case 30:
        return 4;
    case 7:
    case 8:
    case 12:
    case 25:
    case 27:
    case 28:
    case 29:
        return 8;
    default:
        return 0;
    }
}

// The range is checked here because dtype_class would turn a wrong id into class 0 and answer that
// class's default type instead of 0.
int dtype_class_default_type(int class_id) {
    return class_id >= 0 && class_id < DTYPE_CLASS_COUNT ? dtype_class(class_id).canonical_domain : 0;
}

int dtype_class_varying_type(int class_id) {
    switch (class_id) {
    case 12:
        return 15;
    case 13:
        return 19;
    case 14:
        return 22;
    case 20:
        return 31;
    default:
        return dtype_class_default_type(class_id);
    }
}

// Class 20 has no separate fixed type: it answers 31 here and in dtype_class_varying_type.
int dtype_class_fixed_type(int class_id) {
    switch (class_id) {
    case 12:
        return 14;
    case 13:
        return 18;
    case 14:
        return 21;
    case 20:
        return 31;
    default:
        return dtype_class_default_type(class_id);
    }
}

bool dtype_class_widens_to(const a_storage_class &c, int class_id) {
    // The check must precede the shift, since shifting by a negative count or by 32 and more is
    // undefined. Class 0 passes for every descriptor, as bit 0 is set in each mask.
    if (class_id < 0 || class_id >= DTYPE_CLASS_COUNT) return false;
    if (c.widening_mask >> class_id & 1u) return true;
    // This holds one way only: the link is not in the mask, and class 17 gets no such exception
    // towards 18.
    return c.id == 18 && class_id == 17;
}

int dtype_common_class(int a, int b) { return class_promote(a, b); }

// The answer follows the current connection, so it should be asked for again rather than kept
// across connections.
const UTCollationImplementationBase *dtype_collation(const a_storage_class &c) {
    const a_value_collations &k = val_current_collations();
    return c.id == 13 ? k.national : k.database;
}

const CharsetDef *dtype_charset_info(const a_storage_class &c) {
    const UTCollationImplementationBase *k = dtype_collation(c);
    return k != nullptr ? k->charset : nullptr;
}

int dtype_max_char_bytes(const a_storage_class &c) {
    const CharsetDef *cs = dtype_charset_info(c);
    return cs != nullptr && cs->max_bytes > 0 ? cs->max_bytes : 1;
}

bool dtype_has_histogram(int code) {
    const dom_Hist *h = dtype_table(code).storage_class->histogram;
    return h != nullptr && h->SupportsHistograms();
}

// Without a maker the value is left untouched, so callers should ask dtype_has_histogram first.
void dtype_value_from_histogram_key(int code, a_value &value, double key, int) {
    if (const dom_Hist *h = dtype_table(code).storage_class->histogram) h->ValueFromBoundary(key, value, code);
}

uint32_t dtype_default_length(int code, int length, int scale, int *out_scale) {
    int ignored = 0;
    // Pointing a missing argument at a local lets the branches below store the scale without
    // testing for null.
    if (out_scale == nullptr) out_scale = &ignored;
    const a_data_type &t = dtype_table(code);
    if (t.code == 24) {  // a uniqueidentifier is always 16 bytes
        *out_scale = 0;
        return 16;
    }
    switch (t.storage_class->representation) {
    case DTYPE_STRING:
        *out_scale = scale;
        if (length <= 0) return dtype_is_long(t.code) ? 32767u : 1u;
        // Longer widths are cut to 65535, so 70000 gives 65535.
        return uint32_t(length > 0xFFFF ? 0xFFFF : length);
    case DTYPE_PACKED_DECIMAL:
        // A missing precision replaces the scale too, whatever the caller passed; without a
        // connection the pair is 30 and 6.
        if (length <= 0) {
            const Connection *conn = conn_current();
            *out_scale = conn ? int(opt_get(&conn->options, OPT_SCALE)) : 6;
            return conn ? opt_get(&conn->options, OPT_PRECISION) : 30;
        }
        *out_scale = scale;
        return uint32_t(length);
    default:
        *out_scale = 0;
        return uint32_t(dtype_fixed_size(t.code));
    }
}
