// The expression debug listing behind the internal procedure
// "ov_dbg_dfe_list": the text of a query is prepared as a cursor with a
// plan, and every expression node of that plan's build heap becomes one row
// of 44 columns (number, text, column, built-in, class, type, category,
// hash, replacement, range pair, flags, children, the optimizer's view of
// predicates, the debug text).
//
// The listing shows constants, column names and estimates of any query, so
// only a user with DBA authority may call it, and the preparation checks
// the caller's own table privileges (the preparer's part).
//
// Preparation is the statement layer's: it installs a preparer that answers
// the build heap of the prepared cursor's plan (none when the text is no
// query or gives no plan, the failure raised; nothing installed or nothing
// raised: 656) and takes it back. The procedure table's row source over the
// listing is engine/operators'. The predicate columns 21 to 24, 31, 32 and
// 35 read a predicate's optimizer predicate (NULL without one), 33 and 34
// its answer for the quantifier of the tested operand (0 without one).
#pragma once

#include <stdint.h>

class Connection;
class dfe_Base;
class dfe_BuildHeap;
class dfv_Row;

enum : uint32_t {
    DFE_DEBUG_LIST_COLUMNS = 44,
    DFE_ERR_DEBUG_LIST_ARGUMENTS = 108600,
    DFE_ERR_DEBUG_LIST_BAD_ARGUMENT = 108601,
    DFE_ERR_DEBUG_LIST_SCHEMA = 108603,
};
enum : int { DFE_DEBUG_LIST_ROW = 0, DFE_DEBUG_LIST_END = 2, DFE_DEBUG_LIST_FAILED = 3 };

class dfe_DebugListPreparer {
public:
    virtual dfe_BuildHeap *Prepare(Connection *connection, const char *query) = 0;
    virtual void Release(dfe_BuildHeap *heap) = 0;

protected:
    ~dfe_DebugListPreparer() = default;
};
void dfe_set_debug_list_preparer(dfe_DebugListPreparer *preparer);

class dfe_DebugExpressions {
public:
    dfe_DebugExpressions() = default;
    ~dfe_DebugExpressions();
    dfe_DebugExpressions(const dfe_DebugExpressions &) = delete;
    dfe_DebugExpressions &operator=(const dfe_DebugExpressions &) = delete;

    // 0 when the listing is open; 3 after the permission error (not a DBA),
    // 108600 (not exactly one argument), 108601 (not a character string),
    // or when the text prepares no plan (the preparer's error, else 656).
    int Open(int direction, const dfv_Row *arguments);
    // 0 with the next node's row, 2 at the end, 3 after 108603 (an output
    // row without 44 columns).
    int Fetch(int direction, dfv_Row *out);

    Connection *connection = nullptr;
    dfe_BuildHeap *heap = nullptr;
    struct Iterator {
        dfe_BuildHeap *heap = nullptr;
        dfe_Base *current = nullptr;
        int list = 0;      // 1 host variables, 2 nodes, 3 retired
        uint32_t selection = 14;  // bit n: list n is walked
    } iterator;

private:
    void Advance();
    void Fill(dfe_Base *node, dfv_Row *out);
    void FillPredicate(dfe_Base *node, dfv_Row *out);
};
