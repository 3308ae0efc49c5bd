// Data-definition builders: the plain records of CREATE TABLE (with its
// temporary, existing and hash forms), column and constraint definitions,
// CREATE INDEX, domains, ALTER TABLE and ALTER INDEX actions, DROP, views'
// alterations, dbspaces, statistics, COMMENT, LOCK, schemas and GRANT.
//
// The DDL executors read these records by layout, so the field order of
// each one is fixed. Column-level elements are merged into one table
// definition here, and what the text alone can tell is checked here: one
// primary key, column references of CHECK conditions and keys, duplicate
// index columns, foreign-key column pairing, defaults without column
// references. Everything lives in the parse's heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/statements.h"

// Heap tags of the records below.
enum : uint16_t {
    PA_TAG_COMMENT = 46,
    PA_TAG_DBSPACE_NAME = 53,
    PA_TAG_COLUMN_DEF = 59,
    PA_TAG_COLUMN_PAIR = 60,
    PA_TAG_FOREIGN_KEY = 61,
    PA_TAG_KEY_CONSTRAINT = 62,
    PA_TAG_TABLE_DEF = 63,
    PA_TAG_INDEX_COLUMN = 71,
    PA_TAG_INDEX_KEY_SPEC = 72,
    PA_TAG_CREATE_INDEX = 74,
    PA_TAG_ALTER_ACTION = 80,
    PA_TAG_ALTER_TABLE = 81,
    PA_TAG_DBSPACE_STATEMENT = 82,
    PA_TAG_DROP_OBJECT = 84,
    PA_TAG_DROP_DBSPACE = 85,
    PA_TAG_DROP_INDEX = 86,
    PA_TAG_ALTER_INDEX = 87,
    PA_TAG_GRANT = 89,
    PA_TAG_REVOKE = 90,
    PA_TAG_FOREIGN_KEY_NAME = 98,
    PA_TAG_AUTHORITY = 137,
    PA_TAG_INDEX_OBJECT = 138,
    PA_TAG_SCHEMA = 146,
    PA_TAG_PRIVILEGE = 147,
    PA_TAG_REFRESH_VIEW = 157,
    PA_TAG_STATISTICS = 158,
    PA_TAG_LOCK = 159,
};

// Messages of the builders' syntax errors.
enum : uint32_t {
    PA_MSG_FK_COLUMN_COUNT = 5080,
    PA_MSG_FK_NAME_AND_ROLE = 5094,
    PA_MSG_COMPUTE_AFTER_DEFAULT = 5112,
};
// Error-table rows (SQLCODE -143 unknown column, -1085 index column twice).
enum : int { PA_STATUS_UNKNOWN_COLUMN = 647, PA_STATUS_INDEX_COLUMN_TWICE = 64 };

// ---- columns, constraints, tables ----------------------------------------

struct pa_CheckItem;
struct pa_KeyConstraint;
struct pa_ForeignKey;

// Column-definition flags.
enum : uint8_t {
    PA_COL_NOT_NULL = 0x01,
    PA_COL_NULL = 0x02,
    PA_COL_DEFAULT = 0x04,
    PA_COL_COMPUTE = 0x08,
    PA_COL_CHECK_NULL = 0x10,
    PA_COL_DROP_COMPUTE = 0x20,
};
enum : int32_t { PA_INDEX_SETTING_NO_INDEX = 1, PA_INDEX_SETTING_INDEX = 2, PA_LENGTH_NOT_GIVEN = -2 };

// A column, domain or table-level element of a table definition.
struct pa_ColumnDef {
    pa_ColumnDef *next;
    char *name;  // none for a table-level element
    pa_DataType *data_type;
    pa_ForeignKey *foreign_keys;
    pa_CheckItem *checks;
    pa_Node *value;  // DEFAULT value or COMPUTE expression
    pa_KeyConstraint *unique;
    pa_KeyConstraint *primary_key;
    void *reserved[2];
    int16_t pctfree;  // -1 when not given
    uint8_t flags;
    int32_t index_setting;
    int32_t inline_length;
    int32_t prefix_length;
    int16_t compression;  // definition: bit 0 COMPRESSED; alteration: 1 COMPRESSED, 2 NOT COMPRESSED
};

