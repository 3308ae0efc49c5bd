// The expression builder. `dfe_Builder` is what node initialisation sees
// (the option snapshot of the build heap and the heap itself);
// `dfe_ExprBuilder` is the builder: it turns parse-tree expressions into
// nodes through the factory of each parse-node type, finishes every fresh
// node (folding, sharing, adoption), makes constants and NULLs (reusing
// equal constants of the heap) and evaluates parse-tree expressions at
// build time.
//
// Failures: building never answers none. With less than 0x4000 bytes of
// stack the answer is the untyped NULL constant and error 244; an
// expression nothing can build answers that NULL and error 634 with its SQL
// text (cut to 254 bytes), and an inner 634 is replaced level by level so
// the error names the outermost expression built through the builder. Any
// other error stays pending; callers test err_pending() after each step.
//
// A builder works for one manager and allocates in the manager's heap; it
// owns nothing (nodes belong to the heap). One task uses it at a time.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/expr/dfe_hostvar.h"

struct a_option_snapshot;
struct a_value;
struct a_dfe_domain;
struct pa_Node;
struct pa_TableName;
struct pa_List;
struct PresColumn;
struct PresDescription;
class dfe_Base;
class dfe_BuildHeap;
class dfe_BuildManager;
class a_dfe_row;
class dfe_ValueSet;
class dfe_HostVariable;
class dfe_PlanHostVariable;
class a_dfe_meta;
class dfv_Row;
class dfv_RowValuesSmall;
class a_column_def;
class TableDef;
class qog_Quantifier;
class qog_ColumnEntry;
class dfo_Base;

class dfe_ExprBuilder;
class dfe_CastOverloadInstance;

class dfe_Builder {
public:
    virtual const a_option_snapshot *Options() const = 0;
    virtual dfe_BuildHeap *Heap() const = 0;
    // The expression builder behind this one; none for a builder that only
    // initialises nodes.
    virtual dfe_ExprBuilder *Expr() { return nullptr; }
    // A new expression builder for the manager, allocated in owner (a heap
    // or heap owner: the manager's build heap); the caller destroys it
    // (the destructor, then heap_free).
    static dfe_ExprBuilder *Create(const void *owner, dfe_BuildManager *manager);
    // Parse-tree values while building (dfe_cast_build.cpp), through the
    // expression builder: parentheses skipped, an integer literal as int,
    // an unqualified procedure variable's current value (with its precision
    // word), anything else evaluated as a constant; then converted into the
    // domain by the cast mode, or to the domain code (mode 1, relabelled).
    // False, with an error pending or not, when no value can be had.
    bool EvaluateParseValue(const pa_Node *parse, a_value &value);
    bool EvaluateToDomain(const pa_Node *parse, a_value &value, const a_dfe_domain &domain, int mode);
    bool EvaluateParseValueToType(const pa_Node *parse, a_value &value, int code);

protected:
    ~dfe_Builder() = default;
};

enum : int {
    DFE_ERR_BAD_EXPRESSION = 634,  // SQLCODE -156
    DFE_ERR_HOSTVAR = 613,         // SQLCODE -188
    DFE_ERR_STRING_TOO_LONG = 56,  // SQLCODE -1093
};
enum : uint32_t { DFE_EXPRESSION_TEXT_MAX = 254 };

class dfe_ExprBuilder final : public dfe_Builder, private dfe_HostvarBuilder {
public:
    explicit dfe_ExprBuilder(dfe_BuildManager *manager);
    ~dfe_ExprBuilder() override = default;
    dfe_ExprBuilder(const dfe_ExprBuilder &) = delete;
    dfe_ExprBuilder &operator=(const dfe_ExprBuilder &) = delete;

    const a_option_snapshot *Options() const override;
    dfe_BuildHeap *Heap() const override { return heap; }
    dfe_ExprBuilder *Expr() override { return this; }
    dfe_BuildManager *Manager() const { return manager; }

