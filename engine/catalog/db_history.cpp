// The database history: the kind names, the details texts and their merge,
// the ISYSHISTORY rows through the catalog cursor,
// the writer of every kind and the architecture check.
#include "engine/catalog/db_history.h"

#include <string.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/server_startup.h"
#include "engine/store/fileset.h"
#include "engine/txn/worker_bind.h"
#include "engine/values/datetime.h"
#include "utils/config/os_env.h"

namespace {

// Records events in a database's life as history rows and reads them back to tell whether it was
// started on another class of processor than the one it was created on. cat_add_history gathers
// the facts of the moment, opens the table and calls cat_add_history_to, which loads the rows into
// memory and lets Writer choose which to insert, update or delete. Changes go to the table by row
// id; a successful insert or update then reloads the list and a delete erases from it. Entry
// pointers must therefore be looked up again after any successful change.
const char *const kKindNames[HIST_KIND_COUNT] = {
    "INIT", "UPGRADE", "START", "LAST_START", "DTT", "LAST_DTT", "DTT_SET", "DTT_UNSET", "DTT_REMOVE", "LAST_BACKUP",
};

// The limit counts bytes and may fall in the middle of an item or word.
std::string cut(const std::string &s, size_t limit) { return s.size() > limit ? s.substr(0, limit) : s; }

// "key=value" items of a details list, in their order.
std::vector<std::pair<std::string, std::string>> split_items(const std::string &list) {
    // Only the first '=' of an item separates, so "FN=a=b" gives FN with "a=b". Empty items are
    // skipped, and an item without '=' becomes a key with an empty value.
    std::vector<std::pair<std::string, std::string>> items;
    size_t i = 0;
    while (i < list.size()) {
        size_t end = list.find(';', i);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(i, end - i);
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string::npos)
                items.emplace_back(item, std::string());
            else
                items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
        i = end + 1;
    }
    return items;
}

