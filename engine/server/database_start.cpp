// The database start and stop: the start request, Database::Start in its
// order, Database::Stop, and the clear-new-pages flag.
#include "engine/server/database_start.h"
#include "engine/server/server.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/build/dfe_expression_text.h"
#include "engine/machine/dfm_compile.h"
#include "engine/procs/proc_frames.h"
#include "engine/procs/proc_references.h"
#include "engine/procs/proc_variables.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/global_variables.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/article_rows.h"
#include "engine/catalog/catalog_users.h"
#include "engine/catalog/db_history.h"
#include "engine/catalog/file_governor.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/unparse_owners.h"
#include "engine/exec/dml_replay.h"
#include "engine/log/auto_checkpoint.h"
#include "engine/log/backup_scratch.h"
#include "engine/ddl/catalog_init.h"
#include "engine/ddl/new_catalog.h"
#include "engine/ddl/user_login.h"
#include "engine/diag/audit.h"
#include "engine/log/checkpoint.h"
#include "engine/log/mirror_arbiter.h"
#include "engine/log/mirror_manager.h"
#include "engine/log/recovery.h"
#include "engine/log/redo_log.h"
#include "engine/log/table_counters.h"
#include "engine/log/undo_log.h"
#include "engine/request/conn_services.h"
#include "engine/request/connection.h"
#include "engine/request/internal_item.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/statement_semantics.h"
#include "engine/server/database.h"
#include "engine/server/page_cleaning.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_flush.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/fileset.h"
#include "engine/stats/cost_model.h"
#include "engine/values/value.h"
#include "engine/server/database_cost_model.h"
#include "engine/store/header_settings.h"
#include "engine/store/heap.h"
#include "engine/table/row_ops.h"
#include "engine/table/table_layout_pages.h"
#include "engine/txn/db_cleaner.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/xml/xml_text.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/deferral.h"
#include "utils/config/os_env.h"
#include "utils/unix/os_file.h"
#include "utils/unix/os_wrappers.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::atomic<bool> g_clear_new_pages{false};
// One start or stop at a time decides about names and files.
std::mutex g_start_lock;

// A discarded definition's counters are written as the checkpoint writes
// them.
bool save_table_counters(TableDef *def) { return SaveTableCounters(def, false, false); }
const a_catalog_seams kDefaultSeams{table_layout_make, cat_table_load, nullptr, save_table_counters};
std::atomic<const a_catalog_seams *> g_seams{&kDefaultSeams};

// A request run on a worker whose caller waits for its status.
class WaitedItem final : public RQInternalBaseItem {
public:
    struct State {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        int status = DB_START_FAILED;
    };
    WaitedItem(std::function<int()> work, std::shared_ptr<State> state)
        : work_(std::move(work)), state_(std::move(state)) {}
    void Execute() override { result_ = work_(); }
    void Done() override {
        std::shared_ptr<State> s = state_;  // the item may go once done is seen
        int status = result_;
        {
            std::lock_guard<std::mutex> hold(s->lock);
            s->status = status;
            s->done = true;
        }
        s->done_cv.notify_all();
    }
    const char *Name() override { return "database start"; }

private:
    std::function<int()> work_;
    std::shared_ptr<State> state_;
    int result_ = DB_START_FAILED;
};

int run_on_worker(std::function<int()> work) {
    auto state = std::make_shared<WaitedItem::State>();
    auto *item = new WaitedItem(std::move(work), state);
    tsk_queue_deferred_call(item);
    std::unique_lock<std::mutex> hold(state->lock);
    state->done_cv.wait(hold, [&] { return state->done; });
    int status = state->status;
    hold.unlock();
    // Done was the run's last touch of the item.
    delete item;
    return status;
}

std::string base_name_of(const char *file) {
    const char *slash = strrchr(file, '/');
    std::string base = slash ? slash + 1 : file;
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return base;
}

std::string directory_of(const std::string &file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : file.substr(0, slash);
}

void say(const char *text) {
    if (!srv_messages_suppressed()) msg_print(text);
}

// Why a start failed, by database, for the start's caller (start_round):
// kept from the refusal until the caller takes it. Not kept on the thread:
// in fiber mode the start's worker is a fiber that each wait may resume on
// another soak thread, so a thread-local text written before a wait is not
// the one read after it; and the compiler keeps a thread-local's address
// in a register across the call that waited, so its first use on the new
// thread built the text in the old thread's storage and left the new
// thread's marked built but empty (the next start there wrote through a
// null pointer).
std::mutex g_refusals_lock;
std::map<const Database *, std::string> g_refusals;

