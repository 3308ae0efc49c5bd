// A name resolver that counts the catalog lookups a statement makes, put in
// front of the statement name resolver of the database's catalog services
// (kept apart: the catalog services' header and the table-creation header
// each name their own result-column record).
#pragma once

class Database;

void counting_resolver_install(Database *db);
void counting_resolver_remove(Database *db);
int counting_resolver_lookups();
void counting_resolver_reset();
