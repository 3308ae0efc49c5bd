// The database object: identity, state and flags, storage geometry, the
// store binding, page helpers, counters, the transaction set-up, the timed
// cleaning pass, name comparison, per-table cache counters and notices.
#include "engine/server/database.h"

#include <ctype.h>
#include <string.h>

#include <mutex>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_def.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/name_intern.h"
#include "engine/server/server_object.h"
#include "engine/server/store_binding.h"
#include "engine/store/cleanable_set.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/table/blob_database.h"
#include "engine/txn/db_cleaner.h"
#include "engine/txn/invalid_page_dump.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/config/os_env.h"
#include "utils/etc/collation.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_clock.h"
#include "engine/server/database_cost_model.h"

// Per-table cache counters: 64 buckets by table id, a light lock each.
struct DbCacheCounters {
    // The low six bits of the table id choose the bucket, so ids 5 and 69 share bucket 5. The lock
    // guards the chain; the counts inside the entries are atomic and change without it.
    struct Bucket {
        LightLock lock = 0;
        DbTableCacheCounter *first = nullptr;
    } buckets[64];
};

namespace {

// Relies on the constructor having set versions.owner to the database; the callbacks below get
// from the version view back to the database through it.
Database *owner_of(VersionDatabase *v) { return static_cast<Database *>(v->owner); }

uint64_t version_sequence(VersionDatabase *v) { return owner_of(v)->NextVersionSequence(); }

// The mask has only the running state's bit, so the attach asks for a database in that state and
// no other.
bool attach_running(VersionDatabase *v) { return wrk_attach_database(owner_of(v), 1u << DB_STATE_RUNNING); }

void detach(VersionDatabase *) { wrk_detach_database(); }

// The purge's internal connection, bound to the worker that runs it (a
// queued purge runs on a worker bound to nothing).
void *open_purge_connection(VersionDatabase *) {
    Connection *c = conn_create_internal(2);
    if (!c) return nullptr;
    c->flags |= CONN_FLAG_VERSION_PURGE;
    wrk_bind_connection(wrk_current(), c);
    // Paired with the decrement in close_purge_connection.
    ++c->internal_work_depth;
    return c;
}

void close_purge_connection(VersionDatabase *, void *connection) {
    Connection *c = static_cast<Connection *>(connection);
    --c->internal_work_depth;
    // The worker lets go of the connection before it is dropped, so it is never left bound to one
    // that is gone.
    wrk_bind_connection(wrk_current(), nullptr);
    Connection::Drop(c, 1);
}

// Clamps to the range of a 32-bit counter: -5 becomes 0 and 0x100000005 becomes 0xFFFFFFFF.
// Callers add in 64 bits first, so that the sum can't wrap before it is clamped.
uint32_t saturate(int64_t v) { return v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v); }

}  // namespace

Database::Database(const char *name, const char *file_name)
    : name_(name ? name : ""), file_name_(file_name ? file_name : "") {
    // NextVersionSequence answers the old value plus 1 and steps by 2, so the first number handed
    // out is 3, then 5.
    modification_counter.store(2);
    // The atomic arrays have no initialisers in the class, and before C++20 a default-constructed
    // atomic holds no defined value, so each element is stored here.
    for (auto &c : change_counters) c.store(0);
    for (auto &c : open_change_counters) c.store(0);
    for (auto &c : counters_) c.store(0);
    // The version view reaches its database only through this owner pointer and the functions set
    // below, so all of them must be in place before SetUpTransactions hands the view to vm_create.
    versions.owner = this;
    versions.next_sequence = version_sequence;
    versions.attach = attach_running;
    versions.detach = detach;
    versions.open_internal = open_purge_connection;
    versions.close_internal = close_purge_connection;
    rvs_list_init(&version_stores);
    versions.version_stores = &version_stores;
    versions.purge_versions = rvs_purge_versions;
    names = nametab_create(this);
    catalog.name_cache = cat_name_cache_create(this);
    cache_counters = new DbCacheCounters();
    cleaner = new DbCleaner(this);
}

namespace {
std::atomic<a_cost_model_factory> g_cost_model_factory{nullptr};
}  // namespace

