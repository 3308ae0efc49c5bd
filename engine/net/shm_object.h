// Shared objects, packet references and client processes of the
// shared-memory link. An object is a file in the "shm" folder of a set's
// directory in the link directory, mapped shared; a 72-byte descriptor
// names it between processes and a 48-byte packet reference names one
// packet in a sender's heap block. The server keeps one process entry per
// client process (key: the process id the request socket vouched for and a
// second word of the client's), holding the objects it mapped for that
// client until the client's last connection goes.
//
// Every place a client names is checked before it is touched: a set name
// must be the client's own set, an object must be a regular file of ours
// reached without a link, a mapped range must lie in the file, and a packet
// reference's data must lie in the block it names. An object the client
// named as a connection's control object (its connection segment or its
// object A) is never taken as a heap block. The file is checked as opened
// (fstat of the descriptor that is mapped), and nothing past its size then
// is mapped. Every mapping a client can shrink afterwards (its objects, and
// the server's own, which are files of the same user) is registered with
// the fault guard (shm_guard.h), so a shrunk object never ends the server.
//
// Locks: the process map's lock before an entry's lock; mappings of the
// objects a client made for the port's own tests and of the client side go
// through the platform's attachment table (shm_object_attach).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "engine/net/strm_lock.h"
#include "tasks/sysv_sema.h"
#include "utils/containers/c_utils_list.h"

struct shm_object_desc {
    int32_t owner;  // creating process; -1 named by a non-owner; 0 none
    char set[32];   // NUL-padded; empty for named objects
    uint32_t id;    // 0 for a named object
    char name[32];  // named objects only
};
static_assert(sizeof(shm_object_desc) == 72, "the descriptor crosses processes");

struct shm_packet_ref {
    char set[31];
    uint8_t zero;
    uint32_t id;
    uint32_t block_offset;
    uint32_t block_length;
    uint32_t data_offset;
};
static_assert(sizeof(shm_packet_ref) == 48, "the reference crosses processes");

// The process's own set (its directory name in the link directory); set
// when the shared-memory link starts. "" until then.
void shm_set_own_set(const char *set);
const char *shm_own_set();
// The set name a client process uses: the client prefix and its process id.
void shm_client_set_name(int pid, char *buffer, size_t size);

// A numbered object of the own set (name none) or a named object of the
// default set, of `size` bytes rounded up to pages; 1, or 0 with the
// descriptor cleared.
int shm_object_create(shm_object_desc *desc, const char *name, uint32_t size);
// Maps the whole object; none on failure. *size gets its length.
void *shm_object_attach(const shm_object_desc *desc, uint32_t *size);
void shm_object_detach(void *address);
// Removes the object's file when the descriptor has an owner; clears it.
void shm_object_release(shm_object_desc *desc);
void shm_desc_named(shm_object_desc *desc, const char *set, const char *name);
// The set text of a descriptor or reference as a C string (bounded copy).
void shm_set_text(const char *field, size_t width, char *out, size_t size);

// A client's numbered object of its own set (client_set), mapped whole and
// guarded: the file must be a regular file of this user, opened without
// following a link, and the mapping ends at the size the opened file has;
// *faults is raised when the client shrinks the object later (shm_guard.h).
// None on failure.
void *shm_client_object_map(const shm_object_desc *desc, const char *client_set, uint32_t *size, int32_t *faults);
void shm_client_object_unmap(void *address, uint32_t size);
// The server's own objects: a numbered object of the own set opened for
// mapping (its descriptor, -1 on failure), and guarded ranges of it: a
// client that shrinks the file has it grown back by the fault guard.
int shm_own_object_open(uint32_t id);
void *shm_own_object_map(int fd, uint32_t offset, uint32_t length);
void shm_own_object_unmap(void *address, uint32_t length);
// Removes a numbered object of the own set, or of the set given.
void shm_object_remove(uint32_t id);
void shm_object_remove_in(const char *set, uint32_t id);

// System V semaphore members as the link uses them: a signal sets the
// value to 1 (several signals count once); a wait takes 1 with SEM_UNDO.
bool shm_sem_signal(int32_t set, int32_t member);
// Waits; true when taken, false on an error other than an interruption.
bool shm_sem_wait(int32_t set, int32_t member);
// Client side: waits until the member is positive, polling every 10 ms, at
// most `ms` milliseconds; takes it and answers true, or false at the end.
bool shm_sem_wait_poll(int32_t set, int32_t member, uint32_t ms);
// True when the member belongs to a set of this user with that member
// (what a client may name for its wake-ups).
bool shm_sem_usable(int32_t set, int32_t member);

// True when the process exists and has not ended: a process that was
// killed but not yet waited for by its parent (a zombie) has ended.
bool shm_process_running(int pid);

class c_strm_procmap;

// One client process whose objects the server maps.
class c_strm_procref : public c_utils_link {
public:
    struct mapped {
        uint32_t id;
        uint32_t offset;
        uint32_t length;
        void *address;
    };
    // The range of a heap object of the client's set, checked against the
    // object's file; none when it cannot be mapped. A range mapped before
    // is answered again.
    void *map_object(const char *set, uint32_t id, uint32_t offset, uint32_t length);
    // Drops one reference; the last unmaps every object and deletes the
    // entry.
    void release();
    // Objects the client named as control objects of its connections.
    void add_control_object(uint32_t id);
    // A semaphore set the client named for its wake-ups: removed, with the
    // client's set directory, when the last connection of a client that died
    // goes (no process is left to remove them).
    void note_semaphore(int32_t set);
    void remove_control_object(uint32_t id);
    bool is_control_object(uint32_t id);

    int32_t pid = 0;
    int32_t second = 0;
    char set[32] = {};  // the client's own set
    c_strm_procmap *map = nullptr;
    int32_t refs = 0;
    // Raised by the fault guard when one of the client's heap blocks shrank
    // under the server: every connection of the process closes.
    int32_t faults = 0;
    c_strm_lock lock;
    std::vector<mapped> objects;
    std::vector<uint32_t> control;
    std::vector<int32_t> semaphores;

private:
    friend class c_strm_procmap;
    friend void shm_procmap_clear(c_strm_procmap *map);
    ~c_strm_procref() override;
};

class c_strm_procmap {
public:
    static constexpr int kBuckets = 16;
    static int hash(int32_t first, int32_t second);
    c_strm_lock lock;
    c_utils_typed_list<c_strm_procref> buckets[kBuckets];
};

// The entry of a client process (made when new) with one more reference.
c_strm_procref *shm_procmap_get(c_strm_procmap *map, int32_t pid, int32_t second);
// Deletes every entry (their mappings released).
void shm_procmap_clear(c_strm_procmap *map);

// Writes the reference of a buffer's storage (the empty reference for
// private storage).
class c_strm_buffer;
void shm_packet_ref_write(const c_strm_buffer *buffer, shm_packet_ref *out);
// The packet data a client's reference names, checked: its set must be the
// client's, its object no control object, the block must lie in the object
// and the 5-byte data header, link header and packet within the block.
// *room gets the bytes from the data to the end of the block. None when any
// check fails or the block cannot be mapped.
uint8_t *shm_packet_ref_resolve(const shm_packet_ref *ref, c_strm_procref *process, uint32_t *room);
