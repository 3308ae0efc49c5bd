// The AppConnect exchange on a server connection: the record check, its
// arrival in the packet dispatch, the accepting side's reply, the connecting
// side's exchange and what both sides apply afterwards (packet size, piece
// mode), and the reply values the login step decides.
#include "engine/net/strm_appconnect.h"

#include <string.h>

#include "engine/net/strm_hooks.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_sconn.h"
#include "utils/containers/mem_alloc.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/msg_output.h"
#include "utils/unix/clock.h"

namespace {

// Carries the connection-setup record through both ends of a connection. On arrival the record is
// unscrambled, copied into memory kept in appconnect, and announced through the notifier. The
// accepting side checks it, builds an answer with strm_appconnect_fill_reply and sends that with
// send_appconnect_reply; the connecting side does its half in receive, which sends the request and
// waits for appconnect to be filled. The check has to come before the fill, which reads fixed
// offsets without testing them. Both sides end by applying packet size, compression and piece
// mode, and raise the state to 2.
enum : uint32_t { MSG_NOT_SCRAMBLED_DEBUG = 10367, MSG_NOT_SCRAMBLED = 7762, MSG_NO_COMPRESSION = 9711 };

uint16_t u16(const uint8_t *r, uint32_t at) { return uint16_t(r[at] | r[at + 1] << 8); }
int16_t i16(const uint8_t *r, uint32_t at) { return int16_t(u16(r, at)); }
uint32_t u32(const uint8_t *r, uint32_t at) { return uint32_t(u16(r, at)) | uint32_t(u16(r, at + 2)) << 16; }
void put16(uint8_t *r, uint32_t at, uint32_t v) {
    r[at] = uint8_t(v);
    r[at + 1] = uint8_t(v >> 8);
}
void put32(uint8_t *r, uint32_t at, uint32_t v) {
    put16(r, at, v);
    put16(r, at + 2, v >> 16);
}

// A character field holds a NUL, and only NULs after the first one.
bool field_sound(const uint8_t *r, uint32_t at, uint32_t width) {
    uint32_t i = 0;
    while (i < width && r[at + i] != 0) ++i;
    if (i == width) return false;
    // Starts at the first NUL, so a field with a stray letter after its terminator fails as well.
    for (; i < width; ++i)
        if (r[at + i] != 0) return false;
    return true;
}

// The record length a sub-version's fields need.
uint32_t layout_size(uint32_t sub_version) {
    // Sub-versions 2 to 5 need just 75 bytes here: their character set field ends at 44 + 31 = 75,
    // and the language field is checked from sub-version 6 on.
    return sub_version >= 10 ? AC_SIZE_V10 : sub_version >= 6 ? AC_SIZE_V2 : AC_SIZE_V1;
}

// Answers null for a sound record, else the text of the first rule broken. Each size test stands
// before the reads that depend on it, so the order matters. relaxed drops the exact length
// comparisons but not the test that the received bytes cover the fields.
const char *check_record(const uint8_t *r, uint32_t size, bool relaxed) {
    if (size < 2) return "AppConnect Packet too small";
    uint32_t length = u16(r, AC_LENGTH);
    if (!relaxed && length != size) return "AppConnect size doesn't match";
    if (length < AC_SIZE_V1 || size < AC_SIZE_V1) return "AppConnect Packet too small";
    uint32_t major = r[AC_MAJOR], sub = u16(r, AC_SUB_VERSION);
    if (major < 2) return "Streams major version too small";
    if (!relaxed && major == 2) {
        // Sub-version 0 and those above 10 give 0, meaning no exact length is demanded;
        // layout_size still sets their minimum.
        uint32_t want = sub == 1 ? AC_SIZE_V1 : (sub >= 2 && sub <= 9) ? AC_SIZE_V2 : sub == 10 ? AC_SIZE_V10 : 0;
        if (want && length != want) return "Major version and app connect size don't match";
    }
    // Every sub-version, and every major version, must hold the fields it
    // uses within the bytes received.
    if (size < layout_size(sub)) return "Major version and app connect size don't match";
    uint32_t packet = u16(r, AC_MAX_PACKET);
    if (packet < STRM_MIN_PACKET || packet > STRM_MAX_PACKET) return "Max packet size invalid";
    uint32_t db = r[AC_DB_VERSION];
    if (db < 6 || db > 19) return "DB Version invalid";
    if (sub > 1 && !field_sound(r, AC_CHARSET, 31)) return "Charset corrupted";
    if (sub > 9 && !field_sound(r, AC_CHARSET_FULL, 51)) return "Charset (extra) corrupted";
    if (sub > 5 && !field_sound(r, AC_LANGUAGE, 31)) return "Language corrupted";
    if (sub > 9 && !field_sound(r, AC_LANGUAGE_MORE, 21)) return "Language (extra) corrupted";
    return nullptr;
}

int default_charset_status(const char *name) {
    return cs_find_charset(name, kSchemeAny) || cs_name_is_unset(name) ? AC_ACCEPTED : AC_BAD_CHARSET;
}

}  // namespace

