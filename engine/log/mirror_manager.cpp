// The mirror manager: state, decision, serving and shipping.
#include "engine/log/mirror_manager.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "utils/tasking/light_lock.h"
#include "utils/unix/clock.h"

namespace {

constexpr uint32_t kBatchPages = 64;
constexpr uint32_t kReceiveWaitMs = 500;
constexpr uint32_t kPullWaitMs = 250;
// Full answers to pulls between two measures of the distance to the
// primary's log end.
constexpr uint32_t kPullsPerMeasure = 8;
constexpr uint32_t kRefusedWaitMs = 5000;
constexpr uint32_t kDecisionWaitMs = 30000;
constexpr int64_t kStateUpdateMs = 2000;

struct Guard {
    explicit Guard(LightLock *l) : lock(l) { tsk_lock(lock); }
    ~Guard() { tsk_unlock(lock); }
    LightLock *lock;
};

}  // namespace

MirrorManager::MirrorManager(const std::string &database, const MirrorOptions &options, MirrorServer *server,
                             MirrorConnector *connector, const MirrorManagerHooks &hooks)
    : database_(database), options_(options), server_(server), store_(server ? server->store() : nullptr),
      connector_(connector), hooks_(hooks), trace_(std::make_shared<MirrorTrace>(options.log_file)) {
    if (!hooks_.now_ms) hooks_.now_ms = [] { return clock_read_ms(); };
    if (!hooks_.sleep_ms) hooks_.sleep_ms = [](uint32_t ms) { tsk_sleep_ms(ms); };
    if (!hooks_.shutting_down) hooks_.shutting_down = [] { return false; };
    if (!hooks_.connection_count) hooks_.connection_count = [] { return uint32_t(0); };
    if (!hooks_.database_running) hooks_.database_running = [] { return true; };
    if (options_.partner.given()) partner_.reset(new MirrorLink(connector_, options_.partner, false, trace_));
    if (options_.arbiter.given()) {
        arbiter_.reset(new MirrorLink(connector_, options_.arbiter, true, trace_));
        SetFlag(M_ARBITER);
    }
    for (MirrorLink *link : {partner_.get(), arbiter_.get()})
        if (link) link->set_message([this](int number, const std::string &text) { Message(number, text); });
    if (options_.force) SetFlag(M_FORCE);
    if (store_) store_->Read(database_.c_str(), server_->server_name().c_str(), &mine_, false);
    mine_.synchronous = options_.synchronous() ? 1 : 0;
    mine_.full_page = options_.full_page() ? 1 : 0;
    written_ = mine_;
    Message(MIRROR_MSG_STATE, "Database \"" + database_ + "\" mirroring state (local): " +
                                  mirror_state_describe(&mine_));
    if (options_.force)
        Message(MIRROR_MSG_FORCED, "Database \"" + database_ +
                                       "\": Force=yes starts it as primary without agreement; two servers may "
                                       "then both serve it as primary");
    if (server_) server_->AddOwner(database_, this);
    if (!hooks_.queue_work) hooks_.queue_work = [](DeferredCall *call) { tsk_queue_deferred_call(call); };
    if (arbiter_) {
        updater_.reset(new MirrorStateUpdater(this));
        state_timer_.reset(new MirrorStateTimer(this));
        state_timer_->Arm(kStateUpdateMs);
    }
}

MirrorManager::~MirrorManager() {
    // Stopping first ends the requests of served connections that wait
    // (for the decision, a page); then none is served any more.
    RequestStop();
    if (server_) server_->RemoveOwner(this);
    // The updater's timer first (a firing under way ends), then a run
    // already queued.
    if (state_timer_) state_timer_->Cancel();
    {
        Guard g(&lock_);
        while (updater_queued_) tsk_wait_on_queue(&updater_waiters_, &lock_);
    }
    state_timer_.reset();
    updater_.reset();
    if (trace_) trace_->Line("Mirror Manager shutting down");
    if (partner_) partner_->Drop();
    if (arbiter_) arbiter_->Drop();
}

void MirrorManager::AttachLog(RedoLog *log) {
    log_ = log;
    page_size_ = log ? log->page_size() : 0;
    if (page_size_) page_buffer_.resize(size_t(kBatchPages) * page_size_);
    if (log) log->set_mirror(this, nullptr);
    // Requests for the log that waited for it (a primary's database that
    // took over starts again, and attaches its log only then).
    Guard g(&recv_lock_);
    log_attached_ = log != nullptr;
    if (decided_waiters_) tsk_wake_all(&decided_waiters_);
}

void MirrorManager::Message(int number, const std::string &text) {
    if (trace_) trace_->Line("%d: %s", number, text.c_str());
    if (hooks_.message) hooks_.message(number, text);
    else fprintf(stderr, "%s\n", text.c_str());
}

MirrorStateRecord MirrorManager::state() const {
    Guard g(&lock_);
    return mine_;
}

int MirrorManager::Role() const { return role_now_.load(); }

