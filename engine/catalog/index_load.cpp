// Loading the index lists of table definitions (see index_load.h).
#include "engine/catalog/index_load.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/physidx_state.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/table/blink.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/task.h"

namespace {

// Catalog tables and their logical columns.
enum : uint32_t { T_ISYSIDX = 3, T_ISYSPHYSIDX = 4, T_ISYSIDXCOL = 5, T_ISYSFKEY = 6 };
// The values are the logical column positions passed to the cat_row functions and keyed_cursor.
// They count up from 0, so IX_CATEGORY is 5 and IX_NAME is 7; an entry put in the middle would
// shift the ones after it.
enum : uint32_t {
    IX_TABLE_ID = 0, IX_INDEX_ID, IX_OBJECT_ID, IX_PHYS_INDEX_ID, IX_FILE_ID, IX_CATEGORY, IX_UNIQUE, IX_NAME,
    IX_NOT_ENFORCED,
};
// IC_COLUMN_ID is matched against this table's own columns, while IC_PRIMARY_COLUMN_ID is read for
// foreign keys and holds the id of the referenced column.
enum : uint32_t { IC_TABLE_ID = 0, IC_INDEX_ID, IC_SEQUENCE, IC_COLUMN_ID, IC_ORDER, IC_PRIMARY_COLUMN_ID };
// A row ties a foreign table and index number to a primary table and index number. It is searched
// from both ends: cat_index_from_row keys on the first two columns, cat_index_load_referencing on
// the primary table.
enum : uint32_t {
    FK_FOREIGN_TABLE_ID = 0, FK_FOREIGN_INDEX_ID, FK_PRIMARY_TABLE_ID, FK_PRIMARY_INDEX_ID, FK_MATCH_TYPE,
    FK_CHECK_ON_COMMIT, FK_NULLS,
};

// Second flags of a definition: the clustered index, a prefix of it.
enum : uint8_t { IDX2_CLUSTERED = 0x01, IDX2_CLUSTERED_PREFIX = 0x02 };
// Foreign-key flags: NULLs allowed, checked at commit, columns in another
// order than the referenced key's.
enum : uint8_t { FK_FLAG_COLUMN_MAP = 0x04, FK_FLAG_NULLS = 0x10, FK_FLAG_AT_COMMIT = 0x20 };
// Flags B bit 1: a definition made from another one.
enum : uint8_t { TAB_B_MADE_FROM_OTHER = 0x02 };
// The load flag of a key definition: its referencing keys are loaded.
enum : uint8_t { KEY_REFERENCING_LOADED = 0x01 };

// A loaded catalog table with a reference (the pinned one, else opened);
// none when the database has no such table. An error the open raised is
// taken back: a missing table is the caller's to report.
TableDef *catalog_table(Database *db, uint32_t id) {
    // The range test comes first because the id then indexes the pinned array. The catalog ids
    // used here, 3 to 6, pass it.
    if (id < 8 && db->catalog.pinned[id]) {
        db->catalog.pinned[id]->AddRef();
        return db->catalog.pinned[id];
    }
    a_request_error_state saved;
    req_save_error(&saved);
    int status = 0;
    TableDef *t = cat_open_table(db, &status, id, 0x20000, false, false);
    req_restore_error(&saved);
    return t;
}

// A cursor over the catalog table keyed by the logical columns' values.
a_catalog_cursor *keyed_cursor(TableDef *table, std::initializer_list<std::pair<uint32_t, uint32_t>> keys) {
    a_catalog_cursor *c = catcur_create(table, 0);
    if (!c) return nullptr;
    for (const auto &k : keys)
        if (!cat_row_set_key(c, k.first, k.second)) {
            // A cursor with part of its keys set would match too many rows, so one refused key
            // gives up the whole cursor. On success the caller frees it.
            catcur_free(c);
            return nullptr;
        }
    return c;
}

bool is_local(const TableDef *def) { return def->server_type == SERVER_TYPE_LOCAL; }

template <typename Fn>
void each_index(TableDef *def, Fn fn) {
    // The list has two levels: a reference per physical index, and under it the chain of
    // definitions that share it. The next pointers are read after fn returns, so fn must not
    // delete the definition it is given.
    for (an_index_ref *r = def->indexes; r; r = r->next)
        for (an_index *d = r->first; d; d = d->next) fn(d);
}

template <typename Pred>
an_index *find_index(TableDef *def, Pred pred) {
    for (an_index_ref *r = def->indexes; r; r = r->next)
        for (an_index *d = r->first; d; d = d->next)
            if (pred(d)) return d;
    return nullptr;
}

// An entry whose sequence number has had no row yet has no column and yields 0.
uint32_t entry_column_id(const an_index_column &c) { return c.column ? c.column->column_id() : 0; }

// The list of foreign keys bound to a key: kept with its physical index.
std::vector<an_index *> *referencing_list(an_index *key) {
    // A definition has no reference until it is attached, and the cast gives null when the
    // physical index is missing or not a BLink. Callers take null as having no list to update.
    if (!key->ref) return nullptr;
    BLink *tree = dynamic_cast<BLink *>(key->ref->physical);
    return tree ? &tree->referencing : nullptr;
}

// Atomic because cat_table_load_indexes reads it without holding a lock.
std::atomic<bool> g_skip_user_index_loading{false};

int fkey_binder(an_index *fk, an_index **primary) { return cat_fkey_primary_index(fk, primary); }
int referencing_loader(an_index *key) { return cat_index_load_referencing(key); }

}  // namespace

// This affects loads that start afterwards; lists already attached stay as they are.
void cat_set_skip_user_index_loading(bool skip) { g_skip_user_index_loading.store(skip); }

