// A crypto provider module on the system's TLS library. Built three ways:
// the RSA TLS module (kind 1), the ECC TLS module (kind 2) and the stub
// module (kind 4, which also offers block hashers by any digest name the
// library knows). TLS runs over memory buffers: raw bytes come in only
// through the engine's I/O table (read exactly a record header, then exactly
// its body) and go out through it; the module never touches a socket.
// Certificate passwords and private keys are never logged or kept after
// loading. A client always checks the server's certificate: against the
// trusted certificates given, else against the system's trust store.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "engine/crypto/ovci.h"

#define ORV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const uint16_t kVersion[4] = {ORV_MODULE_VERSION};
// A module with an old interface version reads the old option names.
const bool kOldNames = (kVersion[0] == 1 && kVersion[1] <= 2) || kVersion[3] == 0;

// Error code numbers this module sets (bit 31 added).
enum : uint32_t {
    E_NO_MEMORY = 1,
    E_MODULE = 2,
    E_CERT_FILE = 6,
    E_CLOSED = 12,
    E_HANDSHAKE = 13,
    E_VERIFY = 14,
    E_PROTOCOL = 15,
    E_NO_PEER_CERT = 18,
    E_CERT_DATES = 19,
    E_NAME = 20,
    E_KIND = 21,
    E_HASH = 22,
    E_OPTION = 23
};

struct Env {
    const OVCIHostCallbacks *host;
    void *user;
};

void free_messages(Env *env, CryptoError *e) {
    if (!e->messages || e->owns) return;  // engine-owned arrays are the engine's to free
    for (int i = 0; e->messages[i]; ++i) env->host->free(env->user, e->messages[i]);
    env->host->free(env->user, e->messages);
    e->messages = nullptr;
}

void set_error(Env *env, CryptoError *e, uint32_t code, const char *text) {
    if (!e) return;
    if (!e->owns) free_messages(env, e);
    e->code = OVCI_FLAG | code;
    e->detail = 0;
    if (!text || e->owns) return;
    size_t n = std::strlen(text);
    auto **arr = static_cast<char **>(env->host->allocate(env->user, 2 * sizeof(char *)));
    char *t = static_cast<char *>(env->host->allocate(env->user, n + 1));
    if (!arr || !t) {
        if (arr) env->host->free(env->user, arr);
        if (t) env->host->free(env->user, t);
        return;
    }
    std::memcpy(t, text, n + 1);
    arr[0] = t;
    arr[1] = nullptr;
    e->messages = arr;
}

std::string last_library_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return "no detail";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

bool equal_nocase(const char *a, const char *b) {
    for (;; ++a, ++b) {
        int x = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a, y = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
        if (x != y) return false;
        if (!x) return true;
    }
}

const char *find_option(CryptoOption *o, const char *name) {
    for (; o; o = o->next)
        if (o->name && equal_nocase(o->name, name)) {
            o->used = 1;
            return o->value;
        }
    return nullptr;
}

const char *own_kind() { return ORV_MODULE_KIND == 2 ? "ecc_tls" : "rsa_tls"; }
int own_type() { return ORV_MODULE_KIND == 2 ? OVCI_TLS_ECC : OVCI_TLS_RSA; }

// ---- Env ----

void *env_create(const OVCIHostCallbacks *host, void *user, CryptoOption *options, const char *, CryptoError *err) {
    Env tmp{host, user};
    if (ORV_MODULE_KIND == 4) {
        if (const char *fail = find_option(options, "stub_fail_env")) {
            set_error(&tmp, err, E_MODULE, fail);
            return nullptr;
        }
    }
    auto *env = static_cast<Env *>(host->allocate(user, sizeof(Env)));
    if (!env) {
        set_error(&tmp, err, E_NO_MEMORY, nullptr);
        return nullptr;
    }
    *env = tmp;
    return env;
}

void env_destroy(void *env) {
    auto *e = static_cast<Env *>(env);
    if (e) e->host->free(e->user, e);
}

