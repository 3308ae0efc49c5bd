// Copies of query blocks with their records (row limits, INTO, WINDOW lists,
// window definitions, WITH lists, ORDER BY, FOR clauses, procedure calls
// in FROM), of INSERT, UPDATE and DELETE, and the statement front end's copy
// entry; the scope-linking pass and the node edits that keep links right.
// A copy prints as its source does and, scribbled over, leaves the source's
// text unchanged.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparser.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/statement_copy.h"
#include "engine/semantic/tree_copy.h"
#include "engine/store/heap.h"
#include "tests/engine/semantic/semantic_support.h"
#include "utils/streams/ut_stream.h"

namespace {

// Prints a tree into a 32 KiB buffer. When the printer refuses, the result is "<error N>" with its
// status code, so a failed print shows up as a text mismatch rather than as an empty string.
std::string text_of(const void *root, uint32_t kind = PA_UNPARSE_EXPRESSION) {
    pa_ParseOptions options;
    memset(&options, 0, sizeof options);
    options.flags = PA_OPT_QUOTED_IDENTIFIER;
    pa_UnparseSettings settings{&options, PA_DIALECT_SERVER, false, false};
    std::vector<char> area(1 << 15);
    UTBufOStream out(area.data(), unsigned(area.size()));
    pa_ParseStatus status;
    if (pa_unparse(&out, nullptr, nullptr, nullptr, &settings, &status, root, kind, false, false, 0, nullptr) != 1)
        return "<error " + std::to_string(status.code) + ">";
    return std::string(area.data(), out.Length());
}

// The shared fixture. Copies made through `ctx` are allocated on the same heap as the source
// trees, so both stay valid for the whole test and can be compared freely. `req` is declared
// before `scope` because the scope takes its address and has to be destroyed first.
struct Q : ::testing::Test {
    TreeBuilder b;
    AnnotationContext ctx;
    a_request req;
    RequestScope scope{&req};
    Q() { ctx.heap = b.heap.owner(); }

