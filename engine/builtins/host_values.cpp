// Host values in and result values out (see host_values.h).
#include "engine/builtins/host_values.h"

#include <string.h>

#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_scratch_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/builtins/storage_class_ids.h"
#include "engine/builtins/type_rules_gen.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_machine.h"
#include "engine/protocol/pres.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/datetime.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/decimal.h"
#include "engine/values/decimal_math.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"

namespace {

using namespace storage_class_ids;
// Moves values between the engine and a client in both directions. Inbound, host_value_to_value
// checks a host buffer against its catalog domain, decodes it by storage class, converts text to
// the database's character set and may describe the result as a domain. Outbound, a value is
// brought to the column's class and the client's character set, then streamed if it is a string or
// written by a small compiled program otherwise. The outbound functions share the current
// connection's presentation and treat a pending request error as failure. Conversions on the way
// out work on a copy, so the caller's value stays as it was.
enum : int { DOMAIN_TIME = 25, DOMAIN_DATE = 26, DOMAIN_TIMESTAMP = 27 };

// Views the generated rows as the public row type. The assertion compares sizes only, so the
// fields of the two structs must also be kept in the same order and of the same types.
const a_catalog_domain_info *info_rows() {
    static_assert(sizeof(a_catalog_domain_info) == sizeof(a_catalog_domain_data), "one row layout");
    return reinterpret_cast<const a_catalog_domain_info *>(blt_catalog_domains);
}

// The exact byte count a host buffer of the class must have; 0 marks a class without a fixed
// width.
int fixed_width(int cls) {
    switch (cls) {
    case BIT:
    case TINY: return 1;
    case SMALL:
    case USMALL: return 2;
    case INT:
    case UINT:
    case FLOAT: return 4;
    case BIG:
    case UBIG:
    case DOUBLE:
    case RID: return 8;
    default: return 0;
    }
}

// Leaves v as a typed null and returns false in every case, so callers can end with "return
// refuse(...)". An error is raised only when errors is set.
bool refuse(a_value &v, int type, bool errors, const char *what) {
    val_release_to_null(v);
    val_set_data(v, 0, 0, type, true);
    if (errors) err_raise2(ERR_CANNOT_CONVERT, what, dtype_table(type).name);
    return false;
}

// Checks the clock fields and the largest year only; the day is left to date_parts_valid, because
// a time of day may come with no date at all. A 60th second is refused.
bool time_parts_valid(const a_datetime_parts &t) {
    return t.year <= 9999 && t.hour <= 23 && t.minute < 60 && t.second < 60 && t.micros <= 999999;
}

// A real calendar day: the parts survive the trip to a timestamp and back.
bool date_parts_valid(const a_datetime_parts &t, a_timestamp *out) {
    // Months count from 0, so 11 is December. 30 February (month 1, day 30) passes this test and
    // can be refused only by the comparison after the round trip.
    if (t.year == 0 || t.month > 11 || t.day < 1 || t.day > 31) return false;
    a_datetime_parts p;
    dt_parts_init(&p);
    p.year = t.year;
    p.month = t.month;
    p.day = t.day;
    p.hour = t.hour;
    p.minute = t.minute;
    p.second = t.second;
    p.micros = t.micros;
    p.to_timestamp(out);
    a_datetime_parts back;
    dt_timestamp_to_parts(*out, &back);
    return back.year == t.year && back.month == t.month && back.day == t.day;
}

// The largest valid input, second 59 with 999999 micros, gives 59999999, which fits easily in 32
// bits.
uint32_t micros_in_minute(const a_datetime_parts &t) { return uint32_t(t.second) * 1000000u + t.micros; }

// Host text into the database's character set: string and xml bytes
// through the connection's client-to-database CHAR converter, nstring bytes
// through its NCHAR converter. False when the connection's conversion check
// refuses the result (it raises as the connection's setting says);
// `*converted` tells whether `out` holds the bytes to use.
bool host_text_to_database(bool national, const uint8_t *bytes, uint32_t n, std::vector<uint8_t> *out,
                           bool *converted) {
    *converted = false;
    Connection *c = conn_current();
    // Returning true with *converted false tells the caller to go on with its original bytes.
    if (c == nullptr || !c->converts_charsets || c->charset == nullptr || n == 0) return true;
    // Client to database: index 2 x (database NCHAR) + (client NCHAR).
    CSConverter *h = c->charset->converters.holder(national ? 3 : 0);
    // An identity converter is skipped only if it is also marked valid; otherwise the conversion
    // runs so that its result can be checked.
    if (h == nullptr || h->converter() == nullptr || (h->converter()->IsIdentity() && h->converter()->valid)) return true;
    // Four bytes a source byte is more than any converter makes of it.
    out->resize(size_t(n) * 4 + 16);
    // For 10 source bytes the buffer has 56 bytes; got receives how many of them were really
    // written.
    size_t got = 0;
    int r = h->ConvertBuffer(out->data(), out->size(), &got, bytes, n);
    // A full buffer would mean cut text, so it is reported to the connection's check as a failed
    // conversion and not as a partial success.
    if (r == kConvOutputFull) r = kConvFailed;
    if (!conn_check_charset_conversion(c->charset, r, h)) {
        out->clear();
        return false;
    }
    // Drops the spare room, so that the vector's size is the length of the text.
    out->resize(got);
    *converted = true;
    return true;
}

// A string value of the database brought to the client's character set
// through the connection's outgoing converter for the pair of kinds (CHAR,
// long CHAR or NCHAR at each side); nothing when the connection converts
// nothing. False when the conversion check refuses the result.
bool text_to_client(a_value &v, int client_kind, int db_kind, const void *heap_anchor) {
    Connection *c = conn_current();
    if (c == nullptr || !c->converts_charsets || c->charset == nullptr || v.null) return true;
    CSConverter *h = c->charset->converters.OutgoingFor(client_kind, db_kind);
    a_string *s = val_string(v);
    if (h == nullptr || s == nullptr || s->length == 0) return true;
    // The bytes are copied out first because v, which owns the string, is released before the
    // converted text is stored in it.
    std::vector<uint8_t> in(s->length);
    {
        // The inner block ends the reader's life before the string it reads can be released. A
        // short read counts as failure.
        DbStringReader r(s);
        if (ut_read_inline(r.get(), in.data(), unsigned(in.size())) != in.size()) return false;
    }
    std::vector<uint8_t> out(in.size() * 4 + 16);
    size_t got = 0;
    int result = h->ConvertBuffer(out.data(), out.size(), &got, in.data(), in.size());
    if (result == kConvOutputFull) result = kConvFailed;
    if (!conn_check_charset_conversion(c->charset, result, h)) return false;
    // Kept aside because the value is released before it is rebuilt with the same domain.
    const int type = v.domain;
    val_release_to_null(v);
    // An empty result is passed as a pointer to "" and not as null: host_value_to_value passes a
    // null pointer where it wants a null string.
    return val_set_string_bytes(v, heap_anchor, got > 0 ? out.data() : reinterpret_cast<const uint8_t *>(""),
                                uint32_t(got), type);
}

}  // namespace

