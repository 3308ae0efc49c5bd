// Object attribute rows: ISYSATTRIBUTE (catalog table 53: object type,
// object id, attribute id, two sub-object ids, the attribute's text),
// found by object type and id and optionally by attribute id and the sub
// ids (ATTR_ANY leaves a key unset), read as text or as an unsigned number,
// set, replaced and deleted through a catalog cursor.
//
// What it guarantees: a number is read back only from a text that is all
// decimal digits ("12x" reads as not found); set without replace never
// changes an existing row; the operations that write answer true only when
// no error is pending afterwards (the error stays pending for the caller).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct a_catalog_cursor;

enum : uint32_t { CAT_TABLE_ATTRIBUTE = 53 };
constexpr int64_t ATTR_ANY = -1;

// Opens the cursor on the keys given and fetches: 1 when a row came.
int cat_attr_open(a_catalog_cursor **cursor, uint8_t object_type, uint32_t object_id, int64_t attribute_id,
                  int64_t sub1, int64_t sub2);
// The object's next attribute row (opening with the attribute id unset on
// the first call, *cursor null): its id and its text cut to size - 1 bytes
// and NUL-terminated. 0 at the end (the cursor is then freed).
int cat_attr_next(a_catalog_cursor **cursor, uint8_t object_type, uint32_t object_id, uint32_t *attribute_id,
                  char *text, size_t size, int64_t sub1, int64_t sub2);
int cat_attr_next_uint(a_catalog_cursor **cursor, uint8_t object_type, uint32_t object_id, uint32_t *attribute_id,
                       uint32_t *value, int64_t sub1, int64_t sub2);
// One attribute's text or number: 1 when found.
int cat_attr_get(uint8_t object_type, uint32_t object_id, uint32_t attribute_id, char *text, size_t size,
                 int64_t sub1, int64_t sub2);
int cat_attr_get_uint(uint8_t object_type, uint32_t object_id, uint32_t attribute_id, uint32_t *value, int64_t sub1,
                      int64_t sub2);
// Deletes the first matching row, with all every one: 1 when no error is
// pending, 0 when nothing matched.
int cat_attr_delete(bool all, uint8_t object_type, uint32_t object_id, int64_t attribute_id, int64_t sub1,
                    int64_t sub2);
// Sets the attribute: an existing row is changed only with replace (and a
// text); a missing one is inserted. 0 for an existing row without replace
// (nothing written), else 1 when no error is pending. With touch_only the
// row is never written: an existing row's page is only marked changed
// (replace and a text given), a missing row stays missing.
int cat_attr_set(bool replace, uint8_t object_type, uint32_t object_id, uint32_t attribute_id, const char *text,
                 int64_t sub1, int64_t sub2, bool touch_only = false);
int cat_attr_set_uint(bool replace, uint8_t object_type, uint32_t object_id, uint32_t attribute_id, uint32_t value,
                      int64_t sub1, int64_t sub2, bool touch_only = false);
