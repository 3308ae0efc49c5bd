// The aggregate and OLAP functions' factories (see aggregate_factories.h).
#include "engine/builtins/aggregate_factories.h"

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// Turns calls of aggregate and OLAP functions into expression nodes. A call enters through
// BuildWithMeta with its parse tree or through BuildFromArgs with built arguments; both check the
// argument count and hand over to the Make of the function's factory. Some factories make one
// aggregate node, while the rewriting ones build arithmetic over nodes from the shared Sum and
// Count helpers. An OVER clause is attached once per finished node in the first group and on each
// SUM and COUNT in the second. The factories are shared static objects, so state of a single call
// lives in locals or in a RegressionBuilder. A null node means failure and passes up through the
// helpers.
enum : int {
    kAvg = 8,
    kBitAnd = 11,
    kBitOr = 13,
    kBitXor = 15,
    kCorr = 27,
    kCount = 30,
    kCovarPop = 32,
    kCovarSamp = 33,
    kCumeDist = 36,
    kDenseRank = 55,
    kGrouping = 79,
    kIfNull = 91,
    kList = 105,
    kNtile = 127,
    kPercentRank = 132,
    kPercentileCont = 133,
    kPercentileDisc = 134,
    kRank = 147,
    kRegrAvgX = 148,
    kRegrAvgY = 149,
    kRegrCount = 150,
    kRegrIntercept = 151,
    kRegrR2 = 152,
    kRegrSlope = 153,
    kRegrSxx = 154,
    kRegrSxy = 155,
    kRegrSyy = 156,
    kRowNumber = 165,
    kSetBits = 177,
    kSqrt = 187,
    kStddev = 188,
    kStddevPop = 189,
    kStddevSamp = 190,
    kSum = 197,
    kVarPop = 220,
    kVarSamp = 221,
    kVariance = 223,
    kXmlAgg = 226,
};

// The kClass values are storage classes and the kType values are type codes, two separate
// numberings: double is class 11 but type 12. They must not be exchanged, even though int and
// numeric have the same number in both.
enum : int {
    kErrWrongArguments = 634,  // SQLCODE -156
    kErrWindowNotSupported = 656,  // SQLCODE -134
    kFunctionCall = 40,
    kClassInt = 5,
    kClassUInt = 6,
    kClassBigint = 7,
    kClassUBigint = 8,
    kClassNumeric = 9,
    kClassFloat = 10,
    kClassDouble = 11,
    kClassNString = 13,
    kTypeInt = 5,
    kTypeNumeric = 9,
    kTypeDouble = 12,
    kTypeVarchar = 15,
    kTypeNVarchar = 19,
    kMaxPrecision = 127,
};

enum : uint32_t {
    kOpCount = 104,
    kOpCountFix = 105,
    kOpCountStr = 106,
    kOpCountNum = 107,
};

enum : uint8_t { kIgnoreNulls = 0x10, kCountVariant = 1, kListVariant = 2 };

const char kOlapExtension[] = "olap extension";

// The type is tested before the cast, so a null or a node of another type gives null. The helpers
// below accept that null as "no call written".
const pa_Call *call_of(const pa_Node *parse) {
    return parse != nullptr && parse->type == kFunctionCall ? static_cast<const pa_Call *>(parse) : nullptr;
}

// An OVER clause: a window that is not the ordering of an ordered
// aggregate (LIST(x ORDER BY y), WITHIN GROUP).
const pa_Window *over_clause(const pa_Call *call) {
    const pa_Window *w = call != nullptr ? call->window : nullptr;
    if (w == nullptr || (w->flags & (PA_WINDOW_ORDERED_AGGREGATE | PA_WINDOW_WITHIN_GROUP)) != 0) return nullptr;
    return w;
}

bool distinct_matters(int id) { return (blt_builtin_property_word(id) & BLT_PROP_DISTINCT_MATTERS) != 0; }

// Whether the call was written with DISTINCT and DISTINCT changes the
// built-in's result.
bool call_is_distinct(const a_dfe_meta *meta, const pa_Node *parse) {
    // Needed where the arguments arrive already built: the DISTINCT wrapper exists only in the
    // parse tree, so it is looked up there again.
    const pa_Call *call = call_of(parse);
    if (call == nullptr || meta == nullptr || !distinct_matters(meta->id)) return false;
    for (const pa_List *l = call->args; l != nullptr; l = l->next) {
        const auto *a = static_cast<const pa_Node *>(l->item);
        if (a != nullptr && a->type == E_DISTINCT_ARG) return true;
    }
    return false;
}

dfe_Base *int_constant(dfe_ExprBuilder *builder, int32_t x) {
    a_value v;
    val_init(v);
    val_set_data(v, uint32_t(x), 0, kTypeInt, false);
    return builder->BuildConstant(v);
}

dfe_Base *varchar_constant(dfe_ExprBuilder *builder, const char *text, bool national) {
    a_value v;
    val_init(v);
    // The value is released only after the constant has been built from it.
    if (!val_set_cstr_temp(v, builder->Heap()->allocationOwner, text, national ? kTypeNVarchar : kTypeVarchar))
        return nullptr;
    dfe_Base *c = builder->BuildConstant(v);
    val_release(v);
    return c;
}

dfe_Base *cast_to(dfe_ExprBuilder *builder, dfe_Base *node, int type, int precision, int scale, int mode,
                  const pa_Node *parse) {
    // A null node passes straight through, so a caller can cast the result of a failed step and
    // test once at the end.
    if (node == nullptr) return nullptr;
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, builder->Options(), type, precision, scale, 0);
    return builder->BuildCast(node, d, parse, mode);
}

