// Function calls as annotation meets them, in this order: conformance
// flagging; the arguments (correlation names bound to table references for
// the row-id functions, otherwise annotated as expressions); the owning
// block of an aggregate (its own block, or the enclosing block when every
// argument refers to that block only); the window definition (appended
// to the owning block's WINDOW list, a named window merged into it, the
// window rules checked, its ORDER BY, PARTITION BY and bounds annotated);
// then the name: the built-in registry's class, a user function's owner
// and its EXECUTE check, the FOR XML expansion of forxml(mode), and method
// calls on values.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "engine/builtins/function_registry.h"
#include "engine/semantic/node_utils.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/procedure_owner.h"
#include "engine/parser/query_records.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"
#include "engine/values/user_def.h"
#include "utils/etc/collation.h"

namespace {

// Message numbers of the conformance flagger's texts.
enum : uint32_t { MSG_FLAG_FUNCTION = 14946, MSG_FLAG_FOR_XML = 14847 };

// A member chain whose qualifier named a user: the call names that user's
// function, not a method of a value.
enum : uint8_t {
    SEM_MEMBER_PATH = 0x01,  // a chain of names that may stand for a column
    // Set by bind_member_name once it has recognised the qualifier and cleared the target. When
    // the same call is annotated again, the flag makes that function return at once instead of
    // annotating the chain as a value.
    SEM_MEMBER_OWNER_QUALIFIED = 0x04,
};

// The FOR XML modes in the low bits of forxml's argument.
enum : int32_t { XML_MODE_RAW = 1, XML_MODE_AUTO = 2, XML_MODE_EXPLICIT = 4 };

// Answers null when the call is named by something other than a plain column reference, such as a
// member chain, and also for a reference without a name. Callers have to handle null or use
// call_text.
const char *call_name(const pa_Call *call) {
    const pa_Node *n = call->name;
    if (n != nullptr && n->type == E_COLUMN) return static_cast<const pa_ColumnRef *>(n)->name;
    return nullptr;
}

// For message inserts: a call without a plain name gives an empty string, never a null pointer.
const char *call_text(const pa_Call *call) {
    const char *s = call_name(call);
    return s != nullptr ? s : "";
}

// The star argument is held as a column reference whose name is null, so it has to be recognised
// before anything tries to resolve it as a column.
bool is_star(const pa_Node *n) {
    return n != nullptr && n->type == E_COLUMN && static_cast<const pa_ColumnRef *>(n)->name == nullptr;
}

// A null name matches nothing, not even another null. Names compare by the context's identifier
// collation when there is one, and otherwise without regard to case.
bool same_name(const AnnotationContext *c, const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    if (c->idCompare != nullptr) return c->idCompare->Compare(a, b) == 0;
    return strcasecmp(a, b) == 0;
}

// Reads a flag that AnnotateFunctionCall may set just before the arguments are annotated; asking
// earlier can give the wrong answer for a built-in aggregate.
bool is_aggregate(const pa_Call *call) { return (call->call_flags & PA_CALL_AGGREGATE) != 0; }

// An aggregate's own level, for ContainsAggregate: subqueries not entered.
int contains_walk(AnnotationContext *c, pa_Node *n) {
    if (n == nullptr) return 0;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(n);
        // An aggregate marked as belonging to the enclosing block is no aggregate of this level.
        // It does not end the search, though: its arguments are still walked below.
        if ((call->call_flags & PA_CALL_AGGREGATE) != 0 && (call->call_flags & PA_CALL_OUTER_AGGREGATE) == 0) return 1;
        if (call->function_id == 0 && call->function_class == 3) return 1;
        // Only the arguments are searched; an aggregate inside the call's window definition is not
        // found here.
        for (pa_List *l = call->args; l != nullptr; l = l->next)
            if (contains_walk(c, static_cast<pa_Node *>(l->item))) return 1;
        return 0;
    }
    case PA_CLASS_LEAF:
        if (n->type == E_ALIAS_REF) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            // The counter lives in the shared context and bounds chains of aliases that refer to
            // each other, such as x defined over y and y over x. Twenty nested references pass and
            // the twenty-first raises the error. Each way out takes its own step back, so two
            // aliases side by side do not add up.
            if (++c->aliasDepth > 20) {
                err_raise1(SEM_ERR_ALIAS_DEPTH, r->name != nullptr ? r->name : "");
                c->aliasDepth--;
                // The answer here is the same 0 as for "no aggregate found", so only the pending
                // error tells a caller that the walk was cut short.
                return 0;
            }
            // A reference that has not been tied to an alias node yet counts as holding no
            // aggregate.
            int found = r->target != nullptr && r->target->type == E_ALIAS
                            ? contains_walk(c, static_cast<pa_Alias *>(r->target)->expr)
                            : 0;
            c->aliasDepth--;
            return found;
        }
        return 0;
    case PA_CLASS_UNARY: return contains_walk(c, static_cast<pa_Unary *>(n)->operand);
    case PA_CLASS_BINARY:
        // The right side is walked only when the left holds no aggregate; one hit is enough for
        // the answer.
        return contains_walk(c, static_cast<pa_Binary *>(n)->left) || contains_walk(c, static_cast<pa_Binary *>(n)->right);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return contains_walk(c, t->first) || contains_walk(c, t->second) || contains_walk(c, t->third);
    }
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(n);
        if (contains_walk(c, in->operand)) return 1;
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (contains_walk(c, static_cast<pa_Node *>(l->item))) return 1;
        return 0;
    }
    case PA_CLASS_CAST: return contains_walk(c, static_cast<pa_Cast *>(n)->operand);
    case PA_CLASS_ALIAS: return contains_walk(c, static_cast<pa_Alias *>(n)->expr);
    default: return 0;
    }
}