void refusal_keep(const Database *db, const std::string &text) {
    std::lock_guard<std::mutex> hold(g_refusals_lock);
    g_refusals[db] = text;
}

// The refusal kept for db (empty when none), no longer kept.
std::string refusal_take(const Database *db) {
    std::lock_guard<std::mutex> hold(g_refusals_lock);
    auto it = g_refusals.find(db);
    if (it == g_refusals.end()) return std::string();
    std::string text = std::move(it->second);
    g_refusals.erase(it);
    return text;
}

// Fails db's start: the status with its text (682 takes "file: reason").
int refuse(const Database *db, int status, const std::string &text) {
    refusal_keep(db, text);
    if (status == DB_START_FILE_UNUSABLE)
        req_set_error_str(status, text.c_str(), nullptr);
    else
        err_raise1(status, text.c_str());
    std::string line = "Cannot start the database: " + text;
    say(line.c_str());
    return status;
}

// The start of a file whose log holds changes after the file's last
// checkpoint while the file says it was stopped cleanly.
int refuse_older_than_log(const Database *db, const std::string &log_name) {
    return refuse(db, DB_START_FILE_UNUSABLE, log_name +
                                              ": the transaction log holds changes after the last checkpoint of the "
                                              "database file, which was stopped cleanly: the log does not belong "
                                              "to the file as it is");
}

// Why a database file did not open: a lock held by another process means
// another server has the database running.
std::string open_refusal(const char *file, OSStatus st) {
    const int e = os_status_to_errno(st.kind, st.code);
    if (e == EAGAIN) return std::string(file) + ": in use by another server";
    return std::string(file) + ": " + (e > 0 ? strerror(e) : "cannot be opened");
}

}  // namespace

bool srv_clear_new_pages() { return g_clear_new_pages.load(); }

void db_set_catalog_seams(const a_catalog_seams *seams) { g_seams.store(seams ? seams : &kDefaultSeams); }

int Database::ReadHeader(const DbStartSwitches &sw, bool creating) {
    OSFile f;
    osf_init_named(&f, FileName());
    // Without blocking: a FIFO (or a device) given as the file must be
    // refused at once, not wait in open() for a writer.
    OSStatus st = osf_open(&f, O_RDONLY | O_NONBLOCK, OSF_SHARE_WRITE, 0, 0, OSF_OPT_WRITEBACK, nullptr);
    if (osf_failed(st)) {
        osf_free(&f);
        return refuse(this, DB_START_FILE_UNUSABLE, open_refusal(FileName(), st));
    }
    OSFileStat kind;
    if (os_fstat(f.fd, &kind) != 0 || (kind.mode & S_IFMT) != S_IFREG) {
        osf_close(&f);
        osf_free(&f);
        return refuse(this, DB_START_FILE_UNUSABLE, std::string(FileName()) + ": not a regular file");
    }
    DbFileHeader h;
    uint32_t done = 0;
    st = osf_read_blocks(&f, &h, HDR_SIZE, 0, HDR_SIZE, &done);
    osf_close(&f);
    osf_free(&f);
    if (osf_failed(st) || done < HDR_SIZE)
        return refuse(this, DB_START_FILE_UNUSABLE, std::string(FileName()) + ": too short for a database file header");
    hdr_clear_settings(&header_settings);
    int rc = hdr_check_file(nullptr, &h, 0, creating);
    if (rc == 0) rc = hdr_open(&header_settings, &h, sw.key.empty() ? nullptr : sw.key.c_str());
    if (rc != 0)
        return refuse(this, DB_START_FILE_UNUSABLE,
                      std::string(FileName()) + (rc == HDR_ERR_WRONG_KEY || rc == HDR_ERR_NO_KEY
                                                     ? ": the encryption key is missing or wrong"
                                                     : ": not a database file, or its header is damaged"));
    clean_shutdown = creating || h.dbspace_open[0] == 0;
    log_marked_in_use = !creating && h.dbspace_open[DBFILE_DBSPACE_LOG] != 0;
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&h);
    header_log_page = uint32_t(raw[32]) | uint32_t(raw[33]) << 8 | uint32_t(raw[34]) << 16 | uint32_t(raw[35]) << 24;
    header_log_offset = uint16_t(raw[36] | raw[37] << 8);
    collation.assign(h.collation, strnlen(h.collation, sizeof h.collation));
    charset.assign(h.charset, strnlen(h.charset, sizeof h.charset));
    collation2.assign(h.collation2, strnlen(h.collation2, sizeof h.collation2));
    charset2.assign(h.charset2, strnlen(h.charset2, sizeof h.charset2));
    return DB_START_OK;
}

