// A listening TCP endpoint: binds, listens (backlog 128) and runs one thread,
// the "StreamServer Listener", that accepts connections and hands each to
// the subclass (`NewConnection`), which takes over the descriptor and must
// hand it on quickly. The TCP/IP link's listener derives from it.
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

#include "engine/net/ip_address.h"
#include "engine/net/socket.h"
#include "utils/tasking/light_lock.h"

class Task;

class StreamServer {
public:
    StreamServer();
    virtual ~StreamServer();
    StreamServer(const StreamServer &) = delete;
    StreamServer &operator=(const StreamServer &) = delete;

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
    // Waits until the listener loop has ended; 1.
    int WaitStopped();
    // Message 10369 with the peer's address text.
    virtual void LogConnection(const char *peer_text);
    // Takes over an accepted, non-blocking socket (on the listener thread).
    virtual void NewConnection(TcpSysSocket &socket, const char *peer_text, const IPAddress &local,
                               const IPAddress &peer) = 0;

    std::atomic<int> listening{0};
    std::atomic<int> stopping{0};
    TaskEvent started;
    TcpSysSocket socket;
    uint64_t owner_time = 0;
    int bound = 0;
    IPAddress address;  // to bind to; after a bind to port 0, the bound one
    // Accepts that failed for want of descriptors or memory and were retried.
    std::atomic<uint32_t> accept_backoffs{0};

protected:
    virtual void ListenLoop();

private:
    static void listener_entry(uintptr_t self);
    Task *thread_ = nullptr;
};
