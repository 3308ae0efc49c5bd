// The request error rules as a table of raise sequences, parameter packing,
// unwinding to the error frame with destructors running, and the current
// request being per thread.
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"

namespace {

// One call to make against the current request. `kind` picks the function in the switch below;
// `entry` is its argument, except for Clear, which ignores it, so those rows pass 0.
struct Step {
    enum Kind { Raise, Clear, SetStatus, IfClear } kind;
    int entry;
};

// `cancel_reason` goes into the request before the first step runs. `expected` is checked twice:
// as the current index, and through its class as the answer of err_pending().
struct Case {
    const char *name;
    uint32_t cancel_reason;
    std::vector<Step> steps;
    int expected;
};

TEST(RequestError, FirstErrorStandsTable) {
    const Case cases[] = {
        {"first error stands", 0, {{Step::Raise, ERR_NO_MEMORY}, {Step::Raise, ERR_COMM_ERROR}}, ERR_NO_MEMORY},
        {"interrupt always taken", 0, {{Step::Raise, ERR_NO_MEMORY}, {Step::Raise, ERR_INTERRUPTED}}, ERR_INTERRUPTED},
        {"error after interrupt refused",
         0,
         {{Step::Raise, ERR_INTERRUPTED}, {Step::Raise, ERR_NO_MEMORY}},
         ERR_INTERRUPTED},
        {"cancel reason turns the interrupt into 99", 3, {{Step::Raise, ERR_INTERRUPTED}}, ERR_CANCELLED},
        {"a warning does not block an error",
         0,
         {{Step::Raise, WARN_BAD_CHAR_DATA}, {Step::Raise, ERR_BAD_CHAR_DATA}},
         ERR_BAD_CHAR_DATA},
        {"a warning replaces a warning",
         0,
         {{Step::Raise, WARN_BAD_CHAR_DATA}, {Step::Raise, WARN_UNMAPPABLE_CHAR}},
         WARN_UNMAPPABLE_CHAR},
        {"clearing sets success", 0, {{Step::Raise, ERR_NO_MEMORY}, {Step::Clear, 0}}, ERR_SUCCESS},
        {"after clearing the next error stands",
         0,
         {{Step::Raise, ERR_NO_MEMORY}, {Step::Clear, 0}, {Step::Raise, ERR_COMM_ERROR}},
         ERR_COMM_ERROR},
        {"set status overrides a pending error",
         0,
         {{Step::Raise, ERR_NO_MEMORY}, {Step::SetStatus, ERR_PATTERN_TOO_LONG}},
         ERR_PATTERN_TOO_LONG},
        {"set status 715 clears", 0, {{Step::Raise, ERR_NO_MEMORY}, {Step::SetStatus, ERR_SUCCESS}}, ERR_SUCCESS},
        {"if-clear only on success",
         0,
         {{Step::Raise, WARN_BAD_CHAR_DATA}, {Step::IfClear, ERR_NO_MEMORY}},
         WARN_BAD_CHAR_DATA},
        {"if-clear on success", 0, {{Step::IfClear, ERR_NO_MEMORY}}, ERR_NO_MEMORY},
    };
    for (const auto &c : cases) {
        // A fresh request per case, so no error or cancel reason leaks into the next row. It is
        // declared before the scope and therefore outlives it.
        a_request req;
        req.error.cancel_reason = c.cancel_reason;
        RequestScope scope(&req);
        for (const auto &s : c.steps) {
            switch (s.kind) {
            case Step::Raise:
                err_raise(s.entry);
                break;
            case Step::Clear:
                err_clear();
                break;
            case Step::SetStatus:
                req_set_status(s.entry);
                break;
            case Step::IfClear:
                err_raise_if_clear(s.entry);
                break;
            }
        }
        EXPECT_EQ(err_current_index(), c.expected) << c.name;
        // The pending answer is derived from the expected entry, not listed in the table. The row
        // that ends on WARN_BAD_CHAR_DATA has a nonzero-class current entry, yet must not count as
        // pending.
        EXPECT_EQ(err_pending(), err_entry_is_error(uint32_t(c.expected))) << c.name;
    }
}

TEST(RequestError, PendingFollowsTheStateClass) {
    EXPECT_FALSE(err_entry_is_error(ERR_SUCCESS));
    EXPECT_FALSE(err_entry_is_error(WARN_BAD_CHAR_DATA));
    EXPECT_FALSE(err_entry_is_error(716));  // no data (SQLCODE 100)
    EXPECT_TRUE(err_entry_is_error(ERR_INTERRUPTED));
    EXPECT_TRUE(err_entry_is_error(ERR_RUNTIME));
    EXPECT_TRUE(err_entry_is_error(100000));  // outside the table
}

TEST(RequestError, NothingIsRaisedWithoutACurrentRequest) {
    // Precondition for the rest: a request still current on this thread would take the raises
    // below and make the checks meaningless, hence ASSERT.
    ASSERT_EQ(req_current(), nullptr);
    err_raise(ERR_NO_MEMORY);
    // Even the unconditional setter has nowhere to write here, so both queries must fall back to
    // success and not pending.
    req_set_error_str(ERR_CANNOT_OPEN_FILE, "x", nullptr);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    EXPECT_FALSE(err_pending());
}

TEST(RequestError, ParametersArePackedAndCut) {
    a_request req;
    RequestScope scope(&req);
    err_raise2(ERR_FILE_ERROR, "db.log", "No such file");
    EXPECT_EQ(req.error.param_count, 2);
    EXPECT_STREQ(req_error_param(&req.error, 0), "db.log");
    EXPECT_STREQ(req_error_param(&req.error, 1), "No such file");
    // Asking for an index equal to the count gives null, not an empty string.
    EXPECT_EQ(req_error_param(&req.error, 2), nullptr);
    // Parameters lie one after another, each with its NUL: 6 + 1 + 12 + 1 = 20 bytes.
    EXPECT_EQ(req.error.param_length, strlen("db.log") + 1 + strlen("No such file") + 1);

    std::string big(500, 'p');
    req_set_error_str(ERR_CANNOT_OPEN_FILE, big.c_str(), nullptr);  // unconditional
    EXPECT_EQ(req.error.entry, uint32_t(ERR_CANNOT_OPEN_FILE));
    // The setter replaces the parameter list instead of appending to it, so the count falls from 2
    // to 1.
    EXPECT_EQ(req.error.param_count, 1);
    // The 500 characters are cut so that the terminating NUL still fits in the text buffer.
    EXPECT_EQ(strlen(req_error_param(&req.error, 0)), REQ_ERROR_TEXT_SIZE - 1);

    // ERR_CANNOT_OPEN_FILE is still pending, and err_raise4 would be refused without this clear.
    err_clear();
    err_raise4(628, "a", "b", "c", big.c_str());
    EXPECT_EQ(req.error.param_count, 4);
    EXPECT_STREQ(req_error_param(&req.error, 2), "c");
    EXPECT_EQ(strlen(req_error_param(&req.error, 3)), REQ_ERROR_TEXT_SIZE - 6 - 1);  // "a", "b", "c" and their NULs

    // The saved state has to carry the parameter text as well as the entry: after the clear drops
    // the count to 0, the restore must bring back both 628 and "a".
    a_request_error_state saved;
    req_save_error(&saved);
    err_clear();
    EXPECT_EQ(req.error.param_count, 0);
    req_restore_error(&saved);
    EXPECT_EQ(req.error.entry, 628u);
    EXPECT_STREQ(req_error_param(&req.error, 0), "a");
}

// Counts its own destructions through a pointer, which lets the test see whether unwinding ran the
// destructors of abandoned calls.
struct Guard {
    explicit Guard(int *c) : count(c) {}
    ~Guard() { ++*count; }
    int *count;
};

int g_destroyed = 0;

// Recurses down to depth 0 with one Guard per call. Only the innermost call raises and unwinds, so
// the outer calls are left through the unwind and not through their return statements.
void deep(int depth) {
    Guard g(&g_destroyed);
    if (depth > 0) {
        deep(depth - 1);
        return;
    }
    err_raise(ERR_NO_MEMORY);
    if (g_destroyed >= 0)  // always: keeps a returning path for the compiler
        req_unwind(-1);
}

TEST(RequestError, UnwindRunsDestructorsAndStopsAtTheFrame) {
    a_request req;
    RequestScope scope(&req);
    // The counter is global, so it is reset to make the exact count below independent of earlier
    // use.
    g_destroyed = 0;
    int status = req_run_under_frame([](void *) { deep(5); }, nullptr);
    // The value passed to req_unwind comes back as the result of req_run_under_frame.
    EXPECT_EQ(status, -1);
    // Depths 5, 4, 3, 2, 1 and 0 each hold one Guard, so six destructors must have run by the time
    // the frame returns.
    EXPECT_EQ(g_destroyed, 6);
    EXPECT_EQ(err_current_index(), ERR_NO_MEMORY);
    // A callback that returns normally yields 0, even though the earlier error is still pending in
    // the request.
    EXPECT_EQ(req_run_under_frame([](void *) {}, nullptr), 0);
}

TEST(RequestContext, EachThreadHasItsOwnCurrentRequest) {
    std::vector<std::thread> threads;
    // Starts at -1 so that a slot left unwritten fails the final comparison. The vector keeps its
    // size, and each thread writes only its own element.
    std::vector<int> results(4, -1);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &results] {
            EXPECT_EQ(req_current(), nullptr);
            a_request req;
            RequestScope scope(&req);
            for (int i = 0; i < 1000; ++i) {
                err_clear();
                // Neighbouring threads raise different entries, so a current request shared
                // between them would show up as a wrong result.
                err_raise(t % 2 ? ERR_NO_MEMORY : ERR_COMM_ERROR);
                // Refused because the first error is pending; if it were taken, the stored result
                // would match neither expected entry.
                err_raise(ERR_PATTERN_TOO_LONG);
            }
            results[size_t(t)] = err_current_index();
        });
    // Joining first makes the results complete before they are read, and keeps `results` alive
    // while threads still refer to it.
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(results[size_t(t)], t % 2 ? ERR_NO_MEMORY : ERR_COMM_ERROR);
}

