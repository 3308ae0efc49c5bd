// The AppConnect record: the connection-setup exchange of the
// command-sequence and mirroring protocols. The connecting side sends a
// request (its protocol version, packet size, character set, language,
// liveness and idle time-outs, encryption and compression wishes); the
// accepting side checks it (strm_check_appconnect) and answers with a record
// of the same layout carrying the negotiated values and a status code.
//
// Wire: a type-25 packet, 4-byte header, status 0x20 | 0x01, then one byte
// holding the low 8 bits of the record length, then the record; the packet
// length is the record length + 5. Multi-byte fields are little-endian;
// character fields are NUL-terminated and NUL-padded to their width.
// Record lengths by sub-version: 75 (1), 106 (2 to 9), 178 (10); a record
// is never read past its received size, and one shorter than the layout its
// sub-version uses is refused.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Record offsets.
constexpr uint32_t AC_LENGTH = 0;           // u16
constexpr uint32_t AC_MAJOR = 2;            // u8: 2 for all current peers
constexpr uint32_t AC_STATUS = 3;           // u8: 0 in a request, the login status in a reply
constexpr uint32_t AC_KIND = 4;             // u16: 6 mirroring partner, 7 special client kind
constexpr uint32_t AC_DB_VERSION = 6;       // u8: 6..19; the reply holds 10
constexpr uint32_t AC_BYTE7 = 7;            // u8
constexpr uint32_t AC_LIVENESS = 8;         // i16 seconds: 0 none, negative the server's setting
constexpr uint32_t AC_ENCRYPTION = 10;      // u16: the kind asked for / chosen
constexpr uint32_t AC_TOKEN1 = 12;          // u32, echoed
constexpr uint32_t AC_TOKEN2 = 16;          // u32, echoed
constexpr uint32_t AC_SUB_VERSION = 20;     // u16
constexpr uint32_t AC_MAX_PACKET = 22;      // u16: 300..16000
constexpr uint32_t AC_FLAGS = 24;           // u32
constexpr uint32_t AC_THRESHOLD = 28;       // u16: compression threshold, 0 the server's default
constexpr uint32_t AC_IDLE = 30;            // i16 minutes, read when the sub-version is above 5
constexpr uint32_t AC_BUILD = 32;           // u16
constexpr uint32_t AC_BYTE34 = 34;          // u8
constexpr uint32_t AC_CRYPTO_ID = 37;       // u8
constexpr uint32_t AC_CRYPTO_VERSION = 38;  // u8
constexpr uint32_t AC_CHARSET = 44;         // char[31]
constexpr uint32_t AC_LANGUAGE = 75;        // char[31]
constexpr uint32_t AC_LANGUAGE_MORE = 106;  // char[21]
constexpr uint32_t AC_CHARSET_FULL = 127;   // char[51]
constexpr uint32_t AC_SIZE_V1 = 75;
constexpr uint32_t AC_SIZE_V2 = 106;
constexpr uint32_t AC_SIZE_V10 = 178;
constexpr uint32_t AC_MAX_REPLY = 178;
constexpr uint32_t AC_FLAG_TAKE_SERVER_SIZE = 0x1;
constexpr uint32_t AC_FLAG_CAN_DECOMPRESS = 0x2;
constexpr uint32_t AC_FLAG_COMPRESS = 0x4;
constexpr uint32_t AC_FLAG_DUMP = 0x10;
constexpr uint32_t AC_FLAG_NO_DUMP = 0x20;
constexpr uint32_t AC_FLAG_CRYPTO_IMPL = 0x100;
// Reply status codes.
constexpr uint8_t AC_ACCEPTED = 0;
constexpr uint8_t AC_MAJOR_TOO_HIGH = 1;
constexpr uint8_t AC_BAD_CHARSET = 2;
constexpr uint8_t AC_BAD_KIND = 3;
constexpr uint8_t AC_DB_VERSION_TOO_HIGH = 4;
constexpr uint8_t AC_ENCRYPTION_FAILED = 5;
constexpr uint8_t AC_NO_ENCRYPTION_LEVEL = 6;
constexpr uint16_t AC_SERVER_BUILD = 3715;
constexpr uint8_t AC_SERVER_DB_VERSION = 10;
constexpr int16_t AC_DEFAULT_LIVENESS = 120;

// What the server's login step decides a reply from.
struct strm_appconnect_policy {
    uint32_t allowed_kinds = 1;  // bit 1 << kind per configured encryption level
    int first_level_kind = 0;    // the kind of the first configured level
    bool mirroring = false;      // the server takes mirroring partners
    int16_t liveness = -1;       // seconds; -1 unset (120)
    uint32_t client_connections = 0;
    int16_t idle_minutes = 0;
    bool force_compression = false;
    bool compression_available = false;  // the connection can compress at all
    bool has_peer_address = true;        // the link has a network peer address
    uint16_t default_threshold = 120;
    uint16_t crypto_impl_id = 0;
    uint16_t crypto_impl_version = 0;
    const char *language = "";  // the language the server chose
    // 0, or 2 when the server cannot serve the character set; none: a name
    // no character set answers to is refused unless it is one of "none",
    // "null", "unspecified" or "unknown".
    int (*charset_status)(void *context, const char *name) = nullptr;
    // Applies the chosen TLS kind (2..4): 0 done, 6 no level of that kind,
    // 5 applying it failed; none: always done.
    int (*apply_encryption)(void *context, int kind) = nullptr;
    void *context = nullptr;
};

// Fills the reply (at most 178 bytes) to a request that passed
// strm_check_appconnect and answers its length; the status is at
// reply[AC_STATUS].
uint32_t strm_appconnect_fill_reply(const strm_appconnect_policy *policy, const uint8_t *request, uint32_t size,
                                    uint8_t *reply);
// The character set name a record uses (the full field when the major
// version is above 2 or the sub-version above 9 and the record holds it,
// else the legacy field), copied NUL-terminated into name; "" when the
// record has none.
void strm_appconnect_charset(const uint8_t *record, uint32_t size, char *name, size_t name_size);
