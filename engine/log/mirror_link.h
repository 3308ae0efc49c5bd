// The links of mirroring: the trace file, a link to one peer (the
// requests this server sends on its outgoing connection and the replies
// it reads), and the serving side of a connection a peer opened (the
// opening exchange, then the peer's requests handed to their owner: a
// mirrored database's manager or an arbitrated database).
//
// Every request and reply is one message that ends with a synchronisation
// point. Every request is answered except DISCONNECT and LOG_PAGES that
// asks for no acknowledgement. A reply that is not the one expected is a
// protocol error: the reader has already read the whole message, so the
// stream stays in step, and the request fails. Only one request at a time
// uses a link's outgoing connection (its request lock).
#pragma once
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/log/mirror_options.h"
#include "engine/log/mirror_protocol.h"
#include "utils/tasking/light_lock.h"

// The mirror trace file: opened for appending (made 0644), shared by the
// manager and its links, every line written whole under its own lock.
class MirrorTrace {
public:
    // Empty path: no tracing.
    explicit MirrorTrace(const std::string &path);
    ~MirrorTrace();
    MirrorTrace(const MirrorTrace &) = delete;
    MirrorTrace &operator=(const MirrorTrace &) = delete;
    void Line(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    LightLock lock_ = 0;
};

// Messages of the links: a link to the arbiter or the partner that has
// come up (its opening exchange answered SUCCESS, or a partner's accepted),
// and on the arbiter a partner that connected and one whose link is lost.
enum : int {
    MIRROR_MSG_ARBITER_LINK_UP = 14740,
    MIRROR_MSG_PARTNER_LINK_UP = 14741,
    MIRROR_MSG_ARBITER_ACCEPTED = 14766,
    MIRROR_MSG_ARBITER_LINK_LOST = 14767,
};
using MirrorMessageFn = std::function<void(int, const std::string &)>;

// Opens the connections of a link. The answer: 0 connected (*out the
// channel), 1 refused by the network, 2 failed, 3 nothing to connect to.
// A connector asked for an encrypted link (params.encrypted) must encrypt
// it or fail.
class MirrorConnector {
public:
    virtual ~MirrorConnector() = default;
    virtual int Open(const MirrorPeerParams &params, MirrorChannel **out) = 0;
};

// The answer to GET_LOG_PAGES.
enum : uint32_t {
    MIRROR_PAGES_FOLLOW = 0,
    MIRROR_PAGES_NEXT_FILE = 2,
    MIRROR_PAGES_AHEAD = 3,
    MIRROR_PAGES_CAUGHT_UP = 4,
};
struct MirrorPagesAnswer {
    uint32_t count = 0, first = 0, result = 0;
    std::string file_name;
    std::vector<uint8_t> pages;
};

class MirrorLink {
public:
    enum : uint32_t {
        F_CONNECTED = 0x01,
        F_DISCONNECTING = 0x02,
        F_REFUSED = 0x04,
        F_ARBITER = 0x08,
        F_ACCEPTED = 0x10,
        F_RETRY_LATER = 0x20,
    };
    MirrorLink(MirrorConnector *connector, const MirrorPeerParams &params, bool arbiter_link,
               std::shared_ptr<MirrorTrace> trace);
    ~MirrorLink();
    MirrorLink(const MirrorLink &) = delete;
    MirrorLink &operator=(const MirrorLink &) = delete;

    // 0 connected, 1 refused by the network, 2 failed (the peer answered
    // FAILURE: F_REFUSED), 3 nothing to connect to.
    int Connect(const std::string &database, const std::string &authentication, const std::string &my_name);
    // The peer's status (role, state, mode, sequence as its records give
    // them to this server, and its log position); false: unreachable.
    bool GetStatus(MirrorStateRecord *record, MirrorPosition *position);
    bool SetMyState(const MirrorStateRecord &record);
    bool LogOpen(uint64_t log_offset, uint32_t page);
    bool RequestLogPages(uint32_t count, MirrorPagesAnswer *answer);
    bool StartLogPushing();
    // Non-zero on success (with wait: the peer answered SUCCESS).
    int SendLogPages(uint32_t first, uint32_t count, const uint8_t *pages, uint32_t page_size, bool wait);
    bool SendLogRename(const std::string &name, bool wait, uint64_t log_offset);
    // 0 agreed, 1 refused (FAILURE), 2 the link failed.
    int RequestYieldToPreferred(uint32_t page, uint16_t offset);
    bool MarkAsPreferred();
    // Sends DISCONNECT when connected and closes the outgoing connection.
    void Drop();
    // Told of the link coming up (14740 or 14741, with the peer's name).
    void set_message(MirrorMessageFn message) { message_ = std::move(message); }

