// The expression printer and the literal writers (see dfe_printer.h).
#include "engine/build/dfe_printer.h"

#include <initializer_list>
#include <string.h>

#include <string>

#include "engine/build/dfe_user_functions.h"
#include "engine/build/option_snapshot.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/options.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_assert.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_pred_subquery.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/expr/dfe_user_function.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/expr/dtype.h"
#include "engine/plan/plan_text.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/search/dfp_object.h"
#include "engine/search/qog_quantifier.h"
#include "engine/stats/est_source.h"
#include "engine/values/datetime_text.h"
#include "engine/values/string_bytes.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "engine/values/value_text.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/conv_streams.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"
#include "utils/streams/xml_char_ref.h"

// Turns an expression tree into readable SQL-like text on a buffered stream, and writes single
// values as literals cut to a length budget. dfe_print builds a printer and sends it into the
// root; each visit method writes its own syntax and comes back through child() for the operands.
// Two pieces of state link the visits: pendingNot carries a NOT down into an operand that writes
// it within its own syntax, and refused, set when the stack runs short, silences the rest of the
// output. The literal writers need no printer, only the options, a stream and a budget.
const char *const dfe_print_keywords[DFE_KW_COUNT] = {
    "UNKNOWN", "FALSE", "TRUE", "NULL", "IS",  "IN", "ALL", "ANY",  "EXISTS",
    "LIKE_PREFIX", "LIKE", "BETWEEN", "NOT", "AND", "OR", "Plan", "SubQ",
};

// With no hook installed the build side of a bloom filter prints as an empty list;
// VisitPredBloomFilter tests the pointer before calling it.
dfe_PrintHooks dfe_printHooks = {nullptr};

// The null last member means no option snapshot, so the date and time formats of a listing come
// from the current connection.
const dfe_print_options dfe_listing_print_options = {1, 1, 1, 0, 1, 1, nullptr};

namespace {

// The length limit of one literal inside an expression, quotes and ellipsis included. A long plain
// string shows 59 bytes: 64 less two quotes and three dots.
enum : int32_t { kLiteralBudget = 64 };

void write(UTBufferedOStream *out, const char *text) { out->Write(text, unsigned(strlen(text))); }

const char *format_of(const dfe_print_options *o, int entry) {
    // A snapshot decides alone: when it lacks the entry the answer is null, without a look at the
    // connection. Null is a normal answer here, and dfe_print_value then takes the default
    // picture.
    if (o->optionSnapshot != nullptr) {
        const a_option_string *s = optsnap_string_value(o->optionSnapshot, entry);
        return s != nullptr ? s->text : nullptr;
    }
    const Connection *c = conn_current();
    if (c == nullptr) return nullptr;
    return opt_text(&c->options, 2 * optsnap_option_row(entry));
}

}  // namespace

const char *dfe_print_options::TimestampFormat() const { return format_of(this, OPTSNAP_TIMESTAMP_FORMAT); }
const char *dfe_print_options::DateFormat() const { return format_of(this, OPTSNAP_DATE_FORMAT); }
const char *dfe_print_options::TimeFormat() const { return format_of(this, OPTSNAP_TIME_FORMAT); }

void dfe_print_options_init(dfe_print_options *o) { *o = dfe_print_options{1, 0, 0, 0, 0, 1, nullptr}; }

// A null source means the defaults, which lets the printer's constructor pass on its caller's
// pointer untested.
void dfe_print_options_copy(dfe_print_options *o, const dfe_print_options *source) {
    if (source != nullptr)
        *o = *source;
    else
        dfe_print_options_init(o);
}

// Starts from the defaults, so earlier settings in the record, its snapshot included, are lost.
// The listing argument drives three fields together: listing itself, control escapes and XML
// escapes.
void dfe_print_options_set(dfe_print_options *o, int32_t verbose, int32_t listing) {
    dfe_print_options_init(o);
    o->verbose = verbose;
    o->listing = o->escapeControl = o->xmlEscape = listing;
}

// ---- literal writers ----

