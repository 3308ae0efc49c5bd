// Per-connection converters and the value conversions on the connection.
// Conversion results are never raised by the converters: they come here to
// conn_check_charset_conversion, which reports them by the connection's
// setting. Long values stream through a CSConvOStream in bounded pieces so a
// cancel between pieces stops a long conversion.
#include "engine/request/conn_charset.h"

#include <cstdlib>
#include <cstring>

#include "engine/ddl/options.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/txn/worker_context.h"
#include "utils/locale/conv_streams.h"

namespace {
constexpr unsigned kLongPiece = 16384;   // source bytes per cancel check
constexpr unsigned kClientPiece = 4096;  // bytes read from the client at a time
constexpr uint32_t kShortBuffer = 1000;  // four times the longest short value
}  // namespace

// ---- temporary string values ----------------------------------------------

a_dbstr *dbstr_new_temp(uint32_t domain, uint32_t size) {
    auto *v = static_cast<a_dbstr *>(std::malloc(sizeof(a_dbstr)));
    if (v == nullptr) return nullptr;
    v->domain = domain;
    v->length = 0;
    // The floor of 16 gives an empty value a real buffer too: malloc(0) may return null, which the
    // check below would take for exhausted memory.
    v->capacity = size < 16 ? 16 : size;
    v->data = static_cast<uint8_t *>(std::malloc(v->capacity));
    if (v->data == nullptr) {
        std::free(v);
        return nullptr;
    }
    return v;
}

// Null bytes are accepted with length 0, since the copy is then skipped. The new value has its own
// buffer, so the source may go away afterwards.
a_dbstr *dbstr_new_temp_from_bytes(const void *bytes, uint32_t length, uint32_t domain) {
    a_dbstr *v = dbstr_new_temp(domain, length);
    if (v == nullptr) return nullptr;
    if (length != 0) std::memcpy(v->data, bytes, length);
    v->length = length;
    return v;
}

// Null is accepted because conn_send_value_converted releases its converted value without asking
// whether there was one.
void dbstr_release(a_dbstr *value) {
    if (value == nullptr) return;
    std::free(value->data);
    std::free(value);
}

// Writing starts behind the bytes the value already holds, so they are kept. Until Close or a
// failed Drain, value->length doesn't count what was written through the stream.
DbStrOStream::DbStrOStream(a_dbstr *value) : value_(value) {
    cur_ = value->data + value->length;
    end_ptr_ = value->data + value->capacity;
}

void DbStrOStream::Drain() {
    if (failed_) return;
    // Taken before the realloc: cur_ points into the old buffer, which may move.
    uint32_t used = uint32_t(cur_ - value_->data);
    // Grow by half again; refuse rather than wrap the 32-bit size.
    uint32_t grow = value_->capacity / 2 < 4096 ? 4096 : value_->capacity / 2;
    // A capacity of 16 grows by the minimum of 4096 to 4112; one of 10000 grows by 5000 to 15000.
    if (value_->capacity > UINT32_MAX - grow) {
        value_->length = used;
        SetError();
        return;
    }
    auto *bigger = static_cast<uint8_t *>(std::realloc(value_->data, value_->capacity + grow));
    // A failed realloc leaves the old buffer in place, so the value stays valid and keeps the
    // bytes written so far, with their length recorded.
    if (bigger == nullptr) {
        value_->length = used;
        SetError();
        return;
    }
    value_->data = bigger;
    value_->capacity += grow;
    cur_ = bigger + used;
    end_ptr_ = bigger + value_->capacity;
}

// May be called twice: the destructor calls it again after an explicit Close, finds cur_ null and
// leaves the recorded length alone. Setting failed_ makes a later Drain return at once instead of
// growing a value that may have a new owner.
void DbStrOStream::Close() {
    if (cur_ != nullptr) value_->length = uint32_t(cur_ - value_->data);
    cur_ = end_ptr_ = nullptr;
    failed_ = 1;
}

DbStrIStream::DbStrIStream(const a_dbstr *value, uint32_t offset) {
    // An offset past the end reads as an empty stream: with length 10 and offset 12, both pointers
    // stand at byte 10. The whole value is the buffer, so Fill has nothing to add.
    uint32_t at = offset < value->length ? offset : value->length;
    cur_ = value->data + at;
    end_ptr_ = value->data + value->length;
}