// Null for an id outside the table; callers must test it before they read the row.
const a_catalog_domain_info *catalog_domain_info(uint32_t id) {
    return id < CATALOG_DOMAIN_COUNT ? &info_rows()[id] : nullptr;
}

bool host_value_to_value(a_value &v, const a_host_buffer &buffer, const void *heap_anchor, a_dfe_domain *out_domain,
                         bool errors) {
    const a_catalog_domain_info *info = catalog_domain_info(buffer.catalog_domain);
    // A buffer whose domain has no usable type is turned away before v is touched and without
    // raising an error, unlike the refusals further down.
    if (info == nullptr || info->data_type == CATALOG_DOMAIN_NO_TYPE || info->storage_class >= 22) return false;
    const int type = int(info->data_type);
    const int cls = dtype_class_of(type);
    if (cls == ANY) return false;
    const uint8_t *d = buffer.data;
    const uint32_t n = buffer.length;
    // A null pointer is acceptable with length 0; the string classes turn it into an empty or a
    // null value.
    if (n > 0 && d == nullptr) return refuse(v, type, errors, "host buffer");
    // Follows the type the value really ends up with, which the numeric and time cases may change,
    // so that out_domain is built from it and not from the buffer's type.
    int value_type = type;
    uint16_t prec_scale = 0;
    switch (cls) {
    case BIT:
    case TINY:
    case SMALL:
    case USMALL:
    case INT:
    case UINT:
    case BIG:
    case UBIG:
    case FLOAT:
    case DOUBLE: {
        // The data type named after the class, whatever domain named the
        // buffer (a bookmark becomes an int).
        value_type = dtype_class_default_type(cls);
        // The length must match exactly: an INT buffer of 2 or 8 bytes is refused, never widened
        // or cut.
        if (n != uint32_t(fixed_width(cls))) return refuse(v, value_type, errors, dtype_table(value_type).name);
        val_release_to_null(v);
        if (!val_set_from_binary(v, value_type, d, n)) return refuse(v, value_type, errors, dtype_table(value_type).name);
        v.domain = uint8_t(value_type);
        break;
    }
    case NUM: {
        // The first two bytes are precision and scale, so they must be present before they are
        // read.
        if (n < 2) return refuse(v, type, errors, dtype_table(type).name);
        const int p = d[0], s = d[1];
        // Precision p takes p / 2 + 1 digit bytes after the two header bytes: p = 5 needs 2 + 2 +
        // 1 = 5 bytes in all. A longer buffer is accepted and the rest ignored.
        if (p < 1 || p > 127 || s > p || n < uint32_t(2 + p / 2 + 1)) return refuse(v, type, errors, dtype_table(type).name);
        const int m = p / 2 + 2;
        uint8_t packed[DEC_MAX_BYTES + 2];
        if (!dec_from_bcd(d + 2, p, s, packed, m) || dec_is_invalid(packed))
            return refuse(v, type, errors, dtype_table(type).name);
        // Only the used part of the packed form is kept: its first byte plus 2 gives the size for
        // both the allocation and the copy.
        a_numeric_buffer *b = eval_new_numeric_buffer(heap_anchor, packed[0] + 2);
        memcpy(b->payload, packed, size_t(packed[0]) + 2);
        val_release_to_null(v);
        val_set_numeric(v, b);
        v.domain = uint8_t(type);
        // Precision goes in the low byte and scale in the high byte: (10, 2) becomes 0x020A. The
        // domain step below splits it again.
        prec_scale = uint16_t(p | s << 8);
        v.prec_scale = prec_scale;
        break;
    }
    case TIME:
    case DATE:
    case TS: {
        // The whole struct is required, even for a TIME or a DATE that uses only some of its
        // fields.
        if (n != sizeof(a_datetime_parts)) return refuse(v, type, errors, "SQLDATETIME");
        a_datetime_parts t;
        // Copied because the host's bytes need not be aligned for the struct.
        memcpy(&t, d, sizeof t);
        if (!time_parts_valid(t)) return refuse(v, type, errors, "SQLDATETIME");
        val_release_to_null(v);
        if (cls == TIME) {
            // A time is held as minutes since midnight and micros within that minute: 13:45:30.5
            // becomes 825 and 30500000.
            val_set_datetime(v, uint32_t(t.hour) * 60 + t.minute, micros_in_minute(t), DOMAIN_TIME);
            break;
        }
        // An all-zero date in this domain means a bare time of day. The test has to come before
        // date_parts_valid, which would refuse year 0.
        if (cls == TS && buffer.catalog_domain == CATALOG_DOMAIN_TIMESTAMP2 && t.year == 0 && t.month == 0 &&
            t.day == 0) {
            value_type = dtype_class_default_type(TIME);
            val_set_datetime(v, uint32_t(t.hour) * 60 + t.minute, micros_in_minute(t), DOMAIN_TIME);
            break;
        }
        a_timestamp ts;
        if (!date_parts_valid(t, &ts)) return refuse(v, type, errors, "SQLDATETIME");
        if (cls == DATE) {
            val_set_datetime(v, ts.minutes, 0, DOMAIN_DATE);
        } else {
            val_set_datetime(v, ts.minutes, ts.micros, DOMAIN_TIMESTAMP);
            // The setter is given the plain timestamp domain; the buffer's own type, which may be
            // another one of the same class, is put back here.
            v.domain = uint8_t(type);
        }
        break;
    }
    case RID: {
        if (n != 8) return refuse(v, type, errors, dtype_table(type).name);
        uint32_t w[2];
        // Taken as two 32-bit words in the machine's byte order, with no check of the contents.
        memcpy(w, d, 8);
        val_release_to_null(v);
        val_set_data(v, w[0], w[1], type, false);
        break;
    }
    default: {
        val_release_to_null(v);
        // A zero length is ambiguous: with this flag it is a null of the type, without it an empty
        // string.
        if (n == 0 && (buffer.flags & HOST_ZERO_LENGTH_IS_NULL)) {
            val_set_string_bytes(v, heap_anchor, nullptr, 0, type);
            break;
        }
        // Here d may still be null if n is 0, and the "" keeps an empty string from being stored
        // as a null one.
        const uint8_t *bytes = d != nullptr ? d : reinterpret_cast<const uint8_t *>("");
        uint32_t length = n;
        std::vector<uint8_t> text;
        bool converted = false;
        // Only character data is converted; the other classes that reach this branch keep their
        // bytes exactly as the host sent them.
        if (cls == STR || cls == XML || cls == NSTR) {
            if (!host_text_to_database(cls == NSTR, bytes, n, &text, &converted)) {
                // No call of refuse here: the conversion check has already raised whatever the
                // connection's setting asks for, and a second error would be wrong.
                val_set_data(v, 0, 0, type, true);
                return false;
            }
            if (converted) {
                // The bytes now point into text, which must therefore live until the string has
                // been copied into the value.
                bytes = text.empty() ? reinterpret_cast<const uint8_t *>("") : text.data();
                length = uint32_t(text.size());
            }
        }
        if (!val_set_string_bytes(v, heap_anchor, bytes, length, type))
            return refuse(v, type, errors, dtype_table(type).name);
        break;
    }
    }
    if (out_domain != nullptr) {
        const a_storage_class &sc = dtype_class(dtype_class_of(value_type));
        if (sc.representation == DTYPE_STRING && !v.null) {
            uint32_t len = val_string_length(v);
            int chars = 0;
            if (sc.id == NSTR) {
                uint32_t k = 0;
                const uint8_t *p = val_get_bytes(v);
                // Counts characters by skipping UTF-8 continuation bytes, those of the form
                // 10xxxxxx. The bytes 61 C3 A9 have length 3 but count as 2 characters.
                for (uint32_t i = 0; p != nullptr && i < len; i++)
                    if ((p[i] & 0xC0) != 0x80) k++;
                len = k;
                chars = 1;
            }
            // A length above 32766 is given as -1, the same value the types without a length use.
            dfe_domain_init_with_options(out_domain, nullptr, value_type, len <= 32766 ? int(len) : -1, 0, chars);
        } else if (sc.representation == DTYPE_PACKED_DECIMAL) {
            dfe_domain_init_with_options(out_domain, nullptr, value_type, prec_scale & 0xFF, prec_scale >> 8, 0);
        } else {
            dfe_domain_init_with_options(out_domain, nullptr, value_type, -1, 0, 0);
        }
    }
    return true;
}

