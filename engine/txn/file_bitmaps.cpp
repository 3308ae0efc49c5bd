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

}  // namespace

void file_bitmaps_apply(FileBitmaps *b) {
    IDatabaseFile *f = file_of(b);
    if (!f || !b->maps[0]) return;
    for (a_page_number p = b->maps[0]->FindNext(page_number_make(b->dbspace, 0)); p != 0; p = b->maps[0]->FindNext(p))
        f->ReleasePageNumber(page_number_index(p), 0, 0xFFFFFFFFu);
}

void file_bitmaps_hand_over(FileBitmaps *b) {
    IDatabaseFile *f = file_of(b);
    if (!f) return;
    if (b->maps[1]) f->FreePageSet(b->maps[1], true);
    if (b->maps[2]) f->FreePageSet(b->maps[2], false);
}
