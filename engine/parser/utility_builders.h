// Records of the administration statements: connection settings (SET
// OPTION, SETUSER), DROP CONNECTION, VALIDATE, REORGANIZE, the cache,
// tracing and calibration, user messages, STOP ENGINE; database files
// (CREATE, ALTER, DROP, encrypted and decrypted copies, START, STOP,
// BACKUP, RESTORE) with their option chains; remote servers and external
// logins; remote message types; Java classes. The builders make plain records without checks beyond the page
// size; the executors of the utility statements read them by layout.
//
// Option records of one statement form one chain through their own link:
// a record a rule builds with a follower (a log file after TRANSACTION LOG
// ON, the mirror after the file, the algorithm after a key) is appended at
// the tail with the follower already behind it.
#pragma once

#include <stdint.h>

#include "engine/parser/ddl_builders.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"

enum : uint16_t {
    PA_TAG_DROP_CONNECTION = 1,
    PA_TAG_CREATE_DATABASE = 64,
    PA_TAG_DECRYPTED_FILE = 65,
    PA_TAG_ENCRYPTED_FILE = 66,
    PA_TAG_ALTER_DATABASE = 67,
    PA_TAG_DATABASE_OPTION = 68,
    PA_TAG_START_OPTION = 69,
    PA_TAG_DROP_DATABASE = 70,
    PA_TAG_VALIDATE = 94,
    PA_TAG_SERVER = 168,
    PA_TAG_ALTER_SERVER = 169,
    PA_TAG_SERVER_CAPABILITY = 170,
    PA_TAG_SETUSER = 171,
    PA_TAG_EXTERNLOGIN = 174,
    PA_TAG_UPGRADE_DATABASE = 177,
    PA_TAG_BACKUP_OPTION = 179,
    PA_TAG_BACKUP = 180,
    PA_TAG_RESTORE = 181,
    PA_TAG_START_DATABASE = 182,
    PA_TAG_STOP_DATABASE = 183,
    PA_TAG_ATTACH_TRACING = 184,
    PA_TAG_REORGANIZE = 197,
    PA_TAG_REORGANIZE_TARGET = 198,
    PA_TAG_CALIBRATE = 548,
    PA_TAG_ALTER_CACHE = 591,
    PA_TAG_MESSAGE_DEFINITION = 592,
    PA_TAG_REMOTE_TYPE = 124,
    PA_TAG_INSTALL_JAVA = 593,
    PA_TAG_JAVA_OBJECTS = 594,
};

// The message of the refused CAPABILITY name.
enum : uint32_t { PA_MSG_CAPABILITY_REFUSED = 6530 };

// ---- settings and utility statements ------------------------------------------

struct pa_SetUser {
    char *user;  // none: back to the connection's own user
    int32_t with_option;
};

struct pa_DropConnection {
    int32_t number;  // negated for the form with a minus sign
};

enum : uint8_t {
    PA_VALIDATE_TABLE = 0,
    PA_VALIDATE_INDEX = 1,
    PA_VALIDATE_CHECKSUM = 2,
    PA_VALIDATE_MATERIALIZED_VIEW = 3,
    PA_VALIDATE_DATABASE = 4,
};

struct pa_Validate {
    uint8_t kind;
    pa_ObjectName *object;       // TABLE and MATERIALIZED VIEW
    pa_IndexObject *index;       // INDEX
    int32_t check;               // 0 WITH EXPRESS CHECK, 1 otherwise
};

enum : int32_t { PA_REORG_TABLE = 0, PA_REORG_INDEX = 1, PA_REORG_FOREIGN_KEY = 2, PA_REORG_PRIMARY_KEY = 3 };

struct pa_ReorganizeTarget {
    int32_t kind;
    char *name;
};

struct pa_Reorganize {
    pa_ObjectName *table;
    pa_ReorganizeTarget *target;
    uint8_t flags;  // bit 0: a materialized view
};

struct pa_AlterCache {
    uint32_t size;  // low word of the size written
    int32_t resume_resizing;
};

struct pa_AttachTracing {
    char *target;       // a connection string, or "local" for LOCAL DATABASE
    int32_t limit;
    uint16_t size_unit;  // 0..6 after LIMIT SIZE
    uint16_t time_unit;  // 1 minutes, 2 hours, 3 days after LIMIT HISTORY
};

struct pa_DetachTracing {
    int32_t save;
};

