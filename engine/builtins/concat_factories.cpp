// The factories of concatenation (see concat_builtins.h): string(x1, ...,
// xn) and the operator ||. The row is found by folding pairwise over the
// four rows of string; the arguments are cast to the row's result class;
// the call becomes a balanced tree of two-argument calls (concat_build_tree)
// so n arguments give depth ceil(log2 n); calls of constants are evaluated
// while building, the values joined through the same balanced tree.
#include <stdint.h>

#include <vector>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/concat_builtins.h"
#include "engine/builtins/concat_factory.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

// Turns a concatenation into nested two-argument calls, or into one value when the arguments are
// constant. The string factory folds the argument classes to one row, brings the arguments to its
// result class and hands them to concat_build_tree, where make_pair_node joins expression nodes
// and join_values joins values. The operator's factory looks up the string descriptor by id and
// passes node building on, but takes the class from concat_result_class when it evaluates or
// derives a domain. Errors inside a tree travel in the context's failed flag, which has to be
// checked before the root is used.
enum : int { ID_STRING = 192, LONG_VARCHAR_MAX = 32766 };
// The call's mark for arguments written with AS names.
enum : uint8_t { CALL_AS_NAMES = 0x01 };

bool is_call(const pa_Node *parse) { return parse != nullptr && pa_node_class(parse->type) == PA_CLASS_CALL; }

// The pairwise fold over the argument classes: start with the first; each
// next class selects the row for (current, next), whose result class is the
// new current one. One argument folds as (x1, x1).
const dfe_Overload *fold_classes(const a_dfe_meta *meta, const std::vector<int> &classes) {
    if (meta == nullptr || classes.empty()) return nullptr;
    int current = classes[0];
    const dfe_Overload *row = nullptr;
    // A single class starts at index 0 and so pairs with itself; otherwise index 0 is already in
    // current and the loop starts at 1. For classes a, b, c the row of (a, b) gives r, and the row
    // of (r, c) is returned; earlier rows serve only to find the next current class.
    for (size_t i = classes.size() == 1 ? 0 : 1; i < classes.size(); ++i) {
        const int pair[4] = {current, classes[i], DFE_CLASS_MISSING, DFE_CLASS_MISSING};
        row = dfe_select_overload(2, meta, pair);
        if (row == nullptr) return nullptr;
        current = dtype_class_of(row->result_type);
    }
    return row;
}

// What a node of the tree is made with.
struct TreeContext {
    dfe_ExprBuilder *builder;
    dfe_Factory *factory;
    dfe_NodeCreator creator;
    const a_dfe_meta *meta;
    const dfe_Overload *row;
    const pa_Node *parse;
    // Inner nodes get this same domain as the root, so each join is declared with the type and
    // length of the whole result, not of its own two parts.
    a_dfe_domain domain;
    // Stays set once set: concat_build_tree goes on calling the maker after a failure, and the
    // later calls return at once instead of touching null children.
    bool failed;
};

// Finishes a node that has no number yet, so an argument that arrives finished is not finished
// again; null passes through.
dfe_Base *finish(dfe_ExprBuilder *builder, dfe_Base *node) {
    return node != nullptr && node->nodeNumber == DFE_NO_NODE_NUMBER ? builder->FinishNode(node) : node;
}

// Finishes both children just before they are attached. The new node itself is returned
// unfinished: an inner one is finished when the next round joins it, and the root is left to the
// caller.
void *make_pair_node(void *context, void *left, void *right) {
    TreeContext *t = static_cast<TreeContext *>(context);
    if (t->failed) return nullptr;
    dfe_Base *l = finish(t->builder, static_cast<dfe_Base *>(left));
    dfe_Base *r = static_cast<dfe_Base *>(right);
    // The row takes two arguments, so a lone x needs a partner. With fcn_string a NULL partner
    // gives x back unchanged, and a NULL x still gives NULL.
    if (r == nullptr) {
        // One argument: (x, NULL of x's domain).
        r = t->builder->BuildNullOfDomain(l->domain);
    } else {
        r = finish(t->builder, r);
    }
    if (l == nullptr || r == nullptr || err_pending()) {
        t->failed = true;
        return nullptr;
    }
    dfe_BuildArgs b = dfe_args_for_row(t->row, t->meta, 2, t->parse);
    b.children[0] = l;
    b.children[1] = r;
    b.domain = t->domain.domain();
    b.char_length = t->domain.char_length;
    dfe_Base *node = t->creator(t->builder->Heap());
    node->Init(t->builder, b);
    // The build arguments carry just the type and the character-length flag, so the full domain,
    // with its length, is set after Init.
    node->domain = t->domain;
    return node;
}

}  // namespace

