// Finding a server by name and connecting to it over TCP/IP: the hosts of
// the parameters probed over TCP (the server asked for its name with a TDS
// discovery request on the connection itself), then discovery requests
// over UDP to the hosts and the broadcast addresses, collected for the
// Timeout. A server is taken only when its answer names it exactly (the
// wanted name, letter case included), unless VerifyServerName is off; every
// wait is bounded by the Timeout.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "engine/net/ip_address.h"
#include "engine/net/strm_broadcast_pkt.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_sock_params.h"
#include "engine/net/strm_sock_pconn.h"
#include "engine/net/strm_sock_port.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/clock.h"

namespace {
// Turns a server name into an open TCP connection. The path starts by parsing the parameters and
// asking the directory, goes on to the host probes and the UDP rounds, and ends by handing the
// socket to a new connection object. TCP attempts share one probe, which connects, sends a request
// and compares the name in the reply unless that check is off. Results travel as found, not found
// (the next port or address may be tried) and error (the port and host loops stop). A socket left
// open beside a found result has already been probed; a closed one means that the address came
// from a datagram.
enum : uint32_t {
    MSG_NET_CALL_FAILED = 8633,
    MSG_LINK_REFUSED = 9033,
    MSG_NO_WAY_TO_FIND = 9530,
    MSG_FOUND_AT = 6341,
    MSG_LOOKING_FOR = 6350,
    MSG_NO_NAME = 7756,
    MSG_SEARCH_WAIT = 6323,
    MSG_SENDING = 6368,
    MSG_SENDING_AGAIN = 9637,
    MSG_SENDING_TO = 6369,
    MSG_PROBING = 6370,
    MSG_WAIT_FAILED = 6371,
    MSG_HOST_SEND_FAILED = 6372,
    MSG_NO_ANSWER = 6373,
    MSG_NOT_RESOLVED = 9708,
    MSG_OTHER_DATAGRAM = 9531,
    MSG_NO_BROADCAST = 6332,
    MSG_CONNECTING = 6837,
    MSG_VERIFYING = 10323,
    MSG_NOT_VERIFYING = 10324,
    MSG_WRONG_SERVER = 10325,
    MSG_NO_NAME_CHECK_ANSWER = 6374,
};
constexpr int kFound = 0, kNotFound = 3, kError = 4;
constexpr uint32_t kNameCompare = 250;

// In the callers here, 1 leaves out IPv6 and 2 leaves out IPv4; with 0 both families are used.
int family_mode(const strm_sock_params *p) { return strm_ipv6_mode(p); }

// Waits up to ms for the descriptor to be readable: 1, 0 time out, -1.
int wait_readable(int fd, uint64_t ms) {
    // The deadline is fixed once, so the repeated polls below share one time budget instead of
    // each starting a new one.
    uint64_t end = clock_read_ms() + ms;
    for (;;) {
        uint64_t now = clock_read_ms();
        // The wait is cut into steps of at most 300 ms: for 1000 ms the polls last 300, 300, 300
        // and about 100. With ms 0 the step is 0, so the descriptor is still looked at once before
        // the time-out is reported.
        int step = now >= end ? 0 : int(end - now > 300 ? 300 : end - now);
        pollfd p{fd, POLLIN, 0};
        int n = sock_poll(&p, 1, step);
        // poll also counts a descriptor with a hang-up or an error, so 1 promises an answer from
        // recv but not that there are bytes to read.
        if (n != 0) return n > 0 ? 1 : -1;
        if (clock_read_ms() >= end) return 0;
    }
}

// Reads n bytes, all of them within ms: a peer that sends a byte now and
// then gets no more time than one that sends nothing.
bool read_exactly(int fd, uint8_t *out, uint32_t n, uint64_t ms, int *error) {
    const uint64_t end = clock_read_ms() + ms;
    while (n) {
        uint64_t now = clock_read_ms();
        // Only what is left of the whole time is passed on. If 8 bytes are wanted and 3 arrive
        // after 400 of 1000 ms, the other 5 have to come within the remaining 600 ms.
        int w = now >= end ? 0 : wait_readable(fd, end - now);
        if (w <= 0) {
            *error = w == 0 ? ETIMEDOUT : errno;
            return false;
        }
        // TCP may deliver fewer bytes than asked for, so the loop moves the pointer on and lowers
        // the count until nothing is missing. A peer that closes early gives r == 0, reported as
        // error 0, which callers can tell from ETIMEDOUT.
        ssize_t r = recv(fd, out, n, 0);
        if (r <= 0) {
            *error = r == 0 ? 0 : errno;
            return false;
        }
        out += r;
        n -= uint32_t(r);
    }
    return true;
}
// Connects within ms. A blocking connect is bounded by the kernel alone:
// to a listener whose queue is full the kernel drops the SYN and sends it
// again for about two minutes, and an address that does not answer takes
// as long, while the search promises to end within its Timeout. 0
// connected, the socket blocking again; else -1 with errno (ETIMEDOUT when
// the time ran out).
int connect_within(Socket *s, const IPAddress &to, uint64_t ms) {
    // The socket has to be non-blocking before Connect is called, or the kernel's own time limit
    // would apply instead of ms.
    if (s->SetBlocking(0) != 0) return -1;
    if (s->Connect(to) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on and
        // its result is collected below. Other codes are final failures, and errno is left for the
        // caller to report.
        if (errno != EINPROGRESS && errno != EALREADY) return -1;
        const uint64_t end = clock_read_ms() + ms;
        for (;;) {
            uint64_t now = clock_read_ms();
            if (now >= end) {
                errno = ETIMEDOUT;
                return -1;
            }
            pollfd p{s->descriptor, POLLOUT, 0};
            // poll takes its time-out as an int, so a longer remainder is cut to the largest int.
            // After such a shortened wait n is 0 and the loop goes round again to test the real
            // deadline.
            int n = sock_poll(&p, 1, int(end - now > 0x7FFFFFFF ? 0x7FFFFFFF : end - now));
            if (n < 0) return -1;
            if (n == 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            // Writability tells only that the attempt has ended, for a refusal as well as for
            // success. SO_ERROR holds the outcome, and it is copied to errno so that both kinds of
            // failure look alike to the caller.
            if (getsockopt(s->descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
            if (error != 0) {
                errno = error;
                return -1;
            }
            break;
        }
    }
    // Blocking mode is restored because the probe sends its request with a single send and treats
    // a short count as a failure. The error is kept in a local variable and then written to errno,
    // which is 0 on success.
    int error = s->SetBlocking(1) == 0 ? 0 : errno;
    errno = error;
    return error ? -1 : 0;
}
}  // namespace

// Hands out the configured client ports in turn. The index belongs to the port object and goes on
// counting between searches: with 3 ports, index 7 picks entry 7 % 3 = 1 and the next call entry
// 2. Without configured ports the result is 0, which also keeps the modulo from dividing by zero.
uint16_t c_strm_sock_port::next_client_port(const strm_sock_params *p) {
    uint32_t count = p->rows[STRM_CP_CLIENT_PORT].count;
    if (count == 0) return 0;
    uint32_t i = client_port_index++ % count;
    return p->ports(STRM_CP_CLIENT_PORT)[i];
}

// Opens a socket of the family of the given address. For TCP it also connects, while for UDP the
// address serves only to choose the family. Without client ports the kernel picks the local port;
// otherwise there is one attempt for each configured entry. On kFound the socket stays open and
// belongs to the caller; on the other results it is closed or was never opened.
int c_strm_sock_port::open_client_socket(bool udp, const IPAddress &to, Socket *s, const strm_sock_params *p) {
    const int family = to.ipv6 ? AF_INET6 : AF_INET;
    const int type = udp ? SOCK_DGRAM : SOCK_STREAM, protocol = udp ? 17 : 6;
    uint32_t entries = p->rows[STRM_CP_CLIENT_PORT].count;
    const uint64_t wait_ms = uint64_t(strm_client_timeout(p, nullptr, verbose_id)) * 1000;
    if (entries == 0) {
        for (;;) {
            if (!s->Open(family, type, protocol)) {
                sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "socket()", errno);
                return kError;
            }
            if (udp) return kFound;
            errno = 0;
            int rc = connect_within(s, to, wait_ms);
            if (rc == 0) return kFound;
            int error = errno;
            // A socket whose connect has failed is not used again: each new attempt starts with a
            // fresh Open. errno is saved first because Close may change it.
            s->Close();
            if (rc == -2 || error == EINTR) continue;
            sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "connect()", error);
            return kNotFound;
        }
    }
    int bind_error = 0;
    bool some_bound = false;
    for (uint32_t i = 0; i < entries; ++i) {
        // The socket is opened anew inside the loop because a bound socket cannot be bound to a
        // second port.
        if (!s->Open(family, type, protocol)) {
            sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "socket()", errno);
            return kError;
        }
        int on = 1;
        // SO_REUSEADDR lets a fixed client port be bound again while an earlier connection from it
        // still lingers in TIME_WAIT.
        s->SetOption(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // With V6ONLY the IPv6 socket leaves the IPv4 side of the port alone, so the IPv4 and the
        // IPv6 search sockets can be bound to the same client port.
        if (to.ipv6) s->SetOption(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        IPAddress any;
        any.SetAny(to.ipv6);
        any.SetPort(next_client_port(p));
        if (s->Bind(any) != 0) {
            bind_error = errno;
            s->Close();
            continue;
        }
        some_bound = true;
        if (udp) return kFound;
        errno = 0;
        int rc = connect_within(s, to, wait_ms);
        if (rc == 0) return kFound;
        int error = errno;
        s->Close();
        if (rc == -2 || error == EINTR) {
            // An interrupted attempt does not use up an entry. At i = 0 the unsigned decrement
            // wraps round and the loop's increment brings it back to 0. The port itself may
            // differ, since next_client_port has already moved on.
            --i;
            continue;
        }
        sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "connect()", error);
    }
    // If at least one port could be bound, the failure lies with the far end and the caller may
    // try another address. If none could be bound, further addresses would fail in the same way,
    // so the result is kError.
    if (some_bound) return kNotFound;
    sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "bind()", bind_error);
    return kError;
}

