// Index definitions and references (see index_def.h).
#include "engine/catalog/index_def.h"

#include <atomic>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_load.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/table_def.h"
#include "engine/server/name_intern.h"
#include "engine/table/blink.h"
#include "engine/table/table_layout.h"

namespace {
// The dbspace a virtual index without a table answers.
constexpr uint16_t VIRTUAL_NO_DBSPACE = 15;
}  // namespace

// The definition owns its column objects and one reference on its name; the tables, other
// definitions and the reference it points at are left alone. It does not unlink itself from a
// reference's list, so it must be detached before it is deleted.
an_index::~an_index() {
    while (ixcols != nullptr) {
        an_ixcol *n = ixcols->next;
        delete ixcols;
        ixcols = n;
    }
    if (name != nullptr) nametab_release(name);
}

// Counts up to the first empty slot, so a gap would hide every column after it. The bound is
// tested before the slot is read, which lets a full set of 8 end the loop without touching
// columns[8].
uint32_t a_virtual_index::column_count() const {
    uint32_t n = 0;
    while (n < VIRTUAL_INDEX_COLUMNS && columns[n] != nullptr) n++;
    return n;
}

uint32_t cat_index_column_count(const an_index_ref *ref) {
    if (ref != nullptr && ref->is_virtual())
        return ref->virtual_index != nullptr ? ref->virtual_index->column_count() : 0;
    if (ref == nullptr || ref->first == nullptr) return 0;
    return uint32_t(ref->first->columns.size());
}

// The count is 0 for a null reference, a virtual one without its object and a real one without
// definitions, so this one test also guards the dereferences below.
a_column_def *cat_index_column(const an_index_ref *ref, uint32_t n) {
    if (n >= cat_index_column_count(ref)) return nullptr;
    if (ref->is_virtual()) return ref->virtual_index->columns[n];
    return ref->first->columns[n].column;
}

// An unordered virtual column answers ascending, since only VIRTUAL_ORDER_DESC counts as
// descending. The slot bound has to come before the order word is read, because n is not checked
// earlier on this path.
bool cat_index_column_ascending(const an_index_ref *ref, uint32_t n) {
    if (ref != nullptr && ref->is_virtual())
        return ref->virtual_index == nullptr || n >= VIRTUAL_INDEX_COLUMNS ||
               ref->virtual_index->order[n] != VIRTUAL_ORDER_DESC;
    if (n >= cat_index_column_count(ref)) return true;
    // The first definition answers for the whole reference, as its definitions share one physical
    // index.
    return ref->first->columns[n].ascending();
}

TableDef *cat_index_table(const an_index_ref *ref) {
    return ref != nullptr && ref->first != nullptr ? ref->first->table : nullptr;
}

void cat_index_summarise_flags(an_index_ref *ref) {
    // Only these bits survive from the old value, because no definition can supply them. All
    // others start clear, so a flag that came from a definition since removed disappears.
    uint8_t f = ref->flags & (INDEX_REF_VIRTUAL | INDEX_REF_KEPT);
    uint8_t f2 = uint8_t((ref->flags2 & INDEX_REF2_RESTRICTING_CHILD) | INDEX_REF2_NULLS);
    // Starts at 1 and is only lowered by a referenceable key whose load bit is clear, so a
    // reference without such keys counts as loaded.
    uint32_t loaded = 1;
    for (const an_index *d = ref->first; d != nullptr; d = d->next) {
        if (d->is_unique()) f |= INDEX_REF_UNIQUE;
        if (d->is_primary()) f |= INDEX_REF_PRIMARY;
        // One definition that refuses NULLs is enough to clear the bit for the whole reference;
        // the other flags work the opposite way, where one definition sets them.
        if (!d->allows_nulls()) f2 &= uint8_t(~INDEX_REF2_NULLS);
        if (d->flags & INDEX_DEF_UNIQUE_IN_EFFECT) f |= INDEX_REF_UNIQUE_IN_EFFECT;
        if (d->is_key()) f |= INDEX_REF_KEY;
        if (d->is_key() && !d->is_foreign()) {
            f |= INDEX_REF_REFERENCEABLE;
            loaded &= d->load_flags & 1u;
        }
        if (d->is_foreign()) f |= INDEX_REF_HAS_FOREIGN;
        // Bit 0 is part of the 0x03 mask: a flags2 of 1 sets both summary bits, a flags2 of 2 sets
        // only the low-bits one.
        if (d->flags2 & 0x03) f2 |= INDEX_REF2_SOME_LOW_BITS;
        if (d->flags2 & 0x01) f2 |= INDEX_REF2_SOME_BIT0;
    }
    ref->flags = f;
    ref->flags2 = f2;
    ref->referencing_loaded = loaded;
}

