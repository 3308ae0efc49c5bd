// The life of a connection around its database: recovery connections, the
// use of a connection for a unit of work, the disconnect with its rollback,
// and the disconnect request a database sends to its other connections.
//
// A connection is taken for work only under its slot lock (conn_bind_by_number),
// and a disconnect request looks at it under the same lock: one that is not
// in use leaves the slot table at once and is disconnected by the sender; one
// in use gets the request (its reason, and the cancel of its worker's
// request) and is disconnected by its user when it lets it go. A client
// link's connection is its link's to end: it is handed back to its Stream
// (marked gone, its item queued), whose worker disconnects it and lets the
// link go, and the sender waits until it has left its slot; nothing of it
// is torn down under its link.
#include "engine/catalog/table_def.h"
#include "engine/log/commit.h"
#include "engine/log/undo_log.h"
#include "engine/request/client_conn.h"
#include "engine/request/conn_events.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/store/fileset.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/err_assertion.h"
#include "utils/tasking/task.h"
#include "utils/unix/clock.h"

namespace {

std::atomic<UndoActions *(*)(Connection *)> g_undo_actions{nullptr};

// How long a disconnect request waits for client connections to end, and
// the internal error reported past it.
constexpr uint64_t kClientsLeaveMs = 120000;
enum : uint32_t { CONN_ERR_CLIENTS_STAY = 100714 };

// Unbinds the connection from the worker that uses it.
void unbind_from(WorkerContext *w, Connection *c) {
    if (w && c->worker == w) wrk_bind_connection(w, nullptr);
    c->worker = nullptr;
}

}  // namespace

void conn_set_undo_actions(UndoActions *(*provider)(Connection *)) { g_undo_actions.store(provider); }

UndoActions *conn_undo_actions(Connection *c) {
    UndoActions *(*provider)(Connection *) = g_undo_actions.load();
    return provider ? provider(c) : nullptr;
}

Connection *conn_for_recovery(uint16_t number) {
    Database *db = wrk_current_database();
    Server *server = srv_current();
    WorkerContext *w = wrk_current();
    if (!db || !server || !db->locks || number == 0) return nullptr;
    Connection *c = conn_find_slot_locked(number);
    if (c) {
        bool usable = c->database == db && !c->IsInternal();
        conn_slot_unlock(c);
        if (!usable) return nullptr;
        if (w) wrk_bind_connection(w, c);
        return c;
    }
    c = new Connection();
    if (!server->AddConnectionAt(c, number)) {
        delete c;
        return nullptr;
    }
    conn_join_database(c, db, number);
    undo_log_attach(c, db, fileset_find(db, 0), (db->Flags() & DB_FLAG_RECORDS_CHANGES) != 0);
    if (w) wrk_bind_connection(w, c);
    return c;
}

Connection *conn_bind_by_number(uint16_t number) {
    WorkerContext *w = wrk_current();
    if (!w) return nullptr;
    Connection *c = conn_find_slot_locked(number);
    if (!c) return nullptr;
    bool free = c->worker == nullptr && c->disconnect_reason.load() == 0;
    if (free) wrk_bind_connection(w, c);  // sets c->worker while the slot lock is held
    conn_slot_unlock(c);
    return free ? c : nullptr;
}

void conn_unbind(Connection *c) {
    if (!c) return;
    WorkerContext *w = wrk_current();
    Server *server = srv_current();
    bool end = false;
    if (server && c->number != 0) {
        LightLock *slot = server->SlotLock(c->number);
        tsk_lock(slot);
        end = c->disconnect_reason.load() != 0;
        if (end && server->SlotConnection(c->number) == c) server->RemoveConnectionLocked(c->number);
        if (!end) unbind_from(w, c);
        tsk_unlock(slot);
    } else {
        unbind_from(w, c);
    }
    if (end) Connection::Disconnect(c, c->disconnect_reason.load());
}

std::vector<Connection *> connlist_of_db(const Database *db, bool include_internal) {
    std::vector<Connection *> out;
    Server *server = srv_current();
    if (!server || !db) return out;
    uint32_t seen = 0, total = server->connection_count.load();
    for (uint32_t n = 1; n <= Server::LastNumber() && seen < total; ++n) {
        LightLock *slot = server->SlotLock(uint16_t(n));
        tsk_lock(slot);
        if (Connection *c = server->SlotConnection(uint16_t(n))) {
            ++seen;
            if (c->database == db && (include_internal || !c->IsInternal())) out.push_back(c);
        }
        tsk_unlock(slot);
    }
    return out;
}