bool MirrorManager::GivenUp() const { return stop_reason_ > 0; }

bool MirrorManager::LocalWritesForbidden() const { return Role() == MIRROR_ROLE_MIRROR && stop_reason_ != 0; }

bool MirrorManager::IsReadOnlyForClients() const {
    Guard g(&lock_);
    return mine_.yielding != 0 || role_now_.load() != MIRROR_ROLE_PRIMARY;
}

bool MirrorManager::PartnerAddress(std::string *address) const {
    if (!partner_) return false;
    // The outgoing connection's peer, else the peer of one that came in.
    std::string a = partner_->PeerAddress();
    if (a.empty()) {
        Guard g(&lock_);
        for (MirrorServedConnection *c : incoming_) {
            a = c->channel ? c->channel->PeerAddress() : std::string();
            if (!a.empty()) break;
        }
    }
    if (a.empty()) return false;
    *address = a;
    return true;
}

void MirrorStateTimer::OnExpire() { manager_->StateTimerFired(); }

int MirrorStateUpdater::Run(WorkerContext *) {
    manager_->RunStateUpdate();
    return 1;
}

void MirrorManager::StateTimerFired() {
    if ((flags() & M_STOP) || hooks_.shutting_down()) return;
    {
        Guard g(&lock_);
        if (updater_queued_) return;
        updater_queued_ = true;
    }
    hooks_.queue_work(updater_.get());
}

void MirrorManager::RunStateUpdate() {
    MirrorStateRecord r;
    bool owed;
    {
        Guard g(&lock_);
        owed = must_send_to_arbiter_;
        r = written_;
    }
    if (owed && !(flags() & M_STOP) && AskArbiter([&](MirrorLink *a) { return a->SetMyState(r); })) {
        // Sent: the mark goes unless a newer record was written meanwhile
        // (its own send decided the mark then).
        Guard g(&lock_);
        if (mirror_state_equal(written_, r)) must_send_to_arbiter_ = false;
    }
    Guard g(&lock_);
    updater_queued_ = false;
    if (updater_waiters_) tsk_wake_all(&updater_waiters_);
    if (!(flags() & M_STOP)) state_timer_->Arm(kStateUpdateMs);
}

bool MirrorManager::StateOwedToArbiter() const {
    Guard g(&lock_);
    return must_send_to_arbiter_;
}

void MirrorManager::RequestStop() {
    SetFlag(M_STOP);
    Guard g(&recv_lock_);
    if (recv_waiters_) tsk_wake_all(&recv_waiters_);
}

MirrorPosition MirrorManager::MyPosition() const {
    MirrorPosition p;
    if (!log_) return p;
    const uint64_t start = log_->start_offset();
    p.offset_low = uint32_t(start);
    p.offset_high = uint32_t(start >> 32);
    if (Role() == MIRROR_ROLE_MIRROR && stop_reason_ != 0) {
        Guard g(const_cast<LightLock *>(&recv_lock_));
        p.page = stored_page_;
        p.in_page = stored_used_;
        p.valid = stored_page_ != 0;
        return p;
    }
    uint64_t s = 0;
    uint32_t id = 0;
    uint16_t off = 0;
    log_->WritePosition(&s, &id, &off);
    p.page = log_page_index(id);
    p.in_page = off;
    p.valid = id != 0;
    return p;
}

bool MirrorManager::ConnectLink(MirrorLink *link) {
    if (!link) return false;
    if (link->connected()) return true;
    return link->Connect(database_, options_.authentication, server_ ? server_->server_name() : "") == 0;
}

bool MirrorManager::AskArbiter(const std::function<bool(MirrorLink *)> &request) {
    if (!arbiter_ || !ConnectLink(arbiter_.get())) return false;
    if (request(arbiter_.get())) return true;
    // The request failed the link it went out on: the arbiter is lost.
    if (!arbiter_->connected()) TellLinkLost(arbiter_.get());
    return false;
}

void MirrorManager::TellLinkLost(MirrorLink *link) {
    if (Role() != MIRROR_ROLE_PRIMARY || !hooks_.database_running()) return;
    const std::string peer = link ? link->peer_name() : std::string();
    if (link && link == arbiter_.get())
        Message(MIRROR_MSG_ARBITER_LOST, "Database \"" + database_ + "\": the link to the arbiter " + peer + " is lost");
    else
        Message(MIRROR_MSG_PARTNER_LOST, "Database \"" + database_ + "\": the mirroring partner " + peer + " is lost");
    if (hooks_.fire_event) hooks_.fire_event("MirrorServerDisconnect", {{"MirrorServerName", peer}});
}

