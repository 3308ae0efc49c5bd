// The server connection's life cycle (construction, registration, close,
// drop, terminate, release, destruction), its disconnect messages and the
// operations the engine reaches it through.
#include "engine/net/strm_sconn.h"

#include <string.h>

#include "engine/net/strm_engine_dump.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "engine/server/server_object.h"
#include "utils/containers/conn_attachment.h"
#include "utils/containers/mem_alloc.h"
#include "utils/tasking/light_lock.h"
#include "utils/unix/clock.h"

namespace {

// Limits of a connection's child free list: a few buffers of each kind stay
// with the connection, the rest go to the shared list of its size.
constexpr int32_t kChildLimit = 4;

// disconnect_messages picks among these: a short form without debug output, and with it a form
// that carries the connection's name, or only its number when no name is set.
enum : uint32_t {
    MSG_CONN_ERROR = 13795,
    MSG_RESET_NAMED = 10352,
    MSG_ERROR_NAMED = 10353,
    MSG_RESET_NUMBER = 10354,
    MSG_ERROR_NUMBER = 10355,
    MSG_COMM_ERROR = 13800,
    MSG_DISCONNECT_NAMED = 13925,
    MSG_DISCONNECT_NUMBER = 13926,
    MSG_DISCONNECT = 13927,
    MSG_CLIENT_ADDRESS = 13928,
    MSG_CLIENT_ADDRESS_SHORT = 13929,
    MSG_RESET = 14137,
};

const char *link_kind_name(int type) {
    return type == STRM_LINK_SHARED_MEMORY ? "SharedMemory" : type == STRM_LINK_TCPIP ? "TCPIP" : "";
}

}  // namespace

// Resets the positions and counts of one value. large_pieces and last_status are left alone, so
// they outlast it.
void c_strm_long_state::clear() {
    writer = reader = 0;
    write_pos = nullptr;
    write_left = 0;
    write_room = 0;
    read_pos = nullptr;
    read_left = 0;
    piece_left = 0;
}

// Clears the back pointer only if it still points here, so the connection is not left holding a
// deleted proxy.
c_strm_sconn_proxy::~c_strm_sconn_proxy() {
    if (connection && connection->proxy == this) connection->proxy = nullptr;
}

c_strm_sconn::c_strm_sconn(c_strm_sconn_registry *registry_, c_strm_pconn *link_, c_strm_port *port_,
                           c_strm_buff_frlist *pool, const char *target, c_strm_conn_notifier *notifier_,
                           int32_t debug_target_)
    : debug_target(debug_target_), registry(registry_), link(link_), port(port_), notifier(notifier_) {
    // Without a pool there is no child list: buffer_size keeps its default and release_buffer
    // falls back to the shared list or to delete.
    if (pool) {
        free_list = new c_strm_buff_frlist(pool, kChildLimit, kChildLimit);
        buffer_size = free_list->size;
    }
    target_name = target ? mem_strdup(target) : nullptr;
    last_activity = clock_read_ms();
    // The link shares the child list, which is why the destructor deletes the link before the
    // list.
    if (link) link->packet_free_list = free_list;
    if (notifier) connection_number = notifier->connection_number();
    // Without engine settings idle_timeout stays -1, and idle_timeout_in_effect looks the default
    // up again at each call.
    if (registry && (registry->flags & c_strm_sconn_registry::F_SETTINGS)) {
        idle_timeout = int16_t(registry->settings.idle_default);
        pres_factory = registry->settings.pres_factory;
        pres_release = registry->settings.pres_release;
    }
    // Runs last, because it hands this object out and the fields set above must be ready by then.
    if (notifier) notifier->setup(this, debug_target);
}