unsigned char kind_supported(void *, const char *kind) {
    if (!kind) return 0;
    if (ORV_MODULE_KIND == 4) return equal_nocase(kind, "rsa_tls") || equal_nocase(kind, "ecc_tls");
    return equal_nocase(kind, own_kind());
}
unsigned char type_supported(void *, int type) {
    if (ORV_MODULE_KIND == 4) return type == OVCI_TLS_RSA || type == OVCI_TLS_ECC;
    return type == own_type();
}
unsigned char digest_supported(void *, const char *name) {
    if (ORV_MODULE_KIND != 4 || !name) return 0;
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_free(md);
    return md != nullptr;
}
unsigned char no_name(void *, const char *) { return 0; }
unsigned char no_type(void *, int) { return 0; }

void error_free(void *env, CryptoError *e) {
    if (env && e) free_messages(static_cast<Env *>(env), e);
}

// ---- Stream (TLS context) ----

struct Stream {
    Env *env = nullptr;
    const OVCINotifyTable *notify = nullptr;
    void *session = nullptr;
    int type = 0;
    SSL_CTX *ctx = nullptr;
    bool is_server = false;
    std::string expected_name, company, unit;
    CryptoError err{};
};

void *stream_make(Env *env, const OVCINotifyTable *notify, void *session, int type, CryptoError *err) {
    auto *s = new (std::nothrow) Stream();
    if (s) {
        s->env = env;
        s->notify = notify;
        s->session = session;
        s->type = type;
    }
    if (!s) {
        set_error(env, err, E_NO_MEMORY, nullptr);
        return nullptr;
    }
    return s;
}

void *stream_create(void *env, const OVCINotifyTable *notify, void *session, const char *kind, CryptoError *err) {
    auto *e = static_cast<Env *>(env);
    if (!kind_supported(env, kind)) {
        set_error(e, err, E_KIND, nullptr);
        return nullptr;
    }
    return stream_make(e, notify, session, equal_nocase(kind, "ecc_tls") ? OVCI_TLS_ECC : OVCI_TLS_RSA, err);
}

void *stream_create_by_type(void *env, void *, void *, int type, CryptoError *err) {
    auto *e = static_cast<Env *>(env);
    if (!type_supported(env, type)) {
        set_error(e, err, E_KIND, nullptr);
        return nullptr;
    }
    return stream_make(e, nullptr, nullptr, type, err);
}

int password_cb(char *buf, int size, int, void *userdata) {
    const char *pw = static_cast<const char *>(userdata);
    if (!pw) return 0;
    int n = int(std::strlen(pw));
    if (n > size) n = size;
    std::memcpy(buf, pw, size_t(n));
    return n;
}

