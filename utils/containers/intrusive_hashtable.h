// Intrusive hash table and element rings. An element carries its own two
// ring links, so one element (a web session, a session key) can be found by
// its key bytes in a table and also sit in another ring, such as a time-out
// ring, without extra allocation. Each bucket of a table is a ring whose head
// is the bucket's first element; rings outside a table hang from one head
// pointer (ring_append / ring_remove / ring_pop_last). An element is linked
// exactly when its prev link is not null. An element's bucket is computed
// once, so its key must not change while it is in a table. The table frees
// only its bucket array: owners unlink and delete their elements. Nothing
// here locks; owners do.
#pragma once

#include <stdint.h>

#include "utils/containers/c_utils_list.h"

class ColElt : public c_utils_base {
public:
    ColElt() = default;
    ColElt(const ColElt &) = delete;
    ColElt &operator=(const ColElt &) = delete;
    virtual void *payload() { return nullptr; }
    virtual void set_payload(void *) {}
    virtual int is_container() { return 0; }

    ColElt *prev = nullptr;
    ColElt *next = nullptr;
};

class HashElt : public ColElt {
public:
    HashElt(const void *key_bytes, int32_t length);
    explicit HashElt(const char *text);  // strlen as the length; null gives no key

    const uint8_t *key = nullptr;  // not owned
    int32_t key_length = 0;
    int32_t bucket = -1;  // cached bucket index, -1 until computed
};

class HashEltContainer : public HashElt {
public:
    HashEltContainer(const void *key_bytes, int32_t length, void *payload_)
        : HashElt(key_bytes, length), payload_value(payload_) {}
    void *payload() override { return payload_value; }
    void set_payload(void *p) override { payload_value = p; }
    int is_container() override { return 1; }

    void *payload_value;
};

class IntrusiveCollection : public c_utils_base {
public:
    IntrusiveCollection() = default;
    IntrusiveCollection(const IntrusiveCollection &) = delete;
    IntrusiveCollection &operator=(const IntrusiveCollection &) = delete;
    uint32_t element_count = 0;
};

class IntrusiveHashtable : public IntrusiveCollection {
public:
    explicit IntrusiveHashtable(uint32_t bucket_count_) : bucket_count(bucket_count_) {}
    ~IntrusiveHashtable() override;  // frees the bucket array; elements are not touched

    // A bucket count of 0 becomes 101. 1 when the (zeroed) array was made.
    virtual int create_buckets();
    // 0 for no element, a linked element or one without a usable key.
    virtual int insert(HashElt *e);
    // 0 only when the element has no usable key; an unlinked element or an
    // empty bucket answers 1 and changes nothing.
    virtual int remove(HashElt *e);
    virtual HashElt *find(const void *key_bytes, int32_t length);
    virtual HashElt *find_text(const char *text);
    // first / next_after visit every element once; the current element may be
    // removed once its successor has been taken.
    virtual HashElt *first();
    virtual HashElt *next_after(HashElt *e);
    // 0 for no bytes or a length below 1; else stores the index and answers 1.
    virtual int hash(const void *key_bytes, int32_t length, uint32_t *index);
    virtual int bucket_of(HashElt *e, HashElt ***head);

    HashElt **buckets = nullptr;
    uint32_t bucket_count;
};

// Rings that hang from one head pointer.
void ring_append(ColElt **head, ColElt *e);
void ring_remove(ColElt **head, ColElt *e);
ColElt *ring_pop_last(ColElt **head);
