// The server connection: the server side of one client link connection, the
// point through which every client request enters the engine and every reply
// leaves it. A link hands it whole packets (packet_arrived); it checks and
// sorts them by type, queues data packets, tells the engine through the
// connection's notifier when a request began or a cancel came, and lets the
// presentation read and write items packet by packet. It builds outgoing
// packets in buffers of its own child free list and hands them to the link.
//
// Packet header (wire): type u8, status u8, length u16 big-endian (header
// and body); types other than 24, 25 and 26 carry 4 more bytes (an 8-byte
// TDS header). Status bits: 0x01 end of message, 0x02 cancel answered, 0x04
// cancel pending (type 16), 0x20 body scrambled, 0x40 body compressed.
// Items (type 24 bodies): L u8 (data length + 1, 1..251), T u8, data; L of
// 252..255 marks a long value (marker, length item 0xC0, pieces 0xC1 or
// 0xC3 + raw bytes, end item 0xC2). Multi-byte numbers in items are
// little-endian. An item never spans two packets.
//
// States (only ever raised): 0 created, 1 registered, 2 AppConnect
// exchanged, 3 logged in, 4 marked dropped, 5 closing, 6 terminated (the
// engine was told), 7 released (on the registry's dead list).
// Close reasons: 0 none, 1 liveness time-out or peer process gone, 2 idle
// time-out, 3 closed or dropped before login, 4 closed after login.
//
// Input from the link is hostile: every length read from the wire is checked
// against the bytes received; an item, piece or header that runs past them
// terminates the connection with code 100001.
//
// Locks: the connection lock guards the state, the close reason, flags A,
// the received queue, the cancel count and the current received packet; the
// send lock serialises handing packets to the link; the put lock guards
// put-in-progress and wake-after-send. All three are re-entrant. Order:
// registry lock before connection lock; the send and put locks are never
// taken while holding the registry lock. Flags B change only atomically.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/net/strm_buffer.h"
#include "engine/net/strm_lock.h"
#include "utils/config/encrypt_level.h"
#include "utils/containers/c_utils_list.h"

struct ConnAttachment;
class c_strm_conn_notifier;
class c_strm_engine_dump;
struct c_strm_compression;
class c_strm_pconn;
class c_strm_port;
class c_strm_sconn;
class c_strm_sconn_registry;

// Result codes of the item, packet and AppConnect operations.
enum : int {
    STRM_OK = 0,
    STRM_ERROR = 2,
    STRM_CLOSED = 5,      // closed, or a cancel is pending
    STRM_WAIT_ENDED = 6,  // the notifier's wait answered false
    STRM_TLS_PENDING = 9  // the link refused: its TLS handshake is not complete
};

// Termination codes besides the link's error numbers.
enum : uint32_t { STRM_TERM_ORDERLY = 0, STRM_TERM_PROTOCOL = 100001 };

// Packet types and status bits.
enum : uint8_t {
    STRM_PKT_TDS_LOGIN = 2,
    STRM_PKT_TDS_ATTENTION = 6,
    STRM_PKT_TDS_EMPTY_OK = 7,
    STRM_PKT_TDS_DATA = 15,
    STRM_PKT_CANCEL = 16,
    STRM_PKT_DATA = 24,
    STRM_PKT_APPCONNECT = 25,
    STRM_PKT_LIVENESS = 26,
};
enum : uint8_t {
    STRM_ST_EOM = 0x01,
    STRM_ST_CANCEL_ACK = 0x02,
    STRM_ST_CANCEL_PENDING = 0x04,
    STRM_ST_SCRAMBLED = 0x20,
    STRM_ST_COMPRESSED = 0x40,
};
// Item types of this layer.
enum : uint8_t {
    STRM_ITEM_LONG_LENGTH = 0xC0,
    STRM_ITEM_PIECE = 0xC1,
    STRM_ITEM_LONG_END = 0xC2,
    STRM_ITEM_LARGE_PIECE = 0xC3,
    STRM_ITEM_TEXT = 134,
};
constexpr uint32_t STRM_ITEM_MAX_DATA = 250;
constexpr uint8_t STRM_LONG_MARK = 252;
constexpr uint32_t STRM_MAX_PACKET = 16000;
constexpr uint32_t STRM_MIN_PACKET = 300;

