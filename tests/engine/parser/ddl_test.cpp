// The DML and DDL statements through the statement entry: the records the
// data-movement and data-definition builders make (tables, columns,
// constraints, foreign-key actions, temporary-table flags, indexes, ALTER
// TABLE codes, views, domains, dbspaces, statistics, comments, LOCK, GRANT,
// LOAD and UNLOAD option codes, ON EXISTING, TRUNCATE, READTEXT and
// WRITETEXT), printed by a small record printer; the errors the builders
// and the grammar raise, with their positions; and the GRANT passwords,
// which never reach an error text and are kept only as hashes.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ddl/flagger.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/dml_statements.h"
#include "engine/parser/expressions.h"
#include "engine/parser/statements.h"
#include "engine/parser/utility_builders.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/parser/tree_print.h"

namespace {

using tree_print::print;

// Prints a null string as "~", so an absent name stays visible in an expected record and differs
// from an empty one. A foreign key written without referenced columns prints as "fk(a=~)", and an
// unnamed primary key of table t as "t.~".
std::string str(const char *s) { return s != nullptr ? s : "~"; }

// Gives each optional qualifier its own separator: ":" after the server, "/" after the database,
// "." after the owner, so db.o.t prints as "db/o.t" and a qualifier put in the wrong field changes
// the text. A null record prints "-", while a record without a name ends in "~".
std::string object(const pa_ObjectName *n) {
    if (n == nullptr) return "-";
    std::string s;
    if (n->server) s += std::string(n->server) + ":";
    if (n->database) s += std::string(n->database) + "/";
    if (n->owner) s += std::string(n->owner) + ".";
    return s + str(n->name);
}

// The list items must be C strings, as the cast is unchecked. A null list prints "()", so callers
// that want nothing for an absent list test the pointer first.
std::string names(const pa_List *l) {
    std::string s = "(";
    for (; l != nullptr; l = l->next) s += str(static_cast<const char *>(l->item)) + (l->next ? "," : "");
    return s + ")";
}

// Returns an empty string for null and otherwise starts with a space, so callers append the result
// without a test. That leading space is also why the DROP DBSPACE record reads "10  in s1" with
// two spaces after the kind.
std::string dbspace(const pa_DbspaceName *d) {
    if (d == nullptr) return "";
    return std::string(" in ") + (d->owner ? std::string(d->owner) + "." : "") + str(d->name);
}

// Order code 1 prints asc and 2 prints desc; another code prints nothing, so a column written
// without ASC or DESC stays bare, as in "(a desc,b)". Key constraints and CREATE INDEX both use
// this form.
std::string index_columns(const pa_IndexColumn *c) {
    std::string s = "(";
    for (; c != nullptr; c = c->next)
        s += str(c->name) + (c->order == 1 ? " asc" : c->order == 2 ? " desc" : "") + (c->next ? "," : "");
    return s + ")";
}

// The constraint must not be null; callers that hold an optional one test it first. Name, flags
// and options appear only when set, so a plain key stays short: "pk(a)", against "pk:bpk(b)" for a
// named one and "unique(a) f1" for one with flag 1.
std::string key(const char *what, const pa_KeyConstraint *k) {
    std::string s = std::string(" ") + what;
    if (k->name) s += std::string(":") + k->name;
    s += index_columns(k->columns);
    if (k->flags) s += " f" + std::to_string(k->flags);
    if (k->options) s += " o" + std::to_string(k->options);
    return s;
}

// The chain runs through next_item, not through the next field that the other lists here use. Each
// item starts with a space, so several checks, or none, can be appended directly. An item without
// a condition prints "check(-)".
std::string checks(const pa_CheckItem *c) {
    std::string s;
    for (; c != nullptr; c = c->next_item) {
        s += " check";
        if (c->check_name) s += std::string(":") + c->check_name;
        s += "(" + (c->condition ? print(c->condition) : std::string("-")) + ")";
    }
    return s;
}

// Prints a chain of foreign keys, each as its column pairs, the referenced table and one
// hexadecimal word that joins both actions. Match, flags and options follow only when they are not
// zero.
std::string foreign_keys(const pa_ForeignKey *fk) {
    std::string s;
    char actions[16];
    for (; fk != nullptr; fk = fk->next) {
        // The update action fills the high byte and the delete action the low one. With SET NULL
        // as 1 and CASCADE as 0, ON DELETE CASCADE ON UPDATE SET NULL gives 1 * 256 + 0, printed
        // 0x100. The # flag adds no prefix to zero, so CASCADE for both actions would print a
        // plain 0.
        snprintf(actions, sizeof actions, "%#x", unsigned(fk->update_action * 256 + fk->delete_action));
        s += " fk";
        if (fk->name) s += std::string(":") + fk->name;
        s += "(";
        for (const pa_ColumnPair *p = fk->pairs; p != nullptr; p = p->next)
            s += str(p->column) + "=" + str(p->referenced) + (p->next ? "," : "");
        s += ")->" + object(fk->referenced_table) + " " + actions;
        if (fk->match) s += " m" + std::to_string(fk->match);
        if (fk->flags) s += " f" + std::to_string(fk->flags);
        if (fk->options) s += " o" + std::to_string(fk->options);
    }
    return s;
}

// Prints a column definition for CREATE TABLE, for the column actions of ALTER TABLE and for
// domains. Parts that were not given are left out, so an ALTER that only sets NOT NULL has no
// type. The flags add up: a nullable column with a default has 2 + 4 and prints f6.
std::string column(const pa_ColumnDef *c) {
    std::string s = str(c->name);
    if (c->data_type) s += ":T" + std::to_string(c->data_type->base_type);
    if (c->flags) s += " f" + std::to_string(c->flags);
    // The flags decide whether a value is printed, not the value pointer. DEFAULT NULL and DROP
    // DEFAULT set the flag and leave the pointer null, which prints as "default=0". When both
    // flags are set, the label is compute.
    if (c->flags & (PA_COL_DEFAULT | PA_COL_COMPUTE))
        s += std::string(c->flags & PA_COL_COMPUTE ? " compute=" : " default=") + (c->value ? print(c->value) : "0");
    // print gives only the name of this node, so its operand is added here: DEFAULT GLOBAL
    // AUTOINCREMENT (1000) becomes GLOBAL_AUTOINCREMENT(1000). The cast is valid only because the
    // node type was tested first.
    if (c->value != nullptr && c->value->type == E_GLOBAL_AUTOINCREMENT)
        s += "(" + print(static_cast<const pa_GlobalAutoincrement *>(c->value)->operand) + ")";
    if (c->index_setting) s += " idx" + std::to_string(c->index_setting);
    // The lengths need a marker of their own, since zero and -1 are not free to mean absent:
    // PREFIX USE DEFAULT stores -1 and must print as prefix-1.
    if (c->inline_length != PA_LENGTH_NOT_GIVEN) s += " inline" + std::to_string(c->inline_length);
    if (c->prefix_length != PA_LENGTH_NOT_GIVEN) s += " prefix" + std::to_string(c->prefix_length);
    if (c->compression) s += " comp" + std::to_string(c->compression);
    if (c->unique) s += key("unique", c->unique);
    if (c->primary_key) s += key("pk", c->primary_key);
    s += checks(c->checks) + foreign_keys(c->foreign_keys);
    return s;
}

// Prints the columns first and then the lists held by the table. A column's UNIQUE or PRIMARY KEY
// shows in both places, as in "b:T5 f1 pk:bpk(b)) pk:bpk(b)". A column's CHECK shows only at the
// column, and a column's REFERENCES only in the table's foreign keys.
std::string table(const pa_TableDef *t) {
    std::string s = object(t->name) + "(";
    for (const pa_ColumnDef *c = t->columns; c != nullptr; c = c->next) s += column(c) + (c->next ? ", " : "");
    s += ")";
    if (t->primary_key) s += key("pk", t->primary_key);
    for (const pa_KeyConstraint *u = t->uniques; u != nullptr; u = u->next) s += key("unique", u);
    s += foreign_keys(t->foreign_keys) + checks(t->checks) + dbspace(t->dbspace);
    // The flags are printed even when zero, so a table inside CREATE SCHEMA shows flags0. The
    // fields after them are left out when not given; PCTFREE uses -1 for that, so an explicit 0
    // would still print.
    s += " flags" + std::to_string(t->flags);
    if (t->flags2) s += " flags2:" + std::to_string(t->flags2);
    if (t->pctfree != -1) s += " pctfree" + std::to_string(t->pctfree);
    if (t->location_text) s += std::string(" at ") + t->location_text;
    return s;
}

// The kind comes first because the rest can look alike for different kinds of index: ALTER PRIMARY
// KEY ON t gives "k2 t.~", a foreign key f gives "k3 t.f" and a plain index i gives "k1 t.i".
std::string index_object(const pa_IndexObject *i) {
    return "k" + std::to_string(i->kind) + " " + (i->table ? object(i->table) + "." : "") + str(i->name);
}

// An option holds either a text or a number, and a non-null text wins. Quotes keep the two apart:
// ENCODING 'utf8' prints opt45='utf8' and SKIP 1 prints opt24=1. The list order is kept and
// repeated options are not merged, so the tests see each STRIP of a statement.
std::string options(const pa_LoadOption *o) {
    std::string s;
    for (; o != nullptr; o = o->next) {
        s += " opt" + std::to_string(o->kind) + "=";
        s += o->text ? std::string("'") + o->text + "'" : std::to_string(o->value);
    }
    return s;
}

// Prints one bracket for each action, in list order: the code, then the item, then the name. The
// item is an untyped pointer whose real type follows from the code, so a new action with an item
// needs a case here that casts to the type its builder stores. A code without a case prints only
// its number and its name, if it has one.
std::string alter_actions(const pa_AlterAction *a) {
    std::string s;
    for (; a != nullptr; a = a->next) {
        s += " [" + std::to_string(a->kind);
        switch (a->kind) {
        // The column form also carries a table CHECK that was added: ADD (d INT, CHECK (d > 1))
        // gives a second action whose column has no name, printed as "[0 ~ check(GT(d, 1))]".
        case PA_ALTER_ADD:
        case PA_ALTER_ADD_COLUMN_CHECK:
        case PA_ALTER_MODIFY:
        case PA_ALTER_DROP_COLUMN:
            s += " " + column(static_cast<const pa_ColumnDef *>(a->item));
            break;
        case PA_ALTER_CONSTRAINT_CHECK:
            s += checks(static_cast<const pa_CheckItem *>(a->item));
            break;
        case PA_ALTER_DROP_CONSTRAINT:
            // The item is null when the constraint belongs to the table. DROP CONSTRAINT k
            // therefore prints "[8 k]" from the name alone, ALTER c DROP CHECK prints "[8 c]" from
            // the column alone, and ALTER d DELETE CONSTRAINT k2 has both, "[8 d k2]".
            if (a->item) s += " " + column(static_cast<const pa_ColumnDef *>(a->item));
            break;
        case PA_ALTER_DROP_UNIQUE:
            s += key("unique", static_cast<const pa_KeyConstraint *>(a->item));
            break;
        case PA_ALTER_DROP_FOREIGN_KEY:
        case PA_ALTER_RENAME:
        case PA_ALTER_RENAME_COLUMN:
        case PA_ALTER_RENAME_CONSTRAINT:
            // For these codes the item is itself the string. A rename keeps the old name in the
            // item and the new one in the action's name, so RENAME a TO b prints "[11 a b]";
            // renaming the table has only the new name, held in the item.
            s += " " + str(static_cast<const char *>(a->item));
            break;
        default:
            break;
        }
        if (a->name) s += std::string(" ") + a->name;
        s += "]";
    }
    return s;
}

std::string qualified(const pa_Node *table, const pa_Node *col) {
    return tree_print::print_table_name(static_cast<const pa_TableName *>(table)) + " " + print(col);
}

std::string load_format(const pa_LoadFormat *f) {
    // Uses the same rule as the load options: a text prints in quotes, otherwise the number
    // prints. DATE('yyyy') gives 4:'yyyy' and ASCII(4) gives 1:4.
    return std::to_string(f->kind) + ":" + (f->text ? std::string("'") + f->text + "'" : std::to_string(f->value));
}

// The printed record of a statement's root, by its kind.
std::string record(const pa_Statement *st) {
    // The record is untyped and only the statement's kind tells what it points to. Each case must
    // cast to the type that the builder of that kind stores; a wrong pairing compiles and then
    // reads foreign memory layouts.
    const void *r = st->record;
    switch (st->kind) {
    case PA_KIND_CREATE_TABLE:
    case PA_KIND_CREATE_TEMPORARY_TABLE:
    case PA_KIND_DECLARE_LOCAL_TEMPORARY_TABLE:
    case PA_KIND_CREATE_HASH_TABLE:
        return table(static_cast<const pa_TableDef *>(r));
    case PA_KIND_DROP_TABLE:
    case PA_KIND_DROP_HASH_TABLE:
    case PA_KIND_DROP_VIEW: {
        // The kind inside the record tells apart objects that share one statement kind: DROP VIEW
        // and DROP MATERIALIZED VIEW are both statement 13 and differ only in k0 and k1.
        const pa_DropObject *d = static_cast<const pa_DropObject *>(r);
        return object(d->name) + " k" + std::to_string(d->kind);
    }
    case PA_KIND_ALTER_TABLE:
    case PA_KIND_ALTER_DOMAIN_RENAME: {
        const pa_AlterTable *a = static_cast<const pa_AlterTable *>(r);
        return object(a->name) + alter_actions(a->actions) + (a->flags ? " f" + std::to_string(a->flags) : "");
    }
    case PA_KIND_CREATE_INDEX: {
        // Table and key columns are printed always, the rest only when set. For an index on a
        // function the key lists the alias and the expression follows: (upper(a) AS ua) prints
        // "(ua) fn=FUNC(upper, [a])".
        const pa_CreateIndex *i = static_cast<const pa_CreateIndex *>(r);
        std::string s = str(i->name) + " on " + object(i->table) + index_columns(i->key->columns);
        if (i->key->function) s += " fn=" + print(i->key->function);
        if (i->unique) s += " unique";
        if (i->virtual_index) s += " virtual";
        if (i->flags) s += " f" + std::to_string(i->flags);
        if (i->options) s += " o" + std::to_string(i->options);
        if (i->olap) s += " olap";
        return s + dbspace(i->dbspace);
    }
    case PA_KIND_DROP_INDEX:
        return index_object(static_cast<const pa_DropIndex *>(r)->index);
    case PA_KIND_ALTER_INDEX: {
        const pa_AlterIndex *a = static_cast<const pa_AlterIndex *>(r);
        return "a" + std::to_string(a->action) + " " + index_object(a->index) + " " + str(a->new_name) + " s" +
               std::to_string(a->setting);
    }
    case PA_KIND_CREATE_DATATYPE:
        // A domain is built as a column definition, so the column printer serves it. Its CHECK
        // clauses end up as one condition: two of them print as AND(PAREN(...), PAREN(...)) within
        // a single check.
        return column(static_cast<const pa_ColumnDef *>(r));
    case PA_KIND_DROP_DATATYPE:
        // Here the record is the name itself and not a structure that holds it.
        return str(static_cast<const char *>(r));
    case PA_KIND_CREATE_VIEW:
    case PA_KIND_ALTER_VIEW: {
        const pa_ViewDefinition *v = static_cast<const pa_ViewDefinition *>(r);
        std::string s = "v" + std::to_string(v->kind) + " " + object(v->name);
        if (v->columns) s += names(v->columns);
        if (v->query) s += " " + print(v->query);
        if (v->hidden_text) s += std::string(" hidden '") + v->hidden_text + "'";
        // The options record exists only for some materialized views. Its value is -1 when only a
        // dbspace was written, so CREATE MATERIALIZED VIEW mv IN s1 prints "mv-1 in s1".
        if (v->options)
            s += " mv" + std::to_string(v->options->value) +
                 (v->options->dbspace ? std::string(" in ") + v->options->dbspace : "");
        return s + " f" + std::to_string(v->flags);
    }
    case PA_KIND_REFRESH_MATERIALIZED_VIEW: {
        const pa_RefreshView *v = static_cast<const pa_RefreshView *>(r);
        return tree_print::print_table_name(v->view) + " iso" + std::to_string(v->isolation) + " force" +
               std::to_string(v->force_build);
    }
    case PA_KIND_CREATE_DBSPACE:
    case PA_KIND_ALTER_DBSPACE: {
        // One record serves create, rename and add, told apart by the operation code. An amount of
        // -1 means that none was written, and the unit prints as its code: ADD 10 MB gives "10 u4"
        // and ADD 5 gives "5 u0".
        const pa_DbspaceStatement *d = static_cast<const pa_DbspaceStatement *>(r);
        return "op" + std::to_string(d->operation) + dbspace(d->name) +
               (d->file_name ? " " + print(d->file_name) : "") + " " + std::to_string(d->amount) + " u" +
               std::to_string(d->unit);
    }
    case PA_KIND_DROP_DBSPACE:
        return dbspace(static_cast<const pa_DropDbspace *>(r)->name);
    case PA_KIND_CREATE_STATISTICS:
    case PA_KIND_ALTER_STATISTICS:
    case PA_KIND_DROP_STATISTICS: {
        const pa_Statistics *s = static_cast<const pa_Statistics *>(r);
        // The value field has two uses. For CREATE STATISTICS it holds the address of an
        // expression node, with zero for none; for ALTER and DROP it is a plain number. The
        // statement kind must be tested before the cast, because the 1 of DROP STATISTICS ...
        // DENSITY ONLY would otherwise be followed as a pointer.
        std::string v = st->kind == PA_KIND_CREATE_STATISTICS
                            ? (s->value ? print(reinterpret_cast<const pa_Node *>(s->value)) : "-")
                            : std::to_string(s->value);
        return object(s->table) + (s->columns ? names(s->columns) : "") + " " + v;
    }
    case PA_KIND_COMMENT: {
        const pa_CommentOn *c = static_cast<const pa_CommentOn *>(r);
        std::string what;
        // The comment's own kind code selects the type of the untyped object pointer: an object
        // name, a qualified column, an index, a foreign key name or an expression. The codes
        // without a case are printed as plain strings, so a new code with a structure behind it
        // must be added above the default.
        switch (c->kind) {
        case 1: case 4: case 5: case 7: case 9: case 11: case 19:
            what = object(static_cast<const pa_ObjectName *>(c->object));
            break;
        case 2: {
            const pa_QualifiedColumn *q = static_cast<const pa_QualifiedColumn *>(c->object);
            what = object(q->table) + "." + q->column;
            break;
        }
        case 6:
            what = index_object(static_cast<const pa_IndexObject *>(c->object));
            break;
        case 8: case 10: {
            const pa_ForeignKeyName *f = static_cast<const pa_ForeignKeyName *>(c->object);
            what = object(f->table) + "." + f->name;
            break;
        }
        case 15: case 16:
            what = print(static_cast<const pa_Node *>(c->object));
            break;
        default:
            what = str(static_cast<const char *>(c->object));
        }
        // IS NULL leaves the text pointer null and prints a bare NULL, whereas a string literal
        // keeps its quotes, so 'NULL' would look different.
        return "c" + std::to_string(c->kind) + " " + what + " " + (c->text ? print(c->text) : "NULL") +
               (c->value ? " preserve" : "");
    }
    case PA_KIND_LOCK_TABLE: {
        const pa_Lock *l = static_cast<const pa_Lock *>(r);
        return "k" + std::to_string(l->object_kind) + " " + object(l->object) + " hold" + std::to_string(l->with_hold) +
               " mode" + std::to_string(l->mode);
    }
    case PA_KIND_GRANT: {
        const pa_Grant *g = static_cast<const pa_Grant *>(r);
        std::string s = "g" + std::to_string(g->kind) + " bits" + std::to_string(g->bits);
        // The object pointer is an object name only for table and execute grants. For an authority
        // grant the same field holds the list of group names, which is printed further down.
        if (g->kind == PA_GRANT_TABLE || g->kind == PA_GRANT_EXECUTE)
            s += " on " + object(static_cast<const pa_ObjectName *>(g->object));
        // For an authority grant the list holds the passwords as pa_Constant items, not
        // privileges, so the loop starts from null and skips them. Without that test each constant
        // would be read as a pa_Privilege.
        for (const pa_List *l = g->kind == PA_GRANT_AUTHORITY ? nullptr : g->list; l != nullptr; l = l->next) {
            const pa_Privilege *p = static_cast<const pa_Privilege *>(l->item);
            s += " p" + std::to_string(p->bits) + (p->columns ? names(p->columns) : "");
        }
        if (g->kind == PA_GRANT_AUTHORITY && g->object) s += " groups" + names(static_cast<const pa_List *>(g->object));
        s += " to" + names(g->users) + " f" + std::to_string(g->flags);
        // The location uses -1 for not given, so AT 0 would still show.
        if (g->location != -1) s += " at" + std::to_string(g->location);
        if (g->grantor) s += std::string(" from ") + g->grantor;
        return s;
    }
    case PA_KIND_CREATE_SCHEMA: {
        const pa_Schema *sc = static_cast<const pa_Schema *>(r);
        std::string s = str(sc->user);
        // The elements are complete statements, so the function calls itself on each one and puts
        // the result in braces with its own kind number. The nested order is the order of the
        // schema's list.
        for (const pa_List *l = sc->elements; l != nullptr; l = l->next) {
            const pa_Statement *e = static_cast<const pa_Statement *>(l->item);
            s += " {" + std::to_string(e->kind) + " " + record(e) + "}";
        }
        return s;
    }
    case PA_KIND_TRUNCATE_TABLE: {
        const pa_Truncate *t = static_cast<const pa_Truncate *>(r);
        return tree_print::print_table_name(static_cast<const pa_TableName *>(t->table));
    }
    case PA_KIND_READTEXT: {
        const pa_ReadText *t = static_cast<const pa_ReadText *>(r);
        return qualified(t->table, t->column) + " " + print(t->text_pointer) + " " + print(t->offset) + " " +
               print(t->size_expr) + (t->holdlock ? " holdlock" : "");
    }
    case PA_KIND_WRITETEXT: {
        const pa_WriteText *t = static_cast<const pa_WriteText *>(r);
        return qualified(t->table, t->column) + " " + print(t->text_pointer) + (t->data ? " " + print(t->data) : "") +
               (t->with_log ? " log" : "") + (t->timestamp ? " ts=" + print(t->timestamp) : "") +
               (t->bulk ? " bulk" : "");
    }
    case PA_KIND_LOAD_TABLE:
    case PA_KIND_UNLOAD_TABLE: {
        const pa_LoadTable *l = static_cast<const pa_LoadTable *>(r);
        std::string s = tree_print::print_table_name(l->table) + " " + tree_print::print_list(l->files);
        for (const pa_List *c = l->columns; c != nullptr; c = c->next) {
            const pa_LoadColumn *lc = static_cast<const pa_LoadColumn *>(c->item);
            s += " col:" + str(lc->name);
            if (lc->format) s += " fmt" + load_format(lc->format);
            if (lc->filler) s += " filler" + load_format(lc->filler);
            // Null handling has two independent parts, a flag word and a list of texts, and either
            // one is enough to print. NULL (BLANKS, 'n/a') sets both and prints nulls1['n/a'].
            if (lc->flags || lc->null_values) s += " nulls" + std::to_string(lc->flags) + tree_print::print_list(lc->null_values);
        }
        s += options(l->options);
        if (l->statistics)
            s += " stats" + std::to_string(l->statistics->kind) + (l->statistics->columns ? names(l->statistics->columns) : "");
        if (l->flag) s += " view";
        return s;
    }
    case PA_KIND_UNLOAD_QUERY: {
        const pa_UnloadQuery *u = static_cast<const pa_UnloadQuery *>(r);
        // The query must be a pa_Block for this cast. Its FOR clause may be null, so it is tested
        // before the cursor flags are read; the word readonly shows that the unloading query was
        // marked read only.
        const pa_ForClause *f = static_cast<const pa_ForClause *>(static_cast<const pa_Block *>(u->query)->for_clause);
        return print(u->query) + " " + tree_print::print_list(u->targets) + options(u->options) +
               (f && (f->cursor_flags & PA_CURSOR_READ_ONLY) ? " readonly" : "");
    }
    case PA_KIND_LOAD_STATISTICS: {
        const pa_LoadStatistics *l = static_cast<const pa_LoadStatistics *>(r);
        std::string s = object(l->column->table) + "." + l->column->column;
        // The numbers are a fixed array, so its full length is printed whatever the statement
        // gave. The two images print only as BINARY, which means these tests check that they are
        // binary literals but not which bytes they hold.
        for (int n : l->numbers) s += " " + std::to_string(n);
        return s + " " + print(l->binary[0]) + " " + print(l->binary[1]);
    }
    default:
        // Every kind without a case is taken to have a pa_Node as its record. The cast cannot
        // check that, so a kind with another record type needs its own case before it is printed
        // here.
        return print(static_cast<const pa_Node *>(r));
    }
}

// Runs one statement through the parser in its constructor and keeps everything the result depends
// on. The tree lives on this object's heap, so root and all pointers taken from it are valid only
// while the Parse lives. The destructor body releases the context before the heap member is
// destroyed, an order that must stay.
struct Parse {
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    pa_ParseContext context;
    pa_ParseStatus status;
    pa_Statement *root = nullptr;
    std::string text;

