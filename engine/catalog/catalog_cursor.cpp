// The catalog cursor (see catalog_cursor.h): the scan it builds (an index
// scan bounded by the equal key prefix of the search values, or a table
// scan), the row codec between stored rows and the cursor's value rows, the
// filter every fetch applies, the setters and the row writes that keep the
// table's indexes.
#include "engine/catalog/catalog_cursor.h"

#include <ctype.h>
#include <string.h>

#include <memory>
#include <set>

#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_writer.h"
#include "engine/expr/dfe_domain.h"
#include "engine/parser/parser.h"
#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/store/heap.h"
#include "engine/table/blink.h"
#include "engine/table/blink_scan.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_scan.h"
#include "engine/table/row_writer.h"
#include "engine/txn/worker_bind.h"
#include "engine/values/compare_convert.h"
#include "engine/values/datetime_text.h"
#include "engine/values/row.h"
#include "engine/values/value_cast.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/containers/mem_alloc.h"
#include "utils/etc/collation.h"
#include "utils/messages/err_assertion.h"
#include "utils/streams/ut_stream.h"

namespace {

constexpr int DOMAIN_VARCHAR = 15;
constexpr int DOMAIN_VARBINARY = 22;
constexpr int DOMAIN_TIMESTAMP = 27;
constexpr uint32_t MICROS_PER_SECOND = 1000000;
constexpr uint32_t MINUTES_PER_DAY = 1440;

int domain_of(const a_column_def *c) { return int(c->domain.code); }

std::vector<a_column_def *> columns_of(TableDef *t) { return dml_table_columns(t); }

void set_null(dfv_RowValues *r, unsigned i, int domain) { dml_set_typed_null(r, i, domain); }

// The heap handle cast to a pointer is how the value functions are told which heap to allocate in.
// Values made with it last until catcur_close destroys the heap.
const void *owner_of(const a_catalog_cursor *c) { return reinterpret_cast<const void *>(c->heap); }

dfv_RowValues *typed_null_row(TableDef *t, const void *owner) { return dml_typed_null_row(t, owner); }

using RowDecoder = DmlRowDecoder;

// The column number doubles as the index into the search, new and decoded value rows, which is why
// it can be used on them directly.
uint32_t key_column_position(const a_column_def *c) { return c->column_number(); }

// Null when the index has no physical tree or one that is not a BLink; catcur_choose_index passes
// such an index over, and build_scan falls back to the table scan.
BLink *tree_of(an_index_ref *ref) { return ref ? dynamic_cast<BLink *>(ref->physical) : nullptr; }

constexpr int CLASS_DECIMAL = 9;

// The typed domain a column declares.
void typed_domain_of(const a_column_def *col, a_dfe_domain *out) {
    const int domain = domain_of(col);
    // Decimals are described by precision and scale, other domains by a length, where a declared
    // length of 0 is handed on as -1.
    if (val_class_of_domain(domain) == CLASS_DECIMAL)
        dfe_domain_init_with_options(out, nullptr, domain, col->domain.precision, col->domain.scale, 0);
    else
        dfe_domain_init_with_options(out, nullptr, domain, col->domain.length ? int(col->domain.length) : -1, 0, 0);
}

// Whether every value of the source column fits the target column as it
// is stored: one domain and, for numerics, one precision and scale; for
// strings a long target or a target at least as wide as the source.
bool column_fits(const a_column_def *from, const a_column_def *to) {
    if (domain_of(from) != domain_of(to)) return false;
    a_dfe_domain a, b;
    typed_domain_of(from, &a);
    typed_domain_of(to, &b);
    // For decimals the length field stands for precision and scale together, so numeric(10,2) into
    // numeric(12,2) goes through the cast even though each number would fit.
    if (a.storage_class() == CLASS_DECIMAL) return a.length == b.length;
    if (dtype_is_long(b.domain())) return true;
    // A varchar(20) source fits a varchar(30) target as stored, while 30 into 20 is converted row
    // by row. A long source never counts as fitting a target that is not long.
    return !dtype_is_long(a.domain()) && dfe_domain_max_bytes(b) >= dfe_domain_max_bytes(a);
}

}  // namespace

// The scan a cursor built: the row scan with its walker, the decoder that
// is its consumer, and the bound values an index scan's keys refer to.
class a_catcur_scan {
public:
    a_catcur_scan(TableDef *t, const void *owner) : decoder(t, owner) {}
    // The row scan goes before the bound values because its keys refer to them. The walker is not
    // deleted here, as the row scan owns it.
    ~a_catcur_scan() {
        delete rows;
        delete bounds;
    }
    // Receives each row the scan meets and holds it decoded; the getters and the row filter read
    // from it.
    RowDecoder decoder;
    df_RowScanValues *rows = nullptr;
    BLinkScan *index_walker = nullptr;  // owned by rows
    dfv_RowValues *bounds = nullptr;
    // True while the decoder holds a row the cursor may read. A delete clears it without touching
    // the cursor's current row id.
    bool on_row = false;
    // Rows updated through this scan: an update can move a row's entry
    // ahead of an index scan, which must not meet the row again.
    std::set<uint64_t> updated;
};

namespace {
// Packs page and slot into one key for the set of updated rows: page 5, slot 3 gives 5 * 65536 + 3
// = 327683.
uint64_t rid_word(const a_row_id &rid) { return uint64_t(row_page_id(rid)) << 16 | rid.slot; }
}  // namespace

// ---- opening and closing ----

a_catalog_cursor *catcur_create(TableDef *table, int cancel_check) {
    // The heap is made before the search row, which is allocated on it, and the table gets a
    // reference that catcur_close gives back. All search columns start undefined, meaning no
    // condition; that differs from a defined NULL, which looks for NULL.
    auto *c = new a_catalog_cursor;
    c->table = table;
    c->cancel_check = (cancel_check & 1) != 0;
    val_init(c->range_low);
    val_init(c->range_high);
    heap_create(&c->heap, HEAP_KIND_PLAIN);
    table->AddRef();
    c->search = typed_null_row(table, owner_of(c));
    for (unsigned i = 0; i < c->search->ColumnCount(); i++) c->search->ValuePtr(i)->defined = 0;
    return c;
}

a_catalog_cursor *catcur_open_table(TableDef *table) { return catcur_create(table, 0); }

// Gives a cursor already standing on the row, or null with the cursor freed when the row is not
// there, so a caller has nothing to clean up on failure.
a_catalog_cursor *catcur_open_table_positioned(TableDef *table, const a_row_id &rid, int option1, int option2,
                                               int option3) {
    a_catalog_cursor *c = catcur_open_table(table);
    if (!catcur_position(c, rid, option1, option2, option3)) {
        catcur_free(c);
        return nullptr;
    }
    return c;
}

// The worker's current database is preferred, and the connection's is used when the worker has
// none. With neither the answer is null and no error is raised here, whereas a table that cannot
// be opened leaves an error pending.
a_catalog_cursor *catcur_open(uint32_t table_number) {
    Database *db = wrk_current_database();
    if (db == nullptr) {
        Connection *conn = conn_current();
        db = conn ? conn->database : nullptr;
    }
    if (db == nullptr) return nullptr;
    int status = CAT_ST_OK;
    TableDef *t = cat_open_table(db, &status, table_number, NAME_LOCK_SHARED, false, false);
    if (t == nullptr) {
        if (!err_pending()) err_raise(status, cat_system_table_name(table_number));
        return nullptr;
    }
    a_catalog_cursor *c = catcur_open_table(t);
    t->Release();  // the cursor holds its own
    return c;
}

// The old cursor is gone even when the new open fails, so the caller must replace its pointer with
// the result. Keys, range and chosen index do not carry over.
a_catalog_cursor *catcur_reopen(a_catalog_cursor *c, uint32_t table_number) {
    catcur_free(c);
    return catcur_open(table_number);
}

a_catalog_cursor *catcur_open_positioned(uint32_t table_number, const a_row_id &rid, int option1, int option2,
                                         int option3) {
    a_catalog_cursor *c = catcur_open(table_number);
    if (c == nullptr) return nullptr;
    if (!catcur_position(c, rid, option1, option2, option3)) {
        catcur_free(c);
        return nullptr;
    }
    return c;
}

