// CmdSeqPres: the items of the command-sequence protocol.
#include "engine/protocol/cmdseq_pres.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "engine/catalog/catalog_user_types.h"
#include "engine/ddl/options.h"
#include "engine/net/strm_sconn.h"
#include "engine/protocol/wire_types_gen.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/request_log.h"
#include "engine/server/server.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "engine/values/user_types.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/converters.h"
#include "utils/messages/err_table.h"
#include "utils/messages/msg_catalog.h"

namespace {

enum : int { ERR_POSITION_MISSING = 513, ERR_CANNOT_CONVERT = 633, ERR_INTERNAL = 534 };
enum : uint32_t { CS_INTERNAL_FIXED_VALUE = 108400 };

// Writes the low byte first, one byte at a time, so the result does not depend on the host's byte
// order and p needs no alignment. 0x1234 becomes 34 12. Bits above the low 16 are dropped, which
// lets put32 pass its whole value for the lower half.
inline void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
inline uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
// The upper half is widened to uint32_t before the shift. As a promoted int, a half of 0x8000 or
// more would be shifted into the sign bit.
inline uint32_t get32(const uint8_t *p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }

// Bytes copied for the fixed-width wire types (0: none).
uint32_t fixed_width(uint32_t wire) {
    // The result also chooses the scratch buffer in SendValue and ReadInputValue (2, 4 or 8
    // bytes), so a new width here needs a matching buffer there. The one-byte types 19 and 24 are
    // not listed: SendFixedValue adds them itself, and elsewhere they pass through uncopied.
    switch (wire) {
    case 1:
    case 22:
        return 2;
    case 2:
    case 4:
    case 21:
    case 38:
        return 4;
    case 5:
    case 20:
    case 23:
        return 8;
    default:
        return 0;
    }
}

// Works by exclusion: a wire type not listed here counts as a string. A new numeric or date-time
// type must be added to the list, or SendRequestedValue will send raw bytes under it.
bool is_string_class(uint32_t wire) {
    switch (wire) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 13: case 14: case 17: case 19: case 20: case 21:
    case 22: case 23: case 24: case 27: case 37: case 38:
        return false;
    default:
        return true;  // strings, binaries, and the domain "any"
    }
}

Connection *current_connection() { return conn_current(); }

// The connection's own format option wins. The fallback serves when there is no current connection
// or the option has no text, so the result is null only if the fallback is.
const char *option_picture(uint32_t option, const char *fallback) {
    Connection *c = current_connection();
    const char *t = c ? opt_text(&c->options, option) : nullptr;
    return t ? t : fallback;
}

// The 14-byte timestamp structure of wire type 17.
void parts_to_wire(const a_datetime_parts &p, uint8_t *out) {
    // Offsets: year 0-1, month 2, weekday 3, day of year 4-5, day 6, hour 7, minute 8, second 9,
    // microseconds 10-13. wire_to_parts reads the same layout, so the two must change together.
    put16(out, p.year);
    out[2] = p.month;
    out[3] = p.weekday;
    put16(out + 4, p.day_of_year);
    out[6] = p.day;
    out[7] = p.hour;
    out[8] = p.minute;
    out[9] = p.second;
    put32(out + 10, p.micros);
}
void wire_to_parts(const uint8_t *in, a_datetime_parts *p) {
    p->year = get16(in);
    p->month = in[2];
    p->weekday = in[3];
    p->day_of_year = get16(in + 4);
    p->day = in[6];
    p->hour = in[7];
    p->minute = in[8];
    p->second = in[9];
    p->micros = get32(in + 10);
}

// The database's own catalog of user types unless a test installs another.
std::atomic<UdtDatabase *(*)(Database *)> g_user_types{cat_user_types};

// The name of user type `id` of the current connection's database, or
// empty when there is none.
std::string user_type_name(uint32_t id) {
    // Loaded once, so the null test and the call below see the same function even if another
    // thread installs a new source in between.
    UdtDatabase *(*of)(Database *) = g_user_types.load();
    Connection *c = current_connection();
    // The connection's current database takes precedence, and its main database is used only when
    // no current one is set.
    Database *db = c ? (c->current_database ? c->current_database : c->database) : nullptr;
    UdtDatabase *types = of && db ? of(db) : nullptr;
    a_user_type *t = types ? udt_find_by_id(types, id) : nullptr;
    if (t == nullptr || t->name == nullptr || types->Names() == nullptr) return std::string();
    uint32_t n = 0;
    // The text comes with its length and is copied by that length, so the result does not rely on
    // a terminator.
    const char *text = types->Names()->Text(t->name, &n);
    return text ? std::string(text, n) : std::string();
}

// With truncate_timestamp_values on, a received timestamp is cut as the
// connection cuts the ones it makes (Connection::TruncateTimestamp).
void truncate_received(a_datetime_parts *p) {
    Connection *c = current_connection();
    // Parts that are not a valid date-time are left as received, because they could not go through
    // the conversion to a timestamp and back.
    if (c == nullptr || opt_get(&c->options, OPT_TRUNCATE_TIMESTAMP_VALUES) == 0 || !p->is_valid()) return;
    a_timestamp ts;
    // The cut is made on the timestamp form, and all the parts are then rebuilt from it, so no
    // field keeps its value from before the cut.
    p->to_timestamp(&ts);
    c->TruncateTimestamp(&ts);
    dt_timestamp_to_parts(ts, p);
}

}  // namespace

// Takes effect from the next lookup, for all connections of the process. With a null function
// every lookup gives an empty name, and DescribeColumn then sends no type name for user types.
void pres_set_user_type_source(UdtDatabase *(*of)(Database *)) { g_user_types.store(of); }

CmdSeqPres::CmdSeqPres() {
    memset(value_scratch_, 0, sizeof value_scratch_);
    memset(scratch8_, 0, sizeof scratch8_);
    memset(scratch4_, 0, sizeof scratch4_);
    memset(scratch2_, 0, sizeof scratch2_);
}

// The pointer is cast unchecked, so it must really be a c_strm_sconn. Null is accepted and leaves
// the object without a link: later sends and reads then report PRES_LINK_ERROR instead of touching
// it.
int CmdSeqPres::AttachLink(void *link) {
    link_ = static_cast<c_strm_sconn *>(link);
    return 1;
}

// Gives back the bare link status, not a request result. Callers can so chain several items, stop
// at the first failure and pass the status through LinkResult once. Long values bypass this method
// and talk to the link directly.
int CmdSeqPres::PutItem(uint8_t type, const void *data, uint32_t n, int mark_packet) {
    if (link_ == nullptr) return PRES_LINK_ERROR;
    return link_->put_value(type, data, n, mark_packet);
}

