// Object attribute rows (attribute_rows.h).
#include "engine/catalog/attribute_rows.h"

#include <stdio.h>
#include <string.h>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_create.h"
#include "engine/request/request_error.h"
#include "engine/table/table_layout_pages.h"

namespace {

// Zero-based column numbers of the attribute table, shared by search keys, getters and setters, so
// their order must stay that of the stored columns.
enum : uint32_t { ATTR_OBJECT_TYPE = 0, ATTR_OBJECT_ID = 1, ATTR_ID = 2, ATTR_SUB1 = 3, ATTR_SUB2 = 4, ATTR_VALUE = 5 };
constexpr size_t NUMBER_TEXT = 32;

// ATTR_ANY has to be tested before the cast, since uint32_t(-1) would become a search for
// 4294967295. A key left unset is not compared at all, so an omitted sub id matches rows with
// whatever sub id, NULL included.
void set_keys(a_catalog_cursor *c, uint8_t type, uint32_t object_id, int64_t attribute_id, int64_t sub1,
              int64_t sub2) {
    catcur_set_key(c, ATTR_OBJECT_TYPE, type);
    catcur_set_key(c, ATTR_OBJECT_ID, object_id);
    if (attribute_id != ATTR_ANY) catcur_set_key(c, ATTR_ID, uint32_t(attribute_id));
    if (sub1 != ATTR_ANY) catcur_set_key(c, ATTR_SUB1, uint32_t(sub1));
    if (sub2 != ATTR_ANY) catcur_set_key(c, ATTR_SUB2, uint32_t(sub2));
}

// A NULL value gives an empty text. With size 32 a value of 40 bytes is cut to 31 and followed by
// the NUL; with no buffer nothing is written.
void copy_text(a_catalog_cursor *c, char *text, size_t size) {
    if (!text || size == 0) return;
    uint32_t n = 0;
    const uint8_t *b = catcur_is_null(c, ATTR_VALUE) ? nullptr : catcur_get_bytes(c, ATTR_VALUE, &n);
    if (n > size - 1) n = uint32_t(size - 1);
    if (n) memcpy(text, b, n);
    text[n] = 0;
}

// An unsigned decimal number with nothing after the digits.
bool read_uint(const char *text, uint32_t *value) {
    if (!*text) return false;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint64_t(*p - '0');
        // Tested after each digit, so v is below 2^32 before the next multiplication and the
        // 64-bit sum cannot wrap. 4294967295 passes; 4294967296 is refused at its last digit.
        if (v > 0xFFFFFFFFu) return false;
    }
    *value = uint32_t(v);
    return true;
}

}  // namespace

// The cursor stays open when no row matched, so the caller frees it on a 0 result too. It is null
// when the table could not be opened.
int cat_attr_open(a_catalog_cursor **cursor, uint8_t object_type, uint32_t object_id, int64_t attribute_id,
                  int64_t sub1, int64_t sub2) {
    *cursor = cat_open_catalog_cursor(CAT_TABLE_ATTRIBUTE);
    if (!*cursor) return 0;
    set_keys(*cursor, object_type, object_id, attribute_id, sub1, sub2);
    return catcur_fetch_next(*cursor);
}

// The walk's state is in *cursor: a null one opens the scan, and later calls go on from it without
// looking at the object or sub ids again. A caller that stops before the 0 result must free the
// cursor itself.
int cat_attr_next(a_catalog_cursor **cursor, uint8_t object_type, uint32_t object_id, uint32_t *attribute_id,
                  char *text, size_t size, int64_t sub1, int64_t sub2) {
    const int got = *cursor ? catcur_fetch_next(*cursor)
                            : cat_attr_open(cursor, object_type, object_id, ATTR_ANY, sub1, sub2);
    if (!got) {
        catcur_free(*cursor);
        *cursor = nullptr;
        return 0;
    }
    *attribute_id = catcur_get_int(*cursor, ATTR_ID);
    copy_text(*cursor, text, size);
    return 1;
}

int cat_attr_next_uint(a_catalog_cursor **cursor, uint8_t object_type, uint32_t object_id, uint32_t *attribute_id,
                       uint32_t *value, int64_t sub1, int64_t sub2) {
    char text[NUMBER_TEXT];
    if (!cat_attr_next(cursor, object_type, object_id, attribute_id, text, sizeof text, sub1, sub2)) return 0;
    // A text that is no number yields 0 and the walk goes on, because answering 0 here would look
    // like the end of the rows.
    if (!read_uint(text, value)) *value = 0;
    return 1;
}