// ---- the holder set ---------------------------------------------------------

namespace {
struct Pair {
    const CharsetDef *target;
    const CharsetDef *source;
};
// Init and Rebind both take their pairs from here, and OutgoingFor counts on the same order. For
// example, to_client 1, db_n 1, cl_n 0 gives entry 6: from the database's NCHAR set to the
// client's CHAR set.
void pairs_of(Pair out[8], const CharsetDef *db_char, const CharsetDef *db_nchar, const CharsetDef *cl_char,
              const CharsetDef *cl_nchar) {
    const CharsetDef *db[2] = {db_char, db_nchar};
    const CharsetDef *cl[2] = {cl_char, cl_nchar};
    for (int to_client = 0; to_client < 2; ++to_client)
        for (int db_n = 0; db_n < 2; ++db_n)
            for (int cl_n = 0; cl_n < 2; ++cl_n) {
                Pair &p = out[4 * to_client + 2 * db_n + cl_n];
                p = to_client ? Pair{cl[cl_n], db[db_n]} : Pair{db[db_n], cl[cl_n]};
            }
}
}  // namespace

int ConnectionConverterSet::Init(const CharsetDef *db_char, const CharsetDef *db_nchar, const CharsetDef *client_char,
                                 const CharsetDef *client_nchar) {
    Pair p[8];
    pairs_of(p, db_char, db_nchar, client_char, client_nchar);
    int all = 1;
    // No short cut on failure: the remaining holders are still set up after one reports 0, and the
    // answer is then 0.
    for (int i = 0; i < 8; ++i) all &= holders_[i].Init(&cs_context(), p[i].target, p[i].source);
    return all;
}

int ConnectionConverterSet::Rebind(const CharsetDef *db_char, const CharsetDef *db_nchar, const CharsetDef *client_char,
                                   const CharsetDef *client_nchar) {
    Pair p[8];
    pairs_of(p, db_char, db_nchar, client_char, client_nchar);
    int all = 1;
    for (int i = 0; i < 8; ++i) all &= holders_[i].Select(p[i].target, p[i].source);
    return all;
}

// Starts in the to-client half, at 4 for client CHAR or 5 for client NCHAR, and adds 2 for a
// database NCHAR value. Client CHAR with database NCHAR gives 6, both NCHAR gives 7. LONG_CHAR
// counts as CHAR on either side.
CSConverter *ConnectionConverterSet::OutgoingFor(int client_kind, int db_kind) {
    int index;
    if (client_kind == CONN_KIND_CHAR || client_kind == CONN_KIND_LONG_CHAR)
        index = 4;
    else if (client_kind == CONN_KIND_NCHAR)
        index = 5;
    else
        return nullptr;
    if (db_kind == CONN_KIND_NCHAR)
        index += 2;
    else if (db_kind != CONN_KIND_CHAR && db_kind != CONN_KIND_LONG_CHAR)
        return nullptr;
    CSConverter *h = &holders_[index];
    CharsetConverterBase *c = h->converter();
    // Null tells the caller to send the bytes unchanged; is_identity below reads a null holder the
    // same way.
    if (c == nullptr || c->IsIdentity()) return nullptr;
    return h;
}

void ConnectionConverterSet::Close() {
    for (CSConverter &h : holders_) h.Close();
}

// ---- checking and converting values ---------------------------------------

static bool is_identity(CSConverter *holder) {
    return holder == nullptr || holder->converter() == nullptr ||
           (holder->converter()->IsIdentity() && holder->converter()->valid);
}

