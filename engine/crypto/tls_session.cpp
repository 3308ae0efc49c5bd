// TLS sessions and connections over host streams (see tls_session.h).
#include "engine/crypto/tls_session.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/crypto_objects.h"
#include "engine/crypto/provider_set.h"
#include "utils/unix/clock.h"

namespace {

// Process-wide TLS state: the global lock serialises creation and
// destruction of module streams and connections.
std::mutex g_state_mutex;  // guards the fields below while sessions come and go
// Used by GlobalLock whenever the host supplies no complete set of lock functions.
std::mutex g_global_mutex;
// Counts sessions that have been through setup. The step from 0 to 1 installs the host lock
// functions and the step back to 0 removes them.
std::atomic<int> g_session_count{0};
void *(*g_create_lock)() = nullptr;
void (*g_destroy_lock)(void *) = nullptr;
void (*g_lock)(void *) = nullptr;
void (*g_unlock)(void *) = nullptr;
void *g_host_lock = nullptr;

// Holds the global lock for one scope. It may block while holding g_state_mutex, so code running
// under it must neither take that mutex nor create a second GlobalLock. The destructor works from
// the saved lock and function alone; if it needed g_state_mutex, a waiting thread would block the
// release it waits for.
struct GlobalLock {
    void *lock;
    void (*unlock_fn)(void *);
    GlobalLock() {
        std::lock_guard<std::mutex> g(g_state_mutex);
        // The host lock counts only with both its lock and unlock functions present; otherwise the
        // standard mutex is used. The choice is remembered so that the same lock is released.
        lock = g_host_lock && g_lock && g_unlock ? g_host_lock : nullptr;
        unlock_fn = g_unlock;
        if (lock)
            g_lock(lock);
        else
            g_global_mutex.lock();
    }
    ~GlobalLock() {
        if (lock)
            unlock_fn(lock);
        else
            g_global_mutex.unlock();
    }
};

const char *const kIdentityNames[] = {"identity", "certificate", "identity_file", "certificate_file"};
const char *const kIdentityPasswordNames[] = {"identity_password", "certificate_password"};
// "certificate" is also in kIdentityNames. The lists do not clash, because sessions translate only
// identity names and connections only trusted names.
const char *const kTrustedNames[] = {"trusted_certificates", "trusted_root_file", "trusted_root",
                                     "trusted_root_files",   "trusted_roots",     "trusted_certificate",
                                     "certificate",          "certificates"};

bool in_names(const char *name, const char *const *names, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (name && strcasecmp(name, names[i]) == 0) return true;
    return false;
}

// One translation rule: any of the count names, ignoring case, becomes to.
struct NameMap {
    const char *const *names;
    size_t count;
    const char *to;
};

// A copy of chain with old names in place of the new ones; translated
// entries of the original are marked used. Values are shared. Null when the
// chain is empty or memory ran out (*ok tells which).
CryptoOption *translate(CryptoOption *chain, const NameMap *maps, size_t nmaps, bool *ok) {
    *ok = true;
    CryptoOption *head = nullptr, **tail = &head;
    for (CryptoOption *o = chain; o; o = o->next) {
        auto *e = static_cast<CryptoOption *>(std::calloc(1, sizeof(CryptoOption)));
        if (!e) {
            *ok = false;
            break;
        }
        // Only the pointers are copied, so the strings must outlive the copy and are not freed
        // with it.
        e->name = o->name;
        e->value = o->value;
        e->used = o->used;
        // The first matching map wins. With the session maps, "identity_file" is passed on as
        // "certificate_file" with its value unchanged.
        for (size_t m = 0; m < nmaps; ++m)
            if (in_names(o->name, maps[m].names, maps[m].count)) {
                e->name = maps[m].to;
                o->used = 1;
                break;
            }
        *tail = e;
        // Appending at the tail keeps the original order, which copy_back_and_free relies on to
        // pair the entries.
        tail = &e->next;
    }
    if (!*ok) {
        while (head) {
            CryptoOption *n = head->next;
            std::free(head);
            head = n;
        }
    }
    return head;
}

// Walks both chains in step, so the n-th copy reports to the n-th original. Marks are only added:
// an original already marked used stays so. The copy is freed node by node, without its shared
// strings.
void copy_back_and_free(CryptoOption *orig, CryptoOption *tmp) {
    for (CryptoOption *o = orig, *t = tmp; t; t = t->next, o = o ? o->next : nullptr)
        if (o && t->used) o->used = 1;
    while (tmp) {
        CryptoOption *n = tmp->next;
        std::free(tmp);
        tmp = n;
    }
}

// The session pointer is the one setup handed to tls_stream. Negative levels and null texts are
// dropped, as is everything when the host has no print function.
void session_notify(void *session, int level, const char *text) {
    auto *s = static_cast<TlsSession *>(session);
    if (s && level >= 0 && text && s->ops()->print) s->ops()->print(text);
}

const OVCINotifyTable kNotifyTable = {session_notify};

// This and the next two functions lead from the C table back to the TlsConnection whose this
// pointer was given to create_connection.
int io_read(void *c, void *buf, uint32_t len, uint32_t *count) {
    return static_cast<TlsConnection *>(c)->raw_read(buf, len, count);
}
int io_write(void *c, const void *data, uint32_t len) { return static_cast<TlsConnection *>(c)->raw_write(data, len); }
void io_notify(void *c, int level, const char *text) { static_cast<TlsConnection *>(c)->notify(level, text); }

const OVCIIoTable kIoTable = {io_read, io_write, io_notify};

}  // namespace