dfe_Base *to_double(dfe_ExprBuilder *builder, dfe_Base *node) {
    // Float is a class of its own and is cast as well; only a double is returned as it is.
    if (node == nullptr || node->domain.storage_class() == kClassDouble) return node;
    return cast_to(builder, node, kTypeDouble, -1, 0, 0, nullptr);
}

dfe_Base *arith(dfe_ExprBuilder *b, dfe_Base *l, dfe_Base *r, int type) {
    // Each helper gives null for a null operand or a pending error. That lets whole formulas be
    // written as nested calls, with one test on the outermost result.
    if (l == nullptr || r == nullptr || err_pending()) return nullptr;
    return b->BuildOperator(l, r, type);
}
dfe_Base *sub(dfe_ExprBuilder *b, dfe_Base *l, dfe_Base *r) { return arith(b, l, r, 3); }
dfe_Base *mul(dfe_ExprBuilder *b, dfe_Base *l, dfe_Base *r) { return arith(b, l, r, 4); }
dfe_Base *divide(dfe_ExprBuilder *b, dfe_Base *l, dfe_Base *r) { return arith(b, l, r, 5); }
dfe_Base *compare(dfe_ExprBuilder *b, dfe_Base *l, dfe_Base *r, uint8_t cmp) {
    if (l == nullptr || r == nullptr || err_pending()) return nullptr;
    return b->BuildCompare(l, r, cmp);
}
// IF v > limit THEN v ELSE NULL: a divisor that is no count to divide by
// gives NULL.
dfe_Base *above_or_null(dfe_ExprBuilder *b, dfe_Base *v, int32_t limit) {
    if (v == nullptr || err_pending()) return nullptr;
    // The value is used twice, in the test and as the result, so the copy is taken before the test
    // takes the original into its tree. With limit 0, a count of 3 stays 3 and a count of 0
    // becomes NULL, so a division by it gives NULL and not a division by zero.
    dfe_Base *again = v->Clone(b->Heap(), 0);
    dfe_Base *test = compare(b, v, int_constant(b, limit), DFE_CMP_GT);
    if (test == nullptr || again == nullptr || err_pending()) return nullptr;
    return b->BuildIf(test, again, nullptr);
}

// The node of an overload row over the arguments, each brought to the
// row's conversion class; none when a conversion fails.
dfe_Base *node_of_row(dfe_Factory *factory, dfe_ExprBuilder *builder, dfe_NodeCreator creator, const a_dfe_meta *meta,
                      const dfe_Overload *row, const pa_Node *parse, dfe_Base *const *args, uint32_t n) {
    if (row == nullptr) return nullptr;
    // The node is created only after all arguments have been converted, so a failed conversion
    // leaves no half-initialised node behind. Children can differ from the arguments passed in,
    // which is why callers read types from node->Child(0) afterwards.
    dfe_BuildArgs b = dfe_args_for_row(row, meta, n, parse);
    for (uint32_t j = 0; j < n; j++) {
        b.children[j] = dfe_coerce_argument(factory, builder, args[j], row->ArgType(int(4 + j)), parse);
        if (b.children[j] == nullptr || err_pending()) return nullptr;
    }
    dfe_Base *node = creator(builder->Heap());
    node->Init(builder, b);
    return node;
}

// Counting stops at the first null, so arguments must be packed to the front: a, null, b counts as
// 1.
uint32_t count_args(dfe_Base *const *args) {
    uint32_t n = 0;
    while (n < 4 && args[n] != nullptr) n++;
    return n;
}

