// Client connections: the Stream notifier, the connection's request item,
// the slots the engine notifier hands out and the AppConnect login step.
#include "engine/request/client_conn.h"

#include <string.h>

#include <mutex>
#include <unordered_set>

#include "engine/net/strm_sconn.h"
#include "engine/log/mirror_arbiter.h"
#include "engine/protocol/mirror_pres.h"
#include "engine/protocol/pres.h"
#include "engine/request/conn_link.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_dispatch.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/config/encrypt_level.h"
#include "utils/unix/clock.h"

namespace {

// The host of a server that takes no part in mirroring: every CONNECT is
// refused.
struct NoMirroring : MirrorHost {
    bool HasStateFile() override { return false; }
    MirrorOwner *FindOwner(const std::string &) override { return nullptr; }
};

struct Locked {
    explicit Locked(LightLock *l) : lock(l) { tsk_lock(lock); }
    ~Locked() { tsk_unlock(lock); }
    LightLock *lock;
};

// The live Streams (for the stop), under their own light lock (taken
// before a Stream's; a worker fiber may wait for that one meanwhile).
LightLock g_streams_lock = 0;
std::unordered_set<Stream *> g_streams;
std::atomic<bool> g_refused{false};

std::mutex g_policy_mutex;
strm_appconnect_policy g_policy;

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The disconnect reason of a stream connection's close reason.
int reason_of_close(uint32_t close_reason) {
    switch (close_reason) {
    case 1:
        return 3;  // liveness
    case 2:
        return 4;  // inactive
    default:
        return 1;  // from the client
    }
}

// Frees the Stream once neither the stream layer nor the item holds it
// (called with its lock held; answers whether the caller is to delete it
// after unlocking).
bool finished_locked(Stream *s) { return s->link_closed && !s->queued; }

void forget(Stream *s) {
    Locked g(&g_streams_lock);
    g_streams.erase(s);
}

// Ends the client connection on this worker: the Connection disconnected
// with the reason (its database attached meanwhile), the stream connection
// closed and let go.
void tear_down(Stream *s, WorkerContext *w) {
    Connection *c = s->item.connection;
    int reason;
    {
        Locked g(&s->lock);
        reason = s->gone_reason ? s->gone_reason : 1;
        s->item.state = RQConnItem::kGone;
    }
    if (c) {
        Database *db = c->database;
        bool attached = db && wrk_attach_database(db, ~0u);
        c->network_link = nullptr;
        c->presentation = nullptr;
        c->state = 0;
        // A connection holding changes that cannot be rolled back is kept
        // in its slot (internal error 100713 reported): its changes must
        // not pass for committed. Its link goes all the same.
        (void)Connection::Disconnect(c, reason);
        if (attached) wrk_detach_database();
        wrk_end_request(w);
    }
    {
        // Only now: until its connection has left its slot, a database's
        // disconnect request finds it here and leaves it to this worker.
        Locked g(&s->lock);
        s->item.connection = nullptr;
    }
    c_strm_sconn *link = nullptr;
    {
        Locked g(&s->lock);
        if (!s->released && !s->link_closed) link = s->sconn;
        s->released = true;
    }
    // After this the registry may delete the stream connection at any time
    // (its close() reaches the Stream, which stays until the item is done).
    if (link) link->close_and_release();
}

// Whether the client has sent anything not read yet: a whole request, or
// the first packets of one (its reader then waits for the rest). A request
// is read only then, so no worker waits for a client between requests.
bool has_input(c_strm_sconn *link, Pres *p) {
    if (!link || !p) return false;
    if (p->InputPending()) return true;
    c_strm_lock_guard g(link->conn_lock);
    return link->received.first() != nullptr ||
           (link->recv_packet != nullptr && link->read_pos < link->read_end);
}

// One request of the connection, under a request of its own with the
// connection bound to the worker (and its database attached, when it has
// one). Answers false when the link is gone.
bool run_request(Stream *s, WorkerContext *w) {
    Connection *c = s->item.connection;
    c_strm_sconn *link = s->sconn;
    Pres *p = link ? static_cast<Pres *>(link->presentation) : nullptr;
    if (!c || !p) return false;
    Database *db = c->database;
    bool attached = db && wrk_attach_database(db, 1u << DB_STATE_RUNNING);
    if (db && !attached) {
        // Its database stops: the connection goes with it.
        Locked g(&s->lock);
        s->gone = true;
        if (!s->gone_reason) s->gone_reason = 6;
        return false;
    }
    Connection *previous = wrk_bind_connection(w, c);
    bool alive = true;
    {
        a_request request;
        request.connection = c;
        RequestScope scope(&request);
        {
            Locked g(&s->lock);
            s->in_request = true;
            s->item.state = RQConnItem::kRunning;
        }
        c->activity = 1;
        a_request_outcome outcome;
        outcome.connection = c;
        outcome.pres = p;
        outcome.link = link;
        outcome.logged_in = s->logged_in;
        outcome.replied = [](void *context) {
            Stream *st = static_cast<Stream *>(context);
            Locked g(&st->lock);
            st->in_request = false;
        };
        outcome.replied_context = s;
        req_run_under_frame([](void *arg) { req_serve_one(static_cast<a_request_outcome *>(arg)); }, &outcome);
        if (!outcome.link_alive) alive = false;
        if (outcome.logged_in) s->logged_in = true;
        c->activity = 0;
        {
            Locked g(&s->lock);
            s->in_request = false;
            s->item.state = RQConnItem::kIdle;
            if (outcome.end_reason) {
                s->logout = true;
                if (!s->gone_reason) s->gone_reason = outcome.end_reason;
            }
            if (!alive) s->gone = true;
        }
    }
    wrk_bind_connection(w, previous == c ? nullptr : previous);
    if (attached) wrk_detach_database();
    wrk_end_request(w);
    return alive;
}

// Serves the connection of a mirroring partner or an arbiter's peer: the
// opening exchange and its requests, through the server's mirroring host
// (none: the connection is refused at its CONNECT with 704). The
// connection's slot is bound to the worker meanwhile; it has no database.
void serve_mirror_connection(Stream *s, WorkerContext *w) {
    c_strm_sconn *link = s->sconn;
    MirrorPres *p = link ? dynamic_cast<MirrorPres *>(static_cast<Pres *>(link->presentation)) : nullptr;
    Connection *c = s->item.connection;
    if (!p || !c) return;
    Server *server = srv_current();
    MirrorHost *host = server ? server->mirror_server : nullptr;
    NoMirroring none;
    Connection *previous = wrk_bind_connection(w, c);
    {
        a_request request;
        request.connection = c;
        RequestScope scope(&request);
        (void)mirror_serve_connection(p, host ? host : &none);
    }
    wrk_bind_connection(w, previous == c ? nullptr : previous);
    wrk_end_request(w);
}

// Answers a client's cancel pending on the link (nothing when none is);
// false when the link failed.
bool answer_cancel(Stream *s) {
    c_strm_sconn *link = s->sconn;
    Pres *p = link ? static_cast<Pres *>(link->presentation) : nullptr;
    if (!p || !s->item.connection || !p->IsAttentionPending()) return true;
    a_request request;
    request.connection = s->item.connection;
    RequestScope scope(&request);
    return p->RespondToCancel() != 0;
}

}  // namespace