void cat_index_loading_install() {
    cat_set_fkey_binder(fkey_binder);
    cat_set_referencing_loader(referencing_loader);
}

// ---- the loader ----

int cat_table_load_indexes(TableDef *def, uint32_t primary_table_id) {
    Database *db = def->database;
    // OK here does not mean that a list was read. The loaded flag stays clear, so a call made once
    // the catalog is ready does the reading.
    if (!db || !(db->catalog.state_bits & CAT_STATE_CATALOG_READY)) return IXLOAD_ST_OK;
    if ((def->flags_b & TAB_B_MADE_FROM_OTHER) || (def->flags_d & TAB_D_NO_INDEXES)) return IXLOAD_ST_OK;
    const bool temporary =
        def->table_type == TABLE_TYPE_GLOBAL_TEMPORARY || def->table_type == TABLE_TYPE_LOCAL_TEMPORARY;
    // Tables with creator 0 that are not temporary are still loaded while the switch is on. A
    // skipped table is not marked loaded, so it is read by the next call after the switch is
    // turned off.
    if ((temporary || def->creator != 0) && g_skip_user_index_loading.load()) return IXLOAD_ST_OK;
    // A quick test before taking the lock. The loop below tests the flag again under the lock,
    // since another task can finish the load in between.
    if (def->flags_a & TAB_A_INDEXES_LOADED) {
        // Loaded already: bind what references the table asked about.
        if (primary_table_id == IXLOAD_ANY_TABLE) return IXLOAD_ST_OK;
        int status = IXLOAD_ST_OK;
        // The lambda cannot break out of each_index, so after the first failure the status test
        // turns the remaining calls into no-ops and that status is returned.
        each_index(def, [&](an_index *d) {
            if (status != IXLOAD_ST_OK || !d->is_foreign() || d->primary_def) return;
            if (d->primary_table_id != primary_table_id) return;
            an_index *primary = nullptr;
            status = cat_fkey_primary_index(d, &primary);
        });
        return status;
    }
    Task *me = tsk_current_or_adopt();
    WorkerContext *w = wrk_current();
    tsk_lock(&def->lock);
    // The flag is tested again after each wait because a wake-up also follows a failed load. In
    // that case index_loader is null and this task becomes the loader itself. The loop relies on
    // the wait coming back with the lock held.
    while (!(def->flags_a & TAB_A_INDEXES_LOADED)) {
        if (def->index_loader) {
            // Another task reads the list: wait for it, unless that task is
            // this one (a nested request) or waiting could shut out the
            // engine-wide exclusive access this worker is inside.
            if (def->index_loader == me || (w && w->access.exclusive_count != 0)) {
                // OK is returned although the list may still be incomplete, so a caller nested
                // inside a load must cope with a definition it cannot find.
                tsk_unlock(&def->lock);
                return IXLOAD_ST_OK;
            }
            tsk_wait_on_queue(&def->wait_queue, &def->lock);
            continue;
        }
        // Claiming the load under the lock and then letting the lock go keeps other tasks waiting
        // on the queue, while the read itself can open other tables and come back to this
        // definition without blocking on its own lock.
        def->index_loader = me;
        tsk_unlock(&def->lock);
        const int status = cat_table_read_indexes(def, primary_table_id, false);
        tsk_lock(&def->lock);
        // The flag and index_loader change in one locked section before the wake-up, so a waiter
        // sees either a loaded list or a load that is free to claim. A failure leaves the flag
        // clear and the next caller reads again.
        if (status == IXLOAD_ST_OK) def->flags_a |= TAB_A_INDEXES_LOADED;
        def->index_loader = nullptr;
        tsk_wake_all(&def->wait_queue);
        tsk_unlock(&def->lock);
        return status;
    }
    tsk_unlock(&def->lock);
    return IXLOAD_ST_OK;
}

namespace {

// Reads the key columns of the definition from ISYSIDXCOL; false with an
// error raised when a row names no column of the table.
bool read_key_columns(TableDef *def, an_index *index, TableDef *ixcol) {
    // The rows may arrive in any order, since cat_index_add_column places each by its sequence
    // number.
    a_catalog_cursor *c = keyed_cursor(ixcol, {{IC_TABLE_ID, def->table_id}, {IC_INDEX_ID, index->index_number}});
    if (!c) {
        err_raise1(IXLOAD_ST_NOT_MADE, def->NameText() ? def->NameText() : "");
        return false;
    }
    bool ok = true;
    while (ok && catcur_fetch_next(c) == 1) ok = cat_index_add_column(def, index, c);
    catcur_free(c);
    if (ok) {
        // Rows with sequences 0 and 2 leave three entries with no column in entry 1, which fails
        // here. A definition without rows fails the emptiness test that follows.
        for (const an_index_column &col : index->columns)
            if (!col.column) ok = false;  // a gap between sequence numbers
        if (!ok || index->columns.empty()) {
            ok = false;
            if (!err_pending()) err_raise1(IXLOAD_ST_NOT_MADE, def->NameText() ? def->NameText() : "");
        }
    }
    // A fetch that fails ends the loop just like the end of the rows does; the pending error is
    // what tells the two apart.
    return ok && !err_pending();
}

// Takes a definition not yet attached back, with the physical index made
// for it.
void discard(an_index *index, a_physical_index *made) {
    // When the definition shares a physical index that is already attached, made is null and this
    // delete does nothing, so the shared one is left alone. Neither object may be passed here once
    // cat_table_attach_index has taken it.
    delete made;
    delete index;
}

// Reads the definition of the ISYSIDX row the cursor stands on with its key
// columns, binds a foreign key, and attaches it: 715 or the status. With
// load, the physical index's state comes from its ISYSPHYSIDX row; without,
// a physical index made for it starts empty.
int read_one_index(TableDef *def, a_catalog_cursor *c, TableDef *ixcol, uint32_t primary_table_id, bool load) {
    a_physical_index *made = nullptr;
    an_index *index = cat_index_from_row(def, c, load, &made, nullptr);
    if (!index) return IXLOAD_ST_NOT_MADE;
    // The key columns must be there before the foreign key is bound, because cat_fkey_bind
    // compares them with the referenced key's. They in turn need the kind and unique value that
    // cat_index_from_row has set.
    if (!read_key_columns(def, index, ixcol)) {
        discard(index, made);
        return IXLOAD_ST_NOT_MADE;
    }
    cat_index_mark_unique_column(index);
    // Set in advance for each kind of definition. The binding functions below clear it again when
    // the referenced key cannot be reached.
    index->flags |= INDEX_DEF_PARENT_RESOLVED;
    if (index->is_foreign()) {
        an_index *primary = nullptr;
        // A reference to the table the caller asked about has to be bound, opening that table if
        // need be, and a failure rejects the definition. Other references are bound if their table
        // is already loaded, and the definition is attached either way.
        if (index->primary_table_id == primary_table_id) {
            const int st = cat_fkey_primary_index(index, &primary);
            if (st != IXLOAD_ST_OK) {
                discard(index, made);
                return st;
            }
        } else {
            cat_fkey_bind_if_loaded(index);
        }
    }
    // With a shared physical index made is null, so the state of the one in use is not reset.
    if (made && !load) {
        made->Reopen(def);
        made->copy_current_to_saved();
    }
    // The table owns the definition and the physical index from here on.
    cat_table_attach_index(def, index, made);
    return IXLOAD_ST_OK;
}

}  // namespace