const dfe_Overload *row_for(const a_dfe_meta *meta, dfe_Base *const *args, uint32_t n) {
    // Places beyond n stay marked as missing, so the overload choice sees how many arguments there
    // really are.
    int classes[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
    for (uint32_t j = 0; j < n; j++) classes[j] = args[j]->domain.storage_class();
    return dfe_select_overload(n, meta, classes);
}

void mark_distinct(dfe_Base *node, bool distinct) {
    // The kind is tested first because the flag lives in dfe_Aggregate. Other flags on the node
    // are kept.
    if (distinct && node != nullptr && node->IsA(DFE_KIND_Aggregate))
        static_cast<dfe_Aggregate *>(node)->aggFlags |= DFE_AGG_DISTINCT;
}

bool is_ranking(int id) {
    return id == kRowNumber || id == kRank || id == kDenseRank || id == kPercentRank || id == kCumeDist;
}

// A ranking function ranks the whole partition whatever frame is written:
// the call handed on is a copy (on the build heap) whose window has the
// default frame; the parse tree stays as written.
const pa_Call *with_default_frame(dfe_ExprBuilder *builder, const pa_Call *call) {
    // Needs a call with a window, which validate_window has checked. Both copies are shallow: they
    // share the argument list and the rest of the window with the parse tree, and only the frame
    // pointer differs. If an allocation gives null, the call is handed on as written.
    const void *owner = builder->Heap()->allocationOwner;
    auto *w = static_cast<pa_Window *>(heap_new(owner, HEAP_TAG_MISC, sizeof(pa_Window)));
    auto *c = static_cast<pa_Call *>(heap_new(owner, HEAP_TAG_MISC, sizeof(pa_Call)));
    if (w == nullptr || c == nullptr) return call;
    *w = *call->window;
    w->frame = nullptr;
    *c = *call;
    c->window = w;
    return c;
}

// The OVER clause of a call whose node does not take the window itself:
// false (the node discarded) when the function takes no window or the
// build manager refuses it (a negative answer).
bool validate_window(dfe_ExprBuilder *builder, int id, const pa_Call *call, dfe_Base *node) {
    // A missing OVER clause is a success, as is the ordering of an ordered aggregate, since
    // over_clause hides it. Past this point call cannot be null.
    const pa_Window *w = over_clause(call);
    if (w == nullptr) return true;
    // ntile needs the OLAP extension switch of the request, which no
    // request carries yet: refused. A window given by reference goes to
    // the manager; the functions that take no window refuse one written
    // inline.
    const bool no_window = id == kBitAnd || id == kBitOr || id == kBitXor || id == kList || id == kPercentileCont ||
                           id == kPercentileDisc || id == kSetBits || id == kXmlAgg;
    if (id == kNtile || (no_window && (w->flags & PA_WINDOW_NAME_ONLY) == 0)) {
        err_raise(kErrWindowNotSupported, kOlapExtension);
        return false;
    }
    const pa_Node *attached = call;
    // Only a frame written inline in this call is replaced. A window given by name goes to the
    // manager unchanged.
    if ((w->flags & PA_WINDOW_NAME_ONLY) == 0 && is_ranking(id) && w->frame != nullptr)
        attached = with_default_frame(builder, call);
    // The manager takes a row of nodes, so the single node is wrapped for the call and the wrapper
    // is dropped afterwards. Without a manager the answer stays 0, which counts as accepted.
    a_dfe_row *row = a_dfe_row::create(builder->Heap(), 1);
    row->set_node(0, node);
    const int answer = builder->Manager() != nullptr ? builder->Manager()->AttachWindow(attached, row) : 0;
    a_dfe_row::destroy(row);
    return answer >= 0 && !err_pending();
}

// The base of the family's factories: the parse-tree path, then each
// factory's own node from the built arguments.
class AggregateFactory : public dfe_FactoryBuiltin {
public:
    explicit AggregateFactory(dfe_NodeCreator create) : dfe_FactoryBuiltin(create) {}

    // Arguments are built first, then counted, then given to Make, and the window comes last
    // because it attaches to the finished node. A step that fails ends the build with null.
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        const pa_Call *call = call_of(parse);
        dfe_Base *args[4] = {nullptr, nullptr, nullptr, nullptr};
        uint32_t n = 0;
        bool distinct = false;
        for (const pa_List *l = call != nullptr ? call->args : nullptr; l != nullptr; l = l->next, n++) {
            const auto *a = static_cast<const pa_Node *>(l->item);
            if (a != nullptr && a->type == E_DISTINCT_ARG) {
                // This test has to come before the wrapper is taken off, since there are only four
                // places for arguments.
                if (n >= 4) {
                    err_raise(kErrWrongArguments, meta->name);
                    return nullptr;
                }
                distinct = true;
                a = static_cast<const pa_Unary *>(a)->operand;
            }
            // Arguments past the fourth are not built, but n goes on rising so that check_count
            // can compare the number written with the function's limit.
            if (n < 4) {
                args[n] = builder->BuildFromParseNode(a);
                if (args[n] == nullptr || err_pending()) return nullptr;
            }
        }
        if (!check_count(meta, n)) return nullptr;
        // DISTINCT is dropped where it cannot change the result, so Make may treat the flag as a
        // real request.
        distinct = distinct && distinct_matters(meta->id);
        dfe_Base *node = Make(builder, meta, parse, args, distinct);
        if (node == nullptr || err_pending()) return nullptr;
        // The rewriting factories have already validated the window on their inner SUM and COUNT
        // nodes. Doing it again here would hand the manager an arithmetic node.
        if (!TakesWindow() && !validate_window(builder, meta->id, call, node)) return nullptr;
        return node;
    }

    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // The number of arguments comes from the array and not from the parse tree. The tree is
        // still read for DISTINCT, and it may be null.
        if (!check_count(meta, count_args(args))) return nullptr;
        return Make(builder, meta, parse, args, call_is_distinct(meta, parse));
    }

    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        return dfe_derive_overload_domain(this, builder, meta, parse, domain);
    }

    // Makes the function's node from arguments that are packed to the front, with null in the
    // places not used. The count has been checked against the property word, but an implementation
    // still tests the arguments it needs. It returns null on failure.
    virtual dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                           dfe_Base *const *args, bool distinct) = 0;
    // The rewritten aggregates check the window on every SUM and COUNT
    // they build.
    virtual bool TakesWindow() const { return false; }

    // SUM and COUNT of an expression for a rewrite: the call's DISTINCT
    // and OVER clause carried to each.
    static dfe_Base *Sum(dfe_ExprBuilder *builder, dfe_Base *x, const pa_Node *parse, bool distinct);
    static dfe_Base *Count(dfe_ExprBuilder *builder, dfe_Base *x, const pa_Node *parse, bool distinct);

protected:
    // Protected, so a factory cannot be deleted through this base. The objects are function-local
    // statics and live until the program ends.
    ~AggregateFactory() = default;

    // The argument counts of the built-in's property word: 145 above the
    // greatest, 634 below the least.
    static bool check_count(const a_dfe_meta *meta, uint32_t n) {
        // The low byte is the least number and the next byte the greatest, where 99 stands for no
        // upper limit. If the low 16 bits were 0x0201, one or two arguments would pass, three
        // would be too many and none would be too few.
        const uint32_t w = blt_builtin_property_word(meta->id);
        const uint32_t least = w & 0xFF, most = w >> 8 & 0xFF;
        if (most != 99 && n > most) {
            err_raise(DFE_ERR_TOO_MANY_ARGUMENTS, meta->name);
            return false;
        }
        if (n < least) {
            err_raise(kErrWrongArguments, meta->name);
            return false;
        }
        return true;
    }
    // For nodes that come from calling Make directly. The node number shows whether the builder
    // has finished the node already, so that it is not finished twice.
    static dfe_Base *finish(dfe_ExprBuilder *builder, dfe_Base *node) {
        return node != nullptr && node->nodeNumber == DFE_NO_NODE_NUMBER ? builder->FinishNode(node) : node;
    }
};

