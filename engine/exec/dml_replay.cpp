// The replay services over the table code (see dml_replay.h).
#include "engine/exec/dml_replay.h"

#include <atomic>
#include <map>
#include <memory>

#include "engine/catalog/catalog_load.h"
#include "engine/catalog/table_def.h"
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
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/table/row_scan.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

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

    bool Locate(const LogRowValues &match) override {
        a_request req;
        req.connection = c_;
        RequestScope scope(&req);
        DmlRowDecoder d(t_, owner());
        a_scan_definition def;
        def.table = t_;
        def.consumer = &d;
        def.flags = SCAN_SKIP_DELETED;
        def.isolation = 0;
        std::unique_ptr<df_RowScanValues> scan(row_scan_create(def));
        located_ = false;
        scan->Open();
        scan->Restart(1);
        for (;;) {
            d.Next();
            if (scan->Fetch(1) != SCAN_ROWS || !d.Full()) break;
            if (row_matches(*d.row, match)) {
                rid_ = d.current;
                located_ = true;
                break;
            }
        }
        scan->Close();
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
    void AfterCatalogChange(uint32_t) override {}
    void RefreshIdCounters() override {}
    // No statement is run at recovery: a statement record fails replay.
    int RunStatement(Connection *, const std::string &, const std::string &) override { return DML_ST_FAILED; }
    int CommitWork(Connection *c) override { return conn_commit_work(c); }
    int RollbackWork(Connection *c) override { return conn_rollback_work(c); }
    void SetReplayFlag(Connection *, bool) override {}

private:
    Database *db_;
    std::map<uint32_t, ReplayTable> tables_;
    std::map<const LogTable *, TableDef *> by_log_;
};

LogReplayServices *make_services(Database *db) { return dml_replay_services_new(db); }
void drop_services(LogReplayServices *s) { delete s; }

}  // namespace

LogReplayServices *dml_replay_services_new(Database *db) { return new DmlReplayServices(db); }

void dml_replay_install() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    recovery_set_default_services(make_services, drop_services);
}
