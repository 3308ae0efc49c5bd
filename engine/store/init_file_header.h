// The header page of a new dbspace or transaction log file of a running
// database: formatted from the database's header settings record so that
// the file opens with the same page size, stamp, encryption and names. The
// transaction log's header also carries the database's current log end.
#pragma once

#include <stdint.h>

struct DbFileDatabase;

// Internal errors of the provider byte and the key verification block.
enum : uint32_t {
    INIT_HDR_ERR_PROVIDER_ID = 200700,
    INIT_HDR_ERR_PROVIDER_VERSION = 200701,
    INIT_HDR_ERR_VERIFICATION = 200702,
};

// image: page size bytes (the database's page size). Answers false (after
// reporting the internal error) when the header could not be made; the
// image must not be written then.
bool InitFileHeader(void *image, DbFileDatabase *db, uint32_t page_number);