// Step 2: the arguments, and an aggregate's owning block.
bool annotate_arguments(AnnotationContext *c, pa_Call *call) {
    // For these functions a name such as t in f(t) means a table of the FROM clause, not a column,
    // so it must not reach AnnotateExpr. Every argument has to be a named column reference; a star
    // fails too, because its name is null.
    if ((call->call_flags & PA_CALL_CORRELATION_ARGS) != 0) {
        for (pa_List *l = call->args; l != nullptr; l = l->next) {
            pa_Node *arg = static_cast<pa_Node *>(l->item);
            if (arg == nullptr || arg->type != E_COLUMN || static_cast<pa_ColumnRef *>(arg)->name == nullptr) {
                err_raise1(SEM_ERR_EXPRESSION, call_text(call));
                return false;
            }
            pa_Node *r = ResolveTableNameArgument(c, static_cast<pa_ColumnRef *>(arg));
            if (r == nullptr) return false;
            // The table reference takes the column node's place in the same cell, so the length
            // and order of the argument list stay as written.
            l->item = r;
        }
        return true;
    }
    for (pa_List *l = call->args; l != nullptr; l = l->next) {
        pa_Node *arg = static_cast<pa_Node *>(l->item);
        // The star names no column to resolve, so it stays in the list as the parser left it.
        if (is_star(arg)) continue;
        pa_Node *r = AnnotateExpr(c, arg);
        if (r == nullptr) return false;
        // Annotation may answer a different node than it was given, so the result has to be stored
        // back; keeping the old pointer would leave an unannotated node in the call.
        l->item = r;
    }
    if (!is_aggregate(call)) return true;
    // The alias counter is shared by all walks over this context, so it starts from zero before
    // the level of this aggregate is worked out.
    c->aliasDepth = 0;
    const int outer = AggregateOwnerLevel(c, call);
    // The level alone does not report a failure, so the pending error is tested before the level
    // is used.
    if (err_pending()) return false;
    // The flag is written both ways, so a mark left from an earlier annotation of the same call
    // cannot survive when the aggregate now belongs to its own block.
    if (outer == 1) call->call_flags |= PA_CALL_OUTER_AGGREGATE;
    else call->call_flags &= uint8_t(~PA_CALL_OUTER_AGGREGATE);
    // Even an aggregate owned by the enclosing block must be written inside a SELECT block. With
    // no current block, or with one of another type, the call is refused.
    if (c->currentBlock == nullptr || c->currentBlock->type != E_SELECT) {
        err_raise(SEM_ERR_AGGREGATE_MISPLACED);
        return false;
    }
    pa_Select *s = static_cast<pa_Select *>(c->currentBlock);
    // The current block only notes that it holds an outer aggregate. It is not marked as
    // aggregating itself, owner_block is not set here, and the restrictions tested below do not
    // apply.
    if (outer == 1) {
        s->group_flags |= SEM_GROUP_OUTER_AGG;
        return true;
    }
    s->group_flags |= SEM_GROUP_AGGREGATE;
    call->owner_block = s;
    // A block with either of these marks accepts no aggregate of its own. The test comes after the
    // outer case has returned, so an aggregate of the enclosing block may still appear here.
    if ((s->group_flags & (SEM_GROUP_NO_AGG_1 | SEM_GROUP_NO_AGG_2)) != 0) {
        err_raise(SEM_ERR_AGGREGATE_MISPLACED);
        return false;
    }
    return true;
}

// Finds a definition of the block's WINDOW list by name, the first match winning, and answers null
// when there is none. The unnamed entries that annotate_window appends are passed over because
// their alias name is null.
const pa_Window *named_window(AnnotationContext *c, pa_Select *block, const char *name) {
    for (pa_List *l = block->window_list; l != nullptr; l = l->next) {
        const pa_Node *w = static_cast<const pa_Node *>(l->item);
        if (w == nullptr || w->type != E_ALIAS) continue;
        const pa_Alias *a = static_cast<const pa_Alias *>(w);
        if (a->alias_name != nullptr && same_name(c, a->alias_name, name)) return pa_window_of_definition(w);
    }
    return nullptr;
}

