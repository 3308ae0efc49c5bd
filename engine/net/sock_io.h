// The socket I/O service: asynchronous receives, sends and closes of socket
// descriptors without a thread per connection. A caller hands a completion
// (SockCompletion) to the service; one thread, the "Poll Thread", watches
// every registered descriptor with poll(), moves the bytes when it is ready
// and hands each finished completion to one task, the "Sio Service Worker",
// which runs the handlers (Complete) one after another. Closing a descriptor
// is done by the poll thread too, after it has left the poll set; transfers
// still waiting on it complete with error 9 (EBADF) and transferred -1.
//
// Postings go on a lock-free stack; the poll thread is woken through a pipe
// whose read end is entry 0 of its poll set (messages: 0 stop, 1 new
// postings, 2 cancel a completion). A descriptor that has no requested
// events left is disabled in place (its number stored as ~fd) and enabled
// again by the next posting.
//
// References: a completion starts with one reference, its owner's. A posting
// takes one more for the service, handed from the posted stack to the
// descriptor table and the worker's queue, and dropped after the handler has
// run, or when a cancel takes the completion back (from the descriptor table
// or, when it is still on the posted stack, from there). The last release
// calls Dropped: a completion made with new deletes itself; the completions
// built on a caller's stack (SocketIO, CloseCompletion) wake their owner,
// whose destructor waits for it. So a cancel racing the poll thread frees
// nothing twice and nothing that is still in use.
//
// Concurrency: only the poll thread touches the descriptor table and the
// poll set; any task or thread may post; handlers run on the worker task in
// delivery order, except that a send that moves everything (or fails) at
// once completes on the caller.
#pragma once
#include <stdint.h>

#include <atomic>

#include "utils/tasking/light_lock.h"

class Task;

class SockCompletion {
public:
    enum : int { KIND_RECV = 1, KIND_SEND = 2, KIND_CLOSE = 3 };

    SockCompletion();
    // Cancels a registration that is still pending.
    virtual ~SockCompletion();
    SockCompletion(const SockCompletion &) = delete;
    SockCompletion &operator=(const SockCompletion &) = delete;

    // The handler: error and transferred say how the transfer ended.
    virtual void Complete() = 0;
    virtual void AddRef();
    // The last release calls Dropped.
    virtual void Release();

    void StartRecv(int descriptor, void *buffer, int size);
    // One immediate attempt on the caller; what does not fit is posted.
    void StartSend(int descriptor, const void *data, int size);
    void StartClose(int descriptor);
    // Takes the completion back from the service when it is still posted
    // or registered; waits until the poll thread has done so.
    void Cancel();

    int error = 0;
    int transferred = 0;
    SockCompletion *next_posted = nullptr;
    int kind = 0;
    uint8_t *buffer = nullptr;
    int remaining = 0;
    int descriptor = -1;
    std::atomic<int> pending{0};  // postings not yet unregistered
    SockCompletion *next_completed = nullptr;
    int extra = 0;
    std::atomic<int> references{1};

protected:
    // No reference is left: deletes the completion (one made with new).
    virtual void Dropped();
    // For completions on a caller's stack, from their destructor: cancel,
    // drop the owner's reference and wait until the service has dropped its.
    void LetGo();
    // Their Dropped: wakes the destructor waiting in LetGo.
    void SignalLetGo();

    LightLock let_go_lock_ = 0;
    TaskQueue let_go_queue_ = nullptr;
    int let_go_ = 0;

private:
    void Post();
    friend struct SioService;
};

// A transfer a task waits for (sio_wait_io).
class SocketIO : public SockCompletion {
public:
    // For the current task.
    SocketIO();
    ~SocketIO() override;
    // Wakes the owner: the I/O wake bit of its worker context, else the
    // task reason 256.
    void Complete() override;

    Task *owner;
    std::atomic<int> done{0};

protected:
    void Dropped() override;
};

// A close a caller waits for.
class CloseCompletion : public SockCompletion {
public:
    CloseCompletion();
    ~CloseCompletion() override;
    void Complete() override;
    // Waits until the poll thread has closed the descriptor.
    void WaitClosed();

protected:
    void Dropped() override;

private:
    TaskSemaphore closed_;
};

// Task reason that wakes a task without a worker context from sio_wait_io.
constexpr uint32_t SIO_TASK_REASON = 256;

// Reference-counted; the first call starts the worker and the poll thread:
// 1 running, 0 when it could not start.
int sio_start();
// The last call stops both and waits until they have ended; 0 when not
// started.
int sio_stop();
// 1 while the poll thread runs.
int sio_running();
// True on the worker task that runs the handlers: a transfer waited for
// there through the service would wait for itself.
bool sio_on_worker();
// Waits until the SocketIO of the current task has completed.
void sio_wait_io(SocketIO *io);