// On success the result points into out, otherwise at the caller's own text, which is then sent
// unconverted. Both buffers must therefore stay alive until the item is put. A failed conversion
// is not reported as an error.
uint32_t CmdSeqPres::ToClient(const char *text, uint32_t n, uint8_t *out, uint32_t room, const uint8_t **result) {
    int32_t m = ConvertWith(PRES_CONV_TO_CLIENT_CHAR, reinterpret_cast<const uint8_t *>(text), n, out, room);
    if (m >= 0) {
        *result = out;
        return uint32_t(m);
    }
    *result = reinterpret_cast<const uint8_t *>(text);
    return n;
}

// ---- sending ----

int CmdSeqPres::SendAck() { return LinkResult(PutItem(CS_ITEM_ACK, nullptr, 0)); }

// On the wire the kind follows the two numbers, although it comes first in the arguments: 4 + 4 +
// 1 bytes.
int CmdSeqPres::SendCountPair(uint8_t kind, uint32_t first, uint32_t second) {
    uint8_t d[9];
    put32(d, first);
    put32(d + 4, second);
    d[8] = kind;
    return LinkResult(PutItem(CS_ITEM_COUNT_PAIR, d, 9));
}

int CmdSeqPres::SendCount(uint8_t kind, uint32_t value) {
    uint8_t d[5];
    put32(d, value);
    d[4] = kind;
    return LinkResult(PutItem(CS_ITEM_COUNT, d, 5));
}

// Restarts the numbering that ReadDescription and ReadInputValue hand out, so the next request's
// values count from 0 again.
int CmdSeqPres::FinishReply() {
    value_counter_ = 0;
    return 1;
}

int CmdSeqPres::SendDone(uint32_t kind, uint32_t, uint32_t) {
    // Kinds above 6 count as done with nothing sent, and the caller still sees success.
    if (kind > 6) return 1;
    return LinkResult(PutItem(CS_ITEM_END, nullptr, 0));
}

int CmdSeqPres::SendMessage(uint8_t kind, int32_t code, const char *text) {
    // Clients at level 2 or below get no message items at all, and the call still succeeds.
    if (client_level_ <= 2) return 1;
    uint8_t d[5];
    d[0] = kind;
    put32(d + 1, uint32_t(code));
    int r = PutItem(CS_ITEM_MESSAGE, d, 5);
    if (r == PRES_LINK_OK) {
        uint32_t n = text ? uint32_t(strlen(text)) : 0;
        // A text longer than the conversion buffer goes as it is.
        static thread_local uint8_t converted[4096];
        const uint8_t *send;
        // 1024 is a quarter of the buffer, so a text within it fits even if each byte grows to
        // four. The buffer belongs to the thread and is reused by the next message, so the item
        // has to be put before then. A null text gives n = 0 and goes as an empty item.
        uint32_t m = n <= 1024 ? ToClient(text, n, converted, sizeof converted, &send)
                               : (send = reinterpret_cast<const uint8_t *>(text), n);
        r = PutItem(CS_ITEM_TEXT, send, m);
    }
    if (r != PRES_LINK_OK) return LinkResult(r);
    // A message is followed by a sync point at once, so the result covers that step as well as the
    // two items.
    return Flush();
}

int CmdSeqPres::SendErrorItems(uint32_t entry, int32_t user_error, const char *params, uint32_t params_length,
                               bool with_params) {
    // An entry outside the table is reported as the general error, which keeps the index below in
    // range.
    if (entry >= uint32_t(ERR_TABLE_ROWS)) entry = ERR_ROW_GENERAL_ERROR;
    const ErrTableRow &row = err_table[entry];
    int r = PRES_LINK_OK;
    // When the server has a fatal status, this marker goes ahead of the error itself. If it cannot
    // be sent, nothing else is tried.
    if (srv_fatal_status() != uint32_t(ERR_ROW_SUCCESS)) r = PutItem(CS_ITEM_FATAL, nullptr, 0);
    if (r != PRES_LINK_OK) return r;

    // 4 bytes of SQL code and three states of 5 characters each: 4 + 3 * 5 = 19. The states go
    // without their terminators, which is why state has 6 bytes but only 5 are copied.
    uint8_t head[19];
    // A user-defined error number replaces the table's code and is sent negated: 20001 goes out as
    // -20001. The states and the message still come from the row.
    int32_t sqlcode = user_error != 0 ? -user_error : row.sqlcode;
    put32(head, uint32_t(sqlcode));
    char state[6];
    sqlstate_unpack(row.sqlstate, state);
    memcpy(head + 4, state, 5);
    sqlstate_unpack(row.odbc3_state, state);
    memcpy(head + 9, state, 5);
    sqlstate_unpack(row.odbc2_state, state);
    memcpy(head + 14, state, 5);
    r = PutItem(CS_ITEM_ERROR, head, 19);
    if (r != PRES_LINK_OK) return r;

    // The parameters in the client's set, each converted on its own.
    char block[2048];
    uint32_t block_length = 0;
    if (params != nullptr && params_length > 0) {
        uint32_t at = 0;
        // The parameters are strings laid end to end, each closed by a zero byte. With "ab", 0,
        // "c", 0 the length is 5 and the strings start at 0 and 3. A last string without its zero
        // is still taken, since strnlen stops at the end of the block.
        while (at < params_length) {
            const char *p = params + at;
            uint32_t n = uint32_t(strnlen(p, params_length - at));
            const uint8_t *send;
            uint8_t converted[2048];
            uint32_t m = ToClient(p, n, converted, sizeof converted, &send);
            // The extra byte is for the terminator. The first parameter that does not fit ends the
            // loop, so the ones after it are dropped too, and the message is built from those
            // already stored.
            if (block_length + m + 1 > sizeof block) break;
            memcpy(block + block_length, send, m);
            block_length += m;
            block[block_length++] = '\0';
            at += n + 1;
        }
    }
    char text[2049];
    size_t tn = msg_format_strings(Messages(), uint32_t(row.message_id), text, sizeof text, block, block_length);
    // A message that formats to nothing is replaced by its bare number, so the client still gets a
    // text item.
    if (tn == 0) tn = size_t(snprintf(text, sizeof text, "unknown error '%d'", row.message_id));
    // A formatter may report the length it wanted rather than the length it wrote. The clamp keeps
    // the item within the buffer.
    if (tn >= sizeof text) tn = sizeof text - 1;
    r = PutItem(CS_ITEM_TEXT, text, uint32_t(tn));
    // Without parameters the sequence stops after the text, with no end items. SendWarningFlag
    // relies on this short form.
    if (r != PRES_LINK_OK || !with_params) return r;

    // A length of 1 can only be a lone terminator or a single byte, and no parameter items are
    // sent for it. The items are taken from the converted block, so they match what the message
    // text was built from.
    if (params_length > 1) {
        uint32_t at = 0;
        while (at < block_length && r == PRES_LINK_OK) {
            uint32_t n = uint32_t(strnlen(block + at, block_length - at));
            r = PutItem(CS_ITEM_PARAMETER, block + at, n);
            at += n + 1;
        }
    }
    // The parameter list is closed by two end items, also when the list is empty.
    if (r == PRES_LINK_OK) r = PutItem(CS_ITEM_END, nullptr, 0);
    if (r == PRES_LINK_OK) r = PutItem(CS_ITEM_END, nullptr, 0);
    return r;
}

