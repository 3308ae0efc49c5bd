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
    // The quantifier supplies NULL rows (the inner side of an outer join).
    virtual bool IsNullSupplying() const { return false; }
    // The key column reads through the quantifier hash by.
    virtual uint32_t GetHashKey() const { return uint32_t(reinterpret_cast<uintptr_t>(this) >> 4); }
    // The same quantifier: the same object or the same representative.
    virtual bool SameAs(const qog_Quantifier *other) const { return other == this; }
    // It ranges over a group-by block, whose outputs hash as their defining
    // expressions.
    virtual bool RangesOverGroupBlock() const { return false; }
    // The correlation name given in the statement, else the table's name;
    // none when it has neither.
    virtual const char *CorrelationName() const { return nullptr; }

protected:
    ~qog_Quantifier() = default;
};

inline bool qog_kind_shares_reads(int kind) { return kind == 0 || kind == 9 || kind == 10 || kind == 11; }

// A quantifier's column entry: the defining expression of a derived column
// (none for a base-table column) and its identifying words.
class qog_ColumnEntry {
public:
    virtual dfe_Base *DefiningExpression() const = 0;
    // The two words that identify the entry within its quantifier.
    virtual uint32_t FirstId() const { return 0; }
    virtual uint32_t SecondId() const { return 0; }

protected:
    ~qog_ColumnEntry() = default;
};