int cat_attr_get(uint8_t object_type, uint32_t object_id, uint32_t attribute_id, char *text, size_t size,
                 int64_t sub1, int64_t sub2) {
    a_catalog_cursor *c = nullptr;
    const int found = cat_attr_open(&c, object_type, object_id, attribute_id, sub1, sub2);
    if (found) copy_text(c, text, size);
    catcur_free(c);
    return found;
}

int cat_attr_get_uint(uint8_t object_type, uint32_t object_id, uint32_t attribute_id, uint32_t *value, int64_t sub1,
                      int64_t sub2) {
    char text[NUMBER_TEXT];
    if (!cat_attr_get(object_type, object_id, attribute_id, text, sizeof text, sub1, sub2)) return 0;
    // Here, unlike in cat_attr_next_uint, a text that is no number counts as not found, and *value
    // is left as it was.
    return read_uint(text, value) ? 1 : 0;
}

int cat_attr_delete(bool all, uint8_t object_type, uint32_t object_id, int64_t attribute_id, int64_t sub1,
                    int64_t sub2) {
    a_catalog_cursor *c = nullptr;
    if (!cat_attr_open(&c, object_type, object_id, attribute_id, sub1, sub2)) {
        catcur_free(c);
        return 0;
    }
    // cat_attr_open has already fetched the first row, so the delete comes before the next fetch.
    do {
        if (!catcur_delete_row(c, 1, 1)) break;
    } while (all && catcur_fetch_next(c));
    catcur_free(c);
    return err_pending() ? 0 : 1;
}

namespace {
// The page of the cursor's row is marked changed (its pre-image saved for
// the checkpoint, or its counter stamped) without the row changing.
bool touch_row_page(a_catalog_cursor *c) {
    TableLayout *layout = TableLayout::Of(c->table);
    const a_row_id rid = catcur_current_rowid(c);
    if (layout == nullptr || rid.slot == ROW_NO_SLOT) return false;
    CacheInfo *e = layout->Fetch(row_page_id(rid), false);
    if (e == nullptr) return false;
    // The page is prepared while this fetch still holds it, and released only afterwards.
    layout->PrepareForChange(e);
    layout->Release(e);
    return true;
}
}  // namespace

// Looks the row up first and then takes one of four ways: leave it, mark its page, rewrite its
// text, or insert a new row. An existing row with replace but no text is left alone and still
// counts as success.
int cat_attr_set(bool replace, uint8_t object_type, uint32_t object_id, uint32_t attribute_id, const char *text,
                 int64_t sub1, int64_t sub2, bool touch_only) {
    a_catalog_cursor *c = nullptr;
    const int found = cat_attr_open(&c, object_type, object_id, attribute_id, sub1, sub2);
    if (!c) return 0;
    bool wrote = true;
    if (found) {
        if (!replace) {
            wrote = false;
        } else if (text && touch_only) {
            wrote = touch_row_page(c);
        } else if (text) {
            catcur_set_column_string(c, ATTR_VALUE, text);
            wrote = catcur_update_row(c, 1, 1) != 0;
        }
    } else if (!touch_only) {
        cat_set_column_number(c, ATTR_OBJECT_TYPE, object_type);
        cat_set_column_number(c, ATTR_OBJECT_ID, object_id);
        cat_set_column_number(c, ATTR_ID, attribute_id);
        // ATTR_ANY is stored as NULL, though in the lookup above it matched whatever sub id. A row
        // with sub1 = 7 is therefore found by a call passing ATTR_ANY, and no NULL row is added
        // beside it.
        if (sub1 != ATTR_ANY)
            cat_set_column_number(c, ATTR_SUB1, uint32_t(sub1));
        else
            catcur_set_column_null(c, ATTR_SUB1);
        if (sub2 != ATTR_ANY)
            cat_set_column_number(c, ATTR_SUB2, uint32_t(sub2));
        else
            catcur_set_column_null(c, ATTR_SUB2);
        if (text)
            catcur_set_column_string(c, ATTR_VALUE, text);
        else
            catcur_set_column_null(c, ATTR_VALUE);
        wrote = catcur_insert_row(c, 1, 1) != 0;
    }
    catcur_free(c);
    return wrote && !err_pending() ? 1 : 0;
}

int cat_attr_set_uint(bool replace, uint8_t object_type, uint32_t object_id, uint32_t attribute_id, uint32_t value,
                      int64_t sub1, int64_t sub2, bool touch_only) {
    char text[NUMBER_TEXT];
    snprintf(text, sizeof text, "%u", value);
    return cat_attr_set(replace, object_type, object_id, attribute_id, text, sub1, sub2, touch_only);
}
