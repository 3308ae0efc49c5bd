// Hashed dictionary of the c_utils_ toolkit: keys (c_utils_key objects) to
// value pointers, over a fixed array of buckets, each bucket a list of entries.
//
// The dictionary owns its bucket array, bucket lists and entries, never the
// keys or the values. A key's hash is its bucket index and must be below the
// bucket count; a key that hashes beyond the array is never stored or found
// (no bucket outside the array is touched). Subclasses may take memory
// elsewhere by overriding the allocation slots; a failed allocation leaves the
// dictionary exactly as it was (count and buckets unchanged). Not locked.
#pragma once

#include <stdint.h>

#include "utils/containers/c_utils_list.h"

class c_utils_key : public c_utils_base {
public:
    virtual uint16_t hash() const = 0;
};

class c_utils_key_value : public c_utils_link {
public:
    c_utils_key *key = nullptr;
    void *value = nullptr;
};

class c_utils_key_value_list : public c_utils_list_base {
public:
    c_utils_key_value *first() const { return static_cast<c_utils_key_value *>(c_utils_list_base::first()); }
    c_utils_key_value *after(const c_utils_key_value *e) const {
        return static_cast<c_utils_key_value *>(c_utils_list_base::after(e));
    }
};

class c_utils_key_value_iter : public c_utils_iter_base {
public:
    explicit c_utils_key_value_iter(c_utils_key_value_list *l) : list(l), current(l->first()) {}
    c_utils_key_value_list *list;
    c_utils_key_value *current;
};

class c_utils_dict_base : public c_utils_base {
public:
    explicit c_utils_dict_base(uint16_t buckets);
    ~c_utils_dict_base() override;
    c_utils_dict_base(const c_utils_dict_base &) = delete;
    c_utils_dict_base &operator=(const c_utils_dict_base &) = delete;

    // Frees the bucket array and takes a new, empty one through alloc(); a
    // subclass with its own allocator calls it right after construction.
    // Entries still stored are deleted first.
    void rebuild_buckets();
    void *find(const c_utils_key *key) const;
    void *find_with_key(const c_utils_key *key, c_utils_key **stored) const;
    c_utils_key_value_list *bucket_of(const c_utils_key *key) const;
    // Stores or replaces; false when nothing could be stored.
    bool put(c_utils_key *key, void *value);
    // Takes the entry out and hands back its value; null when absent.
    void *remove(const c_utils_key *key);
    void clear();

    uint16_t count() const { return entry_count; }

    uint16_t entry_count;
    uint16_t bucket_count;
    c_utils_key_value_list **buckets;

protected:
    virtual int keys_equal(const c_utils_key *stored, const c_utils_key *probe) const = 0;
    virtual void assign_value(void **slot, void *value) { *slot = value; }
    virtual void *alloc(uint32_t size);
    virtual void dealloc(void *block);
    virtual c_utils_key_value *new_entry();
    virtual c_utils_key_value_list *new_bucket();
    virtual void delete_entry(c_utils_key_value *entry);
    virtual void delete_bucket(c_utils_key_value_list *bucket);

private:
    friend class c_utils_dict_iter_base;
    // The bucket index of a key, or -1 when the key cannot have a bucket.
    int index_of(const c_utils_key *key) const;
    c_utils_key_value *lookup(int index, const c_utils_key *key) const;
    void take_bucket_array();
};

// Visits buckets in index order and, inside a bucket, the most recently
// inserted entry first. The dictionary must not change during a walk.
class c_utils_dict_iter_base : public c_utils_iter_base {
public:
    explicit c_utils_dict_iter_base(const c_utils_dict_base *d) : dict(d) {}
    ~c_utils_dict_iter_base() override;
    bool first();
    bool next();
    void *value() const;
    c_utils_key *key() const;

    const c_utils_dict_base *dict;
    c_utils_key_value_iter *bucket_iter = nullptr;
    uint16_t bucket_index = 0;

private:
    bool position_from(unsigned index);
};