enum : int32_t { PA_CALIBRATE_SERVER = 1, PA_CALIBRATE_DBSPACE = 2, PA_CALIBRATE_RESTORE = 4, PA_CALIBRATE_READ = 8 };

struct pa_Calibrate {
    pa_DbspaceName *dbspace;  // none for TEMPORARY
    int32_t kind;
    uint32_t size;
    int32_t unit;
};

struct pa_MessageDefinition {
    int32_t number;
    char *text;      // none for DROP MESSAGE
    char *user;
    char *language;
};

struct pa_StopDatabase {
    char *name;  // none for STOP ENGINE and SET PARTNER FAILOVER
    int32_t unconditionally;
};

pa_SetUser *pa_setuser(pa_ParseContext *context, char *user, int with_option);
pa_DropConnection *pa_drop_connection(pa_ParseContext *context, int32_t number);
pa_Validate *pa_validate_table(pa_ParseContext *context, pa_ObjectName *object, int check, int view);
pa_Validate *pa_validate_index(pa_ParseContext *context, pa_IndexObject *index);
pa_Validate *pa_validate_checksum(pa_ParseContext *context);
pa_Validate *pa_validate_database(pa_ParseContext *context);
pa_ReorganizeTarget *pa_reorganize_target(pa_ParseContext *context, int kind, char *name);
pa_Reorganize *pa_reorganize(pa_ParseContext *context, pa_ObjectName *table, pa_ReorganizeTarget *target, int view);
pa_AlterCache *pa_alter_cache(pa_ParseContext *context, uint32_t size, int resume);
pa_AttachTracing *pa_attach_tracing(pa_ParseContext *context, char *target, int32_t limit, int size_unit,
                                    int time_unit);
pa_DetachTracing *pa_detach_tracing(pa_ParseContext *context, int save);
pa_Calibrate *pa_calibrate(pa_ParseContext *context, pa_DbspaceName *dbspace, int kind, uint32_t size, int unit);
pa_MessageDefinition *pa_message_definition(pa_ParseContext *context, int32_t number, char *text, char *user,
                                            char *language);
pa_StopDatabase *pa_stop_database(pa_ParseContext *context, char *name, int unconditionally);
pa_StopDatabase *pa_stop_engine(pa_ParseContext *context, int unconditionally);

// ---- database files -------------------------------------------------------------

// Database option codes (the executors' interface).
enum : int32_t {
    PA_DBOPT_LOG = 0,
    PA_DBOPT_LOG_FILE = 1,
    PA_DBOPT_MIRROR = 2,
    PA_DBOPT_CASE = 3,
    PA_DBOPT_ACCENT = 4,
    PA_DBOPT_PAGE_SIZE = 5,
    PA_DBOPT_COLLATION = 6,
    PA_DBOPT_COLLATION_FILE = 7,
    PA_DBOPT_DEFINITION = 8,
    PA_DBOPT_NCHAR_COLLATION = 9,
    PA_DBOPT_ENCODING = 10,
    PA_DBOPT_ENCRYPTED = 11,
    PA_DBOPT_KEY = 12,
    PA_DBOPT_ALGORITHM = 13,
    PA_DBOPT_BLANK_PADDING = 14,
    PA_DBOPT_ZMT = 15,
    PA_DBOPT_JAVA = 17,
    PA_DBOPT_PROCEDURE = 18,
    PA_DBOPT_JLINKRA = 19,
    PA_DBOPT_JAVA_FILE = 34,
    PA_DBOPT_JDK = 35,
    PA_DBOPT_CAPABILITY = 36,
    PA_DBOPT_CHECKSUM = 37,
    PA_DBOPT_DBA_USER = 38,
    PA_DBOPT_DBA_PASSWORD = 39,
    PA_DBOPT_DATABASE_SIZE = 40,
    PA_DBOPT_SIZE_UNIT = 41,
};

// The number of an option whose text is a variable's name, not the value
// itself (a collation's DEFINITION given by a variable).
enum : int32_t { PA_DBOPT_BY_VARIABLE = 1 };

struct pa_DatabaseOption {
    int32_t kind;
    int32_t value;
    int32_t table;  // ENCRYPTED TABLE
    int32_t number;  // PA_DBOPT_BY_VARIABLE, else 0
    char *text;
    pa_DatabaseOption *next;
};

struct pa_CreateDatabase {
    char *file;
    pa_DatabaseOption *options;
};

