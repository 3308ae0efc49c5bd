// The socket I/O service: completions, the poll thread and the worker that
// runs the handlers.
#include "engine/net/sock_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <sched.h>

#include <mutex>

#include "engine/net/ip_address.h"
#include "engine/net/socket.h"
#include "engine/net/strm_hooks.h"
#include "engine/txn/worker_context.h"
#include "utils/containers/mem_alloc.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"

namespace {

// The arguments differ by command: CMD_STOP carries the stopper's semaphore, CMD_CANCEL the
// completion and then the canceller's semaphore. CMD_POSTED carries nothing, because its arrival
// alone ends the poll wait and the postings themselves sit on the stack.
enum : uint32_t { CMD_STOP = 0, CMD_POSTED = 1, CMD_CANCEL = 2 };
enum : uint32_t { MSG_IPV6_AVAILABLE = 14772 };
// Step, in entries, by which both the descriptor table and the poll set grow; it is also their
// first size.
constexpr uint32_t kGrowth = 250;
// The stack of the "Sio Service Worker" task (see sio_start).
constexpr uint32_t kWorkerStack = 262144;

// A wake-pipe message: written and read whole (it is far below PIPE_BUF).
struct PipeMessage {
    uint32_t command;
    void *argument1;
    void *argument2;
};

struct TableEntry {
    SockCompletion *reader;
    SockCompletion *writer;
    uint32_t index;  // of the poll-set entry; 0 none (entry 0 is the pipe)
};

// Retried on EINTR, since a lost CMD_CANCEL or CMD_STOP would leave its sender waiting on a
// semaphore nobody posts.
void write_message(int fd, uint32_t command, void *a1, void *a2) {
    PipeMessage m = {command, a1, a2};
    ssize_t r;
    do r = write(fd, &m, sizeof m);
    while (r < 0 && errno == EINTR);
}

// The descriptor of an entry, enabled or disabled. Complement is used rather than negation so that
// descriptor 0 can be disabled too: 0 is stored as -1 and 7 as -8, and poll() skips negative
// numbers.
int fd_of(const pollfd &p) { return p.fd < 0 ? ~p.fd : p.fd; }

// Grows a block by `more` bytes (the old block is freed); null when memory
// runs out, the old block then kept.
void *grow_block(void *old, uint32_t size, uint32_t more) {
    void *grown = mem_try_alloc(size + more);
    if (!grown) return nullptr;
    if (old) memcpy(grown, old, size);
    mem_free(old);
    return grown;
}

}  // namespace

// The process-wide state of the service.
struct SioService {
    std::mutex start_mutex;  // sio_start / sio_stop
    // Successful sio_start calls not yet matched by sio_stop; guarded by start_mutex.
    int users = 0;
    int pipe_read = -1, pipe_write = -1;
    std::atomic<SockCompletion *> posted{nullptr};
    // Poll thread only.
    TableEntry *table = nullptr;
    uint32_t table_capacity = 0;
    pollfd *set = nullptr;
    uint32_t set_count = 0, set_capacity = 0;
    // Position of the poll pass in the set. It is a member so that do_io can reach the entry being
    // served.
    uint32_t scan = 0;
    SockCompletion *incoming = nullptr;  // taken from the posted stack, in posting order
    SockCompletion *incoming_tail = nullptr;
    std::atomic<int> poll_runs{0}, worker_runs{0};
    std::atomic<int> writers{0};  // posters and cancellers using the pipe now
    Task *poll_task = nullptr, *worker_task = nullptr;
    // Posted once by the worker and once by the poll thread, also when the poll thread fails to
    // set up, so sio_start reads poll_runs afterwards to learn the outcome.
    TaskSemaphore started;
    // The worker's queue.
    std::mutex queue_mutex;
    SockCompletion *queue_head = nullptr, *queue_tail = nullptr;
    // Set by the worker under queue_mutex when it finds the queue empty, and cleared by the
    // delivery that wakes it.
    bool worker_waits = false;
    // Lives on the stack of the stopping caller; the worker posts it as its last step.
    TaskSemaphore *stop_request = nullptr;

