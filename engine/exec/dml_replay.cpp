// The replay services over the table code (see dml_replay.h).
#include "engine/exec/dml_replay.h"

#include <atomic>
#include <map>
#include <memory>

#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_stats.h"
#include "engine/exec/dml_index_rows.h"
#include "engine/exec/dml_redo.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_undo.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/commit.h"
#include "engine/log/log_key.h"
#include "engine/log/log_replay.h"
#include "engine/log/log_table.h"
#include "engine/log/recovery.h"
#include "engine/log/undo_log.h"
#include "engine/parser/parser.h"
#include "engine/parser/procedural_builders.h"
#include "engine/parser/statement_kinds.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/statement_front.h"
#include "engine/server/database.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/table/row_scan.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "utils/streams/ut_stream.h"

namespace {

// The definition, seen by the log, kept loaded while replay runs.
struct ReplayTable {
    TableDef *def = nullptr;
    std::unique_ptr<LogTable> log;
};

// A stored value equals the record's: NULL matches NULL, strings match
// byte for byte (a collation that folds case must not pick another row).
bool same_value(const dfv_Row &row, unsigned i, const LogValue &want) {
    if (row.IsNull(i) || want.is_null()) return row.IsNull(i) && want.is_null();
    return val_compare_binary(*row.ValuePtr(i), want.v) == VAL_EQUAL;
}

bool row_matches(const dfv_Row &row, const LogRowValues &match) {
    for (size_t i = 0; i < match.set.size(); ++i) {
        if (!match.set[i]) continue;
        if (i >= row.ColumnCount() || !same_value(row, unsigned(i), match.values[i])) return false;
    }
    return true;
}

// A change of the connection's transaction: its version, and a rollback
// log that records it.
bool begin_change(Connection *c) {
    Database *db = c ? c->database : nullptr;
    if (!db) return false;
    if (!c->transaction && db->version_manager)
        c->transaction = vm_begin_transaction(db->version_manager, c->number);
    if (!c->undo_log) undo_log_attach(c, db, fileset_find(db, 0), true);
    dml_install_undo_actions();
    return c->undo_log != nullptr;
}

class DmlReplayCursor final : public LogReplayCursor {
public:
    DmlReplayCursor(TableDef *t, Connection *c) : t_(t), c_(c) {
        heap_create(&heap_, HEAP_KIND_PLAIN);
        source_ = dml_typed_null_row(t, owner());
        w_ = dml_writer_create(owner(), t, c, nullptr, source_);
        dml_writer_prepare(w_, 1);
    }
    ~DmlReplayCursor() override {
        dml_writer_free(w_);
        delete source_;
        heap_destroy(&heap_);
    }
    DmlReplayCursor(const DmlReplayCursor &) = delete;
    DmlReplayCursor &operator=(const DmlReplayCursor &) = delete;

    // The row is looked up through the catalog cursor: by the log key's
    // index when the record names the row by its key, else by every value
    // of the image (the cursor then takes the best index for them, or
    // scans a table without one). The cursor compares under the columns'
    // collations; the row taken must also hold the record's values byte
    // for byte.
    bool Locate(const LogRowValues &match) override {
        a_request req;
        req.connection = c_;
        RequestScope scope(&req);
        located_ = false;
        a_catalog_cursor *cur = catcur_create(t_, 0);
        const size_t columns = source_->ColumnCount();
        for (size_t i = 0; i < match.set.size(); ++i) {
            if (!match.set[i]) continue;
            if (i >= columns) {
                catcur_free(cur);
                return false;
            }
            if (match.values[i].is_null())
                catcur_set_key_null(cur, uint32_t(i));
            else
                catcur_set_key_value(cur, uint32_t(i), match.values[i].v);
        }
        if (an_index *key = KeyIndexFor(match)) catcur_use_index(cur, key, 0);
        while (catcur_fetch_next(cur) == 1) {
            const dfv_RowValues *row = catcur_row_values(cur);
            if (row && row_matches(*row, match)) {
                rid_ = catcur_current_rowid(cur);
                located_ = true;
                break;
            }
        }
        catcur_free(cur);
        return located_;
    }