int cat_table_read_indexes(TableDef *def, uint32_t primary_table_id, bool primary_only) {
    Database *db = def->database;
    TableDef *idx = catalog_table(db, T_ISYSIDX);
    TableDef *ixcol = catalog_table(db, T_ISYSIDXCOL);
    // Either table may be missing, so each is tested. The lambda serves both the early exit and
    // the normal end, keeping the references balanced.
    auto release = [&] {
        if (idx) idx->Release();
        if (ixcol) ixcol->Release();
    };
    a_catalog_cursor *c = nullptr;
    if (idx && ixcol) {
        // With primary_only the cursor is keyed to index number 0, and the loop below stops after
        // reading one definition.
        c = primary_only ? keyed_cursor(idx, {{IX_TABLE_ID, def->table_id}, {IX_INDEX_ID, 0}})
                         : keyed_cursor(idx, {{IX_TABLE_ID, def->table_id}});
    }
    if (!c) {
        // Without the catalog's index tables the list cannot be read; the
        // definition must not look as if it had every index.
        release();
        if (!err_pending()) err_raise1(IXLOAD_ST_NOT_MADE, def->NameText() ? def->NameText() : "");
        return IXLOAD_ST_NOT_MADE;
    }
    int status = IXLOAD_ST_OK;
    while (status == IXLOAD_ST_OK && catcur_fetch_next(c) == 1) {
        // Looking at the head of the list is enough, because cat_table_attach_index puts the
        // primary key's reference first. Reading the row again would attach a second primary key.
        if (cat_row_u32(c, IX_CATEGORY) == uint32_t(INDEX_KIND_PRIMARY) && def->indexes &&
            def->indexes->is_primary() && def->indexes->first)
            continue;  // the primary key the bootstrap made
        status = read_one_index(def, c, ixcol, primary_table_id, true);
        if (primary_only) break;
    }
    catcur_free(c);
    release();
    // A failed fetch also ends the loop, with status still OK, so the pending error is checked
    // before the list is accepted as complete.
    if (status == IXLOAD_ST_OK && err_pending()) status = IXLOAD_ST_NOT_MADE;
    if (status != IXLOAD_ST_OK) {
        // Nothing half read stays: the list is read whole by a later request.
        while (def->indexes) delete cat_index_remove_first(def);
        return status;
    }
    // The implied flags come from comparing definitions with each other, so they are worked out
    // once the list is whole and not after a primary_only read.
    if (!primary_only) cat_table_derive_index_flags(def, true);
    return IXLOAD_ST_OK;
}

an_index *cat_table_read_new_index(TableDef *def, uint32_t index_number) {
    Database *db = def->database;
    TableDef *idx = catalog_table(db, T_ISYSIDX);
    TableDef *ixcol = catalog_table(db, T_ISYSIDXCOL);
    a_catalog_cursor *c =
        idx && ixcol ? keyed_cursor(idx, {{IX_TABLE_ID, def->table_id}, {IX_INDEX_ID, index_number}}) : nullptr;
    // Starting from failure lets a missing catalog table, a cursor that could not be made and an
    // absent row end in the same error branch below.
    int status = IXLOAD_ST_NOT_MADE;
    // The last argument is false, so a physical index made here starts empty instead of taking its
    // state from a catalog row.
    if (c && catcur_fetch_next(c) == 1) status = read_one_index(def, c, ixcol, IXLOAD_ANY_TABLE, false);
    if (c) catcur_free(c);
    if (idx) idx->Release();
    if (ixcol) ixcol->Release();
    if (status == IXLOAD_ST_OK && err_pending()) status = IXLOAD_ST_NOT_MADE;
    if (status != IXLOAD_ST_OK) {
        if (!err_pending()) err_raise1(IXLOAD_ST_NOT_MADE, def->NameText() ? def->NameText() : "");
        return nullptr;
    }
    // The new index can make older ones unique in effect, so the flags of the whole list are
    // derived again, with the earlier results dropped first.
    cat_table_derive_index_flags(def, true);
    return find_index(def, [&](an_index *d) { return d->index_number == index_number; });
}

