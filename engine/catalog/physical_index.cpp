// The common state of a physical index (see physical_index.h).
#include "engine/catalog/physical_index.h"

#include "engine/catalog/table_def.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/tarrow_store.h"
#include "utils/messages/err_assertion.h"

namespace {

// Adds to a counter without a lock and stops at zero: 3 with a delta of -5 becomes 0, not -2,
// which would read as unknown. When another task changes the counter first, the failed exchange
// loads the new value into v and the sum is made again.
template <typename T>
void add_not_below_zero(std::atomic<T> &counter, T delta) {
    T v = counter.load();
    for (;;) {
        if (v < 0) return;  // unknown stays unknown
        T next = T(v + delta);
        if (next < 0) next = 0;
        if (counter.compare_exchange_weak(v, next)) return;
    }
}

}  // namespace

void a_physical_index_stats::copy_from(const a_physical_index_stats &o) {
    // Atomics can't be copied as a whole, so each figure is loaded by itself. If o changes
    // meanwhile, the copy can mix older and newer figures.
    leaf_page_count = o.leaf_page_count.load();
    depth = o.depth.load();
    key_value_count = o.key_value_count.load();
    max_key_distance = o.max_key_distance.load();
    seq_transitions = o.seq_transitions.load();
    rand_transitions = o.rand_transitions.load();
    rand_distance = o.rand_distance.load();
}

// Answers the message number of the first figure that differs, in the order sequential, random,
// distance, or 0 when all three agree.
uint32_t a_physical_index_stats::compare_clustering(const a_physical_index_stats &o) const {
    if (seq_transitions.load() != o.seq_transitions.load()) return MSG_INDEX_SEQ_TRANSITIONS_DIFFER;
    if (rand_transitions.load() != o.rand_transitions.load()) return MSG_INDEX_RAND_TRANSITIONS_DIFFER;
    if (rand_distance.load() != o.rand_distance.load()) return MSG_INDEX_RAND_DISTANCE_DIFFERS;
    return 0;
}

void a_physical_index_stats::clear_clustering() {
    seq_transitions = 0;
    rand_transitions = 0;
    rand_distance = 0;
}

a_physical_index::a_physical_index(an_index_ref *index_ref, TableDef *t, uint16_t space, int32_t id)
    : ref(index_ref),
      table(t),
      dbspace(space),
      phys_index_id(id),
      lock_table_id(t != nullptr ? t->table_id : 0),
      lock_object_id(id + INDEX_LOCK_ID_BASE) {
    // The saved clustering figures start as -1, which the counting of steps from zero doesn't
    // produce, so they don't look like a measured result.
    saved.seq_transitions = -1;
    saved.rand_transitions = -1;
    saved.rand_distance = -1;
}

a_physical_index::~a_physical_index() { release_page_sets(); }

IDatabaseFile *a_physical_index::DbspaceFile() const {
    return files != nullptr ? fileset_find(files, dbspace) : nullptr;
}

void a_physical_index::Reopen(TableDef *t) {
    if (t != nullptr) table = t;
    // -1 means unknown: add_leaf_pages and add_key_values leave such a counter alone until a real
    // value is stored. The clustering figures restart at 0 instead, because add_clustering adds to
    // them without that check.
    current.leaf_page_count = -1;
    current.depth = -1;
    current.key_value_count = -1;
    current.max_key_distance = -1;
    current.clear_clustering();
    renew_page_sets();
}

void a_physical_index::renew_page_sets() {
    // The old sets go first. Without files the index is then left with no page sets, and
    // add_index_page and add_map_page may not be called.
    release_page_sets();
    if (files == nullptr) return;
    allocation_bitmap = tarrow_store()->CreatePageBitMap(files, dbspace, true);
    long_value_bitmap = tarrow_store()->CreatePageBitMap(files, dbspace, true);
}

void a_physical_index::copy_current_to_saved() {
    saved.copy_from(current);
    saved_root = root;
}

void a_physical_index::copy_saved_to_current() {
    current.copy_from(saved);
    root = saved_root;
}

void a_physical_index::discard() {
    // Keeps the figures and the root, so copy_saved_to_current can bring them back. The page sets
    // aren't saved and need renew_page_sets.
    copy_current_to_saved();
    release_page_sets();
}