bool MirrorManager::WriteState(bool tell_partner) {
    // One write at a time, each of the record as it is when the write
    // begins: a slow write (its partner's answer late) never ends after a
    // newer one and puts the older record back.
    Guard writing(&write_lock_);
    MirrorStateRecord r;
    {
        Guard g(&lock_);
        r = mine_;
    }
    bool ok = true;
    if (store_) {
        // The file always records the primary: this server, or its partner.
        const bool primary = r.role == MIRROR_ROLE_PRIMARY;
        MirrorStateRecord w = r;
        w.role = MIRROR_ROLE_PRIMARY;
        const std::string owner = primary ? server_->server_name() : options_.partner.server;
        if (primary || !owner.empty()) ok = store_->Write(database_.c_str(), owner.c_str(), w, false);
    }
    {
        Guard g(&lock_);
        written_ = r;
    }
    if (arbiter_) {
        const bool sent = AskArbiter([&](MirrorLink *a) { return a->SetMyState(r); });
        Guard g(&lock_);
        must_send_to_arbiter_ = !sent;
    }
    if (tell_partner && partner_ && ConnectLink(partner_.get())) partner_->SetMyState(r);
    if (hooks_.state_written) hooks_.state_written(r);
    return ok;
}

// ---- the start-up decision ----

int MirrorManager::DecideRole(uint32_t, uint16_t) {
    Message(MIRROR_MSG_DECIDING, "Database \"" + database_ + "\": deciding on the mirroring role");
    RoleSettings s;
    s.my_name = server_ ? server_->server_name() : "";
    s.my_position = MyPosition();
    s.force = (flags() & M_FORCE) != 0;
    s.auto_failover = options_.auto_failover;
    s.start_ms = hooks_.now_ms();
    MirrorStateRecord start;
    {
        Guard g(&lock_);
        start = written_;
    }
    RoleDecider d(start, s);
    for (;;) {
        RoleRound r;
        bool refused = false;
        if (partner_ && ConnectLink(partner_.get())) {
            MirrorStateRecord rec;
            MirrorPosition pos;
            if (partner_->GetStatus(&rec, &pos)) {
                r.partner = rec.role;
                r.partner_record = rec;
                r.partner_position = pos;
                r.partner_name = partner_->peer_name();
            }
        }
        if (partner_ && (partner_->flags() & MirrorLink::F_REFUSED)) refused = true;
        if (arbiter_) {
            r.arbiter = MIRROR_ROLE_UNDETERMINED;
            MirrorStateRecord rec;
            MirrorPosition pos;
            if (AskArbiter([&](MirrorLink *a) { return a->GetStatus(&rec, &pos); })) {
                r.arbiter = rec.role;
                r.arbiter_record = rec;
            }
            if (arbiter_->flags() & MirrorLink::F_REFUSED) refused = true;
        }
        r.now_ms = hooks_.now_ms();
        r.shutting_down = hooks_.shutting_down();
        r.forced = (flags() & M_FORCE) != 0;
        const RoleAnswer a = d.Step(r);
        if (a.message == MIRROR_MSG_NO_ARBITER)
            Message(a.message, "Database \"" + database_ + "\": neither the partner nor the arbiter can be reached");
        else if (a.message)
            Message(a.message, "Database \"" + database_ + "\": waiting for the partner to agree on the role");
        if (a.write_state) {
            {
                Guard g(&lock_);
                mine_ = d.mine();
            }
            // The role is taken before the partner hears of it, so that its
            // first requests find this server decided.
            if (a.kind == ROLE_DECIDED && a.role == MIRROR_ROLE_PRIMARY) {
                stop_reason_ = 0;
                SetRole(MIRROR_ROLE_PRIMARY);
            }
            WriteState(a.kind == ROLE_DECIDED);
        }
        if (a.kind == ROLE_GIVE_UP) {
            stop_reason_ = 2;
            SetRole(0);
            return LOG_MIRROR_GIVEN_UP;
        }
        if (a.kind == ROLE_DECIDED) {
            if (a.role == MIRROR_ROLE_MIRROR) {
                if (trace_) trace_->Line("Starting as mirror server");
                Message(MIRROR_MSG_STARTING_AS_MIRROR, "Database \"" + database_ + "\" starting as mirror");
                stop_reason_ = -1;
                SetRole(MIRROR_ROLE_MIRROR);
                {
                    // Where the local log ends: the mirror goes on from there.
                    uint64_t start = 0;
                    uint32_t id = 0;
                    uint16_t off = 0;
                    if (log_) log_->WritePosition(&start, &id, &off);
                    MirrorPosition p;
                    p.page = log_page_index(id);
                    p.in_page = off;
                    p.valid = id != 0;
                    Guard g(&recv_lock_);
                    if (stored_page_ == 0 && p.valid) {
                        stored_page_ = p.page;
                        stored_used_ = p.in_page;
                        // The primary's copy of that page must hold all of it.
                        if (log_ && p.in_page > LOG_PAGE_HEADER_SIZE) log_->CheckPartnerPage(p.page);
                    }
                }
                {
                    Guard g(&lock_);
                    mine_.state = MIRROR_STATE_SYNCHRONIZING;
                }
                const uint64_t offset = log_ ? log_->start_offset() : 0;
                const uint32_t page = stored_page_ ? stored_page_ : 1;
                if (ConnectLink(partner_.get()) && partner_->LogOpen(offset, page)) SetFlag(M_LOG_OPEN);
                else stop_reason_ = 1;
                return LOG_MIRROR_MIRROR;
            }
            Message(MIRROR_MSG_PRIMARY, "Database \"" + database_ + "\" starting as primary");
            if (trace_) trace_->Line("Starting as primary server");
            return LOG_MIRROR_PRIMARY;
        }
        // The longer wait after a refusal is taken in steps, so that a
        // shutdown ends it within one step.
        for (uint32_t waited = 0, wait = refused ? kRefusedWaitMs : MIRROR_DECIDE_STEP_MS; waited < wait;
             waited += MIRROR_DECIDE_STEP_MS) {
            if (waited > 0 && hooks_.shutting_down()) break;
            hooks_.sleep_ms(std::min<uint32_t>(MIRROR_DECIDE_STEP_MS, wait - waited));
        }
    }
}