void db_set_cost_model_factory(a_cost_model_factory factory) { g_cost_model_factory.store(factory); }
a_cost_model_factory db_cost_model_factory() { return g_cost_model_factory.load(); }

Database::~Database() {
    // Long-value entries hold definitions they opened: they go first. Then
    // the table definitions still loaded: they hold names, layouts and
    // cache-counter entries of this database.
    blob_store_drop(this);
    cat_services_stop(this);
    cat_table_unpin_all(this);
    dbc_stop(this);
    delete cleaner;
    // Sets still installed go with the database (cleanable_remove_all saves
    // them while the files are open).
    for (uint32_t d = 0; d < 16; ++d) {
        // The slot may point at the very set about to be deleted; it is cleared first so that no
        // freed cleaner stays installed. A cleaner of another kind is left alone, as it is not
        // owned here.
        if (file_cleaners[d] == cleanable[d]) file_cleaners[d] = nullptr;
        delete cleanable[d];
        cleanable[d] = nullptr;
    }
    // Must come before the store is released below: the row-key indexes lie on temporary-file
    // pages and are made only when a store is bound.
    TearDownTransactions();
    delete static_cast<RedoLog *>(logs.redo_log);
    logs.redo_log = nullptr;
    cat_name_cache_destroy(catalog.name_cache);
    catalog.name_cache = nullptr;
    nametab_destroy(names);
    // The chains are freed without their locks, since the destructor runs only when nobody holds a
    // reference any more.
    for (auto &b : cache_counters->buckets)
        while (DbTableCacheCounter *e = b.first) {
            b.first = e->next;
            delete e;
        }
    delete cache_counters;
    if (store) store->Release();
    delete cost_model;
    cost_model = nullptr;
}

// The interface asked for is not looked at: every request gets the IDatabase part and a new
// reference that the caller must release. The cast matters because IDatabase is the second base,
// whose address can differ from the object's own.
int Database::QueryInterface(const void *, void **out) {
    AddRef();
    *out = static_cast<IDatabase *>(this);
    return 1;
}

int32_t Database::AddRef() { return references_.fetch_add(1) + 1; }

int32_t Database::Release() {
    // fetch_sub answers the old count, so just one caller sees 0 and deletes. After that only the
    // local copy may be used, not a member.
    int32_t left = references_.fetch_sub(1) - 1;
    if (left == 0) DeleteThis();
    return left;
}

void Database::DeleteThis() { delete this; }

void Database::SetState(int state) {
    state_.store(state);
    // The transaction code sees the state through the version view, so a change of state has to go
    // through here to keep the two equal.
    versions.lifecycle_state = state;
}

void Database::SetFlags(uint32_t set, uint32_t clear) {
    uint32_t cur = flags_.load();
    // Bits are cleared before others are set, so a bit in both masks ends up set. Flags 0x48 with
    // set 0x20 and clear 0x08 become 0x60. A failed exchange reloads cur, so a concurrent change
    // of other bits is not lost.
    while (!flags_.compare_exchange_weak(cur, (cur & ~clear) | set)) {
    }
    // A plain copy of the flag for code that reads the field; changing the flag by any other way
    // would leave it stale.
    read_only = (flags_.load() & DB_FLAG_READ_ONLY) != 0;
}

void Database::SetReadOnly(bool on) {
    SetFlags(on ? uint32_t(DB_FLAG_READ_ONLY) : 0u, on ? 0u : uint32_t(DB_FLAG_READ_ONLY));
}

// For 4096 bytes with checksums: log2 12, reserve 4, usable 4092, longest segment 4053, and a
// prefix limit of 4092 rounded up to 4096 less 68, which is 4028. Without checksums the segment
// grows to 4057 and the prefix limit stays 4028.
void Database::SetPageSize(uint32_t bytes, bool checksums) {
    page_size = bytes;
    page_size_log2 = 0;
    while ((1u << page_size_log2) < bytes) ++page_size_log2;
    page_reserve = checksums ? 4 : 0;
    usable_page_size = bytes - page_reserve;
    max_segment = bytes - page_reserve - 39;
    string_prefix_limit = ((usable_page_size + 7) & ~7u) - 68;
}

