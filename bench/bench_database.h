// A new database file for the benchmarks that run our engine whole: made
// with the same collations and character sets as the test databases, then
// started as the server starts one it has just created (DB_RUN_CREATE).
// Include it after the other engine headers.
#ifndef BENCH_BENCH_DATABASE_H
#define BENCH_BENCH_DATABASE_H

#include <stdint.h>

#include <string>

#include "engine/log/recovery.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/store/create_database_file.h"
#include "engine/store/database_file.h"

// After the engine headers: its flock names would clash with lock mode names.
#include <fcntl.h>

// Makes the file at path and starts it under name; false when either fails
// (nothing is started then).
inline bool bench_create_and_start(const std::string &path, const char *name, uint32_t page_size, Database **db) {
    static uint8_t table[1280];
    for (int i = 0; i < 1280; ++i) table[i] = uint8_t(i * 13);
    DatabaseCreation c;
    c.page_size = page_size;
    c.collation = CreationCollation{"1252LATIN1", 'L', table, {}};
    c.collation2 = CreationCollation{"UCA", 'I', nullptr, {}};
    c.charset = "windows-1252";
    c.charset2 = "UTF-8";
    c.default_table = table;
    OSFile f;
    osf_init_named(&f, path.c_str());
    if (osf_failed(osf_open(&f, O_RDWR | O_CREAT, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr))) return false;
    const bool made = CreateDatabaseFile(c, &f);
    osf_close(&f);
    osf_free(&f);
    if (!made) return false;
    db_set_catalog_seams(nullptr);
    recovery_set_services(nullptr, nullptr);
    return db_start(name, path.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, db) == DB_START_OK;
}

#endif
