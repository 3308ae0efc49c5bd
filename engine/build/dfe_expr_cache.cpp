// The expression result cache (see dfe_expr_cache.h).
#include "engine/build/dfe_expr_cache.h"

#include <string.h>

#include <new>

#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_row.h"
#include "engine/request/connection.h"
#include "engine/request/properties.h"
#include "engine/request/request_context.h"
#include "engine/store/heap.h"
#include "engine/values/row.h"

namespace {

// The hit ratio a read-only cache must reach over its own look-ups (at least
// DFE_CACHE_MIN_LOOKUPS of them) to write again: five times the ratio under
// which a read-write cache stops writing, so a cache does not flap.
constexpr double kResumeRatio = 0.01;
// At 200 look-ups this needs zero hits, because one hit is already 0.005. A cache with one hit
// falls under it at 501 look-ups (1/501 is about 0.001996), while 1/500 still passes since the
// comparison is strict.
constexpr double kReadOnlyRatio = 0.002;
// One hit keeps a cache above this ratio up to 5000 look-ups. A cache that went read-only with no
// hits at all is given up at the next recording, unless a look-up in between hits.
constexpr double kAbandonRatio = 0.0002;

// Adds one to a property counter of the connection and its database. These are separate from the
// cache's own hits and look-ups, which drive the state machine, so a cache without a connection
// works the same but goes uncounted.
void count(a_dfe_expr_cache *cache, int property) {
    Connection *c = cache->connection;
    if (c == nullptr) return;
    prop_counter_add_saturating(c->database, c, property, 1);
}

// Key equality for Find. Domain and precision word are compared before val_identical, so that call
// sees two non-null values of one domain.
bool identical(const a_value &a, const a_value &b) {
    if (a.null || b.null) return a.null && b.null && a.domain == b.domain;
    return a.domain == b.domain && a.prec_scale == b.prec_scale && val_identical(a, b) == VAL_EQUAL;
}

// Mixes domain and precision word into the value's hash, because identical() tells non-null values
// apart by them too. A NULL has no bytes to hash and contributes a fixed constant instead.
uint32_t hash_key(const a_value &v) {
    return (v.null ? VAL_HASH_NULL : val_hash_binary(v)) ^ (uint32_t(v.domain) * VAL_HASH_K) ^ v.prec_scale;
}

// Argument i as the row holds it: its stored record when the row has
// records, else a borrowed copy with the column's domain and precision
// word (a borrowed NULL carries neither).
struct Arg {
    // Left uninitialised when the row supplies a record, so read the argument through v. As v may
    // point at this member, an Arg must not be copied: the copy would point into the original.
    a_value local;
    const a_value *v;
    Arg(const dfv_Row &row, unsigned i) {
        v = row.ValuePtr(i);
        if (v != nullptr) return;
        val_init(local);
        row.PeekValue(i, local);
        local.domain = uint8_t(row.ColumnDomain(i));
        local.prec_scale = row.ColumnPrecisionScaleWord(i);
        v = &local;
    }
};

}  // namespace

// The table of stored rows: every row holds its argument values and the
// result, chained in one of 53 buckets by its key hash and in insertion
// order from the oldest, so the oldest can leave first.
class dfe_CacheTable {
public:
    // Allocated with room for keyCount + 1 values, so values[] runs past its declared length of
    // one. The full hash is kept to reject most mismatches cheaply and to find the bucket again on
    // removal.
    struct Entry {
        Entry *bucketNext;
        Entry *newer;
        uint32_t hash;
        a_value values[1];  // keyCount arguments, then the result
    };

    // One allocation holds the object and, directly behind it, the array of bucket heads that
    // bucket() indexes. The heads lie outside the object, so the constructor does not clear them
    // and the loop here must.
    static dfe_CacheTable *Create(const void *heap, uint32_t keyCount, uint32_t buckets) {
        void *p = heap_new(heap, HEAP_TAG_EXPR_CACHE_TABLE, sizeof(dfe_CacheTable) + buckets * sizeof(Entry *));
        if (p == nullptr) return nullptr;
        auto *t = ::new (p) dfe_CacheTable();
        t->keyCount = keyCount;
        t->bucketCount = buckets;
        for (uint32_t i = 0; i < buckets; i++) t->bucket(i) = nullptr;
        return t;
    }
    // The rows go first, since RemoveOldest still needs the bucket heads and keyCount. The object
    // was built by placement new, so its destructor is called by hand before its memory is
    // returned.
    static void Destroy(dfe_CacheTable *t) {
        while (t->oldest != nullptr) t->RemoveOldest();
        t->~dfe_CacheTable();
        heap_delete(t);
    }