int Database::Start(const DbStartSwitches &sw, bool creating_file) {
    start_switches = sw;
    WorkerContext *w = wrk_current();
    const uint32_t saved_flags = w->flags;
    w->flags |= WRK_FLAG_STARTING_DATABASE;
    int status = StartSteps(sw, creating_file);
    w->flags = saved_flags;
    // The new DBA password is in the catalog as its hash: the text goes.
    explicit_bzero(start_switches.dba_password.data(), start_switches.dba_password.size());
    start_switches.dba_password.clear();
    return status;
}

int Database::StartSteps(const DbStartSwitches &sw, bool creating_file) {
    // 0. The cost model, before any database file object.
    if (cost_model == nullptr)
        if (a_cost_model_factory make = db_cost_model_factory()) cost_model = make(this);
    // 1. The header.
    if (int st = ReadHeader(sw, creating_file); st != DB_START_OK) return st;
    settings = &header_settings;
    creating = being_created = creating_file;
    const char *tmp = getenv("OVTMP");
    if (!tmp || !*tmp) tmp = getenv("TMPDIR");
    temp_directory = tmp && *tmp ? tmp : "/tmp";
    SetReadOnly(sw.read_only);
    SetFlags(sw.flags, 0);

    // 1b. After a clean stop the log may hold nothing but log starts after
    // the position of the file's last checkpoint: one that holds more is
    // newer than the file (a file put back from an older copy beside its
    // later log). The start is refused before anything is written, so the
    // file and the log stay as they are. (The log's run at step 7 checks
    // the same on the log it opens.)
    const bool with_log = !sw.log_name.empty() && !sw.read_only;
    if (mirror_manager && !with_log)
        return refuse(this, DB_START_FAILED, "a mirrored database needs its transaction log, writable");
    bool recovery_needed = !clean_shutdown || (with_log && log_marked_in_use);
    if (with_log && !creating_file && !recovery_needed &&
        recovery_log_holds_changes(this, sw.log_name.c_str(), directory_of(FileName()).c_str(), header_log_page,
                                   header_log_offset)) {
        // A mirrored database's log holds the pages its primary sent after
        // the file's last checkpoint: they are replayed, not refused.
        if (!mirror_manager) return refuse_older_than_log(this, sw.log_name);
        recovery_needed = true;
    }

    // 2. The file set and the store.
    OSStatus st = fileset_open_main(this, FileName());
    if (osf_failed(st)) {
        const int e = os_status_to_errno(st.kind, st.code);
        return refuse(this, DB_START_FILE_UNUSABLE, e > 0 ? open_refusal(FileName(), st)
                                                    : std::string(FileName()) + ": damaged, or its checkpoint log is");
    }
    files_open = true;
    if (checkpoint_log) {
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        checkpoint_log->FinishRecovery();
        wrk_end_exclusive(w);
        if (failed) return refuse(this, DB_START_FILE_UNUSABLE, std::string(FileName()) + ": its recovery failed");
    }
    if (!BindStore(0, 0)) return refuse(this, DB_START_FAILED, "the page store refused the database");

    // 3. Geometry, heaps, the capability words and the clear-new-pages flag.
    SetPageSize(header_settings.page_size, header_settings.checksums_on != 0);
    // The header's words: marking the capabilities adds to them and writes
    // all four back, so a bit the file had is never lost.
    memcpy(capabilities, header_settings.capabilities, sizeof capabilities);
    largest_heap_piece = page_size - 8 - 68;
    heap_set_db_max_piece(largest_heap_piece);
    heap_set_db_max_piece_source(wrk_current_database_heap_piece);
    if (header_settings.encryption_kind == HDR_ENCRYPT_TABLES) g_clear_new_pages.store(true);
    // The files' cleanable-page sets as the last checkpoint saved them (the
    // pages are at that checkpoint now); recovery notes what it defers.
    db_install_page_cleaning(this);

    // 4. Transactions.
    SetUpTransactions();
    vm_set_running(version_manager);
    vm_snapshots_on(version_manager);
    if (!wrk_attach_database(this, 1u << DB_STATE_STARTING)) return refuse(this, DB_START_FAILED, "no worker for the start");
    attached = true;

    // 5. The catalog start.
    cat_set_seams(this, g_seams.load());
    if (!utility && !StartCatalog()) return refuse(this, DB_START_FAILED, "the catalog could not be started");
    // The catalog services, and the database's key for the remote passwords
    // its catalog keeps sealed (a database without encryption has none).
    if (header_settings.encryption_kind != HDR_ENCRYPT_NONE && !sw.key.empty())
        cat_services_start(this, reinterpret_cast<const uint8_t *>(sw.key.data()), sw.key.size());
    else
        cat_services_start(this, nullptr, 0);
    // Table names of statements resolve through the statement name resolver
    // (the catalog services' resolve_table hook).
    sem_install_name_resolver(this);
    if (cost_model) cost_model->OnDatabaseStarted();

    // 6. The rollback logs of the transactions open at the last checkpoint.
    // Until the connections recovery makes are gone, undo runs as recovery's.
    // Recovery is needed after an unclean stop, and also when only the log
    // was left in use (the header says dbspace 0 was closed at the last
    // checkpoint, and the log took records after it).
    RecoveryRunningMark recovering(this, recovery_needed);
    dml_replay_install();
    // A database with a transaction log records its changes in rollback
    // logs from here on: what replay redoes goes into the logs attached
    // below (or new ones), so that work no commit ended can be undone.
    if (!sw.log_name.empty() && !sw.read_only) SetFlags(DB_FLAG_RECORDS_CHANGES, 0);
    if (recovery_needed) {
        char text[MSG_TEXT_SIZE];
        snprintf(text, sizeof text, "Database \"%s\" was not stopped cleanly: recovering it", Name());
        say(text);
        if (!UndoLog::AttachAfterCrash(this)) return refuse(this, DB_START_FAILED, "its rollback logs could not be read");
    }

    // 7. The transaction log.
    RedoLog *redo = static_cast<RedoLog *>(logs.redo_log);
    if (!redo) logs.redo_log = redo = new RedoLog(this);
    redo->set_checkpoint_gate(&checkpoint_gate);
    if (with_log) {
        logs.log_name = sw.log_name;
        logs.mirror_name = sw.mirror_name;
        std::string dir = directory_of(FileName());
        const char *mirror = sw.mirror_name.empty() ? nullptr : sw.mirror_name.c_str();
        st = redo->Open(sw.log_name.c_str(), mirror, O_RDWR | O_CREAT, true, dir.c_str());
        if (osf_failed(st))
            return refuse(this, DB_START_FILE_UNUSABLE, sw.log_name + ": the transaction log cannot be opened");
        if (!creating_file) {
            // After an unclean stop every change logged after the last
            // checkpoint is redone, the log's torn end is cut off and the
            // writer resumes after the last complete record. After a clean
            // one the log is only checked: nothing but log starts may
            // follow the recorded position, else the log is newer than the
            // file (a file put back from an older copy beside its later
            // log) and the start is refused with both left as they are.
            std::string why;
            switch (recovery_replay_log(this, redo, recovery_needed, &why)) {
                case RECOVERY_REPLAYED:
                    break;
                case RECOVERY_LOG_NOT_CHECKED:
                    return refuse_older_than_log(this, sw.log_name);
                case RECOVERY_FAILED:
                    return refuse(this, DB_START_FAILED,
                                  sw.log_name + ": the transaction log could not be replayed: " + why);
            }
            // A log that held nothing to stay open for was closed by the
            // replay: it is opened again to write at the recorded position.
            if (!redo->is_open()) {
                st = redo->Open(sw.log_name.c_str(), mirror, O_RDWR, false, dir.c_str());
                if (osf_failed(st))
                    return refuse(this, DB_START_FILE_UNUSABLE, sw.log_name + ": the transaction log cannot be opened");
            }
        }
        SetFlags(DB_FLAG_LOG_APPENDING, 0);
        if (mirror_manager) {
            if (int role = DecideMirrorRole(redo); role != DB_START_OK) return role;
        }
    }

    // 8. Connections that recovery made go; their changes are rolled back.
    DisconnectOthers(nullptr);
    if (!connlist_of_db(this, false).empty())
        return refuse(this, DB_START_FAILED, "the changes of transactions open at the crash could not be rolled back");
    recovering.Clear();

    // 9. The history entry and the checkpoint before users.
    Connection *c = conn_create_internal(2);
    if (!c) return refuse(this, DB_START_FAILED, "no connection for the start");
    WorkerContext *w = wrk_current();
    Connection *previous = wrk_bind_connection(w, c);
    if (creating_file && store) store->MarkDatabaseComplete(this);
    if (!IsReadOnly()) {
        c->transaction = vm_begin_transaction(version_manager, c->number);
        if (creating_file && !utility && (!ddl_write_catalog_self_rows(this) || !ddl_create_catalog_tables(this))) {
            vm_commit_transaction(version_manager, c->transaction);
            c->transaction = nullptr;
            locks_end_transaction(&c->lock_state);
            wrk_bind_connection(w, previous);
            Connection::Drop(c);
            return refuse(this, DB_START_FAILED, "the rows of the new catalog could not be written");
        }
        if (creating_file) cat_add_history(HIST_INIT, -1, nullptr);
        history_written = cat_add_history(HIST_START, -1, nullptr) == 1;
        vm_commit_transaction(version_manager, c->transaction);
        c->transaction = nullptr;
        locks_end_transaction(&c->lock_state);
    }
    int ck = db_checkpoint(1, 0, 0, 1);
    wrk_bind_connection(w, previous);
    Connection::Drop(c);
    if (ck != CKPT_DONE || !last_checkpoint_ok) return refuse(this, DB_START_FAILED, "the first checkpoint failed");

    // 10. Open to users, with automatic checkpoints from now on. A database
    // whose DBA still has the default password says so.
    if (!creating_file && !utility && *srv_dba_default_password() &&
        usr_password_is(this, "DBA", srv_dba_default_password())) {
        std::string line = std::string("Database \"") + Name() + "\": the DBA user still has the default password; change it";
        say(line.c_str());
    }
    filegov_start(this);
    being_created = false;
    creating = false;
    SetState(DB_STATE_RUNNING);
    auto_checkpoint_start(this);
    dbc_start(this);
    wrk_detach_database();
    attached = false;
    return DB_START_OK;
}

