// The text dump of the whole cache and the main heap written just before
// the server ends because no page can be replaced: appended to
// "OV_cache.dmp.<pid>" in the diagnostics directory (created owner-only, a
// symbolic link in its place refused). It holds the entries' bookkeeping
// and page kinds; for a page of an encrypted database only its usage code
// and number are written, never words of its image.
#pragma once

// Writes one dump; nothing when the file cannot be opened.
void cache_dump();
// The path of the last dump written (for tests), or "".
const char *cache_dump_last_path();
