// Packet buffers and their free lists. Every packet a link receives or sends
// sits in a c_strm_buffer. Storage comes from a shared heap in batches and is
// recycled through free lists (c_strm_buff_frlist), one root list per buffer
// size, kept in size order by the environment's ordered list; each server
// connection puts a small child list in front of the root list of its size,
// so that it reuses its own buffers and passes the surplus on.
//
// Buffer data area (host byte order; in shared memory it is read by the
// other process too):
//   0  u16  packet length
//   2  u16  h: length of the link header in front of the packet
//   4  u8   in-use mark: 1 while the peer may still read the buffer
//   5  h    link header, then the packet
//
// Invariants: a buffer on a list of a free list has that list's size (put
// forwards any other size to the root list of the buffer's own size); a free
// list's size is never 0 (a list made for size 0 takes 1460); a buffer whose
// in-use mark is set is never handed out. FreeBuffers counts buffers with
// storage waiting on root lists, TotalBuffers the buffers made for a
// non-zero size and not yet deleted.
// Locks: each free list has a re-entrant lock; a child's operations that
// reach the parent take the parent's lock inside the child's. The ordered
// list's lock guards its list of free lists.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/net/shared_heap.h"
#include "engine/net/strm_lock.h"
#include "utils/containers/c_utils_list.h"

class c_strm_buff_frlist_ord_list;

constexpr uint16_t STRM_DEFAULT_BUFFER_SIZE = 1460;
constexpr uint32_t STRM_BUFFER_HEADER = 5;
// Server properties that count buffers.
enum : int { STRM_PROP_FREE_BUFFERS = 121, STRM_PROP_TOTAL_BUFFERS = 122 };

class c_strm_buffer : public c_utils_link {
public:
    c_shared_heapblk_list *owner = nullptr;  // the heap its storage came from
    uint16_t storage_length = 0;             // size + 5 with storage, else 0
    uint8_t *data = nullptr;
    c_shared_heapref storage;
    uint32_t private_flag = 1;  // 1: process memory, 0: shared
    uint16_t size = 0;          // the packet room it was made for

    bool has_storage() const { return storage_length != 0; }
    uint16_t packet_length() const;
    void set_packet_length(uint16_t length);
    uint16_t link_header_length() const;
    void set_link_header_length(uint16_t length);
    // Read and written without a lock: the other process of a shared-memory
    // connection clears it.
    bool in_use() const { return data && __atomic_load_n(data + 4, __ATOMIC_ACQUIRE) != 0; }
    void set_in_use(bool on) {
        if (data) __atomic_store_n(data + 4, uint8_t(on ? 1 : 0), __ATOMIC_RELEASE);
    }
    uint8_t *packet() const { return data + STRM_BUFFER_HEADER + link_header_length(); }
    // Bytes of packet room after the header and the link header.
    uint32_t packet_room() const;
};

class c_strm_buffer_list : public c_utils_typed_list<c_strm_buffer> {};
class c_strm_buffer_iter : public c_utils_typed_iter<c_strm_buffer> {
public:
    explicit c_strm_buffer_iter(const c_strm_buffer_list *list) : c_utils_typed_iter<c_strm_buffer>(list) {}
};

// A buffer of packet room `size` (0: no storage) from the heap, private or
// shared; none when storage cannot be had.
c_strm_buffer *strm_buffer_new(c_shared_heapblk_list *heap, uint16_t size, bool private_flag);

struct c_strm_buffer_sublist {
    int32_t limit = -1;  // -1: none
    uint32_t count = 0;
    c_strm_buffer_list list;
};

class c_strm_buff_frlist : public c_utils_ord_link {
public:
    // Owning root list: makes its own heap.
    c_strm_buff_frlist(c_strm_buff_frlist_ord_list *ordered, uint16_t size);
    // Borrowing root list: takes storage from a heap it does not own.
    c_strm_buff_frlist(c_strm_buff_frlist_ord_list *ordered, c_shared_heapblk_list *heap, uint16_t size);
    // Child list: no heap, the parent's size and ordered list.
    c_strm_buff_frlist(c_strm_buff_frlist *parent, int32_t limit_ps, int32_t limit_n);
    ~c_strm_buff_frlist() override;

    int compare(const c_utils_ord_link *other) const override;

    c_strm_buffer *get(bool private_flag);
    void put(c_strm_buffer *buffer, bool lock_it);
    c_strm_buffer *take(bool private_flag, bool lock_it);
    void grow(uint32_t count, bool private_flag);
    bool trim();
    void release_to_parent();
    // A child list moves to another root list (a connection that changes its
    // packet size): its buffers go back to the old parent first, then it
    // takes the new parent's size. Done in place, so that a link thread that
    // holds the child's address keeps a valid list.
    void switch_parent(c_strm_buff_frlist *parent);

    bool is_root() const { return parent == nullptr; }
    uint32_t count() const { return p.count + s.count + n.count; }

    c_shared_heapblk_list *heap = nullptr;
    uint32_t owns_heap = 0;
    c_strm_buff_frlist *parent = nullptr;
    c_strm_buffer_sublist p;  // private buffers with storage
    c_strm_buffer_sublist s;  // shared buffers with storage
    c_strm_buffer_sublist n;  // buffers without storage
    c_strm_lock lock;
    uint16_t size = 0;
    c_strm_buff_frlist_ord_list *ordered = nullptr;

private:
    c_strm_buffer_sublist &list_for(const c_strm_buffer *b);
    c_strm_buffer_sublist &same_list(c_strm_buff_frlist *other, const c_strm_buffer_sublist &mine);
    void append(c_strm_buffer_sublist &list, c_strm_buffer *b);
    void move_all_to_parent(bool clear_marks);
    void delete_buffer(c_strm_buffer_sublist &list, c_strm_buffer *b);
};

class c_strm_buff_frlist_ord_list : public c_utils_ord_list_base {
public:
    explicit c_strm_buff_frlist_ord_list(uint16_t default_size);
    ~c_strm_buff_frlist_ord_list();

    // The list of that size (exact), or with exact clear the first larger
    // one; made (owning, with a heap of its own) when none answers.
    c_strm_buff_frlist *find(uint16_t size, bool exact);
    void put(c_strm_buffer *buffer);
    bool trim();

    // Counter changes (also given to the server properties).
    void note_free(int delta);
    void note_total(int delta);

    c_strm_buff_frlist *default_list = nullptr;
    uint16_t default_size = 0;
    std::atomic<c_strm_buff_frlist *> last_found{nullptr};
    c_strm_lock lock;
    int32_t closing = 0;
    std::atomic<int32_t> free_buffers{0};
    std::atomic<int32_t> total_buffers{0};
};