    // Gives a writable string on the heap, not the literal itself; the tests overwrite characters
    // of such names in place and compare their addresses.
    char *name(const char *s) { return sem_copy_name(&ctx, s); }
    template <class T>
    T *record(uint16_t tag) {
        // Records that are not nodes are allocated by tag and zeroed, so the fields a test leaves
        // out read as null or 0.
        T *r = static_cast<T *>(heap_alloc(b.heap.owner(), tag, sizeof(T)));
        memset(r, 0, sizeof(T));
        return r;
    }
    // Builds a list in argument order, one new cell for each element. The elements are untyped,
    // since some lists hold nodes, some hold records and some hold bare names.
    pa_List *items(std::initializer_list<void *> xs) {
        pa_List *l = nullptr;
        for (void *x : xs) l = pa_list_append_one(l, pa_list_cell(b.heap.owner(), x, 0));
        return l;
    }
    pa_TableName *table(const char *n, const char *corr = nullptr) {
        pa_TableName *t = b.make<pa_TableName>(E_TABLE_NAME);
        t->table_name = name(n);
        if (corr) t->correlation = name(corr);
        return t;
    }
    pa_FromItem *from(pa_Node *t) {
        pa_FromItem *f = b.make<pa_FromItem>(E_FROM_ITEM);
        f->table = t;
        return f;
    }
    // Gives a single ORDER BY entry. Blocks keep these records in a field declared as a pa_List
    // pointer, hence the casts where one is stored.
    pa_OrderItem *order(pa_Node *e, int dir) {
        pa_OrderItem *o = record<pa_OrderItem>(PA_TAG_ORDER_ITEM);
        o->expr = e;
        o->direction = dir;
        return o;
    }
    // Prints as "partition by p order by o desc rows between 3 preceding and 4 following". Each
    // call builds new records, so the two windows of rich_select share nothing with each other.
    pa_Window *window() {
        pa_Window *w = record<pa_Window>(PA_TAG_WINDOW);
        w->partition_by = items({b.column(name("p"))});
        w->order_by = order(b.column(name("o")), PA_ORDER_DESC);
        pa_WindowFrame *f = record<pa_WindowFrame>(PA_TAG_WINDOW_FRAME);
        f->start_kind = PA_BOUND_PRECEDING;
        f->start_offset = b.integer(3);
        f->end_kind = PA_BOUND_FOLLOWING;
        f->end_offset = b.integer(4);
        w->frame = f;
        return w;
    }
    // select top 5 start at 2 sum(x) over(...) as s into @v from t as a join
    // proc(n = 1) on a.k = 1 where ... group by g order by s window w as (...)
    pa_Select *rich_select() {
        pa_Call *sum = b.make<pa_Call>(E_FUNC);
        sum->name = b.column(name("sum"));
        sum->args = items({b.column(name("x"))});
        sum->window = window();
        pa_Alias *alias = b.make<pa_Alias>(E_ALIAS);
        alias->alias_name = name("s");
        alias->expr = sum;
        pa_TableName *proc = table("myproc", "c");
        // With this flag the reference prints as a call with its arguments, "myproc(n = 1) as c",
        // instead of as a plain table.
        proc->ref_flags = PA_TREF_PROCEDURE;
        pa_FromCallArg *arg = record<pa_FromCallArg>(PA_TAG_CALL_ARGUMENT);
        arg->name = name("n");
        arg->expr = b.integer(1);
        proc->call_args = arg;
        pa_Join *j = b.make<pa_Join>(E_INNER_JOIN);
        pa_FromItem *left = from(table("t", "a"));
        j->input = left;
        // The right side of the join has no field of its own; it is the `next` sibling of the left
        // item.
        left->next = from(proc);
        j->on_list = items({b.binary(E_EQ, b.column(name("k"), name("a")), b.integer(1))});
        pa_Group *g = b.make<pa_Group>(E_GROUP);
        // The WHERE of a grouped query belongs to the group block, not to the SELECT: SELECT
        // points at the group, the group at the join, and "x > 0" sits in the group's predicates.
        g->input = j;
        g->predicates = items({b.binary(E_GT, b.column(name("x")), b.integer(0))});
        g->group_list = items({b.column(name("g"))});
        pa_Select *s = b.make<pa_Select>(E_SELECT);
        s->select_list = items({alias});
        s->input = g;
        pa_RowLimit *limit = record<pa_RowLimit>(PA_TAG_ROW_LIMIT);
        limit->kind = PA_LIMIT_TOP;
        limit->count = b.integer(5);
        limit->start = b.integer(2);
        s->row_limit = limit;
        pa_IntoClause *into = record<pa_IntoClause>(PA_TAG_INTO_CLAUSE);
        pa_IntoVariable *target = record<pa_IntoVariable>(PA_TAG_INTO_VARIABLE);
        target->name = name("v");
        into->variables = items({target});
        s->into = into;
        pa_Alias *wi = b.make<pa_Alias>(E_ALIAS);
        wi->alias_name = name("w");
        // A WINDOW list entry is an alias whose `expr` holds a window record instead of a node.
        // Code that reads it has to go through pa_window_of_definition and must not treat the
        // field as an expression.
        wi->expr = reinterpret_cast<pa_Node *>(window());
        s->window_list = items({wi});
        s->order_by = reinterpret_cast<pa_List *>(order(b.column(name("s")), PA_ORDER_ASC));
        return s;
    }
};

// Overwrites every record and name the copy reaches through the fields the
// printer reads.
void scribble(pa_Select *s) {
    // From here on the casts follow the exact shape rich_select builds, without any null checks; a
    // change to that tree has to be matched here.
    s->row_limit->count = nullptr;
    static_cast<pa_IntegerLeaf *>(s->row_limit->start)->value = 99;
    // Writing into the characters, rather than storing a new pointer, is what exposes a name that
    // the copy still shares with its source.
    static_cast<pa_IntoVariable *>(s->into->variables->item)->name[0] = 'Z';
    pa_Alias *wi = static_cast<pa_Alias *>(s->window_list->item);
    wi->alias_name[0] = 'Z';
    pa_window_of_definition(wi)->frame->start_kind = PA_BOUND_CURRENT_ROW;
    pa_window_of_definition(wi)->order_by->direction = PA_ORDER_ASC;
    pa_order_items(s->order_by)->expr = nullptr;
    pa_Alias *alias = static_cast<pa_Alias *>(s->select_list->item);
    pa_Call *sum = static_cast<pa_Call *>(alias->expr);
    sum->window->partition_by->item = nullptr;
    static_cast<pa_IntegerLeaf *>(sum->window->frame->end_offset)->value = -7;
    pa_Group *g = static_cast<pa_Group *>(s->input);
    pa_Join *j = static_cast<pa_Join *>(g->input);
    // The procedure reference is the second input of the join, reached as the `next` of the first.
    pa_FromItem *right = static_cast<pa_FromItem *>(static_cast<pa_Block *>(j->input)->next);
    pa_TableName *proc = static_cast<pa_TableName *>(right->table);
    static_cast<pa_FromCallArg *>(proc->call_args)->name[0] = 'Z';
    proc->correlation[0] = 'Z';
}

// Copies the richest tree twice, by each copy entry in turn. The copy has to print like the
// source, and damaging the copy must leave the source's text as it was, which fails as soon as one
// of the scribbled records or names is shared.
TEST_F(Q, SelectWithItsRecordsCopiesAndSharesNothingAnEditReaches) {
    pa_Select *s = rich_select();
    std::string before = text_of(s);
    ASSERT_EQ(before,
              "select top 5 start at 2 sum(x) over(partition by p order by o desc rows between 3 preceding and 4 "
              "following) as s into v from t as a join myproc(n = 1) as c on a.k = 1 where x > 0 group by g window "
              "w as(partition by p order by o desc rows between 3 preceding and 4 following) order by s asc");
    // The first turn uses CopyParseTree, the second CopyForRewrite. Both start from the same
    // source, so the second also depends on the first having left it intact.
    for (bool relink : {false, true}) {
        pa_Select *copy = static_cast<pa_Select *>(relink ? CopyForRewrite(&ctx, s, false, nullptr, false)
                                                          : CopyParseTree(&ctx, s));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(err_current_index(), ERR_SUCCESS);
        // Compared before the scribbling; afterwards the copy has null fields and is not printed
        // again.
        EXPECT_EQ(text_of(copy), before);
        scribble(copy);
        EXPECT_EQ(text_of(s), before) << "the source changed with its copy";
    }
}

// Exercises the copy helpers for single records directly, including their answer to null and to a
// list kind that does not exist.
TEST_F(Q, RowLimitsWindowsAndIntoTargets) {
    // FIRST shares one constant as count and start; so does the copy.
    pa_RowLimit *first = record<pa_RowLimit>(PA_TAG_ROW_LIMIT);
    first->kind = PA_LIMIT_FIRST;
    first->count = first->start = b.integer(1);
    pa_RowLimit *c = CopyRowLimit(&ctx, first);
    ASSERT_NE(c, nullptr);
    // The sharing inside the source is reproduced in the copy: one new constant serves as both
    // count and start, and it is not the source's constant.
    EXPECT_EQ(c->count, c->start);
    EXPECT_NE(c->count, first->count);
    // A missing clause copies to null without counting as an error, so a caller can pass an
    // optional field as it is.
    EXPECT_EQ(CopyRowLimit(&ctx, nullptr), nullptr);
    EXPECT_EQ(CopyWindowSpec(&ctx, nullptr), nullptr);
    pa_Window *w = window();
    w->name = name("base");
    w->flags = PA_WINDOW_NAMED_PARTITION;
    pa_Window *wc = CopyWindowSpec(&ctx, w);
    // A different address with the same text shows that the name was duplicated rather than
    // carried over.
    EXPECT_NE(wc->name, w->name);
    EXPECT_STREQ(wc->name, "base");
    EXPECT_EQ(wc->flags, w->flags);
    EXPECT_NE(wc->frame, w->frame);
    EXPECT_NE(wc->frame->start_offset, w->frame->start_offset);
    EXPECT_EQ(wc->frame->end_kind, PA_BOUND_FOLLOWING);
    // Kinds 2 and 3 of the list copy; kind 4 is an internal error.
    pa_IntoVariable *t = record<pa_IntoVariable>(PA_TAG_INTO_VARIABLE);
    t->name = name("v");
    pa_List *targets = CopyNodeList(&ctx, items({t}), 2);
    ASSERT_NE(targets, nullptr);
    pa_IntoVariable *tc = static_cast<pa_IntoVariable *>(targets->item);
    EXPECT_NE(tc, t);
    EXPECT_STREQ(tc->name, "v");
    EXPECT_NE(tc->name, t->name);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    // Null alone would not tell this failure from an empty list; the pending error does.
    EXPECT_EQ(CopyNodeList(&ctx, items({t}), 4), nullptr);
    EXPECT_NE(err_current_index(), ERR_SUCCESS);
}

// A WITH entry and the references to it have to stay consistent in a copy: the copied reference
// must name the copied entry, not the one in the source.
TEST_F(Q, WithListsAndTheirReferences) {
    // with x( c) as (select 1) select * from x
    pa_Select *body = b.make<pa_Select>(E_SELECT);
    body->select_list = items({b.integer(1)});
    pa_ViewDefinition *cte = record<pa_ViewDefinition>(PA_TAG_VIEW_DEFINITION);
    cte->kind = PA_VIEW_QUERY;
    cte->name = record<pa_ObjectName>(PA_TAG_OBJECT_NAME);
    cte->name->name = name("x");
    // The column names of a WITH entry are bare strings in the list, not nodes, so a copy has to
    // treat these cells differently from a select list.
    cte->columns = items({name("c")});
    cte->query = body;
    pa_TableName *ref = table("x");
    ref->cte = cte;
    // The source reference points at the body directly as well as through its entry. The copy is
    // expected to drop this second path.
    ref->derived_query = body;
    pa_Select *s = b.make<pa_Select>(E_SELECT);
    // A column without a name prints as "*".
    s->select_list = items({b.column(nullptr)});
    s->input = from(ref);
    s->with_list = items({cte});
    std::string before = text_of(s);
    EXPECT_EQ(before, "with x( c) as(select 1) select * from x");
    pa_Select *copy = static_cast<pa_Select *>(CopyParseTree(&ctx, s));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(text_of(copy), before);
    pa_ViewDefinition *entry = static_cast<pa_ViewDefinition *>(copy->with_list->item);
    EXPECT_NE(entry, cte);
    pa_TableName *copied_ref =
        static_cast<pa_TableName *>(static_cast<pa_FromItem *>(copy->input)->table);
    EXPECT_EQ(copied_ref->cte, entry) << "the reference names the copied entry";
    // The body is reached through the copied entry, so the direct pointer stays empty instead of
    // leading back into the source tree.
    EXPECT_EQ(copied_ref->derived_query, nullptr);
    EXPECT_EQ(ctx.withList, nullptr) << "the WITH list is restored after the copy";
    // A reference to an entry that is not in sight is an internal error.
    pa_TableName *stray = table("y");
    pa_ViewDefinition *other = record<pa_ViewDefinition>(PA_TAG_VIEW_DEFINITION);
    other->name = record<pa_ObjectName>(PA_TAG_OBJECT_NAME);
    other->name->name = name("y");
    // This entry was never put in a WITH list, and the context's list is empty again after the
    // copy above, so the lookup finds no counterpart for it.
    stray->cte = other;
    EXPECT_EQ(CopyTableName(&ctx, stray), nullptr);
    EXPECT_NE(err_current_index(), ERR_SUCCESS);
}

// Checks the fields that printing would not show: flags, options, names and clauses that a copy
// deliberately narrows or leaves out.
TEST_F(Q, InsertUpdateDeleteCopies) {
    pa_Insert *ins = b.make<pa_Insert>(E_INSERT);
    ins->table = table("t");
    ins->columns = items({b.column(name("a"))});
    ins->values = items({b.integer(1)});
    ins->on_existing = 3;
    // The value 3 sets bits 0 and 1, so the copy's value of 1 tells which one survives;
    // on_existing also starts at 3 but is kept whole.
    ins->insert_flags = 3;
    pa_LoadOption *opt = record<pa_LoadOption>(PA_TAG_LOAD_OPTION);
    opt->kind = PA_LOAD_SKIP;
    opt->text = name("opt");
    opt->value = 5;
    ins->options = opt;
    ins->option_text = name("text");
    pa_Insert *ic = static_cast<pa_Insert *>(CopyParseTree(&ctx, ins));
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(ic->on_existing, 3);
    EXPECT_EQ(ic->insert_flags, 1) << "only bit 0 is kept";
    EXPECT_NE(ic->table, ins->table);
    EXPECT_STREQ(static_cast<pa_TableName *>(ic->table)->table_name, "t");
    pa_LoadOption *oc = static_cast<pa_LoadOption *>(ic->options);
    ASSERT_NE(oc, nullptr);
    EXPECT_NE(oc, opt);
    EXPECT_EQ(oc->kind, PA_LOAD_SKIP);
    // Option records own their text, so the copy gets both a new record and a new string.
    EXPECT_NE(oc->text, opt->text);
    EXPECT_EQ(oc->value, 5);
    EXPECT_STREQ(ic->option_text, "text");
    EXPECT_NE(ic->option_text, ins->option_text);
    EXPECT_NE(ic->values->item, ins->values->item);

    pa_Update *up = b.make<pa_Update>(E_UPDATE);
    // Here the target is wrapped in a FROM item, unlike the INSERT above, which holds the table
    // name directly.
    up->table = from(table("t"));
    pa_SetItem *set = record<pa_SetItem>(PA_TAG_SET_ITEM);
    set->target = b.column(name("a"));
    set->value = b.integer(2);
    // SET items are records of their own kind kept in a field declared as a list; pa_set_items
    // below converts the pointer back.
    up->set_items = reinterpret_cast<pa_List *>(set);
    // The verify columns are a list of bare names while the verify values are expressions, so the
    // two lists need different copying.
    up->verify_columns = items({name("a")});
    up->verify_values = items({b.integer(3)});
    up->cursor_name = name("cur");
    up->publication = up;  // any non-null clause: a copy clears it
    up->predicates = items({b.binary(E_EQ, b.column(name("a")), b.integer(1))});
    pa_Update *uc = static_cast<pa_Update *>(CopyParseTree(&ctx, up));
    ASSERT_NE(uc, nullptr);
    EXPECT_EQ(uc->publication, nullptr);
    pa_SetItem *sc = pa_set_items(uc->set_items);
    EXPECT_NE(sc, set);
    EXPECT_NE(sc->target, set->target);
    EXPECT_EQ(static_cast<pa_IntegerLeaf *>(sc->value)->value, 2);
    EXPECT_STREQ(static_cast<const char *>(uc->verify_columns->item), "a");
    EXPECT_STREQ(uc->cursor_name, "cur");
    EXPECT_NE(uc->cursor_name, up->cursor_name);
    EXPECT_EQ(text_of(uc->predicates->item), "a = 1");

    pa_Delete *del = b.make<pa_Delete>(E_DELETE);
    del->table = from(table("t"));
    // Distinct values in the two words would reveal a copy that swapped them or dropped the sign
    // of the first.
    del->word1 = -1;
    del->word2 = 4;
    // As with INSERT, 3 goes in and 1 comes out: bit 0 alone is carried over.
    del->delete_flags = 3;
    pa_Delete *dc = static_cast<pa_Delete *>(CopyParseTree(&ctx, del));
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->word1, -1);
    EXPECT_EQ(dc->word2, 4);
    EXPECT_EQ(dc->delete_flags, 1);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
}