void dfe_print_string_literal(const dfe_print_options *o, UTBufferedOStream *out, UTIStream *in, int32_t n) {
    // Five characters are just the quoted ellipsis, so a budget this small prints that fixed form
    // without reading the text, even for an empty string or with quoting off.
    if (n <= 5) {
        write(out, "'...'");
        return;
    }
    // What remains for the text once two quotes and "..." are set aside. The five are deducted
    // even when quoteStrings is off.
    int32_t m = n - 5;
    if (o->quoteStrings) write(out, "'");
    uint8_t byte;
    // With no escaping, each byte read is one byte written, so the text can be copied in blocks.
    if (!o->escapeControl && !o->xmlEscape) {
        uint8_t chunk[256];
        while (m > 0) {
            const unsigned want = unsigned(m) < sizeof chunk ? unsigned(m) : unsigned(sizeof chunk);
            const unsigned got = dbstr_read_full(in, chunk, want);
            out->Write(chunk, got);
            m -= int32_t(got);
            // A short read means the text has ended. It leaves m above zero, which keeps the test
            // after the loop from adding an ellipsis.
            if (got < want) break;
        }
        // A spent budget does not prove that the text was cut, so one more byte is tried. With a
        // budget of 64, a 59-byte text prints whole and a 60-byte text prints 59 bytes and "...".
        if (m == 0 && dbstr_read_full(in, &byte, 1) == 1) write(out, "...");
    } else {
        // Here m counts characters written, not bytes read, since one byte can grow into several
        // characters.
        while (m > 0 && dbstr_read_full(in, &byte, 1) == 1) {
            char form[8];
            uint32_t len;
            const bool line_break = byte == '\t' || byte == '\r' || byte == '\n';
            // A control byte becomes four characters, so byte 10 prints as \x0A. A tab, carriage
            // return or line feed kept by keepLineBreaks falls through to the XML form or to the
            // bare byte, as do all control bytes when escapeControl is off.
            if (byte < 0x20 && o->escapeControl && !(o->keepLineBreaks && line_break)) {
                static const char kHex[] = "0123456789ABCDEF";
                form[0] = '\\';
                form[1] = 'x';
                form[2] = kHex[byte >> 4];
                form[3] = kHex[byte & 15];
                len = 4;
            } else if (o->xmlEscape) {
                len = xml_char_ref(byte, form);
            } else {
                form[0] = char(byte);
                len = 1;
            }
            // The whole form is measured before any of it is written, so an escape is never split.
            // With two characters left, a four-character \x01 gives way to the ellipsis.
            if (int32_t(len) > m) {
                write(out, "...");
                break;
            }
            out->Write(form, len);
            m -= int32_t(len);
        }
    }
    if (o->quoteStrings) write(out, "'");
}

// A null string is treated as one of length zero. Unlike the string and bit forms, this literal
// has no quotes, only the 0x prefix.
void dfe_print_binary_literal(const dfe_print_options *, UTBufferedOStream *out, a_string *s, int32_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    write(out, "0x");
    const uint32_t length = s != nullptr ? s->length : 0;
    // A budget too small for any byte (below 12) shows none.
    uint32_t shown = length;
    // The full form takes two digits per byte plus the prefix, computed in 64 bits so that a long
    // value cannot wrap. With a budget of 64, 31 bytes fit exactly; 32 would need 66 characters,
    // so 64 / 2 - 5 = 27 bytes are shown before the ellipsis.
    const bool cut = int64_t(n) < 2 * int64_t(length) + 2;
    if (cut) shown = n / 2 - 5 > 0 ? uint32_t(n / 2 - 5) : 0;
    uint32_t i = 0;
    if (s != nullptr)
        dbstr_for_each_byte(s, [&](uint8_t c) {
            if (i >= shown) return false;
            const char pair[2] = {kHex[c >> 4], kHex[c & 15]};
            out->Write(pair, 2);
            i++;
            return true;
        });
    if (cut) write(out, "...");
}

