// Sockets and the interruption-safe socket calls.
#include "engine/net/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>

#include "engine/net/ip_address.h"
#include "engine/net/sock_io.h"
#include "engine/net/strm_hooks.h"

namespace {

// Gives the network layer its descriptors in two levels. The sock_ functions wrap the system calls
// and hide signal interruptions; the Socket methods pass their descriptor to them and keep the
// closed, kind and ipv6 fields beside it. SysSocket overrides some of those methods: Send and
// Close hand the descriptor to a completion object and block until it reports back, while failed
// receives are logged and keep errno. Copies of a Socket share the descriptor number but not the
// closed flag, so one holder must be agreed on as the one that closes. The debug switch below is
// atomic because it can be set while other threads transfer.
std::atomic<int> g_comm_debug{0};

enum : uint32_t { MSG_COMM_CALL_FAILED = 8633 };

// Accepts a negative descriptor so that sock_accept can pass its result on unchecked; skipping
// fcntl then also leaves the errno of the failed accept intact.
void cloexec(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The message call may change errno, so callers that still need the error save it before calling
// this and put it back afterwards.
void comm_failure(const char *call, int error) {
    if (g_comm_debug.load()) strm_msg_log(MSG_COMM_CALL_FAILED, call, error);
}

// Waits until the descriptor is readable or in error, in 500 ms steps.
int wait_readable(int fd) {
    // A time-out (n == 0) and EINTR both go round again, so this returns only on an event or a
    // real poll failure. An error event also answers 0: the receive that follows is what collects
    // the actual error. It blocks even when the descriptor is non-blocking.
    for (;;) {
        pollfd p = {fd, POLLIN | POLLERR, 0};
        int n = poll(&p, 1, 500);
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return -1;
    }
}

}  // namespace

void net_set_comm_debug(int on) { g_comm_debug.store(on); }
int net_comm_debug() { return g_comm_debug.load(); }

// ---- the wrappers ----

int sock_accept(int fd, struct sockaddr *address, socklen_t *length) {
    int r;
    errno = 0;
    do r = accept(fd, address, length);
    while (r < 0 && errno == EINTR);
    // Marked here, at the single point where accepted descriptors come in, so callers need not do
    // it themselves.
    cloexec(r);
    return r;
}

// Each repeat after a signal starts with the full time-out again, so timeout_ms bounds one
// uninterrupted wait and not the whole call.
int sock_poll(struct pollfd *entries, nfds_t count, int timeout_ms) {
    int r;
    errno = 0;
    do r = poll(entries, count, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r;
}

int sock_close(int fd) {
    errno = 0;
    int r = close(fd);
    // The interrupted close is reported as success because Linux has already released the
    // descriptor number; there is nothing left for the caller to repeat.
    if (r < 0 && errno == EINTR) r = 0;
    return r;
}

bool sock_kernel_needs_scope_zero(const char *release) {
    int a = 0, b = 0, c = 0;
    // All three numbers must parse. "2.6.12-1" gives 2, 6, 12 and answers true, "2.6.13" answers
    // false, and "6.1" yields only two numbers and so answers false.
    if (!release || sscanf(release, "%d.%d.%d", &a, &b, &c) != 3) return false;
    return a == 2 && b == 6 && c <= 12;
}

int sock_connect(int fd, const struct sockaddr *address, socklen_t length) {
    // Declared outside the block below because address may be pointed at it and must stay valid
    // until connect has run.
    sockaddr_in6 copy;
    // 24 bytes is the part of sockaddr_in6 that precedes sin6_scope_id; the full structure has 28.
    // Shorter addresses are left alone because the copy below reads 24 bytes.
    if (address && address->sa_family == AF_INET6 && length >= 24) {
        utsname u;
        if (uname(&u) == 0 && sock_kernel_needs_scope_zero(u.release)) {
            memset(&copy, 0, sizeof copy);
            memcpy(&copy, address, 24);
            copy.sin6_scope_id = 0;
            address = reinterpret_cast<const sockaddr *>(&copy);
            length = 24;
        }
    }
    errno = 0;
    int r = connect(fd, address, length);
    // Calling connect again would not give the outcome, since the first attempt is still in
    // progress. The socket becomes writable when the attempt ends, whether it succeeded or failed,
    // so SO_ERROR has to be read to tell the two apart.
    if (r < 0 && errno == EINTR) {
        // The connect goes on in the kernel: wait for its outcome.
        pollfd p = {fd, POLLOUT, 0};
        int n;
        do n = poll(&p, 1, -1);
        while (n < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) return -1;
        if (error != 0 && error != EISCONN) {
            // SO_ERROR delivers the failure as a value; moving it to errno lets callers handle it
            // like a connect that failed directly.
            errno = error;
            return -1;
        }
        r = 0;
    } else if (r < 0 && errno == EISCONN) {
        r = 0;
    }
    // Reached by a direct success, a success after an interruption and an already connected socket
    // alike, so all three end up close-on-exec.
    if (r == 0) cloexec(fd);
    return r;
}

int sock_ioctl(int fd, unsigned long request, void *argument) {
    int r;
    errno = 0;
    do r = ioctl(fd, request, argument);
    while (r < 0 && errno == EINTR);
    return r;
}

int sock_send(int fd, const void *data, size_t size, int flags) {
    ssize_t r;
    errno = 0;
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error; without
    // it the process would receive SIGPIPE, whose default action ends it.
    do r = send(fd, data, size, flags | MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return int(r);
}

int sock_sendto(int fd, const void *data, size_t size, int flags, const struct sockaddr *address, socklen_t length) {
    ssize_t r;
    errno = 0;
    do r = sendto(fd, data, size, flags | MSG_NOSIGNAL, address, length);
    while (r < 0 && errno == EINTR);
    return int(r);
}

int sock_recv(int fd, void *buffer, size_t size, int flags) {
    ssize_t r;
    errno = 0;
    do r = recv(fd, buffer, size, flags);
    while (r < 0 && errno == EINTR);
    return int(r);
}

int sock_recvfrom(int fd, void *buffer, size_t size, int flags, struct sockaddr *address, socklen_t *length) {
    // When the wait itself fails, errno is the one poll left, because it is cleared only after
    // this line.
    if (wait_readable(fd) < 0) return -1;
    ssize_t r;
    errno = 0;
    do r = recvfrom(fd, buffer, size, flags, address, length);
    while (r < 0 && errno == EINTR);
    return int(r);
}

int sock_recvmsg(int fd, struct msghdr *message, int flags) {
    if (wait_readable(fd) < 0) return -1;
    ssize_t r;
    errno = 0;
    do r = recvmsg(fd, message, flags);
    while (r < 0 && errno == EINTR);
    return int(r);
}

// ---- Socket ----

Socket::Socket() = default;

// The result of Open is not available to the caller here; a failed open shows in the closed field,
// which keeps its initial 1.
Socket::Socket(int family, int type, int protocol) { Open(family, type, protocol); }

Socket::Socket(int fd, int k) { Attach(fd, k); }

Socket::Socket(const Socket &other) { Assign(other); }

// Does not close the descriptor. The listener loops rely on this when they drop their local
// accepted object after handing the connection on.
Socket::~Socket() = default;

// Copies the number without duplicating the descriptor. Closing one object sets only its own
// closed flag, so a copy still believes the descriptor is open.
void Socket::Assign(const Socket &other) {
    descriptor = other.descriptor;
    closed = other.closed;
    kind = other.kind;
    ipv6 = other.ipv6;
}

// Fields change only after socket() has succeeded. The kind follows from the protocol number: 6 is
// TCP, 17 is UDP, and 3 counts as local only together with AF_UNIX. A protocol of 0 therefore
// gives SOCK_KIND_OTHER, even for a stream socket.
int Socket::Open(int family, int type, int protocol) {
    int fd = socket(family, type, protocol);
    if (fd < 0) return 0;
    descriptor = fd;
    closed = 0;
    ipv6 = family == AF_INET6;
    kind = protocol == 6 ? SOCK_KIND_TCP
           : protocol == 17 ? SOCK_KIND_UDP
           : (protocol == 3 && family == AF_UNIX) ? SOCK_KIND_LOCAL
                                                   : SOCK_KIND_OTHER;
    return 1;
}

int Socket::OpenKind(int k, int prefer_ipv6) {
    // The IPv6 wish is only a preference: without IPv6 on the host the socket is opened as
    // AF_INET, and the ipv6 field tells the caller which one it got.
    int family = prefer_ipv6 && net_ipv6_available() ? AF_INET6 : AF_INET;
    switch (k) {
    case SOCK_KIND_UDP:
        return Open(family, SOCK_DGRAM, 17);
    case SOCK_KIND_TCP:
        return Open(family, SOCK_STREAM, 6);
    case SOCK_KIND_LOCAL:
        return Open(AF_UNIX, SOCK_STREAM, 0);
    default:
        return 0;
    }
}

void Socket::Attach(int fd, int k) {
    descriptor = fd;
    closed = 0;
    kind = k;
    ipv6 = 0;
}

int Socket::LastError() { return errno; }

int Socket::Recv(void *buffer, int size) { return sock_recv(descriptor, buffer, size_t(size), 0); }

int Socket::RecvFrom(void *buffer, int size, IPAddress *sender) {
    sender->length = IP_STORAGE_SIZE;
    socklen_t len = IP_STORAGE_SIZE;
    // Goes through the virtual RecvFromRaw, so a subclass that reports failures differently must
    // also override this method, as SysSocket does. The sender is marked valid only after a
    // successful receive.
    int r = RecvFromRaw(buffer, size, sender->Sockaddr(), &len);
    if (r != -1) {
        sender->length = len;
        sender->SetValid(1);
    }
    return r;
}

int Socket::SendTo(const void *data, int size, const IPAddress &destination) {
    return SendToRaw(data, size, destination.Sockaddr(), destination.length);
}

int Socket::Send(const void *data, int size) { return SendAll(data, size, nullptr, nullptr); }

// Sends on the calling thread, and SysSocket does not override it. The total grows with each
// partial send: with size 1000 and a first send of 600, the next one offers the 400 bytes from p +
// 600. Apart from a full buffer, an error answers -1 even if some bytes have already gone out.
int Socket::SendAll(const void *data, int size, int (*yield)(void *), void *argument) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int sent = 0;
    for (;;) {
        int r = sock_send(descriptor, p + sent, size_t(size - sent), 0);
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        } else {
            sent += r;
            if (sent == size) return sent;
        }
        // Also reached after a partial send, not only at EAGAIN, so the yield callback runs, or
        // the wait for room happens, between any two sends.
        if (!yield) {
            bool rd = false, wr = true;
            if (Wait(&rd, &wr) < 0) return -1;
        } else if (!yield(argument)) {
            if (sent > 0) return sent;
            // The callback may have changed errno, so it is set again for the caller to recognise
            // a full buffer.
            errno = EAGAIN;
            return -1;
        }
    }
}

int Socket::Shutdown(int how) {
    // The numbering differs from the system's, where 0 is SHUT_RD and 1 is SHUT_WR. Passing a
    // SHUT_ constant as how would shut down the wrong direction.
    int h = how == 0 ? SHUT_WR : how == 1 ? SHUT_RD : SHUT_RDWR;
    return shutdown(descriptor, h);
}

void Socket::Close() {
    // Makes a second Close harmless. The descriptor field keeps its old number, which the system
    // may have given to someone else by then.
    if (closed) return;
    sock_close(descriptor);
    closed = 1;
}

int Socket::Bind(const IPAddress &address) {
    int r = bind(descriptor, address.Sockaddr(), address.length);
    if (r == 0) cloexec(descriptor);
    return r;
}

int Socket::Connect(const IPAddress &address) {
    if (!address.valid) return -1;
    return sock_connect(descriptor, address.Sockaddr(), address.length);
}

namespace {
// getsockname or getpeername into the address; valid on success.
int name_into(int fd, IPAddress *address, int (*call)(int, sockaddr *, socklen_t *)) {
    socklen_t len = IP_STORAGE_SIZE;
    int r = call(fd, address->Sockaddr(), &len);
    if (r == 0) {
        address->length = len;
        address->SetValid(1);
    }
    return r;
}
}  // namespace

int Socket::GetLocalAddress(IPAddress *address) { return name_into(descriptor, address, getsockname); }

int Socket::GetPeerAddress(IPAddress *address) { return name_into(descriptor, address, getpeername); }

int Socket::SetOption(int level, int option, const void *value, socklen_t length) {
    return setsockopt(descriptor, level, option, value, length);
}

int Socket::GetOption(int level, int option, void *value, socklen_t *length) {
    return getsockopt(descriptor, level, option, value, length);
}

int Socket::Listen(int backlog) {
    int r = listen(descriptor, backlog);
    if (r == 0) cloexec(descriptor);
    return r;
}

int Socket::Accept(IPAddress *peer, Socket *accepted) {
    socklen_t len = IP_STORAGE_SIZE;
    int fd = sock_accept(descriptor, peer->Sockaddr(), &len);
    if (fd < 0) return -1;
    peer->length = len;
    peer->SetValid(1);
    // The accepted socket inherits the kind of the listening one. Close-on-exec was already set in
    // sock_accept.
    accepted->Attach(fd, kind);
    return 0;
}

const char *Socket::LocalAddressClass() {
    // Aligned to 8 because the raw bytes are read through a sockaddr pointer.
    alignas(8) uint8_t buffer[IP_STORAGE_SIZE];
    socklen_t len = sizeof buffer;
    if (getsockname(descriptor, reinterpret_cast<sockaddr *>(buffer), &len) != 0) return "";
    return ip_class_letter(reinterpret_cast<sockaddr *>(buffer), len);
}

int Socket::EnableBroadcast() {
    int on = 1;
    return setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

int Socket::JoinGroup(const IPAddress &group, const IPAddress &interface) {
    // The IPv6 path needs both the socket and the group to be IPv6. It names the interface by its
    // scope id, whereas the IPv4 path below names it by its address. Looping back of own packets
    // is switched off first, so a failure there leaves the group unjoined.
    if (ipv6 && group.ipv6) {
        int off = 0;
        if (SetOption(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off) < 0) return -1;
        ipv6_mreq m{};
        m.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6 *>(group.storage)->sin6_addr;
        m.ipv6mr_interface = interface.ScopeId();
        return SetOption(IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m);
    }
    ip_mreq m{};
    m.imr_multiaddr = reinterpret_cast<const sockaddr_in *>(group.storage)->sin_addr;
    m.imr_interface = reinterpret_cast<const sockaddr_in *>(interface.storage)->sin_addr;
    return SetOption(IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

int Socket::SetBlocking(int flag) {
    // Inverted because FIONBIO switches non-blocking mode on: flag 0 becomes on = 1.
    int on = flag ? 0 : 1;
    return sock_ioctl(descriptor, FIONBIO, &on);
}

int Socket::SetNoDelay(int flag) {
    int v = flag;
    return SetOption(IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

int Socket::RecvFromRaw(void *buffer, int size, struct sockaddr *address, socklen_t *length) {
    return sock_recvfrom(descriptor, buffer, size_t(size), 0, address, length);
}

int Socket::SendToRaw(const void *data, int size, const struct sockaddr *address, socklen_t length) {
    return sock_sendto(descriptor, data, size_t(size), 0, address, length);
}

int Socket::Wait(bool *read, bool *write) {
    pollfd p = {descriptor, short((*read ? POLLIN : 0) | (*write ? POLLOUT : 0)), 0};
    // Waits without limit. A hang-up counts as readable, so that the reader goes on to receive and
    // sees the end of the stream.
    int n = sock_poll(&p, 1, -1);
    if (n < 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
    *read = *read && (p.revents & (POLLIN | POLLHUP));
    *write = *write && (p.revents & POLLOUT);
    return n;
}

int sock_bind_connect(Socket *s, const IPAddress &address, uint16_t local_port, int bind_first, int *connect_failed) {
    *connect_failed = 1;
    if (bind_first) {
        // The local address is IPv4 any, so binding first suits an IPv4 socket.
        IPAddress any(0u);
        any.SetPort(local_port);
        int r = s->Bind(any);
        if (r != 0) {
            *connect_failed = 0;
            return r;
        }
    }
    // The qualified name bypasses virtual dispatch. TcpOutboundSocket::Connect calls this
    // function, so a plain s->Connect would call back into it without end.
    int r = s->Socket::Connect(address);
    if (r == 0) *connect_failed = 0;
    return r;
}

// ---- SysSocket and the others ----

SysSocket::~SysSocket() = default;
TcpSysSocket::~TcpSysSocket() = default;
TcpOutboundSocket::~TcpOutboundSocket() = default;
UdpSysSocket::~UdpSysSocket() = default;
UnixDomainSysSocket::~UnixDomainSysSocket() = default;
UdpSocket::~UdpSocket() = default;

int TcpOutboundSocket::Connect(const IPAddress &address) {
    int failed;
    return sock_bind_connect(this, address, 0, 0, &failed);
}

int UnixDomainSysSocket::Connect(const IPAddress &address) { return Socket::Connect(address); }

int SysSocket::RecvFrom(void *buffer, int size, IPAddress *sender) {
    sender->length = IP_STORAGE_SIZE;
    socklen_t len = IP_STORAGE_SIZE;
    int r = RecvFromRaw(buffer, size, sender->Sockaddr(), &len);
    // Tests r >= 0 where the base compares with -1, because the overriding RecvFromRaw returns
    // negated error numbers such as -111 for ECONNREFUSED.
    if (r >= 0) {
        sender->length = len;
        sender->SetValid(1);
    }
    return r;
}

int SysSocket::Recv(void *buffer, int size) {
    int r = Socket::Recv(buffer, size);
    if (r < 0) {
        // Logging may overwrite errno, so it is saved and restored around the message.
        int error = errno;
        comm_failure("recv", error);
        errno = error;
    }
    return r;
}

int SysSocket::SendTo(const void *data, int size, const IPAddress &destination) {
    return SendToRaw(data, size, destination.Sockaddr(), destination.length);
}

int SysSocket::RecvFromRaw(void *buffer, int size, struct sockaddr *address, socklen_t *length) {
    int r = Socket::RecvFromRaw(buffer, size, address, length);
    if (r != -1) return r;
    int error = errno;
    comm_failure("recv", error);
    errno = error;
    // Callers must test for a negative result, not for -1: here -1 means error number 1 (EPERM).
    return -error;
}

int SysSocket::SendToRaw(const void *data, int size, const struct sockaddr *address, socklen_t length) {
    int r = Socket::SendToRaw(data, size, address, length);
    if (r != -1) return r;
    int error = errno;
    comm_failure("send", error);
    errno = error;
    return -error;
}

int SysSocket::Send(const void *data, int size) {
    // The completion object lives on this stack frame, so the function must not return before the
    // wait has finished.
    SocketIO io;
    SendAsync(data, size, &io);
    sio_wait_io(&io);
    return io.error ? -io.error : io.transferred;
}

void SysSocket::Close() {
    if (closed) return;
    CloseCompletion c;
    c.StartClose(descriptor);
    c.WaitClosed();
    // Set only after the wait, so closed never reads 1 through this object while the descriptor is
    // still being closed.
    closed = 1;
}

void SysSocket::SendAsync(const void *data, int size, SockCompletion *completion) {
    completion->StartSend(descriptor, data, size);
}

void SysSocket::RecvAsync(void *buffer, int size, SockCompletion *completion) {
    completion->StartRecv(descriptor, buffer, size);
}

IPAddress IPAddress::FromSocketName(Socket &socket) {
    // Starts as an IPv4 address of 0, which is what a failed lookup returns, marked invalid.
    IPAddress a(0u);
    if (socket.GetLocalAddress(&a) != 0) {
        a.valid = 0;
        return a;
    }
    if (a.Family() == AF_INET6) {
        a.ipv6 = 1;
        a.length = IP_STORAGE_SIZE;
    }
    return a;
}