const dfe_Overload *concat_fold_nodes(const a_dfe_meta *meta, const std::vector<dfe_Base *> &args) {
    std::vector<int> classes;
    for (dfe_Base *a : args) {
        if (a == nullptr) return nullptr;
        classes.push_back(a->domain.storage_class());
    }
    return fold_classes(meta, classes);
}

// Selects the row from derived domains alone, without building nodes, for callers that need just
// the result type. A call may have any number of arguments; other parse nodes go through a fixed
// array of four operand domains.
const dfe_Overload *concat_fold_parse(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) {
    std::vector<int> classes;
    if (is_call(parse)) {
        for (const pa_List *l = static_cast<const pa_Call *>(parse)->args; l != nullptr; l = l->next) {
            a_dfe_domain d;
            if (!builder->DeriveDomain(static_cast<const pa_Node *>(l->item), d)) return nullptr;
            classes.push_back(d.storage_class());
        }
    } else {
        uint32_t n = 0;
        a_dfe_domain d[4];
        if (!builder->DeriveOperandDomains(parse, &n, d)) return nullptr;
        for (uint32_t i = 0; i < n && i < 4; ++i) classes.push_back(d[i].storage_class());
    }
    return fold_classes(meta, classes);
}

// Reads the class from each value's own domain, so the fold has to run before the values are
// converted to the result class.
const dfe_Overload *concat_fold_values(const a_dfe_meta *meta, const std::vector<a_value> &values) {
    std::vector<int> classes;
    for (const a_value &v : values) classes.push_back(dtype_class_of(v.domain));
    return fold_classes(meta, classes);
}

// Builds the tree for a row and domain the caller has already chosen. Nothing is cast here, so the
// arguments must already suit the row. The tree uses up a copy of the list, and args keeps its
// nodes.
dfe_Base *concat_tree_of_nodes(dfe_ExprBuilder *builder, dfe_NodeCreator creator, const a_dfe_meta *meta,
                               const dfe_Overload *row, const pa_Node *parse, std::vector<dfe_Base *> &args,
                               const a_dfe_domain &domain) {
    if (args.empty() || err_pending()) return nullptr;
    for (dfe_Base *a : args)
        if (a == nullptr) return nullptr;
    TreeContext t{builder, nullptr, creator, meta, row, parse, domain, false};
    std::vector<void *> items(args.begin(), args.end());
    dfe_Base *root = static_cast<dfe_Base *>(concat_build_tree(items, make_pair_node, &t));
    return t.failed ? nullptr : root;
}

// Builds the arguments in order and stops at the first failure, leaving the earlier nodes in the
// list, so the list is meaningful only when the result is true.
bool concat_collect_args(dfe_ExprBuilder *builder, const pa_Node *parse, std::vector<dfe_Base *> *args) {
    args->clear();
    if (!is_call(parse)) return dfe_build_all_args(builder, parse, args);
    for (const pa_List *l = static_cast<const pa_Call *>(parse)->args; l != nullptr; l = l->next) {
        const pa_Node *item = static_cast<const pa_Node *>(l->item);
        // For an argument written as x AS name, x alone is built; the name stays in the parse
        // tree.
        if (item != nullptr && item->type == E_ALIAS) item = static_cast<const pa_Alias *>(item)->expr;
        dfe_Base *node = item != nullptr ? builder->BuildFromParseNode(item) : nullptr;
        if (node == nullptr || err_pending()) return false;
        args->push_back(node);
    }
    return true;
}

// string(x1, ..., xn): the factory of the built-in (and, through it, of the
// operator).
dfe_FactoryConcat::dfe_FactoryConcat() : dfe_FactoryBuiltin(&dfe_BuiltinFunction::Create) {}

