// Table definitions: the object, its column list and autoincrement
// counters, and its lifecycle (make and publish, find and open, release,
// close, discard, pinning, temporary ids).
#include "engine/catalog/table_def.h"

#include <stdint.h>
#include <string.h>

#include "engine/catalog/check_constraints.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/index_load.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/stats_release.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_stats.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/store/heap.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/table_layout.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/worker_context.h"
#include "utils/streams/ut_stream.h"

namespace {
a_global_autoincrement_hook g_hook = nullptr;
std::atomic<int32_t> g_live{0};

int64_t domain_maximum(uint32_t code) {
    switch (code) {
    case DOM_TINYINT:
        return 255;
    case DOM_SMALLINT:
        return 32767;
    case DOM_UNSIGNED_SMALLINT:
        return 65535;
    case DOM_INT:
        return 2147483647;
    case DOM_UNSIGNED_INT:
        return 4294967295LL;
    case DOM_FLOAT:
        return 9999999;
    case DOM_DOUBLE:
        return 2147483647;
    default:
        return INT64_MAX;
    }
}

// The current connection, the parent's for a parallel-plan worker.
Connection *current_connection() {
    Connection *c = conn_current();
    return c ? conn_lock_owner(c) : nullptr;
}

bool is_temporary_type(uint32_t type) {
    return type == TABLE_TYPE_GLOBAL_TEMPORARY || type == TABLE_TYPE_LOCAL_TEMPORARY;
}

// A byte string read as a stream (a page list in its text form).
class a_bytes_istream final : public UTIStream {
public:
    a_bytes_istream(const uint8_t *bytes, uint32_t length) : at_(bytes), left_(length) {}
    unsigned Read(void *dst, unsigned n) override {
        if (n > left_) n = left_;
        if (n) memcpy(dst, at_, n);
        at_ += n;
        left_ -= n;
        if (left_ == 0) end_ = 1;
        return n;
    }

private:
    const uint8_t *at_;
    uint32_t left_;
};

// A new page set of the layout filled from a page list (none given: an
// empty set); false when the list does not read as one.
bool page_set_from_list(a_table_layout *l, Database *db, uint16_t dbspace, const uint8_t *list, uint32_t length,
                        a_page_bit_map **out) {
    a_page_bit_map *set = l->NewPageSet(db, dbspace);
    *out = set;
    if (!set || !list || length == 0) return true;
    a_bytes_istream in(list, length);
    if (set->LoadFromStream(&in)) return true;
    set->DeleteThis();
    *out = nullptr;
    return false;
}

const a_catalog_seams *seams_of(const Database *db) { return db ? db->catalog.seams : nullptr; }

// The page store's layout for the definition, set up for its kind.
a_table_layout *layout_new(TableDef *def) {
    const a_catalog_seams *s = seams_of(def->database);
    if (!s || !s->make_layout) return nullptr;
    a_table_layout *l = s->make_layout(def);
    if (!l) return nullptr;
    Database *db = def->database;
    bool private_temp = is_temporary_type(def->table_type) && !(def->flags_b & TAB_B_SHARED_GLOBAL_TEMP);
    l->atomic_counters = private_temp ? 0 : 1;
    l->main.dbspace = l->extension.dbspace = def->dbspace;
    l->main.flags = 0;
    l->extension.flags = ARENA_EXTENSION;
    l->main.identity = db->arena_identity.fetch_add(1) + 1;
    l->extension.identity = db->arena_identity.fetch_add(1) + 1;
    l->ResetReserve(db);
    if (def->table_type <= TABLE_TYPE_LAST_STORED && !cat_is_system_table_id(def->table_id) &&
        def->table_type != TABLE_TYPE_LOCAL_TEMPORARY && def->pct_free <= 100)
        l->SetReservePercent(db, def->pct_free);
    return l;
}

void layout_detach(TableDef *def) {
    a_table_layout *l = def->layout;
    def->layout = nullptr;
    cat_layout_drop_use(def, l);
}

void cache_counter_detach(TableDef *def) {
    if (!def->cache_counter) return;
    DbCacheCounterSubject s{def->table_id, int(def->server_type), int(def->table_type), false, def->cache_counter};
    db_cache_counter_detach(def->database, &s);
    def->cache_counter = nullptr;
}

void drop_name(TableDef *def) {
    if (def->name) nametab_release(def->name);
    def->name = nullptr;
}

// The layout takes its counters and page sets from the catalog values;
// false when a page list does not read.
bool layout_load_values(TableDef *def, a_table_layout *l, const a_table_values &v) {
    Database *db = def->database;
    l->SetRowCount(v.row_count);
    l->SetRowCountMark(v.row_count);
    if ((def->table_type == TABLE_TYPE_BASE || def->table_type == TABLE_TYPE_MATERIALIZED_VIEW) &&
        !cat_is_system_table_id(def->table_id) && db->cache_counters) {
        DbCacheCounterSubject s{def->table_id, int(def->server_type), int(def->table_type), false, nullptr};
        db_cache_counter_attach(db, &s);
        def->cache_counter = s.counter;
    }
    l->main.page_count = v.table_pages;
    l->extension.page_count = v.ext_pages;
    l->extension.StartInsertAfresh();
    l->SaveCounters();
    def->row_needs_saving = false;
    a_page_bit_map *tab = nullptr, *ext = nullptr;
    bool read = page_set_from_list(l, db, def->dbspace, v.tab_page_list, v.tab_page_list_length, &tab);
    if (def->table_id == 1) {
        // The catalog's own table: the page store keeps its extension set,
        // and its table-page set when no list is given.
        if (!v.tab_page_list && tab) {
            read = l->LoadCatalogPageSet(db, tab, false);
            // A file whose set the page store never saved: ISYSTAB has its
            // first page.
            if (read && tab->FindNext(0) == 0) tab->Set(CAT_SYSTAB_FIRST_PAGE);
        }
        ext = l->NewPageSet(db, def->dbspace);
        read = l->LoadCatalogPageSet(db, ext, true) && read;
    } else {
        read = page_set_from_list(l, db, def->dbspace, v.ext_page_list, v.ext_page_list_length, &ext) && read;
    }
    l->ReplacePageSet(&l->main, tab);
    l->ReplacePageSet(&l->extension, ext);
    l->main.StartInsertAfresh();
    return read;
}
}  // namespace