// Table-definition flags: first byte, then second byte.
enum : uint8_t {
    PA_TABLE_TEMPORARY = 0x01,
    PA_TABLE_DELETE_ROWS = 0x02,
    PA_TABLE_GLOBAL = 0x04,
    PA_TABLE_CREATE_TEMPORARY = 0x08,
    PA_TABLE_CREATED = 0x10,
    PA_TABLE_NOT_TRANSACTIONAL = 0x20,
    PA_TABLE_SHARE_BY_ALL = 0x40,
    PA_TABLE_ENCRYPTED = 0x80,
    PA_TABLE_EXISTING = 0x01,
    PA_TABLE_LOCAL_ONLY = 0x02,
};

struct pa_DbspaceName {
    char *owner;
    char *name;
};

struct pa_TableDef {
    pa_ObjectName *name;
    pa_DbspaceName *dbspace;
    pa_ColumnDef *columns;
    pa_KeyConstraint *uniques;
    pa_KeyConstraint *primary_key;
    pa_ForeignKey *foreign_keys;
    pa_CheckItem *checks;
    intptr_t location;
    char *location_text;
    int16_t pctfree;
    uint8_t flags;
    uint8_t flags2;
};

struct pa_IndexColumn {
    pa_IndexColumn *next;
    char *name;
    int32_t order;  // 0 not given, 1 ASC, 2 DESC
};

enum : uint8_t { PA_KEY_CLUSTERED = 0x01, PA_KEY_FURTHER = 0x02 };
struct pa_KeyConstraint {
    pa_KeyConstraint *next;
    pa_IndexColumn *columns;
    char *name;
    int32_t options;
    uint8_t flags;
};

// A referencing column with its referenced column (none when not written);
// a FOREIGN KEY ... FOR column map has the same layout.
struct pa_ColumnPair {
    pa_ColumnPair *next;
    char *column;
    char *referenced;
    int32_t order;
};

enum : uint8_t {
    PA_FK_NOT_NULL = 0x01,
    PA_FK_CHECK_ON_COMMIT = 0x02,
    PA_FK_CLUSTERED = 0x04,
    PA_FK_CHECK_ON_COMMIT_LATE = 0x08,
    PA_FK_OLAP = 0x10,
};
// Referential actions: CASCADE 0, SET NULL 1, SET DEFAULT 2, RESTRICT 3, 4 not written.
enum : int32_t {
    PA_FK_CASCADE = 0,
    PA_FK_SET_NULL = 1,
    PA_FK_SET_DEFAULT = 2,
    PA_FK_RESTRICT = 3,
    PA_FK_NO_ACTION = 4,
    PA_FK_ACTIONS_NONE = 0x404,
};
struct pa_ForeignKey {
    pa_ForeignKey *next;
    char *name;  // constraint name, else role name
    pa_ObjectName *referenced_table;
    pa_ColumnPair *pairs;
    int32_t options;
    int32_t update_action;
    int32_t delete_action;
    int32_t match;
    uint8_t flags;
};

// ---- indexes ----------------------------------------------------------------

struct pa_IndexKeySpec {
    pa_IndexColumn *columns;
    pa_Node *function;  // a function-based key, or none
};

enum : uint8_t { PA_INDEX_SLOT20 = 0x01, PA_INDEX_CLUSTERED = 0x02 };
enum : int32_t { PA_INDEX_OPTION_SLOT19 = 19, PA_INDEX_OPTION_SLOT20 = 20, PA_INDEX_OPTION_SLOT4 = 4 };
struct pa_CreateIndex {
    int16_t unique;
    int32_t options;
    char *name;
    pa_ObjectName *table;
    pa_IndexKeySpec *key;
    pa_DbspaceName *dbspace;
    int32_t kind;  // 4
    // Cleared by the builder: the query block annotation builds over the
    // table for a function-based key (the key's scope).
    pa_Node *query_block;
    int32_t virtual_index;
    uint8_t flags;
    int32_t olap;
    int32_t option19;
    int32_t option20[2];
    int32_t option4;
};

enum : int32_t { PA_INDEX_NAMED = 0, PA_INDEX_ON = 1, PA_INDEX_PRIMARY_KEY = 2, PA_INDEX_FOREIGN_KEY = 3 };
struct pa_IndexObject {
    pa_ObjectName *table;
    char *name;
    int32_t kind;
};

