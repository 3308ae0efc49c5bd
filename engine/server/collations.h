// Collations and character sets of the server and its databases.
//
// default_collation: the configured default collation (the server's
// default_collation_name, when it names a known collation), else the
// current connection's database's CHAR collation, else the collation named
// "ISO_BINENG". db_default_collation: what a new database gets when it names
// none: the configured default, else the collation the process's character
// set and language default to. Collation and character-set names compare
// without letter case; an unknown name finds none.
#pragma once

#include <stdint.h>

struct CharsetDef;
struct CollationDef;
struct a_prop_value;

const CollationDef *default_collation();
const CollationDef *db_default_collation();
// The server character set (the process's).
const CharsetDef *srv_charset();
// The server character set's label under a naming scheme (256, 2, 4, 8, 16,
// 32, 64, 128 or 1; kSchemeOwn and the others of charset_tables.h); null for
// any other scheme. charset_label puts it into the holder (when given) and
// answers its length, 0 for an unknown scheme.
const char *charset_label_text(int32_t scheme);
int charset_label(a_prop_value *holder, int32_t scheme);
