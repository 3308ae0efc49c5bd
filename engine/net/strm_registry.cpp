// The connection registry: building server connections, the active and dead
// lists, the engine settings, the ports and names, the periodic pass with
// its liveness and idle passes, and closing everything at shutdown.
#include "engine/net/strm_registry.h"

#include <ctype.h>
#include <math.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "engine/net/strm_hooks.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "utils/config/cfg_params.h"
#include "utils/config/cs_list.h"
#include "utils/config/encrypt_level.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/light_lock.h"
#include "utils/unix/clock.h"

namespace {

// Keeps the server's connections from their creation to their deletion, together with the ports
// they come through and the names the server answers to. A connection enters the active list
// through accept_link or connect, moves to the dead list when it is closed, and is deleted by
// delete_dead. periodic_pass drives the upkeep and works out when it is next due, from next_check
// and the ports' own deadlines. The lists, the settings and the schedule are guarded by lock, the
// names by names_lock. At shutdown, stop refuses new work and close_all ends what is left.
enum : uint32_t {
    MSG_PASS_LATE = 14116,
    MSG_PASS_SLOW = 14117,
    MSG_LIVENESS_SLOW = 10954,
    MSG_LIVENESS_SLOW_HINT = 10955,
    MSG_PORT_DELETING = 13370,
    MSG_PORT_DELETED = 13371,
    MSG_NO_MEMORY = 6408,
    MSG_SELF = 17403,
    MSG_LIST_MEMORY = 7941,
    MSG_LIST_BRACKET = 7945,
    MSG_LINK_UNKNOWN = 7760,
    MSG_NO_ADDRESS = 9534,
    MSG_NO_TLS_ECC = 9501,
    MSG_NO_TLS_RSA = 10728,
    MSG_NO_ANSWER = 11245,
    MSG_NOT_REGISTERED = 9499,
};

// A numbered message into the caller's error text, and to the debug print
// hook when debug output is on for the target.
void connect_message(char *error_text, size_t size, int32_t debug_target, uint32_t id, const char *argument = "") {
    char text[256];
    msg_format_server(text, sizeof text, id, "The connection could not be made (%1!s!)", argument);
    if (error_text && size) snprintf(error_text, size, "%s", text);
    if (strm_debug_on(debug_target)) strm_msg_conn(debug_target, id, argument);
}

// Returns null when the copy cannot be made; the caller frees the result. The cast matters because
// tolower is undefined for negative char values.
char *lower_copy(const char *name) {
    char *copy = mem_strdup(name);
    if (copy)
        for (char *p = copy; *p; ++p) *p = char(tolower(static_cast<unsigned char>(*p)));
    return copy;
}

const char *port_name(c_strm_port *p) {
    const char *n = strm_link_type_name(p->link_type());
    return n ? n : "";
}

}  // namespace

c_strm_sconn_registry::c_strm_sconn_registry(c_strm_buff_frlist *pool_, creation_hook_fn creation,
                                             deletion_hook_fn deletion, c_strm_env_notifier *notifier_,
                                             c_strm_env *env_)
    : start_time(uint32_t(time(nullptr))),
      pid(uint32_t(getpid())),
      pool(pool_),
      creation_hook(creation),
      deletion_hook(deletion),
      next_check(STRM_TIME_NONE),
      next_wake(STRM_TIME_NONE),
      notifier(notifier_),
      env(env_) {
    liveness_check = [](c_strm_sconn *c, uint64_t now, bool *sent) { return c->liveness_check(now, sent); };
    idle_check = [](c_strm_sconn *c, uint64_t now, bool *) { return c->idle_check(now); };
}