// Tears down in dependency order: first the proxy and the link's owner pointer, through which
// others reach this object, then the registry's lists, then the buffers, the link, and last the
// child list they came from.
c_strm_sconn::~c_strm_sconn() {
    delete dump;
    dump = nullptr;
    compression_teardown();
    ConnAttachment *record = attachment_;
    attachment_ = nullptr;
    conn_attachment_delete(record);
    mem_free(appconnect);
    appconnect = nullptr;
    // The proxy sits on the registry's proxy list, so it is deleted under the lock that guards
    // that list.
    if (proxy) {
        if (registry) {
            c_strm_lock_guard g(registry->proxy_lock);
            delete proxy;
        } else {
            delete proxy;
        }
        proxy = nullptr;
    }
    if (link) {
        // Read before clear_owner, which ends the ownership this asks about; the pause below is
        // needed only if the link could still call back here.
        bool had_me = link->owner == this;
        link->clear_owner();
        // A link thread may still be inside a send completion for us.
        if (send_waits && had_me) tsk_sleep_ms(50);
    }
    // No other task may still hold the connection lock.
    conn_lock.lock();
    conn_lock.unlock();
    if (registry) {
        c_strm_lock_guard g(registry->lock);
        // The registry must not keep a resume pointer to a deleted connection; clearing it and
        // unlinking happen under one hold of its lock.
        if (registry->resume == this) registry->resume = nullptr;
        c_utils_link::unlink();
    } else {
        c_utils_link::unlink();
    }
    while (c_strm_buffer *b = received.first()) {
        b->unlink();
        b->set_in_use(false);
        release_buffer(b);
    }
    for (c_strm_buffer **slot : {&recv_packet, &send_packet, &spare}) {
        if (*slot) {
            (*slot)->set_in_use(false);
            release_buffer(*slot);
            *slot = nullptr;
        }
    }
    if (link) {
        // The link's TLS object goes with the link, after the link has let
        // go of its transfers: a receive handler still running on the
        // socket service may be reading through it.
        delete link;
        link = nullptr;
    }
    if (pres_release && presentation) pres_release(presentation);
    presentation = nullptr;
    mem_free(conn_name);
    mem_free(target_name);
    mem_free(client_address);
    if (notifier) notifier->close();
    // Last, since the queued packets and the three packet slots were returned to this list above.
    delete free_list;
    free_list = nullptr;
}

// Takes the first home that exists: the connection's child list, the registry pool's shared list,
// or plain deletion. A null buffer is ignored.
void c_strm_sconn::release_buffer(c_strm_buffer *b) {
    if (!b) return;
    if (free_list) {
        free_list->put(b, true);
    } else if (registry && registry->pool && registry->pool->ordered) {
        registry->pool->ordered->put(b);
    } else {
        delete b;
    }
}

// Ignores a value at or below the current state: raising to 5 in state 6 leaves 6. The lock is
// re-entrant, so callers may already hold it.
void c_strm_sconn::raise_state(int value) {
    c_strm_lock_guard g(conn_lock);
    if (value > state.load()) state.store(value);
}

int c_strm_sconn::register_conn() {
    raise_state(1);
    if (link) link->set_owner(this);
    if (registry) {
        if (port && port->link_type() == STRM_LINK_SHARED_MEMORY) {
            c_strm_lock_guard g(registry->lock);
            registry->flags |= c_strm_sconn_registry::F_RECOMPUTE;
        }
        // The registry lock taken above ended with its block, so the two locks are not nested
        // here.
        c_strm_lock_guard g(registry->proxy_lock);
        proxy = new c_strm_sconn_proxy(this);
        registry->proxies.append(proxy);
    }
    // Woken only after the proxy is on the list, so that whoever wakes finds it there.
    if (port && port->notifier) port->notifier->wake();
    return 1;
}

// A_CLOSED lets only the first call through. A forced close leaves the state and close reason as
// they are, and a later unforced call does not set them either, because it returns at the flag;
// terminate fills in a missing reason.
int c_strm_sconn::close(bool forced) {
    {
        c_strm_lock_guard g(conn_lock);
        if (flags_a & A_CLOSED) return 0;
        flags_a |= A_CLOSED;
        if (!forced) {
            // Must come before raise_state, since state 3 is the sign of a completed login:
            // closing in state 3 gives reason 4, in state 1 reason 3. A reason already recorded,
            // such as a time-out, is kept.
            if (close_reason == 0) close_reason = state.load() == 3 ? 4 : 3;
            raise_state(5);
        }
    }
    if (dump) dump->write_data(STRM_DUMP_DISCONNECT, nullptr, 0);
    if (link) link->close(forced);
    return 0;
}

// After this the connection is on the dead list and may be deleted by the registry, so the caller
// should not use it again.
int c_strm_sconn::close_and_release() {
    close(false);
    release();
    return 0;
}

