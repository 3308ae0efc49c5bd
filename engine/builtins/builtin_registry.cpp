// The built-in registry by id (see builtin_registry.h).
#include "engine/builtins/builtin_registry.h"

#include <assert.h>

#include <atomic>
#include <mutex>

#include "engine/builtins/aggregate_factories.h"
#include "engine/builtins/builtin_properties.h"
#include "engine/builtins/concat_builtins.h"
#include "engine/builtins/conv_cast_callbacks.h"
#include "engine/builtins/estimate_builtins.h"
#include "engine/builtins/family_rows_gen.h"
#include "engine/builtins/function_registry.h"
#include "engine/builtins/function_table_gen.h"
#include "engine/builtins/global_variables.h"
#include "engine/builtins/math_builtins.h"
#include "engine/builtins/misc_builtins.h"
#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_meta.h"
#include "engine/machine/dfm_call_frame.h"

namespace {

std::atomic<bool> reveal_hidden{false};

// The descriptor table is the one expression nodes and the builder read
// (a_dfe_meta's registry, engine/expr): descriptors the builder's own
// factories enter (ifnull, nullif, nullable_constant) are found here too.
inline const a_dfe_meta *entry(int id) { return a_dfe_meta::find_by_id(id); }

// The property words as expression nodes ask them.
class RegistryProperties final : public blt_PropertyTable {
public:
    uint32_t PropertyWord(int id) const override { return blt_builtin_property_word(id); }
};
const RegistryProperties properties;

// The families' registrations in their fixed order. The builder's factories
// come first: they own the descriptors of ifnull, nullif and
// nullable_constant. The families of family_rows.txt follow (a descriptor
// without a factory of its own gets the one family_factory names, else the
// builder's shared one); the aggregate and OLAP family comes last. The CAST
// rows are their own table (cast_table.h), never entered by id.
const blt_FamilyRegistration families[] = {
    dfe_factories_init,           blt_register_family_conversion, blt_register_family_math,
    blt_register_family_datetime, blt_register_family_datearith,  blt_register_family_strings,
    blt_register_family_sortkey,  blt_register_family_xml,        blt_register_family_misc,
    blt_register_family_plan,     blt_register_family_property,
    blt_register_family_aggregate,
};

// The factories of the families' built-ins that have one, by id (the
// generated descriptors carry none of their own).
enum : int { kGreater = 78, kLesser = 104 };
dfe_Factory *family_factory(int id) {
    switch (id) {
    case BLT_ID_ESTIMATE:
    case BLT_ID_ESTIMATE_SOURCE:
    case BLT_ID_EXPERIENCE_ESTIMATE:
    case BLT_ID_INDEX_ESTIMATE: return blt_estimate_factory();
    case BLT_ID_COALESCE:
    case BLT_ID_ISNULL: return blt_factory_coalesce();
    case BLT_ID_ARGN: return blt_factory_argn();
    case kGreater:
    case kLesser: return blt_factory_greater_lesser();
    default: return blt_aggregate_factory(id);
    }
}

bool same_ascii_caseless(const char *a, const char *b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

}  // namespace

const char *blt_builtin_name(int id) { return id >= 0 && id < BLT_ID_COUNT ? blt_builtin_names[id] : nullptr; }

uint32_t blt_builtin_property_word(int id) { return id >= 0 && id < BLT_ID_COUNT ? blt_builtin_properties[id] : 0; }

bool blt_registerBuiltin(a_dfe_meta *meta) {
    if (meta == nullptr) return false;
    if (meta->id == BLT_ID_UNREGISTERED) return true;
    if (meta->id < 0 || meta->id >= BLT_ID_COUNT) {
        assert(!"built-in id outside 0-251");
        return false;
    }
    if (meta->id <= BLT_LAST_SQL_BUILTIN) meta->name = blt_builtin_names[meta->id];
    if (meta->factory == nullptr) meta->factory = family_factory(meta->id);
    a_dfe_meta::register_by_id(meta);
    return true;
}

const a_dfe_meta *blt_find_by_id(int id) {
    blt_registry_start();
    return id >= 0 && id < BLT_ID_COUNT ? entry(id) : nullptr;
}

const a_dfe_meta *blt_findByName(const char *text) {
    blt_registry_start();
    if (text == nullptr) return nullptr;
    for (int id = 0; id <= BLT_LAST_SQL_BUILTIN; ++id) {
        const a_dfe_meta *m = entry(id);
        if (m != nullptr && m->name != nullptr && same_ascii_caseless(m->name, text)) return m;
    }
    return nullptr;
}

const uint32_t *blt_get_properties(const a_dfe_meta *meta) {
    if (meta == nullptr || uint32_t(meta->id) >= uint32_t(BLT_ID_COUNT)) return nullptr;
    return &blt_builtin_properties[meta->id];
}

uint32_t blt_get_flagger_word(int id) { return id >= 0 && id < BLT_ID_COUNT ? blt_builtin_flaggers[id] : 0; }

const dfe_Overload *blt_get_overload(const a_dfe_meta *meta, int i) {
    if (meta == nullptr || i < 0 || i >= meta->OverloadCount()) {
        assert(meta == nullptr || !"overload row index past the rows");
        return nullptr;
    }
    return meta->Overload(i);
}

int blt_fold_level(const a_dfe_meta *meta, uint32_t op, uint32_t request) {
    if (op != 290 && op != 291) return BLT_FOLD_NO;
    if (request & BLT_FOLD_FORCE) return BLT_FOLD_NOW;
    const uint32_t *word = blt_get_properties(meta);
    const uint32_t o = word != nullptr ? (*word >> BLT_PROP_OPTIMIZATION_SHIFT) & 3 : 2;
    if (o == 0) return BLT_FOLD_NOW;
    if (o == 1 && (request & BLT_FOLD_REUSED) == 0) return BLT_FOLD_NOW;
    if (o == 2 && (request & BLT_FOLD_OPENING) != 0) return BLT_FOLD_NOW;
    const bool at_open = word != nullptr && (*word & BLT_PROP_FOLD_AT_OPEN) != 0;
    return (request & BLT_FOLD_OPEN_ALLOWED) != 0 && at_open ? BLT_FOLD_AT_OPEN : BLT_FOLD_NO;
}

void blt_registry_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (blt_FamilyRegistration f : families) {
            if (f != nullptr) f();
        }
        blt_set_property_table(&properties);
        blt_install_math_hooks();
        blt_register_concat_operator();
        blt_install_global_variable_builder();
        // Compiled casts without a routine of their own convert as folding does.
        dfm_set_cast_conversion(conv_cast_by_value_conversion);
    });
}

uint32_t blt_registered_count() {
    uint32_t n = 0;
    for (int id = 0; id < BLT_ID_COUNT; ++id) n += entry(id) != nullptr ? 1 : 0;
    return n;
}

void blt_set_reveal_hidden_builtins(bool on) { reveal_hidden.store(on, std::memory_order_relaxed); }
bool blt_reveal_hidden_builtins() { return reveal_hidden.load(std::memory_order_relaxed); }

const a_dfe_meta *builtin_visible_by_id(int id) {
    blt_registry_start();
    if (id < 0 || id > BLT_LAST_SQL_BUILTIN) return nullptr;
    const a_dfe_meta *m = entry(id);
    if (m == nullptr) return nullptr;
    if ((blt_builtin_properties[id] & BLT_PROP_HIDDEN_UNLESS_ENABLED) != 0 && !blt_reveal_hidden_builtins()) return nullptr;
    return m;
}
