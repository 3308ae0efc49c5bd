// Expression rows, sets, subsets and dictionaries (see dfe_row.h).
#include "engine/expr/dfe_row.h"

#include <new>

#include "engine/expr/dfe_base.h"
#include "engine/store/heap.h"

// ---- pointer vectors ----

int32_t a_dfe_row_base::find_ptr_from(const void *p, uint32_t start) const {
    // A start at or past the end finds nothing, which has_duplicate_ptrs relies on for the last
    // element.
    for (uint32_t i = start; i < count; i++)
        if (get(i) == p) return int32_t(i);
    return -1;
}

void a_dfe_row_base::add_ptr_unique(void *p) {
    // Null is compared like any other pointer, so a second null is not added.
    if (!contains_ptr(p)) append_ptr(p);
}

void *a_dfe_row_base::append_ptr(void *p) {
    // The count grows first, so that count - 1 is the new slot.
    set_count(count + 1);
    vec_set_at(count - 1, p);
    return p;
}

void *a_dfe_row_base::append_all(const a_ptr_vector &other) {
    // Read once before appending, so a vector appended to itself is doubled and the loop still
    // ends.
    const uint32_t n = other.get_count();
    if (capacity < count + n) set_capacity(count + n);
    void *last = nullptr;
    for (uint32_t i = 0; i < n; i++) last = append_ptr(other.get(i));
    return last;
}

void a_dfe_row_base::append_all_unique(const a_ptr_vector &other) {
    const uint32_t n = other.get_count();
    // Reserves for the case without duplicates; skipped elements leave spare capacity.
    if (capacity < count + n) set_capacity(count + n);
    for (uint32_t i = 0; i < n; i++) add_ptr_unique(other.get(i));
}

void a_dfe_row_base::compact_ptrs() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; i++) {
        void *p = get(i);
        // kept never passes i, so no unread element is overwritten: a, null, b becomes a, b with
        // count 2. Elements change position, so this does not suit a set, whose members record
        // theirs.
        if (p != nullptr) vec_set_at(kept++, p);
    }
    set_count(kept);
}

bool a_dfe_row_base::has_duplicate_ptrs() const {
    for (uint32_t i = 0; i < count; i++) {
        void *p = get(i);
        // Repeated nulls are not duplicates. Each element is compared with those after it, so the
        // cost grows with the square of the count.
        if (p != nullptr && find_ptr_from(p, i + 1) >= 0) return true;
    }
    return false;
}

// ---- rows ----

a_dfe_row *a_dfe_row::create(const void *heap_anchor, uint32_t count) {
    void *piece = heap_new(heap_anchor, HEAP_TAG_DFE_ROW, sizeof(a_dfe_row));
    if (!piece) return nullptr;
    auto *row = ::new (piece) a_dfe_row(count);
    // The constructor cannot return a failure; a count short of the request shows it.
    if (row->get_count() != count) {
        destroy(row);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) row->set_node(i, nullptr);
    return row;
}

void a_dfe_row::destroy(a_dfe_row *row) {
    if (!row) return;
    // The row was built by placement new in a heap piece, so the destructor call and the release
    // of the piece are separate steps.
    row->~a_dfe_row();
    heap_free(row);
}

a_dfe_row *a_dfe_row::copy_range(const a_dfe_row &row, const void *heap_anchor, uint32_t start, uint32_t end,
                                 uint32_t *after) {
    // Clamping end before start keeps end - start from wrapping: start 5 and end 9 on a row of 3
    // both become 3 and give an empty row.
    if (end > row.get_count()) end = row.get_count();
    if (start > end) start = end;
    a_dfe_row *out = create(heap_anchor, end - start);
    if (out == nullptr) return nullptr;
    for (uint32_t i = start; i < end; i++) out->set_node(i - start, row.node(i));
    // Receives the clamped end, and is left untouched when the row cannot be made.
    if (after != nullptr) *after = end;
    return out;
}

a_dfe_row *a_dfe_row::copy(const a_dfe_row &row, const void *heap_anchor) {
    return copy_range(row, heap_anchor, 0, row.get_count());
}

a_dfe_row *a_dfe_row::copy_first(const a_dfe_row &row, const void *heap_anchor, uint32_t n) {
    return copy_range(row, heap_anchor, 0, n);
}