bool value_convert_for_output(uint32_t catalog_domain, a_value &v, const a_value *source, const void *heap_anchor,
                              a_dfe_domain *out_domain) {
    const a_catalog_domain_info *info = catalog_domain_info(catalog_domain);
    // Refuses to start with an error pending, so a later failure cannot be confused with an
    // earlier one.
    if (info == nullptr || info->storage_class >= 22 || err_pending()) return false;
    const int cls = int(info->storage_class);
    // A source already in the column's class is taken over as it is, which spares a cast;
    // otherwise v itself is cast if its class differs.
    if (source != nullptr && dtype_class_of(source->domain) == cls) {
        val_assign(v, *source);
    } else if (dtype_class_of(v.domain) != cls) {
        if (!val_convert_by_cast(v, cls, heap_anchor)) return false;
        // The cast works by class, so the domain is set to that class's default type.
        v.domain = uint8_t(dtype_class_default_type(cls));
    }
    // The value is now the database's text of the class; it leaves in the
    // client's character set of the same kind.
    if ((cls == STR || cls == NSTR || cls == XML) && !err_pending() && !text_to_client(v, cls, cls, heap_anchor))
        return false;
    if (out_domain != nullptr) dfe_domain_init_with_options(out_domain, nullptr, dtype_class_default_type(cls), -1, 0, 0);
    return !err_pending();
}

