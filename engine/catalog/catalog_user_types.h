// The user-defined data types of a database as its catalog holds them
// (ISYSUSERTYPE), in the form engine/values/user_types.h keeps them: one
// set per database, read from the rows on first use and kept by the
// database's catalog services object (freed with it at the database's
// stop). Names are the database's interned names, so two names equal under
// the database's collation find the same type.
//
// Nothing writes ISYSUSERTYPE while a database runs yet (no statement
// creates or drops a user type), so the set read once stays exact; the DDL
// that comes will change it through udt_add / udt_drop, serialised by the
// catalog, as user_types.h asks. The first use reads under the object's
// light lock; every later use reads the finished set without one.
#pragma once

#include <atomic>

#include "engine/values/user_types.h"
#include "utils/tasking/light_lock.h"

class Database;

class a_catalog_user_types final : public UdtDatabase {
public:
    explicit a_catalog_user_types(Database *db);
    ~a_catalog_user_types() override;
    a_catalog_user_types(const a_catalog_user_types &) = delete;
    a_catalog_user_types &operator=(const a_catalog_user_types &) = delete;

    a_user_type_set *UserTypes() override { return &set_; }
    DbNameTable *Names() override { return &names_; }
    // While the catalog is not yet open (a database being created).
    bool BeingCreated() override;
    // Every ISYSUSERTYPE row: type_id, creator (the base datum), domain_id,
    // nulls, width, scale, type_name (no default or check text columns).
    bool ScanUserTypes(void (*fn)(void *arg, const UserTypeRow &row), void *arg) override;

    // Reads the rows the first time (false when the catalog could not be
    // read: tried again on the next use).
    bool Load();

private:
    // The database's interned names (engine/server/name_intern.h) as the
    // user types' name table.
    class DatabaseNames final : public DbNameTable {
    public:
        explicit DatabaseNames(Database *db) : db_(db) {}
        a_name_entry *Intern(const char *name, uint32_t length) override;
        const a_name_entry *Canonical(const a_name_entry *entry) override;
        void Release(a_name_entry *entry) override;
        const char *Text(const a_name_entry *entry, uint32_t *length) override;

    private:
        Database *db_;
    };

    Database *db_;
    a_user_type_set set_{};
    DatabaseNames names_;
    // A task light lock: the read may wait for pages, and a fiber waiting
    // for the lock switches instead of holding its thread.
    LightLock lock_ = 0;
    std::atomic<bool> loaded_{false};
    bool scanned_ = false;  // the last scan could open its cursor
};

// The user types of the database (read on first use); none without a
// database, before its catalog is readable or once its services are gone.
// The presentations describe a column of a user type by its name from here.
UdtDatabase *cat_user_types(Database *db);
