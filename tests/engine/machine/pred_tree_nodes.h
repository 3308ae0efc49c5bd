// The builder's own nodes for the model trees of pred_tree_support.h:
// arithmetic, mod, greater and lesser, comparisons, BETWEEN, IS NULL,
// truth constants, AND, OR, NOT, IS
// TRUE/FALSE/UNKNOWN, COALESCE, ARGN, IF and CASE (IF with the
// unknown-is-false mark) built as a parsed expression would be, over the
// column nodes a test gives (input-row columns, or a table's field reads).
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/machine/pred_tree_support.h"

namespace pred_tree {

// The built-ins the trees call: mod (through its callback) and greater and
// lesser (their own node).
enum : int { kMod = 115, kGreater = 78, kLesser = 104 };

struct NodeMaker {
    Build &b;
    dfe_Base *const *columns;  // the node of column c, kColumns of them

    dfe_Base *Int(int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        return b.builder.BuildConstant(v);
    }
    dfe_Base *Made(dfe_Base *n, const std::vector<dfe_Base *> &kids, uint32_t opcode = 0) {
        dfe_BuildArgs args{};
        args.count = uint32_t(kids.size());
        for (size_t i = 0; i < kids.size(); ++i) args.children[i] = kids[i];
        args.domain = n->IsPredicate() ? 1 : 5;
        args.opcode = opcode;
        n->Init(&b.builder, args);
        return b.builder.FinishNode(n);
    }
    a_dfe_row *RowOf(const std::vector<dfe_Base *> &kids) {
        a_dfe_row *row = a_dfe_row::create(b.heap, uint32_t(kids.size()));
        for (size_t i = 0; i < kids.size(); ++i) row->set_node(uint32_t(i), kids[i]);
        return row;
    }

    dfe_Base *Tree(const Node &n) {
        std::vector<dfe_Base *> k;
        for (auto &c : n.kids) k.push_back(Tree(*c));
        switch (n.kind) {
        case COL: return columns[n.value];
        case CONST: return Int(n.value);
        case NULLC: return b.builder.BuildTypedNull(5);
        case COALESCE: return Made(dfe_Coalesce::Create(b.heap), k);
        case ARGN: return Made(dfe_ARGN::Create(b.heap), k);
        case ADD: return b.builder.BuildAdd(k[0], k[1]);
        case SUB: return b.builder.BuildSubtract(k[0], k[1]);
        case MUL: return b.builder.BuildMultiply(k[0], k[1]);
        case MOD:
            return b.builder.BuildBuiltin2(k[0], k[1], nullptr, nullptr, kMod, nullptr);
        case GREATER:
            return b.builder.BuildBuiltin2(k[0], k[1], nullptr, nullptr, kGreater, nullptr);
        case LESSER:
            return b.builder.BuildBuiltin2(k[0], k[1], nullptr, nullptr, kLesser, nullptr);
        case IF: {
            dfe_Base *i = b.builder.BuildIf(k[0], k[1], k[2]);
            if (n.unknownIsFalse && i->GetKind() == DFE_KIND_If) static_cast<dfe_If *>(i)->SetCaseMark();
            return i;
        }
        case CMP: return b.builder.BuildCompare(k[0], k[1], uint8_t(n.mask));
        case BTW: return b.builder.BuildBetween(k[0], k[1], k[2], false, false);
        case ISNULL: return b.builder.BuildIsNull(k[0], nullptr);
        case PTRUE: return b.builder.BuildPredConst(1);
        case PFALSE: return b.builder.BuildPredConst(0);
        case AND: return b.builder.BuildAnd(RowOf(k));
        case OR: return b.builder.BuildOr(RowOf(k));
        case NOT: return b.builder.BuildNot(k[0]);
        case IST: return Made(dfe_PredIsTruth::Create(b.heap), k, DFE_OP_IS_TRUE);
        case ISF: return Made(dfe_PredIsTruth::Create(b.heap), k, DFE_OP_IS_FALSE);
        case ISU: return Made(dfe_PredIsTruth::Create(b.heap), k, DFE_OP_IS_UNKNOWN);
        }
        return nullptr;
    }
};

}  // namespace pred_tree