// Connections go before the ports, because each was built with a pointer to its port.
c_strm_sconn_registry::~c_strm_sconn_registry() {
    // What is still active is closed at once and deleted with the dead.
    {
        c_strm_lock_guard g(lock);
        closing_all = 1;
        while (c_strm_sconn *c = active.first()) {
            c->close(true);
            unlink(c);
            dead.append(c);
        }
        resume = nullptr;
    }
    // Called after the block above has given up the lock, since delete_dead takes it itself.
    delete_dead(true);
    for (int i = 0; i < name_count; ++i) mem_free(names[i]);
    mem_free(names);
    names = nullptr;
    name_count = 0;
    for (int i = 0; i < port_count; ++i) {
        bool debug = strm_debug_on(0);
        if (debug) strm_msg_conn(0, MSG_PORT_DELETING, port_name(ports[i]));
        // The name is fetched before the delete because port_name has to ask the port for its link
        // type.
        const char *name = port_name(ports[i]);
        delete ports[i];
        ports[i] = nullptr;
        if (debug) strm_msg_conn(0, MSG_PORT_DELETED, name);
    }
    port_count = 0;
    mem_free(server_name);
    mem_free(settings.dump_dir);
}

void c_strm_sconn_registry::set_engine_settings(const c_strm_comm_params *params) {
    c_strm_comm_params defaults;
    c_strm_lock_guard g(lock);
    mem_free(settings.dump_dir);
    settings = params ? *params : defaults;
    // The assignment above copied only the caller's pointer. The registry takes its own copy, so
    // that the mem_free here and in the destructor never touches the caller's text.
    settings.dump_dir = settings.dump_dir ? mem_strdup(settings.dump_dir) : nullptr;
    flags |= F_SETTINGS;
}

// On false the connection is in no list and stays the caller's to delete. The creation hook runs
// before the lock is taken.
bool c_strm_sconn_registry::add_active(c_strm_sconn *c) {
    if (stopping || (creation_hook && !creation_hook(c))) return false;
    c_strm_lock_guard g(lock);
    active.append(c);
    active_count++;
    return true;
}

// Until the connection object exists nobody else owns the link, so a refused client's link is
// closed and deleted right here. The notifier's connection number becomes the debug target.
c_strm_sconn *c_strm_sconn_registry::accept_link(c_strm_pconn *link, c_strm_port *port) {
    c_strm_conn_notifier *n = notifier ? notifier->connection_slot(link->connection_number, 0, 0, 0) : nullptr;
    if (!n) {
        link->close(true);
        delete link;
        return nullptr;
    }
    int32_t target = int32_t(n->connection_number());
    c_strm_sconn *c = new c_strm_sconn(this, link, port, pool, nullptr, n, target);
    if (add_active(c)) {
        c->register_conn();
        return c;
    }
    // The connection owns the link and the notifier now: deleting it closes
    // the notifier and deletes the link.
    link->close(true);
    delete c;
    return nullptr;
}

c_strm_sconn *c_strm_sconn_registry::new_outbound(c_strm_pconn *link, c_strm_port *port, const char *name,
                                                  c_strm_conn_notifier *n, int32_t debug_target) {
    c_strm_sconn *c = new c_strm_sconn(this, link, port, pool, name ? name : link->name, n, debug_target);
    if (!add_active(c)) {
        link->close(true);
        delete c;
        return nullptr;
    }
    // The connection is already in the active list, where other tasks can reach it, so the flag is
    // set under the connection's own lock.
    c_strm_lock_guard g(c->conn_lock);
    c->flags_a |= c_strm_sconn::A_OUTBOUND;
    return c;
}

// The caller holds lock. If the next liveness batch was to start at this connection, the start
// moves to its successor, or round to the head of the list. With A, B, C and resume at C it moves
// to A; if C is the sole entry it becomes null. This must happen before the connection loses its
// place in the list.
void c_strm_sconn_registry::unlink(c_strm_sconn *c) {
    if (resume == c) {
        c_strm_sconn *next = active.after(c);
        resume = next ? next : active.first();
        if (resume == c) resume = nullptr;
    }
    c->unlink();
    if (active_count > 0) active_count--;
}

