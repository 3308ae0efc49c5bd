// The engine dump: an optional per-connection file recording every packet
// sent and received and the connection's events, and the shared text list
// "engdump.lst" of connects and disconnects in the dump directory.
//
// Dumps happen only when the server's own setting names a dump directory:
// a client's AppConnect flag 0x10 can ask for one there, never make one
// elsewhere. Files are "eng_<n>.dmp" (n from a process-wide counter, names
// in use skipped), created exclusively with mode 0600 and never through a
// symbolic link; "engdump.lst" is appended to only when it already exists,
// also never through a link. Packets before the login completed are
// recorded with their bodies blanked, so a login's password never reaches
// the file.
//
// Record (host byte order): a 23-byte header (payload length u16, 6, type,
// year u16, month 0..11, weekday, day of year u16, day, hour, minute,
// second, microseconds u32, link code, sequence u32), then the payload.
// Types: 0 packet sent, 1 packet received, 3 disconnect, 4 text (with its
// NUL), 5 connect (2, mirroring mark, 1, the environment's 16-byte id).
// Writes are serialised by the dump's own lock.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "engine/net/strm_lock.h"

class c_strm_sconn;

enum : uint8_t {
    STRM_DUMP_SENT = 0,
    STRM_DUMP_RECEIVED = 1,
    STRM_DUMP_DISCONNECT = 3,
    STRM_DUMP_TEXT = 4,
    STRM_DUMP_CONNECT = 5,
};
constexpr uint32_t STRM_DUMP_HEADER = 23;

class c_strm_engine_dump {
public:
    explicit c_strm_engine_dump(c_strm_sconn *connection);
    ~c_strm_engine_dump();
    c_strm_engine_dump(const c_strm_engine_dump &) = delete;
    c_strm_engine_dump &operator=(const c_strm_engine_dump &) = delete;

    // Creates the next free "eng_<n>.dmp" in the directory: true when open.
    bool create_in(const char *directory);
    void close();
    bool is_open() const { return fd >= 0; }

    void write_text(const char *text);
    // A packet from its first header byte, its length from the header.
    void write_packet(uint8_t type, const uint8_t *packet, bool blank_body);
    void write_data(uint8_t type, const void *data, uint32_t length);
    void write_connect(int mirroring);
    void write_message(uint32_t message_id, ...);
    void write_format(const char *format, ...) __attribute__((format(printf, 2, 3)));

    int fd = -1;
    c_strm_lock lock;
    c_strm_sconn *connection;
    char *file_name;
};

// The header of a record written now (sequence: the current packet counter,
// advanced when `packet`).
void strm_dump_header(uint8_t *out, uint16_t payload, uint8_t type, uint8_t link_code, bool packet);
// The link code of a link type: 5 -> 5, 6 (TCP/IP) -> 3, 4 -> 2, else 0.
uint8_t strm_dump_link_code(int link_type);
// Resets the process-wide file counter (tests of the numbering).
void strm_dump_reset_counter();
