// Builders of the administration statements' records (utility_builders.h).
#include "engine/parser/utility_builders.h"

#include <strings.h>

#include "engine/parser/ddl_builders.h"
#include "engine/parser/statements.h"

namespace {

template <class T>
T *append_at_tail(T *list, T *option) {
    if (option == nullptr) return list;
    if (list == nullptr) return option;
    T *last = list;
    while (last->next != nullptr) last = last->next;
    last->next = option;
    return list;
}

pa_DatabaseOption *database_option(pa_ParseContext *context, int kind, int32_t value, char *text, int table,
                                   pa_DatabaseOption *next) {
    pa_DatabaseOption *o = pa_new_record<pa_DatabaseOption>(context, PA_TAG_DATABASE_OPTION);
    o->kind = kind;
    o->value = value;
    o->text = text;
    o->table = table;
    o->next = next;
    return o;
}

pa_BackupOption *backup_option(pa_ParseContext *context, int kind) {
    pa_BackupOption *o = pa_new_record<pa_BackupOption>(context, PA_TAG_BACKUP_OPTION);
    o->kind = kind;
    return o;
}

}  // namespace

// ---- settings and utility statements ------------------------------------------

pa_SetUser *pa_setuser(pa_ParseContext *context, char *user, int with_option) {
    pa_check_name_length(context, user);
    pa_SetUser *s = pa_new_record<pa_SetUser>(context, PA_TAG_SETUSER);
    s->user = user;
    s->with_option = with_option;
    return s;
}

pa_DropConnection *pa_drop_connection(pa_ParseContext *context, int32_t number) {
    pa_DropConnection *d = pa_new_record<pa_DropConnection>(context, PA_TAG_DROP_CONNECTION);
    d->number = number;
    return d;
}

pa_Validate *pa_validate_table(pa_ParseContext *context, pa_ObjectName *object, int check, int view) {
    pa_Validate *v = pa_new_record<pa_Validate>(context, PA_TAG_VALIDATE);
    v->kind = view ? PA_VALIDATE_MATERIALIZED_VIEW : PA_VALIDATE_TABLE;
    v->object = object;
    v->check = check;
    return v;
}

pa_Validate *pa_validate_index(pa_ParseContext *context, pa_IndexObject *index) {
    pa_Validate *v = pa_new_record<pa_Validate>(context, PA_TAG_VALIDATE);
    v->kind = PA_VALIDATE_INDEX;
    v->index = index;
    v->check = 1;
    return v;
}

pa_Validate *pa_validate_checksum(pa_ParseContext *context) {
    pa_Validate *v = pa_new_record<pa_Validate>(context, PA_TAG_VALIDATE);
    v->kind = PA_VALIDATE_CHECKSUM;
    v->check = 1;
    return v;
}

pa_Validate *pa_validate_database(pa_ParseContext *context) {
    pa_Validate *v = pa_new_record<pa_Validate>(context, PA_TAG_VALIDATE);
    v->kind = PA_VALIDATE_DATABASE;
    v->check = 1;
    return v;
}

pa_ReorganizeTarget *pa_reorganize_target(pa_ParseContext *context, int kind, char *name) {
    pa_ReorganizeTarget *t = pa_new_record<pa_ReorganizeTarget>(context, PA_TAG_REORGANIZE_TARGET);
    t->kind = kind;
    t->name = name;
    return t;
}

pa_Reorganize *pa_reorganize(pa_ParseContext *context, pa_ObjectName *table, pa_ReorganizeTarget *target, int view) {
    pa_Reorganize *r = pa_new_record<pa_Reorganize>(context, PA_TAG_REORGANIZE);
    r->table = table;
    r->target = target;
    r->flags = view ? 1 : 0;
    return r;
}

pa_AlterCache *pa_alter_cache(pa_ParseContext *context, uint32_t size, int resume) {
    pa_AlterCache *c = pa_new_record<pa_AlterCache>(context, PA_TAG_ALTER_CACHE);
    c->size = size;
    c->resume_resizing = resume;
    return c;
}

