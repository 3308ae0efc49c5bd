// Row field opcodes: reading, skipping and testing the fields of a stored row
// (281-348) and writing them (349-361).
//
// The machine's current row is an a_stored_row positioned by its row source:
// null bits loaded, the data pointer at the first field. Fields are consumed
// in column order; a nullable field takes one null bit (a clear bit: NULL, no
// bytes). A read either pushes the value or stores it at dest and moves dest
// on by one value. Strings use the value at dest as their holder so that a
// string read for one row is refilled for the next.
//
// A NULL field read by a pushing form pushes a zero slot (a null pointer for
// strings and decimals) and sets the null indicator, so that no consumer
// takes the slot's content for a value.
//
// Writes take each column's value from its column source (value, row, row
// buffer, computed expression, on-demand value), check it against the
// column and append its stored form through the row writer that planned
// the row. A NULL for a NOT NULL column and a value that fails its check
// report an internal error and end the run rejected with nothing written
// for that column: the row writer then gives the row up.
#include <string.h>

#include "engine/build/option_snapshot.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_source_value.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/name_intern.h"
#include "engine/table/stored_row.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/row_view.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_assertion.h"

namespace {

enum FieldType { F1, I16, F2, F4, F8, RID, STR, APMATH, DATE, TIME, TIMESTAMP };
constexpr int kDomainRecordId = 29;
constexpr FieldType FT_f1 = F1, FT_i16 = I16, FT_f2 = F2, FT_f4 = F4, FT_f8 = F8, FT_rid = RID, FT_str = STR,
                    FT_apmath = APMATH, FT_date = DATE, FT_time = TIME, FT_timestamp = TIMESTAMP;

// Long types (long varchar, long nvarchar, long binary, long varbit, xml)
// have no length check.
bool is_long_type(const a_column_def *column) { return dtype_is_long(int(column->domain.code)); }

inline a_stored_row *row_of(dfm_RunState *s) { return static_cast<a_stored_row *>(s->machine->currentRow); }
inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }

constexpr uint32_t width_of(FieldType t) {
    return t == F1 ? 1 : (t == I16 || t == F2) ? 2 : (t == F4 || t == DATE) ? 4 : 8;
}

// The field bytes are not there: the run ends with the row code's error.
void field_failed(dfm_RunState *s) {
    if (!err_pending()) err_assertion_request(201501, "Stored row ended before its fields");
    dfm_finishReject(s);
}

// The extra slot's column (str and apmath forms).
inline const a_column_def *take_column(dfm_RunState *s) {
    s->cursor.NextSlot();
    return reinterpret_cast<const a_column_def *>(uintptr_t(s->cursor.cur->w[0]));
}

// Consumes a null bit and applies the NULL test of aux; false when the row
// was rejected. present answers whether the field has a value.
inline bool null_bit(dfm_RunState *s, bool *present) {
    *present = row_of(s)->next_present();
    const uint16_t aux = s->pc->instr.aux;
    if ((aux & 1) == 0) return true;
    const bool keep_null = (aux & 2) != 0;
    if (!*present == keep_null) {
        ++s->machine->postIndex;
        return true;
    }
    dfm_countReject(s->machine);
    dfm_finishReject(s);
    return false;
}

// Reads a fixed-width field's data words.
template <FieldType T>
inline bool read_fixed(dfm_RunState *s, uint32_t *w0, uint32_t *w1) {
    uint8_t b[8];
    if (!row_of(s)->row.ReadBytes(b, width_of(T))) return false;
    *w1 = 0;
    switch (T) {
    case F1: *w0 = b[0]; break;
    case I16: *w0 = uint32_t(int32_t(int16_t(uint16_t(b[0] | b[1] << 8)))); break;
    case F2: *w0 = uint32_t(b[0] | b[1] << 8); break;
    case F4: memcpy(w0, b, 4); break;
    case DATE:
        memcpy(w0, b, 4);
        *w0 = dt_minutes_from_1600_base(*w0);
        break;
    case RID: {
        uint32_t page;
        uint16_t file, slot;
        memcpy(&page, b, 4);
        memcpy(&file, b + 4, 2);
        memcpy(&slot, b + 6, 2);
        *w0 = page & 0x0FFFFFFFu;
        *w1 = uint32_t(slot) << 16 | ((uint32_t(file) << 28 | page) >> 28);
        break;
    }
    case TIMESTAMP:
        memcpy(w0, b, 4);
        memcpy(w1, b + 4, 4);
        *w0 = dt_minutes_from_1600_base(*w0);
        break;
    default:
        memcpy(w0, b, 4);
        memcpy(w1, b + 4, 4);
        break;
    }
    return true;
}