size_t order_count(const pa_OrderItem *o) {
    size_t n = 0;
    for (; o != nullptr; o = o->next) n++;
    return n;
}

// Annotates one window expression in its slot; it must not refer to an
// enclosing block (aggregate level 3 or 4).
bool window_expr(AnnotationContext *c, pa_Call *call, pa_Node **slot) {
    // An empty slot is valid: a frame bound may have no offset expression. The annotated node is
    // written back through the slot before it is checked.
    if (*slot == nullptr) return true;
    pa_Node *r = AnnotateExpr(c, *slot);
    if (r == nullptr) return false;
    *slot = r;
    c->aliasDepth = 0;
    // The check looks at the annotated expression, whose references are bound by now, not at the
    // tree as parsed.
    return CheckAggregateArgument(c, call, r) != 0;
}

// Step 3: the window definition.
bool annotate_window(AnnotationContext *c, pa_Call *call) {
    // Works in a fixed order: register the definition, merge the named window, check the rules,
    // then annotate. The rules therefore see parts that came from the named window, and the
    // expressions are annotated only once the definition is complete.
    pa_Window *w = call->window;
    // An aggregate of its own block had owner_block set by annotate_arguments; a call without an
    // owner belongs to the current block.
    pa_Node *owner = call->owner_block != nullptr ? call->owner_block : c->currentBlock;
    if (owner == nullptr || owner->type != E_SELECT) {
        err_raise1(SEM_ERR_EXPRESSION, call_text(call));
        return false;
    }
    pa_Select *block = static_cast<pa_Select *>(owner);
    call->owner_block = block;
    // The definition joins the block's WINDOW list as an unnamed entry.
    pa_Alias *entry = static_cast<pa_Alias *>(pa_node_new(c->heap, E_ALIAS, call->line));
    // The cast stores the window itself in a field typed as an expression, so a walk of the WINDOW
    // list must know that an entry's expr is a window definition.
    entry->expr = reinterpret_cast<pa_Node *>(w);
    // Without a name the entry can never be found by named_window, so one call's definition cannot
    // be picked up by another call's OVER clause.
    entry->alias_name = nullptr;
    block->window_list = pa_list_append_one(block->window_list, pa_list_cell(c->heap, entry, 0));

    const bool reannotate = c->options != nullptr && c->options->reannotate;
    // The merge writes into w and leaves its name in place. Merging again on reannotation would
    // find the PARTITION BY copied the first time and raise the partition error for a valid
    // statement.
    if (w->name != nullptr && !reannotate) {
        const pa_Window *named = named_window(c, block, w->name);
        if (named == nullptr) {
            err_raise1(SEM_ERR_WINDOW_UNKNOWN, w->name);
            return false;
        }
        // The named window's parts are copied, so that each call annotates
        // its own expressions.
        pa_Window *copy = CopyWindowSpec(c, named);
        // OVER w takes all three parts from the named window, frame included, and the flags record
        // that each part was inherited rather than written at the call.
        if ((w->flags & PA_WINDOW_NAME_ONLY) != 0) {
            w->partition_by = copy->partition_by;
            w->order_by = copy->order_by;
            w->frame = copy->frame;
            w->flags |= PA_WINDOW_NAMED_PARTITION | PA_WINDOW_NAMED_ORDER | PA_WINDOW_NAMED_FRAME;
        } else {
            // OVER (w ...) may extend the named window but not repartition it. With w defined as
            // PARTITION BY a, the clause OVER (w ORDER BY b) ends up partitioned by a and ordered
            // by b, whereas OVER (w PARTITION BY b) is an error.
            if (w->partition_by != nullptr) {
                err_raise1(SEM_ERR_WINDOW_PARTITION, w->name);
                return false;
            }
            w->partition_by = copy->partition_by;
            w->flags |= PA_WINDOW_NAMED_PARTITION;
            // The order may come from one side only: the call can add an ORDER BY when the named
            // window has none, but it cannot replace one.
            if (named->order_by != nullptr) {
                if (w->order_by != nullptr) {
                    err_raise1(SEM_ERR_WINDOW_ORDER, w->name);
                    return false;
                }
                w->order_by = copy->order_by;
                w->flags |= PA_WINDOW_NAMED_ORDER;
            }
            // A named window with a frame can be used only as the bare OVER w; in the extended
            // form it is refused even when the call writes no frame of its own.
            if (named->frame != nullptr) {
                err_raise1(SEM_ERR_WINDOW_FRAME, w->name);
                return false;
            }
        }
    }
    if ((w->flags & PA_WINDOW_RANKING) != 0) {
        // Tested after the merge, so an ORDER BY inherited from a named window satisfies the rule.
        if (w->order_by == nullptr) {
            err_raise(SEM_ERR_WINDOW_NEEDS_ORDER);
            return false;
        }
        if (w->frame != nullptr) {
            err_raise1(SEM_ERR_WINDOW_FRAME, call_text(call));
            return false;
        }
    } else if (w->frame != nullptr && w->frame->unit == 1) {
        if (w->order_by == nullptr) {
            err_raise(SEM_ERR_WINDOW_NEEDS_ORDER);
            return false;
        }
        // A frame of unit 1 needs exactly one ORDER BY item. None at all was refused just above
        // with its own message; two or more are refused here.
        if (order_count(w->order_by) != 1) {
            err_raise(SEM_ERR_WINDOW_RANGE_ORDER);
            return false;
        }
    }
    // A window marked as the ordering of an ordered aggregate may take a DISTINCT argument; with a
    // window that lacks the mark, a DISTINCT argument is refused.
    if ((w->flags & PA_WINDOW_ORDERED_AGGREGATE) == 0) {
        for (pa_List *l = call->args; l != nullptr; l = l->next) {
            const pa_Node *arg = static_cast<const pa_Node *>(l->item);
            if (arg != nullptr && arg->type == E_DISTINCT_ARG) {
                err_raise1(SEM_ERR_NOT_SUPPORTED, "DISTINCT window functions");
                return false;
            }
        }
    }
    // The address of each item's expression is passed, so window_expr replaces the expression
    // inside the ORDER BY item itself.
    for (pa_OrderItem *o = w->order_by; o != nullptr; o = o->next)
        if (!window_expr(c, call, &o->expr)) return false;
    for (pa_List *l = w->partition_by; l != nullptr; l = l->next) {
        // List cells hold untyped items, so the expression goes through a typed local and is
        // stored back only after it has passed the check.
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (!window_expr(c, call, &item)) return false;
        l->item = item;
    }
    if (w->frame != nullptr) {
        if (!window_expr(c, call, &w->frame->start_offset)) return false;
        if (!window_expr(c, call, &w->frame->end_offset)) return false;
    }
    // Catches an error left pending by a step that still reported success, before the argument
    // level is worked out.
    if (err_pending()) return false;
    // annotate_arguments works out the level for aggregates only. For other window functions it is
    // done here, just for the errors it may raise; the level itself is not used.
    if (!is_aggregate(call) && call->args != nullptr) {
        c->aliasDepth = 0;
        AggregateOwnerLevel(c, call);
        if (err_pending()) return false;
    }
    return true;
}

