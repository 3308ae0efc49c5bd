// Attaching a worker to a database and binding it to a connection: the
// first slice of worker binding. An attached worker holds a reference on
// its database and its database access (worker_access.h); a bound worker
// names the connection it works for, lock waits take the connection as the
// worker's lock owner, and the current request context (if any) sees it.
#pragma once
#include <stddef.h>
#include <stdint.h>

class Connection;
class Database;
struct WorkerContext;

// Attaches the current worker to db when bit n of allowed_states is set for
// the database's state n: takes a reference and the worker's access for
// the database. Attaching again to the same database nests. False (nothing
// taken) when the state is not allowed, the worker is attached to another
// database, or the current task has no worker context.
bool wrk_attach_database(Database *db, uint32_t allowed_states);
// Ends one attach of the current worker.
void wrk_detach_database();
// The database the current worker is attached to, or null.
Database *wrk_current_database();
// The largest request-heap piece of that database (0: none attached, or
// not yet started): the source heap_db_max_piece asks.
size_t wrk_current_database_heap_piece();

// Binds worker w to the connection (null: unbinds) and answers the previous
// binding, which the caller puts back with another call.
Connection *wrk_bind_connection(WorkerContext *w, Connection *connection);