// The order matters: the scan and the writer go before the value rows they work on, and the heap
// goes last because those rows live on it. The null table marks the cursor as closed, so closing
// again, or freeing after a close, does not release anything twice.
void catcur_close(a_catalog_cursor *c) {
    if (c == nullptr || c->table == nullptr) return;
    delete c->scan;
    c->scan = nullptr;
    delete c->search;
    c->search = nullptr;
    delete c->name_search;
    c->name_search = nullptr;
    dml_writer_free(c->writer);
    c->writer = nullptr;
    delete c->new_values;
    c->new_values = nullptr;
    delete c->copy_values;
    c->copy_values = nullptr;
    c->changed.clear();
    c->long_copies.clear();
    val_release(c->range_low);
    val_release(c->range_high);
    c->table->Release();
    c->table = nullptr;
    heap_destroy(&c->heap);
}

void catcur_free(a_catalog_cursor *c) {
    if (c == nullptr) return;
    catcur_close(c);
    delete c;
}

// ---- search values, index, filters ----

void catcur_set_key_value(a_catalog_cursor *c, uint32_t n, const a_value &v) {
    // Keys belong before the first fetch. The index bounds are built from them once, while the row
    // filter reads the search row at every fetch, so a key changed later is tested against rows
    // from the old bounds. The column number is not checked here.
    c->search->SetValue(n, v);
    c->search->ValuePtr(n)->defined = 1;
}

namespace {
// An integer given as words, cut to the column's integer kind without a
// range check; false for a column of any other kind (it gets a NULL of its
// domain).
bool int_words_value(int domain, uint32_t low, uint32_t high, a_value &v) {
    val_init(v);
    switch (val_class_of_domain(domain)) {
    case 1:
    case 2:
        // Both one-byte classes keep the low byte and use domain 2, so 0x1FF becomes 0xFF.
        val_set_data(v, low & 0xFF, 0, 2, false);
        break;
    case 3:
        // The low 16 bits are sign-extended to 32, so 0xFFFF is stored as 0xFFFFFFFF, which is -1.
        val_set_data(v, uintptr_t(uint32_t(int32_t(int16_t(low)))), 0, domain, false);
        break;
    case 4:
        val_set_data(v, low & 0xFFFF, 0, domain, false);
        break;
    case 5:
    case 6:
        // The high word is dropped for 32-bit columns; a 64-bit column below takes both words.
        val_set_data(v, low, 0, domain, false);
        break;
    case 7:
    case 8:
        val_set_data(v, low, high, domain, false);
        break;
    default:
        return false;
    }
    return true;
}
}  // namespace

// A column that is not an integer gets a NULL key instead, so the search then matches rows where
// that column is NULL rather than raising an error.
void catcur_set_key_len(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high) {
    a_value v;
    val_init(v);
    if (!int_words_value(c->search->ColumnDomain(n), low, high, v)) {
        catcur_set_key_null(c, n);
        return;
    }
    catcur_set_key_value(c, n, v);
    val_release(v);
}

// The high word is zero, not a sign extension: 0xFFFFFFFF on a 64-bit column looks for 4294967295
// and not for -1. Negative 64-bit keys need catcur_set_key_len with both words.
void catcur_set_key(a_catalog_cursor *c, uint32_t n, uint32_t word) { catcur_set_key_len(c, n, word, 0); }

void catcur_set_key_string(a_catalog_cursor *c, uint32_t n, const char *text) {
    a_value v;
    val_init(v);
    val_set_bytes(v, DOMAIN_VARCHAR, owner_of(c), reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)));
    catcur_set_key_value(c, n, v);
    val_release(v);
}

void catcur_set_key_null(a_catalog_cursor *c, uint32_t n) {
    set_null(c->search, n, c->search->ColumnDomain(n));
}

// Sets a key to be compared as a name. Where names have a collation of their own, the key goes
// into a second row that names_pass checks after the ordinary keys; it takes no part in choosing
// an index or bounding the scan, so by itself it leads to a walk over the whole table.
void catcur_set_key_string_conv(a_catalog_cursor *c, uint32_t n, const char *text) {
    Connection *conn = conn_current();
    // One collation for names and characters: the plain search compares
    // alike.
    if (conn == nullptr || conn->name_collation == conn->text_collation) {
        catcur_set_key_string(c, n, text);
        return;
    }
    if (c->name_search == nullptr) {
        // Made on first use, with its columns undefined, so names_pass tests just those that were
        // given a name key.
        c->name_search = typed_null_row(c->table, owner_of(c));
        for (unsigned i = 0; i < c->name_search->ColumnCount(); i++) c->name_search->ValuePtr(i)->defined = 0;
    }
    a_value v;
    val_init(v);
    val_set_bytes(v, DOMAIN_VARCHAR, owner_of(c), reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)));
    c->name_search->SetValue(n, v);
    c->name_search->ValuePtr(n)->defined = 1;
    val_release(v);
}

// Takes the first primary index found on a ref that is not virtual. A table without one leaves the
// cursor's index as it was, and the first fetch then makes its own choice. Like the other index
// setters it has to come before the scan is built.
void catcur_use_primary_key(a_catalog_cursor *c) {
    for (an_index_ref *ref = c->table->indexes; ref != nullptr; ref = ref->next) {
        if (ref->is_virtual() || ref->first == nullptr) continue;
        for (an_index *d = ref->first; d != nullptr; d = d->next) {
            if (!d->is_primary()) continue;
            catcur_use_index(c, d, 0);
            return;
        }
    }
}

// Reverses the walk for exactly 1; any other value clears the flag. The flag is read when the scan
// is built, so a change after the first fetch has no effect on that scan.
void catcur_use_index(a_catalog_cursor *c, an_index *index, int reverse) {
    c->index = index;
    if (reverse == 1)
        c->flags |= CATCUR_REVERSE;
    else
        c->flags &= uint8_t(~CATCUR_REVERSE);
}

// Looks for an index whose leading columns are the given ones in the given order; it may have
// further columns. The first match wins, and when there is none the cursor is left unchanged and 0
// is returned.
int catcur_use_index_on(a_catalog_cursor *c, uint32_t count, const uint32_t *columns, int ascending) {
    for (an_index_ref *ref = c->table->indexes; ref != nullptr; ref = ref->next) {
        if (ref->is_virtual() || ref->first == nullptr) continue;
        an_index *d = ref->first;
        if (d->columns.size() < count) continue;
        bool match = true;
        for (uint32_t i = 0; i < count && match; i++)
            match = d->columns[i].column != nullptr && key_column_position(d->columns[i].column) == columns[i];
        if (!match) continue;
        const bool first_ascending = d->columns.empty() || d->columns[0].ascending();
        // Only the first column's direction decides. An index that starts descending, asked for in
        // ascending order, is walked in reverse; when both agree it is walked forward.
        catcur_use_index(c, d, first_ascending != (ascending == 1) ? 1 : 0);
        return 1;
    }
    return 0;
}

int catcur_use_index_on1(a_catalog_cursor *c, uint32_t column, int ascending) {
    return catcur_use_index_on(c, 1, &column, ascending);
}

int catcur_use_index_on2(a_catalog_cursor *c, uint32_t column_a, uint32_t column_b, int ascending) {
    const uint32_t columns[2] = {column_a, column_b};
    return catcur_use_index_on(c, 2, columns, ascending);
}

// The range is a filter on each row and does not bound the index scan. Each mask lists the
// comparison results that pass, so a low mask with the equal bit lets in a value equal to the low
// limit, and without it that value is left out.
void catcur_set_range(a_catalog_cursor *c, const a_catcur_range &range) {
    c->range_column = range.column;
    val_release(c->range_low);
    val_release(c->range_high);
    val_assign(c->range_low, range.low);
    val_assign(c->range_high, range.high);
    c->low_mask = range.low_mask;
    c->high_mask = range.high_mask;
    c->flags |= CATCUR_RANGE;
}

int catcur_set_range_int64(a_catalog_cursor *c, const a_column_def *column, int64_t low, uint8_t low_mask,
                           int64_t high, uint8_t high_mask) {
    const int domain = column ? domain_of(column) : 0;
    const int cls = val_class_of_domain(domain);
    // Only the integer classes 1 to 8 can take this range; for others the cursor keeps whatever
    // filter it had.
    if (column == nullptr || cls < 1 || cls > 8) return 0;
    a_catcur_range r;
    r.column = column->column_number();
    // Both limits are initialised before either is set, because the second conversion is skipped
    // when the first fails and both are released at the end.
    val_init(r.low);
    val_init(r.high);
    // One limit that the column's domain cannot hold refuses the whole range. The caller gets 0
    // and must not assume that rows are being filtered.
    const bool fits = val_set_int64(r.low, domain, low, owner_of(c)) && val_set_int64(r.high, domain, high, owner_of(c));
    if (fits) {
        r.low_mask = low_mask;
        r.high_mask = high_mask;
        catcur_set_range(c, r);
    }
    val_release(r.low);
    val_release(r.high);
    return fits ? 1 : 0;
}

