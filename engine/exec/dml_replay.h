// Recovery's replay into the tables: the services RedoLog::Replay applies
// row records through (log_replay.h) over the table code. A record's table
// is found by its id (its definition loaded through the catalog when it is
// not loaded yet, its indexes with it); a row is located by the values the
// record carries and inserted, updated or deleted through a DML writer of
// the table, every index kept with it and the change recorded in the
// rollback log of the record's connection, so that the work no commit ended
// is undone like any transaction's. Commit and rollback records are the
// connection's commit and rollback.
#pragma once

class Database;
class LogReplayServices;

// The services for a database (deleted by the caller).
LogReplayServices *dml_replay_services_new(Database *db);
// Makes them recovery's default replay services (once), and installs what
// recovery's undo needs of the table code: the rollback log's undo actions
// and the trees' row source. The database start calls it before anything
// is replayed or undone.
void dml_replay_install();
