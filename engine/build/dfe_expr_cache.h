// The expression result cache: for one call in one running statement (a
// user function call or a subquery evaluated once per outer row) the
// results computed for earlier argument values. The caller (the call frame
// that asked for it) looks in the cache before evaluating the call and
// records each result it computed.
//
// States: 0 never (keys or result too wide to pay), 1 warming up (the first
// evaluations are only watched), 2 abandoned, 3 read-only (look-ups only),
// 4 read-write. A cache warms up over three recordings, then enables itself
// (or turns to never); a read-write cache whose hit ratio stays under 0.002
// after 200 look-ups turns read-only, and a read-only one under 0.0002 is
// abandoned. A read-only cache resumes writing when the look-ups it made
// since it turned read-only (at least 200 of them) hit at least once in a
// hundred: the hits and look-ups then count afresh. The table keeps at most
// 501 rows, the oldest leaving first once 500 inserts were made.
//
// Keys: the argument values as the call saw them, equal only when they are
// identical (same domain, same precision word, same bytes; NULL only to
// NULL), so an answer is never given for arguments the cache did not record
// (two strings equal under a collation are two keys).
//
// Counters: the connection's (and its database's) ExprCacheStarts (59),
// Lookups (60), Hits (61), Inserts (62), Evicts (63), DropsToReadOnly (64),
// ResumesOfReadWrite (65) and Abandons (66), saturating.
//
// A cache belongs to the one task running its statement; nothing locks.
#pragma once

#include <stdint.h>

#include "engine/request/prop_table_gen.h"  // PROP_EXPR_CACHE_*: the counters 59-66
#include "engine/values/value.h"

class Connection;
class dfe_Base;
class dfv_Row;
class a_dfe_row;
class dfe_CacheTable;

// What the cache sees of a call: the call node (its children are the
// argument expressions), the row of its current argument values, its result
// value (with its precision word) and the heap anchor of the call's frame,
// where the cache keeps its key row and table.
struct a_dfe_cache_call {
    dfe_Base *node;
    const dfv_Row *args;
    a_value *result;
    const void *heap;
};

enum : uint32_t {
    DFE_CACHE_NEVER = 0,
    DFE_CACHE_WARMING = 1,
    DFE_CACHE_ABANDONED = 2,
    DFE_CACHE_READ_ONLY = 3,
    DFE_CACHE_READ_WRITE = 4,
};
enum : uint32_t {
    DFE_CACHE_WARM_UP = 3,
    DFE_CACHE_MAX_ENTRIES = 500,
    DFE_CACHE_BUCKETS = 53,
    DFE_CACHE_MIN_LOOKUPS = 200,
    DFE_CACHE_VALUE_LIMIT = 256,  // bytes a key or result value must stay under
    DFE_CACHE_KEY_LIMIT = 2560,   // bytes all keys together must stay under
};
enum : uint16_t { HEAP_TAG_EXPR_CACHE_TABLE = 297 };

struct a_dfe_expr_cache {
    Connection *connection;
    a_dfe_cache_call *call;
    a_dfe_row *keyRow;
    dfe_CacheTable *table;
    uint32_t state;
    uint32_t warmUp;
    uint32_t maxEntries;
    uint32_t buckets;
    uint32_t hits;
    uint32_t lookups;
    uint32_t inserts;
    // The look-ups and hits counted when the cache turned read-only: the
    // resume rule reads the ratio of those made since.
    uint32_t readOnlyLookups;
    uint32_t readOnlyHits;
};

// State 1, warm-up 3, 500 entries, 53 buckets, the key row (the call node's
// children, as many as the argument row has columns, then the node) in the
// call's heap, no statistics; the connection is the current request's.
void ExprCacheInit(a_dfe_expr_cache *cache, a_dfe_cache_call *call);
// In states 3 and 4: true, with the call's result set to the recorded one
// (sharing its owner, with its precision word), when the current argument
// values were recorded.
bool ExprCacheLookup(a_dfe_expr_cache *cache);
// After the call was evaluated: steps the state machine and, while the cache
// stays read-write, stores the call's result under the argument values.
void ExprCacheRecord(a_dfe_expr_cache *cache);
// Statistics cleared; a cache with a table frees it and warms up again (its
// warm-up count as it was).
void ExprCacheReset(a_dfe_expr_cache *cache);
void ExprCacheAbandon(a_dfe_expr_cache *cache);
// Abandon, then the key row is freed.
void ExprCacheRelease(a_dfe_expr_cache *cache);
// The rows the table holds now (0 without a table).
uint32_t ExprCacheRowCount(const a_dfe_expr_cache *cache);