// ---- TlsContext ----

TlsContext *tls_context_init(void *owner, const CryptoMessageSource *messages, size_t size) {
    // Returns a zeroed context, or null with nothing left allocated. A size of 0 means 1024, and
    // one extra byte is kept for the terminator. messages and owner are stored as plain pointers,
    // and tls_context_destroy does not free them.
    auto *c = static_cast<TlsContext *>(std::calloc(1, sizeof(TlsContext)));
    if (!c) return nullptr;
    c->size = size ? size : 1024;
    c->text = static_cast<char *>(std::calloc(c->size + 1, 1));
    if (!c->text) {
        std::free(c);
        return nullptr;
    }
    c->messages = messages;
    c->owner = owner;
    crypto_error_init(&c->error);
    return c;
}

void tls_context_destroy(TlsContext *c) {
    if (!c) return;
    crypto_error_free_messages(&c->error);
    std::free(c->text);
    std::free(c);
}

bool tls_context_has_error(const TlsContext *c) { return c->status != 0 || c->error.code != 0; }

// Returns the context's own buffer, so the text is overwritten by the next call. A text_arg of 0
// counts as no argument.
const char *tls_context_text(TlsContext *c) {
    c->text[0] = '\0';
    char arg[16];
    const char *text_arg = nullptr;
    if (c->text_arg) {
        std::snprintf(arg, sizeof arg, "%u", c->text_arg);
        text_arg = arg;
    }
    // A shallow copy, so that the code filled in below changes only what is shown and not the
    // stored record. Its messages still belong to the context and are not freed here.
    CryptoError shown = c->error;
    if (!shown.code && c->status) shown.code = OVCI_FLAG | c->status;  // a status of this layer's own
    crypto_error_format(&shown, c->messages, c->text, c->size + 1, text_arg);
    return c->text;
}

// A size of 0 succeeds without writing; a null destination with any other size fails.
bool tls_context_copy_text(TlsContext *c, char *dest, size_t size) {
    if (!dest || size == 0) return size == 0;
    const char *t = tls_context_text(c);
    // strncpy adds no terminator when the text is too long, so the last byte is set by hand. A
    // size of 8 keeps at most 7 characters.
    std::strncpy(dest, t, size - 1);
    dest[size - 1] = '\0';
    return true;
}

// Stores the error and derives the status from it: a flagged code such as 0x80000005 gives its
// number, 5, and anything else gives TLS_FAILED. The result is never 0, so callers can return it
// directly as a failure.
uint32_t tls_context_take_error(TlsContext *c, const CryptoError *e) {
    crypto_error_assign(&c->error, e);
    c->status = e && (e->code & OVCI_FLAG) ? crypto_code_number(e->code) : uint32_t(TLS_FAILED);
    if (c->status == 0) c->status = TLS_FAILED;  // an error record without a code still failed
    return c->status;
}