int catcur_set_range_int64_at(a_catalog_cursor *c, uint32_t n, int64_t low, uint8_t low_mask, int64_t high,
                              uint8_t high_mask) {
    const std::vector<a_column_def *> cols = columns_of(c->table);
    if (n >= cols.size()) return 0;
    return catcur_set_range_int64(c, cols[n], low, low_mask, high, high_mask);
}

// Counts the rows fetches return, not the rows the scan meets; low 5 with high 0 stops after five.
// Zero means no limit.
void catcur_set_limit(a_catalog_cursor *c, uint32_t low, uint32_t high) { c->limit = uint64_t(high) << 32 | low; }
void catcur_clear_scan_option1(a_catalog_cursor *c) { c->flags &= uint8_t(~CATCUR_OPTION1); }
void catcur_clear_scan_option3(a_catalog_cursor *c) { c->flags &= uint8_t(~CATCUR_OPTION3); }

// Picks the index with the longest leading run of columns that have non-NULL keys, and among
// equals the one with fewer columns. With keys on columns 0 and 1, an index (0,1) is taken at
// once, (0,1,2) is the next best and (1) comes last. Null means that no index starts with a keyed
// column, and the cursor scans the table.
an_index *catcur_choose_index(TableDef *table, const dfv_RowValues &search) {
    uint32_t defined = 0;
    for (unsigned i = 0; i < search.ColumnCount(); i++)
        if (search.IsDefined(i) && !search.IsNull(i)) defined++;
    an_index *best = nullptr;
    uint32_t best_count = 0;
    for (an_index_ref *ref = table->indexes; ref != nullptr; ref = ref->next) {
        if (ref->is_virtual() || ref->first == nullptr || tree_of(ref) == nullptr) continue;
        an_index *d = ref->first;
        uint32_t count = 0;
        for (const an_index_column &ic : d->columns) {
            const unsigned n = ic.column ? key_column_position(ic.column) : ~0u;
            if (n >= search.ColumnCount() || !search.IsDefined(n) || search.IsNull(n)) break;
            count++;
        }
        if (count == 0) continue;
        // Nothing can do better: each key is used and the index has no column beyond them.
        if (count == defined && count == d->columns.size()) return d;
        // `best` is still null at the first candidate, but count is then above best_count, so the
        // second test, which reads it, is not reached.
        if (count > best_count || (count == best_count && d->columns.size() < best->columns.size())) {
            best = d;
            best_count = count;
        }
    }
    return best;
}

// ---- the scan ----

namespace {

// Links the scan to its decoder and turns the cursor's flags into the scan's direction and
// options. Deleted rows are skipped, and cancelling is polled only if the cursor was created for
// it.
a_scan_definition scan_definition(a_catalog_cursor *c, a_catcur_scan *s) {
    a_scan_definition d;
    d.table = c->table;
    d.consumer = &s->decoder;
    d.direction = (c->flags & CATCUR_REVERSE) ? -1 : 1;
    d.flags = SCAN_SKIP_DELETED | (c->cancel_check ? uint32_t(SCAN_POLL_CANCEL) : 0u);
    return d;
}

// Runs on the first fetch, or earlier when a copy writer is made. This is the point where the
// keys, the index and the direction become fixed for the scan.
void build_scan(a_catalog_cursor *c) {
    c->returned = 0;
    if (c->scan != nullptr) return;
    // A choice made through the catcur_use_index functions is kept; the search values decide just
    // when there is none.
    if (c->index == nullptr) c->index = catcur_choose_index(c->table, *c->search);
    auto *s = new a_catcur_scan(c->table, owner_of(c));
    BLink *tree = c->index ? tree_of(c->index->ref) : nullptr;
    if (tree != nullptr) {
        s->index_walker = new BLinkScan(tree, c->table, 0);
        s->rows = new df_RowScanValues(scan_definition(c, s), s->index_walker);
        // With no key on the first index column the bounds stay reset, so the whole index is
        // walked in its order. That is how a cursor used merely for ordering works.
        s->index_walker->ResetBounds();
        // The equal key prefix of the search values bounds the scan.
        std::vector<unsigned> prefix;
        for (const an_index_column &ic : c->index->columns) {
            const unsigned n = ic.column ? key_column_position(ic.column) : ~0u;
            // The prefix ends at the first column without a key. On an index (a,b,c) with keys on
            // a and c only a bounds the scan, and row_passes tests c. A defined NULL stays in the
            // prefix here, although catcur_choose_index does not count it.
            if (n >= c->search->ColumnCount() || !c->search->IsDefined(n)) break;
            prefix.push_back(n);
        }
        if (!prefix.empty()) {
            // The values are kept in the scan object, not in a local, because the index keys refer
            // to them as long as the scan runs.
            s->bounds = dfv_RowValues::NewCleared(owner_of(c), unsigned(prefix.size()));
            for (size_t i = 0; i < prefix.size(); i++) {
                a_value v;
                val_init(v);
                c->search->PeekValue(prefix[i], v);
                s->bounds->SetValue(unsigned(i), v);
            }
            s->index_walker->LowerBound().init(c->index->ref);
            // Lower and upper bound take the same prefix values; the last argument is what sets
            // them apart.
            s->index_walker->LowerBound().build_from_values(*s->bounds, false);
            s->index_walker->UpperBound().init(c->index->ref);
            s->index_walker->UpperBound().build_from_values(*s->bounds, true);
        }
    } else {
        s->rows = row_scan_create(scan_definition(c, s));
    }
    c->scan = s;
    // A new scan has to be opened and then restarted before its first Fetch.
    s->rows->Open();
    s->rows->Restart(1);
}

// One row from the scan in the direction: true with it decoded.
bool scan_row(a_catalog_cursor *c, int direction) {
    // Next readies the decoder for a new row, so Full afterwards speaks of this fetch and not of
    // the row before it.
    a_catcur_scan *s = c->scan;
    s->decoder.Next();
    // The row scan turns the factor into its own direction (backward for
    // a reverse cursor).
    const int st = s->rows->Fetch(direction < 0 ? -1 : 1);
    // Both must hold: the scan reports a row and the decoder has received it whole. Otherwise
    // on_row turns false and catcur_row_values gives null.
    s->on_row = st == SCAN_ROWS && s->decoder.Full();
    return s->on_row;
}

// Names compare under the database's name collation (none: ASCII letters
// without case); two NULLs are equal, one NULL is not.
const UTCollationImplementationBase *names_collation() {
    // The connection's name collation comes before the database's; with neither, compare_names
    // falls back to its own byte loop.
    Connection *conn = conn_current();
    if (conn != nullptr && conn->name_collation != nullptr) return conn->name_collation;
    if (conn != nullptr && conn->database != nullptr) return conn->database->name_collation;
    return nullptr;
}

const uint8_t *contiguous_bytes(a_catalog_cursor *c, a_value &v, uint32_t length, bool terminated);

int compare_names(const uint8_t *a, uint32_t la, const uint8_t *b, uint32_t lb) {
    if (const UTCollationImplementationBase *coll = names_collation()) return coll->CompareSized(a, la, b, lb);
    for (uint32_t i = 0;; i++) {
        // The end of a name counts as -1, below each byte, so "ab" sorts before "abc". When both
        // names end together the two -1 values are equal and the result is 0.
        const int ca = i < la ? tolower(a[i]) : -1;
        const int cb = i < lb ? tolower(b[i]) : -1;
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca < 0) return 0;
    }
}

// Every name key must match, in addition to the ordinary keys that row_passes has already tested.
bool names_pass(a_catalog_cursor *c, dfv_RowValues *row) {
    for (unsigned i = 0; i < c->name_search->ColumnCount(); i++) {
        if (!c->name_search->IsDefined(i)) continue;
        const bool row_null = row->IsNull(i), want_null = c->name_search->IsNull(i);
        if (row_null || want_null) {
            if (row_null != want_null) return false;
            continue;
        }
        a_value *a = row->ValuePtr(i);
        a_value *b = c->name_search->ValuePtr(i);
        const uint32_t la = val_string_length(*a), lb = val_string_length(*b);
        // Bytes past what one heap piece holds come as the cursor's copies.
        const uint8_t *pa = contiguous_bytes(c, *a, la, false);
        const uint8_t *pb = contiguous_bytes(c, *b, lb, false);
        // A missing pointer with a length above zero means the bytes could not be read, and the
        // row is then left out. An empty name may have no pointer and is still compared.
        if ((pa == nullptr && la) || (pb == nullptr && lb)) return false;
        if (compare_names(pa, la, pb, lb) != 0) return false;
    }
    return true;
}

