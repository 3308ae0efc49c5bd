// The factories of literals and host-variable references: integer and
// hexadecimal literals (smallint when the number fits -32768..32767, else
// int), string, binary and identifier-text literals (by kind and length,
// long above 32767 bytes), host variables (one node per number, 613 for a
// number the statement has no value for), and their registration in the
// factory table.
#include <stdio.h>
#include <string.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_literal.h"

// Turns literal and host-variable parse nodes into build-time values, domains and expression
// nodes. For literals a single Evaluate serves all three requests, so the value, the domain and
// the node start from the same typed value. Host variables depend on the heap's noFolding: when it
// is set the current value becomes a constant, and when it is clear a node for the number is built
// while the value and domain requests answer false. The register function has to run before these
// parse-node types have a factory in the table.
void dfe_literal_factories_register();

namespace {

// The value must already be initialised, because its old content is released before the number is
// stored; 32767 gets type 3 and 32768 gets type 5.
void set_small_or_int(a_value &v, int32_t x) {
    val_release(v);
    val_init(v);
    val_set_data(v, uint32_t(x), 0, x >= -32768 && x <= 32767 ? 3 : 5, false);
}

// Literals: the domain of the value the factory's Evaluate gives.
class dfe_FactoryConst : public dfe_Factory {
public:
    explicit dfe_FactoryConst(int type) : dfe_Factory(type) {}
    // Build and DeriveDomain pass an initialised value and release it themselves; on false they
    // make no node and leave the domain untouched.
    virtual bool Evaluate(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &v) = 0;
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &v) override {
        return Evaluate(builder, parse, v);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse, a_dfe_domain &d) override {
        a_value v;
        val_init(v);
        const bool ok = Evaluate(builder, parse, v);
        if (ok) dfe_domain_from_value(&d, v);
        val_release(v);
        return ok;
    }
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        a_value v;
        val_init(v);
        dfe_Base *node = Evaluate(builder, parse, v) ? MakeNode(builder, parse, v) : nullptr;
        val_release(v);
        return node;
    }
    // Build calls this only after Evaluate succeeded, and releases the value as soon as it
    // returns.
    virtual dfe_Base *MakeNode(dfe_ExprBuilder *builder, const pa_Node *, const a_value &v) {
        return builder->BuildConstantValue(v, nullptr);
    }

protected:
    ~dfe_FactoryConst() = default;
};

class dfe_FactoryInteger : public dfe_FactoryConst {
public:
    explicit dfe_FactoryInteger(int type) : dfe_FactoryConst(type) {}
    bool Evaluate(dfe_ExprBuilder *, const pa_Node *parse, a_value &v) override {
        set_small_or_int(v, static_cast<const pa_IntegerLeaf *>(parse)->value);
        return true;
    }
};

// Hexadecimal integers: the bytes, most significant first, into a 32-bit
// signed number. More than four bytes do not fit: 632 naming the literal
// (the number would otherwise silently keep its last four bytes).
class dfe_FactoryHexInteger final : public dfe_FactoryInteger {
public:
    explicit dfe_FactoryHexInteger(int type) : dfe_FactoryInteger(type) {}
    bool Evaluate(dfe_ExprBuilder *, const pa_Node *parse, a_value &v) override {
        const auto *c = static_cast<const pa_Constant *>(parse);
        // Read as unsigned, so bytes from 80 up are not sign-extended into the number or the
        // message.
        const auto *bytes = reinterpret_cast<const uint8_t *>(c->text);
        if (c->text_len > 4) {
            char text[48] = "0x";
            size_t at = 2;
            // Five bytes end at position 12 and get no dots; a long literal stops at position 42
            // after twenty bytes, which leaves room in the 48 characters for the dots and the
            // terminator.
            for (uint16_t i = 0; i < c->text_len && at + 2 < sizeof text - 4; i++, at += 2)
                snprintf(text + at, 3, "%02X", bytes[i]);
            if (at + 2 >= sizeof text - 4) strcpy(text + at, "...");
            err_raise(DFE_ERR_OVERFLOW, text);
            return false;
        }
        // Shifted as unsigned and made signed only at the end: FFFFFFFF becomes -1 and is stored
        // as type 3, while the two bytes 8000 give 32768 and type 5. No bytes at all give 0.
        uint32_t x = 0;
        for (uint16_t i = 0; i < c->text_len; i++) x = x << 8 | bytes[i];
        set_small_or_int(v, int32_t(x));
        return true;
    }
};

