// The mirror manager of a mirrored database: its state record and the
// state file, the start-up role decision over the links to the partner and
// the arbiter, the answers to the partner's requests, and log shipping
// (the primary sends every written run of log pages to the mirror, in
// synchronous mode waiting until the mirror has written it; the mirror
// first pulls what it misses and then asks to be pushed to).
//
// It is the transaction log's LogMirror (log_mirror.h) and the owner of the
// database's served mirror connections (mirror_link.h). What runs above
// the log (the database's start and stop, the server's network) reaches it
// through its hooks: how a lost partner stops a primary, the messages it
// prints, whether the server shuts down, and the count of connections.
#pragma once
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/log/log_mirror.h"
#include "engine/log/mirror_arbiter.h"
#include "engine/log/mirror_decision.h"
#include "engine/log/mirror_link.h"
#include "engine/log/mirror_options.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/deferral.h"

// Messages of the manager (printed through its hook, and traced).
enum : int {
    MIRROR_MSG_STARTING_AS_MIRROR = 14519,
    MIRROR_MSG_SYNCHRONIZED = 14520,
    MIRROR_MSG_PRIMARY = 14647,
    MIRROR_MSG_STOPPING = 14648,
    MIRROR_MSG_DECIDING = 14650,
    MIRROR_MSG_DIVERGED = 14762,
    MIRROR_MSG_ARBITER_AGREES = 14763,
    MIRROR_MSG_ARBITER_LOST = 14742,
    MIRROR_MSG_PARTNER_LOST = 14743,
    MIRROR_MSG_STATE = 17744,
    MIRROR_MSG_FORCED = 17745,
};

struct MirrorManagerHooks {
    // A numbered message with its text (default: standard error).
    std::function<void(int, const std::string &)> message;
    // The primary lost partner and arbiter: the database must stop.
    std::function<void()> stop_database;
    // The primary agreed to yield to its preferred partner: the database
    // stops and starts again, coming back as the mirror (without this
    // hook it only stops).
    std::function<void()> restart_database;
    // The server is shutting down (the decision gives up).
    std::function<bool()> shutting_down;
    // Connections of the database (a yield needs none).
    std::function<uint32_t()> connection_count;
    // Whether the database runs (a yield needs it to: one still starting
    // cannot be stopped and started again; default yes).
    std::function<bool()> database_running;
    // The clock of the decision (ms) and its wait between rounds.
    std::function<uint64_t()> now_ms;
    std::function<void(uint32_t)> sleep_ms;
    // Told after every write of the state record (its new value).
    std::function<void(const MirrorStateRecord &)> state_written;
    // Queues the state updater to run on a worker (default: the task
    // system's deferred calls).
    std::function<void(DeferredCall *)> queue_work;
    // Fires a system event of the database with its parameters (name,
    // value): "MirrorServerDisconnect" with "MirrorServerName", and
    // "MirrorFailover". Unset: nothing is fired.
    std::function<void(const std::string &, const std::vector<std::pair<std::string, std::string>> &)> fire_event;
};

class MirrorManager;

// The state updater's timer: every 2000 ms, while the manager runs, it
// queues the updater (`MirrorStateUpdater`), which sends the state record
// to the arbiter when an earlier send failed.
class MirrorStateTimer : public ATimer {
public:
    explicit MirrorStateTimer(MirrorManager *manager) : manager_(manager) {}
    ~MirrorStateTimer() override { Cancel(); }
    void OnExpire() override;

private:
    MirrorManager *manager_;
};

class MirrorStateUpdater : public DeferredCall {
public:
    explicit MirrorStateUpdater(MirrorManager *manager) : manager_(manager) {}
    virtual ~MirrorStateUpdater() = default;
    int Run(WorkerContext *context) override;
    const char *Name() override { return "MirrorStateUpdater"; }

private:
    MirrorManager *manager_;
};

class MirrorManager : public LogMirror, public MirrorOwner {
public:
    // Flags of the manager.
    enum : uint32_t {
        M_ARBITER = 0x02,
        M_LOG_OPEN = 0x04,
        M_FORCE = 0x08,
        M_PUSHING = 0x10,
        M_SHIPPING = 0x20,
        M_TAKE_OVER = 0x40,
        M_STOP = 0x80,
    };
    MirrorManager(const std::string &database, const MirrorOptions &options, MirrorServer *server,
                  MirrorConnector *connector, const MirrorManagerHooks &hooks);
    ~MirrorManager() override;

    // The log the manager ships from (primary) or stores into (mirror).
    void AttachLog(RedoLog *log);

    // ---- LogMirror ----
    int SendPages(const uint8_t *pages, uint32_t count, uint32_t first_id, bool urgent) override;
    int DecideRole(uint32_t page_id, uint16_t offset) override;
    int NextLogPage(RedoLog *log, uint32_t after) override;
    bool GivenUp() const override;
    int Role() const override;
    uint32_t PageTimeout() const override { return options_.page_timeout; }
    bool LocalWritesForbidden() const override;
    void EnableShipping() override;
    void ReleaseLogFile() override {}
    void SendRename(const char *archive_name) override;

    // ---- MirrorOwner ----
    bool Accept(MirrorServedConnection *connection, const std::string &authentication,
                const std::string &peer_name) override;
    int Serve(MirrorServedConnection *connection, const std::vector<MirrorUnit> &request, MirrorWire *reply) override;
    void Dropped(MirrorServedConnection *connection) override;

