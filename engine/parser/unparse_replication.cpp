// The printers of the replication statements: publications and their
// articles, subscriptions (CREATE, DROP, SYNCHRONIZE, START, STOP), the
// REMOTE commands, PASSTHROUGH, synchronization subscriptions and users
// (CREATE, ALTER, DROP) and START / STOP SYNCHRONIZATION DELETE. The head
// ("create publication", "remote", ...) is the driver's.
#include "engine/parser/constants.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/keywords.h"
#include "engine/parser/replication_builders.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparse_writer.h"

namespace {

// Turns a parsed replication statement back into SQL text by writing keywords, punctuation and
// names, in grammar order, into the shared pa_UnparseContext. unp_replication selects a printer by
// statement kind and casts the untyped record to the type that kind implies, so kind and record
// must agree. The small helpers for names, objects, values and lists do the writing and reject
// null input. A bad record ends in fail, which does not return, so code after a null check can
// dereference freely. Some checks run midway through printing, so a failure can come after part of
// the statement has been written.
[[noreturn]] void fail(pa_UnparseContext *u) { unp_raise(u, PA_STATUS_UNPARSE_ERROR); }

// Takes an untyped pointer because list items and alter actions carry one. The cast is unchecked,
// so the caller must know that the item really is identifier text.
void name(pa_UnparseContext *u, const void *text) {
    if (text == nullptr) fail(u);
    unp_put_identifier(u, static_cast<const char *>(text));
}

void object(pa_UnparseContext *u, const void *o) {
    if (o == nullptr) fail(u);
    unp_plain_object_name(u, static_cast<const pa_ObjectName *>(o));
}

// A value: a name given as an identifier prints as that name, anything
// else (numbers, strings, host parameters) as an expression.
void value(pa_UnparseContext *u, const pa_Node *v) {
    if (v == nullptr) fail(u);
    if (v->type == E_IDENT) unp_put_identifier(u, static_cast<const pa_Constant *>(v)->text);
    else unp_expression(u, v);
}

// An empty list is a null pointer and fails here, so a caller with an optional list must test it
// first. The comma depends on a following node, so a, b, c gets two commas and a single name gets
// none.
void names(pa_UnparseContext *u, const pa_List *l) {
    if (l == nullptr) fail(u);
    for (; l != nullptr; l = l->next) {
        name(u, l->item);
        if (l->next != nullptr) unp_put_token(u, ',');
    }
}

void objects(pa_UnparseContext *u, const pa_List *l) {
    if (l == nullptr) fail(u);
    for (; l != nullptr; l = l->next) {
        object(u, l->item);
        if (l->next != nullptr) unp_put_token(u, ',');
    }
}

void paren_names(pa_UnparseContext *u, const pa_List *l) {
    unp_put_token(u, '(');
    names(u, l);
    unp_put_token(u, ')');
}

// ---- publications ------------------------------------------------------------

void article(pa_UnparseContext *u, const pa_Article *a) {
    if (a == nullptr) fail(u);
    unp_put_token(u, PA_KW_TABLE);
    object(u, a->table);
    // Without columns the parentheses must go too, since paren_names fails on a null list.
    if (a->columns != nullptr) paren_names(u, a->columns);
    if (a->alias != nullptr) {
        unp_put_token(u, PA_KW_AS);
        name(u, a->alias);
    }
    // One filled slot is enough to choose the USING form. That form ends the article: the return
    // below skips WHERE and SUBSCRIBE BY.
    if (a->upload[0] != nullptr || a->upload[1] != nullptr || a->upload[2] != nullptr) {
        // Runs parallel to the upload array: slot 0 is INSERT, 1 is DELETE and 2 is UPDATE.
        // Reordering one without the other would attach procedures to the wrong operation.
        static const int kinds[] = {PA_KW_INSERT, PA_KW_DELETE, PA_KW_UPDATE};
        unp_put_token(u, PA_KW_USING);
        unp_put_token(u, '(');
        // Empty slots are skipped, and the comma depends on the slot number, not on whether
        // another procedure follows. With only slot 0 filled the text is USING (PROCEDURE p FOR
        // UPLOAD INSERT,), while slot 2, being last, gets no comma.
        for (int k = 0; k < 3; ++k) {
            const pa_UploadProcedure *p = a->upload[k];
            if (p == nullptr) continue;
            unp_put_token(u, PA_KW_PROCEDURE);
            object(u, p->procedure);
            unp_put_token(u, PA_KW_FOR);
            unp_put_token(u, PA_KW_UPLOAD);
            unp_put_token(u, kinds[k]);
            // The grammar takes a trailing ",".
            if (k < 2) unp_put_token(u, ',');
        }
        unp_put_token(u, ')');
        return;
    }
    if (a->where != nullptr) {
        unp_put_token(u, PA_KW_WHERE);
        unp_search_condition(u, a->where);
    }
    if (a->subscribe_by != nullptr) {
        unp_put_token(u, PA_KW_SUBSCRIBE);
        unp_put_token(u, PA_KW_BY);
        unp_expression(u, a->subscribe_by);
    }
}

void create_publication(pa_UnparseContext *u, const pa_CreatePublication *p) {
    // A publication needs at least one article, so an empty list is rejected before anything is
    // written.
    if (p == nullptr || p->articles == nullptr) fail(u);
    object(u, p->name);
    switch (p->kind) {
    case PA_PUBLICATION_LOGSCAN: break;
    case PA_PUBLICATION_SCRIPTED_UPLOAD:
        unp_put_token(u, PA_KW_WITH);
        unp_put_token(u, PA_KW_SCRIPTED);
        unp_put_token(u, PA_KW_UPLOAD);
        break;
    case PA_PUBLICATION_DOWNLOAD_ONLY:
        unp_put_token(u, PA_KW_FOR);
        unp_put_token(u, PA_KW_DOWNLOAD);
        unp_put_token(u, PA_KW_ONLY);
        break;
    default: fail(u);
    }
    unp_put_token(u, '(');
    for (const pa_List *l = p->articles; l != nullptr; l = l->next) {
        // The break is skipped when the output already stands at the indent, which avoids an empty
        // line.
        if (u->column > u->indent) unp_line_break(u);
        article(u, static_cast<const pa_Article *>(l->item));
        if (l->next != nullptr) unp_put_token(u, ',');
    }
    unp_put_token(u, ')');
}

void option_pair(pa_UnparseContext *u, const pa_SyncOption *o) {
    if (o == nullptr) fail(u);
    name(u, o->name);
    unp_put_token(u, 127);  // =
    value(u, o->value);
}

void option_pairs(pa_UnparseContext *u, const pa_List *l) {
    if (l == nullptr) fail(u);
    for (; l != nullptr; l = l->next) {
        option_pair(u, static_cast<const pa_SyncOption *>(l->item));
        if (l->next != nullptr) unp_put_token(u, ',');
    }
}

// ALTER PUBLICATION (the ALTER TABLE record, mode 1) and ALTER
// SYNCHRONIZATION (mode 0).
void alterations(pa_UnparseContext *u, const pa_AlterAction *actions, bool synchronization) {
    // An alteration with no actions is an error in both modes. The meaning of kind, and the real
    // type behind item, depend on the mode flag, so the two switches must stay separate.
    if (actions == nullptr) fail(u);
    for (const pa_AlterAction *a = actions; a != nullptr; a = a->next) {
        if (u->column > u->indent) unp_line_break(u);
        if (!synchronization) {
            switch (a->kind) {
            case PA_PUBLICATION_MODIFY_ARTICLE: unp_put_token(u, PA_KW_ALTER); article(u, static_cast<const pa_Article *>(a->item)); break;
            // Goes through the full article printer, so columns, alias or conditions present in
            // the record are printed as well as the table.
            case PA_PUBLICATION_DROP_ARTICLE: unp_put_token(u, PA_KW_DELETE); article(u, static_cast<const pa_Article *>(a->item)); break;
            case PA_PUBLICATION_ADD_ARTICLE: unp_put_token(u, PA_KW_ADD); article(u, static_cast<const pa_Article *>(a->item)); break;
            case PA_PUBLICATION_RENAME: unp_put_token(u, PA_KW_RENAME); name(u, a->item); break;
            default: fail(u);
            }
            // Only publication alterations are separated by commas. The continue keeps them out of
            // the synchronization switch, whose clauses follow one another with no comma.
            if (a->next != nullptr) unp_put_token(u, ',');
            continue;
        }
        switch (a->kind) {
        case PA_SYNC_ALTER_TYPE:
        case PA_SYNC_ALTER_ADDRESS:
            unp_put_token(u, a->kind == PA_SYNC_ALTER_TYPE ? PA_KW_TYPE : PA_KW_ADDRESS);
            value(u, static_cast<const pa_Node *>(a->item));
            break;
        case PA_SYNC_ALTER_ADD_OPTION:
        case PA_SYNC_ALTER_MODIFY_OPTION:
            unp_put_token(u, a->kind == PA_SYNC_ALTER_ADD_OPTION ? PA_KW_ADD : PA_KW_ALTER);
            unp_put_token(u, PA_KW_OPTION);
            option_pair(u, static_cast<const pa_SyncOption *>(a->item));
            break;
        case PA_SYNC_ALTER_DROP_OPTION:
            unp_put_token(u, PA_KW_DELETE);
            // A null name stands for every option: DELETE ALL OPTION, against DELETE OPTION x when
            // a name is given.
            if (a->name == nullptr) unp_put_token(u, PA_KW_ALL);
            unp_put_token(u, PA_KW_OPTION);
            if (a->name != nullptr) name(u, a->name);
            break;
        case PA_SYNC_ALTER_OPTIONS:
            unp_put_token(u, PA_KW_OPTION);
            option_pairs(u, static_cast<const pa_List *>(a->item));
            break;
        default: fail(u);
        }
    }
}

void alter_publication(pa_UnparseContext *u, const pa_AlterTable *t) {
    // The flag is tested before the actions are read, because their kinds are interpreted as
    // publication alterations from here on.
    if (t == nullptr || t->flag != 1) fail(u);
    object(u, t->name);
    alterations(u, t->actions, false);
}

void alter_synchronization(pa_UnparseContext *u, const pa_AlterSynchronization *a) {
    if (a == nullptr || a->mode != 0) fail(u);
    // The publication decides the form. With one, the user is optional and follows FOR; without
    // one, the user is required, and name fails if it is null.
    if (a->publication != nullptr) {
        unp_put_token(u, PA_KW_SUBSCRIPTION);
        unp_put_token(u, PA_KW_TO);
        object(u, a->publication);
        if (a->user != nullptr) {
            unp_put_token(u, PA_KW_FOR);
            name(u, a->user);
        }
    } else {
        unp_put_token(u, PA_KW_USER);
        name(u, a->user);
    }
    alterations(u, a->actions, true);
}

// ---- subscriptions ---------------------------------------------------------------

// "to" publications ["(" value ")"], then "for" (or, in the user form,
// "user") and the users, each part when given.
void subscription_part(pa_UnparseContext *u, const pa_SyncTarget *t, bool user_form) {
    // Neither part is enforced here, so callers check beforehand what they require. The value is
    // printed once, after the whole publication list, as in TO p1, p2 (v) FOR u1, and is ignored
    // when there are no publications.
    if (t->publications != nullptr) {
        unp_put_token(u, PA_KW_TO);
        objects(u, t->publications);
        if (t->value != nullptr) {
            unp_put_token(u, '(');
            value(u, t->value);
            unp_put_token(u, ')');
        }
    }
    if (t->users != nullptr) {
        unp_put_token(u, user_form ? PA_KW_USER : PA_KW_FOR);
        names(u, t->users);
    }
}

// Both publications and users are required here. The caller passes sync_flag as true for CREATE
// and DROP only; for the other kinds the WITH SYNCHRONIZATION bit has no effect.
void subscription(pa_UnparseContext *u, const pa_SyncTarget *t, bool sync_flag) {
    if (t == nullptr || t->publications == nullptr || t->users == nullptr) fail(u);
    subscription_part(u, t, false);
    if (sync_flag && (t->flags & PA_SYNC_WITH_SYNCHRONIZATION)) {
        unp_put_token(u, PA_KW_WITH);
        unp_put_token(u, PA_KW_SYNCHRONIZATION);
    }
}

void create_synchronization(pa_UnparseContext *u, const pa_CreateSynchronization *c) {
    if (c == nullptr || c->kind != 0 || c->target == nullptr || c->address == nullptr) fail(u);
    const pa_SyncTarget *t = c->target;
    if (t->publications == nullptr && t->users == nullptr) fail(u);
    // With no publications the text starts at USER rather than SUBSCRIPTION TO, and the check
    // above ensures that there are users to print.
    bool user_form = t->publications == nullptr;
    if (!user_form) unp_put_token(u, PA_KW_SUBSCRIPTION);
    subscription_part(u, t, user_form);
    // The keyword appears when users are present and the PA_SYNC_GRAMMAR bit is clear; a set bit
    // suppresses it.
    if (t->users != nullptr && !(t->flags & PA_SYNC_GRAMMAR)) unp_put_token(u, PA_KW_INACTIV);
    if (c->site != nullptr) name(u, c->site);
    if (c->for_value != nullptr) {
        unp_put_token(u, PA_KW_FOR);
        value(u, c->for_value);
    }
    if (c->type != nullptr) {
        unp_put_token(u, PA_KW_TYPE);
        value(u, c->type);
    }
    // The one clause after the target that is always written, which is why a null address was
    // rejected at the top.
    unp_put_token(u, PA_KW_ADDRESS);
    value(u, c->address);
    if (c->options != nullptr) {
        unp_put_token(u, PA_KW_OPTION);
        option_pairs(u, c->options);
    }
}

void drop_synchronization(pa_UnparseContext *u, const pa_SyncTarget *t) {
    if (t == nullptr || (t->publications == nullptr && t->users == nullptr)) fail(u);
    bool user_form = t->publications == nullptr;
    if (!user_form) unp_put_token(u, PA_KW_SUBSCRIPTION);
    subscription_part(u, t, user_form);
    // The same bit is tested as in create_synchronization, but here the keyword belongs to the
    // form without users.
    if (t->users == nullptr && !(t->flags & PA_SYNC_GRAMMAR)) unp_put_token(u, PA_KW_UNCONDITIONALLY);
}

void remote(pa_UnparseContext *u, const pa_RemoteMessage *m) {
    if (m == nullptr) fail(u);
    // Kinds that can carry a value print their own user and return. The others break out to the
    // shared name call at the end, so a user is required in every case.
    switch (m->kind) {
    case PA_REMOTE_SENT:
    case PA_REMOTE_RECEIVED:
        unp_put_token(u, m->kind == PA_REMOTE_SENT ? PA_KW_SENT : PA_KW_RECEIVED);
        name(u, m->user);
        if (m->value != nullptr) value(u, m->value);
        // Independent of the value: user u with value 5 and confirm 7 gives SENT u 5 CONFIRM 7,
        // and without the value SENT u CONFIRM 7.
        if (m->confirm != nullptr) {
            unp_put_token(u, PA_KW_CONFIRM);
            value(u, m->confirm);
        }
        return;
    case PA_REMOTE_RESEND:
        unp_put_token(u, PA_KW_RESEND);
        name(u, m->user);
        if (m->value != nullptr) value(u, m->value);
        return;
    case PA_REMOTE_RERECEIVE: unp_put_token(u, PA_KW_RERECEIVE); break;
    case PA_REMOTE_RESET: unp_put_token(u, PA_KW_RESET); break;
    case PA_REMOTE_SEND: unp_put_token(u, PA_KW_SEND); break;
    // Printed as written: SEND would read back as another command.
    case PA_REMOTE_USER: unp_put_token(u, PA_KW_USER); break;
    default: fail(u);
    }
    name(u, m->user);
}

void passthrough(pa_UnparseContext *u, const pa_SyncTarget *t) {
    // A null record is valid here and means the STOP form, unlike in the other printers, where it
    // is an error.
    if (t == nullptr) {
        unp_put_token(u, PA_KW_STOP);
        return;
    }
    if (t->flags & PA_SYNC_ONLY) unp_put_token(u, PA_KW_ONLY);
    unp_put_token(u, PA_KW_FOR);
    if (t->publications != nullptr) {
        // The subscription form takes exactly one publication and no users. This must be checked
        // before subscription_part, which would print the additional entries.
        if (t->publications->next != nullptr || t->users != nullptr) fail(u);
        unp_put_token(u, PA_KW_SUBSCRIPTION);
        subscription_part(u, t, false);
        return;
    }
    // A value is only accepted together with a publication. The names call that follows fails on a
    // null list, so this form needs at least one user.
    if (t->value != nullptr) fail(u);
    names(u, t->users);
}

}  // namespace