    // The seed alone is the hash of a call without arguments, so all evaluations of such a call
    // share one key.
    uint32_t Hash(const dfv_Row &args) const {
        uint32_t h = 0x9E3779B9u;
        for (uint32_t i = 0; i < keyCount; i++) {
            const Arg a(args, i);
            // Multiplying between arguments and adding the index makes the order count, so (1, 2)
            // and (2, 1) normally hash apart.
            h = (h ^ hash_key(*a.v)) * 0x01000193u + i;
        }
        return h;
    }

    Entry *Find(const dfv_Row &args, uint32_t h) const {
        for (Entry *e = bucket(h % bucketCount); e != nullptr; e = e->bucketNext) {
            // Rows of other keys share the bucket; comparing the full hash first avoids fetching
            // the arguments for them.
            if (e->hash != h) continue;
            uint32_t i = 0;
            for (; i < keyCount; i++) {
                const Arg a(args, i);
                if (!identical(e->values[i], *a.v)) break;
            }
            if (i == keyCount) return e;
        }
        return nullptr;
    }

    // A new newest row holding copies of the argument values and the result.
    bool Insert(const dfv_Row &args, const a_value &result) {
        // Insert does not look for an equal row already present. The caller is expected to have
        // missed in Find first; a duplicate would merely sit ahead of the older row in its bucket.
        const uint32_t h = Hash(args);
        // Entry already contains one value, so two arguments give 1 + 2 = 3 slots: both keys and
        // the result.
        const size_t size = sizeof(Entry) + keyCount * sizeof(a_value);
        void *p = heap_new(this, HEAP_TAG_EXPR_CACHE_TABLE, size);
        if (p == nullptr) return false;
        auto *e = static_cast<Entry *>(p);
        // Also sets newer to null, which is how RemoveOldest recognises the last row.
        memset(e, 0, size);
        for (uint32_t i = 0; i <= keyCount; i++) {
            a_value &slot = e->values[i];
            val_init(slot);
            if (i < keyCount) {
                const Arg a(args, i);
                slot.prec_scale = a.v->prec_scale;
                val_copy_to_heap(slot, *a.v, this, false);
                // Domain and null flag are taken from the argument itself, so that identical()
                // later compares exactly what Hash saw.
                slot.domain = a.v->domain;
                slot.null = a.v->null;
            } else {
                slot.prec_scale = result.prec_scale;
                val_copy_to_heap(slot, result, this, false);
            }
        }
        e->hash = h;
        Entry *&head = bucket(h % bucketCount);
        e->bucketNext = head;
        head = e;
        if (newest != nullptr)
            newest->newer = e;
        else
            oldest = e;
        newest = e;
        rows++;
        return true;
    }

    // Unlinks the oldest row from both its bucket chain and the age list, then frees it. Does
    // nothing on an empty table.
    void RemoveOldest() {
        Entry *e = oldest;
        if (e == nullptr) return;
        // Walking the links rather than the rows lets the head of the chain be replaced like any
        // other position.
        for (Entry **link = &bucket(e->hash % bucketCount); *link != nullptr; link = &(*link)->bucketNext)
            if (*link == e) {
                *link = e->bucketNext;
                break;
            }
        oldest = e->newer;
        // Without this, the next Insert would write through newest into the freed row.
        if (oldest == nullptr) newest = nullptr;
        for (uint32_t i = 0; i <= keyCount; i++) val_release(e->values[i]);
        heap_delete(e);
        rows--;
    }

    uint32_t Rows() const { return rows; }
    uint32_t KeyCount() const { return keyCount; }

private:
    dfe_CacheTable() = default;
    // The heads start right after the object, as Create laid them out. The const_cast lets the
    // const Find share this accessor.
    Entry *&bucket(uint32_t i) const { return reinterpret_cast<Entry **>(const_cast<dfe_CacheTable *>(this) + 1)[i]; }

    uint32_t keyCount = 0;
    uint32_t bucketCount = 0;
    uint32_t rows = 0;
    Entry *oldest = nullptr;
    Entry *newest = nullptr;
};

