// The catalog services of a database: ORVACatalogSupport, seen by the
// shared SQL layer as ICatalogSupport (23 operations), through which it
// finds dbspaces, tables, remote servers, external logins, users and
// procedures without knowing how the catalog is stored; and beside it the
// sum of the database's file pages and the whole-file checks (page
// checksums, page allocation) that validation statements run.
//
// The dbspace objects handed out are kept on the object's list (one
// reference each) under its light lock, so asking twice for one dbspace
// answers the same object; the list is released when the database stops.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/store/heap.h"
#include "utils/tasking/light_lock.h"

class Database;
class TableDef;
class IFile;
class IServer;
class IExternLogin;
class SysfileCursor;
class a_catalog_users;
class a_catalog_user_types;
struct CharsetContext;
struct pa_Statement;

// A procedure as the parameter check sees it: the kinds of its declaration
// list, in order (4 a result declaration, 1 a parameter with its mode: 0
// IN, 1 OUT, 2 INOUT) and whether it answers its result directly.
struct a_procedure_declaration {
    int kind;
    int mode;
    const char *name;
};
struct a_procedure_shape {
    const a_procedure_declaration *declarations = nullptr;
    uint32_t count = 0;
    bool direct_result = false;
};

// What the services need from the statement code and the procedure code:
// unset hooks answer "not found".
struct a_catalog_support_hooks {
    // Resolves a procedure by name into its shape; false (an error may be
    // pending) when it cannot be resolved. release frees what resolve made.
    bool (*resolve_procedure)(const char *name, a_procedure_shape *out, void **handle) = nullptr;
    void (*release_procedure)(void *handle) = nullptr;
    // Whether the current user may execute it (raises the permission error
    // when not).
    bool (*may_execute)(void *handle) = nullptr;
    // A table by owner and name: the statement name resolver's answer, its
    // status (715 when it resolved, with or without a table).
    TableDef *(*resolve_table)(const char *owner, const char *name, int *status) = nullptr;
    // Users by name (the users' own lookup; unset, ISYSUSER is read).
    bool (*find_user_by_name)(const char *name, int32_t *user_id) = nullptr;
};

// A result column of a procedure: name, engine domain, width and scale.
struct a_procedure_result_column {
    std::string name;
    int32_t domain = -1;
    uint32_t width = 0, scale = 0;
};
// A statement's reference to a procedure whose result columns it needs:
// the columns the reference lists itself (may be none) and, once resolved,
// the procedure's id and the result-column list.
struct a_procedure_reference {
    std::string name;
    std::vector<a_procedure_result_column> listed;
    bool resolved = false;
    uint32_t proc_id = 0;
    int32_t creator = -1;
    std::vector<a_procedure_result_column> columns;
};

// A procedure found by name: its ISYSPROCEDURE row and the root of its
// parsed stored definition, in a heap of its own; reference counted.
class a_stored_procedure {
public:
    uint32_t proc_id = 0;
    int32_t creator = 0;
    uint64_t object_id = 0;
    std::string name;
    pa_Statement *root = nullptr;

    int32_t AddRef() { return refs_.fetch_add(1) + 1; }
    int32_t Release();
    // Parses the definition text; false (the parser's status in *status)
    // when it does not parse.
    bool Parse(const char *definition, int *status);

private:
    friend class ORVACatalogSupport;
    a_stored_procedure() = default;
    ~a_stored_procedure();
    std::atomic<int32_t> refs_{1};
    a_heap_handle heap_ = 0;
};

// A procedure call record: the state of its parameter check (0 not yet,
// 1 checked, 2 checked and all IN, 3 as 2 with a direct result).
struct a_procedure_call_record {
    int checked = 0;
};

enum : int {
    CATSUP_ST_VIEW_BEING_DEFINED = 102,
    CATSUP_ST_NO_RESULT_COLUMNS = 257,
    CATSUP_ST_OUT_PARAMETER = 59,
    CATSUP_ST_NO_RESULT = 636,
    CATSUP_ST_NO_OWNER = 650,
    CATSUP_ST_NO_PROCEDURE = 560,
    CATSUP_ST_VALIDATION = 534,
    CATSUP_ST_INTERRUPTED = 535,
};

class ICatalogSupport {
public:
    virtual int FindDbspaceByName(const char *name, const char *second_name, IFile **out) = 0;       // 0
    virtual int FindDbspaceById(uint16_t file_id, const char *second_name, IFile **out) = 0;         // 1
    virtual int FindTableByName(const char *owner, const char *name, TableDef **out, bool ensure_loaded,
                                bool no_view) = 0;                                                   // 2
    virtual int GetProcedureResultColumns(a_procedure_reference *reference) = 0;                    // 3
    virtual int OpenTableById(uint32_t table_id, TableDef **out, bool ensure_loaded) = 0;            // 4
    virtual int FindServerByName(const char *name, IServer **out) = 0;                              // 5
    virtual int FindServerById(int32_t server_id, IServer **out) = 0;                               // 6
    virtual int FindExternLoginByName(const char *user, const char *server, IExternLogin **out) = 0;  // 7
    virtual int FindExternLogin(int32_t user_id, int32_t server_id, IExternLogin **out) = 0;        // 8
    virtual int Slot9() = 0;
    virtual int Slot10() = 0;
    virtual int FindUserTypeByName(const char *name, uint32_t *domain, uint32_t *width, uint32_t *scale,
                                   uint8_t *nulls, uint32_t *type_id) = 0;  // 11
    virtual int FindUserByName(const char *name, int32_t *user_id) = 0;   // 12
    virtual int FindUserById(int32_t user_id, std::string *name) = 0;     // 13
    virtual int Slot14() = 0;
    virtual int NextTable(TableDef **table, bool ensure_loaded) = 0;      // 15
    virtual int Slot16() = 0;
    virtual int CheckProcedureParameters(a_procedure_call_record *call, const char *name) = 0;  // 17
    virtual int FindProcedureByName(const char *name, a_stored_procedure **out) = 0;            // 18
    virtual uint32_t ServerCharset() = 0;                                                       // 19
    virtual CharsetContext *GetCharsetContext() = 0;                                            // 20
    virtual int IsFileOpen(const char *path) = 0;                                               // 21
    virtual uintptr_t Identity(uintptr_t value) = 0;                                            // 22
    virtual ~ICatalogSupport() = default;
};

