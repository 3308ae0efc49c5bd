// Recovery at database start (see recovery.h).
#include "engine/log/recovery.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "engine/log/commit.h"
#include "engine/log/log_opcodes_gen.h"
#include "engine/log/log_reader.h"
#include "engine/log/log_replay.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_replay.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/store/fileset.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"

namespace {

// The services of a build without the table code's replay: no table is
// known, statements are not run; commit and rollback are the connection's.
class NoTableServices final : public LogReplayServices {
public:
    LogTable *FindTable(uint32_t) override { return nullptr; }
    LogReplayCursor *OpenTableCursor(LogTable *) override { return nullptr; }
    void CloseTableCursor(LogReplayCursor *) override {}
    void AfterCatalogChange(uint32_t) override {}
    void RefreshIdCounters() override {}
    int RunStatement(Connection *, const std::string &, const std::string &) override { return LOG_STATUS_BAD_PAGE; }
    int CommitWork(Connection *c) override { return conn_commit_work(c); }
    int RollbackWork(Connection *c) override { return conn_rollback_work(c); }
    void SetReplayFlag(Connection *, bool) override {}
};

std::atomic<LogReplayServices *(*)(Database *)> g_make{nullptr};
std::atomic<void (*)(LogReplayServices *)> g_drop{nullptr};
std::atomic<LogReplayServices *(*)(Database *)> g_default_make{nullptr};
std::atomic<void (*)(LogReplayServices *)> g_default_drop{nullptr};

std::mutex g_running_lock;
std::vector<const Database *> g_running;

// The recovery connections made under another number than the one the logs
// give (guarded by g_running_lock).
struct StandIn {
    const Database *db;
    uint16_t logged;
    Connection *c;
};
std::vector<StandIn> g_stand_ins;

Connection *stand_in_of(const Database *db, uint16_t logged) {
    std::lock_guard<std::mutex> hold(g_running_lock);
    for (const StandIn &s : g_stand_ins)
        if (s.db == db && s.logged == logged) return s.c;
    return nullptr;
}

bool is_stand_in(const Connection *c) {
    std::lock_guard<std::mutex> hold(g_running_lock);
    for (const StandIn &s : g_stand_ins)
        if (s.c == c) return true;
    return false;
}

void forget_stand_in(const Connection *c) {
    std::lock_guard<std::mutex> hold(g_running_lock);
    g_stand_ins.erase(std::remove_if(g_stand_ins.begin(), g_stand_ins.end(), [c](const StandIn &s) { return s.c == c; }),
                      g_stand_ins.end());
}

// Whether the slot of the number holds a connection other than a recovery
// connection of the database for that same number.
bool held_by_another(Database *db, uint16_t number) {
    Connection *held = conn_find_slot_locked(number);
    if (!held) return false;
    const bool unusable = held->database != db || held->IsInternal();
    conn_slot_unlock(held);
    return unusable || is_stand_in(held);
}

// A recovery connection of the database under a free number, standing for
// the logged one; bound to the current worker.
Connection *make_stand_in(Database *db, uint16_t logged) {
    Server *server = srv_current();
    if (!server || !db->locks) return nullptr;
    Connection *c = new Connection();
    const uint16_t number = server->AddConnection(c);
    if (number == 0) {
        delete c;
        return nullptr;
    }
    conn_join_database(c, db, number);
    undo_log_attach(c, db, fileset_find(db, 0), (db->Flags() & DB_FLAG_RECORDS_CHANGES) != 0);
    {
        std::lock_guard<std::mutex> hold(g_running_lock);
        g_stand_ins.push_back(StandIn{db, logged, c});
    }
    if (WorkerContext *w = wrk_current()) wrk_bind_connection(w, c);
    return c;
}

// Replay's connections: the recovery connections of the database by the
// logged number.
class DatabaseConnections final : public LogRecoveryConnections {
public:
    explicit DatabaseConnections(Database *db) : db_(db) {}
    Connection *ConnectionFor(uint16_t number) override { return recovery_connection_for(db_, number); }
    void Disconnected(Connection *c) override {
        WorkerContext *w = wrk_current();
        if (w && w->connection == c) wrk_bind_connection(w, nullptr);
        forget_stand_in(c);
        Connection::Disconnect(c, 7);
    }

private:
    Database *db_;
};

}  // namespace

