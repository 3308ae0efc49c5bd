// The unparser's definition printers: column definitions, table bodies of
// every CREATE TABLE form, constraints and references, CREATE INDEX and
// index references, views, ALTER TABLE, domains, dbspaces, statistics,
// GRANT and REVOKE, COMMENT, the DROP statements, LOCK and CREATE SCHEMA.
// The statement driver has printed each statement's head.
#include <string.h>

#include <initializer_list>

#include "engine/parser/constants.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/dml_statements.h"
#include "engine/parser/keywords.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparse_writer.h"

namespace {

// Writes what follows the opening words of a definition statement. unp_definition picks a printer
// by statement kind, casts the untyped record to the type that kind carries, and returns false for
// a kind it does not handle. The printers share helpers for object names, column lists, keys and
// check conditions, and write tokens through the unparser's writer, whose context holds the source
// line, column and pending blank. A needed record that is absent, or an unknown code in one, ends
// in fail, and the code after such a test relies on fail not returning.
void fail(pa_UnparseContext *u) { unp_raise(u, PA_STATUS_UNPARSE_ERROR); }

const pa_Constant *constant(const void *p) { return static_cast<const pa_Constant *>(p); }

void string_leaf(pa_UnparseContext *u, const pa_Node *n) {
    if (n == nullptr) fail(u);
    unp_expression(u, n);
}

// A name as written; a # table's name is its token's text.
void plain_name(pa_UnparseContext *u, const char *name) {
    // The # name goes out as a plain word, past the quoting test in unp_put_identifier, which
    // might put it in quotes or brackets.
    if (name != nullptr && name[0] == '#') unp_put_word(u, name, strlen(name));
    else unp_put_identifier(u, name);
}

// A name as written. A name without owner gets, with `created`, the
// connection's authority user as owner, and for a statement kind the owner
// the lookup finds.
void object(pa_UnparseContext *u, const pa_ObjectName *name, bool created = false,
            int lookup_kind = UNP_NO_STATEMENT) {
    if (name == nullptr) fail(u);
    // The record's position field is the token's offset, not a line.
    char found[UNP_OWNER_NAME_SIZE];
    // An owner written in the source is kept as it is. The lookups below receive found as their
    // buffer, so it must live until the parts are printed.
    const char *owner = name->owner;
    // A # table gets no owner. Of the two sources, created takes the authority user, and the other
    // searches by server, database and name; a null result would leave the name without an owner.
    if (owner == nullptr && name->name != nullptr && name->name[0] != '#') {
        if (created) owner = unp_authority_owner(u, found);
        else owner = unp_looked_up_owner(u, name->server, name->database, name->name, lookup_kind, found);
    }
    // Once one part has been written, a dot follows for the later ones too, even when they are
    // absent, so that the parts keep their places. With database d, no owner and table t the
    // result is d..t; with a server s alone it is s...t; with no parts it is t.
    const char *parts[] = {name->server, name->database, owner};
    bool any = false;
    for (const char *p : parts) {
        if (p != nullptr) {
            unp_put_identifier(u, p);
            any = true;
        }
        if (any) unp_put_dot(u);
    }
    plain_name(u, name->name);
}

void dbspace(pa_UnparseContext *u, const pa_DbspaceName *d) {
    // A dbspace without a name record is the temporary one. in_dbspace returns before this point
    // when it has no record, since there an absent record means that the IN clause was not
    // written.
    if (d == nullptr) {
        unp_put_token(u, PA_KW_TEMPORARY);
        return;
    }
    if (d->owner != nullptr) {
        unp_put_identifier(u, d->owner);
        unp_put_dot(u);
    }
    unp_put_identifier(u, d->name);
}

void in_dbspace(pa_UnparseContext *u, const pa_DbspaceName *d) {
    if (d == nullptr) return;
    // Column minus indent is the number of bytes after the indentation, so a clause that would
    // start more than 60 bytes into the line moves to a new one.
    if (u->column > u->indent + 60) unp_line_break(u);
    unp_put_token(u, PA_KW_IN);
    dbspace(u, d);
}

void names(pa_UnparseContext *u, const pa_List *list) {
    // The comma is written between names alone, so an empty list writes nothing, and paren_names
    // then gives "()". Callers that must not print an empty pair test the list first.
    for (const pa_List *l = list; l != nullptr; l = l->next) {
        unp_put_identifier(u, static_cast<const char *>(l->item));
        if (l->next != nullptr) unp_put_token(u, ',');
    }
}

void paren_names(pa_UnparseContext *u, const pa_List *list) {
    unp_put_token(u, '(');
    names(u, list);
    unp_put_token(u, ')');
}

void index_columns(pa_UnparseContext *u, const pa_IndexColumn *columns) {
    unp_put_token(u, '(');
    for (const pa_IndexColumn *c = columns; c != nullptr; c = c->next) {
        unp_put_identifier(u, c->name);
        // 1 is ascending and 2 descending. Another value means that no order was written, and none
        // is printed, so the text does not gain a word the source lacked.
        if (c->order == 1) unp_put_token(u, PA_KW_ASC);
        else if (c->order == 2) unp_put_token(u, PA_KW_DESC);
        if (c->next != nullptr) unp_put_token(u, ',');
    }
    unp_put_token(u, ')');
}

void constraint_name(pa_UnparseContext *u, const char *name) {
    // An unnamed constraint writes neither the word nor a name. Callers can therefore pass the
    // name without testing it.
    if (name == nullptr) return;
    unp_put_token(u, PA_KW_CONSTRAINT);
    unp_put_identifier(u, name);
}

// WITH TRIES, WITH COMPARISONS [sep HASH SIZE n], WITH HASH SIZE n.
void hash_size_options(pa_UnparseContext *u, int32_t word, char separator) {
    // The low byte is the hash size and two higher bits choose the form. 0x000A gives WITH HASH
    // SIZE 10, 0x4000 gives WITH COMPARISONS, 0x400A gives both clauses with size 10 and the
    // separator between them, and 0 gives nothing.
    int size = word & 0xff;
    // The TRIES form takes no size: this branch returns, so a size in the low byte is not printed.
    if (word & 0x2000) {
        unp_put_token(u, PA_KW_WITH);
        unp_put_token(u, PA_KW_TRIES);
        return;
    }
    if (word & 0x4000) {
        unp_put_token(u, PA_KW_WITH);
        unp_put_token(u, PA_KW_COMPARISONS);
        if (size == 0) return;
        // CREATE INDEX passes a comma and the key constraints a blank. The comma goes through
        // unp_put_token, which drops the pending blank; the flag is set again below so that HASH
        // does not touch it.
        if (separator == ',') unp_put_token(u, ',');
        else unp_put_char(u, separator);
        u->flags |= PA_UNP_PENDING_SPACE;
    } else if (size != 0) {
        unp_put_token(u, PA_KW_WITH);
    } else {
        return;
    }
    unp_put_token(u, PA_KW_HASH);
    unp_put_token(u, PA_KW_SIZE);
    unp_put_int32(u, size);
}

void check_constraint(pa_UnparseContext *u, const pa_CheckItem *c, bool named) {
    // Moving to the line on which the check was written replays comments that stood before it, and
    // may start a new output line.
    unp_set_line(u, c->line);
    if (named) constraint_name(u, c->check_name);
    unp_put_token(u, PA_KW_CHECK);
    unp_put_token(u, '(');
    const pa_Node *condition = c->condition;
    // The parentheses are written here, so one outer pair in the tree is taken off first.
    // Otherwise a check on (a > 0) would print as ((a > 0)), and could gain a pair each time its
    // text is read and printed again.
    if (condition != nullptr && condition->type == E_PAREN) condition = static_cast<const pa_Unary *>(condition)->operand;
    unp_search_condition(u, condition);
    unp_put_token(u, ')');
}

// PRIMARY KEY or UNIQUE, then CLUSTERED when clustered.
void key_words(pa_UnparseContext *u, const pa_KeyConstraint *k, bool primary) {
    if (primary) {
        unp_put_token(u, PA_KW_PRIMARY);
        unp_put_token(u, PA_KW_KEY);
    } else {
        unp_put_token(u, PA_KW_UNIQUE);
    }
    if (k->flags & PA_KEY_CLUSTERED) unp_put_token(u, PA_KW_CLUSTERED);
}

void key_constraint(pa_UnparseContext *u, const pa_KeyConstraint *k, bool primary) {
    // A key that follows other text starts on a line of its own. When nothing has been written
    // past the indentation the break is skipped.
    if (u->column > u->indent) unp_line_break(u);
    constraint_name(u, k->name);
    key_words(u, k, primary);
    index_columns(u, k->columns);
    hash_size_options(u, k->options, ' ');
}

void referential_action(pa_UnparseContext *u, int event, int32_t action) {
    // No action is expressed by leaving the clause out, so neither ON nor the event is written.
    // The other codes print both before the action, and an unknown code fails.
    if (action == PA_FK_NO_ACTION) return;
    unp_put_token(u, PA_KW_ON);
    unp_put_token(u, event);
    switch (action) {
    case PA_FK_CASCADE: unp_put_token(u, PA_KW_CASCADE); return;
    case PA_FK_SET_NULL:
        unp_put_token(u, PA_KW_SET);
        unp_put_token(u, PA_KW_NULL);
        return;
    case PA_FK_SET_DEFAULT:
        unp_put_token(u, PA_KW_SET);
        unp_put_token(u, PA_KW_DEFAULT);
        return;
    case PA_FK_RESTRICT: unp_put_token(u, PA_KW_RESTRICT); return;
    default: fail(u);
    }
}

// REFERENCES parent [(columns)] [MATCH ...] [ON UPDATE a] [ON DELETE a]: the
// match type stands before the actions, where the grammar reads it.
void references(pa_UnparseContext *u, const pa_ForeignKey *fk) {
    unp_put_token(u, PA_KW_REFERENCES);
    object(u, fk->referenced_table);
    // The parent's columns are printed when there are pairs and each one names its parent column.
    // One pair without it drops the whole list, since a partial list would no longer match the
    // child columns one to one.
    bool parent_columns = fk->pairs != nullptr;
    for (const pa_ColumnPair *p = fk->pairs; p != nullptr; p = p->next)
        if (p->referenced == nullptr) parent_columns = false;
    if (parent_columns) {
        unp_put_token(u, '(');
        for (const pa_ColumnPair *p = fk->pairs; p != nullptr; p = p->next) {
            unp_put_identifier(u, p->referenced);
            if (p->next != nullptr) unp_put_token(u, ',');
        }
        unp_put_token(u, ')');
    }
    if (fk->match != 0) {
        unp_put_token(u, PA_KW_MATCH);
        // The top bit of the byte adds UNIQUE, and the low seven bits are the match type. 0x01
        // gives MATCH SIMPLE and 0x82 gives MATCH UNIQUE FULL, while 0x80 alone has type 0 and
        // fails.
        if (fk->match & 0x80) unp_put_token(u, PA_KW_UNIQUE);
        int type = fk->match & 0x7f;
        if (type == 1) unp_put_token(u, PA_KW_SIMPLE);
        else if (type == 2) unp_put_token(u, PA_KW_FULL);
        else fail(u);
    }
    referential_action(u, PA_KW_UPDATE, fk->update_action);
    referential_action(u, PA_KW_DELETE, fk->delete_action);
    if (fk->flags & PA_FK_CHECK_ON_COMMIT) {
        unp_put_token(u, PA_KW_CHECK);
        unp_put_token(u, PA_KW_ON);
        unp_put_token(u, PA_KW_COMMIT);
    }
}

void foreign_key(pa_UnparseContext *u, const pa_ForeignKey *fk) {
    if (u->column > u->indent) unp_line_break(u);
    constraint_name(u, fk->name);
    // NOT NULL stands before FOREIGN KEY and belongs to the key itself, not to one of its columns.
    if (fk->flags & PA_FK_NOT_NULL) {
        unp_put_token(u, PA_KW_NOT);
        unp_put_token(u, PA_KW_NULL);
    }
    unp_put_token(u, PA_KW_FOREIGN);
    unp_put_token(u, PA_KW_KEY);
    // A key written without columns has no pairs, and then no parentheses are printed. The child
    // columns come from the same pairs that references() reads for the parent's, so both lists
    // keep the same order.
    if (fk->pairs != nullptr) {
        unp_put_token(u, '(');
        for (const pa_ColumnPair *p = fk->pairs; p != nullptr; p = p->next) {
            unp_put_identifier(u, p->column);
            if (p->order == 1) unp_put_token(u, PA_KW_ASC);
            else if (p->order == 2) unp_put_token(u, PA_KW_DESC);
            if (p->next != nullptr) unp_put_token(u, ',');
        }
        unp_put_token(u, ')');
    }
    references(u, fk);
    hash_size_options(u, fk->options, ' ');
    if (fk->flags & PA_FK_CLUSTERED) unp_put_token(u, PA_KW_CLUSTERED);
    if (fk->flags & PA_FK_OLAP) {
        unp_put_token(u, PA_KW_FOR);
        unp_put_token(u, PA_KW_OLAP);
        unp_put_token(u, PA_KW_WORKLOAD);
    }
}

void inline_prefix(pa_UnparseContext *u, int word, int32_t length) {
    // Two special lengths are told apart: PA_LENGTH_NOT_GIVEN means that the clause was not
    // written and prints nothing, while -1 means that it was written as USE DEFAULT. Another
    // value, 0 included, is printed as a number.
    if (length == PA_LENGTH_NOT_GIVEN) return;
    unp_put_token(u, word);
    if (length == -1) {
        unp_put_token(u, PA_KW_USE);
        unp_put_token(u, PA_KW_DEFAULT);
    } else {
        unp_put_int32(u, length);
    }
}

void default_value(pa_UnparseContext *u, const pa_Node *value) {
    // A default without a node is the NULL default. The caller has already tested the default
    // flag, so this is not the case of a column with no default at all.
    if (value == nullptr) {
        unp_put_token(u, PA_KW_NULL);
        return;
    }
    switch (value->type) {
    case E_AUTOINCREMENT: unp_put_token(u, PA_KW_AUTOINCREMENT); return;
    case E_TIMESTAMP_DEFAULT: unp_put_token(u, PA_KW_TIMESTAMP); return;
    case E_UTC_TIMESTAMP_DEFAULT:
        unp_put_token(u, PA_KW_UTC);
        unp_put_token(u, PA_KW_TIMESTAMP);
        return;
    case E_LAST_USER:
        unp_put_token(u, PA_KW_LAST);
        unp_put_token(u, PA_KW_USER);
        return;
    case E_GLOBAL_AUTOINCREMENT: {
        unp_put_token(u, PA_KW_GLOBAL);
        unp_put_token(u, PA_KW_AUTOINCREMENT);
        // The partition size is optional: an absent operand or a NULL node leaves the parentheses
        // out. With 1000 the text is GLOBAL AUTOINCREMENT(1000).
        const pa_Node *partition = static_cast<const pa_Unary *>(value)->operand;
        if (partition != nullptr && partition->type != E_NULL) {
            unp_put_token(u, '(');
            unp_expression(u, partition);
            unp_put_token(u, ')');
        }
        return;
    }
    default: unp_expression(u, value);
    }
}

// [NOT] NULL and DEFAULT value, as set.
void nullability_and_default(pa_UnparseContext *u, const pa_ColumnDef *c) {
    // NOT NULL is tested first and wins when both flags are set. With neither flag nothing is
    // printed, which keeps a column that states no nullability apart from one declared NULL.
    if (c->flags & PA_COL_NOT_NULL) {
        unp_put_token(u, PA_KW_NOT);
        unp_put_token(u, PA_KW_NULL);
    } else if (c->flags & PA_COL_NULL) {
        unp_put_token(u, PA_KW_NULL);
    }
    // The value field also holds the expression of a computed column, so the flag, not a non-null
    // value, tells that it is a default.
    if (c->flags & PA_COL_DEFAULT) {
        unp_put_token(u, PA_KW_DEFAULT);
        default_value(u, c->value);
    }
}

// INLINE, PREFIX and [NO] INDEX, as set.
void storage_settings(pa_UnparseContext *u, const pa_ColumnDef *c) {
    // Both settings go through inline_prefix, which stays silent for a length that was not given.
    // The index setting is silent in the same way for a value other than the two tested.
    inline_prefix(u, PA_KW_INLINE, c->inline_length);
    inline_prefix(u, PA_KW_PREFIX, c->prefix_length);
    if (c->index_setting == PA_INDEX_SETTING_NO_INDEX) {
        unp_put_token(u, PA_KW_NO);
        unp_put_token(u, PA_KW_INDEX);
    } else if (c->index_setting == PA_INDEX_SETTING_INDEX) {
        unp_put_token(u, PA_KW_INDEX);
    }
}

// A key written with its column: no column list.
void column_key(pa_UnparseContext *u, const pa_KeyConstraint *k, bool primary) {
    // The column that carries the key is its one column, so the list that key_constraint prints is
    // left out here. The name, the key words and the hash size are the same in both forms.
    constraint_name(u, k->name);
    key_words(u, k, primary);
    hash_size_options(u, k->options, ' ');
}

// A named column's definition; its UNIQUE and PRIMARY KEY print with it.
void column_definition(pa_UnparseContext *u, const pa_ColumnDef *c, bool domain) {
    // The break is skipped at the start of a line, so the first column does not leave an empty
    // one.
    if (u->column > u->indent) unp_line_break(u);
    unp_put_identifier(u, c->name);
    // A domain is stored as a column record: its name is the domain's name, AS stands before the
    // type, and its checks are printed without constraint names.
    if (domain) unp_put_token(u, PA_KW_AS);
    if (c->data_type != nullptr) unp_data_type(u, c->data_type);
    if (c->compression & 1) unp_put_token(u, PA_KW_COMPRESSED);
    nullability_and_default(u, c);
    if (c->flags & PA_COL_COMPUTE) {
        unp_put_token(u, PA_KW_COMPUTE);
        unp_put_token(u, '(');
        unp_expression(u, c->value);
        unp_put_token(u, ')');
    }
    // Keys printed here are skipped in the table's own lists through owned_by_a_column. The two
    // places must stay in step, or a key would be printed twice or lost.
    if (c->primary_key != nullptr) column_key(u, c->primary_key, true);
    if (c->unique != nullptr) column_key(u, c->unique, false);
    storage_settings(u, c);
    // check_constraint receives !domain, so a column's check keeps its name while a domain's check
    // goes without one.
    for (const pa_CheckItem *ci = c->checks; ci != nullptr; ci = ci->next_item) check_constraint(u, ci, !domain);
}

bool owned_by_a_column(const pa_TableDef *t, const pa_KeyConstraint *k) {
    // Records are compared by address, not by content. A separate key over the same column does
    // not count as the column's own and is still printed at table level.
    for (const pa_ColumnDef *c = t->columns; c != nullptr; c = c->next)
        if (c->unique == k || c->primary_key == k) return true;
    return false;
}

void table_body(pa_UnparseContext *u, const pa_TableDef *t, int kind) {
    if (t == nullptr) fail(u);
    bool declared = kind == PA_KIND_DECLARE_LOCAL_TEMPORARY_TABLE;
    // A # table is temporary by its name alone.
    bool temporary = (t->flags & PA_TABLE_TEMPORARY) && kind != PA_KIND_CREATE_HASH_TABLE;
    if (temporary) {
        // DECLARE makes a local table whatever the global flag says. In the other forms a missing
        // global flag is printed as LOCAL.
        if (declared || !(t->flags & PA_TABLE_GLOBAL)) unp_put_token(u, PA_KW_LOCAL);
        else unp_put_token(u, PA_KW_GLOBAL);
        unp_put_token(u, PA_KW_TEMPORARY);
    }
    if (t->flags2 & PA_TABLE_EXISTING) unp_put_token(u, PA_KW_EXISTING);
    unp_put_token(u, PA_KW_TABLE);
    // A global temporary table that CREATE makes, and a base table, belong to
    // the authority user when no owner is written.
    bool created = !declared && kind != PA_KIND_CREATE_HASH_TABLE && (!temporary || (t->flags & PA_TABLE_GLOBAL));
    object(u, t->name, created);
    // The parentheses appear when there is something to put in them, so a table given by its name
    // and location alone prints without an empty pair. A pctfree of -1 means not given, and 0 is a
    // real value that counts.
    bool any = t->columns != nullptr || t->uniques != nullptr || t->primary_key != nullptr ||
               t->foreign_keys != nullptr || t->checks != nullptr || t->pctfree != -1;
    if (any) {
        unp_put_token(u, '(');
        for (const pa_ColumnDef *c = t->columns; c != nullptr; c = c->next) {
            column_definition(u, c, false);
            unp_put_token(u, ',');
        }
        for (const pa_KeyConstraint *k = t->uniques; k != nullptr; k = k->next) {
            // The key went out with its column already. The table's list holds these keys too, so
            // without the test they would appear a second time.
            if (owned_by_a_column(t, k)) continue;
            key_constraint(u, k, false);
            unp_put_token(u, ',');
        }
        // The same rule as for the unique keys: a primary key written with its column is not
        // repeated as a table constraint.
        if (t->primary_key != nullptr && !owned_by_a_column(t, t->primary_key)) {
            key_constraint(u, t->primary_key, true);
            unp_put_token(u, ',');
        }
        for (const pa_ForeignKey *fk = t->foreign_keys; fk != nullptr; fk = fk->next) {
            foreign_key(u, fk);
            unp_put_token(u, ',');
        }
        for (const pa_CheckItem *ci = t->checks; ci != nullptr; ci = ci->next_item) {
            if (u->column > u->indent) unp_line_break(u);
            check_constraint(u, ci, true);
            unp_put_token(u, ',');
        }
        if (t->pctfree != -1) {
            unp_put_token(u, PA_KW_PCTFREE);
            unp_put_int32(u, t->pctfree);
        }
        if (u->column > u->indent) unp_line_break(u);
        unp_put_token(u, ')');
    }
    in_dbspace(u, t->dbspace);
    if (t->flags & PA_TABLE_ENCRYPTED) unp_put_token(u, PA_KW_ENCRYPTED);
    if (temporary) {
        // The two forms exclude each other. A transactional temporary table gets its ON COMMIT
        // clause even when the source left it out, because the choice between DELETE and PRESERVE
        // comes from a flag that has no third state.
        if (t->flags & PA_TABLE_NOT_TRANSACTIONAL) {
            unp_put_token(u, PA_KW_NOT);
            unp_put_token(u, PA_KW_TRANSACTIONAL);
        } else {
            unp_put_token(u, PA_KW_ON);
            unp_put_token(u, PA_KW_COMMIT);
            unp_put_token(u, (t->flags & PA_TABLE_DELETE_ROWS) ? PA_KW_DELETE : PA_KW_PRESERVE);
            unp_put_token(u, PA_KW_ROWS);
        }
        if (t->flags & PA_TABLE_SHARE_BY_ALL) {
            unp_put_token(u, PA_KW_SHARE);
            unp_put_token(u, PA_KW_BY);
            unp_put_token(u, PA_KW_ALL);
        }
    }
    if (t->location_text != nullptr) {
        unp_put_token(u, PA_KW_AT);
        unp_put_string_literal(u, t->location_text, strlen(t->location_text));
        // The resolved form adds LOCAL ONLY even when the flag is not set, except within a stored
        // body, where the text stays as the record has it.
        bool resolved = u->settings != nullptr && u->settings->resolved_form && !(u->flags & PA_UNP_STORED_BODY);
        if ((t->flags2 & PA_TABLE_LOCAL_ONLY) || resolved) {
            unp_put_token(u, PA_KW_LOCAL);
            unp_put_token(u, PA_KW_ONLY);
        }
    }
}

void index_reference(pa_UnparseContext *u, const pa_IndexObject *i) {
    if (i == nullptr) fail(u);
    // The kind decides which fields are read. A primary key has no name of its own and is found
    // through its table; a foreign key or an index on a table needs both, and a named index may
    // come with or without a table.
    switch (i->kind) {
    case PA_INDEX_PRIMARY_KEY:
        unp_put_token(u, PA_KW_PRIMARY);
        unp_put_token(u, PA_KW_KEY);
        unp_put_token(u, PA_KW_ON);
        object(u, i->table);
        return;
    case PA_INDEX_FOREIGN_KEY:
        unp_put_token(u, PA_KW_FOREIGN);
        unp_put_token(u, PA_KW_KEY);
        unp_put_identifier(u, i->name);
        unp_put_token(u, PA_KW_ON);
        object(u, i->table);
        return;
    case PA_INDEX_ON:
        unp_put_identifier(u, i->name);
        unp_put_token(u, PA_KW_ON);
        object(u, i->table);
        return;
    case PA_INDEX_NAMED:
        // Here the table is a prefix of the index name: table t and index i give t.i, where the
        // PA_INDEX_ON form gives i ON t.
        if (i->table != nullptr) {
            object(u, i->table);
            unp_put_dot(u);
        }
        unp_put_identifier(u, i->name);
        return;
    default: fail(u);
    }
}

void create_index(pa_UnparseContext *u, const pa_CreateIndex *i) {
    if (i == nullptr || i->key == nullptr) fail(u);
    if (i->virtual_index) unp_put_token(u, PA_KW_VIRTUAL);
    if (i->unique) unp_put_token(u, PA_KW_UNIQUE);
    if (i->flags & PA_INDEX_CLUSTERED) unp_put_token(u, PA_KW_CLUSTERED);
    unp_put_token(u, PA_KW_INDEX);
    unp_put_identifier(u, i->name);
    unp_put_token(u, PA_KW_ON);
    object(u, i->table, false, PA_KIND_CREATE_INDEX);
    // An index on a function has one column record, whose name is that of the computed column. For
    // a function f(a) and the column c the text is (f(a) AS c). Without that record the name is
    // missing, hence the failure.
    if (i->key->function != nullptr) {
        if (i->key->columns == nullptr) fail(u);
        unp_put_token(u, '(');
        unp_expression(u, i->key->function);
        unp_put_token(u, PA_KW_AS);
        unp_put_identifier(u, i->key->columns->name);
        unp_put_token(u, ')');
    } else {
        index_columns(u, i->key->columns);
    }
    // The comma is passed as separator, so both options read WITH COMPARISONS, HASH SIZE 10.
    hash_size_options(u, i->options, ',');
    in_dbspace(u, i->dbspace);
    if (i->olap) {
        unp_put_token(u, PA_KW_FOR);
        unp_put_token(u, PA_KW_OLAP);
        unp_put_token(u, PA_KW_WORKLOAD);
    }
}

void isolation_level(pa_UnparseContext *u, int32_t level) {
    // Levels 0 to 6 have names here. Callers must deal with their own special values first:
    // refresh_view takes out -1 and 7, which would fail in this switch.
    switch (level) {
    case 0: unp_put_token(u, PA_KW_READ); unp_put_token(u, PA_KW_UNCOMMITTED); return;
    case 1: unp_put_token(u, PA_KW_READ); unp_put_token(u, PA_KW_COMMITTED); return;
    case 2: unp_put_token(u, PA_KW_REPEATABLE); unp_put_token(u, PA_KW_READ); return;
    case 3: unp_put_token(u, PA_KW_SERIALIZABLE); return;
    case 4: unp_put_token(u, PA_KW_SNAPSHOT); return;
    case 5: unp_put_token(u, PA_KW_STATEMENT); unp_put_token(u, PA_KW_SNAPSHOT); return;
    case 6:
        unp_put_token(u, PA_KW_READONLY);
        unp_put_token(u, PA_KW_STATEMENT);
        unp_put_token(u, PA_KW_SNAPSHOT);
        return;
    default: fail(u);
    }
}

void hidden_text(pa_UnparseContext *u, const char *text) {
    unp_put_token(u, PA_KW_HIDDEN);
    if (text == nullptr) fail(u);
    // The text pointer may lead back to the constant that holds it. That constant is preferred, as
    // it knows its own length and form; the plain route stops at the first NUL byte.
    const pa_Constant *c = pa_constant_of_text(text);
    if (c != nullptr) unp_expression(u, c);
    else unp_put_string_literal(u, text, strlen(text));
}

void view(pa_UnparseContext *u, const pa_ViewDefinition *v, int statement_kind) {
    if (v == nullptr) fail(u);
    if (v->flags & PA_VIEW_MATERIALIZED) unp_put_token(u, PA_KW_MATERIALIZED);
    unp_put_token(u, PA_KW_VIEW);
    // CREATE gives the view the authority user as owner; ALTER finds the
    // owner of the view named.
    if (statement_kind == PA_KIND_CREATE_VIEW) object(u, v->name, true);
    else object(u, v->name, false, statement_kind);
    // Part of these kinds are definitions (a query or hidden text), while the rest are single
    // changes to an existing view and print a few words after its name.
    switch (v->kind) {
    case PA_VIEW_QUERY:
        if (v->columns != nullptr) paren_names(u, v->columns);
        if (v->options != nullptr && v->options->dbspace != nullptr) {
            unp_put_token(u, PA_KW_IN);
            unp_put_identifier(u, v->options->dbspace);
        }
        unp_put_token(u, PA_KW_AS);
        unp_query(u, v->query);
        if (v->flags & PA_VIEW_CHECK_OPTION) {
            unp_put_token(u, PA_KW_WITH);
            unp_put_token(u, PA_KW_CHECK);
            unp_put_token(u, PA_KW_OPTION);
        }
        return;
    case PA_VIEW_HIDDEN: hidden_text(u, v->hidden_text); return;
    case 3: unp_put_token(u, PA_KW_RECOMPILE); return;
    case 5:
        unp_put_token(u, PA_KW_DROP);
        unp_put_token(u, PA_KW_PCTFREE);
        return;
    case 6:
    case 7:
        unp_put_token(u, v->kind == 6 ? PA_KW_ENABLE : PA_KW_DISABLE);
        unp_put_token(u, PA_KW_USE);
        unp_put_token(u, PA_KW_IN);
        unp_put_token(u, PA_KW_OPTIMIZATION);
        return;
    case 8: unp_put_token(u, PA_KW_ENABLE); return;
    case 9: unp_put_token(u, PA_KW_DISABLE); return;
    case 10:
        unp_put_token(u, PA_KW_SET);
        unp_put_token(u, PA_KW_HIDDEN);
        return;
    default:
        // The remaining form packs two values into kind: the low four bits are 4 and the rest is
        // the percentage. 164 is 0xA4, so it gives ADD PCTFREE 10; a plain 4 gives 0. A new kind
        // must not end in these bits, or it would be taken for this one.
        if ((v->kind & 0x0f) != 4) fail(u);
        unp_put_token(u, PA_KW_ADD);
        unp_put_token(u, PA_KW_PCTFREE);
        unp_put_int32(u, v->kind >> 4);
    }
}

void refresh_view(pa_UnparseContext *u, const pa_RefreshView *r) {
    if (r == nullptr || r->view == nullptr) fail(u);
    unp_put_token(u, PA_KW_MATERIALIZED);
    unp_put_token(u, PA_KW_VIEW);
    unp_table_reference(u, r->view, PA_KIND_REFRESH_MATERIALIZED_VIEW);
    // 7 is a lock mode, not an isolation level, and has its own wording. -1 means that the clause
    // was not written.
    if (r->isolation == 7) {
        unp_put_token(u, PA_KW_WITH);
        unp_put_token(u, PA_KW_EXCLUSIVE);
        unp_put_token(u, PA_KW_MODE);
    } else if (r->isolation != -1) {
        unp_put_token(u, PA_KW_WITH);
        unp_put_token(u, PA_KW_ISOLATION);
        unp_put_token(u, PA_KW_LEVEL);
        isolation_level(u, r->isolation);
    }
    if (r->force_build) {
        unp_put_token(u, PA_KW_FORCE);
        unp_put_token(u, PA_KW_BUILD);
    }
}

// The item of an action is untyped, and this cast holds for the kinds that store a column there.
// For others the same field is a check, a key or a name, so the action's kind must be tested
// first.
const pa_ColumnDef *column_of(const pa_AlterAction *a) { return static_cast<const pa_ColumnDef *>(a->item); }

// A table-level element of ALTER TABLE ADD: its constraint, or the column.
void added_element(pa_UnparseContext *u, const pa_ColumnDef *c) {
    if (c == nullptr) fail(u);
    // A name means a real column. Without one the record merely carries a constraint or a pctfree.
    if (c->name != nullptr) {
        column_definition(u, c, false);
        // column_definition does not print foreign keys, so a column added with references gets
        // them here, in the inline form without FOREIGN KEY and a column list.
        for (const pa_ForeignKey *fk = c->foreign_keys; fk != nullptr; fk = fk->next) {
            constraint_name(u, fk->name);
            references(u, fk);
        }
        return;
    }
    // The first one present is printed and the rest are not looked at, so an unnamed record is
    // expected to carry a single element. An empty record fails instead of leaving a bare ADD.
    if (c->primary_key != nullptr) key_constraint(u, c->primary_key, true);
    else if (c->unique != nullptr) key_constraint(u, c->unique, false);
    else if (c->foreign_keys != nullptr) foreign_key(u, c->foreign_keys);
    else if (c->checks != nullptr) check_constraint(u, c->checks, true);
    else if (c->pctfree != -1) {
        unp_put_token(u, PA_KW_PCTFREE);
        unp_put_int32(u, c->pctfree);
    } else {
        fail(u);
    }
}

// ALTER column with its changes (items and a new type).
void column_alteration(pa_UnparseContext *u, const pa_ColumnDef *c) {
    unp_put_token(u, PA_KW_ALTER);
    // Dropping and setting the computed expression are whole statements of their own: both
    // branches return, and other changes in the record are not printed with them.
    if (c->flags & PA_COL_DROP_COMPUTE) {
        unp_put_identifier(u, c->name);
        unp_put_token(u, PA_KW_DROP);
        unp_put_token(u, PA_KW_COMPUTE);
        return;
    }
    if (c->flags & PA_COL_COMPUTE) {
        unp_put_identifier(u, c->name);
        unp_put_token(u, PA_KW_SET);
        unp_put_token(u, PA_KW_COMPUTE);
        unp_put_token(u, '(');
        unp_expression(u, c->value);
        unp_put_token(u, ')');
        return;
    }
    // DROP DEFAULT has no flag of its own: it is a default flag with no value and none of the
    // changes tested here. If one of those is present, the general path below prints the default
    // as DEFAULT NULL along with them.
    if (c->data_type == nullptr && (c->flags & PA_COL_DEFAULT) && c->value == nullptr && c->checks == nullptr &&
        !(c->flags & (PA_COL_NULL | PA_COL_NOT_NULL))) {
        // DROP DEFAULT and SET DEFAULT NULL read back alike.
        unp_put_identifier(u, c->name);
        unp_put_token(u, PA_KW_DROP);
        unp_put_token(u, PA_KW_DEFAULT);
        return;
    }
    unp_put_identifier(u, c->name);
    if (c->data_type != nullptr) unp_data_type(u, c->data_type);
    // Here the field has three states: 1 adds compression, 2 removes it, and 0 leaves the column
    // as it is and prints nothing.
    if (c->compression == 1) unp_put_token(u, PA_KW_COMPRESSED);
    else if (c->compression == 2) {
        unp_put_token(u, PA_KW_NOT);
        unp_put_token(u, PA_KW_COMPRESSED);
    }
    nullability_and_default(u, c);
    storage_settings(u, c);
    for (const pa_CheckItem *ci = c->checks; ci != nullptr; ci = ci->next_item) {
        constraint_name(u, ci->check_name);
        unp_put_token(u, PA_KW_CHECK);
        // A check without a condition takes the column's check away and is printed as CHECK NULL.
        // The parentheses belong to a real condition alone.
        if (ci->condition == nullptr) {
            unp_put_token(u, PA_KW_NULL);
        } else {
            unp_put_token(u, '(');
            unp_search_condition(u, ci->condition);
            unp_put_token(u, ')');
        }
    }
    if (c->flags & PA_COL_CHECK_NULL) {
        unp_put_token(u, PA_KW_CHECK);
        unp_put_token(u, PA_KW_NULL);
    }
}

void alter_action(pa_UnparseContext *u, const pa_AlterAction *a) {
    // The kind fixes what item and name mean. item is a column for adding, modifying or dropping
    // one, a check or a key for some constraint changes, and a plain string for renames and for
    // dropping a foreign key. A wrong pairing would read one type as another, so a new kind needs
    // its item type settled here.
    switch (a->kind) {
    case PA_ALTER_ADD:
        unp_put_token(u, PA_KW_ADD);
        added_element(u, column_of(a));
        return;
    case PA_ALTER_ADD_COLUMN_CHECK: {
        const pa_ColumnDef *c = column_of(a);
        // The column supplies the name after ALTER and its first check supplies the text, so both
        // must be there.
        if (c == nullptr || c->checks == nullptr) fail(u);
        unp_put_token(u, PA_KW_ALTER);
        unp_put_identifier(u, c->name);
        unp_put_token(u, PA_KW_ADD);
        check_constraint(u, c->checks, true);
        return;
    }
    case PA_ALTER_MODIFY:
        if (column_of(a) == nullptr) fail(u);
        column_alteration(u, column_of(a));
        return;
    case PA_ALTER_CONSTRAINT_CHECK: {
        const pa_CheckItem *ci = static_cast<const pa_CheckItem *>(a->item);
        unp_put_token(u, PA_KW_ALTER);
        check_constraint(u, ci, true);
        return;
    }
    case PA_ALTER_DROP_COLUMN:
        unp_put_token(u, PA_KW_DROP);
        if (column_of(a) == nullptr) fail(u);
        unp_put_identifier(u, column_of(a)->name);
        return;
    case PA_ALTER_DROP_UNIQUE: {
        const pa_KeyConstraint *k = static_cast<const pa_KeyConstraint *>(a->item);
        if (k == nullptr) fail(u);
        unp_put_token(u, PA_KW_DROP);
        unp_put_token(u, PA_KW_UNIQUE);
        // A unique constraint is dropped by its columns, not by a name, so the list is what
        // identifies it.
        index_columns(u, k->columns);
        return;
    }
    case PA_ALTER_DROP_FOREIGN_KEY:
        unp_put_token(u, PA_KW_DROP);
        unp_put_token(u, PA_KW_FOREIGN);
        unp_put_token(u, PA_KW_KEY);
        unp_put_identifier(u, static_cast<const char *>(a->item));
        return;
    case PA_ALTER_DROP_PRIMARY_KEY:
        unp_put_token(u, PA_KW_DROP);
        unp_put_token(u, PA_KW_PRIMARY);
        unp_put_token(u, PA_KW_KEY);
        return;
    case PA_ALTER_DROP_CHECK:
        unp_put_token(u, PA_KW_DROP);
        unp_put_token(u, PA_KW_CHECK);
        return;
    case PA_ALTER_DROP_CONSTRAINT:
        // A column is optional here. With column c and constraint k the text is ALTER c DROP
        // CONSTRAINT k; without a column it starts at DROP; without a name the target is CHECK.
        if (column_of(a) != nullptr) {
            unp_put_token(u, PA_KW_ALTER);
            unp_put_identifier(u, column_of(a)->name);
        }
        unp_put_token(u, PA_KW_DROP);
        if (a->name != nullptr) {
            unp_put_token(u, PA_KW_CONSTRAINT);
            unp_put_identifier(u, a->name);
        } else {
            unp_put_token(u, PA_KW_CHECK);
        }
        return;
    case PA_ALTER_RENAME:
        unp_put_token(u, PA_KW_RENAME);
        unp_put_identifier(u, static_cast<const char *>(a->item));
        return;
    case PA_ALTER_RENAME_COLUMN:
    case PA_ALTER_RENAME_CONSTRAINT:
        unp_put_token(u, PA_KW_RENAME);
        if (a->kind == PA_ALTER_RENAME_CONSTRAINT) unp_put_token(u, PA_KW_CONSTRAINT);
        // item is the old name and name the new one. A rename of the table itself, in the case
        // above, holds the new name in item instead.
        unp_put_identifier(u, static_cast<const char *>(a->item));
        unp_put_token(u, PA_KW_TO);
        unp_put_identifier(u, a->name);
        return;
    case PA_ALTER_REPLICATE_ON:
    case PA_ALTER_REPLICATE_OFF:
        unp_put_token(u, PA_KW_REPLICATE);
        unp_put_token(u, a->kind == PA_ALTER_REPLICATE_ON ? PA_KW_ON : PA_KW_OFF);
        return;
    case PA_ALTER_PCTFREE_DEFAULT:
        unp_put_token(u, PA_KW_PCTFREE);
        unp_put_token(u, PA_KW_DEFAULT);
        return;
    case PA_ALTER_DISABLE_VIEW_DEPENDENCIES:
        unp_put_token(u, PA_KW_DISABLE);
        unp_put_token(u, PA_KW_VIEW);
        unp_put_token(u, PA_KW_DEPENDENCIES);
        return;
    case PA_ALTER_ENCRYPTED: unp_put_token(u, PA_KW_ENCRYPTED); return;
    case PA_ALTER_NOT_ENCRYPTED:
        unp_put_token(u, PA_KW_NOT);
        unp_put_token(u, PA_KW_ENCRYPTED);
        return;
    default: fail(u);
    }
}

void alter_table(pa_UnparseContext *u, const pa_AlterTable *t) {
    if (t == nullptr) fail(u);
    // ALTER [MATERIALIZED] VIEW ... [NOT] ENCRYPTED: one record for both.
    if (t->flags & PA_ALTER_OF_VIEW) {
        unp_put_token(u, PA_KW_VIEW);
    } else {
        unp_put_token(u, PA_KW_TABLE);
    }
    // The statement kind is passed on so that a name written without owner is looked up as the
    // target of ALTER TABLE. The same kind is used when the record stands for a view.
    object(u, t->name, false, PA_KIND_ALTER_TABLE);
    for (const pa_AlterAction *a = t->actions; a != nullptr; a = a->next) {
        alter_action(u, a);
        // Actions are separated by commas and none follows the last, so a single action prints
        // without one.
        if (a->next != nullptr) unp_put_token(u, ',');
    }
}

void dbspace_statement(pa_UnparseContext *u, const pa_Statement *s) {
    const pa_DbspaceStatement *d = static_cast<const pa_DbspaceStatement *>(s->record);
    if (d == nullptr) fail(u);
    if (s->kind == PA_KIND_CREATE_DBSPACE) {
        // The record has its own operation code beside the statement kind. The two must agree, or
        // a rename or a resize would be printed as a CREATE.
        if (d->operation != PA_DBSPACE_CREATE) fail(u);
        dbspace(u, d->name);
        unp_put_token(u, PA_KW_AS);
        string_leaf(u, d->file_name);
        return;
    }
    dbspace(u, d->name);
    if (d->operation == PA_DBSPACE_RENAME) {
        unp_put_token(u, PA_KW_RENAME);
        string_leaf(u, d->file_name);
    } else if (d->operation == PA_DBSPACE_ADD) {
        static const int units[] = {PA_KW_PAGES, PA_KW_BYTES, PA_KW_KB, PA_KW_MB, PA_KW_GB, PA_KW_TB};
        unp_put_token(u, PA_KW_ADD);
        unp_put_int32(u, d->amount);
        // The range is tested before the table is read, since unit is shifted by one: 0 means no
        // unit and prints none, 1 is PAGES at index 0, and 4 is MB at index 3. Six is the last
        // index plus one.
        if (d->unit < 0 || d->unit > 6) fail(u);
        if (d->unit != 0) unp_put_token(u, units[d->unit - 1]);
    } else {
        fail(u);
    }
}

void statistics(pa_UnparseContext *u, const pa_Statement *s) {
    const pa_Statistics *st = static_cast<const pa_Statistics *>(s->record);
    if (st == nullptr) fail(u);
    object(u, st->table);
    if (st->columns != nullptr) paren_names(u, st->columns);
    // The value field changes its meaning with the statement: for DROP a flag that adds DENSITY
    // ONLY, for ALTER the choice of ENABLE or DISABLE, and for CREATE the address of an expression
    // node.
    switch (s->kind) {
    case PA_KIND_DROP_STATISTICS:
        if (st->value) {
            unp_put_token(u, PA_KW_DENSITY);
            unp_put_token(u, PA_KW_ONLY);
        }
        return;
    case PA_KIND_ALTER_STATISTICS:
        unp_put_token(u, PA_KW_AUTO);
        unp_put_token(u, PA_KW_UPDATE);
        unp_put_token(u, st->value ? PA_KW_ENABLE : PA_KW_DISABLE);
        return;
    default:
        if (st->value == 0) return;
        unp_put_token(u, PA_KW_WITH);
        // The integer is turned back into the node pointer it was stored from. The test for 0
        // above stands for a missing node.
        unp_expression(u, reinterpret_cast<const pa_Node *>(st->value));
        unp_put_token(u, PA_KW_VALUES);
    }
}

// ---- GRANT and REVOKE ---------------------------------------------------------------

void table_privileges(pa_UnparseContext *u, const pa_Grant *g) {
    // The six privilege bits together make 0x3F and are printed as ALL PRIVILEGES. The privileges
    // on columns are then left out, as the whole table is covered already.
    if ((g->bits & 0x3F) == 0x3F) {
        unp_put_token(u, PA_KW_ALL);
        unp_put_token(u, PA_KW_PRIVILEGES);
        return;
    }
    static const struct {
        int32_t bit;
        int word;
    } words[] = {{1, PA_KW_SELECT}, {2, PA_KW_INSERT}, {4, PA_KW_DELETE},
                 {8, PA_KW_UPDATE}, {16, PA_KW_INDEX}, {32, PA_KW_ALTER}};
    bool first = true;
    auto separate = [u, &first]() {
        if (!first) unp_put_token(u, ',');
        first = false;
    };
    // The output follows the order of this table, not that of the source: bits 9 (1 and 8) give
    // SELECT, UPDATE.
    for (const auto &w : words) {
        if (g->bits & w.bit) {
            separate();
            unp_put_token(u, w.word);
        }
    }
    // Privileges on some columns only (not in the bits).
    for (const pa_List *l = g->list; l != nullptr; l = l->next) {
        const pa_Privilege *p = static_cast<const pa_Privilege *>(l->item);
        if (p == nullptr || p->columns == nullptr) continue;
        int word = 0;
        // The entry must hold exactly one of the known bits, because it is compared as a whole; a
        // mix of two finds no word and fails below.
        for (const auto &w : words)
            if (w.bit == p->bits) word = w.word;
        // SELECT, UPDATE and INDEX are the words that may carry a column list. The others apply to
        // whole rows or to the table, so a list on them fails.
        if (word == 0 || word == PA_KW_INSERT || word == PA_KW_DELETE || word == PA_KW_ALTER) fail(u);
        separate();
        unp_put_token(u, word);
        paren_names(u, p->columns);
    }
    // Nothing was printed: the record names no privilege, and the text would read GRANT ON.
    if (first) fail(u);
}

void authorities(pa_UnparseContext *u, const pa_Grant *g) {
    static const struct {
        int32_t bit;
        int words[2];
    } table[] = {{0x02, {PA_KW_CONNECT, 0}},   {0x01, {PA_KW_DBA, 0}},      {0x04, {PA_KW_RESOURCE, 0}},
                 {0x08, {PA_KW_SCHEDULE, 0}},  {0x100, {PA_KW_BACKUP, 0}},  {0x10, {PA_KW_GROUP, 0}},
                 {0x40, {PA_KW_PUBLISH, 0}},   {0x200, {PA_KW_VALIDATE, 0}}, {0x80, {PA_KW_REMOTE, PA_KW_DBA}}};
    bool first = true;
    // Bits are printed in table order, so 0x05 gives DBA, RESOURCE. The second word is 0 except
    // for REMOTE DBA, and unp_put_token writes nothing for 0.
    for (const auto &a : table) {
        if (!(g->bits & a.bit)) continue;
        if (!first) unp_put_token(u, ',');
        first = false;
        unp_put_token(u, a.words[0]);
        unp_put_token(u, a.words[1]);
    }
    // Membership is kept out of the table because the list of groups follows it. It must come
    // last, or the authorities after it would read as further group names.
    if (g->bits & 0x20) {
        if (!first) unp_put_token(u, ',');
        first = false;
        unp_put_token(u, PA_KW_MEMBERSHIP);
        // REVOKE MEMBERSHIP FROM u names no group.
        if (g->object != nullptr) {
            unp_put_token(u, PA_KW_IN);
            unp_put_token(u, PA_KW_GROUP);
            names(u, static_cast<const pa_List *>(g->object));
        }
    } else if (g->object != nullptr) {
        // IN GROUP written with other authorities.
        unp_put_token(u, PA_KW_IN);
        unp_put_token(u, PA_KW_GROUP);
        names(u, static_cast<const pa_List *>(g->object));
    }
    // A group list alone is enough for a valid statement; with neither an authority nor a group
    // there is nothing to grant.
    if (first && g->object == nullptr) fail(u);
}

void to_users(pa_UnparseContext *u, bool grant, const pa_List *users) {
    unp_put_token(u, grant ? PA_KW_TO : PA_KW_FROM);
    names(u, users);
}

void grant(pa_UnparseContext *u, const pa_Statement *s) {
    const pa_Grant *g = static_cast<const pa_Grant *>(s->record);
    if (g == nullptr) fail(u);
    // GRANT and REVOKE share their records and printers. This one flag picks TO or FROM before the
    // users; the remaining clauses depend on what the record holds.
    bool granting = s->kind == PA_KIND_GRANT;
    switch (g->kind) {
    // For this kind object is the table's name record. In the authority kind the same field is a
    // list of groups, so it must not be read before the grant's kind is known.
    case PA_GRANT_TABLE:
        table_privileges(u, g);
        unp_put_token(u, PA_KW_ON);
        object(u, static_cast<const pa_ObjectName *>(g->object));
        to_users(u, granting, g->users);
        if (g->flags & PA_GRANT_OPTION) {
            unp_put_token(u, PA_KW_WITH);
            unp_put_token(u, PA_KW_GRANT);
            unp_put_token(u, PA_KW_OPTION);
        }
        // FROM names the grantor here and comes after the users, apart from the FROM that
        // introduces the users in a REVOKE.
        if (g->grantor != nullptr) {
            unp_put_token(u, PA_KW_FROM);
            unp_put_identifier(u, g->grantor);
        }
        return;
    case PA_GRANT_AUTHORITY:
        authorities(u, g);
        to_users(u, granting, g->users);
        // -1 means that no AT clause was written, so 0 is still printed.
        if (g->location != -1) {
            unp_put_token(u, PA_KW_AT);
            unp_put_int32(u, g->location);
        }
        // The stored hashes are printed only into a kept definition: any
        // other text (a log, a trace, a message) leaves the clause out.
        if (g->list != nullptr && u->settings != nullptr && u->settings->stored_definition) {
            unp_put_token(u, PA_KW_IDENTIFIED);
            unp_put_token(u, PA_KW_BY);
            unp_put_token(u, PA_KW_ENCRYPTED);
            for (const pa_List *l = g->list; l != nullptr; l = l->next) {
                // The entries are constants with a length, printed as binary literals byte by
                // byte, so a zero byte inside does not end them.
                const pa_Constant *c = constant(l->item);
                if (c == nullptr) fail(u);
                unp_put_binary(u, reinterpret_cast<const uint8_t *>(c->text), c->text_len);
                if (l->next != nullptr) unp_put_token(u, ',');
            }
        }
        return;
    case PA_GRANT_EXECUTE:
        unp_put_token(u, PA_KW_EXECUTE);
        unp_put_token(u, PA_KW_ON);
        object(u, static_cast<const pa_ObjectName *>(g->object));
        to_users(u, granting, g->users);
        return;
    case PA_GRANT_REMOTE:
    case PA_GRANT_CONSOLIDATE:
        unp_put_token(u, g->kind == PA_GRANT_REMOTE ? PA_KW_REMOTE : PA_KW_CONSOLIDATE);
        to_users(u, granting, g->users);
        if (g->list != nullptr) {
            unp_put_token(u, PA_KW_TYPE);
            names(u, g->list);
        }
        if (g->addresses != nullptr) {
            unp_put_token(u, PA_KW_ADDRESS);
            unp_expression_list(u, g->addresses);
        }
        if (g->send_value != 0) {
            unp_put_token(u, PA_KW_SEND);
            // One field holds the value for both send forms and the flag tells which was written:
            // AT with the flag set, EVERY without it. The value is an expression node stored as an
            // integer, and 0 means that there is no SEND clause.
            unp_put_token(u, (g->flags & PA_GRANT_SEND_MODE) ? PA_KW_AT : PA_KW_EVERY);
            unp_expression(u, reinterpret_cast<const pa_Node *>(g->send_value));
        }
        return;
    case PA_GRANT_LOGIN: {
        bool first = true;
        // The two kinds of login can be granted together: with both bits set the text is
        // INTEGRATED LOGIN, KERBEROS LOGIN. With neither the statement has no subject and fails.
        for (int bit : {PA_LOGIN_INTEGRATED, PA_LOGIN_KERBEROS}) {
            if (!(g->bits & bit)) continue;
            if (!first) unp_put_token(u, ',');
            first = false;
            unp_put_token(u, bit == PA_LOGIN_INTEGRATED ? PA_KW_INTEGRATED : PA_KW_KERBEROS);
            unp_put_token(u, PA_KW_LOGIN);
        }
        if (first) fail(u);
        to_users(u, granting, g->users);
        if (g->list != nullptr) {
            unp_put_token(u, PA_KW_AS);
            unp_put_token(u, PA_KW_USER);
            names(u, g->list);
        }
        return;
    }
    default: fail(u);
    }
}

// ---- COMMENT, LOCK, schemas ------------------------------------------------------------

void comment(pa_UnparseContext *u, const pa_CommentOn *c) {
    // The object's type depends on the kind, so its presence is tested once here for the casts in
    // the switch below.
    if (c == nullptr || c->object == nullptr) fail(u);
    if (c->value) {
        unp_put_token(u, PA_KW_TO);
        unp_put_token(u, PA_KW_PRESERVE);
        unp_put_token(u, PA_KW_FORMAT);
    }
    unp_put_token(u, PA_KW_ON);
    auto name_object = [u, c]() { object(u, static_cast<const pa_ObjectName *>(c->object)); };
    auto text_object = [u, c]() { unp_put_identifier(u, static_cast<const char *>(c->object)); };
    // Foreign keys and triggers use the same record of a table and a name, printed as table.name
    // with the table's own owner in front when it has one.
    auto qualified = [u, c]() {
        const pa_ForeignKeyName *f = static_cast<const pa_ForeignKeyName *>(c->object);
        object(u, f->table);
        unp_put_dot(u);
        unp_put_identifier(u, f->name);
    };
    // Three shapes of object are behind these codes: a qualified object name, a plain string, and
    // a record for columns, indexes, keys or Java names. A new code has to use the helper that
    // fits what its record stores.
    switch (c->kind) {
    case 1: unp_put_token(u, PA_KW_TABLE); name_object(); break;
    case 2: {
        const pa_QualifiedColumn *q = static_cast<const pa_QualifiedColumn *>(c->object);
        unp_put_token(u, PA_KW_COLUMN);
        object(u, q->table);
        unp_put_dot(u);
        unp_put_identifier(u, q->column);
        break;
    }
    case 3: unp_put_token(u, PA_KW_USER); text_object(); break;
    case 4: unp_put_token(u, PA_KW_VIEW); name_object(); break;
    case 5:
        unp_put_token(u, PA_KW_MATERIALIZED);
        unp_put_token(u, PA_KW_VIEW);
        name_object();
        break;
    case 6:
        unp_put_token(u, PA_KW_INDEX);
        index_reference(u, static_cast<const pa_IndexObject *>(c->object));
        break;
    case 7:
        unp_put_token(u, PA_KW_PRIMARY);
        unp_put_token(u, PA_KW_KEY);
        unp_put_token(u, PA_KW_ON);
        name_object();
        break;
    case 8:
        unp_put_token(u, PA_KW_FOREIGN);
        unp_put_token(u, PA_KW_KEY);
        qualified();
        break;
    case 9: unp_put_token(u, PA_KW_PROCEDURE); name_object(); break;
    case 10: unp_put_token(u, PA_KW_TRIGGER); qualified(); break;
    case 11: unp_put_token(u, PA_KW_PUBLICATION); name_object(); break;
    case 12:
        unp_put_token(u, PA_KW_REMOTE);
        unp_put_token(u, PA_KW_TYPE);
        text_object();
        break;
    case 13:
    case 14:
        unp_put_token(u, c->kind == 13 ? PA_KW_INTEGRATED : PA_KW_KERBEROS);
        unp_put_token(u, PA_KW_LOGIN);
        text_object();
        break;
    case 15:
    case 16:
        unp_put_token(u, PA_KW_JAVA);
        unp_put_token(u, c->kind == 15 ? PA_KW_CLASS : PA_KW_JAR);
        string_leaf(u, static_cast<const pa_Node *>(c->object));
        break;
    case 17: unp_put_token(u, PA_KW_EVENT); text_object(); break;
    case 18: unp_put_token(u, PA_KW_SERVICE); text_object(); break;
    case 19:
        unp_put_token(u, PA_KW_JOIN);
        unp_put_token(u, PA_KW_INDEX);
        name_object();
        break;
    default: fail(u);
    }
    unp_put_token(u, PA_KW_IS);
    // An absent text is printed as IS NULL. It differs from an empty string, which has a constant
    // and prints as a literal with nothing between its quotes.
    if (c->text == nullptr) {
        unp_put_token(u, PA_KW_NULL);
        return;
    }
    const pa_Constant *text = constant(c->text);
    // A string constant goes through the expression printer, which is given the whole node, pieces
    // included. Another constant type has its bytes printed as one string literal.
    if (text->type == E_STRING || text->type == E_STRING_PIECES) unp_expression(u, c->text);
    else unp_put_string_literal(u, text->text, text->text_len);
}

void lock(pa_UnparseContext *u, const pa_Lock *l) {
    if (l == nullptr) fail(u);
    // The object kind and the mode are both required. A value outside the known ones fails, so no
    // lock statement goes out with a missing word.
    if (l->object_kind == PA_LOCK_TABLE) unp_put_token(u, PA_KW_TABLE);
    else if (l->object_kind == PA_LOCK_DBSPACE) unp_put_token(u, PA_KW_DBSPACE);
    else fail(u);
    object(u, l->object);
    if (l->with_hold == 0) {
        unp_put_token(u, PA_KW_WITH);
        unp_put_token(u, PA_KW_HOLD);
    }
    unp_put_token(u, PA_KW_IN);
    if (l->mode == PA_LOCK_SHARE) unp_put_token(u, PA_KW_SHARE);
    else if (l->mode == PA_LOCK_EXCLUSIVE) unp_put_token(u, PA_KW_EXCLUSIVE);
    else fail(u);
    unp_put_token(u, PA_KW_MODE);
}

void schema(pa_UnparseContext *u, const pa_Schema *s) {
    if (s == nullptr) fail(u);
    unp_put_token(u, PA_KW_SCHEMA);
    unp_put_token(u, PA_KW_AUTHORIZATION);
    unp_put_identifier(u, s->user);
    // The elements are full statements held in a list, so the list is walked here and the next
    // statement that unp_statement returns is not used.
    for (const pa_List *l = s->elements; l != nullptr; l = l->next) {
        unp_line_break(u);
        unp_statement(u, static_cast<const pa_Statement *>(l->item));
    }
}

}  // namespace