// Header size of a packet type: 4 for the command-sequence types, else 8.
inline uint32_t strm_header_size(uint8_t type) { return type >= 24 && type <= 26 ? 4 : 8; }
// The packet length of a header (big-endian at offset 2).
inline uint16_t strm_header_length(const uint8_t *packet) { return uint16_t((packet[2] << 8) | packet[3]); }
// Scrambles (undo false) or unscrambles the body of a whole packet of
// `length` bytes in place, keyed by its type, status (as written, 0x20
// included) and body length; bodies of 2 bytes or less stay as they are.
void strm_packet_scramble(uint8_t *packet, uint32_t length, bool undo);

// The presentation the factory makes for a connection and protocol
// (1 command sequence, 2 TDS, 3 mirroring), and its release.
typedef void *(*strm_pres_factory)(c_strm_sconn *connection, int protocol);
typedef void (*strm_pres_release)(void *presentation);

// Long-value state, one per connection.
struct c_strm_long_state {
    uint8_t writer = 0, reader = 0, large_pieces = 0;
    uint8_t *write_pos = nullptr;
    uint32_t write_left = 0;  // of the value
    uint16_t write_room = 0;  // in the current piece
    const uint8_t *read_pos = nullptr;
    uint32_t read_left = 0;  // of the value
    uint16_t piece_left = 0;
    uint32_t last_status = 0;  // of the last failed read of a long value
    void clear();
};

// The connection's entry in the registry's list of connections registered
// since the last periodic pass.
class c_strm_sconn_proxy : public c_utils_link {
public:
    explicit c_strm_sconn_proxy(c_strm_sconn *connection) : connection(connection) {}
    ~c_strm_sconn_proxy() override;
    c_strm_sconn *connection;
};

class c_strm_sconn : public c_utils_link {
public:
    enum : uint8_t {
        A_READER_WAITS = 0x01,
        A_BOUNDARY = 0x02,  // the last packet received ended a message
        A_CLOSED = 0x04,
        A_ABORT = 0x08,  // the link closes without shutting the transport down
        A_DISCONNECT_PRINTED = 0x10,
        A_MIRROR = 0x20,
        A_KIND7 = 0x40,
        A_OUTBOUND = 0x80,
    };
    enum : uint32_t { B_SEND_BLOCKED = 0x01, B_SEND_UNBLOCKED = 0x02, B_CANCEL = 0x08, B_DISCARD = 0x40 };
    enum : uint8_t {
        C_SKIP_PENDING = 0x01,
        C_LIVENESS = 0x02,
        C_SCRAMBLED = 0x04,  // the current send packet is already scrambled
        C_COMPRESSION = 0x08,
        C_SIZE_CHANGED = 0x10,
    };
    enum : int { PROTO_NONE = 0, PROTO_CMDSEQ = 1, PROTO_TDS = 2, PROTO_MIRROR = 3 };
    // Counters kept per connection (server properties 100..120).
    enum : int {
        CNT_PACKETS_RECEIVED = 100,
        CNT_PACKETS_RECEIVED_UNCOMP = 101,
        CNT_REQUESTS_RECEIVED = 102,
        CNT_BYTES_RECEIVED = 103,
        CNT_BYTES_RECEIVED_UNCOMP = 104,
        CNT_PACKETS_SENT = 105,
        CNT_PACKETS_SENT_UNCOMP = 106,
        CNT_BYTES_SENT = 107,
        CNT_BYTES_SENT_UNCOMP = 108,
        CNT_MULTI_PACKETS_SENT = 117,
        CNT_MULTI_PACKETS_RECEIVED = 118,
        CNT_REMOTEPUT_WAIT = 119,
        CNT_SEND_FAIL = 120,
        CNT_FIRST = 100,
        CNT_COUNT = 21,
    };