namespace {

Pres *presentation() {
    Connection *c = conn_current();
    return c != nullptr ? c->presentation : nullptr;
}

// The bytes a column takes: its byte count, every byte when it gives none.
uint32_t column_limit(const PresColumn &column) { return column.max_bytes != 0 ? column.max_bytes : UINT32_MAX; }

// The classes that are streamed as bytes; besides text they include the binary ones, which take no
// part in character set conversion.
bool string_like(int cls) { return cls == STR || cls == NSTR || cls == BIN || cls == UUID || cls == VARBIT || cls == XML; }

// A string value streamed as a column of the wire type: at most `limit`
// bytes of it, announced with its whole length.
bool stream_string(Pres *p, const a_value &v, uint32_t wire_type, uint32_t limit) {
    // A value without a string behind it is written as NULL.
    a_string *s = val_string(v);
    if (s == nullptr) return p->WriteNull(wire_type, nullptr) != 0;
    const uint32_t total = s->length;
    const uint32_t n = limit < total ? limit : total;
    // With 1000 bytes and a limit of 250, 250 bytes are sent but 1000 is announced, so the client
    // can tell that the value was cut.
    return dbstr_send_to_client(s, 0, int(wire_type), n, total, nullptr, p) != 0;
}

// The domain a presentation write of the class reads: a decimal's
// precision and scale (its own when they hold its digits), a date's or
// time's text length (the column's byte count, at most the 250 bytes a
// formatted date takes), the class's default domain otherwise.
bool write_domain(const a_value &w, int cls, const PresColumn &column, a_dfe_domain *d) {
    const int type = dtype_class_default_type(cls);
    if (cls == NUM) {
        // A decimal's first word holds the address of its numeric buffer, so w must be a NUM value
        // that is not null.
        const a_numeric_buffer *b = reinterpret_cast<const a_numeric_buffer *>(w.word0);
        int scale = 0;
        int digits = dec_digit_count(b->payload, &scale);
        // A negative scale stands for trailing zeros. 3 digits at scale -2, as in 12300, become 5
        // digits at scale 0.
        if (scale < 0) {
            digits -= scale;
            scale = 0;
        }
        // A fraction needs a place before the point: 0.005 has 1 digit at scale 3, so its
        // precision becomes 4.
        int precision = digits > scale ? digits : scale + 1;
        if (precision < 1) precision = 1;
        const int own_p = w.prec_scale & 0xFF, own_s = w.prec_scale >> 8;
        // The value's own precision and scale are kept only if they have room on both sides of the
        // point. 12.5 needs (3, 1); its own (10, 2) offers 2 decimals and 8 whole digits, so (10,
        // 2) is used.
        if (own_p > 0 && own_s <= own_p && own_s >= scale && own_p - own_s >= precision - scale) {
            precision = own_p;
            scale = own_s;
        }
        // Precision has an upper limit of 127, the same as for decimals coming in.
        if (precision > 127) return false;
        dfe_domain_init(d, type, precision, scale, 0);
        return true;
    }
    dfe_domain_init_with_options(d, nullptr, type, -1, 0, 0);
    if (cls == TIME || cls == DATE || cls == TS)
        d->length = uint16_t(column.max_bytes != 0 && column.max_bytes < 250 ? column.max_bytes : 250);
    return true;
}

// The one-expression presentation program: a temporary build heap with a
// simple manager, a build context and its builder; the write of the value
// as a constant, compiled and run once; then program, builder, manager and
// heap go, in that order.
bool run_write_program(Connection *c, const a_value &w, uint32_t operation, const a_dfe_domain &domain,
                       const PresColumn &column) {
    dfe_ScratchBuildHeap heap(c);
    if (!heap.ok()) return false;
    dfe_BuildHeap *build = heap.build();
    {
        // The inner block makes the manager and context go away before the heap they were built
        // on.
        dfe_BuildManagerSimple manager(build);
        dfe_BuildContext context;
        context.Init(&manager);
        dfe_ExprBuilder *b = context.builder;
        dfe_Base *write = b->BuildPresWrite(b->MakeConstant(w, nullptr, false), operation,
                                            int32_t(column.wire_type), domain, nullptr);
        a_dfe_row *outputs = a_dfe_row::create(build, 1);
        outputs->set_node(0, write);
        // An error while building leaves null here, so a half-built expression is never compiled
        // or run.
        dfm_ByteMachine *program = err_pending() ? nullptr : context.CompileOutputProgram(context.CurrentScope(), outputs);
        // Run for its effect, the write to the client; no frame is passed and no result is read.
        if (program != nullptr) program->Evaluate(nullptr);
        delete program;
        a_dfe_row::destroy(outputs);
    }
    // Success is judged from the pending error alone, as neither building nor running reports a
    // status here.
    return !err_pending();
}

}  // namespace