bool strm_check_appconnect(c_strm_sconn *connection, const uint8_t *record, uint32_t size, bool relaxed) {
    // A null record fails as too small, and a null connection merely loses the debug text.
    const char *failure = record ? check_record(record, size, relaxed) : "AppConnect Packet too small";
    if (failure && connection) strm_debug_text(connection->debug_target, failure);
    return failure == nullptr;
}

void strm_appconnect_charset(const uint8_t *r, uint32_t size, char *name, size_t name_size) {
    if (name_size == 0) return;
    name[0] = '\0';
    if (size < AC_SIZE_V1) return;
    uint32_t sub = u16(r, AC_SUB_VERSION);
    // The size test sends a short record back to the legacy field: major version 3 with 106 bytes
    // is read at offset 44, as offset 127 would lie past its end.
    bool full = (r[AC_MAJOR] > 2 || sub > 9) && size >= AC_SIZE_V10;
    uint32_t at = full ? AC_CHARSET_FULL : AC_CHARSET, width = full ? 51 : 31;
    uint32_t n = 0;
    while (n < width && r[at + n] != 0 && n + 1 < name_size) {
        name[n] = char(r[at + n]);
        ++n;
    }
    name[n] = '\0';
}

// Goes on filling fields after a refusal, so a refused client still gets a full record with the
// reason in AC_STATUS. The reply buffer needs room for AC_MAX_REPLY bytes whatever the request's
// length, because all of them are cleared.
uint32_t strm_appconnect_fill_reply(const strm_appconnect_policy *p, const uint8_t *q, uint32_t size, uint8_t *reply) {
    // The smallest of the stated length, the received size and 178; it also decides below which of
    // the longer fields are written.
    uint32_t length = u16(q, AC_LENGTH);
    if (length > size) length = size;
    if (length > AC_MAX_REPLY) length = AC_MAX_REPLY;
    memset(reply, 0, AC_MAX_REPLY);
    uint8_t status = 0xFF;  // the first condition found stands
    auto fail = [&](uint8_t code) {
        if (status == 0xFF) status = code;
    };

    put16(reply, AC_LENGTH, length);
    uint32_t kind = u16(q, AC_KIND);
    bool mirror = kind == 6;
    if (!(kind == 0 || (kind >= 2 && kind <= 5) || kind == 6) || (mirror && !p->mirroring)) fail(AC_BAD_KIND);
    uint8_t major = q[AC_MAJOR];
    if (major > 2) {
        fail(AC_MAJOR_TOO_HIGH);
        major = 2;
    }
    reply[AC_MAJOR] = major;
    put16(reply, AC_KIND, mirror ? 6 : 1);
    reply[AC_DB_VERSION] = AC_SERVER_DB_VERSION;
    reply[AC_BYTE7] = 0;

    // Encryption: the kind asked for when allowed, RSA TLS for FIPS RSA TLS,
    // simple for none, else the server's first configured level.
    uint32_t wanted = q[AC_ENCRYPTION];
    // The k < 32 test keeps the shift defined, since the byte taken from the request can be as
    // high as 255.
    auto allowed = [&](uint32_t k) { return k < 32 && (p->allowed_kinds & (1u << k)) != 0; };
    uint32_t chosen;
    bool fallback = false;
    if (allowed(wanted))
        chosen = wanted;
    else if (wanted == 4 && allowed(3))
        chosen = 3;
    else if (wanted == 0 && allowed(1))
        chosen = 1;
    else {
        chosen = uint32_t(p->first_level_kind);
        fallback = true;
    }
    // Matters after the fallback, as the other branches choose a kind already found allowed: it
    // catches a first level whose bit is not in allowed_kinds.
    if (chosen >= 2 && chosen <= 4 && !allowed(chosen)) fail(AC_NO_ENCRYPTION_LEVEL);
    // With kind 1 alone allowed and configured first, a request for kind 2 is accepted with kind 1
    // at DB version 7, but gets AC_DB_VERSION_TOO_HIGH at version 10.
    if (fallback && q[AC_DB_VERSION] > 7) fail(AC_DB_VERSION_TOO_HIGH);
    put16(reply, AC_ENCRYPTION, chosen);

    uint32_t flags = u32(q, AC_FLAGS);
    if ((flags & AC_FLAG_CRYPTO_IMPL) && q[AC_CRYPTO_ID] != 0 && q[AC_CRYPTO_ID] != uint8_t(p->crypto_impl_id))
        fail(AC_BAD_KIND);
    // A connection refused already is not switched to TLS.
    if (chosen >= 2 && chosen <= 4 && p->apply_encryption && status == 0xFF) {
        // Acts while the reply is still being filled, so filling twice for one request would apply
        // the encryption twice. A nonzero result becomes the reply status.
        int r = p->apply_encryption(p->context, int(chosen));
        if (r) fail(uint8_t(r));
    }

    // Liveness: the request's, or the server's when negative; at least 30
    // unless 0; stretched when many clients are connected.
    int32_t live = i16(q, AC_LIVENESS);
    if (live < 0) live = p->liveness < 0 ? AC_DEFAULT_LIVENESS : p->liveness;
    if (live != 0 && live < 30) live = 30;
    if (p->client_connections > 199 && live > 0) {
        // Values under 120 are raised first: 60 seconds with 250 clients gives 120 * 1.25 = 150.
        // The cap is the largest value the signed 16-bit field holds.
        double stretched = double(live < 120 ? 120 : live) * (double(p->client_connections) / 1000.0 + 1.0);
        live = stretched > 32767.0 ? 32767 : int32_t(stretched);
    }
    put16(reply, AC_LIVENESS, uint32_t(live));
    put32(reply, AC_TOKEN1, u32(q, AC_TOKEN1));
    put32(reply, AC_TOKEN2, u32(q, AC_TOKEN2));
    uint32_t sub = u16(q, AC_SUB_VERSION);
    put16(reply, AC_SUB_VERSION, sub < 11 ? sub : 11);
    uint32_t packet = u16(q, AC_MAX_PACKET);
    packet = packet < STRM_MIN_PACKET ? STRM_MIN_PACKET : packet > STRM_MAX_PACKET ? STRM_MAX_PACKET : packet;
    put16(reply, AC_MAX_PACKET, packet);

    uint32_t out_flags = flags & AC_FLAG_TAKE_SERVER_SIZE;
    // A client that cannot decompress is not offered compression, even when the policy forces it.
    if (flags & AC_FLAG_CAN_DECOMPRESS) {
        out_flags |= AC_FLAG_CAN_DECOMPRESS;
        if (((flags & AC_FLAG_COMPRESS) || p->force_compression) && p->has_peer_address && p->compression_available)
            out_flags |= AC_FLAG_COMPRESS;
    }
    if (flags & AC_FLAG_CRYPTO_IMPL) {
        out_flags |= AC_FLAG_CRYPTO_IMPL;
        reply[AC_CRYPTO_ID] = uint8_t(p->crypto_impl_id);
        reply[AC_CRYPTO_VERSION] = uint8_t(p->crypto_impl_version);
    }
    put32(reply, AC_FLAGS, out_flags);
    uint32_t threshold = u16(q, AC_THRESHOLD);
    put16(reply, AC_THRESHOLD, threshold ? threshold : p->default_threshold);
    // Sub-versions up to 5 are treated like a request holding -1, which selects the server's idle
    // time.
    int32_t idle = sub > 5 ? i16(q, AC_IDLE) : -1;
    put16(reply, AC_IDLE, uint32_t(idle != -1 ? idle : p->idle_minutes));
    put16(reply, AC_BUILD, AC_SERVER_BUILD);
    reply[AC_BYTE34] = 1;

    // Character set fields as asked; the language the server chose, split
    // 30 + 20 characters.
    memcpy(reply + AC_CHARSET, q + AC_CHARSET, 31);
    if (length >= AC_SIZE_V10) memcpy(reply + AC_CHARSET_FULL, q + AC_CHARSET_FULL, 51);
    const char *language = p->language ? p->language : "";
    size_t n = strlen(language);
    // At most 30 of the 31 bytes are written, so a zero from the memset ends the text. In a
    // 178-byte reply a 35-character name puts 30 characters here and 5 in AC_LANGUAGE_MORE.
    if (length >= AC_SIZE_V2) memcpy(reply + AC_LANGUAGE, language, n < 30 ? n : 30);
    if (length >= AC_SIZE_V10 && n > 30) memcpy(reply + AC_LANGUAGE_MORE, language + 30, n - 30 < 20 ? n - 30 : 20);
    if (sub > 1) {
        char name[52];
        strm_appconnect_charset(q, size, name, sizeof name);
        int cs = p->charset_status ? p->charset_status(p->context, name) : default_charset_status(name);
        if (cs) fail(uint8_t(cs));
    }
    reply[AC_STATUS] = status == 0xFF ? AC_ACCEPTED : status;
    return length;
}

