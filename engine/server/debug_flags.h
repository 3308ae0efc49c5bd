// The server's debug flags: a comma-separated list (switch -zd) read into
// process-wide values once at start-up and read without locking afterwards.
// Names compare without case; "name" sets a flag on (1), "-name" off (0),
// "name=N" sets its number, and an element that is a decimal number sets the
// number of the flag before it ("LowMemory,4"). An unknown name or a number
// with no flag before it fails the parse.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum SrvDebugFlag : int {
    DBG_CACHE_GUARD,      // "CacheGuard": the cache's guard shift
    DBG_AUTO_CKPT,        // "AutoCkpt": traces of the paced flush and the automatic checkpoint
    DBG_INDEX_HASH_SORT,  // "IndexHashSort" (on)
    DBG_EXPR_CSE,         // "ExprCSEEnabled" (on)
    DBG_STORE_PRED,       // "StorePred" (on)
    DBG_HIST_FROM_INDEX,  // "HistFromIndex" (on)
    DBG_SUBQUERY_OPT,     // "SubqueryOptimization" (on)
    DBG_DFO_PREPARE,      // "DFOPrepare"
    DBG_DFO_COMPLETE,     // "DFOComplete"
    DBG_ROW_BUFFER,       // "RowBuffer" (on)
    DBG_RELAX_CS,         // "RelaxCS" (on)
    DBG_LOW_MEMORY,       // "LowMemory" (its number: 1 unless given)
    DBG_HASH_FILTER,      // "HashFilter" (1; 0 switches bloom-filter planning off)
    DBG_SHOW_SCHED,       // "ShowSched"
    DBG_STAY_DEADLOCK,    // "StayDeadlock": a deadlock victim is reported, not woken
    DBG_CATALOG_NO_INDEXES,  // "CatalogNoIndexes": the catalog is read without its indexes
    DBG_EXPR_CACHE,          // "ExprCacheEnabled" (on): calls of user functions and subqueries use the result cache
    DBG_FLAG_COUNT
};

// Parses the list into the flags (the defaults first); 0 when it parses,
// else 1 with the faulty element copied into bad.
int srv_parse_debug_flags(const char *list, char *bad, size_t bad_size);
int32_t srv_debug_flag(SrvDebugFlag flag);
// The flags back to their defaults.
void srv_reset_debug_flags();
