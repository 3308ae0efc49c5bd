// The server object: database list, connection table, requests, counters,
// user-interface operations and settings.
#include "engine/server/server_object.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "engine/log/mirror_arbiter.h"
#include "engine/server/database.h"
#include "engine/server/server.h"

namespace {

// Atomic, so srv_current reads it without a lock. The load takes no reference, so it does not keep
// the server alive for the reader.
std::atomic<Server *> g_server{nullptr};

void time_text(char *out, size_t size) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(out, size, "%Y-%m-%d %H:%M:%S", &tm);
}

// A database's slot answers while it starts, runs or stops.
bool listable(const Database *db) { return db && db->State() != DB_STATE_DROPPING; }

// Resolves a file name to its path; false when it cannot be resolved.
bool resolve(const char *name, char *out) { return realpath(name, out) != nullptr; }

}  // namespace

// Slot 0 is allocated but never handed out, so a connection number indexes the table directly.
// Construction does not make this the current server; srv_install does.
Server::Server() : slots_(new ConnSlot[SRV_CONNECTION_SLOTS]) {
    for (auto &c : counters) c.store(0);
    // Both addresses point into this object. The two members are declared before engine_support,
    // so they are destroyed after it and stay valid while it unloads its modules.
    engine_support.set_host(&engine_host);
    engine_support.set_extra_module(&analytic_module);
}

Server::~Server() {
    // Only the installed server clears the global pointer; destroying one that was never installed
    // leaves the current one in place.
    if (srv_current() == this) srv_install(nullptr);
    delete mirror_server;
    delete[] slots_;
}

void Server::MarkStarted() { time_text(start_time_text, sizeof start_time_text); }
void Server::MarkStopped() { time_text(stop_time_text, sizeof stop_time_text); }

int Server::State() const { return srv_state(); }
int Server::ShutdownReason() const { return srv_shutdown_reason(); }
uint32_t Server::FatalStatus() const { return srv_fatal_status(); }

bool Server::AddDatabase(Database *db) {
    tsk_lock(&lock);
    // Stops before slot 255, because that number in default_database means the first listed
    // database. Slots 0 to 254 are used, so at most 255 databases are listed.
    for (uint32_t slot = 0; slot < SRV_DEFAULT_FIRST; ++slot) {
        if (databases[slot]) continue;
        // Number and access slot are set before the pointer is stored, all under the lock, so a
        // lookup never finds a database whose number differs from its slot.
        db->database_number = slot;
        db->access.slot = slot;
        databases[slot] = db;
        tsk_unlock(&lock);
        return true;
    }
    tsk_unlock(&lock);
    return false;
}

void Server::RemoveDatabase(Database *db) {
    bool listed = false;
    tsk_lock(&lock);
    uint32_t slot = db->Number();
    // Comparing the pointer makes a second removal, or the removal of a database that was never
    // listed, do nothing, so the list's reference is dropped only once.
    if (slot < SRV_DATABASE_SLOTS && databases[slot] == db) {
        databases[slot] = nullptr;
        listed = true;
    }
    tsk_unlock(&lock);
    if (listed) db->Release();  // the list's reference, outside the lock
}

uint32_t Server::DatabaseCount() const {
    Server *self = const_cast<Server *>(this);
    tsk_lock(&self->lock);
    uint32_t n = 0;
    // Counts every occupied slot, including databases being dropped, which the dblist_ lookups
    // pass over.
    for (Database *db : databases)
        if (db) ++n;
    tsk_unlock(&self->lock);
    return n;
}

uint16_t Server::AddConnection(Connection *c) {
    tsk_lock(&numbers_lock_);
    uint16_t found = 0;
    uint32_t start = next_free_hint_.load();
    for (uint32_t i = 0; i < SRV_CONNECTION_SLOTS - 1 && !found; ++i) {
        // Walks the numbers 1 to 65535 as a ring from the hint, leaving out 0. With a hint of
        // 65535 the first try is 65535 and the next is 1 + 65535 % 65535 = 1.
        uint32_t n = 1 + (start - 1 + i) % (SRV_CONNECTION_SLOTS - 1);
        tsk_lock(&slots_[n].lock);
        if (!slots_[n].connection) {
            slots_[n].connection = c;
            connection_count.fetch_add(1);
            found = uint16_t(n);
        }
        tsk_unlock(&slots_[n].lock);
    }
    // Every number below the hint is taken; a drop meanwhile may have lowered
    // it, and then its hint stands.
    if (found) next_free_hint_.compare_exchange_strong(start, found + 1 < int(SRV_CONNECTION_SLOTS) ? found + 1 : 1);
    tsk_unlock(&numbers_lock_);
    return found;
}

