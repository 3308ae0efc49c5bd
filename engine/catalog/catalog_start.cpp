// The catalog start (see catalog_load.h): the built-in definitions of the
// catalog's first tables and of DUMMY, the columns of ISYSTAB and
// ISYSTABCOL from boottabs.sql (a database being created) or from the
// catalog itself (bootstrap columns), and the steps that open the catalog.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/index_build_source.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/index_load.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/script_reader.h"
#include "engine/expr/dfe_domain.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/parser.h"
#include "engine/parser/statement_kinds.h"
#include "engine/parser/statements.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/server/server_object.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/heap.h"
#include "engine/table/blink.h"
#include "engine/table/table_layout.h"
#include "engine/values/user_types.h"
#include "utils/messages/msg_output.h"
#include "utils/streams/ut_stream.h"

namespace {

// The columns the catalog knows of ISYSTAB and ISYSTABCOL before it can
// read any of them: (domain code, width), not nullable, nameless.
struct a_builtin_column {
    uint32_t domain;
    uint16_t width;
};
const a_builtin_column kTabColumns[] = {{6, 4}, {3, 2}, {8, 8}};
const a_builtin_column kTabcolColumns[] = {{6, 4}, {6, 4}, {3, 2}, {14, 1}, {6, 4}, {3, 2}};

// The page list's text form of one page: 32, the run marker 1 (one literal
// word, no run), then the literal word with the page's bit set.
std::vector<uint8_t> one_page_list(uint32_t page) {
    const uint32_t words[3] = {32, 1, 1u << (page % 32)};
    std::vector<uint8_t> list(12);
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b) list[size_t(4 * i + b)] = uint8_t(words[i] >> (8 * b));
    return list;
}

void say(const std::string &text) {
    if (!srv_messages_suppressed()) msg_print(text.c_str());
}

a_column_def *add_nameless(TableDef *def, uint32_t column_id, uint32_t domain, uint32_t width, uint32_t scale,
                           bool nullable) {
    const bool checked = def->check_names;
    def->check_names = false;
    a_column_def *c = a_column_def::make_new(def, column_id, "", nullable, nullptr, domain);
    def->check_names = checked;
    if (c) c->set_domain(domain, uint16_t(width), uint16_t(scale), 0xFFFF);
    return c;
}

// The table-id and object-id counters read again from the catalog at the
// end of the catalog start; the other entries are refreshed on demand.
void cat_refresh_id_counters_after_start(Database *db) {
    cat_refresh_id_counter(&db->catalog.id_counters, db, ID_COUNTER_TABLE);
    cat_refresh_id_counter(&db->catalog.id_counters, db, ID_COUNTER_OBJECT);
}

// The database's id-counter block cleared before the catalog is read.
void cat_clear_id_counters(Database *db) {
    for (int e = 0; e < ID_COUNTER_COUNT; e++) db->catalog.id_counters.Set(e, 0);
}

bool boottabs_callback(void *context, const char *statement) {
    return cat_boottabs_statement(static_cast<Database *>(context), statement);
}

}  // namespace

TableDef *cat_builtin_table(Database *db, uint16_t dbspace, uint32_t table_id, uint32_t table_type, const char *name,
                            uint32_t page, uint32_t rows_low, uint32_t rows_high, uint32_t table_pages) {
    std::vector<uint8_t> list;
    a_table_values v;
    v.name = name;
    v.table_type = table_type;
    v.server_type = SERVER_TYPE_LOCAL;
    v.dbspace = dbspace;
    v.object_id = ~uint64_t(0);
    v.creator = 0;  // the system's own, as catalog rows name it
    v.shared = true;
    v.table_id = table_id;
    v.row_count = uint64_t(rows_high) << 32 | rows_low;
    v.table_pages = table_pages;
    if (page != 0) {
        list = one_page_list(page);
        v.tab_page_list = list.data();
        v.tab_page_list_length = uint32_t(list.size());
    }
    int status = 1;
    TableDef *def = cat_table_make(db, v, &status);
    if (def && status != 0) {
        def->Release();
        return nullptr;
    }
    return def;
}

