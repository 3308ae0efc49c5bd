// Result output opcodes (362-375): the values of a result row handed
// straight to the current connection's presentation object, each with the
// client type code of its column (aux; the low byte of aux for 374 and 375,
// whose high byte is the width).
//
// NULL and the row-error marker: the fixed-width, text and date forms do
// not look at the null indicator (the code generator puts "pres_w_nullck"
// in front of them when the value may be NULL); the string, decimal and row
// forms test it themselves. While RF_ROW_ERROR is set (a conversion that
// failed quietly, a number too long for its column) the next output writes
// the error marker instead of a value and clears the flag, so one failure
// marks one column. An error pending in the request also turns the next
// NULL into the error marker.
//
// rowId: "pres_w_txtptr" loads it from a record-id column; the next NULL or
// string output passes it on and clears it.
//
// The presentation's answers are not looked at: a broken link is the
// presentation layer's to report.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "engine/build/option_snapshot.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_source_value.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/protocol/pres.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/decimal.h"
#include "engine/values/timestamp.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"

namespace {

enum : int { kErrIntegerTooLong = 633 };

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }

Pres *output() {
    Connection *c = conn_current();
    return c != nullptr ? c->presentation : nullptr;
}

void clear_row_id(dfm_RunState *s) {
    s->rowId = dfm_RowIdRegister{0, 0, 0, -1, 0};
}

void *row_id_of(dfm_RunState *s) { return s->rowId.table != -1 ? &s->rowId : nullptr; }

// The write-NULL step.
void write_null(dfm_RunState *s, uint32_t t) {
    Pres *p = output();
    if ((s->runFlags & RF_ROW_ERROR) != 0 || err_pending()) {
        if (p != nullptr) p->WriteError(t);
        s->runFlags = uint8_t(s->runFlags & ~RF_ROW_ERROR);
    } else if (p != nullptr) {
        p->WriteNull(t, row_id_of(s));
    }
    clear_row_id(s);
}

bool null_or_row_error(dfm_RunState *s) { return s->nullFlag != 0 || (s->runFlags & RF_ROW_ERROR) != 0; }

// The domain name a client type stands for, as the failure of a number
// written as text quotes it.
const char *client_domain_name(uint32_t t) {
    static const char *const names[] = {
        "any",     "smallint",   "int",         "numeric",      "float",         "double",       "date",
        "string",  "char",       "varchar",     "long varchar", "binary",        "long binary",  "timestamp",
        "time",    "none",       "none",        "timestamp",    "none",          "tinyint",      "bigint",
        "unsigned int", "unsigned smallint", "unsigned bigint", "bit", "none", "none", "decimal",
        "varbinary", "uniqueidentifier", "varbit", "long varbit", "xml", "nstring", "nchar", "nvarchar",
        "long nvarchar", "record id", "bookmark"};
    return t < sizeof names / sizeof names[0] ? names[t] : "none";
}

template <uint32_t W>
void write_fixed(dfm_RunState *s) {
    const uint32_t t = s->pc->instr.aux;
    a_stack_cell *c = stack(s).PopKind(STACK_TAG_PLAIN);
    uint8_t bytes[8];
    const uint32_t w0 = c->w0, w1 = c->w1;
    memcpy(bytes, &w0, 4);
    memcpy(bytes + 4, &w1, 4);
    if (Pres *p = output()) p->WriteFixed(t, bytes, W);
}

void pres_w_int32_s(dfm_RunState *s) {
    const uint32_t t = s->pc->instr.aux;
    const uint32_t limit = s->pc->instr.operand;
    const int32_t v = int32_t(stack(s).PopKind(STACK_TAG_PLAIN)->w0);
    char text[16];
    const int n = snprintf(text, sizeof text, "%d", v);
    if (uint32_t(n) <= limit) {
        if (Pres *p = output()) p->WriteValue(t, text, uint32_t(n), uint32_t(n), nullptr, 0);
        return;
    }
    s->runFlags |= RF_ROW_ERROR;
    const auto *o = static_cast<const a_option_snapshot *>(s->machine->options);
    if (o == nullptr || (optsnap_int_value(o, OPTSNAP_CONVERSION_ERROR) & 1) != 0) {
        char domain[32];
        snprintf(domain, sizeof domain, "%s", client_domain_name(t));
        err_raise2(kErrIntegerTooLong, text, domain);
        dfm_finishReject(s);
    }
    write_null(s, t);
}

