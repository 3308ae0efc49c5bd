// The factory of xmlagg(value): an aggregate node over the escaped value
// (xml_escape_expr, an xml value as it is) with the result domain xml and
// the xmlagg row's operation; the aggregate operators accumulate it.
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/concat_factory.h"
#include "engine/builtins/xml_factories.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/request/request_error.h"

namespace {

// Both build paths check that there is exactly one argument and end in BuildOver, which wraps the
// value in its escape call, fills the build arguments from the descriptor's row 0 and overrides
// their domain and opcode before Init. The node comes from the creator given to the base
// constructor, so BuildOver does not name the aggregate class. A null return means that no node
// was built.
enum : int { TYPE_XML = 33, OP_XMLAGG = 125 };

class dfe_FactoryXMLAgg final : public dfe_FactoryBuiltin {
public:
    dfe_FactoryXMLAgg() : dfe_FactoryBuiltin(&dfe_new_aggregate_node) {}

    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        std::vector<dfe_Base *> args;
        if (!concat_collect_args(builder, parse, &args) || args.size() != 1) return nullptr;
        return BuildOver(builder, meta, parse, args[0]);
    }
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // The array is read as null-terminated: slot 0 must be filled and slot 1 must be the
        // terminator, so two arguments are refused just as none are.
        if (args[0] == nullptr || args[1] != nullptr) return nullptr;
        return BuildOver(builder, meta, parse, args[0]);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &domain) override {
        dfe_domain_init_with_options(&domain, builder->Options(), TYPE_XML, -1, 0, 0);
        return true;
    }

private:
    dfe_Base *BuildOver(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *value) {
        const dfe_Overload *row = meta != nullptr ? meta->Overload(0) : nullptr;
        if (row == nullptr) return nullptr;
        dfe_Base *escaped = xml_escape_expr(builder, value, false);
        if (escaped == nullptr || err_pending()) return nullptr;
        dfe_BuildArgs b = dfe_args_for_row(row, meta, 1, parse);
        b.children[0] = escaped;
        b.domain = TYPE_XML;
        b.opcode = OP_XMLAGG;
        dfe_Base *node = creator(builder->Heap());
        node->Init(builder, b);
        // Set after Init because b.domain carries just the type number; this gives the node the
        // full domain under the builder's options, the same one DeriveDomain reports.
        dfe_domain_init_with_options(&node->domain, builder->Options(), TYPE_XML, -1, 0, 0);
        dfe_heap_adopt(builder->Heap(), node);
        return node;
    }
};

}  // namespace

dfe_Base *dfe_new_aggregate_node(dfe_BuildHeap *heap) { return dfe_Aggregate::Create(heap); }

dfe_Factory *blt_factory_xml_agg() {
    // Constructed once, on the first call; callers share the instance and must not delete it.
    static dfe_FactoryXMLAgg f;
    return &f;
}
