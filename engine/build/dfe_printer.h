// The expression printer: an expression tree as readable text for plans,
// diagnostics, debug listings and error texts. Each visit writes its node's
// form and lets the children accept the printer in turn; a kind without a
// form of its own prints as its nearest base kind that has one, ending at
// the generic form "expr<number>[children]".
//
// The text is for people, never parsed again as SQL: quotes inside string
// literals are not doubled, and what the literal writers cut ends in "...".
// Output for XML or HTML plans asks for `xmlEscape`, which writes markup
// characters of string literals as character references.
//
// Depth: every descent into a child first asks the stack guard; a refused
// print stops where it is (error 244 raised) and writes nothing more.
#pragma once

#include <stdint.h>

#include "engine/build/dfe_visitor.h"

class UTBufferedOStream;
class UTIStream;
class a_string;
struct a_value;
struct a_option_snapshot;
struct a_date_names;

struct dfe_print_options {
    int32_t verbose;         // estimates after predicates, OR lists parenthesised
    int32_t listing;         // set in the listing preset
    int32_t escapeControl;   // control characters of string literals as "\xHH"
    int32_t keepLineBreaks;  // with escapeControl: tab, CR and LF as they are
    int32_t xmlEscape;       // string literal characters as XML references
    int32_t quoteStrings;    // string literals in single quotes
    const a_option_snapshot *optionSnapshot;  // date/time formats; none: the connection's

    // Snapshot entries 16, 15, 17, else the connection's timestamp_format,
    // date_format and time_format; none without either.
    const char *TimestampFormat() const;
    const char *DateFormat() const;
    const char *TimeFormat() const;
};

void dfe_print_options_init(dfe_print_options *o);
// A copy of the source, or the defaults for none.
void dfe_print_options_copy(dfe_print_options *o, const dfe_print_options *source);
// The defaults, then verbose and (listing, escapeControl, xmlEscape) set.
void dfe_print_options_set(dfe_print_options *o, int32_t verbose, int32_t listing);
// verbose, listing, escapeControl, xmlEscape and quoteStrings 1.
extern const dfe_print_options dfe_listing_print_options;

// "UNKNOWN" ... "OR", then "Plan" and "SubQ" for the short text plan.
enum : int {
    DFE_KW_UNKNOWN,
    DFE_KW_FALSE,
    DFE_KW_TRUE,
    DFE_KW_NULL,
    DFE_KW_IS,
    DFE_KW_IN,
    DFE_KW_ALL,
    DFE_KW_ANY,
    DFE_KW_EXISTS,
    DFE_KW_LIKE_PREFIX,
    DFE_KW_LIKE,
    DFE_KW_BETWEEN,
    DFE_KW_NOT,
    DFE_KW_AND,
    DFE_KW_OR,
    DFE_KW_PLAN,
    DFE_KW_SUBQ,
    DFE_KW_COUNT
};
extern const char *const dfe_print_keywords[DFE_KW_COUNT];

// Literal writers (the budget counts characters).
void dfe_print_string_literal(const dfe_print_options *o, UTBufferedOStream *out, UTIStream *in, int32_t budget);
void dfe_print_binary_literal(const dfe_print_options *o, UTBufferedOStream *out, a_string *s, int32_t budget);
void dfe_print_bit_literal(const dfe_print_options *o, UTBufferedOStream *out, a_string *s, int32_t budget);
// A value's text: NULL, the literal writers for strings (national text
// converted into the database's character set first), binary and bit
// values, the formats of the options for times, dates and timestamps with
// the names of the date context, the value text writer for the rest.
void dfe_print_value(const dfe_print_options *o, UTBufferedOStream *out, const a_value &v, int32_t budget);
// The current connection's date/time formatting context: the month, weekday
// and AM/PM names its language gives; none without a connection or while it
// keeps no names (the formats then write English names).
const a_date_names *dfe_print_date_context();

class a_ptr_vector;
class dfo_Base;

// What the printer asks of the operators: the key expressions a bloom-filter
// operator builds its hash map over (none while the operators have not
// installed it, or for an operator without keys).
struct dfe_PrintHooks {
    const a_ptr_vector *(*bloomBuildKeys)(const dfo_Base *filter);
};
extern dfe_PrintHooks dfe_printHooks;

class dfe_Printer : public dfe_VisitorBase {
public:
    dfe_Printer(UTBufferedOStream *out, const dfe_print_options *options);

    int VisitBase(dfe_Base *node) override;
    int VisitAdd(dfe_Base *node) override;
    int VisitSub(dfe_Base *node) override;
    int VisitMul(dfe_Base *node) override;
    int VisitDiv(dfe_Base *node) override;
    int VisitCast(dfe_Base *node) override;
    int VisitConst(dfe_Base *node) override;
    int VisitVariable(dfe_Base *node) override;
    int VisitIdentity(dfe_Base *node) override;
    int VisitRowVarColumn(dfe_Base *node) override;
    int VisitFieldRead(dfe_Base *node) override;
    int VisitFieldRID(dfe_Base *node) override;
    int VisitFieldOrigRID(dfe_Base *node) override;
    int VisitQuantifierRID(dfe_Base *node) override;
    int VisitFieldWrite(dfe_Base *node) override;
    int VisitBuiltin(dfe_Base *node) override;
    int VisitBuiltinNop(dfe_Base *node) override;
    int VisitSubselect(dfe_Base *node) override;
    int VisitPred(dfe_Base *node) override;
    int VisitPredCmp(dfe_Base *node) override;
    int VisitPredBetween(dfe_Base *node) override;
    int VisitPredInList(dfe_Base *node) override;
    int VisitPredIsNull(dfe_Base *node) override;
    int VisitPredLike(dfe_Base *node) override;
    int VisitPredLikePrefix(dfe_Base *node) override;
    int VisitPredNot(dfe_Base *node) override;
    int VisitPredAssert(dfe_Base *node) override;
    int VisitPredIsTruth(dfe_Base *node) override;
    int VisitPredAnd(dfe_Base *node) override;
    int VisitPredOr(dfe_Base *node) override;
    int VisitPredConst(dfe_Base *node) override;
    int VisitPredHostVarPresent(dfe_Base *node) override;
    int VisitPredBloomFilter(dfe_Base *node) override;
    int VisitPredExists(dfe_Base *node) override;
    // ANY and ALL: left operand, comparison, the word, the subquery.
    int VisitPredQuantifiedSubquery(dfe_Base *node) override;
    int VisitUserFunction(dfe_Base *node) override;

    void PrintChildList(dfe_Base *node, bool parenthesised);
    void PrintInfix(dfe_Base *node, const char *op, bool parenthesiseAll);
    void PrintEstimate(dfe_Base *node, bool negated);
    void PrintNot(bool negated);
    // NOT-aware "x [NOT] <word> y" of the LIKE forms, with the estimate.
    int PrintLike(dfe_Base *node, int word);
    bool TakeNegation();
    static bool NegatesInside(dfe_Base *node);

    UTBufferedOStream *out;
    dfe_print_options options;
    int32_t pendingNot = 0;

private:
    void put(const char *text);
    // The nodes of a vector separated by ", ".
    void PrintList(const a_ptr_vector *nodes);
    void child(dfe_Base *node);
    void keyword(int k) { put(dfe_print_keywords[k]); }

    bool refused = false;
};

// Prints the tree (the node's Print): a printer over the stream with the
// options (none: the defaults), over the expression the node's use-for-name
// extras lead to (the node itself without one).
void dfe_print(dfe_Base *node, UTBufferedOStream *out, const dfe_print_options *options);
