// The database history: the rows of catalog table ISYSHISTORY (table id 55)
// that say when the database was created, upgraded and started, under which
// server version and on which platform, how it was last backed up and which
// disk model its dbspaces were given. cat_add_history is the one writer;
// cat_history_other_architecture tells whether the database was ever started
// on a processor of another class than the one it was created on.
//
// Row kinds: one START row per distinct (version, platform) with the time of
// its first and last use, and one LAST_START row describing the latest
// start; INIT, UPGRADE and LAST_BACKUP rows one per (version, platform);
// per dbspace one LAST_DTT row (the latest disk-model change) and one DTT
// row (the one before it).
//
// History writing never raises errors of its own: a property that cannot be
// had, a table that cannot be opened or a row that cannot be stored leaves
// the entry out (answer 0). A details text longer than its limit is cut.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/table/row_id.h"
#include "engine/values/timestamp.h"

class Database;
class TableDef;

// Entry kinds (the operation texts by code). DTT_SET, DTT_UNSET and
// DTT_REMOVE are requests that make DTT and LAST_DTT rows.
enum HistoryKind : int {
    HIST_INIT = 0,
    HIST_UPGRADE = 1,
    HIST_START = 2,
    HIST_LAST_START = 3,
    HIST_DTT = 4,
    HIST_LAST_DTT = 5,
    HIST_DTT_SET = 6,
    HIST_DTT_UNSET = 7,
    HIST_DTT_REMOVE = 8,
    HIST_LAST_BACKUP = 9,
    HIST_KIND_COUNT = 10,
};

enum : uint32_t {
    HISTORY_TABLE_ID = 55,
    HISTORY_DETAILS_LIMIT = 2048,
    HISTORY_VERSION_LIMIT = 15,
    HISTORY_PLATFORM_LIMIT = 50,
    HISTORY_LAST_DBSPACE = 12,  // DTT_UNSET of dbspace -1 covers 0..12
};

// The kind's operation text (null outside 0..9), and the code of a text
// (-1 when it names no kind).
const char *cat_history_kind_name(int kind);
int cat_history_kind_code(const char *name);

// One ISYSHISTORY row (its columns in catalog order; object_id NULL unless
// has_object_id; the times kept to whole seconds, as in every catalog
// table).
struct a_history_row {
    std::string operation;
    bool has_object_id = false;
    int32_t object_id = 0;
    std::string sub_operation;
    std::string version;
    std::string platform;
    a_timestamp first_time{0, 0};
    a_timestamp last_time{0, 0};
    std::string details;
};

// Merges details list b into a (items "key=value" separated by ";", sorted
// by key): equal lists give a unchanged with *changed false; otherwise an
// item only in one list is taken as it is and the values of a key in both,
// lists of words separated by blanks, are merged word by word in sorted
// order without repeats. The result is cut at HISTORY_DETAILS_LIMIT bytes.
std::string cat_history_merge_details(const std::string &a, const std::string &b, bool *changed);

// What the writer needs of the server and the database, filled by
// cat_history_facts_current for the running server; tests set their own.
struct a_history_facts {
    std::string version;                // ProductVersion
    std::string platform;               // CompactPlatformVer
    std::string architecture;           // ProcessorArchitecture
    std::string switches;               // the CL= text, "" for none
    std::string drive_type;             // of the database file; "" unknown
    a_timestamp now{0, 0};
    // DTT_SET: the dbspace file's name, drive type, size text, and the file
    // system's total and free bytes (has_space false when not known).
    std::string dbspace_file, dbspace_drive_type, dbspace_size;
    bool has_space = false;
    uint64_t space_total = 0, space_free = 0;
};
// The current server's facts for db (the dbspace facts for dbspace when it
// is 0..12); false when a property cannot be had.
bool cat_history_facts_current(Database *db, int32_t dbspace, a_history_facts *facts);

// The CL= text of a database flags word, as the switches would be written
// on a command line: "-f " for flag 0x04 (the force flag), "-gf " when
// trigger firing (0x80000) is off, "-m " for 0x20, "-O " for 0x40000, the
// last blank replaced by ";"; "" when none applies.
std::string cat_history_switch_text(uint32_t flags);

// The rows of a history table and the row operations on them (through the
// catalog cursor, on the current connection's transaction, so that the
// table's index is kept and the changes are logged like any catalog row's).
class HistoryRows {
public:
    explicit HistoryRows(TableDef *table) : table_(table) {}
    // Every live row with its row id; false when the scan failed.
    bool Load();
    struct Entry {
        a_history_row row;
        a_row_id rid{0, 0, ROW_NO_SLOT};
    };
    std::vector<Entry> rows;
    bool Insert(const a_history_row &row);
    bool Update(const Entry &entry, const a_history_row &row);
    bool Delete(const Entry &entry);
    // The first row of the operation (and, when given, version and
    // platform, or dbspace id); null when none.
    Entry *Find(const char *operation, const std::string *version, const std::string *platform);
    Entry *FindDbspace(const char *operation, int32_t dbspace);

private:
    TableDef *table_;
};

// Writes a history entry (kind 0..9; object id the dbspace for the
// disk-model kinds; text the upgrade's description or the backup text).
// Answers 1 when the entry was written, 0 when nothing was done.
int cat_add_history(int kind, int32_t object_id, const char *text);
// The same on a given database and table with given facts (the writer's
// core; cat_add_history opens table 55 of the current database).
int cat_add_history_to(Database *db, TableDef *table, const a_history_facts &facts, int kind, int32_t object_id,
                       const char *text);

// True when some START row's processor architecture belongs to another
// class than the INIT row's; *complete when the INIT row and every START
// row looked at named a known architecture; the INIT row's class goes to
// *init_class.
bool cat_history_other_architecture(TableDef *table, int *init_class, bool *complete);
