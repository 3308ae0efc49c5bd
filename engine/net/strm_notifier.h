// How the stream layer calls back into the engine. A server connection tells
// its connection notifier (the engine's per-connection stream object) about
// requests, cancels and the end of the link, and waits on it for data or
// send room; the environment notifier wakes the engine's notifier task,
// prints console messages and hands out the engine object for each new
// client. The engine implements both.
#pragma once
#include <stdint.h>

class c_strm_sconn;

// Events of a connection notifier.
enum : int {
    STRM_EVENT_REQUEST = 1,     // a new request began
    STRM_EVENT_TERMINATED = 2,  // the connection terminated
    STRM_EVENT_CANCEL = 3,      // the client cancelled
    STRM_EVENT_APPCONNECT = 4,  // an AppConnect packet arrived
    STRM_EVENT_DROPPED = 5,     // dropped by a time-out
    STRM_EVENT_DATA = 12,       // data for a waiting reader
    STRM_EVENT_SEND_ROOM = 13,  // send space is free again
};

class c_strm_conn_notifier {
public:
    virtual ~c_strm_conn_notifier() = default;
    // The notifier is done with: the connection that held it ends.
    virtual void close() = 0;
    // Waits until the connection is signalled or `seconds` have passed
    // (0: no limit); true in both cases, false when the stream is closed or
    // the wait was broken off.
    virtual bool wait_signal(uint32_t seconds) = 0;
    virtual void event(int code) = 0;
    // Attaches the connection at its construction.
    virtual void setup(c_strm_sconn *connection, int32_t debug_target) = 0;
    // Exchanges connections with another notifier; true when done.
    virtual bool exchange(c_strm_conn_notifier *other, bool force) = 0;
    virtual uint32_t connection_number() = 0;
};

class c_strm_env_notifier {
public:
    virtual ~c_strm_env_notifier() = default;
    // The engine's notifier task runs soon and services the environment.
    virtual void wake() = 0;
    // A console line, already formatted and ended by a line feed.
    virtual void message(const char *text) = 0;
    // The notifier for a new client connection, or none to refuse it.
    virtual c_strm_conn_notifier *connection_slot(uint32_t connection_number, int a, int b, int force) = 0;
    virtual int reserved() { return 0; }
};