enum : int32_t { PA_ALTER_INDEX_RENAME = 0, PA_ALTER_INDEX_CLUSTERED = 1, PA_ALTER_INDEX_REBUILD = 2 };
struct pa_AlterIndex {
    int32_t action;
    pa_IndexObject *index;
    char *new_name;
    int32_t setting;
};

struct pa_DropIndex {
    pa_IndexObject *index;
};

// ---- ALTER TABLE, DROP ------------------------------------------------------

// ALTER TABLE action codes.
enum : int32_t {
    PA_ALTER_ADD = 0,
    PA_ALTER_ADD_COLUMN_CHECK = 1,
    PA_ALTER_MODIFY = 2,
    PA_ALTER_CONSTRAINT_CHECK = 3,
    PA_ALTER_DROP_COLUMN = 4,
    PA_ALTER_DROP_FOREIGN_KEY = 5,
    PA_ALTER_DROP_PRIMARY_KEY = 6,
    PA_ALTER_DROP_CHECK = 7,
    PA_ALTER_DROP_CONSTRAINT = 8,
    PA_ALTER_DROP_UNIQUE = 9,
    PA_ALTER_RENAME = 10,
    PA_ALTER_RENAME_COLUMN = 11,
    PA_ALTER_RENAME_CONSTRAINT = 12,
    PA_ALTER_REPLICATE_ON = 13,
    PA_ALTER_REPLICATE_OFF = 14,
    PA_ALTER_PCTFREE_DEFAULT = 22,
    PA_ALTER_DISABLE_VIEW_DEPENDENCIES = 23,
    PA_ALTER_ENCRYPTED = 24,
    PA_ALTER_NOT_ENCRYPTED = 25,
};
struct pa_AlterAction {
    pa_AlterAction *next;
    int32_t kind;
    void *item;
    char *name;
};

enum : uint8_t { PA_ALTER_OF_VIEW = 0x01 };
struct pa_AlterTable {
    pa_ObjectName *name;
    pa_Node *query_block;  // cleared by the builder; the block annotation builds over the table
    pa_AlterAction *actions;
    void *reserved2;
    int32_t flag;
    uint8_t flags;
};

struct pa_DropObject {
    pa_ObjectName *name;
    int32_t kind;  // 0; 1 materialized view
};

struct pa_DropDbspace {
    pa_DbspaceName *name;
    int32_t reserved;
};

// ---- views, dbspaces, statistics, comments, LOCK, schemas ------------------

struct pa_RefreshView {
    pa_TableName *view;
    int32_t isolation;  // -1 not given, 7 EXCLUSIVE MODE
    int32_t force_build;
};

enum : int32_t { PA_DBSPACE_CREATE = 1, PA_DBSPACE_RENAME = 2, PA_DBSPACE_ADD = 3 };
struct pa_DbspaceStatement {
    pa_DbspaceName *name;
    pa_Node *file_name;
    int32_t operation;
    int32_t amount;  // -1 when absent
    int32_t unit;    // PAGES 1, BYTES 2, KB 3, MB 4, GB 5, TB 6, 0 absent
    int32_t final_value;
};

struct pa_Statistics {
    pa_ObjectName *table;
    pa_List *columns;
    intptr_t value;  // CREATE: the count literal; ALTER: 1 ENABLE / 0 DISABLE; DROP: 1 DENSITY ONLY
};

struct pa_CommentOn {
    int32_t kind;
    void *object;
    pa_Node *text;  // the string leaf, or none to remove the comment
    int32_t value;  // 1 TO PRESERVE FORMAT
};

struct pa_ForeignKeyName {
    pa_ObjectName *table;
    char *name;
};

enum : int32_t { PA_LOCK_TABLE = 1, PA_LOCK_DBSPACE = 2, PA_LOCK_SHARE = 1, PA_LOCK_EXCLUSIVE = 2 };
struct pa_Lock {
    int32_t object_kind;
    pa_ObjectName *object;
    int32_t with_hold;  // 1 absent, 0 WITH HOLD
    int32_t mode;
};

struct pa_Schema {
    char *user;
    pa_List *elements;  // statement nodes
};

// ---- GRANT ------------------------------------------------------------------