// Tests all conditions on the decoded row, including keys that already bound the index scan, so
// index and table scans return the same rows. The values are peeked and not released.
bool row_passes(a_catalog_cursor *c) {
    dfv_RowValues *row = c->scan->decoder.row;
    for (unsigned i = 0; i < c->search->ColumnCount(); i++) {
        if (!c->search->IsDefined(i)) continue;
        a_value a, b;
        val_init(a);
        val_init(b);
        row->PeekValue(i, a);
        c->search->PeekValue(i, b);
        // A defined NULL key matches NULL in the row and nothing else; this is how callers search
        // for rows without a value.
        if (a.null || b.null) {
            if (a.null != b.null) return false;
            continue;
        }
        if (val_compare(a, b) != VAL_EQUAL) return false;
    }
    if (c->name_search != nullptr && !names_pass(c, row)) return false;
    if (c->flags & CATCUR_RANGE) {
        a_value v;
        val_init(v);
        row->PeekValue(c->range_column, v);
        // The comparison result is used as a bit. For a value of 7 and a low limit of 5 the row
        // stays if the low mask has the bit for greater, and the high limit is then tested in the
        // same way.
        if (!(val_compare(v, c->range_low) & c->low_mask)) return false;
        if (!(val_compare(v, c->range_high) & c->high_mask)) return false;
    }
    return true;
}

// A copy writer's values: the current row's source columns, each fitted
// to its target column (NULL where a target column has none). False, with
// the conversion's error pending, when a value does not convert.
bool refresh_copy_values(a_catalog_cursor *c) {
    // Without a copy writer, or without a row, there is nothing to fit, which counts as success.
    if (c->copy_values == nullptr || c->scan == nullptr || !c->scan->on_row) return true;
    dfv_RowValues *row = c->scan->decoder.row;
    for (unsigned i = 0; i < c->copy_values->ColumnCount(); i++) {
        const uint32_t n = c->copy_columns[i];
        if (n == CATCUR_NO_COLUMN || n >= row->ColumnCount()) {
            set_null(c->copy_values, i, c->copy_values->ColumnDomain(i));
            continue;
        }
        // A value whose type already fits is handed over as it is, and so is a NULL, which has
        // nothing to convert.
        if (!c->copy_convert[i] || row->IsNull(n)) {
            a_value v;
            val_init(v);
            row->PeekValue(n, v);
            if (v.null) {
                set_null(c->copy_values, i, c->copy_values->ColumnDomain(i));
                continue;
            }
            c->copy_values->SetValue(i, v);
            continue;
        }
        a_value v;
        val_init(v);
        // GetValue is used instead of PeekValue because the cast changes the value in place; the
        // value is released on both ways out.
        row->GetValue(n, v);
        a_dfe_domain target;
        typed_domain_of(c->copy_targets[i], &target);
        if (!val_cast(v, target, owner_of(c), VAL_CONVERT_CHECKED, false)) {
            if (!err_pending()) err_raise(ERR_BAD_VALUE, c->copy_targets[i]->name());
            val_release(v);
            return false;
        }
        c->copy_values->SetValue(i, v);
        val_release(v);
    }
    return true;
}

// Brings the values of the next write up to the row just fetched. Columns given by a setter keep
// their new value and the others follow the row, so one set of changes can be applied to many rows
// without carrying the first row's other columns along.
bool refresh_new_values(a_catalog_cursor *c) {
    if (!refresh_copy_values(c)) return false;
    if (c->new_values == nullptr || c->scan == nullptr || !c->scan->on_row) return true;
    dfv_RowValues *row = c->scan->decoder.row;
    for (unsigned i = 0; i < row->ColumnCount(); i++) {
        if (i < c->changed.size() && c->changed[i]) continue;
        a_value v;
        val_init(v);
        row->PeekValue(i, v);
        c->new_values->SetValue(i, v);
    }
    return true;
}

int fetch(a_catalog_cursor *c, int direction) {
    // Cleared first, so a fetch that returns 0 leaves the cursor on no row that an update or
    // delete would accept.
    c->current.slot = ROW_NO_SLOT;
    c->long_copies.clear();
    if (c->scan == nullptr) build_scan(c);
    // A scan built by catcur_position serves the one requested row, so ordinary fetches on it end
    // at once.
    if (c->flags & CATCUR_POSITIONED) return 0;
    for (;;) {
        // Tested before the scan moves. At the limit the last row therefore stays decoded and
        // readable, though it can no longer be written.
        if (c->limit != 0 && c->returned >= c->limit) return 0;
        if (!scan_row(c, direction)) return 0;
        // An update may have moved the row's index entry ahead of the scan. Without this test the
        // same row could come back, and a loop that keeps raising a key might not end.
        if (c->scan->updated.count(rid_word(c->scan->decoder.current))) continue;
        if (!row_passes(c)) continue;
        // Done after the filter, so only rows that pass are converted. A failed conversion also
        // returns 0, and callers tell it from the end of the rows by the pending error.
        if (!refresh_new_values(c)) return 0;
        c->current = c->scan->decoder.current;
        c->returned++;
        return 1;
    }
}

}  // namespace

int catcur_fetch_next(a_catalog_cursor *c) { return fetch(c, 1); }
int catcur_fetch_prev(a_catalog_cursor *c) { return fetch(c, -1); }

// Goes straight to a row by its id. Search keys, range and limit are not applied here, so the row
// is returned even if a fetch would have skipped it.
int catcur_position(a_catalog_cursor *c, const a_row_id &rid, int option1, int option2, int option3) {
    // Kept in the cursor because the scan is given the address of this field. Positioning again
    // just changes it and restarts the same scan.
    c->requested = rid;
    c->long_copies.clear();
    if (c->scan == nullptr || !(c->flags & CATCUR_POSITIONED)) {
        // An ordinary scan is thrown away together with its place and its record of updated rows;
        // the cursor cannot go back to it.
        delete c->scan;
        auto *s = new a_catcur_scan(c->table, owner_of(c));
        a_scan_definition d = scan_definition(c, s);
        // One row has no order, so a reverse cursor is forced forward here.
        d.direction = 1;
        (void)option1;
        (void)option2;
        (void)option3;
        s->rows = row_scan_create_warp(d, &c->requested);
        c->scan = s;
        s->rows->Open();
        c->flags |= CATCUR_POSITIONED;
    }
    c->scan->rows->Restart(1);
    c->current.slot = ROW_NO_SLOT;
    c->scan->decoder.Next();
    const int st = c->scan->rows->Fetch(1);
    c->scan->on_row = st == SCAN_ROWS && c->scan->decoder.Full();
    if (!c->scan->on_row) return 0;
    const a_row_id got = c->scan->decoder.current;
    // The scan may deliver a row other than the one asked for, so page and slot are compared
    // before it is accepted.
    if (row_page_id(got) != row_page_id(rid) || got.slot != rid.slot) return 0;
    if (!refresh_new_values(c)) return 0;
    c->current = got;
    return 1;
}

a_row_id catcur_current_rowid(const a_catalog_cursor *c) { return c->current; }
uint32_t catcur_column_count(const a_catalog_cursor *c) { return c->search->ColumnCount(); }

// The getters go through this test. It gives null before the first fetch, after the end and after
// a delete.
dfv_RowValues *catcur_row_values(a_catalog_cursor *c) {
    return c->scan != nullptr && c->scan->on_row ? c->scan->decoder.row : nullptr;
}

df_RowScanValues *catcur_table_access(a_catalog_cursor *c) { return c->scan != nullptr ? c->scan->rows : nullptr; }

// Has to be called before the first fetch, since it chooses the index. With an index that starts
// with column n, walked from its high end, the first row that passes holds the answer; otherwise
// all rows are read and compared. The cursor is used up by this, and a result of 0 leaves `out` as
// NULL.
int catcur_max_value(a_catalog_cursor *c, uint32_t n, a_value &out, int *index_used) {
    val_release(out);
    val_init(out);
    out.null = 1;
    const bool had_index = c->index != nullptr;
    const int found = catcur_use_index_on1(c, n, 0);
    // Reports 1 also for an index the caller had chosen before. That index need not be ordered by
    // column n, so the early return below depends on `found` alone.
    if (index_used) *index_used = found || had_index ? 1 : 0;
    if (!catcur_fetch_next(c)) return 0;
    catcur_get_value(c, n, out);
    if (found) return 1;
    while (catcur_fetch_next(c)) {
        a_value v;
        val_init(v);
        c->scan->decoder.row->PeekValue(n, v);
        if (val_compare(out, v) == VAL_LESS) {
            // catcur_get_value begins by initialising its target, so the old maximum has to be
            // released before the call.
            val_release(out);
            catcur_get_value(c, n, out);
        }
    }
    return 1;
}