    // Parse trees.
    dfe_Base *BuildFromParseNode(const pa_Node *parse);
    dfe_Base *BuildExpr(const pa_Node *parse) { return BuildFromParseNode(parse); }
    bool DeriveDomain(const pa_Node *parse, a_dfe_domain &domain);
    // The operands by the parse node's shape into nodes[0..3] (lists of at
    // most four, never a user function's); false when an error is pending.
    bool BuildOperands(const pa_Node *parse, uint32_t *count, dfe_Base *nodes[4]);
    // The domains of the operands by the same shape into domains[0..3]
    // (list elements past the fourth are derived and dropped; count is the
    // operand count); true for a leaf; false when one cannot be derived, for
    // a user function and when an error is pending.
    bool DeriveOperandDomains(const pa_Node *parse, uint32_t *count, a_dfe_domain domains[4]);
    // The operands' build-time values in a row: the offered one when there
    // are at most four, else a new row on the heap (the caller deletes a row
    // that is not the offered one). Operands are evaluated as constants
    // (parentheses skipped, integer literals as int); none when one cannot
    // be, when an error is pending, for a leaf and for a user function; IN
    // lists, aliases, members and view columns give an empty row.
    dfv_Row *EvaluateOperands(const pa_Node *parse, dfv_RowValuesSmall *offered);

    // Finishing.
    dfe_Base *FinishNode(dfe_Base *node);
    dfe_Base *FoldConstant(dfe_Base *node);

    // Constants and NULLs.
    dfe_Base *BuildConstantValue(const a_value &v, const a_dfe_domain *domain) {
        return MakeConstant(v, domain, true);
    }
    dfe_Base *BuildConstant(const a_value &v) { return MakeConstant(v, nullptr, true); }
    dfe_Base *MakeConstant(const a_value &v, const a_dfe_domain *domain, bool reuse);
    dfe_Base *BuildNull() { return BuildTypedNull(0); }
    dfe_Base *BuildTypedNull(int domain_code);
    dfe_Base *BuildNullOfDomain(const a_dfe_domain &domain);
    // A predicate constant: truth 1 TRUE, 0 FALSE, -1 UNKNOWN (adopted).
    dfe_Base *BuildPredConst(int truth);
    dfe_Base *BuildPredHostVarPresent(int32_t index);
    // Logical connectives, finished: NOT of a predicate; AND and OR over a
    // row the node takes over (a one-entry row gives its entry and is
    // freed; an empty row folds to TRUE or FALSE).
    dfe_Base *BuildNot(dfe_Base *child);
    dfe_Base *BuildAnd(a_dfe_row *row);
    dfe_Base *BuildOr(a_dfe_row *row);
    // Sargable predicates, finished. A comparison of two expressions with a
    // comparison operator (1 >, 2 =, 3 >=, 4 <, 5 <>, 6 <=), normalised and
    // typed; BETWEEN with its bound operators; IS NULL. The IN-list node over
    // a tested row and a value set it takes over is not finished.
    dfe_Base *BuildComparison(dfe_Base *left, dfe_Base *right, uint8_t op, const pa_Node *parse);
    dfe_Base *BuildCompare(dfe_Base *left, dfe_Base *right, uint8_t op) {
        return BuildComparison(left, right, op, nullptr);
    }
    dfe_Base *BuildBetween(dfe_Base *tested, dfe_Base *low, dfe_Base *high, bool lowExclusive, bool highExclusive);
    dfe_Base *BuildIsNull(dfe_Base *operand, const pa_Node *parse);
    dfe_Base *BuildInListNode(a_dfe_row *tested, dfe_ValueSet *values, const pa_Node *parse);
    // The index range a LIKE with a fixed prefix implies (dfe_PredLikePrefix),
    // finished; none without the index-hash and LIKE-bound built-ins.
    dfe_Base *BuildLikePrefix(dfe_Base *columnExpr, dfe_Base *patternExpr, dfe_Base *likePattern);
    dfe_Base *BuildPlanHostVariable();
    // Subquery, assertion and bloom-filter predicates (dfe_pred_construct.cpp).
    // EXISTS and ANY/ALL, finished; an assertion of the state over a
    // predicate, adopted; a CHECK condition parsed from its constraint's
    // item (not a predicate: internal error 105500 and the NULL constant);
    // IS TRUE of a view's condition under a WITH CHECK OPTION assertion
    // (105501); the bloom-filter predicate over the filter's operator and a
    // key row it takes, finished.
    dfe_Base *BuildExists(qog_Quantifier *q, a_dfe_row *row);
    dfe_Base *BuildAnyAll(bool isAny, dfe_Base *leftArg, uint8_t comparison, dfe_Base *subqueryColumnArg,
                          qog_Quantifier *q, a_dfe_row *row);
    dfe_Base *BuildPredAssert(dfe_Base *operand, int32_t violation);
    dfe_Base *BuildCheckConstraint(const pa_Node *condition, uint32_t checkId, int32_t tableLevel, TableDef *table,
                                   a_column_def *column);
    dfe_Base *BuildWithCheck(TableDef *view, const pa_Node *condition);
    dfe_Base *BuildBloomFilter(dfo_Base *filterOperator, a_dfe_row *keyRow);
    // One host-variable node per value of the heap's list (made once per
    // list); entry i, or none.
    dfe_HostVariable *HostVariableNode(uint32_t i);