// Connects to one address and port and asks the server there for its name. On kFound the socket is
// left open and connected, ready for use by the caller; on other results it is closed. kNotFound
// covers a refused connection, silence and a wrong reply, so that the search can go on with the
// next candidate.
int c_strm_sock_port::probe_direct(const char *name, const IPAddress &to, const strm_sock_params *p, Socket *s) {
    c_strm_broadcast_pkt request(STRM_BCAST_TDS_REQUEST, nullptr, 0);
    request.tds_value = 1;
    request.set_wanted_name(name);
    int rc = open_client_socket(false, to, s, p);
    if (rc != kFound) return rc;
    // With the name check off, the TCP connection alone counts as success and nothing is sent on
    // it.
    if (cfg_option_is_off(&p->rows[STRM_CP_VERIFY_SERVER_NAME])) {
        sink.message_debug(verbose_id, MSG_NOT_VERIFYING);
        return kFound;
    }
    sink.message_debug(verbose_id, MSG_VERIFYING);
    const uint8_t *bytes = request.encoded_bytes();
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return; without
    // it SIGPIPE would by default end the process.
    if (!bytes || send(s->descriptor, bytes, request.encoded_size(), MSG_NOSIGNAL) != ssize_t(request.encoded_size())) {
        sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "send()", errno);
        s->Close();
        return kError;
    }
    const uint64_t wait_ms = uint64_t(strm_client_timeout(p, nullptr, verbose_id)) * 1000;
    uint8_t packet[STRM_DISCOVERY_MAX + 8];
    int error = 0;
    // The 8-byte header is read by itself because it holds the length of the whole packet, which
    // decides how much more to read.
    if (!read_exactly(s->descriptor, packet, 8, wait_ms, &error)) {
        if (error == ETIMEDOUT)
            sink.message_debug(verbose_id, MSG_WRONG_SERVER);
        else
            sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "recv()", error);
        s->Close();
        return kNotFound;
    }
    // The length is big-endian and includes the header: bytes 0x01 and 0x2C give 300, so 292 bytes
    // follow. It is tested before the body is read, since below 8 the subtraction would wrap to a
    // huge unsigned count and above the buffer size the read would run past its end.
    uint32_t length = uint32_t(packet[2]) << 8 | packet[3];
    // A reply is a small packet; anything else is not the server we want.
    if (packet[0] != STRM_PKT_TDS_DISCOVERY || length < 8 || length > sizeof packet ||
        !read_exactly(s->descriptor, packet + 8, length - 8, wait_ms, &error)) {
        sink.message_debug(verbose_id, MSG_WRONG_SERVER);
        s->Close();
        return kNotFound;
    }
    c_strm_broadcast_pkt reply(STRM_BCAST_TDS_RESPONSE, nullptr, 0);
    bool ok = strm_read_broadcast(&reply, packet + 8, length - 8, nullptr, 1) && reply.is_response() &&
              (!reply.name || strncmp(reply.name, name, kNameCompare) == 0);
    if (!ok) {
        sink.message_debug(verbose_id, MSG_WRONG_SERVER);
        s->Close();
        return kNotFound;
    }
    return kFound;
}