// ---- on the connection ----

void c_strm_sconn::appconnect_arrived(c_strm_buffer *b, uint8_t *packet, uint32_t length) {
    // The buffer b is used up here: each path releases it or hands it to refuse_packet.
    uint8_t status = packet[1];
    if (!(status & STRM_ST_SCRAMBLED)) {
        if (strm_debug_on(debug_target))
            strm_msg_conn(debug_target, MSG_NOT_SCRAMBLED_DEBUG, connection_number);
        else
            strm_msg_conn(debug_target, MSG_NOT_SCRAMBLED);
        release_buffer(b);
        terminate(STRM_TERM_ORDERLY);
        return;
    }
    // One exchange per connection, never on a TDS one: a second record
    // would replace the one the engine reads. A packet without its length
    // byte holds no record.
    if (appconnect || protocol == PROTO_TDS || length < 5) {
        refuse_packet(b, length, length);
        return;
    }
    strm_packet_scramble(packet, length, true);
    uint32_t size = length - 5;
    // A packet of exactly 5 bytes holds an empty record. One byte is allocated even so, because a
    // non-null appconnect is the sign that a record has arrived.
    uint8_t *record = static_cast<uint8_t *>(mem_try_alloc(size ? size : 1));
    if (!record) {
        release_buffer(b);
        terminate(STRM_TERM_ORDERLY);
        return;
    }
    memcpy(record, packet + 5, size);
    // The record is not checked yet, so one too short to hold the field counts as kind 0 instead
    // of being read past its end.
    uint32_t kind = size >= AC_KIND + 2 ? u16(record, AC_KIND) : 0;
    if (kind == 6) {
        protocol = PROTO_MIRROR;
        flags_a |= A_MIRROR;
    } else {
        if (kind == 7) flags_a |= A_KIND7;
        protocol = PROTO_CMDSEQ;
    }
    appconnect = record;
    appconnect_size = size;
    if (pres_factory && !presentation) presentation = pres_factory(this, protocol);
    release_buffer(b);
    flags_a |= A_BOUNDARY;
    // Signalled last, so that whoever wakes finds the record, its size and the protocol in place.
    if (notifier) notifier->event(STRM_EVENT_APPCONNECT);
}