void dfe_print_bit_literal(const dfe_print_options *, UTBufferedOStream *out, a_string *s, int32_t n) {
    // The fixed form is itself six characters long. Returning here also keeps n - 6 below
    // positive, which its conversion to unsigned relies on.
    if (n <= 6) {
        write(out, "B'...'");
        return;
    }
    write(out, "B'");
    if (s != nullptr) {
        DbStringReader in(s);
        uint8_t cb[4] = {0, 0, 0, 0};
        uint32_t count = 0;
        // The value starts with its bit count, four bytes in the machine's own order, and the bits
        // follow. When those four bytes cannot be read the count stays zero and the literal is
        // B''.
        if (dbstr_read_full(in.get(), cb, 4) == 4) memcpy(&count, cb, 4);
        // Three characters go to the B and the quotes. With a budget of 64, 61 bits print whole,
        // while 62 bits are cut to 58, leaving room for the three dots.
        const bool cut = int64_t(count) > int64_t(n) - 3;
        const uint32_t shown = cut ? uint32_t(n - 6) : count;
        BitRunReader r(in.get());
        // The reader is told the number of 32-bit words, rounded up: 33 bits make 2 words. The sum
        // is taken in 64 bits because a count near the 32-bit limit would wrap.
        r.Start(uint32_t((uint64_t(count) + 31) / 32));
        uint8_t b[4] = {0, 0, 0, 0};
        for (uint32_t i = 0; i < shown; i++) {
            // A new word is fetched at every 32nd bit and kept as bytes in memory order, so the
            // bit lookup below does not depend on the machine's byte order.
            if (i % 32 == 0) {
                uint32_t w = 0;
                r.GetWord(&w);
                memcpy(b, &w, 4);
            }
            // Bits run from the highest to the lowest within each byte. Bit 10 is in byte 1, at
            // shift 7 - 2 = 5.
            out->Write(((b[(i % 32) / 8] >> (7 - i % 8)) & 1) ? "1" : "0", 1);
        }
        if (cut) write(out, "...");
    }
    write(out, "'");
}

// An empty set of names is answered as null, because dfe_print_value reads the first table of
// whatever it gets.
const a_date_names *dfe_print_date_context() {
    const Connection *c = conn_current();
    return c != nullptr && c->date_names != nullptr && c->date_names->count > 0 ? c->date_names : nullptr;
}

namespace {

// National text in the database's character set: the literal writer reads
// it through a converter from the NCHAR set to the CHAR set (characters the
// CHAR set lacks are substituted; a conversion failure ends the text there).
// Without two different sets the bytes are read as they are.
void print_national(const dfe_print_options *o, UTBufferedOStream *out, a_string *s, int32_t budget) {
    DbStringReader in(s);
    const CharsetDef *from = dtype_charset_info(dtype_class(13));
    const CharsetDef *to = dtype_charset_info(dtype_class(12));
    CSConverter holder;
    // Conversion needs two known, different sets and a converter that opens; otherwise the bytes
    // take the direct path, so the value still prints.
    if (from == nullptr || to == nullptr || from == to || holder.Init(&cs_context(), to, from) == 0 ||
        holder.converter() == nullptr) {
        dfe_print_string_literal(o, out, in.get(), budget);
        return;
    }
    holder.converter()->Reset();
    // The literal writer pulls its text through the converter, so the budget counts converted
    // bytes, and the converter must stay open until that call has returned.
    CSConvIStream converted(&holder, in.get());
    dfe_print_string_literal(o, out, &converted, budget);
    holder.Close();
}

}  // namespace

