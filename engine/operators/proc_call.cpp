// Procedure-call row sources and the internal-procedure table.
#include "engine/operators/proc_call.h"

#include <string.h>

#include <atomic>

#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// Domains of the result columns.
enum : int { DOMAIN_INT = 5, DOMAIN_BIGINT = 7, DOMAIN_UBIGINT = 8, DOMAIN_VARCHAR = 15, DOMAIN_TIMESTAMP = 27 };

// The names of the internal procedures by index; the gaps belong to
// procedures that other parts of the engine supply.
const char *const kNames[DF_PROC_INTERNAL_SLOTS] = {
    "ov_locks", nullptr, "ov_report_blocking", "ov_report_deadlocks",
    nullptr,    nullptr, "ov_snapshots",       "ov_transactions",
    nullptr,    nullptr, nullptr,              nullptr,
    "ov_dbg_dfe_list", "ov_dbg_dfe_builtins", "ov_dbg_dfe_overloads",
};

// Static storage starts every slot at null, which df_proc_create_internal reads as not registered.
std::atomic<df_ProcCallCreate> g_table[DF_PROC_INTERNAL_SLOTS];

// Consumes v: it is released once the row has been given it, so the setters below must not use it
// afterwards.
void set_value(dfv_Row *row, unsigned n, a_value &v) {
    row->SetValue(n, v);
    val_release(v);
}

}  // namespace

int df_ProcCall::Open(const dfv_Row *) {
    open_ = true;
    return DF_PROC_OK;
}

// Both calls are virtual, so a derived class drops its own state and rebuilds it; a failing Open
// leaves the source closed.
int df_ProcCall::Reopen(const dfv_Row *arguments) {
    Close();
    return Open(arguments);
}

void df_ProcCall::Close() { open_ = false; }

unsigned df_ProcCall::ArgumentCount(const dfv_Row *a) { return a ? a->ColumnCount() : 0; }

// A missing row and a column past the end count as null, so the accessors below need no range
// check of their own.
bool df_ProcCall::ArgumentIsNull(const dfv_Row *a, unsigned n) {
    return !a || n >= a->ColumnCount() || a->IsNullOrUndefined(n);
}

// Null reads as 0, so a caller that must tell them apart asks ArgumentIsNull first. The 64-bit
// value is narrowed to its low 32 bits: 4294967297 becomes 1.
int32_t df_ProcCall::ArgumentInt32(const dfv_Row *a, unsigned n) {
    if (ArgumentIsNull(a, n)) return 0;
    return int32_t(a->GetInt64Or(n, 0));
}

const char *df_ProcCall::ArgumentString(const dfv_Row *a, unsigned n) {
    if (ArgumentIsNull(a, n)) return nullptr;
    return const_cast<dfv_Row *>(a)->ColumnCString(n);
}

void df_ProcCall::SetString(dfv_Row *row, unsigned n, const char *text, uint32_t length) {
    row->SetColumnBytes(n, reinterpret_cast<const uint8_t *>(text), length);
}

// A null pointer gives a null column; an empty string is still written as text of length 0.
void df_ProcCall::SetCString(dfv_Row *row, unsigned n, const char *text) {
    if (!text)
        SetNull(row, n);
    else
        SetString(row, n, text, uint32_t(strlen(text)));
}

void df_ProcCall::SetInt32(dfv_Row *row, unsigned n, int32_t x) {
    a_value v;
    val_init(v);
    val_set_int32(v, DOMAIN_INT, x);
    set_value(row, n, v);
}

void df_ProcCall::SetUInt64(dfv_Row *row, unsigned n, uint64_t x) {
    a_value v;
    val_init(v);
    // The low half goes first: 0x100000002 is passed as 2 and 1.
    val_set_integer(v, uint32_t(x), uint32_t(x >> 32), DOMAIN_UBIGINT);
    set_value(row, n, v);
}

void df_ProcCall::SetInt64(dfv_Row *row, unsigned n, int64_t x) {
    a_value v;
    val_init(v);
    // Converted to unsigned before the shift, so the halves are plain bit patterns: -1 gives
    // 0xFFFFFFFF twice.
    val_set_integer(v, uint32_t(uint64_t(x)), uint32_t(uint64_t(x) >> 32), DOMAIN_BIGINT);
    set_value(row, n, v);
}

void df_ProcCall::SetTimestamp(dfv_Row *row, unsigned n, uint32_t minutes, uint32_t micros) {
    a_value v;
    val_init(v);
    val_set_datetime(v, minutes, micros, DOMAIN_TIMESTAMP);
    set_value(row, n, v);
}

void df_ProcCall::SetNull(dfv_Row *row, unsigned n) { row->SetNull(n); }

df_ProcCallInternalFactory::df_ProcCallInternalFactory(int index, df_ProcCallCreate create) {
    df_proc_register_internal(index, create);
}

// Storing a null create empties the slot again.
void df_proc_register_internal(int index, df_ProcCallCreate create) {
    if (index < 0 || index >= DF_PROC_INTERNAL_SLOTS) return;
    g_table[index].store(create);
}

// The slot is loaded once, so the pointer tested is the one called even if another thread
// registers meanwhile. Each call makes a new object through the create function.
df_ProcCall *df_proc_create_internal(int index) {
    if (index < 0 || index >= DF_PROC_INTERNAL_SLOTS) return nullptr;
    df_ProcCallCreate create = g_table[index].load();
    return create ? create() : nullptr;
}

// A name does not imply a registered row source: names are fixed here, while create functions
// arrive by registration.
const char *df_proc_internal_name(int index) {
    if (index < 0 || index >= DF_PROC_INTERNAL_SLOTS) return nullptr;
    return kNames[index];
}

int df_proc_internal_index(const char *name) {
    if (!name) return -1;
    // The gaps are null and must be skipped before strcmp; the match is exact and case-sensitive.
    for (int i = 0; i < DF_PROC_INTERNAL_SLOTS; ++i)
        if (kNames[i] && strcmp(kNames[i], name) == 0) return i;
    return -1;
}