int c_strm_sconn_registry::delete_dead(bool all) {
    c_strm_lock_guard g(lock);
    int deleted = 0;
    // One walk over the connections that are there now; those that stay
    // keep their order at the end of the list.
    c_strm_sconn *stop = dead.last();
    while (c_strm_sconn *c = dead.first()) {
        // Compared now, because c may be deleted before the end of the loop body.
        bool last = c == stop;
        c->unlink();
        // A connection is finished once it has a close reason and its link is gone or closed. With
        // all set this is not asked.
        bool finished = c->close_reason != 0 && (!c->link || c->link->is_closed());
        if (all || finished) {
            if (deletion_hook) deletion_hook(c);
            delete c;
            ++deleted;
        } else {
            dead.append(c);
        }
        // An ordinary pass stops after 101 deletions, to limit how long the lock is held; the rest
        // wait for the next pass. With all set there is no such limit.
        if (last || (!all && deleted > 100)) break;
    }
    return deleted > 0 ? 1 : 0;
}

// Can only bring the next check forward, and only shortens the shortest time-out. A time-out of
// 120 seconds asks for a check in 120 / 3 = 40 seconds, so that several checks fit into one
// time-out.
void c_strm_sconn_registry::note_liveness(int16_t timeout_s) {
    c_strm_lock_guard g(lock);
    if (timeout_s < shortest_liveness) shortest_liveness = timeout_s;
    uint64_t at = clock_read_ms() + uint64_t(timeout_s / 3) * 1000;
    if (at < next_check) next_check = at;
}

// ---- ports ----

bool c_strm_sconn_registry::add_port(c_strm_port *port) {
    c_strm_lock_guard g(lock);
    if (port_count >= kMaxPorts) return false;
    ports[port_count++] = port;
    return true;
}

c_strm_port *c_strm_sconn_registry::port_of_type(int link_type) {
    c_strm_lock_guard g(lock);
    for (int i = 0; i < port_count; ++i)
        if (ports[i]->link_type() == link_type) return ports[i];
    return nullptr;
}

// STRM_TIME_NONE is the largest deadline, so a plain minimum works and the result is
// STRM_TIME_NONE when nothing is due.
uint64_t c_strm_sconn_registry::next_deadline() {
    c_strm_lock_guard g(lock);
    uint64_t t = next_check;
    for (int i = 0; i < port_count; ++i) {
        uint64_t d = ports[i]->next_deadline();
        if (d < t) t = d;
    }
    return t;
}

// ---- the periodic pass ----

int c_strm_sconn_registry::periodic_pass() {
    uint64_t t0 = clock_read_ms();
    // Reports a pass that starts more than 30 seconds after the time the previous pass had set.
    if (next_wake != STRM_TIME_NONE && t0 > next_wake + 30000 && strm_debug_on(0))
        strm_msg_log(MSG_PASS_LATE, int(t0 - next_wake));
    delete_dead(false);
    uint64_t t1 = clock_read_ms();
    {
        c_strm_lock_guard g(proxy_lock);
        // The loop asks for the first proxy each time, so it relies on the delete to take the
        // proxy off the list. The connection's pointer is cleared first, so that it never refers
        // to a deleted proxy once receiving starts again.
        while (c_strm_sconn_proxy *p = proxies.first()) {
            c_strm_sconn *c = p->connection;
            if (c) c->proxy = nullptr;
            delete p;
            if (c && c->link) c->link->start_receive();
        }
    }
    uint64_t t2 = clock_read_ms();
    // The ports are copied under the lock and called without it, so a timer may itself call
    // registry methods that take the lock.
    c_strm_port *list[kMaxPorts];
    int n;
    {
        c_strm_lock_guard g(lock);
        n = port_count;
        for (int i = 0; i < n; ++i) list[i] = ports[i];
    }
    for (int i = 0; i < n; ++i) list[i]->on_timer();
    uint64_t t3 = clock_read_ms();
    bool recompute;
    {
        c_strm_lock_guard g(lock);
        recompute = (flags & F_RECOMPUTE) != 0;
        // Cleared before the pass runs, so a request that arrives during the pass is kept for the
        // next one.
        flags = uint8_t(flags & ~F_RECOMPUTE);
    }
    uint64_t now = clock_read_ms();
    if (recompute || (next_check != STRM_TIME_NONE && now >= next_check)) liveness_pass(now);
    uint64_t t4 = clock_read_ms();
    // Must follow the liveness pass, which rebuilds next_check from nothing; the idle pass then
    // only lowers it. In the other order the idle deadlines would be lost.
    idle_pass(clock_read_ms());
    uint64_t t5 = clock_read_ms();
    if (t5 - t0 > 10000 && strm_debug_on(0))
        strm_msg_log(MSG_PASS_SLOW, int(t1 - t0), int(t2 - t1), int(t3 - t2), int(t4 - t3), int(t5 - t4));
    next_wake = next_deadline();
    return 0;
}