    int Insert(const LogRowValues &row) override {
        return Change(
            [&] {
                for (size_t i = 0; i < row.set.size() && i < source_->ColumnCount(); ++i)
                    if (row.set[i]) set_value(unsigned(i), row.values[i]);
                return true;
            },
            [&] {
                a_row_id rid{0, 0, ROW_NO_SLOT};
                return dml_insert(w_, &rid, 1, 1, 0, 0, nullptr, nullptr);
            });
    }

    int Update(const std::vector<LogColumnChange> &changes) override {
        if (!located_) return DML_ST_NOT_FOUND;
        return Change(
            [&] {
                for (const LogColumnChange &ch : changes) {
                    if (ch.position >= source_->ColumnCount()) return false;
                    set_value(ch.position, ch.value);
                }
                return true;
            },
            [&] { return dml_update(w_, rid_, 1, 1, 0, 0, nullptr); });
    }

    int Delete() override {
        if (!located_) return DML_ST_NOT_FOUND;
        located_ = false;
        return Change([] { return true; }, [&] { return dml_delete(w_, rid_, 1, 1, 0, 0, nullptr); });
    }

private:
    const void *owner() const { return reinterpret_cast<const void *>(heap_); }
    // The unique index the log key stands for, when the record gives
    // exactly the key's columns; none for a row named by its image.
    an_index *KeyIndexFor(const LogRowValues &match) const {
        const LogTableState &s = t_->log_state;
        if (!s.has_key || s.full_row) return nullptr;
        std::vector<bool> key(match.set.size(), false);
        for (uint16_t p : s.key_columns) {
            if (p >= key.size()) return nullptr;
            key[p] = true;
        }
        for (size_t i = 0; i < match.set.size(); ++i)
            if (bool(match.set[i]) != key[i]) return nullptr;
        for (an_index_ref *ref = t_->indexes; ref != nullptr; ref = ref->next) {
            an_index *d = ref->first;
            if (d == nullptr || ref->is_virtual() || !((ref->flags & INDEX_REF_UNIQUE) || d->is_unique())) continue;
            if (d->columns.size() != s.key_columns.size()) continue;
            bool same = true;
            for (size_t k = 0; k < d->columns.size() && same; ++k)
                same = d->columns[k].column != nullptr && d->columns[k].column->column_number() == s.key_columns[k];
            if (same) return d;
        }
        return nullptr;
    }
    void set_value(unsigned i, const LogValue &v) {
        if (v.is_null())
            dml_set_typed_null(source_, i, source_->ColumnDomain(i));
        else
            source_->SetValue(i, v.v);
    }
    // One row change on the connection: a request current for its errors,
    // the transaction begun, the new values filled; 715 or the failure.
    template <typename Fill, typename Write>
    int Change(Fill fill, Write write) {
        a_request req;
        req.connection = c_;
        RequestScope scope(&req);
        if (!begin_change(c_)) return DML_ST_FAILED;
        dml_undefine_all(source_);
        if (!fill()) return DML_ST_FAILED;
        dml_reset_rows(w_);
        return answer(write());
    }
    // 715, or the failed row's error (534 when none was raised).
    static int answer(int done) {
        if (done == 1) return LOG_REPLAY_OK;
        const int entry = err_pending() ? err_current_index() : int(DML_ST_FAILED);
        return entry == LOG_REPLAY_OK ? int(DML_ST_FAILED) : entry;
    }

    TableDef *t_;
    Connection *c_;
    uintptr_t heap_ = 0;
    dfv_RowValues *source_ = nullptr;
    DMLRowWriter *w_ = nullptr;
    a_row_id rid_{0, 0, ROW_NO_SLOT};
    bool located_ = false;
};

class DmlReplayServices final : public LogReplayServices {
public:
    explicit DmlReplayServices(Database *db) : db_(db) {}
    ~DmlReplayServices() override {
        for (auto &t : tables_)
            if (t.second.def) t.second.def->Release();
    }
    DmlReplayServices(const DmlReplayServices &) = delete;
    DmlReplayServices &operator=(const DmlReplayServices &) = delete;