bool Database::StartCatalog() { return cat_catalog_start(this) == 1; }

// 7b. A mirrored database's role, with its own log replayed and open: see
// database_start.h. DB_START_OK as primary; DB_START_TOOK_OVER when this
// server followed as mirror and then took over (the log is let go by the
// manager: the caller starts the database again); a refusal otherwise.
int Database::DecideMirrorRole(RedoLog *redo) {
    MirrorManager *m = mirror_manager;
    m->AttachLog(redo);
    redo->set_mirror(m, this);
    if (m->Role() == LOG_MIRROR_PRIMARY) return DB_START_OK;
    const int role = m->DecideRole(0, 0);
    if (role == LOG_MIRROR_PRIMARY) return DB_START_OK;
    if (role != LOG_MIRROR_MIRROR)
        return refuse(this, DB_START_FAILED, "the server stops while it decides its mirroring role");
    // As the mirror: the primary's pages are stored until this server takes
    // over or stops following.
    const int end = m->Follow();
    redo->set_mirror(nullptr, nullptr);
    m->AttachLog(nullptr);
    if (end == 0) return DB_START_TOOK_OVER;
    return refuse(this, DB_START_FAILED, "as the mirror it stopped following its primary");
}

void Database::Abandon() {
    auto_checkpoint_stop(this);
    // The connections the start made (recovery's) go with it, their
    // changes not undone: nothing of a refused start is kept, and the next
    // start recovers from the same checkpoint and finds their numbers free.
    for (Connection *c : connlist_of_db(this, true)) Connection::Drop(c, 7);
    if (attached) {
        wrk_detach_database();
        attached = false;
    }
    SetState(DB_STATE_STOPPING);
    // A mirror manager lent to the start lets go of this start's log (the
    // caller keeps it for the next start, or deletes it).
    if (RedoLog *redo = static_cast<RedoLog *>(logs.redo_log)) {
        if (mirror_manager) {
            redo->set_mirror(nullptr, nullptr);
            mirror_manager->AttachLog(nullptr);
        }
        redo->CloseFiles(false, true);
    }
    filegov_stop(this);
    cat_services_stop(this);
    dbc_stop(this);
    cat_table_unpin_all(this);
    TearDownTransactions();
    if (files_open) {
        unclean_close_allowed = true;
        fileset_close_all(this);
    }
    fileset_free_all(this);
    files_open = false;
}