void c_strm_sconn_registry::liveness_pass(uint64_t now) {
    c_strm_lock_guard g(lock);
    // Within a second of the last pass nothing is done, unless a check is due or none is
    // scheduled.
    if (now - last_liveness_pass < 1000 && next_check != STRM_TIME_NONE && next_check > now) return;
    int g_count = active_count;
    if (g_count < 1 || active.empty()) {
        // No connections: nothing to schedule, and no batch to size.
        next_check = STRM_TIME_NONE;
        resume = nullptr;
        slow_pass_count = 0;
        last_liveness_pass = now;
        return;
    }
    // h is at least 1: a liveness time-out below 3 seconds must not divide
    // by zero; it checks as often as the interval allows.
    int h = shortest_liveness / 3;
    if (h < 1) h = 1;
    // s is the pause between batches in seconds, batch the number of packets sent in one. Together
    // they bring a full round to about four fifths of h. With a time-out of 120 and 1000
    // connections, h is 40, s is 2.0 and batch is 10000 / 160 = 62, so 17 batches take about 34
    // seconds. With 10 connections s is held at 5.0 and the batch of 1 is raised to 10.
    double s = 50.0 * h / g_count;
    if (s < 2.0) s = 2.0;
    if (s > 5.0) s = 5.0;
    int batch = int(trunc(5.0 * g_count * s)) / (4 * h);
    if (batch < 10) batch = 10;

    next_check = STRM_TIME_NONE;
    // Goes on where the last batch stopped, so connections at the end of the list get their turn
    // too.
    c_strm_sconn *start = resume ? resume : active.first();
    c_strm_sconn *c = start;
    int sent_count = 0;
    bool slow = false;
    for (;;) {
        bool sent = false;
        uint64_t t = liveness_check ? liveness_check(c, now, &sent) : STRM_TIME_NONE;
        if (t < next_check) next_check = t;
        // The clock is read only at every tenth packet sent. If the pass has then run for over a
        // second it stops early, and the pause shrinks to the share of the batch that was sent,
        // less the second already spent. With s 5.0, batch 15 and 10 sent, that is 50 / 15 - 1,
        // about 2.3 seconds.
        if (sent && ++sent_count % 10 == 0 && clock_read_ms() - now > 1000) {
            s = double(sent_count) * s / batch - 1.0;
            if (s < 0.2) s = 0.2;
            ++slow_pass_count;
            slow = true;
            // The warning takes five slow passes in a row, and the flag keeps it from being
            // repeated.
            if (slow_pass_count > 4 && !(flags & F_SLOW_PRINTED)) {
                strm_msg_log(MSG_LIVENESS_SLOW);
                strm_msg_log(MSG_LIVENESS_SLOW_HINT);
                flags |= F_SLOW_PRINTED;
            }
        }
        // Needs c to be still in the active list, so liveness_check must not unlink it.
        c_strm_sconn *next = active.after(c);
        if (!next) next = active.first();
        if (sent_count >= batch || slow) {
            // The round is incomplete, so the due times gathered so far do not cover all
            // connections; the pause replaces them.
            next_check = now + uint64_t(trunc(s * 1000));
            resume = next == start ? nullptr : next;
            break;
        }
        c = next;
        if (c == start) {
            resume = nullptr;
            if (next_check != STRM_TIME_NONE) {
                // After a full round the next check comes no sooner than s seconds from now. With
                // s 2.0 and a connection due in 500 ms, it is set 2000 ms ahead.
                uint64_t later = now + uint64_t(s * 1000);
                if (later > next_check) next_check = later;
            }
            break;
        }
    }
    if (!slow) slow_pass_count = 0;
    last_liveness_pass = now;
}

