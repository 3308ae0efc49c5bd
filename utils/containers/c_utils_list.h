// Intrusive lists: links, list heads and iterators of the c_utils_ toolkit.
//
// An element derives from c_utils_link and carries its own two link words; a
// list embeds one link as the head of a ring, so inserting and removing never
// allocate and take constant time. A detached link points to itself, and a
// link's destructor takes it out of whatever ring it is in, so deleting an
// element removes it from its list. A list's destructor detaches only its
// head: owners delete their elements first. Nothing here locks; owners do.
// Objects of this toolkit live in process memory (mem_alloc / mem_free).
#pragma once

#include <stddef.h>

class c_utils_base {
public:
    virtual ~c_utils_base() = default;
    static void *operator new(size_t size);
    static void operator delete(void *p);
};

class c_utils_link : public c_utils_base {
public:
    c_utils_link() : next(this), prev(this) {}
    c_utils_link(const c_utils_link &) = delete;
    c_utils_link &operator=(const c_utils_link &) = delete;
    ~c_utils_link() override { unlink(); }

    // Joins the neighbours and makes this link point to itself.
    void unlink() {
        prev->next = next;
        next->prev = prev;
        next = prev = this;
    }
    bool detached() const { return next == this; }

    c_utils_link *next;
    c_utils_link *prev;
};

class c_utils_list_base : public c_utils_base {
public:
    c_utils_list_base() = default;
    c_utils_list_base(const c_utils_list_base &) = delete;
    c_utils_list_base &operator=(const c_utils_list_base &) = delete;

    bool empty() const { return head.next == &head; }
    c_utils_link *first() const { return empty() ? nullptr : head.next; }
    c_utils_link *last() const { return empty() ? nullptr : head.prev; }
    // The link after `l`, or null past the last element.
    c_utils_link *after(const c_utils_link *l) const { return l->next == &head ? nullptr : l->next; }
    void append(c_utils_link *e) {
        e->prev = head.prev;
        head.prev->next = e;
        e->next = &head;
        head.prev = e;
    }
    void prepend(c_utils_link *e) {
        e->next = head.next;
        head.next->prev = e;
        e->prev = &head;
        head.next = e;
    }

    c_utils_link head;
};

class c_utils_iter_base : public c_utils_base {};

// Ordered lists: an element answers how it compares with another (0 equal,
// 1 when the other is smaller, -1 when it is larger) and the list keeps its
// elements in increasing order, equal ones in the order they came.
class c_utils_ord_link : public c_utils_link {
public:
    virtual int compare(const c_utils_ord_link *other) const = 0;
};

class c_utils_ord_list_base : public c_utils_list_base {
public:
    // Inserts e before the first element larger than it.
    void insert(c_utils_ord_link *e) {
        c_utils_link *at = head.next;
        while (at != &head && e->compare(static_cast<c_utils_ord_link *>(at)) >= 0) at = at->next;
        e->next = at;
        e->prev = at->prev;
        at->prev->next = e;
        at->prev = e;
    }
};

class c_utils_ord_iter_base : public c_utils_iter_base {};

// The typed trio used throughout the engine: T derives from c_utils_link.
template <class T>
class c_utils_typed_list : public c_utils_list_base {
public:
    T *first() const { return static_cast<T *>(c_utils_list_base::first()); }
    T *last() const { return static_cast<T *>(c_utils_list_base::last()); }
    T *after(const T *e) const { return static_cast<T *>(c_utils_list_base::after(e)); }
};

template <class T>
class c_utils_typed_iter : public c_utils_iter_base {
public:
    explicit c_utils_typed_iter(const c_utils_list_base *list) : list(list), current(nullptr) {}
    T *first() { return set(list->first()); }
    T *next() { return set(current == nullptr ? nullptr : list->after(current)); }
    T *get() const { return static_cast<T *>(current); }

    const c_utils_list_base *list;
    c_utils_link *current;

private:
    T *set(c_utils_link *l) {
        current = l;
        return static_cast<T *>(l);
    }
};