    // Without arguments: a connection bound to nothing (no link, no buffers).
    c_strm_sconn(c_strm_sconn_registry *registry = nullptr, c_strm_pconn *link = nullptr, c_strm_port *port = nullptr,
                 c_strm_buff_frlist *pool = nullptr, const char *target_name = nullptr,
                 c_strm_conn_notifier *notifier = nullptr, int32_t debug_target = 0);
    ~c_strm_sconn() override;
    c_strm_sconn(const c_strm_sconn &) = delete;
    c_strm_sconn &operator=(const c_strm_sconn &) = delete;

    // ---- life cycle ----
    // ("register" is a reserved word.) State 1, link attached, proxy queued.
    int register_conn();
    // Once only. Not forced: close reason and state 5. Returns 0.
    int close(bool forced = false);
    int close_and_release();
    void drop(bool idle);
    void mark_dropped();
    void mark_logged_in();
    // code: 0 orderly, 100001 protocol error, else the link's error number.
    int terminate(uint32_t code);
    void release();
    void raise_state(int value);
    int set_encryption(const c_encrypt_level &level);
    void limit_packet_size(uint16_t size);
    int request_tls();
    void drain();
    int release_buffers();
    void set_swap_partner(c_strm_sconn *other) { swap_partner = other; }
    void exchange_notifiers(c_strm_sconn *other);
    // Message 13795 when debug output is on and the state is below 4.
    void error_report(const char *label, int code);
    // Messages printed when a connection ends (once; not while stopping).
    void disconnect_messages(bool timed_out, uint32_t code);

    // ---- liveness and idle time-outs (strm_sconn_liveness.cpp) ----
    // The time of the next check (STRM_TIME_NONE: none); *sent tells that a
    // liveness packet went out. A peer silent for longer than T seconds is
    // dropped (close reason 1), unless its TLS handshake is still running.
    uint64_t liveness_check(uint64_t now, bool *sent);
    // The time the connection becomes idle (STRM_TIME_NONE: never); an idle
    // connection is dropped (close reason 2) unless a request runs for it.
    uint64_t idle_check(uint64_t now);
    // One liveness packet (type 26, no body), past the counters, scrambling
    // and compression.
    void send_liveness(uint64_t now);

    // ---- compression (strm_sconn_compress.cpp) ----
    // 1 with compression on (threshold 0: 120), or 0 with nothing kept.
    int compression_setup(int32_t threshold);
    void compression_teardown();
    // The current send packet through the sender's stream: 0 absorbed (the
    // caller releases it), 1 send the current packet, 2 send it and then
    // the pending packet, -1 no buffer.
    int compress_send_packet(c_strm_buffer *buffer);
    // A received compressed packet rewritten plain (what does not fit one
    // packet queued before it): 1, or 0 when it does not inflate.
    int decompress_packet(c_strm_buffer *buffer);
    void compression_reset_sender();
    void compression_reset_receiver();

    // ---- engine dump (strm_engine_dump.cpp) ----
    // Opens the dump file in the directory given, or in the registry's dump
    // directory as the AppConnect record's flags allow.
    void open_dump(const char *directory);
    int connection_info_text();
    void dump_connect_line(const char *prefix, unsigned long id);
    void dump_disconnect_line(const char *prefix, unsigned long id);
    void dump_text(const char *text);
    void dump_packet(uint8_t type, const uint8_t *packet);

    // ---- packet traffic ----
    // 1 when taken, 0 when the connection was terminated because of it.
    int packet_arrived(c_strm_buffer *buffer);
    void send_completion(c_strm_buffer *buffer);
    int flush();
    int sync_point();
    int put(c_strm_buffer *buffer, bool wake);
    int cancel_respond();
    int resync(bool whole);
    int at_message_end(int *out);
    int message_available(int *out);