    explicit Parse(const std::string &t, uint32_t flags = PA_OPT_USER_FUNCTIONS, int32_t verify = 0,
                   int32_t min_password = 0)
        : text(t) {
        // The flags are added to the default options, so a caller can switch options on but not
        // off. The other two arguments set the password rules: verify asks for the verification
        // copy, and min_password is the least length accepted.
        options.flags |= flags;
        options.verify_passwords = verify;
        options.min_password_length = min_password;
        pa_context_init(&context, &options, nullptr, heap.owner(), nullptr, nullptr);
        // The stream reads from the text member, which lives as long as the object, and gets an
        // explicit length, so the parser does not depend on a terminator.
        UTBufIStream in(text.data(), unsigned(text.size()));
        pa_run_parser(&context, &in, 0, &status, &root);
    }
    ~Parse() { pa_context_release(&context); }
    // A flagger warning counts as success, since the statement was still accepted and has a tree.
    // Tests that care about the warning compare the status code itself.
    bool ok() const { return status.code == PA_STATUS_SUCCESS || status.code == PA_STATUS_FLAGGER_WARNING; }
    // Gives the one string the tables compare: "error", code and text for a refusal, or the
    // statement kind and its record. DROP TABLE o.t gives "8 o.t k0", where 8 is the statement
    // kind. The root is read only after ok() has been asked.
    std::string result() const {
        if (!ok()) return "error " + std::to_string(status.code) + " " + status.text;
        return std::to_string(root->kind) + " " + record(root);
    }
};

// One table row: the statement and the string expected from Parse::result. The dialect test uses
// the second field differently, for another spelling of the same statement.
struct Case {
    const char *text;
    const char *tree;
};

void check(const Case *cases, size_t n, uint32_t flags = PA_OPT_USER_FUNCTIONS) {
    // Each row gets a new Parse, so no state passes from one row to the next. EXPECT_EQ lets the
    // loop go on after a mismatch, and the statement is added to the message because the index
    // alone would not tell which row failed.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(Parse(cases[i].text, flags).result(), cases[i].tree) << cases[i].text;
}

// A stand-in for the connection's hasher: a visible transformation that
// keeps none of the password's bytes in clear.
int test_hasher(const char *user, const char *password, char *out, size_t size) {
    // The user's bytes go in before the password's, so the result depends on both and the tests
    // can see that the right user was passed with each password. The unsigned arithmetic wraps by
    // definition, and the uint8_t casts make the result independent of the signedness of char.
    unsigned h = 5381;
    for (const char *p = user; *p; ++p) h = h * 33 + uint8_t(*p);
    for (const char *p = password; *p; ++p) h = h * 33 + uint8_t(*p);
    // snprintf returns the length it needed, so a value below the size means that nothing was cut
    // off. The text takes 13 characters and a terminator, which fits the 32-byte buffers of the
    // tests; a smaller buffer would make the hasher report 0 for failure.
    return snprintf(out, size, "hash:%08x", h) < int(size) ? 1 : 0;
}

// Covers the CREATE, DECLARE and DROP forms of tables. The flags are sums: a plain table has 16,
// CREATE LOCAL TEMPORARY without an ON COMMIT clause has 1 + 2 + 8 + 16 = 27, and PRESERVE ROWS
// takes the 2 away for 25. Rows also fix less obvious rules, such as a comma allowed before a
// closing parenthesis, and columns in a UNIQUE key becoming NOT NULL (f1).
TEST(Ddl, TablesColumnsAndConstraints) {
    const Case cases[] = {
        {"CREATE TABLE t (a INT, b INT,)", "2 t(a:T5 f2, b:T5 f2) flags16"},
        {"CREATE TABLE o.t (a INT NOT NULL DEFAULT 5, b CHAR(10) NULL INLINE 4 PREFIX USE DEFAULT COMPRESSED, "
         "c INT IDENTITY, d BIT, PRIMARY KEY (a)) IN space1 ENCRYPTED LOCAL ONLY",
         "2 o.t(a:T5 f5 default=5, b:T14 f2 inline4 prefix-1 comp1, c:T5 f6 default=AUTOINCREMENT, d:T1 f1) "
         "pk(a) in space1 flags144 flags2:2"},
        {"CREATE TABLE t (a INT UNIQUE CLUSTERED, b INT CONSTRAINT bpk PRIMARY KEY)",
         "2 t(a:T5 f1 unique(a) f1, b:T5 f1 pk:bpk(b)) pk:bpk(b) unique(a) f1 flags16"},
        {"CREATE TABLE t (a INT, CONSTRAINT pos CHECK (a > 0), CHECK (@v > 0))",
         "2 t(a:T5 f2) check:pos(GT(a, 0)) check(GT(@v, 0)) flags16"},
        {"CREATE TABLE t (a INT CHECK (a > 0) DEFAULT TIMESTAMP, b TIMESTAMP DEFAULT UTC TIMESTAMP)",
         "2 t(a:T5 f6 default=TIMESTAMP_DEFAULT check(GT(a, 0)), b:T27 f6 default=UTC_TIMESTAMP_DEFAULT) flags16"},
        {"CREATE TABLE t (a INT DEFAULT GLOBAL AUTOINCREMENT (1000), b INT DEFAULT -3, c CHAR(4) DEFAULT 'x', "
         "d INT DEFAULT LAST USER, e INT DEFAULT CURRENT TIMESTAMP, f INT DEFAULT @v, g INT DEFAULT NULL)",
         "2 t(a:T5 f6 default=GLOBAL_AUTOINCREMENT(1000), b:T5 f6 default=NEG(3), c:T14 f6 default='x', "
         "d:T5 f6 default=LAST_USER, e:T5 f6 default=CURRENT_TIMESTAMP, f:T5 f6 default=@v, g:T5 f6 default=0) "
         "flags16"},
        {"CREATE TABLE t (a INT DEFAULT abs(-2), b INT DEFAULT (1 + 2), c INT COMPUTE (a * 2), d INT NO INDEX)",
         "2 t(a:T5 f6 default=FUNC(abs, [NEG(2)]), b:T5 f6 default=PAREN(ADD(1, 2)), c:T5 f10 compute=MUL(a, 2), "
         "d:T5 f2 idx1) flags16"},
        // Foreign keys: the actions word is 256 x update + delete, 4 for an action not written.
        {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u)", "2 t(a:T5 f2) fk(a=~)->u 0x404 flags16"},
        {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON DELETE CASCADE)",
         "2 t(a:T5 f2) fk(a=~)->u 0x400 flags16"},
        {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON DELETE CASCADE ON UPDATE SET NULL)",
         "2 t(a:T5 f2) fk(a=~)->u 0x100 flags16"},
        {"CREATE TABLE t (a INT, b INT, CONSTRAINT f1 NOT NULL FOREIGN KEY (a DESC, b) REFERENCES o.u (x, y) "
         "MATCH UNIQUE FULL ON UPDATE RESTRICT CHECK ON COMMIT CLUSTERED FOR OLAP WORKLOAD)",
         "2 t(a:T5 f2, b:T5 f2) fk:f1(a=x,b=y)->o.u 0x304 m130 f23 flags16"},
        {"CREATE TABLE t (a INT NOT NULL REFERENCES u (k) ON UPDATE SET DEFAULT)",
         "2 t(a:T5 f1) fk(a=k)->u 0x204 f1 flags16"},
        {"CREATE TABLE t (a INT, role1 FOREIGN KEY FOR u (a IS k,))", "2 t(a:T5 f2) fk:role1(a=k)->u 0x404 flags16"},
        {"CREATE TABLE t (a INT, UNIQUE (a) WITH HASH SIZE 8 COMPARISONS)",
         "2 t(a:T5 f1) unique(a) o1073762312 flags16"},
        {"CREATE TABLE t (a INT, PCTFREE 20)", "2 t(a:T5 f2) flags16 pctfree20"},
        {"CREATE EXISTING TABLE t (a INT) AT 'srv;db;;t'", "2 t(a:T5 f2) flags16 flags2:1 at srv;db;;t"},
        {"CREATE EXISTING TABLE o.t AT 'srv;;;t'", "2 o.t() flags16 flags2:1 at srv;;;t"},
        // Temporary tables: flags 1 temporary, 2 ON COMMIT DELETE ROWS, 4 GLOBAL, 8 the CREATE form.
        {"CREATE LOCAL TEMPORARY TABLE t (a INT) ON COMMIT PRESERVE ROWS", "64 t(a:T5 f2) flags25"},
        {"CREATE LOCAL TEMPORARY TABLE t (a INT)", "64 t(a:T5 f2) flags27"},
        {"CREATE GLOBAL TEMPORARY TABLE t (a INT) NOT TRANSACTIONAL SHARE BY ALL", "64 t(a:T5 f2) flags125"},
        {"DECLARE LOCAL TEMPORARY TABLE t (a INT) ON COMMIT DELETE ROWS", "65 t(a:T5 f2) flags19"},
        {"CREATE TABLE #tmp (a INT)", "66 #tmp(a:T5 f2) flags17"},
        {"DROP TABLE o.t", "8 o.t k0"},
        {"DROP TABLE #tmp", "9 #tmp k0"},
    };
    // The f2 and f6 expected for columns that state no nullability depend on
    // PA_OPT_NULLS_BY_DEFAULT. With check's default flags the same columns would come out as f1
    // and f5.
    check(cases, sizeof cases / sizeof cases[0], PA_OPT_USER_FUNCTIONS | PA_OPT_NULLS_BY_DEFAULT);
    // Without nulls by default a column without NULL or NOT NULL becomes NOT NULL; a TIMESTAMP
    // column gets DEFAULT TIMESTAMP when the option asks for it.
    EXPECT_EQ(Parse("CREATE TABLE t (a INT, b TIMESTAMP)", PA_OPT_TIMESTAMP_DEFAULT).result(),
              "2 t(a:T5 f1, b:T27 f5 default=TIMESTAMP_DEFAULT) flags16");
}