Connection *recovery_connection_for(Database *db, uint16_t number) {
    if (!db || number == 0) return nullptr;
    if (Connection *c = stand_in_of(db, number)) {
        if (WorkerContext *w = wrk_current()) wrk_bind_connection(w, c);
        return c;
    }
    if (!held_by_another(db, number))
        if (Connection *c = conn_for_recovery(number)) return c;
    // The number is taken (or was taken between the look and the making).
    return make_stand_in(db, number);
}

void recovery_set_running(const Database *db, bool on) {
    std::lock_guard<std::mutex> hold(g_running_lock);
    auto at = std::find(g_running.begin(), g_running.end(), db);
    if (on && at == g_running.end()) g_running.push_back(db);
    if (!on && at != g_running.end()) g_running.erase(at);
    // Once recovery ends its connections are gone, and so are the numbers
    // they stood for.
    if (!on)
        g_stand_ins.erase(std::remove_if(g_stand_ins.begin(), g_stand_ins.end(),
                                         [db](const StandIn &s) { return s.db == db; }),
                          g_stand_ins.end());
}

bool recovery_running(const Database *db) {
    std::lock_guard<std::mutex> hold(g_running_lock);
    return std::find(g_running.begin(), g_running.end(), db) != g_running.end();
}

void recovery_set_services(LogReplayServices *(*make)(Database *), void (*drop)(LogReplayServices *)) {
    g_make.store(make);
    g_drop.store(drop);
}

void recovery_set_default_services(LogReplayServices *(*make)(Database *), void (*drop)(LogReplayServices *)) {
    g_default_make.store(make);
    g_default_drop.store(drop);
}

bool recovery_log_holds_changes(Database *db, const char *log_name, const char *directory, uint32_t page_id,
                                uint16_t offset) {
    if (page_id == 0) return false;
    RedoLog probe(db);
    if (osf_failed(probe.OpenForReading(log_name, directory))) return false;
    probe.SetReadPosition(page_id, offset);
    // The page of the position is read whole; the reader starts at the offset.
    if (!probe.LoadPage(false)) return false;
    probe.SetReadPosition(page_id, offset);
    LogReader reader(&probe);
    for (;;) {
        LogRecord r;
        const uint64_t at = probe.ReadPosition();
        const LogReadResult got = reader.Next(&r);
        // A record of a table cannot be read whole without its definition:
        // its header byte, once read, says enough.
        const bool header_read = got == LOG_READ_RECORD || (got == LOG_READ_FAILED && probe.ReadPosition() > at);
        if (!header_read) return false;
        if (r.opcode != LOG_OP_LOG_START && r.opcode != LOG_OP_LOG_START_LEGACY) return true;
        if (got != LOG_READ_RECORD) return false;
    }
}

RecoveryReplayResult recovery_replay_log(Database *db, RedoLog *redo, bool recovery_needed, std::string *error) {
    WorkerContext *w = wrk_current();
    Connection *previous = w ? w->connection : nullptr;
    LogReplayServices *(*make)(Database *) = g_make.load();
    void (*drop)(LogReplayServices *) = g_drop.load();
    if (!make) {
        make = g_default_make.load();
        drop = g_default_drop.load();
    }
    NoTableServices none;
    LogReplayServices *services = make ? make(db) : nullptr;
    if (!services) services = &none;
    DatabaseConnections connections(db);
    const OSStatus st = redo->Replay(recovery_needed, services, &connections, error);
    if (services != &none) {
        if (drop)
            drop(services);
        else
            delete services;
    }
    if (w && w->connection != previous) wrk_bind_connection(w, previous);
    if (!osf_failed(st)) return RECOVERY_REPLAYED;
    if (error->empty()) *error = "the transaction log could not be read";
    return st.kind == OSF_KIND_FILE && st.code == LOG_STATUS_NEEDS_RECOVERY ? RECOVERY_LOG_NOT_CHECKED
                                                                          : RECOVERY_FAILED;
}
