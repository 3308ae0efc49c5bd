// Mirror channels over real TCP connections on the loopback for the tests:
// a listener on a free port, a channel per connected socket, and a
// connector that reaches "tcpip(port=N)" of a peer's parameters. The
// connector has no TLS of its own, so it refuses a link that asks for
// encryption: the tests name ENC=none where they mean a plain link.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/log/mirror_link.h"

class TcpChannel : public MirrorChannel {
public:
    explicit TcpChannel(int fd) : fd_(fd) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TcpChannel() override { ::close(fd_); }
    // The peer's IPv4 address and port, "a.b.c.d:port".
    std::string PeerAddress() const override {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getpeername(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) return std::string();
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }
    bool Send(const void *data, size_t length) override {
        const char *p = static_cast<const char *>(data);
        while (length) {
            ssize_t n = ::send(fd_, p, length, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            length -= size_t(n);
        }
        return true;
    }
    bool Receive(void *data, size_t length) override {
        char *p = static_cast<char *>(data);
        while (length) {
            pollfd e{fd_, POLLIN, 0};
            if (::poll(&e, 1, timeout_ms_ ? int(timeout_ms_) : -1) != 1) return false;
            ssize_t n = ::recv(fd_, p, length, 0);
            if (n <= 0) return false;
            p += n;
            length -= size_t(n);
        }
        return true;
    }
    void Close() override { ::shutdown(fd_, SHUT_RDWR); }
    bool SetReceiveTimeout(uint32_t ms) override {
        timeout_ms_ = ms;
        return true;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    uint32_t timeout_ms_ = 0;
};

// A listening socket on 127.0.0.1 and a free port (*port 0), or the port
// given (taken again after an earlier listener on it closed).
inline int tcp_listen(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

inline int tcp_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port of "...port=N..." in a link text; 0 when none.
inline uint16_t port_of(const std::string &links) {
    const char *p = strcasestr(links.c_str(), "port=");
    return p ? uint16_t(atoi(p + 5)) : 0;
}

struct TcpConnector : MirrorConnector {
    int Open(const MirrorPeerParams &params, MirrorChannel **out) override {
        if (params.encrypted) return 2;  // no TLS here: an encrypted link cannot be made
        const uint16_t port = port_of(params.links);
        if (port == 0) return 3;
        int fd = tcp_connect(port);
        if (fd < 0) return 1;
        *out = new TcpChannel(fd);
        return 0;
    }
};
