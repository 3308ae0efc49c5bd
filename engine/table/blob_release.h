// The release entry points of long values by their own names, over the
// database's store of entries (blob_entry.h; one store per database,
// blob_store_of), and the walk of a value's raw-page chain.
#pragma once

#include <stdint.h>

#include "engine/table/blob_entry.h"

// Each is the store's operation of the same name: see there.
inline bool blob_drop_references(a_blob_store *s, BlobTable *t, const a_row_id &rid, uint32_t n, bool counted,
                                 bool defer, LightLock *held) {
    return s->drop_references(t, rid, n, counted, defer, held);
}
inline void blob_entry_drop_stored(a_blob_store *s, a_blob_entry *e) { s->entry_drop_stored(e); }
inline void blob_entry_release(a_blob_store *s, a_blob_entry *e, uint32_t n) { s->entry_release(e, n); }
inline void blob_pending_add(a_blob_store *s, const a_row_id &rid) { s->pending_add(rid); }
inline bool blob_pending_remove(a_blob_store *s, const a_row_id &rid) { return s->pending_remove(rid); }
inline uint32_t blob_entry_live_refs(a_blob_store *s, const a_row_id &rid, bool single, BlobTable *t = nullptr) {
    return s->live_refs(rid, single, t);
}
inline bool blob_detach_in_use(a_blob_store *s, BlobTable *t, uint32_t page_index) {
    return s->detach_in_use(t, page_index);
}
// Walks a value's chain of raw pages (its page bitmap's pages) from the
// first through their next-page fields. arena_only: each page only leaves
// the table's extension arena (the value's pages are freed later);
// otherwise each also goes back to the table's file. Answers the pages
// walked.
uint32_t blob_free_raw_chain(BlobTable *t, uint32_t first_raw_page, bool arena_only);