bool Database::BindStore(uint32_t setting1, uint32_t setting2) {
    IPhysicalStore *bound = store_bind_module0(setting1, setting2);
    if (!bound) return false;
    // The former store is released only once the new one is bound, so a failed bind leaves the
    // database with what it had.
    if (store) store->Release();
    store = bound;
    return true;
}

IDatabaseFile *Database::FileForPage(a_page_number page, bool quiet) {
    uint32_t dbspace = page_number_dbspace(page);
    IDatabaseFile *file = dbspace < 16 ? files[dbspace] : nullptr;
    // The invalid page number needs its own test: its top four bits give dbspace 15, which may
    // well be an open file. Page 0x30000010, by contrast, is looked up in dbspace 3.
    if (file && file->is_open() && page != 0xFFFFFFFFu) return file;
    if (!quiet) err_assertion(1, DB_ERR_BAD_PAGE_FILE, "page %u", page);
    return nullptr;
}

a_page_bit_map *Database::CreateFileBitMap(uint32_t dbspace) {
    // Before BindStore has run there is no bound store, and the built-in one makes the bitmap.
    IPhysicalStore *s = store ? store : tarrow_store();
    return s->CreatePageBitMap(this, uint16_t(dbspace), true);
}

// A counter at 10 answers 11 and is left at 12; as one atomic step, it gives no two callers the
// same number.
uint64_t Database::NextVersionSequence() { return modification_counter.fetch_add(2) + 1; }

void Database::RaiseModCounter(uint64_t value) {
    uint64_t cur = modification_counter.load();
    // A failed exchange reloads cur, so the loop also ends when another thread has raised the
    // counter far enough. The counter is never lowered.
    while (cur < value && !modification_counter.compare_exchange_weak(cur, value)) {
    }
}

bool Database::DumpInvalidPage(const void *image, a_page_number page) {
    // A page can turn out bad before SetPageSize has run; the cache's page size then serves. With
    // neither known, nothing is dumped and the answer is false.
    uint32_t size = page_size ? page_size : (g_cache ? g_cache->page_size : 0);
    bool encrypted = settings && settings->encrypter;
    return size != 0 && db_dump_invalid_page(FileName(), image, size, page, encrypted);
}

// An out-of-range number reads as 0 here; the two-argument form tells it apart from a counter that
// is 0.
uint32_t Database::GetCounter(int n) const { return n >= 0 && n < DB_COUNTER_COUNT ? counters_[n].load() : 0; }

void Database::AddToCounter(int n, int64_t delta) {
    if (n < 0 || n >= DB_COUNTER_COUNT || !srv_counting_on()) return;
    uint32_t cur = counters_[n].load();
    // A counter at 3 with a delta of -5 stops at 0 instead of wrapping to a huge value.
    while (!counters_[n].compare_exchange_weak(cur, saturate(int64_t(cur) + delta))) {
    }
}

bool Database::GetCounter(int n, uint32_t *out) const {
    if (n < 0 || n >= DB_COUNTER_COUNT) return false;
    *out = counters_[n].load();
    return true;
}

void Database::SetCounter(int n, uint32_t value) {
    if (n >= 0 && n < DB_COUNTER_COUNT && srv_counting_on()) counters_[n].store(value);
}

void Database::SetUpTransactions() {
    // The version manager doubles as the mark that the set-up was done, so a second call does
    // nothing.
    if (version_manager) return;
    access.slot = database_number;
    version_manager = vm_create(&versions);
    // Made before the indexes, which are given the lock manager when they are created.
    locks = lockmgr_create();
    // The row-key indexes live on pages of the temporary file, through the
    // cache: only once the store is bound and a cache exists.
    if (store && g_cache) {
        hash_pages = new TempFileHashPages(this);
        db_hash_indexes_create(&hash_indexes, locks, hash_pages, start_flags);
        // The deadlock log's pages: text pages of the temporary file.
        log_pages = new TempFileHashPages(this, PAGE_USAGE_TEXT);
        locks->deadlock_logs.pages = log_pages;
    }
}