void c_strm_sconn::set_piece_mode(int major, int sub_version) {
    (void)major;
    long_state.large_pieces = sub_version > 9 ? 1 : 0;
}

void c_strm_sconn::set_packet_size(uint16_t size) {
    if (free_list && free_list->ordered) free_list->switch_parent(free_list->ordered->find(size, true));
    buffer_size = size;
    flags_c |= C_SIZE_CHANGED;
}

// Returns 0 when done, 1 when no packet could be set up, and 2 for a record that is too short or a
// failed sync_point; each failure closes the connection. Adjustments are made in the packet's
// copy, so the caller's reply keeps its old values.
int c_strm_sconn::send_appconnect_reply(const uint8_t *reply, uint32_t length) {
    if (length > AC_MAX_REPLY) length = AC_MAX_REPLY;
    if (length < AC_SIZE_V1) {
        close(false);
        return 2;
    }
    peer_token = uint64_t(u32(reply, AC_TOKEN1)) | uint64_t(u32(reply, AC_TOKEN2)) << 32;
    uint8_t *p = nullptr;
    if (start_packet(STRM_PKT_APPCONNECT, 1) != 0 || do_send_raw(length + 1, STRM_PKT_APPCONNECT, &p) != STRM_OK) {
        close(false);
        return 1;
    }
    p[0] = uint8_t(length);
    uint8_t *r = p + 1;
    memcpy(r, reply, length);
    if (u16(r, AC_LENGTH) > AC_MAX_REPLY) put16(r, AC_LENGTH, AC_MAX_REPLY);
    uint32_t flags = u32(r, AC_FLAGS);
    uint32_t size = u16(r, AC_MAX_PACKET);
    if (flags & AC_FLAG_TAKE_SERVER_SIZE) {
        put16(r, AC_MAX_PACKET, buffer_size);
    } else if (size < buffer_size) {
        limit_packet_size(uint16_t(size));
    } else if (size > buffer_size) {
        set_packet_size(uint16_t(size));
    }
    if (flags & AC_FLAG_COMPRESS) {
        // With a 4096-byte packet the limit is 16384 / 5 = 3276, so a threshold of 4000 goes out
        // as 3276.
        uint32_t limit = 4 * uint32_t(u16(r, AC_MAX_PACKET)) / 5;
        if (u16(r, AC_THRESHOLD) > limit) put16(r, AC_THRESHOLD, limit);
        // Has to run before sync_point: when setup fails, the flag can still be taken out of the
        // outgoing record, so the other side does not turn compression on alone.
        if (!compression_setup(int32_t(u16(r, AC_THRESHOLD)))) {
            strm_msg_log(MSG_NO_COMPRESSION);
            put32(r, AC_FLAGS, flags & ~uint32_t(AC_FLAG_COMPRESS));
        }
    }
    set_piece_mode(r[AC_MAJOR], u16(r, AC_SUB_VERSION));
    if (sync_point() != STRM_OK) {
        close(false);
        return 2;
    }
    raise_state(2);
    return 0;
}