// ---- Stream ----

Stream::Stream() { item.stream = this; }

Stream::~Stream() = default;

void Stream::QueueLocked(uint32_t bits) {
    work |= bits;
    if (queued) return;
    queued = true;
    tsk_queue_deferred_call(&item);
}

void Stream::close() {
    bool del;
    {
        Locked g(&lock);
        link_closed = true;
        gone = true;
        signalled = true;
        if (waiters) tsk_wake_all(&waiters);
        // A connection still held is disconnected by a worker, never here.
        if (item.connection && !queued && !released) QueueLocked(W_GONE);
        del = finished_locked(this);
    }
    if (del) {
        forget(this);
        delete this;
    }
}

bool Stream::wait_signal(uint32_t seconds) {
    Locked g(&lock);
    uint64_t deadline = seconds ? clock_read_ms() + uint64_t(seconds) * 1000 : 0;
    while (!signalled && !gone) {
        if (deadline) {
            if (!tsk_timed_wait_on_queue(&waiters, &lock, deadline)) return true;  // the time passed
        } else {
            tsk_wait_on_queue(&waiters, &lock);
        }
    }
    signalled = false;
    return !gone;
}

void Stream::event(int code) {
    WorkerContext *cancel = nullptr;
    {
        // The cancel is posted under the lock: the worker cannot leave the
        // request (in_request is cleared under it) and take other work first.
        Locked g(&lock);
        ring[ring_next % 8] = Event{code, clock_read_ms()};
        ++ring_next;
        switch (code) {
        case STRM_EVENT_REQUEST:
            if (gone) break;
            // A request while one runs cancels the running one; it is read
            // once that one ends, by the same item.
            if (in_request && item.connection) cancel = item.connection->worker;
            QueueLocked(W_REQUEST);
            break;
        case STRM_EVENT_CANCEL:
            if (gone) break;
            if (!in_request && sconn && sconn->protocol == c_strm_sconn::PROTO_TDS) {
                // A TDS attention is a packet of its own: the presentation
                // reads and answers it as the next request.
                QueueLocked(W_REQUEST);
                break;
            }
            // The running request is cancelled, and a reader waiting for
            // the rest of it stops waiting: nothing more comes for it. The
            // cancel is answered at that request's end, or by the item now
            // when none runs (the client waits for the answer).
            if (in_request && item.connection) cancel = item.connection->worker;
            signalled = true;
            if (waiters) tsk_wake_all(&waiters);
            QueueLocked(W_CANCEL);
            break;
        case STRM_EVENT_APPCONNECT:
            if (!gone) QueueLocked(W_APPCONNECT);
            break;
        case STRM_EVENT_TERMINATED:
        case STRM_EVENT_DROPPED:
            if (!gone_reason) gone_reason = reason_of_close(sconn ? sconn->get_close_reason() : 0);
            gone = true;
            if (in_request && item.connection) cancel = item.connection->worker;
            if (waiters) tsk_wake_all(&waiters);
            QueueLocked(W_GONE);
            break;
        case STRM_EVENT_DATA:
        case STRM_EVENT_SEND_ROOM:
        default:
            signalled = true;
            if (waiters) tsk_wake_all(&waiters);
            break;
        }
        if (cancel) wrk_cancel(cancel);
    }
}