void Database::TearDownTransactions() {
    if (!version_manager) return;
    // A queued purge holds the version view until it has run.
    while (__atomic_load_n(&versions.references, __ATOMIC_SEQ_CST) > 0) tsk_sleep_ms(1);
    // The log goes before log_pages, whose pages it uses, and before the lock manager, which
    // contains it.
    dlk_log_free(&locks->deadlock_logs);
    delete log_pages;
    log_pages = nullptr;
    // The tables' row-version indexes live on the same temporary pages:
    // they go before the pages do.
    rvs_destroy_all(&version_stores);
    // Null when the set-up found no store or no cache; there are then no indexes to destroy. The
    // indexes go before their pages and before the lock manager they were made with.
    if (hash_pages) {
        db_hash_indexes_destroy(&hash_indexes);
        delete hash_pages;
        hash_pages = nullptr;
    }
    lockmgr_destroy(locks);
    locks = nullptr;
    vm_destroy(version_manager);
    // Clearing this makes a repeated tear-down return at once; the destructor calls it whether or
    // not it ran before.
    version_manager = nullptr;
}

int Database::Clean(bool timed, uint32_t budget_ms) {
    uint64_t started = tsk_clock_ms();
    // An untimed pass always has time left, so only a finished set or a stop of the database ends
    // its work on a file.
    auto time_left = [&] { return !timed || tsk_clock_diff(tsk_clock_ms(), started) < int32_t(budget_ms); };
    auto stopping = [&] {
        int s = State();
        return s == DB_STATE_STOP_ASKED || s == DB_STATE_STOPPING;
    };
    int visited = 0;
    for (uint32_t i = 1; i <= 16 && time_left() && !stopping(); ++i) {
        uint32_t slot = (clean_position + i) % 16;
        DbFileCleaner *c = file_cleaners[slot];
        if (!c) continue;
        // Slots without a cleaner are not counted, so 0 means that no file was worked on.
        ++visited;
        clean_position = slot;
        // False means the set was not walked to its end, so the same cleaner is called again. The
        // start time is passed along, so repeated calls share one budget and do not each get a
        // fresh one.
        while (!c->CleanPagesFor(started, timed ? budget_ms : 0xFFFFFFFFu, false) && time_left() && !stopping()) {
        }
    }
    return visited;
}

bool Database::DriveType(const char *file, char *out, size_t size) const {
    return os_device_kind_name(file ? file : FileName(), out, size);
}

int db_compare_names(const char *a, const char *b, const Database *db) {
    // Names are cut at the limit, so two that differ only beyond it compare equal, and no
    // terminator is needed within the limit.
    size_t la = strnlen(a, NAME_KEY_LIMIT), lb = strnlen(b, NAME_KEY_LIMIT);
    if (db && db->name_collation)
        return db->name_collation->CompareSized(reinterpret_cast<const uint8_t *>(a), la,
                                                reinterpret_cast<const uint8_t *>(b), lb);
    for (size_t i = 0;; ++i) {
        // The end of a name counts as -1, below every byte, so "tab" sorts before "table". The
        // cast to unsigned char keeps bytes above 127 from turning negative, which tolower does
        // not accept.
        int ca = i < la ? tolower(static_cast<unsigned char>(a[i])) : -1;
        int cb = i < lb ? tolower(static_cast<unsigned char>(b[i])) : -1;
        if (ca != cb) return ca < cb ? -1 : 1;
        // Both names ended at the same place without a difference.
        if (ca < 0) return 0;
    }
}

void db_purge_cached_entries(Database *db) {
    for (auto &b : db->cache_counters->buckets) {
        tsk_lock(&b.lock);
        // p points at the link that leads to the entry, so removing the first one and one in the
        // middle are the same step; p moves on only past an entry that is kept.
        for (DbTableCacheCounter **p = &b.first; *p;) {
            DbTableCacheCounter *e = *p;
            // An entry without a definition stays while pages of its table are still cached, or
            // their count would be lost and later changes dropped.
            if (e->pages_cached.load() == 0 && e->attached.load() == 0) {
                *p = e->next;
                delete e;
            } else {
                p = &e->next;
            }
        }
        tsk_unlock(&b.lock);
    }
}

