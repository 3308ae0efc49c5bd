// Database queries of the network layer (see db_queries.h).
#include "engine/server/db_queries.h"

#include <string.h>

#include <vector>

#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "utils/containers/mem_alloc.h"
#include "utils/tasking/light_lock.h"

namespace {

bool listable(const Database *db) { return db->State() == DB_STATE_RUNNING && !db->excluded_from_listing; }

}  // namespace

bool db_running_by_name(const char *name) {
    Database *db = dblist_find(name);
    if (db == nullptr) return false;
    bool running = db->State() == DB_STATE_RUNNING;
    db->Release();
    return running;
}

bool db_copy_name_if_listed(const char *name, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    Database *db = dblist_find(name);
    if (db == nullptr) return false;
    bool ok = listable(db);
    if (ok) {
        size_t n = strlen(db->Name());
        if (n > size - 1) n = size - 1;
        memcpy(buffer, db->Name(), n);
        buffer[n] = 0;
    }
    db->Release();
    return ok;
}

uint32_t db_list_names(char ***names) {
    *names = nullptr;
    // The names are copied while each database is held, so a database that
    // stops meanwhile is either listed whole or not at all.
    std::vector<char *> found;
    Database *db = nullptr;
    while ((db = dblist_next(db)) != nullptr)
        if (listable(db)) found.push_back(mem_strdup(db->Name()));
    if (found.empty()) return 0;
    auto **array = static_cast<char **>(mem_alloc(uint32_t(found.size() * sizeof(char *))));
    memcpy(array, found.data(), found.size() * sizeof(char *));
    *names = array;
    return uint32_t(found.size());
}

void db_free_names(char **names, uint32_t count) {
    if (names == nullptr) return;
    for (uint32_t i = count; i > 0; --i) mem_free(names[i - 1]);
    mem_free(names);
}

bool conn_link_busy(const void *link) {
    Server *s = srv_current();
    if (s == nullptr || link == nullptr) return false;
    for (uint32_t number = 1; number < SRV_CONNECTION_SLOTS; ++number) {
        // An unlocked glance skips the empty slots; a filled one is read again
        // under its lock, so a connection being dropped is not touched.
        if (s->SlotConnection(uint16_t(number)) == nullptr) continue;
        LightLock *lock = s->SlotLock(uint16_t(number));
        tsk_lock(lock);
        Connection *c = s->SlotConnection(uint16_t(number));
        bool bound = c != nullptr && c->network_link == link;
        bool busy = bound && __atomic_load_n(&c->activity, __ATOMIC_ACQUIRE) != 0;
        tsk_unlock(lock);
        if (bound) return busy;
    }
    return false;
}

uint64_t db_running_file_bytes(bool *running) {
    *running = false;
    uint64_t bytes = 0;
    // Each step gives the previous database's reference back.
    for (Database *d = dblist_next(nullptr); d; d = dblist_next(d)) {
        if (d->State() != DB_STATE_RUNNING) continue;
        *running = true;
        for (IDatabaseFile *f : d->files)
            if (f && f->is_open()) bytes += uint64_t(f->page_count()) * f->page_size();
    }
    return bytes;
}