    // ---- poll thread ----
    void take_posted();
    bool grow_set();
    bool grow_table(int fd);
    void register_completion(SockCompletion *c);
    void close_descriptor(SockCompletion *c);
    void do_io(SockCompletion *c);
    void unregister(SockCompletion *c);
    void cancel(SockCompletion *c);
    void deliver(SockCompletion *c);
    bool read_messages(TaskSemaphore **stop);
    void release_all_registered();
    void poll_main();
    void worker_main();
};

namespace {
SioService g_sio;

void poll_entry(uintptr_t) { g_sio.poll_main(); }
void worker_entry(uintptr_t) { g_sio.worker_main(); }
int answer_zero(void *) { return 0; }

// Lets the task that ends run: a fiber caller yields its fiber, so a worker
// fiber on the same scheduler thread can finish.
void wait_done(Task *t) {
    while (t && !tsk_task_done(t)) {
        if (Task *me = tsk_current())
            me->Yield();
        else
            sched_yield();
    }
}
}  // namespace

// ---- completions ----

SockCompletion::SockCompletion() = default;

SockCompletion::~SockCompletion() { Cancel(); }

void SockCompletion::AddRef() { references.fetch_add(1); }

void SockCompletion::Release() {
    if (references.fetch_sub(1) == 1) Dropped();
}

void SockCompletion::Dropped() { delete this; }

// The flag is set under the lock and stays set, so an owner that reaches LetGo's wait only later
// still finds it and does not sleep.
void SockCompletion::SignalLetGo() {
    tsk_lock(&let_go_lock_);
    let_go_ = 1;
    tsk_wake_all(&let_go_queue_);
    tsk_unlock(&let_go_lock_);
}

// Cancel alone is not enough: a completion already in the worker's queue has pending 0, yet its
// handler is still to run. The wait keeps the owner's stack frame alive until the service's
// reference is gone as well.
void SockCompletion::LetGo() {
    Cancel();
    Release();
    tsk_lock(&let_go_lock_);
    while (!let_go_) tsk_wait_on_queue(&let_go_queue_, &let_go_lock_);
    tsk_unlock(&let_go_lock_);
}

// The fields are overwritten without a lock, so an earlier transfer of this completion must have
// ended. The size is an upper limit: the receive completes with the first bytes that arrive, and
// the buffer must stay valid until then.
void SockCompletion::StartRecv(int fd, void *b, int size) {
    kind = KIND_RECV;
    descriptor = fd;
    buffer = static_cast<uint8_t *>(b);
    transferred = 0;
    remaining = size;
    error = 0;
    Post();
}

void SockCompletion::StartSend(int fd, const void *data, int size) {
    kind = KIND_SEND;
    descriptor = fd;
    buffer = static_cast<uint8_t *>(const_cast<void *>(data));
    transferred = 0;
    remaining = size;
    error = 0;
    Socket s(fd, SOCK_KIND_TCP);
    // Non-blocking mode turns a full send buffer into EAGAIN instead of holding up the caller.
    s.SetBlocking(0);
    int r = sock_send(fd, buffer, size_t(size), 0);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        error = errno;
        Complete();
        return;
    }
    // After a partial send the rest is posted: with 1000 bytes and r = 600, buffer moves on by
    // 600, transferred is 600 and the poll thread is left with 400.
    if (r >= 0) {
        buffer += r;
        transferred += r;
        remaining -= r;
        if (remaining == 0) {
            error = 0;
            Complete();
            return;
        }
    }
    Post();
}

void SockCompletion::StartClose(int fd) {
    kind = KIND_CLOSE;
    descriptor = fd;
    buffer = nullptr;
    transferred = 0;
    remaining = 0;
    error = 0;
    Post();
}

