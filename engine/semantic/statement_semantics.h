// The semantic subsystem's side of the statement front end: the
// IStatementSemantics the front end calls (annotation, table binding,
// rewrite over the driver of statement_annotation.h) and the statement name
// resolver that answers the catalog services' table lookups by name.
#pragma once

#include "engine/semantic/annotation_context.h"

class Database;
class TableDef;

// The run's table array as the front end holds it.
struct a_statement_tables {
    SemTableArray *array;
};

// The driver's options for the front end's request words (PS_REQUEST_*).
SemOptions sem_options_of_words(uint32_t words);

// Installs the semantics into the front end (once, at start-up; repeated
// calls install the same object).
void sem_install_statement_semantics();
// Makes the database's catalog services resolve table names through the
// statement name resolver (the database's start, once its catalog is open).
void sem_install_name_resolver(Database *db);
// The resolver itself: the table of that name for the current connection's
// user (owner given: that user's), opened with a reference; status 715 when
// the owner is known (table or not), else the lookup's status.
TableDef *sem_resolve_table(const char *owner, const char *name, int *status);
