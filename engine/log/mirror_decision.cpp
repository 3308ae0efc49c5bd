// The start-up role decision and the reactions to a lost peer.
#include "engine/log/mirror_decision.h"

// Joining the words makes the high one dominate: high 1, low 0 is beyond high 0, low 0xFFFFFFFF.
// The valid flag is not looked at, so callers check it themselves.
int mirror_position_compare(const MirrorPosition &a, const MirrorPosition &b) {
    const uint64_t ao = uint64_t(a.offset_high) << 32 | a.offset_low;
    const uint64_t bo = uint64_t(b.offset_high) << 32 | b.offset_low;
    if (ao != bo) return ao < bo ? -1 : 1;
    if (a.page != b.page) return a.page < b.page ? -1 : 1;
    if (a.in_page != b.in_page) return a.in_page < b.in_page ? -1 : 1;
    return 0;
}

// Bytes compare as unsigned, so those above 127 sort after ASCII. When one name is a prefix of the
// other the shorter comes first: "srv" against "SRV2" gives -1.
int mirror_name_compare(const std::string &a, const std::string &b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = uint8_t(x + 32);
        if (y >= 'A' && y <= 'Z') y = uint8_t(y + 32);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

RoleDecider::RoleDecider(const MirrorStateRecord &mine, const RoleSettings &settings)
    : mine_(mine), settings_(settings), largest_(mine.sequence) {}

// The arbiter's sequence may lag behind this server's but not exceed it: with 7 here, a recorded 6
// or 7 passes, while 8 means that something newer happened without this server.
bool RoleDecider::ArbiterAgreesToTakeOver(const RoleRound &r) const {
    if (r.arbiter != MIRROR_ROLE_MIRROR || r.partner != MIRROR_ROLE_UNDETERMINED) return false;
    const MirrorStateRecord &a = r.arbiter_record;
    const bool state_ok = a.state == MIRROR_STATE_SYNCHRONIZED ||
                          (a.state == MIRROR_STATE_SYNCHRONIZING && mine_.synchronous == 0 && settings_.auto_failover);
    return state_ok && a.sequence <= mine_.sequence && a.state == mine_.state;
}

// The new sequence exceeds all seen so far: with 5 here and 7 from a peer it becomes 8. The
// answer's kind stays ROLE_WAIT with write_state set, so rounds go on until the arbiter reports
// this server as primary.
RoleAnswer RoleDecider::TakeOver() {
    mine_.sequence = (largest_ > mine_.sequence ? largest_ : mine_.sequence) + 1;
    if (mine_.sequence > largest_) largest_ = mine_.sequence;
    mine_.role = MIRROR_ROLE_PRIMARY;
    mine_.state = MIRROR_STATE_SYNCHRONIZING;
    took_over_ = true;
    RoleAnswer a;
    a.write_state = true;
    return a;
}

RoleAnswer RoleDecider::Decide(int role) {
    mine_.role = role;
    mine_.yielding = 0;
    if (largest_ > mine_.sequence) mine_.sequence = largest_;
    mirror_state_describe(&mine_);
    RoleAnswer a;
    a.kind = ROLE_DECIDED;
    a.role = role;
    a.write_state = true;
    return a;
}

// Tests run from strongest evidence to weakest, and the first that settles the role returns. The
// round is copied because a yielding server blanks the answers in it.
RoleAnswer RoleDecider::Step(const RoleRound &in) {
    RoleRound r = in;
    const bool partner_answered = r.partner != MIRROR_ROLE_UNDETERMINED;
    const bool arbiter_answered = r.arbiter != MIRROR_ROLE_UNKNOWN && r.arbiter != MIRROR_ROLE_UNDETERMINED;
    // Done before any decision, since both Decide and TakeOver take their sequence from largest_.
    if (partner_answered && r.partner_record.sequence > largest_) largest_ = r.partner_record.sequence;
    if (arbiter_answered && r.arbiter_record.sequence > largest_) largest_ = r.arbiter_record.sequence;

    // After this server took over with the arbiter's agreement, the
    // arbiter's record of it as primary settles the decision.
    if (took_over_ && r.arbiter == MIRROR_ROLE_PRIMARY) return Decide(MIRROR_ROLE_PRIMARY);

    int my_role = mine_.role;
    bool skip_agreement = false;
    if (mine_.yielding) {
        if (r.now_ms - settings_.start_ms < MIRROR_YIELD_MS) {
            // Giving the role away: only the partner taking it ends the wait.
            if (r.partner == MIRROR_ROLE_MIRROR) return Decide(MIRROR_ROLE_MIRROR);
            // Blanking both answers makes every rule below fail, so short of a forced start the
            // round ends in waiting or giving up.
            r.partner = MIRROR_ROLE_UNDETERMINED;
            r.arbiter = MIRROR_ROLE_UNDETERMINED;
            my_role = MIRROR_ROLE_MIRROR;
            skip_agreement = true;
        } else {
            // The time to yield is over. The answers were not blanked, so the ordinary rules
            // already apply in this same round.
            mine_.yielding = 0;
        }
    }

    if (!skip_agreement && !took_over_) {
        int agreed = -1;
        // A peer's answer is the role it gives this server, so equality means agreement, not a
        // conflict of two primaries. Two equal unknown answers also match here, and the test below
        // discards them.
        if (r.partner == my_role) agreed = my_role;
        else if (r.partner == r.arbiter && (r.partner == MIRROR_ROLE_PRIMARY || r.partner == MIRROR_ROLE_MIRROR))
            agreed = r.partner;
        if (agreed == MIRROR_ROLE_PRIMARY || agreed == MIRROR_ROLE_MIRROR) return Decide(agreed);
    }

    if (!took_over_) {
        // a. The partner is not reached and the arbiter holds this server
        // as an up-to-date mirror: take over once that held for 5 s.
        if (ArbiterAgreesToTakeOver(r)) {
            // The first agreeing round only starts the clock: begun at 1000 ms, the take-over
            // comes in the first round at 6000 ms or later. One round without agreement clears
            // holding_, and the five seconds start anew.
            if (!holding_) {
                holding_ = true;
                hold_since_ = r.now_ms;
            } else if (r.now_ms - hold_since_ >= MIRROR_TAKEOVER_HOLD_MS) {
                return TakeOver();
            }
        } else {
            holding_ = false;
            // A mirror confirmed only by the arbiter, with its partner unreachable, matches here
            // but decides nothing and keeps waiting.
            if (my_role == r.arbiter) {
                // b.
                if (my_role == MIRROR_ROLE_PRIMARY ||
                    (my_role == MIRROR_ROLE_MIRROR && r.partner != MIRROR_ROLE_UNDETERMINED))
                    return Decide(my_role);
            } else if (r.partner == MIRROR_ROLE_MIRROR && r.partner_record.sequence > mine_.sequence) {
                // c.
                return Decide(MIRROR_ROLE_MIRROR);
            } else if (r.partner != MIRROR_ROLE_UNDETERMINED && r.partner != MIRROR_ROLE_PRIMARY &&
                       my_role == MIRROR_ROLE_PRIMARY && r.partner_position.valid) {
                // d. Both hold themselves primary or unknown: the longer log
                // wins, then the fresher state, then the names.
                const int c = mirror_position_compare(settings_.my_position, r.partner_position);
                // A positive result means that this server's log reaches further, for example page
                // 120 against 118 at equal offsets.
                if (c > 0) return Decide(MIRROR_ROLE_PRIMARY);
                if (c < 0) return Decide(MIRROR_ROLE_MIRROR);
                if (r.partner == MIRROR_ROLE_MIRROR && r.partner_record.sequence == mine_.sequence &&
                    mine_.state == MIRROR_STATE_SYNCHRONIZED && r.partner_record.state == MIRROR_STATE_SYNCHRONIZING)
                    return Decide(MIRROR_ROLE_MIRROR);
                if (!r.partner_name.empty()) {
                    // The partner compares the same names the other way round, so the two reach
                    // opposite roles: "alpha" becomes primary and "beta" mirror. Names equal apart
                    // from case settle nothing.
                    const int n = mirror_name_compare(settings_.my_name, r.partner_name);
                    if (n < 0) return Decide(MIRROR_ROLE_PRIMARY);
                    if (n > 0) return Decide(MIRROR_ROLE_MIRROR);
                }
            }
        }
    }

    // Reached only when nothing above decided, so a mirror role already agreed wins over force.
    // TakeOver is called for its sequence increase and its answer is dropped; after an earlier
    // take-over the sequence is not raised again.
    if (settings_.force || r.forced) {
        if (!took_over_) TakeOver();
        return Decide(MIRROR_ROLE_PRIMARY);
    }
    RoleAnswer wait;
    if (r.shutting_down) {
        wait.kind = ROLE_GIVE_UP;
        return wait;
    }
    if (!message_done_ && !took_over_ && r.now_ms - settings_.start_ms >= MIRROR_WAIT_MESSAGE_MS) {
        message_done_ = true;
        // Reads the untouched input, because r.arbiter may have been blanked while yielding and
        // would then wrongly report an unreachable arbiter.
        wait.message = in.arbiter == MIRROR_ROLE_UNDETERMINED ? MIRROR_MSG_NO_ARBITER : MIRROR_MSG_WAITING;
    }
    return wait;
}

// The state becomes synchronizing even when the result is false. Raising the sequence, say from 7
// to 8, makes a mirror still at 7 fail the equality test of mirror_mirror_takes_over once the
// arbiter has recorded 8.
bool mirror_primary_keeps_serving(bool partner_reconnected, bool arbiter_reached, MirrorStateRecord *record) {
    record->state = MIRROR_STATE_SYNCHRONIZING;
    if (partner_reconnected) return true;
    if (!arbiter_reached) return false;
    record->sequence += 1;
    return true;
}

bool mirror_mirror_takes_over(bool arbiter_reached, const MirrorStateRecord &arbiter_record,
                              const MirrorStateRecord &mine, bool yield_requested, bool auto_failover) {
    if (!arbiter_reached) return false;
    // Equality is required here, stricter than the start-up rule, which also accepts an older
    // sequence at the arbiter.
    if (arbiter_record.sequence != mine.sequence || arbiter_record.state != mine.state) return false;
    if (mine.state == MIRROR_STATE_SYNCHRONIZED) return true;
    return mine.synchronous == 0 && (yield_requested || auto_failover);
}

bool mirror_batch_waits(uint64_t *unanswered, uint32_t count, uint32_t page_size, bool synchronous, bool urgent) {
    bool wait = synchronous || urgent;
    if (!wait) {
        *unanswered += count;
        // With 4096-byte pages the limit is 2560: at 2500 unanswered, a batch of 60 waits and one
        // of 59 does not. A page size of 0 skips the division and never waits here.
        wait = page_size != 0 && *unanswered >= 0xA00000u / page_size;
    }
    // Also reached by synchronous and urgent batches, so any wait restarts the count.
    if (wait) *unanswered = 0;
    return wait;
}
