// The connection registry: building server connections, the active and dead
// lists, the engine settings and the liveness note.
#include "engine/net/strm_registry.h"

#include <time.h>
#include <unistd.h>

#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "utils/containers/mem_alloc.h"
#include "utils/unix/clock.h"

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
      env(env_) {}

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
    delete_dead(true);
    mem_free(server_name);
    mem_free(settings.dump_dir);
}

void c_strm_sconn_registry::set_engine_settings(const c_strm_comm_params *params) {
    c_strm_comm_params defaults;
    c_strm_lock_guard g(lock);
    mem_free(settings.dump_dir);
    settings = params ? *params : defaults;
    settings.dump_dir = settings.dump_dir ? mem_strdup(settings.dump_dir) : nullptr;
    flags |= F_SETTINGS;
}

bool c_strm_sconn_registry::add_active(c_strm_sconn *c) {
    if (stopping || (creation_hook && !creation_hook(c))) return false;
    c_strm_lock_guard g(lock);
    active.append(c);
    active_count++;
    return true;
}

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
    c_strm_lock_guard g(c->conn_lock);
    c->flags_a |= c_strm_sconn::A_OUTBOUND;
    return c;
}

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
        bool last = c == stop;
        c->unlink();
        bool finished = c->close_reason != 0 && (!c->link || c->link->is_closed());
        if (all || finished) {
            if (deletion_hook) deletion_hook(c);
            delete c;
            ++deleted;
        } else {
            dead.append(c);
        }
        if (last || (!all && deleted > 100)) break;
    }
    return deleted > 0 ? 1 : 0;
}

void c_strm_sconn_registry::note_liveness(int16_t timeout_s) {
    c_strm_lock_guard g(lock);
    if (timeout_s < shortest_liveness) shortest_liveness = timeout_s;
    uint64_t at = clock_read_ms() + uint64_t(timeout_s / 3) * 1000;
    if (at < next_check) next_check = at;
}
