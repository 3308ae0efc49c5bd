// Sockets: a thin object over one operating-system socket descriptor. Every
// network descriptor of the server is held by an object of this family; the
// operations wrap the socket calls, answer -1 with errno on failure (never
// raise) and repeat a call that a signal interrupted. Descriptors are marked
// close-on-exec as soon as they are bound, listening, connected or accepted,
// so programs the server starts never inherit them.
// A socket object never closes its descriptor when it is destroyed: only
// Close does. Objects may therefore be built around a descriptor owned
// elsewhere (the poll thread does so for every transfer) and dropped.
// SysSocket and its subclasses send and close through the poll thread
// (sock_io.h): a descriptor is closed only after it has left the poll set.
// Waits use poll, so descriptors of any number work (select stops at 1024).
// An object is used by one caller at a time.
#pragma once
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

class IPAddress;

// Transport kinds.
enum : int { SOCK_KIND_OTHER = 0, SOCK_KIND_UDP = 1, SOCK_KIND_TCP = 2, SOCK_KIND_LOCAL = 3 };

// Diagnostics of the communication layer (the server's comm-debug setting):
// when on, failed transfers of SysSocket print message 8633.
void net_set_comm_debug(int on);
int net_comm_debug();

class Socket {
public:
    Socket();
    Socket(int family, int type, int protocol);
    Socket(int descriptor, int kind);
    Socket(const Socket &other);
    Socket &operator=(const Socket &other) {
        Assign(other);
        return *this;
    }
    virtual ~Socket();

    virtual int RecvFrom(void *buffer, int size, IPAddress *sender);
    // Bytes, 0 at the end of the stream, or -1.
    virtual int Recv(void *buffer, int size);
    virtual int SendTo(const void *data, int size, const IPAddress &destination);
    virtual int Send(const void *data, int size);
    // Sends everything; at EAGAIN asks the yield callback (none: waits for
    // room): non-zero continues, 0 ends with the bytes sent (or -1 with
    // EAGAIN when none were).
    virtual int SendAll(const void *data, int size, int (*yield)(void *), void *argument);
    // 0 stop sending, 1 stop receiving, anything else both.
    virtual int Shutdown(int how);
    virtual void Close();
    virtual int Bind(const IPAddress &address);
    virtual int Connect(const IPAddress &address);
    virtual int GetLocalAddress(IPAddress *address);
    virtual int GetPeerAddress(IPAddress *address);
    virtual int SetOption(int level, int option, const void *value, socklen_t length);
    virtual int GetOption(int level, int option, void *value, socklen_t *length);
    virtual int Listen(int backlog);
    virtual int Accept(IPAddress *peer, Socket *accepted);
    virtual const char *LocalAddressClass();
    virtual int EnableBroadcast();
    virtual int JoinGroup(const IPAddress &group, const IPAddress &interface);
    // flag 0 makes the socket non-blocking.
    virtual int SetBlocking(int flag);
    virtual int SetNoDelay(int flag);
    virtual int RecvFromRaw(void *buffer, int size, struct sockaddr *address, socklen_t *length);
    virtual int SendToRaw(const void *data, int size, const struct sockaddr *address, socklen_t length);

    // 1 opened, 0 when socket() failed (the object stays closed).
    int Open(int family, int type, int protocol);
    int OpenKind(int kind, int prefer_ipv6);
    void Attach(int descriptor, int kind);
    void Assign(const Socket &other);
    bool SameDescriptor(const Socket &other) const { return descriptor == other.descriptor; }
    static int LastError();
    // Waits for readiness (poll, no time-out): the flags in are what is
    // wanted, out what is ready; -1 on failure or an error condition.
    int Wait(bool *read, bool *write);

    int descriptor = -1;
    int closed = 1;
    int kind = SOCK_KIND_OTHER;
    int ipv6 = 0;
};

class SockCompletion;

// Sends and closes through the poll thread; failed receives answer their
// error (see the operations).
class SysSocket : public Socket {
public:
    using Socket::Socket;
    ~SysSocket() override;
    int RecvFrom(void *buffer, int size, IPAddress *sender) override;
    // -1 with errno on failure (message 8633 first with comm debug on).
    int Recv(void *buffer, int size) override;
    int SendTo(const void *data, int size, const IPAddress &destination) override;
    // Synchronous through the poll thread: the bytes, or the negated error.
    // Not from a completion handler: its completion runs on the same worker.
    int Send(const void *data, int size) override;
    // Through the poll thread, which closes only after removing the
    // descriptor from its poll set; the caller waits for it.
    void Close() override;
    // The negated error number on failure (message 8633 first with comm
    // debug on).
    int RecvFromRaw(void *buffer, int size, struct sockaddr *address, socklen_t *length) override;
    int SendToRaw(const void *data, int size, const struct sockaddr *address, socklen_t length) override;

    void SendAsync(const void *data, int size, SockCompletion *completion);
    void RecvAsync(void *buffer, int size, SockCompletion *completion);
};

class TcpSysSocket : public SysSocket {
public:
    using SysSocket::SysSocket;
    ~TcpSysSocket() override;
};

class TcpOutboundSocket : public TcpSysSocket {
public:
    using TcpSysSocket::TcpSysSocket;
    ~TcpOutboundSocket() override;
    int Connect(const IPAddress &address) override;
};

class UdpSysSocket : public SysSocket {
public:
    using SysSocket::SysSocket;
    ~UdpSysSocket() override;
};

class UnixDomainSysSocket : public SysSocket {
public:
    using SysSocket::SysSocket;
    ~UnixDomainSysSocket() override;
    int Connect(const IPAddress &address) override;
};

class UdpSocket : public Socket {
public:
    using Socket::Socket;
    ~UdpSocket() override;
};

// Binds first when asked (IPv4 any with the local port), then connects
// through the base connect; the flag is 1 when the connect itself failed.
int sock_bind_connect(Socket *socket, const IPAddress &address, uint16_t local_port, int bind_first,
                      int *connect_failed);

// Calls repeated while they fail with EINTR (errno is cleared first).
int sock_accept(int descriptor, struct sockaddr *address, socklen_t *length);
int sock_poll(struct pollfd *entries, nfds_t count, int timeout_ms);
// Closes once: after EINTR the descriptor is already released, and closing
// it again could close a descriptor another thread has just opened.
int sock_close(int descriptor);
// A connect interrupted by a signal goes on in the kernel: its outcome is
// waited for (poll for writability, then SO_ERROR); an already connected
// socket counts as connected.
int sock_connect(int descriptor, const struct sockaddr *address, socklen_t length);
int sock_ioctl(int descriptor, unsigned long request, void *argument);
int sock_send(int descriptor, const void *data, size_t size, int flags);
int sock_sendto(int descriptor, const void *data, size_t size, int flags, const struct sockaddr *address,
                socklen_t length);
int sock_recv(int descriptor, void *buffer, size_t size, int flags);
// Both first wait for readability (poll, 500 ms steps, no overall limit).
int sock_recvfrom(int descriptor, void *buffer, size_t size, int flags, struct sockaddr *address,
                  socklen_t *length);
int sock_recvmsg(int descriptor, struct msghdr *message, int flags);
// Kernel releases 2.6.0 to 2.6.12 need an IPv6 connect without scope id.
bool sock_kernel_needs_scope_zero(const char *release);