void tls_context_set_status(TlsContext *c, uint32_t code, uint32_t arg) {
    c->status = code;
    c->text_arg = arg;
    c->spare = 0;
}

// Keeps the first status that was set and returns the one now in force.
uint32_t tls_context_set_status_if_none(TlsContext *c, uint32_t code) {
    if (!c->status) c->status = code;
    return c->status;
}

// ---- TlsSession ----

TlsSession::TlsSession(CryptoProviderSet *set, int kind, int role) : kind_(kind), role_(role), set_(set) {}

// Creates the module stream, hands it the options and leaves the outcome in host_tls. It may run
// again: the session is counted once, its host lock is kept and the old stream is replaced.
// Connections need the stream made here, so it comes before the first of them.
uint32_t TlsSession::setup(const TlsHostOps *ops, TlsContext *host_tls, void *host_context, CryptoOption *options) {
    ops_ = *ops;
    host_context_ = host_context;
    if (!counted_) {
        counted_ = true;
        std::lock_guard<std::mutex> g(g_state_mutex);
        // The first session supplies the process-wide lock functions, and later sessions use those
        // even if their own ops differ.
        if (g_session_count.fetch_add(1) == 0) {
            g_create_lock = ops->create_lock;
            g_destroy_lock = ops->destroy_lock;
            g_lock = ops->lock;
            g_unlock = ops->unlock;
            g_host_lock = g_create_lock ? g_create_lock() : nullptr;
        }
    }
    // This lock belongs to the session and is separate from the process-wide one; the destructor
    // gives it back.
    if (!host_lock_ && ops_.create_lock) host_lock_ = ops_.create_lock();
    // A kind that is neither ECC nor RSA asks for "rsa_tls_fips", which tls_stream passes on only
    // in stub mode.
    const char *kind = kind_ == TLS_KIND_ECC ? "ecc_tls" : kind_ == TLS_KIND_RSA ? "rsa_tls" : "rsa_tls_fips";
    CryptoError err;
    crypto_error_init(&err);
    {
        GlobalLock g;
        if (stream_) delete stream_;
        stream_ = set_->tls_stream(&kNotifyTable, this, kind, &err);
    }
    if (!stream_) {
        // The context has to take the error before the local record's messages are freed.
        uint32_t st = tls_context_take_error(host_tls, &err);
        crypto_error_free_messages(&err);
        return st;
    }
    crypto_error_free_messages(&err);
    CryptoOption *chain = options;
    CryptoOption *tmp = nullptr;
    // Decided per module, after the stream exists, because the version is known only once the
    // module is loaded.
    if (crypto_module_wants_old_names(stream_->module())) {
        static const NameMap maps[] = {{kIdentityNames, 4, "certificate_file"},
                                       {kIdentityPasswordNames, 2, "certificate_password"}};
        bool ok;
        tmp = translate(options, maps, 2, &ok);
        if (!ok) {
            tls_context_set_status(host_tls, 1, 0);
            return 1;
        }
        chain = tmp;
    }
    int rc = stream_->setup(role_ == TLS_ROLE_SERVER ? 1 : 0, chain);
    // Comes before the result is checked, so the copy is freed and the used marks reach the caller
    // on failure too.
    if (tmp) copy_back_and_free(options, tmp);
    if (rc) return tls_context_take_error(host_tls, stream_->last_error());
    tls_context_set_status(host_tls, 0, 0);
    return 0;
}

// fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
// session deletes itself then, and a caller must not touch it after giving up its reference.
void TlsSession::release() {
    if (refs_.fetch_sub(1) == 1) delete this;
}

// The stream goes first, inside its own scope. GlobalLock must be released before g_state_mutex is
// taken and before the last session destroys the host lock that it may be holding.
TlsSession::~TlsSession() {
    {
        GlobalLock g;
        delete stream_;
        stream_ = nullptr;
    }
    if (host_lock_ && ops_.destroy_lock) ops_.destroy_lock(host_lock_);
    // A session that never went through setup was not counted and must not lower the count.
    if (counted_) {
        std::lock_guard<std::mutex> g(g_state_mutex);
        if (g_session_count.fetch_sub(1) == 1) {
            if (g_host_lock && g_destroy_lock) g_destroy_lock(g_host_lock);
            g_host_lock = nullptr;
            g_create_lock = nullptr;
            g_destroy_lock = nullptr;
            g_lock = nullptr;
            g_unlock = nullptr;
        }
    }
}