int CmdSeqPres::SendError(const a_request_error_state *record) {
    // No record and a record holding success mean the same here: one success item and nothing
    // after it.
    if (record == nullptr || record->entry == uint32_t(ERR_ROW_SUCCESS))
        return LinkResult(PutItem(CS_ITEM_SUCCESS, nullptr, 0));
    return LinkResult(SendErrorItems(record->entry, record->user_error, record->params, record->param_length, true));
}

int CmdSeqPres::SendWarningFlag(const a_request_error_state *record, uint32_t) {
    bool success = record == nullptr || record->entry == uint32_t(ERR_ROW_SUCCESS);
    uint8_t flag = success ? 0 : 1;
    int r = PutItem(CS_ITEM_WARNING_FLAG, &flag, 1);
    if (r == PRES_LINK_OK && !success) r = SendErrorItems(record->entry, record->user_error, nullptr, 0, false);
    // The warning is logged whether or not the link took the items. It goes to the client without
    // its parameters, but the log gets them.
    if (!success) conn_log_error(record->entry, record->params, record->param_length);
    return LinkResult(r);
}

int CmdSeqPres::SendStatus(Connection *connection, bool with_count, bool with_flags) {
    a_request *request = req_current();
    // Without a running request the outcome counts as success.
    uint32_t entry = request ? request->error.entry : uint32_t(ERR_ROW_SUCCESS);
    int r;
    if (entry == uint32_t(ERR_ROW_SUCCESS)) {
        r = PutItem(CS_ITEM_SUCCESS, nullptr, 0);
    } else {
        // The outcome is sent under a copy: the request's state stays as it is.
        a_request_error_state e = request->error;
        r = SendErrorItems(e.entry, e.user_error, e.params, e.param_length, true);
        conn_log_error(e.entry, e.params, e.param_length);
    }
    // The outcome could not be sent: the failure is the answer, so the
    // request ends and nothing more goes to a link that is gone.
    if (r != PRES_LINK_OK) return LinkResult(r);

    if (with_flags && request != nullptr) {
        uint32_t &flags = request->end_flags;
        uint32_t bits = request->reply_bits;
        bool close_on_end = connection && opt_get(&connection->options, OPT_CLOSE_ON_ENDTRANS) != 0;
        bool ansi_close = connection && opt_get(&connection->options, OPT_ANSI_CLOSE_CURSORS_ON_ROLLBACK) != 0;
        // Bit 4 is tested first and only the bit that was reported is cleared, so if both 4 and 8
        // are set, 8 waits for the next status. With close_on_endtrans on, flag 4 adds 4 + 16 =
        // 20. Flag 8 adds 8 + 16 = 24, or 56 when ansi_close_cursors_on_rollback is on as well.
        if (flags & 4) {
            bits |= 4;
            flags &= ~4u;
            if (close_on_end) bits |= 16;
        } else if (flags & 8) {
            bits |= 8;
            flags &= ~8u;
            if (close_on_end && ansi_close) bits |= 32;
            if (close_on_end) bits |= 16;
        }
        // Unlike bits 4 and 8, this one is not cleared, so it is reported again with later
        // statuses of the same request.
        if (flags & 16) bits |= 64;
        // Stored back so that the bits gather over the request. They are not reset here, and a
        // later status repeats them.
        request->reply_bits = bits;
        if (bits != 0) {
            uint8_t d[5];
            put32(d, bits);
            d[4] = CS_COUNT_REPLY_BITS;
            r = PutItem(CS_ITEM_COUNT, d, 5);
            if (r != PRES_LINK_OK) return LinkResult(r);
        }
    }
    if (with_count && connection != nullptr && connection->pending_count != 0) {
        uint8_t d[5];
        put32(d, connection->pending_count);
        d[4] = CS_COUNT_ROWS;
        // Cleared before the send, so a count is reported at most once, even if the link fails on
        // it.
        connection->pending_count = 0;
        r = PutItem(CS_ITEM_COUNT, d, 5);
        if (r != PRES_LINK_OK) return LinkResult(r);
    }
    return 1;
}

int CmdSeqPres::SendStatementKind(const PresStatement *statement) {
    // No statement means nothing to describe, which counts as success.
    if (statement == nullptr) return 1;
    int16_t count = 0;
    for (const PresStatementPart *p = statement->parts; p != nullptr; p = p->next) ++count;
    return SendStatementInfo(statement->kind, count);
}

int CmdSeqPres::SendStatementInfo(uint32_t statement_kind, int16_t value) {
    // A kind outside the table gets code 0, the same as a kind without a code. With a value of 0
    // as well there is nothing to tell, and no item is sent.
    uint8_t code = statement_kind < CS_STATEMENT_KINDS ? cs_statement_codes[statement_kind] : 0;
    if (code == 0 && value == 0) return 1;
    uint8_t d[4];
    put16(d, uint16_t(value));
    d[2] = 0;
    d[3] = code;
    return LinkResult(PutItem(CS_ITEM_STATEMENT_INFO, d, 4));
}

int CmdSeqPres::SendRawData(const uint8_t *status, const uint8_t *token, uint32_t token_length,
                            const uint8_t *second, uint32_t second_length) {
    int r = PRES_LINK_OK;
    if (status != nullptr) r = PutItem(CS_ITEM_RAW, status, 4);
    // The token item is sent even when the token is null, then with length 0. The status before it
    // and the second part after it are left out when null, so the number of items varies from one
    // to three.
    if (r == PRES_LINK_OK) r = PutItem(CS_ITEM_RAW, token, token ? token_length : 0);
    if (r == PRES_LINK_OK && second != nullptr) r = PutItem(CS_ITEM_RAW, second, second_length);
    return LinkResult(r);
}