// ---- getters ----

namespace {
// The value is borrowed from the decoded row and is not released, so it holds while the cursor
// stays there. With no row the caller gets the value just as val_init leaves it.
a_value peek(a_catalog_cursor *c, uint32_t n) {
    a_value v;
    val_init(v);
    dfv_RowValues *row = catcur_row_values(c);
    if (row != nullptr) row->PeekValue(n, v);
    return v;
}
}  // namespace

// `out` is initialised without being released, so a caller reusing a variable releases it first,
// and releases the result when done, as catcur_max_value does.
void catcur_get_value(a_catalog_cursor *c, uint32_t n, a_value &out) {
    dfv_RowValues *row = catcur_row_values(c);
    val_init(out);
    if (row != nullptr) row->GetValue(n, out);
}
int catcur_is_null(a_catalog_cursor *c, uint32_t n) { return peek(c, n).null ? 1 : 0; }
// Returns the low word as it lies, without looking at the column's domain or at NULL. Where NULL
// must be told from a number, the form with a default is the one to use.
uint32_t catcur_get_int(a_catalog_cursor *c, uint32_t n) { return uint32_t(peek(c, n).word0); }
uint32_t catcur_get_int_or(a_catalog_cursor *c, uint32_t n, uint32_t d) {
    const a_value v = peek(c, n);
    return v.null ? d : uint32_t(v.word0);
}
uint8_t catcur_get_byte(a_catalog_cursor *c, uint32_t n) { return uint8_t(peek(c, n).word0); }
int16_t catcur_get_short(a_catalog_cursor *c, uint32_t n) { return int16_t(peek(c, n).word0); }
uint16_t catcur_get_ushort(a_catalog_cursor *c, uint32_t n) { return uint16_t(peek(c, n).word0); }
int64_t catcur_get_int64(a_catalog_cursor *c, uint32_t n) {
    const a_value v = peek(c, n);
    // word1 is the high half: word1 = 1 and word0 = 5 give 4294967301.
    return int64_t(uint64_t(v.word1) << 32 | uint32_t(v.word0));
}
int64_t catcur_get_int64_or(a_catalog_cursor *c, uint32_t n, int64_t d) {
    return catcur_is_null(c, n) ? d : catcur_get_int64(c, n);
}
double catcur_get_double(a_catalog_cursor *c, uint32_t n) {
    const a_value v = peek(c, n);
    // The two words are laid out in memory order and copied as bytes, so no number conversion
    // takes place. catcur_set_column_double does the reverse.
    const uint32_t w[2] = {uint32_t(v.word0), v.word1};
    double x;
    memcpy(&x, w, 8);
    return x;
}
namespace {
// The value's bytes in one piece and NUL-terminated: in place when the
// string holds them so, else a copy the cursor keeps until it moves.
const uint8_t *contiguous_bytes(a_catalog_cursor *c, a_value &v, uint32_t length, bool terminated) {
    if (const uint8_t *p = terminated ? reinterpret_cast<const uint8_t *>(val_get_cstr(v)) : val_get_bytes(v))
        return p;
    a_string *s = val_string(v);
    if (s == nullptr) return nullptr;
    // The extra zero byte is the terminating NUL, so one copy serves both the byte getter and the
    // C string getter.
    std::vector<uint8_t> copy(size_t(length) + 1, 0);
    if (length && dbstr_read(s, 0, copy.data(), length) != length) return nullptr;
    c->long_copies.push_back(std::move(copy));
    // Moving a vector keeps its buffer, so pointers handed out earlier stay good when another copy
    // is added. The next fetch or position call clears them all.
    return c->long_copies.back().data();
}
}  // namespace

// NULL, or no row, gives a null pointer with length 0. The bytes belong to the row or to the
// cursor's copies, so a caller that moves the cursor must copy them first.
const uint8_t *catcur_get_bytes(a_catalog_cursor *c, uint32_t n, uint32_t *length) {
    dfv_RowValues *row = catcur_row_values(c);
    *length = 0;
    if (row == nullptr || row->IsNull(n)) return nullptr;
    a_value *v = row->ValuePtr(n);
    *length = val_string_length(*v);
    return contiguous_bytes(c, *v, *length, false);
}
uint32_t catcur_get_length(a_catalog_cursor *c, uint32_t n) {
    uint32_t length = 0;
    catcur_get_bytes(c, n, &length);
    return length;
}
const char *catcur_get_cstring(a_catalog_cursor *c, uint32_t n) {
    dfv_RowValues *row = catcur_row_values(c);
    if (row == nullptr || row->IsNull(n)) return nullptr;
    a_value *v = row->ValuePtr(n);
    return reinterpret_cast<const char *>(contiguous_bytes(c, *v, val_string_length(*v), true));
}
// Compares exact bytes with no collation, and a NULL column equals no text, not even an empty one.
int catcur_equals(a_catalog_cursor *c, uint32_t n, const char *text, uint32_t length) {
    uint32_t have = 0;
    const uint8_t *bytes = catcur_get_bytes(c, n, &have);
    return bytes != nullptr && have == length && memcmp(bytes, text, length) == 0 ? 1 : 0;
}

// For a value that must outlast the cursor's move or close: the peeked value is copied onto the
// heap of the caller's anchor.
void catcur_get_value_on_heap(a_catalog_cursor *c, uint32_t n, const void *heap_anchor, a_value &out) {
    val_init(out);
    dfv_RowValues *row = catcur_row_values(c);
    if (row == nullptr) return;
    a_value v;
    val_init(v);
    row->PeekValue(n, v);
    val_copy_to_heap(out, v, heap_anchor, false);
}
uint32_t catcur_get_word_or(a_catalog_cursor *c, uint32_t n, uint32_t d) { return catcur_get_int_or(c, n, d); }
uint8_t catcur_get_byte_or(a_catalog_cursor *c, uint32_t n, uint8_t d) {
    return catcur_is_null(c, n) ? d : catcur_get_byte(c, n);
}
int16_t catcur_get_short_or(a_catalog_cursor *c, uint32_t n, int16_t d) {
    return catcur_is_null(c, n) ? d : catcur_get_short(c, n);
}
uint16_t catcur_get_ushort_or(a_catalog_cursor *c, uint32_t n, uint16_t d) {
    return catcur_is_null(c, n) ? d : catcur_get_ushort(c, n);
}
float catcur_get_float(a_catalog_cursor *c, uint32_t n) {
    const uint32_t w = uint32_t(peek(c, n).word0);
    float x;
    memcpy(&x, &w, 4);
    return x;
}
float catcur_get_float_or(a_catalog_cursor *c, uint32_t n, float d) {
    return catcur_is_null(c, n) ? d : catcur_get_float(c, n);
}
double catcur_get_double_or(a_catalog_cursor *c, uint32_t n, double d) {
    return catcur_is_null(c, n) ? d : catcur_get_double(c, n);
}
int64_t catcur_get_int64_conv_or(a_catalog_cursor *c, uint32_t n, int64_t d) {
    return val_get_int64_or(peek(c, n), d);
}
a_catcur_pair catcur_get_pair(a_catalog_cursor *c, uint32_t n) {
    const a_value v = peek(c, n);
    return a_catcur_pair{uint32_t(v.word0), v.word1};
}
a_catcur_pair catcur_get_pair_or(a_catalog_cursor *c, uint32_t n, a_catcur_pair d) {
    return catcur_is_null(c, n) ? d : catcur_get_pair(c, n);
}
a_row_id catcur_get_rowid(a_catalog_cursor *c, uint32_t n) {
    const a_value v = peek(c, n);
    // word1 holds two 16-bit fields, with the slot in the upper half: 0x00030001 gives 1 for the
    // middle field and slot 3.
    return a_row_id{uint32_t(v.word0), uint16_t(v.word1 & 0xFFFF), uint16_t(v.word1 >> 16)};
}
a_row_id catcur_get_rowid_or(a_catalog_cursor *c, uint32_t n, const a_row_id &d) {
    return catcur_is_null(c, n) ? d : catcur_get_rowid(c, n);
}
// No reference is added here, so the string is the row's own. A caller that keeps it past the row
// needs a reference of its own.
a_string *catcur_get_string(a_catalog_cursor *c, uint32_t n) {
    const a_value v = peek(c, n);
    return v.null ? nullptr : val_string(v);
}
a_string *catcur_get_string_or(a_catalog_cursor *c, uint32_t n, a_string *d) {
    return catcur_is_null(c, n) ? d : catcur_get_string(c, n);
}
char *catcur_get_cstring_private(a_catalog_cursor *c, uint32_t n) {
    dfv_RowValues *row = catcur_row_values(c);
    if (row == nullptr || row->IsNull(n)) return nullptr;
    return row->ColumnPrivateCString(n);
}
char *catcur_get_text_ptr(a_catalog_cursor *c, uint32_t n) {
    dfv_RowValues *row = catcur_row_values(c);
    if (row == nullptr || row->IsNull(n)) return nullptr;
    return row->ColumnDupCString(n);
}
char *catcur_get_text_malloc(a_catalog_cursor *c, uint32_t n) {
    dfv_RowValues *row = catcur_row_values(c);
    if (row == nullptr || row->IsNull(n)) return nullptr;
    return row->ColumnDupCStringSys(n);
}
uint8_t catcur_get_flag(a_catalog_cursor *c, uint32_t n) {
    dfv_RowValues *row = catcur_row_values(c);
    if (row == nullptr || row->IsNull(n)) return 0;
    return row->ColumnFirstByte(n);
}
// Folds letter case byte by byte and needs equal lengths; the name collation plays no part. The
// cast to unsigned char is needed because tolower is undefined for negative values other than EOF.
int catcur_equals_nocase(a_catalog_cursor *c, uint32_t n, const char *text, uint32_t length) {
    uint32_t have = 0;
    const uint8_t *bytes = catcur_get_bytes(c, n, &have);
    if (bytes == nullptr || have != length) return 0;
    for (uint32_t i = 0; i < length; i++)
        if (tolower(bytes[i]) != tolower(static_cast<unsigned char>(text[i]))) return 0;
    return 1;
}
InternedName *catcur_get_value_ref(a_catalog_cursor *c, uint32_t n) {
    dfv_RowValues *row = catcur_row_values(c);
    if (row == nullptr || row->IsNull(n)) return nullptr;
    return row->ColumnInternName(n);
}
// Empties the decoded row while the cursor goes on standing on it; the stored row is untouched. If
// the new values are first prepared after this, columns that no setter fills are written as NULL.
void catcur_clear_row(a_catalog_cursor *c) {
    dfv_RowValues *row = catcur_row_values(c);
    if (row == nullptr) return;
    for (unsigned i = 0; i < row->ColumnCount(); i++) set_null(row, i, row->ColumnDomain(i));
}

