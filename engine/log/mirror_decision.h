// The decisions of a mirrored database's partners, kept apart from the
// links so that every case can be fed to them directly: the start-up
// decision on the role (one round every 250 ms with the answers of the
// partner and the arbiter), and what a running partner does when it loses
// its peer.
//
// Answers of a peer are roles as that peer's records give them to the
// asking server: 0 unknown, 1 the peer was not reached, 2 primary, 3
// mirror. A partner that is not reached, or an arbiter that is not
// configured, can never make a server primary on its own: a partner
// unreachable needs the arbiter's agreement held for five seconds, and
// only Force overrides that (and warns at every start that uses it).
#pragma once
#include <stdint.h>

#include <string>

#include "engine/log/mirror_state.h"

// A log position: the log file's 64-bit offset (two words), the page
// number in the log and the offset within the page.
struct MirrorPosition {
    uint32_t offset_low = 0, offset_high = 0;
    uint32_t page = 0;
    uint16_t in_page = 0;
    bool valid = false;
};
// -1, 0 or 1: unsigned, high word of the offset first, then the low word,
// the page, the offset within the page.
int mirror_position_compare(const MirrorPosition &a, const MirrorPosition &b);

// What one round of the start-up decision saw.
struct RoleRound {
    int partner = MIRROR_ROLE_UNDETERMINED;  // the role the partner gives this server
    MirrorStateRecord partner_record;        // the partner's answer (when reached)
    MirrorPosition partner_position;
    std::string partner_name;                // empty when it did not say
    int arbiter = MIRROR_ROLE_UNKNOWN;       // 0 without an arbiter
    MirrorStateRecord arbiter_record;
    uint64_t now_ms = 0;
    bool shutting_down = false;
    bool forced = false;  // a forced start was asked for since the decision began
};

enum RoleStepKind { ROLE_WAIT, ROLE_DECIDED, ROLE_GIVE_UP };
struct RoleAnswer {
    RoleStepKind kind = ROLE_WAIT;
    int role = MIRROR_ROLE_UNKNOWN;  // when decided
    bool write_state = false;        // the record changed and is to be written now
    int message = 0;                 // 14844 or 14714, printed once, or 0
};

enum : int { MIRROR_MSG_NO_ARBITER = 14844, MIRROR_MSG_WAITING = 14714 };
enum : uint32_t {
    MIRROR_DECIDE_STEP_MS = 250,
    MIRROR_TAKEOVER_HOLD_MS = 5000,
    MIRROR_WAIT_MESSAGE_MS = 5000,
    MIRROR_YIELD_MS = 30000,
};

struct RoleSettings {
    std::string my_name;
    MirrorPosition my_position;
    bool force = false;
    bool auto_failover = false;
    uint64_t start_ms = 0;
};

class RoleDecider {
public:
    // mine: the record read from the state file when the manager was made.
    RoleDecider(const MirrorStateRecord &mine, const RoleSettings &settings);

    RoleAnswer Step(const RoleRound &round);

    // The record to write: after a take-over, and once decided (role,
    // yielding cleared, the largest sequence seen).
    const MirrorStateRecord &mine() const { return mine_; }
    uint64_t largest_sequence() const { return largest_; }

private:
    bool ArbiterAgreesToTakeOver(const RoleRound &r) const;
    RoleAnswer Decide(int role);
    RoleAnswer TakeOver();

    MirrorStateRecord mine_;
    RoleSettings settings_;
    uint64_t largest_;
    uint64_t hold_since_ = 0;
    bool holding_ = false;
    bool took_over_ = false;
    bool message_done_ = false;
};

// A primary that lost its partner: true when it keeps serving (the partner
// could be reached again, or the arbiter agrees), false when it stops.
// With the arbiter alone the sequence grows by one (in *record).
bool mirror_primary_keeps_serving(bool partner_reconnected, bool arbiter_reached, MirrorStateRecord *record);

// A mirror that lost its primary takes over only when the arbiter is
// reached and reports this server's sequence and state, and that state is
// synchronized, or the mode is asynchronous with a yield requested or
// automatic failover on.
bool mirror_mirror_takes_over(bool arbiter_reached, const MirrorStateRecord &arbiter_record,
                              const MirrorStateRecord &mine, bool yield_requested, bool auto_failover);

// Orders two server names as the decision does: ASCII letters folded.
int mirror_name_compare(const std::string &a, const std::string &b);

// Whether the primary waits for the mirror's answer to a batch of count
// pages: always in synchronous mode and for an urgent batch; otherwise on
// the batch that brings the pages sent without an answer (*unanswered) to
// 10 MB worth of pages or more, which then counts from 0 again.
bool mirror_batch_waits(uint64_t *unanswered, uint32_t count, uint32_t page_size, bool synchronous, bool urgent);