// The storage class selects the writer. NULL is tested first, so a null value of any class prints
// as the bare word, without quotes or prefix.
void dfe_print_value(const dfe_print_options *o, UTBufferedOStream *out, const a_value &v, int32_t budget) {
    if (v.null) {
        write(out, "NULL");
        return;
    }
    const int c = val_class_of_domain(v.domain);
    switch (c) {
    case 12:
    case 21:
        if (a_string *s = val_string(v)) {
            DbStringReader in(s);
            dfe_print_string_literal(o, out, in.get(), budget);
        }
        return;
    case 13:
        if (a_string *s = val_string(v)) print_national(o, out, s, budget);
        return;
    case 14:
    case 15:
        dfe_print_binary_literal(o, out, val_string(v), budget);
        return;
    case 20:
        dfe_print_bit_literal(o, out, val_string(v), budget);
        return;
    default: break;
    }
    // The remaining classes are written as text through pictures. Each of the three falls back to
    // the default on its own, so a connection that sets only a date format keeps the default time
    // and timestamp.
    const a_value_print_options *d = val_default_print_options();
    const char *tf = o->TimeFormat(), *df = o->DateFormat(), *sf = o->TimestampFormat();
    const a_date_names *names = dfe_print_date_context();
    const a_value_print_options pictures = {tf != nullptr ? tf : d->time_picture, df != nullptr ? df : d->date_picture,
                                            sf != nullptr ? sf : d->timestamp_picture,
                                            names != nullptr ? names->tables[0] : nullptr};
    val_write_text(v, out, size_t(budget), &pictures);
}

// ---- the printer ----

dfe_Printer::dfe_Printer(UTBufferedOStream *o, const dfe_print_options *opts) : out(o) {
    dfe_print_options_copy(&options, opts);
}

void dfe_print(dfe_Base *node, UTBufferedOStream *out, const dfe_print_options *options) {
    dfe_Printer printer(out, options);
    // Only the root goes through dfe_resolve_use_for_name; operands are visited as they stand in
    // the tree.
    dfe_resolve_use_for_name(node)->Accept(&printer);
}

// Every piece of text passes this gate, so visit methods need no test of their own around put().
// Code that hands out directly to another writer must test refused first.
void dfe_Printer::put(const char *text) {
    if (!refused) write(out, text);
}

void dfe_Printer::child(dfe_Base *node) {
    if (refused) return;
    // An absent operand prints nothing, while the operators and commas around it are still
    // written.
    if (node == nullptr) return;
    // Deep trees recurse through here, so this is where the depth is limited. Once refused is set
    // nothing in the printer clears it: the text stops at that point, with open parentheses left
    // unclosed.
    if (!dfe_stack_ok()) {
        refused = true;
        return;
    }
    node->Accept(this);
}

// Reads and clears in one step. A visit method must call it before printing any operand, or a
// predicate nested in that operand would take the NOT meant for its parent.
bool dfe_Printer::TakeNegation() {
    const bool n = pendingNot != 0;
    pendingNot = 0;
    return n;
}

void dfe_Printer::PrintNot(bool negated) {
    if (negated) {
        put(" ");
        keyword(DFE_KW_NOT);
    }
}

// Says which operands write a NOT within their own syntax. The visit method of each kind listed
// has to call TakeNegation; one that did not would leave the NOT pending for some later predicate.
bool dfe_Printer::NegatesInside(dfe_Base *node) {
    // The subquery test takes its NOT as " NOT EXISTS(...)" too.
    for (int k : {DFE_KIND_PredBetween, DFE_KIND_PredInList, DFE_KIND_PredIsNull, DFE_KIND_PredLike,
                  DFE_KIND_PredLikePrefix, DFE_KIND_PredIsTruth, DFE_KIND_PredExists})
        if (node->IsA(k)) return true;
    return false;
}

void dfe_Printer::PrintChildList(dfe_Base *node, bool parenthesised) {
    if (parenthesised) put("(");
    const uint32_t n = node->ChildCount();
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0) put(",");
        child(node->Child(i));
    }
    if (parenthesised) put(")");
}

void dfe_Printer::PrintInfix(dfe_Base *node, const char *op, bool parenthesiseAll) {
    const uint32_t n = node->ChildCount();
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0) {
            put(" ");
            put(op);
            put(" ");
        }
        dfe_Base *c = node->Child(i);
        // A child gets parentheses when it has several children and is of another kind: a sum
        // under a product prints as (a + b) * c, while a sum within a sum stays flat. Leaves and
        // one-child nodes stay bare unless parenthesiseAll is set.
        const bool wrap = c != nullptr && (parenthesiseAll || (c->ChildCount() > 1 && !c->SameKind(node)));
        if (wrap) put("(");
        child(c);
        if (wrap) put(")");
    }
}