// The hint is left alone: taking a number above it keeps everything below it taken, and
// AddConnection steps over a number that is already occupied.
bool Server::AddConnectionAt(Connection *c, uint16_t number) {
    if (number == 0 || number >= SRV_CONNECTION_SLOTS) return false;
    tsk_lock(&numbers_lock_);
    tsk_lock(&slots_[number].lock);
    bool free = slots_[number].connection == nullptr;
    if (free) {
        slots_[number].connection = c;
        connection_count.fetch_add(1);
    }
    tsk_unlock(&slots_[number].lock);
    tsk_unlock(&numbers_lock_);
    return free;
}

void Server::RemoveConnectionLocked(uint16_t number) {
    if (number == 0 || !slots_[number].connection) return;
    slots_[number].connection = nullptr;
    connection_count.fetch_sub(1);
    // Numbers are handed out lowest free first. The caller holds a slot lock,
    // which an adder takes after the numbers lock: only the hint is lowered.
    uint32_t hint = next_free_hint_.load();
    // A failed exchange reloads hint, so the loop ends once the hint is at or below this number.
    // Dropping 4 with a hint of 9 sets it to 4; if another drop has made it 3 meanwhile, 3 stays.
    while (number < hint && !next_free_hint_.compare_exchange_weak(hint, number)) {
    }
}

Server *srv_current() { return g_server.load(); }
void srv_install(Server *server) { g_server.store(server); }

// The reference is added under the server lock. RemoveDatabase clears the slot under the same lock
// before it releases, so the list's own reference still holds the database at that moment.
Database *dblist_get(uint32_t slot) {
    Server *s = srv_current();
    if (!s || slot >= SRV_DATABASE_SLOTS) return nullptr;
    tsk_lock(&s->lock);
    Database *db = s->databases[slot];
    if (listable(db))
        db->AddRef();
    else
        db = nullptr;
    tsk_unlock(&s->lock);
    return db;
}

namespace {

// Answers the first match in slot order, with a reference. The match runs under the server lock,
// so it must not wait, print or read the file system.
template <typename Match>
Database *find_listed(Match match) {
    Server *s = srv_current();
    if (!s) return nullptr;
    Database *found = nullptr;
    tsk_lock(&s->lock);
    for (Database *db : s->databases)
        if (listable(db) && match(db)) {
            found = db;
            found->AddRef();
            break;
        }
    tsk_unlock(&s->lock);
    return found;
}

}  // namespace

Database *dblist_find(const char *name) {
    if (!name) return nullptr;
    return find_listed([name](Database *db) { return strcasecmp(db->Name(), name) == 0; });
}

Database *dblist_find_by_file(const char *file_name) {
    if (!file_name) return nullptr;
    // Resolve outside the server lock: it reads the file system.
    char wanted[PATH_MAX];
    bool resolved = resolve(file_name, wanted);
    Server *s = srv_current();
    if (!s) return nullptr;
    Database *db = nullptr;
    // dblist_next releases the database passed to it, so those that do not match are dropped along
    // the way and the returned one keeps its reference.
    while ((db = dblist_next(db)) != nullptr) {
        char path[PATH_MAX];
        // Paths are compared only when both names resolve; otherwise, as for a file that does not
        // exist, the names as given must be equal, case included.
        bool same = resolved && resolve(db->FileName(), path) ? strcmp(path, wanted) == 0
                                                              : strcmp(db->FileName(), file_name) == 0;
        if (same) return db;
    }
    return nullptr;
}

Database *dblist_default() {
    Server *s = srv_current();
    if (!s) return nullptr;
    // A default slot that is empty or whose database is being dropped falls through to the first
    // listed one.
    if (s->default_database != SRV_DEFAULT_FIRST)
        if (Database *db = dblist_get(s->default_database)) return db;
    return dblist_next(nullptr);
}