class ORVACatalogSupport final : public ICatalogSupport {
public:
    explicit ORVACatalogSupport(Database *db);
    ~ORVACatalogSupport() override;
    ORVACatalogSupport(const ORVACatalogSupport &) = delete;
    ORVACatalogSupport &operator=(const ORVACatalogSupport &) = delete;

    int FindDbspaceByName(const char *name, const char *second_name, IFile **out) override;
    int FindDbspaceById(uint16_t file_id, const char *second_name, IFile **out) override;
    int FindTableByName(const char *owner, const char *name, TableDef **out, bool ensure_loaded,
                        bool no_view) override;
    int GetProcedureResultColumns(a_procedure_reference *reference) override;
    int OpenTableById(uint32_t table_id, TableDef **out, bool ensure_loaded) override;
    int FindServerByName(const char *name, IServer **out) override;
    int FindServerById(int32_t server_id, IServer **out) override;
    int FindExternLoginByName(const char *user, const char *server, IExternLogin **out) override;
    int FindExternLogin(int32_t user_id, int32_t server_id, IExternLogin **out) override;
    int Slot9() override { return 1; }
    int Slot10() override { return 1; }
    int FindUserTypeByName(const char *name, uint32_t *domain, uint32_t *width, uint32_t *scale, uint8_t *nulls,
                           uint32_t *type_id) override;
    int FindUserByName(const char *name, int32_t *user_id) override;
    int FindUserById(int32_t user_id, std::string *name) override;
    int Slot14() override { return 0; }
    int NextTable(TableDef **table, bool ensure_loaded) override;
    int Slot16() override { return 1; }
    int CheckProcedureParameters(a_procedure_call_record *call, const char *name) override;
    int FindProcedureByName(const char *name, a_stored_procedure **out) override;
    uint32_t ServerCharset() override;
    CharsetContext *GetCharsetContext() override;
    int IsFileOpen(const char *path) override;
    uintptr_t Identity(uintptr_t value) override { return value; }

    // Releases every listed dbspace object (the database stops).
    void ReleaseDbspaces();
    void SetHooks(const a_catalog_support_hooks &hooks) { hooks_ = hooks; }
    const a_catalog_support_hooks &Hooks() const { return hooks_; }
    uint32_t ListedDbspaces();
    // The database's users' catalog and user cache (catalog_users.h), made
    // on first use and freed with this object.
    a_catalog_users *Users();
    // The database's user types (catalog_user_types.h), made on first use
    // and freed with this object.
    a_catalog_user_types *UserTypes();
    // The id and creator of the procedure a name ("owner.name" or a name
    // alone) finds in ISYSPROCEDURE; false when none.
    bool FindProcedureIdentity(const char *name, uint32_t *proc_id, int32_t *creator);

private:
    // A listed object matching the name or id and the second name, with a
    // reference added; none when there is no such object.
    SysfileCursor *FindListed(const char *name, const uint16_t *file_id, const char *second_name);
    // The ISYSPROCEDURE row of a name ("owner.name" or a name alone):
    // its id, creator, object id and definition text.
    bool FindProcedureRow(const char *name, a_stored_procedure *out, std::string *definition);
    int Answer(SysfileCursor *made, const char *name, const uint16_t *file_id, const char *second_name,
               IFile **out);

    Database *db_;
    LightLock lock_ = 0;
    SysfileCursor *dbspaces_ = nullptr;
    uint32_t words_[3] = {0, 0, 0};
    a_catalog_support_hooks hooks_;
    std::atomic<a_catalog_users *> users_{nullptr};
    std::atomic<a_catalog_user_types *> user_types_{nullptr};
};

// A name given in the current connection's character set as the database
// keeps it (a connection that converts nothing: unchanged); false when it
// does not convert cleanly.
bool cat_name_to_database_charset(const char *name, std::string *out);

// The database's services object (made on first use, kept in the database
// until ReleaseCatalogServices at its stop).
ORVACatalogSupport *cat_catalog_services(Database *db);
void cat_release_catalog_services(Database *db);
// The database start, once its catalog is readable: the database's key for
// sealing remote passwords (none: the server's key setting serves) and the
// services object. The stop (and the database's teardown) releases the
// object with its dbspaces and wipes the key, so nothing of a stopped
// database is kept under its address.
void cat_services_start(Database *db, const uint8_t *key, size_t key_length);
void cat_services_stop(Database *db);

// The sum of the page counts of the database's open files, the log file
// (dbspace 13) left out.
uint64_t db_total_file_pages(Database *db);
// Reads every page of every open file but the log and temporary files and
// checks its checksum: 1, or 0 with error 534 after up to 10 bad pages
// were reported.
int db_check_page_checksums(Database *db);
// Has every open file but the log and temporary files check its page
// allocation (engine/store/alloc_check.h) with the argument: 1, or 0 with
// error 534 naming the first file that fails.
int db_check_file_allocation(Database *db, int argument);