    // ---- items and long values ----
    int put_item(uint8_t type, uint32_t length, int scramble, uint8_t **data);
    int put_empty_item(uint8_t type, int scramble);
    int put_value(uint8_t type, const void *data, uint32_t length, int scramble);
    int put_text(const char *text, int scramble);
    int put_int4(uint8_t type, uint32_t value, int scramble);
    int put_long_begin(uint8_t type, uint32_t total, int scramble);
    int put_long_data(const void *data, uint32_t count, int scramble);
    int put_long_end(int scramble);
    int do_send_raw(uint32_t count, uint8_t type, uint8_t **out);
    int do_recv(uint8_t *type, uint32_t *length, const uint8_t **data);
    // As do_recv; the data pointer is empty for length 0 and above 250.
    int get_item(uint8_t *type, uint32_t *length, const uint8_t **data);
    int get_typed_item(uint8_t *type, uint32_t *length);
    int get_long_begin(uint32_t *total);
    // Bytes copied; 0 when none (a failed read is kept as the last status).
    uint32_t get_long_data(void *destination, uint32_t count);
    int get_long_end();
    int do_recv_raw(uint8_t *type, uint8_t *status, uint32_t *body_length, const uint8_t **body);

    // ---- AppConnect ----
    int send_appconnect_reply(const uint8_t *reply, uint32_t length);
    // The connecting side: sends the request and waits at most timeout_s
    // seconds for the reply. 0 done (the reply in reply), 1 no send buffer,
    // 2 the send failed, 3 no valid reply, 4 no reply in time, 5 the
    // exchange is past, 6 compression was granted but cannot be set up.
    int receive(const uint8_t *request, uint32_t length, uint8_t *reply, uint32_t reply_size, uint32_t timeout_s);
    void set_piece_mode(int major, int sub_version);
    void set_packet_size(uint16_t size);

    // ---- engine-facing operations ----
    void set_owner(void *connection) { owner_ = connection; }
    void *owner() const { return owner_; }
    void set_attachment(ConnAttachment *record) { attachment_ = record; }
    ConnAttachment *attachment() const { return attachment_; }
    void set_name(const char *text);
    void set_client_address(const char *text);
    void set_login_setting(int16_t idle_minutes) { idle_timeout = idle_minutes; }
    int16_t login_setting() const { return idle_timeout; }
    // Minutes of idle time-out that apply: a value still unset (-1) is the
    // registry's default, or none without engine settings; 0 is none.
    int16_t idle_timeout_in_effect() const;
    void set_liveness_timeout(int16_t seconds) { liveness_timeout = seconds; }
    int16_t liveness_in_effect() const;
    void activate();
    int login_completed();
    uint32_t get_close_reason() const { return close_reason; }
    uint8_t engine_status() const;
    int compression_on() const { return (flags_c & C_COMPRESSION) ? 1 : 0; }
    int mirroring_partner() const { return (flags_a & A_MIRROR) ? 1 : 0; }
    int client_kind7() const { return (flags_a & A_KIND7) ? 1 : 0; }
    uint64_t get_peer_token() const { return peer_token; }
    uint16_t packet_size() const { return buffer_size < send_limit ? buffer_size : send_limit; }
    // 0 without a connection or for TDS; else the record's database version
    // (offset 6), bytes 7 and 34 and the build number (offset 32), and 1.
    static int appconnect_values(const c_strm_sconn *c, uint8_t *db_version, uint8_t *byte7, uint8_t *byte34,
                                 uint16_t *build);
    int link_type() const;
    uint16_t local_port() const;
    uint16_t peer_port() const;
    uint8_t *peer_address() const;
    static void free_text(void *text);
    void peer_address_text(char *buffer, size_t size) const;
    c_strm_conn_notifier *get_notifier() const { return notifier; }
    int get_state() const { return state.load(); }
    uint32_t counter(int property) const;

