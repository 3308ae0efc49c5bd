// Stream servers: bind, listen and the listener loops.
#include "engine/net/stream_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "engine/net/strm_hooks.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"

namespace {
// Runs listening sockets for TCP and Unix-domain streams. Starting a server binds, listens and
// creates a thread whose loop polls in short steps, accepts, and passes each connection to the
// subclass through NewConnection. The owner and the loop meet through two atomic flags and an
// event: stopping asks the loop to end, listening tells that it has not ended yet, and started
// releases the thread that called for the start. Stopping must run in the order flag, shutdown,
// wait, close, because the loop uses the descriptor until it clears listening.
enum : uint32_t {
    MSG_NET_CALL_FAILED = 8633,
    MSG_CLIENT_FROM = 10369,
    MSG_ACCEPT_FAILED = 14405,
    MSG_LOCAL_ACCEPT_FAILED = 14406
};
constexpr int kBacklog = 128;
constexpr int kPollStepMs = 500;
constexpr uint32_t kBackoffMs = 100;

// These errors are shortages in the process or the system, not faults of the listening socket, so
// a later accept can succeed.
bool accept_may_recover(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A task gives up its turn so that other tasks can run; a thread that is no task sleeps 1 ms,
// which keeps the waiting loops from spinning.
void yield_or_sleep() {
    if (Task *self = tsk_current())
        self->Yield();
    else
        tsk_sleep_ms(1);
}
}  // namespace

// ---- BaseStreamServer ----

BaseStreamServer::BaseStreamServer(Socket *listening_socket) : socket_ref(listening_socket) {
    // Only the pointer to the socket has been stored. The subclasses pass their own socket member,
    // which is not constructed yet at this point, so this constructor must not use it.
    tsk_event_init(&started, 1);
}

BaseStreamServer::~BaseStreamServer() = default;

bool BaseStreamServer::start_thread(const char *name) {
    // Cleared here so that an earlier stop does not end the new loop at once.
    stopping = 0;
    listening = 1;  // until the loop ends; a Stop racing the start waits for it
    thread_ = tsk_create_thread_task(listener_entry, reinterpret_cast<uintptr_t>(this), 0, name);
    if (!thread_) {
        listening = 0;
        return false;
    }
    // Returns only after the loop has set the event, so a successful start means that the loop is
    // running.
    tsk_event_wait(&started);
    return true;
}

void BaseStreamServer::listener_entry(uintptr_t self) { reinterpret_cast<BaseStreamServer *>(self)->ListenLoop(); }

int BaseStreamServer::accept_one(IPAddress *peer, Socket *accepted) {
    pollfd entry{socket_ref->descriptor, POLLIN | POLLERR, 0};
    int ready = sock_poll(&entry, 1, kPollStepMs);
    // Checked before the poll result: the shutdown in stop_listener wakes the poll, and an accept
    // on that socket would fail with an error that is merely the stop.
    if (stopping.load()) return -1;
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    if (socket_ref->Accept(peer, accepted) == 0) return 1;
    int error = Socket::LastError();
    if (accept_may_recover(error)) {
        // The connection stays queued: wait for a descriptor to free up.
        accept_backoffs.fetch_add(1);
        // Without the pause the queued connection would make poll return at once and the loop
        // would spin.
        tsk_sleep_ms(kBackoffMs);
        return 0;
    }
    if (error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK || error == EPROTO) return 0;
    // ListenLoop reads errno for its message, so the accept error is put back.
    errno = error;
    return -1;
}

// Must not be called from NewConnection: it waits for listening to become 0, which the loop sets
// only after that call has returned. A second call finds no thread, no loop and a closed socket,
// and so does nothing more.
void BaseStreamServer::stop_listener() {
    // Set before the shutdown, so that the woken loop sees a stop and not an accept failure.
    stopping = 1;
    if (thread_) {
        if (!socket_ref->closed) socket_ref->Shutdown(2);
        WaitStopped();
        // The thread has left the loop; wait until it has ended as well.
        while (!tsk_task_done(thread_)) yield_or_sleep();
        thread_ = nullptr;
    } else if (listening.load()) {
        // The loop runs on a thread of the owner's (Run): wake and wait.
        if (!socket_ref->closed) socket_ref->Shutdown(2);
        WaitStopped();
    }
    if (!socket_ref->closed) socket_ref->Close();
    bound = 0;
}

int BaseStreamServer::WaitStopped() {
    while (listening.load()) yield_or_sleep();
    return 1;
}

void BaseStreamServer::LogConnection(const char *peer_text) { strm_msg_log(MSG_CLIENT_FROM, peer_text); }

// ---- StreamServer ----

StreamServer::StreamServer() : BaseStreamServer(&socket), socket(AF_INET, SOCK_STREAM, 6) {}

// Stops here and not in the base destructor, because the socket member is gone by then. The part
// of the object that implements NewConnection is already destroyed at this point, so a subclass
// with a running loop has to call Stop in its own destructor.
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
    // With port 0 the system picks a port during bind, so it can be read back before listening.
    // Storing it in address lets the owner announce the real one.
    if (address.Port() == 0) {
        IPAddress chosen;
        if (socket.GetLocalAddress(&chosen) == 0) address.SetPort(chosen.Port());
    }
    if (socket.Listen(kBacklog) != 0) return Socket::LastError();
    // If the thread cannot be made, the socket stays open, bound and listening until Stop or
    // Reset.
    return start_thread("StreamServer Listener") ? 0 : ENOMEM;
}