// The union of the blank-separated words, each once and in byte order: "-m -f" with "-m" gives "-f
// -m".
std::string merge_words(const std::string &a, const std::string &b) {
    std::set<std::string> words;
    for (const std::string *s : {&a, &b}) {
        size_t i = 0;
        while (i < s->size()) {
            size_t end = s->find(' ', i);
            if (end == std::string::npos) end = s->size();
            if (end > i) words.insert(s->substr(i, end - i));
            i = end + 1;
        }
    }
    std::string out;
    for (const std::string &w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// ---- the row through the catalog cursor ----

// The logical columns of an ISYSHISTORY row.
enum : uint32_t {
    HC_OPERATION = 0,
    HC_OBJECT_ID = 1,
    HC_SUB_OPERATION = 2,
    HC_VERSION = 3,
    HC_PLATFORM = 4,
    HC_FIRST_TIME = 5,
    HC_LAST_TIME = 6,
    HC_DETAILS = 7,
    HC_COUNT = 8,
};

// NULL reads as an empty text, so the two cannot be told apart in a loaded row.
std::string text_of(a_catalog_cursor *c, uint32_t n) {
    if (catcur_is_null(c, n)) return std::string();
    uint32_t length = 0;
    const uint8_t *b = catcur_get_bytes(c, n, &length);
    return b ? std::string(reinterpret_cast<const char *>(b), length) : std::string();
}

a_timestamp time_of(a_catalog_cursor *c, uint32_t n) {
    const a_catcur_pair p = catcur_get_pair_or(c, n, a_catcur_pair{0, 0});
    return a_timestamp{p.first, p.second};
}

// Copies the values out of the cursor, so the row remains usable after the cursor moves on or is
// freed.
void read_history_row(a_catalog_cursor *c, a_history_row *r) {
    r->operation = text_of(c, HC_OPERATION);
    r->has_object_id = !catcur_is_null(c, HC_OBJECT_ID);
    r->object_id = r->has_object_id ? int32_t(catcur_get_int(c, HC_OBJECT_ID)) : 0;
    r->sub_operation = text_of(c, HC_SUB_OPERATION);
    r->version = text_of(c, HC_VERSION);
    r->platform = text_of(c, HC_PLATFORM);
    r->first_time = time_of(c, HC_FIRST_TIME);
    r->last_time = time_of(c, HC_LAST_TIME);
    r->details = text_of(c, HC_DETAILS);
}

void set_text(a_catalog_cursor *c, uint32_t n, const std::string &text) {
    catcur_set_column_string_len(c, n, reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()));
}

// Sets all eight columns, so an update must start from a complete row: callers copy the stored row
// and change fields in the copy. A missing object id is written as NULL, distinct from dbspace 0.
void set_history_row(a_catalog_cursor *c, const a_history_row &r) {
    set_text(c, HC_OPERATION, r.operation);
    if (r.has_object_id)
        catcur_set_column_int(c, HC_OBJECT_ID, r.object_id);
    else
        catcur_set_column_null(c, HC_OBJECT_ID);
    set_text(c, HC_SUB_OPERATION, r.sub_operation);
    set_text(c, HC_VERSION, cut(r.version, HISTORY_VERSION_LIMIT));
    set_text(c, HC_PLATFORM, cut(r.platform, HISTORY_PLATFORM_LIMIT));
    catcur_set_column_timestamp(c, HC_FIRST_TIME, r.first_time.minutes, r.first_time.micros);
    catcur_set_column_timestamp(c, HC_LAST_TIME, r.last_time.minutes, r.last_time.micros);
    set_text(c, HC_DETAILS, cut(r.details, HISTORY_DETAILS_LIMIT));
}

// A row's identity is its page, dbspace and slot together.
bool same_row(const a_row_id &a, const a_row_id &b) {
    return a.page_index == b.page_index && a.dbspace == b.dbspace && a.slot == b.slot;
}

// ---- the writer ----

struct Writer {
    // The writer only borrows the rows and the facts; both must outlive it.
    HistoryRows &rows;
    const a_history_facts &f;
    // Version and platform are already cut to their column limits, because Find compares them for
    // equality with stored, cut values.
    std::string version, platform, details;

    a_history_row fresh(const char *operation) const {
        a_history_row r;
        r.operation = operation;
        r.version = version;
        r.platform = platform;
        r.first_time = r.last_time = f.now;
        r.details = details;
        return r;
    }

    // Keeps one LAST_START row for the newest start and a START row for each version and platform
    // seen. For example, when version 2 starts after version 1, LAST_START is overwritten with 2,
    // a START row for 2 is added if absent, and the START row of 1 takes over the details the old
    // LAST_START held.
    bool start() {
        const char *last_start = kKindNames[HIST_LAST_START];
        const char *start_kind = kKindNames[HIST_START];
        if (HistoryRows::Entry *same = rows.Find(last_start, &version, &platform)) {
            bool changed = false;
            std::string merged = cat_history_merge_details(same->row.details, details, &changed);
            // A restart under the same conditions writes nothing, so the LAST_START times are not
            // refreshed.
            if (!changed) return true;
            a_history_row r = same->row;
            r.details = merged;
            return rows.Update(*same, r);
        }
        if (HistoryRows::Entry *any = rows.Find(last_start, nullptr, nullptr)) {
            // The old row is copied because Update reloads the list and leaves any dangling, while
            // its version, platform and details are still needed below.
            a_history_row old = any->row;
            a_history_row r = fresh(last_start);
            if (!rows.Update(*any, r)) return false;
            if (!rows.Find(start_kind, &version, &platform) && !rows.Insert(fresh(start_kind))) return false;
            if (HistoryRows::Entry *prev = rows.Find(start_kind, &old.version, &old.platform)) {
                bool changed = false;
                a_history_row p = prev->row;
                p.details = cat_history_merge_details(p.details, old.details, &changed);
                // The end of the earlier version's use is recorded as the moment the new one first
                // starts.
                p.last_time = f.now;
                return rows.Update(*prev, p);
            }
            return true;
        }
        if (!rows.Insert(fresh(last_start))) return false;
        if (!rows.Find(start_kind, &version, &platform)) return rows.Insert(fresh(start_kind));
        return true;
    }

    // Keeps at most two generations for a dbspace: LAST_DTT is the current one and DTT the one
    // before. After events A, B and C, A has been deleted, B is DTT and C is LAST_DTT.
    bool disk_model(int kind, int32_t dbspace) {
        int32_t first = dbspace, last = dbspace;
        // Unsetting with dbspace -1 means every dbspace from 0 to HISTORY_LAST_DBSPACE.
        if (kind == HIST_DTT_UNSET && dbspace == -1) first = 0, last = HISTORY_LAST_DBSPACE;
        for (int32_t d = first; d <= last; ++d) {
            HistoryRows::Entry *latest = rows.FindDbspace(kKindNames[HIST_LAST_DTT], d);
            // Unsetting where nothing was recorded, or twice in a row, is skipped. Otherwise a
            // second unset would push the last set event out of the DTT row.
            if (kind == HIST_DTT_UNSET && (!latest || latest->row.sub_operation == kKindNames[HIST_DTT_UNSET]))
                continue;
            if (HistoryRows::Entry *older = rows.FindDbspace(kKindNames[HIST_DTT], d))
                if (!rows.Delete(*older)) return false;
            // Looked up again because the delete above erases from the list and may have moved
            // this entry.
            if ((latest = rows.FindDbspace(kKindNames[HIST_LAST_DTT], d))) {
                a_history_row r = latest->row;
                r.operation = kKindNames[HIST_DTT];
                if (!rows.Update(*latest, r)) return false;
            }
            a_history_row r = fresh(kKindNames[HIST_LAST_DTT]);
            r.has_object_id = true;
            r.object_id = d;
            r.sub_operation = kKindNames[kind];
            if (!rows.Insert(r)) return false;
        }
        return true;
    }

    // Deletes until no row of either kind is found, so duplicates go as well. Each delete also
    // erases the entry in memory, which is what ends the loop.
    bool remove_disk_model(int32_t dbspace) {
        for (int kind : {HIST_DTT, HIST_LAST_DTT})
            while (HistoryRows::Entry *e = rows.FindDbspace(kKindNames[kind], dbspace))
                if (!rows.Delete(*e)) return false;
        return true;
    }

    // One row for each version and platform: a repeat replaces the details and moves last_time on,
    // while first_time keeps the moment of the first event.
    bool other(int kind) {
        if (HistoryRows::Entry *e = rows.Find(kKindNames[kind], &version, &platform)) {
            a_history_row r = e->row;
            r.last_time = f.now;
            r.details = details;
            return rows.Update(*e, r);
        }
        return rows.Insert(fresh(kKindNames[kind]));
    }
};

// Builds the "key=value;" list for the event; kinds without details of their own get an empty
// text. A START with "-f -m;" as switches on a drive of type "FIXED" gives "CL=-f -m;".
std::string build_details(const a_history_facts &f, int kind, int32_t object_id, const char *text) {
    std::string d;
    if ((kind == HIST_UPGRADE || kind == HIST_LAST_BACKUP) && text)
        d += std::string(kind == HIST_UPGRADE ? "CA=" : "BU=") + text + ";";
    // No ';' is added here because the switch text already ends in one.
    if (kind == HIST_START && !f.switches.empty()) d += "CL=" + f.switches;
    if (kind == HIST_START && !f.drive_type.empty() && f.drive_type != "FIXED") d += "DT=" + f.drive_type + ";";
    if (kind == HIST_DTT_SET && object_id >= 0) {
        if (!f.dbspace_drive_type.empty()) d += "DT=" + f.dbspace_drive_type + ";";
        if (f.has_space)
            d += "FA=" + std::to_string(f.space_total) + ";FF=" + std::to_string(f.space_free) + ";";
        // File name and size are always given for a dbspace, with UNKNOWN when the size could not
        // be read; drive type and free space appear only when they were found.
        d += "FN=" + f.dbspace_file;
        d += ";FS=" + (f.dbspace_size.empty() ? std::string("UNKNOWN") : f.dbspace_size);
        d += ";FZ=0";
    }
    return cut(d, HISTORY_DETAILS_LIMIT);
}

// The last blank-separated word of a platform text.
std::string last_word(const std::string &s) {
    size_t end = s.find_last_not_of(' ');
    if (end == std::string::npos) return std::string();
    size_t start = s.find_last_of(' ', end);
    return s.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

// The name's position in the table is the kind code, so a new kind must be added at the same place
// in both.
const char *cat_history_kind_name(int kind) { return kind >= 0 && kind < HIST_KIND_COUNT ? kKindNames[kind] : nullptr; }

// The comparison is exact, case included; a null or unknown name gives -1.
int cat_history_kind_code(const char *name) {
    for (int k = 0; name && k < HIST_KIND_COUNT; ++k)
        if (strcmp(kKindNames[k], name) == 0) return k;
    return -1;
}

// Joins two details lists key by key: a key in only one list is kept as it is, and values under
// the same key are merged word by word. "CL=-m;" with "CL=-f;DT=X;" gives "CL=-f -m;DT=X;". Keys
// come out in byte order.
std::string cat_history_merge_details(const std::string &a, const std::string &b, bool *changed) {
    if (a == b) {
        if (changed) *changed = false;
        return a;
    }
    std::map<std::string, std::string> merged;
    std::map<std::string, bool> seen_in_a;
    for (auto &kv : split_items(a)) merged[kv.first] = kv.second;
    for (auto &kv : split_items(b)) {
        auto it = merged.find(kv.first);
        if (it == merged.end())
            merged[kv.first] = kv.second;
        else
            it->second = merge_words(it->second, kv.second);
    }
    std::string out;
    for (auto &kv : merged) out += kv.first + "=" + kv.second + ";";
    out = cut(out, HISTORY_DETAILS_LIMIT);
    // The comparison is with the text of a, so a mere change of order also counts as a change.
    if (changed) *changed = out != a;
    return out;
}

std::string cat_history_switch_text(uint32_t flags) {
    std::string s;
    if (flags & DB_FLAG_NO_CHECKPOINT_RECORDS) s += "-f ";
    // This switch is listed when its flag is off, unlike the others.
    if (!(flags & DB_FLAG_FIRE_TRIGGERS)) s += "-gf ";
    if (flags & DB_FLAG_TRUNCATE_LOG) s += "-m ";
    if (flags & DB_FLAG_SWITCH_O) s += "-O ";
    // Turns the last blank into the item's end: "-f -m " becomes "-f -m;". With no switches the
    // text stays empty and no CL item is written.
    if (!s.empty()) s.back() = ';';
    return s;
}

// Fails without a platform, an architecture or, when a dbspace is asked for, its file name. Drive
// types, file size and disk space are optional and simply stay unset. A dbspace of -1 skips the
// file part.
bool cat_history_facts_current(Database *db, int32_t dbspace, a_history_facts *f) {
    f->version = SRV_PRODUCT_VERSION;
    char buf[256];
    os_system_name_long(buf, sizeof buf);
    f->platform = buf;
    os_build_processor(buf, sizeof buf);
    f->architecture = buf;
    if (f->platform.empty() || f->architecture.empty()) return false;
    dt_now_timestamp(&f->now);
    f->switches = cat_history_switch_text(db->Flags());
    if (db->DriveType(nullptr, buf, sizeof buf)) f->drive_type = buf;
    if (dbspace >= 0 && dbspace <= int32_t(HISTORY_LAST_DBSPACE)) {
        IDatabaseFile *file = fileset_find(db, uint32_t(dbspace));
        if (!file || !file->name()) return false;
        f->dbspace_file = file->name();
        if (db->DriveType(f->dbspace_file.c_str(), buf, sizeof buf)) f->dbspace_drive_type = buf;
        uint32_t high = 0, low = 0;
        // The size comes in two halves: high 1 and low 0 give 4294967296 bytes.
        if (fileset_file_bytes(db, uint32_t(dbspace), &high, &low))
            f->dbspace_size = std::to_string(uint64_t(high) << 32 | low);
        struct statvfs sv;
        if (statvfs(f->dbspace_file.c_str(), &sv) == 0) {
            f->has_space = true;
            f->space_total = uint64_t(sv.f_blocks) * sv.f_frsize;
            // f_bavail counts the blocks open to ordinary users, so space reserved for the
            // superuser is not reported as free.
            f->space_free = uint64_t(sv.f_bavail) * sv.f_frsize;
        }
    }
    return true;
}

// ---- the rows ----

bool HistoryRows::Load() {
    // A table with fewer columns than the code reads is refused before any cursor is opened, since
    // reading would ask for columns it does not have.
    rows.clear();
    if (!table_ || table_->column_count < HC_COUNT) return false;
    a_catalog_cursor *c = catcur_open_table(table_);
    if (!c) return false;
    while (catcur_fetch_next(c) == 1) {
        Entry e;
        read_history_row(c, &e.row);
        e.rid = catcur_current_rowid(c);
        rows.push_back(std::move(e));
    }
    catcur_free(c);
    // The fetch loop also ends on an error, so a pending error marks the list as incomplete.
    return !err_pending();
}

bool HistoryRows::Insert(const a_history_row &row) {
    a_catalog_cursor *c = catcur_create(table_, 0);
    set_history_row(c, row);
    const bool ok = catcur_insert_row(c, 0, 0) != 0 && !err_pending();
    catcur_free(c);
    // Read back, so that the new row's id is known to later steps.
    return ok && Load();
}

// Runs fn on a cursor standing on the entry's row; false when the row is
// not there any more or fn fails.
static bool on_row(TableDef *table, const a_row_id &rid, const std::function<bool(a_catalog_cursor *)> &fn) {
    a_catalog_cursor *c = catcur_open_table(table);
    if (!c) return false;
    bool ok = false;
    while (catcur_fetch_next(c) == 1)
        if (same_row(catcur_current_rowid(c), rid)) {
            ok = fn(c) && !err_pending();
            break;
        }
    catcur_free(c);
    return ok;
}

bool HistoryRows::Update(const Entry &entry, const a_history_row &row) {
    const a_row_id rid = entry.rid;
    if (!on_row(table_, rid, [&](a_catalog_cursor *c) {
            set_history_row(c, row);
            return catcur_update_row(c, 0, 0) != 0;
        }))
        return false;
    return Load();
}

bool HistoryRows::Delete(const Entry &entry) {
    // Copied because entry normally refers into rows: the erase below moves elements over it while
    // ids are still being compared.
    const a_row_id rid = entry.rid;
    if (!on_row(table_, rid, [](a_catalog_cursor *c) { return catcur_delete_row(c, 0, 0) != 0; })) return false;
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Entry &e) { return same_row(e.rid, rid); }),
               rows.end());
    return true;
}