enum : int32_t {
    PA_GRANT_TABLE = 1,
    PA_GRANT_AUTHORITY = 2,
    PA_GRANT_EXECUTE = 3,
    PA_GRANT_REMOTE = 4,  // also SUBSCRIBE
    PA_GRANT_CONSOLIDATE = 5,
    PA_GRANT_LOGIN = 6,
};
// Login kinds of GRANT and REVOKE ... LOGIN.
enum : int32_t { PA_LOGIN_INTEGRATED = 2, PA_LOGIN_KERBEROS = 4 };
enum : uint8_t {
    PA_GRANT_OPTION = 0x01,
    PA_GRANT_HASHED = 0x02,
    PA_GRANT_SEND_MODE = 0x04,
    PA_GRANT_RECORD = 0x08,
};
// The password statuses (SQLCODE -958 too long, -738 too short, -963
// characters that need quoting).
enum : int {
    PA_STATUS_PASSWORD_TOO_LONG = 179,
    PA_STATUS_PASSWORD_TOO_SHORT = 383,
    PA_STATUS_PASSWORD_BAD_CHARACTERS = 174,
};
enum : size_t { PA_PASSWORD_MAX = 255, PA_PASSWORD_HASH_SIZE = 50 };

struct pa_Grant {
    int32_t kind;
    int32_t bits;
    void *object;             // object name, or the IN GROUP list of authorities
    pa_List *list;            // privileges, passwords, or remote TYPE columns
    pa_List *password_copy;   // verification copy (cleared once the executor has read it)
    pa_List *users;
    pa_List *addresses;
    intptr_t send_value;
    int32_t location;
    uint8_t flags;
    char *grantor;
};

struct pa_Privilege {
    pa_List *columns;
    int32_t bits;
};

struct pa_Authority {
    pa_List *passwords;
    int32_t encrypted;
};

// ---- builders ---------------------------------------------------------------

pa_ColumnDef *pa_column_definition(pa_ParseContext *context, char *name, pa_DataType *type);
pa_ColumnDef *pa_column_default(pa_ParseContext *context, pa_ColumnDef *column, pa_Node *value);
pa_ColumnDef *pa_column_compute(pa_ParseContext *context, pa_ColumnDef *column, pa_Node *expression);
pa_ColumnDef *pa_column_null(pa_ParseContext *context, pa_ColumnDef *column);
pa_ColumnDef *pa_column_not_null(pa_ParseContext *context, pa_ColumnDef *column);
// Column settings the grammar applies itself: a second one on one column is
// a syntax error at the current token.
pa_ColumnDef *pa_column_inline(pa_ParseContext *context, pa_ColumnDef *column, int32_t length);
pa_ColumnDef *pa_column_prefix(pa_ParseContext *context, pa_ColumnDef *column, int32_t length);
pa_ColumnDef *pa_column_index_setting(pa_ParseContext *context, pa_ColumnDef *column, int32_t setting);
pa_ColumnDef *pa_column_compressed(pa_ParseContext *context, pa_ColumnDef *column, int32_t setting);
// Column-level UNIQUE (primary false) or PRIMARY KEY.
pa_ColumnDef *pa_column_key(pa_ParseContext *context, pa_ColumnDef *column, bool primary, char *name, int clustered,
                            int32_t options);
pa_ColumnDef *pa_column_alteration(pa_ParseContext *context, pa_ColumnDef *column, pa_ColumnDef *item);
// The default after its check: no names, variables, subqueries, user
// functions, aggregates or trigger tests.
pa_Node *pa_check_default_value(pa_ParseContext *context, pa_Node *value);
void pa_default_timestamp(pa_ParseContext *context, pa_ColumnDef *column);
void pa_check_column_defaults(pa_ParseContext *context, pa_ColumnDef *columns);

// E_CHECK_ITEM of the condition appended to the list.
pa_CheckItem *pa_check_item(pa_ParseContext *context, pa_CheckItem *list, char *name, pa_Node *condition,
                            int on_commit);
pa_Node *pa_and_parens(pa_ParseContext *context, pa_Node *left, pa_Node *right);
// A CHECK on the column (or a table-level element when column is none).
pa_ColumnDef *pa_check_constraint(pa_ParseContext *context, pa_ColumnDef *column, char *name, pa_Node *condition,
                                  int on_commit);