// Tries the ports for one address in order of preference: the port that came with the address,
// else the configured server ports, else the discovery port. The address is passed by value
// because its port is rewritten for each attempt, and *found receives the address and port that
// answered.
int c_strm_sock_port::probe_address(const char *name, IPAddress to, const strm_sock_params *p, Socket *s,
                                    IPAddress *found) {
    std::vector<uint16_t> ports;
    if (to.Port()) {
        ports.push_back(to.Port());
    } else if (p->given(STRM_CP_SERVER_PORT)) {
        for (uint32_t i = 0; i < p->rows[STRM_CP_SERVER_PORT].count; ++i) ports.push_back(p->ports(STRM_CP_SERVER_PORT)[i]);
    } else {
        ports.push_back(STRM_DISCOVERY_PORT);
    }
    for (uint16_t port : ports) {
        to.SetPort(port);
        int rc = probe_direct(name, to, p, s);
        if (rc == kFound) *found = to;
        if (rc != kNotFound) return rc;
        // For an address of this machine the same port is tried again on loopback, which reaches a
        // server that listens only there. An address that is already loopback is left out, as it
        // would only be probed twice.
        if (net_is_local_address(to) && !to.IsLoopback()) {
            IPAddress local = ip_loopback(to.ipv6);
            local.SetPort(port);
            sink.message_debug(verbose_id, MSG_PROBING, "localhost");
            rc = probe_direct(name, local, p, s);
            if (rc == kFound) *found = local;
            if (rc != kNotFound) return rc;
        }
    }
    return kNotFound;
}