dfe_Base *dfe_FactoryConcat::BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) {
    std::vector<dfe_Base *> args;
    if (!concat_collect_args(builder, parse, &args)) return nullptr;
    // The names are dealt with after all arguments are built and before the tree is, because
    // afterwards the arguments are no longer one flat list.
    if (is_call(parse) && (static_cast<const pa_Call *>(parse)->call_flags2 & CALL_AS_NAMES) != 0 &&
        !xml_name_value_pairs(this, builder, args, parse))
        return nullptr;
    return BuildTree(builder, meta, parse, args);
}

dfe_Base *dfe_FactoryConcat::BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                           dfe_Base *const *args) {
    std::vector<dfe_Base *> list;
    // The array holds up to four arguments and ends early at the first null, so with {a, b, null,
    // null} the list is a, b.
    for (int i = 0; i < 4 && args[i] != nullptr; ++i) list.push_back(args[i]);
    return BuildTree(builder, meta, parse, list);
}

namespace {

// The concatenation of string itself.
class dfe_FactoryString final : public dfe_FactoryConcat {
public:
    dfe_Base *BuildTree(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                        std::vector<dfe_Base *> &args) override {
        return BuildNodes(builder, meta, parse, args);
    }

    // The fold's row over the nodes, the arguments cast to its result class,
    // the summed length, the balanced tree.
    dfe_Base *BuildNodes(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                         std::vector<dfe_Base *> &args) {
        if (args.empty() || err_pending()) return nullptr;
        for (dfe_Base *a : args)
            if (a == nullptr) return nullptr;
        int char_length = 0;
        for (dfe_Base *a : args) {
            // One string argument measured in characters makes the whole result so. Class 0 is
            // ruled out before its class entry is looked up.
            const int c = a->domain.storage_class();
            if (c != 0 && dtype_class(c).representation == DTYPE_STRING && a->domain.char_length) char_length = 1;
        }
        const dfe_Overload *row = concat_fold_nodes(meta, args);
        if (row == nullptr) return nullptr;
        const int result_class = dtype_class_of(row->result_type);
        a_dfe_domain target;
        // The result class's default type without a set length: the target of the casts and also
        // the domain of a long result.
        dfe_domain_init_with_options(&target, builder->Options(), dtype_class_default_type(result_class), -1, 0,
                                     char_length);
        bool long_result = false;
        uint64_t length = 0;
        // Casts replace the arguments in place, and length and type are read afterwards, so a cast
        // argument counts with the cast's length rather than its original one. The 64-bit sum
        // keeps a long argument list from overflowing before the limit is tested.
        for (dfe_Base *&a : args) {
            if (a->domain.storage_class() != result_class) {
                a = builder->BuildCast(a, target, parse, 0);
                if (a == nullptr || err_pending()) return nullptr;
            }
            length += a->domain.length;
            if (dtype_is_long(a->domain.domain())) long_result = true;
        }
        // Lengths 20000 and 12766 add up to 32766 and keep a varying type of that length; one more
        // gives 32767 and the long type. The limit also guarantees that the conversion of length
        // to int below fits.
        if (length > LONG_VARCHAR_MAX) long_result = true;
        TreeContext t{builder, this, creator, meta, row, parse, {}, false};
        if (long_result) {
            t.domain = target;
        } else {
            dfe_domain_init_with_options(&t.domain, builder->Options(), dtype_class_varying_type(result_class),
                                         int(length), 0, char_length);
        }
        std::vector<void *> items(args.begin(), args.end());
        dfe_Base *root = static_cast<dfe_Base *>(concat_build_tree(items, make_pair_node, &t));
        return t.failed ? nullptr : root;
    }