// The lock is not held between calls, so a walk is no snapshot: a database added in a slot already
// passed is missed. A caller that stops early still owns the last reference.
Database *dblist_next(Database *after) {
    Server *s = srv_current();
    uint32_t from = after ? after->Number() + 1 : 0;
    Database *found = nullptr;
    if (s) {
        tsk_lock(&s->lock);
        for (uint32_t slot = from; slot < SRV_DATABASE_SLOTS && !found; ++slot)
            if (listable(s->databases[slot])) {
                found = s->databases[slot];
                found->AddRef();
            }
        tsk_unlock(&s->lock);
    }
    // Done after unlocking, since this may be the last reference, and after its number was read
    // above. It also happens when there is no server.
    if (after) after->Release();
    return found;
}

void srv_requests_active_add(int32_t delta) {
    Server *s = srv_current();
    if (!s) return;
    int32_t now = s->requests_active.fetch_add(delta) + delta;
    if (delta > 0) s->requests_received.fetch_add(uint32_t(delta));
    int32_t peak = s->requests_peak.load();
    // Raises the peak only while this count is higher; a failed exchange reloads peak, so a higher
    // value from another thread stands.
    while (now > peak && !s->requests_peak.compare_exchange_weak(peak, now)) {
    }
}

void srv_requests_rotate_peak() {
    Server *s = srv_current();
    if (!s) return;
    // The new window starts from the requests still in progress, not from 0. With a peak of 8 and
    // 3 active, the previous peak becomes 8 and the current one 3.
    s->requests_previous_peak.store(s->requests_peak.exchange(s->requests_active.load()));
}

bool srv_counting_on() {
    Server *s = srv_current();
    return !s || (s->server_flags & SRV_FLAG_COLLECT_STATISTICS) != 0;
}

void prop_server_counter_add(int property, int64_t delta) {
    Server *s = srv_current();
    // Property 100 maps to index 0 and 152 to 52; a property outside that range is ignored.
    int i = property - int(SRV_SERVER_COUNTER_FIRST);
    if (!s || i < 0 || i >= int(SRV_SERVER_COUNTER_COUNT) || !srv_counting_on()) return;
    uint32_t cur = s->counters[i].load();
    for (;;) {
        int64_t v = int64_t(cur) + delta;
        // Clamps instead of wrapping: 5 with a delta of -8 gives 0, and a sum above 0xFFFFFFFF
        // stays there. After a failed exchange the sum is recomputed from the reloaded value.
        uint32_t next = v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v);
        if (s->counters[i].compare_exchange_weak(cur, next)) break;
    }
}

void prop_server_counter_set(int property, uint32_t value) {
    Server *s = srv_current();
    int i = property - int(SRV_SERVER_COUNTER_FIRST);
    if (s && i >= 0 && i < int(SRV_SERVER_COUNTER_COUNT) && srv_counting_on()) s->counters[i].store(value);
}

// Reads even while counting is off, giving the last stored value; 0 also stands for no server or a
// property out of range.
uint32_t prop_server_counter(int property) {
    Server *s = srv_current();
    int i = property - int(SRV_SERVER_COUNTER_FIRST);
    return s && i >= 0 && i < int(SRV_SERVER_COUNTER_COUNT) ? s->counters[i].load() : 0;
}

void srv_ui_write(int operation, const char *text, bool newline) {
    FILE *out = operation == SRV_UI_STDOUT ? stdout : stderr;
    if (operation != SRV_UI_STDOUT && operation != SRV_UI_STDERR && operation != SRV_UI_STATUS) return;
    fputs(text ? text : "", out);
    if (newline) fputc('\n', out);
    fflush(out);
}

bool srv_feature_disabled(uint32_t bits, bool exempt) {
    Server *s = srv_current();
    // One matching bit is enough when several are passed. Without a server nothing is disabled.
    return !exempt && s && (s->disabled_features & bits) != 0;
}

bool srv_messages_suppressed() {
    Server *s = srv_current();
    return s && (s->server_flags & SRV_FLAG_MESSAGES_SUPPRESSED) != 0;
}