// Goes through CopyStatementPart, which returns 1 or 0 and hands the copy back through an out
// pointer. The part argument says what the source pointer is: a statement, a name or a node list.
TEST_F(Q, StatementPartsThroughTheFrontEndEntry) {
    pa_Statement source;
    memset(&source, 0, sizeof source);
    source.kind = PA_KIND_QUERY;
    pa_Select *s = b.make<pa_Select>(E_SELECT);
    s->select_list = items({b.column(name("a"))});
    s->input = from(table("t"));
    source.record = s;
    pa_QueryOptions *o = record<pa_QueryOptions>(PA_TAG_QUERY_OPTION);
    // Setting the whole byte makes the mask visible: 0xFF goes in and 0x03 comes out. The settings
    // below do the same and keep 0x07.
    o->flags = 0xFF;
    o->matview = name("fresh");
    pa_OptionSetting *one = record<pa_OptionSetting>(PA_TAG_OPTION_SETTING);
    one->name = name("first");
    one->setting_flags = 0xFF;
    pa_OptionSetting *two = record<pa_OptionSetting>(PA_TAG_OPTION_SETTING);
    two->name = name("second");
    o->settings = items({one, two});
    source.options = o;
    pa_ParseOptions options;
    memset(&options, 0, sizeof options);
    // A second heap, so the copies are allocated apart from the trees they are made from.
    RequestHeap other;
    void *out = nullptr;
    ASSERT_EQ(CopyStatementPart(other.owner(), nullptr, &options, &source, &out, SEM_COPY_STATEMENT, false, false,
                                nullptr, -1),
              1);
    pa_Statement *copy = static_cast<pa_Statement *>(out);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind, PA_KIND_QUERY);
    EXPECT_EQ(text_of(copy->record), "select a from t");
    EXPECT_NE(copy->record, source.record);
    pa_QueryOptions *oc = static_cast<pa_QueryOptions *>(copy->options);
    ASSERT_NE(oc, nullptr);
    EXPECT_EQ(oc->flags, 0x03);
    EXPECT_STREQ(oc->matview, "fresh");
    // The settings come back in reverse order, their three flag bits kept.
    ASSERT_NE(oc->settings, nullptr);
    // The source list was first, second; the copy reads second, first. Code that depends on the
    // order of settings has to allow for this reversal.
    EXPECT_STREQ(static_cast<pa_OptionSetting *>(oc->settings->item)->name, "second");
    EXPECT_STREQ(static_cast<pa_OptionSetting *>(oc->settings->next->item)->name, "first");
    EXPECT_EQ(static_cast<pa_OptionSetting *>(oc->settings->next->item)->setting_flags, 0x07);
    // SELECT ... INTO a table: a new INSERT of the target and the query.
    pa_Insert *into = b.make<pa_Insert>(E_INSERT);
    into->table = table("target");
    into->query = s;
    // For this kind the record is an INSERT that holds the target table and the query, not the
    // SELECT itself; the kind and the record have to be changed together.
    source.kind = PA_KIND_SELECT_INTO_TABLE;
    source.record = into;
    source.options = nullptr;
    ASSERT_EQ(CopyStatementPart(other.owner(), nullptr, &options, &source, &out, SEM_COPY_STATEMENT, true, false,
                                nullptr, -1),
              1);
    pa_Insert *ic = static_cast<pa_Insert *>(static_cast<pa_Statement *>(out)->record);
    ASSERT_EQ(ic->type, E_INSERT);
    EXPECT_STREQ(static_cast<pa_TableName *>(ic->table)->table_name, "target");
    EXPECT_EQ(text_of(ic->query), "select a from t");
    // Other statement kinds are not copied; nodes, lists and names are.
    source.kind = 75;
    // The record is still the valid INSERT from above, so the refusal comes from the statement
    // kind alone.
    EXPECT_EQ(CopyStatementPart(other.owner(), nullptr, &options, &source, &out, SEM_COPY_STATEMENT, false, false,
                                nullptr, -1),
              0);
    // For a name the source pointer is the character string itself, with no statement around it.
    ASSERT_EQ(CopyStatementPart(other.owner(), nullptr, &options, "name", &out, SEM_COPY_NAME, false, false, nullptr,
                                -1),
              1);
    EXPECT_STREQ(static_cast<const char *>(out), "name");
    ASSERT_EQ(CopyStatementPart(other.owner(), nullptr, &options, s->select_list, &out, SEM_COPY_NODE_LIST, false,
                                false, nullptr, -1),
              1);
    EXPECT_EQ(text_of(static_cast<pa_List *>(out)->item), "a");
}