// ---- the mirror's receiver ----

int MirrorManager::Receive(uint32_t want) {
    for (;;) {
        {
            Guard g(&recv_lock_);
            if (stored_page_ >= want && stored_page_ != 0) return 0;
        }
        if (stop_reason_ >= 0) return stop_reason_;
        if (hooks_.shutting_down()) return stop_reason_ = 2;
        if (flags() & M_STOP) return stop_reason_ = 1;
        if (flags() & M_TAKE_OVER) {
            TakeOverAsMirror();
            return stop_reason_;
        }
        if (!(flags() & M_LOG_OPEN)) return stop_reason_ = 1;
        if (flags() & M_PUSHING) {
            if ((options_.preferred || preferred_marked_) && !yield_sent_ && partner_) {
                uint32_t page;
                uint16_t used;
                {
                    Guard g(&recv_lock_);
                    page = stored_page_;
                    used = stored_used_;
                }
                Message(17390, "Database \"" + database_ + "\": asking the primary to yield to this preferred server");
                if (partner_->RequestYieldToPreferred(page, used) == 0) {
                    yield_sent_ = true;
                    Message(17391, "Database \"" + database_ + "\": the primary agreed to yield");
                }
            }
            bool quiet = false;
            {
                Guard g(&recv_lock_);
                if (stored_page_ < want || stored_page_ == 0) {
                    if (trace_) trace_->Line("Waiting for log pages ...");
                    const uint32_t before = stored_page_;
                    const uint16_t before_used = stored_used_;
                    tsk_timed_wait_on_queue(&recv_waiters_, &recv_lock_, clock_read_ms() + kReceiveWaitMs);
                    quiet = stored_page_ == before && stored_used_ == before_used;
                }
            }
            // No page for a while: the primary must still answer, or it is
            // lost (a primary that died leaves the pushed connection quiet).
            if (quiet && stop_reason_ < 0 && !(flags() & M_STOP)) {
                MirrorStateRecord r;
                MirrorPosition p;
                if (!partner_ || !partner_->GetStatus(&r, &p)) OnPeerLost();
            }
            continue;
        }
        // Pulling what the primary has and this server lacks.
        MirrorPagesAnswer a;
        if (!partner_ || !partner_->RequestLogPages(kBatchPages, &a)) {
            OnPeerLost();
            continue;
        }
        // Caught up, or the answer reached the primary's log end (fewer
        // pages than asked: the last one is the page being filled, which a
        // busy primary keeps growing, so a pull may never find nothing
        // new): from here the primary pushes, and its answer to the push
        // request sends what was written meanwhile first. A full answer
        // means more is waiting: the mirror pulls on.
        bool reached_end = a.result == MIRROR_PAGES_FOLLOW && a.count > 0 && a.count < kBatchPages &&
                           a.pages.size() == size_t(a.count) * page_size_;
        // A primary that writes more in a pull's round trip than a pull
        // carries keeps every answer full: every few full answers the
        // distance to its log end is measured, and one that has not
        // shrunk since the last measure makes the mirror ask to be pushed
        // to as well (the push's answer sends what is left while the
        // writers' runs go out with the writers).
        if (!reached_end && a.result == MIRROR_PAGES_FOLLOW && a.count == kBatchPages && PullsStopGaining(a))
            reached_end = true;
        else if (a.count < kBatchPages)
            pull_distance_ = -1;
        if (reached_end) {
            uint16_t used = 0;
            if (!log_ || !log_->StorePartnerPages(a.pages.data(), a.first, a.count, false, &used)) {
                Message(MIRROR_MSG_DIVERGED, "Database \"" + database_ + "\": the primary's log pages do not fit this log");
                return stop_reason_ = 2;
            }
            {
                Guard g(&recv_lock_);
                stored_page_ = a.first + a.count - 1;
                stored_used_ = used;
            }
            a.result = MIRROR_PAGES_CAUGHT_UP;
        }
        if (a.result == MIRROR_PAGES_CAUGHT_UP) {
            if (partner_->StartLogPushing()) {
                SetFlag(M_PUSHING);
                if (options_.synchronous()) {
                    {
                        Guard g(&lock_);
                        mine_.state = MIRROR_STATE_SYNCHRONIZED;
                    }
                    Message(MIRROR_MSG_SYNCHRONIZED, "Database \"" + database_ + "\" is synchronized with its primary");
                }
                WriteState(false);
            }
            continue;
        }
        if (a.result == MIRROR_PAGES_AHEAD) {
            Message(MIRROR_MSG_DIVERGED, "Database \"" + database_ + "\": the log of this mirror is ahead of the primary's");
            return stop_reason_ = 2;
        }
        if (a.count == 0 || !page_size_ || a.pages.size() != size_t(a.count) * page_size_) {
            hooks_.sleep_ms(kPullWaitMs);
            continue;
        }
        uint16_t used = 0;
        if (!log_ || !log_->StorePartnerPages(a.pages.data(), a.first, a.count, false, &used)) {
            Message(MIRROR_MSG_DIVERGED, "Database \"" + database_ + "\": the primary's log pages do not fit this log");
            return stop_reason_ = 2;
        }
        Guard g(&recv_lock_);
        stored_page_ = a.first + a.count - 1;
        stored_used_ = used;
    }
}