int stream_setup(void *stream, int is_server, CryptoOption *options) {
    auto *s = static_cast<Stream *>(stream);
    ERR_clear_error();
    if (const char *fips = find_option(options, "fips")) {
        if (equal_nocase(fips, "yes") || equal_nocase(fips, "on") || equal_nocase(fips, "1")) {
            set_error(s->env, &s->err, E_OPTION, "fips: this module has no FIPS mode");
            return 1;
        }
    }
    find_option(options, "tls_type");
    const char *cert = kOldNames ? find_option(options, "certificate_file") : find_option(options, "certificate");
    const char *password = find_option(options, "certificate_password");
    const char *trusted = kOldNames ? nullptr : find_option(options, "trusted_certificates");
    if (const char *n = find_option(options, "certificate_name")) s->expected_name = n;
    if (const char *c = find_option(options, "certificate_company")) s->company = c;
    if (const char *u = find_option(options, "certificate_unit")) s->unit = u;

    s->is_server = is_server != 0;
    SSL_CTX *ctx = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        set_error(s->env, &s->err, E_NO_MEMORY, nullptr);
        return 1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    if (is_server) {
        if (!cert) {
            SSL_CTX_free(ctx);
            set_error(s->env, &s->err, E_CERT_FILE, "no server certificate was given");
            return 1;
        }
        SSL_CTX_set_default_passwd_cb(ctx, password_cb);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char *>(password));
        bool ok = SSL_CTX_use_certificate_chain_file(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, cert, SSL_FILETYPE_PEM) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        // The password is needed only while the key is read.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        if (!ok) {
            SSL_CTX_free(ctx);
            // The file name only: the library's text could quote key material.
            ERR_clear_error();
            set_error(s->env, &s->err, E_CERT_FILE, cert);
            return 1;
        }
        EVP_PKEY *key = SSL_CTX_get0_privatekey(ctx);
        bool want_ec = s->type == OVCI_TLS_ECC;
        bool is_ec = key && EVP_PKEY_is_a(key, "EC");
        bool is_rsa = key && (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS"));
        if (want_ec ? !is_ec : !is_rsa) {
            SSL_CTX_free(ctx);
            set_error(s->env, &s->err, E_CERT_FILE,
                      want_ec ? "the certificate's key is not an EC key" : "the certificate's key is not an RSA key");
            return 1;
        }
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        bool ok = trusted ? SSL_CTX_load_verify_locations(ctx, trusted, nullptr) == 1
                          : SSL_CTX_set_default_verify_paths(ctx) == 1;
        if (!ok) {
            SSL_CTX_free(ctx);
            ERR_clear_error();
            set_error(s->env, &s->err, E_CERT_FILE, trusted ? trusted : "system trust store");
            return 1;
        }
    }
    if (s->ctx) SSL_CTX_free(s->ctx);
    s->ctx = ctx;
    return 0;
}

CryptoError *stream_last_error(void *stream) { return &static_cast<Stream *>(stream)->err; }

void stream_destroy(void *stream) {
    auto *s = static_cast<Stream *>(stream);
    if (!s) return;
    if (s->ctx) SSL_CTX_free(s->ctx);
    free_messages(s->env, &s->err);
    delete s;
}

// ---- StreamConn (one TLS connection) ----

struct Conn {
    Stream *stream = nullptr;
    const OVCIIoTable *io = nullptr;
    void *connection = nullptr;
    SSL *ssl = nullptr;
    BIO *in = nullptr;   // raw bytes from the peer, fed by whole records
    BIO *out = nullptr;  // raw bytes for the peer
    bool have_header = false;
    unsigned char header[5] = {};
    bool identity_checked = false;
    std::mutex mutex;  // one SSL object: reads and writes may come from two tasks
    CryptoError err{};
    // Raw bytes for the peer wait here, in the order the library made them,
    // until one caller at a time sends them outside `mutex`: a peer that
    // reads slowly then holds up only the caller sending to it, never a
    // reader of the same connection. `out_mutex` is never held across a send.
    std::mutex out_mutex;
    std::string out_queue;
    bool sending = false;      // a caller is sending the queue
    bool send_failed = false;  // the host could not send: the connection is done
    // A call failed (under `mutex`): `err` keeps that first reason, and every
    // later read or write fails at once without touching it. So the record
    // the host reads after a failure never changes under it, while the other
    // task's call fails too.
    bool failed = false;
};

// Queued bytes beyond which a write waits (try again) while another caller
// sends: what a peer that does not read can make us hold.
constexpr size_t kMaxQueued = 256 * 1024;

enum { FEED_OK = 0, FEED_AGAIN = 2, FEED_FAIL = -1 };

// Moves what the library wants to send to the send queue (under `mutex`, so
// the queue keeps the library's order). False when an earlier send failed.
bool flush_out(Conn *c) {
    // Small: the callers run on tasks whose stacks are bounded.
    unsigned char buf[4096];
    std::lock_guard<std::mutex> g(c->out_mutex);
    while (BIO_ctrl_pending(c->out) > 0) {
        int n = BIO_read(c->out, buf, sizeof buf);
        if (n <= 0) break;
        c->out_queue.append(reinterpret_cast<const char *>(buf), size_t(n));
    }
    return !c->send_failed;
}

