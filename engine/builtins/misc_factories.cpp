// The factories of the miscellaneous and statement-text built-ins: coalesce
// and isnull (one object) and argn build their own argument-handling nodes
// over the whole argument list brought to one domain; lang_message,
// sqlstate, sqldialect and exprtype fix their result lengths; get_identity
// supplies its count; number and identity hand out the statement's one
// number node; rowid and textptr build over the table reference's row-id
// expression (see misc_builtins.h).
#include <stdint.h>

#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/misc_builtins.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// The DOMAIN_ values go into domain initialisation, CLASS_INT is compared with storage_class(),
// and the PARSE_ values are compared with a parse node's type. DOMAIN_INT and CLASS_INT are both 5
// but belong to different numberings, so one must not stand in for the other.
enum : int {
    ID_COALESCE = 22,
    ID_TEXTPTR_EX = 246,
    DOMAIN_INT = 5,
    DOMAIN_UNSIGNED_INT = 6,
    DOMAIN_UNSIGNED_BIGINT = 8,
    CLASS_INT = 5,
    PARSE_COLUMN = 87,
    PARSE_VIEW_COLUMN = 50,
    LENGTH_LANG_MESSAGE = 254,
    LENGTH_SQLSTATE = 5,
    LENGTH_SQLDIALECT = 14,
    LENGTH_EXPRTYPE = 255,
    LENGTH_TEXTPTR = 16,
};

// Stops at the first null or after four entries, so {a, b, null, c} counts as 2 and a full array
// of four needs no terminator.
uint32_t count_args(dfe_Base *const *args) {
    uint32_t n = 0;
    while (n < 4 && args[n] != nullptr) n++;
    return n;
}

bool is_call(const pa_Node *parse) { return parse != nullptr && pa_node_class(parse->type) == PA_CLASS_CALL; }

// The first argument's parse node of a call; none.
const pa_Node *first_argument(const pa_Node *parse) {
    // The class test guards the cast below: only a call node may be read as pa_Call. A call
    // without arguments has a null list and also answers none.
    if (!is_call(parse)) return nullptr;
    const pa_List *l = static_cast<const pa_Call *>(parse)->args;
    return l != nullptr ? static_cast<const pa_Node *>(l->item) : nullptr;
}

// The domain with the same type and a fixed declared length.
void set_length(dfe_ExprBuilder *builder, a_dfe_domain &d, int length) {
    // Only the type and char_length carry over. The length d had before is replaced, so this has
    // to follow the last step that sets the domain.
    dfe_domain_init_with_options(&d, builder->Options(), d.domain(), length, 0, d.char_length);
}

dfe_Base *uint_constant(dfe_ExprBuilder *builder, int domain, uint32_t x) {
    a_value v;
    val_init(v);
    val_set_data(v, x, 0, domain, false);
    dfe_Base *c = builder->BuildConstant(v);
    // The release pairs with val_init and runs whether or not a constant was made; callers test
    // the returned node for null.
    val_release(v);
    return c;
}

dfe_Base *int_constant(dfe_ExprBuilder *builder, int32_t x) {
    a_value v;
    val_init(v);
    val_set_int32(v, DOMAIN_INT, x);
    dfe_Base *c = builder->BuildConstant(v);
    val_release(v);
    return c;
}

// A node of the descriptor's one row over every argument, with the domain
// given; the node takes its row of children before Init (there may be more
// than four).
dfe_Base *node_over(dfe_ExprBuilder *builder, dfe_NodeCreator creator, const a_dfe_meta *meta, const pa_Node *parse,
                    const std::vector<dfe_Base *> &args, const a_dfe_domain &d) {
    // Only overload row 0 is used, so a descriptor without rows builds nothing.
    if (meta == nullptr || meta->OverloadCount() < 1) return nullptr;
    const dfe_Overload *row = meta->Overload(0);
    const uint32_t n = uint32_t(args.size());
    a_dfe_row *children = a_dfe_row::create(builder->Heap(), n);
    if (children == nullptr) return nullptr;
    for (uint32_t i = 0; i < n; ++i) children->set_node(i, args[i]);
    dfe_BuildArgs b = dfe_args_for_row(row, meta, n, parse);
    // The build arguments take at most four children, while the row made above holds the whole
    // list. For coalesce(a, b, c, d, e), b.children gets a to d and e is reachable only through
    // the row.
    for (uint32_t i = 0; i < n && i < 4; ++i) b.children[i] = args[i];
    b.domain = d.domain();
    b.char_length = d.char_length;
    dfe_Base *node = creator(builder->Heap());
    // The cast is unchecked, so the creator passed in must make a class derived from dfe_NAry. The
    // callers here pass dfe_Coalesce::Create and dfe_ARGN::Create.
    static_cast<dfe_NAry *>(node)->children = children;
    node->Init(builder, b);
    // Assigned after Init so that the node ends with the complete common domain; b carried only
    // its type and char_length.
    node->domain = d;
    return node;
}