// String, binary and identifier-text literals.
class dfe_FactoryString final : public dfe_FactoryConst {
public:
    explicit dfe_FactoryString(int type) : dfe_FactoryConst(type) {}
    bool Evaluate(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &v) override {
        val_set_from_literal_copy(v, static_cast<const pa_Constant *>(parse), builder->Heap());
        return true;
    }
    dfe_Base *MakeNode(dfe_ExprBuilder *builder, const pa_Node *parse, const a_value &v) override {
        if ((static_cast<const pa_Constant *>(parse)->text_flags & PA_TEXT_NOT_SHARED) == 0)
            return builder->BuildConstantValue(v, nullptr);
        // A literal substituted by semantic analysis keeps a node of its own.
        dfe_Base *node = builder->MakeConstant(v, nullptr, false);
        // Cleared whatever MakeConstant left in it; the other state bits stay as they are.
        node->stateFlags &= uint8_t(~DFE_STATE_STRING_EXPRESSION);
        return node;
    }
};

// Host-variable references.
class dfe_FactoryHostVariable final : public dfe_Factory {
public:
    explicit dfe_FactoryHostVariable(int type) : dfe_Factory(type) {}

    static uint32_t number_of(const pa_Node *parse) { return static_cast<const pa_HostVar *>(parse)->index; }

    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        dfe_BuildHeap *heap = builder->Heap();
        const uint32_t i = number_of(parse);
        // With noFolding set no variable node is made: the value present now goes into a constant,
        // and when there is none Evaluate has already raised the error.
        if (heap->noFolding) {
            a_value v;
            val_init(v);
            dfe_Base *node = Evaluate(builder, parse, v) ? builder->BuildConstantValue(v, nullptr) : nullptr;
            val_release(v);
            return node;
        }
        a_hostvar_values *list = dfe_heap_hostvars(heap);
        // The range test comes first, so is_not_supplied is asked only about numbers within the
        // list.
        const bool exists = i < list->count();
        const bool marked_absent = exists && list->is_not_supplied(i);
        // A node is made for a supplied number, or for one marked as not supplied when
        // hostVariableSource is nonzero; a number past the end of the list cannot use that
        // exception.
        if (!(builder->hostVariableSource != 0 && marked_absent) && !list->is_supplied(i)) {
            dfe_BuildManager *m = builder->Manager();
            // The manager's statement goes first; the heap's is used when there is no manager or
            // it has no statement.
            const dfe_Statement *s = m != nullptr && m->GetStatement() != nullptr ? m->GetStatement() : heap->statement;
            // Either the manager or the statement can say that the build runs without values, and
            // then a plan node, made without the number, takes the place of the error.
            if ((m != nullptr && m->IsBuiltWithoutValues() != 0) || (s != nullptr && s->BuiltWithoutValues()))
                return builder->BuildPlanHostVariable();
            err_raise(DFE_ERR_HOSTVAR);
            return nullptr;
        }
        return builder->HostVariableNode(i);
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &v) override {
        return Evaluate(builder, parse, v);
    }
    bool Evaluate(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &v) {
        dfe_BuildHeap *heap = builder->Heap();
        // This false raises no error: it means only that the value is not to be fixed at build
        // time.
        if (!heap->noFolding) return false;
        const uint32_t i = number_of(parse);
        a_hostvar_values *list = dfe_heap_hostvars(heap);
        if (list->is_supplied(i)) {
            val_copy(v, *list->value_at(i));
            return true;
        }
        // Listed but not supplied counts as NULL and succeeds: of three entries, number 2 left out
        // gives NULL, while number 3 goes on to the error. Build without noFolding is stricter and
        // can raise the error for number 2 as well.
        if (i < list->count()) {
            val_release_to_null(v);
            v.null = 1;
            return true;
        }
        err_raise(DFE_ERR_HOSTVAR);
        return false;
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse, a_dfe_domain &d) override {
        dfe_BuildHeap *heap = builder->Heap();
        if (!heap->noFolding) return false;
        a_hostvar_values *list = dfe_heap_hostvars(heap);
        const uint32_t i = number_of(parse);
        // Only a declared domain is used; a supplied value without one still answers false, as its
        // own type is not consulted.
        const a_dfe_domain *declared = list->domains != nullptr && i < list->count() ? list->domain_at(i) : nullptr;
        if (declared == nullptr) return false;
        d = *declared;
        return true;
    }
};

}  // namespace

// Constructing a factory is what registers it, so the first call does the work and later ones
// change nothing. The objects are static because the table goes on using them after this returns.
void dfe_literal_factories_register() {
    static dfe_FactoryInteger integer(E_INTEGER);
    static dfe_FactoryHexInteger hex(E_HEX_INTEGER);
    static dfe_FactoryString string(E_STRING), binary(E_BINARY), pieces(E_STRING_PIECES), ident(E_IDENT);
    static dfe_FactoryHostVariable hostvar(E_HOSTVAR);
}