// Probes the configured hosts in their order and stops at the first result other than kNotFound. A
// host name is resolved once for each allowed family, IPv4 first, so a host with both kinds of
// address gets two chances. The unresolved message appears only when neither family gave an
// address.
int c_strm_sock_port::probe_hosts(const char *name, const strm_sock_params *p, Socket *s, IPAddress *found) {
    const int mode = family_mode(p);
    for (uint32_t i = 0; i < p->rows[STRM_CP_HOST].count; ++i) {
        const char *host = p->texts(STRM_CP_HOST)[i];
        sink.message_debug(verbose_id, MSG_PROBING, host);
        bool resolved = false;
        IPAddress a;
        if (mode != 2 && ip_resolve(host, &a, IP_WANT_IPV4)) {
            resolved = true;
            int rc = probe_address(name, a, p, s, found);
            if (rc != kNotFound) return rc;
        }
        if (mode != 1 && net_ipv6_available() && ip_resolve(host, &a, IP_WANT_IPV6)) {
            resolved = true;
            int rc = probe_address(name, a, p, s, found);
            if (rc != kNotFound) return rc;
        }
        if (!resolved) sink.message_debug(verbose_id, MSG_NOT_RESOLVED, host);
    }
    return kNotFound;
}

// Sends one request to an address on one or more ports. The quiet flag, set for repeats, drops the
// progress messages but not the report of a failed send.
int c_strm_sock_port::send_request_to(c_strm_broadcast_pkt &request, Socket &s, IPAddress to, bool broadcast,
                                      const strm_sock_params *p, bool quiet) {
    if (broadcast) {
        if (s.EnableBroadcast() != 0) {
            if (!quiet) sink.message_debug(verbose_id, MSG_NO_BROADCAST);
            return 0;
        }
        if (!quiet) sink.message_debug(verbose_id, MSG_SENDING);
    }
    std::vector<uint16_t> ports;
    // A port that is part of the address is the only one used. Otherwise the request goes to the
    // configured ports and also to the discovery port, which is added only if the list lacks it,
    // so that no server gets the datagram twice on that port.
    if (to.Port()) {
        ports.push_back(to.Port());
    } else {
        bool discovery_port = false;
        for (uint32_t i = 0; i < p->rows[STRM_CP_SERVER_PORT].count; ++i) {
            ports.push_back(p->ports(STRM_CP_SERVER_PORT)[i]);
            discovery_port = discovery_port || ports.back() == STRM_DISCOVERY_PORT;
        }
        if (!discovery_port) ports.push_back(STRM_DISCOVERY_PORT);
    }
    const uint8_t *bytes = request.encoded_bytes();
    if (!bytes) return 0;
    bool some = false, last = false;
    for (uint16_t port : ports) {
        to.SetPort(port);
        if (broadcast && !quiet && strm_debug_on(verbose_id)) {
            char text[66];
            if (!to.Format(text, sizeof text, 1, 1)) text[0] = 0;
            sink.message(verbose_id, MSG_SENDING_TO, text);
        }
        last = sendto(s.descriptor, bytes, request.encoded_size(), 0, to.Sockaddr(), to.length) >= 0;
        if (!last) sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "send()", errno);
        some = some || last;
    }
    if (broadcast) {
        int off = 0;
        // Broadcasting is switched off again because the same socket then sends the plain requests
        // to the hosts.
        s.SetOption(SOL_SOCKET, SO_BROADCAST, &off, sizeof off);
    }
    return last && some ? 1 : 0;
}

