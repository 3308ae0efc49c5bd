// What the crash tests over the engine's own tables share: a connection of
// the workload on the current worker (a request current, logged like a
// user's, the user DBA), work run in such a session, a row writer of one
// table, a scan of a table's live rows, this program started again with
// one child test selected, and the stacks of a child that stopped reporting
// shown before it is killed.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/table/row_scan.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"

extern char **environ;

namespace recovery_tables {

// A connection of the workload on the current worker.
using Session = life_test::DbaSession;

// A row writer of one table for the session's connection, with a value row of
// its own that the caller fills column by column before each change.
struct TableWriter {
    TableWriter(Session &session, TableDef *table) : s(session), t(table) {
        heap_create(&heap, HEAP_KIND_PLAIN);
        source = dml_typed_null_row(t, owner());
        w = dml_writer_create(owner(), t, s.c, nullptr, source);
        dml_writer_prepare(w, 1);
    }
    ~TableWriter() {
        dml_writer_free(w);
        delete source;
        heap_destroy(&heap);
    }
    TableWriter(const TableWriter &) = delete;
    TableWriter &operator=(const TableWriter &) = delete;
    const void *owner() const { return reinterpret_cast<const void *>(heap); }
    Session &s;
    TableDef *t;
    uintptr_t heap = 0;
    dfv_RowValues *source = nullptr;
    DMLRowWriter *w = nullptr;
};

// Runs body on a worker attached to the running database, in a session of
// its own; the worker is detached again even when an assertion ends body.
inline void in_session(Database *db, const std::function<void(Session &)> &body) {
    life_test::in_dba_session(db, body);
}


// Every live row of the table with its row id.
inline void scan_rows(TableDef *t, const std::function<void(const a_row_id &, const dfv_Row &)> &visit) {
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
            visit(d.current, *d.row);
        }
        scan->Close();
        delete scan;
    }
    heap_destroy(&heap);
}


// This program again with one test selected and the settings added to its
// environment; the child's process id (-1 when it could not be started).
inline pid_t spawn_child(const std::string &test, const std::vector<std::string> &settings) {
    std::vector<std::string> env_strings = settings;
    for (char **e = environ; *e; ++e) env_strings.push_back(*e);
    std::vector<char *> envp;
    for (auto &s : env_strings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=" + test;
    char *argv[] = {&self[0], &filter[0], nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

// A child that stopped reporting: the stacks of all its threads are printed
// (through gdb, when it is installed) so that the failure tells what the
// child waited on, then the child is killed and reaped, so that it does not
// outlive the test.
inline void show_and_end_silent_child(pid_t pid) {
    std::string id = std::to_string(pid), script = "thread apply all bt";
    std::string name = "gdb", batch = "-batch", nx = "-nx", attach = "-p", ex = "-ex";
    char *argv[] = {&name[0], &batch[0], &nx[0], &attach[0], &id[0], &ex[0], &script[0], nullptr};
    pid_t gdb = -1;
    if (posix_spawnp(&gdb, "gdb", nullptr, nullptr, argv, environ) == 0) {
        int st = 0;
        waitpid(gdb, &st, 0);
    } else {
        printf("no gdb to show the stacks of the silent child %d\n", int(pid));
    }
    fflush(stdout);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
}


}  // namespace recovery_tables