// A string constant of the statement heap, typed.
pa_Node *make_string(AnnotationContext *c, const char *text, int line) {
    // Null text gives an empty string constant. The node is allocated as header, text and one
    // closing zero byte, and the memset below supplies that zero.
    const size_t n = text != nullptr ? strlen(text) : 0;
    const size_t bytes = PA_CONSTANT_TEXT_OFFSET + n + 1;
    auto *k = static_cast<pa_Constant *>(heap_alloc(c->heap, PA_TAG_TEXT_LEAF, bytes));
    memset(k, 0, bytes);
    k->type = E_STRING;
    k->line = int16_t(line);
    // The length field has 16 bits, so the text has to stay below 65536 bytes.
    k->text_len = uint16_t(n);
    k->text_flags = PA_TEXT_NOT_SHARED;
    if (n != 0) memcpy(k->text, text, n);
    return k;
}

// A call of the function named so, without arguments.
pa_Call *make_call(AnnotationContext *c, const char *name, int line) { return MakeNamedCall(c, name, line); }

// Inserts the annotated node after the list position; the new position.
pa_List *insert_after(AnnotationContext *c, pa_List **head, pa_List *at, pa_Node *node) {
    pa_List *cell = pa_list_cell(c->heap, node, 0);
    // Without a position the node becomes the first of the list. Otherwise it goes right behind
    // the position, and because the new cell is returned, repeated calls keep their order.
    if (at == nullptr) {
        cell->next = *head;
        *head = cell;
    } else {
        cell->next = at->next;
        at->next = cell;
    }
    return cell;
}

// The correlation name wins over the table name, as in SQL, where a table given a correlation name
// is referred to by it.
const char *ref_name(const pa_TableName *t) { return t->correlation != nullptr ? t->correlation : t->table_name; }

