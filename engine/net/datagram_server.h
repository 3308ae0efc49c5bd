// A UDP endpoint of the server: binds its address, joins the IPv6 all-nodes
// group ff02::1 when the address is IPv6, and runs the subclass's receive
// loop on a "Datagram Server" thread. The discovery responder derives from
// it.
//
// Stopping: `Stop` marks the server stopping and shuts the socket down,
// which wakes a receive out of its wait; once the receive loop has ended the
// socket is closed, so its descriptor number is never reused under a
// receive. The loop reads `stopping` after every wait.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/net/ip_address.h"
#include "engine/net/socket.h"
#include "utils/tasking/light_lock.h"

class Task;

class DatagramServer {
public:
    DatagramServer();
    virtual ~DatagramServer();
    DatagramServer(const DatagramServer &) = delete;
    DatagramServer &operator=(const DatagramServer &) = delete;

    // Binds the socket to `address`: 0 and bound, or the error number; a
    // bind to port 0 stores the port the system chose into the address.
    int Bind();
    // Binds when not bound, joins ff02::1 on IPv6 (a failure is only
    // reported with comm debug on), starts the thread and returns once the
    // receive loop runs: 0, or the error number.
    int Start();
    // Ends the receive loop (when running) and closes the socket; idempotent.
    virtual void Stop();
    // Reset when bound, then binds to the address with `port`.
    int Rebind(uint16_t port);
    // Closes the socket and opens one of the same family; unbound.
    void Reset();
    // Closes the socket and opens an IPv6 one; unbound.
    void ResetIPv6();
    bool running() const { return receiving_.load() != 0; }

    TaskEvent started;
    IPAddress address;
    UdpSysSocket socket;
    int bound = 0;
    std::atomic<int> stopping{0};

protected:
    // On the server's thread; must signal `started` once it runs, end when
    // `stopping` is set or a receive fails, and call loop_ended last.
    virtual void ReceiveLoop() = 0;
    void loop_ended() { receiving_ = 0; }
    // Waits up to ms for a datagram: 1 readable, 0 nothing yet, -1 failed.
    int wait_readable(int ms);

private:
    static void entry(uintptr_t self);
    Task *thread_ = nullptr;
    std::atomic<int> receiving_{0};
};
