// Discovery packets: defaults, the reply made from a request, encoding and
// decoding of both framings.
#include "engine/net/strm_broadcast_pkt.h"

#include <string.h>

#include "engine/net/ip_address.h"
#include "utils/containers/mem_alloc.h"

namespace {
// Turns discovery packets into bytes and back. A packet is a header, either a text tag with an
// optional name or a fixed 32-byte TDS header, which may be followed by a block of items, each a
// type byte, a length byte and a value. The bit mask items ties the parts together: setters mark
// bits, encoded_length and encode walk the same bits, and strm_read_broadcast clears the mask and
// marks what it finds. The encoded form is cached, so fields should be set before the first call
// of encoded_size or encoded_bytes, or discard_encoding called after a change.
const char kTextRequest[] = "STRMBROAD";
const char kTextResponse[] = "STRMBRESP";
const char kLegacyRequest[] = "_OV60SPXBROAD_";
const char kLegacyResponse[] = "_OV60SPXBRESP_";
const char kTdsTag[] = "CONNECTIONLESS_TDS";
// The TDS header adds up as 8 bytes of packet header, 1 for the tag length, 18 for the tag, 4 for
// the TDS value and 1 for the reply mark: 32.
constexpr uint32_t kTagLength = 9, kLegacyTagLength = 14, kTdsTagLength = 18, kTdsHeader = 32;
// One length byte carries a text item: at most 254 characters and the NUL.
constexpr uint32_t kTextMax = 254;

// Bit numbers are the item types used on the wire, so bit 9 here means an item whose type byte is
// 9.
uint32_t default_items(int kind) {
    switch (kind) {
    case STRM_BCAST_TEXT_REQUEST:
        return 1u << 0 | 1u << 1 | 1u << 3 | 1u << 4 | 1u << 7 | 1u << 9;
    case STRM_BCAST_TEXT_RESPONSE:
    case STRM_BCAST_TDS_REQUEST:
    case STRM_BCAST_TDS_RESPONSE:
        return 1u << 0 | 1u << 1 | 1u << 3 | 1u << 4 | 1u << 7;
    default:
        return 0;
    }
}

// A negative length means the text is NUL-terminated; otherwise the copy stops at the length or at
// an earlier NUL. Longer text is cut to kTextMax without notice.
char *copy_text(const char *text, int length) {
    if (!text) return nullptr;
    size_t n = length < 0 ? strlen(text) : strnlen(text, size_t(length));
    if (n > kTextMax) n = kTextMax;
    return mem_strndup(text, uint32_t(n));
}

void replace(char *&field, const char *text, int length) {
    // Copied before the old value is freed, so text may point into the field being replaced. A
    // failed copy leaves the field null.
    char *copy = copy_text(text, length);
    mem_free(field);
    field = copy;
}

// Numbers are big-endian here, unlike those of the AppConnect record.
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

const char *text_tag(int kind, int legacy) {
    if (kind == STRM_BCAST_TEXT_REQUEST) return legacy ? kLegacyRequest : kTextRequest;
    return legacy ? kLegacyResponse : kTextResponse;
}

bool starts_with(const uint8_t *data, uint32_t length, const char *tag, uint32_t n) {
    return length >= n && memcmp(data, tag, n) == 0;
}
}  // namespace

// ---- c_strm_pkt ----

c_strm_pkt::~c_strm_pkt() { discard_encoding(); }

uint32_t c_strm_pkt::encoded_size() {
    // A size of 0 stands for "not computed yet".
    if (size_ == 0) size_ = encoded_length();
    return size_;
}

const uint8_t *c_strm_pkt::encoded_bytes() {
    if (bytes_) return bytes_;
    uint32_t n = encoded_size();
    // The packet keeps ownership of these bytes, and discard_encoding frees them. If the
    // allocation fails the caller gets null, and a later call tries again.
    bytes_ = static_cast<uint8_t *>(mem_try_alloc(n ? n : 1));
    if (bytes_) encode(bytes_);
    return bytes_;
}