void cat_set_global_autoincrement_hook(a_global_autoincrement_hook hook) { g_hook = hook; }

void cat_layout_drop_use(TableDef *user, a_table_layout *l) {
    if (!l) return;
    Database *db = user ? user->database : nullptr;
    l->DropUser(user);
    if (l->use_count > 0) l->use_count--;
    if (l->use_count != 0) return;
    if (db)
        for (a_table_layout *&slot : db->catalog.layouts)
            if (slot == l) slot = nullptr;
    delete l;
}

void cat_set_seams(Database *db, const a_catalog_seams *seams) { db->catalog.seams = seams; }

TableDef::TableDef(Database *db, uint32_t id) : database(db), table_id(id) { g_live.fetch_add(1); }

TableDef::~TableDef() {
    cat_stats_table_released(this);
    while (indexes != nullptr) delete cat_index_remove_first(this);
    cat_check_destroy_list(&checks);
    cat_table_free_interface_records(this);
    cat_mv_drop_dependencies(this);
    if (!IsClosed()) {
        FreeColumns();
        layout_detach(this);
        cache_counter_detach(this);
        drop_name(this);
    }
    g_live.fetch_sub(1);
}

int32_t TableDef::live_count() { return g_live.load(); }

void TableDef::DeleteThis() { delete this; }

int32_t TableDef::Release() {
    int32_t n = refs_.fetch_sub(1) - 1;
    if (n != 0) return n;
    if (BaseTableChain *c = chain) {
        c->LockExclusive();
        if (refs_.load() != 0) {  // a find took a reference meanwhile
            c->Unlock();
            return refs_.load();
        }
        c->RemoveLocked(this);  // never leave a freed definition linked
        table_id = 0;
        c->Unlock();
    }
    DeleteThis();
    return 0;
}

const char *TableDef::NameText() const { return name ? name->text : nullptr; }

