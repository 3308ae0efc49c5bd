// The handlers of the opcode families that live in files of their own, as
// the handler table (dfm_control_ops.cpp) names them. Each family file
// defines the handlers its list names; the table is built from these lists
// at compile time, so it stays in static data before any code runs.
#pragma once

#include "engine/machine/dfm_machine.h"

// Storage types of the row field opcodes, in opcode order.
#define DFM_FIELD_TYPES(X) X(f1) X(i16) X(f2) X(f4) X(f8) X(rid) X(str) X(apmath) X(date) X(time) X(timestamp)
// Types of the typed comparison opcodes and their operations, in opcode order.
#define DFM_CMP_TYPES(X) X(Int32) X(UInt32) X(Int64) X(UInt64) X(Float) X(Double)
#define DFM_CMP_OPS(X, T) X(eq, T) X(neq, T) X(lt, T) X(gt, T) X(lte, T) X(gte, T) X(btw, T)

#define DFM_DECLARE_FIELD(t)                         \
    void dfm_op_field_r_##t(dfm_RunState *s);        \
    void dfm_op_field_rn_##t(dfm_RunState *s);       \
    void dfm_op_field_r_w_##t(dfm_RunState *s);      \
    void dfm_op_field_rn_w_##t(dfm_RunState *s);     \
    void dfm_op_field_skip_##t(dfm_RunState *s);     \
    void dfm_op_field_skipn_##t(dfm_RunState *s);    \
    void dfm_op_field_w_##t(dfm_RunState *s);
DFM_FIELD_TYPES(DFM_DECLARE_FIELD)
#undef DFM_DECLARE_FIELD
void dfm_op_field_rid(dfm_RunState *s);
void dfm_op_field_orig_rid(dfm_RunState *s);
void dfm_op_field_w_nullbit(dfm_RunState *s);
void dfm_op_field_oblit_str(dfm_RunState *s);

#define DFM_DECLARE_CMP(op, T) void dfm_op_pred_##op##_##T(dfm_RunState *s);
#define DFM_DECLARE_CMP_TYPE(T) DFM_CMP_OPS(DFM_DECLARE_CMP, T)
DFM_CMP_TYPES(DFM_DECLARE_CMP_TYPE)
#undef DFM_DECLARE_CMP_TYPE
#undef DFM_DECLARE_CMP
void dfm_op_pred_cmp_val(dfm_RunState *s);
void dfm_op_pred_btw_val(dfm_RunState *s);

// Memory reads and writes over value locations (dfm_memory_ops.cpp).
#define DFM_MEM_SHAPES(X) X(V4) X(V8) X(str) X(num)
#define DFM_DECLARE_MEM(t)                      \
    void dfm_op_mem_read_##t(dfm_RunState *s);  \
    void dfm_op_mem_write_##t(dfm_RunState *s);
DFM_MEM_SHAPES(DFM_DECLARE_MEM)
#undef DFM_DECLARE_MEM

// Fills the families' entries of the handler table.
constexpr void dfm_fillFamilyHandlers(dfm_OpHandler *t) {
#define DFM_SET_FIELD(x)                                  \
    t[DFM_OP_field_r_##x] = dfm_op_field_r_##x;           \
    t[DFM_OP_field_rn_##x] = dfm_op_field_rn_##x;         \
    t[DFM_OP_field_r_w_##x] = dfm_op_field_r_w_##x;       \
    t[DFM_OP_field_rn_w_##x] = dfm_op_field_rn_w_##x;     \
    t[DFM_OP_field_skip_##x] = dfm_op_field_skip_##x;     \
    t[DFM_OP_field_skipn_##x] = dfm_op_field_skipn_##x;   \
    t[DFM_OP_field_w_##x] = dfm_op_field_w_##x;
    DFM_FIELD_TYPES(DFM_SET_FIELD)
#undef DFM_SET_FIELD
    t[DFM_OP_field_rid] = dfm_op_field_rid;
    t[DFM_OP_field_orig_rid] = dfm_op_field_orig_rid;
    t[DFM_OP_field_w_nullbit] = dfm_op_field_w_nullbit;
    t[DFM_OP_field_oblit_str] = dfm_op_field_oblit_str;
#define DFM_SET_CMP(op, T) t[DFM_OP_pred_##op##_##T] = dfm_op_pred_##op##_##T;
#define DFM_SET_CMP_TYPE(T) DFM_CMP_OPS(DFM_SET_CMP, T)
    DFM_CMP_TYPES(DFM_SET_CMP_TYPE)
#undef DFM_SET_CMP_TYPE
#undef DFM_SET_CMP
    t[DFM_OP_pred_cmp_val] = dfm_op_pred_cmp_val;
    t[DFM_OP_pred_btw_val] = dfm_op_pred_btw_val;
#define DFM_SET_MEM(x)                              \
    t[DFM_OP_mem_read_##x] = dfm_op_mem_read_##x;   \
    t[DFM_OP_mem_write_##x] = dfm_op_mem_write_##x;
    DFM_MEM_SHAPES(DFM_SET_MEM)
#undef DFM_SET_MEM
}