pa_AttachTracing *pa_attach_tracing(pa_ParseContext *context, char *target, int32_t limit, int size_unit,
                                    int time_unit) {
    pa_AttachTracing *a = pa_new_record<pa_AttachTracing>(context, PA_TAG_ATTACH_TRACING);
    a->target = target;
    a->limit = limit;
    a->size_unit = uint16_t(size_unit);
    a->time_unit = uint16_t(time_unit);
    return a;
}

pa_DetachTracing *pa_detach_tracing(pa_ParseContext *context, int save) {
    pa_DetachTracing *d = pa_new_record<pa_DetachTracing>(context, PA_TAG_DROP_CONNECTION);
    d->save = save;
    return d;
}

pa_Calibrate *pa_calibrate(pa_ParseContext *context, pa_DbspaceName *dbspace, int kind, uint32_t size, int unit) {
    pa_Calibrate *c = pa_new_record<pa_Calibrate>(context, PA_TAG_CALIBRATE);
    c->dbspace = dbspace;
    c->kind = kind;
    c->size = size;
    c->unit = unit;
    return c;
}

pa_MessageDefinition *pa_message_definition(pa_ParseContext *context, int32_t number, char *text, char *user,
                                            char *language) {
    pa_check_name_length(context, user);
    pa_MessageDefinition *m = pa_new_record<pa_MessageDefinition>(context, PA_TAG_MESSAGE_DEFINITION);
    m->number = number;
    m->text = text;
    m->user = user;
    m->language = language;
    return m;
}

pa_StopDatabase *pa_stop_database(pa_ParseContext *context, char *name, int unconditionally) {
    pa_StopDatabase *s = pa_new_record<pa_StopDatabase>(context, PA_TAG_STOP_DATABASE);
    s->name = name;
    s->unconditionally = unconditionally;
    return s;
}

pa_StopDatabase *pa_stop_engine(pa_ParseContext *context, int unconditionally) {
    return pa_stop_database(context, nullptr, unconditionally);
}

// ---- database files -------------------------------------------------------------

pa_DatabaseOption *pa_database_option_text(pa_ParseContext *context, int kind, char *text, int table,
                                           pa_DatabaseOption *next) {
    return database_option(context, kind, 0, text, table, next);
}

pa_DatabaseOption *pa_database_option_value(pa_ParseContext *context, int kind, int32_t value, int table,
                                            pa_DatabaseOption *next) {
    return database_option(context, kind, value, nullptr, table, next);
}

pa_DatabaseOption *pa_database_option_variable(pa_ParseContext *context, int kind, char *name) {
    pa_DatabaseOption *o = database_option(context, kind, 0, name, 0, nullptr);
    o->number = PA_DBOPT_BY_VARIABLE;
    return o;
}

pa_DatabaseOption *pa_database_option_flag(pa_ParseContext *context, int on, int table, int, pa_DatabaseOption *key) {
    return database_option(context, PA_DBOPT_ENCRYPTED, on, nullptr, table, key);
}

pa_DatabaseOption *pa_database_option_append(pa_DatabaseOption *list, pa_DatabaseOption *option) {
    return append_at_tail(list, option);
}

pa_DatabaseOption *pa_database_capability(pa_ParseContext *context, char *name) {
    if (name != nullptr && strcasecmp(name, "IndexStatistics") == 0)
        pa_raise_msg(context, PA_STATUS_SYNTAX_ERROR, PA_MSG_CAPABILITY_REFUSED);
    return nullptr;
}

pa_CreateDatabase *pa_create_database(pa_ParseContext *context, pa_DatabaseOption *options, int, char *file) {
    // The DBA password follows the rules of every password (the error
    // texts never hold it).
    for (const pa_DatabaseOption *o = options; o != nullptr; o = o->next) {
        if (o->kind != PA_DBOPT_DBA_PASSWORD || o->text == nullptr) continue;
        const pa_Constant *c = pa_constant_of_text(o->text);
        pa_check_password(context, o->text, (c->text_flags & PA_TEXT_CHAINED) ? PA_PASSWORD_MAX + 1 : c->text_len);
    }
    pa_CreateDatabase *d = pa_new_record<pa_CreateDatabase>(context, PA_TAG_CREATE_DATABASE);
    d->file = file;
    d->options = options;
    return d;
}