    // Direct construction (dfe_construct.cpp), each finished. A call of the
    // built-in registered for the id over the arguments (up to four, the
    // first missing ends them), through the descriptor's factory or the
    // shared built-in factory; none when no descriptor is registered for
    // the id or its factory builds none.
    dfe_Base *BuildBuiltin(dfe_Base *const *args, int id, const pa_Node *parse);
    dfe_Base *BuildBuiltin1(int id, dfe_Base *arg);
    // The record {a, b, c, d}: calls of up to four operands (none for the
    // words after the last).
    dfe_Base *BuildBuiltin2(dfe_Base *a, dfe_Base *b, dfe_Base *c, dfe_Base *d, int id, const pa_Node *parse);
    // The operator of the parse-node type (2 +, 3 -, 4 *, 5 /, 7 unary minus;
    // right none for 7) over the operands, as a parsed one would be built.
    dfe_Base *BuildOperator(dfe_Base *left, dfe_Base *right, int type);
    dfe_Base *BuildAdd(dfe_Base *l, dfe_Base *r) { return BuildOperator(l, r, 2); }
    dfe_Base *BuildSubtract(dfe_Base *l, dfe_Base *r) { return BuildOperator(l, r, 3); }
    dfe_Base *BuildMultiply(dfe_Base *l, dfe_Base *r) { return BuildOperator(l, r, 4); }
    dfe_Base *BuildDivide(dfe_Base *l, dfe_Base *r) { return BuildOperator(l, r, 5); }
    dfe_Base *BuildNegate(dfe_Base *operand) { return BuildOperator(operand, nullptr, 7); }
    // A pass-through node over the expression with the descriptor ("dfe_NOP"
    // when none), adopted without folding.
    dfe_Base *BuildNop(dfe_Base *expr, const a_dfe_meta *descriptor, const pa_Node *parse);
    // The presentation write of one result column over the expression
    // (dfe_PresWrite): the output operation, the column's client type and
    // the domain the operation reads (a string's byte limit, a decimal's
    // precision and scale, the text length of a date); adopted as built,
    // never folded away.
    dfe_Base *BuildPresWrite(dfe_Base *expr, uint32_t operation, int32_t client_type, const a_dfe_domain &domain,
                             const void *column);
    // IF condition THEN a ELSE b ENDIF (b none: the NULL constant).
    dfe_Base *BuildIf(dfe_Base *condition, dfe_Base *then_value, dfe_Base *else_value);
    // IF(predicate, bit 1, bit 0).
    dfe_Base *BuildPredicateAsBit(dfe_Base *predicate);
    // greater(0, a - coalesce(b, 0)) and lesser(a, coalesce(b, 0)); none
    // without the built-ins' descriptors. No operand's flags change.
    dfe_Base *BuildNonNegativeDifference(dfe_Base *a, dfe_Base *b);
    dfe_Base *BuildLesserCoalesced(dfe_Base *a, dfe_Base *b);
    // An exact numeric constant of the packed decimal with its precision
    // and scale (shared with an equal one).
    dfe_Base *BuildConstAPNum(const uint8_t *packed, int precision, int scale);
    // None for none, else the node's sharing clone.
    dfe_Base *CloneOrNull(dfe_Base *node);
    // Column and row-id reads, adopted as they are (no folding or sharing):
    // one column; one read per column of the table in column order (no
    // quantifier), then with row_id a row-id read and with original_row_id
    // too an original-row-id read; one read per column of a list.
    dfe_Base *BuildFieldRead(a_column_def *column, qog_Quantifier *q, qog_ColumnEntry *info);
    dfe_Base *BuildFieldRID(qog_Quantifier *q, qog_ColumnEntry *info);
    dfe_Base *BuildFieldOrigRID(qog_Quantifier *q, qog_ColumnEntry *info);
    a_dfe_row *BuildTableColumnReads(TableDef *table, bool row_id, bool original_row_id);
    a_dfe_row *BuildColumnReads(a_column_def *const *columns, uint32_t count);
    // One dfe_FieldWrite per column of the table in column order, column i
    // writing the value at position i of `locations` (dfe_field_writes.cpp);
    // none when the row holds fewer values than the table has columns.
    a_dfe_row *BuildFieldWrites(const a_dfe_row *locations, TableDef *table);
    // Placeholders, adopted: of a domain (copied exactly) and nullability; of
    // the record-id domain, nullable; a row of n int placeholders, not
    // nullable, each with the placeholder mark; one per expression, of its
    // domain, nullable when it is or when asked.
    dfe_Base *BuildPlaceHolder(const a_dfe_domain &domain, bool nullable);
    dfe_Base *BuildRecordIdPlaceHolder();
    // The expression of an outer block seen from an inner one: its domain,
    // nullable as it is; finished.
    dfe_Base *BuildOuterReference(dfe_Base *expression);
    a_dfe_row *BuildPlaceHolderRow(uint32_t n);
    a_dfe_row *BuildPlaceHolderRowLike(const a_dfe_row *expressions, bool nullable);
    // Calls of default_timestamp (241) or default_utc_timestamp (242), of
    // forxml2xml (243) and of sortkey (182) over the expression and a varchar
    // constant of the collation's name; a varchar constant of the text cast
    // to varchar(128).
    dfe_Base *BuildDefaultTimestamp(bool utc);
    dfe_Base *BuildForXmlToXml(dfe_Base *expression);
    dfe_Base *BuildSortKey(dfe_Base *expression, const char *collation);
    dfe_Base *BuildStringConstant(const char *text);
    // The user's name as BuildStringConstant makes it; for user id -1, and
    // a user the database does not know, a NULL varchar(128).
    dfe_Base *BuildUserNameConstant(int32_t userId);
    // Lists and built-ins from parse trees (dfe_construct.cpp): the list's
    // expressions built in order and appended to the row (a new row when
    // none, grown once to hold them all); the conjunction of the list (one
    // element: its expression, else their AND); a call of the built-in of
    // the id built by its descriptor's factory from the parse node (its
    // operands built as the factory builds them), finished (none when no
    // descriptor is registered for the id); the predicate of a list (its
    // conjunction) or of a parse node as a bit, where a parse node that
    // raised an error gives the NULL bit constant (the error stays pending).
    a_dfe_row *BuildExprList(const pa_List *list, a_dfe_row *row);
    dfe_Base *BuildConjunction(const pa_List *list);
    dfe_Base *BuildBuiltinById(int id, const pa_Node *parse);
    dfe_Base *BuildPredicateAsBit(const pa_List *list);
    dfe_Base *BuildPredicateAsBit(const pa_Node *parse);
    // The smallint constant of a date-part name's number.
    dfe_Base *BuildDateArgConstant(const pa_Node *parse);
    // A quantifier leaf over the optimizer's quantifier and its column
    // entry, of the domain (copied exactly; code 0 without one), nullable
    // with flag bit 0 (or when the quantifier supplies NULLs); adopted.
    dfe_Base *BuildQuantifier(qog_Quantifier *q, qog_ColumnEntry *info, const a_dfe_domain *domain, uint32_t flags);
    // A row of the heap's first n host-variable nodes (none for a number the
    // statement has no value for).
    a_dfe_row *BuildHostVariableRow(uint32_t n);
    // Calls of ov_order_preserving_hash, _prefix and _big over the
    // arguments, the flag choosing the descriptor's row 0 (set) or 1
    // (clear); finished, none without the descriptor or its row.
    dfe_Base *BuildOrderPreservingHash(const std::vector<dfe_Base *> &arguments, bool first_row);
    dfe_Base *BuildOrderPreservingHashPrefix(const std::vector<dfe_Base *> &arguments, bool first_row);
    dfe_Base *BuildOrderPreservingHashBig(const std::vector<dfe_Base *> &arguments, bool first_row);
    // The value brought to the class of the client's catalog type, as the
    // built-ins' output conversion brings it (false when it does not
    // convert); the class's default domain into *domain when given.
    bool ConvertValueForOutput(uint32_t catalogType, a_value &value, a_dfe_domain *domain);
    // Result-column output (dfe_pres_writes.cpp): one presentation write
    // per expression for the client's described format at its position
    // (none where a position has no format or its type names no output),
    // *bookmark set when the next described format is the bookmark type
    // (catalog type 38); the write of one expression for one format (the
    // expression cast to the class the format's output sends when it is
    // another); a row of one write of a constant of the value (an empty
    // element without a format).
    a_dfe_row *BuildPresWrites(const a_dfe_row *expressions, const PresDescription *formats,
                               uint32_t formatCount, bool *bookmark);
    dfe_Base *BuildPresWriteNode(const PresDescription &format, dfe_Base *expression, int sourceClass);
    a_dfe_row *BuildPresWriteSingle(const a_value &value, const PresDescription *format);
    // The window and grouping operators' rows (dfe_window_build.cpp): a
    // count before each rank, percent_rank, cume_dist, first_value and sum
    // (the row itself when none needs one, else a new row and the old one
    // freed); the inverse mark on a row of SUM and COUNT only (false at the
    // first other element, the ones before it marked); the starting values
    // of aggregates from `first` into the row from `first_column`; and a
    // row whose elements from `keep` on are replaced by the aggregates in
    // them, each once.
    a_dfe_row *InsertRunningCounts(a_dfe_row *row);
    bool MarkSumCountForMovingWindow(a_dfe_row *row, bool inverse);
    void InitAggregateAccumulators(const a_dfe_row *aggregates, dfv_Row *row, uint32_t first, uint32_t first_column);
    a_dfe_row *FlattenToLeaves(a_dfe_row *row, uint32_t keep, bool free_row);