void SockCompletion::Post() {
    // Announced before poll_runs is read. The stopping poll thread clears poll_runs first and then
    // waits for writers to reach 0, so either this posting sees the service gone or the thread
    // waits until the posting is on the stack. Checking first would allow a push after the last
    // take.
    g_sio.writers.fetch_add(1);
    if (!g_sio.poll_runs.load()) {
        g_sio.writers.fetch_sub(1);
        // Without the service there is nobody to wait for the descriptor.
        if (kind == KIND_CLOSE) {
            sock_close(descriptor);
        } else {
            error = EBADF;
            transferred = -1;
        }
        Complete();
        return;
    }
    // Both counts go up before the push, because the poll thread can take the completion, finish
    // it and drop the reference as soon as it is on the stack.
    AddRef();  // the service's reference
    pending.fetch_add(1);
    // A failed exchange reloads head, so the link is set again on each try.
    SockCompletion *head = g_sio.posted.load();
    do next_posted = head;
    while (!g_sio.posted.compare_exchange_weak(head, this));
    // Whoever finds the stack empty wakes the thread, and later postings ride on that message:
    // three postings before the next take write one message. The test uses the local head, since
    // the completion may already be finished by now.
    if (head == nullptr) write_message(g_sio.pipe_write, CMD_POSTED, nullptr, nullptr);
    g_sio.writers.fetch_sub(1);
}

// Must not be called on the poll thread while a posting is pending, as it waits for that very
// thread. Returning with pending 0 does not mean that the handler has run: the completion may
// still be in the worker's queue.
void SockCompletion::Cancel() {
    if (pending.load() == 0) return;
    g_sio.writers.fetch_add(1);
    if (!g_sio.poll_runs.load()) {
        g_sio.writers.fetch_sub(1);
        return;
    }
    TaskSemaphore done;
    tsk_sem_init(&done, 0);
    write_message(g_sio.pipe_write, CMD_CANCEL, this, &done);
    g_sio.writers.fetch_sub(1);
    tsk_sem_wait(&done);
}

SocketIO::SocketIO() : owner(tsk_current_or_adopt()) {}

// LetGo has to run here and not in the base destructor: by then the virtual call to Dropped would
// reach the base version, which deletes an object that was not made with new.
SocketIO::~SocketIO() { LetGo(); }

// Once done is set the owner may leave sio_wait_io, but its destructor still waits for the
// service's reference, so owner can be read below.
void SocketIO::Complete() {
    done.store(1);
    if (tsk_current() == owner) return;  // completed at once, on the owner
    if (WorkerContext *w = static_cast<WorkerContext *>(owner->task_data))
        wrk_post_io(w);
    else
        owner->Wake(SIO_TASK_REASON);
}

void SocketIO::Dropped() { SignalLetGo(); }

CloseCompletion::CloseCompletion() { tsk_sem_init(&closed_, 0); }

// WaitClosed should have returned before this runs: LetGo cancels, and a close still waiting among
// the postings is then taken back with its descriptor left open.
CloseCompletion::~CloseCompletion() { LetGo(); }

void CloseCompletion::Complete() { tsk_sem_post(&closed_); }

void CloseCompletion::WaitClosed() { tsk_sem_wait(&closed_); }

void CloseCompletion::Dropped() { SignalLetGo(); }

// A wake does not tell which transfer ended, so done is tested again after each wait. The kind of
// wait has to match the wake chosen in SocketIO::Complete.
void sio_wait_io(SocketIO *io) {
    WorkerContext *w = wrk_current();
    while (!io->done.load()) {
        if (w && io->owner == tsk_current())
            wrk_wait_io(w, 0);
        else
            io->owner->Wait(SIO_TASK_REASON);
    }
}

// ---- the poll thread ----

void SioService::take_posted() {
    // Takes the whole stack in one exchange; the next poster then finds it empty and writes a new
    // wake message.
    SockCompletion *list = posted.exchange(nullptr);
    SockCompletion *ordered = nullptr;
    while (list) {  // newest first: reverse into posting order
        SockCompletion *next = list->next_posted;
        list->next_posted = ordered;
        ordered = list;
        list = next;
    }
    if (!ordered) return;
    // The list can be non-empty here, because cancel also calls this before the poll pass has
    // worked through the postings.
    if (incoming_tail)
        incoming_tail->next_posted = ordered;
    else
        incoming = ordered;
    incoming_tail = ordered;
    while (incoming_tail->next_posted) incoming_tail = incoming_tail->next_posted;
}