// The FOR XML expansion of forxml(mode): the derived table's columns and
// their names become forxml's arguments, with a table separator before
// the columns of each table in AUTO mode.
bool expand_for_xml(AnnotationContext *c, pa_Call *call) {
    if ((c->flags & SEM_FLAG_FLAGGER) != 0) {
        err_raise_with_message(SEM_ERR_FLAGGER, "for xml", MSG_FLAG_FOR_XML);
        return false;
    }
    // Keeps an error that a deeper call has already raised and adds the general expression error
    // only when there is none, so the more exact message reaches the user.
    auto fail = [&] {
        if (!err_pending()) err_raise1(SEM_ERR_EXPRESSION, call_text(call));
        return false;
    };
    pa_Node *mode_node = call->args != nullptr ? static_cast<pa_Node *>(call->args->item) : nullptr;
    // The mode decides the shape of the argument list during annotation, so it must be an integer
    // literal; a variable or an expression is refused.
    if (mode_node == nullptr || mode_node->type != E_INTEGER) return fail();
    if (call->args->next != nullptr) return true;  // expanded before
    const int32_t mode = static_cast<pa_IntegerLeaf *>(mode_node)->value;
    if (c->currentBlock == nullptr || c->currentBlock->type != E_SELECT) return fail();
    pa_Select *outer = static_cast<pa_Select *>(c->currentBlock);
    // Looks for the derived table under the SELECT block, passing through a grouping node if one
    // lies between. Any other shape, such as a join or a base table, ends in an error.
    pa_Node *from = outer->input;
    if (from != nullptr && from->type == E_GROUP) from = static_cast<pa_Group *>(from)->input;
    if (from == nullptr || from->type != E_FROM_ITEM) return fail();
    pa_Node *table = static_cast<pa_FromItem *>(from)->table;
    if (table == nullptr || table->type != E_TABLE_NAME) return fail();
    pa_TableName *xmltab = static_cast<pa_TableName *>(table);
    if (xmltab->derived_query == nullptr) return fail();
    pa_Select *body = FirstSelectBlock(xmltab->derived_query);
    if (body == nullptr) return fail();

    const bool autoMode = (mode & XML_MODE_AUTO) != 0;
    pa_List *at = call->args;
    pa_TableName *current = nullptr;
    if (autoMode) {
        // Finds the table that heads the output: that of the first select item whose columns all
        // come from one table. Items before it that are made of constants do not delay the first
        // separator.
        for (pa_List *l = body->select_list; l != nullptr && current == nullptr; l = l->next) {
            pa_TableName *t = nullptr;
            // When an item mixes two tables the answer is not 1, yet t may already hold the first
            // table met, so it is cleared before use.
            if (SingleTableOfExpr(static_cast<pa_Node *>(l->item), body, &t) != 1) t = nullptr;
            current = t;
        }
        // No item stands on a single table, as with a select list of constants only; the first
        // table of the derived query then heads the output.
        if (current == nullptr) {
            if (outer->table_refs == nullptr || body->table_refs == nullptr) return fail();
            current = static_cast<pa_TableName *>(body->table_refs->item);
        }
        at = AppendForXmlSeparator(c, at, current);
        if (at == nullptr) return fail();
    }
    // The derived table's column names and the select items advance in step. Too few names fail
    // inside the loop and left-over names fail after it.
    pa_List *names = xmltab->column_names;
    for (pa_List *l = body->select_list; l != nullptr; l = l->next, names = names->next) {
        if (names == nullptr) return fail();
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (autoMode) {
            pa_TableName *t = nullptr;
            // A new separator is written only when the table changes; items on no table or on
            // several stay under the current one. For a.x, a.y, b.z the arguments become the mode,
            // 'a', forxml_sep(), 'x', x, 'y', y, 'b', forxml_sep(), 'z', z.
            if (SingleTableOfExpr(item, body, &t) == 1 && t != current) {
                current = t;
                at = AppendForXmlSeparator(c, at, current);
                if (at == nullptr) return fail();
            }
        }
        // The item's own name is preferred as the label; an expression without one takes the name
        // of the derived table's column.
        const char *label = ExprName(c, item);
        pa_Node *text = make_string(c, label != nullptr ? label : static_cast<const char *>(names->item), call->line);
        pa_Node *r = AnnotateExpr(c, text);
        if (r == nullptr) return fail();
        at = insert_after(c, &call->args, at, r);
        pa_ColumnRef *col = static_cast<pa_ColumnRef *>(pa_node_new(c->heap, E_COLUMN, call->line));
        // The value is read from the derived table, not from the select item, so the column is
        // qualified with the derived table's name and resolved in the outer block.
        col->qualifier = sem_copy_name(c, ref_name(xmltab));
        col->name = sem_copy_name(c, static_cast<const char *>(names->item));
        r = AnnotateExpr(c, col);
        if (r == nullptr) return fail();
        at = insert_after(c, &call->args, at, r);
    }
    // Both lists must end together, and the last inserted cell must also be the last argument.
    if (names != nullptr || at->next != nullptr) return fail();
    return true;
}

