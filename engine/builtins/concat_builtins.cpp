// The concatenation callback and result class (see concat_builtins.h).
#include "engine/builtins/concat_builtins.h"

#include "engine/builtins/builtin_value_io.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"

namespace {

// Joins two strings for one call and supplies what the building of such calls needs: the class of
// the result and the shape of the tree. fcn_string hands back an existing operand where it can and
// makes a rope only of two non-empty strings. concat_build_tree knows nothing about its items and
// leaves the joining to the maker it is given.
enum : int { CLASS_STRING = 12, CLASS_NSTRING = 13, CLASS_BINARY = 14 };

// Class numbers are bit positions in the promotion set, so string is tested at bit 12 and binary
// at bit 14.
bool promotes_to(int c, int target) { return (val_class(c).promotion_set >> target & 1u) != 0; }

}  // namespace

int fcn_string(dfm_CallFrame *frame) {
    const a_value &a = *frame->GetArg(0);
    const a_value &b = *frame->GetArg(1);
    a_string *sa = val_string(a), *sb = val_string(b);
    if (sa == nullptr && sb == nullptr) return blt_result_null(frame);
    const int domain = frame->result_domain.domain();
    if (sa == nullptr || sb == nullptr) {
        val_set_string_ref(frame->result, sa != nullptr ? sa : sb, domain);
        return 0;
    }
    if (sa->length != 0 && sb->length != 0) {
        const void *heap = frame->eval_context != nullptr ? frame->eval_context->allocator : nullptr;
        a_string *joined = sa->concat(heap, sb);
        if (joined == nullptr) return blt_result_null(frame);
        val_set_string(frame->result, joined, domain);
        return 0;
    }
    if (sa->length != 0 || sb->length != 0) {
        val_set_string_ref(frame->result, sa->length != 0 ? sa : sb, domain);
        return 0;
    }
    return blt_result_bytes(frame, nullptr, 0);
}

int concat_result_class(int left_class, int right_class) {
    if (promotes_to(left_class, CLASS_STRING) && promotes_to(right_class, CLASS_STRING)) return CLASS_STRING;
    if (promotes_to(left_class, CLASS_NSTRING) && promotes_to(right_class, CLASS_NSTRING)) return CLASS_NSTRING;
    if (promotes_to(left_class, CLASS_BINARY) && promotes_to(right_class, CLASS_BINARY)) return CLASS_BINARY;
    return CLASS_STRING;
}

void *concat_build_tree(std::vector<void *> &items, concat_pair_maker make, void *context) {
    if (items.empty()) return nullptr;
    if (items.size() == 1) return make(context, items[0], nullptr);
    // Results go into the front of the list being read; next is at most i / 2, so a slot is
    // overwritten only after its item was passed to make. Five items become three, (x1,x2),
    // (x3,x4), x5, then two, then one. A null from make does not stop the rounds, so a maker has
    // to remember its own failure.
    while (items.size() > 1) {
        size_t next = 0, i = 0;
        for (; i + 1 < items.size(); i += 2) items[next++] = make(context, items[i], items[i + 1]);
        if (i < items.size()) items[next++] = items[i];
        items.resize(next);
    }
    return items[0];
}