bool SioService::grow_set() {
    if (set_count < set_capacity) return true;
    void *grown = grow_block(set, set_capacity * sizeof(pollfd), kGrowth * sizeof(pollfd));
    if (!grown) return false;
    set = static_cast<pollfd *>(grown);
    set_capacity += kGrowth;
    return true;
}

// Grows in steps until fd is a valid index: with capacity 250, descriptor 600 takes it to 500 and
// then 750. New entries are zeroed, which means no reader, no writer and no poll-set entry. Needs
// fd >= 0, as a negative one would turn into a huge unsigned index.
bool SioService::grow_table(int fd) {
    while (uint32_t(fd) >= table_capacity) {
        void *grown = grow_block(table, table_capacity * sizeof(TableEntry), kGrowth * sizeof(TableEntry));
        if (!grown) return false;
        table = static_cast<TableEntry *>(grown);
        memset(table + table_capacity, 0, kGrowth * sizeof(TableEntry));
        table_capacity += kGrowth;
    }
    return true;
}

// The completion belongs to the worker from here on: it may be run, started again or deleted at
// once, so callers set its results and unregister it beforehand.
void SioService::deliver(SockCompletion *c) {
    std::lock_guard<std::mutex> g(queue_mutex);
    c->next_completed = nullptr;
    if (queue_tail)
        queue_tail->next_completed = c;
    else
        queue_head = c;
    queue_tail = c;
    if (worker_waits) {
        worker_waits = false;
        worker_task->Wake(TSK_REASON_WORK);
    }
}

// Ends the poll thread's interest in one direction of a descriptor. The slot is cleared only if it
// holds this very completion. The service's reference is kept, for the caller to hand on or drop.
void SioService::unregister(SockCompletion *c) {
    c->pending.fetch_sub(1);
    TableEntry &t = table[c->descriptor];
    short bit = c->kind == SockCompletion::KIND_RECV ? POLLIN : POLLOUT;
    if (c->kind == SockCompletion::KIND_RECV) {
        if (t.reader == c) t.reader = nullptr;
    } else if (t.writer == c) {
        t.writer = nullptr;
    }
    if (t.index == 0) return;
    pollfd &p = set[t.index];
    p.events = short(p.events & ~bit);
    p.revents = short(p.revents & ~bit);
    // The other direction keeps the entry enabled: when a receive ends while a send waits, POLLOUT
    // remains. With nothing left the entry stays in the set but is disabled, as poll() would
    // otherwise go on reporting hang-ups and errors for it.
    if (p.events || t.reader || t.writer) return;
    if (p.fd >= 0) p.fd = ~p.fd;  // disabled in place
}

void SioService::register_completion(SockCompletion *c) {
    int fd = c->descriptor;
    // Both arrays are grown before anything is changed, so a failure leaves the table and the set
    // as they were. The sign test comes first to protect grow_table.
    if (fd < 0 || !grow_set() || !grow_table(fd)) {
        // Nowhere to keep it: the transfer fails at once.
        c->pending.fetch_sub(1);
        c->error = fd < 0 ? EBADF : ENOMEM;
        c->transferred = -1;
        deliver(c);
        return;
    }
    TableEntry &t = table[fd];
    short bit = c->kind == SockCompletion::KIND_RECV ? POLLIN : POLLOUT;
    // A known descriptor reuses its entry; storing fd again enables one that had been disabled. A
    // new one is appended with its single event.
    if (t.index) {
        pollfd &p = set[t.index];
        p.events = short(p.events | bit);
        p.fd = fd;
    } else {
        set[set_count] = {fd, bit, 0};
        t.index = set_count++;
    }
    if (c->kind == SockCompletion::KIND_RECV)
        t.reader = c;
    else
        t.writer = c;
}