    bool connected() const { return (flags_ & F_CONNECTED) != 0; }
    // The network address of the peer of the outgoing connection (empty
    // while there is none).
    std::string PeerAddress() const;
    uint32_t flags() const { return flags_; }
    const std::string &peer_name() const { return peer_name_; }
    const MirrorStateRecord &peer_record() const { return peer_record_; }
    const MirrorPosition &peer_position() const { return peer_position_; }

private:
    // Sends the message built in wire_ and reads the reply message; false
    // when the link failed (it is dropped then).
    bool Exchange(std::vector<MirrorUnit> *reply);
    // SUCCESS (1), FAILURE (0) or anything else / a failed link (-1).
    int ExchangeForReply();
    bool ReadMessage(std::vector<MirrorUnit> *units);
    void CloseLocked();
    void TraceSent(int code);

    MirrorConnector *connector_;
    MirrorPeerParams params_;
    std::shared_ptr<MirrorTrace> trace_;
    MirrorChannel *channel_ = nullptr;
    MirrorWire *wire_ = nullptr;
    LightLock request_lock_ = 0;
    uint32_t flags_ = 0;
    mutable LightLock address_lock_ = 0;  // peer_address_ only
    std::string peer_address_;
    std::string peer_name_;
    MirrorStateRecord peer_record_;
    MirrorPosition peer_position_;
    MirrorMessageFn message_;
};

// ---- the serving side ----

class MirrorServedConnection;

// The owner of served connections of one database: its mirror manager on
// a partner, its record on the arbiter.
class MirrorOwner {
public:
    virtual ~MirrorOwner() = default;
    // The CONNECT of a new connection: false refuses it (FAILURE, and the
    // connection is dropped). The authentication is checked here.
    virtual bool Accept(MirrorServedConnection *connection, const std::string &authentication,
                        const std::string &peer_name) = 0;
    // One request (its units without the END); the reply units go to
    // *reply. Answers 0, or the error it raised (the reply is then FAILURE
    // alone).
    virtual int Serve(MirrorServedConnection *connection, const std::vector<MirrorUnit> &request, MirrorWire *reply) = 0;
    // The connection ended.
    virtual void Dropped(MirrorServedConnection *connection) = 0;
};

class MirrorHost {
public:
    virtual ~MirrorHost() = default;
    // False when the server has no mirror state file (no mirroring, no arbiter).
    virtual bool HasStateFile() = 0;
    // The owner of a database name, or none.
    virtual MirrorOwner *FindOwner(const std::string &database) = 0;
    // Every call a served connection makes into its owner is bracketed by
    // these: Pin is false once the owner has gone (the connection then
    // ends without calling it again), and an owner going waits for the
    // calls under way. A host whose owners outlive its connections keeps
    // the defaults.
    virtual bool Pin(MirrorOwner *) { return true; }
    virtual void Unpin(MirrorOwner *) {}
};

class MirrorServedConnection {
public:
    explicit MirrorServedConnection(MirrorChannel *channel_) : channel(channel_), wire(channel_) {}
    MirrorChannel *channel;
    MirrorWire wire;
    std::string peer_name;
    MirrorOwner *owner = nullptr;
    void *owner_slot = nullptr;  // the owner's own mark (which link)
    bool drop = false;           // set by the owner: the connection ends after this reply
    std::function<void()> after_reply;  // set by the owner: runs once this reply is sent
    std::vector<int> errors;     // every error raised while serving, in order
};

// Serves a connection a peer opened until it disconnects or fails: the
// opening exchange (CONNECT, VALUE_VERSION 2, VALUE_AUTH, VALUE_ENGNAME;
// errors 704 without a state file or an owner, 702 out of order, too
// short or another version, or refused), then its requests. Answers the
// errors raised, in order. The channel is closed at the end (not deleted).
std::vector<int> mirror_serve_connection(MirrorChannel *channel, MirrorHost *host);

// Checks a request's fixed payload: 702 when the first unit is shorter.
int mirror_check_payload(const std::vector<MirrorUnit> &request, size_t length);