// ---- TlsConnection ----

TlsConnection::TlsConnection(void *raw, CryptoProviderSet *set, TlsSession *session, TlsContext *tls,
                             CryptoOption *options)
    : raw_(raw), session_(session), tls_(tls), set_(set) {
    // Failure is reported through this flag, with the reason in tls_. A connection that failed is
    // still destroyed the normal way, which also frees the context.
    constructed_ = true;
    // Null until the session's setup has made a stream.
    CryptoStream *stream = session->stream();
    if (!stream) {
        CryptoError e;
        crypto_error_init(&e);
        e.code = OVCI_FLAG | CRYPTO_FAILED;
        tls_context_take_error(tls_, &e);
        constructed_ = false;
        return;
    }
    session->add_ref();
    // Tells the destructor whether there is a reference to give back; the early return above
    // leaves without one.
    holds_session_ = true;
    CryptoOption *chain = options;
    CryptoOption *tmp = nullptr;
    if (crypto_module_wants_old_names(stream->module())) {
        static const NameMap maps[] = {{kTrustedNames, 8, "trusted_root_file"}};
        bool ok;
        tmp = translate(options, maps, 1, &ok);
        if (!ok) {
            tls_context_set_status(tls_, 1, 0);
            constructed_ = false;
            return;
        }
        chain = tmp;
    }
    {
        GlobalLock g;
        // The module receives this while the constructor is still running. Should it call back at
        // once, raw_, session_ and tls_ are already set, and lock() uses mutex_ because the host
        // lock is made only afterwards.
        conn_ = stream->create_connection(&kIoTable, chain, this);
    }
    if (conn_) {
        if (session->ops()->create_lock) host_lock_ = session->ops()->create_lock();
        if (tmp) copy_back_and_free(options, tmp);
    } else {
        if (tmp) copy_back_and_free(options, tmp);
        tls_context_take_error(tls_, stream->error_record());
        constructed_ = false;
    }
}

// The module connection is deleted first, so callbacks made while it closes still find the
// buffers, the lock and the session. The session is released last because the steps before it use
// its ops. That happens outside the GlobalLock scope, since the last release runs ~TlsSession,
// which takes the same lock.
TlsConnection::~TlsConnection() {
    {
        GlobalLock g;
        delete conn_;
        conn_ = nullptr;
    }
    for (TlsReadBuffer *b = first_; b;) {
        TlsReadBuffer *n = b->next;
        std::free(b->data);
        std::free(b);
        b = n;
    }
    if (host_lock_ && session_->ops()->destroy_lock) session_->ops()->destroy_lock(host_lock_);
    tls_context_destroy(tls_);
    if (holds_session_) session_->release();
}

// Guards the list of received buffers. Uses the host's lock if one was created, else the member
// mutex; unlock makes the same test, so host_lock_ must not change in between.
void TlsConnection::lock() {
    if (host_lock_)
        session_->ops()->lock(host_lock_);
    else
        mutex_.lock();
}

void TlsConnection::unlock() {
    if (host_lock_)
        session_->ops()->unlock(host_lock_);
    else
        mutex_.unlock();
}

// Feeds raw bytes from the host into the queue that raw_read drains. The bytes are copied, so the
// caller may reuse its buffer at once. After a close nothing more is accepted.
uint32_t TlsConnection::push_received(const void *bytes, uint32_t length) {
    if (closed_.load()) {
        set_status(TLS_CLOSED);
        return TLS_CLOSED;
    }
    auto *b = static_cast<TlsReadBuffer *>(std::calloc(1, sizeof(TlsReadBuffer)));
    // The extra byte keeps the size above zero, so a null result always means lack of memory, even
    // for an empty push.
    unsigned char *copy = b ? static_cast<unsigned char *>(std::malloc(size_t(length) + 1)) : nullptr;
    if (!copy) {
        std::free(b);
        set_status(CRYPTO_NO_MEMORY);
        return CRYPTO_NO_MEMORY;
    }
    if (length) std::memcpy(copy, bytes, length);
    b->data = copy;
    b->remaining = b->length = length;
    lock();
    if (last_)
        last_->next = b;
    else
        first_ = b;
    last_ = b;
    // Raised under the same lock as the list, so that raw_read never sees a count larger than the
    // bytes queued.
    buffered_.fetch_add(length);
    unlock();
    set_status(TLS_OK);
    return TLS_OK;
}

