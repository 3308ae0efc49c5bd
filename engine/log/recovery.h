// A database's recovery from its transaction log at start: the replay
// services the database recovers through (the table code installs its
// maker; with none, the log's row records cannot be applied and a database
// whose log holds them after its last checkpoint does not start, with the
// reason), the connections of replay (found or made by number, ended when
// the log ends them), and the run of RedoLog::Replay on the open log.
//
// The logs name a connection by the number it had before the crash. While
// recovery runs, that number may be held by a connection recovery cannot
// use (an internal one of the starting database, one of another database);
// the work of the logged connection then goes to a recovery connection
// made under a free number, which stands for the logged number until it is
// disconnected or recovery ends.
#pragma once
#include <string>

class Connection;
class Database;
class LogReplayServices;
class RedoLog;

// The maker and dropper of the replay services of a database (null: the
// built-in services, which know no table).
void recovery_set_services(LogReplayServices *(*make)(Database *db), void (*drop)(LogReplayServices *services));
// The services used while none are set: the table code's own (installed by
// the database start).
void recovery_set_default_services(LogReplayServices *(*make)(Database *db),
                                   void (*drop)(LogReplayServices *services));

// Whether the database is recovering: from before the rollback logs of
// the crash are attached until the connections recovery made are gone (the
// undo walks then skip what only a running database keeps, such as the rows
// of temporary tables).
void recovery_set_running(const Database *db, bool on);
bool recovery_running(const Database *db);
// Marks the database recovering for a block (or until Clear).
class RecoveryRunningMark {
public:
    RecoveryRunningMark(const Database *db, bool on) : db_(on ? db : nullptr) {
        if (db_) recovery_set_running(db_, true);
    }
    ~RecoveryRunningMark() { Clear(); }
    RecoveryRunningMark(const RecoveryRunningMark &) = delete;
    RecoveryRunningMark &operator=(const RecoveryRunningMark &) = delete;
    void Clear() {
        if (db_) recovery_set_running(db_, false);
        db_ = nullptr;
    }

private:
    const Database *db_;
};

// The recovery connection of the database for the logged connection
// number, bound to the current worker: the one already standing for it,
// else the connection of that number (made when the slot is free), else,
// when the slot is held by a connection recovery cannot use, a new one
// under a free number standing for it. Null for number 0 or when no
// connection can be made.
Connection *recovery_connection_for(Database *db, uint16_t number);

// Whether the log file, read only, holds a record other than a log start
// from the position (page identifier, offset) on: the check of a start
// after a clean stop, made before the start writes anything to the
// database file, so that a refused start leaves the file as it was. False
// when the log cannot be opened or read there (the start's own opening of
// the log decides then) or ends first.
bool recovery_log_holds_changes(Database *db, const char *log_name, const char *directory, uint32_t page_id,
                                uint16_t offset);

// What the run of the log at a start answered.
enum RecoveryReplayResult : int {
    RECOVERY_REPLAYED = 0,        // applied (or checked) to its end; the end cleaned
    RECOVERY_FAILED = 1,          // a record could not be read or applied
    RECOVERY_LOG_NOT_CHECKED = 2, // checking only, the log held more than log starts (-29990)
};
// Replays the database's log, opened and placed at the position of the last
// checkpoint, on the current worker (attached to the database); with
// recovery_needed clear it only checks that nothing but log starts follow
// that position, and changes nothing when something else does. The worker's
// bound connection is the same afterwards. The log may be closed afterwards
// (RedoLog::Replay says when). The reason of a failure in *error.
RecoveryReplayResult recovery_replay_log(Database *db, RedoLog *redo, bool recovery_needed, std::string *error);