void c_strm_pkt::discard_encoding() {
    mem_free(bytes_);
    bytes_ = nullptr;
    size_ = 0;
}

// ---- c_strm_broadcast_pkt ----

c_strm_broadcast_pkt::c_strm_broadcast_pkt(int kind_, const char *name_, int legacy_)
    : kind(kind_), version(kind_ == STRM_BCAST_TEXT_REQUEST ? 1 : 5), legacy(legacy_), items(default_items(kind_)) {
    name = copy_text(name_, -1);
}

// Despite its signature this makes the reply to a request, not a copy: the kind becomes a
// response, and the texts, port and identity are not taken over. The request's item mask is kept,
// so the same items are sent back, and those values have to be set afterwards.
c_strm_broadcast_pkt::c_strm_broadcast_pkt(const c_strm_broadcast_pkt &request)
    : c_strm_pkt(),
      item3(2),
      item4(request.item4),
      kind(request.kind == STRM_BCAST_TDS_REQUEST ? STRM_BCAST_TDS_RESPONSE : STRM_BCAST_TEXT_RESPONSE),
      tds_value(1),
      version(request.version),
      item5(0),
      item7(request.item7),
      legacy(request.legacy),
      items(request.items) {
    if (request.version == 1 && request.has(STRM_BI_3)) version = 5;
}

c_strm_broadcast_pkt::~c_strm_broadcast_pkt() {
    mem_free(name);
    mem_free(wanted_name);
    mem_free(address_text);
    mem_free(database);
}

// Marks no item, because the name also belongs to the text header, and leaves a cached encoding as
// it is.
void c_strm_broadcast_pkt::set_name(const char *text, int length) { replace(name, text, length); }

void c_strm_broadcast_pkt::set_wanted_name(const char *text, int length) {
    replace(wanted_name, text, length);
    mark(STRM_BI_WANTED);
}

void c_strm_broadcast_pkt::set_address_text(const char *text, int length) {
    replace(address_text, text, length);
    mark(STRM_BI_ADDRESS);
}

void c_strm_broadcast_pkt::set_address_text(const IPAddress &address) {
    char text[60];
    // An address that cannot be formatted is stored as an empty text, and the item is marked all
    // the same.
    if (!address.Format(text, sizeof text, 0, 1)) text[0] = 0;
    set_address_text(text, -1);
}

void c_strm_broadcast_pkt::set_database(const char *text, int length) {
    replace(database, text, length);
    mark(STRM_BI_DATABASE);
}

void c_strm_broadcast_pkt::set_address_port(uint32_t host_order_ipv4, uint16_t value) {
    IPAddress a(host_order_ipv4);
    set_address_text(a);
    port = value;
    mark(STRM_BI_PORT);
}

void c_strm_broadcast_pkt::set_item5(uint16_t value) {
    item5 = value;
    mark(STRM_BI_5);
}

void c_strm_broadcast_pkt::set_identity(const uint8_t id[16]) {
    memcpy(identity, id, 16);
    identity_set = 1;
    mark(STRM_BI_IDENTITY);
}

uint32_t c_strm_broadcast_pkt::header_length() const {
    if (kind == STRM_BCAST_TDS_REQUEST || kind == STRM_BCAST_TDS_RESPONSE) return kTdsHeader;
    uint32_t n = legacy ? kLegacyTagLength : kTagLength;
    // The name counts with its NUL: "SRV1" makes 9 + 5 = 14 bytes, or 14 + 5 = 19 with the legacy
    // tag. Without a name not even the NUL is sent.
    if (name) n += uint32_t(strlen(name)) + 1;
    return n;
}

// Has to agree with what write_item stores, or the buffer sized from it would not fit. Texts count
// their NUL, and the 254-character cap keeps the result within the one length byte.
uint32_t c_strm_broadcast_pkt::item_length(int item) const {
    auto text = [](const char *t) { return t ? uint32_t(strlen(t)) + 1 : 0u; };
    switch (item) {
    case STRM_BI_NAME:
        return text(name);
    case STRM_BI_ADDRESS:
        return text(address_text);
    case STRM_BI_DATABASE:
        return text(database);
    case STRM_BI_WANTED:
        return text(wanted_name);
    case STRM_BI_PORT:
    case STRM_BI_5:
    case STRM_BI_7:
        return 2;
    case STRM_BI_3:
        return 1;
    case STRM_BI_4:
        return 8;
    case STRM_BI_IDENTITY:
        return identity_set ? 16 : 0;
    default:
        return 0;
    }
}