void a_physical_index::release_page_sets() {
    if (allocation_bitmap != nullptr) allocation_bitmap->DeleteThis();
    if (long_value_bitmap != nullptr) long_value_bitmap->DeleteThis();
    // Cleared so that a second release, such as the one in the destructor after discard, does
    // nothing.
    allocation_bitmap = nullptr;
    long_value_bitmap = nullptr;
}

void a_physical_index::add_index_page(a_page_number page) {
    // The page set must exist; unlike drop_index_page, this doesn't check for null.
    allocation_bitmap->Set(page);
    dirty = 1;
}

void a_physical_index::add_map_page(a_page_number page) {
    long_value_bitmap->Set(page);
    dirty = 1;
}

void a_physical_index::drop_index_page(a_page_number page) {
    // A missing page set and a page that isn't in the set raise the same assertion.
    if (allocation_bitmap == nullptr || !allocation_bitmap->Test(page))
        err_assertion(1, ASSERT_INDEX_PAGE_NOT_IN_SET, "Freeing page not in index");
    allocation_bitmap->Clear(page);
    dirty = 1;
}

void a_physical_index::drop_map_page(a_page_number page) {
    if (long_value_bitmap == nullptr || !long_value_bitmap->Test(page))
        err_assertion(1, ASSERT_INDEX_MAP_PAGE_NOT_IN_SET, "Freeing page not in long value map");
    long_value_bitmap->Clear(page);
    dirty = 1;
}

void a_physical_index::set_depth(int16_t d) {
    current.depth = d;
    dirty = 1;
}

void a_physical_index::add_leaf_pages(int32_t delta) {
    add_not_below_zero(current.leaf_page_count, delta);
    dirty = 1;
}

void a_physical_index::add_key_values(int32_t delta) {
    add_not_below_zero(current.key_value_count, delta);
    dirty = 1;
}

void a_physical_index::set_key_distance_tracking(bool on) {
    // 1 is the starting value of a tracked distance and 0 means off. Switching it on again drops
    // the largest distance found so far.
    current.max_key_distance = on ? 1 : 0;
    dirty = 1;
}

void a_physical_index::raise_key_distance(int32_t distance) {
    int32_t v = current.max_key_distance.load();
    // Only a positive value is raised, so 0 (off) and -1 (unknown) stay. From 1, a distance of 5
    // gives 5 and a later 3 changes nothing. A failed exchange reloads v, and the loop ends if
    // another task has already stored as much.
    while (v > 0 && v < distance)
        if (current.max_key_distance.compare_exchange_weak(v, distance)) {
            dirty = 1;
            return;
        }
}

void a_physical_index::add_clustering(int32_t seq, int32_t rand, int32_t distance) {
    current.seq_transitions.fetch_add(seq);
    current.rand_transitions.fetch_add(rand);
    current.rand_distance.fetch_add(distance);
    dirty = 1;
}

// Counts one move between the pages of two row ids. Staying on a page counts nothing, the next
// higher page is a sequential step, and anything else is a random one, including a step back by
// one page.
void a_physical_index::add_step(const a_row_id &from, const a_row_id &to) {
    const uint32_t a = row_page_id(from), b = row_page_id(to);
    // Moves from or to a page id of 0x40000000 or above are left out of the figures.
    if (a >= 0x40000000u || b >= 0x40000000u) return;
    if (a == b) return;
    if (b == a + 1) {
        add_clustering(1, 0, 0);
        return;
    }
    const uint32_t d = a > b ? a - b : b - a;
    // The distance is counted in hundreds of pages, rounded up and capped at 33: 1 page gives 1,
    // 250 pages give 3, and 3300 or more give 33.
    const int32_t jump = d > 3300 ? 33 : int32_t((d + 99) / 100);
    add_clustering(0, 1, jump);
}

void a_physical_index::decrement_levels() {
    int16_t v = current.depth.load();
    if (v != 0) current.depth = int16_t(v - 1);
    dirty = 1;
}

void a_physical_index::increment_levels() {
    int16_t v = current.depth.load();
    // The depth isn't raised past 8: 7 becomes 8 and 8 stays. The index is marked dirty either
    // way.
    if (v <= 7) current.depth = int16_t(v + 1);
    dirty = 1;
}
