// Recovery at database start (see recovery.h).
#include "engine/log/recovery.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "engine/log/commit.h"
#include "engine/log/log_replay.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_replay.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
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

// Replay's connections: the recovery connections of the database by number.
class DatabaseConnections final : public LogRecoveryConnections {
public:
    Connection *ConnectionFor(uint16_t number) override { return conn_for_recovery(number); }
    void Disconnected(Connection *c) override {
        WorkerContext *w = wrk_current();
        if (w && w->connection == c) wrk_bind_connection(w, nullptr);
        Connection::Disconnect(c, 7);
    }
};

std::mutex g_running_lock;
std::vector<const Database *> g_running;

}  // namespace

void recovery_set_running(const Database *db, bool on) {
    std::lock_guard<std::mutex> hold(g_running_lock);
    auto at = std::find(g_running.begin(), g_running.end(), db);
    if (on && at == g_running.end()) g_running.push_back(db);
    if (!on && at != g_running.end()) g_running.erase(at);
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

bool recovery_replay_log(Database *db, RedoLog *redo, std::string *error) {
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
    DatabaseConnections connections;
    const OSStatus st = redo->Replay(true, services, &connections, error);
    if (services != &none) {
        if (drop)
            drop(services);
        else
            delete services;
    }
    if (w && w->connection != previous) wrk_bind_connection(w, previous);
    if (osf_failed(st) && error->empty()) *error = "the transaction log could not be read";
    return !osf_failed(st);
}
