// Shared-memory link connections. The client makes a connection segment
// holding two rings (ring 1 client to server, ring 2 server to client); a
// ring entry is a 56-byte packet reference into the sender's shared heap
// plus two words of the sender's. The receiver copies the packet into a
// buffer of its own and clears the sender's in-use mark.
//
// Segment layouts (u32 words, host order, N the ring capacity):
//   kind 0: closed@0; ring 1 capacity@4 read@8 write@12, slots@16;
//           ring 2 header@72+56N (capacity, read, write), slots@84+56N;
//           size 140+112N.
//   kind 1: closed@0; ring 1 capacity@8 read@16 write@24 (words between
//           reserved), slots@32; ring 2 header@88+56N laid out alike,
//           slots@112+56N; size 168+112N.
// A ring holds at most N - 1 entries (slot N is never used).
//
// The client can write the whole segment at any time, so the server reads
// each shared word once, checks it before use and keeps what it relies on
// itself: N is read when the segment is attached and checked against the
// object's size (both capacities must agree); every read or write index is
// checked against N. A bad one closes that connection (ring answer -1).
// A client may also shrink its segment, object A or heap blocks under the
// server: the mappings are guarded (shm_guard.h), a touch of a cut page
// reads zeros and raises the connection's (or the client process's) fault
// word, and the connection closes at its next check (after every ring
// access and packet copy).
//
// Locks: the owner lock (held while the owner is called, taken by
// set_owner and clear_owner, so no call to an owner runs once it is
// cleared), then the connection lock (rings and the pending send buffer;
// never held while the owner or the semaphores are called).
#pragma once
#include <stdint.h>

#include "engine/net/shm_object.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_lock.h"
#include "engine/net/strm_pconn.h"

class c_strm_shm_port;
class c_ptshm_bitsignal;
class c_strm_buffer;

struct shm_ring_entry {
    shm_packet_ref ref;
    uint32_t pid;
    uint32_t second;
};
static_assert(sizeof(shm_ring_entry) == 56, "ring entries cross processes");

// Largest ring capacity a segment may have (keeps sizes far below 2^31).
constexpr uint32_t kShmMaxRingCapacity = 65536;

uint32_t shm_segment_size(int kind, uint32_t capacity);
// Client side: a new segment object of the own set, initialised (closed 0,
// both capacities N, indexes 0) and mapped; none on failure.
uint8_t *shm_segment_create(int kind, uint32_t capacity, shm_object_desc *desc);
// Server side: maps a client's segment guarded (shm_client_object_map,
// *faults raised when the client shrinks it) and checks it (kind 0 or 1,
// both capacities equal, 2 <= N <= kShmMaxRingCapacity, the object at
// least the size of that layout). None when a check fails.
uint8_t *shm_segment_attach(const shm_object_desc *desc, c_strm_procref *process, int kind, uint32_t *capacity,
                            uint32_t *size, int32_t *faults);
// Server side: sets the closed flag and unmaps a segment shm_segment_attach
// mapped.
void shm_segment_release(uint8_t *segment, uint32_t size);
// Client side: sets the closed flag and unmaps a segment shm_segment_create
// made.
void shm_segment_detach(uint8_t *segment);

// One ring of a segment, as one side sees it.
struct shm_ring {
    uint8_t *header = nullptr;  // capacity word
    uint32_t read_at = 0, write_at = 0;  // offsets of the index words from header
    uint8_t *slots = nullptr;
    uint32_t capacity = 0;  // kept by this side
};
// Ring 1 (which 1) or ring 2 of a segment of that kind and capacity.
shm_ring shm_ring_of(uint8_t *segment, int kind, int which, uint32_t capacity);
// 0 put, 2 full, 3 put into an empty ring (signal the reader), -1 a bad index.
int shm_ring_put(const shm_ring &ring, const shm_ring_entry &entry);
// 0 got, 1 empty, 4 got from a full ring (signal the writer), -1 a bad index.
int shm_ring_get(const shm_ring &ring, shm_ring_entry *entry);
// True when a put would find room; false also for a bad index.
bool shm_ring_has_room(const shm_ring &ring);

class c_strm_shm_conn : public c_strm_pconn {
public:
    // faults: the segment's fault word (new'd; the connection owns it).
    c_strm_shm_conn(c_strm_shm_port *port, int32_t client_set, int32_t client_member, const shm_object_desc &object_a,
                    uint16_t client_word, uint8_t *segment, uint32_t segment_size, uint32_t segment_id, int kind,
                    uint32_t capacity, c_ptshm_bitsignal *block, uint16_t slot, c_strm_procref *process,
                    int32_t *faults);
    ~c_strm_shm_conn() override;

    // False when object A could not be mapped (the connection is unusable).
    bool usable() const { return object_a_ != nullptr; }

    int start_receive() override;
    int set_owner(c_strm_sconn *connection) override;
    void clear_owner() override;
    int send(c_strm_buffer *buffer) override;
    int send_now(c_strm_buffer *buffer) override { return STRM_LINK_FAILED; }
    void close(bool forced) override;
    int peer_alive() override;

    // The listener found the connection's slot flagged.
    void serve();

    uint16_t client_word;
    uint16_t slot;
    c_ptshm_bitsignal *block;
    // A bad ring index or packet reference was found (the connection closed).
    bool broken = false;
    c_strm_msg_sink sink;

private:
    // 1 posted, 0 ring full, -1 a bad index; *signal: the reader waits.
    int post(c_strm_buffer *buffer, bool *signal);
    // Takes the client's packets to the owner; the owner lock is held.
    void drain();
    // A bad ring or reference: message, terminate the owner, close.
    void fail(const char *what);
    bool segment_closed() const;
    // The client shrank the segment, object A or one of its heap blocks
    // (the fault guard replaced a page under the server).
    bool shrunk() const;

    int32_t client_set_, client_member_;
    shm_object_desc object_a_desc_;
    void *object_a_ = nullptr;
    uint32_t object_a_size_ = 0;
    uint8_t *segment_;
    uint32_t segment_size_;
    int32_t *faults_;
    uint32_t segment_id_;
    int kind_;
    shm_ring receive_ring_, send_ring_;
    c_strm_lock owner_lock_;
    c_strm_lock lock_;
    c_strm_buffer *pending_ = nullptr;
    c_strm_procref *process_;
    c_strm_shm_port *port_;
};