TableDef *cat_builtin_dummy(Database *db) {
    TableDef *def = cat_builtin_table(db, DBSPACE_TEMPORARY, TABLE_ID_DUMMY, TABLE_TYPE_LOCAL_TEMPORARY, "DUMMY", 0, 0,
                                      0, 0);
    if (!def) return nullptr;
    def->flags_a |= TAB_A_PUBLISHED | TAB_A_INDEXES_LOADED | TAB_A_ARTICLES_LOADED;
    def->flags_d |= TAB_D_CONSTRAINTS_READ;
    cat_table_publish(def);
    return def;
}

TableDef *cat_builtin_work_table(Database *db) {
    TableDef *def = cat_builtin_table(db, DBSPACE_TEMPORARY, TABLE_ID_NONE, TABLE_TYPE_LOCAL_TEMPORARY, nullptr, 0, 0,
                                      0, 0);
    if (!def) return nullptr;
    def->flags_a |= TAB_A_PUBLISHED | TAB_A_INDEXES_LOADED | TAB_A_ARTICLES_LOADED;
    def->flags_d |= TAB_D_CONSTRAINTS_READ;
    return def;
}

// ---- boottabs.sql ----

bool cat_boottabs_statement(Database *db, const char *statement) {
    // One statement of either dialect, read with the fixed options of
    // stored texts; a failure is answered below as a bad script.
    pa_ParseStatus status;
    a_parsed_statement *parsed = ps_parse_statement_ex(nullptr, statement, strlen(statement), PS_MODE_STATEMENT,
                                                       nullptr, PS_DIALECT_ANY, PS_PARSE_STORED | PS_PARSE_NO_RAISE,
                                                       &status);
    pa_Statement *root = parsed != nullptr ? parsed->root : nullptr;
    const bool parsed_ok = parsed != nullptr;
    TableDef *def = nullptr;
    const pa_TableDef *table = nullptr;
    if (parsed_ok && root && !root->next && root->kind == PA_KIND_CREATE_TABLE && root->record) {
        table = static_cast<const pa_TableDef *>(root->record);
        const pa_ObjectName *name = table->name;
        const bool plain = !(table->flags & (PA_TABLE_TEMPORARY | PA_TABLE_GLOBAL | PA_TABLE_CREATE_TEMPORARY)) &&
                           !(table->flags2 & PA_TABLE_EXISTING);
        if (plain && name && name->owner && name->name && !name->server && !name->database &&
            db_compare_names(name->owner, "SYS", db) == 0) {
            for (uint32_t id = 1; id <= 2; ++id)
                if (db_compare_names(name->name, cat_system_table_name(id), db) == 0) def = db->catalog.pinned[id];
        }
    }
    bool ok = def != nullptr && def->columns == nullptr;
    if (ok) {
        uint32_t position = 0;
        for (const pa_ColumnDef *c = table->columns; c && ok; c = c->next) {
            if (!c->name || !c->data_type) continue;  // a table-level element
            const pa_DataType *t = c->data_type;
            int scale = 0;
            const uint32_t width = dtype_default_length(t->base_type, t->length, t->scale, &scale);
            ok = add_nameless(def, ++position, uint32_t(t->base_type), width, 0, !(c->flags & PA_COL_NOT_NULL)) !=
                 nullptr;
        }
        cat_table_renumber_columns(def);
        ok = ok && def->column_count > 0;
    }
    ps_parse_free(parsed);
    if (!ok && !err_pending()) err_raise(CAT_ST_BAD_SCRIPT);
    return ok;
}

// ---- the catalog's key of ISYSTABCOL ----