an_index *cat_index_remove_first(TableDef *table) {
    an_index_ref *ref = table->indexes;
    if (ref == nullptr) return nullptr;
    an_index *def = ref->first;
    if (def != nullptr) {
        // Foreign keys bound across tables are taken apart first: no bound
        // definition outlives what it points at.
        if (def->is_foreign()) cat_fkey_unlink(def);
        else cat_index_clear_referencing(def);
        // The links are cleared so that the caller gets a detached definition, and a null ref also
        // tells cat_index_resolve_parent that a foreign key still pointing here must be bound
        // again.
        ref->first = def->next;
        def->next = nullptr;
        def->ref = nullptr;
        cat_index_summarise_flags(ref);
    }
    // Also true for a reference that had no definitions to begin with: it is unlinked and freed as
    // well, and null is answered. Otherwise the reference stays first and the next call takes its
    // next definition.
    if (ref->first == nullptr) {
        table->indexes = ref->next;
        delete ref->physical;
        delete ref;
    }
    return def;
}

// Only this reference's list is searched for the definition. One that sits on another reference
// must be taken off there first, since its next link is overwritten here.
void cat_index_attach(an_index_ref *ref, an_index *def) {
    // Attaching a definition already on the list places it again by its
    // rank (its kind may have changed since).
    for (an_index **p = &ref->first; *p != nullptr; p = &(*p)->next)
        if (*p == def) {
            *p = def->next;
            break;
        }
    // Passing equal ranks keeps the order of attachment among them: attaching a new rank 10 to a
    // list of ranks 10, 20 gives 10, new 10, 20. The list head matters, because names, columns and
    // directions are answered from it.
    an_index **at = &ref->first;
    while (*at != nullptr && (*at)->rank <= def->rank) at = &(*at)->next;
    def->next = *at;
    *at = def;
    def->ref = ref;
    cat_index_summarise_flags(ref);
}

namespace {
const char *name_text(const InternedName *n) { return n != nullptr ? n->text : nullptr; }

// Without a name object the text is rebuilt on every call, and the pointer returned is into
// name_buffer, so it holds only until the next call for the same virtual index or the end of that
// object. Each column leaves a comma behind it: table t with a ascending and b descending gives
// "t.a,b desc,".
const char *virtual_name(a_virtual_index *v) {
    if (v->name != nullptr) return v->name->text;
    std::string &b = v->name_buffer;
    b.clear();
    const TableDef *t = v->columns[0] != nullptr ? v->columns[0]->table : nullptr;
    if (t != nullptr && t->name != nullptr) b = t->name->text;
    b += '.';
    for (uint32_t i = 0; i < v->column_count(); i++) {
        b += v->columns[i]->name();
        b += v->order[i] == VIRTUAL_ORDER_DESC ? " desc," : ",";
    }
    return b.c_str();
}
}  // namespace

const char *cat_index_name(an_index_ref *ref) {
    if (ref == nullptr) return nullptr;
    if (ref->is_virtual()) return ref->virtual_index != nullptr ? virtual_name(ref->virtual_index) : nullptr;
    return ref->first != nullptr ? cat_index_def_name(ref->first) : nullptr;
}