// A decimal field as a new counted buffer.
inline a_numeric_buffer *read_decimal(dfm_RunState *s) {
    a_stored_row *r = row_of(s);
    if (!r->row.EnsureData()) return nullptr;
    const uint8_t n = r->row.data()[0];
    a_numeric_buffer *nb = eval_new_numeric_buffer(s->machine->heap, int(n) + 2);
    if (nb == nullptr) return nullptr;
    if (!r->row.ReadBytes(nb->payload, uint32_t(n) + 2)) {
        if (--nb->refs == 0) heap_free(nb);
        return nullptr;
    }
    return nb;
}

// A string field through the holder at dest (the string rule: the
// holder gives its old string up, to be refilled or dropped).
inline a_string *read_string(dfm_RunState *s, const a_column_def *column) {
    a_stored_row *r = row_of(s);
    a_string *old = nullptr;
    if (a_value *holder = s->dest) {
        if (!holder->null && holder->owner == VAL_OWNER_STRING) old = reinterpret_cast<a_string *>(holder->word0);
        holder->null = 1;
        holder->word0 = 0;
    }
    // The cursor refills the old string when it can (its own temporary
    // string with the room) and gives it back otherwise.
    if (old != nullptr) return r->ReadStringInto(column, old, s->machine->baseHeap);
    return r->ReadString(column, s->machine->baseHeap);
}

// Stores a present value at dest.
template <FieldType T>
inline void store_present(dfm_RunState *s, uint32_t w0, uint32_t w1) {
    a_value *v = s->dest;
    v->word0 = w0;
    v->word1 = w1;
    v->null = 0;
}

// Makes the value at dest NULL, giving its string or buffer back.
inline void store_null(a_value *v) {
    if (!v->null) val_release(*v);
    v->null = 1;
    v->word0 = 0;
}

template <FieldType T>
void field_read(dfm_RunState *s, bool nullable, bool to_dest) {
    const a_column_def *column = (T == STR || T == APMATH) ? take_column(s) : nullptr;
    bool present = true;
    if (nullable && !null_bit(s, &present)) {
        if (to_dest) ++s->dest;
        return;
    }
    if (!present) {
        if (to_dest) {
            store_null(s->dest);
            ++s->dest;
            return;
        }
        stack(s).Push(0, 0, T == STR ? STACK_TAG_STRING : T == APMATH ? STACK_TAG_BUFFER : STACK_TAG_PLAIN);
        s->nullFlag = 1;
        return;
    }
    if constexpr (T == STR) {
        a_string *str = read_string(s, column);
        if (str == nullptr) return field_failed(s);
        if (to_dest) {
            a_value *v = s->dest;
            v->word0 = reinterpret_cast<uintptr_t>(str);
            v->owner = VAL_OWNER_STRING;
            v->null = 0;
            ++s->dest;
        } else {
            stack(s).Push(uint32_t(reinterpret_cast<uintptr_t>(str)), 0, STACK_TAG_STRING);
        }
    } else if constexpr (T == APMATH) {
        a_numeric_buffer *nb = read_decimal(s);
        if (nb == nullptr) return field_failed(s);
        if (to_dest) {
            val_set_buffer(*s->dest, nb, int(column->domain.code),
                           uint16_t(column->domain.precision | column->domain.scale << 8));
            ++s->dest;
        } else {
            stack(s).Push(uint32_t(reinterpret_cast<uintptr_t>(nb)), 0, STACK_TAG_BUFFER);
        }
    } else {
        uint32_t w0, w1;
        if (!read_fixed<T>(s, &w0, &w1)) return field_failed(s);
        if (to_dest) {
            store_present<T>(s, w0, w1);
            ++s->dest;
        } else {
            stack(s).Push(w0, w1, STACK_TAG_PLAIN);
        }
    }
}