namespace {

enum : uint32_t { TABCOL_TABLE = 2, TABCOL_KEY_COLUMN_TABLE_ID = 1, TABCOL_KEY_COLUMN_COLUMN_ID = 2 };
// Second flags of an index definition: the clustered index.
enum : uint8_t { KEY_FLAGS2_CLUSTERED = 0x01 };

// The root the database header keeps; 0 when the database has no main file
// in the store (nothing recorded).
uint32_t header_key_root(Database *db) {
    return fileset_find(db, DBFILE_DBSPACE_MAIN) ? tarrow_store()->CatalogIndexRoot(db) : 0;
}

void set_header_key_root(Database *db, uint32_t root) {
    if (fileset_find(db, DBFILE_DBSPACE_MAIN) && !db->IsReadOnly()) tarrow_store()->SetCatalogIndexRoot(db, root);
}

// The physical index of the catalog's key the definition holds, or none.
a_physical_index *held_key(const TableDef *def) {
    for (an_index_ref *r = def ? def->indexes : nullptr; r; r = r->next)
        if (r->physical && cat_is_tabcol_key(r->physical)) return r->physical;
    return nullptr;
}

a_column_def *column_with_id(TableDef *def, uint32_t column_id) {
    for (a_column_def *c = def->columns; c; c = c->next)
        if (c->column_id() == column_id) return c;
    return nullptr;
}

// The key made on the definition with the root (0: a tree not made yet,
// made by its first use); its physical index, or none with 715 raised.
a_physical_index *attach_tabcol_key(TableDef *def, uint32_t root) {
    if (a_physical_index *px = held_key(def)) return px;
    if (!def->columns) {
        // The two key columns of a definition that has none yet.
        const bool checked = def->check_names;
        def->check_names = false;
        for (const auto &k : {std::make_pair(TABCOL_KEY_COLUMN_TABLE_ID, "table_id"),
                              std::make_pair(TABCOL_KEY_COLUMN_COLUMN_ID, "column_id")})
            if (a_column_def *c = a_column_def::make_new(def, k.first, k.second, false, nullptr, 6))
                c->set_domain(6, 4, 0, 0xFFFF);
        def->check_names = checked;
        cat_table_renumber_columns(def);
    }
    a_column_def *columns[2] = {column_with_id(def, TABCOL_KEY_COLUMN_TABLE_ID),
                                column_with_id(def, TABCOL_KEY_COLUMN_COLUMN_ID)};
    a_physical_index *px = nullptr;
    an_index *index = columns[0] && columns[1] ? cat_index_new(def, -1, true, &px) : nullptr;
    if (!index || !px) {
        delete px;
        delete index;
        if (!err_pending()) err_raise1(IXLOAD_ST_NOT_MADE, cat_system_table_name(TABCOL_TABLE));
        return nullptr;
    }
    index->index_number = 0;
    index->flags2 = uint8_t(index->flags2 & ~KEY_FLAGS2_CLUSTERED);
    index->rank = cat_index_rank(def, index);
    if (def->database && def->database->names) {
        const char *name = cat_system_table_name(TABCOL_TABLE);
        InternedName *n = nametab_intern(def->database->names, name, strlen(name));
        cat_index_set_name(index, n);
        if (n) nametab_release(n);
    }
    cat_table_attach_index(def, index, px);
    index->columns.resize(2);
    for (uint32_t i = 0; i < 2; ++i) {
        index->columns[i].column = columns[i];
        index->columns[i].words[0] = columns[i]->column_id();
        index->columns[i].order = 1;
    }
    cat_index_mark_unique_column(index);
    index->flags |= INDEX_DEF_PARENT_RESOLVED;
    px->root = root;
    if (px->root != px->saved_root) px->dirty = 1;
    px->Reopen(def);
    px->copy_current_to_saved();
    cat_table_derive_index_flags(def, true);
    return px;
}

// The statistics of a key read from its root (the header keeps no more of
// it): the tree walked, its figures and clustering counts taken from its
// pages. False when the walk finds the tree damaged.
bool recount_tabcol_key(a_physical_index *px) {
    BLink *tree = dynamic_cast<BLink *>(px);
    if (!tree || tree->root == 0) return true;
    if (tree->Open() != BLINK_ST_OK) return false;
    // The walk checks the figures it knows against its recount: unknown
    // ones are not compared, and the clustering counts, always compared,
    // are taken from a first walk.
    a_blink_check first;
    tree->Validate(&first);
    tree->current.seq_transitions = first.clustering.seq;
    tree->current.rand_transitions = first.clustering.rand;
    tree->current.rand_distance = first.clustering.distance;
    a_blink_check check;
    tree->Validate(&check);
    if (!check.ok) {
        say(std::string("The key of ISYSTABCOL is damaged: ") + check.problem);
        return false;
    }
    tree->current.leaf_page_count = int32_t(check.leaf_pages);
    tree->current.depth = int16_t(check.levels);
    tree->current.key_value_count = check.distinct_keys;
    tree->current.seq_transitions = check.clustering.seq;
    tree->current.rand_transitions = check.clustering.rand;
    tree->current.rand_distance = check.clustering.distance;
    tree->copy_current_to_saved();
    return true;
}

// A tree of the key built from the rows of the definition (a file that
// records no root); false with an error raised.
bool build_tabcol_key(TableDef *def, a_physical_index *px) {
    a_blink_caller caller;
    an_index_build_source rows(px->ref, def);
    const int built = px->Build(caller, rows, true);
    rows.Close();
    if (built != BLINK_ST_OK) {
        if (!err_pending()) err_raise1(built, cat_system_table_name(TABCOL_TABLE));
        return false;
    }
    cat_tabcol_save_key(px);
    return true;
}

}  // namespace