    // Writes the state record (always recording the primary), sends it to
    // the arbiter (marked to be sent again when that fails) and, asked so,
    // to the partner. Writes run one at a time, in the order they began.
    bool WriteState(bool tell_partner);
    // The reaction to losing the partner: see the README.
    void OnPeerLost();
    bool IsReadOnlyForClients() const;
    bool PartnerAddress(std::string *address) const;
    // The mirror stops following (its receiver ends with reason 1).
    void RequestStop();
    // The statement that forces a start: 712 unless the database does not
    // run and has no partner connection, either way; else 0, with Force
    // and the take-over request set (a mirror that follows finishes as
    // primary; a decision under way takes the primary role).
    int ForceStart();
    // The statement that asks the partner to become the preferred server
    // (it then asks this primary to yield): 712 unless the partner link is
    // connected and takes MARK_AS_PREFERRED; else 0.
    int MarkPartnerPreferred();
    // The database finished its start: Force and the take-over request
    // are cleared; as primary "MirrorFailover" is fired.
    void Started();
    // The state updater's steps: the timer queues it (unless the manager
    // stops or it is queued already); a run sends the state to the arbiter
    // when it must still be sent and arms the timer again.
    void StateTimerFired();
    void RunStateUpdate();
    // Whether the state must still be sent to the arbiter.
    bool StateOwedToArbiter() const;
    // Runs the mirror's receiver until it ends (pulling, then pushed to):
    // 0 this server took over as primary, 1 stopped, 2 failed.
    int Follow();

    MirrorStateRecord state() const;
    uint32_t flags() const { return __atomic_load_n(&flags_, __ATOMIC_ACQUIRE); }
    const MirrorOptions &options() const { return options_; }
    // The log position this server stands at (its log end as primary, the
    // last page stored as mirror).
    MirrorPosition MyPosition() const;
    MirrorLink *partner_link() { return partner_.get(); }
    MirrorLink *arbiter_link() { return arbiter_.get(); }

private:
    void Message(int number, const std::string &text);
    bool ConnectLink(MirrorLink *link);
    // A request to the arbiter on its link, connected first: false when
    // it cannot be reached or the request fails. A request that fails the
    // link it went out on has lost the arbiter (TellLinkLost).
    bool AskArbiter(const std::function<bool(MirrorLink *)> &request);
    // A link to a peer was lost: a running primary tells of it (14742 for
    // the arbiter, 14743 for the partner) and fires
    // "MirrorServerDisconnect" naming the peer.
    void TellLinkLost(MirrorLink *link);
    bool TakeOverAsMirror();
    void SetFlag(uint32_t f) { __atomic_or_fetch(&flags_, f, __ATOMIC_ACQ_REL); }
    void ClearFlag(uint32_t f) { __atomic_and_fetch(&flags_, ~f, __ATOMIC_ACQ_REL); }
    int ServeLogPages(const std::vector<MirrorUnit> &request);
    int ServeGetLogPages(const std::vector<MirrorUnit> &request, MirrorWire *reply);
    // The receiver of the mirror: waits for stored pages up to `after` + 1.
    int Receive(uint32_t after);
    // After a full answer to a pull: true when, measured every few full
    // answers, the distance to the primary's log end has not shrunk.
    bool PullsStopGaining(const MirrorPagesAnswer &a);
    // Sets the decided role and wakes the requests that waited for it.
    void SetRole(int role);
    // Waits up to ms for the start-up decision (as primary, also for its
    // log to be attached); the role then.
    int WaitDecided(uint32_t ms);

    std::string database_;
    MirrorOptions options_;
    MirrorServer *server_;
    MirrorStateStore *store_;
    MirrorConnector *connector_;
    MirrorManagerHooks hooks_;
    std::shared_ptr<MirrorTrace> trace_;
    std::unique_ptr<MirrorLink> partner_, arbiter_;
    RedoLog *log_ = nullptr;
    uint32_t page_size_ = 0;

    mutable LightLock lock_ = 0;  // the state record, the links' use in reactions
    LightLock write_lock_ = 0;    // one WriteState at a time (taken before lock_)
    MirrorStateRecord mine_;
    MirrorStateRecord written_;
    uint32_t flags_ = 0;
    bool must_send_to_arbiter_ = false;
    bool preferred_marked_ = false;
    bool yield_sent_ = false;
    std::atomic<int> stop_reason_{-1};  // 0 take over, 1 stop, 2 fail; -1 running
    std::atomic<int> role_now_{0};      // the role decided (0 undecided)
    LightLock lost_lock_ = 0;           // one reaction to a lost peer at a time
    uint64_t async_pages_ = 0;

    // The primary's read position for the partner and the page buffer,
    // under read_lock_ (pulls and the push's catch-up use them one at a time).
    LightLock read_lock_ = 0;
    uint32_t next_page_ = 1;
    uint16_t partner_used_ = 0;

    // The mirror's stored pages: the highest page index stored and its
    // used length; waiters on the receiver.
    LightLock recv_lock_ = 0;
    TaskQueue recv_waiters_ = nullptr;
    TaskQueue decided_waiters_ = nullptr;  // requests waiting for the role decision
    bool log_attached_ = false;  // a log is attached (under recv_lock_)
    uint32_t stored_page_ = 0;
    uint16_t stored_used_ = 0;
    // The receiver's full answers in a row and the distance last measured
    // (-1 none), on the receiving task only.
    uint32_t full_pulls_ = 0;
    int64_t pull_distance_ = -1;
    std::vector<uint8_t> page_buffer_;
    std::vector<MirrorServedConnection *> incoming_;

    // The state updater (with an arbiter only): queued at most once at a
    // time (under lock_); the destructor waits for a queued run.
    std::unique_ptr<MirrorStateUpdater> updater_;
    std::unique_ptr<MirrorStateTimer> state_timer_;
    bool updater_queued_ = false;
    TaskQueue updater_waiters_ = nullptr;
};