TEST(RequestContext, ScopesNestAndRestore) {
    a_request outer, inner;
    RequestScope a(&outer);
    {
        RequestScope b(&inner);
        EXPECT_EQ(req_current(), &inner);
        // Lands in the innermost scope's request only; the outer one must still read success once
        // the scope ends.
        err_raise(ERR_NO_MEMORY);
    }
    EXPECT_EQ(req_current(), &outer);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    // The error lives in the request object, so it can still be read after its scope has gone.
    EXPECT_EQ(inner.error.entry, uint32_t(ERR_NO_MEMORY));
}

TEST(RequestError, PushedCopiesComeBackNewestFirstAndAnEmptyPopRaises) {
    a_request request;
    RequestScope scope(&request);
    err_raise1(ERR_NO_MEMORY, "first");
    req_push_error();
    // Empties the current state so that the next raise is not refused by the first error; the
    // pushed copy is unaffected.
    err_clear();
    err_raise1(ERR_COMM_ERROR, "second");
    req_push_error();
    err_clear();
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    req_pop_error();
    EXPECT_EQ(err_current_index(), ERR_COMM_ERROR);
    EXPECT_STREQ(req_error_param(&request.error, 0), "second");
    // A pop with a copy to restore overwrites the pending ERR_COMM_ERROR, unlike a raise, which
    // would be refused.
    req_pop_error();
    EXPECT_EQ(err_current_index(), ERR_NO_MEMORY);
    EXPECT_STREQ(req_error_param(&request.error, 0), "first");
    // The stack is empty now: the pop raises, but an error is pending, so
    // the first stands; after clearing, the empty pop's row is taken.
    req_pop_error();
    EXPECT_EQ(err_current_index(), ERR_NO_MEMORY);
    err_clear();
    req_pop_error();
    EXPECT_EQ(err_current_index(), ERR_ERROR_STACK_EMPTY);
    // Copies left on the stack are freed with the request.
    req_push_error();
    req_push_error();
}