bool cat_is_tabcol_key(const a_physical_index *px) {
    return px && px->phys_index_id == -1 && px->table && px->table->table_id == TABCOL_TABLE &&
           px->table->server_type == SERVER_TYPE_LOCAL;
}

void cat_tabcol_save_key(a_physical_index *px) {
    if (!px->table || !px->table->database) return;
    set_header_key_root(px->table->database, px->root);
    px->copy_current_to_saved();
    px->dirty = 0;
}

a_physical_index *cat_bootstrap_tabcol_index(Database *db) {
    TableDef *def = db->catalog.pinned[TABCOL_TABLE];
    if (!def) return nullptr;
    if (a_physical_index *px = held_key(def)) return px;
    const uint32_t root = header_key_root(db);
    // A file that records no root: the bootstrap scans, and the definition
    // read from ISYSTABCOL's row builds the tree over every page.
    if (root == 0 && !db->being_created) return nullptr;
    a_physical_index *px = attach_tabcol_key(def, root);
    if (px && !recount_tabcol_key(px)) {
        // A damaged tree is not used: the bootstrap scans, and the
        // definition read from ISYSTABCOL's row builds the key again.
        delete cat_index_remove_first(def);
        cat_table_derive_index_flags(def, true);
        return nullptr;
    }
    return px;
}

bool cat_tabcol_take_key(TableDef *def) {
    if (def->table_id != TABCOL_TABLE || def->server_type != SERVER_TYPE_LOCAL || held_key(def)) return true;
    Database *db = def->database;
    TableDef *pinned = db->catalog.pinned[TABCOL_TABLE];
    const a_physical_index *live = pinned != def ? held_key(pinned) : nullptr;
    // The live tree's root (which the pinned definition may have changed
    // since the header was written), else the header's.
    const uint32_t root = live ? live->root : header_key_root(db);
    a_physical_index *px = attach_tabcol_key(def, root);
    if (!px) return false;
    if (root != 0 && !recount_tabcol_key(px)) {
        // A damaged tree: a new one is built from the rows.
        delete cat_index_remove_first(def);
        cat_table_derive_index_flags(def, true);
        px = attach_tabcol_key(def, 0);
        return px && build_tabcol_key(def, px);
    }
    if (live) {
        if (live->root != 0) set_header_key_root(db, live->root);
        return true;
    }
    if (root == 0 && !db->being_created && def->layout && def->layout->RowCount() != 0)
        return build_tabcol_key(def, px);
    return true;
}

// ---- bootstrap columns ----

namespace {

struct a_recorded_column {
    bool seen = false;
    uint32_t domain = 0, width = 0;
    bool nullable = false;
};

bool refuse_catalog(const std::string &why) {
    say("The catalog cannot be read: " + why);
    if (!err_pending()) err_raise1(CAT_ST_NOT_MADE, "ISYSTABCOL");
    return false;
}

}  // namespace