bool MirrorManager::PullsStopGaining(const MirrorPagesAnswer &a) {
    if (++full_pulls_ % kPullsPerMeasure != 0) return false;
    MirrorStateRecord r;
    MirrorPosition p;
    if (!partner_ || !partner_->GetStatus(&r, &p) || !p.valid) return false;
    const int64_t distance = int64_t(p.page) - int64_t(a.first + a.count - 1);
    const bool stalled = pull_distance_ >= 0 && distance >= pull_distance_;
    pull_distance_ = distance;
    return stalled;
}

int MirrorManager::NextLogPage(RedoLog *log, uint32_t after) {
    const int reason = Receive(after + 1);
    uint32_t stored;
    {
        Guard g(&recv_lock_);
        stored = stored_page_;
    }
    if (reason != 0 || stored < after + 1) {
        if (reason == 1 && !(flags() & M_STOP))
            Message(MIRROR_MSG_STOPPING, "Database \"" + database_ + "\": the mirror stops following its primary");
        return LOG_MIRROR_NO_PAGE;
    }
    std::vector<uint8_t> page(page_size_);
    if (!log->ReadStoredPage(after + 1, page.data())) return LOG_MIRROR_NO_PAGE;
    log->LoadPageImage(page.data());
    return LOG_MIRROR_PAGE_LOADED;
}

int MirrorManager::Follow() { return Receive(UINT32_MAX); }

void MirrorManager::SetRole(int role) {
    Guard g(&recv_lock_);
    role_now_ = role;
    if (decided_waiters_) tsk_wake_all(&decided_waiters_);
}

int MirrorManager::WaitDecided(uint32_t ms) {
    const uint64_t deadline = clock_read_ms() + ms;
    Guard g(&recv_lock_);
    for (;;) {
        // Decided, and as primary with its log there to serve from.
        const int role = role_now_.load();
        if (role == MIRROR_ROLE_MIRROR || (role == MIRROR_ROLE_PRIMARY && log_attached_)) break;
        if (stop_reason_.load() > 0 || (flags() & M_STOP)) break;
        const uint64_t now = clock_read_ms();
        if (now >= deadline) break;
        tsk_timed_wait_on_queue(&decided_waiters_, &recv_lock_, now + kReceiveWaitMs < deadline ? now + kReceiveWaitMs : deadline);
    }
    return role_now_.load();
}

bool MirrorManager::TakeOverAsMirror() {
    // The log goes on after what the partner sent: new records of this
    // server follow the last page stored.
    uint32_t stored;
    {
        Guard g(&recv_lock_);
        stored = stored_page_;
    }
    if (log_ && !log_->ContinueAfterPartner(stored)) {
        stop_reason_ = 2;
        return false;
    }
    {
        Guard g(&lock_);
        mine_.sequence += 1;
        mine_.role = MIRROR_ROLE_PRIMARY;
        mine_.state = MIRROR_STATE_SYNCHRONIZING;
    }
    // The state file and the arbiter hear of the new primary before the
    // receiver finishes and the database runs as primary.
    WriteState(false);
    stop_reason_ = 0;
    SetRole(MIRROR_ROLE_PRIMARY);
    Message(MIRROR_MSG_PRIMARY, "Database \"" + database_ + "\" takes over as primary");
    Guard g(&recv_lock_);
    if (recv_waiters_) tsk_wake_all(&recv_waiters_);
    return true;
}

// ---- losing the partner ----

int MirrorManager::ForceStart() {
    if (hooks_.database_running() || (partner_ && partner_->connected())) return MIRROR_ERR_STATE;
    {
        Guard g(&lock_);
        if (!incoming_.empty()) return MIRROR_ERR_STATE;
    }
    SetFlag(M_FORCE | M_TAKE_OVER);
    Guard g(&recv_lock_);
    if (recv_waiters_) tsk_wake_all(&recv_waiters_);
    return 0;
}

