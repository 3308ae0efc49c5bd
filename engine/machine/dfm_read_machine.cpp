/*
 * Builds the byte code that reads one table row into a result row and filters it on the way. The
 * requested expressions are first sorted into a read list: row ids, then columns in stored order,
 * then values to compute. A single forward walk over the table's columns then emits a skip or a
 * read for each, and predicates on the column just read are folded into that read while their
 * order allows it. One iterator over the predicates is shared by all the reads, so whatever it has
 * not passed is compiled after the tail. A failed build undoes its bindings and answers null.
 */
#include "engine/machine/dfm_read_machine.h"

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_scope.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_instr_records.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_assertion.h"

namespace {

// The table kind whose read list is the requested list as it stands.
constexpr uint32_t kTableKindAsRequested = 23;

uint32_t word_of(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// The path is domain code, then storage class, then the record with that class's width and field
// opcodes.
const dfm_FieldInstrRecord &record_of(const a_column_def *c) {
    return dfm_fieldInstrRecordOf(val_class_of_domain(int(c->domain.code)));
}
// Strings and decimals vary in width: their instructions carry the column.
bool varying(const a_column_def *c) { return record_of(c).width == 0; }

bool is_row_id(const dfe_Base *e) { return e != nullptr && e->IsA(DFE_KIND_QuantifierRID); }

// The stored comparison opcodes by storage class (the comparand at a
// location, then the constant forms).
struct StoredOps {
    uint16_t located, constant;
};
// The class must be that of the column being read, since it decides how the stored bytes are
// compared. Any class not listed takes the string forms.
StoredOps stored_ops(int classId) {
    switch (classId) {
    case 1: return {DFM_OP_store_pred_cmp_Bit, DFM_OP_store_pred_cmp_const_Bit};
    case 2: return {DFM_OP_store_pred_cmp_Byte, DFM_OP_store_pred_cmp_const_Byte};
    case 3: return {DFM_OP_store_pred_cmp_Int16, DFM_OP_store_pred_cmp_const_Int16};
    case 4: return {DFM_OP_store_pred_cmp_UInt16, DFM_OP_store_pred_cmp_const_UInt16};
    case 5: return {DFM_OP_store_pred_cmp_Int32, DFM_OP_store_pred_cmp_const_Int32};
    case 6: return {DFM_OP_store_pred_cmp_UInt32, DFM_OP_store_pred_cmp_const_UInt32};
    case 7: return {DFM_OP_store_pred_cmp_Int64, DFM_OP_store_pred_cmp_const_Int64};
    case 8: return {DFM_OP_store_pred_cmp_UInt64, DFM_OP_store_pred_cmp_const_UInt64};
    case 9: return {DFM_OP_store_pred_cmp_Numeric, DFM_OP_store_pred_cmp_const_Numeric};
    case 10: return {DFM_OP_store_pred_cmp_Float, DFM_OP_store_pred_cmp_const_Float};
    case 11: return {DFM_OP_store_pred_cmp_Double, DFM_OP_store_pred_cmp_const_Double};
    case 16: return {DFM_OP_store_pred_cmp_Time, DFM_OP_store_pred_cmp_const_Time};
    case 17: return {DFM_OP_store_pred_cmp_Date, DFM_OP_store_pred_cmp_const_Date};
    case 18: return {DFM_OP_store_pred_cmp_Timestamp, DFM_OP_store_pred_cmp_const_Timestamp};
    case 19: return {DFM_OP_store_pred_cmp_RID, DFM_OP_store_pred_cmp_const_RID};
    default: return {DFM_OP_store_pred_cmp_Str, DFM_OP_store_pred_cmp_const_Str};
    }
}
// The constant forms of these classes hold their one word in the operand.
bool one_word_constant(int classId) { return (classId >= 1 && classId <= 6) || classId == 10 || classId == 17; }

// One comparison folded after a read: the comparand and the accept mask
// (1 stored value greater, 2 equal, 4 less).
struct Folded {
    // The mask bits add up: 3 accepts a stored value greater than or equal to the comparand, 6 one
    // less than or equal to it.
    dfe_Base *comparand;
    uint32_t mask;
};

// The post-predicate iterator.
struct PostIterator {
    const a_dfe_row *predicates = nullptr;
    uint32_t index = 0;
    // Null stands both for no predicate list and for the end of it, so the folding loops need one
    // stop test.
    dfe_Base *Current() const {
        return predicates != nullptr && index < predicates->get_count() ? predicates->node(index) : nullptr;
    }
    void Advance() { ++index; }
};

// dfm_buildReadMachine fills this by position, from context to postPredicates, so the order of the
// fields matters. The fields after those keep their defaults.
struct ReadMachineBuilder {
    dfe_BuildContext *context;
    dfe_LocationScope *scope;
    dfm_ByteMachine *machine = nullptr;
    dfm_Emitter *emitter = nullptr;
    TableDef *table;
    a_dfe_row *readList = nullptr;
    // Entries below this index are read from the stored row; those from it onwards are values to
    // compute and are left to the tail.
    uint32_t readCount = 0;
    const a_dfe_row *postPredicates;
    int32_t destAt = 0;  // the value `dest` stands at, -1 when not known
    bool completed = false;  // the code ends with "end"
    bool badRowId = false;   // 106100 was raised

    bool BuildProgram();
    void SetDest(uint32_t i);
    void EmitRowId(dfe_Base *expr, uint16_t opcode);
    void SkipColumn(const a_column_def *column);
    void ReadColumn(dfe_Base *expr, const a_column_def *column, uint32_t i, PostIterator *it);
    // The comparisons of a marked predicate on the column, none when it
    // cannot be folded (its comparand would have to be computed, or it is
    // of another shape).
    uint32_t Foldable(dfe_Base *pred, dfe_Base *expr, Folded out[2]);
    bool FoldableComparand(dfe_Base *c);
    void EmitStoredCompare(dfe_Base *expr, const Folded &f);
};

// Emits set_dest only when the destination is not already at value i. It counts on the read that
// follows to move it on by one: after value 2, destAt is 3, and value 3 needs no instruction if
// the result row is contiguous there. Without a result row, each i above 0 gets one.
void ReadMachineBuilder::SetDest(uint32_t i) {
    const dfv_Row *row = machine->resultRow;
    const bool there = int32_t(i) == destAt && (i == 0 || (row != nullptr && row->IsContiguousAt(i)));
    if (!there) emitter->Emit1(dfm_slot(DFM_OP_set_dest, 0, i));
    destAt = int32_t(i) + 1;
}

void ReadMachineBuilder::EmitRowId(dfe_Base *expr, uint16_t opcode) {
    emitter->Emit1(dfm_slot(opcode));
    scope->MarkUsed(expr);
}

// A skipped column still needs an instruction, because the program steps through the stored row
// field by field. The nullable form is chosen by the column's definition, and a varying column
// takes a second slot for its address.
void ReadMachineBuilder::SkipColumn(const a_column_def *column) {
    const dfm_FieldInstrRecord &r = record_of(column);
    const dfm_Slot instr = dfm_slot(r.ops[column->allows_null() ? DFM_FIELD_SKIPN : DFM_FIELD_SKIP], 0, column->column_number());
    if (varying(column))
        emitter->Emit2(instr, dfm_words(word_of(column), 0));
    else
        emitter->Emit1(instr);
}

bool ReadMachineBuilder::FoldableComparand(dfe_Base *c) {
    if (c == nullptr) return false;
    a_value v;
    val_init(v);
    // The constant is really fetched, since being marked constant does not prove that a value can
    // be had. The fetched value is released at once; EmitStoredCompare fetches it again.
    const bool constant = c->IsConstant() && !c->IsNullValue() && c->GetConstantValue(v) && !v.null;
    val_release(v);
    if (constant) return true;
    // A comparand read where it lives; one still to be computed, or one
    // this machine writes (it may come after the read), is not.
    if (readList->contains_ptr(c)) return false;
    const dfe_ValueLocation l = scope->Location(c);
    return l.Bound();
}

uint32_t ReadMachineBuilder::Foldable(dfe_Base *pred, dfe_Base *expr, Folded out[2]) {
    if (pred->GetKind() == DFE_KIND_PredCmp) {
        auto *cmp = static_cast<dfe_PredCmp *>(pred);
        // The column must be the left operand, and it is matched by node identity: another node
        // that reads the same column does not fold.
        if (cmp->leftCommon != expr || !FoldableComparand(cmp->rightCommon)) return 0;
        out[0] = {cmp->rightCommon, cmp->GetOp()};
        return 1;
    }
    if (pred->GetKind() == DFE_KIND_PredBetween) {
        auto *b = static_cast<dfe_PredBetween *>(pred);
        // Both bounds must fold or neither does, as half a BETWEEN could not be left for the
        // program to finish.
        if (b->tested != expr || !FoldableComparand(b->low) || !FoldableComparand(b->high)) return 0;
        out[0] = {b->low, b->lowOp};
        out[1] = {b->high, b->highOp};
        return 2;
    }
    return 0;
}

// Call this only for a comparand that Foldable accepted. The constant test here repeats the one in
// FoldableComparand, and whatever is not a constant is taken to have a bound location.
void ReadMachineBuilder::EmitStoredCompare(dfe_Base *expr, const Folded &f) {
    const int classId = expr->domain.storage_class();
    const StoredOps ops = stored_ops(classId);
    a_value v;
    val_init(v);
    const bool constant = f.comparand->IsConstant() && !f.comparand->IsNullValue() &&
                          f.comparand->GetConstantValue(v) && !v.null;
    const uint16_t mask = uint16_t(f.mask);
    if (!constant) {
        val_release(v);
        const dfe_ValueLocation l = scope->Location(f.comparand);
        // The located form takes two slots: the mask and location code in the instruction, then
        // the address of the object that holds the comparand.
        emitter->Emit2(dfm_slot(ops.located, mask, l.code), dfm_words(word_of(l.object), 0));
        return;
    }
    if (one_word_constant(classId)) {
        emitter->Emit1(dfm_slot(ops.constant, mask, uint32_t(v.word0)));
    } else {
        const int kind = f.comparand->domain.representation();
        // The code holds its own reference of a string or decimal constant.
        if (kind == DTYPE_STRING)
            dbstr_ref(reinterpret_cast<a_string *>(v.word0));
        else if (kind == DTYPE_PACKED_DECIMAL)
            ++reinterpret_cast<a_numeric_buffer *>(v.word0)->refs;
        emitter->Emit2(dfm_slot(ops.constant, mask, 0), dfm_words(uint32_t(v.word0), v.word1));
    }
    // Must come after the extra reference is taken, or the release could free the buffer the code
    // has just been given.
    val_release(v);
}

// Works in two passes because the NULL test is part of the read instruction and so must be settled
// before it is emitted. The first pass consumes NULL tests and stops at the first foldable
// comparison without passing it; the second, after the read, emits that comparison and those that
// follow.
void ReadMachineBuilder::ReadColumn(dfe_Base *expr, const a_column_def *column, uint32_t i, PostIterator *it) {
    SetDest(i);
    const bool nullable = column->allows_null();
    // 0: no NULL test; 1: keep values only; 3: keep NULLs only.
    uint16_t test = 0;
    bool compare = false;
    for (dfe_Base *p = it->Current(); p != nullptr; p = it->Current()) {
        if ((p->flags3 & DFE_FLAG3_PREDICATE_MARK) == 0) break;
        uint32_t nots = 0;
        dfe_Base *bare = dfm_stripNots(p, &nots);
        dfe_Base *tested = dfm_testedColumn(bare);
        if (tested == nullptr || tested->GetColumn() == nullptr) break;
        if (tested->GetColumn()->column_id() != column->column_id() || tested != expr) break;
        if (bare->GetKind() == DFE_KIND_PredIsNull) {
            // An even number of NOTs leaves IS NULL as it is, an odd number turns it round: NOT
            // NOT NOT (c IS NULL) has three, so keepNull is false and test becomes 1.
            const bool keepNull = nots % 2 == 0;
            // A NOT NULL column never holds NULL: its IS NULL is left to
            // the program (always FALSE), and a second test of another
            // sense is too.
            if (keepNull && !nullable) break;
            if (test != 0 && test != (keepNull ? 3 : 1)) break;
            test = keepNull ? 3 : 1;
            it->Advance();
            continue;
        }
        Folded f[2];
        // A comparison under a NOT is left to the program, and so is one that follows a test
        // keeping only NULLs, where there is no value to compare.
        if (nots != 0 || test == 3 || Foldable(bare, expr, f) == 0) break;
        compare = true;
        break;
    }
    // A comparison with NULL is not TRUE, so the row can be rejected before the stored comparison
    // looks at a value.
    if (compare && test == 0) test = 1;
    const dfm_FieldInstrRecord &r = record_of(column);
    const uint16_t op = r.ops[nullable ? DFM_FIELD_READN_DEST : DFM_FIELD_READ_DEST];
    // On a NOT NULL column the operand is 0 even if test is 1: an IS NOT NULL there has been
    // consumed and costs no instruction.
    const dfm_Slot instr = dfm_slot(op, nullable ? test : 0, column->column_number());
    if (varying(column))
        emitter->Emit2(instr, dfm_words(word_of(column), 0));
    else
        emitter->Emit1(instr);
    scope->MarkUsed(expr);
    if (!compare) return;
    for (dfe_Base *p = it->Current(); p != nullptr; p = it->Current()) {
        if ((p->flags3 & DFE_FLAG3_PREDICATE_MARK) == 0 || dfm_testedColumn(p) != expr) break;
        Folded f[2];
        // This takes the predicate with its NOTs still on, so a negated comparison gives 0 and
        // ends the folding, as does an IS NULL that comes after a comparison.
        const uint32_t n = Foldable(p, expr, f);
        if (n == 0) break;
        for (uint32_t k = 0; k < n; ++k) EmitStoredCompare(expr, f[k]);
        it->Advance();
    }
}

// Returning from inside the column loop leaves completed false, which tells the caller to add the
// closing instruction itself. The other way out always sets it, even when the answer is false.
bool ReadMachineBuilder::BuildProgram() {
    emitter->Begin(16);
    PostIterator it;
    it.predicates = postPredicates;
    uint32_t i = 0;
    // Stops at the first entry that is not a row id, so this relies on the row ids standing first
    // in the list.
    for (; i < readCount && is_row_id(readList->node(i)); ++i) {
        dfe_Base *e = readList->node(i);
        SetDest(i);
        if (e->IsRowIdField()) {
            EmitRowId(e, DFM_OP_field_rid);
        } else if (e->IsOrigRowIdField()) {
            EmitRowId(e, DFM_OP_field_orig_rid);
        } else {
            err_assertion_request(106100, "Unexpected field when building rowids");
            badRowId = true;
            // Nothing was emitted for this entry, so the destination is no longer known and the
            // next SetDest must emit its instruction.
            destAt = -1;
        }
    }
    a_column_def *col = table->NextColumn(nullptr);
    for (; i < readCount && col != nullptr; ++i) {
        dfe_Base *e = readList->node(i);
        const a_column_def *want = e->GetColumn();
        // The first entry without a column ends the reads; it and the rest are left to the tail.
        if (want == nullptr) break;
        // The walk over the table never goes back. If it stands at column 6 and column 3 is
        // wanted, that column has already been passed.
        if (col->column_number() > want->column_number()) {
            err_assertion_request(106101, "Incorrect columndef when building read machine");
            return false;
        }
        while (col != nullptr && col->column_number() < want->column_number()) {
            SkipColumn(col);
            col = table->NextColumn(col);
        }
        // Either the table ran out while skipping, or the walk stands at a different column than
        // the one wanted; the ids are compared, as equal or higher numbers alone do not prove a
        // match.
        if (col == nullptr || col->column_id() != want->column_id()) {
            err_assertion_request(106102, "Missing columndef when building read machine");
            return false;
        }
        ReadColumn(e, col, i, &it);
        col = table->NextColumn(col);
    }
    // Always completed with "end" (dfm_compilePredicates), whatever the tail
    // answered, so the code can be walked and destroyed.
    const bool tail = dfm_compileTail(context, machine, emitter, readList, readCount);
    // it.index is the number of predicates already folded. With three predicates of which two were
    // folded, compiling starts at index 2.
    const bool preds = dfm_compilePredicates(context, machine, emitter, postPredicates, it.index);
    completed = true;
    return tail && preds && !badRowId;
}

// Removes just the bindings that point at the failed machine's result row, either at the row as a
// whole or at the value in the entry's own position. Bindings to other places stay. It needs the
// read list, so it must run before the list is destroyed.
void unbind_failed(dfe_LocationScope *scope, const a_dfe_row *list, const dfv_Row *row) {
    if (list == nullptr || row == nullptr) return;
    for (uint32_t i = 0; i < list->get_count(); ++i) {
        dfe_Base *e = list->node(i);
        if (e == nullptr) continue;
        const void *at = scope->Location(e).object;
        if (at == row || (i < row->ColumnCount() && at == row->ValuePtr(i))) scope->Unbind(e);
    }
}

}  // namespace

// The count is set even for a null predicate. The result is null when a NOT has no child, so
// callers must allow for that.
dfe_Base *dfm_stripNots(dfe_Base *pred, uint32_t *nots) {
    *nots = 0;
    while (pred != nullptr && pred->GetKind() == DFE_KIND_PredNot) {
        ++*nots;
        pred = pred->Child(0);
    }
    return pred;
}

// The number of NOTs is dropped here, so a caller that cares about the sense of the test must
// strip them itself, as ReadColumn does.
dfe_Base *dfm_testedColumn(dfe_Base *pred) {
    uint32_t nots = 0;
    pred = dfm_stripNots(pred, &nots);
    if (pred == nullptr) return nullptr;
    dfe_Base *operand = nullptr;
    switch (pred->GetKind()) {
    case DFE_KIND_PredCmp: operand = static_cast<dfe_PredCmp *>(pred)->leftCommon; break;
    case DFE_KIND_PredBetween: operand = static_cast<dfe_PredBetween *>(pred)->tested; break;
    case DFE_KIND_PredIsNull: operand = static_cast<dfe_PredIsNull *>(pred)->operand; break;
    default: return nullptr;
    }
    return operand != nullptr && operand->IsFieldRead() ? operand : nullptr;
}

bool dfm_keepReadField(dfe_Base *expr, const a_dfe_row *postPredicates) {
    if (expr == nullptr) return false;
    const uint32_t range = expr->GetRange();
    // With 0x00030003 the halves are equal and the expression is kept only if a predicate tests
    // it; with 0x00030005 they differ and it is kept at once.
    if ((range & 0xFFFF) != (range >> 16)) return true;
    if (expr->GetColumn() == nullptr || postPredicates == nullptr) return false;
    for (uint32_t i = 0; i < postPredicates->get_count(); ++i)
        if (dfm_testedColumn(postPredicates->node(i)) == expr) return true;
    return false;
}

// The order is fixed: the read list must be complete before the result row is made from it, and
// the machine needs both. The emitter is discarded whether or not the build succeeds; on failure
// the machine and list go too.
dfm_ByteMachine *dfm_buildReadMachine(dfe_BuildContext *context, TableDef *table, dfe_LocationScope *scope,
                                      const a_dfe_row *columns, bool markUsed, const a_dfe_row *postPredicates) {
    ReadMachineBuilder b{context, scope, nullptr, nullptr, table, nullptr, 0, postPredicates};
    const uint32_t n = columns != nullptr ? columns->get_count() : 0;
    b.readList = a_dfe_row::create(context->Heap(), 0);
    b.readList->set_capacity(n + 1);
    // Here each non-null entry is taken in the order given, without the dfm_keepReadField filter
    // and without added values to compute.
    if (table->TableType() == kTableKindAsRequested) {
        for (uint32_t i = 0; i < n; ++i)
            if (columns->node(i) != nullptr) b.readList->append_ptr(columns->node(i));
        b.readCount = b.readList->get_count();
    } else {
        uint32_t end = n;
        // Takes row ids off the end one by one: c1, c2, r1, r2 becomes r2, r1, c1, c2 if all are
        // kept. Null entries are passed over, since dfm_keepReadField refuses them.
        while (end > 0 && (columns->node(end - 1) == nullptr || is_row_id(columns->node(end - 1)))) {
            dfe_Base *e = columns->node(--end);
            if (dfm_keepReadField(e, postPredicates)) b.readList->append_ptr(e);
        }
        for (uint32_t i = 0; i < end; ++i) {
            dfe_Base *e = columns->node(i);
            if (dfm_keepReadField(e, postPredicates)) b.readList->append_ptr(e);
        }
        // Counted before the predicates' values are added, which is what keeps those out of the
        // column reads.
        b.readCount = b.readList->get_count();
        if (postPredicates != nullptr)
            for (uint32_t i = 0; i < postPredicates->get_count(); ++i)
                context->CollectExprsToCompute(scope, b.readList, postPredicates->node(i), false);
    }
    dfv_Row *row = context->MakeResultRow(scope, b.readList, false);
    b.machine = dfm_createMachine(context, scope, b.readList, row, &b.emitter);
    bool ok = b.BuildProgram();
    if (!b.completed) {
        // Stopped before the tail: the code still needs its "end" to be
        // walked when the machine goes.
        b.emitter->Emit1(dfm_slot(DFM_OP_end));
        b.emitter->ReleaseTargets();
    }
    if (ok) ok = b.machine->FinishCompile();
    dfm_discardEmitter(b.emitter);
    if (!ok) {
        unbind_failed(scope, b.readList, row);
        // Cleared before the machine is deleted, because the list is destroyed separately below.
        b.machine->targetExprs = nullptr;
        delete b.machine;
        a_dfe_row::destroy(b.readList);
        return nullptr;
    }
    if (markUsed) scope->MarkAllUsed(b.readList);
    return b.machine;
}
