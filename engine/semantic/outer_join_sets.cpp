// The outer-join table sets: the ON-condition scope check (an ON condition
// may name only tables of its own join's inputs, 304) and, per outer join,
// the tables on its null-supplying side (kept on the join, ref_flags bit
// 14) and those its condition depends on (kept on the join, bit 16). Both
// inputs of a FULL join supply NULLs, so the tables of both get bit 14. In
// SELECT DISTINCT blocks a table that gives no select-list column gets bit
// 13.
//
// A set holds a bit per table-reference number of its block (references
// of other blocks, an outer query's, are not taken); a block whose set
// would not fit in one heap piece is 244 and skipped. Marks are recomputed
// from the tree as it stands: a join the simplification made inner no
// longer marks its tables, and the sets an earlier run kept on a join are
// freed first.
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/store/heap.h"

namespace {

enum : int { ERR_ON_SCOPE = 304 };  // SQLCODE -824

constexpr size_t kSetHeader = offsetof(SemTableSet, words);

// Rounds the bit count up to whole 32-bit words: 32 references need (32 + 31) / 32 = 1 word and 33
// need 2, so 8 bytes after the header.
size_t set_bytes(uint32_t count) { return kSetHeader + ((size_t(count) + 31) / 32) * 4; }

// The three excluded types are of the block class too, but are not read as a pa_QueryHead here.
// For them, and for null, the result is an empty list.
pa_List *refs_of(const pa_Node *block) {
    return block != nullptr && pa_node_class(block->type) == PA_CLASS_BLOCK && block->type != E_GROUP &&
                   block->type != E_FROM_ITEM && block->type != E_TABLE_NAME
               ? static_cast<const pa_QueryHead *>(block)->table_refs
               : nullptr;
}

// Compares node pointers, not numbers: a reference of another block can carry the same ref_no and
// must not be taken for one of this block.
bool of_block(const SemTableSet *set, const pa_TableName *t) {
    for (pa_List *l = refs_of(set->block); l != nullptr; l = l->next)
        if (l->item == t) return true;
    return false;
}

// Must run after every change of the words. An empty set and a set holding bit 0 both give 0, so
// lowest alone does not prove that a bit is there; TableSetNext tests the bit as well.
void recompute_lowest(SemTableSet *set) {
    set->lowest = 0;
    for (uint32_t w = 0; w < (set->count + 31) / 32; w++)
        if (set->words[w] != 0) {
            // The word is known to be nonzero here, which __builtin_ctz requires. With words[0] =
            // 0 and words[1] = 0b100 the result is 32 + 2 = 34.
            set->lowest = int32_t(w * 32 + uint32_t(__builtin_ctz(set->words[w])));
            return;
        }
}

// The range test comes first, so a number at or past count is answered with false and no word
// beyond the set is read.
bool bit(const SemTableSet *set, uint32_t b) { return b < set->count && (set->words[b / 32] >> (b % 32)) & 1u; }

// The table references of every bound column of an expression (subqueries
// included: their outer references count).
// A set of the walk, given back to the heap when the walk leaves it.
class Set {
public:
    Set(AnnotationContext *c, pa_Node *block, uint32_t count) : set_(NewTableSet(c, block, count)) {}
    ~Set() { FreeTableSet(set_); }
    // A copy would free the same set a second time in its destructor.
    Set(const Set &) = delete;
    Set &operator=(const Set &) = delete;
    SemTableSet *operator->() const { return set_; }
    SemTableSet *get() const { return set_; }
    // Hands the set over (to a join that keeps it).
    SemTableSet *release() {
        SemTableSet *s = set_;
        // With the pointer cleared, the destructor passes null to FreeTableSet, which does
        // nothing, and the new owner's set stays alive.
        set_ = nullptr;
        return s;
    }

private:
    SemTableSet *set_;
};

// Only adds to the set, so several lists can be gathered into one by calling this repeatedly.
void tables_of_list(AnnotationContext *c, pa_List *list, SemTableSet *out) {
    for (pa_List *l = list; l != nullptr; l = l->next)
        if (l->item != nullptr) AddTablesOfExpr(out, c, static_cast<pa_Node *>(l->item));
}

using namespace join_tree;



// The correlation name wins, as the name the query itself uses for the table. The result is never
// null, so it can go straight into the error text.
const char *name_of(const pa_TableName *t) {
    return t->correlation != nullptr ? t->correlation : t->table_name != nullptr ? t->table_name : "";
}

// ---- pass 1 ----

struct Scopes {
    AnnotationContext *c;
    pa_Node *block;
    // Comes from TableSetSize and is used for every set of the walk, so the word-wise operations
    // between them cover all bits.
    uint32_t size;

