// The shared-memory link's port. It publishes the server under its name in
// the link directory (a server directory holding the request socket
// "lrm_socket", the lock and pid files and the "shm" folder of shared
// objects; marker links for the default server, alternate names and long
// names), runs the "LocalRequestManager" thread that answers connect
// requests on the request socket and the "Shmem Listener" thread that a
// client's signal wakes, hands out signal slots in bit-signal blocks and
// builds one c_strm_shm_conn per accepted request for the registry.
//
// Request socket (u32 words, host order): a 20-byte header {kind (0
// request, 1 version query), -, body length, second length, request type
// (1, 2: kind-0 segment, 172-byte record; 3: kind-1, 176)}, then the
// record; the reply is a 16-byte header {status, server pid, body length,
// 3} and the record (see shm_port.cpp for its fields). Refusals: 6 kind, 7
// body length, 8 second length, 11 type; a connect the server refuses is
// answered with a record of zeros.
//
// Bit-signal block (a one-page object): u16 1, u16 256, i32 any-flag, 256
// i32 slot flags. A client flags its slot, then the any-flag, then signals
// the port semaphore (value set to 1).
//
// Safe forms: the link directory must be a real directory of this user
// open to nobody else (made 0700 when missing); a server whose name is held
// by a running server does not start; the client's process id is the one
// the request socket vouches for (SO_PEERCRED, and the same user), and a
// client names only objects of its own set; stopping wakes the request
// manager (its socket is shut down) and joins both threads.
//
// Locks: the port lock, then a block's table lock, then its allocator
// lock; the registry's name lock outside the port lock.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/net/shm_object.h"
#include "engine/net/stream_server.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_lock.h"
#include "engine/net/strm_port.h"
#include "utils/containers/c_utils_list.h"

class c_strm_shm_conn;
class c_strm_shm_port;
class c_strm_buff_frlist;
class Task;

// Sizes of the request socket's messages.
enum : uint32_t { SHM_REQUEST_HEADER = 20, SHM_REPLY_HEADER = 16, SHM_RECORD = 172, SHM_RECORD_KIND1 = 176 };
// Offsets in the connection record.
enum : uint32_t {
    SHM_REC_SIZE = 0,
    SHM_REC_WORD = 2,
    SHM_REC_SEM_SET = 4,
    SHM_REC_SEM_MEMBER = 8,
    SHM_REC_OBJECT_A = 20,
    SHM_REC_PID = 92,
    SHM_REC_SECOND = 96,
    SHM_REC_SEGMENT = 100,
};
enum : uint32_t { SHM_SLOTS = 256, SHM_BLOCK_BYTES = 8 + 4 * SHM_SLOTS };

class c_ptshm_bitsignal : public c_utils_link {
public:
    // A new block: its object made, mapped and set up; check usable().
    c_ptshm_bitsignal();
    ~c_ptshm_bitsignal() override;
    bool usable() const { return shared_ != nullptr; }

    // A free slot (-1 when full), taken off the free chain.
    int alloc();
    void free_slot(int slot);
    // Serves every flagged connection; under the table lock.
    void scan();
    // Marks a slot as having news, as a client does.
    void flag(int slot);
    void set_connection(int slot, c_strm_shm_conn *c);
    c_strm_shm_conn *connection(int slot);
    int in_use_count();

    shm_object_desc desc{};
    c_strm_lock table_lock;

private:
    volatile int32_t *any_flag() const;
    volatile int32_t *slot_flag(int slot) const;
    void chain_remove(int slot);
    void chain_append(int slot);

    uint8_t *shared_ = nullptr;
    uint32_t shared_size_ = 0;
    int fd_ = -1;
    c_strm_lock alloc_lock_;
    uint32_t in_use_[SHM_SLOTS] = {};
    int16_t free_next_[SHM_SLOTS];
    int16_t prev_[SHM_SLOTS], next_[SHM_SLOTS];
    int free_head_ = 0;
    int use_count_ = 0;
    int use_head_ = -1, use_tail_ = -1;
    c_strm_shm_conn *table_[SHM_SLOTS] = {};
};