// The domains of a call's arguments merged into their common class's
// canonical domain, from argument `first` on; false when one cannot be
// derived or there is none.
bool derive_common(dfe_ExprBuilder *builder, const pa_Node *parse, uint32_t first, a_dfe_domain &domain) {
    // A call node is walked through its own argument list, which may be longer than four. Another
    // kind of parse node has its operand domains filled into a fixed array of four. Both routes
    // end in the same vector, so the merge below does not care where the domains came from.
    std::vector<a_dfe_domain> domains;
    if (is_call(parse)) {
        for (const pa_List *l = static_cast<const pa_Call *>(parse)->args; l != nullptr; l = l->next) {
            a_dfe_domain d;
            if (!builder->DeriveDomain(static_cast<const pa_Node *>(l->item), d)) return false;
            domains.push_back(d);
        }
    } else {
        uint32_t n = 0;
        a_dfe_domain d[4];
        if (!builder->DeriveOperandDomains(parse, &n, d)) return false;
        for (uint32_t i = 0; i < n && i < 4; ++i) domains.push_back(d[i]);
    }
    // With first = 1, as argn passes it, a call holding only the index fails here, in line with
    // argn's BuildChecked refusing fewer than two arguments.
    if (domains.size() <= first) return false;
    domain = domains[first];
    // The merge runs left to right into one accumulator: for three arguments from 0, domain starts
    // as the first, is merged with the second, and that result with the third.
    for (size_t i = first + 1; i < domains.size(); ++i) CommonClassDomain(domain, domains[i], builder->Options());
    return true;
}

// The argument handlers take the whole list, written in SQL or given (up to
// four) by another builder operation.
class ArgumentListFactory : public dfe_FactoryBuiltin {
public:
    explicit ArgumentListFactory(dfe_NodeCreator create) : dfe_FactoryBuiltin(create) {}
    // Builds the whole list from the parse node instead of going through the four-entry array that
    // BuildFromArgs receives. Both entries then meet in BuildList, so the checks there hold for
    // each of them.
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        std::vector<dfe_Base *> args;
        if (!dfe_build_all_args(builder, parse, &args)) return nullptr;
        return BuildList(builder, meta, parse, args);
    }
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // The array is copied into a vector because the handlers replace entries with their casts;
        // the caller's array stays unchanged.
        std::vector<dfe_Base *> list(args, args + count_args(args));
        return BuildList(builder, meta, parse, list);
    }
    dfe_Base *BuildList(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                        std::vector<dfe_Base *> &args) {
        // Building the arguments may have left an error pending even when nodes came back, so that
        // is tested before more nodes are made.
        if (meta == nullptr || args.empty() || err_pending()) return nullptr;
        for (dfe_Base *a : args)
            if (a == nullptr) return nullptr;
        // The count is checked against the descriptor before BuildChecked, so a subclass starts
        // from a non-empty list of non-null nodes whose number the descriptor accepts.
        if (!dfe_check_argument_count(uint32_t(args.size()), meta)) return nullptr;
        return BuildChecked(builder, meta, parse, args);
    }

protected:
    virtual dfe_Base *BuildChecked(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                   std::vector<dfe_Base *> &args) = 0;
    // Protected, so outside code cannot delete a factory through this type. The concrete factories
    // are function-local statics and live until the program ends.
    ~ArgumentListFactory() = default;
};

// coalesce and isnull: every argument cast to the common domain; the node
// answers the first that is not NULL. No build-time evaluation of its own:
// the node folds when what it needs is known.
class dfe_FactoryCoalesce final : public ArgumentListFactory {
public:
    dfe_FactoryCoalesce() : ArgumentListFactory(&dfe_Coalesce::Create) {}
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        // Works from the parse node alone and builds no argument nodes. The range starts at 0, as
        // in the cast of BuildChecked, so that the type announced and the type built come from the
        // same arguments.
        return derive_common(builder, parse, 0, domain);
    }

