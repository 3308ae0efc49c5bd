// The yield protocol with real tasks: a worker reading (or writing) a spilled
// value holds a page latch; another worker asks for exclusive access, gets it
// only once the reader stepped aside (so the page's latch is free: it takes
// the page exclusively) and meanwhile pushes the page out of the cache. After
// the exclusive access the stream latches the page again, now read back into
// another frame, and goes on with the right byte.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "engine/store/cache_read.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "engine/values/db_stream.h"
#include "engine/values/rope.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"
#include "tests/support/refusing_cache.h"
#include "tests/utils/tasking/tasking_helpers.h"

namespace {

using namespace tasking_test;

class Yield : public TempStringFixture {
protected:
    void SetUp() override {
        TempStringFixture::SetUp();
        rec.slot = 9;
        wrk_attach_access(wrk_current(), &rec);
        filler = temp_with(pattern(100 * d_bytes(), 77));
    }
    void TearDown() override {
        dbstr_release(filler);
        wrk_detach_access(wrk_current());
        TempStringFixture::TearDown();
    }
    static uint32_t d_bytes() { return temp_page_data_bytes(); }

    // Another worker takes exclusive access; inside it latches `page`
    // exclusively without waiting (it must be free) and reads the filler, so
    // the page leaves the cache. This worker polls until it is over.
    void exclusive_meanwhile(uint32_t page) {
        std::atomic<int> latched{-1};
        Body body;
        body.fn = [&] {
            Task *self = tsk_current();
            wrk_context_create(self);
            WorkerContext *w = static_cast<WorkerContext *>(self->task_data);
            wrk_attach_access(w, &rec);
            wrk_begin_exclusive(w, 0);
            CacheInfo *e = cache_get_page(page, db.database_number, 0, 1, 0);
            latched.store(e != nullptr);
            if (e) cache_release_page(e);
            std::string all(filler->length, '\0');
            dbstr_read(filler, 0, reinterpret_cast<uint8_t *>(&all[0]), filler->length);
            wrk_end_exclusive(w);
            wrk_detach_access(w);
            wrk_context_destroy(self);
        };
        Task *t = spawn(body, "exclusive owner");
        ASSERT_NE(t, nullptr);
        WorkerContext *me = wrk_current();
        const uint32_t steps = me->access.step_asides;
        while (!body.done.load()) {
            wrk_poll(me);
            tsk_sleep_ms(1);
        }
        ASSERT_TRUE(finished(body, t));
        EXPECT_GT(me->access.step_asides, steps) << "the worker stepped aside";
        EXPECT_EQ(latched.load(), 1) << "the stream's page latch was free during the exclusive access";
        EXPECT_EQ(conn.yield_actions != nullptr, true) << "the stream stays on the list while it holds a page";
    }

