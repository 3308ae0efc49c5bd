// Three page bitmaps of one database file, kept together by the undo log:
// the pages to release page by page (the first), and the pages to free in
// the allocation map at once (the second) and at the next checkpoint (the
// third). The bitmaps live on pages of the temporary file and belong to the
// record until file_bitmaps_free.
#pragma once
#include <stdint.h>

class Database;
class a_page_bit_map;

struct FileBitmaps {
    Database *database = nullptr;
    uint32_t dbspace = 0;
    a_page_bit_map *maps[3] = {};
};

// Records the database and dbspace and makes the three empty bitmaps.
void file_bitmaps_init(FileBitmaps *b, Database *db, uint32_t dbspace);
// Releases each bitmap that exists.
void file_bitmaps_free(FileBitmaps *b);
// Releases every page of the first bitmap through the dbspace's file, in
// increasing order; nothing when the file is not open.
void file_bitmaps_apply(FileBitmaps *b);
// Gives the second bitmap's pages up through the dbspace's file (at once
// where the file's rule allows) and frees the third's at the next
// checkpoint.
void file_bitmaps_hand_over(FileBitmaps *b);