TEST(RequestError, FixedRowRaisersAndUnconditionalSetters) {
    a_request request;
    RequestScope scope(&request);
    err_raise_syntax("near 'FROM'");
    EXPECT_EQ(err_current_index(), ERR_SYNTAX);
    // The stored parameter ends in a space that the caller did not pass.
    EXPECT_STREQ(req_error_param(&request.error, 0), "near 'FROM' ");
    err_raise_permission(8311, "DROP");
    EXPECT_EQ(err_current_index(), ERR_SYNTAX) << "first error stands";
    EXPECT_FALSE(err_may_raise());
    // Replaces the pending syntax error, where the permission raise above was refused.
    req_set_error_str2(ERR_COMM_ERROR, "a", "b");
    EXPECT_EQ(err_current_index(), ERR_COMM_ERROR);
    EXPECT_EQ(request.error.param_count, 2);
    EXPECT_STREQ(req_error_param(&request.error, 1), "b");
    err_clear();
    EXPECT_TRUE(err_may_raise());
    err_raise_permission(8311, "DROP");
    EXPECT_EQ(err_current_index(), ERR_PERMISSION);
    // Refused as well: the variant that takes a message obeys the same first-error rule, so
    // ERR_PERMISSION stands.
    err_raise_with_message(ERR_NO_MEMORY, "t", 19106);
    EXPECT_EQ(err_current_index(), ERR_PERMISSION);
    // The interrupt is taken over a pending error; with a cancel reason it
    // reports as the cancel row.
    err_raise_fmt(ERR_INTERRUPTED, 19106);
    EXPECT_EQ(err_current_index(), ERR_INTERRUPTED);
    // Has to be set before the next call, because the choice between the interrupt and cancel rows
    // is made when the entry is recorded. This covers the unconditional setter; the table covers
    // err_raise.
    request.error.cancel_reason = 1;
    req_set_error_msg(ERR_INTERRUPTED, 19106);
    EXPECT_EQ(err_current_index(), ERR_CANCELLED);
    req_set_status(ERR_SUCCESS);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    // Setting the success status drops the parameters too, just as err_clear does.
    EXPECT_EQ(request.error.param_count, 0);
}

}  // namespace