// A null version or platform matches any value; the first match in load order wins. The pointer is
// into rows and lasts only until the list changes.
HistoryRows::Entry *HistoryRows::Find(const char *operation, const std::string *version, const std::string *platform) {
    for (Entry &e : rows)
        if (e.row.operation == operation && (!version || e.row.version == *version) &&
            (!platform || e.row.platform == *platform))
            return &e;
    return nullptr;
}

HistoryRows::Entry *HistoryRows::FindDbspace(const char *operation, int32_t dbspace) {
    for (Entry &e : rows)
        if (e.row.operation == operation && e.row.has_object_id && e.row.object_id == dbspace) return &e;
    return nullptr;
}

// ---- the entry points ----

int cat_add_history_to(Database *db, TableDef *table, const a_history_facts &facts, int kind, int32_t object_id,
                       const char *text) {
    // LAST_START, DTT and LAST_DTT cannot be asked for directly: Writer produces those rows itself
    // while handling HIST_START, HIST_DTT_SET and HIST_DTT_UNSET.
    if (!db || !table || db->IsReadOnly() || kind < 0 || kind >= HIST_KIND_COUNT || kind == HIST_LAST_START ||
        kind == HIST_DTT || kind == HIST_LAST_DTT)
        return 0;
    HistoryRows rows(table);
    if (!rows.Load()) return 0;
    Writer w{rows, facts, cut(facts.version, HISTORY_VERSION_LIMIT),
             cut(facts.platform + facts.architecture, HISTORY_PLATFORM_LIMIT), build_details(facts, kind, object_id, text)};
    bool ok;
    switch (kind) {
    case HIST_START:
        ok = w.start();
        break;
    case HIST_DTT_SET:
    case HIST_DTT_UNSET:
        ok = w.disk_model(kind, object_id);
        break;
    case HIST_DTT_REMOVE:
        ok = w.remove_disk_model(object_id);
        break;
    default:
        ok = w.other(kind);
        break;
    }
    return ok ? 1 : 0;
}