const char *cat_index_def_name(const an_index *def) { return name_text(def->name); }

// The new reference is taken before the old one is dropped, so setting the name a definition
// already holds cannot release its last reference in between.
void cat_index_set_name(an_index *def, InternedName *name) {
    if (name != nullptr) nametab_add_ref(name);
    if (def->name != nullptr) nametab_release(def->name);
    def->name = name;
}

bool cat_index_contains_column(const an_index *def, const a_column_def *column) {
    for (const an_index_column &c : def->columns)
        if (c.column == column) return true;
    return false;
}

const an_index_column *cat_index_next_column(const an_index *def, uint32_t *position) {
    if (*position >= def->columns.size()) return nullptr;
    return &def->columns[(*position)++];
}

namespace {
// Id 0 stands for a key column without a column definition, which is why the callers below can
// also use 0 for "none".
uint32_t id_of(const an_index_column &c) { return c.column != nullptr ? c.column->column_id() : 0; }
}  // namespace

// With column ids 5, 9, 2 the walk goes 0 to 5, 5 to 9, 9 to 2, and 2 to 0. The loop stops one
// short of the end, so the last column and an id that is not in the key both answer 0. If an id
// occurs twice, the first occurrence decides.
uint32_t cat_index_next_column_id(const an_index *def, uint32_t column_id) {
    const an_index_column_vector &cols = def->columns;
    if (column_id == 0) return cols.empty() ? 0 : id_of(cols[0]);
    for (size_t i = 0; i + 1 < cols.size(); i++)
        if (id_of(cols[i]) == column_id) return id_of(cols[i + 1]);
    return 0;
}

bool cat_index_same_columns(const an_index *def, const an_index_column_spec *columns, uint32_t count) {
    if (def->columns.size() != count) return false;
    for (uint32_t i = 0; i < count; i++) {
        const an_index_column &c = def->columns[i];
        if (id_of(c) != columns[i].column_id || (c.ascending() ? 'A' : 'D') != columns[i].order) return false;
    }
    return true;
}

// Columns are compared by pointer. At the same position directions are ignored, so x ascending
// matches x descending there. Across positions one side must be unordered: (x, y) against (y, x)
// fails when all are ascending, but matches when the columns of a are unordered.
bool cat_index_same_virtual_columns(const an_index_ref *a, const an_index_ref *b) {
    if (!a->is_virtual() || !b->is_virtual() || !a->virtual_index || !b->virtual_index) return false;
    const a_virtual_index &va = *a->virtual_index, &vb = *b->virtual_index;
    uint32_t n = va.column_count();
    if (va.unique != vb.unique || n != vb.column_count()) return false;
    for (uint32_t i = 0; i < n; i++) {
        bool found = false;
        for (uint32_t j = 0; j < n && !found; j++)
            found = va.columns[i] == vb.columns[j] &&
                    (i == j || va.order[i] == VIRTUAL_ORDER_UNORDERED || vb.order[j] == VIRTUAL_ORDER_UNORDERED);
        if (!found) return false;
    }
    return true;
}

// The physical index is shared by all definitions of the reference, so its table changes for them
// too, while their own table pointers stay as they were.
void cat_index_set_table(an_index *def, TableDef *table) {
    def->table = table;
    if (def->ref != nullptr && def->ref->physical != nullptr) def->ref->physical->table = table;
}

// The reference must not be null, unlike in the column functions above. A real reference without a
// physical index answers -1, which no virtual default uses.
int32_t cat_index_level_estimate(const an_index_ref *ref) {
    if (ref->is_virtual()) return ref->virtual_index != nullptr ? ref->virtual_index->levels : 1;
    return ref->physical != nullptr ? ref->physical->current.depth.load() : -1;
}

float cat_index_page_estimate(const an_index_ref *ref) {
    if (ref->is_virtual()) return ref->virtual_index != nullptr ? ref->virtual_index->estimate : 1.0f;
    return ref->physical != nullptr ? float(ref->physical->current.leaf_page_count.load()) : -1.0f;
}

