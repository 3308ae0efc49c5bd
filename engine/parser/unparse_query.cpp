// The unparser's query printer: WITH lists, SELECT blocks, set operations,
// FROM items with table hints, joins, GROUP BY, HAVING, WINDOW, ORDER BY,
// window definitions, FOR clauses and OPTION clauses, and the names of
// tables and other objects.
#include <string.h>

#include <atomic>

#include "engine/parser/dml.h"
#include "engine/parser/grouping.h"
#include "engine/parser/keywords.h"
#include "engine/parser/publication.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparse_writer.h"
#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"

namespace {

// Only block and join nodes are read as pa_Block, the type that holds the next link; a node of
// another class gives null. Joins and set operations hang both inputs on one chain, so the right
// input is next_of(left), and the callers turn a null there into an error.
const pa_Node *next_of(const pa_Node *n) {
    if (n == nullptr) return nullptr;
    pa_NodeClass c = pa_node_class(n->type);
    return c == PA_CLASS_BLOCK || c == PA_CLASS_JOIN ? static_cast<const pa_Block *>(n)->next : nullptr;
}

// Server, database and owner, each followed by "."; an absent part after a
// present one still gets its ".".
void qualifier_parts(pa_UnparseContext *u, const char *server, const char *database, const char *owner) {
    // With only a database given, the scan stops at index 1 and the loop then covers the database
    // and the missing owner, so the name follows two dots. With all three absent it stops at 3 and
    // nothing is printed.
    const char *parts[3] = {server, database, owner};
    int first = 0;
    while (first < 3 && parts[first] == nullptr) ++first;
    for (int i = first; i < 3; ++i) {
        unp_put_identifier(u, parts[i]);
        unp_put_dot(u);
    }
}

// Both hooks are null until pa_set_owner_lookups stores them. Each reader loads its hook once into
// a local and tests that copy, so a store in between cannot make it call a null pointer.
std::atomic<pa_TableOwnerLookup> g_owner_lookup{nullptr};
std::atomic<pa_AuthorityUserLookup> g_authority_lookup{nullptr};

// The items are plain character strings, not nodes, which is why this does not go through the
// expression list printer. It serves the column names of derived tables and of WITH entries.
void name_list(pa_UnparseContext *u, const pa_List *names) {
    u->flags |= PA_UNP_PENDING_SPACE;
    unp_put_token(u, '(');
    unp_put_char(u, ' ');
    for (const pa_List *l = names; l != nullptr; l = l->next) {
        unp_put_identifier(u, static_cast<const char *>(l->item));
        if (l->next != nullptr) unp_put_token(u, ',');
    }
    unp_put_token(u, ')');
    unp_put_char(u, ' ');
    // The bit is cleared whatever it was on entry, so a caller cannot keep its own pending space
    // across this call. The cast is there because ~ works on int.
    u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
}

// Works out which hints are present before printing, so that a table without hints gets no empty
// WITH ( ). The five booleans and the two flag bits must cover each hint printed below, or a table
// with that hint alone would lose it.
void table_hints(pa_UnparseContext *u, const pa_TableName *t) {
    // Index modes outside 2 to 4 mean no index hint. The limits for granularity and isolation
    // match the sizes of the two arrays they index, three and four entries, so a new array entry
    // needs its limit raised too.
    bool index = t->index_mode >= 2 && t->index_mode <= 4;
    bool granularity = t->lock_granularity < 3;
    bool isolation = t->isolation <= 3;
    bool mode = t->lock_mode == 1 || t->lock_mode == 2;
    // Only -1 means that no degree was given; a degree of 0 counts as a hint and prints as 0.
    bool parallel = t->parallel_degree != -1;
    if (!index && !granularity && !isolation && !mode && (t->hint_flags & 0x03) == 0 && !parallel) return;
    unp_put_token(u, PA_KW_WITH);
    unp_put_token(u, '(');
    if (t->index_mode == 3) {
        unp_put_token(u, PA_KW_CLUSTERED);
        unp_put_token(u, PA_KW_INDEX);
    } else if (t->index_mode == 4) {
        unp_put_token(u, PA_KW_INDEX);
        unp_put_token(u, '(');
        unp_put_identifier(u, t->index_name);
        unp_put_token(u, ')');
    } else if (t->index_mode == 2) {
        unp_put_token(u, PA_KW_NO);
        unp_put_token(u, PA_KW_INDEX);
    }
    static const int granularities[] = {PA_KW_ROWLOCK, PA_KW_PAGLOCK, PA_KW_TABLOCK};
    static const int isolations[] = {PA_KW_READUNCOMMITTED, PA_KW_READCOMMITTED, PA_KW_REPEATABLEREAD, PA_KW_HOLDLOCK};
    if (granularity) unp_put_token(u, granularities[t->lock_granularity]);
    if (isolation) unp_put_token(u, isolations[t->isolation]);
    if (mode) unp_put_token(u, t->lock_mode == 1 ? PA_KW_UPDLOCK : PA_KW_XLOCK);
    if (t->hint_flags & 0x01) unp_put_token(u, PA_KW_READPAST);
    if (t->hint_flags & 0x02) unp_put_token(u, PA_KW_FASTFIRSTROW);
    if (parallel) {
        unp_put_token(u, PA_KW_PARALLEL);
        // The degree prints as an unsigned 16-bit number, so a stored -2 would come out as 65534.
        unp_put_int32(u, uint16_t(t->parallel_degree));
    }
    unp_put_token(u, ')');
}

// A table whose body was written in FROM: (query) as name.
bool is_derived(const pa_TableName *t) {
    // A reference to a WITH entry, or a name with an owner, prints by its name even when a query
    // hangs on the node.
    if (t->derived_query == nullptr || t->cte != nullptr || t->owner != nullptr) return false;
    if ((t->ref_flags & PA_TREF_PROCEDURE) != 0) return false;
    // Different names mean a named object under an alias: table name v with correlation x prints
    // as v AS x, not as its query. Equal names, or one of them missing, leave the query as the
    // only thing to print.
    return t->table_name == nullptr || t->correlation == nullptr || strcmp(t->table_name, t->correlation) == 0;
}

// Prints one of three forms: a bare query in parentheses when the item holds no table node, a
// derived table with its name and columns, or a table reference followed by its hints. LATERAL is
// printed only for the first two.
void from_item(pa_UnparseContext *u, const pa_FromItem *f) {
    const pa_Node *table = f->table;
    // The next statement reads table->type, so this relies on unp_raise not returning, as do the
    // other checks in this code.
    if (table == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    if (table->type != E_TABLE_NAME) {
        if (f->block_flags2 & 0x10) unp_put_token(u, PA_KW_LATERAL);
        unp_put_token(u, '(');
        unp_query(u, table);
        unp_put_token(u, ')');
        return;
    }
    const pa_TableName *t = static_cast<const pa_TableName *>(table);
    if (!is_derived(t)) {
        unp_table_reference(u, t, UNP_NO_STATEMENT);
        table_hints(u, t);
        return;
    }
    unp_set_line(u, t->line);
    if (f->block_flags2 & 0x10) unp_put_token(u, PA_KW_LATERAL);
    unp_put_token(u, '(');
    unp_query(u, t->derived_query);
    unp_put_token(u, ')');
    unp_put_token(u, PA_KW_AS);
    // is_derived accepts a node with either name missing, so the correlation name is taken first
    // and the table name stands in for it.
    unp_put_identifier(u, t->correlation != nullptr ? t->correlation : t->table_name);
    if (t->column_names != nullptr) name_list(u, t->column_names);
}

// Fills words with the keywords of a join type, padded with 0 to five entries, and returns 1. For
// a type outside the join range it returns 0 and leaves words untouched.
int join_words(uint32_t type, int words[5]) {
    // Rows are in the order of the node types, starting at E_JOIN_COMMA, and the number beside
    // each row is its type. Type 72 is 72 - 67 = row 5, LEFT OUTER JOIN. A join type added or
    // moved needs its row at the same distance from the start.
    static const int table[][5] = {
        {',', 0, 0, 0, 0},                                            // 67
        {PA_KW_CROSS, PA_KW_JOIN, 0, 0, 0},                           // 68
        {PA_KW_JOIN, 0, 0, 0, 0},                                     // 69
        {PA_KW_NATURAL, PA_KW_JOIN, 0, 0, 0},                         // 70
        {PA_KW_KEY, PA_KW_JOIN, 0, 0, 0},                             // 71
        {PA_KW_LEFT, PA_KW_OUTER, PA_KW_JOIN, 0, 0},                  // 72
        {PA_KW_NATURAL, PA_KW_LEFT, PA_KW_OUTER, PA_KW_JOIN, 0},      // 73
        {PA_KW_KEY, PA_KW_LEFT, PA_KW_OUTER, PA_KW_JOIN, 0},          // 74
        {PA_KW_RIGHT, PA_KW_OUTER, PA_KW_JOIN, 0, 0},                 // 75
        {PA_KW_NATURAL, PA_KW_RIGHT, PA_KW_OUTER, PA_KW_JOIN, 0},     // 76
        {PA_KW_KEY, PA_KW_RIGHT, PA_KW_OUTER, PA_KW_JOIN, 0},         // 77
        {PA_KW_FULL, PA_KW_JOIN, 0, 0, 0},                            // 78
        {PA_KW_NATURAL, PA_KW_FULL, PA_KW_JOIN, 0, 0},                // 79
        {PA_KW_KEY, PA_KW_FULL, PA_KW_JOIN, 0, 0},                    // 80
        {PA_KW_FULL, PA_KW_OUTER, PA_KW_JOIN, 0, 0},                  // 81
        {PA_KW_NATURAL, PA_KW_FULL, PA_KW_OUTER, PA_KW_JOIN, 0},      // 82
        {PA_KW_KEY, PA_KW_FULL, PA_KW_OUTER, PA_KW_JOIN, 0},          // 83
    };
    // This check also bounds the index into the table, so its two end types must match the first
    // and last rows.
    if (type < E_JOIN_COMMA || type > E_KEY_FULL_OUTER_JOIN) return 0;
    memcpy(words, table[type - E_JOIN_COMMA], sizeof table[0]);
    return 1;
}

// Declared ahead because join and join_input call each other. The default argument may be given
// only once, so it stands here and not on the definition.
void join(pa_UnparseContext *u, const pa_Join *j, bool as_cross = false);

// An input of a join other than a comma join: a comma join there prints as
// CROSS JOIN (its comma would bind looser than the join), and a join as the
// right input is put in parentheses.
void join_input(pa_UnparseContext *u, const pa_Node *input, bool right) {
    // A null input goes to unp_expression as well; the test for null comes first because the class
    // is read from the node.
    if (input == nullptr || pa_node_class(input->type) != PA_CLASS_JOIN) {
        unp_expression(u, input);
        return;
    }
    const pa_Block *b = static_cast<const pa_Block *>(input);
    // A pair is added only if the input has none of its own: a right input with paren_count 0 or 1
    // prints in one pair, with 2 in two. Without the pair, a join b on the right would be read as
    // belonging to the left-hand chain.
    const bool wrap = right && b->paren_count == 0;
    if (wrap) unp_put_token(u, '(');
    // This path does not go through unp_query, so the input's own parentheses have to be printed
    // here.
    for (int i = 0; i < b->paren_count; ++i) unp_put_token(u, '(');
    // Passing true is what turns a comma join into CROSS JOIN at this level; unp_query would call
    // join with the default and print the comma.
    join(u, static_cast<const pa_Join *>(input), true);
    for (int i = 0; i < b->paren_count; ++i) unp_put_token(u, ')');
    if (wrap) unp_put_token(u, ')');
}

// Prints the left input, the join words, the right input and the ON conditions, then adds the
// conditions placed on the input that supplies nulls. as_cross matters only for a comma join, and
// tells that it sits inside another kind of join.
void join(pa_UnparseContext *u, const pa_Join *j, bool as_cross) {
    const pa_Node *left = j->input;
    const pa_Node *right = next_of(left);
    int words[5];
    // join_words runs first and fills words as a side effect of the test. A missing left input is
    // caught here too, since next_of accepts null and hands null back.
    if (!join_words(j->type, words) || left == nullptr || right == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    const bool comma = j->type == E_JOIN_COMMA;
    // The comma row is overwritten with CROSS JOIN. A comma join of a and b as the left input of a
    // left join to c thus prints as a CROSS JOIN b LEFT OUTER JOIN c, which keeps the grouping of
    // the tree.
    if (comma && as_cross) join_words(E_CROSS_JOIN, words);
    // Within a comma list a comma join needs no parentheses (and a
    // parenthesised comma list is no table reference).
    auto comma_input = [u](const pa_Node *input) {
        // A nested comma join is printed by join directly, past unp_query, so its paren_count is
        // not looked at. Passing false keeps the commas all the way down the list.
        if (input != nullptr && input->type == E_JOIN_COMMA) join(u, static_cast<const pa_Join *>(input), false);
        else unp_expression(u, input);
    };
    if (comma && !as_cross) comma_input(left);
    else join_input(u, left, false);
    unp_goto_line(u, right->line);
    // All five entries are handed over, the zero padding too, so this depends on token 0 printing
    // nothing.
    for (int w : words) unp_put_token(u, w);
    if (comma && !as_cross) comma_input(right);
    else join_input(u, right, true);
    unp_condition_list(u, PA_KW_ON, j->on_list);
    // What is placed on the null-supplying input belongs to the ON condition.
    const pa_Node *supplied = unp_supplies_nulls(j->type, true) ? right : unp_supplies_nulls(j->type, false) ? left
                                                                                                              : nullptr;
    // In WHERE such a condition would be tested after the outer join has added its null rows and
    // could drop them, which changes the result. It must therefore be printed before the join
    // ends, as part of ON.
    if (supplied != nullptr) {
        // AND continues an ON clause that has just been printed; with no ON list the first
        // condition has to open the clause itself. The token goes in by address, so the walk can
        // change it between conditions.
        int token = j->on_list != nullptr ? int(PA_KW_AND) : int(PA_KW_ON);
        unp_where_walk(u, &token, supplied);
    }
}

// Returns the tree to print after FROM. A grouped select has an E_GROUP node between itself and
// that tree, so the node is skipped and handed back through group, which is set to null first and
// so is defined on every path.
const pa_Node *from_tree_of(const pa_Select *s, const pa_Group **group) {
    const pa_Node *in = s->input;
    *group = nullptr;
    if (in != nullptr && in->type == E_GROUP) {
        *group = static_cast<const pa_Group *>(in);
        in = (*group)->input;
    }
    return in;
}

// Finds the marked table when it is the only thing in the FROM tree. Any other shape, a join for
// example, gives null, and select_block then prints the select in the ordinary way.
const pa_TableName *for_xml_source(const pa_Select *s) {
    const pa_Group *g;
    const pa_Node *from = from_tree_of(s, &g);
    if (from == nullptr || from->type != E_FROM_ITEM) return nullptr;
    const pa_Node *t = static_cast<const pa_FromItem *>(from)->table;
    if (t == nullptr || t->type != E_TABLE_NAME) return nullptr;
    const pa_TableName *tn = static_cast<const pa_TableName *>(t);
    return (tn->ref_flags & PA_TREF_FOR_XML) != 0 ? tn : nullptr;
}

// Strips parentheses and aliases nested in any order and returns the first other node, or null if
// the chain ends in null.
const pa_Node *unwrap(const pa_Node *n) {
    while (n != nullptr) {
        if (n->type == E_PAREN) n = static_cast<const pa_Unary *>(n)->operand;
        else if (n->type == E_ALIAS) n = static_cast<const pa_Alias *>(n)->expr;
        else break;
    }
    return n;
}

// Prints the query under the marked table in place of the select around it, then adds FOR XML. The
// outer select's own list is not printed; it is only read for the flags of the clause.
void for_xml(pa_UnparseContext *u, const pa_Select *s, const pa_TableName *source) {
    const pa_Node *wrapped = source->derived_query;
    if (wrapped == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    if (wrapped->type == E_SELECT && s->into != nullptr) {
        // The wrapper's INTO belongs to the query it wraps while printed.
        pa_Select *inner = const_cast<pa_Select *>(static_cast<const pa_Select *>(wrapped));
        // The tree is const for callers but is changed here for the length of one call, so the
        // same tree must not be read elsewhere meanwhile.
        pa_IntoClause *saved = inner->into;
        inner->into = s->into;
        // The destructor puts the old INTO back when the block is left, also when an exception
        // passes through. A plain assignment after unp_query would be skipped in that case and
        // leave the clause on the wrong query.
        struct Restore {
            pa_Select *inner;
            pa_IntoClause *saved;
            ~Restore() { inner->into = saved; }
        } restore{inner, saved};
        unp_query(u, wrapped);
    } else {
        unp_query(u, wrapped);
    }
    // -1 stands for no flags found. Its low four bits are all set, so the switch sees 15, and no
    // mode constant may take that value if a missing argument is to end in the error.
    int32_t flags = -1;
    const pa_Node *item = s->select_list != nullptr ? unwrap(static_cast<const pa_Node *>(s->select_list->item)) : nullptr;
    // The flags are the first argument of the call in the first select item, and count only when
    // that argument is an integer literal.
    if (item != nullptr && pa_node_class(item->type) == PA_CLASS_CALL) {
        const pa_List *args = static_cast<const pa_Call *>(item)->args;
        const pa_Node *first = args != nullptr ? static_cast<const pa_Node *>(args->item) : nullptr;
        if (first != nullptr && first->type == E_INTEGER) flags = static_cast<const pa_IntegerLeaf *>(first)->value;
    }
    unp_put_token(u, PA_KW_FOR);
    unp_put_token(u, PA_KW_XML);
    // The low four bits hold one mode out of several, while the options below are separate bits
    // that can be set together. RAW with both options prints FOR XML RAW, ELEMENTS, ROOT.
    switch (flags & 0x0F) {
    case PA_XML_RAW: unp_put_token(u, PA_KW_RAW); break;
    case PA_XML_AUTO: unp_put_token(u, PA_KW_AUTO); break;
    case PA_XML_EXPLICIT: unp_put_token(u, PA_KW_EXPLICIT); break;
    default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
    if (flags & PA_XML_ELEMENTS) {
        unp_put_token(u, ',');
        unp_put_token(u, PA_KW_ELEMENTS);
    }
    if (flags & PA_XML_ROOT) {
        unp_put_token(u, ',');
        unp_put_token(u, PA_KW_ROOT);
    }
}

// Shared by SELECT, UPDATE and DELETE, which each call it before their list or table. A null
// record and PA_LIMIT_NONE both print nothing.
void row_limit(pa_UnparseContext *u, const pa_RowLimit *r) {
    if (r == nullptr) return;
    switch (r->kind) {
    case PA_LIMIT_NONE: return;
    case PA_LIMIT_FIRST: unp_put_token(u, PA_KW_FIRST); return;
    case PA_LIMIT_TOP: {
        unp_put_token(u, PA_KW_TOP);
        unp_expression(u, r->count);
        const pa_Node *start = r->start;
        // A start of literal 1 is treated like no start and left out. Only the literal is
        // recognised: an expression that works out to 1 still prints START AT.
        bool one = start == nullptr ||
                   (start->type == E_INTEGER && static_cast<const pa_IntegerLeaf *>(start)->value == 1);
        if (!one) {
            unp_put_token(u, PA_KW_START);
            unp_put_token(u, PA_KW_AT);
            unp_expression(u, start);
        }
        return;
    }
    default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
}

// A null list item and a variable without a name both come back as null, so callers have one case
// to test.
const char *target_name(const pa_List *l) {
    const pa_IntoVariable *v = static_cast<const pa_IntoVariable *>(l->item);
    return v != nullptr ? v->name : nullptr;
}

// The second dialect's @v = item form: only @ variables, one for each item,
// and no "*" among the items; any other INTO prints as written.
bool assignment_form(const pa_IntoClause *into, const pa_List *items) {
    // An INTO without variables cannot take this form, and without this test it would match an
    // empty select list.
    if (into->variables == nullptr) return false;
    const pa_List *item = items;
    // Both lists advance together. The test of item inside the loop comes before item->next is
    // read, so running out of items ends in false. A null item->item is the "*" entry.
    for (const pa_List *l = into->variables; l != nullptr; l = l->next, item = item->next) {
        const char *name = target_name(l);
        if (name == nullptr || name[0] != '@' || item == nullptr || item->item == nullptr) return false;
    }
    // Items left over mean there are more of them than variables: with two variables and three
    // items the third is still here, and the answer is false.
    return item == nullptr;
}

// Chooses between a select list followed by INTO and a list of assignments. The assignment form
// needs an INTO of variables, a dialect other than the server's, no host printer flag, and the
// match made by assignment_form.
void select_list_and_into(pa_UnparseContext *u, const pa_Select *s) {
    const pa_IntoClause *into = s->into;
    bool table = into != nullptr && ((into->flags & PA_INTO_TABLE) || into->table != nullptr);
    // The order of the tests matters: assignment_form reads through into, so the null test has to
    // come first.
    if (into == nullptr || (u->flags & PA_UNP_HOST_PRINTER) || u->dialect == PA_DIALECT_SERVER || table ||
        !assignment_form(into, s->select_list)) {
        unp_item_list(u, s->select_list, true);
        // For the host printer the INTO clause is dropped from the text altogether.
        if (into == nullptr || (u->flags & PA_UNP_HOST_PRINTER)) return;
        unp_put_token(u, PA_KW_INTO);
        if (table) {
            unp_object_name(u, into->table, UNP_NO_STATEMENT);
            return;
        }
        for (const pa_List *l = into->variables; l != nullptr; l = l->next) {
            unp_put_variable_name(u, target_name(l));
            if (l->next != nullptr) unp_put_token(u, ',');
        }
        return;
    }
    // The second dialect's assignments: @v = item.
    const pa_List *t = into->variables;
    for (const pa_List *l = s->select_list; l != nullptr; l = l->next) {
        const pa_Node *item = static_cast<const pa_Node *>(l->item);
        if (t != nullptr) {
            if (item != nullptr) unp_goto_line(u, item->line);
            unp_put_variable_name(u, target_name(t));
            unp_put_token(u, 127);
            // The item prints as the value of an assignment, so only the expression under the
            // alias is wanted.
            if (item != nullptr && item->type == E_ALIAS) item = static_cast<const pa_Alias *>(item)->expr;
            t = t->next;
        }
        if (item == nullptr) unp_put_token(u, '*');
        else unp_expression(u, item);
        if (l->next != nullptr) unp_put_token(u, ',');
    }
}

// The grouping sets of a GROUP BY as its iterators print them.
struct GroupBySets final : pa_GroupSetPrinter {
    // Keeps two borrowed pointers and copies nothing, so the list and the context must outlive the
    // object. select_block makes one on the stack for a single Print call.
    GroupBySets(pa_UnparseContext *unparse, const pa_List *list) : u(unparse), group_list(list) {}
    // Bit p of the mask stands for entry p of the GROUP BY list, counted from 0. With the list a,
    // b, c a mask of 5 has bits 0 and 2 set and prints (a, c). Columns come out in list order.
    void PrintSet(uint64_t mask, bool parenthesise_single) override {
        int count = 0;
        for (int p = 0; p < 64; ++p)
            if (mask & (uint64_t(1) << p)) ++count;
        // An empty mask has a count of 0 and so prints as (), the grand total set. Only a set of
        // exactly one column can go without parentheses.
        bool parens = count != 1 || parenthesise_single;
        if (parens) unp_put_token(u, '(');
        int p = 0, printed = 0;
        // p < 64 is tested before the shift because shifting a 64-bit value by 64 is undefined.
        // The loop also ends as soon as no bits are left at p or above.
        for (const pa_List *l = group_list; l != nullptr && p < 64 && (mask >> p) != 0; l = l->next, ++p) {
            if ((mask & (uint64_t(1) << p)) == 0) continue;
            if (printed++ > 0) unp_put_token(u, ',');
            unp_expression(u, static_cast<const pa_Node *>(l->item));
        }
        // With three entries in the list and a mask of 8, one bit is counted but the list ends
        // before position 3, so printed stays 0 and the mismatch is raised.
        if (printed != count) unp_raise(u, PA_STATUS_UNPARSE_ERROR);  // a position past the list
        if (parens) unp_put_token(u, ')');
    }
    // Unlike PrintSet this keeps the order of the positions given, so 2, 0 over the list a, b, c
    // prints (c, a). The list is walked from its head for each position, and the parentheses are
    // printed even for one column.
    void PrintColumns(const uint8_t *positions, int count) override {
        unp_put_token(u, '(');
        for (int i = 0; i < count; ++i) {
            const pa_List *l = group_list;
            for (int p = 0; l != nullptr && p < positions[i]; ++p) l = l->next;
            if (l == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);  // a position past the list
            if (i > 0) unp_put_token(u, ',');
            unp_expression(u, static_cast<const pa_Node *>(l->item));
        }
        unp_put_token(u, ')');
    }
    void PrintWord(Word word) override {
        if (word == ROLLUP) {
            unp_put_token(u, PA_KW_ROLLUP);
        } else if (word == CUBE) {
            unp_put_token(u, PA_KW_CUBE);
        } else {
            unp_put_token(u, PA_KW_GROUPING);
            unp_put_token(u, PA_KW_SETS);
        }
    }
    void PrintToken(int token) override { unp_put_token(u, token); }

    pa_UnparseContext *u;
    const pa_List *group_list;
};

// Prints the clauses in the order SQL demands, although the tree is nested the other way: the
// group node lies between the select and its FROM tree and is reached through from_tree_of.
void select_block(pa_UnparseContext *u, const pa_Select *s) {
    unp_set_line(u, s->line);
    // Settled before the indent is raised, so this early return leaves the indent level as it was.
    if (const pa_TableName *source = for_xml_source(s)) {
        for_xml(u, s, source);
        return;
    }
    unp_put_token(u, PA_KW_SELECT);
    if (s->query_flags & 0x01) unp_put_token(u, PA_KW_DISTINCT);
    u->indent++;
    row_limit(u, s->row_limit);
    select_list_and_into(u, s);
    const pa_Group *group;
    const pa_Node *from = from_tree_of(s, &group);
    // A lone table marked PA_TREF_IMPLICIT stands for a select written without FROM, so printing
    // the table would add a clause that was not there. Each pointer and type is tested before the
    // cast that depends on it.
    bool implicit = from != nullptr && from->type == E_FROM_ITEM &&
                    static_cast<const pa_FromItem *>(from)->table != nullptr &&
                    static_cast<const pa_FromItem *>(from)->table->type == E_TABLE_NAME &&
                    (static_cast<const pa_TableName *>(static_cast<const pa_FromItem *>(from)->table)->ref_flags &
                     PA_TREF_IMPLICIT) != 0;
    if (implicit) {
        // In a grouped select the select's own predicates are its HAVING conditions, as the other
        // branch shows, so the WHERE walk has to start at the group node.
        unp_where_of(u, PA_KW_WHERE, group != nullptr ? static_cast<const pa_Node *>(group) : s);
    } else {
        if (from != nullptr) {
            unp_put_token(u, PA_KW_FROM);
            unp_expression(u, from);
        }
        if (group != nullptr) {
            unp_where_of(u, PA_KW_WHERE, group);
            // A group node may have no list, as with HAVING but no GROUP BY; WHERE and HAVING are
            // still printed around the gap.
            if (group->group_list != nullptr) {
                const pa_Node *first = static_cast<const pa_Node *>(group->group_list->item);
                if (first != nullptr) unp_goto_line(u, first->line);
                unp_put_token(u, PA_KW_GROUP);
                unp_put_token(u, PA_KW_BY);
                // The iterator calls back into the printer object with masks, positions and words,
                // and the object turns them into columns of this same list. Without an iterator
                // the list is a plain GROUP BY.
                if (group->grouping_iter != nullptr) {
                    GroupBySets sets(u, group->group_list);
                    group->grouping_iter->Print(sets, 0, false);
                } else {
                    unp_expression_list(u, group->group_list);
                }
            }
            // With a group node, s->predicates are the conditions tested after grouping. Without
            // one they are reached by the WHERE walk from s in the branch below.
            unp_condition_list(u, PA_KW_HAVING, s->predicates);
        } else {
            unp_where_of(u, PA_KW_WHERE, s);
        }
    }
    // A flag is used and not the list position because entries without a name are skipped: if the
    // first is skipped, the second must still print WINDOW and not a comma.
    bool first_window = true;
    for (const pa_List *l = s->window_list; l != nullptr; l = l->next) {
        const pa_Node *w = static_cast<const pa_Node *>(l->item);
        if (w == nullptr || w->type != E_ALIAS || static_cast<const pa_Alias *>(w)->alias_name == nullptr) continue;
        unp_put_token(u, first_window ? int(PA_KW_WINDOW) : int(','));
        first_window = false;
        unp_put_identifier(u, static_cast<const pa_Alias *>(w)->alias_name);
        unp_put_token(u, PA_KW_AS);
        unp_window_spec(u, pa_window_of_definition(w));
    }
    u->indent--;
}

// The list is walked twice because RECURSIVE is written once, ahead of the first name, while the
// mark can be on any entry. A null entry is passed over in the first walk and raised in the
// second.
void with_list(pa_UnparseContext *u, const pa_Block *b) {
    if (b->with_list == nullptr) return;
    unp_put_token(u, PA_KW_WITH);
    bool recursive = false;
    for (const pa_List *l = b->with_list; l != nullptr; l = l->next) {
        const pa_ViewDefinition *v = static_cast<const pa_ViewDefinition *>(l->item);
        if (v != nullptr && (v->flags & PA_VIEW_RECURSIVE)) recursive = true;
    }
    if (recursive) unp_put_token(u, PA_KW_RECURSIVE);
    for (const pa_List *l = b->with_list; l != nullptr; l = l->next) {
        const pa_ViewDefinition *v = static_cast<const pa_ViewDefinition *>(l->item);
        if (v == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        // UNP_NO_STATEMENT stops the owner lookup. The name of a WITH entry belongs to this query,
        // and an object of the same name in the database must not lend it an owner.
        unp_object_name(u, v->name, UNP_NO_STATEMENT);
        if (v->columns != nullptr) name_list(u, v->columns);
        unp_put_token(u, PA_KW_AS);
        unp_put_token(u, '(');
        unp_query(u, v->query);
        unp_put_token(u, ')');
        if (l->next != nullptr) unp_put_token(u, ',');
    }
}

// Only the PRECEDING and FOLLOWING kinds use offset; for the others it is ignored. A kind not
// listed is raised.
void frame_bound(pa_UnparseContext *u, int32_t kind, const pa_Node *offset) {
    switch (kind) {
    case PA_BOUND_UNBOUNDED_PRECEDING: unp_put_token(u, PA_KW_UNBOUNDED); unp_put_token(u, PA_KW_PRECEDING); return;
    case PA_BOUND_UNBOUNDED_FOLLOWING: unp_put_token(u, PA_KW_UNBOUNDED); unp_put_token(u, PA_KW_FOLLOWING); return;
    case PA_BOUND_CURRENT_ROW: unp_put_token(u, PA_KW_CURRENT); unp_put_token(u, PA_KW_ROW); return;
    case PA_BOUND_PRECEDING: unp_expression(u, offset); unp_put_token(u, PA_KW_PRECEDING); return;
    case PA_BOUND_FOLLOWING: unp_expression(u, offset); unp_put_token(u, PA_KW_FOLLOWING); return;
    case PA_BOUND_FIRST: unp_put_token(u, PA_KW_FIRST); return;
    case PA_BOUND_LAST: unp_put_token(u, PA_KW_LAST); return;
    default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
}

}  // namespace

// The entry for any query tree, called again for each nested query: derived tables, WITH entries
// and both sides of a set operation. A null query prints nothing.
void unp_query(pa_UnparseContext *u, const pa_Node *q) {
    if (q == nullptr) return;
    // The nesting of the input sets the depth of recursion, so the stack is checked on every level
    // before anything is printed.
    unp_check_stack(u);
    pa_NodeClass cls = pa_node_class(q->type);
    // Only these two classes can be cast to pa_Block, and the WITH list, parentheses and ORDER BY
    // below are read through that cast.
    if (cls != PA_CLASS_BLOCK && cls != PA_CLASS_JOIN) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    const pa_Block *b = static_cast<const pa_Block *>(q);
    // WITH goes outside the query's own parentheses and ORDER BY inside them: with paren_count 1
    // the text is WITH list, (, body, ORDER BY, ).
    with_list(u, b);
    for (int i = 0; i < b->paren_count; ++i) unp_put_token(u, '(');
    switch (q->type) {
    case E_FROM_ITEM: from_item(u, static_cast<const pa_FromItem *>(q)); break;
    case E_SELECT: select_block(u, static_cast<const pa_Select *>(q)); break;
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        const pa_SetOperation *s = static_cast<const pa_SetOperation *>(q);
        const pa_Node *left = s->input;
        const pa_Node *right = next_of(left);
        if (left == nullptr || right == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        // Operands get no parentheses from here. A nested set operation is grouped only by its own
        // paren_count, which the recursive call prints.
        unp_query(u, left);
        unp_goto_line(u, right->line);
        unp_put_token(u, q->type == E_UNION ? PA_KW_UNION : q->type == E_INTERSECT ? PA_KW_INTERSECT : PA_KW_EXCEPT);
        // The bit marks a set operation that removes duplicates. SQL does that by default, so the
        // word is needed only when the bit is clear.
        if ((s->set_flags & 0x01) == 0) unp_put_token(u, PA_KW_ALL);
        unp_query(u, right);
        break;
    }
    default:
        if (cls == PA_CLASS_JOIN) join(u, static_cast<const pa_Join *>(q));
        else unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
    if (b->order_by != nullptr) unp_order_by(u, pa_order_items(b->order_by));
    for (int i = 0; i < b->paren_count; ++i) unp_put_token(u, ')');
}

// The owner of a name printed without one, for a statement of the kind: the
// creator of what the name resolves to, or null (no kind, an error already
// pending, no database open, nothing found). A failed lookup leaves no error.
const char *unp_looked_up_owner(pa_UnparseContext *u, const char *server, const char *database, const char *name,
                            int statement_kind, char *owner) {
    pa_TableOwnerLookup lookup = g_owner_lookup.load();
    if (statement_kind == UNP_NO_STATEMENT || lookup == nullptr || name == nullptr) return nullptr;
    // A pending error has to stop the lookup here, because the err_clear below would wipe it out
    // together with any error of the lookup itself.
    if (err_pending() || u->connection == nullptr || u->connection->database == nullptr) return nullptr;
    // Three switches passed to the lookup, all on for kinds not listed. DROP VIEW passes true,
    // true, false and TRUNCATE TABLE false, false, true.
    bool first = true, second = true, third = true;
    switch (statement_kind) {
    case PA_KIND_REFRESH_MATERIALIZED_VIEW:
    case PA_KIND_DROP_TABLE:
    case PA_KIND_DROP_HASH_TABLE:
    case PA_KIND_DROP_VIEW:
        third = false;
        break;
    case PA_KIND_CREATE_TRIGGER:
    case PA_KIND_ALTER_TRIGGER:
    case PA_KIND_LOAD_TABLE:
    case PA_KIND_TRUNCATE_TABLE:
        first = second = false;
        break;
    default:
        break;
    }
    // The empty string is the mark for nothing found, so it must be set before the call; otherwise
    // a lookup that writes nothing would leave whatever the buffer held.
    owner[0] = '\0';
    if (!lookup(u->connection, server, database, name, first, second, third, owner) || owner[0] == '\0') {
        err_clear();
        return nullptr;
    }
    // Cuts off a name that fills the buffer. The caller's buffer must hold UNP_OWNER_NAME_SIZE
    // bytes, and the pointer returned is that buffer, valid only as long as it is.
    owner[UNP_OWNER_NAME_SIZE - 1] = '\0';
    return owner;
}

// Passing null switches a lookup off again. The two stores are separate, so a printer running at
// the same moment may see one new hook and one old.
void pa_set_owner_lookups(pa_TableOwnerLookup table_owner, pa_AuthorityUserLookup authority_user) {
    g_owner_lookup.store(table_owner);
    g_authority_lookup.store(authority_user);
}

// Follows the same rules for the buffer and the empty string as unp_looked_up_owner, but needs
// only a connection and takes no name: the hook finds the user from the connection alone.
const char *unp_authority_owner(pa_UnparseContext *u, char *owner) {
    pa_AuthorityUserLookup lookup = g_authority_lookup.load();
    if (lookup == nullptr || u->connection == nullptr) return nullptr;
    owner[0] = '\0';
    if (!lookup(u->connection, owner) || owner[0] == '\0') {
        err_clear();
        return nullptr;
    }
    owner[UNP_OWNER_NAME_SIZE - 1] = '\0';
    return owner;
}

// Prints the qualified name, the arguments and columns of a procedure call, and the correlation
// name. Hints are not printed here; from_item adds them afterwards, so they follow the AS name.
void unp_table_reference(pa_UnparseContext *u, const pa_TableName *t, int statement_kind) {
    unp_set_line(u, t->line);
    // Declared in the function's own scope because the lookup may return a pointer to it, which
    // qualifier_parts then reads.
    char owner[UNP_OWNER_NAME_SIZE];
    // An owner held in the node is used as it stands; the lookup runs only when there is none, and
    // does nothing for UNP_NO_STATEMENT.
    qualifier_parts(u, t->server, t->database,
                    t->owner != nullptr ? t->owner
                                        : unp_looked_up_owner(u, t->server, t->database, t->table_name, statement_kind,
                                                          owner));
    unp_put_identifier(u, t->table_name);
    // The parentheses print even with no arguments, since they are what marks the name as a call.
    if (t->ref_flags & PA_TREF_PROCEDURE) {
        unp_put_token(u, '(');
        for (const pa_FromCallArg *a = static_cast<const pa_FromCallArg *>(t->call_args); a != nullptr; a = a->next) {
            if (a->name != nullptr) {
                unp_put_identifier(u, a->name);
                unp_put_token(u, 127);
            }
            unp_expression(u, a->expr);
            if (a->next != nullptr) unp_put_token(u, ',');
        }
        unp_put_token(u, ')');
        if (t->column_defs != nullptr) {
            unp_put_token(u, PA_KW_WITH);
            unp_put_token(u, '(');
            for (const pa_DerivedColumn *c = static_cast<const pa_DerivedColumn *>(t->column_defs); c != nullptr;
                 c = c->next) {
                unp_put_identifier(u, c->name);
                unp_data_type(u, c->data_type);
                if (c->pattern != nullptr) unp_put_string_literal(u, c->pattern, strlen(c->pattern));
                if (c->next != nullptr) unp_put_token(u, ',');
            }
            unp_put_token(u, ')');
        }
    }
    // The correlation name comes first, and the display name is used only without one. Table t
    // with display name v prints t AS v; if both names are t, no AS is added.
    if (t->correlation != nullptr) {
        unp_put_token(u, PA_KW_AS);
        unp_put_identifier(u, t->correlation);
    } else if (t->display_name != nullptr && (t->table_name == nullptr || strcmp(t->display_name, t->table_name) != 0)) {
        // A table that took a merged view's place prints under the view's
        // correlation name (its columns print qualified by it too).
        unp_put_token(u, PA_KW_AS);
        unp_put_identifier(u, t->display_name);
    }
}

// The same owner rule as for tables, for names held in a pa_ObjectName. A null name is raised
// here, so insert into a missing table record ends in an error and not in an empty name.
void unp_object_name(pa_UnparseContext *u, const pa_ObjectName *name, int statement_kind) {
    if (name == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_set_line(u, name->line);
    char owner[UNP_OWNER_NAME_SIZE];
    qualifier_parts(u, name->server, name->database,
                    name->owner != nullptr
                        ? name->owner
                        : unp_looked_up_owner(u, name->server, name->database, name->name, statement_kind, owner));
    unp_put_identifier(u, name->name);
}

// A direction of 0 means neither ASC nor DESC was given, and none is added. Any other unknown
// value is raised.
void unp_order_items(pa_UnparseContext *u, const pa_OrderItem *items) {
    for (const pa_OrderItem *o = items; o != nullptr; o = o->next) {
        unp_expression(u, o->expr);
        if (o->direction == PA_ORDER_ASC) unp_put_token(u, PA_KW_ASC);
        else if (o->direction == PA_ORDER_DESC) unp_put_token(u, PA_KW_DESC);
        else if (o->direction != 0) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        if (o->next != nullptr) unp_put_token(u, ',');
    }
}

void unp_order_by(pa_UnparseContext *u, const pa_OrderItem *items) {
    u->indent++;
    unp_put_token(u, PA_KW_ORDER);
    unp_put_token(u, PA_KW_BY);
    unp_order_items(u, items);
    u->indent--;
}

// Prints the parenthesised body used for WINDOW definitions: the name of a base window if present,
// then partition, order and frame, in the order the syntax requires.
void unp_window_spec(pa_UnparseContext *u, const pa_Window *w) {
    if (w == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_put_token(u, '(');
    if (w->name != nullptr) unp_put_identifier(u, w->name);
    // A part whose PA_WINDOW_NAMED flag is set is filled in on the node but left out of the text.
    // The same holds for the order and the frame below.
    if (w->partition_by != nullptr && !(w->flags & PA_WINDOW_NAMED_PARTITION)) {
        unp_put_token(u, PA_KW_PARTITION);
        unp_put_token(u, PA_KW_BY);
        unp_expression_list(u, w->partition_by);
    }
    if (w->order_by != nullptr && !(w->flags & PA_WINDOW_NAMED_ORDER)) {
        unp_put_token(u, PA_KW_ORDER);
        unp_put_token(u, PA_KW_BY);
        unp_order_items(u, w->order_by);
    }
    const pa_WindowFrame *f = w->frame;
    if (f != nullptr && !(w->flags & PA_WINDOW_NAMED_FRAME)) {
        unp_put_token(u, f->unit == 1 ? PA_KW_RANGE : PA_KW_ROWS);
        // The short form has a start only, as in ROWS UNBOUNDED PRECEDING; end_kind is then not
        // looked at. The exclusion below applies to both forms.
        if (f->single_bound) {
            frame_bound(u, f->start_kind, f->start_offset);
        } else {
            unp_put_token(u, PA_KW_BETWEEN);
            frame_bound(u, f->start_kind, f->start_offset);
            unp_put_token(u, PA_KW_AND);
            frame_bound(u, f->end_kind, f->end_offset);
        }
        switch (f->exclusion) {
        case 0: break;
        case 1: unp_put_token(u, PA_KW_EXCLUDE); unp_put_token(u, PA_KW_CURRENT); unp_put_token(u, PA_KW_ROW); break;
        case 2: unp_put_token(u, PA_KW_EXCLUDE); unp_put_token(u, PA_KW_GROUP); break;
        case 3: unp_put_token(u, PA_KW_EXCLUDE); unp_put_token(u, PA_KW_TIES); break;
        case 4: unp_put_token(u, PA_KW_EXCLUDE); unp_put_token(u, PA_KW_NO); unp_put_token(u, PA_KW_OTHERS); break;
        default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        }
    }
    unp_put_token(u, ')');
}

// Read only is tested first and so wins if both cursor flags are set; with neither, nothing is
// printed.
void unp_for_clause(pa_UnparseContext *u, const pa_ForClause *f) {
    if (f == nullptr) return;
    if (f->cursor_flags & PA_CURSOR_READ_ONLY) {
        unp_put_token(u, PA_KW_FOR);
        unp_put_token(u, PA_KW_READ);
        unp_put_token(u, PA_KW_ONLY);
        return;
    }
    if ((f->cursor_flags & PA_CURSOR_FOR_UPDATE) == 0) return;
    unp_put_token(u, PA_KW_FOR);
    unp_put_token(u, PA_KW_UPDATE);
    // A column list ends the clause, so the BY part is printed only for FOR UPDATE without
    // columns.
    if (f->columns != nullptr) {
        unp_put_token(u, PA_KW_OF);
        for (const pa_List *l = f->columns; l != nullptr; l = l->next) {
            unp_put_identifier(u, static_cast<const char *>(l->item));
            if (l->next != nullptr) unp_put_token(u, ',');
        }
        return;
    }
    // Both bits together are written BY VALUES, one alone BY LOCK or BY TIMESTAMP, and with
    // neither the clause stays FOR UPDATE.
    bool lock = (f->cursor_flags & PA_CURSOR_LOCK_BIT) != 0, stamp = (f->cursor_flags & PA_CURSOR_TIMESTAMP_BIT) != 0;
    if (lock || stamp) unp_put_token(u, PA_KW_BY);
    if (lock && stamp) unp_put_token(u, PA_KW_VALUES);
    else if (lock) unp_put_token(u, PA_KW_LOCK);
    else if (stamp) unp_put_token(u, PA_KW_TIMESTAMP);
}

void unp_option_clause(pa_UnparseContext *u, const pa_QueryOptions *o) {
    if (o == nullptr) return;
    unp_put_token(u, PA_KW_OPTION);
    unp_put_token(u, '(');
    unp_put_char(u, ' ');
    bool any = false;
    // Must be called just before each option's first token: it prints a comma for every call but
    // the first. any is captured by reference so that it carries over between calls.
    auto separate = [u, &any] {
        if (any) unp_put_token(u, ',');
        any = true;
    };
    if (o->plan != nullptr) {
        separate();
        unp_put_token(u, PA_KW_PLAN);
        unp_put_token(u, PA_KW_FROM);
        if (o->flags & PA_OPTION_PLAN_FROM_FILE) unp_put_token(u, PA_KW_FILE);
        unp_expression(u, o->plan);
    }
    if (o->matview != nullptr) {
        separate();
        unp_put_token(u, PA_KW_MATERIALIZED);
        unp_put_token(u, PA_KW_VIEW);
        unp_put_token(u, PA_KW_OPTIMIZATION);
        unp_put_string_literal(u, o->matview, strlen(o->matview));
    }
    if (o->flags & PA_OPTION_FORCE) {
        separate();
        unp_put_token(u, PA_KW_FORCE);
        unp_put_token(u, PA_KW_OPTIMIZATION);
    }
    for (const pa_List *l = o->settings; l != nullptr; l = l->next) {
        const pa_OptionSetting *s = static_cast<const pa_OptionSetting *>(l->item);
        // Skipping comes before separate(), so a null entry leaves no stray comma.
        if (s == nullptr) continue;
        separate();
        if (s->user != nullptr) {
            unp_put_identifier(u, s->user);
            unp_put_token(u, '.');
        }
        unp_put_identifier(u, s->name);
        unp_put_token(u, 127);
        unp_expression(u, s->value);
    }
    unp_put_char(u, ' ');
    unp_put_token(u, ')');
}

// ---- INSERT, UPDATE and DELETE ------------------------------------------------

namespace {

// What UPDATE and DELETE end with: the FROM list, WHERE CURRENT OF the
// cursor or the WHERE walk, ORDER BY.
void dml_tail(pa_UnparseContext *u, const pa_Block *n, const pa_Node *from, const char *cursor) {
    // Callers pass null for from when the FROM tree is only the target they have already printed.
    if (from != nullptr) {
        unp_put_token(u, PA_KW_FROM);
        unp_expression(u, from);
    }
    // A cursor name replaces the WHERE walk entirely, since the row is picked by the cursor's
    // position.
    if (cursor != nullptr) {
        unp_put_token(u, PA_KW_WHERE);
        unp_put_token(u, PA_KW_CURRENT);
        unp_put_token(u, PA_KW_OF);
        unp_put_identifier(u, cursor);
    } else {
        unp_where_of(u, PA_KW_WHERE, n);
    }
    if (n->order_by != nullptr) unp_order_by(u, pa_order_items(n->order_by));
}

// The statement heads (INSERT INTO, UPDATE, DELETE) are the driver's.
void insert_body(pa_UnparseContext *u, const pa_Insert *n) {
    if (n->table == nullptr || n->table->type != E_TABLE_NAME) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    // No owner lookup is made for the target, so the name prints with just the qualifiers the node
    // holds.
    unp_table_reference(u, static_cast<const pa_TableName *>(n->table), UNP_NO_STATEMENT);
    if (n->columns != nullptr) unp_paren_list(u, n->columns);
    switch (n->on_existing) {
    case PA_ON_EXISTING_NONE: break;
    case PA_ON_EXISTING_ERROR:
    case PA_ON_EXISTING_SKIP:
    case PA_ON_EXISTING_UPDATE:
    case PA_ON_EXISTING_UPDATE_DEFAULTS:
        unp_put_token(u, PA_KW_ON);
        unp_put_token(u, PA_KW_EXISTING);
        if (n->on_existing == PA_ON_EXISTING_ERROR) {
            unp_put_token(u, PA_KW_ERROR);
        } else if (n->on_existing == PA_ON_EXISTING_SKIP) {
            unp_put_token(u, PA_KW_SKIP);
        } else {
            // Both update kinds spell out the DEFAULTS setting: PA_ON_EXISTING_UPDATE prints
            // UPDATE DEFAULTS OFF, and PA_ON_EXISTING_UPDATE_DEFAULTS prints UPDATE DEFAULTS ON.
            unp_put_token(u, PA_KW_UPDATE);
            unp_put_token(u, PA_KW_DEFAULTS);
            unp_put_token(u, n->on_existing == PA_ON_EXISTING_UPDATE ? PA_KW_OFF : PA_KW_ON);
        }
        break;
    default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
    unp_load_options(u, static_cast<const pa_LoadOption *>(n->options));
    // A query takes precedence; the VALUES list is read only when there is none.
    if (n->query != nullptr) {
        unp_query(u, n->query);
    } else {
        unp_put_token(u, PA_KW_VALUES);
        unp_paren_list(u, n->values);
    }
}

// condition must not be null, because its line is read before anything is printed. The callers
// test for that.
void keyword_condition(pa_UnparseContext *u, int token, const pa_Node *condition) {
    unp_goto_line(u, condition->line);
    unp_put_token(u, token);
    unp_search_condition(u, condition);
}

// PUBLICATION name, then the old and new conditions and SUBSCRIBE BY
// expressions that are present.
void publication_clause(pa_UnparseContext *u, const pa_PublicationClause *p) {
    if (p->publication == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_put_token(u, PA_KW_PUBLICATION);
    unp_object_name(u, p->publication, UNP_NO_STATEMENT);
    // NEW is printed here, as the link from the old condition to the new one: conditions a and b
    // give OLD WHERE a NEW WHERE b, while b alone gives just WHERE b.
    if (p->old_where != nullptr) {
        unp_put_token(u, PA_KW_OLD);
        keyword_condition(u, PA_KW_WHERE, p->old_where);
        unp_put_token(u, PA_KW_NEW);
    }
    if (p->new_where != nullptr) keyword_condition(u, PA_KW_WHERE, p->new_where);
    if (p->old_subscribe_by != nullptr) {
        unp_put_token(u, PA_KW_OLD);
        unp_put_token(u, PA_KW_SUBSCRIBE);
        unp_keyword_expression(u, PA_KW_BY, p->old_subscribe_by);
        unp_put_token(u, PA_KW_NEW);
    }
    if (p->new_subscribe_by != nullptr) {
        unp_put_token(u, PA_KW_SUBSCRIBE);
        unp_keyword_expression(u, PA_KW_BY, p->new_subscribe_by);
    }
}

void update_body(pa_UnparseContext *u, const pa_Update *n) {
    row_limit(u, n->row_limit);
    unp_expression(u, n->table);
    if (n->set_items != nullptr) unp_put_token(u, PA_KW_SET);
    for (const pa_SetItem *item = pa_set_items(n->set_items); item != nullptr; item = item->next) {
        // An item without a target prints its value alone, with no sign before it.
        if (item->target != nullptr) {
            unp_expression(u, item->target);
            unp_put_token(u, 127);
        }
        unp_expression(u, item->value);
        if (item->next != nullptr) unp_put_token(u, ',');
    }
    if (n->publication != nullptr) publication_clause(u, static_cast<const pa_PublicationClause *>(n->publication));
    if (n->verify_columns != nullptr) {
        unp_put_token(u, PA_KW_VERIFY);
        unp_paren_list(u, n->verify_columns);
        // The break follows the VERIFY column list, so the VALUES list that goes with it starts on
        // a new line.
        unp_line_break(u);
    }
    if (n->verify_values != nullptr) {
        unp_put_token(u, PA_KW_VALUES);
        unp_paren_list(u, n->verify_values);
    }
    // A FROM tree that is the target alone is no FROM clause of its own.
    dml_tail(u, n, n->from == n->table ? nullptr : n->from, n->cursor_name);
}

void delete_body(pa_UnparseContext *u, const pa_Delete *n) {
    row_limit(u, n->row_limit);
    // The target gets its own FROM, and dml_tail may add a second one for a join, as in DELETE
    // FROM t FROM t, u. When both pointers are the same node the second is left out.
    if (n->table != nullptr) {
        unp_put_token(u, PA_KW_FROM);
        unp_expression(u, n->table);
    }
    dml_tail(u, n, n->from == n->table ? nullptr : n->from, n->cursor_name);
}

}  // namespace

// Picks the body printer by node type; a null or unknown body is raised. Only the text after the
// statement head comes from here.
void unp_data_manipulation(pa_UnparseContext *u, const pa_Node *body) {
    if (body == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    switch (body->type) {
    case E_INSERT: insert_body(u, static_cast<const pa_Insert *>(body)); return;
    case E_UPDATE: update_body(u, static_cast<const pa_Update *>(body)); return;
    case E_DELETE: delete_body(u, static_cast<const pa_Delete *>(body)); return;
    default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
}

// ---- SET variable ----------------------------------------------------------------

const pa_Statement *unp_set_variable(pa_UnparseContext *u, const pa_Statement *s) {
    const pa_SetVar *v = static_cast<const pa_SetVar *>(s->record);
    // Only the second dialect has the SELECT form of assignment; in any other dialect the same
    // record prints as SET, one statement at a time.
    bool select_form = u->dialect == PA_DIALECT_SECOND && v->from_select;
    unp_put_token(u, select_form ? PA_KW_SELECT : PA_KW_SET);
    auto assignment = [u](const pa_SetVar *a) {
        unp_expression(u, a->variable);
        unp_put_token(u, '=');
        unp_expression(u, a->expr);
    };
    assignment(v);
    const pa_Statement *next = s->next;
    if (!select_form) return next;
    for (; next != nullptr && next->kind == PA_KIND_SET_VARIABLE && next->line == s->line; next = next->next) {
        const pa_SetVar *w = static_cast<const pa_SetVar *>(next->record);
        // Breaking off leaves next on the statement that does not fit, so it is returned and not
        // lost.
        if (w == nullptr || w->type != E_SET_VAR || !w->from_select) break;
        unp_put_token(u, ',');
        assignment(w);
    }
    // The first statement not yet printed. The caller has to go on from here and not from s->next,
    // or the merged assignments would print twice.
    return next;
}