bool cat_bootstrap_columns(Database *db, uint32_t *total) {
    *total = 0;
    TableDef *defs[3] = {nullptr, db->catalog.pinned[1], db->catalog.pinned[2]};
    if (!defs[1] || !defs[2]) return refuse_catalog("no definitions of ISYSTAB and ISYSTABCOL");
    const a_builtin_column *builtin[3] = {nullptr, kTabColumns, kTabcolColumns};
    const uint32_t builtin_count[3] = {0, 3, 6};
    for (uint32_t t = 1; t <= 2; ++t) {
        for (uint32_t i = 0; i < builtin_count[t]; ++i)
            if (!add_nameless(defs[t], i + 1, builtin[t][i].domain, builtin[t][i].width, 0, false))
                return refuse_catalog("its built-in columns were refused");
        cat_table_renumber_columns(defs[t]);
        defs[t]->nullable_count = 8;
    }
    // ISYSTABCOL's rows are found through its key (a file that records no
    // root is scanned: then only the table's first page is read).
    a_physical_index *key = cat_bootstrap_tabcol_index(db);
    if (!key && err_pending()) return refuse_catalog("its key cannot be made");
    a_cat_scanner *s = cat_scan_open(defs[2], key && key->ref ? key->ref->first : nullptr);
    bool ok = true;
    for (uint32_t t = 1; t <= 2 && ok; ++t) {
        a_recorded_column recorded[CAT_BOOTSTRAP_MAX_COLUMN_ID + 1];
        uint32_t highest = 0;
        for (int more = cat_scan_seek(s, t); more && ok; more = cat_scan_next(s)) {
            a_catalog_cursor *row = cat_scan_row(s);
            const uint32_t id = catcur_get_int(row, 1);
            if (id > CAT_BOOTSTRAP_MAX_COLUMN_ID) {
                ok = refuse_catalog("ISYSTABCOL holds column id " + std::to_string(id) + " of table " +
                                    std::to_string(t) + ", above " + std::to_string(CAT_BOOTSTRAP_MAX_COLUMN_ID));
                break;
            }
            const int domain = val_domain_of_type_id(catcur_get_short(row, 2));
            if (domain < 0) {
                ok = refuse_catalog("ISYSTABCOL gives column " + std::to_string(id) + " of table " +
                                    std::to_string(t) + " a type without a domain");
                break;
            }
            recorded[id].seen = true;
            recorded[id].domain = uint32_t(domain);
            recorded[id].width = catcur_get_int(row, 4);
            uint32_t length = 0;
            const uint8_t *nulls = catcur_get_bytes(row, 3, &length);
            recorded[id].nullable = nulls && length == 1 && nulls[0] == 'Y';
            if (id > highest) highest = id;
        }
        if (!ok || err_pending()) {
            ok = false;
            break;
        }
        defs[t]->nullable_count = 0;
        for (uint32_t id = builtin_count[t] + 1; id <= highest && ok; ++id) {
            if (!recorded[id].seen) {
                ok = refuse_catalog("ISYSTABCOL has no row for column " + std::to_string(id) + " of table " +
                                    std::to_string(t));
                break;
            }
            ok = add_nameless(defs[t], id, recorded[id].domain, recorded[id].width, 0, recorded[id].nullable) !=
                 nullptr;
        }
        cat_table_renumber_columns(defs[t]);
        *total += defs[t]->column_count;
    }
    cat_scan_close(s);
    return ok;
}

// ---- storage values ----