an_index *cat_index_new(TableDef *def, int32_t phys_index_id, bool as_key, a_physical_index **made) {
    auto *index = new an_index;
    index->table = def;
    index->phys_index_id = phys_index_id;
    *made = nullptr;
    // Definitions with the same physical id share one physical index. If id 7 is already attached,
    // *made stays null and cat_table_attach_index later finds that reference; id -1 gets a new one
    // without a search. The caller owns *made until it is attached.
    if (phys_index_id == -1 || !cat_table_physical_by_id(def, phys_index_id, 0)) {
        Database *db = def->database;
        *made = new BLink(nullptr, def, db, def->dbspace, phys_index_id);
    }
    // These are the settings of a primary key. cat_index_from_row starts from them for each kind
    // and then takes away what the kind does not have.
    if (as_key) {
        index->kind = INDEX_KIND_PRIMARY;
        index->unique = 0;
        index->flags = uint8_t((index->flags | INDEX_DEF_KEY | INDEX_DEF_UNIQUE | INDEX_DEF_UNIQUE_IN_EFFECT) &
                               ~INDEX_DEF_NULLS);
    }
    return index;
}

an_index *cat_index_from_row(TableDef *def, a_catalog_cursor *row, bool load, a_physical_index **made,
                             a_catalog_cursor *fkey_row) {
    const char *table_name = def->NameText() ? def->NameText() : "";
    // The casts carry 0xFFFFFFFF over to -1, the value cat_index_new takes as having no physical
    // id.
    const int32_t phys = int32_t(cat_row_u32(row, IX_PHYS_INDEX_ID, uint32_t(-1)));
    an_index *index = cat_index_new(def, phys, true, made);
    index->object_id = cat_row_i64(row, IX_OBJECT_ID, -1);
    index->index_number = cat_row_u32(row, IX_INDEX_ID);
    // The test for -1 has to come first: cast to unsigned it would be 0xFFFFFFFF and could equal
    // an index number.
    if (def->clustered_index_id != -1 && index->index_number == uint32_t(def->clustered_index_id))
        index->flags2 |= IDX2_CLUSTERED;
    const std::string name = cat_row_text(row, IX_NAME);
    if (!name.empty() && def->database && def->database->names) {
        InternedName *n = nametab_intern(def->database->names, name.data(), name.size());
        cat_index_set_name(index, n);
        // Gives back the reference taken by nametab_intern, after the definition has been given
        // the name.
        if (n) nametab_release(n);
    }
    index->kind = int32_t(cat_row_u32(row, IX_CATEGORY, INDEX_KIND_OTHER));
    // The discard also deletes a physical index made above, so *made is set to null here and on
    // the later failure paths; otherwise the caller could delete it a second time.
    if (index->kind < INDEX_KIND_PRIMARY || index->kind > INDEX_KIND_OTHER) {
        err_raise1(IXLOAD_ST_NOT_MADE, table_name);
        discard(index, *made);
        *made = nullptr;
        return nullptr;
    }
    const uint32_t unique = cat_row_u32(row, IX_UNIQUE);
    if (index->kind == INDEX_KIND_FOREIGN) {
        index->unique = unique;
        // The key flag set by cat_index_new stays on a foreign key, which is why code looking for
        // referenced keys also tests is_foreign.
        if (unique != 1) index->flags &= uint8_t(~(INDEX_DEF_UNIQUE | INDEX_DEF_UNIQUE_IN_EFFECT));
        // A caller that already stands on the ISYSFKEY row can pass its cursor in. That cursor
        // remains the caller's; the one opened here is freed once the row is read.
        a_catalog_cursor *fk = fkey_row;
        TableDef *fkeys = nullptr;
        if (!fk) {
            fkeys = catalog_table(def->database, T_ISYSFKEY);
            fk = fkeys ? keyed_cursor(fkeys, {{FK_FOREIGN_TABLE_ID, def->table_id},
                                              {FK_FOREIGN_INDEX_ID, index->index_number}})
                       : nullptr;
            // Dropping a cursor without a row folds this case into the test below, next to the
            // missing table and the cursor that could not be made.
            if (fk && catcur_fetch_next(fk) != 1) {
                catcur_free(fk);
                fk = nullptr;
            }
        }
        if (!fk) {
            // A foreign key without its ISYSFKEY row references nothing known.
            if (fkeys) fkeys->Release();
            if (!err_pending()) err_raise1(IXLOAD_ST_NOT_MADE, table_name);
            discard(index, *made);
            *made = nullptr;
            return nullptr;
        }
        if (cat_row_flag(fk, FK_NULLS)) index->fkey_flags |= FK_FLAG_NULLS;
        if (cat_row_flag(fk, FK_CHECK_ON_COMMIT)) index->fkey_flags |= FK_FLAG_AT_COMMIT;
        // Just the ids are recorded at this point. The pointers stay null until cat_fkey_bind
        // finds the referenced definition.
        index->primary_table_id = cat_row_u32(fk, FK_PRIMARY_TABLE_ID);
        index->primary_index_id = cat_row_u32(fk, FK_PRIMARY_INDEX_ID);
        index->primary_def = nullptr;
        index->primary_table = nullptr;
        index->match_type = cat_row_u32(fk, FK_MATCH_TYPE);
        if (fk != fkey_row) catcur_free(fk);
        if (fkeys) fkeys->Release();
    } else if (index->kind == INDEX_KIND_OTHER) {
        // The definition arrives with the key, unique and unique-in-effect flags set. Tracing the
        // column's value: 1 leaves the two unique flags, 2 or 3 puts the key flag back as well,
        // and 4 clears the unique flags and leaves NULLs allowed.
        index->flags &= uint8_t(~INDEX_DEF_KEY);
        index->unique = unique;
        if (unique == 2 || unique == 3) index->flags |= INDEX_DEF_KEY;
        if (unique == 4) {
            index->flags &= uint8_t(~(INDEX_DEF_UNIQUE | INDEX_DEF_UNIQUE_IN_EFFECT | INDEX_DEF_NULLS));
            index->flags |= INDEX_DEF_NULLS;
        }
        // Other kinds keep the table's dbspace, which cat_index_new gave the physical index. A
        // shared physical index is not moved.
        if (*made) (*made)->dbspace = uint16_t(cat_row_u32(row, IX_FILE_ID, def->dbspace));
    }
    // The rank reads the kind, the flags and the index number, so it is computed after they have
    // their final values from the row.
    index->rank = cat_index_rank(def, index);
    // A shared physical index is skipped because its state belongs to the definition that made it.
    if (*made && load) {
        // The tree's root, statistics and page sets from its ISYSPHYSIDX row.
        TableDef *physidx = physidx_keeps_state(def) ? catalog_table(def->database, T_ISYSPHYSIDX) : nullptr;
        const int st = physidx_load_state(*made, def, phys, physidx);
        if (physidx) physidx->Release();
        if (st != PHYSIDX_ST_OK) {
            if (!err_pending()) err_raise1(IXLOAD_ST_NOT_MADE, table_name);
            discard(index, *made);
            *made = nullptr;
            return nullptr;
        }
    }
    return index;
}