// The names of the condition must be variables or allowed columns (-143).
void pa_check_check_columns(pa_ParseContext *context, pa_Node *condition, pa_ColumnDef *columns,
                            pa_ColumnDef *only);

pa_IndexColumn *pa_index_column(pa_ParseContext *context, char *name, int order);
// The list with one more column; a column named twice is -1085.
pa_IndexColumn *pa_check_index_columns(pa_ParseContext *context, pa_IndexColumn *list, pa_IndexColumn *column);
pa_KeyConstraint *pa_key_constraint(pa_ParseContext *context, pa_IndexColumn *columns, char *name, int clustered,
                                    int further, int32_t options);
pa_ColumnDef *pa_unique_element(pa_ParseContext *context, pa_IndexColumn *columns, char *name, int clustered,
                                int further, int32_t options);
pa_ColumnDef *pa_primary_key_element(pa_ParseContext *context, pa_IndexColumn *columns, char *name, int clustered,
                                     int further, int32_t options);
// actions: 256 x update action + delete action.
pa_ColumnDef *pa_foreign_key(pa_ParseContext *context, pa_ColumnDef *column, char *name, char *role, int not_null,
                             int check_on_commit, pa_ObjectName *referenced, pa_IndexColumn *columns,
                             pa_List *referenced_columns, int match, int32_t actions, int clustered, int further,
                             int olap, int32_t options);
pa_ColumnDef *pa_foreign_key_for(pa_ParseContext *context, char *name, int not_null, int check_on_commit,
                                 pa_ObjectName *table, pa_ColumnPair *maps, int clustered, int further, int olap,
                                 int32_t options);
pa_ColumnPair *pa_column_map(pa_ParseContext *context, char *column, char *referenced, pa_ColumnPair *list);
pa_ColumnDef *pa_pctfree(pa_ParseContext *context, int32_t value, const char *text);

pa_TableDef *pa_table_element(pa_ParseContext *context, pa_TableDef *table, pa_ColumnDef *element);
pa_TableDef *pa_create_table(pa_ParseContext *context, pa_TableDef *table, pa_ObjectName *name,
                             pa_DbspaceName *dbspace, int kind_flags, int encrypted, intptr_t location,
                             char *location_text, int existing, int local_only);
pa_ColumnDef *pa_domain_checks(pa_ParseContext *context, pa_ColumnDef *domain);

int32_t pa_hash_size(pa_ParseContext *context, int32_t size);
int32_t pa_merge_index_options(pa_ParseContext *context, int32_t options, int32_t more);
pa_IndexKeySpec *pa_index_key_spec(pa_ParseContext *context, pa_IndexColumn *columns, pa_Node *function);
// The option slots come from an option list (none from CREATE INDEX's own
// text): kind 19, kind 20 (two values; it also sets flag bit 0) and kind 4.
pa_CreateIndex *pa_create_index(pa_ParseContext *context, int unique, char *name, pa_ObjectName *table,
                                pa_IndexKeySpec *key, pa_DbspaceName *dbspace, int32_t options, int virtual_index,
                                int clustered, int olap, const struct pa_LoadOption *slot_options = nullptr);
pa_IndexObject *pa_index_object(pa_ParseContext *context, int kind, pa_ObjectName *table, char *name);
pa_AlterIndex *pa_alter_index(pa_ParseContext *context, int action, pa_IndexObject *index, char *new_name,
                              int32_t setting);
pa_DropIndex *pa_drop_index(pa_ParseContext *context, pa_IndexObject *index);

pa_AlterAction *pa_alter_action(pa_ParseContext *context, int kind, void *item, char *name);
// Actions chain in written order.
pa_AlterAction *pa_alter_action_append(pa_AlterAction *list, pa_AlterAction *action);
pa_AlterTable *pa_alter_table(pa_ParseContext *context, pa_ObjectName *name, pa_AlterAction *actions, int flag);
pa_AlterTable *pa_alter_view_encrypted(pa_ParseContext *context, pa_ObjectName *name, pa_AlterAction *action);
pa_DropObject *pa_drop_object(pa_ParseContext *context, pa_ObjectName *name, int kind);
pa_DropDbspace *pa_drop_dbspace(pa_ParseContext *context, pa_DbspaceName *name);
pa_RefreshView *pa_refresh_view(pa_ParseContext *context, pa_TableName *view, int isolation, int force_build);