// COUNT: rows, or the argument's values when it may be NULL or the call
// is DISTINCT; never NULL, starting at 0.
class dfe_FactoryCount final : public AggregateFactory {
public:
    dfe_FactoryCount() : AggregateFactory(&dfe_Count::Create) {}
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        dfe_Base *arg = args[0];
        // Counting the values of an argument that is never NULL equals counting rows, so without
        // DISTINCT the argument is left out and the node has no child. COUNT(x) over a non-null
        // int therefore uses kOpCount, while COUNT(DISTINCT x) over the same column keeps x and
        // uses kOpCountFix.
        const bool counts_values = arg != nullptr && (arg->IsNullable() || distinct);
        dfe_BuildArgs b = dfe_args_for_row(meta->Overload(0), meta, counts_values ? 1 : 0, parse);
        b.opcode = kOpCount;
        if (counts_values) {
            const int r = arg->domain.representation();
            b.opcode = r == DTYPE_STRING ? kOpCountStr : r == DTYPE_PACKED_DECIMAL ? kOpCountNum : kOpCountFix;
            // The argument goes in as it is, without the conversion node_of_row would do, because
            // the opcode was chosen from its own representation.
            b.children[0] = arg;
        }
        auto *node = static_cast<dfe_Count *>(creator(builder->Heap()));
        node->Init(builder, b);
        // Starting from zero makes an empty group count 0 and not NULL.
        node->initKind = DFE_AGG_INIT_ZERO;
        node->variant = kCountVariant;
        mark_distinct(node, distinct);
        return node;
    }
};

// SUM: int for the classes that widen to int, double for float and
// double, numeric for the rest, its precision 8 digits more than the
// argument's within the statement's precision and scale.
class dfe_FactorySum final : public AggregateFactory {
public:
    dfe_FactorySum() : AggregateFactory(&dfe_Sum::Create) {}
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        dfe_Base *arg = args[0];
        if (arg == nullptr) return nullptr;
        const int c = arg->domain.storage_class();
        const dfe_Overload *row;
        // The overload is picked by class range. Classes 1 to 5 take row 0, float and double row
        // 1, and the unsigned, big and numeric classes row 2. Another class goes through the
        // general overload selection.
        if (c >= 1 && c <= kClassInt) {
            row = meta->Overload(0);
        } else if (c == kClassFloat || c == kClassDouble) {
            row = meta->Overload(1);
        } else if (c >= kClassUInt && c <= kClassNumeric) {
            // The widths follow from the largest values: 4294967295 has 10 digits and
            // 18446744073709551615 has 20. A numeric argument keeps its own precision and scale.
            row = meta->Overload(2);
            // The integers widen to the numeric that holds every value.
            if (c != kClassNumeric)
                arg = cast_to(builder, arg, kTypeNumeric, c == kClassUInt ? 10 : 20, 0, 2, parse);
            if (arg == nullptr || err_pending()) return nullptr;
        } else {
            row = row_for(meta, args, 1);
        }
        dfe_Base *node = node_of_row(this, builder, creator, meta, row, parse, &arg, 1);
        if (node == nullptr) return nullptr;
        // Tested on the finished node, so a sum that became numeric through the general selection
        // gets the same treatment. The argument's domain is read from the child, which is the
        // argument after conversion.
        if (node->domain.storage_class() == kClassNumeric) {
            // 8 digits more, within the connection's limits.
            const a_dfe_domain &summed = node->Child(0)->domain;
            // An argument of numeric(12, 2) gives precision 20 and scale 2. A precision of 125
            // would give 133 and is held at 127. The clamp below then applies the limits of the
            // options.
            const int p = summed.precision() + 8 > kMaxPrecision ? kMaxPrecision : summed.precision() + 8;
            dfe_domain_init_with_options(&node->domain, builder->Options(), kTypeNumeric, p, summed.scale(), 0);
            dfe_domain_clamp_numeric(&node->domain, builder->Options());
        }
        mark_distinct(node, distinct);
        return node;
    }
};

// MIN, MAX, first_value and last_value: the argument's row, the result
// exactly the argument's typed domain.
class dfe_FactoryMinMax : public AggregateFactory {
public:
    explicit dfe_FactoryMinMax(dfe_NodeCreator create = &dfe_MinMax::Create) : AggregateFactory(create) {}
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        if (args[0] == nullptr) return nullptr;
        dfe_Base *node = node_of_row(this, builder, creator, meta, row_for(meta, args, 1), parse, args, 1);
        if (node == nullptr) return nullptr;
        // The domain comes from the child and not from args[0], because the conversion may have
        // put another node in its place. It replaces the domain that Init gave the node.
        node->domain = node->Child(0)->domain;
        mark_distinct(node, distinct);
        return node;
    }
};

class dfe_FactoryFirstLast final : public dfe_FactoryMinMax {
public:
    dfe_FactoryFirstLast() : dfe_FactoryMinMax(&dfe_FirstLast::Create) {}
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        // The base class builds the node with the creator passed in the constructor, so it is a
        // dfe_FirstLast and the cast below holds.
        dfe_Base *node = dfe_FactoryMinMax::Make(builder, meta, parse, args, distinct);
        const pa_Call *call = call_of(parse);
        // This mark is also what running_count in the window build looks at: with it the running
        // count covers the argument's values, without it rows.
        if (node != nullptr && call != nullptr && (call->call_flags2 & kIgnoreNulls) != 0)
            static_cast<dfe_FirstLast *>(node)->variant |= DFE_AGG_SKIP_NULLS;
        return node;
    }
};

