// The page walk of ValidatePages (see validate_pages.h). Row offsets and
// lengths read from a page are bounded by the page before they are used, so
// a damaged table page fails its check instead of being read past its end.
#include "engine/store/validate_pages.h"

#include <stdlib.h>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"

namespace {

// What owner_table_of_page answers for a page without a known owner; usage_check turns it into
// VALIDATE_NO_TABLE instead of looking up a table of that number.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// The state of one walk. It keeps a reference to the caller's PageValidation, which must outlive
// it, and index must be set before a check runs because say prints it.
struct Walk {
    IDatabaseFile *file;
    const PageValidation &v;
    uint32_t index = 0;

    // The inserts are passed in a fixed order (1 page index, 2 file name, 3 table, 4 index), so a
    // fallback text picks them by number and may leave some out.
    void say(uint32_t id, const char *fallback, uint32_t table = 0, uint32_t ix = 0) {
        char text[MSG_TEXT_SIZE];
        msg_format_server(text, sizeof text, id, fallback, int(index), file->name() ? file->name() : "", int(table),
                          int(ix));
        if (v.print)
            v.print(v.context, text);
        else
            msg_print(text);
    }
    // A set answer against the free bit; false when the page fails.
    bool set_check(int in_set, bool free, uint32_t table) {
        // Set membership and the free bit must be opposites: VALIDATE_IN_SET with free set fails,
        // VALIDATE_NOT_IN_SET with free set passes. A free page may also name a table that is
        // gone.
        if (in_set == VALIDATE_IN_SET && free) {
            say(VALIDATE_MSG_FREE_IN_SET, "Page %1!d! of %2!s! is free but belongs to a page set");
            return false;
        }
        if (in_set == VALIDATE_NOT_IN_SET && !free) {
            say(VALIDATE_MSG_NOT_IN_SET, "Page %1!d! of %2!s! is in use but in no page set of its owner");
            return false;
        }
        if (in_set == VALIDATE_NO_TABLE && !free) {
            say(VALIDATE_MSG_NOT_ALLOCATED, "Page %1!d! of %2!s! is in use but belongs to nothing", table);
            return false;
        }
        return true;
    }
    bool usage_check(const uint8_t *image, uint32_t pn, bool free) {
        const uint8_t usage = page_usage(image);
        if (usage == 0 || usage > PAGE_USAGE_CLEANABLE_STREAM) {
            say(VALIDATE_MSG_BAD_USAGE, "Page %1!d! of %2!s! has an unknown usage code");
            return false;
        }
        if (usage == PAGE_USAGE_NEW && !free) {
            say(VALIDATE_MSG_NOT_ALLOCATED, "Page %1!d! of %2!s! is in use but belongs to nothing");
            return false;
        }
        // Bytes 24 to 27 hold the owning table's id; with second_only false either of its page
        // sets will do.
        if (usage == PAGE_USAGE_TABLE && v.table_has_page)
            return set_check(v.table_has_page(v.context, page_get32(image, 24), pn, false), free, 0);
        if (usage == PAGE_USAGE_INDEX && v.index_has_page) {
            const uint32_t table = page_get32(image, 24), ix = page_get32(image, 28);
            const int in_set = v.index_has_page(v.context, table, ix, pn);
            // A missing index or table is reported here because the message names it. For a free
            // page both answers fall through to set_check, which lets them pass.
            if (in_set == VALIDATE_NO_INDEX && !free) {
                say(VALIDATE_MSG_NO_INDEX,
                    "Page %1!d! of %2!s! belongs to index %4!d! of table %3!d!, which does not exist", table, ix);
                return false;
            }
            if (in_set == VALIDATE_NO_TABLE && !free) {
                say(VALIDATE_MSG_NO_TABLE, "Page %1!d! of %2!s! belongs to table %3!d!, which cannot be opened", table);
                return false;
            }
            return set_check(in_set, free, table);
        }
        // The owner comes from the callback, not from the page image, and only the table's second
        // page set counts.
        if (usage == PAGE_USAGE_OTHER && v.table_has_page && v.owner_table_of_page) {
            const uint32_t table = v.owner_table_of_page(v.context, pn);
            const int in_set = table == kNone ? VALIDATE_NO_TABLE : v.table_has_page(v.context, table, pn, true);
            return set_check(in_set, free, table);
        }
        // Other known usage codes, and pages whose lookup callback is null, pass without a set
        // check.
        return true;
    }
    // Rows of a table page in use: a row marked as holding data (flag 0x10)
    // must have a length.
    bool rows_check(const uint8_t *image) {
        const uint32_t ps = file->page_size();
        const uint32_t rows = page_get16(image, 22);
        // The row array starts at byte 28 with two bytes per row: a 4096-byte page has room for at
        // most (4096 - 28) / 2 = 2034 rows.
        if (28 + 2 * rows > ps) {
            err_assertion(0, VALIDATE_ERR_NOT_A_ROW,
                          "Page for requested record not a table page or record not present on page");
            say(VALIDATE_MSG_NOT_ALLOCATED, "Page %1!d! of %2!s! has a damaged row array");
            return false;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t offset = page_get16(image, 28 + 2 * r);
            // Offset 0 marks an array slot without a row.
            if (offset == 0) continue;
            // The furthest field read below is the two-byte length at offset + 10, so 12 bytes
            // must fit: in a 4096-byte page 4084 is the last offset accepted.
            if (offset + 12 > ps) {
                err_assertion(0, VALIDATE_ERR_NOT_A_ROW,
                              "Page for requested record not a table page or record not present on page");
                say(VALIDATE_MSG_NOT_ALLOCATED, "Page %1!d! of %2!s! has a damaged row array");
                return false;
            }
            const uint8_t flags = image[offset];
            const uint32_t length = page_get16(image, offset + ((flags & 0x04) ? 10 : 4));
            if ((flags & 0x10) && length == 0) {
                say(VALIDATE_MSG_NOT_ALLOCATED, "Page %1!d! of %2!s! holds a row without data");
                return false;
            }
        }
        return true;
    }
};

}  // namespace