template <FieldType T>
void field_skip(dfm_RunState *s, bool nullable) {
    // Smallints skip with the f2 forms: the i16 skips do nothing at all.
    if (T == I16) return;
    if (T == STR || T == APMATH) take_column(s);
    if (nullable && !row_of(s)->next_present()) return;
    RowPtr &row = row_of(s)->row;
    bool ok;
    if constexpr (T == STR) {
        ok = row.SkipVariable();
    } else if constexpr (T == APMATH) {
        ok = row.EnsureData() && row.SkipBytes(uint32_t(row.data()[0]) + 2);
    } else {
        ok = row.SkipBytes(width_of(T));
    }
    if (!ok) field_failed(s);
}

void field_row_id(dfm_RunState *s, const a_row_id &rid) {
    a_value *v = s->dest;
    if (!v->null) val_release(*v);
    v->null = 0;
    v->owner = VAL_OWNER_INLINE;
    v->domain = kDomainRecordId;
    v->word0 = rid.page_index;
    v->word1 = uint32_t(rid.slot) << 16 | rid.dbspace;
    ++s->dest;
}

// --- writes ----------------------------------------------------------------

// Whether the date, timestamp, string and numeric checks run for this row.
bool checks_on(dfm_RunState *s) {
    if (row_of(s)->flags & STORED_ROW_NO_CHECK) return false;
    const Connection *c = conn_current();
    return c == nullptr || (c->flags & (CONN_FLAG_NO_VALUE_CHECKS | CONN_FLAG_BULK_COPY)) == 0;
}

void write_check_failed(dfm_RunState *s, uint32_t number, const char *kind, const a_column_def *column) {
    TableDef *t = column != nullptr ? column->table : nullptr;
    const char *table = t != nullptr && t->name != nullptr ? t->name->text : "<temporary table>";
    const char *name = column != nullptr && column->name()[0] != '\0' ? column->name() : "?";
    err_assertion_request(number, "Attempting to store invalid %s value in table \"%s\", column \"%s\"", kind, table,
                          name);
    dfm_finishReject(s);
}

template <FieldType T>
void field_write(dfm_RunState *s) {
    // Smallints write with field_w_f2: field_w_i16 does nothing at all.
    if (T == I16) return;
    const uint32_t code = s->pc->instr.operand;
    s->cursor.NextSlot();
    const void *object = reinterpret_cast<const void *>(uintptr_t(s->cursor.cur->w[0]));
    s->cursor.NextSlot();
    const auto *column = reinterpret_cast<const a_column_def *>(uintptr_t(s->cursor.cur->w[0]));
    dfm_SourceValue src;
    if (!dfm_sourceValue(s, code, object, &src)) {
        err_assertion_request(106900, "Expression value unexpectedly NULL in write");
        return dfm_finishReject(s);
    }
    a_value &v = *src.value;
    if (v.null) {
        if (column->allows_null()) return;
        err_assertion_request(200200, "Attempt to write NULL to a not-NULL column");
        return dfm_finishReject(s);
    }
    a_stored_row *r = row_of(s);
    bool ok = true;
    const uint32_t w0 = uint32_t(v.word0);
    uint32_t w1 = v.word1;
    if constexpr (T == STR) {
        a_string *str = val_string(v);
        const uint32_t n = str != nullptr ? str->length : 0;
        if (checks_on(s) && !is_long_type(column) && n > cat_column_max_length(column))
            return write_check_failed(s, 106808, "string", column);
        ok = r->WriteString(str, column) != 0;
    } else if constexpr (T == APMATH) {
        const auto *nb = reinterpret_cast<const a_numeric_buffer *>(v.word0);
        const uint8_t *packed = nb->payload;
        int precision = int(column->domain.precision), scale = int(column->domain.scale);
        if (val_class_of_domain(int(column->domain.code)) != 9) {
            precision = int(column->domain.precision | column->domain.scale << 8);
            scale = 0;
        }
        if (checks_on(s) && uint32_t(packed[0]) + 2 > uint32_t(precision) / 2 + 3)
            return write_check_failed(s, 106809, "numeric", column);
        ok = r->WriteDecimal(packed);
    } else {
        uint8_t b[8];
        uint32_t first = w0;
        if constexpr (T == DATE) {
            if (checks_on(s) && dt_minute_of_day(w0) != 0) return write_check_failed(s, 106805, "date", column);
            first = dt_minutes_to_1600_base(w0);
        } else if constexpr (T == TIME) {
            if (dt_minute_of_day(w0) != w0) return write_check_failed(s, 106806, "time", column);
        } else if constexpr (T == TIMESTAMP) {
            const auto *options = static_cast<const a_option_snapshot *>(s->machine->options);
            if (checks_on(s) && options != nullptr &&
                optsnap_int_value(options, OPTSNAP_TRUNCATE_TIMESTAMP_VALUES) != 0) {
                const uint32_t unit = optsnap_int_value(options, OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT);
                if (dt_truncate_to_unit(w1, unit) != w1) return write_check_failed(s, 106807, "timestamp", column);
            }
            first = dt_minutes_to_1600_base(w0);
        }
        memcpy(b, &first, 4);
        memcpy(b + 4, &w1, 4);
        ok = r->WriteFixed(b, width_of(T));
    }
    if (!ok) field_failed(s);
}

