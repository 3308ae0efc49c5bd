// Bucket index of a key: h = length, then for each byte h = (h >> 28 with
// the sign copied) ^ (h << 4) ^ byte, in signed 32-bit arithmetic; the index
// is h taken as unsigned modulo the bucket count.
#include "utils/containers/intrusive_hashtable.h"

#include <string.h>

#include "utils/containers/mem_alloc.h"

// Keeps caller-supplied elements in buckets, each bucket being a circular ring whose slot points
// to its oldest element. An element stores only a pointer to its key bytes, so they must stay
// valid and unchanged while it is in use. The bucket index is computed once and cached in the
// element, and a null prev means that it is in no ring; insert, remove and the walk rely on both.
// The ring functions at the end do the linking and know nothing of keys.
HashElt::HashElt(const void *key_bytes, int32_t length)
    : key(static_cast<const uint8_t *>(key_bytes)), key_length(key_bytes != nullptr && length > 0 ? length : 0) {}

HashElt::HashElt(const char *text)
    : key(reinterpret_cast<const uint8_t *>(text)), key_length(text != nullptr ? int32_t(strlen(text)) : 0) {}

// Frees only the array; elements still linked are left untouched.
IntrusiveHashtable::~IntrusiveHashtable() { mem_free(buckets); }

int IntrusiveHashtable::create_buckets() {
    if (bucket_count == 0) bucket_count = 101;
    // An earlier array is freed without unlinking its elements, so call this while none are
    // stored.
    mem_free(buckets);
    buckets = static_cast<HashElt **>(mem_calloc(uint32_t(bucket_count * sizeof(HashElt *))));
    return buckets != nullptr ? 1 : 0;
}

int IntrusiveHashtable::hash(const void *key_bytes, int32_t length, uint32_t *index) {
    if (length < 1 || key_bytes == nullptr || bucket_count == 0) return 0;
    const uint8_t *b = static_cast<const uint8_t *>(key_bytes);
    int32_t h = length;
    // The one-byte key "A" (65) starts with h = 1 and gives 0 ^ 16 ^ 65 = 81, which is bucket 81
    // of 101. The shift left is done unsigned so that high bits drop out without signed overflow.
    for (int32_t i = 0; i < length; i++) h = (h >> 28) ^ int32_t(uint32_t(h) << 4) ^ int32_t(b[i]);
    *index = uint32_t(h) % bucket_count;
    return 1;
}

int IntrusiveHashtable::bucket_of(HashElt *e, HashElt ***head) {
    *head = nullptr;
    if (e == nullptr || e->key_length == 0 || buckets == nullptr) return 0;
    // A bucket of -1 means not hashed yet. The cached index holds only for the bucket count it was
    // computed with.
    if (e->bucket == -1) {
        uint32_t index;
        if (!hash(e->key, e->key_length, &index)) return 0;
        e->bucket = int32_t(index);
    }
    *head = &buckets[e->bucket];
    return 1;
}

int IntrusiveHashtable::insert(HashElt *e) {
    HashElt **head;
    // A non-null prev shows the element is already in a ring. Equal keys are not refused; find()
    // returns the one inserted first.
    if (e == nullptr || e->prev != nullptr || !bucket_of(e, &head)) return 0;
    ColElt *ring = *head;
    ring_append(&ring, e);
    *head = static_cast<HashElt *>(ring);
    element_count++;
    return 1;
}

int IntrusiveHashtable::remove(HashElt *e) {
    HashElt **head;
    if (!bucket_of(e, &head)) return 0;
    // An element that is in no ring counts as removed, so the result is 1 and the count stays.
    if (*head == nullptr || e->prev == nullptr) return 1;
    ColElt *ring = *head;
    ring_remove(&ring, e);
    *head = static_cast<HashElt *>(ring);
    if (element_count > 0) element_count--;
    return 1;
}

HashElt *IntrusiveHashtable::find(const void *key_bytes, int32_t length) {
    uint32_t index;
    if (length == 0 || buckets == nullptr || !hash(key_bytes, length, &index)) return nullptr;
    HashElt *head = buckets[index];
    if (head == nullptr) return nullptr;
    HashElt *e = head;
    do {
        // Comparing lengths first keeps memcmp from reading past a shorter stored key.
        if (e->key_length == length && memcmp(e->key, key_bytes, size_t(length)) == 0) return e;
        e = static_cast<HashElt *>(e->next);
    } while (e != head);
    return nullptr;
}

HashElt *IntrusiveHashtable::find_text(const char *text) {
    return text == nullptr ? nullptr : find(text, int32_t(strlen(text)));
}

HashElt *IntrusiveHashtable::first() {
    if (buckets == nullptr) return nullptr;
    for (uint32_t i = 0; i < bucket_count; i++)
        if (buckets[i] != nullptr) return buckets[i];
    return nullptr;
}

HashElt *IntrusiveHashtable::next_after(HashElt *e) {
    if (e == nullptr || e->key_length == 0 || buckets == nullptr || e->bucket < 0) return nullptr;
    // Coming back to the bucket's head ends the ring. A removed element has a null next and would
    // skip the rest of its bucket, so fetch the successor before removing.
    if (e->next != nullptr && e->next != buckets[e->bucket]) return static_cast<HashElt *>(e->next);
    for (uint32_t i = uint32_t(e->bucket) + 1; i < bucket_count; i++)
        if (buckets[i] != nullptr) return buckets[i];
    return nullptr;
}

void ring_append(ColElt **head, ColElt *e) {
    if (head == nullptr || e == nullptr) return;
    ColElt *h = *head;
    if (h == nullptr) {
        e->prev = e->next = e;
        *head = e;
        return;
    }
    e->next = h;
    e->prev = h->prev;
    // The old tail is reached through h->prev, so it must be linked before h->prev is changed.
    h->prev->next = e;
    h->prev = e;
}

void ring_remove(ColElt **head, ColElt *e) {
    if (head == nullptr || e == nullptr || *head == nullptr || e->prev == nullptr) return;
    if (e->next == e) {
        if (*head == e) *head = nullptr;
    } else {
        e->prev->next = e->next;
        e->next->prev = e->prev;
        if (*head == e) *head = e->next;
    }
    // Null links mark the element as free to be inserted again.
    e->prev = e->next = nullptr;
}

ColElt *ring_pop_last(ColElt **head) {
    if (head == nullptr || *head == nullptr) return nullptr;
    // In a circular ring the head's prev is the tail, so no walk is needed.
    ColElt *last = (*head)->prev;
    ring_remove(head, last);
    return last;
}
