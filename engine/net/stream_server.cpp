// The stream server: bind, listen and the listener loop.
#include "engine/net/stream_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "engine/net/strm_hooks.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"

namespace {
enum : uint32_t { MSG_NET_CALL_FAILED = 8633, MSG_CLIENT_FROM = 10369, MSG_ACCEPT_FAILED = 14405 };
constexpr int kBacklog = 128;
constexpr int kPollStepMs = 500;
constexpr uint32_t kBackoffMs = 100;

bool accept_may_recover(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

StreamServer::StreamServer() : socket(AF_INET, SOCK_STREAM, 6) { tsk_event_init(&started, 1); }

StreamServer::~StreamServer() { Stop(); }

int StreamServer::Bind() {
    if (socket.Bind(address) != 0) return Socket::LastError();
    bound = 1;
    return 0;
}

int StreamServer::Start() {
    if (!bound) {
        int error = Bind();
        if (error) {
            if (net_comm_debug()) strm_msg_log(MSG_NET_CALL_FAILED, "bind", error);
            return error;
        }
    }
    if (address.Port() == 0) {
        IPAddress chosen;
        if (socket.GetLocalAddress(&chosen) == 0) address.SetPort(chosen.Port());
    }
    if (socket.Listen(kBacklog) != 0) return Socket::LastError();
    stopping = 0;
    listening = 1;  // until the loop ends; a Stop racing the start waits for it
    thread_ = tsk_create_thread_task(listener_entry, reinterpret_cast<uintptr_t>(this), 0, "StreamServer Listener");
    if (!thread_) {
        listening = 0;
        return ENOMEM;
    }
    tsk_event_wait(&started);
    return 0;
}

void StreamServer::listener_entry(uintptr_t self) { reinterpret_cast<StreamServer *>(self)->ListenLoop(); }

void StreamServer::ListenLoop() {
    listening = 1;
    tsk_event_set(&started);
    while (!stopping.load()) {
        pollfd entry{socket.descriptor, POLLIN | POLLERR, 0};
        int ready = sock_poll(&entry, 1, kPollStepMs);
        if (stopping.load()) break;
        if (ready == 0) continue;
        if (ready < 0) break;
        IPAddress peer;
        TcpSysSocket accepted;
        if (socket.Accept(&peer, &accepted) != 0) {
            int error = Socket::LastError();
            if (accept_may_recover(error)) {
                // The connection stays queued: wait for a descriptor to free up.
                accept_backoffs.fetch_add(1);
                tsk_sleep_ms(kBackoffMs);
                continue;
            }
            if (error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK || error == EPROTO) continue;
            if (net_comm_debug()) strm_msg_log(MSG_ACCEPT_FAILED, error);
            break;
        }
        IPAddress local;
        accepted.GetLocalAddress(&local);
        accepted.SetBlocking(0);
        char peer_text[IP_TEXT_SIZE];
        if (!peer.Format(peer_text, sizeof peer_text, 0, 1)) peer_text[0] = 0;
        if (net_comm_debug()) LogConnection(peer_text);
        // The subclass keeps the descriptor; this object is dropped unclosed.
        NewConnection(accepted, peer_text, local, peer);
    }
    listening = 0;
}

void StreamServer::Reset() {
    int family = socket.ipv6 ? AF_INET6 : AF_INET;
    if (!socket.closed) socket.Close();
    socket.Open(family, SOCK_STREAM, 6);
    bound = 0;
}

int StreamServer::Rebind(uint16_t port) {
    if (bound) Reset();
    address.SetPort(port);
    return Bind();
}

void StreamServer::ResetIPv6() {
    if (!socket.closed) socket.Close();
    socket.Open(AF_INET6, SOCK_STREAM, 6);
    bound = 0;
}

void StreamServer::Stop() {
    stopping = 1;
    if (thread_) {
        if (!socket.closed) socket.Shutdown(2);
        WaitStopped();
        // The thread has left the loop; wait until it has ended as well.
        while (!tsk_task_done(thread_)) {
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

int StreamServer::WaitStopped() {
    while (listening.load()) {
        Task *self = tsk_current();
        if (self)
            self->Yield();
        else
            tsk_sleep_ms(1);
    }
    return 1;
}

void StreamServer::LogConnection(const char *peer_text) { strm_msg_log(MSG_CLIENT_FROM, peer_text); }