// The user function's owner (deferred names), and its EXECUTE right.
bool bind_user_function(AnnotationContext *c, pa_Call *call, pa_ColumnRef *name) {
    Connection *conn = c->connection;
    // Only an unqualified name is completed, and only for a connection with a real user: the id is
    // signed and is tested before the cast to unsigned below.
    if (c->options != nullptr && c->options->deferredNames && name->qualifier == nullptr && conn != nullptr &&
        conn->user_id >= 0) {
        if (char *owner = cat_procedure_owner_name(uint32_t(conn->user_id), nullptr, name->name, c->heap))
            name->qualifier = owner;
    }
    // Without a connection or a database there is no catalog to ask, so the name is accepted with
    // no permission check.
    if (conn == nullptr || conn->database == nullptr) return true;
    ORVACatalogSupport *services = cat_catalog_services(conn->database);
    const a_catalog_support_hooks &hooks = services->Hooks();
    // Both lookups below take one text, "owner.name" when a qualifier is known and the bare name
    // otherwise.
    std::string full = name->qualifier != nullptr ? std::string(name->qualifier) + "." + name->name : name->name;
    // The hooks are used only as a pair: finding the procedure is of no use without the means to
    // check it, so if either is missing the catalog's own lookup decides.
    if (hooks.resolve_procedure == nullptr || hooks.may_execute == nullptr) {
        // The catalog's own procedures: EXECUTE by the catalog's grants. A
        // name no procedure has is left to execution.
        uint32_t proc_id = 0;
        int32_t creator = -1;
        // "Not found" is success as long as no error is pending; the call goes on with an
        // unchecked name.
        if (!services->FindProcedureIdentity(full.c_str(), &proc_id, &creator)) return !err_pending();
        return priv_check_execute(c, full.c_str(), proc_id, creator) != 0;
    }
    a_procedure_shape shape;
    void *handle = nullptr;
    // The same rule as for the catalog: an unknown procedure passes, while an error raised during
    // the lookup fails the call.
    if (!hooks.resolve_procedure(full.c_str(), &shape, &handle)) return !err_pending();
    const bool ok = hooks.may_execute(handle);
    // The handle is given back on both outcomes, before the refusal is reported, so every
    // successful lookup is paired with one release.
    if (hooks.release_procedure != nullptr) hooks.release_procedure(handle);
    if (!ok && !err_pending()) err_raise_permission(MSG_PERMISSION_EXECUTE, full.c_str());
    return ok;
}

// Step 4 for a member chain: an owner-qualified function name, or a method
// call on a value.
bool bind_member_name(AnnotationContext *c, pa_Call *call) {
    pa_Member *m = static_cast<pa_Member *>(call->name);
    if ((m->member_flags & SEM_MEMBER_OWNER_QUALIFIED) != 0) return true;
    if (m->target != nullptr && m->target->type == E_COLUMN) {
        pa_ColumnRef *t = static_cast<pa_ColumnRef *>(m->target);
        if (t->qualifier != nullptr) {
            // For a chain such as u.f, a qualifier that names a user makes the call a function of
            // that user. Only the user's existence matters, so the reference is released at once.
            // Clearing the target keeps the column reading from being used later.
            if (UserDef *u = user_find_by_name(t->qualifier)) {
                u->Release();
                m->member_flags |= SEM_MEMBER_OWNER_QUALIFIED;
                m->target = nullptr;
                return true;
            }
        }
    }
    // Not an owner's function, so the chain is tried as a value with a method. A failure here is
    // not final: the code below replaces most errors with one that fits a call.
    pa_Node *r = AnnotateExpr(c, m);
    if (r != nullptr) {
        // A chain of plain names whose head is a value but that no column
        // stands for (no target): the last name is no method of it.
        if ((m->member_flags & SEM_MEMBER_PATH) != 0 && m->member != nullptr && m->target == nullptr) {
            const pa_Node *part = m->member;
            const char *text = part->type == E_COLUMN ? static_cast<const pa_ColumnRef *>(part)->name
                               : part->type == E_IDENT ? static_cast<const pa_Constant *>(part)->text
                                                       : nullptr;
            err_raise1(SEM_ERR_EXPRESSION, text != nullptr ? text : "");
            return false;
        }
        return true;
    }
    // This message already says what is wrong and is kept. Other errors are cleared, because they
    // speak of a missing column while the user wrote a call.
    if (err_current_index() == SEM_ERR_NOT_SUPPORTED) return false;
    err_clear();
    if ((call->call_flags & PA_CALL_WITH_NEW) != 0) {
        RaiseWithMemberText(m, SEM_ERR_NO_CLASS);
        return false;
    }
    // A chain of plain names (the path flag, the column-reference mark the
    // expression annotation follows too) names no function: 359 with the
    // whole dotted name.
    if ((m->member_flags & SEM_MEMBER_PATH) != 0) {
        RaiseWithMemberText(m, SEM_ERR_NO_PATH);
        return false;
    }
    // Walks to the leftmost part of the chain: for a.b.c() that is a. If it is a plain name, it is
    // reported as an unknown user.
    const pa_Node *head = m->object;
    while (head != nullptr && head->type == E_MEMBER) head = static_cast<const pa_Member *>(head)->object;
    const char *qualifier = head != nullptr && head->type == E_COLUMN ? static_cast<const pa_ColumnRef *>(head)->name
                                                                     : nullptr;
    if (qualifier != nullptr) err_raise1(SEM_ERR_UNKNOWN_USER, qualifier);
    else RaiseWithMemberText(m, SEM_ERR_NO_CLASS);
    return false;
}

}  // namespace