// ---- scope links ---------------------------------------------------------------

// Every node reachable from a linked tree has its parent first in its scope
// list (or among them, when it is shared).
struct LinkCheck {
    // Collects the types of nodes whose expected parent is absent, so one run reports the full
    // extent of a gap instead of stopping at the first.
    std::vector<std::string> missing;
    // Walks down from `n`, carrying the node that should enclose it. The walk follows the tree's
    // own fields and not the links, so a link that was not made cannot hide the nodes beneath it.
    void node(pa_Node *n, pa_Node *parent) {
        if (n == nullptr) return;
        if (!ListContains(n->scope, parent)) missing.push_back(std::to_string(n->type));
        switch (pa_node_class(n->type)) {
        case PA_CLASS_UNARY: node(static_cast<pa_Unary *>(n)->operand, n); break;
        case PA_CLASS_BINARY:
            node(static_cast<pa_Binary *>(n)->left, n);
            node(static_cast<pa_Binary *>(n)->right, n);
            break;
        case PA_CLASS_ALIAS: node(static_cast<pa_Alias *>(n)->expr, n); break;
        case PA_CLASS_CALL: {
            pa_Call *c = static_cast<pa_Call *>(n);
            for (pa_List *l = c->args; l; l = l->next) node(static_cast<pa_Node *>(l->item), n);
            if (c->window != nullptr) {
                // The window and its frame are records, not nodes, and cannot enclose anything.
                // Expressions inside them are therefore expected directly under the call.
                for (pa_List *l = c->window->partition_by; l; l = l->next) node(static_cast<pa_Node *>(l->item), n);
                if (c->window->frame) node(c->window->frame->start_offset, n);
            }
            break;
        }
        case PA_CLASS_JOIN: {
            pa_Join *j = static_cast<pa_Join *>(n);
            for (pa_List *l = j->on_list; l; l = l->next) node(static_cast<pa_Node *>(l->item), n);
            node(j->input, n);
            // Both inputs belong to the join itself; the right one is not linked under its left
            // sibling although it is reached through it. The join must have a first input for this
            // line to be valid.
            node(static_cast<pa_Block *>(j->input)->next, n);
            break;
        }
        case PA_CLASS_BLOCK: {
            pa_Block *b = static_cast<pa_Block *>(n);
            for (pa_List *l = b->predicates; l; l = l->next) node(static_cast<pa_Node *>(l->item), n);
            if (n->type == E_SELECT)
                for (pa_List *l = static_cast<pa_Select *>(n)->select_list; l; l = l->next)
                    node(static_cast<pa_Node *>(l->item), n);
            if (n->type == E_GROUP)
                for (pa_List *l = static_cast<pa_Group *>(n)->group_list; l; l = l->next)
                    node(static_cast<pa_Node *>(l->item), n);
            if (n->type == E_FROM_ITEM) node(static_cast<pa_FromItem *>(n)->table, n);
            // The input is followed for SELECT and GROUP blocks here; joins are handled in their
            // own case above, and a FROM item leads to its table instead.
            if (n->type == E_SELECT || n->type == E_GROUP) node(b->input, n);
            break;
        }
        default: break;
        }
    }
};