// Sends the request to the given broadcast addresses or, if none are given, out through the
// network interfaces. Given addresses replace the interface list and do not add to it.
int c_strm_sock_port::broadcast_request(c_strm_broadcast_pkt &request, Socket &s, const strm_sock_params *p) {
    const int mode = family_mode(p);
    if ((s.ipv6 && mode == 1) || (!s.ipv6 && mode == 2)) return 1;
    int sent = 0;
    if (!p->given(STRM_CP_BROADCAST)) {
        for (NetworkInterface *nif = broadcast_interfaces.first(); nif; nif = broadcast_interfaces.after(nif)) {
            if (nif->address.ipv6 != bool(s.ipv6)) continue;
            // An interface without a usable broadcast address gets the request at its own address
            // instead, so that a server on this machine can still hear it.
            bool use_broadcast = nif->broadcast.valid && (nif->broadcast.ipv6 || nif->HasBroadcast());
            IPAddress to = use_broadcast ? nif->broadcast : nif->address;
            // Port 0 makes send_request_to build its own list of ports, whatever port the
            // interface address carries.
            to.SetPort(0);
            sent |= send_request_to(request, s, to, true, p, false);
        }
        return sent;
    }
    for (uint32_t i = 0; i < p->rows[STRM_CP_BROADCAST].count; ++i) {
        IPAddress to;
        if (!ip_resolve(p->texts(STRM_CP_BROADCAST)[i], &to, IP_WANT_EITHER) || to.ipv6 != s.ipv6) continue;
        sent |= send_request_to(request, s, to, true, p, false);
    }
    return sent;
}

int c_strm_sock_port::send_to_hosts(c_strm_broadcast_pkt &request, int *count, Socket &s, const strm_sock_params *p,
                                    bool quiet) {
    const int mode = family_mode(p);
    if ((s.ipv6 && mode == 1) || (!s.ipv6 && mode == 2)) return 0;
    for (uint32_t i = 0; i < p->rows[STRM_CP_HOST].count; ++i) {
        const char *host = p->texts(STRM_CP_HOST)[i];
        IPAddress to;
        if (!ip_resolve(host, &to, s.ipv6 ? (mode == 0 ? IP_WANT_EITHER : IP_WANT_IPV6) : IP_WANT_IPV4)) continue;
        // A socket can send only to addresses of its own family; a host that resolves to the other
        // family is left to the other socket.
        if (to.ipv6 != s.ipv6) continue;
        if (to.Port() == 0 && !p->given(STRM_CP_SERVER_PORT)) to.SetPort(STRM_DISCOVERY_PORT);
        if (send_request_to(request, s, to, false, p, quiet))
            ++*count;
        else
            sink.message_debug(verbose_id, MSG_HOST_SEND_FAILED, host);
        char machine[256] = "";
        // The array starts out zeroed and the call is given one byte less than its size, so the
        // name stays terminated even if it is cut.
        gethostname(machine, sizeof machine - 1);
        // Decides whether the host is this machine: a numeric text is compared with the local
        // addresses, a name with the machine's own name without regard to case. If host db1 runs
        // this search for db1, a second datagram goes to loopback. That extra copy is not counted,
        // and its result is not used.
        bool this_machine = ip_text_is_numeric(host, 1) ? net_is_local_text(host) : strcasecmp(host, machine) == 0;
        if (this_machine && !to.IsLoopback() && strcasecmp(host, "localhost") != 0) {
            IPAddress local = ip_loopback(s.ipv6);
            local.SetPort(to.Port());
            send_request_to(request, s, local, false, p, true);
        }
    }
    return *count;
}