// Fails the waiting transfers first, then removes the entry, then closes. The order matters
// because the system may give the number to a new socket right after the close, and its table
// entry must be empty by then.
void SioService::close_descriptor(SockCompletion *c) {
    int fd = c->descriptor;
    if (fd >= 0 && uint32_t(fd) < table_capacity && table[fd].index) {
        TableEntry &t = table[fd];
        // The braces copy both pointers before the loop, so unregister can clear the slots
        // meanwhile.
        for (SockCompletion *w : {t.reader, t.writer}) {
            if (!w) continue;
            w->error = EBADF;
            w->transferred = -1;
            unregister(w);
            deliver(w);
        }
        uint32_t at = t.index;
        uint32_t last = set_count - 1;
        // The last entry fills the gap: with set_count 5 and at 2, entry 4 moves to 2, its table
        // index becomes 2 and set_count 4. fd_of is needed because the moved entry may be
        // disabled.
        if (at != last) {
            set[at] = set[last];
            table[fd_of(set[at])].index = at;
        }
        --set_count;
        t.index = 0;
    }
    if (fd >= 0) sock_close(fd);
    c->pending.fetch_sub(1);
    // A close is completed here on the poll thread and not through the worker's queue, so its
    // handler must not block.
    c->Complete();
    c->Release();
}

void SioService::do_io(SockCompletion *c) {
    Socket s(c->descriptor, SOCK_KIND_TCP);  // not closed afterwards
    int r = c->kind == SockCompletion::KIND_RECV ? s.Socket::Recv(c->buffer, c->remaining)
                                                 : s.Socket::SendAll(c->buffer, c->remaining, answer_zero, nullptr);
    // Not ready after all: the registration stays and the next poll tries again.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r >= 0) {
        c->buffer += r;
        c->transferred += r;
        c->remaining -= r;
        // A send stays registered until everything has gone, while a receive ends after one
        // successful read. A read of 0 bytes ends with error 0 and nothing added to transferred,
        // so error is what tells end of stream from failure.
        if (c->kind == SockCompletion::KIND_SEND && c->remaining > 0) return;
        c->error = 0;
    } else {
        c->error = errno;
    }
    // A failed or ended receive often means the connection is gone, so a waiting send is tried
    // now; poll_main reads revents again to notice the added bit.
    if (c->kind == SockCompletion::KIND_RECV && r <= 0 && table[c->descriptor].writer)
        set[scan].revents = short(set[scan].revents | POLLERR);  // serve the writer in this pass
    unregister(c);
    deliver(c);
}

void SioService::cancel(SockCompletion *c) {
    // A completion still on the posted stack is taken off it first, so that
    // it is never registered after its owner let it go.
    take_posted();
    SockCompletion *prev = nullptr;
    for (SockCompletion *p = incoming; p; prev = p, p = p->next_posted) {
        if (p != c) continue;
        if (prev)
            prev->next_posted = p->next_posted;
        else
            incoming = p->next_posted;
        if (incoming_tail == p) incoming_tail = prev;
        // Taken back without Complete being called; the canceller learns of it through its
        // semaphore.
        c->pending.fetch_sub(1);
        c->Release();
        return;
    }
    // The slots are compared with c because the descriptor may by now serve another completion. If
    // c is in neither, it has already been delivered, and the worker drops the reference.
    int fd = c->descriptor;
    if (fd >= 0 && uint32_t(fd) < table_capacity && (table[fd].reader == c || table[fd].writer == c)) {
        unregister(c);
        c->Release();
    }
}

bool SioService::read_messages(TaskSemaphore **stop) {
    bool stopping = false;
    for (;;) {
        PipeMessage m;
        ssize_t r;
        do r = read(pipe_read, &m, sizeof m);
        while (r < 0 && errno == EINTR);
        // The read end is non-blocking, so an empty pipe ends the loop. CMD_POSTED needs no
        // branch, since poll_main takes the postings at the end of every pass that does not stop.
        if (r != ssize_t(sizeof m)) break;
        if (m.command == CMD_STOP) {
            stopping = true;
            *stop = static_cast<TaskSemaphore *>(m.argument1);
        } else if (m.command == CMD_CANCEL) {
            cancel(static_cast<SockCompletion *>(m.argument1));
            tsk_sem_post(static_cast<TaskSemaphore *>(m.argument2));
        }
    }
    return stopping;
}