int Database::Stop(int, int) {
    if (State() != DB_STATE_RUNNING) return DB_START_FAILED;
    SetState(DB_STATE_STOP_ASKED);
    if (cost_model) {
        cost_model->OnDatabaseStopping();
        cost_model->StopStatisticsFlush();
    }
    auto_checkpoint_stop(this);
    // No purge of row versions attaches once the stop is asked; one that
    // attached before ends before the stop's worker drops the versions
    // (the purge gives copies back outside any lock the drop could take).
    while (__atomic_load_n(&versions.references, __ATOMIC_SEQ_CST) > 0) tsk_sleep_ms(1);
    Database *self = this;
    int status = run_on_worker([self]() -> int {
        if (!wrk_attach_database(self, 1u << DB_STATE_STOP_ASKED)) return DB_START_FAILED;
        self->DisconnectOthers(nullptr);
        self->DropRowVersions();
        Connection *c = conn_create_internal(2);
        int result = DB_START_FAILED;
        if (c) {
            WorkerContext *w = wrk_current();
            Connection *previous = wrk_bind_connection(w, c);
            // The final checkpoint, then the log closed; a header the close
            // changed reaches the file with one more file checkpoint.
            int ck = db_checkpoint(1, 0, 0, 1);
            bool ok = ck == CKPT_DONE && self->last_checkpoint_ok;
            if (RedoLog *redo = static_cast<RedoLog *>(self->logs.redo_log)) {
                if (self->Flags() & DB_FLAG_LOG_APPENDING) {
                    if (self->Flags() & DB_FLAG_CHECKPOINT_NOTICES) {
                        // A database that truncates its log closes it as
                        // its checkpoints restart it.
                        std::vector<Connection *> all = connlist_of_db(self, true);
                        redo->RestartInPlace(c, false, LogConnections{all.data(), uint32_t(all.size())});
                    } else {
                        redo->Close(true);
                    }
                }
                self->SetFlags(0, DB_FLAG_LOG_APPENDING);
                if (ok) ok = db_checkpoint(1, 0, 0, 1) == CKPT_DONE && self->last_checkpoint_ok;
            }
            // The clean close: every file's open flag cleared (dbspace 0's
            // last, in the header it shares), the header written and synced.
            if (ok) ok = self->CloseCleanly();
            wrk_bind_connection(w, previous);
            Connection::Drop(c);
            result = ok ? DB_START_OK : DB_START_FAILED;
        }
        wrk_detach_database();
        return result;
    });
    SetState(DB_STATE_STOPPING);
    filegov_stop(this);
    cat_services_stop(this);
    dbc_stop(this);
    cat_table_unpin_all(this);
    TearDownTransactions();
    // A failed final checkpoint leaves the files as they are for recovery.
    if (status != DB_START_OK) unclean_close_allowed = true;
    fileset_close_all(this);
    fileset_free_all(this);
    files_open = false;
    DropMirrorManager();
    if (Server *server = srv_current()) server->RemoveDatabase(this);
    return status;
}