// LIST: the delimiter "," when none is given, an empty string for a
// delimiter that is NULL; never NULL, starting empty.
class dfe_FactoryList final : public AggregateFactory {
public:
    dfe_FactoryList() : AggregateFactory(&dfe_Aggregate::Create) {}
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        if (args[0] == nullptr) return nullptr;
        // A local pair, because the delimiter may be replaced and the caller's array is const.
        dfe_Base *list[2] = {args[0], args[1]};
        if (list[1] == nullptr) {
            list[1] = varchar_constant(builder, ",", false);
        } else if (list[1]->IsNullable()) {
            // ifnull(d, '', d): the empty string where d is NULL, else d.
            dfe_Base *empty = varchar_constant(builder, "", list[1]->domain.storage_class() == kClassNString);
            // The delimiter appears twice in the ifnull, and each place needs a node of its own.
            dfe_Base *again = list[1]->Clone(builder->Heap(), 0);
            dfe_Base *three[4] = {list[1], empty, again, nullptr};
            list[1] = empty != nullptr && again != nullptr ? builder->BuildBuiltin(three, kIfNull, nullptr) : nullptr;
        }
        if (list[1] == nullptr || err_pending()) return nullptr;
        dfe_Base *node = node_of_row(this, builder, creator, meta, row_for(meta, list, 2), parse, list, 2);
        if (node == nullptr) return nullptr;
        auto *agg = static_cast<dfe_Aggregate *>(node);
        // Set after the node is built, since Init works from the overload row and the arguments
        // and would otherwise have the last word on nullability.
        dfe_set_nullable(node, 0);
        agg->variant = kListVariant;
        agg->initKind = DFE_AGG_INIT_EMPTY_STRING;
        mark_distinct(node, distinct);
        return node;
    }
};

// The bit aggregates, set_bits, the ranking functions and ntile: the row's
// operation over the argument (none for the rankings, which count from 0).
class dfe_FactoryAggregate final : public AggregateFactory {
public:
    dfe_FactoryAggregate() : AggregateFactory(&dfe_Aggregate::Create) {}
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        // These functions use their first overload row without a selection by class. The row also
        // says how many arguments are taken, and too few give null.
        const dfe_Overload *row = meta->Overload(0);
        const uint32_t n = row->count;
        if (count_args(args) < n) return nullptr;
        dfe_Base *node = node_of_row(this, builder, creator, meta, row, parse, args, n);
        if (node == nullptr) return nullptr;
        const int id = meta->id;
        // The same ids as in is_ranking. The bit aggregates, set_bits and ntile keep the starting
        // value that Init gave them.
        if (id == kRowNumber || id == kRank || id == kDenseRank || id == kPercentRank || id == kCumeDist)
            static_cast<dfe_Aggregate *>(node)->initKind = DFE_AGG_INIT_ZERO;
        mark_distinct(node, distinct);
        return node;
    }
};

// Declared ahead because Sum and Count below need the shared factory objects, which are defined
// after the classes.
dfe_FactorySum *sum_factory();
dfe_FactoryCount *count_factory();

// The argument is already a node, so Make is called directly. That bypasses the builder and
// BuildWithMeta, and their two closing steps, finishing the node and validating the window, are
// therefore done here. The node takes x into its tree, so a caller that needs x again must clone
// it before this call.
dfe_Base *AggregateFactory::Sum(dfe_ExprBuilder *builder, dfe_Base *x, const pa_Node *parse, bool distinct) {
    if (x == nullptr || err_pending()) return nullptr;
    const a_dfe_meta *meta = a_dfe_meta::find_by_id(kSum);
    dfe_Base *args[4] = {x, nullptr, nullptr, nullptr};
    dfe_Base *node = meta != nullptr ? finish(builder, sum_factory()->Make(builder, meta, parse, args, distinct)) : nullptr;
    if (node == nullptr || !validate_window(builder, kSum, call_of(parse), node)) return nullptr;
    return node;
}

// Works as Sum does. If x cannot be NULL and DISTINCT is not asked for, the COUNT made here counts
// rows and x does not appear in the tree.
dfe_Base *AggregateFactory::Count(dfe_ExprBuilder *builder, dfe_Base *x, const pa_Node *parse, bool distinct) {
    if (x == nullptr || err_pending()) return nullptr;
    const a_dfe_meta *meta = a_dfe_meta::find_by_id(kCount);
    dfe_Base *args[4] = {x, nullptr, nullptr, nullptr};
    dfe_Base *node =
        meta != nullptr ? finish(builder, count_factory()->Make(builder, meta, parse, args, distinct)) : nullptr;
    if (node == nullptr || !validate_window(builder, kCount, call_of(parse), node)) return nullptr;
    return node;
}

// The rewritten aggregates: arithmetic over SUM and COUNT nodes.
class RewriteFactory : public AggregateFactory {
public:
    // The base constructor needs a creator, but the Make methods of the rewriting factories do not
    // use it; their nodes come from the builder and from Sum and Count.
    RewriteFactory() : AggregateFactory(&dfe_Sum::Create) {}
    bool TakesWindow() const override { return true; }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *, a_dfe_domain &domain) override {
        // A rewritten call has no single node whose overload could give its type, so the type is
        // read from the first overload row without building anything.
        dfe_domain_init_with_options(&domain, builder->Options(), meta->Overload(0)->result_type, -1, 0, 0);
        return true;
    }

protected:
    ~RewriteFactory() = default;
};

// The statement's building-an-average mark, set while an AVG builds and
// given back its earlier state after.
class BuildingAverage {
public:
    explicit BuildingAverage(dfe_ExprBuilder *builder)
        : statement(builder->Manager() != nullptr ? builder->Manager()->GetStatement() : nullptr) {
        if (statement == nullptr) return;
        // Only this one bit is saved and put back, so changes to other flags in between survive.
        // When one AVG is built inside another, the inner object finds the bit set and leaves it
        // set, and the outer one restores the state from before both. Without a manager or a
        // statement the object does nothing.
        before = statement->contextFlags & DFE_STMT_BUILDING_AVERAGE;
        statement->contextFlags |= DFE_STMT_BUILDING_AVERAGE;
    }
    // Being a destructor, this also runs on the early returns of a failed build.
    ~BuildingAverage() {
        if (statement != nullptr)
            statement->contextFlags = uint8_t((statement->contextFlags & ~DFE_STMT_BUILDING_AVERAGE) | before);
    }
    // A copy would restore the flag a second time, at the wrong moment.
    BuildingAverage(const BuildingAverage &) = delete;
    BuildingAverage &operator=(const BuildingAverage &) = delete;

private:
    const dfe_Statement *statement;
    uint8_t before = 0;
};