class c_ptshm_alt_listener : public c_utils_link {
public:
    ~c_ptshm_alt_listener() override;
    std::string name;      // as given
    std::string dir_name;  // its directory name
    int created = 0;
};

// The request manager's socket: answers one request per accepted socket.
class ShmRequestServer : public DomainStreamServer {
public:
    explicit ShmRequestServer(c_strm_shm_port *port) : port_(port) {}
    void NewConnection(UnixDomainSysSocket &socket) override;

private:
    c_strm_shm_port *port_;
};

class c_strm_shm_port : public c_strm_port {
public:
    c_strm_shm_port(c_strm_env_notifier *notifier, c_strm_env *env, const char *server_name);
    ~c_strm_shm_port() override;

    int start(c_strm_buff_frlist *free_list, void *data, int32_t debug_target) override;
    uint16_t link_header_length() override { return 0; }
    int link_query() override { return 1; }
    int link_type() override { return STRM_LINK_SHARED_MEMORY; }
    int needs_liveness() override { return 0; }
    void stop() override;
    void release_servers() override { shutdown(); }
    int add_server_name(const char *name, int verbose_id) override { return add_name(name, 0); }
    int remove_server_name(const char *name) override { return remove_name(name); }

    void shutdown();
    int add_name(const char *name, int flag);
    int remove_name(const char *name);
    // One connect request: the reply record (all zero when refused) for the
    // client whose identity the socket gave.
    void new_connection(const uint8_t *record, uint8_t *reply, int kind, int32_t peer_pid);
    // A signal slot in the first block with room (a new block when all are
    // full): false when none could be had.
    bool alloc_slot(c_ptshm_bitsignal **block, int *slot);
    // Signals the port semaphore (what a client's signal does).
    void signal_port();
    // The link directory's refusal text of the last failed start ("" none).
    const char *refusal() const { return refusal_.c_str(); }

    std::string server_name;
    std::string dir_name;  // the server directory's name
    int32_t port_number = 0;
    int32_t own_pid = 0;
    sysv_semaphore_ref port_sem{0, 0};
    c_strm_msg_sink sink;
    int32_t debug_target = 0;
    c_strm_procmap processes;
    std::atomic<int> connections_made{0};
    std::atomic<int> refused{0};
    // The listener ended because its semaphore went (the server was asked
    // to stop).
    std::atomic<int> listener_lost{0};

private:
    friend class ShmRequestServer;
    c_strm_shm_conn *make_connection(const uint8_t *record, int kind, int32_t peer_pid, c_ptshm_bitsignal *block,
                                     int slot);
    static void listener_entry(uintptr_t self);
    static void manager_entry(uintptr_t self);
    void listen();
    void manage_requests();
    // The request: answers it on the socket (or abandons it).
    void answer(int fd);
    bool publish_markers();

    c_strm_lock lock_;
    c_utils_typed_list<c_ptshm_bitsignal> blocks_;
    c_strm_buff_frlist *free_list_ = nullptr;
    std::atomic<int> stopping_{0};
    c_strm_lock names_lock_;
    c_utils_typed_list<c_ptshm_alt_listener> names_;
    int claims_default_ = 0;
    Task *listener_ = nullptr;
    Task *manager_ = nullptr;
    std::atomic<int> listener_quit_{0};
    std::atomic<int> listener_done_{0};
    std::atomic<int> manager_started_{0};  // 1 running, -1 failed
    std::atomic<int> listener_started_{0};
    ShmRequestServer requests_;
    int lock_fd_ = -1;
    int attach_user_ = 0;
    std::string refusal_;
};

// True when a server of that name runs (its directory's lock is held).
bool shm_server_alive(const char *name);
// Checks that the link directory is a private directory of this user,
// making it (0700) when missing: true, or false with the reason.
bool shm_link_directory_private(std::string *why);
// Installs the shared-memory link's port factory (link type 2).
void strm_shm_port_install();