// Sends the queue, outside `mutex`. When another caller is sending, it takes
// these bytes too (they are behind its own in the queue) and this one goes
// back at once. False when the host could not send.
bool send_queued(Conn *c) {
    std::unique_lock<std::mutex> l(c->out_mutex);
    if (c->sending) return !c->send_failed;
    c->sending = true;
    while (!c->out_queue.empty() && !c->send_failed) {
        std::string chunk;
        chunk.swap(c->out_queue);
        l.unlock();
        bool ok = true;
        for (size_t at = 0; ok && at < chunk.size();) {
            size_t n = chunk.size() - at < 16384 ? chunk.size() - at : 16384;
            ok = c->io->write(c->connection, chunk.data() + at, uint32_t(n)) == 0;
            at += n;
        }
        l.lock();
        if (!ok) {
            c->send_failed = true;
            c->out_queue.clear();
        }
    }
    c->sending = false;
    return !c->send_failed;
}

// True when a write should wait for the queue to drain first.
bool queue_full(Conn *c) {
    std::lock_guard<std::mutex> g(c->out_mutex);
    return c->sending && c->out_queue.size() >= kMaxQueued;
}

// Moves one whole record from the host into the library.
int feed(Conn *c) {
    uint32_t count = 0;
    if (!c->have_header) {
        if (c->io->read(c->connection, c->header, 5, &count) != 0) return FEED_AGAIN;
        c->have_header = true;
    }
    // A header that is no TLS record's (a content type of 20 to 24, major
    // version 3) fails at once: waiting for the body its length names would
    // hold a peer that talks in the clear for ever.
    if (c->header[0] < 20 || c->header[0] > 24 || c->header[1] != 3) {
        set_error(c->stream->env, &c->err, E_PROTOCOL, "not a TLS record");
        return FEED_FAIL;
    }
    uint32_t body = (uint32_t(c->header[3]) << 8) | c->header[4];
    if (body > 16384 + 2048) {
        set_error(c->stream->env, &c->err, E_PROTOCOL, "record too long");
        return FEED_FAIL;
    }
    unsigned char buf[16384 + 2048];
    if (body && c->io->read(c->connection, buf, body, &count) != 0) return FEED_AGAIN;
    c->have_header = false;
    BIO_write(c->in, c->header, 5);
    if (body) BIO_write(c->in, buf, int(body));
    return FEED_OK;
}