uint32_t c_strm_broadcast_pkt::encoded_length() {
    // Changes the packet while measuring it: a response carries item 3 even if nobody marked it,
    // so the mark must be set before the items are counted.
    if (is_response()) mark(STRM_BI_3);
    uint32_t n = header_length();
    bool text_form = kind == STRM_BCAST_TEXT_REQUEST || kind == STRM_BCAST_TEXT_RESPONSE;
    if (version != 0 && !(legacy && text_form)) {
        // Three 16-bit values open the item block. A non-legacy text response named "SRV1" with
        // item 3 alone takes 14 + 6 + 2 + 1 = 23 bytes.
        n += 6;
        for (int i = 0; i < 32; ++i)
            if (has(i)) n += 2 + item_length(i);
    }
    return n;
}

void c_strm_broadcast_pkt::write_header(uint8_t *out) const { strm_write_broadcast(this, out); }

uint32_t c_strm_broadcast_pkt::write_item(int item, uint8_t *out) const {
    uint32_t n = item_length(item);
    out[0] = uint8_t(item);
    out[1] = uint8_t(n);
    uint8_t *d = out + 2;
    auto text = [&](const char *t) {
        if (t) memcpy(d, t, n);
    };
    switch (item) {
    case STRM_BI_NAME:
        text(name);
        break;
    case STRM_BI_ADDRESS:
        text(address_text);
        break;
    case STRM_BI_DATABASE:
        text(database);
        break;
    case STRM_BI_WANTED:
        text(wanted_name);
        break;
    case STRM_BI_PORT:
        // A request sends the port item as 0, whatever the field holds.
        put16(d, is_response() ? port : 0);
        break;
    case STRM_BI_5:
        put16(d, item5);
        break;
    case STRM_BI_7:
        put16(d, item7);
        break;
    case STRM_BI_3:
        d[0] = uint8_t(item3);
        break;
    case STRM_BI_4:
        put32(d, uint32_t(item4 >> 32));
        put32(d + 4, uint32_t(item4));
        break;
    case STRM_BI_IDENTITY:
        if (identity_set) memcpy(d, identity, 16);
        break;
    default:
        break;
    }
    return 2 + n;
}

void c_strm_broadcast_pkt::encode(uint8_t *out) {
    // Called for its effect, not its result: if the size was not computed before, this is where a
    // response gets item 3 marked, ahead of the count below.
    uint32_t total = encoded_size();
    write_header(out);
    bool text_form = kind == STRM_BCAST_TEXT_REQUEST || kind == STRM_BCAST_TEXT_RESPONSE;
    if (version == 0 || (legacy && text_form)) return;
    uint8_t *p = out + header_length();
    uint32_t count = 0;
    for (int i = 0; i < 32; ++i) count += has(i) ? 1 : 0;
    // The number of header bytes after this field, two each for version and count; the reader uses
    // it to find the first item.
    put16(p, 4);
    put16(p + 2, version);
    put16(p + 4, count);
    p += 6;
    for (int i = 0; i < 32; ++i)
        if (has(i)) p += write_item(i, p);
    (void)total;
}

int c_strm_broadcast_pkt::decode(const uint8_t *data, uint32_t length, const IPAddress *sender, int consumed) {
    return strm_read_broadcast(this, data, length, sender, consumed);
}