a_dfe_row *a_dfe_row::copy_from(const a_dfe_row &row, const void *heap_anchor, uint32_t start) {
    return copy_range(row, heap_anchor, start, row.get_count());
}

a_dfe_row *a_dfe_row::copy_non_null(const a_dfe_row &row, const void *heap_anchor) {
    // The first pass counts so that the new row has exactly the slots the second one fills.
    uint32_t n = 0;
    for (uint32_t i = 0; i < row.get_count(); i++) n += row.node(i) != nullptr;
    a_dfe_row *out = create(heap_anchor, n);
    if (out == nullptr) return nullptr;
    uint32_t k = 0;
    for (uint32_t i = 0; i < row.get_count(); i++)
        if (dfe_Base *e = row.node(i)) out->set_node(k++, e);
    return out;
}

a_dfe_row *a_dfe_row::copy_range_unique(const a_dfe_row &row, const void *heap_anchor, uint32_t start, uint32_t end) {
    if (end > row.get_count()) end = row.get_count();
    if (start > end) start = end;
    a_dfe_row *out = create(heap_anchor, 0);
    if (out == nullptr) return nullptr;
    // The row starts with no elements and room for the whole range, as add_ptr_unique appends;
    // nulls in the range come out as at most one.
    out->set_capacity(end - start);
    for (uint32_t i = start; i < end; i++) out->add_ptr_unique(row.node(i));
    return out;
}

a_dfe_row *a_dfe_row::copy_first_unique(const a_dfe_row &row, const void *heap_anchor, uint32_t n) {
    return copy_range_unique(row, heap_anchor, 0, n);
}

// ---- sets ----

a_dfe_set::a_dfe_set(uint32_t initial_capacity) : a_dfe_row_base(0) {
    if (initial_capacity > 0) set_capacity(initial_capacity);
}

a_dfe_set *a_dfe_set::create(const void *heap_anchor, uint32_t initial_capacity) {
    void *piece = heap_new(heap_anchor, HEAP_TAG_DFE_ROW, sizeof(a_dfe_set));
    return ::new (piece) a_dfe_set(initial_capacity);
}

void a_dfe_set::destroy(a_dfe_set *set) {
    if (set == nullptr) return;
    set->~a_dfe_set();
    heap_free(set);
}

// Extras record positions under the set's address, so a record left behind would answer for a
// later set at that address. The members are read here and must still be alive.
a_dfe_set::~a_dfe_set() {
    for (uint32_t i = 0; i < count; i++) {
        dfe_Base *e = node(i);
        if (e == nullptr) continue;
        if (a_dfe_optimizer_extra *x = e->FindOptimizerExtra()) x->forget_set(this);
    }
}

uint32_t a_dfe_set::capacity_for(uint32_t n) { return n > capacity ? n : capacity; }

int32_t a_dfe_set::find(dfe_Base *expression, uint32_t start) {
    // A recorded position wins whatever start is. The scan serves expressions without a record: by
    // pointer, or by the comparator, which can return the position of a different but matching
    // member.
    const int32_t recorded = expression->GetOptimizerExtra()->find_value(this);
    if (recorded >= 0) return recorded;
    for (uint32_t i = start; i < count; i++) {
        dfe_Base *e = node(i);
        if (comparator != nullptr ? e != nullptr && comparator(e, expression) == 0 : e == expression) return int32_t(i);
    }
    return -1;
}

int32_t a_dfe_set::remove(dfe_Base *expression) {
    const int32_t p = find(expression, 0);
    if (p < 0) return -1;
    // The slot is emptied, not closed up, because later members' records and subset bits go by
    // position; the count stays the same.
    set_node(uint32_t(p), nullptr);
    if (a_dfe_optimizer_extra *x = expression->FindOptimizerExtra()) x->forget_set(this);
    return p;
}

int32_t dfe_set_add(dfe_Base *expression, a_dfe_set **holder, uint32_t initial_capacity, const void *heap_anchor) {
    if (*holder != nullptr) {
        const int32_t p = (*holder)->find(expression, 0);
        // With a comparator this can be a matching member's position; the expression is then
        // neither added nor recorded.
        if (p >= 0) return p;
    } else {
        *holder = a_dfe_set::create(heap_anchor, initial_capacity);
    }
    a_dfe_set *set = *holder;
    set->append_ptr(expression);
    const int32_t p = int32_t(set->get_count() - 1);
    // This record lets later calls of find answer without a scan, and must name the slot just
    // appended.
    expression->GetOptimizerExtra()->ptrmap_set(set, p);
    return p;
}