// Links the richest tree and compares the links with the tree's own structure, then runs the pass
// again to show that it can be repeated without piling up links or aliases.
TEST_F(Q, LinkingGivesEveryNodeItsEnclosingNode) {
    pa_Select *s = rich_select();
    static_cast<pa_TableName *>(static_cast<pa_FromItem *>(
                                    static_cast<pa_Join *>(static_cast<pa_Group *>(s->input)->input)->input)
                                    ->table)
        ->ref_no = 250;
    // Starts below the 250 given to one table reference. The pass has to move the counter past the
    // highest number it meets, so it ends at 250 + 1 = 251 and numbers handed out later cannot
    // collide.
    ctx.nextTableRefId = 200;
    ASSERT_EQ(LinkScopes(&ctx, s, nullptr), 1);
    LinkCheck check;
    // The root is checked against a null parent, the same one LinkScopes was given.
    check.node(s, nullptr);
    // The message is evaluated only if the check fails, which means that `missing` has a first
    // entry whenever missing[0] is read.
    EXPECT_TRUE(check.missing.empty()) << check.missing.size() << " nodes without their enclosing node, first type "
                                       << check.missing[0];
    EXPECT_EQ(ctx.nextTableRefId, 251);
    // The select list's alias is in the block's alias list, once after a
    // second run, and no node got a second link to the same parent.
    ASSERT_EQ(LinkScopes(&ctx, s, nullptr), 1);
    // The length, not mere membership, is what shows that the second run added no duplicate.
    EXPECT_EQ(pa_list_length(s->alias_list), 1u);
    pa_Node *alias = static_cast<pa_Node *>(s->select_list->item);
    EXPECT_EQ(pa_list_length(alias->scope), 1u);
    EXPECT_EQ(GetEnclosingNode(alias), s);
}

// What resolution attaches to a table reference is linked too: a computed
// column's expression under its identifier, a column CHECK under its
// constraint node, the other CHECK conditions under the reference; a copy
// of the reference carries none of them.
TEST_F(Q, LinkingReachesComputedColumnsAndChecks) {
    pa_TableName *t = table("t");
    pa_ColumnRef *computed = b.column(name("total"), name("t"));
    pa_Node *expression = b.binary(E_MUL, b.column(name("price")), b.column(name("qty")));
    // The expression hangs on the identifier through `target`, so its enclosing node is the
    // identifier and not the table reference that lists it.
    computed->target = expression;
    t->computed_columns = items({computed});
    pa_ColumnCheck *first = b.make<pa_ColumnCheck>(E_COLUMN_CHECK), *second = b.make<pa_ColumnCheck>(E_COLUMN_CHECK);
    first->condition = b.binary(E_GT, b.column(name("price")), b.integer(0));
    second->condition = b.unary(E_NOT, b.unary(E_IS_NULL, b.column(name("qty"))));
    // Column checks form a chain through next_check, while the table checks below are kept in an
    // ordinary list; the linking pass has to follow both forms.
    first->next_check = second;
    t->column_checks = first;
    pa_CheckItem *item = b.make<pa_CheckItem>(E_CHECK_ITEM);
    item->condition = b.binary(E_LT, b.column(name("price")), b.column(name("limit")));
    pa_ColumnCheck *other = b.make<pa_ColumnCheck>(E_COLUMN_CHECK);
    other->condition = b.binary(E_NE, b.column(name("qty")), b.column(name("price")));
    // The list mixes two node types on purpose. A check found in this list has its condition
    // linked under the table reference whichever type holds it.
    t->table_checks = items({item, other});
    pa_Select *s = b.make<pa_Select>(E_SELECT);
    s->select_list = items({b.column(name("total"))});
    s->input = from(t);
    ASSERT_EQ(LinkScopes(&ctx, s, nullptr), 1);
    EXPECT_EQ(GetEnclosingNode(expression), computed);
    EXPECT_EQ(GetEnclosingNode(static_cast<pa_Binary *>(expression)->left), expression);
    EXPECT_EQ(GetEnclosingNode(first->condition), first);
    EXPECT_EQ(GetEnclosingNode(second->condition), second);
    EXPECT_EQ(GetEnclosingNode(static_cast<pa_Unary *>(second->condition)->operand), second->condition);
    EXPECT_EQ(GetEnclosingNode(item->condition), t);
    // The same node type gives a different parent depending on where it is attached: under
    // column_checks its condition belongs to the check node, here to the table reference.
    EXPECT_EQ(GetEnclosingNode(other->condition), t);
    EXPECT_EQ(GetEnclosingNode(static_cast<pa_Binary *>(other->condition)->right), other->condition);
    // A second run adds no links.
    ASSERT_EQ(LinkScopes(&ctx, s, nullptr), 1);
    EXPECT_EQ(pa_list_length(expression->scope), 1u);
    EXPECT_EQ(pa_list_length(item->condition->scope), 1u);
    pa_TableName *copy = static_cast<pa_TableName *>(CopyTableName(&ctx, t));
    ASSERT_NE(copy, nullptr);
    // These parts are what resolution attached to this one reference, so the copy starts without
    // them rather than pointing at the source's expressions.
    EXPECT_EQ(copy->computed_columns, nullptr);
    EXPECT_EQ(copy->column_checks, nullptr);
    EXPECT_EQ(copy->table_checks, nullptr);
}

