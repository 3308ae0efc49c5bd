// Helpers of the value and value-string tests: fresh value records, a
// request heap of their own (so the pieces a test leaves behind can be
// counted by tag) and a collation built by name with a case code, closed at
// the end.
#pragma once

#include <string.h>

#include "engine/store/heap.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"

namespace value_test {

// A fresh record over garbage (val_init must set every field it promises;
// word 1 keeps the garbage).
inline a_value fresh() {
    a_value v;
    memset(&v, 0xEE, sizeof v);
    val_init(v);
    return v;
}

inline a_value inline_value(int domain, uint32_t w0, uint32_t w1 = 0) {
    a_value v = fresh();
    val_set_data(v, w0, w1, domain, false);
    return v;
}

struct RequestHeap {
    a_heap_handle h = 0;
    RequestHeap() { heap_create(&h, HEAP_KIND_PLAIN); }
    ~RequestHeap() { heap_destroy(&h); }
    RequestHeap(const RequestHeap &) = delete;
    RequestHeap &operator=(const RequestHeap &) = delete;
    void *owner() const { return reinterpret_cast<void *>(h); }
};

// Pieces in use with the tag in the heap that holds owner.
inline int pieces_tagged(const void *owner, uint16_t tag) {
    struct Count {
        uint16_t tag;
        int n;
    } c{tag, 0};
    heap_for_each_piece(
        owner,
        [](void *piece, void *user) {
            auto *k = static_cast<Count *>(user);
            if (heap_piece_tag(piece) == k->tag) ++k->n;
            return 1;
        },
        &c);
    return c.n;
}
inline int pieces_tagged(const RequestHeap &heap, uint16_t tag) { return pieces_tagged(heap.owner(), tag); }

// A table, "C" or ICU collation by name; case codes as the tailoring reads
// them ('n' ignore, 'A' upper first, 'a' lower first).
struct Coll {
    CollationStorage storage;
    bool ok = false;
    Coll(const char *name, int case_code) {
        const CollationDef *def = coll_find(name);
        if (def == nullptr) return;
        uint8_t table[1280];
        CollationTailoring t;
        t.InitCase(case_code);
        const uint8_t *tp = nullptr;
        if (def->kind == 'L' && strcmp(name, "C") != 0) {
            if (coll_get_table(def, table) != 1) return;
            tp = table;
        }
        ok = coll_construct(&storage, false, &cs_context(), def,
                            def->charset ? def->charset : cs_find_charset("UTF-8", kSchemeAny), tp, &t) == 1;
    }
    ~Coll() {
        if (!ok) return;
        storage.get()->Close();
        storage.get()->~UTCollationImplementationBase();
    }
    Coll(const Coll &) = delete;
    Coll &operator=(const Coll &) = delete;
    UTCollationImplementationBase *get() { return storage.get(); }
};

// The database's CHAR set windows-1252 and NCHAR set UTF-8 while it lives.
struct Latin1AndUtf8 {
    Coll latin1{"1252LATIN1", 'a'};
    Coll utf8{"UTF8BIN", 'a'};
    static inline a_value_collations current{};
    static const a_value_collations *resolve() { return &current; }
    Latin1AndUtf8() {
        current = a_value_collations{latin1.get(), utf8.get(), latin1.get(), false};
        val_set_collation_resolver(resolve);
    }
    ~Latin1AndUtf8() { val_set_collation_resolver(nullptr); }
    Latin1AndUtf8(const Latin1AndUtf8 &) = delete;
    Latin1AndUtf8 &operator=(const Latin1AndUtf8 &) = delete;
};

}  // namespace value_test
