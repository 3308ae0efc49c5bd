// The shared-memory link's port: publishing, the request manager, the
// listener, signal slots and the port factory.
#include "engine/net/shm_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/net/shm_conn.h"
#include "engine/net/shm_guard.h"
#include "engine/net/strm_buffer.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sconn.h"
#include "tasks/onsig.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/link_dir.h"

namespace {

// Lets clients on the same machine reach the server through shared memory, with one thread taking
// connect requests from a Unix socket and another sleeping on a semaphore until a client has news.
// start() builds things in a fixed order (directory check, name lock, fault guard, first signal
// block, semaphore, listener, request manager), so what a reply names exists before a request can
// be answered. A request runs from answer() through new_connection() and make_connection() to the
// registry, and its reply tells the client its slot, block and semaphore. Later signals wake
// listen(), whose scan() of each block calls serve() on flagged connections. Both threads use the
// block list under lock_, and shutdown() ends the request manager before the listener.
enum : uint32_t {
    MSG_SHM_START_STEP = 6416,
    MSG_NAME_TAKEN = 6379,
    MSG_LISTENER_LOST = 10258,
    MSG_SHM_FAILED = 13756,
    MSG_NO_SEMAPHORE = 14133,
    MSG_DIRECTORY_REFUSED = 17404,
    MSG_SERVER_RUNNING = 17405,
    MSG_CLIENT_REFUSED = 17406,
};
enum : uint32_t { REFUSE_KIND = 6, REFUSE_LENGTH = 7, REFUSE_SECOND_LENGTH = 8, REFUSE_TYPE = 11 };
constexpr int kRequestBacklog = 50;
constexpr uint32_t kThreadStack = 32768;
constexpr int kReadWaitMs = 60000;
// Waiting in short steps lets recv_full() notice a stop within about half a second instead of
// after the full minute.
constexpr int kPollStepMs = 500;

// Shared by the ports of this process and incremented before use, so the first port that starts
// gets 1.
std::atomic<int32_t> g_port_numbers{0};

uint32_t get32(const uint8_t *p, uint32_t at) {
    uint32_t v;
    // Copied bytewise because the message buffers are plain byte arrays with no alignment promise;
    // the value is in host byte order.
    memcpy(&v, p + at, 4);
    return v;
}
void put32(uint8_t *p, uint32_t at, uint32_t v) { memcpy(p + at, &v, 4); }
void put16(uint8_t *p, uint32_t at, uint16_t v) { memcpy(p + at, &v, 2); }
uint16_t get16(const uint8_t *p, uint32_t at) {
    uint16_t v;
    memcpy(&v, p + at, 2);
    return v;
}

// For polling loops: a task gives way to other tasks, while a plain thread has no task to yield
// and sleeps 1 ms so that it does not spin.
void yield_or_sleep() {
    if (Task *self = tsk_current())
        self->Yield();
    else
        tsk_sleep_ms(1);
}

// The directory name of a server or alternate name: the name when at most
// 32 characters, else its digest.
std::string directory_name(const char *name) {
    // Null and empty both mean the default name. A name of up to 32 characters comes back
    // unchanged, so a short directory name can be passed through here again.
    const char *n = name && *name ? name : kLinkDefaultName;
    if (strlen(n) <= 32) return n;
    char digest[40];
    strm_name_digest(n, digest, sizeof digest);
    return digest;
}

// Whole sends, repeated after interruptions.
bool send_full(int fd, const void *bytes, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    while (n) {
        // MSG_NOSIGNAL turns a client that has gone away into an error return; without it SIGPIPE
        // could end the whole server.
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

}  // namespace

// ---- the link directory ----

bool shm_link_directory_private(std::string *why) {
    char message[LINK_PATH_SIZE];
    if (!link_base_check(message, sizeof message)) {
        *why = message;
        return false;
    }
    char base[LINK_PATH_SIZE];
    link_base_dir(base);
    struct stat st;
    // lstat, not stat: stat would follow a symbolic link and the link test below could not see it.
    if (lstat(base, &st) != 0) {
        if (errno != ENOENT) {
            *why = strerror(errno);
            return false;
        }
        // Missing parents are made owner-only as well.
        link_base_create();
        // The second look decides whether the creation worked, and it sends a new directory
        // through the same checks as an old one.
        if (lstat(base, &st) != 0) {
            *why = strerror(errno);
            return false;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        *why = "it is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "it is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = "another user owns it";
        return false;
    }
    // Any group or other permission bit refuses the directory: 0700 & 077 is 0 and passes, 0750 &
    // 077 is 050 and does not.
    if (st.st_mode & 077) {
        *why = "other users may use it";
        return false;
    }
    return true;
}

bool shm_server_alive(const char *name) {
    if (link_entry_alive(directory_name(name).c_str())) return true;
    return false;
}

// ---- bit-signal blocks ----

c_ptshm_bitsignal::c_ptshm_bitsignal() {
    // Builds the free chain 0, 1, ... 255, -1. free_head_ starts at 0, so slots are first handed
    // out in rising order.
    for (int i = 0; i < int(SHM_SLOTS); ++i) {
        free_next_[i] = int16_t(i + 1 < int(SHM_SLOTS) ? i + 1 : -1);
        prev_[i] = next_[i] = -1;
    }
    // A failure here or below leaves shared_ null, which is how usable() reports it.
    if (!shm_object_create(&desc, nullptr, SHM_BLOCK_BYTES)) return;
    // Kept open and mapped guarded: clients map the block to flag their
    // slots and could shrink it; the fault guard grows it back.
    fd_ = shm_own_object_open(desc.id);
    long page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: the block needs 8 + 4 * 256 = 1032 bytes, so with 4096-byte pages
    // (1032 + 4095) / 4096 = 1 page is mapped.
    shared_size_ = page > 0 ? uint32_t((SHM_BLOCK_BYTES + page - 1) / page * page) : 4096u;
    shared_ = static_cast<uint8_t *>(shm_own_object_map(fd_, 0, shared_size_));
    if (!shared_) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        shm_object_release(&desc);
        return;
    }
    memset(shared_, 0, SHM_BLOCK_BYTES);
    put16(shared_, 0, 1);
    put16(shared_, 2, uint16_t(SHM_SLOTS));
    // Orders the set-up writes before whatever later hands the block's descriptor to a client.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

c_ptshm_bitsignal::~c_ptshm_bitsignal() {
    if (shared_) shm_own_object_unmap(shared_, shared_size_);
    shared_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    shm_object_release(&desc);
}

volatile int32_t *c_ptshm_bitsignal::any_flag() const { return reinterpret_cast<volatile int32_t *>(shared_ + 4); }
volatile int32_t *c_ptshm_bitsignal::slot_flag(int slot) const {
    // The 8 bytes in front are the two 16-bit words and the any-flag. Slot 3 lies at 20, and slot
    // 255 at 1028, the last word of the 1032 bytes.
    return reinterpret_cast<volatile int32_t *>(shared_ + 8 + 4 * slot);
}

// The in-use chain is a doubly linked list kept in index arrays, with -1 as its end. The caller
// holds alloc_lock_, as scan() walks the same chain.
void c_ptshm_bitsignal::chain_append(int slot) {
    prev_[slot] = int16_t(use_tail_);
    next_[slot] = -1;
    if (use_tail_ >= 0)
        next_[use_tail_] = int16_t(slot);
    else
        use_head_ = slot;
    use_tail_ = slot;
}

void c_ptshm_bitsignal::chain_remove(int slot) {
    // A -1 neighbour means the slot was the head or tail, so that end of the list moves instead of
    // a neighbour's link.
    int p = prev_[slot], n = next_[slot];
    if (p >= 0)
        next_[p] = int16_t(n);
    else
        use_head_ = n;
    if (n >= 0)
        prev_[n] = int16_t(p);
    else
        use_tail_ = p;
    prev_[slot] = next_[slot] = -1;
}

int c_ptshm_bitsignal::alloc() {
    c_strm_lock_guard g(alloc_lock_);
    if (free_head_ < 0) return -1;
    int slot = free_head_;
    free_head_ = free_next_[slot];
    in_use_[slot] = 1;
    ++use_count_;
    chain_append(slot);
    // A flag left over from the slot's last user would otherwise get the new connection served
    // without any news.
    __atomic_store_n(slot_flag(slot), 0, __ATOMIC_RELEASE);
    return slot;
}

void c_ptshm_bitsignal::free_slot(int slot) {
    if (slot < 0 || slot >= int(SHM_SLOTS)) return;
    c_strm_lock_guard g(alloc_lock_);
    // A second free is ignored; linking the slot into the free chain twice would hand it to two
    // connections.
    if (!in_use_[slot]) return;
    in_use_[slot] = 0;
    --use_count_;
    chain_remove(slot);
    // The freed slot goes to the front of the chain and is the next one given out. Its table_
    // entry is not touched here.
    free_next_[slot] = int16_t(free_head_);
    free_head_ = slot;
}

int c_ptshm_bitsignal::in_use_count() {
    c_strm_lock_guard g(alloc_lock_);
    return use_count_;
}

void c_ptshm_bitsignal::flag(int slot) {
    if (!shared_ || slot < 0 || slot >= int(SHM_SLOTS)) return;
    // The slot flag must come first. With the order reversed, a scan could clear the any-flag,
    // find the slot still 0, and leave the later slot flag unnoticed until other news arrives.
    // Waking the listener is a separate step, signal_port().
    __atomic_store_n(slot_flag(slot), 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(any_flag(), 1, __ATOMIC_SEQ_CST);
}

void c_ptshm_bitsignal::set_connection(int slot, c_strm_shm_conn *c) {
    if (slot >= 0 && slot < int(SHM_SLOTS)) table_[slot] = c;
}

c_strm_shm_conn *c_ptshm_bitsignal::connection(int slot) {
    return slot >= 0 && slot < int(SHM_SLOTS) ? table_[slot] : nullptr;
}

// The walk visits the in-use slots; a flagged one is cleared and served
// (outside the allocator lock: serving may free slots). The any-flag is
// cleared first, so a flag set during the walk brings another scan.
void c_ptshm_bitsignal::scan() {
    if (!shared_) return;
    // Held until the last serve() returns, so two scans of one block cannot overlap.
    c_strm_lock_guard t(table_lock);
    if (__atomic_load_n(any_flag(), __ATOMIC_SEQ_CST) == 0) return;
    __atomic_store_n(any_flag(), 0, __ATOMIC_SEQ_CST);
    // Large enough for any walk, as a slot stands in the in-use chain at most once.
    int flagged[SHM_SLOTS];
    int count = 0;
    {
        c_strm_lock_guard g(alloc_lock_);
        for (int s = use_head_; s >= 0; s = next_[s])
            if (__atomic_load_n(slot_flag(s), __ATOMIC_SEQ_CST) != 0) {
                // Cleared before serve() runs, so news that arrives during serving sets it again
                // and is kept for the next scan.
                __atomic_store_n(slot_flag(s), 0, __ATOMIC_SEQ_CST);
                flagged[count++] = s;
            }
    }
    // The table is read only now, not during the walk, so an entry cleared while an earlier slot
    // was served is skipped.
    for (int i = 0; i < count; ++i)
        if (c_strm_shm_conn *c = table_[flagged[i]]) c->serve();
}

// ---- alternate names ----

c_ptshm_alt_listener::~c_ptshm_alt_listener() {
    // Without the created test, deleting an entry whose alias could not be made might remove an
    // alias that belongs to another server.
    if (created) link_alias_remove(dir_name.c_str());
}

// ---- the port ----

c_strm_shm_port::c_strm_shm_port(c_strm_env_notifier *notifier_, c_strm_env *env_, const char *name)
    : c_strm_port(notifier_, env_), server_name(name ? name : ""), requests_(this) {
    std::string lower = server_name;
    // Names that differ only in case lead to the same directory. The cast matters because
    // tolower() is undefined for negative char values.
    for (char &c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    server_name = lower;
    dir_name = directory_name(server_name.c_str());
    if (dir_name.size() > LINK_NAME_MAX) dir_name.resize(LINK_NAME_MAX);
    own_pid = int32_t(getpid());
    if (notifier_) sink.set(notifier_);
}

c_strm_shm_port::~c_strm_shm_port() {
    // Both threads must be gone before the blocks are deleted, since the listener walks the list
    // and reads their mapped memory.
    shutdown();
    while (c_ptshm_bitsignal *b = blocks_.first()) delete b;
    if (port_sem.semid > 0) sysv_close_semaphore(&port_sem);
    port_sem = {0, 0};
    shm_procmap_clear(&processes);
    // A descriptor here means this port claimed the directory; without one the directory may be
    // another server's and is left alone. The shared objects go while the lock is still held, so a
    // successor cannot claim the name and then lose its own objects to this cleanup.
    if (lock_fd_ >= 0) {
        link_entry_remove_objects(dir_name.c_str());
        close(lock_fd_);
        lock_fd_ = -1;
        link_entry_remove(dir_name.c_str());
    }
    if (attach_user_) shm_attach_users_release();
}

// Returns 0 when running, 4 when the port could not be set up and 8 when an alternate name could
// not be published. After a failure, what was already made stays in the members, and the
// destructor releases it.
int c_strm_shm_port::start(c_strm_buff_frlist *free_list, void *, int32_t debug) {
    debug_target = debug;
    {
        c_strm_lock_guard g(lock_);
        free_list_ = free_list;
        std::string why;
        if (!shm_link_directory_private(&why)) {
            // Stays empty in the message when the base path itself does not pass its check.
            char base[LINK_PATH_SIZE] = "";
            if (link_base_check(nullptr, 0)) link_base_dir(base);
            refusal_ = why;
            sink.message(0, MSG_DIRECTORY_REFUSED, base, why.c_str());
            return 4;
        }
        // The server directory: claimed with its lock for the port's life.
        if (shm_server_alive(dir_name.c_str()) || !link_entry_create(dir_name.c_str()) ||
            !link_entry_claim(dir_name.c_str(), &lock_fd_)) {
            refusal_ = "the name is taken";
            sink.message(0, MSG_SERVER_RUNNING, server_name.c_str());
            return 4;
        }
        shm_set_own_set(dir_name.c_str());
        shm_attach_users_add();
        // Remembered so that the destructor gives back exactly the one use added above, and none
        // if start() failed earlier.
        attach_user_ = 1;
        // Before any object a client can map exists.
        shm_guard_install();
        auto *block = new c_ptshm_bitsignal;
        if (!block->usable()) {
            delete block;
            sink.message_debug(debug_target, MSG_SHM_FAILED, "NewBitSignal");
            return 4;
        }
        blocks_.append(block);
        // An id of 0 counts as no semaphore, in line with the destructor, which closes only ids
        // above 0, and make_connection(), which refuses a client's id of 0.
        if (!sysv_open_semaphore(&port_sem, 0) || int32_t(port_sem.semid) <= 0) {
            port_sem = {0, 0};
            sink.message(0, MSG_NO_SEMAPHORE);
            return 4;
        }
        // The block and the semaphore must exist by now, because the thread waits on one and scans
        // the other.
        listener_ = tsk_create_thread_task(listener_entry, reinterpret_cast<uintptr_t>(this), kThreadStack,
                                           "Shmem Listener");
        if (!listener_) {
            strm_msg_log(MSG_SHM_START_STEP, "starting listener");
            return 4;
        }
        while (listener_started_.load() == 0) yield_or_sleep();
        // Started last, since it opens the socket to clients and a connected client needs the
        // listener running.
        manager_ = tsk_create_thread_task(manager_entry, reinterpret_cast<uintptr_t>(this), kThreadStack,
                                          "LocalRequestManager");
        while (manager_ && manager_started_.load() == 0) yield_or_sleep();
        // Covers both a thread that could not be created and one that ran but could not bind or
        // listen, which reports -1.
        if (!manager_ || manager_started_.load() < 0) {
            strm_msg_log(MSG_SHM_START_STEP, "starting local request manager");
            return 4;
        }
        // Set while lock_ is held. new_connection() fills in its reply under the same lock, so a
        // request that arrives early waits and reads the final number.
        port_number = ++g_port_numbers;
    }
    c_strm_sconn_registry *registry = env ? env->registry : nullptr;
    if (registry) {
        // Taken only after lock_ was released above, because the order of locks puts the
        // registry's name lock outside the port lock.
        c_strm_lock_guard g(registry->names_lock);
        for (int i = 0; i < registry->name_count; ++i)
            if (registry->names[i] && !add_name(registry->names[i], 0)) {
                strm_msg_log(MSG_NAME_TAKEN, registry->names[i]);
                return 8;
            }
    }
    return 0;
}

void c_strm_shm_port::listener_entry(uintptr_t self) { reinterpret_cast<c_strm_shm_port *>(self)->listen(); }
void c_strm_shm_port::manager_entry(uintptr_t self) {
    reinterpret_cast<c_strm_shm_port *>(self)->manage_requests();
}

void c_strm_shm_port::listen() {
    // Set before the thread first takes lock_: start() holds that lock while it waits for this
    // flag, so the other order would deadlock.
    listener_started_ = 1;
    for (;;) {
        if (listener_quit_.load()) break;
        if (!shm_sem_wait(int32_t(port_sem.semid), int32_t(port_sem.member))) {
            // A failed wait during shutdown is expected and must not be reported as a lost
            // listener.
            if (listener_quit_.load()) break;
            // Without its semaphore no client can wake the port again: the
            // server is asked to stop, unless the process already ends
            // after a signal (whose cleanup removed the semaphores).
            if (ut_onsig_will_do_cleanup()) {
                tsk_sleep_ms(5000);
            } else {
                strm_msg_log(MSG_LISTENER_LOST);
                listener_lost = 1;
                strm_request_server_shutdown();
            }
            break;
        }
        if (listener_quit_.load()) break;
        c_strm_lock_guard g(lock_);
        // The semaphore does not say which block has news, so all are scanned; one whose any-flag
        // is 0 returns at once. lock_ is held for the whole pass, which keeps the list steady and
        // makes new connects wait, and is released before the next wait.
        for (c_ptshm_bitsignal *b = blocks_.first(); b; b = blocks_.after(b)) b->scan();
    }
    // Also set when the semaphore was lost, so shutdown() does not wait for a thread that already
    // left its loop.
    listener_done_ = 1;
}

bool c_strm_shm_port::publish_markers() {
    // A long name is also reachable under (the first characters of) itself.
    if (server_name.size() > 32) link_alias_create(server_name.c_str(), dir_name.c_str());
    char target[140];
    // The default marker is taken when it is missing, already points here, or leads to a server
    // that no longer runs. If another live server holds it, claims_default_ stays 0 and stop()
    // leaves the marker alone.
    if (!link_alias_target(kLinkDefaultName, target, sizeof target)) {
        claims_default_ = link_alias_create(kLinkDefaultName, dir_name.c_str()) ? 1 : 0;
    } else if (dir_name == target) {
        claims_default_ = 1;
    } else if (!link_entry_alive(kLinkDefaultName)) {
        link_alias_remove(kLinkDefaultName);
        claims_default_ = link_alias_create(kLinkDefaultName, dir_name.c_str()) ? 1 : 0;
    }
    return true;
}

void c_strm_shm_port::manage_requests() {
    // The markers go out before the socket is bound, and start() waits for both, so a started
    // server can be found under its names.
    publish_markers();
    char path[LINK_PATH_SIZE];
    link_path_lrm_socket(path, dir_name.c_str());
    // The socket file is owner-only as well (inside an owner-only folder).
    if (requests_.Bind(path) != 0 || chmod(path, 0600) != 0 || requests_.Listen(kRequestBacklog) != 0) {
        manager_started_ = -1;
        return;
    }
    // Set only once the socket listens, so start() does not return before clients can connect.
    manager_started_ = 1;
    requests_.Run();
}

void ShmRequestServer::NewConnection(UnixDomainSysSocket &socket) {
    port_->answer(socket.descriptor);
    // Closed here for every outcome, as neither answer() nor refuse() closes the descriptor.
    sock_close(socket.descriptor);
}

namespace {

// Reads exactly n bytes; each wait at most 60 s, and never past a stop.
bool recv_full(int fd, uint8_t *p, size_t n, const std::atomic<int> &stopping) {
    while (n) {
        // Counts empty polls only: 120 steps of 500 ms reach the 60000 ms limit. Arriving data
        // starts the count again.
        int waited = 0;
        for (;;) {
            pollfd e{fd, POLLIN, 0};
            int r = poll(&e, 1, kPollStepMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || stopping.load()) return false;
            if (r > 0) break;
            waited += kPollStepMs;
            if (waited >= kReadWaitMs) return false;
        }
        ssize_t k = recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        // 0 means the client closed its end before sending all n bytes, which counts as a failure.
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

void refuse(int fd, uint32_t status, int32_t pid) {
    // Unread request bytes are thrown away first, because on Linux closing a Unix socket that
    // still holds input can show the peer a connection reset. Non-blocking mode ends the drain as
    // soon as nothing is queued.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    uint8_t junk[128];
    while (recv(fd, junk, sizeof junk, 0) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
    uint8_t reply[SHM_REPLY_HEADER] = {};
    put32(reply, 0, status);
    put32(reply, 4, uint32_t(pid));
    put32(reply, 8, 0);
    put32(reply, 12, 3);
    send_full(fd, reply, sizeof reply);
}

}  // namespace

void c_strm_shm_port::answer(int fd) {
    // Who is asking is what the socket says, not what the request says.
    struct ucred peer{};
    socklen_t n = sizeof peer;
    // Linux reports pid 0 for a peer in a process namespace that this one cannot see; such a
    // client could not be matched with its objects later.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &n) != 0 || peer.uid != geteuid() || peer.pid <= 0) {
        refused.fetch_add(1);
        sink.message_debug(debug_target, MSG_CLIENT_REFUSED, "it runs as another user");
        return;
    }
    uint8_t header[SHM_REQUEST_HEADER];
    // A client that stalls or hangs up gets no reply; the caller just closes the socket.
    if (!recv_full(fd, header, sizeof header, stopping_)) return;
    uint32_t kind = get32(header, 0);
    if (kind == 1) {
        // The version reply is 16 + 4 = 20 bytes: status 0 from the initializer, a body length of
        // 4, and the body word 3.
        uint8_t reply[SHM_REPLY_HEADER + 4] = {};
        put32(reply, 4, uint32_t(own_pid));
        put32(reply, 8, 4);
        put32(reply, 12, 3);
        put32(reply, 16, 3);
        send_full(fd, reply, sizeof reply);
        return;
    }
    if (kind != 0) return refuse(fd, REFUSE_KIND, own_pid);
    uint32_t type = get32(header, 16);
    // The type fixes the only length accepted, which is why it is checked before both length
    // words. Type 2 with length 176 is refused with status 7, and type 5 with status 11.
    uint32_t size = type == 1 || type == 2 ? uint32_t(SHM_RECORD) : type == 3 ? uint32_t(SHM_RECORD_KIND1) : 0u;
    if (size == 0) return refuse(fd, REFUSE_TYPE, own_pid);
    if (get32(header, 8) != size) return refuse(fd, REFUSE_LENGTH, own_pid);
    if (get32(header, 12) != size) return refuse(fd, REFUSE_SECOND_LENGTH, own_pid);
    // Sized for the larger record and zeroed, so with a 172-byte record the last 4 bytes read as
    // 0.
    uint8_t record[SHM_RECORD_KIND1] = {};
    if (!recv_full(fd, record, size, stopping_)) return;
    uint8_t reply[SHM_REPLY_HEADER + SHM_RECORD_KIND1] = {};
    put32(reply, 0, 0);
    put32(reply, 4, uint32_t(own_pid));
    put32(reply, 8, size);
    put32(reply, 12, 3);
    // The status stays 0 even if the connect is refused in here; the client learns of that from
    // the zeros in the record.
    new_connection(record, reply + SHM_REPLY_HEADER, type == 3 ? 1 : 0, peer.pid);
    send_full(fd, reply, SHM_REPLY_HEADER + size);
}

// The caller holds lock_, as the listener walks the same list.
bool c_strm_shm_port::alloc_slot(c_ptshm_bitsignal **block, int *slot) {
    for (c_ptshm_bitsignal *b = blocks_.first(); b; b = blocks_.after(b)) {
        int s = b->alloc();
        if (s >= 0) {
            *block = b;
            *slot = s;
            return true;
        }
    }
    auto *b = new c_ptshm_bitsignal;
    if (!b->usable()) {
        delete b;
        return false;
    }
    // Added only when usable, so the listener does not meet a half-made block.
    blocks_.append(b);
    *block = b;
    *slot = b->alloc();
    return *slot >= 0;
}

c_strm_shm_conn *c_strm_shm_port::make_connection(const uint8_t *record, int kind, int32_t peer_pid,
                                                  c_ptshm_bitsignal *block, int slot) {
    int32_t claimed_pid = int32_t(get32(record, SHM_REC_PID));
    int32_t second = int32_t(get32(record, SHM_REC_SECOND));
    // Tested before the process entry is fetched, so this path has no reference to give back.
    if (claimed_pid != peer_pid) {
        sink.message_debug(debug_target, MSG_CLIENT_REFUSED, "its process id is not the socket's peer");
        return nullptr;
    }
    // The reference taken here is returned by release() on refusal, or passes to the connection,
    // which returns it when deleted.
    c_strm_procref *process = shm_procmap_get(&processes, peer_pid, second);
    // The descriptors are copied out of the raw record because its bytes need not be aligned for
    // the struct.
    shm_object_desc segment, object_a;
    memcpy(&segment, record + SHM_REC_SEGMENT, sizeof segment);
    memcpy(&object_a, record + SHM_REC_OBJECT_A, sizeof object_a);
    int32_t sem_set = int32_t(get32(record, SHM_REC_SEM_SET));
    int32_t sem_member = int32_t(get32(record, SHM_REC_SEM_MEMBER));
    char a_set[32];
    shm_set_text(object_a.set, sizeof object_a.set, a_set, sizeof a_set);
    // Objects and the semaphore must be the client's own.
    const char *why = nullptr;
    if (segment.owner == 0 || sem_set <= 0 || object_a.owner == 0)
        why = "a descriptor or semaphore is missing";
    else if (segment.owner != peer_pid || object_a.owner != peer_pid || strcmp(a_set, process->set) != 0 ||
             object_a.id == 0 || object_a.id == segment.id)
        why = "it names objects that are not its own";
    else if (!shm_sem_usable(sem_set, sem_member))
        why = "its semaphore is not one of this user's";
    else if (shm_guard_faults(&process->faults))
        why = "its objects shrank under the server";
    uint32_t capacity = 0, segment_size = 0;
    // The connection's fault word: raised when the client shrinks its
    // segment or object A (the connection owns it from here on).
    int32_t *faults = why ? nullptr : new int32_t(0);
    uint8_t *mapped = why ? nullptr : shm_segment_attach(&segment, process, kind, &capacity, &segment_size, faults);
    if (!why && !mapped) why = "its connection segment is not a valid one";
    if (why) {
        // No connection exists yet to own the fault word, so it is freed here; it is null when an
        // earlier check refused, which delete accepts.
        delete faults;
        sink.message_debug(debug_target, MSG_CLIENT_REFUSED, why);
        process->release();
        return nullptr;
    }
    auto *c = new c_strm_shm_conn(this, sem_set, sem_member, object_a, get16(record, SHM_REC_WORD), mapped,
                                  segment_size, segment.id, kind, capacity, block, uint16_t(slot), process, faults);
    if (!c->usable()) {
        sink.message_debug(debug_target, MSG_CLIENT_REFUSED, "its object A cannot be mapped");
        c->flags |= c_strm_pconn::kClosed;  // nothing to tell a client that never got a slot
        delete c;  // also gives the slot back and releases the process entry
        return nullptr;
    }
    // Noted only for a connection that is really kept, so a refused request leaves no semaphore on
    // record.
    process->note_semaphore(sem_set);
    return c;
}

void c_strm_shm_port::new_connection(const uint8_t *record, uint8_t *reply, int kind, int32_t peer_pid) {
    // Zeroed first, so each early return below already leaves the reply that means refused.
    memset(reply, 0, kind == 1 ? SHM_RECORD_KIND1 : SHM_RECORD);
    if (stopping_.load()) return;
    c_strm_shm_conn *c = nullptr;
    c_ptshm_bitsignal *block = nullptr;
    int slot = -1;
    {
        // Covers only the slot and the connection's making. It is released before the registry is
        // called, because the registry's name lock must not be taken inside it.
        c_strm_lock_guard g(lock_);
        if (!alloc_slot(&block, &slot)) {
            refused.fetch_add(1);
            return;
        }
        c = make_connection(record, kind, peer_pid, block, slot);
        // Needed for requests refused before a connection object took over the slot; free_slot()
        // ignores a slot that is already free.
        if (!c) {
            // make_connection frees the slot of a connection it deleted.
            if (block->in_use_count() && !block->connection(slot)) block->free_slot(slot);
            sink.message_debug(debug_target, MSG_SHM_FAILED, "newConn");
            refused.fetch_add(1);
            return;
        }
        // From here the reply tells the client how to wake this server: which slot to flag, which
        // block to map and which semaphore to signal.
        put16(reply, SHM_REC_SIZE, uint16_t(SHM_RECORD));
        put16(reply, SHM_REC_WORD, uint16_t(slot));
        put32(reply, SHM_REC_SEM_SET, port_sem.semid);
        put32(reply, SHM_REC_SEM_MEMBER, port_sem.member);
        memcpy(reply + SHM_REC_OBJECT_A, &block->desc, sizeof block->desc);
        put32(reply, SHM_REC_PID, uint32_t(own_pid));
        put32(reply, SHM_REC_SECOND, uint32_t(port_number));
    }
    c_strm_sconn_registry *registry = env ? env->registry : nullptr;
    c_strm_sconn *owner = registry ? registry->accept_link(c, this) : nullptr;
    if (!owner) {
        // Only without a registry is the connection still this method's to delete; once passed to
        // accept_link() it is not touched here again.
        if (!registry) delete c;
        // The record was already filled in above, so it must be cleared again to read as a
        // refusal.
        memset(reply, 0, kind == 1 ? SHM_RECORD_KIND1 : SHM_RECORD);
        refused.fetch_add(1);
        return;
    }
    connections_made.fetch_add(1);
    // Receiving starts before answer() sends the reply, so the link is ready before the client
    // learns its slot.
    owner->link->start_receive();
}

void c_strm_shm_port::signal_port() { shm_sem_signal(int32_t(port_sem.semid), int32_t(port_sem.member)); }

// Returns 1 when the name was published, and 0 for an empty name or when its alias could not be
// made.
int c_strm_shm_port::add_name(const char *name, int) {
    if (!name || !*name) return 0;
    auto *alt = new c_ptshm_alt_listener;
    alt->name = name;
    alt->dir_name = directory_name(name);
    if (!link_alias_create(alt->dir_name.c_str(), dir_name.c_str())) {
        delete alt;
        return 0;
    }
    // Set only after the alias exists, so the failure path above deletes the entry without
    // removing any alias.
    alt->created = 1;
    c_strm_lock_guard g(names_lock_);
    names_.append(alt);
    return 1;
}

// Compares without regard to case and removes the first match, whose destructor takes the alias
// away. The result is 1 even if no name matched.
int c_strm_shm_port::remove_name(const char *name) {
    c_strm_lock_guard g(names_lock_);
    for (c_ptshm_alt_listener *a = names_.first(); a; a = names_.after(a))
        if (name && strcasecmp(a->name.c_str(), name) == 0) {
            delete a;
            // The loop must end here, since its next step would read the entry just deleted.
            break;
        }
    return 1;
}

void c_strm_shm_port::stop() {
    // Only the first caller goes on. The flag also makes recv_full() give up its wait and
    // new_connection() refuse further requests.
    if (stopping_.exchange(1)) return;
    if (manager_) {
        if (server_name.size() > 32) link_alias_remove(server_name.c_str());
        if (claims_default_) {
            char target[140];
            // The marker may have been replaced by another server since it was claimed, so it is
            // removed only while it still points to this directory.
            if (link_alias_target(kLinkDefaultName, target, sizeof target) && dir_name == target)
                link_alias_remove(kLinkDefaultName);
            claims_default_ = 0;
        }
        // The request manager waits in its socket's poll: the socket is shut
        // down, the loop ends, the thread is joined, the path removed.
        requests_.Stop();
        while (!tsk_task_done(manager_)) yield_or_sleep();
        manager_ = nullptr;
        if (!requests_.path.empty()) unlink(requests_.path.c_str());
    }
}

// May be called more than once, through release_servers() and again by the destructor: the lists
// are then empty and the task pointers null.
void c_strm_shm_port::shutdown() {
    c_strm_sconn_registry *registry = env ? env->registry : nullptr;
    if (registry) {
        c_strm_lock_guard g(registry->names_lock);
        for (int i = 0; i < registry->name_count; ++i)
            if (registry->names[i]) remove_name(registry->names[i]);
    }
    {
        c_strm_lock_guard g(names_lock_);
        while (c_ptshm_alt_listener *a = names_.first()) delete a;
    }
    // The request manager ends first, so no new connection or block can appear while the listener
    // is being stopped.
    stop();
    if (listener_) {
        // The flag is set before the signal, so the woken listener finds it; the other way round
        // it could go back to waiting.
        listener_quit_ = 1;
        while (!listener_done_.load()) {
            signal_port();
            yield_or_sleep();
        }
        while (!tsk_task_done(listener_)) yield_or_sleep();
        listener_ = nullptr;
    }
}

// ---- the link's factory ----

namespace {
c_strm_port *make_port(c_strm_env *env, const char *server_name, const char *, const cfg_params *, int, int,
                       int *reported) {
    // Only constructs the port; the directory, the semaphore and the threads wait for start().
    auto *port = new c_strm_shm_port(env ? env->notifier : nullptr, env, server_name);
    *reported = 0;
    return port;
}
const strm_port_factory kFactory = {nullptr, make_port};
}  // namespace

void strm_shm_port_install() { strm_set_port_factory(STRM_LINK_SHARED_MEMORY, &kFactory); }
