// The user types of a database read from ISYSUSERTYPE.
#include "engine/catalog/catalog_user_types.h"

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/table_def.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"

namespace {
// The entries user_types.h holds are the database's interned names.
InternedName *interned(const a_name_entry *e) {
    return reinterpret_cast<InternedName *>(const_cast<a_name_entry *>(e));
}
}  // namespace

a_name_entry *a_catalog_user_types::DatabaseNames::Intern(const char *name, uint32_t length) {
    if (db_ == nullptr || db_->names == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<a_name_entry *>(nametab_intern(db_->names, name, length));
}

const a_name_entry *a_catalog_user_types::DatabaseNames::Canonical(const a_name_entry *entry) {
    // The canonical entry's address is the name's identity: it stands for
    // every name equal to this one.
    return entry ? reinterpret_cast<const a_name_entry *>(interned(entry)->canonical) : nullptr;
}

// Takes the entry that was interned, not its canonical one: the pointer goes to nametab_release
// unchanged, and null is ignored.
void a_catalog_user_types::DatabaseNames::Release(a_name_entry *entry) {
    if (entry) nametab_release(interned(entry));
}

const char *a_catalog_user_types::DatabaseNames::Text(const a_name_entry *entry, uint32_t *length) {
    if (!entry) {
        *length = 0;
        return nullptr;
    }
    *length = interned(entry)->length;
    return interned(entry)->text;
}

a_catalog_user_types::a_catalog_user_types(Database *db) : db_(db), names_(db) {}

// The destructor body runs before the members are destroyed, so udt_free_all can still reach set_
// and names_ through this object.
a_catalog_user_types::~a_catalog_user_types() { udt_free_all(this); }

bool a_catalog_user_types::BeingCreated() { return (db_->catalog.state_bits & CAT_STATE_CATALOG_READY) == 0; }

// Hands each usable row to fn. The outcome is also left in scanned_, where Load reads it to tell a
// cursor that did not open from a table without rows.
bool a_catalog_user_types::ScanUserTypes(void (*fn)(void *arg, const UserTypeRow &row), void *arg) {
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSUSERTYPE);
    scanned_ = c != nullptr;
    if (c == nullptr) return false;
    while (catcur_fetch_next(c)) {
        if (catcur_is_null(c, SYSUSERTYPE_TYPE_NAME) || catcur_is_null(c, SYSUSERTYPE_TYPE_ID)) continue;
        UserTypeRow r{};
        r.type_id = uint16_t(catcur_get_int(c, SYSUSERTYPE_TYPE_ID));
        // Kept apart from the value because the next line turns a null into 0, which a stored 0
        // would also give.
        r.base_null = catcur_is_null(c, SYSUSERTYPE_CREATOR) != 0;
        r.base_datum = int32_t(catcur_get_word_or(c, SYSUSERTYPE_CREATOR, 0));
        r.catalog_type_id = uint16_t(catcur_get_int_or(c, SYSUSERTYPE_DOMAIN_ID, 0));
        uint32_t n = 0;
        const uint8_t *nulls = catcur_is_null(c, SYSUSERTYPE_NULLS) ? nullptr : catcur_get_bytes(c, SYSUSERTYPE_NULLS, &n);
        // A null or empty column gives 'U'; otherwise only the first byte counts, so "YES" would
        // give 'Y'.
        r.nulls = nulls && n ? char(nulls[0]) : 'U';
        r.width = uint16_t(catcur_get_int_or(c, SYSUSERTYPE_WIDTH, 0));
        r.scale = uint16_t(catcur_get_int_or(c, SYSUSERTYPE_SCALE, 0));
        const uint8_t *name = catcur_get_bytes(c, SYSUSERTYPE_TYPE_NAME, &n);
        // The name is passed as the cursor returned it, without a copy or terminator added here,
        // so fn gets it with its length before the next fetch.
        r.name = reinterpret_cast<const char *>(name);
        r.name_length = n;
        fn(arg, r);
    }
    catcur_free(c);
    return true;
}

bool a_catalog_user_types::Load() {
    // Pairs with the release store below: a thread that sees true here also sees the finished set
    // and needs no lock.
    if (loaded_.load(std::memory_order_acquire)) return true;
    tsk_lock(&lock_);
    // Another thread may have loaded the set while this one waited for the lock; the lock already
    // gives the ordering, so a relaxed read is enough.
    bool ok = loaded_.load(std::memory_order_relaxed);
    if (!ok && !BeingCreated()) {
        // Cleared first, so a result left by an earlier attempt cannot count if this load never
        // reaches the scan.
        scanned_ = false;
        udt_load_all(this);
        ok = scanned_ && set_.dict != nullptr;
        // An unreadable table is not an empty one: read it again next time.
        if (!ok) udt_free_all(this);
        loaded_.store(ok, std::memory_order_release);
    }
    tsk_unlock(&lock_);
    return ok;
}

// The result belongs to the database's services object, so callers must not free it.
UdtDatabase *cat_user_types(Database *db) {
    if (db == nullptr) return nullptr;
    ORVACatalogSupport *services = cat_catalog_services(db);
    a_catalog_user_types *types = services != nullptr ? services->UserTypes() : nullptr;
    return types != nullptr && types->Load() ? types : nullptr;
}