    // ---- fields ----
    c_strm_lock conn_lock, send_lock, put_lock;
    c_strm_long_state long_state;
    uint8_t *appconnect = nullptr;  // the received record
    uint32_t appconnect_size = 0;
    char *conn_name = nullptr;
    int32_t debug_target;
    c_strm_sconn_registry *registry;
    c_strm_pconn *link;
    c_strm_port *port;
    c_strm_buff_frlist *free_list = nullptr;          // the connection's child list
    uint16_t buffer_size = STRM_DEFAULT_BUFFER_SIZE;  // B
    char *target_name = nullptr;
    c_strm_buffer_list received;  // oldest first
    std::atomic<int> state{0};
    uint32_t close_reason = 0;
    uint8_t flags_a = A_BOUNDARY;
    std::atomic<uint32_t> flags_b{0};
    uint8_t flags_c = 0;
    int32_t wake_after_send = 0;
    uint32_t put_in_progress = 0;
    c_strm_buffer *spare = nullptr;
    c_strm_buffer *recv_packet = nullptr;
    c_strm_buffer *send_packet = nullptr;
    const uint8_t *read_pos = nullptr;
    uint8_t *write_pos = nullptr;
    const uint8_t *read_end = nullptr;
    uint8_t *write_limit = nullptr;
    uint16_t send_limit = STRM_MAX_PACKET;  // M
    c_encrypt_level encryption;
    uint64_t last_receive = 0, last_send = 0;
    int16_t liveness_period = -1, liveness_timeout = -1;
    strm_pres_factory pres_factory = nullptr;
    strm_pres_release pres_release = nullptr;
    uint32_t connection_number = 0;
    int32_t cancel_count = 0;
    int32_t send_eom = 1, recv_eom = 1;
    int protocol = PROTO_NONE;
    void *presentation = nullptr;
    // Minutes; -1 not set (the registry's default applies), 0 no time-out.
    int16_t idle_timeout = -1;
    uint64_t last_activity = 0;
    uint64_t peer_token = 0;
    char *client_address = nullptr;
    c_strm_conn_notifier *notifier;
    c_strm_sconn *swap_partner = nullptr;
    c_strm_sconn_proxy *proxy = nullptr;
    uint32_t send_waits = 0;
    c_strm_engine_dump *dump = nullptr;
    c_strm_compression *compression = nullptr;

private:
    int compression_decide(c_strm_buffer *b, uint32_t k, uint8_t status);
    void write_compressed(c_strm_buffer *b, uint32_t k, uint8_t status);
    c_strm_buffer *new_packet_buffer();
    int send_pending_compressed();
    // Receive side (strm_sconn_traffic.cpp).
    int next_received_packet(uint8_t mask);
    int ensure_data();
    int skip_to_message_end();
    bool recv_fresh_ = false;     // the current packet was not yet handed to a reader
    bool send_prepared_ = false;  // the current send packet's length and counters are set
    bool recv_skip_ = false;      // a cancel asked the reader to drop the rest of its packet
    // The reader has used up a packet that ended a message and taken no
    // packet since: it stands between two messages.
    bool recv_boundary_ = false;
    bool tds_login_open_ = false;  // the TDS login message has more packets to come
    void release_buffer(c_strm_buffer *b);
    void refuse_packet(c_strm_buffer *b, uint32_t received_length, uint32_t header_length);
    void appconnect_arrived(c_strm_buffer *b, uint8_t *packet, uint32_t length);
    // Send side.
    int start_packet(uint8_t type, int scramble);
    int send_current(uint8_t extra_status);
    int send_and_wait(uint8_t extra_status, const char *label);
    // count bytes in the current packet, starting one of `type` when they do
    // not fit; an item must end before the limit (strict), raw bytes may
    // reach it.
    int reserve(uint32_t count, uint8_t type, int scramble, bool strict, uint8_t **out);
    // The item reader's checks: bytes that run past the packet are hostile.
    int read_overrun(const char *label);
    void count(int property, int64_t delta);
    void dispatch_swap();
    void swap_notifiers(c_strm_sconn *other);
    // Items.
    int read_piece_item();
    int long_write_fail(int rc);
    int next_packet_for_read(const char *label);

    void *owner_ = nullptr;
    ConnAttachment *attachment_ = nullptr;
    bool logged_in_ = false;
    std::atomic<uint32_t> counters_[CNT_COUNT] = {};
};

// Whether an AppConnect record of `size` received bytes is valid; failures
// are reported on the connection's debug output.
bool strm_check_appconnect(c_strm_sconn *connection, const uint8_t *record, uint32_t size, bool relaxed);
