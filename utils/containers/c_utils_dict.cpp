// The c_utils_ hashed dictionary and its iterator.
//
// put() takes every allocation it needs before it changes anything, so a
// failed entry or bucket leaves the count and the table as they were.
#include "utils/containers/c_utils_dict.h"

#include <string.h>

#include "utils/containers/mem_alloc.h"

// Maps keys to value pointers through an array of buckets in which a slot stays null until its
// first entry arrives. Keyed calls get their slot from index_of(), which screens out hashes beyond
// the array; put() then creates lists on demand and remove() drops a list together with its last
// entry. Entries and lists are made and freed through virtual slots, which resolve to the base
// versions during construction and destruction. The iterator reads the bucket array directly and
// holds a list iterator for the bucket it stands in.
c_utils_dict_base::c_utils_dict_base(uint16_t buckets_wanted)
    : entry_count(0), bucket_count(buckets_wanted), buckets(nullptr) {
    take_bucket_array();
}

void c_utils_dict_base::take_bucket_array() {
    // During construction this is the base class's alloc().
    buckets = static_cast<c_utils_key_value_list **>(alloc(uint32_t(bucket_count) * 4));
    // After a failed allocation the table behaves as an empty one: index_of() answers -1, so put()
    // refuses and the finders return null.
    if (buckets == nullptr)
        bucket_count = 0;
    else
        memset(buckets, 0, size_t(bucket_count) * sizeof *buckets);
}

// Whatever is still stored is released with the base versions of the delete slots. A subclass that
// overrides delete_entry() or delete_bucket() has its own versions used only if it calls clear()
// from its own destructor.
c_utils_dict_base::~c_utils_dict_base() {
    if (buckets != nullptr) {
        for (unsigned i = 0; i < bucket_count; ++i) {
            c_utils_key_value_list *b = buckets[i];
            if (b == nullptr) continue;
            // Entries left inside are freed too, so that a dictionary dropped
            // without clear() does not leak them (its own slots are gone here).
            while (c_utils_key_value *e = b->first()) c_utils_dict_base::delete_entry(e);
            c_utils_dict_base::delete_bucket(b);
        }
        mem_free(buckets);
    }
}

void c_utils_dict_base::rebuild_buckets() {
    // This must come before the array is freed, because the array holds the pointers through which
    // clear() reaches the lists and entries.
    clear();
    mem_free(buckets);
    buckets = nullptr;
    take_bucket_array();
}

void *c_utils_dict_base::alloc(uint32_t size) { return mem_alloc(size > 0 ? size : 1); }
void c_utils_dict_base::dealloc(void *block) { mem_free(block); }
c_utils_key_value *c_utils_dict_base::new_entry() { return new c_utils_key_value; }
c_utils_key_value_list *c_utils_dict_base::new_bucket() { return new c_utils_key_value_list; }
void c_utils_dict_base::delete_entry(c_utils_key_value *entry) { delete entry; }
void c_utils_dict_base::delete_bucket(c_utils_key_value_list *bucket) { delete bucket; }

int c_utils_dict_base::index_of(const c_utils_key *key) const {
    if (buckets == nullptr) return -1;
    unsigned h = key->hash();
    // The hash is not reduced modulo the count: with 16 buckets a hash of 15 gives slot 15, while
    // 16 gives -1.
    return h < bucket_count ? int(h) : -1;
}

c_utils_key_value *c_utils_dict_base::lookup(int index, const c_utils_key *key) const {
    if (index < 0 || buckets[index] == nullptr) return nullptr;
    c_utils_key_value_list *b = buckets[index];
    for (c_utils_key_value *e = b->first(); e != nullptr; e = b->after(e))
        if (keys_equal(e->key, key)) return e;
    return nullptr;
}

void *c_utils_dict_base::find(const c_utils_key *key) const {
    c_utils_key_value *e = lookup(index_of(key), key);
    return e == nullptr ? nullptr : e->value;
}