// The subquery sits two levels down, inside an addition inside an alias, and still has to be
// registered with the nearest enclosing SELECT. The second half covers an alias that is met first
// through a reference to it.
TEST_F(Q, SubqueryInsideAnAliasIsRegisteredWithTheOuterBlock) {
    pa_Select *inner = b.make<pa_Select>(E_SELECT);
    inner->select_list = items({b.integer(1)});
    inner->input = from(table("u"));
    pa_Alias *alias = b.make<pa_Alias>(E_ALIAS);
    alias->alias_name = name("q");
    alias->expr = b.binary(E_ADD, inner, b.integer(2));
    pa_Select *outer = b.make<pa_Select>(E_SELECT);
    outer->select_list = items({alias});
    outer->input = from(table("t"));
    // A reference to an alias not yet linked puts the alias under its block.
    pa_Alias *late = b.make<pa_Alias>(E_ALIAS);
    // The alias has no name and appears in no select list; the reference in the WHERE is the one
    // way to reach it.
    late->alias_name = nullptr;
    late->expr = b.integer(7);
    pa_ColumnRef *ref = b.make<pa_ColumnRef>(E_ALIAS_REF);
    ref->target = late;
    outer->predicates = items({b.binary(E_EQ, ref, b.integer(7))});
    ASSERT_EQ(LinkScopes(&ctx, outer, nullptr), 1);
    EXPECT_EQ(outer->subqueries, inner);
    EXPECT_EQ(inner->enclosing_block, outer);
    // Its parent is the block, not the reference or the comparison that led to it, and it also
    // joins the block's alias list like a select-list alias would.
    EXPECT_EQ(GetEnclosingNode(late), outer);
    EXPECT_TRUE(ListContains(outer->alias_list, late));
    EXPECT_EQ(GetEnclosingNode(late->expr), late);
    // Asking from the innermost literal gives the subquery, not the outer SELECT: the search stops
    // at the first query block above the node.
    EXPECT_EQ(EnclosingQueryBlock(inner->select_list->item == nullptr ? nullptr
                                                                         : static_cast<pa_Node *>(inner->select_list->item)),
              inner);
}

// Each helper changes the tree and the scope links in one step. The test looks at both sides after
// every edit, since a field that is right while its link is stale would mislead later upward
// searches.
TEST_F(Q, NodeEditsKeepLinksRight) {
    pa_Node *a = b.column(name("a")), *one = b.integer(1);
    pa_Node *eq = MakeBinaryLinked(&ctx, E_EQ, a, one);
    EXPECT_EQ(GetEnclosingNode(a), eq);
    pa_Node *two = b.integer(2);
    // Replacing an operand stores the new node in the parent's field, links it there and removes
    // the old node's link, so `one` has no enclosing node afterwards.
    EXPECT_EQ(ReplaceChild(&ctx, one, two, eq, 0), two);
    EXPECT_EQ(static_cast<pa_Binary *>(eq)->right, two);
    EXPECT_EQ(GetEnclosingNode(one), nullptr);
    EXPECT_EQ(GetEnclosingNode(two), eq);
    // A parent whose list does not hold the child: row 394.
    pa_Select *s = b.make<pa_Select>(E_SELECT);
    s->predicates = items({eq});
    // `one` is no longer in any list of this block, so there is nothing to replace: the result is
    // null and an error is pending.
    EXPECT_EQ(ReplaceChild(&ctx, one, two, s, 1), nullptr);
    EXPECT_NE(err_current_index(), ERR_SUCCESS);
    err_clear();
    pa_Node *negated = MakeUnaryLinked(&ctx, E_NOT, b.integer(3));
    EXPECT_EQ(ReplaceChild(&ctx, eq, negated, s, 1), negated);
    EXPECT_EQ(s->predicates->item, negated);
    // With both nodes null the call clears the block's conjunct list. Null is the normal result
    // here, so a caller cannot take null by itself as a sign of failure.
    EXPECT_EQ(ReplaceChild(&ctx, nullptr, nullptr, s, 1), nullptr);
    EXPECT_EQ(s->predicates, nullptr);
    // List moves link and unlink.
    pa_List *from_list = items({a}), *to_list = nullptr;
    pa_Node *p1 = b.leaf(E_AND), *p2 = b.leaf(E_OR);
    // `a` was already linked under `eq` above, so this adds a further link; the move must take
    // away the one to p1 and put p2 where GetEnclosingNode finds it first.
    AddScopeLink(&ctx, a, p1);
    pa_List *cell = from_list;
    ListMoveCellLinked(&ctx, cell, &from_list, p1, &to_list, p2);
    EXPECT_EQ(from_list, nullptr);
    // The cell itself changes lists; no new one is allocated, so pointers to it stay valid across
    // the move.
    EXPECT_EQ(to_list, cell);
    EXPECT_EQ(GetEnclosingNode(a), p2);
    EXPECT_FALSE(ListContains(a->scope, p1));
    // EnsureAlias wraps an expression where it stood.
    pa_Node *x = b.column(name("x"));
    pa_Select *block = b.make<pa_Select>(E_SELECT);
    block->select_list = items({x});
    // The link is made by hand because LinkScopes has not run on this block; it records where the
    // expression stands, which is where the alias has to be put.
    AddScopeLink(&ctx, x, block);
    pa_Node *made = EnsureAlias(&ctx, x, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->type, E_ALIAS);
    EXPECT_EQ(block->select_list->item, made);
    EXPECT_EQ(GetEnclosingNode(x), made);
    EXPECT_EQ(GetEnclosingNode(made), block);
    EXPECT_TRUE(ListContains(block->alias_list, made));
    // An expression that already is an alias comes back unchanged, so the call can be repeated
    // without nesting aliases.
    EXPECT_EQ(EnsureAlias(&ctx, made, nullptr), made);
}