// The full length of a string sent with declared length word D.
uint32_t full_length(a_string *str, uint32_t d, uint32_t kind) {
    const uint32_t length = str->length;
    if (d == 0) return length;
    if ((d & 0xFFFF0000u) == 0) return d & 0xFFFFu;
    const a_value_collations &c = val_current_collations();
    const UTCollationImplementationBase *collation = kind < 6 ? c.database : c.national;
    return (d & 0xFFFFu) + length - dbstr_count_chars(str, collation, nullptr);
}

void pres_w_str(dfm_RunState *s) {
    const uint32_t t = s->pc->instr.aux;
    const uint32_t d = s->pc->instr.operand;
    a_stack_cell *c = stack(s).PopKind(STACK_TAG_STRING);
    a_string *str = reinterpret_cast<a_string *>(uintptr_t(c->w0));
    s->cursor.NextSlot();
    const uint32_t limit = s->cursor.cur->w[0];
    const uint32_t kind = s->cursor.cur->w[1];
    if (null_or_row_error(s) || str == nullptr) {
        write_null(s, t);
    } else {
        const uint32_t n = str->length < limit ? str->length : limit;
        dbstr_send_to_client(str, 0, int(t), n, full_length(str, d, kind), row_id_of(s), output());
        clear_row_id(s);
    }
    if (str != nullptr) dbstr_release(str);
}

// pres_w_str with the bytes converted to the client's character set by
// converter C (the second word of slot 2) of the presentation's set. The
// converted copy is made whole before it is sent; a converter that is an
// identity (or none) sends the bytes as they are. An error pending after
// it (an interrupted conversion among them) ends the run rejected.
void pres_w_str_cs(dfm_RunState *s) {
    const uint32_t t = s->pc->instr.aux;
    const uint32_t d = s->pc->instr.operand;
    a_stack_cell *c = stack(s).PopKind(STACK_TAG_STRING);
    a_string *str = reinterpret_cast<a_string *>(uintptr_t(c->w0));
    s->cursor.NextSlot();
    const uint32_t limit = s->cursor.cur->w[0];
    const uint32_t converter = s->cursor.cur->w[1];
    Pres *p = output();
    if (null_or_row_error(s) || str == nullptr) {
        write_null(s, t);
    } else {
        ConnectionConverterSet *set = p != nullptr ? p->Converters() : nullptr;
        CSConverter *holder = set != nullptr ? set->holder(int(converter & 7)) : nullptr;
        a_string *sent = str;
        if (holder != nullptr && holder->converter() != nullptr) {
            std::vector<uint8_t> in(str->length), out(size_t(str->length) * 4 + 16);
            if (str->length > 0) dbstr_read(str, 0, in.data(), str->length);
            size_t n = 0;
            holder->ConvertBuffer(out.data(), out.size(), &n, in.data(), in.size());
            sent = dbstr_new_temp_from_bytes(out.data(), uint32_t(n), s->machine->baseHeap);
        }
        if (sent != nullptr) {
            // The declared full length, moved by what the conversion added.
            const uint32_t converted = sent->length;
            const uint32_t full = full_length(str, d, converter & 7) + converted - str->length;
            const uint32_t n = converted < limit ? converted : limit;
            dbstr_send_to_client(sent, 0, int(t), n, full, row_id_of(s), p);
            clear_row_id(s);
            if (sent != str) dbstr_release(sent);
        }
    }
    if (str != nullptr) dbstr_release(str);
    if (err_pending()) dfm_finishReject(s);
}

void write_parts(dfm_RunState *s, const a_datetime_parts &parts) {
    const auto &i = s->pc->instr;
    if (Pres *p = output()) p->WriteValue(i.aux, &parts, i.operand, 0, nullptr, 0);
}

void pres_w_date(dfm_RunState *s) {
    a_datetime_parts parts{};
    dt_minutes_to_parts(stack(s).PopKind(STACK_TAG_PLAIN)->w0, &parts);
    write_parts(s, parts);
}

void pres_w_ts(dfm_RunState *s) {
    a_stack_cell *c = stack(s).PopKind(STACK_TAG_PLAIN);
    const a_timestamp ts{c->w0, c->w1};
    a_datetime_parts parts{};
    dt_timestamp_to_parts(ts, &parts);
    write_parts(s, parts);
}

}  // namespace

