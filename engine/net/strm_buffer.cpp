// Packet buffers, per-size free lists with child lists, and the ordered list
// of free lists.
#include "engine/net/strm_buffer.h"

#include <string.h>

#include "engine/net/strm_hooks.h"
#include "engine/server/server_object.h"

// Makes packet buffers and recycles them through two levels of free lists: a child list in front
// of a root list, with the root lists of the different sizes held in one ordered list. get looks
// in the child, then asks the parent, and a root with nothing to give makes new buffers in
// batches. put returns a buffer to the child, to the parent once the child's limit is reached, or
// to the root list of the buffer's own size when that differs. Locks nest child before parent, and
// append, take and delete_buffer keep the ordered list's counters in step.
enum : uint32_t { MSG_NO_PACKET_BUFFER = 10288 };

namespace {

// memcpy makes no demand on the alignment of p, and the value stays in host byte order.
uint16_t load16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
void store16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

uint16_t nonzero_size(uint16_t size) { return size ? size : STRM_DEFAULT_BUFFER_SIZE; }

}  // namespace

// ---- buffers ----

uint16_t c_strm_buffer::packet_length() const { return data ? load16(data) : 0; }
void c_strm_buffer::set_packet_length(uint16_t length) {
    if (data) store16(data, length);
}
uint16_t c_strm_buffer::link_header_length() const { return data ? load16(data + 2) : 0; }
void c_strm_buffer::set_link_header_length(uint16_t length) {
    if (data) store16(data + 2, length);
}
// Storage of 1465 bytes with an 8-byte link header leaves 1465 - (5 + 8) = 1452. Where the headers
// fill the storage the answer is 0, since the unsigned subtraction would otherwise wrap to a huge
// value.
uint32_t c_strm_buffer::packet_room() const {
    uint32_t used = STRM_BUFFER_HEADER + link_header_length();
    return storage_length > used ? storage_length - used : 0;
}

c_strm_buffer *strm_buffer_new(c_shared_heapblk_list *heap, uint16_t size, bool private_flag) {
    c_strm_buffer *b = new c_strm_buffer;
    b->size = size;
    b->private_flag = private_flag ? 1 : 0;
    if (size == 0) {
        b->storage.shared = 0;
        b->storage.block = nullptr;
    } else {
        // (s with its two low bits cleared) + 8 always covers s + 5.
        uint32_t want = uint32_t(size & 0xFFFC) + 8;
        // For size 1463 want is 1460 + 8 = 1468, exactly 1463 + 5; for size 1460 it is also 1468,
        // with three bytes to spare.
        if (!heap || !shm_heap_alloc(heap, want, &b->storage, private_flag) || !b->storage.block) {
            delete b;
            return nullptr;
        }
        b->data = b->storage.block->address + b->storage.offset;
        // Clears both lengths and the in-use mark; a mark left over in the storage would make take
        // pass the new buffer over.
        memset(b->data, 0, STRM_BUFFER_HEADER);
        b->storage_length = uint16_t(size + STRM_BUFFER_HEADER);
    }
    b->owner = heap;
    return b;
}

// ---- free lists ----

c_strm_buff_frlist::c_strm_buff_frlist(c_strm_buff_frlist_ord_list *ordered_, uint16_t size_)
    : heap(new c_shared_heapblk_list), owns_heap(1), size(nonzero_size(size_)), ordered(ordered_) {}

c_strm_buff_frlist::c_strm_buff_frlist(c_strm_buff_frlist_ord_list *ordered_, c_shared_heapblk_list *heap_,
                                       uint16_t size_)
    : heap(heap_), size(nonzero_size(size_)), ordered(ordered_) {}

// heap stays null and owns_heap 0: get on a child hands a miss to the parent instead of growing,
// and the destructor then has no heap to free.
c_strm_buff_frlist::c_strm_buff_frlist(c_strm_buff_frlist *parent_, int32_t limit_ps, int32_t limit_n)
    : parent(parent_), size(parent_->size), ordered(parent_->ordered) {
    p.limit = limit_ps;
    s.limit = limit_ps;
    n.limit = limit_n;
}

int c_strm_buff_frlist::compare(const c_utils_ord_link *other) const {
    uint16_t theirs = static_cast<const c_strm_buff_frlist *>(other)->size;
    return size == theirs ? 0 : theirs < size ? 1 : -1;
}

c_strm_buffer_sublist &c_strm_buff_frlist::list_for(const c_strm_buffer *b) {
    if (!b->has_storage()) return n;
    return b->private_flag ? p : s;
}

