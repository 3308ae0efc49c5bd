// Index definitions and references (see index_def.h).
#include "engine/catalog/index_def.h"

uint32_t cat_index_column_count(const an_index_ref *ref) {
    if (ref == nullptr || ref->first == nullptr) return 0;
    return uint32_t(ref->first->columns.size());
}

a_column_def *cat_index_column(const an_index_ref *ref, uint32_t n) {
    if (n >= cat_index_column_count(ref)) return nullptr;
    return ref->first->columns[n].column;
}

bool cat_index_column_ascending(const an_index_ref *ref, uint32_t n) {
    if (n >= cat_index_column_count(ref)) return true;
    return ref->first->columns[n].ascending();
}

TableDef *cat_index_table(const an_index_ref *ref) {
    return ref != nullptr && ref->first != nullptr ? ref->first->table : nullptr;
}

void cat_index_summarise_flags(an_index_ref *ref) {
    uint8_t f = ref->flags & (INDEX_REF_VIRTUAL | INDEX_REF_KEPT);
    uint8_t f2 = uint8_t((ref->flags2 & INDEX_REF2_RESTRICTING_CHILD) | INDEX_REF2_NULLS);
    uint32_t loaded = 1;
    for (const an_index *d = ref->first; d != nullptr; d = d->next) {
        if (d->is_unique()) f |= INDEX_REF_UNIQUE;
        if (d->is_primary()) f |= INDEX_REF_PRIMARY;
        if (!d->allows_nulls()) f2 &= uint8_t(~INDEX_REF2_NULLS);
        if (d->flags & INDEX_DEF_UNIQUE_IN_EFFECT) f |= INDEX_REF_UNIQUE_IN_EFFECT;
        if (d->is_key()) f |= INDEX_REF_KEY;
        if (d->is_key() && !d->is_foreign()) {
            f |= INDEX_REF_REFERENCEABLE;
            loaded &= d->load_flags & 1u;
        }
        if (d->is_foreign()) f |= INDEX_REF_HAS_FOREIGN;
        if (d->flags2 & 0x03) f2 |= INDEX_REF2_SOME_LOW_BITS;
        if (d->flags2 & 0x01) f2 |= INDEX_REF2_SOME_BIT0;
    }
    ref->flags = f;
    ref->flags2 = f2;
    ref->referencing_loaded = loaded;
}

void cat_index_attach(an_index_ref *ref, an_index *def) {
    an_index **at = &ref->first;
    while (*at != nullptr) at = &(*at)->next;
    *at = def;
    def->next = nullptr;
    def->ref = ref;
    cat_index_summarise_flags(ref);
}