// Does not reset the alias counter and needs no reset after it, since each alias step undoes its
// own count. The answer is 0 also when the alias nesting error was raised, so callers should look
// for a pending error.
int ContainsAggregate(AnnotationContext *context, pa_Node *expression) { return contains_walk(context, expression); }

// Answers the same call node, edited in place, or null with an error raised. The steps depend on
// each other: the aggregate flag steers the arguments, the arguments fix the owner block, and the
// window definition is registered in that block.
pa_Node *AnnotateFunctionCall(AnnotationContext *context, pa_Call *call) {
    AnnotationContext *c = context;
    // 1. Conformance flagging.
    if ((c->flags & SEM_FLAG_FLAGGER) != 0 &&
        ((call->call_flags2 & 0x04) != 0 ||
         ((call->call_flags2 & 0x08) != 0 && (c->flags & SEM_FLAG_FLAGGER_STRICT) != 0))) {
        err_raise_with_message(SEM_ERR_FLAGGER, call_text(call), MSG_FLAG_FUNCTION);
        return nullptr;
    }
    const char *name = call_name(call);
    // Only calls parsed as built-in functions are looked up, so a user function that shares an
    // aggregate's name is not taken for one.
    const blt_FunctionInfo *info = name != nullptr && call->type == E_FUNC ? builtin_describe(name) : nullptr;
    // An aggregate with an ordinary OVER clause works as a window function and does not make its
    // block an aggregating one. It stays an aggregate when its window is only the ordering of an
    // ordered aggregate or a WITHIN GROUP clause.
    if (info != nullptr && (info->flags & BLT_FN_AGGREGATE) != 0 &&
        (call->window == nullptr || (call->window->flags & (PA_WINDOW_ORDERED_AGGREGATE | PA_WINDOW_WITHIN_GROUP)) != 0))
        call->call_flags |= PA_CALL_AGGREGATE;
    // 2. Arguments and the owning block of an aggregate.
    if (!annotate_arguments(c, call)) return nullptr;
    // 3. The window definition.
    if (call->window != nullptr && !annotate_window(c, call)) return nullptr;
    // 4. The name.
    pa_Node *n = call->name;
    if (n != nullptr && n->type == E_COLUMN) {
        pa_ColumnRef *id = static_cast<pa_ColumnRef *>(n);
        // NEW has to be followed by a class, and a single plain name never stands for one here.
        if ((call->call_flags & PA_CALL_WITH_NEW) != 0) {
            err_raise1(SEM_ERR_NO_CLASS, id->name != nullptr ? id->name : "");
            return nullptr;
        }
        // Binding comes before the forxml test because it may fill in the qualifier, and only an
        // unqualified forxml is expanded.
        if (call->type == E_USER_FUNC && id->name != nullptr && !bind_user_function(c, call, id)) return nullptr;
        if (id->qualifier == nullptr && id->name != nullptr && strcasecmp(id->name, "forxml") == 0 &&
            !expand_for_xml(c, call))
            return nullptr;
    } else if (n != nullptr && n->type == E_USER_FUNC) {
        pa_Node *r = AnnotateExpr(c, n);
        if (r == nullptr) return nullptr;
        call->name = r;
    } else if (n != nullptr && n->type == E_MEMBER) {
        if (!bind_member_name(c, call)) return nullptr;
    }
    // A last check for errors raised by a step that nevertheless answered success; a call is never
    // returned together with a pending error.
    if (err_pending()) return nullptr;
    return call;
}

// Adds two arguments behind the position, the table's name as a string and then a forxml_sep()
// call, and answers the second cell so the caller can go on from there. Null means that annotating
// one of the two failed.
pa_List *AppendForXmlSeparator(AnnotationContext *context, pa_List *position, pa_TableName *ref) {
    // The list position is a cell of some call's argument list: the new
    // cells go right after it.
    pa_Node *text = AnnotateExpr(context, make_string(context, ref_name(ref), ref->line));
    if (text == nullptr) return nullptr;
    pa_List *cell = pa_list_cell(context->heap, text, 0);
    cell->next = position->next;
    position->next = cell;
    pa_Node *sep = AnnotateExpr(context, make_call(context, "forxml_sep", ref->line));
    if (sep == nullptr) return nullptr;
    pa_List *after = pa_list_cell(context->heap, sep, 0);
    after->next = cell->next;
    cell->next = after;
    return after;
}

