// Liveness and idle time-outs of a server connection: the checks the
// registry's periodic pass calls, and the liveness packet.
#include <stdio.h>

#include "engine/net/strm_buffer.h"
#include "engine/net/strm_engine_dump.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sconn.h"

namespace {
enum : uint32_t {
    MSG_SHMEM_GONE_NUMBER = 10359,
    MSG_SHMEM_GONE = 7822,
    MSG_LIVENESS_NUMBER = 10360,
    MSG_LIVENESS = 10362,
    MSG_IDLE_NUMBER = 10361,
    MSG_IDLE = 8740,
};
constexpr uint64_t kPeerProcessCheckMs = 5000;
}  // namespace

uint64_t c_strm_sconn::liveness_check(uint64_t now, bool *sent) {
    if (sent) *sent = false;
    if (state.load() > 4) return STRM_TIME_NONE;
    if (link_type() == STRM_LINK_SHARED_MEMORY) {
        if (link && link->peer_alive()) return now + kPeerProcessCheckMs;
        dump_text("Dropping shmem connection since other side's process is gone");
        if (strm_debug_on(debug_target))
            strm_msg_conn(debug_target, MSG_SHMEM_GONE_NUMBER, connection_number);
        else
            strm_msg_conn(debug_target, MSG_SHMEM_GONE);
        disconnect_messages(true, 0);
        drop(false);
        return STRM_TIME_NONE;
    }
    if (!(flags_c & C_LIVENESS)) return STRM_TIME_NONE;
    const int16_t t = liveness_timeout;
    if (t <= 0) return STRM_TIME_NONE;
    const bool handshake = link && link->tls_handshake_running();
    // Read without the connection lock: a stale value only moves the check.
    const uint64_t received = last_receive;
    // A TLS handshake under way carries no packets: it is given a second
    // liveness time, no more, so that a peer stalling in it is dropped too.
    const int32_t limit_s = int32_t(t) * (handshake ? 2 : 1);
    if (received + uint64_t(limit_s) * 1000 < now) {
        if (strm_debug_on(debug_target))
            strm_msg_conn(debug_target, MSG_LIVENESS_NUMBER, connection_number, limit_s);
        else
            strm_msg_conn(debug_target, MSG_LIVENESS, limit_s);
        disconnect_messages(true, 0);
        dump_text("Dropping connection due to liveness timeout");
        drop(false);
        return STRM_TIME_NONE;
    }
    const uint64_t period = uint64_t(liveness_period > 0 ? liveness_period : 1) * 1000;
    uint64_t next_send = last_send + period;
    if (next_send <= now && !handshake) {
        send_liveness(now);
        if (sent) *sent = true;
        next_send = last_send + period;
    }
    // Without a send due (a handshake running), the time-out itself is next.
    uint64_t expiry = received + uint64_t(limit_s) * 1000 + 1;
    uint64_t next = next_send > now ? next_send : expiry;
    uint64_t port_next = port ? port->next_deadline() : STRM_TIME_NONE;
    return port_next <= next ? port_next : next;
}

void c_strm_sconn::send_liveness(uint64_t now) {
    last_send = now;
    c_strm_buffer *b = free_list ? free_list->get(true) : nullptr;
    if (!b) {
        dump_text("send_liveness get_buffer failed");
        return;
    }
    b->set_link_header_length(port ? port->link_header_length() : 0);
    uint8_t *p = b->packet();
    p[0] = STRM_PKT_LIVENESS;
    p[1] = 0;
    p[2] = 0;
    p[3] = 4;
    b->set_packet_length(4);
    int rc;
    {
        c_strm_lock_guard g(send_lock);
        rc = put(b, false);
    }
    if (rc != 0) {
        // Not taken (a send in progress) or failed: the buffer stays ours.
        release_buffer(b);
        char text[64];
        snprintf(text, sizeof text, "liveness put failed (rc=%d)", rc);
        dump_text(text);
    }
}

uint64_t c_strm_sconn::idle_check(uint64_t now) {
    const int16_t minutes = idle_timeout_in_effect();
    if (minutes == 0 || state.load() > 4 || link_type() == STRM_LINK_SHARED_MEMORY) return STRM_TIME_NONE;
    if (minutes < 0) return STRM_TIME_NONE;
    const uint64_t span = uint64_t(minutes) * 60000;
    const uint64_t deadline = last_activity + span;
    if (deadline >= now) return deadline;
    if (strm_stream_busy(owner())) {
        last_activity = now;
        return now + span;
    }
    if (strm_debug_on(debug_target))
        strm_msg_conn(debug_target, MSG_IDLE_NUMBER, connection_number, int32_t(minutes));
    else
        strm_msg_conn(debug_target, MSG_IDLE, int32_t(minutes));
    disconnect_messages(true, 0);
    dump_text("Dropping connection due to idle timeout");
    drop(true);
    return STRM_TIME_NONE;
}
