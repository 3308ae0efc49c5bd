// The default-port search of the TCP/IP port.
#include "engine/net/strm_sock_port.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "engine/net/ip_address.h"
#include "engine/net/stream_server.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_sock_params.h"

namespace {
enum : uint32_t { MSG_NET_CALL_FAILED = 8633, MSG_ADDRESS_IN_USE = 10917, MSG_LINK_NOT_STARTED = 6345 };

// 0 bound; EADDRINUSE; another error number (reported when verbose).
int bind_candidate(StreamServer *l, uint16_t port, c_strm_msg_sink *sink, int32_t verbose_id) {
    if (l->bound) {
        l->Reset();
        if (int e = strm_listener_options(l)) return e;
    }
    int error = l->Rebind(port);
    if (error == EADDRINUSE) {
        if (sink && strm_debug_on(verbose_id)) {
            char text[67];
            if (!l->address.Format(text, sizeof text, 1, 1)) text[0] = 0;
            sink->message(verbose_id, MSG_ADDRESS_IN_USE, text);
        }
    } else if (error && sink) {
        sink->message_debug(verbose_id, MSG_NET_CALL_FAILED, "bind", error);
    }
    return error;
}
}  // namespace

int strm_listener_options(StreamServer *listener) {
    int on = 1;
    if (listener->socket.SetOption(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Socket::LastError();
    if (listener->socket.ipv6 &&
        listener->socket.SetOption(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return Socket::LastError();
    return 0;
}

uint16_t strm_search_port(StreamServer *const *listeners, int count, uint16_t preferred, uint16_t lo, uint16_t hi,
                          c_strm_msg_sink *sink, int32_t verbose_id) {
    for (int i = 0; i < count; ++i)
        if (int e = strm_listener_options(listeners[i])) {
            if (sink) sink->message_debug(verbose_id, MSG_NET_CALL_FAILED, "setsockopt", e);
            return 0;
        }
    // 1 every listener bound, 0 the candidate is in use, -1 give up.
    auto try_candidate = [&](uint16_t candidate) -> int {
        for (int i = 0; i < count; ++i) {
            int error = bind_candidate(listeners[i], candidate, sink, verbose_id);
            if (error == EADDRINUSE) {
                // Every socket bound for this candidate starts again unbound.
                for (int j = 0; j < count; ++j)
                    if (listeners[j]->bound) {
                        listeners[j]->Reset();
                        strm_listener_options(listeners[j]);
                    }
                return 0;
            }
            if (error) return -1;
        }
        return 1;
    };
    int r = try_candidate(preferred);
    if (r > 0) return preferred;
    if (r < 0) return 0;
    for (uint32_t candidate = lo; candidate <= hi; ++candidate) {
        if (candidate == preferred) continue;
        r = try_candidate(uint16_t(candidate));
        if (r > 0) return uint16_t(candidate);
        if (r < 0) return 0;
    }
    if (sink) sink->message(verbose_id, MSG_LINK_NOT_STARTED, "TCPIP");
    return 0;
}

uint16_t strm_search_default_port(StreamServer *const *listeners, int count, c_strm_msg_sink *sink,
                                  int32_t verbose_id) {
    return strm_search_port(listeners, count, STRM_TCPIP_DEFAULT_PORT, STRM_TCPIP_SEARCH_FIRST,
                            STRM_TCPIP_SEARCH_LAST, sink, verbose_id);
}
