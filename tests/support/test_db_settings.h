// The header settings of a test database: page size, stamp, checksums on and
// the required capability bit, no encryption. Shared by the tests that make
// database files without a database object.
#pragma once
#include <stdint.h>

#include "engine/store/header_settings.h"

inline void test_db_settings(HeaderSettings *s, uint32_t stamp, uint32_t page_size = 4096) {
    hdr_clear_settings(s);
    s->stamp = stamp;
    s->page_size = page_size;
    s->usable_bytes = page_size - 24;
    s->checksums_on = 1;
    s->state = HDR_STATE_CAPABILITIES;
    s->capabilities[1] = HDR_CAP1_REQUIRED | HDR_CAP1_CHECKSUMS;
}
