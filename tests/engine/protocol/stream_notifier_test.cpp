// The engine's notifier of a server connection (Stream) on real tasks: a
// client's cancel ends a reader's wait for the rest of a request and leaves
// the answer to the connection's item; a terminated link ends a wait with
// false; two Streams exchange their stream connections only while neither
// runs a request (unless forced), and logged-in connections follow.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/net/strm_notifier.h"
#include "engine/net/strm_sconn.h"
#include "engine/request/conn_link.h"
#include "engine/request/connection.h"
#include "utils/tasking/task.h"
#include "utils/unix/clock.h"

namespace {

struct Waiter {
    Stream *stream;
    std::atomic<int> answer{-1};  // -1 still waiting, else wait_signal's answer
};

void wait_on_stream(uintptr_t arg) {
    Waiter *w = reinterpret_cast<Waiter *>(arg);
    w->answer.store(w->stream->wait_signal(0) ? 1 : 0);
}

// The waiter's answer, or -1 when none came within a generous bound.
int answer_of(Waiter &w) {
    const uint64_t end = clock_read_ms() + 60000;
    while (w.answer.load() < 0 && clock_read_ms() < end) tsk_sleep_ms(1);
    return w.answer.load();
}

TEST(StreamNotifier, ACancelEndsAReadersWaitAndTheItemAnswersIt) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Stream s;
        s.queued = true;  // its item runs: events only add work
        Waiter w;
        w.stream = &s;
        ASSERT_NE(tsk_create_task(wait_on_stream, reinterpret_cast<uintptr_t>(&w), 0, "stream reader"), nullptr);
        // Before or after the reader starts to wait: either way it returns,
        // and the link is still there.
        if (round % 2) tsk_sleep_ms(0);
        s.event(STRM_EVENT_CANCEL);
        EXPECT_EQ(answer_of(w), 1);
        EXPECT_NE(s.work & Stream::W_CANCEL, 0u);
        EXPECT_FALSE(s.gone);
    }
    // A terminated link ends the wait with false.
    Stream s;
    s.queued = true;
    Waiter w;
    w.stream = &s;
    ASSERT_NE(tsk_create_task(wait_on_stream, reinterpret_cast<uintptr_t>(&w), 0, "stream reader"), nullptr);
    s.event(STRM_EVENT_TERMINATED);
    EXPECT_EQ(answer_of(w), 0);
    EXPECT_TRUE(s.gone);
    EXPECT_NE(s.work & Stream::W_GONE, 0u);
    EXPECT_EQ(s.ring[0].code, STRM_EVENT_TERMINATED);
}

TEST(StreamNotifier, ExchangeSwapsLinksOnlyBetweenRequests) {
    c_strm_sconn first_link, second_link;
    Stream a, b;
    a.setup(&first_link, 0);
    b.setup(&second_link, 0);
    Connection ca, cb;
    ca.network_link = &first_link;  // logged in
    a.item.connection = &ca;
    b.item.connection = &cb;  // not yet
    a.in_request = true;
    EXPECT_FALSE(a.exchange(&b, false));
    EXPECT_EQ(a.sconn, &first_link);
    EXPECT_EQ(b.sconn, &second_link);
    EXPECT_TRUE(b.exchange(&a, true)) << "a forced exchange is done";
    EXPECT_EQ(a.sconn, &second_link);
    EXPECT_EQ(b.sconn, &first_link);
    a.in_request = false;
    EXPECT_TRUE(a.exchange(&b, false));
    EXPECT_EQ(a.sconn, &first_link);
    EXPECT_EQ(b.sconn, &second_link);
    EXPECT_EQ(first_link.owner(), &a);
    EXPECT_EQ(second_link.owner(), &b);
    EXPECT_EQ(ca.network_link, &first_link);
    EXPECT_EQ(cb.network_link, nullptr) << "a connection before its login has no link to follow";
    EXPECT_TRUE(a.exchange(&a, false));
    EXPECT_TRUE(a.exchange(nullptr, false));
    a.item.connection = b.item.connection = nullptr;
}

}  // namespace