// Records the time-out and tells the engine through the notifier, but leaves the link open. In
// state 5 or later it does nothing, so the reason of an earlier close stands. The event is sent
// after the lock is released.
void c_strm_sconn::drop(bool idle) {
    {
        c_strm_lock_guard g(conn_lock);
        if (state.load() >= 5) return;
        raise_state(5);
        close_reason = idle ? 2 : 1;
    }
    if (notifier) notifier->event(STRM_EVENT_DROPPED);
}

// The engine is not told here. Reason 3 is nonzero, so later close and terminate calls keep it.
void c_strm_sconn::mark_dropped() {
    c_strm_lock_guard g(conn_lock);
    raise_state(4);
    close_reason = 3;
}

// logged_in_ keeps the fact of the login after the state has moved past 3; terminate uses it to
// choose the reason.
void c_strm_sconn::mark_logged_in() {
    c_strm_lock_guard g(conn_lock);
    raise_state(3);
    logged_in_ = true;
}

// The code serves only the messages, which are printed just for connections that had logged in.
// They come first because the state test needs the value from before it is raised to 6.
int c_strm_sconn::terminate(uint32_t code) {
    if (state.load() == 3 || close_reason == 4) disconnect_messages(false, code);
    bool tell;
    {
        c_strm_lock_guard g(conn_lock);
        int st = state.load();
        if (close_reason == 0) close_reason = (st == 3 || logged_in_) ? 4 : 3;
        // Decided before the state becomes 6: a second call then reads 6 and sends no second
        // event. While the registry closes all connections the event is left out.
        tell = st <= 5 && !(registry && registry->closing_all);
        raise_state(6);
    }
    if (link) {
        link->tls_close_notify();
        link->clear_owner();
    }
    if (tell && notifier) notifier->event(STRM_EVENT_TERMINATED);
    return 0;
}

// State 7 is set in a block of its own so that the connection lock is free before the registry
// lock is taken, as the lock order demands. The state check keeps a connection from being appended
// to the dead list twice.
void c_strm_sconn::release() {
    {
        c_strm_lock_guard g(conn_lock);
        if (state.load() == 7) return;  // already on the dead list
        state.store(7);
    }
    if (!registry) return;
    c_strm_lock_guard g(registry->lock);
    // The registry's unlink expects its lock to be held, as it is here; a connection on no list is
    // simply appended.
    if (!detached()) registry->unlink(this);
    registry->dead.append(this);
}

// Returns 1 when the level is outside the TLS range, where it is only recorded, or when TLS
// started. On 0 the level is back at its default and tls_on is cleared, on the connection and the
// link alike.
int c_strm_sconn::set_encryption(const c_encrypt_level &level) {
    encryption = level;
    if (link) link->encryption = level;
    if (level.level < c_encrypt_level::ECC_TLS || level.level > c_encrypt_level::RSA_TLS_FIPS) return 1;
    if (link) link->tls_on = 1;
    if (link && link->start_tls()) return 1;
    encryption = c_encrypt_level();
    if (link) {
        link->encryption = c_encrypt_level();
        link->tls_on = 0;
    }
    return 0;
}

// Only lowers the limit, which starts at 16000: 8000 and then 12000 leaves 8000.
void c_strm_sconn::limit_packet_size(uint16_t size) {
    if (size < send_limit) send_limit = size;
}

int c_strm_sconn::request_tls() {
    if (link) link->start_tls_mark = 1;
    return 1;
}

// The forced close leaves the state and reason untouched. The loop then discards incoming packets
// until reading fails, the link is closed or a wait ends without a signal, and releases the
// connection.
void c_strm_sconn::drain() {
    close(true);
    uint32_t wait = link ? link->wait_seconds : 5;
    for (;;) {
        int r = ensure_data();
        if (r == 0) {
            read_pos = read_end;  // discard what came
            recv_fresh_ = false;
            continue;
        }
        if (r != 4) break;
        // Nothing queued: a closed link brings nothing more.
        if (!link || link->is_closed() || !notifier || !notifier->wait_signal(wait)) break;
    }
    release();
}

// The result is the link's own answer; buffers the child list gives back to its parent are not
// included.
int c_strm_sconn::release_buffers() {
    if (free_list) free_list->release_to_parent();
    return link ? link->release_memory() : 0;
}