void c_strm_sconn_registry::idle_pass(uint64_t now) {
    if (!idle_check) return;
    c_strm_lock_guard g(lock);
    for (c_strm_sconn *c = active.first(); c; c = active.after(c)) {
        bool sent = false;
        uint64_t t = idle_check(c, now, &sent);
        if (t < next_check) next_check = t;
    }
}

// For about a second the connections may leave the active list by themselves, with ordinary passes
// clearing up behind them. Then the ports release their servers, and whatever is still active is
// closed by force and deleted.
int c_strm_sconn_registry::close_all() {
    closing_all = 1;
    uint64_t start = clock_read_ms();
    while (!active.empty()) {
        periodic_pass();
        if (clock_read_ms() - start > 1000) break;
        tsk_sleep_ms(1);
    }
    c_strm_port *list[kMaxPorts];
    int n;
    {
        c_strm_lock_guard g(lock);
        n = port_count;
        for (int i = 0; i < n; ++i) list[i] = ports[i];
    }
    for (int i = 0; i < n; ++i) list[i]->release_servers();
    {
        c_strm_lock_guard g(lock);
        while (c_strm_sconn *c = active.first()) {
            c->close(true);
            unlink(c);
            dead.append(c);
        }
        resume = nullptr;
    }
    return delete_dead(true);
}

// Empties both lists without closing or deleting a connection. It uses the plain list unlink, so
// the count and the resume point have to be reset by hand.
void c_strm_sconn_registry::forget_all() {
    {
        c_strm_lock_guard g(lock);
        while (c_strm_sconn *c = active.first()) c->c_utils_link::unlink();
        while (c_strm_sconn *c = dead.first()) c->c_utils_link::unlink();
        active_count = 0;
        resume = nullptr;
    }
    for (int i = 0; i < port_count; ++i) ports[i]->registry_hook();
}

void c_strm_sconn_registry::reset_times() {
    c_strm_lock_guard g(lock);
    uint64_t now = clock_read_ms();
    for (c_strm_sconn *c = active.first(); c; c = active.after(c)) c->last_receive = c->last_send = c->last_activity = now;
}

// ---- names ----

void c_strm_sconn_registry::set_server_name(const char *name) {
    c_strm_lock_guard g(names_lock);
    if (!server_name && name) server_name = mem_strdup(name);
}

// Returns 0 when done, 6 without memory and 9 when a port refuses the name. Once stopping is set
// it returns 0 without adding anything.
int c_strm_sconn_registry::add_name(const char *name, int verbose_id) {
    if (stopping) return 0;
    char *copy = lower_copy(name);
    if (!copy) return 6;
    // taken ends as the number of ports that accepted the name, and only those are undone on
    // failure. If the second of three ports refuses, taken is 1 and just the first is told to
    // remove it.
    int taken = 0;
    for (; taken < port_count; ++taken)
        if (ports[taken]->add_server_name(copy, verbose_id) != 0) break;
    int rc = taken < port_count ? 9 : 0;
    if (rc == 0) {
        c_strm_lock_guard g(names_lock);
        char **grown = static_cast<char **>(mem_try_alloc(uint32_t(sizeof(char *) * (name_count + 1))));
        if (grown) {
            if (names) memcpy(grown, names, sizeof(char *) * name_count);
            mem_free(names);
            names = grown;
            names[name_count++] = copy;
            return 0;
        }
        rc = 6;
    }
    for (int i = 0; i < taken; ++i) ports[i]->remove_server_name(copy);
    mem_free(copy);
    return rc;
}

bool c_strm_sconn_registry::has_name(const char *name) {
    c_strm_lock_guard g(names_lock);
    for (int i = 0; i < name_count; ++i)
        if (strcasecmp(names[i], name) == 0) return true;
    return false;
}

