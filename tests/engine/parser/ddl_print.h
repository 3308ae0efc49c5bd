// The test printer of statement records: every field of the DDL records
// (tables, columns, keys, foreign keys, checks, indexes, ALTER actions,
// views, dbspaces, statistics, comments, locks, schemas, GRANT and REVOKE),
// the administration, event, service and replication records
// and, for statements whose record is a parse-tree node, the tree printer's
// detailed form. Two statements are equal when their prints are.
#pragma once

#include <string>

#include "engine/parser/constants.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/definitions.h"
#include "engine/parser/dml_statements.h"
#include "engine/parser/procedural_builders.h"
#include "engine/parser/replication_builders.h"
#include "engine/parser/setting_builders.h"
#include "engine/parser/transactions.h"
#include "engine/parser/utility_builders.h"
#include "tests/engine/parser/tree_print.h"

namespace ddl_print {

// A null string prints as a bare ~, while an empty one prints as '' and a string holding a tilde
// as '~', so an unset name can't be mistaken for one that was given. The text must be
// zero-terminated; texts that carry a length are built at their call sites instead.
inline std::string s(const char *t) { return t == nullptr ? "~" : std::string("'") + t + "'"; }
// Enumerators, flag words and booleans convert to long on the way in, so a boolean prints as 1 or
// 0. Call sites with a size or a pointer-sized value cast it to long themselves.
inline std::string n(long v) { return std::to_string(v); }

// Declared ahead because comment() needs it, while its definition stands near the end beside
// statement().
inline std::string chain_text(const pa_Constant *c);

// Each call builds a new Printer, so nothing carries over from one subtree to the next. The
// pointer is handed on without a null test; callers that want "-" for a missing node, such as
// backup_options(), test it first.
inline std::string node(const pa_Node *x) {
    tree_print::Printer p;
    p.detail = true;
    return p.print(x);
}

// The four parts keep their places even when unset: a name with only owner o and name t prints
// ~.~.'o'.'t'. A missing name record prints "-", which differs from a record whose parts are null.
inline std::string object(const pa_ObjectName *o) {
    if (o == nullptr) return "-";
    return s(o->server) + "." + s(o->database) + "." + s(o->owner) + "." + s(o->name);
}

// The list items are untyped, so the caller must know that they are C strings; the compiler can't
// catch a list of another kind. Names a and b print as ['a','b',], with a comma after the last one
// too. A null list is the empty list and prints [].
inline std::string names(const pa_List *l) {
    std::string r = "[";
    for (; l != nullptr; l = l->next) r += s(static_cast<const char *>(l->item)) + ",";
    return r + "]";
}

// The counterpart of names() for lists whose items are tree nodes. Using it on a list of strings
// would compile, because of the cast, and read the strings as nodes.
inline std::string nodes(const pa_List *l) {
    std::string r = "[";
    for (; l != nullptr; l = l->next) r += node(static_cast<const pa_Node *>(l->item)) + ",";
    return r + "]";
}

// The type name and the numeric base type are both printed, so two types that share one and differ
// in the other give different prints. A type named x with length 10, scale 2 and base type 5
// prints T('x' 10 2 5).
inline std::string type(const pa_DataType *t) {
    if (t == nullptr) return "-";
    return "T(" + s(t->type_name) + " " + n(t->length) + " " + n(t->scale) + " " + n(t->base_type) + ")";
}

inline std::string dbspace(const pa_DbspaceName *d) { return d == nullptr ? "-" : s(d->owner) + "." + s(d->name); }

// The order value follows the closing quote directly: columns a with order 0 and b with order 1
// print ('a'0,'b'1,). The chain is printed in sequence, so the same columns in another sequence
// give another print.
inline std::string index_columns(const pa_IndexColumn *c) {
    std::string r = "(";
    for (; c != nullptr; c = c->next) r += s(c->name) + n(c->order) + ",";
    return r + ")";
}

// Prints a single key and doesn't follow its next link. That lets column() and table() pass one
// key, while table() walks the chain of unique keys itself.
inline std::string key(const pa_KeyConstraint *k) {
    if (k == nullptr) return "-";
    return "K(" + s(k->name) + index_columns(k->columns) + " o" + n(k->options) + " f" + n(k->flags) + ")";
}

// The chain runs through next_item. No checks print as [], so callers need no null test of their
// own.
inline std::string checks(const pa_CheckItem *c) {
    std::string r = "[";
    for (; c != nullptr; c = c->next_item)
        r += "C(" + s(c->check_name) + " " + node(c->condition) + " f" + n(c->check_flags) + ")";
    return r + "]";
}

// Walks the whole chain of keys, unlike key(), so column() and table() pass the head of their list
// and print the result as it is.
inline std::string foreign_keys(const pa_ForeignKey *f) {
    std::string r = "[";
    for (; f != nullptr; f = f->next) {
        r += "FK(" + s(f->name) + " " + object(f->referenced_table) + " ";
        // Each pair keeps the referencing and the referenced column together: c referring to id
        // with order 0 prints 'c'='id'0, and a pair with no referenced name prints 'c'=~0,
        // instead.
        for (const pa_ColumnPair *p = f->pairs; p != nullptr; p = p->next)
            r += s(p->column) + "=" + s(p->referenced) + n(p->order) + ",";
        r += " o" + n(f->options) + " u" + n(f->update_action) + " d" + n(f->delete_action) + " m" + n(f->match) +
             " f" + n(f->flags) + ")";
    }
    return r + "]";
}

// Prints one column and leaves its next link to the caller. Besides table(), alter_action() uses
// it for several kinds of action, and record() for CREATE_DATATYPE, whose record is a column
// definition. A field added to pa_ColumnDef has to be added here too, or two statements that
// differ in it would compare equal.
inline std::string column(const pa_ColumnDef *c) {
    if (c == nullptr) return "-";
    return "COL(" + s(c->name) + " " + type(c->data_type) + " " + foreign_keys(c->foreign_keys) + " " +
           checks(c->checks) + " " + node(c->value) + " u" + key(c->unique) + " p" + key(c->primary_key) + " pf" +
           n(c->pctfree) + " f" + n(c->flags) + " i" + n(c->index_setting) + " in" + n(c->inline_length) + " pr" +
           n(c->prefix_length) + " c" + n(c->compression) + ")";
}

// Used for the table statements in record() and for a table declared inside a compound statement
// in body(), so a change of format shows up in both prints.
inline std::string table(const pa_TableDef *t) {
    if (t == nullptr) return "-";
    std::string r = "TABLE(" + object(t->name) + " " + dbspace(t->dbspace) + " [";
    // column() prints one definition, so the chain is followed here. Column order is part of the
    // print.
    for (const pa_ColumnDef *c = t->columns; c != nullptr; c = c->next) r += column(c) + ",";
    r += "] u[";
    // Unique keys form a chain, while the primary key printed after them is a single pointer, for
    // which key() gives "-" when it is null.
    for (const pa_KeyConstraint *k = t->uniques; k != nullptr; k = k->next) r += key(k);
    r += "] p" + key(t->primary_key) + " " + foreign_keys(t->foreign_keys) + " " + checks(t->checks) + " at" +
         s(t->location_text) + " pf" + n(t->pctfree) + " f" + n(t->flags) + "/" + n(t->flags2) + ")";
    return r;
}

// Shared by the index statements, VALIDATE and COMMENT, some of which may have no index; that case
// prints "-".
inline std::string index_object(const pa_IndexObject *i) {
    return i == nullptr ? "-" : "IX(" + object(i->table) + " " + s(i->name) + " " + n(i->kind) + ")";
}

// The value has two roles. With a text it is the text's length, so kind 3 with value 4 and text
// skip prints 3:4skip, and without a text it is a plain number, printed as 3:4, alone. Building
// the string from pointer and length means no terminator is needed, and the null test must come
// first because a string can't be built from a null pointer.
inline std::string options(const pa_LoadOption *o) {
    std::string r = "[";
    for (; o != nullptr; o = o->next)
        r += n(o->kind) + ":" + n(o->value) + (o->text != nullptr ? std::string(o->text, size_t(o->value)) : "") + ",";
    return r + "]";
}

// Prints one action; record() follows the chain. The item is untyped and the action's kind alone
// tells what it points to, so the cases here have to agree with what the parser stores.
inline std::string alter_action(const pa_AlterAction *a) {
    std::string item;
    switch (a->kind) {
    // These kinds share a column definition as their item, the constraint drop included, so
    // column() prints them with the fields that were not set shown as null or zero marks.
    case PA_ALTER_ADD:
    case PA_ALTER_ADD_COLUMN_CHECK:
    case PA_ALTER_MODIFY:
    case PA_ALTER_DROP_COLUMN:
    case PA_ALTER_DROP_CONSTRAINT: item = column(static_cast<const pa_ColumnDef *>(a->item)); break;
    case PA_ALTER_CONSTRAINT_CHECK: item = checks(static_cast<const pa_CheckItem *>(a->item)); break;
    case PA_ALTER_DROP_UNIQUE: item = key(static_cast<const pa_KeyConstraint *>(a->item)); break;
    // Any kind not listed above is read as a C string. A new kind whose item is a record needs its
    // own case, or that record would be read as text.
    default: item = s(static_cast<const char *>(a->item));
    }
    return "A(" + n(a->kind) + " " + item + " " + s(a->name) + ")";
}

// The kind decides the type behind two untyped fields: the object is one name or a list of
// strings, and the list holds privileges, constants or strings. Both choices must be made before
// anything is cast.
inline std::string grant(const pa_Grant *g) {
    std::string object_text;
    // Table and execute grants point to a single object name; for the other kinds the same field
    // is a list of plain names.
    if (g->kind == PA_GRANT_TABLE || g->kind == PA_GRANT_EXECUTE)
        object_text = object(static_cast<const pa_ObjectName *>(g->object));
    else
        object_text = names(static_cast<const pa_List *>(g->object));
    std::string list;
    if (g->kind == PA_GRANT_TABLE) {
        for (const pa_List *l = g->list; l != nullptr; l = l->next) {
            const pa_Privilege *p = static_cast<const pa_Privilege *>(l->item);
            // A privilege with a column list prints its bits and then the names, such as 4['a',],
            // while one without columns adds nothing to the list. The bits of the whole grant are
            // printed separately below.
            if (p->columns != nullptr) list += n(p->bits) + names(p->columns) + ",";
        }
    } else if (g->kind == PA_GRANT_AUTHORITY) {
        for (const pa_List *l = g->list; l != nullptr; l = l->next) {
            const pa_Constant *c = static_cast<const pa_Constant *>(l->item);
            // The constant's text comes with a length, so it is copied by length and not up to a
            // terminator.
            list += std::string(c->text, c->text_len) + ",";
        }
    } else {
        list = names(g->list);
    }
    return "GRANT(" + n(g->kind) + " b" + n(g->bits) + " " + object_text + " " + list + " " + names(g->users) + " " +
           nodes(g->addresses) + " " + node(reinterpret_cast<const pa_Node *>(g->send_value)) + " at" +
           n(g->location) + " f" + n(g->flags) + " " + s(g->grantor) + ")";
}

// Serves both the creation and the alteration of a view; the kind number that statement() puts in
// front tells the two apart.
inline std::string view(const pa_ViewDefinition *v) {
    std::string o = "-";
    // The options record is optional, and "-" marks its absence. With dbspace x, value 1 and flags
    // 0 it prints 'x'1/0.
    if (v->options != nullptr) o = s(v->options->dbspace) + n(v->options->value) + "/" + n(v->options->flags);
    return "VIEW(" + n(v->kind) + " " + object(v->name) + " " + names(v->columns) + " " + node(v->query) + " " +
           s(v->hidden_text) + " " + o + " f" + n(v->flags) + ")";
}

// The numeric kind picks the type of the commented object. A kind without a case is taken to be a
// plain object name, so one that stores anything else must be added to the switch.
inline std::string comment(const pa_CommentOn *c) {
    std::string o;
    switch (c->kind) {
    case 2: {
        const pa_QualifiedColumn *q = static_cast<const pa_QualifiedColumn *>(c->object);
        o = object(q->table) + "." + s(q->column);
        break;
    }
    case 3: case 12: case 13: case 14: case 17: case 18: o = s(static_cast<const char *>(c->object)); break;
    case 6: o = index_object(static_cast<const pa_IndexObject *>(c->object)); break;
    case 8: case 10: {
        const pa_ForeignKeyName *f = static_cast<const pa_ForeignKeyName *>(c->object);
        o = object(f->table) + "." + s(f->name);
        break;
    }
    // Here the object is a constant that may consist of several pieces, so it is joined by
    // chain_text() and printed without quotes.
    case 15: case 16: o = chain_text(static_cast<const pa_Constant *>(c->object)); break;
    default: o = object(static_cast<const pa_ObjectName *>(c->object));
    }
    // A null text prints ~, which chain_text() alone couldn't show, since it gives an empty string
    // both for a null chain and for an empty constant. The cast through void takes the address
    // over unadjusted.
    std::string text = c->text == nullptr ? "~" : chain_text(static_cast<const pa_Constant *>(
                                                       static_cast<const void *>(c->text)));
    return "COMMENT(" + n(c->kind) + " " + o + " " + text + " " + n(c->value) + ")";
}

// The administration records: every field, option chains in order.
inline std::string database_options(const pa_DatabaseOption *o) {
    // The key of an encrypted or decrypted file is a chain of the same option records, so
    // utility_record() prints it with this function as well.
    std::string r = "[";
    for (; o != nullptr; o = o->next)
        r += "(" + n(o->kind) + " " + n(o->value) + " " + n(o->table) + " " + n(o->number) + " " + s(o->text) + ")";
    return r + "]";
}

inline std::string backup_options(const pa_BackupOption *o) {
    std::string r = "[";
    // Both numbers and both texts are printed whatever the option's kind, so a value stored in the
    // wrong slot changes the print. The expression is tested here, so that its absence gives "-"
    // without calling the tree printer.
    for (; o != nullptr; o = o->next)
        r += "(" + n(o->kind) + " " + n(o->values[0]) + " " + n(o->values[1]) + " " + s(o->text) + " " + s(o->text2) +
             " " + (o->value != nullptr ? node(o->value) : "-") + ")";
    return r + "]";
}

// Declared early because the two functions call each other: body() prints its simple statements
// through statement(), which comes back to body() for an event handler or a service.
inline std::string statement(const pa_Statement *st);

// A body: each statement's kind and record; a compound statement's
// label, ATOMIC flag, declaration kinds (with a declared table's record)
// and statements.
inline std::string body(const pa_Statement *st) {
    // A null pointer is an empty body and prints {}. Statements are chained through their own next
    // link, not through a pa_List.
    std::string r = "{";
    for (; st != nullptr; st = st->next) {
        // The compound record is taken apart here because record() has no case for it and would
        // pass it to the tree printer as a node.
        if (st->kind == PA_KIND_COMPOUND) {
            const pa_Compound *c = static_cast<const pa_Compound *>(st->record);
            // A compound statement without a record prints C(-); and the loop goes on with the
            // following statement.
            if (c == nullptr) {
                r += "C(-);";
                continue;
            }
            std::string declarations = "[";
            for (const pa_List *l = c->declarations; l != nullptr; l = l->next) {
                const pa_Declaration *d = static_cast<const pa_Declaration *>(l->item);
                declarations += n(d->kind);
                // For a declaration other than a table just the kind number is printed, so its
                // object isn't read and needs no cast.
                if (d->kind == PA_DECLARE_TABLE) declarations += table(static_cast<const pa_TableDef *>(d->object));
                declarations += ",";
            }
            // Nested blocks are printed by recursion. A compound with no label, atomic 0, no
            // declarations and no statements prints C(~ 0 [] {}); in full.
            r += "C(" + s(c->label) + " " + n(c->atomic) + " " + declarations + "] " + body(c->statements) + ");";
        } else {
            r += statement(st) + ";";
        }
    }
    return r + "}";
}

// The time range and the repetition leave no mark when absent. The word every keeps a repetition
// recognizable: a count of 5 with unit 2 adds " every 5/2".
inline std::string schedule(const pa_Schedule *x) {
    if (x == nullptr) return "-";
    std::string r = "SCHED(" + s(x->name);
    if (x->time != nullptr) r += " " + node(x->time->start) + " " + node(x->time->end);
    if (x->every != nullptr) r += " every " + n(x->every->count) + "/" + n(x->every->unit);
    return r + " " + nodes(x->days) + " " + node(x->start_date) + ")";
}

// The external name and the body are both printed, so a handler that has just the name x gives
// H('x' {}), while a missing handler gives "-".
inline std::string handler(const pa_EventHandler *h) {
    if (h == nullptr) return "-";
    return "H(" + s(h->external_name) + " " + body(h->body) + ")";
}

inline std::string article(const pa_Article *a) {
    if (a == nullptr) return "-";
    std::string r = "ART(" + object(a->table) + " " + names(a->columns) + " " + s(a->alias) + " " + node(a->where) +
                    " " + node(a->subscribe_by);
    // The upload slots are told apart by position, so an empty slot prints " -" instead of being
    // skipped. Otherwise the same procedure in the first or the second slot would print alike.
    for (const pa_UploadProcedure *p : a->upload)
        r += p == nullptr ? " -" : " " + object(p->procedure) + "/" + n(p->kind);
    return r + ")";
}

// Stands for the whole record in several subscription statements and for one part of it in the
// creation of a synchronization subscription.
inline std::string sync_target(const pa_SyncTarget *t) {
    if (t == nullptr) return "-";
    std::string pubs = "[";
    for (const pa_List *l = t->publications; l != nullptr; l = l->next)
        pubs += object(static_cast<const pa_ObjectName *>(l->item)) + ",";
    return "TGT(" + pubs + "] " + node(t->value) + " " + names(t->users) + " " + n(t->flags) + ")";
}

// Used for the options of a new subscription and for the action that alters them. The list items
// must not be null, as each one is dereferenced.
inline std::string sync_options(const pa_List *l) {
    std::string r = "[";
    for (; l != nullptr; l = l->next) {
        const pa_SyncOption *o = static_cast<const pa_SyncOption *>(l->item);
        r += s(o->name) + "=" + node(o->value) + ",";
    }
    return r + "]";
}

// ALTER PUBLICATION and the alteration of a synchronization subscription chain the same action
// record, but read its kind against different sets of constants. The flag says which set applies,
// and the kind number alone doesn't.
inline std::string replication_alterations(const pa_AlterAction *a, bool synchronization) {
    std::string r = "[";
    for (; a != nullptr; a = a->next) {
        r += n(a->kind) + ":";
        if (!synchronization) {
            // A rename stores the new name as a string; the other publication actions store an
            // article, and a null one prints "-".
            r += a->kind == PA_PUBLICATION_RENAME ? s(static_cast<const char *>(a->item))
                                                  : article(static_cast<const pa_Article *>(a->item));
        } else if (a->kind == PA_SYNC_ALTER_TYPE || a->kind == PA_SYNC_ALTER_ADDRESS) {
            r += node(static_cast<const pa_Node *>(a->item));
        } else if (a->kind == PA_SYNC_ALTER_OPTIONS) {
            r += sync_options(static_cast<const pa_List *>(a->item));
        } else if (a->kind == PA_SYNC_ALTER_DROP_OPTION) {
            // Dropping an option needs just its name, which is kept in the action itself, so the
            // item isn't read.
            r += s(a->name);
        } else {
            // The remaining synchronization actions carry one option, which must not be null.
            const pa_SyncOption *o = static_cast<const pa_SyncOption *>(a->item);
            r += s(o->name) + "=" + node(o->value);
        }
        r += ",";
    }
    return r + "]";
}

// The records of events, services and replication; false for another kind.
inline bool definition_record(const pa_Statement *st, std::string *out) {
    // The statement's kind fixes the type behind this untyped record, so each case casts to the
    // type that belongs to its kind. A handled kind assigns the output from scratch, and an
    // unhandled one leaves it untouched.
    const void *r = st->record;
    switch (st->kind) {
    case PA_KIND_CREATE_EVENT: {
        const pa_EventDefinition *e = static_cast<const pa_EventDefinition *>(r);
        *out = "EVENT(" + s(e->name) + " " + s(e->event_type) + " " + node(e->condition) + " [";
        for (const pa_List *l = e->schedules; l != nullptr; l = l->next)
            *out += schedule(static_cast<const pa_Schedule *>(l->item)) + ",";
        *out += "] " + n(e->enable) + " " + n(e->location) + " " + handler(e->handler) + ")";
        return true;
    }
    case PA_KIND_ALTER_EVENT: {
        const pa_AlterEvent *e = static_cast<const pa_AlterEvent *>(r);
        *out = "AEVENT(" + s(e->name) + " [";
        // The kind is written first, then a value whose type depends on it. A kind without a case
        // still prints its number, as in 9:, with nothing after the colon.
        for (const pa_List *l = e->alterations; l != nullptr; l = l->next) {
            const pa_EventAlteration *a = static_cast<const pa_EventAlteration *>(l->item);
            *out += n(a->kind) + ":";
            switch (a->kind) {
            case PA_ALTER_ADD_SCHEDULE:
            case PA_ALTER_MODIFY_SCHEDULE: *out += schedule(static_cast<const pa_Schedule *>(a->value)); break;
            case PA_ALTER_DELETE_SCHEDULE:
            case PA_ALTER_TYPE: *out += s(static_cast<const char *>(a->value)); break;
            case PA_ALTER_HANDLER: *out += handler(static_cast<const pa_EventHandler *>(a->value)); break;
            case PA_ALTER_ENABLE:
            // The number is stored in the pointer itself: a value of 1 is the address 1. It has to
            // be converted and must not be dereferenced.
            case PA_ALTER_LOCATION: *out += n(long(reinterpret_cast<intptr_t>(a->value))); break;
            case PA_ALTER_CONDITION: *out += node(static_cast<const pa_Node *>(a->value)); break;
            default: break;
            }
            *out += ",";
        }
        *out += "])";
        return true;
    }
    case PA_KIND_CREATE_SERVICE:
    case PA_KIND_ALTER_SERVICE: {
        // Creating and altering a service share this record. An attribute prints both its text and
        // its switch, so kind 2 with no text and switch 1 gives 2:~/1, and a service without a
        // statement ends in {}.
        const pa_ServiceDefinition *d = static_cast<const pa_ServiceDefinition *>(r);
        *out = "SERVICE(" + s(d->name) + " [";
        for (const pa_List *l = d->attributes; l != nullptr; l = l->next) {
            const pa_ServiceAttribute *a = static_cast<const pa_ServiceAttribute *>(l->item);
            *out += n(a->kind) + ":" + s(a->text) + "/" + n(a->on_off) + ",";
        }
        *out += "] " + body(d->statement) + ")";
        return true;
    }
    case PA_KIND_CREATE_PUBLICATION: {
        const pa_CreatePublication *p = static_cast<const pa_CreatePublication *>(r);
        *out = "PUB(" + object(p->name) + " " + n(p->kind) + " [";
        for (const pa_List *l = p->articles; l != nullptr; l = l->next)
            *out += article(static_cast<const pa_Article *>(l->item)) + ",";
        *out += "])";
        return true;
    }
    case PA_KIND_ALTER_PUBLICATION: {
        // The record type is that of ALTER TABLE, but the items of its actions are articles or a
        // new name. They therefore go through replication_alterations() and not through
        // alter_action().
        const pa_AlterTable *t = static_cast<const pa_AlterTable *>(r);
        *out = "APUB(" + object(t->name) + " " + n(t->flag) + " " + replication_alterations(t->actions, false) + ")";
        return true;
    }
    case PA_KIND_DROP_PUBLICATION:
        *out = "DPUB(" + object(static_cast<const pa_DropObject *>(r)->name) + ")";
        return true;
    case PA_KIND_CREATE_SYNCHRONIZATION_SUBSCRIPTION: {
        const pa_CreateSynchronization *c = static_cast<const pa_CreateSynchronization *>(r);
        *out = "CSYNC(" + sync_target(c->target) + " " + node(c->type) + " " + node(c->address) + " " +
               sync_options(c->options) + " " + n(c->kind) + ")";
        return true;
    }
    case PA_KIND_ALTER_SYNCHRONIZATION_SUBSCRIPTION: {
        const pa_AlterSynchronization *a = static_cast<const pa_AlterSynchronization *>(r);
        *out = "ASYNC(" + object(a->publication) + " " + s(a->user) + " " + n(a->mode) + " " +
               replication_alterations(a->actions, true) + ")";
        return true;
    }
    // These kinds share one record type and print alike here. It is the kind number added by
    // statement() that keeps, say, a start and a stop of the same subscription apart.
    case PA_KIND_CREATE_SUBSCRIPTION:
    case PA_KIND_DROP_SUBSCRIPTION:
    case PA_KIND_SYNCHRONIZE_SUBSCRIPTION:
    case PA_KIND_START_SUBSCRIPTION:
    case PA_KIND_STOP_SUBSCRIPTION:
    case PA_KIND_PASSTHROUGH:
    case PA_KIND_DROP_SYNCHRONIZATION_SUBSCRIPTION:
        *out = sync_target(static_cast<const pa_SyncTarget *>(r));
        return true;
    case PA_KIND_REMOTE: {
        const pa_RemoteMessage *m = static_cast<const pa_RemoteMessage *>(r);
        *out = "REMOTE(" + n(m->kind) + " " + s(m->user) + " " + node(m->value) + " " + node(m->confirm) + ")";
        return true;
    }
    case PA_KIND_CREATE_VARIABLE: {
        const pa_VariableDeclaration *v = static_cast<const pa_VariableDeclaration *>(r);
        *out = "VAR(" + s(v->name) + " " + type(v->data_type) + ")";
        return true;
    }
    // The record is the variable's name itself, with no structure around it.
    case PA_KIND_DROP_VARIABLE: *out = "DVAR(" + s(static_cast<const char *>(r)) + ")"; return true;
    // The expected record is null. Anything else prints "?" without being read, so an unexpected
    // record makes the prints differ.
    case PA_KIND_START_SYNCHRONIZATION_DELETE:
    case PA_KIND_STOP_SYNCHRONIZATION_DELETE: *out = r == nullptr ? "-" : "?"; return true;
    default: return false;
    }
}

// Follows the same contract as definition_record(): true with the output assigned for a handled
// kind, false with the output unchanged otherwise. record() calls it first and relies on that to
// reuse one string for both.
inline bool utility_record(const pa_Statement *st, std::string *out) {
    const void *r = st->record;
    switch (st->kind) {
    case PA_KIND_SET_OPTION: {
        const pa_OptionSetting *o = static_cast<const pa_OptionSetting *>(r);
        *out = "SETOPT(" + s(o->user) + "." + s(o->name) + " " + n(o->setting_flags) + " " + node(o->value) + ")";
        return true;
    }
    case PA_KIND_SET: {
        const pa_SetSetting *x = static_cast<const pa_SetSetting *>(r);
        // The further value is a tree node in the host form and an object name in the other forms.
        // Null is tested before the form, so "-" means that there is no value, whatever the form.
        std::string further = "-";
        if (x->further != nullptr)
            further = x->form == PA_SET_HOST ? node(static_cast<const pa_Node *>(x->further))
                                             : object(static_cast<const pa_ObjectName *>(x->further));
        *out = "SET(" + n(x->setting) + " " + n(x->form) + " " + s(x->name) + " " + s(x->value_name) + " " + further +
               " " + n(x->integer) + " " + n(x->on) + ")";
        return true;
    }
    case PA_KIND_SET_REMOTE_OPTION: {
        // The option's user and name sit in a nested record that must be present, since it is
        // dereferenced directly.
        const pa_SetRemoteOption *x = static_cast<const pa_SetRemoteOption *>(r);
        *out = "SETREMOTE(" + s(x->message_type) + " " + s(x->option->user) + "." + s(x->option->name) + " " +
               s(x->value) + ")";
        return true;
    }
    case PA_KIND_CALL: {
        const pa_CallStatement *c = static_cast<const pa_CallStatement *>(r);
        std::string args;
        // Arguments are printed in call order with their names; one given without a name has ~ in
        // its place, so passing by position and passing by name give different prints.
        for (const pa_FromCallArg *a = c->arguments; a != nullptr; a = a->next)
            args += "(" + s(a->name) + " " + node(a->expr) + ")";
        *out = "CALL(" + node(c->procedure) + " [" + args + "] " + node(c->result_variable) + " " + n(c->flags) + ")";
        return true;
    }
    case PA_KIND_DROP_EVENT:
    case PA_KIND_DROP_SERVICE: *out = "NAME(" + s(static_cast<const char *>(r)) + ")"; return true;
    case PA_KIND_TRIGGER_EVENT: {
        const pa_TriggerEventStatement *x = static_cast<const pa_TriggerEventStatement *>(r);
        *out = "TEV(" + s(x->name) + " [";
        for (const pa_List *l = x->parameters; l != nullptr; l = l->next) {
            const pa_EventParameter *p = static_cast<const pa_EventParameter *>(l->item);
            *out += "(" + s(p->name) + " " + node(p->value) + ")";
        }
        *out += "])";
        return true;
    }
    case PA_KIND_WAIT_FOR_EVENT:
        *out = "WEV(" + names(static_cast<const pa_WaitForEvent *>(r)->names) + ")";
        return true;
    case PA_KIND_SETUSER: {
        const pa_SetUser *u = static_cast<const pa_SetUser *>(r);
        *out = "SETUSER(" + s(u->user) + " " + n(u->with_option) + ")";
        return true;
    }
    case PA_KIND_DROP_CONNECTION: *out = "DC(" + n(static_cast<const pa_DropConnection *>(r)->number) + ")"; return true;
    case PA_KIND_VALIDATE: {
        // The object and the index have separate fields and both are printed; the one not used
        // shows as "-".
        const pa_Validate *v = static_cast<const pa_Validate *>(r);
        *out = "VAL(" + n(v->kind) + " " + object(v->object) + " " + index_object(v->index) + " " + n(v->check) + ")";
        return true;
    }
    case PA_KIND_REORGANIZE: {
        // The target's kind and name are written together, as in 1'x'. The target record must be
        // present.
        const pa_Reorganize *g = static_cast<const pa_Reorganize *>(r);
        *out = "REORG(" + object(g->table) + " " + n(g->target->kind) + s(g->target->name) + " " + n(g->flags) + ")";
        return true;
    }
    case PA_KIND_ALTER_CACHE: {
        const pa_AlterCache *c = static_cast<const pa_AlterCache *>(r);
        *out = "CACHE(" + n(long(c->size)) + " " + n(c->resume_resizing) + ")";
        return true;
    }
    case PA_KIND_ATTACH_TRACING: {
        const pa_AttachTracing *a = static_cast<const pa_AttachTracing *>(r);
        *out = "TRACE(" + s(a->target) + " " + n(a->limit) + " " + n(a->size_unit) + " " + n(a->time_unit) + ")";
        return true;
    }
    case PA_KIND_DETACH_TRACING: *out = "DETACH(" + n(static_cast<const pa_DetachTracing *>(r)->save) + ")"; return true;
    case PA_KIND_CALIBRATE: {
        const pa_Calibrate *c = static_cast<const pa_Calibrate *>(r);
        *out = "CAL(" + dbspace(c->dbspace) + " " + n(c->kind) + " " + n(long(c->size)) + " " + n(c->unit) + ")";
        return true;
    }
    case PA_KIND_CREATE_MESSAGE:
    case PA_KIND_DROP_MESSAGE: {
        const pa_MessageDefinition *m = static_cast<const pa_MessageDefinition *>(r);
        *out = "MSG(" + n(m->number) + " " + s(m->text) + " " + s(m->user) + " " + s(m->language) + ")";
        return true;
    }
    case PA_KIND_STOP_ENGINE:
    case PA_KIND_STOP_DATABASE:
    case PA_KIND_ALTER_DATABASE_PARTNER_FAILOVER: {
        // Stopping an engine, stopping a database and the partner failover share this record; the
        // kind number in front of the print separates them.
        const pa_StopDatabase *d = static_cast<const pa_StopDatabase *>(r);
        *out = "STOP(" + s(d->name) + " " + n(d->unconditionally) + ")";
        return true;
    }
    case PA_KIND_CREATE_DATABASE:
    case PA_KIND_ALTER_DATABASE_MODIFY:
    case PA_KIND_ALTER_DATABASE_UPGRADE: {
        const pa_CreateDatabase *d = static_cast<const pa_CreateDatabase *>(r);
        *out = "DB(" + s(d->file) + " " + database_options(d->options) + ")";
        return true;
    }
    case PA_KIND_ALTER_DATABASE_SET_IDENTITY:
    case PA_KIND_ALTER_DATABASE_FORCE_START: *out = "NAME(" + s(static_cast<const char *>(r)) + ")"; return true;
    case PA_KIND_DROP_DATABASE: {
        const pa_DropDatabase *d = static_cast<const pa_DropDatabase *>(r);
        *out = "DROPDB(" + s(d->file) + " " + s(d->key) + ")";
        return true;
    }
    case PA_KIND_CREATE_DECRYPTED_FILE:
    case PA_KIND_CREATE_ENCRYPTED_FILE: {
        // The key is a chain of database options, while the old key is a plain string, hence the
        // two different calls.
        const pa_EncryptedFile *f = static_cast<const pa_EncryptedFile *>(r);
        *out = "FILE(" + s(f->source) + " " + s(f->target) + " " + database_options(f->key) + " " + s(f->old_key) + ")";
        return true;
    }
    case PA_KIND_BACKUP_DATABASE: *out = "BACKUP" + backup_options(static_cast<const pa_Backup *>(r)->options); return true;
    case PA_KIND_RESTORE_DATABASE: {
        const pa_Restore *x = static_cast<const pa_Restore *>(r);
        *out = "RESTORE(" + node(x->archive) + " " + backup_options(x->options) + ")";
        return true;
    }
    case PA_KIND_START_DATABASE: {
        const pa_StartDatabase *d = static_cast<const pa_StartDatabase *>(r);
        std::string o = "[";
        for (const pa_StartOption *p = d->options; p != nullptr; p = p->next)
            o += "(" + n(p->kind) + " " + n(p->value) + " " + s(p->text) + ")";
        *out = "START(" + s(d->file) + " " + o + "])";
        return true;
    }
    case PA_KIND_CREATE_SERVER:
    case PA_KIND_DROP_SERVER: {
        const pa_Server *v = static_cast<const pa_Server *>(r);
        *out = "SRV(" + s(v->name) + " " + s(v->server_class) + " " + s(v->connection) + " " + n(v->read_only) + ")";
        return true;
    }
    case PA_KIND_ALTER_SERVER: {
        const pa_AlterServer *a = static_cast<const pa_AlterServer *>(r);
        // The capability is optional. When present, its name and switch are written together, as
        // in 'x'1.
        std::string cap = a->capability == nullptr ? "-" : s(a->capability->name) + n(a->capability->on);
        *out = "ASRV(" + s(a->name) + " " + cap + " " + s(a->server_class) + " " + s(a->connection) + " " +
               n(a->close) + " " + n(a->target) + ")";
        return true;
    }
    case PA_KIND_CREATE_EXTERNLOGIN:
    case PA_KIND_DROP_EXTERNLOGIN: {
        const pa_Externlogin *e = static_cast<const pa_Externlogin *>(r);
        std::string pw = "-";
        // The password is a constant copied by its length. The quotes make an empty password print
        // '' and so differ from no password at all, which prints "-".
        if (e->password != nullptr) {
            const pa_Constant *c = static_cast<const pa_Constant *>(e->password);
            pw = "'" + std::string(c->text, c->text_len) + "'";
        }
        *out = "XL(" + s(e->login) + " " + s(e->server) + " " + s(e->remote_login) + " " + n(e->encrypted) + " " + pw +
               ")";
        return true;
    }
    case PA_KIND_CREATE_REMOTE_TYPE:
    case PA_KIND_ALTER_REMOTE_TYPE:
    case PA_KIND_DROP_REMOTE_TYPE: {
        const pa_RemoteType *t = static_cast<const pa_RemoteType *>(r);
        *out = "RTYPE(" + s(t->name) + " " + (t->address != nullptr ? node(t->address) : "-") + ")";
        return true;
    }
    case PA_KIND_INSTALL_JAVA: {
        const pa_InstallJava *j = static_cast<const pa_InstallJava *>(r);
        std::string only = "[";
        // This is a list of lists, each inner one being the parts of one name. Two names with
        // parts a, b and c print ['a','b',]['c',] inside the outer brackets.
        for (const pa_List *l = j->only; l != nullptr; l = l->next) only += names(static_cast<const pa_List *>(l->item));
        *out = "JAVA(" + n(j->mode) + " " + s(j->jar) + " " + n(j->external) + " " + only + "] " +
               (j->file != nullptr ? node(j->file) : "-") + " " + (j->expression != nullptr ? node(j->expression) : "-") +
               " " + n(j->component) + " " + n(j->ejb) + ")";
        return true;
    }
    case PA_KIND_REMOVE_JAVA: {
        const pa_JavaObjects *j = static_cast<const pa_JavaObjects *>(r);
        std::string list = "[";
        // Kinds numbered below PA_JAVA_JAR hold a list of name parts per entry, the others a plain
        // string. The comparison depends on the order of the constants, so a new kind must be
        // placed on the side that fits its entries.
        for (const pa_List *l = j->names; l != nullptr; l = l->next)
            list += j->kind < PA_JAVA_JAR ? names(static_cast<const pa_List *>(l->item)) : s(static_cast<const char *>(l->item));
        *out = "RJAVA(" + n(j->kind) + " " + list + "] " + n(j->retain) + ")";
        return true;
    }
    default: return false;
    }
}

inline std::string statement(const pa_Statement *st);

// Looks for the kind in utility_record(), then in definition_record(), and then in its own switch.
// A kind handled by an earlier stage never reaches a later one, so a case added here for such a
// kind would have no effect.
inline std::string record(const pa_Statement *st) {
    const void *r = st->record;
    std::string utility;
    if (utility_record(st, &utility) || definition_record(st, &utility)) return utility;
    switch (st->kind) {
    case PA_KIND_CREATE_TABLE:
    case PA_KIND_CREATE_TEMPORARY_TABLE:
    case PA_KIND_DECLARE_LOCAL_TEMPORARY_TABLE:
    case PA_KIND_CREATE_HASH_TABLE: return table(static_cast<const pa_TableDef *>(r));
    case PA_KIND_CREATE_DATATYPE: return column(static_cast<const pa_ColumnDef *>(r));
    case PA_KIND_DROP_TABLE:
    case PA_KIND_DROP_HASH_TABLE:
    case PA_KIND_DROP_VIEW: {
        const pa_DropObject *d = static_cast<const pa_DropObject *>(r);
        return "DROP(" + object(d->name) + " " + n(d->kind) + ")";
    }
    case PA_KIND_CREATE_INDEX: {
        const pa_CreateIndex *i = static_cast<const pa_CreateIndex *>(r);
        // The key record must be present. Its columns and its function are printed one after the
        // other, so an index on columns and an index on a function differ within that part.
        return "CI(" + n(i->unique) + " o" + n(i->options) + " " + s(i->name) + " " + object(i->table) + " " +
               index_columns(i->key->columns) + node(i->key->function) + " " + dbspace(i->dbspace) + " " +
               n(i->kind) + " " + n(i->virtual_index) + " f" + n(i->flags) + " " + n(i->olap) + " " +
               n(i->option19) + " " + n(i->option20[0]) + "/" + n(i->option20[1]) + " " + n(i->option4) + ")";
    }
    // The tag runs into the one from index_object(), so the print begins with DIIX( or is DI- when
    // the index is missing.
    case PA_KIND_DROP_INDEX: return "DI" + index_object(static_cast<const pa_DropIndex *>(r)->index);
    case PA_KIND_ALTER_INDEX: {
        const pa_AlterIndex *a = static_cast<const pa_AlterIndex *>(r);
        return "AI(" + n(a->action) + " " + index_object(a->index) + " " + s(a->new_name) + " " + n(a->setting) + ")";
    }
    case PA_KIND_ALTER_TABLE:
    case PA_KIND_ALTER_DOMAIN_RENAME: {
        const pa_AlterTable *t = static_cast<const pa_AlterTable *>(r);
        std::string out = "AT(" + object(t->name) + " " + n(t->flag) + "/" + n(t->flags);
        // alter_action() prints a single action, so the chain is followed here. The sequence of
        // the actions is part of the print.
        for (const pa_AlterAction *a = t->actions; a != nullptr; a = a->next) out += " " + alter_action(a);
        return out + ")";
    }
    case PA_KIND_CREATE_VIEW:
    case PA_KIND_ALTER_VIEW: return view(static_cast<const pa_ViewDefinition *>(r));
    case PA_KIND_REFRESH_MATERIALIZED_VIEW: {
        const pa_RefreshView *v = static_cast<const pa_RefreshView *>(r);
        return "RV(" + node(v->view) + " " + n(v->isolation) + " " + n(v->force_build) + ")";
    }
    case PA_KIND_CREATE_DBSPACE:
    case PA_KIND_ALTER_DBSPACE: {
        // CREATE DBSPACE comes with two kinds of record, and the statement's flag tells which:
        // without it the record is a tree node. This test must come before the cast below. ALTER
        // DBSPACE uses the dbspace record whatever the flag says.
        if (!(st->flags2 & PA_STMT_DBSPACE_RECORD) && st->kind == PA_KIND_CREATE_DBSPACE) return node(static_cast<const pa_Node *>(r));
        const pa_DbspaceStatement *d = static_cast<const pa_DbspaceStatement *>(r);
        return "DB(" + dbspace(d->name) + " " + node(d->file_name) + " " + n(d->operation) + " " + n(d->amount) +
               " " + n(d->unit) + ")";
    }
    case PA_KIND_DROP_DBSPACE: return "DDB(" + dbspace(static_cast<const pa_DropDbspace *>(r)->name) + ")";
    case PA_KIND_CREATE_STATISTICS:
    case PA_KIND_ALTER_STATISTICS:
    case PA_KIND_DROP_STATISTICS: {
        const pa_Statistics *x = static_cast<const pa_Statistics *>(r);
        // The value field holds a node pointer for CREATE STATISTICS and a number for the other
        // two. The statement's kind has to be checked first, as a number read as a pointer would
        // be dereferenced by the tree printer.
        std::string v = st->kind == PA_KIND_CREATE_STATISTICS ? node(reinterpret_cast<const pa_Node *>(x->value))
                                                              : n(long(x->value));
        return "ST(" + object(x->table) + " " + names(x->columns) + " " + v + ")";
    }
    case PA_KIND_GRANT:
    case PA_KIND_REVOKE: return grant(static_cast<const pa_Grant *>(r));
    case PA_KIND_COMMENT: return comment(static_cast<const pa_CommentOn *>(r));
    case PA_KIND_LOCK_TABLE: {
        const pa_Lock *l = static_cast<const pa_Lock *>(r);
        return "LOCK(" + n(l->object_kind) + " " + object(l->object) + " " + n(l->with_hold) + " " + n(l->mode) + ")";
    }
    case PA_KIND_CREATE_SCHEMA: {
        const pa_Schema *x = static_cast<const pa_Schema *>(r);
        std::string out = "SCHEMA(" + s(x->user);
        // Elements of a schema are complete statements, so they go back through statement() and
        // show their own kind and options.
        for (const pa_List *l = x->elements; l != nullptr; l = l->next)
            out += " " + statement(static_cast<const pa_Statement *>(l->item));
        return out + ")";
    }
    case PA_KIND_COMMIT:
    case PA_KIND_ROLLBACK:
    case PA_KIND_PREPARE_TO_COMMIT: {
        const pa_TransactionRecord *t = static_cast<const pa_TransactionRecord *>(r);
        return "TR(" + s(t->name) + " " + n(t->kind) + " " + n(t->flags) + ")";
    }
    // For these kinds the record is a plain string or null, and null prints ~.
    case PA_KIND_SAVEPOINT:
    case PA_KIND_RELEASE_SAVEPOINT:
    case PA_KIND_ROLLBACK_TO_SAVEPOINT:
    case PA_KIND_BEGIN_TRANSACTION:
    case PA_KIND_USE:
    case PA_KIND_DROP_DATATYPE: return s(static_cast<const char *>(r));
    // The record isn't looked at here.
    case PA_KIND_CHECKPOINT: return "-";
    case PA_KIND_LOAD_TABLE:
    case PA_KIND_UNLOAD_TABLE: {
        const pa_LoadTable *l = static_cast<const pa_LoadTable *>(r);
        std::string out = "LOAD(" + node(l->table) + " " + nodes(l->files) + " " + options(l->options) + " [";
        for (const pa_List *c = l->columns; c != nullptr; c = c->next) {
            const pa_LoadColumn *x = static_cast<const pa_LoadColumn *>(c->item);
            // Used for both the format and the filler of a column. As in options(), the value is
            // the length of the text when there is one, so the text needs no terminator.
            auto format = [](const pa_LoadFormat *f) {
                return f == nullptr ? std::string("-")
                                    : n(f->kind) + ":" + n(f->value) +
                                          (f->text != nullptr ? std::string(f->text, size_t(f->value)) : "");
            };
            out += s(x->name) + " " + format(x->format) + " " + format(x->filler) + " " + nodes(x->null_values) +
                   " " + n(x->flags) + ",";
        }
        out += "] ";
        // Without a statistics record nothing is printed in this place, and the flag follows the
        // closing bracket of the columns.
        if (l->statistics != nullptr) out += n(l->statistics->kind) + names(l->statistics->columns);
        return out + " " + n(l->flag) + ")";
    }
    case PA_KIND_UNLOAD_QUERY: {
        const pa_UnloadQuery *q = static_cast<const pa_UnloadQuery *>(r);
        return "UNLOAD(" + node(q->query) + " " + nodes(q->targets) + " " + options(q->options) + ")";
    }
    case PA_KIND_LOAD_STATISTICS: {
        const pa_LoadStatistics *l = static_cast<const pa_LoadStatistics *>(r);
        // The column record is dereferenced and must be present. The four numbers and the two
        // binary values are fixed slots, printed by position.
        return "LS(" + object(l->column->table) + "." + s(l->column->column) + " " + n(l->numbers[0]) + " " +
               n(l->numbers[1]) + " " + n(l->numbers[2]) + " " + n(l->numbers[3]) + " " + node(l->binary[0]) + " " +
               node(l->binary[1]) + ")";
    }
    case PA_KIND_INSERT: {
        // The record is a tree node as well, so it is printed once as a tree, and the handling of
        // existing rows and the load options are added after it.
        const pa_Insert *i = static_cast<const pa_Insert *>(r);
        return node(static_cast<const pa_Node *>(r)) + " on" + n(i->on_existing) + " " +
               options(static_cast<const pa_LoadOption *>(i->options));
    }
    case PA_KIND_UPDATE: {
        const pa_Update *x = static_cast<const pa_Update *>(r);
        std::string out = node(static_cast<const pa_Node *>(r)) + " v" + nodes(x->verify_columns) +
                          nodes(x->verify_values);
        // The publication clause is added just when it is present, so an UPDATE without one has no
        // P( part. Its new and old expressions are printed in a fixed order, which keeps them
        // apart.
        if (x->publication != nullptr) {
            const pa_PublicationClause *p = static_cast<const pa_PublicationClause *>(x->publication);
            out += " P(" + object(p->publication) + " " + node(p->new_where) + " " + node(p->new_subscribe_by) + " " +
                   node(p->old_where) + " " + node(p->old_subscribe_by) + ")";
        }
        return out;
    }
    // Every other kind is taken to have a tree node as its record. A new statement with a record
    // of its own needs a case here or in one of the two functions called first, or its record
    // would be read as a node.
    default: return node(static_cast<const pa_Node *>(r));
    }
}

// Joins the pieces of a constant, so ab followed by cd prints abcd, just as a single abcd does;
// where the text was split doesn't show. The lengths are used, not terminators. A null chain gives
// an empty string.
inline std::string chain_text(const pa_Constant *c) {
    std::string t;
    for (; c != nullptr; c = c->next_piece) t.append(c->text, c->text_len);
    return t;
}

// The kind number comes first because many kinds share a record type and a print format. The null
// test must precede record(), which dereferences the statement at once. The statement's query
// options are printed last, for whichever kind it is.
inline std::string statement(const pa_Statement *st) {
    if (st == nullptr) return "-";
    return n(st->kind) + " " + record(st) + " " + tree_print::print_options(static_cast<const pa_QueryOptions *>(st->options));
}

}  // namespace ddl_print