    // Works bottom-up and adds to the caller's three sets: tables that conditions name (cond),
    // tables named by predicates kept apart (outer), and tables found below (defined). A join
    // raises 304 when a condition inside one input names a table defined in the other. In (a JOIN
    // b ON a.x = c.x) JOIN c the left input gives cond {a, c}, the right one defines {c}, and the
    // error names c.
    void check(pa_Node *node, SemTableSet *cond, SemTableSet *outer, SemTableSet *defined) {
        if (node == nullptr || err_pending()) return;
        if (sem_stack_short()) {
            err_raise(SEM_ERR_STACK);
            return;
        }
        if (is_join(node)) {
            pa_Join *j = static_cast<pa_Join *>(node);
            // These two lists go to the caller's sets and not to c1 or o1, so this join does not
            // test them against its own inputs; the joins above do.
            tables_of_list(c, j->outer_preds, cond);
            tables_of_list(c, j->outer_preds2, outer);
            Set c1(c, block, size), o1(c, block, size), d1(c, block, size), c2(c, block, size),
                o2(c, block, size), d2(c, block, size);
            // The same pairs are tested either way. The swap decides which input is walked first
            // and which table the error names if several are wrong.
            pa_Node *first = node->type == E_RIGHT_JOIN ? right_of(node) : left_of(node);
            pa_Node *second = node->type == E_RIGHT_JOIN ? left_of(node) : right_of(node);
            check(first, c1.get(), o1.get(), d1.get());
            check(second, c2.get(), o2.get(), d2.get());
            // An input that has already failed keeps its own error; testing its half-filled sets
            // could raise another on top.
            if (err_pending()) return;
            pa_TableName *bad = FirstCommonTable(c1.get(), d2.get());
            if (bad == nullptr) bad = FirstCommonTable(c2.get(), d1.get());
            // Under a comma join the outer sets are tested only if block_flags has 0x20; under
            // every other join they are always tested.
            if (bad == nullptr && (node->type != E_JOIN_COMMA || (j->block_flags & 0x20) != 0)) {
                bad = FirstCommonTable(o1.get(), d2.get());
                if (bad == nullptr) bad = FirstCommonTable(o2.get(), d1.get());
            }
            if (bad != nullptr) {
                err_raise1(ERR_ON_SCOPE, name_of(bad));
                return;
            }
            // The inputs are merged only after the tests, since each test needs to know which side
            // a table came from.
            TableSetUnion(cond, c1.get());
            TableSetUnion(cond, c2.get());
            TableSetUnion(defined, d1.get());
            TableSetUnion(defined, d2.get());
            TableSetUnion(outer, o1.get());
            TableSetUnion(outer, o2.get());
            // This join's own ON list may name both inputs, so it joins cond after the tests. It
            // is judged one level up, against the tables of the sibling input.
            tables_of_list(c, j->on_list, cond);
            return;
        }
        if (node->type == E_GROUP) {
            check(static_cast<pa_Block *>(node)->input, cond, outer, defined);
            return;
        }
        pa_TableName *t = record_of(node);
        if (t == nullptr) return;
        AddTable(defined, t);
        // Predicates attached to a table whose node has block_flags2 0x10 count as outer, so a
        // comma join without block_flags 0x20 lets them pass.
        tables_of_list(c, t->attached, (static_cast<pa_Block *>(node)->block_flags2 & 0x10) != 0 ? outer : cond);
    }
};

// ---- pass 2 ----

bool is_outer(uint32_t t) {
    return t == E_LEFT_JOIN || t == E_RIGHT_JOIN || t == E_FULL_JOIN || t == E_FULL_OUTER_JOIN;
}

// Computes and stores the sets of each outer join in one bottom-up walk of a block's FROM tree.
// The flags land on the table references, while the sets themselves are handed to the join node.
struct Sets {
    AnnotationContext *c;
    pa_Node *block;
    uint32_t size;

