// Three page bitmaps of one database file (file_bitmaps.h).
#include "engine/txn/file_bitmaps.h"

#include "engine/server/database.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"

void file_bitmaps_init(FileBitmaps *b, Database *db, uint32_t dbspace) {
    b->database = db;
    b->dbspace = dbspace;
    for (a_page_bit_map *&m : b->maps) m = db->CreateFileBitMap(dbspace);
}

void file_bitmaps_free(FileBitmaps *b) {
    for (a_page_bit_map *&m : b->maps) {
        if (m) m->DeleteThis();
        m = nullptr;
    }
}

namespace {

IDatabaseFile *file_of(FileBitmaps *b) {
    return b->database ? b->database->FileForPage(page_number_make(b->dbspace, 0), true) : nullptr;
}

// Gives each page of the set up through the file, in increasing order.
void release_each(IDatabaseFile *f, a_page_bit_map *set, uint32_t dbspace) {
    for (a_page_number p = set->FindNext(page_number_make(dbspace, 0)); p != 0; p = set->FindNext(p))
        f->ReleasePageNumber(page_number_index(p), 0, 0xFFFFFFFFu);
}

}  // namespace

void file_bitmaps_apply(FileBitmaps *b) {
    IDatabaseFile *f = file_of(b);
    if (f && b->maps[0]) release_each(f, b->maps[0], b->dbspace);
}

void file_bitmaps_hand_over(FileBitmaps *b) {
    IDatabaseFile *f = file_of(b);
    if (!f) return;
    // Each page of the first set is given up by the file's own rule (at
    // once, or after the next checkpoint while its checkpoint image is still
    // needed or not yet durable): a checkpoint may have come between the
    // free and the commit.
    if (b->maps[1]) release_each(f, b->maps[1], b->dbspace);
    if (b->maps[2]) f->FreePageSet(b->maps[2], false);
}
