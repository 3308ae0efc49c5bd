// Shared-memory link connections: segments, rings, posting and draining.
#include "engine/net/shm_conn.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/net/shm_guard.h"
#include "engine/net/shm_port.h"
#include "engine/net/strm_buffer.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_sconn.h"
#include "utils/unix/link_dir.h"

namespace {

enum : uint32_t { MSG_SHM_FAILED = 13756, MSG_SHM_REFUSED = 17406 };

// An acquire load that pairs with the release in store32 across the two processes: whoever sees a
// new index here also sees the slot bytes written before it.
uint32_t load32(const uint8_t *p) { return __atomic_load_n(reinterpret_cast<const uint32_t *>(p), __ATOMIC_ACQUIRE); }
void store32(uint8_t *p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t *>(p), v, __ATOMIC_RELEASE); }
// A full barrier, needed where a side stores its own index and then loads the other's. Acquire and
// release alone let that load pass the store, and then the writer could skip the signal while the
// reader finds the ring empty and waits.
void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Offsets of ring 1's and ring 2's headers, and of the index words in them.
uint32_t ring_header_offset(int kind, int which, uint32_t n) {
    // Ring 1 takes room for N + 1 slots before ring 2's header. With kind 0 and N = 2, its slots
    // start at 16 and 16 + 3 * 56 = 184, which is 72 + 56 * 2.
    if (kind == 0) return which == 1 ? 4 : 72 + 56 * n;
    return which == 1 ? 8 : 88 + 56 * n;
}

}  // namespace

// No range check here: callers bound n by kShmMaxRingCapacity first, which keeps the product
// within 32 bits. Kind 0 with n = 2 gives 364: ring 2's slots start at 196 and take 3 * 56 bytes.
uint32_t shm_segment_size(int kind, uint32_t n) { return kind == 0 ? 140 + 112 * n : 168 + 112 * n; }

// The capacity is copied into the result, so later index checks do not depend on the capacity word
// in the segment, which the other process can change.
shm_ring shm_ring_of(uint8_t *segment, int kind, int which, uint32_t capacity) {
    shm_ring r;
    r.header = segment + ring_header_offset(kind, which, capacity);
    r.read_at = kind == 0 ? 4 : 8;
    r.write_at = kind == 0 ? 8 : 16;
    r.slots = r.header + (kind == 0 ? 12 : 24);
    r.capacity = capacity;
    return r;
}

// On failure nothing is left behind: an object that was created but could not be mapped is
// released again.
uint8_t *shm_segment_create(int kind, uint32_t n, shm_object_desc *desc) {
    if ((kind != 0 && kind != 1) || n < 2 || n > kShmMaxRingCapacity) return nullptr;
    if (!shm_object_create(desc, nullptr, shm_segment_size(kind, n))) return nullptr;
    uint32_t size = 0;
    auto *p = static_cast<uint8_t *>(shm_object_attach(desc, &size));
    if (!p) {
        shm_object_release(desc);
        return nullptr;
    }
    memset(p, 0, shm_segment_size(kind, n));
    for (int which = 1; which <= 2; ++which) store32(p + ring_header_offset(kind, which, n), n);
    fence();
    return p;
}

// The checks run in an order that keeps each read inside the mapping. Ring 1's capacity word sits
// at a fixed offset below 16, so N is passed as 0 to find it. Ring 2's position depends on N, so
// its word is read only after N is in range and the object is large enough. For kind 0 and N = 4
// that means at least 588 bytes, with ring 2's header at 296.
uint8_t *shm_segment_attach(const shm_object_desc *desc, c_strm_procref *process, int kind, uint32_t *capacity,
                            uint32_t *mapped_size, int32_t *faults) {
    if ((kind != 0 && kind != 1) || !process) return nullptr;
    uint32_t size = 0;
    auto *p = static_cast<uint8_t *>(shm_client_object_map(desc, process->set, &size, faults));
    if (!p) return nullptr;
    uint32_t n = size >= 16 ? load32(p + ring_header_offset(kind, 1, 0)) : 0;
    bool ok = n >= 2 && n <= kShmMaxRingCapacity && shm_segment_size(kind, n) <= size &&
              load32(p + ring_header_offset(kind, 2, n)) == n;
    // Zeros read from a page the client cut meanwhile are no segment.
    if (!ok || (faults && shm_guard_faults(faults))) {
        shm_client_object_unmap(p, size);
        return nullptr;
    }
    *capacity = n;
    *mapped_size = size;
    return p;
}