// AVG: SUM / COUNT, the sum made numeric unless it is a double; the
// statement marked as building an average throughout.
class dfe_FactoryAvg final : public RewriteFactory {
public:
    // The mark is set before the base method runs, so it covers the building of the arguments as
    // well as the SUM and COUNT.
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        BuildingAverage mark(builder);
        return RewriteFactory::BuildWithMeta(builder, meta, parse);
    }
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        BuildingAverage mark(builder);
        return RewriteFactory::BuildFromArgs(builder, meta, parse, args);
    }
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        dfe_Base *x = args[0];
        if (x == nullptr) return nullptr;
        const pa_Call *call = call_of(parse);
        // The type code is read from the argument as written, looking through a DISTINCT wrapper,
        // and not from the built node. Without a written argument the code is -1 and the narrow
        // case is ruled out.
        const pa_Node *written =
            call != nullptr && call->args != nullptr ? static_cast<const pa_Node *>(call->args->item) : nullptr;
        if (written != nullptr && written->type == E_DISTINCT_ARG)
            written = static_cast<const pa_Unary *>(written)->operand;
        const int code = written != nullptr ? written->domain_word & 0x3FFF : -1;
        const bool narrow = builder->Manager() != nullptr && builder->Manager()->GetStatement() != nullptr &&
                            (code == 0 || (code >= 2 && code <= 8) || (code >= 25 && code <= 27));
        // SUM and COUNT each need their own argument node, and the copy has to be taken before Sum
        // takes x into its tree.
        dfe_Base *again = x->Clone(builder->Heap(), 0);
        dfe_Base *sum = Sum(builder, x, parse, distinct);
        if (sum == nullptr) return nullptr;
        // Outside the narrow case the sum is a numeric of the default
        // precision and scale: asked for exactly, since a cast that derives
        // its own domain would keep the integer's ten digits.
        if (sum->domain.storage_class() != kClassDouble)
            sum = narrow ? cast_to(builder, sum, kTypeNumeric, 28, 0, 2, parse)
                         : cast_to(builder, sum, kTypeNumeric, -1, 0, 2, parse);
        dfe_Base *count = Count(builder, again, parse, distinct);
        // In the narrow case both sides of the division are numerics of fixed size, 28 digits over
        // 20. cast_to lets a failed count through as null, and divide then gives null.
        if (narrow) count = cast_to(builder, count, kTypeNumeric, 20, 0, 2, parse);
        return divide(builder, sum, count);
    }
};

// The variance of x from SUM(x), SUM(x * x) and COUNT(x) in doubles.
// Cancellation can leave the sum of squares a little below zero: such a
// variance is 0.
dfe_Base *variance_of(dfe_ExprBuilder *b, dfe_Base *x, int id, const pa_Node *parse, bool distinct) {
    // Converting first makes the squares and sums below double arithmetic, so an integer column
    // cannot overflow in x * x.
    x = to_double(b, x);
    if (x == nullptr || err_pending()) return nullptr;
    dfe_BuildHeap *heap = b->Heap();
    // x is needed five times: in SUM(x), in the two COUNTs and twice in x * x. The copies are
    // taken before the first use.
    dfe_Base *x2 = x->Clone(heap, 0), *x3 = x->Clone(heap, 0), *x4 = x->Clone(heap, 0), *x5 = x->Clone(heap, 0);
    if (x2 == nullptr || x3 == nullptr || x4 == nullptr || x5 == nullptr) return nullptr;
    dfe_Base *s1 = AggregateFactory::Sum(b, x, parse, distinct);
    dfe_Base *s1b = s1 != nullptr ? s1->Clone(heap, 0) : nullptr;
    dfe_Base *t = divide(b, mul(b, s1, s1b), AggregateFactory::Count(b, x2, parse, distinct));
    dfe_Base *s2 = AggregateFactory::Sum(b, mul(b, x3, x4), parse, distinct);
    // For the values 2, 4, 6 the sum of squares is 56 and SUM(x) is 12, so d is 56 - 144 / 3 = 8.
    // The population variance is then 8 / 3 and the sample variance 8 / 2 = 4.
    dfe_Base *d = sub(b, s2, t);
    if (d == nullptr) return nullptr;
    // d is used in the test and again as the kept value, so it is copied before the comparison
    // takes it.
    dfe_Base *d2 = d->Clone(heap, 0);
    dfe_Base *negative = compare(b, d, int_constant(b, 0), DFE_CMP_LT);
    if (negative == nullptr || d2 == nullptr || err_pending()) return nullptr;
    dfe_Base *kept = b->BuildIf(negative, to_double(b, int_constant(b, 0)), d2);
    dfe_Base *e = AggregateFactory::Count(b, x5, parse, distinct);
    // The ids not named here, VARIANCE and STDDEV among them, are sample forms and divide by n -
    // 1. For a single value that divisor is 0 and the result NULL, while the population form gives
    // 0 / 1 = 0.
    if (id != kVarPop && id != kStddevPop) e = sub(b, e, int_constant(b, 1));
    return divide(b, kept, above_or_null(b, e, 0));
}

class dfe_FactoryVariance final : public RewriteFactory {
public:
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        return args[0] != nullptr ? variance_of(builder, args[0], meta->id, parse, distinct) : nullptr;
    }
};

