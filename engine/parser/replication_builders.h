// Records of the replication statements: message-based publications with
// their articles and upload procedures, subscriptions to them, the REMOTE
// commands and PASSTHROUGH; synchronization subscriptions and users with
// their options and alterations. The builders make plain records; the
// executors of the replication statements read them by layout.
#pragma once

#include <stdint.h>

#include "engine/parser/ddl_builders.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"

enum : uint16_t {
    PA_TAG_CREATE_PUBLICATION = 125,
    PA_TAG_ARTICLE = 126,
    PA_TAG_UPLOAD_PROCEDURE = 127,
    PA_TAG_CREATE_SYNCHRONIZATION = 128,
    PA_TAG_SYNC_OPTION = 129,
    PA_TAG_SYNC_TARGET = 130,
    PA_TAG_REMOTE_MESSAGE = 134,
};

// ---- publications -------------------------------------------------------------

enum : int32_t { PA_PUBLICATION_LOGSCAN = 0, PA_PUBLICATION_SCRIPTED_UPLOAD = 1, PA_PUBLICATION_DOWNLOAD_ONLY = 2 };
enum : int32_t { PA_UPLOAD_INSERT = 0, PA_UPLOAD_DELETE = 1, PA_UPLOAD_UPDATE = 2 };
// The article alterations of ALTER PUBLICATION (alter actions of these kinds).
enum : int32_t {
    PA_PUBLICATION_MODIFY_ARTICLE = 2,
    PA_PUBLICATION_DROP_ARTICLE = 4,
    PA_PUBLICATION_RENAME = 10,
    PA_PUBLICATION_ADD_ARTICLE = 15,
};

struct pa_UploadProcedure {
    void *reserved;
    pa_ObjectName *procedure;
    int32_t kind;  // PA_UPLOAD_*
};

struct pa_Article {
    void *reserved;
    pa_ObjectName *table;
    pa_Node *subscribe_by;
    pa_Node *where;
    pa_List *columns;  // of names
    char *alias;
    pa_UploadProcedure *upload[3];  // by kind: INSERT, DELETE, UPDATE
};

struct pa_CreatePublication {
    pa_ObjectName *name;
    pa_List *articles;  // of pa_Article
    int32_t kind;       // PA_PUBLICATION_*
};

pa_CreatePublication *pa_create_publication(pa_ParseContext *context, pa_ObjectName *name, pa_List *articles,
                                            int kind);
pa_Article *pa_article(pa_ParseContext *context, pa_ObjectName *table, char *alias, pa_Node *subscribe_by,
                       pa_Node *where, pa_List *columns);
// An article with upload procedures (a list of pa_UploadProcedure): each
// goes to the slot of its kind; a kind given twice is a syntax error.
pa_Article *pa_article_upload(pa_ParseContext *context, pa_ObjectName *table, char *alias, pa_List *columns,
                              pa_List *procedures);
pa_UploadProcedure *pa_upload_procedure(pa_ParseContext *context, pa_ObjectName *procedure, int kind);

// ---- subscriptions, REMOTE, PASSTHROUGH ---------------------------------------------

enum : int32_t {
    PA_SYNC_WITH_SYNCHRONIZATION = 0x01,
    PA_SYNC_ONLY = 0x02,
    PA_SYNC_GRAMMAR = 0x04,  // ACTIV (or nothing) for users, no UNCONDITIONALLY for a drop
};

// Who and what a subscription covers.
struct pa_SyncTarget {
    pa_List *publications;  // of pa_ObjectName
    pa_Node *value;         // the subscription value, a string constant
    pa_List *users;         // of names
    int32_t flags;          // PA_SYNC_*
};

enum : int32_t {
    PA_REMOTE_SENT = 0,
    PA_REMOTE_RECEIVED = 1,
    PA_REMOTE_RESEND = 2,
    PA_REMOTE_RERECEIVE = 3,
    PA_REMOTE_RESET = 4,
    PA_REMOTE_SEND = 5,
    PA_REMOTE_USER = 6,
};

struct pa_RemoteMessage {
    char *user;
    int32_t kind;     // PA_REMOTE_*
    pa_Node *value;   // an integer or string literal, or none
    pa_Node *confirm; // an integer literal, or none
};

// grammar_flag sets PA_SYNC_GRAMMAR.
pa_SyncTarget *pa_sync_target(pa_ParseContext *context, pa_List *publications, pa_Node *value, pa_List *users,
                              int grammar_flag);
// Creates the target (with PA_SYNC_GRAMMAR) when there is none and stores
// the publications.
pa_SyncTarget *pa_sync_target_set(pa_ParseContext *context, pa_SyncTarget *target, pa_List *publications);
pa_SyncTarget *pa_subscription_sync_flag(pa_ParseContext *context, pa_SyncTarget *target, int with_synchronization);
pa_SyncTarget *pa_passthrough_only(pa_ParseContext *context, pa_SyncTarget *target, int only);
pa_RemoteMessage *pa_remote_message(pa_ParseContext *context, int kind, char *user, pa_Node *value,
                                    pa_Node *confirm);

// ---- synchronization subscriptions and users -------------------------------------------

// The alterations of ALTER SYNCHRONIZATION (alter actions of these kinds):
// TYPE and ADDRESS hold the value node, ADD and MODIFY OPTION one
// pa_SyncOption, DROP OPTION the name (none: all options), OPTION a list
// of pa_SyncOption.
enum : int32_t {
    PA_SYNC_ALTER_TYPE = 16,
    PA_SYNC_ALTER_ADDRESS = 17,
    PA_SYNC_ALTER_ADD_OPTION = 18,
    PA_SYNC_ALTER_MODIFY_OPTION = 19,
    PA_SYNC_ALTER_DROP_OPTION = 20,
    PA_SYNC_ALTER_OPTIONS = 21,
};

struct pa_SyncOption {
    char *name;
    pa_Node *value;  // a name (E_IDENT), a numeric or string literal, a host parameter
};

// Type, address and option values are nodes: a name given as an
// identifier is its E_IDENT constant.
struct pa_CreateSynchronization {
    char *site;         // a site name; the grammar leaves it empty
    pa_Node *for_value;  // the FOR value; the grammar leaves it empty
    pa_SyncTarget *target;
    pa_Node *type;
    pa_Node *address;
    pa_List *options;  // of pa_SyncOption
    int32_t kind;      // 0
};

// Laid out like pa_AlterTable: the publication in the name's place, the
// user in the first reserved field, the mode (0) in the flag.
struct pa_AlterSynchronization {
    pa_ObjectName *publication;
    char *user;
    pa_AlterAction *actions;
    void *reserved;
    int32_t mode;
};

pa_CreateSynchronization *pa_create_synchronization(pa_ParseContext *context, int kind, pa_SyncTarget *target,
                                                    pa_Node *type, pa_List *options, pa_Node *address);
pa_AlterSynchronization *pa_alter_synchronization(pa_ParseContext *context, pa_ObjectName *publication, char *user,
                                                  pa_AlterAction *alterations);
pa_SyncOption *pa_sync_option(pa_ParseContext *context, char *name, pa_Node *value);