void Database::DropMirrorManager() {
    if (!mirror_manager) return;
    if (RedoLog *redo = static_cast<RedoLog *>(logs.redo_log)) redo->set_mirror(nullptr, nullptr);
    mirror_manager->AttachLog(nullptr);
    delete mirror_manager;
    mirror_manager = nullptr;
}

void Database::DropRowVersions() {
    // With no other connection left no reader can want an older image of a
    // row. The copies of such images hold the long values they name, and
    // giving one back frees its pages: were that left to the close of the
    // tables after the clean close, it would change a file whose open flag
    // was cleared and whose pages were written for the last time (a close of
    // a file marked dirty, and a free lost). So it happens here, before the
    // final checkpoint writes it, and no change from now on keeps versions.
    if (IsReadOnly() || !version_manager) return;
    vm_set_not_running(version_manager);
    WorkerContext *w = wrk_current();
    wrk_begin_exclusive(w, 1);
    auto drop = [](TableDef *def) {
        if (TableLayout *layout = TableLayout::Of(def)) row_versions_drop(layout);
    };
    TableIterNoLock tables(this);
    for (TableDef *def = tables.First(); def; def = tables.Next()) drop(def);
    for (TableDef *def : catalog.pinned)
        if (def && !def->IsClosed()) drop(def);
    wrk_end_exclusive(w);
}