void SioService::release_all_registered() {
    // At stop every transfer still waiting ends as if its descriptor had
    // been closed, so no owner waits for ever and nothing is kept.
    take_posted();
    // Postings go first: a posted close is still carried out and fails the transfers on its
    // descriptor. The sweep of the table then ends the others, whose descriptors stay open.
    while (SockCompletion *c = incoming) {
        incoming = c->next_posted;
        if (c->kind == SockCompletion::KIND_CLOSE) {
            close_descriptor(c);
            continue;
        }
        c->pending.fetch_sub(1);
        c->error = EBADF;
        c->transferred = -1;
        deliver(c);
    }
    incoming_tail = nullptr;
    for (uint32_t fd = 0; fd < table_capacity; ++fd) {
        for (SockCompletion *w : {table[fd].reader, table[fd].writer}) {
            if (!w) continue;
            w->error = EBADF;
            w->transferred = -1;
            unregister(w);
            deliver(w);
        }
    }
}

void SioService::poll_main() {
    int fds[2];
    if (pipe(fds) != 0) {
        tsk_sem_post(&started);
        return;
    }
    // Only the read end is made non-blocking; a writer facing a full pipe waits for room, so its
    // message is not dropped.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    pipe_read = fds[0];
    pipe_write = fds[1];
    table = static_cast<TableEntry *>(mem_try_alloc(kGrowth * sizeof(TableEntry)));
    set = static_cast<pollfd *>(mem_try_alloc(kGrowth * sizeof(pollfd)));
    if (!table || !set) {
        mem_free(table);
        mem_free(set);
        close(fds[0]);
        close(fds[1]);
        tsk_sem_post(&started);
        return;
    }
    memset(table, 0, kGrowth * sizeof(TableEntry));
    table_capacity = set_capacity = kGrowth;
    // Entry 0 stays the pipe for good. This is why index 0 can mean "no entry" in the table and
    // why the scan starts at 1.
    set[0] = {pipe_read, POLLIN, 0};
    set_count = 1;
    poll_runs.store(1);
    tsk_sem_post(&started);
    for (;;) {
        // No timeout: the thread sleeps until a descriptor is ready or a pipe message arrives. A
        // failed call counts as nothing ready, and the postings are still looked at.
        int n = sock_poll(set, set_count, -1);
        if (n < 0) n = 0;
        if (set[0].revents) {
            --n;
            set[0].revents = 0;
            TaskSemaphore *stop = nullptr;
            if (read_messages(&stop)) {
                poll_runs.store(0);
                // Whoever saw the service running finishes its posting
                // before the pipe goes; a cancel still in the pipe is served.
                while (writers.load() != 0) sched_yield();
                read_messages(&stop);
                release_all_registered();
                mem_free(table);
                mem_free(set);
                table = nullptr;
                set = nullptr;
                table_capacity = set_capacity = set_count = 0;
                close(pipe_read);
                close(pipe_write);
                pipe_read = pipe_write = -1;
                tsk_sem_post(stop);
                return;
            }
        }
        for (scan = 1; n > 0 && scan < set_count; ++scan) {
            pollfd &p = set[scan];
            if (!p.revents) continue;
            short ev = p.revents;
            TableEntry &t = table[fd_of(p)];
            // poll() reports errors and hang-ups without being asked, so they serve both
            // directions; the transfer call itself then yields the actual errno.
            if ((ev & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) && t.reader && (p.events & POLLIN)) do_io(t.reader);
            // Read again because do_io may have added POLLERR for the writer.
            ev = set[scan].revents;
            if ((ev & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) && t.writer) do_io(t.writer);
            set[scan].revents = 0;
            --n;
        }
        // Postings wait until the scan is over: registering can reallocate both arrays, and
        // closing moves the last entry into an earlier place, which the scan would then miss.
        take_posted();
        while (SockCompletion *c = incoming) {
            incoming = c->next_posted;
            if (!incoming) incoming_tail = nullptr;
            // Unlinked before it is processed, since a completion delivered to the worker can be
            // posted again at once.
            c->next_posted = nullptr;
            if (c->kind == SockCompletion::KIND_CLOSE)
                close_descriptor(c);
            else
                register_completion(c);
        }
    }
}

// ---- the worker ----

