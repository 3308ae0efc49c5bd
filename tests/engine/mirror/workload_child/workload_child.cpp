// The server program with a workload in its login procedure
// (engine/request/conn_events.h), for the mirroring tests that run real
// server programs as partners: a client's login whose application
// information is
//   "insert N"  inserts the row (N, 7N) into DBA's table md_rows through the
//               row writer and commits it; the login is answered only once
//               the commit is (a commit that fails refuses the login);
//   "synchronized"  is taken only while the database's mirror is
//               synchronized with it;
//   "rows"      prints "rows a b c ..." (the ids of the table's rows, each
//               row's second column checked) on standard error.
// Any other login is taken as it is. The program exits with real_main's
// status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "engine/catalog/table_def.h"
#include "engine/catalog/name_cache.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/commit.h"
#include "engine/log/mirror_manager.h"
#include "engine/log/undo_log.h"
#include "engine/request/conn_events.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/request/stmt_dispatch.h"
#include "engine/server/database.h"
#include "engine/server/real_main.h"
#include "engine/server/server_startup.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/table/row_scan.h"
#include "engine/txn/version_manager.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

constexpr uint32_t kInt = 5;
constexpr int32_t kOwner = 1;

TableDef *the_table() {
    const int32_t users[] = {kOwner, -1};
    int status = 0;
    TableDef *t = cat_find_table_by_name(users, "md_rows", false, false, &status);
    if (t && !t->EnsureIndexesLoaded()) {
        t->Release();
        return nullptr;
    }
    return t;
}

bool insert_and_commit(Connection *c, int32_t id) {
    Database *db = c->database;
    if (!c->transaction) c->transaction = vm_begin_transaction(db->version_manager, c->number);
    if (!c->undo_log) undo_log_attach(c, db, fileset_find(db, 0), true);
    TableDef *t = the_table();
    if (!t) return false;
    bool ok = false;
    {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        dfv_RowValues *source = dml_typed_null_row(t, owner);
        DMLRowWriter *w = dml_writer_create(owner, t, c, nullptr, source);
        dml_writer_prepare(w, 1);
        dml_undefine_all(source);
        for (uint32_t column = 0; column < 2; ++column) {
            a_value v;
            val_init(v);
            val_set_data(v, uintptr_t(uint32_t(column == 0 ? id : id * 7)), 0, kInt, false);
            source->SetValue(column, v);
        }
        dml_reset_rows(w);
        a_row_id rid{0, 0, ROW_NO_SLOT};
        ok = dml_insert(w, &rid, 1, 1, 0, 0, nullptr, nullptr) == 1;
        dml_writer_free(w);
        delete source;
        heap_destroy(&heap);
    }
    t->Release();
    return conn_commit_work(c) == LOG_COMMIT_OK && ok;
}

std::string row_ids() {
    TableDef *t = the_table();
    if (!t) return "rows none";
    std::string line = "rows";
    std::set<int32_t> seen;
    uintptr_t heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    {
        DmlRowDecoder d(t, reinterpret_cast<const void *>(heap));
        a_scan_definition def;
        def.table = t;
        def.consumer = &d;
        def.flags = SCAN_SKIP_DELETED;
        def.isolation = 0;
        df_RowScanValues *scan = row_scan_create(def);
        scan->Open();
        scan->Restart(1);
        for (;;) {
            d.Next();
            if (scan->Fetch(1) != SCAN_ROWS || !d.Full()) break;
            const int32_t id = int32_t(d.row->ValuePtr(0)->word0);
            if (int32_t(d.row->ValuePtr(1)->word0) != id * 7 || !seen.insert(id).second) line += " bad";
            line += " " + std::to_string(id);
        }
        scan->Close();
        delete scan;
    }
    heap_destroy(&heap);
    t->Release();
    return line;
}

bool login_procedure(Connection *c) {
    const std::string &app = c->app_info;
    if (app.rfind("insert ", 0) == 0) {
        if (insert_and_commit(c, int32_t(atoi(app.c_str() + 7)))) return true;
        err_raise(STMT_ERR_NOT_SUPPORTED, "the insert was not committed");
        return false;
    }
    if (app == "synchronized") {
        MirrorManager *m = c->database ? c->database->mirror_manager : nullptr;
        if (m && m->state().state == MIRROR_STATE_SYNCHRONIZED) return true;
        err_raise(STMT_ERR_NOT_SUPPORTED, "the mirror is not synchronized");
        return false;
    }
    if (app == "rows") fprintf(stderr, "%s\n", row_ids().c_str());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    ConnEventHooks hooks;
    hooks.login_procedure = login_procedure;
    conn_set_event_hooks(&hooks);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    return srv_real_main(argc, argv, SRV_UI_CONSOLE, SRV_ENGINE_VERSION);
}