// Waits on both sockets until the wanted server answers or the seconds run out. Datagrams from
// other servers, unreadable ones and answers turned down by the local-only rule are passed over
// without extending the time, because it is measured from the start.
int c_strm_sock_port::collect_answer(Socket &v4, Socket &v6, IPAddress *found, const char *name, uint32_t seconds,
                                     const strm_sock_params *p) {
    const uint64_t began = clock_read_ms();
    const bool local_only_search = cfg_option_is_on(&p->rows[STRM_CP_LOCAL_ONLY]);
    for (;;) {
        uint64_t elapsed = clock_read_ms() - began;
        // This test also keeps the poll time-out from going negative, which poll would take as a
        // wait without end. At exactly the limit the poll gets 0 and looks once more.
        if (elapsed > uint64_t(seconds) * 1000) return kNotFound;
        pollfd entries[2];
        int n = 0;
        if (!v4.closed) entries[n++] = {v4.descriptor, POLLIN, 0};
        if (!v6.closed) entries[n++] = {v6.descriptor, POLLIN, 0};
        int ready = sock_poll(entries, nfds_t(n), int(uint64_t(seconds) * 1000 - elapsed));
        if (ready < 0) {
            sink.message_debug(verbose_id, MSG_WAIT_FAILED);
            return kError;
        }
        if (ready == 0) return kNotFound;
        // The first entry belongs to v4 only when v4 is open; with v4 closed it is v6's, hence the
        // inner choice.
        Socket &from_socket = (entries[0].revents & POLLIN) ? (v4.closed ? v6 : v4) : v6;
        uint8_t buffer[STRM_DISCOVERY_MAX];
        sockaddr_storage sender{};
        socklen_t sender_length = sizeof sender;
        ssize_t got = recvfrom(from_socket.descriptor, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&sender),
                               &sender_length);
        if (got == 0) return kNotFound;
        if (got < 0) {
            sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "recv()", errno);
            sink.message_debug(verbose_id, MSG_WAIT_FAILED);
            return kError;
        }
        IPAddress from(reinterpret_cast<sockaddr *>(&sender), sender_length);
        c_strm_broadcast_pkt answer(STRM_BCAST_UNKNOWN, nullptr, 0);
        if (strm_read_broadcast(&answer, buffer, uint32_t(got), &from, 0) && answer.is_response() && answer.name &&
            strcmp(answer.name, name) == 0) {
            IPAddress at = from;
            // The server may state its own address, which then takes the place of the datagram's
            // source. If that text does not resolve, the source address stays.
            if (answer.has(STRM_BI_ADDRESS) && answer.address_text && answer.address_text[0]) {
                IPAddress given;
                if (ip_resolve(answer.address_text, &given, IP_WANT_EITHER)) {
                    // A link-local IPv6 address cannot be used without its interface. If the text
                    // names no scope, the one on which the datagram arrived is taken over.
                    if (given.ipv6 && !given.ScopeId() && from.ipv6) given.SetScopeId(from.ScopeId());
                    at = given;
                }
            }
            // The port to connect to is the one stated in the answer; the source port of the
            // datagram is not used.
            at.SetPort(answer.port);
            if (!local_only_search || net_is_local_address(at) || at.IsLoopback()) {
                *found = at;
                return kFound;
            }
            continue;
        }
        if (strm_debug_on(verbose_id)) {
            char text[60];
            if (!from.Format(text, sizeof text, 0, 1)) text[0] = 0;
            sink.message(verbose_id, MSG_OTHER_DATAGRAM, text);
        }
    }
}