bool Database::CloseCleanly() {
    if (IsReadOnly()) return true;
    WorkerContext *w = wrk_current();
    wrk_begin_exclusive(w, 1);
    for (int d = DBFILE_DBSPACE_TEMP - 1; d >= 0; --d) {
        IDatabaseFile *file = fileset_find(this, uint32_t(d));
        if (file && file->is_open() && d != DBFILE_DBSPACE_LOG) fileset_record_open(this, file, false);
    }
    FlushCache(database_number, 0);
    bool synced = !failed.load();
    for (int d = DBFILE_DBSPACE_TEMP - 1; d >= 0 && synced; --d) {
        IDatabaseFile *file = fileset_find(this, uint32_t(d));
        if (file && file->is_open() && d != DBFILE_DBSPACE_LOG) synced = file->Flush();
    }
    wrk_end_exclusive(w);
    return synced;
}

namespace {
MirrorManagerHooks mirror_hooks(Server *server, const std::string &db_name);
int start_round(Server *server, const std::string &db_name, const std::string &file, const DbStartSwitches &switches,
                bool stop_when_unused, int run_kind, MirrorManager *mirror, Database **out, std::string *refusal);
}  // namespace

int db_start(const char *name, const char *file_name, const DbStartSwitches &switches, const char *auto_stop,
             int run_kind, Database **out, std::string *refusal) {
    if (out) *out = nullptr;
    if (refusal) refusal->clear();
    Server *server = srv_current();
    if (!server || !file_name || !*file_name) return DB_START_FAILED;
    // String statistics count the LIKE patterns of their values' words;
    // every database owns a cost model.
    val_set_word_piece_hasher(val_like_pattern_hashes);
    stats_install_cost_model();
    std::string db_name = name && *name ? name : base_name_of(file_name);
    std::string file = file_name;
    bool stop_when_unused = auto_stop && strcasecmp(auto_stop, "YES") == 0;
    // Texts printed for a served database name their tables' owners.
    cat_install_owner_lookups();
    // GRANT ... IDENTIFIED BY hashes its passwords as the connection does.
    ps_front_end_install();
    // Statement texts ask for the values of constant string expressions.
    dfe_install_text_evaluator();
    // Expressions the operators prepare compile into byte-code machines.
    dfm_installCompiler();
    // ... and the types of the global variables they name.
    blt_install_global_variables();
    // Compiled variable reads, and identifiers while building, find the
    // running procedure's variables.
    proc_install_variable_services();
    proc_install_variable_names();
    // A refresh of a connection's options has its running procedure's
    // context retake its option snapshot.
    proc_install_option_refresh();
    // Procedure calls in FROM are prepared by the procedures layer.
    proc_install_semantic_services();
    // traceback() reads the connection's procedure call stack.
    proc_install_traceback_service();
    // The XML built-ins escape, encode names and check well-formedness
    // through the XML layer.
    xml_install_builtin_services();
    // Parsed statements are annotated and rewritten by the semantic passes.
    sem_install_statement_semantics();
    // Their privilege checks ask the users of the request's database and
    // the grants of its catalog.
    cat_install_user_catalog();
    // ... and write their decisions to the audit when the database audits.
    diag_install_audit();
    // ... and the publications of the tables they change.
    cat_install_article_loader();
    // The built-in families enter their descriptors (once per process).
    blt_registry_start();
    // A mirrored database's manager, made once for every round of the
    // start (a mirror that took over starts again with it).
    std::unique_ptr<MirrorManager> mirror;
    if (!switches.mirror_options.empty()) {
        MirrorOptions options;
        std::string why;
        MirrorServer *ms = switches.mirror_server ? switches.mirror_server : server->mirror_server;
        if (!mirror_options_parse(switches.mirror_options.c_str(), &options, &why) || !ms || !ms->store() ||
            !switches.mirror_connector) {
            if (refusal)
                *refusal = !why.empty() ? "its mirroring parameters are refused: " + why
                                        : "the server takes no part in mirroring or has no connector for its partners";
            return DB_START_FAILED;
        }
        mirror.reset(new MirrorManager(db_name, options, ms, switches.mirror_connector, mirror_hooks(server, db_name)));
    }
    for (;;) {
        std::string why;
        Database *db = nullptr;
        const int status = start_round(server, db_name, file, switches, stop_when_unused, run_kind, mirror.get(),
                                       &db, &why);
        if (status == DB_START_TOOK_OVER) continue;
        if (refusal) *refusal = why;
        if (status != DB_START_OK) return status;
        db->mirror_manager = mirror.release();
        if (db->mirror_manager) db->mirror_manager->Started();
        if (out) *out = db;
        else db->Release();
        return status;
    }
}

