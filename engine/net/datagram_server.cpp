// The datagram server: bind, the all-nodes group, the receive thread, stop.
#include "engine/net/datagram_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "engine/net/strm_hooks.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"

namespace {
enum : uint32_t { MSG_NET_CALL_FAILED = 8633 };
}

// Protocol 17 is UDP. The socket exists unbound from here on; `Bind` or `Start` gives it the
// address.
DatagramServer::DatagramServer() : socket(AF_INET, SOCK_DGRAM, 17) { tsk_event_init(&started, 1); }

// Inside a destructor the call ends at this class's `Stop`, and the subclass part is already gone.
// A subclass whose loop uses its own members has to stop before its destructor finishes.
DatagramServer::~DatagramServer() { DatagramServer::Stop(); }

int DatagramServer::Bind() {
    if (socket.Bind(address) != 0) return Socket::LastError();
    bound = 1;
    if (address.Port() == 0) {
        IPAddress chosen;
        if (socket.GetLocalAddress(&chosen) == 0) address.SetPort(chosen.Port());
    }
    return 0;
}

int DatagramServer::Start() {
    if (!bound) {
        int error = Bind();
        if (error) {
            if (net_comm_debug()) strm_msg_log(MSG_NET_CALL_FAILED, "bind", error);
            return error;
        }
    }
    if (address.ipv6) {
        IPAddress group("ff02::1");
        if (socket.JoinGroup(group, address) != 0 && net_comm_debug())
            strm_msg_log(MSG_NET_CALL_FAILED, "add_membership", Socket::LastError());
    }
    // Both flags are set before the thread exists: the new loop must not see an old stop request,
    // and a `Stop` right after creation must find the loop counted as running.
    stopping = 0;
    receiving_ = 1;
    thread_ = tsk_create_thread_task(entry, reinterpret_cast<uintptr_t>(this), 0, "Datagram Server");
    if (!thread_) {
        receiving_ = 0;
        return ENOMEM;
    }
    // Blocks until the loop signals, so a subclass that never signals `started` hangs its starter
    // here.
    tsk_event_wait(&started);
    return 0;
}

void DatagramServer::entry(uintptr_t self) { reinterpret_cast<DatagramServer *>(self)->ReceiveLoop(); }

int DatagramServer::wait_readable(int ms) {
    pollfd entry{socket.descriptor, POLLIN, 0};
    int n = sock_poll(&entry, 1, ms);
    // A hang-up alone is not a failure here: it returns 1, and the receive that follows finds out.
    if (n < 0 || (n > 0 && (entry.revents & (POLLERR | POLLNVAL)))) return -1;
    return n > 0 ? 1 : 0;
}

void DatagramServer::Stop() {
    stopping = 1;
    if (thread_) {
        if (!socket.closed) socket.Shutdown(2);
        // The loop's end is not enough: the task may still be returning through `entry`, so both
        // are awaited before the pointer is dropped.
        while (receiving_.load() || !tsk_task_done(thread_)) {
            if (Task *self = tsk_current())
                self->Yield();
            else
                tsk_sleep_ms(1);
        }
        thread_ = nullptr;
    }
    if (!socket.closed) socket.Close();
    bound = 0;
}

int DatagramServer::Rebind(uint16_t port) {
    // A bound socket cannot be bound a second time, so it is replaced first.
    if (bound) Reset();
    address.SetPort(port);
    return Bind();
}

void DatagramServer::Reset() {
    // The family is read before the close, while the old socket still describes itself.
    int family = socket.ipv6 ? AF_INET6 : AF_INET;
    if (!socket.closed) socket.Close();
    socket.Open(family, SOCK_DGRAM, 17);
    bound = 0;
}

void DatagramServer::ResetIPv6() {
    if (!socket.closed) socket.Close();
    socket.Open(AF_INET6, SOCK_DGRAM, 17);
    bound = 0;
}