// ---- the entries ---------------------------------------------------------------------

void unp_check_root(pa_UnparseContext *u, const pa_Node *check) {
    // The root may be a whole check item or a bare condition. The item form is printed without its
    // constraint name, and check_constraint also moves to the item's source line; a bare condition
    // has no line and gets just the word and the parentheses.
    if (check != nullptr && check->type == E_CHECK_ITEM) {
        check_constraint(u, static_cast<const pa_CheckItem *>(check), false);
        return;
    }
    unp_put_token(u, PA_KW_CHECK);
    unp_put_token(u, '(');
    unp_search_condition(u, check);
    unp_put_token(u, ')');
}

bool unp_alter_table_is_plain_add(const pa_Statement *s) {
    const pa_AlterTable *t = static_cast<const pa_AlterTable *>(s->record);
    // True for exactly one action, an ADD, whose record is a named column. An added constraint has
    // no column name and gives false, as do a second action and an empty statement.
    if (t == nullptr || t->actions == nullptr || t->actions->next != nullptr || t->actions->kind != PA_ALTER_ADD)
        return false;
    const pa_ColumnDef *c = column_of(t->actions);
    return c != nullptr && c->name != nullptr;
}

// Without a statement kind and with created off, a missing owner goes through the general lookup.
void unp_plain_object_name(pa_UnparseContext *u, const pa_ObjectName *name) { object(u, name); }