bool cat_index_add_column(TableDef *def, an_index *index, a_catalog_cursor *row) {
    const uint32_t column_id = cat_row_u32(row, IC_COLUMN_ID);
    a_column_def *column = nullptr;
    for (a_column_def *c = def->columns; c && !column; c = c->next)
        if (c->column_id() == column_id) column = c;
    const uint32_t sequence = cat_row_u32(row, IC_SEQUENCE);
    // The bound also limits the resize below to 256 entries, whatever the row says.
    if (!column || sequence >= 256) {
        err_raise1(IXLOAD_ST_NOT_MADE, def->NameText() ? def->NameText() : "");
        return false;
    }
    // If sequence 2 comes first, the vector grows to three entries, and entries 0 and 1 have no
    // column until their own rows arrive. read_key_columns checks that none is left so.
    if (index->columns.size() <= sequence) index->columns.resize(sequence + 1);
    an_index_column &entry = index->columns[sequence];
    entry.column = column;
    // For a foreign key this is the id of the referenced column, which cat_fkey_bind compares with
    // the key's columns; for other kinds it is the column's own id.
    entry.words[0] = index->is_foreign() ? cat_row_u32(row, IC_PRIMARY_COLUMN_ID) : column_id;
    const std::string order = cat_row_text(row, IC_ORDER);
    // A value starting with A gives 1; anything else, an empty text included, gives 0.
    entry.order = !order.empty() && order[0] == 'A' ? 1 : 0;
    // A unique index over a nullable column, and a foreign key over one (a
    // child row whose key is NULL references no parent), take NULL keys.
    if (column->allows_null() && (index->unique == 1 || index->is_foreign())) index->flags |= INDEX_DEF_NULLS;
    return true;
}

uint32_t cat_index_rank(const TableDef *def, const an_index *index) {
    // The order of the tests decides. A foreign key whose unique value is 1 keeps its unique flag
    // and ranks 3, not 4, and a unique clustered index also ranks 3, since 5 is reached by
    // clustered indexes that none of the earlier tests took.
    if (index->is_primary()) return 1;
    if ((index->flags & INDEX_DEF_KEY) && !index->is_foreign()) return 2;
    if (index->flags & INDEX_DEF_UNIQUE) return 3;
    if (index->is_foreign()) return 4;
    if (def->clustered_index_id != -1 && index->index_number == uint32_t(def->clustered_index_id)) return 5;
    return 10;
}

an_index_ref *cat_table_attach_index(TableDef *def, an_index *index, a_physical_index *physical) {
    an_index_ref *ref = nullptr, **at = &def->indexes;
    // A definition without a physical id, or with a nonzero word1, gets a reference of its own
    // even if the list holds one with the same id.
    if (index->phys_index_id != -1 && index->word1 == 0) {
        for (; *at; at = &(*at)->next)
            if ((*at)->physical && (*at)->physical->phys_index_id == index->phys_index_id) {
                ref = *at;
                break;
            }
    }
    if (ref) {
        // A primary key joining a reference further down pulls it to the front, because
        // cat_table_primary_key looks at the head alone. With A, B, C and a match on B, at is the
        // link inside A: the list becomes A, C and then B, A, C.
        if (index->is_primary() && ref != def->indexes) {
            *at = ref->next;
            ref->next = def->indexes;
            def->indexes = ref;
        }
        // Ownership of physical passes to this function, so one that lost out to the reference's
        // existing physical index is deleted here. Callers must not use the pointer afterwards.
        if (physical && physical != ref->physical) delete physical;
    } else {
        ref = new an_index_ref;
        ref->physical = physical;
        ref->flags = 0;
        ref->flags2 = INDEX_REF2_NULLS | INDEX_REF2_RESTRICTING_CHILD;
        ref->referencing_loaded = 1;
        if (physical) physical->ref = ref;
        if (index->is_primary()) {
            ref->next = def->indexes;
            def->indexes = ref;
        } else {
            // Other references go to the tail, which keeps them in the order they were attached.
            // The searches return the first match, so that order matters.
            an_index_ref **end = &def->indexes;
            while (*end) end = &(*end)->next;
            *end = ref;
        }
    }
    index->table = def;
    cat_index_attach(ref, index);
    return ref;
}