    // Adds to tables what the subtree defines, and to refs what its predicates depend on. A join
    // other than a comma join takes its own inputs' tables out of refs again, so what is left
    // there points outside it.
    void walk(pa_Node *node, SemTableSet *tables, SemTableSet *refs) {
        if (node == nullptr || err_pending()) return;
        if (sem_stack_short()) {
            err_raise(SEM_ERR_STACK);
            return;
        }
        if (node->type == E_GROUP) {
            walk(static_cast<pa_Block *>(node)->input, tables, refs);
            return;
        }
        if (!is_join(node)) {
            pa_TableName *t = record_of(node);
            if (t == nullptr) return;
            AddTable(tables, t);
            tables_of_list(c, t->attached, refs);
            return;
        }
        pa_Join *j = static_cast<pa_Join *>(node);
        tables_of_list(c, j->outer_preds, refs);
        tables_of_list(c, j->outer_preds2, refs);
        // A comma join marks nothing and lets both inputs write into the caller's sets directly.
        if (node->type == E_JOIN_COMMA) {
            walk(left_of(node), tables, refs);
            walk(right_of(node), tables, refs);
            return;
        }
        pa_Node *preserved = left_of(node), *supplying = right_of(node);
        const bool full = node->type == E_FULL_JOIN || node->type == E_FULL_OUTER_JOIN;
        // A LEFT join supplies NULLs for its right input and a RIGHT join for its left one. For a
        // FULL join the swap fixes the walk order and makes P the right input's tables.
        if (node->type == E_RIGHT_JOIN || full) std::swap(preserved, supplying);
        Set P(c, block, size), PR(c, block, size), N(c, block, size), NR(c, block, size);
        walk(supplying, N.get(), NR.get());
        walk(preserved, P.get(), PR.get());
        if (err_pending()) return;
        TableSetUnion(tables, P.get());
        TableSetUnion(tables, N.get());
        TableSetUnion(refs, PR.get());
        TableSetUnion(refs, NR.get());
        // What this join supplies itself is no dependency for the joins above it.
        TableSetDifference(refs, P.get());
        TableSetDifference(refs, N.get());
        // Inner joins have passed their tables and references up by now and need no sets of their
        // own.
        if (!is_outer(node->type)) return;
        Set condition(c, block, size);
        if (full) {
            // Both inputs of a FULL join supply NULLs.
            TableSetUnion(N.get(), P.get());
            // The ON list is not read for a FULL join: the condition set is simply P, the tables
            // of the right input after the swap.
            TableSetUnion(condition.get(), P.get());
        } else {
            // For a LEFT JOIN b ON a.x = b.x, with a as number 0 and b as 1, the ON list gives
            // 0b11. Taking out N = 0b10 leaves 0b01, so a gets the condition mark and b the
            // null-supplying one. References from below that neither input satisfies are added
            // too, and whatever P does not supply goes on up in refs.
            tables_of_list(c, j->on_list, condition.get());
            TableSetDifference(condition.get(), N.get());
            TableSetUnion(condition.get(), refs);
            TableSetUnion(refs, condition.get());
            TableSetDifference(refs, P.get());
        }
        // The flags are only ever added here, so a table under several outer joins collects the
        // marks of all of them.
        for (pa_List *l = refs_of(block); l != nullptr; l = l->next) {
            pa_TableName *t = static_cast<pa_TableName *>(l->item);
            if (t == nullptr || t->type != E_TABLE_NAME) continue;
            if (TableSetHas(condition.get(), t)) t->ref_flags |= PA_TREF_CONDITION_SET;
            if (TableSetHas(N.get(), t)) t->ref_flags |= PA_TREF_NULL_SUPPLYING;
        }
        // The join owns both sets from here on, and clear_marks frees them on the next run. This
        // has to follow the marking loop, because get() returns null after release().
        j->condition_tables = condition.release();
        j->null_supplying_tables = N.release();
    }
};

pa_Node *from_of(pa_Node *block) { return static_cast<pa_Block *>(block)->input; }

template <typename F>
void walk_statement(AnnotationContext *c, pa_Node *node, F &&per_block) {
    if (node == nullptr || err_pending()) return;
    auto list = [&](pa_Node *first) {
        for (pa_Node *b = first; b != nullptr && !err_pending(); b = static_cast<pa_Block *>(b)->next_subquery)
            walk_statement(c, b, per_block);
    };
    switch (node->type) {
    case E_INSERT:
        list(static_cast<pa_Insert *>(node)->subqueries);
        walk_statement(c, static_cast<pa_Insert *>(node)->query, per_block);
        return;
    case E_UPDATE:
    case E_DELETE:
        list(static_cast<pa_QueryHead *>(node)->subqueries);
        per_block(node, from_of(node));
        return;
    case E_SELECT:
        list(static_cast<pa_Select *>(node)->subqueries);
        per_block(node, from_of(node));
        return;
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        pa_Node *left = static_cast<pa_Block *>(node)->input;
        walk_statement(c, left, per_block);
        // The second operand has no field of its own: it hangs on the next link of the first.
        if (left != nullptr) walk_statement(c, sem_next_of(left), per_block);
        return;
    }
    default: return;
    }
}