int conn_any_uncommitted(const Database *db) {
    for (Connection *c : connlist_of_db(db, false))
        if (c->undo_log && (c->undo_log->HasChanges() || c->undo_log->has_pages())) return 1;
    return 0;
}

bool Connection::Disconnect(Connection *c, int reason) {
    if (!c) return true;
    WorkerContext *w = wrk_current();
    Connection *previous = w ? wrk_bind_connection(w, c) : nullptr;
    if (c->undo_log && (c->undo_log->HasChanges() || c->undo_log->has_pages())) {
        UndoActions *(*provider)(Connection *) = g_undo_actions.load();
        UndoActions *actions = provider ? provider(c) : nullptr;
        if (!actions) {
            // Tearing it down would leave its uncommitted changes in the
            // tables as if they had been committed.
            err_assertion(0, CONN_ERR_CANNOT_UNDO, "connection %u holds changes that cannot be rolled back",
                          unsigned(c->number));
            if (w) wrk_bind_connection(w, previous == c ? nullptr : previous);
            return false;
        }
        c->rollback_flags |= CONN_ROLLING_BACK;
        c->undo_log->UndoAll(*actions);
        c->rollback_flags &= uint8_t(~CONN_ROLLING_BACK);
    }
    c->disconnect_reason.store(reason);
    // Its work rolled back: "Disconnect" and the debugger's end, while the
    // connection is still bound and joined to its database.
    conn_fire_disconnect(c, reason);
    if (w) wrk_bind_connection(w, previous == c ? nullptr : previous);
    Connection::Drop(c, reason);
    return true;
}

uint32_t Database::DisconnectOthers(Connection *except) {
    Server *server = srv_current();
    if (!server) return 0;
    uint32_t sent = 0;
    std::vector<Connection *> mine;
    std::vector<std::pair<uint16_t, Connection *>> clients;
    uint32_t seen = 0, total = server->connection_count.load();
    for (uint32_t n = 1; n <= Server::LastNumber() && seen < total; ++n) {
        LightLock *slot = server->SlotLock(uint16_t(n));
        tsk_lock(slot);
        Connection *c = server->SlotConnection(uint16_t(n));
        if (c) ++seen;
        if (c && c != except && c->database == this && !c->IsInternal()) {
            ++sent;
            if (conn_client_hand_back(c, 6)) {
                clients.emplace_back(uint16_t(n), c);
            } else if (c->worker == nullptr) {
                // Not in use: nobody can take it once its slot is empty.
                server->RemoveConnectionLocked(uint16_t(n));
                c->disconnect_reason.store(6);
                mine.push_back(c);
            } else if (c->disconnect_reason.load() == 0) {
                c->disconnect_reason.store(6);
                wrk_set_cancel_pending(c->worker);
            }
        }
        tsk_unlock(slot);
    }
    for (Connection *c : mine)
        if (!Connection::Disconnect(c, 6)) {
            // Kept: back in its slot, so the database still sees it.
            c->disconnect_reason.store(0);
            if (!server->AddConnectionAt(c, c->number)) Connection::Drop(c, 6);
        }
    // The client connections' workers end them; the database goes on only
    // once they have (bounded: a pool with no worker free to end them is
    // reported, and they end when one is).
    const uint64_t end = clock_read_ms() + kClientsLeaveMs;
    while (!clients.empty()) {
        for (size_t i = 0; i < clients.size();) {
            LightLock *slot = server->SlotLock(clients[i].first);
            tsk_lock(slot);
            bool there = server->SlotConnection(clients[i].first) == clients[i].second;
            tsk_unlock(slot);
            if (there) {
                ++i;
            } else {
                clients[i] = clients.back();
                clients.pop_back();
            }
        }
        if (clients.empty()) break;
        if (clock_read_ms() >= end) {
            err_assertion(0, CONN_ERR_CLIENTS_STAY, "%u client connections of database %s did not end",
                          unsigned(clients.size()), Name());
            break;
        }
        tsk_sleep_ms(10);
    }
    return sent;
}