// ---- setters ----

namespace {
// Runs once, on the first setter or write. On a row, the new values start as that row's; otherwise
// they start as NULLs. They are not reset after a write, so a second insert on the same cursor
// repeats each column that was not set again.
void prepare_writer(a_catalog_cursor *c) {
    if (c->new_values != nullptr) return;
    c->new_values = typed_null_row(c->table, owner_of(c));
    c->changed.assign(c->new_values->ColumnCount(), 0);
    refresh_new_values(c);
}
}  // namespace

void catcur_set_column(a_catalog_cursor *c, uint32_t n, const a_value &v) {
    prepare_writer(c);
    // The mark keeps refresh_new_values from replacing this value with the next row's. It stays
    // until the cursor closes.
    c->changed[n] = 1;
    c->new_values->SetValue(n, v);
}

void catcur_set_column_data(a_catalog_cursor *c, uint32_t n, uint32_t word) {
    a_value v;
    val_init(v);
    if (!int_words_value(c->search->ColumnDomain(n), word, 0, v)) {
        catcur_set_column_null(c, n);
        return;
    }
    catcur_set_column(c, n, v);
}

namespace {

// An integer goes into an integer column in the column's own domain, so the
// index keys it makes are those a search in that domain builds; into any
// other column, or when the column's class cannot hold it, it keeps the
// domain the setter gives (fallback).
void set_column_integer(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high, int fallback) {
    const int domain = c->search->ColumnDomain(n);
    const int cls = val_class_of_domain(domain);
    // True when the high word is the sign extension of the low one. -1 is 0xFFFFFFFF in both words
    // and fits; 2147483648 is 0x80000000 with a zero high word, does not fit, and goes on in the
    // fallback domain.
    const bool fits32 = high == ((low & 0x80000000u) ? 0xFFFFFFFFu : 0u);
    a_value x;
    if ((cls == 7 || cls == 8 || ((cls == 5 || cls == 6) && fits32)) && int_words_value(domain, low, high, x)) {
        catcur_set_column(c, n, x);
        return;
    }
    val_init(x);
    if (fallback == 5)
        val_set_data(x, uintptr_t(low), 0, 5, false);
    else
        val_set_data(x, low, high, 7, false);
    catcur_set_column(c, n, x);
}

}  // namespace

void catcur_set_column_int(a_catalog_cursor *c, uint32_t n, int32_t v) {
    // The high word repeats the sign, so a negative number keeps its value in a 64-bit column.
    set_column_integer(c, n, uint32_t(v), v < 0 ? 0xFFFFFFFFu : 0u, 5);
}

void catcur_set_column_bigint(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high) {
    set_column_integer(c, n, low, high, 7);
}

// The value is made as varchar whatever the column declares. The length is given, so the bytes may
// contain a NUL; catcur_set_column_string stops at the first one.
void catcur_set_column_string_len(a_catalog_cursor *c, uint32_t n, const uint8_t *bytes, uint32_t length) {
    a_value v;
    val_init(v);
    val_set_bytes(v, DOMAIN_VARCHAR, owner_of(c), bytes, length);
    catcur_set_column(c, n, v);
    val_release(v);
}

void catcur_set_column_string(a_catalog_cursor *c, uint32_t n, const char *text) {
    catcur_set_column_string_len(c, n, reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)));
}

int catcur_set_column_bytes(a_catalog_cursor *c, uint32_t n, const uint8_t *bytes, uint32_t length) {
    // A length is never cut to fit: one the column cannot hold is refused.
    std::vector<a_column_def *> cols = columns_of(c->table);
    // A declared length of 0 sets no limit of its own, which leaves CATCUR_MAX_BYTES as the one
    // that counts.
    const uint32_t declared = n < cols.size() ? cols[n]->domain.length : 0;
    if (length > CATCUR_MAX_BYTES || (declared != 0 && length > declared)) {
        const std::string text = std::to_string(length) + " bytes";
        err_raise(CATCUR_ST_VALUE_TOO_LONG, text.c_str());
        return 0;
    }
    a_value v;
    val_init(v);
    val_set_bytes(v, DOMAIN_VARBINARY, owner_of(c), bytes, length);
    catcur_set_column(c, n, v);
    val_release(v);
    return 1;
}

void catcur_set_column_numeric(a_catalog_cursor *c, uint32_t n, const uint8_t *packed) {
    const std::vector<a_column_def *> cols = columns_of(c->table);
    // The first byte gives the size: packed[0] = 3 means 5 bytes are copied, so the caller must
    // supply packed[0] + 2 of them.
    a_numeric_buffer *nb = eval_new_numeric_buffer(owner_of(c), int(packed[0]) + 2);
    memcpy(nb->payload, packed, size_t(packed[0]) + 2);
    a_value v;
    val_init(v);
    // A decimal column gets its own precision and scale packed into one number: precision 30 with
    // scale 6 is 30 | 6 << 8 = 1566. For other columns the buffer goes in without them.
    if (n < cols.size() && val_class_of_domain(domain_of(cols[n])) == CLASS_DECIMAL)
        val_set_buffer(v, nb, domain_of(cols[n]),
                       uint16_t(cols[n]->domain.precision | cols[n]->domain.scale << 8));
    else
        val_set_numeric(v, nb);
    catcur_set_column(c, n, v);
    val_release(v);
}

// Tries areas from 16 KB, doubled up to 16 MB, and prints the whole text anew each time. A
// printing error ends it at once, and a text too big for the last area raises the value-too-long
// error; in both cases the column keeps what it had.
int catcur_set_column_statement_text(a_catalog_cursor *c, uint32_t n, const void *root, uint32_t kind,
                                     const pa_UnparseSettings *settings) {
    // The text is printed into an area that grows until the whole text fits.
    for (uint32_t size = 1u << 14; size <= (1u << 24); size <<= 1) {
        std::vector<char> area(size);
        UTBufOStream out(area.data(), size);
        pa_ParseStatus status{};
        const int printed = pa_unparse(&out, nullptr, conn_current(), nullptr, settings, &status, root, kind, false,
                                       false, 0, nullptr);
        if (!printed) {
            err_raise(status.code ? status.code : int(PA_STATUS_UNPARSE_ERROR), status.text);
            return 0;
        }
        // The length must be below the size: an area filled to the brim may have cut the text off,
        // so the next size is tried.
        if (out.Length() < size) {
            catcur_set_column_string_len(c, n, reinterpret_cast<const uint8_t *>(area.data()), out.Length());
            return 1;
        }
    }
    err_raise(CATCUR_ST_VALUE_TOO_LONG, "statement text");
    return 0;
}