// Both arguments are ignored. A block of values starts its numbering at 0, as FinishReply also
// arranges.
int CmdSeqPres::BeginBlock(uint32_t, uint32_t) {
    value_counter_ = 0;
    return 1;
}

int CmdSeqPres::DescribeColumn(void *, const char *name, uint32_t name_length, const char *, const char *,
                               const char *, uint32_t wire_type, uint32_t user_type, uint32_t length,
                               uint32_t size, uint8_t precision, uint8_t scale, uint32_t flags) {
    // Checked before the type is used as an index into cs_wire_types.
    if (wire_type >= CS_WIRE_TYPES) {
        err_raise(ERR_COMM_ERROR);
        return 0;
    }
    uint32_t described = wire_type;
    // Unless the client chose the national types, 33 to 36 are described as 7 to 10, for example
    // 34 as 8. Only the description changes: the name tests below still use the original type.
    if (!NcharChosen() && wire_type >= 33 && wire_type <= 36) described = wire_type - 26;
    const CsWireType &w = cs_wire_types[described];
    std::string type_name;
    // These built-in types have a name sent with them, which takes precedence over a user type's.
    // A size of 36 is the length of a uniqueidentifier written as text with its hyphens.
    if (wire_type == 29) {
        type_name = "uniqueidentifier";
        size = 36;
    } else if (wire_type == 30 || wire_type == 31) {
        type_name = "varbit";
    } else if (wire_type == 32) {
        type_name = "xml";
    } else if (user_type != 0) {
        type_name = user_type_name(user_type);
    }
    uint8_t d[6];
    uint32_t n = 0;
    // The form from the table fixes the layout of the description. Forms not listed carry no data,
    // so the item alone describes the column.
    switch (w.form) {
    case 2:
        put16(d, length);
        n = 2;
        break;
    case 4:
        put16(d, length);
        d[2] = precision;
        d[3] = scale;
        n = 4;
        break;
    case 6:
        put32(d, size & 0xFFFF);
        // The length takes the low 16 bits, and a non-zero scale is folded into them as bit 0x100
        // because this layout has no byte of its own for it.
        put16(d + 4, (length & 0xFFFF) | (scale != 0 ? 0x100 : 0));
        n = 6;
        break;
    default:
        break;
    }
    int r = PutItem(w.describe_item, d, n);
    const CharsetDef *client = CharSet();
    uint32_t width = client ? client->min_bytes : 1;
    uint8_t converted[2048];
    if (r == PRES_LINK_OK && !type_name.empty()) {
        const uint8_t *send;
        // The room is held back by 2 * width - 1 bytes of the buffer: 1 byte for a single-byte
        // client set, 3 for a two-byte one.
        uint32_t m = ToClient(type_name.data(), uint32_t(type_name.size()), converted,
                              sizeof converted - (width - 1) - width, &send);
        r = PutItem(CS_ITEM_TYPE_NAME, send, m);
    }
    // The name item is left out when bit 2 or 4 of flags is set. Otherwise it is always sent,
    // empty for a column without a name, so the client can count on it.
    if (r == PRES_LINK_OK && (flags & 6) == 0) {
        const uint8_t *send = nullptr;
        uint32_t m = 0;
        if (name != nullptr && name_length > 0)
            m = ToClient(name, name_length, converted, sizeof converted - (width - 1) - width, &send);
        r = PutItem(CS_ITEM_PARAMETER, send, m);
    }
    return LinkResult(r);
}

// Returns the bare link status. A missing position in positioned mode is not a link failure: the
// request status is set, sent_nothing tells SendValue to leave the value out, and the result stays
// PRES_LINK_OK.
int CmdSeqPres::SendPosition(void *position, bool *sent_nothing) {
    *sent_nothing = false;
    if (!positioned_) return PRES_LINK_OK;
    if (position == nullptr) {
        req_set_status(ERR_POSITION_MISSING);
        *sent_nothing = true;
        return PRES_LINK_OK;
    }
    return PutItem(CS_ITEM_POSITION, position, 16);
}

int CmdSeqPres::SendValue(int type, const uint8_t *bytes, uint32_t n, uint32_t total_length, void *position,
                          int mark_packet) {
    uint32_t wire = uint32_t(type);
    if (wire >= CS_WIRE_TYPES || cs_wire_types[wire].value_item == CS_ITEM_NO_VALUE) {
        err_raise(ERR_COMM_ERROR);
        return 0;
    }
    bool nothing;
    int r = SendPosition(position, &nothing);
    if (r != PRES_LINK_OK) return LinkResult(r);
    // The request status is already set by SendPosition, so the call itself counts as done.
    if (nothing) return 1;

    const uint8_t *data = bytes;
    if (uint32_t w = fixed_width(wire)) {
        uint8_t *to = w == 2 ? scratch2_ : w == 4 ? scratch4_ : scratch8_;
        memset(to, 0, w);
        // The buffer is zeroed first, so a short value is padded at its end and a null one is sent
        // as zero. Two bytes given for a 4-byte type fill the first two, and the full width is
        // sent either way.
        if (bytes) memcpy(to, bytes, n < w ? n : w);
        data = to;
        n = w;
    } else if (wire == 6 || wire == 13 || wire == 14) {
        // bytes: the date-time parts record; n: the text length asked for.
        if (bytes == nullptr) {
            err_raise(ERR_COMM_ERROR);
            return 0;
        }
        a_datetime_parts parts;
        memcpy(&parts, bytes, sizeof parts);
        const char *picture = wire == 6    ? option_picture(OPT_DATE_FORMAT, "YYYY-MM-DD")
                              : wire == 13 ? option_picture(OPT_TIMESTAMP_FORMAT, "YYYY-MM-DD HH:NN:SS.SSS")
                                           : option_picture(OPT_TIME_FORMAT, "HH:NN:SS.SSS");
        uint32_t formatted = uint32_t(
            conn_format_datetime(parts, reinterpret_cast<char *>(value_scratch_), 251, picture));
        // Keeps the length within the 251 bytes given to the formatter, one of them spare,
        // whatever length it reports.
        if (formatted > 250) formatted = 250;
        // n is the length of the text the client asked for.
        n = n < formatted ? n : formatted;
        // The whole text's length becomes the total, so a cut shows up below. For a timestamp of
        // 23 characters with 10 asked for, n is 10 and the total 23, and a total item goes ahead
        // of the value.
        total_length = formatted;
        data = value_scratch_;
    } else if (wire == 17) {
        if (bytes == nullptr) {
            err_raise(ERR_COMM_ERROR);
            return 0;
        }
        a_datetime_parts parts;
        memcpy(&parts, bytes, sizeof parts);
        parts_to_wire(parts, value_scratch_);
        data = value_scratch_;
        n = 14;
        // The structure is always sent whole, so no total item may precede it, whatever the caller
        // passed.
        total_length = 0;
    }

    uint8_t item = cs_wire_types[wire].value_item;
    a_request *request = req_current();
    if (request != nullptr && (request->statement_flags & 1)) {
        if (item == 107) item = 108;
        if (item == 128) item = 129;
    }
    // The total precedes the value so the client knows it was cut. A total of 0 means the caller
    // gives none.
    if (total_length != 0 && n < total_length) {
        uint8_t t[4];
        put32(t, total_length);
        r = PutItem(CS_ITEM_TOTAL, t, 4);
        if (r != PRES_LINK_OK) return LinkResult(r);
    }
    // Null data is sent as an empty value, not as NULL. Callers that mean NULL use SendNull.
    return LinkResult(PutItem(item, data, data ? n : 0, mark_packet));
}