namespace {

// The hooks of a database's mirror manager in the server: its messages
// printed, the server's shutdown seen (a decision or a mirror's following
// ends then, and the start is refused).
std::atomic<bool> g_mirror_starts_end{false};
// Set once by the server program before its mirrored databases start.
std::function<void(const std::string &)> g_mirror_restarter;

// The hooks of a database's mirror manager in the server: its messages
// printed, the server's shutdown (or the end of the mirrored starts) seen
// (a decision or a mirror's following ends then, and the start is
// refused), the database's client connections counted (a yield needs
// none) and its stop when the primary lost partner and arbiter. The stop
// runs on a thread of its own: the manager asks for it from inside its
// own work, and the stop deletes the manager after the log is closed.
MirrorManagerHooks mirror_hooks(Server *server, const std::string &db_name) {
    MirrorManagerHooks h;
    h.message = [](int, const std::string &text) { say(text.c_str()); };
    h.shutting_down = [server] { return server->shutting_down.load() != 0 || g_mirror_starts_end.load(); };
    h.connection_count = [db_name]() -> uint32_t {
        Database *db = dblist_find(db_name.c_str());
        if (!db) return 0;
        const uint32_t n = uint32_t(connlist_of_db(db, false).size());
        db->Release();
        return n;
    };
    h.database_running = [db_name] {
        Database *db = dblist_find(db_name.c_str());
        const bool running = db && db->State() == DB_STATE_RUNNING;
        if (db) db->Release();
        return running;
    };
    h.stop_database = [db_name] {
        std::thread([db_name] {
            if (db_stop_by_name(db_name.c_str(), false)) {
                const std::string line = "Database \"" + db_name + "\" stopped: its mirroring partner and arbiter are lost";
                say(line.c_str());
            }
        }).detach();
    };
    if (g_mirror_restarter) h.restart_database = [db_name] { g_mirror_restarter(db_name); };
    return h;
}

// One round of a start: the database object listed, its start run on a
// worker; with a reference in *out when it runs.
int start_round(Server *server, const std::string &db_name, const std::string &file, const DbStartSwitches &switches,
                bool stop_when_unused, int run_kind, MirrorManager *mirror, Database **out, std::string *refusal) {
    Database *db = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_start_lock);
        for (Database *other : {dblist_find(db_name.c_str()), dblist_find_by_file(file.c_str())})
            if (other) {
                other->Release();
                if (!db) db = other;
            }
        if (db) return DB_START_IN_USE;
        db = new Database(db_name.c_str(), file.c_str());
        if (!server->AddDatabase(db)) {
            db->Release();
            return DB_START_FAILED;
        }
    }
    db->auto_stop = stop_when_unused;
    db->run_kind = run_kind;
    db->mirror_manager = mirror;
    // Work files that an archive backup or a RESTORE of this file left when
    // its process was killed (a held one is in use and stays).
    backup_scratch_sweep_beside(file.c_str());
    std::string why;
    int status = run_on_worker([db, &switches, run_kind, &why]() -> int {
        refusal_take(db);
        int st = db->Start(switches, run_kind == DB_RUN_CREATE);
        if (st != DB_START_OK) {
            why = refusal_take(db);
            db->Abandon();
        }
        return st;
    });
    if (refusal) *refusal = why;
    if (status != DB_START_OK) {
        db->mirror_manager = nullptr;  // the caller's, still
        server->RemoveDatabase(db);
        return status;
    }
    db->AddRef();
    *out = db;
    return status;
}

}  // namespace

void db_end_mirror_starts() { g_mirror_starts_end.store(true); }

void db_set_mirror_restarter(std::function<void(const std::string &name)> restart) {
    g_mirror_restarter = std::move(restart);
}

bool db_follows_as_mirror(const char *name) {
    Database *db = dblist_find(name);
    if (!db) return false;
    const bool following =
        db->mirror_manager && db->mirror_manager->Role() == LOG_MIRROR_MIRROR && db->State() != DB_STATE_RUNNING;
    db->Release();
    return following;
}

bool db_stop_by_name(const char *name, bool restart) {
    Database *db = dblist_find(name);
    if (!db) return false;
    std::string db_name = db->Name(), file = db->FileName();
    DbStartSwitches sw = db->start_switches;
    db->Stop(0, 0);
    db->Release();
    if (restart) db_start(db_name.c_str(), file.c_str(), sw, "YES", DB_RUN_NORMAL);
    return true;
}