void catcur_set_column_null(a_catalog_cursor *c, uint32_t n) {
    prepare_writer(c);
    c->changed[n] = 1;
    set_null(c->new_values, n, c->search->ColumnDomain(n));
}

void catcur_set_column_timestamp(a_catalog_cursor *c, uint32_t n, uint32_t minutes, uint32_t micros) {
    a_timestamp ts{minutes, micros};
    const uint32_t id = c->table->table_id;
    if (id < CATCUR_FIRST_USER_TABLE && id != CATCUR_SYNC_TABLE) {
        // In catalog tables, apart from the sync table, the time is cut to whole seconds: 12345678
        // micros become 12000000. Elsewhere the connection decides the precision, and without a
        // connection the value goes in uncut.
        ts.micros -= ts.micros % MICROS_PER_SECOND;
    } else if (Connection *conn = conn_current()) {
        conn->TruncateTimestamp(&ts);
    }
    a_value v;
    val_init(v);
    val_set_data(v, ts.minutes, ts.micros, DOMAIN_TIMESTAMP, false);
    catcur_set_column(c, n, v);
}

// Converts a value to the column's declared type before setting it. A column number out of range
// returns 0 without raising an error, while a failed conversion leaves one pending; in both cases
// the column is not changed.
int catcur_set_column_cast(a_catalog_cursor *c, uint32_t n, const a_value &v) {
    const std::vector<a_column_def *> cols = columns_of(c->table);
    if (n >= cols.size()) return 0;
    a_value x;
    val_init(x);
    // The cast works in place and the caller's value is const, so a copy on the cursor's heap is
    // converted.
    val_copy_to_heap(x, v, owner_of(c), false);
    a_dfe_domain target;
    typed_domain_of(cols[n], &target);
    const bool ok = val_cast(x, target, owner_of(c), VAL_CONVERT_PLAIN, false);
    if (ok) catcur_set_column(c, n, x);
    else if (!err_pending()) err_raise(ERR_BAD_VALUE, cols[n]->name());
    val_release(x);
    return ok ? 1 : 0;
}

// Takes over the defined columns by position. Undefined ones are left as they are, so a caller can
// change a few columns, and columns beyond the shorter of the two rows are ignored.
void catcur_set_columns_from_row(a_catalog_cursor *c, const dfv_Row &row) {
    prepare_writer(c);
    const unsigned count = std::min(row.ColumnCount(), c->new_values->ColumnCount());
    for (unsigned i = 0; i < count; i++) {
        if (!row.IsDefined(i)) continue;
        a_value v;
        val_init(v);
        row.PeekValue(i, v);
        if (v.null)
            catcur_set_column_null(c, i);
        else
            catcur_set_column(c, i, v);
    }
}

// Cuts the text to max bytes without an error, where row_set_string_limited refuses one that is
// too long.
void catcur_set_column_string_max(a_catalog_cursor *c, uint32_t n, const char *text, uint32_t max) {
    const size_t length = strlen(text);
    catcur_set_column_string_len(c, n, reinterpret_cast<const uint8_t *>(text), uint32_t(length < max ? length : max));
}

int catcur_set_column_string_cast(a_catalog_cursor *c, uint32_t n, const char *text) {
    a_value v;
    val_init(v);
    val_set_bytes(v, DOMAIN_VARCHAR, owner_of(c), reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)));
    const int ok = catcur_set_column_cast(c, n, v);
    val_release(v);
    return ok;
}

void catcur_set_column_string_obj(a_catalog_cursor *c, uint32_t n, a_string *str, int domain) {
    a_value v;
    val_init(v);
    str->refs++;  // the value takes a reference of its own
    val_set_string(v, str, domain);
    catcur_set_column(c, n, v);
    // Gives back the reference taken above, so the caller's own count is the same as before the
    // call.
    val_release(v);
}

namespace {
// The value keeps the domain its setter names, whatever the column declares. The int and bigint
// setters instead use the column's own domain where they can, which index keys depend on.
void set_column_words(a_catalog_cursor *c, uint32_t n, uintptr_t word0, uint32_t word1, int domain) {
    a_value v;
    val_init(v);
    val_set_data(v, word0, word1, domain, false);
    catcur_set_column(c, n, v);
}
}  // namespace

void catcur_set_column_bit(a_catalog_cursor *c, uint32_t n, uint32_t b) { set_column_words(c, n, b & 0xFF, 0, 1); }
void catcur_set_column_byte(a_catalog_cursor *c, uint32_t n, uint32_t b) { set_column_words(c, n, b & 0xFF, 0, 2); }
void catcur_set_column_short(a_catalog_cursor *c, uint32_t n, uint32_t v) {
    // Sign-extended in the same way as a short search key, so 0xFFFE is stored as 0xFFFFFFFE,
    // which is -2.
    set_column_words(c, n, uintptr_t(uint32_t(int32_t(int16_t(v)))), 0, 3);
}
void catcur_set_column_ushort(a_catalog_cursor *c, uint32_t n, uint32_t v) {
    set_column_words(c, n, v & 0xFFFF, 0, 4);
}
void catcur_set_column_uint(a_catalog_cursor *c, uint32_t n, uint32_t v) { set_column_words(c, n, v, 0, 6); }
void catcur_set_column_int64(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high) {
    set_column_words(c, n, low, high, 8);
}
void catcur_set_column_float(a_catalog_cursor *c, uint32_t n, uint32_t bits) { set_column_words(c, n, bits, 0, 11); }
void catcur_set_column_double(a_catalog_cursor *c, uint32_t n, double x) {
    uint32_t w[2];
    memcpy(w, &x, 8);
    set_column_words(c, n, w[0], w[1], 12);
}
void catcur_set_column_date(a_catalog_cursor *c, uint32_t n, uint32_t day) { set_column_words(c, n, day, 0, 26); }
void catcur_set_column_time(a_catalog_cursor *c, uint32_t n, uint32_t word0, uint32_t word1) {
    set_column_words(c, n, word0, word1, 25);
}
void catcur_set_column_rowid(a_catalog_cursor *c, uint32_t n, uint32_t word0, uint32_t word1) {
    set_column_words(c, n, word0, word1, 29);
}

int catcur_set_column_time_text(a_catalog_cursor *c, uint32_t n, const char *text) {
    a_timestamp ts{0, 0};
    if (!conn_parse_timestamp(text, &ts)) return 0;
    // The remainder drops the date: 1500 minutes is one day and 60 minutes, so 60 is stored.
    catcur_set_column_time(c, n, ts.minutes % MINUTES_PER_DAY, 0);
    return 1;
}
void catcur_set_column_timestamp_minutes(a_catalog_cursor *c, uint32_t n, uint32_t minutes) {
    catcur_set_column_timestamp(c, n, minutes, 0);
}
int catcur_set_column_timestamp_text(a_catalog_cursor *c, uint32_t n, const char *text) {
    a_timestamp ts{0, 0};
    // A text that does not parse returns 0 before a setter is called, so the column keeps its
    // earlier value.
    if (!conn_parse_timestamp_exact(text, &ts)) return 0;
    catcur_set_column_timestamp(c, n, ts.minutes, ts.micros);
    return 1;
}
void catcur_set_column_from_time(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high) {
    // The words change places: the high one is the minutes and the low one the micros.
    catcur_set_column_timestamp(c, n, high, low);
}

// ---- writing rows ----

namespace {

// Both tests are needed. At the limit a fetch leaves the last row decoded but clears the current
// id, and a delete clears on_row but leaves the id.
bool stands_on_row(a_catalog_cursor *c) {
    return c->current.slot != ROW_NO_SLOT && c->scan != nullptr && c->scan->on_row;
}

// The cursor stands on the row as it now is.
void show_new_values(a_catalog_cursor *c) {
    // Copies the written values over the decoded row, so the getters answer with the new contents
    // after an update.
    for (unsigned i = 0; i < c->new_values->ColumnCount(); i++) {
        a_value v;
        val_init(v);
        c->new_values->PeekValue(i, v);
        c->scan->decoder.row->SetValue(i, v);
    }
}

}  // namespace