void cat_refresh_storage_values(Database *db, a_catalog_cursor *row, uint32_t table_id) {
    const int count_at = cat_logical_to_physical(row->table, SYSTAB_COUNT);
    const int tab_pages_at = cat_logical_to_physical(row->table, SYSTAB_TABLE_PAGE_COUNT);
    const int ext_pages_at = cat_logical_to_physical(row->table, SYSTAB_EXT_PAGE_COUNT);
    const int tab_list_at = cat_logical_to_physical(row->table, SYSTAB_TAB_PAGE_LIST);
    const int ext_list_at = cat_logical_to_physical(row->table, SYSTAB_EXT_PAGE_LIST);
    TableDef *pinned = table_id <= 2 ? db->catalog.pinned[table_id] : nullptr;
    a_table_layout *layout = pinned ? pinned->layout : nullptr;
    auto set_list = [&](int at, a_page_bit_map *pages) {
        if (at < 0) return;
        std::vector<uint8_t> bytes(65536);
        UTBufOStream out(bytes.data(), unsigned(bytes.size()));
        if (pages) pages->SaveToStream(&out);
        if (!pages || out.Failed() || out.Length() == 0) {
            catcur_set_column_null(row, uint32_t(at));
            return;
        }
        catcur_set_column_bytes(row, uint32_t(at), bytes.data(), out.Length());
    };
    if (layout) {
        const uint64_t rows = layout->RowCount();
        if (count_at >= 0) catcur_set_column_bigint(row, uint32_t(count_at), uint32_t(rows), uint32_t(rows >> 32));
        if (tab_pages_at >= 0) catcur_set_column_int(row, uint32_t(tab_pages_at), int32_t(layout->main.page_count));
        if (ext_pages_at >= 0)
            catcur_set_column_int(row, uint32_t(ext_pages_at), int32_t(layout->extension.page_count));
        if (table_id == 1) {
            // The page store keeps ISYSTAB's own pages; its row names none.
            layout->SaveCatalogPageSet(db, layout->main.pages, false);
            layout->SaveCatalogPageSet(db, layout->extension.pages, true);
            if (tab_list_at >= 0) catcur_set_column_null(row, uint32_t(tab_list_at));
            if (ext_list_at >= 0) catcur_set_column_null(row, uint32_t(ext_list_at));
        } else {
            set_list(tab_list_at, layout->main.pages);
            set_list(ext_list_at, layout->extension.pages);
        }
        return;
    }
    if (tab_pages_at >= 0) catcur_set_column_int(row, uint32_t(tab_pages_at), 0);
    if (tab_list_at >= 0) catcur_set_column_null(row, uint32_t(tab_list_at));
    if (ext_list_at >= 0) catcur_set_column_null(row, uint32_t(ext_list_at));
}

// ---- the catalog start ----