protected:
    dfe_Base *BuildChecked(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                           std::vector<dfe_Base *> &args) override {
        a_dfe_domain d;
        // The entries of args are replaced in place by their casts and d receives the common
        // domain, which node_over then puts on the node. The nulls are looked for again because a
        // cast may have put one in the list.
        if (!builder->CastRangeToCommonDomain(args.data(), 0, uint32_t(args.size()), d, parse)) return nullptr;
        for (dfe_Base *a : args)
            if (a == nullptr) return nullptr;
        return node_over(builder, creator, meta, parse, args, d);
    }
};

// argn: the index cast to int, the others to their common domain.
class dfe_FactoryARGN final : public ArgumentListFactory {
public:
    dfe_FactoryARGN() : ArgumentListFactory(&dfe_ARGN::Create) {}
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        // Starting at 1 leaves out the index: its type has no influence on the type of the result.
        return derive_common(builder, parse, 1, domain);
    }

protected:
    dfe_Base *BuildChecked(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                           std::vector<dfe_Base *> &args) override {
        // The index alone gives nothing to choose from, and the range cast from 1 below needs at
        // least one value.
        if (args.size() < 2) return nullptr;
        // An index whose storage class is already int is used as it is, which saves a cast node;
        // others are cast, and a failed cast ends the build.
        if (args[0]->domain.storage_class() != CLASS_INT) {
            a_dfe_domain int_domain;
            dfe_domain_init_with_options(&int_domain, builder->Options(), DOMAIN_INT, -1, 0, 0);
            args[0] = builder->BuildCast(args[0], int_domain, parse, 0);
            if (args[0] == nullptr || err_pending()) return nullptr;
        }
        a_dfe_domain d;
        // The range begins after the index, which keeps its int domain while the values are
        // brought to theirs.
        if (!builder->CastRangeToCommonDomain(args.data(), 1, uint32_t(args.size()), d, parse)) return nullptr;
        for (dfe_Base *a : args)
            if (a == nullptr) return nullptr;
        return node_over(builder, creator, meta, parse, args, d);
    }
};

// A call through its row whose result has a fixed declared length; the
// evaluating form also folds a call of constants once while building.
class dfe_FactoryFixedLengthEval final : public dfe_FactoryBuiltinEval {
public:
    explicit dfe_FactoryFixedLengthEval(int n) : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create), length(n) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // The base class builds the call first and the length is put on afterwards, so it
        // overrides what the base derived. BuildFromArgs, AdjustDomain and DeriveDomain share the
        // one length member; changing the length in only one of them would make the derived domain
        // disagree with the node's.
        dfe_Base *node = dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
        if (node != nullptr) set_length(builder, node->domain, length);
        return node;
    }
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *) override {
        set_length(builder, domain, length);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        if (!dfe_FactoryBuiltinEval::DeriveDomain(builder, meta, parse, domain)) return false;
        set_length(builder, domain, length);
        return true;
    }

private:
    int length;
};

class dfe_FactoryFixedLength final : public dfe_FactoryBuiltin {
public:
    explicit dfe_FactoryFixedLength(int n) : dfe_FactoryBuiltin(&dfe_BuiltinFunction::Create), length(n) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = dfe_FactoryBuiltin::BuildFromArgs(builder, meta, parse, args);
        // As in the evaluating form, the length is set on the finished node; a failed build passes
        // through as null.
        if (node != nullptr) set_length(builder, node->domain, length);
        return node;
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        // Takes the result type from the overload resolution for this factory, then fixes the
        // length. On failure the domain is not adjusted and the caller gets false.
        if (!dfe_derive_overload_domain(this, builder, meta, parse, domain)) return false;
        set_length(builder, domain, length);
        return true;
    }

private:
    int length;
};

// get_identity(table [, count]): a missing count is 1.
class dfe_FactoryGetIdentity final : public dfe_FactoryBuiltin {
public:
    dfe_FactoryGetIdentity() : dfe_FactoryBuiltin(&dfe_BuiltinFunction::Create) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // Only a list of exactly one argument is completed. Other counts go to the base class
        // unchanged, so get_identity(t, 5) keeps its 5.
        if (count_args(args) != 1) return dfe_FactoryBuiltin::BuildFromArgs(builder, meta, parse, args);
        dfe_Base *own[4] = {args[0], int_constant(builder, 1), nullptr, nullptr};
        if (own[1] == nullptr) return nullptr;
        // The parse node is left out here: for a call written in SQL it still lists one argument,
        // while own now holds two.
        return dfe_FactoryBuiltin::BuildFromArgs(builder, meta, nullptr, own);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *,
                      a_dfe_domain &domain) override {
        if (meta == nullptr || meta->OverloadCount() < 1) return false;
        // The result type is that of row 0 and does not depend on the arguments, so the parse node
        // is not looked at.
        dfe_domain_init_with_options(&domain, builder->Options(), meta->Overload(0)->result_type, -1, 0, 0);
        return true;
    }
};