uint16_t cat_index_dbspace(const an_index_ref *ref) {
    if (ref->is_virtual()) {
        const a_virtual_index *v = ref->virtual_index;
        if (v == nullptr || v->columns[0] == nullptr || v->columns[0]->table == nullptr) return VIRTUAL_NO_DBSPACE;
        return v->columns[0]->table->dbspace;
    }
    return ref->physical != nullptr ? ref->physical->dbspace : VIRTUAL_NO_DBSPACE;
}

// A definition without a table or layout answers 0.0, the same as an empty table.
double cat_index_table_row_count(const an_index *def) {
    const TableDef *t = def->table;
    if (t == nullptr || t->layout == nullptr) return 0.0;
    return double(t->layout->RowCount());
}

// Takes a snapshot: later changes to the definition's number or columns do not reach the object.
// The position must be below the column count, as it is used unchecked.
an_ixcol::an_ixcol(an_index *d, uint32_t pos)
    : def(d),
      table_id_(d->table != nullptr ? d->table->table_id : 0),
      index_number_(d->index_number),
      position_(pos),
      column_id_(d->columns[pos].column != nullptr ? d->columns[pos].column->column_id() : 0),
      ascending_(d->columns[pos].ascending()) {}

// Can be called again after columns were added; existing objects are kept, so pointers handed out
// earlier stay valid.
void cat_index_build_column_objects(an_index *def) {
    an_ixcol **tail = &def->ixcols;
    while (*tail != nullptr) tail = &(*tail)->next;
    for (uint32_t pos = 0; pos < def->columns.size(); pos++) {
        const uint32_t id = def->columns[pos].column != nullptr ? def->columns[pos].column->column_id() : 0;
        bool there = false;
        // Id and position must both match. A column that has moved to another position gets a new
        // object, and the one for its old position remains in the list.
        for (an_ixcol *o = def->ixcols; o != nullptr && !there; o = o->next)
            there = o->column_id() == id && o->position() == pos;
        if (there) continue;
        *tail = new an_ixcol(def, pos);
        tail = &(*tail)->next;
    }
}

// The cursor becomes null at the end, so one more call after a null answer starts again from the
// first object.
an_ixcol *cat_index_next_column_object(const an_index *def, an_ixcol **cursor) {
    *cursor = *cursor == nullptr ? def->ixcols : (*cursor)->next;
    return *cursor;
}

// ---- keys of one definition, foreign keys and inserts ----

void cat_index_mark_unique_column(an_index *def) {
    // A key of several columns is skipped because uniqueness of the combination says nothing about
    // one column alone.
    if (def->is_unique() && def->columns.size() == 1 && def->columns[0].column != nullptr)
        def->columns[0].column->flags_a |= COL_A_UNIQUE_KEY;
}

// Tests the same conditions as the marking, so it must run while the definition is still unique
// and has its single column; after either changes, the flag would be left set.
void cat_index_unmark_unique_column(an_index *def) {
    if (def->is_unique() && def->columns.size() == 1 && def->columns[0].column != nullptr)
        def->columns[0].column->flags_a &= uint8_t(~COL_A_UNIQUE_KEY);
}

// The position pointer may be null when only the yes or no answer is wanted.
bool cat_index_any_column_flagged(const an_index *def, uint32_t *position) {
    for (uint32_t i = 0; i < def->columns.size(); i++) {
        const a_column_def *c = def->columns[i].column;
        if (c != nullptr && (c->flags_a & COL_A_NULLS)) {
            if (position) *position = i;
            return true;
        }
    }
    return false;
}

namespace {
// Both hooks are atomic and are copied to a local before use, so the null test and the call see
// the same function even if another thread installs a new one.
std::atomic<a_fkey_binder> g_fkey_binder{nullptr};
std::atomic<a_referencing_loader> g_referencing_loader{nullptr};
}  // namespace

