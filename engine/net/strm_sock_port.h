// The TCP/IP port's choice of a listening port. When the link's parameters
// name no ServerPort, the listeners take the first port on which every one
// of them binds: 2638, then 49152, 49153 ... 65534. No free port ends the
// start with a message, never with a listener on a port the system picks.
//
// Not built yet: the port object itself (`c_strm_sock_port`: its start,
// stop, accept with the LocalOnly check, name check and timers) and its
// listener; see the folder's README.
#pragma once
#include <stdint.h>

class StreamServer;
class c_strm_msg_sink;

// Socket options of a listener before it binds: SO_REUSEADDR, and
// IPV6_V6ONLY on an IPv6 one. 0, or the error number.
int strm_listener_options(StreamServer *listener);

// Tries `preferred`, then lo..hi in turn, binding every listener with the
// candidate (each closed and reopened when a bind of the candidate was
// refused as in use). The first candidate on which all bind, or 0: none
// free (message 6345 with "TCPIP"), or a bind failing for another reason
// (verbose message 8633 with "bind" and the error number). Verbose output
// (debug output on for verbose_id) names each address found in use with
// message 10917.
uint16_t strm_search_port(StreamServer *const *listeners, int count, uint16_t preferred, uint16_t lo, uint16_t hi,
                          c_strm_msg_sink *sink, int32_t verbose_id);
// The default search: 2638, then 49152-65534.
uint16_t strm_search_default_port(StreamServer *const *listeners, int count, c_strm_msg_sink *sink,
                                  int32_t verbose_id);