// Must run before the sets are computed anew, as it frees what the joins still own from an earlier
// run.
void clear_marks(pa_Node *from) {
    if (from == nullptr) return;
    if (from->type == E_GROUP) return clear_marks(static_cast<pa_Block *>(from)->input);
    if (is_join(from)) {
        pa_Join *j = static_cast<pa_Join *>(from);
        FreeTableSet(static_cast<SemTableSet *>(j->condition_tables));
        FreeTableSet(static_cast<SemTableSet *>(j->null_supplying_tables));
        // Without this the join would point at freed memory, and the next run would free it twice,
        // whenever the block gets no new sets.
        j->condition_tables = j->null_supplying_tables = nullptr;
        clear_marks(left_of(from));
        clear_marks(right_of(from));
        return;
    }
    if (pa_TableName *t = record_of(from)) t->ref_flags &= ~(PA_TREF_NULL_SUPPLYING | PA_TREF_CONDITION_SET);
}

}  // namespace

void CheckJoinScopes(AnnotationContext *context, pa_Node *node) {
    walk_statement(context, node, [context](pa_Node *block, pa_Node *from) {
        if (sem_stack_short()) {
            err_raise(SEM_ERR_STACK);
            return;
        }
        const uint32_t size = TableSetSize(context, block);
        // Zero means that TableSetSize has already raised the error.
        if (size == 0) return;
        // The sets left over at the root are thrown away: no sibling input remains to test them
        // against, and the error is the only result.
        Set cond(context, block, size), outer(context, block, size), defined(context, block, size);
        Scopes{context, block, size}.check(from, cond.get(), outer.get(), defined.get());
    });
}

// Climbs from the reference towards the block, with below as the child it came from. On arrival
// the use counts as a select-list use only if below is itself an item of that list. If the climb
// ends without meeting the block, the answer is 1.
int UsedOnlyOutsideSelectList(pa_Node *reference, pa_Node *block) {
    pa_Node *below = reference;
    // Bounds the climb at 10000 steps, so it ends even if the enclosing links form a loop.
    int guard = 0;
    for (pa_Node *up = GetEnclosingNode(reference); up != nullptr && guard < 10000; up = GetEnclosingNode(up), guard++) {
        if (up == block) {
            if (block->type != E_SELECT) return 1;
            for (pa_List *l = static_cast<pa_Select *>(block)->select_list; l != nullptr; l = l->next)
                if (l->item == below) return 0;
            return 1;
        }
        if (up->type == E_ALIAS) {
            // An aliased expression is used wherever the alias is referenced, so each reference is
            // climbed separately, and one in the select list settles the answer as 0.
            for (pa_ColumnRef *r = static_cast<pa_Alias *>(up)->first_ref; r != nullptr; r = r->next_ref)
                if (!UsedOnlyOutsideSelectList(r, block)) return 0;
        } else {
            const pa_NodeClass cls = pa_node_class(up->type);
            // A use inside another query block is counted as a select-list use without looking
            // further, which keeps the table unmarked. FROM items and groups are part of the same
            // query and are climbed through.
            if (cls == PA_CLASS_BLOCK && up->type != E_FROM_ITEM && up->type != E_GROUP) return 0;
        }
        below = up;
    }
    return 1;
}

