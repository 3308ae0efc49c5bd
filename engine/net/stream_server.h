// Listening stream endpoints. `BaseStreamServer` holds what every listener
// shares: the listening and stopping flags, the started event, the address
// and its one listener thread. `StreamServer` is a TCP endpoint: binds,
// listens (backlog 128) and runs the "StreamServer Listener" thread that
// accepts connections and hands each to the subclass (`NewConnection`),
// which takes over the descriptor and must hand it on quickly. The TCP/IP
// link's listener derives from it. `DomainStreamServer` is the same for a
// Unix-domain socket bound to a path (the shared-memory link's request
// socket): its loop runs on a thread it starts or on the caller's own.
//
// An accept that fails for want of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM) backs off for a moment and goes on: the pending
// connection stays queued and is accepted once a descriptor is free; the
// loop never spins on it. An aborted connection is skipped. Any other
// failure ends the loop.
//
// Stopping: `Stop` marks the server stopping and shuts the listening socket
// down, which wakes the listener out of its wait; once the loop has ended the
// socket is closed. The descriptor is never closed while the listener may
// still poll or accept on it, so its number cannot be reused under it.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>

#include "engine/net/ip_address.h"
#include "engine/net/socket.h"
#include "utils/tasking/light_lock.h"

class Task;

class BaseStreamServer {
public:
    explicit BaseStreamServer(Socket *listening_socket);
    virtual ~BaseStreamServer();
    BaseStreamServer(const BaseStreamServer &) = delete;
    BaseStreamServer &operator=(const BaseStreamServer &) = delete;

    // Waits until the listener loop has ended; 1.
    int WaitStopped();
    // Message 10369 with the peer's address text.
    virtual void LogConnection(const char *peer_text);

    std::atomic<int> listening{0};
    std::atomic<int> stopping{0};
    TaskEvent started;
    Socket *socket_ref;  // the listening socket (the subclass's own)
    uint64_t owner_time = 0;
    int bound = 0;
    IPAddress address;  // to bind to; after a bind to port 0, the bound one
    // Accepts that failed for want of descriptors or memory and were retried.
    std::atomic<uint32_t> accept_backoffs{0};

protected:
    virtual void ListenLoop() = 0;
    // Starts the listener thread running ListenLoop; false when it could not.
    bool start_thread(const char *name);
    // Ends the loop (when running), joins its thread and closes the socket.
    void stop_listener();
    // One accept on the listening socket after a wait of at most 500 ms:
    // 1 accepted, 0 nothing yet (or a failure to retry), -1 the loop ends.
    int accept_one(IPAddress *peer, Socket *accepted);

private:
    static void listener_entry(uintptr_t self);
    Task *thread_ = nullptr;
};

class StreamServer : public BaseStreamServer {
public:
    StreamServer();
    ~StreamServer() override;

    // Binds the socket to `address`: 0 and bound, or the error number.
    int Bind();
    // Binds when not bound, stores the port the system chose for port 0,
    // listens and starts the listener thread; returns once it runs: 0, or
    // the error number (message 8633 with "bind" first when comm debug is
    // on; ENOMEM when the thread cannot be made).
    int Start();
    // Closes the socket and opens a new one of the same family; unbound.
    void Reset();
    // Reset when bound, then binds to the address with `port`.
    int Rebind(uint16_t port);
    // Closes the socket and opens an IPv6 one; unbound.
    void ResetIPv6();
    // Ends the listener (when running) and closes the socket; idempotent.
    void Stop();
    // Takes over an accepted, non-blocking socket (on the listener thread).
    virtual void NewConnection(TcpSysSocket &socket, const char *peer_text, const IPAddress &local,
                               const IPAddress &peer) = 0;

    TcpSysSocket socket;

protected:
    void ListenLoop() override;
};

// A listener on a Unix-domain stream socket. The path is the owner's: the
// server neither makes its directory nor removes the socket file.
class DomainStreamServer : public BaseStreamServer {
public:
    DomainStreamServer();
    ~DomainStreamServer() override;

    // Binds a new socket to `path` (cut to 107 characters; close-on-exec):
    // 0 and bound, or the error number (EEXIST-like errors of bind as they
    // come: an existing path is never replaced).
    int Bind(const char *path);
    // Listens with `backlog`: 0 or the error number.
    int Listen(int backlog);
    // Listens and starts a listener thread named `name`; 0, or the error
    // number (ENOMEM when the thread cannot be made).
    int Start(int backlog, const char *name);
    // Runs the loop on the calling thread until the server stops.
    void Run();
    // Ends the loop (its thread or the thread in Run) and closes the socket.
    void Stop();
    // Takes over an accepted socket (blocking, close-on-exec) on the loop's
    // thread; the socket is the subclass's to close.
    virtual void NewConnection(UnixDomainSysSocket &socket) = 0;

    UnixDomainSysSocket socket;
    std::string path;

protected:
    void ListenLoop() override;
};