bool TableDef::AddColumn(a_column_def *column) {
    a_column_def **at = &columns;
    for (a_column_def *c = columns; c; c = c->next) {
        if (c->column_id() == column->column_id()) return false;
        if (check_names && db_compare_names(c->name(), column->name(), database) == 0) return false;
    }
    if (column->allows_null()) {
        // The null bitmap must fit one page and one heap piece; a refused
        // column leaves the counts as they were.
        size_t limit = heap_max_piece_size();
        if (database && database->page_size && database->page_size < limit) limit = database->page_size;
        if ((nullable_count + 1 + 7) / 8 > limit) {
            err_raise(CAT_ST_NULL_BITMAP);
            return false;
        }
    }
    while (*at && (*at)->column_id() < column->column_id()) at = &(*at)->next;
    column->next = *at;
    *at = column;
    if (column->column_id() > max_column_id) max_column_id = column->column_id();
    if (column->allows_null()) nullable_count++;
    column_count++;
    return true;
}

void TableDef::NumberColumns() {
    uint32_t n = 0;
    for (a_column_def *c = columns; c; c = c->next) c->column_number_ = n++;
}

void TableDef::FreeColumns() {
    while (columns) {
        a_column_def *c = columns;
        columns = c->next;
        if (!(flags_c & TAB_C_KEEP_COLUMNS)) delete c;
    }
    column_order.clear();
    max_column_id = 0;
    column_count = 0;
    nullable_count = 0;
}

int64_t TableDef::NextAutoincrement(a_column_def *column, uint32_t count) {
    uint32_t gid = database ? database->global_id : DB_NO_GLOBAL_ID;
    int64_t maximum = domain_maximum(column->domain.code);
    bool global = (column->flags_a & COL_A_GLOBAL_AUTOINCREMENT) != 0;
    int64_t size = column->partition_size, limit = 0;
    tsk_lock(&lock);
    int64_t value = column->autoincrement;
    // value + count would pass the largest 64-bit value: no room either.
    if (value > INT64_MAX - int64_t(count)) {
        tsk_unlock(&lock);
        return 0;
    }
    int64_t first = value + 1, last = value + int64_t(count);
    if (last > maximum || last <= 0) {
        tsk_unlock(&lock);
        return 0;
    }
    if (global) {
        bool fits = gid != DB_NO_GLOBAL_ID && size > 0 && int64_t(gid) + 1 <= INT64_MAX / size;
        limit = fits ? (int64_t(gid) + 1) * size : 0;
        if (!fits || last > limit) {
            tsk_unlock(&lock);
            return 0;
        }
    }
    column->autoincrement = last;
    row_needs_saving = true;
    tsk_unlock(&lock);
    if (global && last >= limit - size / 100 && g_hook) g_hook(database, table_id, uint32_t(limit - last));
    return first;
}

void TableDef::SetAutoincrementAll(int64_t value) {
    tsk_lock(&lock);
    for (a_column_def *c = columns; c; c = c->next)
        if (c->flags_a & (COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT)) c->autoincrement = value;
    row_needs_saving = true;
    tsk_unlock(&lock);
}

TableDef *cat_table_new(Database *db, uint16_t dbspace, uint32_t table_type, uint32_t server_type, bool with_layout) {
    TableDef *def = new TableDef(db, TABLE_ID_NONE);
    def->dbspace = dbspace;
    def->table_type = table_type;
    def->server_type = server_type;
    if (with_layout) {
        def->layout = layout_new(def);
        if (def->layout) {
            def->layout->use_count = 1;
            def->layout->AddUser(def);
        }
    }
    return def;
}

BaseTableChain *cat_chain_for(Database *db, uint32_t table_id, uint32_t table_type, bool shared) {
    bool private_kind = is_temporary_type(table_type) && !shared && !db->utility;
    if (private_kind || cat_is_private_table_id(table_id)) {
        Connection *conn = current_connection();
        return conn ? &conn->temp_tables : nullptr;
    }
    return &db->catalog.chains[table_id & (TABLE_CHAIN_COUNT - 1)];
}

namespace {
bool dbspace_open(Database *db, uint16_t dbspace) {
    const a_catalog_seams *s = seams_of(db);
    if (s && s->dbspace_open) return s->dbspace_open(db, dbspace);
    return dbspace < 16 && db->files[dbspace] != nullptr;
}
}  // namespace