void ExprCacheInit(a_dfe_expr_cache *cache, a_dfe_cache_call *call) {
    cache->connection = conn_current();
    cache->call = call;
    cache->table = nullptr;
    cache->state = DFE_CACHE_WARMING;
    cache->warmUp = DFE_CACHE_WARM_UP;
    cache->maxEntries = DFE_CACHE_MAX_ENTRIES;
    cache->buckets = DFE_CACHE_BUCKETS;
    cache->hits = cache->lookups = cache->inserts = 0;
    cache->readOnlyLookups = cache->readOnlyHits = 0;
    const uint32_t argc = call->args != nullptr ? call->args->ColumnCount() : 0;
    cache->keyRow = a_dfe_row::create(call->heap, argc + 1);
    // With no key row, worth_caching refuses the call and the cache ends in the never state.
    if (cache->keyRow == nullptr) return;
    dfe_Base *node = call->node;
    const uint32_t children = node != nullptr ? node->ChildCount() : 0;
    for (uint32_t i = 0; i < argc && i < children; i++) {
        dfe_Base **child = node->GetChild(i);
        cache->keyRow->set_node(i, child != nullptr ? *child : nullptr);
    }
    // The call node takes the slot after the arguments, which is why the key count is read
    // elsewhere as get_count() - 1.
    cache->keyRow->set_node(argc, node);
}

uint32_t ExprCacheRowCount(const a_dfe_expr_cache *cache) {
    return cache->table != nullptr ? cache->table->Rows() : 0;
}

// Outside the two reading states nothing is counted, so warm-up does not weigh on the hit ratio.
// On false the caller evaluates the call and then passes the result to ExprCacheRecord.
bool ExprCacheLookup(a_dfe_expr_cache *cache) {
    if (cache->state != DFE_CACHE_READ_ONLY && cache->state != DFE_CACHE_READ_WRITE) return false;
    if (cache->lookups != UINT32_MAX) cache->lookups++;
    count(cache, PROP_EXPR_CACHE_LOOKUPS);
    if (cache->table == nullptr || cache->call->args == nullptr) return false;
    const dfv_Row &args = *cache->call->args;
    dfe_CacheTable::Entry *e = cache->table->Find(args, cache->table->Hash(args));
    if (e == nullptr) return false;
    count(cache, PROP_EXPR_CACHE_HITS);
    if (cache->hits != UINT32_MAX) cache->hits++;
    // The result is stored behind the arguments, at index keyCount.
    val_copy(*cache->call->result, e->values[cache->table->KeyCount()]);
    return true;
}

namespace {

double ratio(uint32_t hits, uint32_t lookups) { return lookups == 0 ? 0.0 : double(hits) / double(lookups); }

// Whether the call's keys and result are small enough to be worth storing.
bool worth_caching(const a_dfe_expr_cache *cache) {
    const a_dfe_row *key = cache->keyRow;
    if (key == nullptr || cache->call->node == nullptr) return false;
    const uint32_t argc = key->get_count() - 1;
    // The limit itself is refused: a result of at most 255 bytes passes, one of 256 does not.
    if (dfe_domain_max_bytes(cache->call->node->domain) >= DFE_CACHE_VALUE_LIMIT) return false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < argc; i++) {
        const dfe_Base *arg = key->node(i);
        // An argument whose expression is not known: its value's domain
        // decides (without a value, it cannot be bounded).
        uint32_t bytes;
        if (arg != nullptr) {
            bytes = dfe_domain_max_bytes(arg->domain);
        } else {
            return false;
        }
        if (bytes >= DFE_CACHE_VALUE_LIMIT) return false;
        total += bytes;
    }
    // Ten arguments of 255 bytes make 2550 and pass; eleven make 2805 and are refused, though each
    // one is narrow enough.
    return total < DFE_CACHE_KEY_LIMIT;
}

// Ends the warm-up. The never state is lasting: step ignores it, and ExprCacheReset returns to
// warming only when there is a table to free.
void enable(a_dfe_expr_cache *cache) {
    if (!worth_caching(cache)) {
        cache->state = DFE_CACHE_NEVER;
        return;
    }
    cache->table = dfe_CacheTable::Create(cache->call->heap, cache->keyRow->get_count() - 1, cache->buckets);
    if (cache->table == nullptr) {
        cache->state = DFE_CACHE_NEVER;
        return;
    }
    count(cache, PROP_EXPR_CACHE_STARTS);
    cache->state = DFE_CACHE_READ_WRITE;
}