    // All arguments constant: their values joined in order through the
    // same balanced tree of the row's callback (NULL acting as empty).
    bool EvaluateWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                          a_value &value) override {
        // The vector owns the collected values, and each path out after collecting has to release
        // them. The local v is not released after push_back, since its content then belongs to the
        // vector entry.
        std::vector<a_value> values;
        if (is_call(parse)) {
            for (const pa_List *l = static_cast<const pa_Call *>(parse)->args; l != nullptr; l = l->next) {
                a_value v;
                val_init(v);
                if (!dfe_operand_value(builder, static_cast<const pa_Node *>(l->item), v)) {
                    // The failed operand is not in the vector yet, so it is released on its own
                    // before the earlier ones.
                    val_release(v);
                    for (a_value &x : values) val_release(x);
                    return false;
                }
                values.push_back(v);
            }
        } else {
            dfv_RowValuesSmall offered;
            dfv_Row *row = builder->EvaluateOperands(parse, &offered);
            if (row == nullptr) return false;
            for (unsigned i = 0; i < row->ColumnCount(); ++i) {
                a_value v;
                val_init(v);
                row->GetValue(i, v);
                values.push_back(v);
            }
            // EvaluateOperands may fill the offered local row or return a different one; only the
            // latter is deleted.
            if (row != &offered) delete row;
        }
        const bool ok = concat_evaluate_values(builder, meta, values, value);
        for (a_value &x : values) val_release(x);
        return ok;
    }

    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        const dfe_Overload *row = concat_fold_parse(builder, meta, parse);
        if (row == nullptr) return false;
        const int c = dtype_class_of(row->result_type);
        // Derivation gives the default type without a length, while BuildNodes may settle on a
        // varying type with the summed length. Class 13 is the nstring class, whose lengths are
        // counted in characters.
        dfe_domain_init_with_options(&domain, builder->Options(), dtype_class_default_type(c), -1, 0, c == 13 ? 1 : 0);
        return true;
    }
};

}  // namespace

// The operator ||: string(left, right) through the built-in's descriptor
// and factory, so both forms build the same nodes.
class dfe_FactoryConcatOp final : public dfe_Factory {
public:
    dfe_FactoryConcatOp() : dfe_Factory(E_CONCAT) {}

    // Goes through the descriptor's factory, so the class fold, casts and tree are those of
    // string(left, right); without a descriptor or factory nothing is built.
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        const a_dfe_meta *meta = a_dfe_meta::find_by_id(ID_STRING);
        dfe_Factory *f = dfe_factory_of(meta);
        return f != nullptr ? f->BuildWithMeta(builder, meta, parse) : nullptr;
    }
    dfe_Base *BuildNode(dfe_ExprBuilder *builder, const pa_Node *parse, dfe_Base *const *args) override {
        return builder->BuildBuiltin(args, ID_STRING, parse);
    }
    // Both operands' values (a procedure variable's current value, a
    // literal's, any other operand evaluated while building), the class from
    // concat_result_class, each brought to that class's default type,
    // joined as fcn_string joins.
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        const auto *p = static_cast<const pa_Binary *>(parse);
        const a_dfe_meta *meta = a_dfe_meta::find_by_id(ID_STRING);
        std::vector<a_value> values(2);
        // Both values are initialised before the first operand is evaluated, because both are
        // released at the end even if the second was never reached.
        val_init(values[0]);
        val_init(values[1]);
        bool ok = meta != nullptr && OperandValue(builder, p->left, values[0]) &&
                  OperandValue(builder, p->right, values[1]);
        if (ok) {
            // Once both operands are of this class, the fold in concat_evaluate_values sees the
            // same class twice. A failed conversion only clears ok, so control still reaches the
            // releases below.
            const int c = concat_result_class(dtype_class_of(values[0].domain), dtype_class_of(values[1].domain));
            const int type = dtype_class_default_type(c);
            for (a_value &v : values) {
                if (dtype_class_of(v.domain) == c)
                    v.domain = uint8_t(type);
                else if (!builder->ConvertValueToType(v, type))
                    ok = false;
            }
        }
        ok = ok && concat_evaluate_values(builder, meta, values, value);
        val_release(values[0]);
        val_release(values[1]);
        return ok;
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        const auto *p = static_cast<const pa_Binary *>(parse);
        a_dfe_domain l, r;
        // Uses the same class choice as EvaluateAtBuild, so the derived type matches the type to
        // which the operands are converted there.
        if (!builder->DeriveDomain(p->left, l) || !builder->DeriveDomain(p->right, r)) return false;
        const int c = concat_result_class(l.storage_class(), r.storage_class());
        dfe_domain_init_with_options(&domain, builder->Options(), dtype_class_default_type(c), -1, 0, c == 13 ? 1 : 0);
        return true;
    }