    LogTable *FindTable(uint32_t table_id) override {
        auto at = tables_.find(table_id);
        if (at != tables_.end()) return at->second.log.get();
        TableDef *def = cat_find_table(db_, table_id, 0x20000, true, false);
        if (!def) return nullptr;
        // The log key is one of its unique indexes: they are loaded before
        // it is chosen, as the writer had them when it chose.
        if (!cat_table_ensure_indexes_loaded(def)) {
            def->Release();
            return nullptr;
        }
        ReplayTable &t = tables_[table_id];
        t.def = def;
        t.log.reset(dml_log_table_new(def));
        by_log_[t.log.get()] = def;
        // The reader reads row keys by the table's log key: it is chosen
        // before the first record of the table is read.
        EnsureLogKey(t.log.get());
        return t.log.get();
    }
    LogReplayCursor *OpenTableCursor(LogTable *t) override {
        auto at = by_log_.find(t);
        if (at == by_log_.end()) return nullptr;
        // A table whose indexes cannot be loaded is not written: its index
        // entries would be left behind.
        if (!cat_table_ensure_indexes_loaded(at->second)) return nullptr;
        WorkerContext *w = wrk_current();
        Connection *c = w ? w->connection : conn_current();
        if (!c) return nullptr;
        return new DmlReplayCursor(at->second, c);
    }
    void CloseTableCursor(LogReplayCursor *cursor) override { delete cursor; }
    // A catalog table's row was replayed: the dbspace objects the catalog
    // services handed out are built again from ISYSFILE when next asked
    // for, and once a user table was loaded since the last such change,
    // the loaded user definitions are read again from the catalog when
    // next used (the change may have been the table's own).
    void AfterCatalogChange(uint32_t table_id) override {
        if (!cat_is_system_table_id(table_id)) return;
        if (ORVACatalogSupport *services = cat_catalog_services(db_)) services->ReleaseDbspaces();
        if (!(db_->catalog.state_bits & CAT_STATE_USER_TABLES)) return;
        db_->catalog.state_bits &= ~CAT_STATE_USER_TABLES;
        DiscardUserDefinitions();
    }
    void RefreshIdCounters() override {
        a_request req;
        req.connection = conn_current();
        RequestScope scope(&req);
        cat_refresh_id_counter(&db_->catalog.id_counters, db_, ID_COUNTER_TABLE);
        cat_refresh_id_counter(&db_->catalog.id_counters, db_, ID_COUNTER_OBJECT);
    }
    int RunStatement(Connection *c, const std::string &user, const std::string &text) override;
    std::string StatementFailure() const override { return failure_; }
    int CommitWork(Connection *c) override { return conn_commit_work(c); }
    int RollbackWork(Connection *c) override { return conn_rollback_work(c); }
    void SetReplayFlag(Connection *c, bool on) override {
        if (c) c->replay_flag = on;
    }

private:
    void DiscardUserDefinitions();
    int RunList(Connection *c, const pa_Statement *list, const std::string &text);

    Database *db_;
    std::map<uint32_t, ReplayTable> tables_;
    std::map<const LogTable *, TableDef *> by_log_;
    std::string failure_;
};

// The definitions replay holds of user tables go first; then every loaded
// definition of a permanent user table is discarded, except one whose
// storage counts changed since it was loaded (its pages and rows live in
// the loaded definition only until a checkpoint saves them: reading it
// again from its ISYSTAB row would lose them).
void DmlReplayServices::DiscardUserDefinitions() {
    for (auto at = tables_.begin(); at != tables_.end();) {
        if (cat_is_system_table_id(at->first)) {
            ++at;
            continue;
        }
        by_log_.erase(at->second.log.get());
        if (at->second.def) at->second.def->Release();
        at = tables_.erase(at);
    }
    std::vector<TableDef *> loaded;
    TableIterNoLock walk(db_);
    for (TableDef *d = walk.First(); d != nullptr; d = walk.Next()) {
        if (cat_is_system_table_id(d->table_id) || d->table_type == TABLE_TYPE_GLOBAL_TEMPORARY ||
            d->table_type == TABLE_TYPE_LOCAL_TEMPORARY || cat_table_needs_saving(d, true))
            continue;
        d->AddRef();
        loaded.push_back(d);
    }
    for (TableDef *d : loaded) {
        cat_table_discard(d, true);
        d->Release();
    }
}

namespace {

// "CREATE TABLE" for a text that begins "create table t (...": the words a
// refusal names the statement by (a collected DDL text's BEGIN passed over).
std::string leading_words(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i <= text.size() && words.size() < 3; ++i) {
        const char ch = i < text.size() ? text[i] : ' ';
        if (isalpha(static_cast<unsigned char>(ch)) || ch == '_') {
            word += char(toupper(static_cast<unsigned char>(ch)));
            continue;
        }
        if (!word.empty()) words.push_back(word);
        word.clear();
        if (!isspace(static_cast<unsigned char>(ch))) break;
    }
    if (!words.empty() && words[0] == "BEGIN") words.erase(words.begin());
    while (words.size() > 2) words.pop_back();
    std::string out;
    for (const std::string &w : words) out += (out.empty() ? "" : " ") + w;
    return out.empty() ? std::string("such a") : out;
}

}  // namespace