// ---- subsets ----

a_dfe_subset::a_dfe_subset(a_dfe_set *over) : a_base_subset(over ? over->get_count() : 0), set(over) {}

a_dfe_subset::a_dfe_subset(const a_dfe_subset *other) : a_base_subset(other), set(other->set) {}

// The subset is sized by the set's count at this moment, empty slots included.
a_dfe_subset *a_dfe_subset::create(const void *heap_anchor, a_dfe_set *over) {
    void *piece = heap_new(heap_anchor, HEAP_TAG_DFE_SUBSET, sizeof(a_dfe_subset));
    return ::new (piece) a_dfe_subset(over);
}

// ---- dictionaries ----

// Fewer buckets than keys take would leave keys unstored: at least 20.
dfe_dict::dfe_dict(uint16_t buckets) : volcano_dict(buckets < BUCKETS ? uint16_t(BUCKETS) : buckets) {}

dfe_dict::~dfe_dict() {
    for (uint16_t b = 0; buckets != nullptr && b < bucket_count; b++) {
        c_utils_key_value_list *list = buckets[b];
        if (list == nullptr) continue;
        for (c_utils_key_value *e = list->first(); e != nullptr; e = list->after(e)) {
            delete static_cast<qog_DictExpr *>(e->key);
            // Cleared so that clear() does not meet a deleted key. The values are the expressions,
            // which the dictionary does not own.
            e->key = nullptr;
        }
    }
    clear();
}

namespace {

// Adding and looking up both go through this function and so agree on the bucket: hash 47 gives 7.
// The constructor's minimum of 20 buckets keeps the result in range.
uint16_t bucket_of(uint32_t hash) { return uint16_t(hash % dfe_dict::BUCKETS); }

}  // namespace

void dfe_dict_add(dfe_dict *dict, dfe_Base *expression, uint32_t hash) {
    if (dfe_dict_contains(dict, expression, hash)) return;
    auto *key = new (dict) qog_DictExpr(expression, bucket_of(hash));
    // A key that was not stored has no owner in the dictionary, so it is freed here.
    if (!dict->put(key, expression)) delete key;
}

bool dfe_dict_contains(const dfe_dict *dict, dfe_Base *expression, uint32_t hash) {
    const qog_DictExpr probe(expression, bucket_of(hash));
    return dict->find(&probe) != nullptr;
}

dfe_Base *dfe_dict_find_equivalent(const dfe_dict *dict, dfe_Base *expression, const a_dfe_set *set) {
    const uint32_t hash = expression->GetHash();
    const qog_DictExpr probe(expression, bucket_of(hash));
    c_utils_key_value_list *list = dict->bucket_of(&probe);
    if (list == nullptr) return nullptr;
    dfe_Base *remembered = nullptr;
    for (c_utils_key_value *e = list->first(); e != nullptr; e = list->after(e)) {
        auto *candidate = static_cast<dfe_Base *>(e->value);
        // Sharing a bucket proves little, as hashes 7 and 47 both land in 7; the full hash is
        // compared first and spares most calls of Equivalent.
        if (candidate->GetHash() != hash || !expression->Equivalent(candidate, 0)) continue;
        if (set == nullptr) return candidate;
        const a_dfe_optimizer_extra *x = candidate->FindOptimizerExtra();
        if (x == nullptr) continue;
        if (x->find_value(set) >= 0) return candidate;
        // Overwritten by each later match outside the set, while the scan goes on looking for a
        // member.
        remembered = candidate;
    }
    return remembered;
}

dfe_Base *dfe_dict_find_implying(const dfe_dict *dict, dfe_Base *predicate) {
    if (!predicate->HasSargKey()) return nullptr;
    // The sarg key takes the place of the hash, so this finds only entries that were added with
    // their sarg key as the hash.
    const uint32_t key = predicate->SargKey();
    const qog_DictExpr probe(predicate, bucket_of(key));
    c_utils_key_value_list *list = dict->bucket_of(&probe);
    if (list == nullptr) return nullptr;
    for (c_utils_key_value *e = list->first(); e != nullptr; e = list->after(e)) {
        auto *candidate = static_cast<dfe_Base *>(e->value);
        if (candidate->SargKey() == key && predicate->RangeImplies(candidate)) return candidate;
    }
    return nullptr;
}
