// Result-column output: the presentation writes of a row of result
// expressions for the formats the client described (one dfe_PresWrite per
// expression whose position has a format), the write of one value, and the
// test whether the result columns are the described formats.
//
// A format names a client type by its catalog type id (0 to 38; 15, 16,
// 18, 25 and 26 name none, and 38 is the bookmark, which names no column).
// The built-ins' output rules of the type give the class sent and the
// output operation; an expression of another class is cast to that class's
// canonical domain (in mode 2 with the format's length when a number goes
// out as text, else in mode 0).
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/builtins/host_values.h"
#include "engine/builtins/type_rules_gen.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/protocol/pres.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

namespace {

enum : uint32_t { kBookmarkType = 38, kLastType = 38 };
enum : int { kClassNumeric = 9, kClassNationalString = 13, kClassTime = 16, kClassTimestamp = 18, kNoClass = 22 };
const uint32_t kDateTextMax = 250, kStringMax = 32767;

// The output row of a described type, or none for a type that names no
// output (the five unused ids, the bookmark, an id past the table).
const a_catalog_domain_info *output_of(uint32_t type) {
    if (type > kLastType || type == 15 || type == 16 || type == 18 || type == 25 || type == 26 ||
        type == kBookmarkType)
        return nullptr;
    const a_catalog_domain_info *info = catalog_domain_info(type);
    if (info == nullptr || info->storage_class >= uint32_t(kNoClass) || info->output_op == BLT_OUT_NOP) return nullptr;
    return info;
}

// The domain the write's operation reads: a string's byte limit and a
// date's or time's text length from the format (a date's at most the 250
// bytes a formatted date takes), the expression's own otherwise.
a_dfe_domain write_domain(const dfe_Base *expression, const PresDescription &format) {
    a_dfe_domain d = expression->domain;
    const int c = d.storage_class();
    if (d.representation() == DTYPE_STRING && format.length != 0)
        d.length = uint16_t(format.length < kStringMax ? format.length : kStringMax);
    else if (c >= kClassTime && c <= kClassTimestamp)
        d.length = uint16_t(format.length != 0 && format.length < kDateTextMax ? format.length : kDateTextMax);
    return d;
}

}  // namespace

dfe_Base *dfe_ExprBuilder::BuildPresWriteNode(const PresDescription &format, dfe_Base *expression, int sourceClass) {
    if (expression == nullptr) return nullptr;
    const a_catalog_domain_info *info = output_of(format.wire_type);
    if (info == nullptr) return nullptr;
    const int cls = int(info->storage_class);
    dfe_Base *e = expression;
    if (cls != sourceClass) {
        a_dfe_domain d;
        dfe_domain_init_with_options(&d, Options(), dtype_class_default_type(cls), -1, 0,
                                     cls == kClassNationalString ? 1 : 0);
        int mode = 0;
        if (dtype_class(cls).representation == DTYPE_STRING && sourceClass == kClassNumeric && format.length != 0) {
            mode = 2;
            d.length = uint16_t(format.length < kStringMax ? format.length : kStringMax);
        }
        e = BuildCast(e, d, nullptr, mode);
        if (e == nullptr || err_pending()) return nullptr;
    }
    return BuildPresWrite(e, info->output_op, int32_t(format.wire_type), write_domain(e, format), nullptr);
}

a_dfe_row *dfe_ExprBuilder::BuildPresWrites(const a_dfe_row *expressions, const PresDescription *formats,
                                            uint32_t formatCount, bool *bookmark) {
    const uint32_t n = expressions != nullptr ? expressions->get_count() : 0;
    a_dfe_row *row = a_dfe_row::create(heap, n);
    if (row == nullptr) return nullptr;
    for (uint32_t i = 0; i < n && i < formatCount; i++) {
        dfe_Base *e = expressions->node(i);
        if (e == nullptr) continue;
        row->set_node(i, BuildPresWriteNode(formats[i], e, e->domain.storage_class()));
        if (err_pending()) break;
    }
    if (bookmark != nullptr) *bookmark = n < formatCount && formats[n].wire_type == kBookmarkType;
    return row;
}

a_dfe_row *dfe_ExprBuilder::BuildPresWriteSingle(const a_value &value, const PresDescription *format) {
    a_dfe_row *row = a_dfe_row::create(heap, 1);
    if (row == nullptr || format == nullptr) return row;
    dfe_Base *c = MakeConstant(value, nullptr, true);
    row->set_node(0, BuildPresWriteNode(*format, c, c->domain.storage_class()));
    return row;
}

bool PresFormatsMatch(const PresColumn *columns, uint32_t columnCount, const PresDescription *formats,
                      uint32_t formatCount, bool *bookmark) {
    if (bookmark != nullptr) *bookmark = false;
    uint32_t c = 0;
    bool match = true;
    for (uint32_t f = 0; f < formatCount; f++) {
        if (formats[f].wire_type == kBookmarkType) {
            if (bookmark != nullptr) *bookmark = true;
            continue;
        }
        if (c >= columnCount) {
            match = false;  // a description without a column
            continue;
        }
        if (columns[c].wire_type != formats[f].wire_type || columns[c].max_bytes != formats[f].length) match = false;
        c++;
    }
    return match && c == columnCount;  // every column described
}
