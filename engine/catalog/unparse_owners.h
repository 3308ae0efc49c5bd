// The catalog's answers to the unparser's owner lookups: the creator of the
// table a name finds for the connection's user and groups, and the user
// that owns what a definition creates.
#pragma once

// Installs both lookups for every unparse (the server does it once at
// start).
void cat_install_owner_lookups();