void MarkOuterJoinTables(AnnotationContext *context, pa_Node *node) {
    walk_statement(context, node, [context](pa_Node *block, pa_Node *from) {
        // Comes before the size test, so that a block skipped for its size does not keep outdated
        // marks.
        clear_marks(from);
        const uint32_t size = TableSetSize(context, block);
        if (size == 0) return;
        {
            // The inner scope gives both working sets back to the heap before the select-list pass
            // starts.
            Set tables(context, block, size), refs(context, block, size);
            Sets{context, block, size}.walk(from, tables.get(), refs.get());
        }
        if (err_pending() || block->type != E_SELECT) return;
        pa_Select *s = static_cast<pa_Select *>(block);
        // Goes on only if query_flags has 0x01 and not 0x10, and the input is no group: 0x01
        // passes, 0x00 and 0x11 do not.
        if ((s->query_flags & 0x01) == 0 || (s->query_flags & 0x10) != 0 ||
            (s->input != nullptr && s->input->type == E_GROUP))
            return;
        // A table with one of these flags is passed over. The two outer-join marks are among them,
        // so this pass has to follow the walk that sets them.
        const uint32_t keep = 0x3Fu | PA_TREF_FROM_MERGE | PA_TREF_NULL_SUPPLYING | PA_TREF_CONDITION_SET |
                              PA_TREF_FOR_XML | PA_TREF_RECURSIVE;
        for (pa_List *l = s->table_refs; l != nullptr; l = l->next) {
            pa_TableName *t = static_cast<pa_TableName *>(l->item);
            if (t == nullptr || t->type != E_TABLE_NAME || (t->ref_flags & keep) != 0 || t->attached != nullptr)
                continue;
            // Stops at the first column used in the select list. A table with no column references
            // at all stays true and gets the mark.
            bool outside = true;
            for (pa_ColumnRef *r = t->ref_chain; r != nullptr && outside; r = r->next_in_table)
                outside = UsedOnlyOutsideSelectList(r, block) != 0;
            if (outside) t->ref_flags |= PA_TREF_OUTSIDE_SELECT;
        }
    });
}

// ---- table sets ----

uint32_t TableSetSize(AnnotationContext *, pa_Node *block) {
    // The size follows the highest number and not the number of references: numbers 0 and 40 give
    // 41 bits. A block without tables gets 1, which leaves 0 free to mean failure.
    int32_t largest = -1;
    for (pa_List *l = refs_of(block); l != nullptr; l = l->next) {
        const pa_Node *t = static_cast<const pa_Node *>(l->item);
        if (t != nullptr && t->type == E_TABLE_NAME) largest = std::max(largest, static_cast<const pa_TableName *>(t)->ref_no);
    }
    const uint32_t count = largest < 0 ? 1u : uint32_t(largest) + 1u;
    const size_t limit = heap_db_max_piece();
    // A limit of 0 is taken as no limit.
    if (limit != 0 && set_bytes(count) > limit) {
        err_raise(SEM_ERR_STACK);
        return 0;
    }
    return count;
}

// The caller owns the result and gives it back with FreeTableSet. The piece is zeroed because an
// empty set needs all words and lowest at 0.
SemTableSet *NewTableSet(AnnotationContext *context, pa_Node *block, uint32_t count) {
    if (count == 0) count = 1;
    auto *set = static_cast<SemTableSet *>(heap_alloc(context->heap, SEM_TAG_TABLE_SET, set_bytes(count)));
    memset(set, 0, set_bytes(count));
    set->block = block;
    set->count = count;
    return set;
}

// Null is accepted; a released Set and a join without kept sets both rely on it.
void FreeTableSet(SemTableSet *set) {
    if (set != nullptr) heap_free(set);
}

// A reference without a number, past the end, or of another block is ignored without an error.
// Number 37 becomes bit 5 of word 1.
void AddTable(SemTableSet *set, const pa_TableName *reference) {
    if (set == nullptr || reference == nullptr || reference->ref_no < 0 || uint32_t(reference->ref_no) >= set->count ||
        !of_block(set, reference))
        return;
    set->words[reference->ref_no / 32] |= 1u << (reference->ref_no % 32);
    recompute_lowest(set);
}