int cat_catalog_start(Database *db) {
    // 1. The built-in definitions of ISYSTAB and ISYSTABCOL.
    for (uint32_t id = 1; id <= 2; ++id) {
        TableDef *def = cat_builtin_table(db, 0, id, TABLE_TYPE_BASE, nullptr, CAT_SYSTAB_FIRST_PAGE + id - 1,
                                          id == 1 ? 1 : 0, 0, 1);
        if (!def) {
            say(std::string("The catalog cannot be started: no definition of ") + cat_system_table_name(id));
            return 0;
        }
        // A new database's catalog grows from these pages: their values
        // are live. An existing one's are read from its catalog (step 4).
        if (def->layout && !db->being_created) def->layout->builtin_values = 1;
        cat_table_pin_catalog(def);
        def->Release();
    }
    // DUMMY, which every database has, and the index loading's binder of
    // foreign keys and loader of referencing keys.
    if (TableDef *dummy = cat_builtin_dummy(db)) {
        dummy->Release();
    } else {
        say("The catalog cannot be started: no definition of DUMMY");
        return 0;
    }
    cat_index_loading_install();
    // 2. A new database: the two tables' columns from the script.
    if (db->being_created) {
        if (!script_run_file("boottabs.sql", boottabs_callback, db)) return 0;
        for (uint32_t id = 1; id <= 2; ++id)
            if (!db->catalog.pinned[id]->columns) {
                say(std::string("The script 'boottabs.sql' does not define ") + cat_system_table_name(id));
                return 0;
            }
        // ISYSTABCOL's key, kept by every row written from here on.
        if (!cat_bootstrap_tabcol_index(db)) {
            say("The catalog cannot be started: the key of ISYSTABCOL cannot be made");
            return 0;
        }
        cat_clear_id_counters(db);
        return 1;
    }
    // 3. An existing database: the columns of both tables.
    uint32_t total = 0;
    if (!cat_bootstrap_columns(db, &total)) return 0;
    cat_clear_id_counters(db);

    // 4. The definitions of tables 0 to 2 from their ISYSTAB rows.
    {
        a_cat_scanner *s = cat_scan_open(db->catalog.pinned[1], nullptr);
        std::set<uint32_t> seen;
        for (int more = cat_scan_first(s); more && seen.size() < 3; more = cat_scan_next(s)) {
            a_catalog_cursor *row = cat_scan_row(s);
            const uint32_t id = catcur_get_int(row, 0);
            if (id > 2 || seen.count(id)) continue;
            seen.insert(id);
            bool lost = false;
            int status = CAT_ST_OK;
            TableDef *def = cat_table_build(db, row, &lost, SERVER_TYPE_LOCAL, false, &status);
            if (!def) continue;
            def->catalog_row = cat_scan_row_id(s);
            cat_table_publish(def);
            def->Release();
            if (id == 1) db->catalog.state_bits |= CAT_STATE_CATALOG_OPEN;
        }
        cat_scan_close(s);
    }
    if (!(db->catalog.state_bits & CAT_STATE_CATALOG_OPEN)) {
        say("The catalog cannot be started: ISYSTAB has no row of its own");
        return 0;
    }
    // 5.
    db->catalog.state_bits |= CAT_STATE_FIRST_ROWS;

    // 6. Their columns: through ISYSTABCOL's key, each loaded definition's
    // rows; without one, one scan of ISYSTABCOL (its rows of tables 0 to 2
    // come first in the scan of a catalog made here, but any order is
    // taken).
    {
        a_physical_index *key = cat_bootstrap_tabcol_index(db);
        a_cat_scanner *s = cat_scan_open(db->catalog.pinned[2], key && key->ref ? key->ref->first : nullptr);
        uint32_t added = 0;
        bool ok = true;
        if (key) {
            for (uint32_t id = 0; id <= 2 && ok; ++id) {
                TableDef *def = cat_table_find_loaded(db, id);
                if (!def) continue;
                for (int more = cat_scan_seek(s, id); more && ok; more = cat_scan_next(s))
                    ok = cat_table_add_column(def, cat_scan_row(s), 0xFFFF, false) != nullptr;
                def->Release();
            }
        } else {
            for (int more = cat_scan_first(s); more && added < total; more = cat_scan_next(s)) {
                a_catalog_cursor *row = cat_scan_row(s);
                const uint32_t id = catcur_get_int(row, 0);
                if (id > 2) continue;
                TableDef *def = cat_table_find_loaded(db, id);
                if (!def) continue;
                if (cat_table_add_column(def, row, 0xFFFF, false)) ++added;
                else ok = false;
                def->Release();
            }
        }
        cat_scan_close(s);
        if (!ok || err_pending()) {
            say("The catalog cannot be started: the columns of its own tables cannot be read");
            return 0;
        }
    }
    // 7. Numbered. ISYSTABCOL's definition takes the key over from the
    // built-in one before that is closed.
    for (uint32_t id = 0; id <= 2; ++id)
        if (TableDef *def = cat_table_find_loaded(db, id)) {
            cat_table_renumber_columns(def);
            const bool keyed = cat_tabcol_take_key(def);
            def->Release();
            if (!keyed) {
                say("The catalog cannot be started: the key of ISYSTABCOL cannot be made");
                return 0;
            }
        }
    // 8. Catalog tables 1 to 7 opened and pinned; one that cannot be opened
    // leaves its place empty.
    for (uint32_t id = 1; id <= 7; ++id) {
        a_request_error_state saved;
        req_save_error(&saved);
        TableDef *def = cat_find_table(db, id, 0x20000, true, false);
        if (def) {
            cat_table_pin_catalog(def);
            def->Release();
        } else if (id <= 2) {
            say(std::string("The catalog cannot be started: ") + cat_system_table_name(id) + " cannot be opened");
            return 0;
        }
        req_restore_error(&saved);
    }
    // 9. Open: the lazy loads may run.
    db->catalog.state_bits |= CAT_STATE_CATALOG_READY;
    // 10. Every loaded definition's indexes; one whose indexes cannot be
    // loaded now is asked again by its first user.
    std::set<TableDef *> asked;
    for (bool again = true; again;) {
        again = false;
        TableIterNoLock walk(db);
        for (TableDef *def = walk.First(); def; def = walk.Next()) {
            if ((def->flags_a & TAB_A_INDEXES_LOADED) || asked.count(def)) continue;
            asked.insert(def);
            cat_table_ensure_indexes_loaded(def);
            again = true;
            break;
        }
    }
    // 11. The id counters.
    cat_refresh_id_counters_after_start(db);
    return 1;
}