void unp_index_reference(pa_UnparseContext *u, const pa_IndexObject *index) { index_reference(u, index); }

void unp_table_body(pa_UnparseContext *u, const pa_TableDef *table, int kind) { table_body(u, table, kind); }

bool unp_definition(pa_UnparseContext *u, const pa_Statement *s) {
    // The record is untyped until the switch has matched the kind. Each case casts it to the type
    // stored for that kind, so a kind moved to another case must carry the same record type.
    const void *r = s->record;
    switch (s->kind) {
    case PA_KIND_CREATE_TABLE:
    case PA_KIND_CREATE_TEMPORARY_TABLE:
    case PA_KIND_DECLARE_LOCAL_TEMPORARY_TABLE:
    case PA_KIND_CREATE_HASH_TABLE:
        table_body(u, static_cast<const pa_TableDef *>(r), s->kind);
        return true;
    case PA_KIND_DROP_TABLE:
    case PA_KIND_DROP_HASH_TABLE:
    case PA_KIND_DROP_VIEW: {
        const pa_DropObject *d = static_cast<const pa_DropObject *>(r);
        if (d == nullptr) fail(u);
        // The statement's own kind goes into the owner lookup, because DROP TABLE and DROP VIEW
        // share this record and differ in what they look for.
        object(u, d->name, false, s->kind);
        return true;
    }
    case PA_KIND_CREATE_INDEX: create_index(u, static_cast<const pa_CreateIndex *>(r)); return true;
    case PA_KIND_DROP_INDEX:
        if (r == nullptr) fail(u);
        index_reference(u, static_cast<const pa_DropIndex *>(r)->index);
        return true;
    case PA_KIND_ALTER_INDEX: {
        const pa_AlterIndex *a = static_cast<const pa_AlterIndex *>(r);
        if (a == nullptr) fail(u);
        index_reference(u, a->index);
        if (a->action == PA_ALTER_INDEX_RENAME) {
            unp_put_token(u, PA_KW_RENAME);
            unp_put_token(u, PA_KW_AS);
            unp_put_identifier(u, a->new_name);
        } else if (a->action == PA_ALTER_INDEX_CLUSTERED) {
            // The setting matters for this action alone: set gives CLUSTERED, and 0 gives
            // NONCLUSTERED. A rename takes new_name instead, and a rebuild needs neither.
            unp_put_token(u, a->setting ? PA_KW_CLUSTERED : PA_KW_NONCLUSTERED);
        } else if (a->action == PA_ALTER_INDEX_REBUILD) {
            unp_put_token(u, PA_KW_REBUILD);
        } else {
            fail(u);
        }
        return true;
    }
    case PA_KIND_CREATE_VIEW:
    case PA_KIND_ALTER_VIEW: view(u, static_cast<const pa_ViewDefinition *>(r), s->kind); return true;
    case PA_KIND_REFRESH_MATERIALIZED_VIEW: refresh_view(u, static_cast<const pa_RefreshView *>(r)); return true;
    case PA_KIND_ALTER_TABLE: alter_table(u, static_cast<const pa_AlterTable *>(r)); return true;
    case PA_KIND_CREATE_DATATYPE:
        if (r == nullptr) fail(u);
        // A domain is printed as a column whose last argument marks it as a domain, so it shares
        // the type, nullability, default and check clauses with table columns.
        column_definition(u, static_cast<const pa_ColumnDef *>(r), true);
        return true;
    // The record is the bare name itself, with no structure around it.
    case PA_KIND_DROP_DATATYPE: unp_put_identifier(u, static_cast<const char *>(r)); return true;
    case PA_KIND_ALTER_DOMAIN_RENAME: {
        const pa_AlterTable *t = static_cast<const pa_AlterTable *>(r);
        if (t == nullptr || t->actions == nullptr) fail(u);
        // Renaming a domain borrows the ALTER TABLE record: the table name holds the old name, of
        // which the last part is printed, and the item of the first action holds the new one. For
        // a domain a renamed to b the text is a RENAME b.
        unp_put_identifier(u, t->name->name);
        unp_put_token(u, PA_KW_RENAME);
        unp_put_identifier(u, static_cast<const char *>(t->actions->item));
        return true;
    }
    case PA_KIND_CREATE_DBSPACE:
    case PA_KIND_ALTER_DBSPACE: dbspace_statement(u, s); return true;
    case PA_KIND_DROP_DBSPACE:
        if (r == nullptr) fail(u);
        dbspace(u, static_cast<const pa_DropDbspace *>(r)->name);
        return true;
    case PA_KIND_CREATE_STATISTICS:
    case PA_KIND_ALTER_STATISTICS:
    case PA_KIND_DROP_STATISTICS: statistics(u, s); return true;
    case PA_KIND_GRANT:
    case PA_KIND_REVOKE: grant(u, s); return true;
    case PA_KIND_COMMENT: comment(u, static_cast<const pa_CommentOn *>(r)); return true;
    case PA_KIND_LOCK_TABLE: lock(u, static_cast<const pa_Lock *>(r)); return true;
    case PA_KIND_CREATE_SCHEMA: schema(u, static_cast<const pa_Schema *>(r)); return true;
    // Nothing has been written for a kind that is not listed, so the caller can still hand the
    // statement to another printer.
    default: return false;
    }
}

void unp_isolation_level(pa_UnparseContext *u, int32_t level) { isolation_level(u, level); }