// Adds the table of each column found in the expression. A reference to an alias has its tables in
// the aliased expression, so the function calls itself on that.
void AddTablesOfExpr(SemTableSet *set, AnnotationContext *context, pa_Node *expression) {
    if (set == nullptr || expression == nullptr) return;
    pa_List *columns = CollectColumnRefs(context, expression, nullptr, true, 0, set->block);
    for (pa_List *l = columns; l != nullptr && !err_pending(); l = l->next) {
        pa_Node *n = static_cast<pa_Node *>(l->item);
        pa_Node *table = static_cast<pa_ColumnRef *>(n)->table;
        if (n->type != E_ALIAS_REF) {
            if (table != nullptr && table->type == E_TABLE_NAME) AddTable(set, static_cast<pa_TableName *>(table));
        } else if (pa_Node *alias = static_cast<pa_ColumnRef *>(n)->target; alias != nullptr && alias->type == E_ALIAS) {
            AddTablesOfExpr(set, context, static_cast<pa_Alias *>(alias)->expr);
        }
    }
    // Reached also when an error ended the loop early, so the collected list is freed either way.
    FreeList(columns, false);
}

int TableSetHas(const SemTableSet *set, const pa_TableName *reference) {
    return set != nullptr && reference != nullptr && reference->ref_no >= 0 && bit(set, uint32_t(reference->ref_no)) &&
                   of_block(set, reference)
               ? 1
               : 0;
}

// Returns the lowest-numbered table in both sets: 0b0110 and 0b1100 share 0b0100, which is number
// 2. Both sets must be of the same block, as the number is looked up in the block of the first.
pa_TableName *FirstCommonTable(const SemTableSet *set, const SemTableSet *other) {
    const uint32_t words = (std::min(set->count, other->count) + 31) / 32;
    for (uint32_t w = 0; w < words; w++)
        if (uint32_t both = set->words[w] & other->words[w]) return TableOfBit(set, w * 32 + uint32_t(__builtin_ctz(both)));
    return nullptr;
}

// Only the words both sets have are merged; a larger other set does not make this one grow.
void TableSetUnion(SemTableSet *set, const SemTableSet *other) {
    const uint32_t words = (std::min(set->count, other->count) + 31) / 32;
    for (uint32_t w = 0; w < words; w++) set->words[w] |= other->words[w];
    recompute_lowest(set);
}

void TableSetIntersect(SemTableSet *set, const SemTableSet *other) {
    const uint32_t words = (set->count + 31) / 32, theirs = (other->count + 31) / 32;
    // Words the other set lacks count as empty and are cleared here, whereas union and difference
    // can leave such words alone.
    for (uint32_t w = 0; w < words; w++) set->words[w] &= w < theirs ? other->words[w] : 0u;
    recompute_lowest(set);
}

void TableSetDifference(SemTableSet *set, const SemTableSet *other) {
    const uint32_t words = (std::min(set->count, other->count) + 31) / 32;
    for (uint32_t w = 0; w < words; w++) set->words[w] &= ~other->words[w];
    recompute_lowest(set);
}

// Start with a negative value and pass each result back in until -1 comes. For bits 2 and 5 the
// calls with -1, 2 and 5 return 2, 5 and -1.
int32_t TableSetNext(const SemTableSet *set, int32_t after) {
    for (uint32_t b = after < 0 ? uint32_t(set->lowest) : uint32_t(after) + 1; b < set->count; b++)
        if (bit(set, b)) return int32_t(b);
    return -1;
}

// Searches the block's reference list, so each call costs a pass over it. The result is null if no
// table there has the number.
pa_TableName *TableOfBit(const SemTableSet *set, uint32_t b) {
    for (pa_List *l = refs_of(set->block); l != nullptr; l = l->next) {
        pa_Node *t = static_cast<pa_Node *>(l->item);
        if (t != nullptr && t->type == E_TABLE_NAME && static_cast<pa_TableName *>(t)->ref_no == int32_t(b))
            return static_cast<pa_TableName *>(t);
    }
    return nullptr;
}
