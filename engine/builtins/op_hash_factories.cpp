// The factory of the order-preserving hashes and the build operations other
// subsystems make their calls with (see op_hash_builtins.h).
#include <stdint.h>

#include <vector>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/op_hash_builtins.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_row.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"

namespace {

// Builds call nodes for three hash built-ins along two paths that meet in call_over, which takes
// one overload row of the descriptor and attaches the argument nodes. The factory path checks the
// parity of the argument count, casts the flags to int and uses row 1. The dfe_build_op_hash
// functions take a ready argument list from other engine code, let trailer choose the row, and
// finish the node as well. Failure on either path comes back as a null pointer.
enum : int {
    ID_OP_HASH = 169,
    ID_OP_HASH_BIG = 170,
    ID_OP_HASH_PREFIX = 171,
    ERR_ARGUMENT_PARITY = 636,  // SQLCODE -154
    CLASS_INT = 5,
    DOMAIN_INT = 5,
};

// A call node over all the arguments with the descriptor's row (0 with the
// NULL-flag trailer, 1 without); no casts added.
dfe_Base *call_over(dfe_ExprBuilder *builder, const a_dfe_meta *meta, int row_index,
                    const std::vector<dfe_Base *> &args, const pa_Node *parse) {
    // A null descriptor, or one with too few rows for row_index, yields null without raising an
    // error here.
    if (meta == nullptr || meta->OverloadCount() <= row_index) return nullptr;
    const dfe_Overload *row = meta->Overload(row_index);
    const uint32_t n = uint32_t(args.size());
    a_dfe_row *children = a_dfe_row::create(builder->Heap(), n);
    if (children == nullptr) return nullptr;
    for (uint32_t i = 0; i < n; ++i) children->set_node(i, args[i]);
    dfe_BuildArgs b = dfe_args_for_row(row, meta, n, parse);
    // The build arguments receive at most the first four nodes. With six arguments, the last two
    // are reachable only through the children row filled above.
    for (uint32_t i = 0; i < n && i < 4; ++i) b.children[i] = args[i];
    dfe_Base *node = dfe_BuiltinFunction::Create(builder->Heap());
    // More than four children: the node takes its row before Init.
    static_cast<dfe_NAry *>(node)->children = children;
    node->Init(builder, b);
    return node;
}

// The factories are initialized before the descriptor is looked up by id. This path makes no
// parity check and casts no flags, so the caller must supply the full layout, including the flag
// argument when trailer is true.
dfe_Base *build_operation(dfe_ExprBuilder *builder, int id, const std::vector<dfe_Base *> &args, bool trailer) {
    dfe_factories_init();
    dfe_Base *node = call_over(builder, a_dfe_meta::find_by_id(id), trailer ? 0 : 1, args, nullptr);
    return node != nullptr ? builder->FinishNode(node) : nullptr;
}

// The three hashes' one factory: every argument, the parity of the
// (value, flag) layout, flags cast to int, row 1.
class dfe_Factory_OrderPreservingHash final : public dfe_FactoryBuiltin {
public:
    dfe_Factory_OrderPreservingHash() : dfe_FactoryBuiltin(&dfe_BuiltinFunction::Create) {}

    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        std::vector<dfe_Base *> args;
        if (!dfe_build_all_args(builder, parse, &args)) return nullptr;
        return BuildVector(builder, meta, parse, args);
    }
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        std::vector<dfe_Base *> list;
        // Collecting ends at the first null entry or after four, so longer calls have to come
        // through BuildWithMeta.
        for (int i = 0; i < 4 && args[i] != nullptr; ++i) list.push_back(args[i]);
        return BuildVector(builder, meta, parse, list);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *,
                      a_dfe_domain &domain) override {
        if (meta == nullptr || meta->OverloadCount() < 2) return false;
        // The result type is read from row 1, the same row BuildVector uses, so a type asked for
        // early agrees with the built call.
        dfe_domain_init_with_options(&domain, builder->Options(), meta->Overload(1)->result_type, -1, 0, 0);
        return true;
    }

private:
    dfe_Base *BuildVector(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                          std::vector<dfe_Base *> &args) {
        if (meta == nullptr || err_pending()) return nullptr;
        for (dfe_Base *a : args)
            if (a == nullptr) return nullptr;
        const bool prefix = meta->id == ID_OP_HASH_PREFIX;
        // The prefix hash needs an odd count and the other two an even one: three arguments pass
        // for the prefix hash but raise the error for the others.
        if ((args.size() % 2 == 1) != prefix) {
            err_raise1(ERR_ARGUMENT_PARITY, meta->name);
            return nullptr;
        }
        a_dfe_domain int_domain;
        dfe_domain_init_with_options(&int_domain, builder->Options(), DOMAIN_INT, -1, 0, 0);
        // Flags sit at 0, 2, 4 for the prefix hash and at 1, 3, 5 for the others; the positions
        // between them hold values and keep their own types.
        for (size_t i = prefix ? 0 : 1; i < args.size(); i += 2) {
            if (args[i]->domain.storage_class() == CLASS_INT) continue;
            args[i] = builder->BuildCast(args[i], int_domain, parse, 0);
            if (args[i] == nullptr || err_pending()) return nullptr;
        }
        return call_over(builder, meta, 1, args, parse);
    }
};

}  // namespace

dfe_Factory *blt_factory_op_hash() {
    static dfe_Factory_OrderPreservingHash f;
    return &f;
}

dfe_Base *dfe_build_op_hash(dfe_ExprBuilder *builder, const std::vector<dfe_Base *> &args, bool trailer) {
    return build_operation(builder, ID_OP_HASH, args, trailer);
}
dfe_Base *dfe_build_op_hash_big(dfe_ExprBuilder *builder, const std::vector<dfe_Base *> &args, bool trailer) {
    return build_operation(builder, ID_OP_HASH_BIG, args, trailer);
}
dfe_Base *dfe_build_op_hash_prefix(dfe_ExprBuilder *builder, const std::vector<dfe_Base *> &args, bool trailer) {
    return build_operation(builder, ID_OP_HASH_PREFIX, args, trailer);
}