private:
    // A name of a variable of the current procedure gives a copy of its
    // value; any other operand its value while building.
    static bool OperandValue(dfe_ExprBuilder *builder, const pa_Node *operand, a_value &v) {
        // Parentheses are removed first so that a variable written as (v) is still recognised. A
        // name that is not a variable takes the general path below.
        operand = dfe_skip_parens(operand);
        if (operand != nullptr && operand->type == E_COLUMN && builder->FindVariable(operand) != nullptr) {
            a_dfe_domain declared;
            return builder->EvaluateVariable(operand, v, declared);
        }
        return dfe_operand_value(builder, operand, v);
    }
};

namespace {

struct ValueTree {
    dfe_ExprBuilder *builder;
    const dfe_Overload *row;
    a_dfe_domain domain;
    // Owns the result of each join. They must live until the whole tree is done, because later
    // joins read their operands through these pointers; the leaves point into the caller's values
    // instead and are not listed here.
    std::vector<a_value *> made;
    bool failed;
};

void *join_values(void *context, void *left, void *right) {
    ValueTree *t = static_cast<ValueTree *>(context);
    if (t->failed) return nullptr;
    dfv_RowValuesSmall pair(2);
    // Partner for a lone value: a NULL of the result type, with which fcn_string returns the value
    // itself.
    a_value none;
    val_init(none);
    none.null = 1;
    none.domain = uint8_t(t->domain.domain());
    pair.SetValue(0, *static_cast<a_value *>(left));
    pair.SetValue(1, right != nullptr ? *static_cast<a_value *>(right) : none);
    a_value *out = new a_value;
    val_init(*out);
    // Recorded before the callback runs, so the result is released by concat_evaluate_values even
    // when the callback fails.
    t->made.push_back(out);
    if (!dfe_call_overload_callback(t->builder, *out, t->row, &pair, t->domain)) t->failed = true;
    return out;
}

}  // namespace

// Converts the entries of values in place, so after a false return some may already be changed.
// They stay the caller's to release either way, and value is written only on success.
bool concat_evaluate_values(dfe_ExprBuilder *builder, const a_dfe_meta *meta, std::vector<a_value> &values,
                            a_value &value) {
    if (values.empty()) return false;
    const dfe_Overload *row = concat_fold_values(meta, values);
    if (row == nullptr) return false;
    const int result_class = dtype_class_of(row->result_type);
    const int type = dtype_class_default_type(result_class);
    for (a_value &v : values) {
        if (dtype_class_of(v.domain) == result_class) {
            // A value already of the result class needs no conversion; just its type is set to the
            // class's default, so all operands reach the callback with one type.
            v.domain = uint8_t(type);
        } else if (!builder->ConvertValueToType(v, type)) {
            return false;
        }
    }
    ValueTree t{builder, row, {}, {}, false};
    dfe_domain_init_with_options(&t.domain, builder->Options(), type, -1, 0, result_class == 13 ? 1 : 0);
    std::vector<void *> items;
    // The items point into values, so that vector must not grow or shrink until the tree is
    // finished.
    for (a_value &v : values) items.push_back(&v);
    a_value *root = static_cast<a_value *>(concat_build_tree(items, join_values, &t));
    // Even a single value passes through join_values once, so the root is one of the made results.
    // It therefore has to be copied out before the loop below deletes them.
    bool ok = !t.failed && root != nullptr;
    if (ok) {
        // A NULL root arises when all values were NULL. The old content of value is released
        // first, and the result keeps the type of the result class.
        if (root->null) {
            val_release(value);
            val_init(value);
            value.null = 1;
            value.domain = uint8_t(type);
        } else {
            val_copy(value, *root);
        }
    }
    for (a_value *m : t.made) {
        val_release(*m);
        delete m;
    }
    return ok;
}

dfe_Factory *blt_factory_concat() {
    // One shared instance, constructed on the first call; callers get a pointer to it and must not
    // delete it.
    static dfe_FactoryString f;
    return &f;
}

// Constructing the object is the whole effect: its base constructor receives the E_CONCAT node
// type. Being a local static, it is made once, however often this is called, and lives until the
// program ends.
void blt_register_concat_operator() { static dfe_FactoryConcatOp op; }
