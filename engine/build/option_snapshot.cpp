// Taking, releasing and overriding the statement option snapshot.
#include "engine/build/option_snapshot.h"

#include <string.h>

#include "engine/ddl/options.h"
#include "engine/request/connection.h"
#include "engine/store/heap.h"

#include "engine/build/option_snapshot_entries_gen.h"

namespace {

// Fills a statement's option snapshot from a connection, or from the entry table's defaults when
// there is no connection, and later releases or overrides its entries. Entries are tied to option
// table rows by name; the search runs on first use and its result stays in the two statics below,
// shared by all snapshots.
uint32_t rows[OPTSNAP_ENTRIES];
bool rows_known = false;

void find_rows() {
    for (int e = 0; e < OPTSNAP_ENTRIES; e++) {
        // OPT_BUILTIN_ROWS, one past the last row, stays as the mark of a name that was not found.
        rows[e] = OPT_BUILTIN_ROWS;
        for (uint32_t r = 0; r < OPT_BUILTIN_ROWS; r++) {
            const a_option_row *row = opt_row(r);
            if (row != nullptr && row->name != nullptr && strcmp(row->name, kOptsnapEntries[e].option) == 0) {
                rows[e] = r;
                break;
            }
        }
    }
    rows_known = true;
}

void drop_string(uintptr_t word) {
    auto *v = reinterpret_cast<a_option_string *>(word);
    // The holder that brings the count to 0 frees the value; acquire-release ordering puts the
    // other holders' earlier accesses before that.
    if (v != nullptr && __atomic_sub_fetch(&v->refs, 1, __ATOMIC_ACQ_REL) == 0) heap_delete(v);
}

}  // namespace

const a_optsnap_entry &optsnap_entry(int entry) { return kOptsnapEntries[entry]; }

uint32_t optsnap_option_row(int entry) {
    // The table is read-only after the first call; racing first calls
    // compute the same rows.
    if (!rows_known) find_rows();
    return rows[entry];
}

a_option_string *optsnap_new_string(const void *heap_anchor, const char *text) {
    const size_t n = strlen(text);
    // The length is stored shifted left by one in 16 bits, so 0x7FFF is the longest that fits: it
    // becomes 0xFFFE. The text "abc" gets the length word 6.
    const size_t len = n > 0x7FFF ? 0x7FFF : n;
    auto *v = static_cast<a_option_string *>(heap_new(heap_anchor, HEAP_TAG_MISC, sizeof(a_option_string) + len));
    v->refs = 1;
    v->length_word = uint16_t(len << 1);
    memcpy(v->text, text, len);
    v->text[len] = 0;
    return v;
}

void optsnap_take(a_option_snapshot *s, const Connection *connection, const void *heap_anchor) {
    const a_option_set *set = connection != nullptr ? &connection->options : nullptr;
    // Old words are overwritten without being released, so a snapshot that already holds strings
    // must go through optsnap_release first.
    for (int e = 0; e < OPTSNAP_ENTRIES; e++) {
        const uint32_t option = 2 * optsnap_option_row(e);
        if (kOptsnapEntries[e].kind == OPTSNAP_KIND_INTEGER) {
            s->values[e] = set != nullptr ? opt_get(set, option) : kOptsnapEntries[e].default_value;
            continue;
        }
        const char *text = set != nullptr ? opt_text(set, option) : kOptsnapEntries[e].default_text;
        s->values[e] = text != nullptr ? reinterpret_cast<uintptr_t>(optsnap_new_string(heap_anchor, text)) : 0;
    }
}

void optsnap_release(a_option_snapshot *s) {
    for (int e = 0; e < OPTSNAP_ENTRIES; e++) {
        if (kOptsnapEntries[e].kind != OPTSNAP_KIND_STRING || s->values[e] == 0) continue;
        drop_string(s->values[e]);
        // Emptying the entry makes a second release harmless.
        s->values[e] = 0;
    }
}

int optsnap_set_override(a_option_snapshot *s, uint32_t option_row, uint32_t value) {
    for (int e = OPTSNAP_FIRST_OVERRIDE; e < OPTSNAP_ENTRIES; e++)
        if (optsnap_option_row(e) == option_row) {
            // Nothing is released here, which holds as long as the entries from
            // OPTSNAP_FIRST_OVERRIDE on are integers.
            s->values[e] = value;
            return 1;
        }
    return 0;
}

void optsnap_reset_overrides(a_option_snapshot *s) {
    for (int e = OPTSNAP_FIRST_OVERRIDE; e < OPTSNAP_ENTRIES; e++) s->values[e] = kOptsnapEntries[e].default_value;
}