// Blocks until a reply, an error or the time-out. A result of 0 means a well-formed reply came,
// not that the login was accepted: AC_STATUS is not looked at here, so the caller must read it
// from reply.
int c_strm_sconn::receive(const uint8_t *request, uint32_t length, uint8_t *reply, uint32_t reply_size,
                          uint32_t timeout_s) {
    if (state.load() > 1) return 5;
    if (length < AC_SIZE_V1 || length > 255) return 2;
    uint8_t *p = nullptr;
    if (start_packet(STRM_PKT_APPCONNECT, 1) != 0 || do_send_raw(length + 1, STRM_PKT_APPCONNECT, &p) != STRM_OK)
        return 1;
    p[0] = uint8_t(length);
    uint8_t *r = p + 1;
    memcpy(r, request, length);
    if (protocol == PROTO_TDS || !port || !port->needs_liveness()) put16(r, AC_LIVENESS, 0);
    uint32_t token1 = u32(r, AC_TOKEN1), token2 = u32(r, AC_TOKEN2);
    if (sync_point() != STRM_OK) return 2;

    uint64_t deadline = clock_read_ms() + uint64_t(timeout_s) * 1000;
    const uint8_t *got = nullptr;
    uint32_t got_size = 0;
    for (;;) {
        bool items;
        {
            c_strm_lock_guard g(conn_lock);
            items = !received.empty() || recv_packet;
            got = appconnect;
            got_size = appconnect_size;
        }
        // Tested before the error and time-out cases, so a record that came in along with other
        // packets or right at the deadline still counts.
        if (got) break;
        if (items || state.load() > 4) {
            error_report("sconn::receive", STRM_ERROR);
            return 3;
        }
        uint64_t now = clock_read_ms();
        if (now >= deadline) {
            // No reply within the connect time-out.
            error_report("sconn::receive", 4);
            return 4;
        }
        // Rounded up: 1500 ms left gives 2 seconds, and 1 ms gives 1 rather than 0.
        uint64_t left_s = (deadline - now + 999) / 1000;
        if (!notifier || !notifier->wait_signal(uint32_t(left_s < 300 ? left_s : 300))) {
            error_report("sconn::receive", STRM_WAIT_ENDED);
            return 3;
        }
    }
    if (!strm_check_appconnect(this, got, got_size, false)) {
        error_report("StrmVerifyAppConnectPkt", STRM_ERROR);
        return 3;
    }
    uint32_t n = got_size < reply_size ? got_size : reply_size;
    // Copied before the token test, so reply is already written when that test fails.
    memcpy(reply, got, n);
    if (n >= AC_LIVENESS + 2 && i16(reply, AC_LIVENESS) < 0) put16(reply, AC_LIVENESS, AC_DEFAULT_LIVENESS);
    if (u32(got, AC_TOKEN1) != token1 || u32(got, AC_TOKEN2) != token2) {
        error_report("StrmVerifyAppConnectPkt2", STRM_ERROR);
        return 3;
    }
    peer_token = uint64_t(token1) | uint64_t(token2) << 32;
    uint32_t size = u16(got, AC_MAX_PACKET);
    if (size < buffer_size)
        limit_packet_size(uint16_t(size));
    else if (size > buffer_size)
        set_packet_size(uint16_t(size));
    // The accepting side has already announced compression, so a failed setup cannot be withdrawn
    // here and ends the call before the state is raised.
    if ((u32(got, AC_FLAGS) & AC_FLAG_COMPRESS) && !compression_setup(int32_t(u16(got, AC_THRESHOLD)))) return 6;
    set_piece_mode(got[AC_MAJOR], u16(got, AC_SUB_VERSION));
    raise_state(2);
    // The engine dump, when one is configured (the protocol is known now).
    open_dump(nullptr);
    return 0;
}