int MirrorManager::MarkPartnerPreferred() {
    if (!partner_ || !partner_->connected()) return MIRROR_ERR_STATE;
    return partner_->MarkAsPreferred() ? 0 : MIRROR_ERR_STATE;
}

void MirrorManager::Started() {
    ClearFlag(M_FORCE | M_TAKE_OVER);
    if (Role() == MIRROR_ROLE_PRIMARY && hooks_.fire_event) hooks_.fire_event("MirrorFailover", {});
}

void MirrorManager::OnPeerLost() {
    Guard lost(&lost_lock_);
    const int role = Role();
    if (role == MIRROR_ROLE_PRIMARY) {
        TellLinkLost(partner_.get());
        ClearFlag(M_SHIPPING);
        MirrorStateRecord r;
        {
            Guard g(&lock_);
            mine_.state = MIRROR_STATE_SYNCHRONIZING;
            r = mine_;
        }
        if (partner_) partner_->Drop();
        const bool reconnected = ConnectLink(partner_.get());
        MirrorStateRecord ar;
        MirrorPosition ap;
        const bool arbiter = !reconnected && AskArbiter([&](MirrorLink *a) { return a->GetStatus(&ar, &ap); });
        if (mirror_primary_keeps_serving(reconnected, arbiter, &r)) {
            {
                Guard g(&lock_);
                mine_ = r;
            }
            WriteState(false);
            if (!reconnected)
                Message(MIRROR_MSG_ARBITER_AGREES,
                        "Database \"" + database_ + "\": the partner is lost; the arbiter agrees it stays primary");
            return;
        }
        Message(MIRROR_MSG_STOPPING, "Database \"" + database_ + "\": neither partner nor arbiter can be reached: stopping");
        SetFlag(M_STOP);
        // The mirror may take over meanwhile: no commit of this server is
        // answered from here on.
        if (log_) log_->FailForPartner();
        if (hooks_.stop_database) hooks_.stop_database();
        return;
    }
    if (role != MIRROR_ROLE_MIRROR || stop_reason_ >= 0) return;
    if (partner_) partner_->Drop();
    MirrorStateRecord ar, mine;
    MirrorPosition ap;
    const bool reached = AskArbiter([&](MirrorLink *a) { return a->GetStatus(&ar, &ap); });
    {
        Guard g(&lock_);
        mine = mine_;
    }
    if (mirror_mirror_takes_over(reached, ar, mine, yield_sent_, options_.auto_failover)) {
        TakeOverAsMirror();
        return;
    }
    Message(MIRROR_MSG_STOPPING, "Database \"" + database_ + "\": the primary is lost and the arbiter does not agree to a take-over");
    stop_reason_ = 1;
    Guard g(&recv_lock_);
    if (recv_waiters_) tsk_wake_all(&recv_waiters_);
}

// ---- the primary's shipping ----

void MirrorManager::EnableShipping() { SetFlag(M_SHIPPING); }

int MirrorManager::SendPages(const uint8_t *pages, uint32_t count, uint32_t first_id, bool urgent) {
    if (!(flags() & M_SHIPPING) || !log_ || !partner_) return 1;
    if (partner_->flags() & MirrorLink::F_DISCONNECTING) {
        ClearFlag(M_SHIPPING);
        return 1;
    }
    const uint32_t first = log_page_index(first_id);
    std::vector<uint8_t> copy(pages, pages + size_t(count) * page_size_);
    for (uint32_t i = 0; i < count; ++i)
        if (!log_->EncodeForPartner(copy.data() + size_t(i) * page_size_, first + i)) return 0;
    const bool wait = mirror_batch_waits(&async_pages_, count, page_size_, options_.synchronous(), urgent);
    int sent = ConnectLink(partner_.get()) ? partner_->SendLogPages(first, count, copy.data(), page_size_, wait) : 0;
    if (sent) return sent;
    // The partner is lost: the reaction decides whether this server goes
    // on alone; the run did not reach the mirror.
    OnPeerLost();
    return 0;
}

void MirrorManager::SendRename(const char *archive_name) {
    if (!(flags() & M_SHIPPING) || !partner_) return;
    const char *slash = strrchr(archive_name, '/');
    partner_->SendLogRename(slash ? slash + 1 : archive_name, options_.synchronous(), UINT64_MAX);
}

// ---- serving the peer ----

bool MirrorManager::Accept(MirrorServedConnection *c, const std::string &authentication, const std::string &peer) {
    if (!mirror_auth_equal(authentication, options_.authentication)) return false;
    {
        Guard g(&lock_);
        incoming_.push_back(c);
    }
    Message(MIRROR_MSG_PARTNER_LINK_UP, "Database \"" + database_ + "\": the partner " + peer + " connected");
    return true;
}