struct pa_EncryptedFile {
    char *source;
    char *target;
    pa_DatabaseOption *key;  // DECRYPTED: a KEY record; ENCRYPTED: the key chain
    char *old_key;
};

struct pa_DropDatabase {
    char *file;
    char *key;
};

pa_DatabaseOption *pa_database_option_text(pa_ParseContext *context, int kind, char *text, int table,
                                           pa_DatabaseOption *next);
pa_DatabaseOption *pa_database_option_value(pa_ParseContext *context, int kind, int32_t value, int table,
                                            pa_DatabaseOption *next);
// An option whose value is in the variable of that name when the statement
// runs.
pa_DatabaseOption *pa_database_option_variable(pa_ParseContext *context, int kind, char *name);
pa_DatabaseOption *pa_database_option_flag(pa_ParseContext *context, int on, int table, int unused,
                                           pa_DatabaseOption *key);
pa_DatabaseOption *pa_database_option_append(pa_DatabaseOption *list, pa_DatabaseOption *option);
// CAPABILITY 'name': only "IndexStatistics" (any letter case) is known,
// and it is refused; any other name adds no record.
pa_DatabaseOption *pa_database_capability(pa_ParseContext *context, char *name);
pa_CreateDatabase *pa_create_database(pa_ParseContext *context, pa_DatabaseOption *options, int unused, char *file);
pa_CreateDatabase *pa_alter_database_modify(pa_ParseContext *context, char *file, pa_DatabaseOption *options);
pa_CreateDatabase *pa_upgrade_database(pa_ParseContext *context, pa_DatabaseOption *options);
pa_DropDatabase *pa_drop_database(pa_ParseContext *context, char *file, char *key);
pa_EncryptedFile *pa_create_decrypted_file(pa_ParseContext *context, char *source, char *target, char *key);
pa_EncryptedFile *pa_create_encrypted_file(pa_ParseContext *context, char *source, char *target,
                                           pa_DatabaseOption *key, char *old_key);

// ---- backup, restore, start --------------------------------------------------------

enum : int32_t {
    PA_BACKUP_CRC = 0,
    PA_BACKUP_ATTENDED = 1,
    PA_BACKUP_HISTORY = 2,
    PA_BACKUP_BLOCK_FACTOR = 3,
    PA_BACKUP_FULL = 4,
    PA_BACKUP_INCREMENTAL = 5,
    PA_BACKUP_INCREMENTAL_SINCE_FULL = 6,
    PA_BACKUP_DBFILE_ONLY = 7,
    PA_BACKUP_LOG_RENAME = 8,
    PA_BACKUP_LOG_TRUNCATE = 9,
    PA_BACKUP_DIRECTORY = 10,
    PA_BACKUP_TO = 11,
    PA_BACKUP_COMMENT = 12,
    PA_BACKUP_FROM = 13,
    PA_BACKUP_FROM_CATALOG = 14,
    PA_BACKUP_RENAME = 15,
    PA_BACKUP_LOG_ONLY = 16,
    PA_BACKUP_LOG_RENAME_MATCH = 17,
    PA_BACKUP_WAIT_BEFORE_START = 18,
    PA_BACKUP_WAIT_AFTER_END = 19,
    PA_BACKUP_ON_EXISTING_ERROR = 20,
    PA_BACKUP_KEY = 21,
    PA_BACKUP_CHECKPOINT_LOG = 25,
    PA_BACKUP_AUTO_TUNE = 26,
    PA_BACKUP_MAX_BLOCK = 27,
    PA_BACKUP_MAX_PARALLEL = 28,
};

struct pa_BackupOption {
    int32_t kind;
    int32_t values[2];  // the value; TO: size and stacker; MAX BLOCK: size and unit
    char *text;         // RENAME: the name
    char *text2;        // WITH COMMENT, KEY
    pa_Node *value;     // a string or a variable: DIRECTORY, TO, FROM, RENAME ... TO
    pa_BackupOption *next;
};

struct pa_Backup {
    pa_BackupOption *options;
};

struct pa_Restore {
    pa_Node *archive;
    pa_BackupOption *options;
};

enum : int32_t {
    PA_START_AS = 0,
    PA_START_AUTOSTOP = 1,
    PA_START_READ_ONLY = 2,
    PA_START_KEY = 3,
    PA_START_DISTINCT_SQLSTATE = 4,
    PA_START_SERVER_NAME = 5,
    PA_START_DIRECTORY = 6,
    PA_START_TRUNCATE_AT_CHECKPOINT = 7,
};