void step(a_dfe_expr_cache *cache) {
    switch (cache->state) {
    case DFE_CACHE_WARMING:
        // Three recordings bring warmUp from 3 to 0 and the fourth enables the cache. That fourth
        // result is not stored, so the fifth recording is the first that can insert.
        if (cache->warmUp > 0)
            cache->warmUp--;
        else
            enable(cache);
        break;
    case DFE_CACHE_READ_WRITE:
        if (cache->lookups >= DFE_CACHE_MIN_LOOKUPS && ratio(cache->hits, cache->lookups) < kReadOnlyRatio) {
            cache->state = DFE_CACHE_READ_ONLY;
            // Snapshot the totals, so the resume rule can judge the read-only period by itself.
            cache->readOnlyLookups = cache->lookups;
            cache->readOnlyHits = cache->hits;
            count(cache, PROP_EXPR_CACHE_DROPS_TO_READ_ONLY);
        }
        break;
    case DFE_CACHE_READ_ONLY: {
        // Judged over all look-ups since counting began, and before the resume rule, so a cache
        // under this ratio is given up first.
        if (cache->lookups >= DFE_CACHE_MIN_LOOKUPS && ratio(cache->hits, cache->lookups) < kAbandonRatio) {
            ExprCacheAbandon(cache);
            count(cache, PROP_EXPR_CACHE_ABANDONS);
            break;
        }
        // For example, a cache that turned read-only at 501 look-ups with 1 hit and now has 701
        // with 3 hits made 200 look-ups with 2 hits since. That is 0.01, just enough to resume.
        const uint32_t since = cache->lookups - cache->readOnlyLookups;
        const uint32_t hitsSince = cache->hits - cache->readOnlyHits;
        if (since >= DFE_CACHE_MIN_LOOKUPS && ratio(hitsSince, since) >= kResumeRatio) {
            // The ratio that made it read-only is history: count afresh.
            cache->state = DFE_CACHE_READ_WRITE;
            // The inserts count is kept, because the table still holds its rows and the eviction
            // rule depends on it.
            cache->hits = cache->lookups = 0;
            cache->readOnlyLookups = cache->readOnlyHits = 0;
            count(cache, PROP_EXPR_CACHE_RESUMES_OF_READ_WRITE);
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace

void ExprCacheRecord(a_dfe_expr_cache *cache) {
    const uint32_t before = cache->state;
    step(cache);
    // Both states must be read-write, so the recording that enables or resumes the cache stores
    // nothing itself.
    if (before != DFE_CACHE_READ_WRITE || cache->state != DFE_CACHE_READ_WRITE) return;
    if (cache->table == nullptr || cache->call->args == nullptr || cache->call->result == nullptr) return;
    // Inserts made at counts 0 to 500 evict nothing, which fills 501 rows. From then on each
    // recording removes one row before adding one.
    if (cache->inserts > cache->maxEntries) {
        count(cache, PROP_EXPR_CACHE_EVICTS);
        cache->table->RemoveOldest();
    }
    if (!cache->table->Insert(*cache->call->args, *cache->call->result)) return;
    if (cache->inserts != UINT32_MAX) cache->inserts++;
    count(cache, PROP_EXPR_CACHE_INSERTS);
}

// Frees the table but keeps the key row, so the cache can enable itself again. A table exists only
// once warmUp has reached 0, so the next recording goes straight to enable().
void ExprCacheReset(a_dfe_expr_cache *cache) {
    cache->hits = cache->lookups = cache->inserts = 0;
    cache->readOnlyLookups = cache->readOnlyHits = 0;
    if (cache->table != nullptr) {
        dfe_CacheTable::Destroy(cache->table);
        cache->table = nullptr;
        cache->state = DFE_CACHE_WARMING;
    }
}

void ExprCacheAbandon(a_dfe_expr_cache *cache) {
    ExprCacheReset(cache);
    // Set after the reset, which may have put the state back to warming. Look-ups and step then
    // leave the cache alone.
    cache->state = DFE_CACHE_ABANDONED;
}

// May be repeated: the table and key row pointers are null after the first call.
void ExprCacheRelease(a_dfe_expr_cache *cache) {
    ExprCacheAbandon(cache);
    if (cache->keyRow != nullptr) {
        a_dfe_row::destroy(cache->keyRow);
        cache->keyRow = nullptr;
    }
}