std::string subject_field(X509 *cert, int nid) {
    char buf[256];
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Company and unit of the server certificate, once the handshake is done.
bool check_identity(Conn *c) {
    if (c->identity_checked || c->stream->is_server) return true;
    c->identity_checked = true;
    Stream *s = c->stream;
    if (s->company.empty() && s->unit.empty()) return true;
    X509 *peer = SSL_get1_peer_certificate(c->ssl);
    if (!peer) {
        set_error(s->env, &c->err, E_NO_PEER_CERT, nullptr);
        return false;
    }
    bool ok = (s->company.empty() || subject_field(peer, NID_organizationName) == s->company) &&
              (s->unit.empty() || subject_field(peer, NID_organizationalUnitName) == s->unit);
    X509_free(peer);
    if (!ok) set_error(s->env, &c->err, E_VERIFY, "the certificate's company or unit is not the expected one");
    return ok;
}

// Maps a failed library call to the connection's error record.
int fail(Conn *c, int ssl_error) {
    Env *env = c->stream->env;
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return OVCI_IO_CLOSED;
    long verify = SSL_get_verify_result(c->ssl);
    if (!SSL_is_init_finished(c->ssl) && verify != X509_V_OK) {
        ERR_clear_error();
        if (verify == X509_V_ERR_CERT_HAS_EXPIRED || verify == X509_V_ERR_CERT_NOT_YET_VALID)
            set_error(env, &c->err, E_CERT_DATES, nullptr);
        else if (verify == X509_V_ERR_HOSTNAME_MISMATCH)
            set_error(env, &c->err, E_NAME, nullptr);
        else
            set_error(env, &c->err, E_VERIFY, X509_verify_cert_error_string(verify));
        return 1;
    }
    std::string why = last_library_error();
    set_error(env, &c->err, SSL_is_init_finished(c->ssl) ? E_PROTOCOL : E_HANDSHAKE, why.c_str());
    return 1;
}

void *conn_create(void *stream, const OVCIIoTable *io, CryptoOption *options, void *connection, CryptoError *err) {
    auto *s = static_cast<Stream *>(stream);
    if (!s->ctx) {
        set_error(s->env, err, E_MODULE, "the TLS context was not set up");
        return nullptr;
    }
    auto *c = new (std::nothrow) Conn();
    if (c) {
        c->stream = s;
        c->io = io;
        c->connection = connection;
    }
    if (!c) {
        set_error(s->env, err, E_NO_MEMORY, nullptr);
        return nullptr;
    }
    c->ssl = SSL_new(s->ctx);
    c->in = BIO_new(BIO_s_mem());
    c->out = BIO_new(BIO_s_mem());
    if (!c->ssl || !c->in || !c->out) {
        if (c->ssl) SSL_free(c->ssl);
        BIO_free(c->in);
        BIO_free(c->out);
        delete c;
        set_error(s->env, err, E_NO_MEMORY, nullptr);
        return nullptr;
    }
    SSL_set_bio(c->ssl, c->in, c->out);
    if (s->is_server) {
        SSL_set_accept_state(c->ssl);
        return c;
    }
    SSL_set_connect_state(c->ssl);
    const char *trusted = find_option(options, kOldNames ? "trusted_root_file" : "trusted_certificates");
    if (trusted) {
        X509_STORE *store = X509_STORE_new();
        if (!store || X509_STORE_load_file(store, trusted) != 1) {
            X509_STORE_free(store);
            ERR_clear_error();
            SSL_free(c->ssl);
            delete c;
            set_error(s->env, err, E_CERT_FILE, trusted);
            return nullptr;
        }
        SSL_set0_verify_cert_store(c->ssl, store);
    }
    const char *name = find_option(options, "certificate_name");
    std::string expected = name ? name : s->expected_name;
    if (!expected.empty()) {
        SSL_set_tlsext_host_name(c->ssl, expected.c_str());
        SSL_set1_host(c->ssl, expected.c_str());
    }
    return c;
}

constexpr int kRetry = -1;

// The library wants to read or write before the call can go on: pending
// output goes to the stream first, and input is fed when it wants to read.
// kRetry to call again, else what the caller answers (1: failed).
int want_more(Conn *c, int e) {
    if (!flush_out(c)) {
        set_error(c->stream->env, &c->err, E_CLOSED, nullptr);
        return 1;
    }
    if (e == SSL_ERROR_WANT_WRITE) return kRetry;
    int f = feed(c);
    if (f == FEED_AGAIN) return OVCI_IO_AGAIN;
    if (f == FEED_FAIL) return 1;
    return kRetry;
}

// The failure that ends the connection, unless one already did (`mutex`
// held): 1.
int failed_closed(Conn *c) {
    if (!c->failed) set_error(c->stream->env, &c->err, E_CLOSED, nullptr);
    c->failed = true;
    return 1;
}

int conn_read_ssl(Conn *c, void *buffer, uint32_t length, uint32_t *count) {
    for (;;) {
        int n = SSL_read(c->ssl, buffer, int(length));
        if (n > 0) {
            if (!flush_out(c)) return fail(c, SSL_ERROR_SYSCALL);
            if (!check_identity(c)) return 1;
            *count = uint32_t(n);
            return OVCI_IO_DONE;
        }
        int e = SSL_get_error(c->ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const int r = want_more(c, e);
            if (r == kRetry) continue;
            return r;
        }
        flush_out(c);  // an alert for the peer, when there is one
        return fail(c, e);
    }
}

int conn_read_locked(Conn *c, void *buffer, uint32_t length, uint32_t *count) {
    std::lock_guard<std::mutex> g(c->mutex);
    *count = 0;
    if (c->failed) return 1;
    int r = conn_read_ssl(c, buffer, length, count);
    if (r == 1) c->failed = true;
    return r;
}

// Plaintext delivered before a send failed stays delivered; the failure
// shows at the next call.
int conn_read(void *conn, void *buffer, uint32_t length, uint32_t *count) {
    auto *c = static_cast<Conn *>(conn);
    int r = conn_read_locked(c, buffer, length, count);
    if (!send_queued(c) && r != OVCI_IO_DONE && r != 1) {
        std::lock_guard<std::mutex> g(c->mutex);
        return failed_closed(c);
    }
    return r;
}

int conn_write_ssl(Conn *c, const void *data, uint32_t length) {
    for (;;) {
        int n = SSL_write(c->ssl, data, int(length));
        if (n > 0) {
            if (!flush_out(c)) {
                set_error(c->stream->env, &c->err, E_CLOSED, nullptr);
                return 1;
            }
            if (!check_identity(c)) return 1;
            return OVCI_IO_DONE;
        }
        int e = SSL_get_error(c->ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const int r = want_more(c, e);
            if (r == kRetry) continue;
            return r;
        }
        flush_out(c);
        return fail(c, e);
    }
}

int conn_write_locked(Conn *c, const void *data, uint32_t length) {
    std::lock_guard<std::mutex> g(c->mutex);
    if (c->failed) return 1;
    int r = conn_write_ssl(c, data, length);
    if (r == 1) c->failed = true;
    return r;
}

int conn_write(void *conn, const void *data, uint32_t length) {
    auto *c = static_cast<Conn *>(conn);
    if (length == 0) return OVCI_IO_DONE;
    // A peer that reads nothing while another caller sends to it: the host
    // waits and asks again, within its own time limit.
    if (queue_full(c)) return OVCI_IO_AGAIN;
    int r = conn_write_locked(c, data, length);
    if (!send_queued(c) && r != 1) {
        std::lock_guard<std::mutex> g(c->mutex);
        return failed_closed(c);
    }
    return r;
}

CryptoError *conn_last_error(void *conn) { return &static_cast<Conn *>(conn)->err; }

void conn_destroy(void *conn) {
    auto *c = static_cast<Conn *>(conn);
    if (!c) return;
    {
        std::lock_guard<std::mutex> g(c->mutex);
        if (SSL_is_init_finished(c->ssl)) {
            SSL_shutdown(c->ssl);  // tell the peer, best effort
            flush_out(c);
        }
        SSL_free(c->ssl);  // frees both buffers
        free_messages(c->stream->env, &c->err);
    }
    send_queued(c);
    delete c;
}

#if ORV_MODULE_KIND == 4
// ---- block hashers (stub module only) ----

struct Hasher {
    Env *env = nullptr;
    int type = 0;
    EVP_MD *md = nullptr;
    EVP_MD_CTX *ctx = nullptr;
    CryptoError err{};
};

void *hasher_make(Env *env, const char *name, int type, CryptoError *err) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = md ? EVP_MD_CTX_new() : nullptr;
    auto *h = ctx ? new (std::nothrow) Hasher() : nullptr;
    if (h) {
        h->env = env;
        h->type = type;
        h->md = md;
        h->ctx = ctx;
    }
    if (!h) {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        ERR_clear_error();
        set_error(env, err, md ? E_NO_MEMORY : E_HASH, nullptr);
        return nullptr;
    }
    return h;
}