    // Build-time values.
    bool EvaluateConstant(const pa_Node *parse, a_value &value);
    bool EvaluateByBuilding(const pa_Node *parse, a_value &value);
    // An expression text (a column's DEFAULT) parsed with the stored
    // options: its value as an operand's (parentheses skipped, an integer
    // literal as int, else the constant evaluation), parsed into a heap of
    // its own that goes afterwards; or its node, parsed into the
    // statement's heap. False or none when the text does not parse.
    bool EvaluateSqlText(const char *text, a_value &value);
    dfe_Base *BuildFromSqlText(const char *text);
    // The value of a built node (3 exact, 2 estimate, 1 not now, 0 failed).
    int EvaluateNode(dfe_Base *node, a_value &value);

    // Casts (modes: 0 the domain the cast derives, 1 the target type with
    // the cast's own length or precision, 2 exactly the target). A target
    // of code 0 or, in mode 0, one of the node's own class gives the node
    // itself; a cast of a constant folds into a constant.
    dfe_Base *BuildCast(dfe_Base *arg, const a_dfe_domain &domain, const pa_Node *parse, int mode);
    dfe_Base *BuildCastCore(dfe_Base *const *args, uint32_t count, const a_dfe_domain &domain, const pa_Node *parse,
                            int mode);
    // The node, or its cast (mode 2) when the column's domain is narrower.
    dfe_Base *FitToColumn(dfe_Base *node, const a_dfe_domain &column);
    // The source value in the target domain (through the intermediate one
    // when given); false, with out NULL of the target's code, when it does
    // not convert.
    bool ConvertValue(a_value &out, const a_dfe_domain &target, const a_dfe_domain *intermediate,
                      const a_value &source, int mode);
    // The value relabelled or converted to the canonical type of the code's
    // class; in mode 1 the conversion goes through a cast of that mode and
    // the value takes the code afterwards.
    bool ConvertValueToType(a_value &value, int code, int mode = 0);
    // The value brought to the class it is compared in with a value of the
    // type `with`: false when the two classes do not compare; true once it
    // is in that class and the class widens to with's; else, when
    // allowSecond and the value fits with's domain exactly, converted once
    // more to with's class (*second set).
    bool ConvertValueForCompare(a_value &value, const a_dfe_domain &with, bool allowSecond, bool *second);
    // Casts by the type rules (dfe_table_cast.cpp): along the widening
    // chain when the target class is on the source's, back down when the
    // source is on the target's, else through the CAST table's row; a
    // refused pair gives none, raising 633 (SQLCODE -157) with both type
    // names when `errors` is set. Each step is a cast node carrying its
    // operation code and step row.
    dfe_Base *BuildTableCast(dfe_Base *arg, const a_dfe_domain &target, const pa_Node *parse, int mode = 0,
                             bool errors = true);
    dfe_Base *WidenStep(dfe_Base *node, int to_class, const pa_Node *parse);
    dfe_Base *NarrowStep(dfe_Base *node, int to_class, const pa_Node *parse);
    dfe_Base *StepToClass(dfe_Base *node, int to_class, const pa_Node *parse);
    // `adjust` false (cast mode 2) keeps the row's result type: the row's
    // initializer then only marks the options it reads. A `final` domain (a
    // row whose result is already the target's class) of a string-like
    // type becomes the result's domain, so the row's routine writes the
    // target's length itself (an integer's last bytes, a date's text).
    dfe_Base *BuildStepCast(dfe_Base *arg, int to_class, uint32_t op, const dfe_CastOverloadInstance *row,
                            const pa_Node *parse, bool adjust = true, const a_dfe_domain *final = nullptr);
    // Whether the expression may stand where the typed domain is expected,
    // replacing it by a cast where it does; *forced is 1 when the answer
    // rests on a lossy cast that `force` allowed. Never raises.
    bool ImplicitCast(dfe_Base **expr, const a_dfe_domain &target, bool force, int *forced);
    // Character and national string operands (up to the first missing of
    // four) brought to one class.
    void HarmonizeStringClasses(dfe_Base *operands[4]);
    // Elements first..end-1 cast to their common domain, which goes to out.
    bool CastRangeToCommonDomain(dfe_Base **elements, uint32_t first, uint32_t end, a_dfe_domain &out,
                                 const pa_Node *parse);
    // Elements first..end-1 cast (mode 0) to the varying type of the first
    // element's class (its canonical type when any element is long), with
    // the first element's character-length flag; that domain goes to out.
    bool CastRangeToFirstDomain(dfe_Base **elements, uint32_t first, uint32_t end, a_dfe_domain &out,
                                const pa_Node *parse);
    // Both cast to the canonical domain of their common class.
    void CastPairToCommonClass(dfe_Base **a, dfe_Base **b);
    // The placeholder standing for result column `index` of a UNION whose
    // branches give the expressions of `branches` (each cast in place).
    // With `check` the second branch must convert to the first's domain:
    // a mismatch raises 192 (column index+1, the second's type, the first's
    // type) and answers none. Without it the branches take their common
    // domain and the placeholder is nullable by `rule`: 1 when all branches
    // are, 2 when the first is, 0 when any is.
    dfe_Base *BuildUnionPlaceHolder(uint32_t index, a_dfe_row *branches, bool check, int rule);
    bool ConversionErrorsStrict() const;