bool cat_table_reload_storage(TableDef *def, const a_table_values &v) {
    return def->layout && layout_load_values(def, def->layout, v);
}

TableDef *cat_table_make(Database *db, const a_table_values &v, int *status) {
    *status = 1;
    uint16_t dbspace = is_temporary_type(v.table_type) ? uint16_t(DBSPACE_TEMPORARY) : v.dbspace;
    if (v.server_type == SERVER_TYPE_LOCAL && !db->utility && !dbspace_open(db, dbspace)) return nullptr;
    TableDef *def = cat_table_new(db, dbspace, v.table_type, v.server_type, false);
    def->creator = v.creator;
    def->pct_free = v.pct_free;
    def->clustered_index_id = v.clustered_index_id;
    if (v.name) cat_table_set_name(def, v.name);
    def->object_id = v.object_id;
    def->table_id = v.table_id;
    bool shared_temp = is_temporary_type(v.table_type) && v.shared;
    if (shared_temp) def->flags_b |= TAB_B_SHARED_GLOBAL_TEMP;
    if ((v.table_type == TABLE_TYPE_BASE && v.creator != 0) || shared_temp)
        def->flags_a |= TAB_A_ROW_LOCKS | TAB_A_STAMP_PAGES;
    if (v.table_id == 14 || v.table_id == 50 || v.table_id == 58) def->flags_a |= TAB_A_STAMP_PAGES;
    if (v.encrypted) def->flags_e |= TAB_E_ENCRYPTED;
    if (v.creator == 0 && def->name && db->names) {
        if (InternedName *dummy = nametab_find(db->names, "DUMMY", 5)) {
            if (dummy->canonical == def->name->canonical) def->flags_d |= TAB_D_DUMMY;
            nametab_release(dummy);
        }
    }
    if (!cat_is_system_table_id(v.table_id)) db->catalog.state_bits |= CAT_STATE_USER_TABLES;
    def->remote_server_id = REMOTE_SERVER_LOCAL;

    if (v.name) {
        BaseTableChain *chain = cat_chain_for(db, v.table_id, v.table_type, v.shared);
        if (!chain) {
            def->DeleteThis();
            return nullptr;
        }
        if (!chain->IsShared()) {
            def->connection_owned = true;
            if (Connection *conn = current_connection()) def->creating_connection = conn->number;
        }
        for (;;) {
            TableDef *got = chain->Insert(def);
            if (got == def) break;
            tsk_lock(&got->lock);
            if (got->IsPublished()) {
                tsk_unlock(&got->lock);
                def->DeleteThis();  // drops the name reference it held
                return got;         // status 1, with the insert's reference
            }
            if (!got->IsClosed()) tsk_wait_on_queue(&got->wait_queue, &got->lock);
            tsk_unlock(&got->lock);
            got->Release();
        }
    }
    *status = 0;
    if (v.server_type == SERVER_TYPE_LOCAL) {
        a_table_layout *l = nullptr;
        if (v.table_id < 8) {
            l = db->catalog.layouts[v.table_id];
            if (!l) l = db->catalog.layouts[v.table_id] = layout_new(def);
        } else {
            l = layout_new(def);
        }
        bool usable = l != nullptr;
        if (l) {
            def->layout = l;
            l->AddUser(def);
            // Only a layout that no live definition holds takes the catalog
            // values: a second definition must not overwrite live counters
            // and page sets. The built-in values of the catalog start give
            // way to the first ones read from the catalog.
            if (++l->use_count == 1 || l->builtin_values) {
                l->builtin_values = 0;
                usable = layout_load_values(def, l, v);
            }
        }
        if (!usable) {
            *status = 1;
            bool chained = def->chain != nullptr;
            cat_table_close(def);         // the chain's reference
            if (chained) def->Release();  // the maker's
            return nullptr;
        }
        l->last_modified = v.last_modified;
        l->modified_mark = v.last_modified & 0xFFFFFFFFu;
    }
    return def;
}

void cat_table_publish(TableDef *def) {
    tsk_lock(&def->lock);
    def->flags_a |= TAB_A_PUBLISHED;
    tsk_wake_all(&def->wait_queue);
    tsk_unlock(&def->lock);
}

