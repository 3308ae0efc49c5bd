// The built-in registry's listings (see builtin_listing.h).
#include "engine/operators/builtin_listing.h"

#include <mutex>

#include "engine/build/dfe_factory.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_meta.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

// Serves three diagnostic row sources that df_register_builtin_listings puts into the
// internal-procedure table. Each is opened, then fetched one row at a time, and its position lives
// in the object, so a new open restarts it. The expression listing delegates to a
// dfe_DebugExpressions held between open and close. The built-in listing counts through ids and
// decodes a property word for each. The overload listing walks two sources in turn, the factory
// table and then the built-in ids, and remembers the current descriptor and overload between
// fetches.
enum : int { DOMAIN_SMALLINT = 3, NO_CLASS = 22 };

df_ProcCall *create_expression_list() { return new df_InternalExpressionList(); }
df_ProcCall *create_builtins() { return new df_InternalBuiltins(); }
df_ProcCall *create_overloads() { return new df_InternalOverloads(); }

void set_bit(dfv_Row *row, unsigned n, uint32_t word, uint32_t bit) {
    df_ProcCall::SetInt32(row, n, (word & bit) != 0 ? 1 : 0);
}

// The catalog domain id of the default data type of a storage class (0 for
// class 0 and for no class).
int32_t class_catalog_id(int storage_class) {
    // The bounds come before val_class, so classes 22 and up, or past the class table, give 0
    // instead of indexing outside it.
    if (storage_class <= 0 || storage_class >= NO_CLASS || storage_class >= val_class_count()) return 0;
    return val_domain(val_class(storage_class).row.default_domain).catalog_id;
}

// The domain is stamped after SetNull so that a null column still carries a type.
void set_null_of(dfv_Row *row, unsigned n, int domain) {
    row->SetNull(n);
    row->ValuePtr(n)->domain = uint8_t(domain);
}

}  // namespace

void df_register_builtin_listings() {
    static std::once_flag once;
    std::call_once(once, [] {
        df_proc_register_internal(DF_PROC_DFE_LIST, create_expression_list);
        df_proc_register_internal(DF_PROC_DFE_BUILTINS, create_builtins);
        df_proc_register_internal(DF_PROC_DFE_OVERLOADS, create_overloads);
    });
}

int df_InternalExpressionList::Open(const dfv_Row *arguments) {
    list_ = std::make_unique<dfe_DebugExpressions>();
    // On any other answer the list is dropped and the base open is skipped: the source stays
    // unopened, and a later Fetch finds no list and reports the end.
    if (list_->Open(0, arguments) != DFE_DEBUG_LIST_ROW) {
        list_.reset();
        return DF_PROC_ERROR;
    }
    return df_ProcCall::Open(arguments);
}

int df_InternalExpressionList::Fetch(dfv_Row *result) {
    if (list_ == nullptr) return DF_PROC_END;
    // The list's code is returned unchanged, so the consumer reads it as a DF_PROC_ answer.
    return list_->Fetch(0, result);
}

void df_InternalExpressionList::Close() {
    list_.reset();
    df_ProcCall::Close();
}

int df_InternalBuiltins::Open(const dfv_Row *arguments) {
    position_ = 0;
    return df_ProcCall::Open(arguments);
}

// Bytes 0 and 1 of the property word are shown as numbers; byte 2 packs three two-bit fields and
// two flags, and byte 3 gives five flags. With byte 2 = 0x56, the low bits 2 give FULL, the next 1
// gives NOT DETERMINISTIC, the next 1 gives OPTIMIZATION_IF_NOT_REUSABLE, column 7 is 1 and column
// 8 is 0.
void df_InternalBuiltins::FillRow(int id, dfv_Row *result) {
    static const char *const kConformance[] = {"NONE", "INTERMEDIATE", "FULL", "TARROW"};
    static const char *const kDeterminism[] = {"DETERMINISTIC", "NOT DETERMINISTIC", "ADETERMINISTIC", ""};
    static const char *const kOptimization[] = {"OPTIMIZE", "OPTIMIZATION_IF_NOT_REUSABLE", "OPEN", ""};
    const uint32_t word = blt_builtin_property_word(id);
    const uint32_t byte2 = (word >> 16) & 0xFF, byte3 = word >> 24;
    SetInt32(result, 0, id);
    SetCString(result, 1, blt_builtin_name(id));
    SetInt32(result, 2, int32_t(word & 0xFF));
    SetInt32(result, 3, int32_t((word >> 8) & 0xFF));
    // The mask of 3 keeps the index inside the four-entry tables.
    SetCString(result, 4, kConformance[byte2 & 3]);
    SetCString(result, 5, kDeterminism[(byte2 >> 2) & 3]);
    SetCString(result, 6, kOptimization[(byte2 >> 4) & 3]);
    set_bit(result, 7, byte2, 0x40);
    set_bit(result, 8, byte2, 0x80);
    for (unsigned b = 0; b < 5; ++b) set_bit(result, 9 + b, byte3, 1u << b);
    SetInt32(result, 14, blt_find_by_id(id) != nullptr ? 1 : 0);
}