bool conn_check_charset_conversion(a_conn_charset *conn, int result, CSConverter *holder) {
    CharsetConverterBase *c = holder ? holder->converter() : nullptr;
    if (c == nullptr || !c->valid) {
        // An invalid converter may lack its source or target, so either name may be empty in the
        // message.
        err_raise2(ERR_BAD_CONVERTER, c && c->source ? c->source->name() : "", c && c->target ? c->target->name() : "");
        return false;
    }
    const char *src = c->source->name();
    const char *dst = c->target->name();
    char setting = conn ? conn->on_conversion_failure : 'e';
    // Results from kConvFailed up are raised whatever the setting, even where bad characters are
    // ignored, because no usable value came out.
    if (result >= kConvFailed) {
        err_raise2(ERR_CHARSET_CONVERSION_FAILED, src, dst);
        return false;
    }
    // The result names the problem when it stopped the conversion; otherwise
    // the flags do, and the unmappable flag wins because a substituted
    // unmappable character also sets the malformed-substitution flag.
    bool bad, unmappable;
    if (result == kConvMalformed || result == kConvTruncated || result == kConvUnmappable) {
        unmappable = result == kConvUnmappable;
        bad = !unmappable;
    } else {
        unmappable = (c->status & kCsUnmappable) != 0;
        bad = !unmappable && (c->status & (kCsMalformed | kCsTruncated)) != 0;
    }
    if (setting == 'e' || setting == 'w') {
        if (bad)
            err_raise2(setting == 'e' ? ERR_BAD_CHAR_DATA : WARN_BAD_CHAR_DATA, src, dst);
        else if (unmappable)
            err_raise2(setting == 'e' ? ERR_UNMAPPABLE_CHAR : WARN_UNMAPPABLE_CHAR, src, dst);
    }
    // Also reached after an error was raised under 'e'. A caller that must not go on with a
    // questionable value has to test err_pending() as well, as conn_send_value_converted does.
    return true;
}

// Reads `length` bytes of a long value from the client into `out`.
static bool read_from_client(ConnPresentation *pres, UTOStream *out, uint32_t length) {
    uint8_t piece[kClientPiece];
    while (length > 0) {
        unsigned want = length < kClientPiece ? length : kClientPiece;
        unsigned got = pres->ReadValueBytes(piece, want);
        // 0 is a failure. A count above the request is refused too, since it would run past the
        // piece and make the unsigned length wrap below.
        if (got == 0 || got > want) return false;
        if (ut_write_inline(out, piece, got) != got) return false;
        length -= got;
    }
    return true;
}

static bool read_from_client_converted(a_conn_charset *conn, UTOStream *out, CSConverter *holder, uint32_t length) {
    holder->converter()->Reset();
    CSConvOStream conv(holder, out);
    uint8_t piece[kClientPiece];
    while (length > 0) {
        unsigned want = length < kClientPiece ? length : kClientPiece;
        unsigned got = conn->presentation->ReadValueBytes(piece, want);
        if (got == 0 || got > want) return false;
        conv.Write(piece, got);
        length -= got;
        if (conv.worst_status > kConvTruncated) break;
        // A target that failed (memory exhausted) loses the value.
        if (conv.Failed() && conv.worst_status == 0) return false;
    }
    // Only a value read to its end gets the final flush; after an early stop the converter has not
    // seen the value's real end.
    if (length == 0) conv.Flush(true);
    if (conv.Failed() && conv.worst_status == 0 && length != 0) return false;
    return conn_check_charset_conversion(conn, conv.worst_status, holder);
}

a_dbstr *conn_value_from_client(a_conn_charset *conn, const uint8_t *bytes, uint32_t length, uint32_t domain,
                                CSConverter *holder) {
    if (length == CONN_LONG_VALUE_MARK) {
        uint32_t real = 0;
        if (conn->presentation == nullptr || !conn->presentation->ReadLongLength(&real)) {
            err_raise(ERR_COMM_ERROR);
            return nullptr;
        }
        // The largest length is refused first, because real + 1 would wrap to 0. With the extra
        // byte, an unconverted value fits without growing; a converted one may still grow through
        // Drain.
        a_dbstr *v = real == UINT32_MAX ? nullptr : dbstr_new_temp(domain, real + 1);
        if (v == nullptr) {
            err_raise(ERR_NO_MEMORY);
            return nullptr;
        }
        bool ok;
        {
            DbStrOStream out(v);
            ok = is_identity(holder) ? read_from_client(conn->presentation, &out, real)
                                     : read_from_client_converted(conn, &out, holder, real);
            // Close stores the final length in v, and the block ends the stream before v can be
            // released below.
            out.Close();
        }
        if (!ok) {
            dbstr_release(v);
            err_raise(ERR_COMM_ERROR);
            return nullptr;
        }
        return v;
    }
    if (length > CONN_SHORT_VALUE_MAX) return nullptr;
    if (is_identity(holder)) return dbstr_new_temp_from_bytes(bytes, length, domain);
    uint8_t converted[kShortBuffer];
    size_t out_len = 0;
    int r = holder->ConvertBuffer(converted, sizeof converted, &out_len, bytes, length);
    // A full buffer would cut the value: count it as a failed conversion.
    if (r == kConvOutputFull) r = kConvFailed;
    if (!conn_check_charset_conversion(conn, r, holder)) return nullptr;
    a_dbstr *v = dbstr_new_temp_from_bytes(converted, uint32_t(out_len), domain);
    if (v == nullptr) err_raise(ERR_NO_MEMORY);
    return v;
}

