// A mirroring host served over real TCP connections for the tests: an
// acceptor thread hands every connection to mirror_serve_connection on a
// thread of its own and keeps the errors each raised.
#pragma once
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/engine/mirror/tcp_channel.h"

class TcpMirrorService {
public:
    explicit TcpMirrorService(MirrorHost *host, int listen_fd = -1) : host_(host) {
        // A socket passed in must already be listening; the service owns it from here, and Stop
        // closes it.
        if (listen_fd >= 0) {
            listen_fd_ = listen_fd;
            sockaddr_in a{};
            socklen_t len = sizeof a;
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin_port);
        } else {
            listen_fd_ = tcp_listen(&port_);
        }
        // Started in the body, not the initializer list, because the loop uses members declared
        // after acceptor_.
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~TcpMirrorService() { Stop(); }
    void Stop() {
        if (stopped_.exchange(true)) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        // Once the acceptor is joined, no connection can be added behind the cleanup below.
        acceptor_.join();
        ::close(listen_fd_);
        std::vector<std::thread> t;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (TcpChannel *c : open_) c->Close();
            t.swap(threads_);
        }
        // Joined without the lock, since each connection thread needs it to finish.
        for (std::thread &x : t) x.join();
    }
    uint16_t port() const { return port_; }
    std::string links() const { return "tcpip(host=127.0.0.1;port=" + std::to_string(port_) + ")"; }
    // Waits until n connections have ended; their errors, in order of ending.
    std::vector<int> WaitEnded(size_t n) {
        // n counts from construction, not from the previous call.
        std::unique_lock<std::mutex> g(lock_);
        ended_cv_.wait(g, [&] { return ended_ >= n; });
        return errors_;
    }

private:
    void AcceptLoop() {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopped_) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            TcpChannel *ch = new TcpChannel(fd);
            std::lock_guard<std::mutex> g(lock_);
            open_.push_back(ch);
            threads_.emplace_back([this, ch] {
                std::vector<int> e = mirror_serve_connection(ch, host_);
                std::lock_guard<std::mutex> g2(lock_);
                errors_.insert(errors_.end(), e.begin(), e.end());
                for (size_t i = 0; i < open_.size(); ++i)
                    if (open_[i] == ch) open_.erase(open_.begin() + long(i));
                // Deleted under the lock and after leaving open_, so Stop never closes a freed
                // channel.
                delete ch;
                ++ended_;
                ended_cv_.notify_all();
            });
        }
    }
    MirrorHost *host_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable ended_cv_;
    std::vector<std::thread> threads_;
    std::vector<TcpChannel *> open_;
    std::vector<int> errors_;
    size_t ended_ = 0;
};