bool dfe_present_value(const a_value &v, const PresColumn &column) {
    if (err_pending()) return false;
    Pres *p = presentation();
    if (p == nullptr) return false;
    if (v.null) return p->WriteNull(column.wire_type, nullptr) != 0;
    const a_catalog_domain_info *info = catalog_domain_info(column.wire_type);
    if (info == nullptr || info->storage_class >= 22 || info->output_op == BLT_OUT_NOP) return false;
    // The conversions below change their operand, so they are given a copy.
    a_value w;
    val_init(w);
    val_copy(w, v);
    // A number of bit through int written to a text column goes out as its
    // text; everything else is brought to the column's class first.
    uint32_t cls = 0;
    const int value_class = dtype_class_of(v.domain);
    // The column's class is passed as the value class and the value's class as the target. An int
    // for a text column thus gives BLT_OUT_PRES_W_INT32_S, while other pairs are settled by the
    // else branch.
    uint32_t operation = output_operation(info->storage_class, info->output_op, info->storage_class,
                                          uint32_t(value_class), false, &cls);
    a_dfe_domain domain;
    bool ok = true;
    if (operation == BLT_OUT_PRES_W_INT32_S) {
        ok = val_convert_by_cast(w, INT, nullptr);
        w.domain = uint8_t(dtype_class_default_type(INT));
        // The domain is that of the column, not of the int: the number is written as text, bounded
        // by the column's byte count or 65535.
        dfe_domain_init_with_options(&domain, nullptr, int(info->data_type), -1, 0, 0);
        domain.length = uint16_t(column.max_bytes != 0 && column.max_bytes < 0xFFFF ? column.max_bytes : 0xFFFF);
    } else {
        operation = info->output_op;
        // write_domain is reached only for values that are neither null nor string-like, the ones
        // whose write program reads domain.
        ok = value_convert_for_output(column.wire_type, w, nullptr, nullptr, nullptr) &&
             (w.null || string_like(int(info->storage_class)) ||
              write_domain(w, int(info->storage_class), column, &domain));
    }
    if (ok && !err_pending()) {
        // Tested again because the conversion itself may have produced a null.
        if (w.null)
            ok = p->WriteNull(column.wire_type, nullptr) != 0;
        else if (string_like(int(info->storage_class)) && operation != BLT_OUT_PRES_W_INT32_S)
            ok = stream_string(p, w, column.wire_type, column_limit(column));
        else
            ok = run_write_program(conn_current(), w, operation, domain, column);
    }
    val_release(w);
    return ok && !err_pending();
}