// stddev_pop is SQRT(var_pop), stddev_samp and stddev SQRT(var_samp).
class dfe_FactoryStdDev final : public RewriteFactory {
public:
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        // The function's own id is handed on, since variance_of chooses the divisor by it.
        dfe_Base *v = args[0] != nullptr ? variance_of(builder, args[0], meta->id, parse, distinct) : nullptr;
        return v != nullptr && !err_pending() ? builder->BuildBuiltin1(kSqrt, v) : nullptr;
    }
};

// One regression expression: the five shared expressions (y and x as
// doubles, x' and y' each NULL where the other argument is, the pair count
// n), each taken as it is on its first use and as a copy on every later
// one, so no node has two parents; every SUM and COUNT carries the call's
// DISTINCT and OVER clause.
class RegressionBuilder final : public dfe_Factory {
public:
    enum Slot { kY, kX, kXp, kYp, kN, kSlots };
    RegressionBuilder(dfe_ExprBuilder *b, const pa_Node *call, bool d) : builder(b), parse(call), distinct(d) {}

    // Fills the slots in order of need: x' and y' are made from y and x, and n from x'. The
    // dependent argument y comes first, as in the SQL call.
    dfe_Base *Build(int id, dfe_Base *y, dfe_Base *x) {
        slot[kY] = to_double(builder, y);
        slot[kX] = to_double(builder, x);
        if (slot[kY] == nullptr || slot[kX] == nullptr || err_pending()) return nullptr;
        // The third operand is the result when the first is not NULL, so this is NULL where y is
        // NULL and x elsewhere. For the (y, x) pairs (1, 2), (NULL, 3) and (4, NULL), x' is 2,
        // NULL, NULL and the pair count is 1.
        slot[kXp] = ifnull(use(kY), use(kY), use(kX));
        slot[kYp] = ifnull(use(kX), use(kX), use(kY));
        if (slot[kXp] == nullptr || slot[kYp] == nullptr) return nullptr;
        slot[kN] = count(use(kXp));
        if (slot[kN] == nullptr) return nullptr;
        switch (id) {
        case kRegrCount: return use(kN);
        case kRegrAvgX: return divide(sum(use(kXp)), count(use(kXp)));
        case kRegrAvgY: return divide(sum(use(kYp)), count(use(kYp)));
        case kRegrSxx: return C(kXp, kXp, count(use(kXp)));
        case kRegrSyy: return C(kYp, kYp, count(use(kYp)));
        case kRegrSxy: return C(kXp, kYp, use(kN));
        case kCovarPop: return divide(C(kXp, kYp, use(kN)), use(kN));
        // The divisor is n - 1 when n is above 1, otherwise NULL: five pairs divide by 4, and a
        // single pair gives NULL.
        case kCovarSamp: {
            dfe_Base *n1 = use(kN);
            dfe_Base *n2 = sub(use(kN), int_constant(builder, 1));
            dfe_Base *test = cmp(n1, int_constant(builder, 1), DFE_CMP_GT);
            dfe_Base *divisor = test != nullptr && n2 != nullptr ? builder->BuildIf(test, n2, nullptr) : nullptr;
            return divide(C(kXp, kYp, use(kN)), divisor);
        }
        // For the (x, y) points (1, 2), (2, 4), (3, 6), S(x', y') is 3 * 28 - 6 * 12 = 12 and
        // S(x', x') is 3 * 14 - 6 * 6 = 6, so the slope is 2.
        case kRegrSlope: return safe(S(kXp, kYp), S(kXp, kXp));
        case kRegrIntercept:
            // With the same three points the numerator is 12 * 14 - 6 * 28 = 0, so the line passes
            // through the origin.
            return safe(sub(mul(sum(use(kYp)), sum(mul(use(kXp), use(kXp)))),
                            mul(sum(use(kXp)), sum(mul(use(kXp), use(kYp))))),
                        S(kXp, kXp));
        // The numerator is a square, so the second factor is a copy of the first. With the points
        // above, 12 * 12 is divided by 6 * 24, which gives 1.
        case kRegrR2: {
            dfe_Base *s = S(kXp, kYp);
            dfe_Base *s2 = s != nullptr ? s->Clone(builder->Heap(), 0) : nullptr;
            return safe(mul(s, s2), mul(S(kXp, kXp), S(kYp, kYp)));
        }
        case kCorr: {
            dfe_Base *q = mul(S(kXp, kXp), S(kYp, kYp));
            return safe(S(kXp, kYp), q != nullptr && !err_pending() ? builder->BuildBuiltin1(kSqrt, q) : nullptr);
        }
        default: return nullptr;
        }
    }

private:
    // The rest of the class reaches the slots through this method, since reading a slot directly
    // could put one node under two parents. C++ does not fix the order in which arguments are
    // evaluated, so which of several uses gets the original is open; that does not matter, because
    // the copies are equal.
    dfe_Base *use(Slot s) {
        dfe_Base *e = slot[s];
        if (e == nullptr || err_pending()) return nullptr;
        return uses[s]++ == 0 ? e : e->Clone(builder->Heap(), 0);
    }
    dfe_Base *ifnull(dfe_Base *a, dfe_Base *b, dfe_Base *c) {
        if (a == nullptr || b == nullptr || c == nullptr || err_pending()) return nullptr;
        dfe_Base *args[4] = {a, b, c, nullptr};
        return builder->BuildBuiltin(args, kIfNull, nullptr);
    }
    dfe_Base *sum(dfe_Base *e) { return AggregateFactory::Sum(builder, e, parse, distinct); }
    dfe_Base *count(dfe_Base *e) { return AggregateFactory::Count(builder, e, parse, distinct); }
    // The leading :: is needed: inside the class the plain name finds the member, which hides the
    // function of the same name outside.
    dfe_Base *sub(dfe_Base *l, dfe_Base *r) { return ::sub(builder, l, r); }
    dfe_Base *mul(dfe_Base *l, dfe_Base *r) { return ::mul(builder, l, r); }
    dfe_Base *divide(dfe_Base *l, dfe_Base *r) { return ::divide(builder, l, r); }
    dfe_Base *cmp(dfe_Base *l, dfe_Base *r, uint8_t c) { return compare(builder, l, r, c); }
    // n·SUM(u·v) − SUM(u)·SUM(v)
    dfe_Base *S(Slot u, Slot v) {
        // This is n times what C gives: for the points above, S(x', y') is 12 and C is 28 - 72 / 3
        // = 4. In a quotient of two such values the factor n cancels, so the ratios need no inner
        // division.
        return sub(mul(use(kN), sum(mul(use(u), use(v)))), mul(sum(use(u)), sum(use(v))));
    }
    // SUM(u·v) − SUM(u)·SUM(v) / n
    dfe_Base *C(Slot u, Slot v, dfe_Base *n) {
        // The count is passed in because each expression needs its own node: callers give a new
        // COUNT or the result of use(kN).
        return sub(sum(mul(use(u), use(v))), divide(mul(sum(use(u)), sum(use(v))), n));
    }
    // IF q <> 0 THEN p / q ELSE NULL
    dfe_Base *safe(dfe_Base *p, dfe_Base *q) {
        if (p == nullptr || q == nullptr || err_pending()) return nullptr;
        // The divisor stands in the test and in the division, so it is copied before the test
        // takes it. When all x are equal, as in 2 and 2, S(x', x') is 2 * 8 - 4 * 4 = 0 and the
        // result is NULL.
        dfe_Base *q2 = q->Clone(builder->Heap(), 0);
        dfe_Base *test = cmp(q, int_constant(builder, 0), DFE_CMP_NE);
        dfe_Base *quotient = divide(p, q2);
        if (test == nullptr || quotient == nullptr) return nullptr;
        return builder->BuildIf(test, quotient, nullptr);
    }