void Stream::setup(c_strm_sconn *connection, int32_t) {
    sconn = connection;
    if (connection) connection->set_owner(this);
}

bool Stream::exchange(c_strm_conn_notifier *other_notifier, bool force) {
    // Every server connection's notifier is a Stream (conn_client_slot).
    Stream *other = static_cast<Stream *>(other_notifier);
    if (other == nullptr || other == this) return true;
    // Both locks, in address order (nothing else is taken under them).
    Stream *first = this < other ? this : other;
    Stream *second = first == this ? other : this;
    Locked a(&first->lock);
    Locked b(&second->lock);
    // A link stays with its connection while a request of it runs; the
    // stream layer asks again (a forced exchange is the caller's word that
    // none runs).
    if (!force && (in_request || other->in_request)) return false;
    c_strm_sconn *mine = sconn;
    sconn = other->sconn;
    other->sconn = mine;
    for (Stream *s : {this, other}) {
        if (s->sconn) s->sconn->set_owner(s);
        // An engine connection past its login talks over its new link.
        Connection *c = s->item.connection;
        if (c && c->network_link) {
            c->network_link = s->sconn;
            c->presentation = s->sconn ? static_cast<Pres *>(s->sconn->presentation) : nullptr;
        }
    }
    return true;
}

// ---- the connection's item ----