void write_null_bit(dfm_RunState *s) {
    const uint32_t code = s->pc->instr.operand;
    s->cursor.NextSlot();
    const void *object = reinterpret_cast<const void *>(uintptr_t(s->cursor.cur->w[0]));
    dfm_SourceValue src;
    const bool null = dfm_sourceValue(s, code, object, &src) && src.value->null != 0;
    row_of(s)->PutNullBit(!null);
}

void drop_long_value(dfm_RunState *s) {
    const a_column_def *column = take_column(s);
    if ((s->pc->instr.aux & 1) != 0 && !row_of(s)->next_present()) return;
    if (!row_of(s)->DropLongValue(column)) field_failed(s);
}

}  // namespace

bool dfm_sourceValue(dfm_RunState *s, uint32_t code, const void *object, dfm_SourceValue *out) {
    const uint32_t i = code & 0xFFFFFu;
    switch (code >> 20 & 0xF) {
    case DFV_SOURCE_VALUE:
        out->value = const_cast<a_value *>(static_cast<const a_value *>(object));
        return true;
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        out->value = static_cast<const dfv_Row *>(object)->ValuePtr(i);
        return true;
    case DFV_SOURCE_EXPR:
        val_init(out->temp);
        static_cast<const dfv_ViewExpr *>(object)->YieldValue(out->temp);
        out->owned = true;
        out->value = &out->temp;
        return true;
    case DFV_SOURCE_RESULT:
        out->value = static_cast<dfm_Machine *>(const_cast<void *>(object))->ComputeMemo(i, s);
        return out->value != nullptr;
    default:
        return false;
    }
}

#define DFM_DEFINE_FIELD(t)                                                                 \
    void dfm_op_field_r_##t(dfm_RunState *s) { field_read<FT_##t>(s, false, false); }       \
    void dfm_op_field_rn_##t(dfm_RunState *s) { field_read<FT_##t>(s, true, false); }       \
    void dfm_op_field_r_w_##t(dfm_RunState *s) { field_read<FT_##t>(s, false, true); }      \
    void dfm_op_field_rn_w_##t(dfm_RunState *s) { field_read<FT_##t>(s, true, true); }      \
    void dfm_op_field_skip_##t(dfm_RunState *s) { field_skip<FT_##t>(s, false); }           \
    void dfm_op_field_skipn_##t(dfm_RunState *s) { field_skip<FT_##t>(s, true); }           \
    void dfm_op_field_w_##t(dfm_RunState *s) { field_write<FT_##t>(s); }
DFM_FIELD_TYPES(DFM_DEFINE_FIELD)
#undef DFM_DEFINE_FIELD

void dfm_op_field_rid(dfm_RunState *s) { field_row_id(s, row_of(s)->rid); }
void dfm_op_field_orig_rid(dfm_RunState *s) { field_row_id(s, row_of(s)->origRid); }
void dfm_op_field_w_nullbit(dfm_RunState *s) { write_null_bit(s); }
void dfm_op_field_oblit_str(dfm_RunState *s) { drop_long_value(s); }