// Replaces the whole list from a null-terminated array. Unlike add_name, it does not tell the
// ports.
int c_strm_sconn_registry::set_names(const char *const *list) {
    c_strm_lock_guard g(names_lock);
    for (int i = 0; i < name_count; ++i) mem_free(names[i]);
    mem_free(names);
    names = nullptr;
    name_count = 0;
    int n = 0;
    while (list && list[n]) ++n;
    if (n == 0) return 0;
    names = static_cast<char **>(mem_try_alloc(uint32_t(sizeof(char *) * n)));
    if (!names) return 6;
    for (int i = 0; i < n; ++i) {
        names[i] = lower_copy(list[i]);
        if (!names[i]) return 6;
        // Raised only after each good copy, so if a later copy fails the list holds just valid
        // names.
        name_count = i + 1;
    }
    return 0;
}

void c_strm_sconn_registry::remove_name(const char *name) {
    bool found = false;
    {
        c_strm_lock_guard g(names_lock);
        for (int i = 0; i < name_count; ++i) {
            if (strcasecmp(names[i], name) != 0) continue;
            mem_free(names[i]);
            // Closes the gap: removing entry 1 of 4 moves two pointers down.
            memmove(names + i, names + i + 1, sizeof(char *) * (name_count - i - 1));
            if (--name_count == 0) {
                mem_free(names);
                names = nullptr;
            }
            found = true;
            break;
        }
    }
    if (!found) return;
    // The ports get the caller's text, since the stored copy is already freed.
    for (int i = 0; i < port_count; ++i) ports[i]->remove_server_name(name);
}

void c_strm_sconn_registry::stop() {
    {
        c_strm_lock_guard g(lock);
        // Only the first call does the work. The flag is set before the ports stop, so add_active
        // and add_name refuse newcomers meanwhile.
        if (stopping) return;
        stopping = 1;
    }
    for (int i = 0; i < port_count; ++i) ports[i]->stop();
    c_strm_lock_guard g(names_lock);
    for (int n = 0; n < name_count; ++n) {
        for (int i = 0; i < port_count; ++i) ports[i]->remove_server_name(names[n]);
        mem_free(names[n]);
    }
    mem_free(names);
    names = nullptr;
    name_count = 0;
}

void c_strm_sconn_registry::dump_dir_copy(char *buffer, size_t size) {
    if (size == 0) return;
    c_strm_lock_guard g(lock);
    const char *d = (flags & F_SETTINGS) && settings.dump_dir ? settings.dump_dir : "";
    strncpy(buffer, d, size - 1);
    // strncpy writes no NUL when the text fills the space, so the last byte is set here.
    buffer[size - 1] = '\0';
}

// ---- outbound connections ----

int c_strm_sconn_registry::open_link(const char *address, int link_type, const char *arguments,
                                     const c_encrypt_level &level, int exclude, char *error_text, size_t size,
                                     int32_t debug_target, c_strm_port **port_out, c_strm_pconn **link_out,
                                     const char *server_name) {
    *port_out = nullptr;
    *link_out = nullptr;
    // Stays 8 when no port fits the link type.
    int rc = 8;
    c_strm_port *list[kMaxPorts];
    int n;
    {
        c_strm_lock_guard g(lock);
        n = port_count;
        for (int i = 0; i < n; ++i) list[i] = ports[i];
    }
    for (int i = 0; i < n; ++i) {
        c_strm_port *p = list[i];
        // With exclude 0 only ports of the given type are tried; otherwise all ports except those.
        if ((p->link_type() == link_type) == (exclude != 0)) continue;
        const char *name = port_name(p);
        if ((!address || !*address) && p->link_type() != STRM_LINK_SHARED_MEMORY) {
            connect_message(error_text, size, debug_target, MSG_NO_ADDRESS, name);
            return 10;
        }
        if (level.level >= c_encrypt_level::ECC_TLS && !p->supports_tls()) {
            connect_message(error_text, size, debug_target,
                            level.level == c_encrypt_level::ECC_TLS ? MSG_NO_TLS_ECC : MSG_NO_TLS_RSA, name);
            return 10;
        }
        c_strm_pconn *link = nullptr;
        rc = p->connect_named(server_name, address, arguments, level, error_text, size, debug_target, &link);
        // Result 3, not found, gets no text, so the search moves on to the next port. Other
        // failures get at least a general text, which ends the search below.
        if (rc != 0 && rc != 3 && !link && error_text && size && !error_text[0])
            connect_message(error_text, size, debug_target, MSG_NO_ANSWER, name);
        if ((error_text && size && error_text[0]) || link) {
            *port_out = p;
            *link_out = link;
            return rc;
        }
    }
    return rc;
}