int df_InternalBuiltins::Fetch(dfv_Row *result) {
    // The last id is inclusive; past it position_ stops moving, so further fetches keep answering
    // the end.
    if (position_ > BLT_LAST_SQL_BUILTIN) return DF_PROC_END;
    FillRow(position_++, result);
    return DF_PROC_OK;
}

int df_InternalOverloads::Open(const dfv_Row *arguments) {
    blt_registry_start();
    meta_ = nullptr;
    row_ = nullptr;
    row_index_ = 0;
    // Starts at -1 because Fetch increments it before the lookup, while builtin_id_ is incremented
    // after its use and starts at 0.
    factory_index_ = -1;
    builtin_id_ = 0;
    from_factory_ = false;
    return df_ProcCall::Open(arguments);
}

// Needs meta_, row_, row_index_ and from_factory_ set by Fetch. Exactly one of columns 1 and 2 is
// non-null and tells which source the row came from.
void df_InternalOverloads::WriteRow(dfv_Row *result) {
    SetCString(result, 0, meta_->name);
    if (from_factory_) {
        SetInt32(result, 1, factory_index_);
        set_null_of(result, 2, 5);
    } else {
        set_null_of(result, 1, 5);
        SetInt32(result, 2, meta_->id);
    }
    // Factory descriptors have no built-in id to look up, so their property columns are 0.
    const uint32_t word = from_factory_ ? 0 : blt_builtin_property_word(meta_->id);
    SetInt32(result, 3, int32_t(word & 0xFF));
    SetInt32(result, 4, int32_t((word >> 8) & 0xFF));
    SetInt32(result, 5, row_index_);
    SetInt32(result, 6, int32_t(row_->count));
    SetInt32(result, 7, (row_->flags & DFE_OVERLOAD_VARIABLE_COUNT) != 0 ? 1 : 0);
    SetInt32(result, 8, (row_->flags & DFE_OVERLOAD_NULL_ARGUMENTS) != 0 ? 1 : 0);
    SetInt32(result, 9, meta_->IsTimePartFunction() ? 1 : 0);
    SetInt32(result, 10, row_->result_type >= 0 && row_->result_type < val_domain_count()
                             ? val_domain(row_->result_type).catalog_id
                             : 0);
    // Only four argument positions have columns; column 6 still gives the full count. With count
    // 2, columns 11, 12, 15 and 16 are filled and 13, 14, 17 and 18 are null.
    for (unsigned p = 0; p < 4; ++p) {
        if (p < row_->count) {
            SetInt32(result, 11 + p, class_catalog_id(row_->ArgType(int(p))));
            SetInt32(result, 15 + p, class_catalog_id(row_->ArgType(int(p + 4))));
        } else {
            set_null_of(result, 11 + p, DOMAIN_SMALLINT);
            set_null_of(result, 15 + p, DOMAIN_SMALLINT);
        }
    }
}

int df_InternalOverloads::Fetch(dfv_Row *result) {
    // A descriptor with three overloads gives row 0 from the scans below, then rows 1 and 2 here;
    // at index 2 the test 3 < 3 fails and the search moves on.
    if (meta_ != nullptr && row_index_ + 1 < meta_->OverloadCount()) {
        row_ = meta_->Overload(++row_index_);
        WriteRow(result);
        return DF_PROC_OK;
    }
    meta_ = nullptr;
    row_ = nullptr;
    row_index_ = -1;
    // The operator descriptors of the factory table first.
    while (factory_index_ + 1 < DFE_FACTORY_TABLE_SIZE) {
        ++factory_index_;
        const dfe_Factory *f = dfe_factory_for(uint32_t(factory_index_));
        const a_dfe_meta *m = f != nullptr ? f->GetMeta() : nullptr;
        // Descriptors without overloads are skipped, so Overload(0) is only asked for when it
        // exists.
        if (m != nullptr && m->OverloadCount() > 0) {
            meta_ = m;
            from_factory_ = true;
            row_index_ = 0;
            row_ = m->Overload(0);
            WriteRow(result);
            return DF_PROC_OK;
        }
    }
    // Then the built-in descriptors by id.
    while (builtin_id_ < BLT_ID_COUNT) {
        // The id advances before the row is returned, so the next search resumes after this
        // descriptor.
        const a_dfe_meta *m = blt_find_by_id(builtin_id_++);
        if (m != nullptr && m->OverloadCount() > 0) {
            meta_ = m;
            from_factory_ = false;
            row_index_ = 0;
            row_ = m->Overload(0);
            WriteRow(result);
            return DF_PROC_OK;
        }
    }
    return DF_PROC_END;
}
