// Worker contexts with real tasks of the mode under test: a request bound to
// a connection with a request time-out is interrupted at its next cancel
// check once the timer fires, and a time-out of an earlier binding never
// reaches a later one; procedures run on a fresh stack of their own (deep
// recursion fits, nested calls keep the caller's stack); an error raised
// inside unwinds to the frame, running destructors and leaving exclusive
// access; engine-wide exclusive access against shared sections under
// stress; a row writer gets through a database-wide exclusive access that
// carries a reason, and the requester waits for it; the diagnostic line;
// the frame stack, the private heap, processor-time charging, the
// interruptible flag and the page store's services.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_services.h"
#include "tests/engine/txn/worker_task.h"
#include "tests/support/test_files.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/messages/tres_res_file.h"
#include "utils/unix/path_names.h"
#include "tests/utils/tasking/tasking_helpers.h"

using namespace tasking_test;

namespace {

using Worker = WorkerTask;

// Runs fn on a worker task and waits for it.
void on_worker(const std::function<void(WorkerContext *)> &fn) {
    // The caller blocks in join, so fn may capture the caller's locals by reference. A failed
    // ASSERT in here returns from this helper and not from the test that called it.
    Worker w;
    w.fn = fn;
    w.start();
    ASSERT_TRUE(w.join());
}

TEST(WorkerContext, ARequestTimesOutOnItsTimerAndAnEarlierTimeOutNeverReachesALaterBinding) {
    // Written on the worker task and read by the test after the join. The start values of noticed,
    // entry and plain_armed differ from the expected ones, so a step that did not run is noticed.
    std::atomic<int> noticed{0}, entry{0}, after_unbind{0}, other{0}, plain_armed{-1};
    std::atomic<uint64_t> waited_ms{0};
    on_worker([&](WorkerContext *w) {
        a_request request;
        RequestScope scope(&request);
        Connection http;
        http.number = 41;
        http.http_connection = true;
        // One second. Binding this connection arms the worker's timer with it, since
        // http_connection is set.
        http.request_timeout_s = 1;
        wrk_bind_connection(w, &http);
        EXPECT_EQ(w->connection_number, 41u);
        EXPECT_EQ(conn_current(), &http);
        // The loop below gives up after 20 seconds, so a timer that does not fire fails the checks
        // instead of hanging the test.
        uint64_t start = wall_ms();
        // The request works between cancel checks until the time-out comes.
        while (!wrk_check_cancel(1) && wall_ms() - start < 20000) tsk_sleep_ms(10);
        waited_ms = wall_ms() - start;
        // Asked a second time: the time-out stays noticed until the connection is unbound, and is
        // not used up by the check that found it.
        noticed = wrk_check_cancel(1);
        // Records the interrupt in the current request and returns here, so its entry can be read
        // on the next line.
        wrk_raise_interrupt();
        entry = int(request.error.entry);
        wrk_bind_connection(w, nullptr);
        after_unbind = wrk_check_cancel(1);
        // A connection without a client link has no time-out armed, and the
        // first connection's timer, armed again and disarmed, stays quiet.
        Connection plain;
        plain.number = 42;
        // The same one-second time-out as the first connection, so a timer left unarmed is due to
        // the missing client link and not to a zero time-out.
        plain.request_timeout_s = 1;
        // Binding http arms its timer again, and binding plain straight after must disarm it.
        wrk_bind_connection(w, &http);
        wrk_bind_connection(w, &plain);
        plain_armed = (w->flags & WRK_FLAG_TIMER_ARMED) ? 1 : 0;
        // Longer than the one-second time-out, so the first connection's timer would have fired by
        // now had it stayed armed.
        tsk_sleep_ms(1500);
        other = wrk_check_cancel(1);
        // Both connections are locals of this function, so the worker is unbound before they are
        // destroyed.
        wrk_bind_connection(w, nullptr);
        wrk_end_request(w);
    });
    EXPECT_EQ(noticed.load(), 1);
    // The time-out is 1000 ms, but start is read after the bind armed the timer, so 100 ms of
    // slack is left.
    EXPECT_GE(waited_ms.load(), 900u) << "not before the time-out";
    EXPECT_EQ(entry.load(), ERR_INTERRUPTED) << "the interrupt row";
    EXPECT_EQ(after_unbind.load(), 0) << "unbinding forgets the time-out";
    EXPECT_EQ(plain_armed.load(), 0);
    EXPECT_EQ(other.load(), 0) << "a disarmed timer's firing reaches no later binding";
}

// Recursion that needs far more stack than a worker task has.
int deep(int n) {
    // volatile keeps the array in the frame, so each level of the recursion uses at least 1 KB of
    // stack.
    volatile char frame[1024];
    frame[0] = char(n);
    frame[sizeof frame - 1] = char(n);
    if (n == 0) return frame[0];
    // The stored byte and char(n) cancel out, also where char(n) wraps, so each level adds 1 and
    // deep(n) is n: deep(2) = deep(1) + 1 = 2. The addition after the call keeps the frame alive
    // during the recursion.
    return deep(n - 1) + frame[sizeof frame - 1] - char(n) + 1;
}

struct DeepProcedure : Procedure {
    int depth = 0;
    int result = -1;
    uint32_t remaining_at_start = 0;
    void Run() override {
        // Read first, before Run has used much of the stack, so that it shows what the procedure
        // was given.
        remaining_at_start = tsk_stack_remaining(tsk_current());
        // Waiting on the procedure's stack: a fiber task is resumed there.
        tsk_sleep_ms(2);
        tsk_current()->Yield();
        result = deep(depth);
        // Waits once more after the recursion, so the task is also resumed on a stack that was
        // used deeply.
        tsk_sleep_ms(2);
    }
};

TEST(WorkerContext, AProcedureRunsOnAFreshStackAndReturnsItsResult) {
    std::atomic<int> result{-1};
    std::atomic<uint32_t> remaining{0};
    on_worker([&](WorkerContext *w) {
        DeepProcedure p;
        p.depth = 600;  // about 600 KB of frames: more than a worker task's stack
        // Returns after Run has finished, so p can live on the worker's stack and its results can
        // be read right away.
        wrk_call_procedure(w, &p);
        result = p.result;
        remaining = p.remaining_at_start;
    });
    EXPECT_EQ(result.load(), 600);
    // The 64 KB allow for what the call itself and the frames above Run have used by the time the
    // value is read.
    EXPECT_GT(remaining.load(), wrk_procedure_stack_bytes() - 64 * 1024) << "the procedure starts with the whole stack";
}

// Calls itself through wrk_call_procedure from level 0 down to level 3. Each level fills its own
// 512 bytes with its own letter, 'a' to 'd', and looks at them again after the inner call has
// returned, so a call that ran over its caller's frame shows up.
struct Nested : Procedure {
    WorkerContext *w = nullptr;
    int level = 0;
    bool intact = true;
    void Run() override {
        char mine[512];
        memset(mine, 'a' + level, sizeof mine);
        if (level < 3) {
            Nested inner;
            inner.w = w;
            inner.level = level + 1;
            wrk_call_procedure(w, &inner);
            // Takes over the inner result before checking its own bytes; the loop below can set
            // intact to false but not back to true, so damage found deeper down is passed up.
            intact = inner.intact;
        }
        for (char c : mine)
            if (c != 'a' + level) intact = false;
    }
};

TEST(WorkerContext, ANestedProcedureCallReturnsWithTheCallersStackIntact) {
    std::atomic<int> intact{0};
    on_worker([&](WorkerContext *w) {
        // This array lies on the worker's own stack, below the procedure calls, and is checked
        // after both of them.
        char outer[256];
        memset(outer, 'z', sizeof outer);
        Nested n;
        n.w = w;
        wrk_call_procedure(w, &n);
        wrk_call_procedure(w, &n);  // the stacks are reused
        bool ok = n.intact;
        for (char c : outer)
            if (c != 'z') ok = false;
        intact = ok;
    });
    EXPECT_EQ(intact.load(), 1);
}

// Holds a light lock for its lifetime.
struct Guard {
    LightLock *lock;
    explicit Guard(LightLock *l) : lock(l) { tsk_lock(lock); }
    ~Guard() { tsk_unlock(lock); }
};

// Raises an error while holding both a light lock and one level of exclusive access. The lock is
// released by Guard's destructor; nothing in Run ends the exclusive access, so that has to be done
// by the raise.
struct Raising : Procedure {
    WorkerContext *w = nullptr;
    LightLock *lock = nullptr;
    DbAccess *db = nullptr;
    bool reached_after = false;
    void Run() override {
        Guard g(lock);
        wrk_begin_exclusive(w, 0);
        // With an error frame set this call does not return, so reached_after stays false.
        wrk_longjmp_error(w, ERR_RUNTIME);
        reached_after = true;
    }
};

// Adds a second procedure call between the frame and the raising procedure, so the unwinding has
// to cross from one procedure stack to another.
struct OnProcedureStack : Procedure {
    Procedure *inner = nullptr;
    WorkerContext *w = nullptr;
    void Run() override { wrk_call_procedure(w, inner); }
};

TEST(WorkerContext, AnErrorRaisedInsideUnwindsToTheFrameWithLocksReleased) {
    std::atomic<int> status{0}, lock_free{0}, exclusive_left{-1}, after{0}, frame_cleared{0}, no_frame_returns{0};
    LightLock lock = 0;
    DbAccess db;
    db.slot = 7;
    on_worker([&](WorkerContext *w) {
        wrk_attach_access(w, &db);
        // Without a frame the call only leaves one level of exclusive access.
        wrk_begin_exclusive(w, 0);
        // No frame is set yet, so the call returns and the worker goes on. The count was 1 and
        // must now be 0.
        wrk_longjmp_error(w, ERR_RUNTIME);
        no_frame_returns = w->access.exclusive_count == 0;
        Raising r;
        r.w = w;
        r.lock = &lock;
        OnProcedureStack p;  // the error crosses a procedure stack too
        p.inner = &r;
        p.w = w;
        // Answers the code given to wrk_longjmp_error. The frame must be cleared on this path as
        // well, or a later error would unwind to a frame that has gone.
        status = wrk_run_under_frame(w, &p);
        after = r.reached_after;
        frame_cleared = w->error_frame == nullptr;
        exclusive_left = int(w->access.exclusive_count);
        // A try and not a plain lock: had the guard's destructor been skipped, tsk_lock would wait
        // for a lock that nobody releases and the test would hang.
        lock_free = tsk_try_lock(&lock) ? 1 : 0;
        if (lock_free) tsk_unlock(&lock);
        // A procedure that returns answers 0 and leaves no frame behind.
        OneArgProcedure quiet;
        int ran = 0;
        // A lambda without captures converts to a plain function pointer, so ran is handed over
        // through the void pointer argument.
        quiet.Set([](void *a) { *static_cast<int *>(a) = 1; }, &ran);
        EXPECT_EQ(wrk_run_under_frame(w, &quiet), 0);
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(w->error_frame, nullptr);
        wrk_detach_access(w);
    });
    EXPECT_EQ(no_frame_returns.load(), 1);
    EXPECT_EQ(status.load(), ERR_RUNTIME);
    EXPECT_EQ(after.load(), 0);
    EXPECT_EQ(frame_cleared.load(), 1);
    EXPECT_EQ(exclusive_left.load(), 0) << "one level of exclusive access was left";
    EXPECT_EQ(lock_free.load(), 1) << "the guard's destructor ran on the way";
}

TEST(WorkerContext, EngineExclusiveAccessWaitsForSharedSectionsAndBlocksNewOnes) {
    constexpr int kSharers = 5, kRounds = 10;
    std::atomic<int> in_shared{0}, inside{0}, violations{0}, stop{0}, sections{0};
    std::vector<std::unique_ptr<Worker>> ws;
    for (int i = 0; i < kSharers; ++i) {
        auto w = std::make_unique<Worker>();
        w->fn = [&](WorkerContext *c) {
            while (!stop.load()) {
                wrk_begin_shared_section(c);
                wrk_begin_shared_section(c);  // nested: counted once
                // in_shared rises after the section has begun and falls before it ends. A sharer
                // waiting at either edge is therefore not counted, and a nonzero value seen by the
                // owner is a real overlap.
                in_shared.fetch_add(1);
                if (inside.load()) violations.fetch_add(1);
                tsk_current()->Yield();
                // Checked again after the yield, to catch an owner that came in while the section
                // was open.
                if (inside.load()) violations.fetch_add(1);
                sections.fetch_add(1);
                in_shared.fetch_sub(1);
                wrk_end_shared_section(c);
                wrk_end_shared_section(c);
                // Leaves a gap between two sections, in which a waiting owner can get in.
                tsk_current()->Yield();
            }
        };
        ws.push_back(std::move(w));
    }
    for (auto &w : ws) w->start();
    // Makes sure the sharers are running before the owner starts; otherwise its rounds could pass
    // with nobody to shut out.
    ASSERT_TRUE(eventually([&] { return sections.load() > 50; }));
    Worker owner;
    owner.fn = [&](WorkerContext *c) {
        for (int r = 0; r < kRounds; ++r) {
            wrk_begin_engine_exclusive(c);
            // inside is set after the access was gained and cleared before it is given up, so a
            // sharer that sees it set has really entered during the access.
            inside.store(1);
            if (in_shared.load() != 0) violations.fetch_add(1);
            // The number of finished sections must not move during the 5 ms sleep, which shows
            // that no section ran from start to end while the owner was inside.
            int before = sections.load();
            tsk_sleep_ms(5);
            if (in_shared.load() != 0 || sections.load() != before) violations.fetch_add(1);
            inside.store(0);
            wrk_end_engine_exclusive(c);
            tsk_sleep_ms(2);
        }
    };
    owner.start();
    ASSERT_TRUE(owner.join());
    stop.store(1);
    for (auto &w : ws) ASSERT_TRUE(w->join());
    EXPECT_EQ(violations.load(), 0);
}

// The writer marks itself and steps aside once the owner's request is pending. Because the request
// carries a reason, the writer comes back before the owner is inside, finishes its row and clears
// the mark, and then the owner enters.
TEST(WorkerContext, ARowWriterGetsThroughAnExclusiveAccessWithAReason) {
    DbAccess db;
    db.slot = 9;
    std::atomic<int> writer_attached{0}, writer_through{0}, writer_done{0}, owner_inside{0}, order_ok{0};
    Worker writer, owner;
    writer.fn = [&](WorkerContext *c) {
        wrk_attach_access(c, &db);
        wrk_mark_row_writer(c);
        // Set after the mark, so the owner, which is started once this is seen, meets a worker
        // already known as a row writer.
        writer_attached = 1;
        // Waits at a safe point until the exclusive access is pending.
        while (!wrk_exclusive_pending(c)) tsk_sleep_ms(1);
        wrk_step_aside(c);
        // If the step aside had lasted until the owner was inside, owner_inside would be 1 here
        // and writer_through would stay 0.
        writer_through = owner_inside.load() ? 0 : 1;
        tsk_sleep_ms(20);  // finishes its row
        // Set before the mark is cleared, because the owner may enter from that moment on and
        // reads this flag first.
        writer_done = 1;
        wrk_clear_row_writer(c);
        wrk_detach_access(c);
    };
    writer.start();
    ASSERT_TRUE(eventually([&] { return writer_attached.load() == 1; }));
    owner.fn = [&](WorkerContext *c) {
        wrk_attach_access(c, &db);
        // The second argument is the reason. The other exclusive accesses in these tests pass 0,
        // which does not let row writers through.
        wrk_begin_exclusive(c, 1);
        owner_inside = 1;
        order_ok = writer_done.load();
        wrk_end_exclusive(c);
        wrk_detach_access(c);
    };
    owner.start();
    ASSERT_TRUE(writer.join());
    ASSERT_TRUE(owner.join());
    EXPECT_EQ(writer_through.load(), 1) << "the row writer went on before the exclusive access began";
    EXPECT_EQ(order_ok.load(), 1) << "the exclusive owner came in after the row writer finished";
    // The mark is also counted in the database, and clearing it has to bring the count back to
    // zero.
    EXPECT_EQ(db.row_writers, 0u);
}

TEST(WorkerContext, TheFrameStackIsLastInFirstOutInHeapPiecesAndTheResetEmptiesIt) {
    on_worker([&](WorkerContext *w) {
        int a = 1, b = 2, c = 3;
        EXPECT_EQ(wrk_frame_pop(w), nullptr) << "an empty stack pops nothing";
        wrk_frame_push(w, &a);
        wrk_frame_push(w, &b);
        // Looks at the newest record while the stack holds two entries: it is a heap piece with
        // the miscellaneous tag and is two pointers in size.
        void *record = w->frame_head;
        EXPECT_EQ(heap_piece_tag(record), HEAP_TAG_MISC);
        EXPECT_EQ(sizeof(WrkFrameRecord), 2 * sizeof(void *));
        wrk_frame_push(w, &c);
        EXPECT_EQ(wrk_frame_depth(w), 3u);
        EXPECT_EQ(wrk_frame_top(w), &c);
        EXPECT_EQ(wrk_frame_pop(w), &c);
        EXPECT_EQ(wrk_frame_pop(w), &b);
        // a is still on the stack after the two pops. Pushing c twice gives a depth of three with
        // one pointer stored twice, so the reset has to clear the records by itself and without
        // matching pops.
        wrk_frame_push(w, &c);
        wrk_frame_push(w, &c);
        wrk_end_request(w);
        EXPECT_EQ(wrk_frame_depth(w), 0u) << "the reset empties the stack";
        EXPECT_EQ(wrk_frame_pop(w), nullptr);
    });
}

// Notes which heap is current inside the procedure and allocates a piece from it. The piece
// outlives Run, so the test frees it, and it is allocated before the raise so that it is there on
// both paths.
struct HeapProbe : Procedure {
    a_heap_handle seen = 0;
    void *piece = nullptr;
    bool raise = false;
    void Run() override {
        seen = heap_current();
        piece = heap_alloc(nullptr, HEAP_TAG_MISC, 40);
        if (raise) req_unwind(77);
    }
};

TEST(WorkerContext, RequestsRunOnThePrivateHeapMadeOnFirstUseAndReusedAfterTheWorkerEnds) {
    a_heap_handle first = 0;
    on_worker([&](WorkerContext *w) {
        EXPECT_EQ(w->private_heap, 0u) << "no heap before the first request";
        // The heap current before the request; it must be current again after a normal return and
        // after an error.
        a_heap_handle before = heap_current();
        HeapProbe p;
        EXPECT_EQ(wrk_run_under_frame(w, &p), 0);
        ASSERT_NE(w->private_heap, 0u);
        EXPECT_EQ(p.seen, w->private_heap) << "the request's pieces come from the worker's heap";
        EXPECT_EQ(heap_of(p.piece), w->private_heap);
        EXPECT_EQ(heap_current(), before) << "the thread's heap comes back after the request";
        heap_free(p.piece);
        // An error unwinding to the frame gives the heap back as well.
        HeapProbe q;
        q.raise = true;
        // The value given to req_unwind comes back as the status of the frame.
        EXPECT_EQ(wrk_run_under_frame(w, &q), 77);
        EXPECT_EQ(q.seen, w->private_heap) << "the same heap serves every request of the worker";
        EXPECT_EQ(heap_current(), before);
        heap_free(q.piece);
        // Kept outside the worker, to be compared with the heap of the next one.
        first = w->private_heap;
    });
    // The next worker takes the heap the ended one gave back.
    on_worker([&](WorkerContext *w) {
        // on_worker returned after the first worker was joined, so by now that worker has ended
        // and its heap can be handed out again.
        HeapProbe p;
        EXPECT_EQ(wrk_run_under_frame(w, &p), 0);
        EXPECT_EQ(w->private_heap, first);
        heap_free(p.piece);
    });
}

TEST(WorkerContext, ProcessorTimeIsChargedToTheBoundConnectionOrItsParallelParent) {
    // The connections outlive the worker's use of them: the worker is unbound before the lambda
    // returns, and the counters are read while they still exist.
    Connection parent, child, other;
    parent.number = 5;
    child.number = 6;
    child.parallel_parent = &parent;
    other.number = 7;
    on_worker([&](WorkerContext *w) {
        // Spins until the processor time of the whole process has grown by 60 ms. The checks ask
        // for 40 ms, which leaves 20 ms for clock steps and for time used outside the worker;
        // volatile keeps the loop from being removed.
        auto burn = [] {
            uint64_t start = tsk_process_cpu_ms();
            volatile uint32_t x = 1;
            while (tsk_process_cpu_ms() - start < 60) x = x * 1664525u + 1013904223u;
        };
        // The time is charged when the binding changes, so each burn below is checked after the
        // next bind.
        wrk_bind_connection(w, &parent);
        burn();
        wrk_bind_connection(w, &child);  // charges the parent, then times the child
        EXPECT_GE(parent.cpu_used_ms, 40u);
        // Taken after the first charge, so that the child's share can be told from the parent's
        // own time.
        uint64_t parent_after_first = parent.cpu_used_ms;
        burn();
        wrk_bind_connection(w, &other);
        EXPECT_EQ(child.cpu_used_ms, 0u) << "a parallel-plan worker's time goes to its parent";
        EXPECT_GE(parent.cpu_used_ms - parent_after_first, 40u);
        wrk_bind_connection(w, nullptr);
        // other was bound and unbound with no burn in between, so what it is charged stays well
        // below one burn.
        EXPECT_LT(other.cpu_used_ms, 40u) << "nothing burnt while bound to it";
    });
}

TEST(WorkerContext, EveryResetMakesTheWorkerInterruptibleAgain) {
    on_worker([&](WorkerContext *w) {
        EXPECT_EQ(w->interruptible, 1);
        // Left off on purpose when the request ends: one request's setting must not carry over to
        // the next request of the same worker.
        wrk_set_interruptible(w, false);
        EXPECT_EQ(w->interruptible, 0);
        wrk_end_request(w);
        EXPECT_EQ(w->interruptible, 1);
    });
}

TEST(WorkerServices, TheStoreWordTemporaryNamesAndAnswers) {
    on_worker([&](WorkerContext *w) {
        // Takes no worker argument: the word goes into the worker of the current task, so it has
        // to be set and read on a worker.
        wrk_store_set_word(0x5a5a);
        EXPECT_EQ(w->store_word, 0x5a5au);
        EXPECT_EQ(wrk_store_word(), 0x5a5au);
        wrk_end_request(w);
        EXPECT_EQ(wrk_store_word(), 0u) << "the reset clears the store's word";
    });
    EXPECT_EQ(wrk_engine_status(), 0u) << "no engine is running in this program";

    char tmp[4096];
    tmp_dir_get(tmp, sizeof tmp);
    char name[4200];
    // With a null prefix the name starts with _T; the second call below gives zz, which takes its
    // place.
    wrk_store_temp_file_name(name, sizeof name, nullptr);
    std::string n = name;
    EXPECT_EQ(n.rfind(std::string(tmp) + "/_T", 0), 0u) << n;
    char again[4200];
    wrk_store_temp_file_name(again, sizeof again, "zz");
    EXPECT_EQ(std::string(again).rfind(std::string(tmp) + "/zz", 0), 0u) << again;
    // The last six characters are what tells two names apart, so they have to differ between two
    // calls.
    EXPECT_NE(n.substr(n.size() - 6), std::string(again).substr(strlen(again) - 6));
    char cut[12];
    wrk_store_temp_file_name(cut, sizeof cut, nullptr);
    // The name is longer than the buffer, so 11 characters and the terminating zero fill its 12
    // bytes.
    EXPECT_EQ(strlen(cut), sizeof cut - 1) << "cut to the buffer";
    std::string path = make_scratch_dir("wrksvc") + "/t_XXXXXX";
    // A writable copy with its terminating zero, because the X characters of the template are
    // replaced in place.
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    int fd = wrk_store_create_temp_file(p.data());
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    // Finds the file under the name now in p, which shows that the template was filled in; the
    // file can be read and written by its owner alone.
    ASSERT_EQ(stat(p.data(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char bad[] = "/tmp/no_template";
    // A name without the X characters is no template, so the call fails with EINVAL and gives no
    // descriptor.
    EXPECT_EQ(wrk_store_create_temp_file(bad), -1);
    EXPECT_EQ(errno, EINVAL);

    // Answers against the server's catalog.
    EXPECT_EQ(wrk_store_classify_answer("quit"), 3) << "no catalog: no word matches";
    UTTresResFile res;
    // The resource file is looked for in the build directory named by the environment, or below
    // the current directory when that is not set.
    const char *b = std::getenv("ORV_BINARY_DIR");
    ASSERT_EQ(res.open((std::string(b ? b : ".") + "/res/orvlgen10.res").c_str()), 1);
    msg_catalog catalog;
    msg_catalog_init(&catalog, nullptr);
    UTResFile *files[] = {&res};
    msg_catalog_set_files(&catalog, files, 1);
    // From here the answers are compared with the catalog's words, so the same "quit" that gave 3
    // above now gives 2.
    msg_set_server_catalog(&catalog);
    // 2 stands for a recognised quit and 3 for no match. Letter case and surrounding blanks do not
    // matter. In the long case the x lies past the twentieth character, so what is left is "quit"
    // and blanks; "quit now" keeps its second word and does not match.
    struct {
        const char *text;
        int want;
    } cases[] = {{"quit", 2}, {"  Q \n", 2}, {"QUIT", 2}, {"quit now", 3}, {"", 3}, {"yes", 3},
                 // Only the first 20 characters count.
                 {"quit                         x", 2}, {"   quit", 2}};
    for (auto &c : cases) EXPECT_EQ(wrk_store_classify_answer(c.text), c.want) << "'" << c.text << "'";
    // Taken out before the catalog is destroyed, so the server's catalog pointer does not outlive
    // what it points to.
    msg_set_server_catalog(nullptr);
    msg_catalog_destroy(&catalog);
}

TEST(WorkerServices, ACheckpointBegunByOneConnectionWaitsForAnotherConnectionsHold) {
    // Shared by both workers and given up with Release at the end, after both were joined.
    Database *db = new Database("gate", "gate.odb");
    std::atomic<int> held{0}, give_back{0}, begun{0}, released{0};
    Worker holder, checkpointer;
    holder.fn = [&](WorkerContext *w) {
        a_request request;
        RequestScope scope(&request);
        Connection a;
        a.number = 3;
        wrk_bind_connection(w, &a);
        EXPECT_EQ(wrk_hold_off_checkpoint(db), 1);
        held = 1;
        while (!give_back.load()) tsk_sleep_ms(2);
        // Set before the hold is given back: the checkpointer may go on at once and reads this
        // flag to see whether it really waited.
        released = 1;
        wrk_give_back_checkpoint_hold(db);
        wrk_bind_connection(w, nullptr);
    };
    holder.start();
    ASSERT_TRUE(eventually([&] { return held.load() == 1; }));
    checkpointer.fn = [&](WorkerContext *w) {
        a_request request;
        RequestScope scope(&request);
        Connection b;
        b.number = 4;
        wrk_bind_connection(w, &b);
        int r = wrk_begin_checkpoint(db);
        // A checkpoint that began too early stores -1, which fails the check made after 50 ms or,
        // if the task was late, the final one.
        begun = released.load() ? r : -1;
        // Ends the checkpoint for the same connection that began it, before that connection is
        // unbound and destroyed.
        db->checkpoint_gate.EndCheckpoint(&b, false);
        wrk_bind_connection(w, nullptr);
    };
    checkpointer.start();
    tsk_sleep_ms(50);
    EXPECT_EQ(begun.load(), 0) << "the checkpoint began while another connection held it off";
    give_back = 1;
    ASSERT_TRUE(holder.join());
    ASSERT_TRUE(checkpointer.join());
    EXPECT_EQ(begun.load(), 1);
    EXPECT_EQ(db->checkpoint_gate.holds(), 0u);
    // The test itself has no connection bound, so no checkpoint is begun and there is none to end
    // before the release.
    EXPECT_EQ(wrk_begin_checkpoint(db), 0) << "no current connection";
    db->Release();
}

// Request heaps of databases of different page sizes keep their own largest
// piece: each worker sees the one of the database it is attached to, and a
// worker attached to none the value last set for the process.
TEST(WorkerContext, TheLargestRequestHeapPieceIsTheAttachedDatabasesOwn) {
    // Read before the source is installed, so it is the value that a worker without a database is
    // expected to see.
    const size_t process_wide = heap_db_max_piece();
    Database *small = new Database("small", "small.odb"), *large = new Database("large", "large.odb");
    small->largest_heap_piece = 2048 - 4 - 68;
    large->largest_heap_piece = 4096 - 68;
    // From here heap_db_max_piece asks this function, which answers for the database of the
    // current worker.
    heap_set_db_max_piece_source(wrk_current_database_heap_piece);
    struct Case {
        Database *db;
        // The small database's own value, 2048 - 4 - 68 = 1976, is expected unchanged. The large
        // one's, 4096 - 68 = 4028, is capped by the heap's page size less 68, so smaller heap
        // pages lower what is expected.
        size_t want;
    } cases[] = {{small, 2048 - 4 - 68},
                 {large, std::min<size_t>(4096 - 68, heap_page_size() - 68)},
                 {nullptr, process_wide}};
    for (const Case &c : cases) {
        size_t seen = 0;
        // A new worker for each case, so no attachment is left over from the case before.
        on_worker([&](WorkerContext *) {
            if (c.db) {
                // A failed attach leaves the lambda at once with seen still 0, so the comparison
                // after the worker fails as well.
                ASSERT_TRUE(wrk_attach_database(c.db, ~0u));
            }
            seen = heap_db_max_piece();
            if (c.db) wrk_detach_database();
        });
        EXPECT_EQ(seen, c.want) << (c.db ? c.db->FileName() : "no database");
    }
    // The source is removed before the databases are released, so later calls no longer ask for a
    // worker's database.
    heap_set_db_max_piece_source(nullptr);
    small->Release();
    large->Release();
}

TEST(WorkerContext, TheDiagnosticLine) {
    std::string line;
    on_worker([&](WorkerContext *w) {
        // Set by hand for the printed line and reset below; no database is attached here, so none
        // counts this mark.
        w->access.row_writer = 1;
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        wrk_print(w, f);
        // The file is both written and read through f, so it has to go back to the start before
        // the line can be read.
        rewind(f);
        char buf[256] = {};
        ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
        fclose(f);
        line = buf;
        w->access.row_writer = 0;
    });
    // regex_match has to cover the whole line with its newline, so an extra field would fail. The
    // three fields after the hexadecimal one vary from run to run and need only be non-empty.
    EXPECT_TRUE(std::regex_match(line, std::regex("WRKR:[0-9a-f]+,[^,]+,[^,]+,[^,]+,0,0,0,0,100\n"))) << line;
}

}  // namespace