// A null result from find() can mean an absent key or a stored null value; here *stored settles
// it, being null when no entry matched.
void *c_utils_dict_base::find_with_key(const c_utils_key *key, c_utils_key **stored) const {
    c_utils_key_value *e = lookup(index_of(key), key);
    *stored = e == nullptr ? nullptr : e->key;
    return e == nullptr ? nullptr : e->value;
}

c_utils_key_value_list *c_utils_dict_base::bucket_of(const c_utils_key *key) const {
    int i = index_of(key);
    return i < 0 ? nullptr : buckets[i];
}

bool c_utils_dict_base::put(c_utils_key *key, void *value) {
    int i = index_of(key);
    if (i < 0) return false;
    // Looking up before the count check lets an existing key be replaced even at 65535 entries.
    // The entry keeps the key pointer it was first stored with, so that key object has to outlive
    // the entry; the new one is not kept.
    if (c_utils_key_value *found = lookup(i, key)) {
        assign_value(&found->value, value);
        return true;
    }
    if (entry_count == 0xFFFF)  // the 16-bit count would wrap
        return false;
    c_utils_key_value *entry = new_entry();
    if (entry == nullptr) return false;
    c_utils_key_value_list *bucket = buckets[i];
    if (bucket == nullptr) {
        bucket = new_bucket();
        if (bucket == nullptr) {
            delete_entry(entry);
            return false;
        }
        buckets[i] = bucket;
    }
    entry->key = key;
    entry->value = value;
    bucket->prepend(entry);
    entry_count++;
    return true;
}

void *c_utils_dict_base::remove(const c_utils_key *key) {
    int i = index_of(key);
    c_utils_key_value *e = lookup(i, key);
    if (e == nullptr) return nullptr;
    // Unlinked by hand because an overriding delete_entry() need not run the link's destructor,
    // and the empty() test below depends on the entry being out of the list.
    e->unlink();
    void *value = e->value;
    delete_entry(e);
    entry_count--;
    if (buckets[i]->empty()) {
        delete_bucket(buckets[i]);
        buckets[i] = nullptr;
    }
    return value;
}

void c_utils_dict_base::clear() {
    if (buckets != nullptr) {
        for (unsigned i = 0; i < bucket_count; ++i) {
            c_utils_key_value_list *b = buckets[i];
            if (b == nullptr) continue;
            while (c_utils_key_value *e = b->first()) {
                e->unlink();
                delete_entry(e);
            }
            delete_bucket(b);
            // lookup() follows a non-null slot as a live list, so the slot must not keep the
            // deleted pointer. The array itself stays for reuse.
            buckets[i] = nullptr;
        }
    }
    entry_count = 0;
}

c_utils_dict_iter_base::~c_utils_dict_iter_base() { delete bucket_iter; }

// Moves to the first non-empty bucket at or after index. When there is none, bucket_iter stays
// null, which is the end mark that next(), value() and key() test.
bool c_utils_dict_iter_base::position_from(unsigned index) {
    delete bucket_iter;
    bucket_iter = nullptr;
    if (dict->buckets == nullptr) return false;
    for (unsigned i = index; i < dict->bucket_count; ++i) {
        if (dict->buckets[i] != nullptr && !dict->buckets[i]->empty()) {
            bucket_index = uint16_t(i);
            bucket_iter = new c_utils_key_value_iter(dict->buckets[i]);
            return true;
        }
    }
    return false;
}

bool c_utils_dict_iter_base::first() {
    bucket_index = 0;
    return position_from(0);
}

bool c_utils_dict_iter_base::next() {
    if (bucket_iter == nullptr) return false;
    // The current entry must still be linked, as the step follows its next pointer. At the end of
    // bucket 3 the search resumes at bucket 4.
    c_utils_key_value *n = bucket_iter->list->after(bucket_iter->current);
    if (n != nullptr) {
        bucket_iter->current = n;
        return true;
    }
    return position_from(unsigned(bucket_index) + 1);
}

void *c_utils_dict_iter_base::value() const { return bucket_iter == nullptr ? nullptr : bucket_iter->current->value; }

c_utils_key *c_utils_dict_iter_base::key() const {
    return bucket_iter == nullptr ? nullptr : bucket_iter->current->key;
}