pa_CreateDatabase *pa_alter_database_modify(pa_ParseContext *context, char *file, pa_DatabaseOption *options) {
    pa_CreateDatabase *d = pa_new_record<pa_CreateDatabase>(context, PA_TAG_ALTER_DATABASE);
    d->file = file;
    d->options = options;
    return d;
}

pa_CreateDatabase *pa_upgrade_database(pa_ParseContext *context, pa_DatabaseOption *options) {
    pa_CreateDatabase *d = pa_new_record<pa_CreateDatabase>(context, PA_TAG_UPGRADE_DATABASE);
    d->options = options;
    return d;
}

pa_DropDatabase *pa_drop_database(pa_ParseContext *context, char *file, char *key) {
    pa_DropDatabase *d = pa_new_record<pa_DropDatabase>(context, PA_TAG_DROP_DATABASE);
    d->file = file;
    d->key = key;
    return d;
}

pa_EncryptedFile *pa_create_decrypted_file(pa_ParseContext *context, char *source, char *target, char *key) {
    pa_EncryptedFile *f = pa_new_record<pa_EncryptedFile>(context, PA_TAG_DECRYPTED_FILE);
    f->source = source;
    f->target = target;
    f->key = key != nullptr ? pa_database_option_text(context, PA_DBOPT_KEY, key, 0, nullptr) : nullptr;
    return f;
}

pa_EncryptedFile *pa_create_encrypted_file(pa_ParseContext *context, char *source, char *target,
                                           pa_DatabaseOption *key, char *old_key) {
    pa_EncryptedFile *f = pa_new_record<pa_EncryptedFile>(context, PA_TAG_ENCRYPTED_FILE);
    f->source = source;
    f->target = target;
    f->key = key;
    f->old_key = old_key;
    return f;
}

// ---- backup, restore, start --------------------------------------------------------

pa_BackupOption *pa_backup_option_flag(pa_ParseContext *context, int kind, int32_t value) {
    pa_BackupOption *o = backup_option(context, kind);
    o->values[0] = value;
    return o;
}

pa_BackupOption *pa_backup_option_text(pa_ParseContext *context, int kind, pa_Node *value) {
    pa_BackupOption *o = backup_option(context, kind);
    o->value = value;
    return o;
}

pa_BackupOption *pa_backup_option_text2(pa_ParseContext *context, int kind, char *text) {
    pa_BackupOption *o = backup_option(context, kind);
    o->text2 = text;
    return o;
}

pa_BackupOption *pa_backup_option_pair(pa_ParseContext *context, int kind, char *name, pa_Node *value) {
    pa_BackupOption *o = backup_option(context, kind);
    o->text = name;
    o->value = value;
    return o;
}

pa_BackupOption *pa_backup_option_target(pa_ParseContext *context, int kind, pa_Node *destination, int32_t size,
                                         int32_t stacker) {
    pa_BackupOption *o = backup_option(context, kind);
    o->value = destination;
    o->values[0] = size;
    o->values[1] = stacker;
    return o;
}

pa_BackupOption *pa_backup_option_size(pa_ParseContext *context, int kind, int32_t size, int32_t unit) {
    pa_BackupOption *o = backup_option(context, kind);
    o->values[0] = size;
    o->values[1] = unit;
    return o;
}

pa_BackupOption *pa_backup_option_append(pa_BackupOption *list, pa_BackupOption *option) {
    return append_at_tail(list, option);
}

pa_Backup *pa_backup(pa_ParseContext *context, pa_BackupOption *options) {
    pa_Backup *b = pa_new_record<pa_Backup>(context, PA_TAG_BACKUP);
    b->options = options;
    return b;
}

pa_Restore *pa_restore(pa_ParseContext *context, pa_Node *archive, pa_BackupOption *options) {
    pa_Restore *r = pa_new_record<pa_Restore>(context, PA_TAG_RESTORE);
    r->archive = archive;
    r->options = options;
    return r;
}

