// The internal request presentation between two real worker tasks: the
// issuing task relaying, the internal request's worker sending. Messages in
// order, each delivered before the next is taken; a cancel of the issuing
// task interrupts the internal request and refuses its next message while
// the relay still waits for the end; a bounded loop of items that end while
// their waiter is cancelled at varying moments, the presentation poisoned
// and freed the moment the relay returns.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/protocol/internal_pres.h"
#include "engine/protocol/stub_pres.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/txn/worker_task.h"

using namespace tasking_test;

namespace {

// The issuing connection's presentation: records what it was given.
class Recorder final : public StubPres {
public:
    int SendMessage(uint8_t kind, int32_t code, const char *text) override {
        std::lock_guard<std::mutex> g(m);
        texts.push_back(std::to_string(kind) + "/" + std::to_string(code) + "/" + (text ? text : ""));
        return 1;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return texts.size();
    }
    std::mutex m;
    std::vector<std::string> texts;
};

// The issuing side: a worker whose InternalPres lives in a heap block that
// is destroyed and poisoned the moment RelayMessages returns.
struct Relay {
    WorkerTask task;
    std::atomic<InternalPres *> pres{nullptr};
    std::atomic<int> returned{0};
    std::mutex context_m;  // guards context: a cancel only while the task runs
    WorkerContext *context = nullptr;
    std::atomic<int> saw_end_first{0};
    std::atomic<int> *ended = nullptr;

    void start(Pres *target, std::atomic<int> *ended_flag) {
        ended = ended_flag;
        task.fn = [this, target](WorkerContext *w) {
            {
                std::lock_guard<std::mutex> g(context_m);
                context = w;
            }
            void *block = ::operator new(sizeof(InternalPres));
            InternalPres *p = new (block) InternalPres(target);
            pres.store(p);
            p->RelayMessages();
            saw_end_first.store(ended->load());
            p->~InternalPres();
            memset(block, 0xDD, sizeof(InternalPres));
            ::operator delete(block);
            returned.store(1);
            std::lock_guard<std::mutex> g(context_m);
            context = nullptr;
        };
        task.start();
    }
    void cancel() {
        std::lock_guard<std::mutex> g(context_m);
        if (context) wrk_cancel(context);
    }
};

TEST(InternalPres, MessagesArriveInOrderEachBeforeTheNext) {
    Recorder target;
    std::atomic<int> ended{0};
    Relay relay;
    relay.start(&target, &ended);
    ASSERT_TRUE(eventually([&] { return relay.pres.load() != nullptr; }));
    InternalPres *p = relay.pres.load();
    std::atomic<int> ok{0};
    WorkerTask item;
    item.fn = [&](WorkerContext *w) {
        p->AttachWorker(w);
        int good = 1;
        for (int i = 0; i < 3; ++i) {
            std::string text = "message " + std::to_string(i);
            if (p->SendMessage(uint8_t(i), 100 + i, text.c_str()) != 1) good = 0;
            // Delivered before the call returned.
            if (target.count() != size_t(i + 1)) good = 0;
        }
        ended.store(1);
        p->EndInternalRequest();
        ok.store(good);
    };
    item.start();
    ASSERT_TRUE(item.join());
    ASSERT_TRUE(relay.task.join());
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(relay.saw_end_first.load(), 1);
    EXPECT_EQ(target.texts, (std::vector<std::string>{"0/100/message 0", "1/101/message 1", "2/102/message 2"}));

    // After the end a message answers 0 at once.
    InternalPres ended_pres(&target);
    ended_pres.EndInternalRequest();
    EXPECT_EQ(ended_pres.SendMessage(0, 1, "late"), 0);
    EXPECT_EQ(target.count(), 3u);
}

TEST(InternalPres, CancelOfTheWaiterInterruptsTheItem) {
    Recorder target;
    std::atomic<int> ended{0}, second{-1}, interrupted{0}, cancelled_seen{0}, go{0}, relay_alive{0};
    Relay relay;
    relay.start(&target, &ended);
    ASSERT_TRUE(eventually([&] { return relay.pres.load() != nullptr; }));
    InternalPres *p = relay.pres.load();
    WorkerTask item;
    item.fn = [&](WorkerContext *w) {
        a_request request;
        RequestScope scope(&request);
        p->AttachWorker(w);
        p->SendMessage(0, 1, "before");
        eventually([&] { return go.load() != 0; });
        // The cancel reached this worker.
        eventually([&] { return __atomic_load_n(&w->cancel, __ATOMIC_SEQ_CST) != 0; });
        cancelled_seen.store(__atomic_load_n(&w->cancel, __ATOMIC_SEQ_CST));
        second.store(p->SendMessage(0, 2, "after"));
        interrupted.store(request.error.entry == uint32_t(ERR_INTERRUPTED) ? 1 : 0);
        relay_alive.store(relay.returned.load() ? 0 : 1);
        ended.store(1);
        p->EndInternalRequest();
    };
    item.start();
    ASSERT_TRUE(eventually([&] { return target.count() == 1; }));
    relay.cancel();
    go.store(1);
    ASSERT_TRUE(item.join());
    ASSERT_TRUE(relay.task.join());
    EXPECT_EQ(cancelled_seen.load(), 1);
    EXPECT_EQ(second.load(), 0);
    EXPECT_EQ(interrupted.load(), 1);
    EXPECT_EQ(relay_alive.load(), 1);  // the relay waited for the end
    EXPECT_EQ(relay.saw_end_first.load(), 1);
    EXPECT_EQ(target.texts, std::vector<std::string>{"0/1/before"});
}

// Items that end while their waiter is cancelled at any moment: the
// delivered messages are a prefix of those sent, in order; a message
// answers 1 exactly when it was delivered; the relay returns only after the
// end; nothing touches the presentation after it is gone.
TEST(InternalPres, ItemsEndingWhileTheWaiterIsCancelled) {
    std::mt19937 random(93);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        Recorder target;
        std::atomic<int> ended{0}, answered_ok{0}, consistent{1};
        Relay relay;
        relay.start(&target, &ended);
        ASSERT_TRUE(eventually([&] { return relay.pres.load() != nullptr; }));
        InternalPres *p = relay.pres.load();
        const int messages = int(random() % 6);
        const int cancel_after = int(random() % 8);
        WorkerTask item;
        item.fn = [&](WorkerContext *w) {
            a_request request;
            RequestScope scope(&request);
            p->AttachWorker(w);
            for (int i = 0; i < messages; ++i) {
                std::string text = std::to_string(i);
                int r = p->SendMessage(0, i, text.c_str());
                if (r == 1) {
                    if (answered_ok.load() != i) consistent.store(0);  // ones only before zeros
                    answered_ok.fetch_add(1);
                }
                if (i % 2) tsk_current()->Yield();
            }
            ended.store(1);
            p->EndInternalRequest();
        };
        item.start();
        for (int i = 0; i < cancel_after; ++i) usleep(50);
        relay.cancel();
        ASSERT_TRUE(item.join());
        ASSERT_TRUE(relay.task.join());
        EXPECT_EQ(relay.saw_end_first.load(), 1);
        EXPECT_EQ(consistent.load(), 1);
        ASSERT_EQ(target.count(), size_t(answered_ok.load()));
        for (size_t i = 0; i < target.texts.size(); ++i)
            EXPECT_EQ(target.texts[i], "0/" + std::to_string(i) + "/" + std::to_string(i));
    }
}

}  // namespace
