// The server object: one per process, made by the server routine once the
// page cache exists (tests may make and install their own). It holds the
// database list (256 slots, a database's number is its slot), the default
// database, the connection table (numbers 1..65535, a light lock per slot),
// the connection count and limit, the requests in progress with their peaks,
// the server counters (properties 100-152), the user-interface operations,
// the disabled-features mask, the permission levels and server_flags. Its
// lifecycle word and shutdown reason are those of server.h, the worker list
// and the exclusive-access state those of engine/txn/worker_access.h.
//
// Lock order: the server lock, then the connection numbers' lock, then a
// connection slot's lock, then a database's locks. Nobody calls out (prints, waits, frees a database)
// while holding the server lock.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>

#include "engine/server/engine_host.h"
#include "engine/values/engine_support.h"
#include "utils/tasking/light_lock.h"

class Connection;
class Database;

enum : uint32_t {
    SRV_DATABASE_SLOTS = 256,
    SRV_DEFAULT_FIRST = 255,       // default database: the first listed one
    SRV_CONNECTION_SLOTS = 65536,  // numbers 1..65535; 0 is no connection
    SRV_SERVER_COUNTER_FIRST = 100,
    SRV_SERVER_COUNTER_COUNT = 53,  // properties 100..152
};

// server_flags bits.
enum : uint32_t {
    SRV_FLAG_COLLECT_STATISTICS = 0x001,  // "counting is on"
    SRV_FLAG_CONNECTIONS_DISABLED = 0x002,
    SRV_FLAG_REMEMBER_LAST_STATEMENT = 0x004,
    SRV_FLAG_REMEMBER_LAST_PLAN = 0x008,
    SRV_FLAG_REQUEST_TIMING = 0x010,
    SRV_FLAG_CACHE_SIZING_STATISTICS = 0x020,
    SRV_FLAG_DEBUGGING_INFORMATION = 0x040,
    SRV_FLAG_NETWORK_SERVER = 0x080,
    SRV_FLAG_RESTRICTED_RUNTIME = 0x100,
    SRV_FLAG_FIPS = 0x200,
    SRV_FLAG_ANALYTIC_STORE = 0x400,
    SRV_FLAG_MESSAGES_SUPPRESSED = 0x800,  // console notices of the databases off
};

// Disabled-features mask bits.
enum : uint32_t {
    SRV_FEATURE_DIRECTORY = 0x4,
    SRV_FEATURE_EXTERNAL_PROCEDURE = 0x80,
    SRV_FEATURE_REQUEST_LOG = 512,
    SRV_FEATURE_CONSOLE_LOG = 1024,
    SRV_FEATURE_WEB_CLIENT_LOG = 2048,
    SRV_FEATURE_WEB_SERVICE_CLIENT = 0x1000,
    SRV_FEATURE_REMOTE_DATA_ACCESS = 0x2000,
    SRV_FEATURE_BACKUP = 0x8000,
    SRV_FEATURE_RESTORE = 0x10000,
    SRV_FEATURE_DBSPACE = 0x40000,
};

// Permission levels.
enum SrvLevel : int { SRV_LEVEL_ALL = 0, SRV_LEVEL_DBA = 1, SRV_LEVEL_NONE = 2, SRV_LEVEL_UTILITY_DB = 3 };

// User-interface operations.
enum : int { SRV_UI_STDOUT = 4, SRV_UI_STDERR = 5, SRV_UI_STATUS = 6 };

class MirrorServer;

class Server {
public:
    Server();
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Identity.
    std::string name;
    char start_time_text[32] = "";  // set by MarkStarted
    char stop_time_text[32] = "";
    void MarkStarted();
    void MarkStopped();

    // State read by other layers.
    std::atomic<int> shutting_down{0};
    std::atomic<int> startup_finished{0};
    std::atomic<int> links_started{0};
    // Mirroring: the state file shared by the mirrored databases and the
    // arbiter of those the "xa" switch names; none when the server takes
    // no part in mirroring. Made at start before any database, deleted
    // with the server.
    MirrorServer *mirror_server = nullptr;
    int State() const;             // srv_state()
    int ShutdownReason() const;    // srv_shutdown_reason()
    uint32_t FatalStatus() const;  // srv_fatal_status()