void catcur_prepare_writer(a_catalog_cursor *c, int flag, const DMLRowWriter *other, int use_other) {
    prepare_writer(c);
    // The writer is made once. Settings from `other` are taken over on that first call alone, so
    // they must be passed before the first insert, update or delete on this cursor.
    if (c->writer != nullptr) return;
    // The writer keeps every index of the table: its list is loaded first,
    // and a table whose list cannot be read is not written (its indexes
    // would miss the row).
    if (!cat_table_ensure_indexes_loaded(c->table) && err_pending()) return;
    // The writer is tied to new_values, which the setters and each fetch refill, so one writer
    // serves all later rows. When it could not be made it stays null, and the write functions test
    // for that.
    c->writer = dml_writer_create(owner_of(c), c->table, conn_current(), nullptr, c->new_values);
    dml_writer_prepare(c->writer, 1);
    if (other != nullptr) dml_writer_take_settings(c->writer, other, flag, use_other);
}

int catcur_insert_row(a_catalog_cursor *c, int log, int triggers) {
    catcur_prepare_writer(c, 0, nullptr, 0);
    if (c->writer == nullptr) return 0;
    a_row_id rid{0, 0, ROW_NO_SLOT};
    if (!dml_insert(c->writer, &rid, log, log, triggers, 0, nullptr, nullptr)) return 0;
    // The cursor now names the new row, but the scan does not stand on it. Reading it back needs
    // catcur_position or a fetch.
    c->current = rid;
    return 1;
}

int catcur_store_row(a_catalog_cursor *c, a_row_id *where, int for_index) {
    catcur_prepare_writer(c, 0, nullptr, 0);
    if (c->writer == nullptr) return 0;
    // This way of storing does not go through dml_insert, so completing the row and checking for
    // NULLs are called here, before the image is built.
    if (!dml_complete_row(c->writer) || !dml_check_not_null(c->writer)) return 0;
    DmlValuesImage image(c->table, dml_new_values(c->writer));
    a_row_id rid{0, 0, ROW_NO_SLOT};
    const int st = for_index ? row_store_index_copy(c->table, &image, &rid)
                             : row_store(c->table, &image, nullptr, &rid, nullptr, false, false);
    if (st != ERR_SUCCESS) {
        if (!err_pending()) err_raise(st, c->table->NameText());
        return 0;
    }
    if (where) *where = rid;
    c->current = rid;
    return 1;
}

int catcur_update_row(a_catalog_cursor *c, int log, int triggers) {
    catcur_prepare_writer(c, 0, nullptr, 0);
    if (c->writer == nullptr) return 0;
    if (!stands_on_row(c)) return 0;
    if (!dml_update(c->writer, c->current, log, log, triggers, 0, nullptr)) return 0;
    // Remembered so that this scan does not return the row again if its index entry moved ahead.
    c->scan->updated.insert(rid_word(c->current));
    show_new_values(c);
    return 1;
}

// Deletes the row the cursor stands on. Clearing on_row afterwards means the same row cannot be
// deleted or updated again and its columns are no longer readable, while the scan keeps its place
// for the next fetch.
int catcur_delete_row(a_catalog_cursor *c, int log, int triggers) {
    catcur_prepare_writer(c, 0, nullptr, 0);
    if (c->writer == nullptr) return 0;
    if (!stands_on_row(c)) return 0;
    if (!dml_delete(c->writer, c->current, log, log, triggers, 0, nullptr)) return 0;
    c->scan->on_row = false;
    return 1;
}

// Makes a writer for another table whose values each fetch on this cursor refills, so the caller
// loops over fetch and insert. columns[i] is the source column for target column i; those not
// given are written as NULL. The cursor does not keep the writer, so the caller frees it, and must
// do so before closing the cursor that owns the values.
DMLRowWriter *catcur_make_copy_writer(a_catalog_cursor *c, TableDef *target, const std::vector<uint32_t> &columns) {
    if (c->scan == nullptr) build_scan(c);
    if (err_pending()) return nullptr;
    const std::vector<a_column_def *> to = columns_of(target);
    const std::vector<a_column_def *> from = columns_of(c->table);
    // Each value is fitted to its target column: taken as stored when the
    // source column's type already fits, else converted row by row (a
    // value that does not convert ends the fetch with the conversion's
    // error).
    c->copy_convert.assign(to.size(), 0);
    for (size_t i = 0; i < to.size(); i++) {
        const uint32_t n = i < columns.size() ? columns[i] : CATCUR_NO_COLUMN;
        if (n == CATCUR_NO_COLUMN) continue;
        if (n >= from.size()) {
            err_assertion_request(CATCUR_ERR_COPY_DOMAIN, "column %u of table %u has no source column %u",
                                  unsigned(i), unsigned(target->table_id), unsigned(n));
            return nullptr;
        }
        c->copy_convert[i] = column_fits(from[n], to[i]) ? 0 : 1;
    }
    // A cursor has one set of copy values. Making another copy writer frees the row an earlier one
    // was made over, so that one must be finished first.
    delete c->copy_values;
    c->copy_values = typed_null_row(target, owner_of(c));
    c->copy_columns = columns;
    c->copy_columns.resize(to.size(), CATCUR_NO_COLUMN);
    c->copy_targets = to;
    // Fills the values at once if the cursor already stands on a row; otherwise they wait for the
    // first fetch.
    if (!refresh_copy_values(c)) return nullptr;
    DMLRowWriter *w = dml_writer_create(owner_of(c), target, conn_current(), nullptr, c->copy_values);
    dml_writer_prepare(w, 1);
    if (err_pending()) {
        dml_writer_free(w);
        return nullptr;
    }
    return w;
}

// Applies the columns set on the cursor to each row found. Success is SCAN_END and not 1.
// Afterwards the cursor is a positioned one, so further fetches return nothing.
int catcur_update_all(a_catalog_cursor *c) {
    // Exactly the rows the cursor's fetches return change (search values,
    // range filter and limit applied), whether an index bounded the scan or
    // not. They are gathered first, so a row whose new key lands ahead of
    // the scan is neither met nor counted twice.
    std::vector<a_row_id> rows;
    while (catcur_fetch_next(c)) rows.push_back(c->current);
    if (err_pending()) return SCAN_ERROR;
    for (const a_row_id &rid : rows) {
        if (!catcur_position(c, rid, 1, 1, 1)) continue;  // gone meanwhile
        if (!catcur_update_row(c, 1, 1)) return SCAN_ERROR;
    }
    return err_pending() ? SCAN_ERROR : SCAN_END;
}

// The count covers the rows deleted before a failure too, so a caller checks for a pending error
// to know whether all of them went.
uint64_t catcur_delete_all(a_catalog_cursor *c) {
    uint64_t n = 0;
    while (catcur_fetch_next(c)) {
        if (!catcur_delete_row(c, 1, 1)) break;
        n++;
    }
    return n;
}

// Writes the column's identity counter and statistics flag into the row the cursor stands on, with
// 0 for log and with triggers on. It returns 0 when the cursor stands on no row.
int catcur_save_column_identity(a_catalog_cursor *c, const a_column_def *column) {
    const uint64_t identity = uint64_t(column->autoincrement_value());
    catcur_set_column_bigint(c, CATCUR_TABCOL_MAX_IDENTITY, uint32_t(identity), uint32_t(identity >> 32));
    catcur_set_column_data(c, CATCUR_TABCOL_COLLECT_STATS, (column->flags_b & COL_B_COLLECT_STATS) ? 1 : 0);
    return catcur_update_row(c, 0, 1);
}

// ---- hooks and row utilities ----

void catcur_check_ready(a_catalog_cursor *) {}
void catcur_need_column(a_catalog_cursor *, uint32_t) {}
void catcur_check_table(a_catalog_cursor *) {}
void catcur_declare_key(a_catalog_cursor *, uint32_t, uint32_t) {}
a_catalog_cursor *catcur_cached_lookup(uint32_t) { return nullptr; }
void catcur_reuse(a_catalog_cursor *) {}
void catcur_reuse_by_name(a_catalog_cursor *, const char *) {}

void row_set_data_word(dfv_Row *row, uint32_t n, uint32_t word) { row->SetData(n, word, 0); }

int row_set_string_limited(dfv_Row *row, uint32_t n, const char *text, uint32_t max) {
    const size_t length = strlen(text);
    // A text of exactly max bytes is accepted. A longer one is refused with the text in the error,
    // and the row is not changed.
    if (length > max) {
        err_raise(CATCUR_ST_VALUE_TOO_LONG, text);
        return 0;
    }
    row->SetColumnBytes(n, reinterpret_cast<const uint8_t *>(text), length);
    return 1;
}

// Gives both raw words without a NULL test, so a caller that cares about NULL has to ask the row
// first.
a_catcur_pair row_get_data(const dfv_Row *row, uint32_t n) {
    a_value v;
    val_init(v);
    row->PeekValue(n, v);
    return a_catcur_pair{uint32_t(v.word0), v.word1};
}