// Probes the hosts over TCP first and turns to UDP only if that finds nothing and the broadcast
// mode is not 2. A probe that succeeds leaves the caller's socket open. The UDP stage uses sockets
// of its own, so after it the caller's socket is still closed and the address remains to be
// probed.
int c_strm_sock_port::locate_server(const char *name, const strm_sock_params *p, Socket *s, IPAddress *found,
                                    char *message, size_t message_size) {
    if (!name || !*name) {
        sink.message_debug(verbose_id, MSG_NO_NAME);
        return kError;
    }
    const int mode = family_mode(p);
    const bool use6 = net_ipv6_available() && mode != 1, use4 = mode != 2;
    sink.message_debug(verbose_id, MSG_LOOKING_FOR, name);
    int rc = probe_hosts(name, p, s, found);
    const int broadcast_mode = strm_client_broadcast_mode(p);
    if (rc != kFound && rc != kError && broadcast_mode != 2) {
        UdpSocket v4, v6;
        // These addresses tell open_client_socket only which family to open; nothing is sent to
        // them.
        IPAddress any4("0.0.0.0"), any6("::1");
        if (use4 && (rc = open_client_socket(true, any4, &v4, p)) != kFound) return rc;
        if (use6 && (rc = open_client_socket(true, any6, &v6, p)) != kFound) {
            if (!v4.closed) v4.Close();
            return rc;
        }
        c_strm_broadcast_pkt request(STRM_BCAST_TEXT_REQUEST, name, 0);
        if (env) request.set_identity(env->id);
        const uint32_t seconds = strm_client_timeout(p, &sink, verbose_id);
        const uint64_t end = clock_read_ms() + uint64_t(seconds) * 1000;
        rc = kNotFound;
        // Each round sends the requests and listens for one second, so a Timeout of 5 gives about
        // five rounds, and a lost datagram is made good by the next one. The deadline is tested
        // between rounds only. An error from collect_answer ends the loop at once.
        for (int round = 0; rc == kNotFound && clock_read_ms() < end; ++round) {
            // In mode 0 the sending message comes from the broadcast itself. Mode 1 sends only to
            // the hosts, so it is shown here.
            if (round == 0 && broadcast_mode == 1)
                sink.message_debug(verbose_id, MSG_SENDING);
            else if (round > 0)
                sink.message_debug(verbose_id, MSG_SENDING_AGAIN);
            if (broadcast_mode == 0) {
                if (!v4.closed) broadcast_request(request, v4, p);
                if (!v6.closed) broadcast_request(request, v6, p);
            }
            int count = 0;
            if (!v4.closed) send_to_hosts(request, &count, v4, p, round > 0);
            if (!v6.closed) send_to_hosts(request, &count, v6, p, round > 0);
            rc = collect_answer(v4, v6, found, name, 1, p);
        }
        if (rc == kNotFound) sink.message_debug(verbose_id, MSG_NO_ANSWER);
        if (!v4.closed) v4.Close();
        if (!v6.closed) v6.Close();
    }
    if (rc == kFound) {
        char text[66];
        if (!found->Format(text, sizeof text, 1, 1)) text[0] = 0;
        sink.message_debug(verbose_id, MSG_FOUND_AT, text);
        if (message && message_size) snprintf(message, message_size, "%s", text);
    }
    return rc;
}