void shm_segment_release(uint8_t *segment, uint32_t size) {
    if (!segment) return;
    // The flag must be stored while the segment is still mapped; it is how the other side learns
    // of the end.
    store32(segment, 1);
    fence();
    shm_client_object_unmap(segment, size);
}

void shm_segment_detach(uint8_t *segment) {
    if (!segment) return;
    store32(segment, 1);
    fence();
    shm_object_detach(segment);
}

int shm_ring_put(const shm_ring &ring, const shm_ring_entry &entry) {
    const uint32_t n = ring.capacity;
    uint32_t write = load32(ring.header + ring.write_at);
    uint32_t read = load32(ring.header + ring.read_at);
    // Checked before a slot address is formed from write, since both words lie in memory the other
    // process can write.
    if (write >= n || read >= n) return -1;
    // One slot stays free so that equal indexes can only mean empty. With N = 4, write 3 and read
    // 0, next wraps to 0, equals read, and the ring is full with 3 entries.
    uint32_t next = write + 1 < n ? write + 1 : 0;
    if (next == read) return 2;
    fence();
    memcpy(ring.slots + 56 * write, &entry, sizeof entry);
    fence();
    // Publishing the index comes after the entry is copied; the other order would let the reader
    // take a half-written slot.
    store32(ring.header + ring.write_at, next);
    fence();
    // read is loaded again after the new index is visible. If it equals the old write, the reader
    // had taken everything before this entry and may be waiting, so it needs a signal.
    return write == load32(ring.header + ring.read_at) ? 3 : 0;
}

int shm_ring_get(const shm_ring &ring, shm_ring_entry *entry) {
    const uint32_t n = ring.capacity;
    uint32_t read = load32(ring.header + ring.read_at);
    uint32_t write = load32(ring.header + ring.write_at);
    if (write >= n || read >= n) return -1;
    if (read == write) return 1;
    fence();
    memcpy(entry, ring.slots + 56 * read, sizeof *entry);
    fence();
    // Moving read on hands the slot back to the writer, so the entry has to be copied out first.
    store32(ring.header + ring.read_at, read + 1 < n ? read + 1 : 0);
    fence();
    uint32_t now = load32(ring.header + ring.write_at);
    if (now >= n) return -1;
    // Tells whether the ring was full before this get. With N = 4, read 1 and write 0, now + 1 is
    // 1, the old read, so the writer may be waiting for room.
    return read == (now + 1 < n ? now + 1 : 0) ? 4 : 0;
}

bool shm_ring_has_room(const shm_ring &ring) {
    const uint32_t n = ring.capacity;
    uint32_t write = load32(ring.header + ring.write_at);
    uint32_t read = load32(ring.header + ring.read_at);
    if (write >= n || read >= n) return false;
    return read != (write + 1 < n ? write + 1 : 0);
}

// ---- the connection ----

c_strm_shm_conn::c_strm_shm_conn(c_strm_shm_port *port, int32_t client_set, int32_t client_member,
                                 const shm_object_desc &object_a, uint16_t word, uint8_t *segment,
                                 uint32_t segment_size, uint32_t segment_id, int kind, uint32_t capacity,
                                 c_ptshm_bitsignal *block_, uint16_t slot_, c_strm_procref *process, int32_t *faults)
    : c_strm_pconn(0),
      client_word(word),
      slot(slot_),
      block(block_),
      client_set_(client_set),
      client_member_(client_member),
      object_a_desc_(object_a),
      segment_(segment),
      segment_size_(segment_size),
      faults_(faults),
      segment_id_(segment_id),
      kind_(kind),
      process_(process),
      port_(port) {
    receive_ring_ = shm_ring_of(segment, kind, 1, capacity);
    send_ring_ = shm_ring_of(segment, kind, 2, capacity);
    // A failed mapping does not stop construction; usable() reports it. The segment's fault word
    // serves this mapping too.
    object_a_ = shm_client_object_map(&object_a_desc_, process_->set, &object_a_size_, faults_);
    process_->add_control_object(segment_id_);
    if (object_a_desc_.id) process_->add_control_object(object_a_desc_.id);
    address_blob = strm_address_blob_new(STRM_LINK_SHARED_MEMORY, nullptr);
    if (port_) sink.set(port_->notifier);
    // Registered last, so a lookup under the table lock finds the rings and mappings already set.
    c_strm_lock_guard g(block->table_lock);
    block->set_connection(slot, this);
}