namespace {
// Waits until the definition is published; false (reference dropped) when
// it was closed instead.
bool wait_published(TableDef *def) {
    tsk_lock(&def->lock);
    while (!def->IsPublished() && !def->IsClosed()) tsk_wait_on_queue(&def->wait_queue, &def->lock);
    bool usable = !def->IsClosed();
    tsk_unlock(&def->lock);
    if (!usable) def->Release();
    return usable;
}
}  // namespace

TableDef *cat_table_find_loaded(Database *db, uint32_t table_id) {
    if (Connection *conn = current_connection())
        if (TableDef *d = conn->temp_tables.Find(table_id)) return d;
    if (cat_is_private_table_id(table_id)) return nullptr;
    for (;;) {
        TableDef *d = db->catalog.chains[table_id & (TABLE_CHAIN_COUNT - 1)].Find(table_id);
        if (!d) return nullptr;
        if (wait_published(d)) return d;
    }
}

TableDef *cat_open_table(Database *db, int *status, uint32_t table_id, uint32_t lock_mode, bool compile,
                         bool try_only) {
    *status = CAT_ST_OK;
    Connection *conn = current_connection();
    if (conn && conn->lock_state.hash && lock_table_is_lockable(table_id)) {
        if (try_only) {
            if (!lock_table_try(&conn->lock_state, table_id, lock_mode, 0)) {
                *status = CAT_ST_NOT_GRANTED;
                return nullptr;
            }
        } else {
            int st = lock_table_waiting(&conn->lock_state, table_id, lock_mode, 1);
            if (st != CAT_ST_OK) {
                *status = st;
                return nullptr;
            }
        }
    }
    if (TableDef *d = cat_table_find_loaded(db, table_id)) return d;
    if (table_id < TABLE_ID_TEMP_BASE) {
        const a_catalog_seams *s = seams_of(db);
        if (s && s->load_table) {
            TableDef *d = s->load_table(db, table_id, compile, status);
            if (*status == CAT_ST_OK) return d;
            if (d) d->Release();
            return nullptr;
        }
    }
    *status = CAT_ST_NOT_FOUND;
    return nullptr;
}

TableDef *cat_find_table(Database *db, uint32_t table_id, uint32_t lock_mode, bool compile, bool try_only) {
    int status;
    return cat_open_table(db, &status, table_id, lock_mode, compile, try_only);
}

namespace {
// Closing without the release: off the chain, contents freed, flag E bit 1,
// waiters woken. Answers whether the definition was chained (the caller
// then holds the chain's reference).
bool close_contents(TableDef *def) {
    bool chained = def->chain != nullptr;
    if (chained) def->chain->Remove(def);
    def->chain = nullptr;  // the chain may go before the last reference
    // The index list goes now, not with the shell: foreign keys bound to a
    // key of this table forget it and bind again to the definition loaded
    // next, whose trees are the ones that change.
    while (def->indexes != nullptr) delete cat_index_remove_first(def);
    def->FreeColumns();
    cat_check_destroy_list(&def->checks);
    cat_table_free_interface_records(def);
    layout_detach(def);
    cache_counter_detach(def);
    drop_name(def);
    def->remote_location.clear();
    def->has_remote_location = false;
    // Makers and finders waiting for a publish that will not come go on.
    tsk_lock(&def->lock);
    def->flags_e |= TAB_E_CLOSED;
    tsk_wake_all(&def->wait_queue);
    tsk_unlock(&def->lock);
    // The database's definitions changed: statements that keep bindings
    // look their tables up again.
    if (def->database != nullptr) def->database->catalog.version.fetch_add(1);
    return chained;
}

// Drops the pinned slot's hold: closes the definition when still open.
void unpin(TableDef *def) {
    def->flags_c &= uint8_t(~TAB_C_PINNED);
    if (!def->IsClosed() && close_contents(def)) def->Release();  // the chain's
    def->Release();                                               // the pin's
}
}  // namespace

void cat_table_close(TableDef *def) {
    if (!def || def->IsClosed()) return;
    close_contents(def);
    // The chain's reference, or for a definition never chained the
    // caller's (which deletes it at once when no one else holds it).
    def->Release();
}