// mine is matched by address, so it must be this object's own member and not a copy.
c_strm_buffer_sublist &c_strm_buff_frlist::same_list(c_strm_buff_frlist *other, const c_strm_buffer_sublist &mine) {
    if (&mine == &p) return other->p;
    if (&mine == &s) return other->s;
    return other->n;
}

// The caller holds this list's lock. A buffer resting on a child is not counted as free; it is
// counted when it reaches the root.
void c_strm_buff_frlist::append(c_strm_buffer_sublist &list, c_strm_buffer *b) {
    list.list.append(b);
    list.count++;
    if (is_root() && b->has_storage() && ordered) ordered->note_free(1);
}

void c_strm_buff_frlist::delete_buffer(c_strm_buffer_sublist &list, c_strm_buffer *b) {
    b->unlink();
    list.count--;
    if (ordered) {
        if (is_root() && b->has_storage()) ordered->note_free(-1);
        if (&list != &n && b->size != 0) ordered->note_total(-1);
    }
    delete b;
}

// Marked buffers stay where they are, so null can come back from a list that is not empty. Pass
// lock_it false when the lock is already held.
c_strm_buffer *c_strm_buff_frlist::take(bool private_flag, bool lock_it) {
    if (lock_it) lock.lock();
    c_strm_buffer_sublist &list = private_flag ? p : size != 0 ? s : n;
    c_strm_buffer *found = nullptr;
    for (c_strm_buffer *b = list.list.first(); b; b = list.list.after(b)) {
        bool free_now = &list == &n ? (!b->data || !b->in_use()) : !b->in_use();
        if (free_now) {
            found = b;
            break;
        }
    }
    if (found) {
        found->unlink();
        list.count--;
        if (is_root() && found->has_storage() && ordered) ordered->note_free(-1);
    }
    if (lock_it) lock.unlock();
    return found;
}

void c_strm_buff_frlist::put(c_strm_buffer *b, bool lock_it) {
    // A buffer without storage was made for no size of its own.
    if (b->has_storage() && b->size != size) {
        // Forwarding comes before this list's lock is taken: the ordered list's trim locks itself
        // first and the free lists second, so the opposite order could deadlock. Buffers still out
        // when switch_parent changed the size come back this way.
        if (ordered) {
            ordered->put(b);
        } else {
            delete b;
        }
        return;
    }
    if (!b->has_storage()) {
        // It refers to the peer's data: hand that back and forget it.
        b->set_in_use(false);
        b->data = nullptr;
    }
    if (lock_it) lock.lock();
    c_strm_buffer_sublist &list = list_for(b);
    // A negative limit means none, and 0 passes each buffer on. With limit 10 a child keeps ten
    // buffers and the eleventh goes to the parent.
    if (list.limit >= 0 && list.count >= uint32_t(list.limit) && parent) {
        c_strm_lock_guard g(parent->lock);
        parent->append(same_list(parent, list), b);
    } else {
        append(list, b);
    }
    if (lock_it) lock.unlock();
}

// The caller holds the lock, hence put with false. The first failed allocation ends the batch and
// keeps the buffers already made.
void c_strm_buff_frlist::grow(uint32_t count, bool private_flag) {
    for (uint32_t i = 0; i < count; ++i) {
        c_strm_buffer *b = strm_buffer_new(heap, size, private_flag);
        if (!b) break;
        if (size != 0 && ordered) ordered->note_total(1);
        put(b, false);
    }
}

c_strm_buffer *c_strm_buff_frlist::get(bool private_flag) {
    if (c_strm_buffer *b = take(private_flag, true)) return b;
    if (parent) return parent->get(private_flag);
    c_strm_lock_guard g(lock);
    // take is repeated under the lock because another thread may have returned a buffer since the
    // first miss. New buffers have a clear mark, so one successful grow serves the next round; the
    // other rounds retry failed allocations.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (c_strm_buffer *b = take(private_flag, false)) return b;
        grow(10, private_flag);
    }
    strm_msg_log(MSG_NO_PACKET_BUFFER, uint32_t(size));
    return nullptr;
}

bool c_strm_buff_frlist::trim() {
    c_strm_lock_guard g(lock);
    bool freed = false;
    for (c_strm_buffer_sublist *list : {&p, &s, &n}) {
        // The goal is rounded down: of 5 buffers 2 go, and a single one stays. Marked buffers are
        // skipped without counting, so fewer may go.
        uint32_t goal = list->count / 2, gone = 0;
        c_strm_buffer *b = list->list.first();
        while (b && gone < goal) {
            c_strm_buffer *next = list->list.after(b);
            if (!b->in_use()) {
                delete_buffer(*list, b);
                ++gone;
                freed = true;
            }
            b = next;
        }
    }
    return freed;
}