namespace {

void pres_w_apmath(dfm_RunState *s) {
    const uint32_t t = s->pc->instr.aux;
    const uint32_t operand = s->pc->instr.operand;
    a_stack_cell *c = stack(s).PopKind(STACK_TAG_BUFFER);
    auto *buffer = reinterpret_cast<a_numeric_buffer *>(uintptr_t(c->w0));
    if (null_or_row_error(s) || buffer == nullptr) {
        write_null(s, t);
    } else if (!dfm_presWriteDecimal(conn_current(), buffer, operand & 0xFFFF)) {
        // A value wider than its column cannot be written as that column.
        s->runFlags |= RF_ROW_ERROR;
        write_null(s, t);
    }
    if (buffer != nullptr) stack_release_cell(uint32_t(uintptr_t(buffer)), STACK_TAG_BUFFER);
}

// The value of a 374 or 375 (the instruction at pc: aux low byte the
// client type, high byte the width).
void write_row_value(dfm_RunState *s, const a_value *v) {
    const uint32_t t = s->pc->instr.aux & 0xFFu;
    const uint32_t w = s->pc->instr.aux >> 8;
    if (v == nullptr || v->null != 0 || (s->runFlags & RF_ROW_ERROR) != 0) {
        write_null(s, t);
        return;
    }
    uint8_t bytes[8];
    const uint32_t w0 = uint32_t(v->word0), w1 = v->word1;
    memcpy(bytes, &w0, 4);
    memcpy(bytes + 4, &w1, 4);
    if (Pres *p = output()) p->WriteFixed(t, bytes, w);
}

void pres_rw_row(dfm_RunState *s) {
    const uint32_t code = s->pc->instr.operand;
    s->cursor.NextSlot();
    const void *object = reinterpret_cast<const void *>(uintptr_t(s->cursor.cur->w[0]));
    dfm_SourceValue src;
    write_row_value(s, dfm_sourceValue(s, code, object, &src) ? src.value : nullptr);
}

void pres_rw_val(dfm_RunState *s) {
    s->cursor.NextSlot();
    write_row_value(s, reinterpret_cast<const a_value *>(uintptr_t(s->cursor.cur->w[0])));
}

void pres_w_txtptr(dfm_RunState *s) {
    const uint32_t code = s->pc->instr.operand;
    s->cursor.NextSlot();
    const void *object = reinterpret_cast<const void *>(uintptr_t(s->cursor.cur->w[0]));
    s->cursor.NextSlot();
    const auto *column = reinterpret_cast<const a_column_def *>(uintptr_t(s->cursor.cur->w[0]));
    dfm_SourceValue src;
    if (!dfm_sourceValue(s, code, object, &src) || src.value == nullptr || src.value->null != 0) {
        clear_row_id(s);
        return;
    }
    const a_value &v = *src.value;
    s->rowId.page = uint32_t(v.word0);
    s->rowId.file = uint16_t(v.word1 & 0xFFFFu);
    s->rowId.slot = uint16_t(v.word1 >> 16);
    s->rowId.table = column != nullptr && column->table != nullptr ? int32_t(column->table->TableId()) : -1;
    const uint32_t table = uint32_t(s->rowId.table);
    s->rowId.key = (((uint32_t(s->rowId.file) << 28) | s->rowId.page) << 16) | (table << 8) | s->rowId.slot;
}

void pres_w_nullck(dfm_RunState *s) {
    if (!null_or_row_error(s)) return;
    const uint32_t t = s->pc->instr.aux;
    stack(s).Pop();  // a NULL's slot holds no owner
    s->cursor.SkipInstr();
    write_null(s, t);
}

}  // namespace

void dfm_op_pres_w_txtptr(dfm_RunState *s) { pres_w_txtptr(s); }
void dfm_op_pres_w_nullck(dfm_RunState *s) { pres_w_nullck(s); }
void dfm_op_pres_w_1(dfm_RunState *s) { write_fixed<1>(s); }
void dfm_op_pres_w_2(dfm_RunState *s) { write_fixed<2>(s); }
void dfm_op_pres_w_4(dfm_RunState *s) { write_fixed<4>(s); }
void dfm_op_pres_w_8(dfm_RunState *s) { write_fixed<8>(s); }
void dfm_op_pres_w_int32_s(dfm_RunState *s) { pres_w_int32_s(s); }
void dfm_op_pres_w_str(dfm_RunState *s) { pres_w_str(s); }
void dfm_op_pres_w_str_cs(dfm_RunState *s) { pres_w_str_cs(s); }
void dfm_op_pres_w_date(dfm_RunState *s) { pres_w_date(s); }
void dfm_op_pres_w_ts(dfm_RunState *s) { pres_w_ts(s); }
void dfm_op_pres_w_apmath(dfm_RunState *s) { pres_w_apmath(s); }
void dfm_op_pres_rw_row(dfm_RunState *s) { pres_rw_row(s); }
void dfm_op_pres_rw_val(dfm_RunState *s) { pres_rw_val(s); }