    dfe_ExprBuilder *builder;
    const pa_Node *parse;
    bool distinct;
    dfe_Base *slot[kSlots] = {};
    // How often each slot has been handed out. Zero means that the original node is still free to
    // be placed in a tree.
    int uses[kSlots] = {};
};

class dfe_FactoryRegression final : public RewriteFactory {
public:
    dfe_Base *Make(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                   bool distinct) override {
        if (args[0] == nullptr || args[1] == nullptr) return nullptr;
        // The builder is a local because its slots and use counts belong to one call, while the
        // factory object is shared by all calls.
        RegressionBuilder regression(builder, parse, distinct);
        return regression.Build(meta->id, args[0], args[1]);
    }
};

// GROUPING: the build manager's (the grouping operator answers it).
class dfe_FactoryGrouping final : public AggregateFactory {
public:
    dfe_FactoryGrouping() : AggregateFactory(&dfe_Aggregate::Create) {}
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        const pa_Call *call = call_of(parse);
        uint32_t n = 0;
        // The arguments are only counted, not built; the manager receives the parse node and works
        // from that.
        for (const pa_List *l = call != nullptr ? call->args : nullptr; l != nullptr; l = l->next) n++;
        if (!check_count(meta, n)) return nullptr;
        return builder->Manager() != nullptr ? builder->Manager()->BuildGrouping(parse) : nullptr;
    }
    dfe_Base *Make(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, dfe_Base *const *, bool) override {
        // GROUPING cannot be made from built arguments, so the BuildFromArgs path ends without a
        // node.
        return nullptr;
    }
    bool TakesWindow() const override { return true; }
};

dfe_FactorySum *sum_factory() {
    // Created on the first call and shared from then on. Callers do not own the pointer.
    static dfe_FactorySum f;
    return &f;
}
dfe_FactoryCount *count_factory() {
    static dfe_FactoryCount f;
    return &f;
}

}  // namespace

dfe_Factory *blt_factory_sum() { return sum_factory(); }
dfe_Factory *blt_factory_min_max() {
    static dfe_FactoryMinMax f;
    return &f;
}
dfe_Factory *blt_factory_list() {
    static dfe_FactoryList f;
    return &f;
}
dfe_Factory *blt_factory_aggregate() {
    static dfe_FactoryAggregate f;
    return &f;
}
dfe_Factory *blt_factory_first_last() {
    static dfe_FactoryFirstLast f;
    return &f;
}

// Picks the factory for the ids listed below and answers null for the rest, including SUM and
// LIST, which have accessors of their own. One factory serves a whole family, and its Make tells
// the members apart by meta->id. A new regression function therefore needs a case both here and in
// RegressionBuilder::Build, whose default gives null.
dfe_Factory *blt_aggregate_factory(int id) {
    static dfe_FactoryAvg avg;
    static dfe_FactoryVariance variance;
    static dfe_FactoryStdDev stddev;
    static dfe_FactoryRegression regression;
    static dfe_FactoryGrouping grouping;
    switch (id) {
    case kCount: return count_factory();
    case kAvg: return &avg;
    case kVarPop:
    case kVarSamp:
    case kVariance: return &variance;
    case kStddevPop:
    case kStddevSamp:
    case kStddev: return &stddev;
    case kRegrCount:
    case kRegrSxx:
    case kRegrSyy:
    case kRegrSxy:
    case kRegrAvgX:
    case kRegrAvgY:
    case kCovarPop:
    case kCovarSamp:
    case kCorr:
    case kRegrR2:
    case kRegrSlope:
    case kRegrIntercept: return &regression;
    case kGrouping: return &grouping;
    default: return nullptr;
    }
}