void dfe_Printer::PrintEstimate(dfe_Base *node, bool negated) {
    if (!options.verbose || refused) return;
    // Predicates that never got an optimizer predicate have no estimate, and print without one
    // even in verbose mode.
    const auto *p = static_cast<const dfp_Object *>(node->FindExtra(DFE_EXTRA_OPTIMIZER_PREDICATE));
    if (p == nullptr) return;
    // An alternative estimate, when present, replaces the main one for both the selectivity and
    // its source. The flag for selectivity one overrides the number only, not the source.
    const dfp_Estimate &e = p->alternative != nullptr ? *p->alternative : p->estimate;
    double percent = (p->flagByte & DFP_FLAG_SELECTIVITY_ONE) != 0 ? 100.0 : 100.0 * e.selectivity;
    // The estimate belongs to the predicate without its NOT, so a negated one shows the
    // complement: selectivity 0.25 prints as 75%.
    if (negated) percent = 100.0 - percent;
    put(" : ");
    out->Printf("%.5g", percent);
    put("% ");
    const uint32_t source = e.source;
    // This value is compared whole, ahead of the bit loop, and so prints as one name instead of a
    // list of the bits it contains.
    if (source == EST_SOURCE_ANY) {
        put(est_source_name(EST_SOURCE_ANY));
        return;
    }
    bool any = false;
    for (uint32_t bit = 1; bit <= 256; bit <<= 1) {
        if ((source & bit) == 0) continue;
        if (any) put(" | ");
        put(est_source_name(bit));
        any = true;
    }
    // Tested apart from the loop, which ends at bit 256, so the bounded mark comes last.
    if ((source & EST_SOURCE_BOUNDED) != 0) {
        if (any) put(" | ");
        put(est_source_name(EST_SOURCE_BOUNDED));
    }
}

// The fallback form for nodes without a syntax of their own: the node number, then any children in
// brackets, as in expr12[a,b].
int dfe_Printer::VisitBase(dfe_Base *node) {
    if (refused) return 0;
    out->Printf("expr%d", int(node->nodeNumber));
    if (node->ChildCount() > 0) {
        put("[");
        PrintChildList(node, false);
        put("]");
    }
    return 0;
}

int dfe_Printer::VisitAdd(dfe_Base *node) {
    PrintInfix(node, "+", false);
    return 0;
}
int dfe_Printer::VisitSub(dfe_Base *node) {
    PrintInfix(node, "-", false);
    return 0;
}
int dfe_Printer::VisitMul(dfe_Base *node) {
    PrintInfix(node, "*", false);
    return 0;
}
int dfe_Printer::VisitDiv(dfe_Base *node) {
    PrintInfix(node, "/", false);
    return 0;
}

int dfe_Printer::VisitCast(dfe_Base *node) {
    put("CAST(");
    child(node->Child(0));
    put(" AS ");
    if (!refused) dfe_domain_write_sql(node->domain, out, true);
    put(")");
    return 0;
}

int dfe_Printer::VisitConst(dfe_Base *node) {
    if (refused) return 0;
    a_value v;
    val_init(v);
    // A constant that cannot give its value prints nothing. The value is released on both paths.
    if (node->GetCurrentValue(v)) dfe_print_value(&options, out, v, kLiteralBudget);
    val_release(v);
    return 0;
}

void dfe_Printer::PrintList(const a_ptr_vector *nodes) {
    const uint32_t n = nodes != nullptr ? nodes->get_count() : 0;
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0) put(", ");
        child(static_cast<dfe_Base *>(nodes->get(i)));
    }
}

int dfe_Printer::VisitVariable(dfe_Base *node) {
    const char *name = static_cast<dfe_Variable *>(node)->varText;
    if (name != nullptr) put(name);
    return 0;
}