pa_StartOption *pa_start_option_text(pa_ParseContext *context, int kind, char *text) {
    pa_StartOption *o = pa_new_record<pa_StartOption>(context, PA_TAG_START_OPTION);
    o->kind = kind;
    o->text = text;
    return o;
}

pa_StartOption *pa_start_option_flag(pa_ParseContext *context, int kind, int32_t value) {
    pa_StartOption *o = pa_new_record<pa_StartOption>(context, PA_TAG_START_OPTION);
    o->kind = kind;
    o->value = value;
    return o;
}

pa_StartOption *pa_start_option_append(pa_StartOption *list, pa_StartOption *option) {
    return append_at_tail(list, option);
}

pa_StartDatabase *pa_start_database(pa_ParseContext *context, pa_StartOption *options, char *file) {
    pa_StartDatabase *s = pa_new_record<pa_StartDatabase>(context, PA_TAG_START_DATABASE);
    s->file = file;
    s->options = options;
    return s;
}

// ---- remote servers and external logins -----------------------------------------

pa_Server *pa_server(pa_ParseContext *context, char *name, char *server_class, char *connection, int read_only) {
    pa_check_name_length(context, name);
    pa_Server *s = pa_new_record<pa_Server>(context, PA_TAG_SERVER);
    s->name = name;
    s->server_class = server_class;
    s->connection = connection;
    s->read_only = read_only;
    return s;
}

pa_ServerCapability *pa_server_capability(pa_ParseContext *context, char *name, int on) {
    pa_ServerCapability *c = pa_new_record<pa_ServerCapability>(context, PA_TAG_SERVER_CAPABILITY);
    c->name = name;
    c->on = on;
    return c;
}

pa_AlterServer *pa_alter_server(pa_ParseContext *context, char *name, pa_ServerCapability *capability,
                                char *server_class, char *connection) {
    pa_check_name_length(context, name);
    pa_AlterServer *a = pa_new_record<pa_AlterServer>(context, PA_TAG_ALTER_SERVER);
    a->name = name;
    a->capability = capability;
    a->server_class = server_class;
    a->connection = connection;
    return a;
}

pa_AlterServer *pa_alter_server_close(pa_ParseContext *context, char *name, int32_t target) {
    pa_check_name_length(context, name);
    pa_AlterServer *a = pa_new_record<pa_AlterServer>(context, PA_TAG_ALTER_SERVER);
    a->name = name;
    a->close = 1;
    a->target = target;
    return a;
}

pa_Externlogin *pa_externlogin(pa_ParseContext *context, char *login, char *server, char *remote_login, int encrypted,
                               pa_Node *password) {
    pa_check_name_length(context, login);
    pa_check_name_length(context, remote_login);
    pa_Externlogin *e = pa_new_record<pa_Externlogin>(context, PA_TAG_EXTERNLOGIN);
    e->login = login;
    e->server = server;
    e->remote_login = remote_login;
    e->encrypted = encrypted;
    e->password = password;
    return e;
}

pa_RemoteType *pa_remote_type(pa_ParseContext *context, char *name, pa_Node *address) {
    pa_check_name_length(context, name);
    pa_RemoteType *t = pa_new_record<pa_RemoteType>(context, PA_TAG_REMOTE_TYPE);
    t->name = name;
    t->address = address;
    return t;
}

// ---- Java in the database ------------------------------------------------------------

pa_InstallJava *pa_install_java(pa_ParseContext *context, int mode, char *jar, int external, pa_List *only,
                                pa_Node *file, pa_Node *expression, int component, int ejb) {
    pa_InstallJava *j = pa_new_record<pa_InstallJava>(context, PA_TAG_INSTALL_JAVA);
    j->mode = mode;
    j->jar = jar;
    j->external = external;
    j->only = only;
    j->file = file;
    j->expression = expression;
    j->component = component;
    j->ejb = ejb;
    return j;
}

pa_JavaObjects *pa_java_objects(pa_ParseContext *context, int kind, pa_List *names, int retain) {
    pa_JavaObjects *j = pa_new_record<pa_JavaObjects>(context, PA_TAG_JAVA_OBJECTS);
    j->kind = kind;
    j->names = names;
    j->retain = retain;
    return j;
}