// Returns true once a statement has been printed, and false, with nothing written, for a kind that
// is not handled here. A bad record is reported through fail, not through the result.
bool unp_replication(pa_UnparseContext *u, const pa_Statement *s) {
    const void *r = s->record;
    switch (s->kind) {
    case PA_KIND_CREATE_PUBLICATION: create_publication(u, static_cast<const pa_CreatePublication *>(r)); return true;
    case PA_KIND_ALTER_PUBLICATION: alter_publication(u, static_cast<const pa_AlterTable *>(r)); return true;
    case PA_KIND_DROP_PUBLICATION:
        if (r == nullptr) fail(u);
        object(u, static_cast<const pa_DropObject *>(r)->name);
        return true;
    case PA_KIND_CREATE_SYNCHRONIZATION_SUBSCRIPTION:
        create_synchronization(u, static_cast<const pa_CreateSynchronization *>(r));
        return true;
    case PA_KIND_ALTER_SYNCHRONIZATION_SUBSCRIPTION:
        alter_synchronization(u, static_cast<const pa_AlterSynchronization *>(r));
        return true;
    case PA_KIND_CREATE_SUBSCRIPTION:
    case PA_KIND_DROP_SUBSCRIPTION: subscription(u, static_cast<const pa_SyncTarget *>(r), true); return true;
    case PA_KIND_SYNCHRONIZE_SUBSCRIPTION:
    case PA_KIND_START_SUBSCRIPTION:
    case PA_KIND_STOP_SUBSCRIPTION: subscription(u, static_cast<const pa_SyncTarget *>(r), false); return true;
    case PA_KIND_REMOTE: remote(u, static_cast<const pa_RemoteMessage *>(r)); return true;
    case PA_KIND_PASSTHROUGH: passthrough(u, static_cast<const pa_SyncTarget *>(r)); return true;
    // The record is not read. Both kinds print the same word because START or STOP belongs to the
    // head.
    case PA_KIND_START_SYNCHRONIZATION_DELETE:
    case PA_KIND_STOP_SYNCHRONIZATION_DELETE: unp_put_token(u, PA_KW_DELETE); return true;
    case PA_KIND_DROP_SYNCHRONIZATION_SUBSCRIPTION:
        drop_synchronization(u, static_cast<const pa_SyncTarget *>(r));
        return true;
    default: return false;
    }
}