struct pa_StartOption {
    int32_t kind;
    int32_t value;
    char *text;
    pa_StartOption *next;
};

struct pa_StartDatabase {
    char *file;
    pa_StartOption *options;
};

pa_BackupOption *pa_backup_option_flag(pa_ParseContext *context, int kind, int32_t value);
pa_BackupOption *pa_backup_option_text(pa_ParseContext *context, int kind, pa_Node *value);
pa_BackupOption *pa_backup_option_text2(pa_ParseContext *context, int kind, char *text);
pa_BackupOption *pa_backup_option_pair(pa_ParseContext *context, int kind, char *name, pa_Node *value);
pa_BackupOption *pa_backup_option_target(pa_ParseContext *context, int kind, pa_Node *destination, int32_t size,
                                         int32_t stacker);
pa_BackupOption *pa_backup_option_size(pa_ParseContext *context, int kind, int32_t size, int32_t unit);
pa_BackupOption *pa_backup_option_append(pa_BackupOption *list, pa_BackupOption *option);
pa_Backup *pa_backup(pa_ParseContext *context, pa_BackupOption *options);
pa_Restore *pa_restore(pa_ParseContext *context, pa_Node *archive, pa_BackupOption *options);
pa_StartOption *pa_start_option_text(pa_ParseContext *context, int kind, char *text);
pa_StartOption *pa_start_option_flag(pa_ParseContext *context, int kind, int32_t value);
pa_StartOption *pa_start_option_append(pa_StartOption *list, pa_StartOption *option);
pa_StartDatabase *pa_start_database(pa_ParseContext *context, pa_StartOption *options, char *file);

// ---- remote servers and external logins -----------------------------------------

struct pa_Server {
    char *name;
    char *server_class;
    char *connection;
    int32_t read_only;
};

struct pa_ServerCapability {
    char *name;
    int32_t on;
};

struct pa_AlterServer {
    char *name;
    pa_ServerCapability *capability;
    char *server_class;
    char *connection;
    int32_t close;   // 1: CONNECTION CLOSE
    int32_t target;  // 0 CURRENT (or nothing), -1 ALL, else a connection number
};

struct pa_Externlogin {
    char *login;
    char *server;
    char *remote_login;
    int32_t encrypted;
    pa_Node *password;  // a string constant, or none
};

pa_Server *pa_server(pa_ParseContext *context, char *name, char *server_class, char *connection, int read_only);
pa_ServerCapability *pa_server_capability(pa_ParseContext *context, char *name, int on);
pa_AlterServer *pa_alter_server(pa_ParseContext *context, char *name, pa_ServerCapability *capability,
                                char *server_class, char *connection);
pa_AlterServer *pa_alter_server_close(pa_ParseContext *context, char *name, int32_t target);
pa_Externlogin *pa_externlogin(pa_ParseContext *context, char *login, char *server, char *remote_login, int encrypted,
                               pa_Node *password);

// A message type of message-based replication.
struct pa_RemoteType {
    char *name;
    pa_Node *address;  // a string constant, or none
};

pa_RemoteType *pa_remote_type(pa_ParseContext *context, char *name, pa_Node *address);

// ---- Java in the database ------------------------------------------------------------

// A class name is a list of its parts ("*" for all classes of a package).
struct pa_InstallJava {
    int32_t mode;  // 0 NEW, 1 UPDATE
    char *jar;     // the JAR name, or the EJB name
    int32_t external;
    pa_List *only;        // class names
    pa_Node *file;        // FROM FILE
    pa_Node *expression;  // FROM expression
    int32_t component;
    int32_t ejb;
};

enum : int32_t { PA_JAVA_CLASS = 0, PA_JAVA_PACKAGE = 1, PA_JAVA_JAR = 2, PA_JAVA_EJB = 3 };

struct pa_JavaObjects {
    int32_t kind;
    pa_List *names;  // class names (lists of parts), or JAR and EJB names
    int32_t retain;
};

pa_InstallJava *pa_install_java(pa_ParseContext *context, int mode, char *jar, int external, pa_List *only,
                                pa_Node *file, pa_Node *expression, int component, int ejb);
pa_JavaObjects *pa_java_objects(pa_ParseContext *context, int kind, pa_List *names, int retain);
