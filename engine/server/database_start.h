// Starting and stopping a database. db_start queues a start request to a
// worker and waits for its status; the worker runs Database::Start, which
// brings the database up in this order, each step only after the one before
// it succeeded:
//
//   1. the main file's header read and checked (a missing file, a file that
//      is no database file, a wrong key: status 682 with the reason);
//   2. the file set opened (dbspace 0 restored from its checkpoint log, the
//      temporary file made) and store module 0 bound;
//   3. the page geometry, the largest heap piece and, for a database with
//      encrypted tables, the process-wide clear-new-pages flag;
//   4. the transaction set-up (versions, locks, row-key indexes);
//   5. the catalog start (engine/catalog/catalog_load.h): a new database's
//      ISYSTAB and ISYSTABCOL from boottabs.sql, an existing one's catalog
//      definitions read from its ISYSTAB and ISYSTABCOL rows;
//   6. after an unclean stop, the rollback logs of the transactions open at
//      the last checkpoint attached to their recovery connections;
//   7. the transaction log opened when the database has one and, after an
//      unclean stop, replayed from the position of the last checkpoint to
//      its end (the changes of transactions still open at the end rolled
//      back, the torn end cut off); a record that cannot be replayed fails
//      the start;
//   8. the recovery connections disconnected (their changes rolled back);
//   9. for a new database the rows of its catalog's own tables; the history
//      entry of the start, and a checkpoint before any user comes in (it
//      also makes the rows and the history entry durable);
//  10. state running, and the automatic checkpoint armed.
//
// A failed start leaves nothing running: every file it opened is closed, the
// database leaves the list and its last reference goes.
//
// Database::Stop stops the automatic checkpoint, runs the final checkpoint
// as a worker call of its own,
// closes the transaction log, then the files (the temporary file deleted),
// and takes the database off the list.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>

class Database;
class MirrorConnector;
class MirrorServer;

// Start statuses (SQL error-table entries).
enum : int {
    DB_START_OK = 715,
    DB_START_IN_USE = 710,         // the name, or the file, is in use (SQLCODE -77)
    DB_START_FILE_UNUSABLE = 682,  // "Database file cannot be used: %1" (SQLCODE -105)
    DB_START_FAILED = 534,         // a start step failed (reported)
    // Within a mirrored database's start only: the mirror took over, and
    // the start is made again (never answered by db_start).
    DB_START_TOOK_OVER = -1,
};

// Run kinds of a start.
enum : int { DB_RUN_DROP = 1, DB_RUN_CREATE = 2, DB_RUN_NORMAL = 5 };

struct DbStartSwitches {
    std::string log_name;     // the transaction log (none: the database has none)
    std::string mirror_name;  // the mirror log
    std::string key;          // the encryption key
    bool read_only = false;
    uint32_t flags = 0;  // DB_FLAG_* set from the database switches
    // A new database's DBA password (creating starts only; empty: the DBA
    // user gets none and cannot log in). Only its salted hash is stored;
    // the text is wiped once the catalog is written.
    std::string dba_password;
    // A mirrored database: its mirroring parameters (the text of "xp";
    // empty: not mirrored), the server's mirroring part its manager joins
    // (none: the running server's) and the connector of its outgoing
    // links (none: the start is refused). A mirrored database needs its
    // transaction log.
    std::string mirror_options;
    MirrorServer *mirror_server = nullptr;
    MirrorConnector *mirror_connector = nullptr;
};

// A mirrored database's start decides its role once its own log is
// replayed (the log's mirror attached only then, so that replay never
// waits on the partner). As primary it goes on and ships its log. As
// mirror the start stays in its starting state, storing the primary's log
// pages as they come, so that no client can log in to it (a login names
// only a running database); when it takes over, the start is made again
// from the file's last checkpoint, and the replay of the log, which now
// holds every page the primary sent, brings the file to the primary's
// last acknowledged commit. A mirror that stops following, or a decision
// given up, refuses the start. The manager lives as long as the database
// and goes after its log closes.
//
// Queues the start of the database file under the name (none: the file's
// base name without its extension) and waits for it. auto_stop "YES" stops
// the database when its last connection goes. Answers the status; with out,
// the started database with a reference the caller drops; with refusal, the
// reason a refused start gave ("file: in use by another server", "file: not
// a regular file", ...; empty when it gave none). Only a regular file is
// started, and it is opened without blocking (a FIFO is refused at once).
int db_start(const char *name, const char *file_name, const DbStartSwitches &switches, const char *auto_stop,
             int run_kind, Database **out = nullptr, std::string *refusal = nullptr);

// Ends the mirrored starts still running: a mirror's following and a
// role decision give up, and their starts are refused (the server's stop
// calls it before it stops its databases). For the rest of the process.
void db_end_mirror_starts();

// Whether the named database is listed and its start follows a primary
// as its mirror (the start goes on while it follows).
bool db_follows_as_mirror(const char *name);

// Stops the named database (and starts it again under the same file and
// switches when restart is set); false when no database has that name.
bool db_stop_by_name(const char *name, bool restart);

// How a mirrored database that yielded its primary role to its preferred
// partner is stopped and started again (to come back as the mirror): the
// server program sets it before its mirrored databases start, since such
// a start lasts while the mirror follows. Without one the database stops.
void db_set_mirror_restarter(std::function<void(const std::string &name)> restart);

// The catalog's seams every start installs (the layout maker, the loader
// of definitions from the catalog); null puts back the built-in ones.
struct a_catalog_seams;
void db_set_catalog_seams(const a_catalog_seams *seams);

// The process-wide clear-new-pages flag: set for the rest of the process
// when a database with encrypted tables starts; while it is set, table
// storage zeroes the bodies of new pages.
bool srv_clear_new_pages();
