// The program's one database (builtins_database.h).
#include "tests/engine/builtins_database/builtins_database.h"

Database *builtins_database_test::BuiltinsDatabase::db = nullptr;