void MirrorManager::Dropped(MirrorServedConnection *c) {
    bool pushed_to_us = false;
    {
        Guard g(&lock_);
        for (size_t i = 0; i < incoming_.size(); ++i)
            if (incoming_[i] == c) {
                incoming_.erase(incoming_.begin() + long(i));
                pushed_to_us = c->owner_slot != nullptr;
                break;
            }
    }
    // The primary that pushed pages to this mirror is gone.
    if (pushed_to_us && !(flags() & M_STOP) && !hooks_.shutting_down()) OnPeerLost();
}

int MirrorManager::ServeGetLogPages(const std::vector<MirrorUnit> &request, MirrorWire *reply) {
    if (int e = mirror_check_payload(request, 4)) return e;
    Guard reading(&read_lock_);
    uint32_t count = mirror_get32(request[0].data.data());
    if (count > kBatchPages) count = kBatchPages;
    uint32_t n = 0, result = MIRROR_PAGES_FOLLOW;
    const uint32_t first = next_page_;
    if (log_ && Role() == MIRROR_ROLE_PRIMARY && count > 0) {
        if (first > log_->CurrentPage(0, nullptr)) {
            result = MIRROR_PAGES_AHEAD;
        } else {
            uint32_t flag = 0;
            uint16_t used = partner_used_;
            bool failed = false;
            n = log_->ReadPagesForPartner(page_buffer_.data(), count, first, &flag, &used, &failed);
            // A page that could not be read fails the request: nothing of
            // the run is sent, and the mirror asks again.
            if (failed) return LOG_ENTRY_IO;
            if (n == 0) {
                result = MIRROR_PAGES_CAUGHT_UP;
            } else if (flag) {
                next_page_ = first + n - 1;  // the page being filled goes again
                partner_used_ = used;
            } else {
                next_page_ = first + n;
                partner_used_ = 0;
            }
        }
    }
    reply->PutUnsigned(MDU_VALUE_UNSIGNED, n);
    reply->PutUnsigned(MDU_VALUE_UNSIGNED, first);
    reply->PutUnsigned(MDU_VALUE_UNSIGNED, result);
    reply->Put(MDU_VALUE_FILENAME);
    reply->PutLong(MDU_VALUE_LOG_PAGES, page_buffer_.data(), size_t(n) * page_size_);
    return 0;
}

int MirrorManager::ServeLogPages(const std::vector<MirrorUnit> &request) {
    if (int e = mirror_check_payload(request, 6)) return e;
    if (request.size() < 2 || request[1].code != MDU_VALUE_LOG_PAGES || !page_size_ ||
        request[1].data.size() % page_size_ != 0 || request[1].data.empty())
        return MIRROR_ERR_PROTOCOL;
    if (Role() != MIRROR_ROLE_MIRROR || stop_reason_ >= 0) return MIRROR_ERR_STATE;
    const uint32_t first = mirror_get32(request[0].data.data());
    const bool ack = mirror_get16(request[0].data.data() + 4) == 1;
    const uint32_t count = uint32_t(request[1].data.size() / page_size_);
    uint16_t used = 0;
    if (!log_ || !log_->StorePartnerPages(request[1].data.data(), first, count, ack && options_.synchronous(), &used)) {
        Message(MIRROR_MSG_DIVERGED, "Database \"" + database_ + "\": the primary's log pages do not fit this log");
        stop_reason_ = 2;
        return MIRROR_ERR_STATE;
    }
    Guard g(&recv_lock_);
    if (first + count - 1 >= stored_page_) {
        stored_page_ = first + count - 1;
        stored_used_ = used;
    }
    if (recv_waiters_) tsk_wake_all(&recv_waiters_);
    return 0;
}