void *hasher_by_name(void *env, const char *name, CryptoError *err) {
    return hasher_make(static_cast<Env *>(env), name ? name : "SHA1", 0, err);
}
void *hasher_by_type(void *env, int type, CryptoError *err) {
    const char *name = type == OVCI_HASH_SHA256 ? "SHA256"
                       : type == OVCI_HASH_SHA1 ? "SHA1"
                       : type == OVCI_HASH_MD5  ? "MD5"
                                                : nullptr;
    if (!name) {
        set_error(static_cast<Env *>(env), err, E_HASH, nullptr);
        return nullptr;
    }
    return hasher_make(static_cast<Env *>(env), name, type, err);
}
int hasher_type(void *h) { return static_cast<Hasher *>(h)->type; }
uint32_t hasher_length(void *h) { return uint32_t(EVP_MD_get_size(static_cast<Hasher *>(h)->md)); }
uint32_t hasher_size(void *h) { return uint32_t(EVP_MD_get_block_size(static_cast<Hasher *>(h)->md)); }
void hasher_reset(void *h) {
    auto *x = static_cast<Hasher *>(h);
    EVP_DigestInit_ex(x->ctx, x->md, nullptr);
}
void hasher_update(void *h, const void *data, uint32_t n) { EVP_DigestUpdate(static_cast<Hasher *>(h)->ctx, data, n); }
int hasher_final(void *h, void *out, uint32_t out_length) {
    auto *x = static_cast<Hasher *>(h);
    if (out_length < hasher_length(h)) {
        set_error(x->env, &x->err, 30, nullptr);
        return 1;
    }
    unsigned int n = 0;
    return EVP_DigestFinal_ex(x->ctx, static_cast<unsigned char *>(out), &n) == 1 ? 0 : 1;
}
CryptoError *hasher_error(void *h) { return &static_cast<Hasher *>(h)->err; }
void hasher_destroy(void *h) {
    auto *x = static_cast<Hasher *>(h);
    if (!x) return;
    EVP_MD_CTX_free(x->ctx);
    EVP_MD_free(x->md);
    free_messages(x->env, &x->err);
    delete x;
}
#endif

}  // namespace

