// The temporary-space limit of a database: how many pages of the temporary
// file one connection may hold. A limit of 0 (the default) is no limit.
#pragma once

#include <stdint.h>

void tempspace_set_limit(uint32_t database_number, uint32_t pages);
// True when a connection holding page_count temporary pages of the database
// may not take another.
bool tempspace_limit_reached(uint32_t database_number, uint32_t page_count);
