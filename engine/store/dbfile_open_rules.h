// How the database file opens its files through the OS file layer: the
// sharing kind and the open options for a given open.
//
// Sharing 16 lets no other writer in (opens for writing: O_RDWR, O_CREAT or
// O_TRUNC); 32 is a reader. Options: 5 for the temporary file, else 2 when
// the server asks for direct I/O (the file layer falls back to O_SYNC when the
// file system refuses it) and 1 otherwise.
#pragma once

#include <fcntl.h>

enum : int {
    DBFILE_SHARE_WRITER = 16,
    DBFILE_SHARE_READER = 32,
    DBFILE_TYPE_TEMPORARY = 15,
    DBFILE_OPEN_SYNC = 1,
    DBFILE_OPEN_DIRECT = 2,
    DBFILE_OPEN_TEMPORARY = 5,
};

inline int dbfile_open_sharing(int flags) {
    bool writing = (flags & O_ACCMODE) == O_RDWR || (flags & (O_CREAT | O_TRUNC)) != 0;
    return writing ? DBFILE_SHARE_WRITER : DBFILE_SHARE_READER;
}

inline int dbfile_open_options(int file_type, bool direct_io) {
    if (file_type == DBFILE_TYPE_TEMPORARY) return DBFILE_OPEN_TEMPORARY;
    return direct_io ? DBFILE_OPEN_DIRECT : DBFILE_OPEN_SYNC;
}