void StreamServer::ListenLoop() {
    // Set again for a loop that was not entered through start_thread, which has already set it.
    listening = 1;
    tsk_event_set(&started);
    while (!stopping.load()) {
        IPAddress peer;
        TcpSysSocket accepted;
        int r = accept_one(&peer, &accepted);
        if (r == 0) continue;
        if (r < 0) {
            if (!stopping.load() && errno && net_comm_debug()) strm_msg_log(MSG_ACCEPT_FAILED, errno);
            break;
        }
        IPAddress local;
        accepted.GetLocalAddress(&local);
        accepted.SetBlocking(0);
        char peer_text[IP_TEXT_SIZE];
        // An address that cannot be formatted gives an empty text, so the subclass still receives
        // a terminated string.
        if (!peer.Format(peer_text, sizeof peer_text, 0, 1)) peer_text[0] = 0;
        if (net_comm_debug()) LogConnection(peer_text);
        // The subclass keeps the descriptor; this object is dropped unclosed.
        NewConnection(accepted, peer_text, local, peer);
    }
    // The last access to the object in this loop: from here on a waiting stop may close the
    // socket.
    listening = 0;
}

void StreamServer::Reset() {
    // The new socket takes the family of the old one. This does not end a listener, so it may be
    // called only while no loop is running.
    int family = socket.ipv6 ? AF_INET6 : AF_INET;
    if (!socket.closed) socket.Close();
    socket.Open(family, SOCK_STREAM, 6);
    bound = 0;
}

int StreamServer::Rebind(uint16_t port) {
    // A socket that is already bound cannot be bound again, so it is replaced first; an unbound
    // one is used as it is.
    if (bound) Reset();
    address.SetPort(port);
    return Bind();
}

// The constructor opens an IPv4 socket, so this has to come before binding to an IPv6 address.
void StreamServer::ResetIPv6() {
    if (!socket.closed) socket.Close();
    socket.Open(AF_INET6, SOCK_STREAM, 6);
    bound = 0;
}

void StreamServer::Stop() { stop_listener(); }

// ---- DomainStreamServer ----

DomainStreamServer::DomainStreamServer() : BaseStreamServer(&socket) {}

DomainStreamServer::~DomainStreamServer() { Stop(); }

int DomainStreamServer::Bind(const char *where) {
    if (socket.closed && !socket.Open(AF_UNIX, SOCK_STREAM, 0)) return Socket::LastError();
    // Open was called with protocol 0 and therefore classed the socket as SOCK_KIND_OTHER.
    socket.kind = SOCK_KIND_LOCAL;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // The structure was zeroed and its last byte is left out of the copy, so the name is
    // terminated even when it is cut.
    strncpy(name.sun_path, where, sizeof name.sun_path - 1);  // 107 characters at most
    // Calls bind directly because Socket::Bind takes an IPAddress; close-on-exec, which that
    // method would set, is therefore set on the next line.
    if (bind(socket.descriptor, reinterpret_cast<sockaddr *>(&name), sizeof name) != 0) return Socket::LastError();
    fcntl(socket.descriptor, F_SETFD, FD_CLOEXEC);
    // Keeps the name actually bound, which may be shorter than the one passed in, so the owner can
    // remove the right file.
    path = name.sun_path;
    bound = 1;
    return 0;
}

int DomainStreamServer::Listen(int backlog) {
    if (!bound) return EDESTADDRREQ;
    if (socket.Listen(backlog) != 0) return Socket::LastError();
    return 0;
}

int DomainStreamServer::Start(int backlog, const char *name) {
    int error = Listen(backlog);
    if (error) return error;
    return start_thread(name) ? 0 : ENOMEM;
}

// Does not clear stopping, so a Stop that came before this call makes the loop end at once.
void DomainStreamServer::Run() {
    listening = 1;
    ListenLoop();
}

// Accepts by itself instead of through accept_one because the peer address is a sockaddr_un, but
// sorts the errors the same way. Only an accept error is kept in failure; a stop or a failed poll
// ends the loop without a message.
void DomainStreamServer::ListenLoop() {
    listening = 1;
    tsk_event_set(&started);
    int failure = 0;
    while (!stopping.load()) {
        UnixDomainSysSocket accepted;
        sockaddr_un from{};
        socklen_t length = sizeof from;
        pollfd entry{socket.descriptor, POLLIN | POLLERR, 0};
        int ready = sock_poll(&entry, 1, kPollStepMs);
        if (stopping.load() || ready < 0) break;
        if (ready == 0) continue;
        int fd = sock_accept(socket.descriptor, reinterpret_cast<sockaddr *>(&from), &length);
        if (fd < 0) {
            int error = errno;
            if (accept_may_recover(error)) {
                accept_backoffs.fetch_add(1);
                tsk_sleep_ms(kBackoffMs);
                continue;
            }
            if (error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK || error == EPROTO) continue;
            failure = error;
            break;
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        accepted.Attach(fd, SOCK_KIND_LOCAL);
        // The local object is dropped without closing, so the subclass must take the descriptor
        // over, by copying the object or its number, before it returns.
        NewConnection(accepted);
    }
    if (failure && !stopping.load() && net_comm_debug()) strm_msg_log(MSG_LOCAL_ACCEPT_FAILED, failure);
    listening = 0;
}

void DomainStreamServer::Stop() { stop_listener(); }