int RQConnItem::Run(WorkerContext *context) {
    Stream *s = static_cast<AcceptConn *>(this)->stream;
    for (;;) {
        enum { kNothing, kTearDown, kAppConnect, kRequest, kCancel } what;
        bool del = false;
        {
            Locked g(&s->lock);
            if (s->gone || s->released || s->logout) {
                what = kTearDown;
                s->work = 0;
            } else if (s->work & Stream::W_APPCONNECT) {
                what = kAppConnect;
                s->work &= ~uint32_t(Stream::W_APPCONNECT);
            } else if (s->work & Stream::W_REQUEST) {
                what = kRequest;
                s->work &= ~uint32_t(Stream::W_REQUEST);
            } else if (s->work & Stream::W_CANCEL) {
                what = kCancel;
                s->work &= ~uint32_t(Stream::W_CANCEL);
            } else {
                // Nothing left: from here an event queues the item again
                // (and another worker may run it while this one returns).
                what = kNothing;
                s->queued = false;
                del = finished_locked(s);
            }
        }
        if (what == kNothing) {
            if (del) {
                forget(s);
                delete s;
            }
            return 1;
        }
        if (what == kTearDown) {
            if (!s->released) tear_down(s, context);
            {
                Locked g(&s->lock);
                s->queued = false;
                s->work = 0;
                del = finished_locked(s);
            }
            if (del) {
                forget(s);
                delete s;
            }
            return 1;
        }
        if (what == kCancel) {
            // A cancel that came while no request ran (one that came during
            // a request was answered at its end: nothing is pending then).
            if (!answer_cancel(s)) {
                Locked g(&s->lock);
                s->gone = true;
            }
            continue;
        }
        if (what == kAppConnect) {
            if (!conn_login_appconnect(s)) {
                Locked g(&s->lock);
                s->gone = true;
                if (!s->gone_reason) s->gone_reason = 5;
            }
            continue;
        }
        // Requests, one after another while the client has sent them.
        for (;;) {
            Pres *p = s->sconn ? static_cast<Pres *>(s->sconn->presentation) : nullptr;
            if (!has_input(s->sconn, p)) break;
            if (s->sconn->protocol == c_strm_sconn::PROTO_MIRROR) {
                // A mirroring peer's connection is served on this worker
                // until it ends; then it goes.
                serve_mirror_connection(s, context);
                Locked g(&s->lock);
                s->gone = true;
                if (!s->gone_reason) s->gone_reason = 1;
                break;
            }
            if (!run_request(s, context)) break;
            Locked g(&s->lock);
            if (s->gone || s->logout) break;
        }
    }
}

// ---- slots, counts and the stop ----

c_strm_conn_notifier *conn_client_slot(int force) {
    if (g_refused.load() && !force) return nullptr;
    Server *server = srv_current();
    if (!server) return nullptr;
    Stream *s = new Stream;
    Connection *c = new Connection();
    uint16_t number = server->AddConnection(c);
    if (number == 0) {
        delete c;
        delete s;
        return nullptr;
    }
    c->number = number;
    c->state = 1;
    s->number = number;
    s->item.connection = c;
    {
        Locked g(&g_streams_lock);
        g_streams.insert(s);
    }
    return s;
}

void conn_clients_refuse(bool refuse) { g_refused.store(refuse); }
bool conn_clients_refused() { return g_refused.load(); }

uint32_t conn_client_count() {
    Locked g(&g_streams_lock);
    uint32_t n = 0;
    for (Stream *s : g_streams) {
        Locked l(&s->lock);
        if (!s->released && !s->link_closed) ++n;
    }
    return n;
}

uint32_t conn_client_streams() {
    Locked g(&g_streams_lock);
    return uint32_t(g_streams.size());
}