bool value_send_column(const a_value &v) {
    Pres *p = presentation();
    PresColumn column;
    // Asking for the description also moves on to the next column, so this must be called once per
    // value and in column order.
    if (p == nullptr || !p->NextColumnDescription(column) || (column.flags & PRES_COLUMN_SKIPPED)) return false;
    if (v.null) return p->WriteNull(column.wire_type, nullptr) != 0;
    const a_catalog_domain_info *info = catalog_domain_info(column.wire_type);
    // A string already in the column's class is streamed straight from v, without a copy or a
    // cast.
    if (info != nullptr && v.owner == VAL_OWNER_STRING && int(info->storage_class) == dtype_class_of(v.domain))
        return stream_string(p, v, column.wire_type, column_limit(column));
    return dfe_present_value(v, column);
}

bool value_write_column(const a_value &v, const PresColumn &column, uint32_t byte_limit, bool convert) {
    if (err_pending()) return false;
    Pres *p = presentation();
    if (p == nullptr) return false;
    if (v.null) return p->WriteNull(column.wire_type, nullptr) != 0;
    const int cls = dtype_class_of(v.domain);
    if (string_like(cls)) {
        a_value w;
        val_init(w);
        val_copy(w, v);
        // With convert false the string is sent in the form it has; the flag matters only for the
        // string-like classes.
        bool ok = !convert || value_convert_for_output(column.wire_type, w, nullptr, nullptr, nullptr);
        if (ok && w.null)
            ok = p->WriteNull(column.wire_type, nullptr) != 0;
        else if (ok && w.owner == VAL_OWNER_STRING)
            ok = stream_string(p, w, column.wire_type, byte_limit);
        else if (ok)
            ok = dfe_present_value(w, column);
        val_release(w);
        return ok;
    }
    // An int is written directly as 4 bytes, which avoids compiling a program for it.
    if (cls == INT) {
        const uint32_t x = uint32_t(v.word0);
        return p->WriteFixed(column.wire_type, &x, 4) != 0;
    }
    return dfe_present_value(v, column);
}