// Bytes that arrived before the peer hung up are still handed out: a close
// right after the last record must not lose that record.
int TlsConnection::raw_read(void *buffer, uint32_t length, uint32_t *count) {
    lock();
    // All or nothing: too few bytes leave the queue untouched. After a close the answer is still
    // OVCI_IO_AGAIN, and read and write turn that into TLS_CLOSED by looking at closed_
    // themselves.
    if (buffered_.load() < length) {
        unlock();
        if (closed_.load()) set_status(TLS_CLOSED);
        return OVCI_IO_AGAIN;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    uint32_t want = length;
    // first_ needs no null test, because the check above guarantees enough queued bytes. With
    // buffers of 3 and 10 bytes and a length of 5, the first is used up and freed, and the second
    // is left at position 2 with 8 remaining. An empty buffer is just unlinked.
    while (want) {
        TlsReadBuffer *b = first_;
        uint32_t take = b->remaining < want ? b->remaining : want;
        std::memcpy(out, b->data + b->position, take);
        out += take;
        want -= take;
        b->position += take;
        b->remaining -= take;
        if (b->remaining == 0) {
            first_ = b->next;
            // Without this the next push would link its buffer to a freed one.
            if (!first_) last_ = nullptr;
            std::free(b->data);
            std::free(b);
        }
    }
    buffered_.fetch_sub(length);
    unlock();
    *count = length;
    return OVCI_IO_DONE;
}

// A partial send is a failure too: 5 of 10 bytes gives 1, and the rest is not retried here.
int TlsConnection::raw_write(const void *data, uint32_t length) {
    int sent = session_->ops()->send(raw_, data, length);
    // 0 and -1 never count as sent, even for an empty write.
    return sent != 0 && sent != -1 && uint32_t(sent) == length ? 0 : 1;
}

void TlsConnection::notify(int level, const char *text) {
    if (level >= 0 && text && session_->ops()->print) session_->ops()->print(text);
}

// The module's own reason wins over a close seen meanwhile: a peer that
// hangs up after our alert must not hide why we sent it.
uint32_t TlsConnection::module_failure(CryptoStreamConn *conn) {
    // Calls tls_context_set_status directly, because the member set_status would lock this same
    // mutex again.
    std::lock_guard<std::mutex> g(record_mutex_);
    CryptoError *e = conn->last_error();
    if ((!e || e->code == 0) && closed_.load()) {
        tls_context_set_status(tls_, TLS_CLOSED, 0);
        return TLS_CLOSED;
    }
    return tls_context_take_error(tls_, e);
}

void TlsConnection::set_status(uint32_t code) {
    std::lock_guard<std::mutex> g(record_mutex_);
    tls_context_set_status(tls_, code, 0);
}

// The mutex covers only the formatting. The returned pointer leads into the shared buffer, so with
// several threads copy_error_text is the one to use: it copies while still holding the mutex.
const char *TlsConnection::error_text() {
    std::lock_guard<std::mutex> g(record_mutex_);
    return tls_context_text(tls_);
}

bool TlsConnection::copy_error_text(char *dest, size_t size) {
    std::lock_guard<std::mutex> g(record_mutex_);
    return tls_context_copy_text(tls_, dest, size);
}

// Repeats the whole write until the module finishes it, the connection closes or the time limit
// passes.
uint32_t TlsConnection::write(const void *data, uint32_t length) {
    if (closed_.load()) {
        set_status(TLS_CLOSED);
        return TLS_CLOSED;
    }
    // A server has to complete a read first; only a successful read or write sets exchanged_.
    if (session_->role() == TLS_ROLE_SERVER && !exchanged_.load()) {
        set_status(TLS_EARLY_WRITE);
        return TLS_EARLY_WRITE;
    }
    const int64_t start = clock_ms();
    for (;;) {
        int r = conn_->write(data, length);
        if (r == OVCI_IO_DONE) {
            exchanged_.store(true);
            set_status(TLS_OK);
            return TLS_OK;
        }
        if (r == OVCI_IO_AGAIN) {
            if (closed_.load()) {
                set_status(TLS_CLOSED);
                return TLS_CLOSED;
            }
            if (session_->ops()->wait) session_->ops()->wait(session_->host_context());
            // Checked after the wait, so at least one attempt and one wait happen. The status then
            // tells a stall before the first exchange from one after it.
            if (clock_ms() - start < kTlsWaitLimitMs) continue;
            uint32_t st = exchanged_.load() ? TLS_TIMEOUT_EXCHANGED : TLS_TIMEOUT;
            set_status(st);
            return st;
        }
        if (r == OVCI_IO_CLOSED) {
            closed_.store(true);
            set_status(TLS_CLOSED);
            return TLS_CLOSED;
        }
        return module_failure(conn_);
    }
}

// Tries to fill the whole buffer and waits between short reads. On return *length holds the bytes
// delivered, whatever the status, so a caller should look at it after a failure as well.
uint32_t TlsConnection::read(void *buffer, uint32_t *length) {
    const uint32_t wanted = *length;
    uint32_t delivered = 0;
    uint32_t st;
    // A closed connection counts as finished only when its queue is empty; until then the
    // remaining bytes can be read.
    if (closed_.load() && buffered_.load() == 0) {
        *length = 0;
        set_status(TLS_CLOSED);
        return TLS_CLOSED;
    }
    const int64_t start = clock_ms();
    for (;;) {
        uint32_t count = 0;
        int r = conn_->read(static_cast<unsigned char *>(buffer) + delivered, wanted - delivered, &count);
        if (r == OVCI_IO_DONE) {
            exchanged_.store(true);
            // count is compared with what is still missing. For 10 wanted bytes arriving as 4 and
            // 6, the first pass waits and goes on with delivered at 4, and the second finds 6 of 6
            // and ends with TLS_OK.
            if (count >= wanted - delivered) {
                delivered = wanted;
                st = TLS_OK;
                break;
            }
            if (session_->ops()->wait) session_->ops()->wait(session_->host_context());
            delivered += count;
            if (closed_.load()) {
                st = TLS_CLOSED;
                break;
            }
            if (clock_ms() - start < kTlsWaitLimitMs) continue;
            st = exchanged_.load() ? TLS_TIMEOUT_EXCHANGED : TLS_TIMEOUT;
            break;
        }
        // Unlike write, this does not wait: the caller gets TLS_NO_DATA and may try again later.
        if (r == OVCI_IO_AGAIN) {
            st = closed_.load() ? TLS_CLOSED : TLS_NO_DATA;
            break;
        }
        if (r == OVCI_IO_CLOSED) {
            closed_.store(true);
            st = TLS_CLOSED;
            break;
        }
        *length = delivered;
        return module_failure(conn_);
    }
    *length = delivered;
    set_status(st);
    return st;
}

// Takes what the module can give right now and never waits. A request for 0 bytes skips the loop
// and reports no data or the close.
uint32_t TlsConnection::read_available(void *buffer, uint32_t *length) {
    const uint32_t wanted = *length;
    uint32_t delivered = 0;
    *length = 0;
    if (closed_.load() && buffered_.load() == 0) {
        set_status(TLS_CLOSED);
        return TLS_CLOSED;
    }
    while (delivered < wanted) {
        uint32_t count = 0;
        int r = conn_->read(static_cast<unsigned char *>(buffer) + delivered, wanted - delivered, &count);
        if (r == OVCI_IO_DONE) {
            exchanged_.store(true);
            // A successful read of nothing ends the loop, which would otherwise spin.
            if (count == 0) break;
            delivered += count;
            continue;
        }
        if (r == OVCI_IO_AGAIN) break;
        *length = delivered;
        if (r == OVCI_IO_CLOSED) {
            closed_.store(true);
            set_status(TLS_CLOSED);
            return TLS_CLOSED;
        }
        return module_failure(conn_);
    }
    *length = delivered;
    // Delivered bytes win over a close seen meanwhile: this call reports TLS_OK, and a later call
    // that gets nothing reports TLS_CLOSED.
    uint32_t st = delivered ? TLS_OK : closed_.load() ? TLS_CLOSED : TLS_NO_DATA;
    set_status(st);
    return st;
}