int dfe_Printer::VisitIdentity(dfe_Base *node) {
    const a_column_def *c = static_cast<dfe_Identity *>(node)->column;
    if (c != nullptr) put(c->name());
    return 0;
}

int dfe_Printer::VisitRowVarColumn(dfe_Base *) {
    put("RowVariableColumn");
    return 0;
}

int dfe_Printer::VisitFieldRead(dfe_Base *node) {
    const qog_Quantifier *q = node->GetQuantifier();
    const char *name = q != nullptr ? q->CorrelationName() : nullptr;
    if (name != nullptr) put(name);
    const a_column_def *c = node->GetColumn();
    if (c != nullptr && c->name() != nullptr && *c->name() != 0) {
        put(".");
        put(c->name());
    }
    return 0;
}

int dfe_Printer::VisitQuantifierRID(dfe_Base *node) {
    const qog_Quantifier *q = node->GetQuantifier();
    const char *name = q != nullptr ? q->CorrelationName() : nullptr;
    // The dot goes with the name, so a row id without a usable correlation name is just $rowid.
    if (name != nullptr && *name != 0) {
        put(name);
        put(".");
    }
    put("$rowid");
    return 0;
}
int dfe_Printer::VisitFieldWrite(dfe_Base *node) {
    const a_column_def *c = static_cast<dfe_FieldWrite *>(node)->column;
    // The table name is looked up only through a column that has a table, so a non-null name also
    // guarantees that c can be used below. Any other target prints as "tmp".
    const char *table = c != nullptr && c->table != nullptr ? c->table->NameText() : nullptr;
    put(" write( ");
    if (table != nullptr) {
        put(table);
        put(".");
        put(c->name());
    } else {
        put("tmp");
    }
    put(" ) ");
    return 0;
}

int dfe_Printer::VisitFieldRID(dfe_Base *node) { return VisitQuantifierRID(node); }
int dfe_Printer::VisitFieldOrigRID(dfe_Base *node) { return VisitQuantifierRID(node); }

int dfe_Printer::VisitBuiltin(dfe_Base *node) {
    const a_dfe_meta *m = node->GetMeta();
    put(m != nullptr && m->name != nullptr ? m->name : node->ClassName());
    // A count without arguments would otherwise print empty parentheses; it gets the star instead.
    if (m != nullptr && m->id == DFE_BUILTIN_COUNT && node->ChildCount() == 0) {
        put("(*)");
    } else if (node->IsAggregateFlagged()) {
        put("( DISTINCT ");
        PrintChildList(node, false);
        put(")");
    } else {
        PrintChildList(node, true);
    }
    return 0;
}

int dfe_Printer::VisitBuiltinNop(dfe_Base *node) { return VisitBase(node); }

// A user function's call: "owner"."name"(arguments) when its procedure's
// compiled body is found, else nothing.
int dfe_Printer::VisitUserFunction(dfe_Base *node) {
    dfe_UserFunctionServices *services = dfe_user_function_services();
    std::string owner, name;
    // Without a resolved name the whole call is left out, arguments included.
    if (services == nullptr || !services->FunctionName(static_cast<dfe_UserFunction *>(node)->procHandle, &owner, &name))
        return 0;
    if (!owner.empty()) {
        put("\"");
        put(owner.c_str());
        put("\".");
    }
    put("\"");
    put(name.c_str());
    put("\"");
    PrintChildList(node, true);
    return 0;
}

int dfe_Printer::VisitSubselect(dfe_Base *node) {
    if (!refused) plan_print_short_plan(node->GetPlanLink(), out, 0);
    return 0;
}

int dfe_Printer::VisitPred(dfe_Base *node) { return VisitBase(node); }

// Takes no pending NOT: a comparison is not among the kinds of NegatesInside, so VisitPredNot
// writes NOT and parentheses around it.
int dfe_Printer::VisitPredCmp(dfe_Base *node) {
    child(node->Child(0));
    put(" ");
    if (!refused) plan_write_cmp_op(out, static_cast<dfe_PredCmp *>(node)->GetOp());
    put(" ");
    child(node->Child(1));
    PrintEstimate(node, false);
    return 0;
}