int c_strm_sconn_registry::connect(const cfg_params *params, int self_check, char *error_text, size_t size,
                                   int32_t debug_target, c_strm_sconn **result) {
    *result = nullptr;
    if (error_text && size) error_text[0] = '\0';
    const char *eng = cfg_params_value(params, CFG_ENG);
    char *target = lower_copy(eng ? eng : "");
    if (!target) {
        connect_message(error_text, size, debug_target, MSG_NO_MEMORY);
        return 6;
    }
    // A server must not connect to itself, under its own name or an alternate one.
    bool self = self_check && *target && ((server_name && strcasecmp(server_name, target) == 0) || has_name(target));
    if (self) {
        connect_message(error_text, size, debug_target, MSG_SELF, target);
        mem_free(target);
        return 10;
    }
    const char *links = cfg_params_value(params, CFG_LINKS);
    a_cs_list_element_list list;
    int prc = cs_list_parse(links && *links ? links : "TCPIP", &list);
    if (prc != 0) {
        connect_message(error_text, size, debug_target, prc == 1 ? MSG_LIST_MEMORY : MSG_LIST_BRACKET, links);
        mem_free(target);
        return 10;
    }
    for (a_cs_list_element *e = list.first; e; e = e->next) {
        if (strm_link_type_parse(e->name) == 9) {
            connect_message(error_text, size, debug_target, MSG_LINK_UNKNOWN, e->name);
            mem_free(target);
            return 10;
        }
    }
    // Only the first link in the list is used, and it must be TCP/IP; later ones were merely
    // checked for a known type.
    if (!list.first || strm_link_type_parse(list.first->name) != STRM_LINK_TCPIP) {
        mem_free(target);
        return 10;
    }
    c_encrypt_level level;
    const char *enc = cfg_params_value(params, CFG_ENC);
    if (enc && *enc && !level.parse_value(enc)) level = c_encrypt_level();
    c_strm_port *port = nullptr;
    c_strm_pconn *link = nullptr;
    const char *arguments = list.first->arguments;
    // The link's argument text also serves as the address, so an entry without arguments fails
    // with 10 for want of an address.
    int rc = open_link(arguments, STRM_LINK_TCPIP, arguments, level, 0, error_text, size, debug_target, &port, &link,
                       *target ? target : nullptr);
    bool have_error = error_text && size && error_text[0];
    if (!link) {
        mem_free(target);
        // Tells the caller why there is no link: 1 when an error text explains it, 2 when no port
        // fitted. Other codes from open_link pass through, except that a 0 without link or text
        // becomes 8.
        if (rc == 0) return have_error ? 1 : 8;
        return rc != 8 ? rc : have_error ? 1 : 2;
    }
    if (error_text && size) error_text[0] = '\0';
    c_strm_conn_notifier *n = notifier ? notifier->connection_slot(link->connection_number, 0, 0, 1) : nullptr;
    // No connection object owns the link yet, so it is closed and deleted here, as in accept_link.
    if (!n) {
        link->close(true);
        delete link;
        mem_free(target);
        return 1;
    }
    *result = new_outbound(link, port, *target ? target : nullptr, n, debug_target);
    mem_free(target);
    return *result ? 0 : 1;
}

// On success the caller gets a registered connection; on any failure result is null, and a
// connection that could not be registered has been released.
int c_strm_sconn_registry::connect_and_register(const cfg_params *params, int self_check, char *error_text,
                                                size_t size, int32_t debug_target, c_strm_sconn **result) {
    int rc = connect(params, self_check, error_text, size, debug_target, result);
    if (rc != 0) return rc;
    if ((*result)->register_conn()) {
        // The dump directory of the engine settings, when dumps apply.
        (*result)->open_dump(nullptr);
        return 0;
    }
    (*result)->close_and_release();
    *result = nullptr;
    connect_message(error_text, size, debug_target, MSG_NOT_REGISTERED);
    return 1;
}