// Runs the whole search and, on kFound, stores a new connection object in *out; on other results
// *out stays null. The parsed parameters are allocated by the parser and have to be freed on each
// way out after that.
int c_strm_sock_port::connect_to_server(const char *name, const char *text, char *message, size_t message_size,
                                        char *error_text, size_t error_size, c_strm_sock_pconn **out) {
    *out = nullptr;
    if (error_text && error_size) error_text[0] = 0;
    strm_sock_params *p = nullptr;
    if (strm_parse_client_params_checked(text ? text : "", &sink, verbose_id, &p) != 0) {
        if (error_text && error_size) msg_format_server(error_text, error_size, MSG_LINK_REFUSED, "The %1!s! link was refused", "TCPIP");
        sink.message(verbose_id, MSG_LINK_REFUSED, "TCPIP");
        return kError;
    }
    TcpOutboundSocket s;
    IPAddress found;
    int rc;
    const bool hosts = p->given(STRM_CP_HOST);
    const int broadcast_mode = strm_client_broadcast_mode(p);
    // The directory first (its addresses are probed over TCP, the name
    // checked on the connection).
    bool looked_up = false;
    rc = ldap_locate(name, p, &s, &found, message, message_size, &looked_up);
    if (rc != kFound) {
        // The directory stage may have used the socket, and the next stage needs it closed,
        // because an open socket later means a finished probe.
        if (!s.closed) s.Close();
        // Without hosts, only a broadcast can find it.
        if (!hosts && broadcast_mode != 0) {
            strm_sock_params_free(p);
            // If the directory was consulted, the server merely was not found. If it was not,
            // there was no way to search at all, and that is an error with a text of its own.
            if (looked_up) {
                sink.message_debug(verbose_id, MSG_NO_NAME_CHECK_ANSWER);
                return kNotFound;
            }
            if (error_text && error_size)
                msg_format_server(error_text, error_size, MSG_NO_WAY_TO_FIND, "No host to look for %1!s! at", name);
            return kError;
        }
        rc = locate_server(name, p, &s, &found, message, message_size);
        if (rc != kFound) {
            if (!s.closed) s.Close();
            strm_sock_params_free(p);
            return rc;
        }
    }
    // Found by a datagram: the server there is asked for its name over the
    // connection before it is taken (a datagram's source can be forged).
    if (s.closed) {
        rc = probe_direct(name, found, p, &s);
        if (rc != kFound) {
            if (!s.closed) s.Close();
            strm_sock_params_free(p);
            return rc;
        }
    }
    sink.message_debug(verbose_id, MSG_CONNECTING, name, "TCPIP");
    // The host probes do not look at the local-only option, so the address is checked here, after
    // the search and before a connection object exists.
    if (cfg_option_is_on(&p->rows[STRM_CP_LOCAL_ONLY]) && !net_is_local_address(found) && !found.IsLoopback()) {
        s.Close();
        strm_sock_params_free(p);
        return kNotFound;
    }
    // connect_within left the socket blocking for the probe; the connection object gets it
    // non-blocking.
    s.SetBlocking(0);
    auto *link = new c_strm_sock_pconn(s, found, this, env, next_number_++);
    link->verbose_id = verbose_id;
    // The time-out is read from the parameters, so they can be freed only after this line.
    link->wait_seconds = strm_client_timeout(p, nullptr, verbose_id);
    strm_sock_params_free(p);
    *out = link;
    return kFound;
}

// Gives 1 if the probe of this one address and port succeeds, else 0, also when the address does
// not resolve. The connection serves only for the question and is closed afterwards.
int c_strm_sock_port::probe_server(const char *name, const char *address_text, uint16_t port) {
    strm_sock_params *p = nullptr;
    if (strm_parse_client_params("", &sink, verbose_id, &p) != 0) return 0;
    IPAddress to;
    int found = 0;
    if (ip_resolve(address_text, &to, IP_WANT_EITHER)) {
        to.SetPort(port);
        TcpOutboundSocket s;
        found = probe_direct(name, to, p, &s) == kFound ? 1 : 0;
        if (!s.closed) s.Close();
    }
    strm_sock_params_free(p);
    return found;
}

int c_strm_sock_port::connect_named(const char *name, const char *address, const char *arguments,
                                    const c_encrypt_level &level, char *error_text, size_t size, int32_t debug_target,
                                    c_strm_pconn **link) {
    *link = nullptr;
    // Without a server name there is nothing to search for, so the call goes to the general
    // implementation of the base class.
    if (!name || !*name) return c_strm_port::connect_named(name, address, arguments, level, error_text, size,
                                                          debug_target, link);
    char message[128];
    c_strm_sock_pconn *found = nullptr;
    int rc = connect_to_server(name, arguments, message, sizeof message, error_text, size, &found);
    *link = found;
    return rc;
}