c_strm_shm_conn::~c_strm_shm_conn() {
    if (!(flags & kClosed)) close(true);
    {
        c_strm_lock_guard g(block->table_lock);
        block->set_connection(slot, nullptr);
    }
    // Freed only after the table entry is cleared; otherwise a new connection given this slot
    // could have its entry overwritten with null.
    block->free_slot(slot);
    shm_segment_release(segment_, segment_size_);
    segment_ = nullptr;
    shm_client_object_unmap(object_a_, object_a_size_);
    object_a_ = nullptr;
    // The guarded mappings raise this word, so it must outlive both of them.
    delete faults_;
    faults_ = nullptr;
    process_->remove_control_object(segment_id_);
    if (object_a_desc_.id) process_->remove_control_object(object_a_desc_.id);
    process_->release();
    c_strm_buffer *b = pending_;
    pending_ = nullptr;
    if (b) {
        b->set_in_use(false);
        if (port_ && port_->env && port_->env->buffers)
            port_->env->buffers->put(b);
        else
            delete b;
    }
}

bool c_strm_shm_conn::segment_closed() const { return !segment_ || load32(segment_) != 0; }

bool c_strm_shm_conn::shrunk() const {
    // The second word belongs to the client process, so a cut heap block is noticed by each
    // connection holding the same process_.
    return (faults_ && shm_guard_faults(faults_)) || shm_guard_faults(&process_->faults);
}

int c_strm_shm_conn::set_owner(c_strm_sconn *connection) {
    c_strm_lock_guard g(owner_lock_);
    owner = connection;
    return connection ? 1 : 0;
}

void c_strm_shm_conn::clear_owner() {
    c_strm_lock_guard g(owner_lock_);
    owner = nullptr;
}

int c_strm_shm_conn::start_receive() {
    c_strm_lock_guard g(owner_lock_);
    if (broken || (flags & kClosed) || segment_closed()) return STRM_LINK_CLOSED;
    if (shrunk()) {
        fail("an object the client shrank");
        return STRM_LINK_CLOSED;
    }
    // Entries that arrived while no owner was set are still in the ring, because drain takes
    // nothing without an owner.
    drain();
    return STRM_LINK_OK;
}

// Called with lock_ held. When the entry is not posted, the in-use mark is taken back.
int c_strm_shm_conn::post(c_strm_buffer *buffer, bool *signal) {
    shm_ring_entry e{};
    // Marked before the entry is published, because the client clears the mark once it has copied
    // the packet; marking later could undo that.
    buffer->set_in_use(true);
    shm_packet_ref_write(buffer, &e.ref);
    e.pid = uint32_t(port_ ? port_->own_pid : getpid());
    e.second = uint32_t(port_ ? port_->port_number : 0);
    int r = shm_ring_put(send_ring_, e);
    if (r == 2 || r < 0) {
        buffer->set_in_use(false);
        return r < 0 ? -1 : 0;
    }
    *signal = r == 3;
    return 1;
}

int c_strm_shm_conn::send(c_strm_buffer *buffer) {
    bool signal = false;
    int r;
    {
        c_strm_lock_guard g(lock_);
        if (broken || (flags & kClosed) || segment_closed()) return STRM_LINK_CLOSED;
        if (pending_) return STRM_LINK_FAILED;  // one send at a time
        r = post(buffer, &signal);
        // A full ring keeps the buffer here; serve posts it when there is room and then reports
        // send_completion.
        if (r == 0) pending_ = buffer;
    }
    if (r < 0 || shrunk()) {
        if (r >= 0) {
            // Posted into a page of zeros: the client never sees it; the
            // buffer is the caller's again.
            c_strm_lock_guard g(lock_);
            if (pending_ == buffer) pending_ = nullptr;
            buffer->set_in_use(false);
        }
        fail(r < 0 ? "a bad index of the server's ring" : "an object the client shrank");
        return STRM_LINK_CLOSED;
    }
    if (signal) shm_sem_signal(client_set_, client_member_);
    return r == 1 ? STRM_LINK_OK : STRM_LINK_PENDING;
}

