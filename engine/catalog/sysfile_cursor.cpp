/*
 * Copies one ISYSFILE row into an object of its own, so that its values outlive the cursor they
 * came from. The two lookup constructors open a cursor, set a key and hand the first matching row
 * to Read, which the cursor constructor calls directly. Read also sets the reference count to 1.
 * Without a row the object stays at its defaults. The extension record is made by the first setter
 * that needs it.
 */
#include "engine/catalog/sysfile_cursor.h"

#include <string.h>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"

namespace {
// Cuts the text at limit bytes but reserves limit + 1 whatever its length: 40 bytes with a limit
// of 30 leave 30 and the terminator. The caller owns the array.
char *copy_text(const char *text, size_t limit) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    if (n > limit) n = limit;
    char *p = new char[limit + 1];
    memcpy(p, text, n);
    p[n] = 0;
    return p;
}
}  // namespace

SysfileCursor::SysfileCursor(a_catalog_cursor *row) { Read(row); }

SysfileCursor::SysfileCursor(Database *db, uint16_t file_id) {
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSFILE);
    if (!c) return;
    catcur_set_key(c, SYSFILE_FILE_ID, file_id);
    if (catcur_fetch_next(c)) Read(c);
    catcur_free(c);
}

SysfileCursor::SysfileCursor(Database *db, const char *dbspace_name) {
    a_catalog_cursor *c = dbspace_name ? cat_catalog_cursor(db, CATID_ISYSFILE) : nullptr;
    if (!c) return;
    catcur_set_key_string(c, SYSFILE_DBSPACE_NAME, dbspace_name);
    if (catcur_fetch_next(c)) Read(c);
    catcur_free(c);
}

void SysfileCursor::Read(a_catalog_cursor *row) {
    file_id_ = catcur_get_ushort(row, SYSFILE_FILE_ID);
    const char *name = catcur_is_null(row, SYSFILE_FILE_NAME) ? nullptr : catcur_get_cstring(row, SYSFILE_FILE_NAME);
    const char *space =
        catcur_is_null(row, SYSFILE_DBSPACE_NAME) ? nullptr : catcur_get_cstring(row, SYSFILE_DBSPACE_NAME);
    file_name_ = name ? copy_text(name, strlen(name)) : nullptr;
    dbspace_name_ = space ? copy_text(space, strlen(space)) : nullptr;
    store_type_ = catcur_get_byte(row, SYSFILE_STORE_TYPE);
    found_ = true;
    refs_.store(1);
}

SysfileCursor::~SysfileCursor() {
    delete[] file_name_;
    delete[] dbspace_name_;
    if (ext_) {
        delete[] ext_->short_text;
        delete[] ext_->long_text;
        delete ext_;
    }
}

// The count must have been set by Read: from 0 this would go to -1 and delete nothing.
int32_t SysfileCursor::Release() {
    const int32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0) DeleteThis();
    return n;
}

SysfileCursor::an_extension *SysfileCursor::Extension() {
    changed_ = true;
    if (!ext_) ext_ = new an_extension;
    return ext_;
}

void SysfileCursor::SetExtensionShortText(const char *text) {
    an_extension *e = Extension();
    // The copy is made before the old text is freed, so text may be the very pointer
    // ExtensionShortText returned.
    char *p = copy_text(text ? text : "", SYSFILE_SHORT_TEXT);
    delete[] e->short_text;
    e->short_text = p;
}

void SysfileCursor::SetExtensionLongText(const char *text) {
    an_extension *e = Extension();
    char *p = copy_text(text ? text : "", SYSFILE_LONG_TEXT);
    delete[] e->long_text;
    e->long_text = p;
}
