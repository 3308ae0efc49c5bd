// Column definitions: construction, defaults and the IColumn operations.
#include "engine/catalog/column_def.h"

#include <stdlib.h>
#include <string.h>

#include "engine/catalog/check_constraints.h"
#include "engine/catalog/stats_release.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/request/request_context.h"
#include "engine/request/statement_front.h"
#include "engine/request/stored_parse.h"
#include "engine/store/heap.h"
#include "engine/server/database.h"
#include "engine/values/value.h"

// Statistics are collected unless a caller turns that off, which is why from_row and copy also
// handle the off case. stats points back to its own column, so it must not be copied whole from
// another one.
a_column_def::a_column_def(TableDef *owner) : table(owner) {
    flags_b |= COL_B_COLLECT_STATS;
    flags_c |= 0x0F;
    stats.column = this;
}

a_column_def::~a_column_def() {
    cat_stats_column_released(this);
    cat_check_destroy_list(&checks_);
}

uint32_t a_column_def::table_id() const { return table->table_id; }

namespace {
bool numeric_class(uint32_t code) { return code == DOM_NUMERIC || code == DOM_DECIMAL; }
bool string_class(uint32_t code) { return code >= 13 && code <= 16; }
bool same_text(const char *a, const char *b, const Database *db) { return db_compare_names(a, b, db) == 0; }
}  // namespace

// Numeric and decimal columns keep their width as precision, the others as length; set_domain
// stores it by the same split.
uint32_t a_column_def::width() const { return numeric_class(domain.code) ? domain.precision : domain.length; }
uint32_t a_column_def::scale() const { return numeric_class(domain.code) ? domain.scale : 0; }

// The meaning of w and s depends on the domain. Numeric 10,2 sets precision 10 and scale 2 and
// leaves length alone; a string domain takes w as its length. A user type of 0xFFFF stands for
// none and is stored as 0. The domain is rebuilt from scratch, so nothing of an earlier one
// remains.
void a_column_def::set_domain(uint32_t domain_id, uint16_t w, uint16_t s, uint16_t user_type_id) {
    domain = a_typed_domain{};
    domain.code = domain_id;
    domain.user_type_id = user_type_id == 0xFFFF ? 0 : user_type_id;
    if (numeric_class(domain_id)) {
        domain.precision = uint8_t(w);
        domain.scale = uint8_t(s);
    } else {
        domain.length = w;
        if (string_class(domain_id)) domain.word = s;  // the character-length setting
    }
}

// Recognizes the special defaults by comparing the text under the database's name rules, and sets
// flags on the column, the table or both. Any other text leaves just the reset values. The domain
// code must be set before this runs, because the partition size of a global autoincrement may
// depend on it.
void a_column_def::parse_default() {
    // Drops the results of an earlier call, so the default can be read again after a change; just
    // the low three bits of flags_a are kept.
    flags_a &= 0x07;
    flags_b &= uint8_t(~COL_B_ROW_ID_DEFAULT);
    autoincrement = 0;
    partition_size = 0;
    if (!has_default_) return;
    const Database *db = table->database;
    const char *text = default_.c_str();
    static const char kGlobal[] = "global autoincrement";
    // Holds the first 20 characters of the text, so that a partition size may follow the keyword:
    // "global autoincrement (1000)" matches on the prefix and gives a partition size of 1000. The
    // terminator is written by hand because strncpy adds none when the text is longer.
    char prefix[sizeof kGlobal];
    strncpy(prefix, text, sizeof kGlobal - 1);
    prefix[sizeof kGlobal - 1] = 0;
    if (same_text(text, "autoincrement", db)) {
        flags_a |= COL_A_AUTOINCREMENT;
        table->flags_b |= TAB_B_AUTOINCREMENT;
    } else if (same_text(prefix, kGlobal, db)) {
        flags_a |= COL_A_GLOBAL_AUTOINCREMENT;
        table->flags_b |= TAB_B_AUTOINCREMENT;
        const char *open = strchr(text, '(');
        if (open) {
            partition_size = strtoll(open + 1, nullptr, 10);  // stops at ")" or the end
        } else {
            // Without a size in the text, int and unsigned int columns get partitions of 65536
            // values, other domains 4294967296.
            bool int_domain = domain.code == DOM_INT || domain.code == DOM_UNSIGNED_INT;
            partition_size = int_domain ? 65536 : int64_t(4294967296LL);
        }
    } else if (same_text(text, "timestamp", db)) {
        flags_a |= COL_A_TIMESTAMP;
        table->flags_b |= TAB_B_TIMESTAMP_DEFAULT;
    } else if (same_text(text, "utc timestamp", db)) {
        flags_a |= COL_A_UTC_TIMESTAMP;
        table->flags_b |= TAB_B_TIMESTAMP_DEFAULT;
    } else if (same_text(text, "last user", db)) {
        flags_a |= COL_A_LAST_USER;
        table->flags_c |= TAB_C_LAST_USER;
    } else if (same_text(text, "row id", db)) {
        flags_b |= COL_B_ROW_ID_DEFAULT;
    } else if (same_text(text, "newid(*)", db) || same_text(text, "uuidtostr(newid(*))", db)) {
        // Marked on the table alone; the column gets no flag of its own for a generated id.
        table->flags_b |= TAB_B_GENERATED_ID;
    }
}