// number(*) and identity(x): the statement's one number node, made on first
// use and handed to the build manager; the NULL constant while an error is
// pending. The argument is not an expression of the row.
class dfe_FactoryNumber final : public dfe_FactoryBuiltin {
public:
    dfe_FactoryNumber() : dfe_FactoryBuiltin(&dfe_BuiltinFunction::Create) {}
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *) override {
        // Neither build entry touches the argument: the parse node and the argument array are both
        // ignored, and so number(*) and identity(x) end in the same node.
        return Number(builder);
    }
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, dfe_Base *const *) override {
        return Number(builder);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &domain) override {
        dfe_domain_init_with_options(&domain, builder->Options(), DOMAIN_INT, -1, 0, 0);
        return true;
    }

private:
    static dfe_Base *Number(dfe_ExprBuilder *builder) {
        // This test comes before the manager is asked for, so a pending error gives a NULL
        // constant even when there is no manager; without an error, a missing manager gives no
        // node.
        if (err_pending()) return builder->BuildNull();
        dfe_BuildManager *m = builder->Manager();
        if (m == nullptr) return nullptr;
        // A node noted earlier is returned again. Creating a second one would break the rule of
        // one number node per statement.
        if (dfe_Base *held = m->FindNumber()) return held;
        // Tells a search that found nothing from one that raised an error; only the first may go
        // on to create the node.
        if (err_pending()) return nullptr;
        dfe_Number *n = dfe_Number::Create(builder->Heap());
        if (n == nullptr) return nullptr;
        dfe_heap_adopt(builder->Heap(), n);
        // Noted only after the heap has adopted the node, so that the next call finds it through
        // FindNumber.
        m->NoteNumber(n);
        return n;
    }
};

// rowid(correlation): the manager's row-id expression of the table
// reference, cast to unsigned bigint; none when it has none.
class dfe_FactoryRowid final : public dfe_FactoryBuiltin {
public:
    dfe_FactoryRowid() : dfe_FactoryBuiltin(&dfe_BuiltinFunction::Create) {}
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse) override {
        const pa_Node *correlation = first_argument(parse);
        dfe_BuildManager *m = builder->Manager();
        if (correlation == nullptr || m == nullptr || err_pending()) return nullptr;
        // The correlation's parse node is handed to the manager as it is and never built as an
        // expression, since it names a table reference and not a value.
        dfe_Base *source = m->GetRowIdSource(correlation);
        if (source == nullptr || err_pending()) return nullptr;
        a_dfe_domain d;
        dfe_domain_init_with_options(&d, builder->Options(), DOMAIN_UNSIGNED_BIGINT, -1, 0, 0);
        // The cast gives the node the same unsigned bigint domain that DeriveDomain announces,
        // whatever the domain of the manager's expression.
        return builder->BuildCast(source, d, parse, 0);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &domain) override {
        dfe_domain_init_with_options(&domain, builder->Options(), DOMAIN_UNSIGNED_BIGINT, -1, 0, 0);
        return true;
    }
};

