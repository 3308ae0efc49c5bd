// The expression of a "@@name" reference (global_variable_build, see
// global_variables.h): the variable's value as a constant when it can be
// fixed while the statement is built (a string cast to varchar(128)), else
// a call of GLOBAL_VARIABLE through the variable's row, read each time the
// expression runs.
#include <stdint.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_global_variables.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/global_variables.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

namespace {

// Builds a variable reference in two tries. The name is resolved to a table row, then
// global_variable_value is asked for a constant only; its refusal sends the build on to a call
// node bound to that variable's overload row. Both paths use the same builder, and both hand back
// null on failure. The install function at the end registers this builder as the hook for such
// names.
enum : int { GV_ISOLATION = 11, DOMAIN_VARCHAR_TYPE = 15, NAME_LENGTH = 128, CAST_MODE_EXACT = 2 };

bool string_domain(int domain) { return domain != 0 && dtype_class(dtype_class_of(domain)).representation == DTYPE_STRING; }

}  // namespace

dfe_Base *global_variable_build(dfe_ExprBuilder *builder, const char *name) {
    if (builder == nullptr) return nullptr;
    const int index = global_variable_find(name);
    if (index < 0) return nullptr;
    a_dfe_domain varchar128;
    dfe_domain_init_with_options(&varchar128, builder->Options(), DOMAIN_VARCHAR_TYPE, NAME_LENGTH, 0, 0);
    a_value v;
    val_init(v);
    if (global_variable_value(uint32_t(index), v, true, builder->Heap()->allocationOwner)) {
        // Taken before v is released, because it decides afterwards whether the constant needs the
        // cast.
        const bool text = string_domain(v.domain);
        dfe_Base *c = builder->BuildConstant(v);
        val_release(v);
        if (c == nullptr || err_pending()) return nullptr;
        return text ? builder->BuildCast(c, varchar128, nullptr, CAST_MODE_EXACT) : c;
    }
    val_release(v);
    const dfe_Overload *row = global_variable_row(uint32_t(index));
    const a_dfe_meta *meta = global_variable_meta();
    if (row == nullptr || meta == nullptr) return nullptr;
    if (index == GV_ISOLATION) {
        // The value read is dropped on purpose: the call is made for the mark it leaves on the
        // option snapshot.
        if (const a_option_snapshot *o = builder->Options()) (void)optsnap_int_value(o, OPTSNAP_ISOLATION_LEVEL);
    }
    dfe_BuildArgs b{};
    b.count = 0;
    b.domain = int32_t(row->result_type);
    b.char_length = 0;
    b.opcode = row->opcode;
    b.overload = row;
    b.meta = meta;
    b.parse_node = nullptr;
    dfe_Base *node = dfe_BuiltinFunction::Create(builder->Heap());
    if (node == nullptr) return nullptr;
    node->Init(builder, b);
    // The domain is set before FinishNode sees the node. A text result gets the same varchar(128)
    // that text constants are cast to, so both forms of a reference agree in type.
    if (string_domain(int(row->result_type))) {
        node->domain = varchar128;
    } else {
        dfe_domain_init_with_options(&node->domain, builder->Options(), int(row->result_type), -1, 0, 0);
    }
    return builder->FinishNode(node);
}

void blt_install_global_variable_builder() { dfe_set_global_variable_builder(&global_variable_build); }