// Covers helpers that look in both directions: down into an expression for a query block or a
// call, and up through the scope links for joins, estimates and negations. The upward ones need
// LinkScopes to have run first.
TEST_F(Q, QuestionsAboutExpressionsAndWhatLiesAbove) {
    pa_Select *sub = b.make<pa_Select>(E_SELECT);
    pa_Node *with_query = b.binary(E_ADD, b.integer(1), b.unary(E_PAREN, sub));
    EXPECT_EQ(ContainsQueryBlock(with_query), 1);
    EXPECT_EQ(ContainsQueryBlock(b.binary(E_ADD, b.integer(1), b.column(name("a")))), 0);
    pa_Call *call = b.make<pa_Call>(E_FUNC);
    call->name = b.column(name("f"));
    call->window = window();
    // Hides the query inside the window's ORDER BY, so finding it proves that the search enters
    // the window and not just the arguments.
    call->window->order_by->expr = sub;
    EXPECT_EQ(ContainsQueryBlock(call), 1);
    EXPECT_EQ(IsCallFreeExpr(b.binary(E_MUL, b.integer(1), b.unary(E_NEG, b.column(name("a"))))), 1);
    EXPECT_EQ(IsCallFreeExpr(b.binary(E_MUL, b.integer(1), call)), 0);
    // An absent expression contains no call, so null counts as call-free.
    EXPECT_EQ(IsCallFreeExpr(nullptr), 1);
    // a LEFT JOIN b: b's FROM item is null-supplied by the join, a's is not.
    pa_FromItem *left = from(table("a")), *right = from(table("b"));
    pa_Join *j = b.make<pa_Join>(E_LEFT_JOIN);
    j->input = left;
    left->next = right;
    pa_Select *s = b.make<pa_Select>(E_SELECT);
    s->input = j;
    pa_Node *pred = b.binary(E_EQ, b.column(name("x")), b.integer(1));
    // The estimate wraps the condition as its left operand and carries the number as its right
    // one. From the top down the conjunct is NOT, ESTIMATE, PAREN, then the comparison.
    pa_Node *est = b.binary(E_ESTIMATE, b.unary(E_PAREN, pred), b.integer(30));
    s->predicates = items({b.unary(E_NOT, est)});
    ASSERT_EQ(LinkScopes(&ctx, s, nullptr), 1);
    EXPECT_EQ(NullSupplyingJoinAbove(right, nullptr), j);
    EXPECT_EQ(NullSupplyingJoinAbove(left, nullptr), nullptr);
    // Changing the type in place keeps the links. The side filled with NULLs is now the left one,
    // so the answer for `left` turns from null into the join.
    j->type = E_RIGHT_JOIN;
    EXPECT_EQ(NullSupplyingJoinAbove(left, nullptr), j);
    // Climbs from the comparison through the parentheses to the estimate and returns its right
    // operand, the 30, not the estimate node.
    EXPECT_EQ(static_cast<pa_IntegerLeaf *>(EnclosingEstimate(pred))->value, 30);
    EXPECT_EQ(EnclosingEstimateOf(pred), EnclosingEstimate(pred));
    EXPECT_EQ(EnclosingEstimate(s), nullptr);
    EXPECT_EQ(UnderNegationOrCall(pred), 1);
    // Climbs past the parentheses and the estimate and reports the NOT, the highest of these
    // wrappers below the SELECT.
    EXPECT_EQ(OutermostTruthWrapper(pred)->type, E_NOT);
    EXPECT_EQ(TruthContext(pred), 1);
}

TEST_F(Q, NullabilityFromTheTableDefinitions) {
    // t0(a NOT NULL, b NULL) LEFT JOIN t1(c NOT NULL): a cannot be NULL, b
    // can, c can (null-supplied) except seen from the join's own ON.
    TableDef t0(nullptr, 100), t1(nullptr, 101);
    ASSERT_NE(a_column_def::make_new(&t0, 1, "a", false, nullptr, 5), nullptr);
    ASSERT_NE(a_column_def::make_new(&t0, 2, "b", true, nullptr, 5), nullptr);
    ASSERT_NE(a_column_def::make_new(&t1, 1, "c", false, nullptr, 5), nullptr);
    // Done after the columns are added; the same call is repeated further down once t1 has gained
    // another column.
    t0.NumberColumns();
    t1.NumberColumns();
    // table_no on a reference is the index into this array, so the order here has to match the
    // numbers set just below.
    TableDef *tables[] = {&t0, &t1};
    pa_TableName *n0 = table("t0"), *n1 = table("t1");
    n0->table_no = 0;
    n1->table_no = 1;
    auto column = [&](const char *nm, pa_TableName *t, int number) {
        pa_ColumnRef *c = b.column(name(nm));
        // Clears the flags, PA_REF_UNRESOLVED among them, so the reference counts as bound to the
        // table and column number that follow.
        c->ref_flags = 0;
        c->table = t;
        c->column_no = number;
        return c;
    };
    // Numbered from 1, as resolution binds them.
    pa_ColumnRef *a = column("a", n0, 1), *bb = column("b", n0, 2), *c = column("c", n1, 1);
    pa_FromItem *left = from(n0), *right = from(n1);
    pa_Join *j = b.make<pa_Join>(E_LEFT_JOIN);
    j->input = left;
    left->next = right;
    pa_Node *on = b.binary(E_EQ, a, c);
    j->on_list = items({on});
    pa_Select *s = b.make<pa_Select>(E_SELECT);
    s->input = j;
    pa_Node *where = b.binary(E_EQ, bb, b.integer(1));
    s->predicates = items({where});
    ASSERT_EQ(LinkScopes(&ctx, s, nullptr), 1);
    EXPECT_EQ(MayBeNull(tables, 2, a, on, false), 0);
    EXPECT_EQ(MayBeNull(tables, 2, bb, where, false), 1);
    EXPECT_EQ(MayBeNull(tables, 2, c, where, true), 1);
    // The column is declared NOT NULL, yet the left join can fill it with NULL. The last argument
    // matters only from the join's own ON: false gives 1 here, true gives 0 on the next line, and
    // from the WHERE even true gives 1.
    EXPECT_EQ(MayBeNull(tables, 2, c, on, false), 1);
    EXPECT_EQ(MayBeNull(tables, 2, c, on, true), 0);
    EXPECT_EQ(MayBeNull(tables, 2, b.integer(3), nullptr, false), 0);
    // With a count of 1 the reference's table number 1 is out of range, and the answer falls on
    // the cautious side: it may be NULL.
    EXPECT_EQ(MayBeNull(tables, 1, c, on, true), 1) << "a table the array does not hold";
    EXPECT_EQ(MayBeNull(tables, 2, b.leaf(E_NULL), nullptr, false), 1);
    ctx.tables = tables;
    ctx.tableCount = 2;
    // Agrees with the two answers above, a and c both 0 as seen from this ON. The WHERE comparison
    // gives 1 because b is nullable.
    EXPECT_EQ(ComparisonMayBeNull(&ctx, on), 0);
    EXPECT_EQ(ComparisonMayBeNull(&ctx, where), 1);
    // The comparison beneath is the one that just gave 0, but under a NOT the answer is 1; the
    // function does not look through the negation.
    EXPECT_EQ(ComparisonMayBeNull(&ctx, b.unary(E_NOT, on)), 1);

    // Declared types, through wrappers and view columns; not for names
    // that are not bound to a table of the array.
    a_column_def *typed = a_column_def::make_new(&t1, 2, "d", true, nullptr, 5);
    ASSERT_NE(typed, nullptr);
    t1.NumberColumns();
    typed->set_domain(9, 10, 2, 0);
    pa_ColumnRef *d = column("d", n1, 2);
    a_typed_domain got;
    ASSERT_EQ(ColumnDomain(&ctx, a, &got), 1);
    // The 5 is the last argument given to make_new for this column, so the domain comes from the
    // table definition and not from the reference.
    EXPECT_EQ(got.code, 5u);
    ASSERT_EQ(ColumnDomain(&ctx, b.unary(E_PAREN, d), &got), 1);
    EXPECT_EQ(got.code, 9u);
    EXPECT_EQ(got.precision, typed->domain.precision);
    EXPECT_EQ(got.scale, typed->domain.scale);
    pa_ColumnRef *view = b.make<pa_ColumnRef>(E_VIEW_COLUMN);
    view->ref_flags = 0;
    // Reaching the domain takes two steps here: from the view column to its target, then through
    // the parentheses to the column of t1.
    view->target = b.unary(E_PAREN, d);
    ASSERT_EQ(ColumnDomain(&ctx, view, &got), 1);
    EXPECT_EQ(got.code, 9u);
    a_typed_domain untouched;
    // A marker value: it must still be 77 after the failing calls below, which shows that they
    // leave the caller's result alone.
    untouched.code = 77;
    pa_ColumnRef *unresolved = b.column(name("@v"));
    unresolved->ref_flags = PA_REF_UNRESOLVED;
    EXPECT_EQ(ColumnDomain(&ctx, unresolved, &untouched), 0);
    EXPECT_EQ(ColumnDomain(&ctx, column("x", n1, 9), &untouched), 0) << "no such column";
    EXPECT_EQ(ColumnDomain(&ctx, b.integer(1), &untouched), 0);
    // A view column without a target has nothing to take a domain from.
    EXPECT_EQ(ColumnDomain(&ctx, b.make<pa_ColumnRef>(E_VIEW_COLUMN), &untouched), 0);
    EXPECT_EQ(untouched.code, 77u);
    ctx.tableCount = 1;
    EXPECT_EQ(ColumnDomain(&ctx, d, &untouched), 0) << "a table the array does not hold";
    // The array and the table definitions are locals of this test while the context belongs to the
    // fixture and outlives them, so the pointer is taken back.
    ctx.tables = nullptr;
    ctx.tableCount = 0;
}