void cat_set_fkey_binder(a_fkey_binder binder) { g_fkey_binder = binder; }
void cat_set_referencing_loader(a_referencing_loader loader) { g_referencing_loader = loader; }

int cat_index_resolve_parent(an_index *fk, an_index **primary) {
    if (primary) *primary = nullptr;
    if (fk == nullptr || !fk->is_foreign()) return INDEX_ST_NOT_FOREIGN;
    // A binding made earlier is reused only while the referenced definition is still attached to a
    // reference; a detached one falls through to the binder.
    if (fk->primary_def != nullptr && fk->primary_def->ref != nullptr) {
        fk->flags |= INDEX_DEF_PARENT_RESOLVED;
        if (primary) *primary = fk->primary_def;
        return INDEX_ST_OK;
    }
    an_index *found = nullptr;
    const a_fkey_binder binder = g_fkey_binder.load();
    int st = binder != nullptr ? binder(fk, &found) : INDEX_ST_PARENT_UNKNOWN;
    // A binder that reports success but gives no attached definition is treated as a failure,
    // because callers go on to use the parent's ref without testing it.
    if (st == INDEX_ST_OK && (found == nullptr || found->ref == nullptr)) st = INDEX_ST_PARENT_UNKNOWN;
    if (st != INDEX_ST_OK) {
        fk->flags &= uint8_t(~INDEX_DEF_PARENT_RESOLVED);
        return st;
    }
    fk->primary_def = found;
    // A referenced table that is already known is kept; only an empty one is filled from the
    // definition found.
    if (fk->primary_table == nullptr) fk->primary_table = found->table;
    fk->flags |= INDEX_DEF_PARENT_RESOLVED;
    if (primary) *primary = found;
    return INDEX_ST_OK;
}

int cat_index_open_fkey_check(a_blink_caller &caller, an_index *fk, const an_index_key &key, bool *missing) {
    *missing = false;
    // Binding happens on first use here, so a foreign key need not be resolved beforehand. On
    // failure its status is passed on, with *missing already false.
    an_index *primary = nullptr;
    const int st = cat_index_resolve_parent(fk, &primary);
    if (st != INDEX_ST_OK) return st;
    a_physical_index *parent = primary->ref->physical;
    if (parent == nullptr) return INDEX_ST_PARENT_UNKNOWN;
    an_index_key parent_key;
    blink_columns_key(key, parent_key);
    // The check runs on the parent's index, so the key has to name the parent's reference and not
    // the child's.
    parent_key.ref = primary->ref;
    return parent->CheckAndHold(caller, fk, parent_key, missing);
}

int cat_index_load_referencing_keys(an_index_ref *ref) {
    bool all = true;
    for (an_index *d = ref->first; d; d = d->next) {
        if (!d->is_key() || d->is_foreign()) continue;
        if (d->load_flags & 0x01) continue;
        // Fetched only when a key is left to load, so a reference whose keys are all loaded, or
        // that has none, succeeds without a loader.
        const a_referencing_loader loader = g_referencing_loader.load();
        if (loader == nullptr) return INDEX_ST_NOT_FOREIGN;
        const int st = loader(d);
        if (st != INDEX_ST_OK) return st;
        // Marked per definition right after its load, so when a later one fails, a repeated call
        // skips those already done.
        d->load_flags |= 0x01;
        all = all && (d->load_flags & 0x01);
    }
    if (all) ref->referencing_loaded = 1;
    return INDEX_ST_OK;
}

int cat_index_call_insert(a_blink_caller &caller, an_index_ref *ref, const an_index_key &key,
                          const an_index **failed) {
    // On this early return *failed is not written, so the caller should set it beforehand if it
    // reads it.
    if (ref == nullptr || ref->physical == nullptr) return INDEX_ST_NOT_FOREIGN;
    return ref->physical->InsertEntry(caller, key, failed);
}
