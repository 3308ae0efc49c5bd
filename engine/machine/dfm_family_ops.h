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

// Arithmetic opcodes 2-38 in opcode order.
#define DFM_ARITH_OPS(X)                                                                                             \
    X(add_int32) X(add_uint32) X(add_int64) X(add_uint64) X(add_f) X(add_d) X(add_num) X(cadd_int32) X(sub_int32)  \
    X(sub_uint32) X(sub_int64) X(sub_uint64) X(sub_f) X(sub_d) X(sub_num) X(csub_int32) X(mul_int32) X(mul_uint32) \
    X(mul_int64) X(mul_uint64) X(mul_f) X(mul_d) X(mul_num) X(cmul_int32) X(div_int32) X(div_uint32) X(div_int64)  \
    X(div_uint64) X(div_f) X(div_d) X(div_num) X(neg_int32) X(neg_int64) X(neg_f) X(neg_d) X(neg_num) X(cneg_int32)
// Stored predicate types of opcodes 212-227 (fetched) and 228-243 (constant).
#define DFM_STORE_PRED_TYPES(X)                                                                                    \
    X(Str) X(Numeric) X(Bit) X(Byte) X(Int16) X(UInt16) X(Int32) X(UInt32) X(Int64) X(UInt64) X(Float) X(Double) \
    X(Date) X(Timestamp) X(Time) X(RID)
// Predicate register opcodes 245-252.
#define DFM_PRED_REGISTER_OPS(X) \
    X(pred_null) X(pred_null_opt) X(pred_store_result) X(pred_and) X(pred_or) X(pred_set_true) X(pred_set_false) X(pred_set_unknown)
// The NULL short cut of fixed-size operands (134; dfm_pred_ops.cpp).
#define DFM_NULL_SHORTCUT_OPS(X) X(null_pop)
// Numeric conversions (39-68; dfm_convert_ops.cpp).
#define DFM_CONVERT_OPS(X)                                                                                      \
    X(int_to_uint16) X(int_to_int16) X(int_to_tiny) X(int_to_bit) X(int32_to_uint32) X(int32_to_int64)          \
    X(uint32_to_int32) X(uint32_to_uint64) X(int64_to_uint64) X(int64_to_int32) X(uint64_to_int64)              \
    X(uint64_to_uint32) X(d_to_f) X(f_to_d) X(d_to_int32) X(d_to_uint32) X(d_to_int64) X(d_to_uint64)           \
    X(int32_to_d) X(uint32_to_d) X(num_to_int32) X(num_to_uint32) X(num_to_int64) X(num_to_uint64) X(str_to_str) \
    X(num_to_num) X(int64_to_num) X(uint64_to_num) X(int32_to_num) X(uint32_to_num)
// LIKE and pattern compiles (74-76; dfm_pattern_ops.cpp).
#define DFM_PATTERN_OPS(X) X(pred_like) X(pred_regexp_compile) X(patindex_regexp_compile)
// Procedure variables and row-variable columns (144, 145; dfm_proc_variable_ops.cpp).
#define DFM_PROC_VARIABLE_OPS(X) X(var_read) X(rowvarcol_read)
// Host variables and identity columns (146-148; dfm_variable_ops.cpp).
#define DFM_VARIABLE_OPS(X) X(hostvar_read) X(hostvar_present) X(col_identity)
// Window ranking, aggregate accumulators and their NULL skip (81-133, 135;
// dfm_agg_ops.cpp).
#define DFM_AGG_OPS(X)                                                                                           \
    X(row_number) X(rank) X(dense_rank) X(percent_rank) X(cume_dist) X(count) X(count_fix) X(count_str)         \
    X(count_num) X(inv_count) X(inv_count_fix) X(inv_count_str) X(inv_count_num) X(first_value_V4)              \
    X(first_value_V8) X(first_value_str) X(first_value_num) X(last_value_V4) X(last_value_V8) X(last_value_str) \
    X(last_value_num) X(last_nonnull_value_str) X(last_nonnull_value_num) X(list) X(xmlagg) X(sum_int32)        \
    X(sum_d) X(sum_num) X(inv_sum_int32) X(inv_sum_d) X(inv_sum_num) X(min_int32) X(min_uint32) X(min_date)     \
    X(min_int64) X(min_uint64) X(min_f) X(min_d) X(max_int32) X(max_uint32) X(max_date) X(max_int64)             \
    X(max_uint64) X(max_f) X(max_d) X(minmax_time) X(minmax_ts) X(minmax_num) X(minmax_str) X(agg_and_bitstr)   \
    X(agg_or_bitstr) X(agg_xor_bitstr) X(bit_set_agg) X(null_agg_arg)