bool ValidatePages(IDatabaseFile *file, const PageValidation &v) {
    const uint32_t ps = file->page_size();
    const uint32_t d = file->pages_per_map_page();
    uint8_t *image = nullptr;
    // posix_memalign needs a power of two as alignment; a page size it rejects answers false
    // before a page is read, with no message printed.
    if (ps == 0 || posix_memalign(reinterpret_cast<void **>(&image), ps, ps) != 0) return false;
    Walk w{file, v};
    bool all = true;
    // The count is read again on each turn, so pages published during the walk are visited too.
    for (uint32_t i = VALIDATE_FIRST_PAGE; i < file->published_page_count(); ++i) {
        // With d = 1000 the map pages are 1, 1001, 2001 and so on; d = 0 skips nothing.
        if (d != 0 && (i - 1) % d == 0) continue;  // an allocation map page
        w.index = i;
        const uint32_t pn = file->first_page_number() | i;
        const bool read = v.read_page ? v.read_page(v.context, i, image) : file->ReadPage(i, image, false);
        if (!read) {
            err_assertion(0, VALIDATE_ERR_NO_PAGE, "Page pointer for requested record id is NULL");
            w.say(VALIDATE_MSG_NOT_ALLOCATED, "Page %1!d! of %2!s! cannot be read");
            all = false;
            continue;
        }
        // Without an is_free callback every page counts as in use.
        const bool free_page = v.is_free && v.is_free(v.context, pn);
        // Each failed check goes straight to the next page, which keeps it to one message per
        // page.
        if (!w.usage_check(image, pn, free_page)) {
            all = false;
            continue;
        }
        if (v.map_consistent && !v.map_consistent(v.context, pn)) {
            w.say(VALIDATE_MSG_MAP_BITS, "The allocation map bits of page %1!d! of %2!s! are inconsistent");
            all = false;
            continue;
        }
        // Rows are checked only on pages in use; a free page may still carry an old row array.
        if (page_usage(image) == PAGE_USAGE_TABLE && !free_page && !w.rows_check(image)) all = false;
    }
    free(image);
    return all;
}