namespace {

int single_table(pa_Node *n, pa_Select *block, pa_TableName **out);

// Combines the answers of a list: 99 as soon as one item fails, 1 if at least one item named the
// table, 0 if none did. All items share out, which is how a second table in a later item is
// noticed.
int single_table_list(pa_List *l, pa_Select *block, pa_TableName **out) {
    int answer = 0;
    for (; l != nullptr; l = l->next) {
        int r = single_table(static_cast<pa_Node *>(l->item), block, out);
        if (r == 99) return 99;
        if (r == 1) answer = 1;
    }
    return answer;
}

// Answers 1 when the expression's columns come from one table of the block, 0 when it has no such
// column, and 99 when there are two tables, a subquery or too little stack. The table found so far
// is carried in out, which must be null at the start.
int single_table(pa_Node *n, pa_Select *block, pa_TableName **out) {
    if (n == nullptr) return 0;
    // Too little stack is reported as "no single table" without raising an error, so the caller
    // simply treats the expression as mixed.
    if (sem_stack_short()) return 99;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF:
        if (n->type == E_COLUMN) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            if ((r->ref_flags & PA_REF_UNRESOLVED) != 0 || r->table == nullptr || r->table->type != E_TABLE_NAME)
                return 0;
            pa_TableName *t = static_cast<pa_TableName *>(r->table);
            // A column of a table outside this block, such as an outer reference, is as neutral as
            // a constant.
            if (!ListContains(block->table_refs, t)) return 0;
            // The first table found is kept and any other one ends the walk. For a.x + b.y the
            // left side sets a, and the right side then meets b and answers 99.
            if (*out != nullptr && *out != t) return 99;
            *out = t;
            return 1;
        }
        if (n->type == E_ALIAS_REF) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            return r->target != nullptr && r->target->type == E_ALIAS
                       ? single_table(static_cast<pa_Alias *>(r->target)->expr, block, out)
                       : 0;
        }
        return 0;
    case PA_CLASS_VIEW_COLUMN: {
        pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
        if ((r->ref_flags & PA_REF_UNRESOLVED) != 0 || r->table == nullptr || r->table->type != E_TABLE_NAME) return 0;
        pa_TableName *t = static_cast<pa_TableName *>(r->table);
        if (!ListContains(block->table_refs, t)) return 0;
        if (*out != nullptr && *out != t) return 99;
        *out = t;
        return 1;
    }
    case PA_CLASS_UNARY: return single_table(static_cast<pa_Unary *>(n)->operand, block, out);
    case PA_CLASS_CAST: return single_table(static_cast<pa_Cast *>(n)->operand, block, out);
    case PA_CLASS_ALIAS: return single_table(static_cast<pa_Alias *>(n)->expr, block, out);
    case PA_CLASS_BINARY: {
        pa_Binary *b = static_cast<pa_Binary *>(n);
        int l = single_table(b->left, block, out);
        if (l == 99) return 99;
        int r = single_table(b->right, block, out);
        if (r == 99) return 99;
        // Both sides are 0 or 1 at this point, since 99 has already returned, so the bitwise OR
        // means "at least one side named the table".
        return l | r;
    }
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        int answer = 0;
        for (pa_Node *part : {t->first, t->second, t->third}) {
            int r = single_table(part, block, out);
            if (r == 99) return 99;
            answer |= r;
        }
        return answer;
    }
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(n);
        int a = single_table(in->operand, block, out);
        if (a == 99) return 99;
        int b = single_table_list(in->values, block, out);
        return b == 99 ? 99 : (a | b);
    }
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(n);
        int a = single_table_list(call->args, block, out);
        if (a == 99) return 99;
        // The window's PARTITION BY and ORDER BY expressions count as part of the call; the frame
        // offsets are not looked at.
        if (const pa_Window *w = call->window) {
            int b = single_table_list(w->partition_by, block, out);
            if (b == 99) return 99;
            a |= b;
            for (pa_OrderItem *o = w->order_by; o != nullptr; o = o->next) {
                int r = single_table(o->expr, block, out);
                if (r == 99) return 99;
                a |= r;
            }
        }
        return a;
    }
    case PA_CLASS_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(n);
        // The column that a chain was resolved to is preferred; without one the walk goes on into
        // the object the chain starts from.
        return single_table(m->target != nullptr ? m->target : m->object, block, out);
    }
    case PA_CLASS_BLOCK: return 99;
    default: return 0;
    }
}

}  // namespace

// The caller sets the table to null first and may use it only when the answer is 1: on 99 it can
// still hold the first of several tables.
int SingleTableOfExpr(pa_Node *expression, pa_Select *block, pa_TableName **out) {
    return single_table(expression, block, out);
}