void SioService::worker_main() {
    Task *self = tsk_current();
    wrk_context_create(self);
    worker_runs.store(1);
    tsk_sem_post(&started);
    TaskSemaphore *stop = nullptr;
    for (;;) {
        SockCompletion *c = nullptr;
        {
            std::lock_guard<std::mutex> g(queue_mutex);
            if (queue_head) {
                c = queue_head;
                queue_head = c->next_completed;
                if (!queue_head) queue_tail = nullptr;
            } else if (stop_request) {
                stop = stop_request;
                break;
            } else {
                // Set under the lock that showed the queue empty, so a delivery either is seen
                // above or sees this flag.
                worker_waits = true;
            }
        }
        if (c) {
            c->Complete();
            c->Release();
        } else {
            // The loop checks the queue again after any wake, so one without work does no harm.
            self->Wait(TSK_REASON_WORK);
        }
    }
    worker_runs.store(0);
    wrk_context_destroy(self);
    tsk_sem_post(stop);
}

// ---- start and stop ----

int sio_start() {
    std::lock_guard<std::mutex> g(g_sio.start_mutex);
    if (g_sio.users > 0) {
        ++g_sio.users;
        return 1;
    }
    if (!net_init()) return 0;
    if (net_comm_debug() && net_ipv6_available()) strm_msg_log(MSG_IPV6_AVAILABLE);
    tsk_sem_init(&g_sio.started, 0);
    // Clears the pointer left by an earlier stop, which a new worker would otherwise take as a
    // request to end.
    g_sio.stop_request = nullptr;
    // The worker runs the TLS library on received bytes (handshakes and
    // decryption), which needs far more stack than a task's default.
    g_sio.worker_task = tsk_create_task(worker_entry, 0, kWorkerStack, "Sio Service Worker");
    if (!g_sio.worker_task) {
        net_term();
        return 0;
    }
    tsk_sem_wait(&g_sio.started);
    g_sio.poll_task = tsk_create_thread_task(poll_entry, 0, 0, "Poll Thread");
    if (g_sio.poll_task) tsk_sem_wait(&g_sio.started);
    if (!g_sio.poll_runs.load()) {
        // No poll thread: the worker goes again.
        TaskSemaphore stopped;
        tsk_sem_init(&stopped, 0);
        {
            std::lock_guard<std::mutex> q(g_sio.queue_mutex);
            g_sio.stop_request = &stopped;
        }
        g_sio.worker_task->Wake(TSK_REASON_WORK);
        tsk_sem_wait(&stopped);
        wait_done(g_sio.worker_task);
        net_term();
        return 0;
    }
    g_sio.users = 1;
    return 1;
}

// The last call must not come from a handler on the worker, which would wait for its own end.
int sio_stop() {
    std::lock_guard<std::mutex> g(g_sio.start_mutex);
    if (g_sio.users == 0) return 0;
    if (--g_sio.users > 0) return 1;
    TaskSemaphore stopped;
    tsk_sem_init(&stopped, 0);
    // The poll thread goes first because its shutdown still delivers completions, which the worker
    // has to run before it ends. The semaphore can serve both, as each post is awaited before the
    // next request.
    if (g_sio.poll_runs.load()) {
        write_message(g_sio.pipe_write, CMD_STOP, &stopped, nullptr);
        tsk_sem_wait(&stopped);
    }
    if (g_sio.worker_runs.load()) {
        {
            std::lock_guard<std::mutex> q(g_sio.queue_mutex);
            g_sio.stop_request = &stopped;
        }
        g_sio.worker_task->Wake(TSK_REASON_WORK);
        tsk_sem_wait(&stopped);
    }
    // Both have ended once their entries returned: wait for that.
    wait_done(g_sio.poll_task);
    wait_done(g_sio.worker_task);
    g_sio.poll_task = g_sio.worker_task = nullptr;
    net_term();
    return 1;
}

int sio_running() { return g_sio.poll_runs.load(); }

bool sio_on_worker() {
    Task *self = tsk_current();
    // The null test matters on a thread without a task: when worker_task is null too, the
    // comparison alone would be true.
    return self && self == g_sio.worker_task;
}
