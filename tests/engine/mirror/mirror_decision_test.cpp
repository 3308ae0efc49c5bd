// The start-up role decision, round by round, as a table of cases: the
// partners agreeing, the arbiter and partner agreeing, the arbiter's
// agreement to take over held for five seconds (and not given while
// synchronizing in synchronous mode), the partner's fresher sequence, the
// longer log, the names, Force, yielding, shutting down and the waiting
// messages; then the reactions to a lost peer.
#include <gtest/gtest.h>

#include "engine/log/mirror_decision.h"

namespace {

// With the last two arguments left out, the record describes a synchronized pair in synchronous
// mode, so a table row spells out state or mode just where the case depends on it.
MirrorStateRecord rec(int role, uint64_t seq, int state = MIRROR_STATE_SYNCHRONIZED, int synchronous = 1) {
    MirrorStateRecord r;
    r.role = role;
    r.sequence = seq;
    r.state = state;
    r.synchronous = synchronous;
    return r;
}

// The arguments run from most to least significant, the order the position comparison follows. The
// position is marked valid here; a case that passes {} instead keeps the type's own default.
MirrorPosition pos(uint32_t high, uint32_t low, uint32_t page, uint16_t in_page) {
    MirrorPosition p;
    p.offset_high = high;
    p.offset_low = low;
    p.page = page;
    p.in_page = in_page;
    p.valid = true;
    return p;
}

// One call of Step and the answer expected from it. at_ms is an absolute time handed over as
// now_ms, not a delay since the round before. The role is compared only when the kind is
// ROLE_DECIDED, so waiting rounds carry 0. write and message are compared in all rounds: leaving
// them out asserts that no write is due and no message is given.
struct Round {
    uint64_t at_ms;
    int partner, arbiter;
    RoleStepKind kind;
    int role;            // when decided
    bool write = false;  // a state write is due
    int message = 0;
};

// The records, position and name stay fixed for the whole case; from round to round only the time
// and the two reported roles change. final_sequence is what this server's own record must hold
// after the last round, so it shows whether a take-over was counted.
struct Case {
    const char *what;
    MirrorStateRecord mine;
    RoleSettings settings;
    MirrorStateRecord partner_record, arbiter_record;
    MirrorPosition partner_position;
    const char *partner_name;
    std::vector<Round> rounds;
    uint64_t final_sequence;
};

// One decider lives through all rounds of a case, because the five-second hold, the yield limit
// and the messages given once depend on what earlier rounds saw.
TEST(RoleDecision, CasesRoundByRound) {
    RoleSettings plain;
    plain.my_name = "bravo";
    // The log-length and name cases are built around this position and the name bravo. A partner
    // at page 6, offset 900 is behind page 7, offset 100, while one with high word 1 is ahead in
    // spite of its low word 0.
    plain.my_position = pos(0, 4096, 7, 100);
    RoleSettings forced = plain;
    forced.force = true;
    RoleSettings afo = plain;
    afo.auto_failover = true;
    MirrorStateRecord yielding = rec(MIRROR_ROLE_PRIMARY, 4);
    yielding.yielding = 1;
    // U stands for a peer that was not reached in the round, N for one that was reached but
    // reports no role of its own. The difference matters: with matching records, N from the
    // partner lets this server become mirror at once, while U starts the hold.
    const int U = MIRROR_ROLE_UNDETERMINED, P = MIRROR_ROLE_PRIMARY, M = MIRROR_ROLE_MIRROR, N = MIRROR_ROLE_UNKNOWN;
    // In the third case the hold runs from 0, so 4999 still waits and 5000 asks for a state write.
    // The answer remains ROLE_WAIT until the arbiter itself reports this server as primary at
    // 5500, and the sequence goes from 3 to 4. In the fourth case the arbiter is lost at 3000, so
    // the hold counts from 5000 and the write falls due at 10000, not 9999. The name cases need a
    // comparison that ignores case: by plain bytes "Charlie" would sort before "bravo" and the
    // expected role would be wrong.
    std::vector<Case> cases = {
        {"the partner agrees this server is mirror", rec(M, 3), plain, rec(M, 3), {}, {}, "alpha",
         {{0, M, N, ROLE_DECIDED, M, true}}, 3},
        {"partner and arbiter agree against my record", rec(P, 3), plain, rec(P, 4), rec(M, 4), {}, "alpha",
         {{0, M, M, ROLE_DECIDED, M, true}}, 4},
        {"arbiter agrees after 5 s with the partner gone", rec(M, 3), plain, {}, rec(M, 3), {}, "",
         {{0, U, M, ROLE_WAIT, 0},
          {250, U, M, ROLE_WAIT, 0},
          {4999, U, M, ROLE_WAIT, 0},
          {5000, U, M, ROLE_WAIT, 0, true},
          {5250, U, M, ROLE_WAIT, 0},
          {5500, U, P, ROLE_DECIDED, P, true}},
         4},
        {"the hold starts again when the arbiter was lost meanwhile", rec(M, 3), plain, rec(U, 3), rec(M, 3), {}, "",
         {{0, U, M, ROLE_WAIT, 0}, {3000, U, U, ROLE_WAIT, 0}, {5000, U, M, ROLE_WAIT, 0, false, MIRROR_MSG_WAITING},
          {9999, U, M, ROLE_WAIT, 0}, {10000, U, M, ROLE_WAIT, 0, true}},
         4},
        {"synchronizing in synchronous mode never takes over", rec(M, 3, MIRROR_STATE_SYNCHRONIZING), plain, {},
         rec(M, 3, MIRROR_STATE_SYNCHRONIZING), {}, "",
         {{0, U, M, ROLE_WAIT, 0}, {6000, U, M, ROLE_WAIT, 0, false, MIRROR_MSG_WAITING}, {12000, U, M, ROLE_WAIT, 0}},
         3},
        {"asynchronous with failover takes over while synchronizing",
         rec(M, 3, MIRROR_STATE_SYNCHRONIZING, 0), afo, {}, rec(M, 3, MIRROR_STATE_SYNCHRONIZING, 0), {}, "",
         {{0, U, M, ROLE_WAIT, 0}, {5000, U, M, ROLE_WAIT, 0, true}, {5250, U, P, ROLE_DECIDED, P, true}}, 4},
        {"the arbiter's newer sequence refuses the take-over", rec(M, 3), plain, {}, rec(M, 5), {}, "",
         {{0, U, M, ROLE_WAIT, 0}, {6000, U, M, ROLE_WAIT, 0, false, MIRROR_MSG_WAITING}}, 3},
        {"my record matches the arbiter with the partner reached", rec(M, 3), plain, rec(N, 3), rec(M, 3), {}, "",
         {{0, N, M, ROLE_DECIDED, M, true}}, 3},
        {"a mirror's record and the arbiter's keep waiting while the partner is gone", rec(M, 3), plain, {},
         rec(M, 4, MIRROR_STATE_SYNCHRONIZING), {}, "", {{0, U, M, ROLE_WAIT, 0}}, 3},
        {"primary by my record and the arbiter's", rec(P, 3), plain, {}, rec(P, 3), {}, "",
         {{0, U, P, ROLE_DECIDED, P, true}}, 3},
        {"the partner's newer sequence makes this server mirror", rec(P, 3), plain, rec(M, 6), {}, {}, "",
         {{0, M, N, ROLE_DECIDED, M, true}}, 6},
        {"my longer log makes this server primary", rec(P, 3), plain, rec(P, 3), {}, pos(0, 4096, 6, 900), "alpha",
         {{0, N, N, ROLE_DECIDED, P, true}}, 3},
        {"the partner's longer log (high word first)", rec(P, 3), plain, rec(P, 3), {}, pos(1, 0, 1, 20), "zulu",
         {{0, N, N, ROLE_DECIDED, M, true}}, 3},
        {"equal logs: the name sorting first is primary", rec(P, 1, MIRROR_STATE_SYNCHRONIZING), plain,
         rec(P, 1, MIRROR_STATE_SYNCHRONIZING), {}, pos(0, 4096, 7, 100), "ALPHA", {{0, N, N, ROLE_DECIDED, M, true}},
         1},
        {"equal logs: this name sorts first", rec(P, 1, MIRROR_STATE_SYNCHRONIZING), plain,
         rec(P, 1, MIRROR_STATE_SYNCHRONIZING), {}, pos(0, 4096, 7, 100), "Charlie",
         {{0, N, N, ROLE_DECIDED, P, true}}, 1},
        {"equal logs, I was synchronized and the partner still synchronizing", rec(P, 3), plain,
         rec(M, 3, MIRROR_STATE_SYNCHRONIZING), {}, pos(0, 4096, 7, 100), "zulu", {{0, M, N, ROLE_DECIDED, M, true}},
         3},
        {"nobody reached: wait and say so once", rec(P, 3), plain, {}, {}, {}, "",
         {{0, U, U, ROLE_WAIT, 0}, {5000, U, U, ROLE_WAIT, 0, false, MIRROR_MSG_NO_ARBITER}, {9000, U, U, ROLE_WAIT, 0}},
         3},
        {"Force starts as primary when nothing agrees", rec(M, 3), forced, {}, {}, {}, "",
         {{0, U, U, ROLE_DECIDED, P, true}}, 4},
        {"yielding waits for the partner to take the role", yielding, plain, rec(P, 4), rec(P, 4), {}, "alpha",
         {{0, P, P, ROLE_WAIT, 0}, {1000, M, P, ROLE_DECIDED, M, true}}, 4},
        {"a yield given up after 30 s", yielding, plain, rec(P, 4), rec(P, 4), {}, "alpha",
         {{0, P, P, ROLE_WAIT, 0}, {30000, P, P, ROLE_DECIDED, P, true}}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RoleDecider d(c.mine, c.settings);
        for (const Round &r : c.rounds) {
            SCOPED_TRACE(r.at_ms);
            RoleRound in;
            in.now_ms = r.at_ms;
            in.partner = r.partner;
            in.partner_record = c.partner_record;
            in.partner_position = c.partner_position;
            in.partner_name = c.partner_name;
            in.arbiter = r.arbiter;
            in.arbiter_record = c.arbiter_record;
            RoleAnswer a = d.Step(in);
            EXPECT_EQ(r.kind, a.kind);
            if (r.kind == ROLE_DECIDED) {
                EXPECT_EQ(r.role, a.role);
            }
            // This also catches a write asked for twice: after the one at 5000 ms, the round at
            // 5250 expects none.
            EXPECT_EQ(r.write, a.write_state);
            EXPECT_EQ(r.message, a.message);
        }
        EXPECT_EQ(c.final_sequence, d.mine().sequence);
        // The decision must also reach the decider's own record. The yielding check matters for
        // the two cases that start with yielding set to 1, one ending as mirror and one as
        // primary.
        if (c.rounds.back().kind == ROLE_DECIDED) {
            EXPECT_EQ(c.rounds.back().role, d.mine().role);
            EXPECT_EQ(0, d.mine().yielding);
        }
    }
}

TEST(RoleDecision, ShuttingDownGivesUpAndForceTakesOverOnce) {
    RoleSettings s;
    RoleDecider d(rec(MIRROR_ROLE_MIRROR, 3), s);
    RoleRound r;
    r.shutting_down = true;
    EXPECT_EQ(ROLE_GIVE_UP, d.Step(r).kind);
    s.force = true;
    // Own sequence 8 and the partner's 11 give 12, the larger plus one. Counting from the own
    // record alone would give 9, below what the partner already holds.
    RoleDecider f(rec(MIRROR_ROLE_MIRROR, 8), s);
    RoleRound seen;
    seen.partner = MIRROR_ROLE_UNKNOWN;
    seen.partner_record = rec(MIRROR_ROLE_PRIMARY, 11);
    RoleAnswer a = f.Step(seen);
    EXPECT_EQ(ROLE_DECIDED, a.kind);
    EXPECT_EQ(MIRROR_ROLE_PRIMARY, a.role);
    EXPECT_EQ(12u, f.mine().sequence) << "the take-over counts past the largest sequence seen";
}

// One record runs through the three calls, so their order matters: the first leaves the sequence
// at 5 and moves the state to synchronizing, and the second raises that same 5 to 6.
TEST(PeerLost, PrimaryAndMirrorReactions) {
    MirrorStateRecord r = rec(MIRROR_ROLE_PRIMARY, 5);
    EXPECT_TRUE(mirror_primary_keeps_serving(true, false, &r));
    EXPECT_EQ(5u, r.sequence);
    EXPECT_EQ(MIRROR_STATE_SYNCHRONIZING, r.state);
    EXPECT_TRUE(mirror_primary_keeps_serving(false, true, &r));
    EXPECT_EQ(6u, r.sequence);
    EXPECT_FALSE(mirror_primary_keeps_serving(false, false, &r)) << "neither partner nor arbiter: stop";
    // The first row is the plain take-over, and the next three each break one condition of it. In
    // the synchronizing rows the mode decides first: synchronous refuses even with yield and
    // failover both set, while asynchronous needs one of the two.
    struct Case {
        const char *what;
        bool reached;
        MirrorStateRecord arbiter, mine;
        bool yield, afo, takes;
    } cases[] = {
        {"synchronized and agreed", true, rec(3, 4), rec(3, 4), false, false, true},
        {"arbiter not reached", false, rec(3, 4), rec(3, 4), false, false, false},
        {"arbiter holds another sequence", true, rec(3, 5), rec(3, 4), false, false, false},
        {"arbiter holds another state", true, rec(3, 4, 1), rec(3, 4), false, false, false},
        {"synchronizing, synchronous", true, rec(3, 4, 1), rec(3, 4, 1), true, true, false},
        {"synchronizing, asynchronous, failover on", true, rec(3, 4, 1, 0), rec(3, 4, 1, 0), false, true, true},
        {"synchronizing, asynchronous, yield asked", true, rec(3, 4, 1, 0), rec(3, 4, 1, 0), true, false, true},
        {"synchronizing, asynchronous, neither", true, rec(3, 4, 1, 0), rec(3, 4, 1, 0), false, false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.takes, mirror_mirror_takes_over(c.reached, c.arbiter, c.mine, c.yield, c.afo)) << c.what;
}

// Each position pair sets a larger higher field against larger lower ones: high word 1 beats a
// full low word, and page 3 at offset 0 beats page 2 at offset 4000. For names, case is ignored
// and a prefix sorts before the longer name.
TEST(RoleDecision, PositionAndNameOrder) {
    EXPECT_LT(mirror_position_compare(pos(0, 0xFFFFFFFF, 9, 9), pos(1, 0, 0, 0)), 0);
    EXPECT_GT(mirror_position_compare(pos(0, 5, 3, 0), pos(0, 5, 2, 4000)), 0);
    EXPECT_EQ(0, mirror_position_compare(pos(2, 5, 3, 7), pos(2, 5, 3, 7)));
    EXPECT_EQ(0, mirror_name_compare("Server_A", "server_a"));
    EXPECT_LT(mirror_name_compare("a", "ab"), 0);
    EXPECT_LT(mirror_name_compare("ALPHA", "bravo"), 0);
}

// Asynchronous mode with 4096-byte pages: the batch that brings the pages
// sent without an answer to 2560 or more waits, and counting starts again.
TEST(BatchWaits, AsynchronousAnswersEvery10MB) {
    uint64_t unanswered = 0;
    int waited_at = -1, waits = 0;
    // 80 batches of 64 pages are 5120 pages, twice the limit, so the waits fall on batches 40 and
    // 80 and the count ends at 0.
    for (int batch = 1; batch <= 80; ++batch) {
        if (mirror_batch_waits(&unanswered, 64, 4096, false, false)) {
            ++waits;
            if (waited_at < 0) waited_at = batch;
        }
    }
    EXPECT_EQ(40, waited_at) << "40 batches of 64 pages are 2560 pages";
    EXPECT_EQ(2, waits);
    EXPECT_EQ(0u, unanswered);
    // The limit is an amount of bytes, not pages: 2560 pages of 4096 bytes and 5120 pages of 2048
    // bytes are both 10485760 bytes. A wait sets the count to 0 whatever its cause, and an
    // overshoot is not carried on: 2500 plus 200 passes the limit by 140, yet 0 remains.
    struct Case {
        const char *what;
        uint64_t before;
        uint32_t count, page_size;
        bool synchronous, urgent, waits;
        uint64_t after;
    } cases[] = {
        {"synchronous: every batch", 5, 1, 4096, true, false, true, 0},
        {"urgent: a connection waits on it", 100, 1, 4096, false, true, true, 0},
        {"one short of 2560", 2558, 1, 4096, false, false, false, 2559},
        {"reaching 2560", 2559, 1, 4096, false, false, true, 0},
        {"passing it in one batch", 2500, 200, 4096, false, false, true, 0},
        {"2048-byte pages: 5120", 5119, 1, 2048, false, false, true, 0},
        {"2048-byte pages: not yet", 5000, 1, 2048, false, false, false, 5001},
    };
    for (const Case &c : cases) {
        // The function updates the count through its pointer, so the row's starting value is
        // copied first.
        uint64_t u = c.before;
        EXPECT_EQ(c.waits, mirror_batch_waits(&u, c.count, c.page_size, c.synchronous, c.urgent)) << c.what;
        EXPECT_EQ(c.after, u) << c.what;
    }
}

}  // namespace
