// The optimizer's quantifier (a table or derived-table reference of a
// query block) and the entry of one of its columns, as expression nodes see
// them until plan search is built. The optimizer's classes implement them;
// tests use stand-ins.
#pragma once

#include <stdint.h>

class dfe_Base;
class qog_DTB;

class qog_Quantifier {
public:
    // The quantifier kind; kinds 0, 9, 10 and 11 mark base-table
    // quantifiers whose column reads are shared, never copied.
    virtual int QuantifierKind() const = 0;
    // The query block that owns the quantifier.
    virtual qog_DTB *OwningBlock() const = 0;

protected:
    ~qog_Quantifier() = default;
};

inline bool qog_kind_shares_reads(int kind) { return kind == 0 || kind == 9 || kind == 10 || kind == 11; }

// A quantifier's column entry: the defining expression of a derived column
// (none for a base-table column).
class qog_ColumnEntry {
public:
    virtual dfe_Base *DefiningExpression() const = 0;

protected:
    ~qog_ColumnEntry() = default;
};