// Built-in calls through call frames (264-272; dfm_call_ops.cpp).
#define DFM_CALL_OPS(X)                                                                                     \
    X(fcn_arg_init) X(fcn_arg_V4) X(fcn_arg_V8) X(fcn_arg_str) X(fcn_arg_num) X(fcn_call_stackargs) \
    X(fcn_call_varargs) X(fcn_agg_varargs) X(fcn_pred_var_args)
// Result output to the client's presentation (362-375;
// dfm_output_ops.cpp).
#define DFM_OUTPUT_OPS(X)                                                                                    \
    X(pres_w_txtptr) X(pres_w_nullck) X(pres_w_1) X(pres_w_2) X(pres_w_4) X(pres_w_8) X(pres_w_int32_s) \
    X(pres_w_str) X(pres_w_str_cs) X(pres_w_date) X(pres_w_ts) X(pres_w_apmath) X(pres_rw_row) X(pres_rw_val)

// aux bit of the integer arithmetic opcodes without a checked form of their
// own (unsigned and 64-bit): overflow raises 632 as cadd_int32 does.
enum : uint16_t { DFM_ARITH_CHECKED = 0x0001 };

#define DFM_DECLARE_OP(name) void dfm_op_##name(dfm_RunState *s);
DFM_ARITH_OPS(DFM_DECLARE_OP)
DFM_PRED_REGISTER_OPS(DFM_DECLARE_OP)
DFM_NULL_SHORTCUT_OPS(DFM_DECLARE_OP)
DFM_VARIABLE_OPS(DFM_DECLARE_OP)
DFM_AGG_OPS(DFM_DECLARE_OP)
DFM_CALL_OPS(DFM_DECLARE_OP)
DFM_OUTPUT_OPS(DFM_DECLARE_OP)
DFM_CONVERT_OPS(DFM_DECLARE_OP)
DFM_PATTERN_OPS(DFM_DECLARE_OP)
DFM_PROC_VARIABLE_OPS(DFM_DECLARE_OP)
#undef DFM_DECLARE_OP
#define DFM_DECLARE_STORE_PRED(T)                          \
    void dfm_op_store_pred_cmp_##T(dfm_RunState *s);       \
    void dfm_op_store_pred_cmp_const_##T(dfm_RunState *s);
DFM_STORE_PRED_TYPES(DFM_DECLARE_STORE_PRED)
#undef DFM_DECLARE_STORE_PRED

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
#define DFM_SET_OP(name) t[DFM_OP_##name] = dfm_op_##name;
    DFM_ARITH_OPS(DFM_SET_OP)
    DFM_PRED_REGISTER_OPS(DFM_SET_OP)
    DFM_NULL_SHORTCUT_OPS(DFM_SET_OP)
    DFM_VARIABLE_OPS(DFM_SET_OP)
    DFM_AGG_OPS(DFM_SET_OP)
    DFM_CALL_OPS(DFM_SET_OP)
    DFM_OUTPUT_OPS(DFM_SET_OP)
    DFM_CONVERT_OPS(DFM_SET_OP)
    DFM_PATTERN_OPS(DFM_SET_OP)
    DFM_PROC_VARIABLE_OPS(DFM_SET_OP)
#undef DFM_SET_OP
#define DFM_SET_STORE_PRED(T)                                          \
    t[DFM_OP_store_pred_cmp_##T] = dfm_op_store_pred_cmp_##T;          \
    t[DFM_OP_store_pred_cmp_const_##T] = dfm_op_store_pred_cmp_const_##T;
    DFM_STORE_PRED_TYPES(DFM_SET_STORE_PRED)
#undef DFM_SET_STORE_PRED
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