int CmdSeqPres::SendFixedValue(uint32_t wire_type, const uint8_t *data, uint32_t length) {
    uint32_t w = wire_type < CS_WIRE_TYPES ? fixed_width(wire_type) : 0;
    // These two types are one byte wide and are known only here, not in fixed_width.
    if (wire_type == 19 || wire_type == 24) w = 1;
    uint8_t item = wire_type < CS_WIRE_TYPES ? cs_wire_types[wire_type].value_item : uint8_t(CS_ITEM_NO_VALUE);
    if (w == 0) {
        // A type without a fixed width cannot be sent here: the request
        // fails with the internal error and the send answers that failure.
        char number[16];
        snprintf(number, sizeof number, "%u", CS_INTERNAL_FIXED_VALUE);
        err_raise2(ERR_INTERNAL, number, "Unexpected domain when sending fixed width value");
        return 0;
    }
    // Eight bytes hold the widest type. They start as zero, so missing or short data is sent as
    // zero or padded at the end.
    uint8_t d[8] = {};
    if (data) memcpy(d, data, length < w ? length : w);
    return LinkResult(PutItem(item, d, w));
}

// NULL and no-value markers go in every mode: in positioned mode with the
// position when there is one, so a positioned fetch can give NULL.
int CmdSeqPres::SendNull(uint32_t, void *position) {
    int r = positioned_ && position != nullptr ? PutItem(CS_ITEM_POSITION, position, 16) : PRES_LINK_OK;
    if (r == PRES_LINK_OK) r = PutItem(CS_ITEM_NULL, nullptr, 0);
    return LinkResult(r);
}

int CmdSeqPres::SendNoValue(uint32_t) { return LinkResult(PutItem(CS_ITEM_NO_VALUE, nullptr, 0)); }

int CmdSeqPres::SendRequestedValue(const uint8_t *data, uint32_t length, bool null_when_missing) {
    PresDescription d;
    // The description is read before anything else is decided, so the item is consumed from the
    // input even when there is no value to send.
    if (!ReadDescription(d)) {
        err_raise(ERR_COMM_ERROR);
        return 0;
    }
    // Without null_when_missing a missing value gives 0 with nothing sent and no error raised
    // here, so the caller has to deal with it.
    if (data == nullptr) return null_when_missing ? SendNull(d.wire_type, nullptr) : 0;
    // The client's length bounds what is sent, while the full length goes along as the total. With
    // 100 asked for and 300 present, 100 bytes are sent after a total of 300.
    uint32_t n = d.length < length ? d.length : length;
    if (d.kind == PRES_VALUE_NONE) return 1;
    if (is_string_class(d.wire_type)) return SendValue(int(d.wire_type), data, n, length, nullptr, 0);
    // The bytes at hand are only good for string types. For any other type the conversion_error
    // option decides between an error and a no-value marker.
    Connection *c = current_connection();
    if (c != nullptr && opt_get(&c->options, OPT_CONVERSION_ERROR) != 0) {
        err_raise(ERR_CANNOT_CONVERT);
        return 0;
    }
    return SendNoValue(d.wire_type);
}

int CmdSeqPres::SendHandle(uint32_t handle) {
    uint8_t d[4];
    put32(d, handle);
    return LinkResult(PutItem(CS_ITEM_HANDLE, d, 4));
}

int CmdSeqPres::SendCursorHandle(uint32_t handle) {
    uint8_t d[4];
    put32(d, handle);
    return LinkResult(PutItem(CS_ITEM_CURSOR_HANDLE, d, 4));
}

int CmdSeqPres::SendResultHandle(uint32_t handle) {
    uint8_t d[4];
    put32(d, handle);
    // Unlike the other two handles, this one is put with mark_packet set.
    return LinkResult(PutItem(CS_ITEM_RESULT_HANDLE, d, 4, 1));
}

int CmdSeqPres::BeginLongValue(int type, uint32_t n, uint32_t total_length, void *position, int flags) {
    uint32_t wire = uint32_t(type);
    // The link is tested here because put_long_begin below is called on it directly, past the
    // check in PutItem.
    if (wire >= CS_WIRE_TYPES || cs_wire_types[wire].value_item == CS_ITEM_NO_VALUE || link_ == nullptr) {
        err_raise(ERR_COMM_ERROR);
        return 0;
    }
    int r = PRES_LINK_OK;
    // Order matters: position, then total, then the value's start, as in SendValue. A missing
    // position is simply left out here and does not set a status. PutLongValuePiece and
    // EndLongValue then follow.
    if (positioned_ && position != nullptr) r = PutItem(CS_ITEM_POSITION, position, 16);
    if (r == PRES_LINK_OK && n < total_length) {
        uint8_t t[4];
        put32(t, total_length);
        r = PutItem(CS_ITEM_TOTAL, t, 4);
    }
    if (r == PRES_LINK_OK) r = link_->put_long_begin(cs_wire_types[wire].value_item, n, flags);
    return LinkResult(r);
}

int CmdSeqPres::PutLongValuePiece(const uint8_t *bytes, uint32_t n) {
    if (link_ == nullptr) return LinkResult(PRES_LINK_ERROR);
    return LinkResult(link_->put_long_data(bytes, n, 0));
}

int CmdSeqPres::EndLongValue(int flags) {
    if (link_ == nullptr) return LinkResult(PRES_LINK_ERROR);
    return LinkResult(link_->put_long_end(flags));
}