// Needs a holder with a converter, and no error pending on entry: an older error would skip the
// final flush and the check. After an interrupt or a conversion error the result is still
// returned, not null, so the caller must test err_pending() and release it.
a_dbstr *conn_convert_long_value(a_conn_charset *conn, const a_dbstr *value, CSConverter *holder) {
    a_dbstr *result = dbstr_new_temp(value->domain, 255);
    if (result == nullptr) {
        err_raise(ERR_NO_MEMORY);
        return nullptr;
    }
    DbStrIStream in(value, 0);
    DbStrOStream out(result);
    {
        holder->converter()->Reset();
        CSConvOStream conv(holder, &out);
        uint32_t left = value->length;
        while (left > 0 && !conv.Failed()) {
            // 40000 bytes go as 16384, 16384 and 7232, with a cancel check after the first two
            // pieces. None follows the last, as the work is then done.
            unsigned piece = left < kLongPiece ? left : kLongPiece;
            in.CopyTo(&conv, piece);
            left -= piece;
            if (left > 0 && wrk_check_cancel(1)) {
                err_raise(ERR_INTERRUPTED);
                break;
            }
        }
        if (!err_pending()) conv.Flush(true);
        int worst = conv.worst_status;
        // An output that failed without a conversion error lost bytes.
        if (conv.Failed() && worst == 0 && out.Failed()) worst = kConvFailed;
        if (!err_pending()) conn_check_charset_conversion(conn, worst, holder);
        conv.SetError();  // nothing more is flushed when it goes
    }
    // Comes after the block because conv writes into out until it is gone; only then is the length
    // final.
    out.Close();
    return result;
}

int conn_send_value_converted(a_conn_charset *conn, const a_conn_column *column, const a_dbstr *value,
                              int transfer_type, uint32_t limit, void *arg, CSConverter *holder) {
    a_dbstr *converted = nullptr;
    if (!is_identity(holder)) {
        converted = conn_convert_long_value(conn, value, holder);
        // An interrupted or failed conversion may leave a partial value, which is released here
        // and never sent.
        if (converted == nullptr || err_pending()) {
            dbstr_release(converted);
            return 0;
        }
        value = converted;
    }
    // Taken after the conversion, so the announced length, and the limit below, count bytes in the
    // client's character set.
    uint32_t announced = value->length;
    // A CHAR(10) column holding 3 bytes is announced as 10 under these conditions, while count
    // stays at most 3. A value longer than its declared length keeps its own length.
    if (column != nullptr && column->domain == DB_DOMAIN_CHAR && conn->connection != nullptr &&
        opt_get(&conn->connection->options, OPT_ANSI_BLANKS) != 0 && (transfer_type == 7 || transfer_type == 8) &&
        column->declared_length > announced)
        announced = column->declared_length;
    DbStrIStream in(value, 0);
    // The limit cuts only the bytes sent: 500 bytes with a limit of 200 give count 200 and still
    // announce 500.
    uint32_t count = value->length < limit ? value->length : limit;
    int r = conn->presentation->SendValue(&in, transfer_type, count, announced, arg);
    // Released only after the send, which reads from it. The caller's own value is never freed
    // here, as converted is null when nothing was converted.
    dbstr_release(converted);
    return r;
}