// textptr(column): a column of a base table only, as textptr_ex(table id,
// row id) with a 16-byte result; any other argument builds nothing.
class dfe_FactoryTextPtr final : public dfe_FactoryBuiltin {
public:
    dfe_FactoryTextPtr() : dfe_FactoryBuiltin(&dfe_BuiltinFunction::Create) {}
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse) override {
        const pa_Node *arg = first_argument(parse);
        dfe_BuildManager *m = builder->Manager();
        if (arg == nullptr || m == nullptr || err_pending()) return nullptr;
        // Tested on the parse node before anything is built, so an argument such as a call or a
        // constant is turned away without making nodes for it.
        if (arg->type != PARSE_COLUMN && arg->type != PARSE_VIEW_COLUMN) return nullptr;
        dfe_Base *column = builder->BuildFromParseNode(arg);
        if (column == nullptr || err_pending()) return nullptr;
        a_column_def *def = column->GetColumn();
        // The node's column definition decides here, because the parse type alone does not say
        // what kind of table the column belongs to. A column without a definition, without a table
        // or of a table that is not a base table ends the build.
        if (def == nullptr || def->table == nullptr || def->table->TableType() != TABLE_TYPE_BASE) return nullptr;
        dfe_Base *table = uint_constant(builder, DOMAIN_UNSIGNED_INT, cat_column_table_id(def));
        dfe_Base *rowid = m->GetRowIdSource(arg);
        if (table == nullptr || rowid == nullptr || err_pending()) return nullptr;
        // The order is fixed by textptr_ex: table id first, row id second. The nulls end the list
        // for code that counts up to the first null.
        dfe_Base *args[4] = {table, rowid, nullptr, nullptr};
        // Goes through the built-in's id, so the node made is a textptr_ex call and not one of
        // textptr's own descriptor.
        dfe_Base *node = builder->BuildBuiltin(args, ID_TEXTPTR_EX, nullptr);
        if (node != nullptr) set_length(builder, node->domain, LENGTH_TEXTPTR);
        return node;
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *, a_dfe_domain &domain) override {
        if (meta == nullptr || meta->OverloadCount() < 1) return false;
        // Here the type comes from row 0 of the descriptor passed in, with the same 16-byte length
        // that is set on the built node.
        dfe_domain_init_with_options(&domain, builder->Options(), meta->Overload(0)->result_type, LENGTH_TEXTPTR, 0, 0);
        return true;
    }
};

// One object serves both the registry, through blt_factory_coalesce, and dfe_build_coalesce. It is
// a function-local static, so it is constructed on first use and does not depend on the order of
// static initialisation between source files.
dfe_FactoryCoalesce &coalesce_factory() {
    static dfe_FactoryCoalesce f;
    return f;
}

}  // namespace

dfe_Factory *blt_factory_coalesce() { return &coalesce_factory(); }
dfe_Factory *blt_factory_argn() {
    // Each accessor below follows this pattern: the pointer refers to a static object, stays the
    // same on repeated calls and must not be deleted by the caller.
    static dfe_FactoryARGN f;
    return &f;
}
dfe_Factory *blt_factory_lang_message() {
    // The length is fixed at construction and shared by all calls of the built-in; the factory
    // keeps no state of a single statement.
    static dfe_FactoryFixedLengthEval f(LENGTH_LANG_MESSAGE);
    return &f;
}
dfe_Factory *blt_factory_sqlstate() {
    static dfe_FactoryFixedLengthEval f(LENGTH_SQLSTATE);
    return &f;
}
dfe_Factory *blt_factory_sqldialect() {
    static dfe_FactoryFixedLengthEval f(LENGTH_SQLDIALECT);
    return &f;
}
dfe_Factory *blt_factory_exprtype() {
    // Uses the plain fixed-length class, unlike the three accessors above, so this factory does
    // not fold a call of constants while building.
    static dfe_FactoryFixedLength f(LENGTH_EXPRTYPE);
    return &f;
}
dfe_Factory *blt_factory_get_identity() {
    static dfe_FactoryGetIdentity f;
    return &f;
}
dfe_Factory *blt_factory_number() {
    static dfe_FactoryNumber f;
    return &f;
}
dfe_Factory *blt_factory_rowid() {
    static dfe_FactoryRowid f;
    return &f;
}
dfe_Factory *blt_factory_textptr() {
    static dfe_FactoryTextPtr f;
    return &f;
}

dfe_Base *dfe_build_coalesce(dfe_ExprBuilder *builder, dfe_Base *a, dfe_Base *b, dfe_Base *c) {
    if (builder == nullptr || a == nullptr || b == nullptr) return nullptr;
    // Comes before the descriptor look-up and runs on each call, so it has to tolerate being
    // repeated.
    dfe_factories_init();
    const a_dfe_meta *meta = a_dfe_meta::find_by_id(ID_COALESCE);
    std::vector<dfe_Base *> args{a, b};
    if (c != nullptr) args.push_back(c);
    // With no parse node the arguments go straight to BuildList, which applies the same count
    // check and common-domain casts as a call written in SQL. A descriptor that was not found also
    // ends there with null.
    dfe_Base *node = coalesce_factory().BuildList(builder, meta, nullptr, args);
    // Only a node without a number is finished; one that already has its number is returned as it
    // is, so it is not finished twice.
    return node != nullptr && node->nodeNumber == DFE_NO_NODE_NUMBER ? builder->FinishNode(node) : node;
}