// Clearing both partner pointers makes a requested swap happen once. connection_number does not
// move with the notifier.
void c_strm_sconn::swap_notifiers(c_strm_sconn *other) {
    c_strm_conn_notifier *mine = notifier;
    notifier = other->notifier;
    other->notifier = mine;
    swap_partner = nullptr;
    other->swap_partner = nullptr;
}

// Swaps at once and ignores the answer of exchange, unlike dispatch_swap, which retries until it
// succeeds.
void c_strm_sconn::exchange_notifiers(c_strm_sconn *other) {
    if (!other) return;
    if (notifier) notifier->exchange(other->notifier, true);
    swap_notifiers(other);
}

// Carries out a swap requested through set_swap_partner, trying again every millisecond, without
// limit, while exchange answers false.
void c_strm_sconn::dispatch_swap() {
    c_strm_sconn *other = swap_partner;
    if (!other) return;
    while (notifier && !notifier->exchange(other->notifier, false)) tsk_sleep_ms(1);
    swap_notifiers(other);
}

// The message stops at state 4, but an open dump gets its line in any state.
void c_strm_sconn::error_report(const char *label, int code) {
    if (state.load() < 4 && strm_debug_on(debug_target))
        strm_msg_conn(debug_target, MSG_CONN_ERROR, connection_number, label, code);
    if (dump) dump->write_format("function %s code %d", label, code);
}

void c_strm_sconn::disconnect_messages(bool timed_out, uint32_t code) {
    if (registry && registry->stopping) return;
    {
        c_strm_lock_guard g(conn_lock);
        // Test and set under one lock, so that two tasks ending the connection together print one
        // set of messages.
        if (flags_a & A_DISCONNECT_PRINTED) return;
        flags_a |= A_DISCONNECT_PRINTED;
    }
    bool debug = strm_debug_on(debug_target);
    bool named = conn_name && *conn_name;
    if (!timed_out) {
        if (code == 104) {
            if (!debug)
                strm_msg_conn(debug_target, MSG_RESET);
            else if (named)
                strm_msg_conn(debug_target, MSG_RESET_NAMED, connection_number, conn_name);
            else
                strm_msg_conn(debug_target, MSG_RESET_NUMBER, connection_number);
        } else if (code == 0) {
            if (!debug)
                strm_msg_conn(debug_target, MSG_DISCONNECT);
            else if (named)
                strm_msg_conn(debug_target, MSG_DISCONNECT_NAMED, connection_number, conn_name);
            else
                strm_msg_conn(debug_target, MSG_DISCONNECT_NUMBER, connection_number);
        } else if (debug) {
            // Other codes, such as 100001, are reported only with debug output on; without it just
            // the client address line can follow.
            if (named)
                strm_msg_conn(debug_target, MSG_ERROR_NAMED, connection_number, conn_name, int32_t(code));
            else
                strm_msg_conn(debug_target, MSG_ERROR_NUMBER, connection_number, int32_t(code));
            strm_msg_conn(debug_target, MSG_COMM_ERROR, int32_t(code));
        }
    }
    // Printed for time-outs too, which skip the cause messages above.
    if (client_address && *client_address) {
        const char *kind = link_kind_name(link_type());
        if (debug)
            strm_msg_conn(debug_target, MSG_CLIENT_ADDRESS, connection_number, kind, client_address);
        else
            strm_msg_conn(debug_target, MSG_CLIENT_ADDRESS_SHORT, kind, client_address);
    }
}

// ---- engine-facing operations ----

void c_strm_sconn::set_name(const char *text) {
    // The old text is freed before the new one is copied, so the argument must not point into
    // conn_name. Null clears the name.
    mem_free(conn_name);
    conn_name = text ? mem_strdup(text) : nullptr;
}

void c_strm_sconn::set_client_address(const char *text) {
    mem_free(client_address);
    client_address = text ? mem_strdup(text) : nullptr;
}

// The default is cut to its low 16 bits: 65566 counts as 30 minutes.
int16_t c_strm_sconn::idle_timeout_in_effect() const {
    if (idle_timeout != -1) return idle_timeout;
    if (registry && (registry->flags & c_strm_sconn_registry::F_SETTINGS))
        return int16_t(registry->settings.idle_default);
    return 0;
}