int dfe_Printer::VisitPredBetween(dfe_Base *node) {
    const bool negated = TakeNegation();
    auto *b = static_cast<dfe_PredBetween *>(node);
    // BETWEEN can only express two inclusive bounds. If either operator lacks its equality part,
    // the chained form is used.
    const bool inclusive = (b->lowOp & DFE_CMP_EQ) != 0 && (b->highOp & DFE_CMP_EQ) != 0;
    if (inclusive) {
        child(b->tested);
        PrintNot(negated);
        put(" ");
        keyword(DFE_KW_BETWEEN);
        put(" ");
        child(b->low);
        put(" ");
        keyword(DFE_KW_AND);
        put(" ");
        child(b->high);
    } else {
        PrintNot(negated);
        put("( ");
        child(b->low);
        // lowOp is stored with the tested expression on its left, but the low bound is printed
        // first, so the operator is mirrored: x > 5 with x <= 9 reads as 5 < x <= 9.
        if (!refused) plan_write_cmp_op(out, dfe_cmp_mirror(b->lowOp));
        child(b->tested);
        if (!refused) plan_write_cmp_op(out, b->highOp);
        child(b->high);
        put(" )");
    }
    PrintEstimate(node, negated);
    return 0;
}

int dfe_Printer::VisitPredInList(dfe_Base *node) {
    const bool negated = TakeNegation();
    auto *in = static_cast<dfe_PredInList *>(node);
    // Several tested expressions are grouped as a row, as in (a,b) IN; a single one stays bare.
    PrintChildList(node, node->ChildCount() > 1);
    PrintNot(negated);
    put(" ");
    keyword(DFE_KW_IN);
    put(" ( ");
    if (in->values != nullptr && !refused)
        for (uint32_t i = 0; i < in->values->Count(); i++) {
            if (i > 0) put(", ");
            dfe_print_value(&options, out, in->values->At(i), kLiteralBudget);
        }
    put(" ) ");
    PrintEstimate(node, false);
    return 0;
}

int dfe_Printer::VisitPredIsNull(dfe_Base *node) {
    const bool negated = TakeNegation();
    child(node->Child(0));
    put(" ");
    keyword(DFE_KW_IS);
    PrintNot(negated);
    put(" ");
    keyword(DFE_KW_NULL);
    PrintEstimate(node, negated);
    return 0;
}

// Shared by both LIKE forms, which differ only in the keyword. The pattern is the second child;
// without one the text ends after the keyword.
int dfe_Printer::PrintLike(dfe_Base *node, int word) {
    const bool negated = TakeNegation();
    child(node->Child(0));
    PrintNot(negated);
    put(" ");
    keyword(word);
    put(" ");
    if (node->ChildCount() > 1) child(node->Child(1));
    PrintEstimate(node, negated);
    return 0;
}

int dfe_Printer::VisitPredLike(dfe_Base *node) { return PrintLike(node, DFE_KW_LIKE); }

int dfe_Printer::VisitPredLikePrefix(dfe_Base *node) { return PrintLike(node, DFE_KW_LIKE_PREFIX); }

int dfe_Printer::VisitPredNot(dfe_Base *node) {
    dfe_Base *operand = node->Child(0);
    // Over IS NULL the NOT is handed down and gives c IS NOT NULL, and the operand prints the
    // complemented estimate itself. Over a = 1 it is written outside, as NOT(a = 1), followed by
    // the NOT node's own estimate, if it has one.
    if (operand != nullptr && NegatesInside(operand)) {
        pendingNot = 1;
        child(operand);
        return 0;
    }
    put(" ");
    keyword(DFE_KW_NOT);
    PrintChildList(node, true);
    PrintEstimate(node, false);
    return 0;
}

// The assertion wrapper leaves no trace in the text; only its operand shows.
int dfe_Printer::VisitPredAssert(dfe_Base *node) {
    child(node->Child(0));
    return 0;
}