// Needs the flags and partition size that parse_default sets, so it has to run after it; columns
// without an autoincrement default are left alone.
void a_column_def::init_autoincrement(const a_tabcol_row *row) {
    if (!(flags_a & (COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT))) return;
    if (row) {
        // A column from the catalog goes on from its stored maximum instead of starting over.
        autoincrement = row->max_identity;
    } else if (flags_a & COL_A_GLOBAL_AUTOINCREMENT) {
        uint32_t gid = table->database ? table->database->global_id : DB_NO_GLOBAL_ID;
        // Each global id starts at its own partition: with size 65536 and id 3 the start is
        // 196608.
        autoincrement = partition_size * int64_t(gid);
    } else {
        autoincrement = 0;
    }
}

a_column_def *a_column_def::from_row(TableDef *table, const a_tabcol_row &row) {
    a_column_def *c = new a_column_def(table);
    c->object_id = row.object_id;
    c->column_id_ = row.column_id;
    c->column_number_ = COL_NO_NUMBER;
    c->name_ = row.column_name;
    // For a computed column the row's default text is the expression. Keeping it out of default_
    // means parse_default sees no default and cannot take the expression for a keyword.
    if (row.column_type == 'C') {
        c->compute_ = row.default_text;
        c->has_compute_ = row.has_default;
        if (row.has_default) c->flags_b |= COL_B_COMPUTED;
    } else {
        c->default_ = row.default_text;
        c->has_default_ = row.has_default;
        if (row.has_default) table->flags_c |= TAB_C_HAS_DEFAULTS;
    }
    // Has to come before parse_default, which reads the domain code, and before the string tests
    // below.
    c->set_domain(row.domain_id, row.width, row.scale, row.user_type);
    c->flags_b |= COL_B_CATALOG;
    if (row.nulls == 'Y') c->flags_a |= COL_A_NULLS;
    if (row.compressed) c->flags_b |= COL_B_COMPRESSED;
    c->inline_max = row.has_inline_max ? row.inline_max : int16_t(COL_INLINE_NOT_GIVEN);
    c->inline_long = row.has_inline_long ? row.inline_long : int16_t(COL_INLINE_NOT_GIVEN);
    if (row.has_lob_index && row.lob_index) c->flags_c |= COL_C_LOB_INDEX;
    c->parse_default();
    c->init_autoincrement(&row);
    if (string_class(c->domain.code) && !row.has_lob_index) c->flags_c |= COL_C_LOB_INDEX;
    if (c->asks_long_value_index(!row.has_lob_index)) table->flags_a |= TAB_A_LOB_INDEX;
    if (row.collect_stats)
        c->flags_b |= COL_B_COLLECT_STATS;
    else
        c->flags_b &= uint8_t(~COL_B_COLLECT_STATS);
    // The table takes the column when AddColumn succeeds; when it refuses, the column still
    // belongs to this method and is deleted, and the caller gets null.
    if (!table->AddColumn(c)) {
        delete c;
        return nullptr;
    }
    return c;
}