    // Column defaults, computed columns and inserted rows (dfe_defaults.cpp,
    // the context types in dfe_defaults.h). Value vectors hold one entry per
    // column number (none: no value given).
    dfe_Base *BuildColumnDefault(a_column_def *column);
    dfe_Base *FitColumnDefault(a_column_def *column);
    // The default's value fitted to the column; false (value NULL of the
    // column's type) when it cannot be had, and an exhausted autoincrement
    // counter raises 632 naming the column.
    bool EvaluateColumnDefault(a_column_def *column, a_value &value);
    // The connection's user name as a varchar(128) constant.
    dfe_Base *BuildCurrentUserConstant();
    a_dfe_row *BuildDefaultsForColumns(TableDef *table, const struct a_dfe_computed_columns *description,
                                       const a_dfe_row *stored);
    dfe_Base *ComputedColumnExpression(const struct a_dfe_computed_entry *entry, a_column_def *column);
    bool ApplyInsertDefaults(a_dfe_row *values, TableDef *table, a_dfe_row *out);
    void FillMissingDefaults(a_dfe_row *values, const a_dfe_row *unused, TableDef *table);
    bool EvaluateRowDefaults(dfv_Row *row, TableDef *table, bool specialOnly);

    // Statement and procedure-call arguments (dfe_arguments.cpp, the
    // services in dfe_arguments.h): the argument row of a procedure called in
    // FROM (none on failure, *code the binder's code); a row count known
    // while building (447 unless positive, or not negative with allowZero);
    // a variable named by text (565 and the NULL constant when none).
    a_dfe_row *BuildOpenXmlArguments(const pa_TableName *call, int *code, const void **procedure);
    bool EvaluatePositiveIntegerArgument(struct a_dfe_statement_marks *statement, const pa_Node *node, int32_t *out,
                                         bool allowZero);
    dfe_Base *BuildVariableByName(const char *name, uint32_t flag);
    // Procedure variables named by an identifier (dfe_variables.cpp): the
    // variable of the current procedure scope (none outside a procedure,
    // for a qualified name or a name never interned); its node (one per
    // variable, level and flag in a heap), else the global variable of the
    // name, else none; its current value and declared domain, else the
    // global variable's.
    struct dfm_Variable *FindVariable(const pa_Node *identifier);
    dfe_Base *BuildVariableNode(const pa_Node *identifier, uint32_t flag);
    bool EvaluateVariable(const pa_Node *identifier, a_value &value, a_dfe_domain &domain);
    void SetHostVariableSource(bool on) { hostVariableSource = on ? 1 : 0; }