void cat_table_discard(TableDef *def, bool keep_counters) {
    if (!def) return;
    // The counters the table's rows changed would go with the layout: its
    // catalog row takes them first, so the next load reads them back.
    if (!keep_counters) {
        const a_catalog_seams *s = seams_of(def->database);
        if (s && s->save_counters) s->save_counters(def);
    }
    if (def->server_type == SERVER_TYPE_LOCAL && def->layout) {
        if (is_temporary_type(def->table_type)) {
            // The temporary table's indexes are emptied with its rows: their
            // pages live as long as the table's.
            cat_table_truncate_indexes(def);
            def->layout->FreeAllPages(def);
        }
        else if (keep_counters)
            def->layout->SetRowCountMark(def->layout->RowCount());
    }
    Database *db = def->database;
    if (def->name && db && db->catalog.name_cache && !cat_is_private_table_id(def->table_id))
        cat_name_cache_forget(db, def->creator, def->name);
    cat_table_close(def);
}

void cat_table_pin_catalog(TableDef *def) {
    uint32_t id = def->table_id;
    if (id >= 8) return;
    Database *db = def->database;
    if (TableDef *old = db->catalog.pinned[id]) {
        db->catalog.pinned[id] = nullptr;
        unpin(old);
    }
    def->flags_c |= TAB_C_PINNED;
    def->AddRef();
    db->catalog.pinned[id] = def;
}

void cat_table_unpin_all(Database *db) {
    for (SharedTableChain &chain : db->catalog.chains) {
        TableDef *d = chain.head;
        while (d) {
            TableDef *next = d->next_in_chain;
            d->flags_c &= uint8_t(~TAB_C_PINNED);
            cat_table_close(d);
            d = next;
        }
    }
    db->catalog.state_bits &= ~CAT_STATE_CATALOG_OPEN;
    for (uint32_t id = 0; id < 8; id++) {
        if (TableDef *p = db->catalog.pinned[id]) {
            db->catalog.pinned[id] = nullptr;
            unpin(p);
        }
        db->catalog.layouts[id] = nullptr;
    }
    db->catalog.state_bits &= ~CAT_STATE_CATALOG_READY;
}

void cat_table_renumber_columns(TableDef *def) {
    def->NumberColumns();
    uint32_t last = 0;
    for (a_column_def *c = def->columns; c; c = c->next) last = c->column_id();
    def->max_column_id = last;
    cat_table_row_width(def);
}

void cat_table_set_name(TableDef *def, const char *text) {
    drop_name(def);
    if (text && def->database && def->database->names)
        def->name = nametab_intern(def->database->names, text, strlen(text));
}

void cat_table_stamp_version(TableDef *def) { def->schema_version = def->database->NextVersionSequence(); }

bool cat_table_version_older(const TableDef *def, uint64_t version) { return version < def->schema_version; }

uint32_t cat_temp_table_id_next(Connection *conn) {
    uint32_t c = conn->temp_table_id;
    if (c < TABLE_ID_TEMP_FIRST) {
        c = TABLE_ID_TEMP_FIRST;
    } else if (c >= TABLE_ID_TEMP_LAST) {
        err_raise(CAT_ST_TEMP_IDS_OUT);
        return TABLE_ID_NONE;
    } else {
        c++;
    }
    conn->temp_table_id = c;
    return c;
}

void cat_temp_table_id_reset(Connection *conn) {
    uint32_t largest = 0;
    bool any = false;
    for (TableDef *d = conn->temp_tables.head; d; d = d->next_in_chain) {
        if (!any || d->table_id > largest) largest = d->table_id;
        any = true;
    }
    if (!any || largest == TABLE_ID_NONE)
        conn->temp_table_id = 0;
    else
        conn->temp_table_id = largest < TABLE_ID_TEMP_BASE ? uint32_t(TABLE_ID_TEMP_BASE) : largest;
}

void cat_connection_close_tables(Connection *conn) {
    for (BaseTableChain *chain : {&conn->temp_tables, &conn->result_tables})
        while (TableDef *d = chain->head) {
            if (d->IsClosed()) {  // closed but linked: cannot happen; unlink
                chain->RemoveLocked(d);
                continue;
            }
            cat_table_close(d);
        }
}