void db_cache_counter_attach(Database *db, DbCacheCounterSubject *s) {
    // A table that is not counted leaves the subject's counter untouched, so the caller must have
    // set it to null for the detach to work.
    if (s->server_type != 1 || s->table_type == 3 || s->table_type == 4 || s->catalog_table) return;
    DbCacheCounters::Bucket &b = db->cache_counters->buckets[s->table_id & 63];
    tsk_lock(&b.lock);
    DbTableCacheCounter *e = b.first;
    while (e && e->table_id != s->table_id) e = e->next;
    if (!e) {
        e = new DbTableCacheCounter();
        e->table_id = s->table_id;
        e->next = b.first;
        b.first = e;
    }
    // Raised while the bucket is still locked: db_purge_cached_entries tests the count under the
    // same lock, so it can't free the entry between the lookup and this step.
    e->attached.fetch_add(1);
    tsk_unlock(&b.lock);
    s->counter = e;
}

void db_cache_counter_detach(Database *, DbCacheCounterSubject *s) {
    // Only the count goes down; the entry stays in its chain, with its totals, until a purge or
    // the end of the database removes it.
    if (s->counter) s->counter->attached.fetch_sub(1);
    s->counter = nullptr;
}

DbTableCacheCounter *db_cache_counter_find(Database *db, uint32_t table_id) {
    DbCacheCounters::Bucket &b = db->cache_counters->buckets[table_id & 63];
    tsk_lock(&b.lock);
    DbTableCacheCounter *e = b.first;
    while (e && e->table_id != table_id) e = e->next;
    tsk_unlock(&b.lock);
    return e;
}

void db_cache_counter_add(Database *db, uint32_t table_id, int32_t cached_delta, bool read) {
    DbTableCacheCounter *e = db_cache_counter_find(db, table_id);
    if (!e) return;
    uint32_t cur = e->pages_cached.load();
    while (!e->pages_cached.compare_exchange_weak(cur, saturate(int64_t(cur) + cached_delta))) {
    }
    // Counts one page per call, whatever the cached delta is, and also when that delta is 0.
    if (read) e->pages_read.fetch_add(1);
}

namespace {

bool print_notice(uint32_t id, const char *fallback, const char *table, const char *a, const char *b) {
    // Answers false before any formatting, so callers can tell a suppressed notice from a printed
    // one.
    if (srv_messages_suppressed()) return false;
    char text[MSG_TEXT_SIZE];
    msg_format_server(text, sizeof text, id, fallback, table ? table : "", a ? a : "", b ? b : "");
    msg_print(text);
    return true;
}

struct Notice {
    uint32_t id;
    const char *fallback;
};
// The position in this table is the index both functions below take, so rows can't be reordered: 5
// is message 9649 and 6 is 14779.
const Notice kNotices[] = {
    {9642, "Table '%1!s!': %2!s! %3!s!"},
    {9643, "Table '%1!s!' in database '%2!s!' has no primary key or unique index to identify its rows in the log"},
    {9644, "Table '%1!s!': %2!s! %3!s!"},
    {9645, "Table '%1!s!': %2!s! %3!s!"},
    {9648, "File '%1!s!' is in %2!s! fragments"},
    {9649, "A search of table '%1!s!' on column '%2!s!' in database '%3!s!' used no index"},
    {14779, "The columns of view '%1!s!' in database '%2!s!' are described again from its definition"},
};

}  // namespace

bool db_print_table_message(Database *, int slot, const char *table, const char *a, const char *b) {
    // Only the last two notices may be asked for by this way; any other slot prints nothing and
    // answers false.
    if (slot != 5 && slot != 6) return false;
    const Notice &n = kNotices[slot];
    return print_notice(n.id, n.fallback, table, a, b);
}

bool log_print_table_notice(Database *, int index, const char *table, const char *a, const char *b) {
    // The upper bound is the last row of kNotices and must move with it when a row is added.
    if (index < 0 || index > 6) return false;
    const Notice &n = kNotices[index];
    return print_notice(n.id, n.fallback, table, a, b);
}
