// TLS sessions and connections over host streams. A TlsSession holds one
// provider-module TLS context (server identity or client settings) and the
// host's callback table; a TlsConnection per network connection holds one
// module connection. The module never touches a socket: the host pushes raw
// bytes it received into the connection (push_received), the module pulls
// them through the I/O table in exact lengths, and raw bytes to send go to
// the host's send callback. Application data moves through read/write, each
// returning a status that is also kept in the host-owned TlsContext.
// Lock order: the global TLS lock (module stream and connection creation and
// destruction) is never taken while a connection lock is held; the
// connection lock guards only the received-data list and its count; the
// record lock guards the connection's context record and may be taken
// inside the module's own connection lock, never around a module call.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/crypto/crypto_messages.h"
#include "engine/crypto/ovci.h"

class CryptoProviderSet;
class CryptoStream;
class CryptoStreamConn;

// Statuses of connection operations (besides module error code numbers).
enum TlsStatus {
    TLS_OK = 0,
    TLS_TIMEOUT_EXCHANGED = 8,
    TLS_EARLY_WRITE = 9,
    TLS_NO_DATA = 10,
    TLS_CLOSED = 12,
    TLS_TIMEOUT = 17,
    TLS_FAILED = 30
};
enum TlsKind { TLS_KIND_ECC = 1, TLS_KIND_RSA = 2, TLS_KIND_RSA_FIPS = 3 };
enum TlsRole { TLS_ROLE_SERVER = 1, TLS_ROLE_CLIENT = 2 };

// How long read and write keep retrying try-again answers.
constexpr int64_t kTlsWaitLimitMs = 31000;

struct TlsHostOps {
    int (*send)(void *raw, const void *data, uint32_t length);  // bytes sent, negative on failure
    void (*print)(const char *text);
    void *(*create_lock)();  // may be null
    void (*destroy_lock)(void *lock);
    void (*lock)(void *lock);
    void (*unlock)(void *lock);
    void (*wait)(void *host_context);  // may be null
};

// The host-owned status record of a session or connection.
struct TlsContext {
    const CryptoMessageSource *messages;
    char *text;  // size + 1 bytes
    size_t size;
    void *owner;
    CryptoError error;
    uint32_t status;
    uint32_t text_arg;
    uint32_t spare;
};

// size 0 means 1024. Returns null when memory ran out.
TlsContext *tls_context_init(void *owner, const CryptoMessageSource *messages, size_t size);
void tls_context_destroy(TlsContext *c);
bool tls_context_has_error(const TlsContext *c);
const char *tls_context_text(TlsContext *c);
// Null destination or size 0: answers whether size was 0, copies nothing.
bool tls_context_copy_text(TlsContext *c, char *dest, size_t size);
// Copies the record; status = its code number when flagged, else 30.
uint32_t tls_context_take_error(TlsContext *c, const CryptoError *e);
void tls_context_set_status(TlsContext *c, uint32_t code, uint32_t arg);
uint32_t tls_context_set_status_if_none(TlsContext *c, uint32_t code);

class TlsSession {
public:
    TlsSession(CryptoProviderSet *set, int kind, int role);
    // Status 0 on success; otherwise the reason is in host_tls.
    uint32_t setup(const TlsHostOps *ops, TlsContext *host_tls, void *host_context, CryptoOption *options);
    void add_ref() { refs_.fetch_add(1); }
    void release();
    int kind() const { return kind_; }
    int role() const { return role_; }
    CryptoStream *stream() const { return stream_; }
    const TlsHostOps *ops() const { return &ops_; }
    void *host_context() const { return host_context_; }
    CryptoProviderSet *providers() const { return set_; }

private:
    ~TlsSession();
    std::atomic<int> refs_{1};
    int kind_;
    int role_;
    TlsHostOps ops_{};
    std::mutex mutex_;
    void *host_lock_ = nullptr;
    void *host_context_ = nullptr;
    CryptoProviderSet *set_;
    CryptoStream *stream_ = nullptr;
    bool counted_ = false;
};

struct TlsReadBuffer {
    TlsReadBuffer *next;
    unsigned char *data;  // private copy, one byte longer than the data
    uint32_t position;
    uint32_t remaining;
    uint32_t length;
};

class TlsConnection {
public:
    // Takes ownership of tls (freed with the connection). Check constructed().
    TlsConnection(void *raw, CryptoProviderSet *set, TlsSession *session, TlsContext *tls, CryptoOption *options);
    ~TlsConnection();
    TlsConnection(const TlsConnection &) = delete;
    TlsConnection &operator=(const TlsConnection &) = delete;

    bool constructed() const { return constructed_; }
    // Raw bytes the host received from the peer.
    uint32_t push_received(const void *bytes, uint32_t length);
    uint32_t write(const void *data, uint32_t length);
    // On return *length holds the bytes delivered.
    uint32_t read(void *buffer, uint32_t *length);
    // Plaintext from what has been pushed so far, never waiting for more:
    // TLS_OK with the bytes delivered in *length (up to the size asked,
    // possibly fewer), TLS_NO_DATA when none can be yet, TLS_CLOSED, or a
    // failure. For a host that pushes received bytes from the same thread
    // that reads (a waiting read would wait for bytes only it can push).
    uint32_t read_available(void *buffer, uint32_t *length);
    bool exchanged() const { return exchanged_.load(); }
    void mark_closed() { closed_.store(true); }
    bool closed() const { return closed_.load(); }
    // The text of the last status or failure, formatted into the context's
    // buffer: valid until the next call that formats it. A connection used
    // by two tasks at once copies it instead.
    const char *error_text();
    bool copy_error_text(char *dest, size_t size);
    TlsContext *context() const { return tls_; }
    uint32_t buffered() const { return buffered_.load(); }

    // The module's side (I/O table); public for the table's C callbacks.
    int raw_read(void *buffer, uint32_t length, uint32_t *count);
    int raw_write(const void *data, uint32_t length);
    void notify(int level, const char *text);

private:
    void lock();
    void unlock();
    // The failure of a module call: its reason copied into the context.
    uint32_t module_failure(CryptoStreamConn *conn);
    void set_status(uint32_t code);

    void *raw_;
    TlsSession *session_;
    TlsContext *tls_;
    TlsReadBuffer *first_ = nullptr;
    TlsReadBuffer *last_ = nullptr;
    std::atomic<uint32_t> buffered_{0};
    std::atomic<bool> exchanged_{false};
    std::mutex mutex_;
    void *host_lock_ = nullptr;
    // Guards the context record (status, error, text) and the module
    // connection's copy of its error: a writer and a reader of one
    // connection may fail at the same moment and both take the reason.
    std::mutex record_mutex_;
    std::atomic<bool> closed_{false};
    CryptoProviderSet *set_;
    CryptoStreamConn *conn_ = nullptr;
    bool constructed_ = false;
    bool holds_session_ = false;  // a reference on the session, dropped at destruction
};