    dfe_BuildManager *manager;
    dfe_BuildHeap *heap;
    void *defaultsContext = nullptr;
    int32_t strictConversion = 0;
    int32_t lenientConversion = 0;
    int32_t hostVariableSource = 0;

private:
    // dfe_HostvarBuilder: the heap's list asks for its nodes.
    int BuildOption(int option) const override;
    dfe_HostvarExpr *NewHostVariable(unsigned number, const a_dfe_domain &declared) override;
    void RecordDomainInParseNode(const pa_Node *parse, const dfe_Base *node);
};

// The SQL text of a parse node for messages, cut to 254 bytes; false when
// none can be made.
bool dfe_expression_text(const pa_Node *parse, char *out, uint32_t size);

// The name of a user of the current database into out (cut to size - 1
// bytes); empty for user id -1, a user it does not know, or no database.
enum : uint32_t { DFE_USER_NAME_MAX = 128 };
void dfe_user_name(int32_t userId, char *out, uint32_t size);

// Whether the result columns are the described formats: every column's
// (catalog type id, byte count) equal to the description at its position,
// a described bookmark type (38) only setting *bookmark; a column without
// a description, or a description without a column, is a mismatch.
bool PresFormatsMatch(const PresColumn *columns, uint32_t columnCount, const PresDescription *formats,
                      uint32_t formatCount, bool *bookmark);

// The canonical domain of the common storage class of d and e, into d.
void CommonClassDomain(a_dfe_domain &d, const a_dfe_domain &e, const a_option_snapshot *options);