// ---- implied flags ----

void cat_index_derive_unique(an_index *p, const an_index *q) {
    if (p->flags & INDEX_DEF_UNIQUE_IN_EFFECT) return;
    bool derived = p->is_unique() || p->is_primary();
    // An index that contains all columns of a unique one is unique too: with q on (a), p on (b, a)
    // qualifies. With q on (a, b), p on (a) does not, and the size test rejects it before the
    // columns are compared.
    if (!derived && q->is_unique() && p->columns.size() >= q->columns.size()) {
        derived = true;
        for (const an_index_column &qc : q->columns) {
            bool found = false;
            for (const an_index_column &pc : p->columns) found = found || pc.column == qc.column;
            if (!found) derived = false;
        }
    }
    // Failing that, a single column of p marked as a unique key is enough.
    if (!derived)
        for (const an_index_column &pc : p->columns) derived = derived || (pc.column && (pc.column->flags_a & COL_A_UNIQUE_KEY));
    if (!derived) return;
    p->flags |= INDEX_DEF_UNIQUE_IN_EFFECT;
    // The reference keeps a summary of its definitions' flags, so it has to be brought up to date
    // after the change.
    if (p->ref) cat_index_summarise_flags(p->ref);
}

void cat_table_derive_index_flags(TableDef *def, bool reset) {
    if (def->creator == 0) return;
    if (reset) {
        each_index(def, [](an_index *d) {
            // A flag implied by another index may no longer hold once the list has changed, so it
            // is taken off unless the definition is unique by itself. The pass below sets it again
            // where it still follows.
            if (!d->is_unique()) d->flags &= uint8_t(~INDEX_DEF_UNIQUE_IN_EFFECT);
        });
        for (an_index_ref *r = def->indexes; r; r = r->next) cat_index_summarise_flags(r);
        if (is_local(def)) each_index(def, [](an_index *d) { cat_index_mark_unique_column(d); });
    }
    an_index *clustered = nullptr;
    each_index(def, [&](an_index *q) {
        if (q->flags2 & IDX2_CLUSTERED) clustered = q;
        // Compares each definition with each one, itself included, so four definitions take
        // sixteen calls. Pairing one with itself lets a primary or unique key qualify on its own.
        each_index(def, [&](an_index *p) {
            cat_index_derive_unique(p, q);
            if (is_local(def)) cat_index_mark_unique_column(p);
        });
    });
    cat_table_mark_clustered_prefixes(def, clustered);
}

void cat_table_mark_clustered_prefixes(TableDef *def, const an_index *clustered) {
    // Without a clustered index there is nothing to be a prefix of.
    if (def->clustered_index_id == -1 || !clustered) return;
    each_index(def, [&](an_index *d) {
        if (d == clustered || (d->flags2 & (IDX2_CLUSTERED | IDX2_CLUSTERED_PREFIX))) return;
        // Longer definitions cannot be a prefix, and this test keeps the loop below within the
        // clustered index's columns.
        if (d->columns.size() > clustered->columns.size()) return;
        // Column and direction must both agree at each position. With the clustered index on a
        // ascending, b descending, an index on a ascending is marked, while one on a descending or
        // on b alone is not. The return leaves the lambda for this definition and the walk goes
        // on.
        for (size_t i = 0; i < d->columns.size(); ++i)
            if (d->columns[i].column != clustered->columns[i].column ||
                d->columns[i].ascending() != clustered->columns[i].ascending())
                return;
        d->flags2 |= IDX2_CLUSTERED_PREFIX;
        if (d->ref) cat_index_summarise_flags(d->ref);
    });
}

void cat_table_clear_clustered_prefixes(TableDef *def) {
    // cat_table_mark_clustered_prefixes adds marks but does not remove any, so old ones have to be
    // cleared here before marking against another clustered index.
    each_index(def, [](an_index *d) { d->flags2 &= uint8_t(~IDX2_CLUSTERED_PREFIX); });
    for (an_index_ref *r = def->indexes; r; r = r->next) cat_index_summarise_flags(r);
}

// ---- foreign keys ----

int cat_fkey_primary_index(an_index *fk, an_index **primary) {
    // Cleared first, so the caller finds null on the failure paths.
    if (primary) *primary = nullptr;
    if (!fk || !fk->is_foreign()) return IXLOAD_ST_NOT_FOREIGN;
    if (fk->primary_def) {
        if (primary) *primary = fk->primary_def;
        return IXLOAD_ST_OK;
    }
    Database *db = fk->table ? fk->table->database : nullptr;
    int status = IXLOAD_ST_NOT_MADE;
    TableDef *parent = db ? cat_open_table(db, &status, fk->primary_table_id, 0x20000, true, false) : nullptr;
    if (!parent) {
        fk->flags &= uint8_t(~INDEX_DEF_PARENT_RESOLVED);
        // No table together with an OK status still counts as a failure, so OK from this function
        // means the key is bound.
        return status == IXLOAD_ST_OK ? IXLOAD_ST_NOT_MADE : status;
    }
    // A table that references itself is not asked to load again; its key is looked up among the
    // definitions attached so far.
    if (parent != fk->table) status = cat_table_load_indexes(parent);
    an_index *found = status == IXLOAD_ST_OK ? cat_fkey_bind(fk, parent) : nullptr;
    // The binding takes no reference of its own on the parent. cat_index_clear_referencing undoes
    // it from the key's side.
    parent->Release();
    if (status != IXLOAD_ST_OK) {
        fk->flags &= uint8_t(~INDEX_DEF_PARENT_RESOLVED);
        return status;
    }
    // The load can return OK without having read the list, for instance in a nested request, so a
    // key that is not found is still an error.
    if (!found) {
        fk->flags &= uint8_t(~INDEX_DEF_PARENT_RESOLVED);
        return IXLOAD_ST_NOT_MADE;
    }
    if (primary) *primary = found;
    return IXLOAD_ST_OK;
}