// Domains outside the string class answer false without asking the service. A column whose table
// has no database asks a default-constructed service instead.
bool a_column_def::asks_long_value_index(bool lob_index_null) const {
    static const LongValueIndexService kNoDatabase;
    if (!string_class(domain.code)) return false;
    const LongValueIndexService &service = table && table->database ? table->database->long_value_index : kNoDatabase;
    return service.TellColumn(*this, lob_index_null);
}

// Sets just the domain code, in time for parse_default; width and scale keep their initial values.
// Having no object id, the column has no constraint rows to look up, and checks() skips the load.
a_column_def *a_column_def::make_new(TableDef *table, uint32_t column_id, const char *name, bool allows_null,
                                     const char *default_text, uint32_t domain_code) {
    a_column_def *c = new a_column_def(table);
    c->object_id = COL_NO_OBJECT_ID;
    c->column_number_ = COL_NO_NUMBER;
    c->column_id_ = column_id;
    c->name_ = name;
    c->domain.code = domain_code;
    if (allows_null) c->flags_a |= COL_A_NULLS;
    c->flags_b |= COL_B_CATALOG | COL_B_NEW;
    if (default_text) {
        c->default_ = default_text;
        c->has_default_ = true;
    }
    c->parse_default();
    c->init_autoincrement(nullptr);
    if (!table->AddColumn(c)) {
        delete c;
        return nullptr;
    }
    return c;
}

// The copy points to the new table but is not added to it; that and its ownership are left to the
// caller. A full copy does not take over the checks list, which checks() can load for it later.
a_column_def *a_column_def::copy(TableDef *to, bool full) const {
    a_column_def *c = new a_column_def(to);
    c->name_ = name_;
    c->domain = domain;
    c->flags_a = flags_a;
    c->flags_b = uint8_t((c->flags_b & ~0x39) | (flags_b & (COL_B_ROW_ID_DEFAULT | COL_B_CATALOG | COL_B_COMPRESSED)));
    // Copied in both directions, because the constructor has already turned the flag on in the
    // copy.
    c->flags_b = uint8_t((c->flags_b & ~COL_B_COLLECT_STATS) | (flags_b & COL_B_COLLECT_STATS));
    c->flags_c = uint8_t((c->flags_c & ~0x0E) | (flags_c & 0x0E));
    c->object_id = object_id;
    c->column_id_ = column_id_;
    c->column_number_ = column_number_;
    c->inline_max = inline_max;
    c->inline_long = inline_long;
    c->autoincrement = autoincrement;
    c->partition_size = partition_size;
    if (full) {
        c->default_ = default_;
        c->has_default_ = has_default_;
        c->compute_ = compute_;
        c->has_compute_ = has_compute_;
        c->flags_b |= flags_b & COL_B_COMPUTED;
        // Just the density is taken: assigning all of stats would make the copy's back pointer
        // lead to the source column.
        c->stats.density = stats.density;
    } else {
        c->flags_b |= COL_B_CHECKS_LOADED;  // a copy without texts has no checks
    }
    return c;
}

namespace {

// Parses the text with the parse entry into a heap of its own: the parse's
// record, or null (nothing left behind).
void *parse_in_own_heap(const std::string &text, int entry) {
    // The tree gets a heap of its own so it can outlive this call. On success only the record is
    // returned, and free_parse later finds the heap from that pointer.
    a_heap_handle heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    pa_ParseStatus status;
    pa_Statement *root = ps_parse_stored_definition(reinterpret_cast<const void *>(heap), conn_current(), text.data(),
                                                    text.size(), entry, &status, PS_PARSE_NO_RAISE);
    if (root == nullptr || status.code != PA_STATUS_SUCCESS || root->record == nullptr) {
        heap_destroy(&heap);
        return nullptr;
    }
    return root->record;
}

constexpr int kExpressionEntry = 1;
constexpr int kCheckEntry = 2;

}  // namespace

void *a_column_def::checks() {
    if (table == nullptr || cat_is_system_table_id(table->table_id)) return nullptr;
    tsk_lock(&table->lock);
    // The flag is tested and set under the table's lock, so the list is loaded once. It is set
    // even when the load was skipped, for a column without database or object id.
    if (!(flags_b & COL_B_CHECKS_LOADED)) {
        if (table->database != nullptr && object_id != COL_NO_OBJECT_ID)
            cat_check_load(table->database, &checks_, CONSTRAINT_COLUMN_CHECK, object_id);
        flags_b |= COL_B_CHECKS_LOADED;
    }
    a_check_spec *list = checks_;
    tsk_unlock(&table->lock);
    return list;
}