// May return -1 when the port needs liveness checks but no time-out was set.
int16_t c_strm_sconn::liveness_in_effect() const {
    if (protocol == PROTO_TDS || !port || !port->needs_liveness()) return 0;
    return liveness_timeout;
}

void c_strm_sconn::activate() {
    last_receive = clock_read_ms();
    last_send = last_receive;
    // Marked dropped (4) or later: the times only.
    if (state.load() >= 4) return;
    int16_t t = liveness_timeout;
    if (t > 0) {
        // A third of the time-out, at least one second: 30 gives 10, and 2 gives 1 instead of 0. A
        // negative time-out leaves the period unchanged.
        liveness_period = int16_t(t / 3 > 0 ? t / 3 : 1);
        if (registry) registry->note_liveness(t);
        if (protocol != PROTO_TDS && port && port->needs_liveness()) flags_c |= C_LIVENESS;
    } else if (t == 0) {
        liveness_period = 0;
    }
    if (registry) {
        {
            // The flag is set under the registry lock, which is released before the wake so that
            // the woken task need not wait for it.
            c_strm_lock_guard g(registry->lock);
            registry->flags |= c_strm_sconn_registry::F_RECOMPUTE;
        }
        if (registry->notifier) registry->notifier->wake();
    }
}

int c_strm_sconn::login_completed() {
    int kind = encryption.level;
    if (link && kind >= c_encrypt_level::ECC_TLS && kind <= c_encrypt_level::RSA_TLS_FIPS) link->tls_send = 1;
    return 1;
}

// The order sets the priority: a closing connection with a cancel pending reports 5, not 3.
uint8_t c_strm_sconn::engine_status() const {
    int st = state.load();
    if (st > 6) return 11;
    if (st == 6) return 2;
    if (st == 5) return 5;
    if (flags_b.load() & B_CANCEL) return 3;
    return 0;
}

int c_strm_sconn::appconnect_values(const c_strm_sconn *c, uint8_t *db_version, uint8_t *byte7, uint8_t *byte34,
                                    uint16_t *build) {
    // 35 bytes are required because offset 34 is the highest read below.
    if (!c || c->protocol == PROTO_TDS || !c->appconnect || c->appconnect_size < 35) return 0;
    const uint8_t *r = c->appconnect;
    if (db_version) *db_version = r[6];
    if (byte7) *byte7 = r[7];
    if (byte34) *byte34 = r[34];
    // Little-endian: bytes 0x10 and 0x27 give 0x2710, which is 10000.
    if (build) *build = uint16_t(r[32] | (r[33] << 8));
    return 1;
}

int c_strm_sconn::link_type() const { return port ? port->link_type() : STRM_LINK_NONE; }
uint16_t c_strm_sconn::local_port() const { return link ? link->local_port() : 0; }
uint16_t c_strm_sconn::peer_port() const { return link ? link->peer_port() : 0; }

// The caller owns the returned blob and frees it with free_text, as peer_address_text does.
uint8_t *c_strm_sconn::peer_address() const {
    return link ? link->copy_address_blob() : strm_address_blob_new(STRM_LINK_NONE, nullptr);
}

void c_strm_sconn::free_text(void *text) { mem_free(text); }

void c_strm_sconn::peer_address_text(char *buffer, size_t size) const {
    if (size == 0) return;
    // Terminated first, so the text is empty when there is no port to write it.
    buffer[0] = '\0';
    uint8_t *blob = peer_address();
    if (port) port->address_text(blob, buffer, size);
    free_text(blob);
}

// Properties 100 to 120 map to indexes 0 to 20; others read as 0.
uint32_t c_strm_sconn::counter(int property) const {
    int i = property - CNT_FIRST;
    return i >= 0 && i < CNT_COUNT ? counters_[i].load() : 0;
}

void c_strm_sconn::count(int property, int64_t delta) {
    int i = property - CNT_FIRST;
    // The cast wraps, so a delta of -1 adds 4294967295 and lowers the counter by one. A property
    // out of range still reaches the server counter below.
    if (i >= 0 && i < CNT_COUNT) counters_[i].fetch_add(uint32_t(delta));
    prop_server_counter_add(property, delta);
}