// The caller holds the child's lock. With clear_marks false a buffer the peer still reads keeps
// its mark, so the parent's take skips it until the mark is cleared.
void c_strm_buff_frlist::move_all_to_parent(bool clear_marks) {
    c_strm_lock_guard g(parent->lock);
    for (c_strm_buffer_sublist *list : {&p, &s, &n}) {
        c_strm_buffer_sublist &to = same_list(parent, *list);
        while (c_strm_buffer *b = list->list.first()) {
            b->unlink();
            list->count--;
            if (clear_marks) b->set_in_use(false);
            parent->append(to, b);
        }
    }
}

void c_strm_buff_frlist::release_to_parent() {
    if (!parent) return;
    c_strm_lock_guard g(lock);
    move_all_to_parent(false);
}

void c_strm_buff_frlist::switch_parent(c_strm_buff_frlist *to) {
    c_strm_lock_guard g(lock);
    // The move needs the old parent and size still in place, so both are replaced only afterwards.
    if (parent) move_all_to_parent(false);
    parent = to;
    size = to->size;
    ordered = to->ordered;
}

c_strm_buff_frlist::~c_strm_buff_frlist() {
    {
        c_strm_lock_guard g(lock);
        if (parent) {
            move_all_to_parent(true);
        } else {
            for (c_strm_buffer_sublist *list : {&p, &s, &n})
                while (c_strm_buffer *b = list->list.first()) delete_buffer(*list, b);
        }
    }
    // The heap goes last, because the buffers deleted above have their storage in it.
    if (owns_heap) {
        shm_heap_free_all(heap);
        delete heap;
        heap = nullptr;
    }
}

// ---- the ordered list ----

c_strm_buff_frlist_ord_list::c_strm_buff_frlist_ord_list(uint16_t size) : default_size(nonzero_size(size)) {
    default_list = new c_strm_buff_frlist(this, default_size);
    insert(default_list);
    prop_server_counter_set(STRM_PROP_FREE_BUFFERS, 0);
    prop_server_counter_set(STRM_PROP_TOTAL_BUFFERS, 0);
}

c_strm_buff_frlist_ord_list::~c_strm_buff_frlist_ord_list() {
    last_found.store(nullptr);
    while (c_utils_link *l = first()) delete static_cast<c_strm_buff_frlist *>(l);
}

c_strm_buff_frlist *c_strm_buff_frlist_ord_list::find(uint16_t size, bool exact) {
    size = nonzero_size(size);
    if (size == default_size) return default_list;
    c_strm_buff_frlist *last = last_found.load();
    // Read without the lock: lists stay in place until the ordered list's destructor, so a
    // remembered pointer remains valid.
    if (last && last->size == size) return last;
    c_strm_lock_guard g(lock);
    c_strm_buff_frlist *answer = nullptr;
    for (c_utils_link *l = first(); l; l = after(l)) {
        c_strm_buff_frlist *f = static_cast<c_strm_buff_frlist *>(l);
        if (f->size == size || (!exact && f->size > size)) {
            answer = f;
            break;
        }
    }
    if (!answer) {
        answer = new c_strm_buff_frlist(this, size);
        insert(answer);
    }
    last_found.store(answer);
    return answer;
}

void c_strm_buff_frlist_ord_list::put(c_strm_buffer *buffer) {
    // The match must be exact. A larger list, say 1460 for a buffer of 512, would have its put
    // forward the buffer back here without end.
    c_strm_buff_frlist *f = find(buffer->size, true);
    f->put(buffer, true);
}

bool c_strm_buff_frlist_ord_list::trim() {
    c_strm_lock_guard g(lock);
    bool any = false;
    for (c_utils_link *l = first(); l; l = after(l))
        if (static_cast<c_strm_buff_frlist *>(l)->trim()) any = true;
    return any;
}

void c_strm_buff_frlist_ord_list::note_free(int delta) {
    free_buffers.fetch_add(delta);
    prop_server_counter_add(STRM_PROP_FREE_BUFFERS, delta);
}

void c_strm_buff_frlist_ord_list::note_total(int delta) {
    total_buffers.fetch_add(delta);
    prop_server_counter_add(STRM_PROP_TOTAL_BUFFERS, delta);
}