ORV_EXPORT void OVCIGetVersion(OVCIVersion *out) {
    *out = OVCIVersion{kVersion[0], kVersion[1], kVersion[2], kVersion[3]};
}

ORV_EXPORT int OVCIGetEnvIface(OVCIEnvIface *out) {
    *out = OVCIEnvIface{env_create,
                        env_destroy,
                        kind_supported,
                        type_supported,
                        no_name,
                        no_type,
                        ORV_MODULE_KIND == 4 ? digest_supported : no_name,
                        no_type,
                        no_name,
                        no_type};
    return 0;
}

ORV_EXPORT int OVCIGetErrorIface(OVCIErrorIface *out) {
    out->free_messages = error_free;
    return 0;
}

ORV_EXPORT int OVCIGetStreamIface(OVCIStreamIface *out) {
    *out = OVCIStreamIface{stream_create, stream_create_by_type, stream_setup,  nullptr,
                           nullptr,       stream_last_error,     stream_destroy};
    return 0;
}

#ifndef ORV_MODULE_NO_CONN
ORV_EXPORT int OVCIGetStreamConnIface(OVCIStreamConnIface *out) {
    *out = OVCIStreamConnIface{conn_create, conn_read, conn_write, nullptr, conn_last_error, conn_destroy};
    return 0;
}
#endif

#if ORV_MODULE_KIND == 4 && !defined(ORV_MODULE_NO_OPTIONAL)
ORV_EXPORT int OVCIGetBlockHasherIface(OVCIBlockHasherIface *out) {
    *out = OVCIBlockHasherIface{hasher_by_name, hasher_by_type, hasher_type,  hasher_length, hasher_size,
                                hasher_reset,   hasher_update,  hasher_final, hasher_error,  hasher_destroy};
#ifdef ORV_MODULE_BAD_OPTIONAL
    return 1;
#else
    return 0;
#endif
}
#endif