// Answers 1 when the event was recorded and 0 otherwise, without giving a reason.
int cat_add_history(int kind, int32_t object_id, const char *text) {
    Database *db = wrk_current_database();
    if (!db || db->IsReadOnly()) return 0;
    a_history_facts facts;
    // Only HIST_DTT_SET needs the facts of the dbspace file; for the other kinds a missing file
    // must not prevent the record.
    if (!cat_history_facts_current(db, kind == HIST_DTT_SET ? object_id : -1, &facts)) return 0;
    // The history never raises errors of its own: an error raised while the
    // table is opened or written is taken back.
    a_request_error_state saved;
    // There is no return between here and the restore, and none may be added, or the caller's
    // error state would be lost.
    req_save_error(&saved);
    int status = 0;
    TableDef *table = cat_open_table(db, &status, HISTORY_TABLE_ID, 0x20000, false, false);
    int written = table ? cat_add_history_to(db, table, facts, kind, object_id, text) : 0;
    if (table) table->Release();
    req_restore_error(&saved);
    return written;
}

// True when some START row names another processor class than the INIT row. A false answer is
// conclusive only with complete set; it stays unset when the table cannot be read, there is no
// INIT row or a class is unknown.
bool cat_history_other_architecture(TableDef *table, int *init_class, bool *complete) {
    *complete = false;
    HistoryRows rows(table);
    if (!rows.Load()) return false;
    HistoryRows::Entry *init = rows.Find(kKindNames[HIST_INIT], nullptr, nullptr);
    if (!init) return false;
    bool known = false;
    int cls = platform_arch_class(last_word(init->row.platform).c_str(), &known);
    // Handed out even when the class is not known; the caller has to look at complete as well.
    if (init_class) *init_class = cls;
    if (!known) return false;
    for (const HistoryRows::Entry &e : rows.rows) {
        if (e.row.operation != kKindNames[HIST_START]) continue;
        bool k = false;
        int c = platform_arch_class(last_word(e.row.platform).c_str(), &k);
        // An unknown class ends the search at once, even if a later row might have shown a
        // difference.
        if (!k) return false;
        if (c != cls) {
            *complete = true;
            return true;
        }
    }
    *complete = true;
    // Reached only when each START row had a known class equal to that of INIT, or when there were
    // no START rows.
    return false;
}
