// The build manager: the owner's side of building. The builder asks it how
// column references, subqueries, NUMBER(*), ROWID and GROUPING are built in
// its context; a manager that does not know answers 0 or none and the
// builder applies its default. It also supplies the build heap. The
// optimizer and the operator roots override all 22 operations; the
// managers here serve code that builds a few expressions in a known heap
// (Simple), procedure statements (Proc), positioned updates
// (UpdateCurrent) and statements that bypass the optimizer (Bypass).
#pragma once

#include <stdint.h>

struct pa_Node;
struct a_value;
struct a_dfe_domain;
class dfe_Base;
class dfe_BuildHeap;
class dfe_ExprBuilder;
class dfe_Statement;
class qog_DTB;
class dfp_Object;
class a_dfe_row;
class TableDef;

enum : int { DFE_ERR_UNKNOWN_NAME = 647 };  // SQLCODE -143

class dfe_BuildManager {
public:
    virtual ~dfe_BuildManager() = default;
    // 0-21, in order.
    virtual int ResolveColumnValue(dfe_ExprBuilder *builder, const pa_Node *column, a_value &value,
                                   a_dfe_domain &domain);
    virtual dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) = 0;
    virtual dfe_Base *BuildColumnRef(const pa_Node *column);
    virtual dfe_Base *FindBuiltExpression(const pa_Node *parse);
    virtual dfe_Base *FindReferencedExpression(const pa_Node *parse);
    virtual void NoteBuiltExpression(const pa_Node *parse, dfe_Base *expression);
    virtual dfe_Base *BuildSubselect(const pa_Node *subquery);
    virtual void NoteNotPredicate(dfp_Object *notPredicate);
    virtual dfe_Base *BuildExists(const pa_Node *subquery);
    virtual dfe_Base *BuildAny(const pa_Node *comparison, const pa_Node *subquery);
    virtual dfe_Base *BuildAll(const pa_Node *comparison, const pa_Node *subquery);
    virtual dfe_Base *BuildFromParse(dfe_ExprBuilder *builder, void *ignored, const pa_Node *parse);
    virtual dfe_Base *BuildGrouping(const pa_Node *call);
    virtual dfe_Base *FindNumber();
    virtual void NoteNumber(dfe_Base *number);
    virtual dfe_Base *GetRowIdSource(const pa_Node *correlation);
    virtual int SetBlockOrdering(const pa_Node *call, const pa_Node *ordering);
    virtual int AttachWindow(const pa_Node *call, a_dfe_row *arguments);
    virtual dfe_BuildHeap *GetHeap() = 0;
    virtual const dfe_Statement *GetStatement();
    virtual int IsBuiltWithoutValues();
    virtual qog_DTB *GetAggregateContext();
};

class dfe_BuildManagerSimple : public dfe_BuildManager {
public:
    explicit dfe_BuildManagerSimple(dfe_BuildHeap *h) : heap(h) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *, const pa_Node *) override { return nullptr; }
    dfe_BuildHeap *GetHeap() override { return heap; }
    dfe_BuildHeap *heap;
};

// Procedure statements: subqueries would run at build time in the
// procedure's context; until procedures can run them the four subquery
// operations decline (the builder's default then applies).
class dfe_BuildManagerProc : public dfe_BuildManager {
public:
    explicit dfe_BuildManagerProc(dfe_BuildHeap *h) : heap(h) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *, const pa_Node *) override { return nullptr; }
    dfe_BuildHeap *GetHeap() override { return heap; }
    dfe_BuildHeap *heap;
    const void *procedureStatement = nullptr;
};

// What a positioned update's manager forwards to: the operator root of the
// cursor being updated.
class dfe_UpdateCurrentRoot {
public:
    virtual int ResolveColumnValue(dfe_ExprBuilder *builder, const pa_Node *column, a_value &value,
                                   a_dfe_domain &domain) = 0;
    virtual dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) = 0;

protected:
    ~dfe_UpdateCurrentRoot() = default;
};

class dfe_BuildManagerUpdateCurrent : public dfe_BuildManager {
public:
    dfe_BuildManagerUpdateCurrent(dfe_BuildHeap *h, dfe_UpdateCurrentRoot *r) : heap(h), root(r) {}
    int ResolveColumnValue(dfe_ExprBuilder *builder, const pa_Node *column, a_value &value,
                           a_dfe_domain &domain) override;
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override;
    // NUMBER(*) has no meaning in a positioned update: 634 with "Number".
    dfe_Base *FindNumber() override;
    dfe_BuildHeap *GetHeap() override { return heap; }
    dfe_BuildHeap *heap;
    dfe_UpdateCurrentRoot *root;
};

// The manager of a statement that bypasses the optimizer, over the
// statement, its build heap, its table and the row of its column
// expressions in the table's column order with the row id last. A column
// reference is the row's expression at the column's position (found by
// name under the database's name comparison), marked C first when the
// column is in the table's primary key or carries the unique-key flag; no
// table, no such column or no expression there raises 647 with the name.
// ROWID is the row's last expression.
class df_BypassBuilder : public dfe_BuildManager {
public:
    df_BypassBuilder(const dfe_Statement *s, dfe_BuildHeap *h, TableDef *t, a_dfe_row *r)
        : statement(s), heap(h), table(t), columns(r) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override;
    dfe_Base *GetRowIdSource(const pa_Node *correlation) override;
    dfe_BuildHeap *GetHeap() override { return heap; }
    const dfe_Statement *GetStatement() override { return statement; }
    int IsBuiltWithoutValues() override;

    const dfe_Statement *statement;
    dfe_BuildHeap *heap;
    TableDef *table;
    a_dfe_row *columns;
};
