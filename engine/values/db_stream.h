// Value-string streams: the yield actions that let a stream give up its page
// latch while its worker steps aside for exclusive access.
//
// Protocol: a stream that goes from holding no page to holding one puts its
// action on the front of its connection's list; it takes the action off when
// it lets its last page go for good (unpin, close). A worker that steps aside
// runs every action's release front to back, waits, then every action's
// reacquire: the stream latches the same page again and moves its window by
// the distance the page image moved, so the next byte read or written is the
// one that followed the last before the wait. The action object lives until
// the stream is destroyed. Only the worker running the connection's request
// touches its streams and its list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/store/heap.h"
#include "engine/values/value_string.h"

class YieldAction : public HeapObject {
public:
    virtual void release() = 0;
    virtual void reacquire() = 0;
    ~YieldAction() override = default;
    static void *operator new(size_t size) { return heap_new(nullptr, HEAP_TAG_MISC, size); }
    static void operator delete(void *p) { heap_delete(p); }

    YieldAction *next = nullptr;  // the connection's list
    uint8_t *saved_end = nullptr;
    a_yield_page_record page;
    bool listed = false;
};

// The action of one stream (an IDbIStream or an IDbOStream): release keeps
// the window end the stream answered, reacquire hands it back.
template <typename Stream>
class StreamYieldAction final : public YieldAction {
public:
    explicit StreamYieldAction(Stream *s) : stream(s) {}
    void release() override { saved_end = stream->release_for_yield(&page); }
    void reacquire() override {
        if (saved_end) stream->reacquire_after_yield(&page, saved_end);
        saved_end = nullptr;
    }
    Stream *stream;
};
using IStreamYieldAction = StreamYieldAction<IDbIStream>;
using OStreamYieldAction = StreamYieldAction<IDbOStream>;

// Runs the release (then, after the wait, the reacquire) of every action on
// the connection's list, front to back. Nothing for no connection.
void yield_release_all(Connection *c);
void yield_reacquire_all(Connection *c);

// The connection a stream works for: the one given, else the current one.
Connection *dbstr_stream_connection(void *connection);
