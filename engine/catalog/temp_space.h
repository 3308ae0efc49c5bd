// The temporary-space limit of a database: how many pages of the temporary
// file one connection may hold (a limit of 0, the default, is no limit),
// and the database's governor (file_governor.h) with its quota and fair
// share, consulted for the current connection when one is set.
#pragma once

#include <stdint.h>

class FileGovernor;

void tempspace_set_limit(uint32_t database_number, uint32_t pages);
void tempspace_set_governor(uint32_t database_number, FileGovernor *governor);
// True when a connection holding page_count temporary pages of the database
// may not take another.
bool tempspace_limit_reached(uint32_t database_number, uint32_t page_count);