uint32_t output_operation(uint32_t column_class, uint32_t column_op, uint32_t value_class, uint32_t target_class,
                          bool converts, uint32_t *out_class) {
    *out_class = column_class;
    const bool string_value = value_class == STR || value_class == NSTR || value_class == XML;
    if (string_value && column_op == BLT_OUT_PRES_W_STR) {
        // The range test relies on the class ids from BIT to INT being consecutive, with INT the
        // highest of them.
        if (target_class >= BIT && target_class <= INT) {
            *out_class = INT;
            return BLT_OUT_PRES_W_INT32_S;
        }
        // A class of 22 or more is replaced by 0 so that dtype_class is never asked for one
        // outside its range.
        const bool string_kind = dtype_class(int(target_class < 22 ? target_class : 0)).representation == DTYPE_STRING;
        if (string_kind && target_class != VARBIT && target_class != UUID) {
            *out_class = target_class;
            return converts ? BLT_OUT_PRES_W_STR_CS : BLT_OUT_PRES_W_STR;
        }
    }
    // In all other cases the column's own operation and class stand.
    return column_op;
}

uint32_t sizeinfo_pack(const a_sizeinfo_description *d, uint32_t n, uint32_t out[4]) {
    out[0] = d != nullptr ? d->words[0] : 0;
    out[1] = d != nullptr ? d->words[1] : 0;
    out[2] = n;
    const uint32_t type_code = d != nullptr ? d->type_code : 0, size = d != nullptr ? d->size : 0;
    // Packs three numbers into one word: type code 5, n = 2 and size 16 give 0x00050210. n and
    // size must stay below 256, or they spill into the field above.
    out[3] = (type_code << 16) | (n << 8) | size;
    return out[3];
}