int CmdSeqPres::Flush() {
    if (link_ == nullptr) return LinkResult(PRES_LINK_ERROR);
    return LinkResult(link_->sync_point());
}

// ---- reading ----

int CmdSeqPres::ReadRequestHeader(PresItem &out) {
    // An item held back earlier is given out first, once, without touching the link. The result is
    // the bare link status, so the caller must handle a failure itself.
    if (held_flag_) {
        held_flag_ = 0;
        out = held_;
        return PRES_LINK_OK;
    }
    if (link_ == nullptr) return PRES_LINK_ERROR;
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    int r = link_->get_item(&type, &length, &data);
    out = PresItem{};
    // The length field has 16 bits, so longer items are reported as 65535. Such a length means "at
    // least this much" and must not be used to copy data.
    if (r == PRES_LINK_OK) out = PresItem{data, uint16_t(length > 0xFFFF ? 0xFFFF : length), type};
    return r;
}

int CmdSeqPres::Next(uint8_t &type, uint32_t &length, const uint8_t *&data) {
    if (link_ == nullptr) return PRES_LINK_ERROR;
    return link_->get_item(&type, &length, &data);
}

int CmdSeqPres::ReadItem(PresItem &out) {
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    int r = Next(type, length, data);
    out = PresItem{};
    if (r == PRES_LINK_OK) out = PresItem{data, uint16_t(length > 0xFFFF ? 0xFFFF : length), type};
    return LinkResult(r);
}

// Gives the length twice: in full through length, and limited to 65535 in the item. Type, length
// and item are also set when the read fails, and the bare link status is returned.
int CmdSeqPres::ReadRawItem(uint8_t &type, int32_t &length, PresItem &out) {
    uint32_t n = 0;
    const uint8_t *data = nullptr;
    type = 0;
    int r = Next(type, n, data);
    length = int32_t(n);
    out = PresItem{};
    if (r == PRES_LINK_OK) out = PresItem{data, uint16_t(n > 0xFFFF ? 0xFFFF : n), type};
    return r;
}

// Takes an item of any type with at least two bytes and ignores the rest. On failure the value is
// 0.
int CmdSeqPres::ReadShort(uint16_t &out) {
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    out = 0;
    int r = Next(type, length, data);
    if (r == PRES_LINK_OK && (data == nullptr || length < 2)) r = PRES_LINK_ERROR;
    if (r == PRES_LINK_OK) out = get16(data);
    return LinkResult(r);
}

int CmdSeqPres::ReadInt(uint32_t &out) {
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    out = 0;
    int r = Next(type, length, data);
    // Only a result-handle item is taken here, which is the kind SendResultHandle sends. Another
    // type is treated as a broken link, not as a value.
    if (r == PRES_LINK_OK && (type != CS_ITEM_RESULT_HANDLE || data == nullptr || length < 4)) r = PRES_LINK_ERROR;
    if (r == PRES_LINK_OK) out = get32(data);
    return LinkResult(r);
}

int CmdSeqPres::ReadEmpty() {
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    int r = Next(type, length, data);
    // The type is not looked at. What matters is that the item carries no data.
    if (r == PRES_LINK_OK && length != 0) r = PRES_LINK_ERROR;
    return LinkResult(r);
}

int CmdSeqPres::ReadText(char *&out, const CharsetDef *charset) {
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    out = nullptr;
    int r = Next(type, length, data);
    if (r == PRES_LINK_OK && (type != CS_ITEM_PARAMETER || length > 250)) r = PRES_LINK_ERROR;
    if (r != PRES_LINK_OK) return LinkResult(r);
    // An empty text succeeds with out still null, so callers must be ready for a null pointer
    // after a result of 1.
    if (length == 0) return 1;
    const CharsetDef *client = CharSet();
    if (client != nullptr && charset != nullptr) {
        uint32_t width = charset->min_bytes ? charset->min_bytes : 1;
        uint8_t buffer[256];
        // The terminator is as wide as the target set's smallest character. A one-byte set leaves
        // 250 bytes for text, a two-byte set 249.
        uint32_t room = 251 - width;
        CSConverter conv;
        size_t written = 0;
        int s = conv.Init(&cs_context(), charset, client) ? conv.ConvertBuffer(buffer, room, &written, data, length)
                                                          : kConvFailed;
        if (s != kConvDone && s != kConvTruncated) {
            // Too long once converted, or not convertible: refused, never cut.
            err_raise(ERR_CHARSET_CONVERSION_FAILED);
            return 0;
        }
        out = pres_text_new(written + width);
        memcpy(out, buffer, written);
        // The terminator is written by hand for the full width. A single zero byte would not end a
        // text in a two-byte set.
        memset(out + written, 0, width);
        return 1;
    }
    // With no target or client set known, the bytes are taken unchanged and closed with one zero.
    out = pres_text_new(length + 1);
    memcpy(out, data, length);
    out[length] = '\0';
    return 1;
}

int CmdSeqPres::ReadTextInto(char *&out, char *buffer, uint32_t size) {
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    out = nullptr;
    int r = Next(type, length, data);
    // Requiring length < size leaves room for the terminator when the bytes are copied unchanged.
    if (r == PRES_LINK_OK && (type != CS_ITEM_PARAMETER || length > 250 || length >= size)) r = PRES_LINK_ERROR;
    if (r != PRES_LINK_OK) return LinkResult(r);
    if (length == 0) return 1;
    if (Converts(PRES_CONV_TO_DB_CHAR)) {
        CSConverter *h = Converter(PRES_CONV_TO_DB_CHAR);
        const CharsetDef *target = h->converter()->target;
        uint32_t width = target && target->min_bytes ? target->min_bytes : 1;
        // size - width below is unsigned and would wrap to a huge room if the buffer could not
        // even hold the terminator.
        if (size <= width) {
            err_raise(ERR_CHARSET_CONVERSION_FAILED);
            return 0;
        }
        size_t written = 0;
        int s = h->ConvertBuffer(reinterpret_cast<uint8_t *>(buffer), size - width, &written, data, length);
        if (s != kConvDone && s != kConvTruncated) {
            err_raise(ERR_CHARSET_CONVERSION_FAILED);
            return 0;
        }
        memset(buffer + written, 0, width);
    } else {
        memcpy(buffer, data, length);
        buffer[length] = '\0';
    }
    // Set only once the text is complete, so out stays null after every failure and also for an
    // empty text.
    out = buffer;
    return 1;
}