int dfe_Printer::VisitPredIsTruth(dfe_Base *node) {
    const bool negated = TakeNegation();
    child(node->Child(0));
    put(" ");
    keyword(DFE_KW_IS);
    PrintNot(negated);
    put(" ");
    switch (node->GetOpcode()) {
    case 91: keyword(DFE_KW_TRUE); break;
    case 92: keyword(DFE_KW_FALSE); break;
    case 93: keyword(DFE_KW_UNKNOWN); break;
    default: break;
    }
    return 0;
}

int dfe_Printer::VisitPredAnd(dfe_Base *node) {
    PrintInfix(node, dfe_print_keywords[DFE_KW_AND], false);
    return 0;
}

// In verbose mode each disjunct can carry its own estimate, and parentheses around every one keep
// that text with the disjunct it describes. The estimate after the closing parenthesis is that of
// the whole OR.
int dfe_Printer::VisitPredOr(dfe_Base *node) {
    if (options.verbose) {
        put("( ");
        PrintInfix(node, dfe_print_keywords[DFE_KW_OR], true);
        put(" )");
    } else {
        PrintInfix(node, dfe_print_keywords[DFE_KW_OR], false);
    }
    PrintEstimate(node, false);
    return 0;
}

int dfe_Printer::VisitPredConst(dfe_Base *node) {
    // Truth is three-valued: 1, 0 and -1 for unknown. Any other value prints nothing.
    switch (static_cast<dfe_PredConst *>(node)->truth) {
    case 1: keyword(DFE_KW_TRUE); break;
    case 0: keyword(DFE_KW_FALSE); break;
    case -1: keyword(DFE_KW_UNKNOWN); break;
    default: break;
    }
    return 0;
}

int dfe_Printer::VisitPredHostVarPresent(dfe_Base *node) {
    if (!refused) out->WriteUInt(uint32_t(static_cast<dfe_PredHostVarPresent *>(node)->hostVarIndex));
    return 0;
}

int dfe_Printer::VisitPredQuantifiedSubquery(dfe_Base *node) {
    const bool negated = TakeNegation();
    auto *q = static_cast<dfe_PredQuantifiedSubquery *>(node);
    child(q->GetQuantifiedLeft());
    PrintNot(negated);
    if (!refused) plan_write_cmp_op(out, q->GetQuantifiedComparison());
    put(" ");
    // A quantified test that is not the ANY kind prints as ALL.
    keyword(node->IsA(DFE_KIND_PredAny) ? DFE_KW_ANY : DFE_KW_ALL);
    put("(");
    if (!refused) plan_print_short_plan(node->GetPlanLink(), out, 0);
    put(")");
    PrintEstimate(node, negated);
    return 0;
}

int dfe_Printer::VisitPredBloomFilter(dfe_Base *node) {
    auto *b = static_cast<dfe_PredBloomFilter *>(node);
    put("hash( ");
    PrintList(b->GetBloomKeys());
    put(" )");
    // A NOT over the filter stays pending: nothing negates it here.
    if (pendingNot != 0) {
        put(" ");
        keyword(DFE_KW_NOT);
    }
    put(" in ");
    put("hashmap( ");
    const dfo_Base *filter = b->GetBloomFilter();
    // The build keys are reached through the hook, so both a filter and an installed hook are
    // needed; otherwise the parentheses stay empty.
    if (filter != nullptr && dfe_printHooks.bloomBuildKeys != nullptr) PrintList(dfe_printHooks.bloomBuildKeys(filter));
    put(" )");
    PrintEstimate(node, false);
    return 0;
}

int dfe_Printer::VisitPredExists(dfe_Base *node) {
    const bool negated = TakeNegation();
    // EXISTS has no left operand, so its NOT comes before the keyword and brings its own trailing
    // space, which PrintNot would not add.
    if (negated) put(" NOT ");
    keyword(DFE_KW_EXISTS);
    put("(");
    if (!refused) plan_print_short_plan(node->GetPlanLink(), out, 0);
    put(")");
    PrintEstimate(node, negated);
    return 0;
}