pa_DbspaceName *pa_dbspace_name(pa_ParseContext *context, char *owner, char *name);
pa_DbspaceStatement *pa_dbspace_statement(pa_ParseContext *context, pa_DbspaceName *name, pa_Node *file,
                                          int operation, int32_t amount, int unit);
pa_Statistics *pa_create_statistics(pa_ParseContext *context, pa_ObjectName *table, pa_List *columns,
                                    pa_Node *count);
pa_Statistics *pa_alter_statistics(pa_ParseContext *context, pa_ObjectName *table, pa_List *columns, int enable);
pa_Statistics *pa_drop_statistics(pa_ParseContext *context, pa_ObjectName *table, pa_List *columns, int density);
pa_CommentOn *pa_comment_on(pa_ParseContext *context, int kind, void *object, char *text, int preserve);
pa_ForeignKeyName *pa_foreign_key_name(pa_ParseContext *context, pa_ObjectName *table, char *name);
pa_Lock *pa_lock_table(pa_ParseContext *context, int object_kind, pa_ObjectName *object, int with_hold, int mode);
// A schema element: the statement of the record, one flag cleared.
pa_Statement *pa_schema_element(pa_ParseContext *context, int kind, void *record);
pa_Schema *pa_create_schema(pa_ParseContext *context, char *user, pa_List *elements);

// ---- GRANT ------------------------------------------------------------------

pa_Privilege *pa_privilege(pa_ParseContext *context, int32_t bits, pa_List *columns);
pa_Authority *pa_authority(pa_ParseContext *context, int encrypted, pa_List *passwords);
pa_Grant *pa_grant_privileges(pa_ParseContext *context, int kind, pa_ObjectName *object, pa_List *privileges,
                              pa_List *users, int grant_option, char *grantor);
// GRANT of authorities (kind 2) or logins (6). Plain passwords are checked
// and replaced by their hashes; the verification copy is kept only when the
// options ask for it. The statement keeps no text of its own.
pa_Grant *pa_grant_authority(pa_ParseContext *context, int kind, pa_List *groups, pa_List *authorities,
                             pa_Authority *passwords, pa_List *users, int flag, int32_t location);
// GRANT REMOTE, SUBSCRIBE or CONSOLIDATE: message types, addresses and the
// SEND AT (mode 1) or SEND EVERY (0) text, or none.
pa_Grant *pa_grant_remote(pa_ParseContext *context, int kind, pa_List *users, pa_List *types, pa_List *addresses,
                          int send_mode, pa_Node *send_text);
// REVOKE: the record of the grant it takes back (kind as GRANT's; object
// the table, procedure or IN GROUP list; items the privileges, authorities
// or logins).
pa_Grant *pa_revoke(pa_ParseContext *context, int kind, void *object, pa_List *items, pa_List *users);
int pa_check_password(pa_ParseContext *context, const char *password, size_t length);
// A database's PAGE SIZE in bytes: a size up to 16, or one written with the
// kilobyte unit, counts in kilobytes; anything but 2048, 4096, 8192, 16384
// or 32768 bytes raises status 477 (SQLCODE -644).
enum : int { PA_STATUS_BAD_PAGE_SIZE = 477 };
int pa_check_page_size(pa_ParseContext *context, int64_t size, bool kilobytes);
void pa_hash_passwords(pa_ParseContext *context, pa_List *users, pa_List *passwords);
// Overwrites the bytes of every password of the list (the executor's last
// use of the verification copy, and the cleanup of a failed parse).
void pa_clear_passwords(pa_List *passwords);

// True for a statement whose text held passwords (a GRANT of authorities
// with IDENTIFIED BY): its text must not be kept, logged or traced.
bool pa_statement_holds_password(const pa_Statement *statement);

// The password hasher: (user, password, out, size) writes the hash text of
// the password for that user; 0 when the buffer is too small. The engine
// installs the connection's one; without it a password is refused.
using pa_PasswordHasher = int (*)(const char *user, const char *password, char *out, size_t size);
void pa_set_password_hasher(pa_PasswordHasher hasher);