int CmdSeqPres::ReadKey(char *&out, bool &second_form) {
    uint8_t type;
    int32_t length;
    PresItem item;
    out = nullptr;
    second_form = false;
    int r = ReadRawItem(type, length, item);
    if (r != PRES_LINK_OK) return LinkResult(r);
    // Another item type is not an error: the item is consumed, and out stays null to say there is
    // no key.
    if (type != CS_ITEM_KEY && type != CS_ITEM_RAW) return 1;
    second_form = type == CS_ITEM_RAW;
    // Just the first 64 bytes are kept, so an item of 80 gives the same result as its first 64
    // alone. Lengths outside 64 to 250 leave out null with result 1, although second_form may
    // already be set.
    if (length >= 64 && length <= 250 && item.data != nullptr) {
        out = pres_text_new(65);
        memcpy(out, item.data, 64);
        out[64] = '\0';
    }
    return 1;
}

// The item is left in out for the caller even when its type is wrong, but the result then reports
// a link error.
int CmdSeqPres::ReadEndOfValues(PresItem &out) {
    uint8_t type;
    int32_t length;
    int r = ReadRawItem(type, length, out);
    if (r == PRES_LINK_OK && type != CS_ITEM_RAW) r = PRES_LINK_ERROR;
    return LinkResult(r);
}

int CmdSeqPres::ReadDescription(PresDescription &out) {
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    out = PresDescription{};
    int r = Next(type, length, data);
    if (r == PRES_LINK_OK && type == CS_ITEM_RENUMBER) {
        if (data == nullptr || length < 2) return LinkResult(PRES_LINK_ERROR);
        // The client may set the number of the next description. After a renumber to 5, the
        // description that follows is number 5 and the one after it 6.
        value_counter_ = get16(data);
        r = Next(type, length, data);
    }
    if (r != PRES_LINK_OK) return LinkResult(r);
    out.number = value_counter_;
    uint8_t wire = cs_describe_item_wire[type];
    // 255 marks an item that describes no wire type, such as the end item. Type and length then
    // keep their defaults, and only kind tells what was read.
    if (wire != 255) {
        uint8_t form = cs_wire_types[wire].form;
        if (form == 6) {
            if (data == nullptr || length < 6) return LinkResult(PRES_LINK_ERROR);
            out.length = get32(data);
        } else if (type == 80 || type == 85) {
            if (data == nullptr || length < 4) return LinkResult(PRES_LINK_ERROR);
            out.precision = data[2];
            out.scale = data[3];
            // The length for these two is worked out from the precision, twice its value: a
            // precision of 10 gives 20.
            out.length = 2u * data[2];
        } else {
            out.length = length;
        }
        out.wire_type = wire;
    }
    out.kind = type == CS_ITEM_END ? PRES_VALUE_END : type == CS_ITEM_DESCRIBE_NONE ? PRES_VALUE_NONE : PRES_VALUE_TYPED;
    ++value_counter_;
    return 1;
}

int CmdSeqPres::ReadInputValue(PresInputValue &out, uint32_t &index) {
    // The number is taken before the read, so markers such as NULL and the end item use one up as
    // well, and so does a failed read.
    index = value_counter_++;
    out = PresInputValue{};
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    int r = Next(type, length, data);
    if (r != PRES_LINK_OK) return LinkResult(r);
    switch (type) {
    case CS_ITEM_END:
        out.kind = PRES_VALUE_END;
        return 1;
    case CS_ITEM_NO_VALUE:
        out.kind = PRES_VALUE_NONE;
        return 1;
    case CS_ITEM_NULL:
        out.kind = PRES_VALUE_NULL;
        return 1;
    case CS_ITEM_WARNING_FLAG:
        out.kind = PRES_VALUE_UNTYPED;
        out.data = data;
        out.length = out.total_length = length;
        return 1;
    default:
        break;
    }
    uint8_t wire = cs_value_item_wire[type];
    // A type that is neither a marker nor a known value means the stream is out of step, so it is
    // treated as a link failure.
    if (wire == 255) return LinkResult(PRES_LINK_ERROR);
    out.kind = PRES_VALUE_TYPED;
    out.wire_type = wire;
    out.data = data;
    out.length = out.total_length = length;
    // A long value (length above 250) is read by the caller in pieces.
    if (length > 250) return 1;
    if (uint32_t w = fixed_width(wire)) {
        if (data == nullptr || length < w) return LinkResult(PRES_LINK_ERROR);
        uint8_t *to = w == 2 ? scratch2_ : w == 4 ? scratch4_ : scratch8_;
        // Copied so that the value is aligned for its type and exactly w bytes long, with extra
        // bytes ignored. The buffer is shared with SendValue, so the value lasts only until the
        // next one of the same width is read or sent.
        memcpy(to, data, w);
        out.data = to;
        out.length = out.total_length = w;
        return 1;
    }
    if (wire == 6 || wire == 13 || wire == 14 || wire == 17) {
        if (data == nullptr) return LinkResult(PRES_LINK_ERROR);
        a_datetime_parts parts;
        dt_parts_init(&parts);
        if (wire == 17) {
            if (length < 14) return LinkResult(PRES_LINK_ERROR);
            // The structure is read field by field and the other three types are parsed from text,
            // at most 40 bytes of it. Both ways end in the same parts record.
            wire_to_parts(data, &parts);
        } else if (!conn_parse_datetime_n(&parts, reinterpret_cast<const char *>(data), length < 40 ? length : 40)) {
            return LinkResult(PRES_LINK_ERROR);
        }
        // Plain dates and times (6 and 14) are not cut, only the two timestamp types.
        if (wire == 13 || wire == 17) truncate_received(&parts);
        // The caller gets the parts record, not the bytes as sent. It sits in value_scratch_,
        // which the next date-time value read or sent overwrites.
        memcpy(value_scratch_, &parts, sizeof parts);
        out.data = value_scratch_;
        out.length = out.total_length = 16;
    }
    return 1;
}

// The first step for a value ReadInputValue reported as longer than 250 bytes. The pieces follow
// through ReadLongValuePiece, and SkipLongValue closes the value.
int CmdSeqPres::ReadLongValueHeader(uint32_t &total) {
    total = 0;
    if (link_ == nullptr) return LinkResult(PRES_LINK_ERROR);
    return LinkResult(link_->get_long_begin(&total));
}

int CmdSeqPres::ReadLongValuePiece(uint8_t *buffer, uint32_t size, uint32_t &got) {
    got = 0;
    if (link_ == nullptr) return LinkResult(PRES_LINK_ERROR);
    got = link_->get_long_data(buffer, size);
    // Getting no bytes is a failure only if some were asked for and the link recorded a status.
    // Otherwise it is the normal end of the value, so the caller must look at got, not just at the
    // result.
    if (got == 0 && size != 0 && link_->long_state.last_status != 0)
        return LinkResult(int(link_->long_state.last_status));
    return 1;
}

