// The diagnostic listings of the expression layer, internal procedures 12,
// 13 and 14: ov_dbg_dfe_list (the expression nodes of a query's prepared
// plan, engine/build's dfe_DebugExpressions: DBA only, one row of 44
// columns per node), ov_dbg_dfe_builtins (a row per SQL-callable built-in id
// 0-235, its property word decoded) and ov_dbg_dfe_overloads (a row per
// overload row of the operator descriptors of the expression-factory table,
// then of the built-in descriptors of ids 0-251). The last two read the
// registry as it stands; nothing is copied.
#pragma once

#include <memory>

#include "engine/build/dfe_debug_list.h"
#include "engine/operators/proc_call.h"

enum : int { DF_PROC_DFE_LIST = 12, DF_PROC_DFE_BUILTINS = 13, DF_PROC_DFE_OVERLOADS = 14 };
enum : unsigned { DF_BUILTINS_COLUMNS = 15, DF_OVERLOADS_COLUMNS = 19 };

// Registers the three row sources in the internal-procedure table
// (idempotent).
void df_register_builtin_listings();

// ov_dbg_dfe_list: a listing made at each open, given back at close.
class df_InternalExpressionList : public df_ProcCall {
public:
    int Open(const dfv_Row *arguments) override;
    int Fetch(dfv_Row *result) override;
    void Close() override;

private:
    std::unique_ptr<dfe_DebugExpressions> list_;
};

// ov_dbg_dfe_builtins: the ids 0-235 in turn.
class df_InternalBuiltins : public df_ProcCall {
public:
    int Open(const dfv_Row *arguments) override;
    int Fetch(dfv_Row *result) override;
    // Fills the row of id i.
    static void FillRow(int id, dfv_Row *result);

private:
    int position_ = 0;
};

class a_dfe_meta;
class dfe_Overload;

// ov_dbg_dfe_overloads.
class df_InternalOverloads : public df_ProcCall {
public:
    int Open(const dfv_Row *arguments) override;
    int Fetch(dfv_Row *result) override;

private:
    void WriteRow(dfv_Row *result);
    const a_dfe_meta *meta_ = nullptr;
    int row_index_ = 0;
    const dfe_Overload *row_ = nullptr;
    int factory_index_ = -1;
    int builtin_id_ = 0;
    bool from_factory_ = false;
};