an_index *cat_fkey_bind(an_index *fk, TableDef *referenced) {
    // Foreign keys are left out of the search because a reference must end at a primary key or
    // another index, even if the numbers match.
    an_index *key =
        find_index(referenced, [&](an_index *d) { return !d->is_foreign() && d->index_number == fk->primary_index_id; });
    if (!key) {
        fk->flags &= uint8_t(~INDEX_DEF_PARENT_RESOLVED);
        return nullptr;
    }
    // An already bound foreign key skips this block, which keeps it from being entered twice in
    // the key's list.
    if (!fk->primary_def) {
        if (std::vector<an_index *> *list = referencing_list(key)) list->push_back(fk);
        fk->primary_def = key;
        fk->primary_table = referenced;
        fk->fkey_flags &= uint8_t(~FK_FLAG_COLUMN_MAP);
        bool in_order = fk->columns.size() == key->columns.size();
        for (size_t i = 0; in_order && i < fk->columns.size(); ++i)
            in_order = fk->columns[i].words[0] == entry_column_id(key->columns[i]);
        // When the order or the number of columns differs, a map is built. With referenced ids (5,
        // 3) and key columns (3, 5), the first entry gets position 1 and the second position 0.
        // words[2] holds the column number, and 0xFFFFFFFF stays in both where no key column
        // matches.
        if (!in_order) {
            fk->fkey_flags |= FK_FLAG_COLUMN_MAP;
            for (an_index_column &entry : fk->columns) {
                entry.words[1] = entry.words[2] = 0xFFFFFFFFu;
                for (size_t j = 0; j < key->columns.size(); ++j)
                    if (entry_column_id(key->columns[j]) == entry.words[0]) {
                        entry.words[1] = uint32_t(j);
                        entry.words[2] = key->columns[j].column->column_number();
                        break;
                    }
            }
        }
    }
    fk->flags |= INDEX_DEF_PARENT_RESOLVED;
    return fk->primary_def;
}

an_index *cat_fkey_bind_if_loaded(an_index *fk) {
    if (fk->primary_def) return fk->primary_def;
    Database *db = fk->table ? fk->table->database : nullptr;
    // Looks among the loaded tables instead of opening the parent, so reading one table's indexes
    // does not pull in each table it references. What stays unbound can be bound later through
    // cat_fkey_primary_index.
    TableDef *parent = db ? cat_table_find_loaded(db, fk->primary_table_id) : nullptr;
    if (!parent) {
        fk->flags &= uint8_t(~INDEX_DEF_PARENT_RESOLVED);
        return nullptr;
    }
    an_index *found = cat_fkey_bind(fk, parent);
    parent->Release();
    return found;
}

int cat_table_bind_fkeys(TableDef *def) {
    int status = IXLOAD_ST_OK;
    each_index(def, [&](an_index *d) {
        // Bound keys are passed over, so the call can be repeated, and after a first failure the
        // rest are left untouched.
        if (status != IXLOAD_ST_OK || !d->is_foreign() || d->primary_def) return;
        an_index *primary = nullptr;
        status = cat_fkey_primary_index(d, &primary);
    });
    if (status != IXLOAD_ST_OK) err_raise1(status, def->NameText() ? def->NameText() : "");
    return status;
}