void c_strm_shm_conn::drain() {
    // The owner lock is held: the owner stays while it is called.
    while (owner && !broken) {
        shm_ring_entry e;
        int r;
        {
            c_strm_lock_guard g(lock_);
            r = shm_ring_get(receive_ring_, &e);
        }
        // Tested before r, because a cut page reads as zeros and two zero indexes look like an
        // empty ring.
        if (shrunk()) return fail("an object the client shrank");
        if (r == 1) return;
        if (r < 0) return fail("a bad index of the client's ring");
        if (r == 4) shm_sem_signal(client_set_, client_member_);
        uint32_t room = 0;
        uint8_t *data = shm_packet_ref_resolve(&e.ref, process_, &room);
        if (!data) return fail("a packet reference outside the client's heap");
        c_strm_buffer *b = packet_free_list ? packet_free_list->get(false) : nullptr;
        if (!b) b = packet_free_list ? packet_free_list->get(true) : nullptr;
        if (!b) return fail("reference_rem_data");
        // Each shared word is read once; what was read is what is checked.
        uint16_t length, header;
        memcpy(&length, data, 2);
        memcpy(&header, data + 2, 2);
        // The sum is made in 32 bits, so two 16-bit lengths from the client cannot wrap past the
        // comparison with room.
        uint32_t total = STRM_BUFFER_HEADER + uint32_t(header) + length;
        if (total > room) {
            packet_free_list->put(b, true);
            return fail("a packet reference outside the client's heap");
        }
        // A packet larger than the local buffer is cut, not refused. With header 20, length 500
        // and room for 300 bytes after STRM_BUFFER_HEADER, length becomes 280. If not even the
        // link header fits, both lengths become 0.
        if (total > b->storage_length) {
            total = b->storage_length;
            uint32_t head = STRM_BUFFER_HEADER + uint32_t(header);
            length = uint16_t(total > head ? total - head : 0);
            if (total < head) header = 0;
        }
        // The client's own buffer header is not copied; the lengths are set below from the checked
        // values.
        memcpy(b->data + STRM_BUFFER_HEADER, data + STRM_BUFFER_HEADER, total - STRM_BUFFER_HEADER);
        if (shrunk()) {
            // The copy may hold zeros of a page the client cut.
            packet_free_list->put(b, true);
            return fail("an object the client shrank");
        }
        b->set_link_header_length(header);
        b->set_packet_length(length);
        b->set_in_use(false);
        __atomic_store_n(data + 4, uint8_t(0), __ATOMIC_RELEASE);  // the client may reuse its buffer
        if (owner->packet_arrived(b) == 0) {
            owner = nullptr;
            return;
        }
    }
}

void c_strm_shm_conn::fail(const char *what) {
    // Set first, so that drain and send stop even if the owner calls back during terminate.
    broken = true;
    sink.message_debug(port_ ? port_->debug_target : 0, MSG_SHM_FAILED, what);
    if (port_) port_->refused.fetch_add(1);
    c_strm_sconn *o = owner;
    // The owner is called only under the owner lock, which keeps it from being cleared meanwhile.
    // send does not take that lock itself and also reports the failure through STRM_LINK_CLOSED.
    if (o && owner_lock_.held()) o->terminate(100001);
    // The client sees the closed flag; the listener serves the slot once
    // more and finds the connection closed.
    if (segment_ && load32(segment_) == 0) {
        store32(segment_, 1);
        fence();
        shm_sem_signal(client_set_, client_member_);
    }
}

void c_strm_shm_conn::serve() {
    c_strm_lock_guard g(owner_lock_);
    if (!broken && shrunk()) fail("an object the client shrank");
    if (broken || segment_closed()) {
        if (owner) {
            c_strm_sconn *o = owner;
            // An answer of 1 keeps the owner, which is then asked again at the next serve.
            if (o->terminate(0) != 1) owner = nullptr;
        }
        return;
    }
    drain();
    c_strm_buffer *b = nullptr;
    bool signal = false;
    bool posted = false;
    {
        c_strm_lock_guard l(lock_);
        // Tested again because drain may have dropped the owner or broken the connection.
        if (pending_ && owner && !broken) {
            int r = shm_ring_has_room(send_ring_) ? post(pending_, &signal) : 0;
            if (r == 1) {
                b = pending_;
                pending_ = nullptr;
                posted = true;
            }
        } else if (pending_ && !owner) {
            b = pending_;
            pending_ = nullptr;
        }
    }
    if (signal) shm_sem_signal(client_set_, client_member_);
    if (!b) return;
    if (posted) {
        // Called after lock_ is released but with the owner lock still held, so the owner tested
        // above is still set.
        owner->send_completion(b);
    } else {
        b->set_in_use(false);
        if (port_ && port_->env && port_->env->buffers) port_->env->buffers->put(b);
    }
}

// May run more than once: the client is signalled only by the call that finds the flag at 0. The
// segment stays mapped until destruction.
void c_strm_shm_conn::close(bool) {
    if (segment_ && load32(segment_) == 0) {
        store32(segment_, 1);
        fence();
        shm_sem_signal(client_set_, client_member_);
    }
    block->flag(slot);
    if (port_) port_->signal_port();
    flags |= kClosed;
    connection_number = 0;
}

int c_strm_shm_conn::peer_alive() { return shm_process_running(process_->pid) ? 1 : 0; }