    DbAccess rec;
    DbTempString *filler = nullptr;
};

TEST_F(Yield, ReaderResumesAtTheRightByteAfterTheCacheMovedItsPage) {
    const std::string text = pattern(20 * d_bytes(), 3);
    DbTempString *s = temp_with(text);
    a_dbstr_stream_storage st;
    IDbIStream *in = s->open_istream(&st, 0, nullptr);
    std::string got(text.size(), '\0');
    const uint32_t first = 7 * d_bytes() + 123;
    ASSERT_EQ(in->Read(&got[0], first), first);
    ASSERT_TRUE(in->has_pinned_page());
    const uint32_t reads = cache_physical_reads();
    exclusive_meanwhile(s->hint_page);
    EXPECT_GT(cache_physical_reads(), reads) << "the page was read back after the wait";
    ASSERT_EQ(in->Read(&got[first], uint32_t(text.size()) - first), text.size() - first);
    EXPECT_EQ(got, text);
    in->~IDbIStream();
    EXPECT_EQ(conn.yield_actions, nullptr) << "a closed stream leaves the list";
    dbstr_release(s);
}

TEST_F(Yield, RopeOverASpilledStringMovesWithItsChild) {
    const std::string text = pattern(12 * d_bytes(), 4);
    DbTempString *s = temp_with(text);
    a_string *cut = s->substring(nullptr, 1000, text.size() - 2000, nullptr);
    a_string *rope = cut->concat(nullptr, s);
    const std::string want = text.substr(1000, text.size() - 2000) + text;
    ASSERT_EQ(rope->length, want.size());
    a_dbstr_stream_storage st;
    IDbIStream *in = rope->open_istream(&st, 0, nullptr);
    std::string got(want.size(), '\0');
    const uint32_t first = 5 * d_bytes() + 17;
    ASSERT_EQ(in->Read(&got[0], first), first);
    exclusive_meanwhile(s->hint_page);
    ASSERT_EQ(in->Read(&got[first], uint32_t(want.size()) - first), want.size() - first);
    EXPECT_EQ(got, want);
    in->~IDbIStream();
    dbstr_release(rope);
    dbstr_release(cut);
    dbstr_release(s);
}

TEST_F(Yield, WriterWithAFullBufferGoesOnOnANewPage) {
    const std::string text = pattern(3 * d_bytes() + 40, 5);
    DbTempString *s = temp_with(text);
    const uint32_t pages = s->page_chain->pages;
    a_dbstr_stream_storage st;
    IDbOStream *out = s->open_ostream(&st, nullptr);
    ASSERT_NE(out, nullptr);
    const uint32_t room = uint32_t(out->end_ptr_ - out->cur_);
    const std::string more = pattern(room, 6), tail = pattern(d_bytes() / 2, 8);
    ASSERT_EQ(out->Write(more.data(), room), room);
    ASSERT_EQ(out->cur_, out->end_ptr_) << "the buffer is exactly full";
    exclusive_meanwhile(s->hint_page);
    EXPECT_EQ(s->page_chain->pages, pages + 1) << "the writer drained onto a new page after the wait";
    ASSERT_EQ(out->Write(tail.data(), uint32_t(tail.size())), tail.size());
    out->~IDbOStream();
    EXPECT_EQ(read_all(s), text + more + tail);
    dbstr_release(s);
}

// A reader whose page cannot be latched again after a yield fails the
// request instead of ending short; the streams listed after it on the
// connection still latch their pages again and read on.
TEST_F(Yield, AReaderThatLosesItsPageFailsTheRequestAndTheOthersReadOn) {
    const std::string one = pattern(12 * d_bytes(), 11), two = pattern(12 * d_bytes(), 12);
    DbTempString *s1 = temp_with(one), *s2 = temp_with(two);
    a_dbstr_stream_storage st1, st2;
    IDbIStream *later = s2->open_istream(&st2, 0, nullptr);
    IDbIStream *lost = s1->open_istream(&st1, 0, nullptr);
    std::string got1(one.size(), '\0'), got2(two.size(), '\0');
    const uint32_t first = 4 * d_bytes() + 9;
    ASSERT_EQ(later->Read(&got2[0], first), first);
    ASSERT_EQ(lost->Read(&got1[0], first), first);
    ASSERT_NE(conn.yield_actions, nullptr);
    ASSERT_NE(conn.yield_actions->next, nullptr) << "both streams are listed, the lost one first";
    yield_release_all(&conn);
    const a_yield_page_record rec = conn.yield_actions->page;
    EXPECT_FALSE(req_error_pending(&request.error));
    {
        RefusingCache refusing(page_number_make(rec.dbspace, rec.page_index), db.database_number);
        yield_reacquire_all(&conn);
        EXPECT_EQ(refusing.refusals, 1u);
    }
    EXPECT_TRUE(req_error_pending(&request.error)) << "the lost page fails the request";
    EXPECT_EQ(lost->Read(&got1[first], 100), 0u) << "nothing more is read from the lost page";
    EXPECT_TRUE(later->has_pinned_page()) << "the stream after it latched its page again";
    ASSERT_EQ(later->Read(&got2[first], uint32_t(two.size()) - first), two.size() - first);
    EXPECT_TRUE(got2 == two) << "the later stream read its value whole";
    lost->~IDbIStream();
    later->~IDbIStream();
    EXPECT_EQ(conn.yield_actions, nullptr);
    req_clear_error(&request.error);
    dbstr_release(s1);
    dbstr_release(s2);
}

// A writer whose page cannot be latched again fails the request; the value
// keeps what was written before the yield.
TEST_F(Yield, AWriterThatLosesItsPageFailsTheRequest) {
    const std::string text = pattern(3 * d_bytes() + 40, 13);
    DbTempString *s = temp_with(text);
    a_dbstr_stream_storage st;
    IDbOStream *out = s->open_ostream(&st, nullptr);
    ASSERT_NE(out, nullptr);
    const std::string more = pattern(20, 14);
    ASSERT_EQ(out->Write(more.data(), uint32_t(more.size())), more.size());
    yield_release_all(&conn);
    const a_yield_page_record rec = conn.yield_actions->page;
    {
        RefusingCache refusing(page_number_make(rec.dbspace, rec.page_index), db.database_number);
        yield_reacquire_all(&conn);
    }
    EXPECT_TRUE(req_error_pending(&request.error)) << "the lost page fails the request";
    out->~IDbOStream();
    EXPECT_EQ(s->length, text.size() + more.size());
    req_clear_error(&request.error);
    dbstr_release(s);
}

}  // namespace