namespace {

// Marks the Stream gone with the reason, cancels its running request and
// queues its item (its lock held); false when it is let go already.
bool mark_gone_locked(Stream *s, int reason) {
    if (s->released || s->link_closed) return false;
    if (!s->gone_reason) s->gone_reason = reason;
    s->gone = true;
    if (s->in_request && s->item.connection && s->item.connection->worker) wrk_cancel(s->item.connection->worker);
    if (s->waiters) tsk_wake_all(&s->waiters);
    s->QueueLocked(Stream::W_GONE);
    return true;
}

}  // namespace

uint32_t conn_clients_close_all(int reason) {
    Locked g(&g_streams_lock);
    uint32_t n = 0;
    for (Stream *s : g_streams) {
        Locked l(&s->lock);
        if (mark_gone_locked(s, reason)) ++n;
    }
    return n;
}

bool conn_client_hand_back(Connection *c, int reason) {
    // The Stream lives while its connection holds its slot (the slot lock is
    // held here, and a Stream is freed only after its connection has left).
    Stream *s = nullptr;
    {
        Locked g(&g_streams_lock);
        for (Stream *each : g_streams)
            if (each->item.connection == c) {
                s = each;
                break;
            }
        if (!s) return false;
        Locked l(&s->lock);
        if (s->item.connection != c) return false;
        mark_gone_locked(s, reason);
    }
    return true;
}

bool conn_clients_wait_gone(uint32_t ms) {
    uint64_t end = clock_read_ms() + ms;
    for (;;) {
        if (conn_client_streams() == 0) return true;
        if (clock_read_ms() >= end) return false;
        tsk_sleep_ms(10);
    }
}

// ---- the AppConnect step ----

namespace {
std::atomic<gssw_server_cred *> g_kerberos{nullptr};
}

void conn_set_kerberos_credential(gssw_server_cred *credential) { g_kerberos.store(credential); }

gssw_server_cred *conn_kerberos_credential() { return g_kerberos.load(); }

void conn_set_login_policy(const strm_appconnect_policy &policy) {
    std::lock_guard<std::mutex> g(g_policy_mutex);
    g_policy = policy;
}

void conn_login_timeouts(int16_t *liveness_seconds, int16_t *idle_minutes) {
    std::lock_guard<std::mutex> g(g_policy_mutex);
    *liveness_seconds = g_policy.liveness;
    *idle_minutes = g_policy.idle_minutes;
}

int conn_login_appconnect(Stream *s) {
    c_strm_sconn *c = s->sconn;
    if (!c || !c->appconnect) return 0;
    if (!strm_check_appconnect(c, c->appconnect, c->appconnect_size, false)) {
        c->close(false);
        return 0;
    }
    strm_appconnect_policy policy;
    {
        std::lock_guard<std::mutex> g(g_policy_mutex);
        policy = g_policy;
    }
    policy.compression_available = true;
    policy.context = c;
    uint8_t reply[AC_MAX_REPLY];
    uint32_t n = strm_appconnect_fill_reply(&policy, c->appconnect, c->appconnect_size, reply);
    if (c->send_appconnect_reply(reply, n) != 0) return 0;
    if (reply[AC_STATUS] != AC_ACCEPTED) {
        c->close(false);
        return 0;
    }
    // The time-outs the reply agreed on.
    c->set_liveness_timeout(int16_t(get16(reply + AC_LIVENESS)));
    if (n >= AC_IDLE + 2) c->set_login_setting(int16_t(get16(reply + AC_IDLE)));
    // The encryption chosen: a TLS kind was switched on while the reply was
    // made (its handshake follows the clear reply); simple encryption
    // scrambles every packet from here on and refuses one that is not.
    if (get16(reply + AC_ENCRYPTION) == c_encrypt_level::SIMPLE)
        c->set_encryption(c_encrypt_level(c_encrypt_level::SIMPLE));
    c->login_completed();
    c->activate();
    c->mark_logged_in();
    c->dump_connect_line("Connect", c->connection_number);
    return 1;
}

int conn_stream_busy(void *owner) {
    Stream *s = static_cast<Stream *>(owner);
    if (!s) return 0;
    Locked g(&s->lock);
    return s->in_request ? 1 : 0;
}