uint32_t CmdSeqPres::NextPieceLength() {
    // The count of bytes left means something only while a long value is being read, so 0 is given
    // at other times.
    return link_ != nullptr && link_->long_state.reader ? link_->long_state.read_left : 0;
}

int CmdSeqPres::ReadLongText(char *&out, uint32_t &length, uint32_t limit) {
    out = nullptr;
    length = 0;
    uint8_t type;
    uint32_t n;
    const uint8_t *data;
    int r = Next(type, n, data);
    if (r == PRES_LINK_OK && type != CS_ITEM_PARAMETER) r = PRES_LINK_ERROR;
    if (r != PRES_LINK_OK) return LinkResult(r);
    // The text as sent: the item's bytes, or the long value read whole. A
    // text above the bound is refused before its bytes are taken; what is
    // left of it goes with the rest of the request's input.
    uint8_t *whole = nullptr;
    const uint8_t *text = data;
    if (n > STRM_ITEM_MAX_DATA) {
        uint32_t total = 0;
        r = link_->get_long_begin(&total);
        if (r != PRES_LINK_OK) return LinkResult(r);
        // Checked against the announced length before the allocation, so a client cannot make the
        // server reserve more than the limit.
        if (total > limit) {
            err_raise(PRES_ERR_TEXT_TOO_LONG);
            return 0;
        }
        // malloc(0) may return null, which would be mistaken for running out of memory.
        whole = static_cast<uint8_t *>(malloc(total ? total : 1));
        if (whole == nullptr) {
            err_raise(ERR_NO_MEMORY);
            return 0;
        }
        uint32_t at = 0;
        while (at < total) {
            uint32_t k = link_->get_long_data(whole + at, total - at);
            if (k == 0) break;
            at += k;
        }
        // A short read reports the link's own status, or a general link error if it has none. The
        // value is closed only when all its bytes have arrived.
        r = at < total ? (link_->long_state.last_status ? int(link_->long_state.last_status) : PRES_LINK_ERROR)
                       : link_->get_long_end();
        if (r != PRES_LINK_OK) {
            free(whole);
            return LinkResult(r);
        }
        text = whole;
        n = total;
    }
    // An empty text succeeds with a null out and length 0, as in ReadText. Freeing a null whole is
    // harmless.
    if (n == 0) {
        free(whole);
        return 1;
    }
    // Needed for texts that came as a plain item, which skipped the check above.
    if (n > limit) {
        free(whole);
        err_raise(PRES_ERR_TEXT_TOO_LONG);
        return 0;
    }
    // Into the database's CHAR set unless the two sets agree; a character
    // takes at most four bytes in any set a database uses.
    size_t room = size_t(n) * 4 + 4;
    char *copy = static_cast<char *>(malloc(room));
    if (copy == nullptr) {
        free(whole);
        err_raise(ERR_NO_MEMORY);
        return 0;
    }
    size_t written = n;
    if (Converts(PRES_CONV_TO_DB_CHAR)) {
        CSConverter *h = Converter(PRES_CONV_TO_DB_CHAR);
        const CharsetDef *target = h->converter()->target;
        size_t width = target && target->min_bytes ? target->min_bytes : 1;
        written = 0;
        // The room is n * 4 + 4 bytes, so even at four bytes a character there is space for a
        // terminator of up to four. For n = 10 that is 44.
        int s = h->ConvertBuffer(reinterpret_cast<uint8_t *>(copy), room - width, &written, text, n);
        // Never cut; malformed or unmappable input is judged by the
        // connection's on_charset_conversion_failure (an error by default).
        Connection *c = current_connection();
        bool refused = s == kConvOutputFull ? (err_raise(ERR_CHARSET_CONVERSION_FAILED), true)
                                            : !conn_check_charset_conversion(c ? c->charset : nullptr, s, h);
        // An error may also be pending without the check having refused the text, so both are
        // tested before the text is accepted.
        if (refused || err_pending()) {
            free(whole);
            free(copy);
            return 0;
        }
        memset(copy + written, 0, width);
    } else {
        memcpy(copy, text, n);
        copy[n] = '\0';
    }
    free(whole);
    // Checked again because conversion can lengthen the text. With a limit of 10, ten one-byte
    // characters that become two bytes each give 20 and are refused.
    if (written > limit) {
        free(copy);
        err_raise(PRES_ERR_TEXT_TOO_LONG);
        return 0;
    }
    // The caller now owns the buffer, which came from malloc. The length leaves out the
    // terminator.
    out = copy;
    length = uint32_t(written);
    return 1;
}

// Ends the long value on the link without handing out any more of it. It serves both to drop a
// value and to close one read to its end.
int CmdSeqPres::SkipLongValue() {
    if (link_ == nullptr) return LinkResult(PRES_LINK_ERROR);
    return LinkResult(link_->get_long_end());
}

// ---- the link ----

int CmdSeqPres::BeginRequestInput(bool discard) {
    if (link_ == nullptr) return LinkResult(PRES_LINK_ERROR);
    return LinkResult(link_->resync(discard));
}

// A missing link or a failed query also gives 0, so 0 means "not known to be at the end" rather
// than "more input follows".
int CmdSeqPres::InputConsumed() {
    int at_end = 0;
    if (link_ == nullptr || link_->at_message_end(&at_end) != PRES_LINK_OK) return 0;
    return at_end == 1 ? 1 : 0;
}

int CmdSeqPres::InputPending() {
    int available = 0;
    // As in InputConsumed, failures read as 0 and raise nothing, so polling this does not end the
    // request.
    if (link_ == nullptr || link_->message_available(&available) != PRES_LINK_OK) return 0;
    return available == 1 ? 1 : 0;
}

// Gives an empty string rather than null, so the result can be printed or compared directly.
const char *CmdSeqPres::LinkName() { return link_ && link_->conn_name ? link_->conn_name : ""; }

int CmdSeqPres::IsAttentionPending() {
    // Only looks at the flag and leaves it set. Answering the cancel is left to RespondToCancel.
    return link_ != nullptr && (link_->flags_b.load() & c_strm_sconn::B_CANCEL) != 0 ? 1 : 0;
}

int CmdSeqPres::RespondToCancel() {
    if (link_ == nullptr) return LinkResult(PRES_LINK_ERROR);
    return LinkResult(link_->cancel_respond());
}