int MirrorManager::Serve(MirrorServedConnection *c, const std::vector<MirrorUnit> &request, MirrorWire *reply) {
    if (hooks_.shutting_down() || (flags() & M_STOP)) return MIRROR_ERR_STATE;
    const uint8_t code = request[0].code;
    // A partner that decided first asks for the log before this server has
    // finished its own decision, or while its database, having taken over,
    // starts again: those requests wait for it (30 s at most).
    if (code == MDU_OPEN_LOG || code == MDU_GET_LOG_PAGES || code == MDU_PUSH_LOG_PAGES || code == MDU_LOG_PAGES)
        WaitDecided(kDecisionWaitMs);
    switch (code) {
    case MDU_GET_STATUS: {
        MirrorStateRecord r;
        if (store_) store_->Read(database_.c_str(), c->peer_name.c_str(), &r, false);
        {
            Guard g(&lock_);
            if (mine_.yielding) r.role = MIRROR_ROLE_PRIMARY;
            r.synchronous = mine_.synchronous;
            r.full_page = mine_.full_page;
        }
        uint8_t block[kMirrorStatusSize];
        mirror_status_encode(r, MyPosition(), block);
        reply->Put(MDU_VALUE_STATUS, block, sizeof block);
        return 0;
    }
    case MDU_SET_STATUS: {
        if (request[0].data.size() != kMirrorStatusSize) return MIRROR_ERR_PROTOCOL;
        MirrorStateRecord r;
        MirrorPosition ignored;
        mirror_status_decode(request[0].data.data(), &r, &ignored);
        if (store_ && !store_->Write(database_.c_str(), c->peer_name.c_str(), r, false)) return MIRROR_ERR_STATE;
        return 0;
    }
    case MDU_OPEN_LOG: {
        if (int e = mirror_check_payload(request, 12)) return e;
        const uint8_t *d = request[0].data.data();
        const uint64_t offset = uint64_t(mirror_get32(d + 4)) << 32 | mirror_get32(d);
        if (!log_ || Role() != MIRROR_ROLE_PRIMARY) return MIRROR_ERR_STATE;
        if (offset > log_->start_offset()) return MIRROR_ERR_AHEAD;
        // Older log files are not kept for the mirror here.
        if (offset < log_->start_offset()) return MIRROR_ERR_STATE;
        Guard reading(&read_lock_);
        next_page_ = mirror_get32(d + 8) ? mirror_get32(d + 8) : 1;
        partner_used_ = 0;
        return 0;
    }
    case MDU_GET_LOG_PAGES: return ServeGetLogPages(request, reply);
    case MDU_PUSH_LOG_PAGES: {
        if (Role() != MIRROR_ROLE_PRIMARY) return MIRROR_ERR_STATE;
        // The outgoing link the pages go out on.
        if (!ConnectLink(partner_.get())) return MIRROR_ERR_STATE;
        EnableShipping();
        Guard reading(&read_lock_);
        // What was written between the mirror's last pull and now goes out
        // before the answer: every later run is shipped by the writer. A
        // page sent twice is stored once, the longer copy kept. The pages
        // sent here end at the page being filled now, so that writers that
        // never pause cannot hold the answer back; a page filled since
        // that the catch-up's reading writes into the file is shipped by
        // that write, as a writer's flush ships it.
        const uint32_t end = log_->CurrentPage(0, nullptr);
        while (next_page_ <= end) {
            uint32_t flag = 0;
            uint16_t used = partner_used_;
            bool failed = false;
            const uint32_t first = next_page_;
            const uint32_t want = end - first + 1 < kBatchPages ? end - first + 1 : kBatchPages;
            const uint32_t n = log_->ReadPagesForPartner(page_buffer_.data(), want, first, &flag, &used, &failed);
            if (failed) return LOG_ENTRY_IO;
            if (n == 0) break;
            if (!partner_->SendLogPages(first, n, page_buffer_.data(), page_size_, true)) return MIRROR_ERR_STATE;
            next_page_ = flag ? first + n - 1 : first + n;
            partner_used_ = flag ? used : 0;
            if (flag) break;
        }
        if (options_.synchronous()) {
            Guard g(&lock_);
            mine_.state = MIRROR_STATE_SYNCHRONIZED;
        }
        WriteState(false);
        return 0;
    }
    case MDU_LOG_PAGES: {
        c->owner_slot = this;  // this connection carries the primary's pushes
        return ServeLogPages(request);
    }
    case MDU_LOG_RENAME: {
        // The name is the primary's; only a plain name within the log
        // directory is taken.
        const std::string name = request[0].text();
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
            name.find("..") != std::string::npos) {
            c->drop = true;
            return MIRROR_ERR_RENAME;
        }
        if (request.size() < 2 || request[1].code != MDU_VALUE_LOG_POS || request[1].data.size() != 8)
            return MIRROR_ERR_PROTOCOL;
        // Applying a rename on the mirror is not built: it is refused.
        return MIRROR_ERR_RENAME;
    }
    case MDU_REQUEST_YIELD: {
        if (int e = mirror_check_payload(request, 8)) return e;
        if (Role() != MIRROR_ROLE_PRIMARY || options_.preferred) return MIRROR_ERR_STATE;
        const uint32_t page = mirror_get32(request[0].data.data());
        const uint16_t offset = uint16_t(mirror_get32(request[0].data.data() + 4));
        const MirrorPosition mine = MyPosition();
        if (page == mine.page && offset == mine.in_page && hooks_.connection_count() == 0 &&
            hooks_.database_running()) {
            Message(MIRROR_MSG_STOPPING, "Database \"" + database_ + "\": yielding the primary role to the preferred partner");
            {
                Guard g(&lock_);
                mine_.yielding = 1;
            }
            WriteState(false);
            // The mirror hears the agreement before this server stops and
            // starts the database again (it comes back as the mirror).
            c->after_reply = [this] {
                if (hooks_.restart_database) hooks_.restart_database();
                else if (hooks_.stop_database) hooks_.stop_database();
            };
            return 0;
        }
        // A stale position: the log is made durable so that a later
        // request can match.
        if (log_) log_->FlushDurable();
        return MIRROR_ERR_STATE;
    }
    case MDU_MARK_AS_PREFERRED: preferred_marked_ = true; return 0;
    default: return MIRROR_ERR_PROTOCOL;
    }
}