void strm_write_broadcast(const c_strm_broadcast_pkt *pkt, uint8_t *out) {
    if (pkt->kind == STRM_BCAST_TDS_REQUEST || pkt->kind == STRM_BCAST_TDS_RESPONSE) {
        // The whole packet's length, the TDS header included.
        uint32_t total = const_cast<c_strm_broadcast_pkt *>(pkt)->encoded_size();
        out[0] = STRM_PKT_TDS_DISCOVERY;
        out[1] = 0;
        put16(out + 2, total);
        memset(out + 4, 0, 4);
        out[8] = uint8_t(kTdsTagLength);
        memcpy(out + 9, kTdsTag, kTdsTagLength);
        // Offset 27 is 8 + 1 + 18, and the reply mark follows the four value bytes at 31.
        put32(out + 27, pkt->tds_value);
        out[31] = pkt->kind == STRM_BCAST_TDS_RESPONSE ? 1 : 0;
        return;
    }
    const char *tag = text_tag(pkt->kind, pkt->legacy);
    size_t n = strlen(tag);
    memcpy(out, tag, n);
    if (pkt->name) memcpy(out + n, pkt->name, strlen(pkt->name) + 1);
}

// Returns 1 for an accepted packet and 0 for a refused one, which may leave the object partly
// filled. A nonzero consumed says the 8-byte packet header is already gone from data. With a known
// kind the data must match it; an unknown kind is first worked out from the tag.
int strm_read_broadcast(c_strm_broadcast_pkt *pkt, const uint8_t *data, uint32_t length, const IPAddress *,
                        int consumed) {
    pkt->items = 0;
    pkt->item3 = 0;
    pkt->item7 = 0;
    pkt->discard_encoding();
    if (!data) return 0;
    if (pkt->kind == STRM_BCAST_UNKNOWN) {
        if (starts_with(data, length, kTextRequest, kTagLength)) {
            pkt->kind = STRM_BCAST_TEXT_REQUEST;
            pkt->legacy = 0;
        } else if (starts_with(data, length, kTextResponse, kTagLength)) {
            pkt->kind = STRM_BCAST_TEXT_RESPONSE;
            pkt->legacy = 0;
        } else if (starts_with(data, length, kLegacyRequest, kLegacyTagLength)) {
            pkt->kind = STRM_BCAST_TEXT_REQUEST;
            pkt->legacy = 1;
        } else if (starts_with(data, length, kLegacyResponse, kLegacyTagLength)) {
            pkt->kind = STRM_BCAST_TEXT_RESPONSE;
            pkt->legacy = 1;
        } else {
            const uint8_t *p = data;
            uint32_t n = length;
            if (!consumed) {
                if (n < 8 || be16(data + 2) != n) return 0;
                p += 8;
                n -= 8;
            }
            if (n < 1 + kTdsTagLength + 1 || p[0] != kTdsTagLength || p[0] > n) return 0;
            // The byte after the tag is the top byte of the big-endian TDS value, so while the
            // kind is unknown, values of 0x01000000 and above are refused.
            if (memcmp(p + 1, kTdsTag, kTdsTagLength) != 0 || p[1 + kTdsTagLength] != 0) return 0;
            // Provisional: the reply mark read further down settles whether this is a request or a
            // response.
            pkt->kind = STRM_BCAST_TDS_REQUEST;
        }
    }

    const uint8_t *p = data;
    uint32_t left = length;
    if (pkt->kind == STRM_BCAST_TDS_REQUEST || pkt->kind == STRM_BCAST_TDS_RESPONSE) {
        if (!consumed) {
            if (left <= 7 || be16(data + 2) != left) return 0;
            p += 8;
            left -= 8;
        }
        // 18, the tag, the TDS value and the reply mark.
        if (left < 1 + kTdsTagLength + 4 + 1 || p[0] != kTdsTagLength || memcmp(p + 1, kTdsTag, kTdsTagLength) != 0)
            return 0;
        pkt->tds_value = be32(p + 1 + kTdsTagLength);
        uint8_t mark = p[1 + kTdsTagLength + 4];
        if (mark > 1) return 0;
        pkt->tds_reply_mark = mark;
        pkt->kind = mark ? STRM_BCAST_TDS_RESPONSE : STRM_BCAST_TDS_REQUEST;
        p += 1 + kTdsTagLength + 4 + 1;
        left -= 1 + kTdsTagLength + 4 + 1;
    } else {
        const char *tag = text_tag(pkt->kind, pkt->legacy);
        uint32_t n = uint32_t(strlen(tag));
        if (!starts_with(p, left, tag, n)) return 0;
        p += n;
        left -= n;
        const void *nul = left ? memchr(p, 0, left) : nullptr;
        if (left) {
            if (!nul) return 0;
            uint32_t text = uint32_t(static_cast<const uint8_t *>(nul) - p);
            // copy_text may cut a long name, but the position moves on by the full length, so the
            // items are still found.
            replace(pkt->name, reinterpret_cast<const char *>(p), int(text));
            if (!pkt->name) return 0;
            p += text + 1;
            left -= text + 1;
        } else {
            replace(pkt->name, nullptr, 0);
        }
    }

    // Nothing after the header is valid and is recorded as version 0, the same form encode writes
    // for that version.
    if (left == 0) {
        pkt->version = 0;
        return 1;
    }
    if (pkt->legacy && (pkt->kind == STRM_BCAST_TEXT_REQUEST || pkt->kind == STRM_BCAST_TEXT_RESPONSE)) return 1;
    if (left < 6) return 0;
    uint32_t h = be16(p);
    // h counts the bytes after its own field. A longer block header is accepted and its extra
    // bytes skipped: h = 10 passes over six bytes beyond the count.
    if (left - 2 < h) return 0;
    pkt->version = be16(p + 2);
    uint32_t count = be16(p + 4);
    p += 2 + h;
    left -= 2 + h;
    for (uint32_t i = 0; i < count; ++i) {
        // A text response below version 2 is read for its first two items; whatever follows is
        // ignored, not refused.
        if (pkt->kind == STRM_BCAST_TEXT_RESPONSE && pkt->version < 2 && i >= 2) return 1;
        if (left < 2) return 0;
        uint32_t type = p[0], n = p[1];
        if (n > left - 2) return 0;
        const uint8_t *d = p + 2;
        p += 2 + n;
        left -= 2 + n;
        // The position has already moved past the value, so an unknown type is skipped without
        // losing the next item.
        if (type > 9) continue;
        // Marked before the value is looked at, so a set bit does not prove that a value was
        // stored: a one-byte item 5 is marked while item5 keeps its old value.
        pkt->mark(int(type));
        auto text = [&](char *&field) -> bool {
            if (n == 0) {
                replace(field, nullptr, 0);
                return true;
            }
            // The NUL is optional in received text: without one, the whole item value is taken.
            const void *nul = memchr(d, 0, n);
            uint32_t len = nul ? uint32_t(static_cast<const uint8_t *>(nul) - d) : n;
            replace(field, reinterpret_cast<const char *>(d), int(len));
            return field != nullptr;
        };
        switch (type) {
        case STRM_BI_NAME:
            if (!text(pkt->name)) return 0;
            break;
        case STRM_BI_ADDRESS:
            if (!text(pkt->address_text)) return 0;
            break;
        case STRM_BI_DATABASE:
            if (!text(pkt->database)) return 0;
            break;
        case STRM_BI_WANTED:
            if (!text(pkt->wanted_name)) return 0;
            break;
        case STRM_BI_PORT:
            if (pkt->version != 0) pkt->port = n >= 2 ? be16(d) : 0;
            break;
        case STRM_BI_3:
            if (n >= 1) pkt->item3 = d[0];
            break;
        case STRM_BI_5:
            if (n >= 2) pkt->item5 = be16(d);
            break;
        case STRM_BI_7:
            if (n >= 2) pkt->item7 = be16(d);
            break;
        case STRM_BI_4:
            if (n >= 8) pkt->item4 = uint64_t(be32(d)) << 32 | be32(d + 4);
            break;
        case STRM_BI_IDENTITY:
            if (n >= 16) {
                memcpy(pkt->identity, d, 16);
                pkt->identity_set = 1;
            }
            break;
        default:
            break;
        }
    }
    // Bytes left over after the last item are accepted from versions above 5 and refused from the
    // others.
    return left == 0 || pkt->version > 5 ? 1 : 0;
}