    // Databases. Add lists a database (its number becomes its slot, the
    // list keeps the creator's reference): false when every slot is taken.
    // Remove unlists it and drops the list's reference.
    bool AddDatabase(Database *db);
    void RemoveDatabase(Database *db);
    uint32_t DatabaseCount() const;
    uint32_t default_database = SRV_DEFAULT_FIRST;
    // The database slots; read under the server lock.
    Database *databases[SRV_DATABASE_SLOTS] = {};

    // Connections. The connection limit (0 none) applies to user
    // connections; internal ones are always let in.
    uint32_t connection_limit = 0;
    std::atomic<uint32_t> connection_count{0};
    // A free number (lowest first) with the connection put in its slot; 0
    // when every number is taken.
    uint16_t AddConnection(Connection *c);
    // Puts the connection in the slot of that number; false when the number
    // is 0 or taken.
    bool AddConnectionAt(Connection *c, uint16_t number);
    // The highest number that can be in use (for walks over the slots).
    static constexpr uint32_t LastNumber() { return SRV_CONNECTION_SLOTS - 1; }
    // Empties the connection's slot; the caller holds the slot's lock.
    void RemoveConnectionLocked(uint16_t number);
    LightLock *SlotLock(uint16_t number) { return &slots_[number].lock; }
    Connection *SlotConnection(uint16_t number) const { return slots_[number].connection; }

    // Requests in progress and their peaks (current and previous window).
    std::atomic<int32_t> requests_active{0};
    std::atomic<int32_t> requests_peak{0};
    std::atomic<int32_t> requests_previous_peak{0};
    std::atomic<uint32_t> requests_received{0};

    // Counters of properties 100..152.
    std::atomic<uint32_t> counters[SRV_SERVER_COUNTER_COUNT];

    uint32_t server_flags = SRV_FLAG_COLLECT_STATISTICS;
    uint32_t disabled_features = 0;
    int utility_command_level = SRV_LEVEL_ALL;
    int engine_stop_level = SRV_LEVEL_DBA;
    int start_database_level = 0;  // 0 everyone, 1 DBA, 2 nobody
    int unload_level = SRV_LEVEL_ALL;
    uint32_t catalog_value = 0;  // the 32-bit value the catalog services answer
    uint32_t charset = 0;        // the server character set
    std::string default_collation_name;  // the configured default collation (collations.h)

    // The server lock (guards the database list).
    LightLock lock = 0;

    // The services object of the run-time loaded modules (made with the
    // server; its destruction unloads every module, newest first, then the
    // analytic module), with the server's request operations as its host,
    // and the record of the analytic module.
    ServerEngineHost engine_host;
    a_extra_module *analytic_module = nullptr;
    ORVAEngineSupport engine_support;

private:
    struct ConnSlot {
        LightLock lock = 0;
        Connection *connection = nullptr;
    };
    ConnSlot *slots_;
    LightLock numbers_lock_ = 0;  // serialises adders (before a slot lock)
    std::atomic<uint32_t> next_free_hint_{1};
};

// The process's server object, or null before it is made.
Server *srv_current();
void srv_install(Server *server);

// The database list, each answer with a reference the caller drops
// (Database::Release). dblist_get: the database of a slot while it is
// starting, running or stopping (none for an empty slot or a database
// being dropped). dblist_find: by name, without case. dblist_find_by_file:
// by file, the same file when both names resolve to one path.
Database *dblist_get(uint32_t slot);
Database *dblist_find(const char *name);
Database *dblist_find_by_file(const char *file_name);
// The default database (the first listed when none is set).
Database *dblist_default();
// Walks the listed databases: the one after `after` (null: the first),
// with a reference; the caller drops the reference of the one it passes.
Database *dblist_next(Database *after);

// Requests in progress: +1 at a request's start, -1 at its end; the peak
// follows. srv_requests_rotate_peak starts a new 5-second window.
void srv_requests_active_add(int32_t delta);
void srv_requests_rotate_peak();

// Server counters (properties 100..152), when counting is on.
void prop_server_counter_add(int property, int64_t delta);
void prop_server_counter_set(int property, uint32_t value);
uint32_t prop_server_counter(int property);
bool srv_counting_on();

// Operations 4 (standard output), 5 (standard error) and 6 (a status text,
// standard error) of the user interface; newline adds a line end.
void srv_ui_write(int operation, const char *text, bool newline);

// Whether a feature of the disabled-features mask is off for a connection
// (never for an exempt connection).
bool srv_feature_disabled(uint32_t bits, bool exempt);
// Whether console notices of the databases are suppressed.
bool srv_messages_suppressed();
