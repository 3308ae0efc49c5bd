// The connection-side objects of a client link: the per-connection stream
// notifier `Stream` (the stream layer's c_strm_conn_notifier, one per
// server connection), the connection's request item `AcceptConn` (an
// RQConnItem: the deferred call a worker runs for every piece of work of
// the connection), and the mirroring link's connection object. The
// attachment record (utils/containers/conn_attachment.h) ties them to the
// network stream connection.
//
// Threads. The stream layer calls the notifier on link threads: events
// only mark what is to be done and queue the item; everything that reads,
// sends or tears down runs on a worker in AcceptConn::Run. At most one
// worker runs a connection's item at a time (the item is queued once): a
// request arriving while a worker runs one for the connection is a cancel
// to that worker, and the new request is read after the running one ends.
// Termination (event 2) and a time-out drop (event 5) mark the connection
// gone and queue the item; its worker disconnects the connection and lets
// the stream connection go. A cancel (event 3) cancels the running
// request and wakes a reader waiting for the rest of it; it is answered at
// that request's end, or by the item when no request runs. The stream
// layer's close() ends its use of the notifier; the Stream is freed when
// both the stream layer and the item are done with it. Two Streams exchange
// their stream connections (the stream layer's notifier exchange) only
// while neither runs a request, unless the exchange is forced; an engine
// connection past its login follows its new link.
#pragma once

#include <stdint.h>

#include "engine/net/strm_notifier.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/light_lock.h"

class c_strm_sconn;
class Connection;
class ConnPresentation;
class MirrorConnection;
struct ConnAttachment;
struct Stream;

// The connection's request item. State word: 0 idle, 1 running a request,
// 2 gone.
class RQConnItem : public DeferredCall {
public:
    enum : uint32_t { kIdle = 0, kRunning = 1, kGone = 2 };
    int Run(WorkerContext *context) override;
    const char *Name() override { return "client connection"; }
    uint32_t state = kIdle;

protected:
    ~RQConnItem() = default;
};

struct AcceptConn : RQConnItem {
    enum : uint32_t { kLinkDetached = 2 };  // flags bit 1: the link was torn down
    uint32_t flags = 0;
    Stream *stream = nullptr;
    Connection *connection = nullptr;
};

// The per-connection stream notifier.
struct Stream : public c_strm_conn_notifier {
    Stream();
    ~Stream() override;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // ---- c_strm_conn_notifier ----
    void close() override;
    bool wait_signal(uint32_t seconds) override;
    void event(int code) override;
    void setup(c_strm_sconn *connection, int32_t debug_target) override;
    bool exchange(c_strm_conn_notifier *other, bool force) override;
    uint32_t connection_number() override { return number; }

    ConnAttachment *attachment = nullptr;  // set when the attachment record is made
    MirrorConnection *mirror = nullptr;    // set by the MirrorConnection constructor
    c_strm_sconn *sconn = nullptr;         // the network stream connection, or none
    AcceptConn item;
    uint32_t number = 0;  // the engine connection's number

    // The last eight events with their clock readings (diagnostics).
    struct Event {
        int code;
        uint64_t clock;
    };
    Event ring[8] = {};
    uint32_t ring_next = 0;

    // Guarded by lock (a leaf: nothing else is taken under it).
    LightLock lock = 0;
    TaskQueue waiters = nullptr;
    uint32_t work = 0;         // W_* bits the item has still to do
    bool queued = false;       // the item is queued or running
    bool in_request = false;   // its worker is inside a request
    bool signalled = false;    // a wait_signal is to return
    bool gone = false;         // terminated, dropped or closed by the engine
    bool link_closed = false;  // the stream layer called close(): the server connection is gone
    bool released = false;     // the engine let the server connection go
    int gone_reason = 0;       // the disconnect reason (1 client, 3 liveness, 4 inactive, 6 stop)
    bool logged_in = false;
    bool logout = false;  // the reply of a logout is sent: disconnect next

    // W_CANCEL: a client's cancel to answer while no request of it runs.
    enum : uint32_t { W_APPCONNECT = 1, W_REQUEST = 2, W_GONE = 4, W_CANCEL = 8 };
    // Adds work and queues the item unless it is queued (lock held).
    void QueueLocked(uint32_t bits);
};

// The connection object of a mirroring partner's link.
class MirrorConnection {
public:
    MirrorConnection(Stream *stream_, ConnPresentation *presentation_, Connection *connection_);
    virtual ~MirrorConnection();
    MirrorConnection(const MirrorConnection &) = delete;
    MirrorConnection &operator=(const MirrorConnection &) = delete;

    Stream *stream;
    ConnPresentation *presentation;
    Connection *connection;
};
