// A main database file of 41 pages made directly through the file layer, for
// the benchmarks that run the store without starting a database: its header
// counts every page as of the last checkpoint, page 5 is an empty checkpoint
// log's information page and the others are formatted empty heap pages.
// Include it after the other engine headers: it brings <fcntl.h>, whose
// flock names clash with lock mode names.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"

#include <fcntl.h>

// The file's path, made as name in dir for the database record db; empty
// when it could not be made.
inline std::string bench_make_main_file(DbFileDatabase *db, const std::string &dir, const char *name,
                                        uint32_t page_size) {
    DatabaseFile f(db, 0);
    if (osf_failed(f.Open(name, O_RDWR | O_CREAT, dir.c_str(), nullptr)) || !f.Grow(40, true)) return std::string();
    std::vector<uint8_t> page(page_size);
    f.ReadPage(0, page.data(), false);
    reinterpret_cast<DbFileHeader *>(page.data())->checkpoint_pages = f.page_count();
    f.WritePage(0, page.data());
    for (uint32_t i = 1; i < f.page_count(); ++i) {
        if (i == CKPT_INFO_PAGE)
            ckpt_format_new_info_page(page.data(), page_size);
        else
            page_format(page.data(), page_size, page_number_make(0, i), PAGE_USAGE_HEAP, true);
        f.WritePage(i, page.data());
    }
    f.FlushAll();
    std::string path = f.name();
    f.Close(false);
    return path;
}
