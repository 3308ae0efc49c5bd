// The ISYSPHYSIDX row of a physical index (see physidx_row.h).
#include "engine/catalog/physidx_row.h"

#include <string.h>

#include "engine/catalog/physical_index.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/row_ptr.h"
#include "utils/streams/ut_stream.h"

namespace {

// Turns a physical index's state into the body of its catalog row and back. Saving goes from the
// live index through physidx_row_from_state to a plain row struct, and physidx_row_encode then
// lays that out as bytes. Loading runs the other way through physidx_row_decode and
// physidx_row_to_state. The struct carries each page set as text plus a flag, so the byte layout
// code never touches a live page set. Writer and reader must keep the same field order and widths,
// since nothing in the bytes names a field.
enum : uint8_t { NULL_BIT_ALLOCATION = 0x80, NULL_BIT_LONG_VALUE = 0x40 };

// Low byte first, so put(out, 258, 2) appends 02 01. Negative counters arrive cast to unsigned: -1
// in four bytes becomes FF FF FF FF and get_signed turns it back into -1.
void put(std::vector<uint8_t> *out, uint32_t v, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

void put_variable(std::vector<uint8_t> *out, const std::vector<uint8_t> &v) {
    uint8_t header[3];
    // The header's size depends on the value's length, so only the n bytes it really used are
    // copied ahead of the data.
    uint32_t n = row_write_variable_header(header, uint32_t(v.size()), false);
    out->insert(out->end(), header, header + n);
    out->insert(out->end(), v.begin(), v.end());
}

// A reader over the row body that refuses to run past its end.
struct a_body_reader {
    const uint8_t *at;
    uint32_t left;

    bool get(uint32_t bytes, uint32_t *v) {
        // The check comes before anything moves, so a refused read leaves the position, the
        // remaining count and *v as they were.
        if (left < bytes) return false;
        uint32_t r = 0;
        for (uint32_t i = 0; i < bytes; ++i) r |= uint32_t(at[i]) << (8 * i);
        at += bytes;
        left -= bytes;
        *v = r;
        return true;
    }
    bool get_signed(int32_t *v) {
        uint32_t u;
        if (!get(4, &u)) return false;
        *v = int32_t(u);
        return true;
    }
    // An in-row variable value; a value with a long-value reference is not
    // read here.
    bool get_variable(std::vector<uint8_t> *v) {
        if (left == 0) return false;
        uint32_t in_row, header;
        if (at[0] < 0x80) {
            header = 1;
            in_row = at[0];
        } else if (at[0] == 0xFF && left >= 3 && (at[1] & 0x80) == 0) {
            // The long form has 0xFF, then the length high byte first, unlike the little-endian
            // fixed fields: FF 01 2C is a value of 300 bytes. The top bit of the second byte must
            // be clear, so the longest length read here is 0x7FFF.
            header = 3;
            in_row = uint32_t(at[1]) << 8 | at[2];
        } else {
            return false;
        }
        // Subtracting the header from left cannot wrap, because both branches above made sure that
        // many bytes remain. Adding header and in_row to the position is therefore done only once
        // the whole value is known to be there.
        if (left - header < in_row) return false;
        v->assign(at + header, at + header + in_row);
        at += header + in_row;
        left -= header + in_row;
        return true;
    }
};

// The text form of a page set; false when it does not fit in a row.
bool save_page_set(a_page_bit_map *set, bool *has, std::vector<uint8_t> *bytes) {
    // Cleared before the null test, so a missing set leaves no bytes from an earlier use of the
    // row.
    bytes->clear();
    *has = set != nullptr;
    if (set == nullptr) return true;
    // A text longer than the row keeps goes to the table's long-value
    // storage; the cursor's byte setter takes up to 64K - 1 bytes.
    bytes->resize(PHYSIDX_MAX_PAGE_SET_TEXT + 1);
    UTBufOStream out(bytes->data(), unsigned(bytes->size()));
    set->SaveToStream(&out);
    // Both tests are needed: the buffer is one byte larger than the limit, so a text of 65536
    // bytes could fit without the stream failing and is then refused by its length.
    bool ok = !out.Failed() && out.Length() <= PHYSIDX_MAX_PAGE_SET_TEXT;
    bytes->resize(ok ? out.Length() : 0);
    return ok;
}

bool load_page_set(a_page_bit_map *set, bool has, const std::vector<uint8_t> &bytes) {
    // The set is left untouched rather than emptied, so this relies on the caller having renewed
    // it first, as physidx_load_state does through Reopen.
    if (!has || bytes.empty()) return true;  // NULL: an empty set
    // The row has pages to give but the index holds no set to take them, so the row is refused
    // instead of losing them.
    if (set == nullptr) return false;
    UTBufIStream in(bytes.data(), unsigned(bytes.size()));
    return set->LoadFromStream(&in);
}

}  // namespace

bool physidx_row_encode(const a_physidx_row &row, std::vector<uint8_t> *out) {
    // Both sizes are checked before the first byte is appended, which is what keeps out unchanged
    // on failure.
    if ((row.has_allocation_bitmap && row.allocation_bitmap.size() > ROW_MAX_IN_ROW) ||
        (row.has_long_value_bitmap && row.long_value_bitmap.size() > ROW_MAX_IN_ROW))
        return false;
    uint8_t bits = 0;
    if (row.has_allocation_bitmap) bits |= NULL_BIT_ALLOCATION;
    if (row.has_long_value_bitmap) bits |= NULL_BIT_LONG_VALUE;
    out->push_back(bits);
    put(out, row.table_id, 4);
    put(out, row.phys_index_id, 4);
    put(out, row.root, 4);
    put(out, uint32_t(row.key_value_count), 4);
    put(out, uint32_t(row.leaf_page_count), 4);
    // Depth is narrowed to 16 bits first, so an unknown depth of -1 takes exactly the two bytes FF
    // FF.
    put(out, uint16_t(row.depth), 2);
    put(out, uint32_t(row.max_key_distance), 4);
    put(out, uint32_t(row.seq_transitions), 4);
    put(out, uint32_t(row.rand_transitions), 4);
    put(out, uint32_t(row.rand_distance), 4);
    if (row.has_allocation_bitmap) put_variable(out, row.allocation_bitmap);
    if (row.has_long_value_bitmap) put_variable(out, row.long_value_bitmap);
    return true;
}

bool physidx_row_decode(const uint8_t *bytes, uint32_t length, a_physidx_row *row) {
    // The fixed part is 39 bytes with the null bitmap, so a row with both page sets NULL is
    // exactly that long.
    if (bytes == nullptr || length < PHYSIDX_FIXED_BYTES) return false;
    uint8_t bits = bytes[0];
    if (bits & ~(NULL_BIT_ALLOCATION | NULL_BIT_LONG_VALUE)) return false;
    a_body_reader in{bytes + 1, length - 1};
    // Fields are collected in a local row and moved to the caller's only at the very end, so a
    // failure halfway leaves *row alone.
    a_physidx_row r;
    uint32_t depth;
    // The chain reads strictly left to right and must follow the order of the put calls in
    // physidx_row_encode.
    bool ok = in.get(4, &r.table_id) && in.get(4, &r.phys_index_id) && in.get(4, &r.root) &&
              in.get_signed(&r.key_value_count) && in.get_signed(&r.leaf_page_count) && in.get(2, &depth) &&
              in.get_signed(&r.max_key_distance) && in.get_signed(&r.seq_transitions) &&
              in.get_signed(&r.rand_transitions) && in.get_signed(&r.rand_distance);
    if (!ok) return false;
    // The two bytes were read without a sign. Going through 16 bits restores it: FF FF reads as
    // 65535 and becomes -1.
    r.depth = int16_t(uint16_t(depth));
    r.has_allocation_bitmap = (bits & NULL_BIT_ALLOCATION) != 0;
    r.has_long_value_bitmap = (bits & NULL_BIT_LONG_VALUE) != 0;
    if (r.has_allocation_bitmap && !in.get_variable(&r.allocation_bitmap)) return false;
    if (r.has_long_value_bitmap && !in.get_variable(&r.long_value_bitmap)) return false;
    // Bytes left over mean the row has another layout, so it is refused although each field could
    // be read.
    if (in.left != 0) return false;
    *row = std::move(r);
    return true;
}

// The counters are loaded one at a time, so with other connections changing the index the row is
// not one atomic snapshot of them.
bool physidx_row_from_state(const a_physical_index &px, a_physidx_row *row) {
    row->table_id = px.lock_table_id;
    row->phys_index_id = uint32_t(px.phys_index_id);
    row->root = px.root;
    row->key_value_count = px.current.key_value_count.load();
    row->leaf_page_count = px.current.leaf_page_count.load();
    row->depth = px.current.depth.load();
    row->max_key_distance = px.current.max_key_distance.load();
    row->seq_transitions = px.current.seq_transitions.load();
    row->rand_transitions = px.current.rand_transitions.load();
    row->rand_distance = px.current.rand_distance.load();
    bool ok = save_page_set(px.allocation_bitmap, &row->has_allocation_bitmap, &row->allocation_bitmap);
    // The second set is saved before ok is looked at, so both page set fields of the row are
    // filled in even when the first text was too long.
    return save_page_set(px.long_value_bitmap, &row->has_long_value_bitmap, &row->long_value_bitmap) && ok;
}

bool physidx_row_to_state(const a_physidx_row &row, a_physical_index *px) {
    // A row of another index is turned away before anything in px is changed.
    if (row.table_id != px->lock_table_id || int32_t(row.phys_index_id) != px->phys_index_id) return false;
    if (!load_page_set(px->allocation_bitmap, row.has_allocation_bitmap, row.allocation_bitmap) ||
        !load_page_set(px->long_value_bitmap, row.has_long_value_bitmap, row.long_value_bitmap))
        return false;
    // Root and statistics are assigned only after both page sets have loaded, so a refused row
    // leaves them at their earlier values.
    px->root = row.root;
    px->current.key_value_count = row.key_value_count;
    px->current.leaf_page_count = row.leaf_page_count;
    px->current.depth = row.depth;
    px->current.max_key_distance = row.max_key_distance;
    px->current.seq_transitions = row.seq_transitions;
    px->current.rand_transitions = row.rand_transitions;
    px->current.rand_distance = row.rand_distance;
    // Makes the saved copy equal to what the row holds, as nothing has changed since it was read.
    px->copy_current_to_saved();
    return true;
}