// Steps to the next check that has a text and is not marked. False comes both at the end and on a
// text that does not parse; the cursor tells them apart, being null only at the end. Passing that
// null cursor in again starts over from the first check.
bool a_column_def::next_check(void **cursor, void **expression) {
    if (expression) *expression = nullptr;
    auto *list = static_cast<a_check_spec *>(checks());
    auto **at = reinterpret_cast<a_check_spec **>(cursor);
    a_check_spec *next = *at ? (*at)->next : list;
    while (next && (next->mark != 0 || !next->has_text)) next = next->next;
    *at = next;
    if (!next) return false;
    void *item = parse_in_own_heap(next->text, kCheckEntry);
    if (!item) return false;
    auto *node = static_cast<pa_Node *>(item);
    if (node->type == E_CHECK_ITEM) static_cast<pa_CheckItem *>(node)->constraint_id = next->constraint_id;
    if (expression) *expression = item;
    return true;
}

// Null means either that no check has this id or that the check has no name.
const char *a_column_def::check_name(uint32_t constraint_id) {
    for (a_check_spec *c = static_cast<a_check_spec *>(checks()); c; c = c->next)
        if (c->constraint_id == constraint_id) return cat_check_name(c);
    return nullptr;
}

// With a null tree this merely tests whether the expression parses, and the result is freed at
// once. Otherwise the caller owns the tree and releases it with free_parse.
bool a_column_def::parse_compute(void **tree) {
    if (tree) *tree = nullptr;
    if (!has_compute_) return false;
    void *expression = parse_in_own_heap(compute_, kExpressionEntry);
    if (tree) *tree = expression;
    else if (expression) free_parse(&expression);
    return expression != nullptr;
}

// The argument points to a parse record, not to a heap handle. The heap is found from the record
// and destroyed whole, and the pointer is cleared so that a second call does nothing.
void a_column_def::free_parse(void **heap) {
    if (!heap || !*heap) return;
    a_heap_handle h = heap_of(*heap);
    if (h) heap_destroy(&h);
    *heap = nullptr;
}

// Ignored for columns without an autoincrement default. Otherwise the table is marked so that the
// new value gets saved.
void a_column_def::set_autoincrement_value(int64_t value) {
    if (!(flags_a & (COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT))) return;
    autoincrement = value;
    table->row_needs_saving = true;
}

void a_column_def::set_collect_stats(bool on) {
    // Setting the value it already has must not raise the changed flags below.
    if (((flags_b & COL_B_COLLECT_STATS) != 0) == on) return;
    flags_b = uint8_t(on ? flags_b | COL_B_COLLECT_STATS : flags_b & ~COL_B_COLLECT_STATS);
    flags_b |= COL_B_STATS_CHANGED;
    table->flags_d |= TAB_D_STATS_CHANGED;
}

// Tries the cases in order: the long domains have a fixed ceiling, then a storage class with a
// width of its own gives that width, and what remains is computed from precision or length.
uint32_t cat_column_max_length(const a_column_def *column) {
    const uint32_t code = column->domain.code;
    // Long varchar, long nvarchar, long binary, long varbit and xml.
    if (code == 16 || code == 20 || code == 23 || code == 32 || code == 33) return 0x7FFFFFFF;
    const int storage = val_class_of_domain(int(code));
    const int width = val_class(storage).row.width;
    if (width > 0) return uint32_t(width);
    // Integer division: precision 10 gives 8, and so does 11.
    if (storage == 9) return uint32_t(column->domain.precision) / 2 + 3;
    if (storage == 15) return 16;
    const uint32_t length = column->domain.length;
    // A length of 10 gives 40 here. Storage class 12 is multiplied only when word, the
    // character-length setting from set_domain, is not zero; otherwise the length stands as it is.
    if (storage == 13 || (storage == 12 && column->domain.word != 0)) return length * 4;
    return length;
}

uint32_t cat_column_table_id(const a_column_def *column) { return column->table_id(); }
