// Image backup throughput (MB/s): `backup_image_copy` of a started database
// whose main file holds 4096 pages of 4 KB (16 MB, grown and checkpointed,
// no writers), into a directory beside it, beside /bin/cp copying the same
// file into another directory. Same durability on both sides: the backup
// syncs every target it writes, so the peer's copy is synced (fsync) after
// cp ends. Both runs read the source from the page cache of the system
// after the first repetition, and both write a new file each time (the
// backup removes its old target first, the peer's is removed before cp).
// The peer is the system's own cp (no i386 build of it is installed): the
// work on both sides is reading and writing the file, so the ratio is
// mostly the file system's, and only the ratio means anything.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/log/auto_checkpoint.h"
#include "engine/log/backup_image.h"
#include "engine/log/checkpoint.h"
#include "engine/log/recovery.h"
#include "engine/request/connection.h"
#include "engine/request/internal_item.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_create.h"
#include "engine/store/create_database_file.h"
#include "engine/store/database_file.h"
#include "engine/store/fileset.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "bench/bench_database.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/os_file.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>

#include "bench/durable_write_peer.h"
#include "bench/bench_task_main.h"

extern char **environ;

namespace {

constexpr uint32_t kPage = 4096, kPages = 4096;

// A function run as an internal request on a worker attached to the
// database, in a connection acting as DBA.
class OnWorker : public RQInternalBaseItem {
public:
    OnWorker(Database *db, std::function<void()> fn) : db_(db), fn_(std::move(fn)) {}
    void Execute() override {
        if (!db_) {
            fn_();
            return;
        }
        if (!wrk_attach_database(db_, 1u << DB_STATE_RUNNING)) return;
        Connection *c = conn_create_internal(2);
        if (c) {
            c->user = "DBA";
            c->user_id = 1;
            wrk_bind_connection(wrk_current(), c);
            a_request req;
            req.connection = c;
            {
                RequestScope scope(&req);
                fn_();
            }
            wrk_bind_connection(wrk_current(), nullptr);
            Connection::Drop(c);
        }
        wrk_detach_database();
    }
    void Done() override { done.store(1); }
    std::atomic<int> done{0};

private:
    Database *db_;
    std::function<void()> fn_;
};

void on_worker(Database *db, std::function<void()> fn) {
    OnWorker w(db, std::move(fn));
    tsk_queue_deferred_call(&w);
    while (!w.done.load()) usleep(1000);
}

struct BackupDb {
    std::string dir, path, copy_dir, peer_dir;
    Database *db = nullptr;
    bool ok = false;

    BackupDb() {
        dir = bench_scratch_dir("backup-bench");
        path = dir + "/bench.odb";
        copy_dir = dir + "/copy";
        peer_dir = dir + "/peer";
        mkdir(peer_dir.c_str(), 0700);
        auto_checkpoint_set_enabled(false);
        if (!bench_create_and_start(path, "backupbench", kPage, &db)) return;
        bool grown = false;
        on_worker(db, [&] {
            IDatabaseFile *main = fileset_find(db, 0);
            grown = main && (main->page_count() >= kPages || main->Grow(kPages - main->page_count(), true)) &&
                    db_checkpoint(1, 0, 0, 1) == ERR_SUCCESS;
        });
        ok = grown && fileset_find(db, 0)->checkpoint_page_count() >= kPages;
    }
    uint64_t bytes() const { return uint64_t(fileset_find(db, 0)->checkpoint_page_count()) * kPage; }
};

BackupDb *g_db = nullptr;

void image_backup_ours(benchmark::State &state) {
    if (!g_db || !g_db->ok) {
        state.SkipWithError("the database could not be made");
        return;
    }
    for (auto _ : state) {
        bool ok = false;
        on_worker(g_db->db, [&] {
            BackupParameters p;
            p.mode = BACKUP_MODE_IMAGE;
            p.target = g_db->copy_dir;
            std::vector<std::string> targets;
            ok = backup_image_copy(g_db->db, p, &targets);
        });
        if (!ok) state.SkipWithError("the backup failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * g_db->bytes()));
}

void image_backup_peer(benchmark::State &state) {
    if (!g_db || !g_db->ok) {
        state.SkipWithError("the database could not be made");
        return;
    }
    const std::string target = g_db->peer_dir + "/bench.odb";
    for (auto _ : state) {
        unlink(target.c_str());
        char cp[] = "/bin/cp";
        std::vector<char *> argv = {cp, const_cast<char *>(g_db->path.c_str()), const_cast<char *>(target.c_str()),
                                    nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, cp, nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        const int fd = open(target.c_str(), O_RDONLY);
        if (fd < 0 || fsync(fd) != 0) state.SkipWithError("the copy could not be synced");
        if (fd >= 0) close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * g_db->bytes()));
}

BENCHMARK(image_backup_ours)->Name("image_backup_16MB/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(image_backup_peer)->Name("image_backup_16MB/peer")->UseRealTime()->Unit(benchmark::kMillisecond);

void server_routine(uintptr_t) {
    srv_start_workers(4);
    cache_create(kPage, 2048);
    g_db = new BackupDb;
    benchmark::Initialize(&bench_argc, bench_argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_db->db) {
        g_db->db->Stop(0, 0);
        g_db->db->Release();
    }
    srv_stop_workers();
    tsk_timer_stop();
}

}  // namespace

int main(int argc, char **argv) { return run_benchmarks_in_task_system(argc, argv, server_routine); }
