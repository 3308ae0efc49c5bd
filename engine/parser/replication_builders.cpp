/*
 * Allocates the parse records of the replication statements and stores the caller's pointers in
 * them without copying what they point to. Records are built from the inside out: upload
 * procedures are sorted into the slots of an article, and articles are listed in a publication. A
 * sync target is made first, may then gain flags or publications, and is finally handed to the
 * synchronization record, which rejects one that names nobody and nothing. Checks are made just
 * there and in the upload article; the other builders store what they are given.
 */
#include "engine/parser/replication_builders.h"

#include "engine/parser/queries.h"
#include "engine/parser/statements.h"

// ---- publications -------------------------------------------------------------

pa_CreatePublication *pa_create_publication(pa_ParseContext *context, pa_ObjectName *name, pa_List *articles,
                                            int kind) {
    pa_CreatePublication *p = pa_new_record<pa_CreatePublication>(context, PA_TAG_CREATE_PUBLICATION);
    p->name = name;
    p->articles = articles;
    p->kind = kind;
    return p;
}

pa_Article *pa_article(pa_ParseContext *context, pa_ObjectName *table, char *alias, pa_Node *subscribe_by,
                       pa_Node *where, pa_List *columns) {
    pa_Article *a = pa_new_record<pa_Article>(context, PA_TAG_ARTICLE);
    a->table = table;
    a->alias = alias;
    a->subscribe_by = subscribe_by;
    a->where = where;
    a->columns = columns;
    return a;
}

// Upload articles have no SUBSCRIBE BY or WHERE, hence the two nulls passed on. An empty procedure
// list leaves the three slots as allocated.
pa_Article *pa_article_upload(pa_ParseContext *context, pa_ObjectName *table, char *alias, pa_List *columns,
                              pa_List *procedures) {
    // Indexed by upload kind, so the order must follow PA_UPLOAD_INSERT, DELETE, UPDATE (0, 1, 2).
    static const char *const clause[] = {"FOR UPLOAD INSERT", "FOR UPLOAD DELETE", "FOR UPLOAD UPDATE"};
    pa_Article *a = pa_article(context, table, alias, nullptr, nullptr, columns);
    for (pa_List *l = procedures; l != nullptr; l = l->next) {
        pa_UploadProcedure *p = static_cast<pa_UploadProcedure *>(l->item);
        // The kind indexes both upload and clause, which have three entries, so it must be checked
        // first. The lines below count on pa_syntax_error not returning.
        if (p == nullptr || p->kind < PA_UPLOAD_INSERT || p->kind > PA_UPLOAD_UPDATE) pa_syntax_error(context, nullptr);
        // A filled slot means the kind came twice: a second procedure of kind 1 reports "FOR
        // UPLOAD DELETE". This needs the slots to start out null.
        if (a->upload[p->kind] != nullptr) pa_syntax_error(context, clause[p->kind]);
        a->upload[p->kind] = p;
    }
    return a;
}

pa_UploadProcedure *pa_upload_procedure(pa_ParseContext *context, pa_ObjectName *procedure, int kind) {
    pa_UploadProcedure *p = pa_new_record<pa_UploadProcedure>(context, PA_TAG_UPLOAD_PROCEDURE);
    p->procedure = procedure;
    p->kind = kind;
    return p;
}

// ---- subscriptions, REMOTE, PASSTHROUGH ---------------------------------------------

pa_SyncTarget *pa_sync_target(pa_ParseContext *context, pa_List *publications, pa_Node *value, pa_List *users,
                              int grammar_flag) {
    pa_SyncTarget *t = pa_new_record<pa_SyncTarget>(context, PA_TAG_SYNC_TARGET);
    t->publications = publications;
    t->value = value;
    t->users = users;
    // Any nonzero grammar_flag becomes the single bit 0x04, leaving the other bits free for the
    // two flag setters below.
    t->flags = grammar_flag != 0 ? PA_SYNC_GRAMMAR : 0;
    return t;
}

// The publications replace those already in the target, they are not appended. An existing target
// keeps its value, users and flags; a new one starts with flags 0x04.
pa_SyncTarget *pa_sync_target_set(pa_ParseContext *context, pa_SyncTarget *target, pa_List *publications) {
    if (target == nullptr) target = pa_sync_target(context, nullptr, nullptr, nullptr, 1);
    target->publications = publications;
    return target;
}

// Adds the bit and never clears it, so a target made with 0x04 ends up as 0x05. The target must
// exist already.
pa_SyncTarget *pa_subscription_sync_flag(pa_ParseContext *, pa_SyncTarget *target, int with_synchronization) {
    if (with_synchronization) target->flags |= PA_SYNC_WITH_SYNCHRONIZATION;
    return target;
}

pa_SyncTarget *pa_passthrough_only(pa_ParseContext *, pa_SyncTarget *target, int only) {
    if (only) target->flags |= PA_SYNC_ONLY;
    return target;
}

pa_RemoteMessage *pa_remote_message(pa_ParseContext *context, int kind, char *user, pa_Node *value,
                                    pa_Node *confirm) {
    pa_RemoteMessage *m = pa_new_record<pa_RemoteMessage>(context, PA_TAG_REMOTE_MESSAGE);
    m->user = user;
    m->kind = kind;
    m->value = value;
    m->confirm = confirm;
    return m;
}

// ---- synchronization subscriptions and users -------------------------------------------

pa_CreateSynchronization *pa_create_synchronization(pa_ParseContext *context, int kind, pa_SyncTarget *target,
                                                    pa_Node *type, pa_List *options, pa_Node *address) {
    // Either publications or users is enough; a target holding just a value is refused.
    if (target == nullptr || (target->publications == nullptr && target->users == nullptr))
        pa_syntax_error(context, "SUBSCRIPTION");
    pa_CreateSynchronization *c = pa_new_record<pa_CreateSynchronization>(context, PA_TAG_CREATE_SYNCHRONIZATION);
    c->target = target;
    c->type = type;
    c->address = address;
    c->options = options;
    c->kind = kind;
    return c;
}

pa_AlterSynchronization *pa_alter_synchronization(pa_ParseContext *context, pa_ObjectName *publication, char *user,
                                                  pa_AlterAction *alterations) {
    // Shares the heap tag of ALTER TABLE as it shares that record's layout, so the field order
    // here must stay in step with pa_AlterTable.
    pa_AlterSynchronization *a = pa_new_record<pa_AlterSynchronization>(context, PA_TAG_ALTER_TABLE);
    a->publication = publication;
    a->user = user;
    a->actions = alterations;
    return a;
}

// The record has no link field of its own; several options are held together by a pa_List.
pa_SyncOption *pa_sync_option(pa_ParseContext *context, char *name, pa_Node *value) {
    pa_SyncOption *o = pa_new_record<pa_SyncOption>(context, PA_TAG_SYNC_OPTION);
    o->name = name;
    o->value = value;
    return o;
}