// Runs the statements of a list in turn: the ones a transaction's end
// makes (COMMIT, ROLLBACK), empty ones and compound statements of those.
// Any other kind cannot be run here yet: its refusal names it, and
// recovery stops on it rather than pass over what it did.
int DmlReplayServices::RunList(Connection *c, const pa_Statement *list, const std::string &text) {
    for (const pa_Statement *st = list; st != nullptr; st = st->next) {
        int status = LOG_REPLAY_OK;
        switch (st->kind) {
            case PA_KIND_EMPTY:
                break;
            case PA_KIND_COMMIT:
                status = conn_commit_work(c);
                break;
            case PA_KIND_ROLLBACK:
                status = conn_rollback_work(c);
                break;
            case PA_KIND_COMPOUND: {
                const auto *block = static_cast<const pa_Compound *>(st->record);
                if (block != nullptr && block->declarations == nullptr && block->handlers == nullptr) {
                    status = RunList(c, block->statements, text);
                    break;
                }
                failure_ = "a compound statement with declarations or handlers cannot be run during recovery yet";
                return DML_ST_FAILED;
            }
            default:
                failure_ = "a " + leading_words(text) + " statement (kind " + std::to_string(st->kind) +
                           ") cannot be run during recovery yet";
                return DML_ST_FAILED;
        }
        if (status != LOG_REPLAY_OK) {
            if (failure_.empty()) failure_ = "its transaction's end failed with " + std::to_string(status);
            return status;
        }
    }
    return LOG_REPLAY_OK;
}

// The statement runs on the connection as the user who ran it (the
// connection's own user put back afterwards); a user the catalog does not
// have answers 716, a text that does not parse its syntax error.
int DmlReplayServices::RunStatement(Connection *c, const std::string &user, const std::string &text) {
    failure_.clear();
    if (!c) return DML_ST_FAILED;
    a_request req;
    req.connection = c;
    RequestScope scope(&req);
    int32_t user_id = -1;
    ORVACatalogSupport *services = cat_catalog_services(db_);
    if (!services || !services->FindUserByName(user.c_str(), &user_id)) {
        err_clear();
        return LOG_REPLAY_NO_USER;
    }
    const std::string was_user = c->user;
    const int32_t was_id = c->user_id;
    c->user = user;
    c->user_id = user_id;
    // The logged text is read one fixed way, with the options of stored
    // texts, whatever the connection has set now.
    pa_ParseStatus parsed;
    a_parsed_statement *p = ps_parse_statement_ex(c, text.data(), text.size(), PS_MODE_STATEMENT, nullptr,
                                                  PS_DIALECT_ANY, PS_PARSE_STORED | PS_PARSE_NO_RAISE, &parsed);
    int status;
    if (p == nullptr) {
        failure_ = std::string("it does not parse: ") + parsed.text;
        status = DML_ST_FAILED;
    } else {
        status = RunList(c, p->root, text);
    }
    ps_parse_free(p);
    if (was_id >= 0 || !was_user.empty()) {
        c->user = was_user;
        c->user_id = was_id;
    }
    err_clear();
    return status;
}

LogReplayServices *make_services(Database *db) { return dml_replay_services_new(db); }
void drop_services(LogReplayServices *s) { delete s; }

}  // namespace

LogReplayServices *dml_replay_services_new(Database *db) { return new DmlReplayServices(db); }

void dml_replay_install() {
    // Recovery undoes through the table code from its first record on (a
    // rollback to a savepoint, a rollback or a commit of a recovered
    // transaction, the rollback logs open at the checkpoint), and the trees
    // it changes read long keys from their rows: all of it is in place
    // before anything is replayed, not only once a writer was made.
    dml_install_undo_actions();
    dml_install_index_rows();
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    recovery_set_default_services(make_services, drop_services);
}