// Most of the texts depend on where the parser stands when a builder raises the error. INLINE 10
// INLINE 20 is only complete at the closing parenthesis, so the text is ")" and not INLINE. Code
// 659 is the syntax error, 647 names a column that is not known at that point, even one defined
// later in the same table, and 64 names a column listed twice in a key.
TEST(Ddl, TableErrorsCarryTheirTexts) {
    const Case cases[] = {
        {"CREATE TABLE t (a INT DEFAULT 1 DEFAULT 2)", "error 659 DEFAULT"},
        {"CREATE TABLE t (a INT INLINE 10 INLINE 20)", "error 659 )"},
        {"CREATE TABLE t (a INT INDEX NO INDEX)", "error 659 )"},
        {"CREATE TABLE t (a INT DEFAULT 1 COMPUTE (2))", "error 659 "},
        {"CREATE TABLE t (a INT COMPUTE (2) DEFAULT 1)", "error 659 DEFAULT"},
        {"CREATE TABLE t (a INT UNIQUE PRIMARY KEY)", "error 659 )"},
        {"CREATE TABLE t (a INT PRIMARY KEY, PRIMARY KEY (a))", "error 659 primary key"},
        {"CREATE TABLE t (a INT, CHECK (c > 0))", "error 647 c"},
        {"CREATE TABLE t (a INT CHECK (b > 0), b INT)", "error 647 b"},
        {"CREATE TABLE t (a INT, CHECK (count(DISTINCT a) > 0))", "error 659 distinct"},
        {"CREATE TABLE t (a INT, PRIMARY KEY (b))", "error 647 b"},
        {"CREATE TABLE t (a INT DEFAULT (a + 1))", "error 659 )"},
        {"CREATE TABLE t (a INT DEFAULT abs(b))", "error 659 )"},
        {"CREATE TABLE t (a INT, CONSTRAINT c1 FOREIGN KEY r1 (a) REFERENCES u)", "error 659 "},
        {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u (x, y))", "error 659 "},
        {"CREATE TABLE t (a INT, PCTFREE 101)", "error 659 101"},
        {"CREATE TABLE t (a INT, UNIQUE (a) WITH HASH SIZE 65)", "error 659 )"},
        {"CREATE TABLE t (a INT, UNIQUE (a) WITH COMPARISONS COMPARISONS)", "error 659 )"},
        {"CREATE TABLE t (a INT, UNIQUE (a, a))", "error 64 a"},
        {"DECLARE LOCAL TEMPORARY TABLE o.t (a INT)", "error 659 o"},
        {"CREATE LOCAL TEMPORARY TABLE t (a INT) SHARE BY ALL", "error 659 share"},
        {"CREATE TABLE t (a INT", "error 659 the end of the statement"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    // A syntax error carries the offending token's position.
    Parse p("CREATE TABLE t (a INT,\n  b INT INLINE 1 INLINE 2 , c INT)");
    // The repeated INLINE is noticed at the token after its number, so the error names the comma,
    // and the line is that of the comma.
    EXPECT_EQ(p.status.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_EQ(p.status.line, 2);
    EXPECT_EQ(std::string(p.status.text), ",");
    // A token the grammar refuses: its line, its offset and its text.
    Parse q("ALTER TABLE t\n  DROP PRIMARY");
    EXPECT_EQ(q.status.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_EQ(q.status.line, 2);
    EXPECT_EQ(std::string(q.status.text), "the end of the statement");
    Parse r("CREATE INDEX i ON t (a) WITH FOO");
    EXPECT_EQ(std::string(r.status.text), "FOO");
    // FOO is preceded by 29 characters, so the expected 30 counts from one.
    EXPECT_EQ(r.status.offset, 30);
}

// Pins the numeric code of each ALTER TABLE action and the order of actions in a statement. A
// changed column holds only what was written: SET DEFAULT 1 gives f4 without the nullability bit
// that CREATE TABLE would fill in. Dropping is also stored as a change: DROP DEFAULT is f4 with no
// value, CHECK NULL is f16 and DROP COMPUTE is f32.
TEST(Ddl, AlterTableCodes) {
    const Case cases[] = {
        {"ALTER TABLE t ADD c INT NOT NULL, ADD (d INT, CHECK (d > 1))",
         "1 t [0 c:T5 f1] [0 d:T5 f2] [0 ~ check(GT(d, 1))]"},
        {"ALTER TABLE t ALTER c ADD CONSTRAINT k CHECK (c > 0)", "1 t [1 c check:k(GT(c, 0))]"},
        {"ALTER TABLE t ALTER c CHAR(20), MODIFY d NOT NULL DEFAULT 3 INLINE 8",
         "1 t [2 c:T14] [2 d f5 default=3 inline8]"},
        {"ALTER TABLE t ALTER c SET DEFAULT 1, ALTER d DROP DEFAULT, ALTER e SET COMPUTE (f + 1), ALTER g DROP COMPUTE",
         "1 t [2 c f4 default=1] [2 d f4 default=0] [2 e f8 compute=ADD(f, 1)] [2 g f32]"},
        {"ALTER TABLE t ALTER c CHECK NULL, ALTER d NOT COMPRESSED NO INDEX",
         "1 t [2 c f16] [2 d idx1 comp2]"},
        {"ALTER TABLE t ALTER CONSTRAINT k CHECK (a < 9)", "1 t [3 check:k(LT(a, 9))]"},
        {"ALTER TABLE t DROP c, DELETE d", "1 t [4 c] [4 d]"},
        {"ALTER TABLE t DROP FOREIGN KEY fk1", "1 t [5 fk1]"},
        {"ALTER TABLE t DROP PRIMARY KEY, DROP CHECK", "1 t [6] [7]"},
        {"ALTER TABLE t DROP CONSTRAINT k, ALTER c DROP CHECK, ALTER d DELETE CONSTRAINT k2",
         "1 t [8 k] [8 c] [8 d k2]"},
        {"ALTER TABLE t DROP UNIQUE (a, b)", "1 t [9 unique(a,b)]"},
        {"ALTER TABLE t RENAME u", "1 t [10 u]"},
        {"ALTER TABLE t RENAME a TO b", "1 t [11 a b]"},
        {"ALTER TABLE t RENAME CONSTRAINT k TO k2", "1 t [12 k k2]"},
        {"ALTER TABLE t REPLICATE ON, REPLICATE OFF", "1 t [13] [14]"},
        {"ALTER TABLE t PCTFREE DEFAULT", "1 t [22]"},
        {"ALTER TABLE t DISABLE VIEW DEPENDENCIES", "1 t [23]"},
        {"ALTER TABLE t ENCRYPTED", "1 t [24]"},
        {"ALTER TABLE t NOT ENCRYPTED", "1 t [25]"},
        {"ALTER VIEW v NOT ENCRYPTED", "1 v [25] f1"},
        {"ALTER MATERIALIZED VIEW v ENCRYPTED", "1 v [24] f1"},
        {"ALTER DOMAIN d RENAME e", "154 d [10 e]"},
        {"ALTER TABLE t ALTER c CHECK (c > 0) CHECK (c < 9)", "error 659 the end of the statement"},
        {"ALTER TABLE t ALTER c CHECK (x > 0)", "error 647 x"},
        {"ALTER TABLE t ADD", "error 659 the end of the statement"},
    };
    // Nulls by default matters for the added columns only: ADD (d INT) is expected as f2, while a
    // column that is merely altered has no nullability unless it is written.
    check(cases, sizeof cases / sizeof cases[0], PA_OPT_USER_FUNCTIONS | PA_OPT_NULLS_BY_DEFAULT);
}

// Walks through the remaining definition statements, a few spellings of each, with refusals beside
// the accepted forms. The last row shows that a statement inside CREATE SCHEMA is not recorded
// exactly like one of its own: the nested table has flags0 where a separate CREATE TABLE has
// flags16.
TEST(Ddl, IndexesDomainsViewsAndTheRest) {
    const Case cases[] = {
        {"CREATE UNIQUE CLUSTERED INDEX i ON o.t (a ASC, b DESC,) WITH HASH SIZE 8, TRIES IN s2 FOR OLAP WORKLOAD",
         "3 i on o.t(a asc,b desc) unique f2 o1073754120 olap in s2"},
        {"CREATE VIRTUAL INDEX i ON t (a)", "3 i on t(a) virtual"},
        {"CREATE INDEX i ON t (upper(a) AS ua)", "3 i on t(ua) fn=FUNC(upper, [a])"},
        {"CREATE INDEX i ON t (a) WITH HASH SIZE 65", "error 659 the end of the statement"},
        {"CREATE INDEX i ON t (a, b, a)", "error 64 a"},
        {"CREATE INDEX i ON t (count(a) AS c)", "error 659 function"},
        {"CREATE INDEX i ON t (upper(u.a) AS c)", "error 659 function"},
        {"DROP INDEX t.i", "11 k0 t.i"},
        {"DROP INDEX o.t.i", "11 k0 o.t.i"},
        {"ALTER INDEX i ON t RENAME TO j", "12 a0 k1 t.i j s0"},
        {"ALTER PRIMARY KEY ON t CLUSTERED", "12 a1 k2 t.~ ~ s1"},
        {"ALTER INDEX FOREIGN KEY f ON t NONCLUSTERED", "12 a1 k3 t.f ~ s0"},
        {"ALTER INDEX i ON t REBUILD", "12 a2 k1 t.i ~ s0"},
        {"CREATE DOMAIN d INT CHECK (@value > 0) CHECK (@value < 10)",
         "96 d:T5 check(AND(PAREN(GT(@value, 0)), PAREN(LT(@value, 10))))"},
        {"CREATE DATATYPE d AS CHAR(4) NOT NULL DEFAULT 'x'", "96 d:T14 f5 default='x'"},
        {"DROP DOMAIN d CASCADE", "97 d"},
        {"DROP DATATYPE d", "97 d"},
        {"CREATE VIEW v (a, b,) AS SELECT x, y FROM t WITH CHECK OPTION",
         "4 v1 v(a,b) SELECT([x y] FROM t) f3"},
        {"CREATE VIEW o.v HIDDEN 'xyz'", "4 v2 o.v hidden 'xyz' f0"},
        {"ALTER VIEW v AS SELECT 1", "5 v1 v SELECT([1] FROM SYS.DUMMY implicit) f2"},
        {"ALTER VIEW v DISABLE USE IN OPTIMIZATION", "5 v7 v f0"},
        {"ALTER MATERIALIZED VIEW v ADD PCTFREE 10", "5 v164 v f32"},
        {"ALTER MATERIALIZED VIEW v RECOMPILE", "error 659 the end of the statement"},
        {"ALTER VIEW v ADD PCTFREE -1", "error 659 the end of the statement"},
        {"CREATE MATERIALIZED VIEW mv IN s1 AS SELECT a FROM t", "4 v1 mv SELECT([a] FROM t) mv-1 in s1 f34"},
        {"REFRESH MATERIALIZED VIEW mv WITH ISOLATION LEVEL SERIALIZABLE FORCE BUILD", "6 mv iso3 force1"},
        {"REFRESH MATERIALIZED VIEW mv WITH EXCLUSIVE MODE", "6 mv iso7 force0"},
        {"DROP VIEW v", "13 v k0"},
        {"DROP MATERIALIZED VIEW mv", "13 mv k1"},
        {"CREATE DBSPACE s1 AS 'f.db'", "0 op1 in s1 'f.db' -1 u0"},
        {"ALTER DBSPACE s1 RENAME 'g.db'", "36 op2 in s1 'g.db' -1 u0"},
        {"ALTER DBSPACE s1 ADD 10 MB", "36 op3 in s1 10 u4"},
        {"ALTER DBSPACE TEMPORARY ADD 5", "36 op3 in temporary 5 u0"},
        {"DROP DBSPACE s1", "10  in s1"},
        {"CREATE STATISTICS t (a, b) WITH 20 VALUES", "69 t(a,b) 20"},
        {"ALTER STATISTICS ON t AUTO UPDATE DISABLE", "68 t 0"},
        {"DROP STATISTICS t (a) DENSITY ONLY", "67 t(a) 1"},
        {"COMMENT ON TABLE o.t IS 'text'", "23 c1 o.t 'text'"},
        {"COMMENT ON COLUMN t.c IS NULL", "23 c2 t.c NULL"},
        {"COMMENT ON INDEX t.i IS 'x'", "23 c6 k0 t.i 'x'"},
        {"COMMENT ON FOREIGN KEY o.t.f IS 'x'", "23 c8 o.t.f 'x'"},
        {"COMMENT ON INTEGRATED LOGIN \"dom\\u\" IS 'x'", "23 c13 dom\\u 'x'"},
        {"COMMENT ON JAVA JAR 'j' IS 'x'", "23 c16 'j' 'x'"},
        {"COMMENT ON MATERIALIZED VIEW mv IS 'x'", "23 c5 mv 'x'"},
        {"COMMENT TO PRESERVE FORMAT ON MATERIALIZED VIEW mv IS 'x'", "23 c4 mv 'x' preserve"},
        {"COMMENT TO PRESERVE FORMAT ON TABLE t IS 'x'", "error 659 TABLE"},
        {"LOCK DBSPACE d IN EXCLUSIVE MODE", "17 k2 d hold1 mode2"},
        {"LOCK TABLE o.t WITH HOLD IN SHARE MODE", "17 k1 o.t hold0 mode1"},
        {"CREATE SCHEMA AUTHORIZATION u CREATE TABLE t (a INT) CREATE VIEW v AS SELECT a FROM t "
         "GRANT SELECT ON t TO v",
         "109 u {2 t(a:T5 f1) flags0} {4 v1 v SELECT([a] FROM t) f0} {15 g1 bits1 on t p1 to(v) f0}"},
    };
    // This table runs without nulls by default, which is why the column of the CREATE SCHEMA row
    // is expected as f1.
    check(cases, sizeof cases / sizeof cases[0]);
}

// Pins the option codes and values of the load and unload statements. ON and OFF print as 1 and 0,
// and STRIP has its own scale: OFF 0, ON and RTRIM 1, LTRIM 2, BOTH 3. The keyword ASCII and the
// string 'ASCII' both give opt3=0. A column list made only of fillers is refused, and so is SKIP
// on an unload.
TEST(Dml, DataMovementStatements) {
    const Case cases[] = {
        {"TRUNCATE TABLE o.t", "95 o.t"},
        {"LOAD TABLE t FROM 'a', 'b' SKIP 1 FORMAT 'ASCII' STATISTICS OFF", "76 t ['a' 'b'] opt24=1 opt3=0 stats2"},
        {"LOAD INTO TABLE t (a ASCII(4) NULL (BLANKS, 'n/a'), FILLER(PREFIX 2), b DATE('yyyy'), c BINARY WITH NULL "
         "BYTE) FROM @f QUOTES OFF ESCAPES ON STRIP BOTH FORMAT BCP DELIMITED BY ',' ORDER ON ESCAPE CHAR '\\' "
         "HEXADECIMAL OFF WITH CHECKPOINT ON CHECK CONSTRAINTS OFF DEFAULTS ON QUOTE '\"' ROW DELIMITED BY ';' "
         "PCTFREE 5 COMPUTES OFF ENCODING 'utf8' COMMENTS INTRODUCED BY '--' STATISTICS ON (a, b)",
         "76 t [@f] col:a fmt1:4 nulls1['n/a'] col:~ filler2:2 col:b fmt4:'yyyy' col:c fmt0:1 opt0=0 opt1=1 opt2=3 "
         "opt3=2 opt4=',' opt5=1 opt6='\\' opt7=0 opt8=1 opt9=0 opt10=1 opt12='\"' opt23=';' opt43=5 opt44=0 "
         "opt45='utf8' opt46='--' stats4(a,b)"},
        {"LOAD TABLE t FROM 'f' STRIP RTRIM STRIP ON STRIP LTRIM STRIP OFF STATISTICS ON KEY COLUMNS",
         "76 t ['f'] opt2=1 opt2=1 opt2=2 opt2=0 stats3"},
        {"LOAD TABLE t FROM 'f' FORMAT 'binary'", "error 659 the end of the statement"},
        {"LOAD TABLE t (FILLER(PREFIX 3)) FROM 'f'", "error 659 )"},
        {"UNLOAD TABLE t TO 'f' APPEND ON QUOTES OFF FORMAT ASCII", "77 t ['f'] opt11=1 opt0=0 opt3=0"},
        {"UNLOAD FROM MATERIALIZED VIEW mv TO 'f'", "77 mv ['f'] view"},
        {"UNLOAD SELECT * FROM t TO 'f' APPEND ON ENCODING 'x'", "78 SELECT([*] FROM t FOR 2/0) ['f'] opt11=1 opt45='x' readonly"},
        {"UNLOAD SELECT * FROM t TO 'f' SKIP 1", "error 659 SKIP"},
        {"READTEXT t.c @p 0 10", "104 t t.c @p 0 10"},
        {"READTEXT o.t.c @p @o ? HOLDLOCK", "104 o.t o.t.c @p @o HOSTVAR holdlock"},
        {"READTEXT t.c @p -1 10", "error 659 -"},
        {"WRITETEXT t.c @p WITH LOG 'data'", "103 t t.c @p 'data' log"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    // Binary images are binary literals (hexadecimal text read as binary).
    const Case binary[] = {
        {"LOAD STATISTICS t.c 1, -2, 3, 4, 0x01, 0x02", "150 t.c 1 -2 3 4 BINARY BINARY"},
        {"WRITETEXT BULK db.o.t.c 0x10 TIMESTAMP = 0x0102 WITH LOG", "103 db/o.t o.t.c BINARY log ts=BINARY bulk"},
        {"LOAD STATISTICS t.c 1, 2, 3, 4, 5, 0x02", "error 659 5"},
    };
    // These rows need one more option, and check applies a single set of flags to a whole table,
    // so they stand in a table of their own.
    check(binary, sizeof binary / sizeof binary[0], PA_OPT_USER_FUNCTIONS | PA_OPT_HEX_IS_BINARY);
}

// Checks the clauses that need more than the general printer shows, so the test builds its UPDATE
// text itself. Among the INSERT rows, the ON EXISTING codes are 1 for ERROR, 3 for UPDATE with
// DEFAULTS OFF and 4 for UPDATE with DEFAULTS ON.
TEST(Dml, UpdateVerifyPublicationAndOnExisting) {
    const Case cases[] = {
        {"UPDATE t SET a = 1 VERIFY (a, o.t.b) VALUES (2, 3) WHERE k = 1",
         "20 UPDATE(t SET a=1 VERIFY [a o.t.b] VALUES [2 3] WHERE [EQ(k, 1)])"},
        {"UPDATE t PUBLICATION p WHERE a > 1 SUBSCRIBE BY b", "20 UPDATE(t PUBLICATION p NEW GT(a, 1) BY b)"},
        {"UPDATE t PUBLICATION p OLD WHERE a = 1 NEW WHERE a = 2 OLD SUBSCRIBE BY b NEW SUBSCRIBE BY c",
         "20 UPDATE(t PUBLICATION p NEW EQ(a, 2) BY c OLD EQ(a, 1) BY b)"},
        {"UPDATE t SET x.m(1, 2)", "20 UPDATE(t SET USER_FUNC(MEMBER(x, m), [1 2])method)"},
        {"UPDATE t SET m(1)", "error 659 the end of the statement"},
        {"UPDATE TOP 5 t SET a = 1 WHERE CURRENT OF c", "20 UPDATE(t SET a=1 CURRENT OF c)"},
        {"INSERT t SKIP 2 VALUES (1,)", "18 INSERT(t opt24=2 VALUES [1])"},
        {"INSERT INTO t ON EXISTING UPDATE DEFAULTS ON SELECT * FROM u", "18 INSERT(t existing4 SELECT([*] FROM u))"},
        {"INSERT INTO t ON EXISTING ERROR VALUES (1)", "18 INSERT(t existing1 VALUES [1])"},
        {"INSERT INTO t ON EXISTING UPDATE DEFAULTS OFF VALUES (1)", "18 INSERT(t existing3 VALUES [1])"},
    };
    for (const Case &c : cases) {
        Parse p(c.text);
        std::string got;
        if (!p.ok()) {
            got = "error " + std::to_string(p.status.code) + " " + p.status.text;
        } else if (p.root->kind != PA_KIND_UPDATE) {
            // Only the INSERT rows of this table get here, and their record is a node that the
            // tree printer shows in full.
            got = std::to_string(p.root->kind) + " " + print(static_cast<const pa_Node *>(p.root->record));
        } else {
            // The UPDATE printer of the tree printer does not show VERIFY and
            // PUBLICATION; they are added here.
            const pa_Update *u = static_cast<const pa_Update *>(p.root->record);
            got = "20 UPDATE(" + tree_print::print_table_name(static_cast<const pa_TableName *>(
                                     static_cast<const pa_FromItem *>(u->table)->table));
            // pa_set_items gives the typed head of the list, and comparing with it again finds the
            // first item, which gets the word SET. An item without a target is a method call such
            // as x.m(1, 2), so only its value is printed, without "=".
            for (const pa_SetItem *s = pa_set_items(u->set_items); s != nullptr; s = s->next)
                got += std::string(s == pa_set_items(u->set_items) ? " SET " : " ") +
                       (s->target ? print(s->target) + "=" : "") + print(s->value);
            if (u->verify_columns) got += " VERIFY " + tree_print::print_list(u->verify_columns);
            if (u->verify_values) got += " VALUES " + tree_print::print_list(u->verify_values);
            if (const pa_PublicationClause *pc = static_cast<const pa_PublicationClause *>(u->publication)) {
                got += " PUBLICATION " + object(pc->publication);
                // NEW is printed before OLD whatever the order in the statement, so the expected
                // text does not follow the source. A clause written without OLD or NEW is stored
                // in the new_ fields: WHERE a > 1 SUBSCRIBE BY b prints "NEW GT(a, 1) BY b". A "-"
                // marks a SUBSCRIBE BY that has no WHERE.
                if (pc->new_where || pc->new_subscribe_by)
                    got += " NEW " + (pc->new_where ? print(pc->new_where) : std::string("-")) +
                           (pc->new_subscribe_by ? " BY " + print(pc->new_subscribe_by) : "");
                if (pc->old_where || pc->old_subscribe_by)
                    got += " OLD " + (pc->old_where ? print(pc->old_where) : std::string("-")) +
                           (pc->old_subscribe_by ? " BY " + print(pc->old_subscribe_by) : "");
            }
            if (u->cursor_name) got += std::string(" CURRENT OF ") + u->cursor_name;
            if (u->row_limit && u->row_limit->kind != PA_LIMIT_NONE) got += " TOP";
            if (u->predicates) got += " WHERE " + tree_print::print_list(u->predicates);
            got += ")";
        }
        EXPECT_EQ(got, c.tree) << c.text;
    }
}

// The second dialect writes the same statements with its own names: [quoted]
// and "quoted" names, #temporary tables, @variables; the records are the
// same as for the server dialect's spelling.
TEST(Ddl, BothDialectsGiveTheSameRecords) {
    const Case pairs[] = {
        {"CREATE TABLE o.t (a INT NOT NULL, b CHAR(4) DEFAULT 'x', PRIMARY KEY (a))",
         "CREATE TABLE [o].[t] ([a] INT NOT NULL, \"b\" CHAR(4) DEFAULT 'x', PRIMARY KEY ([a]))"},
        {"CREATE INDEX i ON o.t (a DESC)", "CREATE INDEX [i] ON [o].[t] ([a] DESC)"},
        {"ALTER TABLE t ADD c INT NULL, DROP d", "ALTER TABLE [t] ADD [c] INT NULL, DROP [d]"},
        {"TRUNCATE TABLE o.t", "TRUNCATE TABLE [o].[t]"},
        {"READTEXT t.c p 0 10", "READTEXT [t].[c] [p] 0 10"},
        {"INSERT INTO t ON EXISTING SKIP VALUES (1)", "INSERT INTO [t] ON EXISTING SKIP VALUES (1)"},
    };
    // Both fields of a row are statements here. Comparing the two results with each other means
    // that the expected record need not be written out, and the second spelling is shown on a
    // mismatch.
    for (const Case &c : pairs) EXPECT_EQ(Parse(c.text).result(), Parse(c.tree).result()) << c.tree;
    // These names have no counterpart in the first spelling, so the records are written out. A
    // #name alone makes the table temporary: CREATE TABLE #work is statement kind 66 with flags 1
    // + 16 = 17, and DROP TABLE #work is kind 9 rather than 8.
    const Case second[] = {
        {"CREATE TABLE #work (a INT DEFAULT @start, CHECK (a > @low))",
         "66 #work(a:T5 f5 default=@start) check(GT(a, @low)) flags17"},
        {"TRUNCATE TABLE #work", "95 #work"},
        {"DROP TABLE #work", "9 #work k0"},
        {"WRITETEXT #work.c @ptr @data", "103 #work #work.c @ptr @data"},
        {"LOAD TABLE #work FROM @file", "76 #work [@file]"},
    };
    check(second, sizeof second / sizeof second[0], PA_OPT_USER_FUNCTIONS);
}

// The second dialect's names are reported to the SQL flagger; a report made
// after IDENTIFIED names the clause, not the password.
TEST(Ddl, FlaggerReportsSecondDialectNames) {
    // The hasher is set by a call that takes no context, so it applies to later parses as well. It
    // must be in place before the GRANT below, because a plain password is refused without one,
    // and it is taken out at the end so that other tests start without it.
    pa_set_password_hasher(test_hasher);
    a_flagger_settings f;
    flagger_settings_init(&f);
    flagger_settings_set_level(&f, 3);   // errors off
    flagger_settings_set_level2(&f, 0);  // warnings outside level 0x8001
    const char *flagged[] = {"CREATE TABLE #t (a INT)", "DROP TABLE #t", "CREATE TABLE t (a INT DEFAULT @v)"};
    for (const char *text : flagged) {
        // ParseRun is used in place of Parse because it accepts flagger settings, which the
        // constructor of Parse has no argument for. The expected status is a warning, so the
        // flagged names do not stop the statement.
        ParseRun run(text, 0, nullptr, &f);
        EXPECT_EQ(run.status.code, PA_STATUS_FLAGGER_WARNING) << text;
    }
    // The control case: the same settings and an ordinary name give plain success, so the warnings
    // above come from the names and not from the settings.
    ParseRun plain("CREATE TABLE t (a INT)", 0, nullptr, &f);
    EXPECT_EQ(plain.status.code, PA_STATUS_SUCCESS);
    ParseRun grant("GRANT CONNECT TO u IDENTIFIED BY @secret", 0, nullptr, &f);
    EXPECT_EQ(grant.status.code, PA_STATUS_FLAGGER_WARNING);
    EXPECT_EQ(strstr(grant.status.text, "secret"), nullptr) << grant.status.text;
    // The text must be exactly the mask. The check before it would also pass for an empty text or
    // for some other token.
    EXPECT_STREQ(grant.status.text, PA_SECRET_TEXT_MASK);
    pa_set_password_hasher(nullptr);
}

// The bootstrap's two catalog tables parse as CREATE TABLE (kind 2) of
// SYS.ISYSTAB and SYS.ISYSTABCOL with their columns in order.
TEST(Ddl, CatalogBootstrapTables) {
    Parse tab("CREATE TABLE SYS.ISYSTAB (table_id UNSIGNED INT NOT NULL, file_id SMALLINT NOT NULL, "
              "count UNSIGNED BIGINT NOT NULL)");
    ASSERT_TRUE(tab.ok()) << tab.status.text;
    EXPECT_EQ(tab.root->kind, PA_KIND_CREATE_TABLE);
    const pa_TableDef *t = static_cast<const pa_TableDef *>(tab.root->record);
    EXPECT_EQ(object(t->name), "SYS.ISYSTAB");
    std::string cols;
    // A "!" after the name marks NOT NULL, so the single comparison below checks names, order and
    // nullability together.
    for (const pa_ColumnDef *c = t->columns; c != nullptr; c = c->next)
        cols += std::string(c->name) + ((c->flags & PA_COL_NOT_NULL) ? "!" : "") + " ";
    EXPECT_EQ(cols, "table_id! file_id! count! ");
    Parse col("create table SYS.ISYSTABCOL (\n table_id unsigned int not null,\n column_id unsigned int not null,\n"
              " domain_id smallint not null,\n nulls char(1) not null,\n width unsigned int not null,\n"
              " scale smallint not null,\n primary key (table_id, column_id))");
    ASSERT_TRUE(col.ok()) << col.status.text;
    EXPECT_EQ(col.root->kind, PA_KIND_CREATE_TABLE);
    t = static_cast<const pa_TableDef *>(col.root->record);
    int n = 0;
    for (const pa_ColumnDef *c = t->columns; c != nullptr; c = c->next) ++n;
    EXPECT_EQ(n, 6);
    // ASSERT ends the test here if there is no key, since the next line reads through the pointer.
    ASSERT_NE(t->primary_key, nullptr);
    EXPECT_EQ(index_columns(t->primary_key->columns), "(table_id,column_id)");
}

// GRANT passwords: only their hashes stay in the tree, the verification
// copy is made only when asked for and can be cleared, and no error text
// after IDENTIFIED carries a password.
TEST(Grant, PasswordsNeverReachErrorTextsAndAreHashed) {
    pa_set_password_hasher(test_hasher);
    {
        Parse p("GRANT CONNECT, DBA TO u IDENTIFIED BY 'secret'");
        ASSERT_TRUE(p.ok()) << p.status.text;
        // The authority bits are combined: CONNECT is 2 and DBA is 1, giving bits3. The flags are
        // the 8 that a GRANT without a password also has, plus 2.
        EXPECT_EQ(p.result(), "15 g2 bits3 to(u) f10");
        const pa_Grant *g = static_cast<const pa_Grant *>(p.root->record);
        ASSERT_NE(g->list, nullptr);
        char want[32];
        // Computes the expected text with the same hasher and the user named in the statement, so
        // the comparison fails if the parser passes another user or stores the password itself.
        test_hasher("u", "secret", want, sizeof want);
        EXPECT_EQ(std::string(static_cast<const pa_Constant *>(g->list->item)->text), want);
        // No copy was asked for, since Parse leaves verify at 0 by default.
        EXPECT_EQ(g->password_copy, nullptr);
        EXPECT_TRUE(pa_statement_holds_password(p.root)) << "the front end keeps no text of it";
        // The temporary Parse lives until the end of the full expression, so its tree is still
        // there while the call reads it. Keeping the root pointer for a later line would leave it
        // dangling.
        EXPECT_FALSE(pa_statement_holds_password(Parse("GRANT CONNECT TO u").root));
        EXPECT_FALSE(pa_statement_holds_password(Parse("GRANT SELECT ON t TO u").root));
        // The authorities are built at the head of the list: DBA, then CONNECT.
        // (pa_grant_authority ORs them; the list itself is not kept.)
    }
    {
        // The last argument switches the verification copy on. The passwords pair with the users
        // by position, 'one' with a and "two" with b, and a password may be written in either kind
        // of quotes.
        Parse p("GRANT CONNECT TO a, b IDENTIFIED BY 'one', \"two\"", PA_OPT_USER_FUNCTIONS, 1);
        ASSERT_TRUE(p.ok()) << p.status.text;
        pa_Grant *g = static_cast<pa_Grant *>(p.root->record);
        ASSERT_NE(g->password_copy, nullptr);
        pa_Constant *copy = static_cast<pa_Constant *>(g->password_copy->item);
        EXPECT_EQ(std::string(copy->text), "one");
        pa_clear_passwords(g->password_copy);
        // memchr looks at all three bytes where the password stood. A string search would stop at
        // the first zero byte and could miss letters left behind it.
        EXPECT_EQ(memchr(copy->text, 'o', 3), nullptr) << "the executor's copy can be wiped";
        char want[32];
        test_hasher("b", "two", want, sizeof want);
        // Read after the copy was cleared, so it shows that the clearing leaves the hashes alone.
        // The second list item belongs to the second user, which is why the hash is computed with
        // b.
        EXPECT_EQ(std::string(static_cast<const pa_Constant *>(g->list->next->item)->text), want);
    }
    {
        Parse p("GRANT CONNECT TO u IDENTIFIED BY ENCRYPTED 'abc'");
        ASSERT_TRUE(p.ok());
        const pa_Grant *g = static_cast<const pa_Grant *>(p.root->record);
        EXPECT_EQ(g->flags & PA_GRANT_HASHED, PA_GRANT_HASHED);
        // ENCRYPTED says that the text is a hash already, so it is stored as written and the
        // hasher is not applied to it again.
        EXPECT_EQ(std::string(static_cast<const pa_Constant *>(g->list->item)->text), "abc");
    }
    // Errors at or after a password name the clause, never the text.
    const char *bad[] = {
        "GRANT CONNECT TO u IDENTIFIED BY 'secret' 'secret2'",
        "GRANT CONNECT TO u IDENTIFIED BY secret secret2",
        "GRANT CONNECT TO u IDENTIFIED BY 'secret' WITH",
        "GRANT CONNECT TO u IDENTIFIED BY 12345secret",
        "GRANT CONNECT TO u IDENTIFIED BY 'sec;ret'",
        "GRANT CONNECT TO u IDENTIFIED BY ' secret'",
    };
    // The statements fail at different stages: an extra token after the password, an unfinished
    // clause, a malformed token, or characters that a password may not have. The second search is
    // needed because "sec;ret" does not contain "secret".
    for (const char *text : bad) {
        Parse p(text);
        EXPECT_FALSE(p.ok()) << text;
        EXPECT_EQ(strstr(p.status.text, "secret"), nullptr) << text << " -> " << p.status.text;
        EXPECT_EQ(strstr(p.status.text, "sec;ret"), nullptr) << text;
    }
    EXPECT_EQ(Parse("GRANT CONNECT TO u IDENTIFIED BY 'secret' 'secret2'").status.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_EQ(std::string(Parse("GRANT CONNECT TO u IDENTIFIED BY 'secret' 'x'").status.text), PA_SECRET_TEXT_MASK);
    EXPECT_EQ(Parse("GRANT CONNECT TO u IDENTIFIED BY 'sec;ret'").status.code, PA_STATUS_PASSWORD_BAD_CHARACTERS);
    // The fourth argument sets the least length to 6 and the password has 3 characters. The error
    // text is the limit that was broken, not the password.
    Parse short_one("GRANT CONNECT TO u IDENTIFIED BY 'abc'", PA_OPT_USER_FUNCTIONS, 0, 6);
    EXPECT_EQ(short_one.status.code, PA_STATUS_PASSWORD_TOO_SHORT);
    EXPECT_EQ(std::string(short_one.status.text), "6");
    // Tests both sides of the upper limit: 256 characters are refused with the text "255", and 255
    // characters are accepted.
    std::string long_password(256, 'p');
    Parse long_one("GRANT CONNECT TO u IDENTIFIED BY '" + long_password + "'");
    EXPECT_EQ(long_one.status.code, PA_STATUS_PASSWORD_TOO_LONG);
    EXPECT_EQ(std::string(long_one.status.text), "255");
    EXPECT_TRUE(Parse("GRANT CONNECT TO u IDENTIFIED BY '" + std::string(255, 'p') + "'").ok());
    // An error before IDENTIFIED still names its token.
    EXPECT_EQ(std::string(Parse("GRANT CONNECT TO u v IDENTIFIED BY 'secret'").status.text), "v");
    // Without a hasher a plain password is refused rather than kept in clear.
    pa_set_password_hasher(nullptr);
    Parse unhashed("GRANT CONNECT TO u IDENTIFIED BY 'secret'");
    EXPECT_EQ(unhashed.status.code, PA_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(strstr(unhashed.status.text, "secret"), nullptr);
}

// The bits of a table grant join the privileges that hold for the whole table; one limited to
// columns shows only in its own item. SELECT (a, b), UPDATE therefore gives bits8 with p1(a,b) and
// p8. ALL PRIVILEGES gives 1 + 2 + 4 + 8 + 16 + 32 = 63, and WITH GRANT OPTION adds 1 to the
// flags, 8 becoming 9.
TEST(Grant, PrivilegesAndAuthorities) {
    pa_set_password_hasher(test_hasher);
    const Case cases[] = {
        {"GRANT SELECT (a, b), UPDATE ON t TO u, v WITH GRANT OPTION", "15 g1 bits8 on t p1(a,b) p8 to(u,v) f9"},
        {"GRANT ALL PRIVILEGES ON o.t TO u FROM w", "15 g1 bits63 on o.t p63 to(u) f8 from w"},
        {"GRANT INSERT, DELETE, ALTER, REFERENCES, INDEX(a) ON t TO u", "15 g1 bits54 on t p2 p4 p32 p16 p16(a) to(u) f8"},
        {"GRANT EXECUTE ON p TO u", "15 g3 bits0 on p to(u) f8"},
        {"GRANT RESOURCE, CONNECT IN GROUP g1, g2 TO u AT 3", "15 g2 bits6 groups(g1,g2) to(u) f8 at3"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    pa_set_password_hasher(nullptr);
}

// Word-level mutations of DDL and data-movement statements: every parse
// ends with a status, and every accepted record can be walked.
TEST(Database, PageSizesCountInKilobytesUpTo16) {
    // The statement itself does not matter. It supplies an initialised context and status, so that
    // pa_check_page_size can be called directly with values the grammar might not let through,
    // such as -4.
    ParseRun run("USE x");
    // Sizes up to 16 count as kilobytes even without the KB word: 16 gives 16384, while 17 is
    // taken as bytes and refused. The accepted rows run from 2048 to 32768 in powers of two; 1024,
    // 3000 and 65536 fall outside that.
    const struct {
        int64_t size;
        bool kilobytes;
        int bytes;  // 0: refused with status 477
    } cases[] = {
        {4, false, 4096},     {4096, false, 4096}, {2, true, 2048},   {16, false, 16384}, {32, true, 32768},
        {32768, false, 32768}, {3000, false, 0},   {64, true, 0},     {1024, false, 0},   {17, false, 0},
        {0, false, 0},        {-4, false, 0},      {65536, false, 0}, {1, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.kilobytes ? " KB" : ""));
        int bytes = -1;
        // All rows share one context and status, so the status is reset before each call.
        // Otherwise the error code of an earlier refused row could satisfy the check of a later
        // one.
        pa_parse_status_reset(&run.status);
        // The call runs under an error frame, whose result tells success (0) from an error raised
        // inside. The size comes back through the captured variable and is compared only when the
        // call succeeded.
        int r = run_under_frame(&run.context, [&](pa_ParseContext *ctx) {
            bytes = pa_check_page_size(ctx, c.size, c.kilobytes);
        });
        if (c.bytes != 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(bytes, c.bytes);
        } else {
            EXPECT_NE(r, 0);
            EXPECT_EQ(run.status.code, PA_STATUS_BAD_PAGE_SIZE);
        }
    }
}

// The same rules in CREATE DATABASE: PAGE SIZE 4 is 4096 bytes, 3000 is
// refused; the DBA password is checked like a GRANT's, and no error text
// holds it.
TEST(Database, CreateDatabasePageSizeAndDbaPassword) {
    // The page size is converted while parsing: the option holds 4096 for a written 4, so code
    // that reads the tree deals in bytes. No password hasher is installed in this test, and the
    // 255-character DBA password is still accepted, unlike a plain password in GRANT.
    Parse four("CREATE DATABASE 'x.db' PAGE SIZE 4");
    ASSERT_TRUE(four.ok()) << four.status.text;
    const pa_DatabaseOption *o = static_cast<const pa_CreateDatabase *>(four.root->record)->options;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->kind, PA_DBOPT_PAGE_SIZE);
    EXPECT_EQ(o->value, 4096);
    EXPECT_EQ(Parse("CREATE DATABASE 'x.db' PAGE SIZE 3000").status.code, PA_STATUS_BAD_PAGE_SIZE);
    EXPECT_TRUE(Parse("CREATE DATABASE 'x.db' DBA PASSWORD '" + std::string(255, 'p') + "'").ok());
    const struct {
        std::string text;
        int32_t min_password;
        int code;
        const char *status_text;
    } cases[] = {
        {"CREATE DATABASE 'x.db' DBA PASSWORD '" + std::string(256, 's') + "'", 0, PA_STATUS_PASSWORD_TOO_LONG, "255"},
        {"CREATE DATABASE 'x.db' DBA USER 'd' DBA PASSWORD 'sec' PAGE SIZE 4", 6, PA_STATUS_PASSWORD_TOO_SHORT, "6"},
        {"CREATE DATABASE 'x.db' DBA PASSWORD 'sec;ret'", 0, PA_STATUS_PASSWORD_BAD_CHARACTERS, nullptr},
        {"CREATE DATABASE 'x.db' DBA PASSWORD ' secret'", 0, PA_STATUS_PASSWORD_BAD_CHARACTERS, nullptr},
        {"CREATE DATABASE 'x.db' DBA PASSWORD 'secret '", 0, PA_STATUS_PASSWORD_BAD_CHARACTERS, nullptr},
    };
    for (const auto &c : cases) {
        // The trace is cut to 60 characters because one of the statements holds a password of 256.
        SCOPED_TRACE(c.text.substr(0, 60));
        Parse p(c.text, PA_OPT_USER_FUNCTIONS, 0, c.min_password);
        EXPECT_EQ(p.status.code, c.code) << p.status.text;
        // A null status_text means that only the code is fixed for that row. The search below
        // still applies to every row.
        if (c.status_text != nullptr) {
            EXPECT_STREQ(p.status.text, c.status_text);
        }
        // Looks for "sec" and not "secret", which covers the short password 'sec' and the one with
        // a semicolon as well.
        EXPECT_EQ(strstr(p.status.text, "sec"), nullptr) << p.status.text;
    }
}

TEST(DdlFuzz, MutatedStatementsEndCleanly) {
    // Needed so that the GRANT statement of the corpus can be accepted at all. Without a hasher
    // its mutations would not get past the password.
    pa_set_password_hasher(test_hasher);
    // The tokens are separated by spaces because the loop below splits on whitespace; a literal
    // with a space inside would be torn apart. The passwords both start with "pw", a sequence
    // found nowhere else in the corpus or the word list, so the search for it in error texts is
    // exact.
    const char *corpus[] = {
        "CREATE TABLE o.t ( a INT NOT NULL DEFAULT 5 , b CHAR ( 10 ) INLINE 4 UNIQUE , PRIMARY KEY ( a ) , "
        "CONSTRAINT f FOREIGN KEY ( b ) REFERENCES u ( x ) ON DELETE CASCADE , CHECK ( a > 0 ) ) IN s",
        "CREATE GLOBAL TEMPORARY TABLE t ( a INT DEFAULT AUTOINCREMENT , b INT COMPUTE ( a + 1 ) ) ON COMMIT "
        "PRESERVE ROWS SHARE BY ALL",
        "ALTER TABLE t ADD c INT , ALTER d NOT NULL DEFAULT 1 , DROP CONSTRAINT k , RENAME a TO b , MODIFY e CHAR ( 4 )",
        "CREATE UNIQUE INDEX i ON t ( a ASC , b ) WITH HASH SIZE 8 , TRIES IN s",
        "CREATE DOMAIN d INT DEFAULT 0 CHECK ( @value > 0 ) NOT NULL",
        "CREATE MATERIALIZED VIEW mv ( x ) AS SELECT a FROM t",
        "COMMENT ON COLUMN o.t.c IS 'x'",
        "LOAD TABLE t ( a , FILLER ( 2 ) ) FROM 'f' , @g SKIP 1 STRIP ON FORMAT 'ascii' STATISTICS ON ( a )",
        "UNLOAD SELECT * FROM t TO 'f' APPEND ON QUOTES OFF",
        "UPDATE t SET a = 1 VERIFY ( a ) VALUES ( 2 ) WHERE b = 1",
        "GRANT CONNECT , DBA IN GROUP g TO u , v IDENTIFIED BY 'pw1' , 'pw2'",
        "WRITETEXT t.c @p WITH LOG 'x'",
    };
    // Words to put in place of or between the tokens: punctuation, clause keywords and a few
    // operands. The 70 is above the hash size limit that other tests probe with 65, so it can
    // reach range checks as well as grammar errors.
    const char *words[] = {"(", ")", ",", ".", "CREATE", "TABLE", "INDEX", "ON", "NOT", "NULL", "DEFAULT",
                           "CHECK", "UNIQUE", "PRIMARY", "KEY", "FOREIGN", "REFERENCES", "ALTER", "DROP", "ADD",
                           "CONSTRAINT", "WITH", "IN", "AS", "a", "t", "1", "'s'", "@v", "INT", "SET", "TO",
                           "VIEW", "SELECT", "FROM", "COMPUTE", "INLINE", "PREFIX", "HASH", "SIZE", "70", "-"};
    // The seed is fixed and the values are reduced with % instead of a library distribution, so a
    // run draws the same mutations again and a failure can be repeated.
    std::mt19937 rng(4343);
    int accepted = 0;
    for (int i = 0; i < 1500; ++i) {
        std::vector<std::string> w;
        std::istringstream in(corpus[rng() % (sizeof corpus / sizeof corpus[0])]);
        for (std::string x; in >> x;) w.push_back(x);
        int edits = 1 + int(rng() % 3);
        // Makes one to three edits. The test for an empty list comes first because deletions may
        // have used up the words, and the modulo by w.size() would then divide by zero.
        for (int e = 0; e < edits && !w.empty(); ++e) {
            size_t at = rng() % w.size();
            // Replaces, deletes or inserts a word. Insertion goes before an existing word, so
            // nothing is added after the last one, but a deletion there can cut the statement
            // short.
            switch (rng() % 3) {
            case 0: w[at] = words[rng() % (sizeof words / sizeof words[0])]; break;
            case 1: w.erase(w.begin() + long(at)); break;
            default: w.insert(w.begin() + long(at), words[rng() % (sizeof words / sizeof words[0])]); break;
            }
        }
        std::string text;
        for (const std::string &x : w) text += x + " ";
        // Odd rounds allow user functions, even rounds use nulls by default, and every third round
        // asks for the password copy, so the combinations repeat every six rounds.
        Parse p(text, i % 2 ? uint32_t(PA_OPT_USER_FUNCTIONS) : uint32_t(PA_OPT_NULLS_BY_DEFAULT), i % 3 == 0);
        ASSERT_NE(p.status.code, 0x5A5A5A5A) << text;
        // strnlen returns the full size when it finds no terminator, so this proves that the text
        // ends inside its buffer. It is an ASSERT because strstr below would read past an
        // unterminated text.
        ASSERT_LT(strnlen(p.status.text, PA_STATUS_TEXT_SIZE), size_t(PA_STATUS_TEXT_SIZE)) << text;
        if (p.ok()) {
            ++accepted;
            // result() walks the whole record through the printers, so a bad pointer in an
            // accepted tree shows up here, even though the text is only tested for not being
            // empty.
            EXPECT_FALSE(p.result().empty()) << text;
        } else {
            EXPECT_EQ(strstr(p.status.text, "pw"), nullptr) << text;
        }
    }
    // Guards against a run that proves nothing: if every mutation were refused, no record would
    // have been walked.
    EXPECT_GT(accepted, 0);
    pa_set_password_hasher(nullptr);
}

}  // namespace