int cat_index_load_referencing(an_index *key) {
    if (key->load_flags & KEY_REFERENCING_LOADED) return IXLOAD_ST_OK;
    TableDef *def = key->table;
    Database *db = def ? def->database : nullptr;
    if (!db) return IXLOAD_ST_NOT_MADE;
    a_request_error_state saved;
    req_save_error(&saved);
    // The index loading called below treats a pending error as its own failure, so the caller's
    // error is put aside here and restored at the end.
    err_clear();
    // The referencing tables first (the cursor is closed before any opens).
    std::vector<uint32_t> tables;
    TableDef *fkeys = catalog_table(db, T_ISYSFKEY);
    int status = IXLOAD_ST_OK;
    if (fkeys) {
        a_catalog_cursor *c = keyed_cursor(fkeys, {{FK_PRIMARY_TABLE_ID, def->table_id}});
        while (c && catcur_fetch_next(c) == 1) {
            const uint32_t t = cat_row_u32(c, FK_FOREIGN_TABLE_ID);
            // A table with two foreign keys to this one shows up in two rows but needs opening
            // once.
            if (std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
        }
        if (!c) status = IXLOAD_ST_NOT_MADE;
        catcur_free(c);
        fkeys->Release();
    }
    for (uint32_t t : tables) {
        if (status != IXLOAD_ST_OK) break;
        int st = IXLOAD_ST_OK;
        TableDef *child = cat_open_table(db, &st, t, 0x20000, true, false);
        if (!child) {
            status = st == IXLOAD_ST_OK ? IXLOAD_ST_NOT_MADE : st;
            break;
        }
        // Passing this table's id makes the child bind its foreign keys to this table even if its
        // list is already loaded. Each binding enters itself in the referenced key's list.
        status = cat_table_load_indexes(child, def->table_id);
        child->Release();
    }
    // Set on success alone, so a failed load is tried again by the next call.
    if (status == IXLOAD_ST_OK) key->load_flags |= KEY_REFERENCING_LOADED;
    // Errors raised during the load are replaced by the caller's earlier state; the returned
    // status is what reports the failure.
    req_restore_error(&saved);
    return status;
}

int cat_table_load_referencing(TableDef *def) {
    int status = IXLOAD_ST_OK;
    each_index(def, [&](an_index *d) {
        // Keys already loaded return at once by their load flag, so repeating this for the whole
        // table costs little.
        if (status == IXLOAD_ST_OK && (d->flags & INDEX_DEF_KEY) && !d->is_foreign())
            status = cat_index_load_referencing(d);
    });
    return status;
}

void cat_fkey_unlink(an_index *fk) {
    an_index *key = fk->primary_def;
    if (!key) return;
    if (std::vector<an_index *> *list = referencing_list(key))
        list->erase(std::remove(list->begin(), list->end(), fk), list->end());
    // The list no longer counts as complete, so the next cat_index_load_referencing searches the
    // catalog again.
    key->load_flags &= uint8_t(~KEY_REFERENCING_LOADED);
    if (key->ref) key->ref->referencing_loaded = 0;
    fk->primary_def = nullptr;
    fk->primary_table = nullptr;
    fk->flags &= uint8_t(~INDEX_DEF_PARENT_RESOLVED);
}

void cat_index_clear_referencing(an_index *key) {
    std::vector<an_index *> *list = referencing_list(key);
    if (!list) return;
    for (an_index *fk : *list) {
        // An entry that is now bound to another key keeps that binding.
        if (fk->primary_def != key) continue;
        // The foreign keys themselves belong to their own tables and live on. With the resolved
        // flag cleared, cat_table_fkey_by_id will try to bind them again.
        fk->primary_def = nullptr;
        fk->primary_table = nullptr;
        fk->flags &= uint8_t(~INDEX_DEF_PARENT_RESOLVED);
    }
    list->clear();
    key->load_flags &= uint8_t(~KEY_REFERENCING_LOADED);
}

// ---- lookups ----

an_index *cat_table_primary_key(TableDef *def) {
    // The status is dropped, so null can mean a failed load as well as a table without a primary
    // key.
    cat_table_load_indexes(def);
    an_index_ref *r = def->indexes;
    return r && r->is_primary() ? r->first : nullptr;
}

an_index *cat_table_find_unique_index(TableDef *def) {
    // Unlike cat_table_primary_key this does not load the list, so the caller must have done so.
    if (an_index *pk = find_index(def, [](an_index *d) { return d->is_primary(); })) return pk;
    an_index *best = nullptr;
    each_index(def, [&](an_index *d) {
        if (!d->is_unique() || d->allows_nulls()) return;
        // The fewest columns win, and on a tie the earlier one stays: of indexes with 3, 2 and 2
        // columns the second is returned.
        if (!best || d->columns.size() < best->columns.size()) best = d;
    });
    return best;
}

an_index *cat_table_clustered_index(TableDef *def, bool fall_back_to_primary) {
    cat_table_load_indexes(def);
    if (an_index *c = find_index(def, [](an_index *d) { return (d->flags2 & IDX2_CLUSTERED) != 0; })) return c;
    // The primary key's reference sits at the head of the list, so no search is needed.
    if (fall_back_to_primary && def->indexes && def->indexes->is_primary()) return def->indexes->first;
    return nullptr;
}

an_index *cat_table_index_by_name(TableDef *def, const char *name) {
    return find_index(def, [&](an_index *d) {
        const char *n = cat_index_def_name(d);
        // Unnamed definitions are skipped before the comparison, which follows the database's own
        // rules for names.
        return n && db_compare_names(n, name, def->database) == 0;
    });
}

an_index *cat_table_fkey_by_name(TableDef *def, const char *name) {
    return find_index(def, [&](an_index *d) {
        const char *n = cat_index_def_name(d);
        // An ordinary index of the same name, which cat_table_index_by_name could return, is
        // passed over here.
        return d->is_foreign() && n && db_compare_names(n, name, def->database) == 0;
    });
}

an_index *cat_table_fkey_by_id(TableDef *def, uint32_t index_number) {
    an_index *fk = find_index(def, [&](an_index *d) { return d->is_foreign() && d->index_number == index_number; });
    // Tries the binding again for a key left unresolved at load time. The result is not checked:
    // the definition is returned either way, and the caller can test primary_def.
    if (fk && !(fk->flags & INDEX_DEF_PARENT_RESOLVED)) {
        an_index *primary = nullptr;
        cat_fkey_primary_index(fk, &primary);
    }
    return fk;
}

an_index *cat_table_index_by_id(TableDef *def, uint32_t index_number) {
    return find_index(def, [&](an_index *d) { return d->index_number == index_number; });
}

an_index *cat_table_index_by_object_id(TableDef *def, uint64_t object_id) {
    // The id is stored signed, so it is cast before comparing; a stored -1 equals the largest
    // 64-bit value.
    return find_index(def, [&](an_index *d) { return uint64_t(d->object_id) == object_id; });
}

a_physical_index *cat_table_physical_by_id(TableDef *def, int32_t phys_index_id, int must_be_zero) {
    if (must_be_zero != 0) return nullptr;
    for (an_index_ref *r = def->indexes; r; r = r->next)
        if (r->physical && r->physical->phys_index_id == phys_index_id) return r->physical;
    return nullptr;
}

bool cat_table_owns_reference(const TableDef *def, const an_index_ref *ref) {
    // A virtual reference is accepted without being in the list. Others are found by address, and
    // null ends in false.
    if (ref && ref->is_virtual()) return true;
    for (const an_index_ref *r = def->indexes; r; r = r->next)
        if (r == ref) return true;
    return false;
}

void cat_table_truncate_indexes(TableDef *def) {
    // Walks the references and not the definitions, so a physical index shared by several
    // definitions is truncated once.
    for (an_index_ref *r = def->indexes; r; r = r->next)
        if (r->physical) r->physical->Truncate();
}