// Moves a comparison from the outer query into the subquery it compares with, first as a conjunct
// of its own and then with a NULL test added. The subquery's one select item supplies the right
// side.
TEST_F(Q, ComparisonsPushedIntoASubquery) {
    // x > (select y from u where w = 1): the item y becomes an alias and the
    // block gets x's alias > y's alias in front; an IS NULL test is ANDed
    // into the first conjunct.
    pa_Select *q = b.make<pa_Select>(E_SELECT);
    q->select_list = items({b.column(name("y"))});
    q->input = from(table("u"));
    q->predicates = items({b.binary(E_EQ, b.column(name("w")), b.integer(1))});
    pa_Node *x = b.column(name("x"));
    pa_Node *cmp = b.binary(E_GT, x, q);
    pa_Select *outer = b.make<pa_Select>(E_SELECT);
    outer->predicates = items({cmp});
    outer->input = from(table("t"));
    // The links are needed beforehand: the push replaces both operands by aliases where they stand
    // and registers those with their blocks.
    ASSERT_EQ(LinkScopes(&ctx, outer, nullptr), 1);
    pa_Node *pushed = PushComparisonIntoSubquery(&ctx, q, outer, cmp, false);
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(pushed->type, E_GT);
    // The pushed comparison becomes the first cell of the conjunct list, ahead of the original w =
    // 1.
    EXPECT_EQ(q->predicates->item, pushed);
    EXPECT_EQ(GetEnclosingNode(pushed), q);
    pa_Node *item = static_cast<pa_Node *>(q->select_list->item);
    EXPECT_EQ(item->type, E_ALIAS);
    EXPECT_TRUE(ListContains(q->alias_list, item));
    // The outer comparison is altered as well: its left operand is now the alias that wraps x, so
    // the value has a node that the subquery can refer to.
    EXPECT_EQ(static_cast<pa_Binary *>(cmp)->left->type, E_ALIAS) << "x is an alias of the outer block now";
    EXPECT_TRUE(ListContains(outer->alias_list, static_cast<pa_Binary *>(cmp)->left));
    // With a null comparison and the last argument true, the call builds an IS NULL test instead.
    // It adds no new cell: the first conjunct becomes AND(pushed, IS NULL).
    pa_Node *null_test = PushComparisonIntoSubquery(&ctx, q, outer, nullptr, true);
    ASSERT_NE(null_test, nullptr);
    EXPECT_EQ(q->predicates->item, null_test);
    EXPECT_EQ(null_test->type, E_AND);
    EXPECT_EQ(static_cast<pa_Binary *>(null_test)->left, pushed);
    EXPECT_EQ(static_cast<pa_Binary *>(null_test)->right->type, E_IS_NULL);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
}

// A restricted call is searched for at any depth. The name is handed back when the caller passes a
// place for it; otherwise an error is raised.
TEST_F(Q, AggregateCallsAreFoundWhereTheyAreRestricted) {
    pa_Call *count = b.make<pa_Call>(E_FUNC);
    count->name = b.column(name("count"));
    // This class marks the call as restricted; `plain` is left without it, so the search passes
    // over abs and reports the call inside.
    count->function_class = 3;
    pa_Call *plain = b.make<pa_Call>(E_FUNC);
    plain->name = b.column(name("abs"));
    // The count is an operand of an addition inside an argument, so the search has to go through
    // the argument list and then the operator.
    plain->args = items({b.binary(E_ADD, b.integer(1), count)});
    const char *found = nullptr;
    EXPECT_EQ(ContainsRestrictedCall(&ctx, plain, &found), 1);
    EXPECT_STREQ(found, "count");
    EXPECT_EQ(ContainsRestrictedCall(&ctx, b.binary(E_ADD, b.integer(1), b.integer(2)), &found), 0);
    // Inside a SELECT block's WHERE, without a name to fill: row 245.
    pa_Select *s = b.make<pa_Select>(E_SELECT);
    s->predicates = items({b.binary(E_GT, plain, b.integer(0))});
    // The answer is still 1; passing null for the name adds the pending error, which is cleared
    // before the next call.
    EXPECT_EQ(ContainsRestrictedCall(&ctx, s, nullptr), 1);
    EXPECT_NE(err_current_index(), ERR_SUCCESS);
    err_clear();
    // The first element has no such call and the second does, so the list form has to go on past
    // an element that gives 0.
    EXPECT_EQ(ContainsRestrictedCallList(&ctx, items({b.integer(1), s}), &found), 1);
}

}  // namespace
